// The agent commands of the real qvz-desktop through its headless driver,
// in a fake HOME: shortcut entries for some agents, configuration and rules
// files that already exist, project folders. Checks the answers and the
// files on disk, and that the desktop wrote nothing outside its temporary
// folders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "desktop_harness.hpp"

namespace qvz::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Sidecar = HeadlessDesktop::Sidecar;

// Sends one command and waits for its answer: {"ok": value} or {"err": text}.
json::Value call(HeadlessDesktop& d, int id, std::string_view cmd, std::string_view args = "{}",
                 std::chrono::milliseconds timeout = kPatience) {
    // `cmd` and `args` go into the request as they stand, without escaping, so `args` must already
    // be valid JSON text such as {"port":3150}.
    d.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    // One deadline covers the whole wait. Each pass gives `next` just the time still left, so
    // unrelated messages cannot stretch the wait beyond `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto v = d.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!v) break;
        // A message without this id is dropped for good, so callers must send one command at a
        // time and wait for it; an answer skipped here is not kept for a later `call`.
        const json::Value* got = v->find("id");
        if (got && got->as_i64() == id) return *v;
    }
    // This records a failure but does not stop the test; the caller goes on with a default value.
    ADD_FAILURE() << "no answer to " << cmd << "\n" << d.stderr_text();
    return json::Value();
}

// Unwraps the "ok" value of `call`. An "err" answer is reported with its full text and becomes a
// default value, so commands that are expected to be refused go through `call` instead.
json::Value ok(HeadlessDesktop& d, int id, std::string_view cmd, std::string_view args = "{}") {
    json::Value a = call(d, id, cmd, args);
    const json::Value* v = a.find("ok");
    EXPECT_NE(v, nullptr) << cmd << ": " << json::to_string(a);
    return v ? *v : json::Value();
}

// Keeps the order of the list, so comparing the result with a vector checks order as well as
// content. Elements where `key` is absent or not a string are left out, and a value that is not an
// array gives an empty result.
std::vector<std::string> field(const json::Value& list, std::string_view key) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list.get_array())
        if (const auto* f = v.find(key); f && f->is_string()) out.push_back(f->get_string());
    return out;
}

// The result points into `list`, which must outlive it. It is nullptr when no record has the id,
// so a direct dereference needs an id known to be in the list.
const json::Value* by_id(const json::Value& list, std::string_view id) {
    for (const auto& v : list.get_array())
        if (const auto* f = v.find("id"); f && f->get_string() == id) return &v;
    return nullptr;
}

void put(const fs::path& p, const std::string& bytes) { write_file(p, bytes); }

// The user's machine: shortcut entries, existing settings and rules, projects.
void prepare_home(const fs::path& home) {
    const fs::path apps = home / ".local/share/applications";
    put(apps / "cursor.desktop", "[Desktop Entry]\nName=Cursor\nExec=/opt/cursor/cursor %F\nType=Application\n");
    put(apps / "gemini.desktop", "[Desktop Entry]\nName=Gemini\nExec=gemini\nTerminal=true\n");
    put(apps / "trae-cn.desktop", "[Desktop Entry]\nName=Trae CN\nExec=/usr/share/trae-cn/trae-cn %U\n");
    put(home / "Desktop" / "My Tool.desktop", "[Desktop Entry]\nName=My Tool\nExec=/opt/mytool/run\n");
    // The own entry under the old key "qvz", the foreign entry "other" and the unrelated "theme"
    // let the configuration test tell what is replaced from what has to survive.
    put(home / ".gemini/settings.json", R"({"theme": "dark", "mcpServers": {"qvz": {"command": "qvz"}, "other": {"url": "x"}}})");
    put(home / ".gemini/GEMINI.md", "# 我的规则\n- 回答要简短\n");
    // The leading comment line makes this file unparsable as JSON, which is what drives the branch
    // that must leave existing settings untouched.
    put(home / ".config/Windsurf/User/globalStorage/mcp.json", "// my settings\n{\"mcpServers\": {}}\n");
    // A project is recognised by its `.cursor` or `.vscode` subfolder. The one below
    // `node_modules` carries the same mark but must not show up in the scan result.
    fs::create_directories(home / "work/app/.cursor");
    fs::create_directories(home / "work/site/.vscode");
    fs::create_directories(home / "work/node_modules/dep/.cursor");
}

