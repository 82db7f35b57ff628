/*
 * Tests how the edge graph is kept on disk: a pretty-printed JSON snapshot plus a journal with one
 * JSON line for an edge added later. A single add_edge writes at once, while edges queued through
 * the graph's own add_edges_batch wait in pending, with dirty set, until a flush takes and writes
 * them or shutdown does. Operations that write a snapshot, such as a removal or a compaction, fold
 * the journal in and delete it. The cases work in temporary folders and check three things against
 * each other: the edges in memory, the key index that refuses duplicates, and what a fresh load
 * reads back.
 */
#include "graph/graph_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "store/restore_mark.hpp"
#include "test_support.hpp"

using namespace qvz::graph_store;
using qvz::test::read_file;
using qvz::test::read_file_if_exists;
using qvz::test::ScopedEnv;
using qvz::test::TempDir;
using qvz::test::write_file;
namespace fs = std::filesystem;

namespace {

// Leaves id and created_at empty, so tests that use it compare endpoints, types and weights, or
// whole graphs with each other.
MemoryEdge cand(std::string a, std::string b, EdgeType t, float w = 0.5f) {
    MemoryEdge e;
    e.source_id = std::move(a);
    e.target_id = std::move(b);
    e.edge_type = t;
    e.weight = w;
    return e;
}

// The id and time are constant, so a serialized line can be edited as text and a loaded edge
// compared as a whole.
MemoryEdge fixed(std::string id, std::string a, std::string b, EdgeType t, float w) {
    return MemoryEdge{std::move(id), std::move(a), std::move(b), t, w, "2024-01-01T00:00:00+00:00"};
}

// Loads the folder as a new process would and collects the loader's messages, each ended by a
// newline. A given log is overwritten, not appended to, so it holds the messages of this load
// alone.
GraphStore load_quietly(const TempDir& d, std::string* log = nullptr) {
    std::string out;
    GraphStore g = load_graph(d.path().string(), [&](std::string_view l) {
        out += l;
        out += '\n';
    });
    if (log) *log = out;
    return g;
}

}  // namespace

// With no snapshot on disk the first edge is written as a whole snapshot and no journal appears;
// once the snapshot exists, the next edge costs one appended line.
TEST(GraphFiles, FirstEdgeWritesSnapshotLaterOnesOneJournalLine) {
    TempDir d;
    GraphStore g(d.path().string());
    ASSERT_TRUE(add_edge(g, "a", "b", EdgeType::Evolves, 0.25f));
    EXPECT_FALSE(fs::exists(g.journal_path));
    const MemoryEdge& first = g.edges[0];
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_TRUE(first.created_at.ends_with("+00:00")) << first.created_at;
    EXPECT_EQ(read_file(g.snapshot_path),
              "[\n  {\n    \"id\": \"" + first.id +
                  "\",\n    \"source_id\": \"a\",\n    \"target_id\": \"b\",\n    \"edge_type\": \"evolves\",\n"
                  "    \"weight\": 0.25,\n    \"created_at\": \"" +
                  first.created_at + "\"\n  }\n]");

    // The weight 1.7 is clamped to 1 before it is written, and the journal shows it as 1.0, with
    // its decimal.
    ASSERT_TRUE(add_edge(g, "b", "c", EdgeType::Cause, 1.7f));
    const MemoryEdge& second = g.edges[1];
    EXPECT_EQ(read_file(g.journal_path), "{\"id\":\"" + second.id +
                                             "\",\"source_id\":\"b\",\"target_id\":\"c\",\"edge_type\":\"cause\","
                                             "\"weight\":1.0,\"created_at\":\"" +
                                             second.created_at + "\"}\n");
    // An existing key changes nothing, in memory or on disk.
    const std::string snap = read_file(g.snapshot_path), journal = read_file(g.journal_path);
    // The key is source, target and type. The weight 0.1 is not part of it, so this call succeeds,
    // adds nothing and leaves the stored weight at 1.0.
    ASSERT_TRUE(add_edge(g, "b", "c", EdgeType::Cause, 0.1f));
    EXPECT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(read_file(g.snapshot_path), snap);
    EXPECT_EQ(read_file(g.journal_path), journal);

    // Constructing a store does not read its folder: the two edges on disk stay unseen until
    // load_graph, and an empty list prints without inner line breaks.
    GraphStore empty(d.path().string());
    EXPECT_EQ(serialize_edges_pretty(empty.edges), "[]");
}

