#pragma once
// The AI coding agents the desktop knows by heart: one static, read-only
// table in a fixed order. The adapter registry, the home-folder set, the
// IDE project scan and the rules writer all read it; agent ids are the key
// shared with the dashboard, `wizard.json` and the commands.
//
// On Linux the executable names carry no ".exe"; the other list fields
// (`config_dirs`, `install_paths`, `transport`) describe the agent and are
// consulted by nothing.
//
// Threading: immutable; read from any thread without locking.
#include <optional>
#include <span>
#include <string_view>

namespace qvz::known_agents {

struct AgentDefinition {
    std::string_view id;
    std::string_view name;
    std::string_view icon;
    std::string_view category;  // "ide", "cli", "desktop" or "ai-assistant"
    std::string_view home_dir;  // relative to the home folder (or a placeholder path)
    std::span<const std::string_view> config_dirs;
    std::string_view transport;  // "stdio" or "http"
    std::span<const std::string_view> install_paths;
    std::span<const std::string_view> process_names;
    std::optional<std::string_view> mcp_config_path;
    bool supports_mcp;
};

// The 29 rows in table order.
std::span<const AgentDefinition> KNOWN_AGENTS();

// The row whose id equals `id` byte for byte, or nullptr.
const AgentDefinition* find_agent(std::string_view id);

}  // namespace qvz::known_agents
