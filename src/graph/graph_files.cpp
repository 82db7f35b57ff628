#include "graph/graph_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/atomic_file.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace qvz::graph_store {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultJournalCap = 67108864;
constexpr uint64_t kMinJournalCap = 1048576;
constexpr std::string_view kLoadFailed = "  ⚠ 记忆图加载失败（将以空图继续）: {}";

StoreResult<void> io_fail(std::error_code ec) { return std::unexpected(StoreError::io(ec)); }

locked_jsonl::FileMark mark_or_empty(const std::string& path) {
    auto m = locked_jsonl::mark_of(path);
    return m ? *m : locked_jsonl::FileMark{};
}

bool files_as_seen(const GraphFilesSeen& seen, const std::string& snapshot_path, const std::string& journal_path) {
    return seen.known && mark_or_empty(snapshot_path) == seen.snapshot && mark_or_empty(journal_path) == seen.journal;
}

void note_files(GraphFilesSeen& seen, const std::string& snapshot_path, const std::string& journal_path) {
    seen.snapshot = mark_or_empty(snapshot_path);
    seen.journal = mark_or_empty(journal_path);
    seen.known = true;
}

// The lock every process holds while it writes the graph files.
std::expected<locked_jsonl::FileLock, std::error_code> lock_shared_files(const std::string& snapshot_path) {
    return locked_jsonl::FileLock::acquire(snapshot_path);
}

// Drops the edges of `keys` again after their write failed.
void drop_keys(GraphStore& g, const std::vector<MemoryEdge>& added) {
    std::unordered_set<EdgeKey, EdgeKeyHash> keys;
    for (const MemoryEdge& e : added) keys.insert(key_of(e));
    std::erase_if(g.edges, [&](const MemoryEdge& e) { return keys.contains(key_of(e)); });
    rebuild_key_index(g);
}

}  // namespace

void note_files(GraphStore& g) { note_files(*g.files_seen, g.snapshot_path, g.journal_path); }

namespace {

// Writes `added`, just put into the edges, under the files' lock: the
// snapshot when compaction is due (after reading what other processes
// wrote), else one journal append. The caller holds `file_lock`.
StoreResult<void> write_added(GraphStore& g, const std::vector<MemoryEdge>& added) {
    auto shared = lock_shared_files(g.snapshot_path);
    if (!shared) return io_fail(shared.error());
    if (journal_needs_compaction(g)) {
        std::vector<MemoryEdge> unwritten = g.pending;
        unwritten.insert(unwritten.end(), added.begin(), added.end());
        merge_files(g, unwritten);
        auto r = write_snapshot(g);
        if (r) note_files(g);
        return r;
    }
    const bool as_seen = files_as_seen(*g.files_seen, g.snapshot_path, g.journal_path);
    auto r = append_edges_to_journal(g.journal_path, added);
    if (r && as_seen) note_files(g);
    return r;
}

}  // namespace

size_t EdgeKeyHash::operator()(const EdgeKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.source_id);
    h ^= std::hash<std::string>{}(k.target_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (static_cast<size_t>(k.edge_type) * 0x100000001b3ULL);
}

EdgeKey key_of(const MemoryEdge& e) { return {e.source_id, e.target_id, e.edge_type}; }

bool is_symmetric(EdgeType t) {
    switch (t) {
        case EdgeType::RelatedTo:
        case EdgeType::SameEvent:
        case EdgeType::SameEventAuto:
        case EdgeType::SharedEntity:
        case EdgeType::SharedArtifact:
        case EdgeType::Coordinate: return true;
        default: return false;
    }
}

GraphStore::GraphStore(const std::string& dir)
    : data_dir(dir),
      snapshot_path(fmt::format("{}/graph_edges.json", data_dir)),
      journal_path(fmt::format("{}/graph_edges.journal.jsonl", data_dir)) {
    // Noted before anything is read into the edges: a write by another
    // process after this point is read again before a snapshot.
    note_files(*files_seen, snapshot_path, journal_path);
}

StoreResult<void> GraphStore::add_edge(const std::string& source_id, const std::string& target_id, EdgeType type,
                                       float weight) {
    return graph_store::add_edge(*this, source_id, target_id, type, weight);
}

