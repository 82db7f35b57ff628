#pragma once
// The stored graph around one memory: a breadth-first walk of at most three
// hops over the stored edges (never the derived relations), each edge
// listed once with its weight decayed by 0.7 per hop beyond the first and
// the path that reached it. The walk passes only through memories the
// caller may see.
//
// Threading: the caller holds the store lock and the graph lock for reading
// for the whole walk (the adjacency points into the graph's edges).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/graph_store.hpp"
#include "recall/record_relations.hpp"
#include "store/memory_store.hpp"

namespace qvz::stored_edges {

struct StoredEdgeRecord {
    std::string from;
    std::string to;
    graph_store::EdgeType relation = graph_store::EdgeType::RelatedTo;
    float weight = 0.0f;
    bool symmetric = false;
    uint8_t hops = 1;
    std::vector<std::string> path;
    std::string created_at;
};

// `hops` absent or 0 gives 1; above 3 gives 3.
uint8_t clamp_hops(std::optional<uint64_t> hops);

// Sorted by weight (highest first), then hops; stable. `filter` decides
// only what is listed; the walk follows every type.
// `memories` indexes the current snapshot (the record tables keep one).
// `shown`, when given, must also hold for a memory the walk reaches (the
// route's rule for memories their owner suppressed).
std::vector<StoredEdgeRecord> traverse_stored_edges(
    const memory_store::MemoryLookup& memories, const memory_store::GraphOps& graph, const std::string& root,
    uint8_t hops, std::optional<graph_store::EdgeType> filter, const std::optional<memory_store::CallerScope>& scope,
    const std::function<bool(const memory_types::Memory&)>& shown = {});

void write_record(json::Writer& w, const StoredEdgeRecord& r);

}  // namespace qvz::stored_edges
