// Record-layer relations (tables, derivation, labels), the association
// expansion of recall hits with its queued graph edges and stored logical
// edges, and the record association queries of one memory.
#include <gtest/gtest.h>
#include <algorithm>

#include <cmath>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "memory_fixtures.hpp"
#include "store/memory_store.hpp"
#include "recall/recall_associations.hpp"
#include "recall/record_relations.hpp"
#include "test_support.hpp"

namespace recall_associations_test {

using namespace qvz;
using memory_types::EntityKind;
using memory_types::Memory;
namespace ms = qvz::memory_store;
using graph_store::EdgeType;

namespace {

Memory at(std::string id, std::string content, std::string_view time, std::optional<std::string> project = "p") {
    Memory m = test::make_memory(std::move(id), std::move(content), std::move(project));
    m.created_at = m.updated_at = m.last_accessed = *datetime::parse_rfc3339(time);
    return m;
}

Memory with_event(Memory m, std::string event) {
    m.event_id = std::move(event);
    return m;
}

Memory with_entity(Memory m, std::string name, EntityKind kind = EntityKind::Person) {
    m.entities.push_back({std::move(name), kind});
    return m;
}

ms::MemoryList list_of(std::vector<Memory> ms_) {
    ms::MemoryList out;
    for (auto& m : ms_) out.push_back(std::make_shared<const Memory>(std::move(m)));
    return out;
}

std::vector<std::string> row_summary(const std::vector<ms::RelationRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.relation + ":" + r.memory_id);
    return out;
}

std::vector<std::string> ids_of(const std::vector<ms::RecallAssociation>& as) {
    std::vector<std::string> out;
    for (const auto& a : as) out.push_back(a.memory_id);
    return out;
}

// A graph holding fixed edges and recording the batches the write-back adds.
class FakeGraph : public ms::GraphOps {
public:
    std::vector<graph_store::MemoryEdge> edges;
    std::vector<graph_store::MemoryEdge> added;
    persistence_json::StoreResult<void> add_edge(const std::string&, const std::string&, EdgeType, float) override {
        return {};
    }
    persistence_json::StoreResult<size_t> remove_edges_of_memory(const std::string&) override { return size_t{0}; }
    size_t add_edges_batch(const std::vector<graph_store::MemoryEdge>& c) override {
        added.insert(added.end(), c.begin(), c.end());
        return c.size();
    }
    void for_each_edge(const std::function<bool(const graph_store::MemoryEdge&)>& visit) const override {
        for (const auto& e : edges)
            if (!visit(e)) return;
    }
};

graph_store::MemoryEdge edge(std::string s, std::string t, EdgeType type, float w = 0.5f) {
    graph_store::MemoryEdge e;
    e.source_id = std::move(s);
    e.target_id = std::move(t);
    e.edge_type = type;
    e.weight = w;
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables and derivation

TEST(RecordRelations, ArtifactTokens) {
    EXPECT_EQ(ms::extract_artifact_tokens("see Main.RS then main.rs, my-app.config and a.md"),
              (std::vector<std::string>{"main.rs", "my-app.config", "a.md"}));
    for (const char* rejected : {"ver2.0", "1.5", "123.txt", ".gitignore", "e.g.", "archive.tar.gz", "main.rs.",
                                 "notes.markdown1", "abc"})
        EXPECT_TRUE(ms::extract_artifact_tokens(rejected).empty()) << rejected;
    // CJK ends a run.
    EXPECT_EQ(ms::extract_artifact_tokens("修改config.toml文件"), (std::vector<std::string>{"config.toml"}));
}

TEST(RecordRelations, CommonEntitiesNeedFiveHoldersAndAFifth) {
    std::vector<Memory> memories;
    for (int i = 0; i < 25; ++i) {
        Memory m = at("m" + std::to_string(i), "x", "2024-01-01T00:00:00Z");
        if (i < 5) m = with_entity(std::move(m), "Alice");
        if (i < 4) m = with_entity(std::move(m), "Bob");
        memories.push_back(std::move(m));
    }
    // A repeat inside one memory counts once.
    memories[0] = with_entity(std::move(memories[0]), "Alice");
    auto common = ms::build_entity_frequency(list_of(memories));
    ASSERT_EQ(common.size(), 1u);
    EXPECT_EQ(common.begin()->first.first, "Alice");
    EXPECT_EQ(common.begin()->second, (std::pair<uint64_t, uint64_t>{5, 25}));
}

TEST(RecordRelations, DerivationSectionsInOrder) {
    test::ScopedEnv timing("QVZ_TIMING", nullptr);
    Memory anchor = with_entity(with_event(at("a", "edit main.rs today", "2024-01-01T10:10:00Z"), "e1"), "Alice");
    anchor.source_ids = {"src2", "src1", "missing"};
    anchor.version_history = {{2, "second text", *datetime::parse_rfc3339("2024-01-02T03:04:00Z"), std::nullopt},
                              {1, "first text", *datetime::parse_rfc3339("2024-01-01T03:04:00Z"), std::nullopt}};
    std::vector<Memory> memories = {
        anchor,
        // Same event and same entity: one row of each.
        with_entity(with_event(at("ev", "same event", "2024-01-01T10:20:00Z"), "e1"), "Alice"),
        with_entity(at("ent", "names alice", "2024-03-01T00:00:00Z"), "Alice"),
        at("src1", "source one", "2024-02-01T00:00:00Z"),
        at("src2", "source two", "2024-02-02T00:00:00Z"),
        // Lists the anchor as a source; also a derived_from source already? no.
        [] {
            Memory s = at("syn", "synthesis", "2024-04-01T00:00:00Z");
            s.source_ids = {"a", "x"};
            return s;
        }(),
        // Same project and hour, 4 minutes after: an automatic peer.
        at("peer", "unrelated", "2024-01-01T10:14:00Z"),
        at("art", "also touches main.rs", "2024-05-01T00:00:00Z"),
    };
    auto list = list_of(memories);
    auto lookup = ms::memory_lookup(list);
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    auto tables = ms::build_auto_association_tables(*store, list);
    auto rows = ms::derive_record_relations(list, lookup, "a", *tables);
    EXPECT_EQ(row_summary(rows),
              (std::vector<std::string>{"same_event:ev", "shared_entity:ev", "shared_entity:ent", "derived_from:src1",
                                        "derived_from:src2", "crystallized_into:syn", "same_event_auto:peer",
                                        "evolved_from:a", "shared_artifact:art"}));
    EXPECT_EQ(rows[0].why, "同一次经历（event_id=e1）");
    EXPECT_EQ(rows[1].why, "共享实体「Alice」（person）");
    EXPECT_EQ(rows[3].why, "由来源「src1」衍生");
    EXPECT_EQ(rows[5].why, "被结晶为合成记忆（该记忆由 2 条来源融合而成）");
    EXPECT_EQ(rows[6].why, "同期工作记录（auto:p-473362，相隔约 4 分钟）");
    EXPECT_EQ(rows[7].why, "这条记忆被更新过 2 次：第 1 版（2024-01-01 03:04）、第 2 版（2024-01-02 03:04）");
    EXPECT_EQ(rows[7].content_preview, "first text");
    EXPECT_EQ(rows[8].why, "共享具体产物（系统识别「main.rs」，库内 2 条出现过 / 该项目共 8 条）");
    EXPECT_TRUE(ms::derive_record_relations(list, lookup, "nobody", *tables).empty());
    // Same generation and list: the very same tables.
    EXPECT_EQ(ms::build_auto_association_tables(*store, list).get(), tables.get());
}

TEST(RecordRelations, AutomaticPeersNeedSpreadWithinTheHour) {
    struct Case {
        std::vector<const char*> times;
        bool peers;
    };
    const Case cases[] = {
        {{"2024-01-01T10:00:00Z", "2024-01-01T10:01:30Z"}, false},  // 90 s
        {{"2024-01-01T10:00:00Z", "2024-01-01T10:03:00Z"}, true},
        {{"2024-01-01T10:59:00Z", "2024-01-01T11:01:00Z"}, false},  // two hours
        {{"2024-01-01T10:00:00Z", "2024-01-01T10:01:00Z", "2024-01-01T10:02:00Z"}, false},  // 120 / 3
        {{"2024-01-01T10:00:00Z", "2024-01-01T10:01:40Z", "2024-01-01T10:03:20Z"}, true},   // 200 / 3
        // The last instant a 64-bit nanosecond count holds still has a bucket;
        // one nanosecond later the memory is left out.
        {{"2262-04-11T23:00:00Z", "2262-04-11T23:47:16.854775807Z"}, true},
        {{"2262-04-11T23:00:00Z", "2262-04-11T23:47:16.854775808Z"}, false},
    };
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    for (const Case& c : cases) {
        std::vector<Memory> memories;
        for (size_t i = 0; i < c.times.size(); ++i) memories.push_back(at("m" + std::to_string(i), "x", c.times[i], std::nullopt));
        auto list = list_of(memories);
        store->cache.generation.fetch_add(1);
        auto tables = ms::build_auto_association_tables(*store, list);
        const auto peers = tables->peers_of("m0");
        EXPECT_EQ(!peers.empty(), c.peers) << c.times.back();
        if (c.peers) {
            EXPECT_EQ(peers.size(), c.times.size() - 1);
            EXPECT_EQ(peers[0].group_key.rfind("auto:_global_-", 0), 0u);
        }
    }
    // Distance texts: seconds up to 59, else whole minutes.
    std::vector<Memory> memories = {at("a", "x", "2024-01-01T10:02:00Z"), at("b", "y", "2024-01-01T10:01:15Z"),
                                    at("c", "z", "2024-01-01T10:00:59Z"), at("d", "w", "2024-01-01T10:30:00Z")};
    auto list = list_of(memories);
    store->cache.generation.fetch_add(1);
    auto rows = ms::derive_record_relations(list, ms::memory_lookup(list), "a", *ms::build_auto_association_tables(*store, list));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].why.find("相隔 45 秒"), std::string::npos);
    EXPECT_NE(rows[1].why.find("相隔约 1 分钟"), std::string::npos);
}