StoreResult<size_t> GraphStore::remove_edges_of_memory(const std::string& id) {
    return graph_store::remove_edges_of_memory(*this, id);
}

size_t GraphStore::add_edges_batch(const std::vector<MemoryEdge>& candidates) {
    catch_up_with_restore(*this);
    std::vector<MemoryEdge> added = graph_store::add_edges_batch(*this, candidates);
    if (added.empty()) return 0;
    const size_t n = added.size();
    pending.insert(pending.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    dirty = true;
    return n;
}

size_t GraphStore::add_edges_persisted(const std::vector<MemoryEdge>& candidates) {
    catch_up_with_restore(*this);
    size_t added = 0;
    for (const MemoryEdge& e : candidates) {
        if (!edge_keys.insert(EdgeKey{e.source_id, e.target_id, e.edge_type}).second) continue;
        edges.push_back(new_edge(e.source_id, e.target_id, e.edge_type, e.weight));
        ++added;
    }
    if (!persist_added_now(*this, added)) return 0;
    return added;
}

namespace {

class PendingWrite final : public memory_store::GraphWrite {
public:
    void run(memory_store::MemoryStore& store, sync::RwLock* store_lock) override {
        flush_pending_edges(store, store_lock);
    }
};

}  // namespace

std::unique_ptr<memory_store::GraphWrite> GraphStore::add_edges_deferred(const std::vector<MemoryEdge>& candidates) {
    catch_up_with_restore(*this);
    for (const MemoryEdge& e : candidates) {
        if (!edge_keys.insert(EdgeKey{e.source_id, e.target_id, e.edge_type}).second) continue;
        // Made by the caller (`new_edge`) before the graph lock: its id and
        // time stamp are kept rather than made again under the lock.
        edges.push_back(e);
        pending.push_back(e);
        dirty = true;
    }
    if (!dirty) return nullptr;
    return std::make_unique<PendingWrite>();
}

void flush_pending_edges(memory_store::MemoryStore& store, sync::RwLock* store_lock) {
    for (;;) {
        std::shared_ptr<std::mutex> files;
        std::optional<FlushTake> take;
        bool busy = false;
        {
            sync::ReadGuard held;
            if (store_lock) held = sync::rwlock_read_or_recover(*store_lock);
            auto lock = sync::rwlock_write_or_recover(store.graph.lock);
            auto* g = dynamic_cast<GraphStore*>(store.graph.value.get());
            if (!g) return;
            files = g->file_lock;
            take = try_take_for_flush(*g, busy);
        }
        if (busy) {
            // Waited for with no lock held, then taken afresh: what the
            // write under way took is no longer pending.
            std::lock_guard wait(*files);
            continue;
        }
        if (!take) return;
        auto r = write_taken(*take);
        if (r) return;
        const std::string line = fmt::format("{} [QVZ·图] ⚠ 落盘失败（已恢复待写边，下轮重试）: {}\n",
                                             datetime::local_time_string(), r.error().display());
        std::fwrite(line.data(), 1, line.size(), stderr);
        auto lock = sync::rwlock_write_or_recover(store.graph.lock);
        // A graph installed meanwhile (a restore) has files of its own.
        auto* g = dynamic_cast<GraphStore*>(store.graph.value.get());
        if (g && g->file_lock == take->file_lock) restore_taken(*g, std::move(take->taken));
        return;
    }
}

void wait_for_file_writes(memory_store::MemoryStore& store) {
    std::shared_ptr<std::mutex> files;
    {
        auto lock = sync::rwlock_read_or_recover(store.graph.lock);
        if (auto* g = dynamic_cast<GraphStore*>(store.graph.value.get())) files = g->file_lock;
    }
    if (!files) return;
    std::lock_guard wait(*files);
}

void GraphStore::for_each_edge(const std::function<bool(const MemoryEdge&)>& visit) const {
    for (const MemoryEdge& e : edges)
        if (!visit(e)) return;
}

void GraphStore::for_each_logical_edge_of(const std::vector<std::string>& ids,
                                          const std::function<bool(const MemoryEdge&)>& visit) const {
    std::vector<uint32_t> at;
    {
        std::lock_guard hold(logical_->lock);
        LogicalIndex& x = *logical_;
        if (x.data != edges.data() || x.seen > edges.size()) {
            x.by_memory.clear();
            x.seen = 0;
        }
        for (size_t p = x.seen; p < edges.size(); ++p) {
            const MemoryEdge& e = edges[p];
            if (!is_logical_edge_type(e.edge_type)) continue;
            x.by_memory[e.source_id].push_back(static_cast<uint32_t>(p));
            if (e.target_id != e.source_id) x.by_memory[e.target_id].push_back(static_cast<uint32_t>(p));
        }
        x.seen = edges.size();
        x.data = edges.data();
        for (const std::string& id : ids)
            if (auto it = x.by_memory.find(id); it != x.by_memory.end())
                at.insert(at.end(), it->second.begin(), it->second.end());
    }
    // Stored order, each edge once even when both its ends are asked for.
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (uint32_t p : at)
        if (!visit(edges[p])) return;
}

void GraphStore::edges_rewritten() {
    std::lock_guard hold(logical_->lock);
    logical_->by_memory.clear();
    logical_->seen = 0;
    logical_->data = nullptr;
}

std::vector<MemoryEdge> add_edges_batch(GraphStore& g, const std::vector<MemoryEdge>& candidates) {
    std::vector<MemoryEdge> out;
    for (const MemoryEdge& c : candidates) {
        const bool swap = is_symmetric(c.edge_type) && c.source_id > c.target_id;
        const std::string& src = swap ? c.target_id : c.source_id;
        const std::string& dst = swap ? c.source_id : c.target_id;
        if (src == dst) continue;
        if (!g.edge_keys.insert(EdgeKey{src, dst, c.edge_type}).second) continue;
        g.edges.push_back(new_edge(src, dst, c.edge_type, c.weight));
        out.push_back(g.edges.back());
    }
    return out;
}

StoreResult<void> add_edge(GraphStore& g, const std::string& source_id, const std::string& target_id,
                           EdgeType type, float weight) {
    catch_up_with_restore(g);
    EdgeKey key{source_id, target_id, type};
    if (g.edge_keys.contains(key)) return {};
    g.edges.push_back(new_edge(source_id, target_id, type, weight));
    g.edge_keys.insert(key);
    const std::vector<MemoryEdge> added{g.edges.back()};
    std::lock_guard files(*g.file_lock);
    StoreResult<void> r = write_added(g, added);
    if (!r) drop_keys(g, added);
    return r;
}

StoreResult<size_t> remove_edges_of_memory(GraphStore& g, const std::string& id) {
    catch_up_with_restore(g);
    std::lock_guard files(*g.file_lock);
    auto shared = lock_shared_files(g.snapshot_path);
    if (!shared) {
        // The edges go from this process's view at least; the files keep
        // them until a later snapshot.
        std::erase_if(g.edges, [&](const MemoryEdge& e) { return e.source_id == id || e.target_id == id; });
        rebuild_key_index(g);
        return std::unexpected(StoreError::io(shared.error()));
    }
    // The snapshot written below replaces whatever other processes wrote.
    merge_files(g, g.pending);
    const size_t before = g.edges.size();
    std::erase_if(g.edges, [&](const MemoryEdge& e) { return e.source_id == id || e.target_id == id; });
    const size_t removed = before - g.edges.size();
    if (removed == 0) return size_t{0};
    rebuild_key_index(g);
    if (auto r = write_snapshot(g); !r) return std::unexpected(r.error());
    note_files(g);
    return removed;
}

bool catch_up_with_restore(GraphStore& g) {
    const restore_mark::Seen now = restore_mark::look(g.data_dir);
    if (now == g.restore_seen) return false;
    // A write of ours under way finishes first, into whichever files it
    // took; nothing taken before this point is written after it.
    std::lock_guard files(*g.file_lock);
    auto shared = lock_shared_files(g.snapshot_path);
    GraphStore fresh = load_graph(g.data_dir, [](std::string_view) {});
    g.edges = std::move(fresh.edges);
    g.pending.clear();
    g.dirty = false;
    g.restore_seen = now;
    rebuild_key_index(g);
    if (shared) note_files(g);
    else g.files_seen->known = false;
    return true;
}

void rebuild_key_index(GraphStore& g) {
    g.edges_rewritten();
    g.edge_keys.clear();
    g.edge_keys.reserve(g.edges.size());
    for (const MemoryEdge& e : g.edges) g.edge_keys.insert(key_of(e));
}

namespace {
std::atomic<uint64_t> g_file_writes{0};
}  // namespace

uint64_t file_writes() { return g_file_writes.load(std::memory_order_relaxed); }

StoreResult<void> write_snapshot(GraphStore& g) {
    g_file_writes.fetch_add(1, std::memory_order_relaxed);
    if (auto w = atomic_file::write_atomic(g.snapshot_path, serialize_edges_pretty(g.edges)); !w)
        return io_fail(w.error());
    std::error_code ec;
    fs::remove(g.journal_path, ec);
    g.dirty = false;
    g.pending.clear();
    return {};
}

uint64_t journal_cap_bytes() {
    auto v = env::get("QVZ_GRAPH_JOURNAL_MAX_BYTES");
    if (!v) return kDefaultJournalCap;
    auto n = env::parse_u64(text::trim(*v));
    if (!n || *n < kMinJournalCap) return kDefaultJournalCap;
    return *n;
}

bool journal_needs_compaction(const GraphStore& g) {
    std::error_code ec;
    if (!fs::exists(fs::status(g.snapshot_path, ec)) || ec) return true;
    const uint64_t size = fs::file_size(g.journal_path, ec);
    return !ec && size >= journal_cap_bytes();
}

StoreResult<void> append_edges_to_journal(const std::string& journal_path, const std::vector<MemoryEdge>& edges) {
    if (edges.empty()) return {};
    g_file_writes.fetch_add(1, std::memory_order_relaxed);
    std::string buf;
    for (const MemoryEdge& e : edges) {
        buf += serialize_edge_line(e);
        buf += '\n';
    }
    // 0600 like every state file of the data directory.
    const int fd = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return io_fail(platform::last_os_error());
    std::error_code ec = platform::write_all(fd, buf);
    if (!ec && ::fsync(fd) != 0) ec = platform::last_os_error();
    ::close(fd);
    if (ec) return io_fail(ec);
    return {};
}

std::string serialize_edge_line(const MemoryEdge& e) { return memory_edge_to_json(e); }

std::string serialize_edges_pretty(const std::vector<MemoryEdge>& edges) {
    std::string out;
    out.reserve(edges.size() * 230 + 2);
    json::Writer w(out, json::Layout::Pretty);
    w.begin_array();
    for (const MemoryEdge& e : edges) write_memory_edge(w, e);
    w.end_array();
    return out;
}

StoreResult<void> persist_added_now(GraphStore& g, size_t added) {
    if (added == 0) return {};
    const std::vector<MemoryEdge> fresh(g.edges.end() - static_cast<ptrdiff_t>(added), g.edges.end());
    std::lock_guard files(*g.file_lock);
    StoreResult<void> r = write_added(g, fresh);
    if (!r) drop_keys(g, fresh);
    return r;
}

// --- Loading -------------------------------------------------------------

namespace {

// Keeps an unreadable snapshot and its journal out of reach of the next
// snapshot, which would otherwise replace the only copy of the edges.
void set_aside(const std::string& path, const std::string& stamp, const std::function<void(std::string_view)>& line) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    const std::string aside = fmt::format("{}.unreadable-{}", path, stamp);
    fs::rename(path, aside, ec);
    if (ec) {
        line(fmt::format("  ⚠ 无法移开 {}: {}", path, platform::os_error_text(ec)));
        return;
    }
    line(fmt::format("  ⚠ 已将无法读取的图文件移到 {}", aside));
}

void load_failed(GraphStore& g, std::string error, const std::function<void(std::string_view)>& line) {
    line(fmt::format(fmt::runtime(kLoadFailed), error));
    g.edges.clear();
    g.edges_rewritten();
    const std::string stamp = std::to_string(datetime::now_unix_millis_u64());
    set_aside(g.snapshot_path, stamp, line);
    set_aside(g.journal_path, stamp, line);
}

}  // namespace

