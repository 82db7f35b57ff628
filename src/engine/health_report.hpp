#pragma once
// The server's self-diagnosis: one `HealthReport` names the state of the
// whole system with a mode word, carries snapshots of the encoder, the
// synthesis journal, the regulator, the memory counts, the garbage
// collector and the user feedback, and derives action hints whose severity
// rises when a warning persists over consecutive reports. The store fills
// the snapshots (`regulation/health_builder`); this module holds the
// records, the rules that turn them into a mode and hints, and their JSON
// form (every object in ascending key order, floats widened to double
// precision, non-finite ones as null).
//
// Threading: plain values and pure functions, except that `finish_report`
// changes the alert tracker the caller holds under its write lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/complexity_budget.hpp"
#include "base/json.hpp"
#include "engine/dao_regulator.hpp"
#include "engine/luoshu_encoder.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "engine/synthesis_journal.hpp"

namespace qvz::health_report {

enum class SystemMode : uint8_t { Healthy, Degraded, Misaligned, Oscillating, Drifting, Frozen, Overloaded };
std::string_view mode_name(SystemMode m);
std::string_view mode_description(SystemMode m);

// The encoder's status under the report's names.
struct EncoderStatus {
    std::string mode;
    std::optional<std::string> model_name;
    std::optional<uint64_t> hidden_size;
    std::optional<std::string> degradation_reason;
    uint64_t total_encodings = 0;
    uint64_t last_encoding_ms = 0;
    std::string capability_description;
    float quality_score = 0.0f;
};
EncoderStatus encoder_status_of(const luoshu_encoder_ml::EncoderStatus& s);

// One synthesis journal entry.
// The synthesis journal's entry, as the report reads it.
using SynthesisEvent = synthesis_journal::SynthesisEvent;

struct SynthesisJournalSnapshot {
    uint64_t total_synthesis = 0;
    uint64_t low_quality_count = 0;
    float synthesis_rate_per_minute = 0.0f;
    std::vector<SynthesisEvent> recent_events;  // newest first, at most 10
    float success_rate = 1.0f;
};
// The snapshot of a journal whose entries are oldest first, with its two
// running counts: the rate over the span of the entries, the newest ten.
SynthesisJournalSnapshot journal_stats(const std::vector<SynthesisEvent>& entries, uint64_t total_synthesis,
                                       uint64_t low_quality_count);

struct MemoryStats {
    uint64_t total_memories = 0;
    uint64_t active_memories = 0;
    uint64_t synthesis_memories = 0;
    uint64_t expired_memories = 0;
    uint64_t low_quality_synthesis = 0;
    std::array<uint64_t, 8> bagua_distribution{};
};

struct GcStats {
    uint64_t total_cycles = 0;
    uint64_t total_removed = 0;
    uint64_t observing_count = 0;
    uint64_t last_gc_ms = 0;
    uint64_t last_removed_count = 0;
    uint64_t total_freed = 0;
};

struct FeedbackStats {
    uint64_t total_feedback = 0;
    uint64_t positive_count = 0;
    uint64_t negative_count = 0;
    uint64_t synthesis_feedback_count = 0;
    uint64_t quarantine_overrides = 0;
    float positive_ratio = 0.0f;
    bool implicit_feedback_enabled = true;
    std::optional<bool> consent_granted;
};

struct ActionHint {
    std::string category;
    std::string severity;
    std::string message;
    std::string suggested_action;
};

// How often each hint appeared in consecutive reports.
struct AlertTracker {
    std::string label = "action_required";
    std::map<std::string, uint32_t> counts;
    uint32_t threshold = 3;
};

struct HealthReport {
    SystemMode system_mode = SystemMode::Healthy;
    std::string system_mode_description;
    EncoderStatus encoder;
    luoshu_encoder::DaoMetrics dao_metrics;
    SynthesisJournalSnapshot synthesis_journal;
    dao_regulator::RegulatorStatus regulator;
    MemoryStats memory_stats;
    GcStats gc_stats;
    FeedbackStats feedback_stats;
    std::vector<ActionHint> action_hints;
    complexity_budget::ComplexityBudget complexity_budget;
    uint64_t generated_at_ms = 0;
};

// The category, a colon and the first 20 characters of the suggested
// action (of the message when the action is blank).
std::string alert_key(const ActionHint& hint);
// 3 "action_required", 2 "warning", 1 anything else.
int severity_rank(std::string_view severity);

// Recomputes the budget's figures for `depth` and stamps it.
void update_complexity_budget(complexity_budget::ComplexityBudget& budget, uint64_t depth);

// The first mode rule that holds.
SystemMode decide_mode(const HealthReport& r, bool llm_configured);
// The hints of a report whose mode is decided, in generation order.
std::vector<ActionHint> generate_hints(const HealthReport& r);
// Keeps the first hint of each key, replaced in place by a later one of
// strictly higher severity.
std::vector<ActionHint> merge_hints(std::vector<ActionHint> hints);
// Counts the hints in the tracker (forgetting keys that are not present)
// and escalates warnings seen in `threshold` consecutive reports.
void escalate(std::vector<ActionHint>& hints, AlertTracker& tracker);

// Decides the mode at `now_ms`, then generates, merges and escalates the hints.
void finish_report(HealthReport& r, bool llm_configured, AlertTracker& tracker, uint64_t now_ms);

// JSON forms.
json::Value num(float f);
json::Value dao_metrics_json(const luoshu_encoder::DaoMetrics& d);
json::Value complexity_budget_json(const complexity_budget::ComplexityBudget& b);
json::Value report_json(const HealthReport& r);

}  // namespace qvz::health_report
