#pragma once
// The working state that the regulation, health and feedback services keep
// in every store: the self-regulator, its heartbeat, the memory garbage
// collector, the user-feedback record and the escalation of health hints,
// with the values every new store starts with. The services that act on it
// read and change these records; this module fixes their shape and initial
// values, and the threshold arithmetic whose bounds must stay ordered.
//
// Threading: plain values; the store keeps each behind its own lock.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"

namespace qvz::regulation_state {

// One element of the regulator's catastrophic-event list.
struct CatastrophicEvent {
    uint64_t timestamp_ms = 0;
    std::string kind;
    std::string description;
    float severity = 0.0f;
};

struct CatastropheDetector {
    std::vector<float> snapshots;  // room for 50 reserved
    std::vector<float> short_window_values;
    std::vector<float> long_window_values;
    std::vector<uint64_t> alerts;
    uint32_t short_window = 5;
    float short_drop_threshold = 0.3f;
    uint32_t long_window = 20;
    float long_drop_threshold = 0.15f;
};

struct RegulationAction {
    uint64_t timestamp_ms = 0;
    std::string action;
    std::string reason;
};

inline constexpr size_t kThresholdHistoryMax = 20;

struct DaoRegulator {
    std::vector<RegulationAction> action_history;  // room for 20
    CatastropheDetector catastrophe_detector;
    std::vector<float> threshold_history;  // oldest first, at most 20
    std::vector<CatastrophicEvent> catastrophic_events;  // room for 100
    std::optional<RegulationAction> last_action;
    uint64_t last_regulation_ms = 0;
    uint64_t regulation_interval_ms = 300000;
    uint32_t oscillation_window = 5;
    uint32_t consecutive_same_direction = 0;
    uint32_t drift_threshold = 8;
    uint32_t consecutive_ineffective = 0;
    uint32_t freeze_threshold = 10;
    uint64_t base_min_cluster_size = 3;
    uint32_t cycles_since_threshold_move = 0;
    uint32_t reversion_period = 5;
    float step_multiplier = 1.0f;
    float coupling_score = 0.0f;
    float information_gain_threshold = 0.01f;
    float threshold_baseline = 0.01f;
    float smoothed_threshold = 0.01f;
    float smoothing_weight = 0.3f;
    float max_threshold_deviation = 0.05f;
    float reversion_step = 0.001f;
    bool auto_regulate = true;
    bool is_oscillating = false;
    bool is_drifting = false;
    bool is_frozen = false;
    bool synthesis_regulation = true;
};

// The regulator of a new store seeded with the information-gain threshold.
DaoRegulator initial_regulator(float information_gain_threshold);

// The range a threshold adjustment bounds its result to:
// [max(baseline - deviation, 0.001), min(baseline + deviation, 0.1)],
// ordered. A baseline above 0.15 would put the lower end above the upper
// one; the ends are then swapped so that bounding never inverts.
struct ThresholdBounds {
    float lo = 0.0f;
    float hi = 0.0f;
};
ThresholdBounds threshold_bounds(const DaoRegulator& r);

// One threshold adjustment (`lower` moves the threshold down): proposes,
// smooths, bounds (warning on standard error when bounding moved it by
// more than 0.0001), records the history and returns the new threshold,
// which the regulation cycle installs.
float apply_threshold_adjustment(DaoRegulator& r, bool lower);

struct RegulatorHeartbeat {
    uint64_t last_run_ms = 0;
    std::string last_action = "never";
    uint64_t run_count = 0;
    std::optional<std::string> last_reason;
};

struct MemoryGc {
    bool enabled = true;
    uint64_t interval_secs = 3600;
    std::optional<uint64_t> last_run_ms;
    uint64_t min_age_days = 30;
    uint64_t observe_secs = 86400;
    uint64_t max_batch = 50;
    float quality_floor = 0.2f;
    uint32_t confirmations = 3;
    std::vector<std::string> candidates;
    uint64_t total_cycles = 0;
    uint64_t total_removed = 0;
    uint64_t observing_count = 0;
    uint64_t last_gc_ms = 0;
    uint64_t last_removed_count = 0;
    uint64_t total_freed = 0;
    std::vector<uint64_t> recent_runs;  // room for 20
    size_t recent_runs_limit = 20;
};

// Whether a collection is due at `now_ms`: never ran, or the interval passed.
bool gc_due(const MemoryGc& gc, uint64_t now_ms);
MemoryGc initial_gc();

struct HintEscalation {
    std::string label = "action_required";
    std::map<std::string, uint32_t> counts;
    uint32_t threshold = 3;
};

}  // namespace qvz::regulation_state
