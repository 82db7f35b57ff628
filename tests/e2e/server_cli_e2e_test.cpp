// The command line and start-up of quillstack-server: the option walk and
// the configuration sources in process, and the real binary end to end with
// a private home folder (no network, loopback ports only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/benchmark_command.hpp"
#include "app/cli.hpp"
#include "app/model_command.hpp"
#include "app/export_import.hpp"
#include "base/json.hpp"
#include "store/memory_types.hpp"
#include "store/persistence/json.hpp"
#include "store/project_id.hpp"
#include "server_process.hpp"
#include "app/startup.hpp"
#include "mcp/stdio_transport.hpp"
#include "test_support.hpp"

namespace server_cli_e2e_test {

namespace fs = std::filesystem;
using qvz::test::read_file;
using qvz::test::TempDir;
using qvz::test::write_file;

namespace {

// ---------------------------------------------------------------------------
// Running the real binary.

// A server started by a test; one that still runs when its handle goes (a
// failed assertion returned early) is killed and reaped.
struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of the child's stdin
    int out = -1;  // read end of its stdout
    int err = -1;  // read end of its stderr
    std::string out_text;
    std::string err_text;

    Child() = default;
    Child(Child&& o) noexcept
        : pid(std::exchange(o.pid, -1)), in(std::exchange(o.in, -1)), out(std::exchange(o.out, -1)),
          err(std::exchange(o.err, -1)), out_text(std::move(o.out_text)), err_text(std::move(o.err_text)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
    }

