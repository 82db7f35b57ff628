// Token mode against the real quillstack-server with every background cycle
// on (synthesis, regulation, graph flushes): alice and bob each consolidate
// their private and session memories, then every report that names no user
// (the health, trust, index and project reports, GET /health and the MCP
// `system_health` tool) is read with the token alone and as bob. No answer
// names alice's ids or texts, counts the whole store or shows its folders:
// each report answers what the caller may read or is refused `admin_only`.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace tenant_reports_e2e_test {
using namespace qvz;

namespace {

constexpr std::string_view kToken = "reports-token-61";

struct Reply {
    int status = 0;
    std::string body;
};

struct Tenant {
    std::string_view user, session;
    std::string_view word;  // in every text of hers and nobody else's
};

constexpr Tenant kAlice{"alice", "sa", "kestrelnine"};
constexpr Tenant kBob{"bob", "sb", "heronfour"};

class ReportsServer {
public:
    ReportsServer() {
        fs::create_directories(home_.path() / "proj");
        bob_token_ = test::add_user_token(home_.path(), "bob");
        auto env = test::private_server_env(home_.path());
        env.push_back(fmt::format("QVZ_API_TOKEN={}", kToken));
        auto started = test::start_http_server({.args = {"--src-dir", (home_.path() / "proj").string()},
                                                .env = env,
                                                .cwd = home_.path(),
                                                .log = home_.path() / "server.log",
                                                .start_timeout = std::chrono::seconds(60)});
        if (started) run_.emplace(std::move(*started));
    }
    bool running() const { return run_.has_value(); }
    const std::string& bob_token() const { return bob_token_; }
    std::string log() const { return run_ ? run_->output() : std::string(); }
    fs::path data_dir() const { return test::project_data_of(home_.path(), home_.path() / "proj"); }

    Reply call(std::string_view method, const std::string& target, const std::string& body,
               std::optional<std::string_view> token = kToken) const {
        test::Headers headers;
        if (token) headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
        auto r = test::http_request(run_->port, method, target, headers, body,
                                    body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
        return {r.status, r.body};
    }
    Reply post(const std::string& path, const std::string& body) const { return call("POST", path, body); }

    // Six memories of one tenant, three private and three of her session,
    // alike enough to be made into a synthesis; then her consolidation.
    void consolidate(const Tenant& t) const {
        for (std::string_view level : {"user", "session"})
            for (std::string_view own : {"alpha bravo", "charlie delta", "echo foxtrot"}) {
                json::Value b = json::Value::object();
                b.set("content", fmt::format("{} {} deploy pipeline uses docker compose {}", t.word, level, own));
                b.set("memory_type", "fact");
                b.set("privacy_level", std::string(level));
                b.set("user_id", std::string(t.user));
                b.set("session_id", std::string(t.session));
                Reply r = post("/v1/memories/remember", json::to_string(b));
                EXPECT_EQ(r.status, 200) << r.body;
            }
        Reply r = post("/v1/memories/consolidate",
                       fmt::format(R"({{"memories":[{{"content":"{} session deploy pipeline uses docker compose golf",)"
                                   R"("privacy_level":"session","user_id":"{}","session_id":"{}"}}]}})",
                                   t.word, t.user, t.session));
        ASSERT_EQ(r.status, 200) << r.body;
        auto doc = json::parse(r.body);
        ASSERT_TRUE(doc.has_value()) << r.body;
        EXPECT_GE(doc->find("synthesized")->as_u64().value_or(0), 1u) << r.body;
    }

    // Every id `t` can list: her private, session and synthesised memories.
    std::set<std::string> ids_of(const Tenant& t) const {
        Reply r = post("/v1/memories/list", fmt::format(R"({{"limit":100,"user_id":"{}","session_id":"{}"}})", t.user,
                                                        t.session));
        std::set<std::string> out;
        auto doc = json::parse(r.body);
        EXPECT_TRUE(doc.has_value()) << r.body;
        if (!doc) return out;
        for (const json::Value& m : doc->find("memories")->get_array()) out.insert(m.find("id")->get_string());
        return out;
    }

private:
    test::TempDir home_;
    std::string bob_token_;
    std::optional<test::ServerProcess> run_;
};

bool contains(const std::string& body, std::string_view needle) { return body.find(needle) != std::string::npos; }

// A report route and what token mode makes of it: refused with `admin`
// (the 403 text) or answered without the members in `hidden`.
struct ReportCase {
    std::string_view method, path, body;
    std::string_view admin;
    std::vector<std::string_view> hidden = {};
};

// clang-format off
const std::vector<ReportCase> kReports = {
    {"GET", "/v1/health/dao_metrics", "", "道同构度指标仅限本地可信域"},
    {"GET", "/v1/health/system", "", "系统健康报告仅限本地可信域"},
    {"GET", "/v1/health/detailed", "", "详细健康报告仅限本地可信域"},
    {"GET", "/v1/trust/data-location", "", "数据位置报告仅限本地可信域"},
    {"GET", "/v1/trust/audit-integrity", "", "审计完整性报告仅限本地可信域"},
    {"GET", "/v1/trust/network-audit", "", ""},
    {"GET", "/v1/index/status", "", "", {"indexed", "total", "pending"}},
    {"POST", "/v1/index/wait", R"({"timeout_ms":1})", "", {"pending"}},
    {"GET", "/api/projects/list", "", "项目列表仅限本地可信域"},
    {"GET", "/api/project/info", "", ""},
    {"GET", "/health", "", "", {"memory", "data_dir", "llm_configured"}},
};
// clang-format on

class TenantReportsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ReportsServer();
        if (!server_->running()) return;
        server_->consolidate(kAlice);
        server_->consolidate(kBob);
        alice_ids_ = new std::set<std::string>(server_->ids_of(kAlice));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete alice_ids_;
        server_ = nullptr;
        alice_ids_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->running()) << server_->log();
        // A private and a session memory (alike texts are merged on the
        // way in), the consolidated one and at least one synthesis.
        ASSERT_GE(alice_ids_->size(), 4u);
    }

    // What a caller other than alice must never read, nor anybody the data
    // folder's path.
    void expect_no_leak(const std::string& body, const std::string& what) const {
        for (const std::string& id : *alice_ids_) EXPECT_FALSE(contains(body, id)) << what << " names " << id << ": " << body;
        EXPECT_FALSE(contains(body, kAlice.word)) << what << " quotes alice: " << body;
        EXPECT_FALSE(contains(body, server_->data_dir().string())) << what << " shows the data folder: " << body;
    }

    static ReportsServer* server_;
    static std::set<std::string>* alice_ids_;
};

