/*
 * Keeps one or more unit-length embedding vectors per memory id in RAM, searches them by dot
 * product, and persists them as a full snapshot plus an append-only journal. New vectors enter the
 * state under `state_lock` and are then queued in `pending_journal`, which
 * `append_semantic_journal` later drains to disk. Texts reach the embedder either directly from a
 * batch write or through `JobChannel`, whose single worker gathers jobs, embeds them, back-fills
 * missing memories and saves from time to time. A change of embedding dimension empties the index
 * and queues a back-fill. The batch write at the end ties this to the memory store: it persists
 * first, then updates the candidate index, the semantic index and the cache, in that order.
 */
#include "recall/semantic_index.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "base/atomic_file.hpp"
#include "store/candidate_index.hpp"
#include "base/datetime.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "base/env.hpp"
#include "store/memory_store_cache.hpp"
#include "store/memory_write.hpp"
#include "store/remember_candidates.hpp"
#include "base/run_flags.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qvz::semantic_index {

namespace {

// Integer fields are written byte by byte and would survive any byte order, but `put_entry` and
// `read_entry` copy the floats with memcpy in native order.
static_assert(std::endian::native == std::endian::little, "the index files are little-endian");

// 8 bytes of magic, then the version, the dimension and the entry count at 4 bytes each.
constexpr size_t kSnapshotHeader = 20;
// Like the snapshot header but without a count: the journal grows by appending, so its entries are
// read until the bytes run out.
constexpr size_t kJournalHeader = 16;
// Items per model call, and also the step at which back-fill and batch writes look at the stop
// flag or the time budget.
constexpr size_t kBatch = 32;
// The worker saves once more than this many items are unsaved, so the 512th triggers a write.
constexpr uint64_t kUnsavedLimit = 511;
// A configured cap below this is not raised to it; `semantic_journal_cap` falls back to the
// default instead.
constexpr uint64_t kMinJournalCap = 1'048'576;
constexpr uint64_t kDefaultJournalCap = 67'108'864;

// Low byte first: 0x0102 is written as 02 01.
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// No bounds check here. Callers compare the buffer size with the header size before reading any
// field.
uint32_t get_u32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
uint16_t get_u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Layout is a 2-byte id length, the id bytes, then the raw floats. The vector's length is not
// stored, so the reader must know the dimension from the file header. With a 3-byte id and
// dimension 4, an entry takes 2 + 3 + 16 = 21 bytes.
void put_entry(std::string& out, std::string_view id, const Vector& v) {
    const size_t len = std::min<size_t>(id.size(), 65535);
    put_u16(out, static_cast<uint16_t>(len));
    out.append(id.data(), len);
    const size_t at = out.size();
    out.resize(at + v.size() * 4);
    if (!v.empty()) std::memcpy(out.data() + at, v.data(), v.size() * 4);
}

// One entry at `at`, or nullopt when it runs past the end or its id is not
// UTF-8.
std::optional<std::pair<std::string, Vector>> read_entry(std::string_view b, size_t& at, size_t dim) {
    // Each check subtracts from the remaining size rather than adding to `at`, so a large length
    // cannot wrap around. This relies on `at` not being past the end when the function is entered.
    if (b.size() - at < 2) return std::nullopt;
    const size_t len = get_u16(b, at);
    if (b.size() - at - 2 < len) return std::nullopt;
    std::string_view id = b.substr(at + 2, len);
    if (!text::is_valid_utf8(id)) return std::nullopt;
    const size_t floats_at = at + 2 + len;
    if (b.size() - floats_at < dim * 4) return std::nullopt;
    Vector v(dim);
    std::memcpy(v.data(), b.data() + floats_at, dim * 4);
    // `at` moves only after a complete entry was read. On failure it still marks the start of the
    // bad entry, which `replay_journal` and `journal_problem` both depend on.
    at = floats_at + dim * 4;
    return std::pair{std::string(id), std::move(v)};
}

// A file that cannot be opened and one that fails while being read both give nullopt. An empty
// file gives an empty string, which the header checks then refuse.
std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

// The dimension goes back to 0 as well, so the next `insert_vector` may set a new one.
void clear_state(IndexState& s) {
    s.ids.clear();
    s.vectors.clear();
    s.positions.clear();
    s.dim = 0;
}

// Takes only `pending_lock`; callers release `state_lock` first, so searches do not wait for this
// move.
void append_pending(SemanticIndex& index, std::vector<IdVector> pairs) {
    if (pairs.empty()) return;
    std::lock_guard lock(index.pending_lock);
    for (auto& p : pairs) index.pending_journal.push_back(std::move(p));
}

// Clears the state for a new dimension; the caller holds the write side.
void reset_for_dimension(SemanticIndex& index, uint64_t new_dim) {
    // The old dimension has to be printed before the state is cleared. `new_dim` is not stored
    // here: the dimension stays 0 until the caller inserts its first vector.
    fmt::print(stderr, "[QVZ·语义索引] ⚠ 向量维度变化（{} → {}），清空旧索引重建\n", index.state.dim, new_dim);
    clear_state(index.state);
    (void)write_semantic_snapshot(index.state, index.data_dir);
    // Pending vectors carry the old dimension and must not reach the files.
    std::lock_guard lock(index.pending_lock);
    // `pending_lock` is taken here while the caller holds `state_lock`. The functions here do not
    // take the two in the opposite order, and that must stay so or two threads could block each
    // other for good.
    index.pending_journal.clear();
}

// After a dimension change the old vectors are gone; every memory not yet
// carrying a vector of the new model is queued again (when a worker runs).
void queue_backfill_after_reset(SemanticIndex& index) {
    // The worker lists the memories itself: the caller may hold the store
    // lock that listing them needs (a batch write does).
    if (!index.memory_source || !index.worker_running.load()) return;
    index.channel.send(BackfillJob{{}, true});
}

// Every memory of the store without a vector yet.
std::vector<IdText> memories_without_vector(SemanticIndex& index) {
    std::vector<IdText> left;
    if (!index.memory_source) return left;
    // The store is asked before `state_lock` is taken, so this function never waits for the store
    // while holding the index.
    auto all = index.memory_source();
    std::shared_lock lock(index.state_lock);
    for (auto& it : all)
        if (!text::is_blank(it.second) && !get_vector(index.state, it.first)) left.push_back(std::move(it));
    return left;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// --- State -------------------------------------------------------------------

const Vector* get_vector(const IndexState& state, std::string_view id) {
    // Gives the vector of the id's first window, which callers also use as the test for "is this
    // id indexed". The pointer leads into `state.vectors`, so it may be used only while the lock
    // that guards the state is held.
    auto it = state.positions.find(std::string(id));
    if (it == state.positions.end() || it->second.empty()) return nullptr;
    const uint32_t pos = it->second.front();
    return pos < state.vectors.size() ? &state.vectors[pos] : nullptr;
}

// Scales to length 1, so that a dot product of two such vectors is their cosine: (3, 4) has norm 5
// and becomes (0.6, 0.8). A zero vector or one with a non-finite norm is left as it is, since
// dividing would fill it with NaN or worse.
void l2_normalize(Vector& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const double norm = std::sqrt(sum);
    if (norm > 0.0 && std::isfinite(norm))
        for (float& x : v) x = static_cast<float>(x / norm);
}

// Does not check for an existing id: several calls with one id are how a long text gets several
// windows. The first vector sets the dimension, and an empty vector or one of another length is
// dropped without a report, so callers that count failures must compare sizes themselves.
void insert_vector(IndexState& state, std::string id, Vector v) {
    if (v.empty()) return;
    if (state.dim == 0)
        state.dim = v.size();
    else if (v.size() != state.dim)
        return;
    l2_normalize(v);
    const auto pos = static_cast<uint32_t>(state.ids.size());
    // The position is recorded before `id` is moved from. `ids` and `vectors` grow together, and
    // `positions` holds indices into both.
    state.positions[id].push_back(pos);
    state.ids.push_back(std::move(id));
    state.vectors.push_back(std::move(v));
}

// Rebuilds the whole state, because taking out one element would shift every later position.
// Returns the number of vectors removed, not of ids: removing `a` from [a, b, a] keeps [b] at
// position 0 and returns 2. The dimension is kept even if nothing remains.
size_t remove_ids(IndexState& state, const std::vector<std::string>& ids) {
    std::unordered_set<std::string> gone;
    for (const auto& id : ids)
        if (state.positions.contains(id)) gone.insert(id);
    if (gone.empty()) return 0;
    IndexState kept;
    kept.dim = state.dim;
    size_t removed = 0;
    for (size_t i = 0; i < state.ids.size() && i < state.vectors.size(); ++i) {
        if (gone.contains(state.ids[i])) {
            ++removed;
            continue;
        }
        kept.positions[state.ids[i]].push_back(static_cast<uint32_t>(kept.ids.size()));
        kept.ids.push_back(std::move(state.ids[i]));
        kept.vectors.push_back(std::move(state.vectors[i]));
    }
    state = std::move(kept);
    return removed;
}

// Cuts a long text into at most three windows: head, middle and tail, measured in characters
// rather than bytes. For a text of 4 windows' length W they start at 0, 1.5W and 3W, so the
// stretches between them are not embedded; up to 3W the windows cover everything, overlapping
// where needed.
std::vector<std::string> text_windows(std::string_view text) {
    const size_t n = text::char_count(text);
    std::vector<std::string> out;
    if (n <= kWindowChars) {
        out.emplace_back(text);
        return out;
    }
    out.emplace_back(text::slice_chars(text, 0, kWindowChars));
    std::string mid(text::slice_chars(text, (n - kWindowChars) / 2, kWindowChars));
    // Repetitive text can yield equal windows. Dropping the copies avoids embedding and storing
    // the same vector twice.
    if (mid != out[0]) out.push_back(std::move(mid));
    std::string tail(text::slice_chars(text, n - kWindowChars, kWindowChars));
    if (std::find(out.begin(), out.end(), tail) == out.end()) out.push_back(std::move(tail));
    return out;
}

// --- Files -------------------------------------------------------------------

std::string encode_snapshot(const IndexState& state) {
    // `positions` is not written, since `decode_snapshot` can rebuild it from the order of the
    // entries.
    std::string out(kSnapshotMagic);
    put_u32(out, kFormatVersion);
    put_u32(out, static_cast<uint32_t>(state.dim));
    put_u32(out, static_cast<uint32_t>(state.ids.size()));
    const size_t n = std::min(state.ids.size(), state.vectors.size());
    for (size_t i = 0; i < n; ++i) put_entry(out, state.ids[i], state.vectors[i]);
    return out;
}

// All or nothing: one bad entry refuses the file, unlike the journal, where a cut tail is
// expected. The snapshot is written atomically as a whole, so an incomplete one means damage.
// Bytes after the counted entries are ignored.
Result<IndexState> decode_snapshot(std::string_view b) {
    if (b.size() < kSnapshotHeader || b.substr(0, 8) != kSnapshotMagic)
        return fail("invalid_data", "语义索引快照格式无效");
    if (get_u32(b, 8) != kFormatVersion) return fail("invalid_data", "语义索引快照版本不受支持");
    const uint32_t dim = get_u32(b, 12);
    // A state that holds no dimension yet is written with 0 and is refused here as well.
    // `load_index` then starts empty and has the snapshot rewritten.
    if (dim == 0 || dim > kMaxDim) return fail("invalid_data", fmt::format("语义索引快照维度无效: {}", dim));
    const uint32_t count = get_u32(b, 16);
    IndexState state;
    state.dim = dim;
    size_t at = kSnapshotHeader;
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = read_entry(b, at, dim);
        if (!entry) return fail("invalid_data", fmt::format("语义索引快照第 {} 条记录损坏或不完整", i + 1));
        // Built directly rather than through `insert_vector`, so the vectors are taken exactly as
        // stored and not normalized again.
        state.positions[entry->first].push_back(static_cast<uint32_t>(state.ids.size()));
        state.ids.push_back(std::move(entry->first));
        state.vectors.push_back(std::move(entry->second));
    }
    return state;
}

std::string journal_header(uint32_t dim) {
    std::string out(kJournalMagic);
    put_u32(out, kFormatVersion);
    put_u32(out, dim);
    return out;
}

// Vectors of another length are left out. An entry does not carry its own length, so a single odd
// one would shift the reading of all entries behind it.
std::string encode_entries(std::span<const IdVector> pairs, size_t dim) {
    std::string out;
    for (const auto& [id, v] : pairs)
        if (v.size() == dim) put_entry(out, id, v);
    return out;
}

// Adds the journal's entries to `state` and returns how many were read. A header error leaves
// `state` untouched. A state without a dimension takes the journal's, which lets a journal be used
// even when the snapshot was refused. `whole` is true only if every byte was consumed.
Result<size_t> replay_journal(std::string_view b, IndexState& state, bool* whole) {
    if (whole) *whole = false;
    if (b.size() < kJournalHeader || b.substr(0, 8) != kJournalMagic)
        return fail("invalid_data", "语义索引日志格式无效");
    if (get_u32(b, 8) != kFormatVersion) return fail("invalid_data", "语义索引日志版本不受支持");
    const uint32_t dim = get_u32(b, 12);
    if (dim == 0 || dim > kMaxDim) return fail("invalid_data", fmt::format("语义索引日志维度无效: {}", dim));
    if (state.dim != 0 && state.dim != dim)
        return fail("invalid_data", fmt::format("语义索引日志维度 {} 与快照维度 {} 不符", dim, state.dim));
    size_t at = kJournalHeader, n = 0;
    while (at < b.size()) {
        auto entry = read_entry(b, at, dim);
        if (!entry) break;  // a torn tail: keep what came before
        insert_vector(state, std::move(entry->first), std::move(entry->second));
        ++n;
    }
    // After a torn entry `at` still points to its start. With dimension 4 and 3-byte ids, a
    // 50-byte file holds the 16-byte header, one full entry up to byte 37 and 13 bytes of a
    // second: the result is 1 and `whole` is false.
    if (whole) *whole = at == b.size();
    return n;
}

// Tells damage from an interrupted append: a message for the first, nullopt for the second and for
// an intact journal. The parsed vectors are thrown away at once, so checking does not build a
// second index in memory.
std::optional<std::string> journal_problem(std::string_view b, uint64_t snapshot_dim) {
    IndexState header_only;
    header_only.dim = snapshot_dim;
    // The header alone: the same checks and texts as the replay's.
    if (auto r = replay_journal(b.substr(0, std::min(b.size(), kJournalHeader)), header_only); !r)
        return r.error().message;
    const size_t dim = get_u32(b, 12);
    size_t at = kJournalHeader;
    while (at < b.size()) {
        if (read_entry(b, at, dim)) continue;
        const size_t rest = b.size() - at;
        // The first three terms are the largest size an entry can have, 65553 bytes for dimension
        // 4. If more than that is left, the end of the file cannot be what stopped the read, so
        // the bytes themselves must be wrong.
        if (rest > 2 + 65535 + dim * 4) return fmt::format("语义索引日志在第 {} 字节处损坏", at);
        if (rest >= 2) {
            const size_t len = get_u16(b, at);
            // The id is present in full and still not UTF-8, so this is damage rather than a cut.
            // A cut inside the id or the floats falls through to the `break`.
            if (rest - 2 >= len && !text::is_valid_utf8(b.substr(at + 2, len)))
                return fmt::format("语义索引日志在第 {} 字节处损坏", at);
        }
        break;  // a torn last entry
    }
    return std::nullopt;
}

// The caller must hold `state_lock`, shared or exclusive, while the state is encoded. When the
// store files have been replaced, nothing is written and success is returned.
Result<void> write_semantic_snapshot(const IndexState& state, const fs::path& data_dir) {
    if (run_flags::store_files_replaced()) return {};
    auto written = atomic_file::write_atomic(data_dir / kSnapshotFile, encode_snapshot(state));
    if (!written)
        return fail("io", fmt::format("写入 {} 失败: {}", kSnapshotFile, written.error().message()));
    std::error_code ec;
    // The journal goes only once the new snapshot is in place. Removing it first would lose its
    // entries if the snapshot could not be written.
    fs::remove(data_dir / kJournalFile, ec);
    return {};
}

// Unset, unreadable or too small values all give the default: "500000" leads to 67108864, while
// "2000000" is used as it stands.
uint64_t semantic_journal_cap() {
    auto raw = env::get("QVZ_SEMANTIC_JOURNAL_MAX_BYTES");
    if (!raw) return kDefaultJournalCap;
    auto v = env::parse_u64(text::trim(*raw));
    return v && *v >= kMinJournalCap ? *v : kDefaultJournalCap;
}

// Any malformed part makes the whole result empty; a partly read cache is never returned. The
// vectors' lengths are not compared with `dim` here, so users of the result must deal with mixed
// lengths, as `insert_vector` does.
SemanticVectorCache load_semantic_vector_cache(const fs::path& data_dir) {
    const SemanticVectorCache empty{0, 0, {}};
    auto bytes = read_whole(data_dir / kLegacyJsonFile);
    if (!bytes) return empty;
    auto doc = json::parse(*bytes);
    if (!doc) return empty;
    // The object form, or the array form [version, dim, vectors]; a missing
    // member counts as 0 (no vectors).
    const json::Value* version = nullptr;
    const json::Value* dim = nullptr;
    const json::Value* vectors = nullptr;
    if (doc->is_object()) {
        version = doc->find("version");
        dim = doc->find("dim");
        vectors = doc->find("vectors");
    } else if (const json::Array* arr = doc->if_array()) {
        // Shorter arrays are accepted, and their absent members stay null and count as 0. Longer
        // ones are refused.
        if (arr->size() > 3) return empty;
        if (arr->size() > 0) version = &(*arr)[0];
        if (arr->size() > 1) dim = &(*arr)[1];
        if (arr->size() > 2) vectors = &(*arr)[2];
    } else {
        return empty;
    }
    SemanticVectorCache cache{0, 0, {}};
    if (version) {
        auto v = version->as_u64();
        if (!v || *v > UINT32_MAX) return empty;
        cache.version = static_cast<uint32_t>(*v);
    }
    if (dim) {
        auto d = dim->as_u64();
        if (!d) return empty;
        cache.dim = *d;
    }
    if (vectors) {
        if (!vectors->is_object()) return empty;
        for (const auto& m : vectors->get_object()) {
            const json::Array* arr = m.value.if_array();
            if (!arr) return empty;
            std::vector<float> v;
            v.reserve(arr->size());
            for (const auto& x : *arr) {
                auto f = x.as_f64();
                if (!f) return empty;
                v.push_back(static_cast<float>(*f));
            }
            cache.vectors[m.key] = std::move(v);
        }
    }
    // A file without a version counts as 0 and therefore ends up empty too.
    return cache.version == 1 ? cache : empty;
}

// A failed write is only printed; the caller is not told.
void save_semantic_vector_cache(const fs::path& data_dir, const SemanticVectorCache& cache) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.u64(cache.version);
    w.key("dim");
    w.u64(cache.dim);
    w.key("vectors");
    w.begin_object();
    for (const auto& [id, v] : cache.vectors) {
        w.key(id);
        w.begin_array();
        for (float f : v) w.f32(f);
        w.end_array();
    }
    w.end_object();
    w.end_object();
    auto written = atomic_file::write_atomic(data_dir / kLegacyJsonFile, out);
    if (!written) fmt::print(stderr, "[QVZ·状态发现] 语义缓存落盘失败: {}\n", written.error().message());
}

