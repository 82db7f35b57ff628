// Cost of changing one stored memory at 2k and 10k memories: the MCP
// `update_memory` path (`memory_store::update_memory`, then the next read,
// which reloads the view the update invalidated) and the correction path.
// The counter `journal_bytes` is what one call appends on average, snapshot
// rewrites at the journal's cap included.
//
// The store folder lies under QVZ_BENCH_DIR when set (for example /dev/shm
// to leave the disk's flush latency out), else the system temp folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "store/memory_store.hpp"

using namespace qvz;
namespace fs = std::filesystem;
namespace ms = qvz::memory_store;

namespace {

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

uint64_t files_size(const fs::path& dir) {
    std::error_code ec;
    uint64_t total = 0;
    for (const char* f : {"memories.json", "memories.journal.jsonl"}) {
        const auto n = fs::file_size(dir / f, ec);
        if (!ec) total += n;
    }
    return total;
}

// `n` memories of about 600 bytes each (records of that size make a 2k store
// write ~1.2 MB per whole-list append), written as a snapshot.
std::shared_ptr<ms::MemoryStore> make_store(size_t n, const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    std::mt19937_64 rng(42);
    std::vector<memory_types::Memory> list;
    list.reserve(n);
    const auto now = datetime::now_utc();
    for (size_t i = 0; i < n; ++i) {
        memory_types::Memory m;
        m.id = fmt::format("seed-{}", i);
        for (int w = 0; w < 40; ++w) m.content += fmt::format("w{:x} ", rng() % 50000);
        m.project = "bench";
        m.importance = 5;
        m.created_at = m.updated_at = m.last_accessed = now;
        list.push_back(std::move(m));
    }
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                     persistence_json::memories_to_json_array(list));
    auto p = persistence_json::open(dir);
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    return store;
}

template <class Change>
void run_changes(benchmark::State& state, const char* name, Change change) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path dir = bench_root() / fmt::format("qvz-bench-{}-{}", name, n);
    auto store = make_store(n, dir);
    std::mt19937_64 rng(7);
    uint64_t written = 0;
    uint64_t last = files_size(dir);
    size_t i = 0;
    for (auto _ : state) {
        const std::string id = fmt::format("seed-{}", rng() % n);
        if (!change(*store, id, fmt::format("changed text {} of {}", i++, id))) state.SkipWithError("change failed");
        // What the next client sees: the view reloaded when invalidated.
        if (!ms::load_cached(store->cache, *store->persistence)) state.SkipWithError("read failed");
        state.PauseTiming();
        const uint64_t now = files_size(dir);
        // A snapshot shrinks the files: count what it wrote, not the change.
        written += now >= last ? now - last : now;
        last = now;
        state.ResumeTiming();
    }
    state.counters["journal_bytes"] = benchmark::Counter(static_cast<double>(written) / state.iterations());
    state.SetItemsProcessed(state.iterations());
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_UpdateMemory(benchmark::State& state) {
    run_changes(state, "update", [](ms::MemoryStore& store, const std::string& id, std::string text) {
        auto r = ms::update_memory(store, id, std::move(text), std::nullopt);
        return r && *r;
    });
}
BENCHMARK(BM_UpdateMemory)->ArgName("memories")->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_CorrectMemory(benchmark::State& state) {
    run_changes(state, "correct", [](ms::MemoryStore& store, const std::string& id, std::string text) {
        ms::MemoryStoreOps ops(store);
        auto r = memory_types::correct_memory(ops, id, std::move(text), std::nullopt);
        return r && *r;
    });
}
BENCHMARK(BM_CorrectMemory)->ArgName("memories")->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
