#pragma once
// The per-process index of sentence embeddings by memory id, and its files.
//
// Vectors live in memory (`IndexState`) and on disk in the data directory as
// a snapshot, `semantic_vectors.bin`, rewritten whole, plus an append-only
// journal, `semantic_vectors.journal.bin`, holding what was added since the
// snapshot. The older JSON form, `semantic_vectors.json`, is read once when
// the binary files give nothing. All integers little-endian, floats binary32.
//
// Texts are embedded mostly on one worker thread ("qvz-semantic-index") fed
// by an unbounded first-in first-out channel; sending never blocks. The
// start-up builds the one index of the process (`load_semantic_index`, the
// process slot), connects the store's hooks (`connect_store`) and starts the
// worker; the shutdown persists what is pending (`shutdown_semantic_index`).
// The batch remember (`store_encoded_batch`) writes memories and feeds the
// index with the embeddings of their joint encoding.
//
// Threading: a `SemanticIndex` is shared by `std::shared_ptr` and every
// free function taking one may be called from any thread. `state` is a
// reader-writer lock (inserts write, lookups and searches read);
// `pending_journal` has a mutex of its own, taken inside `state` only to
// drop it on a dimension change and never the other way round. The writes
// of `append_semantic_journal` are serialised by `persist_lock`, taken
// before either of the other two (the empty snapshot of a dimension change
// is written under the write side of `state` instead). The counters are atomics, so the derived counts are
// approximate snapshots. The file functions on plain values are pure or
// touch only the named files.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/luoshu_encoder_ml.hpp"
#include "base/error.hpp"
#include "store/memory_store.hpp"
#include "store/memory_types.hpp"
#include "recall/recall.hpp"