// Switching from dimension 4 to 8 erases every vector that does not have 8 floats. Dimension 0
// means unknown and leaves vectors and dimension alone. A cache that had no dimension yet takes
// the new one without erasing.
void set_semantic_vector_cache_dim(SemanticVectorCache& cache, uint64_t dim) {
    cache.version = 1;
    if (dim == 0) return;
    if (cache.dim != 0 && cache.dim != dim)
        std::erase_if(cache.vectors, [dim](const auto& kv) { return kv.second.size() != dim; });
    cache.dim = dim;
}

// The static set of locks is shared by all callers in the process. Loading and saving the cache
// take no lock themselves, so a load, change and save sequence needs this one held throughout, or
// two writers could overwrite each other.
std::unique_lock<std::mutex> semantic_vector_cache_lock(const fs::path& data_dir) {
    static sync::FolderLocks locks;
    return locks.lock(data_dir);
}

// --- Channel -----------------------------------------------------------------

bool JobChannel::send(IndexJob job) {
    {
        // Once the channel is closed the job is dropped and false is returned. Checking under the
        // mutex ensures that no job enters the queue after `close`.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(job));
    }
    // Signalled after the mutex is released, so the woken receiver does not immediately block on
    // it.
    cv_.notify_one();
    return true;
}

// Jobs queued before `close` are still handed out. Nullopt means either a timeout or a closed and
// drained channel, and the caller has to ask `closed` to tell them apart.
std::optional<IndexJob> JobChannel::recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    IndexJob job = std::move(queue_.front());
    queue_.pop_front();
    return job;
}

