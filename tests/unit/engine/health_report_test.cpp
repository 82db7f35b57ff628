// The health report's mode, hints, escalation and journal statistics.
#include <gtest/gtest.h>

#include <string>

#include "engine/health_report.hpp"

using namespace qvz;
using health_report::HealthReport;
using health_report::SystemMode;

namespace {

// A report that decide_mode rates Healthy, so a case can change one field and see its rule alone.
// Passed through finish_report it still carries one degradation/info hint, so a count of 1 in the
// hint tests means that no further hint was added.
HealthReport base_report() {
    HealthReport r;
    r.encoder.mode = "statistical";
    r.dao_metrics.dao_isomorphism_score = 1.0f;
    return r;
}

std::vector<std::string> severities(const HealthReport& r) {
    std::vector<std::string> out;
    for (const auto& h : r.action_hints) out.push_back(h.category + "/" + h.severity);
    return out;
}

}  // namespace

TEST(HealthReportMode, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(HealthReport&)> set;
        bool llm;
        SystemMode mode;
    };
    // Limits are strict: 100000 memories and a rate of 10 still count as healthy, 100001 is
    // overloaded. llm is the second argument of decide_mode; when true, a degradation reason no
    // longer matters. A score of 0.19 is misaligned, but not with the ml encoder.
    const Case cases[] = {
        {"fresh", [](HealthReport&) {}, false, SystemMode::Healthy},
        {"frozen beats drifting", [](HealthReport& r) { r.regulator.is_frozen = r.regulator.is_drifting = true; },
         false, SystemMode::Frozen},
        {"degraded", [](HealthReport& r) { r.encoder.degradation_reason = "x"; }, false, SystemMode::Degraded},
        {"degraded skipped with llm", [](HealthReport& r) { r.encoder.degradation_reason = "x"; }, true,
         SystemMode::Healthy},
        {"100000 not overloaded", [](HealthReport& r) { r.memory_stats.total_memories = 100000; }, false,
         SystemMode::Healthy},
        {"100001 overloaded", [](HealthReport& r) { r.memory_stats.total_memories = 100001; }, false,
         SystemMode::Overloaded},
        {"rate 10 not overloaded", [](HealthReport& r) { r.synthesis_journal.synthesis_rate_per_minute = 10.0f; },
         false, SystemMode::Healthy},
        {"misaligned", [](HealthReport& r) { r.dao_metrics.dao_isomorphism_score = 0.19f; }, false,
         SystemMode::Misaligned},
        {"ml never misaligned",
         [](HealthReport& r) {
             r.dao_metrics.dao_isomorphism_score = 0.19f;
             r.encoder.mode = "ml";
         },
         false, SystemMode::Healthy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HealthReport r = base_report();
        c.set(r);
        EXPECT_EQ(health_report::decide_mode(r, c.llm), c.mode);
    }
}

TEST(HealthReportHints, ThresholdsAndMerging) {
    // One tracker serves the builds below, as in a run of successive reports. A warning with the
    // same key in three builds running would come out as action_required, so keep builds with the
    // same warning apart when adding cases.
    health_report::AlertTracker tracker;
    auto build = [&tracker](std::function<void(HealthReport&)> set) {
        HealthReport r = base_report();
        set(r);
        health_report::finish_report(r, false, tracker, 1);
        return r;
    };
    EXPECT_EQ(severities(build([](HealthReport&) {})), std::vector<std::string>{"degradation/info"});
    EXPECT_EQ(build([](HealthReport& r) { r.gc_stats.observing_count = 20; }).action_hints.size(), 1u);
    // The gc hint is absent at 20, info at 100 and warning at 101. Index 0 works because it comes
    // ahead of the base degradation hint.
    EXPECT_EQ(severities(build([](HealthReport& r) { r.gc_stats.observing_count = 100; }))[0], "gc/info");
    EXPECT_EQ(severities(build([](HealthReport& r) { r.gc_stats.observing_count = 101; }))[0], "gc/warning");
    EXPECT_EQ(severities(build([](HealthReport& r) { r.memory_stats.low_quality_synthesis = 50; }))[0],
              "quality/info");
    EXPECT_EQ(build([](HealthReport& r) { r.memory_stats.low_quality_synthesis = 10; }).action_hints.size(), 1u);
    // Positive ratio exactly 0.3 / 0.8: no feedback hint.
    for (float ratio : {0.3f, 0.8f}) {
        auto r = build([ratio](HealthReport& r) {
            r.feedback_stats.total_feedback = 10;
            r.feedback_stats.negative_count = 3;
            r.feedback_stats.positive_ratio = ratio;
        });
        EXPECT_EQ(r.action_hints.size(), 1u) << ratio;
    }
    auto neg = build([](HealthReport& r) {
        r.feedback_stats.total_feedback = 10;
        r.feedback_stats.negative_count = 8;
        r.feedback_stats.positive_ratio = 0.2f;
    });
    EXPECT_EQ(neg.action_hints[0].message, "用户负面反馈占比偏高（正面率 20.0），共 8 条负面反馈");
    // Frozen and drifting: rows 8 then 9, no mode hint.
    auto fd = build([](HealthReport& r) { r.regulator.is_frozen = r.regulator.is_drifting = true; });
    EXPECT_EQ(severities(fd), (std::vector<std::string>{"degradation/action_required", "degradation/warning"}));

    // Same key, higher severity later: replaces in place.
    std::vector<health_report::ActionHint> dup = {{"gc", "info", "a", "same action"},
                                                  {"gc", "warning", "b", "same action"},
                                                  {"gc", "info", "c", "same action"}};
    // The hints share category and suggested action, and their different messages do not keep them
    // apart. The warning takes the place of the first info, and the later info is too low to
    // replace it, so message b remains.
    auto merged = health_report::merge_hints(dup);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].message, "b");
}

