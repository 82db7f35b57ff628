#pragma once
// The agent library as the rest of the desktop reaches it: the commands'
// `AgentPort` over the adapters, the rules files and the scan cache, the
// desktop ports' registry builder and rules writer, and the agent modules'
// log lines sent to the desktop's log. `install` puts them in place; it runs
// once from a static initializer of this file, before start-up.
//
// Locking: the port's operations do not take the agent-state lock, because
// the commands call most of them while holding it; the two that run as
// tasks of their own (the automatic MCP upgrade and the rules write after a
// start) take it themselves, blocking their thread until it is free.
#include <memory>

#include "app_store.hpp"
#include "commands/command_ports.hpp"

namespace qvz::agent_port {

// The port for one command of `app`.
std::shared_ptr<desktop_commands::AgentPort> make(app_store::App& app);

void install();

}  // namespace qvz::agent_port
