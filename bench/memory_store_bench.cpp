// Remember throughput of the store at 10k and 100k memories (all three
// phases, files written), and the time of the near-duplicate candidate
// look-up alone. The encoder is the statistical one: deterministic, no model.
//
// The store folder lies under QVZ_BENCH_DIR when set (for example /dev/shm
// to leave the disk's flush latency out), else the system temp folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "store/memory_write.hpp"

using namespace qvz;
namespace fs = std::filesystem;
namespace ms = qvz::memory_store;

namespace {

// Two text profiles. Typical (0): three of ten function words that occur
// in most notes, then eight content words from a vocabulary of 20,000 with
// even frequency, like real notes whose words are either everywhere or
// specific. Skewed (1): twelve words from a vocabulary of 4,000 with a
// steep frequency curve, so that many words sit just under the rarity
// threshold of the candidate index and the candidate lists grow large.
std::string token(uint64_t i) { return fmt::format("{}{:x}", "kvmrtsdlpn"[i % 10], i * 2654435761u % 1000003u); }

std::string sentence(std::mt19937_64& rng, size_t i, int profile) {
    std::string s;
    if (profile == 0) {
        static const char* kFunction[] = {"the", "and", "for", "with", "that", "this", "from", "uses", "when", "into"};
        for (int w = 0; w < 3; ++w) {
            s += kFunction[rng() % 10];
            s += ' ';
        }
        for (int w = 0; w < 8; ++w) {
            s += token(rng() % 20000);
            s += ' ';
        }
    } else {
        for (int w = 0; w < 12; ++w) {
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            s += token(static_cast<uint64_t>(4000.0 * u * u * u));
            s += ' ';
        }
    }
    s += fmt::format("note{}", i);
    return s;
}

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

// A fresh folder with `n` memories written as a snapshot, then the store
// opened on it with its cache loaded.
std::shared_ptr<ms::MemoryStore> make_store(size_t n, const fs::path& dir, int profile) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::mt19937_64 rng(42);
    std::vector<memory_types::Memory> list;
    list.reserve(n);
    const auto now = datetime::now_utc();
    for (size_t i = 0; i < n; ++i) {
        memory_types::Memory m;
        m.id = fmt::format("seed-{}", i);
        m.content = sentence(rng, i, profile);
        m.project = "bench";
        m.importance = static_cast<uint8_t>(rng() % 10);
        m.created_at = m.updated_at = m.last_accessed = now;
        m.luoshu_vector = encoder->encode(m.content);
        m.bagua_index = static_cast<uint8_t>(rng() % 8);
        list.push_back(std::move(m));
    }
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                     persistence_json::memories_to_json_array(list));
    auto p = persistence_json::open(dir);
    // The banner goes to standard error once per case.
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    // The first look-up builds the candidate index from the snapshot; keep
    // that one-time cost out of the measured loop.
    memory_types::Memory probe;
    probe.id = "warm-up";
    probe.content = "warm up the candidate index";
    probe.project = "bench";
    (void)ms::remember_memory_checked(*store, std::move(probe));
    return store;
}

void BM_Remember(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int profile = static_cast<int>(state.range(1));
    const fs::path dir = bench_root() / fmt::format("qvz-bench-remember-{}", n);
    auto store = make_store(n, dir, profile);
    std::mt19937_64 rng(7);
    size_t i = n;
    for (auto _ : state) {
        memory_types::Memory m;
        m.id = fmt::format("new-{}", i);
        m.content = sentence(rng, i++, profile);
        m.project = "bench";
        m.importance = 5;
        m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
        auto r = ms::remember(*store, ms::encode_and_remember(ms::remember_memory_checked(*store, std::move(m))));
        if (!r) state.SkipWithError("remember failed");
    }
    state.SetItemsProcessed(state.iterations());
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_Remember)
    ->ArgNames({"memories", "skewed"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Phase 1 and 2 only: candidate selection, token sets, encoding, look-up.
void BM_CandidateLookup(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int profile = static_cast<int>(state.range(1));
    const fs::path dir = bench_root() / fmt::format("qvz-bench-lookup-{}", n);
    auto store = make_store(n, dir, profile);
    std::mt19937_64 rng(9);
    size_t i = n;
    for (auto _ : state) {
        memory_types::Memory m;
        m.id = fmt::format("probe-{}", i);
        m.content = sentence(rng, i++, profile);
        m.project = "bench";
        auto prepared = ms::encode_and_remember(ms::remember_memory_checked(*store, std::move(m)));
        if (!prepared) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(prepared);
    }
    state.SetItemsProcessed(state.iterations());
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_CandidateLookup)
    ->ArgNames({"memories", "skewed"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
