// The association services over generated stores of 10k and 100k developer
// notes (events, person entities, file names): rebuilding the record tables
// after a change, the tables after one remember or one forget (built whole,
// or worked out from the tables before the change as a reader after a write
// does), the associations of one memory, the association graph (cap 50),
// the stored-edge walk (three hops over one stored edge per memory), the
// exploration suggestions and loading one stored edge per memory. Each case
// reports the per-call p50 and p99 in milliseconds as counters (and the
// p50 of the thread's processor time), over 200 different memories (5
// rebuilds, 5 whole builds and 40 derivations after a change, 20
// suggestion lists, 3 loads). The suggestions are measured twice: with the
// tables of the current list at hand, and right after a change (a pass over
// every record). Targets: each case grows at most about 12 times from 10k
// to 100k memories; associations and graph p50 <= 10 ms at 100k.
//
// QVZ_BENCH_DIR chooses the folder the stores are written to (default: the
// system temp folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/association_graph.hpp"
#include "graph/association_suggestions.hpp"
#include "graph/graph_files.hpp"
#include "graph/stored_edges.hpp"
#include "recall/recall_associations.hpp"
#include "recall/record_relations.hpp"
#include "recall_corpus.hpp"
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

struct Fixture {
    std::shared_ptr<ms::MemoryStore> store;
    std::vector<std::string> ids;  // the sampled memories
    fs::path dir;
};

