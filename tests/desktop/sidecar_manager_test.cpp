// The sidecar manager in-process: log tails, health answers, the project
// match, the process table, stopping, killing by pid and the start's
// ownership rule.
#include "sidecar_manager.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "desktop_harness.hpp"

namespace qvz::test {
namespace {

namespace sm = sidecar_manager;
using namespace std::chrono_literals;

// A listening socket on a kernel-chosen loopback port.
struct Listening {
    int fd = -1;
    uint16_t port = 0;
    Listening() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        // The port in the address was left at 0, which lets the kernel choose one at bind; the
        // number is known only after reading the address back.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listening() { ::close(fd); }
};

// The number is copied out before the socket closes, so nothing holds the port when the caller
// gets it: good for a server to bind, or for a check that nobody listens.
uint16_t free_port() {
    Listening l;
    return l.port;
}

TEST(SidecarLogTail, NewestFirstAndEmptyLogs) {
    // At most three lines come back, the last one first, and the final newline adds no empty
    // entry: five lines give 5, 4, 3.
    EXPECT_EQ(sm::log_tail("1\n2\n3\n4\n5\n"), "5 | 4 | 3");
    // The carriage return of a Windows line ending is dropped along with the newline.
    EXPECT_EQ(sm::log_tail("a\r\nb"), "b | a");
    EXPECT_EQ(sm::log_tail("only"), "only");

    TempDir dir;
    // Without a log folder there is no result at all, whereas a folder without a log file gives a
    // text with the flag set.
    auto none = sm::append_sidecar_log_tail(std::nullopt, "hint");
    EXPECT_FALSE(none);
    auto missing = sm::append_sidecar_log_tail(dir.path(), "hint");
    ASSERT_TRUE(missing);
    // The second member is true when the log had nothing to show, be it missing or blank, and
    // false when the text carries a tail.
    EXPECT_TRUE(missing->second);
    EXPECT_EQ(missing->first, "hint，日志为空（" + dir.path().string() + "/qvz-sidecar.log），疑似运行时依赖缺失");
    // Spaces, tabs and newlines alone count as an empty log.
    write_file(dir / "qvz-sidecar.log", "  \n\t\n   ");
    EXPECT_TRUE(sm::append_sidecar_log_tail(dir.path(), "h")->second);
    write_file(dir / "qvz-sidecar.log", "1\n2\n3\n4\n5\n");
    auto tail = sm::append_sidecar_log_tail(dir.path(), "h");
    EXPECT_FALSE(tail->second);
    EXPECT_EQ(tail->first, "h，日志末尾: 5 | 4 | 3（完整日志: " + dir.path().string() + "/qvz-sidecar.log）");
    // A long log is read from its end only.
    std::string big(200000, 'x');
    write_file(dir / "qvz-sidecar.log", big + "\nlast-but-one\nlast\n");
    // The bracket directly after last-but-one shows that the long line of x, which would be the
    // third entry, is left out.
    EXPECT_NE(sm::append_sidecar_log_tail(dir.path(), "h")->first.find("日志末尾: last | last-but-one（"), std::string::npos);
}

TEST(SidecarHealthAnswer, ReadsOnlyOurServiceWithSuccessStatus) {
    auto full = sm::parse_health(3099, 200,
                                 R"({"service":"kestrix-recall","src_dir":"/p","data_dir":"/d","uptime_seconds":-5})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->src_dir, "/p");
    EXPECT_EQ(full->data_dir, "/d");
    EXPECT_EQ(full->uptime_seconds, -5);
    // Any field of the wrong type falls back to its default without spoiling the answer: the
    // number 7 gives an empty src_dir and 1.5 gives 0 seconds. Status 204 passes as a success like
    // 200.
    auto bare = sm::parse_health(3100, 204, R"({"service":"kestrix-recall","src_dir":7,"uptime_seconds":1.5})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 3100);
    EXPECT_EQ(bare->src_dir, "");
    EXPECT_EQ(bare->uptime_seconds, 0);
    // The right service name does not help when the status is an error.
    EXPECT_FALSE(sm::parse_health(3099, 503, R"({"service":"kestrix-recall"})"));
    EXPECT_FALSE(sm::parse_health(3099, 200, R"({"service":"other"})"));
    // The name must be the service field of an object; valid JSON that merely contains it is
    // refused.
    EXPECT_FALSE(sm::parse_health(3099, 200, R"(["kestrix-recall"])"));
    EXPECT_FALSE(sm::parse_health(3099, 200, "not json"));
}

TEST(SidecarProjectMatch, PathsAndExpectations) {
    sm::SidecarHealth h{3099, "c:/work/proj", "", 0};
    // Backslashes, letter case and the trailing separator are evened out before comparing, so both
    // sides become c:/work/proj.
    EXPECT_TRUE(sm::health_matches_project(h, std::string("C:\\Work\\Proj\\"), std::nullopt));
    // The whole path must agree; a common beginning is not enough.
    EXPECT_FALSE(sm::health_matches_project(h, std::string("C:\\Work\\Proj2"), std::nullopt));
    // An expected data folder is checked as well, and the empty one in this answer does not
    // satisfy it.
    EXPECT_FALSE(sm::health_matches_project(h, std::nullopt, std::string("/data")));
    // An expectation that is not given is not checked, so with neither given every answer matches.
    EXPECT_TRUE(sm::health_matches_project(h, std::nullopt, std::nullopt));
    EXPECT_FALSE(sm::health_matches_project(sm::SidecarHealth{}, std::string("/x"), std::nullopt));
    EXPECT_TRUE(sm::same_path("/a/b//", "/A/B"));
    EXPECT_FALSE(sm::same_path("/a/é", "/a/É"));  // only ASCII letters fold
}

TEST(SidecarTable, ReuseListDrainAndUserRemovals) {
    TempDir dir;
    sm::SidecarManager m("/nonexistent");
    auto child = sm::spawn_child("/bin/sleep", {"30"}, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(child);
    const uint32_t pid = child->pid();
    sm::insert_process_entry(m, "default", std::move(*child), 3099, std::nullopt, 2u, std::string("ollama||h||m"),
                             std::nullopt);
    // With no project folder given, the entry takes its key as the source path.
    EXPECT_EQ(m.table.at("default").src_path, "default");
    EXPECT_EQ(sm::find_running_for_project(m, "default"), 3099);
    // The listing leaves out the window count and the LLM text that were stored with the entry.
    EXPECT_EQ(json::to_string(sm::to_json(sm::list_project_sidecars(m))),
              R"([{"project_dir":"default","state":"Running","running":true,"port":3099,"pid":)" + std::to_string(pid) +
                  "}]");
    auto drained = sm::drain_process_table(m);
    EXPECT_TRUE(m.table.empty());
    // Taking entries out through the drain is counted as a removal by the user; clearing the map
    // directly would leave this counter alone.
    EXPECT_EQ(m.user_removals, 1u);
    ASSERT_EQ(drained.size(), 1u);
    // The drain hands over the children still running, so the caller owns them and has to stop and
    // collect each one.
    EXPECT_TRUE(sm::stop_and_reap(drained[0].first, std::move(drained[0].second)));
    EXPECT_FALSE(pid_alive(static_cast<int>(pid)));
    EXPECT_EQ(json::to_string(sm::to_json(sm::list_project_sidecars(m))), "[]");

    // An exited server is dropped by the reuse check, once.
    auto quick = sm::spawn_child("/bin/true", {}, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(quick);
    const int quick_pid = static_cast<int>(quick->pid());
    sm::insert_process_entry(m, "/p", std::move(*quick), 3100, std::string("/p"), std::nullopt, std::nullopt,
                             std::nullopt);
    // The reuse check has to come after the program's end, or it could still find the entry
    // running and return port 3100.
    EXPECT_TRUE(eventually([&] { return !pid_alive(quick_pid); }));
    EXPECT_EQ(sm::find_running_for_project(m, "/p"), std::nullopt);
    EXPECT_TRUE(m.table.empty());
    EXPECT_EQ(sm::find_running_for_project(m, "/p"), std::nullopt);
}

TEST(SidecarTable, StoppingAnEndedProcessSucceedsAtOnce) {
    auto child = sm::spawn_child("/bin/true", {}, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(child);
    const int pid = static_cast<int>(child->pid());
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }));
    // The process ended on its own but nobody has waited for it through this handle; stopping it
    // must still report success.
    EXPECT_TRUE(sm::stop_and_reap("k", std::move(*child)));
}

TEST(SidecarSpawn, ChildGetsNullInputOutputAppendedErrorFolderAndEnvironment) {
    TempDir dir;
    const auto log = dir / "err.log";
    write_file(log, "old\n");
    // Each part of the command checks one setting: pwd the folder, the variable the environment,
    // and cat the null input, since it ends at once only if there is nothing to read. The final
    // echo goes to standard output and must not turn up in the log.
    auto child = sm::spawn_child("/bin/sh", {"-c", "pwd >&2; echo \"$QVZ_LLM_API\" >&2; cat; echo out"}, dir.path(),
                                 log, {{"QVZ_LLM_API", "openai||k||m||u"}});
    ASSERT_TRUE(child);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), "exit code: 0");
    // The old line comes first because the log is opened for appending; a truncated file would
    // have lost it.
    EXPECT_EQ(read_file(log), "old\n" + dir.path().string() + "\nopenai||k||m||u\n");
    auto missing = sm::spawn_child("/nonexistent/qvz-sidecar", {}, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(missing);
    // A program that cannot be started is reported by the spawn itself, not by a child that exits
    // later. Error 2 is ENOENT, and the message also names the path.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    EXPECT_NE(missing.error().find("/nonexistent/qvz-sidecar"), std::string::npos) << missing.error();
}

TEST(SidecarKillByPid, EndsOnlyOurServerProgram) {
    TempDir dir;
    // A copy of sleep under the server's file name is enough to pass for the server, because the
    // kernel takes the process name from the file that is executed.
    std::filesystem::copy_file("/bin/sleep", dir / "qvz-sidecar");
    auto server = sm::spawn_child((dir / "qvz-sidecar").string(), {"30"}, std::nullopt, std::nullopt, {});
    auto other = sm::spawn_child("/bin/sleep", {"30"}, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(server && other);
    // Past exec, so the name is the program's.
    EXPECT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(server->pid()) + "/comm") == "qvz-sidecar\n"; }));
    EXPECT_TRUE(sm::kill_process_by_pid(server->pid()));
    EXPECT_TRUE(server->wait().has_value());
    // The result is true here as well, although nothing is killed, so only the state of the
    // process shows what happened.
    EXPECT_TRUE(sm::kill_process_by_pid(other->pid()));
    auto still = other->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "another program was killed";
    (void)other->kill();
    (void)other->wait();
    // This number is far above the highest process id Linux hands out, so no such process exists,
    // and that counts as success too.
    EXPECT_TRUE(sm::kill_process_by_pid(0x3ffffff0u));
}

