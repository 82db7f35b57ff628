#pragma once
// The seams between the desktop shell and the parts built beside it: the
// command table with its guards and the wizard record (desktop_commands,
// config_wizard) and agent detection with its rules writer
// (agent_detector). Each part installs its functions into `ports()` once,
// before start-up runs, typically from a static initializer in its own file:
//
//     const bool kInstalled = [] {
//         desktop_ports::ports().dispatch = &desktop_commands::dispatch;
//         return true;
//     }();
//
// (qvz-desktop and the tests link the core library whole, so such files are
// never dropped by the linker.) Every member has a do-nothing default:
// no commands ("Command {} not found"), no wizard file, no agents, no rate
// limiter, and a plain start of the global server.
//
// Threading: the table is written before any thread starts and only read
// afterwards. The functions themselves are called from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_store.hpp"
#include "base/json.hpp"

namespace qvz::desktop_ports {

// Exactly one call per command: the answer value or the error text.
using Reply = std::function<void(std::expected<json::Value, std::string>)>;

// What the supervisor and the rules task read of the wizard record.
struct WizardFacts {
    bool file_existed = false;  // wizard.json existed at start-up
    bool setup_complete = false;
    bool project_dir_set = false;
    bool llm_configured = false;
    std::vector<std::string> configured_agents;
    std::vector<std::string> rules_agents;
    uint32_t rules_version = 0;
};

struct Ports {
    // The page's command dispatcher (also the headless driver's). It may
    // answer before returning or later from another thread.
    std::function<void(app_store::App& app, std::string_view name, const json::Value& args, Reply reply)> dispatch;

    // The body of `start_sidecar`: the port of the running server or the
    // user's error text. The supervisor's automatic start runs it.
    std::function<std::expected<uint16_t, std::string>(app_store::App& app, std::optional<std::string> src_dir,
                                                      std::optional<uint16_t> port,
                                                      std::optional<uint32_t> multi_window)>
        start_sidecar_body;

    // wizard.json: load at start-up (an error only when no base folder can
    // be found), the facts above, and recording a rules write (rules_version
    // 1, `rules_agents` sorted, saved while the caller holds the lock).
    std::function<std::expected<std::shared_ptr<config_wizard::WizardConfigState>, std::string>()> load_wizard_state;
    std::function<WizardFacts(const config_wizard::WizardConfigState* state)> wizard_facts;
    std::function<std::expected<void, std::string>(config_wizard::WizardConfigState& state,
                                                   std::vector<std::string> sorted_rules_agents)>
        record_rules_written;

    // The command guards' rate limiter: build it, and drop buckets idle for
    // 300 s (answers the bucket counts before and after).
    std::function<std::shared_ptr<desktop_commands::RateLimiter>()> make_rate_limiter;
    std::function<std::pair<size_t, size_t>(desktop_commands::RateLimiter& limiter)> prune_rate_limiter;

    // Agent detection: the registry, the ids of the installed agents in
    // registry order, and the global rules writer (ids written, in order).
    std::function<std::shared_ptr<agent_detector::AdapterRegistry>(const std::optional<std::string>& server_exe_path)>
        build_adapter_registry;
    std::function<std::vector<std::string>(agent_detector::AdapterRegistry* registry)> installed_agent_ids;
    std::function<std::expected<std::vector<std::string>, std::string>(const std::vector<std::string>& ids)>
        write_global_rules_for_agents;
};

Ports& ports();

// The default start: busy guard, reuse of a running or healthy matching
// server, `spawn_and_wait` with `sidecar-start-progress` events, the new
// server recorded in the table and `sidecar_port`.
std::expected<uint16_t, std::string> basic_start_sidecar(app_store::App& app, std::optional<std::string> src_dir,
                                                         std::optional<uint16_t> port,
                                                         std::optional<uint32_t> multi_window);

inline constexpr std::string_view kBusyText = "已有 sidecar 启动或项目切换正在进行，请稍后重试";

}  // namespace qvz::desktop_ports
