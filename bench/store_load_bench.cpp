// Loading a data folder (snapshot plus journal) and appending to the journal;
// and the first read of a store over the recall benchmark's notes (the
// files read and the store's cache installed, as at the server's start-up).
// With QVZ_BENCH_STORE naming a data folder (a million notes kept by the
// scale benchmark, say), the server's start-up steps over it one by one,
// each with its time, the CPU time of all threads and the heap it adds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/env.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"
#include "store/remember_candidates.hpp"

#include "recall_corpus.hpp"
#include "scale_store.hpp"

using namespace qvz;
namespace fs = std::filesystem;

namespace {

// The values are drawn from the caller's generator in a fixed order, so the same seed and the same
// run of calls give the same texts, tags and vectors; the three times come from the clock and
// differ between runs. One more draw anywhere in here shifts all values that follow it, in this
// record and in the later ones.
memory_types::Memory generated(size_t i, std::mt19937& rng) {
    static const char* words[] = {"rust", "deploy", "cache", "用户", "偏好", "schema", "index", "retry", "日志", "token"};
    memory_types::Memory m;
    m.id = "mem-" + std::to_string(i);
    for (int w = 0; w < 40; ++w) {
        m.content += words[rng() % 10];
        m.content += ' ';
    }
    // The remainder is 0 to 6, so the cast relies on the enumeration having those seven values.
    m.memory_type = static_cast<memory_types::MemoryType>(rng() % 7);
    m.project = "bench";
    m.tags = {"t" + std::to_string(rng() % 50), "bench"};
    m.importance = static_cast<uint8_t>(rng() % 10);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    m.luoshu_vector = memory_types::LuoshuVector{};
    // A draw ending in 437 gives 0.437; components run from 0 to 0.999 and are never negative.
    for (float& c : *m.luoshu_vector) c = static_cast<float>(rng() % 1000) / 1000.0f;
    m.bagua_index = static_cast<uint8_t>(rng() % 8);
    m.bagua_category = "承载基础";
    return m;
}

// A data folder with `n` memories: 90 % in the snapshot, 10 % in the journal.
fs::path make_store(size_t n) {
    // The folder is named by the size alone and stays after the run, so later runs skip the
    // generation. A change to generated() or to the split below reaches an existing folder only
    // once it has been deleted.
    fs::path dir = fs::temp_directory_path() / ("qvz-bench-store-" + std::to_string(n));
    if (fs::exists(dir / "memories.json")) return dir;
    fs::create_directories(dir);
    std::mt19937 rng(42);
    std::vector<memory_types::Memory> list;
    for (size_t i = 0; i < n; ++i) list.push_back(generated(i, rng));
    // Whole-number division: 10,000 memories leave 9,000 for the snapshot and 1,000 for the
    // journal, and fewer than ten leave the journal part empty.
    const size_t snap = n - n / 10;
    std::vector<memory_types::Memory> head(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(snap));
    std::vector<memory_types::Memory> tail(list.begin() + static_cast<std::ptrdiff_t>(snap), list.end());
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json", persistence_json::memories_to_json_array(head));
    // Opened on the folder that already has its snapshot; the tail then goes in as journal lines,
    // so a load has to join both parts to get back to n.
    persistence_json::JsonPersistence p(dir);
    (void)persistence_json::append_journal_lines(p, tail);
    return dir;
}

// The folder is prepared before the loop, so generating it is not timed. Each pass makes its own
// JsonPersistence, and nothing held in that object carries over to the next load.
void BM_LoadStore(benchmark::State& state) {
    const fs::path dir = make_store(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        persistence_json::JsonPersistence p(dir);
        auto list = persistence_json::load_memories_from_disk(p);
        // The full count is asked for, which for 10,000 needs the 9,000 snapshot records and the
        // 1,000 journal records; reading the snapshot alone would end as an error and not as a
        // fast result.
        if (!list || list->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(list);
    }
    // Turns the time into memories per second: three passes over 10,000 count as 30,000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadStore)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The notes of the recall benchmark, all in the snapshot.
fs::path make_notes_store(size_t n) {
    // A prefix of its own keeps these notes apart from the folders of make_store, which may have
    // the same size but other contents and a journal.
    fs::path dir = fs::temp_directory_path() / ("qvz-bench-notes-" + std::to_string(n));
    if (fs::exists(dir / "memories.json")) return dir;
    fs::create_directories(dir);
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                     persistence_json::memories_to_json_array(recall_corpus::memories(n)));
    return dir;
}

// Opening the folder, making the store and filling its cache are all inside the timed loop. The
// store is new in each pass, since a cache filled by an earlier pass would hide the reading this
// benchmark is about.
void BM_FirstLoadCached(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path dir = make_notes_store(n);
    for (auto _ : state) {
        auto p = persistence_json::open(dir);
        auto store = memory_store::open(std::move(*p));
        auto snap = memory_store::load_cached(store->cache, *store->persistence);
        if (!snap || (*snap)->size() != n) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(snap);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FirstLoadCached)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// CPU time of the whole process so far (user and system, all threads).
double process_cpu_s() {
    // The total only grows, so callers take the difference of two readings.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Joins whole seconds and microseconds: 2 s and 250,000 µs give 2.25.
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Works on a folder the user supplies and generates nothing, so without the variable it skips
// before the loop starts.
void BM_StartupSteps(benchmark::State& state) {
    const auto dir = env::get("QVZ_BENCH_STORE");
    if (!dir || dir->empty()) {
        state.SkipWithError("QVZ_BENCH_STORE names no data folder");
        return;
    }
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto p = persistence_json::open(*dir);
        auto store = memory_store::open(std::move(*p));
        auto heap = scale_store::live_heap_bytes;
        // Keeps the readings of the previous call in its own captures, which is why it is mutable.
        // They are first taken here, after the store was opened, so the first step is not charged
        // for the opening.
        auto step = [&, t = Clock::now(), cpu = process_cpu_s(), held = heap()](const char* name) mutable {
            const auto now = Clock::now();
            const double c = process_cpu_s();
            state.counters[std::string(name) + "_s"] = std::chrono::duration<double>(now - t).count();
            // Sums all threads, so it can exceed the elapsed time: four threads busy for 2 s show
            // about 8 s here.
            state.counters[std::string(name) + "_cpu_s"] = c - cpu;
            const double h = heap();
            state.counters[std::string(name) + "_heap_MB"] = (h - held) / 1e6;
            // The clocks are read again instead of reusing the readings above, so that the time
            // spent measuring the heap is not counted in the next step.
            t = Clock::now();
            cpu = process_cpu_s();
            held = h;
        };
        // The loader reports the number of memories through the first callback and the end of each
        // stage through the second.
        const bool ok = scale_store::load_in_stages(
            *store, [&](size_t n) { state.counters["memories"] = static_cast<double>(n); }, step);
        if (!ok) {
            state.SkipWithError("load failed");
            return;
        }
    }
}
// One pass only, as each pass overwrites the counters of the one before.
BENCHMARK(BM_StartupSteps)->Unit(benchmark::kMillisecond)->Iterations(1);

// Starts from an emptied folder but keeps one persistence object for the whole run, so the journal
// grows by one record per pass. Generating the record is part of the measured time.
void BM_AppendJournal(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / "qvz-bench-append";
    fs::remove_all(dir);
    fs::create_directories(dir);
    persistence_json::JsonPersistence p(dir);
    std::mt19937 rng(7);
    size_t i = 0;
    for (auto _ : state) {
        // The running number gives each appended record an id of its own.
        auto r = persistence_json::append_journal_lines(p, {generated(i++, rng)});
        if (!r) state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_AppendJournal)->Unit(benchmark::kMicrosecond);

// The same one-record loop as BM_AppendJournal, with the write going through save_memories; set
// side by side, the two show what that path costs over a bare append.
void BM_SaveThroughProtocol(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / "qvz-bench-save";
    fs::remove_all(dir);
    fs::create_directories(dir);
    persistence_json::JsonPersistence p(dir);
    std::mt19937 rng(9);
    size_t i = 0;
    for (auto _ : state) {
        auto r = persistence_json::save_memories(p, {generated(i++, rng)});
        if (!r) state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveThroughProtocol)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
