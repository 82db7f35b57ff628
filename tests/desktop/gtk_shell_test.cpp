// The real qvz-desktop with its window under Xvfb, in a private network
// namespace with the real server: the window and page open, the start-up
// log lines appear, the supervisor starts the global server and restarts it
// when killed, and the server outlives the program when the window closes.
// In token mode the window's page shows the memories of the desktop's user.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "desktop_harness.hpp"
#include "server_process.hpp"

namespace qvz::test {
namespace {

using namespace std::chrono_literals;

class WindowedDesktop {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> env;
        // Fills the private HOME before the desktop starts.
        std::function<void(const std::filesystem::path& home)> prepare_home;
        // Run inside the test's network namespace before the desktop starts.
        std::string pre_shell;
    };

    explicit WindowedDesktop(Options o = {}) {
        bin_ = dir_.path() / "bin";
        home_ = dir_.path() / "home";
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(home_);
        if (o.prepare_home) o.prepare_home(home_);
        const auto built = std::filesystem::path(qvz::test::desktop_bin()).parent_path();
        std::filesystem::copy_file(qvz::test::desktop_bin(), bin_ / "qvz-desktop");
        std::filesystem::copy(built / "icons", bin_ / "icons", std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(qvz::test::server_bin(), bin_ / "qvz-sidecar");

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            bool drop = false;
            for (const char* n : {"HOME=", "APPDATA=", "XDG_CONFIG_HOME=", "USERPROFILE=", "DISPLAY=", "QVZ_",
                                  "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="})
                if (kv.rfind(n, 0) == 0) drop = true;
            for (const auto& [k, v] : o.env)
                if (kv.rfind(k + "=", 0) == 0) drop = true;
            if (!drop) env.push_back(kv);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("NO_AT_BRIDGE=1");
        for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        const std::string script =
            "ip link set lo up || exit 97\n" + o.pre_shell + "\n" +
            "Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>\"$2\" 2>/dev/null &\n"
            "X=$!\n"
            "while [ ! -s \"$2\" ]; do sleep 0.05; done\n"
            "export DISPLAY=:$(cat \"$2\")\n"
            "\"$1\"\n"
            "echo \"exit=$?\" > \"$3\"\n"
            "kill $X\n";
        display_file_ = dir_.path() / "display.txt";
        exit_file_ = dir_.path() / "exit.txt";
        std::vector<std::string> args{"unshare", "-n", "sh", "-c", script, "sh", (bin_ / "qvz-desktop").string(),
                                      display_file_.string(), exit_file_.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_.path() / "output.txt").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        EXPECT_EQ(::posix_spawnp(&pid_, "unshare", &fa, &attr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }

    ~WindowedDesktop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        stop_started(bin_, home_);
    }

    std::string log() const {
        std::string all;
        const auto logs = home_ / ".config" / "KestrixRecall" / "logs";
        if (!std::filesystem::exists(logs)) return all;
        for (const auto& e : std::filesystem::directory_iterator(logs))
            if (e.path().filename().string().starts_with("qvz-desktop.log.")) all += read_file(e.path());
        return all;
    }
    bool wait_log(const std::string& text) const {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }
    std::string display() const {
        std::string d = read_file(display_file_);
        while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
        return ":" + d;
    }
    // Runs a program against the test display; its exit code and output.
    // Every window test's Xvfb sits in a network namespace of its own, so
    // they all take the same display number and the socket file of that
    // number belongs to whichever started last: the program joins the
    // test's namespace and reaches its own server through the namespace's
    // abstract socket.
    std::pair<int, std::string> x_run(std::vector<std::string> args) const {
        const auto out = dir_.path() / "x_out.txt";
        std::string cmd = "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net env DISPLAY=" + display() + " ";
        for (const auto& a : args) cmd += "'" + a + "' ";
        cmd += "> '" + out.string() + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        return {WEXITSTATUS(rc), read_file(out)};
    }
    // The page paints some time after its load event (long on a busy
    // machine): shots are taken until the window shows more than its
    // background, so the one kept shows the dashboard. `out` is the tool's
    // last output.
    bool painted_shot(const std::filesystem::path& shot, std::string& out) const {
        return eventually([&] {
            int rc = 0;
            std::tie(rc, out) = x_run(
                {"python3", (std::filesystem::path(qvz::test::fixtures_dir()) / "desktop" / "xtool.py").string(), "shot",
                 shot.string()});
            const auto at = out.find("colours ");
            return rc == 0 && at != std::string::npos && std::stoul(out.substr(at + 8)) >= 16;
        });
    }
    std::optional<std::string> exit_line() const {
        std::string s;
        if (!eventually([&] { return !(s = read_file(exit_file_)).empty(); })) return std::nullopt;
        return s;
    }
    const std::filesystem::path& bin() const { return bin_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string output() const { return read_file(dir_.path() / "output.txt"); }

private:
    TempDir dir_;
    std::filesystem::path bin_, home_, display_file_, exit_file_;
    pid_t pid_ = -1;
};

// Screenshots are kept beside the desktop program in the build folder.
std::filesystem::path shot_in_build(std::string_view name) {
    return std::filesystem::path(qvz::test::desktop_bin()).parent_path() / name;
}

TEST(DesktopWindow, OpensSupervisesAndLeavesTheServerRunning) {
    WindowedDesktop d;
    ASSERT_TRUE(d.wait_log("QVZ Desktop 启动完成")) << d.log() << d.output();
    EXPECT_TRUE(d.wait_log("系统托盘已创建 (id=qvz-main-tray)"));
    ASSERT_TRUE(d.wait_log("页面加载事件: Finished - URL: qvz://dashboard.localhost/index.html")) << d.log();
    ASSERT_TRUE(d.wait_log("[v0.8.16 自动启动] sidecar 启动成功，端口 3099")) << d.log();

    auto [rc, tree] = d.x_run({"xwininfo", "-root", "-tree"});
    ASSERT_EQ(rc, 0) << tree;
    EXPECT_NE(tree.find("\"QVZ Desktop — AI 工具的记忆\": (\"qvz-desktop\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("1280x800"), std::string::npos) << tree;

    std::string shot_out;
    EXPECT_TRUE(d.painted_shot(shot_in_build("window-screenshot.png"), shot_out)) << shot_out;

    // The supervisor restarts the killed server on its port.
    const std::string server = (d.bin() / "qvz-sidecar").string();
    auto first = pids_mentioning(server);
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGKILL);
    ASSERT_TRUE(d.wait_log("Sidecar 崩溃恢复成功: 项目=default, 新端口=3099")) << d.log();

    // Closing the window ends the program; the server keeps running.
    auto [close_rc, close_out] = d.x_run(
        {"python3", (std::filesystem::path(qvz::test::fixtures_dir()) / "desktop" / "xtool.py").string(), "close", "qvz-desktop"});
    ASSERT_EQ(close_rc, 0) << close_out << d.output() << d.log();
    auto exit = d.exit_line();
    ASSERT_TRUE(exit) << d.log();
    EXPECT_EQ(*exit, "exit=0\n");
    EXPECT_TRUE(d.wait_log("主窗口已关闭，sidecar 服务将继续在后台运行"));
    auto after = pids_mentioning(server);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], first[0]);
    EXPECT_TRUE(pid_alive(after[0]));
}

// The desktop started with QVZ_API_TOKEN starts its server with it and
// hands the token and the account name to its page through the bridge: the
// window shows the memories that user already had, and the page never meets
// a 401 on the way (the desktop writes the page's console lines to its
// output, which is where the test reads the page's side).
TEST(DesktopWindow, TokenModeWindowShowsTheUsersMemories) {
    const std::string token = "window-token-6a41c";
    const std::string user = "qvz-window-user";
    const std::vector<std::string> mine = {"Quokka 服务的端口是 4711", "Orchid 测试集群每周五维护",
                                           "蓝鲸部署流水线缓存 docker 镜像层"};
    TempDir seed_dir;
    // The store is written before the desktop starts: its server runs in
    // a network namespace of its own that the test cannot reach.
    auto seed = [&](const std::filesystem::path& home) {
        auto env = private_server_env(home);
        env.push_back("QVZ_API_TOKEN=" + token);
        auto server =
            start_http_server({.args = {"--global"}, .env = env, .cwd = home, .log = seed_dir.path() / "seed.log"});
        ASSERT_TRUE(server) << read_file(seed_dir.path() / "seed.log");
        auto remember = [&](const std::string& text, const std::string& as) {
            json::Value body = json::Value::object();
            body.append("content", text);
            body.append("memory_type", "fact");
            body.append("privacy_level", "user");
            body.append("user_id", as);
            const auto r = http_request(server->port, "POST", "/v1/memories/remember",
                                        {{"Authorization", "Bearer " + token}}, json::to_string(body), "application/json");
            EXPECT_EQ(r.status, 200) << r.body;
        };
        for (const auto& text : mine) remember(text, user);
        // Another user's memory, which this desktop's page must not show.
        remember("Walrus 项目的发布密钥在保险柜里", "someone-else");
        EXPECT_EQ(server->stop(), 0) << server->output();
    };
    WindowedDesktop d({.env = {{"QVZ_API_TOKEN", token}, {"USER", user}}, .prepare_home = seed});
    ASSERT_FALSE(HasFatalFailure()) << "the store could not be written";
    ASSERT_TRUE(d.wait_log("[v0.8.16 自动启动] sidecar 启动成功，端口 3099")) << d.log() << d.output();

    const std::string shown = "[QVZ] 首页记忆列表已显示: " + std::to_string(mine.size()) + " 条";
    ASSERT_TRUE(eventually([&] { return d.output().find(shown) != std::string::npos; })) << d.output() << d.log();
    std::string shot_out;
    EXPECT_TRUE(d.painted_shot(shot_in_build("window-token-screenshot.png"), shot_out)) << shot_out;

    const std::string out = d.output();
    EXPECT_EQ(out.find("(401)"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << "the token reached the output";
    // Nor any file: the logs, the store, the webview's own data.
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             d.home(), std::filesystem::directory_options::skip_permission_denied)) {
        std::error_code ec;
        if (!e.is_regular_file(ec)) continue;
        EXPECT_EQ(read_file(e.path()).find(token), std::string::npos) << e.path();
    }
}

// Another account's program holds 3099 before the desktop starts, answers
// like a friendly server and would accept the token: the desktop cannot start
// its own server there, and its window says that the server on the port is
// not the user's, sends that program no request of the page and never the
// token.
TEST(DesktopWindow, AnotherAccountsListenerOnThePortGetsNothing) {
    const std::string token = "window-token-f00d7";
    TempDir record_dir;
    const auto record = record_dir.path() / "foreign.jsonl";
    const auto listener = std::filesystem::path(qvz::test::fixtures_dir()) / "desktop" / "foreign_listener.py";
    // The listener runs as nobody; the shell (root) opens its script and
    // its record for it.
    const std::string pre =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -u - 3099 < '" + listener.string() +
        "' > '" + record.string() + "' 2>&1 &\n"
        "while ! grep -q listening '" + record.string() + "' 2>/dev/null; do sleep 0.05; done\n";
    WindowedDesktop d({.env = {{"QVZ_API_TOKEN", token}}, .pre_shell = pre});
    ASSERT_TRUE(eventually([&] { return read_file_if_exists(record).value_or("").contains("listening"); }))
        << d.output();
    ASSERT_TRUE(d.wait_log("页面加载事件: Finished - URL: qvz://dashboard.localhost/index.html")) << d.log();

    // The page's refusal, twice: the second is a later look that still
    // finds no server of the user's.
    const std::string refusal = "[QVZ] 服务校验未通过: 端口 3099 上运行的服务不属于当前用户";
    ASSERT_TRUE(eventually([&] {
        const std::string out = d.output();
        const size_t first = out.find(refusal);
        return first != std::string::npos && out.find(refusal, first + 1) != std::string::npos;
    })) << d.output() << d.log();
    std::string shot_out;
    EXPECT_TRUE(d.painted_shot(shot_in_build("window-foreign-listener-screenshot.png"), shot_out)) << shot_out;

    const std::string seen = read_file(record);
    for (std::string_view rest = seen; !rest.empty();) {
        const size_t nl = rest.find('\n');
        const std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        const json::Value* headers = v->find("headers");
        ASSERT_TRUE(headers && headers->is_object()) << line;
        EXPECT_EQ(headers->find("authorization"), nullptr) << line;
        EXPECT_EQ(headers->find("origin"), nullptr) << "a request of the page: " << line;
        EXPECT_FALSE(text_of(*v, "path").starts_with("/v1/")) << line;
    }
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
    EXPECT_EQ(d.output().find(token), std::string::npos) << "the token reached the output";
}

}  // namespace
}  // namespace qvz::test
