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
#include "engine/dao_regulator.hpp"
#include "engine/health_report.hpp"

namespace qvz::regulation_state {

// The regulator and its records are the engine's; the store keeps one.
using DaoRegulator = dao_regulator::DaoRegulator;
using CatastrophicEvent = dao_regulator::CatastrophicEvent;
using ThresholdBounds = dao_regulator::ThresholdBounds;

// The regulator of a new store seeded with the information-gain threshold.
DaoRegulator initial_regulator(float information_gain_threshold);

// The range threshold smoothing bounds its result to; never inverted.
ThresholdBounds threshold_bounds(const DaoRegulator& r);

struct RegulatorHeartbeat {
    uint64_t last_run_ms = 0;
    std::string last_action = "never";
    uint64_t run_count = 0;
    std::optional<std::string> last_reason;
};

// One memory the garbage collector is watching.
struct GcCandidate {
    std::string memory_id;
    float garbage_score = 0.0f;
    float quality_score = 0.0f;
    double days_since_access = 0.0;
    uint64_t reference_count = 0;
    bool is_synthesis = false;
    bool is_low_quality = false;
    uint64_t negative_feedback_count = 0;
    uint64_t marked_at_ms = 0;
    std::string status;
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
    std::vector<GcCandidate> candidates;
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

// The health report's alert tracker.
using HintEscalation = health_report::AlertTracker;

}  // namespace qvz::regulation_state
