#pragma once
// The two store-side phases of a consolidation run and the records that
// cross between the phases. A run is:
//   1. a snapshot of the memories to consider, under the read side of the
//      server's store lock;
//   2. the computation (the synthesis engines) on that private copy with no
//      store lock, polling a cancel flag;
//   3. `prepare_consolidation` under the read side: each product is checked
//      against the store as it is now;
//   4. `apply_consolidation` under the write side: the products are checked
//      again if the store changed since, the survivors are stored in one
//      batch, journalled and audited; their journal flush, then their
//      `synthesizes_from` edges (in the graph and in its files) are made by
//      `finish_consolidation` once the write side is released.
// A cancelled computation is never written.
//
// A synthesis must never show text beyond what every one of its sources may
// show: products whose sources mix users or sessions, whose owner cannot be
// told, or one of whose sources has gone since the snapshot (a forgotten
// memory's text would come back inside the summary) are dropped. In token
// mode a product also has exactly one owner, its sources' own, global ones
// included: sources of several users or of nobody make none.
//
// Threading: as the phases say; inside `apply_consolidation` the graph and the
// journal are each locked per step, never together.
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "engine/synthesis_journal.hpp"
#include "store/memory_store.hpp"

namespace qvz::consolidation_writeback {

using memory_types::Memory;
using memory_types::PrivacyLevel;
using persistence_json::StoreResult;

// Made fresh (false) for one computation; its owner raises it at a deadline
// and the computation polls it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// The memories are the cache's own immutable records, shared rather than
// copied: a writer replaces a cached record, never changes it, so the
// snapshot stays a private, unchanging view.
struct ConsolidationSnapshot {
    std::vector<std::shared_ptr<const Memory>> memories;
    uint64_t min_cluster_size = 3;
    float similarity_threshold = 0.4f;
    float info_gain_threshold = 0.01f;
};

struct SynthesisEdgeRequest {
    std::string synthesis_id;
    std::vector<std::string> source_ids;
    float weight = 0.5f;
};

struct SynthesisOutcome {
    std::vector<Memory> memories;
    std::vector<SynthesisEdgeRequest> edges;
    std::vector<synthesis_journal::SynthesisJournalRequest> journal_entries;
    uint64_t synthesized_count = 0;
    bool cancelled = false;
};

struct VisibilityDomain {
    std::optional<std::string> session_id;
    PrivacyLevel privacy_level = PrivacyLevel::Global;
    std::optional<std::string> user_id;
    bool operator==(const VisibilityDomain&) const = default;
};

// Store-wide snapshot with the store's settings; empty when synthesis was
// disabled at start-up (minimum cluster size at its largest value). Neither
// snapshot holds a suppressed memory: it is no source of a synthesis.
StoreResult<ConsolidationSnapshot> snapshot_for_consolidation(memory_store::MemoryStore& store);
// The snapshot narrowed to a project and/or a user (a memory without the
// field never matches a given filter), with the caller's parameters.
StoreResult<ConsolidationSnapshot> snapshot_pending_for_synthesis(memory_store::MemoryStore& store,
                                                                  const std::optional<std::string>& project,
                                                                  const std::optional<std::string>& user_id,
                                                                  uint64_t min_cluster_size,
                                                                  float similarity_threshold);
bool matches_synthesis_scope(const Memory& m, const std::optional<std::string>& project,
                             const std::optional<std::string>& user_id);

// The one visibility all `sources` allow, or nullopt when they conflict.
// Global sources never constrain; the others must share one user id, and the
// session-level ones one session id.
std::optional<VisibilityDomain> resolve_visibility_domain(const std::vector<const Memory*>& sources);

// A run's products checked against the store under the read side of the
// store lock (or none), so that the write side is held only to change it:
// the locked phase checks them again only when the store changed since.
struct PreparedWriteBack {
    SynthesisOutcome outcome;  // `memories` holds the products kept
    uint64_t generation = 0;   // of the store's view the check saw
    bool checked = false;
    size_t crossing = 0;
    size_t unresolvable = 0;
    // The products as the cache will hold them, and the association tables
    // of the list they will leave, when the store keeps such tables: used
    // only when no writer came between, so that the first recall after the
    // run finds them built.
    std::vector<std::shared_ptr<const Memory>> records;
    std::shared_ptr<memory_store::AutoAssocTables> tables;
    // Of the `synthesis_created` event: whom a request's run acted for
    // (`memory_store::caller_metadata`); empty for the background cycle.
    std::map<std::string, std::string> audit_metadata;
};
PreparedWriteBack prepare_consolidation(memory_store::MemoryStore& store, SynthesisOutcome outcome);
// Between the preparation and the locked phase, with no store lock held
// (the build reads a snapshot of the list): the records and tables above.
void prepare_tables(memory_store::MemoryStore& store, PreparedWriteBack& prepared);

// What the write-back leaves for after the store lock: the flush of the
// products' journal append (the memories are in the store already), then
// the run's `synthesizes_from` edges, joined to the graph and written to
// its files at once.
struct WriteBack {
    uint64_t synthesized = 0;
    std::optional<uint64_t> journal_ticket;
    std::vector<SynthesisEdgeRequest> edges;  // of the products stored
    bool timing = false;
};

// The write-back (caller holds the write side of the store lock). `synthesized`
// is the number of synthesised memories stored; failures are logged and give
// 0 (a failed batch write sets the pending-synthesis mark again). The
// second form prepares and applies at once.
WriteBack apply_consolidation(memory_store::MemoryStore& store, PreparedWriteBack prepared);
WriteBack apply_consolidation(memory_store::MemoryStore& store, SynthesisOutcome outcome);
// After the caller has released the store lock: flushes the products,
// then joins the edges to the graph and writes the graph file once, taking
// the read side of `store_lock` (when given) while it changes the graph and
// takes the edges to write, so that a restore holding the write side never
// sees them land in its files. Returns `synthesized`, or 0 when the flush
// failed (the edges are then dropped).
uint64_t finish_consolidation(memory_store::MemoryStore& store, WriteBack written,
                              sync::RwLock* store_lock = nullptr);
// Both at once, for a caller that holds no store lock.
uint64_t run_consolidation(memory_store::MemoryStore& store, SynthesisOutcome outcome);

// The summary lines of the cached synthesised memories, in cache order.
std::vector<std::string> synthesis_summaries(const std::vector<std::shared_ptr<const Memory>>& memories);

}  // namespace qvz::consolidation_writeback