// Paths the traced processes opened for writing, created, renamed or
// removed, taken from strace's output (lines start with the pid, padded
// with spaces to five digits).
std::vector<std::string> written_paths(const fs::path& trace) {
    std::vector<std::string> out;
    std::ifstream in(trace);
    std::string line;
    // Group 1 is the call's name and group 2 everything after the opening parenthesis. A line that
    // does not start with a pid and one of these names, such as an exit notice or the resumed half
    // of a call, does not match.
    const std::regex call(R"(^\d+\s+(openat|open|creat|mkdir|mkdirat|rename|renameat|renameat2|unlink|unlinkat|rmdir|symlink|symlinkat|link|linkat|chmod|fchmodat|truncate|utimensat)\((.*))");
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the `re` delimiter. An escaped character inside the quotes is taken as a pair,
    // so an escaped quote does not end the path.
    const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        const std::string name = m[1];
        const std::string rest = m[2];
        // An open counts when it asks for write access or may create the file. A plain O_RDONLY
        // open changes nothing and is skipped.
        if ((name == "openat" || name == "open") && rest.find("O_WRONLY") == std::string::npos &&
            rest.find("O_RDWR") == std::string::npos && rest.find("O_CREAT") == std::string::npos)
            continue;
        if (line.find("= -1") != std::string::npos) continue;  // failed calls changed nothing
        // A call can name two paths, as rename does with its source and target, so each quoted
        // string is collected. The text stays as strace printed it, escapes included.
        for (std::sregex_iterator it(rest.begin(), rest.end(), quoted), end; it != end; ++it) out.push_back((*it)[1]);
    }
    return out;
}

