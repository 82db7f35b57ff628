// The post-processing the MCP recall shares with enrich: the LLM re-rank's
// score rule, the cleaning of an LLM ordering, and what passes unchanged.
#include "enrich/recall_postprocess.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "net/llm_rerank.hpp"
#include "memory_fixtures.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace recall_postprocess_test {

using namespace qvz;
using memory_store::RecallResult;
using test::ScopedEnv;

namespace {

// The score list may be shorter than the three hits. The total of 9 differs from the hit count, so
// a step that recomputed it from the list would be noticed.
RecallResult abc(std::vector<float> scores) {
    RecallResult r;
    for (const char* id : {"a", "b", "c"}) r.memories.push_back(test::make_memory(id, std::string("text ") + id));
    r.scores = std::move(scores);
    r.hit_paths = {{"b", "原查询词面命中"}};
    r.total = 9;
    return r;
}

std::vector<std::string> ids_of(const RecallResult& r) { return recall_postprocess::recall_hit_ids(r.memories); }

// The stub gives every request the ordering [2,0,1], which turns a, b, c into c, a, b. Members are
// built in the order they are declared: the directory must exist before the usage path is taken
// from it, and the stub server before the setting reads its address.
class Rerank : public testing::Test {
protected:
    test::TempDir dir_;
    ScopedEnv usage_{"QVZ_LLM_USAGE_LOG", (dir_ / "usage.jsonl").c_str()};
    ScopedEnv window_{"QVZ_RERANK_CANDIDATES", nullptr};
    test::StubHttpServer llm_{[](const test::StubHttpServer::Seen&) {
        test::StubHttpServer::Reply r;
        r.body = R"({"choices":[{"message":{"content":"[2,0,1]"}}]})";
        return r;
    }};
    llm_translator::LlmApiSetting setting_ = llm_translator::LlmOpenAi{"sk", "m", llm_.base()};
};

}  // namespace

// Scores belong to places, not to memories: c moves to the front and takes the 0.9 that a had.
// Total and hit paths, which are keyed by id, are left as they were.
TEST_F(Rerank, MemoriesFollowTheLlmWhileScoresKeepTheirPlaces) {
    ScopedEnv on("QVZ_RERANK", "1");
    struct Case {
        std::vector<float> in, out;
    };
    // A score list shorter than the hits gives 0 to the hits beyond it.
    for (const Case& c : {Case{{0.9f, 0.5f, 0.1f}, {0.9f, 0.5f, 0.1f}}, Case{{0.9f, 0.5f}, {0.9f, 0.5f, 0.0f}}}) {
        RecallResult out = recall_postprocess::rerank_recall_result(setting_, "q", abc(c.in));
        EXPECT_EQ(ids_of(out), (std::vector<std::string>{"c", "a", "b"}));
        EXPECT_EQ(out.scores, c.out);
        EXPECT_EQ(out.total, 9u);
        EXPECT_EQ(out.hit_paths.at("b"), "原查询词面命中");
    }
}

TEST_F(Rerank, SwitchedOffOrWithoutAProviderNothingChanges) {
    ScopedEnv off("QVZ_RERANK", nullptr);
    // The variable and this process-wide switch are both put in the off state before the first
    // call.
    llm_rerank::RERANK_SWITCH.store(false);
    EXPECT_EQ(ids_of(recall_postprocess::rerank_recall_result(setting_, "q", abc({0.9f, 0.5f, 0.1f}))),
              (std::vector<std::string>{"a", "b", "c"}));
    ScopedEnv on("QVZ_RERANK", "1");
    EXPECT_EQ(ids_of(recall_postprocess::rerank_recall_result(llm_translator::LlmNone{}, "q", abc({0.9f}))),
              (std::vector<std::string>{"a", "b", "c"}));
    // Neither call reached the stub, so the unchanged order comes from skipping the request and
    // not from ignoring its answer.
    EXPECT_TRUE(llm_.requests().empty());
}

// Repeats and indices outside the list are dropped and the rest keep their order: in {2, 2, 0, 7,
// 1} with n = 3 the second 2 and the 7 go. An empty ordering comes back empty and is not filled up
// with the n indices.
TEST(RecallPostprocess, OrderingsLoseNoHitAndRepeatNone) {
    struct Case {
        std::vector<size_t> order;
        size_t n;
        std::vector<size_t> out;
    };
    for (const Case& c : {Case{{2, 0, 1}, 3, {2, 0, 1}}, Case{{2, 2, 0, 7, 1}, 3, {2, 0, 1}}, Case{{}, 2, {}}})
        EXPECT_EQ(recall_postprocess::clean_ordering(c.order, c.n), c.out);
}

// Hits and scores must both pass through, since dropping one without the other would shift scores
// onto the wrong memories.
TEST(RecallPostprocess, WithoutASemanticIndexNothingIsFolded) {
    RecallResult in = abc({0.9f, 0.5f, 0.1f});
    RecallResult out = recall_postprocess::dedup_recall_result(in);
    EXPECT_EQ(ids_of(out), ids_of(in));
    EXPECT_EQ(out.scores, in.scores);
}

}  // namespace recall_postprocess_test
