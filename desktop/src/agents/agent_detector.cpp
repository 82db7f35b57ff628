#include "agents/agent_detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>

#include "agents/agent_log.hpp"
#include "base/text.hpp"
#include "http/server.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvz::agent_detector {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMcpUrl = "http://127.0.0.1:{}/mcp";
constexpr std::string_view kTypedDescription = "QVZ — 本地代码记忆与语义搜索";
constexpr std::string_view kGenericDescription = "QVZ — 本地代码记忆与语义搜索。将此配置添加到你的 Agent 的 MCP 配置文件中。";
constexpr std::string_view kTraeIcon = "\U0001F5A5\uFE0F";

bool word_byte(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string utf16le(std::string_view utf8) {
    std::string out;
    for (char32_t c : text::decode_utf8(utf8)) {
        auto put = [&](uint16_t u) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        };
        if (c > 0xFFFF) {
            c -= 0x10000;
            put(static_cast<uint16_t>(0xD800 + (c >> 10)));
            put(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            put(static_cast<uint16_t>(c));
        }
    }
    return out;
}

json::Value entry_with(json::Value server) {
    json::Value servers = json::Value::object();
    servers.set("qvz-memory", std::move(server));
    json::Value e = json::Value::object();
    e.set("mcpServers", std::move(servers));
    return e;
}

json::Value typed_entry(std::string_view description, uint16_t port) {
    json::Value s = json::Value::object();
    s.set("description", description);
    s.set("type", "http");
    s.set("url", fmt::format(fmt::runtime(kMcpUrl), port));
    return entry_with(std::move(s));
}

// The bare form the Trae editors read; port 0 (not yet known) stands for the
// default port.
json::Value url_entry(uint16_t port) {
    json::Value s = json::Value::object();
    s.set("url", fmt::format(fmt::runtime(kMcpUrl), port == 0 ? 3099 : port));
    return entry_with(std::move(s));
}

// Names lower-cased once per detection run, in both searched forms.
struct PreparedNames {
    std::vector<std::string> utf8;
    std::vector<std::string> utf16;
};
PreparedNames prepare(std::span<const std::string_view> names) {
    PreparedNames p;
    for (std::string_view n : names) {
        std::string lower = text::ascii_lower(text::to_lower(n));
        // Folded byte by byte like the haystack: a unit of a non-ASCII
        // character may hold a byte in A-Z.
        p.utf16.push_back(text::ascii_lower(utf16le(lower)));
        p.utf8.push_back(std::move(lower));
    }
    return p;
}

// `contains_word` over a haystack and a needle that are both folded.
bool find_word_folded(std::string_view hay, std::string_view needle) {
    if (needle.empty() || needle.size() > hay.size()) return false;
    for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) {
        if (pos > 0 && word_byte(hay[pos - 1])) continue;
        size_t after = pos + needle.size();
        if (after < hay.size() && word_byte(hay[after])) continue;
        return true;
    }
    return false;
}

bool contains_prepared(std::string_view folded_hay, const PreparedNames& names) {
    for (size_t i = 0; i < names.utf8.size(); ++i)
        if (find_word_folded(folded_hay, names.utf8[i]) || find_word_folded(folded_hay, names.utf16[i])) return true;
    return false;
}

// The whole names an agent goes by, lower-cased: its program names, its
// display name, and its id as written and with blanks for its hyphens
// ("claude code").
std::vector<std::string> whole_names(const AgentDefinition& row) {
    std::vector<std::string> out;
    for (std::string_view n : row.process_names) out.push_back(text::to_lower(n));
    out.push_back(text::to_lower(row.name));
    std::string id(row.id);
    out.push_back(id);
    std::replace(id.begin(), id.end(), '-', ' ');
    out.push_back(std::move(id));
    return out;
}

