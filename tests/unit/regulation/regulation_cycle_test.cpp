// The regulation cycle on a real store folder: the gate, the heartbeat and
// the quarantine and feedback loop with a journal that flags syntheses.
#include <gtest/gtest.h>

#include "audit/user_feedback.hpp"

#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "memory_fixtures.hpp"
#include "regulation/regulation_cycle.hpp"
#include "regulation/regulation_hooks.hpp"
#include "test_support.hpp"

using namespace qvz;
using memory_store::MemoryStore;
using memory_types::Memory;
namespace rc = qvz::regulation_cycle;
namespace rh = qvz::regulation_hooks;

namespace {

// Copies each audit event into a vector the fixture owns, so a test can check which events a cycle
// raised, in which order and for which ids. The pointer is borrowed: nothing may be recorded
// through it once that vector is gone.
class RecordingAudit : public memory_store::AuditOps {
public:
    explicit RecordingAudit(std::vector<memory_store::AuditEventInput>* out) : out_(out) {}
    void record_event(const memory_store::AuditEventInput& e) override { out_->push_back(e); }

private:
    std::vector<memory_store::AuditEventInput>* out_;
};

// A journal with flags, standing in for the synthesis subsystem's.
struct FakeJournal {
    std::vector<health_report::SynthesisEvent> entries;
    // Kept apart from the flags in the entries: neither flag() nor the hooks below change it, so
    // journal_counts reports 0 unless a test sets it.
    uint64_t low_quality = 0;
};

class RegulationCycleTest : public testing::Test {
protected:
    void SetUp() override {
        store_ = test::open_store_quietly(dir_.path());
        store_->audit.value = std::make_unique<RecordingAudit>(&events_);
        // This is a reference to shared state, not a copy: what is set here is what the cycle
        // calls. The lambdas capture the fixture, so they must not outlive it.
        rh::Hooks& h = rh::hooks();
        // Hands out a copy, so code walking the result may remove entries or change flags in the
        // journal meanwhile without disturbing its own walk.
        h.journal_entries = [this](MemoryStore&) { return journal_.entries; };
        h.journal_counts = [this](MemoryStore&) {
            return rh::JournalCounts{journal_.entries.size(), journal_.low_quality};
        };
        // Removes every entry with the id; an unknown id changes nothing.
        h.journal_remove_entry = [this](MemoryStore&, const std::string& id) {
            std::erase_if(journal_.entries, [&id](const auto& e) { return e.synthesis_id == id; });
        };
        // Answers true only if a flag really changed. Setting a flag to the value it already has,
        // or naming an id without an entry, gives false.
        h.journal_set_low_quality = [this](MemoryStore&, const std::string& id, bool flag) {
            for (auto& e : journal_.entries)
                if (e.synthesis_id == id && e.low_quality != flag) {
                    e.low_quality = flag;
                    return true;
                }
            return false;
        };
    }
    // A fresh Hooks also drops whatever a single test installed on top of SetUp, such as its own
    // counting hook, before the captured objects go away.
    void TearDown() override { rh::hooks() = rh::Hooks{}; }

    // A failed ASSERT here only leaves this helper, not the calling test, which goes on without
    // the memory.
    void add(Memory m) {
        memory_store::MemoryStoreOps ops(*store_);
        ASSERT_TRUE(ops.save_memory(m).has_value());
    }
    Memory synthesis(const std::string& id) {
        Memory m = test::make_memory(id, "合成 " + id);
        m.memory_type = memory_types::MemoryType::Synthesis;
        return m;
    }
    void flag(const std::string& id) { journal_.entries.push_back({.synthesis_id = id, .low_quality = true}); }
    // Ids in the order of the cached list, so comparing with a vector checks the order as well as
    // the membership.
    std::vector<std::string> live_ids() {
        std::vector<std::string> out;
        auto snap = memory_store::load_cached(store_->cache, *store_->persistence);
        for (const auto& m : **snap) out.push_back(m->id);
        return out;
    }
    // Reads the archive through the persistence layer at each call, in stored order: a memory
    // archived later comes after those already there.
    std::vector<std::string> archive_ids() {
        std::vector<std::string> out;
        auto list = persistence_json::load_archive(*store_->persistence);
        for (const auto& m : *list) out.push_back(m.id);
        return out;
    }
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.event_type);
        return out;
    }
    // Returns the id that record_feedback gives back, which the override test uses to find a
    // record's line in the feedback file.
    std::string feedback(std::string id, std::string memory_id, user_feedback::FeedbackType type,
                         user_feedback::FeedbackTarget target) {
        user_feedback::FeedbackRecord r;
        r.id = std::move(id);
        r.memory_id = std::move(memory_id);
        r.feedback_type = type;
        r.target_type = target;
        return user_feedback::manager_of(*store_)->record_feedback(std::move(r)).value();
    }
    std::vector<user_feedback::FeedbackRecord> records() { return user_feedback::manager_of(*store_)->recent_records(); }
    // Runs f with stderr captured and keeps the text in last_err_, replacing that of the call
    // before. GoogleTest allows one stderr capture at a time, so calls must not be nested. The
    // result of f is dropped; a test that needs it assigns it inside the lambda.
    template <class F>
    void quiet(F&& f) {
        testing::internal::CaptureStderr();
        f();
        last_err_ = testing::internal::GetCapturedStderr();
    }

    // Declared before the store so that it is destroyed after it: the folder still exists while
    // the store goes away.
    test::TempDir dir_;
    std::shared_ptr<MemoryStore> store_;
    std::vector<memory_store::AuditEventInput> events_;
    FakeJournal journal_;
    std::string last_err_;
};

}  // namespace

