// Remember-time near-duplicate search at store sizes of 10k and 100k
// memories (synthetic and realistic notes): candidate selection over the
// index plus the Jaccard walk, and
// the incremental upkeep a committed remember does (index add, snapshot
// append, token set). Budget: 2,000 remembers/s at 10k on one core, so the
// two together must stay well under 500 µs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "store/memory_store_cache.hpp"
#include "store/remember_candidates.hpp"
#include "realistic_notes.hpp"
#include "view_writes.hpp"

using namespace qvz;
using namespace qvz::memory_store;

namespace {

// Texts drawn from a Zipf-like vocabulary, a fifth of them with Chinese, so
// that common words fill long posting lists as in real stores.
class TextGen {
public:
    TextGen() : rng_(7) {
        double total = 0;
        for (int i = 1; i <= 30000; ++i) {
            total += 1.0 / i;
            cdf_.push_back(total);
        }
        for (double& c : cdf_) c /= total;
    }
    std::string next() {
        std::string t;
        const int words = 10 + static_cast<int>(rng_() % 20);
        for (int w = 0; w < words; ++w) {
            if (!t.empty()) t += ' ';
            t += word();
        }
        if (rng_() % 5 == 0) {
            static const char* zh[] = {"部署服务", "数据库迁移", "缓存失效", "用户偏好", "日志轮转", "接口超时", "依赖冲突", "配置文件"};
            t += ' ';
            t += zh[rng_() % 8];
            t += zh[rng_() % 8];
        }
        return t;
    }

private:
    std::string word() {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
        const size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
        return "w" + std::to_string(i);
    }
    std::mt19937 rng_;
    std::vector<double> cdf_;
};

memory_types::Memory make_memory(size_t i, std::string text) {
    memory_types::Memory m;
    m.id = "mem-" + std::to_string(i);
    m.content = std::move(text);
    m.project = (i % 3 == 0) ? std::optional<std::string>("proj-b") : std::optional<std::string>("proj-a");
    m.privacy_level = memory_types::PrivacyLevel::Global;
    m.bagua_index = static_cast<uint8_t>(i % 8);
    return m;
}

struct Fixture {
    MemoryStoreCache cache;
    std::vector<std::string> queries;
    explicit Fixture(size_t n) {
        TextGen gen;
        std::vector<memory_types::Memory> list;
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) list.push_back(make_memory(i, gen.next()));
        install_reloaded_cache(cache, std::move(list), 1);
        rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));
        for (int i = 0; i < 512; ++i) queries.push_back(gen.next());
    }
};

