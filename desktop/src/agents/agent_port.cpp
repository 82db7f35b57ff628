/*
 * Connects the agent library to the commands and desktop ports through one adapter class and a set
 * of installed callbacks. A static initializer calls install, which sets the log sink, the port
 * callbacks and the commands' agent hook. From then on the hook builds a port per call, and that
 * port holds the shared detector state plus an adapter registry of its own. Requests go from the
 * port to the library, and results come back as JSON values, plain structs or strings.
 */
#include "agents/agent_port.hpp"

#include "agents/agent_detector.hpp"
#include "agents/agent_log.hpp"
#include "commands/context.hpp"
#include "desktop_log.hpp"
#include "ports.hpp"

namespace qvz::agent_port {

namespace ad = agent_detector;
using desktop_commands::AgentInfo;

namespace {

std::vector<json::Value> as_json(const std::vector<ad::DetectedAgent>& list) {
    std::vector<json::Value> out;
    out.reserve(list.size());
    for (const auto& a : list) out.push_back(ad::to_json(a));
    return out;
}

ad::ManualOverrides overrides_of(const std::map<std::string, bool>& m) { return {m.begin(), m.end()}; }

class LibraryPort final : public desktop_commands::AgentPort {
public:
    // Reads the server path through the detector once and builds the registry from it, so a later
    // change of that path does not rebuild the registry of a port that already exists.
    explicit LibraryPort(app_store::App& app)
        : detector_(app.store.agent_detector), registry_(ad::adapter_registry(detector_->get().server_exe_path)) {}

