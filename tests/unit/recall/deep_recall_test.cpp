// The deep recall path: the focus grid and its tiles, trigram distances,
// candidate selection on a small store, the scoring figures and the gating
// with its hit paths.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "recall/deep_recall.hpp"
#include "engine/luoshu_encoder.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "recall/fast_recall.hpp"
#include "memory_fixtures.hpp"
#include "base/json.hpp"
#include "store/memory_store.hpp"
#include "test_support.hpp"
#include "base/text.hpp"

namespace deep_recall_test {

using namespace qvz;
using memory_types::Memory;
namespace ms = qvz::memory_store;
using ms::FocusRegion;
using ms::LuoshuVector;

namespace {

// Passes nullptr for every switch the tests below set, plus the two coherence ones, so that a
// value exported in the developer's shell can't shift a score or add a stderr line. A test lays
// its own ScopedEnv over these for the length of a scope. When the recall path starts to read
// another switch, add it here as well.
struct CleanDeepEnv {
    test::ScopedEnv e1{"QVZ_DEEP_TRACE", nullptr};
    test::ScopedEnv e2{"QVZ_VELQUIN_PREVIEW_PRUNE", nullptr};
    test::ScopedEnv e3{"QVZ_DEEP_BAGUA_PRUNE", nullptr};
    test::ScopedEnv e4{"QVZ_DEEP_ROI", nullptr};
    test::ScopedEnv e5{"QVZ_STATE_BIAS", nullptr};
    test::ScopedEnv e6{"QVZ_SENTENCE_RANKING", nullptr};
    test::ScopedEnv e7{"QVZ_SENTENCE_RANKING_MIN_COVER", nullptr};
    test::ScopedEnv e8{"QVZ_DEEP_LEX_DOMAIN", nullptr};
    test::ScopedEnv e9{"QVZ_DEEP_LEX_DOMAIN_WEIGHT", nullptr};
    test::ScopedEnv e10{"QVZ_TIMING", nullptr};
    test::ScopedEnv e11{"QVZ_DEEP_COHERENCE", nullptr};
    test::ScopedEnv e12{"QVZ_DEEP_COHERENCE_ALPHA", nullptr};
    test::ScopedEnv e13{"QVZ_LIFECYCLE_DECAY", nullptr};
    test::ScopedEnv e14{"QVZ_DEEP_SEMANTIC_GATE", nullptr};
    test::ScopedEnv e15{"QVZ_DEEP_SEMANTIC_KEEP", nullptr};
    test::ScopedEnv e16{"QVZ_LIFECYCLE_HITS", nullptr};
};

// Builds a vector with a single 1 at `cell` and zeros elsewhere, so its peak is known beforehand.
// Cells run 0 to 8 in row-major order (row = cell / 3, column = cell % 3), and the index isn't
// checked.
LuoshuVector basis(size_t cell) {
    LuoshuVector v{};
    v[cell] = 1.0f;
    return v;
}

// Keeps the order of the result, so comparing against a list of ids checks the ranking as well as
// the selection.
std::vector<std::string> ids_of(const std::vector<Memory>& ms_) {
    std::vector<std::string> out;
    for (const auto& m : ms_) out.push_back(m.id);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Grid, tiles, trigrams

TEST(DeepRecallGrid, PeakCellAndFocusRegion) {
    EXPECT_EQ(ms::peak_cell(LuoshuVector{1, 1, 1, 1, 1, 1, 1, 1, 1}), 8u);  // ties: the last
    // Cells 1 and 5 tie at 3 and the later one wins, though the last cell of all holds a smaller
    // value.
    EXPECT_EQ(ms::peak_cell(LuoshuVector{0, 3, 0, 0, 0, 3, 0, 0, 1}), 5u);
    // NaN in the last cell must not win through a comparison that can't order it; the peak stays
    // at cell 1.
    EXPECT_EQ(ms::peak_cell(LuoshuVector{0, 3, 0, 0, 0, 0, 0, 0, NAN}), 1u);
    // A region is the peak cell plus its neighbours, clipped to the 3x3 grid and written as first
    // row, last row, first column, last column, both ends included. Cell 7 is row 2, column 1, so
    // rows 1 to 2 and columns 0 to 2 remain.
    EXPECT_EQ(ms::focus_region_of(basis(4)), (FocusRegion{0, 2, 0, 2}));
    EXPECT_EQ(ms::focus_region_of(basis(0)), (FocusRegion{0, 1, 0, 1}));
    EXPECT_EQ(ms::focus_region_of(basis(7)), (FocusRegion{1, 2, 0, 2}));
    const FocusRegion corner{0, 1, 0, 1};
    // Rows 0 to 1 and columns 0 to 1 cover cells 0, 1, 3 and 4. Cell 2 shares the row but lies in
    // column 2, so a check of rows alone would let it in.
    for (size_t cell : {0u, 1u, 3u, 4u}) EXPECT_TRUE(corner.contains(cell));
    for (size_t cell : {2u, 5u, 6u, 7u, 8u}) EXPECT_FALSE(corner.contains(cell));
}

TEST(DeepRecallGrid, TilesByDepth) {
    const FocusRegion whole{0, 2, 0, 2};
    // Depth 0 and the far too large depth 64 both give the region back undivided.
    EXPECT_EQ(ms::focus_tiles(whole, 0), std::vector<FocusRegion>{whole});
    EXPECT_EQ(ms::focus_tiles(whole, 64), std::vector<FocusRegion>{whole});
    // Halving three rows or columns gives the first half the extra one: 0 to 1, then 2. The four
    // tiles therefore hold 4, 2, 2 and 1 cells, listed row by row.
    EXPECT_EQ(ms::focus_tiles(whole, 1),
              (std::vector<FocusRegion>{{0, 1, 0, 1}, {0, 1, 2, 2}, {2, 2, 0, 1}, {2, 2, 2, 2}}));
    // A second halving reaches single cells. The sides of length 1 can't be split again and must
    // not yield empty or repeated tiles, hence nine tiles and not sixteen, with tile i holding
    // cell i.
    const auto cells = ms::focus_tiles(whole, 2);
    ASSERT_EQ(cells.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(cells[i].area(), 1u);
        EXPECT_TRUE(cells[i].contains(i));
    }
    const FocusRegion corner{1, 2, 1, 2};
    EXPECT_EQ(ms::focus_tiles(corner, 1),
              (std::vector<FocusRegion>{{1, 1, 1, 1}, {1, 1, 2, 2}, {2, 2, 1, 1}, {2, 2, 2, 2}}));
    EXPECT_EQ(ms::focus_tiles(FocusRegion{1, 1, 0, 2}, 3).size(), 1u);  // one row: kept whole
}

TEST(DeepRecallGrid, DensestTileWins) {
    const FocusRegion whole{0, 2, 0, 2};
    // Top-left tile: 3 / (4/9) = 6.75; bottom-right cell: 1 / (1/9) = 9.
    const std::vector<LuoshuVector> v = {basis(0), basis(1), basis(3), basis(8)};
    // The result holds positions in the input, not cells: 3 is the place of basis(8) in `v`. One
    // vector in a small tile beats three in a tile four times its size.
    EXPECT_EQ(ms::focus_members(v, whole, 1), std::vector<size_t>{3});
    // At depth 0 the whole region is the one tile, so density has nothing to choose between and
    // all four positions come back.
    EXPECT_EQ(ms::focus_members(v, whole, 0), (std::vector<size_t>{0, 1, 2, 3}));
    // Equal scores: the earlier tile in row-major order.
    EXPECT_EQ(ms::focus_members(std::vector<LuoshuVector>{basis(8), basis(2)}, whole, 2), std::vector<size_t>{1});
    // A non-finite element keeps a vector out of every tile.
    LuoshuVector bad = basis(0);
    bad[5] = INFINITY;
    // The vector peaks in cell 0, and at depth 0 the single tile covers the whole grid, so the
    // infinite element alone is what keeps it out.
    EXPECT_TRUE(ms::focus_members(std::vector<LuoshuVector>{bad}, whole, 0).empty());
}

TEST(DeepRecallGrid, RingDistanceAndTrigramNames) {
    // Trigrams sit on a ring of eight and the shorter way round counts, so no distance exceeds 4.
    // From 0 to 7 is one step back, and from 1 to 6 is 5 steps forwards but 3 backwards.
    const std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> distances = {
        {0, 0, 0}, {0, 1, 1}, {0, 7, 1}, {0, 2, 2}, {0, 4, 4}, {1, 6, 3}, {7, 2, 3}};
    // The unary plus turns the uint8_t values into int, so a failure prints numbers and not
    // control characters.
    for (auto [a, b, d] : distances) EXPECT_EQ(ms::ring_distance(a, b), d) << +a << " " << +b;
    EXPECT_EQ(ms::trigram_index_from_name("坎"), 5);
    // Surrounding blanks and a suffix after the trigram's character are tolerated; an empty or
    // unknown name yields no index at all, not index 0, which is a valid trigram.
    EXPECT_EQ(ms::trigram_index_from_name(" 坎·水 "), 5);
    EXPECT_EQ(ms::trigram_index_from_name("坎卦"), 5);
    EXPECT_EQ(ms::trigram_index_from_name("坤"), 7);
    EXPECT_FALSE(ms::trigram_index_from_name(""));
    EXPECT_FALSE(ms::trigram_index_from_name("x"));
}

TEST(DeepRecallScoring, CoherenceLiftsEventMembersTowardsTheBest) {
    std::vector<float> s = {0.9f, 0.8f, 0.4f, 0.1f, 0.2f, 0.05f};
    std::vector<std::optional<std::string>> ev = {"e", "e", "e", "e", "solo", std::nullopt};
    // The expected figures fit a blend with the mean of the group's three best, (0.9 + 0.8 + 0.4)
    // / 3 = 0.7. For 0.4 that is 0.4 x 0.4 + 0.6 x 0.7 = 0.58, and for 0.1 it is 0.46. For 0.8 the
    // blend would give 0.74, so the higher original stays: the boost never lowers a score here.
    ms::apply_coherence_boost(s, ev, 0.6f);
    EXPECT_FLOAT_EQ(s[0], 0.9f);
    EXPECT_FLOAT_EQ(s[1], 0.8f);
    EXPECT_FLOAT_EQ(s[2], 0.58f);
    EXPECT_FLOAT_EQ(s[3], 0.46f);
    EXPECT_FLOAT_EQ(s[4], 0.2f);  // a group of one is left alone
    // A memory without an event belongs to no group, so its score isn't touched either.
    EXPECT_FLOAT_EQ(s[5], 0.05f);

    // 33 is the smallest group over the bound. With a weight of 1 a boost would visibly lift the
    // zeros, so an unchanged 0 shows the group was skipped.
    std::vector<float> big(33, 0.0f);
    big[0] = 1.0f;
    std::vector<std::optional<std::string>> same(33, std::string("e"));
    ms::apply_coherence_boost(big, same, 1.0f);
    EXPECT_EQ(big[1], 0.0f);  // more than 32 members: left alone
}

// ---------------------------------------------------------------------------
// The path on a small store

namespace {

// gtest builds a new fixture for each test, so the store and the cleared switches are not shared.
// Overrides made inside a test body are destroyed before `env_`, which lets the nested settings
// unwind in the right order.
class DeepRecallStore : public test::StoreTest {
protected:
    // Sets the vector by hand, so a test decides the base score independently of the text. That
    // separation lets it tell a semantic hit from a lexical one.
    Memory mem(const std::string& id, const std::string& content, LuoshuVector v) {
        Memory m = test::make_memory(id, content);
        m.luoshu_vector = v;
        return m;
    }
    // Uses the store's own encoder, so a memory given this vector matches the query with a cosine
    // of 1.
    LuoshuVector query_vec(std::string_view q) { return store_->encoder->encode(q); }
    // The basis vector least similar to the query's, for a low base score.
    LuoshuVector far_from(std::string_view q) {
        const LuoshuVector qv = query_vec(q);
        LuoshuVector best = basis(0);
        for (size_t i = 1; i < 9; ++i)
            if (mirror_trapezoid::cosine9(basis(i), qv) < mirror_trapezoid::cosine9(best, qv)) best = basis(i);
        // Two things in the tests rest on this bound: such a memory stays under the default 0.75
        // needed to be kept on similarity alone, and with a full lexical boost of 0.25 it still
        // ranks below an exact match at 1.
        EXPECT_LT(mirror_trapezoid::cosine9(best, qv), 0.75f);
        return best;
    }
    // Runs the path without a cancel flag. An error is recorded as a failure and replaced by an
    // empty result, so the test goes on; check the size before indexing into the scores.
    ms::RecallResult recall(std::string_view q, ms::RecallFilter f, uint32_t depth = 1,
                            const ms::DeepRecallHooks& hooks = {}) {
        auto r = ms::recall_deep_path(*store_, q, f, depth, nullptr, hooks);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : ms::RecallResult{};
    }

    CleanDeepEnv env_;
};

const std::string kQuery = "zebra";

}  // namespace

TEST_F(DeepRecallStore, LexicalHitGatesAndSemanticKeep) {
    // With the focus region switched off, memories placed far from the query still become
    // candidates. Otherwise they could drop out before the gating under test sees them.
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    const LuoshuVector low = far_from(kQuery);
    // Each memory stands for one case: "lex" has the word but a low cosine, "near" has a cosine of
    // 1 but not the word, and "noise" has neither. The word in "lex" is the evidence that turns
    // gating on, and gating then drops "noise".
    add(mem("lex", "the zebra crossing", low));
    add(mem("near", "nothing relevant", query_vec(kQuery)));
    add(mem("noise", "other words", low));
    const float low_cos = mirror_trapezoid::cosine9(low, query_vec(kQuery));

    testing::internal::CaptureStderr();
    auto r = recall(kQuery, limit(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QVZ-STATE] deep Velquin再次校验剔除 1 条发散噪声\n");
    ASSERT_EQ(ids_of(r.memories), (std::vector<std::string>{"near", "lex"}));
    {
        test::ScopedEnv timing("QVZ_TIMING", "1");
        test::ScopedEnv trace("QVZ_DEEP_TRACE", "1");
        testing::internal::CaptureStderr();
        recall(kQuery, limit(10));
        const std::string err = testing::internal::GetCapturedStderr();
        // Comparing `rfind(text, 0)` with 0 tests for a prefix, so the timing line must come
        // first. Its candidate count is 3 because it is taken before the gate drops "noise".
        EXPECT_EQ(err.rfind("[QVZ·计时] deep 明细 候选=3 clone+score=", 0), 0u) << err;
        EXPECT_NE(err.find("\"top1\":{\"bagua\":null,\"id\":\"near\""), std::string::npos) << err;
    }
    EXPECT_FLOAT_EQ(r.scores[0], 1.0f);
    // The lexical score is taken relative to the best one, so the sole lexical hit receives the
    // whole weight.
    EXPECT_EQ(r.scores[1], low_cos + 0.25f);  // ln 2 / ln 2 x the default weight
    // Each kept memory carries the reason it was kept; a dropped one has no entry, yet it still
    // counts in the total below.
    EXPECT_EQ(r.hit_paths, (std::map<std::string, std::string>{{"lex", std::string(ms::kHitLexical)},
                                                               {"near", std::string(ms::kHitSemantic)}}));
    EXPECT_EQ(r.total, 3u);

    {
        // A negative weight is taken as it is; text that is no number gives 0.25.
        testing::internal::CaptureStderr();
        test::ScopedEnv w("QVZ_DEEP_LEX_DOMAIN_WEIGHT", "-1");
        auto neg = recall(kQuery, limit(10));
        // A lexical hit stays in the result even when the negative weight pushes its score to the
        // bottom, since the gate looks at the evidence and not at the final score.
        ASSERT_EQ(neg.memories.back().id, "lex");
        EXPECT_EQ(neg.scores.back(), low_cos - 1.0f);
        test::ScopedEnv w2("QVZ_DEEP_LEX_DOMAIN_WEIGHT", "abc");
        EXPECT_EQ(recall(kQuery, limit(10)).scores.back(), low_cos + 0.25f);
        // Ends the capture and discards its text. gtest allows one stderr capture at a time, so
        // leaving it open would abort at the next CaptureStderr.
        testing::internal::GetCapturedStderr();
    }
    {
        test::ScopedEnv gate("QVZ_DEEP_SEMANTIC_GATE", "off");
        testing::internal::CaptureStderr();
        // Without the semantic way in, even a cosine of 1 isn't enough, so "near" goes the way of
        // "noise" and the notice counts two.
        EXPECT_EQ(ids_of(recall(kQuery, limit(10)).memories), std::vector<std::string>{"lex"});
        EXPECT_NE(testing::internal::GetCapturedStderr().find("剔除 2 条"), std::string::npos);
    }
    {
        // "2" is out of range and counts as 0.75; "0" keeps every non-negative base score.
        test::ScopedEnv keep("QVZ_DEEP_SEMANTIC_KEEP", "2");
        testing::internal::CaptureStderr();
        EXPECT_EQ(recall(kQuery, limit(10)).memories.size(), 2u);
        test::ScopedEnv keep0("QVZ_DEEP_SEMANTIC_KEEP", "0");
        // Relies on the cosine of `low` being zero or more, as the threshold of 0 is still a
        // threshold.
        EXPECT_EQ(recall(kQuery, limit(10)).memories.size(), 3u);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(DeepRecallStore, WithoutEvidenceGatingIsOff) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    const LuoshuVector low = far_from(kQuery);
    add(mem("a", "alpha words", low));
    add(mem("b", "beta words", query_vec(kQuery)));
    add(mem("c", "  ALPHA words ", low));  // same text as "a" once trimmed and lowered
    // Its text would count as lexical evidence, so the empty stderr below also shows that a memory
    // without a vector can't switch the gating on.
    add(test::make_memory("novec", "zebra zebra"));  // no Lo Shu vector: never returned
    testing::internal::CaptureStderr();
    auto r = recall(kQuery, limit(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(r.hit_paths.empty());
    // The total counts stored memories, including the duplicate "c" and the unreturned "novec".
    EXPECT_EQ(r.total, 4u);

    // The lexical boost switched off also turns the gating off.
    add(mem("z", "zebra here", low));
    test::ScopedEnv lex("QVZ_DEEP_LEX_DOMAIN", "0");
    auto off = recall(kQuery, limit(10));
    // "z" contains the query word, but with the lexical boost off it counts as no evidence, so "a"
    // and "b" stay beside it. "c" is still removed as a duplicate, which leaves three.
    EXPECT_EQ(off.memories.size(), 3u);
    EXPECT_TRUE(off.hit_paths.empty());
    // `limit` 0 still returns the first surviving memory.
    EXPECT_EQ(recall(kQuery, limit(0)).memories.size(), 1u);
    EXPECT_EQ(recall(kQuery, limit(2)).memories.size(), 2u);
}

TEST_F(DeepRecallStore, AnchorsBridgesAndTags) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    test::ScopedEnv bias("QVZ_STATE_BIAS", "1");
    // All four memories share the low vector, so none can be kept on similarity and each survivor
    // needs a reason of its own.
    const LuoshuVector low = far_from("database");
    add(mem("anchor", "database kernel kernel", low));
    // Shares "kernel" with the anchor and no word with the query, so it is reached through the
    // anchor alone.
    add(mem("bridge", "a kernel patch", low));
    Memory tagged = mem("tagged", "plain", low);
    // The query is a lower-case part of this tag, so matching ignores case and accepts part of a
    // tag. The tag "db" below has no such overlap, and its memory is the one dropped.
    tagged.tags = {"Database-Migration"};
    add(tagged);
    Memory short_tag = mem("short", "other", low);
    short_tag.tags = {"db"};
    add(short_tag);
    // The active entry is tied to the stored memory by id. That memory also contains the query
    // word, yet its hit path is reported as the anchor one, so anchor takes precedence over
    // lexical.
    store_->memory_state.value.state.active = {{"anchor", 2.0f, 1, 1}};

    testing::internal::CaptureStderr();
    auto r = recall("database", limit(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QVZ-STATE] deep Velquin再次校验剔除 1 条发散噪声\n");
    EXPECT_EQ(r.hit_paths, (std::map<std::string, std::string>{{"anchor", std::string(ms::kHitAnchor)},
                                                               {"bridge", std::string(ms::kHitBridge)},
                                                               {"tagged", std::string(ms::kHitTag)}}));
    ASSERT_FALSE(r.memories.empty());
    EXPECT_EQ(r.memories[0].id, "anchor");  // activation 2.0 adds 0.25, not 0.5
    const float low_cos = mirror_trapezoid::cosine9(low, query_vec("database"));
    EXPECT_FLOAT_EQ(r.scores[0], low_cos + 0.25f + 0.25f);
}

TEST_F(DeepRecallStore, FilterTotalAndCancellation) {
    // The flag is raised before the call, so the path has to notice it even on an empty store. The
    // fixture's helper passes no flag, hence the direct call.
    std::atomic<bool> cancel{true};
    auto c = ms::recall_deep_path(*store_, kQuery, limit(5), 1, &cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "enrich_cancelled");

    add(mem("a", "one", query_vec(kQuery)));
    Memory expired = mem("x", "two", query_vec(kQuery));
    expired.ttl_days = 1;
    // A lifetime of one day from this date ended long ago, so the memory is expired whenever the
    // test runs.
    expired.created_at = *datetime::parse_rfc3339("2020-01-01T00:00:00Z");
    add(expired);
    auto f = limit(5);
    f.project = "nope";
    test::ScopedEnv trace("QVZ_DEEP_TRACE", "1");
    testing::internal::CaptureStderr();
    auto r = recall(kQuery, f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.memories.empty());
    // The total leaves out the expired memory but still counts "a", which the project filter
    // excludes: expiry comes before the count and the project filter doesn't lower it.
    EXPECT_EQ(r.total, 1u);
    // The trace line is written even when nothing is returned, with a null in place of the best
    // memory.
    EXPECT_NE(err.find("\"top1\":null"), std::string::npos) << err;
    EXPECT_NE(err.find("\"lex_fallback\":false"), std::string::npos) << err;
}

TEST_F(DeepRecallStore, TraceLineByteForByte) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    test::ScopedEnv trace("QVZ_DEEP_TRACE", "1");
    // 70 characters of query, 90 of content: the line keeps 60 and 80.
    std::string query = "zebra ";
    // The character takes three bytes in UTF-8, and the content below mixes one-byte and
    // three-byte ones. A cut made by bytes would therefore give a different length or split a
    // character.
    for (int i = 0; i < 64; ++i) query += "斑";
    std::string content;
    for (int i = 0; i < 90; ++i) content += (i % 2 ? "马" : "x");
    const LuoshuVector qv = query_vec(query);
    Memory m = mem("a", content, qv);
    // The quote in the project name must come out escaped, or the line would no longer be valid
    // JSON.
    m.project = "p\"q";
    m.bagua_index = 3;
    m.velquin_preview_gua = "乾";
    add(m);

    testing::internal::CaptureStderr();
    auto r = recall(query, limit(2));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.memories.size(), 1u);
    std::string score;
    // The expected score goes through the project's own float writer, so the comparison doesn't
    // depend on how another formatter would round or shorten it.
    json::write_f32(score, r.scores[0]);
    EXPECT_EQ(r.scores[0], mirror_trapezoid::cosine9(qv, qv));
    // The one term present in the one memory weighs ln(2 / 2) = 0: the
    // boost ran, every lexical score was 0, so the fallback flag is set.
    const std::string want = fmt::format(
        "[QVZ-DEEP-TRACE] {{\"depth\":1,\"query\":\"{}\",\"query_bagua\":{},\"recall\":{{"
        "\"bagua_pruned_candidates\":1,\"lex_fallback\":true,\"lex_max\":0.0,\"lex_weight\":0.25,"
        "\"roi_matched\":1}},\"top1\":{{\"bagua\":3,\"id\":\"a\",\"preview\":\"{}\",\"preview_gua\":"
        "\"乾\",\"project\":\"p\\\"q\",\"score\":{},\"source\":null}},\"top_k\":2}}\n",
        text::take_chars(query, 60), static_cast<unsigned>(mirror_trapezoid::mirror_project(qv).index),
        text::take_chars(content, 80), score);
    // Comparing the whole output pins the key order, the spacing and the final newline, and also
    // shows that no other line was printed. The doubled braces in the format above stand for
    // single ones.
    EXPECT_EQ(err, want);
}

TEST_F(DeepRecallStore, SideEffectsReadOnlyAndConsolidationFlag) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    for (const char* id : {"a", "b", "c"}) {
        Memory m = mem(id, std::string("text ") + id, query_vec(kQuery));
        m.memory_type = memory_types::MemoryType::Synthesis;
        add(m);
    }
    std::vector<std::string> reported;
    ms::DeepRecallHooks hooks;
    // The hook stores ids in a local by reference, so it must not outlive this test. The later
    // recalls that leave `hooks` out don't add to the list.
    hooks.synthesis_recalled = [&](const std::string& id, float) { reported.push_back(id); };

    // Clears the flag after the adds, so what is seen later comes from the recalls alone.
    store_->synthesis_pending = false;
    auto ro = limit(3);
    ro.read_only = true;
    // Three memories are enough to raise the flag, as the last recall with limit 3 shows, so here
    // it is read_only that holds back both the flag and the queue.
    EXPECT_EQ(recall(kQuery, ro, 1, hooks).memories.size(), 3u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(store_->synthesis_pending);
    EXPECT_EQ(reported.size(), 3u);  // statistics change even when read-only

    EXPECT_EQ(recall(kQuery, limit(2)).memories.size(), 2u);
    EXPECT_FALSE(store_->synthesis_pending);  // two returned: below the trigger count
    // One recall queues one effect, however many memories it returned.
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(recall(kQuery, limit(3)).memories.size(), 3u);
    EXPECT_TRUE(store_->synthesis_pending);

    // A full queue stays at its bound: the oldest goes before each append.
    {
        // The guard ends with this block. Holding it into the recall below, which appends to the
        // same queue, could deadlock.
        auto g = sync::mutex_lock_or_recover(store_->pending_side_effects.lock);
        store_->pending_side_effects.value.assign(ms::kSideEffectQueueBound, ms::LifecycleHitsEffect{});
    }
    test::ScopedEnv hits("QVZ_LIFECYCLE_HITS", "1");
    recall(kQuery, limit(3));
    // The queue was filled to the bound beforehand, so an append that didn't first remove an entry
    // would leave it longer.
    EXPECT_EQ(queued(), ms::kSideEffectQueueBound);
}

TEST_F(DeepRecallStore, FocusRegionSelectsAndBackFillOrders) {
    const LuoshuVector qv = query_vec(kQuery);
    const FocusRegion region = ms::focus_region_of(qv);
    std::vector<size_t> inside, outside;
    for (size_t i = 0; i < 9; ++i) (region.contains(i) ? inside : outside).push_back(i);
    // A peak in the centre makes the region cover the whole grid, which leaves no cell for the
    // memory that must be passed over.
    if (outside.empty()) GTEST_SKIP() << "query peaks in the centre";
    add(mem("in1", "first", basis(inside[0])));
    add(mem("out", "second", basis(outside[0])));
    add(mem("in2", "third", basis(inside.back())));
    // Depth 0 keeps the region as one tile. At a greater depth the two inside cells could fall
    // into different tiles, and just the densest would count.
    auto r = recall(kQuery, limit(2), 0);
    std::vector<std::string> got = ids_of(r.memories);
    // The order of the two depends on how the query happens to be encoded, so only the selection
    // is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"in1", "in2"}));

    // Back-fill: nothing inside the region, trigram distance first
    // (2 before "no trigram"), cosine second; distance 3 left out under pruning.
    test::TempDir other;
    // A second store is needed because the first already holds memories inside the region, and
    // back-fill is to be seen with none there.
    auto s2 = test::open_store_quietly(other.path());
    ASSERT_TRUE(s2);
    const uint8_t qt = mirror_trapezoid::mirror_project(qv).index;
    Memory d2 = mem("d2", "p", basis(outside[0]));
    d2.bagua_index = static_cast<uint8_t>((qt + 2) % 8);
    Memory none_hi = mem("none_hi", "q", basis(outside[0]));
    // The halved extra element changes the cosine without moving the peak. Whether it raises or
    // lowers it depends on the query, so the expected id is picked from the computed cosines and a
    // tie skips the test.
    none_hi.luoshu_vector->at(outside.back()) = 0.5f;  // still peaks outside
    Memory none_lo = mem("none_lo", "r", basis(outside[0]));
    Memory d3 = mem("d3", "s", basis(outside[0]));
    d3.bagua_index = static_cast<uint8_t>((qt + 3) % 8);
    // Saved with the excluded one first, so a selection that merely followed insertion order would
    // pick "d3" and fail.
    for (const Memory& m : {d3, none_lo, d2, none_hi}) ASSERT_TRUE(ms::save_memory(*s2, m));
    const float c_hi = mirror_trapezoid::cosine9(*none_hi.luoshu_vector, qv);
    const float c_lo = mirror_trapezoid::cosine9(*none_lo.luoshu_vector, qv);
    if (c_hi == c_lo) GTEST_SKIP() << "cosines tie for this query";
    test::ScopedEnv prune("QVZ_DEEP_BAGUA_PRUNE", "1");
    auto b = ms::recall_deep_path(*s2, kQuery, limit(2), 0);
    ASSERT_TRUE(b);
    got = ids_of(b->memories);
    std::sort(got.begin(), got.end());
    // The limit of 2 leaves one place after "d2", and the cosine decides which memory without a
    // trigram takes it.
    EXPECT_EQ(got, (std::vector<std::string>{"d2", c_hi > c_lo ? "none_hi" : "none_lo"}));
}

TEST_F(DeepRecallStore, TrigramPruningAndPreviewRescue) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    test::ScopedEnv prune("QVZ_DEEP_BAGUA_PRUNE", "1");
    const LuoshuVector qv = query_vec(kQuery);
    const uint8_t qt = mirror_trapezoid::mirror_project(qv).index;
    auto with_trigram = [&](const std::string& id, std::optional<uint8_t> t) {
        Memory m = mem(id, "content " + id, qv);
        m.bagua_index = t;
        return m;
    };
    add(with_trigram("near", static_cast<uint8_t>((qt + 1) % 8)));
    add(with_trigram("none", std::nullopt));
    Memory far = with_trigram("far", static_cast<uint8_t>((qt + 2) % 8));
    // One step the other way round the ring: (qt + 7) % 8 is at distance 1, while the memory's own
    // trigram is at distance 2. Just the preview can therefore rescue it.
    far.velquin_preview_bagua = std::string(luoshu_encoder::BAGUA_NAMES[(qt + 7) % 8]);
    add(far);
    test::ScopedEnv trace("QVZ_DEEP_TRACE", "1");
    testing::internal::CaptureStderr();
    auto r = recall(kQuery, limit(2));
    std::string err = testing::internal::GetCapturedStderr();
    // Distance 1 and a missing trigram pass, distance 2 is pruned. The back-fill in the test above
    // is more lenient and still takes distance 2 with pruning on.
    EXPECT_NE(err.find("\"bagua_pruned_candidates\":2"), std::string::npos) << err;
    EXPECT_EQ(err.rfind("[QVZ-DEEP-TRACE] {", 0), 0u);
    {
        // One line whose keys come in byte order.
        const size_t start = std::string_view("[QVZ-DEEP-TRACE] ").size();
        auto doc = json::parse(err.substr(start, err.find('\n') - start));
        ASSERT_TRUE(doc && doc->is_object()) << err;
        std::vector<std::string> keys;
        for (const auto& m : doc->get_object()) keys.push_back(m.key);
        // An empty or very short key list would count as sorted, so a minimum is asked for first.
        EXPECT_GT(keys.size(), 3u);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << err;
    }

    test::ScopedEnv rescue("QVZ_VELQUIN_PREVIEW_PRUNE", "true");
    testing::internal::CaptureStderr();
    recall(kQuery, limit(2));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"bagua_pruned_candidates\":3"), std::string::npos) << err;

    // The value "true" turned the preview rescue on above but doesn't turn the trace on, which
    // takes "1" in these tests. The empty capture shows this override hides the outer setting.
    test::ScopedEnv trace_off("QVZ_DEEP_TRACE", "true");
    testing::internal::CaptureStderr();
    recall(kQuery, limit(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DeepRecallStore, DecaySortsButReturnsUndecayedScoresAndLifecycleHides) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    const LuoshuVector qv = query_vec(kQuery);
    LuoshuVector bent = qv;
    // Halving the peak gives "fresh" a cosine below 1, so "stale" leads without decay, and above
    // 0.5, so that "fresh" can lead once 30 days of decay weigh on "stale".
    bent[ms::peak_cell(qv)] *= 0.5f;
    const float bent_cos = mirror_trapezoid::cosine9(bent, qv);
    ASSERT_GT(bent_cos, 0.5f);
    ASSERT_LT(bent_cos, 1.0f);
    add(mem("stale", "old text", qv));
    add(mem("fresh", "new text", bent));
    add(mem("gone", "hidden", qv));
    const uint64_t now = datetime::now_unix_millis_u64();
    // The time is 30 days ago in milliseconds. The ull suffix matters: 30 x 86,400,000 is
    // 2,592,000,000, more than a 32-bit int can hold.
    store_->lifecycle.value.entries["stale"] = {lifecycle::LifecycleState::Active, std::nullopt,
                                                now - 30ull * 86'400'000, 1, 0};
    // A superseded memory stays hidden with decay on or off, though its vector matches the query
    // exactly.
    store_->lifecycle.value.entries["gone"] = {lifecycle::LifecycleState::Superseded, std::string("x"), 0, 0, 0};

    EXPECT_EQ(ids_of(recall(kQuery, limit(5)).memories), (std::vector<std::string>{"stale", "fresh"}));
    test::ScopedEnv decay("QVZ_LIFECYCLE_DECAY", "1");
    auto r = recall(kQuery, limit(5));
    ASSERT_EQ(ids_of(r.memories), (std::vector<std::string>{"fresh", "stale"}));
    // Decay changes the order and not the reported score, so scores need not fall along the list:
    // the second is 1 and the first is lower.
    EXPECT_FLOAT_EQ(r.scores[1], 1.0f);
}

TEST_F(DeepRecallStore, SentenceRankingFillsMissingScoresWithTheMean) {
    test::ScopedEnv roi("QVZ_DEEP_ROI", "0");
    test::ScopedEnv lex("QVZ_DEEP_LEX_DOMAIN", "0");
    // The texts differ by their number, as equal texts would be merged into one memory and the
    // cover worked out below would change.
    for (int i = 0; i < 10; ++i) add(mem(fmt::format("m{}", i), fmt::format("text {}", i), query_vec(kQuery)));
    ms::DeepRecallHooks hooks;
    hooks.sentence_scores = [](ms::MemoryStore&, std::string_view, std::span<const Memory* const> sel) {
        ms::SentenceScores s;
        s.query_dimension = 4;
        // The similarity follows the position in `sel`, not the id: odd positions get 0.1 and even
        // ones 0. The figures below therefore need "m1" at position 1 and "m9" last, leaving
        // positions 1, 3, 5 and 7 at 0.1.
        for (size_t i = 0; i < sel.size(); ++i)
            s.similarities.push_back(sel[i]->id == "m9" ? std::nullopt : std::optional<float>(0.1f * (i % 2)));
        return s;
    };
    // Switch off: the hook is not asked and the Lo Shu cosines (all 1) are used.
    auto plain = recall(kQuery, limit(10), 1, hooks);
    for (float s : plain.scores) EXPECT_FLOAT_EQ(s, 1.0f);

    test::ScopedEnv on("QVZ_SENTENCE_RANKING", "1");
    auto r = recall(kQuery, limit(10), 1, hooks);
    ASSERT_EQ(r.memories.size(), 10u);
    // The new scores reorder the memories, so they are looked up by id and not by place.
    std::map<std::string, float> by_id;
    for (size_t i = 0; i < r.memories.size(); ++i) by_id[r.memories[i].id] = r.scores[i];
    EXPECT_FLOAT_EQ(by_id["m9"], 0.4f / 9.0f);  // nine scored: four at 0.1
    EXPECT_FLOAT_EQ(by_id["m1"], 0.1f);

    // Nine of ten memories have a sentence score, a cover of 0.9. That passes the default but not
    // 0.95, and then the sentence scores are dropped as a whole and the cosines return.
    test::ScopedEnv cover("QVZ_SENTENCE_RANKING_MIN_COVER", "0.95");
    for (float s : recall(kQuery, limit(10), 1, hooks).scores) EXPECT_FLOAT_EQ(s, 1.0f);
}

}  // namespace deep_recall_test
