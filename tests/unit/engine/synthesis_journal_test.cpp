/*
 * Exercises a bounded log of synthesis events and the statistics drawn from it. Free functions
 * change a plain journal object: record_synthesis appends an event with a time given by the
 * caller, record_hit adds a recall's relevance to the event with that id, and mark_low_quality
 * flags it directly. summary reads the journal and summary_to_json turns that into the report.
 * Totals go on counting after old events have dropped out.
 */
#include "engine/synthesis_journal.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qvz::synthesis_journal;

namespace {

// Filled by position: 3 is the member count, 0.9 the confidence and 7 the trigram index, as the
// JSON test shows.
SynthesisJournalRequest request(std::string id) {
    return SynthesisJournalRequest{std::move(id), "luoshu_auto", "承载基础", {"a", "b", "c"}, 3, 0.9f, 7};
}

}  // namespace

TEST(SynthesisJournal, KeepsTheNewestThousandAndCountsEveryAppend) {
    SynthesisJournal j;
    // Times run from 1000 to 2000 ms. The last append pushes out s0, so the kept events span 1001
    // to 2000, which gives the 999 ms used below.
    for (int i = 0; i < 1001; ++i) record_synthesis(j, request("s" + std::to_string(i)), 1000 + i);
    EXPECT_EQ(j.events.size(), 1000u);
    EXPECT_EQ(j.events.front().synthesis_id, "s1");
    auto s = summary(j);
    EXPECT_EQ(s.total_synthesis, 1001u);
    ASSERT_EQ(s.recent_events.size(), 10u);
    EXPECT_EQ(s.recent_events.front().synthesis_id, "s1000");
    EXPECT_EQ(s.recent_events.back().synthesis_id, "s991");
    // 1000 events over 999 ms.
    EXPECT_FLOAT_EQ(s.synthesis_rate_per_minute, 1000.0f / (999.0f / 60000.0f));

    // A hit or mark for an aged-out id changes nothing.
    record_hit(j, "s0", 0.0f);
    record_hit(j, "s0", 0.0f);
    record_hit(j, "s0", 0.0f);
    mark_low_quality(j, "s0");
    EXPECT_EQ(j.low_quality_count, 0u);
}

TEST(SynthesisJournal, EmptyAndSameMillisecondGiveNoRate) {
    SynthesisJournal j;
    auto empty = summary(j);
    EXPECT_EQ(empty.success_rate, 1.0f);
    EXPECT_EQ(empty.synthesis_rate_per_minute, 0.0f);
    record_synthesis(j, request("a"), 5);
    EXPECT_EQ(summary(j).synthesis_rate_per_minute, 0.0f);
    // Two events in the same millisecond span zero time; the rate stays 0 instead of dividing by
    // it.
    record_synthesis(j, request("b"), 5);
    EXPECT_EQ(summary(j).synthesis_rate_per_minute, 0.0f);
}

TEST(SynthesisJournal, LowQualityOnlyFromTheThirdLowRecallAndNeverCleared) {
    SynthesisJournal j;
    record_synthesis(j, request("a"), 1);
    record_hit(j, "a", 0.1f);
    record_hit(j, "a", 0.1f);
    EXPECT_FALSE(j.events[0].low_quality);  // two recalls do not judge
    record_hit(j, "a", 0.1f);
    EXPECT_TRUE(j.events[0].low_quality);
    EXPECT_EQ(j.events[0].hit_count, 3u);
    EXPECT_NEAR(j.events[0].avg_relevance, 0.1f, 1e-6);
    // The average rises to (0.3 + 1.0) / 4 = 0.325, yet the mark stays.
    record_hit(j, "a", 1.0f);  // a good recall later keeps the mark, counted once
    record_hit(j, "a", 0.0f);
    EXPECT_TRUE(j.events[0].low_quality);
    EXPECT_EQ(j.low_quality_count, 1u);
    mark_low_quality(j, "a");
    EXPECT_EQ(j.low_quality_count, 1u);

    record_synthesis(j, request("b"), 2);
    record_hit(j, "b", 0.9f);
    record_hit(j, "b", 0.9f);
    record_hit(j, "b", 0.9f);
    EXPECT_FALSE(j.events[1].low_quality);
    mark_low_quality(j, "b");
    EXPECT_EQ(j.low_quality_count, 2u);
    // Both events are marked, by recalls or by hand, so the rate is 1 - 2/2 = 0.
    EXPECT_FLOAT_EQ(summary(j).success_rate, 0.0f);
}

TEST(SynthesisJournal, SummaryJsonKeepsTheReportKeyOrder) {
    SynthesisJournal j;
    record_synthesis(j, request("a"), 42);
    // Compared as text, because a parsed comparison would miss a changed key order or 0.9f printed
    // with its float error.
    const std::string text = qvz::json::to_string(summary_to_json(summary(j)));
    EXPECT_EQ(text,
              R"({"total_synthesis":1,"low_quality_count":0,"synthesis_rate_per_minute":0.0,"recent_events":[)"
              R"({"synthesis_id":"a","trigger_source":"luoshu_auto","bagua_category":"承载基础","bagua_index":7,)"
              R"("source_ids":["a","b","c"],"confidence":0.9,"member_count":3,"timestamp_ms":42,"hit_count":0,)"
              R"("avg_relevance":0.0,"low_quality":false}],"success_rate":1.0})");
}
