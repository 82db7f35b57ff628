#pragma once
// User feedback: records about what the server did (a recalled or
// synthesised memory, a quarantined memory asked back, an association),
// counted, kept (the latest 500) and appended to `feedback.jsonl`; and the
// isolation impact assessment with its dual confirmation: an assessment is
// held for five minutes and then confirmed (the targets go to the durable
// list `confirmed_isolations.jsonl` that the regulation cycle reads) or
// cancelled.
//
// Several server processes may share the data folder: appends and
// rewrites hold the file's lock (see `locked_jsonl`), and records another
// process appended are taken into the counters and the numbering before
// the next append, so ids stay unique.
//
// Threading: every member function takes only the member locks it needs;
// callers hold the store's lock around the manager on its shared side.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/locked_jsonl.hpp"
#include "base/json.hpp"
#include "engine/health_report.hpp"

namespace qvz::memory_store {
struct MemoryStore;
}

namespace qvz::user_feedback {

enum class FeedbackType { Positive, Negative, Neutral };
enum class FeedbackTarget {
    RetrievalResult,
    SynthesisQuality,
    QuarantineOverride,
    IsolateMemory,
    ConfirmAction,
    CancelAction,
    AssociationRelevance,
};
std::string_view feedback_type_name(FeedbackType t);
std::string_view feedback_target_name(FeedbackTarget t);

struct FeedbackRecord {
    std::string id;
    FeedbackType feedback_type = FeedbackType::Neutral;
    FeedbackTarget target_type = FeedbackTarget::RetrievalResult;
    std::string memory_id;
    std::optional<std::string> query;
    std::optional<std::string> note;
    uint64_t timestamp_ms = 0;
    bool processed = false;
    std::optional<uint64_t> association_rank;
    std::vector<std::string> association_hit_paths;
    std::optional<std::string> association_from_id;
    bool operator==(const FeedbackRecord&) const = default;
};

// The compact line (without its break), keys in field order.
std::string serialize_feedback_record(const FeedbackRecord& r);
std::expected<FeedbackRecord, std::string> parse_feedback_record(std::string_view line);
// The number of a "feedback_<digits>" id, and the id of a number.
std::optional<uint64_t> feedback_id_number(std::string_view id);
std::string format_feedback_id(uint64_t n);

using FeedbackStats = health_report::FeedbackStats;
// The health report's object, fields in order.
json::Value feedback_stats_json(const FeedbackStats& s);

enum class ImpactActionType { Isolate, Delete, BatchIsolate };
std::string_view impact_action_name(ImpactActionType t);

struct AffectedMemory {
    std::string memory_id;
    std::string memory_type;
    std::string relation_type;
    float weight = 0.0f;
    uint8_t depth = 0;
    bool operator==(const AffectedMemory&) const = default;
};

struct ImpactAssessment {
    std::string assessment_id;
    ImpactActionType action_type = ImpactActionType::Isolate;
    std::vector<std::string> target_memory_ids;
    uint64_t direct_neighbors = 0;
    uint64_t indirect_neighbors = 0;
    std::vector<AffectedMemory> second_order_affected;
    uint64_t affected_synthesis_chains = 0;
    bool is_core_node = false;
    std::vector<AffectedMemory> affected_memories;
    std::optional<std::string> narrative;
    std::string risk_level;
    std::string risk_description;
    std::string recommendation;
    uint64_t timestamp_ms = 0;
    uint64_t expires_at_ms = 0;
};
// Keys in ascending byte order; weights as 32-bit values widened.
json::Value impact_assessment_json(const ImpactAssessment& a);

inline constexpr uint64_t kAssessmentTtlMs = 300000;

struct PendingAssessment {
    std::string assessment_id;
    std::vector<std::string> target_memory_ids;
    uint64_t timestamp_ms = 0;
    uint64_t expires_at_ms = 0;
    ImpactActionType action_type = ImpactActionType::Isolate;
    // Token mode: the requester's scope; only that scope may settle it.
    std::optional<std::string> owner;
};

// A confirmed isolation waiting for the regulation cycle.
struct ConfirmedIsolation {
    std::string assessment_id;
    std::vector<std::string> memory_ids;
    uint64_t confirmed_at_ms = 0;
    bool handled = false;
    bool operator==(const ConfirmedIsolation&) const = default;
};
std::string serialize_confirmed_isolation(const ConfirmedIsolation& c);
std::expected<ConfirmedIsolation, std::string> parse_confirmed_isolation(std::string_view line);

inline constexpr std::string_view kAssessmentNotFound = "未找到该评估 ID，可能已过期或已被处理。请重新发起影响评估。";
inline constexpr std::string_view kCancelNotFound = "未找到该评估 ID，可能已过期或已被处理。";

// What a load found besides records.
struct FeedbackLoadReport {
    uint64_t records = 0;
    uint64_t unreadable_lines = 0;
    bool torn_last_line = false;
};

class FeedbackManager {
public:
    FeedbackManager() = default;
    FeedbackManager(const FeedbackManager&) = delete;
    FeedbackManager& operator=(const FeedbackManager&) = delete;

    // The id a new record will likely get; with the file on, the number is
    // only taken by `record_feedback`.
    std::string next_feedback_id();
    // Counts, appends and keeps the record; returns the id it was stored
    // under. With the file on, the id is given here, under the file's lock
    // after reading what other processes appended, so no two processes of
    // one folder give the same id. A line that cannot be appended (a full
    // disk, the lock file not creatable) leaves the record out of the
    // counters and the recent list: the error text says why.
    std::expected<std::string, std::string> record_feedback(FeedbackRecord record);
    // Loads `path` when it exists and switches the appends on; the error is
    // the I/O error of reading it. Unreadable lines and a torn last line are
    // reported on standard error and left in the file.
    std::expected<FeedbackLoadReport, std::error_code> enable_persistence(const std::filesystem::path& path);
    std::optional<std::filesystem::path> file_path() const;

