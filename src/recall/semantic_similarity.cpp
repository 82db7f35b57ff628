/*
 * Scores a short list of memories against a query by embedding the query, gathering one vector per
 * memory, and comparing the two. A vector comes from the cache when it has the query's length,
 * otherwise from parallel embedding batches that also write their results into the caller's cache.
 * A missing score and a score of zero stay distinct throughout: an empty optional means that no
 * comparison was possible. The deep path loads the cache file first, then drops vectors that may
 * predate their texts, and only then asks for scores, since a stale vector still in the cache
 * would be used as it is.
 */
#include "recall/semantic_similarity.hpp"
#include "store/assoc_frequency_key.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "recall/state_matcher.hpp"

namespace qvz::memory_store {

namespace {

// The Euclidean length when it is a positive finite number.
std::optional<double> usable_norm(std::span<const float> v) {
    // Summing in double keeps the squares of large finite floats from overflowing, so a non-finite
    // length can only come from infinite or NaN elements.
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    const double n = std::sqrt(sum);
    // The negated comparison also catches NaN, which a plain n <= 0.0 would let through.
    if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
    return n;
}

// Stops at the shorter input, while the lengths in cosine cover the whole vectors, so the result
// is a true cosine only for equal sizes. The scoring below admits only vectors of the query's
// length.
float dot(std::span<const float> a, std::span<const float> b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return static_cast<float>(s);
}

std::optional<float> cosine(std::span<const float> a, std::span<const float> b) {
    auto na = usable_norm(a), nb = usable_norm(b);
    if (!na || !nb) return std::nullopt;
    const float c = static_cast<float>(static_cast<double>(dot(a, b)) / (*na * *nb));
    if (std::isnan(c)) return std::nullopt;
    return c;
}

}  // namespace

SemanticCandidateScores semantic_candidate_scores_with(MemoryStore& store, const TextEmbedder& embed,
                                                       std::string_view query,
                                                       std::span<const Memory* const> candidates,
                                                       SemanticVectorCache& cache, bool center, bool debias,
                                                       float debias_weight, std::chrono::nanoseconds budget) {
    SemanticCandidateScores out;
    out.scores.assign(candidates.size(), std::nullopt);
    // Only the query passes through query_text_for_embedding; memory contents are embedded as they
    // stand. An empty embedder ends here with every score absent and query_dimension 0.
    auto q = embed ? embed(state_matcher::query_text_for_embedding(query)) : std::nullopt;
    if (!q || !usable_norm(*q)) return out;
    const size_t n = q->size();
    out.query_dimension = n;

    std::vector<std::optional<std::vector<float>>> vecs(candidates.size());
    std::vector<size_t> missing;
    for (size_t i = 0; i < candidates.size(); ++i) {
        auto it = cache.vectors.find(candidates[i]->id);
        // A cached vector of another length cannot be compared with this query, so it counts as
        // missing and is overwritten once a new embedding succeeds.
        if (it != cache.vectors.end() && it->second.size() == n)
            vecs[i] = it->second;
        else
            missing.push_back(i);
    }

    if (!missing.empty()) {
        const auto start = std::chrono::steady_clock::now();
        const size_t workers = std::max<size_t>(1, std::thread::hardware_concurrency());
        for (size_t next = 0; next < missing.size();) {
            // The budget is checked only between batches. With 8 workers and 20 missing vectors
            // the batches are 8, 8 and 4, and a batch begun just inside the budget still runs to
            // its end.
            if (std::chrono::steady_clock::now() - start >= budget) break;
            const size_t count = std::min(workers, missing.size() - next);
            std::vector<std::optional<std::vector<float>>> results(count);
            {
                // Leaving this scope joins the threads, so the results are complete when read
                // below. The results vector is declared outside because it must outlive them, and
                // each thread writes only its own slot.
                std::vector<std::jthread> threads;
                threads.reserve(count);
                for (size_t k = 0; k < count; ++k) {
                    const std::string_view content = candidates[missing[next + k]]->content;
                    auto work = [&results, &embed, k, content] {
                        // An exception escaping a thread's function would terminate the process,
                        // so it has to be caught inside the work itself.
                        try {
                            results[k] = embed(content);
                        } catch (...) {
                            // An embedding failure leaves the candidate unscored.
                            results[k].reset();
                        }
                    };
                    try {
                        threads.emplace_back(work);
                    } catch (const std::exception&) {
                        // No thread to be had (the process is at its limit):
                        // this one is embedded here instead of failing the
                        // recall.
                        work();
                    }
                }
            }
            for (size_t k = 0; k < count; ++k) {
                if (!results[k] || results[k]->size() != n) continue;
                const size_t pos = missing[next + k];
                // The cache takes its copy before the next line moves the vector away; swapping
                // the two would store an empty one.
                cache.vectors[candidates[pos]->id] = *results[k];
                vecs[pos] = std::move(results[k]);
                out.cache_changed = true;
            }
            next += count;
        }
    }

    if (!center) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!vecs[i]) continue;
            if (auto c = cosine(*q, *vecs[i])) out.scores[i] = std::clamp(*c, 0.0f, 1.0f);
        }
        return out;
    }

    // The mean covers only candidates that have a vector, so it shifts with whatever the budget
    // allowed to be embedded.
    std::vector<double> mean(n, 0.0);
    size_t with = 0;
    for (const auto& v : vecs) {
        if (!v) continue;
        for (size_t d = 0; d < n; ++d) mean[d] += (*v)[d];
        ++with;
    }
    if (with == 0) return out;
    for (double& m : mean) m /= static_cast<double>(with);
    std::vector<float> qc(n);
    for (size_t d = 0; d < n; ++d) qc[d] = static_cast<float>((*q)[d] - mean[d]);
    // A query equal to the mean has no direction left to compare. Likewise, a lone candidate is
    // its own mean, so its difference is all zeros and it stays unscored.
    if (!usable_norm(qc)) return out;
    std::vector<float> diff(n);
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!vecs[i]) continue;
        for (size_t d = 0; d < n; ++d) diff[d] = static_cast<float>((*vecs[i])[d] - mean[d]);
        if (auto c = cosine(qc, diff)) out.scores[i] = std::clamp(*c, 0.0f, 1.0f);
    }
    if (debias && debias_weight > 0.0f && std::isfinite(debias_weight)) {
        auto g = sync::rwlock_read_or_recover(store.assoc_frequency.lock);
        const AssocFrequency& freq = store.assoc_frequency.value;
        // At least 1, so that an empty table cannot cause a division by zero.
        const double total = static_cast<double>(std::max<uint64_t>(freq.total_queries, 1));
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!out.scores[i]) continue;
            auto it = freq.hit_counts.find(assoc_frequency_key(candidates[i]->content));
            if (it == freq.hit_counts.end() || it->second == 0) continue;
            // With 5 hits in 20 queries and a weight of 0.2 the share is 0.25 and the score drops
            // by 0.05, so 0.03 becomes -0.02. The share is capped at 1 even if hits outnumber
            // queries.
            const float u = static_cast<float>(std::min(static_cast<double>(it->second) / total, 1.0));
            *out.scores[i] -= u * debias_weight;
        }
    }
    return out;
}

