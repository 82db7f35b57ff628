#pragma once
// The global rules files: a Markdown document in each supported agent's own
// rules folder below the user's profile folder that tells the agent to use
// the memory tools. The file carries a version marker and, since this
// release, an end marker, so that a later release can upgrade what an
// earlier one wrote while keeping what the user wrote before and after the
// rules.
//
// The profile folder is `platform::profile_dir()` ($HOME), so tests can
// redirect it. Files are replaced atomically with their mode kept, after a
// backup copy that must succeed. A file that is not UTF-8 text is left
// untouched with an error.
//
// Threading: no lock of its own; synchronous file work, called on blocking
// worker threads (most callers hold the agent-state lock around it).
#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/known_agents.hpp"
#include "base/json.hpp"

namespace qvz::rules_files {

inline constexpr std::string_view kRulesVersion = "0.11.1";
inline constexpr std::string_view kVersionMarker = "<!-- QVZ_RULES_VERSION:";
inline constexpr std::string_view kEndMarker = "<!-- QVZ_RULES_END -->";

// Path of the agent's rules file relative to the profile folder, or nullopt.
std::optional<std::string_view> rules_file_path(std::string_view agent_id);
// The rules content for an agent: front matter, header line, template.
std::string rules_content(std::string_view agent_id);
// The version in a file's text (the marker, else the "QVZ Desktop v"
// prefix), or nullopt.
std::optional<std::string> parse_rules_version(std::string_view text);
// `version` against the current rules version.
std::strong_ordering compare_versions(std::string_view version);

// Creates, appends, upgrades or leaves the agent's rules file. An id
// without a rules location succeeds without touching anything.
std::expected<void, std::string> install_global_rules_file(std::string_view agent_id);
// Installs for every id of the known-agents table among `ids`; answers the
// ids reported as written. Never fails.
std::vector<std::string> write_global_rules_for_agents(std::span<const std::string> ids);

struct RulesStatus {
    std::string tool_id;
    std::string name;
    std::string rules_path;
    bool exists = false;
    std::optional<std::string> version;
    bool needs_update = true;
    std::optional<std::string> last_modified;
};
// Keys tool_id, name, rules_path, exists, version, needs_update,
// last_modified in this order.
json::Value to_json(const RulesStatus& s);

// The report for one table row, or nullopt when it has no rules location.
std::optional<RulesStatus> rules_status(const std::filesystem::path& profile, const known_agents::AgentDefinition& row);

}  // namespace qvz::rules_files
