#pragma once
// Writes of a view's own in tests that drive the memory cache without files:
// each one is built on whatever signature the view recorded last, as a write
// of the only process on a store is.
#include <cstdint>
#include <optional>

#include "store/memory_store_cache.hpp"

namespace qvz::memory_store {

// The signatures of a write on the files the view showed, leaving `after`.
inline WriteSignatures follow_view(const MemoryStoreCache& cache, uint64_t after) {
    std::optional<uint64_t> before;
    {
        auto guard = sync::mutex_lock_or_recover(cache.signature_lock);
        before = cache.snapshot_signature;
    }
    return {before ? before : std::optional<uint64_t>(after), after};
}

}  // namespace qvz::memory_store
