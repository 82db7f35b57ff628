/*
 * Keeps the memory server running and writes the agents' rules files at start-up. The supervisor
 * task first runs a start-up phase, which looks for a server already listening and then starts one
 * when the wizard facts call for it. It then loops on a heartbeat, restarting table entries whose
 * process has ended. Outcomes reach the page as shell events. Shared state sits behind the locks
 * in `app.store`, and the slow work (probing, starting, writing rules) runs with the manager lock
 * released. The rules task does not depend on the loop.
 */
#include "supervisor.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "desktop_log.hpp"
#include "desktop_startup.hpp"
#include "platform/paths.hpp"
#include "ports.hpp"

namespace qvz::supervisor {
namespace {

namespace dlog = desktop_log;
namespace sm = sidecar_manager;
constexpr std::string_view M = dlog::kMain;

json::Value obj() { return json::Value::object(); }

// Joins the ids for the log: two ids "a" and "b" give "[a, b]", and an empty list gives "[]".
std::string list_text(const std::vector<std::string>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i];
    return s + "]";
}

// What a restart needs from a table entry, copied out before the entry is erased so that the slow
// restart can run without the manager lock. It is filled by position, so the field order must
// match the `push_back` in the heartbeat loop.
struct DeadServer {
    std::string key;
    std::optional<std::string> src_dir;
    std::optional<uint32_t> multi_window;
    std::optional<std::string> llm_api;
    std::optional<std::string> data_dir;
    uint16_t port = 0;
};

// Sends "sidecar-auto-starting" and then one closing event on each return path:
// "sidecar-auto-started" or "sidecar-auto-start-failed".
void auto_start(app_store::App& app, const Options& options) {
    dlog::info(M, "[v0.8.16 自动启动] wizard 已完成配置，自动启动 sidecar（全局模式）");
    json::Value starting = obj();
    starting.set("message", "正在自动启动 QVZ 服务...");
    (void)app.shell.emit("sidecar-auto-starting", starting);

    // The start runs on a thread of its own so that the budget can end the
    // wait; a start past the budget is abandoned through the cancel flag,
    // which terminates and reaps a child still being waited for.
    auto promise = std::make_shared<std::promise<std::expected<uint16_t, std::string>>>();
    auto future = promise->get_future();
    // After a timeout the thread outlives this call, so it holds its own copy of `app` and a share
    // of the promise. A future from std::async would not do here: its destructor waits for the
    // task and would defeat the budget.
    std::thread([app, promise]() mutable {
        auto r = desktop_ports::ports().start_sidecar_body(app, std::nullopt, std::nullopt, std::nullopt);
        promise->set_value(std::move(r));
    }).detach();
    if (future.wait_for(options.auto_start_budget) != std::future_status::ready) {
        app.store.start_cancel_flag->store(true);
        // The 120s in this text and in the event is fixed wording; it does not follow
        // `auto_start_budget`, so change them together.
        dlog::error(M, "[v0.8.16 自动启动] sidecar 启动整体超时（120s）");
        json::Value e = obj();
        e.set("error", "自动启动整体超时（120s）");
        e.set("message", "QVZ 服务自动启动超时，请手动启动");
        (void)app.shell.emit("sidecar-auto-start-failed", e);
        return;
    }
    auto result = future.get();
    if (result) {
        dlog::info(M, fmt::format("[v0.8.16 自动启动] sidecar 启动成功，端口 {}", *result));
        json::Value e = obj();
        e.set("port", static_cast<unsigned>(*result));
        e.set("message", "QVZ 服务已自动启动");
        (void)app.shell.emit("sidecar-auto-started", e);
        return;
    }
    const std::string& err = result.error();
    // The start reports failure as plain text, so the cases are told apart by fragments of it.
    // Rewording those messages where they are produced would silently move a case to the generic
    // failure branch below.
    const bool port_conflict = err.find("端口") != std::string::npos && err.find("已被其他 QVZ 服务占用") != std::string::npos;
    const bool with_port = err.find("[E008:port=") != std::string::npos;
    const bool stale = err.find("[E008:noport]") != std::string::npos;
    // A server already there is a success for the user. The port in the error is not parsed:
    // "[E008:port=3100]" still sends port 0 in the event.
    if (port_conflict || with_port) {
        dlog::info(M, fmt::format("[v0.8.19 自动启动] sidecar 已在运行（port_conflict={}, e008_with_port={}），静默复用: {}",
                                  port_conflict, with_port, err));
        json::Value e = obj();
        e.set("port", 0);
        e.set("message", "QVZ 服务已在运行");
        (void)app.shell.emit("sidecar-auto-started", e);
    } else if (stale) {
        dlog::warn(M, fmt::format("[v0.8.19 自动启动] 检测到僵尸 sidecar（E008:noport），提示用户清理: {}", err));
        const auto home = desktop_startup::home_dir_or_placeholder(
            desktop_startup::home_dir_display(platform::profile_dir()));
        json::Value e = obj();
        e.set("error", err);
        e.set("message", stale_instance_instructions(home));
        (void)app.shell.emit("sidecar-auto-start-failed", e);
    } else {
        dlog::error(M, fmt::format("[v0.8.19 自动启动] sidecar 启动失败: {}", err));
        json::Value e = obj();
        e.set("error", err);
        e.set("message", "QVZ 服务自动启动失败，请手动启动");
        (void)app.shell.emit("sidecar-auto-start-failed", e);
    }
}

// Looks for an outside server, decides from the wizard facts whether to start one, and then blocks
// in `auto_start` for at most its budget.
void startup_phase(app_store::App& app, const Options& options) {
    dlog::info(M, "Sidecar 心跳检测协程已启动（间隔 10 秒）");
    auto& store = app.store;
    // The lock is a temporary that ends with the condition, so the port scan below runs without
    // it.
    if (store.sidecar_manager.lock()->table.empty()) {
        dlog::info(M, "启动时探测：桌面端无管理的实例，扫描端口上的外部 sidecar");
        auto found = probe_existing_sidecar(options.first_port, options.last_port, options.probe_timeout);
        if (found.empty()) {
            dlog::info(M, "启动时探测：未检测到外部 sidecar");
        } else {
            // Only a server on the default port 3099 is adopted; one found on 3100, say, is logged
            // and ignored. Adoption records the port but adds no table entry, so the automatic
            // start below is still tried and its conflict branch handles the occupied port.
            auto stable = std::find_if(found.begin(), found.end(), [](const auto& h) { return h.port == sm::kDefaultPort; });
            if (stable != found.end()) {
                store.sidecar_port.set(stable->port);
                dlog::info(M, fmt::format("启动时探测：检测到稳定版外部 sidecar，端口 {}，项目 {}", stable->port,
                                          stable->src_dir.empty() ? "unknown" : stable->src_dir));
                json::Value e = obj();
                e.set("port", static_cast<unsigned>(stable->port));
                e.set("src_dir", stable->src_dir);
                e.set("message", "检测到已运行的 QVZ 服务");
                (void)app.shell.emit("sidecar-detected", e);
            } else {
                dlog::info(M, "稳定版启动时仅检测到开发或非默认端口 sidecar，忽略并启动 3099");
            }
        }
    }

    desktop_ports::WizardFacts facts;
    {
        // The lock stays held while the facts are read through the raw pointer.
        auto w = store.wizard.lock();
        facts = desktop_ports::ports().wizard_facts(w->get());
    }
    // A recorded rules write is a trace as well: the start-up rules task
    // writes the file on every first launch, agents or none, and a machine
    // without agents must not lose the automatic start on its second launch.
    const bool traces = facts.setup_complete || facts.project_dir_set || facts.llm_configured ||
                        !facts.rules_agents.empty() || !facts.configured_agents.empty() || facts.rules_version != 0;
    if (!facts.file_existed)
        dlog::warn(M, "[v0.9.9 自动启动] wizard.json 不存在（file_existed=false），兜底视为已有使用痕迹以避免 sidecar 永不自动启动");
    // The start is skipped in one case only: the file exists and shows no trace of use. An
    // existing file with setup_complete=false but rules_version 1 counts as used and starts.
    const bool go = traces || !facts.file_existed;
    if (!facts.setup_complete && go)
        dlog::info(M, "[v0.9.9 自动启动] setup_complete=false 但检测到使用痕迹（全局模式/未配 LLM 的正常路径），仍自动启动");
    if (!go) {
        dlog::info(M, fmt::format("[v0.8.16 自动启动] wizard 未完成配置（setup_complete=false, file_existed={}），跳过自动启动，引导用户走向导",
                                  facts.file_existed));
        return;
    }
    // The table is read afresh because it may have been filled since the first look, before the
    // scan.
    if (!store.sidecar_manager.lock()->table.empty()) {
        dlog::info(M, "[v0.8.16 自动启动] sidecar 已在运行，跳过自动启动");
        return;
    }
    auto_start(app, options);
}

}  // namespace

