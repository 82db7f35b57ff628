/*
 * Lets tests drive desktop code without a real window: a test sets the public fields, runs the
 * code and then inspects what was recorded. The window_ operations go through op, which notes each
 * call as a text and decides whether it fails. Events and tooltips are stored separately under a
 * mutex, so they may arrive from another thread.
 */
#pragma once
// A shell that records what the desktop asks of it, with a main window whose
// visibility it tracks and whose operations can be made to fail.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell.hpp"

namespace qvz::test {

class FakeShell final : public shell::Shell {
public:
    bool window = true;
    bool visible = true;
    // Compared as a prefix of the recorded text: "size" fails every resize, "size:800x600" just
    // that one. Empty means nothing fails.
    std::string fail_op;  // the operation that fails ("eval", "size", ...)
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, json::Value>> emitted;
    std::vector<std::string> tooltips;
    int exit_code = -1;
    std::chrono::milliseconds emit_delay{0};  // a page slow to take events

    std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
        // Sleeps before taking the lock, so a slow page does not hold up events() or tooltip
        // changes.
        if (emit_delay.count() > 0) std::this_thread::sleep_for(emit_delay);
        std::lock_guard l(mu_);
        emitted.emplace_back(std::string(event), payload);
        return {};
    }
    void set_tray_tooltip(const std::string& text) override {
        std::lock_guard l(mu_);
        tooltips.push_back(text);
    }
    bool has_main_window() override { return window; }
    std::expected<bool, std::string> window_is_visible() override {
        if (auto r = op("visible"); !r) return std::unexpected(r.error());
        return visible;
    }
    std::expected<void, std::string> window_show() override {
        // Set before op runs, so visible changes even when the show is made to fail.
        visible = true;
        return op("show");
    }
    std::expected<void, std::string> window_hide() override {
        visible = false;
        return op("hide");
    }
    std::expected<void, std::string> window_focus() override { return op("focus"); }
    std::expected<void, std::string> window_eval(const std::string& script) override { return op("eval:" + script); }
    std::expected<void, std::string> window_set_size(int w, int h) override {
        return op("size:" + std::to_string(w) + "x" + std::to_string(h));
    }
    std::expected<void, std::string> window_set_resizable(bool r) override {
        return op(std::string("resizable:") + (r ? "true" : "false"));
    }
    std::expected<void, std::string> window_set_title(const std::string& t) override { return op("title:" + t); }
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    void request_exit(int code) override { exit_code = code; }

    // Returns copies of the payloads in order of arrival, so the caller can go on using them while
    // more events come in.
    std::vector<json::Value> events(std::string_view name) {
        std::lock_guard l(mu_);
        std::vector<json::Value> out;
        for (const auto& [n, p] : emitted)
            if (n == name) out.push_back(p);
        return out;
    }

private:
    std::expected<void, std::string> op(const std::string& name) {
        // Recorded before the failure check, so failed attempts are listed too.
        calls.push_back(name);
        if (!fail_op.empty() && name.rfind(fail_op, 0) == 0) return std::unexpected(std::string("boom"));
        return {};
    }
    std::mutex mu_;
};

}  // namespace qvz::test
