/*
 * Reads and updates the synthesis journal, the user feedback and the archive for a store. Most
 * functions first look for a matching callback in one process-wide `Hooks` object and, when it is
 * set, return its result without touching the default source. Otherwise the journal functions work
 * on `store.synthesis_journal` under its lock, the feedback ones ask the store's feedback manager,
 * and the archive one rewrites through the persistence layer. The two isolation functions have no
 * callback and go straight to the manager.
 */
#include "regulation/regulation_hooks.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "audit/archive_rewrite.hpp"
#include "audit/user_feedback.hpp"
#include "platform/files.hpp"

namespace qvz::regulation_hooks {

namespace {

}  // namespace

// The object is built on the first call, and that step is thread-safe. Later writes through the
// returned reference take no lock, so callbacks must be set before other threads use these
// functions.
Hooks& hooks() {
    static Hooks h;
    return h;
}

std::vector<health_report::SynthesisEvent> journal_entries(MemoryStore& store) {
    if (hooks().journal_entries) return hooks().journal_entries(store);
    auto g = sync::mutex_lock_or_recover(store.synthesis_journal.lock);
    // The copy is complete before the guard is released, so callers can walk the result without
    // the lock.
    return {store.synthesis_journal.value.events.begin(), store.synthesis_journal.value.events.end()};
}

// Both counters are read under one hold of the lock, so they belong to the same moment.
JournalCounts journal_counts(MemoryStore& store) {
    if (hooks().journal_counts) return hooks().journal_counts(store);
    auto g = sync::mutex_lock_or_recover(store.synthesis_journal.lock);
    return JournalCounts{store.synthesis_journal.value.total_synthesis, store.synthesis_journal.value.low_quality_count};
}

std::vector<std::string> low_quality_ids(MemoryStore& store) {
    std::vector<std::string> out;
    // Goes through `journal_entries`, so a callback set there also decides what is found here.
    for (const auto& e : journal_entries(store))
        if (e.low_quality) out.push_back(e.synthesis_id);
    return out;
}

// Drops every event with this id; an unknown id changes nothing. The counters keep their values.
void journal_remove_entry(MemoryStore& store, const std::string& id) {
    if (hooks().journal_remove_entry) return hooks().journal_remove_entry(store, id);
    auto g = sync::mutex_lock_or_recover(store.synthesis_journal.lock);
    std::erase_if(store.synthesis_journal.value.events, [&id](const auto& e) { return e.synthesis_id == id; });
}

bool journal_set_low_quality(MemoryStore& store, const std::string& id, bool low_quality) {
    if (hooks().journal_set_low_quality) return hooks().journal_set_low_quality(store, id, low_quality);
    auto g = sync::mutex_lock_or_recover(store.synthesis_journal.lock);
    auto& journal = store.synthesis_journal.value;
    for (auto& e : journal.events) {
        // An entry that already has the wanted flag is passed over, so the counter moves only on a
        // real change. With a count of 3, flagging a clean entry gives 4 and true; repeating the
        // call gives false and leaves 4.
        if (e.synthesis_id != id || e.low_quality == low_quality) continue;
        e.low_quality = low_quality;
        // The decrement is guarded so that the count stops at zero.
        if (low_quality)
            ++journal.low_quality_count;
        else if (journal.low_quality_count > 0)
            --journal.low_quality_count;
        return true;
    }
    return false;
}

health_report::FeedbackStats feedback_stats(MemoryStore& store) {
    if (hooks().feedback_stats) return hooks().feedback_stats(store);
    return user_feedback::manager_of(store)->feedback_stats();
}

std::vector<QuarantineOverride> quarantine_overrides(MemoryStore& store) {
    if (hooks().quarantine_overrides) return hooks().quarantine_overrides(store);
    std::vector<QuarantineOverride> out;
    // The memory id comes first in the pair and the override's own id second; both are strings, so
    // the compiler would not catch a swap.
    for (auto& [memory_id, id] : user_feedback::manager_of(store)->pending_quarantine_overrides())
        out.push_back({std::move(memory_id), std::move(id)});
    return out;
}

void mark_overrides_processed(MemoryStore& store, const std::vector<std::string>& done) {
    if (hooks().mark_overrides_processed) return hooks().mark_overrides_processed(store, done);
    // Rewrites feedback.jsonl atomically under its cross-process lock.
    user_feedback::manager_of(store)->mark_processed(done);
}

// Counts only what `recent_records` returns, and takes negative feedback whatever its target,
// unlike the positive count below.
uint64_t count_negative(MemoryStore& store, const std::string& memory_id) {
    if (hooks().count_negative) return hooks().count_negative(store, memory_id);
    uint64_t n = 0;
    for (const auto& r : user_feedback::manager_of(store)->recent_records())
        if (r.memory_id == memory_id && r.feedback_type == user_feedback::FeedbackType::Negative) ++n;
    return n;
}

uint64_t count_positive_synthesis(MemoryStore& store, const std::string& memory_id) {
    if (hooks().count_positive_synthesis) return hooks().count_positive_synthesis(store, memory_id);
    uint64_t n = 0;
    // Positive feedback on another target is left out: two positive records for a memory, one of
    // them on synthesis quality, count as 1.
    for (const auto& r : user_feedback::manager_of(store)->recent_records())
        if (r.memory_id == memory_id && r.feedback_type == user_feedback::FeedbackType::Positive &&
            r.target_type == user_feedback::FeedbackTarget::SynthesisQuality)
            ++n;
    return n;
}

std::vector<std::string> pending_user_actions(MemoryStore& store, uint64_t now_ms) {
    if (hooks().pending_user_actions) return hooks().pending_user_actions(store, now_ms);
    return user_feedback::manager_of(store)->pending_assessment_ids(now_ms);
}

std::vector<ConfirmedIsolation> unhandled_isolations(MemoryStore& store) {
    std::vector<ConfirmedIsolation> out;
    // Keeps the assessment id beside the memory ids, since `mark_isolations_handled` takes
    // assessment ids.
    for (auto& c : user_feedback::manager_of(store)->confirmed_isolations())
        if (!c.handled) out.push_back({std::move(c.assessment_id), std::move(c.memory_ids)});
    return out;
}

void mark_isolations_handled(MemoryStore& store, const std::vector<std::string>& assessment_ids) {
    user_feedback::manager_of(store)->mark_isolations_handled(assessment_ids);
}

persistence_json::StoreResult<void> replace_archive(persistence_json::JsonPersistence& p,
                                                    const std::set<std::string>& leaving) {
    if (hooks().replace_archive) return hooks().replace_archive(p, leaving);
    // Read, keep and write under one hold of the write guard: a memory
    // another process archives meanwhile is never lost.
    auto r = persistence_json::replace_archive(p, [&leaving](const Memory& m) { return leaving.contains(m.id); });
    // Passes a failure on unchanged; on success the inner result's value is dropped, as callers
    // only learn whether the rewrite worked.
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace qvz::regulation_hooks
