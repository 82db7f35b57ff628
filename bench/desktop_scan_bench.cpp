// The desktop's start-up scan: 100 loopback ports probed at once for a
// running server, with nothing answering and with one server answering.
// The range is a free one picked by the kernel, not 3099-3198, so other
// servers on this machine do not take part.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <string>
#include <thread>

#include "desktop_log.hpp"
#include "supervisor.hpp"

namespace {

// Times the supervisor's probe over 100 consecutive loopback ports, first with no listener of its
// own and then with one small HTTP responder inside the range. Both the port picker and the
// responder open their socket here, and a failed bind or listen yields -1. The first port is
// chosen once per process, so both cases scan the same range.
int listen_on(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binding port 0 lets the kernel choose a free port, and getsockname reads the choice back; the
// socket is closed again so that the port is silent during the scan.
uint16_t kernel_port() {
    int fd = listen_on(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A minimal /health responder on one port.
struct HealthServer {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread th;
    explicit HealthServer(uint16_t port) {
        // Set before the thread starts, so the thread sees the finished value without a lock.
        fd = listen_on(port);
        th = std::thread([this] {
            const std::string body = R"({"service":"kestrix-recall","src_dir":"","data_dir":"","uptime_seconds":1})";
            const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
            while (!stop) {
                // Connections are served one at a time, one reply each; others wait in the listen
                // backlog.
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                char buf[2048];
                (void)::read(c, buf, sizeof buf);
                (void)::write(c, resp.data(), resp.size());
                ::close(c);
            }
        });
    }
    ~HealthServer() {
        // Set before shutdown, which wakes a blocked accept4, so the loop finds the flag when the
        // failed accept sends it back to its condition.
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        th.join();
    }
};

uint16_t base_port() {
    static const uint16_t base = [] {
        uint16_t p = kernel_port();
        // The scan reaches base + 99, which must fit in 16 bits: 65000 gives 65099, but 65500
        // would give 65599 and wrap to 63. Higher picks fall back to 40000.
        return static_cast<uint16_t>(p > 65000 ? 40000 : p);
    }();
    return base;
}

void BM_ScanNothingAnswering(benchmark::State& state) {
    const uint16_t first = base_port();
    for (auto _ : state) {
        auto found = qvz::supervisor::probe_existing_sidecar(first, static_cast<uint16_t>(first + 99),
                                                            std::chrono::milliseconds(500));
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ScanNothingAnswering)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanOneAnswering(benchmark::State& state) {
    const uint16_t first = base_port();
    // Started before the timed loop and stopped after it, so neither is measured; it sits inside
    // the range, at offset 50.
    HealthServer server(static_cast<uint16_t>(first + 50));
    for (auto _ : state) {
        auto found = qvz::supervisor::probe_existing_sidecar(first, static_cast<uint16_t>(first + 99),
                                                            std::chrono::milliseconds(500));
        // Zero means the responder was missed, and more than one means something else in the range
        // answered too; either marks the case as failed.
        if (found.size() != 1) state.SkipWithError("the answering server was not found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ScanOneAnswering)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
