#pragma once
// Starting and stopping the real server binary for the benchmarks that
// measure it from outside: a free loopback port, the binary beside the bench
// folder (or QVZ_SERVER_BIN), and a spawn with a private home under `root`
// so that no user setting or model cache leaks into a figure. Also a
// workspace of generated memories for it to serve and a minimal keep-alive
// HTTP client, so that each figure measures the server, not the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/tcp.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "recall_corpus.hpp"
#include "store/persistence/json.hpp"

namespace qvz::bench_server {

// VmRSS and VmHWM of `pid`, in bytes.
inline std::pair<uint64_t, uint64_t> resident_and_peak(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    uint64_t rss = 0, hwm = 0;
    while (std::getline(f, line)) {
        if (line.starts_with("VmRSS:")) rss = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        if (line.starts_with("VmHWM:")) hwm = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return {rss, hwm};
}

// CPU seconds (user and system, all threads) that process `pid` has used.
inline double cpu_seconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields 14 and 15, counted after the command name's closing parenthesis.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
                   bool with_synthesis = false, const std::vector<std::string>& extra_env = {}) {
    const std::string bin = server_binary();
    std::vector<std::string> args{bin, "--port", std::to_string(port), "--data-dir", data.string(),
                                  "--src-dir", project.string()};
    if (!with_synthesis) args.push_back("--disable-synthesis");
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + root.string(),
                                 "XDG_CONFIG_HOME=" + (root / ".config").string(),
                                 "HF_HOME=" + (root / ".hf").string(), "LANG=C.UTF-8"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A private home with a data folder of `n` memories in one snapshot and an
// empty project folder (so that the code index has nothing to walk).
// A named folder that does not exist ends the run with a clear message:
// the workspace could not be made in it.
inline fs::path bench_dir() {
    const char* dir = std::getenv("QVZ_BENCH_DIR");
    if (!dir || !*dir) return fs::temp_directory_path();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "QVZ_BENCH_DIR=%s is not an existing folder; create it or point it at one\n", dir);
        std::exit(2);
    }
    return fs::path(dir);
}

struct Workspace {
    fs::path root, data, project;
    explicit Workspace(size_t n) : Workspace(recall_corpus::memories(n), bench_dir()) {}
    Workspace(const std::vector<memory_types::Memory>& list, const fs::path& base) {
        std::string tmpl = base / "qvz-bench-XXXXXX";
        const char* made = ::mkdtemp(tmpl.data());
        if (!made) {
            std::fprintf(stderr, "cannot make a workspace under %s: %s\n", base.c_str(), std::strerror(errno));
            std::exit(2);
        }
        root = made;
        data = root / "data";
        project = root / "project";
        fs::create_directories(data);
        fs::create_directories(project);
        (void)persistence_json::write_file_atomic_locked(data / "memories.json",
                                                         persistence_json::memories_to_json_array(list));
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

inline int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One HTTP/1.1 exchange on a kept-alive connection: the status and body of
// the answer, or nullopt when the connection failed or timed out.
struct Reply {
    int status = 0;
    std::string body;
    bool keep_alive = true;
    std::string head;  // status line and headers, lower-cased
};

// `quiet_ms`: the longest silence of the server before giving up.
inline std::optional<Reply> exchange(int fd, const std::string& request, std::string& buf, int quiet_ms = 30'000) {
    if (!send_all(fd, request)) return std::nullopt;
    for (;;) {
        const size_t head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string head = buf.substr(0, head_end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t cl = head.find("content-length:");
            const size_t len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            if (buf.size() >= head_end + 4 + len) {
                Reply r;
                r.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
                r.body = buf.substr(head_end + 4, len);
                r.keep_alive = head.find("connection: close") == std::string::npos;
                r.head = std::move(head);
                buf.erase(0, head_end + 4 + len);
                return r;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

// A JSON-RPC `tools/call` of `tool` with `args`.
inline json::Value tools_call(uint64_t id, std::string_view tool, json::Value args) {
    json::Value params = json::Value::object();
    params.set("name", json::Value(tool));
    params.set("arguments", std::move(args));
    json::Value req = json::Value::object();
    req.set("jsonrpc", json::Value("2.0"));
    req.set("id", json::Value(id));
    req.set("method", json::Value("tools/call"));
    req.set("params", std::move(params));
    return req;
}

// A JSON POST to `path`, kept alive unless `close`.
inline std::string post_to(uint16_t port, std::string_view path, const std::string& body, bool close) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

inline std::string post(uint16_t port, const std::string& body, bool close) { return post_to(port, "/mcp", body, close); }

inline std::optional<Reply> one_shot(uint16_t port, const std::string& method, const std::string& target) {
    int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string buf;
    auto r = exchange(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", buf);
    ::close(fd);
    return r;
}

// The server on a loopback port over `ws`, stopped with SIGTERM.
class Server {
public:
    // `extra_env` is added to the server's private environment.
    explicit Server(const Workspace& ws, const std::vector<std::string>& extra_env = {}) {
        const fs::path log = ws.root / "server.log";
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const uint16_t port = bench_server::free_port();
            pid_ = bench_server::spawn(ws.root, ws.data, ws.project, port, log, false, extra_env);
            if (pid_ <= 0) return;
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < deadline) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (auto r = one_shot(port, "GET", "/health"); r && r->status == 200) {
                    port_ = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Server() { bench_server::stop(pid_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace qvz::bench_server
