// The remember write path: merge of near-duplicates and its ownership
// rules, the generation check between the phases, disabled mode, what a
// commit updates, and concurrent remembering and listing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/memory_write.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

namespace memory_write_test {

using namespace qvz;
using memory_store::MemoryStore;
using memory_types::Memory;
namespace fs = std::filesystem;
namespace ms = qvz::memory_store;

namespace {

// Atomic because the concurrent tests create memories on several threads at once. No number is
// handed out twice in a run, so a returned id that belongs to an earlier memory can only come from
// a merge.
std::atomic<int> g_next_id{0};

// The id is new on each call even when the content repeats. Tests compare the id passed in with
// the id returned to tell a stored memory from a merged one.
Memory fresh(const std::string& content, std::optional<std::string> project = std::nullopt) {
    return test::make_memory("mem-" + std::to_string(g_next_id.fetch_add(1)), content, std::move(project));
}

std::shared_ptr<MemoryStore> open_store(const fs::path& dir) { return test::open_store_quietly(dir); }

// Runs the three phases back to back and takes no lock, so concurrent tests have to arrange their
// own. An error in one phase travels inside the StoreResult to the next. The memory is taken by
// value, which leaves the caller's copy with its original id and times to compare against.
persistence_json::StoreResult<Memory> remember(MemoryStore& store, Memory m) {
    return ms::remember(store, ms::encode_and_remember(ms::remember_memory_checked(store, std::move(m))));
}

// The whole content of the store, expired memories included, so that its size can serve as a
// count; the limit of a million is far above what these tests store. A failed listing is recorded
// with EXPECT and gives an empty list, because ASSERT cannot be used in a function that returns a
// value.
std::vector<Memory> all(MemoryStore& store) {
    ms::ListQuery q;
    q.limit = 1'000'000;
    q.include_expired = true;
    q.ascending = true;
    auto page = ms::list_all_memories(store, q);
    EXPECT_TRUE(page.has_value());
    return page ? page->memories : std::vector<Memory>{};
}

// Takes the place of the store's graph to show whether a remember asks for an edge. Only add_edge
// is counted; the batch call reports 0 edges and leaves the counter alone.
class CountingGraph : public ms::GraphOps {
public:
    size_t adds = 0;
    persistence_json::StoreResult<void> add_edge(const std::string&, const std::string&, graph_store::EdgeType,
                                                 float) override {
        ++adds;
        return {};
    }
    persistence_json::StoreResult<size_t> remove_edges_of_memory(const std::string&) override { return size_t{0}; }
    size_t add_edges_batch(const std::vector<graph_store::MemoryEdge>&) override { return 0; }
};

// Long enough that one more word at its end still leaves a close variant, which the first test
// relies on for its third remember.
const char* kText = "The build uses CMake with Ninja and ccache for every target";

}  // namespace

TEST(MemoryWrite, SameTextTwiceMergesIntoOneMemory) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    auto graph = std::make_unique<CountingGraph>();
    // The store owns the graph after the move below, so the raw pointer has to be taken first. It
    // stays valid as long as the store keeps this graph.
    CountingGraph* g = graph.get();
    store->graph.value = std::move(graph);

    Memory first = fresh(kText);
    first.tags = {"build", "cmake"};
    first.importance = 3;
    auto a = remember(*store, first);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->id, first.id);
    ASSERT_TRUE(a->luoshu_vector);
    ASSERT_TRUE(a->bagua_index);
    EXPECT_TRUE(a->bagua_category);
    // Read after the first commit, so that the check below sees the merge alone: one commit moves
    // the generation by exactly one.
    const uint64_t gen = store->cache.generation.load();

    Memory second = fresh(kText);
    second.tags = {"ninja", "build"};
    second.importance = 7;
    auto b = remember(*store, second);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, first.id);
    // The union of both tag lists: "build" is in each of them and appears once.
    EXPECT_EQ(b->tags, (std::vector<std::string>{"build", "cmake", "ninja"}));
    EXPECT_EQ(b->importance, 7);
    EXPECT_EQ(b->version, 1u);  // same text: no new version
    EXPECT_GT(b->updated_at, first.updated_at);
    EXPECT_EQ(b->updated_at, b->last_accessed);
    EXPECT_EQ(store->cache.generation.load(), gen + 1);
    // Source and target would both be the merged memory: no edge.
    EXPECT_EQ(g->adds, 0u);

    auto list = all(*store);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].importance, 7);
    // Both remembers count as encodings, although the second ended in a merge and the store holds
    // one memory.
    EXPECT_EQ(store->dao_counters.encodings_total.load(), 2u);
    EXPECT_TRUE(store->synthesis_pending.load());

    // A close variant merges too, keeping the old text in the history.
    Memory third = fresh(std::string(kText) + " today");
    auto c = remember(*store, third);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, first.id);
    // The version moves from 1 to 2 because the text changed. The earlier merge of identical text
    // left no history entry, so the old content is the only one there.
    EXPECT_EQ(c->version, 2u);
    ASSERT_EQ(c->version_history.size(), 1u);
    EXPECT_EQ(c->version_history[0].content, kText);
    EXPECT_EQ(all(*store).size(), 1u);

    // What the files hold agrees.
    auto reopened = open_store(tmp.path());
    auto again = all(*reopened);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].content, c->content);
}

