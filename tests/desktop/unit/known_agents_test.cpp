/*
 * Guards the static agent table that detection and configuration build on. One test walks all rows
 * and checks order, uniqueness and rules common to them; the other compares selected rows field by
 * field and tests the look-up. The order matters beyond this table, because the adapter registry
 * and the agent list follow it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agents/known_agents.hpp"

namespace {

using qvz::known_agents::find_agent;
using qvz::known_agents::KNOWN_AGENTS;

TEST(KnownAgents, TableOrderAndInvariants) {
    const std::vector<std::string> want = {
        "trae",          "trae-cn",     "cursor",         "vscode",        "windsurf",      "claude-desktop",
        "gemini-cli",    "codex-cli",   "codebuddy",      "jetbrains-ai",  "zed",           "claude-code",
        "qwen-code",     "replit",      "deepseek-coder", "qoder",         "kimi-code",     "tongyi-lingma",
        "comate",        "codegeex",    "fitten-code",    "codefuse",      "codearts-snap", "iflycode",
        "marscode",      "minimax-code", "aixcoder",      "kilo-code",     "tencent-ai-assistant",
    };
    std::vector<std::string> ids;
    // Sets ignore order and duplicates: unique exposes a repeated id by its size, and with_mcp
    // compares membership only.
    std::set<std::string> unique, with_mcp;
    std::vector<std::string> claude_homes;
    for (const auto& a : KNOWN_AGENTS()) {
        ids.emplace_back(a.id);
        unique.emplace(a.id);
        // The id is printed with each failure, since the loop alone would not tell which row broke
        // the rule.
        EXPECT_FALSE(a.name.empty() || a.icon.empty() || a.category.empty() || a.home_dir.empty()) << a.id;
        EXPECT_TRUE(a.category == "ide" || a.category == "cli" || a.category == "desktop" ||
                    a.category == "ai-assistant")
            << a.id;
        if (a.supports_mcp) with_mcp.emplace(a.id);
        // Two agents share the .claude folder, so its presence alone cannot tell Claude Desktop
        // from Claude Code.
        if (a.home_dir == ".claude") claude_homes.emplace_back(a.id);
        // Linux executables carry no suffix.
        for (auto n : a.process_names) EXPECT_FALSE(n.ends_with(".exe")) << a.id << " " << n;
        EXPECT_FALSE(a.process_names.empty()) << a.id;
    }
    EXPECT_EQ(ids, want);
    // Together with the ordered list above, this proves that no id occurs twice.
    EXPECT_EQ(unique.size(), 29u);
    EXPECT_EQ(with_mcp, (std::set<std::string>{"trae", "trae-cn", "cursor", "vscode", "windsurf", "claude-desktop",
                                               "gemini-cli", "codebuddy", "claude-code", "qwen-code", "qoder",
                                               "kimi-code", "minimax-code", "kilo-code"}));
    EXPECT_EQ(claude_homes, (std::vector<std::string>{"claude-desktop", "claude-code"}));
}

TEST(KnownAgents, RowsAndIconCodePoints) {
    // Icons are given as UTF-8 bytes, so two icons that look alike on screen but differ in their
    // trailing bytes do not pass as equal.
    struct Case {
        const char* id;
        const char* icon;
        const char* category;
        const char* mcp;  // nullptr: none
    };
    const Case cases[] = {
        {"trae", "\xF0\x9F\x96\xA5\xEF\xB8\x8F", "ide", ".trae/mcp.json"},
        {"trae-cn", "\xF0\x9F\x96\xA5\xEF\xB8\x8F", "ide", ".trae-cn/trae-mcp.json"},
        {"cursor", "\xF0\x9F\x96\xB1\xEF\xB8\x8F", "ide", nullptr},
        {"windsurf", "\xF0\x9F\x8C\x8A", "ide", "%APPDATA%/Windsurf/User/globalStorage/mcp.json"},
        {"claude-desktop", "\xF0\x9F\xA7\xA0", "desktop", "%APPDATA%/Claude/claude_desktop_config.json"},
        {"qoder", "\xF0\x9F\x9B\xA0\xEF\xB8\x8F", "ide", "%USERPROFILE%/.qoder/settings.json"},
        {"fitten-code", "\xE2\x9A\xA1", "ai-assistant", nullptr},
        {"codearts-snap", "\xE2\x98\x81\xEF\xB8\x8F", "ai-assistant", nullptr},
        {"kilo-code", "\xE2\x9A\x96\xEF\xB8\x8F", "cli", ".kilo/settings.json"},
        {"tencent-ai-assistant", "\xE2\x98\x81\xEF\xB8\x8F", "ai-assistant", nullptr},
        {"jetbrains-ai", "\xF0\x9F\xA7\xA9", "ide", nullptr},
    };
    for (const auto& c : cases) {
        const auto* a = find_agent(c.id);
        ASSERT_NE(a, nullptr) << c.id;
        EXPECT_EQ(a->icon, c.icon) << c.id;
        EXPECT_EQ(a->category, c.category) << c.id;
        // The branch is needed because a string_view must not be built from a null pointer; null
        // here means that the row has to hold no path at all.
        if (c.mcp) {
            EXPECT_EQ(a->mcp_config_path, std::string_view(c.mcp)) << c.id;
        } else {
            EXPECT_FALSE(a->mcp_config_path) << c.id;
        }
    }
    // Trae and Trae CN stay apart; look-ups are exact.
    EXPECT_NE(find_agent("trae")->home_dir, find_agent("trae-cn")->home_dir);
    // The capital letter makes this miss, as ids are compared with case. The generic agent has no
    // row either, which is why the table has 29 entries and the registry 30.
    EXPECT_EQ(find_agent("Cursor"), nullptr);
    EXPECT_EQ(find_agent("generic-mcp"), nullptr);
    // Home folders may hold a placeholder instead of a dot name.
    EXPECT_EQ(find_agent("jetbrains-ai")->home_dir, "%APPDATA%/JetBrains");
}

}  // namespace
