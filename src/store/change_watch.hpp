#pragma once
// Tells, without examining a data folder's files, whether any process may
// have changed the ones a reader must follow (`memories.json`, its journal,
// the restore mark) since an earlier look.
//
// One inotify instance for the whole process carries a watch per folder.
// The kernel queues an event inside the writing call itself (the rename
// that puts a file in place, the append to the journal), so once another
// process's write has returned, the next `sequence` here counts it: a
// reader that finds the sequence where it was at its last examination of
// the files may take its view as current, and one that finds it moved
// examines the files as before. Anything the watch cannot vouch for (the
// folder removed, moved or unmounted, an overflowed queue, a file system
// whose other writers inotify may not see) ends in "unknown", and the
// callers then examine the files every time, as without a watch.
//
// Besides the followed files, each folder counts three rarer events that
// the write path would otherwise look for on every write: a waiter's marker
// for a write guard appearing (a name holding ".wait.", created or moved
// in), the pending-restore marker coming or going, and any change of a
// write guard's own file (a name ending in ".write.guard").
//
// Threading: every function may be called from any thread. `sequence`
// drains the shared queue under a mutex held for non-blocking reads only;
// it never waits for the disk.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qvz::change_watch {

enum class Watched : uint8_t {
    StoreFiles,      // the followed files (`followed_name`)
    WaitMarkers,     // a guard waiter's marker put down
    RestorePending,  // `.restore.pending` created, replaced or removed
    GuardFiles,      // a `*.write.guard` file created, written, moved or removed
};

// Every kind's count at one look, by `Watched`.
struct Counts {
    std::array<uint64_t, 4> seq{};
    uint64_t of(Watched what) const { return seq[static_cast<size_t>(what)]; }
};

// How many changes of the kind `what` in `folder` this process has seen
// since it began to watch it (monotonic, also across a watch set up
// again); nullopt while the folder cannot be watched. The first call for a
// folder sets the watch up. Whatever may have been missed (an overflowed
// queue, a watch set up again) moves every kind's count.
std::optional<uint64_t> sequence(const std::filesystem::path& folder, Watched what = Watched::StoreFiles);
// Every kind's count at once, for the price of one look.
std::optional<Counts> counts(const std::filesystem::path& folder);

// Whether `name` (a file name inside the folder) is one of those followed.
bool followed_name(std::string_view name);

}  // namespace qvz::change_watch
