#pragma once
// The stored memory graph: typed, weighted edges between memories kept in
// memory and on disk in the data directory as a snapshot
// (`graph_edges.json`, a pretty JSON array, written whole and atomically)
// and an append-only journal (`graph_edges.journal.jsonl`, one compact edge
// a line). A single edge and removals are on disk before their call
// returns; edges added in batches by the read path wait in `pending` for
// the periodic flush or the shutdown snapshot.
//
// Threading: a `GraphStore` sits in the memory store behind the store's
// graph lock; every function taking a `GraphStore&` needs that lock held
// for writing (readers take it for reading and only walk `edges`). Every
// file write of a graph, the periodic flush's write done outside the graph
// lock included, happens under the graph's `file_lock`, taken after the
// graph lock and never the other way round, so writes reach the disk in the
// order their contents were taken.
//
// Between processes (windows on one data directory) every file write holds
// the lock of the snapshot's sidecar "graph_edges.json.lock". A write that
// rewrites the snapshot first reads the files again when another process
// wrote them since this one last did (`GraphFilesSeen`), so that the
// snapshot keeps that process's edges and drops those it removed; a journal
// append needs no such read, appends being additive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/graph_store.hpp"
#include "store/memory_store.hpp"
#include "audit/locked_jsonl.hpp"
#include "store/restore_mark.hpp"

namespace qvz::graph_store {

using memory_store::StoreError;
using memory_store::StoreResult;

struct EdgeKey {
    std::string source_id;
    std::string target_id;
    EdgeType edge_type = EdgeType::RelatedTo;
    bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
    size_t operator()(const EdgeKey& k) const noexcept;
};
EdgeKey key_of(const MemoryEdge& e);

// related_to, same_event, same_event_auto, shared_entity, shared_artifact
// and coordinate have no direction.
bool is_symmetric(EdgeType t);

// The graph files as this process's edges last matched them (read, or
// written by it). Guarded by the graph's `file_lock`.
struct GraphFilesSeen {
    locked_jsonl::FileMark snapshot;
    locked_jsonl::FileMark journal;
    // Unknown until first looked at: the files are then read before a
    // snapshot replaces them.
    bool known = false;
};

class GraphStore final : public memory_store::GraphOps {
public:
    // Empty, with the two file paths inside `data_dir`.
    explicit GraphStore(const std::string& data_dir);

    std::vector<MemoryEdge> edges;  // snapshot, journal, then later additions
    std::string data_dir;
    std::string snapshot_path;
    std::string journal_path;
    // The restore mark as the edges were read (`catch_up_with_restore`).
    restore_mark::Seen restore_seen;
    std::vector<MemoryEdge> pending;  // in `edges`, not yet on disk
    std::unordered_set<EdgeKey, EdgeKeyHash> edge_keys;
    bool dirty = false;
    // Shared so that the periodic flush keeps it while writing without the
    // graph lock.
    std::shared_ptr<std::mutex> file_lock = std::make_shared<std::mutex>();
    std::shared_ptr<GraphFilesSeen> files_seen = std::make_shared<GraphFilesSeen>();

