// The tray's behaviour as functions: menu, toggle, icon clicks, tooltip and
// the dashboard navigation, against a recording shell.
#include "tray.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"

namespace qvz::test {
namespace {

using tray::ButtonState;
using tray::IconEvent;
using tray::MouseButton;

TEST(Tray, MenuItemsNavigateShowAndFocusInThatOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"settings", "#settings"}, {"about", "#about"}, {"switch_project", "#wizard-switch-project"}};
    for (const auto& [id, hash] : cases) {
        FakeShell s;
        // Starts hidden, so that becoming visible can only come from the handler.
        s.visible = false;
        tray::menu_event_handler(s, id);
        // The list is exact: the page is set before the window appears, and visibility is not
        // queried, since these items always show the window.
        EXPECT_EQ(s.calls, (std::vector<std::string>{"eval:window.location.hash = '" + hash + "'", "show", "focus"}));
        EXPECT_TRUE(s.visible);
        // A failing step does not stop the next one.
        FakeShell f;
        // The fake records a call even when it makes it fail, so all three steps are still
        // counted.
        f.fail_op = "eval";
        tray::menu_event_handler(f, id);
        EXPECT_EQ(f.calls.size(), 3u);
    }
}

TEST(Tray, WithoutMainWindowTheWindowItemsDoNothing) {
    for (const char* id : {"settings", "about", "switch_project", "toggle_window"}) {
        FakeShell s;
        // With no window even the toggle makes no call, not so much as a visibility query.
        s.window = false;
        tray::menu_event_handler(s, id);
        EXPECT_TRUE(s.calls.empty()) << id;
    }
}

TEST(Tray, QuitAsksForExitZeroAndUnknownIdsChangeNothing) {
    FakeShell s;
    tray::menu_event_handler(s, "bogus");
    // -1 is the value the fake holds until an exit is asked for, which tells no request from a
    // request with code 0.
    EXPECT_EQ(s.exit_code, -1);
    EXPECT_TRUE(s.calls.empty());
    tray::menu_event_handler(s, "quit");
    EXPECT_EQ(s.exit_code, 0);
}

TEST(Tray, OnlyALeftClickReleaseToggles) {
    FakeShell s;
    // A click arrives as a press and a release; acting on both would toggle twice and leave the
    // window as it was.
    tray::icon_click_handler(s, IconEvent::Click, MouseButton::Left, ButtonState::Down);
    tray::icon_click_handler(s, IconEvent::Click, MouseButton::Right, ButtonState::Up);
    tray::icon_click_handler(s, IconEvent::Click, MouseButton::Middle, ButtonState::Up);
    tray::icon_click_handler(s, IconEvent::DoubleClick, MouseButton::Left, ButtonState::Up);
    tray::icon_click_handler(s, IconEvent::Enter, MouseButton::Left, ButtonState::Up);
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.calls.empty());
    tray::icon_click_handler(s, IconEvent::Click, MouseButton::Left, ButtonState::Up);
    EXPECT_FALSE(s.visible);
    tray::icon_click_handler(s, IconEvent::Click, MouseButton::Left, ButtonState::Up);
    EXPECT_TRUE(s.visible);
    // Showing the window by toggle ends with the focus, the same as the menu items do.
    EXPECT_EQ(s.calls.back(), "focus");
    // A failing visibility query counts as hidden: the window is shown.
    FakeShell f;
    f.fail_op = "visible";
    // The fake window really is visible, so a handler that ignored the failed query and used the
    // state would hide it.
    f.visible = true;
    tray::toggle_main_window(f);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"visible", "show", "focus"}));
}

TEST(Tray, TooltipTexts) {
    using S = sidecar_manager::SidecarProjectStatus;
    // With no project running the text has a form of its own, without the project count and the
    // lines below it.
    EXPECT_EQ(tray::tooltip_text(0, {}), "QVZ Desktop — 0 个 Agent 已连接");
    std::vector<S> one{{"default", {}, true, 3099, 1}};
    EXPECT_EQ(tray::tooltip_text(2, one), "QVZ Desktop — 2 个 Agent | 1 个项目运行中\ndefault (端口:3099)");
    // The label is the last part of the path. A trailing slash is ignored, so /home/u/beta/ gives
    // beta, and the root, which has no last part, is shown as it is.
    std::vector<S> two{{"/home/u/work/alpha", {}, true, 3100, 1}, {"/home/u/beta/", {}, true, 3101, 2}, {"/", {}, true, 3102, 3}};
    EXPECT_EQ(tray::tooltip_text(1, two),
              "QVZ Desktop — 1 个 Agent | 3 个项目运行中\nalpha (端口:3100)\nbeta (端口:3101)\n/ (端口:3102)");
}

TEST(Tray, RefreshNeverWaitsForABusyTable) {
    FakeShell s;
    app_store::AppStore store("/nonexistent/qvz-sidecar");
    app_store::App app{store, s};
    {
        // The lock is held by the very thread that refreshes, so a refresh that waited for the
        // table would hang here.
        auto held = store.sidecar_manager.lock();
        sidecar_manager::insert_process_entry(*held, "default", sidecar_manager::Child(), 3099, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt);
        tray::refresh_tooltip(app, 4);
    }
    tray::refresh_tooltip(app, 4);
    ASSERT_EQ(s.tooltips.size(), 2u);
    // While the table is busy the tooltip is still set, but as if no project were running, even
    // though the entry is already there. The next refresh puts that right.
    EXPECT_EQ(s.tooltips[0], "QVZ Desktop — 4 个 Agent 已连接");
    EXPECT_EQ(s.tooltips[1], "QVZ Desktop — 4 个 Agent | 1 个项目运行中\ndefault (端口:3099)");
    store.sidecar_manager.lock()->table.clear();
}

TEST(Tray, ShowDashboardAdjustsOnlyWhenAskedAndStopsAtTheFirstFailure) {
    const std::string script =
        "eval:if(window.Wizard&&window.Wizard.showDashboardEmbed){window.Wizard.showDashboardEmbed(3099)}else{window."
        "location.hash='#dashboard'}";
    FakeShell plain;
    plain.visible = false;
    ASSERT_TRUE(tray::show_dashboard(plain, 3099, false));
    // Here the window is shown before the script runs, the reverse of the menu items.
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"show", "focus", script}));

    FakeShell adjust;
    ASSERT_TRUE(tray::show_dashboard(adjust, 3099, true));
    EXPECT_EQ(adjust.calls, (std::vector<std::string>{"show", "focus", script, "size:1200x800", "resizable:true",
                                                      "title:QVZ 仪表盘 — AI 工具的记忆"}));

    const std::vector<std::pair<std::string, std::string>> failures = {{"eval", "显示仪表盘失败: boom"},
                                                                       {"size", "调整窗口大小失败: boom"},
                                                                       {"resizable", "设置可缩放失败: boom"},
                                                                       {"title", "设置标题失败: boom"}};
    // Unlike the menu items, a failing step ends the sequence, and its own message goes in front
    // of the shell's error.
    for (const auto& [op, text] : failures) {
        FakeShell f;
        f.fail_op = op;
        auto r = tray::show_dashboard(f, 3099, true);
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error(), text);
        // The failing call must be the last one recorded, which proves that nothing followed it.
        // Only the beginning is compared, because recorded calls carry their arguments, as in
        // size:1200x800.
        EXPECT_TRUE(f.calls.back().rfind(op, 0) == 0) << op;
    }
    FakeShell none;
    none.window = false;
    // A missing window is not an error: the call succeeds without doing anything.
    EXPECT_TRUE(tray::show_dashboard(none, 3099, true));
    EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace qvz::test
