#pragma once
// What regulation reads and changes of the synthesis journal, the user
// feedback and the quarantine area, through hooks that the subsystems owning
// them install (the synthesis journal and the feedback tracker live
// elsewhere). Each reader below calls its hook when one is installed and
// otherwise falls back to a default taken from the store's own records:
// the journal holds no flags, feedback is what the store's feedback state
// holds, and the archive is replaced in one atomic write under the
// cross-process write guard.
//
// Threading: install the hooks before the server runs; the readers are
// called with the store's write side (cycle) or read side (reports) held.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/health_report.hpp"
#include "store/memory_store.hpp"

namespace qvz::regulation_hooks {

using memory_store::MemoryStore;
using memory_types::Memory;

// One unprocessed quarantine override: the memory it asks back, the record id.
struct QuarantineOverride {
    std::string memory_id;
    std::string id;
};

struct JournalCounts {
    uint64_t total_synthesis = 0;
    uint64_t low_quality_count = 0;
};

struct Hooks {
    // Synthesis journal: entries oldest first, the running counts, removal
    // of every entry of an id, and setting the flag of the first entry of an
    // id whose flag differs (true when one changed; the count follows).
    std::function<std::vector<health_report::SynthesisEvent>(MemoryStore&)> journal_entries;
    std::function<JournalCounts(MemoryStore&)> journal_counts;
    std::function<void(MemoryStore&, const std::string& id)> journal_remove_entry;
    std::function<bool(MemoryStore&, const std::string& id, bool low_quality)> journal_set_low_quality;

    // Feedback.
    std::function<health_report::FeedbackStats(MemoryStore&)> feedback_stats;
    std::function<std::vector<QuarantineOverride>(MemoryStore&)> quarantine_overrides;
    // Marks the override records with these ids processed, in memory and in
    // feedback.jsonl.
    std::function<void(MemoryStore&, const std::vector<std::string>& record_ids)> mark_overrides_processed;
    std::function<uint64_t(MemoryStore&, const std::string& memory_id)> count_negative;
    std::function<uint64_t(MemoryStore&, const std::string& memory_id)> count_positive_synthesis;
    // Identifiers of pending user actions whose expiry lies after `now_ms`.
    std::function<std::vector<std::string>(MemoryStore&, uint64_t now_ms)> pending_user_actions;

    // The quarantine area: the memories with these ids taken out of
    // archive.json, in one step.
    std::function<persistence_json::StoreResult<void>(persistence_json::JsonPersistence&,
                                                      const std::set<std::string>& leaving)>
        replace_archive;
};

// The process-wide hook table.
Hooks& hooks();

std::vector<health_report::SynthesisEvent> journal_entries(MemoryStore& store);
JournalCounts journal_counts(MemoryStore& store);
// The synthesis ids of the flagged entries, in journal order.
std::vector<std::string> low_quality_ids(MemoryStore& store);
void journal_remove_entry(MemoryStore& store, const std::string& id);
bool journal_set_low_quality(MemoryStore& store, const std::string& id, bool low_quality);

health_report::FeedbackStats feedback_stats(MemoryStore& store);
std::vector<QuarantineOverride> quarantine_overrides(MemoryStore& store);
void mark_overrides_processed(MemoryStore& store, const std::vector<std::string>& record_ids);
uint64_t count_negative(MemoryStore& store, const std::string& memory_id);
uint64_t count_positive_synthesis(MemoryStore& store, const std::string& memory_id);
std::vector<std::string> pending_user_actions(MemoryStore& store, uint64_t now_ms);

// Isolations confirmed by users (assessment and second request) that no
// cycle has carried out yet, oldest first; and their marking once done
// (written atomically under the list's cross-process lock).
struct ConfirmedIsolation {
    std::string assessment_id;
    std::vector<std::string> memory_ids;
};
std::vector<ConfirmedIsolation> unhandled_isolations(MemoryStore& store);
void mark_isolations_handled(MemoryStore& store, const std::vector<std::string>& assessment_ids);

persistence_json::StoreResult<void> replace_archive(persistence_json::JsonPersistence& p,
                                                    const std::set<std::string>& leaving);


}  // namespace qvz::regulation_hooks