const std::set<std::string, std::less<>>& every_agent_name() {
    static const std::set<std::string, std::less<>> all = [] {
        std::set<std::string, std::less<>> s;
        for (const AgentDefinition& row : KNOWN_AGENTS())
            for (std::string& n : whole_names(row)) s.insert(std::move(n));
        return s;
    }();
    return all;
}

// Application ids under which agents that are desktop programs are
// published on Flatpak, lower-cased; a `flatpak run` shortcut names only
// the id, so the program's own name never appears in it.
struct FlatpakApps {
    std::string_view agent;
    std::span<const std::string_view> ids;
};
constexpr std::string_view kVscodeFlatpak[] = {"com.visualstudio.code", "com.visualstudio.code.insiders"};
constexpr std::string_view kZedFlatpak[] = {"dev.zed.zed"};
constexpr std::string_view kJetbrainsFlatpak[] = {
    "com.jetbrains.intellij-idea-community", "com.jetbrains.intellij-idea-ultimate", "com.jetbrains.pycharm-community",
    "com.jetbrains.pycharm-professional",   "com.jetbrains.webstorm",               "com.jetbrains.clion",
    "com.jetbrains.goland"};
constexpr FlatpakApps kFlatpakApps[] = {
    {"vscode", kVscodeFlatpak}, {"zed", kZedFlatpak}, {"jetbrains-ai", kJetbrainsFlatpak}};

bool is_flatpak_app_of(std::string_view app, std::string_view agent) {
    for (const FlatpakApps& f : kFlatpakApps)
        if (f.agent == agent) return std::find(f.ids.begin(), f.ids.end(), app) != f.ids.end();
    return false;
}

// Command-line agents share brand names with chat apps and editors ("Kimi",
// "DeepSeek", "kilo"), so a shortcut never counts for them; they are found
// by their programs and their own files instead.
bool is_command_line(const AgentDefinition& row) { return row.category == "cli"; }

// A shortcut belongs to the agents its name names, and to no other: "Claude
// Code" running `claude` is not Claude Desktop, which runs `claude` too.
// Only a shortcut whose name names no agent ("Visual Studio Code") is
// judged by its program; a Flatpak shortcut by the application it runs.
// Entries the user deleted (`Hidden`) or that are not shown (`NoDisplay`)
// count for none.
bool belongs_to(const scan_cache::ShortcutNames& s, const AgentDefinition& row, std::span<const std::string> names) {
    if (s.hidden) return false;
    if (!s.flatpak_app.empty()) return is_flatpak_app_of(s.flatpak_app, row.id);
    auto among = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    if (!s.name.empty() && every_agent_name().contains(s.name)) return among(s.name);
    return !s.program.empty() && among(s.program);
}

bool has_shortcut(const scan_cache::ScanCache& c, const AgentDefinition& row) {
    if (is_command_line(row)) return false;
    const std::vector<std::string> names = whole_names(row);
    return std::any_of(c.shortcut_names.begin(), c.shortcut_names.end(),
                       [&](const scan_cache::ShortcutNames& s) { return belongs_to(s, row, names); });
}

