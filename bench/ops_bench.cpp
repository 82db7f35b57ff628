// Operations on a large store, in-process: a full backup and a full restore
// (the memory cache reloaded from the restored files) of a 100k-memory
// store, and the suite's retrieval case (L1-1, 1,000 memories, 100 recalls).
// Counters: the snapshot size in MiB, and the case's P50/P95 in µs as it
// reports them. Targets: backup <= 2 s, restore <= 4 s.
//
// Everything lies below one temporary folder (HOME, backups, stores); the
// data-operations log goes to that HOME. QVZ_BENCH_DIR chooses its parent
// (default: the system temp folder).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/env.hpp"
#include "ops/backup.hpp"
#include "ops/benchmark.hpp"
#include "recall_corpus.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"

namespace backup = qvz::backup;
namespace env = qvz::env;
namespace memory_store = qvz::memory_store;
namespace persistence_json = qvz::persistence_json;
namespace recall_corpus = qvz::recall_corpus;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path root;
    fs::path data;
    std::shared_ptr<memory_store::MemoryStore> store;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        fs::path parent = env::get("QVZ_BENCH_DIR").value_or(fs::temp_directory_path().string());
        std::string templ = (parent / "qvz-ops-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        f.root = templ;
        ::setenv("HOME", (f.root / "home").c_str(), 1);
        ::setenv("QVZ_BACKUPS_DIR", (f.root / "backups").c_str(), 1);
        f.data = f.root / "data";
        fs::create_directories(f.data);
        std::string bytes = persistence_json::memories_to_pretty_json(recall_corpus::memories(100000));
        FILE* out = std::fopen((f.data / "memories.json").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        auto p = persistence_json::open(f.data);
        f.store = memory_store::open(std::move(*p));
        auto loaded = memory_store::load_cached(f.store->cache, *f.store->persistence);
        if (!loaded || (*loaded)->size() != 100000) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fixture().root, ec);
        });
        return f;
    }();
    return f;
}

void BM_Backup100k(benchmark::State& state) {
    Fixture& f = fixture();
    uint64_t size = 0;
    for (auto _ : state) {
        auto report = backup::create_backup(f.data, backup::BackupMode::Full);
        if (!report.success) state.SkipWithError(report.error.value_or("").c_str());
        size = report.backup_size;
    }
    state.counters["snapshot_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Backup100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Restore100k(benchmark::State& state) {
    Fixture& f = fixture();
    auto made = backup::create_backup(f.data, backup::BackupMode::Full);
    if (!made.success) return state.SkipWithError("no backup");
    // As the restore route reloads.
    auto reload = [&f](std::vector<qvz::memory_types::Memory>* restored) {
        return backup::reload_store(*f.store, restored);
    };
    for (auto _ : state) {
        auto out = backup::restore_backup(*made.backup_path, f.data, reload);
        if (!out || *out != 100000) state.SkipWithError(out ? "wrong count" : out.error().message.c_str());
    }
}
BENCHMARK(BM_Restore100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The metric text "P50: {}μs, P95: {}μs" turned back into counters.
void BM_SuiteRetrievalLatency(benchmark::State& state) {
    ::setenv("TMPDIR", fixture().root.c_str(), 1);
    double p50 = 0, p95 = 0;
    for (auto _ : state) {
        auto r = qvz::benchmark::run_case("benchmark_retrieval_latency_scalability");
        if (!r) return state.SkipWithError(r.error().c_str());
        std::sscanf(r->metric.c_str(), "P50: %lfμs, P95: %lfμs", &p50, &p95);
    }
    state.counters["P50_us"] = p50;
    state.counters["P95_us"] = p95;
}
BENCHMARK(BM_SuiteRetrievalLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