TEST(RecordRelations, CommonArtifactTokensLinkNothing) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    auto rows_for = [&](size_t holders, size_t total) {
        std::vector<Memory> memories;
        for (size_t i = 0; i < total; ++i)
            memories.push_back(at("m" + std::to_string(i), i < holders ? "fix app.py now" : "other",
                                  "2024-0" + std::to_string(1 + i % 9) + "-01T00:00:00Z"));
        auto list = list_of(memories);
        store->cache.generation.fetch_add(1);
        return ms::derive_record_relations(list, ms::memory_lookup(list), "m0",
                                           *ms::build_auto_association_tables(*store, list));
    };
    EXPECT_TRUE(rows_for(6, 10).empty());     // 60% of the project
    EXPECT_EQ(rows_for(4, 5).size(), 3u);     // fewer than 5 holders
    EXPECT_TRUE(rows_for(1, 5).empty());      // only the anchor
}

TEST(RecordRelations, RebuildTokenisesOnlyChangedTexts) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    test::ScopedEnv timing("QVZ_TIMING", "1");
    auto build = [&](const ms::MemoryList& list) {
        store->cache.generation.fetch_add(1);
        testing::internal::CaptureStderr();
        auto tables = ms::build_auto_association_tables(*store, list);
        return std::make_pair(tables, testing::internal::GetCapturedStderr());
    };
    auto first = list_of({at("a", "edit main.rs", "2024-01-01T00:00:00Z"), at("b", "read main.rs", "2024-01-02T00:00:00Z"),
                          at("c", "see app.py", "2024-01-03T00:00:00Z")});
    EXPECT_NE(build(first).second.find("artifact_tables 库=3 复用=0 重算=3 "), std::string::npos);

    // b's text changed, c was deleted, d is new: only b and d are tokenised.
    auto second = list_of({at("a", "edit main.rs", "2024-01-01T00:00:00Z"), at("b", "read app.py", "2024-01-02T00:00:00Z"),
                           at("d", "run app.py", "2024-01-04T00:00:00Z")});
    auto [tables, err] = build(second);
    EXPECT_NE(err.find("artifact_tables 库=3 复用=1 重算=2 "), std::string::npos) << err;
    auto holders = [&](const std::string& token) {
        std::vector<std::string> ids;
        for (size_t pos : tables->token_members.at(token)) ids.push_back(second[pos]->id);
        return ids;
    };
    EXPECT_EQ(holders("app.py"), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(holders("main.rs"), (std::vector<std::string>{"a"}));
    // The deleted memory's list is not kept: bringing c back tokenises it.
    EXPECT_NE(build(first).second.find("复用=1 重算=2 "), std::string::npos);
    // The very records of the last build, the list given again: all reused.
    EXPECT_NE(build(first).second.find("复用=3 重算=0 "), std::string::npos);
}