TEST(HealthReportHints, WarningEscalatesOnTheThirdReportInARow) {
    health_report::AlertTracker tracker;
    auto build = [&tracker](uint64_t observing) {
        HealthReport r = base_report();
        r.gc_stats.observing_count = observing;
        health_report::finish_report(r, false, tracker, 1);
        return r.action_hints[0];
    };
    EXPECT_EQ(build(150).severity, "warning");
    EXPECT_EQ(build(150).severity, "warning");
    const auto third = build(150);
    EXPECT_EQ(third.severity, "action_required");
    EXPECT_TRUE(third.message.ends_with(" [该告警已持续存在，级别提升]"));
    EXPECT_EQ(third.suggested_action, "考虑缩短 GC 间隔或手动触发一次 GC 清理 该问题已持续存在，请优先处理。");
    build(0);  // a report without it resets the count
    EXPECT_EQ(build(150).severity, "warning");

    // A blank action gets the persistence text alone.
    health_report::AlertTracker t2;
    // Stands for two earlier reports. The action is blank, so the key is made from category and
    // message, x:m, and this call is the third in a row.
    t2.counts["x:m"] = 2;
    std::vector<health_report::ActionHint> hints = {{"x", "warning", "m", "  "}};
    health_report::escalate(hints, t2);
    EXPECT_EQ(hints[0].suggested_action, "该问题已持续存在，请优先处理。");
}

TEST(HealthReportHints, KeyCountsCharacters) {
    // The action has 22 characters and is cut to 20. In UTF-8 each of these takes three bytes, so
    // a cut by bytes would give a shorter key or split a character.
    health_report::ActionHint h{"gc", "info", "消息", "一二三四五六七八九十一二三四五六七八九十多余"};
    EXPECT_EQ(health_report::alert_key(h), "gc:一二三四五六七八九十一二三四五六七八九十");
    h.suggested_action = " ";
    EXPECT_EQ(health_report::alert_key(h), "gc:消息");
}

TEST(HealthReportJournal, RateAndRecentEvents) {
    std::vector<health_report::SynthesisEvent> entries;
    // One entry per minute from 0 to 24: 25 entries over 24 minutes give a rate of about 1.04. The
    // ten recent events start with the newest, and the arguments 40 and 10 give a success rate of
    // 1 - 10 / 40.
    for (int i = 0; i < 25; ++i)
        entries.push_back({.synthesis_id = std::to_string(i), .timestamp_ms = 60'000ull * static_cast<uint64_t>(i)});
    auto s = health_report::journal_stats(entries, 40, 10);
    ASSERT_EQ(s.recent_events.size(), 10u);
    EXPECT_EQ(s.recent_events[0].synthesis_id, "24");
    EXPECT_NEAR(s.synthesis_rate_per_minute, 25.0f / 24.0f, 1e-5);
    EXPECT_FLOAT_EQ(s.success_rate, 0.75f);
    // Same time stamps, or a clock set back: no rate.
    std::vector<health_report::SynthesisEvent> back = {{.timestamp_ms = 5000}, {.timestamp_ms = 1000}};
    EXPECT_EQ(health_report::journal_stats(back, 0, 0).synthesis_rate_per_minute, 0.0f);
    EXPECT_EQ(health_report::journal_stats(back, 0, 0).success_rate, 1.0f);
}

TEST(HealthReportBudget, RefreshedDefaults) {
    auto b = complexity_budget::initial_budget();
    // Cleared so that the check for a value above 0 proves the refresh sets it.
    b.generated_at_ms = 0;
    health_report::update_complexity_budget(b, complexity_budget::max_chain_depth(b));
    EXPECT_EQ(b.module_count, 20u);
    EXPECT_EQ(b.max_dependency_depth, 5u);
    // 0.625 is 5 / 8, the depth against the limit printed below; the modules' share, 20 / 35, is
    // lower at about 0.571.
    EXPECT_FLOAT_EQ(b.budget_consumed, 0.625f);
    EXPECT_NEAR(b.maintainability_score, 0.42321426f, 1e-6);
    EXPECT_GT(b.generated_at_ms, 0u);
    b.causal_chains.clear();
    // With no causal chains the depth still comes out as 5.
    EXPECT_EQ(complexity_budget::max_chain_depth(b), 5u);
    const auto v = health_report::complexity_budget_json(complexity_budget::initial_budget());
    // Compared as text, so key order counts. The long decimal is 0.4 stored as a float and printed
    // as a double.
    EXPECT_EQ(json::to_string(*v.find("budget_limit")),
              R"({"max_cross_deps":70,"max_dependency_depth":8,"max_modules":35,"max_public_api":350,)"
              R"("min_maintainability_score":0.4000000059604645})");
}
