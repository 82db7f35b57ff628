// What a store holds in memory, structure by structure: the heap each step
// adds as a server would take it (read and derive the snapshot, the
// candidate index, the fast recall index with its kept posting lists after
// the scale benchmark's queries, the association tables of recall and
// exploration, what 200 whole recall requests with their associations and
// 50 explore walks leave behind), each after a trim so that only live
// blocks count (the sum over all heaps, not the resident size), beside
// the size of the data files. In process, over the scale benchmark's
// generated notes (QVZ_FOOTPRINT_SIZE memories, 100,000 by default) in a
// folder under QVZ_BENCH_DIR (/dev/shm for tmpfs), removed afterwards.
// QVZ_FOOTPRINT_HALT (present) ends the process right after the explore
// step with everything still allocated, so that heaptrack's list of what
// was never freed names each structure's allocation sites.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <string>

#include "base/env.hpp"
#include "bench_server.hpp"
#include "graph/association_explore.hpp"
#include "recall/fast_recall.hpp"
#include "recall/recall_associations.hpp"
#include "recall/recall_entry.hpp"
#include "recall/record_relations.hpp"
#include "scale_store.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace fs = std::filesystem;

namespace {

double live_heap() { return scale_store::live_heap_bytes(); }

void BM_StoreFootprint(benchmark::State& state) {
    const size_t n = env::u64_setting("QVZ_FOOTPRINT_SIZE", 100000, 1, 2000000);
    char tmpl_buf[512];
    const std::string tmpl = (bench_server::bench_dir() / "qvz-footprint-XXXXXX").string();
    std::snprintf(tmpl_buf, sizeof tmpl_buf, "%s", tmpl.c_str());
    const fs::path root(::mkdtemp(tmpl_buf));
    scale_store::write_store(root, n);
    state.counters["data_MB"] = static_cast<double>(fs::file_size(root / "memories.json")) / 1e6;
    for (auto _ : state) {
        auto p = persistence_json::open(root);
        auto store = memory_store::open(std::move(*p));
        double held = live_heap();
        auto step = [&](const char* name) {
            const double h = live_heap();
            state.counters[std::string(name) + "_MB"] = (h - held) / 1e6;
            held = h;
        };
        if (!scale_store::load_in_stages(*store, [](size_t) {}, step)) {
            state.SkipWithError("load failed");
            break;
        }
        memory_store::RecallFilter filter;
        filter.read_only = true;
        filter.limit = 5;
        (void)memory_store::recall_fast_path(*store, "cache", filter);
        step("fast_index");
        for (const std::string& q : scale_store::queries()) (void)memory_store::recall_fast_path(*store, q, filter);
        step("fast_postings");
        auto snap = memory_store::current_snapshot(store->cache);
        auto tables = memory_store::build_auto_association_tables(*store, *snap);
        step("assoc_tables");
        // The whole request as the MCP tool makes it: fused paths, then the
        // associations of its hits.
        const auto backends = memory_store::make_recall_backends();
        for (const std::string& q : scale_store::queries()) {
            memory_store::RecallRequest request;
            request.raw_query = q;
            request.filter.limit = 5;
            size_t applied = 0;
            auto outcome = memory_store::run_recall_request_unsaved(*store, backends, request, applied);
            if (!outcome) continue;
            std::vector<std::string> ids;
            for (const auto& m : outcome->memories) ids.push_back(m.id);
            (void)memory_store::expand_recall_associations(*store, ids, request.filter, 10);
        }
        step("recall_requests");
        // The scale benchmark's 50 explore walks.
        const auto queries = scale_store::queries();
        for (size_t i = 0; i < 50; ++i)
            (void)association_explore::explore_body(*store, queries[(i * 3) % queries.size()], std::nullopt, 4, 3,
                                                    std::make_shared<std::atomic<bool>>(false), std::nullopt,
                                                    std::nullopt);
        step("explore");
        if (env::is_present("QVZ_FOOTPRINT_HALT")) std::_Exit(0);
        tables.reset();
        snap.reset();
        store.reset();
        step("released");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_StoreFootprint)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