namespace {

// A snapshot read one edge at a time, without the document of the whole
// array (for a large graph that document dwarfs the edges read from it).
// False when the text is not a plain array of objects or any edge fails:
// the caller then reads it whole, which gives the error with its position
// in the file.
bool edges_by_record(std::string_view text, std::vector<MemoryEdge>& out) {
    auto records = json::split_object_array(text);
    if (!records) return false;
    json::ParseOptions element;
    element.max_depth -= 1;  // the array itself is one level
    out.reserve(records->size());
    for (std::string_view record : *records) {
        auto v = json::parse(record, element);
        if (!v) return false;
        auto edge = memory_edges_from_json(*v);
        if (!edge) return false;
        out.push_back(std::move(*edge));
    }
    return true;
}

}  // namespace

GraphStore load_graph(const std::string& data_dir, const std::function<void(std::string_view)>& line) {
    GraphStore g(data_dir);
    auto text = platform::read_file(g.snapshot_path);
    if (!text && text.error() != std::errc::no_such_file_or_directory) {
        load_failed(g, StoreError::io(text.error()).display(), line);
        return g;
    }
    if (text && !text::is_blank(*text) && !edges_by_record(*text, g.edges)) {
        g.edges.clear();
        auto parsed = json::parse(*text);
        std::optional<std::string> fail;
        if (!parsed) {
            fail = parsed.error().to_string();
        } else if (!parsed->is_array()) {
            fail = json::invalid_type(*parsed, "a sequence").to_string();
        } else {
            g.edges.reserve(parsed->get_array().size());
            for (const json::Value& el : parsed->get_array()) {
                auto edge = memory_edges_from_json(el);
                if (!edge) {
                    fail = edge.error().to_string();
                    break;
                }
                g.edges.push_back(std::move(*edge));
            }
        }
        if (fail) {
            load_failed(g, StoreError::json(*fail).display(), line);
            return g;
        }
    }
    rebuild_key_index(g);
    if (auto jtext = platform::read_file(g.journal_path)) {
        std::string_view rest = *jtext;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view l = text::trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (l.empty()) continue;
            auto v = json::parse(l);
            if (!v) continue;
            auto edge = memory_edges_from_json(*v);
            if (!edge) continue;
            if (!g.edge_keys.insert(key_of(*edge)).second) continue;
            g.edges.push_back(std::move(*edge));
        }
    }
    if (!g.edges.empty()) line(fmt::format("  ✓ 记忆图已加载: {} 条关系边", g.edges.size()));
    return g;
}