TEST(AgentCommandsE2E, DetectConfigureScanAndWriteOnlyInsideTheTemporaryFolders) {
    // Kept apart from the desktop's own folder and declared before `d`, so it is destroyed after
    // `d` and the trace file outlasts the traced program.
    TempDir trace_dir;
    const fs::path trace = trace_dir.path() / "trace.txt";
    // A command-line agent is its program in PATH with its own settings.
    const fs::path tools = trace_dir.path() / "tools";
    put(tools / "gemini", "#!/bin/sh\n");
    fs::permissions(tools / "gemini", fs::perms::owner_all);
    // The tools folder goes in front of the inherited PATH, so the stub `gemini` wins over one
    // installed on the machine. The fallback covers a PATH that is not set, since a string cannot
    // be built from a null pointer.
    const char* path = std::getenv("PATH");
    // With -f strace also follows child processes, so files written by anything the desktop starts
    // are seen too. `%file` limits the trace to calls that take a file name; later writes through
    // an open descriptor do not appear, but the open itself does.
    HeadlessDesktop d({.sidecar = Sidecar::None,
                       .env = {{"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")}},
                       .exec_prefix = "strace -f -qq -s 4096 -e trace=%file -o " + trace.string()});
    // The home folder is known once the desktop object exists, so the fixture is written now,
    // before the first command is sent.
    const fs::path home = d.home();
    prepare_home(home);
    int id = 0;

    // All 30 records in category order, each in its fixed form.
    json::Value all = ok(d, ++id, "detect_agents");
    EXPECT_EQ(field(all, "id"),
              (std::vector<std::string>{"trae", "trae-cn", "cursor", "vscode", "windsurf", "jetbrains-ai", "zed",
                                        "replit", "qoder", "claude-desktop", "gemini-cli", "codex-cli", "claude-code",
                                        "qwen-code", "deepseek-coder", "kimi-code", "minimax-code", "kilo-code",
                                        "codebuddy", "tongyi-lingma", "comate", "codegeex", "fitten-code", "codefuse",
                                        "codearts-snap", "iflycode", "marscode", "aixcoder", "tencent-ai-assistant",
                                        "generic-mcp"}));
    // Fatal on purpose: the lines below dereference `by_id` results, which needs the complete
    // list.
    ASSERT_EQ(all.size(), 30u) << d.stderr_text();
    // `config_path` is null because Cursor has no global configuration here; `configure_agents`
    // below accordingly answers with a hint to set up mcp.json per project.
    EXPECT_EQ(json::to_string(*by_id(all, "cursor")),
              R"({"id":"cursor","name":"Cursor","installed":true,"config_path":null,"icon":"🖱️","category":"ide","supports_mcp":true})");
    // Installed because the stub program is in PATH and its settings file exists; the path
    // reported is that existing file.
    EXPECT_EQ(json::to_string(*by_id(all, "gemini-cli")),
              R"({"id":"gemini-cli","name":"Gemini CLI","installed":true,"config_path":")" +
                  (home / ".gemini/settings.json").string() + R"(","icon":"💎","category":"cli","supports_mcp":true})");
    // A settings file without a program or shortcut does not make an agent installed, yet its path
    // is still reported.
    EXPECT_EQ(json::to_string(*by_id(all, "windsurf")),
              R"({"id":"windsurf","name":"Windsurf","installed":false,"config_path":")" +
                  (home / ".config/Windsurf/User/globalStorage/mcp.json").string() +
                  R"(","icon":"🌊","category":"ide","supports_mcp":true})");
    EXPECT_EQ(json::to_string(*by_id(all, "generic-mcp")),
              R"({"id":"generic-mcp","name":"通用 MCP Agent","installed":false,"config_path":null,"icon":"🔌","category":"custom","supports_mcp":false})");
    EXPECT_FALSE(by_id(all, "trae")->find("installed")->get_bool());  // the shortcut names Trae CN
    EXPECT_TRUE(by_id(all, "trae-cn")->find("installed")->get_bool());

    // Corrections: stored in wizard.json and applied by detection.
    EXPECT_TRUE(ok(d, ++id, "set_agent_manual_override", R"({"agentId":"zed","overrideInstalled":true})").is_null());
    // The blanks around the id must be trimmed: the next check finds Cursor gone although its
    // shortcut still exists, while Zed is listed without having one.
    EXPECT_TRUE(ok(d, ++id, "set_agent_manual_override", R"({"agentId":" cursor ","overrideInstalled":false})").is_null());
    EXPECT_EQ(field(ok(d, ++id, "detect_installed_agents"), "id"),
              (std::vector<std::string>{"trae-cn", "zed", "gemini-cli"}));
    // The answer is a pair: the complete agent list first, then the candidates found through
    // shortcuts.
    json::Value both = ok(d, ++id, "discover_all_agents");
    ASSERT_TRUE(both.is_array() && both.size() == 2u);
    EXPECT_EQ(both.get_array()[0].size(), 30u);
    std::vector<std::string> candidates = field(both.get_array()[1], "id");
    // The candidate id comes from the file name, lower-cased and with the blank turned into a
    // dash: "My Tool.desktop" gives "shortcut-my-tool".
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "shortcut-my-tool"), candidates.end());
    // The correction that marks Cursor as not installed does not remove its shortcut from the
    // candidates.
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "shortcut-cursor"), candidates.end());
    // A null override removes the correction, so Cursor counts as installed again; the rules
    // status further down relies on that.
    EXPECT_TRUE(ok(d, ++id, "set_agent_manual_override", R"({"agentId":"cursor","overrideInstalled":null})").is_null());

    // Configuration: merged settings with a backup, the broken settings left
    // alone, no file for an agent without a global path or without MCP.
    const std::string windsurf_before = read_file(home / ".config/Windsurf/User/globalStorage/mcp.json");
    // Six ids give three lines. Gemini CLI is configured, Cursor and the generic agent get a hint,
    // and windsurf, codex-cli and the unknown "nope" add no line.
    json::Value lines = ok(d, ++id, "configure_agents",
                           R"({"agentIds":["gemini-cli","windsurf","cursor","generic-mcp","codex-cli","nope"],"port":3099})");
    EXPECT_EQ(json::to_string(lines),
              R"x(["Gemini CLI (全局配置)","Cursor — 请手动配置项目级 mcp.json","通用 MCP Agent — HTTP 端点: http://127.0.0.1:3099/mcp"])x");
    // The old "qvz" entry is gone and "qvz-memory" takes its place, while "other" and "theme"
    // survive. The file is written anew with sorted keys, two-space indentation and no final line
    // break, so the comparison is exact to the byte.
    EXPECT_EQ(read_file(home / ".gemini/settings.json"),
              "{\n  \"mcpServers\": {\n    \"other\": {\n      \"url\": \"x\"\n    },\n    \"qvz-memory\": {\n"
              "      \"description\": \"QVZ — 本地代码记忆与语义搜索\",\n      \"type\": \"http\",\n"
              "      \"url\": \"http://127.0.0.1:3099/mcp\"\n    }\n  },\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(read_file(home / ".gemini/settings.json.bak"),
              R"({"theme": "dark", "mcpServers": {"qvz": {"command": "qvz"}, "other": {"url": "x"}}})");
    // The user's own text has to stay first and unchanged, with a blank line before the appended
    // block. The version mark in that block is what the rules status reads back below.
    const std::string rules = read_file(home / ".gemini/GEMINI.md");
    EXPECT_TRUE(rules.starts_with("# 我的规则\n- 回答要简短\n\n# AI Rules — QVZ 记忆系统自动配置\n<!-- QVZ_RULES_VERSION: 0.11.1 -->\n"))
        << rules.substr(0, 200);
    EXPECT_EQ(read_file(home / ".gemini/GEMINI.md.bak"), "# 我的规则\n- 回答要简短\n");
    EXPECT_EQ(read_file(home / ".config/Windsurf/User/globalStorage/mcp.json"), windsurf_before);
    EXPECT_FALSE(fs::exists(home / ".config/Windsurf/User/globalStorage/mcp.json.bak"));
    EXPECT_FALSE(fs::exists(home / ".codex"));
    EXPECT_FALSE(fs::exists(home / ".cursor"));

    // Projects below the home folder, in registry order.
    json::Value projects = ok(d, ++id, "scan_ide_projects", R"({"ideIds":["trae","cursor","vscode"]})");
    // Comparing the whole text also proves what is absent: no project for "trae" and none from
    // below `node_modules`.
    EXPECT_EQ(json::to_string(projects),
              R"([{"path":")" + (home / "work/app").string() + R"(","name":"app","ide_id":"cursor","ide_name":"Cursor"},)" +
                  R"({"path":")" + (home / "work/site").string() + R"(","name":"site","ide_id":"vscode","ide_name":"VS Code"}])");

    // Rules status of the installed agents with a rules location.
    json::Value status = ok(d, ++id, "get_rules_status");
    EXPECT_EQ(field(status, "tool_id"), (std::vector<std::string>{"trae-cn", "cursor", "gemini-cli"}));
    // The check above does not stop the test, so this guard keeps the fixed indexes inside the
    // array.
    if (status.size() == 3u) {
        // Index 0 is trae-cn, which never got a rules file; index 2 is gemini-cli, whose rules
        // `configure_agents` appended above.
        EXPECT_FALSE(status.get_array()[0].find("exists")->get_bool());
        EXPECT_EQ(json::to_string(*status.get_array()[2].find("version")), "\"0.11.1\"");
        EXPECT_FALSE(status.get_array()[2].find("needs_update")->get_bool());
    }

    // The scan cache: built by the detections, dropped on request.
    EXPECT_TRUE(ok(d, ++id, "get_scan_cache_metadata").find("valid")->get_bool());
    EXPECT_TRUE(ok(d, ++id, "force_invalidate_scan_cache").is_null());
    // Dropping the cache resets the timestamp to 0 but keeps the lifetime: 86400000 ms is 24 ×
    // 3600 × 1000, one day.
    EXPECT_EQ(json::to_string(ok(d, ++id, "get_scan_cache_metadata")), R"({"timestamp_ms":0,"ttl_ms":86400000,"valid":false})");

    // The desktop has to end before the log and the trace are read, otherwise their last lines
    // could still be missing.
    EXPECT_EQ(d.finish(), 0);
    const std::string log = d.desktop_log();
    EXPECT_NE(log.find("qvz_desktop_lib::agent_detector: [MCP配置] 现有配置无法解析，已保留原文件未修改: "), std::string::npos);
    EXPECT_NE(log.find("qvz_desktop_lib::agent_detector: [AI规则] gemini-cli — 已追加 QVZ 规则到现有文件: "),
              std::string::npos);

    // Every path written by the desktop (and anything it started) lies in
    // its temporary folder; /dev/null and the process's own /proc entries
    // are not files.
    const fs::path root = home.parent_path();
    const std::vector<std::string> written = written_paths(trace);
    // The trace does see the desktop's writes.
    EXPECT_NE(std::find_if(written.begin(), written.end(),
                           [](const std::string& p) { return p.ends_with("/.gemini/settings.json"); }),
              written.end());
    for (const std::string& p : written) {
        if (p == "/dev/null" || p.starts_with("/proc/") || p.starts_with("/dev/pts/") || p == "/dev/tty") continue;
        // The added slash stops a sibling from matching by prefix: with root /tmp/ab, the path
        // /tmp/abc/x is outside. A relative path counts as inside unless it begins with "..".
        const bool inside = p.starts_with(root.string() + "/") || (!p.starts_with("/") && !p.starts_with(".."));
        EXPECT_TRUE(inside) << "written outside the temporary folders: " << p;
    }
}