std::optional<IndexJob> JobChannel::try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    IndexJob job = std::move(queue_.front());
    queue_.pop_front();
    return job;
}

void JobChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool JobChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// --- Index -------------------------------------------------------------------

SemanticIndex::SemanticIndex(fs::path dir, Embedder emb, IndexState st, bool on)
    : data_dir(std::move(dir)), embedder(std::move(emb)), state(std::move(st)), enabled(on) {}

SemanticIndex::~SemanticIndex() {
    stop_semantic_worker(*this);
    // Dropped from inside the worker itself: it cannot join itself.
    if (worker.joinable()) worker.detach();
}

// Returns a copy, because a pointer into the state would be invalid as soon as the lock is
// released. For a long text this is the vector of its first window.
std::optional<Vector> SemanticIndex::stored_vector_of(std::string_view id) const {
    std::shared_lock lock(state_lock);
    const Vector* v = get_vector(state, id);
    return v ? std::optional<Vector>(*v) : std::nullopt;
}

// Result i belongs to text i. The texts go to the model in slices of `kBatch`, so 70 texts make
// calls of 32, 32 and 6. One failing slice discards the results of all the others.
std::optional<std::vector<Vector>> embed_texts_batched(luoshu_encoder_ml::LuoshuEncoderMl& encoder,
                                                       std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<Vector>{};
    auto model = encoder.ensure_model_loaded();
    if (!model) return std::nullopt;
    encoder.touch();
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); i += kBatch) {
        auto batch = luoshu_encoder_ml::embed_batch(*model, texts.subspan(i, std::min(kBatch, texts.size() - i)));
        if (!batch) {
            fmt::print(stderr, "[QVZ·语义] 批量句向量编码失败: {}\n", batch.error());
            return std::nullopt;
        }
        for (auto& e : *batch) out.push_back(std::move(e));
    }
    // Callers match vectors to texts by position, so with a differing count the vectors could be
    // given to the wrong texts.
    if (out.size() != texts.size()) {
        fmt::print(stderr, "[QVZ·语义] 批量句向量返回 {} 条，期望 {} 条；本次不使用本地聚类\n", out.size(),
                   texts.size());
        return std::nullopt;
    }
    return out;
}

// The returned function owns a share of the encoder. With a null encoder it can still be called,
// but each call gives nullopt, which callers treat like a failed encoding.
Embedder encoder_embedder(std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder) {
    return [encoder = std::move(encoder)](std::span<const std::string> texts) -> std::optional<std::vector<Vector>> {
        if (!encoder) return std::nullopt;
        return embed_texts_batched(*encoder, texts);
    };
}

// The first pair's length is taken as the dimension of the whole call, and pairs of other lengths
// count as failed. Ids already indexed are skipped and counted as neither: with `a` indexed,
// passing `a`, a new `b` and a wrongly sized `c` returns 1 added and 1 failed.
Counts add_semantic_vectors(SemanticIndex& index, std::vector<IdVector> pairs) {
    if (pairs.empty()) return {};
    const size_t d = pairs.front().second.size();
    if (d == 0) return {0, pairs.size()};
    Counts c;
    std::vector<IdVector> journal;
    bool reset = false;
    {
        std::unique_lock lock(index.state_lock);
        // Must come before the loop: with the old dimension still set, `insert_vector` would
        // silently drop every new vector.
        if (index.state.dim != 0 && d != index.state.dim) {
            reset_for_dimension(index, d);
            reset = true;
        }
        for (auto& [id, v] : pairs) {
            if (v.size() != d) {
                ++c.failed;
                continue;
            }
            if (get_vector(index.state, id)) continue;
            // Normalized before the copy is made, so the journal entry is of unit length like the
            // vector in memory.
            l2_normalize(v);
            insert_vector(index.state, id, v);
            journal.emplace_back(std::move(id), std::move(v));
            ++c.added;
        }
    }
    append_pending(index, std::move(journal));
    if (reset) queue_backfill_after_reset(index);
    return c;
}

// Never more than the hardware threads, and 4 at most unless configured. On 8 threads, unset gives
// 4, "6" gives 6, "16" gives 8, and "0" is ignored and gives 4.
size_t encode_parallelism() {
    const unsigned hw = std::thread::hardware_concurrency();
    const size_t a = hw == 0 ? 1 : hw;
    if (auto raw = env::get("QVZ_ENCODE_PARALLELISM")) {
        auto k = env::parse_u64(text::trim(*raw));
        if (k && *k > 0) return std::min<size_t>(*k, a);
    }
    return std::min<size_t>(a, 4);
}