TEST(RecordRelations, LabelsAndTermSets) {
    EXPECT_EQ(ms::relation_kind_label("same_event_auto"), "同期工作记录");
    EXPECT_EQ(ms::relation_kind_label("coordinate"), "相综/互卦（协同）");
    EXPECT_EQ(ms::relation_kind_label("Same_Event"), "相关联");
    EXPECT_TRUE(ms::is_logical_relation_kind("cause"));
    EXPECT_FALSE(ms::is_logical_relation_kind("CAUSE"));
    EXPECT_EQ(ms::relation_kind_from_name("CAUSE"), EdgeType::Cause);
    EXPECT_EQ(ms::relation_kind_from_name("evolved_from"), EdgeType::EvolvedFrom);
    EXPECT_EQ(ms::relation_kind_from_name("related_to"), std::nullopt);
    EXPECT_EQ(ms::relation_kind_rank("crystallized_into"), 1u);
    EXPECT_EQ(ms::relation_kind_rank("cause"), 5u);

    // Words of two or more, pairs across removed ASCII and blanks, pairs with
    // a stop character skipped.
    EXPECT_EQ(ms::content_term_set("Rust x 配置 a文件的路径"),
              (std::set<std::string>{"rust", "配置", "置文", "文件", "路径"}));
    EXPECT_FLOAT_EQ(ms::term_set_jaccard(ms::content_term_set("alpha beta"), ms::content_term_set("beta gamma")),
                    1.0f / 3.0f);
    EXPECT_EQ(ms::term_set_jaccard({}, ms::content_term_set("alpha")), 0.0f);

    // Edges made for the graph: fresh ids, a creation time, weights in [0, 1].
    auto e1 = graph_store::new_edge("a", "b", EdgeType::SharedEntity, 1.7f);
    auto e2 = graph_store::new_edge("a", "b", EdgeType::SharedEntity, std::nanf(""));
    EXPECT_EQ(e1.weight, 1.0f);
    EXPECT_EQ(e2.weight, 0.0f);
    EXPECT_EQ(graph_store::new_edge("a", "b", EdgeType::Cause, -0.5f).weight, 0.0f);
    EXPECT_NE(e1.id, e2.id);
    EXPECT_EQ(e1.id.size(), 36u);
    EXPECT_TRUE(datetime::parse_rfc3339(e1.created_at).has_value());
}