    FeedbackStats feedback_stats() const;
    // (memory id, record id) of unprocessed quarantine overrides, oldest first.
    std::vector<std::pair<std::string, std::string>> pending_quarantine_overrides() const;
    void mark_processed(const std::vector<std::string>& ids);
    std::vector<FeedbackRecord> recent_records() const;

    // Impact assessments.
    std::string next_assessment_id();
    void register_assessment(PendingAssessment pending);
    // The targets in request order, or the failure text. `owner` must equal
    // the assessment's owner when it has one.
    std::expected<std::vector<std::string>, std::string> confirm_assessment(const std::string& id,
                                                                            const std::optional<std::string>& owner,
                                                                            uint64_t now_ms);
    std::expected<void, std::string> cancel_assessment(const std::string& id, const std::optional<std::string>& owner);
    // Ids of the assessments that have not expired at `now_ms`.
    std::vector<std::string> pending_assessment_ids(uint64_t now_ms) const;

    // Confirmed isolations: durable beside the feedback file once
    // persistence is on, in memory before.
    std::vector<ConfirmedIsolation> confirmed_isolations() const;
    void mark_isolations_handled(const std::vector<std::string>& assessment_ids);

private:
    void count(const FeedbackRecord& r);
    std::string take_feedback_id();
    // Takes records another process appended (file lock held); returns the
    // largest record number found.
    uint64_t take_up_foreign(const std::filesystem::path& path, const locked_jsonl::FileMark& now);
    void record_confirmed(ConfirmedIsolation c);
    std::optional<std::filesystem::path> isolations_path() const;

    mutable std::mutex path_mu_;
    std::optional<std::filesystem::path> path_;
    std::mutex file_mu_;  // with the file lock: appends, rewrites, `known_`
    locked_jsonl::FileMark known_;
    mutable std::mutex counters_mu_;
    uint64_t total_ = 0, positive_ = 0, negative_ = 0, quarantine_ = 0, synthesis_ = 0;
    std::mutex id_mu_;
    uint64_t id_counter_ = 0;
    mutable std::mutex recent_mu_;
    std::deque<FeedbackRecord> recent_;
    mutable std::mutex flags_mu_;
    bool implicit_feedback_enabled_ = true;
    std::optional<bool> consent_granted_;
    std::mutex assessment_counter_mu_;
    uint64_t assessment_counter_ = 0;
    mutable std::mutex pending_mu_;
    std::map<std::string, PendingAssessment> pending_;
    mutable std::mutex isolations_mu_;
    std::vector<ConfirmedIsolation> isolations_;  // when not persistent
};

// The store's manager, created on first use.
std::shared_ptr<FeedbackManager> manager_of(memory_store::MemoryStore& store);

// The association confirmation's record: `Positive`/`Negative`/`Neutral`
// about `memory_id`, reached from `from_id`; returns the stored id or why
// it was not stored.
std::expected<std::string, std::string> record_association_feedback(FeedbackManager& m, FeedbackType type,
                                                                    std::string from_id, std::string memory_id,
                                                                    std::optional<std::string> query,
                                                                    std::optional<std::string> note);

// --- The graph's impact queries. The graph sits above this folder and
// installs its own at start-up (`impact_neighbors::install_feedback_queries`);
// until then an assessment sees no neighbours. Tests may install stand-ins.
struct ImpactQueries {
    // Direct neighbours of a memory (depth unset): synthesis dependants
    // first, then stored-edge partners with the edge type's camel-case name.
    std::function<std::vector<AffectedMemory>(memory_store::MemoryStore&, const std::string&)> neighbors;
    std::function<bool(memory_store::MemoryStore&, const std::string&)> is_core_node;
    std::function<uint64_t(memory_store::MemoryStore&, const std::vector<std::string>&)> count_synthesis_chains;
};
void install_impact_queries(ImpactQueries queries);

// `neighbors` with edge relation names lower-cased.
std::vector<AffectedMemory> find_neighbors(memory_store::MemoryStore& store, const std::string& id);
bool is_core_node(memory_store::MemoryStore& store, const std::string& id);
uint64_t count_synthesis_chains(memory_store::MemoryStore& store, const std::vector<std::string>& targets);

// Who may see a memory; absent: everyone (no scope).
using VisibleFn = std::function<bool(const std::string& memory_id)>;

// Walks the neighbourhood (each memory's neighbours fetched once), rates
// the risk, writes the narrative and registers the pending assessment.
// With `visible` the walk, counts and texts see only visible memories.
ImpactAssessment assess_isolation_impact(memory_store::MemoryStore& store, FeedbackManager& m,
                                         const std::vector<std::string>& targets, const VisibleFn& visible,
                                         std::optional<std::string> owner);
// The risk rows and the narrative as pure functions of the walk.
struct RiskRating {
    std::string level;
    std::string description;
    std::string recommendation;
};
RiskRating rate_risk(uint64_t chains, bool core, uint64_t direct_total, uint64_t second_total);
std::optional<std::string> impact_narrative(const std::vector<std::string>& targets,
                                            const std::vector<AffectedMemory>& direct,
                                            const std::vector<AffectedMemory>& second, uint64_t chains,
                                            std::string_view risk_level);

}  // namespace qvz::user_feedback
