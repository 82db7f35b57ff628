// Users' own tokens against the real quillstack-server: the CLI makes and
// revokes them, a request with one acts as its user, the operator's shared
// token alone opens the operator routes, and a revocation reaches the
// running server within a second. (The route-by-route isolation with user
// tokens is a row set of the tenant isolation table.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http/auth.hpp"
#include "http/user_tokens.hpp"
#include "http/v1_api.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace user_tokens_e2e_test {

namespace fs = std::filesystem;
using namespace qvz;

namespace {

// This value goes into QVZ_API_TOKEN when Server is built with true, and the tests send the same
// value back as the bearer token to act as the operator.
constexpr std::string_view kOperator = "operator-token-73";

// The code stays -1 unless the command exits by itself, so a killed command can't be mistaken for
// exit status 0.
struct Cli {
    int code = -1;
    std::string output;  // standard output and error
};

// Runs the server binary as a one-off command and waits for it to end. Output goes through a file
// in the home folder, which is read back only after the child has been reaped, so the text is
// complete by then.
Cli run_cli(const fs::path& home, const std::vector<std::string>& args) {
    const fs::path log = home / "cli.log";
    const pid_t pid = test::spawn_logged(test::server_bin(), args, test::private_server_env(home), home, log);
    EXPECT_GT(pid, 0);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs and its pid once it has ended, so
    // a hanging command can't block the test run. The call that returns the pid also fills in
    // status and reaps the child.
    const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // A child ended by SIGKILL has no exit status, so WIFEXITED is false and the code becomes -1.
    // A command that exits with 2 gives 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file_if_exists(log).value_or("")};
}

// Cuts from the first token prefix to the end of that line: with the prefix at 10 and the newline
// at 30, it takes 20 characters. Without a newline the length is huge and substr stops at the end
// of the text. Output holding no token gives an empty string.
std::string token_of(const Cli& c) {
    const size_t at = c.output.find(user_tokens::kTokenPrefix);
    if (at == std::string::npos) return {};
    return c.output.substr(at, c.output.find('\n', at) - at);
}

struct Reply {
    int status = 0;
    std::string body;
    // Gives the error code only when the body is JSON with a string under "error". For anything
    // else, such as an MCP reply whose error is an object, it returns an empty string, so
    // comparing it with a code fails the check instead of throwing.
    std::string error() const {
        auto v = json::parse(body);
        const json::Value* e = v ? v->find("error") : nullptr;
        return e != nullptr && e->is_string() ? e->get_string() : std::string();
    }
};

class Server {
public:
    // Both user tokens are made by the CLI before the server starts, so it comes up with them
    // already in the home folder. A failed start leaves run_ empty, which is why each test asserts
    // run_ before its first call.
    explicit Server(bool with_operator) {
        fs::create_directories(home_.path() / "proj");
        alice_ = token_of(run_cli(home_.path(), {"token", "add", "alice"}));
        bob_ = token_of(run_cli(home_.path(), {"token", "add", "bob"}));
        std::vector<std::string> env;
        if (with_operator) env.push_back(fmt::format("QVZ_API_TOKEN={}", kOperator));
        if (auto started = test::start_home_server(home_.path(), env)) run_.emplace(std::move(*started));
    }
    // An empty token sends no Authorization header at all, which is how the tests make an
    // anonymous request. Needs a running server, because run_ is dereferenced unchecked.
    Reply call(std::string_view method, std::string_view target, std::string_view token, const std::string& body = {}) const {
        test::Headers headers;
        if (!token.empty()) headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
        auto r = test::http_request(run_->port, method, target, headers, body,
                                    body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
        return {r.status, r.body};
    }
    const fs::path& home() const { return home_.path(); }
    fs::path tokens_file() const { return home_.path() / ".config" / "KestrixRecall" / "tokens.json"; }

    // Declared before run_ so that it is destroyed after it: the server handle goes first, and the
    // folder it works in goes last.
    test::TempDir home_;
    std::string alice_, bob_;
    std::optional<test::ServerProcess> run_;
};

json::Value parsed(const Reply& r) { return json::parse(r.body).value_or(json::Value()); }

TEST(UserTokensE2E, EachTokenActsAsItsUser) {
    Server s(true);
    ASSERT_TRUE(s.run_) << "server did not start";
    ASSERT_FALSE(s.alice_.empty());

    // An empty body means that only the status is compared for that row.
    struct Who {
        std::string_view token;
        int status;
        std::string_view body;
    };
    // The row below holds only a string_view of this string, so it must outlive the loop.
    const std::string alice = s.alice_;
    for (const Who& w : std::vector<Who>{
             {kOperator, 200, R"({"role":"operator","token_mode":true,"user_id":null})"},
             {alice, 200, R"({"role":"user","token_mode":true,"user_id":"alice"})"},
             {"", 401, ""},
             {"qvzu_unknown", 401, ""},
         }) {
        Reply r = s.call("GET", "/v1/whoami", w.token);
        EXPECT_EQ(r.status, w.status) << w.token << " " << r.body;
        if (!w.body.empty()) {
            EXPECT_EQ(r.body, w.body);
        }
    }
    // A token nobody holds gets its own message, on top of the 401 checked in the table.
    EXPECT_EQ(parsed(s.call("GET", "/v1/whoami", "qvzu_unknown")).find("message")->get_string(),
              auth::kUnknownTokenMessage);

    // Written without naming anyone, each memory is its token's user's; what
    // the operator writes naming alice is hers too (the same stored key).
    const auto remember = [&](std::string_view token, std::string_view content, std::string_view extra) {
        Reply r = s.call("POST", "/v1/memories/remember", token,
                         fmt::format(R"({{"content":"{}","memory_type":"fact","privacy_level":"user"{}}})", content, extra));
        EXPECT_EQ(r.status, 200) << content << " " << r.body;
    };
    remember(s.alice_, "alice walrus note", "");
    remember(s.bob_, "bob walrus note", "");
    // The text differs from alice's own note, so the list below can show that both writes reached
    // the same user.
    remember(kOperator, "alice walrus note by the operator", R"(,"user_id":"alice")");
    Reply alice_list = s.call("POST", "/v1/memories/list", s.alice_, R"({"limit":50})");
    EXPECT_NE(alice_list.body.find("alice walrus note"), std::string::npos) << alice_list.body;
    EXPECT_NE(alice_list.body.find("by the operator"), std::string::npos) << alice_list.body;
    EXPECT_EQ(alice_list.body.find("bob walrus"), std::string::npos) << alice_list.body;
    Reply as_alice = s.call("POST", "/v1/memories/list", kOperator, R"({"limit":50,"user_id":"alice"})");
    EXPECT_NE(as_alice.body.find("alice walrus note"), std::string::npos) << as_alice.body;

    // Naming another user is refused, over HTTP (body and query) and MCP.
    Reply named = s.call("POST", "/v1/memories/list", s.alice_, R"({"limit":50,"user_id":"bob"})");
    EXPECT_EQ(named.status, 403);
    // The code tells this 403 apart from the admin_only one that the operator routes give.
    EXPECT_EQ(named.error(), "user_mismatch");
    EXPECT_EQ(s.call("GET", "/v1/memories/recent?user_id=bob", s.alice_).error(), "user_mismatch");
    Reply tool = s.call("POST", "/mcp", s.alice_,
                        test::tool_call_body(1, "list_memories", *json::parse(R"({"user_id":"bob"})")));
    // Over MCP the refusal is read from the JSON-RPC error in the body; -32602 is the standard
    // code for invalid params.
    EXPECT_NE(tool.body.find(R"("code":-32602)"), std::string::npos) << tool.body;
    EXPECT_NE(tool.body.find("user_mismatch"), std::string::npos) << tool.body;
    // With no arguments at all, the tool takes its user from the token.
    Reply own_tool = s.call("POST", "/mcp", s.alice_, test::tool_call_body(2, "list_memories", json::Value::object()));
    EXPECT_NE(own_tool.body.find("alice walrus note"), std::string::npos) << own_tool.body;
    EXPECT_EQ(own_tool.body.find("bob walrus"), std::string::npos) << own_tool.body;

    // The access log names each caller and never a token.
    ASSERT_TRUE(test::eventually([&] { return s.run_->output().find("[access] GET /v1/whoami 200 user=alice") != std::string::npos; }))
        << s.run_->output();
    const std::string log = s.run_->output();
    // The refused request named bob, yet it is logged under the token's owner.
    EXPECT_NE(log.find("[access] POST /v1/memories/list 403 user=alice"), std::string::npos);
    EXPECT_NE(log.find("user=bob"), std::string::npos);
    for (const std::string& t : {s.alice_, s.bob_, std::string(kOperator)}) EXPECT_EQ(log.find(t), std::string::npos) << t;
}

// The operator routes: a user token is refused `admin_only`, the operator's
// token reads them; the token routes manage tokens without ever showing one
// but the new one.
TEST(UserTokensE2E, OperatorRoutesAreTheOperatorsAlone) {
    Server s(true);
    ASSERT_TRUE(s.run_) << "server did not start";
    std::vector<std::pair<std::string, std::string>> reads;
    // Taking the paths from the server's own route table means a newly added admin GET route is
    // tested here without touching this test. Admin routes with other verbs are left out, and the
    // token ones among them are called one by one below.
    for (const v1_api::V1Route& r : v1_api::routes())
        if (r.token == v1_api::TokenRule::Admin && r.method == http::Verb::get)
            reads.emplace_back("GET", std::string(r.path));
    for (std::string_view path : {"/v1/config", "/api/config", "/api/embedder/status", "/api/projects/list"})
        reads.emplace_back("GET", std::string(path));
    for (const auto& [method, path] : reads) {
        Reply user = s.call(method, path, s.alice_);
        EXPECT_EQ(user.status, 403) << path << " " << user.body;
        EXPECT_EQ(user.error(), "admin_only") << path;
        Reply op = s.call(method, path, kOperator);
        // Only the access decision is tested, so any status but 401 and 403 will do, even one
        // saying that the feature has nothing to show.
        EXPECT_TRUE(op.status != 401 && op.status != 403) << path << " → " << op.status << " " << op.body;
    }
    // Whole-store MCP tools too.
    for (std::string_view name : {"memory_stats", "system_health"}) {
        const std::string body = test::tool_call_body(1, name, json::Value::object());
        EXPECT_NE(s.call("POST", "/mcp", s.alice_, body).body.find(R"("error")"), std::string::npos) << name;
        Reply op = s.call("POST", "/mcp", kOperator, body);
        EXPECT_NE(op.body.find(R"("result")"), std::string::npos) << name << " " << op.body;
    }

    // Token management over HTTP.
    EXPECT_EQ(s.call("POST", "/v1/tokens", s.alice_, "{}").error(), "admin_only");
    EXPECT_EQ(s.call("POST", "/v1/tokens/revoke", s.alice_, R"({"hash_prefix":"abcdef"})").error(), "admin_only");
    // Naming another user is refused first.
    EXPECT_EQ(s.call("POST", "/v1/tokens/revoke", s.alice_, R"({"user_id":"bob"})").status, 403);
    Reply added = s.call("POST", "/v1/tokens", kOperator, R"({"user_id":"carol"})");
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string carol = parsed(added).find("token")->get_string();
    // The new token must work on the very next request, with no restart and no waiting.
    EXPECT_EQ(parsed(s.call("GET", "/v1/whoami", carol)).find("user_id")->get_string(), "carol");
    Reply listed = s.call("GET", "/v1/tokens", kOperator);
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(R"("user_id":"carol")"), std::string::npos) << listed.body;
    for (const std::string& t : {s.alice_, s.bob_, carol}) EXPECT_EQ(listed.body.find(t), std::string::npos);
    // A blank name is bad input (400), while a well-formed name without tokens is not found (404).
    EXPECT_EQ(s.call("POST", "/v1/tokens", kOperator, R"({"user_id":" "})").status, 400);
    EXPECT_EQ(s.call("DELETE", "/v1/tokens", kOperator, R"({"user_id":"nobody"})").status, 404);
    Reply revoked = s.call("DELETE", "/v1/tokens", kOperator, R"({"user_id":"carol"})");
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    // Polled, because the revoked token may still be accepted for a moment after the 200.
    EXPECT_TRUE(test::eventually([&] { return s.call("GET", "/v1/whoami", carol).status == 401; }));
    // The file holds hashes only.
    const std::string file = test::read_file_if_exists(s.tokens_file()).value_or("");
    for (const std::string& t : {s.alice_, s.bob_, carol}) EXPECT_EQ(file.find(t), std::string::npos);
    struct stat st{};
    // A missing file would read as empty text and pass the search above, so this also proves that
    // the file exists.
    ASSERT_EQ(::stat(s.tokens_file().c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, meaning read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// `token revoke` from the CLI while the holder keeps asking: it is refused
// within a second of the command's end, without a restart.
TEST(UserTokensE2E, RevocationReachesAPollingHolderWithinASecond) {
    Server s(true);
    ASSERT_TRUE(s.run_) << "server did not start";
    // Shows that the token works beforehand, so the later 401 can only come from the revocation.
    ASSERT_EQ(s.call("GET", "/v1/whoami", s.alice_).status, 200);
    Cli listed = run_cli(s.home(), {"token", "list"});
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_NE(listed.output.find("alice"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find(s.alice_), std::string::npos) << listed.output;

    Cli revoked = run_cli(s.home(), {"token", "revoke", "alice"});
    ASSERT_EQ(revoked.code, 0) << revoked.output;
    // The clock starts once the command has ended, so its own run time isn't counted. steady_clock
    // isn't moved by changes to the system time.
    const auto done = std::chrono::steady_clock::now();
    int status = 0;
    // Asks again without a pause, so the holder is active the whole time. The ten second limit
    // lets a token that is never refused fail the checks below instead of looping forever.
    while (std::chrono::steady_clock::now() - done < std::chrono::seconds(10)) {
        status = s.call("GET", "/v1/whoami", s.alice_).status;
        if (status == 401) break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - done);
    EXPECT_EQ(status, 401);
    // A refusal after 1500 ms passes the status check but fails here. The cast drops fractions, so
    // 1000.9 ms still counts as 1000.
    EXPECT_LE(took.count(), 1000) << "revocation took " << took.count() << " ms";
    // bob keeps his access.
    EXPECT_EQ(s.call("GET", "/v1/whoami", s.bob_).status, 200);

    // Bad input to the CLI: a clear error, nothing lost.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"token", "revoke", "nobody"}, {"token", "add", ""}, {"token", "frobnicate"}, {"token"}}) {
        Cli c = run_cli(s.home(), bad);
        EXPECT_NE(c.code, 0) << c.output;
        // The error text of the CLI is Chinese; this is its word for "error".
        EXPECT_NE(c.output.find("错误"), std::string::npos) << c.output;
    }
    // Asked again after the failed commands, to show that they neither removed bob's token nor
    // stopped the server.
    EXPECT_EQ(s.call("GET", "/v1/whoami", s.bob_).status, 200);
}

// Without the shared token, user tokens alone turn token mode on, and no
// HTTP caller is the operator.
TEST(UserTokensE2E, UserTokensAloneLeaveNoOperatorRoute) {
    // No QVZ_API_TOKEN is passed this time, so the two user tokens are the only credentials.
    Server s(false);
    ASSERT_TRUE(s.run_) << "server did not start";
    EXPECT_EQ(s.call("GET", "/v1/whoami", "").status, 401);
    // Naming alice in the body doesn't stand in for her token.
    EXPECT_EQ(s.call("POST", "/v1/memories/list", "", R"({"user_id":"alice"})").status, 401);
    Reply who = s.call("GET", "/v1/whoami", s.alice_);
    EXPECT_EQ(who.body, R"({"role":"user","token_mode":true,"user_id":"alice"})");
    for (std::string_view path : {"/v1/memories/stats", "/v1/tokens", "/v1/backups", "/v1/config"})
        EXPECT_EQ(s.call("GET", path, s.alice_).error(), "admin_only") << path;
    EXPECT_EQ(s.call("POST", "/v1/memories/remember", s.alice_,
                     R"({"content":"alice only-mode note","memory_type":"fact","privacy_level":"user"})")
                  .status,
              200);
    Reply bob_list = s.call("POST", "/v1/memories/list", s.bob_, R"({"limit":50})");
    // An error reply wouldn't contain alice's note either, so the status has to be 200 for the
    // next check to mean anything.
    EXPECT_EQ(bob_list.status, 200);
    EXPECT_EQ(bob_list.body.find("only-mode"), std::string::npos) << bob_list.body;
}

}  // namespace
}  // namespace user_tokens_e2e_test