    // Reads whatever is available within `ms`.
    void pump(int ms) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 2, ms) <= 0) return;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
            if (n == 0) {
                ::close(fds[i].fd);
                (i == 0 ? out : err) = -1;
            }
        }
    }
    bool wait_for_stderr(std::string_view needle) {
        auto deadline = std::chrono::steady_clock::now() + qvz::test::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err_text.find(needle) != std::string::npos) return true;
            if (out < 0 && err < 0) return false;
            pump(100);
        }
        return err_text.find(needle) != std::string::npos;
    }
    void close_stdin() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    // Waits for the exit, draining the pipes; -1 on time-out (then killed).
    int finish(bool end_input = true) {
        if (end_input) close_stdin();
        auto deadline = std::chrono::steady_clock::now() + qvz::test::kPatience;
        int status = 0;
        for (;;) {
            while (out >= 0 || err >= 0) {
                pump(50);
                if (std::chrono::steady_clock::now() > deadline) break;
            }
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
        out = err = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class Env {
public:
    explicit Env(const TempDir& home) : home_(home.path()) {
        vars_["PATH"] = "/usr/bin:/bin";
        vars_["HOME"] = home_.string();
        vars_["XDG_CONFIG_HOME"] = (home_ / ".config").string();
        vars_["HF_HOME"] = (home_ / ".hf").string();
        vars_["LANG"] = "C.UTF-8";
    }
    Env& set(const std::string& k, const std::string& v) {
        vars_[k] = v;
        return *this;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> e;
        for (const auto& [k, v] : vars_) e.push_back(k + "=" + v);
        return e;
    }
    const fs::path& home() const { return home_; }

private:
    fs::path home_;
    std::map<std::string, std::string> vars_;
};

Child spawn_server(const Env& env, const std::vector<std::string>& args, const fs::path& cwd) {
    int pin[2], pout[2], perr[2];
    EXPECT_EQ(::pipe2(pin, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(pout, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(perr, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    Child c;
    c.pid = qvz::test::spawn_with(qvz::test::server_bin(), args, env.entries(), &fa);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_GT(c.pid, 0);
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    c.in = pin[1];
    c.out = pout[0];
    c.err = perr[0];
    return c;
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome run_server(const Env& env, const std::vector<std::string>& args, const fs::path& cwd, std::string input = "") {
    Child c = spawn_server(env, args, cwd);
    if (!input.empty()) {
        // Small inputs fit the pipe buffer.
        EXPECT_EQ(::write(c.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    int code = c.finish();
    return {code, c.out_text, c.err_text};
}

fs::path project_dir_of(const fs::path& home, const fs::path& src) {
    auto fp = qvz::project_id::project_fingerprint(src.string());
    return home / ".kestrix-recall" / "projects" / fp.fingerprint / "data";
}

// A free loopback port held open by the test.
struct HeldPort {
    int fd = -1;
    uint16_t port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

constexpr const char* kRefusal =
    "[QVZ] 无参启动被拦截。sidecar 仅作为后台服务运行。\n"
    "[QVZ] 请使用桌面端程序启动，或通过命令行指定参数。\n"
    "[QVZ] 用法: quillstack-server --help\n";

}  // namespace

// ---------------------------------------------------------------------------
// The walk, in process.

TEST(ServerCliWalk, OptionValuesAndWarnings) {
    std::string warnings;
    auto sink = [&](std::string_view l) { warnings += l; };
    auto walk = [&](std::vector<std::string> a) {
        warnings.clear();
        auto w = qvz::cli::walk_args(a, sink);
        EXPECT_TRUE(w.has_value());
        return w->options;
    };
    auto o = walk({"--port", "abc"});
    EXPECT_EQ(o.port, 3099);
    EXPECT_TRUE(o.port_given);
    EXPECT_EQ(warnings, "警告: 无效端口号 'abc', 使用默认端口 3099 (invalid digit found in string)\n");
    EXPECT_EQ(walk({"--port", "+8080"}).port, 8080);
    EXPECT_EQ(walk({"--port", "65536"}).port, 3099);
    EXPECT_EQ(walk({"--multi-window", "0"}).multi_window, 1u);
    EXPECT_EQ(warnings, "警告: --multi-window 值 0 不合理，已限制为 1~20，使用 1\n");
    EXPECT_EQ(walk({"--multi-window", "21"}).multi_window, 1u);
    EXPECT_EQ(walk({"--multi-window", "+5"}).multi_window, 5u);
    // An option that takes a value takes the next argument, whatever it is.
    o = walk({"--mode", "model"});
    EXPECT_EQ(o.mode, "model");
    EXPECT_EQ(walk({"--src-dir"}).src_dir, "");
    o = walk({"--daemon"});
    EXPECT_TRUE(o.daemon && o.dashboard);
    o = walk({"--benchmark-json"});
    EXPECT_TRUE(o.benchmark && o.benchmark_json);
}

TEST(ServerCliWalk, DevAndDataDirInEitherOrder) {
    qvz::test::ScopedEnv home("HOME", "/h");
    qvz::test::ScopedEnv up("USERPROFILE", nullptr);
    qvz::test::ScopedEnv dev("QVZ_DEV_MODE", nullptr);
    std::vector<std::string> a1{"--dev", "--data-dir", "X"};
    std::vector<std::string> a2{"--data-dir", "X", "--dev"};
    std::vector<std::string> a3{"--dev"};
    EXPECT_EQ(qvz::cli::walk_args(a1)->options.data_dir, "X");
    EXPECT_EQ(qvz::cli::walk_args(a2)->options.data_dir, "X");
    auto o = qvz::cli::walk_args(a3)->options;
    EXPECT_EQ(o.data_dir, "/h/.kestrix-recall/dev/data/");
    EXPECT_EQ(o.port, 3111);
    EXPECT_TRUE(o.port_given);
}

TEST(ServerCliWalk, StopsAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: success
        qvz::cli::Stop stop;
    };
    const std::vector<Case> cases{
        {{"--version", "--bogus"}, "", qvz::cli::Stop::Version},
        {{"-h"}, "", qvz::cli::Stop::Help},
        {{"--bogus", "--version"}, "未知参数: --bogus\n请使用 --help 查看可用选项", qvz::cli::Stop::End},
        {{"--data-dir"}, "错误: --data-dir 需要指定路径\n用法: quillstack-server --data-dir ~/my-qvz-data",
         qvz::cli::Stop::End},
        {{"model"}, "错误: model 子命令需要指定操作\n用法: quillstack-server model <list|download|use|remove> [args]",
         qvz::cli::Stop::End},
        {{"--port=3000"}, "未知参数: --port=3000\n请使用 --help 查看可用选项", qvz::cli::Stop::End},
        {{"--install-ide", "cursor", "model", "list"}, "", qvz::cli::Stop::Model},
    };
    for (const auto& c : cases) {
        auto w = qvz::cli::walk_args(c.args, [](std::string_view) {});
        if (c.error.empty()) {
            ASSERT_TRUE(w.has_value()) << c.args[0];
            EXPECT_EQ(w->stop, c.stop);
        } else {
            ASSERT_FALSE(w.has_value()) << c.args[0];
            EXPECT_EQ(w.error(), c.error);
        }
    }
}

TEST(ServerCliConfig, DefaultsHostCheckAndLlmSources) {
    qvz::test::ScopedEnv llm("QVZ_LLM_API", "");
    auto none = [](std::string_view) {};
    qvz::cli::AppConfigView cfg{4000, "localhost", std::nullopt};

    qvz::cli::RunOptions a;  // nothing given: the configured port and host
    ASSERT_TRUE(qvz::cli::apply_config_sources(a, cfg, std::nullopt, {}, none));
    EXPECT_EQ(a.port, 4000);
    EXPECT_EQ(a.host, "localhost");
    EXPECT_FALSE(a.llm_api);  // an empty QVZ_LLM_API counts as unset

    qvz::cli::RunOptions b;
    b.port_given = true;  // an invalid --port keeps 3099
    b.daemon = true;
    ASSERT_TRUE(qvz::cli::apply_config_sources(b, cfg, std::nullopt, {}, none));
    EXPECT_EQ(b.port, 3099);
    EXPECT_EQ(b.host, "127.0.0.1");

    struct HostCase {
        const char* host;
        const char* error;
    };
    for (const HostCase& h : std::vector<HostCase>{
             {"127.1.2.3", ""},
             {"::1", ""},
             {"localhost", ""},
             {"0.0.0.0", "错误: --host 必须是回环地址，拒绝绑定: 0.0.0.0"},
             {"::ffff:127.0.0.1", "错误: --host 必须是回环地址，拒绝绑定: ::ffff:127.0.0.1"},
             {"LOCALHOST", "错误: --host 仅支持 localhost 或回环 IP，收到: LOCALHOST"},
         }) {
        auto r = qvz::cli::check_loopback_host(h.host);
        if (*h.error == 0)
            EXPECT_TRUE(r.has_value()) << h.host;
        else
            EXPECT_EQ(r.has_value() ? std::string() : r.error(), h.error);
    }

    // Daemon mode falls back to wizard.json.
    TempDir dir;
    write_file(dir / "wizard.json", R"({"llm_configured": true, "llm_type": "ollama"})");
    qvz::cli::RunOptions d;
    d.daemon = true;
    std::string lines;
    ASSERT_TRUE(qvz::cli::apply_config_sources(d, {}, (dir / "wizard.json").string(), {},
                                               [&](std::string_view l) { lines += l; }));
    EXPECT_EQ(d.llm_api, "ollama||http://localhost:11434||llama3");
    EXPECT_EQ(lines, "[配置] daemon 模式从 wizard.json 后备加载 LLM API（凭据已隐藏）\n");
    // An encrypted key that cannot be decrypted leaves the setting unset.
    auto failed = qvz::cli::llm_setting_from_wizard(
        R"({"llm_configured": true, "llm_type": "openai", "encrypted_api_key": "zz"})",
        [](std::string_view) { return std::expected<std::string, std::string>(std::unexpected(std::string("坏"))); },
        none);
    EXPECT_FALSE(failed);
}

TEST(ServerCliConfig, SecretsStayOutOfLogs) {
    std::vector<std::string> argv{"quillstack-server", "--llm-api", "openai:sk-secret:gpt", "--stdio"};
    EXPECT_EQ(qvz::cli::redacted_command_line(argv), "quillstack-server --llm-api [已隐藏] --stdio");
    std::vector<std::string> with_proxy{"quillstack-server", "--proxy", "http://u:pw@h:1", "--llm-api", "--proxy", "x"};
    EXPECT_EQ(qvz::cli::redacted_command_line(with_proxy),
              "quillstack-server --proxy http://u:[已隐藏]@h:1 --llm-api [已隐藏] x");

    const std::pair<const char*, const char*> proxies[] = {
        {"http://user:secret@127.0.0.1:9/", "http://user:[已隐藏]@127.0.0.1:9/"},
        {"http://u:@h:1", "http://u:[已隐藏]@h:1"},
        {"socks5h://u:p@ss/w@h:1", "socks5h://u:[已隐藏]@h:1"},  // unescaped '@' and '/'
        {"u:pw@h:1", "u:[已隐藏]@h:1"},                           // no scheme
        {"u:a://b@h:1", "u:[已隐藏]@h:1"},
        {"http://user@h:1", "http://user@h:1"},  // no password
        {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"http://h:1/a@b", "http://h:[已隐藏]@b"},  // odd, but hides rather than shows
        {"", ""},
    };
    for (const auto& [url, shown] : proxies) EXPECT_EQ(qvz::cli::redacted_proxy(url), shown) << url;
    EXPECT_TRUE(qvz::cli::llm_api_key_warning(std::span(argv).subspan(1)));
    std::vector<std::string> ollama{"--llm-api", "ollama:localhost:llama3"};
    EXPECT_FALSE(qvz::cli::llm_api_key_warning(ollama));
}

// ---------------------------------------------------------------------------
// The stdio framing, in process.

TEST(ServerCliStdio, RepliesOfTheLoopItself) {
    qvz::stdio_transport::McpDispatcher d;
    struct Case {
        const char* line;
        const char* reply;  // nullptr: no reply
    };
    const std::vector<Case> cases{
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"未知方法: resources/list"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"缺少 params"}})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":null})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"缺少 params"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})", nullptr},
        {R"({"jsonrpc":"1.0","method":"tools/list"})", R"({"jsonrpc":"2.0","result":{"tools":[]}})"},
    };
    for (const auto& c : cases) {
        auto r = qvz::stdio_transport::handle_line(c.line, d);
        if (c.reply == nullptr)
            EXPECT_FALSE(r) << c.line;
        else
            EXPECT_EQ(r.value_or("<none>"), c.reply);
    }
    for (const char* bad : {R"({"id":1,"method":"x"})", R"([{"jsonrpc":"2.0","method":"x"}])",
                            R"({"jsonrpc":"2.0","method":"x","method":"y"})", R"({"jsonrpc":"2.0","method":"x"} z)"}) {
        auto r = qvz::stdio_transport::handle_line(bad, d);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON 解析失败: )")) << *r;
    }
}

TEST(ServerCliExport, MergeKeepsStoredRecords) {
    auto existing = qvz::json::parse(R"([{"id":"a","v":1},{"id":2}])").value();
    auto imported = qvz::json::parse(R"([{"id":"a","v":9},{"id":"b"},{"id":"b"},{"v":3}])").value();
    auto merged = qvz::export_import::merge_json_arrays_by_id(existing, imported);
    EXPECT_EQ(qvz::json::to_string(merged), R"([{"id":"a","v":1},{"id":2},{"id":"b"},{"id":"b"},{"v":3}])");
    auto obj = qvz::json::parse(R"({"x":1})").value();
    EXPECT_EQ(qvz::json::to_string(qvz::export_import::merge_json_arrays_by_id(obj, imported)),
              R"([{"id":"a","v":9},{"id":"b"},{"id":"b"},{"v":3}])");
}

TEST(ServerCliCommands, SizesModelIdsAndBenchmarkReport) {
    using qvz::model_command::format_size;
    EXPECT_EQ(format_size(1023), "1023 B");
    EXPECT_EQ(format_size(1536), "1.5 KB");
    EXPECT_EQ(format_size(3ull << 30), "3.00 GB");
    for (const char* bad : {"a/../b", "a:b/c", "a//b", "/a/b", "", "a\\b"}) {
        auto r = qvz::model_command::validate_model_id(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), fmt::format("错误: 无效的模型 ID: {}", bad));
    }
    EXPECT_TRUE(qvz::model_command::validate_model_id("BAAI/bge-small-zh"));

    qvz::benchmark_command::SuiteRun run;
    run.radar = qvz::json::parse(R"({"b": -0.2, "a": 1.3, "c": 0.55, "d": "x"})").value();
    run.results.push_back({"case_one", "描述", "问题", "细节", std::nan(""), 12, false, 2});
    run.layers.push_back({"L2", "FAIL", 1, 0});
    run.total = 1;
    run.failed = 1;
    std::string text = qvz::benchmark_command::readable_report(run, 40);
    std::string bar20;
    for (int i = 0; i < 20; ++i) bar20 += "█";
    std::string bar11;
    for (int i = 0; i < 11; ++i) bar11 += "█";
    EXPECT_NE(text.find("    a                [" + bar20 + "] 1.30\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    b                [                    ] -0.20\n"), std::string::npos);
    EXPECT_NE(text.find("    c                [" + bar11 + "         ] 0.55\n"), std::string::npos);
    EXPECT_NE(text.find("    d                [                    ] 0.00\n"), std::string::npos);
    EXPECT_NE(text.find("  [✗ 失败] L2-case_one — 描述 (12ms)\n"), std::string::npos);
    EXPECT_NE(text.find("  ⚠ 1 项测试未通过。\n"), std::string::npos);
    auto doc = qvz::json::parse(qvz::benchmark_command::json_report(run, 40)).value();
    EXPECT_TRUE(doc.find("results")->get_array()[0].find("score")->is_null());
    EXPECT_EQ(doc.find("summary")->find("status")->get_string(), "FAIL");
    EXPECT_EQ(doc.find("total_duration_ms")->as_u64(), 40u);
}

TEST(ServerCliStores, GraphEdgesFromSnapshotAndJournal) {
    auto edge = [](const char* id, const char* from, const char* to) {
        return fmt::format(R"({{"id":"{}","source_id":"{}","target_id":"{}","edge_type":"related_to",)"
                           R"("weight":0.5,"created_at":"2026-01-01T00:00:00Z"}})",
                           id, from, to);
    };
    TempDir dir;
    std::string lines;
    auto sink = [&](std::string_view l) { lines += std::string(l) + "\n"; };
    EXPECT_TRUE(qvz::startup::load_graph_edges(dir.path().string(), sink).empty());
    EXPECT_EQ(lines, "");  // no graph files: no line

    // Two identical snapshot edges stay; a journal line repeating one of
    // them, a bad line and a new edge: only the new edge is added.
    write_file(dir / "graph_edges.json", "[" + edge("e1", "a", "b") + "," + edge("e1", "a", "b") + "]");
    write_file(dir / "graph_edges.journal.jsonl",
               edge("e9", "a", "b") + "\nnot json\n\n  " + edge("e2", "b", "c") + "  \n");
    auto edges = qvz::startup::load_graph_edges(dir.path().string(), sink);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[2].id, "e2");
    EXPECT_EQ(lines, "  ✓ 记忆图已加载: 3 条关系边\n");

    // An object instead of an array: warning, and the journal is ignored.
    lines.clear();
    write_file(dir / "graph_edges.json", "{}");
    EXPECT_TRUE(qvz::startup::load_graph_edges(dir.path().string(), sink).empty());
    EXPECT_TRUE(lines.starts_with("  ⚠ 记忆图加载失败（将以空图继续）: 序列化错误: invalid type: map")) << lines;
}

// ---------------------------------------------------------------------------
// The real binary.

TEST(ServerCliBinary, RefusalVersionHelpAndUnknownOption) {
    TempDir home;
    Env env(home);
    Outcome none = run_server(env, {}, home.path());
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.err, kRefusal);
    EXPECT_EQ(none.out, "");

    Outcome v = run_server(env, {"--version", "--bogus"}, home.path());
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "0.11.1\n");

    Outcome unknown = run_server(env, {"--bogus", "-V"}, home.path());
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "未知参数: --bogus\n请使用 --help 查看可用选项\n");
    EXPECT_EQ(unknown.out, "");

    Outcome help = run_server(env, {"--help"}, home.path());
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("用法: quillstack-server [选项]\n"), std::string::npos);
    EXPECT_NE(help.out.find("  --port <端口>       HTTP 绑定端口 [默认: 3099]\n"), std::string::npos);

    Outcome host = run_server(env, {"--host", "0.0.0.0", "--stdio"}, home.path());
    EXPECT_EQ(host.code, 1);
    EXPECT_EQ(host.err, "错误: --host 必须是回环地址，拒绝绑定: 0.0.0.0\n");
    EXPECT_FALSE(fs::exists(home / ".kestrix-recall"));
}

