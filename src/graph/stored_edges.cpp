/*
 * Walks outward from a root memory one depth at a time, collecting the edges that touch the
 * current frontier and turning each into a record with its decayed weight and path. Memories
 * reached for the first time form the next frontier. The edge type filter affects the output
 * alone, whereas visibility also decides where the walk may go. The finished records are sorted,
 * and `write_record` puts one of them out as JSON.
 */
#include "graph/stored_edges.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/blocking.hpp"
#include "graph/graph_files.hpp"
#include "recall/record_relations.hpp"

namespace qvz::stored_edges {

uint8_t clamp_hops(std::optional<uint64_t> hops) {
    if (!hops || *hops == 0) return 1;
    // The minimum is taken in 64 bits before narrowing, so 256 gives 3 instead of wrapping to 0.
    return static_cast<uint8_t>(std::min<uint64_t>(*hops, 3));
}

std::vector<StoredEdgeRecord> traverse_stored_edges(const memory_store::MemoryLookup& memories,
                                                    const memory_store::GraphOps& graph, const std::string& root,
                                                    uint8_t hops, std::optional<graph_store::EdgeType> filter,
                                                    const std::optional<memory_store::CallerScope>& scope,
                                                    const std::function<bool(const memory_types::Memory&)>& shown) {
    std::vector<StoredEdgeRecord> out;
    auto memory_of = [&](const std::string& id) -> const memory_types::Memory* {
        auto it = memories.find(id);
        return it == memories.end() ? nullptr : it->second;
    };
    // Both sets hold views into `root` and the graph's own strings, not copies, so those must stay
    // unchanged during the walk.
    std::unordered_set<std::string_view> visited{root};
    std::unordered_set<std::string_view> seen;
    struct Entry {
        std::string id;
        std::vector<std::string> path;
        std::vector<const graph_store::MemoryEdge*> edges;  // touching `id`, in stored order
    };
    std::vector<Entry> frontier;
    frontier.push_back({root, {root}, {}});
    float factor = 1.0f;
    for (uint8_t d = 1; d <= hops && !frontier.empty(); ++d) {
        // A read-only walk: a request given up ends it at any step.
        blocking::stop_point();
        // One pass over the edges per depth instead of an index of every
        // edge: the walk touches three depths at most, and the index cost
        // more than the walk on large graphs.
        std::unordered_map<std::string_view, size_t> at;
        // The keys view the ids inside `frontier`, which must not be resized while `at` is in use;
        // new entries therefore go to `next`.
        for (size_t i = 0; i < frontier.size(); ++i) at.emplace(frontier[i].id, i);
        graph.for_each_edge([&](const graph_store::MemoryEdge& e) {
            auto a = at.find(e.source_id);
            if (a != at.end()) frontier[a->second].edges.push_back(&e);
            // A self-loop has been attached through its source already.
            if (e.target_id == e.source_id) return true;
            auto b = at.find(e.target_id);
            if (b != at.end()) frontier[b->second].edges.push_back(&e);
            return true;
        });
        std::vector<Entry> next;
        size_t walked = 0;
        for (const Entry& n : frontier) {
            if ((++walked & 255u) == 0) blocking::stop_point();
            for (const graph_store::MemoryEdge* e : n.edges) {
                // An edge is marked before the visibility check. Nothing is lost, since a hidden
                // far end never enters the frontier and could not offer the edge again.
                if (!seen.insert(e->id).second) continue;
                const std::string& far = e->source_id == n.id ? e->target_id : e->source_id;
                const memory_types::Memory* m = memory_of(far);
                if (!m || !memory_store::match_unless_expired(scope, *m) || (shown && !shown(*m))) continue;
                std::vector<std::string> path = n.path;
                path.push_back(far);
                // The path is copied here because the next frontier may still take it over below.
                if (!filter || e->edge_type == *filter)
                    out.push_back({e->source_id, e->target_id, e->edge_type, e->weight * factor,
                                   graph_store::is_symmetric(e->edge_type), d, path, e->created_at});
                // An edge to a memory already visited is listed but not followed. In a triangle a,
                // b, c walked from a, the edge b-c appears at depth 2, and nothing is queued for
                // depth 3.
                if (visited.insert(far).second) next.push_back({far, std::move(path), {}});
            }
        }
        frontier = std::move(next);
        // The factors are 1, 0.7 and 0.49, so a weight of 0.8 found at the third hop is listed as
        // 0.392.
        factor *= 0.7f;
    }
    std::stable_sort(out.begin(), out.end(), [](const StoredEdgeRecord& a, const StoredEdgeRecord& b) {
        if (a.weight > b.weight) return true;
        if (a.weight < b.weight) return false;
        return a.hops < b.hops;
    });
    return out;
}

void write_record(json::Writer& w, const StoredEdgeRecord& r) {
    w.begin_object();
    w.key("from");
    w.string(r.from);
    w.key("to");
    w.string(r.to);
    w.key("relation");
    w.string(graph_store::name_of(r.relation));
    w.key("weight");
    // JSON has no notation for infinity or NaN, so such a weight is written as null.
    if (std::isfinite(r.weight))
        w.f32(r.weight);
    else
        w.null();
    w.key("symmetric");
    w.boolean(r.symmetric);
    w.key("hops");
    w.u64(r.hops);
    w.key("path");
    w.begin_array();
    for (const std::string& p : r.path) w.string(p);
    w.end_array();
    w.key("created_at");
    w.string(r.created_at);
    w.end_object();
}

}  // namespace qvz::stored_edges
