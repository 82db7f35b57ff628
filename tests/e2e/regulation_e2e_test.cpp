// The real quillstack-server's regulation, health, trust and audit routes:
// the first regulation pass right after start, the health reports and their
// escalation, the trust replies, the exploration log and token mode.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace regulation_e2e_test {

namespace fs = std::filesystem;
using namespace qvz;
using test::http_request;

namespace {

struct ServerRun {
    test::TempDir home;
    fs::path src;
    std::optional<test::ServerProcess> server;

    explicit ServerRun(std::vector<std::string> extra_args, std::vector<std::string> extra_env = {}) {
        src = home / "proj";
        fs::create_directories(src);
        std::vector<std::string> args = {"--src-dir", src.string(), "--mode", "fast"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        auto env = test::private_server_env(home.path());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        auto started =
            test::start_http_server({.args = args, .env = env, .cwd = home.path(), .log = home / "server.log"});
        if (started) server.emplace(std::move(*started));
    }
    uint16_t port() const { return server->port; }
    json::Value get(std::string_view target, int expect = 200, const test::Headers& h = {}) const {
        auto r = http_request(port(), "GET", target, h);
        EXPECT_EQ(r.status, expect) << target << " " << r.body;
        auto v = json::parse(r.body);
        EXPECT_TRUE(v.has_value()) << r.body;
        return v ? *v : json::Value();
    }
    // The heartbeat once the first pass has run.
    json::Value heartbeat() const {
        json::Value hb;
        if (test::eventually([&] {
                json::Value v = get("/v1/health/dao_metrics");
                hb = *v.find("data")->find("regulator_heartbeat");
                return hb.find("run_count")->as_u64().value_or(0) >= 1;
            }))
            return hb;
        ADD_FAILURE() << "no regulation pass";
        return {};
    }
};

std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    if (const auto* o = v.if_object())
        for (const auto& m : *o) out.push_back(m.key);
    return out;
}

std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->get_string() : std::string("<missing>");
}

}  // namespace

