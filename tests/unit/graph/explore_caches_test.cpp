// Association exploration keeps what its walks compute (posting lists,
// the first rows of relation orders, preview terms) for the requests that
// follow. These tests walk a generated store of realistic notes twice and
// compare every answer of the second round, made from what the first left
// behind, with the answers of a store opened afresh on the same files: whole
// answers, every node with its source, relation, explanation and score
// bits, every edge, the counters. A stored graph holds logical edges among
// many record edges.
//
// Creation times are fixed dates (automatic same-hour peers follow them);
// last accesses are whole hours plus half an hour back from now, so the age
// decay gives the same scores for the whole test.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "graph/association_explore.hpp"
#include "graph/graph_service.hpp"
#include "memory_fixtures.hpp"
#include "realistic_notes.hpp"
#include "store/graph_store.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace rn = qvz::realistic_notes;

namespace {

constexpr size_t kMemories = 3000;

std::vector<memory_types::Memory> generated_store() {
    std::mt19937_64 rng(38);
    const auto now = datetime::now_utc();
    const auto epoch = *datetime::parse_rfc3339("2025-03-01T00:00:00Z");
    std::vector<memory_types::Memory> list;
    for (size_t i = 0; i < kMemories; ++i) {
        memory_types::Memory m;
        m.id = fmt::format("exp-{:05}", i);
        m.content = rng() % 40 == 0 && i > 0 ? list[rng() % i].content : rn::note(11, i);
        m.project = fmt::format("proj-{}", rng() % 4);
        m.importance = static_cast<uint8_t>(rng() % 11);
        m.topological_depth = static_cast<float>(rng() % 4) * 0.25f;
        // A note every two minutes: a few dozen share a project and hour.
        m.created_at = m.updated_at = *datetime::add_seconds(epoch, static_cast<int64_t>(i) * 120);
        m.last_accessed = *datetime::add_seconds(now, -static_cast<int64_t>(rng() % 2000) * 3600 - 1800);
        switch (rng() % 12) {
            case 0: m.memory_type = memory_types::MemoryType::Preference; break;
            case 1: m.memory_type = memory_types::MemoryType::Decision; break;
            case 2: m.memory_type = memory_types::MemoryType::CodeContext; break;
            case 3:
                m.memory_type = memory_types::MemoryType::Synthesis;
                m.confidence = static_cast<float>(rng() % 100) / 100.0f;
                for (int k = 0; k < 3 && i > 0; ++k) m.source_ids.push_back(fmt::format("exp-{:05}", rng() % i));
                break;
            default: break;
        }
        if (rng() % 5 == 0) m.event_id = fmt::format("evt-{}", i / 7);
        if (rng() % 3 == 0)
            m.entities.push_back({std::string(rn::pick(rn::kPeople, rng)), memory_types::EntityKind::Person});
        if (rng() % 4 == 0)
            m.entities.push_back({std::string(rn::pick(rn::kComponents, rng)), memory_types::EntityKind::Thing});
        if (rng() % 9 == 0) m.tags.push_back(std::string(rn::pick(rn::kComponents, rng)));
        if (rng() % 30 == 0) m.version_history.push_back({1, rn::note(12, i), m.created_at, std::nullopt});
        if (rng() % 60 == 0) m.ttl_days = 1;
        list.push_back(std::move(m));
    }
    return list;
}

// Logical edges the stored walk reports, among many record edges it passes
// over.
std::vector<graph_store::MemoryEdge> generated_edges() {
    using graph_store::EdgeType;
    std::mt19937_64 rng(83);
    constexpr EdgeType kLogical[] = {EdgeType::Cause, EdgeType::Temporal, EdgeType::Constraint, EdgeType::Facilitate,
                                     EdgeType::Coordinate};
    constexpr EdgeType kRecord[] = {EdgeType::SameEvent, EdgeType::SharedEntity, EdgeType::SharedArtifact,
                                    EdgeType::SameEventAuto};
    std::vector<graph_store::MemoryEdge> edges;
    for (size_t i = 0; i < 4000; ++i) {
        const bool logical = i % 8 == 0;
        const EdgeType t = logical ? kLogical[rng() % 5] : kRecord[rng() % 4];
        edges.push_back(graph_store::new_edge(fmt::format("exp-{:05}", rng() % kMemories),
                                              fmt::format("exp-{:05}", rng() % kMemories), t,
                                              static_cast<float>(rng() % 100) / 100.0f));
    }
    return edges;
}

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

std::string answer_line(const association_explore::AssociationExploreResponse& r) {
    std::string line = fmt::format("root={} depth={} width={} expanded={} interrupted={} weak={} bypass={}",
                                   r.root.value_or("-"), r.depth, r.width, r.total_expanded, r.interrupted,
                                   r.weak_match, r.semantic_bypass);
    for (const auto& n : r.nodes)
        line += fmt::format(" | {} {} {} {:08x} {:08x} {:016x} ev={} rel={} why={}", n.id, n.depth, n.source,
                            std::bit_cast<uint32_t>(n.score), std::bit_cast<uint32_t>(n.score_norm),
                            text::fnv1a64(n.content), opt(n.evidence), opt(n.relation), opt(n.why));
    for (const auto& e : r.edges)
        line += fmt::format(" | {}->{} {:08x} ev={} rel={}", e.from, e.to, std::bit_cast<uint32_t>(e.score),
                            opt(e.evidence), opt(e.relation));
    return line;
}

struct Walk {
    std::optional<std::string> query;
    std::optional<std::string> id;
    uint8_t depth;
    uint8_t width;
};

std::vector<Walk> walks() {
    std::vector<Walk> out;
    for (const char* q : {"auth service timeout after 30s", "支付网关的连接池耗尽怎么修复", "billing api",
                          "what did Priya fix in the cache layer", "main.rs config.toml", "zzqxv nothing-holds-this",
                          "redis cluster 缓存命中率下降"})
        out.push_back({std::string(q), std::nullopt, 4, 3});
    out.push_back({rn::note(11, 17), std::nullopt, 3, 2});
    for (const char* id : {"exp-00010", "exp-01234", "exp-02999", "exp-00007"})
        out.push_back({std::nullopt, std::string(id), 4, 3});
    out.push_back({std::nullopt, std::string("exp-00500"), 2, 1});
    return out;
}

std::vector<std::string> answers(memory_store::MemoryStore& store) {
    std::vector<std::string> out;
    for (const Walk& w : walks()) {
        auto r = association_explore::explore_body(store, w.query, w.id, w.depth, w.width, nullptr, std::nullopt,
                                                   std::nullopt);
        out.push_back(fmt::format("{}|{}", w.query ? *w.query : "@" + *w.id, answer_line(r)));
    }
    return out;
}

std::shared_ptr<memory_store::MemoryStore> open_generated(const std::filesystem::path& dir,
                                                          const std::string& memories_json) {
    EXPECT_TRUE(persistence_json::write_file_atomic_locked(dir / "memories.json", memories_json));
    auto store = test::open_store_quietly(dir);
    if (store) graph_service::install_graph(*store, dir.string(), generated_edges());
    return store;
}

void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& want, std::string_view what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && ++differing <= 3)
            ADD_FAILURE() << what << "\nwant: " << want[i] << "\n got: " << got[i];
    EXPECT_EQ(differing, 0u) << what;
}

