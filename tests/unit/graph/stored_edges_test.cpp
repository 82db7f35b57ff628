/*
 * Checks two ways of reading a graph of typed, weighted edges between memories: a walk of limited
 * depth outward from one memory, and the list of memories that depend on it or are joined to it.
 * The walk takes a graph filled by hand and a lookup over a memory list, while the neighbour
 * checks use a store that owns its graph. Both plant edges to an id that no memory has, and to
 * another session's memory, which may appear only when no scope is given.
 */
#include "graph/stored_edges.hpp"

#include <gtest/gtest.h>

#include "graph/graph_files.hpp"
#include "graph/impact_neighbors.hpp"
#include "memory_fixtures.hpp"

using namespace qvz;
using graph_store::EdgeType;
using graph_store::MemoryEdge;

namespace {

MemoryEdge edge(std::string id, std::string a, std::string b, EdgeType t, float w) {
    return MemoryEdge{std::move(id), std::move(a), std::move(b), t, w, "2024-01-01T00:00:00+00:00"};
}

memory_store::MemoryList memories(std::initializer_list<memory_types::Memory> list) {
    memory_store::MemoryList out;
    for (const auto& m : list) out.push_back(std::make_shared<const memory_types::Memory>(m));
    return out;
}

memory_types::Memory session_memory(std::string id, std::string session) {
    auto m = test::make_memory(std::move(id));
    m.privacy_level = memory_types::PrivacyLevel::Session;
    m.session_id = std::move(session);
    return m;
}

std::vector<std::string> walk_ids(const std::vector<stored_edges::StoredEdgeRecord>& r) {
    std::vector<std::string> out;
    for (const auto& e : r) out.push_back(e.from + e.to + ":" + std::to_string(e.hops));
    return out;
}

}  // namespace

TEST(StoredEdgeWalk, TriangleDecayFilterAndVisibility) {
    graph_store::GraphStore g("/nonexistent");
    g.edges = {edge("1", "A", "B", EdgeType::SameEvent, 0.6f), edge("2", "B", "C", EdgeType::Cause, 0.9f),
               edge("3", "A", "C", EdgeType::SynthesizesFrom, 0.6f), edge("4", "C", "D", EdgeType::Cause, 0.9f),
               edge("5", "A", "X", EdgeType::Cause, 1.0f), edge("6", "A", "S", EdgeType::Cause, 1.0f),
               edge("7", "A", "gone", EdgeType::Cause, 1.0f)};
    // X is absent from both walks that start at A, even the one without a scope, so its one-day
    // lifetime removes it and not its visibility.
    auto expired = test::make_memory("X");
    expired.ttl_days = 1;
    const auto list = memories({test::make_memory("A"), test::make_memory("B"), test::make_memory("C"),
                                test::make_memory("D"), expired, session_memory("S", "s1")});
    const std::optional<memory_store::CallerScope> other_session = memory_store::CallerScope{std::nullopt, "s2"};

    auto r = stored_edges::traverse_stored_edges(memory_store::memory_lookup(list), g, "A", 2, std::nullopt, other_session);
    // 0.9 * 0.7 = 0.63 twice at depth 2, then the two 0.6 edges of depth 1
    // in discovery order; B-C is found once, from B.
    EXPECT_EQ(walk_ids(r), (std::vector<std::string>{"BC:2", "CD:2", "AB:1", "AC:1"}));
    EXPECT_FLOAT_EQ(r[0].weight, 0.9f * 0.7f);
    // C was already reached at depth 1 over A-C, yet B-C is still listed with its own path: the
    // walk drops repeated edges, not repeated nodes.
    EXPECT_EQ(r[0].path, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(r[2].symmetric, true);

    // A same_event edge reached from its target keeps its stored direction.
    r = stored_edges::traverse_stored_edges(memory_store::memory_lookup(list), g, "B", 1, EdgeType::SameEvent, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].from, "A");
    EXPECT_EQ(r[0].path, (std::vector<std::string>{"B", "A"}));

    // The filter lists only cause edges, but the walk goes through the
    // synthesizes_from edge A-C to reach C-D.
    r = stored_edges::traverse_stored_edges(memory_store::memory_lookup(list), g, "A", 2, EdgeType::Cause, std::nullopt);
    // Without a scope S is visible, and its undecayed 1.0 at hop 1 sorts ahead of the two edges at
    // 0.63.
    EXPECT_EQ(walk_ids(r), (std::vector<std::string>{"AS:1", "BC:2", "CD:2"}));

    // A missing or zero depth becomes 1, and 7 is cut to 3.
    EXPECT_EQ(stored_edges::clamp_hops(std::nullopt), 1);
    EXPECT_EQ(stored_edges::clamp_hops(0), 1);
    EXPECT_EQ(stored_edges::clamp_hops(7), 3);
}