namespace {

// Embeds all windows and returns the vectors in the order of `w`, or nullopt if any part failed.
// Fewer than 8 windows are not worth splitting and go through in one call. Otherwise the embedder
// is called from several threads at once and must tolerate that.
std::optional<std::vector<Vector>> embed_windows(const SemanticIndex& index, const std::vector<std::string>& w) {
    if (!index.embedder) return std::nullopt;
    auto guarded = [&](std::span<const std::string> texts) -> std::optional<std::vector<Vector>> {
        try {
            return index.embedder(texts);
        } catch (...) {
            // A helper thread must never take the process down; its chunk
            // simply fails.
            return std::nullopt;
        }
    };
    const size_t p = encode_parallelism();
    if (w.size() < 8 || p <= 1) return guarded(w);
    std::vector<size_t> order(w.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<size_t> lens(w.size());
    for (size_t i = 0; i < w.size(); ++i) lens[i] = text::char_count(w[i]);
    // Similar lengths together keep the padding inside each batch small.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lens[a] < lens[b]; });
    // Rounded up so that no window is left over: 10 windows on 4 threads give chunks of 3, 3, 3
    // and 1. The rounding can also give fewer chunks than threads, as with 9 windows in 3 chunks.
    const size_t chunk = (w.size() + p - 1) / p;
    std::vector<std::vector<std::string>> chunks;
    for (size_t i = 0; i < order.size(); i += chunk) {
        std::vector<std::string> c;
        for (size_t j = i; j < std::min(order.size(), i + chunk); ++j) c.push_back(w[order[j]]);
        chunks.push_back(std::move(c));
    }
    std::vector<std::optional<std::vector<Vector>>> results(chunks.size());
    {
        std::vector<std::jthread> threads;
        for (size_t t = 1; t < chunks.size(); ++t)
            threads.emplace_back([&, t] { results[t] = guarded(chunks[t]); });
        // The calling thread does the first chunk itself. Leaving the block joins the jthreads, so
        // every slot of `results` is final before it is read. Each thread writes only its own
        // slot, hence no lock.
        results[0] = guarded(chunks[0]);
    }
    std::vector<Vector> out(w.size());
    size_t k = 0;
    for (size_t t = 0; t < chunks.size(); ++t) {
        if (!results[t] || results[t]->size() != chunks[t].size()) return std::nullopt;
        // Undoes the sort by length: `k` walks the sorted sequence and `order[k]` is the original
        // index. Lengths 5, 2, 9 sort to the order 1, 0, 2, so the first vector goes back to
        // `out[1]`.
        for (auto& e : *results[t]) out[order[k++]] = std::move(e);
    }
    return out;
}

}  // namespace

// Splits every text into windows, embeds them without holding any lock, and only then takes the
// write side to store the vectors, so searches go on during the slow part. `owner` maps each
// window back to its item. The counts are in items, not in windows.
Counts encode_in_parallel(SemanticIndex& index, const std::vector<IdText>& items, bool reembed) {
    if (items.empty()) return {};
    std::vector<std::string> windows;
    std::vector<size_t> owner;
    for (size_t i = 0; i < items.size(); ++i)
        for (auto& w : text_windows(items[i].second)) {
            windows.push_back(std::move(w));
            owner.push_back(i);
        }
    const uint64_t n_items = items.size();
    auto emb = embed_windows(index, windows);
    // Returns before the state is touched. When a re-embedding fails, the id therefore keeps its
    // old vectors.
    if (!emb || emb->size() != windows.size() || emb->empty()) return {0, n_items};
    const size_t d = emb->front().size();
    if (d == 0) return {0, n_items};

    std::set<std::string> existed, inserted;
    std::vector<IdVector> journal;
    bool reset = false;
    {
        std::unique_lock lock(index.state_lock);
        if (index.state.dim != 0 && d != index.state.dim) {
            reset_for_dimension(index, d);
            reset = true;
        }
        // Taken once, after a possible reset and before the first insertion. Asking `get_vector`
        // for each window instead would find the first window just stored and reject the rest of
        // the same text.
        for (const auto& [id, text] : items)
            if (get_vector(index.state, id)) existed.insert(id);
        if (reembed) {
            // A new text replaces the old vectors: otherwise every reader
            // would keep seeing the embedding of the text before the change.
            std::vector<std::string> stale(existed.begin(), existed.end());
            // The journal can only add entries. A removal reaches the files only through a new
            // snapshot, which this flag requests.
            if (remove_ids(index.state, stale) > 0) index.snapshot_due = true;
        }
        for (size_t w = 0; w < windows.size(); ++w) {
            const std::string& id = items[owner[w]].first;
            if (!reembed && existed.contains(id)) continue;
            Vector v = std::move((*emb)[w]);
            // `insert_vector` would drop such a vector silently, and the id would still be
            // journaled and counted as inserted.
            if (v.size() != index.state.dim && index.state.dim != 0) continue;
            l2_normalize(v);
            insert_vector(index.state, id, v);
            journal.emplace_back(id, std::move(v));
            inserted.insert(id);
        }
    }
    append_pending(index, std::move(journal));
    if (reset) queue_backfill_after_reset(index);
    Counts c;
    c.added = inserted.size();
    if (reembed) {
        // Replaced ids count as added, not as already present.
        std::erase_if(existed, [&](const std::string& id) { return inserted.contains(id); });
    }
    // With 5 items, of which 3 were stored and 1 was indexed before, 4 are known and 1 has failed.
    // The comparison keeps the unsigned subtraction from wrapping.
    const uint64_t known = c.added + existed.size();
    c.failed = n_items > known ? n_items - known : 0;
    return c;
}

namespace {
// Lowers the target but never below 0: taking 5 from 3 leaves 0. A failed exchange reloads `t`, so
// the new value is computed again from what another thread has stored.
void uncount(SemanticIndex& index, uint64_t n) {
    if (n == 0) return;
    uint64_t t = index.target_total.load();
    while (!index.target_total.compare_exchange_weak(t, t > n ? t - n : 0)) {
    }
}

// Takes out the items whose memory was deleted after they were queued:
// embedding them would give a deleted memory a vector again, and leaving
// them counted would keep them pending for good. Returns how many went.
uint64_t drop_removed(SemanticIndex& index, std::vector<IdText>& items) {
    std::lock_guard lock(index.removed_lock);
    if (index.removed_ids.empty()) return 0;
    const size_t before = items.size();
    // The ids stay in `removed_ids`, so later jobs that still carry them are dropped as well. Only
    // `lift_removal` takes an id out again.
    std::erase_if(items, [&](const IdText& it) { return index.removed_ids.contains(it.first); });
    return before - items.size();
}

// For an id that is stored anew. If its mark stayed, the worker would drop the new job as
// belonging to a deleted memory.
void lift_removal(SemanticIndex& index, const std::string& id) {
    std::lock_guard lock(index.removed_lock);
    index.removed_ids.erase(id);
}
}  // namespace

void enqueue_encode(SemanticIndex& index, const std::string& id, const std::string& text) {
    if (!index.enabled || text::is_blank(text)) return;
    // Lifted before the job is sent, because the worker may pick the job up at once and check the
    // removed ids.
    lift_removal(index, id);
    {
        std::shared_lock lock(index.state_lock);
        if (get_vector(index.state, id)) return;
    }
    // Counted before sending, so the worker cannot finish or drop the item before it is part of
    // the target.
    index.target_total += 1;
    index.channel.send(EncodeJob{{{id, text}}, false});
}

void enqueue_reembed(SemanticIndex& index, const std::string& id, const std::string& text) {
    if (!index.enabled) {
        // A disabled index cannot compute a new vector, and the stored one stands for the old
        // text, so it is removed instead.
        remove_semantic_vectors(index, {id});
        return;
    }
    if (text::is_blank(text)) return;
    lift_removal(index, id);
    bool indexed;
    {
        std::shared_lock lock(index.state_lock);
        indexed = get_vector(index.state, id) != nullptr;
    }
    if (!indexed) index.target_total += 1;
    // The last field records whether this call raised `target_total`. If the memory is deleted
    // while the job waits, the worker lowers the target only in that case; an id that was indexed
    // already is taken off by `remove_semantic_vectors`.
    index.channel.send(EncodeJob{{{id, text}}, true, !indexed});
}

void remove_semantic_vectors(SemanticIndex& index, const std::vector<std::string>& ids) {
    if (index.enabled) {
        // Only an enabled index back-fills, so only it needs to remember.
        std::lock_guard lock(index.removed_lock);
        // Marked before the state is searched, so that ids which are only queued, and for which
        // the function returns early below, are still dropped by the worker.
        index.removed_ids.insert(ids.begin(), ids.end());
    }
    std::set<std::string> gone;
    {
        std::unique_lock lock(index.state_lock);
        // Collected as a set beforehand because `remove_ids` returns a number of vectors, while
        // the target counts ids. A text with three windows must lower it by 1, not by 3.
        for (const auto& id : ids)
            if (index.state.positions.contains(id)) gone.insert(id);
        if (gone.empty()) return;
        remove_ids(index.state, ids);
        index.snapshot_due = true;
    }
    {
        std::lock_guard lock(index.pending_lock);
        // A vector left waiting here could be journaled later and bring the deleted id back at the
        // next load.
        std::erase_if(index.pending_journal, [&](const IdVector& p) { return gone.contains(p.first); });
    }
    // Only ids that were indexed are known to be counted in the target;
    // queued ones are taken out when the worker drops them.
    uncount(index, gone.size());
    // No worker ever writes for a disabled index.
    if (!index.enabled) (void)append_semantic_journal(index);
}

// For work done directly by a batch write, whose items were not counted when queued. Ids that were
// already indexed are part of the target and show up in neither number.
void record_batch_result(SemanticIndex& index, uint64_t added, uint64_t failed) {
    index.target_total += added + failed;
    index.failed_total += failed;
}

Result<void> append_semantic_journal(SemanticIndex& index) {
    // Held for the whole run, since the worker, a batch write and a shutdown can all get here. The
    // pending vectors are appended to the journal if a snapshot file exists, no new one is due and
    // the journal is below its cap; in the other cases the full state is written as a snapshot.
    std::lock_guard persist(index.persist_lock);
    // The vectors in memory belong to the files a restore replaced.
    if (run_flags::store_files_replaced()) return {};
    std::vector<IdVector> taken;
    {
        std::lock_guard lock(index.pending_lock);
        // Swapped out in one step, so that other threads can queue more vectors during the slow
        // file work.
        taken.swap(index.pending_journal);
    }
    // Cleared before writing, not after: a removal that sets the flag during the write is then
    // kept for the next run instead of being wiped.
    const bool snapshot_due = index.snapshot_due.exchange(false);
    if (taken.empty() && !snapshot_due) return {};

    const fs::path snap = index.data_dir / kSnapshotFile;
    const fs::path jpath = index.data_dir / kJournalFile;
    Result<void> result;
    bool need_snapshot = snapshot_due;
    std::error_code ec;
    // Without a snapshot on disk the first save writes the full state, and journaling starts with
    // the one after it.
    if (!need_snapshot && fs::exists(snap, ec)) {
        std::error_code sec;
        const auto size = fs::file_size(jpath, sec);
        // A journal that does not exist yet makes `file_size` fail and counts as 0 bytes.
        const uint64_t journal_bytes = sec ? 0 : size;
        // Checked before the append, so the last one may take the journal past the cap. The next
        // run then writes a snapshot, which removes the journal.
        if (journal_bytes < semantic_journal_cap()) {
            // `taken` cannot be empty here: no snapshot is due in this branch, and the case with
            // nothing taken has returned above.
            const size_t d = taken.front().second.size();
            if (d == 0) return {};
            std::error_code eec;
            const bool existed = fs::exists(jpath, eec);
            // The header is written only with a new file. For an existing one the entries follow
            // directly, under the header it already has.
            std::string buf = existed ? std::string() : journal_header(static_cast<uint32_t>(d));
            buf += encode_entries(taken, d);
            // 0600 like every state file of the data directory.
            const int fd = ::open(jpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                result = fail("io", fmt::format("打开 {} 失败: {}", kJournalFile, std::strerror(errno)));
            } else {
                size_t done = 0;
                int err = 0;
                while (done < buf.size()) {
                    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
                    // A signal or a partial write must not lose data: if 60 of 100 bytes were
                    // accepted, the next round writes the remaining 40.
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        err = errno ? errno : EIO;
                        break;
                    }
                    done += static_cast<size_t>(n);
                }
                // Only after fsync succeeds does the append count as done. Until then `taken` can
                // still go back to the queue.
                if (err == 0 && ::fsync(fd) != 0) err = errno;
                ::close(fd);
                if (err != 0) result = fail("io", fmt::format("写入 {} 失败: {}", kJournalFile, std::strerror(err)));
            }
        } else {
            need_snapshot = true;
        }
    } else {
        need_snapshot = true;
    }
    if (need_snapshot) {
        // The taken vectors need no journal entry in this case: they were inserted into the state
        // before they were queued, so the snapshot contains them. Reading the state needs only the
        // shared side.
        std::shared_lock lock(index.state_lock);
        result = write_semantic_snapshot(index.state, index.data_dir);
    }
    if (!result) {
        fmt::print(stderr, "[QVZ·语义索引] ⚠ 落盘失败（已恢复待写向量，下轮重试）: {}\n", result.error().message);
        // Nothing may be forgotten after a failure: the request for a snapshot is set again, and
        // the vectors go back in front of those queued in the meantime, which keeps their order.
        if (snapshot_due) index.snapshot_due = true;
        std::lock_guard lock(index.pending_lock);
        index.pending_journal.insert(index.pending_journal.begin(), std::make_move_iterator(taken.begin()),
                                     std::make_move_iterator(taken.end()));
    }
    return result;
}

