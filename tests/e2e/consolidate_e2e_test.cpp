// The real quillstack-server answering POST /v1/memories/consolidate: the
// reader's refusals, one synthesis over overlapping memories (never twice
// for the same members), nothing with --disable-synthesis, the background
// cycle's lines, and the token-mode refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "graph/graph_files.hpp"
#include "store/persistence/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using qvz::test::http_request;
using qvz::test::TempDir;

namespace {

using Server = qvz::test::ServerProcess;

class ConsolidateServer : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(src_); }

    std::optional<Server> start(std::vector<std::string> extra_args = {}, std::vector<std::string> extra_env = {}) {
        return start_in(home_.path(), std::move(extra_args), std::move(extra_env));
    }
    // A server with the home `home`, serving its `proj` folder.
    static std::optional<Server> start_in(const fs::path& home, std::vector<std::string> extra_args = {},
                                          std::vector<std::string> extra_env = {}) {
        fs::create_directories(home / "proj");
        auto env = qvz::test::private_server_env(home);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The regulator's first pass moves the synthesis settings; these tests
        // fix them.
        std::vector<std::string> args = {"--src-dir", (home / "proj").string(), "--daemon", "--disable-dao-regulator"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return qvz::test::start_http_server({.args = args, .env = env, .cwd = home, .log = home / "server.log"});
    }

    static qvz::test::HttpResponse consolidate(const Server& s, const std::string& body,
                                               const qvz::test::Headers& headers = {}) {
        return http_request(s.port, "POST", "/v1/memories/consolidate", headers, body,
                            std::string("application/json"));
    }

    static bool remember(const Server& s, const std::string& content) {
        qvz::json::Value args = qvz::json::Value::object();
        args.set("content", content);
        qvz::json::Value params = qvz::json::Value::object();
        params.set("name", "remember");
        params.set("arguments", std::move(args));
        qvz::json::Value req = qvz::json::Value::object();
        req.set("jsonrpc", "2.0");
        req.set("id", 1);
        req.set("method", "tools/call");
        req.set("params", std::move(params));
        auto r = http_request(s.port, "POST", "/mcp", {}, qvz::json::to_string(req), std::string("application/json"));
        return r.status == 200 && r.body.find("已记住") != std::string::npos;
    }

    // Five shared words and three of its own: pairwise Jaccard 5/11, close
    // enough to link, not close enough to be merged as a near-duplicate.
    void remember_overlapping(const Server& s) {
        for (const char* own : {"alpha bravo charlie", "delta echo foxtrot", "golf hotel india"})
            ASSERT_TRUE(remember(s, std::string("deploy pipeline uses docker compose ") + own));
    }

    static qvz::json::Value parsed(const qvz::test::HttpResponse& r) {
        auto doc = qvz::json::parse(r.body);
        EXPECT_TRUE(doc.has_value()) << r.body;
        return doc ? *doc : qvz::json::Value();
    }

    TempDir home_;
    fs::path src_ = home_.path() / "proj";
};