TEST(ExploreCaches, LaterWalksAnswerAsAFreshStore) {
    const std::string memories_json = persistence_json::memories_to_json_array(generated_store());
    test::TempDir used_dir, fresh_dir;
    auto used = open_generated(used_dir.path(), memories_json);
    auto fresh = open_generated(fresh_dir.path(), memories_json);
    ASSERT_TRUE(used && fresh);

    // The walks are compared whole: none may stop at its time budget, which
    // a sanitizer build on a loaded machine can reach.
    association_explore::set_walk_budget(std::chrono::hours(1));
    struct RestoreBudget {
        ~RestoreBudget() { association_explore::set_walk_budget(std::chrono::seconds(10)); }
    } restore_budget;
    testing::internal::CaptureStderr();
    const auto first = answers(*used);
    const auto again = answers(*used);
    const auto cold = answers(*fresh);
    testing::internal::GetCapturedStderr();

    // The walks reach records, symbolic edges and recall hits at every depth.
    size_t record = 0, symbolic = 0, expanded = 0;
    for (const std::string& line : first) {
        for (size_t at = 0; (at = line.find(" record ", at)) != std::string::npos; ++at) ++record;
        for (size_t at = 0; (at = line.find(" symbolic ", at)) != std::string::npos; ++at) ++symbolic;
        for (size_t at = 0; (at = line.find(" expanded ", at)) != std::string::npos; ++at) ++expanded;
    }
    EXPECT_GT(record, 20u);
    EXPECT_GT(symbolic, 0u);
    EXPECT_GT(expanded, 50u);
    expect_same(first, cold, "first walks");
    expect_same(again, cold, "walks over kept lists and orders");
}

}  // namespace
