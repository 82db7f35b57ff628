// The code index through the real server: what the walk of a fixture tree
// takes in, GET /v1/code/search in its three modes, the MCP tools over HTTP
// and stdio, and the answers of an empty, a not yet built and a busy index.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace code_search_e2e_test {

namespace fs = std::filesystem;
using qvz::json::Value;
using qvz::test::http_request;
using qvz::test::read_file;
using qvz::test::write_file;

namespace {

constexpr std::string_view kSecret = "aws_secret_access_key = wJalrXUtnFEMIbeyzcredential";

// A project holding every kind of entry the walk must leave out, and the
// files it must take in.
struct Fixture {
    qvz::test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path proj = tmp.path() / "proj";
    std::set<std::string> indexed;  // chunk paths of the files to be read

    Fixture() {
        fs::create_directories(home);
        auto add = [&](const std::string& rel, const std::string& text, bool counted = true) {
            write_file(proj / rel, text);
            if (counted) indexed.insert("proj/" + rel);
        };
        add("src/router.rs",
            "/// Routes a request to its handler.\npub fn route(req: Request) -> Response {\n    handler(req)\n}\n\n"
            "struct Router {\n    routes: Vec<Route>,\n}\n");
        add("src/handler.ts", "export function handler(req) {\n  return req;\n}\n");
        add("lib/parser.py", "# Parse the input.\ndef parse(text):\n    return text.split()\n");
        add("README.md", "# Project\n\n## Setup\nbuild and run\n");
        add("build.rs", "fn main() {\n}\n");
        add("App.java", "class App {}\n");
        add("util.h", "int util(void);\n");
        add("empty.txt", "");
        add("big_ok.txt", std::string(1048576, 'a'));
        add("big_no.txt", std::string(1048577, 'a'), false);
        add("legacy.txt", "caf\xe9 latin-1\n", false);
        for (const char* name : {"main.RS", "Makefile", ".env", "notes.markdown"}) add(name, "fn hidden() {}\n", false);
        for (const char* dir : {"Node_Modules", "BUILD", "target", ".git", "sub/Vendor"})
            add(std::string(dir) + "/skipped.rs", "fn skipped() {}\n", false);
        // Outside the tree: reached only through links, never read.
        write_file(tmp.path() / "outside/small.rs", "fn linked() {\n}\n");
        write_file(tmp.path() / "outside/large.txt", std::string(2 * 1048576, 'b'));
        write_file(tmp.path() / "outside/dir/inner.rs", "fn inner() {}\n");
        write_file(tmp.path() / "outside/.aws/credentials", std::string(kSecret) + "\n");
        fs::create_symlink(tmp.path() / "outside/small.rs", proj / "small_link.rs");
        fs::create_symlink(tmp.path() / "outside/large.txt", proj / "large_link.txt");
        fs::create_directory_symlink(tmp.path() / "outside/dir", proj / "dir_link");
        fs::create_symlink(tmp.path() / "outside/.aws/credentials", proj / "creds.txt");
        fs::create_symlink("../../outside/.aws/credentials", proj / "lib/creds.md");
        // A chain whose first hop stays inside ends outside all the same.
        fs::create_symlink("creds.txt", proj / "hop.txt");
        // Links whose target lies inside the tree are read under their own name.
        fs::create_symlink("util.h", proj / "alias.h");
        indexed.insert("proj/alias.h");
        fs::create_symlink(proj / "lib/parser.py", proj / "lib/parser_link.py");
        indexed.insert("proj/lib/parser_link.py");
    }
};

std::optional<qvz::test::ServerProcess> start(const fs::path& home, const fs::path& src,
                                             std::vector<std::string> extra_env = {}) {
    qvz::test::ServerLaunch launch{.args = {"--src-dir", src.string()},
                                   .env = qvz::test::private_server_env(home),
                                   .cwd = home,
                                   .log = home / "server.log"};
    launch.env.insert(launch.env.end(), extra_env.begin(), extra_env.end());
    return qvz::test::start_http_server(launch);
}

Value get_json(uint16_t port, const std::string& target, int want_status = 200) {
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, want_status) << target << " " << r.body;
    auto v = qvz::json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : Value();
}