TEST(MemoryWrite, MergeNeedsSameProjectOwnerSessionAndLevel) {
    using memory_types::PrivacyLevel;
    // `existing` shapes the memory stored first and `incoming` the second. Both start from the
    // same text, so only the scope fields set here can decide whether they merge.
    struct Case {
        const char* name;
        std::function<void(Memory&)> existing;
        std::function<void(Memory&)> incoming;
        bool merged;
    };
    const Case cases[] = {
        {"same scope", [](Memory&) {}, [](Memory&) {}, true},
        {"other project", [](Memory& m) { m.project = "alpha"; }, [](Memory& m) { m.project = "beta"; }, false},
        {"project case only", [](Memory& m) { m.project = "Alpha"; }, [](Memory& m) { m.project = "alpha"; }, true},
        {"project against none", [](Memory& m) { m.project = "alpha"; }, [](Memory&) {}, false},
        {"other owner of a global memory",
         [](Memory& m) {
             // A global level does not open a memory to merges by others: with equal text and
             // level, a different user_id still keeps the two apart.
             m.user_id = "ann";
             m.privacy_level = PrivacyLevel::Global;
         },
         [](Memory& m) {
             m.user_id = "bob";
             m.privacy_level = PrivacyLevel::Global;
         },
         false},
        {"same owner", [](Memory& m) { m.user_id = "ann"; }, [](Memory& m) { m.user_id = "ann"; }, true},
        {"owner against none", [](Memory& m) { m.user_id = "ann"; }, [](Memory&) {}, false},
        {"other level", [](Memory& m) { m.privacy_level = PrivacyLevel::Global; }, [](Memory&) {}, false},
        {"other session",
         [](Memory& m) {
             // Same text, level and owner on both sides: the session id alone makes the difference
             // between this case and the next one.
             m.privacy_level = PrivacyLevel::Session;
             m.session_id = "s1";
         },
         [](Memory& m) {
             m.privacy_level = PrivacyLevel::Session;
             m.session_id = "s2";
         },
         false},
        {"same session",
         [](Memory& m) {
             m.privacy_level = PrivacyLevel::Session;
             m.session_id = "s1";
         },
         [](Memory& m) {
             m.privacy_level = PrivacyLevel::Session;
             m.session_id = "s1";
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and store; a memory left by an earlier case could
        // otherwise be the one the text merges into.
        test::TempDir tmp;
        auto store = open_store(tmp.path());
        Memory a = fresh(kText);
        c.existing(a);
        Memory b = fresh(kText);
        c.incoming(b);
        ASSERT_TRUE(remember(*store, a));
        auto stored = remember(*store, b);
        ASSERT_TRUE(stored);
        // Checks both directions: a merge must return the first memory's id, and a refused merge
        // must not. The count that follows shows that a refused merge really stored a second
        // memory.
        EXPECT_EQ(stored->id == a.id, c.merged);
        EXPECT_EQ(all(*store).size(), c.merged ? 1u : 2u);
    }
}

TEST(MemoryWrite, WithoutDomainFilterOnlyProjectlessMemoriesMerge) {
    test::ScopedEnv off("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "");
    test::ScopedEnv bigram("QVZ_BIGRAM_CANDIDATE_INDEX", "1");
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    const std::string text = "构建使用 CMake 与 Ninja 工具链";
    ASSERT_TRUE(remember(*store, fresh(text, "alpha")));
    auto second = remember(*store, fresh(text, "alpha"));
    ASSERT_TRUE(second);
    // The same text in the same project would merge under the default settings; here it stays as
    // two memories.
    EXPECT_EQ(all(*store).size(), 2u);
    auto p1 = remember(*store, fresh(text));
    auto p2 = remember(*store, fresh(text));
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->id, p2->id);
    // The two alpha memories are untouched and the two remembers without a project became one: 2 +
    // 1 = 3.
    EXPECT_EQ(all(*store).size(), 3u);
}

TEST(MemoryWrite, StalePhaseOneIsLookedUpAgain) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // Phase 1 sees an empty store.
    auto phase1 = ms::remember_memory_checked(*store, fresh(kText));
    ASSERT_TRUE(phase1);
    auto phase2 = ms::encode_and_remember(std::move(phase1));
    ASSERT_TRUE(phase2);
    // Phase 2 still carries the answer from the empty store. The writer below makes that answer
    // stale, and a commit that trusted it would store the same text twice.
    EXPECT_FALSE((*phase2)->duplicate);
    // Another writer stores the same text meanwhile.
    auto other = remember(*store, fresh(kText));
    ASSERT_TRUE(other);
    auto committed = ms::remember(*store, std::move(phase2));
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->id, other->id);
    EXPECT_EQ(all(*store).size(), 1u);
}

