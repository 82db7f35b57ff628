#pragma once
// The lifecycle table: per memory id, whether a memory is still in force,
// replaced by another one or suppressed, and how often and when recall last
// returned it. It lives beside the memory records (a superseded memory keeps
// its record) and is kept in `lifecycle.json` of the data directory.
//
// This module holds the records and their file form only; the store's
// operations on its table (marking, hits, saving) are in `memory_store`.
//
// Threading: plain values and pure functions; the store keeps its table
// behind a reader-writer lock.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::lifecycle {

enum class LifecycleState : uint8_t { Active = 0, Superseded = 1, Suppressed = 2 };
inline constexpr std::array<std::string_view, 3> kLifecycleStateNames = {"active", "superseded", "suppressed"};
std::string_view name_of(LifecycleState s);

inline constexpr std::string_view kFileName = "lifecycle.json";

// How often and when one reader's recalls returned a memory.
struct ReaderHits {
    uint64_t hit_count = 0;
    uint64_t last_hit_at_ms = 0;
    bool operator==(const ReaderHits&) const = default;
};

struct LifecycleEntry {
    LifecycleState state = LifecycleState::Active;
    std::optional<std::string> superseded_by;
    uint64_t last_hit_at_ms = 0;  // every reader's
    uint64_t hit_count = 0;       // every reader's
    uint64_t updated_at_ms = 0;
    // The hits again, by the user key of the caller whose recall it was: a
    // global memory is read by every tenant, and each sees only its own
    // reads. Hits of callers without a user, and those counted before
    // readers were kept, are in the totals only.
    std::map<std::string, ReaderHits, std::less<>> readers;
    bool operator==(const LifecycleEntry&) const = default;
};

struct LifecycleTable {
    uint32_t version = 1;
    // Sorted by id so that the written file is stable between saves.
    std::map<std::string, LifecycleEntry, std::less<>> entries;
    bool operator==(const LifecycleTable&) const = default;
};

// Two-space indented object, keys "version", "entries"; each entry with its
// five keys in field order, `superseded_by` null when absent, then
// "readers" (user key -> {"hit_count", "last_hit_at_ms"}) when any.
std::string table_to_json(const LifecycleTable& table);

// Any layout and key order; unknown keys ignored; a record may also be an
// array of its five fields in order with trailing fields left out (the
// readers only in the object form). A state name
// other than the three, a wrong type or trailing text is an error.
json::Result<LifecycleTable> table_from_json_text(std::string_view text);

// The table of `data_dir`; a missing, unreadable, blank or malformed file
// gives the empty table of version 1, silently.
LifecycleTable load_table(const std::filesystem::path& data_dir);

}  // namespace qvz::lifecycle