    std::vector<json::Value> detect_agents(const std::map<std::string, bool>& overrides) override {
        return as_json(ad::detect_agents_task(registry_, overrides_of(overrides)));
    }
    std::vector<json::Value> detect_installed_agents(const std::map<std::string, bool>& overrides) override {
        return as_json(ad::detect_installed_agents_task(registry_, overrides_of(overrides)));
    }
    std::pair<std::vector<json::Value>, std::vector<json::Value>> scan_all_agents() override {
        auto [known, candidates] = ad::scan_all_agents(registry_);
        return {as_json(known), as_json(candidates)};
    }
    std::optional<std::string> config_guide_for(const std::string& id) override { return ad::config_guide_for(id); }
    // Lists every adapter in registry order, including those not installed, which are told apart
    // by the installed flag.
    std::vector<AgentInfo> agents() override {
        std::vector<AgentInfo> out;
        for (const auto& a : registry_.adapters) {
            ad::DetectedAgent d = a->agent_info();
            out.push_back(AgentInfo{d.id, d.name, d.installed, d.supports_mcp});
        }
        return out;
    }
    std::optional<std::string> server_exe_path() override { return registry_.server_exe_path; }
    json::Value mcp_server_entry(const std::string& id, uint16_t port) override {
        const ad::AgentAdapter* a = ad::find_adapter(registry_, id);
        // An unknown id gives an empty JSON object rather than an error, so callers must check for
        // one before writing the entry anywhere.
        return a ? a->mcp_server_entry(port) : json::Value::object();
    }
    std::optional<std::filesystem::path> config_path(const std::string& id) override {
        const ad::AgentAdapter* a = ad::find_adapter(registry_, id);
        return a ? a->config_path() : std::nullopt;
    }
    std::expected<void, std::string> write_mcp_config(const std::filesystem::path& path,
                                                      const json::Value& entry) override {
        return ad::write_mcp_config(path, entry);
    }
    std::expected<void, std::string> install_global_rules_file(const std::string& id) override {
        return ad::install_global_rules_file(id);
    }
    std::map<std::string, std::string> display_names() override {
        std::map<std::string, std::string> out;
        // emplace keeps the first name when an id occurs twice.
        for (const auto& a : ad::collect_detected_agents(registry_)) out.emplace(a.id, a.name);
        return out;
    }
    std::vector<json::Value> discover_projects(const std::string& ide_id) override {
        const ad::AgentAdapter* a = ad::find_adapter(registry_, ide_id);
        if (a == nullptr) return {};
        std::vector<json::Value> out;
        json::Value arr = ad::to_json(a->discover_projects());
        // Moves the elements out of the local array, which is discarded right after, instead of
        // copying each JSON tree.
        for (json::Value& p : arr.get_array()) out.push_back(std::move(p));
        return out;
    }
    std::vector<std::string> known_agent_ids() override {
        std::vector<std::string> out;
        for (const auto& row : ad::KNOWN_AGENTS()) out.emplace_back(row.id);
        return out;
    }
    std::optional<json::Value> rules_status(const std::filesystem::path& profile, const std::string& id) override {
        const known_agents::AgentDefinition* row = known_agents::find_agent(id);
        // An id without a row and a row without a status both end as nullopt, so the caller cannot
        // tell them apart.
        if (row == nullptr) return std::nullopt;
        auto st = ad::rules_status(profile, *row);
        if (!st) return std::nullopt;
        return rules_files::to_json(*st);
    }
    std::expected<size_t, std::string> write_global_rules_for_agents(const std::vector<std::string>& ids) override {
        return ad::write_global_rules_for_agents(ids).size();
    }
    std::expected<std::vector<std::string>, std::string> auto_upgrade_mcp_configs(uint16_t port) override {
        // The lock lives until the function returns and so covers the whole upgrade.
        auto lock = detector_->lock();
        return ad::auto_upgrade_mcp_configs(registry_, port);
    }
    std::expected<size_t, std::string> global_rules_task_on_start(const std::vector<std::string>& ids) override {
        // The lambda captures this local copy of the shared pointer instead of the port, so the
        // callback keeps the detector alive by itself. The library decides when to call it. The
        // returned shared_ptr<void> hides the lock type but still destroys a real Lock, which
        // frees the detector once the last copy is gone.
        auto detector = detector_;
        return ad::global_rules_task_on_start(ids, [detector]() -> std::shared_ptr<void> {
                   return std::make_shared<app_store::Guarded<app_store::AgentDetector>::Lock>(detector->lock());
               })
            .size();
    }
    uint64_t scan_cache_timestamp_ms() override { return ad::scan_cache_metadata().timestamp_ms; }
    uint64_t invalidate_scan_cache() override { return ad::invalidate_scan_cache(); }

private:
    // Must stay declared before registry_: members are initialised in declaration order, and the
    // initializer of registry_ reads through this pointer.
    std::shared_ptr<app_store::Guarded<app_store::AgentDetector>> detector_;
    ad::AdapterRegistry registry_;
};

desktop_log::Level log_level(agent_log::Level l) {
    switch (l) {
        case agent_log::Level::Error: return desktop_log::Level::Error;
        case agent_log::Level::Warn: return desktop_log::Level::Warn;
        case agent_log::Level::Info: return desktop_log::Level::Info;
        case agent_log::Level::Debug: return desktop_log::Level::Debug;
    }
    // Reached only by a value outside the enumerators, which is then logged as Info.
    return desktop_log::Level::Info;
}

// The constant exists for the side effect of its initializer; its value carries no information.
const bool kInstalled = [] {
    install();
    return true;
}();

}  // namespace

std::shared_ptr<desktop_commands::AgentPort> make(app_store::App& app) { return std::make_shared<LibraryPort>(app); }

// Each step assigns a callback, so a second call puts the same set in place again.
void install() {
    agent_log::set_sink([](agent_log::Level l, std::string_view target, std::string_view message) {
        desktop_log::log(log_level(l), target, message);
    });
    auto& p = desktop_ports::ports();
    p.build_adapter_registry = [](const std::optional<std::string>& exe) {
        return std::make_shared<ad::AdapterRegistry>(ad::adapter_registry(exe));
    };
    p.installed_agent_ids = [](ad::AdapterRegistry* registry) {
        // Declared outside the if because registry may point to it for the rest of the function. A
        // null argument means a registry is built for this call; otherwise the caller's registry
        // is used and stays the caller's.
        ad::AdapterRegistry fresh;
        if (registry == nullptr) {
            fresh = ad::build_adapter_registry();
            registry = &fresh;
        }
        std::vector<std::string> ids;
        for (const auto& a : registry->adapters) {
            ad::DetectedAgent d = a->agent_info();
            // With three adapters of which the first and third report installed, the result holds
            // those two ids in that order.
            if (d.installed) ids.push_back(d.id);
        }
        return ids;
    };
    p.write_global_rules_for_agents =
        [](const std::vector<std::string>& ids) -> std::expected<std::vector<std::string>, std::string> {
        return ad::write_global_rules_for_agents(ids);
    };
    desktop_commands::hooks().agents = [](app_store::App& app) { return make(app); };
}

}  // namespace qvz::agent_port
