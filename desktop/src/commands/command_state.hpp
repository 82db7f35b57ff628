#pragma once
// The part of the application state the page's commands work on: the wizard
// record, the guards, the current server port and the connected-agent
// count, each behind its own lock, and the three ports to the sidecar
// manager, the agent library and the shell. One instance for the whole
// run, shared by every command task.
//
// Lock discipline: a command holds one of these locks at a time and never
// across a network request, a server start or a long wait; the wizard lock
// is taken before the key store's. `wizard_mu` and `agents_mu` are timed so
// that the commands with a time budget can stop waiting for them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/config_wizard.hpp"
#include "commands/guards.hpp"
#include "commands/ports.hpp"

namespace qvz::desktop_commands {

struct CommandState {
    CommandState();

    std::timed_mutex wizard_mu;
    config_wizard::WizardConfigState wizard;

    // Guards the agent registry behind `agents` for the commands that use it.
    std::timed_mutex agents_mu;
    std::shared_ptr<AgentPort> agents;

    // Serialises the commands' process-table work (drain and stop).
    std::mutex sidecar_mu;
    std::shared_ptr<SidecarControl> sidecars;

    std::shared_ptr<ShellPort> shell;

    std::mutex rate_mu;
    RateLimiter rate_limiter;
    BusyGuard start_lock;
    CancelFlag start_cancel_flag = make_cancel_flag();

    std::mutex port_mu;
    std::optional<uint16_t> sidecar_port;

    std::mutex connected_mu;
    uint32_t connected_agents = 0;

    // The back-off waits of the override and scan-cache commands (tests
    // shorten them).
    std::function<void(std::chrono::milliseconds)> sleep;

    // True when the key is refused.
    bool rate_limited(std::string_view key);
    std::optional<uint16_t> current_port();
    void set_current_port(std::optional<uint16_t> port);
};

}  // namespace qvz::desktop_commands
