// The real qvz-desktop through its headless driver, in a private HOME and
// network namespace, with the fake server script or the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "desktop_harness.hpp"

namespace qvz::test {
namespace {

using namespace std::chrono_literals;
using Sidecar = HeadlessDesktop::Sidecar;

// "2026-12-15T04:05:06.123456Z  INFO qvz_desktop::x: text": RFC 3339 UTC
// with microseconds, the level padded to five, the target, the text.
bool is_log_line(std::string_view l) {
    // In this pattern 'd' stands for one digit and every other character must match as it is. It
    // is 28 characters long and ends in the space after the Z.
    constexpr std::string_view stamp = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // The stamp and a six-character level need 34 characters. Checking that first keeps l[i] in
    // range in the loop and lets both remove_prefix calls stay within the line.
    if (l.size() < stamp.size() + 6) return false;
    for (size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != stamp[i]) return false;
    l.remove_prefix(stamp.size());
    // Each entry is the level padded to five plus the space after it, so all are six characters
    // and one substr compares them. The double space in "Z  INFO" is the end of the stamp followed
    // by the padding.
    constexpr std::array<std::string_view, 5> levels = {"TRACE ", "DEBUG ", " INFO ", " WARN ", "ERROR "};
    if (std::find(levels.begin(), levels.end(), l.substr(0, 6)) == levels.end()) return false;
    l.remove_prefix(6);
    // The target and its colon, then a space.
    const size_t end = l.find_first_not_of("abcdefghijklmnopqrstuvwxyz_:");
    // For "qvz_desktop::x: text" the first character outside the set is the space at 15, and the
    // one before it is the colon at 14. Requiring at least 2 demands a character in front of the
    // colon and keeps end - 1 from wrapping at 0. A capital or a digit in the target makes the
    // line fail.
    return end != std::string_view::npos && end >= 2 && l[end] == ' ' && l[end - 1] == ':';
}

// A missing field and one that is not a string both give "", so a wrong event shows up as a failed
// comparison instead of a null dereference.
std::string str(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f && f->is_string() ? f->get_string() : std::string();
}
// Gives -1 for a missing field or one that does not read as an integer. No check here expects -1,
// so it cannot pass by accident.
int64_t num(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f ? f->as_i64().value_or(-1) : -1;
}

// Builds shell text for .pre_shell: it starts the qvz-sidecar that lies in the same folder as the
// script's first argument, then waits for its port.
std::string pre_server(std::string_view env, int port) {
    // The desktop starts once the server accepts connections (up to a
    // minute on a loaded machine), so its probe finds it.
    const std::string p = std::to_string(port);
    // The assignments in env stand in front of the command, so they hold for this one server and
    // not for the one the desktop starts later. It runs in the background with its streams on
    // /dev/null. The wait tries 1200 times, 0.05 s apart, which makes 60 s, and goes through bash
    // because /dev/tcp is a bash feature.
    return std::string(env) + " \"$(dirname \"$1\")/qvz-sidecar\" --daemon --port " + p +
           " --global </dev/null >/dev/null 2>&1 &\nbash -c 'for i in $(seq 1200); do (exec 3<>/dev/tcp/127.0.0.1/" + p +
           ") 2>/dev/null && exit 0; sleep 0.05; done'";
}

// Six lines go in and five answers come out, in order, because the empty line gets none. A line
// that is not a well-formed request is answered with a null id, even when it carried one, as ids 2
// and 3 do. The request with id 4 has no args and still gets as far as the command lookup.
TEST(HeadlessDriver, AnswersEveryLineAndExitsAtEndOfInput) {
    HeadlessDesktop d({.sidecar = Sidecar::None});
    d.send(R"({"id":1,"cmd":"no_such_command","args":{}})");
    d.send("not json");
    d.send(R"({"id":2})");
    d.send(R"({"id":3,"cmd":"x","args":[1]})");
    d.send("");
    d.send(R"({"id":4,"cmd":"Get_Sidecar_Status"})");
    EXPECT_EQ(d.finish(), 0);
    std::vector<std::string> answers;
    for (const auto& l : d.raw_lines()) answers.push_back(l);
    ASSERT_EQ(answers.size(), 5u) << d.stderr_text();
    EXPECT_EQ(answers[0], R"({"id":1,"err":"Command no_such_command not found"})");
    // Only the start is compared for malformed lines, so the wording of the parser's own message
    // stays free to change.
    EXPECT_TRUE(answers[1].starts_with(R"({"id":null,"err":"invalid JSON: )")) << answers[1];
    EXPECT_TRUE(answers[2].starts_with(R"({"id":null,"err":)")) << answers[2];
    EXPECT_TRUE(answers[3].starts_with(R"({"id":null,"err":)")) << answers[3];
    EXPECT_EQ(answers[4], R"({"id":4,"err":"Command Get_Sidecar_Status not found"})");
    // No start-up tasks without the flag: nothing was started.
    EXPECT_TRUE(d.records().empty());
}

TEST(HeadlessDriver, AutoStartPassesArgumentsFolderAndProgress) {
    HeadlessDesktop d({.sidecar = Sidecar::Fake, .startup_tasks = true});
    auto started = d.wait_event("sidecar-auto-started");
    ASSERT_TRUE(started) << d.stderr_text() << d.desktop_log();
    EXPECT_EQ(num(*started, "port"), 3099);
    EXPECT_EQ(str(*started, "message"), "QVZ 服务已自动启动");
    ASSERT_TRUE(d.wait_event("rules-write-completed"));
    EXPECT_EQ(d.finish(), 0);

    auto recs = d.records();
    // The fake server leaves one record per start, so a size of one also proves that the desktop
    // did not start it twice.
    ASSERT_EQ(recs.size(), 1u);
    const auto& argv = recs[0].find("argv")->get_array();
    std::vector<std::string> args;
    for (const auto& a : argv) args.push_back(a.get_string());
    EXPECT_EQ(args, (std::vector<std::string>{"--daemon", "--port", "3099", "--global"}));
    EXPECT_EQ(str(recs[0], "cwd"), (d.home() / ".kestrix-recall").string());
    EXPECT_TRUE(recs[0].find("llm")->is_null());

    // Progress: port check, spawn, started, attempts (5 per attempt), ready.
    auto progress = d.events("sidecar-start-progress");
    // Three fixed steps, at least one health check attempt and the final "ready" make five. The
    // assertion also keeps the indexing below in range.
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(str(progress[0], "stage"), "port_check");
    EXPECT_EQ(num(progress[0], "progress"), 5);
    EXPECT_EQ(str(progress[0], "message"), "正在检查端口...");
    EXPECT_EQ(str(progress[1], "stage"), "spawn");
    EXPECT_EQ(num(progress[1], "progress"), 10);
    EXPECT_EQ(str(progress[2], "stage"), "health_check");
    EXPECT_EQ(num(progress[2], "progress"), 15);
    // The process id comes from the fake server's own record, which ties the message to the
    // process that really ran.
    EXPECT_EQ(str(progress[2], "message"),
              "服务进程已启动 (PID=" + std::to_string(num(recs[0], "pid")) + "), 正在健康检查...");
    // Covers the attempts between the three fixed steps and "ready". Index 3 is attempt 1 with
    // progress 5 and index 4 is attempt 2 with 10, so the value first drops back from 15. Attempt
    // 19 reaches 95, and the cap holds it there up to attempt 60.
    for (size_t i = 3; i + 1 < progress.size(); ++i) {
        EXPECT_EQ(str(progress[i], "stage"), "health_check");
        EXPECT_EQ(num(progress[i], "progress"), std::min<int64_t>(5 * static_cast<int64_t>(i - 2), 95));
        EXPECT_EQ(str(progress[i], "message"), "健康检查第 " + std::to_string(i - 2) + "/60 次");
    }
    EXPECT_EQ(str(progress.back(), "stage"), "ready");
    EXPECT_EQ(num(progress.back(), "progress"), 100);
    EXPECT_EQ(str(progress.back(), "message"), "服务已就绪 (port=3099)");

    // The server outlives the driver.
    EXPECT_TRUE(pid_alive(static_cast<int>(num(recs[0], "pid"))));

    // Log lines: RFC 3339 UTC with microseconds, padded level, target.
    const std::string log = d.desktop_log();
    std::istringstream in(log);
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) {
        ++n;
        EXPECT_TRUE(is_log_line(l)) << l;
    }
    // Without a lower bound an empty log would pass, since the loop above would have checked
    // nothing.
    EXPECT_GT(n, 10u);
    EXPECT_NE(log.find(" INFO qvz_desktop: QVZ Desktop v0.11.1 启动"), std::string::npos);
    EXPECT_NE(log.find(" INFO qvz_desktop_lib::sidecar_manager: Sidecar 已启动: 项目=default, PID="), std::string::npos);
    EXPECT_NE(log.find(" INFO qvz_desktop: [v0.8.16 自动启动] sidecar 启动成功，端口 3099"), std::string::npos);
}

// One way for the fake server to die early: mode and stderr_text are handed to it through its
// environment, and expected is looked for in the error the desktop reports.
struct ExitCase {
    std::string mode;
    std::string stderr_text;
    std::vector<std::string> expected;  // parts of the error text
};

TEST(HeadlessDriver, EarlyExitsReportCodeHintAndLogTail) {
    // Code 3 with nothing on standard error gives the hint, the empty log wording and the list of
    // causes. Code 4 shows the last three lines, newest first, so a, b, c, d becomes "d | c | b".
    // Code 7 has no hint, and its line is quoted without the "\r\n".
    const std::vector<ExitCase> cases = {
        {"exit:3", "",
         {"启动后立即退出（退出码 3 = 端口绑定失败 NoAvailablePort，请检查端口占用），日志为空（",
          "/qvz-sidecar.log），疑似运行时依赖缺失。\n可能原因：", "\n建议："}},
        {"exit:4", "a\nb\nc\nd\n",
         {"启动后意外退出（退出码 4 = 数据目录错误 DataDirNotAvailable，请检查数据目录权限），日志末尾: d | c | b（完整日志: "}},
        {"exit:7", "only line\r\n", {"启动后意外退出，日志末尾: only line（完整日志: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HeadlessDesktop d({.sidecar = Sidecar::Fake,
                           .startup_tasks = true,
                           .env = {{"FAKE_SIDECAR_MODE", c.mode}, {"FAKE_SIDECAR_STDERR", c.stderr_text}}});
        auto failed = d.wait_event("sidecar-auto-start-failed");
        ASSERT_TRUE(failed) << d.desktop_log();
        const std::string err = str(*failed, "error");
        // The parts are searched for one by one because the log path between them depends on the
        // temporary home.
        for (const auto& part : c.expected) EXPECT_NE(err.find(part), std::string::npos) << err;
        EXPECT_EQ(str(*failed, "message"), "QVZ 服务自动启动失败，请手动启动");
        EXPECT_EQ(d.finish(), 0);
    }
}

TEST(HeadlessDriver, LockConflictReusesTheRunningInstance) {
    // A server of ours already answers on 3100; the new one exits with 2.
    HeadlessDesktop d({.sidecar = Sidecar::Fake,
                       .startup_tasks = true,
                       .pre_shell = pre_server("FAKE_SIDECAR_MODE=serve", 3100),
                       .env = {{"FAKE_SIDECAR_MODE", "exit:2"}}});
    auto started = d.wait_event("sidecar-auto-started");
    ASSERT_TRUE(started) << d.desktop_log();
    // The event carries port 0 when a running instance is reused after a lock conflict. The real
    // port, 3100, is found only in the log, which is why the log is checked below.
    EXPECT_EQ(num(*started, "port"), 0);
    EXPECT_EQ(str(*started, "message"), "QVZ 服务已在运行");
    EXPECT_TRUE(d.events("sidecar-detected").empty());  // only 3099 is adopted
    EXPECT_EQ(d.finish(), 0);
    const std::string log = d.desktop_log();
    EXPECT_NE(log.find("稳定版启动时仅检测到开发或非默认端口 sidecar，忽略并启动 3099"), std::string::npos);
    EXPECT_NE(log.find("因单例锁冲突主动退出（exit code 2）"), std::string::npos);
    EXPECT_NE(log.find("[E008:port=3100] 已有 QVZ 实例在运行"), std::string::npos) << log;
}

TEST(HeadlessDriver, LockConflictWithNothingAnsweringAsksForCleanUp) {
    // There is no pre_shell here, so nothing listens when the server exits with 2. That is the
    // difference from the test above, where the same exit code ends in reuse.
    HeadlessDesktop d({.sidecar = Sidecar::Fake, .startup_tasks = true, .env = {{"FAKE_SIDECAR_MODE", "exit:2"}}});
    auto failed = d.wait_event("sidecar-auto-start-failed");
    ASSERT_TRUE(failed) << d.desktop_log();
    // The lock names no live server, and a dead id is never named.
    EXPECT_TRUE(str(*failed, "error").starts_with("[E008:noport] 锁文件中登记的 QVZ 实例均已不在运行"))
        << str(*failed, "error");
    // The two fields carry different texts: error starts with the code, while message is the
    // advice for the user and must name the lock file under this run's own home.
    const std::string msg = str(*failed, "message");
    EXPECT_TRUE(msg.starts_with("检测到残留 QVZ 进程但无法连接（可能已卡死）。\n")) << msg;
    EXPECT_NE(msg.find(d.home().string() + "/.kestrix-recall/global/data/.qvz.lock"), std::string::npos) << msg;
    EXPECT_EQ(d.finish(), 0);
}

TEST(HeadlessDriver, AdoptsAServerOnTheStablePort) {
    HeadlessDesktop d({.sidecar = Sidecar::Fake,
                       .startup_tasks = true,
                       .pre_shell = pre_server("FAKE_SIDECAR_MODE=serve FAKE_SIDECAR_SRC=/work/proj", 3099)});
    auto detected = d.wait_event("sidecar-detected");
    ASSERT_TRUE(detected) << d.desktop_log();
    EXPECT_EQ(num(*detected, "port"), 3099);
    // The folder given to the running server through FAKE_SIDECAR_SRC comes back in the event, so
    // it was asked of the server and not assumed by the desktop.
    EXPECT_EQ(str(*detected, "src_dir"), "/work/proj");
    EXPECT_EQ(str(*detected, "message"), "检测到已运行的 QVZ 服务");
    // The automatic start still runs and reuses it: nothing new is started.
    auto started = d.wait_event("sidecar-auto-started");
    ASSERT_TRUE(started);
    EXPECT_EQ(num(*started, "port"), 3099);
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(d.records().size(), 1u);  // the pre-started server only
}

TEST(HeadlessDriver, AnotherServiceOnThePortIsNotAServer) {
    // The listener accepts connections on 3099 but does not answer as one of ours, so an open port
    // alone must not count as a running server.
    HeadlessDesktop d({.sidecar = Sidecar::Fake,
                       .startup_tasks = true,
                       .pre_shell = pre_server("FAKE_SIDECAR_MODE=serve-other", 3099)});
    auto started = d.wait_event("sidecar-auto-started");
    ASSERT_TRUE(started) << d.desktop_log();
    EXPECT_TRUE(d.events("sidecar-detected").empty());
    // Our server came up beside it, on the next free port.
    EXPECT_EQ(num(*started, "port"), 3100);
    EXPECT_EQ(d.finish(), 0);
    // The search text stops before the attempt number, which is left open.
    EXPECT_NE(d.desktop_log().find("Sidecar 端口自适应: 3099 → 3100 (第"), std::string::npos);
}

TEST(HeadlessDriver, RealServerIsRestartedOnItsPortWhenKilledAndOutlivesTheDriver) {
    HeadlessDesktop d({.sidecar = Sidecar::Real, .startup_tasks = true});
    auto started = d.wait_event("sidecar-auto-started");
    ASSERT_TRUE(started) << d.desktop_log() << d.stderr_text();
    EXPECT_EQ(num(*started, "port"), 3099);
    // The search uses the full path in this driver's bin folder, so that servers started from
    // elsewhere are not counted.
    auto first = pids_mentioning((d.bin() / "qvz-sidecar").string());
    // Exactly one match is required before the kill: first[0] must exist, and the signal must hit
    // the server itself.
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGKILL);

    auto recovered = d.wait_event("sidecar-recovered");
    ASSERT_TRUE(recovered) << d.desktop_log();
    EXPECT_EQ(num(*recovered, "recovered"), 1);
    EXPECT_EQ(str(*recovered, "message"), "服务已自动恢复");
    EXPECT_EQ(d.finish(), 0);
    const std::string log = d.desktop_log();
    EXPECT_NE(log.find("检测到 sidecar 已死亡: 项目=default, 端口=3099"), std::string::npos) << log;
    EXPECT_NE(log.find("Sidecar 崩溃恢复成功: 项目=default, 新端口=3099"), std::string::npos) << log;

    // Looked up after finish(), so a match means that the restarted server survived the driver's
    // exit. The differing id shows that it is a new process and not the killed one.
    auto second = pids_mentioning((d.bin() / "qvz-sidecar").string());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(pid_alive(second[0]));
    // Its standard error went to the shared log.
    EXPECT_TRUE(std::filesystem::exists(d.logs() / "qvz-sidecar.log"));
}

}  // namespace
}  // namespace qvz::test
