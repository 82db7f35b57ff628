/*
 * Finds what depends on a memory by scanning the `source_ids` of the cached snapshot, and adds the
 * far ends of its stored edges. The core-node test and the chain count run the same dependant scan
 * as the neighbour list, so one visibility check governs all three. Each query loads the snapshot
 * itself and answers empty, false or zero when that fails. `install_feedback_queries` wraps the
 * three in callbacks that pass no scope.
 */
#include "graph/impact_neighbors.hpp"

#include <set>
#include <unordered_map>

#include "audit/user_feedback.hpp"
#include "base/sync.hpp"
#include "recall/record_relations.hpp"

namespace qvz::impact_neighbors {

namespace {

// Indexed by the numeric value of `EdgeType`, so the order must follow the enumerators; a new edge
// type needs its entry at the same position.
constexpr std::array<std::string_view, 16> kVariantNames = {
    "Contradicts",   "Evolves",      "SynthesizesFrom", "RelatedTo",   "SameEvent",  "SameEventAuto",
    "SharedEntity",  "SharedArtifact", "DerivedFrom",   "CrystallizedInto", "EvolvedFrom", "Cause",
    "Temporal",      "Constraint",   "Facilitate",      "Coordinate"};

bool names_source(const memory_types::Memory& m, const std::string& id) {
    // Stopping at the first match means a memory that lists `id` twice is still visited, and
    // counted, once.
    for (const std::string& s : m.source_ids)
        if (s == id) return true;
    return false;
}

// Visible dependants of `id`, in snapshot order.
template <class Visit>
void for_each_dependant(const memory_store::MemoryList& list, const std::string& id,
                        const std::optional<memory_store::CallerScope>& scope, Visit&& visit) {
    for (const auto& m : list)
        if (names_source(*m, id) && memory_store::match_unless_expired(scope, *m)) visit(*m);
}

}  // namespace

std::string_view edge_type_variant_name(graph_store::EdgeType t) { return kVariantNames[static_cast<size_t>(t)]; }

std::vector<ImpactNeighbor> impact_neighbors(memory_store::MemoryStore& store, const std::string& id,
                                             const std::optional<memory_store::CallerScope>& scope) {
    std::vector<ImpactNeighbor> out;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return out;
    // `list` and the pointers in `by_id` borrow from `snap`, which has to stay alive until the
    // function returns.
    const memory_store::MemoryList& list = **snap;
    std::set<std::string, std::less<>> listed;
    for_each_dependant(list, id, scope, [&](const memory_types::Memory& m) {
        // The insert tests and records in one step; the edge pass below reads the same set, so a
        // memory that is both dependant and linked keeps its "synthesizes_from" entry.
        if (!listed.insert(m.id).second) return;
        out.push_back({m.id, std::string(memory_types::name_of(m.memory_type)), "synthesizes_from",
                       m.confidence.value_or(0.5f), 0});
    });
    auto g = sync::rwlock_read_or_recover(store.graph.lock);
    if (!store.graph.value) return out;
    std::unordered_map<std::string_view, const memory_types::Memory*> by_id;
    store.graph.value->for_each_edge([&](const graph_store::MemoryEdge& e) {
        if (e.source_id != id && e.target_id != id) return true;
        const std::string& other = e.source_id == id ? e.target_id : e.source_id;
        if (listed.contains(other)) return true;
        // The id index is built at the first edge that needs it, so a memory with no further
        // linked ends costs no second pass over the snapshot.
        if (by_id.empty())
            for (const auto& m : list) by_id[m->id] = m.get();
        auto it = by_id.find(other);
        if (it == by_id.end() || !memory_store::match_unless_expired(scope, *it->second)) return true;
        // With several edges to one memory, the first in graph order supplies the relation and the
        // weight; later ones stop at the `listed` check.
        listed.insert(other);
        out.push_back({other, "fact", std::string(edge_type_variant_name(e.edge_type)), e.weight, 0});
        return true;
    });
    return out;
}

bool is_core_node(memory_store::MemoryStore& store, const std::string& id,
                  const std::optional<memory_store::CallerScope>& scope) {
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return false;
    size_t n = 0;
    for_each_dependant(**snap, id, scope, [&](const memory_types::Memory&) { ++n; });
    return n >= 3;
}

size_t count_affected_synthesis_chains(memory_store::MemoryStore& store, const std::vector<std::string>& ids,
                                       const std::optional<memory_store::CallerScope>& scope) {
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return 0;
    std::set<std::string> chains;
    // For ids a, a and b, with one memory m built from both, the set holds "a->m" and "b->m", so
    // the count is 2: a repeated id adds nothing, a shared dependant counts once per target.
    for (const std::string& t : ids)
        for_each_dependant(**snap, t, scope,
                           [&](const memory_types::Memory& m) { chains.insert(t + "->" + m.id); });
    return chains.size();
}

void install_feedback_queries() {
    user_feedback::ImpactQueries q;
    q.neighbors = [](memory_store::MemoryStore& store, const std::string& id) {
        std::vector<user_feedback::AffectedMemory> out;
        for (auto& n : impact_neighbors(store, id, std::nullopt))
            out.push_back({std::move(n.memory_id), std::move(n.memory_type), std::move(n.relation_type), n.weight, n.depth});
        return out;
    };
    q.is_core_node = [](memory_store::MemoryStore& store, const std::string& id) {
        return is_core_node(store, id, std::nullopt);
    };
    q.count_synthesis_chains = [](memory_store::MemoryStore& store, const std::vector<std::string>& targets) {
        return static_cast<uint64_t>(count_affected_synthesis_chains(store, targets, std::nullopt));
    };
    user_feedback::install_impact_queries(std::move(q));
}

}  // namespace qvz::impact_neighbors
