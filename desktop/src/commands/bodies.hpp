#pragma once
// The bodies of the page's commands, one function each, grouped by the files
// that define them. Each takes the shared state and its read arguments and
// answers a JSON value or the error text for the page. Internal to the
// commands; the dispatcher's table is the public surface.
#include "commands/dispatcher.hpp"

namespace qvz::desktop_commands::bodies {

// sidecar_commands.cpp
CommandResult get_sidecar_status(CommandState&, const Args&);
CommandResult start_sidecar_for_project(CommandState&, const Args&);
CommandResult cancel_start_sidecar(CommandState&, const Args&);
CommandResult stop_sidecar(CommandState&, const Args&);
CommandResult stop_sidecar_for_project(CommandState&, const Args&);
CommandResult list_sidecar_projects(CommandState&, const Args&);
CommandResult start_sidecar(CommandState&, const Args&);

// llm_commands.cpp
CommandResult get_llm_config(CommandState&, const Args&);
CommandResult save_llm_config(CommandState&, const Args&);
CommandResult clear_llm_config(CommandState&, const Args&);
CommandResult test_llm_connection(CommandState&, const Args&);

// agent_commands.cpp
CommandResult detect_agents(CommandState&, const Args&);
CommandResult detect_installed_agents(CommandState&, const Args&);
CommandResult get_agent_config_guide(CommandState&, const Args&);
CommandResult discover_all_agents(CommandState&, const Args&);
CommandResult configure_agents(CommandState&, const Args&);
CommandResult save_configured_agents(CommandState&, const Args&);
CommandResult scan_ide_projects(CommandState&, const Args&);
CommandResult get_rules_status(CommandState&, const Args&);
CommandResult set_agent_manual_override(CommandState&, const Args&);
CommandResult bulk_apply_agent_overrides(CommandState&, const Args&);
CommandResult get_scan_cache_metadata(CommandState&, const Args&);
CommandResult force_invalidate_scan_cache(CommandState&, const Args&);

// project_commands.cpp
CommandResult get_project_dir(CommandState&, const Args&);
CommandResult set_project_dir(CommandState&, const Args&);
CommandResult pick_project_dir(CommandState&, const Args&);
CommandResult get_wizard_state(CommandState&, const Args&);
CommandResult switch_project(CommandState&, const Args&);
CommandResult reset_wizard(CommandState&, const Args&);
CommandResult mark_complete(CommandState&, const Args&);

// window_commands.cpp
CommandResult open_dashboard_window(CommandState&, const Args&);
CommandResult navigate_main_to_dashboard(CommandState&, const Args&);
CommandResult open_settings(CommandState&, const Args&);
CommandResult update_tray_tooltip(CommandState&, const Args&);
CommandResult verify_setup(CommandState&, const Args&);
CommandResult open_data_dir(CommandState&, const Args&);
CommandResult get_proxy_configuration(CommandState&, const Args&);

}  // namespace qvz::desktop_commands::bodies
