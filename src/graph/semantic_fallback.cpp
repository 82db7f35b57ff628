/*
 * Scores the candidates against the query by sentence embedding and returns the positions of those
 * similar enough. Vectors come from an on-disk cache that is loaded, extended by the scoring call
 * and written back under one lock. The scores then go through one of two selections: a fixed
 * threshold that can keep several candidates, or an adaptive rule that keeps the best one or none.
 * Code-context memories are scored but never kept.
 */
#include "graph/semantic_fallback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/env.hpp"
#include "base/text.hpp"

namespace qvz::semantic_fallback {

namespace {

constexpr auto kBudget = std::chrono::seconds(6);
constexpr float kPlainThreshold = 0.55f;
constexpr float kCentredThreshold = 0.18f;
constexpr float kAdaptiveTop = 0.55f;
constexpr float kAdaptiveLead = 0.03f;

bool debias_on() { return env::off_only_for_0("QVZ_ASSOC_DEBIAS"); }

}  // namespace

FallbackResult run(memory_store::MemoryStore& store, std::string_view query,
                   std::span<const memory_types::Memory* const> candidates, std::chrono::nanoseconds elapsed,
                   const std::optional<memory_store::TextEmbedder>& embed) {
    FallbackResult out;
    // Centring needs two candidates at least: the mean of a single one is the candidate itself,
    // and subtracting it would leave nothing to compare.
    const bool centring = debias_on() && candidates.size() >= 2;
    const std::filesystem::path dir = store.persistence ? store.persistence->data_dir : std::filesystem::path();
    // The cache file is loaded, filled and saved as one step: other writers
    // in this process wait rather than overwrite each other's vectors.
    auto cache_held = semantic_index::semantic_vector_cache_lock(dir);
    memory_store::SemanticVectorCache cache = memory_store::load_semantic_vector_cache(dir);
    // Time already spent counts against the six seconds: 4 s elapsed leaves 2 s, and 7 s leaves
    // zero rather than a negative duration.
    const auto budget = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(kBudget) - elapsed);
    bool suppress = false;
    float strength = 0.25f;
    if (debias_on()) {
        // Text that does not parse leaves the strength at 0.25, while a parsed zero, negative or
        // non-finite value turns suppression off.
        if (auto v = env::get("QVZ_ASSOC_SUPPRESS"))
            if (auto f = env::parse_f32(text::trim(*v))) strength = *f;
        suppress = std::isfinite(strength) && strength > 0.0f;
    }
    const memory_store::SemanticCandidateScores scores =
        embed ? memory_store::semantic_candidate_scores_with(store, *embed, query, candidates, cache, centring,
                                                             suppress, strength, budget)
              : memory_store::semantic_candidate_scores(store, query, candidates, cache, centring, suppress, strength,
                                                        budget);
    if (scores.query_dimension > 0) {
        // Vectors of another length cannot be compared with the query's, so a change of dimension
        // drops them before the new dimension is recorded.
        if (cache.dim != 0 && cache.dim != scores.query_dimension)
            std::erase_if(cache.vectors, [&](const auto& kv) { return kv.second.size() != scores.query_dimension; });
        cache.version = 1;
        cache.dim = scores.query_dimension;
        if (scores.cache_changed) semantic_index::save_semantic_vector_cache(dir, cache);
    }
    cache_held.unlock();
    // Centred scores are judged on a lower scale: 0.20 passes when centring is on and fails
    // against 0.55 when it is off.
    const float threshold = centring && debias_on() ? kCentredThreshold : kPlainThreshold;
    bool any = false;
    std::vector<std::pair<float, size_t>> eligible;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!scores.scores[i]) continue;
        // Set before the type check, so the label is "applied" even when code-context memories are
        // the only ones with a score.
        any = true;
        if (candidates[i]->memory_type != memory_types::MemoryType::CodeContext)
            eligible.emplace_back(*scores.scores[i], i);
    }
    out.label = any ? "applied" : "unavailable";
    std::stable_sort(eligible.begin(), eligible.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const bool adaptive = env::is_present("QVZ_ASSOC_ADAPTIVE_THRESHOLD");
    if (any && env::is_present("QVZ_ASSOC_SEMANTIC_DIAG")) {
        const float top1 = eligible.empty() ? 0.0f : eligible[0].first;
        const float top2 = eligible.size() < 2 ? 0.0f : eligible[1].first;
        std::vector<std::string> top;
        for (size_t k = 0; k < eligible.size() && k < 3; ++k)
            top.push_back(fmt::format("({:.4}, \"{}\")", eligible[k].first,
                                      text::take_chars(candidates[eligible[k].second]->content, 24)));
        const std::string line = fmt::format(
            "[P8.2i][旁路诊断] 「{}」非代码候选 {} 条，Top-3 [{}]；Top1-Top2 间隔={:.4}（自适应门槛={}，去中心化={}，生效阈值={:.2}）\n",
            query, eligible.size(), fmt::join(top, ", "), top1 - top2, adaptive, centring, threshold);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (adaptive) {
        if (!eligible.empty()) {
            const float top1 = eligible[0].first;
            const float top2 = eligible.size() < 2 ? 0.0f : eligible[1].first;
            // The winner must be high and clearly ahead: 0.60 over 0.55 is kept, 0.60 over 0.58 is
            // not. A lone candidate is compared with 0, so only the 0.55 floor matters.
            if (top1 >= kAdaptiveTop && top1 - top2 >= kAdaptiveLead) out.kept.push_back(eligible[0].second);
        }
        return out;
    }
    // Walks the candidates rather than the sorted `eligible`, which keeps the positions in recall
    // order.
    for (size_t i = 0; i < candidates.size(); ++i)
        if (scores.scores[i] && candidates[i]->memory_type != memory_types::MemoryType::CodeContext &&
            *scores.scores[i] >= threshold)
            out.kept.push_back(i);
    return out;
}

}  // namespace qvz::semantic_fallback
