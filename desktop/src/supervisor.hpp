#pragma once
// The two start-up tasks of the desktop: the server supervisor (find a
// running server, start the global one when the wizard state calls for it,
// then restart servers of the process table that die) and the one-pass
// write of the agents' global rules files.
//
// Both run on threads of their own, report to the page through the shell's
// events and log under "qvz_desktop". The supervisor never holds two of
// `AppStore`'s locks at once and never holds the table's lock across a
// start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_store.hpp"
#include "shutdown_signal.hpp"
#include "sidecar_manager.hpp"

namespace qvz::supervisor {

inline constexpr uint16_t kFirstProbePort = 3099;
inline constexpr uint16_t kLastProbePort = 3198;

struct Options {
    std::chrono::milliseconds heartbeat{10000};
    std::chrono::milliseconds probe_timeout{500};
    std::chrono::seconds auto_start_budget{120};
    uint16_t first_port = kFirstProbePort;
    uint16_t last_port = kLastProbePort;
    // Runs after every heartbeat pass (may be empty): lets a caller see that
    // the supervisor has looked at the table since it changed it.
    std::function<void()> after_beat;
};

// The servers of this product answering on first..last, in port order (all
// probed at once, each within `timeout`).
std::vector<sidecar_manager::SidecarHealth> probe_existing_sidecar(uint16_t first, uint16_t last,
                                                                  std::chrono::milliseconds timeout);

// The clean-up instructions for a stuck old instance.
std::string stale_instance_instructions(const std::string& home_text);

// The whole task: the start-up phase, then the heartbeat until `signal`
// changes. `startup_done` (may be empty) runs when the start-up phase ends.
void sidecar_supervisor_task(app_store::App app, shutdown_signal::Signal& signal, Options options = {},
                             std::function<void()> startup_done = {});

void startup_rules_write_task(app_store::App app);

}  // namespace qvz::supervisor
