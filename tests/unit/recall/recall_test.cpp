// The recall engine: request records, reciprocal rank fusion and its path
// weights, de-duplication by stored vectors, the text matching and lifecycle
// rules, and the fast keyword path on a small store.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "recall/fast_recall.hpp"
#include "recall/fast_recall_index.hpp"
#include "store/memory_state_machine.hpp"
#include "store/memory_store.hpp"
#include "store/memory_write.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"
#include "recall/recall_rules.hpp"
#include "recall/record_relations.hpp"
#include "store/remember_candidates.hpp"
#include "memory_fixtures.hpp"
#include "realistic_notes.hpp"
#include "test_support.hpp"
#include "base/text.hpp"

namespace recall_test {

using namespace qvz;
using memory_types::Memory;
using memory_types::MemoryType;
namespace ms = qvz::memory_store;
namespace fs = std::filesystem;

namespace {

// The three timestamps share one clock reading, so a fresh memory has equal creation, update and
// access times. Leaving the source out matters to fusion: the source is part of the key, so
// memories meant to merge must be given the same one.
Memory mem(const std::string& id, const std::string& content, std::optional<std::string> source = std::nullopt) {
    Memory m;
    m.id = id;
    m.content = content;
    m.importance = 5;
    m.source = std::move(source);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    return m;
}

// Gives each memory the score 1.0 and the list a total of 0. The fusion results expected below
// follow from positions alone, such as 1/61 for a first place, so neither number shows up in them.
ms::RecallResult list_of(std::vector<Memory> memories) {
    // The size has to be read here, before the next line moves the memories away.
    std::vector<float> scores(memories.size(), 1.0f);
    return ms::ranked_list_new(std::move(memories), std::move(scores), 0);
}

// Keeps the order of the list, so comparing its result with a literal vector checks the ranking as
// well as the membership.
std::vector<std::string> ids_of(const std::vector<Memory>& memories) {
    std::vector<std::string> out;
    for (const auto& m : memories) out.push_back(m.id);
    return out;
}

// Unset every switch the fused scoring reads, for the test's duration.
struct CleanRecallEnv {
    // A null value stands for an unset variable. Tests that need a switch declare another
    // ScopedEnv after this one; being a later local, it is destroyed first, so the two settings
    // nest properly.
    test::ScopedEnv deep{"QVZ_RRF_DEEP_WEIGHT", nullptr};
    test::ScopedEnv semantic{"QVZ_RRF_SEMANTIC_WEIGHT", nullptr};
    test::ScopedEnv tiebreak{"QVZ_RRF_FAST_TIEBREAK", nullptr};
    test::ScopedEnv state{"QVZ_STATE_BIAS", nullptr};
    test::ScopedEnv decay{"QVZ_LIFECYCLE_DECAY", nullptr};
    test::ScopedEnv hits{"QVZ_LIFECYCLE_HITS", nullptr};
    test::ScopedEnv index{"QVZ_FAST_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv dedup{"QVZ_RECALL_DEDUP_THRESHOLD", nullptr};
    test::ScopedEnv dedup_debug{"QVZ_RECALL_DEDUP_DEBUG", nullptr};
};

}  // namespace

// ---------------------------------------------------------------------------
// Requests and results

TEST(RecallRecords, ModeTextSelectsOnlyExactFastOrDeep) {
    EXPECT_EQ(ms::parse_recall_mode("fast"), ms::RecallMode::Fast);
    EXPECT_EQ(ms::parse_recall_mode("deep"), ms::RecallMode::Deep);
    // Case, surrounding blanks and unknown names are not errors: they select the fused mode, and
    // so does the word "fused" itself, which needs no match of its own.
    for (const char* t : {"DEEP", "Fast", " fast", "deep ", "semantic", "fused", ""})
        EXPECT_EQ(ms::parse_recall_mode(std::string_view(t)), ms::RecallMode::Fused) << t;
    EXPECT_EQ(ms::parse_recall_mode(std::nullopt), ms::RecallMode::Fused);
}

// The key decides which hits of different paths are the same memory. It is built from the source
// and the trimmed content, so a copy stored under another id still merges, while the same words
// from another source stay apart.
TEST(RecallRecords, FusionKeyIgnoresIdAndSurroundingBlanks) {
    EXPECT_EQ(ms::fusion_key(mem("a", "  same text\n", "cli")), ms::fusion_key(mem("b", "same text", "cli")));
    EXPECT_NE(ms::fusion_key(mem("a", "same text", "cli")), ms::fusion_key(mem("a", "same text", "mcp")));
    // With no source nothing stands before the separator, and the hash follows in decimal. The
    // ordering of keys as text, used as the last tie-break in fusion, therefore depends on the
    // digits of this hash.
    EXPECT_EQ(ms::fusion_key(mem("a", "x")), "::" + std::to_string(text::fnv1a64("x")));
}

TEST(RecallRecords, FailedPathGivesTheFallbackSilently) {
    testing::internal::CaptureStderr();
    // The second argument is what comes back when the first holds an error. The error text "boom"
    // must not reach stderr, which is why the capture starts before this call.
    auto r = ms::take_ranked_list(std::unexpected(ms::StoreError::message("boom")), ms::ranked_list_new({}, {}, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(r.memories.empty());
}

// ---------------------------------------------------------------------------
// Path weights

TEST(RecallWeights, CuesAndVariablesDecideTheWeights) {
    EXPECT_EQ(ms::error_cue_count("ModuleNotFoundError in app"), 2u);  // overlapping cues count apart
    // The repeated number adds nothing: the count stays at 1, so it measures how many different
    // cues occur and not how often.
    EXPECT_EQ(ms::error_cue_count("status 5000 5000"), 1u);
    EXPECT_EQ(ms::error_cue_count("接口报错"), 2u);
    EXPECT_EQ(ms::error_cue_count("hello"), 0u);

    // The expected weights are written in the order fast, deep, semantic. The two optional strings
    // are the values of the environment variables, with an empty optional meaning that the
    // variable is unset.
    struct Case {
        const char* query;
        bool semantic_hits;
        std::optional<std::string> deep_env, semantic_env;
        ms::RrfWeights expected;
    };
    // With nothing set, the deep weight is 0 for ordinary questions and rises to 1.8 just for an
    // error query without semantic hits. A set variable takes over: "2" for "http 500" gives 2 *
    // 1.4 = 2.8. Text that is no number, a negative or an infinite value gives 1.0, which for the
    // deep path differs from leaving it unset. A "0" stays 0 even when error cues are present, and
    // blanks around a number are ignored.
    const Case cases[] = {
        {"ordinary question", true, {}, {}, {1.0f, 0.0f, 1.0f}},
        {"ordinary question", false, {}, {}, {1.0f, 0.0f, 1.0f}},
        {"接口报错", false, {}, {}, {0.8f, 1.8f, 1.0f}},
        {"接口报错", true, {}, {}, {0.8f, 0.0f, 1.0f}},
        {"http 500", true, "2", {}, {1.0f, 2.0f * 1.4f, 1.0f}},
        {"ordinary question", true, "abc", {}, {1.0f, 1.0f, 1.0f}},
        {"接口报错", true, "0", {}, {0.8f, 0.0f, 1.0f}},
        {"ordinary question", true, " 0.5 ", "-1", {1.0f, 0.5f, 1.0f}},
        {"ordinary question", true, "-3", "inf", {1.0f, 1.0f, 1.0f}},
        {"ordinary question", true, {}, " 2 ", {1.0f, 0.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        // Both variables must be in place before the weights are computed, as they are read from
        // the environment. The guards end with the loop body, so one case cannot leak its values
        // into the next.
        test::ScopedEnv d("QVZ_RRF_DEEP_WEIGHT", c.deep_env);
        test::ScopedEnv s("QVZ_RRF_SEMANTIC_WEIGHT", c.semantic_env);
        EXPECT_EQ(ms::rrf_weights(c.query, c.semantic_hits), c.expected)
            << c.query << " deep=" << c.deep_env.value_or("-") << " sem=" << c.semantic_env.value_or("-");
    }
}

// ---------------------------------------------------------------------------
// Fusion

TEST(RecallFusion, ScoresRanksAndChosenMemory) {
    CleanRecallEnv env;
    // Pins the constant at 60: a hit at rank r, counted from 1, adds weight / (60 + r), so a first
    // place is worth 1/61 = 0.016393442. The sums expected below are built from this formula.
    EXPECT_EQ(1.0f / (1.0f + ms::kRrfK), 0.016393442f);
    Memory a = mem("a", "alpha"), b = mem("b", "beta"), c = mem("c", "gamma");
    Memory a_sem = mem("a-other-id", " alpha ");  // same key as a
    auto fast = list_of({a, b});
    auto deep = list_of({b, c});
    auto sem = list_of({a_sem});
    auto fused = ms::rrf_fuse_three(fast, deep, sem, 10, 1.0f, 1.0f, 1.0f);
    ASSERT_EQ(ids_of(fused.memories), (std::vector<std::string>{"a", "b", "c"}));
    // The lists hold five entries, but a_sem shares the key of a, and b stands in two lists, which
    // leaves three distinct keys.
    EXPECT_EQ(fused.total_candidates, 3u);
    EXPECT_EQ(fused.scores[0], 1.0f / 61.0f + 1.0f / 61.0f);  // first in fast and semantic: 2/61
    // b is second in fast and first in deep: 1/62 + 1/61 is about 0.03252, just under the 0.03279
    // that two first places give a. The comparison is exact, so the shares must be computed and
    // added as floats in the same way.
    EXPECT_EQ(fused.scores[1], 1.0f / 62.0f + 1.0f / 61.0f);
    EXPECT_EQ(fused.scores[2], 1.0f / 62.0f);  // only second in deep
    // The detail holds the three shares in the order fast, deep, semantic, followed by the three
    // ranks in the same order. A path that did not return the memory has a share of 0 and an empty
    // rank, so a missing hit can be told from one whose weight was 0.
    EXPECT_EQ(fused.contributions[0],
              (ms::FusionDetail{1.0f / 61.0f, 0.0f, 1.0f / 61.0f, 1u, std::nullopt, 1u}));
    EXPECT_EQ(fused.contributions[2], (ms::FusionDetail{0.0f, 1.0f / 62.0f, 0.0f, std::nullopt, 2u, std::nullopt}));
}

// A weight of 0 removes a path's influence on the order but not its hits. d1 scores 0 / 61 = 0 and
// comes last, yet it is listed, counted among the five candidates, and keeps its deep rank of 1.
TEST(RecallFusion, ZeroDeepWeightKeepsDeepHitsBelowOthers) {
    CleanRecallEnv env;
    auto fast = list_of({mem("f1", "one"), mem("f2", "two"), mem("f3", "three")});
    auto deep = list_of({mem("d1", "deep only")});
    auto sem = list_of({mem("s1", "sem only")});
    auto w = ms::rrf_weights("ordinary", true);
    auto fused = ms::rrf_fuse_three(fast, deep, sem, 10, w.fast, w.deep, w.semantic);
    EXPECT_EQ(fused.total_candidates, 5u);
    ASSERT_EQ(fused.memories.size(), 5u);
    EXPECT_EQ(fused.memories.back().id, "d1");
    EXPECT_EQ(fused.scores.back(), 0.0f);
    EXPECT_EQ(fused.contributions.back().deep_rank, 1u);
}

// The second entry trims to the same key as the first and is dropped, but it still uses up its
// place. "other" therefore keeps rank 3 and scores 1/63, not the 1/62 it would get if ranks were
// renumbered after removing repeats.
TEST(RecallFusion, RepeatedKeyCountsOnceAndLaterPositionsStay) {
    CleanRecallEnv env;
    auto fast = list_of({mem("a", "same"), mem("a2", "same "), mem("b", "other")});
    auto fused = ms::rrf_fuse_two(fast, list_of({}), 5, 1.0f, 1.0f);
    ASSERT_EQ(ids_of(fused.memories), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fused.scores[1], 1.0f / 63.0f);
    EXPECT_EQ(fused.contributions[1].fast_rank, 3u);
    EXPECT_EQ(fused.total_candidates, 2u);
}

TEST(RecallFusion, EqualScoresBreakByFastRankThenSemanticRankThenKey) {
    CleanRecallEnv env;
    // x and y are both first in their own list, so with equal weights each scores 1/61 and the
    // order depends on the tie-break alone.
    auto fast = list_of({mem("x", "fast listed")});
    auto sem = list_of({mem("y", "semantic listed")});
    auto empty = list_of({});
    {
        auto fused = ms::rrf_fuse_three(fast, empty, sem, 5, 1.0f, 1.0f, 1.0f);
        EXPECT_EQ(ids_of(fused.memories), (std::vector<std::string>{"x", "y"}));
    }
    {
        // Without the fast-rank rule the semantic rank decides next. y has one and x has none, so
        // the order turns round.
        test::ScopedEnv off("QVZ_RRF_FAST_TIEBREAK", "0");
        auto fused = ms::rrf_fuse_three(fast, empty, sem, 5, 1.0f, 1.0f, 1.0f);
        EXPECT_EQ(ids_of(fused.memories), (std::vector<std::string>{"y", "x"}));
    }
    // The switch goes off for the exact text "0". Other values that look like "off", or a zero
    // with a blank before it, leave the fast-rank rule in force.
    for (const char* still_on : {"00", "false", " 0"}) {
        test::ScopedEnv v("QVZ_RRF_FAST_TIEBREAK", still_on);
        auto fused = ms::rrf_fuse_three(fast, empty, sem, 5, 1.0f, 1.0f, 1.0f);
        EXPECT_EQ(fused.memories.front().id, "x") << still_on;
    }
    {
        // Two lists and the switch off: only the key text decides.
        test::ScopedEnv off("QVZ_RRF_FAST_TIEBREAK", "0");
        Memory p = mem("p", "p"), q = mem("q", "q");
        auto fused = ms::rrf_fuse_two(list_of({p}), list_of({q}), 5, 1.0f, 1.0f);
        // The expected winner is worked out from the keys, since their order comes from hashes
        // that cannot be read off the contents. The keys are compared as strings, so their digits
        // decide from the left and not by numeric size.
        const bool p_first = ms::fusion_key(p) < ms::fusion_key(q);
        EXPECT_EQ(fused.memories.front().id, p_first ? "p" : "q");
    }
}

TEST(RecallFusion, InvalidWeightGivesLineAndEmptyResult) {
    CleanRecallEnv env;
    auto fast = list_of({mem("a", "alpha")});
    testing::internal::CaptureStderr();
    // The list itself is fine; the NaN weight alone must stop the fusion. A NaN that got through
    // would turn scores into NaN and leave them without a usable order.
    auto fused = ms::rrf_fuse_two(fast, fast, 5, 1.0f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rrf] 非法参数：rrf_k=60 weights=[1.0, NaN]，已返回空融合结果\n");
    EXPECT_TRUE(fused.memories.empty());
    // The total is 0 as well, although the list has a candidate: an invalid weight ends the fusion
    // with a wholly empty result. A limit of 0 behaves differently and keeps its count.
    EXPECT_EQ(fused.total_candidates, 0u);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(ms::rrf_fuse_two(fast, fast, 5, -1.0f, 0.5f).memories.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rrf] 非法参数：rrf_k=60 weights=[-1.0, 0.5]，已返回空融合结果\n");
    // Negative zero is a valid weight.
    EXPECT_EQ(ms::rrf_fuse_two(fast, fast, 5, -0.0f, 1.0f).memories.size(), 1u);
}

TEST(RecallFusion, WeightsInTheLineUseTheFloatDebugForm) {
    // Plain decimals from 1e-4 up to 1e16, the exponent form outside.
    const std::pair<float, std::string_view> cases[] = {
        {1.0f, "1.0"},       {0.25f, "0.25"},     {-0.0f, "-0.0"},    {0.0001f, "0.0001"},
        {0.00001f, "1e-5"},  {1.5e-7f, "1.5e-7"}, {-2.5e-5f, "-2.5e-5"}, {1e16f, "1e16"},
        {9.9e15f, "9900000000000000.0"}, {1.25e20f, "1.25e20"}, {123456790.0f, "123456790.0"},
        {std::numeric_limits<float>::infinity(), "inf"}, {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    // The digits are the shortest that read back as the same float, not its exact value. Floats
    // near 123456790 lie 8 apart, so that case is stored as 123456792 and still prints as
    // 123456790.0. Whole numbers keep their ".0", and negative zero keeps its sign.
    for (const auto& [f, want] : cases) EXPECT_EQ(ms::float_debug(f), want) << want;

    CleanRecallEnv env;
    auto fast = list_of({mem("a", "alpha")});
    testing::internal::CaptureStderr();
    // The negative weight is enough to have the call refused. The pair is chosen so that the line
    // has to show a large and a small exponent form side by side.
    EXPECT_TRUE(ms::rrf_fuse_two(fast, fast, 5, 1e20f, -1e-5f).memories.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rrf] 非法参数：rrf_k=60 weights=[1e20, -1e-5]，已返回空融合结果\n");
}

// Candidates are counted before the list is cut to the limit. Three distinct keys give a total of
// 3 even when none of them may be returned.
TEST(RecallFusion, TopKZeroStillCountsCandidates) {
    CleanRecallEnv env;
    auto fused = ms::rrf_fuse_two(list_of({mem("a", "a"), mem("b", "b")}), list_of({mem("c", "c")}), 0, 1, 1);
    EXPECT_TRUE(fused.memories.empty());
    EXPECT_EQ(fused.total_candidates, 3u);
}

// ---------------------------------------------------------------------------
// De-duplication

namespace {
// Stands in for the stored embeddings. The transparent comparator lets find take the string_view
// directly, without building a string for the lookup. An id that is not in the map yields an empty
// optional, which is how the tests get a hit without a vector.
struct FakeVectors final : ms::StoredVectors {
    std::map<std::string, std::vector<float>, std::less<>> vectors;
    std::optional<std::vector<float>> stored_vector_of(std::string_view id) const override {
        auto it = vectors.find(id);
        if (it == vectors.end()) return std::nullopt;
        return it->second;
    }
};
}  // namespace

TEST(RecallDedup, ThresholdFromEnvironment) {
    const std::pair<std::optional<std::string>, float> cases[] = {
        {std::nullopt, 0.9f}, {"1.5", 0.9f}, {"-0.1", 0.9f}, {"abc", 0.9f},
        {" 0.8 ", 0.8f},      {"0", 0.0f},   {"1", 1.0f},    {"NaN", 0.9f},
    };
    // The accepted range is 0 to 1 with both ends included, and blanks around the number are
    // allowed. A value outside it is not clamped: 1.5 and -0.1 give the default 0.9, the same as
    // text that is no number and NaN.
    for (const auto& [value, expected] : cases) {
        test::ScopedEnv e("QVZ_RECALL_DEDUP_THRESHOLD", value);
        EXPECT_EQ(ms::recall_dedup_threshold(), expected) << value.value_or("unset");
    }
}

TEST(RecallDedup, ComparesOnlyWithKeptHits) {
    CleanRecallEnv env;
    FakeVectors idx;
    idx.vectors["A"] = {1.0f, 0.0f};
    idx.vectors["B"] = {0.8f, 0.6f};    // 0.8 to A
    idx.vectors["C"] = {0.28f, 0.96f};  // 0.8 to B, 0.28 to A
    idx.vectors["D"] = {1.0f, 0.0f, 0.0f};  // other dimension: never similar
    const std::vector<std::string> ids = {"A", "B", "C", "X", "D"};
    {
        test::ScopedEnv t("QVZ_RECALL_DEDUP_THRESHOLD", "0.75");
        // B is folded because its 0.8 to A reaches 0.75. C also has 0.28 * 0.8 + 0.96 * 0.6 = 0.8
        // to B, but B is no longer among the kept hits, so C is judged by its 0.28 to A and stays.
        // X has no vector and cannot be compared. The result holds positions in the input, not
        // ids.
        EXPECT_EQ(ms::dedup_recall_hits(&idx, ids), (std::vector<size_t>{0, 2, 3, 4}));
    }
    {
        // Threshold 0 folds every hit with a vector, the first included.
        test::ScopedEnv t("QVZ_RECALL_DEDUP_THRESHOLD", "0");
        // The highest similarity starts at 0 when there is nothing to compare with, and 0 reaches
        // a threshold of 0. A is folded, so the kept set stays empty and the others with vectors
        // follow for the same reason. X at position 3 survives because it has no vector.
        EXPECT_EQ(ms::dedup_recall_hits(&idx, ids), (std::vector<size_t>{3}));
    }
    // The inner guards have ended, so the default threshold applies again. Without a source of
    // vectors nothing can be folded, and all five positions come back in order.
    EXPECT_EQ(ms::dedup_recall_hits(nullptr, ids), (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ms::dot_product_equal_len(std::vector<float>{}, std::vector<float>{}), 0.0f);
}

TEST(RecallDedup, DebugLineOnlyForExactlyOne) {
    FakeVectors idx;
    idx.vectors["A"] = {1.0f, 0.0f};
    idx.vectors["B"] = {1.0f, 0.0f};
    const std::vector<std::string> ids = {"A", "B"};
    test::ScopedEnv t("QVZ_RECALL_DEDUP_THRESHOLD", nullptr);
    // These values look like "on" but must print nothing; the switch is compared with the exact
    // text "1".
    for (const char* off : {"true", "yes", "2"}) {
        test::ScopedEnv d("QVZ_RECALL_DEDUP_DEBUG", off);
        testing::internal::CaptureStderr();
        ms::dedup_recall_hits(&idx, ids);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << off;
    }
    test::ScopedEnv d("QVZ_RECALL_DEDUP_DEBUG", "1");
    testing::internal::CaptureStderr();
    ms::dedup_recall_hits(&idx, ids);
    // One line is printed per hit, numbered from 1. A has nothing before it, so its maximum is
    // 0.000; B equals A and reaches 1.000, which is above 0.90 and folds it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[QVZ·召回折叠] #1 id=A 最大余弦=0.000 阈值=0.90 折叠=false\n"
              "[QVZ·召回折叠] #2 id=B 最大余弦=1.000 阈值=0.90 折叠=true\n");
}

TEST(RecallDedup, ResultKeepsScoresPathsAndTotal) {
    CleanRecallEnv env;
    FakeVectors idx;
    idx.vectors["A"] = {1.0f, 0.0f};
    idx.vectors["B"] = {1.0f, 0.0f};
    // Three memories but two scores, on purpose: the short list shows what happens to a hit
    // without a score. The total of 42 is unrelated to the number of memories, so any recount
    // would show.
    auto r = ms::ranked_list_new({mem("A", "a"), mem("B", "b"), mem("C", "c")}, {3.0f, 2.0f}, 42);
    r.hit_paths["A"] = "x";
    auto out = ms::dedup_recall_result(&idx, r);
    // B has the same vector as A and is folded. C has no vector and stays, moving from position 2
    // to 1, so scores must be picked by the old position and not by the new one.
    EXPECT_EQ(ids_of(out.memories), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(out.scores, (std::vector<float>{3.0f, 0.0f}));  // missing score becomes 0
    EXPECT_EQ(out.total, 42u);
    EXPECT_EQ(out.hit_paths.at("A"), "x");

    // With no vectors the result passes through unchanged. No padding takes place here, so the
    // score list keeps its two entries for three memories.
    auto same = ms::dedup_recall_result(nullptr, r);
    EXPECT_EQ(same.scores, r.scores);  // untouched, short score list included
    EXPECT_EQ(same.hit_paths, r.hit_paths);
}

// ---------------------------------------------------------------------------
// Text matching and lifecycle rules

TEST(RecallRules, TermCountingAndPresence) {
    struct Case {
        const char* text;
        const char* term;
        uint64_t count;
    };
    // Terms under three characters and CJK terms match as plain text without overlap: "go" also
    // counts inside "gopher", and "aaaa" holds "aa" twice, not three times. A longer term must
    // have no ASCII letter directly beside it, so "rapid" hides "api", while a digit, an
    // underscore or a hyphen does not. An empty term counts 0.
    const Case cases[] = {
        {"go go gopher", "go", 3}, {"api_key", "api", 1},   {"3api", "api", 1},   {"rapid", "api", 0},
        {"错误错误", "错误", 2},   {"token_id", "token", 1}, {"tokens", "token", 0}, {"aaaa", "aa", 2},
        {"ab", "abc", 0},          {"abc", "", 0},          {"café-x café", "café", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ms::count_term_occurrences(c.text, c.term), c.count) << c.text << " / " << c.term;
        EXPECT_EQ(ms::term_occurs(c.text, c.term), c.count > 0) << c.text << " / " << c.term;
    }
    // Letters without case, digits and lowercase letters beyond ASCII do not count as uppercase.
    // The cases after it include capitals encoded in several bytes, which a test of ASCII bytes
    // would miss.
    EXPECT_FALSE(ms::has_uppercase("lower ü 中文 1_2"));
    EXPECT_TRUE(ms::has_uppercase("mixedCase"));
    EXPECT_TRUE(ms::has_uppercase("über Ü"));
    EXPECT_TRUE(ms::has_uppercase("Ω"));
}

TEST(RecallRules, LifecycleDecayAndFilter) {
    test::TempDir tmp;
    auto store = test::open_store_quietly(tmp.path());
    ASSERT_TRUE(store);
    const uint64_t day = 86'400'000;
    // A fixed clock well above the ages used below keeps the unsigned subtractions from wrapping
    // and makes the factors independent of when the test runs.
    const uint64_t now = 1000 * day;
    using lifecycle::LifecycleState;
    auto& entries = store->lifecycle.value.entries;
    entries["hit30"] = {LifecycleState::Active, std::nullopt, now - 30 * day, 1, 0};
    entries["sup30"] = {LifecycleState::Suppressed, std::nullopt, now - 30 * day, 1, 0};
    entries["hit90"] = {LifecycleState::Active, std::nullopt, now - 90 * day, 1, 0};
    entries["sup-never"] = {LifecycleState::Suppressed, std::nullopt, 0, 0, 0};
    entries["old"] = {LifecycleState::Superseded, std::string("new"), 0, 0, 0};
    // A hit 30 days old halves the score, and suppression halves it again, giving 0.25. At 90 days
    // repeated halving would give 0.125, but 0.2 is expected, so the decay has a floor. The
    // suppressed entry with a hit time of 0 loses nothing for age and keeps 0.5, and an id with no
    // entry has the neutral factor 1.
    EXPECT_FLOAT_EQ(ms::lifecycle_decay_factor(*store, "hit30", now), 0.5f);
    EXPECT_FLOAT_EQ(ms::lifecycle_decay_factor(*store, "sup30", now), 0.25f);
    EXPECT_FLOAT_EQ(ms::lifecycle_decay_factor(*store, "hit90", now), 0.2f);
    EXPECT_FLOAT_EQ(ms::lifecycle_decay_factor(*store, "sup-never", now), 0.5f);
    EXPECT_EQ(ms::lifecycle_decay_factor(*store, "none", now), 1.0f);
    EXPECT_TRUE(ms::lifecycle_allows(*store, "hit30"));
    EXPECT_TRUE(ms::lifecycle_allows(*store, "none"));
    EXPECT_FALSE(ms::lifecycle_allows(*store, "old"));
    // The decay factor and the filter are separate: this entry has a factor of 0.5 and is still
    // not allowed. An id without any entry passes, so memories need no lifecycle record to be
    // recalled.
    EXPECT_FALSE(ms::lifecycle_allows(*store, "sup-never"));
}

TEST(RecallRules, ActiveListReads) {
    ms::ActiveList active = {{"a", 0.9f, 1, 1}, {"b", 0.5f, 1, 1}, {"a", 0.1f, 1, 1}};
    EXPECT_EQ(ms::first_active_ids(active, 2), (std::vector<std::string>{"a", "b"}));
    // The limit is an upper bound, and repeated ids are kept: "a" comes out twice here, while the
    // activation table below holds it once.
    EXPECT_EQ(ms::first_active_ids(active, 8).size(), 3u);
    EXPECT_EQ(ms::activation_table(active).at("a"), 0.1f);  // later duplicate wins
}

// ---------------------------------------------------------------------------
// Fast path

TEST(RecallFastPath, PreferenceIntentByClause) {
    // Each clause is judged by itself: the denial before the comma does not cancel the habit
    // stated after it. In the next case the cue sits inside its own negation and must not count.
    EXPECT_TRUE(ms::has_preference_intent("我不喜欢暗色主题，我习惯用浅色主题"));
    EXPECT_FALSE(ms::has_preference_intent("我不习惯用浅色主题"));
    // No punctuation separates the two halves here. The unnegated cue in the first half is enough,
    // even though the same cue follows in a negated form.
    EXPECT_TRUE(ms::has_preference_intent("我喜欢a但不喜欢b"));
    EXPECT_FALSE(ms::has_preference_intent("i don't like tabs, fine"));
    EXPECT_TRUE(ms::has_preference_intent("i don't like tabs; i prefer spaces"));
    EXPECT_FALSE(ms::has_preference_intent(""));
}

namespace {

// Drives the fast path against a real store in a temporary folder. The environment guards are a
// member, so the switches stay unset through the whole test body, and a ScopedEnv local to a test
// ends before them.
class RecallFastPathStore : public test::StoreTest {
protected:
    // A failed recall is reported with its error text and then replaced by an empty result.
    // Callers can read the returned value without a check of their own, and the rest of the test
    // still runs. Tests that expect a failure call the fast path directly.
    ms::RecallResult recall(std::string_view query, ms::RecallFilter filter) {
        auto r = ms::recall_fast_path(*store_, query, filter);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : ms::RecallResult{};
    }

    CleanRecallEnv env_;
};

}  // namespace

// A start prepares what the first recall would build: afterwards the
// association tables are held for the store's memories and the fast path's
// index covers every one, and recalls rank exactly as on a store that was
// not prepared.
TEST_F(RecallFastPathStore, PreparedAtLoadHoldsTheTablesAndTheIndexAndRanksTheSame) {
    for (uint64_t i = 0; i < 120; ++i) add(mem(fmt::format("n{:03}", i), realistic_notes::note(4, i)));
    // The reference store opens the same folder after the notes were added, so it reads the same
    // memories. It is never prepared, so it has to build its structures during its first recall.
    auto plain = test::open_store_quietly(tmp_.path());
    ASSERT_TRUE(plain);
    ms::prepare_recall_structures(*store_);
    auto snap = ms::load_cached(store_->cache, *store_->persistence);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(ms::held_association_tables(*store_, **snap));
    {
        // The mutex guards the index shared with recalls. The block releases it before the recalls
        // further down, which work on that same index.
        std::lock_guard lock(store_->fast_recall_mu);
        ASSERT_TRUE(store_->fast_recall_index);
        EXPECT_EQ(store_->fast_recall_index->records.size(), (*snap)->size());
    }
    ms::RecallFilter filter = limit(5);
    // Read-only recalls queue no hits, so one query cannot change what the next one finds, and
    // both stores stay comparable across the loop.
    filter.read_only = true;
    for (const std::string& q : {realistic_notes::note(4, 7), std::string("auth service timeout"),
                                 std::string("deadlock 缓存层")}) {
        const auto want = ms::recall_fast_path(*plain, q, filter);
        ASSERT_TRUE(want);
        EXPECT_EQ(test::ranked(ms::recall_fast_path(*store_, q, filter)), test::ranked(want)) << q;
    }
}

// Association exploration makes the lists of a whole level of notes ready
// in one pass. Once the index's budget is spent they are held apart, and
// they must be exactly the lists of the texts (positions and counts), and
// the recalls reading them must rank as the recalls that make their own.
TEST_F(RecallFastPathStore, PrefetchedListsMatchTheTextsAndKeepTheRankings) {
    for (uint64_t i = 0; i < 300; ++i) add(mem(fmt::format("n{:03}", i), realistic_notes::note(3, i)));
    const std::vector<std::string> queries = {realistic_notes::note(3, 5), realistic_notes::note(3, 77),
                                              realistic_notes::note(9, 1), "auth service 接口超时 QVZ-1042",
                                              "deadlock"};
    ms::RecallFilter filter = limit(5);
    filter.read_only = true;
    std::vector<ms::RecallResult> want;
    // These reference recalls run first, while the index may still keep the lists they make. They
    // also bring the index into being, which the next block relies on.
    for (const std::string& q : queries) want.push_back(recall(q, filter));

    // Spend the budget: nothing more is kept in the index.
    {
        std::lock_guard lock(store_->fast_recall_mu);
        ASSERT_TRUE(store_->fast_recall_index);
        ms::FastRecallIndex& x = *store_->fast_recall_index;
        x.postings.clear();
        x.phrases.clear();
        // Setting the byte count to the full budget after emptying the maps makes the index look
        // full. Lists made from now on have to go into the overlay, which is the case under test.
        x.posting_bytes = ms::posting_budget(x.records.size());
    }
    ms::PostingOverlay overlay;
    ms::prefetch_recall_postings(*store_, queries, overlay);
    ASSERT_FALSE(overlay.postings.empty());
    // A whole note implies its own words, so its recall finds the texts
    // holding it among those on their lists, not by a pass: only the query
    // that implies none of its words (one word, at both ends) is in it.
    ASSERT_EQ(overlay.phrases.size(), 1u);
    ASSERT_TRUE(overlay.phrases.contains(std::string_view("deadlock")));
    {
        std::lock_guard lock(store_->fast_recall_mu);
        // The lists went to the overlay alone. Had any been put back into the index, the recalls
        // below could read them there and the overlay would go untested.
        EXPECT_TRUE(store_->fast_recall_index->postings.empty());
    }

    auto snap = ms::load_cached(store_->cache, *store_->persistence);
    ASSERT_TRUE(snap);
    const ms::MemoryList& all = **snap;
    // Takes the memory list as a parameter because it runs twice: on the first snapshot, and again
    // after a note was added, when the outer list no longer describes the store.
    auto expect_texts_lists = [&overlay](const ms::MemoryList& all) {
        for (const auto& [term, list] : overlay.postings) {
            ms::PostingList expect;
            // Rebuilds each list the slow way, by counting the term in every lowercased text.
            // Texts without the term get no entry, and positions ascend, so the two lists can be
            // compared element by element.
            for (size_t p = 0; p < all.size(); ++p)
                if (const uint64_t c = ms::count_term_occurrences(text::to_lower(all[p]->content), term); c > 0)
                    expect.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(c)});
            ASSERT_EQ(list.size(), expect.size()) << term;
            for (size_t i = 0; i < list.size(); ++i) {
                EXPECT_EQ(list[i].position, expect[i].position) << term;
                EXPECT_EQ(list[i].count, expect[i].count) << term;
            }
        }
        // A phrase list holds positions without counts. It is checked against a plain substring
        // search, which has no rule about neighbouring letters, unlike the term lists.
        for (const auto& [phrase, list] : overlay.phrases) {
            std::vector<uint32_t> expect;
            for (size_t p = 0; p < all.size(); ++p)
                if (ms::contains_text(text::to_lower(all[p]->content), phrase))
                    expect.push_back(static_cast<uint32_t>(p));
            EXPECT_EQ(list, expect);
        }
    };
    expect_texts_lists(all);
    EXPECT_FALSE(overlay.phrases.at("deadlock").empty());

    for (size_t i = 0; i < queries.size(); ++i) {
        auto got = ms::recall_fast_path(*store_, queries[i], filter, nullptr, &overlay);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->memories.size(), want[i].memories.size());
        for (size_t j = 0; j < got->memories.size(); ++j) {
            EXPECT_EQ(got->memories[j].id, want[i].memories[j].id);
            // Compares the bits and not the values. Reading a list from the overlay must lead to
            // the very same float operations, and a bit comparison also separates 0.0 from -0.0
            // and would accept an identical NaN.
            EXPECT_EQ(std::bit_cast<uint32_t>(got->scores[j]), std::bit_cast<uint32_t>(want[i].scores[j]));
        }
        EXPECT_EQ(got->hit_paths, want[i].hit_paths);
    }
    // A list made before the memories changed is not read after.
    add(mem("n-new", "a note added after the lists were made: auth service"));
    // The recall has to succeed although the overlay it is handed describes the older memories. It
    // also brings the index up to date, so that the generations compared below differ.
    ASSERT_TRUE(ms::recall_fast_path(*store_, queries[0], filter, nullptr, &overlay));
    {
        std::lock_guard lock(store_->fast_recall_mu);
        EXPECT_NE(overlay.generation, store_->fast_recall_index->generation);
        // The recall just made may have stored lists in the index, so the budget is spent once
        // more before the overlay is filled again.
        ms::FastRecallIndex& x = *store_->fast_recall_index;
        x.postings.clear();
        x.phrases.clear();
        x.posting_bytes = ms::posting_budget(x.records.size());
    }
    // Made again in the same overlay, its lists are those of the texts now:
    // nothing of the earlier ones is left, the unpacked ones included.
    overlay.postings["stale"] = ms::PostingList{{0, 1}};
    overlay.phrases["stale phrase"] = {0};
    overlay.unpacked["auth"] = ms::PostingList{{0, 1}};
    ms::prefetch_recall_postings(*store_, std::vector<std::string>{"deadlock", "auth service"}, overlay);
    {
        std::lock_guard lock(store_->fast_recall_mu);
        // Equal generations are what entitles a recall to read the overlay, so a refill has to
        // take over the index's current number along with the new lists.
        EXPECT_EQ(overlay.generation, store_->fast_recall_index->generation);
    }
    EXPECT_TRUE(overlay.unpacked.empty());
    EXPECT_EQ(overlay.unpacked_bytes, 0u);
    EXPECT_FALSE(overlay.postings.contains(std::string_view("stale")));
    EXPECT_FALSE(overlay.phrases.contains(std::string_view("stale phrase")));
    EXPECT_TRUE(overlay.postings.contains(std::string_view("auth")));
    // A new snapshot is needed here: the earlier one still holds the list without the added note,
    // and the positions would be checked against the wrong texts.
    auto now = ms::load_cached(store_->cache, *store_->persistence);
    ASSERT_TRUE(now);
    expect_texts_lists(**now);
}

TEST_F(RecallFastPathStore, RanksLexicalHitsAndCountsLiveMemories) {
    add(mem("m1", "The weather is sunny today"));
    add(mem("m2", "Rust borrow checker rejects the mutable alias"));
    add(mem("m3", "The borrow checker of Rust"));
    Memory expired = mem("m4", "rust borrow checker expired note");
    // A lifetime of one day counted from a creation date years back puts this memory far past its
    // end. Its text matches all three query words, so it would rank high if expiry were not
    // checked.
    expired.ttl_days = 1;
    expired.created_at = *datetime::parse_rfc3339("2020-01-01T00:00:00Z");
    add(expired);
    Memory tagged = mem("m5", "unrelated text");
    tagged.tags = {"Rust-Lang"};
    add(tagged);

    auto r = recall("rust borrow checker", limit(10));
    EXPECT_EQ(r.total, 4u);  // the expired memory is not counted
    // m1 shares no word with the query and is still returned: without a verification text, the
    // fast path fills the limit with unmatched memories behind the matching ones.
    ASSERT_EQ(r.memories.size(), 4u);
    // Shorter document with all terms first; the tag bonus lifts m5 over m1.
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"m3", "m2", "m5", "m1"}));
    // Reading the scores backwards must give an ascending order, which means they descend from
    // first to last, with equal neighbours allowed.
    EXPECT_TRUE(std::is_sorted(r.scores.rbegin(), r.scores.rend()));
    EXPECT_TRUE(r.hit_paths.empty());

    // Not read-only: one recall-hits item queued; read-only queues nothing.
    EXPECT_EQ(queued(), 1u);
    auto ro = limit(10);
    ro.read_only = true;
    recall("rust", ro);
    EXPECT_EQ(queued(), 1u);
}

TEST_F(RecallFastPathStore, EachRecallIsLoggedUnlessReadOnly) {
    struct Entry {
        std::string query;
        uint64_t top_k, result_count;
    };
    // The store owns the log, so the entries are kept outside it and reached through a pointer;
    // the test can then read them without getting the log back from the store.
    struct Log : ms::ExplorationLog {
        std::vector<Entry>* entries;
        explicit Log(std::vector<Entry>* e) : entries(e) {}
        void log_recall(std::string_view query, uint64_t top_k, uint64_t, uint64_t result_count) override {
            entries->push_back({std::string(query), top_k, result_count});
        }
    };
    std::vector<Entry> entries;
    store_->exploration_log.value = std::make_unique<Log>(&entries);
    add(mem("a", "alpha beta"));
    add(mem("b", "alpha gamma"));

    // The query has 5 + 300 * 2 = 605 characters. Its first 200 are "alpha", 98 blanks and 97
    // three-byte characters, or 394 bytes, so a cut at 200 bytes would give a visibly shorter
    // text.
    std::string long_query = "alpha";
    for (int i = 0; i < 300; ++i) long_query += " 词";
    recall(long_query, limit(1));
    const size_t returned = recall("nothing matches", limit(4)).memories.size();
    auto ro = limit(3);
    ro.read_only = true;
    recall("alpha", ro);

    // Three recalls were made, but the read-only one leaves no entry. The limit and the result
    // count are logged per recall, which the different limits 1 and 4 make visible.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(text::char_count(entries[0].query), 200u);  // characters, not bytes
    EXPECT_TRUE(long_query.starts_with(entries[0].query));
    EXPECT_EQ(entries[0].top_k, 1u);
    EXPECT_EQ(entries[0].result_count, 1u);
    EXPECT_EQ(entries[1].query, "nothing matches");
    EXPECT_EQ(entries[1].top_k, 4u);
    EXPECT_EQ(entries[1].result_count, returned);
}

TEST_F(RecallFastPathStore, SelectionRules) {
    add(mem("a", "Same Content"));
    add(mem("b", "  same content  "));
    add(mem("c", "filler one"));
    add(mem("d", "filler two"));
    // The entry is changed in place in the store's table. Reading the table with the bracket
    // operator creates the entry if "c" has none yet.
    store_->lifecycle.value.entries["c"].state = lifecycle::LifecycleState::Superseded;

    // Equal scores keep snapshot order; the duplicate text comes out once;
    // the superseded memory never does.
    auto r = recall("nothing matches", limit(10));
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"a", "d"}));
    // A limit of 0 acts as 1.
    EXPECT_EQ(recall("nothing matches", limit(0)).memories.size(), 1u);

