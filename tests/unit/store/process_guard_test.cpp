/*
 * Checks, with real files and child processes in a temporary directory, the lock that limits how
 * many servers may use one data directory. The lock file lists the holders' ids, separated by
 * commas, and a second guard file names the process that is changing the list at the moment. Most
 * tests write one or both files by hand, take or release the lock, then compare the files, the
 * error variant and the stderr text. An id counts as live only if its process runs under a server
 * name, so a renamed copy of sleep plays the other server.
 */
#include "store/process_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace qvz::process_guard {
namespace {

namespace fs = std::filesystem;

using test::set_age;
using test::spawn;
using test::TempDir;
using test::write_file;

// A process id that just ended and has been reaped.
uint32_t dead_pid() {
    // The wait matters: an ended child that is not yet reaped keeps its id, and a probe of that id
    // could still succeed.
    pid_t pid = spawn({"/bin/true"});
    test::wait_exit(pid);
    return static_cast<uint32_t>(pid);
}

// A live child process, killed and reaped at the end of the test.
class Child {
public:
    // Takes over the duty to kill and reap the process.
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        // kill() reads 0 as the caller's own process group and -1 as every process it may signal,
        // so a failed spawn must not get that far.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            test::wait_exit(pid_);
        }
    }
    // A copy would signal and reap the same id twice. Functions can still return a Child by value,
    // because C++17 builds the result in place.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

private:
    pid_t pid_;
};

// A "server" for the liveness check: a copy of sleep whose name contains
// "quillstack".
Child spawn_fake_server(const fs::path& dir) {
    fs::path exe = dir / "quillstack-fake";
    // Call this once per directory: Linux refuses to open the file for writing while an earlier
    // copy is running.
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    // If the test process dies before ~Child runs, the sleeper still ends by itself after 60
    // seconds.
    return Child(spawn({exe.string(), "60"}));
}

std::string own() { return std::to_string(::getpid()); }

// Long enough to see that a busy guard is waited for, short enough for a
// test that expects the wait to run out.
constexpr std::chrono::milliseconds kShortWait{300};

class ProcessGuardTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it, in declaration order.
    TempDir tmp;
    fs::path dir = tmp.path() / "data";
    fs::path lock = dir / ".qvz.lock";
    fs::path guard = dir / ".qvz.lock.guard";
    void SetUp() override { fs::create_directories(dir); }
};

