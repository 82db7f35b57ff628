// Agent detection and configuration, rules status, detection corrections
// and the scan cache.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "commands/bodies.hpp"
#include "commands/log.hpp"
#include "commands/start_support.hpp"
#include "commands/user_error.hpp"
#include "platform/paths.hpp"
#include "http/user_tokens.hpp"

namespace qvz::desktop_commands::bodies {
namespace {

using start_support::run_bounded;
using Detected = std::vector<json::Value>;

// Returns a copy, so the wizard lock is released on return and is not held during a scan.
std::map<std::string, bool> copy_overrides(Ctx& state) {
    auto w = state.wizard();
    return w.config().manual_agent_overrides;
}

json::Value as_array(std::vector<json::Value> items) {
    json::Value arr = json::Value::array();
    for (auto& v : items) arr.push_back(std::move(v));
    return arr;
}

// Waits for the detection task; the error texts are the command's.
CommandResult detection(Ctx& state, bool installed_only, std::string_view timeout_text, bool log_lines) {
    // The port pointer is copied under the agents lock, which is released before the scan, so a
    // slow scan does not block other commands that need the lock.
    std::shared_ptr<AgentPort> agents;
    {
        auto agents_lock = state.agents_lock();
        agents = state.agents();
    }
    const auto overrides = copy_overrides(state);
    // The task captures the port and the corrections by value, so it uses nothing from this stack
    // frame. No result means that the budget ran out; a result without a value means that the task
    // ended abnormally, with the reason in `crash`.
    auto done = run_bounded<Detected>(
        [agents, overrides, installed_only]() -> std::expected<Detected, std::string> {
            return installed_only ? agents->detect_installed_agents(overrides) : agents->detect_agents(overrides);
        },
        kDetectBudget);
    if (!done) {
        if (log_lines) log::error(log::kCommands, "detect_agents 超时（30秒），可能是网络盘响应慢或杀毒软件扫描");
        return std::unexpected(std::string(timeout_text));
    }
    if (!done->value) {
        if (log_lines) log::error(log::kCommands, fmt::format("detect_agents 后台任务异常终止: {}", done->crash));
        return std::unexpected(fmt::format("AI 工具检测任务异常终止: {}", done->crash));
    }
    Detected list = std::move(**done->value);
    if (log_lines) log::info(log::kCommands, fmt::format("detect_agents 完成，检测到 {} 个 Agent", list.size()));
    return as_array(std::move(list));
}

// Rate check that never fails the command: three waits of 1, 2 and 4 s,
// then the command goes on with a warning.
void rate_with_backoff(Ctx& state, std::string_view key, const std::string& warn_line) {
    // Checks up to four times. The shift gives 1000, 2000 and 4000 ms after the first three
    // refusals, 7 s in all; a fourth refusal logs the line and returns.
    for (int n = 1;; ++n) {
        if (!state.rate_limited(key)) return;
        if (n <= 3) {
            state.sleep(std::chrono::milliseconds(1000LL << (n - 1)));
            continue;
        }
        log::warn(log::kCommands, warn_line);
        return;
    }
}

// The three states of a correction as log text; no value stands for a return to automatic
// detection.
std::string_view override_label(std::optional<bool> v) {
    if (!v) return "恢复自动检测";
    return *v ? "强制标记为已安装" : "强制标记为未安装";
}

uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock before 1970 gives a negative count, which would become a huge number when cast, so
    // it is answered with 0.
    return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Shares detection() with the command below, but also logs success, timeout and crash.
CommandResult detect_agents(Ctx& state, const Args&) {
    return detection(state, false, "AI 工具检测超时（30秒），可能是杀毒软件扫描或网络盘响应慢，请重启应用后重试", true);
}

CommandResult detect_installed_agents(Ctx& state, const Args&) {
    return detection(state, true, "AI 工具检测超时（30 秒），可能是磁盘或杀毒软件响应较慢，请点击重新扫描重试", false);
}

CommandResult get_agent_config_guide(Ctx& state, const Args& args) {
    // An id without a guide gives a default JSON value, not an error.
    std::optional<std::string> guide = state.report_agents()->config_guide_for(args.text("agentId"));
    return guide ? json::Value(*guide) : json::Value();
}

CommandResult discover_all_agents(Ctx& state, const Args&) {
    // One deadline covers both the wait for the agents lock and the scan: if the lock takes 12 s,
    // the scan gets the budget less 12 s.
    const auto deadline = std::chrono::steady_clock::now() + kDetectBudget;
    auto timed_out = [] {
        log::error(log::kCommands, "discover_all_agents 触发 HCSE FM-05 30 秒超时兜底");
        return std::unexpected(std::string(
            "AI 工具检测超时（30 秒）。可能是磁盘响应慢或网络盘扫描卡住，请点击「重新扫描」重试，或关闭杀毒软件后再试。"));
    };
    std::shared_ptr<AgentPort> agents;
    {
        auto agents_lock = state.agents_lock_until(deadline);
        if (!agents_lock) return timed_out();
        agents = state.agents();
    }
    using Pair = std::pair<Detected, Detected>;
    // Can turn negative when the lock came at the last moment, hence the clamp to 0 in the call
    // below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto scanned = run_bounded<Pair>([agents]() -> std::expected<Pair, std::string> { return agents->scan_all_agents(); },
                                     std::max(left, std::chrono::milliseconds(0)));
    if (!scanned) return timed_out();
    if (!scanned->value) return std::unexpected(fmt::format("AI 工具检测任务异常终止: {}", scanned->crash));
    Pair lists = std::move(**scanned->value);
    // Read after the scan, so a correction saved while it ran is applied too.
    const auto overrides = copy_overrides(state);
    size_t applied = 0;
    // Corrects `installed` in place in both lists. A record stays in the list the scan put it in,
    // and its other fields are not touched.
    for (Detected* list : {&lists.first, &lists.second}) {
        for (json::Value& rec : *list) {
            const json::Value* id = rec.find("id");
            if (!id || !id->is_string()) continue;
            auto it = overrides.find(id->get_string());
            if (it == overrides.end()) continue;
            const json::Value* inst = rec.find("installed");
            // A missing or non-boolean `installed` counts as false. A correction to false then
            // changes nothing and is not counted, while a correction to true sets or adds the
            // field.
            const bool old = inst && inst->is_bool() && inst->get_bool();
            if (old == it->second) continue;
            log::info(log::kCommands, fmt::format("[Agent检测] 手动修正生效: id={} 原={} → 强制={}", it->first, old, it->second));
            if (json::Value* slot = rec.find("installed"))
                *slot = it->second;
            else
                rec.append("installed", it->second);
            ++applied;
        }
    }
    if (applied > 0) log::debug(log::kCommands, fmt::format("[Agent检测] 共应用 {} 条用户手动修正", applied));
    // The answer is a two-element array, in the order in which scan_all_agents returned its lists.
    json::Value pair = json::Value::array();
    pair.push_back(as_array(std::move(lists.first)));
    pair.push_back(as_array(std::move(lists.second)));
    return pair;
}

// Works in three stages: an optional user token, then the configuration files under the agents
// lock, then the connected count and the wizard's list of configured agents. An agent that cannot
// be configured is logged and skipped, so the command can succeed for only some of the ids.
// `lines` carries the outcome from the second stage to the third.
CommandResult configure_agents(Ctx& state, const Args& args) {
    // Refuses at once instead of waiting as rate_with_backoff does.
    if (state.rate_limited("cmd:configure_agents")) return std::unexpected(user_error_message(kRateLimitedText));
    const std::vector<std::string> ids = args.text_list("agentIds");
    const uint16_t port = args.port("port");
    // With a user, the agents' HTTP entries carry a token of that user's own
    // (one new token for this run), so on a server in token mode each agent
    // is that user and no other. It is made before any file is touched: a
    // refusal writes nothing. Stdio entries have no token to carry.
    std::optional<std::string> bearer;
    std::optional<std::string> user;
    // An absent or blank user means no token, and the entries then get no headers here.
    if (auto given = args.opt_text("user"); given && !text::trim(*given).empty()) {
        auto checked = user_tokens::checked_user_id(*given);
        if (!checked) return std::unexpected(user_error_message(fmt::format("用户名无效: {}", checked.error())));
        auto added = user_tokens::add(user_tokens::default_path(), *checked,
                                      datetime::format_rfc3339(datetime::now_utc()));
        if (!added) return std::unexpected(user_error_message(fmt::format("无法生成用户令牌: {}", added.error())));
        // The token itself must not get into a log, so only the start of its hash is written.
        log::info(log::kAgentDetector, fmt::format("[MCP配置] 已为用户 {} 生成用户令牌（哈希前缀 {}）", *checked,
                                                   added->entry.token_sha256.substr(0, user_tokens::kShortHash)));
        bearer = std::move(added->token);
        user = std::move(*checked);
    }
    std::vector<std::string> lines;
    {
        // The budget limits the wait for the lock, not the writing. The lock is then held for the
        // whole loop, so two configuration runs do not interleave their file writes.
        auto agents_lock = state.agents_lock_until(std::chrono::steady_clock::now() + kConfigureBudget);
        if (!agents_lock) {
            log::error(log::kCommands, "configure_agents 超时（60秒）");
            return std::unexpected(std::string(
                "Agent 配置超时（60秒），可能是磁盘写入慢或杀毒软件拦截，请暂时关闭杀毒软件后重试"));
        }
        AgentPort& reg = *state.agents();
        const auto target = log::kAgentDetector;
        log::info(target, fmt::format("[MCP配置] 开始为 {} 个 Agent 配置 MCP 连接（端口: {}）", ids.size(), port));
        const std::optional<std::string> exe = reg.server_exe_path();
        if (exe)
            log::info(target, fmt::format("[MCP配置] QVZ 二进制路径: {}", *exe));
        else
            log::warn(target, "[MCP配置] QVZ 二进制路径未设置，MCP 配置将使用 'qvz' 命令（需要 PATH 环境变量）");
        // `info` below points into this copy, so the vector must not change during the loop.
        const std::vector<AgentInfo> registry = reg.agents();
        for (const std::string& id : ids) {
            const AgentInfo* info = nullptr;
            for (const AgentInfo& a : registry)
                if (a.id == id) {
                    info = &a;
                    break;
                }
            // An id outside the registry costs only its own entry; the rest of the batch goes on.
            if (!info) {
                log::warn(target, fmt::format("[MCP配置] 未找到 Agent: {}", id));
                continue;
            }
            log::info(target, fmt::format("[MCP配置] 正在配置 Agent: {} ({})", info->name, id));
            // The generic MCP entry has no file to write but is an MCP
            // client all the same: it gets its endpoint line.
            if (!info->supports_mcp && id != "generic-mcp") {
                log::info(target, fmt::format("[MCP配置] {} — 不支持 MCP 协议，跳过", info->name));
                std::string guide = reg.config_guide_for(id).value_or("该工具暂不支持 MCP 协议，无配置指引可用。");
                log::info(target,
                          fmt::format("[MCP配置] {} — 不支持 MCP 自动配置，未计入成功列表。指引：{}", info->name, guide));
                continue;
            }
            json::Value entry = reg.mcp_server_entry(id, port);
            // Replaces the two bare program names with the full path, so that the agent can start
            // the server without finding it on PATH. A different command is left as it is, and so
            // is an entry whose `mcpServers` is missing or not an object.
            if (exe) {
                if (json::Value* servers = entry.find("mcpServers"); servers && servers->is_object()) {
                    for (json::Member& m : servers->get_object()) {
                        json::Value* cmd = m.value.find("command");
                        if (!cmd || !cmd->is_string()) continue;
                        const std::string old = cmd->get_string();
                        if (old != "qvz-sidecar" && old != "qvz") continue;
                        *cmd = *exe;
                        log::info(target, fmt::format("[MCP配置] {} — 已将命令 '{}' 替换为绝对路径: {}", info->name, old, *exe));
                    }
                }
            }
            // Only servers with a text `url` get the header; the token is the same for each agent
            // of this run.
            if (bearer) {
                if (json::Value* servers = entry.find("mcpServers"); servers && servers->is_object()) {
                    for (json::Member& m : servers->get_object()) {
                        const json::Value* url = m.value.find("url");
                        if (!url || !url->is_string()) continue;
                        json::Value headers = json::Value::object();
                        headers.set("Authorization", "Bearer " + *bearer);
                        m.value.set("headers", std::move(headers));
                        log::info(target, fmt::format("[MCP配置] {} — 已写入用户 {} 的令牌", info->name, *user));
                    }
                }
            }
            std::optional<std::filesystem::path> path = reg.config_path(id);
            // There is no file to write. The generic entry reports its endpoint, which counts as
            // configured further down; another agent gets a line asking for manual setup, which
            // does not count.
            if (!path) {
                if (id == "generic-mcp") {
                    // With a user, the line names the command that makes a token and does not show
                    // the one made above.
                    lines.push_back(fmt::format("{} — HTTP 端点: http://127.0.0.1:{}/mcp{}", info->name, port,
                                                user ? fmt::format("（用户令牌请用 quillstack-server token add {} 生成）", *user)
                                                     : std::string()));
                } else {
                    log::info(target, fmt::format("[MCP配置] {} — 无全局配置路径，需手动配置项目级 mcp.json", info->name));
                    lines.push_back(fmt::format("{} — 请手动配置项目级 mcp.json", info->name));
                }
                continue;
            }
            log::info(target, fmt::format("[MCP配置] {} — 目标配置文件: {}", info->name, path->string()));
            // A failed write adds no line, which is what leaves the agent out of the configured
            // list and the count.
            if (auto written = reg.write_mcp_config(*path, entry); !written) {
                log::error(target, fmt::format("[MCP配置] {} — 配置写入失败: {} — 错误: {}", info->name, path->string(),
                                               written.error()));
                continue;
            }
            log::info(target, fmt::format("[MCP配置] {} — 配置写入成功: {}", info->name, path->string()));
            // This line and the endpoint line above are matched by prefix further down. Change the
            // wording in both places, or configured agents drop out of the count.
            lines.push_back(fmt::format("{} (全局配置){}", info->name,
                                        user ? fmt::format("（用户 {} 的令牌）", *user) : std::string()));
            // The rules file is an extra: its failure is only logged, and the agent stays
            // configured because its line is already in the list.
            if (auto rules = reg.install_global_rules_file(id); rules)
                log::info(target, fmt::format("[AI规则] {} — 全局规则文件写入成功", info->name));
            else
                log::warn(target, fmt::format("[AI规则] {} — 全局规则文件写入失败（不影响 MCP 功能）: {}", info->name, rules.error()));
        }
        log::info(target, fmt::format("[MCP配置] 完成，共配置 {} 个 Agent", lines.size()));
    }

    std::map<std::string, std::string> names;
    {
        // The agents lock is taken afresh just for the names and dropped before the wizard lock
        // below, so the two are not held together here.
        auto agents_lock = state.agents_lock();
        names = state.agents()->display_names();
    }
    std::vector<std::string> configured;
    for (const std::string& id : ids) {
        auto it = names.find(id);
        if (it == names.end()) continue;
        // Works out from the result lines which ids succeeded. For an agent called Foo, "Foo
        // (全局配置)（用户 u1 的令牌）" starts with `a` and counts, while "Foo — 请手动配置项目级 mcp.json" starts
        // with neither text. The part after the name keeps Foo from matching a line of an agent
        // called Foo Bar.
        const std::string a = it->second + " (全局配置)";
        const std::string b = it->second + " — HTTP 端点:";
        for (const std::string& line : lines)
            if (line.starts_with(a) || line.starts_with(b)) {
                configured.push_back(id);
                break;
            }
    }
    const auto count = static_cast<uint32_t>(configured.size());
    // The count and the tooltip describe files already written, so they do not depend on the save
    // below.
    state.set_connected_agents(count);
    state.refresh_tooltip(count);
    {
        auto w = state.wizard();
        if (auto done = config_wizard::set_configured_agents(w.state, configured); !done)
            return std::unexpected(user_error_message(done.error()));
    }
    // Returns the lines for manual setup too, so this array can be longer than the configured
    // list.
    json::Value out = json::Value::array();
    for (auto& l : lines) out.push_back(std::move(l));
    return out;
}

CommandResult save_configured_agents(Ctx& state, const Args& args) {
    auto w = state.wizard();
    // Takes the ids as given; they are not compared with the registry here.
    if (auto done = config_wizard::set_configured_agents(w.state, args.text_list("agentIds")); !done)
        return std::unexpected(user_error_message(done.error()));
    log::info(log::kCommands, "[配置] 已保存 configured_agents");
    return json::Value();
}

CommandResult scan_ide_projects(Ctx& state, const Args& args) {
    const std::vector<std::string> ide_ids = args.text_list("ideIds");
    json::Value out = json::Value::array();
    // Only the wait for the lock is bounded. Discovery itself runs with the lock held and has no
    // limit of its own here.
    auto agents_lock = state.agents_lock_until(std::chrono::steady_clock::now() + kDetectBudget);
    if (!agents_lock) {
        log::error(log::kCommands, "scan_ide_projects 超时（30秒）");
        return std::unexpected(std::string("项目扫描超时（30秒），可能是磁盘响应慢，请减少选择的 IDE 数量后重试"));
    }
    size_t n = 0;
    // Nothing asked for: no adapter is asked about its agent either.
    for (const AgentInfo& a : ide_ids.empty() ? std::vector<AgentInfo>{} : state.agents()->agents()) {
        // Results follow the order of the registry, not of the request, and an id repeated in the
        // request adds no second scan.
        if (std::find(ide_ids.begin(), ide_ids.end(), a.id) == ide_ids.end()) continue;
        for (json::Value& p : state.agents()->discover_projects(a.id)) {
            out.push_back(std::move(p));
            ++n;
        }
    }
    agents_lock->unlock();
    log::info(log::kCommands, fmt::format("scan_ide_projects 完成，扫描到 {} 个项目", n));
    return out;
}

// Chooses between three answers: an empty list when there is no profile folder, the rules files
// found on disk while the first scan has not ended, and the rows of the installed agents after
// that. The first case is logged and is not an error.
CommandResult get_rules_status(Ctx& state, const Args&) {
    json::Value out = json::Value::array();
    // A report: it answers from the newest scan rather than wait behind a
    // scan or a configuration write that holds the agents lock.
    const std::shared_ptr<AgentPort> agents = state.report_agents();
    std::optional<std::filesystem::path> profile = platform::profile_dir();
    if (!profile) {
        log::warn(log::kAgentDetector, "[AI规则] 无法获取用户主目录，返回空状态列表");
    } else if (!agents->scanned()) {
        // Until the first scan after launch ends nothing says which agents
        // are installed, and asking would wait seconds for it: the rules
        // files on disk say at once which agents were given rules.
        for (const std::string& id : agents->known_agent_ids())
            if (auto st = agents->rules_status(*profile, id)) {
                const json::Value* exists = st->find("exists");
                // Rows without a file are left out here, since before a scan they may belong to
                // agents that are not installed.
                if (exists && exists->is_bool() && exists->get_bool()) out.push_back(std::move(*st));
            }
        log::info(log::kCommands, fmt::format("[AI规则] 首次工具扫描尚未完成，按已写入的规则文件回答，共 {} 个", out.size()));
        return out;
    } else {
        // Output follows the order of known_agent_ids; the registry serves only to tell which
        // agents are installed. An installed agent whose rules file does not exist is not filtered
        // out here, unlike in the branch above.
        std::set<std::string> installed;
        for (const AgentInfo& a : agents->agents())
            if (a.installed) installed.insert(a.id);
        for (const std::string& id : agents->known_agent_ids())
            if (installed.contains(id))
                if (auto st = agents->rules_status(*profile, id)) out.push_back(std::move(*st));
    }
    log::info(log::kCommands, fmt::format("[v0.9.0] 规则状态查询完成，共 {} 个已安装工具", out.size()));
    return out;
}

CommandResult set_agent_manual_override(Ctx& state, const Args& args) {
    // Trimmed so that stray blanks do not store the correction under an id that no agent has.
    const std::string id(text::trim(args.text("agentId")));
    if (id.empty()) return std::unexpected(std::string("工具 ID 不能为空"));
    // An absent value is passed on as such, not turned into false: false forces "not installed",
    // while no value goes back to automatic detection.
    const std::optional<bool> value = args.opt_flag("overrideInstalled");
    rate_with_backoff(state, "cmd:set_agent_manual_override",
                      fmt::format("[Agent手动修正] 限流4次重试全部耗尽，HCSE FM-19降级放行（id={}）", id));
    // The rate check comes before this, so its waits of up to 7 s do not keep the wizard lock from
    // others.
    auto w = state.wizard_until(std::chrono::steady_clock::now() + kOverrideBudget);
    if (!w) {
        log::error(log::kCommands, fmt::format("[Agent手动修正] HCSE FM-09 10秒超时：工具={} 操作={}", id, override_label(value)));
        return std::unexpected(fmt::format(
            "手动修正超时（10秒）：工具={}。可能是配置文件写入被杀毒软件拦截，请关闭杀毒软件后重试，或点击「重新扫描」后再修正。", id));
    }
    if (auto done = config_wizard::set_manual_override(w->state, id, value); !done)
        return std::unexpected(fmt::format("无法保存工具配置：{}", done.error()));
    w->lock.unlock();
    log::info(log::kCommands, fmt::format("[Agent手动修正] 工具={} 操作={}", id, override_label(value)));
    return json::Value();
}

CommandResult bulk_apply_agent_overrides(Ctx& state, const Args& args) {
    const auto entries = args.override_map("overrides");
    // Builds the summary. `total` equals `succeeded` plus `failed`, as each entry below adds to
    // exactly one of the two.
    auto result = [](size_t total, size_t ok, size_t failed, json::Value errors) {
        json::Value o = json::Value::object();
        o.append("total", static_cast<uint64_t>(total));
        o.append("succeeded", static_cast<uint64_t>(ok));
        o.append("failed", static_cast<uint64_t>(failed));
        o.append("errors", std::move(errors));
        return o;
    };
    // Answered before the rate check, so an empty request neither waits nor counts as a call
    // there.
    if (entries.empty()) return result(0, 0, 0, json::Value::object());
    rate_with_backoff(state, "cmd:bulk_apply_agent_overrides",
                      fmt::format("[批量修正] 限流耗尽4次，FM-19降级放行（{}条）", entries.size()));
    // One lock covers the whole batch, so another holder of the wizard lock cannot come in between
    // two entries.
    auto w = state.wizard_until(std::chrono::steady_clock::now() + kOverrideBudget);
    if (!w) {
        log::error(log::kCommands, "[批量修正] HCSE FM-09 10秒超时");
        return std::unexpected(std::string("批量手动修正超时（10秒）：请减少一次性修改的工具数量后重试。"));
    }
    size_t ok = 0, failed = 0;
    json::Value errors = json::Value::object();
    for (const auto& [raw_id, value] : entries) {
        const std::string id(text::trim(raw_id));
        if (id.empty()) {
            // Keyed by the id as given, since the trimmed one is empty; errors from saving are
            // keyed by the trimmed id.
            errors.set(raw_id, "工具 ID 不能为空");
            ++failed;
            continue;
        }
        // A failure is recorded and the loop goes on; corrections already made stay. With three
        // entries of which one is refused, the result is total 3, succeeded 2, failed 1.
        if (auto done = config_wizard::set_manual_override(w->state, id, value); !done) {
            errors.set(id, done.error());
            ++failed;
            continue;
        }
        ++ok;
    }
    w->lock.unlock();
    log::info(log::kCommands, fmt::format("[批量修正] HCSE FM-09 完成：total={} ok={} fail={}", entries.size(), ok, failed));
    return result(entries.size(), ok, failed, std::move(errors));
}

CommandResult get_scan_cache_metadata(Ctx& state, const Args&) {
    const uint64_t ts = state.report_agents()->scan_cache_timestamp_ms();
    const uint64_t now = now_ms();
    // A stamp ahead of the clock gives age 0 instead of a wrapped number, and so reports as valid.
    const uint64_t age = now > ts ? now - ts : 0;
    json::Value o = json::Value::object();
    o.append("timestamp_ms", ts);
    // The same figure as scan_cache::kTtlMs and the limit in the next line; change all three
    // together, or the report disagrees with the cache.
    o.append("ttl_ms", uint64_t{86400000});
    // A zero stamp is reported as not valid whatever the age. An age of exactly 86400000 ms still
    // counts as valid, as it does in get_scan_cache.
    o.append("valid", ts != 0 && age <= 86400000);
    return o;
}

CommandResult force_invalidate_scan_cache(Ctx& state, const Args&) {
    // Calls that come too fast wait here for up to 7 s, and then the cache is dropped all the
    // same.
    rate_with_backoff(state, "cmd:force_invalidate_scan_cache",
                      "[扫描缓存失效] 限流4次重试全部耗尽，HCSE FM-19降级放行（避免用户点击卡死）");
    // Called without taking the agents lock here, so a long configuration run that holds it does
    // not delay this. The old stamp is used only for the log line.
    const uint64_t old = state.agents()->invalidate_scan_cache();
    log::info(log::kAgentDetector, fmt::format("[Agent检测] 扫描缓存已被用户强制失效 (old_timestamp_ms={})", old));
    return json::Value();
}

}  // namespace qvz::desktop_commands::bodies
