#pragma once
// What a command body works with: the application state `AppStore` and the
// shell (`app_store::App`), reached through the few operations the commands
// need, each taking one lock of `AppStore` at a time and releasing it before
// anything slow. The sidecar manager and the agent library are reached
// through the ports of `ports.hpp`; `hooks()` decides which implementation a
// command gets (the real parts by default; tests install fakes).
//
// Lock order: the wizard lock before the key store's; never two `AppStore`
// locks at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_store.hpp"
#include "commands/config_wizard.hpp"
#include "commands/guards.hpp"
#include "commands/command_ports.hpp"

namespace qvz::desktop_commands {

// Replaceable parts (tests). Set before commands run; read on every command.
struct Hooks {
    std::function<std::shared_ptr<SidecarControl>(app_store::App&)> sidecars;
    // Called with the agents lock held, on the detector it guards.
    std::function<std::shared_ptr<AgentPort>(app_store::App&, const app_store::AgentDetector&)> agents;
    // Without the agents lock, for reports that must answer while a scan or
    // a configuration write holds it: its detection reads a registry of its
    // own and accepts the newest scan snapshot, however old. Unset: `agents`.
    std::function<std::shared_ptr<AgentPort>(app_store::App&)> report_agents;
    // Shows a folder in the file manager without waiting for it.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
    // The back-off waits of the override and scan-cache commands.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The clock of the rate limits: a test that drives `sleep` must also
    // hold the buckets still, or they refill while a busy machine runs it.
    std::function<std::chrono::steady_clock::time_point()> now;
};
Hooks& hooks();
void reset_hooks();

// `xdg-open file://...`, from an argument vector.
std::expected<void, std::string> open_folder_with_desktop(const std::filesystem::path& dir);
std::string file_uri(const std::filesystem::path& dir);

// The sidecar port over the desktop's sidecar manager, and the agent port
// over the agent library.
std::shared_ptr<SidecarControl> manager_control(app_store::App& app);
std::shared_ptr<AgentPort> library_agents(app_store::App& app, const app_store::AgentDetector& detector);
std::shared_ptr<AgentPort> report_library_agents(app_store::App& app);

class Ctx {
public:
    explicit Ctx(app_store::App& app);

    app_store::App& app;
    std::shared_ptr<SidecarControl> sidecars;
    // The agent port, made on first use: only the commands that touch
    // agents ever wait for the agents lock, which a scan or a configuration
    // write holds for long.
    std::shared_ptr<AgentPort> agents();
    // The agent port for reports: never waits for the agents lock.
    std::shared_ptr<AgentPort> report_agents();

    // The wizard state under its lock (a default state is put in place when
    // start-up had none).
    using WizardLock = guarded::Guarded<std::shared_ptr<config_wizard::WizardConfigState>>::Lock;
    struct Wizard {
        WizardLock lock;
        config_wizard::WizardConfigState& state;
        config_wizard::WizardConfig& config() { return state.config; }
    };
    Wizard wizard();
    // Waits for the wizard lock until `deadline`; nullopt when it passed.
    std::optional<Wizard> wizard_until(std::chrono::steady_clock::time_point deadline);

    using AgentsLock = guarded::Guarded<app_store::AgentDetector>::Lock;
    AgentsLock agents_lock();
    std::optional<AgentsLock> agents_lock_until(std::chrono::steady_clock::time_point deadline);

    // True when the key is refused.
    bool rate_limited(std::string_view key);
    std::optional<uint16_t> current_port() { return app.store.sidecar_port.get(); }
    void set_current_port(std::optional<uint16_t> port) { app.store.sidecar_port.set(port); }
    const CancelFlag& cancel_flag() { return app.store.start_cancel_flag; }
    // The start busy guard, tried without waiting; not owned when held.
    std::unique_lock<std::mutex> try_busy() { return std::unique_lock(app.store.start_lock, std::try_to_lock); }
    // Entry of a start or switch: the held busy guard, with the cancel flag
    // cleared, or the user's refusal text when another one runs or `rate_key`
    // (when given) is refused.
    std::expected<std::unique_lock<std::mutex>, std::string> begin_start(std::optional<std::string_view> rate_key);

    uint32_t connected_agents() { return app.store.connected_agents.get(); }
    void set_connected_agents(uint32_t n) { app.store.connected_agents.set(n); }
    void refresh_tooltip(uint32_t agents);
    std::expected<void, std::string> emit(std::string_view event, const json::Value& payload);
    std::expected<void, std::string> show_dashboard(uint16_t port, bool adjust_window);
    std::optional<std::string> pick_folder();
    std::expected<void, std::string> open_folder(const std::filesystem::path& dir);
    void sleep(std::chrono::milliseconds d);

private:
    void make_agents(const AgentsLock& held);
    std::shared_ptr<AgentPort> agents_;
};

// Serialises the commands' stopping of servers (drain and stop) so that two
// stop commands never work on the same servers.
std::mutex& stop_mutex();

}  // namespace qvz::desktop_commands
