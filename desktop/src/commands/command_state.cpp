/*
 * Starts the shared state with base-class ports and a real sleep, and guards the rate limiter and
 * the sidecar port with separate mutexes.
 */
#include "commands/command_state.hpp"

#include <thread>

namespace qvz::desktop_commands {

CommandState::CommandState()
    : agents(std::make_shared<AgentPort>()),
      sidecars(std::make_shared<SidecarControl>()),
      shell(std::make_shared<ShellPort>()),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

bool CommandState::rate_limited(std::string_view key) {
    std::lock_guard lock(rate_mu);
    return rate_limiter.check(key);
}

std::optional<uint16_t> CommandState::current_port() {
    std::lock_guard lock(port_mu);
    // Returns a copy, so another task may change the port once the lock is released.
    return sidecar_port;
}

void CommandState::set_current_port(std::optional<uint16_t> port) {
    std::lock_guard lock(port_mu);
    sidecar_port = port;
}

}  // namespace qvz::desktop_commands
