/*
 * Builds the graph of memories one or two relations away from a root and turns it into JSON.
 * Direct neighbours are collected first, then each is expanded in turn, until a node cap stops the
 * walk. Every edge starts at the root; a two-hop edge carries the middle memory in its path. The
 * finished graph is then checked against a freshly loaded snapshot, and whatever is no longer
 * visible is removed before the edges are counted.
 */
#include "graph/association_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "recall/record_relations.hpp"

namespace qvz::association_graph {

namespace {

using memory_store::MemoryLookup;

bool symmetric_kind(std::string_view r) {
    return r == "same_event" || r == "same_event_auto" || r == "shared_entity" || r == "shared_artifact";
}

AssociationNode node_of(const memory_types::Memory& m) {
    AssociationNode n;
    n.memory_id = m.id;
    n.content_preview = memory_store::preview_chars(m.content, 120);
    n.memory_type = std::string(memory_types::name_of(m.memory_type));
    n.event_id = m.event_id;
    for (const auto& e : m.entities) n.entities.push_back(fmt::format("{}:{}", memory_types::name_of(e.kind), e.name));
    return n;
}

// Counts from the edges themselves, so it has to run after the last edge has been removed; until
// then both counts are 0.
void recount(AssociationGraph& g) {
    g.direct_count = g.indirect_count = 0;
    for (const auto& e : g.edges) (e.hops == 1 ? g.direct_count : g.indirect_count) += 1;
}

}  // namespace

size_t clamp_max_nodes(std::optional<uint64_t> max_nodes) {
    // Absent gives 50, 0 or 1 gives 2, and 9999 gives 500. The lower bound leaves room for the
    // root and one neighbour.
    if (!max_nodes) return 50;
    return static_cast<size_t>(std::clamp<uint64_t>(*max_nodes, 2, 500));
}

// A root that is unknown or hidden from the caller is no error: the graph then has its name but no
// nodes or edges. Only a failed load of the snapshot returns an error, in either phase.
memory_store::StoreResult<AssociationGraph> build_association_graph(
    memory_store::MemoryStore& store, const std::string& root, size_t max_nodes,
    const std::optional<memory_store::CallerScope>& scope, bool token_mode) {
    AssociationGraph g;
    g.root = root;
    // What the caller may not see is left out while walking, not afterwards:
    // a hidden memory must neither use up the node budget nor, by being
    // dropped, mark the graph truncated (both would tell of its existence).
    auto shown = [&](const MemoryLookup& lookup, const std::string& id) {
        auto it = lookup.find(id);
        return it != lookup.end() && memory_store::match_unless_expired(scope, *it->second) &&
               memory_store::derived_view_allowed(store, *it->second, scope, token_mode);
    };
    {
        // This snapshot and its tables live only to the end of the block. The graph keeps copies
        // of all it takes from them and so may outlive them.
        auto snap = memory_store::load_cached(store.cache, *store.persistence);
        if (!snap) return std::unexpected(snap.error());
        const auto tables = memory_store::build_auto_association_tables(store, **snap);
        const MemoryLookup& lookup = tables->lookup;
        if (shown(lookup, root)) {
            std::vector<std::string> node_ids{root};
            // `seen` decides what uses up the node budget, while `direct` holds the one-hop
            // neighbours, which are later expanded and kept out of the indirect edges.
            std::unordered_set<std::string> seen{root};
            std::vector<std::string> direct_order;
            std::unordered_set<std::string> direct;
            std::set<std::tuple<std::string, std::string>> keys;  // (to, relation); `from` is always the root
            bool stop = false;
            // Rows are written out only as far as the walk takes them: a
            // root with thousands of relations stops at the node cap.
            const auto root_rel = memory_store::relate_record(**snap, lookup, root, *tables);
            for (size_t i = 0; i < root_rel.size(); ++i) {
                const std::string& peer = root_rel.memory_id(i);
                if (!shown(lookup, peer)) continue;
                if (seen.insert(peer).second) {
                    // The root counts towards the cap. With max_nodes 2, the first peer fits and
                    // the second new one ends the walk, so `truncated` is set only when a visible
                    // memory was really left out.
                    if (node_ids.size() >= max_nodes) {
                        g.truncated = stop = true;
                        break;
                    }
                    node_ids.push_back(peer);
                }
                if (direct.insert(peer).second) direct_order.push_back(peer);
                const std::string_view relation = root_rel.relation(i);
                // A peer related in two ways gets two edges but one node; a repeated pair of peer
                // and relation is dropped.
                if (!keys.emplace(peer, std::string(relation)).second) continue;
                const bool sym = symmetric_kind(relation);
                g.edges.push_back({root, peer, std::string(relation), root_rel.why(i), {root, peer}, std::nullopt, 1,
                                   sym});
            }
            // Neighbours are expanded in the order they were found.
            for (size_t n = 0; !stop && n < direct_order.size(); ++n) {
                const std::string mid = direct_order[n];
                // The first direct edge to the intermediate memory names the
                // first hop.
                const AssociationEdge* first_hop = nullptr;
                for (const auto& e : g.edges)
                    if (e.hops == 1 && e.to == mid) {
                        first_hop = &e;
                        break;
                    }
                // Copied rather than referenced, because the push_back below may reallocate
                // g.edges and leave first_hop dangling.
                const std::string r1 = first_hop ? first_hop->relation : std::string();
                const std::string w1 = first_hop ? first_hop->why : std::string();
                const auto rel = memory_store::relate_record(**snap, lookup, mid, *tables);
                for (size_t i = 0; i < rel.size(); ++i) {
                    const std::string& p = rel.memory_id(i);
                    // A memory already linked directly gets no indirect edge as well, whichever
                    // neighbour leads to it.
                    if (p == root || p == mid || direct.contains(p) || !shown(lookup, p)) continue;
                    // A memory reached earlier through another neighbour already has its node, so
                    // it passes even when the cap is reached.
                    if (!seen.contains(p)) {
                        if (node_ids.size() >= max_nodes) {
                            g.truncated = stop = true;
                            break;
                        }
                        seen.insert(p);
                        node_ids.push_back(p);
                    }
                    // The key leaves out the middle memory, so each target gets one indirect edge.
                    // If neighbours A and B both lead to P, and A was found first, only the path
                    // through A is kept.
                    if (!keys.emplace(p, "indirect").second) continue;
                    g.edges.push_back({root, p, "indirect",
                                       fmt::format("间接关联：根 —{}→ 中间记忆 —{}→ 此记忆", w1, rel.why(i)),
                                       {root, mid, p}, fmt::format("{} → {}", r1, rel.relation(i)), 2, true});
                }
            }
            // Nodes come out in the order they were found, with the root first.
            for (const std::string& id : node_ids)
                if (auto it = lookup.find(id); it != lookup.end()) g.nodes.push_back(node_of(*it->second));
        }
    }

    // Judged against the current view: the cache may have been reloaded.
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const auto tables = memory_store::build_auto_association_tables(store, **snap);
    // The same visibility test, now against the new tables: a memory deleted or hidden since the
    // walk fails it.
    auto visible = [&](const std::string& id) { return shown(tables->lookup, id); };
    if (!visible(root)) return AssociationGraph{root, {}, {}, 0, 0, false};
    std::erase_if(g.nodes, [&](const AssociationNode& n) { return !visible(n.memory_id); });
    std::erase_if(g.edges, [&](const AssociationEdge& e) {
        // The path holds both ends and, for two hops, the middle memory. An indirect edge
        // therefore goes when its middle is hidden, even if both ends are still visible, since its
        // text would reveal the link.
        return !std::all_of(e.path.begin(), e.path.end(), visible);
    });
    recount(g);
    return g;
}

json::Value graph_to_json(const AssociationGraph& g) {
    json::Value out = json::Value::object();
    out.append("root", g.root);
    json::Value nodes = json::Value::array();
    for (const auto& n : g.nodes) {
        json::Value v = json::Value::object();
        v.append("memory_id", n.memory_id);
        v.append("content_preview", n.content_preview);
        v.append("memory_type", n.memory_type);
        // An absent event_id, like an absent `via` on direct edges, is left out instead of written
        // as null, whereas `entities` is written even when empty.
        if (n.event_id) v.append("event_id", *n.event_id);
        json::Value ents = json::Value::array();
        for (const auto& e : n.entities) ents.push_back(e);
        v.append("entities", std::move(ents));
        nodes.push_back(std::move(v));
    }
    out.append("nodes", std::move(nodes));
    json::Value edges = json::Value::array();
    for (const auto& e : g.edges) {
        json::Value v = json::Value::object();
        v.append("from", e.from);
        v.append("to", e.to);
        v.append("relation", e.relation);
        v.append("why", e.why);
        v.append("hops", e.hops);
        v.append("symmetric", e.symmetric);
        json::Value path = json::Value::array();
        for (const auto& p : e.path) path.push_back(p);
        v.append("path", std::move(path));
        if (e.via) v.append("via", *e.via);
        edges.push_back(std::move(v));
    }
    out.append("edges", std::move(edges));
    out.append("direct_count", g.direct_count);
    out.append("indirect_count", g.indirect_count);
    out.append("truncated", g.truncated);
    return out;
}

}  // namespace qvz::association_graph