std::vector<MemoryEdge> load_graph_edges(const std::string& data_dir,
                                         const std::function<void(std::string_view)>& line) {
    return std::move(load_graph(data_dir, line).edges);
}

namespace {

// The files' edges with their keys as another process left them, plus
// `unwritten` whose keys they lack; nullopt when the snapshot cannot be
// read, which is then left where it is (this process's own edges are the
// better copy to write).
std::optional<GraphStore> shared_edges_with(const std::string& data_dir, const std::vector<MemoryEdge>& unwritten) {
    GraphStore probe(data_dir);
    auto text = platform::read_file(probe.snapshot_path);
    if (!text && text.error() != std::errc::no_such_file_or_directory) return std::nullopt;
    std::vector<MemoryEdge> ignored;
    if (text && !text::is_blank(*text) && !edges_by_record(*text, ignored)) return std::nullopt;
    GraphStore fresh = load_graph(data_dir, [](std::string_view) {});
    for (const MemoryEdge& e : unwritten)
        if (fresh.edge_keys.insert(key_of(e)).second) fresh.edges.push_back(e);
    return fresh;
}

}  // namespace

bool merge_files(GraphStore& g, const std::vector<MemoryEdge>& unwritten) {
    if (files_as_seen(*g.files_seen, g.snapshot_path, g.journal_path)) return false;
    std::optional<GraphStore> fresh = shared_edges_with(g.data_dir, unwritten);
    if (!fresh) return false;
    g.edges = std::move(fresh->edges);
    rebuild_key_index(g);
    note_files(g);
    return true;
}