TEST_F(RegulationCycleTest, GateAndHeartbeat) {
    {
        // The inner braces end the write lock before the cycle is run.
        auto g = sync::rwlock_write_or_recover(store_->regulator.lock);
        store_->regulator.value.auto_regulate = false;
    }
    EXPECT_FALSE(rc::run_self_regulation(*store_));
    EXPECT_EQ(store_->regulator_heartbeat.value.run_count, 0u);

    store_->regulator.value.auto_regulate = true;
    std::optional<dao_regulator::RegulatorAction> a;
    quiet([&] { a = rc::run_self_regulation(*store_); });
    ASSERT_TRUE(a);  // an empty store still decides
    EXPECT_EQ(store_->regulator_heartbeat.value.run_count, 1u);
    EXPECT_EQ(store_->regulator_heartbeat.value.last_action, rc::heartbeat_text(*a));
    // Within the interval: skipped.
    EXPECT_FALSE(rc::run_self_regulation(*store_));
    // A clock that went back before the last decision counts as due.
    store_->regulator.value.last_regulation_ms = datetime::now_unix_millis_u64() + 3'600'000;
    // The last decision now lies an hour ahead. Waiting for the clock to catch up would silence
    // the regulator for that hour and the interval on top.
    quiet([&] { a = rc::run_self_regulation(*store_); });
    EXPECT_TRUE(a);
    // Three calls were made with the gate open, and the skipped one left no trace in the
    // heartbeat: 1 + 0 + 1 = 2.
    EXPECT_EQ(store_->regulator_heartbeat.value.run_count, 2u);
}

// The timer's cycle walks a snapshot without the store's lock, and hands
// the figures to the cycle it then runs under the lock: a write landing
// while the snapshot is held is kept and leaves the held list as it was, and
// the cycle decides on the figures it was given, not on a walk of its own.
TEST_F(RegulationCycleTest, CycleDecidesOnAScanMadeBesideAWrite) {
    for (const char* id : {"a", "b", "c"}) {
        Memory m = test::make_memory(id, std::string("记忆 ") + id);
        m.luoshu_vector = memory_types::LuoshuVector{};
        m.bagua_index = 2;
        add(m);
    }
    // Shares ownership of the list as it is now, with a, b and c; the write that follows must
    // produce a new view and not touch this one.
    auto held = memory_store::load_cached(store_->cache, *store_->persistence);
    ASSERT_TRUE(held);
    add(test::make_memory("late", "写在遍历之时"));
    const rc::StoreScan scan = rc::scan_memories(**held, datetime::now_utc());
    EXPECT_EQ((*held)->size(), 3u);
    EXPECT_EQ(live_ids(), (std::vector<std::string>{"a", "b", "c", "late"}));
    // The scan covers the held list, so "late" is not counted: three active memories, all three in
    // slot 2 of the histogram, as bagua_index was set above.
    EXPECT_EQ(scan.active, 3u);
    EXPECT_EQ(scan.histogram[2], 3u);
    // Lets go of the list before the cycle runs. The inner pointer is empty from here on, so held
    // must not be read again.
    held->reset();

    // Figures no walk of this store gives: the deviation alone calls for
    // re-encoding.
    rc::StoreScan given = scan;
    given.avg_deviation = 0.9f;
    std::optional<dao_regulator::RegulatorAction> a;
    quiet([&] { a = rc::run_self_regulation(*store_, &given); });
    ASSERT_TRUE(a);
    // The three stored memories have no such deviation, so a cycle that walked the store itself
    // would not reach this decision; the 0.90 in the reason shows which figure was used.
    EXPECT_EQ(a->kind, dao_regulator::ActionKind::Reencoding) << a->reason;
    EXPECT_NE(a->reason.find("0.90"), std::string::npos) << a->reason;
    // Deciding on re-encoding neither drops nor reorders memories, and the late write is still
    // there.
    EXPECT_EQ(live_ids(), (std::vector<std::string>{"a", "b", "c", "late"}));
}