    // No eligible memory: empty result, live count kept.
    auto f = limit(5);
    f.project = "elsewhere";
    auto none = recall("same", f);
    EXPECT_TRUE(none.memories.empty());
    // The total counts live memories before any filter: the project excludes all four, and the
    // copy and the superseded memory are included in the number as well.
    EXPECT_EQ(none.total, 4u);
}

// The term table grows while it is looked up: every table size must stay
// sound, the largest included (hundreds of thousands of short terms move
// the table's storage onto pages that are handed back once it grows).
TEST_F(RecallFastPathStore, LargeQueriesOfShortTermsAnswer) {
    add(mem("cjk", "中文记忆"));
    add(mem("ascii", "plain words here"));
    auto repeat = [](std::string_view unit, size_t n) {
        std::string out;
        out.reserve(unit.size() * n);
        for (size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    std::string ascii_words;
    // Produces 50,000 different words and then repeats them until 1.9 MB are reached. The other
    // two queries are about as large but repeat a single unit, so the table is driven by many
    // different terms as well as by sheer length.
    for (size_t i = 0; ascii_words.size() < 1'900'000; ++i) ascii_words += "w" + std::to_string(i % 50'000) + " ";
    for (const std::string& query : {repeat("中", 450'000), repeat("中文", 330'000), ascii_words}) {
        for (bool lexical : {false, true}) {
            auto f = limit(3);
            // The cut at half the bytes does not split a character: 1,350,000 / 2 and 1,980,000 /
            // 2 are both multiples of 3, the width of these characters, and the third query is
            // ASCII.
            if (lexical) f.lexical_text = query.substr(0, query.size() / 2) + " 记忆";
            auto r = recall(query, f);
            // The ranking is of no interest here. The helper already requires the recall to
            // succeed, and this line adds that the limit holds.
            EXPECT_LE(r.memories.size(), 3u);
        }
    }
}

TEST_F(RecallFastPathStore, BoostsForPreferenceAndFilters) {
    Memory pref = mem("pref", "dark theme in the editor");
    pref.memory_type = MemoryType::Preference;
    // The extra word keeps the two contents apart, as equal texts would be returned once. The fact
    // is added first, so the order of insertion does not favour the preference.
    Memory fact = mem("fact", "dark theme in the editor today");
    fact.tags = {"ui"};
    add(fact);
    add(pref);
    auto r = recall("I prefer a dark theme", limit(2));
    ASSERT_EQ(r.memories.size(), 2u);
    EXPECT_EQ(r.memories[0].id, "pref");

    auto f = limit(5);
    f.tags = {"ui"};
    // The tag filter removes the preference before ranking, although its text matches as well as
    // the other one.
    EXPECT_EQ(ids_of(recall("dark", f).memories), (std::vector<std::string>{"fact"}));
    f.tags = {"UI"};  // tags compare byte for byte
    EXPECT_TRUE(recall("dark", f).memories.empty());
}

TEST_F(RecallFastPathStore, VerificationNeverMatchesAnOldText) {
    add(mem("z", "alpha zebra"));
    add(mem("o", "other words"));
    auto f = limit(5);
    f.no_state_bias = true;
    // Setting a lexical text switches on the second check of the ranked hits, which drops those
    // that show no match for it. With the working-memory bias off, that text is the sole source of
    // this check.
    f.lexical_text = "zebra";
    testing::internal::CaptureStderr();
    auto before = recall("zebra", f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids_of(before.memories), (std::vector<std::string>{"z"}));
    EXPECT_EQ(before.hit_paths.at("z"), ms::kHitLexical);
    // The one memory reported as dropped is "o", which had been ranked merely to fill the limit
    // and contains no "zebra".
    EXPECT_NE(err.find("[QVZ-STATE] Velquin再次校验剔除 1 条发散噪声"), std::string::npos);

    ASSERT_TRUE(ms::update_memory(*store_, "z", "alpha yak", std::nullopt));
    testing::internal::CaptureStderr();
    auto after = recall("zebra", f);
    testing::internal::GetCapturedStderr();
    // The id is unchanged and the old text was matched a moment ago, so anything kept per id from
    // the first recall has to be renewed. With the word gone, neither memory passes the check.
    EXPECT_TRUE(after.memories.empty());
}

TEST_F(RecallFastPathStore, LabelsOnlyForReturnedMemories) {
    // A verified copy passed over as a duplicate leaves no label behind:
    // the map names returned memories only, noise and copies never.
    add(mem("a", "Zebra crossing"));
    add(mem("b", "  zebra crossing "));
    add(mem("c", "Striped animals"));
    add(mem("d", "unrelated words"));
    Memory tagged = mem("e", "unrelated words too");
    tagged.tags = {"Zebra-Notes"};
    add(tagged);
    auto f = limit(5);
    f.no_state_bias = true;
    f.lexical_text = "zebra";
    testing::internal::CaptureStderr();
    auto r = recall("zebra crossing", f);
    testing::internal::GetCapturedStderr();
    // a and b are equal once trimmed and lowercased, so the copy is skipped. c and d have no match
    // and are dropped. e has none in its text either but passes through its tag, whatever the
    // tag's case.
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"a", "e"}));
    const std::map<std::string, std::string> want = {
        {"a", std::string(ms::kHitLexical)}, {"e", std::string(ms::kHitTag)}};
    EXPECT_EQ(r.hit_paths, want);
}

