#pragma once
// What the desktop's code needs of the window shell: events to the page, the
// tray tooltip, the main window (labelled "main") and the exit request. The
// GTK shell implements it on top of GTK and WebKit; the headless driver
// implements it without a window (events and tooltips become JSON lines).
//
// Threading: every member may be called from any thread; window operations
// are carried out on the user-interface thread and the call waits for them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::shell {

class Shell {
public:
    virtual ~Shell() = default;

    // Sends the event to every page; an error text when it cannot be sent.
    virtual std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) = 0;
    // Sets the tray icon's tooltip; nothing happens without a tray.
    virtual void set_tray_tooltip(const std::string& text) = 0;

    // The main window: each operation fails with an error text when there is
    // no such window any more.
    virtual bool has_main_window() = 0;
    virtual std::expected<bool, std::string> window_is_visible() = 0;
    virtual std::expected<void, std::string> window_show() = 0;
    virtual std::expected<void, std::string> window_hide() = 0;
    virtual std::expected<void, std::string> window_focus() = 0;
    // Hands the script to the page (not awaited).
    virtual std::expected<void, std::string> window_eval(const std::string& script) = 0;
    virtual std::expected<void, std::string> window_set_size(int width, int height) = 0;
    virtual std::expected<void, std::string> window_set_resizable(bool resizable) = 0;
    virtual std::expected<void, std::string> window_set_title(const std::string& title) = 0;

    // The folder-selection dialog; nullopt when cancelled or impossible.
    virtual std::optional<std::string> pick_folder() = 0;
    // Ends the event loop with this exit code.
    virtual void request_exit(int code) = 0;
};

}  // namespace qvz::shell
