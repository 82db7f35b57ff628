#pragma once
// Agent detection: which AI coding agents are installed, where each keeps
// its global MCP configuration, the MCP server entry each needs, the
// configuration guides of agents that cannot be configured automatically,
// the detected-agent list with the user's corrections and the shortcut
// candidates, and the project folders the editors have below the home
// folder.
//
// Each agent is served by an adapter; the registry puts the four dedicated
// adapters (Trae, Trae CN, Claude Desktop, the generic MCP agent) before
// one table-driven `ShortcutAdapter` per remaining row of `KNOWN_AGENTS`
// (30 in all). Detection reads only the shared scan cache (`scan_cache`);
// it never starts or asks the agents themselves.
//
// The MCP configuration writer (`mcp_config_writer`) and the rules files
// (`rules_files`) are modules of their own; their entry points are named
// here as well so that a caller finds every operation under
// `agent_detector::`.
//
// Threading: adapters and registries are immutable and may be used from
// several threads at once. `detect`, `agent_info`, the tasks and the
// project scans block (the first detection of the day walks the disk): run
// them on blocking worker threads. Log lines go through `agent_log`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/known_agents.hpp"
#include "agents/config_guides.hpp"
#include "agents/mcp_config_writer.hpp"
#include "agents/rules_files.hpp"
#include "agents/scan_cache.hpp"
#include "base/json.hpp"

namespace qvz::agent_detector {

using known_agents::AgentDefinition;
using known_agents::KNOWN_AGENTS;

// --- Searches in shortcut bytes -------------------------------------------
// Detection itself compares whole names (`scan_cache::ShortcutNames`): a
// word search would find "code" in "Claude Code".

// `needle` in `haystack` with only A-Z folded to a-z, at a position whose
// neighbours (where there are any) are neither "_" nor ASCII letters or
// digits. An empty needle is never found.
bool contains_word(std::string_view haystack, std::string_view needle);
// True when one of `names`, lower-cased, is found by `contains_word` in its
// UTF-8 form or else in its UTF-16LE form.
bool contains_any_name(std::string_view bytes, std::span<const std::string_view> names);

// The home folder (USERPROFILE, else HOME) and the "%APPDATA%/" base.
std::optional<std::filesystem::path> user_home_dir();
std::optional<std::filesystem::path> appdata_dir();

// --- Records ----------------------------------------------------------------

struct DetectedAgent {
    std::string id;
    std::string name;
    bool installed = false;
    std::optional<std::string> config_path;
    std::string icon;
    std::string category;
    bool supports_mcp = false;
    bool operator==(const DetectedAgent&) const = default;
};

struct IdeProject {
    std::string path;
    std::string name;
    std::string ide_id;
    std::string ide_name;
    bool operator==(const IdeProject&) const = default;
};

// One record as a JSON object, keys in the order below.
json::Value to_json(const DetectedAgent& agent);
// The compact JSON array of the records, keys in the order id, name,
// installed, config_path, icon, category, supports_mcp.
std::string serialize_agent_list(std::span<const DetectedAgent> agents);
// "[known,candidates]", the answer of `discover_all_agents`.
std::string serialize_agent_lists(std::span<const DetectedAgent> known, std::span<const DetectedAgent> candidates);
// The JSON array of projects, keys path, name, ide_id, ide_name.
json::Value to_json(std::span<const IdeProject> projects);

// --- Adapters -----------------------------------------------------------------

class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;
    // The agent is installed.
    virtual bool detect() const = 0;
    // The agent's global MCP configuration file (it need not exist).
    virtual std::optional<std::filesystem::path> config_path() const = 0;
    // The agent's project folders below the home folder.
    virtual std::vector<IdeProject> discover_projects() const { return scan_projects(); }
    virtual std::vector<IdeProject> scan_projects() const { return {}; }
    // {"mcpServers":{"qvz-memory":{…}}} pointing at the server on `port`.
    virtual json::Value mcp_server_entry(uint16_t port) const = 0;
    // The description with `detect` (run first) and `config_path`.
    virtual DetectedAgent agent_info() const = 0;
};

class AdapterRegistry {
public:
    std::vector<std::shared_ptr<const AgentAdapter>> adapters;
    std::optional<std::string> server_exe_path;
};