TEST(GraphFiles, LogicalEdgesOfMemoriesFollowEveryChange) {
    // The index behind the look-up by memory must give what a walk over all
    // edges gives after each kind of change: appends, a removal, a failed
    // append cut back, and a list replaced wholesale.
    TempDir d;
    GraphStore g(d.path().string());
    // The reference answer: a scan of the whole list in stored order. An edge is listed once even
    // when both its ends are asked for.
    auto walked = [&](const std::vector<std::string>& ids) {
        std::vector<std::string> out;
        g.for_each_edge([&](const MemoryEdge& e) {
            const bool touches = std::find(ids.begin(), ids.end(), e.source_id) != ids.end() ||
                                 std::find(ids.begin(), ids.end(), e.target_id) != ids.end();
            if (is_logical_edge_type(e.edge_type) && touches) out.push_back(e.source_id + ">" + e.target_id);
            return true;
        });
        return out;
    };
    // The same question put to the index. The results are compared as vectors, so the index must
    // also give the edges in stored order and without repeats.
    auto indexed = [&](const std::vector<std::string>& ids) {
        std::vector<std::string> out;
        g.for_each_logical_edge_of(ids, [&](const MemoryEdge& e) {
            out.push_back(e.source_id + ">" + e.target_id);
            return true;
        });
        return out;
    };
    // The pair a, b shares edges that could be reported twice, c before a shows that the order of
    // the ids does not order the answer, and zz touches nothing.
    const std::vector<std::vector<std::string>> asks = {{"a"}, {"b"}, {"a", "b"}, {"c", "a"}, {"zz"}};
    auto check = [&](const char* step) {
        for (const auto& ids : asks) EXPECT_EQ(indexed(ids), walked(ids)) << step << " " << ids.front();
    };
    check("empty");
    add_edges_batch(g, {cand("a", "b", EdgeType::Cause), cand("a", "c", EdgeType::SameEvent),
                        cand("c", "a", EdgeType::Temporal), cand("b", "a", EdgeType::Coordinate)});
    check("first batch");
    add_edges_batch(g, {cand("b", "c", EdgeType::Facilitate), cand("a", "a", EdgeType::Cause),
                        cand("c", "b", EdgeType::Constraint), cand("a", "d", EdgeType::RelatedTo)});
    check("second batch");
    ASSERT_TRUE(remove_edges_of_memory(g, "c"));
    check("removal");
    // As many edges again as were removed: the list is as long as before
    // and in the same storage, so only the removal itself tells the index.
    add_edges_batch(g, {cand("d", "a", EdgeType::Cause), cand("b", "d", EdgeType::Temporal),
                        cand("d", "b", EdgeType::Facilitate), cand("a", "e", EdgeType::Constraint)});
    // Four edges from the first batch and three from the second, where the loop a-a is skipped,
    // make seven. Removing c takes four of them, and the refill adds four, which gives seven
    // again.
    ASSERT_EQ(g.edges.size(), 7u);
    check("refill");
    // The walk ends when the visitor asks.
    size_t seen = 0;
    // The visitor returns false on its first call, since 1 < 1 does not hold, so a second visit
    // would show in the count.
    g.for_each_logical_edge_of({"a", "b"}, [&](const MemoryEdge&) { return ++seen < 1; });
    EXPECT_EQ(seen, 1u);
    // Assigning the list goes round the add functions, so rebuild_key_index must follow before the
    // graph is asked again.
    g.edges = {fixed("e1", "b", "a", EdgeType::Cause, 0.5f), fixed("e2", "x", "y", EdgeType::Temporal, 0.5f)};
    rebuild_key_index(g);
    check("replaced");
}

