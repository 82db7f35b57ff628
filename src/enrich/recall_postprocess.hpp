#pragma once
// What a recall answer goes through after the store work, shared by the
// MCP `recall` tool and the enrich endpoint: folding near-duplicate hits by
// their stored embeddings, the hit ids that seed the association step, and
// an optional re-rank by the configured LLM. Memories and scores stay
// paired; every other part of a result passes through unchanged. The
// largest finite score, against which answers scale relevance, is
// `v1_api::max_finite_score`.
//
// Threading: the fold reads the process-wide semantic index through its
// own lock; the re-rank blocks for one LLM round trip, so callers run it on
// the blocking pool or on a thread that may block, with no lock held.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/llm_translator.hpp"
#include "recall/recall.hpp"

namespace qvz::recall_postprocess {

using memory_store::RecallResult;

// The result without near-duplicates (unchanged without a semantic index).
RecallResult dedup_recall_result(RecallResult result);

// Kept positions of the hit ids, ascending, by the same rule and trace as
// `dedup_recall_result`.
std::vector<size_t> dedup_kept_positions(std::span<const std::string> ids);

std::vector<std::string> recall_hit_ids(std::span<const memory_types::Memory> memories);

// Reorders the hits by the LLM when re-ranking is on and a provider is set;
// scores are then taken at the new positions and sorted descending, so each
// hit gets the score of its new place. Unchanged otherwise, also when the
// LLM gives no order.
RecallResult rerank_recall_result(const llm_translator::LlmApiSetting& setting, std::string_view query,
                                  RecallResult result);

// The positions of `order` applied to `n` items: a position at or beyond
// `n`, or one already taken, is passed over.
std::vector<size_t> clean_ordering(std::span<const size_t> order, size_t n);

}  // namespace qvz::recall_postprocess
