#pragma once
// The mark a restore leaves in a data directory, `.qvz.restored`, so
// that the other server processes on the directory (multi-window) learn that
// its files were replaced wholesale. Each process notes the mark's identity
// when it reads its graph and state files; before it writes them again it
// compares (one status call, none while the folder's `change_watch` has
// seen no change since the last), and on a change it reads them afresh
// instead of writing copies of the files the restore replaced.
//
// Threading: free functions, safe from any thread; callers keep their own
// `Seen` under their own locks.
#include <cstdint>
#include <filesystem>

#include "store/persistence/json.hpp"

namespace qvz::restore_mark {

// The identity of the mark file as one status call found it; all zero when
// it does not exist (no restore yet).
struct Seen {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime_ns = 0;
    uint64_t size = 0;
    bool operator==(const Seen&) const = default;
};

Seen look(const std::filesystem::path& data_dir);

// Replaces the mark (atomic write of a fresh text), after a restore put its
// files in place.
persistence_json::StoreResult<void> note_restore(const std::filesystem::path& data_dir);

}  // namespace qvz::restore_mark