// The dedicated adapters' agents are rows of the table as well.
bool has_shortcut_of(std::string_view id) {
    const AgentDefinition* row = known_agents::find_agent(id);
    return row != nullptr && has_shortcut(*scan_cache::get_scan_cache(), *row);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<std::string> path_text(const std::optional<fs::path>& p) {
    if (!p) return std::nullopt;
    return text::to_utf8_lossy(p->native());
}

DetectedAgent fixed_info(std::string_view id, std::string_view name, std::string_view icon, std::string_view category,
                         bool supports_mcp, bool installed, std::optional<std::string> config_path) {
    return DetectedAgent{std::string(id), std::string(name), installed, std::move(config_path),
                         std::string(icon), std::string(category), supports_mcp};
}

// --- The dedicated adapters ------------------------------------------------

class TraeAdapter final : public AgentAdapter {
public:
    bool detect() const override { return has_shortcut_of("trae"); }
    std::optional<fs::path> config_path() const override {
        auto home = user_home_dir();
        if (!home) return std::nullopt;
        fs::path a = *home / ".trae" / "mcp.json";
        auto appdata = appdata_dir();
        if (appdata) {
            fs::path b = *appdata / "Trae" / "User" / "mcp.json";
            if (path_exists(b) || path_exists(*appdata / "Trae")) return b;
        }
        if (path_exists(a) || path_exists(*home / ".trae")) return a;
        if (appdata) return *appdata / "Trae" / "User" / "mcp.json";
        return a;
    }
    std::vector<IdeProject> scan_projects() const override {
        auto roots = project_scan_roots();
        return scan_projects_below(roots, ".trae", "trae", "Trae");
    }
    json::Value mcp_server_entry(uint16_t port) const override { return url_entry(port); }
    DetectedAgent agent_info() const override {
        bool installed = detect();
        return fixed_info("trae", "Trae", kTraeIcon, "ide", true, installed, path_text(config_path()));
    }
};

class TraeCnAdapter final : public AgentAdapter {
public:
    bool detect() const override { return has_shortcut_of("trae-cn"); }
    std::optional<fs::path> config_path() const override {
        auto appdata = appdata_dir();
        if (!appdata) return std::nullopt;
        fs::path c = *appdata / "Trae CN" / "User" / "mcp.json";
        if (path_exists(c) || path_exists(*appdata / "Trae CN")) return c;
        auto home = user_home_dir();
        if (!home) return std::nullopt;
        fs::path d = *home / ".trae-cn" / "trae-mcp.json";
        return path_exists(d) ? d : c;
    }
    std::vector<IdeProject> scan_projects() const override {
        auto roots = project_scan_roots();
        return scan_projects_below(roots, ".trae-cn", "trae-cn", "Trae CN");
    }
    json::Value mcp_server_entry(uint16_t port) const override { return url_entry(port); }
    DetectedAgent agent_info() const override {
        bool installed = detect();
        return fixed_info("trae-cn", "Trae CN", kTraeIcon, "ide", true, installed, path_text(config_path()));
    }
};

class ClaudeDesktopAdapter final : public AgentAdapter {
public:
    bool detect() const override { return has_shortcut_of("claude-desktop"); }
    std::optional<fs::path> config_path() const override {
        auto appdata = appdata_dir();
        if (!appdata) return std::nullopt;
        fs::path e = *appdata / "Claude" / "claude_desktop_config.json";
        if (path_exists(e) || path_exists(e.parent_path())) return e;
        return std::nullopt;
    }
    json::Value mcp_server_entry(uint16_t port) const override { return typed_entry(kTypedDescription, port); }
    DetectedAgent agent_info() const override {
        bool installed = detect();
        return fixed_info("claude-desktop", "Claude Desktop", "\U0001F9E0", "desktop", true, installed,
                          path_text(config_path()));
    }
};

class GenericMcpAdapter final : public AgentAdapter {
public:
    bool detect() const override { return false; }
    std::optional<fs::path> config_path() const override { return std::nullopt; }
    json::Value mcp_server_entry(uint16_t port) const override { return typed_entry(kGenericDescription, port); }
    DetectedAgent agent_info() const override {
        return fixed_info("generic-mcp", "通用 MCP Agent", "\U0001F50C", "custom", false, false, std::nullopt);
    }
};

// --- The table-driven adapter ---------------------------------------------

class ShortcutAdapter final : public AgentAdapter {
public:
    explicit ShortcutAdapter(const AgentDefinition& row) : row_(row) {}

    bool detect() const override {
        if (row_.process_names.empty()) {
            agent_log::debug(fmt::format("[Agent检测] {} — 未检测到快捷方式（lnk={} exe={}）", row_.name, false, false));
            return false;
        }
        auto cache = scan_cache::get_scan_cache();
        std::vector<std::string> lowered;
        for (std::string_view n : row_.process_names) lowered.push_back(text::to_lower(n));
        auto listed = [&](const std::vector<std::string>& sorted) {
            return std::any_of(lowered.begin(), lowered.end(),
                               [&](const std::string& n) { return std::binary_search(sorted.begin(), sorted.end(), n); });
        };
        if (is_command_line(row_)) {
            // A program of that name alone may be another program ("kilo"
            // the editor); the agent's own folder or configuration file
            // shows that the agent itself has been set up here.
            const bool on_path = listed(cache->path_exe_names);
            const bool files = has_own_files();
            if (on_path && files) {
                agent_log::debug(fmt::format("[Agent检测] {} — 已安装, 证据={}", row_.name, R"x(["path", "home"])x"));
                return true;
            }
            agent_log::debug(
                fmt::format("[Agent检测] {} — 未检测到命令行程序及其配置（path={} home={}）", row_.name, on_path, files));
            return false;
        }
        const bool lnk = has_shortcut(*cache, row_);
        const bool exe = listed(cache->exe_names) || listed(cache->path_exe_names);
        if (lnk) {
            agent_log::debug(fmt::format("[Agent检测] {} — 已安装, 证据={}", row_.name,
                                         exe ? R"x(["lnk(3)", "exe(2)"])x" : R"x(["lnk(3)"])x"));
            return true;
        }
        // An executable alone never counts: names like "code" or "tac"
        // belong to other programs too.
        agent_log::debug(fmt::format("[Agent检测] {} — 未检测到快捷方式（lnk={} exe={}）", row_.name, false, exe));
        return false;
    }

    std::optional<fs::path> config_path() const override {
        if (!row_.mcp_config_path) return std::nullopt;
        std::string_view p = *row_.mcp_config_path;
        if (p.find("..") != std::string_view::npos) {
            std::string line = fmt::format("[QVZ·安全] 拒绝包含路径遍历的标记: {}\n", p);
            std::fwrite(line.data(), 1, line.size(), stderr);
            return std::nullopt;
        }
        return platform::resolve_placeholder_path(p);
    }

    std::vector<IdeProject> scan_projects() const override {
        if (row_.category != "ide" || !row_.home_dir.starts_with('.')) return {};
        auto roots = project_scan_roots();
        return scan_projects_below(roots, row_.home_dir, row_.id, row_.name);
    }

    json::Value mcp_server_entry(uint16_t port) const override { return typed_entry(kTypedDescription, port); }

    DetectedAgent agent_info() const override {
        bool installed = detect();
        return DetectedAgent{std::string(row_.id),       std::string(row_.name),     installed,
                             path_text(config_path()),   std::string(row_.icon),     std::string(row_.category),
                             row_.supports_mcp};
    }

private:
    // The agent's home folder (".kimi") or its MCP configuration file.
    bool has_own_files() const {
        auto home = user_home_dir();
        if (home && row_.home_dir.starts_with('.') && row_.home_dir.find("..") == std::string_view::npos) {
            std::error_code ec;
            if (fs::is_directory(*home / fs::path(row_.home_dir), ec)) return true;
        }
        if (row_.mcp_config_path && row_.mcp_config_path->find("..") == std::string_view::npos)
            if (auto p = platform::resolve_placeholder_path(*row_.mcp_config_path)) return path_exists(*p);
        return false;
    }

    const AgentDefinition& row_;
};

void write_agent(json::Writer& w, const DetectedAgent& a) {
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("name");
    w.string(a.name);
    w.key("installed");
    w.boolean(a.installed);
    w.key("config_path");
    if (a.config_path) {
        w.string(*a.config_path);
    } else {
        w.null();
    }
    w.key("icon");
    w.string(a.icon);
    w.key("category");
    w.string(a.category);
    w.key("supports_mcp");
    w.boolean(a.supports_mcp);
    w.end_object();
}

void write_list(std::string& out, std::span<const DetectedAgent> agents) {
    json::Writer w(out);
    w.begin_array();
    for (const DetectedAgent& a : agents) write_agent(w, a);
    w.end_array();
}

std::vector<std::string> rules_task(std::vector<std::string> ids, const AgentStateLock& lock_agent_state) {
    std::shared_ptr<void> held = lock_agent_state ? lock_agent_state() : nullptr;
    return rules_files::write_global_rules_for_agents(ids);
}

}  // namespace

