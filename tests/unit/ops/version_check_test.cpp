// The update check against a loopback release server: tag handling, the
// comparison, the service's error replies and an unreachable address.
#include "ops/version_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace version_check_test {

using namespace qvz;
using qvz::test::ScopedEnv;
using qvz::test::StubHttpServer;

namespace {

// Turns a member into comparable text: a string gives its value, a JSON null gives "<null>", and
// an absent member or one of another type gives "<missing>". A null error and a dropped field
// therefore fail differently.
std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->get_string() : std::string(m && m->is_null() ? "<null>" : "<missing>");
}

}  // namespace

TEST(VersionCheck, NumbersAndComparison) {
    // A part that is not wholly a number is dropped, not cut short: "1-beta" adds nothing, which
    // leaves 0 and 11.
    EXPECT_EQ(version_check::parse_version_numbers("0.11.1-beta"), (std::vector<uint32_t>{0, 11}));
    // A leading plus is accepted, while "x" and 4294967296, one more than uint32_t holds, are
    // skipped, so 7 moves up to second place.
    EXPECT_EQ(version_check::parse_version_numbers("+1.x.4294967296.7"), (std::vector<uint32_t>{1, 7}));
    struct Case {
        const char* latest;
        bool newer;
    };
    for (const Case& c : {Case{"0.12.0", true}, Case{"0.11.1", false}, Case{"0.11.1-beta", false}, Case{"0.11.1.1", true},
                          Case{"1.0", true}, Case{"0.11", false}, Case{"release", false}, Case{"0.10.9", false}})
        EXPECT_EQ(version_check::is_newer(c.latest, "0.11.1"), c.newer) << c.latest;
    EXPECT_FALSE(version_check::is_newer("1.0", "1.0.0"));
}

TEST(VersionCheck, RepliesOfTheReleaseServer) {
    // Set by the loop below and read by the handler while this thread waits inside
    // check_version(), hence atomic.
    std::atomic<int> mode{0};
    StubHttpServer stub([&](const StubHttpServer::Seen&) {
        StubHttpServer::Reply r;
        switch (mode.load()) {
            case 0: r.body = R"({"tag_name":"v0.12.0","html_url":"https://example.test/r/0.12.0"})"; break;
            case 1: r.body = R"({"tag_name":"0.11.1"})"; break;
            case 2: r.body = R"({"tag_name":"vv1.0"})"; break;
            case 3:
                r.status = 403;
                r.reason = "Forbidden";
                r.body = R"({"message":"API rate limit exceeded"})";
                break;
            default: r.body = "<html>busy</html>"; break;
        }
        return r;
    });
    ScopedEnv url("QVZ_UPDATE_CHECK_URL", (stub.base() + "/repos/x/y/releases/latest").c_str());
    struct Case {
        int mode;
        std::string latest;
        bool update;
        std::string update_url;
        std::string error;
    };
    // Mode 2 shows that repeated leading v's are all stripped. Modes 3 and 4 both leave the
    // version unknown, but only JSON without a tag sets an error; a body that is not JSON leaves
    // it null.
    const Case cases[] = {
        {0, "0.12.0", true, "https://example.test/r/0.12.0", "<null>"},
        {1, "0.11.1", false, std::string(version_check::kReleasesPage), "<null>"},
        {2, "1.0", true, std::string(version_check::kReleasesPage), "<null>"},
        {3, "未知", false, "", "GitHub 未返回版本标签（仓库可能还没有 Release，或 API 触发限流）"},
        {4, "未知", false, "", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        json::Value v = version_check::check_version();
        EXPECT_EQ(text(v, "latest_version"), c.latest);
        EXPECT_EQ(v.find("update_available")->get_bool(), c.update);
        EXPECT_EQ(text(v, "update_url"), c.update_url);
        EXPECT_EQ(text(v, "check_error"), c.error);
        EXPECT_EQ(text(v, "current_version"), "0.11.1");
        // The link is built from the version text even when that is the unknown marker.
        EXPECT_EQ(text(v, "download_url"), std::string(version_check::kReleasesPage) + "/tag/v" + c.latest);
        // Six members are compared by name above; the count also catches one added or dropped.
        EXPECT_EQ(v.size(), 7u);
    }
    const auto seen = stub.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/repos/x/y/releases/latest");
    EXPECT_EQ(seen[0].headers.at("user-agent"), "kestrix-recall-version-check");
}

TEST(VersionCheck, UnreachableOrRefusedAddressesReportTheConnectionFailure) {
    int port = 0;
    {
        // Lives only for this block, so that the port it had is no longer listened on when the
        // loop uses it.
        StubHttpServer closed([](const StubHttpServer::Seen&) { return StubHttpServer::Reply{}; });
        port = closed.port();
    }
    for (std::string url : {"http://127.0.0.1:" + std::to_string(port) + "/latest", std::string("http://0.0.0.0/latest"),
                            std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(url);
        ScopedEnv env("QVZ_UPDATE_CHECK_URL", url.c_str());
        json::Value v = version_check::check_version();
        // Only the prefix is compared, since the detail after it differs by address.
        EXPECT_TRUE(text(v, "check_error").starts_with("无法连接到 GitHub API: ")) << text(v, "check_error");
        EXPECT_EQ(text(v, "latest_version"), "未知");
    }
}

}  // namespace version_check_test