TEST(ServerCliBinary, StdioAnswersOneLinePerRequestAndReleasesTheLock) {
    TempDir home;
    fs::create_directories(home / "proj");
    Env env(home);
    std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
        "   \n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"}";  // no final line feed
    // A damaged project record is reported, kept as it is, and the run goes on.
    const fs::path meta = project_dir_of(home.path(), home / "proj").parent_path() / "meta.json";
    fs::create_directories(meta.parent_path());
    write_file(meta, "{broken");
    Outcome r = run_server(env, {"--stdio", "--src-dir", (home / "proj").string()}, home.path(), input);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string first = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
    EXPECT_EQ(r.out.substr(0, first.size()), first);
    const std::string second = r.out.substr(std::min(first.size(), r.out.size()));
    EXPECT_EQ(second.rfind("{\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_NE(r.err.find("Stdio 流已关闭，MCP 服务退出"), std::string::npos);
    EXPECT_NE(r.err.find("[warn] 启动时写入项目元信息失败: "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(meta), "{broken");
    fs::path data = project_dir_of(home.path(), home / "proj");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_FALSE(fs::exists(data / ".qvz.lock"));
    EXPECT_FALSE(fs::exists(data / ".qvz.lock.guard"));
}

TEST(ServerCliBinary, MissingSourceDirectoryReleasesTheLock) {
    TempDir home;
    Env env(home);
    fs::path missing = home / "nope";
    Outcome r = run_server(env, {"--stdio", "--src-dir", missing.string()}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(
        "错误: 源码目录不存在: " + missing.string() + "\n提示: 请使用 --src-dir 指定正确的项目路径\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(project_dir_of(home.path(), missing) / ".qvz.lock"));
}

TEST(ServerCliBinary, InstanceLockRefusesASecondServerUnlessMultiWindow) {
    TempDir home;
    fs::create_directories(home / "proj");
    Env env(home);
    const std::string src = (home / "proj").string();
    Child first = spawn_server(env, {"--stdio", "--src-dir", src}, home.path());
    ASSERT_TRUE(first.wait_for_stderr("MCP Stdio 模式已就绪")) << first.err_text;

    Outcome second = run_server(env, {"--stdio", "--src-dir", src}, home.path());
    EXPECT_EQ(second.code, 2);
    EXPECT_NE(second.err.find(fmt::format("当前项目已有 QVZ 在运行（PID: {}），多窗口记录功能未开启。", first.pid)),
              std::string::npos)
        << second.err;
    EXPECT_EQ(read_file(project_dir_of(home.path(), home / "proj") / ".qvz.lock"), std::to_string(first.pid));
    // A hang-up ends the session through the same shutdown as end of input.
    ::kill(first.pid, SIGHUP);
    EXPECT_EQ(first.finish(false), 0);
    EXPECT_NE(first.err_text.find("[进程守护] 已释放锁文件（最后一个窗口退出）"), std::string::npos);

    Child a = spawn_server(env, {"--stdio", "--multi-window", "2", "--src-dir", src}, home.path());
    ASSERT_TRUE(a.wait_for_stderr("MCP Stdio 模式已就绪")) << a.err_text;
    Outcome b = run_server(env, {"--stdio", "--multi-window", "2", "--src-dir", src}, home.path());
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_NE(b.err.find("[进程守护] 多窗口模式：当前 2 个窗口"), std::string::npos);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_FALSE(fs::exists(project_dir_of(home.path(), home / "proj") / ".qvz.lock"));
}

TEST(ServerCliBinary, TakenPortFailsOrMovesOnWithPortAuto) {
    TempDir home;
    fs::create_directories(home / "proj");
    HeldPort held;
    const std::string port = std::to_string(held.port);
    const std::vector<std::string> args{"--src-dir", (home / "proj").string(), "--port", port};
    {
        Env env(home);
        Outcome r = run_server(env, args, home.path());
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(fmt::format("端口 {0}~{0} 全部被占用，共计尝试 1 次。请关闭占用端口的程序后重试。\n"
                                         "提示: 请关闭占用端口的程序后重试，或使用 --port 指定其他起始端口\n",
                                         port)),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(project_dir_of(home.path(), home / "proj") / ".qvz.lock"));
    }
    {
        Env env(home);
        env.set("QVZ_PORT_AUTO", "1");
        Child c = spawn_server(env, args, home.path());
        ASSERT_TRUE(c.wait_for_stderr(fmt::format("[进程守护] 端口 {} 已被占用，自适应切换到端口 ", port)))
            << c.err_text;
        ASSERT_TRUE(c.wait_for_stderr("[配置]"));
        ::kill(c.pid, SIGTERM);
        EXPECT_EQ(c.finish(), 0) << c.err_text;
        EXPECT_NE(c.err_text.find("收到 Ctrl+C 信号，正在关闭"), std::string::npos);
        EXPECT_FALSE(fs::exists(project_dir_of(home.path(), home / "proj") / ".qvz.lock"));
    }
}

TEST(ServerCliBinary, ConfiguredPortAndUncreatableDataDirectory) {
    TempDir home;
    fs::create_directories(home / "proj");
    HeldPort held;
    fs::create_directories(home / ".config" / "KestrixRecall");
    write_file(home / ".config" / "KestrixRecall" / "config.json", fmt::format(R"({{"default_port": {}}})", held.port));
    Env env(home);
    // Without --port the configured port is the start port.
    Outcome r = run_server(env, {"--src-dir", (home / "proj").string()}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(fmt::format("   从端口 {} 开始尝试绑定...", held.port)), std::string::npos) << r.out;

    write_file(home / "file", "x");
    Outcome d = run_server(env, {"--stdio", "--db-path", (home / "file" / "data").string()}, home.path());
    EXPECT_EQ(d.code, 4);
    EXPECT_NE(d.err.find("数据目录不可用: " + (home / "file" / "data").string() + " — 无法创建数据目录: "),
              std::string::npos)
        << d.err;
}

TEST(ServerCliBinary, DaemonModeLeavesTrayAndConfigurationToTheDesktop) {
    TempDir home;
    fs::create_directories(home / "proj");
    Env env(home);
    Child c = spawn_server(env, {"--daemon", "--tray", "--port", "0", "--src-dir", (home / "proj").string()},
                           home.path());
    ASSERT_TRUE(c.wait_for_stderr("[托盘] daemon 模式下托盘由桌面端管理，sidecar 跳过托盘创建\n")) << c.err_text;
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(c.finish(), 0) << c.err_text;
    EXPECT_EQ(c.err_text.find("[配置] 已保存到"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / ".config" / "KestrixRecall" / "config.json"));
    // Nobody is asked for a key in daemon mode.
    EXPECT_EQ(c.out_text.find("跳过 LLM API 配置"), std::string::npos);
}

TEST(ServerCliBinary, NonLoopbackHostNeedsAToken) {
    TempDir home;
    fs::create_directories(home / "proj");
    Env env(home);
    Outcome r = run_server(env, {"--src-dir", (home / "proj").string(), "--host", "127.0.0.2", "--port", "0"},
                       home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[安全阻断] 拒绝启动：服务绑定到非回环地址 '127.0.0.2'，但未设置 QVZ_API_TOKEN。"),
              std::string::npos);
    // The code index runs beside start-up and may still print after the
    // refusal, so the framed block is looked for whole rather than at the end.
    EXPECT_NE(r.err.find("若确需对外提供服务，请设置 QVZ_API_TOKEN=<强随机串> 后再启动。\n\n" + std::string(64, '=') + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("服务启动失败: [安全阻断] 服务绑定到非回环地址"), std::string::npos);
    // A refused start leaves nothing behind as the next start's default.
    EXPECT_EQ(r.err.find("[配置] 已保存到"), std::string::npos);
    EXPECT_FALSE(fs::exists(project_dir_of(home.path(), home / "proj") / ".qvz.lock"));
}

TEST(ServerCliBinary, ExportThenImportReproducesTheMemories) {
    TempDir home;
    fs::create_directories(home / "a");
    fs::create_directories(home / "b");
    Env env(home);
    const fs::path data_a = project_dir_of(home.path(), home / "a");
    fs::create_directories(data_a);
    {
        qvz::persistence_json::JsonPersistence p(data_a);
        std::vector<qvz::memory_types::Memory> list(2);
        list[0].id = "m-1";
        list[0].content = "第一条记忆";
        list[1].id = "m-2";
        list[1].content = "second memory";
        ASSERT_TRUE(qvz::persistence_json::refresh_cache_from_disk(p));
        ASSERT_TRUE(qvz::persistence_json::save_memories(p, {list[0]}));
        ASSERT_TRUE(qvz::persistence_json::save_memories(p, {list[1]}));
    }
    // The second record sits in the journal: the export must replay it.
    ASSERT_TRUE(fs::exists(data_a / "memories.journal.jsonl"));
    const fs::path file = home / "export.json";
    Outcome ex = run_server(env, {"--src-dir", (home / "a").string(), "--export", file.string()}, home.path());
    ASSERT_EQ(ex.code, 0) << ex.err;
    EXPECT_NE(ex.out.find("  记忆: 2 条\n"), std::string::npos);

    for (int round = 0; round < 2; ++round) {  // a second import adds nothing
        Outcome im = run_server(env, {"--src-dir", (home / "b").string(), "--import", file.string()}, home.path());
        ASSERT_EQ(im.code, 0) << im.err;
        qvz::persistence_json::JsonPersistence pb(project_dir_of(home.path(), home / "b"));
        auto loaded = qvz::persistence_json::load_memories_from_disk(pb);
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->size(), 2u);
        EXPECT_EQ((*loaded)[0].content, "第一条记忆");
        EXPECT_EQ((*loaded)[1].id, "m-2");
    }

    // A damaged archive in the target stops the import before the memories
    // are written.
    {
        auto doc = qvz::json::parse(read_file(file)).value();
        qvz::json::Value moved = *doc.find("memories");
        for (auto& m : moved.get_array()) m.set("id", "arch-" + m.find("id")->get_string());
        doc.set("archive", moved);
        // New ids, so that the memories would be written if the archive were
        // not checked first.
        for (auto& m : doc.find("memories")->get_array()) m.set("id", "new-" + m.find("id")->get_string());
        write_file(home / "with_archive.json", qvz::json::to_string(doc));
        const fs::path data_b = project_dir_of(home.path(), home / "b");
        write_file(data_b / "archive.json", "[{");
        const std::string before = read_file(data_b / "memories.json") + read_file(data_b / "memories.journal.jsonl");
        Outcome damaged = run_server(
            env, {"--src-dir", (home / "b").string(), "--import", (home / "with_archive.json").string()}, home.path());
        EXPECT_EQ(damaged.code, 1);
        EXPECT_NE(damaged.err.find("失败（文件可能损坏，已中止导入以避免覆盖）"), std::string::npos) << damaged.err;
        EXPECT_EQ(read_file(data_b / "memories.json") + read_file(data_b / "memories.journal.jsonl"), before);
        fs::remove(data_b / "archive.json");
    }

    // A record that is not a memory stops the import before any write.
    write_file(home / "bad.json",
               R"({"version":"2.0","exported_at":"x","source":"global","memories":[{"id":"z"}],"chunks":[],"archive":[]})");
    Outcome bad = run_server(env, {"--src-dir", (home / "b").string(), "--import", (home / "bad.json").string()},
                         home.path());
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("导入失败: 导入文件中第 1 条记忆无效: "), std::string::npos) << bad.err;

    // Version mismatch.
    write_file(home / "v.json",
               R"({"version":"2.00","exported_at":"x","source":"global","memories":[],"chunks":[],"archive":[]})");
    Outcome v = run_server(env, {"--import", (home / "v.json").string(), "--global"}, home.path());
    EXPECT_EQ(v.code, 1);
    EXPECT_EQ(v.err, "导入失败: 导出文件版本不匹配: 期望 2.0，实际 2.00\n导出文件版本不匹配: 期望 2.0，实际 2.00\n");

    // A live server on the target store refuses the import.
    Child live = spawn_server(env, {"--stdio", "--src-dir", (home / "b").string()}, home.path());
    ASSERT_TRUE(live.wait_for_stderr("MCP Stdio 模式已就绪"));
    Outcome busy = run_server(env, {"--src-dir", (home / "b").string(), "--import", file.string()}, home.path());
    EXPECT_EQ(busy.code, 1);
    EXPECT_NE(busy.err.find(fmt::format("（PID: {}）", live.pid)), std::string::npos) << busy.err;
    EXPECT_EQ(live.finish(), 0);
}

TEST(ServerCliBinary, ExportOfAStoreThatNeverRan) {
    TempDir home;
    fs::create_directories(home / "p");
    Env env(home);
    Outcome r = run_server(env, {"--src-dir", (home / "p").string(), "--export", (home / "o.json").string()}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("数据目录不存在: "), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "o.json"));
}

TEST(ServerCliBinary, InstallIdeKeepsOtherKeysAndNeverReplacesABrokenFile) {
    TempDir home;
    Env env(home);
    fs::create_directories(home / ".cursor");
    write_file(home / ".cursor" / "mcp.json", R"({"zeta": 1, "mcpServers": {"other": {"command": "y"}}})");
    Outcome r = run_server(env, {"--install-ide", "Cursor"}, home.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  目标 IDE: Cursor\n"), std::string::npos);
    auto cfg = qvz::json::parse(read_file(home / ".cursor" / "mcp.json")).value();
    EXPECT_EQ(cfg.find("zeta")->as_u64(), 1u);
    const qvz::json::Value* servers = cfg.find("mcpServers");
    ASSERT_NE(servers, nullptr);
    EXPECT_NE(servers->find("other"), nullptr);
    const qvz::json::Value* entry = servers->find("kestrix-recall");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(qvz::json::to_string(*entry->find("args")), R"(["--src-dir",".","--stdio","--multi-window","3"])");
    EXPECT_TRUE(entry->find("command")->get_string().ends_with("quillstack-server"));
    // Keys are written in ascending order.
    EXPECT_EQ(cfg.get_object().front().key, "mcpServers");

    const std::string broken = "{\"mcpServers\": {";
    write_file(home / ".cursor" / "mcp.json", broken);
    Outcome b = run_server(env, {"--install-ide", "cursor,windsurf"}, home.path());
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(read_file(home / ".cursor" / "mcp.json"), broken);
    EXPECT_FALSE(fs::exists(home / ".windsurf"));

    Outcome dev = run_server(env, {"--install-ide", "windsurf", "--dev"}, home.path());
    EXPECT_EQ(dev.code, 1);
    EXPECT_FALSE(fs::exists(home / ".windsurf"));

    Outcome unknown = run_server(env, {"--install-ide", "foo"}, home.path());
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.err.starts_with("错误: 不支持的 IDE/工具: foo\n"));
}

TEST(ServerCliBinary, UnavailableComponentsFailWithTheirTexts) {
    TempDir home;
    Env env(home);
    // The suite cannot run without a usable temporary folder.
    Env no_tmp(home);
    no_tmp.set("TMPDIR", (home.path() / "missing").string());
    Outcome bench = run_server(no_tmp, {"--benchmark"}, home.path());
    EXPECT_EQ(bench.code, 1);
    EXPECT_TRUE(bench.err.starts_with("  ✗ 基准测试运行失败: IO 错误: ")) << bench.err;

    Outcome bad_id = run_server(env, {"model", "use", "../x"}, home.path());
    EXPECT_EQ(bad_id.code, 1);
    EXPECT_EQ(bad_id.err, "错误: 无效的模型 ID: ../x\n");

    Outcome list = run_server(env, {"model", "list"}, home.path());
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("  （暂无已下载模型）"), std::string::npos);

    // Not a terminal: the removal is never confirmed.
    fs::create_directories(home / ".kestrix-recall" / "models" / "BAAI--bge-small-zh");
    Outcome rm = run_server(env, {"model", "remove", "BAAI/bge-small-zh"}, home.path());
    EXPECT_EQ(rm.code, 0);
    EXPECT_NE(rm.out.find("  → 已取消删除"), std::string::npos);
    EXPECT_TRUE(fs::exists(home / ".kestrix-recall" / "models" / "BAAI--bge-small-zh"));
}

