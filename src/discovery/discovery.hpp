#pragma once
// Active discovery: when the companion service reports that the user's
// working state drifted from one gua to another, older memories that fit
// the drift are suggested, at most three a run, under a daily cap and the
// user's earlier reactions per gua. The discovery ledger
// (`discovery_ledger.json`) keeps the day's count, the gua each shown
// memory was suggested under, and the per-gua feedback counters.
//
// Threading: a ledger value belongs to the operation that loaded it; every
// load-change-save cycle of one data folder holds that folder's ledger
// lock (`ledger_lock`), so concurrent requests lose no count. The run holds
// the read side of the store lock for its whole length.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http/server_state.hpp"

namespace qvz::discovery {

struct GuaFeedback {
    uint32_t ignored_streak = 0;
    uint32_t clicked_total = 0;
    uint32_t not_interested_total = 0;
    bool operator==(const GuaFeedback&) const = default;
};

struct DiscoveryLedger {
    std::string date;
    uint64_t shown_today = 0;
    std::map<std::string, std::string> pending_gua;
    std::map<std::string, GuaFeedback> by_gua;
    uint32_t version = 1;

    // A new local day clears the day's count and pending entries.
    void roll_to_today();
    bool is_gua_suppressed(const std::string& gua) const;
    void record_shown(const std::string& memory_id, const std::string& gua);
    bool operator==(const DiscoveryLedger&) const = default;
};

std::filesystem::path ledger_path(const std::filesystem::path& data_dir);
// The file's ledger, or the default one when it is missing, blank or
// unreadable (nothing is logged).
DiscoveryLedger load_ledger(const std::filesystem::path& data_dir);
// Failures are logged, not returned.
void save_ledger(const std::filesystem::path& data_dir, const DiscoveryLedger& ledger);
std::string ledger_to_json(const DiscoveryLedger& ledger);
std::optional<DiscoveryLedger> ledger_from_json(std::string_view text);
// Held across one load-change-save cycle of the ledger of `data_dir`.
std::unique_lock<std::mutex> ledger_lock(const std::filesystem::path& data_dir);

uint64_t daily_cap();
uint32_t ignore_decay();
bool active_discovery_enabled();
float relevance_min();
int64_t stale_days();

struct StateDriftEvent {
    int64_t timestamp = 0;
    float drift_magnitude = 0.0f;
    std::optional<std::string> dominant_gua_before;
    std::optional<std::string> dominant_gua_after;
    std::optional<std::string> query_text;
};

struct DriftStateResponse {
    float last_drift = 0.0f;
    float drift_total = 0.0f;
    float threshold = 0.0f;
    uint64_t explore_beats = 0;
    std::optional<std::string> active_gua;
    std::optional<std::string> active_palace;
    std::vector<StateDriftEvent> pending_events;
};

// The strict reader of a `/drift` reply.
std::optional<DriftStateResponse> drift_state_from_json(std::string_view body);
// GET {base}/drift, 2 s; nullopt on any failure.
std::optional<DriftStateResponse> fetch_drift_state();
// POST {base}/drift/consume; every outcome ignored.
void consume_drift_events();

struct DiscoveryReason {
    std::optional<std::string> drift_from_gua;
    std::optional<std::string> drift_to_gua;
    float drift_magnitude = 0.0f;
    std::string human_readable;
};

struct DiscoveryCandidate {
    std::string memory_id;
    std::string content_preview;
    float relevance_score = 0.0f;
    int64_t days_since_last_access = 0;
    DiscoveryReason reason;
};

struct DiscoveryReport {
    bool executed = false;
    std::optional<std::string> skip_reason;
    uint64_t drift_events_consumed = 0;
    std::vector<DiscoveryCandidate> candidates;
    uint64_t filtered_out = 0;
    float relevance_min_used = 0.0f;
    int64_t stale_days_used = 0;
    bool suppressed_by_feedback = false;
    uint64_t shown_today = 0;
    uint64_t daily_cap = 0;
    std::vector<DiscoveryCandidate> produced;

    static DiscoveryReport make(bool executed, std::optional<std::string> skip_reason, uint64_t consumed);
    static DiscoveryReport skipped(std::string skip_reason);
};

json::Value report_json(const DiscoveryReport& report);

// The text of the store's four most active memories, cut to 120 characters.
std::optional<std::string> working_set_context(memory_store::MemoryStore& store);

// One run over a drift state; blocks (store lock, recalls, ledger file).
DiscoveryReport run_discovery(const std::shared_ptr<server_state::ServerState>& state, DriftStateResponse drift);

}  // namespace qvz::discovery
