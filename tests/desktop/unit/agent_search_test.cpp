/*
 * Covers how evidence for an installed agent is searched and weighed. The first tests feed text
 * straight to the word search, in UTF-8 and UTF-16. The fixture tests then write shortcuts and
 * programs and ask the adapters, so the same word rules decide whether a shortcut belongs to an
 * agent. Scan results are cached, which is why files added between two detect() calls are followed
 * by an invalidation.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent_fixture.hpp"
#include "agents/agent_detector.hpp"

namespace {

using namespace qvz;
using qvz::agent_detector::contains_any_name;
using qvz::agent_detector::contains_word;

// Puts a zero byte after each character, which is UTF-16 little-endian for ASCII input only.
std::string u16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST(AgentSearch, ContainsWord) {
    struct Case {
        std::string hay;
        std::string needle;
        bool found;
    };
    // A match needs a boundary or the end of the text on both sides. In "x-trae.exe;" the hyphen
    // and the semicolon both serve as boundaries. An empty needle never matches.
    const Case cases[] = {
        {"Exec=/opt/cursor/cursor %F", "cursor", true},
        {"C:\\x\\CURSOR.EXE", "cursor.exe", true},
        {"my_trae.exe", "trae.exe", false},   // "_" is not a boundary
        {"trae.exe2", "trae.exe", false},     // nor a digit
        {"atrae.exe", "trae.exe", false},
        {"trae.exe", "trae.exe", true},       // whole haystack
        {"x-trae.exe;", "trae.exe", true},
        {"short", "longer needle", false},
        {"anything", "", false},
        {"ab Ab", "ab", true},
        {"ÄBC", "äbc", false},  // only ASCII letters fold
    };
    for (const auto& c : cases) EXPECT_EQ(contains_word(c.hay, c.needle), c.found) << c.hay << " / " << c.needle;
}

TEST(AgentSearch, NamesInUtf8AndUtf16) {
    constexpr std::string_view names[] = {"Cursor"};
    EXPECT_TRUE(contains_any_name("Exec=/usr/bin/CURSOR", names));
    EXPECT_TRUE(contains_any_name(u16("C:\\Apps\\Cursor\\Cursor"), names));
    // The word rule holds in UTF-16 too: "Cursor" inside "MyCursors" has a letter on each side.
    EXPECT_FALSE(contains_any_name(u16("C:\\Apps\\MyCursors"), names));
    // Non-ASCII names are lower-cased in full and searched in both forms.
    constexpr std::string_view cn[] = {"通义灵码"};
    // u16() cannot encode these characters, so the low and high byte of each unit are written out
    // here, low byte first.
    std::string utf16;
    for (char16_t c : std::u16string(u"x\\通义灵码 ")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_TRUE(contains_any_name(utf16, cn));
    EXPECT_TRUE(contains_any_name("Name=通义灵码\n", cn));
}

class AgentDetection : public qvz::test::AgentTest {};

// Shortcut evidence decides; a shortcut named Trae CN is Trae CN's, not Trae's.
TEST_F(AgentDetection, TraeAndTraeCnShortcuts) {
    auto reg = agent_detector::build_adapter_registry();
    auto* trae = agent_detector::find_adapter(reg, "trae");
    auto* trae_cn = agent_detector::find_adapter(reg, "trae-cn");
    // Both pointers are dereferenced below, so a missing adapter has to end the test here.
    ASSERT_TRUE(trae && trae_cn);
    EXPECT_FALSE(trae->detect());
    EXPECT_FALSE(trae_cn->detect());

    add_shortcut("trae-cn.desktop", "[Desktop Entry]\nName=Trae CN\nExec=/usr/share/trae-cn/trae-cn %U\n");
    // The detect() calls above have already scanned; without this the new shortcut could go
    // unseen.
    agent_detector::invalidate_scan_cache();
    EXPECT_TRUE(trae_cn->detect());
    EXPECT_FALSE(trae->detect());

    add_shortcut("my-trae.desktop", "[Desktop Entry]\nName=Mine\nExec=/opt/my_trae.sh\n");
    agent_detector::invalidate_scan_cache();
    // The underscore in my_trae.sh is no boundary, and the file name my-trae.desktop is not enough
    // either.
    EXPECT_FALSE(trae->detect());

    add_shortcut("trae.desktop", "[Desktop Entry]\nName=Trae\nExec=/usr/share/trae/trae %U\n");
    agent_detector::invalidate_scan_cache();
    EXPECT_TRUE(trae->detect());
}

TEST_F(AgentDetection, ExecutableAloneIsNotInstalled) {
    auto reg = agent_detector::build_adapter_registry();
    auto* cursor = agent_detector::find_adapter(reg, "cursor");
    add_program("cursor/Cursor");
    agent_detector::invalidate_scan_cache();  // looking the adapter up scanned already
    EXPECT_FALSE(cursor->detect());
    // The program was found (exe=true), but a program without a shortcut does not count as
    // installed.
    EXPECT_TRUE(logged(agent_log::Level::Debug, "[Agent检测] Cursor — 未检测到快捷方式（lnk=false exe=true）"));

    add_shortcut("cursor.desktop", "[Desktop Entry]\nName=Cursor\nExec=/opt/Cursor/CURSOR %F\n");
    agent_detector::invalidate_scan_cache();
    EXPECT_TRUE(cursor->detect());
    // With the shortcut present both findings are listed, the shortcut as lnk(3) and the program
    // as exe(2).
    EXPECT_TRUE(logged(agent_log::Level::Debug, R"x([Agent检测] Cursor — 已安装, 证据=["lnk(3)", "exe(2)"])x"));

    // A command-line agent's shortcut is no evidence: chat apps and editors
    // share such brand names.
    auto* gemini = agent_detector::find_adapter(reg, "gemini-cli");
    // This kind of agent is judged by its program on the path and its home folder, the two values
    // in the log line below; neither exists here.
    EXPECT_FALSE(gemini->detect());
    add_shortcut("gemini.desktop", "[Desktop Entry]\nExec=gemini\nTerminal=true\n");
    agent_detector::invalidate_scan_cache();
    EXPECT_FALSE(gemini->detect());
    EXPECT_TRUE(logged(agent_log::Level::Debug, "[Agent检测] Gemini CLI — 未检测到命令行程序及其配置（path=false home=false）"));
}

TEST_F(AgentDetection, ClaudeDesktopAndGeneric) {
    auto reg = agent_detector::build_adapter_registry();
    // A shortcut is enough for Claude Desktop, whereas the generic agent stays uninstalled,
    // without MCP support or a path.
    add_shortcut("claude.desktop", "[Desktop Entry]\nName=Claude\nExec=/opt/Claude/claude\n");
    auto agents = agent_detector::collect_detected_agents(reg);
    for (const auto& a : agents) {
        if (a.id == "claude-desktop") {
            EXPECT_TRUE(a.installed);
        }
        if (a.id == "generic-mcp") {
            EXPECT_FALSE(a.installed);
            EXPECT_FALSE(a.supports_mcp);
            EXPECT_EQ(a.config_path, std::nullopt);
        }
    }
}

}  // namespace
