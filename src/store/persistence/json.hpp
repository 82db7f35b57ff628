#pragma once
// The memory files of one data directory in JSON: the record codec, the
// snapshot `memories.json`, the append-only journal `memories.journal.jsonl`
// with its tombstones and invalidation marker, the cross-process write lock
// `.memories.write.guard`, the cached memory list with its disk signature and
// the write protocol every writer follows, and the archive `archive.json`.
//
// One concept per file: the record codec (record_codec.cpp), the journal and
// reading the files (journal.cpp), the cross-process write guard
// (write_guard.cpp), the cache and write protocol (write_protocol.cpp),
// compaction (compaction.cpp); the data directory's files, the archive and
// the store-wide operations stay in json.cpp.
//
// Lock order inside a write: cross-process write lock, cache lock, store-files
// mutex, write gate of the atomic writer. The cache lock and the signature
// lock are never held together.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "store/memory_types.hpp"
#include "store/persistence/id_positions.hpp"

namespace qvz::persistence_json {

using memory_types::Memory;


// The error of the memory files and of the store.
class StoreError {
public:
    enum class Kind { Io, Json, NotFound, Message };

    static StoreError io(std::error_code ec);
    // An I/O error whose text is given (e.g. invalid UTF-8 in a file).
    static StoreError io_text(std::string text);
    static StoreError json(std::string text);
    static StoreError not_found(std::string id);
    static StoreError message(std::string text);

    Kind kind() const { return kind_; }
    // The error text carried (I/O text, JSON error, id or message).
    const std::string& detail() const { return detail_; }
    // "IO 错误: …", "序列化错误: …", "记忆不存在: …" or the message itself.
    std::string display() const;
    bool operator==(const StoreError&) const = default;

private:
    StoreError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Text of an operating-system error as the server shows it; the same as
// `platform::os_error_text`, kept for the callers of this module.
std::string io_error_text(std::error_code ec);

// --- Record codec -------------------------------------------------------

void memory_to_json_compact(std::string& out, const Memory& m);
// Writes `m` as an element of a pretty array nested `indent_level` deep.
void memory_to_json_pretty(std::string& out, const Memory& m, int indent_level = 1);
json::Result<Memory> memory_from_json(const json::Value& v);
json::Result<Memory> memory_from_json_text(std::string_view text);
json::Result<memory_types::MemoryVersion> memory_version_from_json(const json::Value& v);
json::Result<memory_types::EventEntity> event_entity_from_json(const json::Value& v);

struct JournalTombstone {
    std::string id;
    bool deleted = true;
    bool operator==(const JournalTombstone&) const = default;
};
std::string tombstone_json(const JournalTombstone& t);
json::Result<JournalTombstone> tombstone_from_json(const json::Value& v);

// Reads a JSON array of memories (snapshot or archive); blank text is empty.
json::Result<std::vector<Memory>> memories_from_json_array_text(std::string_view text);
// The same records, each in its own shared record.
json::Result<MemoryList> shared_memories_from_json_array_text(std::string_view text);
std::string memories_to_json_array(const std::vector<Memory>& list);
std::string memories_to_pretty_json(const std::vector<Memory>& list);
std::string memories_to_json_array(const MemoryList& list);
std::string memories_to_pretty_json(const MemoryList& list);
// The records of `list`, each moved into its own shared record (on several
// threads for a large list).
MemoryList share_records(std::vector<Memory>&& list);

// --- Files of a data directory -------------------------------------------

// An open descriptor of the journal and the identity of the file it was
// opened on; closed when the last user lets go.
struct JournalFile {
    int fd = -1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    // Where this process's last append on it ended: while the file still
    // has exactly this size, its last byte is that append's line break.
    uint64_t end = UINT64_MAX;
    JournalFile() = default;
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;
    ~JournalFile();
};

// The file back end of one store. Shared by reference; its own locks make it
// safe to use from several threads.
class JsonPersistence {
public:
    explicit JsonPersistence(std::filesystem::path data_dir);
    ~JsonPersistence();
    JsonPersistence(const JsonPersistence&) = delete;
    JsonPersistence& operator=(const JsonPersistence&) = delete;

    const std::filesystem::path data_dir;
    const std::filesystem::path memories_path;  // memories.json
    const std::filesystem::path journal_path;   // memories.journal.jsonl
    const std::filesystem::path chunks_path;    // chunks.json
    const std::filesystem::path archive_path;   // archive.json

