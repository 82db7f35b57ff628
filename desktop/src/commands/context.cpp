/*
 * Connects the page's commands to the running application. A `Ctx` takes its sidecar port from the
 * `hooks()` table when it is built and its agent port on first use, and hands out the wizard
 * record, the agents and the rate limiter under the locks of `app.store`. `ManagerControl`
 * translates between the commands' sidecar port and the sidecar manager, whose table it touches
 * under the manager's lock, while starting, stopping and probing servers run without it. A server
 * outside the table travels as a `ServerHandle`, which owns the child until it is put back.
 */
#include "commands/context.hpp"

#include <fmt/format.h>

#include <thread>

#include "commands/run_program.hpp"
#include "commands/user_error.hpp"
#include "desktop_log.hpp"
#include "ports.hpp"
#include "tray.hpp"

namespace qvz::desktop_commands {
namespace {

namespace sm = sidecar_manager;
using namespace std::chrono_literals;

// Polls a try-lock until the deadline: `AppStore`'s locks are plain
// mutexes, and the budgets bound only the wait for them.
template <class Try>
auto lock_until(Try try_lock, std::chrono::steady_clock::time_point deadline) -> decltype(try_lock()) {
    // The lock is tried before the clock is read, so even a deadline already past gets one
    // attempt. The wait can overrun the deadline by about one 5 ms sleep.
    for (;;) {
        if (auto l = try_lock()) return l;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

SpawnFailure::Kind kind_of(sm::SidecarStartError::Kind k) {
    using K = sm::SidecarStartError::Kind;
    // There is no `default`, so a compiler can warn when a new kind is added; the return after the
    // switch covers a value outside the enum.
    switch (k) {
        case K::SpawnFailed: return SpawnFailure::Kind::SpawnFailed;
        case K::HealthTimeout: return SpawnFailure::Kind::HealthTimeout;
        case K::Exited: return SpawnFailure::Kind::Exited;
        case K::Cancelled: return SpawnFailure::Kind::Cancelled;
        case K::PortInUse: return SpawnFailure::Kind::PortInUse;
        case K::Internal: return SpawnFailure::Kind::Internal;
        case K::AlreadyRunning: return SpawnFailure::Kind::AlreadyRunning;
    }
    return SpawnFailure::Kind::Internal;
}

// The desktop's sidecar manager behind the commands' port. Table entries
// taken out for stopping travel as their full record, so that a server that
// cannot be stopped goes back into the table as it was.
class ManagerControl final : public SidecarControl {
public:
    explicit ManagerControl(app_store::App& app) : app_(app) {}

    std::vector<ProjectSidecar> list_project_sidecars() override {
        // The entries are copied out while the lock is held, so the caller can use the list after
        // the table has changed.
        std::vector<ProjectSidecar> out;
        auto m = app_.store.sidecar_manager.lock();
        for (const auto& s : sm::list_project_sidecars(*m)) out.push_back({s.project_dir, s.port, s.pid});
        return out;
    }
    std::optional<uint16_t> find_running_for_project(const std::string& key) override {
        auto m = app_.store.sidecar_manager.lock();
        return sm::find_running_for_project(*m, key);
    }
    void insert_process_entry(const std::string& key, ServerHandle server, const SpawnRequest& req) override {
        // The cast is unchecked: the handle must come from this class, whose `handle_of` puts a
        // `SidecarProcess` in `record`. The child is moved out below, so the handle and its copies
        // cannot be used to stop the server afterwards.
        auto p = std::static_pointer_cast<sm::SidecarProcess>(server.record);
        auto m = app_.store.sidecar_manager.lock();
        sm::insert_process_entry(*m, key, std::move(p->child), server.port, req.src_dir, req.multi_window, req.llm_api,
                                 req.data_dir);
    }
    void reinsert(ServerHandle server) override {
        auto p = std::static_pointer_cast<sm::SidecarProcess>(server.record);
        auto m = app_.store.sidecar_manager.lock();
        // Unlike `insert_process_entry`, this has no request to draw on, so the start settings
        // come from the record that travelled with the handle.
        sm::insert_process_entry(*m, server.project_key, std::move(p->child), p->port, p->src_dir, p->multi_window,
                                 p->llm_api, p->data_dir);
    }
    std::vector<ServerHandle> drain_process_table() override {
        std::vector<ServerHandle> out;
        auto m = app_.store.sidecar_manager.lock();
        // The keys are collected first because taking an entry changes the table, which must not
        // happen while it is being iterated. One lock covers both loops, so no server can be added
        // in between.
        std::vector<std::string> keys;
        for (const auto& [k, v] : m->table) keys.push_back(k);
        for (const auto& k : keys)
            if (auto p = sm::take_process_entry(*m, k)) out.push_back(handle_of(k, std::move(*p)));
        return out;
    }
    std::optional<ServerHandle> remove_entry(const std::string& key) override {
        auto m = app_.store.sidecar_manager.lock();
        auto p = sm::take_process_entry(*m, key);
        // No entry under this key is an ordinary result, not an error; the caller then has nothing
        // to stop.
        if (!p) return std::nullopt;
        return handle_of(key, std::move(*p));
    }
    StopOutcome stop_and_reap(ServerHandle server) override {
        // The manager's lock is not taken here, since stopping can last 5 seconds or longer and
        // would block other users of the table. The entry should already be out of the table,
        // through `remove_entry` or `drain_process_table`.
        auto p = std::static_pointer_cast<sm::SidecarProcess>(server.record);
        return stop_child(server.project_key, p->child);
    }
    std::optional<SidecarHealthInfo> probe_health(uint16_t port) override {
        // Asks whatever answers on the port and does not consult the table, so it also works for a
        // server this application did not start.
        auto h = sm::probe_health(port);
        if (!h) return std::nullopt;
        return SidecarHealthInfo{h->port, h->src_dir, h->data_dir, h->uptime_seconds};
    }
    std::expected<ServerHandle, SpawnFailure> spawn_and_wait(const std::string& project_key,
                                                             const SpawnRequest& req) override {
        // The temporary lock ends with this statement; the path is copied so that the long start
        // below runs without it.
        std::string exe = app_.store.sidecar_manager.lock()->exe_path;
        sm::SpawnRequest r;
        r.multi_window = req.multi_window;
        // Copied only when the caller supplied one, so that the default of `sm::SpawnRequest` is
        // not replaced by an empty flag.
        if (req.cancel_flag) r.cancel_flag = req.cancel_flag;
        r.src_dir = req.src_dir;
        r.llm_api = req.llm_api;
        // The callback keeps its own copy of the channel, so the channel lives as long as the
        // callback does. A message that cannot be sent is dropped, so progress reports do not make
        // the start fail.
        if (auto ch = req.progress)
            r.progress = [ch](const sm::StartProgress& p) { (void)ch->try_send({p.stage, p.progress, p.message}); };
        r.data_dir = req.data_dir;
        r.port = req.port;
        auto started = sm::spawn_and_wait(exe, project_key, std::move(r));
        if (!started) {
            const sm::SidecarStartError& e = started.error();
            SpawnFailure f;
            f.kind = kind_of(e.kind);
            f.pid = e.pid;
            f.port = e.found_port;
            // Two texts travel with a failure: the detailed one for the log and the one worded for
            // the user.
            f.log_text = e.display();
            f.user_text = sm::start_error_message(e);
            return std::unexpected(std::move(f));
        }
        // The running server is not in the table yet. The caller owns it through the handle and
        // has to pass it to `insert_process_entry`, or stop it. The port is taken from the start's
        // result rather than from the request.
        sm::SidecarProcess p;
        p.child = std::move(started->child);
        p.port = started->port;
        p.src_dir = req.src_dir;
        // Without a separate source folder the project key stands in as the path.
        p.src_path = req.src_dir.value_or(project_key);
        p.multi_window = req.multi_window;
        p.llm_api = req.llm_api;
        p.data_dir = req.data_dir;
        return handle_of(project_key, std::move(p));
    }
    bool kill_process_by_pid(uint32_t pid) override { return sm::kill_process_by_pid(pid); }

private:
    static ServerHandle handle_of(const std::string& key, sm::SidecarProcess p) {
        ServerHandle h;
        h.project_key = key;
        // The pid and port are copied before `p` is moved into the shared record; reading them
        // afterwards would use a moved-from child.
        h.pid = p.child.pid();
        h.port = p.port;
        h.record = std::make_shared<sm::SidecarProcess>(std::move(p));
        return h;
    }

    // Forced termination, then an exit check every 50 ms for 5 s; after
    // that one more kill and a wait without a limit. The child is kept on
    // every failure, so the caller can put a server it could not stop back
    // into the table.
    static StopOutcome stop_child(const std::string& key, sm::Child& child) {
        constexpr std::string_view T = desktop_log::kSidecar;
        const uint32_t pid = child.pid();
        (void)child.kill();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            // Three outcomes: an error ends the attempt, a status means the child has exited and
            // been reaped, and an empty result means it is still running. At 50 ms a round, that
            // is roughly 100 checks before the deadline.
            auto r = child.try_wait();
            if (!r) return {false, fmt::format("等待 sidecar 退出失败: {}", r.error())};
            if (r->has_value()) {
                desktop_log::info(T, fmt::format("Sidecar 已停止: 项目={}, PID={}: {}", key, pid, (*r)->text()));
                return {};
            }
            if (std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            (void)child.kill();
            desktop_log::error(T, fmt::format("等待 sidecar 退出超时: 项目={}, PID={}; 继续等待回收子进程", key, pid));
            // This wait has no limit, so the calling thread stays here until the process is really
            // gone.
            auto w = child.wait();
            if (!w) return {false, fmt::format("等待 sidecar 退出失败: {}", w.error())};
            desktop_log::info(T, fmt::format("Sidecar 超时后已强制回收: 项目={}, PID={}: {}", key, pid, w->text()));
            // The child has been reaped by now, so the first member is true, unlike in the two
            // failure returns; the text still reports that the time limit was passed.
            return {true, fmt::format("等待 sidecar 退出超时 (项目: {})", key)};
        }
    }

    app_store::App& app_;
};

// These are the real implementations. Each entry can be replaced on its own through `hooks()`, for
// example the clock and the sleep in a test.
Hooks default_hooks() {
    Hooks h;
    h.sidecars = [](app_store::App& app) { return manager_control(app); };
    h.agents = [](app_store::App& app, const app_store::AgentDetector& d) { return library_agents(app, d); };
    h.report_agents = [](app_store::App& app) { return report_library_agents(app); };
    h.open_folder = &open_folder_with_desktop;
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    h.now = [] { return std::chrono::steady_clock::now(); };
    return h;
}

}  // namespace

// The table is built on first use, and the language makes that step thread-safe. Later changes
// have no lock, so entries must not be replaced while another thread may be running a command.
Hooks& hooks() {
    static Hooks h = default_hooks();
    return h;
}

// Assigns into the existing table, so references obtained from `hooks()` earlier stay valid.
void reset_hooks() { hooks() = default_hooks(); }

// The object holds nothing but a reference to the application, so several of them share one
// process table; `app` must outlive them.
std::shared_ptr<SidecarControl> manager_control(app_store::App& app) { return std::make_shared<ManagerControl>(app); }

std::string file_uri(const std::filesystem::path& dir) {
    std::string out = "file://";
    for (unsigned char c : dir.native()) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::expected<void, std::string> open_folder_with_desktop(const std::filesystem::path& dir) {
    return run_program::launch_detached({"xdg-open", file_uri(dir)});
}

// One mutex for the whole process, shared by every `Ctx`, since contexts are separate objects and
// could not exclude one another with a member.
std::mutex& stop_mutex() {
    static std::mutex mu;
    return mu;
}

// The sidecar port is made at once; the agent port waits until it is needed, because building it
// requires the detector's lock.
Ctx::Ctx(app_store::App& a) : app(a), sidecars(hooks().sidecars(a)) {}

// The parameter shows that the caller holds the detector's lock, and the hook needs the detector
// behind it. A port made earlier is kept for the life of the context.
void Ctx::make_agents(const AgentsLock& held) {
    if (!agents_) agents_ = hooks().agents(app, *held);
}

std::shared_ptr<AgentPort> Ctx::agents() {
    // The lock is a temporary that is gone after this statement, so the port is returned unlocked.
    // `agents_lock` has already filled `agents_`, which makes the outer call a no-op. A caller
    // that holds the lock through `agents_lock` finds `agents_` set and does not lock a second
    // time, which would deadlock on a plain mutex.
    if (!agents_) make_agents(agents_lock());
    return agents_;
}

std::shared_ptr<AgentPort> Ctx::report_agents() {
    // With this hook left empty the commands' own agent port is used, which may wait for the
    // detector's lock.
    if (hooks().report_agents) return hooks().report_agents(app);
    return agents();
}

Ctx::AgentsLock Ctx::agents_lock() {
    AgentsLock held = app.store.agent_detector->lock();
    make_agents(held);
    return held;
}

Ctx::Wizard Ctx::wizard() {
    WizardLock lock = app.store.wizard.lock();
    // An empty slot gets a default record, so callers need no null check. It has no path, so
    // saving it returns an error until a loaded state takes its place.
    if (!*lock) *lock = std::make_shared<config_wizard::WizardConfigState>();
    config_wizard::WizardConfigState& st = **lock;
    // The record lives on the heap behind the store's pointer, so moving the lock does not disturb
    // the reference. Use it only while the returned `Wizard`, and with it the lock, is alive.
    return Wizard{std::move(lock), st};
}

std::optional<Ctx::Wizard> Ctx::wizard_until(std::chrono::steady_clock::time_point deadline) {
    auto lock = lock_until([&] { return app.store.wizard.try_lock(); }, deadline);
    if (!lock) return std::nullopt;
    if (!**lock) **lock = std::make_shared<config_wizard::WizardConfigState>();
    // Three steps of dereferencing: the optional, the lock guard, then the shared pointer to the
    // record.
    config_wizard::WizardConfigState& st = ***lock;
    return Wizard{std::move(*lock), st};
}

std::optional<Ctx::AgentsLock> Ctx::agents_lock_until(std::chrono::steady_clock::time_point deadline) {
    auto held = lock_until([&] { return app.store.agent_detector->try_lock(); }, deadline);
    // The deadline bounds the wait for the lock; building the port on first use comes on top of
    // it.
    if (held) make_agents(*held);
    return held;
}

bool Ctx::rate_limited(std::string_view key) {
    auto rl = app.store.rate_limiter.lock();
    // The limiter is created on first use under its lock, so two commands cannot create one each.
    // Time comes from the hook, which lets a test move the clock.
    if (!*rl) *rl = std::make_shared<RateLimiter>();
    return (*rl)->check_at(key, hooks().now());
}

std::expected<std::unique_lock<std::mutex>, std::string> Ctx::begin_start(std::optional<std::string_view> rate_key) {
    // The permit comes first, so a start refused as busy does not reach the rate limiter. A rate
    // refusal releases the permit on return. On success the caller must keep the returned lock for
    // the whole start, or a second one could begin.
    auto permit = try_busy();
    if (!permit.owns_lock()) return std::unexpected(user_error_message(kBusyText));
    if (rate_key && rate_limited(*rate_key)) return std::unexpected(user_error_message(kRateLimitedText));
    // Cleared only once the permit is held; done earlier, a refused start could wipe out a cancel
    // meant for the one that is running.
    cancel_flag()->store(false);
    return permit;
}

void Ctx::refresh_tooltip(uint32_t n) { tray::refresh_tooltip(app, n); }

std::expected<void, std::string> Ctx::emit(std::string_view event, const json::Value& payload) {
    return app.shell.emit(event, payload);
}

std::expected<void, std::string> Ctx::show_dashboard(uint16_t port, bool adjust_window) {
    return tray::show_dashboard(app.shell, port, adjust_window);
}

std::optional<std::string> Ctx::pick_folder() { return app.shell.pick_folder(); }

std::expected<void, std::string> Ctx::open_folder(const std::filesystem::path& dir) { return hooks().open_folder(dir); }

void Ctx::sleep(std::chrono::milliseconds d) { hooks().sleep(d); }

}  // namespace qvz::desktop_commands