class ImpactTest : public test::StoreTest {
protected:
    void SetUp() override {
        test::StoreTest::SetUp();
        auto g = std::make_unique<graph_store::GraphStore>(tmp_.path().string());
        // The store owns the graph. This pointer is taken before the move and only borrowed, so it
        // is good for as long as store_ keeps this graph.
        graph_ = g.get();
        store_->graph.value = std::move(g);
    }
    graph_store::GraphStore* graph_ = nullptr;
};

TEST_F(ImpactTest, DependantsThenEdgesEachOnceAndScoped) {
    auto s1 = test::make_memory("S1");
    s1.source_ids = {"T", "U"};
    auto s2 = test::make_memory("S2");
    s2.source_ids = {"T"};
    s2.confidence = 0.8f;
    auto hidden = session_memory("H", "other");
    hidden.source_ids = {"T"};
    for (const auto& m : {test::make_memory("T"), test::make_memory("U"), test::make_memory("V"), s1, s2, hidden,
                          session_memory("W", "other")})
        add(m);
    // V is joined to T twice and counts once, with the type and weight of edge 1, although edge 3
    // is heavier. S1 is already a dependant through its sources, so edge 2 adds nothing.
    graph_->edges = {edge("1", "V", "T", EdgeType::SameEvent, 0.4f), edge("2", "S1", "T", EdgeType::SynthesizesFrom, 1.0f),
                     edge("3", "T", "V", EdgeType::Cause, 0.9f), edge("4", "T", "W", EdgeType::Cause, 0.9f),
                     edge("5", "T", "gone", EdgeType::Cause, 0.9f)};
    const std::optional<memory_store::CallerScope> scope = memory_store::CallerScope{std::nullopt, "mine"};
    auto n = impact_neighbors::impact_neighbors(*store_, "T", scope);
    ASSERT_EQ(n.size(), 3u);
    // Dependants come first whatever their weight: S1 at 0.5 precedes S2 at 0.8. S2 has T as its
    // single source and keeps its full confidence.
    EXPECT_EQ(n[0], (impact_neighbors::ImpactNeighbor{"S1", "fact", "synthesizes_from", 0.5f, 0}));
    EXPECT_EQ(n[1].weight, 0.8f);
    EXPECT_EQ(n[2], (impact_neighbors::ImpactNeighbor{"V", "fact", "SameEvent", 0.4f, 0}));
    // Without a scope the other session's memories count.
    EXPECT_EQ(impact_neighbors::impact_neighbors(*store_, "T", std::nullopt).size(), 5u);
    EXPECT_FALSE(impact_neighbors::is_core_node(*store_, "T", scope));
    EXPECT_TRUE(impact_neighbors::is_core_node(*store_, "T", std::nullopt));
    // The count is summed over the ids: S1 and S2 for T, then S1 again for U, which makes 3. H
    // stays hidden by the scope.
    EXPECT_EQ(impact_neighbors::count_affected_synthesis_chains(*store_, {"T", "U"}, scope), 3u);
}