    // Copy of the cached list; nullopt when absent.
    std::optional<std::vector<Memory>> cached() const;
    // The cached records themselves (shared, not copied); nullopt when absent.
    std::optional<MemoryList> cached_records() const;
    std::optional<uint64_t> recorded_signature() const;

    // Internal state, reached through the functions below.
    mutable std::shared_mutex cache_mu;
    // The records are shared with the memory store's snapshot, so a large
    // store is held once.
    std::optional<MemoryList> cache;
    mutable std::shared_mutex signature_mu;
    std::optional<uint64_t> cache_signature;
    // Positions of the ids in `cache` (first occurrence), for the save of
    // one memory, built with every installed list. Trusted only while
    // `cache_shape` still has the value it was built at and the list still
    // has its length and storage: every change of the cache's membership or
    // order other than that save's own calls `note_cache_reshaped`. Guarded
    // by `cache_mu`.
    IdPositions cache_ids;
    uint64_t cache_ids_shape = 0;
    size_t cache_ids_len = 0;
    const MemoryPtr* cache_ids_data = nullptr;
    std::atomic<uint64_t> cache_shape{1};
    // The journal kept open between appends, reopened when the file at
    // `journal_path` is another one (replaced, compacted, removed).
    mutable std::mutex journal_file_mu;
    mutable std::shared_ptr<JournalFile> journal_file;
    // Journal appends written but not yet flushed to the disk: the files
    // they went to, and the group flush their writers share.
    mutable sync::SharedFlush journal_flush;
    mutable std::mutex journal_unflushed_mu;
    mutable std::vector<std::shared_ptr<JournalFile>> journal_unflushed;
    // The journal's compaction into a snapshot, off the write lock: a
    // single save that leaves the journal over its cap starts it; it holds
    // the lock only to take the list and, at the end, to swap the files.
    std::mutex compaction_mu;
    std::thread compaction_thread;  // joined by the destructor
    std::atomic<bool> compaction_running{false};
    // A compaction replaced files of signature `first` by files of
    // signature `second` that hold the same memories: a reader that
    // recorded the first is current with the second. Guarded by
    // `signature_mu`.
    std::optional<std::pair<uint64_t, uint64_t>> compacted_signatures;
    // Whole-store reads or snapshots the single save did while holding the
    // write lock, and compactions finished off the lock.
    std::atomic<uint64_t> whole_store_under_lock{0};
    std::atomic<uint64_t> compactions_off_lock{0};
    // Id tables a single save had to build under the lock because the
    // installed one no longer fit the list.
    std::atomic<uint64_t> id_tables_built_by_save{0};
    // The snapshot file's records as the last reload under the write lock
    // after another process's write parsed them, with the file's identity
    // before that read. While the file is the same, such a reload replays
    // the journal onto a copy of these instead of parsing the whole snapshot
    // again while every other process waits for the lock. Made only on that
    // path, so a process that writes alone never holds it.
    struct SnapshotMemo {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t mtime_ns = 0;
        MemoryList records;
    };
    mutable std::mutex snapshot_memo_mu;
    mutable std::optional<SnapshotMemo> snapshot_memo;
    mutable std::atomic<uint64_t> snapshot_parses_reused{0};
    // The memory files' metadata as the last journal append of a single
    // save left them, with the change watch's count of the folder read
    // after that append, still under the write guard. While the count stays
    // there no process has changed the files since, and the next single
    // save takes this metadata instead of asking the disk for it.
    struct WrittenFiles {
        uint64_t seq = 0;
        std::optional<struct stat> memories;
        struct stat journal {};
    };
    mutable std::mutex written_files_mu;
    std::optional<WrittenFiles> written_files;
};

// The full-size temporaries a compaction or a snapshot write cut off by a
// crash leaves beside `memories.json` ("memories.json.<uuid>.tmp" and the
// atomic writer's temporary of it), removed whatever their age when no
// process of the folder compacts or writes the memory files; nothing when
// one does.
struct OrphanSweep {
    uint64_t files = 0;
    uint64_t bytes = 0;
};
OrphanSweep remove_orphaned_compaction_temps(const std::filesystem::path& data_dir);

// Waits until a compaction started off the write lock has ended.
void wait_for_compaction(JsonPersistence& p);

// The cached list changed membership or order (a reload, a removal, a
// batch): the id positions of the single-memory save are rebuilt.
void note_cache_reshaped(JsonPersistence& p);

// The back end of `data_dir`, which is created (with its missing parents)
// when it does not exist; no file is opened or created.
StoreResult<std::unique_ptr<JsonPersistence>> open(const std::filesystem::path& data_dir);

std::filesystem::path journal_invalidated_path(const std::filesystem::path& journal_path);

// Journal cap from QVZ_JOURNAL_MAX_BYTES (default 64 MiB, at least 1 MiB).
uint64_t journal_max_bytes();

// Who reads the journal. Only a reader that holds the write lock knows that
// no append is under way, so only it may take a last line without its line
// break for the remains of a crash; any other reader stops at the last line
// break and leaves the rest for a later read.
enum class JournalReader { Unguarded, HoldsWriteGuard };

StoreResult<std::vector<Memory>> load_memories_from_disk(const JsonPersistence& p,
                                                         JournalReader reader = JournalReader::Unguarded);
// The memory files of `dir` read as a whole that must be complete (a
// snapshot about to replace a store): a missing or blank `memories.json`, a
// journal line that does not read (a torn last line included) or a record
// with an empty id is refused; the text names the file. The invalidation
// marker is not looked at.
std::expected<std::vector<Memory>, std::string> load_memories_strict(const std::filesystem::path& dir);
// The same list as shared records, made as they are read.
StoreResult<MemoryList> load_shared_memories_from_disk(const JsonPersistence& p,
                                                       JournalReader reader = JournalReader::Unguarded);
StoreResult<void> append_journal_lines(const JsonPersistence& p, const std::vector<Memory>& list);
// The append of `append_journal_lines` without its flush: returns the
// ticket that `flush_journal` makes durable. Concurrent writers that wait
// for their tickets share one flush.
StoreResult<uint64_t> append_journal_lines_unflushed(const JsonPersistence& p, const std::vector<Memory>& list);
StoreResult<void> flush_journal(const JsonPersistence& p, uint64_t ticket);
// The disk signatures a write was built on and left behind: `before` those
// of the files as this process held them under the write lock (after loading
// what other processes wrote), `after` those of the files after the write.
// A view of the memories that recorded `before` is current with `after` once
// it takes the write's own change; a view that recorded anything else is
// short of other processes' writes and must reload instead.
struct WriteSignatures {
    std::optional<uint64_t> before;
    std::optional<uint64_t> after;
    // The folder's change count (`change_watch::sequence`) read after the
    // write while the files still were as it left them (signature `after`);
    // absent when unknown.
    std::optional<uint64_t> files_seq;
};

// One memory inserted in (or replacing its id in) the cache and written
// along the write protocol, with its journal line not yet flushed: the
// ticket for `flush_journal` (absent when a snapshot was written, which is
// durable already) and the disk signature recorded after the write. The
// metadata of each memory file is read once and serves the reload check,
// the compaction check, the journal's identity and the signature.
struct SavedUnflushed {
    std::optional<uint64_t> ticket;
    std::optional<uint64_t> signature;
    std::optional<uint64_t> signature_before;
    // See `WriteSignatures::files_seq`.
    std::optional<uint64_t> files_seq;
    WriteSignatures signatures() const { return {signature_before, signature, files_seq}; }
    // The record now in the cached list, for the readers' views to share.
    MemoryPtr record;
    // Nothing was written: the files no longer hold the record the save was
    // to replace (see `replaces`).
    bool superseded = false;
};
// With `replaces`, the save is a rewrite of that record (same id) and goes
// ahead only while the files still hold that version of it (its text,
// version and update time): a record another
// process removed or changed since the caller read it is not written over
// from the caller's older copy; `superseded` is set and nothing is written.
StoreResult<SavedUnflushed> save_memory_unflushed(JsonPersistence& p, const Memory& m,
                                                  const Memory* replaces = nullptr);
StoreResult<void> append_tombstones(const JsonPersistence& p, const std::vector<std::string>& ids);
bool journal_needs_compaction(const JsonPersistence& p);
void invalidate_journal(const JsonPersistence& p);

// Atomic write of a store file under the process-wide store-files mutex.
StoreResult<void> write_file_atomic_locked(const std::filesystem::path& target, std::string_view bytes);

// --- Cross-process write lock --------------------------------------------

// Holds `.memories.write.guard`; releases it (deletes the file, or keeps it
// for a moment as a lease, see `set_write_guard_lease`) when dropped.
class JsonWriteGuard {
public:
    explicit JsonWriteGuard(std::filesystem::path lock_path) : path_(std::move(lock_path)) {}
    ~JsonWriteGuard();
    JsonWriteGuard(JsonWriteGuard&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    JsonWriteGuard& operator=(JsonWriteGuard&&) = delete;
    JsonWriteGuard(const JsonWriteGuard&) = delete;
    JsonWriteGuard& operator=(const JsonWriteGuard&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A restore swapping this folder's files keeps this marker beside them from
// before its first rename until its last, and holds the write guard all that
// while: a writer that gets the guard and finds the marker knows that the
// restore was cut off and the files are a mix of two stores.
inline constexpr std::string_view kRestorePending = ".restore.pending";
bool restore_pending(const std::filesystem::path& data_dir);

// Finishes or undoes a cut-off restore of `data_dir`; called with the write
// guard held and only while the marker lies there. The line to log, if any.
// Installed by the backup subsystem, which owns the restore's files.
using RestoreRecovery = std::function<std::optional<std::string>(const std::filesystem::path& data_dir)>;
void install_restore_recovery(RestoreRecovery recovery);

// Takes the folder's write guard. When a cut-off restore's marker lies in
// the folder, the installed recovery runs first; while the marker stays (no
// recovery installed, or it failed) the guard is let go and the write is
// refused, so that nothing is ever written into a half-swapped store.
StoreResult<JsonWriteGuard> acquire_write_guard(const std::filesystem::path& data_dir);
// The guard without looking for a cut-off restore: for the recovery itself.
StoreResult<JsonWriteGuard> acquire_write_guard_as_is(const std::filesystem::path& data_dir);
void release_write_guard(JsonWriteGuard guard);
// For tests: how long one acquisition in this process leaves a free lock to
// processes that began to wait before it (one second unless set). A waiter
// kept off the processor for longer loses its turn; a test of the order
// sets it above any delay a busy machine may add.
void set_write_lock_give_way_limit(std::chrono::milliseconds limit);
// For tests: how long a hold by another process is waited for (five
// seconds unless set).
void set_write_lock_wait_limit(std::chrono::milliseconds limit);
// How long the store's guard file stays between two writes of this process
// (a lease), so that a stream of writes does not make and delete it for
// each. Zero (the default) turns leases off and ends the idle ones at once;
// a lease is also given up when another process waits for the guard. While
// one lasts the file names this process as its holder, as during a write.
void set_write_guard_lease(std::chrono::microseconds idle);

// --- Cache and write protocol --------------------------------------------

std::optional<uint64_t> disk_signature(const JsonPersistence& p);
StoreResult<void> ensure_data_dir(const JsonPersistence& p);
StoreResult<void> ensure_data_dir(const std::filesystem::path& data_dir);
StoreResult<void> load_memories_if_changed(JsonPersistence& p, JournalReader reader = JournalReader::Unguarded);
// The steps every writer takes before it changes the cached list: the data
// folder, the write lock, and a reload when another process wrote. When the
// coming write may take a snapshot, the list is read afresh under the lock
// whatever the disk signature says, since the snapshot replaces the files.
StoreResult<JsonWriteGuard> begin_write(JsonPersistence& p);
// Reads the files afresh and makes them the cached list; returns the same
// (shared) records.
StoreResult<MemoryList> refresh_cache_from_disk(JsonPersistence& p);
// Makes `records`, read from the files whose disk signature was `signature`
// (taken before the read), the cached list, as a reload would.
void install_cache(JsonPersistence& p, MemoryList records, std::optional<uint64_t> signature);
// Upserts by id and persists (journal append or snapshot). `signatures`,
// when given, receives the signatures of the write.
StoreResult<void> save_memories(JsonPersistence& p, const std::vector<Memory>& list,
                                WriteSignatures* signatures = nullptr);
StoreResult<void> update_memories(JsonPersistence& p, const std::vector<Memory>& list,
                                  WriteSignatures* signatures = nullptr);
// `update_memories` with a journal append left unflushed: the ticket that
// `flush_journal` makes durable (absent when a snapshot was written, which
// is durable already). The caller flushes once it has let go of its locks.
StoreResult<std::optional<uint64_t>> update_memories_unflushed(JsonPersistence& p, const std::vector<Memory>& list,
                                                               WriteSignatures* signatures = nullptr);
// Rewrites memories from the versions the files hold under the write lock,
// never from a caller's older copy: `change` is called on the current record
// of each id in `ids` that is still stored and returns whether it changed
// it; the changed records are persisted in one write (none: nothing is
// written). A record another process removed stays removed and one it
// changed is built upon. Returns the records as written.
StoreResult<std::vector<Memory>> rewrite_memories(JsonPersistence& p, const std::vector<std::string>& ids,
                                                  const std::function<bool(Memory&)>& change,
                                                  WriteSignatures* signatures = nullptr);
// A cached memory before and after `change_memory`, with the disk
// signatures of the files the change was built on and of the files after it.
struct ChangedMemory {
    Memory before;
    Memory after;
    std::optional<uint64_t> signature_before;
    std::optional<uint64_t> signature_after;
    // Set by `change_memory_unflushed` when the change went to the journal:
    // the ticket that `flush_journal` makes durable.
    std::optional<uint64_t> journal_ticket;
};
// Applies `change` to the cached memory with `id` under the write protocol
// (the list as the files hold it under the lock, so a change of another
// process since the caller last read is built upon, not undone) and persists
// that memory alone. nullopt, with nothing written, when no memory has the id.
StoreResult<std::optional<ChangedMemory>> change_memory(JsonPersistence& p, std::string_view id,
                                                        const std::function<void(Memory&)>& change);
// The same with the journal line written but not flushed: the caller lets
// go of its locks, then waits for `flush_journal` with the ticket before it
// reports the change made.
StoreResult<std::optional<ChangedMemory>> change_memory_unflushed(JsonPersistence& p, std::string_view id,
                                                                  const std::function<void(Memory&)>& change);
// Removes by id; returns how many cached memories were removed.
// `compaction_warning` is the caller's line for a failed compaction, with
// one "{}" for the error.
// With `ticket`, the tombstones are left unflushed as in
// `change_memory_unflushed` and their ticket is stored there.
StoreResult<size_t> remove_memories(JsonPersistence& p, const std::vector<std::string>& ids,
                                    std::string_view compaction_warning, std::optional<uint64_t>* ticket = nullptr,
                                    WriteSignatures* signatures = nullptr);

// --- Archive ---------------------------------------------------------------

StoreResult<std::vector<Memory>> load_archive(const JsonPersistence& p);
StoreResult<void> archive_to_pretty_json(const std::filesystem::path& target, const std::vector<Memory>& list);
StoreResult<void> append_to_archive(const JsonPersistence& p, const std::vector<Memory>& list);

// --- What store-wide operations need of the store --------------------------

// The narrow face of the memory store that the record-level operations
// (correction, archiving) call. The memory store implements it with its
// caches, graph, lifecycle table and audit trail; `PlainStoreOps` stands in
// where only the files exist.
class StoreOps {
public:
    virtual ~StoreOps() = default;
    virtual JsonPersistence& persistence() = 0;
    // The current list, reloaded first when another process changed it.
    virtual StoreResult<std::vector<Memory>> load_cached();
    // The same list as the shared records themselves, nothing copied: a
    // handle of the list the store holds where it keeps one.
    virtual StoreResult<std::shared_ptr<const MemoryList>> load_shared();
    // Insert or replace by id in the files and the cache.
    virtual StoreResult<void> save_memory(const Memory& m);
    // `persistence_json::change_memory` on these files.
    virtual StoreResult<std::optional<ChangedMemory>> change_memory(std::string_view id,
                                                                    const std::function<void(Memory&)>& change);
    virtual void enqueue_semantic_update(const std::string& /*id*/, const std::string& /*text*/) {}
    virtual void invalidate_derived_caches() {}
    // After a `change_memory` that changed a memory: the store's derived
    // views follow (by default they are invalidated).
    virtual void memory_changed(const ChangedMemory& /*change*/) { invalidate_derived_caches(); }
    virtual void note_correction() {}
    // Graph edges touching `id`; an error text when their removal failed.
    virtual std::optional<std::string> remove_graph_edges_of(const std::string& /*id*/) { return std::nullopt; }
    virtual void remove_lifecycle_entry(const std::string& /*id*/) {}
    virtual void record_audit_event(std::string /*event_type*/, std::string /*description*/,
                                    std::string /*reason*/, std::vector<std::string> /*affected_ids*/) {}
    // Set by a caller that lets go of the store lock before the disk flush:
    // `change_memory` then leaves its journal line unflushed and keeps the
    // latest ticket here, for the caller's `flush_journal`.
    bool defer_journal_flush = false;
    std::optional<uint64_t> deferred_ticket;
};

class PlainStoreOps final : public StoreOps {
public:
    explicit PlainStoreOps(JsonPersistence& p) : p_(p) {}
    JsonPersistence& persistence() override { return p_; }

private:
    JsonPersistence& p_;
};

// Moves `list` from the live store into archive.json, for a caller that
// holds the store alone; returns how many moved (see
// store/persistence/archive.hpp).
StoreResult<size_t> archive_memories(StoreOps& store, const std::vector<Memory>& list, std::string description);
// Archives every expired memory; returns how many.
StoreResult<size_t> archive_expired_memories(StoreOps& store);

}  // namespace qvz::persistence_json