uint64_t indexed_count(const SemanticIndex& index) {
    std::shared_lock lock(index.state_lock);
    // Counts ids, not vectors, so a long text with three windows counts once.
    return index.state.positions.size();
}

// Share of the target that is indexed, such as 0.75 for 3 of 4. An empty target gives 0 rather
// than a division by zero. The cap at 1 is needed because the two numbers are read at different
// moments.
float coverage(const SemanticIndex& index) {
    const uint64_t total = index.target_total.load();
    if (total == 0) return 0.0f;
    return std::min(static_cast<float>(indexed_count(index)) / static_cast<float>(total), 1.0f);
}

// Target less indexed less failed: 10, 6 and 1 leave 3. Each step stops at 0, since the three
// values are not read together and could briefly disagree.
uint64_t pending_count(const SemanticIndex& index) {
    uint64_t left = index.target_total.load();
    const uint64_t indexed = indexed_count(index);
    left = left > indexed ? left - indexed : 0;
    const uint64_t failed = index.failed_total.load();
    return left > failed ? left - failed : 0;
}

bool semantic_index_ready(const SemanticIndex& index) {
    return index.enabled && indexed_count(index) > 0;
}

float dot_product(const float* a, const float* b, size_t n) {
    // Sixteen lanes in four independent sums: the loop runs as SIMD on any
    // x86-64 and the summation order is fixed, so every machine ranks alike.
    using V4 = float __attribute__((vector_size(16)));
    V4 s0{}, s1{}, s2{}, s3{};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Loaded with memcpy because the vectors' memory need not be aligned to 16 bytes.
        V4 a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy(&a0, a + i, 16);
        std::memcpy(&a1, a + i + 4, 16);
        std::memcpy(&a2, a + i + 8, 16);
        std::memcpy(&a3, a + i + 12, 16);
        std::memcpy(&b0, b + i, 16);
        std::memcpy(&b1, b + i + 4, 16);
        std::memcpy(&b2, b + i + 8, 16);
        std::memcpy(&b3, b + i + 12, 16);
        s0 += a0 * b0;
        s1 += a1 * b1;
        s2 += a2 * b2;
        s3 += a3 * b3;
    }
    const V4 s = (s0 + s1) + (s2 + s3);
    float sum = (s[0] + s[1]) + (s[2] + s[3]);
    // Takes what does not fill a block of 16. For n = 20 the vector loop runs once and this one
    // adds the last 4 products.
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

namespace {

// Higher score first, then the smaller id.
bool ranks_before(const SearchHit& a, const SearchHit& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
}

}  // namespace

