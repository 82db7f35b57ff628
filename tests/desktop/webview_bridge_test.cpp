// The page bridge's rules: origin, links handed to the default handler,
// command messages, and the scripts that carry answers and events.
#include "webview_bridge.hpp"

#include <gtest/gtest.h>

namespace qvz::test {
namespace {

namespace wb = webview_bridge;

// The host has to match to its end: "dashboard.localhost.evil" begins with the right name and is
// refused. The scheme counts as well, since the same host over https is not the own page.
TEST(WebviewBridge, OwnPageOnly) {
    EXPECT_TRUE(wb::is_own_page("qvz://dashboard.localhost/index.html"));
    EXPECT_TRUE(wb::is_own_page("qvz://dashboard.localhost/#settings"));
    EXPECT_FALSE(wb::is_own_page("qvz://dashboard.localhost.evil/index.html"));
    EXPECT_FALSE(wb::is_own_page("http://127.0.0.1:3099/"));
    EXPECT_FALSE(wb::is_own_page("https://dashboard.localhost/"));
}

TEST(WebviewBridge, LinksForTheDefaultHandler) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/x", true}, {"http://a.b", true},        {"mailto:me@example.com", true},
        {"tel:12345", true},             {"https://", false},         {"https://-x", false},
        {"mailto:", false},              {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"qvz://dashboard.localhost/", false}, {"HTTPS://example.com", false}, {"tel:1", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(wb::opens_externally(url), expected) << url;
}

TEST(WebviewBridge, PolicyAllowsNoOutsideScriptsOrFonts) {
    const std::string csp = wb::content_security_policy();
    EXPECT_NE(csp.find("script-src 'self' qvz:;"), std::string::npos) << csp;
    EXPECT_NE(csp.find("font-src 'self' qvz: data:;"), std::string::npos) << csp;
    // Connections may go to the loopback host on any port, because the port of the local server is
    // not fixed in the policy.
    EXPECT_NE(csp.find("connect-src 'self' qvz: http://127.0.0.1:* http://localhost:*;"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // Looks for the bare scheme anywhere in the policy, so a new https source in whichever
    // directive fails here.
    EXPECT_EQ(csp.find("https:"), std::string::npos);
}

TEST(WebviewBridge, Messages) {
    auto m = wb::parse_message(R"({"id":7,"cmd":"start_sidecar","args":{"port":3100}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 7u);
    EXPECT_EQ(m->cmd, "start_sidecar");
    EXPECT_EQ(json::to_string(m->args), R"({"port":3100})");
    // A message without args is accepted and gets an empty object, so a command handler can look
    // up keys without a null check.
    auto bare = wb::parse_message(R"({"id":1,"cmd":"x"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(json::to_string(bare->args), "{}");
    // The id has to be a non-negative number: -1 and the string "1" are both refused. A missing
    // cmd, a non-object and cut-off JSON give no message either.
    for (const char* bad : {"", "[]", R"({"id":-1,"cmd":"x"})", R"({"id":1})", R"({"id":"1","cmd":"x"})", "{"})
        EXPECT_FALSE(wb::parse_message(bad)) << bad;
}

TEST(WebviewBridge, AnswerAndEventScripts) {
    // The && guard makes the script do nothing in a page where the bridge object is not there. The
    // value is written as JSON, so its quotes arrive escaped and cannot end the string early.
    EXPECT_EQ(wb::reply_script(3, true, json::Value(3099)),
              "window.__QVZ_SHELL_INTERNALS__&&window.__QVZ_SHELL_INTERNALS__.__reply(3,true,3099)");
    EXPECT_EQ(wb::reply_script(4, false, json::Value("端口\"x\"")),
              R"(window.__QVZ_SHELL_INTERNALS__&&window.__QVZ_SHELL_INTERNALS__.__reply(4,false,"端口\"x\""))");
    json::Value payload = json::Value::object();
    payload.append("port", 3099);
    EXPECT_EQ(wb::emit_script("sidecar-detected", payload),
              R"(window.__QVZ_SHELL_INTERNALS__&&window.__QVZ_SHELL_INTERNALS__.__emit("sidecar-detected",{"port":3099}))");
    const std::string script = wb::bridge_script();
    EXPECT_EQ(script.find("messageHandlers"), std::string::npos);  // only the relay sees the handler
    EXPECT_NE(wb::relay_script().find("window.webkit.messageHandlers.qvz"), std::string::npos);
    EXPECT_NE(script.find("'__QVZ_SHELL__'"), std::string::npos);
}

}  // namespace
}  // namespace qvz::test