// After a start on another port, configurations that point at the old port
// or start the server themselves are rewritten; current ones and files that
// cannot be parsed are left alone.
TEST(AgentCommandsE2E, UpgradeAfterAStartOnAnotherPort) {
    HeadlessDesktop d({.sidecar = Sidecar::Fake});
    const fs::path home = d.home();
    // Points at port 3099 while the start below uses 3150, so this file must be rewritten.
    put(home / ".qwen/settings.json", R"({"mcpServers":{"qvz-memory":{"type":"http","url":"http://127.0.0.1:3099/mcp"}}})");
    // Starts the server by command instead of naming a URL, the second kind of entry that must be
    // rewritten.
    put(home / ".kimi/settings.json", R"({"mcpServers":{"qvz-memory":{"command":"/old/qvz","args":["--stdio"]}}})");
    put(home / ".kilo/settings.json", R"({"mcpServers":{"qvz-memory":{"url":"http://127.0.0.1:3150/mcp"}}})");
    put(home / ".minimax/settings.json", "{ not json");
    // Valid settings without a "qvz-memory" entry: the upgrade must not add one.
    put(home / ".gemini/settings.json", R"({"mcpServers":{"other":{}}})");

    // The files are read straight after this answer, so the upgrade has to be finished by the time
    // the start is answered.
    json::Value started = call(d, 1, "start_sidecar", R"({"port":3150})");
    ASSERT_NE(started.find("ok"), nullptr) << json::to_string(started) << d.desktop_log();
    EXPECT_EQ(json::to_string(*started.find("ok")), "3150");

    // Gives a marker text in place of a missing URL, so a failed comparison shows whether the file
    // did not parse or the entry was absent.
    auto url_of = [&](const char* rel) {
        auto v = json::parse(read_file(home / rel));
        if (!v) return std::string("(unparsable)");
        const json::Value* s = v->find("mcpServers");
        const json::Value* q = s ? s->find("qvz-memory") : nullptr;
        const json::Value* u = q ? q->find("url") : nullptr;
        return u && u->is_string() ? u->get_string() : std::string("(none)");
    };
    EXPECT_EQ(url_of(".qwen/settings.json"), "http://127.0.0.1:3150/mcp");
    EXPECT_EQ(url_of(".kimi/settings.json"), "http://127.0.0.1:3150/mcp");
    EXPECT_EQ(read_file(home / ".qwen/settings.json.bak"),
              R"({"mcpServers":{"qvz-memory":{"type":"http","url":"http://127.0.0.1:3099/mcp"}}})");
    EXPECT_FALSE(fs::exists(home / ".kilo/settings.json.bak"));  // already current
    EXPECT_EQ(read_file(home / ".minimax/settings.json"), "{ not json");
    EXPECT_EQ(read_file(home / ".gemini/settings.json"), R"({"mcpServers":{"other":{}}})");
    EXPECT_EQ(d.finish(), 0);
    const std::string log = d.desktop_log();
    EXPECT_NE(log.find("[自动升级] qvz-memory URL 端口不匹配: 配置=http://127.0.0.1:3099/mcp, 期望端口=3150"), std::string::npos)
        << log;
    // The two are the .qwen and .kimi files; .kilo already has port 3150, .minimax does not parse
    // and .gemini has no entry of its own.
    EXPECT_NE(log.find("[自动升级] 完成，共升级 2 个配置"), std::string::npos);
}


// With a user, the agents' HTTP entries carry a new token of that user's
// own, which the tokens file knows only by its hash; the log never shows it.
// A bad user name writes nothing.
TEST(AgentCommandsE2E, ConfigureWithAUserWritesThatUsersOwnToken) {
    TempDir tools_dir;
    const fs::path tools = tools_dir.path() / "tools";
    put(tools / "gemini", "#!/bin/sh\n");
    fs::permissions(tools / "gemini", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    HeadlessDesktop d({.sidecar = Sidecar::None, .env = {{"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
    const fs::path home = d.home();
    prepare_home(home);
    const fs::path tokens = home / ".config/KestrixRecall/tokens.json";
    int id = 0;
    const std::string before = read_file(home / ".gemini/settings.json");
    // Inside the raw string the \n is a JSON escape, so the command receives a user name with a
    // real line break. `call` is used because an "err" answer is wanted.
    json::Value refused = call(d, ++id, "configure_agents", R"({"agentIds":["gemini-cli"],"port":3099,"user":"a\nb"})");
    EXPECT_NE(refused.find("err"), nullptr) << json::to_string(refused);
    EXPECT_EQ(read_file(home / ".gemini/settings.json"), before);
    EXPECT_FALSE(fs::exists(tokens));

    // The blanks around the name are trimmed before it is used, both in the answer and as the
    // stored user id.
    json::Value lines = ok(d, ++id, "configure_agents", R"({"agentIds":["gemini-cli"],"port":3099,"user":" alice "})");
    EXPECT_EQ(json::to_string(lines), R"(["Gemini CLI (全局配置)（用户 alice 的令牌）"])");
    auto settings = json::parse(read_file(home / ".gemini/settings.json"));
    ASSERT_TRUE(settings.has_value());
    const json::Value* entry = settings->find("mcpServers")->find("qvz-memory");
    ASSERT_NE(entry, nullptr);
    const json::Value* auth = entry->find("headers") ? entry->find("headers")->find("Authorization") : nullptr;
    ASSERT_TRUE(auth != nullptr && auth->is_string()) << json::to_string(*entry);
    const std::string bearer = auth->get_string();
    ASSERT_TRUE(bearer.starts_with("Bearer qvzu_")) << bearer;
    // "Bearer " is 7 characters long, so the token starts at its "qvzu_" prefix.
    const std::string token = bearer.substr(7);
    // The other server entry is left as it was.
    EXPECT_EQ(json::to_string(*settings->find("mcpServers")->find("other")), R"({"url":"x"})");

    const std::string file = read_file(tokens);
    EXPECT_EQ(file.find(token), std::string::npos);
    auto listed = json::parse(file);
    ASSERT_TRUE(listed.has_value()) << file;
    // The refused call left no tokens file, so the first entry must come from the accepted call.
    const json::Value& first = listed->find("tokens")->get_array().at(0);
    EXPECT_EQ(first.find("user_id")->get_string(), "alice");
    struct stat st{};
    ASSERT_EQ(::stat(tokens.c_str(), &st), 0);
    // The mask drops the file type bits of `st_mode`; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(d.finish(), 0);
    const std::string log = d.desktop_log();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_NE(log.find("已为用户 alice 生成用户令牌"), std::string::npos) << log;
}

}  // namespace
}  // namespace qvz::test
