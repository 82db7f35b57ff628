// The real quillstack-server serving MCP over HTTP and over standard
// input/output: one agent's session (remember, list, two corrections, the
// health counters, archiving an expired memory twice, a batch over the
// limit, recall) plus the protocol answers (notifications, unknown methods,
// unreadable requests), and one call of every tool without a protocol
// error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "base/json.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace mcp_e2e_test {

namespace fs = std::filesystem;
using qvz::json::Value;

namespace {

std::vector<std::string> server_env(const fs::path& home) { return qvz::test::private_server_env(home); }

pid_t spawn_server(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   posix_spawn_file_actions_t* fa) {
    return qvz::test::spawn_with(qvz::test::server_bin(), args, env, fa);
}

// The server in HTTP mode on a port that was free a moment ago.
struct HttpServer {
    qvz::test::TempDir home;
    fs::path data = home / "data";
    std::optional<qvz::test::ServerProcess> run = qvz::test::start_http_server(
        {.args = {"--data-dir", data.string()},
         .env = server_env(home.path()),
         .cwd = home.path(),
         .log = home / "server.log"});
    uint16_t port = run ? run->port : 0;

    qvz::test::HttpResponse post(const std::string& body) {
        return qvz::test::http_request(port, "POST", "/mcp", {}, body, "application/json");
    }
};

// One stdio session: every line in, standard input closed, the answer lines.
std::vector<std::string> stdio_session(const fs::path& home, const fs::path& data, const std::string& input) {
    int pin[2], pout[2];
    EXPECT_EQ(::pipe2(pin, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(pout, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    const std::string log = (home / "stdio.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = spawn_server({"--stdio", "--data-dir", data.string()}, server_env(home), &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pin[0]);
    ::close(pout[1]);
    EXPECT_GT(pid, 0);
    // The writer runs beside the reader: a large input must not fill the
    // pipe while the answers fill the other one.
    std::thread writer([fd = pin[1], &input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    std::string out;
    char buf[65536];
    // The loop ends when the server closes its output; the deadline only
    // stops a hung server, and a starved machine takes minutes over the
    // queries near two megabytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pout[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(pout[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    ::close(pout[0]);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    return lines;
}

std::string call_line(int id, const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}";
}

Value parsed(const std::string& text) {
    auto v = qvz::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// The text of a success answer; "ERROR <code> <message>" otherwise.
std::string text_of(const std::string& answer) {
    Value v = parsed(answer);
    if (const Value* r = v.find("result")) return r->find("content")->get_array()[0].find("text")->get_string();
    if (const Value* e = v.find("error"))
        return "ERROR " + std::to_string(*e->find("code")->as_i64()) + " " + e->find("message")->get_string();
    return "<no answer>";
}

std::string id_of_remembered(const std::string& text) {
    const std::string head = "已记住 (ID: ";
    EXPECT_TRUE(text.starts_with(head)) << text;
    return text.substr(head.size(), 36);
}

std::string batch_of(size_t n) {
    std::string s = R"({"memories":[)";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"content":"b"})");
    return s + "]}";
}

const std::string kRecallHeaderTail = "记忆库共 1 条，模式: 三路融合（关键词+深度+语义）)\n\n";

// The expired memory, archived on the first call only.
void expect_archived(const fs::path& data, const std::string& expired_id, const std::string& first,
                     const std::string& second) {
    EXPECT_EQ(first, "已归档 1 条过期记忆到冷存储。");
    EXPECT_EQ(second, "当前无过期记忆需要归档。");
    Value archive = parsed(qvz::test::read_file(data / "archive.json"));
    ASSERT_TRUE(archive.is_array());
    ASSERT_EQ(archive.get_array().size(), 1u);
    EXPECT_EQ(archive.get_array()[0].find("id")->get_string(), expired_id);
}

}  // namespace

TEST(McpE2E, HttpSessionAndProtocolAnswers) {
    HttpServer s;
    ASSERT_TRUE(s.run) << qvz::test::read_file(s.home / "server.log");
    auto note = s.post(R"({"jsonrpc":"2.0","method":"notifications/initialized","id":4})");
    EXPECT_EQ(note.status, 204);
    EXPECT_EQ(note.body, "");
    auto ping = s.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    auto unknown = s.post(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"未知方法: resources/list"}})");
    auto bad = s.post("{bad");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;
    EXPECT_EQ(s.post(R"({"jsonrpc":"2.0","id":1,"method":"x","method":"y"})").status, 422);

    auto tool = [&](const std::string& name, const std::string& args) {
        auto r = s.post(call_line(1, name, args));
        EXPECT_EQ(r.status, 200) << name;
        return text_of(r.body);
    };
    const std::string id = id_of_remembered(tool("remember", R"({"content":"项目用 pnpm 管理依赖"})"));
    EXPECT_TRUE(tool("list_memories", "{}").starts_with("记忆列表 (共 1 条，本页 1 条)\n\n### [事实] 项目用 pnpm 管理依赖\n"));
    for (const char* c : {"项目改用 pnpm 9", "项目改用 pnpm 10"})
        EXPECT_TRUE(tool("correct_memory", R"({"memory_id":")" + id + R"(","content":")" + c + R"("})")
                        .starts_with("已修正记忆 (ID: " + id + ")"));
    EXPECT_NE(tool("system_health", "{}").find("- 修正次数: 2\n"), std::string::npos);

    const std::string expired =
        id_of_remembered(tool("remember", R"({"content":"旧的临时约定","ttl_days":1,"source_timestamp_ms":0})"));
    const std::string first = tool("archive", "{}");
    expect_archived(s.data, expired, first, tool("archive", "{}"));
    EXPECT_EQ(tool("batch_remember", batch_of(201)), "ERROR -32602 批量注入上限为 200 条，收到 201 条");
    std::string recall = tool("recall", R"({"query":"pnpm"})");
    EXPECT_TRUE(recall.starts_with("记忆检索结果 (共 ")) << recall;
    EXPECT_NE(recall.find(kRecallHeaderTail), std::string::npos) << recall;
    // Remembering encodes and recalling counts: neither counter stays at 0.
    const std::string health = tool("system_health", "{}");
    EXPECT_EQ(health.find("- 编码次数: 0\n"), std::string::npos) << health;
    EXPECT_EQ(health.find("- 检索次数: 0\n"), std::string::npos) << health;

    // Every tool answers without a protocol error.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"batch_remember", R"({"memories":[{"content":"一条"}]})"},
             {"recall_enhanced", R"({"query":"pnpm"})"},
             {"search_code", R"({"query":"main"})"},
             {"codebase_stats", "{}"},
             {"associations", R"({"memory_id":")" + id + R"("})"},
             {"association_graph", R"({"memory_id":")" + id + R"("})"},
             {"absorb", R"({"text":"结论：用 pnpm","dry_run":true})"},
             {"update_memory", R"({"memory_id":")" + id + R"(","content":"pnpm 10"})"},
             {"memory_stats", "{}"},
             {"forget", R"({"memory_id":")" + id + R"("})"}}) {
        EXPECT_FALSE(tool(name, args).starts_with("ERROR")) << name;
    }
}

