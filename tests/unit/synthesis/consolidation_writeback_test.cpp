/*
 * Follows the products of a synthesis run into the store. A SynthesisOutcome is checked by
 * prepare_consolidation, stored by apply_consolidation under the store lock and linked into the
 * graph by finish_consolidation, which returns how many products were stored; run_consolidation
 * covers the whole way in one call. Several tests call the phases one by one and put a deletion or
 * a held lock between them, where another thread could come in. The fixture gives the store a
 * graph and an audit log that merely record, while tests that count file writes or reload edges
 * install a real GraphStore.
 */
#include "synthesis/consolidation_writeback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <tuple>

#include "base/blocking.hpp"
#include "graph/graph_files.hpp"
#include "memory_fixtures.hpp"
#include "recall/record_relations.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"
#include "synthesis/consolidate_api.hpp"
#include "synthesis/synthesis_engine.hpp"

namespace consolidation_writeback_test {

namespace cw = qvz::consolidation_writeback;
using qvz::memory_types::Memory;
using qvz::memory_types::PrivacyLevel;
using qvz::test::make_memory;

namespace {

// Sets all three scope fields outright, so an omitted session clears whatever make_memory put
// there. A User memory without a user id can be built too, which the domain cases below need.
Memory scoped(std::string id, PrivacyLevel level, std::optional<std::string> user,
              std::optional<std::string> session = std::nullopt) {
    Memory m = make_memory(std::move(id));
    m.privacy_level = level;
    m.user_id = std::move(user);
    m.session_id = std::move(session);
    return m;
}

// Records edges solely when they come through add_edges_persisted; the other overrides accept the
// call and report nothing done. Removal leaves the list alone as well, so an edge missing from
// added was never handed over, rather than handed over and taken out again.
struct FakeGraph : qvz::memory_store::GraphOps {
    std::vector<qvz::graph_store::MemoryEdge> added;
    int batches = 0;
    qvz::persistence_json::StoreResult<void> add_edge(const std::string&, const std::string&, qvz::graph_store::EdgeType,
                                                      float) override {
        return {};
    }
    qvz::persistence_json::StoreResult<size_t> remove_edges_of_memory(const std::string&) override { return 0; }
    size_t add_edges_batch(const std::vector<qvz::graph_store::MemoryEdge>&) override { return 0; }
    // Calls are counted apart from edges, which tells one batch of three from three batches of
    // one. Returning the full size reports every edge as taken.
    size_t add_edges_persisted(const std::vector<qvz::graph_store::MemoryEdge>& edges) override {
        ++batches;
        added.insert(added.end(), edges.begin(), edges.end());
        return edges.size();
    }
};

struct FakeAudit : qvz::memory_store::AuditOps {
    std::vector<qvz::memory_store::AuditEventInput> events;
    void record_event(const qvz::memory_store::AuditEventInput& e) override { events.push_back(e); }
};

}  // namespace

TEST(VisibilityDomain, SourcesResolveToTheNarrowestSharedScope) {
    const Memory g = scoped("g", PrivacyLevel::Global, std::nullopt);
    const Memory g_user = scoped("gu", PrivacyLevel::Global, "someone");
    const Memory u1 = scoped("u1", PrivacyLevel::User, "u1");
    const Memory u2 = scoped("u2", PrivacyLevel::User, "u2");
    const Memory u_none = scoped("un", PrivacyLevel::User, std::nullopt);
    const Memory s1 = scoped("s1", PrivacyLevel::Session, "u1", "s1");
    const Memory s2 = scoped("s2", PrivacyLevel::Session, "u1", "s2");
    struct Case {
        std::vector<const Memory*> sources;
        std::optional<cw::VisibilityDomain> want;
    };
    // Global sources set no limit, not even through a user id they carry, so g with gu gives the
    // default domain. User and Session sources narrow it: u1, gu and s1 end at session s1 of user
    // u1. Disagreement gives no domain at all, be it two sessions of one user, two users, or a
    // named user beside a User memory that names none.
    const Case cases[] = {
        {{&g, &g_user}, cw::VisibilityDomain{}},
        {{&u1, &u1, &g}, cw::VisibilityDomain{std::nullopt, PrivacyLevel::User, "u1"}},
        {{&u1, &g_user, &s1}, cw::VisibilityDomain{"s1", PrivacyLevel::Session, "u1"}},
        {{&u1, &s1, &s2}, std::nullopt},
        {{&u1, &u2}, std::nullopt},
        {{&u1, &u_none}, std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cw::resolve_visibility_domain(cases[i].sources), cases[i].want) << i;
}

class WriteBackTest : public qvz::test::StoreTest {
protected:
    // The base SetUp comes first because store_ is dereferenced right after it. Each raw pointer
    // is taken before its fake moves into the store, which owns it from then on. graph_ is
    // therefore usable only while the fake is still the store's graph; a test that installs a
    // GraphStore has to go through its own pointer.
    void SetUp() override {
        StoreTest::SetUp();
        auto graph = std::make_unique<FakeGraph>();
        graph_ = graph.get();
        store_->graph.value = std::move(graph);
        auto audit = std::make_unique<FakeAudit>();
        audit_ = audit.get();
        store_->audit.value = std::move(audit);
    }
    // The list must not be empty, since the content names its first id: {"m0", "m1", "m2"} gives
    // "summary of m0". That read is finished before the list is moved into source_ids.
    Memory product(std::vector<std::string> sources) {
        Memory m = qvz::synthesis_engine::new_memory("summary of " + sources.front(),
                                                     qvz::memory_types::MemoryType::Synthesis, std::nullopt, {}, 8);
        m.source_ids = std::move(sources);
        return m;
    }
    // One product needs an edge entry, a journal entry, the memory and a raised count, and the
    // four must stay in step. The id and the sources are copied into the first two before m is
    // moved; moving it earlier would fill them from a moved-from object.
    void add_product(cw::SynthesisOutcome& o, Memory m) {
        o.edges.push_back({m.id, m.source_ids, 0.7f});
        o.journal_entries.push_back({m.id, "luoshu_auto", "承载基础", m.source_ids, m.source_ids.size(), 0.7f, 7});
        o.memories.push_back(std::move(m));
        ++o.synthesized_count;
    }
    // Six global sources m0..m5 and an outcome of two products, the first of
    // m0..m2 and the second of m3..m5; the products' ids in that order.
    std::pair<std::string, std::string> two_products_of_six_sources(cw::SynthesisOutcome& o) {
        for (int i = 0; i < 6; ++i) add(scoped("m" + std::to_string(i), PrivacyLevel::Global, std::nullopt));
        Memory first = product({"m0", "m1", "m2"});
        Memory second = product({"m3", "m4", "m5"});
        // The ids are copied out while the products are still whole. Nothing passes an id to
        // new_memory, so this pair is how a test learns which product is which.
        std::pair<std::string, std::string> ids{first.id, second.id};
        add_product(o, std::move(first));
        add_product(o, std::move(second));
        return ids;
    }
    FakeGraph* graph_ = nullptr;
    FakeAudit* audit_ = nullptr;
};

TEST_F(WriteBackTest, KeepsOnlyProductsWhoseSourcesAllExistInOneDomain) {
    add(scoped("a", PrivacyLevel::User, "u1"));
    add(scoped("b", PrivacyLevel::User, "u1"));
    add(scoped("c", PrivacyLevel::User, "u2"));
    add(scoped("d", PrivacyLevel::Global, std::nullopt));

    // The first product is kept: a and b belong to u1 and the global d adds no limit, so it
    // becomes a User memory of u1. The pair a and c is the one cross-domain drop. The two lists
    // naming "gone" are the two unresolvable drops, although a and b alone would have agreed.
    cw::SynthesisOutcome o;
    Memory good = product({"a", "b", "d"});
    const std::string good_id = good.id;
    add_product(o, good);
    add_product(o, product({"a", "c"}));        // two users
    add_product(o, product({"a", "b", "gone"}));  // a source was forgotten meanwhile
    add_product(o, product({"gone"}));

    testing::internal::CaptureStderr();
    const uint64_t n = cw::run_consolidation(*store_, std::move(o));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(err.find("[QVZ·合成] 放弃 1 条跨可见性域的合成产物"), std::string::npos);
    EXPECT_NE(err.find("[QVZ·合成] 放弃 2 条来源不可解析的合成产物"), std::string::npos);

    // The outer test asks whether the read worked, the inner one whether the memory was found.
    // Both must hold before the memory itself is looked at.
    auto stored = qvz::memory_store::get_memory(*store_, good_id, std::nullopt);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->privacy_level, PrivacyLevel::User);
    EXPECT_EQ((*stored)->user_id, "u1");
    // On disk too: a fresh store over the same folder sees it.
    auto reopened = qvz::test::open_store_quietly(tmp_.path());
    auto again = qvz::memory_store::get_memory(*reopened, good_id, std::nullopt);
    ASSERT_TRUE(again && *again);

    // One product with three sources means three edges in a single call. The three dropped
    // products must leave no trace in the edges, the journal, the counter or the audit ids.
    ASSERT_EQ(graph_->batches, 1);
    ASSERT_EQ(graph_->added.size(), 3u);
    for (const auto& e : graph_->added) {
        EXPECT_EQ(e.source_id, good_id);
        EXPECT_EQ(e.edge_type, qvz::graph_store::EdgeType::SynthesizesFrom);
        EXPECT_FLOAT_EQ(e.weight, 0.7f);
    }
    EXPECT_EQ(store_->synthesis_journal.value.events.size(), 1u);
    EXPECT_EQ(store_->dao_counters.compositions_total.load(), 1u);
    ASSERT_EQ(audit_->events.size(), 1u);
    EXPECT_EQ(audit_->events[0].event_type, "synthesis_created");
    EXPECT_EQ(audit_->events[0].description, "合成创建 1 条合成记忆");
    EXPECT_EQ(audit_->events[0].affected_ids, (std::vector<std::string>{good_id}));
    EXPECT_FALSE(store_->synthesis_pending.load());
}

// However many sources a run links, the stored graph is written once: the
// first time as its snapshot, later as one journal append. The edges wait
// for the caller to leave the store lock: the locked phase does not touch
// the graph.
TEST_F(WriteBackTest, ARunWritesTheGraphFileOnceAfterTheLockedPhase) {
    // A real graph takes the fake's place because this test is about files. The raw pointer is
    // kept for looking at edges and pending after ownership has gone to the store.
    auto owned = std::make_unique<qvz::graph_store::GraphStore>(tmp_.path().string());
    qvz::graph_store::GraphStore* graph = owned.get();
    store_->graph.value = std::move(owned);
    for (int i = 0; i < 9; ++i) add(scoped("m" + std::to_string(i), PrivacyLevel::Global, std::nullopt));

    // The first round links two products to three sources each, six edges, and the second one
    // product, three more. Both rounds share one graph, so the second exercises the write to a
    // graph that is already on disk.
    for (const auto& group : {std::vector<std::vector<std::string>>{{"m0", "m1", "m2"}, {"m3", "m4", "m5"}},
                              std::vector<std::vector<std::string>>{{"m6", "m7", "m8"}}}) {
        cw::SynthesisOutcome o;
        for (const auto& sources : group) add_product(o, product(sources));
        // file_writes is a running count that earlier work has already raised, so only the
        // difference from this point says anything about the round.
        const uint64_t writes = qvz::graph_store::file_writes();
        const size_t edges_before = graph->edges.size();
        cw::WriteBack written = cw::apply_consolidation(*store_, std::move(o));
        EXPECT_EQ(qvz::graph_store::file_writes() - writes, 0u);
        EXPECT_EQ(graph->edges.size(), edges_before);
        EXPECT_EQ(cw::finish_consolidation(*store_, std::move(written)), group.size());
        EXPECT_EQ(graph->edges.size() - edges_before, 3 * group.size());
        EXPECT_EQ(qvz::graph_store::file_writes() - writes, 1u);
        EXPECT_TRUE(graph->pending.empty());
    }
    EXPECT_EQ(graph->edges.size(), 9u);
    // Nine edges read back from the folder show that the second write added to the first six
    // instead of replacing them.
    const auto reloaded = qvz::graph_store::load_graph_edges(tmp_.path().string(), [](std::string_view) {});
    EXPECT_EQ(reloaded.size(), 9u);
}

// A reader walking the graph and a graph write under way (the periodic
// flush, an earlier run's edges) are not waited for under the store lock;
// the run's edges and their one write follow once both are done. The files
// then hold what the graph holds.
TEST_F(WriteBackTest, TheLockedPhaseDoesNotWaitForTheGraph) {
    auto owned = std::make_unique<qvz::graph_store::GraphStore>(tmp_.path().string());
    qvz::graph_store::GraphStore* graph = owned.get();
    store_->graph.value = std::move(owned);
    for (int i = 0; i < 6; ++i) add(scoped("m" + std::to_string(i), PrivacyLevel::Global, std::nullopt));
    cw::SynthesisOutcome o;
    add_product(o, product({"m0", "m1", "m2"}));
    add_product(o, product({"m3", "m4", "m5"}));

    // Both locks are held by this thread before the run starts on another, so a locked phase that
    // needed the graph or its file could not return while they are held.
    auto reader = qvz::sync::rwlock_read_or_recover(store_->graph.lock);
    std::unique_lock other_write(*graph->file_lock);
    auto applied = std::async(std::launch::async, [&] { return cw::apply_consolidation(*store_, std::move(o)); });
    // The wait has a limit, and both locks are released before the result is judged. If the run
    // did block, it can then finish and the test fails with a message; going straight to get(), or
    // leaving the scope, would wait on the async thread with the locks still held.
    const bool returned = applied.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    reader.unlock();
    other_write.unlock();
    EXPECT_TRUE(returned) << "the locked phase waited for the graph";
    cw::WriteBack written = applied.get();

    // The write under way ends while the run waits for it.
    const uint64_t writes = qvz::graph_store::file_writes();
    other_write.lock();
    auto finished = std::async(std::launch::async, [&] { return cw::finish_consolidation(*store_, std::move(written)); });
    // The poll takes the read side of the graph lock while file_lock is still held here. Seeing
    // six edges thus shows that they joined the graph in memory, and that the graph lock was let
    // go, before the file could be written.
    const bool joined = qvz::test::eventually([&] {
        auto g = qvz::sync::rwlock_read_or_recover(store_->graph.lock);
        return graph->edges.size() == 6u;
    });
    other_write.unlock();
    EXPECT_TRUE(joined);
    EXPECT_EQ(finished.get(), 2u);
    EXPECT_EQ(qvz::graph_store::file_writes() - writes, 1u);
    EXPECT_TRUE(graph->pending.empty());
    // Weight is left out of the key, and the sets ignore order, so the comparison asks only
    // whether the same links exist in memory and on disk.
    auto key = [](const qvz::graph_store::MemoryEdge& e) { return std::tuple(e.source_id, e.target_id, e.edge_type); };
    std::set<std::tuple<std::string, std::string, qvz::graph_store::EdgeType>> in_memory, reloaded;
    for (const auto& e : graph->edges) in_memory.insert(key(e));
    for (const auto& e : qvz::graph_store::load_graph_edges(tmp_.path().string(), [](std::string_view) {}))
        reloaded.insert(key(e));
    EXPECT_EQ(reloaded, in_memory);
    // And the products are in the memory files.
    std::set<std::string> products;
    // The source end of each edge is the product and the target end the memory it was made from,
    // so six edges reduce to two product ids.
    for (const auto& e : in_memory) products.insert(std::get<0>(e));
    ASSERT_EQ(products.size(), 2u);
    auto reopened = qvz::test::open_store_quietly(tmp_.path());
    for (const std::string& id : products) {
        auto found = qvz::memory_store::get_memory(*reopened, id, std::nullopt);
        EXPECT_TRUE(found && *found) << id;
    }
}

// The products are checked under the read side; a source forgotten between
// that check and the locked phase still keeps its product out.
TEST_F(WriteBackTest, ASourceForgottenAfterThePreparationDropsItsProduct) {
    cw::SynthesisOutcome o;
    const auto [kept_id, dropped_id] = two_products_of_six_sources(o);

    // Both products pass here because all six sources still exist. Deleting m4 afterwards makes
    // this result out of date for the second product alone.
    cw::PreparedWriteBack prepared = cw::prepare_consolidation(*store_, std::move(o));
    ASSERT_EQ(prepared.outcome.memories.size(), 2u);
    ASSERT_TRUE(qvz::memory_store::delete_memory(*store_, "m4"));
    testing::internal::CaptureStderr();
    // The returned count follows what was really stored, one, and not the two that were prepared.
    // The drop is reported with the same message as a source that was missing from the start.
    const uint64_t n = cw::finish_consolidation(*store_, cw::apply_consolidation(*store_, std::move(prepared)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(err.find("[QVZ·合成] 放弃 1 条来源不可解析的合成产物"), std::string::npos) << err;
    auto reopened = qvz::test::open_store_quietly(tmp_.path());
    auto present = [&](const std::string& id) {
        auto found = qvz::memory_store::get_memory(*reopened, id, std::nullopt);
        return found && *found;
    };
    EXPECT_TRUE(present(kept_id));
    EXPECT_FALSE(present(dropped_id));
    ASSERT_EQ(graph_->added.size(), 3u);
    for (const auto& e : graph_->added) EXPECT_EQ(e.source_id, kept_id);
}

// The edges join the graph after the store lock was let go: a memory
// forgotten in between (its edges removed already) gets none, the other
// ends keep theirs.
// The association tables a run leaves are made before its lock, so that
// the first recall after it builds nothing; they must relate every memory
// as tables built afresh over the store do. A writer that comes between the
// preparation and the lock leaves no tables, and the next reader builds.
TEST_F(WriteBackTest, ARunLeavesTheTablesAFreshBuildWouldMake) {
    namespace ms = qvz::memory_store;
    using qvz::memory_types::EntityKind;
    // The six memories share file names and entities, alternate between two projects, lie nine
    // minutes apart, and m0 to m2 share an event. This gives the derived relations several
    // different grounds to agree or differ on.
    for (int i = 0; i < 6; ++i) {
        Memory m = make_memory("m" + std::to_string(i), "edited parser.cpp and config.yaml step " + std::to_string(i),
                               i % 2 ? "alpha" : "beta");
        m.entities = {{"Ada", EntityKind::Person}, {"gateway", EntityKind::Thing}};
        if (i < 3) m.event_id = "ev1";
        m.created_at = *qvz::datetime::parse_rfc3339(fmt::format("2024-01-01T00:{:02}:00Z", i * 9));
        add(m);
    }
    auto current = [&] { return *ms::load_cached(store_->cache, *store_->persistence).value(); };
    // Relations are derived for every member in list order, so two tables compare equal only if
    // they relate each memory alike, whatever their inner layout.
    auto relations = [&](const ms::AutoAssocTables& t) {
        std::vector<std::vector<ms::RelationRow>> out;
        const ms::MemoryList all = t.members().flat();
        for (const auto& m : all) out.push_back(ms::derive_record_relations(all, t.lookup, m->id, t));
        return out;
    };
    // Both the held tables and the artifact cache are emptied first; otherwise the build could
    // hand back or reuse what the run left, and the comparison would prove nothing.
    auto fresh = [&] {
        store_->auto_assoc_tables.value.reset();
        store_->artifact_cache.value.clear();
        return ms::build_auto_association_tables(*store_, current());
    };
    // The rounds run on one store, so the second starts with the first round's two products
    // already present. The tag keeps the contents of the first products apart and names the round
    // in a failure.
    for (const bool writer_between : {false, true}) {
        ms::build_auto_association_tables(*store_, current());
        const std::string tag = writer_between ? "w" : "n";
        cw::SynthesisOutcome o;
        // This product shares a file name and the entity Ada with the stored memories, so the
        // prepared tables have to relate it to existing records and not merely append it.
        Memory first = product({"m0", "m1", "m2"});
        first.content = "summary of parser.cpp " + tag;
        first.entities = {{"Ada", EntityKind::Person}};
        add_product(o, std::move(first));
        add_product(o, product({"m3", "m4", "m5"}));
        cw::PreparedWriteBack prep = cw::prepare_consolidation(*store_, std::move(o));
        cw::prepare_tables(*store_, prep);
        ASSERT_TRUE(prep.tables);
        // The second product loses a source, and the list changes besides.
        if (writer_between) {
            ASSERT_TRUE(ms::delete_memory(*store_, "m5"));
        }
        testing::internal::CaptureStderr();
        const uint64_t n = cw::finish_consolidation(*store_, cw::apply_consolidation(*store_, std::move(prep)));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(n, writer_between ? 1u : 2u) << err;

        // Without a writer the run's own tables must already fit the current list. After the
        // deletion none may be held, since the prepared ones describe a list that still has m5;
        // the next line then builds them as a reader would.
        const auto held = ms::held_association_tables(*store_, current());
        EXPECT_EQ(held == nullptr, writer_between);
        const auto kept = held ? held : ms::build_auto_association_tables(*store_, current());
        const auto again = fresh();
        // Two different objects are required, because comparing a table with itself would let
        // every check below pass.
        ASSERT_NE(kept, again);
        EXPECT_EQ(relations(*kept), relations(*again)) << tag;
        EXPECT_EQ(kept->token_members, again->token_members) << tag;
        EXPECT_EQ(kept->token_stats, again->token_stats) << tag;
        EXPECT_EQ(kept->entity_members, again->entity_members) << tag;
        EXPECT_EQ(kept->common_entities, again->common_entities) << tag;
        EXPECT_TRUE(kept->members().same_records(again->members().flat())) << tag;
    }
}

TEST_F(WriteBackTest, AMemoryForgottenBeforeTheEdgesJoinGetsNoEdge) {
    cw::SynthesisOutcome o;
    const auto [gone_id, kept_id] = two_products_of_six_sources(o);

    // Both products and their edges are settled here, but the edges are not in the graph yet. The
    // deletions that follow hit one product and one source of the other, so both ends of an edge
    // are tried.
    cw::WriteBack written = cw::apply_consolidation(*store_, std::move(o));
    for (const std::string& id : {gone_id, std::string("m4")}) {
        auto deleted = qvz::memory_store::delete_memory(*store_, id);
        ASSERT_TRUE(deleted && *deleted) << id;
    }
    // The count is still two: it tells how many products were stored, not how many remain or were
    // linked. Of six planned edges, three go with the first product and one with m4, leaving m3
    // and m5.
    EXPECT_EQ(cw::finish_consolidation(*store_, std::move(written)), 2u);
    std::set<std::string> linked;
    for (const auto& e : graph_->added) {
        EXPECT_EQ(e.source_id, kept_id);
        linked.insert(e.target_id);
    }
    EXPECT_EQ(linked, (std::set<std::string>{"m3", "m5"}));
}

// A consolidation whose request was given up stops before its run: no
// graph write, no synthesis, and the pending mark stays for the next run.
// The same call not given up answers.
TEST_F(WriteBackTest, AGivenUpConsolidationStopsBeforeItsRun) {
    auto owned = std::make_unique<qvz::graph_store::GraphStore>(tmp_.path().string());
    store_->graph.value = std::move(owned);
    for (int i = 0; i < 9; ++i) add(scoped("m" + std::to_string(i), PrivacyLevel::Global, std::nullopt));
    auto state = qvz::test::state_over(store_, tmp_.path().string());
    store_->synthesis_pending.store(true);
    const uint64_t writes = qvz::graph_store::file_writes();
    {
        // The flag is already true when the scope opens, so the call is given up from the start.
        // The block ends the scope before the last call, which would otherwise be given up as
        // well.
        qvz::blocking::StopScope scope(std::make_shared<std::atomic<bool>>(true));
        EXPECT_THROW(qvz::consolidate_api::consolidate_blocking(state, {}, false), qvz::blocking::GivenUp);
    }
    EXPECT_EQ(qvz::graph_store::file_writes(), writes);
    EXPECT_TRUE(store_->synthesis_pending.load());
    EXPECT_EQ(qvz::consolidate_api::consolidate_blocking(state, {}, false).result(), qvz::http::Status::ok);
}

// With no products there is no audit event either, so an idle run does not report a creation of
// zero memories.
TEST_F(WriteBackTest, EmptyOutcomeWritesNothing) {
    EXPECT_EQ(cw::run_consolidation(*store_, {}), 0u);
    EXPECT_TRUE(audit_->events.empty());
}

TEST_F(WriteBackTest, SnapshotsHonourFiltersAndDisabledSynthesis) {
    Memory a = make_memory("a", "x", "p1");
    a.user_id = "u1";
    add(a);
    add(make_memory("b", "x", "p1"));
    add(make_memory("c", "x", "p2"));
    // Both filters must match. b has the right project but was given no user, and c has another
    // project, so only a is left.
    auto scoped_snap = cw::snapshot_pending_for_synthesis(*store_, std::string("p1"), std::string("u1"), 3, 0.4f);
    ASSERT_TRUE(scoped_snap);
    ASSERT_EQ(scoped_snap->memories.size(), 1u);
    EXPECT_EQ(scoped_snap->memories[0]->id, "a");
    auto all = cw::snapshot_for_consolidation(*store_);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->memories.size(), 3u);
    // The largest value stands for synthesis being switched off: a snapshot still comes back, but
    // it holds no memories although three are stored.
    store_->synthesis_min_cluster = UINT64_MAX;
    EXPECT_TRUE(cw::snapshot_for_consolidation(*store_)->memories.empty());
}

}  // namespace consolidation_writeback_test
