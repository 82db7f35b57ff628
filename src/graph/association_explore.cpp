#include "graph/association_explore.hpp"

#include <algorithm>

#include "base/sync.hpp"

namespace qvz::association_explore {

// Until the walk itself exists every start counts as not found: no root, an
// empty graph and the store's trail, as the route answers a missing memory.
AssociationExploreResponse explore_body(memory_store::MemoryStore& store, const std::optional<std::string>&,
                                        const std::optional<std::string>&, uint8_t depth, uint8_t width,
                                        const std::shared_ptr<std::atomic<bool>>&,
                                        const std::optional<memory_store::NavigationHint>&,
                                        const std::optional<memory_store::CallerScope>&) {
    AssociationExploreResponse out;
    out.depth = std::clamp<uint8_t>(depth, 1, 4);
    out.width = std::clamp<uint8_t>(width, 1, 3);
    auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
    out.trail = store.memory_state.value.state.trail;
    return out;
}

}  // namespace qvz::association_explore