// The table-driven adapter of one row (`row` must outlive it).
std::shared_ptr<const AgentAdapter> shortcut_adapter(const AgentDefinition& row);

// The 30 adapters in registry order, `server_exe_path` absent.
AdapterRegistry build_adapter_registry();
// The same with the application state's server executable path.
AdapterRegistry adapter_registry(std::optional<std::string> server_exe_path);

// The first adapter whose `agent_info().id` is `id`, or nullptr. Runs
// `agent_info`, so it may block like detection.
const AgentAdapter* find_adapter(const AdapterRegistry& registry, std::string_view id);

// --- Detection ----------------------------------------------------------------

// The user's corrections: agent id → installed.
using ManualOverrides = std::map<std::string, bool, std::less<>>;

// `agent_info` of every adapter, sorted stably by category rank.
std::vector<DetectedAgent> collect_detected_agents(const AdapterRegistry& registry);
int category_rank(std::string_view category);
// Sets `installed` of every agent that has a correction; silent.
void apply_manual_overrides(std::vector<DetectedAgent>& agents, const ManualOverrides& overrides);
// As above, but only corrections that change a record count: each logs
// "[Agent检测] 手动修正生效: …" (target `qvz_desktop_lib::commands`).
// Answers the number of changed records.
size_t apply_manual_overrides_logged(std::vector<DetectedAgent>& agents, const ManualOverrides& overrides);

// The known agents and the shortcut candidates (corrections not applied).
std::pair<std::vector<DetectedAgent>, std::vector<DetectedAgent>> scan_all_agents(const AdapterRegistry& registry);

// Bodies of the blocking tasks of the detection commands.
std::vector<DetectedAgent> detect_agents_task(const AdapterRegistry& registry, const ManualOverrides& overrides);
std::vector<DetectedAgent> detect_installed_agents_task(const AdapterRegistry& registry,
                                                        const ManualOverrides& overrides);

// Bodies of the rules tasks after a start or a project switch: take the
// agent-state lock through `lock_agent_state` (the returned token is held
// for the whole write and may block until the lock is free), then write
// the global rules files of `ids`. Answer the ids reported as written.
using AgentStateLock = std::function<std::shared_ptr<void>()>;
std::vector<std::string> global_rules_task_on_start(std::vector<std::string> ids,
                                                    const AgentStateLock& lock_agent_state);
std::vector<std::string> global_rules_task_on_switch(std::vector<std::string> ids,
                                                     const AgentStateLock& lock_agent_state);

// --- IDE projects -----------------------------------------------------------------

inline constexpr int kProjectScanDepth = 5;
inline constexpr size_t kProjectScanBudget = 5000;
// Folders below `roots` (depth 5, 5000 counted entries over all roots,
// skip list, links not followed) that hold `marker`; sorted by path,
// duplicates dropped. A root itself is never a project: the home folder
// holds the editors' own global folders, which are named like the markers.
std::vector<IdeProject> scan_projects_below(std::span<const std::filesystem::path> roots, std::string_view marker,
                                            std::string_view ide_id, std::string_view ide_name);
// The roots of the editors' project scans: the home folder.
std::vector<std::filesystem::path> project_scan_roots();

// --- Automatic upgrade after a server start ------------------------------------

// Rewrites the MCP entry of every agent with MCP support whose existing
// configuration still holds an outdated entry (a legacy name, a "command"
// entry, or a URL whose port is not exactly `port`), then refreshes its
// rules file. Agents never configured are left alone. Answers one
// "{id} — MCP 配置已升级为 HTTP 模式" per upgraded agent, in adapter
// order. The caller holds the agent-state lock for the whole run.
std::vector<std::string> auto_upgrade_mcp_configs(const AdapterRegistry& registry, uint16_t port);

// --- The writers, under the names the commands use ---------------------------

using config_guides::config_guide_for;
using mcp_config_writer::write_mcp_config;
using rules_files::compare_versions;
using rules_files::install_global_rules_file;
using rules_files::parse_rules_version;
using rules_files::rules_file_path;
using rules_files::rules_status;
using rules_files::RulesStatus;
using rules_files::write_global_rules_for_agents;
using scan_cache::get_scan_cache;
using scan_cache::invalidate_scan_cache;
using scan_cache::scan_cache_metadata;
using scan_cache::ScanCache;
using scan_cache::ScanCacheMetadata;

}  // namespace qvz::agent_detector