// Editor windows opened together start their servers at the same instant.
// With room for all of them every one serves (none gives up on the other's
// lock guard with exit code 5), and the lock is gone once all have ended.
// Repeated, because one round may happen not to collide.
TEST(ServerCliBinary, WindowsStartedTogetherAllServe) {
    TempDir home;
    fs::create_directories(home / "proj");
    Env env(home);
    const std::string src = (home / "proj").string();
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<Child> servers;
        for (int i = 0; i < 4; ++i)
            servers.push_back(spawn_server(env, {"--stdio", "--multi-window", "4", "--src-dir", src}, home.path()));
        for (Child& s : servers)
            EXPECT_EQ(::write(s.in, init.data(), init.size()), static_cast<ssize_t>(init.size()));
        for (Child& s : servers) {
            const auto deadline = std::chrono::steady_clock::now() + qvz::test::kPatience;
            while (s.out_text.find('\n') == std::string::npos && s.out >= 0 &&
                   std::chrono::steady_clock::now() < deadline)
                s.pump(50);
            EXPECT_TRUE(s.out_text.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)")) << s.out_text << s.err_text;
        }
        for (Child& s : servers) EXPECT_EQ(s.finish(), 0) << s.err_text;
        EXPECT_FALSE(fs::exists(project_dir_of(home.path(), home / "proj") / ".qvz.lock"));
        EXPECT_FALSE(fs::exists(project_dir_of(home.path(), home / "proj") / ".qvz.lock.guard"));
    }
}