TEST_F(RegulationCycleTest, UnfreezeClearsTheFreezeOnce) {
    auto out = rc::unfreeze(*store_);
    EXPECT_FALSE(out.was_frozen);
    EXPECT_TRUE(events_.empty());
    store_->regulator.value.is_frozen = true;
    // Any value but 0 would do: it makes the reset checked below visible.
    store_->regulator.value.last_regulation_ms = 99;
    quiet([&] { out = rc::unfreeze(*store_); });
    EXPECT_TRUE(out.was_frozen);
    EXPECT_FALSE(out.is_frozen);
    EXPECT_EQ(store_->regulator.value.last_regulation_ms, 0u);
    // One event for two calls: lifting a freeze that is not there records nothing.
    EXPECT_EQ(event_types(), std::vector<std::string>{"regulator_unfrozen"});
    EXPECT_EQ(last_err_, "[QVZ·调节] 冻结已手动解除，调节器恢复正常运行\n");
}

TEST_F(RegulationCycleTest, QuarantineThenEvictOnlyWhatItQuarantined) {
    // An access date years back must not count as time spent in quarantine: below, the memory
    // still stays for the full retention measured from t0.
    Memory old = synthesis("syn-old");
    old.last_accessed = *datetime::parse_rfc3339("2020-01-01T00:00:00Z");
    add(old);
    add(synthesis("syn-keep"));
    flag("syn-old");
    flag("ghost");  // no memory: the entry just goes
    // Archived by a user long ago: never evicted by the cycle.
    Memory user = synthesis("user-archived");
    // Goes straight into the archive, past the cycle, which therefore has no record of having
    // quarantined it.
    ASSERT_TRUE(persistence_json::append_to_archive(*store_->persistence, {user}).has_value());

    const uint64_t t0 = datetime::now_unix_millis_u64();
    quiet([&] { rc::run_quarantine_loop(*store_, t0); });
    EXPECT_EQ(live_ids(), std::vector<std::string>{"syn-keep"});
    EXPECT_EQ(archive_ids(), (std::vector<std::string>{"user-archived", "syn-old"}));
    EXPECT_TRUE(journal_.entries.empty());
    EXPECT_EQ(event_types(), std::vector<std::string>{"memory_isolated"});
    EXPECT_EQ(events_[0].affected_ids, std::vector<std::string>{"syn-old"});
    // The ghost entry counts neither as moved nor as failed, though it left the journal too.
    EXPECT_NE(last_err_.find("[QVZ·清理] 隔离完成: 1 条低质量合成记忆已移入隔离区，0 条失败\n"), std::string::npos);

    // Exactly 15 minutes after: still kept (an override has its time).
    quiet([&] { rc::evict_expired_quarantine(*store_, t0 + rc::kQuarantineRetentionMs); });
    EXPECT_EQ(archive_ids().size(), 2u);
    // The limit is strict: at t0 + 900,000 ms the memory is kept, one millisecond later it is
    // deleted.
    quiet([&] { rc::evict_expired_quarantine(*store_, t0 + rc::kQuarantineRetentionMs + 1); });
    EXPECT_EQ(archive_ids(), std::vector<std::string>{"user-archived"});
    EXPECT_EQ(event_types().back(), "memory_deleted");
    EXPECT_EQ(events_.back().affected_ids, std::vector<std::string>{"syn-old"});
}

