// What a user sees across launches and failed starts: the real qvz-desktop
// through its headless driver, with the fake server script.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop_harness.hpp"

namespace qvz::test {
namespace {

using namespace std::chrono_literals;
using Sidecar = HeadlessDesktop::Sidecar;

// The answer line of request `id`.
std::optional<json::Value> answer(HeadlessDesktop& d, int64_t id, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto v = d.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!v) return std::nullopt;
        if (const auto* i = v->find("id"); i && i->as_i64() == id) return v;
    }
    return std::nullopt;
}

TEST(LaunchMessages, EveryLaunchWithoutAgentsStartsTheServer) {
    TempDir kept;
    const auto home = kept.path() / "home";
    std::filesystem::create_directories(home);
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        HeadlessDesktop d({.sidecar = Sidecar::Fake, .startup_tasks = true, .home = home});
        auto started = d.wait_event("sidecar-auto-started", 60s);
        ASSERT_TRUE(started) << d.desktop_log();
        EXPECT_EQ(text_of(*started, "message"), "QVZ 服务已自动启动");
        if (launch == 1) {
            ASSERT_TRUE(d.wait_event("rules-write-completed", 60s)) << d.desktop_log();
        }
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(d.records().size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::exists(home / ".config/KestrixRecall/wizard.json"));
}

// A process the lock names: a copy of sleep under the server's name, so
// that it passes as a server.
pid_t start_server_lookalike(const std::filesystem::path& dir) {
    const auto exe = dir / "qvz-sidecar";
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(exe.c_str(), "qvz-sidecar", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(LaunchMessages, LockConflictNamesALiveHolderOnly) {
    TempDir procs;
    // The first id listed is gone; the second is alive but stopped, the way
    // a stuck server looks.
    const pid_t dead = start_server_lookalike(procs.path());
    ASSERT_GT(dead, 0);
    ::kill(dead, SIGKILL);
    ::waitpid(dead, nullptr, 0);
    const pid_t stuck = start_server_lookalike(procs.path());
    ASSERT_GT(stuck, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{stuck};
    ASSERT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(stuck) + "/comm") == "qvz-sidecar\n"; }));
    ::kill(stuck, SIGSTOP);

    HeadlessDesktop d({.sidecar = Sidecar::Fake,
                       .startup_tasks = true,
                       .pre_shell = fmt::format("mkdir -p \"$HOME/.kestrix-recall/global/data\" && "
                                                "printf '{},{}' > \"$HOME/.kestrix-recall/global/data/.qvz.lock\"",
                                                dead, stuck),
                       .env = {{"FAKE_SIDECAR_MODE", "exit:2"}}});
    auto failed = d.wait_event("sidecar-auto-start-failed", 60s);
    ASSERT_TRUE(failed) << d.desktop_log();
    const std::string log = d.desktop_log();
    // The stuck holder was named and ended; the dead one never was. The
    // second refusal then finds no live holder and says so.
    EXPECT_NE(log.find(fmt::format("E008: 旧 sidecar (PID={}) 不可达，强制终止后重启", stuck)), std::string::npos) << log;
    EXPECT_EQ(log.find(fmt::format("PID={}", dead)), std::string::npos) << log;
    const std::string error = text_of(*failed, "error");
    EXPECT_TRUE(error.starts_with("[E008:noport] 锁文件中登记的 QVZ 实例均已不在运行")) << error;
    EXPECT_EQ(error.find(std::to_string(dead)), std::string::npos) << error;
    EXPECT_EQ(error.find(std::to_string(stuck)), std::string::npos) << error;
    // The dead entries are cleaned from the lock file.
    EXPECT_FALSE(std::filesystem::exists(d.home() / ".kestrix-recall/global/data/.qvz.lock"));
    EXPECT_EQ(d.finish(), 0);
}

TEST(LaunchMessages, FailedSwitchShowsTheUserText) {
    HeadlessDesktop d({.sidecar = Sidecar::Fake, .env = {{"FAKE_SIDECAR_MODE", "exit:4"}}});
    json::Value args = json::Value::object();
    args.set("projectDir", d.home().string());
    json::Value line = json::Value::object();
    line.set("id", 1);
    line.set("cmd", "switch_project");
    line.set("args", args);
    d.send(json::to_string(line));
    auto a = answer(d, 1, 60s);
    ASSERT_TRUE(a) << d.desktop_log();
    const std::string err = text_of(*a, "err");
    EXPECT_TRUE(err.starts_with("QVZ 服务进程（PID=")) << err;
    EXPECT_NE(err.find("启动后"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sidecar 进程"), std::string::npos) << err;
    EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qvz::test
