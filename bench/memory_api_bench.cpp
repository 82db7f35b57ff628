// The memory management routes over stores of 10k and 100k generated
// developer notes (the recall corpus): the recent view and the memory list
// (limit 10) and the near-duplicate report.
//
// In process: the store operations the handlers run (`list_all_memories`
// with each route's query, `find_near_duplicates`), so the figures show the
// engine alone. Through the real server: the same routes over HTTP on a
// loopback port, one client, request by request.
// Targets: recent/list p50 <= 5 ms at 10k and <= 30 ms at 100k; duplicate
// report <= 0.5 s at 10k and <= 5 s at 100k.
//
// QVZ_BENCH_DIR chooses the folder the stores are written to (default: the
// system temp folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_server.hpp"
#include "memory_api/duplicates.hpp"
#include "recall_corpus.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "../tests/support/http_client.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace fs = std::filesystem;

namespace {

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

fs::path write_corpus(size_t n) {
    const fs::path dir = bench_root() / fmt::format("qvz-bench-memory-api-{}", n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "project");
    (void)persistence_json::write_file_atomic_locked(dir / "data" / "memories.json",
                                                     persistence_json::memories_to_json_array(recall_corpus::memories(n)));
    return dir;
}

std::shared_ptr<ms::MemoryStore> open_store(const fs::path& dir) {
    auto p = persistence_json::open(dir / "data");
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    return store;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void report(benchmark::State& state, const std::vector<double>& ms_samples) {
    state.counters["p50_ms"] = percentile(ms_samples, 0.5);
    state.counters["p99_ms"] = percentile(ms_samples, 0.99);
}

template <class F>
double time_ms(F&& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

ms::ListQuery recent_query() {
    ms::ListQuery q;
    q.limit = 5;
    return q;
}

ms::ListQuery list_query() {
    ms::ListQuery q;
    q.limit = 10;
    return q;
}

void BM_ListInProcess(benchmark::State& state, bool recent) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto store = open_store(write_corpus(n));
    const ms::ListQuery q = recent ? recent_query() : list_query();
    std::vector<double> samples;
    for (auto _ : state) {
        samples.push_back(time_ms([&] {
            auto page = ms::list_all_memories(*store, q);
            benchmark::DoNotOptimize(page);
        }));
    }
    report(state, samples);
}

void BM_DuplicatesInProcess(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto store = open_store(write_corpus(n));
    std::vector<double> samples;
    for (auto _ : state) {
        samples.push_back(time_ms([&] {
            auto r = memory_api::find_near_duplicates(*store, 0.85f, 50, 0);
            benchmark::DoNotOptimize(r);
        }));
    }
    report(state, samples);
}

// The real server over a written corpus; each iteration is one request.
void BM_ThroughServer(benchmark::State& state, std::string method, std::string target, std::string body) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path root = write_corpus(n);
    const uint16_t port = bench_server::free_port();
    const pid_t pid = bench_server::spawn(root, root / "data", root / "project", port, root / "server.log");
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        up = test::http_request(port, "GET", "/health").status == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        bench_server::stop(pid);
        state.SkipWithError("server did not start");
        return;
    }
    // The first request loads the store.
    (void)test::http_request(port, method, target, {}, body, std::string("application/json"));
    std::vector<double> samples;
    for (auto _ : state) {
        samples.push_back(time_ms([&] {
            auto r = test::http_request(port, method, target, {}, body, std::string("application/json"));
            if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
        }));
    }
    bench_server::stop(pid);
    report(state, samples);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ListInProcess, recent, true)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_ListInProcess, list_limit10, false)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_DuplicatesInProcess)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ThroughServer, recent, "GET", "/v1/memories/recent", "")
    ->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_ThroughServer, list_limit10, "POST", "/v1/memories/list", R"({"limit":10})")
    ->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_ThroughServer, duplicates, "GET", "/v1/memories/duplicates", "")
    ->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
