#pragma once
// `archive.json` beside the memory files: its own cross-process guard, and
// the moves between the live store and the archive that hold the store
// lock only for the change of the live list.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "store/persistence/json.hpp"

namespace qvz::persistence_json {

// The guard of `archive.json` alone (`.archive.write.guard`), so that its
// rewrites wait for neither the memory files' guard nor the store lock, and
// the memory writers never wait for an archive rewrite. Every writer of the
// archive holds it from its read to its write, so no two rewrites
// interleave and none drops another's entry. It is the innermost lock:
// nothing else is taken while it is held.
struct ArchiveGuard {
    std::unique_lock<std::mutex> in_process;
    JsonWriteGuard file;
};
StoreResult<ArchiveGuard> acquire_archive_guard(const std::filesystem::path& data_dir);

// Removes every entry of `id`, keeping the others in order; false (nothing
// written) when the archive held none.
StoreResult<bool> remove_from_archive(const JsonPersistence& p, const std::string& id);

// An id that is both live and archived is live: the archived copy is what an
// archive or a restore left when it stopped between its two steps. The
// archive as its readers see it is `archive` without those.
std::vector<Memory> without_live(std::vector<Memory> archive, const MemoryList& live);

// Removes the cached memories that `leaves` picks (as the files hold them
// under the memory files' guard); returns their ids.
StoreResult<std::vector<std::string>> remove_memories_where(JsonPersistence& p,
                                                            const std::function<bool(const Memory&)>& leaves,
                                                            std::string_view compaction_warning);

// `archive_memories` for a caller that shares the store: `lock` (the store
// lock) is held on its write side only to take the memories out of the live
// list and journal their removal; the archive is written before, under its
// own guard alone. A memory changed since the caller read it stays live,
// one already gone stays archived. Returns how many moved.
StoreResult<size_t> archive_memories(StoreOps& store, const std::vector<Memory>& list, std::string description,
                                     sync::RwLock* lock);
// `archive_expired_memories` likewise: the expired are found under the read
// side of `lock`.
StoreResult<size_t> archive_expired_memories(StoreOps& store, sync::RwLock* lock);

}  // namespace qvz::persistence_json
