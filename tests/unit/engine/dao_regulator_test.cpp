// The regulator's decision, stability and degradation rules.
#include <gtest/gtest.h>

#include <string>

#include "engine/dao_regulator.hpp"

using namespace qvz;
using dao_regulator::ActionKind;
using dao_regulator::DaoRegulator;

namespace {

// Inputs of one decision, with defaults in the normal ranges, so a test overrides just the values
// it wants abnormal. Designated initializers must follow the declaration order, so moving a field
// breaks the tests that set it together with its neighbours.
struct Metrics {
    float dao = 0.6f, entropy = 2.0f, ratio = 0.3f, deviation = 0.2f, frequency = 1.0f, decay = 0.05f;
    uint64_t min_cluster = 3;
    bool ml = false;
};

// Runs one decision at a fixed time, so stamps written to r can be compared exactly, and swallows
// what the decision logs. The call changes r, so tests can chain calls and inspect the result.
// GoogleTest allows one stderr capture at a time, so this must not be called while a test is
// capturing.
dao_regulator::RegulatorAction decide(DaoRegulator& r, const Metrics& m, uint64_t now = 1'000'000) {
    testing::internal::CaptureStderr();
    auto a = dao_regulator::diagnose_and_decide_at(r, now, m.dao, m.entropy, m.ratio, m.deviation, m.frequency,
                                                   m.decay, m.min_cluster, m.ml);
    testing::internal::GetCapturedStderr();
    return a;
}

// Feeds one past action straight into the stability check, without a decision, so a test can write
// out a sequence of directions: 1 and -1 are opposites, 0 is neither.
void stability(DaoRegulator& r, std::string_view name, int8_t dir) {
    testing::internal::CaptureStderr();
    dao_regulator::check_stability_at(r, 1, name, dir, 1.0f);
    testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(DaoRegulatorHealth, ScoreOfAnEmptyStore) {
    EXPECT_NEAR(dao_regulator::health_score(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, false), 0.8f, 1e-6);
    EXPECT_NEAR(dao_regulator::health_score(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, true), 0.25f / 0.45f, 1e-6);
}

TEST(DaoRegulatorDecision, HealthyMetricsGiveNoAction) {
    auto r = dao_regulator::initial_regulator(0.01f);
    // Starts from a raised coupling to show both values: the decision without findings lowers it
    // from 0.5 to 0.4, while the health snapshot keeps the 0.5 from before.
    r.coupling_score = 0.5f;
    const auto a = decide(r, Metrics{});
    EXPECT_EQ(a.kind, ActionKind::NoAction);
    EXPECT_EQ(a.reason, "无异常");
    EXPECT_TRUE(r.action_history.empty());
    EXPECT_FLOAT_EQ(r.coupling_score, 0.4f);
    EXPECT_EQ(r.last_action, "no_action");
    EXPECT_EQ(r.last_regulation_ms, 1'000'000u);
    ASSERT_EQ(r.health_history.size(), 1u);
    EXPECT_FLOAT_EQ(r.health_history[0].coupling_score, 0.5f);
}

TEST(DaoRegulatorDecision, CouplingDecidesTheRebalance) {
    // Four abnormal metrics at once from coupling 0: 0.5 at once, so two or
    // more findings become one rebalance.
    auto r = dao_regulator::initial_regulator(0.01f);
    Metrics four{.dao = 0.1f, .entropy = 0.3f, .ratio = 0.6f, .deviation = 0.9f};
    auto a = decide(r, four);
    EXPECT_FLOAT_EQ(r.coupling_score, 0.5f);
    ASSERT_EQ(a.kind, ActionKind::ComprehensiveRebalance);
    EXPECT_EQ(a.severity, "warning");
    EXPECT_TRUE(a.reason.starts_with("检测到 "));
    EXPECT_NE(a.reason.find("洛书偏差 + 八卦分布集中"), std::string::npos) << a.reason;
    ASSERT_EQ(r.coupling_events.size(), 1u);
    EXPECT_FLOAT_EQ(r.coupling_events[0].strength, 1.0f);

    // Three flags from 0: 0.375, the first ranked finding wins.
    auto r3 = dao_regulator::initial_regulator(0.01f);
    // Just the ratio goes back from 0.6 to 0.3. One flag fewer leaves the score 0.125 lower than
    // in the first case, and the decision returns a single critical action in place of the
    // rebalance.
    auto b = decide(r3, Metrics{.dao = 0.1f, .entropy = 0.3f, .ratio = 0.3f, .deviation = 0.9f});
    EXPECT_FLOAT_EQ(r3.coupling_score, 0.375f);
    EXPECT_EQ(b.kind, ActionKind::Reencoding);
    EXPECT_EQ(b.severity, "critical");
}

TEST(DaoRegulatorDecision, FindingTable) {
    // One row of metrics with the action it must produce. m.min_cluster is the current value
    // passed in, the outer min_cluster the proposed one; the outer value is compared only for
    // SynthesisThreshold, so the 0 in other rows is a filler.
    struct Case {
        const char* name;
        Metrics m;
        ActionKind kind;
        uint64_t min_cluster;  // proposed, for synthesis_threshold
    };
    // Ranges and limits of the individual findings. A proposal may equal the current value: from
    // 10 the upward rule proposes 10 again and still returns SynthesisThreshold, so the action
    // kind alone does not mean that the value changes.
    const Case cases[] = {
        // e: downward, 3 -> 2; 2 gives no finding (falls to f).
        {"down from 3", {.dao = 0.8f, .entropy = 2.0f, .ratio = 0.05f, .frequency = 0.0f, .min_cluster = 3},
         ActionKind::SynthesisThreshold, 2},
        {"down from 2", {.dao = 0.8f, .entropy = 2.0f, .ratio = 0.05f, .frequency = 0.06f, .min_cluster = 2},
         ActionKind::NoAction, 0},
        // d: upward from 0 gives 2, from 10 stays 10.
        {"up from 0", {.dao = 0.2f, .entropy = 2.0f, .ratio = 0.6f, .deviation = 0.2f, .min_cluster = 0},
         ActionKind::SynthesisThreshold, 2},
        {"up ml from 0", {.dao = 0.2f, .entropy = 2.0f, .ratio = 0.6f, .min_cluster = 0, .ml = true},
         ActionKind::SynthesisThreshold, 2},
        {"up ml from 10", {.dao = 0.2f, .entropy = 2.0f, .ratio = 0.6f, .min_cluster = 10, .ml = true},
         ActionKind::SynthesisThreshold, 10},
        // b needs a synthesis ratio above 0; c fires instead with a low dao score.
        {"entropy low ratio 0", {.dao = 0.6f, .entropy = 0.3f, .ratio = 0.0f, .frequency = 1.0f},
         ActionKind::NoAction, 0},
        {"entropy low dao low", {.dao = 0.2f, .entropy = 0.3f, .ratio = 0.0f, .frequency = 1.0f},
         ActionKind::RetrievalWeights, 0},
        // With ml the deviation never flags.
        {"ml ignores deviation", {.dao = 0.1f, .entropy = 2.0f, .ratio = 0.3f, .deviation = 0.9f, .ml = true},
         ActionKind::NoAction, 0},
        // h at the cap proposes 0.5 again.
        {"decay", {.dao = 0.8f, .entropy = 2.8f, .ratio = 0.3f, .decay = 0.5f}, ActionKind::DecayRate, 0},
        // f: very little synthesis lowers the threshold.
        {"threshold down", {.dao = 0.6f, .entropy = 2.0f, .ratio = 0.01f, .frequency = 0.0f, .min_cluster = 3},
         ActionKind::InformationGainThreshold, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dao_regulator::initial_regulator(0.01f);
        const auto a = decide(r, c.m);
        EXPECT_EQ(a.kind, c.kind);
        if (c.kind == ActionKind::SynthesisThreshold) {
            EXPECT_EQ(a.new_min_cluster, c.min_cluster);
        }
        if (c.kind == ActionKind::DecayRate) {
            EXPECT_FLOAT_EQ(a.new_rate, 0.5f);
            ASSERT_EQ(r.action_history.size(), 1u);
            EXPECT_EQ(r.action_history[0].direction, -1);
        }
        if (c.kind == ActionKind::InformationGainThreshold) {
            EXPECT_LT(a.new_threshold, 0.01f);
            EXPECT_EQ(r.info_gain_threshold, 0.01f);  // the cycle applies it, not the decision
        }
    }
}

TEST(DaoRegulatorDecision, DisabledSynthesisDropsItsFindings) {
    auto r = dao_regulator::initial_regulator(0.01f);
    // The same dao, entropy and ratio with ml give SynthesisThreshold in the finding table; with
    // synthesis disabled nothing remains to act on.
    r.synthesis_enabled = false;
    EXPECT_EQ(decide(r, Metrics{.dao = 0.2f, .entropy = 2.0f, .ratio = 0.6f, .min_cluster = 3, .ml = true}).kind,
              ActionKind::NoAction);
    // A reencoding and a retrieval-weights finding under coupling 0.5 still rebalance.
    auto r2 = dao_regulator::initial_regulator(0.01f);
    r2.synthesis_enabled = false;
    r2.coupling_score = 0.5f;
    const auto a = decide(r2, Metrics{.dao = 0.6f, .entropy = 0.3f, .ratio = 0.3f, .deviation = 0.9f});
    EXPECT_EQ(a.kind, ActionKind::ComprehensiveRebalance);
}

TEST(DaoRegulatorStability, OscillationDriftAndFreeze) {
    // Two reversals are needed: 1, -1 has one, and the third call, back to 1, sets the flag. The
    // next reversal halves the step again, 0.5 to 0.25, and stretches the interval by half, 450000
    // to 675000 ms.
    auto r = dao_regulator::initial_regulator(0.01f);
    stability(r, "decay_rate", 1);
    stability(r, "decay_rate", -1);
    EXPECT_FALSE(r.is_oscillating);
    stability(r, "decay_rate", 1);
    EXPECT_TRUE(r.is_oscillating);
    EXPECT_FLOAT_EQ(r.step_multiplier, 0.5f);
    EXPECT_EQ(r.regulation_interval_ms, 450000u);
    stability(r, "decay_rate", -1);
    EXPECT_FLOAT_EQ(r.step_multiplier, 0.25f);
    EXPECT_EQ(r.regulation_interval_ms, 675000u);

    auto one = dao_regulator::initial_regulator(0.01f);
    for (int8_t d : {1, 1, -1}) stability(one, "decay_rate", d);
    EXPECT_FALSE(one.is_oscillating);

    auto drift = dao_regulator::initial_regulator(0.01f);
    // Seven steps in one direction are tolerated, the eighth counts as drift, and an action with
    // direction 0 clears the flag.
    for (int i = 0; i < 7; ++i) stability(drift, "information_gain_threshold", -1);
    EXPECT_FALSE(drift.is_drifting);
    stability(drift, "information_gain_threshold", -1);
    EXPECT_TRUE(drift.is_drifting);
    EXPECT_EQ(drift.consecutive_same_direction, 8u);
    stability(drift, "reencoding", 0);
    EXPECT_FALSE(drift.is_drifting);

    auto freeze = dao_regulator::initial_regulator(0.01f);
    for (int i = 0; i < 9; ++i) stability(freeze, "synthesis_threshold", 1);
    EXPECT_FALSE(freeze.is_frozen);
    stability(freeze, "synthesis_threshold", 1);
    EXPECT_TRUE(freeze.is_frozen);
    EXPECT_EQ(freeze.consecutive_ineffective, 10u);

    auto reset = dao_regulator::initial_regulator(0.01f);
    // The change of name from decay_rate to synthesis_threshold costs one call: a fresh regulator
    // freezes at the tenth repeat, this one at the eleventh.
    stability(reset, "decay_rate", 1);
    for (int i = 0; i < 10; ++i) stability(reset, "synthesis_threshold", 1);
    EXPECT_FALSE(reset.is_frozen);
    stability(reset, "synthesis_threshold", 1);
    EXPECT_TRUE(reset.is_frozen);
}

TEST(DaoRegulatorDegradation, AcuteDropIsRecordedWhileInTheWindow) {
    auto r = dao_regulator::initial_regulator(0.01f);
    // Leaves a window of 0.8, 0.8, 0.8, 0.35 once the first entry is erased, so the greatest drop
    // is 0.45.
    for (float h : {0.8f, 0.8f, 0.8f, 0.8f}) r.health_history.push_back({.timestamp_ms = 1, .health = h});
    // A decision whose own health is 0.8 - 0.45.
    r.health_history.push_back({.timestamp_ms = 2, .health = 0.35f});
    r.health_history.erase(r.health_history.begin());
    // Let the decision append a snapshot: a healthy one keeps the drop in the window.
    decide(r, Metrics{});
    ASSERT_EQ(r.catastrophic_events.size(), 1u);
    EXPECT_EQ(r.catastrophic_events[0].severity, "severe");
    EXPECT_NEAR(r.catastrophic_events[0].drop_magnitude, 0.45f, 1e-5);
    // The same drop is still in the window, so a second event is recorded; acute drops are not
    // merged, unlike the chronic event in the next test.
    decide(r, Metrics{});
    EXPECT_EQ(r.catastrophic_events.size(), 2u);
}

TEST(DaoRegulatorDegradation, ChronicDeclineReplacesNoAction) {
    auto r = dao_regulator::initial_regulator(0.01f);
    // Nineteen snapshots falling from 0.85; the decision adds a healthy-metrics
    // snapshot of about 0.68, so the total decline is about 0.17.
    for (int i = 0; i < 19; ++i)
        r.health_history.push_back({.timestamp_ms = 1, .health = 0.85f - 0.005f * static_cast<float>(i)});
    // These metrics equal the healthy defaults and would give NoAction by themselves. The decline
    // turns the returned action into a synthesis threshold one step up, 3 to 4, while
    // r.last_action stays no_action, so the return value and the regulator's own record differ.
    const auto a = decide(r, Metrics{.dao = 0.6f, .entropy = 2.0f, .ratio = 0.3f, .deviation = 0.2f});
    ASSERT_FALSE(r.catastrophic_events.empty());
    EXPECT_EQ(r.catastrophic_events.back().last_action_before_crash, "chronic_degradation");
    EXPECT_EQ(a.kind, ActionKind::SynthesisThreshold);
    EXPECT_EQ(a.new_min_cluster, 4u);
    EXPECT_EQ(a.severity, "warning");
    EXPECT_EQ(r.last_action, "no_action");
    // The next decision finds the chronic event among the newest ten: no second one.
    const size_t n = r.catastrophic_events.size();
    decide(r, Metrics{});
    size_t chronic = 0;
    for (const auto& e : r.catastrophic_events) chronic += e.last_action_before_crash == "chronic_degradation";
    EXPECT_EQ(chronic, 1u);
    EXPECT_GE(r.catastrophic_events.size(), n);
}

TEST(DaoRegulatorThreshold, MeanReversionAfterPatience) {
    auto r = dao_regulator::initial_regulator(0.01f);
    r.info_gain_threshold = 0.02f;
    r.info_gain_ema = 0.02f;
    // Four decisions leave the threshold alone. The fifth moves it from 0.02 to 0.019, 0.001
    // nearer to the 0.01 the regulator was created with, and sets the decision counter back to 0,
    // so the wait starts over.
    for (int i = 0; i < 4; ++i) decide(r, Metrics{});
    EXPECT_FLOAT_EQ(r.info_gain_threshold, 0.02f);
    decide(r, Metrics{});
    EXPECT_FLOAT_EQ(r.info_gain_threshold, 0.019f);
    EXPECT_EQ(r.decisions_since_threshold_change, 0u);
}

TEST(DaoRegulatorThreshold, BoundsNeverInvert) {
    // A start value of 0.5, fifty times the 0.01 of the other tests, must still give a lower bound
    // no higher than the upper one. The bounds are read before the smoothing call, and its result
    // must lie within them.
    auto r = dao_regulator::initial_regulator(0.5f);
    const auto b = dao_regulator::threshold_bounds(r);
    EXPECT_LE(b.lo, b.hi);
    testing::internal::CaptureStderr();
    const float out = dao_regulator::smooth_info_gain_threshold(r, 0.495f);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(out, b.lo);
    EXPECT_LE(out, b.hi);
}

TEST(DaoRegulatorTrend, CouplingTrendFigures) {
    auto r = dao_regulator::initial_regulator(0.01f);
    EXPECT_EQ(dao_regulator::coupling_trend(r, 10).total_coupling_events, 0u);
    // Far enough from 0 that the oldest event, 70 minutes or 4,200,000 ms back, does not wrap the
    // unsigned subtraction below.
    const uint64_t now = 10'000'000;
    for (auto [age, s] : {std::pair{70u, 0.5f}, {50u, 0.5f}, {30u, 1.0f}})
        r.coupling_events.push_back({.timestamp_ms = now - age * 60'000ull, .strength = s});
    const auto t = dao_regulator::coupling_trend(r, now);
    // (0.5 + 0.5 + 1.0) / 3 is 0.6667. The recent average is the same, so the trend is not
    // worsening; the last hour holds just the events 50 and 30 minutes old.
    EXPECT_NEAR(t.all_avg_strength, 0.6667f, 1e-4);
    EXPECT_NEAR(t.recent_avg_strength, 0.6667f, 1e-4);
    EXPECT_FALSE(t.is_worsening);
    EXPECT_EQ(t.recent_hour_density, 2u);
}
