// What a user sees across launches and failed starts: the real qvz-desktop
// through its headless driver, with the fake server script.
#include <gtest/gtest.h>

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

TEST(LaunchMessages, LockConflictNamesTheHolderFromTheLockFile) {
    // The lock file lists the holder among pieces the server skips too.
    HeadlessDesktop d({.sidecar = Sidecar::Fake,
                       .startup_tasks = true,
                       .pre_shell = "mkdir -p \"$HOME/.kestrix-recall/global/data\" && "
                                    "printf ' x , 4194301 ,7' > \"$HOME/.kestrix-recall/global/data/.qvz.lock\"",
                       .env = {{"FAKE_SIDECAR_MODE", "exit:2"}}});
    auto failed = d.wait_event("sidecar-auto-start-failed", 60s);
    ASSERT_TRUE(failed) << d.desktop_log();
    EXPECT_TRUE(text_of(*failed, "error").starts_with("[E008:noport] 已有 QVZ 实例在运行（PID=4194301）。\n"))
        << text_of(*failed, "error");
    EXPECT_EQ(d.finish(), 0);
    EXPECT_NE(d.desktop_log().find("E008: 旧 sidecar (PID=4194301) 不可达，强制终止后重启"), std::string::npos);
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
