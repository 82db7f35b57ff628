/*
 * Checks which candidate memories the semantic fallback keeps for a question, with two-dimensional
 * vectors in place of a real embedder. make builds memories at chosen cosines and files their
 * vectors by content; run passes them on with an embedder that looks them up there. The kept
 * values are positions in the list given to run.
 */
#include "graph/semantic_fallback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "memory_fixtures.hpp"

using namespace qvz;

namespace {

// Unit vectors at a chosen cosine to the query's (1, 0).
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1.0f - c * c)}; }

class FallbackTest : public test::StoreTest {
protected:
    // Each case uses fresh ids: vectors are cached by memory id.
    std::vector<memory_types::Memory> make(std::vector<std::pair<float, bool>> cosines) {
        std::vector<memory_types::Memory> out;
        for (auto [c, code] : cosines) {
            auto m = test::make_memory("m" + std::to_string(next_), "text " + std::to_string(next_));
            if (code) m.memory_type = memory_types::MemoryType::CodeContext;
            vectors_[m.content] = at_cosine(c);
            ++next_;
            out.push_back(std::move(m));
        }
        return out;
    }
    // With embed_query false only the question has no vector, while the candidates still have
    // theirs.
    semantic_fallback::FallbackResult run(const std::vector<memory_types::Memory>& list, bool embed_query = true) {
        std::vector<const memory_types::Memory*> ptrs;
        for (const auto& m : list) ptrs.push_back(&m);
        memory_store::TextEmbedder embed = [this, embed_query](std::string_view t) -> std::optional<std::vector<float>> {
            // Matching the end lets the question be recognised even with a prefix before it.
            if (t.ends_with("the question")) {
                if (!embed_query) return std::nullopt;
                return std::vector<float>{1.0f, 0.0f};
            }
            auto it = vectors_.find(std::string(t));
            if (it == vectors_.end()) return std::nullopt;
            return it->second;
        };
        return semantic_fallback::run(*store_, "the question", ptrs, std::chrono::seconds(0), embed);
    }
    std::map<std::string, std::vector<float>> vectors_;
    int next_ = 0;
};

}  // namespace

TEST_F(FallbackTest, ThresholdsAdaptiveRuleAndLabels) {
    test::ScopedEnv debias("QVZ_ASSOC_DEBIAS", nullptr);
    test::ScopedEnv adaptive("QVZ_ASSOC_ADAPTIVE_THRESHOLD", nullptr);
    // One candidate: no centring, threshold 0.55.
    auto r = run(make({{0.6f, false}}));
    EXPECT_EQ(r.label, "applied");
    EXPECT_EQ(r.kept, (std::vector<size_t>{0}));
    // 0.5 lies below the threshold of 0.55.
    EXPECT_TRUE(run(make({{0.5f, false}})).kept.empty());
    // Code memories are judged but never kept.
    r = run(make({{0.9f, true}}));
    EXPECT_EQ(r.label, "applied");
    EXPECT_TRUE(r.kept.empty());
    // No query vector: nothing is scored.
    r = run(make({{0.9f, false}}), false);
    EXPECT_EQ(r.label, "unavailable");
    EXPECT_TRUE(r.kept.empty());

    test::ScopedEnv off("QVZ_ASSOC_DEBIAS", "0");
    // With centring off the raw cosines count: 0.9 and 0.7 pass 0.55, 0.3 does not. The setting
    // stays off for the adaptive cases below.
    EXPECT_EQ(run(make({{0.9f, false}, {0.3f, false}, {0.7f, false}})).kept, (std::vector<size_t>{0, 2}));
    test::ScopedEnv on("QVZ_ASSOC_ADAPTIVE_THRESHOLD", "");
    // Both pass 0.55, but they are only 0.02 apart and neither is kept.
    EXPECT_TRUE(run(make({{0.70f, false}, {0.68f, false}})).kept.empty());
    // Here the best leads by 0.10 and is kept alone, although 0.60 also passes 0.55.
    EXPECT_EQ(run(make({{0.60f, false}, {0.70f, false}})).kept, (std::vector<size_t>{1}));
}
