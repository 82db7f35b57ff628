#pragma once
// The records every recall path takes and returns, the identity under which
// ranked lists of several paths are merged, weighted reciprocal rank fusion
// of those lists, and the folding of near-duplicate hits by their stored
// embeddings.
//
// Threading: everything here is a pure computation over its arguments and
// the environment (read anew at every call), except `queue_recall_hits`,
// which appends to the store's side-effect queue under its own mutex, and
// the de-duplication, which reads the semantic index through the interface
// it is given (one look-up at a time).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "store/memory_store.hpp"
#include "store/memory_types.hpp"

namespace qvz::memory_store {

// How a request recalls. Only the exact texts "fast" and "deep" select
// those paths; anything else, or nothing, fuses all of them.
enum class RecallMode : uint8_t { Fused, Fast, Deep };
RecallMode parse_recall_mode(std::optional<std::string_view> text);

// What a caller allows a path to return, and how many.
struct RecallFilter {
    std::optional<memory_types::MemoryType> memory_type;
    std::optional<std::string> project;
    std::vector<std::string> tags;
    std::optional<uint8_t> min_importance;
    uint64_t limit = 0;
    std::optional<CallerScope> scope;
    bool no_state_bias = false;
    std::optional<std::string> lexical_text;
    // Set by callers whose recall must not count as a read: nothing is
    // queued and no activity is noted.
    bool read_only = false;
    // When the caller stops waiting: a flag another thread may set, and a
    // moment. A recall that runs past either ends early with an error
    // instead of holding the store lock for a caller that has gone.
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};
RecallFilter clone_recall_filter(const RecallFilter& filter);

// From now on every recall running in the process ends early, as if its
// caller had cancelled it: the shutdown must not wait for a long recall
// that holds the store lock. Never undone.
void stop_all_recalls();
bool all_recalls_stopped();

// Whether a recall should give up: its caller's cancel flag (the filter's,
// or one passed alongside), the filter's deadline, the process shutting
// down, or the request whose task runs it given up. `operator()` reads the clock only every 64th call, so a loop may
// test it once per item; `now` always does.
//
// Threading: one recall's own object, used on that recall's thread.
class RecallStop {
public:
    explicit RecallStop(const RecallFilter& filter, const std::atomic<bool>* cancel = nullptr)
        : cancel_(cancel), filter_cancel_(filter.cancel.get()), deadline_(filter.deadline) {}
    bool operator()() {
        if (flags_set()) return true;
        if (!deadline_ || (++calls_ & 63u) != 0) return false;
        return now();
    }
    bool now() {
        if (flags_set()) return true;
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) expired_ = true;
        return expired_;
    }
    // Why the recall stopped: "enrich_cancelled" for a cancel flag (the
    // text callers recognise), else the deadline's or the shutdown's text.
    StoreError error() const;

private:
    bool flags_set() const {
        return expired_ || (cancel_ && cancel_->load(std::memory_order_relaxed)) ||
               (filter_cancel_ && filter_cancel_->load(std::memory_order_relaxed)) || all_recalls_stopped() ||
               blocking::stop_requested();
    }
    const std::atomic<bool>* cancel_;
    const std::atomic<bool>* filter_cancel_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    uint32_t calls_ = 0;
    bool expired_ = false;
};

// The texts of a recall stopped by its deadline and by the shutdown.
inline constexpr std::string_view kRecallTimedOut = "recall_timed_out";
inline constexpr std::string_view kRecallShutdown = "recall_stopped_by_shutdown";

// The filter test every path shares: not expired, type, project, one tag
// byte-equal to a filter tag, importance, and the caller's scope.
bool filter_accepts(const RecallFilter& filter, const Memory& m);

// What a path returns: copies, best first, with a score each.
struct RecallResult {
    std::vector<Memory> memories;
    std::vector<float> scores;
    std::map<std::string, std::string> hit_paths;  // memory id -> label
    uint64_t total = 0;
};
using RecallOutcome = StoreResult<RecallResult>;