TEST(ProcessGuardErrorTest, DisplayTextsAndExitCodes) {
    struct Case {
        ProcessGuardError err;
        int code;
        std::string text;
    };
    // The last port shown is first + count - 1: 3099 + 100 - 1 = 3198. The second port case gives
    // 65535 + 2 - 1 = 65536, which a 16-bit sum would wrap to 0. Both "already running" and "limit
    // reached" exit with 2.
    const std::vector<Case> cases = {
        {AlreadyRunning{4242, "/d/data"}, 2,
         "当前项目已有 QVZ 在运行（PID: 4242），多窗口记录功能未开启。\n\n"
         "说明: 你可以在桌面端配置中开启「多窗口 QVZ 记录」，\n"
         "开启后同一项目最多支持 3 个 QVZ 实例同时运行，\n"
         "方便你在多个编辑器窗口中分别记录记忆。\n\n"
         "数据目录: /d/data"},
        {MultiWindowLimit{111, 3, "/d/data"}, 2,
         "已达到多窗口上限（3 个），无法再启动新实例。\n\n"
         "说明: 当前项目已有 3 个 QVZ 实例在运行，已达到上限。\n"
         "如需启动新实例，请先关闭一个旧窗口（最早 PID: 111）。\n\n"
         "数据目录: /d/data"},
        {LockAcquireFailed{"/d/data/.qvz.lock.guard", "已有进程正在更新单例锁，请稍后重试"}, 5,
         "无法获取进程锁: /d/data/.qvz.lock.guard — 已有进程正在更新单例锁，请稍后重试。请检查磁盘空间和目录写入权限。"},
        {NoAvailablePort{3099, 100}, 3, "端口 3099~3198 全部被占用，共计尝试 100 次。请关闭占用端口的程序后重试。"},
        {NoAvailablePort{65535, 2}, 3, "端口 65535~65536 全部被占用，共计尝试 2 次。请关闭占用端口的程序后重试。"},
        {DataDirNotAvailable{"/d/data", "无法创建数据目录: x"}, 4,
         "数据目录不可用: /d/data — 无法创建数据目录: x。请检查路径是否正确。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guard_error_display(c.err), c.text);
        EXPECT_EQ(exit_code(c.err), c.code) << c.text;
    }
}

TEST(ProcessGuardLivenessTest, ServersDeadAndReusedIds) {
    TempDir tmp;
    EXPECT_TRUE(is_server_process_alive(static_cast<uint32_t>(::getpid())));  // own image name
    EXPECT_FALSE(is_server_process_alive(dead_pid()));
    // As pid_t, these two values become 0 and -1, which kill() takes for a process group and for
    // every process, so a bare signal probe would call them alive.
    EXPECT_FALSE(is_server_process_alive(0));
    EXPECT_FALSE(is_server_process_alive(0xFFFFFFFFu));

    Child server = spawn_fake_server(tmp.path());
    EXPECT_TRUE(is_server_process_alive(server.pid()));

    // Alive, but not under a server name: the id counts as reused, and the check reports that on
    // stderr.
    Child other(spawn({"/bin/sleep", "60"}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(is_server_process_alive(other.pid()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[进程守护] 检测到 PID " + std::to_string(other.pid()) + " 已被其他进程重用，自动清理残留锁记录\n");
}

TEST_F(ProcessGuardTest, FirstTakingWritesOwnIdAndDestructionReleases) {
    {
        auto g = acquire_instance_lock(dir, 1);
        ASSERT_TRUE(g.has_value());
        EXPECT_TRUE(g->armed());
        EXPECT_EQ(test::read_file_if_exists(lock), own());
        // The guard file covers only the update of the list, so it is gone while the lock is still
        // held.
        EXPECT_FALSE(fs::exists(guard));
    }
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(guard));
}

TEST_F(ProcessGuardTest, MissingDataDirIsCreatedPrivate) {
    fs::path nested = tmp.path() / "a" / "b" / "data";
    auto g = acquire_instance_lock(nested, 1);
    ASSERT_TRUE(g.has_value());
    // The mask drops the set-id and sticky bits, so the comparison is with mode 0700 exactly. Only
    // the innermost directory is checked.
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(test::read_file_if_exists(nested / ".qvz.lock"), own());
}

TEST_F(ProcessGuardTest, DeadHolderIsTakenOverAtOnce) {
    // With a limit of 1 this entry would fill the list, so dead ids have to be dropped before the
    // holders are counted.
    write_file(lock, std::to_string(dead_pid()));
    testing::internal::CaptureStderr();
    auto g = acquire_instance_lock(dir, 1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(test::read_file_if_exists(lock), own());
    EXPECT_NE(err.find("已不存在，自动清理"), std::string::npos) << err;
}

TEST_F(ProcessGuardTest, LiveServerRefusesSecondInstance) {
    Child server = spawn_fake_server(tmp.path());
    const std::string listed = std::to_string(server.pid());
    write_file(lock, listed);

    auto g = acquire_instance_lock(dir, 1);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(exit_code(g.error()), 2);
    // A limit of 1 reports AlreadyRunning; the tests with higher limits expect MultiWindowLimit.
    const auto* running = std::get_if<AlreadyRunning>(&g.error());
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->pid, server.pid());
    EXPECT_EQ(running->data_dir, dir);
    // A refused start leaves the list as it was and removes its own guard file.
    EXPECT_EQ(test::read_file_if_exists(lock), listed);
    EXPECT_FALSE(fs::exists(guard));
}

TEST_F(ProcessGuardTest, MultiWindowListIsCleanedAppendedAndLimited) {
    Child server = spawn_fake_server(tmp.path());
    const std::string s = std::to_string(server.pid());
    const std::string dead = std::to_string(dead_pid());
    // Parts are trimmed and judged in order: the dead id and "abc" are dropped with a message
    // each, the empty part silently, and the live id stays. The own id is then appended, giving 2
    // of 3 windows.
    write_file(lock, " " + dead + " , abc,, " + s + " ");

    testing::internal::CaptureStderr();
    auto g = acquire_instance_lock(dir, 3);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(test::read_file_if_exists(lock), s + "," + own());
    EXPECT_EQ(err, "[进程守护] 检测到残留 PID " + dead + " 已不存在，自动清理\n"
                   "[进程守护] 锁文件内容异常: 'abc'，自动跳过\n"
                   "[进程守护] 多窗口模式：当前 2 个窗口 (PID: " + own() + ")，上限 3\n");

    // A second taking by the process that holds the lock names itself.
    auto again = acquire_instance_lock(dir, 3);
    // Only 2 of 3 places are in use, so the refusal comes from this process already holding the
    // lock through g. That is also why the error names the own id and not the first one listed.
    ASSERT_FALSE(again.has_value());
    const auto* limit = std::get_if<MultiWindowLimit>(&again.error());
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->earliest_pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(limit->limit, 3u);
    EXPECT_EQ(test::read_file_if_exists(lock), s + "," + own());
}

TEST_F(ProcessGuardTest, LimitReachedNamesOldestHolder) {
    Child a = spawn_fake_server(tmp.path());
    // Two equal entries count as two holders and reach the limit of 2; merged into one, they would
    // let this start through.
    const std::string list = std::to_string(a.pid()) + "," + std::to_string(a.pid());  // duplicates stay
    write_file(lock, list);
    auto g = acquire_instance_lock(dir, 2);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(exit_code(g.error()), 2);
    const auto* limit = std::get_if<MultiWindowLimit>(&g.error());
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->earliest_pid, a.pid());
    EXPECT_EQ(limit->limit, 2u);
    EXPECT_EQ(test::read_file_if_exists(lock), list);
}

// An own id this process does not hold was left by a crashed predecessor
// with the same id (e.g. a container where the server always gets one id).
TEST_F(ProcessGuardTest, LeftoverOwnIdDoesNotBlockStart) {
    // The own id is live by any process check, so the file alone cannot settle this case: it
    // differs from the refused second taking only in that no guard object here holds the lock. The
    // old entry is replaced, not doubled.
    write_file(lock, own());
    auto g = acquire_instance_lock(dir, 1);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(test::read_file_if_exists(lock), own());
}

TEST_F(ProcessGuardTest, ExistingGuardFile) {
    Child server = spawn_fake_server(tmp.path());
    struct Case {
        std::string name;
        std::optional<std::string> content;
        int age_seconds;
        bool taken;
        std::string reason;  // when refused
    };
    // A guard naming a dead process or the own id is taken over even when fresh, while one naming
    // a live server is respected even at 60 seconds. Age decides only when the content is no id:
    // fresh is respected, 10 seconds is stale.
    const std::vector<Case> cases = {
        {"dead owner", std::to_string(dead_pid()), 0, true, ""},
        {"own id left over", own(), 0, true, ""},
        {"live server", std::to_string(server.pid()), 60, false, "已有进程正在更新单例锁，请稍后重试"},
        {"empty, fresh", "", 0, false, "已有进程正在更新单例锁，请稍后重试"},
        {"garbage, fresh", "xyz", 0, false, "已有进程正在更新单例锁，请稍后重试"},
        {"empty, stale", "", 10, true, ""},
        {"garbage, stale", "xyz", 10, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        write_file(guard, *c.content);
        // Set after writing, since a write renews the modification time.
        if (c.age_seconds) set_age(guard, std::chrono::seconds(c.age_seconds));
        // Each of the three refused cases uses up the short wait, about 0.9 seconds together.
        auto g = acquire_instance_lock(dir, 1, kShortWait);
        if (c.taken) {
            ASSERT_TRUE(g.has_value());
            EXPECT_EQ(test::read_file_if_exists(lock), own());
            EXPECT_FALSE(fs::exists(guard));
        } else {
            ASSERT_FALSE(g.has_value());
            EXPECT_EQ(exit_code(g.error()), 5);
            const auto* failed = std::get_if<LockAcquireFailed>(&g.error());
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->path, guard);
            EXPECT_EQ(failed->reason, c.reason);
            EXPECT_EQ(test::read_file_if_exists(guard), c.content);  // another's guard is never touched
            EXPECT_FALSE(fs::exists(lock));
        }
        // Clears the guard a refused case leaves behind. In a taken case g is still alive here and
        // releases the lock at the end of the loop body.
        fs::remove(guard);
    }
}

// A guard held by a live server is waited for, by taking and by release
// alike, and the work goes on once the holder lets go.
TEST_F(ProcessGuardTest, HeldGuardIsWaitedFor) {
    Child server = spawn_fake_server(tmp.path());
    // The guard is written before the thread starts, so the call that follows is sure to find it
    // held, for about 250 ms.
    auto let_go_later = [&] {
        write_file(guard, std::to_string(server.pid()));
        return std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            fs::remove(guard);
        });
    };

    std::thread holder = let_go_later();
    auto g = acquire_instance_lock(dir, 1);
    // Joined before any ASSERT: returning early with a joinable std::thread would end the whole
    // test program.
    holder.join();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(test::read_file_if_exists(lock), own());
    EXPECT_FALSE(fs::exists(guard));

    holder = let_go_later();
    testing::internal::CaptureStderr();
    release_instance_lock(*g);
    std::string err = testing::internal::GetCapturedStderr();
    holder.join();
    // The exact match also shows that release did not report a failure to get the guard.
    EXPECT_EQ(err, "[进程守护] 已释放锁文件（最后一个窗口退出）: " + lock.string() + "\n");
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(guard));
}

