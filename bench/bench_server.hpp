#pragma once
// Starting and stopping the real server binary for the benchmarks that
// measure it from outside: a free loopback port, the binary beside the bench
// folder (or QVZ_SERVER_BIN), and a spawn with a private home under `root`
// so that no user setting or model cache leaks into a figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"

namespace qvz::bench_server {

inline uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string server_binary() {
    if (auto given = env::get("QVZ_SERVER_BIN"); given && !given->empty()) return *given;
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "quillstack-server")
        .string();
}

// Spawns the server on `port` over `data` and `project`, with `root` as its
// home and its output in `log`; returns the pid, or -1. Synthesis is off
// unless a benchmark measures it.
inline pid_t spawn(const std::filesystem::path& root, const std::filesystem::path& data,
                   const std::filesystem::path& project, uint16_t port, const std::filesystem::path& log,
                   bool with_synthesis = false) {
    const std::string bin = server_binary();
    std::vector<std::string> args{bin, "--port", std::to_string(port), "--data-dir", data.string(),
                                  "--src-dir", project.string()};
    if (!with_synthesis) args.push_back("--disable-synthesis");
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + root.string(),
                                 "XDG_CONFIG_HOME=" + (root / ".config").string(),
                                 "HF_HOME=" + (root / ".hf").string(), "LANG=C.UTF-8"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// SIGTERM, up to 10 s for the shutdown, then SIGKILL.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

}  // namespace qvz::bench_server