TEST(MemoryWrite, StaleLookupRoutesByTrigramOverManyMemories) {
    // Index mode "off": every memory is a candidate, so 70 memories route.
    test::ScopedEnv off("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "1");
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // The fixed seed gives the same texts on each run. Their words are random 64-bit numbers in
    // hex, so none of the 70 is close enough to another to merge, which the final count of 71
    // depends on.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 70; ++i) {
        std::string text;
        for (int w = 0; w < 6; ++w) text += fmt::format("w{:x} ", rng());
        ASSERT_TRUE(remember(*store, fresh(text)));
    }
    const std::string target = "routing finds this sentence again later";
    // Looked up before the target text is stored, so this result names no duplicate. The commit
    // further down has to find it among the 71 memories stored by then.
    auto phase2 = ms::encode_and_remember(ms::remember_memory_checked(*store, fresh(target)));
    ASSERT_TRUE(phase2);
    auto first = remember(*store, fresh(target));
    ASSERT_TRUE(first);
    auto committed = ms::remember(*store, std::move(phase2));
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->id, first->id);
    EXPECT_EQ(all(*store).size(), 71u);
}

TEST(MemoryWrite, AStaleLookupRechecksOnlyWhatChangedUnlessThatIsUnknown) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    ASSERT_TRUE(remember(*store, fresh("an unrelated note about the parser")));
    // Taken after the parser note is stored, so the note does not count as changed; only what is
    // committed from here on does.
    const uint64_t before = store->cache.generation.load();
    auto phase2 = ms::encode_and_remember(ms::remember_memory_checked(*store, fresh(kText)));
    ASSERT_TRUE(phase2);
    auto other = remember(*store, fresh(kText));
    ASSERT_TRUE(other);
    // The function returns an optional, so this comparison also fails if it answers "unknown"
    // instead of giving the one id.
    EXPECT_EQ(ms::ids_changed_since(store->cache, before), std::vector<std::string>{other->id});
    // The commit finds the duplicate among the changed memories.
    auto committed = ms::remember(*store, std::move(phase2));
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->id, other->id);
    EXPECT_EQ(all(*store).size(), 2u);

    // After a whole-view change what changed is unknown: the look-up is
    // done again on everything, and still finds the duplicate.
    auto again = ms::encode_and_remember(ms::remember_memory_checked(*store, fresh(kText)));
    ASSERT_TRUE(again);
    // Has to be read before the invalidation; a generation read afterwards would have no later
    // change to ask about.
    const uint64_t seen = store->cache.generation.load();
    ms::invalidate_derived_caches(store->cache);
    EXPECT_EQ(ms::ids_changed_since(store->cache, seen), std::nullopt);
    auto merged = ms::remember(*store, std::move(again));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->id, other->id);
    EXPECT_EQ(all(*store).size(), 2u);
}