// Windows opened together start their servers at the same instant: every one
// of them gets the lock (none gives up on the guard of another), no id is
// lost from the list, and the last one out removes the files. Repeated,
// because a single round may happen not to collide.
TEST_F(ProcessGuardTest, ProcessesStartingTogetherAllTakeTheLock) {
    // Also passed as the limit, so no child can be refused for lack of a place.
    constexpr int kProcesses = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Three pipes order the round: go starts the children, taken carries one result byte from
        // each, and hold keeps them in place. go and hold are never written to; closing their last
        // write end wakes all readers at once, which is why each child closes its inherited write
        // ends.
        int go[2], taken[2], hold[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(taken), 0);
        ASSERT_EQ(::pipe(hold), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                ::close(taken[0]);
                ::close(hold[1]);
                char c = 0;
                [[maybe_unused]] ssize_t n = ::read(go[0], &c, 1);  // ends when the start line opens
                int code = 0;
                {
                    // The inner scope releases the lock before _exit, which runs no destructors.
                    // _exit is used so that a child does not run the parent's test cleanup, such
                    // as that of the temporary directory.
                    auto g = acquire_instance_lock(dir, kProcesses);
                    code = g ? 0 : exit_code(g.error());
                    const char report = static_cast<char>(code);
                    n = ::write(taken[1], &report, 1);
                    n = ::read(hold[0], &c, 1);  // held until the parent has looked
                }
                ::_exit(code);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(taken[1]);
        ::close(hold[0]);
        ::close(go[1]);

        std::string reports;
        char buf[16];
        // One read may return several bytes. The loop also ends when every child has closed its
        // end, so a child that dies early cannot hang the parent.
        for (ssize_t n; reports.size() < kProcesses && (n = ::read(taken[0], buf, sizeof buf)) > 0;)
            reports.append(buf, static_cast<size_t>(n));
        ::close(taken[0]);
        EXPECT_EQ(reports, std::string(kProcesses, '\0')) << "a non-zero byte is a refused start's exit code";

        std::vector<std::string> listed;
        std::string content = test::read_file_if_exists(lock).value_or("");
        // For "12,34" the first pass cuts "12" and sets start to 3; the second finds no comma, and
        // substr clips the huge length to give "34". An empty file yields one empty part, which
        // fails the comparison.
        for (size_t start = 0, comma;; start = comma + 1) {
            comma = content.find(',', start);
            listed.push_back(content.substr(start, comma - start));
            if (comma == std::string::npos) break;
        }
        std::vector<std::string> expected;
        for (pid_t pid : children) expected.push_back(std::to_string(pid));
        // The order in the file depends on who won the race, so both lists are sorted as text. A
        // lost or doubled id still shows up as a difference.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << content;

        ::close(hold[1]);
        // Waiting works only after hold is closed, or the children would block forever. They now
        // release at nearly the same time, so this also tests contention on the way out.
        for (pid_t pid : children) EXPECT_EQ(test::wait_exit(pid), 0);
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_FALSE(fs::exists(guard));
    }
}