namespace qvz::semantic_index {

namespace fs = std::filesystem;

using Vector = std::vector<float>;
using IdVector = std::pair<std::string, Vector>;
using IdText = std::pair<std::string, std::string>;

inline constexpr std::string_view kSnapshotFile = "semantic_vectors.bin";
inline constexpr std::string_view kJournalFile = "semantic_vectors.journal.bin";
inline constexpr std::string_view kLegacyJsonFile = "semantic_vectors.json";
inline constexpr std::string_view kSnapshotMagic = "QVZSEM01";
inline constexpr std::string_view kJournalMagic = "QVZSEMJ1";
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kMaxDim = 8192;
// Texts longer than this many characters are embedded as up to three windows.
inline constexpr size_t kWindowChars = 160;

// --- In-memory state -------------------------------------------------------

struct IndexState {
    std::vector<std::string> ids;  // one per stored vector, insertion order
    std::vector<Vector> vectors;   // parallel to `ids`
    std::unordered_map<std::string, std::vector<uint32_t>> positions;
    uint64_t dim = 0;  // 0 while no dimension is set
};

// The vector at the id's first position, or null. Caller holds `state`.
const Vector* get_vector(const IndexState& state, std::string_view id);
// Drops an empty vector or one of another length than `dim` (which an empty
// state takes from `v`); L2-normalises and appends.
void insert_vector(IndexState& state, std::string id, Vector v);
// Removes every vector of the given ids, keeping the others in order.
// Returns how many vectors went.
size_t remove_ids(IndexState& state, const std::vector<std::string>& ids);
// Divides by the Euclidean length when that is positive and finite.
void l2_normalize(Vector& v);
// The windows embedded for one text: the whole text up to 160 characters,
// else head, middle and tail windows of 160, each kept only when it differs
// from the ones before.
std::vector<std::string> text_windows(std::string_view text);

// --- Files -----------------------------------------------------------------

// The whole snapshot file for `state` (ids clamped to 65535 bytes).
std::string encode_snapshot(const IndexState& state);
// A state from snapshot bytes, or the reason the snapshot is refused (bad
// magic, version, dim outside 1..8192, a missing, truncated or non-UTF-8
// entry). Entries are taken as stored, without normalisation.
Result<IndexState> decode_snapshot(std::string_view bytes);
// The 16-byte journal header.
std::string journal_header(uint32_t dim);
// Journal entries for the pairs whose vector has exactly `dim` floats.
std::string encode_entries(std::span<const IdVector> pairs, size_t dim);
// Replays journal bytes into `state` through `insert_vector`: refused
// (error) for a bad header or a dim that differs from a set state dim; a
// torn or invalid entry ends the replay, keeping what came before. Returns
// the number of entries read; `whole` (when given) tells whether the replay
// reached the end of the bytes.
Result<size_t> replay_journal(std::string_view bytes, IndexState& state, bool* whole = nullptr);
// Why journal bytes are no journal this index can replay, if they are not:
// a bad header, a dimension other than `snapshot_dim` (0: any), an entry
// whose id is not UTF-8, or a rest after the last entry longer than any
// entry could be. An entry cut short at the end, as a crash in the middle
// of an append leaves it, is no reason: the replay keeps what came before.
std::optional<std::string> journal_problem(std::string_view bytes, uint64_t snapshot_dim);

// Writes the snapshot atomically, then removes the journal.
Result<void> write_semantic_snapshot(const IndexState& state, const fs::path& data_dir);
// `QVZ_SEMANTIC_JOURNAL_MAX_BYTES` (trimmed) when at least 1 MiB, else 64 MiB.
uint64_t semantic_journal_cap();

// The legacy JSON vector cache.
struct SemanticVectorCache {
    uint32_t version = 1;
    uint64_t dim = 0;
    std::map<std::string, Vector> vectors;
};
// The object form {"version","dim","vectors"} or the array form
// [version, dim, vectors] (a missing member counts as 0). The empty cache,
// with version 0, for a missing, unreadable or unparsable file, a bad member
// or a version other than 1.
SemanticVectorCache load_semantic_vector_cache(const fs::path& data_dir);
// Failures are printed, never returned.
void save_semantic_vector_cache(const fs::path& data_dir, const SemanticVectorCache& cache);
// Makes the cache one of `dim`-long vectors (0: leaves `dim` as it is) and
// version 1; when it held vectors of another set dimension, those whose
// length differs go.
void set_semantic_vector_cache_dim(SemanticVectorCache& cache, uint64_t dim);
// Held across one load-change-save cycle of the cache file of `data_dir`,
// so that two writers in this process do not drop each other's vectors.
std::unique_lock<std::mutex> semantic_vector_cache_lock(const fs::path& data_dir);

// --- The index ---------------------------------------------------------------

// Embeddings of the texts, one per text and not normalised, or nullopt on
// any failure. The seam between the index and the sentence model.
using Embedder = std::function<std::optional<std::vector<Vector>>(std::span<const std::string>)>;
// Every memory's (id, text), for the back-fill after a dimension change.
using MemorySource = std::function<std::vector<IdText>()>;

struct EncodeJob {
    std::vector<IdText> items;
    bool reembed = false;
    // Whether the items were counted in `target_total` when queued, so that
    // dropping one (its memory deleted meanwhile) takes it out again.
    bool counted = true;
};
struct AddJob {
    std::vector<IdVector> items;
};
struct BackfillJob {
    std::vector<IdText> items;
    // After a dimension change: the worker lists the memories without a
    // vector through `memory_source` when it gets to the job.
    bool from_store = false;
};
using IndexJob = std::variant<EncodeJob, AddJob, BackfillJob>;

// Unbounded FIFO; `send` fails only once closed.
class JobChannel {
public:
    JobChannel() = default;
    JobChannel(const JobChannel&) = delete;
    JobChannel& operator=(const JobChannel&) = delete;

    bool send(IndexJob job);
    // Waits up to `timeout`; nullopt on time-out or when closed and empty
    // (`closed()` tells which).
    std::optional<IndexJob> recv_for(std::chrono::milliseconds timeout);
    std::optional<IndexJob> try_recv();
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<IndexJob> queue_;
    bool closed_ = false;
};

class SemanticIndex final : public memory_store::StoredVectors {
public:
    SemanticIndex(fs::path data_dir, Embedder embedder, IndexState state, bool enabled);
    ~SemanticIndex() override;  // closes the channel and joins the worker
    SemanticIndex(const SemanticIndex&) = delete;
    SemanticIndex& operator=(const SemanticIndex&) = delete;

