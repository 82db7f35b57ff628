// State-driven discovery without a server: the snapshot reader, the
// distribution matcher, the semantic scoring, the ledger step, the settings
// readers and the small routines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/state_discovery.hpp"
#include "discovery/velquin_client.hpp"
#include "base/text.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace sd = qvz::state_discovery;
using memory_types::Memory;

namespace {

// A fixed time is handed to the matchers, so ages in days come out the same whenever the tests
// run.
const datetime::DateTime kNow = *datetime::parse_rfc3339("2025-06-01T12:00:00Z");

datetime::DateTime ago(int64_t seconds) {
    return *datetime::from_unix_millis(datetime::to_unix_millis(kNow) - seconds * 1000);
}

// Creation lies 400 days back for each memory, so only last_accessed decides how stale it is. A
// test that sets a short ttl_days gets an expired memory from the same helper.
Memory memory(std::string id, std::optional<uint8_t> bagua, int64_t unused_days, std::string content = "text") {
    Memory m = test::make_memory(std::move(id), std::move(content));
    m.bagua_index = bagua;
    m.created_at = m.updated_at = ago(400 * 86'400);
    m.last_accessed = ago(unused_days * 86'400);
    return m;
}

// The length of the distribution is not checked here, because some tests need 7 or 9 entries. The
// default mass of 1 is high enough to pass the zero-mass check.
velquin_client::StateSnapshot snapshot(std::vector<float> dist, float mass = 1.0f) {
    velquin_client::StateSnapshot s;
    s.gua_distribution = std::move(dist);
    s.gua_mass = mass;
    return s;
}

// Settings of these tests start from their defaults.
struct CleanSettings {
    // Unsets the variables the matchers and the ledger read. A test creates this object before its
    // own overrides, so those are nested inside it and end first.
    test::ScopedEnv a{"QVZ_STATE_RELATIVE_MATCH", nullptr};
    test::ScopedEnv b{"QVZ_STATE_RELATIVE_TOPK", nullptr};
    test::ScopedEnv c{"QVZ_STATE_MIN_CONCENTRATION", nullptr};
    test::ScopedEnv d{"QVZ_STATE_MATCH_MIN", nullptr};
    test::ScopedEnv e{"QVZ_STATE_STALE_DAYS", nullptr};
    test::ScopedEnv f{"QVZ_STATE_SEMANTIC_MIN", nullptr};
    test::ScopedEnv g{"QVZ_STATE_SEMANTIC_ZSCORE", nullptr};
    test::ScopedEnv h{"QVZ_STATE_DRIVEN_TOP_K", nullptr};
    test::ScopedEnv i{"QVZ_STATE_SEMANTIC_DEBIAS", nullptr};
    test::ScopedEnv j{"QVZ_DISCOVERY_DAILY_CAP", nullptr};
    test::ScopedEnv k{"QVZ_DISCOVERY_IGNORE_DECAY", nullptr};
};

}  // namespace

TEST(StateSnapshotReader, Table) {
    struct Case {
        const char* body;
        bool present;
    };
    // Missing fields are fine in an object, wrong types are not. A timestamp must be written as an
    // integer in int64 range, so 1.5, 1e3 and 9223372036854775808 (one above the maximum) fail,
    // while gua_mass takes a plain 3. Arrays are read by position, both for the outer object and
    // for the snapshot: a short snapshot array is accepted, but surplus elements are refused.
    const std::vector<Case> cases{
        {R"({"snapshot":null})", false},
        {R"({})", false},
        {R"({"other":1})", false},
        {R"({"snapshot":{}})", true},
        {R"({"snapshot":{"timestamp":1.5}})", false},
        {R"({"snapshot":{"timestamp":1e3}})", false},
        {R"({"snapshot":{"timestamp":9223372036854775808}})", false},
        {R"({"snapshot":{"gua_mass":3}})", true},
        {R"({"snapshot":{"gua_distribution":null}})", false},
        {R"({"snapshot":{"gua_distribution":[1,null]}})", false},
        {R"({"snapshot":{"warmup":1}})", false},
        {R"({"snapshot":{"dominant_gua":null,"state_anchor_text":null}})", true},
        {R"({"snapshot":{"state_anchor_text":"a","state_anchor_text":"b"}})", false},
        {R"({"snapshot":{"unknown":[1,2],"unknown2":{}},"extra":[1,2]})", true},
        {R"({"snapshot":{}} x)", false},
        {R"({"snapshot":"text"})", false},
        {R"([{}])", true},
        {R"([null])", false},
        {R"([])", false},
        {R"([{}, 1])", false},
        {R"({"snapshot":[5,"乾"]})", true},
        {R"({"snapshot":[1,null,null,[],0,0,0,0,false,"a","extra"]})", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velquin_client::snapshot_from_json(c.body).has_value(), c.present) << c.body;

    // The positional form with all ten fields. The anchor keeps its outer blanks, so trimming is
    // left to whoever uses the text.
    auto full = velquin_client::snapshot_from_json(
        R"({"snapshot":[7,"坎","坎·水",[0.5,0.5,0,0,0,0,0,0],3,0.25,2,1.5,true,"  anchor "]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->timestamp, 7);
    EXPECT_EQ(full->dominant_gua, "坎");
    EXPECT_EQ(full->gua_distribution.size(), 8u);
    EXPECT_EQ(full->gua_mass, 3.0f);
    EXPECT_EQ(full->explore_beats, 2);
    EXPECT_TRUE(full->warmup);
    EXPECT_EQ(full->state_anchor_text, "  anchor ");
    // An empty snapshot is present but holds defaults: no distribution, mass 0 and no anchor. Code
    // that receives it can't take a present snapshot as a usable one.
    auto empty = velquin_client::snapshot_from_json(R"({"snapshot":{}})");
    EXPECT_TRUE(empty->gua_distribution.empty());
    EXPECT_EQ(empty->gua_mass, 0.0f);
    EXPECT_FALSE(empty->warmup);
    EXPECT_FALSE(empty->state_anchor_text);
}

TEST(StateMatcherSettings, ReadersTable) {
    CleanSettings clean;
    struct Case {
        const char* name;
        const char* value;
        std::function<double()> read;
        double expected;
    };
    // Values out of range or badly formed give the default and are not clamped: a top-k of 9
    // yields 3, while 8 is accepted. Float defaults are written as double(0.6f) because the
    // widened float differs from the double 0.6, and the comparison is exact. The z-score switch
    // also moves the default of semantic_min: "0" turns it off and gives 0.62, while "false" is
    // not recognised and leaves 0.35.
    const std::vector<Case> cases{
        {"QVZ_STATE_RELATIVE_TOPK", "0", [] { return double(sd::relative_topk()); }, 3},
        {"QVZ_STATE_RELATIVE_TOPK", "9", [] { return double(sd::relative_topk()); }, 3},
        {"QVZ_STATE_RELATIVE_TOPK", "8", [] { return double(sd::relative_topk()); }, 8},
        {"QVZ_STATE_MATCH_MIN", "1.5", [] { return double(sd::match_min()); }, double(0.6f)},
        {"QVZ_STATE_MATCH_MIN", "0", [] { return double(sd::match_min()); }, 0},
        {"QVZ_STATE_MATCH_MIN", " 0.5", [] { return double(sd::match_min()); }, double(0.6f)},
        {"QVZ_STATE_STALE_DAYS", "-2", [] { return double(sd::stale_days()); }, 7},
        {"QVZ_STATE_STALE_DAYS", "+3", [] { return double(sd::stale_days()); }, 3},
        {"QVZ_STATE_STALE_DAYS", "3x", [] { return double(sd::stale_days()); }, 7},
        {"QVZ_STATE_MIN_CONCENTRATION", "-0", [] { return double(sd::min_concentration()); }, 0},
        {"QVZ_STATE_MIN_CONCENTRATION", "-1", [] { return double(sd::min_concentration()); }, double(0.3151f)},
        {"QVZ_STATE_MIN_CONCENTRATION", "inf", [] { return double(sd::min_concentration()); }, double(0.3151f)},
        {"QVZ_STATE_DRIVEN_TOP_K", "0", [] { return double(sd::state_driven_top_k()); }, 3},
        {"QVZ_STATE_DRIVEN_TOP_K", "x", [] { return double(sd::state_driven_top_k()); }, 3},
        {"QVZ_STATE_DRIVEN_TOP_K", "50", [] { return double(sd::state_driven_top_k()); }, 50},
        {"QVZ_STATE_SEMANTIC_MIN", "-5", [] { return double(sd::semantic_min()); }, -5},
        {"QVZ_STATE_SEMANTIC_MIN", "nan", [] { return double(sd::semantic_min()); }, double(0.35f)},
        {"QVZ_STATE_SEMANTIC_ZSCORE", "0", [] { return double(sd::semantic_min()); }, double(0.62f)},
        {"QVZ_STATE_SEMANTIC_ZSCORE", "false", [] { return double(sd::semantic_min()); }, double(0.35f)},
        {"QVZ_SEMANTIC_BACKFILL_BATCH", "0", [] { return double(sd::backfill_batch()); }, 8},
        {"QVZ_SEMANTIC_BACKFILL_BATCH", "+2", [] { return double(sd::backfill_batch()); }, 2},
        {"QVZ_SEMANTIC_BACKFILL_BUDGET_MS", "60000", [] { return double(sd::backfill_budget_ms()); }, 60000},
        {"QVZ_SEMANTIC_BACKFILL_BUDGET_MS", "-1", [] { return double(sd::backfill_budget_ms()); }, 4000},
    };
    for (const Case& c : cases) {
        // The override lasts for one pass of the loop, so each row starts again from unset
        // variables.
        test::ScopedEnv set(c.name, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.name << "=" << c.value;
    }
    // The flags are not forgiving: "true", an empty value and a 1 with a blank on either side
    // leave them off. Other tests switch relative matching on with a plain "1".
    for (const char* v : {"true", "1 ", " 1", ""}) {
        test::ScopedEnv a("QVZ_STATE_DRIVEN_DISCOVERY", v), b("QVZ_STATE_RELATIVE_MATCH", v);
        EXPECT_FALSE(sd::state_driven_enabled()) << v;
        EXPECT_FALSE(sd::relative_match_enabled()) << v;
    }
}

TEST(StateMatcherRoutines, PreviewCosineAndZscores) {
    const std::string long_text(200, 'a');
    EXPECT_EQ(sd::content_preview(long_text), std::string(80, 'a') + "…");
    // Trimming comes before counting: with its blanks this text is longer than 80, yet it gets no
    // ellipsis.
    EXPECT_EQ(sd::content_preview("  " + std::string(80, 'b') + " \n"), std::string(80, 'b'));
    std::string chinese;
    for (int i = 0; i < 81; ++i) chinese += "记";
    // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so a limit
    // of 80 bytes would keep far fewer: 80 characters plus the ellipsis make 81.
    EXPECT_EQ(text::char_count(sd::content_preview(chinese)), 81u);

    const std::vector<float> a{1, 0}, b{0, 1}, c{2, 0}, zero{0, 0}, three{1, 2, 3};
    EXPECT_EQ(sd::cosine_similarity(a, b), 0.0f);
    EXPECT_EQ(sd::cosine_similarity(a, c), 1.0f);
    // No value is returned when an angle is undefined: a zero vector, different lengths or empty
    // input. That is distinct from 0, which means orthogonal.
    EXPECT_FALSE(sd::cosine_similarity(a, zero));
    EXPECT_FALSE(sd::cosine_similarity(a, three));
    EXPECT_FALSE(sd::cosine_similarity(std::vector<float>{}, std::vector<float>{}));
    // The square of 3e38 is far beyond the largest float, about 3.4e38. The result must be absent
    // instead of an infinity or NaN that would then take part in comparisons.
    const std::vector<float> huge{3e38f, 3e38f};
    EXPECT_FALSE(sd::cosine_similarity(huge, huge));

    // Worked through: the mean is 0.125 and the variance (2 × 0.375² + 6 × 0.125²) / 8 = 0.046875,
    // so sigma is about 0.2165. That gives 0.375 / 0.2165 = 1.732 and -0.125 / 0.2165 = -0.577.
    // The division is by 8, not 7. Equal entries have sigma 0 and give no value.
    auto z = sd::relative_zscores(std::vector<float>{0.5, 0.5, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(z);
    EXPECT_NEAR((*z)[0], 1.732051, 1e-5);
    EXPECT_NEAR((*z)[7], -0.5773503, 1e-5);
    EXPECT_FALSE(sd::relative_zscores(std::vector<float>(8, 0.125f)));
}

TEST(StateDistributionMatch, SkipsInOrder) {
    CleanSettings clean;
    const std::vector<Memory> none;
    struct Case {
        velquin_client::StateSnapshot snap;
        bool relative;
        const char* reason;
        bool warmup;
    };
    // This snapshot has an empty distribution too, so the reason "warmup" shows that warm-up is
    // tested before the length.
    auto warm = snapshot({});
    warm.warmup = true;
    // The length must be exactly 8, so both 7 and 9 are refused. The zero-mass and
    // low-concentration skips report warmup as true although the snapshot did not, while a flat
    // distribution does not. The flat and concentration cases run in relative mode.
    const std::vector<Case> cases{
        {warm, false, "warmup", true},
        {snapshot(std::vector<float>(7, 0.1f)), false, "no_state_distribution", false},
        {snapshot(std::vector<float>(9, 0.1f)), false, "no_state_distribution", false},
        {snapshot(std::vector<float>(8, 0.1f), 1e-9f), false, "state_mass_zero", true},
        {snapshot(std::vector<float>(8, 0.125f)), true, "state_distribution_flat", false},
        {snapshot({0.2f, 0.12f, 0.12f, 0.12f, 0.11f, 0.11f, 0.11f, 0.11f}), true, "state_low_concentration", true},
    };
    for (const Case& c : cases) {
        test::ScopedEnv mode("QVZ_STATE_RELATIVE_MATCH", c.relative ? "1" : nullptr);
        const sd::StateDrivenReport r = sd::match_state_distribution(none, c.snap, kNow);
        EXPECT_TRUE(r.executed);
        EXPECT_EQ(r.skip_reason, c.reason);
        EXPECT_EQ(r.warmup, c.warmup) << c.reason;
        // Skipped runs keep the "absolute" label even in relative mode. It changes to "relative_z"
        // only once the checks are passed, as the run at the end shows.
        EXPECT_EQ(r.score_kind, "absolute");
        EXPECT_FALSE(r.trigger_bagua);
    }
    test::ScopedEnv mode("QVZ_STATE_RELATIVE_MATCH", "1");
    // The same distribution that was refused above passes with the threshold at 0, so the
    // concentration setting alone made the difference. An empty memory list is not a reason to
    // skip.
    test::ScopedEnv conc("QVZ_STATE_MIN_CONCENTRATION", "0");
    const auto r = sd::match_state_distribution(
        none, snapshot({0.2f, 0.12f, 0.12f, 0.12f, 0.11f, 0.11f, 0.11f, 0.11f}), kNow);
    EXPECT_FALSE(r.skip_reason);
    EXPECT_EQ(r.score_kind, "relative_z");
}

TEST(StateDistributionMatch, RelativeWorkedExampleAndOrdering) {
    CleanSettings clean;
    test::ScopedEnv mode("QVZ_STATE_RELATIVE_MATCH", "1");
    // Indexes 0 and 1 both have z 1.732, so four memories qualify. By unused days they rank 30,
    // 20, 10 and 9, and the default limit of three leaves out m1 with its 9 days. The filtered
    // count of 3 is made up of young, m2 and no-class.
    const std::vector<Memory> memories{
        memory("young", 1, 6),  // 6 days: too recent
        memory("m1", 1, 9),
        memory("m0-old", 0, 30),
        memory("m0-new", 0, 10),
        memory("m2", 2, 30),        // z below 0
        memory("no-class", std::nullopt, 30),
        memory("m1-more", 1, 20),   // beyond three: neither shown nor counted
    };
    // The two leading shares are equal, and the tie goes to the lower index, so the trigger is
    // index 0, 乾·天.
    auto snap = snapshot({0.5f, 0.5f, 0, 0, 0, 0, 0, 0});
    snap.dominant_gua = "乾";
    const auto r = sd::match_state_distribution(memories, snap, kNow);
    EXPECT_EQ(r.trigger_bagua, "乾·天");
    ASSERT_EQ(r.candidates.size(), 3u);
    // Equal z-scores: the longer unused first.
    EXPECT_EQ(r.candidates[0].memory_id, "m0-old");
    EXPECT_EQ(r.candidates[1].memory_id, "m1-more");
    EXPECT_EQ(r.candidates[2].memory_id, "m0-new");
    EXPECT_EQ(r.filtered_out, 3u);
    EXPECT_NEAR(r.candidates[0].match_score, 1.732051, 1e-5);
    EXPECT_EQ(r.candidates[0].score_norm, 1.0f);
    // The name reported by the snapshot is passed through as it came, separate from the trigger
    // computed out of the distribution.
    EXPECT_EQ(r.candidates[0].reason.velquin_gua, "乾");

    // With a single memory the text can be compared in full. The score appears with two decimals,
    // 1.732 as 1.73.
    const auto nine = sd::match_state_distribution(std::vector<Memory>{memory("m1", 1, 9)}, snap, kNow);
    ASSERT_EQ(nine.candidates.size(), 1u);
    EXPECT_EQ(nine.candidates[0].reason.human_readable,
              "你当前的状态偏向「乾·天」，这条 9 天前的记忆属于「兑·泽」（相对强度 1.73），故想起它");
}

TEST(StateDistributionMatch, AbsoluteModeEdges) {
    CleanSettings clean;
    // Exactly seven days is stale enough; a second less is not.
    Memory exact = memory("exact", 0, 0);
    exact.last_accessed = ago(7 * 86'400);
    Memory almost = memory("almost", 0, 0);
    // One hour short of the seven days is still too recent.
    almost.last_accessed = ago(7 * 86'400 - 3600);
    Memory expired = memory("expired", 0, 30);
    // The helper dates creation 400 days back, so a lifetime of one day is long over. An expired
    // memory is left out before the counting, which is why filtered_out is 1 and not 2.
    expired.ttl_days = 1;
    const auto r = sd::match_state_distribution(std::vector<Memory>{exact, almost, expired},
                                                snapshot({0.9f, 0.1f, 0, 0, 0, 0, 0, 0}), kNow);
    ASSERT_EQ(r.candidates.size(), 1u);
    EXPECT_EQ(r.candidates[0].memory_id, "exact");
    EXPECT_EQ(r.filtered_out, 1u);
    EXPECT_EQ(r.candidates[0].reason.human_readable,
              "你当前的状态集中在「乾·天」，这条 7 天前的记忆也属于「乾·天」，故想起它");

    // The flat state in absolute mode runs and rejects every stale classed memory.
    const auto flat = sd::match_state_distribution(std::vector<Memory>{memory("a", 2, 30), memory("b", 3, 30)},
                                                   snapshot(std::vector<float>(8, 0.125f)), kNow);
    EXPECT_FALSE(flat.skip_reason);
    EXPECT_EQ(flat.filtered_out, 2u);

    // Threshold 0: an unknown trigram index is accepted with score 0.
    test::ScopedEnv min("QVZ_STATE_MATCH_MIN", "0");
    // Valid indexes are 0 to 7, so 9 must not be used to read the distribution. It scores 0 and
    // passes only because the minimum is inclusive: 0 reaches 0.
    const auto unknown = sd::match_state_distribution(std::vector<Memory>{memory("nine", 9, 30)},
                                                      snapshot({1, 0, 0, 0, 0, 0, 0, 0}), kNow);
    ASSERT_EQ(unknown.candidates.size(), 1u);
    EXPECT_EQ(unknown.candidates[0].bagua_name, "未知");
    EXPECT_EQ(unknown.candidates[0].match_score, 0.0f);
    EXPECT_EQ(unknown.candidates[0].score_norm, 0.0f);

    // A NaN entry never wins the state trigram and its share passes.
    const auto nan = sd::match_state_distribution(
        std::vector<Memory>{memory("n", 0, 30), memory("p", 1, 30)},
        snapshot({std::nanf(""), 0.7f, 0, 0, 0, 0, 0, 0}), kNow);
    EXPECT_EQ(nan.trigger_bagua, "兑·泽");
    EXPECT_EQ(nan.candidates.size(), 2u);
}

TEST(StateSemanticScoring, StandardisesOnlyFromFourEntries) {
    CleanSettings clean;
    // Unit vectors whose cosine with q = (1, 0) is the wanted similarity.
    auto at = [](float cos) { return std::vector<float>{cos, std::sqrt(1 - cos * cos)}; };
    const std::vector<float> q{1, 0};
    // The four similarities have mean 0.5. Standardised, b lands at 0 with c and d below it, and
    // only a, more than one deviation above, clears 0.35. On raw values b and c would have passed
    // too.
    std::map<std::string, std::vector<float>> vectors{
        {"a", at(0.9f)}, {"b", at(0.5f)}, {"c", at(0.4f)}, {"d", at(0.2f)}};
    std::vector<Memory> four{memory("a", 0, 30), memory("b", 0, 30), memory("c", 0, 30), memory("d", 0, 30),
                             memory("fresh", 0, 1), memory("no-vector", 0, 30)};
    testing::internal::CaptureStderr();
    const auto r = sd::score_semantic(four, q, vectors, kNow);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.candidates.size(), 1u);
    EXPECT_EQ(r.candidates[0].memory_id, "a");
    // Standardised values only decide who passes. The score that is reported, and shown in the
    // text, is the raw similarity.
    EXPECT_NEAR(r.candidates[0].match_score, 0.9, 1e-6);
    // Three fall to the threshold, "fresh" to its age and "no-vector" to its missing entry in the
    // vector map.
    EXPECT_EQ(r.filtered_out, 5u);
    EXPECT_EQ(r.trigger_bagua, "语义匹配");
    EXPECT_EQ(r.score_kind, "semantic");
    EXPECT_EQ(r.candidates[0].bagua_name, "乾·天");
    EXPECT_EQ(r.candidates[0].reason.human_readable, "你当前的状态与这条 30 天前的记忆语义接近（相似度 0.90），故想起它");
    // The whole line is compared, so changing the wording or the order of its figures breaks this
    // test. The corpus of 6 counts the memories passed in, the cache of 4 the vectors.
    EXPECT_EQ(err, "[QVZ·状态发现] 语义路径: 锚点维=2 缓存=4 语料=6 候选=1 过滤=5 阈值=0.35 z=on\n");

    // Three entries: raw similarities against 0.35; equal ones by days.
    vectors["c"] = at(0.5f);
    // The vector map still holds four entries, but only three of them belong to memories given
    // here. The count that matters for standardising is that of the scored memories, not the size
    // of the map.
    std::vector<Memory> three{memory("a", 0, 30), memory("b", 0, 10), memory("c", 0, 40)};
    testing::internal::CaptureStderr();
    test::ScopedEnv trace("QVZ_STATE_SEMANTIC_TRACE", "1");
    const auto t = sd::score_semantic(three, q, vectors, kNow);
    const std::string trace_err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.candidates.size(), 3u);
    // b and c now tie at 0.5, and c goes first because it has been unused for 40 days against 10.
    EXPECT_EQ(t.candidates[1].memory_id, "c");
    EXPECT_EQ(t.candidates[2].memory_id, "b");
    // One trace line for each of the three memories plus the summary line.
    EXPECT_EQ(std::count(trace_err.begin(), trace_err.end(), '\n'), 4);
    EXPECT_NE(trace_err.find("[QVZ·状态发现][trace] cos=0.9000 days=30 | text\n"), std::string::npos);

    // Equal similarities: sigma 0, raw values compared with the threshold.
    std::map<std::string, std::vector<float>> same{{"a", at(0.3f)}, {"b", at(0.3f)}, {"c", at(0.3f)}, {"d", at(0.3f)}};
    testing::internal::CaptureStderr();
    const auto s = sd::score_semantic(four, q, same, kNow);
    testing::internal::GetCapturedStderr();
    // The shared value 0.3 lies below 0.35, so none of the four is kept.
    EXPECT_TRUE(s.candidates.empty());
}

TEST(StateLedgerStep, CapAndSuppression) {
    CleanSettings clean;
    test::TempDir dir;
    discovery::DiscoveryLedger ledger;
    ledger.roll_to_today();
    // With the default cap of 3 this leaves room for one more today. The ledger is dated today
    // first, so that a day roll does not reset the count.
    ledger.shown_today = 2;
    discovery::save_ledger(dir.path(), ledger);
    // apply_ledger changes the report in place, so each step starts from a newly built one with
    // two candidates.
    auto report = [] {
        sd::StateDrivenReport r;
        r.executed = true;
        r.trigger_bagua = "语义匹配";
        for (const char* id : {"x", "y"}) {
            sd::StateDrivenCandidate c;
            c.memory_id = id;
            r.candidates.push_back(c);
        }
        return r;
    };
    auto first = report();
    sd::apply_ledger(first, dir.path());
    // Two candidates met one free place: the list is cut to "x" and the count rises from 2 to 3.
    ASSERT_EQ(first.candidates.size(), 1u);
    EXPECT_EQ(first.shown_today, 3u);
    auto second = report();
    sd::apply_ledger(second, dir.path());
    // Reaching the cap is not a skip: the run still counts as executed, only with nothing to show.
    // Suppression below sets executed to false and names a reason.
    EXPECT_TRUE(second.executed);
    EXPECT_TRUE(second.candidates.empty());
    EXPECT_EQ(second.shown_today, 3u);
    // The shown memory is stored with the trigger it was shown for, which connects it to the
    // by_gua entry of that name.
    EXPECT_EQ(discovery::load_ledger(dir.path()).pending_gua.at("x"), "语义匹配");

    // Reads the file again because apply_ledger has changed it. Saving the older copy would drop
    // the count and the pending entry.
    ledger = discovery::load_ledger(dir.path());
    ledger.by_gua["语义匹配"].ignored_streak = 3;
    discovery::save_ledger(dir.path(), ledger);
    const std::string before = test::read_file(dir.path() / "discovery_ledger.json");
    auto third = report();
    sd::apply_ledger(third, dir.path());
    EXPECT_FALSE(third.executed);
    EXPECT_EQ(third.skip_reason, "suppressed_by_feedback");
    EXPECT_EQ(third.shown_today, 3u);
    // A suppressed run must leave the file byte for byte as it was, so it uses up none of the
    // day's allowance.
    EXPECT_EQ(test::read_file(dir.path() / "discovery_ledger.json"), before);
}

TEST(StateReportJson, KeysSortedAndFloatsWidened) {
    CleanSettings clean;
    // The minimum is held as a float, and widening 0.6f to a double prints 0.6000000238418579, so
    // a reader of this JSON should not expect exactly 0.6. The report has no trigger, and its key
    // is left out instead of being written as null. The cap of 3 and the 7 days are the defaults,
    // which is why the settings are cleared first.
    const std::string body = json::to_string(sd::report_json(sd::skip_report(false, "daemon_unreachable")));
    EXPECT_EQ(body,
              R"({"candidates":[],"daily_cap":3,"executed":false,"filtered_out":0,"match_min_used":0.6000000238418579,)"
              R"("score_kind":"absolute","shown_today":0,"skip_reason":"daemon_unreachable","stale_days_used":7,)"
              R"("warmup":false})");
}
