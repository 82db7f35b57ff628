/*
 * Passes progress updates from senders to one receiver through a mutex-guarded queue, gives the
 * sidecar port its fallback answers, and decides whether a healthy server belongs to a project.
 * The agent port's filtered list and name map are both derived from the virtual detect_agents, so
 * an implementation that overrides detection alone changes them too.
 */
#include "commands/command_ports.hpp"

#include <fmt/format.h>


namespace qvz::desktop_commands {

json::Value StartProgress::to_json() const {
    json::Value o = json::Value::object();
    o.append("stage", stage);
    o.append("progress", static_cast<unsigned>(progress));
    o.append("message", message);
    return o;
}

bool ProgressChannel::try_send(StartProgress p) {
    {
        std::lock_guard lock(mu_);
        // A full queue refuses the new update and keeps the older ones: at the default capacity of
        // 32, a 33rd unread update returns false.
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(p));
    }
    cv_.notify_one();
    return true;
}

std::optional<StartProgress> ProgressChannel::receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    // Empty after the wait means closed; updates queued before close() are still handed out first.
    if (items_.empty()) return std::nullopt;
    StartProgress p = std::move(items_.front());
    items_.pop_front();
    return p;
}

void ProgressChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

// The default outcome reads as stopped with no error.
StopOutcome SidecarControl::stop_and_reap(ServerHandle) { return {}; }

std::optional<SidecarHealthInfo> SidecarControl::probe_health(uint16_t) { return std::nullopt; }

std::expected<ServerHandle, SpawnFailure> SidecarControl::spawn_and_wait(const std::string&, const SpawnRequest&) {
    SpawnFailure f;
    f.kind = SpawnFailure::Kind::SpawnFailed;
    f.log_text = "启动 sidecar 失败: sidecar manager not available";
    f.user_text = "启动 QVZ 服务失败：sidecar manager not available";
    return std::unexpected(std::move(f));
}

namespace {

// Compares as text only, without touching the disk: "C:\Work\App\" becomes "c:/work/app".
std::string normalized_path(std::string_view p) {
    std::string s(p);
    for (char& c : s) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool part_matches(const std::optional<std::string>& expected, const std::string& reported) {
    // A directory the caller leaves out matches anything, but one it gives never matches a server
    // that reports an empty path.
    if (!expected) return true;
    return !reported.empty() && normalized_path(*expected) == normalized_path(reported);
}

}  // namespace

bool health_matches_project(const SidecarHealthInfo& health, const std::optional<std::string>& src_dir,
                            const std::optional<std::string>& data_dir) {
    return part_matches(src_dir, health.src_dir) && part_matches(data_dir, health.data_dir);
}

std::vector<json::Value> AgentPort::detect_installed_agents(const std::map<std::string, bool>& overrides) {
    std::vector<json::Value> out;
    for (json::Value& a : detect_agents(overrides))
        if (const json::Value* inst = a.find("installed"); inst && inst->is_bool() && inst->get_bool())
            out.push_back(std::move(a));
    return out;
}

std::map<std::string, std::string> AgentPort::display_names() {
    std::map<std::string, std::string> names;
    for (const json::Value& a : detect_agents({})) {
        const json::Value* id = a.find("id");
        const json::Value* name = a.find("name");
        // Records without a string id and name are skipped; for a repeated id the later name wins.
        if (id && id->is_string() && name && name->is_string()) names[id->get_string()] = name->get_string();
    }
    return names;
}

}  // namespace qvz::desktop_commands
