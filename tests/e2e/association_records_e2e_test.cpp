// Association records over the real server: enrich retrievals become
// records and activity, the feedback statistics, hiding without touching the
// audit log, and the operator refusals of token mode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using qvz::test::TempDir;

namespace {

// Starts a server on the given home. Extra environment entries, written NAME=value, are how the
// second test switches token mode on.
std::optional<qvz::test::ServerProcess> start(const TempDir& home, std::vector<std::string> extra_env = {}) {
    return qvz::test::start_home_server(home.path(), std::move(extra_env));
}

// Sends no Authorization header, so it serves only the test whose server runs without a token.
qvz::test::HttpResponse post(uint16_t port, const std::string& path, const std::string& body) {
    return qvz::test::http_request(port, "POST", path, {}, body, std::string("application/json"));
}

}  // namespace

TEST(AssociationRecordsServer, RetrievalsListedSummarisedAndHidden) {
    TempDir home;
    auto server = start(home);
    ASSERT_TRUE(server);
    const uint16_t port = server->port;
    // Asked before anything is stored, this pins the empty answer whole, including the default
    // limit of 50.
    EXPECT_EQ(qvz::test::http_request(port, "GET", "/v1/associations/records").body,
              R"({"records":[],"total":0,"offset":0,"limit":50,"truncated":false,"audit_truncated":false})");
    EXPECT_EQ(qvz::test::http_request(port, "GET", "/v1/feedback/association-stats").body, R"({"total":0,"stats":[]})");

    // The memory shares its words with the query that follows, so that the enrich call has
    // something to retrieve.
    ASSERT_EQ(post(port, "/v1/memories/remember", R"({"content":"the deploy pipeline caches docker layers","memory_type":"fact"})").status, 200);
    ASSERT_EQ(post(port, "/v1/memories/enrich", R"({"query":"deploy pipeline docker"})").status, 200);
    // Retrievals reach the audit trail through its periodic drain.
    std::optional<qvz::json::Value> activity;
    // Each round replaces activity with the newest answer. The result of the wait is not looked
    // at: on a timeout the assertion after it fails and prints the last answer seen.
    qvz::test::eventually([&] {
        activity = *qvz::json::parse(qvz::test::http_request(port, "GET", "/v1/feedback/association-activity").body);
        return *activity->find("total_executions")->as_u64() > 0;
    });
    // Exactly one execution is expected, so the polling requests above must not count as
    // retrievals themselves.
    ASSERT_EQ(*activity->find("total_executions")->as_u64(), 1u) << qvz::json::to_string(*activity);
    EXPECT_EQ(activity->find("recent")->size(), 1u);
    EXPECT_FALSE(activity->find("last_execution_ms")->is_null());

    // A limit of 0 is raised to 1 rather than refused or taken as unlimited, and the answer
    // reports the limit that was used.
    auto listed = *qvz::json::parse(qvz::test::http_request(port, "GET", "/v1/associations/records?limit=0").body);
    EXPECT_EQ(*listed.find("total")->as_u64(), 1u);
    EXPECT_EQ(*listed.find("limit")->as_u64(), 1u);
    // "deploy pipeline docker" has 6 + 1 + 8 + 1 + 6 = 22 characters. The record gives the length
    // of the query.
    EXPECT_EQ(listed.find("records")->get_array()[0].find("query_length")->as_u64(), 22u);
    // A scoped caller sees no description: it quotes the query.
    auto scoped = *qvz::json::parse(qvz::test::http_request(port, "GET", "/v1/associations/records?user_id=u").body);
    for (const auto& r : scoped.find("records")->get_array()) EXPECT_TRUE(r.find("description")->is_null());

    // The log is read after the retrieval has drained into it and before the deletion, so the two
    // copies can differ only by what came after this point.
    const std::string audit_before = qvz::test::read_file_if_exists(
        qvz::test::project_data_of(home.path(), home.path() / "proj") / "audit.jsonl").value_or("");
    auto hidden = qvz::test::http_request(port, "DELETE", "/v1/associations/records");
    EXPECT_EQ(hidden.body,
              R"({"success":true,"cleared":1,"hidden_total":1,"message":"联想记录已隐藏（审计完整性不受影响，重启后仍不显示）"})");
    EXPECT_NE(qvz::test::http_request(port, "GET", "/v1/associations/records").body.find(R"("total":0)"),
              std::string::npos);
    // Hiding must leave the log byte for byte as it was: no line removed, and no line added to
    // note the hiding.
    EXPECT_EQ(qvz::test::read_file_if_exists(
                  qvz::test::project_data_of(home.path(), home.path() / "proj") / "audit.jsonl").value_or(""),
              audit_before);
}

TEST(AssociationRecordsServer, OperatorRoutesRefusedToUserTokens) {
    TempDir home;
    // The user's token is placed in the home before the server starts, alongside the operator's
    // token given through the environment.
    const std::string user_token = qvz::test::add_user_token(home.path(), "tenant");
    auto server = start(home, {"QVZ_API_TOKEN=tok"});
    ASSERT_TRUE(server);
    const qvz::test::Headers auth{{"Authorization", "Bearer tok"}};
    const qvz::test::Headers user{{"Authorization", "Bearer " + user_token}};
    EXPECT_EQ(qvz::test::http_request(server->port, "DELETE", "/v1/associations/records", user).body,
              R"({"error":"admin_only","message":"联想记录清除仅限本地可信域"})");
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/feedback/association-stats", user).body,
              R"({"error":"admin_only","message":"联想反馈统计仅限本地可信域"})");
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/feedback/association-activity", user).status, 403);
    // The operator's token reads them.
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/feedback/association-stats", auth).status, 200);
    // Even the operator has to name a user_id to list records in token mode, although the
    // statistics above are open to that token without one.
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/associations/records", auth).body,
              R"({"error":"scope_required","message":"本服务已启用鉴权（多租户模式），本入口必须提供 user_id；提供 session_id 时也必须同时提供 user_id"})");
}