// The start-up line of --proxy hides the password, in stdio mode (lines on
// standard error) and in HTTP mode (lines on standard output).
TEST(ServerCliBinary, ProxyPasswordStaysOutOfTheOutput) {
    TempDir home;
    fs::create_directories(home / "proj");
    Env env(home);
    const std::string src = (home / "proj").string();
    const std::string proxy = "http://user:secret@127.0.0.1:9/";
    const std::string shown = "   代理: http://user:[已隐藏]@127.0.0.1:9/ (已应用到 HTTP/HTTPS 请求)\n";

    Outcome stdio = run_server(env, {"--stdio", "--proxy", proxy, "--src-dir", src}, home.path());
    EXPECT_EQ(stdio.code, 0) << stdio.err;
    EXPECT_NE(stdio.err.find(shown), std::string::npos) << stdio.err;

    HeldPort held;  // the HTTP run ends at once on the taken port
    Outcome http = run_server(env, {"--proxy", proxy, "--src-dir", src, "--port", std::to_string(held.port)},
                              home.path());
    EXPECT_EQ(http.code, 1) << http.err;
    EXPECT_NE(http.out.find(shown), std::string::npos) << http.out;

    for (const Outcome* r : {&stdio, &http}) {
        EXPECT_EQ(r->out.find("secret"), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find("secret"), std::string::npos) << r->err;
    }
}

// A set but empty APPDATA is an unset one: the configuration comes from the
// user's XDG folder, never from a "KestrixRecall" folder below the working
// directory.
TEST(ServerCliBinary, EmptyAppdataReadsTheUserConfiguration) {
    TempDir home;
    fs::create_directories(home / "proj");
    HeldPort configured, decoy;
    fs::create_directories(home / ".config" / "KestrixRecall");
    write_file(home / ".config" / "KestrixRecall" / "config.json",
               fmt::format(R"({{"default_port": {}}})", configured.port));
    const fs::path work = home / "work";
    fs::create_directories(work / "KestrixRecall");
    write_file(work / "KestrixRecall" / "config.json", fmt::format(R"({{"default_port": {}}})", decoy.port));

    Env env(home);
    env.set("APPDATA", "");
    Outcome r = run_server(env, {"--src-dir", (home / "proj").string()}, work);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(fmt::format("   从端口 {} 开始尝试绑定...", configured.port)), std::string::npos) << r.out;
}

}  // namespace server_cli_e2e_test