    // The store's view.
    StoreResult<void> add_edge(const std::string& source_id, const std::string& target_id, EdgeType type,
                               float weight) override;
    StoreResult<size_t> remove_edges_of_memory(const std::string& id) override;
    // Batch insertion whose result goes to `pending` (read-path side effects).
    size_t add_edges_batch(const std::vector<MemoryEdge>& candidates) override;
    // All new edges with one write and one flush (existing keys skipped);
    // when that write fails none of them stays.
    size_t add_edges_persisted(const std::vector<MemoryEdge>& edges) override;
    // The new edges join `pending`; the returned write (null when every
    // edge was known) takes and writes them once the caller has let go of
    // the store and graph locks (`flush_pending_edges`).
    std::unique_ptr<memory_store::GraphWrite> add_edges_deferred(const std::vector<MemoryEdge>& edges) override;
    void for_each_edge(const std::function<bool(const MemoryEdge&)>& visit) const override;
    // Reads an index of the logical edges by memory instead of every edge:
    // most stored edges are record links, and recall asks this for each
    // walk step.
    void for_each_logical_edge_of(const std::vector<std::string>& ids,
                                  const std::function<bool(const MemoryEdge&)>& visit) const override;
    // Drops that index. Edges appended to `edges` are picked up by the next
    // reader; any other change of `edges` (a removal, a replacement) must
    // call this before the graph lock is released, as `rebuild_key_index`
    // does.
    void edges_rewritten();

private:
    // The positions in `edges` of the logical edges among the first `seen`,
    // by the id at either end; `data` is what `edges.data()` was then, so
    // that a list replaced wholesale is noticed too. Readers share the graph
    // lock, so the index has its own.
    struct LogicalIndex {
        std::mutex lock;
        size_t seen = 0;
        const MemoryEdge* data = nullptr;
        std::unordered_map<std::string, std::vector<uint32_t>> by_memory;
    };
    std::unique_ptr<LogicalIndex> logical_ = std::make_unique<LogicalIndex>();
};

// Candidate edges of a batch: only the ids, type and weight are read.
std::vector<MemoryEdge> add_edges_batch(GraphStore& g, const std::vector<MemoryEdge>& candidates);
StoreResult<void> add_edge(GraphStore& g, const std::string& source_id, const std::string& target_id,
                           EdgeType type, float weight);
StoreResult<size_t> remove_edges_of_memory(GraphStore& g, const std::string& id);
void rebuild_key_index(GraphStore& g);
// When another process restored a backup since the edges were read (the
// restore mark changed): the edges are read again from the restored files
// and the pending ones, which belong to the replaced store, are dropped;
// returns true. Every change and write of the graph calls it first, so no
// edge of the replaced store reaches the restored files. One status call
// otherwise.
bool catch_up_with_restore(GraphStore& g);
// Rewrites the snapshot with all edges, deletes the journal, clears
// `pending` and `dirty`. The caller holds `file_lock` (and, when other
// processes may share the files, the files' lock after `merge_files`).
StoreResult<void> write_snapshot(GraphStore& g);
// Notes the files as they are now as matching this process's edges; the
// caller holds `file_lock`.
void note_files(GraphStore& g);
// The caller holds `file_lock` and the files' lock: when another process
// wrote the files since `note_files`, the edges become the files' edges plus
// `unwritten` (ours not on disk yet, pending ones among them) whose keys the
// files lack; returns whether it read them.
bool merge_files(GraphStore& g, const std::vector<MemoryEdge>& unwritten);
// The snapshot is missing or the journal has reached the cap.
bool journal_needs_compaction(const GraphStore& g);
// QVZ_GRAPH_JOURNAL_MAX_BYTES: at least 1 MiB, else 64 MiB.
uint64_t journal_cap_bytes();
// How many times a graph file (snapshot or journal) has been written by this
// process: what a writer costs in flushes.
uint64_t file_writes();
// One write of all lines, then a flush to disk; nothing for an empty list.
StoreResult<void> append_edges_to_journal(const std::string& journal_path, const std::vector<MemoryEdge>& edges);
std::string serialize_edge_line(const MemoryEdge& e);
std::string serialize_edges_pretty(const std::vector<MemoryEdge>& edges);

// Persists edges just added by the batch insertion at once (the external
// edge): a snapshot when compaction is due, else one journal append; on
// failure the edges are cut back out and the key index rebuilt.
StoreResult<void> persist_added_now(GraphStore& g, size_t added);

// Reads the snapshot and replays the journal. A snapshot that cannot be read
// or parsed gives an empty graph with the load warning; both files are then
// first renamed aside ("<name>.unreadable-<unix ms>") so no later write
// replaces them, and the new names go to `line` too.
GraphStore load_graph(const std::string& data_dir, const std::function<void(std::string_view)>& line);
// The same, as the edge list the start-up hands to the install hook.
std::vector<MemoryEdge> load_graph_edges(const std::string& data_dir,
                                         const std::function<void(std::string_view)>& line);

// --- Flush -----------------------------------------------------------------

// What one periodic flush takes under the locks. `guard` holds the graph's
// file lock until the write is done.
struct FlushTake {
    std::vector<MemoryEdge> taken;
    std::vector<MemoryEdge> snapshot;  // all edges when compaction is due
    bool compact = false;
    std::string snapshot_path;
    std::string journal_path;
    std::shared_ptr<std::mutex> file_lock;
    std::shared_ptr<GraphFilesSeen> files_seen;
    std::unique_lock<std::mutex> guard;
};
// With the graph lock held: nothing when not dirty; else clears `dirty`,
// takes `pending` and, when due, a copy of all edges.
std::optional<FlushTake> take_for_flush(GraphStore& g);
// The same without waiting: when another write holds the file lock,
// nothing is taken and `busy` is set.
std::optional<FlushTake> try_take_for_flush(GraphStore& g, bool& busy);
// Without the graph lock: writes what was taken; releases the file lock.
StoreResult<void> write_taken(FlushTake& take);
// After a failed write, with the graph lock held again: the taken edges go
// back behind any pending ones (those removed meanwhile stay out).
void restore_taken(GraphStore& g, std::vector<MemoryEdge> taken);

// Holding neither the store's lock nor the graph's: writes the graph's
// pending edges (one write), waiting with no lock held while another write
// is under way; a failed write puts its edges back for the periodic flush.
// With `store_lock`, its read side is held while the edges are taken (a
// restore holds the write side while it replaces the files).
void flush_pending_edges(memory_store::MemoryStore& store, sync::RwLock* store_lock = nullptr);

// Waits for a file write taken before the call (a flush or a deferred
// write) to finish. The caller holds the store's write lock, so that no new
// one is taken meanwhile, and not the graph lock.
void wait_for_file_writes(memory_store::MemoryStore& store);

// The shutdown snapshot when dirty; a failed snapshot appends the pending
// edges to the journal instead. Lines through `line`.
void flush_at_shutdown(GraphStore& g, const std::function<void(std::string_view)>& line);

}  // namespace qvz::graph_store
