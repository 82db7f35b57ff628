/*
 * Steps applied to a recall result after the search: removing duplicates and an optional
 * reordering by a language model. Deduplication is delegated to memory_store, with the vectors
 * from state_matcher as its first argument. Reranking replaces memories and scores together, or
 * hands the result back as it came.
 */
#include "enrich/recall_postprocess.hpp"

#include "net/llm_rerank.hpp"
#include "recall/state_matcher.hpp"

namespace qvz::recall_postprocess {

RecallResult dedup_recall_result(RecallResult result) {
    return memory_store::dedup_recall_result(state_matcher::process_stored_vectors(), std::move(result));
}

// Works on ids alone and returns positions, so a caller can filter lists parallel to the ids.
std::vector<size_t> dedup_kept_positions(std::span<const std::string> ids) {
    return memory_store::dedup_recall_hits(state_matcher::process_stored_vectors(), ids);
}

std::vector<std::string> recall_hit_ids(std::span<const memory_types::Memory> memories) {
    std::vector<std::string> ids;
    ids.reserve(memories.size());
    for (const auto& m : memories) ids.push_back(m.id);
    return ids;
}

// Keeps the first occurrence of each position below n. For n = 3, {2, 0, 2, 5} becomes {2, 0}: the
// second 2 is taken and 5 is out of range.
std::vector<size_t> clean_ordering(std::span<const size_t> order, size_t n) {
    std::vector<size_t> out;
    std::vector<bool> taken(n, false);
    for (size_t pos : order) {
        if (pos >= n || taken[pos]) continue;
        taken[pos] = true;
        out.push_back(pos);
    }
    return out;
}

RecallResult rerank_recall_result(const llm_translator::LlmApiSetting& setting, std::string_view query,
                                  RecallResult result) {
    // Tested before any text is copied; fewer than two hits leave nothing to reorder.
    if (!llm_rerank::rerank_enabled() || !llm_translator::has_provider(setting) || result.memories.size() < 2)
        return result;
    std::vector<std::string> texts;
    texts.reserve(result.memories.size());
    for (const memory_types::Memory& m : result.memories) texts.push_back(m.content);
    std::optional<std::vector<size_t>> order = llm_rerank::rerank_candidates(setting, query, texts);
    if (!order) return result;
    // A broken permutation keeps the engine's order rather than lose or
    // repeat hits.
    if (clean_ordering(*order, result.memories.size()).size() != result.memories.size() ||
        order->size() != result.memories.size())
        return result;
    // Both size tests are needed to get here: with three hits, {0, 1, 2, 1} cleans to three
    // positions but has four entries, and would move memory 1 out twice.
    std::vector<memory_types::Memory> memories;
    memories.reserve(order->size());
    for (size_t pos : *order) memories.push_back(std::move(result.memories[pos]));
    result.scores = llm_rerank::reorder_scores(result.scores, *order);
    result.memories = std::move(memories);
    return result;
}

}  // namespace qvz::recall_postprocess
