#pragma once
// The one memory store of a server process: the file back end of the memory
// files, the read-optimised memory cache, the encoder, the working memory,
// the lifecycle table and the in-memory state of the services that act on
// memories (graph, audit, synthesis, regulation, feedback, health), each
// behind a lock of its own.
//
// Opening is two steps: `persistence_json::open` creates the back end for a
// data directory and `memory_store::open` builds the store on it, reading
// the state files `memory_state.json`, `assoc_frequency.json` and
// `lifecycle.json` (a bad file gives its default silently) and the
// environment settings (a bad value gives its default with a warning).
//
// Threading: the server keeps the store behind its own reader-writer lock.
// Operations documented as writers need its write side; readers its read
// side. Inside, every field that changes while readers run has its own lock;
// the operations take those locks one at a time, never nested. Locks whose
// holder threw are taken over with a one-time warning (`*_or_recover`).
//
// Subsystems that are not part of the store itself (memory graph, audit
// trail, semantic index, exploration log) are reached through the narrow
// interfaces below; their defaults do nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <unordered_set>
#include <vector>

#include "base/complexity_budget.hpp"
#include "store/chunked_memory_list.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "engine/synthesis_journal.hpp"
#include "store/graph_store.hpp"
#include "store/lifecycle.hpp"
#include "store/memory_state_machine.hpp"
#include "store/memory_store_cache.hpp"
#include "store/remember_candidates.hpp"
#include "store/memory_types.hpp"
#include "store/persistence/json.hpp"
#include "store/regulation_state.hpp"
#include "store/restore_mark.hpp"
#include "base/sync.hpp"

namespace qvz::user_feedback {
class FeedbackManager;
}