// --- Searches -----------------------------------------------------------------

bool contains_word(std::string_view hay, std::string_view needle) {
    return find_word_folded(text::ascii_lower(hay), text::ascii_lower(needle));
}

bool contains_any_name(std::string_view bytes, std::span<const std::string_view> names) {
    return contains_prepared(text::ascii_lower(bytes), prepare(names));
}

std::optional<fs::path> user_home_dir() { return platform::home_dir_from_env(); }
std::optional<fs::path> appdata_dir() { return platform::appdata_dir(); }

// --- Records ---------------------------------------------------------------------

json::Value to_json(const DetectedAgent& a) {
    json::Value v = json::Value::object();
    v.append("id", a.id);
    v.append("name", a.name);
    v.append("installed", a.installed);
    v.append("config_path", a.config_path ? json::Value(*a.config_path) : json::Value(nullptr));
    v.append("icon", a.icon);
    v.append("category", a.category);
    v.append("supports_mcp", a.supports_mcp);
    return v;
}

std::string serialize_agent_list(std::span<const DetectedAgent> agents) {
    std::string out;
    write_list(out, agents);
    return out;
}

std::string serialize_agent_lists(std::span<const DetectedAgent> known, std::span<const DetectedAgent> candidates) {
    std::string out = "[";
    write_list(out, known);
    out += ',';
    write_list(out, candidates);
    out += ']';
    return out;
}