TEST_F(RecallFastPathStore, CancelFlagAbortsWithItsText) {
    add(mem("a", "alpha"));
    std::atomic<bool> cancel{true};
    // The flag is set before the call, so the recall must notice it without any result being
    // produced. The filter is not read-only, and the empty queue shows that an aborted recall
    // records no hits.
    auto r = ms::recall_fast_path(*store_, "alpha", limit(3), &cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "enrich_cancelled");
    EXPECT_EQ(queued(), 0u);
}

// ---------------------------------------------------------------------------
// Entry points and request order

TEST(RecallEntry, PalaceNamesAndProbes) {
    EXPECT_EQ(ms::palace_trigram("乾"), 0);
    EXPECT_EQ(ms::palace_trigram(" 乾·天 "), 0);
    EXPECT_EQ(ms::palace_trigram("坤卦"), 7);
    // A name needs a trigram at its start, after trimming. The words for heaven and earth are not
    // trigrams themselves, although the first may follow one, as in the case above.
    for (const char* none : {"天", "地", "earth", "", "  "}) EXPECT_EQ(ms::palace_trigram(none), std::nullopt) << none;

    ms::NavigationHint hint;
    hint.palaces = {"天", "乾", "earth", "坎"};
    // Names without a trigram are skipped, so four palaces give two probes, in the order of the
    // palaces.
    EXPECT_EQ(ms::navigation_probes(hint), (std::vector<std::string>{"刚性法则", "陷溺困境"}));
    // Own probes steer even without a trigram; an empty probe list falls back.
    hint.probes = std::vector<std::vector<std::string>>{{"a", "b"}, {}};
    // Probes are matched to palaces by position. The first palace has its own two, joined by a
    // blank; the second has an empty list and uses its trigram; the remaining ones have no list at
    // all and are treated the same way.
    EXPECT_EQ(ms::navigation_probes(hint), (std::vector<std::string>{"a b", "刚性法则", "陷溺困境"}));
}

