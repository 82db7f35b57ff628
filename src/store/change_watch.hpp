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
// Threading: every function may be called from any thread. `sequence`
// drains the shared queue under a mutex held for non-blocking reads only;
// it never waits for the disk.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qvz::change_watch {

// How many changes of the followed files of `folder` this process has seen
// since it began to watch it (monotonic, also across a watch set up
// again); nullopt while the folder cannot be watched. The first call for a
// folder sets the watch up.
std::optional<uint64_t> sequence(const std::filesystem::path& folder);

// Whether `name` (a file name inside the folder) is one of those followed.
bool followed_name(std::string_view name);

}  // namespace qvz::change_watch