// Probes all ports at once, one thread each, so a scan takes about one timeout rather than one per
// port. The result is in port order because the futures are read in that order; `first` above
// `last` gives an empty list.
std::vector<sm::SidecarHealth> probe_existing_sidecar(uint16_t first, uint16_t last, std::chrono::milliseconds timeout) {
    dlog::info(M, fmt::format("开始探测外部 sidecar：扫描端口范围 {}-{}", first, last));
    std::vector<std::future<std::optional<sm::SidecarHealth>>> tasks;
    // The counter is wider than a port: with `last` at 65535 a uint16_t would wrap to 0 and the
    // loop would never end.
    for (uint32_t p = first; p <= last; ++p)
        tasks.push_back(std::async(std::launch::async, [p, timeout] { return sm::probe_health(static_cast<uint16_t>(p), timeout); }));
    std::vector<sm::SidecarHealth> found;
    for (auto& t : tasks) {
        try {
            if (auto h = t.get()) found.push_back(*h);
        } catch (...) {
            // A failed probe contributes nothing.
        }
    }
    if (found.empty()) {
        dlog::info(M, "未探测到外部 sidecar 实例");
    } else {
        std::string list;
        for (size_t i = 0; i < found.size(); ++i)
            list += fmt::format("{}({}, {})", i ? ", " : "", found[i].port, found[i].src_dir);
        dlog::info(M, fmt::format("探测到 {} 个外部 sidecar 实例：[{}]", found.size(), list));
    }
    return found;
}

