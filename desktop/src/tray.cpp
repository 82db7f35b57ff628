/*
 * Turns tray menu ids and icon clicks into calls on the shell. Settings, about and project
 * switching share one path that sets the page's location hash and then brings the window up, while
 * the toggle item and a left click meet in the same toggle. The tooltip text is composed from a
 * snapshot of the server list. Only the dashboard path hands shell failures back to its caller.
 */
#include "tray.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "desktop_log.hpp"

namespace qvz::tray {
namespace {

namespace dlog = desktop_log;

// Trailing slashes go first, as a path ending in one has an empty filename: "/home/u/app/" gives
// "app". For "/" the filename stays empty and the key itself is returned.
std::string display_name(const std::string& key) {
    std::string k = key;
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    std::string name = std::filesystem::path(k).filename().string();
    return name.empty() ? key : name;
}

// The hash lands unescaped between single quotes in the script, so it must hold no quote or
// backslash; the callers here pass fixed literals.
void navigate(shell::Shell& shell, std::string_view hash) {
    if (!shell.has_main_window()) return;
    (void)shell.window_eval(fmt::format("window.location.hash = '{}'", hash));
    (void)shell.window_show();
    (void)shell.window_focus();
}

}  // namespace

void toggle_main_window(shell::Shell& shell) {
    if (!shell.has_main_window()) return;
    auto visible = shell.window_is_visible();
    // A visibility query without a value counts as hidden, so the click still brings the window
    // up.
    if (visible && *visible) {
        (void)shell.window_hide();
        dlog::info(dlog::kTray, "主窗口已隐藏");
        return;
    }
    (void)shell.window_show();
    (void)shell.window_focus();
    dlog::info(dlog::kTray, "主窗口已显示");
}

void menu_event_handler(shell::Shell& shell, std::string_view id) {
    if (id == "quit") {
        dlog::info(dlog::kTray, "用户从托盘菜单退出");
        shell.request_exit(0);
    } else if (id == "settings") {
        navigate(shell, "#settings");
    } else if (id == "about") {
        navigate(shell, "#about");
    } else if (id == "switch_project") {
        navigate(shell, "#wizard-switch-project");
    } else if (id == "toggle_window") {
        toggle_main_window(shell);
    } else {
        dlog::warn(dlog::kTray, fmt::format("未知托盘菜单项: {}", id));
    }
}

void icon_click_handler(shell::Shell& shell, IconEvent event, MouseButton button, ButtonState state) {
    if (event == IconEvent::Click && button == MouseButton::Left && state == ButtonState::Up) toggle_main_window(shell);
}

std::string tooltip_text(uint32_t agents, const std::vector<sidecar_manager::SidecarProjectStatus>& servers) {
    if (servers.empty()) return fmt::format("QVZ Desktop — {} 个 Agent 已连接", agents);
    std::string out = fmt::format("QVZ Desktop — {} 个 Agent | {} 个项目运行中", agents, servers.size());
    for (const auto& s : servers) out += fmt::format("\n{} (端口:{})", display_name(s.project_dir), s.port);
    return out;
}

void refresh_tooltip(app_store::App& app, uint32_t agents) {
    std::vector<sidecar_manager::SidecarProjectStatus> snapshot;
    // The lock result lives only for this if statement, so the manager is released before the
    // shell is called.
    if (auto m = app.store.sidecar_manager.try_lock()) snapshot = sidecar_manager::list_project_sidecars(**m);
    app.shell.set_tray_tooltip(tooltip_text(agents, snapshot));
}

std::expected<void, std::string> show_dashboard(shell::Shell& shell, uint16_t port, bool adjust_window) {
    // A missing window is logged but returned as success, so the result alone does not prove that
    // the dashboard is on screen.
    if (!shell.has_main_window()) {
        dlog::error(dlog::kTray, "主窗口不存在，无法打开仪表盘");
        return {};
    }
    (void)shell.window_show();
    (void)shell.window_focus();
    // Doubled braces are fmt's escape for literal ones. A page without the embed function falls
    // back to the hash, which carries no port.
    const std::string script = fmt::format(
        "if(window.Wizard&&window.Wizard.showDashboardEmbed){{window.Wizard.showDashboardEmbed({})}}else{{window."
        "location.hash='#dashboard'}}",
        port);
    if (auto r = shell.window_eval(script); !r) return std::unexpected(fmt::format("显示仪表盘失败: {}", r.error()));
    // The first failure ends the sequence and nothing is rolled back: if the title fails, the
    // window is already 1200x800 and resizable.
    if (adjust_window) {
        if (auto r = shell.window_set_size(1200, 800); !r)
            return std::unexpected(fmt::format("调整窗口大小失败: {}", r.error()));
        if (auto r = shell.window_set_resizable(true); !r)
            return std::unexpected(fmt::format("设置可缩放失败: {}", r.error()));
        if (auto r = shell.window_set_title(std::string(kDashboardTitle)); !r)
            return std::unexpected(fmt::format("设置标题失败: {}", r.error()));
    }
    dlog::info(dlog::kTray,
               fmt::format("仪表盘已在主窗口 iframe 中显示 (port={}, adjust_window={})", port, adjust_window));
    return {};
}

}  // namespace qvz::tray
