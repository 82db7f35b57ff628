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

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "bench_server.hpp"
#include "graph/association_explore.hpp"
#include "recall/fast_recall.hpp"
#include "recall/fast_recall_index.hpp"
#include "recall/recall_associations.hpp"
#include "recall/recall_entry.hpp"
#include "recall/record_relations.hpp"
#include "scale_store.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/candidate_index.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace fs = std::filesystem;

namespace {

double live_heap() { return scale_store::live_heap_bytes(); }

// A string's own heap block (none while it fits in the object).
size_t string_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
size_t string_heap(const std::optional<std::string>& s) { return s ? string_heap(*s) : 0; }
// A present optional text owns a string object on the heap as well.
size_t string_heap(const OptionalText& s) { return s ? sizeof(std::string) + string_heap(*s) : 0; }
// The usual resolution is held as nothing.
size_t string_heap(const memory_types::Resolution& r) {
    const std::string_view v = r.view();
    if (v.data() == memory_types::Resolution::kDefault.data()) return 0;
    return sizeof(std::string) + (v.size() > 15 ? v.size() + 1 : 0);
}

// Bytes each structure holds, counted from its sizes (malloc headers and
// rounding not included), to name the bytes per memory behind the staged
// figures. Reported as <name>_B_per_mem, counts by their name.
void count_structures(benchmark::State& state, memory_store::MemoryStore& store) {
    using memory_types::Memory;
    const auto& cache = store.cache;
    const double n = static_cast<double>(std::max<size_t>(1, cache.snapshot->size()));
    auto put = [&](const char* name, double bytes) { state.counters[std::string(name) + "_B_per_mem"] = bytes / n; };
    double record_structs = 0, contents = 0, other_strings = 0;
    for (const auto& r : *cache.snapshot) {
        // The shared block of make_shared: the record and its counts.
        record_structs += sizeof(Memory) + 16;
        contents += static_cast<double>(string_heap(r->content));
        other_strings += static_cast<double>(string_heap(r->id) + string_heap(r->project) + string_heap(r->resolution) +
                                             string_heap(r->source) + string_heap(r->bagua_category));
        for (const auto& t : r->tags) other_strings += static_cast<double>(sizeof t + string_heap(t));
    }
    put("record_structs", record_structs);
    put("record_contents", contents);
    put("record_other_strings", other_strings);
    put("snapshot_list", static_cast<double>(cache.snapshot->capacity() * sizeof(memory_store::MemoryPtr)));
    put("similarity_summaries",
        static_cast<double>(cache.snapshot_summaries.capacity() * sizeof(memory_store::SimilaritySummary)));
    double lowered = 0, lowered_text = 0;
    if (cache.snapshot_lowered) {
        lowered = static_cast<double>(cache.snapshot_lowered->capacity() * sizeof(memory_store::PositionedLowered));
        for (size_t i = 0; i < cache.snapshot_lowered->size() && i < cache.snapshot->size(); ++i) {
            const auto& e = (*cache.snapshot_lowered)[i];
            // Texts that lowering left alone, or that are lowered when read,
            // point into the record itself.
            if (e.kept().data() != (*cache.snapshot)[i]->content.data()) lowered_text += static_cast<double>(e.size());
        }
    }
    put("lowered_entries", lowered);
    put("lowered_text_copies", lowered_text);
    // The near-duplicate check's comparison forms: the table and the
    // elements its blocks hold.
    if (cache.snapshot_forms) {
        double elements = 0;
        for (const auto& f : *cache.snapshot_forms)
            elements += static_cast<double>(f.count) * sizeof(uint16_t);
        put("comparison_forms",
            static_cast<double>(cache.snapshot_forms->capacity() * sizeof(memory_store::ComparisonForm)) + elements);
    }
    if (cache.snapshot_order)
        put("creation_order", static_cast<double>((cache.snapshot_order->by_created.capacity() +
                                                   cache.snapshot_order->with_ttl.capacity()) * 4));
    {
        auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock);
        const auto& ci = cache.candidate_index;
        // Per slot: id object, shape, reference count, position hint, and
        // the id table's entry (at most half full).
        double slots = static_cast<double>(ci.slot_bound()) *
                       (sizeof(std::string) + sizeof(memory_store::TextShape) + 4 + 4 + 16);
        put("candidate_slots", slots);
        put("candidate_shapes", static_cast<double>(ci.slot_bound() * sizeof(memory_store::TextShape)));
        state.counters["candidate_keys"] = static_cast<double>(ci.key_count());
    }
    {
        auto guard = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        if (const auto& t = store.auto_assoc_tables.value) {
            auto& lists = *t->previews;
            auto terms_guard = sync::mutex_lock_or_recover(lists.lock);
            double filled = 0;
            const double chunks = static_cast<double>(lists.chunks.size());
            for (const auto& e : t->preview_terms) filled += e.data != nullptr;
            put("preview_terms", static_cast<double>(t->preview_terms.capacity() * sizeof(t->preview_terms[0])) +
                                     (chunks - 1) * 8192 * 4 + static_cast<double>(lists.chunk_used * 4) +
                                     static_cast<double>(lists.numbers.size()) * 24);
            state.counters["preview_terms_filled"] = filled;
        }
    }
    if (store.fast_recall_index) {
        const auto& x = *store.fast_recall_index;
        put("fast_columns_records",
            static_cast<double>(x.columns.capacity() * sizeof(memory_store::RecallColumn) +
                                x.records.capacity() * sizeof(memory_store::MemoryPtr)));
        put("fast_vectors", static_cast<double>(x.vectors.capacity() * sizeof(x.vectors[0])));
        double phrases = 0;
        for (const auto& [k, v] : x.phrases) phrases += static_cast<double>(v.capacity() * 4 + k.size());
        put("fast_postings", static_cast<double>(x.posting_bytes));
        put("fast_phrases", phrases);
        state.counters["fast_terms_kept"] = static_cast<double>(x.postings.size());
    }
}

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
        // Kept by the store alone: a second reference here would hold the
        // first tables beside the ones a later request builds, counting
        // them twice.
        (void)memory_store::build_auto_association_tables(*store, *snap);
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
        count_structures(state, *store);
        // The scale benchmark's 50 explore walks.
        const auto queries = scale_store::queries();
        for (size_t i = 0; i < 50; ++i)
            (void)association_explore::explore_body(*store, queries[(i * 3) % queries.size()], std::nullopt, 4, 3,
                                                    std::make_shared<std::atomic<bool>>(false), std::nullopt,
                                                    std::nullopt);
        step("explore");
        if (env::is_present("QVZ_FOOTPRINT_HALT")) std::_Exit(0);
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