TEST(RegulationE2E, FirstPassHealthAndTrustOnAFreshServer) {
    ServerRun run({"--exploration-log", "logs/run.jsonl", "--proxy", "http://alice:s3cret@127.0.0.1:9"},
            {"QVZ_NETWORK_REQUESTS=a||b"});
    ASSERT_TRUE(run.server) << test::read_file_if_exists(run.home / "server.log").value_or("");

    // The first pass runs at once. An empty store: no synthesis frequency,
    // so the minimum cluster is proposed down from 3 to 2.
    const json::Value hb = run.heartbeat();
    EXPECT_EQ(str(hb, "last_action"), "adjust_synthesis_threshold → 2");
    EXPECT_EQ(str(hb, "last_reason"), "合成频率 0.00 次/分钟偏低，合成比率 0.00 偏低。将最小聚类从 3 降低到 2（步长倍率 1.00）");

    const json::Value dao = run.get("/v1/health/dao_metrics");
    EXPECT_EQ(keys_of(dao), (std::vector<std::string>{"data", "ok", "raw"}));
    const json::Value& data = *dao.find("data");
    EXPECT_EQ(data.find("yin_yang_balance")->as_f64(), 100.0);
    EXPECT_EQ(data.find("bagua_balance")->as_f64(), 0.0);
    EXPECT_EQ(str(data, "status"), "healthy");

    // System health: sorted keys with the server's own members among them.
    const json::Value sys = run.get("/v1/health/system");
    const auto keys = keys_of(sys);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (const char* k : {"action_hints", "complexity_budget", "consolidation", "dao_metrics", "data_directory",
                          "degraded", "dev_mode", "lock_busy", "lock_stats", "regulator_heartbeat", "version"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    EXPECT_EQ(json::to_string(*sys.find("consolidation")), R"({"status":"active","supported":true})");
    EXPECT_EQ(keys_of(*sys.find("lock_stats")),
              (std::vector<std::string>{"consolidate", "graph.flush", "mcp.store", "store.health", "store.read",
                                        "store.write", "write_waiters"}));
    const json::Value& budget = *sys.find("complexity_budget");
    EXPECT_EQ(budget.find("max_dependency_depth")->as_u64(), 5u);
    EXPECT_EQ(budget.find("budget_consumed")->as_f64(), static_cast<double>(0.625f));
    // The mode follows the encoder: a fallback with a reason and no LLM
    // setting is "degraded", and its warning escalates on the third build.
    const json::Value& enc = *sys.find("encoder");
    const bool fell_back = str(enc, "mode") == "statistical" && !enc.find("degradation_reason")->is_null();
    EXPECT_EQ(str(sys, "system_mode"), fell_back ? "degraded" : "healthy");
    EXPECT_EQ(sys.find("degraded")->get_bool(), fell_back);
    if (fell_back) {
        // Two builds so far (this one and none before): the detailed
        // report is the third.
        run.get("/v1/health/system");
        const json::Value det = run.get("/v1/health/detailed");
        const json::Value& hint = det.find("health")->find("action_hints")->get_array().at(0);
        EXPECT_EQ(str(hint, "severity"), "action_required");
        EXPECT_TRUE(str(hint, "message").ends_with(" [该告警已持续存在，级别提升]"));
    }

    const json::Value det = run.get("/v1/health/detailed");
    EXPECT_EQ(keys_of(det), (std::vector<std::string>{"catastrophic_events", "coupling_trend", "gc_candidates",
                                                      "health", "pending_user_actions"}));
    EXPECT_EQ(json::to_string(*det.find("catastrophic_events")), "[]");
    EXPECT_EQ(det.find("coupling_trend")->find("total_coupling_events")->as_u64(), 0u);
    EXPECT_FALSE(det.find("coupling_trend")->find("is_worsening")->get_bool());

    const json::Value log = run.get("/v1/captains-log");
    EXPECT_EQ(keys_of(log), (std::vector<std::string>{"project_scope", "raw", "report"}));
    const std::string report = str(log, "report");
    std::string banner;
    for (int i = 0; i < 43; ++i) banner += "═";
    EXPECT_TRUE(report.starts_with(banner + "\n  Kestrix Recall 船长日志\n" + banner + "\n\n")) << report;
    EXPECT_TRUE(report.ends_with("\n" + banner + "\n\n" + banner + "\n")) << report;
    EXPECT_NE(report.find("  记忆总数: 0 条\n  已过期: 0 条\n  类型分布:\n\n━━━ 道同构度 ━━━\n"), std::string::npos);
    // The first pass recorded its threshold step in the audit trail.
    EXPECT_NE(report.find("  审计事件总数: 1 条\n  事件类型分布:\n"), std::string::npos) << report;
    EXPECT_EQ(keys_of(*log.find("raw")), (std::vector<std::string>{"dao_snapshot", "health", "stats"}));

    // Trust replies.
    const json::Value loc = run.get("/v1/trust/data-location");
    EXPECT_EQ(str(loc, "file_size_human"), "0 B");
    EXPECT_FALSE(loc.find("file_exists")->get_bool());
    EXPECT_TRUE(loc.find("last_backup_time")->is_null());
    EXPECT_EQ(str(loc, "storage_backend"), "JSON 文件（本地存储）");
    EXPECT_FALSE(str(loc, "data_directory").empty());
    const json::Value net = run.get("/v1/trust/network-audit");
    const auto& reqs = net.find("requests")->get_array();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].get_string(), "a");
    EXPECT_EQ(reqs[1].get_string(), "");
    EXPECT_EQ(reqs[2].get_string(), "b");
    EXPECT_EQ(net.find("total_network_requests")->as_u64(), reqs.size());
    const json::Value integ = run.get("/v1/trust/audit-integrity");
    EXPECT_EQ(str(integ, "hash_chain_details"), "审计链完整，共 1 条事件");
    EXPECT_TRUE(integ.find("tamper_proof")->get_bool());
    EXPECT_TRUE(integ.find("last_anchor_at")->is_null());

    const json::Value trail = run.get("/v1/audit-trail?limit=abc&event_types=gc_cleanup");
    EXPECT_EQ(json::to_string(trail),
              R"({"events":[],"total":0,"total_all":1,"type_statistics":{"synthesis_threshold_changed":1}})");

    auto un = http_request(run.port(), "POST", "/v1/regulator/unfreeze");
    EXPECT_EQ(un.status, 200);
    EXPECT_EQ(un.body,
              R"({"is_frozen":false,"message":"调节器未处于冻结状态，无需解冻","ok":true,"was_frozen":false})");

    // The exploration log in a folder that did not exist.
    const auto lines = test::read_file_if_exists(run.home / "logs" / "run.jsonl");
    ASSERT_TRUE(lines) << run.server->output();
    const size_t nl1 = lines->find('\n');
    const auto first = json::parse(lines->substr(0, nl1));
    const auto second = json::parse(lines->substr(nl1 + 1, lines->find('\n', nl1 + 1) - nl1 - 1));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"timestamp", "event_type", "experiment_id", "payload"}));
    EXPECT_EQ(str(*first, "event_type"), "experiment_config");
    EXPECT_EQ(str(*second, "event_type"), "sidecar_started");
    const std::string cmd = str(*second->find("payload"), "cmd");
    EXPECT_EQ(cmd.find("s3cret"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("alice"), std::string::npos) << cmd;
    const size_t reg = lines->find("\"event_type\":\"regulate\"");
    ASSERT_NE(reg, std::string::npos) << *lines;
    EXPECT_NE(lines->find(R"("metrics":{"latency_ms":)", reg), std::string::npos);
}

