// The code index at the size of a large tree: one walk of /usr/include
// (some 26,000-33,000 headers with development packages installed; the
// project's own tree when it is absent; QVZ_CODE_BENCH_DIR chooses another),
// then searches against the filled engine. In-process: no server, no HTTP.
//
// Index case counters: files, chunks, MB of indexed chunk text, files/s
// (wall clock; the walk reads and chunks on four threads), files per
// processor-second, and the process's peak resident memory (VmHWM).
// Search cases: per-query p50 and p99 in milliseconds over 40 queries, for
// one-word queries and for five-keyword batches (as GET /v1/code/search
// with `keywords`). Targets: >= 2,000 files/s; search p50 <= 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "code_index/project_walk.hpp"
#include "engine/manager.hpp"

using namespace qvz;
namespace fs = std::filesystem;

namespace {

std::string tree() {
    if (const char* d = std::getenv("QVZ_CODE_BENCH_DIR")) return d;
    std::error_code ec;
    if (fs::is_directory("/usr/include", ec)) return "/usr/include";
    return QVZ_SOURCE_DIR;
}

double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

std::shared_ptr<manager::CodeSearchEngine>& shared_engine() {
    static std::shared_ptr<manager::CodeSearchEngine> engine;
    return engine;
}

void BM_IndexTree(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<manager::CodeSearchEngine> engine = manager::new_code_search_engine();
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        auto chunks = project_walk::walk_and_index_project(*engine, tree());
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu_secs = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        if (!chunks) {
            state.SkipWithError(chunks.error().c_str());
            return;
        }
        double bytes = 0;
        for (const auto& c : engine->chunks) bytes += static_cast<double>(c.content.size());
        state.counters["files"] = static_cast<double>(engine->file_count);
        state.counters["chunks"] = static_cast<double>(*chunks);
        state.counters["chunk_mb"] = bytes / (1024.0 * 1024.0);
        state.counters["files_per_s"] = static_cast<double>(engine->file_count) / secs;
        // Per second of processor time over all threads: the rate on an idle
        // machine with as many cores as the walk uses, whatever the load.
        state.counters["files_per_cpu_s"] = static_cast<double>(engine->file_count) / cpu_secs;
        state.counters["peak_rss_mib"] = peak_rss_mib();
        shared_engine() = engine;
    }
}
BENCHMARK(BM_IndexTree)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kWords{
    "mutex",   "thread",  "buffer",  "socket", "stream", "error",    "config", "parse",  "lock",   "vector",
    "hash",    "string",  "file",    "read",   "write",  "memory",   "cache",  "index",  "query",  "session",
    "handler", "request", "timeout", "signal", "pool",   "database", "json",   "encode", "decode", "token",
    "context", "table",   "process", "module", "init",   "version",  "debug",  "event",  "state",  "channel"};

void report(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SearchOneWord(benchmark::State& state) {
    auto engine = shared_engine();
    if (!engine) return state.SkipWithError("index case did not run");
    std::vector<double> ms;
    for (auto _ : state) {
        for (const std::string& w : kWords) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(engine->search_batch({w}, 5));
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    report(state, std::move(ms));
}
BENCHMARK(BM_SearchOneWord)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SearchFiveKeywords(benchmark::State& state) {
    auto engine = shared_engine();
    if (!engine) return state.SkipWithError("index case did not run");
    std::vector<double> ms;
    for (auto _ : state) {
        for (size_t i = 0; i < kWords.size(); ++i) {
            std::vector<std::string> five;
            for (size_t k = 0; k < 5; ++k) five.push_back(kWords[(i + k * 7) % kWords.size()]);
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(engine->search_batch(five, 10));
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    report(state, std::move(ms));
}
BENCHMARK(BM_SearchFiveKeywords)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