namespace {

// A deep path answering from a table by query; unknown queries fail.
ms::RecallBackends table_backends(std::map<std::string, std::vector<Memory>>* deep,
                                  std::vector<Memory>* semantic = nullptr) {
    // The tables are captured as pointers, so they must outlive the returned backends, and changes
    // made to them later are seen. When no semantic table is given, that path is left unset.
    ms::RecallBackends b;
    b.deep_path = [deep](ms::MemoryStore&, std::string_view q, const ms::RecallFilter&, uint32_t) -> ms::RecallOutcome {
        auto it = deep->find(std::string(q));
        if (it == deep->end()) return std::unexpected(ms::StoreError::message("no such query"));
        return list_of(it->second);
    };
    if (semantic)
        b.semantic_path = [semantic](ms::MemoryStore&, std::string_view, const ms::RecallFilter&,
                                     size_t) -> ms::RecallOutcome { return list_of(*semantic); };
    return b;
}

}  // namespace

TEST_F(RecallFastPathStore, NavigationMergeAndFallback) {
    std::map<std::string, std::vector<Memory>> deep;
    deep["q"] = {mem("a", "alpha"), mem("b", "beta")};
    deep["q 刚性法则"] = {mem("b", "beta"), mem("b2", "beta ")};  // same key twice: scores twice
    auto backends = table_backends(&deep);
    ms::NavigationHint hint;
    hint.palaces = {"乾"};
    auto f = limit(5);
    auto r = ms::recall_with_navigation(*store_, backends, "q", f, 1, hint);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids_of(r->memories), (std::vector<std::string>{"b", "a"}));
    // b is second in the plain recall, then first and second in the steered one, where b2 carries
    // the same key. The three shares are written in the order they are added, because a float sum
    // can change with the order and the comparison is exact.
    EXPECT_EQ(r->scores[0], 1.0f / 62.0f + 1.0f / 61.0f + 1.0f / 62.0f);
    EXPECT_EQ(ms::recall_with_navigation(*store_, backends, "q", limit(0), 1, hint)->memories.size(), 1u);

    // Every steered recall failing, or no palace with a trigram: absent.
    hint.palaces = {"坤"};
    // The table has no entry for the query steered by this trigram, so that recall fails. The hits
    // of the plain "q" are not enough by themselves to give a result.
    EXPECT_FALSE(ms::recall_with_navigation(*store_, backends, "q", f, 1, hint));
    hint.palaces = {"天"};
    EXPECT_FALSE(ms::recall_with_navigation(*store_, backends, "q", f, 1, hint));

    // The deep mode then runs the plain deep recall.
    ms::RecallRequest req;
    req.raw_query = "q";
    req.mode = ms::RecallMode::Deep;
    req.hint = hint;
    // The hint still names a palace without a trigram, so steering yields nothing. The request
    // falls back to the plain query and returns its hits in their own order.
    auto plain = ms::run_recall_request(*store_, backends, req);
    ASSERT_TRUE(plain);
    EXPECT_EQ(ids_of(plain->memories), (std::vector<std::string>{"a", "b"}));
    req.raw_query = "unknown";
    EXPECT_FALSE(ms::run_recall_request(*store_, backends, req));  // the deep mode's error comes back
}

