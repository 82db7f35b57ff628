/*
 * Ranks stored memories by how close their embeddings lie to the embedded query. A recall goes
 * from the cache snapshot through the filter, the embedder and the index's vectors to a sorted
 * list cut at the limit. The query is embedded before the index's state lock is taken, and the
 * dimension check, scoring and cut then share one hold of it. The process-wide variants look the
 * index up at call time, so they can be built before it is installed.
 */
#include "recall/state_matcher.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "recall/recall_rules.hpp"

namespace qvz::state_matcher {

using memory_store::RecallFilter;
using memory_store::RecallOutcome;
using memory_store::RecallResult;

namespace {

RecallResult empty_list(uint64_t candidates) { return memory_store::ranked_list_new({}, {}, candidates); }

// The best of a memory's stored windows against the normalised query; the
// first window alone when the index keeps one per memory.
std::optional<float> best_window_score(const semantic_index::IndexState& state, const std::string& id,
                                       const std::vector<float>& query) {
    // An id without positions has no score, which differs from a score of zero: the caller leaves
    // such a memory out of the ranking.
    auto it = state.positions.find(id);
    if (it == state.positions.end() || it->second.empty()) return std::nullopt;
    std::optional<float> best;
    for (uint32_t pos : it->second) {
        // A position past the end of the vectors is skipped, so the memory is judged by its
        // remaining windows.
        if (pos >= state.vectors.size()) continue;
        const auto& v = state.vectors[pos];
        // The index's own product, so that this path and the index's search
        // rank a memory with the same summation order.
        const float dot = semantic_index::dot_product(query.data(), v.data(), std::min(v.size(), query.size()));
        // The first usable window is taken whatever its sign, so windows scoring -0.3 and -0.1
        // give -0.1, not 0.
        if (!best || dot > *best) best = dot;
    }
    return best;
}

class ProcessStoredVectors final : public memory_store::StoredVectors {
public:
    std::optional<std::vector<float>> stored_vector_of(std::string_view id) const override {
        auto index = semantic_index::process_index();
        return index ? index->stored_vector_of(id) : std::nullopt;
    }
};

}  // namespace

std::string query_text_for_embedding(std::string_view query) {
    std::string out(kQueryInstruction);
    out += query;
    return out;
}

std::optional<std::vector<float>> try_embed_text(luoshu_encoder_ml::LuoshuEncoderMl& encoder, std::string_view text) {
    auto model = encoder.ensure_model_loaded();
    if (!model) return std::nullopt;
    // Stamped only after the model is there, so a failed load does not count as use.
    encoder.touch();
    auto embedded = luoshu_encoder_ml::embed_text(*model, text);
    if (!embedded) return std::nullopt;
    return std::move(*embedded);
}

RecallOutcome semantic_path_candidates(memory_store::MemoryStore& store, const semantic_index::SemanticIndex* index,
                                       std::string_view query, const RecallFilter& filter, size_t path_limit) {
    if (index == nullptr) return empty_list(0);
    if (path_limit == 0 || !semantic_index::semantic_index_ready(*index)) return empty_list(0);
    // The snapshot has to stay in scope to the end, because the candidates are bare pointers into
    // it.
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const memory_store::MemoryList& memories = **snap;

    memory_store::RecallStop stop(filter);
    std::vector<const memory_store::Memory*> candidates;
    for (const auto& m : memories) {
        if (stop()) return std::unexpected(stop.error());
        if (memory_store::filter_accepts(filter, *m)) candidates.push_back(m.get());
    }
    // Fixed before scoring: with 10 accepted memories, 6 of them with vectors, and a limit of 4,
    // the result holds at most 4 hits and a total of 10.
    const uint64_t total = candidates.size();
    // Asked again because the index may have changed during filtering, and embedding a query for
    // nothing is costly.
    if (!semantic_index::semantic_index_ready(*index)) return empty_list(total);

    if (!index->embedder) return empty_list(total);
    const std::string text = query_text_for_embedding(query);
    std::optional<std::vector<semantic_index::Vector>> embedded;
    try {
        embedded = index->embedder(std::span<const std::string>(&text, 1));
    } catch (const std::exception&) {
        // A failing embedder is no embedding, not a failed recall.
        embedded.reset();
    }
    if (!embedded || embedded->size() != 1 || embedded->front().empty()) return empty_list(total);
    std::vector<float> q = std::move(embedded->front());

    std::vector<std::pair<float, size_t>> scored;
    {
        std::shared_lock lock(index->state_lock);
        if (index->state.dim == 0 || index->state.dim != q.size()) return empty_list(total);
        // With a query of unit length the dot product equals the cosine for stored vectors of unit
        // length.
        semantic_index::l2_normalize(q);
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (stop()) return std::unexpected(stop.error());
            if (auto s = best_window_score(index->state, candidates[i]->id, q)) scored.emplace_back(*s, i);
        }
    }
    if (scored.empty()) return empty_list(total);
    // Stable, highest first; a NaN score (a corrupt stored vector) sorts last
    // instead of breaking the ordering.
    memory_store::sort_by_score(scored, false);

    std::vector<memory_store::Memory> hits;
    std::vector<float> scores;
    hits.reserve(std::min(scored.size(), path_limit));
    scores.reserve(std::min(scored.size(), path_limit));
    // The lifecycle is checked on the sorted list, so a dropped memory gives its place to the next
    // best: with a limit of 2 and A, B, C ranked, a suppressed B yields A and C.
    for (const auto& [score, pos] : scored) {
        if (hits.size() >= path_limit) break;
        // Superseded and suppressed memories leave this path as they leave
        // the other two.
        if (!memory_store::lifecycle_allows(store, candidates[pos]->id)) continue;
        // Copied, so that the result does not depend on the snapshot; hits and scores grow
        // together and share their positions.
        hits.push_back(*candidates[pos]);
        scores.push_back(score);
    }
    return memory_store::ranked_list_new(std::move(hits), std::move(scores), total);
}

RecallOutcome semantic_path_candidates(memory_store::MemoryStore& store, std::string_view query,
                                       const RecallFilter& filter, size_t path_limit) {
    // The local handle is kept for the whole call, as only a raw pointer is passed on.
    auto index = semantic_index::process_index();
    return semantic_path_candidates(store, index.get(), query, filter, path_limit);
}

decltype(memory_store::RecallBackends::semantic_path) semantic_path_backend() {
    return [](memory_store::MemoryStore& store, std::string_view query, const RecallFilter& filter, size_t limit) {
        return semantic_path_candidates(store, query, filter, limit);
    };
}

const memory_store::StoredVectors* process_stored_vectors() {
    static const ProcessStoredVectors kVectors;
    return &kVectors;
}

}  // namespace qvz::state_matcher
