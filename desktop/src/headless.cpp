/*
 * Feeds commands read as JSON lines from standard input to the same dispatcher the page uses, and
 * writes answers, events and tooltips as lines on standard output. run() checks each line, counts
 * it as pending and dispatches it with a reply that prints the answer and lowers the count.
 * Answers may come from other threads and in another order than the commands, so callers match
 * them by id. When input ends, run() waits for the count to reach zero and leaves through _exit.
 */
#include "headless.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_startup.hpp"
#include "ports.hpp"
#include "shutdown_signal.hpp"
#include "supervisor.hpp"

namespace qvz::headless {
namespace {

// Replies, events and tooltips can come from several threads; the lock covers the write and the
// flush, so lines never mix.
class Output {
public:
    void line(const json::Value& v) {
        std::string s = json::to_string(v);
        s.push_back('\n');
        std::lock_guard l(mu_);
        std::fwrite(s.data(), 1, s.size(), stdout);
        // A piped standard output is block-buffered, so without the flush a reader waiting for an
        // answer could hang.
        std::fflush(stdout);
    }

private:
    std::mutex mu_;
};

class HeadlessShell final : public shell::Shell {
public:
    explicit HeadlessShell(Output& out) : out_(out) {}

    std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
        json::Value v = json::Value::object();
        v.append("event", event);
        v.append("payload", payload);
        out_.line(v);
        return {};
    }
    void set_tray_tooltip(const std::string& text) override {
        json::Value v = json::Value::object();
        v.append("tray_tooltip", text);
        out_.line(v);
    }
    bool has_main_window() override { return false; }
    std::expected<bool, std::string> window_is_visible() override { return none(); }
    std::expected<void, std::string> window_show() override { return none(); }
    std::expected<void, std::string> window_hide() override { return none(); }
    std::expected<void, std::string> window_focus() override { return none(); }
    std::expected<void, std::string> window_eval(const std::string&) override { return none(); }
    std::expected<void, std::string> window_set_size(int, int) override { return none(); }
    std::expected<void, std::string> window_set_resizable(bool) override { return none(); }
    std::expected<void, std::string> window_set_title(const std::string&) override { return none(); }
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    // Ends the process at once from whichever thread calls it, without waiting for pending
    // answers.
    void request_exit(int code) override {
        desktop_log::flush();
        std::fflush(stdout);
        ::_exit(code);
    }

private:
    static std::unexpected<std::string> none() { return std::unexpected(std::string("no main window")); }
    // Not owned; the output must outlive the shell, which holds because both are statics in run().
    Output& out_;
};

// Work the driver waits for at the end of input.
class Pending {
public:
    // Must be called before the work is handed over, or the work could finish first and the wait
    // could see zero too early.
    void add() {
        std::lock_guard l(mu_);
        ++n_;
    }
    void done() {
        std::lock_guard l(mu_);
        --n_;
        cv_.notify_all();
    }
    void wait_zero() {
        std::unique_lock l(mu_);
        // The predicate is checked again on each wake-up, so a notification that leaves the count
        // above zero does not end the wait.
        cv_.wait(l, [this] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    long n_ = 0;
};

json::Value error_line(json::Value id, std::string text) {
    json::Value v = json::Value::object();
    v.append("id", std::move(id));
    v.append("err", std::move(text));
    return v;
}

}  // namespace

int run(bool startup_tasks) {
    auto store = desktop_startup::build_app_store(desktop_log::Fallback::Stderr);
    static Output out;
    // Statics, since the detached threads use these objects without capturing them and may still
    // be running when run() reaches its end.
    static HeadlessShell shell(out);
    static app_store::App app{*store, shell};
    static shutdown_signal::Signal signal;
    static Pending pending;

    if (startup_tasks) {
        // One count per task, taken before either thread starts.
        pending.add();
        pending.add();
        std::thread([] {
            supervisor::startup_rules_write_task(app);
            pending.done();
        }).detach();
        // The count is released by the callback, not by the task's return, so the driver need not
        // wait for the supervisor to finish altogether.
        std::thread([] { supervisor::sidecar_supervisor_task(app, signal, {}, [] { pending.done(); }); }).detach();
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        // getline removes only the line feed; this drops the carriage return of CRLF input. Lines
        // of spaces and tabs are then skipped without an answer.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        auto parsed = json::parse(line);
        if (!parsed) {
            out.line(error_line(nullptr, "invalid JSON: " + parsed.error().to_string()));
            continue;
        }
        const json::Value* id = parsed->is_object() ? parsed->find("id") : nullptr;
        const json::Value* cmd = parsed->is_object() ? parsed->find("cmd") : nullptr;
        const json::Value* args = parsed->is_object() ? parsed->find("args") : nullptr;
        // {"id":"7","cmd":"x"} fails because the id is text, and {"id":7} because there is no
        // command.
        if (!id || !id->is_integer() || !cmd || !cmd->is_string()) {
            out.line(error_line(nullptr, "expected an object with an integer \"id\" and a text \"cmd\""));
            continue;
        }
        if (args && !args->is_null() && !args->is_object()) {
            out.line(error_line(nullptr, "\"args\" must be an object"));
            continue;
        }
        // Missing and null arguments both become an empty object, so handlers always receive one.
        const json::Value args_value = args && args->is_object() ? *args : json::Value::object();
        // Counted before the dispatch, because the reply may be called before dispatch returns.
        pending.add();
        // Shared by all copies of the reply, so a second call prints nothing and cannot lower the
        // count twice. A reply that is never called would keep the driver waiting for good.
        auto answered = std::make_shared<std::once_flag>();
        json::Value id_value = *id;
        desktop_ports::Reply reply = [answered, id_value](std::expected<json::Value, std::string> r) {
            std::call_once(*answered, [&] {
                json::Value v = json::Value::object();
                v.append("id", id_value);
                if (r)
                    v.append("ok", std::move(*r));
                else
                    v.append("err", std::move(r.error()));
                out.line(v);
                pending.done();
            });
        };
        desktop_ports::ports().dispatch(app, cmd->get_string(), args_value, std::move(reply));
    }
    // The exit status is 0 even if commands were answered with errors; those show only in the
    // output lines.
    pending.wait_zero();
    desktop_log::flush();
    std::fflush(stdout);
    // The state is not released: servers this run started keep running.
    ::_exit(0);
}

}  // namespace qvz::headless