TEST_F(ProcessGuardTest, DataDirThatCannotBeCreated) {
    write_file(tmp.path() / "file", "x");
    // A regular file as parent makes directory creation fail even for root, which a permission bit
    // would not.
    fs::path bad = tmp.path() / "file" / "data";
    auto g = acquire_instance_lock(bad, 1);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(exit_code(g.error()), 4);
    const auto* na = std::get_if<DataDirNotAvailable>(&g.error());
    ASSERT_NE(na, nullptr);
    EXPECT_EQ(na->path, bad);
    // Only the start is fixed; rfind from position 0 serves as a starts-with test.
    EXPECT_EQ(na->reason.rfind("无法创建数据目录: ", 0), 0u) << na->reason;
}

TEST_F(ProcessGuardTest, Release) {
    Child server = spawn_fake_server(tmp.path());
    const std::string live = std::to_string(server.pid());
    struct Case {
        std::string name;
        std::optional<std::string> lock_before;
        std::optional<std::string> guard_before;  // kept when it is not taken over
        std::optional<std::string> lock_after;
        std::string message;
    };
    const std::string me = own();
    // Release removes the own entry only and, unlike taking, does not drop other ids such as the
    // made-up 4242 and 777. Entries are trimmed but compared as text, so "0" plus the own id
    // stays. When nothing remains the file is deleted, not left empty.
    const std::vector<Case> cases = {
        {"one of three", "4242," + me + ",777", std::nullopt, "4242,777",
         "[进程守护] 已释放窗口 (PID: " + me + ")，剩余 2 个窗口\n"},
        {"last one, blanks and trailing comma", " " + me + " ,", std::nullopt, std::nullopt,
         "[进程守护] 已释放锁文件（最后一个窗口退出）: " + lock.string() + "\n"},
        {"parts compared as text", "0" + me + "," + me, std::nullopt, "0" + me,
         "[进程守护] 已释放窗口 (PID: " + me + ")，剩余 1 个窗口\n"},
        {"guard held by a live server", "4242," + me, live, "4242," + me,
         "[进程守护] 无法获取退出清理守卫，保留锁文件: " + lock.string() + "\n"},
        {"guard left by a dead process", "4242," + me, std::to_string(dead_pid()), "4242",
         "[进程守护] 已释放窗口 (PID: " + me + ")，剩余 1 个窗口\n"},
        {"lock missing", std::nullopt, std::nullopt, std::nullopt, "[进程守护] 清理锁文件失败 (" + lock.string() + "): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        fs::remove(guard);
        if (c.lock_before) write_file(lock, *c.lock_before);
        if (c.guard_before) write_file(guard, *c.guard_before);
        const bool guard_kept = c.guard_before == live;

        // Built armed by hand, as if the lock had been taken, so that each case can choose its own
        // file contents.
        InstanceGuard g(lock, guard, true, kShortWait);
        testing::internal::CaptureStderr();
        release_instance_lock(g);
        std::string err = testing::internal::GetCapturedStderr();
        // Disarmed even when the guard was not obtained or the lock file was missing: release is
        // tried once per object.
        EXPECT_FALSE(g.armed());
        EXPECT_EQ(test::read_file_if_exists(lock), c.lock_after);
        // Compared as a prefix because the missing-file message goes on with an error text.
        EXPECT_EQ(err.substr(0, c.message.size()), c.message);
        if (guard_kept) {
            EXPECT_EQ(test::read_file_if_exists(guard), live);
        } else {
            EXPECT_FALSE(fs::exists(guard));
        }

        // A second release (or the destructor) of a released guard is a no-op.
        testing::internal::CaptureStderr();
        release_instance_lock(g);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    fs::remove(guard);
}

TEST_F(ProcessGuardTest, DisarmedAndMovedFromGuardsLeaveFiles) {
    // The own id is listed, so an armed guard would remove this file on destruction.
    write_file(lock, own());
    { InstanceGuard disarmed(lock, guard, false); }
    EXPECT_EQ(test::read_file_if_exists(lock), own());

    auto g = acquire_instance_lock(tmp.path() / "other", 1);
    ASSERT_TRUE(g.has_value());
    // Moving hands over the duty to release. The source must end up disarmed, or both destructors
    // would try to release the same lock.
    InstanceGuard moved = std::move(*g);
    EXPECT_FALSE(g->armed());
    EXPECT_TRUE(moved.armed());
    EXPECT_TRUE(fs::exists(tmp.path() / "other" / ".qvz.lock"));
}

}  // namespace
}  // namespace qvz::process_guard