TEST_F(ConsolidateServer, RefusesBodiesThatDoNotFitTheRequest) {
    auto s = start();
    ASSERT_TRUE(s);
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {R"({})", "missing field `memories`"},
        {R"({"memories":[{"importance":3}]})", "memories[0]: missing field `content`"},
        {R"({"memories":[{"content":"x","importance":300}]})",
         "memories[0].importance: invalid value: integer `300`, expected u8"},
        {R"({"memories":null})", "memories: invalid type: null, expected a sequence"},
        {R"({"memories":[{"content":"x","tags":null}]})", "memories[0].tags: invalid type: null, expected a sequence"},
        {R"({"memories":[{"content":"x","entities":null}]})", "memories[0].entities: invalid type: null"},
        {R"({"memories":[{"content":"x","entities":[{"name":"n","kind":"animal"}]}]})",
         "memories[0].entities[0].kind: unknown variant `animal`"},
        {R"({"memories":[],"min_cluster":2.5})", "min_cluster: invalid type: floating point `2.5`, expected usize"},
        {R"({"memories":[],"min_cluster":-1})", "min_cluster: invalid value: integer `-1`, expected usize"},
        {R"({"memories":[],"synthesis_similarity":"high"})", "synthesis_similarity: invalid type: string"},
    };
    for (const Case& c : cases) {
        auto r = consolidate(*s, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_TRUE(r.body.starts_with(prefix + c.text)) << r.body;
    }
    // Nulls for the optional texts and an entity without kind are accepted.
    auto ok = consolidate(*s, R"({"memories":[{"content":"x","project":null,"user_id":null,"source_timestamp_ms":null,)"
                              R"("entities":[{"name":"n"},["m","person"]]}],"synthesis_similarity":1})");
    EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(ConsolidateServer, OverlappingMemoriesGiveOneSynthesisOnlyOnce) {
    auto s = start();
    ASSERT_TRUE(s);
    // The pipeline's first tick sees the empty store; on a loaded machine
    // its thread can start after the memories below are written.
    ASSERT_TRUE(qvz::test::eventually(
        [&] { return s->output().find("[QVZ·结晶] 无新增记忆，跳过本轮合成（按需触发）") != std::string::npos; }))
        << s->output();
    remember_overlapping(*s);

    auto first = consolidate(*s, R"({"memories":[]})");
    ASSERT_EQ(first.status, 200) << first.body;
    auto doc = parsed(first);
    EXPECT_EQ(doc.find("stored")->as_u64(), 0u);
    EXPECT_EQ(doc.find("synthesized")->as_u64(), 1u) << first.body;
    EXPECT_EQ(doc.find("total_memories")->as_u64(), 4u);
    ASSERT_EQ(doc.find("synthesis_summaries")->size(), 1u);
    EXPECT_TRUE(doc.find("synthesis_summaries")->get_array()[0].get_string().starts_with("[合成] "));
    EXPECT_EQ(first.body.find("\"stored\""), 1u);  // declared field order

    auto second = consolidate(*s, R"({"memories":[]})");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(parsed(second).find("synthesized")->as_u64(), 0u);
    EXPECT_EQ(parsed(second).find("synthesis_summaries")->size(), 1u);
    ASSERT_EQ(s->stop(), 0);

    // The synthesis is on disk with its lineage.
    const fs::path data = qvz::test::project_data_of(home_.path(), src_);
    std::string files = qvz::test::read_file_if_exists(data / "memories.json").value_or("") +
                        qvz::test::read_file_if_exists(data / "memories.journal.jsonl").value_or("");
    EXPECT_NE(files.find("synthesized"), std::string::npos);
    EXPECT_NE(files.find("synthesis"), std::string::npos);
    EXPECT_TRUE(files.find("recursive_synthesis") != std::string::npos ||
                files.find("luoshu_recursive_compose") != std::string::npos);
    // Its sources are linked to it in the graph files.
    const std::string edges = qvz::test::read_file_if_exists(data / "graph_edges.json").value_or("") +
                              qvz::test::read_file_if_exists(data / "graph_edges.journal.jsonl").value_or("");
    EXPECT_NE(edges.find("synthesizes_from"), std::string::npos) << edges;

    const std::string log = s->output();
    EXPECT_NE(log.find("[QVZ·结晶] 后台流水线已启动 (间隔=300s, 批大小=100, 阈值=3)"), std::string::npos) << log;
    EXPECT_NE(log.find("[QVZ·结晶] 无新增记忆，跳过本轮合成（按需触发）"), std::string::npos) << log;
    EXPECT_NE(log.find("[QVZ·结晶] 收到关闭信号，停止流水线"), std::string::npos) << log;
    EXPECT_NE(log.find("[QVZ·结晶] 流水线已停止。累积统计: 拉取=0, 存储=0, 合成=0"), std::string::npos) << log;
}

// A kill -9 once the write-back has changed the store in memory, once it
// has flushed the products, and right after the answer: after a restart
// every memory answered before is there, every stored lineage edge names
// memories the files hold, and a synthesis the answer reported is on disk
// with its three edges.
TEST_F(ConsolidateServer, AKillDuringTheWriteBackLosesNothingAnswered) {
    for (const std::string step : {"applied", "flushed", "answered"}) {
        SCOPED_TRACE(step);
        TempDir home;
        {
            std::vector<std::string> env;
            if (step != "answered") env.push_back("QVZ_TEST_CONSOLIDATE_ABORT_AT=" + step);
            auto s = start_in(home.path(), {}, env);
            ASSERT_TRUE(s);
            ASSERT_TRUE(qvz::test::eventually([&] {
                return s->output().find("[QVZ·结晶] 无新增记忆，跳过本轮合成（按需触发）") != std::string::npos;
            })) << s->output();
            remember_overlapping(*s);
            auto r = consolidate(*s, R"({"memories":[]})");
            if (step == "answered") {
                ASSERT_EQ(r.status, 200) << r.body;
                ASSERT_EQ(parsed(r).find("synthesized")->as_u64(), 1u) << r.body;
                ::kill(s->pid, SIGKILL);
            }
            EXPECT_EQ(s->wait_exit(), 128 + SIGKILL) << s->output();
        }
        const fs::path data = qvz::test::project_data_of(home.path(), home.path() / "proj");
        auto memories = qvz::persistence_json::load_memories_strict(data);
        ASSERT_TRUE(memories) << memories.error();
        std::set<std::string> ids;
        std::vector<std::string> products;
        size_t sources = 0;
        for (const auto& m : *memories) {
            ids.insert(m.id);
            if (m.memory_type == qvz::memory_types::MemoryType::Synthesis) products.push_back(m.id);
            else sources += m.content.starts_with("deploy pipeline uses docker compose ");
        }
        EXPECT_EQ(sources, 3u);
        // Killed before its answer the run may or may not have reached the
        // files; answered, it has.
        EXPECT_LE(products.size(), 1u);
        if (step != "applied") {
            EXPECT_EQ(products.size(), 1u);
        }
        size_t lineage = 0;
        for (const auto& e : qvz::graph_store::load_graph_edges(data.string(), [](std::string_view) {})) {
            if (e.edge_type != qvz::graph_store::EdgeType::SynthesizesFrom) continue;
            EXPECT_TRUE(ids.contains(e.source_id) && ids.contains(e.target_id)) << e.source_id << " " << e.target_id;
            ++lineage;
        }
        if (step == "answered") {
            EXPECT_EQ(lineage, 3u);
        }

        // The restarted server serves the same store and, asked again,
        // makes the synthesis a killed run did not store, never a second.
        auto s = start_in(home.path());
        ASSERT_TRUE(s);
        auto again = consolidate(*s, R"({"memories":[]})");
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(parsed(again).find("synthesis_summaries")->size(), 1u) << again.body;
        EXPECT_EQ(parsed(again).find("total_memories")->as_u64(), 4u) << again.body;
        EXPECT_EQ(s->stop(), 0);
    }
}

TEST_F(ConsolidateServer, DisabledSynthesisMakesNothing) {
    auto s = start({"--disable-synthesis"});
    ASSERT_TRUE(s);
    remember_overlapping(*s);
    auto r = consolidate(*s, R"({"memories":[]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r).find("synthesized")->as_u64(), 0u);
    ASSERT_EQ(s->stop(), 0);
    const std::string log = s->output();
    EXPECT_NE(log.find("结晶流水线: 未启动（--disable-synthesis，后台线程不创建）"), std::string::npos);
    EXPECT_EQ(log.find("后台流水线已启动"), std::string::npos);
}

TEST_F(ConsolidateServer, TokenModeNeedsAUserAmongTheMemories) {
    auto s = start({}, {"QVZ_API_TOKEN=secret-token"});
    ASSERT_TRUE(s);
    const qvz::test::Headers auth = {{"Authorization", "Bearer secret-token"}};
    auto refused = consolidate(*s, R"({"memories":[{"content":"no owner here"}]})", auth);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"user_required","message":"多租户域下写入记忆必须提供 user_id（记忆必须有归属用户）"})");
    auto ok = consolidate(*s, R"({"memories":[{"content":"mine","user_id":"alice"}]})", auth);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(parsed(ok).find("stored")->as_u64(), 1u);
    EXPECT_EQ(parsed(ok).find("total_memories")->as_u64(), 1u);  // the caller's own memories only
}

}  // namespace
