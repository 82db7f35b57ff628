#pragma once
// The narrow interfaces through which the commands reach the parts of the
// desktop that live elsewhere: the sidecar manager (process table, start,
// stop, health probe) and the agent library (detection, MCP entries, rules
// files, the scan cache). The base classes do nothing (no servers, no
// agents); `context.cpp` builds the ones over the real parts, and tests put
// fakes in their place through `hooks()`.
//
// Threading: every method may be called from any command task at any time;
// implementations do their own locking. Methods block (the commands run
// them on their own task threads).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "commands/guards.hpp"

namespace qvz::desktop_commands {

// --- start progress ----------------------------------------------------------

struct StartProgress {
    std::string stage;
    uint8_t progress = 0;
    std::string message;
    json::Value to_json() const;
};

// Bounded queue of progress updates: senders never wait (a full or closed
// channel drops the update), the one receiver waits for the next update or
// for the channel to be closed and drained.
class ProgressChannel {
public:
    explicit ProgressChannel(size_t capacity = 32) : capacity_(capacity) {}
    bool try_send(StartProgress p);
    std::optional<StartProgress> receive();
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<StartProgress> items_;
    size_t capacity_;
    bool closed_ = false;
};

// --- sidecar manager -----------------------------------------------------------

struct SidecarHealthInfo {
    uint16_t port = 0;
    std::string src_dir;
    std::string data_dir;
    int64_t uptime_seconds = 0;
};

struct SpawnRequest {
    std::optional<uint32_t> multi_window;
    CancelFlag cancel_flag;
    std::optional<std::string> src_dir;
    std::optional<std::string> llm_api;
    std::shared_ptr<ProgressChannel> progress;
    std::optional<std::string> data_dir;
    std::optional<uint16_t> port;
};

// A server process the desktop started: the manager's own record of it stays
// opaque here.
struct ServerHandle {
    std::string project_key;
    uint32_t pid = 0;
    uint16_t port = 0;
    std::shared_ptr<void> record;
};

struct SpawnFailure {
    enum class Kind { SpawnFailed, HealthTimeout, Exited, Cancelled, PortInUse, Internal, AlreadyRunning };
    Kind kind = Kind::SpawnFailed;
    uint32_t pid = 0;
    std::optional<uint16_t> port;  // AlreadyRunning: the answering instance
    std::string log_text;          // display form
    std::string user_text;         // `start_error_message`
};

struct ProjectSidecar {
    std::string project_key;
    uint16_t port = 0;
    uint32_t pid = 0;
};

// How a stop ended: `stopped` tells whether the process is gone; `error` is
// the stop's error text (a process reaped only after the time limit is gone
// but still reports its time-out).
struct StopOutcome {
    bool stopped = true;
    std::string error;
};

class SidecarControl {
public:
    virtual ~SidecarControl() = default;
    virtual std::vector<ProjectSidecar> list_project_sidecars() { return {}; }
    virtual std::optional<uint16_t> find_running_for_project(const std::string& /*key*/) { return std::nullopt; }
    // Records a started server under `key` with the request's parameters.
    virtual void insert_process_entry(const std::string& /*key*/, ServerHandle /*server*/,
                                      const SpawnRequest& /*req*/) {}
    // Puts back an entry taken out by `drain_process_table` or `remove_entry`.
    virtual void reinsert(ServerHandle /*server*/) {}
    virtual std::vector<ServerHandle> drain_process_table() { return {}; }
    virtual std::optional<ServerHandle> remove_entry(const std::string& /*key*/) { return std::nullopt; }
    virtual StopOutcome stop_and_reap(ServerHandle server);
    // GET /health on 127.0.0.1 (2 s); only this product's server answers.
    virtual std::optional<SidecarHealthInfo> probe_health(uint16_t port);
    virtual std::expected<ServerHandle, SpawnFailure> spawn_and_wait(const std::string& project_key,
                                                                     const SpawnRequest& req);
    virtual bool kill_process_by_pid(uint32_t /*pid*/) { return true; }
};

// Whether a healthy server belongs to the project (paths compared with either
// slash and ASCII case ignored, trailing slashes dropped).
bool health_matches_project(const SidecarHealthInfo& health, const std::optional<std::string>& src_dir,
                            const std::optional<std::string>& data_dir);

// --- agent library -------------------------------------------------------------

struct AgentInfo {
    std::string id;
    std::string name;
    bool installed = false;
    bool supports_mcp = true;
};

class AgentPort {
public:
    virtual ~AgentPort() = default;
    // Detected-agent records (JSON objects with at least `id`, `name`,
    // `installed`), corrections applied.
    virtual std::vector<json::Value> detect_agents(const std::map<std::string, bool>& /*overrides*/) { return {}; }
    virtual std::vector<json::Value> detect_installed_agents(const std::map<std::string, bool>& overrides);
    // Known agents and shortcut candidates, corrections not applied.
    virtual std::pair<std::vector<json::Value>, std::vector<json::Value>> scan_all_agents() { return {}; }
    virtual std::optional<std::string> config_guide_for(const std::string& /*id*/) { return std::nullopt; }
    // The registry, in its order.
    virtual std::vector<AgentInfo> agents() { return {}; }
    virtual std::optional<std::string> server_exe_path() { return std::nullopt; }
    virtual json::Value mcp_server_entry(const std::string& /*id*/, uint16_t /*port*/) { return json::Value::object(); }
    virtual std::optional<std::filesystem::path> config_path(const std::string& /*id*/) { return std::nullopt; }
    virtual std::expected<void, std::string> write_mcp_config(const std::filesystem::path& /*path*/,
                                                              const json::Value& /*entry*/) {
        return {};
    }
    virtual std::expected<void, std::string> install_global_rules_file(const std::string& /*id*/) { return {}; }
    // Display name of every agent of a fresh detection.
    virtual std::map<std::string, std::string> display_names();
    // IdeProject records ({path, name, ide_id, ide_name}).
    virtual std::vector<json::Value> discover_projects(const std::string& /*ide_id*/) { return {}; }
    // Ids of the known-agents table, in table order.
    virtual std::vector<std::string> known_agent_ids() { return {}; }
    // RulesStatus record of a known agent, nullopt without a rules location.
    virtual std::optional<json::Value> rules_status(const std::filesystem::path& /*profile*/,
                                                    const std::string& /*id*/) {
        return std::nullopt;
    }
    virtual std::expected<size_t, std::string> write_global_rules_for_agents(const std::vector<std::string>& /*ids*/) {
        return size_t{0};
    }
    virtual std::expected<std::vector<std::string>, std::string> auto_upgrade_mcp_configs(uint16_t /*port*/) {
        return std::vector<std::string>{};
    }
    virtual std::expected<size_t, std::string> global_rules_task_on_start(const std::vector<std::string>& ids) {
        return write_global_rules_for_agents(ids);
    }
    // Build time of the installed-program scan cache in ms (0: none).
    virtual uint64_t scan_cache_timestamp_ms() { return 0; }
    // False until the first scan of the installed programs has ended:
    // whatever asks which agents are installed waits for it until then.
    virtual bool scanned() { return true; }
    // Drops the cache; returns its build time (0: none).
    virtual uint64_t invalidate_scan_cache() { return 0; }
};

}  // namespace qvz::desktop_commands