Fixture& fixture(size_t n) {
    static Fixture small(10'000);
    if (n == 10'000) return small;
    static Fixture large(100'000);
    return large;
}

void BM_RememberLookup(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    const std::optional<std::string> project("proj-a");
    const std::optional<CallerScope> scope;
    size_t q = 0;
    size_t candidates = 0;
    for (auto _ : state) {
        const std::string& text = f.queries[q++ % f.queries.size()];
        RememberPreparation prep;
        prep.memories = current_snapshot(f.cache);
        prep.candidates = select_remember_candidates(f.cache, *prep.memories, text, project, 0.5f);
        prep.new_token_set = build_token_set(text);
        prep.lowered = copy_lowered(f.cache, *prep.memories, prep.candidates.positions);
        prep.new_project = project;
        candidates += prep.candidates.positions.size();
        auto out = remember_with_candidates(std::move(prep), memory_types::LuoshuVector{});
        benchmark::DoNotOptimize(out);
    }
    state.counters["candidates_per_lookup"] =
        benchmark::Counter(static_cast<double>(candidates) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RememberLookup)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The same look-up on realistic notes (shared vocabulary, English, Chinese
// and mixed; one remember in four a near-copy of a stored note), the way the
// write path runs it: the selection bounded by the keys listing each memory
// and the candidates narrowed by their similarity summaries (second argument
// 2), every listed memory selected and the summaries (1), or every listed
// memory selected and compared exactly (0). Counters: selected candidates,
// candidates compared exactly, and merges, per look-up.
struct RealisticFixture {
    MemoryStoreCache cache;
    std::vector<std::string> texts;
    explicit RealisticFixture(size_t n) {
        std::vector<memory_types::Memory> list;
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) list.push_back(make_memory(i, realistic_notes::note(1, i)));
        install_reloaded_cache(cache, std::move(list), 1);
        rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));
        for (size_t i = 0; i < 400; ++i)
            texts.push_back(i % 4 == 0 ? realistic_notes::variant(realistic_notes::note(1, (i * 7919) % n), i)
                                       : realistic_notes::note(2, i));
    }
};

RealisticFixture& realistic_fixture(size_t n) {
    static RealisticFixture small(10'000);
    if (n == 10'000) return small;
    static RealisticFixture large(100'000);
    return large;
}

void BM_RememberLookupRealistic(benchmark::State& state) {
    RealisticFixture& f = realistic_fixture(static_cast<size_t>(state.range(0)));
    const bool bounded = state.range(1) != 0;
    const bool bounded_selection = state.range(1) == 2;
    const std::optional<std::string> project("proj-a");
    size_t q = 0;
    double selected = 0;
    double compared = 0;
    double merges = 0;
    for (auto _ : state) {
        const std::string& text = f.texts[q++ % f.texts.size()];
        RememberPreparation prep;
        prep.memories = current_snapshot(f.cache);
        prep.candidates = select_remember_candidates(f.cache, *prep.memories, text, project, 0.5f, bounded_selection);
        prep.new_token_set = build_token_set(text);
        if (bounded) {
            std::vector<size_t> walk = positions_within_reach(f.cache, *prep.memories, prep.candidates.positions,
                                                              prep.new_token_set, 0.5f);
            prep.lowered = copy_lowered(f.cache, *prep.memories, walk);
            compared += static_cast<double>(walk.size());
            prep.within_reach = std::move(walk);
        } else {
            prep.lowered = copy_lowered(f.cache, *prep.memories, prep.candidates.positions);
            compared += static_cast<double>(prep.candidates.positions.size());
        }
        selected += static_cast<double>(prep.candidates.positions.size());
        prep.new_project = project;
        auto out = remember_with_candidates(std::move(prep), memory_types::LuoshuVector{});
        merges += out.duplicate.has_value();
        benchmark::DoNotOptimize(out);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["selected_per_lookup"] = benchmark::Counter(selected / n);
    state.counters["compared_per_lookup"] = benchmark::Counter(compared / n);
    state.counters["merges_per_lookup"] = benchmark::Counter(merges / n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RememberLookupRealistic)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({10'000, 2})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({100'000, 2})
    ->Unit(benchmark::kMicrosecond);

// What a committed insert adds to the derived structures.
void BM_CommitUpkeep(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    TextGen gen;
    size_t i = 10'000'000;
    for (auto _ : state) {
        const memory_types::Memory m = make_memory(i++, gen.next());
        candidate_index_add(f.cache, m);
        commit_cached_memory(f.cache, m, follow_view(f.cache, 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitUpkeep)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A merge: a near-duplicate's text (the old one with a few more words)
// replaces the old postings and token set.
void BM_ReplaceUpkeep(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        // Copied out so that no reader holds the list while the commit edits it.
        const memory_types::Memory old_memory = *(*current_snapshot(f.cache))[i % 1000];
        memory_types::Memory changed = old_memory;
        changed.content += " merged" + std::to_string(i++ % 7);
        candidate_index_replace(f.cache, old_memory, changed);
        commit_cached_memory(f.cache, changed, follow_view(f.cache, 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceUpkeep)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The one-time rebuild after an invalidation (first remember after a bulk
// change or a start).
void BM_IndexRebuild(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    const Snapshot snap = current_snapshot(f.cache);
    for (auto _ : state) {
        f.cache.candidate_index_invalid = true;
        rebuild_candidate_index_if_invalid(f.cache, *snap);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexRebuild)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
