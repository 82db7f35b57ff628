/*
 * Runs a bounded walk over a store of five memories, started either from a memory id or from a
 * query. The explore helper calls the body directly with a cancel flag of its own, and the tests
 * read the returned nodes, edges and counters. Record associations of the root come first, then
 * hits found by expanding it. Starts from a query also count the recalled texts in a file, which
 * the last test reads back.
 */
#include "graph/association_explore.hpp"

#include <gtest/gtest.h>

#include "graph/assoc_frequency.hpp"
#include "memory_fixtures.hpp"
#include "store/assoc_frequency_key.hpp"

using namespace qvz;
using association_explore::AssociationExploreResponse;

namespace {

class ExploreTest : public test::StoreTest {
protected:
    void SetUp() override {
        test::StoreTest::SetUp();
        auto r = test::make_memory("R", "kettle boiled over in the lab");
        r.event_id = "ev-1";
        // S shares the event with R but hardly any wording, so the record link is what brings it
        // in.
        auto s = test::make_memory("S", "mopped the floor afterwards");
        s.event_id = "ev-1";
        // K has the right words but is code, while R is a fact, so expansion from R must pass it
        // over.
        auto code = test::make_memory("K", "kettle lab boiled code path");
        code.memory_type = memory_types::MemoryType::CodeContext;
        auto old = test::make_memory("OLD", "kettle boiled over long ago");
        // One day is long past for this memory, so it is expired and must not appear, although its
        // text matches as well as the others.
        old.ttl_days = 1;
        for (const auto& m : {r, s, test::make_memory("T", "the lab kettle boiled dry again"), code, old}) add(m);
    }
    AssociationExploreResponse explore(std::optional<std::string> query, std::optional<std::string> id,
                                       uint8_t depth = 4, uint8_t width = 3, bool cancelled = false) {
        auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
        return association_explore::explore_body(*store_, query, id, depth, width, cancel, std::nullopt, std::nullopt);
    }
};

}  // namespace

TEST_F(ExploreTest, WalksFromAMemoryThroughRecallAndRecords) {
    // Depth 0 and width 9 are both out of range and are brought to 1 and 3.
    auto r = explore(std::nullopt, "R", 0, 9);
    EXPECT_EQ(r.depth, 1);
    EXPECT_EQ(r.width, 3);
    ASSERT_EQ(r.root, "R");
    ASSERT_GE(r.nodes.size(), 3u);
    EXPECT_EQ(r.nodes[0].source, "root");
    EXPECT_EQ(r.nodes[0].depth, 0);
    EXPECT_EQ(r.nodes[0].score, 1.0f);
    // The record association of the root comes before any recall hit.
    EXPECT_EQ(r.nodes[1].id, "S");
    EXPECT_EQ(r.nodes[1].source, "record");
    EXPECT_EQ(r.nodes[1].relation, "same_event");
    EXPECT_EQ(r.edges[0].relation, "same_event");
    bool saw_t = false;
    for (const auto& n : r.nodes) {
        EXPECT_NE(n.id, "OLD");
        if (n.source == "expanded") {
            EXPECT_NE(n.id, "K") << "a code hit under a fact root";
        }
        saw_t = saw_t || (n.id == "T" && n.source == "expanded" && n.depth == 1);
    }
    EXPECT_TRUE(saw_t);
    // At depth 1 the root is the one node expanded; T is found by that step but not expanded in
    // turn.
    EXPECT_EQ(r.total_expanded, 1u);
    EXPECT_FALSE(r.interrupted);
    EXPECT_FALSE(r.weak_match);
    EXPECT_EQ(r.semantic_bypass, "unused");
}

// An expired id and an unknown id give the same empty answer, marked as a weak match, so a caller
// cannot tell them apart.
TEST_F(ExploreTest, NoRootCancelAndQueryStarts) {
    for (const char* id : {"OLD", "nobody"}) {
        auto r = explore(std::nullopt, id);
        EXPECT_FALSE(r.root) << id;
        EXPECT_TRUE(r.nodes.empty());
        EXPECT_TRUE(r.weak_match);
        EXPECT_EQ(r.semantic_bypass, "unused");
    }
    auto q = explore(std::string("kettle boiled"), std::nullopt);
    ASSERT_TRUE(q.root);
    EXPECT_NE(*q.root, "K");  // a code memory is not chosen while another qualifies
    EXPECT_NE(*q.root, "OLD");

    // Cancelled before it starts, the walk still returns the root and its record association, but
    // expands nothing.
    auto stopped = explore(std::nullopt, "R", 4, 3, true);
    EXPECT_TRUE(stopped.interrupted);
    EXPECT_EQ(stopped.total_expanded, 0u);
    EXPECT_EQ(stopped.nodes.size(), 2u);  // the root and its association
}

// The start by id leaves no file. The two query starts then count a recalled text twice, under a
// key made from the text.
TEST_F(ExploreTest, SeedRecallCountsTextsByHashOnly) {
    (void)explore(std::nullopt, "R");
    EXPECT_FALSE(test::read_file_if_exists(tmp_ / "assoc_frequency.json"));
    (void)explore(std::string("kettle boiled"), std::nullopt);
    (void)explore(std::string("kettle boiled"), std::nullopt);
    const std::string file = test::read_file(tmp_ / "assoc_frequency.json");
    // The word occurs in the query and in the stored texts, so its absence shows that neither is
    // written out in plain form.
    EXPECT_EQ(file.find("kettle"), std::string::npos) << file;
    EXPECT_NE(file.find("\"" + memory_store::assoc_frequency_key("kettle boiled over in the lab") + "\": 2"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("\"total_queries\": 2"), std::string::npos) << file;
    // Read back as the store loads it.
    EXPECT_EQ(memory_store::load_assoc_frequency(tmp_.path()), store_->assoc_frequency.value);
    // An empty table is still written with all three members, so a reader finds the same shape as
    // in a filled one.
    EXPECT_EQ(assoc_frequency::serialize({}), "{\n  \"hit_counts\": {},\n  \"total_queries\": 0,\n  \"version\": 1\n}");
}
