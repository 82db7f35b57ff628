#pragma once
// The desktop's shared state: one `AppStore` for the whole run, created at
// start-up before the shell and never replaced. Each field has its own lock;
// a task takes the locks it needs one at a time and releases each before a
// network request, a server start or a long wait. `start_lock` is only ever
// tried, never waited for.
//
// Three records belong to other parts of the desktop and are opaque here:
// the adapter registry (agent detection), the wizard state (wizard.json) and
// the rate limiter (command guards). They are created through `ports.hpp`,
// where those parts install their builders; without them the fields hold
// nullptr and every reader treats that as the default state.
//
// The process ends without releasing `AppStore` (servers outlive the
// desktop); releasing it stops the servers in the process table.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "guarded.hpp"
#include "shell.hpp"
#include "sidecar_manager.hpp"

namespace qvz::agent_detector {
class AdapterRegistry;
}
namespace qvz::config_wizard {
struct WizardConfigState;
}
namespace qvz::desktop_commands {
class RateLimiter;
}

namespace qvz::app_store {

template <class T>
using Guarded = guarded::Guarded<T>;

struct AgentDetector {
    std::shared_ptr<agent_detector::AdapterRegistry> registry;
    // The server program beside the desktop, whether it exists or not.
    std::optional<std::string> server_exe_path;
};

struct AppStore {
    explicit AppStore(std::string sidecar_exe_path) : sidecar_manager(std::in_place, std::move(sidecar_exe_path)) {}
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    std::shared_ptr<Guarded<AgentDetector>> agent_detector = std::make_shared<Guarded<AgentDetector>>();
    std::shared_ptr<std::atomic<bool>> start_cancel_flag = std::make_shared<std::atomic<bool>>(false);
    Guarded<std::shared_ptr<config_wizard::WizardConfigState>> wizard;
    Guarded<sidecar_manager::SidecarManager> sidecar_manager;
    Guarded<std::shared_ptr<desktop_commands::RateLimiter>> rate_limiter;
    Guarded<std::optional<uint16_t>> sidecar_port;
    Guarded<uint32_t> connected_agents;
    std::mutex start_lock;
};

// What a command or a start-up task is given: the state and the shell.
struct App {
    AppStore& store;
    shell::Shell& shell;
};

}  // namespace qvz::app_store
