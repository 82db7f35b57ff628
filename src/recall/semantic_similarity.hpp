#pragma once
// Sentence similarity between a query and a short list of candidate
// memories that a recall step has already chosen (the deep path's sentence
// ranking). Unlike the semantic path it keeps its own cache of memory
// embeddings (`semantic_vectors.json`, read here, written by other
// services): candidates without a cached vector are embedded on the spot,
// in parallel batches, within the caller's time budget.
//
// Threading: runs on the caller's thread inside its hold of the store lock
// and borrows the cache exclusively. Each batch embeds on up to as many
// short-lived threads as the system reports processors, all joined before
// the batch ends; they share the store's encoder. The association
// frequency table is read-locked only while de-biasing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recall/deep_recall.hpp"
#include "store/memory_store.hpp"
#include "recall/semantic_index.hpp"

namespace qvz::memory_store {

using semantic_index::SemanticVectorCache;

struct SemanticCandidateScores {
    std::vector<std::optional<float>> scores;  // one per candidate
    bool cache_changed = false;
    uint64_t query_dimension = 0;  // 0: no usable query vector
};

// "semantic_vectors.json" of the directory; the empty cache (version 0)
// when it cannot be read or parsed or its version is not 1. One reader for
// the file, kept beside its writer in the semantic index module.
using semantic_index::load_semantic_vector_cache;

// Embeds one text; absent when it cannot. The seam that tests replace.
using TextEmbedder = std::function<std::optional<std::vector<float>>(std::string_view)>;

// Cosine of the embedded query (with the query instruction) and each
// candidate's vector, clamped to [0, 1]; with `center` both are first
// centred on the candidates' mean, and `debias` (with centring, a positive
// weight) lowers often-hit memories by their hit share times the weight,
// unclamped. A budget of zero embeds nothing; a started batch always
// finishes.
SemanticCandidateScores semantic_candidate_scores(MemoryStore& store, std::string_view query,
                                                  std::span<const Memory* const> candidates,
                                                  SemanticVectorCache& cache, bool center, bool debias,
                                                  float debias_weight, std::chrono::nanoseconds budget);
// The same with an explicit embedder instead of the store's encoder.
SemanticCandidateScores semantic_candidate_scores_with(MemoryStore& store, const TextEmbedder& embed,
                                                       std::string_view query,
                                                       std::span<const Memory* const> candidates,
                                                       SemanticVectorCache& cache, bool center, bool debias,
                                                       float debias_weight, std::chrono::nanoseconds budget);

// The cache file is keyed by memory id alone and written by other services
// at their own pace: a memory whose text changed (its `updated_at`) at or
// after the file was last written may hold the vector of its old text, so
// its entry is dropped and the memory embedded again.
void drop_vectors_older_than_texts(SemanticVectorCache& cache, const std::filesystem::path& file,
                                   std::span<const Memory* const> candidates);

// The deep path's sentence ranking: the data directory's cache, no
// centring or de-biasing, 200 ms; the cache is never written back.
SentenceScores deep_sentence_scores(MemoryStore& store, std::string_view query,
                                    std::span<const Memory* const> selected);

}  // namespace qvz::memory_store