json::Value to_json(std::span<const IdeProject> projects) {
    json::Value arr = json::Value::array();
    for (const IdeProject& p : projects) {
        json::Value v = json::Value::object();
        v.append("path", p.path);
        v.append("name", p.name);
        v.append("ide_id", p.ide_id);
        v.append("ide_name", p.ide_name);
        arr.push_back(std::move(v));
    }
    return arr;
}

// --- Registry ---------------------------------------------------------------------

std::shared_ptr<const AgentAdapter> shortcut_adapter(const AgentDefinition& row) {
    return std::make_shared<ShortcutAdapter>(row);
}

AdapterRegistry build_adapter_registry() {
    AdapterRegistry r;
    r.adapters.push_back(std::make_shared<TraeAdapter>());
    r.adapters.push_back(std::make_shared<TraeCnAdapter>());
    r.adapters.push_back(std::make_shared<ClaudeDesktopAdapter>());
    r.adapters.push_back(std::make_shared<GenericMcpAdapter>());
    for (const AgentDefinition& row : KNOWN_AGENTS()) {
        if (row.id == "trae" || row.id == "trae-cn" || row.id == "claude-desktop" || row.id == "generic-mcp") continue;
        r.adapters.push_back(std::make_shared<ShortcutAdapter>(row));
    }
    return r;
}

AdapterRegistry adapter_registry(std::optional<std::string> server_exe_path) {
    AdapterRegistry r = build_adapter_registry();
    r.server_exe_path = std::move(server_exe_path);
    return r;
}

const AgentAdapter* find_adapter(const AdapterRegistry& registry, std::string_view id) {
    for (const auto& a : registry.adapters)
        if (a->agent_info().id == id) return a.get();
    return nullptr;
}

// --- Detection ---------------------------------------------------------------------

int category_rank(std::string_view c) {
    if (c == "ide") return 1;
    if (c == "desktop") return 2;
    if (c == "cli") return 3;
    if (c == "ai-assistant") return 4;
    if (c == "browser") return 5;
    if (c == "custom") return 6;
    return 7;
}

