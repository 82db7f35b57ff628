// The explained recall: relation kinds between hits, count settings, the
// bounded audit queue, and whole recalls over a small store (contributions,
// cancellation, the injection of associated memories).
#include "enrich/enrich_recall.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "memory_fixtures.hpp"
#include "store/lifecycle.hpp"
#include "test_support.hpp"

using namespace qvz;
using enrich_recall::EnrichRecallInput;
using memory_types::Memory;
using test::make_memory;
using test::ScopedEnv;

namespace {

// The parse result is dereferenced without a check, so created must be a valid RFC 3339 text.
Memory at(std::string id, std::string content, std::optional<std::string> project, const char* created) {
    Memory m = make_memory(std::move(id), std::move(content), std::move(project));
    m.created_at = *datetime::parse_rfc3339(created);
    return m;
}

}  // namespace

// Each case puts a first and b second and checks the text given to a. The direction counts for
// crystallisation, so the same pair appears twice with its sides swapped.
TEST(EnrichRelations, EachKindAndItsText) {
    struct Case {
        const char* name;
        Memory a, b;
        // Empty when the two memories have nothing to relate them.
        std::optional<std::string> why_a;
    };
    // These two are also ten seconds apart in one project, so the case shows the shared event
    // being named rather than the shared period.
    Memory ev_a = at("a", "one", "p", "2024-01-01T00:00:00Z"), ev_b = at("b", "two", "p", "2024-01-01T00:00:10Z");
    ev_a.event_id = ev_b.event_id = "trip";
    Memory src_a = at("a", "one", std::nullopt, "2024-01-01T00:00:00Z"), src_b = at("b", "two", std::nullopt, "2024-01-01T00:00:00Z");
    // The link is stored on one side, the product. The other memory's text has to be worked out
    // from its neighbour's source list.
    src_a.source_ids = {"b"};
    // No project is set, so nothing but the two equal, empty event ids could relate this pair, and
    // the expected answer is no relation.
    Memory empty_ev_a = at("a", "one", std::nullopt, "2024-01-01T00:00:00Z"), empty_ev_b = empty_ev_a;
    empty_ev_a.event_id = empty_ev_b.event_id = "";
    empty_ev_b.id = "b";
    // The time cases sit around the limits: 59 s is written in seconds, 61 s becomes 61 / 60 = 1
    // minute, and 3600 s is no longer the same period and falls back to the project. In the
    // minutes case a is the later one, so the gap has no sign. Years 1 to 9999 span more than a
    // 64-bit count of nanoseconds can hold, about 292 years each way. The artifact is matched
    // without regard to case and shown in lower case.
    std::vector<Case> cases = {
        {"event", ev_a, ev_b, "与结果内另一条同属一次经历（event_id=trip）"},
        {"A crystallised from B", src_a, src_b, "结果内另一条是它的结晶来源"},
        {"B crystallised from A", src_b, src_a, "结果内另一条由它结晶而来"},
        {"shared artifact", at("a", "fix in Main.rs now", std::nullopt, "2024-01-01T00:00:00Z"),
         at("b", "main.rs panics", std::nullopt, "2024-01-01T00:00:00Z"), "与结果内另一条共享「main.rs」（系统从正文识别）"},
        {"same period, seconds", at("a", "one", "p", "2024-01-01T00:00:00Z"), at("b", "two", "p", "2024-01-01T00:00:59Z"),
         "与结果内另一条同属「p」的同一时段（相隔 59 秒）"},
        {"same period, minutes", at("a", "one", "p", "2024-01-01T00:01:01Z"), at("b", "two", "p", "2024-01-01T00:00:00Z"),
         "与结果内另一条同属「p」的同一时段（相隔约 1 分钟）"},
        {"an hour apart", at("a", "one", "p", "2024-01-01T00:00:00Z"), at("b", "two", "p", "2024-01-01T01:00:00Z"),
         "与结果内另一条同属项目「p」"},
        {"far apart in time", at("a", "one", "p", "0001-01-01T00:00:00Z"), at("b", "two", "p", "9999-01-01T00:00:00Z"),
         "与结果内另一条同属项目「p」"},
        {"other projects", at("a", "one", "p", "2024-01-01T00:00:00Z"), at("b", "two", "q", "2024-01-01T00:00:00Z"),
         std::nullopt},
        {"empty event ids", empty_ev_a, empty_ev_b, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<Memory> list{c.a, c.b};
        EXPECT_EQ(enrich_recall::in_result_relations(list)[0], c.why_a) << c.name;
    }
}

// The first memory has two possible partners: one near in time, listed first, and one from the
// same event, listed last. The event must win, so the choice goes by kind of relation and not by
// position in the list.
TEST(EnrichRelations, SmallestKindWinsAndALoneHitHasNone) {
    Memory a = at("a", "one", "p", "2024-01-01T00:00:00Z");
    a.event_id = "e";
    Memory same_project = at("b", "two", "p", "2024-01-01T00:00:05Z");
    Memory same_event = at("c", "three", "q", "2024-01-01T00:00:00Z");
    same_event.event_id = "e";
    std::vector<Memory> list{a, same_project, same_event};
    auto why = enrich_recall::in_result_relations(list);
    EXPECT_EQ(why[0], "与结果内另一条同属一次经历（event_id=e）");
    // The second memory has no event id and the third is in another project, which leaves the
    // first, five seconds away.
    EXPECT_EQ(why[1], "与结果内另一条同属「p」的同一时段（相隔 5 秒）");
    EXPECT_EQ(enrich_recall::in_result_relations(std::vector<Memory>{a})[0], std::nullopt);
}

// Zero counts as unusable, like text, a sign of minus or a fraction, and gives the default 7.
// Spaces around the number and a leading plus are accepted, so " 50 " and "+50" both give 50.
TEST(EnrichSettings, CountsFallBackToTheirDefault) {
    const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
        {std::nullopt, 7}, {"", 7}, {"0", 7}, {"abc", 7}, {"-3", 7}, {"1.5", 7}, {" 50 ", 50}, {"+50", 50}, {"3", 3}};
    for (const auto& [value, want] : cases) {
        ScopedEnv env("QVZ_DEEP_CANDIDATES", value);
        EXPECT_EQ(enrich_recall::env_count("QVZ_DEEP_CANDIDATES", 7), want) << value.value_or("<unset>");
    }
}