TEST(SidecarListeners, OwnershipIsReadFromProc) {
    Listening l;
    EXPECT_TRUE(sm::port_listener_is_ours(l.port));
    EXPECT_TRUE(sm::port_listener_owned_by(static_cast<uint32_t>(::getpid()), l.port));
    EXPECT_FALSE(sm::port_listener_owned_by(1, l.port));
    // The probe socket is closed again by the time of the check, so the port has no listener and
    // therefore no owner.
    EXPECT_FALSE(sm::port_listener_is_ours(free_port()));
}

// The start tests bind kernel-chosen ports and accept any server of our user
// there; a private network namespace keeps other programs' servers (which may
// grab such a port a moment later) out of the way. Without the privilege to
// make one the tests run in the shared namespace.
void private_loopback() {
    // The static makes this run once per test process. Children started afterwards inherit the
    // namespace, so the fake servers and the test share one loopback.
    static const bool done = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ::ioctl(fd, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        const bool up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        ::close(fd);
        return up;
    }();
    (void)done;
}

struct SpawnFixture : ::testing::Test {
    static void SetUpTestSuite() { private_loopback(); }
    TempDir dir;
    // The home folder lies inside the temporary one, so the server's working folder,
    // .kestrix-recall, is created there. dir has to be declared before this member, which uses its
    // path.
    ScopedEnv home{"HOME", dir.path().c_str()};
    ScopedEnv appdata{"APPDATA", nullptr};
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv profile{"USERPROFILE", nullptr};
    std::string exe = (dir / "qvz-sidecar").string();
    // The script is copied into the temporary folder so that its path, and with it the command
    // line of each server, names this test's own folder.
    void SetUp() override { std::filesystem::copy_file(fake_sidecar_script(), exe); }
    void TearDown() override {
        // Finds servers a test left behind by that folder name, including children of the started
        // process that no handle refers to.
        for (int pid : pids_mentioning(dir.path().string())) ::kill(pid, SIGKILL);
    }
};