// Seven candidates give five edges. RelatedTo is symmetric, so b-a is stored as a-b and the a-b
// after it is a duplicate; Evolves has a direction, so both ways stay; the loop a-a is dropped.
TEST(GraphFiles, BatchOrdersSymmetricPairsSkipsLoopsAndClamps) {
    TempDir d;
    GraphStore g(d.path().string());
    auto added = add_edges_batch(g, {cand("b", "a", EdgeType::RelatedTo), cand("a", "b", EdgeType::RelatedTo),
                                     cand("b", "a", EdgeType::Evolves), cand("a", "b", EdgeType::Evolves),
                                     cand("a", "a", EdgeType::Cause), cand("x", "y", EdgeType::Cause, 1.7f),
                                     cand("y", "z", EdgeType::Cause, -0.2f)});
    ASSERT_EQ(added.size(), 5u);
    EXPECT_EQ(added[0].source_id, "a");
    EXPECT_EQ(added[0].target_id, "b");
    EXPECT_EQ(added[1].source_id, "b");
    EXPECT_EQ(added[2].source_id, "a");
    // Weights are clamped to the range 0 to 1: 1.7 becomes 1 and -0.2 becomes 0.
    EXPECT_EQ(added[3].weight, 1.0f);
    EXPECT_EQ(added[4].weight, 0.0f);
    // Batches alone write nothing; the store's view queues them.
    EXPECT_FALSE(fs::exists(g.snapshot_path));
    EXPECT_FALSE(g.dirty);
    EXPECT_EQ(g.add_edges_batch({cand("q", "r", EdgeType::SameEvent)}), 1u);
    EXPECT_TRUE(g.dirty);
    // Only q-r is queued. The five edges added through the free function are in the list but not
    // in pending, so callers of that function must see to the writing themselves.
    EXPECT_EQ(g.pending.size(), 1u);
}

TEST(GraphFiles, JournalCapSetting) {
    // An unset variable, a word and the too small 500000 all give the default of 64 MiB; the small
    // number is not raised to some minimum. Spaces around the number and a leading plus are
    // accepted, and 1 MiB is still allowed.
    const struct {
        const char* value;
        uint64_t cap;
    } cases[] = {{nullptr, 67108864}, {"500000", 67108864}, {"word", 67108864}, {" 2097152 ", 2097152},
                 {"+1048576", 1048576}};
    for (const auto& c : cases) {
        ScopedEnv env("QVZ_GRAPH_JOURNAL_MAX_BYTES", c.value);
        EXPECT_EQ(journal_cap_bytes(), c.cap) << (c.value ? c.value : "unset");
    }
}

TEST(GraphFiles, JournalAtCapCompactsIntoSnapshot) {
    TempDir d;
    ScopedEnv env("QVZ_GRAPH_JOURNAL_MAX_BYTES", "1048576");
    GraphStore g(d.path().string());
    ASSERT_TRUE(add_edge(g, "a", "b", EdgeType::Cause, 0.5f));
    // Newlines bring the journal exactly to the cap without adding edges, since blank lines are
    // skipped on load. The next add therefore has to compact instead of appending.
    write_file(g.journal_path, std::string(1048576, '\n'));
    ASSERT_TRUE(add_edge(g, "b", "c", EdgeType::Cause, 0.5f));
    EXPECT_FALSE(fs::exists(g.journal_path));
    // Both edges must now come from the snapshot alone, equal in every field to those in memory.
    EXPECT_EQ(load_quietly(d).edges, g.edges);
}