Value wait_indexed(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + qvz::test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        Value h = get_json(port, "/health");
        if (const Value* ix = h.find("indexing"); ix && ix->find("complete") && ix->find("complete")->get_bool())
            return *ix;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "indexing did not complete";
    return Value();
}

std::vector<std::string> keys(const Value& obj) {
    std::vector<std::string> out;
    for (const qvz::json::Member& m : obj.get_object()) out.push_back(m.key);
    return out;
}

uint64_t num(const Value& obj, const char* key) { return *obj.find(key)->as_u64(); }

std::string tool(uint16_t port, const std::string& name, Value args) {
    auto text = qvz::test::tool_text(
        http_request(port, "POST", "/mcp", {}, qvz::test::tool_call_body(1, name, std::move(args)),
                     std::string("application/json")));
    return text.value_or("<no text>");
}

Value query_args(const std::string& q) {
    Value a = Value::object();
    a.set("query", q);
    return a;
}

const std::vector<std::string> kReplyKeys{"query", "results", "returned", "stats", "total_indexed"};
const std::vector<std::string> kHitKeys{"content",    "doc_comment", "end_line",   "file_path",
                                        "language",   "name",        "rank",       "score",
                                        "score_kind", "score_norm",  "start_line"};

}  // namespace

TEST(CodeSearchE2E, IndexesTheTreeAndAnswersEveryMode) {
    Fixture fx;
    auto server = start(fx.home, fx.proj);
    ASSERT_TRUE(server) << read_file(fx.home / "server.log");
    const uint16_t port = server->port;
    const Value ix = wait_indexed(port);
    EXPECT_EQ(num(ix, "file_count"), fx.indexed.size());
    const uint64_t total = num(ix, "total_chunks");

    // Listing every chunk shows exactly the files the walk had to read.
    Value all = get_json(port, "/v1/code/search?top_k=100");
    EXPECT_EQ(keys(all), kReplyKeys);
    EXPECT_EQ(num(all, "total_indexed"), total);
    ASSERT_LE(total, 100u);
    std::set<std::string> paths;
    for (const Value& hit : all.find("results")->get_array()) {
        paths.insert(hit.find("file_path")->get_string());
        EXPECT_EQ(keys(hit), kHitKeys);
        EXPECT_EQ(hit.find("score")->as_f64(), 1.0);
        EXPECT_EQ(hit.find("score_norm")->as_f64(), 1.0);
    }
    paths.insert("proj/empty.txt");  // read, but yields no chunk
    EXPECT_EQ(paths, fx.indexed);
    const Value& stats = *all.find("stats");
    EXPECT_EQ(keys(stats), (std::vector<std::string>{"avg_lines", "file_count", "total_chunks", "type_counts"}));
    EXPECT_EQ(num(stats, "file_count"), fx.indexed.size());

    // No parameters: the five newest chunks.
    Value listing = get_json(port, "/v1/code/search");
    EXPECT_EQ(listing.find("query")->get_string(), "");
    EXPECT_EQ(num(listing, "returned"), 5u);

    // Search mode: the documented definition first, with its doc.
    Value found = get_json(port, "/v1/code/search?query=route%20request%20handler&top_k=3");
    EXPECT_EQ(found.find("query")->get_string(), "route request handler");
    ASSERT_GE(num(found, "returned"), 1u);
    const Value& best = found.find("results")->get_array()[0];
    EXPECT_EQ(best.find("file_path")->get_string(), "proj/src/router.rs");
    EXPECT_EQ(best.find("name")->get_string(), "route");
    EXPECT_EQ(best.find("doc_comment")->get_string(), "Routes a request to its handler.");
    EXPECT_EQ(best.find("score_norm")->as_f64(), 1.0);
    EXPECT_EQ(best.find("score_kind")->get_string(), "bm25");
    Value parsed = get_json(port, "/v1/code/search?keywords=&query=parse");
    EXPECT_EQ(parsed.find("query")->get_string(), "parse");
    ASSERT_GE(num(parsed, "returned"), 1u);
    EXPECT_TRUE(parsed.find("results")->get_array()[0].find("doc_comment") != nullptr);

    // Keywords: both searched, one copy per chunk.
    Value both = get_json(port, "/v1/code/search?keywords=router,%20handler&top_k=100");
    EXPECT_EQ(both.find("query")->get_string(), "router, handler");
    std::set<std::string> seen;
    for (const Value& hit : both.find("results")->get_array()) {
        const std::string key = hit.find("file_path")->get_string() + ":" +
                                std::to_string(num(hit, "start_line")) + "-" + std::to_string(num(hit, "end_line"));
        EXPECT_TRUE(seen.insert(key).second) << key;
    }
    // Keywords that trim to nothing list, and the query is not searched.
    EXPECT_EQ(get_json(port, "/v1/code/search?keywords=%20,%20&query=parser").find("query")->get_string(), "");

    // top_k: 0 is 1, above 100 is 100, unreadable is 5 (a bare "+" in a
    // query string is a space).
    const std::vector<std::pair<std::string, uint64_t>> top_ks{
        {"0", 1}, {"1000", std::min<uint64_t>(total, 100)}, {"abc", 5}, {"-3", 5}, {"%2B2", 2}, {"+2", 5}};
    for (const auto& [raw, want] : top_ks)
        EXPECT_EQ(num(get_json(port, "/v1/code/search?top_k=" + raw), "returned"), want) << raw;

    // The MCP tools read the same index.
    const std::string text = tool(port, "codebase_stats", Value::object());
    EXPECT_NE(text.find("- 已索引文件: " + std::to_string(fx.indexed.size()) + " 个\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- 代码片段: " + std::to_string(total) + " 个\n"), std::string::npos) << text;
    const std::string hits = tool(port, "search_code", query_args("route request handler"));
    EXPECT_TRUE(hits.starts_with("代码检索结果 (共 ")) << hits;
    EXPECT_NE(hits.find("索引库 " + std::to_string(total) + " 个片段"), std::string::npos) << hits;
    EXPECT_NE(hits.find("`proj/src/router.rs:L2-L4`"), std::string::npos) << hits;

    // The credentials behind the links out of the tree are found nowhere:
    // each query names one half of the secret line, the answer must not
    // hold the other (a query is echoed back).
    const std::vector<std::pair<std::string, std::string>> probes{
        {"aws_secret_access_key", "wJalrXUtnFEMIbeyz"}, {"wJalrXUtnFEMIbeyzcredential", "aws_secret_access_key"},
        {"linked", "fn linked"}};
    for (const auto& [q, other_half] : probes) {
        SCOPED_TRACE(q);
        const std::string raw = http_request(port, "GET", "/v1/code/search?top_k=100&query=" + q).body;
        const std::string by_tool = tool(port, "search_code", query_args(q));
        for (const std::string& answer : {raw, by_tool}) {
            EXPECT_EQ(answer.find(other_half), std::string::npos) << answer;
            for (const char* link : {"creds.txt", "creds.md", "hop.txt", "small_link.rs"})
                EXPECT_EQ(answer.find(link), std::string::npos) << answer;
        }
    }
}

