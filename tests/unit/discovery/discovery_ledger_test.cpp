// The discovery ledger file, its day roll and suppression, the settings
// readers and the drift-state reader.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/discovery_api.hpp"
#include "test_support.hpp"

using namespace qvz;
using discovery::DiscoveryLedger;

TEST(DiscoveryLedger, FileRoundTripAndDefaults) {
    test::TempDir dir;
    DiscoveryLedger fresh = discovery::load_ledger(dir.path());
    // A missing file is not an error: it loads as the default ledger.
    EXPECT_EQ(fresh, DiscoveryLedger{});
    fresh.roll_to_today();
    discovery::save_ledger(dir.path(), fresh);
    // The expected text takes the date from the ledger itself, so the test does not depend on the
    // day it runs. It also pins key order, indent and the absence of a final newline.
    EXPECT_EQ(test::read_file(dir.path() / "discovery_ledger.json"),
              "{\n  \"date\": \"" + fresh.date +
                  "\",\n  \"shown_today\": 0,\n  \"pending_gua\": {},\n  \"by_gua\": {},\n  \"version\": 1\n}");

    struct Case {
        std::string text;
        bool readable;
    };
    // An unfamiliar version number is still readable. Refused are a repeated key, a negative
    // streak, 4294967296 (one above the 32-bit unsigned maximum), a number where a name belongs,
    // and text after the closing brace.
    const std::vector<Case> cases{
        {R"({"date":"2020-01-01","shown_today":3,"pending_gua":{"m":"乾"},"version":7})", true},
        {R"({"date":"a","date":"b"})", false},
        {R"({"by_gua":{"乾":{"ignored_streak":-1}}})", false},
        {R"({"by_gua":{"乾":{"ignored_streak":4294967296}}})", false},
        {R"({"pending_gua":{"m":1}})", false},
        {"{} x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(discovery::ledger_from_json(c.text).has_value(), c.readable) << c.text;

    test::write_file(dir.path() / "discovery_ledger.json",
                     R"({"date":"2020-01-01","shown_today":3,"pending_gua":{"a":"乾","b":"坤"},)"
                     R"("by_gua":{"乾":{"ignored_streak":2}},"version":7})");
    DiscoveryLedger old = discovery::load_ledger(dir.path());
    // The stored date is in the past, so the roll sets shown_today from 3 to 0 and empties the
    // pending entries. The feedback streaks and the version are not daily data and must survive.
    old.roll_to_today();
    EXPECT_EQ(old.shown_today, 0u);
    EXPECT_TRUE(old.pending_gua.empty());
    EXPECT_EQ(old.by_gua.at("乾").ignored_streak, 2u);
    EXPECT_EQ(old.version, 7u);
    // A file of blanks also loads as the default ledger.
    test::write_file(dir.path() / "discovery_ledger.json", "  \n ");
    EXPECT_EQ(discovery::load_ledger(dir.path()), DiscoveryLedger{});
}

TEST(DiscoveryLedger, SuppressionAndSettings) {
    DiscoveryLedger l;
    // The default limit is 3 and is inclusive: a streak of 2 still shows, 3 suppresses. The empty
    // name is exempt even with a streak of 9.
    l.by_gua["乾"].ignored_streak = 2;
    l.by_gua[""].ignored_streak = 9;
    EXPECT_FALSE(l.is_gua_suppressed("乾"));
    l.by_gua["乾"].ignored_streak = 3;
    EXPECT_TRUE(l.is_gua_suppressed("乾"));
    EXPECT_FALSE(l.is_gua_suppressed(""));
    // Showing the same memory twice counts twice, but there is one pending entry for each memory,
    // so the later "b" replaces "a".
    l.record_shown("m", "a");
    l.record_shown("m", "b");
    EXPECT_EQ(l.shown_today, 2u);
    EXPECT_EQ(l.pending_gua.at("m"), "b");

    // Zero, non-numbers, a leading blank and negatives fall back to the default 3. A leading plus
    // sign is accepted, as the next case shows.
    for (const char* v : {"0", "abc", " 5", "-1"}) {
        test::ScopedEnv cap("QVZ_DISCOVERY_DAILY_CAP", v);
        EXPECT_EQ(discovery::daily_cap(), 3u) << v;
    }
    test::ScopedEnv cap("QVZ_DISCOVERY_DAILY_CAP", "+5");
    EXPECT_EQ(discovery::daily_cap(), 5u);
    test::ScopedEnv decay("QVZ_DISCOVERY_IGNORE_DECAY", "0");
    EXPECT_EQ(discovery::ignore_decay(), 3u);
    // Out-of-range values are replaced by the default, not clamped: 1.5 gives 0.35 rather than 1.
    test::ScopedEnv rel("QVZ_DISCOVERY_RELEVANCE_MIN", "1.5");
    EXPECT_FLOAT_EQ(discovery::relevance_min(), 0.35f);
    test::ScopedEnv stale("QVZ_DISCOVERY_STALE_DAYS", "-2");
    EXPECT_EQ(discovery::stale_days(), 7);
}

TEST(DiscoveryLedger, ParallelFeedbackKeepsEveryCount) {
    test::TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each call has to read the ledger, raise the count and write it back. If two threads
            // overlapped in that sequence an update would be lost, and the total would fall below
            // 8 × 10 = 80.
            for (int i = 0; i < 10; ++i)
                discovery_api::discovery_feedback_task(dir.path(), "", "乾", discovery_api::FeedbackKind::NotInterested);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(discovery::load_ledger(dir.path()).by_gua.at("乾").not_interested_total, 80u);
}

TEST(DiscoveryLedger, DriftStateReader) {
    auto empty = discovery::drift_state_from_json("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->pending_events.empty());
    EXPECT_FALSE(empty->active_gua);
    // Timestamps must be integers and explore_beats must not be negative. One bad field makes the
    // whole state unreadable instead of being skipped.
    EXPECT_FALSE(discovery::drift_state_from_json(R"({"pending_events":[{"timestamp":1.5}]})"));
    EXPECT_FALSE(discovery::drift_state_from_json(R"({"explore_beats":-1})"));
    // A null active_gua, a whole number for the magnitude and an unknown key are all accepted.
    auto full = discovery::drift_state_from_json(
        R"({"last_drift":0.5,"active_gua":null,"pending_events":[{"dominant_gua_after":"坎","drift_magnitude":1}],"extra":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pending_events.size(), 1u);
    EXPECT_EQ(full->pending_events[0].dominant_gua_after, std::optional<std::string>("坎"));
}
