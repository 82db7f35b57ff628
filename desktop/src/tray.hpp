#pragma once
// The tray's behaviour, apart from the tray host: its menu, the main-window
// toggle, the navigation of the page, the tooltip text and the dashboard
// navigation. The GTK shell builds the indicator and hands every event here.
//
// Threading: the handlers run on the user-interface thread; the tooltip
// refresh and `show_dashboard` may run on any thread (the shell moves the
// window work to its thread).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_store.hpp"
#include "shell.hpp"
#include "sidecar_manager.hpp"

namespace qvz::tray {

inline constexpr std::string_view kTrayId = "qvz-main-tray";
inline constexpr std::string_view kWindowTitle = "QVZ Desktop — AI 工具的记忆";
inline constexpr std::string_view kInitialTooltip = "QVZ Desktop — AI 工具的记忆";
inline constexpr std::string_view kDashboardTitle = "QVZ 仪表盘 — AI 工具的记忆";

struct MenuItem {
    std::string_view id;     // empty: a separator
    std::string_view label;
};
inline constexpr std::array<MenuItem, 8> kMenu{{
    {"toggle_window", "显示/隐藏主窗口"},
    {"", ""},
    {"settings", "设置"},
    {"switch_project", "切换项目"},
    {"", ""},
    {"about", "关于 QVZ Desktop"},
    {"", ""},
    {"quit", "退出"},
}};

void toggle_main_window(shell::Shell& shell);
void menu_event_handler(shell::Shell& shell, std::string_view id);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class IconEvent { Click, DoubleClick, Enter, Move, Leave };
// Only a left click, on release, toggles the main window.
void icon_click_handler(shell::Shell& shell, IconEvent event, MouseButton button, ButtonState state);

// The tooltip for `agents` connected agents and the listed servers.
std::string tooltip_text(uint32_t agents, const std::vector<sidecar_manager::SidecarProjectStatus>& servers);
// Recomposes the tooltip and sets it; never waits for the manager's lock
// (a busy lock gives the agent-only form).
void refresh_tooltip(app_store::App& app, uint32_t agents);

// Shows the dashboard of the server on `port` in the main window.
std::expected<void, std::string> show_dashboard(shell::Shell& shell, uint16_t port, bool adjust_window);

}  // namespace qvz::tray