// ---------------------------------------------------------------------------
// Expansion

class RecallAssociationsStore : public test::StoreTest {
protected:
    FakeGraph* install_graph() {
        auto g = std::make_unique<FakeGraph>();
        FakeGraph* raw = g.get();
        auto guard = sync::rwlock_write_or_recover(store_->graph.lock);
        store_->graph.value = std::move(g);
        return raw;
    }
    std::vector<ms::RecallAssociation> expand(const std::vector<std::string>& seeds, size_t limit,
                                              ms::RecallFilter filter = {}) {
        auto r = ms::expand_recall_associations(*store_, seeds, filter, limit);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<ms::RecallAssociation>{};
    }
    std::vector<ms::CandidateEdge> queued_edges() {
        std::vector<ms::CandidateEdge> out;
        auto g = sync::mutex_lock_or_recover(store_->pending_side_effects.lock);
        for (const auto& e : store_->pending_side_effects.value)
            if (auto* co = std::get_if<ms::CoActivationEffect>(&e)) out.insert(out.end(), co->edges.begin(), co->edges.end());
        return out;
    }
    // A seed "s" of event "e" and `count` members of that event, each sharing
    // one to three of the seed's words and having 1 to `own_words` words of
    // its own, each in an hour of its own (no same-hour group joins the
    // event's). The members' ids, least similar to the seed first, equal
    // similarities in insertion order. With `aside` > 0, every `aside`-th
    // member (from the second) is in project "q" instead of "p".
    std::vector<std::string> add_event_group(size_t count, size_t own_words, size_t aside = 0) {
        const std::vector<std::string> seed_words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
        add(with_event(at("s", "alpha beta gamma delta epsilon zeta", "2024-01-01T00:00:00Z"), "e"));
        std::vector<std::pair<float, std::string>> members;
        for (size_t i = 0; i < count; ++i) {
            const size_t shared = 1 + (i * 7) % 3;
            const size_t own = 1 + (i * 5) % own_words;
            std::string text;
            for (size_t w = 0; w < shared; ++w) text += seed_words[w] + " ";
            for (size_t w = 0; w < own; ++w) text += "w" + std::to_string(i) + "x" + std::to_string(w) + " ";
            const std::string id = "m" + std::to_string(10000 + i);
            Memory m = with_event(at(id, text, "2024-01-01T00:00:00Z", aside > 0 && i % aside == 1 ? "q" : "p"), "e");
            m.created_at = m.updated_at = m.last_accessed =
                *datetime::add_seconds(m.created_at, 3600 * static_cast<int64_t>(i + 48));
            add(m);
            members.emplace_back(static_cast<float>(shared) / static_cast<float>(seed_words.size() + own), id);
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> ids;
        for (auto& [sim, id] : members) ids.push_back(std::move(id));
        return ids;
    }
    test::ScopedEnv timing_{"QVZ_TIMING", nullptr};
};

// Previews are compared by their terms' hashes, made apart from the term
// set and lowered byte by byte where lowering changes only ASCII: they must
// be the set's terms hashed, whatever the text's script, case or bytes.
TEST(RecordRelations, TermHashesAreTheTermSetHashed) {
    const std::string texts[] = {
        "",
        "Rust x 配置 a文件的路径",
        "Fixed a RACE in the Billing-API_v2 修复了接口超时，已在周会讨论。",
        "ÀÉÎ Straße ΣΑΣ İstanbul ǅemal",           // lowering changes non-ASCII letters
        "ＡＢＣ全角ａｂｃ１２３！？",                  // full-width letters have a lower case
        "中\u3000文　的是了 在和有就不 天气",          // ideographic space, stop characters
        "bad \xff\xfe bytes 中\xe4\xb8 文 \xed\xa0\x80 end",  // malformed UTF-8
        "emoji 😀😁 and ⅨⅩ roman Ⓐ circled",
        "a-b c_d -- __ x1 9z 👍中",
    };
    for (const std::string& text : texts) {
        std::vector<uint64_t> want;
        for (const std::string& term : ms::content_term_set(text)) want.push_back(text::fnv1a64(term));
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(ms::content_term_hashes(text), want) << text;
    }
    EXPECT_EQ(ms::content_term_hashes("Go GO go"), (std::vector<uint64_t>{text::fnv1a64("go")}));
    EXPECT_EQ(ms::content_term_hashes("ＡＢ"), (std::vector<uint64_t>{text::fnv1a64("ａｂ")}));
}

TEST_F(RecallAssociationsStore, NothingForNoSeedsNoLimitOrReadOnly) {
    install_graph();
    add(with_event(at("s", "seed", "2024-01-01T00:00:00Z"), "e"));
    add(with_event(at("a", "other", "2024-02-01T00:00:00Z"), "e"));
    ms::RecallFilter read_only;
    read_only.read_only = true;
    EXPECT_TRUE(expand({}, 3).empty());
    EXPECT_TRUE(expand({"s"}, 0).empty());
    EXPECT_TRUE(expand({"s"}, 3, read_only).empty());
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ids_of(expand({"s"}, 3)), (std::vector<std::string>{"a"}));
}

