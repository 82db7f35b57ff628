/*
 * Installs the edge graph in the memory store and writes its pending edges to disk, both while the
 * server runs and at shutdown. The running flush takes the pending edges under the store and graph
 * locks, writes them with those locks released, and puts them back if the write fails. Where both
 * locks are needed, the store's is taken before the graph's.
 */
#include "graph/graph_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "base/datetime.hpp"
#include "base/sync.hpp"
#include "graph/graph_files.hpp"

namespace qvz::graph_service {

namespace {

void err_line(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// Null for an empty slot or another graph type. Callers hold the graph lock, as the slot can be
// replaced by install_graph.
graph_store::GraphStore* graph_of(memory_store::MemoryStore& store) {
    return dynamic_cast<graph_store::GraphStore*>(store.graph.value.get());
}

}  // namespace

void install_graph(memory_store::MemoryStore& store, const std::string& data_dir,
                   std::vector<graph_store::MemoryEdge> edges) {
    auto g = std::make_unique<graph_store::GraphStore>(data_dir);
    g->restore_seen = restore_mark::look(data_dir);
    g->edges = std::move(edges);
    // The index is rebuilt from the edges just moved in, before the graph is published under the
    // lock, so readers never see one without the other.
    graph_store::rebuild_key_index(*g);
    auto lock = sync::rwlock_write_or_recover(store.graph.lock);
    store.graph.value = std::move(g);
}

void graph_flush_pass(const std::shared_ptr<server_state::ServerState>& st) {
    if (!st || !st->store || !st->store->store) return;
    memory_store::MemoryStore& store = *st->store->store;
    const auto started = std::chrono::steady_clock::now();
    std::optional<graph_store::FlushTake> take;
    for (;;) {
        std::shared_ptr<std::mutex> files;
        bool busy = false;
        {
            sync::MeasuredWrite w =
                sync::write_measured(st->store->lock, sync::LockOp::GraphFlush, sync::WaitRecord::Record);
            auto lock = sync::rwlock_write_or_recover(store.graph.lock);
            if (graph_store::GraphStore* g = graph_of(store)) {
                // Copying the shared pointer keeps the mutex alive for the wait below, after the
                // graph lock is gone.
                files = g->file_lock;
                take = graph_store::try_take_for_flush(*g, busy);
            }
        }
        if (!busy) break;
        // Another write of the graph files is under way: waited for with
        // no lock held, so that the store's readers and writers go on.
        std::lock_guard wait(*files);
    }
    // Nothing was taken: there is no graph, or it had nothing to flush.
    if (!take) return;
    auto r = graph_store::write_taken(*take);
    if (r) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        err_line(fmt::format("{} [QVZ·图] {}: {} 条边（合计 {:.0f}ms）\n", datetime::local_time_string(),
                             take->compact ? "压实完成" : "增量落盘", take->taken.size(), ms));
        return;
    }
    err_line(fmt::format("{} [QVZ·图] ⚠ 落盘失败（已恢复待写边，下轮重试）: {}\n", datetime::local_time_string(),
                         r.error().display()));
    sync::MeasuredWrite w = sync::write_measured(st->store->lock, sync::LockOp::GraphFlush);
    auto lock = sync::rwlock_write_or_recover(store.graph.lock);
    // Looked up again, since the slot may have changed during the write.
    if (graph_store::GraphStore* g = graph_of(store)) graph_store::restore_taken(*g, std::move(take->taken));
}

void graph_flush_at_shutdown(memory_store::MemoryStore& store, const std::function<void(std::string_view)>& line) {
    auto lock = sync::rwlock_write_or_recover(store.graph.lock);
    if (graph_store::GraphStore* g = graph_of(store)) graph_store::flush_at_shutdown(*g, line);
}

}  // namespace qvz::graph_service