TEST_F(SpawnFixture, APortServedByAnotherProcessIsNotTheChilds) {
    // The started process hands the port to a child of its own: a health
    // answer there must not be taken for the started server.
    ScopedEnv mode("FAKE_SIDECAR_MODE", "delegate");
    sm::SpawnRequest req;
    req.port = free_port();
    std::vector<sm::StartProgress> seen;
    req.progress = [&](const sm::StartProgress& p) { seen.push_back(p); };
    auto r = sm::spawn_and_wait(exe, "default", req, {300ms, 200ms, 30000ms, 4});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sm::SidecarStartError::Kind::HealthTimeout);
    // The limit of 4 passed in the options is used up in full: answers from the wrong process
    // count as failed attempts, not as an early error.
    EXPECT_EQ(r.error().attempts, 4u);
    EXPECT_EQ(sm::start_error_message(r.error()),
              "QVZ 服务健康检查超时（端口 " + std::to_string(*req.port) + "），请检查系统资源或重启应用。");
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen.back().progress, 20);
    // The total in the text is 60 even though this start allows only 4 attempts.
    EXPECT_EQ(seen.back().message, "健康检查第 4/60 次");
}

TEST_F(SpawnFixture, CancelBeforeTheAttemptsTerminatesTheChild) {
    sm::SpawnRequest req;
    req.port = free_port();
    // Set before the call, so the start sees the cancel at its first look at the flag.
    req.cancel_flag->store(true);
    auto r = sm::spawn_and_wait(exe, "default", req, {300ms, 200ms, 30000ms, 4});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sm::SidecarStartError::Kind::Cancelled);
    EXPECT_EQ(sm::start_error_message(r.error()), "启动已取消。");
    // Being told of the cancel is not enough: the process already started must be gone when the
    // call returns.
    EXPECT_TRUE(pids_mentioning(dir.path().string()).empty());
}