TEST_F(RegulationCycleTest, OverridesRestoreAndRewriteTheFeedbackFile) {
    using user_feedback::FeedbackTarget;
    using user_feedback::FeedbackType;
    Memory q = synthesis("syn-q");
    ASSERT_TRUE(persistence_json::append_to_archive(*store_->persistence, {q, synthesis("other")}).has_value());
    const auto file = dir_.path() / "feedback.jsonl";
    // Switched on before the first record, so that all three records below reach the file.
    ASSERT_TRUE(user_feedback::manager_of(*store_)->enable_persistence(file));
    const std::string first = feedback("", "syn-q", FeedbackType::Neutral, FeedbackTarget::QuarantineOverride);
    feedback("", "gone", FeedbackType::Neutral, FeedbackTarget::QuarantineOverride);
    const std::string third = feedback("", "x", FeedbackType::Negative, FeedbackTarget::RetrievalResult);

    quiet([&] { rc::restore_quarantine_overrides(*store_); });
    EXPECT_EQ(live_ids(), std::vector<std::string>{"syn-q"});
    EXPECT_EQ(archive_ids(), std::vector<std::string>{"other"});
    // One event covers the run, although two overrides were marked as processed.
    EXPECT_EQ(event_types(), std::vector<std::string>{"feedback_processed"});
    // The override for "gone" is marked too, although it restored nothing, because the same run
    // restored "syn-q". The negative feedback is no override and stays open.
    for (const auto& r : records())
        EXPECT_EQ(r.processed, r.target_type == FeedbackTarget::QuarantineOverride) << r.id;
    // The file says the same, rewritten whole.
    const std::string text = test::read_file(file);
    // One line per record: the rewrite replaced the old lines instead of appending new ones.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    ASSERT_NE(text.find(third), std::string::npos);
    // Searching from the first id and from the third lands on the same place, so no unprocessed
    // mark stands between them: both override lines were rewritten.
    EXPECT_EQ(text.find("\"processed\":false", text.find(first)), text.find("\"processed\":false", text.find(third)));

    // An override whose memory is not in the area, with nothing else to
    // restore, stays unprocessed.
    feedback("feedback_4", "nowhere", FeedbackType::Neutral, FeedbackTarget::QuarantineOverride);
    quiet([&] { rc::restore_quarantine_overrides(*store_); });
    // Unlike "gone" above, this override had no restored neighbour in its run, so it remains for a
    // later one.
    EXPECT_FALSE(records().back().processed);
}

TEST_F(RegulationCycleTest, FeedbackFlagsAndUnflags) {
    add(synthesis("s1"));
    add(synthesis("s2"));
    journal_.entries.push_back({.synthesis_id = "s1"});
    // s1: three negatives, two positives on its quality: flagged, then cleared.
    using user_feedback::FeedbackTarget;
    using user_feedback::FeedbackType;
    // Each record gets an id of its own, n0 to n2, so they stand as three separate votes.
    for (int i = 0; i < 3; ++i)
        feedback("n" + std::to_string(i), "s1", FeedbackType::Negative, FeedbackTarget::RetrievalResult);
    for (int i = 0; i < 2; ++i)
        feedback("p" + std::to_string(i), "s1", FeedbackType::Positive, FeedbackTarget::SynthesisQuality);
    // s2: no journal entry; still listed in the event.
    for (int i = 0; i < 2; ++i)
        feedback("m" + std::to_string(i), "s2", FeedbackType::Negative, FeedbackTarget::RetrievalResult);

    quiet([&] { EXPECT_TRUE(rc::flag_negative_feedback_synthesis(*store_)); });
    EXPECT_TRUE(journal_.entries[0].low_quality);
    ASSERT_EQ(event_types(), std::vector<std::string>{"feedback_processed"});
    // Two negatives are enough to be listed, as s2 shows; having no journal entry only means there
    // is no flag to set.
    EXPECT_EQ(events_[0].affected_ids, (std::vector<std::string>{"s1", "s2"}));
    // The two positives lift the flag even though the three negatives are still on record.
    quiet([&] { rc::unflag_positive_feedback_synthesis(*store_); });
    EXPECT_FALSE(journal_.entries[0].low_quality);
    EXPECT_NE(last_err_.find("的低质量标记已撤销"), std::string::npos);
}

// Lifting flags runs under the store's lock each cycle: with no flag in the
// journal it asks nothing of any memory (the walk over a million took most
// of the cycle's hold), and with one it lifts it as before.
TEST_F(RegulationCycleTest, UnflagWalksTheStoreOnlyWhenAFlagIsSet) {
    size_t asked = 0;
    // Claims two positives for every id, the number that cleared s1 in the test before, so only
    // the missing flag can keep the count at 0. The hook refers to a local of this test; TearDown
    // removes it.
    rh::hooks().count_positive_synthesis = [&asked](MemoryStore&, const std::string&) {
        ++asked;
        return uint64_t{2};
    };
    add(synthesis("s1"));
    add(synthesis("s2"));
    journal_.entries.push_back({.synthesis_id = "s1", .low_quality = false});
    quiet([&] { rc::unflag_positive_feedback_synthesis(*store_); });
    EXPECT_EQ(asked, 0u);
    EXPECT_TRUE(last_err_.empty()) << last_err_;

    flag("s2");
    quiet([&] { rc::unflag_positive_feedback_synthesis(*store_); });
    // How many memories are asked is left open; only that the walk happens once a flag is set.
    EXPECT_GT(asked, 0u);
    EXPECT_FALSE(journal_.entries[1].low_quality);
    EXPECT_NE(last_err_.find("的低质量标记已撤销"), std::string::npos);
}

