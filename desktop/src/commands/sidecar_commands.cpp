// Server control: status, the two start commands, cancel, stop, list.
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "commands/bodies.hpp"
#include "commands/log.hpp"
#include "commands/start_support.hpp"
#include "commands/user_error.hpp"
#include "sidecar_manager.hpp"

namespace qvz::desktop_commands::bodies {
namespace {

constexpr uint16_t kDefaultPort = 3099;

json::Value project_status(const ProjectSidecar& p) {
    json::Value o = json::Value::object();
    o.append("project_dir", p.project_key);
    o.append("state", "Running");
    o.append("running", true);
    o.append("port", static_cast<unsigned>(p.port));
    o.append("pid", static_cast<unsigned>(p.pid));
    return o;
}

std::vector<ProjectSidecar> listed(Ctx& state) {
    return state.sidecars->list_project_sidecars();
}

// The common path of `start_sidecar` and `start_sidecar_for_project` after
// their guards: reuse, start (once more after killing a stuck old server),
// record, current port, maintenance.
CommandResult start_after_guards(Ctx& state, bool for_project, const std::string& key,
                                 const std::optional<std::string>& src_dir, std::optional<uint16_t> port,
                                 std::optional<uint32_t> multi_window) {
    // Declared first so that its destructor runs on every way out, early errors included: the
    // queued progress is delivered before the caller gets the result.
    start_support::ProgressForwarder forwarder(state.app.shell);
    std::optional<std::string> llm_api;
    {
        auto w = state.wizard();
        llm_api = config_wizard::llm_api_env_value(w.config());
    }
    std::optional<uint16_t> result;
    // A server already in the table for this key wins, whatever port was asked for. Only without
    // one is the chosen port probed.
    result = state.sidecars->find_running_for_project(key);
    const uint16_t chosen = port.value_or(kDefaultPort);
    if (!result) {
        // A healthy server on the port is not enough: it must also match the source folder, or the
        // start goes on to spawn. A server taken over here gets no table entry; it is known only
        // through the current port set below.
        if (auto health = state.sidecars->probe_health(chosen);
            health && health_matches_project(*health, src_dir, std::nullopt)) {
            if (for_project)
                log::info(log::kCommands,
                          fmt::format("G-002：端口 {} 已有身份匹配的健康 sidecar（src_dir: {}），复用现有实例（项目: {}）",
                                      chosen, health->src_dir, key));
            else
                log::info(log::kCommands,
                          fmt::format("G-002：端口 {} 已有匹配项目的健康 sidecar（src_dir: {}, uptime: {}s），复用现有实例",
                                      chosen, health->src_dir, health->uptime_seconds));
            result = chosen;
        }
    }
    if (!result) {
        SpawnRequest req;
        req.multi_window = multi_window;
        // spawn_with_budget gives the attempt a flag of its own and relays this one to it, so
        // cancel_start_sidecar still reaches a running attempt.
        req.cancel_flag = state.cancel_flag();
        req.src_dir = src_dir;
        req.llm_api = llm_api;
        req.progress = forwarder.channel();
        req.port = chosen;
        auto timed_out = [&]() -> CommandResult {
            if (for_project) {
                // A project start also raises the shared cancel flag on time-out; the plain start
                // leaves it as it was.
                state.cancel_flag()->store(true);
                return std::unexpected(user_error_message("项目 sidecar 启动超时（120s），请稍后重试或检查 QVZ 服务状态"));
            }
            return std::unexpected(std::string("启动超时（120s），请检查系统资源后重试。"));
        };
        // The result has two layers: an empty optional means the budget ran out, and inside it is
        // either a SpawnFailure or the ServerHandle.
        auto attempt = start_support::spawn_with_budget(state, key, req, kStartBudget);
        if (!attempt) {
            if (!for_project) log::error(log::kCommands, "start_sidecar: spawn_and_wait 超出 120s 总预算，已取消");
            return timed_out();
        }
        if (!*attempt) {
            const SpawnFailure& f = attempt->error();
            // Recovery is tried only for AlreadyRunning with no port known. With a port, as with
            // other kinds of failure, the failure's own text is the answer.
            if (f.kind != SpawnFailure::Kind::AlreadyRunning || f.port) return std::unexpected(f.user_text);
            const uint32_t pid = f.pid;
            if (pid == 0) {
                // No listed holder is alive and the dead ids are gone from
                // the lock file: a second start can take the folder.
                log::warn(log::kCommands, "E008: 锁文件中的旧 sidecar 均已不在运行，已清理残留记录后重启");
            } else if (for_project)
                log::warn(log::kCommands, fmt::format("E008: 旧 sidecar (PID={}) 不可达，强制终止后重启（项目: {}）", pid, key));
            else
                log::warn(log::kCommands, fmt::format("E008: 旧 sidecar (PID={}) 不可达，强制终止后重启", pid));
            // The second start depends on the old process being gone. If the kill fails, the
            // command ends here instead of starting another server beside it.
            if (pid != 0 && !state.sidecars->kill_process_by_pid(pid)) {
                if (for_project) {
                    log::error(log::kCommands,
                               fmt::format("E008：项目 sidecar PID={} 无法终止，保留锁文件并停止自动重试", pid));
                    return std::unexpected(fmt::format(
                        "项目 sidecar 实例（PID={}）正在运行但无法访问。为保护数据，未清理锁文件，请先关闭该实例后重试。", pid));
                }
                log::error(log::kCommands,
                           fmt::format("E008：无法终止不可达的旧 sidecar PID={}，保留锁文件并停止自动重试", pid));
                return std::unexpected(fmt::format(
                    "检测到正在运行但无法访问的 QVZ 实例（PID={}）。为保护数据，未清理锁文件，请先关闭该实例后重试。", pid));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // The retry gets a full budget again, so a start can take two budgets and the half
            // second between them. There is no third attempt: a failure here goes to the caller,
            // even another AlreadyRunning.
            attempt = start_support::spawn_with_budget(state, key, req, kStartBudget);
            if (!attempt) {
                if (for_project) state.cancel_flag()->store(true);
                return for_project ? timed_out() : std::unexpected(std::string("启动超时（120s），请检查系统资源后重试。"));
            }
            if (!*attempt) return std::unexpected(attempt->error().user_text);
        }
        ServerHandle started = std::move(**attempt);
        result = started.port;
        state.sidecars->insert_process_entry(key, std::move(started), req);
    }
    state.set_current_port(*result);
    // Runs for reused servers too. Its jobs are awaited up to a limit, so the command's answer can
    // come later than the server's readiness.
    start_support::post_start_maintenance(state, *result, for_project ? std::optional<std::string>(key) : std::nullopt);
    return json::Value(static_cast<unsigned>(*result));
}

}  // namespace

// Gives a port only after a probe that succeeded just now; otherwise the message tells a port held
// by another user from a server that is not running or cannot be confirmed.
VerifiedServer verified_server(Ctx& state) {
    VerifiedServer out;
    // The desktop's own server: one it started, else the one it adopted.
    std::optional<uint16_t> port;
    // With a non-empty table its first entry is the sole candidate; the current port is consulted
    // only when the table is empty.
    if (std::vector<ProjectSidecar> table = listed(state); !table.empty()) port = table.front().port;
    if (!port) port = state.current_port();
    // probe_health takes a server only when its listening socket is our
    // user's and it answers as this product's server.
    if (port && state.sidecars->probe_health(*port)) {
        out.port = *port;
        return out;
    }
    const uint16_t looked_at = port.value_or(kDefaultPort);
    const auto listeners = sidecar_manager::listeners_on_port(looked_at);
    const uint32_t me = ::getuid();
    // A single listener of our own makes this false. With user 1000, listener uids {0, 1001} count
    // as foreign, {0, 1000} and an empty list do not.
    const bool foreign = !listeners.empty() && std::none_of(listeners.begin(), listeners.end(),
                                                            [&](const auto& l) { return l.uid == me; });
    out.message = foreign ? fmt::format("端口 {} 上运行的服务不属于当前用户，不是你的 QVZ 服务。为保护你的记忆，"
                                        "窗口不会与它通信，也不会发送令牌。请关闭占用该端口的程序后重试。",
                                        looked_at)
                          : std::string("你的 QVZ 服务尚未运行或无法确认，窗口暂不连接任何服务。");
    return out;
}

// The server the page talks to: {"port": N} once the desktop has verified
// it as its user's, else {"port": null, "message": why}. The page sends no
// request anywhere until it has a port from here.
CommandResult get_verified_server(Ctx& state, const Args&) {
    const VerifiedServer v = verified_server(state);
    json::Value out = json::Value::object();
    out.append("port", v.port ? json::Value(static_cast<unsigned>(*v.port)) : json::Value());
    if (!v.port) out.append("message", v.message);
    return out;
}

// Table entries are reported without a probe. Only when the table is empty is the current port
// probed, which finds a server that was taken over rather than started here. An empty array means
// that nothing is known to run.
CommandResult get_sidecar_status(Ctx& state, const Args&) {
    json::Value out = json::Value::array();
    std::vector<ProjectSidecar> table = listed(state);
    if (!table.empty()) {
        for (const ProjectSidecar& p : table) {
            json::Value o = json::Value::object();
            o.append("running", true);
            o.append("state", fmt::format("Running (project: {})", p.project_key));
            o.append("port", static_cast<unsigned>(p.port));
            o.append("pid", static_cast<unsigned>(p.pid));
            out.push_back(std::move(o));
        }
        return out;
    }
    std::optional<uint16_t> port = state.current_port();
    if (!port) return out;
    if (auto health = state.sidecars->probe_health(*port)) {
        json::Value o = json::Value::object();
        o.append("running", true);
        o.append("state", fmt::format("Running (external, project: {}, uptime: {}s)",
                                      health->src_dir.empty() ? "unknown" : health->src_dir, health->uptime_seconds));
        o.append("port", static_cast<unsigned>(*port));
        o.append("pid", json::Value());
        out.push_back(std::move(o));
        return out;
    }
    state.set_current_port(std::nullopt);
    log::info(log::kCommands, fmt::format("get_sidecar_status: sidecar_port {} 健康检查失败，已清除", *port));
    return out;
}

namespace {

// The source folder a start names, checked as the project commands check
// theirs and given on in its canonical form: what the log shows is what
// the server gets.
std::expected<std::optional<std::string>, std::string> checked_src_dir(const Args& args) {
    std::optional<std::string> dir = args.opt_text("srcDir");
    // No folder is a valid answer, not an error; start_sidecar then falls back to the key
    // "default".
    if (!dir) return dir;
    auto checked = start_support::check_project_dir(*dir);
    if (!checked) return std::unexpected(user_error_message(checked.error()));
    return std::optional<std::string>(std::move(*checked));
}

}  // namespace

CommandResult start_sidecar(Ctx& state, const Args& args) {
    // A bad folder is refused before it uses up a start of the rate limit.
    const auto src_dir = checked_src_dir(args);
    if (!src_dir) return std::unexpected(src_dir.error());
    // `permit` is a local that lives until start_after_guards has returned, so it spans the whole
    // start, retry and maintenance included.
    auto permit = state.begin_start("cmd:start_sidecar");
    if (!permit) return std::unexpected(std::move(permit.error()));
    const std::optional<uint16_t> port = args.opt_port("port");
    if (auto refused = check_stable_port(port)) return std::unexpected(*refused);
    // The canonical folder doubles as the table key, so two spellings of the same folder, such as
    // /p/a and /p/./a, reach the same entry.
    return start_after_guards(state, false, src_dir->value_or("default"), *src_dir, port, args.opt_count("multiWindow"));
}

// The table key comes from the caller's projectKey and is independent of srcDir;
// stop_sidecar_for_project needs the same key to find the server.
CommandResult start_sidecar_for_project(Ctx& state, const Args& args) {
    const auto src_dir = checked_src_dir(args);
    if (!src_dir) return std::unexpected(src_dir.error());
    auto permit = state.begin_start(std::nullopt);
    if (!permit) return std::unexpected(std::move(permit.error()));
    const std::optional<uint16_t> port = args.opt_port("port");
    if (auto refused = check_stable_port(port)) return std::unexpected(*refused);
    return start_after_guards(state, true, args.text("projectKey"), *src_dir, port, args.opt_count("multiWindow"));
}

// Sets the flag and returns without waiting. spawn_with_budget looks at it about every 50 ms and
// passes it on; the start command itself then reports the outcome.
CommandResult cancel_start_sidecar(Ctx& state, const Args&) {
    state.cancel_flag()->store(true);
    log::info(log::kCommands, "收到取消 sidecar 启动请求，标志已设置");
    return json::Value();
}

CommandResult stop_sidecar(Ctx& state, const Args&) {
    start_support::StopReport report;
    {
        // Draining takes the handles out of the table, and stop_all puts back those that would not
        // stop. Without the lock, stop_sidecar_for_project could find no entry in between and
        // report success for a server still running.
        std::lock_guard lock(stop_mutex());
        report = start_support::stop_all(state, state.sidecars->drain_process_table());
    }
    if (report.first_error) return std::unexpected(user_error_message(*report.first_error));
    state.set_current_port(std::nullopt);
    return json::Value();
}

CommandResult stop_sidecar_for_project(Ctx& state, const Args& args) {
    std::lock_guard lock(stop_mutex());
    std::optional<ServerHandle> entry = state.sidecars->remove_entry(args.text("projectKey"));
    // A project without an entry counts as stopped, so a repeated stop succeeds.
    if (!entry) return json::Value();
    std::vector<ServerHandle> one;
    one.push_back(std::move(*entry));
    start_support::StopReport report = start_support::stop_all(state, std::move(one));
    if (report.first_error) return std::unexpected(user_error_message(*report.first_error));
    // The current port stays set; once the table is empty, get_sidecar_status probes it and clears
    // it if the probe fails.
    return json::Value();
}

// Lists table entries only: a server taken over by its port alone does not appear.
CommandResult list_sidecar_projects(Ctx& state, const Args&) {
    json::Value out = json::Value::array();
    for (const ProjectSidecar& p : listed(state)) out.push_back(project_status(p));
    return out;
}

}  // namespace qvz::desktop_commands::bodies
