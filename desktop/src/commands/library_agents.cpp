// The agent port over the agent library (`agent_detector`), and the
// desktop ports that start-up and the supervisor read of it.
#include <fmt/format.h>

#include "agents/agent_detector.hpp"
#include "agents/scan_cache.hpp"
#include "commands/context.hpp"
#include "ports.hpp"

namespace qvz::desktop_commands {
namespace {

namespace ad = agent_detector;

// Keeps the order and length of the library's list; an empty list gives an empty vector.
std::vector<json::Value> records(const std::vector<ad::DetectedAgent>& list) {
    std::vector<json::Value> out;
    out.reserve(list.size());
    for (const auto& a : list) out.push_back(ad::to_json(a));
    return out;
}

ad::ManualOverrides overrides_of(const std::map<std::string, bool>& m) { return ad::ManualOverrides(m.begin(), m.end()); }

// The registry stored in the application state when the command started.
// The commands hold the agents lock around the calls that need it; the two
// post-start tasks take it themselves (`detector`).
class LibraryAgents final : public AgentPort {
public:
    // `registry` may be null: a registry built without a server path then takes its place, so the
    // methods below use `registry_` unchecked. `detector` gets no such replacement and has to be
    // non-null, because the post-start tasks lock through it.
    LibraryAgents(std::shared_ptr<ad::AdapterRegistry> registry,
                  std::shared_ptr<guarded::Guarded<app_store::AgentDetector>> detector, bool accept_older = false)
        : registry_(registry ? std::move(registry) : std::make_shared<ad::AdapterRegistry>(ad::adapter_registry({}))),
          detector_(std::move(detector)),
          accept_older_(accept_older) {}

    std::vector<json::Value> detect_agents(const std::map<std::string, bool>& overrides) override {
        return records(ad::detect_agents_task(fresh(), overrides_of(overrides)));
    }
    std::vector<json::Value> detect_installed_agents(const std::map<std::string, bool>& overrides) override {
        return records(ad::detect_installed_agents_task(fresh(), overrides_of(overrides)));
    }
    std::pair<std::vector<json::Value>, std::vector<json::Value>> scan_all_agents() override {
        auto [known, candidates] = ad::scan_all_agents(fresh());
        return {records(known), records(candidates)};
    }
    std::optional<std::string> config_guide_for(const std::string& id) override { return ad::config_guide_for(id); }
    // Asks the adapters of the stored registry, not a fresh one as the detection methods do, and
    // takes no manual overrides: `installed` is what the adapter itself reports.
    std::vector<AgentInfo> agents() override {
        std::optional<scan_cache::AcceptOlderSnapshot> older;
        // `older` is held but not read: it lives until the function returns and so covers each
        // `agent_info` call of the loop. Without `accept_older_` it stays empty.
        if (accept_older_) older.emplace();
        std::vector<AgentInfo> out;
        for (const auto& a : registry_->adapters) {
            ad::DetectedAgent info = a->agent_info();
            out.push_back({info.id, info.name, info.installed, info.supports_mcp});
        }
        return out;
    }
    std::optional<std::string> server_exe_path() override { return registry_->server_exe_path; }
    // An id without an adapter gives an empty object, not an error.
    json::Value mcp_server_entry(const std::string& id, uint16_t port) override {
        const ad::AgentAdapter* a = ad::find_adapter(*registry_, id);
        return a ? a->mcp_server_entry(port) : json::Value::object();
    }
    std::optional<std::filesystem::path> config_path(const std::string& id) override {
        const ad::AgentAdapter* a = ad::find_adapter(*registry_, id);
        return a ? a->config_path() : std::nullopt;
    }
    std::expected<void, std::string> write_mcp_config(const std::filesystem::path& path,
                                                      const json::Value& entry) override {
        return ad::write_mcp_config(path, entry);
    }
    std::expected<void, std::string> install_global_rules_file(const std::string& id) override {
        return ad::install_global_rules_file(id);
    }
    // Takes the names from the typed records, where the base class goes through JSON. If an id
    // came twice, the later name would win.
    std::map<std::string, std::string> display_names() override {
        std::map<std::string, std::string> names;
        for (const auto& a : ad::collect_detected_agents(fresh())) names[a.id] = a.name;
        return names;
    }
    // An id without an adapter gives an empty list. The projects are converted as one JSON array
    // and its elements returned, so their shape stays that of the library's `to_json`.
    std::vector<json::Value> discover_projects(const std::string& ide_id) override {
        const ad::AgentAdapter* a = ad::find_adapter(*registry_, ide_id);
        if (!a) return {};
        const std::vector<ad::IdeProject> found = a->discover_projects();
        json::Value arr = ad::to_json(found);
        return arr.get_array();
    }
    std::vector<std::string> known_agent_ids() override {
        std::vector<std::string> ids;
        for (const auto& row : ad::KNOWN_AGENTS()) ids.emplace_back(row.id);
        return ids;
    }
    // Empty has two causes: the id is not in the known-agents table, or the library has no rules
    // status for that row under `profile`.
    std::optional<json::Value> rules_status(const std::filesystem::path& profile, const std::string& id) override {
        const auto* row = known_agents::find_agent(id);
        if (!row) return std::nullopt;
        auto st = ad::rules_status(profile, *row);
        if (!st) return std::nullopt;
        return rules_files::to_json(*st);
    }
    // Reports only how many entries the library returned; this implementation does not produce the
    // error side of the result.
    std::expected<size_t, std::string> write_global_rules_for_agents(const std::vector<std::string>& ids) override {
        return ad::write_global_rules_for_agents(ids).size();
    }
    // The local `lock` lives until the return, so the agents lock covers the whole upgrade.
    std::expected<std::vector<std::string>, std::string> auto_upgrade_mcp_configs(uint16_t port) override {
        auto lock = detector_->lock();
        return ad::auto_upgrade_mcp_configs(*registry_, port);
    }
    std::expected<size_t, std::string> global_rules_task_on_start(const std::vector<std::string>& ids) override {
        auto detector = detector_;
        // The library receives a way to take the lock, not the lock itself, and so decides when to
        // call it. A `shared_ptr<void>` still runs the right destructor: dropping the last copy
        // destroys the lock. The detector pointer is captured by value, so the guarded object
        // lives as long as the callback.
        return ad::global_rules_task_on_start(ids, [detector]() -> std::shared_ptr<void> {
                   return std::make_shared<guarded::Guarded<app_store::AgentDetector>::Lock>(detector->lock());
               }).size();
    }
    uint64_t scan_cache_timestamp_ms() override { return ad::scan_cache_metadata().timestamp_ms; }
    bool scanned() override { return scan_cache::has_snapshot(); }
    uint64_t invalidate_scan_cache() override { return ad::invalidate_scan_cache(); }

private:
    // Detection builds a registry of its own, as the page's commands do.
    ad::AdapterRegistry fresh() const { return ad::adapter_registry(registry_->server_exe_path); }