// --- Flush ---------------------------------------------------------------

namespace {

// `guard` holds the file lock: taken before anything is copied and held
// until the write is done, so a write that comes later under the graph
// lock also lands later.
FlushTake take_locked(GraphStore& g, std::unique_lock<std::mutex> guard) {
    FlushTake t;
    t.file_lock = g.file_lock;
    t.files_seen = g.files_seen;
    t.guard = std::move(guard);
    g.dirty = false;
    t.taken = std::move(g.pending);
    g.pending.clear();
    t.compact = journal_needs_compaction(g);
    if (t.compact) t.snapshot = g.edges;
    t.snapshot_path = g.snapshot_path;
    t.journal_path = g.journal_path;
    return t;
}

}  // namespace

std::optional<FlushTake> take_for_flush(GraphStore& g) {
    catch_up_with_restore(g);
    if (!g.dirty) return std::nullopt;
    return take_locked(g, std::unique_lock(*g.file_lock));
}

std::optional<FlushTake> try_take_for_flush(GraphStore& g, bool& busy) {
    busy = false;
    if (!g.dirty) return std::nullopt;
    if (catch_up_with_restore(g)) return std::nullopt;
    std::unique_lock files(*g.file_lock, std::try_to_lock);
    if (!files.owns_lock()) {
        busy = true;
        return std::nullopt;
    }
    return take_locked(g, std::move(files));
}