// `home` goes into both lock file paths, and the "*" is shown to the user as it stands. Processes
// are ended before the lock files are deleted, so that no running server loses its lock.
std::string stale_instance_instructions(const std::string& home) {
    return fmt::format(
        "检测到残留 QVZ 进程但无法连接（可能已卡死）。\n"
        "请执行以下步骤清理：\n"
        "1. 打开系统监视器（或在终端执行 ps）结束所有 qvz-sidecar 与 quillstack-server 进程\n"
        "2. 删除锁文件：{}/.kestrix-recall/global/data/.qvz.lock\n"
        "   或 {}/.kestrix-recall/projects/*/data/.qvz.lock\n"
        "3. 重新打开 QVZ 桌面端",
        home, home);
}

void sidecar_supervisor_task(app_store::App app, shutdown_signal::Signal& signal, Options options,
                             std::function<void()> startup_done) {
    // Registered before the start-up phase and dropped at the loop's only exit.
    signal.add_receiver();
    startup_phase(app, options);
    if (startup_done) startup_done();

    auto& store = app.store;
    size_t last_instance_count = 0;
    // Baseline for telling a user's stop from a crash; it is taken after the start-up phase, so
    // earlier removals do not count.
    uint64_t last_removals = store.sidecar_manager.lock()->user_removals;
    uint32_t consecutive_failures = 0;
    uint32_t cycle_count = 0;
    auto send_crash = [&] {
        json::Value e = obj();
        e.set("message", "服务异常，请手动重启");
        e.set("consecutive_failures", consecutive_failures);
        (void)app.shell.emit("sidecar-crash", e);
        dlog::error(M, fmt::format("Sidecar 连续 {} 次恢复失败，已通知前端", consecutive_failures));
    };
    for (;;) {
        // This wait is both the pause between beats and the only place where shutdown is noticed,
        // so a restart under way finishes first.
        if (signal.wait_changed_for(options.heartbeat)) {
            dlog::info(M, "心跳检测协程收到关闭信号，退出");
            signal.drop_receiver();
            return;
        }
        std::vector<DeadServer> dead;
        std::string exe;
        {
            auto m = store.sidecar_manager.lock();
            const size_t n = m->table.size();
            // The table was emptied between two beats by something other than this loop, since the
            // count is taken again at the end of each beat.
            if (n == 0 && last_instance_count > 0) {
                // A table emptied by the stop commands is the user's doing,
                // not a crash.
                if (m->user_removals == last_removals) {
                    ++consecutive_failures;
                    dlog::error(M, fmt::format("Sidecar 崩溃检测：实例数 {} → 0，连续失败 {} 次", last_instance_count,
                                               consecutive_failures));
                    if (consecutive_failures >= 3) send_crash();
                }
            } else {
                for (auto it = m->table.begin(); it != m->table.end();) {
                    if (sm::is_child_running(it->second.child)) {
                        ++it;
                        continue;
                    }
                    auto& p = it->second;
                    dlog::warn(M, fmt::format("检测到 sidecar 已死亡: 项目={}, 端口={}", it->first, p.port));
                    // Must come before the erase, which destroys the entry that `p` refers to.
                    dead.push_back({it->first, p.src_dir, p.multi_window, p.llm_api, p.data_dir, p.port});
                    it = m->table.erase(it);
                }
                exe = m->exe_path;
            }
        }
        if (!dead.empty()) {
            std::vector<std::pair<DeadServer, sm::Started>> restarted;
            size_t failed = 0;
            for (auto& d : dead) {
                // The request keeps its own new cancel flag, so setting the store's flag does not
                // end this wait. Restarts run one after another: two dead servers can hold the
                // loop for two full start waits.
                sm::SpawnRequest req;
                req.multi_window = d.multi_window;
                req.src_dir = d.src_dir;
                req.llm_api = d.llm_api;
                req.data_dir = d.data_dir;
                // The dead server's own port first: agents were pointed at it.
                req.port = d.port;
                auto r = sm::spawn_and_wait(exe, d.key, std::move(req));
                if (r) {
                    dlog::info(M, fmt::format("Sidecar 崩溃恢复成功: 项目={}, 新端口={}", d.key, r->port));
                    restarted.emplace_back(std::move(d), std::move(*r));
                } else {
                    dlog::error(M, fmt::format("Sidecar 崩溃恢复失败: 项目={}, 错误: {}", d.key, r.error().display()));
                    ++failed;
                }
            }
            if (!restarted.empty()) {
                {
                    auto m = store.sidecar_manager.lock();
                    for (auto& [d, s] : restarted)
                        sm::insert_process_entry(*m, d.key, std::move(s.child), s.port, d.src_dir, d.multi_window,
                                                 d.llm_api, d.data_dir);
                }
                if (restarted.size() == 1 && restarted.front().first.key == "default")
                    store.sidecar_port.set(restarted.front().second.port);
                // One success clears the count even if others failed; with one restarted and one
                // failed, the step below brings it to 1.
                consecutive_failures = 0;
                dlog::info(M, fmt::format("Sidecar 崩溃后自动恢复 {} 个实例", restarted.size()));
                json::Value e = obj();
                e.set("message", "服务已自动恢复");
                e.set("recovered", static_cast<unsigned>(restarted.size()));
                (void)app.shell.emit("sidecar-recovered", e);
            }
            if (failed > 0) {
                // A server that could not be restarted is gone for good
                // (later cycles only look at the table): the page must hear.
                ++consecutive_failures;
                send_crash();
            }
        }
        {
            auto m = store.sidecar_manager.lock();
            // Taken after the restarts, so a server that failed to restart is already left out and
            // is not counted again as a crash on the next beat.
            last_instance_count = m->table.size();
            last_removals = m->user_removals;
        }
        // With the 10-second beat named in the start-up log, this runs about every five minutes.
        if (++cycle_count >= 30) {
            cycle_count = 0;
            auto rl = store.rate_limiter.lock();
            if (*rl) {
                auto [before, after] = desktop_ports::ports().prune_rate_limiter(**rl);
                if (after != before)
                    dlog::info(M, fmt::format("RateLimiter 清理过期桶：{} → {}（清理 {} 个）", before, after, before - after));
            }
        }
        if (options.after_beat) options.after_beat();
    }
}

