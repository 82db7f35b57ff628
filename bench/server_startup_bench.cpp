// Start-up of the real server binary over a store of 10k and 100k generated
// developer notes (the recall benchmark's corpus, all in `memories.json`):
// the time from spawning `quillstack-server` on a loopback port to the first
// `GET /health` that reports the store's full total, and the server's
// resident memory then (VmRSS, VmHWM from /proc/<pid>/status) and once more
// a second later (steady), against the size of the data files.
// Targets at 100k: start-up <= 1.5 s, resident memory <= 3x the data files.
//
// Each case starts the server QVZ_BENCH_RUNS times (5) and reports the median
// start-up and the memory figures of the median run as counters.
//
// QVZ_BENCH_DIR chooses the folder for the home and the data (default
// /dev/shm, a tmpfs, so the figures are the server's and not the disk's);
// QVZ_SERVER_BIN the binary (default: quillstack-server beside this folder).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "platform/files.hpp"
#include "store/persistence/json.hpp"

#include "bench_server.hpp"
#include "recall_corpus.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path bench_root() {
    if (auto d = env::get("QVZ_BENCH_DIR"); d && !d->empty()) return *d;
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
}

// A home with a data folder of `n` notes and an empty project folder (so the
// code index has nothing to walk). Kept between runs of one case.
struct Workspace {
    fs::path root, data, project;
    uint64_t data_bytes = 0;
    explicit Workspace(size_t n) {
        root = bench_root() / fmt::format("qvz-bench-startup-{}-{}", n, ::getpid());
        data = root / "data";
        project = root / "project";
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(data);
        fs::create_directories(project);
        const auto list = recall_corpus::memories(n);
        (void)persistence_json::write_file_atomic_locked(data / "memories.json",
                                                         persistence_json::memories_to_json_array(list));
        data_bytes = fs::file_size(data / "memories.json");
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

// The body of `GET /health`, or nullopt while nothing answers.
std::optional<std::string> get_health(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string buf;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) break;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t body = buf.find("\r\n\r\n");
    if (!buf.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
    return buf.substr(body + 4);
}

// A "VmRSS:" style line of /proc/<pid>/status in MiB.
double status_mib(pid_t pid, std::string_view key) {
    auto text = platform::read_file(fmt::format("/proc/{}/status", pid));
    if (!text) return 0;
    const size_t at = text->find(key);
    if (at == std::string::npos) return 0;
    return std::strtod(text->c_str() + at + key.size(), nullptr) / 1024.0;
}

struct RunFigures {
    double startup_ms = 0, rss_mib = 0, hwm_mib = 0, steady_rss_mib = 0;
};

// One start of the server; nullopt when it did not come up.
std::optional<RunFigures> start_once(const Workspace& ws, size_t total) {
    const uint16_t port = bench_server::free_port();
    const fs::path log = ws.root / "server.log";
    std::error_code ec;
    fs::remove(log, ec);
    const auto t0 = Clock::now();
    pid_t pid = bench_server::spawn(ws.root, ws.data, ws.project, port, log);
    if (pid <= 0) return std::nullopt;

    const std::string wanted = fmt::format("\"total\":{}", total);
    std::optional<RunFigures> out;
    const auto deadline = t0 + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        if (auto body = get_health(port); body && body->find(wanted) != std::string::npos) {
            RunFigures f;
            f.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            f.rss_mib = status_mib(pid, "VmRSS:");
            f.hwm_mib = status_mib(pid, "VmHWM:");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            f.steady_rss_mib = status_mib(pid, "VmRSS:");
            out = f;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pid > 0) bench_server::stop(pid);
    return out;
}

void BM_ServerStartup(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t runs = static_cast<size_t>(env::u64_setting("QVZ_BENCH_RUNS", 5, 1, 100));
    Workspace ws(n);
    std::vector<RunFigures> figures;
    for (auto _ : state) {
        for (size_t i = 0; i < runs; ++i) {
            auto f = start_once(ws, n);
            if (!f) {
                state.SkipWithError(("server did not answer its total; see " + (ws.root / "server.log").string()).c_str());
                return;
            }
            figures.push_back(*f);
        }
    }
    std::sort(figures.begin(), figures.end(),
              [](const RunFigures& a, const RunFigures& b) { return a.startup_ms < b.startup_ms; });
    const RunFigures& mid = figures[figures.size() / 2];
    const double data_mib = static_cast<double>(ws.data_bytes) / (1024.0 * 1024.0);
    state.counters["startup_ms"] = mid.startup_ms;
    state.counters["startup_min_ms"] = figures.front().startup_ms;
    state.counters["startup_max_ms"] = figures.back().startup_ms;
    state.counters["data_mib"] = data_mib;
    state.counters["rss_mib"] = mid.rss_mib;
    state.counters["hwm_mib"] = mid.hwm_mib;
    state.counters["steady_rss_mib"] = mid.steady_rss_mib;
    state.counters["rss_x_data"] = mid.rss_mib / data_mib;
    state.counters["hwm_x_data"] = mid.hwm_mib / data_mib;
    state.counters["steady_x_data"] = mid.steady_rss_mib / data_mib;
}
BENCHMARK(BM_ServerStartup)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
