#pragma once
// What an agent declares at the end of a task, turned into candidate
// memories: declared items, or the block after the last "[QVZ]" marker
// line, or (without either) the distillation of the text. Every candidate
// then passes the deletion guard, the kind check, compaction, the narration
// filter, the near-duplicate merge and the item limit; each rejection leaves
// a drop text that tells the agent why.
//
// Also the absorb log: one JSON line per absorb call in "absorb_log.jsonl"
// of the data directory, rotated once above 4 MiB.
//
// Threading: extraction is pure; the log append takes one process-wide
// mutex of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absorb/context_distill.hpp"
#include "base/json.hpp"

namespace qvz::context_absorb {

using context_distill::DistilledItem;

// One conclusion declared by an agent; its kind word is read from "type"
// or, equally, "kind".
struct DeclaredItem {
    std::string type;
    std::string content;
    std::optional<std::string> supersedes;
};

// An object {"type"|"kind", "content", "supersedes"?} or an array [type,
// content, supersedes?]; the error is the JSON reader's description.
json::Result<DeclaredItem> read_declared_item(const json::Value& v);
json::Result<std::vector<DeclaredItem>> read_declared_items(const json::Value& v);

// Most declared items one call may send: at most 50 are kept, and a list
// far beyond that is refused whole as a malformed request rather than read.
inline constexpr size_t kMaxDeclaredItems = 1000;
// The refusal of a list longer than `kMaxDeclaredItems`, or nullopt.
std::optional<json::Error> declared_items_over_cap(const json::Value& v);

struct ExtractionOutput {
    std::vector<DistilledItem> candidates;
    std::vector<std::string> dropped;
    uint64_t repeats = 0;
    bool declared = false;
};

// The candidates and the drops being built.
struct Accumulator {
    std::vector<DistilledItem> candidates;
    std::vector<std::string> dropped;
};

// `max_items` is already clamped to 1..50 by the caller.
ExtractionOutput extract_candidates(std::string_view text, const std::vector<DeclaredItem>& items,
                                    uint64_t max_items, bool items_given);

// One item: a candidate, or one drop text.
void map_declared_kind(Accumulator& acc, const DeclaredItem& item);

// Runs of white space made single spaces, leading bullets removed, cut to
// 300 characters and "…".
std::string compact_text(std::string_view text);

// Whether a text tells what the agent is doing rather than what it learned.
bool is_process_narration(std::string_view text);

// Character-pair similarity of two contents (white space and ASCII
// punctuation left out), in [0, 1].
float content_similarity(std::string_view a, std::string_view b);

struct AbsorbLogRecord {
    uint64_t candidates = 0;
    uint64_t dropped = 0;
    bool dry_run = false;
    uint64_t elapsed_ms = 0;
    uint64_t failed = 0;
    std::string host;
    std::optional<std::string> project;
    std::optional<std::string> session_id;
    uint64_t skipped = 0;
    std::string source;
    uint64_t ts_ms = 0;
    uint64_t written = 0;
};

inline constexpr std::string_view kAbsorbLogFile = "absorb_log.jsonl";
inline constexpr uint64_t kAbsorbLogRotateBytes = 4ull * 1024 * 1024;

// The compact JSON line of a record, without the line break.
std::string absorb_log_line(const AbsorbLogRecord& record);

// Appends one line, rotating the file first when it is above 4 MiB; a
// failure is reported on standard error and never reaches the caller.
void append_absorb_log(const std::filesystem::path& data_dir, AbsorbLogRecord record);

}  // namespace qvz::context_absorb