TEST(GraphFiles, LoadReplaysJournalAndSkipsBadLines) {
    TempDir d;
    GraphStore g(d.path().string());
    // The list is set directly to give the snapshot a known record, against which the journal's
    // repeat of the same key is judged.
    g.edges = {fixed("e1", "a", "b", EdgeType::Cause, 0.5f)};
    ASSERT_TRUE(write_snapshot(g));
    const std::string good2 = serialize_edge_line(fixed("e2", "b", "c", EdgeType::Temporal, 0.5f));
    const std::string good3 = serialize_edge_line(fixed("e3", "c", "d", EdgeType::Coordinate, 0.5f));
    // The same key as e1 with another id and weight, so the loaded edge tells which of the two
    // records was taken.
    std::string repeat = serialize_edge_line(fixed("other", "a", "b", EdgeType::Cause, 0.9f));
    std::string bad_case = good2;
    bad_case.replace(bad_case.find("temporal"), 8, "Temporal");
    bad_case.replace(bad_case.find("\"e2\""), 4, "\"e9\"");
    // Good lines stand first and last, with a bad type, a blank line, a record without created_at,
    // a repeated key and a cut line between them. The last one loads only if replay goes on past a
    // bad line.
    write_file(g.journal_path, good2 + "\n" + bad_case + "\n  \n" +
                                   R"({"id":"x","source_id":"p","target_id":"q","edge_type":"cause","weight":1.0})" +
                                   "\n" + repeat + "\n{\"id\":\"cut" + "\n" + good3 + "\n");
    std::string log;
    GraphStore loaded = load_quietly(d, &log);
    ASSERT_EQ(loaded.edges.size(), 3u);
    EXPECT_EQ(loaded.edges[0], g.edges[0]);  // the snapshot's record wins
    EXPECT_EQ(loaded.edges[1].id, "e2");
    EXPECT_EQ(loaded.edges[2].id, "e3");
    EXPECT_EQ(log, "  ✓ 记忆图已加载: 3 条关系边\n");
    EXPECT_TRUE(fs::exists(g.journal_path));  // loading does not compact

    // A blank snapshot leaves the journal's edges alone (the former repeat
    // of the snapshot's key now loads too).
    write_file(g.snapshot_path, " \n\t");
    // The three are e2, the record with id other, and e3.
    EXPECT_EQ(load_quietly(d).edges.size(), 3u);
}

TEST(GraphFiles, UnloadableSnapshotStartsEmptyAndIsKeptAside) {
    TempDir d;
    // One unknown edge type makes the whole snapshot unloadable, whereas a bad journal line costs
    // only itself.
    const std::string bad = R"([{"id":"e1","source_id":"a","target_id":"b","edge_type":"nope","weight":1.0,"created_at":"x"}])";
    write_file(d / "graph_edges.json", bad);
    const std::string line = serialize_edge_line(fixed("e2", "b", "c", EdgeType::Cause, 0.5f)) + "\n";
    // This line is valid by itself, yet the journal is set aside together with its snapshot and
    // its edge is not loaded.
    write_file(d / "graph_edges.journal.jsonl", line);
    std::string log;
    GraphStore g = load_quietly(d, &log);
    EXPECT_TRUE(g.edges.empty());
    EXPECT_TRUE(log.starts_with("  ⚠ 记忆图加载失败（将以空图继续）: 序列化错误: unknown variant `nope`")) << log;
    EXPECT_FALSE(fs::exists(g.snapshot_path));
    EXPECT_FALSE(fs::exists(g.journal_path));
    // The names are matched by prefix, because what follows "unreadable-" is chosen while loading.
    // The contents must be byte for byte what was there.
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(d.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("graph_edges.json.unreadable-")) {
            EXPECT_EQ(read_file(entry.path()), bad);
            ++kept;
        } else if (name.starts_with("graph_edges.journal.jsonl.unreadable-")) {
            EXPECT_EQ(read_file(entry.path()), line);
            ++kept;
        }
        // The log must give the full path of each file set aside, so that a user can find it.
        if (name.find("unreadable-") != std::string::npos) {
            EXPECT_NE(log.find(entry.path().string()), std::string::npos) << log;
        }
    }
    EXPECT_EQ(kept, 2);
    // The next snapshot no longer destroys them.
    ASSERT_TRUE(add_edge(g, "x", "y", EdgeType::Cause, 0.5f));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(d.path()))
        if (entry.path().extension() != ".lock") ++files;  // the writers' lock sidecar
    // The two files set aside and the new snapshot. The add wrote no journal, as the folder had no
    // snapshot left.
    EXPECT_EQ(files, 3);
}

