// The health report build and one regulation pass over a store of 100k
// generated developer notes (each with a Lo Shu vector and a trigram class,
// one in ten a synthesis, one in twenty expired), in process. The pass is
// timed from taking the store's write lock to releasing it, as the periodic
// task holds it. Targets: report <= 50 ms, pass <= 100 ms.
//
// BM_ServerHealthSystem measures GET /v1/health/system of the real server
// binary over the same store, from outside (request to full reply, one
// keep-alive-free connection per request), after its first regulation pass.
//
// QVZ_BENCH_DIR chooses the folder the store is written to (default: the
// system temp folder).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_server.hpp"
#include "recall_corpus.hpp"
#include "regulation/health_builder.hpp"
#include "regulation/regulation_cycle.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace fs = std::filesystem;

namespace {

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

std::vector<memory_types::Memory> corpus(size_t n) {
    std::vector<memory_types::Memory> list = recall_corpus::memories(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> cell(0.0f, 1.0f);
    for (size_t i = 0; i < list.size(); ++i) {
        auto& m = list[i];
        luoshu_encoder::LuoshuVector v{};
        for (float& c : v) c = cell(rng);
        m.luoshu_vector = v;
        m.bagua_index = static_cast<uint8_t>(i % 8);
        if (i % 10 == 0) m.memory_type = memory_types::MemoryType::Synthesis;
        if (i % 20 == 1) m.ttl_days = 1;  // created long ago: expired
    }
    return list;
}

std::shared_ptr<ms::MemoryStore> make_store(size_t n) {
    const fs::path dir = bench_root() / fmt::format("qvz-bench-health-{}", n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const std::vector<memory_types::Memory> list = corpus(n);
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                     persistence_json::memories_to_json_array(list));
    auto p = persistence_json::open(dir);
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    return store;
}

void BM_HealthReportBuild(benchmark::State& state) {
    auto store = make_store(static_cast<size_t>(state.range(0)));
    sync::RwLock lock;
    for (auto _ : state) {
        sync::ReadGuard g = sync::read(lock);
        auto r = health_builder::build_health_report(*store);
        benchmark::DoNotOptimize(r);
    }
}

void BM_RegulationPass(benchmark::State& state) {
    auto store = make_store(static_cast<size_t>(state.range(0)));
    sync::RwLock lock;
    for (auto _ : state) {
        state.PauseTiming();
        // Due again: the interval counts from the previous decision.
        store->regulator.value.last_regulation_ms = 0;
        store->regulator.value.is_frozen = false;
        state.ResumeTiming();
        sync::WriteGuard g = sync::write(lock);
        auto a = regulation_cycle::run_self_regulation(*store);
        benchmark::DoNotOptimize(a);
    }
}

// Status code and body of one GET on a fresh connection; 0 on failure.
std::pair<int, std::string> http_get(uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return {0, {}};
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (out.size() < 12) return {0, {}};
    const size_t body = out.find("\r\n\r\n");
    return {std::atoi(out.substr(9, 3).c_str()), body == std::string::npos ? "" : out.substr(body + 4)};
}

void BM_ServerHealthSystem(benchmark::State& state) {
    const fs::path root = bench_root() / fmt::format("qvz-bench-health-server-{}", state.range(0));
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "data");
    fs::create_directories(root / "project");
    (void)persistence_json::write_file_atomic_locked(
        root / "data" / "memories.json",
        persistence_json::memories_to_json_array(corpus(static_cast<size_t>(state.range(0)))));
    const uint16_t port = bench_server::free_port();
    const pid_t pid = bench_server::spawn(root, root / "data", root / "project", port, root / "server.log");
    // Ready once the first regulation pass has left its heartbeat.
    bool ready = false;
    for (int i = 0; i < 6000 && !ready; ++i) {
        auto [status, body] = http_get(port, "/v1/health/dao_metrics");
        ready = status == 200 && body.find("\"run_count\":0") == std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
        state.SkipWithError("server did not come up");
        bench_server::stop(pid);
        return;
    }
    for (auto _ : state) {
        auto r = http_get(port, "/v1/health/system");
        if (r.first != 200) state.SkipWithError("request failed");
    }
    bench_server::stop(pid);
    fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_ServerHealthSystem)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthReportBuild)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegulationPass)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