TEST_F(RecallAssociationsStore, BreadthFirstOverSeedsAndGroups) {
    // Seed 1: an event group of three and an entity group of one; seed 2 the
    // same. Inside a group the least similar wording comes first.
    add(with_entity(with_event(at("s1", "deploy the billing service", "2024-01-01T00:00:00Z"), "e1"), "Alice"));
    add(with_event(at("a1", "deploy the billing service again", "2024-01-02T00:00:00Z"), "e1"));
    add(with_event(at("a2", "lunch menu", "2024-01-03T00:00:00Z"), "e1"));
    add(with_event(at("a3", "deploy billing", "2024-01-04T00:00:00Z"), "e1"));
    add(with_entity(at("d1", "alice note", "2024-01-05T00:00:00Z"), "Alice"));
    add(with_entity(with_event(at("s2", "second seed", "2024-02-01T00:00:00Z"), "e2"), "Bob"));
    add(with_event(at("b1", "b one", "2024-02-02T00:00:00Z"), "e2"));
    add(with_event(at("b2", "b two", "2024-02-03T00:00:00Z"), "e2"));
    add(with_event(at("b3", "b three", "2024-02-04T00:00:00Z"), "e2"));
    add(with_entity(at("g1", "bob note", "2024-02-05T00:00:00Z"), "Bob"));

    auto r = expand({"s1", "s2"}, 3);
    EXPECT_EQ(ids_of(r), (std::vector<std::string>{"a2", "d1", "b1"}));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].relation_kind, "same_event");
    EXPECT_EQ(r[0].via_memory_id, "s1");
    EXPECT_EQ(r[0].via_preview, "deploy the billing service");
    EXPECT_EQ(r[0].path, (std::vector<std::string>{"s1", "a2"}));
    EXPECT_EQ(r[0].hops, 1u);
    EXPECT_EQ(r[0].memory_type, "fact");

    // A seed related to another seed is never returned; a memory is listed
    // once however many seeds reach it.
    EXPECT_EQ(ids_of(expand({"s1", "a2"}, 10)), (std::vector<std::string>{"d1", "a3", "a1"}));
}

