/*
 * Provides a bounded queue for start progress, default behaviour for the command ports, and the
 * test that a running server belongs to a project. A starter adds progress with `try_send`, and a
 * reader takes it with `receive` until the channel is closed and drained. The default methods
 * probe a server over HTTP, derive agent lists from `detect_agents`, or report that starting is
 * not available.
 */
#include "commands/ports.hpp"

#include <fmt/format.h>

#include "commands/run_program.hpp"
#include "engine/http_client.hpp"

namespace qvz::desktop_commands {

json::Value StartProgress::to_json() const {
    json::Value o = json::Value::object();
    o.append("stage", stage);
    o.append("progress", static_cast<unsigned>(progress));
    o.append("message", message);
    return o;
}

// Does not wait for room: a full or closed channel returns false and the message is dropped, so a
// slow reader cannot hold up the start. The lock ends before the notify, so the woken reader need
// not wait for it.
bool ProgressChannel::try_send(StartProgress p) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(p));
    }
    cv_.notify_one();
    return true;
}

// Blocks until there is a message or the channel is closed. Messages queued before the close are
// still delivered; an empty result means closed and drained, so a reader can loop until then.
std::optional<StartProgress> ProgressChannel::receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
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

StopOutcome SidecarControl::stop_and_reap(ServerHandle) { return {}; }

// Empty covers the failures alike: no reply within 2 s, a status outside 200 to 299, a body that
// is no JSON object, or another service on the port. Missing details do not fail the probe; their
// fields keep their defaults.
std::optional<SidecarHealthInfo> SidecarControl::probe_health(uint16_t port) {
    http_client::Request req;
    req.method = "GET";
    req.url = fmt::format("http://127.0.0.1:{}/health", port);
    req.timeout = std::chrono::seconds(2);
    auto r = http_client::perform(req);
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    auto doc = json::parse(r->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* service = doc->find("service");
    if (!service || !service->is_string() || service->get_string() != "kestrix-recall") return std::nullopt;
    SidecarHealthInfo h;
    h.port = port;
    if (const json::Value* v = doc->find("src_dir"); v && v->is_string()) h.src_dir = v->get_string();
    if (const json::Value* v = doc->find("data_dir"); v && v->is_string()) h.data_dir = v->get_string();
    if (const json::Value* v = doc->find("uptime_seconds"))
        if (auto n = v->as_i64()) h.uptime_seconds = *n;
    return h;
}

std::expected<ServerHandle, SpawnFailure> SidecarControl::spawn_and_wait(const std::string&, const SpawnRequest&) {
    SpawnFailure f;
    f.kind = SpawnFailure::Kind::SpawnFailed;
    f.log_text = "启动 sidecar 失败: sidecar manager not available";
    f.user_text = "启动 QVZ 服务失败：sidecar manager not available";
    return std::unexpected(std::move(f));
}

namespace {

// Meant for comparison, not for opening files: `C:\Work\App\` becomes `c:/work/app`. Only ASCII
// letters are lowered.
std::string normalized_path(std::string_view p) {
    std::string s(p);
    for (char& c : s) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// No expectation matches anything, but an expected path does not match an empty report: a server
// that does not name its folder is not taken for the project's.
bool part_matches(const std::optional<std::string>& expected, const std::string& reported) {
    if (!expected) return true;
    return !reported.empty() && normalized_path(*expected) == normalized_path(reported);
}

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

}  // namespace

bool health_matches_project(const SidecarHealthInfo& health, const std::optional<std::string>& src_dir,
                            const std::optional<std::string>& data_dir) {
    return part_matches(src_dir, health.src_dir) && part_matches(data_dir, health.data_dir);
}

// An agent whose `installed` is missing or not a boolean is left out.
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
        if (id && id->is_string() && name && name->is_string()) names[id->get_string()] = name->get_string();
    }
    return names;
}

std::expected<void, std::string> ShellPort::open_folder(const std::filesystem::path& dir) {
    return run_program::launch_detached({"xdg-open", file_uri(dir)});
}

}  // namespace qvz::desktop_commands
