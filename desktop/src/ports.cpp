/*
 * Holds one process-wide table of functions through which the desktop reaches its features, filled
 * with neutral defaults, together with the basic way to start a server. ports() hands out the
 * table by reference, so entries can be replaced. basic_start_sidecar settles on a server already
 * running for the project, then on a matching one answering at the port, and only then spawns a
 * new one.
 */
#include "ports.hpp"

#include <fmt/format.h>

#include "desktop_log.hpp"

namespace qvz::desktop_ports {
namespace {

namespace sm = sidecar_manager;

Ports make_defaults() {
    Ports p;
    // Still calls the reply, since callers may be waiting for it: "foo" is answered with "Command
    // foo not found".
    p.dispatch = [](app_store::App&, std::string_view name, const json::Value&, Reply reply) {
        reply(std::unexpected(fmt::format("Command {} not found", name)));
    };
    p.start_sidecar_body = &basic_start_sidecar;
    // Success with a null pointer, so callers must be ready for an absent wizard state.
    p.load_wizard_state = []() -> std::expected<std::shared_ptr<config_wizard::WizardConfigState>, std::string> {
        return nullptr;
    };
    p.wizard_facts = [](const config_wizard::WizardConfigState*) { return WizardFacts{}; };
    p.record_rules_written = [](config_wizard::WizardConfigState&,
                                std::vector<std::string>) -> std::expected<void, std::string> { return {}; };
    p.make_rate_limiter = [] { return std::shared_ptr<desktop_commands::RateLimiter>(); };
    p.prune_rate_limiter = [](desktop_commands::RateLimiter&) { return std::pair<size_t, size_t>{0, 0}; };
    p.build_adapter_registry = [](const std::optional<std::string>&) {
        return std::shared_ptr<agent_detector::AdapterRegistry>();
    };
    p.installed_agent_ids = [](agent_detector::AdapterRegistry*) { return std::vector<std::string>{}; };
    p.write_global_rules_for_agents =
        [](const std::vector<std::string>&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{};
    };
    return p;
}

}  // namespace

Ports& ports() {
    // Created on first use, which the language makes thread-safe. Later changes to entries take no
    // lock, so replace them before other threads use the table.
    static Ports p = make_defaults();
    return p;
}

std::expected<uint16_t, std::string> basic_start_sidecar(app_store::App& app, std::optional<std::string> src_dir,
                                                         std::optional<uint16_t> port,
                                                         std::optional<uint32_t> multi_window) {
    auto& store = app.store;
    // Held until return, so one start runs at a time; a second caller gets the busy text at once
    // instead of queueing.
    std::unique_lock busy(store.start_lock, std::try_to_lock);
    if (!busy.owns_lock()) return std::unexpected(std::string(kBusyText));
    // Cleared only under the start lock; earlier, it could erase a cancellation meant for a start
    // still in progress.
    store.start_cancel_flag->store(false);
    const std::string key = src_dir.value_or("default");
    const uint16_t chosen = port.value_or(sm::kDefaultPort);
    std::string exe;
    {
        auto m = store.sidecar_manager.lock();
        // The project's running server wins over the requested port: if it listens on 9001 and
        // 9002 is asked for, 9001 is returned.
        if (auto p = sm::find_running_for_project(*m, key)) {
            // Released before the port is stored, so the two locks are never held together.
            m.unlock();
            store.sidecar_port.set(*p);
            return *p;
        }
        exe = m->exe_path;
    }
    // Waits up to two seconds without the manager's lock. No health answer means carrying on to
    // the spawn.
    if (auto h = sm::probe_health(chosen, std::chrono::milliseconds(2000))) {
        if (sm::health_matches_project(*h, src_dir, std::nullopt)) {
            store.sidecar_port.set(chosen);
            return chosen;
        }
        return std::unexpected(std::string("端口已被其他 QVZ 服务占用，请先停止现有服务再启动。"));
    }
    sm::SpawnRequest req;
    req.cancel_flag = store.start_cancel_flag;
    req.src_dir = src_dir;
    req.port = chosen;
    req.multi_window = multi_window;
    shell::Shell& sh = app.shell;
    // Progress is only informative, so a failed emit does not stop the start.
    req.progress = [&sh](const sm::StartProgress& p) { (void)sh.emit("sidecar-start-progress", p.to_json()); };
    auto r = sm::spawn_and_wait(exe, key, std::move(req));
    if (!r) return std::unexpected(sm::start_error_message(r.error()));
    // The port comes from the result and may differ from the one requested. A failed start has
    // returned by now, leaving the manager's entries and the stored port unchanged.
    const uint16_t got = r->port;
    {
        auto m = store.sidecar_manager.lock();
        sm::insert_process_entry(*m, key, std::move(r->child), got, src_dir, multi_window, std::nullopt, std::nullopt);
    }
    store.sidecar_port.set(got);
    return got;
}

}  // namespace qvz::desktop_ports