RecallResult ranked_list_new(std::vector<Memory> memories, std::vector<float> scores, uint64_t total);
// The path's result, or the fallback when it failed (the error is dropped on
// purpose: a failing path must not fail the whole recall).
RecallResult take_ranked_list(RecallOutcome outcome, RecallResult fallback);

// "{source}::{fnv1a64 of the trimmed content}": two memories with the same
// source and trimmed text are one hit whatever their ids.
std::string fusion_key(const Memory& m);

// Queues a recall-hits item (and, when `lifecycle_hits`, a lifecycle-hits
// item with the same ids), each under the queue's bound, as reads of the
// user of `scope`.
void queue_recall_hits(MemoryStore& store, const RecallResult& result, bool lifecycle_hits,
                       const std::optional<CallerScope>& scope);

// --- Fusion ---------------------------------------------------------------

inline constexpr float kRrfK = 60.0f;

struct FusionDetail {
    float fast_contrib = 0.0f;
    float deep_contrib = 0.0f;
    float semantic_contrib = 0.0f;
    std::optional<uint64_t> fast_rank;
    std::optional<uint64_t> deep_rank;
    std::optional<uint64_t> semantic_rank;
    bool operator==(const FusionDetail&) const = default;
};

struct FusedRecall {
    std::vector<Memory> memories;
    std::vector<float> scores;
    std::vector<FusionDetail> contributions;
    uint64_t total_candidates = 0;
};

struct RrfWeights {
    float fast = 1.0f;
    float deep = 0.0f;
    float semantic = 1.0f;
    bool operator==(const RrfWeights&) const = default;
};

// How many of the fourteen error-topic cues the lower-cased query contains.
size_t error_cue_count(std::string_view query);
// QVZ_RRF_DEEP_WEIGHT and QVZ_RRF_SEMANTIC_WEIGHT with the cue rules.
RrfWeights rrf_weights(std::string_view query, bool semantic_has_hits);

// A path's list handed to fusion with its weight. Position 0 fills the fast
// fields of the details, 1 the deep fields, later ones the semantic fields.
struct RankedList {
    const RecallResult* result = nullptr;
    float weight = 1.0f;
};
// A float as the "[rrf]" line shows weights: "1.0", "0.25", "NaN", "inf",
// and the exponent form below 1e-4 and from 1e16 on ("1e-5", "1.5e20").
std::string float_debug(float f);
// A negative or non-finite weight gives the "[rrf]" line on standard error
// and an empty fusion.
FusedRecall fuse_rrf(std::span<const RankedList> lists, size_t top_k);
FusedRecall rrf_fuse_two(const RecallResult& fast, const RecallResult& deep, size_t top_k, float fast_weight,
                         float deep_weight);
FusedRecall rrf_fuse_three(const RecallResult& fast, const RecallResult& deep, const RecallResult& semantic,
                           size_t top_k, float fast_weight, float deep_weight, float semantic_weight);

// --- De-duplication -------------------------------------------------------

// The semantic index as de-duplication reads it. Absent (null) means the
// process has no semantic index, and nothing is folded.
class StoredVectors {
public:
    virtual ~StoredVectors() = default;
    // A copy of the unit-length vector stored for `id`, if any.
    virtual std::optional<std::vector<float>> stored_vector_of(std::string_view id) const = 0;
};

// QVZ_RECALL_DEDUP_THRESHOLD trimmed, when in [0, 1]; else 0.9.
float recall_dedup_threshold();
// Sum of products; 0 when the lengths differ or are 0.
float dot_product_equal_len(std::span<const float> a, std::span<const float> b);
// Kept positions, ascending: a hit is dropped when its stored vector is at
// least the threshold similar to that of a hit kept before it.
std::vector<size_t> dedup_recall_hits(const StoredVectors* index, std::span<const std::string> ids);
// The result with its dropped hits removed (unchanged when none is).
RecallResult dedup_recall_result(const StoredVectors* index, RecallResult result);

}  // namespace qvz::memory_store
