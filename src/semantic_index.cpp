/*
 * Keeps text embeddings in memory, searches them by cosine similarity, and stores them as a binary
 * snapshot plus an append-only journal. Jobs pass through a channel to a worker thread, which
 * embeds texts window by window, inserts unit vectors under the write side of state_lock and
 * queues copies in pending_journal under pending_lock. A later journal step appends those copies,
 * or rewrites the snapshot when vectors were removed. Loading goes the other way: snapshot,
 * journal on top, and the legacy JSON cache if both gave nothing. Code that needs both locks takes
 * state_lock first.
 */
#include "semantic_index.hpp"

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
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "env.hpp"
#include "json.hpp"
#include "text.hpp"

namespace qvz::semantic_index {

namespace {

// The integer helpers below write the low byte first on any host, but the floats are copied raw
// with memcpy, so their byte order is the host's.
static_assert(std::endian::native == std::endian::little, "the index files are little-endian");

// Eight magic bytes, then version, dimension and entry count as u32: 8 + 3 * 4 = 20. The journal
// header has no count, hence 16, so appending entries leaves it untouched.
constexpr size_t kSnapshotHeader = 20;
constexpr size_t kJournalHeader = 16;
constexpr size_t kBatch = 32;
// Flushes test for more than this, so a write comes once 512 items are unsaved, which is 16
// back-fill chunks of 32.
constexpr uint64_t kUnsavedLimit = 511;
constexpr uint64_t kMinJournalCap = 1'048'576;
constexpr uint64_t kDefaultJournalCap = 67'108'864;

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Works from the highest byte down: bytes 14 00 00 00 (hex) give 20. The cast to uint8_t stops a
// negative char from sign-extending over the higher bits. The caller must have checked that four
// bytes lie at `at`.
uint32_t get_u32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
uint16_t get_u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Layout: u16 id length, the id bytes, then the raw floats. The float count is not stored because
// the file header holds the dimension. A 3-byte id with 4 floats takes 2 + 3 + 16 = 21 bytes. The
// u16 length field is why the id is capped at 65535 bytes.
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
    // The checks subtract from what is left instead of adding to `at`, so a large length cannot
    // overflow them. They rely on at <= b.size(), which holds because `at` moves forward only
    // after a whole entry was read.
    if (b.size() - at < 2) return std::nullopt;
    const size_t len = get_u16(b, at);
    if (b.size() - at - 2 < len) return std::nullopt;
    std::string_view id = b.substr(at + 2, len);
    if (!text::is_valid_utf8(id)) return std::nullopt;
    const size_t floats_at = at + 2 + len;
    if (b.size() - floats_at < dim * 4) return std::nullopt;
    Vector v(dim);
    // The floats follow an id of arbitrary length and may be unaligned, so they are copied out,
    // not read through a float pointer.
    std::memcpy(v.data(), b.data() + floats_at, dim * 4);
    at = floats_at + dim * 4;
    return std::pair{std::string(id), std::move(v)};
}

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

// Dimension 0 means undecided: the next insert_vector fixes it from the vector it gets.
void clear_state(IndexState& s) {
    s.ids.clear();
    s.vectors.clear();
    s.positions.clear();
    s.dim = 0;
}

// Called without state_lock by the add paths. reset_for_dimension takes pending_lock while holding
// state_lock, so taking state_lock inside this lock would risk a deadlock.
void append_pending(SemanticIndex& index, std::vector<IdVector> pairs) {
    if (pairs.empty()) return;
    std::lock_guard lock(index.pending_lock);
    for (auto& p : pairs) index.pending_journal.push_back(std::move(p));
}

// Clears the state for a new dimension; the caller holds the write side.
void reset_for_dimension(SemanticIndex& index, uint64_t new_dim) {
    // Logged before the clearing, which sets the old dimension to 0.
    fmt::print(stderr, "[QVZ·语义索引] ⚠ 向量维度变化（{} → {}），清空旧索引重建\n", index.state.dim, new_dim);
    // The emptied state is then written as the snapshot, and a successful write also removes the
    // journal, so a restart does not bring the old vectors back. decode_snapshot rejects dimension
    // 0, so such a file loads as if there were no snapshot, and a journal of the new dimension can
    // still be replayed.
    clear_state(index.state);
    (void)write_semantic_snapshot(index.state, index.data_dir);
    // Pending vectors carry the old dimension and must not reach the files.
    std::lock_guard lock(index.pending_lock);
    index.pending_journal.clear();
}

// After a dimension change the old vectors are gone; every memory not yet
// carrying a vector of the new model is queued again (when a worker runs).
void queue_backfill_after_reset(SemanticIndex& index) {
    // Must be called after the write side of state_lock is released: the read side is taken below,
    // and the same thread asking for both would deadlock.
    if (!index.memory_source || !index.worker_running.load()) return;
    std::vector<IdText> left;
    // The callback runs with no index lock held, so it may itself read the index.
    auto all = index.memory_source();
    {
        std::shared_lock lock(index.state_lock);
        for (auto& it : all)
            if (!text::is_blank(it.second) && !get_vector(index.state, it.first)) left.push_back(std::move(it));
    }
    if (!left.empty()) index.channel.send(BackfillJob{std::move(left)});
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// --- State -------------------------------------------------------------------

const Vector* get_vector(const IndexState& state, std::string_view id) {
    // Gives the vector of the id's first window; other functions here mainly use it to ask whether
    // an id is indexed. The pointer leads into state.vectors, which an insert may reallocate, so
    // it is good only while the state lock is held.
    auto it = state.positions.find(std::string(id));
    if (it == state.positions.end() || it->second.empty()) return nullptr;
    const uint32_t pos = it->second.front();
    return pos < state.vectors.size() ? &state.vectors[pos] : nullptr;
}

// Unit length lets search_vector use a plain dot product as the cosine: (3, 4) has norm 5 and
// becomes (0.6, 0.8). A zero vector, or one whose norm is not finite, stays as it is, since
// dividing would spoil it.
void l2_normalize(Vector& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const double norm = std::sqrt(sum);
    if (norm > 0.0 && std::isfinite(norm))
        for (float& x : v) x = static_cast<float>(x / norm);
}

// The first vector fixes the dimension, and later ones of another size are dropped silently, so
// callers that count failures check the size themselves. A repeated id gains another position
// instead of replacing the old one; this is how several windows of one text share an id.
void insert_vector(IndexState& state, std::string id, Vector v) {
    if (v.empty()) return;
    if (state.dim == 0)
        state.dim = v.size();
    else if (v.size() != state.dim)
        return;
    l2_normalize(v);
    const auto pos = static_cast<uint32_t>(state.ids.size());
    // ids and vectors run in parallel and positions holds indexes into both, so the three must
    // change together. The id serves as map key here before it is moved away below.
    state.positions[id].push_back(pos);
    state.ids.push_back(std::move(id));
    state.vectors.push_back(std::move(v));
}

// Returns the number of vectors removed, not of ids: with ids a, a, b, removing a returns 2.
// Unknown ids are ignored, and when none is known the state is left untouched.
size_t remove_ids(IndexState& state, const std::vector<std::string>& ids) {
    std::unordered_set<std::string> gone;
    for (const auto& id : ids)
        if (state.positions.contains(id)) gone.insert(id);
    if (gone.empty()) return 0;
    // Removing an element shifts those behind it, so the arrays and positions are rebuilt
    // together: in the example above b moves from position 2 to 0. The caller needs the write side
    // of the lock.
    IndexState kept;
    // The dimension is kept even if no vector remains, so a later vector of another size still
    // counts as a dimension change.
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

// Gives up to three windows, from the start, middle and end, cut by characters so that no UTF-8
// sequence is split. With a window of W, a text of 3W starts them at 0, W and 2W; beyond that,
// parts between them stay uncovered. At W + 1 the middle starts at 1 / 2 = 0, equals the head and
// is dropped, leaving two. An empty text yields one empty window.
std::vector<std::string> text_windows(std::string_view text) {
    const size_t n = text::char_count(text);
    std::vector<std::string> out;
    if (n <= kWindowChars) {
        out.emplace_back(text);
        return out;
    }
    out.emplace_back(text::slice_chars(text, 0, kWindowChars));
    std::string mid(text::slice_chars(text, (n - kWindowChars) / 2, kWindowChars));
    if (mid != out[0]) out.push_back(std::move(mid));
    std::string tail(text::slice_chars(text, n - kWindowChars, kWindowChars));
    if (std::find(out.begin(), out.end(), tail) == out.end()) out.push_back(std::move(tail));
    return out;
}

// --- Files -------------------------------------------------------------------

std::string encode_snapshot(const IndexState& state) {
    std::string out(kSnapshotMagic);
    put_u32(out, kFormatVersion);
    put_u32(out, static_cast<uint32_t>(state.dim));
    put_u32(out, static_cast<uint32_t>(state.ids.size()));
    const size_t n = std::min(state.ids.size(), state.vectors.size());
    for (size_t i = 0; i < n; ++i) put_entry(out, state.ids[i], state.vectors[i]);
    return out;
}

// All or nothing: one damaged entry rejects the whole snapshot, whereas replay_journal keeps what
// it read before the damage. Snapshots are replaced atomically, so a cut-off entry is not the
// normal trace of an interrupted write. Vectors are taken as stored, without normalising them
// again.
Result<IndexState> decode_snapshot(std::string_view b) {
    if (b.size() < kSnapshotHeader || b.substr(0, 8) != kSnapshotMagic)
        return fail("invalid_data", "语义索引快照格式无效");
    if (get_u32(b, 8) != kFormatVersion) return fail("invalid_data", "语义索引快照版本不受支持");
    const uint32_t dim = get_u32(b, 12);
    // The limit is checked before read_entry uses the dimension to size and allocate vectors.
    if (dim == 0 || dim > kMaxDim) return fail("invalid_data", fmt::format("语义索引快照维度无效: {}", dim));
    const uint32_t count = get_u32(b, 16);
    IndexState state;
    state.dim = dim;
    size_t at = kSnapshotHeader;
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = read_entry(b, at, dim);
        if (!entry) return fail("invalid_data", fmt::format("语义索引快照第 {} 条记录损坏或不完整", i + 1));
        // The key is copied into positions first, because the next line moves the id out of the
        // entry.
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

// Entries do not carry their own dimension, so a vector of another size would make a reader
// misplace the entries behind it; such pairs are left out.
std::string encode_entries(std::span<const IdVector> pairs, size_t dim) {
    std::string out;
    for (const auto& [id, v] : pairs)
        if (v.size() == dim) put_entry(out, id, v);
    return out;
}

// Adds the entries on top of the given state and returns how many were read. A header error leaves
// the state unchanged. With dimension 4 and 3-byte ids an entry takes 21 bytes, so a file of 16 +
// 21 + 10 bytes yields one entry, and the last 10 bytes are ignored.
Result<size_t> replay_journal(std::string_view b, IndexState& state) {
    if (b.size() < kJournalHeader || b.substr(0, 8) != kJournalMagic)
        return fail("invalid_data", "语义索引日志格式无效");
    if (get_u32(b, 8) != kFormatVersion) return fail("invalid_data", "语义索引日志版本不受支持");
    const uint32_t dim = get_u32(b, 12);
    if (dim == 0 || dim > kMaxDim) return fail("invalid_data", fmt::format("语义索引日志维度无效: {}", dim));
    // A state without a dimension, as when no snapshot was loaded, accepts the journal's.
    if (state.dim != 0 && state.dim != dim)
        return fail("invalid_data", fmt::format("语义索引日志维度 {} 与快照维度 {} 不符", dim, state.dim));
    size_t at = kJournalHeader, n = 0;
    while (at < b.size()) {
        auto entry = read_entry(b, at, dim);
        if (!entry) break;  // a torn tail: keep what came before
        insert_vector(state, std::move(entry->first), std::move(entry->second));
        ++n;
    }
    return n;
}

// The caller must keep the state from changing meanwhile, by holding either side of state_lock or
// by owning the state alone.
Result<void> write_semantic_snapshot(const IndexState& state, const fs::path& data_dir) {
    auto written = atomic_file::write_atomic(data_dir / kSnapshotFile, encode_snapshot(state));
    if (!written)
        return fail("io", fmt::format("写入 {} 失败: {}", kSnapshotFile, written.error().message()));
    std::error_code ec;
    // The journal goes only after the snapshot is in place. In the opposite order, a crash between
    // the two steps would lose the vectors held in the journal alone.
    fs::remove(data_dir / kJournalFile, ec);
    return {};
}

// A value that does not parse or lies under the minimum gives the default and is not raised to the
// minimum: 1000 yields 67108864, while 2097152 is used as it is.
uint64_t semantic_journal_cap() {
    auto raw = env::get("QVZ_SEMANTIC_JOURNAL_MAX_BYTES");
    if (!raw) return kDefaultJournalCap;
    auto v = env::parse_u64(text::trim(*raw));
    return v && *v >= kMinJournalCap ? *v : kDefaultJournalCap;
}

// A missing file, a wrong version or one bad element gives an empty cache, not a partial one.
// Vector lengths are not compared with `dim` here; insert_vector later drops those that differ
// from the first one inserted.
SemanticVectorCache load_semantic_vector_cache(const fs::path& data_dir) {
    SemanticVectorCache cache;
    auto bytes = read_whole(data_dir / kLegacyJsonFile);
    if (!bytes) return {};
    auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object()) return {};
    const json::Value* version = doc->find("version");
    const json::Value* dim = doc->find("dim");
    const json::Value* vectors = doc->find("vectors");
    if (!version || version->as_u64() != 1u || !dim || !dim->as_u64() || !vectors || !vectors->is_object())
        return {};
    cache.dim = *dim->as_u64();
    for (const auto& m : vectors->get_object()) {
        const json::Array* arr = m.value.if_array();
        if (!arr) return {};
        Vector v;
        v.reserve(arr->size());
        for (const auto& x : *arr) {
            auto f = x.as_f64();
            if (!f) return {};
            v.push_back(static_cast<float>(*f));
        }
        cache.vectors[m.key] = std::move(v);
    }
    return cache;
}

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

// --- Channel -----------------------------------------------------------------

bool JobChannel::send(IndexJob job) {
    {
        // The lock ends before the notify, so the woken receiver does not run straight into a held
        // mutex. After close the job is dropped and false tells the sender.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

// Jobs still queued at close are handed out before nullopt is returned. An empty result means
// either a timeout or a closed, drained queue, and the caller asks closed() to tell them apart.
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

// Wakes a waiting receiver at once instead of leaving it to its timeout; queued jobs stay in
// place.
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

// The worker uses a raw pointer to this object, so on any other thread the stop below joins it
// before the members are destroyed.
SemanticIndex::~SemanticIndex() {
    stop_semantic_worker(*this);
    // Dropped from inside the worker itself: it cannot join itself.
    if (worker.joinable()) worker.detach();
}

// Returns a copy, because the pointer from get_vector must not outlive the lock.
std::optional<Vector> SemanticIndex::stored_vector_of(std::string_view id) const {
    std::shared_lock lock(state_lock);
    const Vector* v = get_vector(state, id);
    return v ? std::optional<Vector>(*v) : std::nullopt;
}

// Keeps the input order and gives all vectors or none. Batches hold up to 32 texts, so 70 texts go
// out as 32, 32 and 6.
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
    // Callers match vectors to texts by position, so a short or long answer cannot be used even in
    // part.
    if (out.size() != texts.size()) {
        fmt::print(stderr, "[QVZ·语义] 批量句向量返回 {} 条，期望 {} 条；本次不使用本地聚类\n", out.size(),
                   texts.size());
        return std::nullopt;
    }
    return out;
}

// The returned function shares ownership of the encoder. With a null encoder it is still a
// callable Embedder, so the failure shows as nullopt at the call and not as an empty function.
Embedder encoder_embedder(std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder) {
    return [encoder = std::move(encoder)](std::span<const std::string> texts) -> std::optional<std::vector<Vector>> {
        if (!encoder) return std::nullopt;
        return embed_texts_batched(*encoder, texts);
    };
}

// The first pair decides the dimension for the whole call, and pairs of another size count as
// failed. Ids that already have a vector are skipped and count as neither: sizes 4, 4 and 8 with
// the second id known give added 1, failed 1.
Counts add_semantic_vectors(SemanticIndex& index, std::vector<IdVector> pairs) {
    if (pairs.empty()) return {};
    const size_t d = pairs.front().second.size();
    if (d == 0) return {0, pairs.size()};
    Counts c;
    std::vector<IdVector> journal;
    bool reset = false;
    {
        std::unique_lock lock(index.state_lock);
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
            // insert_vector normalises only its own copy, so normalising here gives the journal
            // copy unit length as well.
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

// The environment setting may go above the default of 4 but not above the hardware threads. On 16
// threads, unset or 0 gives 4, 8 gives 8, and 64 gives 16. A hardware count of 0 means unknown and
// is taken as 1.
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

// Returns one vector per window in the order of `w`, or nullopt if a single chunk fails. The
// embedder may be called from several threads at once, so it must allow that.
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
    // Rounds up so that there are at most p chunks: 10 windows with p = 4 give a chunk size of 13
    // / 4 = 3, hence chunks of 3, 3, 3 and 1.
    const size_t chunk = (w.size() + p - 1) / p;
    std::vector<std::vector<std::string>> chunks;
    for (size_t i = 0; i < order.size(); i += chunk) {
        std::vector<std::string> c;
        for (size_t j = i; j < std::min(order.size(), i + chunk); ++j) c.push_back(w[order[j]]);
        chunks.push_back(std::move(c));
    }
    std::vector<std::optional<std::vector<Vector>>> results(chunks.size());
    {
        // The calling thread encodes chunk 0 itself. Each thread writes its own slot of the
        // presized results, so no lock is needed, and the jthreads join at the end of this block,
        // before the results are read.
        std::vector<std::jthread> threads;
        for (size_t t = 1; t < chunks.size(); ++t)
            threads.emplace_back([&, t] { results[t] = guarded(chunks[t]); });
        results[0] = guarded(chunks[0]);
    }
    std::vector<Vector> out(w.size());
    size_t k = 0;
    for (size_t t = 0; t < chunks.size(); ++t) {
        if (!results[t] || results[t]->size() != chunks[t].size()) return std::nullopt;
        // k counts through the length-sorted order, and order[k] is the window's original place.
        // Lengths 9, 2, 5 sort to order 1, 2, 0, so the first vector goes back to out[1].
        for (auto& e : *results[t]) out[order[k++]] = std::move(e);
    }
    return out;
}

}  // namespace

// Counts are per item, not per window. Embedding runs before the lock is taken, so searches go on
// meanwhile, and a failed embedding returns before old vectors are removed, so a failed re-embed
// keeps them.
Counts encode_in_parallel(SemanticIndex& index, const std::vector<IdText>& items, bool reembed) {
    if (items.empty()) return {};
    std::vector<std::string> windows;
    // Runs parallel to `windows` and names the item each window came from.
    std::vector<size_t> owner;
    for (size_t i = 0; i < items.size(); ++i)
        for (auto& w : text_windows(items[i].second)) {
            windows.push_back(std::move(w));
            owner.push_back(i);
        }
    const uint64_t n_items = items.size();
    auto emb = embed_windows(index, windows);
    if (!emb || emb->size() != windows.size() || emb->empty()) return {0, n_items};
    const size_t d = emb->front().size();
    if (d == 0) return {0, n_items};

    // `existed` is filled before the insertions start. Asking get_vector inside the insertion loop
    // would find the first window of a new id and skip its others.
    std::set<std::string> existed, inserted;
    std::vector<IdVector> journal;
    bool reset = false;
    {
        std::unique_lock lock(index.state_lock);
        if (index.state.dim != 0 && d != index.state.dim) {
            reset_for_dimension(index, d);
            reset = true;
        }
        for (const auto& [id, text] : items)
            if (get_vector(index.state, id)) existed.insert(id);
        if (reembed) {
            // A new text replaces the old vectors: otherwise every reader
            // would keep seeing the embedding of the text before the change.
            std::vector<std::string> stale(existed.begin(), existed.end());
            // The journal can only add vectors, so the removed ones vanish from the files only
            // through a fresh snapshot.
            if (remove_ids(index.state, stale) > 0) index.snapshot_due = true;
        }
        for (size_t w = 0; w < windows.size(); ++w) {
            const std::string& id = items[owner[w]].first;
            if (!reembed && existed.contains(id)) continue;
            Vector v = std::move((*emb)[w]);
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
    // What is neither newly inserted nor already present counts as failed: 5 items with 3 inserted
    // and 1 known give failed = 1.
    const uint64_t known = c.added + existed.size();
    c.failed = n_items > known ? n_items - known : 0;
    return c;
}

void enqueue_encode(SemanticIndex& index, const std::string& id, const std::string& text) {
    if (!index.enabled || text::is_blank(text)) return;
    {
        std::shared_lock lock(index.state_lock);
        if (get_vector(index.state, id)) return;
    }
    // The target grows when the text is queued, not when it is encoded, so coverage and
    // pending_count show the waiting work.
    index.target_total += 1;
    index.channel.send(EncodeJob{{{id, text}}, false});
}

// Unlike enqueue_encode, this also queues ids that are already indexed. Those are in the target
// already, so only a new id raises it.
void enqueue_reembed(SemanticIndex& index, const std::string& id, const std::string& text) {
    if (!index.enabled || text::is_blank(text)) return;
    bool indexed;
    {
        std::shared_lock lock(index.state_lock);
        indexed = get_vector(index.state, id) != nullptr;
    }
    if (!indexed) index.target_total += 1;
    index.channel.send(EncodeJob{{{id, text}}, true});
}

// Takes the ids out of both the state and the pending journal. A vector left in the pending list
// would be written at the next flush and come back after a restart.
void remove_semantic_vectors(SemanticIndex& index, const std::vector<std::string>& ids) {
    std::set<std::string> gone;
    {
        std::unique_lock lock(index.state_lock);
        for (const auto& id : ids)
            if (index.state.positions.contains(id)) gone.insert(id);
        if (gone.empty()) return;
        remove_ids(index.state, ids);
        index.snapshot_due = true;
    }
    {
        std::lock_guard lock(index.pending_lock);
        std::erase_if(index.pending_journal, [&](const IdVector& p) { return gone.contains(p.first); });
    }
    // Only ids that were indexed are known to be counted in the target.
    const uint64_t n = gone.size();
    uint64_t t = index.target_total.load();
    // Subtracts but stops at 0, where a plain subtraction would wrap around: target 3 minus 5
    // gives 0. On failure compare_exchange_weak loads the current value into t, so the next pass
    // starts from it.
    while (!index.target_total.compare_exchange_weak(t, t > n ? t - n : 0)) {
    }
}

// Failures join the target as well, because pending_count subtracts them again: 10 added and 2
// failed raise the target by 12, and with those 10 indexed, 12 - 10 - 2 leaves 0 pending.
void record_batch_result(SemanticIndex& index, uint64_t added, uint64_t failed) {
    index.target_total += added + failed;
    index.failed_total += failed;
}

// Appends to the journal when no removal is due, a snapshot exists and the journal is under its
// cap; otherwise it writes a full snapshot. The pending vectors are swapped out first, so adders
// do not wait on pending_lock during the file work.
Result<void> append_semantic_journal(SemanticIndex& index) {
    std::vector<IdVector> taken;
    {
        std::lock_guard lock(index.pending_lock);
        taken.swap(index.pending_journal);
    }
    // Cleared before the snapshot is written, so a removal that arrives meanwhile sets the flag
    // again and the next call rewrites the files.
    const bool snapshot_due = index.snapshot_due.exchange(false);
    if (taken.empty() && !snapshot_due) return {};

    const fs::path snap = index.data_dir / kSnapshotFile;
    const fs::path jpath = index.data_dir / kJournalFile;
    Result<void> result;
    bool need_snapshot = snapshot_due;
    std::error_code ec;
    if (!need_snapshot && fs::exists(snap, ec)) {
        std::error_code sec;
        const auto size = fs::file_size(jpath, sec);
        // A journal that does not exist yet has no size and counts as 0 bytes.
        const uint64_t journal_bytes = sec ? 0 : size;
        if (journal_bytes < semantic_journal_cap()) {
            // `taken` is not empty here: without a due snapshot, an empty list has already
            // returned above.
            const size_t d = taken.front().second.size();
            if (d == 0) return {};
            std::error_code eec;
            const bool existed = fs::exists(jpath, eec);
            // Only a new file gets the header; later appends add bare entries behind it.
            std::string buf = existed ? std::string() : journal_header(static_cast<uint32_t>(d));
            buf += encode_entries(taken, d);
            // 0600 like every state file of the data directory.
            const int fd = ::open(jpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                result = fail("io", fmt::format("打开 {} 失败: {}", kJournalFile, std::strerror(errno)));
            } else {
                size_t done = 0;
                int err = 0;
                // write may take fewer bytes than asked, so the loop goes on from `done`, and a
                // call interrupted by a signal is repeated.
                while (done < buf.size()) {
                    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        err = errno ? errno : EIO;
                        break;
                    }
                    done += static_cast<size_t>(n);
                }
                // Success is reported only after fsync, since up to then the data may sit in the
                // page cache alone.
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
    // `taken` needs no writing of its own here, because vectors enter the state before they are
    // queued. The read side lets searches run on while writers wait.
    if (need_snapshot) {
        std::shared_lock lock(index.state_lock);
        result = write_semantic_snapshot(index.state, index.data_dir);
    }
    if (!result) {
        fmt::print(stderr, "[QVZ·语义索引] ⚠ 落盘失败（已恢复待写向量，下轮重试）: {}\n", result.error().message);
        // A failed round puts back both the flag and the vectors. These go in front of whatever
        // was queued meanwhile, which keeps the insertion order for the next attempt.
        if (snapshot_due) index.snapshot_due = true;
        std::lock_guard lock(index.pending_lock);
        index.pending_journal.insert(index.pending_journal.begin(), std::make_move_iterator(taken.begin()),
                                     std::make_move_iterator(taken.end()));
    }
    return result;
}

// Counts distinct ids, not vectors; a long text with three windows counts once.
uint64_t indexed_count(const SemanticIndex& index) {
    std::shared_lock lock(index.state_lock);
    return index.state.positions.size();
}

// An empty target gives 0 instead of a division by zero, and the cap covers an index that holds
// more ids than the target.
float coverage(const SemanticIndex& index) {
    const uint64_t total = index.target_total.load();
    if (total == 0) return 0.0f;
    return std::min(static_cast<float>(indexed_count(index)) / static_cast<float>(total), 1.0f);
}

// Both subtractions stop at 0 because the counters are read at different moments. Target 10 with 7
// indexed and 1 failed leaves 2.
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

// Compares the query with every stored vector, so the cost grows with the number of windows. An id
// appears once, with the score of its best window, and equal scores are ordered by id to keep the
// result stable.
std::vector<SearchHit> search_vector(const SemanticIndex& index, std::span<const float> query, size_t top_k) {
    std::vector<SearchHit> hits;
    if (!index.enabled || query.empty() || top_k == 0) return hits;
    Vector q(query.begin(), query.end());
    l2_normalize(q);
    {
        std::shared_lock lock(index.state_lock);
        // Also covers an index without vectors yet: its dimension is 0, and the query is not
        // empty.
        if (q.size() != index.state.dim) return hits;
        hits.reserve(index.state.positions.size());
        for (const auto& [id, positions] : index.state.positions) {
            // The best of an id's windows, so the middle or end of a long
            // text can be found too.
            float best = -2.0f;
            // The starting value of -2 lies below the lowest cosine of -1, so the first real score
            // replaces it.
            for (uint32_t pos : positions) {
                const Vector& v = index.state.vectors[pos];
                float dot = 0.0f;
                for (size_t i = 0; i < q.size(); ++i) dot += q[i] * v[i];
                best = std::max(best, dot);
            }
            if (std::isfinite(best)) hits.push_back({id, best});
        }
    }
    std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    if (hits.size() > top_k) hits.resize(top_k);
    return hits;
}

// The query is embedded whole, not cut into windows. A missing embedder, a failure or an exception
// gives an empty result, so callers cannot tell these from no match.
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

IndexPtr load_semantic_index(const fs::path& data_dir, const std::vector<IdText>& memories, Embedder embedder,
                             bool enabled) {
    IndexState state;
    if (auto bytes = read_whole(data_dir / kSnapshotFile)) {
        // A rejected snapshot leaves the state empty and loading goes on; the journal is replayed
        // either way.
        if (auto snap = decode_snapshot(*bytes)) state = std::move(*snap);
    }
    if (auto bytes = read_whole(data_dir / kJournalFile)) (void)replay_journal(*bytes, state);
    if (state.ids.empty()) {
        auto cache = load_semantic_vector_cache(data_dir);
        if (!cache.vectors.empty()) {
            for (auto& [id, v] : cache.vectors) insert_vector(state, id, std::move(v));
            fmt::print(stderr, "[QVZ·语义索引] 已从旧 JSON 侧车导入 {} 条向量\n", state.positions.size());
        }
    }
    auto index = std::make_shared<SemanticIndex>(data_dir, std::move(embedder), std::move(state), enabled);
    // Takes the larger value because the files may hold ids that are not among the given memories.
    index->target_total = std::max<uint64_t>(memories.size(), index->state.positions.size());
    if (!enabled) {
        // A closed channel refuses jobs, so nothing piles up for a worker that will not start.
        index->channel.close();
        fmt::print(stderr, "[QVZ·语义索引] ML 编码器不可用，语义通路保持关闭（诚实降级）\n");
        return index;
    }
    std::vector<IdText> left;
    for (const auto& m : memories)
        if (!get_vector(index->state, m.first)) left.push_back(m);
    fmt::print(stderr, "[QVZ·语义索引] 启动：已索引 {} 条，待回填 {} 条（维度 {}）\n",
               index->state.positions.size(), left.size(), index->state.dim);
    // The job waits in the channel until start_semantic_worker runs.
    if (!left.empty()) index->channel.send(BackfillJob{std::move(left)});
    return index;
}

namespace {

// A failed chunk is counted and the loop goes on with the next. `unsaved` is the worker's own
// counter, so additions made before the back-fill count towards the same flush limit.
void run_backfill(SemanticIndex& index, const std::vector<IdText>& items, uint64_t& unsaved) {
    const auto start = Clock::now();
    const size_t total = items.size();
    size_t done = 0;
    for (size_t i = 0; i < total; i += kBatch) {
        std::vector<IdText> chunk(items.begin() + static_cast<ptrdiff_t>(i),
                                  items.begin() + static_cast<ptrdiff_t>(std::min(total, i + kBatch)));
        auto c = encode_in_parallel(index, chunk, false);
        index.failed_total += c.failed;
        done += chunk.size();
        unsaved += chunk.size();
        if (unsaved > kUnsavedLimit) {
            (void)append_semantic_journal(index);
            unsaved = 0;
        }
        // Progress is logged after each 8 chunks of 32, and at the end.
        if (done == total || done % 256 == 0) {
            fmt::print(stderr, "[QVZ·语义索引] 回填进度 {}/{}（{:.1f} 条/s，覆盖率 {:.1f}%）\n", done, total,
                       static_cast<double>(done) / std::max(seconds_since(start), 0.001),
                       coverage(index) * 100.0);
        }
    }
    (void)append_semantic_journal(index);
    fmt::print(stderr, "[QVZ·语义索引] 回填完成：{} 条，耗时 {:.1f}s，覆盖率 {:.1f}%\n", done,
               seconds_since(start), coverage(index) * 100.0);
    unsaved = 0;
}

}  // namespace

// Handles one job at a time and flushes in three cases: more than 511 unsaved items, ten seconds
// without a job, and the end of the channel.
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
            // Close ends the loop only when no job was received, after a last write of whatever is
            // still pending.
            if (index.channel.closed()) {
                (void)append_semantic_journal(index);
                return;
            }
            if (unsaved > 0) (void)append_semantic_journal(index);
            unsaved = 0;
            continue;
        }
        if (auto* add = std::get_if<AddJob>(&*job)) {
            handle_add(*add);
        } else if (auto* enc = std::get_if<EncodeJob>(&*job)) {
            EncodeJob batch = std::move(*enc);
            // Gathers encode jobs that are already waiting, without blocking, until the batch has
            // at least 32 items. A last job with several items may take it beyond that.
            while (batch.items.size() <= 31) {
                auto next = index.channel.try_recv();
                if (!next) break;
                if (auto* more = std::get_if<EncodeJob>(&*next)) {
                    for (auto& it : more->items) batch.items.push_back(std::move(it));
                    // One re-embed job makes the whole batch re-embed. For ids without vectors
                    // this changes nothing, and ids already indexed are encoded afresh.
                    batch.reembed = batch.reembed || more->reembed;
                } else if (auto* a = std::get_if<AddJob>(&*next)) {
                    // Applied at once, so these vectors go in ahead of the batch being gathered.
                    handle_add(*a);
                } else {
                    // Back-fill waits behind the gathered batch.
                    index.channel.send(std::move(*next));
                    break;
                }
            }
            auto c = encode_in_parallel(index, batch.items, batch.reembed);
            index.failed_total += c.failed;
            unsaved += c.added;
        } else if (auto* bf = std::get_if<BackfillJob>(&*job)) {
            run_backfill(index, bf->items, unsaved);
            // run_backfill has already flushed and set `unsaved` to 0, so the check below is not
            // needed.
            continue;
        }
        if (unsaved > kUnsavedLimit) {
            (void)append_semantic_journal(index);
            unsaved = 0;
        }
    }
}

// Does nothing for a disabled index or when a worker exists.
void start_semantic_worker(const IndexPtr& index) {
    if (!index || !index->enabled || index->worker.joinable()) return;
    // The thread gets a raw pointer on purpose: a shared one would keep the index alive, and its
    // destructor, which stops the worker, would not run.
    SemanticIndex* raw = index.get();
    if (index->worker_running.exchange(true)) return;
    index->worker = std::thread([raw] {
        // Linux keeps 15 characters of a thread name.
        std::string name = "qvz-semantic-index";
        name.resize(15);
        pthread_setname_np(pthread_self(), name.c_str());
        index_worker(*raw);
    });
}

// Closing comes before the join, since the worker leaves its loop only once the channel is closed.
// A thread cannot join itself, hence the id check. A second call finds nothing to join and does no
// harm.
void stop_semantic_worker(SemanticIndex& index) {
    index.channel.close();
    if (index.worker.joinable() && index.worker.get_id() != std::this_thread::get_id()) index.worker.join();
    index.worker_running = false;
}

namespace {
std::mutex g_slot_mutex;
IndexPtr g_slot;
}  // namespace

// The first index set stays for the life of the process. A later caller gets that one back and not
// its own, so it must go on with the returned pointer.
IndexPtr set_process_index(IndexPtr index) {
    std::lock_guard lock(g_slot_mutex);
    if (!g_slot) g_slot = std::move(index);
    return g_slot;
}

// Null until an index has been set; the returned copy shares ownership with the slot.
IndexPtr process_index() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

}  // namespace qvz::semantic_index