TEST_F(RecallFastPathStore, FusedRequestMergesPathsAndFolds) {
    add(mem("f1", "Rust borrow checker", std::string("cli")));
    add(mem("f2", "borrow semantics"));
    // The table is empty, so the deep path answers with an error for any query. The request must
    // still succeed on the other two paths.
    std::map<std::string, std::vector<Memory>> deep;  // translated query unknown: deep path fails
    std::vector<Memory> semantic = {mem("s1", " Rust borrow checker", std::string("cli")), mem("s2", "ownership")};
    auto backends = table_backends(&deep, &semantic);

    ms::RecallRequest req;
    req.raw_query = "借用检查";
    req.translated_query = "borrow";
    req.top_k = 5;
    auto r = ms::run_recall_request(*store_, backends, req);
    ASSERT_TRUE(r);
    // s1 shares f1's key and merges into it, the fast copy kept.
    EXPECT_EQ(ids_of(r->memories), (std::vector<std::string>{"f1", "f2", "s2"}));
    EXPECT_EQ(r->total, 3u);
    // f2 is first in fast with 1/61, and s2 is second in semantic with 1/62. Merging s1 into f1 is
    // what lifts f1 over f2.
    EXPECT_EQ(r->scores[0], 1.0f / 62.0f + 1.0f / 61.0f);  // second in fast (longer text), first in semantic
    EXPECT_EQ(queued(), 0u);  // written back

    // Folding by stored vectors runs last.
    FakeVectors idx;
    idx.vectors["f1"] = {1.0f, 0.0f};
    idx.vectors["s2"] = {1.0f, 0.0f};
    // Lent as a pointer, so the vectors must outlive the request below. f1 and s2 have a
    // similarity of 1, and s2 is folded as the later of the two; f2 has no vector and is left
    // alone.
    backends.stored_vectors = &idx;
    r = ms::run_recall_request(*store_, backends, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids_of(r->memories), (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(RecallFastPathStore, WorkingMemoryTermsAndVerificationLabels) {
    add(mem("s", "Kubernetes cluster deployment yaml"));
    add(mem("x", "kubernetes cluster notes"));
    add(mem("y", "cluster only"));
    Memory t = mem("t", "random words");
    t.tags = {"Deployment-Tools"};
    add(t);
    // Makes s the active memory, so that words of its text can join the query. x shares
    // "kubernetes cluster" with it but has no word of the query, and is reachable through s alone.
    store_->memory_state.value.state.active = {{"s", 1.0f, 1, 1}};
    test::ScopedEnv bias("QVZ_STATE_BIAS", "1");
    test::ScopedEnv hits("QVZ_LIFECYCLE_HITS", "1");

    testing::internal::CaptureStderr();
    auto r = recall("deployment pipeline", limit(10));
    const std::string err = testing::internal::GetCapturedStderr();
    // Three kinds of signal keep a hit: a query word in the text (s), enough words shared with the
    // active memory (x) and a query word in a tag (t). y shares just "cluster" with s, has no
    // signal, and is the one reported as dropped.
    EXPECT_EQ(r.hit_paths, (std::map<std::string, std::string>{
                               {"s", std::string(ms::kHitLexical)},
                               {"x", std::string(ms::kHitBridge)},
                               {"t", std::string(ms::kHitTag)},
                           }));
    ASSERT_EQ(r.memories.size(), 3u);
    EXPECT_EQ(r.memories[0].id, "s");
    EXPECT_EQ(err, "[QVZ-STATE] Velquin再次校验剔除 1 条发散噪声（联想桥拉回但无共鸣信号）\n");
    EXPECT_EQ(queued(), 2u);  // recall hits and lifecycle hits

    // The filter's own switch turns the working-memory terms off.
    auto f = limit(10);
    f.no_state_bias = true;
    auto plain = recall("deployment pipeline", f);
    // Without the working-memory terms there is no second check either: y is back among the four
    // results, and no hit carries a label.
    EXPECT_EQ(plain.memories.size(), 4u);
    EXPECT_TRUE(plain.hit_paths.empty());
}

TEST_F(RecallFastPathStore, CandidateIndexLimitsTermCounting) {
    add(mem("a", "borrow checker rules"));
    add(mem("b", "the borrow checker again"));
    add(mem("c", "unrelated words here"));
    {
        auto snap = ms::load_cached(store_->cache, *store_->persistence);
        ASSERT_TRUE(snap);
        // The index is built by hand first, so that the recall below finds a valid one and can use
        // it to narrow the scoring.
        ms::rebuild_candidate_index_if_invalid(store_->cache, **snap);
    }
    test::ScopedEnv on("QVZ_FAST_CANDIDATE_INDEX", "1");
    test::ScopedEnv timing("QVZ_TIMING", "1");
    testing::internal::CaptureStderr();
    auto r = recall("borrow checker", limit(2));
    const std::string err = testing::internal::GetCapturedStderr();
    // Three memories are eligible, but just the two that contain the query words are scored. Two
    // candidates are enough for a limit of 2, so the narrowing is accepted; with a limit of 3 it
    // is not, since the unmatched memory is needed to fill the result.
    EXPECT_NE(err.find("候选=3 评分候选=2 裁剪=true 词数=2"), std::string::npos) << err;
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"a", "b"}));

    // Fewer candidates than the limit: full scan.
    testing::internal::CaptureStderr();
    auto all = recall("borrow checker", limit(3));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("裁剪=false"), std::string::npos);
    EXPECT_EQ(all.memories.size(), 3u);
}

