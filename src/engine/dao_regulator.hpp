#pragma once
// The store's self-regulator: from the balance metrics of one regulation
// cycle it computes a health score, tracks how many metrics go wrong at the
// same time (coupling), diagnoses the metrics against fixed thresholds and
// chooses exactly one corrective action; it then damps itself (oscillation,
// drift, freeze after repeated ineffective actions), records acute and
// chronic health degradation and lets the information-gain threshold drift
// back to its baseline when nothing moved it for a while.
//
// The regulator lives in memory only and starts from `initial_regulator`
// at every opening of the store. It changes no memory: the regulation cycle
// applies the chosen action.
//
// Threading: plain values; the store keeps the regulator behind a
// reader-writer lock, and `diagnose_and_decide` / `check_stability` /
// `smooth_info_gain_threshold` need its write side. Console lines go to
// standard error.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::dao_regulator {

struct ActionRecord {
    std::string name;
    uint64_t timestamp_ms = 0;
    float magnitude = 0.0f;
    int8_t direction = 0;
};

struct CouplingEvent {
    uint64_t timestamp_ms = 0;
    float strength = 0.0f;
    bool deviation_anomaly = false;
    bool bagua_anomaly = false;
    bool dao_anomaly = false;
    bool synthesis_anomaly = false;
    bool is_cascade = false;
};

struct HealthSnapshot {
    uint64_t timestamp_ms = 0;
    float dao_score = 0.0f;
    float bagua_entropy = 0.0f;
    float synthesis_ratio = 0.0f;
    float avg_deviation = 0.0f;
    float coupling_score = 0.0f;  // before the decision that recorded it
    float health = 0.0f;
    bool ml_encoder = false;
};

// Field order is the serialized key order of the detailed health reply.
struct CatastrophicEvent {
    uint64_t timestamp_ms = 0;
    float health_before = 0.0f;
    float health_after = 0.0f;
    float drop_magnitude = 0.0f;
    std::string last_action_before_crash;
    std::string last_action_reason;
    float coupling_before = 0.0f;
    uint64_t consecutive_same_direction_before = 0;
    bool drift_detected_before = false;
    std::string severity;
    std::string diagnosis;
};

enum class ActionKind : uint8_t {
    NoAction = 0,
    DecayRate = 1,
    SynthesisThreshold = 2,
    Reencoding = 3,
    RetrievalWeights = 4,
    InformationGainThreshold = 5,
    ComprehensiveRebalance = 6,
};

// "no_action", "decay_rate", "synthesis_threshold", ...
std::string_view action_name(ActionKind kind);

// The decision. Only the members of its kind carry meaning.
struct RegulatorAction {
    ActionKind kind = ActionKind::NoAction;
    float new_rate = 0.0f;                        // DecayRate
    uint64_t new_min_cluster = 0;                 // SynthesisThreshold
    std::optional<std::string> severity;          // SynthesisThreshold, Reencoding, ComprehensiveRebalance
    std::optional<std::array<float, 4>> weights;  // RetrievalWeights
    float new_threshold = 0.0f;                   // InformationGainThreshold
    float coupling = 0.0f;                        // ComprehensiveRebalance
    std::string reason;                           // every kind but NoAction
};

struct DaoRegulator {
    std::vector<ActionRecord> action_history;  // newest last, at most 20
    std::vector<CouplingEvent> coupling_events;  // newest last, at most 50
    std::vector<HealthSnapshot> health_history;  // newest last, at most 50
    std::vector<CatastrophicEvent> catastrophic_events;
    std::string last_action;
    std::string last_action_reason;
    uint64_t catastrophe_window = 5;
    uint64_t chronic_window = 20;
    float catastrophe_drop_threshold = 0.3f;
    float chronic_decline_threshold = 0.15f;
    std::optional<std::string> last_stability_action;
    uint64_t last_regulation_ms = 0;
    uint64_t regulation_interval_ms = 300000;
    uint64_t oscillation_window = 5;
    uint64_t consecutive_same_direction = 0;
    uint64_t drift_threshold = 8;
    uint64_t consecutive_ineffective = 0;
    uint64_t freeze_threshold = 10;
    uint64_t reference_min_cluster = 3;
    uint64_t decisions_since_threshold_change = 0;
    uint64_t reversion_patience = 5;
    float step_multiplier = 1.0f;
    float coupling_score = 0.0f;
    float info_gain_threshold = 0.01f;
    float info_gain_baseline = 0.01f;
    float info_gain_ema = 0.01f;
    float info_gain_ema_alpha = 0.3f;
    float info_gain_max_deviation = 0.05f;
    float reversion_step = 0.001f;
    bool auto_regulate = true;
    bool is_oscillating = false;
    bool is_drifting = false;
    bool is_frozen = false;
    bool synthesis_enabled = true;
};