Fixture& fixture(size_t n) {
    static std::map<size_t, Fixture> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    Fixture f;
    f.dir = bench_root() / fmt::format("qvz-bench-assoc-{}", n);
    std::error_code ec;
    fs::remove_all(f.dir, ec);
    fs::create_directories(f.dir);
    const std::vector<memory_types::Memory> list = recall_corpus::memories(n);
    (void)persistence_json::write_file_atomic_locked(f.dir / "memories.json",
                                                     persistence_json::memories_to_json_array(list));
    auto p = persistence_json::open(f.dir);
    f.store = ms::open(std::move(*p));
    (void)ms::load_cached(f.store->cache, *f.store->persistence);
    // One stored edge a memory, to a random other one.
    auto g = std::make_unique<graph_store::GraphStore>(f.dir.string());
    std::mt19937_64 rng(3);
    std::vector<graph_store::MemoryEdge> cands;
    for (size_t i = 0; i < n; ++i) {
        graph_store::MemoryEdge e;
        e.source_id = list[i].id;
        e.target_id = list[rng() % n].id;
        e.edge_type = static_cast<graph_store::EdgeType>(11 + rng() % 5);
        e.weight = 0.5f;
        cands.push_back(std::move(e));
    }
    graph_store::add_edges_batch(*g, cands);
    f.store->graph.value = std::move(g);
    for (size_t i = 0; i < 200; ++i) f.ids.push_back(list[(i * 7919) % n].id);
    return made.emplace(n, std::move(f)).first->second;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[idx];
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
void per_call(benchmark::State& state, size_t calls, F&& one) {
    std::vector<double> each, cpu;
    for (auto _ : state) {
        each.clear();
        cpu.clear();
        for (size_t i = 0; i < calls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_ms();
            one(i);
            cpu.push_back(thread_cpu_ms() - c0);
            each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    state.counters["p50_ms"] = percentile(each, 0.50);
    state.counters["p99_ms"] = percentile(each, 0.99);
    state.counters["cpu_p50_ms"] = percentile(cpu, 0.50);
}

void BM_TableRebuild(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    auto snap = ms::load_cached(f.store->cache, *f.store->persistence);
    (void)ms::build_auto_association_tables(*f.store, **snap);
    // A rebuild after a change: the token lists of unchanged memories are
    // reused, as in a running server.
    per_call(state, 5, [&](size_t) {
        {
            auto g = sync::mutex_lock_or_recover(f.store->auto_assoc_tables.lock);
            f.store->auto_assoc_tables.value.reset();
        }
        benchmark::DoNotOptimize(ms::build_auto_association_tables(*f.store, **snap));
    });
}

// The tables after one remember (a memory appended) or one forget (a
// memory in the middle removed), change after change: built whole (second
// argument 0, the token lists of unchanged memories reused) or worked out
// from the tables of the list before the change (1), as a reader after a
// write does.
void BM_TablesAfterChange(benchmark::State& state, bool forget) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    const bool derive = state.range(1) != 0;
    const size_t calls = derive ? 40 : 5;
    auto snap = ms::load_cached(f.store->cache, *f.store->persistence);
    std::vector<ms::MemoryList> lists{**snap};
    for (size_t i = 0; i < calls; ++i) {
        ms::MemoryList next = lists.back();
        if (forget) {
            next.erase(next.begin() + static_cast<std::ptrdiff_t>((next.size() / 2 + i * 37) % next.size()));
        } else {
            memory_types::Memory m = *next[(i * 7919) % next.size()];
            m.id = fmt::format("bench-new-{}", i);
            m.content += " revised";
            next.push_back(std::make_shared<const memory_types::Memory>(std::move(m)));
        }
        lists.push_back(std::move(next));
    }
    std::shared_ptr<const ms::AutoAssocTables> tables = ms::build_association_tables(*f.store, lists[0]);
    per_call(state, calls, [&](size_t i) {
        if (!derive) {
            benchmark::DoNotOptimize(ms::build_association_tables(*f.store, lists[i + 1]));
            return;
        }
        auto next = ms::derive_association_tables(*tables, lists[i + 1]);
        if (!next) std::abort();  // one memory changed: always worked out
        tables = std::move(next);
    });
}

void BM_Associations(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    (void)ms::list_record_associations(*f.store, f.ids[0], std::nullopt, false);
    size_t rows = 0;
    per_call(state, f.ids.size(), [&](size_t i) {
        auto listed = ms::list_record_associations(*f.store, f.ids[i], std::nullopt, false);
        rows += listed ? listed->size() : 0;
        benchmark::DoNotOptimize(listed);
    });
    // The size of the answer itself, which grows with the store: every
    // memory naming the same person or file is listed.
    state.counters["rows_mean"] = static_cast<double>(rows) / static_cast<double>(f.ids.size());
}

void BM_AssociationGraph(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    (void)association_graph::build_association_graph(*f.store, f.ids[0], 50, std::nullopt, false);
    per_call(state, f.ids.size(), [&](size_t i) {
        benchmark::DoNotOptimize(association_graph::build_association_graph(*f.store, f.ids[i], 50, std::nullopt, false));
    });
}

void BM_StoredEdgeWalk(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    auto snap = ms::load_cached(f.store->cache, *f.store->persistence);
    (void)ms::build_auto_association_tables(*f.store, **snap);
    per_call(state, f.ids.size(), [&](size_t i) {
        // As the route does it: the tables (and their index) are kept.
        const auto tables = ms::build_auto_association_tables(*f.store, **snap);
        benchmark::DoNotOptimize(stored_edges::traverse_stored_edges(tables->lookup, *f.store->graph.value, f.ids[i],
                                                                     3, std::nullopt, std::nullopt));
    });
}

void BM_Suggestions(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    // As in a running server, where recall and the association routes keep
    // the tables of the current list: built here whatever ran before, so
    // that the case measures the same path when run alone.
    auto snap = ms::load_cached(f.store->cache, *f.store->persistence);
    (void)ms::build_auto_association_tables(*f.store, **snap);
    (void)association_suggestions::build_association_suggestions(*f.store, std::nullopt);
    per_call(state, 20, [&](size_t) {
        benchmark::DoNotOptimize(association_suggestions::build_association_suggestions(*f.store, std::nullopt));
    });
}

// The suggestions right after a change, before any reader has built the
// tables again: one pass over every record.
void BM_SuggestionsAfterChange(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    auto drop_tables = [&] {
        auto g = sync::mutex_lock_or_recover(f.store->auto_assoc_tables.lock);
        f.store->auto_assoc_tables.value.reset();
    };
    drop_tables();
    (void)association_suggestions::build_association_suggestions(*f.store, std::nullopt);
    per_call(state, 20, [&](size_t) {
        drop_tables();
        benchmark::DoNotOptimize(association_suggestions::build_association_suggestions(*f.store, std::nullopt));
    });
    // Later cases find the tables they expect.
    auto snap = ms::load_cached(f.store->cache, *f.store->persistence);
    (void)ms::build_auto_association_tables(*f.store, **snap);
}

void BM_LoadEdges(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    auto* g = dynamic_cast<graph_store::GraphStore*>(f.store->graph.value.get());
    (void)graph_store::write_snapshot(*g);
    per_call(state, 3, [&](size_t) {
        benchmark::DoNotOptimize(graph_store::load_graph(f.dir.string(), [](std::string_view) {}));
    });
}

}  // namespace

BENCHMARK(BM_TableRebuild)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TablesAfterChange, remember, false)
    ->Args({10'000, 0})->Args({10'000, 1})->Args({100'000, 0})->Args({100'000, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TablesAfterChange, forget, true)
    ->Args({10'000, 0})->Args({10'000, 1})->Args({100'000, 0})->Args({100'000, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Associations)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssociationGraph)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredEdgeWalk)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Suggestions)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestionsAfterChange)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEdges)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
