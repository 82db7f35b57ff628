#pragma once
// What the files of the memory-file layer share and nothing else includes:
// small file helpers, the list element helpers of the codec, and the journal,
// signature, guard and compaction steps that one file's code calls in
// another's. Private to src/store/persistence/.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "store/persistence/json.hpp"

namespace qvz::persistence_json::internal {

namespace fs = std::filesystem;

inline bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

inline std::optional<uint64_t> file_size_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

inline std::optional<struct stat> stat_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// A parsed record as a list of `List` holds it.
inline Memory&& as_element(Memory& m, std::vector<Memory>*) { return std::move(m); }
inline MemoryPtr as_element(Memory& m, MemoryList*) { return std::make_shared<const Memory>(std::move(m)); }

inline const Memory& record_of(const Memory& m) { return m; }
inline const Memory& record_of(const MemoryPtr& m) { return *m; }

// How one record is read, in the snapshot and in the journal alike. Records
// may repeat unknown keys; only repeated known keys are refused, by the
// record readers themselves.
inline const json::ParseOptions kRecordParse{.max_depth = 128, .reject_duplicate_keys = false};

inline constexpr const char* kCacheMissing = "内存缓存未初始化（refresh_cache_from_disk 未生效）";

// The journal (journal.cpp).
// Flushes every journal file written since the last flush, once each: a
// compaction in between may have replaced the journal, and the appends
// before it must still reach the disk in the old file.
std::error_code flush_unflushed_journals(const JsonPersistence& p);

// Appends `buffer` to the journal on the descriptor kept open between
// appends, with one write; the flush is the caller's. `seen` is the
// journal's metadata as the caller just read it (absent: the file is
// missing), so that the identity check costs no call of its own. When the
// journal's last byte is not a line break (an append was cut short by a
// crash), a line break goes first so that only the torn line is lost.
// Returns the file written and its metadata after the write.
std::expected<std::pair<std::shared_ptr<JournalFile>, struct stat>, std::error_code> write_kept_journal(
    const JsonPersistence& p, std::string buffer, std::optional<struct stat> seen);

// The marker says the journal beside it is obsolete: drop both, the journal
// first, so a crash in between leaves the marker still guarding it.
void discard_obsolete_journal(const JsonPersistence& p);

bool marker_exists(const JsonPersistence& p);

// Whole lines appended to the kept journal, not yet flushed: the ticket for
// `flush_journal`.
StoreResult<uint64_t> append_journal_text_unflushed(const JsonPersistence& p, std::string buffer);

std::string tombstone_lines(const std::vector<std::string>& ids);

// The snapshot with the journal replayed, read as shared records; with
// `memoise`, through the memo of the last snapshot parsed.
StoreResult<MemoryList> load_shared_memoised(const JsonPersistence& p, JournalReader reader, bool memoise);

// Signatures and the save's guard (write_protocol.cpp).
// The disk signature from metadata already read.
std::optional<uint64_t> signature_of(const std::optional<struct stat>& memories, const std::optional<struct stat>& journal);

// The signature a reader current with files of signature `sig` recorded:
// the same, unless a compaction off the write lock replaced the files it
// recorded with these.
std::optional<uint64_t> as_recorded(const JsonPersistence& p, std::optional<uint64_t> sig);

// Cross-process lock of the save; a data folder removed while the server
// ran is created again, as the protocol's first step would, but its
// existence is not checked before every write.
StoreResult<JsonWriteGuard> acquire_save_guard(const JsonPersistence& p);

// Compaction (compaction.cpp).
void start_compaction(JsonPersistence& p);

}  // namespace qvz::persistence_json::internal