std::vector<DetectedAgent> collect_detected_agents(const AdapterRegistry& registry) {
    std::vector<DetectedAgent> out;
    out.reserve(registry.adapters.size());
    for (const auto& a : registry.adapters) out.push_back(a->agent_info());
    std::stable_sort(out.begin(), out.end(), [](const DetectedAgent& x, const DetectedAgent& y) {
        return category_rank(x.category) < category_rank(y.category);
    });
    return out;
}

void apply_manual_overrides(std::vector<DetectedAgent>& agents, const ManualOverrides& overrides) {
    for (DetectedAgent& a : agents)
        if (auto it = overrides.find(a.id); it != overrides.end()) a.installed = it->second;
}

size_t apply_manual_overrides_logged(std::vector<DetectedAgent>& agents, const ManualOverrides& overrides) {
    size_t changed = 0;
    for (DetectedAgent& a : agents) {
        auto it = overrides.find(a.id);
        if (it == overrides.end() || it->second == a.installed) continue;
        agent_log::write(agent_log::Level::Info,
                         fmt::format("[Agent检测] 手动修正生效: id={} 原={} → 强制={}", a.id, a.installed, it->second),
                         "qvz_desktop_lib::commands");
        a.installed = it->second;
        ++changed;
    }
    return changed;
}

std::pair<std::vector<DetectedAgent>, std::vector<DetectedAgent>> scan_all_agents(const AdapterRegistry& registry) {
    std::vector<DetectedAgent> known = collect_detected_agents(registry);
    std::vector<DetectedAgent> candidates;
    if (!user_home_dir()) return {std::move(known), std::move(candidates)};
    // The server's tool detection gathers the stems exactly as wanted here:
    // trimmed, first spelling among ASCII-case-equal names, sorted by their
    // lower-case forms.
    const std::vector<fs::path> folders = scan_cache::current_sources().shortcut_folders;
    const json::Value tools = server::detect_tools(folders);
    std::set<std::string, std::less<>> ids;
    if (const json::Value* list = tools.find("tools"); list != nullptr && list->is_array()) {
        for (const json::Value& t : list->get_array()) {
            const json::Value* name = t.find("name");
            if (name == nullptr || !name->is_string()) continue;
            std::string slug = text::to_lower(name->get_string());
            std::replace(slug.begin(), slug.end(), ' ', '-');
            std::replace(slug.begin(), slug.end(), '_', '-');
            std::string id = "shortcut-" + slug;
            if (!ids.insert(id).second) continue;
            candidates.push_back(DetectedAgent{std::move(id), name->get_string(), false, std::nullopt, "\u2753",
                                               "shortcut-candidate", false});
        }
    }
    return {std::move(known), std::move(candidates)};
}

std::vector<DetectedAgent> detect_agents_task(const AdapterRegistry& registry, const ManualOverrides& overrides) {
    std::vector<DetectedAgent> agents = collect_detected_agents(registry);
    apply_manual_overrides(agents, overrides);
    return agents;
}

std::vector<DetectedAgent> detect_installed_agents_task(const AdapterRegistry& registry,
                                                        const ManualOverrides& overrides) {
    std::vector<DetectedAgent> agents = detect_agents_task(registry, overrides);
    std::erase_if(agents, [](const DetectedAgent& a) { return !a.installed; });
    return agents;
}

std::vector<std::string> global_rules_task_on_start(std::vector<std::string> ids, const AgentStateLock& lock) {
    return rules_task(std::move(ids), lock);
}

std::vector<std::string> global_rules_task_on_switch(std::vector<std::string> ids, const AgentStateLock& lock) {
    return rules_task(std::move(ids), lock);
}

// --- IDE projects ---------------------------------------------------------------------

std::vector<fs::path> project_scan_roots() {
    std::vector<fs::path> roots;
    if (auto home = user_home_dir()) roots.push_back(*home);
    return roots;
}

