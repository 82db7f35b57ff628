#pragma once
// Backup snapshots of a data directory: where they live, how they are named
// and described, and their creation, listing and restore.
//
// A snapshot is a folder "memories_<local time>_<ns>_<seq>.snapshot" in the
// per-user backups directory holding byte copies of the store files named
// in `SNAPSHOT_FILES` and a pretty "manifest.json". It is filled under a
// temporary name and renamed once complete, so a folder with a final name
// always holds its whole manifest.
//
// Locks, all process-wide, always taken in this order: the store's write
// side (restore only, by its handler), `BACKUP_LOCK`, the data directory's
// cross-process write guard, the exclusive side of the atomic-write gate.
// Writers hold the guard while they write the memory files, so a backup
// copies `memories.json` and its journal from one point.
//
// Threading: every function blocks on files and runs on the blocking pool.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/memory_types.hpp"

namespace qvz::memory_store {
struct MemoryStore;
}  // namespace qvz::memory_store

namespace qvz::backup {

enum class BackupMode { Full, Core };

// "full" or "core".
std::string_view mode_name(BackupMode mode);
// Trimmed, ASCII letters lower-cased, then "full" or "core".
std::optional<BackupMode> parse_mode(std::string_view text);

// The store files a snapshot may hold; `core` takes the first eleven.
inline constexpr std::array<std::string_view, 15> SNAPSHOT_FILES{
    "memories.json",          "memories.journal.jsonl",       "chunks.json",      "archive.json",
    "audit.jsonl",            "audit.jsonl.seal",             "audit.jsonl.anchors.jsonl",
    "feedback.jsonl",         "memory_state.json",            "lifecycle.json",   "assoc_frequency.json",
    "semantic_vectors.bin",   "semantic_vectors.journal.bin", "graph_edges.json", "graph_edges.journal.jsonl",
};
inline constexpr size_t kCoreFileCount = 11;
// Stand-in file list of a snapshot folder without a manifest.
inline constexpr size_t kLegacyFileCount = 8;
// Newest backups kept per source data folder.
inline constexpr size_t MAX_BACKUPS = 4;

std::span<const std::string_view> mode_files(BackupMode mode);

// The next value of the process-wide counter that numbers snapshots,
// temporary folders and restore staging folders.
uint64_t next_backup_seq();

// QVZ_BACKUPS_DIR (trimmed) when it begins with "/", else
// <home>/.kestrix-recall/backups; without a home folder
// <temp>/kestrix-recall-home/.kestrix-recall/backups. Warnings go to standard
// error at every call. Creates nothing.
std::filesystem::path backups_dir();

// Size and SHA-256 of one copied file, as the backup wrote it.
struct FileCheck {
    std::string name;
    uint64_t size = 0;
    std::string sha256;
};

struct SnapshotManifest {
    uint32_t format_version = 2;
    int64_t created_at_ms = 0;
    BackupMode mode = BackupMode::Full;
    std::vector<std::string> files;
    std::vector<std::string> absent;
    // One per name of `files`, written by us as an added key so that a
    // restore can tell a copy that changed or was cut since. Manifests
    // without it are checked by reading the files only.
    std::vector<FileCheck> checksums;
    // The data folder the snapshot was taken from: written by us as an added
    // last key so that pruning only ever counts our own snapshots, per
    // source. Older readers ignore it.
    std::optional<std::string> source_data_dir;
};

// Two-space pretty JSON, keys in declared order, no final line break.
std::string manifest_to_json(const SnapshotManifest& m);
// Strict: one JSON object, required keys present once, right types; other
// keys ignored. The error is the reader's text.
std::expected<SnapshotManifest, std::string> parse_manifest(std::string_view text);

// Whether a directory entry name counts as a backup for pruning and the
// total ("memories_…​.json" or "….snapshot").
bool counts_as_backup(std::string_view name);

struct BackupReport {
    bool success = false;
    std::optional<std::string> backup_path;
    uint64_t backup_size = 0;
    uint64_t memory_count = 0;
    uint64_t old_backups_removed = 0;
    uint64_t total_backups = 0;
    std::optional<std::string> error;
    std::optional<std::string> source_data_dir;
    BackupMode mode = BackupMode::Full;
    std::vector<std::string> files_included;
};

// The reply body (members in ascending key order).
json::Value report_json(const BackupReport& r);

// Snapshots `data_dir` into the backups directory, prunes this source's
// older snapshots down to `MAX_BACKUPS` and logs the operation. Never fails
// as a call: every failure is in the report.
BackupReport create_backup(const std::filesystem::path& data_dir, BackupMode mode);

// Distinct live ids of a snapshot's "memories.json" with its journal
// replayed over them.
uint64_t count_snapshot_memories(const std::filesystem::path& snapshot_dir);

struct BackupEntry {
    std::string filename;
    std::string path;
    uint64_t size = 0;
    std::string size_human;
    uint64_t modified_timestamp = 0;
};

// "1024 B", "1.5 KB", "5120.0 MB".
std::string size_human(uint64_t size);

// The "….snapshot" entries of the backups directory, newest first.
std::vector<BackupEntry> list_backups();
json::Value entry_json(const BackupEntry& e);

// Reloads the store's memory cache from the data folder; the memory count or
// the error text. `restored`, when not null, holds the memories the restored
// files hold, as the store's own reader read them just before the swap (the
// callee may take them instead of reading the files again); null means the
// files are to be read.
using ReloadFn = std::function<std::expected<uint64_t, std::string>(std::vector<memory_types::Memory>* restored)>;

// The reload of the restore route for `store` (whose write side the caller
// holds): drops the derived caches, reads the state files (working memory,
// lifecycle, association frequencies) and the files of the graph, audit
// trail and feedback records again, then installs `restored` or reads the
// memory files; the memory count.
std::expected<uint64_t, std::string> reload_store(memory_store::MemoryStore& store,
                                                 std::vector<memory_types::Memory>* restored);

// At start-up, before the store is opened: a restore marker in `data_dir`
// means a restore was cut off mid-swap. Rolls forward when every new file is
// in place and complete, else back to the old files, and removes the marker
// before the old files. Without a marker, leftover working folders of a
// restore are removed. The one line to log, when there was anything to do.
std::optional<std::string> recover_interrupted_restore(const std::filesystem::path& data_dir);

// Lets every writer of a store in this process finish or undo a restore
// that another process left cut off (it finds the marker once it holds the
// write guard), instead of writing into the half-swapped files.
void install_restore_recovery();

// The snapshot folder `requested` names, resolved, when it is a folder
// inside the backups directory; else the refusal text. Needs no
// lock: what the path names is the caller's choice, not the store's state.
std::expected<std::filesystem::path, std::string> resolve_snapshot_path(std::string_view requested);

// Why a restore did not happen. `bad_snapshot`: the snapshot named is not
// one the store can take (no snapshot folder, a damaged or foreign manifest,
// a missing, linked, torn or unusable file), which is the caller's to fix;
// otherwise the data folder or the machine failed.
struct RestoreFailure {
    bool bad_snapshot = false;
    std::string message;
};

// Puts the snapshot at `requested` in place of the store files of
// `data_dir`. Every listed file is copied and checked (size and hash against
// the manifest, content with the store's readers) before anything is
// swapped; a marker beside the store files covers the swap against a crash;
// the replaced files stay in a rollback folder until `reload` (may be empty)
// has succeeded, and go back in place when it fails. Returns the reloaded
// memory count (0 without `reload`) or the failure; on failure the data
// folder is as it was.
std::expected<uint64_t, RestoreFailure> restore_backup(std::string_view requested,
                                                    const std::filesystem::path& data_dir,
                                                    const ReloadFn& reload);

}  // namespace qvz::backup
