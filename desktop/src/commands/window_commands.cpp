// Window, tray, verification, data folder and proxy commands.
#include <fmt/format.h>

#include <filesystem>

#include "commands/bodies.hpp"
#include "commands/log.hpp"
#include "commands/proxy.hpp"
#include "commands/user_error.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "sidecar_manager.hpp"

namespace qvz::desktop_commands::bodies {
namespace {

namespace fs = std::filesystem;

http_client::HttpResult local_get(uint16_t port, std::string_view path) {
    http_client::Request req;
    req.method = "GET";
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.timeout = std::chrono::seconds(3);
    req.no_proxy = true;
    return http_client::perform(req);
}

CommandResult show_dashboard(Ctx& state, bool adjust_window) {
    const uint16_t port = state.current_port().value_or(3099);
    if (auto shown = state.show_dashboard(port, adjust_window); !shown) return std::unexpected(shown.error());
    return json::Value();
}

// The data folder a running server of this product reports, when it is an
// absolute path of an existing folder. Anything else (no server, another
// program on the port, a relative or missing path) gives nothing, so that
// the folder we open never comes from an unchecked answer.
std::optional<fs::path> server_data_dir(Ctx& state, uint16_t port) {
    if (!state.sidecars->probe_health(port)) {
        log::debug(log::kCommands, "[数据目录] sidecar API 不可用，回退到根目录");
        return std::nullopt;
    }
    auto r = local_get(port, "/v1/trust/data-location");
    if (!r || r->status < 200 || r->status > 299) {
        log::debug(log::kCommands, "[数据目录] sidecar API 不可用，回退到根目录");
        return std::nullopt;
    }
    auto doc = json::parse(r->body);
    if (!doc) return std::nullopt;
    const json::Value* d = doc->find("data_directory");
    if (!d || !d->is_string() || d->get_string().empty()) return std::nullopt;
    fs::path dir(d->get_string());
    std::error_code ec;
    if (!dir.is_absolute() || !fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

}  // namespace

CommandResult open_dashboard_window(Ctx& state, const Args&) { return show_dashboard(state, false); }
CommandResult navigate_main_to_dashboard(Ctx& state, const Args&) { return show_dashboard(state, true); }

CommandResult open_settings(Ctx& state, const Args&) {
    if (auto sent = state.emit("open-settings", json::Value()); !sent) return std::unexpected(sent.error());
    return json::Value();
}

CommandResult update_tray_tooltip(Ctx& state, const Args&) {
    state.refresh_tooltip(state.connected_agents());
    return json::Value();
}

CommandResult verify_setup(Ctx& state, const Args&) {
    bool all_ok = true;
    bool sidecar_running = false;
    std::optional<uint16_t> sidecar_port;
    std::string sidecar_message;
    const bool has_entries = !state.sidecars->list_project_sidecars().empty();
    const std::optional<uint16_t> port = state.current_port();
    if (!has_entries) {
        all_ok = false;
        sidecar_message = "后台服务未启动，请点击「启动服务」按钮";
    } else if (!port) {
        all_ok = false;
        sidecar_message = "后台服务已启动但端口未知，请重启服务";
    } else {
        auto r = local_get(*port, "/health");
        if (!r) {
            all_ok = false;
            sidecar_message = "服务未响应，请检查后台服务状态";
        } else if (r->status < 200 || r->status > 299) {
            all_ok = false;
            sidecar_message = fmt::format("服务响应异常（HTTP {}）", r->status);
        } else {
            sidecar_running = true;
            sidecar_port = port;
            sidecar_message = fmt::format("服务运行正常（端口 {}）", *port);
        }
    }

    bool llm_configured = false;
    std::string llm_message;
    {
        auto w = state.wizard();
        llm_configured = w.config().llm_configured;
        llm_message = llm_configured ? fmt::format("LLM 已配置（{}）", w.config().llm_type)
                                     : std::string("LLM 未配置（可选，不影响基础功能）");
    }
    size_t agents_count = 0;
    {
        auto w = state.wizard();
        agents_count = w.config().configured_agents.size();
    }
    const bool agents_configured = agents_count > 0;
    if (!agents_configured) all_ok = false;
    std::optional<std::string> project;
    {
        auto w = state.wizard();
        project = w.config().project_dir;
    }
    if (!project) all_ok = false;

    std::string suggestion;
    if (all_ok) {
        suggestion = "一切正常！你的 AI 助手现在可以使用 QVZ 记忆功能了。";
    } else {
        std::vector<std::string> todo;
        if (!sidecar_running) todo.emplace_back("启动后台服务");
        if (!agents_configured) todo.emplace_back("配置 AI 工具");
        if (!project) todo.emplace_back("选择项目目录");
        std::string joined;
        for (size_t i = 0; i < todo.size(); ++i) joined += (i ? "、" : "") + todo[i];
        suggestion = fmt::format("请先解决以下问题：{}", joined);
    }

    json::Value o = json::Value::object();
    o.append("all_ok", all_ok);
    o.append("sidecar_running", sidecar_running);
    o.append("sidecar_port", sidecar_port ? json::Value(static_cast<unsigned>(*sidecar_port)) : json::Value());
    o.append("sidecar_message", sidecar_message);
    o.append("llm_configured", llm_configured);
    o.append("llm_message", llm_message);
    o.append("agents_configured", agents_configured);
    o.append("agents_count", static_cast<uint64_t>(agents_count));
    o.append("agents_message", agents_configured ? fmt::format("已配置 {} 个 AI 工具", agents_count)
                                                 : std::string("未配置任何 AI 工具，请返回步骤 1 重新检测"));
    o.append("project_configured", project.has_value());
    o.append("project_message", project ? fmt::format("项目目录：{}", *project)
                                        : std::string("未设置项目目录，请返回步骤 1 选择项目"));
    o.append("suggestion", suggestion);
    log::info(log::kCommands, fmt::format("[验证] 配置验证完成: all_ok={}, sidecar={}, llm={}, agents={}, project={}",
                                          all_ok, sidecar_running, llm_configured, agents_configured,
                                          project.has_value()));
    return o;
}

CommandResult open_data_dir(Ctx& state, const Args&) {
    if (std::optional<uint16_t> port = state.current_port()) {
        if (std::optional<fs::path> dir = server_data_dir(state, *port)) {
            if (auto opened = state.open_folder(*dir); !opened)
                return std::unexpected(user_error_message(fmt::format("打开数据目录失败: {}", opened.error())));
            log::info(log::kCommands, fmt::format("[数据目录] 已通过 sidecar API 打开: {}", dir->string()));
            return json::Value(dir->string());
        }
    }
    std::optional<fs::path> home = platform::home_dir_from_env();
    if (!home) home = platform::profile_dir();
    if (!home) return std::unexpected(user_error_message("无法获取用户主目录，请检查系统环境变量。"));
    const fs::path root = *home / ".kestrix-recall";
    std::error_code ec;
    if (!platform::create_private_dirs(root, ec))
        return std::unexpected(user_error_message(fmt::format("创建数据目录失败: {}", platform::os_error_text(ec))));
    if (auto opened = state.open_folder(root); !opened)
        return std::unexpected(user_error_message(fmt::format("打开数据目录失败: {}", opened.error())));
    log::info(log::kCommands, fmt::format("[数据目录] 已打开根目录: {}", root.string()));
    return json::Value(root.string());
}

CommandResult get_proxy_configuration(Ctx&, const Args&) {
    return proxy::get_proxy_configuration().to_json();
}

// The servers the desktop starts inherit its environment, token included;
// the page in the desktop's own window needs the same token on every call
// in token mode. Handed over only through the bridge, never in a URL, a log
// or a file, and only while the desktop's own server is verified as its
// user's (another account's program on the port must never get it), with
// that server's port: {"token": "...", "user_id": "...", "port": N}, or null
// outside token mode or without such a server.
CommandResult get_api_token(Ctx& state, const Args&) {
    const std::optional<std::string> token = sidecar_manager::api_token();
    if (!token) return json::Value();
    const VerifiedServer server = verified_server(state);
    if (!server.port) {
        log::warn(log::kCommands, "get_api_token: 未找到属于当前用户的 QVZ 服务，令牌不交给页面");
        return json::Value();
    }
    json::Value out = json::Value::object();
    out.append("token", *token);
    out.append("port", static_cast<unsigned>(*server.port));
    // Scoped reads in token mode need a user: the one at this desktop is
    // the account running it.
    if (auto user = platform::user_name()) out.append("user_id", *user);
    return out;
}

}  // namespace qvz::desktop_commands::bodies