// A regulator seeded with the configured information-gain threshold.
DaoRegulator initial_regulator(float info_gain_threshold);

// Composite health in [0, 1] of the balance figures; pure.
float health_score(float dao_score, float bagua_entropy, float synthesis_ratio, float avg_deviation,
                   float coupling_score, bool ml_encoder);

// One decision at wall-clock `now_ms` (the plain form reads the clock).
RegulatorAction diagnose_and_decide(DaoRegulator& r, float dao_score, float bagua_entropy, float synthesis_ratio,
                                    float avg_deviation, float synthesis_frequency, float decay_rate,
                                    uint64_t min_cluster, bool ml_encoder);
RegulatorAction diagnose_and_decide_at(DaoRegulator& r, uint64_t now_ms, float dao_score, float bagua_entropy,
                                       float synthesis_ratio, float avg_deviation, float synthesis_frequency,
                                       float decay_rate, uint64_t min_cluster, bool ml_encoder);

// The range threshold smoothing bounds its result to:
// [max(baseline - deviation, 0.001), min(baseline + deviation, 0.1)].
// A baseline above about 0.15 would put the lower end above the upper one;
// the ends are then swapped so that bounding never inverts.
struct ThresholdBounds {
    float lo = 0.0f;
    float hi = 0.0f;
};
ThresholdBounds threshold_bounds(const DaoRegulator& r);

// Moves the smoothing state toward `target` and returns the bounded value
// to propose; resets the count of decisions since the last change.
float smooth_info_gain_threshold(DaoRegulator& r, float target);

// Stability bookkeeping of one chosen action (direction +1, -1 or 0).
void check_stability(DaoRegulator& r, std::string_view action, int8_t direction, float magnitude);
void check_stability_at(DaoRegulator& r, uint64_t now_ms, std::string_view action, int8_t direction,
                        float magnitude);

// The thirteen values the health report shows.
struct RegulatorStatus {
    uint64_t last_regulation_ms = 0;
    uint64_t oscillation_window = 0;
    uint64_t regulation_interval_ms = 0;
    uint64_t consecutive_same_direction = 0;
    uint64_t drift_threshold = 0;
    uint64_t consecutive_ineffective = 0;
    uint64_t freeze_threshold = 0;
    float step_multiplier = 0.0f;
    float coupling_score = 0.0f;
    bool is_oscillating = false;
    bool auto_regulate = false;
    bool is_drifting = false;
    bool is_frozen = false;
};
RegulatorStatus status(const DaoRegulator& r);

struct CouplingTrend {
    uint64_t total_coupling_events = 0;
    uint64_t cascade_count = 0;
    float cascade_ratio = 0.0f;
    float all_avg_strength = 0.0f;
    float recent_avg_strength = 0.0f;
    bool is_worsening = false;
    uint64_t deviation_anomaly_count = 0;
    uint64_t bagua_anomaly_count = 0;
    uint64_t dao_anomaly_count = 0;
    uint64_t synthesis_anomaly_count = 0;
    uint64_t recent_hour_density = 0;
};
// `now_ms` 0 (a clock before 1970) counts every event as recent.
CouplingTrend coupling_trend(const DaoRegulator& r, uint64_t now_ms);

}  // namespace qvz::dao_regulator
