// Fused recall (fast + deep + semantic, fused, written back, folded) over
// stores of 10k and 100k generated developer notes with the statistical
// encoder (no sentence model, so the semantic path is empty), for 200
// different queries; and the association expansion of the hits. Each case
// reports the per-query p50 and p99 in milliseconds as counters.
// Targets: p50 <= 5 ms at 10k and <= 40 ms at 100k on one core.
//
// QVZ_BENCH_DIR chooses the folder the stores are written to (default: the
// system temp folder). A fused recall writes memory_state.json back twice
// (after the fast and after the deep path), each write flushed to disk; on a
// real disk that flush latency dominates, so point QVZ_BENCH_DIR at a tmpfs
// (/dev/shm) to measure the engine alone.
//
// QVZ_BENCH_DUMP=<file> also writes, before the timed runs, the ranked ids
// and exact score bits of every query in the fast, deep and fused modes, and
// the associations of the fused hits, to <file>.<store size>: diffing the
// files of two builds shows whether a speed change altered any result.
// QVZ_BENCH_SLOWEST (present) lists the eight slowest queries of each case
// on standard error.
// QVZ_BENCH_CORPUS=realistic recalls over the scale benchmark's realistic
// notes and queries instead (notes that share their vocabulary with
// thousands of others, which the short generated notes do not show).
// QVZ_BENCH_MODE=fast|deep times that path alone instead of the fused
// recall (the dump still holds all three).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "recall_corpus.hpp"
#include "scale_store.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"
#include "recall/recall.hpp"
#include "recall/recall_associations.hpp"
#include "recall/recall_entry.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace fs = std::filesystem;

namespace {

bool realistic_corpus() { return env::get("QVZ_BENCH_CORPUS") == std::optional<std::string>("realistic"); }

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

std::shared_ptr<ms::MemoryStore> make_store(size_t n) {
    const fs::path dir = bench_root() / fmt::format("qvz-bench-recall-{}", n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    if (realistic_corpus()) {
        scale_store::write_store(dir, n);
    } else {
        const std::vector<memory_types::Memory> list = recall_corpus::memories(n);
        (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                         persistence_json::memories_to_json_array(list));
    }
    auto p = persistence_json::open(dir);
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    return store;
}

std::vector<std::string> queries() { return realistic_corpus() ? scale_store::queries() : recall_corpus::queries(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[idx];
}

ms::RecallRequest request_for(const std::string& q) {
    ms::RecallRequest req;
    req.raw_query = q;
    req.mode = ms::parse_recall_mode(env::get("QVZ_BENCH_MODE"));
    req.top_k = 5;
    return req;
}

// Milliseconds of processor time this thread has used: on a shared,
// loaded machine the wall time of a call also counts the time it waited
// for a core, the processor time only its own work.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
void run_queries(benchmark::State& state, const std::vector<std::string>& qs, F&& one) {
    std::vector<double> ms_each, cpu_each;
    ms_each.reserve(qs.size());
    for (auto _ : state) {
        ms_each.clear();
        cpu_each.clear();
        for (const std::string& q : qs) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_ms();
            one(q);
            cpu_each.push_back(thread_cpu_ms() - c0);
            ms_each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    state.counters["cpu_p50_ms"] = percentile(cpu_each, 0.50);
    if (std::getenv("QVZ_BENCH_SLOWEST")) {
        std::vector<std::pair<double, size_t>> order;
        for (size_t i = 0; i < ms_each.size(); ++i) order.emplace_back(ms_each[i], i);
        std::sort(order.rbegin(), order.rend());
        for (size_t i = 0; i < order.size() && i < 8; ++i)
            std::fprintf(stderr, "slow %.2f ms: %s\n", order[i].first, qs[order[i].second].c_str());
    }
    state.counters["p50_ms"] = percentile(ms_each, 0.50);
    state.counters["p99_ms"] = percentile(ms_each, 0.99);
    state.counters["queries"] = static_cast<double>(qs.size());
}

// With QVZ_BENCH_DUMP naming a file, the ranked ids and exact score bits
// of every query in the fast, deep and fused modes (and the associations of
// the fused hits) are written there, so two builds of the engine can be
// compared for identical results.
void dump_results(ms::MemoryStore& store, const ms::RecallBackends& backends, const std::vector<std::string>& qs,
                  size_t n) {
    const char* path = std::getenv("QVZ_BENCH_DUMP");
    if (!path) return;
    std::FILE* f = std::fopen(fmt::format("{}.{}", path, n).c_str(), "w");
    if (!f) return;
    for (const std::string& q : qs)
        for (ms::RecallMode mode : {ms::RecallMode::Fast, ms::RecallMode::Deep, ms::RecallMode::Fused}) {
            ms::RecallRequest req = request_for(q);
            req.mode = mode;
            req.top_k = 10;
            auto r = ms::run_recall_request(store, backends, req);
            std::string line = fmt::format("{}|{}|", static_cast<int>(mode), q);
            if (r) {
                line += fmt::format("total={}", r->total);
                for (size_t i = 0; i < r->memories.size(); ++i)
                    line += fmt::format(" {}:{:08x}", r->memories[i].id, std::bit_cast<uint32_t>(r->scores[i]));
                for (const auto& [id, label] : r->hit_paths) line += fmt::format(" {}={}", id, label);
            } else {
                line += "error";
            }
            if (r && mode == ms::RecallMode::Fused) {
                std::vector<std::string> ids;
                for (const auto& m : r->memories) ids.push_back(m.id);
                if (auto assoc = ms::expand_recall_associations(store, ids, {}, 3))
                    for (const auto& x : *assoc)
                        line += fmt::format(" [{} {} {} {} {} {}]", x.memory_id, x.relation_kind, x.explanation,
                                            x.via_memory_id, x.content_preview, x.hops);
            }
            line += '\n';
            std::fputs(line.c_str(), f);
        }
    std::fclose(f);
}

void BM_FusedRecall(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto store = make_store(n);
    const auto backends = ms::make_recall_backends();
    const auto qs = queries();
    dump_results(*store, backends, qs, n);
    // One pass first: per-memory caches (lowered texts, buckets) are filled
    // once in a running server and stay.
    for (const auto& q : qs) (void)ms::run_recall_request(*store, backends, request_for(q));
    run_queries(state, qs, [&](const std::string& q) {
        auto r = ms::run_recall_request(*store, backends, request_for(q));
        if (!r) state.SkipWithError("recall failed");
        benchmark::DoNotOptimize(r);
    });
}

void BM_AssociationExpansion(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto store = make_store(n);
    const auto backends = ms::make_recall_backends();
    const auto qs = queries();
    std::vector<std::vector<std::string>> seeds;
    for (const auto& q : qs) {
        auto r = ms::run_recall_request(*store, backends, request_for(q));
        std::vector<std::string> ids;
        if (r)
            for (const auto& m : r->memories) ids.push_back(m.id);
        seeds.push_back(std::move(ids));
    }
    // The tables are built once per change of the store.
    (void)ms::expand_recall_associations(*store, seeds.front(), {}, 3);
    size_t next = 0;
    run_queries(state, qs, [&](const std::string&) {
        auto r = ms::expand_recall_associations(*store, seeds[next++ % seeds.size()], {}, 3);
        benchmark::DoNotOptimize(r);
    });
}

}  // namespace

BENCHMARK(BM_FusedRecall)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssociationExpansion)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