TEST(GraphFiles, RemovalRewritesSnapshotOnlyWhenSomethingGoes) {
    TempDir d;
    GraphStore g(d.path().string());
    // This edge goes into the snapshot and the next two into the journal, so the removal below has
    // to deal with both files.
    ASSERT_TRUE(add_edge(g, "a", "b", EdgeType::Cause, 0.5f));
    ASSERT_TRUE(add_edge(g, "c", "a", EdgeType::Temporal, 0.5f));
    ASSERT_TRUE(add_edge(g, "c", "d", EdgeType::Temporal, 0.5f));
    const std::string journal = read_file(g.journal_path);
    // No edge touches zzz, so the count is zero and the journal keeps its lines.
    EXPECT_EQ(*remove_edges_of_memory(g, "zzz"), 0u);
    EXPECT_EQ(read_file(g.journal_path), journal);
    // An edge goes when the memory is at either end: a-b has it as source, c-a as target. The
    // rewritten snapshot holds what is left, so the journal is deleted.
    EXPECT_EQ(*remove_edges_of_memory(g, "a"), 2u);
    EXPECT_FALSE(fs::exists(g.journal_path));
    GraphStore loaded = load_quietly(d);
    ASSERT_EQ(loaded.edges.size(), 1u);
    EXPECT_EQ(loaded.edges[0].source_id, "c");
    // The key index must shrink with the list; a key left behind would make the add below count as
    // a duplicate.
    EXPECT_EQ(g.edge_keys.size(), 1u);
    // The removed key may come back as a new edge.
    ASSERT_TRUE(add_edge(g, "a", "b", EdgeType::Cause, 0.5f));
}

TEST(GraphFiles, FailedWriteRollsBackTheEdge) {
    TempDir d;
    GraphStore g(d.path().string());
    ASSERT_TRUE(add_edge(g, "a", "b", EdgeType::Cause, 0.5f));
    // The snapshot already exists, so the next add has to open the journal, and a folder by that
    // name cannot be opened for appending.
    fs::create_directory(g.journal_path);  // appending to it fails
    auto r = add_edge(g, "b", "c", EdgeType::Cause, 0.5f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("IO 错误: ")) << r.error().display();
    // The edge was taken back from both the list and the key index, so memory does not claim an
    // edge that the disk lacks.
    EXPECT_EQ(g.edges.size(), 1u);
    EXPECT_FALSE(g.edge_keys.contains(EdgeKey{"b", "c", EdgeType::Cause}));

    // The external-edge path cuts its batch back the same way.
    add_edges_batch(g, {cand("d", "c", EdgeType::Coordinate)});
    // The batch has already put d-c into the list and the index; the failed write must take it out
    // of both again.
    EXPECT_FALSE(persist_added_now(g, 1));
    EXPECT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edge_keys.size(), 1u);
    fs::remove(g.journal_path);
    // The same edge that failed above goes in now, since its key was not left in the index.
    ASSERT_TRUE(add_edge(g, "b", "c", EdgeType::Cause, 0.5f));
}

// A flush that took a compaction copy must not let a line appended after
// the copy be deleted with the journal it replaces.
TEST(GraphFiles, FlushWriteOrderKeepsLinesAppendedMeanwhile) {
    TempDir d;
    GraphStore g(d.path().string());
    // Queued only, so the folder still has no snapshot when the flush takes its copy.
    g.add_edges_batch({cand("a", "b", EdgeType::SameEvent)});
    auto take = take_for_flush(g);
    ASSERT_TRUE(take);
    ASSERT_TRUE(take->compact);  // no snapshot yet
    EXPECT_FALSE(take_for_flush(g));  // no longer dirty
    // The other thread adds an edge while the copy is taken but not yet written. The main thread
    // passes the take, not g, to write_taken and leaves the graph alone until the join.
    std::thread writer([&] { ASSERT_TRUE(add_edge(g, "c", "d", EdgeType::Evolves, 0.5f)); });
    // Gives the writer time to reach its add before the copy is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(write_taken(*take));
    writer.join();
    GraphStore loaded = load_quietly(d);
    // Both edges must be on disk, the flushed one ahead of the one added meanwhile.
    ASSERT_EQ(loaded.edges.size(), 2u);
    EXPECT_EQ(loaded.edges[1].source_id, "c");
}