std::vector<SearchHit> search_vector(const SemanticIndex& index, std::span<const float> query, size_t top_k) {
    // An index that is disabled, an empty query, a `top_k` of 0 and a query of another dimension
    // all give an empty list rather than an error. Stored vectors are of unit length, so once the
    // query is normalized the scores are cosines.
    std::vector<SearchHit> hits;
    if (!index.enabled || query.empty() || top_k == 0) return hits;
    Vector q(query.begin(), query.end());
    l2_normalize(q);
    // One pass over the vectors in storage order; each id keeps its best
    // window (so the middle or end of a long text can be found too), and
    // only the best `top_k` ids are held. An id that drops out may come
    // back with a better window later, so the result is exact.
    struct Slot {
        float score;
        uint32_t pos;
    };
    std::vector<Slot> top;
    top.reserve(top_k + 1);
    // Reads the ids through the state, so it may be called only while `state_lock` is held.
    auto worse = [&](const Slot& a, const Slot& b) {  // a ranks after b
        return a.score != b.score ? a.score < b.score : index.state.ids[a.pos] > index.state.ids[b.pos];
    };
    {
        std::shared_lock lock(index.state_lock);
        const IndexState& st = index.state;
        if (q.size() != st.dim) return hits;
        const size_t n = std::min(st.ids.size(), st.vectors.size());
        float floor = -std::numeric_limits<float>::infinity();  // the k-th score once `top` is full
        for (size_t pos = 0; pos < n; ++pos) {
            const Vector& v = st.vectors[pos];
            if (v.size() != q.size()) continue;
            const float score = dot_product(q.data(), v.data(), q.size());
            // A score below the floor cannot enter, which spares the search through `top`. An
            // equal score goes on, because a smaller id still wins the tie.
            if (!std::isfinite(score) || score < floor) continue;
            const Slot cand{score, static_cast<uint32_t>(pos)};
            auto same = std::find_if(top.begin(), top.end(),
                                     [&](const Slot& t) { return st.ids[t.pos] == st.ids[pos]; });
            if (same != top.end()) {
                if (score > same->score) *same = cand;
            } else if (top.size() < top_k) {
                top.push_back(cand);
            } else {
                auto last = std::min_element(top.begin(), top.end(),
                                             [&](const Slot& a, const Slot& b) { return worse(a, b); });
                // With `top_k` 2 and windows a 0.5, b 0.4, c 0.6, b 0.55: c pushes out b and the
                // floor rises to 0.5, then b's second window pushes out a. The result is c, b.
                if (worse(*last, cand)) *last = cand;
            }
            if (top.size() == top_k)
                floor = std::min_element(top.begin(), top.end(), [&](const Slot& a, const Slot& b) {
                            return worse(a, b);
                        })->score;
        }
        hits.reserve(top.size());
        // The ids are copied while the lock is held, because the slots store positions and a later
        // removal would shift them.
        for (const Slot& t : top) hits.push_back({st.ids[t.pos], t.score});
    }
    std::sort(hits.begin(), hits.end(), ranks_before);
    return hits;
}

// Embeds the query as one text, without windows and before `search_vector` takes the lock. A
// throwing or failing embedder gives no hits instead of an error.
std::vector<SearchHit> search_text(const SemanticIndex& index, const std::string& query, size_t top_k) {
    if (!index.enabled || !index.embedder || text::is_blank(query)) return {};
    std::vector<std::string> one{query};
    std::optional<std::vector<Vector>> emb;
    try {
        emb = index.embedder(one);
    } catch (...) {
        return {};
    }
    if (!emb || emb->size() != 1) return {};
    return search_vector(index, emb->front(), top_k);
}

namespace {

IndexPtr load_index(const fs::path& data_dir, const std::vector<IdText>& memories, size_t memory_count,
                    Embedder embedder, bool enabled) {
    // Snapshot first, then the journal on top of it, and the old JSON cache only if both left
    // nothing. With the index disabled the vectors are still loaded, so that removals can be
    // carried out on them.
    IndexState state;
    // A refused snapshot or journal, or a journal with a torn tail, must be
    // rewritten before anything is appended: entries appended after a torn
    // tail or under a foreign header would never be read back.
    bool rewrite = false;
    if (auto bytes = read_whole(data_dir / kSnapshotFile)) {
        if (auto snap = decode_snapshot(*bytes))
            state = std::move(*snap);
        else
            rewrite = true;
    }
    if (auto bytes = read_whole(data_dir / kJournalFile)) {
        bool whole = false;
        if (!replay_journal(*bytes, state, &whole) || !whole) rewrite = true;
    }
    if (state.ids.empty()) {
        auto cache = load_semantic_vector_cache(data_dir);
        if (!cache.vectors.empty()) {
            // The first vector sets the dimension, and any of another length is dropped by
            // `insert_vector`.
            for (auto& [id, v] : cache.vectors) insert_vector(state, id, std::move(v));
            fmt::print(stderr, "[QVZ·语义索引] 已从旧 JSON 侧车导入 {} 条向量\n", state.positions.size());
        }
    }
    auto index = std::make_shared<SemanticIndex>(data_dir, std::move(embedder), std::move(state), enabled);
    // The files may hold ids that are no longer among the memories. Taking the larger number keeps
    // the target from falling below what is indexed.
    index->target_total = std::max<uint64_t>(memory_count, index->state.positions.size());
    if (enabled && rewrite) index->snapshot_due = true;
    if (!enabled) {
        // No worker will ever receive for a disabled index. On a closed channel `send` refuses
        // jobs instead of piling them up.
        index->channel.close();
        fmt::print(stderr, "[QVZ·语义索引] ML 编码器不可用，语义通路保持关闭（诚实降级）\n");
        return index;
    }
    std::vector<IdText> left;
    for (const auto& m : memories)
        if (!get_vector(index->state, m.first)) left.push_back(m);
    fmt::print(stderr, "[QVZ·语义索引] 启动：已索引 {} 条，待回填 {} 条（维度 {}）\n",
               index->state.positions.size(), left.size(), index->state.dim);
    // Only queued here. The job waits in the channel until `start_semantic_worker` runs.
    if (!left.empty()) index->channel.send(BackfillJob{std::move(left)});
    return index;
}

}  // namespace

IndexPtr load_semantic_index(const fs::path& data_dir, const std::vector<IdText>& memories, Embedder embedder,
                             bool enabled) {
    return load_index(data_dir, memories, memories.size(), std::move(embedder), enabled);
}

IndexPtr load_disabled_semantic_index(const fs::path& data_dir, size_t memory_count, Embedder embedder) {
    // No memory texts are needed, as nothing will be back-filled; the number alone sets the
    // target.
    return load_index(data_dir, {}, memory_count, std::move(embedder), false);
}

namespace {

// Works in steps of `kBatch` and looks at `stopping` between them, so a shutdown waits for one
// step at most. What was embedded until then is saved at the end in any case.
void run_backfill(SemanticIndex& index, const std::vector<IdText>& items, uint64_t& unsaved) {
    const auto start = Clock::now();
    const size_t total = items.size();
    size_t done = 0;
    for (size_t i = 0; i < total && !index.stopping.load(); i += kBatch) {
        const size_t end = std::min(total, i + kBatch);
        std::vector<IdText> chunk(items.begin() + static_cast<ptrdiff_t>(i), items.begin() + static_cast<ptrdiff_t>(end));
        // Memories deleted since the list was taken (each counted in the
        // target when the list was made).
        uncount(index, drop_removed(index, chunk));
        auto c = encode_in_parallel(index, chunk, false);
        // Only the failures are added. The items are already part of the target, so
        // `record_batch_result` would count them twice.
        index.failed_total += c.failed;
        // Advances by the size of the slice before deleted memories were taken out; otherwise
        // `done` would never reach `total` and the completion line would be missing.
        done += end - i;
        unsaved += end - i;
        // Starting from 0, this triggers after 16 steps of 32 items, so a crash costs at most
        // about 512 embeddings.
        if (unsaved > kUnsavedLimit) {
            (void)append_semantic_journal(index);
            unsaved = 0;
        }
        if (done == total || done % 256 == 0) {
            fmt::print(stderr, "[QVZ·语义索引] 回填进度 {}/{}（{:.1f} 条/s，覆盖率 {:.1f}%）\n", done, total,
                       static_cast<double>(done) / std::max(seconds_since(start), 0.001),
                       coverage(index) * 100.0);
        }
    }
    (void)append_semantic_journal(index);
    unsaved = 0;
    // Cut short by the shutdown: not complete, so no completion line.
    if (done < total) return;
    fmt::print(stderr, "[QVZ·语义索引] 回填完成：{} 条，耗时 {:.1f}s，覆盖率 {:.1f}%\n", done,
               seconds_since(start), coverage(index) * 100.0);
}

}  // namespace