namespace qvz::memory_store {

using memory_types::Memory;
using persistence_json::JsonPersistence;
using persistence_json::StoreError;
using persistence_json::StoreResult;
using Clock = std::chrono::steady_clock;

// A value behind a reader-writer lock / a mutex of its own.
template <class T>
struct RwGuarded {
    mutable sync::RwLock lock;
    T value{};
};
template <class T>
struct MutexGuarded {
    mutable sync::Mutex lock;
    T value{};
};

// The artifact tokens of each memory as the last build of the association
// tables found them, by position in the list it was built from, with the
// hash of the content they came from, so that a rebuild tokenises only new
// and changed texts. Tokens are numbers into the cache's list of token
// texts, a memory's tokens a run of `token_ids`: a rebuild copies numbers
// from one flat array instead of reaching a list per memory.
struct ArtifactTokenEntry {
    uint64_t content_hash = 0;
    uint32_t first = 0, count = 0;  // tokens: token_ids[first, first + count)
};
struct ArtifactTokenCache {
    // The list the entries were made from, one entry per record (shared
    // with the tables of that build rather than a pointer per entry, which
    // doubled the entries): the same record met again is known without
    // reading its text, and holding it keeps a new record from taking the
    // address of one the entries describe.
    std::shared_ptr<const ChunkedMemoryList> records;
    std::vector<ArtifactTokenEntry> entries;
    std::vector<uint32_t> token_ids;
    std::vector<std::string> tokens;  // texts by number; only those in use
    void clear() {
        records.reset();
        entries.clear();
        token_ids.clear();
        tokens.clear();
    }
};

// ---------------------------------------------------------------------------
// Narrow interfaces to subsystems outside the store.

struct MemoryStore;

// A graph file write taken under the graph lock and run once the caller has
// let go of it (and of the store's lock), so that readers are not kept
// waiting for the disk. Writes taken later under the graph lock still reach
// the file later.
class GraphWrite {
public:
    virtual ~GraphWrite() = default;
    // Without the graph lock, and without the store lock unless as the read
    // side of `store_lock` (when given) while the edges are taken. A failed
    // write leaves its edges for the periodic flush (taking the graph lock
    // for that), as a failed flush does.
    virtual void run(MemoryStore& store, sync::RwLock* store_lock) = 0;
};

// The memory graph as the store uses it. Installed by the start-up once it
// has loaded the edges; absent until then, and every graph step is skipped
// while it is absent.
class GraphOps {
public:
    virtual ~GraphOps() = default;
    // Adds and persists one edge unless its (source, target, type) exists.
    virtual StoreResult<void> add_edge(const std::string& source_id, const std::string& target_id,
                                       graph_store::EdgeType type, float weight) = 0;
    // Removes every edge touching `id`; returns how many.
    virtual StoreResult<size_t> remove_edges_of_memory(const std::string& id) = 0;
    // Adds without persisting (loops and existing keys skipped), queues the
    // added edges for the graph journal and marks the graph dirty; returns
    // how many were added.
    virtual size_t add_edges_batch(const std::vector<graph_store::MemoryEdge>& candidates) = 0;
    // Adds and persists several edges (existing keys skipped); each accepted
    // edge is on disk when the call returns. Returns how many were added;
    // edges that failed are left out. A graph may write them all with one
    // append and one flush; this default persists them one by one.
    virtual size_t add_edges_persisted(const std::vector<graph_store::MemoryEdge>& edges) {
        size_t added = 0;
        for (const auto& e : edges)
            if (add_edge(e.source_id, e.target_id, e.edge_type, e.weight)) ++added;
        return added;
    }
    // The in-memory half of `add_edges_persisted`: the new edges (existing
    // keys skipped), made by `new_edge` and kept with their ids and time
    // stamps, are in the graph when the call returns; the returned
    // write puts them on disk with one append and one flush. This default
    // persists them at once and returns nothing to run.
    virtual std::unique_ptr<GraphWrite> add_edges_deferred(const std::vector<graph_store::MemoryEdge>& edges) {
        (void)add_edges_persisted(edges);
        return nullptr;
    }
    // Visits the edges in stored order until `visit` returns false (recall
    // reads the logical edges of its hits this way). The caller holds the
    // graph's lock; a graph without this reader shows no edges.
    virtual void for_each_edge(const std::function<bool(const graph_store::MemoryEdge&)>& /*visit*/) const {}
    // Visits, in stored order, the logical edges (cause, temporal,
    // constraint, facilitate, coordinate) with an end in `ids`, until
    // `visit` returns false: what `for_each_edge` gives filtered so, which
    // this default does.
    virtual void for_each_logical_edge_of(const std::vector<std::string>& ids,
                                          const std::function<bool(const graph_store::MemoryEdge&)>& visit) const {
        for_each_edge([&](const graph_store::MemoryEdge& e) {
            if (!graph_store::is_logical_edge_type(e.edge_type)) return true;
            if (std::find(ids.begin(), ids.end(), e.source_id) == ids.end() &&
                std::find(ids.begin(), ids.end(), e.target_id) == ids.end())
                return true;
            return visit(e);
        });
    }
};

// One audit event as the store hands it to the audit trail.
struct AuditEventInput {
    std::string event_type;
    std::string description;
    std::string reason;
    std::vector<std::string> affected_ids;
    std::map<std::string, std::string> metadata;
};

// Metadata of a recall's `retrieval_executed` event naming the caller's
// user key and session id (empty when none); events of unscoped callers
// carry neither. The association records answer a tenant only its own.
inline constexpr std::string_view kCallerUserKey = "caller_user_key";
inline constexpr std::string_view kCallerSessionKey = "caller_session_id";
// Metadata of a `retrieval_executed` event whose trail holds only the reads
// of the user key it names (`visible_trail` for that caller). An event
// without it, recorded before readers were kept, has a trail of reads of
// unknown users, which the records show to no user.
inline constexpr std::string_view kTrailUserKey = "trail_user_key";

// One event as the audit trail holds it (its in-memory list is newest first).
struct AuditEventRecord {
    std::string id;
    uint64_t timestamp_ms = 0;
    std::string event_type;
    std::string description;
    std::string reason;
    std::vector<std::string> affected_memory_ids;
    std::map<std::string, std::string> metadata;
    std::string previous_hash;
    std::string event_hash;
    std::string hash_format;
};

// The outcome of checking the hash chain; a finding, never an error.
struct AuditChainReport {
    bool valid = false;
    std::string message;
    std::optional<size_t> broken_at;  // where the links break, newest first
    bool legacy_format = false;       // the failing event is of the old format
};

// The filter of an audit query; absent members do not filter. An empty
// type list lets nothing through.
struct AuditQuery {
    std::optional<uint64_t> from_ms;
    std::optional<uint64_t> to_ms;
    std::optional<uint64_t> limit;
    std::optional<std::vector<std::string>> event_types;
    std::optional<std::string> memory_id;
};

// The audit trail. The default is an empty, valid trail that keeps nothing
// (the trail itself is built elsewhere and replaces it). Readers are called
// under the trail's read lock.
class AuditOps {
public:
    virtual ~AuditOps() = default;
    virtual void record_event(const AuditEventInput& /*event*/) {}
    // At shutdown, after the last write-back: lets queued events reach the
    // disk (bounded wait).
    virtual void close_writer() {}
    // The chain check of the in-memory events.
    virtual AuditChainReport verify_chain() const { return {true, "审计链为空，无需验证"}; }
    // True when every trust anchor points into the chain in order.
    virtual bool verify_anchor_chain() const { return true; }
    virtual uint64_t anchor_count() const { return 0; }
    // `created_at_ms` of the last anchor.
    virtual std::optional<uint64_t> last_anchor_at() const { return std::nullopt; }
    // Matching in-memory events, newest first, at most min(limit, 1000)
    // (100 without a limit); hidden events are left out.
    virtual std::vector<AuditEventRecord> query(const AuditQuery& /*q*/) const { return {}; }
    // Events per type name over the whole in-memory list, hidden ones included.
    virtual std::map<std::string, uint64_t> count_by_event_type() const { return {}; }
    // Length of the in-memory event list.
    virtual uint64_t total_events() const { return 0; }
};

// The exploration-log writer; the default is switched off.
class ExplorationLog {
public:
    virtual ~ExplorationLog() = default;
    virtual void log_remember(std::string_view /*memory_type*/, uint8_t /*importance*/,
                              const std::vector<std::string>& /*tags*/, uint64_t /*latency_ms*/) {}
    // One keyword recall: the query's first 200 characters, the limit asked
    // for, its time and the number of memories it returned.
    virtual void log_recall(std::string_view /*query*/, uint64_t /*top_k*/, uint64_t /*latency_ms*/,
                            uint64_t /*result_count*/) {}
    // One regulation decision: its payload (figures and action name), the
    // time spent deciding and two of the figures again as metrics.
    virtual void log_regulate(const json::Value& /*payload*/, uint64_t /*latency_ms*/, float /*avg_deviation*/,
                              float /*synthesis_ratio*/) {}
};

// The process-wide semantic index as the store feeds it: (id, text) to be
// embedded again. Not installed: updates are dropped.
using SemanticUpdateSink = std::function<void(std::string id, std::string text)>;
void install_semantic_update_sink(SemanticUpdateSink sink);
// The same index told which memories left the live store (deleted,
// forgotten, archived), so that their vectors go too. Not installed: dropped.
using SemanticRemovalSink = std::function<void(const std::vector<std::string>& ids)>;
void install_semantic_removal_sink(SemanticRemovalSink sink);

// Built by the association subsystem from the cache snapshot.
struct AutoAssocTables;

// The association frequency table (`assoc_frequency.json`), loaded at
// opening; its meaning and its writer belong to the association subsystem.
struct AssocFrequency {
    std::map<std::string, uint32_t> hit_counts;
    uint64_t total_queries = 0;
    uint32_t version = 1;
    bool operator==(const AssocFrequency&) const = default;
};
// All three keys required; unknown keys ignored.
json::Result<AssocFrequency> assoc_frequency_from_json_text(std::string_view text);
// A missing, unreadable, blank or malformed file gives the empty table.
AssocFrequency load_assoc_frequency(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------
// Store records.

struct DaoCounters {
    std::atomic<uint64_t> encodings_total{0};
    std::atomic<uint64_t> compositions_total{0};
    std::atomic<uint64_t> recalls_total{0};
    std::atomic<uint64_t> corrections_total{0};
    std::atomic<uint64_t> last_collected_ms{0};
};

struct ConsolidationParams {
    uint64_t min_cluster_size = 3;
    float similarity = 0.4f;
};

struct RetrievalWeights {
    float decay_rate = 0.05f;
    float depth_damping = 0.3f;
};

// Read side effects queued by recall (applied by flush_read_side_effects).
// `reader` is the user key of the caller whose recall it was (absent for a
// caller without a user): the trail steps and hit counts it leaves are
// shown back to that user alone.
struct ActivationsEffect {
    std::vector<std::pair<std::string, float>> items;  // rank order
    std::optional<std::string> reader;
};
struct LifecycleHitsEffect {
    std::vector<std::string> ids;
    std::optional<std::string> reader;
};
struct CandidateEdge {
    std::string source_id;
    std::string target_id;
    graph_store::EdgeType edge_type = graph_store::EdgeType::RelatedTo;
    float weight = 0.0f;
};
struct CoActivationEffect {
    std::vector<CandidateEdge> edges;
};
using SideEffect = std::variant<ActivationsEffect, LifecycleHitsEffect, CoActivationEffect>;

// The activation and lifecycle-hit producers drop the oldest entry at this
// size before appending.
inline constexpr size_t kSideEffectQueueBound = 4096;

// ---------------------------------------------------------------------------
// The store. Fields in the documented order.

struct MemoryStore;
// The one writer of `memory_state.json`: copies the state under its read
// lock and writes the copy. Saves are serialised and each copies the state
// only once the previous one is written, so an older copy never replaces a
// newer file.
StoreResult<void> save_memory_state(MemoryStore& store);
// Asks for a save in the background (coalesced); for writers whose answer
// must not wait for a best-effort save.
void request_memory_state_save(MemoryStore& store);

// The fast recall path's per-memory columns and posting lists, kept between
// recalls; defined by the recall engine.
struct FastRecallIndex;
// The deep recall path's working blocks, kept between recalls; defined by
// the recall engine.
struct DeepRecallSpace;

struct MemoryStore {
    MemoryStore() = default;
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    std::unique_ptr<JsonPersistence> persistence;
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    uint64_t synthesis_min_cluster = 3;
    DaoCounters dao_counters;
    MutexGuarded<synthesis_journal::SynthesisJournal> synthesis_journal;
    RwGuarded<regulation_state::DaoRegulator> regulator;
    RwGuarded<regulation_state::RegulatorHeartbeat> regulator_heartbeat;
    RwGuarded<ConsolidationParams> consolidation_params;
    RwGuarded<std::unique_ptr<GraphOps>> graph;
    RwGuarded<memory_state_machine::MemoryStateMachine> memory_state;
    // Installed by the feedback subsystem (null until then).
    RwGuarded<std::shared_ptr<user_feedback::FeedbackManager>> feedback;
    RwGuarded<regulation_state::MemoryGc> gc;
    RwGuarded<std::unique_ptr<AuditOps>> audit;
    RwGuarded<regulation_state::HintEscalation> hint_escalation;
    RwGuarded<complexity_budget::ComplexityBudget> complexity_budget;
    MemoryStoreCache cache;
    // Part of the cache's view in the layout the association services use;
    // kept beside it so that the cache stays a pure view of the memories.
    RwGuarded<AssocFrequency> assoc_frequency;
    MutexGuarded<std::shared_ptr<const AutoAssocTables>> auto_assoc_tables;
    MutexGuarded<ArtifactTokenCache> artifact_cache;
    RwGuarded<std::unique_ptr<ExplorationLog>> exploration_log;
    RwGuarded<lifecycle::LifecycleTable> lifecycle;
    MutexGuarded<Clock::time_point> lifecycle_saved_at;
    MutexGuarded<std::vector<SideEffect>> pending_side_effects;
    // Held by the one thread applying the queued read side effects.
    std::mutex read_effects_applier;
    MutexGuarded<std::vector<AuditEventInput>> pending_audit_events;
    float similarity_threshold = 0.5f;
    float synthesis_similarity = 0.4f;
    RwGuarded<RetrievalWeights> retrieval_weights;
    // Guards the fast recall path's index. Recalls that find the index up to
    // date with their snapshot share it (each with working space of its
    // own); one that must teach it new terms holds it alone, and one that
    // must only bring it up to date holds it alone for that and then shares
    // it. A recall that cannot have it within a short wait scans the store
    // instead.
    std::shared_timed_mutex fast_recall_mu;
    std::shared_ptr<FastRecallIndex> fast_recall_index;
    // At most one: a call takes it, and calls beside it make their own.
    MutexGuarded<std::vector<std::shared_ptr<DeepRecallSpace>>> deep_recall_spaces;
    std::atomic<bool> synthesis_pending{false};
    std::atomic<bool> llm_enabled{false};
    std::atomic<bool> lifecycle_dirty{false};
    // Writes that wait for the write side (remembers whose look-ups are
    // done, forgets, corrections): the first takes it and runs, in the
    // order they came, every one queued by then, so that a stream of writes
    // shuts readers out once per group instead of once per write
    // (`run_in_write_group`, memory_write.cpp).
    struct WriteGroup {
        struct Item {
            const std::function<void()>* body;
            bool* done;                     // under `mu`
            bool* ran;                      // set by the thread that ran it
            std::exception_ptr* failure;    // what it threw
        };
        std::mutex mu;
        std::condition_variable done;
        std::vector<Item> queue;
        bool leader = false;  // one thread is on its way to the write side
    };
    WriteGroup write_group;
    std::mutex memory_state_save_mu;
    // The restore mark as the state files were last read; under
    // `memory_state_save_mu`.
    restore_mark::Seen restore_seen;
    // Last, so that its final save (at shutdown or destruction) finds the
    // rest of the store still there. At most four saves a second under a
    // stream of remembers, each carrying every activation before it: the
    // file is best-effort state, and a client remembering back to back
    // otherwise paid for a rewrite and its flushes every few remembers.
    sync::CoalescingWorker memory_state_saver{[this] { (void)save_memory_state(*this); },
                                              std::chrono::milliseconds(250)};
};

// ---------------------------------------------------------------------------
// Opening.

// Writes a whole line (break included) to standard error at once.
void write_stderr(const std::string& line);

// The privacy banner written at every opening (28 lines, no final newline).
extern const std::string_view kPrivacyBanner;

// Builds the store on `persistence`; never fails. Writes the banner and the
// environment warnings to standard error.
std::shared_ptr<MemoryStore> open(std::unique_ptr<JsonPersistence> persistence);

// QVZ_SIMILARITY_THRESHOLD, with its warning or notice on standard error.
float similarity_threshold_from_env();
// QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD, with its warning on standard error.
float info_gain_threshold_from_env();

// ---------------------------------------------------------------------------
// Locks.

// The store's one-time warning for a lock whose holder failed.
void warn_poisoned_lock(std::string_view kind);

// The lock statistics as the health report shows them: one member per
// measured site in table order, each {"waits", "wait_ms_total",
// "wait_ms_max", "timeouts", "hold_ms_max"}, then "write_waiters": 0.
json::Value lock_stats_json();

// After a change to many memories at once (content updates, re-classifying
// jobs): the cache reloads, the near-duplicate token sets and the candidate
// index start empty, the held association tables are dropped, and the
// change counter rises so the next reader builds new tables.
void invalidate_derived_indexes(MemoryStore& store);

// After the store files were replaced under the running store (a restore):
// the working memory, the association frequencies and the lifecycle table
// are read again from the data directory, so that nothing of the replaced
// store is written back over the new files. The caller holds the store's
// write side and `memory_state_save_mu`.
void reload_state_files(MemoryStore& store);

// Before a state file is written: when another process restored a backup
// since the state files were read (the restore mark changed), reads them
// again (`reload_state_files`) and returns true; the caller then writes
// nothing, since what it held belongs to the replaced store. One status call
// otherwise. Takes `memory_state_save_mu`.
bool catch_up_with_restore(MemoryStore& store);

// ---------------------------------------------------------------------------
// Saving, updating, deleting (writers).

// Inserts or replaces one memory on disk; the caller updates the cache.
StoreResult<void> save_memory(MemoryStore& store, const Memory& m);
// `save_memory` in two steps: the write, then the flush that makes it
// durable. Between the two the store's locks and the cross-process lock may
// be released, so that writers of several threads share one flush; the
// memory must not be reported stored before `flush_saved` succeeded. The
// ticket is absent when the write needed no later flush (a snapshot); the
// signature is that of the memory files after the write.
StoreResult<persistence_json::SavedUnflushed> save_memory_unflushed(MemoryStore& store, const Memory& m,
                                                                   const Memory* replaces = nullptr);
StoreResult<void> flush_saved(MemoryStore& store, std::optional<uint64_t> ticket);
// New text (and importance) for one memory; the previous version, or
// nullopt when no memory has the id.
StoreResult<std::optional<Memory>> update_memory(MemoryStore& store, const std::string& id, std::string content,
                                                 std::optional<uint8_t> importance);
// True when a memory was deleted.
// With `ticket`, its tombstone is left unflushed as in `save_memory_unflushed`.
StoreResult<bool> delete_memory(MemoryStore& store, const std::string& id,
                                std::optional<uint64_t>* ticket = nullptr);
// A deletion the user asked for, whichever door it came through: the memory,
// its lifecycle entry (which would otherwise outlive it in lifecycle.json
// for ever) and a `memory_deleted` audit event giving `reason`. A failed
// lifecycle save is logged under `log_tag` and does not undo the deletion.
// `actor` is the caller the audit event names.
StoreResult<bool> forget_memory(MemoryStore& store, const std::string& id, std::string reason,
                                std::string_view log_tag, const std::optional<CallerScope>& actor = std::nullopt);
// `forget_memory` in two steps, as the save of one memory: the removal with
// its tombstone written, under the caller's write lock; then, with the lock
// let go, the flush and the lifecycle table's save. The deletion must not be
// reported before `finish_forget` said so.
struct UnflushedForget {
    bool deleted = false;
    bool lifecycle_removed = false;
    std::optional<uint64_t> ticket;
};
// The forget also withdraws what was derived from the memory
// (`withdraw_derived`).
StoreResult<UnflushedForget> forget_memory_unflushed(MemoryStore& store, const std::string& id, std::string reason,
                                                     const std::optional<CallerScope>& actor = std::nullopt);
StoreResult<bool> finish_forget(MemoryStore& store, const UnflushedForget& forget, std::string_view log_tag);

// Deletes every memory derived from one of `gone` (whose `source_ids` name
// it: syntheses, consolidation products, unfolded pieces), and what was
// derived from those in turn, with one `memory_deleted` audit event giving
// `reason`; sets the pending-synthesis mark, so that the next cycle derives
// again from the sources that remain. A product quotes its sources: once
// their owner forgot, suppressed or quarantined one, its text must not
// outlive it inside another memory. Writer. Returns the ids deleted. The
// event names `actor`, the caller whose request took the sources away.
StoreResult<std::vector<std::string>> withdraw_derived(MemoryStore& store, const std::vector<std::string>& gone,
                                                       std::string reason,
                                                       const std::optional<CallerScope>& actor = std::nullopt);
// The ids of the stored products that must not stand as they are: one of
// whose sources is suppressed and, with `one_owner` (token mode), one of
// whose sources is no longer stored or has another owner than the product
// (a product without an owner made of owned sources, or of several users'
// sources). Reader.
std::vector<std::string> stale_derived_ids(MemoryStore& store, bool one_owner);

// Queues (id, text) for a fresh embedding; dropped without an index or for a
// blank text.
void enqueue_semantic_update(const std::string& id, const std::string& text);
// Drops the vectors of memories that left the live store.
void drop_semantic_vectors(const std::vector<std::string>& ids);
// `metadata` names, for an event a request made, whom it acted for
// (`caller_metadata`); background work passes none.
void record_audit_event_owned(MemoryStore& store, std::string event_type, std::string description,
                              std::string reason, std::vector<std::string> affected_ids,
                              std::map<std::string, std::string> metadata = {});
// The metadata naming the caller of a request in the audit trail: its user
// key and session id (`kCallerUserKey`, `kCallerSessionKey`, empty when
// absent); nothing for a caller without a scope.
std::map<std::string, std::string> caller_metadata(const std::optional<CallerScope>& scope);
// Moves the queued audit events of the read paths into the audit trail;
// returns how many.
size_t drain_pending_audit_events(MemoryStore& store);

// ---------------------------------------------------------------------------
// Lifecycle table.

bool is_lifecycle_active(const MemoryStore& store, const std::string& id);
bool mark_superseded(MemoryStore& store, const std::string& id, const std::string& superseded_by, uint64_t now_ms);
bool mark_suppressed(MemoryStore& store, const std::string& id, uint64_t now_ms);
// Counts one hit of each id, in the entry's totals and, with `reader`, in
// that reader's own counts.
void record_lifecycle_hits(MemoryStore& store, const std::vector<std::string>& ids, uint64_t now_ms,
                           const std::optional<std::string>& reader = std::nullopt);
bool remove_lifecycle_entry(MemoryStore& store, const std::string& id);
std::optional<lifecycle::LifecycleEntry> lifecycle_entry(const MemoryStore& store, const std::string& id);
// Whether a read recorded for `reader` (a user key, absent when unknown) is
// shown to a caller with `scope`: to a caller with a user key only its own
// reads; a read of no known user is nobody's. Without a scope, or with
// one that names no user, every read shows, as it did before readers were
// kept.
bool reads_of_caller(const std::optional<std::string>& reader, const std::optional<CallerScope>& scope);
// The hits of `entry` a caller with `scope` may see, by the same rule.
lifecycle::ReaderHits lifecycle_hits_seen_by(const lifecycle::LifecycleEntry& entry,
                                            const std::optional<CallerScope>& scope);
// The ids whose lifecycle state is `suppressed`, copied under the table's
// lock once, for walks over many memories.
std::unordered_set<std::string> suppressed_ids(const MemoryStore& store);
// Whether a derived answer (association lists and graphs, synthesis
// summaries) may show `m` to a caller with `scope`: the caller sees it, and a
// memory its owner suppressed shows only to a caller who may change it (who
// alone can restore it); to anyone else it is as gone as it is from recall.
bool derived_view_allowed(const MemoryStore& store, const Memory& m, const std::optional<CallerScope>& scope,
                          bool token_mode);
// Writes lifecycle.json when dirty: unforced at most once a minute, forced
// at once. Shutdown saves with force so that recent hits are kept.
StoreResult<void> save_lifecycle_table(MemoryStore& store, bool force);
std::optional<std::string> check_forget_target(std::string_view candidate, bool from_chinese_marker,
                                               std::string_view whole_text);

// ---------------------------------------------------------------------------
// Queries and statistics (readers).

enum class SortBy { CreatedAt, Importance, LastAccessed };

struct ListQuery {
    std::vector<std::string> tags;
    std::optional<std::string> project;
    std::optional<CallerScope> scope;
    size_t limit = 20;
    size_t offset = 0;
    bool ascending = false;
    bool include_expired = false;
    SortBy sort_by = SortBy::CreatedAt;
    std::optional<memory_types::MemoryType> memory_type;
    // With a scope in token mode, a memory its owner suppressed is listed to
    // the owner alone (`derived_view_allowed`).
    bool token_mode = false;
};

struct ListPage {
    std::vector<Memory> memories;
    size_t total = 0;
};

struct MemoryStats {
    uint64_t total_memories = 0;
    std::map<std::string, uint64_t> by_type;
    std::map<std::string, uint64_t> by_project;
    uint64_t expired_count = 0;
    uint64_t recent_added = 0;
    uint64_t storage_size_bytes = 0;
    uint64_t with_event = 0;
    uint64_t with_entity = 0;
    uint64_t event_clusters = 0;
    uint64_t experience = 0;
};

// The figures of the memories a list query matches (its limit and offset
// aside): what a caller's own overview shows, so that none of it is worked
// out from a page of the list.
struct ListCounts {
    uint64_t total = 0;
    std::map<std::string, uint64_t> by_type;
    // Project groups as the statistics spell them ("_global_" for none).
    std::map<std::string, uint64_t> by_project;
    // Created within the last seven days.
    uint64_t recent_added = 0;
    uint64_t with_event = 0;
    uint64_t with_entity = 0;
    uint64_t event_clusters = 0;
    uint64_t experience = 0;
    // Memories created on each of the last `kCountDays` days that had any,
    // days starting at midnight `utc_offset_minutes` east of UTC: the day's
    // first millisecond → count.
    std::map<int64_t, uint64_t> added_by_day;
};
inline constexpr int kCountDays = 30;

using DaoMetrics = luoshu_encoder::DaoMetrics;

StoreResult<std::optional<Memory>> get_memory(MemoryStore& store, const std::string& id,
                                              const std::optional<CallerScope>& scope);
// Like `get_memory` but an expired memory counts as present (what a caller
// may still delete).
StoreResult<std::optional<Memory>> get_memory_in_scope(MemoryStore& store, const std::string& id,
                                                       const std::optional<CallerScope>& scope);
// The memory `id` as a writer of it sees it: absent when it does not exist,
// when the caller may not change it (`memory_change_allowed`) or, unless
// `expired` allows it, when it has expired. Refusals look like absence, so
// that a caller learns nothing of what it may not touch.
enum class ExpiredTarget { Refused, Allowed };
StoreResult<std::optional<Memory>> get_memory_to_change(MemoryStore& store, const std::string& id,
                                                        const std::optional<CallerScope>& scope, bool token_mode,
                                                        ExpiredTarget expired = ExpiredTarget::Refused);
// Like `get_memory`, but a memory its owner suppressed is absent for a
// caller who may not change it (`derived_view_allowed`): to others it
// answers as an unknown id, on every route that names one.
StoreResult<std::optional<Memory>> get_memory_to_view(MemoryStore& store, const std::string& id,
                                                      const std::optional<CallerScope>& scope, bool token_mode);
StoreResult<ListPage> list_all_memories(MemoryStore& store, const ListQuery& query);
// Copies of the memories whose id is among `ids`, in cache order (not the
// order of `ids`); no expiry or scope check. Empty when the cache cannot be
// loaded.
std::vector<Memory> get_memories_by_ids(MemoryStore& store, const std::vector<std::string>& ids);
StoreResult<MemoryStats> get_stats(MemoryStore& store);
// One pass over the memories `query` matches (its limit, offset and order
// are not used).
StoreResult<ListCounts> count_listed(MemoryStore& store, const ListQuery& query, int utc_offset_minutes = 0);
// The stats' `total_memories` (expired ones included) without their pass
// over every record: what a health check polled every few seconds needs.
StoreResult<uint64_t> count_memories(MemoryStore& store);
StoreResult<DaoMetrics> compute_dao_metrics(MemoryStore& store);
// The activity counters, each read atomically.
luoshu_encoder::DaoCounterValues dao_counter_values(const MemoryStore& store);

// Orders (score, position) pairs by score, stably (equal scores keep their
// order), for the ranked lists built over memories. A NaN score sorts after
// every number in both directions: comparing NaN with `<` is false both
// ways, which is no strict weak ordering and lets the sort run off its
// range; numbers keep their plain order.
void sort_by_score(std::vector<std::pair<float, size_t>>& scored, bool ascending);

// ---------------------------------------------------------------------------
// Read side effects and working memory.

// Queues one entry, dropping the oldest first when the queue is at its
// bound (activation and lifecycle-hit producers).
void queue_side_effect_bounded(MemoryStore& store, SideEffect effect);
// Queues without the bound (co-activation producer).
void queue_side_effect(MemoryStore& store, SideEffect effect);
// Applies and empties the queue; returns how many entries it took.
size_t flush_read_side_effects(MemoryStore& store);
// The same in memory only: the state file is left for the caller to save
// once (a walk that runs many recalls, each of which must see the
// activations of the ones before it).
size_t apply_read_side_effects(MemoryStore& store);
void push_trail_step(memory_state_machine::MemoryStateMachine& machine, std::optional<std::string> from_id,
                     std::string to_id, float score, std::optional<std::string> reader = std::nullopt);
// The association trail as a caller with `scope` may see it: the trail is
// shared by every caller, so with a scope a step stays only when each of
// its ends is a stored memory the caller sees and, for a caller with a
// user key, when that user's own read made it (`reads_of_caller`). No
// scope sees it whole.
std::vector<memory_state_machine::AssociationStep> visible_trail(MemoryStore& store,
                                                                 const std::optional<CallerScope>& scope);

// What shutdown writes back while it holds the store's write side: the
// queued read side effects, the queued audit events, the memory state
// (its background saves end here) and, forced, the lifecycle table (hit
// counts since its last save would be lost otherwise).
struct ShutdownFlush {
    size_t side_effect_batches = 0;
    size_t audit_events = 0;
    StoreResult<void> lifecycle_saved;
};
ShutdownFlush flush_for_shutdown(MemoryStore& store);

// ---------------------------------------------------------------------------
// The store as the record-level operations (correction, archiving) see it.

class MemoryStoreOps final : public persistence_json::StoreOps {
public:
    explicit MemoryStoreOps(MemoryStore& store) : store_(store) {}
    JsonPersistence& persistence() override { return *store_.persistence; }
    StoreResult<std::vector<Memory>> load_cached() override;
    StoreResult<std::shared_ptr<const MemoryList>> load_shared() override;
    StoreResult<void> save_memory(const Memory& m) override;
    void enqueue_semantic_update(const std::string& id, const std::string& text) override;
    void invalidate_derived_caches() override;
    void memory_changed(const persistence_json::ChangedMemory& change) override;
    void note_correction() override;
    std::optional<std::string> remove_graph_edges_of(const std::string& id) override;
    void remove_lifecycle_entry(const std::string& id) override;
    void record_audit_event(std::string event_type, std::string description, std::string reason,
                            std::vector<std::string> affected_ids) override;

private:
    MemoryStore& store_;
};

}  // namespace qvz::memory_store