// Queries of about 2 MB (short repeated CJK terms, distinct ASCII words)
// are answered over stdio, and the session goes on. The enhanced recall runs
// under its own time limit: on a starved machine its documented time-out is
// the answer, which still shows the line was read and the session lives.
TEST(McpE2E, StdioAnswersQueriesNearTwoMegabytes) {
    qvz::test::TempDir home;
    std::string cjk, ascii;
    while (cjk.size() < 1'900'000) cjk += "中";
    for (size_t i = 0; ascii.size() < 1'900'000; ++i) ascii += "w" + std::to_string(i % 60'000) + " ";
    std::string input = call_line(1, "remember", R"({"content":"中文记忆 plain words w12"})") + "\n";
    int id = 2;
    for (const std::string* q : {&cjk, &ascii})
        for (const char* tool : {"recall", "recall_enhanced"}) {
            Value args = Value::object();
            args.set("query", *q);
            input += call_line(id++, tool, qvz::json::to_string(args)) + "\n";
        }
    input += call_line(id, "memory_stats", "{}") + "\n";
    std::vector<std::string> lines = stdio_session(home.path(), home / "data", input);
    ASSERT_EQ(lines.size(), 6u) << qvz::test::read_file(home / "stdio.log");
    for (const std::string& line : lines) {
        auto v = qvz::json::parse(line);
        ASSERT_TRUE(v) << line.substr(0, 300);
        const Value* id_value = v->find("id");
        const bool enhanced = id_value != nullptr && (id_value->as_i64() == 3 || id_value->as_i64() == 5);
        const Value* error = v->find("error");
        const Value* code = error != nullptr ? error->find("code") : nullptr;
        if (enhanced && code != nullptr && code->as_i64() == -32001) continue;
        EXPECT_TRUE(v->find("result") != nullptr) << line.substr(0, 300);
    }
}

TEST(McpE2E, StdioSessionSurvivesUnreadableLines) {
    qvz::test::TempDir home;
    const fs::path data = home / "data";
    std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
                        "{bad\n"
                        "\xff\xfe{\"jsonrpc\":\"2.0\"}\n" +
                        call_line(3, "remember", R"({"content":"项目用 pnpm 管理依赖"})") + "\n" +
                        call_line(4, "remember", R"({"content":"旧的临时约定","ttl_days":1,"source_timestamp_ms":0})") +
                        "\n" + call_line(5, "batch_remember", batch_of(201)) + "\n" +
                        // One byte over the HTTP body limit: refused alike, never stored.
                        call_line(7, "remember", R"({"content":")" + std::string(2 * 1024 * 1024, 'x') + R"("})") +
                        "\n" + call_line(6, "recall", R"({"query":"pnpm","qvz_mode":"fast"})") + "\n";
    std::vector<std::string> lines = stdio_session(home.path(), data, input);
    ASSERT_EQ(lines.size(), 9u) << qvz::test::read_file(home / "stdio.log");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_EQ(lines[7],
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Failed to buffer the request body: length limit exceeded"}})");
    lines.erase(lines.begin() + 7);
    // Unreadable lines are answered with an id of null, and the loop goes on.
    for (size_t i : {2, 3})
        EXPECT_TRUE(lines[i].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON 解析失败: )")) << lines[i];
    const std::string id = id_of_remembered(text_of(lines[4]));
    const std::string expired = id_of_remembered(text_of(lines[5]));
    EXPECT_EQ(text_of(lines[6]), "ERROR -32602 批量注入上限为 200 条，收到 201 条");
    EXPECT_TRUE(text_of(lines[7]).starts_with("记忆检索结果 (共 1 条匹配，记忆库共 1 条，模式: 关键词匹配)\n\n")) << lines[7];

    // The counters live as long as the process: correct twice in one run.
    std::string second_run = call_line(1, "correct_memory", R"({"memory_id":")" + id + R"(","content":"pnpm 9"})") + "\n" +
                             call_line(2, "correct_memory", R"({"memory_id":")" + id + R"(","content":"pnpm 10"})") +
                             "\n" + call_line(3, "system_health", "{}") + "\n" + call_line(4, "archive", "{}") + "\n" +
                             call_line(5, "archive", "{}") + "\n";
    lines = stdio_session(home.path(), data, second_run);
    ASSERT_EQ(lines.size(), 5u) << qvz::test::read_file(home / "stdio.log");
    EXPECT_TRUE(text_of(lines[1]).starts_with("已修正记忆 (ID: " + id + ")"));
    EXPECT_NE(text_of(lines[2]).find("- 修正次数: 2\n"), std::string::npos) << lines[2];
    expect_archived(data, expired, text_of(lines[3]), text_of(lines[4]));
}

}  // namespace mcp_e2e_test