    std::shared_ptr<ad::AdapterRegistry> registry_;
    std::shared_ptr<guarded::Guarded<app_store::AgentDetector>> detector_;
    bool accept_older_ = false;
};

// The variable exists for its initialiser, which fills hooks of `desktop_ports` during static
// initialisation. The order across source files is not fixed, so a static initialiser elsewhere
// must not rely on these hooks.
const bool kInstalled = [] {
    auto& p = desktop_ports::ports();
    p.build_adapter_registry = [](const std::optional<std::string>& exe) {
        return std::make_shared<ad::AdapterRegistry>(ad::adapter_registry(exe));
    };
    // The pointer is borrowed, and a null one gives an empty list.
    p.installed_agent_ids = [](ad::AdapterRegistry* registry) {
        std::vector<std::string> ids;
        if (!registry) return ids;
        for (const auto& a : registry->adapters) {
            ad::DetectedAgent info = a->agent_info();
            if (info.installed) ids.push_back(info.id);
        }
        return ids;
    };
    p.write_global_rules_for_agents =
        [](const std::vector<std::string>& ids) -> std::expected<std::vector<std::string>, std::string> {
        return ad::write_global_rules_for_agents(ids);
    };
    return true;
}();

}  // namespace

// Shares the registry that `detector` holds at this moment; if another is stored there later, this
// port goes on with the one it has.
std::shared_ptr<AgentPort> library_agents(app_store::App& app, const app_store::AgentDetector& detector) {
    return std::make_shared<LibraryAgents>(detector.registry, app.store.agent_detector);
}

// Passes no registry, so the constructor builds one, and turns on `accept_older_`.
std::shared_ptr<AgentPort> report_library_agents(app_store::App& app) {
    return std::make_shared<LibraryAgents>(nullptr, app.store.agent_detector, true);
}

}  // namespace qvz::desktop_commands