TEST(MemoryWrite, DisabledModeStoresNothing) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // Even the value "0" switches the memory off, so code that read it as false would fail here.
    // It is set with the store already open, which means the mode must take effect without a
    // reopen.
    test::ScopedEnv disabled("QVZ_DISABLE_MEMORY", "0");
    auto m = remember(*store, fresh(kText));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->id.starts_with("zero_memory_"));
    EXPECT_EQ(m->content, kText);
    // The folder was empty before the store was opened, so this also requires that opening alone
    // leaves no file behind.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(MemoryWrite, CommitActivatesByImportanceAndKeepsPositions) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    Memory a = fresh("first note about the parser");
    a.importance = 5;
    Memory b = fresh("second note about the linker flags");
    // Above ten on purpose of the range check: 12 / 10 would be 1.2, while the activation expected
    // below is 1.0, the upper limit.
    b.importance = 12;
    ASSERT_TRUE(remember(*store, a));
    ASSERT_TRUE(remember(*store, b));
    const auto& active = store->memory_state.value.state.active;
    auto activation_of = [&](const std::string& id) {
        for (const auto& e : active)
            if (e.memory_id == id) return e.activation;
        // Stands for "not in the active list". No real activation is expected to be negative, so
        // both checks below fail for a missing id.
        return -1.0f;
    };
    EXPECT_FLOAT_EQ(activation_of(b.id), 1.0f);
    // Only known to be above zero here, since another commit followed this one. The exact strength
    // is checked in the next test, where a single memory is stored.
    EXPECT_GT(activation_of(a.id), 0.0f);
    // The state file is saved in the background.
    store->memory_state_saver.wait_idle();
    EXPECT_EQ(memory_state_machine::load_state(tmp.path()).state, store->memory_state.value.state);

    // A merge keeps the memory's position in the snapshot.
    ASSERT_TRUE(remember(*store, fresh("first note about the parser")));
    auto snap = ms::current_snapshot(store->cache);
    ASSERT_EQ(snap->size(), 2u);
    // A merge that removed the memory and appended the result would put it at index 1, behind the
    // linker note.
    EXPECT_EQ((*snap)[0]->id, a.id);
    EXPECT_EQ((*snap)[1]->id, b.id);
}

TEST(MemoryWrite, ActivationStrengthIsImportanceOverTen) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    Memory a = fresh("a single fresh memory");
    a.importance = 5;
    ASSERT_TRUE(remember(*store, a));
    ASSERT_EQ(store->memory_state.value.state.active.size(), 1u);
    EXPECT_FLOAT_EQ(store->memory_state.value.state.active[0].activation, 0.5f);
}

TEST(MemoryWrite, ChunkedEncodingKeepsOrder) {
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::vector<std::string> texts;
    // The numbers differ for each i, so results that came back in another order would not match
    // their texts.
    for (int i = 0; i < 37; ++i) texts.push_back("text number " + std::to_string(i * 7919));
    auto got = ms::encode_texts_in_chunks(*encoder, texts);
    ASSERT_EQ(got.size(), texts.size());
    // Compared with the encoding of each text on its own, which checks the values as well as the
    // order.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i], encoder->encode(texts[i])) << i;
}