ReportsServer* TenantReportsE2E::server_ = nullptr;
std::set<std::string>* TenantReportsE2E::alice_ids_ = nullptr;

TEST_F(TenantReportsE2E, ReportsAnswerOnlyTheCallersScopeOrAreAdminOnly) {
    ReportsServer& s = *server_;
    // bob's own token alone, then bob naming himself (which no report may
    // read as a licence to show more). The operator's token opens the
    // operator reports: that is the user tokens' test's.
    for (const std::string_view query : {"", "?user_id=bob&session_id=sb"}) {
        for (const ReportCase& c : kReports) {
            const std::string target = fmt::format("{}{}", c.path, query);
            const std::string what = fmt::format("{} {} {}", c.method, target, c.body);
            Reply r = s.call(c.method, target, std::string(c.body), s.bob_token());
            expect_no_leak(r.body, what);
            if (!c.admin.empty()) {
                EXPECT_EQ(r.status, 403) << what << " → " << r.body;
                EXPECT_EQ(r.body, fmt::format(R"({{"error":"admin_only","message":"{}"}})", c.admin)) << what;
                continue;
            }
            EXPECT_EQ(r.status, 200) << what << " → " << r.body;
            auto doc = json::parse(r.body);
            ASSERT_TRUE(doc.has_value()) << what << " → " << r.body;
            for (std::string_view key : c.hidden)
                EXPECT_EQ(doc->find(key), nullptr) << what << " carries " << key << ": " << r.body;
        }
    }
    for (const std::string_view args : {"{}", R"({"user_id":"bob","session_id":"sb"})"}) {
        auto parsed = json::parse(args);
        ASSERT_TRUE(parsed.has_value());
        Reply r = s.call("POST", "/mcp", test::tool_call_body(1, "system_health", *parsed), s.bob_token());
        expect_no_leak(r.body, fmt::format("system_health {}", args));
        auto doc = json::parse(r.body);
        ASSERT_TRUE(doc.has_value()) << r.body;
        const json::Value* error = doc->find("error");
        ASSERT_NE(error, nullptr) << r.body;
        EXPECT_EQ(error->find("message")->get_string(), "系统健康度仅限本地可信域") << r.body;
    }
}

// GET /health stays open: without the token it tells only that this server
// runs and which one it is; with it, also what every token holder may read
// elsewhere (the code index, the served folder), never the store's count or
// its data folder.
TEST_F(TenantReportsE2E, HealthWithoutTheTokenFindsTheServerAndNothingMore) {
    ReportsServer& s = *server_;
    auto keys_of = [](const Reply& r) {
        std::set<std::string> keys;
        auto doc = json::parse(r.body);
        EXPECT_TRUE(doc.has_value()) << r.body;
        if (doc)
            for (const auto& m : doc->get_object()) keys.insert(m.key);
        return keys;
    };
    Reply open = s.call("GET", "/health", "", std::nullopt);
    ASSERT_EQ(open.status, 200) << open.body;
    expect_no_leak(open.body, "GET /health");
    EXPECT_EQ(keys_of(open), (std::set<std::string>{"status", "service", "version", "uptime_seconds", "lock_busy"}))
        << open.body;
    EXPECT_TRUE(contains(open.body, R"("service":"kestrix-recall")")) << open.body;

    Reply with = s.call("GET", "/health", "");
    ASSERT_EQ(with.status, 200) << with.body;
    EXPECT_EQ(keys_of(with),
              (std::set<std::string>{"status", "service", "version", "uptime_seconds", "indexing", "src_dir", "lock_busy",
                                     "lock_wait_ms", "lock_wait_ms_max"}))
        << with.body;
    // A wrong token is no token.
    Reply wrong = s.call("GET", "/health", "", "wrong-token");
    EXPECT_EQ(keys_of(wrong), keys_of(open));
}

}  // namespace
}  // namespace tenant_reports_e2e_test
