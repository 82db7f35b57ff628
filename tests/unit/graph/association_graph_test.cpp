/*
 * Builds association graphs from one root over a store of nine memories and checks their nodes,
 * edges and counts. Direct links come from a shared event, a shared entity or crystallisation, and
 * a second hop goes through a direct neighbour. The same store is walked without a caller scope
 * and with one that hides H, so the two tests can be read against each other. Small helpers turn
 * the graph into lists of strings, which makes the order part of each check.
 */
#include "graph/association_graph.hpp"

#include <gtest/gtest.h>

#include "memory_fixtures.hpp"

using namespace qvz;
using association_graph::AssociationGraph;

namespace {

// Every memory gets the same text, so differences between their edges come from events, entities
// and sources alone.
memory_types::Memory mem(std::string id, std::optional<std::string> event,
                         std::vector<std::pair<std::string, memory_types::EntityKind>> entities) {
    auto m = test::make_memory(std::move(id), "content of a memory");
    m.event_id = std::move(event);
    for (auto& [name, kind] : entities) m.entities.push_back({name, kind});
    return m;
}

// Writes each edge as target, relation and, for an indirect edge, the two steps in brackets. The
// starting node is left out.
std::vector<std::string> edge_list(const AssociationGraph& g) {
    std::vector<std::string> out;
    for (const auto& e : g.edges) out.push_back(e.to + ":" + e.relation + (e.via ? "(" + *e.via + ")" : ""));
    return out;
}

std::vector<std::string> node_list(const AssociationGraph& g) {
    std::vector<std::string> out;
    for (const auto& n : g.nodes) out.push_back(n.memory_id);
    return out;
}

class AssociationGraphTest : public test::StoreTest {
protected:
    void SetUp() override {
        test::StoreTest::SetUp();
        using K = memory_types::EntityKind;
        // H holds Gadget, which ties it to R, and Secret, which ties it to K. That makes H the
        // only bridge between R and K.
        auto h = mem("H", std::nullopt, {{"Gadget", K::Thing}, {"Secret", K::Thing}});
        // Limited to a session called theirs, H is hidden from a caller whose session is mine.
        h.privacy_level = memory_types::PrivacyLevel::Session;
        h.session_id = "theirs";
        auto s = mem("S", std::nullopt, {});
        // S names R as its source, so seen from R the edge reads crystallized_into.
        s.source_ids = {"R"};
        // F and G share Lab with each other and nothing with R, so they must stay out of R's
        // graph.
        for (const auto& m : {mem("R", "e1", {{"Alice", K::Person}, {"Gadget", K::Thing}}),
                              mem("A", "e1", {{"Alice", K::Person}, {"Widget", K::Thing}}),
                              mem("C", std::nullopt, {{"Widget", K::Thing}}), h,
                              mem("E", std::nullopt, {{"Gadget", K::Thing}}), s,
                              mem("F", std::nullopt, {{"Lab", K::Place}}), mem("G", std::nullopt, {{"Lab", K::Place}}),
                              mem("K", std::nullopt, {{"Secret", K::Thing}})})
            add(m);
    }
    AssociationGraph build(std::string root, size_t cap, std::optional<memory_store::CallerScope> scope) {
        // The expectation cannot be an ASSERT, because those return void and this method returns a
        // graph. On failure an empty graph goes back and the test carries on.
        auto g = association_graph::build_association_graph(*store_, root, cap, scope, false);
        EXPECT_TRUE(g);
        return g ? *g : AssociationGraph{};
    }
};

}  // namespace