TEST_F(RecallAssociationsStore, FilterRefusalIsNotRetriedAndTwoHopsFollow) {
    add(with_event(at("s", "seed text", "2024-01-01T00:00:00Z", "p"), "e"));
    add(with_entity(with_event(at("a", "bridge memory", "2024-01-02T00:00:00Z", "p"), "e"), "Carol"));
    add(with_entity(at("x", "far memory", "2024-01-03T00:00:00Z", "p"), "Carol"));
    add(with_event(at("q", "other project", "2024-01-04T00:00:00Z", "q"), "e"));
    ms::RecallFilter in_p;
    in_p.project = "p";
    auto r = expand({"s"}, 3, in_p);
    ASSERT_EQ(ids_of(r), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(r[1].relation_kind, "indirect");
    EXPECT_EQ(r[1].hops, 2u);
    EXPECT_EQ(r[1].via_memory_id, "a");
    EXPECT_EQ(r[1].via_preview, "bridge memory");
    EXPECT_EQ(r[1].path, (std::vector<std::string>{"s", "a", "x"}));
    EXPECT_EQ(r[1].explanation, "间接关联（2 跳）：由「seed text」—同一次经历→ 「bridge memory」—共享实体→ 此记忆");
    // A limit the first hop fills leaves no room for the second.
    EXPECT_EQ(ids_of(expand({"s"}, 1, in_p)), (std::vector<std::string>{"a"}));
}

TEST_F(RecallAssociationsStore, QueuesOneHopRecordLinksAsEdges) {
    add(with_event(at("s", "seed", "2024-01-01T00:00:00Z"), "e"));
    add(with_entity(with_event(at("a", "bridge", "2024-01-02T00:00:00Z"), "e"), "Carol"));
    add(with_entity(at("x", "far", "2024-01-03T00:00:00Z"), "Carol"));
    // Without a graph nothing is queued.
    EXPECT_EQ(expand({"s"}, 3).size(), 2u);
    EXPECT_EQ(queued(), 0u);

    FakeGraph* graph = install_graph();
    EXPECT_EQ(expand({"s"}, 3).size(), 2u);
    auto edges = queued_edges();
    ASSERT_EQ(edges.size(), 1u);  // the two-hop link is not queued
    EXPECT_EQ(edges[0].source_id, "s");
    EXPECT_EQ(edges[0].target_id, "a");
    EXPECT_EQ(edges[0].edge_type, EdgeType::SameEvent);
    EXPECT_EQ(edges[0].weight, 1.0f);

    // The write-back hands them to the graph.
    ms::flush_read_side_effects(*store_);
    ASSERT_EQ(graph->added.size(), 1u);
    EXPECT_EQ(graph->added[0].source_id, "s");
    EXPECT_EQ(graph->added[0].edge_type, EdgeType::SameEvent);
}

TEST_F(RecallAssociationsStore, KindGroupsInRankOrderQueueTheirWeights) {
    Memory seed = with_entity(with_event(at("s", "edit main.rs", "2024-01-01T10:00:00Z"), "e"), "Carol");
    seed.source_ids = {"src"};
    add(seed);
    add(with_event(at("a", "alpha", "2024-01-05T00:00:00Z"), "e"));
    add(with_entity(at("b", "beta", "2024-01-06T00:00:00Z"), "Carol"));
    add(at("c", "read main.rs", "2024-01-07T00:00:00Z"));
    add(at("src", "origin", "2024-01-08T00:00:00Z"));
    add(at("q", "gamma", "2024-01-01T10:03:00Z"));  // same project and hour
    install_graph();

    auto r = expand({"s"}, 10);
    EXPECT_EQ(ids_of(r), (std::vector<std::string>{"a", "src", "b", "c", "q"}));
    struct Want {
        const char* target;
        EdgeType type;
        float weight;
    };
    const Want want[] = {{"a", EdgeType::SameEvent, 1.0f},       {"src", EdgeType::DerivedFrom, 0.5f},
                         {"b", EdgeType::SharedEntity, 1.0f / 3}, {"c", EdgeType::SharedArtifact, 0.25f},
                         {"q", EdgeType::SameEventAuto, 0.2f}};
    auto edges = queued_edges();
    ASSERT_EQ(edges.size(), std::size(want));
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].source_id, "s");
        EXPECT_EQ(edges[i].target_id, want[i].target);
        EXPECT_EQ(edges[i].edge_type, want[i].type) << want[i].target;
        EXPECT_EQ(edges[i].weight, want[i].weight) << want[i].target;
    }
}

TEST_F(RecallAssociationsStore, LargeGroupRanksLeastSimilarFirstBeyondTheKeptHead) {
    // Forty members of the seed's event, every one sharing at least one word
    // with it (so no rank is decided by an empty overlap), with many equal
    // similarities: the order is by similarity, equal ones in derivation
    // (here insertion) order, on the first walk and on a later one that
    // reads the first ranks from the tables, and past those ranks too.
    std::vector<std::string> want = add_event_group(40, 4);
    want.resize(30);
    EXPECT_EQ(ids_of(expand({"s"}, 30)), want);
    EXPECT_EQ(ids_of(expand({"s"}, 30)), want);
}

TEST_F(RecallAssociationsStore, HeadsKeptForOneLimitRankWalksOfAnyOtherAlike) {
    // The tables keep a group's first ranks as far as the walk that made
    // them read. Walks of other limits, some refusing every other member
    // (so they read ranks past their own limit, and past any kept head),
    // run one after another on the same tables and again after a write
    // made them anew: each must give the first members of the plain order
    // that it accepts.
    const std::vector<std::string> order = add_event_group(60, 4, 2);
    ms::RecallFilter in_p;
    in_p.project = "p";
    auto want = [&](size_t limit, bool only_p) {
        std::vector<std::string> out;
        for (const std::string& id : order)
            if (out.size() < limit && (!only_p || (std::stoul(id.substr(1)) - 10000) % 2 != 1)) out.push_back(id);
        return out;
    };
    const std::pair<size_t, bool> walks[] = {{3, false}, {6, false}, {2, false}, {6, true},  {3, true},
                                             {12, true}, {16, false}, {20, true}, {5, false}, {30, true}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& [limit, only_p] : walks)
            EXPECT_EQ(ids_of(expand({"s"}, limit, only_p ? in_p : ms::RecallFilter{})), want(limit, only_p))
                << "round " << round << ", limit " << limit << (only_p ? " in p" : "");
        add(at("late", "a memory of another event", "2024-03-01T00:00:00Z"));
    }
}

