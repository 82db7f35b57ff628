#pragma once
// The bodies of the page's commands, one function each, grouped by the files
// that define them. Each takes the shared state and its read arguments and
// answers a JSON value or the error text for the page. Internal to the
// commands; the dispatcher's table is the public surface.
#include "commands/dispatcher.hpp"

namespace qvz::desktop_commands::bodies {

// sidecar_commands.cpp
// The desktop's own server as far as it can be verified now: its port, or
// the page's text of why there is none.
struct VerifiedServer {
    std::optional<uint16_t> port;
    std::string message;
};
VerifiedServer verified_server(Ctx&);
CommandResult get_verified_server(Ctx&, const Args&);
CommandResult get_sidecar_status(Ctx&, const Args&);
CommandResult start_sidecar_for_project(Ctx&, const Args&);
CommandResult cancel_start_sidecar(Ctx&, const Args&);
CommandResult stop_sidecar(Ctx&, const Args&);
CommandResult stop_sidecar_for_project(Ctx&, const Args&);
CommandResult list_sidecar_projects(Ctx&, const Args&);
CommandResult start_sidecar(Ctx&, const Args&);

// llm_commands.cpp
CommandResult get_llm_config(Ctx&, const Args&);
CommandResult save_llm_config(Ctx&, const Args&);
CommandResult clear_llm_config(Ctx&, const Args&);
CommandResult test_llm_connection(Ctx&, const Args&);

// agent_commands.cpp
CommandResult detect_agents(Ctx&, const Args&);
CommandResult detect_installed_agents(Ctx&, const Args&);
CommandResult get_agent_config_guide(Ctx&, const Args&);
CommandResult discover_all_agents(Ctx&, const Args&);
CommandResult configure_agents(Ctx&, const Args&);
CommandResult save_configured_agents(Ctx&, const Args&);
CommandResult scan_ide_projects(Ctx&, const Args&);
CommandResult get_rules_status(Ctx&, const Args&);
CommandResult set_agent_manual_override(Ctx&, const Args&);
CommandResult bulk_apply_agent_overrides(Ctx&, const Args&);
CommandResult get_scan_cache_metadata(Ctx&, const Args&);
CommandResult force_invalidate_scan_cache(Ctx&, const Args&);

// project_commands.cpp
CommandResult get_project_dir(Ctx&, const Args&);
CommandResult set_project_dir(Ctx&, const Args&);
CommandResult pick_project_dir(Ctx&, const Args&);
CommandResult get_wizard_state(Ctx&, const Args&);
CommandResult switch_project(Ctx&, const Args&);
CommandResult reset_wizard(Ctx&, const Args&);
CommandResult mark_complete(Ctx&, const Args&);

// window_commands.cpp
CommandResult open_dashboard_window(Ctx&, const Args&);
CommandResult navigate_main_to_dashboard(Ctx&, const Args&);
CommandResult open_settings(Ctx&, const Args&);
CommandResult update_tray_tooltip(Ctx&, const Args&);
CommandResult verify_setup(Ctx&, const Args&);
CommandResult open_data_dir(Ctx&, const Args&);
CommandResult get_proxy_configuration(Ctx&, const Args&);
CommandResult get_api_token(Ctx&, const Args&);

}  // namespace qvz::desktop_commands::bodies
