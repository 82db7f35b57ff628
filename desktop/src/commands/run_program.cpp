/*
 * Starts programs with posix_spawnp and gives both entry points the same handling of launch
 * errors. run_capture reads the child's standard output through a pipe against a deadline and then
 * reaps the child itself; launch_detached discards the output and leaves the reaping to a
 * background thread. A started child needs its waitpid in either case, or it would stay a zombie.
 */
#include "commands/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"

extern char** environ;

namespace qvz::desktop_commands::run_program {
namespace {

// The pointers borrow the strings of `argv`, which must stay alive and unchanged until the spawn
// call is over. The closing null marks the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawns with stdin and stderr on /dev/null and stdout on `out_fd` (or
// /dev/null when -1).
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, int out_fd) {
    if (argv.empty()) return std::unexpected(std::string("empty command"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno, so `rc` is what is
    // tested.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A missing program is named in words: the system's text ("No such file
    // or directory") says neither which file nor what to do.
    if (rc == ENOENT) return std::unexpected(fmt::format("找不到程序 {}（未安装或不在 PATH 中）", argv[0]));
    if (rc != 0) return std::unexpected(platform::os_error_text(std::error_code(rc, std::system_category())));
    return pid;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::expected<Captured, std::string> run_capture(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other programs started meanwhile, whose copy of the write
    // end would hold back end of file. The child's descriptor 1 is made by dup2, which clears the
    // flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(platform::os_error_text(platform::last_os_error()));
    // The parent's write end is closed right after the spawn, whatever its outcome: while it is
    // open, read cannot report end of file.
    auto pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    Captured cap;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    char buf[4096];
    for (;;) {
        // The remainder is cut to whole milliseconds, so with 0.4 ms left the child already counts
        // as late. A poll that times out returns 0 and comes back here.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(*pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        cap.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    cap.exit_code = killed ? -1 : exit_code_of(status);
    return cap;
}

std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, -1);
    if (!pid) return std::unexpected(pid.error());
    std::thread([p = *pid] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace qvz::desktop_commands::run_program
