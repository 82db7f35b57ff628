/*
 * Checks what the agent detector hands to its callers for the fixture's fake user. The registry
 * tests build a set of adapters, put shortcuts, folders or environment variables in place, and
 * compare whole results: ordered id lists, JSON text, configuration paths and log lines. Comparing
 * whole lists means that a moved, added or dropped agent fails as well as a wrong flag. One
 * registry is kept while the files around it change, so adapters must answer from the present
 * state. The guide test needs no fixture, since it looks up text by id alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "agents/agent_detector.hpp"

namespace {

using namespace qvz;
namespace fs = std::filesystem;
using agent_detector::DetectedAgent;

class AgentList : public qvz::test::AgentTest {};

// Reduces records to their ids in the order received, so one comparison checks both membership and
// order.
std::vector<std::string> ids_of(const std::vector<DetectedAgent>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.id);
    return out;
}

// Two orders matter here. The registry starts with trae, trae-cn, claude-desktop and generic-mcp
// and then follows the agent table, while the collected list is grouped by category and keeps
// registry order inside a group. So claude-desktop, third in the registry, comes tenth in the
// list, after the nine editors, and generic-mcp moves from fourth to last.
TEST_F(AgentList, RegistryAndListOrder) {
    auto reg = agent_detector::build_adapter_registry();
    std::vector<std::string> registry_ids;
    for (const auto& a : reg.adapters) registry_ids.push_back(a->agent_info().id);
    EXPECT_EQ(registry_ids,
              (std::vector<std::string>{"trae", "trae-cn", "claude-desktop", "generic-mcp", "cursor", "vscode",
                                        "windsurf", "gemini-cli", "codex-cli", "codebuddy", "jetbrains-ai", "zed",
                                        "claude-code", "qwen-code", "replit", "deepseek-coder", "qoder", "kimi-code",
                                        "tongyi-lingma", "comate", "codegeex", "fitten-code", "codefuse",
                                        "codearts-snap", "iflycode", "marscode", "minimax-code", "aixcoder",
                                        "kilo-code", "tencent-ai-assistant"}));
    // A registry built without arguments carries no server path; the next call shows that a given
    // path is stored unchanged.
    EXPECT_FALSE(reg.server_exe_path);
    EXPECT_EQ(agent_detector::adapter_registry("/opt/qvz/qvz-sidecar").server_exe_path, "/opt/qvz/qvz-sidecar");

    EXPECT_EQ(ids_of(agent_detector::collect_detected_agents(reg)),
              (std::vector<std::string>{"trae", "trae-cn", "cursor", "vscode", "windsurf", "jetbrains-ai", "zed",
                                        "replit", "qoder", "claude-desktop", "gemini-cli", "codex-cli", "claude-code",
                                        "qwen-code", "deepseek-coder", "kimi-code", "minimax-code", "kilo-code",
                                        "codebuddy", "tongyi-lingma", "comate", "codegeex", "fitten-code", "codefuse",
                                        "codearts-snap", "iflycode", "marscode", "aixcoder", "tencent-ai-assistant",
                                        "generic-mcp"}));
    // These two categories occur in no table row, so the list above cannot cover their ranks.
    EXPECT_EQ(agent_detector::category_rank("browser"), 5);
    EXPECT_EQ(agent_detector::category_rank("shortcut-candidate"), 7);
}

TEST_F(AgentList, CompactJson) {
    DetectedAgent generic{"generic-mcp", "通用 MCP Agent", false, std::nullopt, "\U0001F50C", "custom", false};
    EXPECT_EQ(agent_detector::serialize_agent_list(std::vector<DetectedAgent>{generic}),
              R"([{"id":"generic-mcp","name":"通用 MCP Agent","installed":false,"config_path":null,"icon":"🔌","category":"custom","supports_mcp":false}])");
    // A quote and a backslash must come out escaped, while the space in the path stays. The
    // two-list form keeps its outer array of two even when the second list is empty.
    DetectedAgent odd{"x\"y", "n\\m", true, "/p/a b", "i", "c", true};
    EXPECT_EQ(agent_detector::serialize_agent_lists(std::vector<DetectedAgent>{odd}, {}),
              R"([[{"id":"x\"y","name":"n\\m","installed":true,"config_path":"/p/a b","icon":"i","category":"c","supports_mcp":true}],[]])");
    EXPECT_EQ(agent_detector::serialize_agent_list({}), "[]");
}

TEST_F(AgentList, ManualOverrides) {
    add_shortcut("cursor.desktop", "[Desktop Entry]\nName=Cursor\nExec=/opt/cursor/cursor\n");
    auto reg = agent_detector::build_adapter_registry();
    // One correction goes against a detected agent, one against an undetected agent, and one names
    // an unknown id. The unknown id must not add a record, so the size stays 30: the 29 table rows
    // plus generic-mcp.
    agent_detector::ManualOverrides ov{{"cursor", false}, {"zed", true}, {"not-an-agent", true}};
    auto all = agent_detector::detect_agents_task(reg, ov);
    ASSERT_EQ(all.size(), 30u);
    for (const auto& a : all) {
        if (a.id == "cursor") {
            EXPECT_FALSE(a.installed);
        }
        if (a.id == "zed") {
            EXPECT_TRUE(a.installed);
        }
    }
    // Corrections apply before the installed filter, so cursor drops out and zed comes in. The
    // next call passes no corrections on the same registry and gets the plain detection result,
    // which shows that the registry does not remember them.
    EXPECT_EQ(ids_of(agent_detector::detect_installed_agents_task(reg, ov)), (std::vector<std::string>{"zed"}));
    EXPECT_EQ(ids_of(agent_detector::detect_installed_agents_task(reg, {})), (std::vector<std::string>{"cursor"}));

    // The logged form counts and logs only corrections that change a record.
    auto list = agent_detector::collect_detected_agents(reg);
    // Cursor is already installed through its shortcut, so forcing it to true changes nothing. Zed
    // goes from false to true, which makes the count 1.
    EXPECT_EQ(agent_detector::apply_manual_overrides_logged(list, {{"cursor", true}, {"zed", true}}), 1u);
    EXPECT_TRUE(logged(agent_log::Level::Info, "[Agent检测] 手动修正生效: id=zed 原=false → 强制=true"));
    // The collected log covers the whole test, so this also requires that the earlier calls, where
    // cursor really was changed, wrote no such line.
    EXPECT_FALSE(logged_containing("id=cursor"));
}

TEST_F(AgentList, ShortcutCandidates) {
    // This file and "FOO BAR" below differ only in case and folder. They must give one candidate,
    // and it keeps the spelling found on the Desktop.
    test::write_file(home() / "Desktop" / "Foo Bar.desktop", "a");
    add_shortcut("foo_bar.DESKTOP", "b");
    add_shortcut("FOO BAR.desktop", "c");
    // Nothing remains of this name after trimming, so it gives no candidate. The next one loses
    // its outer spaces and becomes "Zeta App" with the id shortcut-zeta-app.
    add_shortcut("   .desktop", "d");
    add_shortcut("  Zeta App .desktop", "e");
    add_shortcut("alpha.desktop", "f");
    // Belonging to a known agent does not keep a shortcut out of the candidates: Cursor is
    // expected in the second list too.
    add_shortcut("Cursor.desktop", "Exec=cursor");
    auto reg = agent_detector::build_adapter_registry();
    auto [known, candidates] = agent_detector::scan_all_agents(reg);
    EXPECT_EQ(known.size(), 30u);
    std::vector<std::string> got;
    for (const auto& c : candidates) {
        got.push_back(c.id + "|" + c.name);
        EXPECT_EQ(c.icon, "\u2753");
        EXPECT_EQ(c.category, "shortcut-candidate");
        // A candidate is only a suggestion, so all three must be unset; config_path counts as true
        // here when it holds a value.
        EXPECT_FALSE(c.installed || c.supports_mcp || c.config_path);
    }
    // The Desktop is gathered first; "foo bar" sorts before "foo_bar", which
    // then makes the same id and is dropped.
    EXPECT_EQ(got, (std::vector<std::string>{"shortcut-alpha|alpha", "shortcut-cursor|Cursor",
                                             "shortcut-foo-bar|Foo Bar", "shortcut-zeta-app|Zeta App"}));

    // The shortcut files still exist, yet without HOME the candidate list must be empty.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_TRUE(agent_detector::scan_all_agents(reg).second.empty());
}

TEST_F(AgentList, ConfigurationPaths) {
    auto reg = agent_detector::build_adapter_registry();
    // Asks the adapter afresh on each use, so folders created later in the test take effect
    // without a new registry. The id must be registered, because the look-up result is
    // dereferenced unchecked.
    auto path_of = [&](std::string_view id) { return agent_detector::find_adapter(reg, id)->config_path(); };
    const fs::path cfg = home() / ".config";
    // The table writes this path with %APPDATA%. The fixture unsets that variable, so the
    // placeholder falls back to ~/.config; in the same way qoder's %USERPROFILE% falls back to
    // HOME.
    EXPECT_EQ(path_of("windsurf"), cfg / "Windsurf/User/globalStorage/mcp.json");
    EXPECT_EQ(path_of("qoder"), home() / ".qoder/settings.json");
    EXPECT_EQ(path_of("claude-code"), home() / ".claude.json");
    // Neither agent has a configuration path to offer, which is reported as an empty optional, not
    // as an empty path.
    EXPECT_EQ(path_of("cursor"), std::nullopt);
    EXPECT_EQ(path_of("generic-mcp"), std::nullopt);

    // Trae: ~/.config/Trae wins when present, else ~/.trae when present,
    // else the configuration folder's path.
    EXPECT_EQ(path_of("trae"), cfg / "Trae/User/mcp.json");
    fs::create_directories(home() / ".trae");
    EXPECT_EQ(path_of("trae"), home() / ".trae/mcp.json");
    fs::create_directories(cfg / "Trae");
    EXPECT_EQ(path_of("trae"), cfg / "Trae/User/mcp.json");

    // Trae CN: ~/.config/Trae CN, else an existing ~/.trae-cn/trae-mcp.json.
    EXPECT_EQ(path_of("trae-cn"), cfg / "Trae CN/User/mcp.json");
    test::write_file(home() / ".trae-cn/trae-mcp.json", "{}");
    EXPECT_EQ(path_of("trae-cn"), home() / ".trae-cn/trae-mcp.json");

    // Claude Desktop only when the file or its folder exists.
    EXPECT_EQ(path_of("claude-desktop"), std::nullopt);
    // The folder alone is enough; the returned file does not exist yet.
    fs::create_directories(cfg / "Claude");
    EXPECT_EQ(path_of("claude-desktop"), cfg / "Claude/claude_desktop_config.json");

    {
        // A set APPDATA wins over ~/.config. The inner block limits the override, because with
        // APPDATA still set the windsurf path below would not depend on HOME.
        test::ScopedEnv appdata("APPDATA", (root() / "roaming").string());
        EXPECT_EQ(path_of("windsurf"), root() / "roaming/Windsurf/User/globalStorage/mcp.json");
    }
    test::ScopedEnv no_home("HOME", std::nullopt);
    for (const char* id : {"trae", "trae-cn", "claude-desktop", "windsurf", "qoder"}) EXPECT_EQ(path_of(id), std::nullopt) << id;
}

// A table path with ".." is refused before any placeholder is looked at.
TEST_F(AgentList, TraversalInATablePathIsRefused) {
    // Works on a copy, so the shared table keeps its real path for the other tests.
    known_agents::AgentDefinition row = *known_agents::find_agent("windsurf");
    // The second path never leaves its folder, but "a..b" contains two dots in a row and is
    // refused as well: the check looks for the characters, not for a whole path component.
    for (std::string_view p : {"%APPDATA%/../../etc/x.json", ".config/a..b/mcp.json"}) {
        row.mcp_config_path = p;
        auto adapter = agent_detector::shortcut_adapter(row);
        // Capture starts after the adapter is built and ends before the next path, so the
        // comparison demands exactly one message per refused path.
        testing::internal::CaptureStderr();
        EXPECT_EQ(adapter->config_path(), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QVZ·安全] 拒绝包含路径遍历的标记: " + std::string(p) + "\n");
    }
}

TEST_F(AgentList, McpEntries) {
    auto reg = agent_detector::build_adapter_registry();
    // Renders the entry as compact JSON, so the member order is compared along with the values.
    auto entry = [&](std::string_view id, uint16_t port) {
        return json::to_string(agent_detector::find_adapter(reg, id)->mcp_server_entry(port));
    };
    // Port 0 is treated differently by adapter: trae replaces it with 3099, while claude-desktop
    // below writes 0 into the URL as given.
    EXPECT_EQ(entry("trae", 0), R"({"mcpServers":{"qvz-memory":{"url":"http://127.0.0.1:3099/mcp"}}})");
    EXPECT_EQ(entry("trae-cn", 3200), R"({"mcpServers":{"qvz-memory":{"url":"http://127.0.0.1:3200/mcp"}}})");
    EXPECT_EQ(entry("claude-desktop", 0),
              R"({"mcpServers":{"qvz-memory":{"description":"QVZ — 本地代码记忆与语义搜索","type":"http","url":"http://127.0.0.1:0/mcp"}}})");
    const std::string typed =
        R"({"mcpServers":{"qvz-memory":{"description":"QVZ — 本地代码记忆与语义搜索","type":"http","url":"http://127.0.0.1:3099/mcp"}}})";
    EXPECT_EQ(entry("cursor", 3099), typed);
    EXPECT_EQ(entry("codex-cli", 3099), typed);  // same for every table row
    // The generic entry differs only in its description, which also tells the user to add the
    // entry to the agent's MCP configuration by hand.
    EXPECT_EQ(entry("generic-mcp", 3099),
              R"({"mcpServers":{"qvz-memory":{"description":"QVZ — 本地代码记忆与语义搜索。将此配置添加到你的 Agent 的 MCP 配置文件中。","type":"http","url":"http://127.0.0.1:3099/mcp"}}})");
}

TEST(ConfigGuides, WhichIdsHaveOne) {
    // Guides are not tied to the agent table: cody and aider, for example, have a guide but no
    // table row.
    const char* with[] = {"cody", "augment", "tabnine", "replit", "marscode", "codegeex", "amazon-q", "tongyi-lingma",
                          "tencent-ai-code", "huawei-codearts", "z-brain", "memorix", "sillytavern",
                          "functional-hub", "zed", "aider", "pearai", "continue", "opencode", "codex-cli",
                          "sublime-text", "jetbrains-ai", "deepseek-coder"};
    EXPECT_EQ(std::size(with), 23u);
    for (const char* id : with) {
        auto g = agent_detector::config_guide_for(id);
        // Must be an ASSERT, because the following lines dereference the optional.
        ASSERT_TRUE(g) << id;
        EXPECT_FALSE(g->ends_with('\n')) << id;
        // The guide for "continue" contains a configuration snippet, checked at the end of this
        // test, and is exempt from the alternatives heading.
        if (std::string_view(id) != "continue") {
            EXPECT_NE(g->find("\n\n**替代方案**：\n"), std::string::npos) << id;
        }
    }
    // "Zed" misses although "zed" has a guide, so ids are matched with case. The empty id gives no
    // guide either.
    for (const char* id : {"comate", "fitten-code", "codefuse", "codearts-snap", "iflycode", "aixcoder",
                           "tencent-ai-assistant", "Zed", "cursor", ""})
        EXPECT_FALSE(agent_detector::config_guide_for(id)) << id;
    EXPECT_EQ(*agent_detector::config_guide_for("memorix"),
              "该工具暂不支持 MCP 协议自动配置。\n\n**替代方案**：\n1. 使用 QVZ 的 REST API（http://127.0.0.1:3099）手动集成\n2. "
              "参考 QVZ 官方文档了解 REST API 接口");
    auto cody = *agent_detector::config_guide_for("cody");
    EXPECT_TRUE(cody.starts_with("Cody (Sourcegraph) 暂不支持 MCP 协议自动配置。\n\n**替代方案**：\n1. 使用 Cody 的 IDE 插件形式"));
    EXPECT_TRUE(cody.ends_with("\n\n**配置示例**（如果你在 VS Code 中使用 Cody 插件）：\n在项目根目录创建 `.vscode/mcp.json`，内容参考 VS Code 的 MCP 配置模板。"));
    auto cont = *agent_detector::config_guide_for("continue");
    // The JSON lines inside the snippet carry no indentation, and the search text has to match
    // that exactly.
    EXPECT_NE(cont.find("```json\n{\n\"name\": \"qvz-memory\",\n\"transport\": {\n\"type\": \"streamingHttp\",\n\"url\": "
                        "\"http://127.0.0.1:3099/mcp\"\n}\n}\n```\n\n**官方文档**：https://"),
              std::string::npos);
}

}  // namespace