TEST_F(RecallAssociationsStore, GroupOfThousandsRanksTheSameFromItsKeptPreviews) {
    // So many members that their kept preview terms fill several of the
    // tables' blocks: every list, wherever it landed, must still be the
    // member's own, on the walk that keeps them and on the one that reads
    // them back. Up to 12 words of their own keep each whole text within
    // the 120-character preview.
    std::vector<std::string> want = add_event_group(1500, 12);
    want.resize(40);
    EXPECT_EQ(ids_of(expand({"s"}, 40)), want);
    EXPECT_EQ(ids_of(expand({"s"}, 40)), want);
}

TEST_F(RecallAssociationsStore, LongSeedRanksItsGroupAsTheWordSetsCompare) {
    // A seed of hundreds of words against members that each share a few of
    // them, drawn from all over the seed: every shared word must count, or
    // the order moves. Wanted: the plain word-set comparison of each
    // member's preview with the seed, equal ones in insertion order.
    std::string seed_text;
    for (size_t w = 0; w < 600; ++w) seed_text += "s" + std::to_string(w * 7919 % 100003) + " ";
    add(with_event(at("s", seed_text, "2024-01-01T00:00:00Z"), "e"));
    const auto seed_terms = ms::content_term_set(seed_text);
    std::vector<std::pair<float, std::string>> members;
    for (size_t i = 0; i < 60; ++i) {
        std::string text;
        for (size_t k = 0; k < 1 + i % 4; ++k) text += "s" + std::to_string((i * 37 + k * 131) % 600 * 7919 % 100003) + " ";
        for (size_t k = 0; k < 1 + i % 5; ++k) text += "o" + std::to_string(i) + "x" + std::to_string(k) + " ";
        const std::string id = "m" + std::to_string(10000 + i);
        Memory m = with_event(at(id, text, "2024-01-01T00:00:00Z"), "e");
        m.created_at = m.updated_at = m.last_accessed =
            *datetime::add_seconds(m.created_at, 3600 * static_cast<int64_t>(i + 48));
        add(m);
        members.emplace_back(ms::term_set_jaccard(seed_terms, ms::content_term_set(ms::preview_chars(text, 120))), id);
    }
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> want;
    for (size_t i = 0; i < 40; ++i) want.push_back(members[i].second);
    EXPECT_EQ(ids_of(expand({"s"}, 40)), want);
    EXPECT_EQ(ids_of(expand({"s"}, 40)), want);
}

TEST_F(RecallAssociationsStore, PreviewsKeptForOneSeedRankAnothersGroup) {
    // Two seeds of one event with words of their own, and members sharing
    // words with both: the previews kept while one seed's group is ranked
    // serve the other's, whose words are partly new to the tables. Each
    // order must still be the plain word-set comparison, walked in either
    // order, and again on tables made anew after a write.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"s", "alpha beta gamma delta epsilon zeta"}, {"t", "eta theta iota kappa lambda beta"}};
    std::vector<std::pair<std::string, std::string>> all = seeds;
    for (size_t i = 0; i < 50; ++i) {
        std::string text;
        for (size_t k = 0; k < 1 + i % 3; ++k) text += std::string(k % 2 ? "alpha " : "delta ");
        for (size_t k = 0; k < i % 4; ++k) text += std::vector<std::string>{"eta", "theta", "iota", "kappa"}[(i + k) % 4] + " ";
        for (size_t k = 0; k < 1 + i % 5; ++k) text += "o" + std::to_string(i) + "x" + std::to_string(k) + " ";
        all.emplace_back("m" + std::to_string(10000 + i), text);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        Memory m = with_event(at(all[i].first, all[i].second, "2024-01-01T00:00:00Z"), "e");
        m.created_at = m.updated_at = m.last_accessed =
            *datetime::add_seconds(m.created_at, 3600 * static_cast<int64_t>(i + 48));
        add(m);
    }
    auto want_for = [&](const std::pair<std::string, std::string>& seed) {
        const auto seed_terms = ms::content_term_set(seed.second);
        std::vector<std::pair<float, std::string>> members;
        for (const auto& [id, text] : all)
            if (id != seed.first)
                members.emplace_back(
                    ms::term_set_jaccard(seed_terms, ms::content_term_set(ms::preview_chars(text, 120))), id);
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> want;
        for (size_t i = 0; i < 30; ++i) want.push_back(members[i].second);
        return want;
    };
    EXPECT_EQ(ids_of(expand({"s"}, 30)), want_for(seeds[0]));
    EXPECT_EQ(ids_of(expand({"t"}, 30)), want_for(seeds[1]));
    add(at("late", "a memory of another event", "2024-02-01T00:00:00Z"));
    EXPECT_EQ(ids_of(expand({"t"}, 30)), want_for(seeds[1]));
    EXPECT_EQ(ids_of(expand({"s"}, 30)), want_for(seeds[0]));
}

