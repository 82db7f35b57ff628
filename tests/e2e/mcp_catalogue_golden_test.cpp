// The published MCP surface against golden files: the `tools/list` result
// and the `initialize` result of the real server binary, over standard
// input/output and over `POST /mcp`, compared byte for byte; and the empty
// answer to `ping` on both.
//
// The golden files are kept pretty-printed for review, with every object's
// keys already in the byte order the server writes; the test only drops the
// white space between tokens, so key order, escapes and the non-ASCII text
// are compared exactly as written there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// `json_text` without the white space between tokens; strings are kept
// exactly, escapes included.
std::string compact(const std::string& json_text) {
    std::string out;
    out.reserve(json_text.size());
    bool in_string = false;
    for (size_t i = 0; i < json_text.size(); ++i) {
        const char c = json_text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < json_text.size()) {
                out += json_text[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

std::string golden(const char* name) {
    return compact(qvz::test::read_file(fs::path(qvz::test::fixtures_dir()) / "mcp" / name));
}

// Byte equality; a failure shows where the texts part, with some context
// on both sides, as a 13 KB one-line answer is unreadable as a whole.
testing::AssertionResult same_bytes(const std::string& want, const std::string& got) {
    if (want == got) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    const size_t from = i > 160 ? i - 160 : 0;
    return testing::AssertionFailure() << "first difference at byte " << i << " (want " << want.size()
                                       << " bytes, got " << got.size() << ")\n  want: …" << want.substr(from, 320)
                                       << "\n  got:  …" << got.substr(from, 320);
}

// A private HOME, configuration and project folder for one server run.
struct Sandbox {
    qvz::test::TempDir home;
    fs::path project;
    std::vector<std::string> env;
    Sandbox() : project(home / "project") {
        fs::create_directories(project);
        const std::string h = home.path().string();
        env = {"PATH=/usr/bin:/bin",
               "HOME=" + h,
               "XDG_CONFIG_HOME=" + h + "/.config",
               "XDG_DATA_HOME=" + h + "/.local/share",
               "HF_HOME=" + h + "/.hf",
               "LANG=C.UTF-8"};
        for (auto& mark : qvz::test::run_mark_env()) env.push_back(std::move(mark));
    }
};

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs the server in stdio mode on `input` (through files, so nothing can
// block) and returns its standard output; -1 as `code` when it did not end.
struct StdioRun {
    int code = -1;
    std::string out;
    std::string err;
};

StdioRun run_stdio(Sandbox& box, const std::string& input) {
    const fs::path in = box.home / "stdin", out = box.home / "stdout", err = box.home / "stderr";
    qvz::test::write_file(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{qvz::test::server_bin(), "--stdio", "--src-dir", box.project.string()};
    auto argv = c_strings(args);
    auto envp = c_strings(box.env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, qvz::test::server_bin(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    StdioRun run;
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    int status = 0;
    const bool ended = qvz::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = qvz::test::read_file(out);
    run.err = qvz::test::read_file(err);
    return run;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The real server over HTTP on a loopback port.
class HttpServer {
public:
    explicit HttpServer(Sandbox& box)
        : run_(qvz::test::start_http_server({.args = {"--src-dir", box.project.string()},
                                             .env = box.env,
                                             .cwd = box.home.path(),
                                             .log = box.home / "server.log"})) {}
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return run_ ? run_->port : 0; }
    qvz::test::HttpResponse post_mcp(const std::string& body) const {
        return qvz::test::http_request(port(), "POST", "/mcp", {}, body, "application/json");
    }

private:
    std::optional<qvz::test::ServerProcess> run_;
};

std::string answer(const std::string& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

}  // namespace

TEST(McpCatalogueGolden, StdioAnswersMatchTheGoldenFiles) {
    const std::string tools = golden("tools_list.json");
    const std::string init = golden("initialize_result.json");
    // The client's protocol version, name and capabilities are not read; a
    // paging cursor is not either, and the catalogue needs no initialize.
    const std::string input =
        R"({"jsonrpc":"2.0","id":"t0","method":"tools/list"})" "\n"
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"roots":{}},"clientInfo":{"name":"c","version":"9"}}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-10-07"}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"next"}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"
        R"({"jsonrpc":"2.0","method":"ping","params":{}})" "\n";
    // Token mode changes who may call what, never the published surface.
    for (const char* token : {"", "secret"}) {
        SCOPED_TRACE(std::string("QVZ_API_TOKEN=") + token);
        Sandbox box;
        if (*token) box.env.push_back(std::string("QVZ_API_TOKEN=") + token);
        StdioRun run = run_stdio(box, input);
        EXPECT_EQ(run.code, 0) << run.err;
        const std::vector<std::string> lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 6u) << run.out << run.err;
        EXPECT_TRUE(same_bytes(answer(R"("t0")", tools), lines[0]));
        EXPECT_TRUE(same_bytes(answer("0", init), lines[1]));
        EXPECT_TRUE(same_bytes(answer("1", init), lines[2]));
        EXPECT_TRUE(same_bytes(answer("2", tools), lines[3]));
        // A ping is answered with an empty result, with or without an id.
        EXPECT_EQ(lines[4], answer("3", "{}"));
        EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","result":{}})");
    }
}

TEST(McpCatalogueGolden, HttpAnswersMatchTheGoldenFiles) {
    const std::string tools = golden("tools_list.json");
    const std::string init = golden("initialize_result.json");
    Sandbox box;
    HttpServer server(box);
    ASSERT_NE(server.port(), 0) << qvz::test::read_file_if_exists(box.home / "server.log").value_or("");

    auto r = server.post_mcp(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(same_bytes(answer("7", init), r.body));
    // The catalogue is written once and put into each answer: every form of
    // id is echoed around it as the other answers echo it.
    const std::vector<std::pair<std::string, std::string>> ids{
        {"8", "8"}, {R"("t0")", R"("t0")"}, {"1e3", "1000.0"}, {R"({"z":1,"a":[{"y":2,"b":1}]})", R"({"a":[{"b":1,"y":2}],"z":1})"}};
    for (const auto& [sent, echoed] : ids) {
        r = server.post_mcp(R"({"jsonrpc":"2.0","id":)" + sent + R"(,"method":"tools/list"})");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(same_bytes(answer(echoed, tools), r.body)) << sent;
    }
    for (const char* no_id : {R"({"jsonrpc":"2.0","method":"tools/list"})",
                              R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"}) {
        r = server.post_mcp(no_id);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(same_bytes(R"({"jsonrpc":"2.0","result":)" + tools + "}", r.body)) << no_id;
    }
    // A ping is answered with an empty result, with or without an id.
    r = server.post_mcp(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer("9", "{}"));
    r = server.post_mcp(R"({"jsonrpc":"2.0","method":"ping"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{}})");
}
