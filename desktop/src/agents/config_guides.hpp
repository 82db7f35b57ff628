#pragma once
// The Markdown guides (in Chinese) that tell a user how to connect an agent
// by hand when the desktop cannot write its MCP configuration. The guides
// name the default port 3099 literally.
//
// Threading: pure functions over constant data.
#include <optional>
#include <string>
#include <string_view>

namespace qvz::config_guides {

// The guide of `agent_id` (exact, case-sensitive), or nullopt. Independent
// of the known-agents table.
std::optional<std::string> config_guide_for(std::string_view agent_id);

}  // namespace qvz::config_guides