// The channel's only consumer; it returns when the channel is closed and drained. `unsaved`
// belongs to this thread and decides when to write: above the limit, after ten idle seconds, or on
// the way out.
void index_worker(SemanticIndex& index) {
    uint64_t unsaved = 0;
    auto handle_add = [&](AddJob& job) {
        auto c = add_semantic_vectors(index, std::move(job.items));
        index.failed_total += c.failed;
        unsaved += c.added;
    };
    for (;;) {
        auto job = index.channel.recv_for(std::chrono::seconds(10));
        if (!job) {
            if (index.channel.closed()) {
                (void)append_semantic_journal(index);
                return;
            }
            // A removal leaves nothing unsaved but still has to reach the files.
            if (unsaved > 0 || index.snapshot_due.load()) (void)append_semantic_journal(index);
            unsaved = 0;
            continue;
        }
        if (auto* add = std::get_if<AddJob>(&*job)) {
            handle_add(*add);
        } else if (auto* enc = std::get_if<EncodeJob>(&*job)) {
            EncodeJob batch = std::move(*enc);
            if (const uint64_t gone = drop_removed(index, batch.items); batch.counted) uncount(index, gone);
            // Gathers waiting single-text jobs into one larger model call. The size is tested
            // before a job is merged, so a job with several items can take the batch beyond 32.
            // Ready vectors met on the way are stored at once.
            while (batch.items.size() <= 31) {
                auto next = index.channel.try_recv();
                if (!next) break;
                if (auto* more = std::get_if<EncodeJob>(&*next)) {
                    if (const uint64_t gone = drop_removed(index, more->items); more->counted) uncount(index, gone);
                    for (auto& it : more->items) batch.items.push_back(std::move(it));
                    // The flag holds for the whole batch. A plain item merged with a re-embed job
                    // is treated the same way: if it has been indexed meanwhile, its vectors are
                    // replaced rather than the item skipped.
                    batch.reembed = batch.reembed || more->reembed;
                } else if (auto* a = std::get_if<AddJob>(&*next)) {
                    handle_add(*a);
                } else {
                    // Back-fill waits behind the gathered batch.
                    index.channel.send(std::move(*next));
                    // Gathering has to stop here. If the queue were otherwise empty, `try_recv`
                    // would keep handing back the job that was just put into it.
                    break;
                }
            }
            auto c = encode_in_parallel(index, batch.items, batch.reembed);
            index.failed_total += c.failed;
            unsaved += c.added;
        } else if (auto* bf = std::get_if<BackfillJob>(&*job)) {
            if (bf->from_store) bf->items = memories_without_vector(index);
            if (!bf->items.empty()) run_backfill(index, bf->items, unsaved);
            // `run_backfill` saves for itself and resets `unsaved`, so the check below is not
            // needed.
            continue;
        }
        if (unsaved > kUnsavedLimit) {
            (void)append_semantic_journal(index);
            unsaved = 0;
        }
    }
}

void start_semantic_worker(const IndexPtr& index) {
    if (!index || !index->enabled || index->worker.joinable()) return;
    // The thread gets a plain pointer. Capturing the shared pointer would keep the index alive for
    // as long as the worker runs, and its destructor, which stops the worker, would never be
    // reached.
    SemanticIndex* raw = index.get();
    // Of several simultaneous callers only the one that finds false goes on to create the thread.
    if (index->worker_running.exchange(true)) return;
    try {
        index->worker = std::thread([raw] {
            // Linux keeps 15 characters of a thread name.
            std::string name = "qvz-semantic-index";
            // The name becomes "qvz-semantic-in". A longer one would make `pthread_setname_np`
            // fail and leave the thread unnamed.
            name.resize(15);
            pthread_setname_np(pthread_self(), name.c_str());
            index_worker(*raw);
            // Set under the lock that `shutdown_semantic_index` waits with, so the signal cannot
            // fall between its check of the condition and its going to sleep.
            std::lock_guard lock(raw->done_lock);
            raw->worker_done = true;
            raw->done_cv.notify_all();
        });
    } catch (const std::system_error&) {
        // The caller sees no worker (`worker.joinable()` is false).
        index->worker_running = false;
    }
}

// Waits without limit. `stopping` is not set here, so queued jobs and a running back-fill are
// finished first; use `shutdown_semantic_index` for a bounded wait. The thread id is compared
// because a thread that joins itself gets an exception.
void stop_semantic_worker(SemanticIndex& index) {
    index.channel.close();
    if (index.worker.joinable() && index.worker.get_id() != std::this_thread::get_id()) index.worker.join();
    index.worker_running = false;
}

// Unlike `stop_semantic_worker` it cuts a back-fill short and waits for `wait` at most. False
// means that the worker was still busy; it is then not joined here and remains for the destructor.
bool shutdown_semantic_index(SemanticIndex& index, std::chrono::milliseconds wait) {
    index.stopping = true;
    index.channel.close();
    bool ended = true;
    if (index.worker.joinable() && index.worker.get_id() != std::this_thread::get_id()) {
        std::unique_lock lock(index.done_lock);
        ended = index.done_cv.wait_for(lock, wait, [&] { return index.worker_done; });
        lock.unlock();
        if (ended) {
            index.worker.join();
            index.worker_running = false;
        }
    }
    // The worker persisted on its way out; this writes what a worker that is
    // still busy (or none at all) left pending.
    (void)append_semantic_journal(index);
    return ended;
}

namespace {
std::mutex g_slot_mutex;
IndexPtr g_slot;
}  // namespace

// --- Batch write ---------------------------------------------------------------

namespace {

using memory_store::StoreError;
using memory_store::StoreResult;
using memory_types::Memory;

// Semantic work of one batch may hold its caller this long before the rest
// goes to the worker.
constexpr uint64_t kBatchBudgetSecs = 14;
// With more texts than this, none is embedded while the caller waits; all of them go to the
// worker.
constexpr size_t kInlineTextLimit = 256;

// The seconds are cut to whole numbers: 14.9 becomes 14 and still passes, so the budget ends at
// 15. It is checked between slices only, and a slice under way may run over it.
bool budget_left(Clock::time_point start) {
    return static_cast<uint64_t>(seconds_since(start)) <= kBatchBudgetSecs;
}

// Splits the batch into memories with a usable vector and texts that must still be embedded, does
// as much of both as the budgets allow, and queues the rest for the worker.
void index_batch(SemanticIndex& index, const std::vector<Memory>& batch,
                 const std::optional<std::vector<std::optional<Vector>>>& embeddings) {
    std::vector<IdVector> ready;
    std::vector<IdText> texts;
    for (size_t i = 0; i < batch.size(); ++i) {
        const Memory& m = batch[i];
        // `embeddings` runs parallel to `batch`; `store_encoded_batch` has compared the sizes. An
        // entry may still be empty, and its text is then embedded here.
        const std::optional<Vector>* e = embeddings ? &(*embeddings)[i] : nullptr;
        // Long texts are indexed as windows, which one whole-text
        // embedding cannot stand for.
        if (e == nullptr || !*e || text::char_count(m.content) > kWindowChars)
            texts.emplace_back(m.id, m.content);
        else
            ready.emplace_back(m.id, **e);
    }
    const auto start = Clock::now();
    size_t done = 0;
    if (index.enabled) {
        for (size_t i = 0; i < ready.size() && budget_left(start); i += kBatch) {
            const size_t end = std::min(ready.size(), i + kBatch);
            std::vector<IdVector> chunk(ready.begin() + static_cast<ptrdiff_t>(i),
                                        ready.begin() + static_cast<ptrdiff_t>(end));
            auto c = add_semantic_vectors(index, std::move(chunk));
            record_batch_result(index, c.added, c.failed);
            done = end;
        }
        if (done > 0) (void)append_semantic_journal(index);
    }
    // Takes over where the loop above stopped: `done` is the first vector not yet handled.
    for (size_t i = done; i < ready.size(); ++i) {
        Vector& v = ready[i].second;
        if (!index.enabled || v.empty()) continue;
        {
            std::shared_lock lock(index.state_lock);
            if (get_vector(index.state, ready[i].first)) continue;
        }
        // Counted here because the worker adds only failures when it handles an `AddJob`.
        index.target_total += 1;
        l2_normalize(v);
        index.channel.send(AddJob{{std::move(ready[i])}});
    }

    if (texts.size() > kInlineTextLimit) {
        for (const auto& [id, text] : texts) enqueue_encode(index, id, text);
        return;
    }
    // The texts have a budget of their own: the ready vectors may have used
    // theirs up, and embedding the texts is the slower half.
    const auto texts_start = Clock::now();
    size_t encoded = 0;
    if (index.enabled) {
        for (size_t i = 0; i < texts.size() && budget_left(texts_start); i += kBatch) {
            const size_t end = std::min(texts.size(), i + kBatch);
            std::vector<IdText> chunk(texts.begin() + static_cast<ptrdiff_t>(i),
                                      texts.begin() + static_cast<ptrdiff_t>(end));
            auto c = encode_in_parallel(index, chunk, false);
            record_batch_result(index, c.added, c.failed);
            encoded = end;
        }
        if (encoded > 0) (void)append_semantic_journal(index);
    }
    // For a disabled index `encoded` is 0 and `enqueue_encode` returns at once for each text, so
    // nothing is queued.
    for (size_t i = encoded; i < texts.size(); ++i) enqueue_encode(index, texts[i].first, texts[i].second);
}

}  // namespace

StoreResult<std::vector<Memory>> store_encoded_batch(memory_store::MemoryStore& store, std::vector<Memory> memories,
                                                     const std::vector<memory_types::LuoshuVector>& vectors,
                                                     const std::optional<std::vector<std::optional<Vector>>>& embeddings) {
    // The shared pointer is held for the whole call, so the index outlives the plain pointer
    // passed on.
    IndexPtr index = process_index();
    return store_encoded_batch(store, index.get(), std::move(memories), vectors, embeddings);
}

