#pragma once
// The regulation and health surface of the `/v1` API:
//
//   GET  /v1/health/dao_metrics   balance figures, health score, heartbeat
//   GET  /v1/health/system        the health report with server facts
//   GET  /v1/health/detailed      report, coupling trend, degradations,
//                                 collector candidates, pending actions
//   GET  /v1/captains-log         plain-text status report (operators only)
//   GET  /v1/audit-trail          filtered audit events (operators only)
//   GET  /v1/trust/data-location, /v1/trust/network-audit,
//        /v1/trust/audit-integrity
//   POST /v1/regulator/unfreeze   releases a frozen regulator (operators only)
//
// and the periodic regulation task. Handlers parse, take the store's lock
// on the blocking pool and build the reply from the modules beside them.
//
// Threading: handlers run on the I/O threads and never block them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "http/registry.hpp"
#include "store/memory_store.hpp"

namespace qvz::server_state {
struct ServerState;
}

namespace qvz::regulation_api {

// Adds the handlers to the registry.
void register_regulation_routes(http::HandlerRegistry& registry);

// Starts the periodic regulation on the state's I/O context (HTTP mode).
void start_regulation(std::shared_ptr<server_state::ServerState> state);

// Minutes between passes from QVZ_REGULATE_INTERVAL_MIN: 30 when unset or
// unusable, 1 for 0, at most one year.
uint64_t regulate_interval_minutes(std::optional<std::string> value);

// One pass: the store's write side, one cycle; "regulated" when a cycle
// ran, "no_action" when it was skipped.
std::string regulation_tick_blocking(server_state::ServerState& state);

// Where backups lie; the start-up installs its resolver. Unset: none.
void install_backups_dir(std::function<std::filesystem::path()> resolver);

// Pieces of the replies, exposed for tests.
std::string file_size_human(uint64_t size);
std::vector<std::string> split_network_requests(std::optional<std::string> value);
// Recognised event type names of the audit-trail filter, in order.
std::vector<std::string> parse_event_types_param(std::string_view text);
// A whole unsigned decimal with an optional "+", fitting 64 bits.
std::optional<uint64_t> parse_query_u64(std::string_view text);

struct ProbeResult {
    bool file_exists = false;
    uint64_t size = 0;
    uint64_t count = 0;
    std::optional<uint64_t> last_backup_secs;
};
// The records of the memory file as stored (see `probe_memory_file`); the
// file is read again only once it has changed.
uint64_t stored_record_count(const std::filesystem::path& memory_file);
// The file's facts; `known_count`, the loaded store's total, stands in for
// counting the file's records.
ProbeResult probe_memory_file(const std::filesystem::path& memory_file, const std::optional<std::filesystem::path>& backups,
                              std::optional<uint64_t> known_count = std::nullopt);

// The reply bodies built with the store lock held by the caller.
json::Value dao_metrics_body(memory_store::MemoryStore& store, const memory_store::DaoMetrics& metrics);
json::Value audit_trail_body(memory_store::MemoryStore& store, const std::map<std::string, std::string>& query);
json::Value audit_integrity_body(memory_store::MemoryStore& store);
json::Value captains_log_body(memory_store::MemoryStore& store);

}  // namespace qvz::regulation_api
