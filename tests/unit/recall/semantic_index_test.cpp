/*
 * Exercises the sentence-vector index from its file formats up to the store that feeds it. Vectors
 * enter an IndexState normalised, wait in pending_journal, and reach disk through
 * append_semantic_journal as a snapshot or a journal; load_semantic_index reads both back and
 * queues a backfill for memories without a vector. Most tests start no worker, so they can call
 * the steps by hand and look at the queued jobs; the others start it and must wait or stop it
 * before judging the result. The last part writes batches through the store and checks that store
 * and index agree, also after deletes, archiving and updates.
 */
#include "recall/semantic_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <thread>

#include <pthread.h>

#include "../support/memory_fixtures.hpp"
#include "../support/test_support.hpp"
#include "base/run_flags.hpp"
#include "base/text.hpp"

namespace qvz::semantic_index {
namespace {

using test::ScopedEnv;
using test::TempDir;

std::string read_bytes(const fs::path& p) { return test::read_file(p); }
void write_bytes(const fs::path& p, const std::string& s) { test::write_file(p, s); }

// Builds a snapshot by hand: 8 bytes of magic, then version, dimension and count as 32-bit
// numbers, 20 bytes in all, followed by the entries. The count is a separate argument so that a
// test can make it disagree with the entries.
std::string snapshot_bytes(uint32_t dim, uint32_t count, const std::vector<IdVector>& entries) {
    std::string out(kSnapshotMagic);
    auto u32 = [&](uint32_t v) {
        // Least significant byte first, whatever the byte order of the machine.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    u32(1);
    u32(dim);
    u32(count);
    out += encode_entries(entries, dim);
    return out;
}

// Texts map to fixed directions by keyword, so search order is predictable.
std::optional<std::vector<Vector>> keyword_embed(std::span<const std::string> texts, size_t dim = 3) {
    std::vector<Vector> out;
    for (const auto& t : texts) {
        Vector v(dim, 0.0f);
        if (t.find("cat") != std::string::npos) v[0] += 1.0f;
        if (t.find("dog") != std::string::npos) v[1] += 1.0f;
        if (t.find("fish") != std::string::npos) v[2] += 1.0f;
        // One such text fails the whole call, and vectors already made for earlier texts are
        // dropped with it.
        if (t.find("fail") != std::string::npos) return std::nullopt;
        // Keeps a text without keywords from giving a zero vector, which has no direction to
        // normalise. Such a text points along the last component, a fact several expectations
        // below rely on.
        v[dim - 1] += 0.01f;
        out.push_back(std::move(v));
    }
    return out;
}

// The index starts empty, enabled and without a worker: files already in dir are not read, and
// queued jobs stay in the channel until a test takes them.
IndexPtr make_index(const fs::path& dir, Embedder e = [](auto t) { return keyword_embed(t); }) {
    return std::make_shared<SemanticIndex>(dir, std::move(e), IndexState{}, true);
}

TEST(SemanticIndexFiles, SnapshotRoundTripKeepsOrderAndRemovesJournal) {
    TempDir dir;
    IndexState s;
    insert_vector(s, "a", {3.0f, 4.0f});
    insert_vector(s, "b", {1.0f, 0.0f});
    insert_vector(s, "a", {0.0f, 2.0f});
    // The snapshot holds the full state, so a journal left beside it would be replayed on top at
    // the next load. Writing the snapshot has to remove it.
    write_bytes(dir.path() / kJournalFile, journal_header(2));
    ASSERT_TRUE(write_semantic_snapshot(s, dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / kJournalFile));

    std::string bytes = read_bytes(dir.path() / kSnapshotFile);
    // After the 20-byte header, an entry takes 2 bytes of id length, 1 byte of id and 8 bytes for
    // two floats: 20 + 3 * 11 = 53.
    EXPECT_EQ(bytes.size(), 20u + 3 * (2 + 1 + 8));
    auto back = decode_snapshot(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dim, 2u);
    // "a" was inserted twice and keeps both vectors: an id may own several positions, one for each
    // window of a long text.
    EXPECT_EQ(back->ids, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(back->positions["a"], (std::vector<uint32_t>{0, 2}));
    // Insertion normalises: (3, 4) has length 5 and is stored as (0.6, 0.8).
    EXPECT_FLOAT_EQ(back->vectors[0][0], 0.6f);
    EXPECT_FLOAT_EQ(back->vectors[0][1], 0.8f);
}

TEST(SemanticIndexFiles, SnapshotValidation) {
    const Vector v2{1.0f, 0.0f};
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    std::string bad_version = snapshot_bytes(2, 1, {{"x", v2}});
    // Offset 8 is the low byte of the version, right after the magic.
    bad_version[8] = 2;
    std::string bad_utf8 = snapshot_bytes(2, 1, {{"\xff\xfe", v2}});
    // A file is taken whole or refused whole: too few entries for the count, or a cut entry, loses
    // the good entries as well. The truncated case keeps 28 of its 31 bytes. Bytes beyond the
    // counted entries do no harm, and the largest dimension accepted is 8192.
    std::vector<Case> cases = {
        {"empty index (dim 0)", snapshot_bytes(0, 0, {}), false},
        {"dim 8193", snapshot_bytes(8193, 0, {}), false},
        {"dim 8192", snapshot_bytes(8192, 0, {}), true},
        {"count 3 with 2 entries", snapshot_bytes(2, 3, {{"x", v2}, {"y", v2}}), false},
        {"truncated floats", snapshot_bytes(2, 1, {{"x", v2}}).substr(0, 20 + 3 + 5), false},
        {"foreign magic", "QVZSEMJ1" + snapshot_bytes(2, 0, {}).substr(8), false},
        {"short file", std::string(kSnapshotMagic), false},
        {"bad version", bad_version, false},
        {"invalid utf-8 id", bad_utf8, false},
        {"trailing bytes ignored", snapshot_bytes(2, 1, {{"x", v2}}) + "junk", true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_snapshot(c.bytes).has_value(), c.ok) << c.name;

    // An empty index writes the 20-byte file the reader refuses: loading it
    // again gives an empty index, as before.
    TempDir dir;
    ASSERT_TRUE(write_semantic_snapshot(IndexState{}, dir.path()));
    EXPECT_EQ(read_bytes(dir.path() / kSnapshotFile).size(), 20u);
    auto idx = load_semantic_index(dir.path(), {}, {}, false);
    EXPECT_EQ(indexed_count(*idx), 0u);
}

// The length field of an entry has two bytes, so an id can't be longer than 65535 bytes in the
// file. A longer one comes back shortened instead of spoiling the entries after it.
TEST(SemanticIndexFiles, LongIdIsTruncated) {
    IndexState s;
    insert_vector(s, std::string(70000, 'k'), {1.0f});
    auto back = decode_snapshot(encode_snapshot(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ids[0], std::string(65535, 'k'));
}

TEST(SemanticIndexFiles, JournalReplayToleratesTornTailAndRefusesOtherDim) {
    std::string j = journal_header(2) +
                    encode_entries(std::vector<IdVector>{{"a", {2.0f, 0.0f}}, {"b", {0.0f, 1.0f}}}, 2);
    const std::string full = j + encode_entries(std::vector<IdVector>{{"c", {1.0f, 1.0f}}}, 2);
    // Entry "c" takes 2 + 1 + 8 = 11 bytes, so the cuts run from none of it to all but its last
    // byte. At each of them the two complete entries must survive.
    for (size_t cut = j.size(); cut < full.size(); ++cut) {
        IndexState s;
        auto n = replay_journal(std::string_view(full).substr(0, cut), s);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 2u) << "cut at " << cut;
        EXPECT_FLOAT_EQ(s.vectors[0][0], 1.0f);  // normalised on replay
    }
    IndexState whole;
    EXPECT_EQ(*replay_journal(full, whole), 3u);

    IndexState dim3;
    insert_vector(dim3, "z", {1.0f, 0.0f, 0.0f});
    // A dimension conflict is refused before anything is inserted, so the caller keeps the state
    // it had.
    EXPECT_FALSE(replay_journal(full, dim3));
    EXPECT_EQ(dim3.ids.size(), 1u);

    // An invalid id ends the replay like a torn tail.
    IndexState s;
    // "\xc3" opens a two-byte UTF-8 sequence that never ends. full.substr(16) drops the journal
    // header, so valid entries follow the bad one; a count of 2 shows that the replay stops there
    // and doesn't skip ahead.
    EXPECT_EQ(*replay_journal(j + encode_entries(std::vector<IdVector>{{"\xc3", {1.0f, 0.0f}}}, 2) + full.substr(16),
                              s),
              2u);
}

TEST(SemanticIndexFiles, LoadCombinesSnapshotJournalAndQueuesBackfill) {
    TempDir dir;
    IndexState s;
    insert_vector(s, "a", {1.0f, 0.0f});
    ASSERT_TRUE(write_semantic_snapshot(s, dir.path()));
    // The extra byte is a torn tail, shorter than the two length bytes of an entry. The load must
    // still take "b" from the journal.
    write_bytes(dir.path() / kJournalFile,
                journal_header(2) + encode_entries(std::vector<IdVector>{{"b", {0.0f, 3.0f}}}, 2) + "\x05");
    auto idx = load_semantic_index(dir.path(), {{"a", "x"}, {"b", "y"}, {"c", "z"}}, {}, true);
    EXPECT_EQ(indexed_count(*idx), 2u);
    // The target counts the three memories passed in, not the vectors found: "a" comes from the
    // snapshot, "b" from the journal, and "c" is left as the one pending.
    EXPECT_EQ(idx->target_total.load(), 3u);
    EXPECT_EQ(pending_count(*idx), 1u);
    // No worker was started, so the backfill job is still in the channel and can be inspected.
    auto job = idx->channel.try_recv();
    ASSERT_TRUE(job);
    auto* bf = std::get_if<BackfillJob>(&*job);
    ASSERT_TRUE(bf);
    EXPECT_EQ(bf->items, (std::vector<IdText>{{"c", "z"}}));
    EXPECT_FLOAT_EQ(idx->stored_vector_of("b")->at(1), 1.0f);

    // A journal of another dimension than the snapshot is ignored.
    write_bytes(dir.path() / kJournalFile,
                journal_header(3) + encode_entries(std::vector<IdVector>{{"q", {0, 0, 1}}}, 3));
    EXPECT_EQ(indexed_count(*load_semantic_index(dir.path(), {}, {}, true)), 1u);
}

TEST(SemanticIndexFiles, LegacyJsonImportedOnlyWhenBinaryFilesGiveNothing) {
    TempDir dir;
    SemanticVectorCache cache;
    cache.dim = 2;
    cache.vectors["m1"] = {0.25f, 0.1f};
    cache.vectors["m2"] = {3.0f, 4.0f};
    save_semantic_vector_cache(dir.path(), cache);
    // The JSON keeps vectors as given, (3, 4) included; normalising happens when the index imports
    // them. 0.1f is written as 0.1, and the comparison below shows that the short form reads back
    // to the same float.
    EXPECT_EQ(read_bytes(dir.path() / kLegacyJsonFile),
              R"({"version":1,"dim":2,"vectors":{"m1":[0.25,0.1],"m2":[3.0,4.0]}})");
    auto back = load_semantic_vector_cache(dir.path());
    EXPECT_EQ(back.vectors, cache.vectors);

    auto idx = load_semantic_index(dir.path(), {}, {}, false);
    EXPECT_EQ(indexed_count(*idx), 2u);
    EXPECT_FLOAT_EQ(idx->stored_vector_of("m2")->at(0), 0.6f);

    // An unknown version, broken JSON and an empty file all give an empty cache and no error, so a
    // bad legacy file can't block a start.
    for (const char* text : {R"({"version":2,"dim":2,"vectors":{"m":[1.0,0.0]}})", "{not json", ""}) {
        write_bytes(dir.path() / kLegacyJsonFile, text);
        EXPECT_TRUE(load_semantic_vector_cache(dir.path()).vectors.empty()) << text;
    }
}

TEST(SemanticIndexFiles, JournalCapSetting) {
    struct Case {
        const char* value;
        uint64_t cap;
    };
    // A value that is too small is not raised to a minimum: 500000 falls back to the default of
    // 67'108'864, as does text that is no number. Spaces around a number are accepted.
    for (const Case& c : {Case{nullptr, 67'108'864}, Case{"500000", 67'108'864}, Case{" 2000000 ", 2'000'000},
                          Case{"lots", 67'108'864}}) {
        ScopedEnv env("QVZ_SEMANTIC_JOURNAL_MAX_BYTES", c.value);
        EXPECT_EQ(semantic_journal_cap(), c.cap) << (c.value ? c.value : "unset");
    }
}

TEST(SemanticIndexFiles, PersistWritesSnapshotFirstThenJournalThenCompacts) {
    TempDir dir;
    // Lowers the cap to 1 MiB, so that the padding further down is enough to reach it.
    ScopedEnv env("QVZ_SEMANTIC_JOURNAL_MAX_BYTES", "1048576");
    auto idx = make_index(dir.path());
    add_semantic_vectors(*idx, {{"a", {1.0f, 0.0f, 0.0f}}});
    ASSERT_TRUE(append_semantic_journal(*idx));
    // With no snapshot on disk yet, the first persist writes one, and the journal starts with the
    // persist after it.
    EXPECT_TRUE(fs::exists(dir.path() / kSnapshotFile));
    EXPECT_FALSE(fs::exists(dir.path() / kJournalFile));

    // A pair of another dimension than the first stays out of the journal.
    idx->pending_journal.push_back({"odd", {1.0f}});
    add_semantic_vectors(*idx, {{"b", {0.0f, 1.0f, 0.0f}}});
    // The swap puts "b" at the front, so the journal takes its three dimensions and the
    // one-dimensional "odd" is the pair left out.
    std::swap(idx->pending_journal[0], idx->pending_journal[1]);
    ASSERT_TRUE(append_semantic_journal(*idx));
    // Header 16, id length 2, id 1 and three floats 12 make 31 bytes, so "b" is the single entry.
    EXPECT_EQ(read_bytes(dir.path() / kJournalFile).size(), 16u + 2 + 1 + 12);
    // The journal may be read and written by its owner and nobody else.
    EXPECT_EQ(fs::status(dir.path() / kJournalFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto reloaded = load_semantic_index(dir.path(), {}, {}, false);
    EXPECT_EQ(reloaded->state.ids, (std::vector<std::string>{"a", "b"}));

    // At the cap the next persist rewrites the snapshot and drops the journal.
    write_bytes(dir.path() / kJournalFile, read_bytes(dir.path() / kJournalFile) + std::string(1048576, '\0'));
    add_semantic_vectors(*idx, {{"c", {0.0f, 0.0f, 1.0f}}});
    ASSERT_TRUE(append_semantic_journal(*idx));
    EXPECT_FALSE(fs::exists(dir.path() / kJournalFile));
    EXPECT_EQ(load_semantic_index(dir.path(), {}, {}, false)->state.ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SemanticIndexFiles, FailedPersistKeepsPendingForRetry) {
    TempDir dir;
    // The directory doesn't exist, so the write has to fail; creating it later lets the same call
    // succeed.
    auto idx = make_index(dir.path() / "missing");
    add_semantic_vectors(*idx, {{"a", {1.0f, 0.0f}}});
    idx->pending_journal.push_back({"b", {0.0f, 1.0f}});
    EXPECT_FALSE(append_semantic_journal(*idx));
    // Both pairs must still be waiting, in their old order, because the queue is the record of
    // what has not reached the files.
    ASSERT_EQ(idx->pending_journal.size(), 2u);
    EXPECT_EQ(idx->pending_journal[0].first, "a");
    fs::create_directories(dir.path() / "missing");
    EXPECT_TRUE(append_semantic_journal(*idx));
    EXPECT_TRUE(idx->pending_journal.empty());
}

TEST(SemanticIndex, WindowsOfLongTexts) {
    std::string t400;
    // The first half uses characters of three bytes each, so windows cut by bytes instead of
    // characters would come out wrong.
    for (int i = 0; i < 400; ++i) t400 += (i < 200 ? "一" : "b");
    auto w = text_windows(t400);
    // Windows are 160 characters long. For 400 characters the head starts at 0, the tail at 400 -
    // 160 = 240 and the middle halfway between them at 120.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(text::char_count(w[0]), 160u);
    EXPECT_EQ(w[1], std::string(text::slice_chars(t400, 120, 160)));
    EXPECT_EQ(w[2], std::string(text::slice_chars(t400, 240, 160)));

    // With 161 characters the tail starts at 1 and the middle at 0, because half of 1 rounds down.
    // Equal windows are kept once, which is also why 320 equal characters give a single window.
    std::string t161 = "x" + std::string(160, 'a');
    w = text_windows(t161);
    ASSERT_EQ(w.size(), 2u);  // middle equals head
    EXPECT_EQ(w[1], std::string(160, 'a'));
    EXPECT_EQ(text_windows(std::string(320, 'z')).size(), 1u);
    EXPECT_EQ(text_windows("short").size(), 1u);
}

TEST(SemanticIndex, EncodeSearchAndCounters) {
    TempDir dir;
    auto idx = make_index(dir.path());
    EXPECT_EQ(coverage(*idx), 0.0f);
    std::vector<IdText> items = {{"m-cat", "a cat"}, {"m-dog", "a dog"}, {"m-both", "cat and dog"},
                                 {"m-fish", "fish"}};
    record_batch_result(*idx, 0, 0);
    auto c = encode_in_parallel(*idx, items, false);
    EXPECT_EQ(c.added, 4u);
    EXPECT_EQ(c.failed, 0u);
    // encode_in_parallel reports its counts and the caller records them; coverage is judged after
    // that step.
    record_batch_result(*idx, c.added, c.failed);
    EXPECT_EQ(coverage(*idx), 1.0f);
    EXPECT_TRUE(semantic_index_ready(*idx));

    auto hits = search_text(*idx, "cat", 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].id, "m-cat");
    EXPECT_EQ(hits[1].id, "m-both");
    // "cat and dog" has two equal components against one for the query, so the cosine is about 1 /
    // sqrt(2).
    EXPECT_NEAR(hits[1].score, 0.7071f, 1e-3f);
    EXPECT_TRUE(search_vector(*idx, Vector{1.0f, 0.0f}, 3).empty());  // other dimension

    // Already indexed: skipped, neither added nor failed; a failing embedder
    // fails every item and changes nothing.
    c = encode_in_parallel(*idx, {{"m-cat", "a cat"}, {"new", "fail"}}, false);
    EXPECT_EQ(c.added, 0u);
    // The embedder refuses the batch as a whole, so "m-cat" counts as failed although it already
    // has a vector.
    EXPECT_EQ(c.failed, 2u);
    c = encode_in_parallel(*idx, {{"m-cat", "a cat"}, {"m-new", "dog"}}, false);
    EXPECT_EQ(c.added, 1u);
    EXPECT_EQ(c.failed, 0u);

    // Enqueue skips blank texts and indexed ids.
    const uint64_t before = idx->target_total.load();
    enqueue_encode(*idx, "x", "   ");
    enqueue_encode(*idx, "m-cat", "a cat");
    EXPECT_EQ(idx->target_total.load(), before);
    enqueue_encode(*idx, "y", "fish");
    // The target rises when the text is queued, before it is embedded; that is how waiting work
    // shows up as pending.
    EXPECT_EQ(idx->target_total.load(), before + 1);
}

TEST(SemanticIndex, ParallelEmbeddingKeepsWindowOrder) {
    TempDir dir;
    ScopedEnv env("QVZ_ENCODE_PARALLELISM", "4");
    // Atomic because the embedder may be called from several threads at once.
    std::atomic<int> calls{0};
    auto idx = make_index(dir.path(), [&](std::span<const std::string> texts) {
        ++calls;
        return keyword_embed(texts);
    });
    std::vector<IdText> items;
    const char* words[] = {"cat", "dog", "fish"};
    // The i leading spaces make the twelve texts distinct, and the keyword cycles with i % 3. A
    // result attached to the wrong item would therefore usually point in another direction.
    for (int i = 0; i < 12; ++i) items.push_back({"m" + std::to_string(i), std::string(i, ' ') + words[i % 3]});
    auto c = encode_in_parallel(*idx, items, false);
    EXPECT_EQ(c.added, 12u);
    for (int i = 0; i < 12; ++i) {
        auto v = idx->stored_vector_of("m" + std::to_string(i));
        ASSERT_TRUE(v);
        EXPECT_GT((*v)[i % 3], 0.9f) << i;
    }
    // The setting asks for 4, but the parallelism in effect may be 1, and then a single call is
    // correct.
    if (encode_parallelism() > 1) {
        EXPECT_GT(calls.load(), 1);
    }
}

TEST(SemanticIndex, ReembedReplacesAndDeleteRemoves) {
    TempDir dir;
    auto idx = make_index(dir.path());
    encode_in_parallel(*idx, {{"m", "cat"}, {"k", "fish"}}, false);
    // Puts "k" and the old vector of "m" on disk first, so that the reload at the end can show
    // whether the files were brought up to date.
    ASSERT_TRUE(append_semantic_journal(*idx));
    auto c = encode_in_parallel(*idx, {{"m", "dog"}}, true);
    EXPECT_EQ(c.added, 1u);
    EXPECT_EQ(c.failed, 0u);
    EXPECT_GT(idx->stored_vector_of("m")->at(1), 0.9f);
    // Two positions, not three: the old vector of "m" is gone rather than left beside the new one.
    EXPECT_EQ(idx->state.ids.size(), 2u);
    EXPECT_EQ(indexed_count(*idx), 2u);

    // Gives the target two memories. Removing "k" then takes it down to 1, and the unknown id
    // "absent" must not lower it further, or coverage would be wrong.
    record_batch_result(*idx, 2, 0);
    remove_semantic_vectors(*idx, {"k", "absent"});
    EXPECT_FALSE(idx->stored_vector_of("k"));
    EXPECT_EQ(idx->target_total.load(), 1u);
    EXPECT_EQ(coverage(*idx), 1.0f);
    ASSERT_TRUE(append_semantic_journal(*idx));
    // The removal reached the files: a reload sees only the new vector of m.
    auto reloaded = load_semantic_index(dir.path(), {}, {}, false);
    EXPECT_EQ(reloaded->state.ids, (std::vector<std::string>{"m"}));
    EXPECT_GT(reloaded->stored_vector_of("m")->at(1), 0.9f);
}

TEST(SemanticIndex, DimensionChangeClearsIndexAndFiles) {
    TempDir dir;
    auto idx = make_index(dir.path());
    add_semantic_vectors(*idx, {{"old", Vector(4, 1.0f)}});
    ASSERT_TRUE(append_semantic_journal(*idx));
    // This one is left unsaved on purpose: "old" is on disk and "old2" still waits when the
    // dimension changes, and both have to vanish.
    add_semantic_vectors(*idx, {{"old2", Vector(4, 1.0f)}});
    // The first vector, of dimension 2, resets the four-dimensional index. "bad", with three
    // components, then fits neither and counts as failed without a second reset.
    auto c = add_semantic_vectors(*idx, {{"new", {1.0f, 0.0f}}, {"bad", {1.0f, 0.0f, 0.0f}}});
    EXPECT_EQ(c.added, 1u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(idx->state.dim, 2u);
    EXPECT_EQ(idx->state.ids, (std::vector<std::string>{"new"}));
    // Pending vectors of the old dimension never reach the files.
    ASSERT_TRUE(append_semantic_journal(*idx));
    EXPECT_EQ(load_semantic_index(dir.path(), {}, {}, false)->state.ids, (std::vector<std::string>{"new"}));
}

TEST(SemanticIndex, WorkerEmbedsQueuedTextsAndBackfillsAfterDimensionChange) {
    TempDir dir;
    // Read by the embedder on the worker's thread while the test changes it, hence atomic.
    std::atomic<size_t> dim{3};
    auto idx = load_semantic_index(dir.path(), {{"a", "cat"}, {"b", "dog"}},
                                   [&](std::span<const std::string> t) { return keyword_embed(t, dim.load()); },
                                   true);
    // A dimension change throws away all vectors, and the job that caused it carries a single
    // text. This callback supplies the texts of all memories for embedding again.
    idx->memory_source = [] { return std::vector<IdText>{{"a", "cat"}, {"b", "dog"}, {"c", "fish"}}; };
    start_semantic_worker(idx);
    enqueue_encode(*idx, "c", "fish");
    auto wait_for = [](auto pred) { return test::eventually(pred); };
    EXPECT_TRUE(wait_for([&] { return indexed_count(*idx) == 3; }));

    char name[32] = {};
    pthread_getname_np(idx->worker.native_handle(), name, sizeof name);
    // Linux keeps at most 15 characters of a thread name, which is exactly the length of this one.
    EXPECT_STREQ(name, "qvz-semantic-in");

    // A new model dimension: the index restarts and every memory is queued.
    dim = 4;
    // One text is enough to reveal the new dimension; "b" and "c" return through memory_source.
    enqueue_reembed(*idx, "a", "cat");
    EXPECT_TRUE(wait_for([&] {
        // The worker is writing the state at this moment, so reading its members directly needs
        // the lock.
        std::shared_lock lock(idx->state_lock);
        return idx->state.dim == 4 && idx->state.positions.size() == 3;
    }));
    stop_semantic_worker(*idx);  // the worker persists and ends
    EXPECT_FALSE(idx->worker.joinable());
    auto reloaded = load_semantic_index(dir.path(), {}, {}, false);
    EXPECT_EQ(reloaded->state.dim, 4u);
    EXPECT_EQ(indexed_count(*reloaded), 3u);
}

TEST(SemanticIndex, DisabledIndexQueuesNothing) {
    TempDir dir;
    auto idx = load_semantic_index(dir.path(), {{"a", "cat"}}, [](auto t) { return keyword_embed(t); }, false);
    start_semantic_worker(idx);
    // Starting a disabled index creates no thread, so there is none to join.
    EXPECT_FALSE(idx->worker.joinable());
    enqueue_encode(*idx, "a", "cat");
    // The 1 comes from the memory list given at load; the enqueue added nothing to it.
    EXPECT_EQ(idx->target_total.load(), 1u);
    EXPECT_FALSE(idx->channel.try_recv());
    EXPECT_FALSE(semantic_index_ready(*idx));
    EXPECT_TRUE(search_text(*idx, "cat", 5).empty());
}


TEST(SemanticIndexFiles, RefusedOrTornFilesAreRewrittenBeforeAnyAppend) {
    // Entries appended behind a torn tail or under a foreign header would
    // never be read back, so the first persist writes a snapshot instead.
    IndexState one;
    insert_vector(one, "a", {1.0f, 0.0f});
    const std::string good = encode_snapshot(one);
    std::string over_count = good;
    // Offset 16 is the low byte of the count, after magic, version and dimension. The file now
    // claims two entries and holds one, so it is refused and nothing loads.
    over_count[16] = 2;
    const std::string journal_b = journal_header(2) + encode_entries(std::vector<IdVector>{{"b", {0.0f, 1.0f}}}, 2);
    struct Case {
        const char* name;
        std::optional<std::string> snapshot;
        std::string journal;
        std::vector<std::string> loaded;
    };
    const std::vector<Case> cases = {
        {"count over entries", over_count, "", {}},
        {"torn journal tail", good, journal_b + "\x07", {"a", "b"}},
        {"journal of another dim", good, journal_header(3), {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.snapshot) write_bytes(dir.path() / kSnapshotFile, *c.snapshot);
        // An empty journal string stands for no journal file.
        if (!c.journal.empty()) write_bytes(dir.path() / kJournalFile, c.journal);
        auto idx = load_semantic_index(dir.path(), {}, [](auto t) { return keyword_embed(t, 2); }, true);
        EXPECT_EQ(idx->state.ids, c.loaded);
        add_semantic_vectors(*idx, {{"c", {1.0f, 1.0f}}});
        ASSERT_TRUE(append_semantic_journal(*idx));
        // No journal may exist now: the persist must have taken the snapshot path, although a
        // snapshot or journal was already there.
        EXPECT_FALSE(fs::exists(dir.path() / kJournalFile));
        auto back = decode_snapshot(read_bytes(dir.path() / kSnapshotFile));
        ASSERT_TRUE(back);
        std::vector<std::string> want = c.loaded;
        want.push_back("c");
        // What could be loaded comes first and the new vector last, so the rewrite lost nothing
        // readable.
        EXPECT_EQ(back->ids, want);
    }
}

TEST(SemanticIndex, SearchKeepsTheBestWindowOfEachIdAndIsExact) {
    // Against a plain scan: every id scored by its best window, ranked by
    // score then id. Few directions make many equal scores.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pick(0, 5);
    std::vector<Vector> directions;
    for (int i = 0; i < 6; ++i) {
        Vector v(40);
        // Components run from -2 to 3, so scores can be negative as well as equal.
        for (float& x : v) x = static_cast<float>(pick(rng) - 2);
        directions.push_back(v);
    }
    IndexState state;
    for (int i = 0; i < 300; ++i) {
        // 37 shares no factor with 120, so each run of 120 steps visits every id once. The 300
        // vectors give 60 ids three windows and the other 60 two.
        const std::string id = fmt::format("m{:03}", (i * 37) % 120);  // ids recur: several windows
        insert_vector(state, id, directions[static_cast<size_t>(pick(rng))]);
    }
    SemanticIndex idx(".", {}, state, true);
    // 500 is more than the 120 ids and must return all of them; the smaller values cut the
    // ranking, possibly in the middle of a tie.
    for (size_t k : {1u, 7u, 20u, 500u}) {
        const Vector& q = directions[k % directions.size()];
        // The scan normalises its own copy, while search_vector gets the raw query and has to do
        // the same itself.
        Vector qn = q;
        l2_normalize(qn);
        std::map<std::string, float> best;
        for (size_t pos = 0; pos < state.ids.size(); ++pos) {
            const float s = dot_product(qn.data(), state.vectors[pos].data(), qn.size());
            // The first score is stored as it is. Starting from 0 would give the wrong best to an
            // id whose windows all score below zero.
            auto [it, fresh] = best.emplace(state.ids[pos], s);
            if (!fresh) it->second = std::max(it->second, s);
        }
        std::vector<SearchHit> want;
        for (const auto& [id, score] : best) want.push_back({id, score});
        std::sort(want.begin(), want.end(), [](const SearchHit& a, const SearchHit& b) {
            return a.score != b.score ? a.score > b.score : a.id < b.id;
        });
        if (want.size() > k) want.resize(k);
        auto got = search_vector(idx, q, k);
        ASSERT_EQ(got.size(), want.size()) << k;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, want[i].id) << "k=" << k << " rank " << i;
            // Exact float equality is intended: normalisation and dot product must give the same
            // bits as the scan, or ties would be ranked differently.
            EXPECT_EQ(got[i].score, want[i].score) << "k=" << k << " rank " << i;
        }
    }
    EXPECT_TRUE(search_vector(idx, Vector(3, 1.0f), 5).empty());  // other dimension
}

TEST(SemanticIndex, ShutdownEmbedsWhatIsQueuedAndCutsTheBackfillShort) {
    TempDir dir;
    std::atomic<bool> slow{false};
    auto idx = load_semantic_index(
        dir.path(), {}, [&](std::span<const std::string> t) {
            if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return keyword_embed(t);
        },
        true);
    start_semantic_worker(idx);
    // 64 chunks of 32 at 20 ms each: far longer than the test waits.
    std::vector<IdText> many;
    for (int i = 0; i < 2048; ++i) many.emplace_back(fmt::format("bf{}", i), "fish");
    slow = true;
    idx->channel.send(BackfillJob{many});
    // Queued behind the long backfill. It must be embedded during the shutdown all the same,
    // whereas the backfill may be left unfinished.
    enqueue_reembed(*idx, "new", "cat");
    EXPECT_TRUE(shutdown_semantic_index(*idx, test::kPatience));
    auto reloaded = load_semantic_index(dir.path(), {}, {}, false);
    EXPECT_TRUE(reloaded->stored_vector_of("new"));
    // 2049 would be all 2048 backfill texts plus "new"; fewer shows that the backfill was cut
    // short.
    EXPECT_LT(indexed_count(*reloaded), 2049u);
    // After the shutdown the channel is closed, and send reports that with false.
    EXPECT_FALSE(idx->channel.send(EncodeJob{}));
}

TEST(SemanticIndex, BackfillSkipsMemoriesRemovedMeanwhile) {
    TempDir dir;
    auto idx = load_semantic_index(dir.path(), {{"a", "cat"}, {"b", "dog"}}, [](auto t) { return keyword_embed(t); },
                                   true);
    // The load already put "a" and "b" into a backfill job, so the removal can't take "b" out of
    // the queue. The worker has to consult removed_ids before it stores a vector.
    remove_semantic_vectors(*idx, {"b"});  // deleted before the worker got to it
    start_semantic_worker(idx);
    // Stopping lets the queued job finish first, which is why "a" can be expected without a wait.
    stop_semantic_worker(*idx);
    EXPECT_TRUE(idx->stored_vector_of("a"));
    EXPECT_FALSE(idx->stored_vector_of("b"));
    // A new embedding request for the id lifts the removal.
    idx->removed_ids.clear();
    remove_semantic_vectors(*idx, {"c"});
    // If the mark stayed, the worker would treat "c" as deleted and the new text would never get a
    // vector.
    enqueue_encode(*idx, "c", "fish");
    EXPECT_FALSE(idx->removed_ids.contains("c"));
}

TEST(SemanticIndex, DisabledIndexDropsStaleVectorsAndWritesAtOnce) {
    // No model to re-embed with: the old vector of a changed text goes, so
    // a later run with a model back-fills the memory.
    TempDir dir;
    IndexState s;
    insert_vector(s, "a", {1.0f, 0.0f});
    insert_vector(s, "b", {0.0f, 1.0f});
    ASSERT_TRUE(write_semantic_snapshot(s, dir.path()));
    auto idx = load_semantic_index(dir.path(), {}, {}, false);
    // The index is disabled and no worker runs, so the call itself must drop the vector and write
    // the files. The test never asks for a persist before it reloads.
    enqueue_reembed(*idx, "a", "changed text");
    remove_semantic_vectors(*idx, {"absent"});
    EXPECT_FALSE(idx->stored_vector_of("a"));
    EXPECT_EQ(load_semantic_index(dir.path(), {}, {}, false)->state.ids, (std::vector<std::string>{"b"}));
}

// --- Batch write ----------------------------------------------------------------

class SemanticBatchWrite : public test::StoreTest {
protected:
    // Gives n vectors with a low base and one peak that moves on with i, so that neighbouring
    // memories differ.
    std::vector<memory_types::LuoshuVector> vectors(size_t n) {
        std::vector<memory_types::LuoshuVector> out(n);
        for (size_t i = 0; i < n; ++i) {
            out[i].fill(0.05f);
            out[i][i % 9] = 0.6f;
        }
        return out;
    }
    // Copies the stored memories in list order. A failed load gives an empty list.
    std::vector<memory_types::Memory> listed() {
        auto snap = memory_store::load_cached(store_->cache, *store_->persistence);
        std::vector<memory_types::Memory> out;
        if (snap)
            for (const auto& mp : **snap) out.push_back(*mp);
        return out;
    }
    // Uses the store's own directory and runs no worker, so vectors found after a batch write were
    // put there by the call itself.
    IndexPtr index_ = std::make_shared<SemanticIndex>(tmp_.path(), [](auto t) { return keyword_embed(t); },
                                                      IndexState{}, true);
};

TEST_F(SemanticBatchWrite, CountMismatchesStoreNothing) {
    std::vector<memory_types::Memory> three{test::make_memory("a"), test::make_memory("b"), test::make_memory("c")};
    // Two encodings for three memories. Both counts are checked before anything is written, so a
    // mismatch leaves store and index as they were; the message names the given number first.
    auto r = store_encoded_batch(*store_, index_.get(), three, vectors(2), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "预编码数量与记忆数量不一致（2 != 3）");
    r = store_encoded_batch(*store_, index_.get(), three, vectors(3),
                            std::vector<std::optional<Vector>>(1, Vector{1.0f, 0.0f, 0.0f}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "句向量数量与记忆数量不一致（1 != 3）");
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(indexed_count(*index_), 0u);
}

TEST_F(SemanticBatchWrite, StoresClassifiesAndIndexesGivenOrTextEmbeddings) {
    // 204 characters: the head is all "x", the middle from 22 to 182 is too and is dropped as
    // equal, and the tail from 44 holds "dog". That leaves two vectors.
    const std::string long_text = std::string(200, 'x') + " dog";
    std::vector<memory_types::Memory> batch{test::make_memory("short", "cat"), test::make_memory("long", long_text),
                                            test::make_memory("none", "fish")};
    // The given embedding of "short" points elsewhere than its text would;
    // the long memory's embedding is ignored for windows of its text.
    std::vector<std::optional<Vector>> emb{Vector{0.0f, 0.0f, 5.0f}, Vector{5.0f, 0.0f, 0.0f}, std::nullopt};
    auto r = store_encoded_batch(*store_, index_.get(), batch, vectors(3), emb);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].id, "short");
    EXPECT_TRUE((*r)[0].luoshu_vector && (*r)[0].bagua_index && (*r)[0].bagua_category);
    EXPECT_EQ(listed().size(), 3u);
    EXPECT_TRUE(store_->synthesis_pending.load());
    EXPECT_EQ(store_->dao_counters.encodings_total.load(), 3u);

    EXPECT_FLOAT_EQ(index_->stored_vector_of("short")->at(2), 1.0f);  // the given one, normalised
    EXPECT_EQ(index_->state.positions["long"].size(), 2u);           // head and tail windows
    // stored_vector_of gives the head window here. It has no keyword, so it points along the last
    // component, whereas the given embedding pointed along the first.
    EXPECT_GT(index_->stored_vector_of("long")->at(2), 0.99f);       // from the text, not the given one
    EXPECT_GT(index_->stored_vector_of("none")->at(2), 0.99f);
    // Counts memories, not vectors: the long text has two windows and still adds 1.
    EXPECT_EQ(index_->target_total.load(), 3u);
    EXPECT_TRUE(fs::exists(tmp_.path() / kSnapshotFile));
}

TEST_F(SemanticBatchWrite, AnIdAlreadyStoredIsReplacedInPlace) {
    ASSERT_TRUE(store_encoded_batch(*store_, index_.get(),
                                    {test::make_memory("a", "cat"), test::make_memory("b", "fish")}, vectors(2),
                                    std::nullopt));
    auto r = store_encoded_batch(*store_, index_.get(), {test::make_memory("a", "dog")}, vectors(1), std::nullopt);
    ASSERT_TRUE(r);
    auto all = listed();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "a");
    EXPECT_EQ(all[0].content, "dog");
    // "b" keeps position 1, so the new "a" took over the old slot and was not moved to the end.
    EXPECT_EQ(memory_store::position_of(store_->cache, "b"), 1u);
    // The new text's vector, not the old one's.
    EXPECT_GT(index_->stored_vector_of("a")->at(1), 0.99f);
    EXPECT_EQ(index_->state.positions["a"].size(), 1u);
    // And the files agree after a fresh load.
    auto reopened = test::open_store_quietly(tmp_.path());
    auto snap = memory_store::load_cached(reopened->cache, *reopened->persistence);
    ASSERT_TRUE(snap);
    ASSERT_EQ((*snap)->size(), 2u);
    EXPECT_EQ((**snap)[0]->content, "dog");
}

TEST_F(SemanticBatchWrite, InvalidCandidateIndexIsRebuiltWithTheBatch) {
    // Listed once per key, and only under the memory's current text.
    auto listings = [&](const std::string& text, const std::string& id) {
        std::vector<size_t> out;
        auto keys = memory_store::derive_index_keys(text);
        EXPECT_FALSE(keys.empty()) << text;
        for (const auto& k : keys) {
            // Settled before the lookup, so that index changes still outstanding are counted.
            memory_store::settle_candidate_index(store_->cache);
            { auto guard = sync::rwlock_read_or_recover(store_->cache.candidate_index_lock); }
            auto ids = store_->cache.candidate_index.ids_of(k);
            out.push_back(static_cast<size_t>(std::count(ids.begin(), ids.end(), id)));
        }
        return out;
    };
    const std::string old_text = "postgres vacuum schedule", new_text = "kubernetes ingress certificate";
    ASSERT_TRUE(store_encoded_batch(*store_, index_.get(), {test::make_memory("a", old_text)}, vectors(1),
                                    std::nullopt));
    store_->cache.candidate_index_invalid = true;  // as after a bulk change

    ScopedEnv profile("QVZ_PROFILE_REMEMBER", "1");
    // The profiling line goes to stderr, so capturing starts before the call and ends before the
    // first assertion.
    testing::internal::CaptureStderr();
    auto r = store_encoded_batch(*store_, index_.get(),
                                 {test::make_memory("a", new_text), test::make_memory("b", "terraform state lock")},
                                 vectors(2), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_NE(err.find("[QVZ_PROFILING] rebuild_index_ms="), std::string::npos) << err;
    EXPECT_NE(err.find(" memory_count=2\n"), std::string::npos) << err;  // the stored one and the new one
    // The rebuild has to clear the mark, otherwise the next write would rebuild the index again.
    EXPECT_FALSE(store_->cache.candidate_index_invalid.load());
    // The rebuild already covers the new batch. If the batch were also added separately, its ids
    // would be listed twice under a key.
    for (size_t n : listings(new_text, "a")) EXPECT_EQ(n, 1u);
    for (size_t n : listings("terraform state lock", "b")) EXPECT_EQ(n, 1u);
    for (size_t n : listings(old_text, "a")) EXPECT_EQ(n, 0u);
}

TEST_F(SemanticBatchWrite, DisabledIndexStoresButQueuesNothing) {
    auto off = std::make_shared<SemanticIndex>(tmp_.path(), Embedder{}, IndexState{}, false);
    // With the channel closed as well, the batch must still be stored: the index can refuse work
    // without failing the write.
    off->channel.close();
    auto r = remember_batch(*store_, off.get(), {test::make_memory("a", "cat"), test::make_memory("b", "dog")});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(off->target_total.load(), 0u);
    EXPECT_EQ(indexed_count(*off), 0u);
}

TEST_F(SemanticBatchWrite, DisabledMemoryStoresNothing) {
    run_flags::set_memory_disabled(true);
    auto r = remember_batch(*store_, index_.get(), {test::make_memory("a", "cat")});
    // The flag holds for the whole process and is put back before the first ASSERT, which would
    // leave the function early and disable memory for later tests.
    run_flags::set_memory_disabled(false);
    ASSERT_TRUE(r);
    // The caller still gets one record per memory, with a "zero_memory_" id that marks it as not
    // stored.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0].id.starts_with("zero_memory_"));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(index_->target_total.load(), 0u);
}

TEST_F(SemanticBatchWrite, RememberBatchTimingLineOnlyWhenEncodedTogether) {
    // The store's encoder has no model: the joint encoding answers nothing
    // and the batch falls back to Lo Shu vectors and text embeddings.
    struct Case {
        std::string text;
        bool line;
    };
    // 161 characters exceed one window of 160, so the text is embedded by windows; the joint
    // encoding isn't tried and prints no line.
    for (const Case& c : {Case{"cat", true}, Case{std::string(161, 'y'), false}}) {
        ScopedEnv timing("QVZ_TIMING", "yes");
        testing::internal::CaptureStderr();
        auto r = remember_batch(*store_, index_.get(), {test::make_memory("id" + std::to_string(c.line), c.text)});
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r);
        EXPECT_EQ(err.find("[QVZ_TIMING] remember_batch encode_both_batch ok=false n=1 elapsed=") != std::string::npos,
                  c.line)
            << err;
        EXPECT_EQ(err.find("[QVZ·计时]"), std::string::npos);  // only "1" enables that one
    }
    // Both memories are indexed, the one whose joint encoding failed and the one that never tried
    // it.
    EXPECT_EQ(indexed_count(*index_), 2u);
}

// --- The store's hooks ----------------------------------------------------------------

class SemanticStoreHooks : public test::StoreTest {};

TEST_F(SemanticStoreHooks, DeleteArchiveAndUpdateReachTheIndex) {
    auto idx = std::make_shared<SemanticIndex>(tmp_.path(), [](auto t) { return keyword_embed(t); }, IndexState{},
                                               true);
    connect_store(idx);
    for (const char* id : {"a", "b", "c"}) add(test::make_memory(id, "cat"));
    // The vectors are put in directly, so that the steps below show what the hooks do and not what
    // an embedder does.
    add_semantic_vectors(*idx, {{"a", {1, 0, 0}}, {"b", {1, 0, 0}}, {"c", {1, 0, 0}}});

    ASSERT_TRUE(memory_store::delete_memory(*store_, "a"));
    EXPECT_FALSE(idx->stored_vector_of("a"));

    memory_store::MemoryStoreOps ops(*store_);
    ASSERT_TRUE(persistence_json::archive_memories(ops, {test::make_memory("b", "cat")}, "test"));
    EXPECT_FALSE(idx->stored_vector_of("b"));

    auto updated = memory_store::update_memory(*store_, "c", "dog", std::nullopt);
    ASSERT_TRUE(updated);
    ASSERT_TRUE(*updated);
    // The first job in the channel is the update's, so adding, deleting and archiving queued none.
    auto job = idx->channel.try_recv();
    ASSERT_TRUE(job);
    auto* enc = std::get_if<EncodeJob>(&*job);
    ASSERT_TRUE(enc);
    // The reembed mark makes the worker replace the vector; without it, "c" would be skipped as
    // already indexed.
    EXPECT_TRUE(enc->reembed);
    EXPECT_EQ(enc->items, (std::vector<IdText>{{"c", "dog"}}));

    // Sinks outlive an index that is gone without effect.
    idx.reset();
    EXPECT_TRUE(memory_store::delete_memory(*store_, "c"));
}

TEST(SemanticIndex, MemoriesDeletedBeforeTheirEmbeddingStopCountingAsPending) {
    TempDir dir;
    // "a" waits in the start-up back-fill, "b" in an encode job; both are
    // deleted before the worker gets to them.
    auto idx = load_semantic_index(dir.path(), {{"a", "cat"}}, [](auto t) { return keyword_embed(t); }, true);
    enqueue_encode(*idx, "b", "dog");
    // Both ways of queueing count at once: "a" through the load and "b" through the enqueue.
    EXPECT_EQ(pending_count(*idx), 2u);
    remove_semantic_vectors(*idx, {"a", "b"});
    start_semantic_worker(idx);
    // The wait merely gives the worker time. The expectation after it decides, and shows the
    // actual count if the time runs out.
    test::eventually([&] { return pending_count(*idx) == 0; });
    EXPECT_EQ(pending_count(*idx), 0u);
    // And neither got a vector back.
    EXPECT_EQ(indexed_count(*idx), 0u);
    // A memory queued after that still counts until it is embedded.
    enqueue_encode(*idx, "c", "fish");
    test::eventually([&] { return indexed_count(*idx) == 1; });
    EXPECT_EQ(indexed_count(*idx), 1u);
    EXPECT_EQ(pending_count(*idx), 0u);
    stop_semantic_worker(*idx);
}

}  // namespace
}  // namespace qvz::semantic_index