std::vector<IdeProject> scan_projects_below(std::span<const fs::path> roots, std::string_view marker,
                                            std::string_view ide_id, std::string_view ide_name) {
    std::vector<IdeProject> found;
    size_t counter = 0;
    auto budget_reached = [&](const fs::path& root) {
        if (counter < kProjectScanBudget) return false;
        agent_log::debug(fmt::format("扫描根目录 {} 达到上限 {} 条，停止扫描", root.string(), kProjectScanBudget));
        return true;
    };
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::exists(root, ec)) continue;
        if (budget_reached(root)) continue;
        ++counter;  // the root counts as an entry, but is never a project
        scan_cache::walk(root, kProjectScanDepth, true, [&](const fs::directory_entry& e) {
            if (budget_reached(root)) return false;
            ++counter;
            std::error_code sec;
            if (!e.is_directory(sec) || e.is_symlink(sec)) return true;
            if (path_exists(e.path() / fs::path(marker))) {
                found.push_back(IdeProject{text::to_utf8_lossy(e.path().native()),
                                           text::to_utf8_lossy(e.path().filename().native()), std::string(ide_id),
                                           std::string(ide_name)});
            }
            return true;
        });
    }
    std::stable_sort(found.begin(), found.end(), [](const IdeProject& a, const IdeProject& b) { return a.path < b.path; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const IdeProject& a, const IdeProject& b) { return a.path == b.path; }),
                found.end());
    return found;
}

// --- Automatic upgrade ---------------------------------------------------------------------

std::vector<std::string> auto_upgrade_mcp_configs(const AdapterRegistry& registry, uint16_t port) {
    agent_log::info(fmt::format("[自动升级] 开始检测旧版本 MCP 配置（端口: {}）", port));
    std::vector<std::string> report;
    for (const auto& adapter : registry.adapters) {
        const DetectedAgent info = adapter->agent_info();
        if (!info.supports_mcp) continue;
        const std::optional<fs::path> path = adapter->config_path();
        if (!path || !path_exists(*path)) continue;
        auto bytes = platform::read_file(*path, platform::FileKind::Regular);
        if (!bytes) {
            agent_log::warn(fmt::format("[自动升级] {} — 读取配置失败: {} ({})", info.id, path->string(),
                                        platform::os_error_text(bytes.error())));
            continue;
        }
        auto parsed = json::parse(*bytes);
        if (!parsed || !parsed->is_object()) continue;
        const json::Value* servers = parsed->find("mcpServers");
        if (servers == nullptr || !servers->is_object()) continue;
        if (!mcp_config_writer::is_outdated(*servers, port)) continue;

        agent_log::info(fmt::format("[自动升级] {} — 检测到旧版本配置，开始升级: {}", info.id, path->string()));
        auto written = mcp_config_writer::write_mcp_config(*path, adapter->mcp_server_entry(port));
        if (!written) {
            agent_log::error(
                fmt::format("[自动升级] {} — 配置升级失败: {} ({})", info.id, path->string(), written.error()));
            continue;
        }
        agent_log::info(fmt::format("[自动升级] {} — MCP 配置升级成功: {}", info.id, path->string()));
        report.push_back(fmt::format("{} — MCP 配置已升级为 HTTP 模式", info.id));
        if (auto rules = rules_files::install_global_rules_file(info.id); rules) {
            agent_log::info(fmt::format("[自动升级] {} — 全局规则文件升级成功", info.id));
        } else {
            agent_log::warn(fmt::format("[自动升级] {} — 全局规则文件升级失败（不影响 MCP）: {}", info.id, rules.error()));
        }
    }
    if (report.empty()) {
        agent_log::info("[自动升级] 所有配置均为最新版本，无需升级");
    } else {
        agent_log::info(fmt::format("[自动升级] 完成，共升级 {} 个配置", report.size()));
    }
    return report;
}

}  // namespace qvz::agent_detector
