#pragma once
// Runs the real server binary for black-box tests and benchmarks: in HTTP
// mode on a free loopback port (retried on another port when the one picked
// was taken in between), with a private environment and its output in a log
// file, so that a full pipe can never stall it. A run left behind by a
// failed assertion is killed when its handle goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/user_tokens.hpp"
#include "http_client.hpp"
#include "store/project_id.hpp"
#include "test_support.hpp"

namespace qvz::test {

// A loopback port that was free a moment ago. The server binds it by number
// (with --port 0 it would not tell which port it got), hence the retries of
// `start_http_server`.
inline uint16_t pick_free_port() {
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

// The environment of a server that touches nothing of the user: its home,
// configuration and model cache all lie below `home`.
inline std::vector<std::string> private_server_env(const std::filesystem::path& home) {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "HF_HOME=" + (home / ".hf").string(),
            "LANG=C.UTF-8"};
}

// Adds a token of `user`'s own to the tokens file of a server whose home is
// `home` (before it starts, so that its first look finds it); the token, or
// empty when it could not be written.
inline std::string add_user_token(const std::filesystem::path& home, std::string_view user) {
    auto added = user_tokens::add(home / ".config" / "KestrixRecall" / user_tokens::kFileName, user,
                                  "2026-01-01T00:00:00Z");
    return added ? added->token : std::string();
}

// Whether the server on `port` comes to know `token` (it looks at its
// tokens file a few times a second).
inline bool user_token_known(uint16_t port, const std::string& token) {
    return eventually([&] {
        return http_request(port, "GET", "/v1/whoami", {{"Authorization", "Bearer " + token}}).status == 200;
    });
}

struct ServerLaunch {
    std::vector<std::string> args;  // without the binary and without --port
    std::vector<std::string> env;   // the whole environment
    std::filesystem::path cwd;
    std::filesystem::path log;      // standard output and error
    std::string binary = qvz::test::server_bin();
    std::chrono::seconds start_timeout = kPatience;
};

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(ServerProcess&& o) noexcept
        : pid(std::exchange(o.pid, -1)), port(o.port), log(std::move(o.log)) {}
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ServerProcess& operator=(ServerProcess&&) = delete;
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Waits for the exit: the exit code, 128 + signal, or -1 when it did
    // not end in time (then it is killed).
    int wait_exit(std::chrono::milliseconds timeout = kPatience) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
            return -1;
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // SIGTERM, then `wait_exit`.
    int stop(std::chrono::milliseconds timeout = kPatience) {
        ::kill(pid, SIGTERM);
        return wait_exit(timeout);
    }
    std::string output() const { return read_file_if_exists(log).value_or(""); }

    pid_t pid = -1;
    uint16_t port = 0;
    std::filesystem::path log;
};

// Starts `binary` with `args` (argv[0] excluded) and the environment `env`
// (plus the test run's mark), its descriptors and folder set up by `fa`; its
// pid, or -1.
inline pid_t spawn_with(const std::string& binary, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const posix_spawn_file_actions_t* fa) {
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = env;
    for (auto& mark : run_mark_env()) env_s.push_back(std::move(mark));
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, binary.c_str(), fa, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// `spawn_with` with standard input /dev/null and the output in `log`.
inline pid_t spawn_logged(const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::filesystem::path& cwd,
                          const std::filesystem::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const pid_t pid = spawn_with(binary, args, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Whether process `pid` holds the listening socket of loopback `port`.
// Tests running side by side pick ports the same way; without this check a
// server that lost its port to another test's server would be taken for
// that one as soon as it answers `/health`.
inline bool listens_on(pid_t pid, uint16_t port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        for (const auto& want : inodes)
            if (target == want) return true;
    }
    return false;
}

// The background synthesis loop's first cycle is due as soon as the server
// starts. On a busy machine it can come after a test's first writes and
// synthesize from them, adding memories and edges the test does not expect;
// so a start waits for that first cycle (its end line, or the line saying
// there is no loop) in the log.
inline void wait_for_first_synthesis_cycle(const ServerLaunch& launch, const ServerProcess& run) {
    if (launch.log.empty() || launch.binary != server_bin()) return;
    for (const std::string& a : launch.args)
        if (a == "--disable-synthesis" || a == "--stdio") return;
    eventually(
        [&] {
            const std::string out = run.output();
            return out.find("[QVZ·结晶] 周期完成") != std::string::npos ||
                   out.find("[QVZ·结晶] 定时周期失败") != std::string::npos ||
                   out.find("结晶流水线: 未启动") != std::string::npos;
        },
        launch.start_timeout);
}

// Starts the server in HTTP mode and waits until `GET /health` answers 200.
// A run that ends before that most likely lost its port, and is retried on
// another one (the log of the last attempt stays at `launch.log`).
inline std::optional<ServerProcess> start_http_server(const ServerLaunch& launch) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        ServerProcess run;
        run.port = pick_free_port();
        run.log = launch.log;
        std::vector<std::string> args = launch.args;
        args.insert(args.end(), {"--port", std::to_string(run.port)});
        run.pid = spawn_logged(launch.binary, args, launch.env, launch.cwd, launch.log);
        if (run.pid <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + launch.start_timeout;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
                run.pid = -1;
                exited = true;
                break;
            }
            if (http_request(run.port, "GET", "/health").status == 200) {
                if (listens_on(run.pid, run.port)) {
                    wait_for_first_synthesis_cycle(launch, run);
                    return run;
                }
                // Another test's server answered on the port ours lost.
                ::kill(run.pid, SIGKILL);
                ::waitpid(run.pid, nullptr, 0);
                run.pid = -1;
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited) return std::nullopt;
    }
    return std::nullopt;
}

// A server with a private `home` serving the project folder `src`; its log
// is `server-<run_no>.log` in the home.
inline std::optional<ServerProcess> start_project_server(const std::filesystem::path& home,
                                                         const std::filesystem::path& src, int run_no) {
    return start_http_server({.args = {"--src-dir", src.string()},
                              .env = private_server_env(home),
                              .cwd = home,
                              .log = home / ("server-" + std::to_string(run_no) + ".log")});
}

// A server with a private `home` serving its empty `proj` folder, with
// `extra_env` added; its log is `server.log` in the home.
inline std::optional<ServerProcess> start_home_server(const std::filesystem::path& home,
                                                      std::vector<std::string> extra_env = {}) {
    std::filesystem::create_directories(home / "proj");
    auto env = private_server_env(home);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return start_http_server({.args = {"--src-dir", (home / "proj").string()},
                              .env = env,
                              .cwd = home,
                              .log = home / "server.log"});
}

// The data folder such a server keeps for `src`.
inline std::filesystem::path project_data_of(const std::filesystem::path& home, const std::filesystem::path& src) {
    auto fp = project_id::project_fingerprint(src.string());
    return home / ".kestrix-recall" / "projects" / fp.fingerprint / "data";
}

}  // namespace qvz::test