// The cell wraps the same store that the fixture fills, so a recall through the cell sees what a
// test added, and the audit queue can be read straight from the store.
class EnrichRecallStore : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        cell_ = std::make_shared<server_state::StoreCell>(store_);
    }
    EnrichRecallInput input(std::string query, uint64_t top_k = 5) {
        EnrichRecallInput in;
        // Copied here because the next line moves the parameter away; in the other order the query
        // would be taken from a moved-from string.
        in.query = query;
        in.search_text = std::move(query);
        in.cancel = std::make_shared<std::atomic<bool>>(false);
        in.store = cell_;
        in.top_k = top_k;
        return in;
    }
    // Returns a copy made while the guard is still held, so callers can inspect it without the
    // lock.
    std::vector<memory_store::AuditEventInput> audit_queue() {
        auto g = sync::mutex_lock_or_recover(store_->pending_audit_events.lock);
        return store_->pending_audit_events.value;
    }
    std::shared_ptr<server_state::StoreCell> cell_;
};

// With the semantic path off and a deep weight of 0, the fast path is the sole source of score, so
// each item's numbers can be computed from its fast rank.
TEST_F(EnrichRecallStore, ContributionsFollowTheFastRanksWithoutASemanticPath) {
    ScopedEnv semantic("QVZ_SEMANTIC_PATH", "0");
    add(make_memory("m1", "alpha gamma alpha"));
    add(make_memory("m2", "alpha beta"));
    add(make_memory("m3", "unrelated words"));
    EnrichRecallInput in = input("alpha");
    // The input is moved into the call, so a second owner of the flag is kept to read it
    // afterwards.
    auto cancel = in.cancel;
    auto out = enrich_recall::enrich_fused_recall(std::move(in));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(cancel->load());  // set by the body when it ends
    ASSERT_GE(out->items.size(), 1u);
    EXPECT_EQ(out->semantic_path_hits, 0u);
    EXPECT_EQ(out->weights.deep, 0.0f);
    for (size_t i = 0; i < out->items.size(); ++i) {
        const auto& it = out->items[i];
        EXPECT_EQ(it.rank, i + 1);
        ASSERT_TRUE(it.fast_rank);
        // Reciprocal rank with a constant of 60: fast rank 1 gives 1 / 61, about 0.0164, and rank
        // 2 gives 1 / 62, about 0.0161.
        EXPECT_FLOAT_EQ(it.fast_contrib, 1.0f / (60.0f + static_cast<float>(*it.fast_rank)));
        EXPECT_EQ(it.deep_contrib, 0.0f);
        EXPECT_EQ(it.semantic_rank, std::nullopt);
        EXPECT_FLOAT_EQ(it.fused_contrib, it.score);
        EXPECT_EQ(it.hit_paths.front(), "fast");
    }
    // Normalised scores are relative to the best hit, which therefore gets exactly 1 however small
    // its raw score is.
    EXPECT_EQ(out->memories.front().score_norm, 1.0f);
    auto events = audit_queue();
    // One recall leaves one event. It carries the length of the query, 5 for alpha, and lists the
    // affected ids with the top hit first.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "retrieval_executed");
    EXPECT_EQ(events[0].metadata.at("query_length"), "5");
    EXPECT_EQ(events[0].metadata.at("items_total"), std::to_string(out->items.size()));
    EXPECT_EQ(events[0].affected_ids.front(), out->items.front().id);
}

