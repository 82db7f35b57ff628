#pragma once
// Optional LLM re-ranking of recall hits: the LLM sees the query and the
// leading hits' texts and answers with their order of relevance.
//
// `rerank_candidates` never fails: every obstacle (no provider, fewer than
// two hits, time limit, failed request, unreadable answer) gives no order and,
// where something went wrong, one "[QVZ·重排]" line on standard error. The
// request goes through the URL safety check with pinned addresses and follows
// no redirect.
//
// `RERANK_SWITCH` is the process-wide runtime switch; `rerank_enabled` also
// honours `QVZ_RERANK`.
//
// Threading: all functions may run on any thread; the switch is a lone atomic
// flag. `rerank_candidates` blocks for one HTTP round trip (bounded by
// `rerank_timeout_secs`), so callers on the I/O threads run it on the
// blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/engine_error.hpp"
#include "net/llm_translator.hpp"

namespace qvz::llm_rerank {

using engine_error::EngineResult;
using llm_translator::LlmApiSetting;

// Off at process start; start-up sets it from the wizard file, the switch
// endpoint changes it.
extern std::atomic<bool> RERANK_SWITCH;

// True when the switch is on, or QVZ_RERANK is exactly "1" or "true"/"on"
// in any ASCII case (untrimmed).
bool rerank_enabled();

// QVZ_RERANK_CANDIDATES (default 20; 0 and 1 count as unset).
size_t rerank_window_size();
// QVZ_RERANK_MAX_TOKENS, else min(8 n + 64, 512).
uint32_t rerank_max_tokens(size_t window);
// QVZ_RERANK_TIMEOUT_SECS (default 8).
uint64_t rerank_timeout_secs();

std::string build_rerank_prompt(std::string_view query, std::span<const std::string> texts);

// The LLM's answer text (untrimmed) for an OpenAI-compatible or Ollama
// setting. `timeout` of zero means no limit; `timed_out` (when given) tells
// whether the failure was the limit running out.
EngineResult<std::string> send_rerank_request(const LlmApiSetting& setting, std::string_view prompt,
                                              uint32_t max_tokens, std::chrono::milliseconds timeout = {},
                                              bool* timed_out = nullptr);

// The order of positions 0..n-1 read from an answer, or none.
std::optional<std::vector<size_t>> parse_rerank_reply(std::string_view answer, size_t n);

// An order of all candidates, or none to keep the order unchanged.
std::optional<std::vector<size_t>> rerank_candidates(const LlmApiSetting& setting, std::string_view query,
                                                     const std::vector<std::string>& texts);

// How a caller shows scores after re-ranking: the score at each position of
// `order` (0.0 where `scores` is shorter), then sorted descending, stably, a
// NaN counting as not greater than any value. The list stays descending
// while the hits follow the LLM.
std::vector<float> reorder_scores(std::span<const float> scores, std::span<const size_t> order);

}  // namespace qvz::llm_rerank
