// Every outbound request goes to the host its URL check judged: URLs that
// another reader could take to a second loopback listener are refused, or
// reach the checked listener alone, never carrying the key elsewhere.
#include <gtest/gtest.h>

#include "config/llm_connection_test.hpp"
#include "differential_urls.hpp"
#include "net/http_client.hpp"
#include "ops/version_check.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace outbound_url_test {

using namespace qvz;
using qvz::test::ScopedEnv;
using qvz::test::StubHttpServer;

// Each row runs through three callers in turn: the plain HTTP client, the LLM connection test and
// the version check. They must agree with the row's verdict, and the two listeners' logs settle at
// the end where the traffic went.
TEST(OutboundUrl, RequestsReachOnlyTheCheckedHost) {
    // The wildcard keeps a proxy set on the machine from standing between the callers and the
    // loopback listeners.
    ScopedEnv no_proxy{"no_proxy", "*"};
    StubHttpServer checked([](const StubHttpServer::Seen&) {
        return StubHttpServer::Reply{200, "OK", R"({"tag_name":"v0.0.1"})"};
    });
    StubHttpServer elsewhere([](const StubHttpServer::Seen&) { return StubHttpServer::Reply{200, "OK", "{}"}; });

    size_t accepted = 0;
    for (const auto& row : test::differential_urls(checked.port(), elsewhere.port())) {
        SCOPED_TRACE(row.url);
        http_client::Request req;
        req.method = "GET";
        req.url = row.url;
        req.headers.push_back("Authorization: Bearer sk-secret-send");
        req.timeout = std::chrono::seconds(10);
        auto sent = http_client::send_checked(req);
        EXPECT_EQ(sent.has_value(), row.accepted) << (sent ? "" : sent.error().message);
        if (!sent) {
            EXPECT_EQ(sent.error().kind, http_client::FailureKind::Refused);
        }

        auto tested = llm_connection_test::run_llm_test(row.url, "sk-secret-test");
        EXPECT_EQ(tested.http_status, row.accepted ? 200 : 400) << tested.message;
        if (row.accepted) {
            EXPECT_TRUE(tested.ok) << tested.message;
        }

        // The override lasts for this iteration only, so the next row cannot inherit this URL.
        ScopedEnv update{"QVZ_UPDATE_CHECK_URL", row.url.c_str()};
        const json::Value checked_version = version_check::check_version();
        const json::Value* error = checked_version.find("check_error");
        // The key has to be present and null for an accepted row; an absent key reads as false and
        // fails it.
        EXPECT_EQ(error && error->is_null(), row.accepted);
        // One request per caller: four accepted rows, for example, must leave exactly 12 entries
        // in the log. An extra request, or one from a refused row, breaks the equality below.
        if (row.accepted) accepted += 3;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    auto seen = checked.requests();
    EXPECT_EQ(seen.size(), accepted);
}

}  // namespace outbound_url_test
