#pragma once
// The association graph around one memory: its record-layer relations
// (direct edges) and the memories reached through one of them (indirect
// edges), capped in nodes and cut to what the caller may see. Nothing is
// stored; the stored edge graph is not read.
//
// Visibility: nodes the caller may not see go with every edge that touches
// them, and so does an indirect edge whose intermediate memory the caller
// may not see (its path and `via` would name it); either marks the graph
// truncated.
//
// Threading: the caller holds the read side of the store lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/memory_store.hpp"

namespace qvz::association_graph {

struct AssociationNode {
    std::string memory_id;
    std::string content_preview;  // first 120 characters
    std::string memory_type;
    std::optional<std::string> event_id;
    std::vector<std::string> entities;  // "kind:name"
};

struct AssociationEdge {
    std::string from;
    std::string to;
    std::string relation;  // record kind, or "indirect"
    std::string why;
    std::vector<std::string> path;
    std::optional<std::string> via;  // indirect: "R1 → R2"
    uint64_t hops = 1;
    bool symmetric = false;
};

struct AssociationGraph {
    std::string root;
    std::vector<AssociationNode> nodes;
    std::vector<AssociationEdge> edges;
    uint64_t direct_count = 0;
    uint64_t indirect_count = 0;
    bool truncated = false;
};

// `max_nodes` counts the root; callers pass 2..500. Memories the caller may
// not see, or that their owner suppressed (`derived_view_allowed`), are
// passed over by the walk: they take no node, no path runs through them, and
// `truncated` is set only by the node cap.
memory_store::StoreResult<AssociationGraph> build_association_graph(
    memory_store::MemoryStore& store, const std::string& root, size_t max_nodes,
    const std::optional<memory_store::CallerScope>& scope, bool token_mode);

// Absent gives 50; otherwise clamped to 2..500.
size_t clamp_max_nodes(std::optional<uint64_t> max_nodes);

json::Value graph_to_json(const AssociationGraph& g);

}  // namespace qvz::association_graph