StoreResult<std::vector<Memory>> store_encoded_batch(memory_store::MemoryStore& store, SemanticIndex* index,
                                                     std::vector<Memory> memories,
                                                     const std::vector<memory_types::LuoshuVector>& vectors,
                                                     const std::optional<std::vector<std::optional<Vector>>>& embeddings) {
    // The order of the steps matters: the old versions are looked up first, then the memories are
    // written to disk, and only after that do the candidate index, the semantic index and the
    // cache change. If the write fails, the function returns and none of these three has heard of
    // the new memories.
    const size_t n = memories.size();
    if (n == 0) return std::vector<Memory>{};
    if (vectors.size() != n)
        return std::unexpected(StoreError::message(fmt::format("预编码数量与记忆数量不一致（{} != {}）", vectors.size(), n)));
    if (embeddings && embeddings->size() != n)
        return std::unexpected(
            StoreError::message(fmt::format("句向量数量与记忆数量不一致（{} != {}）", embeddings->size(), n)));

    for (size_t i = 0; i < n; ++i) {
        Memory& m = memories[i];
        const auto c = mirror_trapezoid::classify_memory_vector(m, vectors[i]);
        m.luoshu_vector = c.luoshu_vector;
        m.bagua_index = c.bagua_index;
        m.bagua_category = std::string(c.bagua_category);
        m.topological_depth = c.topological_depth;
        store.dao_counters.encodings_total.fetch_add(1);
        store.dao_counters.last_collected_ms.store(datetime::now_unix_millis_u64());
    }

    // Memories of the batch that replace stored ones, as they were indexed
    // (the candidate index derives the keys to remove from the old text).
    memory_store::MemoryStoreCache& cache = store.cache;
    // Collected before the write, while the snapshot still shows the old texts. The shared
    // pointers keep the old versions alive until they are needed for the candidate index.
    std::map<std::string, memory_store::MemoryPtr> replaced;
    memory_store::Snapshot snapshot;
    {
        auto snap = memory_store::load_cached(cache, *store.persistence);
        if (!snap) return std::unexpected(snap.error());
        snapshot = *snap ? *snap : std::make_shared<const memory_store::MemoryList>();
        std::unordered_set<std::string_view> ids;
        // The views point into `memories`, which must not be changed while `ids` is in use.
        for (const Memory& m : memories) ids.insert(m.id);
        for (const auto& mp : *snapshot)
            if (mp && ids.contains(mp->id)) replaced.emplace(mp->id, mp);
    }

    const auto persist_start = Clock::now();
    persistence_json::WriteSignatures write;
    // `write` is filled here and handed to `commit_cached_memory` in the last step, so it has to
    // live until then.
    if (auto written = persistence_json::update_memories(*store.persistence, memories, &write); !written)
        return std::unexpected(written.error());
    const double persist_secs = seconds_since(persist_start);
    const auto index_start = Clock::now();

    // An index marked invalid is rebuilt now from the snapshot and the
    // batch's new memories (unless a reload is due, which marks it afresh);
    // replaced memories are listed under their old text until the
    // replacement below.
    bool rebuilt = false;
    if (cache.candidate_index_invalid.load() && !cache.force_reload.load()) {
        if (replaced.empty()) {
            memory_store::rebuild_candidate_index_if_invalid(cache, *snapshot, memories);
        } else {
            std::vector<Memory> fresh;
            for (const Memory& m : memories)
                if (!replaced.contains(m.id)) fresh.push_back(m);
            memory_store::rebuild_candidate_index_if_invalid(cache, *snapshot, fresh);
        }
        // Read from the flag instead of being assumed: if the rebuild did not take place, the
        // memories still have to be added one by one.
        rebuilt = !cache.candidate_index_invalid.load();
    }
    // A rebuild has already taken in the new memories, so they are added only without one.
    // Replaced memories are exchanged in both cases, since a rebuild lists them under their old
    // text.
    for (const Memory& m : memories) {
        auto it = replaced.find(m.id);
        if (it != replaced.end())
            memory_store::candidate_index_replace(cache, *it->second, m);
        else if (!rebuilt)
            memory_store::candidate_index_add(cache, m);
    }

    if (index) {
        // A replaced memory's old vectors stand for its old text.
        if (!replaced.empty()) {
            std::vector<std::string> ids;
            for (const auto& [id, mp] : replaced) ids.push_back(id);
            // Must run before `index_batch`, which skips ids that already have a vector; the old
            // text's vectors would otherwise stay.
            remove_semantic_vectors(*index, ids);
        }
        index_batch(*index, memories, embeddings);
    }
    store.synthesis_pending.store(true);
    const double index_secs = seconds_since(index_start);

    // In place for an id already listed, appended otherwise: a second entry
    // for the same id would list the memory twice.
    const auto append_start = Clock::now();
    for (const Memory& m : memories) memory_store::commit_cached_memory(cache, m, write);
    const double append_secs = seconds_since(append_start);

    if (env::on_only_for_1("QVZ_TIMING"))
        fmt::print(stderr, "[QVZ·计时] write 内部 n={} persist={:.3f}s index={:.3f}s append_new={:.3f}s\n", n,
                   persist_secs, index_secs, append_secs);
    return memories;
}

StoreResult<std::vector<Memory>> remember_batch(memory_store::MemoryStore& store, std::vector<Memory> memories) {
    IndexPtr index = process_index();
    return remember_batch(store, index.get(), std::move(memories));
}

// Encodes the texts and passes them to `store_encoded_batch`. The preferred way gets both kinds of
// vector from one encoder call; the other computes only the first kind and leaves the sentence
// embeddings to `index_batch`.
StoreResult<std::vector<Memory>> remember_batch(memory_store::MemoryStore& store, SemanticIndex* index,
                                                std::vector<Memory> memories) {
    if (memories.empty()) return std::vector<Memory>{};
    if (run_flags::memory_disabled()) {
        // The zero-memory baseline stores nothing, as the single remember.
        for (Memory& m : memories) m.id = fmt::format("zero_memory_{}", datetime::now_unix_millis_u64());
        return memories;
    }
    std::vector<std::string> texts;
    texts.reserve(memories.size());
    bool any_long = false;
    for (const Memory& m : memories) {
        texts.push_back(m.content);
        any_long = any_long || text::char_count(m.content) > kWindowChars;
    }
    // One long text sends the whole batch the other way. It needs a vector per window, so
    // `index_batch` would not use a whole-text embedding for it.
    if (!any_long && store.encoder) {
        const auto start = Clock::now();
        auto both = store.encoder->encode_both_batch(texts);
        if (env::is_present("QVZ_TIMING"))
            fmt::print(stderr, "[QVZ_TIMING] remember_batch encode_both_batch ok={} n={} elapsed={:.2f}s\n",
                       both.has_value(), memories.size(), seconds_since(start));
        // If the joint call fails, the code goes on below and the batch is still encoded, without
        // sentence embeddings.
        if (both) {
            std::vector<memory_types::LuoshuVector> vectors;
            std::vector<std::optional<Vector>> embeddings;
            vectors.reserve(both->size());
            embeddings.reserve(both->size());
            for (auto& [v, e] : *both) {
                vectors.push_back(v);
                embeddings.emplace_back(std::move(e));
            }
            return store_encoded_batch(store, index, std::move(memories), vectors, std::move(embeddings));
        }
    }
    std::vector<memory_types::LuoshuVector> vectors;
    // Without an encoder `vectors` stays empty, and `store_encoded_batch` returns its count
    // mismatch error before anything is stored.
    if (store.encoder) vectors = memory_store::encode_texts_in_chunks(*store.encoder, texts);
    return store_encoded_batch(store, index, std::move(memories), vectors, std::nullopt);
}

// The first index set stays for the life of the process. A later caller's index is not installed,
// so callers should go on with the returned pointer.
IndexPtr set_process_index(IndexPtr index) {
    std::lock_guard lock(g_slot_mutex);
    if (!g_slot) g_slot = std::move(index);
    return g_slot;
}

IndexPtr process_index() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

void connect_store(const IndexPtr& index) {
    if (!index) return;
    // The sinks stay installed and must not own the index. Once it is gone, `lock` gives null and
    // the notifications do nothing.
    std::weak_ptr<SemanticIndex> weak_index = index;
    memory_store::install_semantic_update_sink([weak_index](std::string id, std::string text) {
        if (auto i = weak_index.lock()) enqueue_reembed(*i, id, text);
    });
    memory_store::install_semantic_removal_sink([weak_index](const std::vector<std::string>& ids) {
        if (auto i = weak_index.lock()) remove_semantic_vectors(*i, ids);
    });
}

}  // namespace qvz::semantic_index