// Eight threads for about two seconds: six remember distinct texts through
// the three phases under a writer-preferring server lock, two list without
// pause. Nothing may be lost, nothing may hang, and the stream of readers
// must not keep the writers out.
TEST(MemoryWrite, ConcurrentRememberAndListLoseNothing) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    sync::RwLock server_lock;
    std::atomic<bool> stop{false};
    std::mutex ids_mu;
    std::vector<std::string> stored_ids;
    std::atomic<int> failures{0};
    std::atomic<uint64_t> lists{0};
    constexpr int kWriters = 6;
    // Sized once and never grown: atomics can be neither copied nor moved, so the vector could not
    // reallocate. The elements start at zero.
    std::vector<std::atomic<int>> per_writer(kWriters);

    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            // A seed of its own and the thread number in each word keep the texts distinct across
            // threads. No remember may therefore merge, and each success must bring a new id.
            std::mt19937_64 rng(1000 + t);
            while (!stop.load()) {
                std::string text;
                for (int w = 0; w < 8; ++w) text += fmt::format("t{}x{:x} ", t, rng());
                // Declared outside the inner block so that the result outlives the read lock. The
                // error is only a starting value, overwritten by phase 1.
                persistence_json::StoreResult<ms::RememberPhase1> p1 = std::unexpected(persistence_json::StoreError::message(""));
                {
                    auto g = sync::read(server_lock);
                    p1 = ms::remember_memory_checked(*store, fresh(text));
                }
                // Encoding runs with no lock held, so other writers may commit in between. The
                // commit under the write lock has to notice that its look-up is out of date.
                auto p2 = ms::encode_and_remember(std::move(p1));
                persistence_json::StoreResult<Memory> done = std::unexpected(persistence_json::StoreError::message(""));
                {
                    auto g = sync::write(server_lock);
                    done = ms::remember(*store, std::move(p2));
                }
                if (!done) {
                    failures.fetch_add(1);
                    continue;
                }
                ++per_writer[t];
                std::lock_guard l(ids_mu);
                stored_ids.push_back(done->id);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto g = sync::read(server_lock);
                ms::ListQuery q;
                q.limit = 50;
                auto page = ms::list_all_memories(*store, q);
                if (!page) failures.fetch_add(1);
                lists.fetch_add(1);
            }
        });
    }
    // Until every writer has stored a few and the lists ran meanwhile (a
    // writer that starves keeps this waiting until the deadline).
    test::eventually([&] {
        return lists.load() > 0 &&
               std::all_of(per_writer.begin(), per_writer.end(), [](const auto& n) { return n.load() >= 20; });
    });
    // The outcome of the wait is not checked, because the threads must be stopped and joined even
    // after a timeout. The checks below ask only for more than zero per writer, not the 20 waited
    // for, so a slow machine does not fail the test.
    stop.store(true);
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(lists.load(), 0u);
    for (int t = 0; t < kWriters; ++t) EXPECT_GT(per_writer[t].load(), 0) << "writer " << t << " starved";
    const std::set<std::string> unique(stored_ids.begin(), stored_ids.end());
    // An id that occurred twice would mean that two distinct texts were merged.
    EXPECT_EQ(unique.size(), stored_ids.size());
    auto in_store = all(*store);
    EXPECT_EQ(in_store.size(), stored_ids.size());
    auto reopened = open_store(tmp.path());
    auto on_disk = all(*reopened);
    ASSERT_EQ(on_disk.size(), stored_ids.size());
    std::set<std::string> disk_ids;
    for (const Memory& m : on_disk) disk_ids.insert(m.id);
    EXPECT_EQ(disk_ids, unique);
}

// Eight threads remember the same forty texts, each in its own order,
// through the whole write path, where remembers that wait for the write
// side together are committed as one group: every text ends as one memory
// (a remember committed in a group sees the ones before it), every thread
// is answered with that memory, and the files hold exactly those.
TEST(MemoryWrite, RemembersCommittedTogetherMergeAsOneAfterAnother) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    sync::RwLock server_lock;
    constexpr int kThreads = 8, kTexts = 40;
    std::vector<std::string> texts;
    // No word shared between two texts: only a remember of the same text merges.
    for (int i = 0; i < kTexts; ++i)
        texts.push_back(fmt::format("cache{0} layer{0} of service{0} retries{0} after{0} timeout{0}", i));
    // Filled to its full size before the threads start. Each thread writes only to its own row, so
    // no lock is needed, and the rows are read after the join.
    std::vector<std::vector<std::string>> ids(kThreads, std::vector<std::string>(kTexts));
    std::atomic<int> failures{0}, grouped{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<int> order(kTexts);
            for (int i = 0; i < kTexts; ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
            for (const int i : order) {
                ms::RememberTimes times;
                auto done =
                    ms::remember_in_phases(*store, server_lock, fresh(texts[i]), sync::LockOp::StoreWrite, &times);
                if (!done) {
                    // fetch_add returns 0 to one thread only, so a general failure prints one
                    // message instead of up to 320.
                    if (failures.fetch_add(1) == 0) ADD_FAILURE() << "first failure: " << done.error().display();
                    continue;
                }
                // A hold time of zero marks a remember that another thread committed under its own
                // hold of the lock. The count is printed at the end and never checked.
                if (times.hold_ms == 0.0) grouped.fetch_add(1);
                ids[t][i] = done->id;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Thread 0 is the reference for the others. A remember that failed left an empty id, which
    // shows up here as a mismatch.
    for (int i = 0; i < kTexts; ++i)
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t][i], ids[0][i]) << "text " << i << " thread " << t;
    std::set<std::string> unique;
    for (int i = 0; i < kTexts; ++i) unique.insert(ids[0][i]);
    // The other half of the check: 40 distinct ids mean that no two different texts were merged
    // into one.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kTexts));
    auto reopened = open_store(tmp.path());
    auto on_disk = all(*reopened);
    std::set<std::string> disk_ids;
    for (const Memory& m : on_disk) disk_ids.insert(m.id);
    EXPECT_EQ(disk_ids, unique);
    // How often a remember rode on another's hold; scheduling decides it.
    std::printf("remembers committed in another's group: %d of %d\n", grouped.load(), kThreads * kTexts);
}