// A is tied to R by event and by entity and gets an edge for each. C is reached through A by
// Widget, and K through H by Secret.
TEST_F(AssociationGraphTest, DirectAndSecondHopEdges) {
    AssociationGraph g = build("R", 50, std::nullopt);
    EXPECT_EQ(node_list(g), (std::vector<std::string>{"R", "A", "H", "E", "S", "C", "K"}));
    EXPECT_EQ(edge_list(g),
              (std::vector<std::string>{"A:same_event", "A:shared_entity", "H:shared_entity", "E:shared_entity",
                                        "S:crystallized_into", "C:indirect(same_event → shared_entity)",
                                        "K:indirect(shared_entity → shared_entity)"}));
    EXPECT_TRUE(g.edges[0].symmetric);
    // Crystallisation has a direction, from source to product, whereas a shared event or entity
    // reads the same both ways.
    EXPECT_FALSE(g.edges[4].symmetric);
    EXPECT_EQ(g.edges[5].path, (std::vector<std::string>{"R", "A", "C"}));
    EXPECT_TRUE(g.edges[5].why.starts_with("间接关联：根 —同一次经历（event_id=e1）→ 中间记忆 —共享实体「Widget」"))
        << g.edges[5].why;
    // Edges are counted, not neighbours: A, H, E and S are four memories, but A has two edges.
    EXPECT_EQ(g.direct_count, 5u);
    EXPECT_EQ(g.indirect_count, 2u);
    EXPECT_FALSE(g.truncated);
    EXPECT_EQ(g.nodes[0].event_id, "e1");
    EXPECT_EQ(g.nodes[0].entities, (std::vector<std::string>{"person:Alice", "thing:Gadget"}));

    // The cap stops the build at the first neighbour that does not fit.
    g = build("R", 2, std::nullopt);
    EXPECT_EQ(node_list(g), (std::vector<std::string>{"R", "A"}));
    // A second edge to a node already in the graph needs no further place, so both edges of A
    // survive a cap of 2.
    EXPECT_EQ(g.edges.size(), 2u);
    EXPECT_TRUE(g.truncated);

    // A pair outside R's graph gives a text short enough to compare whole. F has no event, and its
    // event_id is left out rather than written as null.
    const json::Value v = association_graph::graph_to_json(build("F", 50, std::nullopt));
    EXPECT_EQ(json::to_string(v),
              R"({"root":"F","nodes":[{"memory_id":"F","content_preview":"content of a memory","memory_type":"fact","entities":["place:Lab"]},)"
              R"({"memory_id":"G","content_preview":"content of a memory","memory_type":"fact","entities":["place:Lab"]}],)"
              R"("edges":[{"from":"F","to":"G","relation":"shared_entity","why":"共享实体「Lab」（place）","hops":1,"symmetric":true,"path":["F","G"]}],)"
              R"("direct_count":1,"indirect_count":0,"truncated":false})");
}

TEST_F(AssociationGraphTest, HiddenNodesAndPathsThroughThemAreDropped) {
    const memory_store::CallerScope mine{std::nullopt, "mine"};
    // K is visible but reached only through the hidden H, which the walk
    // passes over: no path names H, and K is not reached. Nothing the caller
    // may see was cut, so the graph is not marked truncated (that would tell
    // of H).
    AssociationGraph g = build("R", 50, mine);
    EXPECT_EQ(node_list(g), (std::vector<std::string>{"R", "A", "E", "S", "C"}));
    EXPECT_EQ(edge_list(g), (std::vector<std::string>{"A:same_event", "A:shared_entity", "E:shared_entity",
                                                      "S:crystallized_into", "C:indirect(same_event → shared_entity)"}));
    EXPECT_FALSE(g.truncated);
    // One fewer than without a scope: A twice, then E and S.
    EXPECT_EQ(g.direct_count, 4u);
    EXPECT_EQ(g.indirect_count, 1u);
    // Nor does H use up the node budget.
    g = build("R", 3, mine);
    // Were H counted, it would take the third place and E would not fit. S is visible and is cut,
    // so here the graph is marked truncated.
    EXPECT_EQ(node_list(g), (std::vector<std::string>{"R", "A", "E"}));
    EXPECT_TRUE(g.truncated);

    // A hidden root and an unknown one get the same answer, the requested id with nothing
    // attached, so the reply does not reveal that H exists.
    for (const std::string root : {"H", "nobody"}) {
        g = build(root, 50, mine);
        EXPECT_EQ(g.root, root);
        EXPECT_TRUE(g.nodes.empty());
        EXPECT_TRUE(g.edges.empty());
        EXPECT_FALSE(g.truncated);
    }
    // No value means 50, and given values are held between 2 and 500.
    EXPECT_EQ(association_graph::clamp_max_nodes(std::nullopt), 50u);
    EXPECT_EQ(association_graph::clamp_max_nodes(0), 2u);
    EXPECT_EQ(association_graph::clamp_max_nodes(100000), 500u);
}
