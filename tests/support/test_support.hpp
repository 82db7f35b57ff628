#pragma once
// Small fixtures shared by the unit tests: a private temporary folder, a
// scoped environment variable, whole-file helpers, file ages and child
// processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qvz::test {

// Where the built programs and the test fixtures are (test_paths.cpp):
// only that one file is compiled with these paths, so the other test
// objects carry no absolute path of this checkout and ccache shares them
// between clones.
const char* server_bin();        // quillstack-server
const char* test_tool_bin();     // quillstack-test-tool
const char* http_test_server_bin();
const char* desktop_bin();       // qvz-desktop
const char* fixtures_dir();      // tests/fixtures

// How long a test waits for something that must happen: long, because a
// loaded machine can be slow by minutes, and the waits end as soon as the
// event is there. How fast it happens is for the benchmarks to say.
inline constexpr std::chrono::seconds kPatience{180};

// Polls `done` until it holds (true) or `limit` has passed (false).
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The test run's mark, "NAME=value", when scripts/test.sh set one: it goes
// into the environment of every process a test starts, so that the run can
// find what was left behind. None outside such a run.
inline constexpr const char* kRunMarkName = "KESTRIX_TEST_RUN";
inline std::vector<std::string> run_mark_env() {
    if (const char* v = std::getenv(kRunMarkName)) return {std::string(kRunMarkName) + "=" + v};
    return {};
}

// A fresh folder, removed with everything in it at the end of the scope. The
// path is canonical, so it compares equal to what the code under test
// resolves.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("qvz-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
        path_ = std::filesystem::canonical(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with a null value or nullopt, unsets) one environment variable
// for a scope and restores what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : ScopedEnv(name, value ? value->c_str() : nullptr) {}
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file's bytes, or nullopt when it cannot be opened (absent).
inline std::optional<std::string> read_file_if_exists(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's content; missing parent folders are created first.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets the modification time `age` before now (negative: in the future), on
// the entry itself when it is a link.
inline void set_age(const std::filesystem::path& p, std::chrono::seconds age) {
    using namespace std::chrono;
    const auto t = system_clock::now().time_since_epoch() - age;
    const auto secs = duration_cast<seconds>(t);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = secs.count();
    ts[0].tv_nsec = ts[1].tv_nsec = duration_cast<nanoseconds>(t - secs).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Starts `args[0]` (a path) with the rest as its arguments and returns its
// pid, or -1 (a test failure) when it cannot start. glibc's posix_spawn
// returns after the exec, so the child already carries its new names.
inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0) << args[0];
    return rc == 0 ? pid : -1;
}

// As `spawn`, with standard output and error written to the given files.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& out,
                          const std::filesystem::path& err) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << args[0];
    return rc == 0 ? pid : -1;
}

// The whole of a /proc file, "" when the process is gone (reading the file
// of a process that ends meanwhile fails with an exception).
inline std::string read_proc_file(const std::filesystem::path& p) {
    try {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    } catch (const std::exception&) {
        return {};
    }
}

// Pids of processes whose /proc/<pid>/<file> (NUL-separated: "cmdline",
// "environ") holds `needle` as a whole entry, or anywhere when `whole` is
// false.
inline std::vector<int> pids_with(const char* file, const std::string& needle, bool whole) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = std::string(1, '\0') + read_proc_file(e.path() / file);
        if (text.find(whole ? std::string(1, '\0') + needle + std::string(1, '\0') : needle) != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Pids of processes whose command line mentions `needle`.
inline std::vector<int> pids_mentioning(const std::string& needle) { return pids_with("cmdline", needle, false); }

// Pids of processes with the environment entry `entry` ("NAME=value"): a
// test's private HOME finds the servers started on its behalf, which run in
// sessions of their own.
inline std::vector<int> pids_with_env(const std::string& entry) { return pids_with("environ", entry, true); }

inline bool pid_alive(int pid) {
    const std::string s = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (s.empty()) return false;
    const size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Kills the processes and waits until they are gone (they need not be our
// children; their parent reaps them).
inline void kill_and_wait_gone(const std::vector<int>& pids) {
    for (int pid : pids) ::kill(pid, SIGKILL);
    for (int pid : pids) {
        if (!eventually([&] { return !pid_alive(pid); }))
            ADD_FAILURE() << "process " << pid << " outlived SIGKILL";
    }
}

// Reaps `pid`; its exit status, or -1 when it did not exit normally. A pid
// that never started is not waited for (waitpid(-1) would reap any child).
inline int wait_exit(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qvz::test
