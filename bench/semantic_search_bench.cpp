// Semantic search over the in-memory index: one query against every stored
// vector, best 20 kept. Budget on one core: 3 ms at 10k and 25 ms at 100k
// vectors of dimension 384, which means scanning at memory bandwidth.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recall/semantic_index.hpp"

using namespace qvz::semantic_index;

namespace {

constexpr size_t kDim = 384;

Vector random_vector(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    Vector v(kDim);
    for (float& x : v) x = n(rng);
    return v;
}

// An index of `n` memories; every tenth one is long and owns three windows,
// as long texts do in a real store.
std::shared_ptr<SemanticIndex> build_index(size_t n) {
    std::mt19937 rng(42);
    IndexState state;
    for (size_t i = 0; i < n; ++i) {
        const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i * 7919);
        const int windows = i % 10 == 0 ? 3 : 1;
        for (int w = 0; w < windows; ++w) insert_vector(state, id, random_vector(rng));
    }
    return std::make_shared<SemanticIndex>(".", Embedder{}, std::move(state), true);
}

void BM_SemanticSearchTop20(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    static std::map<size_t, std::shared_ptr<SemanticIndex>> cache;
    auto& index = cache[n];
    if (!index) index = build_index(n);
    std::mt19937 rng(7);
    std::vector<Vector> queries;
    for (int i = 0; i < 16; ++i) queries.push_back(random_vector(rng));
    size_t q = 0;
    for (auto _ : st) {
        auto hits = search_vector(*index, queries[q++ % queries.size()], 20);
        benchmark::DoNotOptimize(hits.data());
        if (hits.size() != 20) st.SkipWithError("fewer than 20 hits");
    }
    st.counters["vectors"] = static_cast<double>(index->state.ids.size());
}

}  // namespace

BENCHMARK(BM_SemanticSearchTop20)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