// The flag is already set when the recall starts. The caller gets an error rather than a partial
// result, and no audit event is left for a recall that did not finish.
TEST_F(EnrichRecallStore, ACancelledRecallEndsEarlyAndQueuesNothing) {
    add(make_memory("m1", "alpha"));
    EnrichRecallInput in = input("alpha");
    in.cancel->store(true);
    auto out = enrich_recall::enrich_fused_recall(std::move(in));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "cancelled");
    EXPECT_TRUE(audit_queue().empty());
    // The read side was given back.
    EXPECT_TRUE(sync::try_write(cell_->lock).owns_lock());
}

// The hit shares event e1 with two memories whose texts lack the query word, so association is
// their one way into the result. One of them is suppressed and must not take the slot.
TEST_F(EnrichRecallStore, InjectsOnlyActiveAssociatedMemories) {
    ScopedEnv semantic("QVZ_SEMANTIC_PATH", "0");
    ScopedEnv inject("QVZ_ASSOC_INTO_RESULTS", "1");
    // Enough better matches that the fast path (2 × top k candidates) never
    // lists the two event members itself.
    Memory hit = make_memory("hit", "alpha alpha report");
    hit.event_id = "e1";
    add(hit);
    // With the hit this makes 11 matches for the 2 × 4 = 8 candidates of the fast path.
    for (int i = 0; i < 10; ++i) add(make_memory("f" + std::to_string(i), "alpha filler " + std::to_string(i)));
    Memory suppressed = make_memory("sup", "zzz one");
    suppressed.event_id = "e1";
    Memory kept = make_memory("kept", "zzz two");
    kept.event_id = "e1";
    add(suppressed);
    add(kept);
    memory_store::mark_suppressed(*store_, "sup", 1);
    // top k 4: min(4 ÷ 4, 3) = 1 slot.
    auto out = enrich_recall::enrich_fused_recall(input("alpha", 4));
    ASSERT_TRUE(out) << out.error();
    // Three fused hits plus the one injected memory: an injection replaces the tail and does not
    // lengthen the list beyond top k.
    ASSERT_EQ(out->memories.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& m : out->memories) ids.push_back(m.id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "sup"), 0);
    const auto& injected = out->memories.back();
    ASSERT_EQ(injected.id, "kept");
    EXPECT_EQ(injected.why, "记录层关联补全（由已召回记忆必然关联）");
    // The score is derived from the last fused hit, at index 2, and lies 1 % below it, so the list
    // stays in descending order.
    EXPECT_FLOAT_EQ(injected.score, 0.99f * out->memories[2].score);
    // The fused hits were cut to make room; their items were not.
    EXPECT_EQ(out->items.size(), 4u);
}

// Events 0, 1 and 2 fill a queue with a limit of 3. The fourth pushes out 0, which leaves 1, 2 and
// new in order of arrival.
TEST_F(EnrichRecallStore, AFullAuditQueueDropsItsOldestEvent) {
    for (int i = 0; i < 3; ++i) {
        memory_store::AuditEventInput e;
        e.description = std::to_string(i);
        enrich_recall::queue_audit_event(*store_, e, 3);
    }
    memory_store::AuditEventInput last;
    last.description = "new";
    // Capture starts once the queue is full, so the compared text is the output of the one call
    // that overflows it.
    testing::internal::CaptureStderr();
    enrich_recall::queue_audit_event(*store_, last, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[QVZ·审计] 待写队列已达上限 3，丢弃最旧一条（后台 flush 落后）\n");
    auto q = audit_queue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q.front().description, "1");
    EXPECT_EQ(q.back().description, "new");
}
