// The health report build and one regulation pass over a store of 100k
// generated developer notes (each with a Lo Shu vector and a trigram class,
// one in ten a synthesis, one in twenty expired), in process. The pass is
// timed from taking the store's write lock to releasing it, as the periodic
// task holds it. Targets: report <= 50 ms, pass <= 100 ms.
//
// QVZ_BENCH_DIR chooses the folder the store is written to (default: the
// system temp folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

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

std::shared_ptr<ms::MemoryStore> make_store(size_t n) {
    const fs::path dir = bench_root() / fmt::format("qvz-bench-health-{}", n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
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

}  // namespace

BENCHMARK(BM_HealthReportBuild)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegulationPass)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