    std::optional<Vector> stored_vector_of(std::string_view id) const override;

    JobChannel channel;
    const fs::path data_dir;
    const Embedder embedder;
    mutable std::shared_mutex state_lock;
    IndexState state;  // guarded by `state_lock`
    std::atomic<uint64_t> target_total{0};
    std::atomic<uint64_t> failed_total{0};
    std::mutex pending_lock;
    std::vector<IdVector> pending_journal;  // guarded by `pending_lock`
    // Set when vectors were removed: the journal cannot express a removal,
    // so the next persist rewrites the snapshot.
    std::atomic<bool> snapshot_due{false};
    const bool enabled;
    // Optional: lets a dimension change queue a back-fill of every memory.
    // Called on the worker thread only, with no lock of the index held; set
    // before the worker starts.
    MemorySource memory_source;
    // Set before the worker starts, so the worker itself can read it.
    std::atomic<bool> worker_running{false};
    // Set by the shutdown: a running back-fill stops after its chunk (the
    // memories left are back-filled at the next start).
    std::atomic<bool> stopping{false};
    // One disk writer at a time: the worker, a batch write and the shutdown
    // may all persist.
    std::mutex persist_lock;
    // Ids removed since start-up: a back-fill list taken before the removal
    // must not bring their vectors back. A new embedding request for the
    // id lifts it.
    std::mutex removed_lock;
    std::unordered_set<std::string> removed_ids;  // guarded by `removed_lock`
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool worker_done = false;  // guarded by `done_lock`
    std::thread worker;
};

using IndexPtr = std::shared_ptr<SemanticIndex>;

// The sentence model of `encoder` in batches of 32; nullopt on any failure.
std::optional<std::vector<Vector>> embed_texts_batched(luoshu_encoder_ml::LuoshuEncoderMl& encoder,
                                                       std::span<const std::string> texts);
// An `Embedder` over `embed_texts_batched`.
Embedder encoder_embedder(std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder);

struct Counts {
    uint64_t added = 0;
    uint64_t failed = 0;
};
Counts add_semantic_vectors(SemanticIndex& index, std::vector<IdVector> pairs);
// Embeds on this thread and on scoped helpers. `reembed` replaces the
// vectors of ids already indexed.
Counts encode_in_parallel(SemanticIndex& index, const std::vector<IdText>& items, bool reembed);
// `QVZ_ENCODE_PARALLELISM` (positive, at most the cores) else min(cores, 4).
size_t encode_parallelism();
// Queues an embedding of a memory not yet indexed; nothing when disabled or
// the text is blank.
void enqueue_encode(SemanticIndex& index, const std::string& id, const std::string& text);
// Queues a fresh embedding after a memory's text changed (the store's
// semantic update sink); replaces its vectors when done. A disabled index
// cannot embed: it drops the stale vectors instead, so that the next run
// with a model back-fills the memory from its new text.
void enqueue_reembed(SemanticIndex& index, const std::string& id, const std::string& text);
// Drops the vectors of deleted or archived memories (persisted by the next
// write as a snapshot; at once when the index is disabled, as no worker
// writes then).
void remove_semantic_vectors(SemanticIndex& index, const std::vector<std::string>& ids);
void record_batch_result(SemanticIndex& index, uint64_t added, uint64_t failed);
// Persists `pending_journal`: journal append while a snapshot exists and the
// journal is under its cap, else a snapshot. Failures are printed, the pairs
// kept for the next call.
Result<void> append_semantic_journal(SemanticIndex& index);

uint64_t indexed_count(const SemanticIndex& index);
float coverage(const SemanticIndex& index);
uint64_t pending_count(const SemanticIndex& index);
bool semantic_index_ready(const SemanticIndex& index);

// The dot product of two vectors of `n` floats in a fixed summation order.
float dot_product(const float* a, const float* b, size_t n);

struct SearchHit {
    std::string id;
    float score = 0.0f;
};
// Cosine similarity of `query` with every id (its best window), highest
// first, ties by id; at most `top_k`. Empty when disabled or dimensions
// differ.
std::vector<SearchHit> search_vector(const SemanticIndex& index, std::span<const float> query, size_t top_k);
// Embeds `query` first; empty when that fails.
std::vector<SearchHit> search_text(const SemanticIndex& index, const std::string& query, size_t top_k);

// Builds the index from its files (snapshot, journal, legacy JSON), sets
// the counters and, when enabled, queues one back-fill of the memories
// without a vector. The worker is not started yet.
IndexPtr load_semantic_index(const fs::path& data_dir, const std::vector<IdText>& memories, Embedder embedder,
                             bool enabled);
// The same for a run that cannot embed: no back-fill is queued, so only the
// number of memories is needed, not their texts.
IndexPtr load_disabled_semantic_index(const fs::path& data_dir, size_t memory_count, Embedder embedder);
// Starts the "qvz-semantic-index" worker when the index is enabled; once.
void start_semantic_worker(const IndexPtr& index);
// Closes the channel and waits for the worker, which handles what is still
// queued and persists the pending vectors before it ends; later sends fail
// quietly.
void stop_semantic_worker(SemanticIndex& index);
// The shutdown's flush: stops a running back-fill, closes the channel,
// gives the worker up to `wait` to embed what is queued (updated texts
// must not keep their old vectors) and persists whatever is pending.
// True when the worker ended in time (or never ran).
bool shutdown_semantic_index(SemanticIndex& index, std::chrono::milliseconds wait);
// The body of the worker thread; returns when the channel is closed.
void index_worker(SemanticIndex& index);

// --- Batch write with precomputed encodings -------------------------------------

// Stores a batch of new memories with the Lo Shu vectors (and sentence
// embeddings, when given) computed for them in one model pass: classifies
// them, writes them to the memory files, brings the store's cache and
// candidate index up to date and feeds the process index. No near-duplicate
// merge. A memory whose id is already stored is replaced in place. Returns
// the stored memories in input order. The caller holds the store's write
// side.
memory_store::StoreResult<std::vector<memory_types::Memory>> store_encoded_batch(
    memory_store::MemoryStore& store, std::vector<memory_types::Memory> memories,
    const std::vector<memory_types::LuoshuVector>& vectors,
    const std::optional<std::vector<std::optional<Vector>>>& embeddings);
// The same with the index to feed named (null: none), for callers and tests
// that do not use the process slot.
memory_store::StoreResult<std::vector<memory_types::Memory>> store_encoded_batch(
    memory_store::MemoryStore& store, SemanticIndex* index, std::vector<memory_types::Memory> memories,
    const std::vector<memory_types::LuoshuVector>& vectors,
    const std::optional<std::vector<std::optional<Vector>>>& embeddings);
// The batch remember: encodes the contents (vector and embedding in one
// pass when every text is short and a model answers, else vectors only) and
// stores them with `store_encoded_batch`. With memory disabled it stores
// nothing and returns the memories under "zero_memory_<ms>" ids, as the
// single remember does.
memory_store::StoreResult<std::vector<memory_types::Memory>> remember_batch(memory_store::MemoryStore& store,
                                                                           std::vector<memory_types::Memory> memories);
memory_store::StoreResult<std::vector<memory_types::Memory>> remember_batch(memory_store::MemoryStore& store,
                                                                           SemanticIndex* index,
                                                                           std::vector<memory_types::Memory> memories);

// --- Process slot and start-up ---------------------------------------------------

// The process-wide slot: the first index set stays; returns the one held.
IndexPtr set_process_index(IndexPtr index);
IndexPtr process_index();

// Connects the store's hooks to `index` (held weakly): remembered, updated,
// corrected and merged texts are queued for embedding, deleted and archived
// memories lose their vectors.
void connect_store(const IndexPtr& index);

}  // namespace qvz::semantic_index
