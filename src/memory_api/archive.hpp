#pragma once
// The archive file as the restore and purge routes change it.
#include <string>

#include "store/memory_store.hpp"

namespace qvz::memory_api {

// Removes every entry of `id` from `archive.json` under the cross-process
// write guard, keeping the others in order; false (nothing written) when
// the archive held none. The caller holds the store lock (either side).
memory_store::StoreResult<bool> remove_from_archive(memory_store::MemoryStore& store, const std::string& id);

}  // namespace qvz::memory_api
