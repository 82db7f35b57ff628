#pragma once
// One self-regulation cycle of the store: decides whether a cycle is due,
// measures the balance of the memories, lets the regulator choose one
// action, applies it to the store's tuning values (decay rate, synthesis
// minimum cluster, information-gain threshold; the other actions are only
// suggestions), records audit events, the exploration-log entry and the
// heartbeat, then runs the synthesis quarantine and feedback loop.
//
// Quarantine: flagged synthesized memories, and the memories whose
// isolation a user confirmed, move to `archive.json`; the cycle keeps the
// synthesized ones it moved there, with the time, in
// `quarantine_ledger.json` beside it (written atomically) and evicts only
// those, 15 minutes after it moved them. Memories archived by users or by
// expiry are never evicted here, and a quarantined memory always stays
// restorable by an override for 15 minutes.
//
// Threading: every operation here but `scan_memories` and `regulation_due`
// needs the store's write side held by the caller; inside, the store's locks
// are taken one at a time. `scan_memories` reads a snapshot, which writers
// never change in place.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/datetime.hpp"
#include "engine/dao_regulator.hpp"
#include "store/memory_store.hpp"

namespace qvz::regulation_cycle {

using memory_store::MemoryStore;

// What a cycle reads from every memory of the store.
struct StoreScan {
    uint64_t active = 0;
    uint64_t synthesized = 0;
    uint64_t expired = 0;
    std::array<uint64_t, 8> histogram{};
    float avg_deviation = 0.0f;
};

// The scan of `memories` at `now`.
StoreScan scan_memories(const memory_store::MemoryList& memories, const datetime::DateTime& now);

// Whether a cycle would run now (automatic regulation on, not frozen, the
// interval passed).
bool regulation_due(MemoryStore& store);

// The action chosen (no_action included) when a cycle ran, nothing when
// it was not due or the snapshot could not be loaded. A cycle not due still
// moves the users' confirmed isolations into the quarantine area: they wait
// for the next tick only, never for the regulator's interval. With `scan`, the
// cycle takes it instead of walking the store itself, so that a caller can
// make the walk without holding the store's lock.
std::optional<dao_regulator::RegulatorAction> run_self_regulation(MemoryStore& store,
                                                                  const StoreScan* scan = nullptr);

// Name of an action in the exploration log ("adjust_decay_rate", ...) and
// its text in the heartbeat ("adjust_decay_rate → 0.10", ...).
std::string logged_action_name(const dao_regulator::RegulatorAction& a);
std::string heartbeat_text(const dao_regulator::RegulatorAction& a);

// The steps of the quarantine and feedback loop, in cycle order.
// `now_ms` is the wall clock the eviction compares with.
void quarantine_low_quality_synthesis(MemoryStore& store, uint64_t now_ms);
// Carries out the isolations users confirmed (`confirmed_isolations.jsonl`)
// the way the quarantine above moves a memory, and marks them handled.
void quarantine_confirmed_isolations(MemoryStore& store, uint64_t now_ms);
void evict_expired_quarantine(MemoryStore& store, uint64_t now_ms);
void restore_quarantine_overrides(MemoryStore& store);
// False when the snapshot could not be loaded (the positive step is then
// skipped for this cycle).
bool flag_negative_feedback_synthesis(MemoryStore& store);
void unflag_positive_feedback_synthesis(MemoryStore& store);
void run_quarantine_loop(MemoryStore& store, uint64_t now_ms);

inline constexpr uint64_t kQuarantineRetentionMs = 15 * 60 * 1000;
inline constexpr std::string_view kLedgerFile = "quarantine_ledger.json";

// Clears a freeze (operator request): the unfreeze reply's two flags.
struct UnfreezeOutcome {
    bool was_frozen = false;
    bool is_frozen = false;
};
UnfreezeOutcome unfreeze(MemoryStore& store);

}  // namespace qvz::regulation_cycle
