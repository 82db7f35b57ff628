#pragma once
// What the three start commands share: the progress forwarder, a server
// start bounded by a time budget, the stop of drained servers, and the
// post-start maintenance (MCP configuration upgrade and global rules files,
// each awaited at most 10 s, never failing the start).
#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"

namespace qvz::desktop_commands::start_support {

// Runs `work` (returning std::expected<T, std::string>) on a thread of its
// own and waits for it at most `limit`. nullopt: time-out (the thread goes
// on and its result is dropped). A thrown exception comes back as
// `Crashed` with its text.
template <class T>
struct Bounded {
    std::optional<std::expected<T, std::string>> value;  // nullopt: crashed
    std::string crash;
};
template <class T, class Work>
std::optional<Bounded<T>> run_bounded(Work work, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Bounded<T>>>();
    auto future = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable {
        Bounded<T> b;
        try {
            b.value = work();
        } catch (const std::exception& e) {
            b.crash = e.what();
        } catch (...) {
            b.crash = "unknown failure";
        }
        promise->set_value(std::move(b));
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Opens the 32-slot progress channel and starts the task that turns its
// updates into `sidecar-start-progress` events. The guard's destructor
// closes the channel and waits until the task has delivered what is queued,
// so that every update of a start reaches the page before the start's own
// result does (the shell's `emit` never waits for the page).
class ProgressForwarder {
public:
    explicit ProgressForwarder(shell::Shell& shell);
    ~ProgressForwarder();
    ProgressForwarder(const ProgressForwarder&) = delete;
    ProgressForwarder& operator=(const ProgressForwarder&) = delete;
    const std::shared_ptr<ProgressChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<ProgressChannel> channel_;
    std::thread forwarding_;
};

// `spawn_and_wait` under a budget. nullopt when the budget ran out: the
// attempt is then cancelled, and a server it still brings up is stopped.
// The state's start-cancel flag is relayed to the attempt while it runs.
std::optional<std::expected<ServerHandle, SpawnFailure>> spawn_with_budget(Ctx& state,
                                                                           const std::string& project_key,
                                                                           const SpawnRequest& req,
                                                                           std::chrono::milliseconds budget);

// Runs `post_start_maintenance` for port P (label: the project, for the log).
void post_start_maintenance(Ctx& state, uint16_t port, const std::optional<std::string>& label);

// Stops every drained server one after another. Those that are still
// running afterwards go back into the process table. Returns the first
// stop error (also of a server that was reaped only after the time limit),
// and whether some server could not be stopped at all.
struct StopReport {
    std::optional<std::string> first_error;
    bool some_still_running = false;
};
StopReport stop_all(Ctx& state, std::vector<ServerHandle> servers);

// Ids of the installed agents of the registry, in registry order.
std::vector<std::string> installed_agent_ids(Ctx& state);

// The folder checks of the project commands and of the start commands'
// `srcDir`. The answer is the folder in its canonical form, which is then
// the one stored, shown and handed to the server: a text that the file
// system would read differently (cut at a NUL, relative to our working
// folder) never passes. Errors: "项目路径不存在", "路径不是有效的目录".
std::expected<std::string, std::string> check_project_dir(const std::string& dir);

}  // namespace qvz::desktop_commands::start_support