StoreResult<void> write_taken(FlushTake& t) {
    StoreResult<void> r;
    auto shared = lock_shared_files(t.snapshot_path);
    if (!shared) {
        r = io_fail(shared.error());
    } else {
        // Without the graph lock this process's edges cannot take what
        // another process wrote; left unnoted, the next snapshot under the
        // graph lock reads the files first.
        const bool as_seen = t.files_seen && files_as_seen(*t.files_seen, t.snapshot_path, t.journal_path);
        if (t.compact) {
            if (!as_seen) {
                // The files' edges and ours not written yet, not this
                // process's whole list, which may hold edges another
                // process removed.
                std::optional<GraphStore> fresh =
                    shared_edges_with(fs::path(t.snapshot_path).parent_path().string(), t.taken);
                if (fresh) t.snapshot = std::move(fresh->edges);
            }
            g_file_writes.fetch_add(1, std::memory_order_relaxed);
            if (auto w = atomic_file::write_atomic(t.snapshot_path, serialize_edges_pretty(t.snapshot)); !w) {
                r = io_fail(w.error());
            } else {
                std::error_code ec;
                fs::remove(t.journal_path, ec);
            }
        } else {
            r = append_edges_to_journal(t.journal_path, t.taken);
        }
        if (r && as_seen) note_files(*t.files_seen, t.snapshot_path, t.journal_path);
    }
    if (t.guard.owns_lock()) t.guard.unlock();
    return r;
}

void restore_taken(GraphStore& g, std::vector<MemoryEdge> taken) {
    // An edge removed with its memory since the take must not come back
    // through a later journal append.
    std::erase_if(taken, [&](const MemoryEdge& e) { return !g.edge_keys.contains(key_of(e)); });
    if (taken.empty()) return;
    g.pending.insert(g.pending.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    g.dirty = true;
}

void flush_at_shutdown(GraphStore& g, const std::function<void(std::string_view)>& line) {
    catch_up_with_restore(g);
    if (!g.dirty) return;
    std::lock_guard files(*g.file_lock);
    auto shared = lock_shared_files(g.snapshot_path);
    if (shared) merge_files(g, g.pending);
    auto r = shared ? write_snapshot(g) : io_fail(shared.error());
    if (r) note_files(g);
    if (r) {
        line("  图边已落盘（退出前 flush）");
        return;
    }
    line(fmt::format("  ⚠ 图边落盘失败（退出前 flush）: {}", r.error().display()));
    // The journal may still be writable; the next start replays it.
    if (auto j = append_edges_to_journal(g.journal_path, g.pending); j) {
        line(fmt::format("  图边已追加到日志（退出前 flush）: {} 条边", g.pending.size()));
        g.pending.clear();
        g.dirty = false;
    }
}

}  // namespace qvz::graph_store