TEST(RegulationE2E, DisabledSynthesisAndAnLlmSetting) {
    ServerRun run({"--disable-synthesis", "--llm-api", "openai:sk-test-0000:gpt-4o-mini"});
    ASSERT_TRUE(run.server) << test::read_file_if_exists(run.home / "server.log").value_or("");
    const json::Value hb = run.heartbeat();
    EXPECT_EQ(str(hb, "last_action"), "no_action");
    EXPECT_TRUE(hb.find("last_reason")->is_null());
    const json::Value sys = run.get("/v1/health/system");
    EXPECT_EQ(json::to_string(*sys.find("consolidation")), R"({"status":"disabled","supported":true})");
    // With an LLM setting in force a fallback encoder does not make the
    // system "degraded".
    EXPECT_NE(str(sys, "system_mode"), "degraded");
    EXPECT_FALSE(sys.find("degraded")->get_bool());
}

// The data location counts the memories the store holds, also those still
// in the journal beside the memory file.
TEST(RegulationE2E, DataLocationCountsEveryStoredMemory) {
    ServerRun run({"--disable-dao-regulator"});
    ASSERT_TRUE(run.server) << test::read_file_if_exists(run.home / "server.log").value_or("");
    for (const char* note : {"the deploy pipeline caches docker layers", "Priya owns the billing retry ticket",
                             "use tabs in the makefile, spaces elsewhere", "staging database resets every sunday"}) {
        const std::string body = std::string(R"({"content":")") + note + R"(","memory_type":"fact"})";
        auto r = http_request(run.port(), "POST", "/v1/memories/remember", {{"Content-Type", "application/json"}}, body);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    const json::Value loc = run.get("/v1/trust/data-location");
    EXPECT_TRUE(loc.find("file_exists")->get_bool());
    EXPECT_EQ(loc.find("memory_count")->as_u64(), 4u);
    // The regulator is switched off: no pass has run.
    const json::Value dao = run.get("/v1/health/dao_metrics");
    EXPECT_EQ(dao.find("data")->find("regulator_heartbeat")->find("run_count")->as_u64(), 0u);
}

TEST(RegulationE2E, TokenModeRefusesOperatorRoutesToUserTokens) {
    ServerRun run({"--disable-dao-regulator"}, {"QVZ_API_TOKEN=tok-123"});
    ASSERT_TRUE(run.server) << test::read_file_if_exists(run.home / "server.log").value_or("");
    const std::string user_token = test::add_user_token(run.home.path(), "tenant");
    ASSERT_TRUE(test::user_token_known(run.port(), user_token));
    const test::Headers auth = {{"Authorization", "Bearer " + user_token}};
    struct Case {
        const char* method;
        const char* target;
        const char* message;
    };
    // The health and trust reports count every tenant's memories and events.
    for (const Case& c : {Case{"GET", "/v1/captains-log", "船长日志仅限本地可信域"},
                          Case{"GET", "/v1/audit-trail", "审计追踪仅限本地可信域"},
                          Case{"POST", "/v1/regulator/unfreeze", "调节器解冻仅限本地可信域"},
                          Case{"GET", "/v1/health/dao_metrics", "道同构度指标仅限本地可信域"},
                          Case{"GET", "/v1/health/system", "系统健康报告仅限本地可信域"},
                          Case{"GET", "/v1/health/detailed", "详细健康报告仅限本地可信域"},
                          Case{"GET", "/v1/trust/data-location", "数据位置报告仅限本地可信域"},
                          Case{"GET", "/v1/trust/audit-integrity", "审计完整性报告仅限本地可信域"}}) {
        auto r = http_request(run.port(), c.method, c.target, auth);
        EXPECT_EQ(r.status, 403) << c.target;
        EXPECT_EQ(r.body, std::string(R"({"error":"admin_only","message":")") + c.message + "\"}") << c.target;
    }
    // The network report names no tenant's data: it answers with the token.
    run.get("/v1/trust/network-audit", 200, auth);

    // The regulator is switched off: its timer still starts, and every
    // pass is skipped without a result line.
    const std::string out = run.server->output();
    EXPECT_NE(out.find("[QVZ·心跳] 调节器心跳已上线，周期 30 分钟（QVZ_REGULATE_INTERVAL_MIN 可调）\n"), std::string::npos);
    EXPECT_EQ(out.find("调节器本轮结果"), std::string::npos) << out;
}

}  // namespace regulation_e2e_test
