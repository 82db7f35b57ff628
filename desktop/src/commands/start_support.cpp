/*
 * Connects the start and stop commands to slow work. A start runs in a detached thread that shares
 * a small locked record with the waiting caller, while progress flows through a channel to a
 * forwarding thread. The upkeep jobs after a start run under their own time limits and only log
 * their failures. Stopping works through the handles in the calling thread and returns to the
 * table what would not stop. The folder check turns a given path into its canonical form before a
 * start uses it.
 */
#include "commands/start_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "commands/log.hpp"

namespace qvz::desktop_commands::start_support {
ProgressForwarder::ProgressForwarder(shell::Shell& shell) : channel_(std::make_shared<ProgressChannel>(32)) {
    // The shell lives as long as the program.
    forwarding_ = std::thread([channel = channel_, sh = &shell] {
        while (auto update = channel->receive()) (void)sh->emit("sidecar-start-progress", update->to_json());
    });
}

ProgressForwarder::~ProgressForwarder() {
    // Closing comes first: it ends the receive loop, without which the join would not return.
    channel_->close();
    if (forwarding_.joinable()) forwarding_.join();
}

std::optional<std::expected<ServerHandle, SpawnFailure>> spawn_with_budget(Ctx& state,
                                                                           const std::string& project_key,
                                                                           const SpawnRequest& req,
                                                                           std::chrono::milliseconds budget) {
    // Both threads hold this through a shared_ptr, since the worker may outlive the call. `result`
    // and `abandoned` are touched only under `mu`, so either the caller takes the server or the
    // worker stops it.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<ServerHandle, SpawnFailure>> result;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    SpawnRequest attempt = req;
    // A flag of its own lets a time-out cancel this attempt without raising the caller's flag.
    attempt.cancel_flag = make_cancel_flag();
    const CancelFlag attempt_flag = attempt.cancel_flag;
    std::shared_ptr<SidecarControl> sidecars = state.sidecars;
    std::thread([shared, sidecars, project_key, attempt = std::move(attempt)] {
        auto r = sidecars->spawn_and_wait(project_key, attempt);
        std::unique_lock lock(shared->mu);
        if (shared->abandoned) {
            lock.unlock();
            // The caller has given up: a server that came up anyway is not
            // left running untracked.
            if (r) (void)sidecars->stop_and_reap(std::move(*r));
            return;
        }
        shared->result = std::move(r);
        shared->cv.notify_all();
    }).detach();

    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::unique_lock lock(shared->mu);
    while (!shared->result) {
        // Relaying a cancel does not end the wait: the loop goes on until the attempt reports its
        // own result or the budget is used up.
        if (req.cancel_flag && req.cancel_flag->load()) attempt_flag->store(true);
        if (std::chrono::steady_clock::now() >= deadline) {
            shared->abandoned = true;
            attempt_flag->store(true);
            return std::nullopt;
        }
        // A result wakes this at once; the 50 ms limit is there for the cancel flag and the
        // deadline, which notify nobody. A time-out may thus be noticed about 50 ms late.
        shared->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(shared->result);
}

std::vector<std::string> installed_agent_ids(Ctx& state) {
    auto agents_lock = state.agents_lock();
    std::vector<std::string> ids;
    for (const AgentInfo& a : state.agents()->agents())
        if (a.installed) ids.push_back(a.id);
    return ids;
}

void post_start_maintenance(Ctx& state, uint16_t port, const std::optional<std::string>& label) {
    const std::vector<std::string> ids = installed_agent_ids(state);
    // The jobs capture this pointer by value: one that outlasts its limit keeps running after this
    // function has returned.
    std::shared_ptr<AgentPort> agents = state.agents();

    auto upgraded = run_bounded<std::vector<std::string>>([agents, port] { return agents->auto_upgrade_mcp_configs(port); },
                                                          kMaintenanceBudget);
    if (!upgraded) {
        log::warn(log::kCommands, "[sidecar] 自动升级超时（10s，不影响 sidecar 运行）");
    } else if (!upgraded->value) {
        log::warn(log::kCommands, fmt::format("[sidecar] 自动升级任务异常终止（不影响 sidecar 运行）: {}", upgraded->crash));
    } else if (!*upgraded->value) {
        log::warn(log::kCommands,
                  fmt::format("[sidecar] 自动升级失败（不影响 sidecar 运行）: {}", upgraded->value->error()));
    } else if (const auto& items = **upgraded->value; !items.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < items.size(); ++i) list += (i ? ", \"" : "\"") + items[i] + "\"";
        list += "]";
        log::info(log::kCommands, label ? fmt::format("[sidecar] 自动升级完成（项目 {}）: {}", *label, list)
                                        : fmt::format("[sidecar] 自动升级完成: {}", list));
    }

    if (ids.empty()) return;
    auto written = run_bounded<size_t>([agents, ids] { return agents->global_rules_task_on_start(ids); },
                                       kMaintenanceBudget);
    if (!written) {
        log::warn(log::kCommands, "[sidecar] 全局规则文件写入超时（10s，不影响 sidecar 运行）");
    } else if (!written->value) {
        log::warn(log::kCommands, fmt::format("[sidecar] 全局规则文件写入任务异常终止（不影响 sidecar）: {}", written->crash));
    } else if (!*written->value) {
        log::warn(log::kCommands, fmt::format("[sidecar] 全局规则文件写入失败（不影响 sidecar）: {}", written->value->error()));
    } else if (size_t n = **written->value; n > 0) {
        log::info(log::kCommands, label ? fmt::format("[sidecar] 已为项目 {} 写入 {} 个全局 IDE 规则文件", *label, n)
                                        : fmt::format("[sidecar] 已为 {} 个已安装 AI 工具写入全局 IDE 规则文件", n));
    }
}

StopReport stop_all(Ctx& state, std::vector<ServerHandle> servers) {
    StopReport report;
    for (ServerHandle& s : servers) {
        // The handle is moved into stop_and_reap, so a copy is kept for the way back into the
        // table. An error and `stopped` are judged apart: a server that ended late can give an
        // error without being reinserted, and the loop goes on either way.
        ServerHandle keep = s;
        StopOutcome out = state.sidecars->stop_and_reap(std::move(s));
        if (!out.error.empty() && !report.first_error) report.first_error = out.error;
        if (!out.stopped) {
            report.some_still_running = true;
            state.sidecars->reinsert(std::move(keep));
        }
    }
    return report;
}

std::expected<std::string, std::string> check_project_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    const std::string missing = "项目路径不存在";
    const bool control = std::any_of(dir.begin(), dir.end(), [](char c) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xE9 would be negative
        // there, compare below 0x20 and get a valid name refused.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control || !fs::path(dir).is_absolute()) return std::unexpected(missing);
    std::error_code ec;
    // Resolves links and dot parts and fails when the path does not exist: /srv/a/../b becomes
    // /srv/b if no part is a link. The error_code overload reports such failures without throwing.
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec) return std::unexpected(missing);
    fs::file_status st = fs::status(canonical, ec);
    if (ec || !fs::exists(st)) return std::unexpected(missing);
    if (!fs::is_directory(st)) return std::unexpected(std::string("路径不是有效的目录"));
    return canonical.string();
}


}  // namespace qvz::desktop_commands::start_support