// Writes that wait for the write side while it is held run in one hold,
// in the order they came, ahead of a reader that came between them; each
// is answered with its own outcome (a failure only to its writer, and the
// lock told of it), and none runs beside a reader or another write.
TEST(MemoryWrite, WritesWaitingTogetherRunInOneHoldEachWithItsOwnOutcome) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    sync::RwLock lock;
    std::mutex journal_mu;
    std::vector<std::string> journal;
    auto note = [&](std::string what) {
        std::lock_guard g(journal_mu);
        journal.push_back(std::move(what));
    };
    std::atomic<int> inside{0}, overlaps{0};
    // Builds a write body that records its name and notices company: a counter that was not zero
    // on entry means another body was still running. The counter goes down before the throw, so
    // the failing body does not make the next one look like an overlap. The name is captured by
    // value because the body runs after this call returns.
    auto body_of = [&](std::string name, bool fails) {
        return std::function<void()>([&, name, fails] {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            note(name);
            inside.fetch_sub(1);
            if (fails) throw std::runtime_error("disk full");
        });
    };
    // Read under the group's own mutex, since the writer threads change the queue while the test
    // polls it.
    auto queued = [&] {
        std::lock_guard g(store->write_group.mu);
        return store->write_group.queue.size();
    };
    // Not an assertion: the threads must be joined whatever happens.
    auto wait_until = [](auto cond) { EXPECT_TRUE(test::eventually(cond)) << "condition never became true"; };
    std::vector<std::thread> threads;
    std::vector<std::string> outcome(3);
    {
        // Holding the read side keeps the writers waiting until all three are queued. It is
        // released at the end of this block, and only then can A's hold begin.
        auto reading = sync::read(lock);
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&, i] {
                // Only B fails. With A before it and C after it, the outcomes show that the
                // exception reaches neither neighbour and does not stop the rest of the group.
                const std::function<void()> body = body_of(names[i], i == 1);
                try {
                    ms::run_in_write_group(*store, lock, sync::LockOp::StoreWrite, body);
                    outcome[i] = "ran";
                } catch (const std::exception& e) {
                    outcome[i] = e.what();
                }
            });
            // The next writer starts only when this one is in the queue, which fixes the order A,
            // B, C. A stays in the queue while it waits for the lock, so the sizes seen are 1, 2
            // and 3.
            wait_until([&] { return queued() == size_t(i) + 1; });
            if (i == 0) {
                // A waits for the lock as the group's leader; a reader comes next.
                wait_until([&] { return lock.waiting_writers() == 1; });
                threads.emplace_back([&] {
                    auto g = sync::read(lock);
                    if (inside.load() != 0) overlaps.fetch_add(1);
                    note("R");
                });
                // The reader must be waiting before B and C are started; otherwise the journal
                // would not show that they ran ahead of a reader that came first.
                wait_until([&] { return lock.waiting_readers() == 1; });
            }
        }
    }
    for (auto& t : threads) t.join();
    // R arrived second but comes last: B and C ran within the hold that A was already waiting for.
    EXPECT_EQ(journal, (std::vector<std::string>{"A", "B", "C", "R"}));
    EXPECT_EQ(outcome, (std::vector<std::string>{"ran", "disk full", "ran"}));
    EXPECT_EQ(overlaps.load(), 0);
    // B's exception marks the lock as poisoned, and C's success after it in the same hold does not
    // clear that.
    EXPECT_TRUE(lock.is_poisoned());
}

}  // namespace memory_write_test