TEST(GraphFiles, FailedFlushRestoresOnlyEdgesStillInTheGraph) {
    TempDir d;
    GraphStore g(d.path().string());
    // Puts a snapshot on disk, so the flush below only has to append and its take is not a
    // compacting one.
    ASSERT_TRUE(add_edge(g, "x", "y", EdgeType::Cause, 0.5f));
    g.add_edges_batch({cand("a", "b", EdgeType::SameEvent), cand("c", "d", EdgeType::SameEvent)});
    auto take = take_for_flush(g);
    ASSERT_TRUE(take);
    EXPECT_FALSE(take->compact);
    // Makes the append fail after the edges have left pending, which is the moment when they could
    // be lost.
    fs::create_directory(g.journal_path);
    EXPECT_FALSE(write_taken(*take));
    fs::remove(g.journal_path);
    // Queued after the take, so it is not among the taken edges. The removal's snapshot then
    // writes it, which is why it is not pending at the end.
    g.add_edges_batch({cand("e", "f", EdgeType::SameEvent)});
    ASSERT_TRUE(remove_edges_of_memory(g, "a"));  // snapshot: pending emptied
    // Of the two taken edges, a-b was removed in the meantime and must not come back; c-d is still
    // in the graph and is queued again.
    restore_taken(g, std::move(take->taken));
    ASSERT_EQ(g.pending.size(), 1u);
    EXPECT_EQ(g.pending[0].source_id, "c");
    // Without the flag the next flush would pass over the restored edge, as take_for_flush gives
    // nothing for a graph that is not dirty.
    EXPECT_TRUE(g.dirty);
}

TEST(GraphFiles, ShutdownSnapshotFailureFallsBackToJournal) {
    TempDir d;
    GraphStore g(d.path().string());
    ASSERT_TRUE(add_edge(g, "x", "y", EdgeType::Cause, 0.5f));
    g.add_edges_batch({cand("a", "b", EdgeType::SameEvent)});
    // A folder in the snapshot's place makes the atomic rename fail.
    fs::remove(g.snapshot_path);
    fs::create_directory(g.snapshot_path);
    // An entry inside keeps the folder from being cleared by a plain remove, which deletes only
    // empty folders.
    fs::create_directory(fs::path(g.snapshot_path) / "keep");
    std::string log;
    flush_at_shutdown(g, [&](std::string_view l) {
        log += l;
        log += '\n';
    });
    EXPECT_NE(log.find("  ⚠ 图边落盘失败（退出前 flush）: IO 错误: "), std::string::npos) << log;
    // The pending edge reached the journal although the snapshot failed, and the graph counts as
    // written, so dirty is cleared.
    EXPECT_NE(read_file(g.journal_path).find("\"source_id\":\"a\""), std::string::npos);
    EXPECT_FALSE(g.dirty);

    // The plain case: a folder without files, where the shutdown flush writes the snapshot and
    // reports one line.
    TempDir ok;
    GraphStore h(ok.path().string());
    h.add_edges_batch({cand("a", "b", EdgeType::SameEvent)});
    log.clear();
    flush_at_shutdown(h, [&](std::string_view l) { log += l; });
    EXPECT_EQ(log, "  图边已落盘（退出前 flush）");
    EXPECT_EQ(load_quietly(ok).edges, h.edges);
}

namespace {

// Joins the two ends without a separator, which is unambiguous for the one-letter ids used here.
// Order, ids, types and weights are left out of the comparison.
std::set<std::string> pairs_in(const std::vector<MemoryEdge>& edges) {
    std::set<std::string> out;
    for (const MemoryEdge& e : edges) out.insert(e.source_id + e.target_id);
    return out;
}

}  // namespace