TEST(CodeSearchE2E, StdioToolsSeeTheSameIndex) {
    Fixture fx;
    int pin[2], pout[2];
    ASSERT_EQ(::pipe2(pin, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pout, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    const fs::path log = fx.home / "stdio.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, fx.home.c_str());
    const pid_t pid = qvz::test::spawn_with(qvz::test::server_bin(), {"--stdio", "--src-dir", fx.proj.string()},
                                            qvz::test::private_server_env(fx.home), &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pin[0]);
    ::close(pout[1]);
    ASSERT_GT(pid, 0);
    // The requests go in once the pass has ended, as its log line says.
    qvz::test::eventually([&] {
        return qvz::test::read_file_if_exists(log).value_or("").find("[索引] [后台] 索引阶段结束") != std::string::npos;
    });
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"codebase_stats","arguments":{}}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_code","arguments":{"query":"parse"}}})" "\n";
    ASSERT_EQ(::write(pin[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(pin[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(pout[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pout[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<Value> answers;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        if (auto v = qvz::json::parse(out.substr(start, nl - start))) answers.push_back(*v);
    ASSERT_EQ(answers.size(), 2u) << out << read_file(log);
    auto text_of = [](const Value& a) {
        return a.find("result")->find("content")->get_array()[0].find("text")->get_string();
    };
    EXPECT_NE(text_of(answers[0]).find("- 已索引文件: " + std::to_string(fx.indexed.size()) + " 个\n"),
              std::string::npos)
        << text_of(answers[0]);
    EXPECT_NE(text_of(answers[1]).find("`proj/lib/parser.py:L2-L3`\nParse the input.\n"), std::string::npos)
        << text_of(answers[1]);
}

TEST(CodeSearchE2E, EmptyAndUnbuiltIndexesAnswerEmpty) {
    const std::string empty_reply =
        R"({"query":"x","results":[],"returned":0,"stats":{"avg_lines":0.0,"file_count":0,"total_chunks":0,)"
        R"("type_counts":{}},"total_indexed":0})";
    {
        // A source folder named like a build folder indexes nothing, and says why.
        qvz::test::TempDir tmp;
        fs::create_directories(tmp.path() / "home");
        write_file(tmp.path() / "Build" / "main.rs", "fn main() {\n}\n");
        auto server = start(tmp.path() / "home", tmp.path() / "Build");
        ASSERT_TRUE(server);
        const Value ix = wait_indexed(server->port);
        EXPECT_EQ(num(ix, "file_count"), 0u);
        EXPECT_EQ(http_request(server->port, "GET", "/v1/code/search?query=x").body, empty_reply);
        EXPECT_NE(server->output().find("[索引] 源目录名 \"Build\" 属于跳过的目录名"), std::string::npos)
            << server->output();
    }
    {
        // Before the pass has installed its index.
        Fixture fx;
        auto server = start(fx.home, fx.proj, {"QVZ_TEST_CODE_INDEX_DELAY_MS=5000"});
        ASSERT_TRUE(server);
        auto r = http_request(server->port, "GET", "/v1/code/search?query=x");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, empty_reply);
        EXPECT_NE(tool(server->port, "codebase_stats", Value::object()).find("- 代码片段: 0 个"), std::string::npos);
    }
}

TEST(CodeSearchE2E, SearchWhileTheIndexIsHeldAnswersBusy) {
    Fixture fx;
    // The slow search outlasts the second one's wait for the index by far.
    auto server = start(fx.home, fx.proj, {"QVZ_TEST_CODE_SEARCH_DELAY_MS=10000"});
    ASSERT_TRUE(server);
    const uint16_t port = server->port;
    wait_indexed(port);
    auto slow = std::async(std::launch::async, [port] { return http_request(port, "GET", "/v1/code/search?query=parse"); });
    // It holds the index once health says the lock is busy.
    EXPECT_TRUE(qvz::test::eventually([&] {
        const Value* busy = get_json(port, "/health").find("lock_busy");
        return busy && busy->get_bool();
    }));
    const auto asked = std::chrono::steady_clock::now();
    auto busy = http_request(port, "GET", "/v1/code/search?query=route");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"search_busy","message":"搜索服务繁忙，请稍后重试"})");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1900));
    EXPECT_EQ(slow.get().status, 200);
}

}  // namespace code_search_e2e_test
