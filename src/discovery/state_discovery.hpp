#pragma once
// State-driven discovery: a few memories the user has not touched for a
// while that fit the user's current state as the companion service's
// `/state/snapshot` reports it. The snapshot's anchor text is matched
// against the memories' sentence embeddings (the semantic mode, which also
// fills missing vectors of `semantic_vectors.json`); without an anchor or a
// sentence model, the snapshot's trigram distribution is matched against
// the memories' trigram classes (the distribution mode). Suggestions are
// charged to the discovery ledger under the daily cap and the per-gua
// suppression of active discovery.
//
// Also the semantic back-fill: small, time-boxed steps that embed memories
// lacking a cached vector, least recently accessed first.
//
// Settings are read from the environment at every call.
//
// Threading: the matchers and readers are pure and may run on any thread.
// `state_driven_semantic_match` and `semantic_backfill` block (store lock
// read side for their whole run, the sentence model, the files): call them
// on the blocking pool. Each load-change-save cycle of the vector cache file
// holds `semantic_index::semantic_vector_cache_lock`, and the ledger cycle
// holds `discovery::ledger_lock`, so concurrent requests lose no vector and
// never pass the daily cap.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "discovery/velquin_client.hpp"
#include "http/server_state.hpp"
#include "store/memory_types.hpp"

namespace qvz::state_discovery {

using velquin_client::StateSnapshot;
using memory_types::Memory;

struct StateMatchReason {
    std::string trigger_bagua;
    std::string memory_bagua;
    std::optional<std::string> velquin_gua;
    int64_t days_since_last_access = 0;
    std::string human_readable;
};

struct StateDrivenCandidate {
    std::string memory_id;
    std::string content_preview;
    float match_score = 0.0f;
    float score_norm = 0.0f;
    int64_t days_since_last_access = 0;
    uint8_t bagua_index = 0;
    std::string bagua_name;
    StateMatchReason reason;
};

struct StateDrivenReport {
    bool executed = false;
    std::optional<std::string> skip_reason;
    std::vector<StateDrivenCandidate> candidates;
    uint64_t filtered_out = 0;
    float match_min_used = 0.0f;
    std::string score_kind = "absolute";
    int64_t stale_days_used = 0;
    uint64_t shown_today = 0;
    uint64_t daily_cap = 0;
    bool warmup = false;
    std::optional<std::string> trigger_bagua;
};

// The reply body; keys in ascending order at every level, floats widened
// from 32 bits (null when not finite).
json::Value report_json(const StateDrivenReport& report);

// --- Settings ------------------------------------------------------------------

// `QVZ_STATE_DRIVEN_DISCOVERY` exactly "1".
bool state_driven_enabled();
// `QVZ_STATE_DRIVEN_TOP_K`: unsigned, 0 or unparsable gives 3.
uint64_t state_driven_top_k();
// `QVZ_STATE_MATCH_MIN`: finite, 0 to 1; else 0.6.
float match_min();
// `QVZ_STATE_STALE_DAYS`: a signed integer above 0; else 7.
int64_t stale_days();
// `QVZ_STATE_RELATIVE_MATCH` exactly "1".
bool relative_match_enabled();
// `QVZ_STATE_RELATIVE_TOPK`: 1 to 8; else 3.
uint64_t relative_topk();
// `QVZ_STATE_MIN_CONCENTRATION`: finite and not negative; else 0.3151.
float min_concentration();
// `QVZ_STATE_SEMANTIC_ZSCORE`: off only for exactly "0".
bool semantic_zscore_enabled();
// `QVZ_STATE_SEMANTIC_MIN`: any finite value; else 0.35 with z-scores on,
// 0.62 with them off.
float semantic_min();
// `QVZ_SEMANTIC_BACKFILL_BATCH`: above 0; else 8.
uint64_t backfill_batch();
// `QVZ_SEMANTIC_BACKFILL_BUDGET_MS`: above 0; else 4000.
uint64_t backfill_budget_ms();

// --- Small routines -------------------------------------------------------------

// Trimmed, cut to 80 characters; "…" appended when it was longer.
std::string content_preview(std::string_view content);
// The trigram name of an index below 8, else "未知".
std::string_view bagua_name(uint64_t index);
// Whole days from `then` to `now`, truncated toward zero (negative for a
// time in the future).
int64_t days_since(const datetime::DateTime& then, const datetime::DateTime& now);
// None when the lengths differ or are 0, a squared norm is 0 or a norm is
// not finite; otherwise clamped to -1..1.
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b);
// z-scores of the 8 entries; none when their deviation is not finite or at
// most 1e-6.
std::optional<std::vector<float>> relative_zscores(std::span<const float> distribution);
// Not expired, no vector in `vectors`, and at least `stale` days unused.
bool stale_missing_vector(const Memory& memory, const std::map<std::string, std::vector<float>>& vectors,
                          int64_t stale, const datetime::DateTime& now);

// --- Matching ---------------------------------------------------------------------

// A report with no candidates and the given skip reason.
StateDrivenReport skip_report(bool executed, std::string reason);

// The distribution mode over `memories` in the caller's order.
StateDrivenReport match_state_distribution(std::span<const Memory> memories, const StateSnapshot& snapshot);
StateDrivenReport match_state_distribution(std::span<const Memory> memories, const StateSnapshot& snapshot,
                                           const datetime::DateTime& now);

// The scoring of the semantic mode: `memories` against the anchor vector `q`
// with the vectors of `vectors` (the cache after its back-fill). Writes the
// trace lines (when switched on) and the summary line to standard error.
StateDrivenReport score_semantic(std::span<const Memory> memories, std::span<const float> q,
                                 const std::map<std::string, std::vector<float>>& vectors,
                                 const datetime::DateTime& now);

// Charges an executed report to the ledger of `data_dir` (suppression, the
// cap, one record per shown candidate); reports not executed pass unchanged.
void apply_ledger(StateDrivenReport& report, const std::filesystem::path& data_dir);

// The blocking step of the route: listing, semantic or distribution mode,
// the ledger.
StateDrivenReport state_driven_semantic_match(StateSnapshot snapshot,
                                              const std::shared_ptr<server_state::ServerState>& state);

// One step of the back-fill: (encoded, total listed).
std::pair<uint64_t, uint64_t> semantic_backfill(server_state::StoreCell& store, uint64_t batch, uint64_t budget_ms);

}  // namespace qvz::state_discovery