TEST_F(RecallAssociationsStore, StoredLogicalEdgesTakeTheTail) {
    add(with_event(at("s", "the seed memory", "2024-01-01T00:00:00Z"), "e"));
    add(with_event(at("a", "one", "2024-01-02T00:00:00Z"), "e"));
    add(with_event(at("b", "two", "2024-01-03T00:00:00Z"), "e"));
    add(at("l1", "logical one", "2024-01-04T00:00:00Z"));
    add(at("l2", "logical two", "2024-01-05T00:00:00Z"));
    add(at("r", "related", "2024-01-06T00:00:00Z"));
    FakeGraph* graph = install_graph();
    graph->edges = {edge("s", "r", EdgeType::RelatedTo), edge("x", "y", EdgeType::Cause),
                    edge("s", "l1", EdgeType::Cause, 0.756f), edge("l2", "s", EdgeType::Temporal),
                    edge("s", "a", EdgeType::Facilitate)};
    auto r = expand({"s"}, 3);
    ASSERT_EQ(ids_of(r), (std::vector<std::string>{"a", "l1", "l2"}));
    EXPECT_EQ(r[1].relation_kind, "cause");
    EXPECT_EQ(r[1].explanation, "图存储既有边（符号层推导边，因果，权重 0.76）：由「the seed memory」经此关系连到本记忆");
    EXPECT_EQ(r[2].via_memory_id, "s");
    EXPECT_EQ(r[2].path, (std::vector<std::string>{"s", "l2"}));
}

TEST_F(RecallAssociationsStore, TimingLineOnlyForExactlyOne) {
    add(at("s", "seed", "2024-01-01T00:00:00Z"));
    for (const char* value : {"true", "1"}) {
        test::ScopedEnv timing("QVZ_TIMING", value);
        testing::internal::CaptureStderr();
        expand({"s"}, 3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[QVZ·计时] expand_associations 候选种子=1 库=1 ") != std::string::npos,
                  std::string(value) == "1")
            << err;
    }
}

// ---------------------------------------------------------------------------
// Record association queries

TEST_F(RecallAssociationsStore, ListingHidesGoneExpiredAndInvisibleEnds) {
    auto owned = [](Memory m, const char* user) {
        m.user_id = user;
        return m;
    };
    add(owned(with_event(at("s", "seed", "2024-01-01T00:00:00Z"), "e"), "alice"));
    add(owned(with_event(at("a", "visible", "2024-01-02T00:00:00Z"), "e"), "alice"));
    Memory expired = owned(with_event(at("x", "expired", "2020-01-02T00:00:00Z"), "e"), "alice");
    expired.ttl_days = 1;
    add(expired);
    add(owned(with_event(at("u", "someone else's", "2024-01-03T00:00:00Z"), "e"), "bob"));
    add(owned(with_event(at("gone", "deleted later", "2024-01-04T00:00:00Z"), "e"), "alice"));
    ASSERT_TRUE(ms::delete_memory(*store_, "gone"));

    auto rows = ms::list_record_associations(*store_, "s", std::nullopt, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(row_summary(*rows), (std::vector<std::string>{"same_event:a", "same_event:u"}));
    // Alice sees the seed but not Bob's memory; Bob does not see the seed.
    rows = ms::list_record_associations(*store_, "s", ms::CallerScope{std::string("alice"), std::nullopt}, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(row_summary(*rows), (std::vector<std::string>{"same_event:a"}));
    EXPECT_TRUE(ms::list_record_associations(*store_, "s", ms::CallerScope{std::string("bob"), std::nullopt}, false)->empty());
    EXPECT_TRUE(ms::list_record_associations(*store_, "nobody", std::nullopt, false)->empty());

    auto all = *ms::list_record_associations(*store_, "s", std::nullopt, false);
    EXPECT_EQ(ms::filter_relations_by_kind(all, std::nullopt).size(), 2u);
    EXPECT_TRUE(ms::filter_relations_by_kind(all, std::string("shared_entity")).empty());
}

TEST_F(RecallAssociationsStore, GenericEntitiesSortedAndLabelled) {
    for (int i = 0; i < 7; ++i) {
        Memory m = at("m" + std::to_string(i), "x", "2024-01-01T00:00:00Z");
        if (i < 5) m = with_entity(std::move(m), "Zed", EntityKind::Place);
        if (i < 5) m = with_entity(std::move(m), "Amy");
        add(m);
    }
    auto g = ms::generic_entities(*store_);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->size(), 2u);
    EXPECT_EQ((*g)[0].name, "Amy");  // equal counts: by name
    EXPECT_EQ(ms::generic_entity_labels(*g),
              (std::vector<std::string>{"`Amy`(person, 5/7=71%)", "`Zed`(place, 5/7=71%)"}));
    EXPECT_EQ(ms::generic_entity_labels({{"n", EntityKind::Other, 12, 40}, {"z", EntityKind::Thing, 0, 0}}),
              (std::vector<std::string>{"`n`(other, 12/40=30%)", "`z`(thing, 0/0=0%)"}));
}

}  // namespace recall_associations_test