TEST_F(SpawnFixture, ProjectDataFolderWindowCountAndLlmReachTheServer) {
    ScopedEnv record("FAKE_SIDECAR_RECORD", (dir / "rec.jsonl").c_str());
    sm::SpawnRequest req;
    req.port = free_port();
    req.src_dir = "/work/proj";
    req.data_dir = (dir / "data").string();
    req.multi_window = 3;
    req.llm_api = "ollama||http://127.0.0.1:11434||qwen";
    auto r = sm::spawn_and_wait(exe, "/work/proj", req, {300ms, 100ms, 30000ms, 20});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->port, *req.port);
    auto rec = json::parse(read_file(dir / "rec.jsonl"));
    ASSERT_TRUE(rec);
    // The order of the arguments is part of the check. The LLM setting is not among them; it is
    // looked up separately in the record, below.
    EXPECT_EQ(json::to_string(*rec->find("argv")),
              R"(["--daemon","--port",")" + std::to_string(*req.port) + R"(","--src-dir","/work/proj","--data-dir",")" +
                  (dir / "data").string() + R"(","--multi-window","3"])");
    EXPECT_EQ(rec->find("llm")->get_string(), "ollama||http://127.0.0.1:11434||qwen");
    EXPECT_EQ(rec->find("cwd")->get_string(), (dir / ".kestrix-recall").string());

    // A second start on the same port is refused: our server answers there.
    // The probe is given as long as a starved machine needs to answer it.
    auto again = sm::spawn_and_wait(exe, "/other", req, {300ms, 100ms, 30000ms, 20, 60000ms});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, sm::SidecarStartError::Kind::PortInUse);
    EXPECT_EQ(again.error().display(), "端口 " + std::to_string(*req.port) +
                                           " 已有 sidecar 运行（src_dir: /work/proj），请先停止现有实例或复用该端口");
    // The caller owns the child of a successful start. The refused second start left it running,
    // so it is stopped here.
    EXPECT_TRUE(sm::stop_and_reap("/work/proj", std::move(r->child)));
}

}  // namespace
}  // namespace qvz::test