SemanticCandidateScores semantic_candidate_scores(MemoryStore& store, std::string_view query,
                                                  std::span<const Memory* const> candidates,
                                                  SemanticVectorCache& cache, bool center, bool debias,
                                                  float debias_weight, std::chrono::nanoseconds budget) {
    TextEmbedder embed;
    if (auto encoder = store.encoder) {
        embed = [encoder](std::string_view text) { return state_matcher::try_embed_text(*encoder, text); };
    }
    return semantic_candidate_scores_with(store, embed, query, candidates, cache, center, debias, debias_weight,
                                          budget);
}

void drop_vectors_older_than_texts(SemanticVectorCache& cache, const std::filesystem::path& file,
                                   std::span<const Memory* const> candidates) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(file, ec);
    // Without a readable write time nothing can be judged stale, and the cache stays as it was.
    if (ec) return;
    const auto written_sys = std::chrono::file_clock::to_sys(written);
    const int64_t written_secs =
        std::chrono::duration_cast<std::chrono::seconds>(written_sys.time_since_epoch()).count();
    // Both times are compared in whole seconds: for a file written at 100.9, a memory updated at
    // second 100 loses its vector and one updated at 99 keeps it.
    for (const Memory* m : candidates) {
        // A text changed in the same second as the file was written may be
        // older or newer than its vector: embed it again to be sure.
        if (m->updated_at.secs >= written_secs) cache.vectors.erase(m->id);
    }
}

SentenceScores deep_sentence_scores(MemoryStore& store, std::string_view query,
                                    std::span<const Memory* const> selected) {
    const std::vector<const Memory*> ptrs(selected.begin(), selected.end());
    // Without persistence the cache stays empty, so every selected memory has to be embedded
    // within the budget.
    SemanticVectorCache cache{0, 0, {}};
    if (store.persistence) {
        cache = load_semantic_vector_cache(store.persistence->data_dir);
        drop_vectors_older_than_texts(cache, store.persistence->data_dir / "semantic_vectors.json", ptrs);
    }
    auto s = semantic_candidate_scores(store, query, ptrs, cache, false, false, 0.0f, std::chrono::milliseconds(200));
    return SentenceScores{s.query_dimension, std::move(s.scores)};
}

}  // namespace qvz::memory_store