TEST_F(RegulationCycleTest, FailedArchiveWriteKeepsTheFlag) {
    add(synthesis("s1"));
    flag("s1");
    // A folder where the archive file should be: every write fails.
    std::filesystem::create_directories(store_->persistence->archive_path);
    quiet([&] { rc::quarantine_low_quality_synthesis(*store_, 1); });
    EXPECT_NE(last_err_.find("[QVZ·清理] 隔离低质量合成记忆 s1 失败: "), std::string::npos);
    // With nothing moved, the closing summary line is left out as well.
    EXPECT_EQ(last_err_.find("隔离完成"), std::string::npos);
    EXPECT_TRUE(events_.empty());
    // The memory leaves the live list only once it is in the archive, so a failed write loses
    // nothing, and the kept flag lets a later cycle try again.
    EXPECT_EQ(live_ids(), std::vector<std::string>{"s1"});
    ASSERT_EQ(journal_.entries.size(), 1u);
    EXPECT_TRUE(journal_.entries[0].low_quality);
}

TEST_F(RegulationCycleTest, ConfirmedIsolationsAreQuarantinedOnceAndSynthesisIsEvicted) {
    add(synthesis("syn"));
    add(test::make_memory("fact", "事实"));
    add(test::make_memory("other", "其他"));
    // Not flagged: what sends this memory to quarantine is the user's confirmation, not its
    // quality mark.
    journal_.entries.push_back({.synthesis_id = "syn"});
    auto manager = user_feedback::manager_of(*store_);
    auto confirm = [&](const std::string& id, std::vector<std::string> targets) {
        // The expiry is set as far off as it goes, so confirming at time 2 is never too late.
        manager->register_assessment({.assessment_id = id, .target_memory_ids = std::move(targets),
                                      .timestamp_ms = 1, .expires_at_ms = UINT64_MAX});
        ASSERT_TRUE(manager->confirm_assessment(id, std::nullopt, 2));
    };
    confirm("impact_000001", {"syn", "fact"});
    confirm("impact_000002", {"gone"});  // nothing left to isolate: handled all the same

    // The archive cannot be written: nothing moves, nothing is handled.
    std::filesystem::create_directories(store_->persistence->archive_path);
    quiet([&] { rc::quarantine_confirmed_isolations(*store_, 1); });
    EXPECT_NE(last_err_.find("隔离用户确认的记忆 syn 失败（下个周期重试）"), std::string::npos) << last_err_;
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(live_ids().size(), 3u);
    // Reads the marks afresh at each call, in the order of confirmation.
    auto handled = [&] {
        std::vector<bool> out;
        for (const auto& c : manager->confirmed_isolations()) out.push_back(c.handled);
        return out;
    };
    // The first stays open because its memories could not be moved; the second needed no archive
    // write, so the blocked archive did not hold it up.
    EXPECT_EQ(handled(), (std::vector<bool>{false, true}));

    // Removes the folder that blocked the path; this works because it is empty, and the next run
    // can then create the file.
    std::filesystem::remove(store_->persistence->archive_path);
    const uint64_t t0 = datetime::now_unix_millis_u64();
    quiet([&] { rc::quarantine_confirmed_isolations(*store_, t0); });
    EXPECT_EQ(live_ids(), std::vector<std::string>{"other"});
    EXPECT_EQ(archive_ids(), (std::vector<std::string>{"syn", "fact"}));
    // The entry of "syn" goes with its memory, flagged or not.
    EXPECT_TRUE(journal_.entries.empty());
    ASSERT_EQ(event_types(), std::vector<std::string>{"memory_isolated"});
    EXPECT_EQ(events_[0].affected_ids, (std::vector<std::string>{"syn", "fact"}));
    EXPECT_EQ(handled(), (std::vector<bool>{true, true}));
    quiet([&] { rc::quarantine_confirmed_isolations(*store_, t0); });
    EXPECT_EQ(events_.size(), 1u);  // done once

    // The window: the synthesized memory goes after it, the fact stays.
    quiet([&] { rc::evict_expired_quarantine(*store_, t0 + rc::kQuarantineRetentionMs + 1); });
    // Both were quarantined in the same run at the same time; the memory type alone makes the
    // difference. The fact stays in the archive and is not put back among the live ones.
    EXPECT_EQ(archive_ids(), std::vector<std::string>{"fact"});
}
