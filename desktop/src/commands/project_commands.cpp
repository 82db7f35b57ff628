// Project folder and wizard progress: read, set and pick the project
// folder, the wizard view, the project switch, reset and completion.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "commands/bodies.hpp"
#include "commands/log.hpp"
#include "commands/start_support.hpp"
#include "commands/user_error.hpp"

namespace qvz::desktop_commands::bodies {

CommandResult get_project_dir(Ctx& state, const Args&) {
    auto w = state.wizard();
    const auto& dir = w.config().project_dir;
    return dir ? json::Value(*dir) : json::Value();
}

// The folder is checked before the wizard handle is taken, and what is saved is the result of the
// check, not the text that was sent.
CommandResult set_project_dir(Ctx& state, const Args& args) {
    const auto dir = start_support::check_project_dir(args.text("projectDir"));
    if (!dir) return std::unexpected(user_error_message(dir.error()));
    auto w = state.wizard();
    if (auto done = config_wizard::set_project_dir(w.state, *dir); !done)
        return std::unexpected(user_error_message(done.error()));
    return json::Value();
}

// Returns the choice, or null if there is none, and saves nothing; that takes a call to
// `set_project_dir`.
CommandResult pick_project_dir(Ctx& state, const Args&) {
    std::optional<std::string> chosen = state.pick_folder();
    return chosen ? json::Value(*chosen) : json::Value();
}

// Combines the saved wizard record with what is running now. A listed project sidecar counts as
// running without a probe; otherwise the current port, if there is one, is probed.
CommandResult get_wizard_state(Ctx& state, const Args&) {
    config_wizard::WizardConfig c;
    bool corrupted = false;
    {
        auto w = state.wizard();
        // Copied out so that the wizard handle ends with this block and is not held during the
        // health probe, which does network I/O.
        c = w.config();
        corrupted = w.state.config_corrupted;
    }
    bool running = false;
    running = !state.sidecars->list_project_sidecars().empty();
    if (!running) {
        if (std::optional<uint16_t> port = state.current_port()) {
            if (auto health = state.sidecars->probe_health(*port)) {
                running = true;
                log::info(log::kCommands, fmt::format("get_wizard_state: 外部 sidecar 运行中，端口 {}，uptime {}s", *port,
                                                      health->uptime_seconds));
            } else {
                // A port that does not answer as the expected server is forgotten, so the next
                // call does not probe it again.
                state.set_current_port(std::nullopt);
                log::info(log::kCommands, fmt::format("get_wizard_state: sidecar_port {} 健康检查失败，已清除", *port));
            }
        }
    }
    // Read again, because the probe above may have led to its being cleared; the answer then has a
    // null port beside `sidecar_running` false.
    std::optional<uint16_t> port = state.current_port();
    json::Value o = json::Value::object();
    o.append("setup_complete", c.setup_complete);
    o.append("project_dir", c.project_dir ? json::Value(*c.project_dir) : json::Value());
    o.append("llm_configured", config_wizard::llm_effectively_configured(c));
    o.append("llm_type", c.llm_type);
    o.append("llm_model", c.llm_model ? json::Value(*c.llm_model) : json::Value());
    o.append("api_key_status", std::string(config_wizard::api_key_status(c)));
    json::Value agents = json::Value::array();
    for (const auto& id : c.configured_agents) agents.push_back(id);
    o.append("configured_agents", std::move(agents));
    o.append("sidecar_running", running);
    o.append("sidecar_port", port ? json::Value(static_cast<unsigned>(*port)) : json::Value());
    o.append("config_corrupted", corrupted);
    return o;
}

// Saves the new folder, refreshes the rules files, stops the running servers and starts one for
// the folder, in this order. Trouble with the rules files is only logged, while a bad folder, a
// failed save, a server that keeps running or a failed start ends the switch.
CommandResult switch_project(Ctx& state, const Args& args) {
    auto permit = state.begin_start("cmd:switch_project");
    if (!permit) return std::unexpected(std::move(permit.error()));
    // Declared after the permit and so destroyed before it. It stays alive through the start,
    // whose request carries its channel.
    start_support::ProgressForwarder forwarder(state.app.shell);

    const auto checked = start_support::check_project_dir(args.text("projectDir"));
    const std::optional<uint32_t> multi_window = args.opt_count("multiWindow");
    if (!checked) return std::unexpected(user_error_message(checked.error()));
    const std::string& dir = *checked;
    std::optional<std::string> llm_api;
    {
        auto w = state.wizard();
        if (auto done = config_wizard::set_project_dir(w.state, dir); !done)
            return std::unexpected(user_error_message(done.error()));
        // Read under the same wizard handle as the save, so it belongs to that record; the new
        // server gets it with its request.
        llm_api = config_wizard::llm_api_env_value(w.config());
    }

    const std::vector<std::string> installed = start_support::installed_agent_ids(state);
    if (!installed.empty()) {
        // The rules writer takes the agents lock itself, on its own thread,
        // and may go on after we stop waiting for it.
        auto promise = std::make_shared<std::promise<std::expected<size_t, std::string>>>();
        // A promise's future does not block when it is destroyed, unlike one from `std::async`,
        // which would undo the time limit below.
        auto done = promise->get_future();
        // The thread may outlive this call, so it owns copies and shared pointers and holds no
        // reference to `state` or to a local.
        std::thread([promise, agents = state.agents(), installed, detector = state.app.store.agent_detector] {
            try {
                auto lock = detector->lock();
                promise->set_value(agents->write_global_rules_for_agents(installed));
            } catch (...) {
                // An exception leaving a thread would end the process; stored here, it comes out
                // of `get` below.
                promise->set_exception(std::current_exception());
            }
        }).detach();
        // The log text spells out 10 s and does not follow the constant.
        if (done.wait_for(kMaintenanceBudget) != std::future_status::ready) {
            log::warn(log::kCommands, "[切换项目] 全局规则文件写入超时（10s，不影响 sidecar）");
        } else {
            try {
                auto r = done.get();
                if (r)
                    log::info(log::kCommands, fmt::format("[切换项目] 已确保 {} 个全局 IDE 规则文件存在: {}", *r, dir));
                else
                    log::warn(log::kCommands, fmt::format("[切换项目] 全局规则文件写入失败（不影响 sidecar）: {}", r.error()));
            } catch (...) {
                log::warn(log::kCommands, "[切换项目] 全局规则文件写入 panic（不影响 sidecar）");
            }
        }
    }

    {
        // Held over the drain and the stop together, and released before the new server is
        // started.
        std::lock_guard lock(stop_mutex());
        start_support::StopReport report = start_support::stop_all(state, state.sidecars->drain_process_table());
        // A server that was reaped only after the time limit is gone: the
        // switch goes on. One that is still running stays in the table and
        // ends the switch, after every other server was tried.
        if (report.some_still_running && report.first_error)
            return std::unexpected(user_error_message(*report.first_error));
    }

    SpawnRequest req;
    req.multi_window = multi_window;
    req.cancel_flag = state.cancel_flag();
    req.src_dir = dir;
    req.llm_api = llm_api;
    req.progress = forwarder.channel();
    req.port = 3099;
    // The result has two layers: an empty `attempt` means the time ran out, while a present one
    // holds either the failure or the handle. Hence one star to check for failure and two to reach
    // the handle.
    auto attempt = start_support::spawn_with_budget(state, dir, req, kStartBudget);
    if (!attempt) {
        // The start request was given the cancel flag, so a start still under way can see it and
        // give up.
        state.cancel_flag()->store(true);
        return std::unexpected(user_error_message("切换项目超时（120s），请稍后重试或检查 QVZ 服务状态"));
    }
    if (!*attempt) return std::unexpected(attempt->error().user_text);
    ServerHandle started = std::move(**attempt);
    // Copied first, because the handle is moved into the table before the port is used again.
    const uint16_t port = started.port;
    state.sidecars->insert_process_entry(dir, std::move(started), req);
    state.set_current_port(port);
    json::Value o = json::Value::object();
    o.append("success", true);
    o.append("message", fmt::format("已切换到项目 {}，sidecar 已重启 (port={})", dir, port));
    o.append("port", static_cast<unsigned>(port));
    o.append("project_dir", dir);
    return o;
}

// Builds a record of defaults and carries over only the fields listed. `project_dir`,
// `setup_complete` and `configured_agents` are thus reset, and a field added to the record later
// is lost here unless it is copied too.
CommandResult reset_wizard(Ctx& state, const Args&) {
    auto w = state.wizard();
    const config_wizard::WizardConfig old = w.config();
    config_wizard::WizardConfig fresh;
    fresh.llm_configured = old.llm_configured;
    fresh.llm_type = old.llm_type;
    fresh.llm_model = old.llm_model;
    fresh.llm_base_url = old.llm_base_url;
    fresh.encrypted_api_key = old.encrypted_api_key;
    fresh.manual_agent_overrides = old.manual_agent_overrides;
    w.config() = std::move(fresh);
    if (auto done = config_wizard::save_wizard_state(w.state); !done)
        return std::unexpected(user_error_message(done.error()));
    log::info(log::kConfigWizard,
              "向导状态已重置（LLM 配置/API Key/工具手动修正 已保留），用户下次打开应用时将看到配置向导");
    return json::Value();
}

CommandResult mark_complete(Ctx& state, const Args&) {
    auto w = state.wizard();
    w.config().setup_complete = true;
    if (auto done = config_wizard::save_wizard_state(w.state); !done)
        return std::unexpected(user_error_message(done.error()));
    return json::Value();
}

}  // namespace qvz::desktop_commands::bodies