void startup_rules_write_task(app_store::App app) {
    dlog::info(M, "[v0.8.0] 启动时自动写入 AI 规则文件（不依赖 sidecar）");
    auto& ports = desktop_ports::ports();
    std::optional<std::string> exe;
    {
        // The path is copied so that the detector lock is free before the registry is built.
        auto det = app.store.agent_detector->lock();
        exe = det->server_exe_path;
    }
    auto registry = ports.build_adapter_registry(exe);
    const std::vector<std::string> installed = ports.installed_agent_ids(registry.get());
    bool unchanged = false;
    {
        auto w = app.store.wizard.lock();
        auto facts = ports.wizard_facts(w->get());
        // Sorted copies make the comparison ignore order, while `installed` keeps its own order
        // for the write. Two empty lists are equal, but with rules_version 0 the write still goes
        // ahead.
        auto a = installed, b = facts.rules_agents;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        unchanged = facts.rules_version == 1 && a == b;
    }
    if (unchanged) {
        dlog::info(M, "[AI规则] 规则版本和工具列表未变化，跳过启动重复写入");
        return;
    }
    dlog::info(M, fmt::format("[AI规则] 检测到规则版本或工具列表变化，写入 {} 个工具", installed.size()));
    auto written = ports.write_global_rules_for_agents(installed);
    if (!written) {
        dlog::error(M, fmt::format("[v0.8.0] 启动时规则写入失败: {}", written.error()));
        json::Value e = obj();
        e.set("success", false);
        e.set("error", written.error());
        e.set("message", "规则文件写入失败，AI 助手可能无法自动调用记忆工具");
        (void)app.shell.emit("rules-write-failed", e);
        return;
    }
    dlog::info(M, fmt::format("[v0.8.0] 启动时规则写入完成，成功 {} 个工具: {}", written->size(), list_text(*written)));
    {
        auto w = app.store.wizard.lock();
        if (*w) {
            // Only the agents actually written are recorded, not all of `installed`. A failure to
            // save this is logged and the completed event is still sent.
            auto sorted = *written;
            std::sort(sorted.begin(), sorted.end());
            if (auto r = ports.record_rules_written(**w, std::move(sorted)); !r)
                dlog::warn(M, fmt::format("[AI规则] 规则状态持久化失败: {}", r.error()));
        }
    }
    json::Value e = obj();
    e.set("success", true);
    // The two counts differ when some agents could not be written, for example 2 of 3; "tools"
    // names those that were.
    e.set("written_count", static_cast<unsigned>(written->size()));
    e.set("total_count", static_cast<unsigned>(installed.size()));
    json::Value tools = json::Value::array();
    for (const auto& id : *written) tools.push_back(id);
    e.set("tools", tools);
    (void)app.shell.emit("rules-write-completed", e);
}

}  // namespace qvz::supervisor
