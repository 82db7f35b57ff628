// The last line of defence against processes a test leaves behind: when a
// test suite ends, pass or fail, every child of the test program that still
// runs is killed and reaped (a failed assertion returns before the test's
// own clean-up could stop what it started). Only our own unreaped children
// are touched, so a pid can never have been reused by a stranger.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// The parent pid and the command name from /proc/<pid>/stat.
bool parent_and_name(const std::filesystem::path& proc, pid_t& ppid, std::string& name) {
    std::string stat;
    try {
        std::ifstream in(proc / "stat");
        stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return false;  // the process ended while it was read
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return false;
    name = stat.substr(open + 1, close - open - 1);
    ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));  // ") S <ppid>"
    return true;
}

void reap_children(const char* suite) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = e.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t ppid = 0;
        std::string name;
        if (!parent_and_name(e.path(), ppid, name) || ppid != ::getpid()) continue;
        const auto pid = static_cast<pid_t>(std::stol(id));
        if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // gone now, or not ours to reap
        std::fprintf(stderr, "[child reaper] %s left %s (pid %d) running: killed\n", suite, name.c_str(), pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

class ChildReaper : public testing::EmptyTestEventListener {
    void OnTestSuiteEnd(const testing::TestSuite& suite) override { reap_children(suite.name()); }
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ChildReaper);
    return true;
}();

}  // namespace