TEST_F(RecallFastPathStore, LifecycleDecayReordersOnlyWhenSwitchedOn) {
    add(mem("old", "alpha one"));
    add(mem("new", "alpha two"));
    store_->lifecycle.value.entries["old"].last_hit_at_ms = datetime::now_unix_millis_u64() - 30ull * 86'400'000;
    // Both texts match equally well and have the same length, so they tie and keep their stored
    // order. The old hit time has no effect while the switch is unset.
    EXPECT_EQ(ids_of(recall("alpha", limit(2)).memories), (std::vector<std::string>{"old", "new"}));
    test::ScopedEnv decay("QVZ_LIFECYCLE_DECAY", "1");
    auto r = recall("alpha", limit(2));
    ASSERT_EQ(ids_of(r.memories), (std::vector<std::string>{"new", "old"}));
    // 30 days halve the score of "old", while "new" has no recorded hit and keeps its own. The
    // tolerance is needed because the recall reads the real clock a little after the hit time was
    // set.
    EXPECT_NEAR(r.scores[1], r.scores[0] * 0.5f, 1e-4f);
}

// A dozen memories in real files through whole recall requests with the
// engine's own backends (no semantic index in the process: the semantic
// path is empty).
TEST_F(RecallFastPathStore, RequestsOverADozenStoredMemories) {
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"r1", "Rust borrow checker rejects the mutable alias in parser.rs"},
        {"r2", "borrow checker error E0502 when pushing while iterating"},
        {"sup", "old note: borrow checker complains about parser"},
        {"h1", "Hello World"},
        {"h2", "  Hello World "},
        {"d1", "Deploy billing service to staging with helm"},
        {"d2", "Staging cluster needs a new TLS certificate"},
        {"p1", "User prefers dark mode in every editor"},
        {"p2", "Team standup moved to 10:30 on Mondays"},
        {"c1", "Config lives in ~/.config/app/config.toml"},
        {"t1", "Timeout 超时 when calling the payments API"},
        {"t2", "SQLite database locked during migration"},
    };
    for (const auto& [id, content] : texts) {
        // The two greeting texts get the same source and differ just in surrounding blanks, so
        // they share one fusion key, which the last check of this test depends on.
        Memory m = mem(id, content, id[0] == 'h' ? std::optional<std::string>("cli") : std::nullopt);
        m.luoshu_vector = store_->encoder->encode(content);
        add(m);
    }
    // The superseded note contains "borrow checker" and "parser", all the words queried further
    // down. It would be found in each mode if the lifecycle state were ignored.
    ASSERT_TRUE(ms::mark_superseded(*store_, "sup", "r1", datetime::now_unix_millis_u64()));
    const auto backends = ms::make_recall_backends();
    // Runs one request with the given mode and a limit of 5. Diagnostics on stderr are captured
    // and discarded, and a failure is reported and turned into an empty result.
    auto request = [&](std::string query, ms::RecallMode mode) {
        ms::RecallRequest req;
        req.raw_query = std::move(query);
        req.mode = mode;
        req.top_k = 5;
        testing::internal::CaptureStderr();
        auto r = ms::run_recall_request(*store_, backends, req);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r);
        return r ? *r : ms::RecallResult{};
    };

    auto fast = request("borrow checker", ms::RecallMode::Fast);
    const auto hit_ids = ids_of(fast.memories);
    ASSERT_GE(hit_ids.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(hit_ids.begin(), hit_ids.begin() + 2), (std::vector<std::string>{"r2", "r1"}));
    // The write-back left the hits as a chained trail in memory_state.json.
    auto state = memory_state_machine::load_state(tmp_.path()).state;
    ASSERT_EQ(state.trail.size(), hit_ids.size());
    for (size_t i = 0; i < hit_ids.size(); ++i) {
        // Each hit is linked to the one before it in result order, and the first has no
        // predecessor. The state is loaded from disk again, so this also shows that the write-back
        // reached the file before the request returned.
        EXPECT_EQ(state.trail[i].to_id, hit_ids[i]);
        EXPECT_EQ(state.trail[i].from_id, i == 0 ? std::nullopt : std::optional<std::string>(hit_ids[i - 1]));
    }

    for (auto mode : {ms::RecallMode::Fast, ms::RecallMode::Deep, ms::RecallMode::Fused}) {
        for (const auto& m : request("borrow checker parser", mode).memories) EXPECT_NE(m.id, "sup");
    }
    // One fusion key: the fused list holds the text once.
    size_t hellos = 0;
    for (const auto& m : request("Hello World", ms::RecallMode::Fused).memories)
        hellos += text::trim(m.content) == "Hello World";
    EXPECT_EQ(hellos, 1u);
}

