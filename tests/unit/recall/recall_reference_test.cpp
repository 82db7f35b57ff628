// Rankings on a generated store of realistic developer notes against a
// recorded reference: for many queries (English, Chinese, mixed, rare and
// common words, words no memory holds, the empty query) and several filters,
// the fast, deep and fused paths and association exploration give the same
// ids in the same order with the same score bits as the recording.
//
// The recording is tests/fixtures/recall/reference_rankings.txt. Setting
// QVZ_WRITE_RECALL_REFERENCE=<file> writes the current answers there instead
// of comparing: do that only for a change that is meant to alter rankings.
//
// Ages are whole hours plus half an hour back from now, so the age decay
// (whole hours since the last access) gives the same scores whenever the
// test runs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "graph/association_explore.hpp"
#include "memory_fixtures.hpp"
#include "realistic_notes.hpp"
#include "recall/deep_recall.hpp"
#include "recall/fast_recall.hpp"
#include "recall/recall_entry.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace rn = qvz::realistic_notes;

namespace {

constexpr size_t kMemories = 4000;
constexpr std::string_view kCategories[] = {"承载基础", "刚性法则", "依附关联", "愉悦表达", "陷溺困境"};

std::vector<memory_types::Memory> generated_store() {
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::mt19937_64 rng(46);
    const auto now = datetime::now_utc();
    std::vector<memory_types::Memory> list;
    for (size_t i = 0; i < kMemories; ++i) {
        memory_types::Memory m;
        m.id = fmt::format("ref-{:05}", i);
        // Some notes are stored twice under another id, some are short.
        m.content = rng() % 40 == 0 && i > 0 ? list[rng() % i].content : rn::note(7, i);
        if (rng() % 50 == 0) m.content = std::string(rn::pick(rn::kComponents, rng));
        m.project = rng() % 6 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("proj-{}", rng() % 4));
        m.importance = static_cast<uint8_t>(rng() % 11);
        m.topological_depth = static_cast<float>(rng() % 4) * 0.25f;
        const int64_t hours = static_cast<int64_t>(rng() % 2000);
        m.last_accessed = *datetime::add_seconds(now, -hours * 3600 - 1800);
        m.created_at = m.updated_at = *datetime::add_seconds(m.last_accessed, -static_cast<int64_t>(rng() % 100'000));
        switch (rng() % 10) {
            case 0: m.memory_type = memory_types::MemoryType::Preference; break;
            case 1: m.memory_type = memory_types::MemoryType::Decision; break;
            case 2:
                m.memory_type = memory_types::MemoryType::Synthesis;
                if (rng() % 2) m.confidence = static_cast<float>(rng() % 100) / 100.0f;
                break;
            default: break;
        }
        if (rng() % 5 != 0) {
            m.luoshu_vector = encoder->encode(m.content);
            m.bagua_index = static_cast<uint8_t>(rng() % 8);
        }
        if (rng() % 4 == 0) m.bagua_category = std::string(kCategories[rng() % 5]);
        if (rng() % 8 == 0) m.tags.push_back(std::string(rn::pick(rn::kComponents, rng)));
        if (rng() % 16 == 0) m.tags.push_back("Billing-API");
        // A few have run out of time to live.
        if (rng() % 60 == 0) {
            m.ttl_days = 1;
            m.created_at = *datetime::add_seconds(now, -10 * 86400);
        }
        if (rng() % 5 == 0) m.event_id = fmt::format("evt-{}", i / 5);
        list.push_back(std::move(m));
    }
    return list;
}

std::vector<std::string> queries() {
    std::vector<std::string> q = {
        "",
        "   ",
        "auth service timeout after 30s",
        "billing api",
        "the",
        "api",
        "a",
        "zzqxv nothing-holds-this",
        "量子纠缠",
        "接口超时",
        "认证服务 出现 死锁",
        "支付网关的连接池耗尽怎么修复",
        "redis cluster 缓存命中率下降",
        "QVZ-1042",
        "QVZ-7311 Priya",
        "what did Priya fix in the billing api",
        "ModuleNotFoundError: No module named 'yaml'",
        "TypeError: cannot read properties of undefined",
        "I usually prefer refactored code in the cache layer",
        "我不喜欢暗色主题，我习惯用浅色主题",
        "decision on config loader 决定",
        "配置 架构 依赖 偏好 错误 bug",
        "main.rs config.toml Cargo.toml",
        "e0502",
        "timeout",
        "500",
        "cache",
        "billing-api",
        "works locally but not in CI",
        "上线前必须处理",
        "k8s deployment OOMKilled at 512Mi 只在生产环境出现",
    };
    // Whole notes as queries, as association exploration sends them.
    for (uint64_t i : {3u, 17u, 250u, 1999u}) q.push_back(rn::note(7, i));
    q.push_back(rn::note(8, 5));
    return q;
}

using qvz::test::ranked;

// The nodes the walk's recalls found, with their scores. The record and
// symbolic neighbours it adds come from association tables whose ties are
// not ordered, so they are left out.
std::string explored(const association_explore::AssociationExploreResponse& r) {
    std::string line = fmt::format("root={}", r.root.value_or("-"));
    for (const auto& n : r.nodes)
        if (n.source == "root" || n.source == "expanded")
            line += fmt::format(" {}:{}:{:08x}", n.id, n.depth, std::bit_cast<uint32_t>(n.score));
    return line;
}

std::vector<std::string> answers(ms::MemoryStore& store) {
    std::vector<std::string> out;
    const auto qs = queries();
    struct Case {
        const char* name;
        ms::RecallFilter filter;
    };
    std::vector<Case> cases;
    auto with_limit = [](uint64_t n) {
        ms::RecallFilter f;
        f.limit = n;
        f.read_only = true;
        return f;
    };
    cases.push_back({"top5", with_limit(5)});
    cases.push_back({"top1", with_limit(0)});
    cases.push_back({"top40", with_limit(40)});
    {
        ms::RecallFilter f = with_limit(10);
        f.project = "proj-2";
        cases.push_back({"project", std::move(f)});
    }
    {
        ms::RecallFilter f = with_limit(10);
        f.min_importance = 8;
        f.memory_type = memory_types::MemoryType::Fact;
        cases.push_back({"important-facts", std::move(f)});
    }
    {
        ms::RecallFilter f = with_limit(10);
        f.tags = {"Billing-API"};
        cases.push_back({"tagged", std::move(f)});
    }
    {
        ms::RecallFilter f = with_limit(10);
        f.no_state_bias = true;
        f.lexical_text = "cache layer 缓存层";
        cases.push_back({"verified", std::move(f)});
    }
    for (const std::string& q : qs) {
        for (const Case& c : cases)
            out.push_back(fmt::format("fast|{}|{}|{}", c.name, q, ranked(ms::recall_fast_path(store, q, c.filter))));
        out.push_back(fmt::format("deep|{}|{}", q, ranked(ms::recall_deep_path(store, q, with_limit(10), 1))));
    }
    // Fused requests write their hits back, so later answers see the new
    // access times too.
    const auto backends = ms::make_recall_backends();
    for (size_t i = 0; i < qs.size(); i += 3) {
        ms::RecallRequest req;
        req.raw_query = qs[i];
        req.top_k = 10;
        out.push_back(fmt::format("fused|{}|{}", qs[i], ranked(ms::run_recall_request(store, backends, req))));
    }
    for (const char* q : {"auth service timeout after 30s", "支付网关的连接池耗尽怎么修复", "billing api", "zzqxv"}) {
        auto r = association_explore::explore_body(store, std::string(q), std::nullopt, 4, 3, nullptr, std::nullopt,
                                                   std::nullopt);
        out.push_back(fmt::format("explore|{}|{}", q, explored(r)));
    }
    for (const char* id : {"ref-00010", "ref-03000"}) {
        auto r = association_explore::explore_body(store, std::nullopt, std::string(id), 3, 2, nullptr, std::nullopt,
                                                   std::nullopt);
        out.push_back(fmt::format("explore-id|{}|{}", id, explored(r)));
    }
    return out;
}

TEST(RecallReference, RankingsMatchTheRecording) {
    test::TempDir dir;
    ASSERT_TRUE(persistence_json::write_file_atomic_locked(
        dir.path() / "memories.json", persistence_json::memories_to_json_array(generated_store())));
    auto store = test::open_store_quietly(dir.path());
    ASSERT_TRUE(store);

    testing::internal::CaptureStderr();
    const std::vector<std::string> got = answers(*store);
    testing::internal::GetCapturedStderr();

    if (const char* out = std::getenv("QVZ_WRITE_RECALL_REFERENCE")) {
        std::ofstream f(out, std::ios::binary);
        for (const std::string& line : got) f << line << '\n';
        GTEST_SKIP() << "reference written to " << out;
    }
    std::ifstream f(std::string(qvz::test::fixtures_dir()) + "/recall/reference_rankings.txt", std::ios::binary);
    ASSERT_TRUE(f.good());
    std::vector<std::string> want;
    for (std::string line; std::getline(f, line);) want.push_back(line);
    ASSERT_EQ(got.size(), want.size());
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && ++differing <= 5) ADD_FAILURE() << "want: " << want[i] << "\n got: " << got[i];
    EXPECT_EQ(differing, 0u);
}

}  // namespace