// Two processes' graphs on one folder (two graphs here): a snapshot written
// by one keeps what the other appended and brings back nothing the other
// removed; each one's edges follow the files when it writes one.
TEST(GraphFiles, SnapshotsKeepWhatAnotherProcessWrote) {
    TempDir d;
    GraphStore a(d.path().string());
    ASSERT_TRUE(add_edge(a, "a", "b", EdgeType::Cause, 0.5f));  // the first snapshot
    // b is loaded while a-b is the only edge, and it keeps that edge in memory after a removes it
    // from the files.
    GraphStore b = load_quietly(d);
    ASSERT_TRUE(add_edge(b, "c", "d", EdgeType::Cause, 0.5f));
    ASSERT_TRUE(add_edge(a, "e", "f", EdgeType::Cause, 0.5f));
    // Only a-b touches the memory a. The snapshot is built from the files as well, so c-d, which
    // graph a had not seen, is kept and also enters its list.
    ASSERT_EQ(*remove_edges_of_memory(a, "a"), 1u);  // a's snapshot
    EXPECT_EQ(pairs_in(load_quietly(d).edges), (std::set<std::string>{"cd", "ef"}));
    EXPECT_EQ(pairs_in(a.edges), (std::set<std::string>{"cd", "ef"}));

    // b still holds a-b; its shutdown snapshot and a compacting flush keep
    // the files' edges and its own pending ones, not a-b.
    b.add_edges_batch({cand("g", "h", EdgeType::SameEvent)});
    flush_at_shutdown(b, [](std::string_view) {});
    EXPECT_EQ(pairs_in(load_quietly(d).edges), (std::set<std::string>{"cd", "ef", "gh"}));
    // b's snapshot is in place, so i-j goes to the journal, the only file left once the snapshot
    // is deleted below.
    ASSERT_TRUE(add_edge(a, "i", "j", EdgeType::Cause, 0.5f));
    a.add_edges_batch({cand("k", "l", EdgeType::SameEvent)});
    fs::remove(a.snapshot_path);  // makes the flush compact
    auto take = take_for_flush(a);
    ASSERT_TRUE(take);
    ASSERT_TRUE(take->compact);
    ASSERT_TRUE(write_taken(*take));
    // The snapshot was gone, so the flush kept only the journal's lines
    // and its own; a-b stays out.
    EXPECT_EQ(pairs_in(load_quietly(d).edges), (std::set<std::string>{"ij", "kl"}));
}

// After another process restored a backup (its mark changed), the edges of
// the replaced store, pending ones included, never reach the restored files.
TEST(GraphFiles, EdgesOfAReplacedStoreAreNotWrittenOverARestore) {
    TempDir d;
    GraphStore g = load_quietly(d);
    // Records the folder's restore mark as the graph first saw it; a later change is noticed by
    // comparing with this value.
    g.restore_seen = qvz::restore_mark::look(d.path());
    ASSERT_TRUE(add_edge(g, "a", "b", EdgeType::Cause, 0.5f));
    // One edge is now on disk and one only pending, so both kinds are tried against the restore.
    g.add_edges_batch({cand("x", "y", EdgeType::SameEvent)});

    // Plays the other process: it replaces the snapshot, drops the journal and then changes the
    // mark. No journal exists here, as a-b went into the snapshot, and fs::remove simply returns
    // false for a missing path.
    write_file(d / "graph_edges.json", serialize_edges_pretty({fixed("r1", "r", "s", EdgeType::Cause, 0.5f)}));
    fs::remove(g.journal_path);
    ASSERT_TRUE(qvz::restore_mark::note_restore(d.path()));
    // x-y was pending, yet nothing is handed out, because it belongs to the store that was
    // replaced.
    EXPECT_FALSE(take_for_flush(g));
    flush_at_shutdown(g, [](std::string_view) {});
    // The graph has taken over the restored edges, so a-b and x-y are gone from memory too.
    EXPECT_EQ(pairs_in(g.edges), std::set<std::string>{"rs"});
    EXPECT_EQ(pairs_in(load_quietly(d).edges), std::set<std::string>{"rs"});
    // After that the graph works as before: a new edge joins the restored one.
    ASSERT_TRUE(add_edge(g, "n", "m", EdgeType::Cause, 0.5f));
    EXPECT_EQ(pairs_in(load_quietly(d).edges), (std::set<std::string>{"rs", "nm"}));
}