// The lazily sorted order must be exactly the stable sort's, ties and NaN
// included, however far it is read.
TEST(RecallRules, LazyOrderEqualsTheStableSort) {
    std::mt19937 rng(3);
    for (size_t n : {0u, 1u, 7u, 64u, 65u, 500u}) {
        std::vector<std::pair<float, size_t>> scored;
        for (size_t i = 0; i < n; ++i) {
            // One value in ten is NaN, and the others are drawn from -1, 0, 1 and 2. With so few
            // scores, ties are frequent at the larger sizes, and the stable order among equals is
            // put to the test.
            const unsigned r = rng() % 10;
            scored.emplace_back(r == 0 ? std::nanf("") : static_cast<float>(r % 4) - 1.0f, i);
        }
        auto expected = scored;
        ms::sort_by_score(expected, false);
        ms::LazyScoreOrder order(scored);
        ASSERT_EQ(order.size(), n);
        for (size_t p = 0; p < n; ++p) {
            // Compares the original indexes and not the scores: NaN never equals itself, and equal
            // scores would hide a wrong order among ties. Reading from the front makes the lazy
            // order extend itself step by step.
            EXPECT_EQ(order.at(p).second, expected[p].second) << n << " at " << p;
        }
    }
}

// Every way a memory's text changes refreshes what recall matches and asks
// for a fresh embedding of the new text: recall never matches an old text.
TEST_F(RecallFastPathStore, ContentChangesRefreshMatchingAndEmbeddings) {
    std::vector<std::pair<std::string, std::string>> embedded;
    // The sink is installed for the whole process and refers to a local vector. It is therefore
    // replaced by an empty one at the end, before that vector goes out of scope.
    ms::install_semantic_update_sink([&](std::string id, std::string text) { embedded.emplace_back(id, text); });
    struct Case {
        const char* what;
        std::function<void(ms::MemoryStore&)> change;
    };
    const Case cases[] = {
        {"update", [](ms::MemoryStore& s) { ASSERT_TRUE(ms::update_memory(s, "z", "alpha yak", std::nullopt)); }},
        {"correct",
         [](ms::MemoryStore& s) {
             ms::MemoryStoreOps ops(s);
             auto r = memory_types::correct_memory(ops, "z", "alpha yak", std::nullopt);
             ASSERT_TRUE(r && *r);
         }},
    };
    auto f = limit(5);
    f.no_state_bias = true;
    for (const Case& c : cases) {
        test::TempDir dir;
        // Each case gets a store of its own, so a change made by one way of editing cannot help
        // the next one pass.
        store_ = test::open_store_quietly(dir.path());
        add(mem("z", "alpha zebra"));
        add(mem("o", "other words"));
        testing::internal::CaptureStderr();
        f.lexical_text = "zebra";
        EXPECT_EQ(ids_of(recall("zebra", f).memories), (std::vector<std::string>{"z"})) << c.what;
        // Adding the two memories may have asked for embeddings as well. Clearing the list here
        // leaves just the requests made by the change itself.
        embedded.clear();
        c.change(*store_);
        f.lexical_text = "zebra";
        // The same query matched "z" before the change. Finding nothing now, and finding "z" by
        // its new word below, shows that matching follows the current text in both directions.
        EXPECT_TRUE(recall("zebra", f).memories.empty()) << c.what;
        f.lexical_text = "yak";
        EXPECT_EQ(ids_of(recall("yak", f).memories), (std::vector<std::string>{"z"})) << c.what;
        testing::internal::GetCapturedStderr();
        // The whole list is compared, so the change must ask for exactly one embedding, with the
        // new text and under the unchanged id.
        EXPECT_EQ(embedded, (std::vector<std::pair<std::string, std::string>>{{"z", "alpha yak"}})) << c.what;
        store_.reset();  // before its folder goes
    }

    // A merge folds a new text into a stored memory: the stored memory is
    // then found by the words the merge brought.
    test::TempDir dir;
    store_ = test::open_store_quietly(dir.path());
    add(mem("z", "alpha zebra beta gamma delta"));
    f.lexical_text = "quokka";
    testing::internal::CaptureStderr();
    // Without this check a later hit for the word would prove nothing: it shows that the word is
    // unknown until the merge brings it in.
    EXPECT_TRUE(recall("quokka", f).memories.empty());
    auto stored = ms::remember(*store_, ms::encode_and_remember(ms::remember_memory_checked(
                                            *store_, mem("n", "alpha zebra beta gamma delta quokka"))));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored);
    // The returned id tells what happened: "z" means that the new note was folded into the stored
    // one, while another id would mean it was kept as a memory of its own, which fails the test.
    if (stored->id == "z") {
        EXPECT_NE(stored->content.find("quokka"), std::string::npos);
        EXPECT_EQ(ids_of(recall("quokka", f).memories), (std::vector<std::string>{"z"}));
        ASSERT_FALSE(embedded.empty());
        // The embedding must be made from the merged text as stored, not from the incoming note or
        // the old content. The last request is taken because earlier ones may come from adding the
        // first memory.
        EXPECT_EQ(embedded.back(), (std::pair<std::string, std::string>{"z", stored->content}));
    } else {
        ADD_FAILURE() << "the near-duplicate was not merged";
    }
    ms::install_semantic_update_sink({});
    // The local folder is removed at the end of this body, while the store is a fixture member and
    // would live longer. It is closed here so that it does not outlast its files.
    store_.reset();
}

}  // namespace recall_test
