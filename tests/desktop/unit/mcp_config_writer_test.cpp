/*
 * Exercises the code that puts the server entry into users' own configuration files. The writer
 * tests cover the normal course: read the old file, merge, back it up, replace it. They then break
 * single steps and check that the old bytes survive. The upgrade test runs the same writing
 * through the registry, where only entries that are already present but outdated may be touched.
 * Files are created under the fixture's temporary root, so contents, backups and modes can be
 * compared exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent_fixture.hpp"
#include "agents/agent_detector.hpp"
#include "base/atomic_file.hpp"

namespace {

using namespace qvz;
namespace fs = std::filesystem;
using mcp_config_writer::write_mcp_config;

// Its members are already in sorted order, so the expected texts below can repeat it as it stands.
const char* kEntry3099 = R"({"mcpServers":{"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}}})";

// Keeps the permission bits and drops the file type. stat follows links, so a link gives the mode
// of its target. If stat fails the test is marked as failed and 0 is returned, as the struct
// starts zeroed.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class McpWriter : public qvz::test::AgentTest {};

TEST_F(McpWriter, NewFileInNewFolders) {
    const fs::path p = home() / ".config/Windsurf/User/globalStorage/mcp.json";
    ASSERT_TRUE(write_mcp_config(p, json::parse(kEntry3099).value()));
    // Fixes the exact layout: two spaces per level and no newline at the end.
    EXPECT_EQ(test::read_file(p),
              "{\n  \"mcpServers\": {\n    \"qvz-memory\": {\n      \"description\": \"d\",\n      \"type\": \"http\",\n"
              "      \"url\": \"http://127.0.0.1:3099/mcp\"\n    }\n  }\n}");
    // There was no earlier text to save, so no backup may appear.
    EXPECT_FALSE(fs::exists(mcp_config_writer::backup_path_for(p)));
    EXPECT_TRUE(logged(agent_log::Level::Info, "[MCP配置] 目标文件不存在，将创建新文件: " + p.string()));
}

// The merge cases: the result as compact JSON, and the backup holding the
// text that was there.
TEST_F(McpWriter, MergeCases) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    // A server list of the wrong type, array or null, is replaced by an object, while other
    // top-level keys stay. The old names qvz and qvz-stdio are removed, and an existing qvz-memory
    // entry is replaced as a whole, so command and args do not linger. An empty file counts as an
    // empty object, not as a parse failure.
    const Case cases[] = {
        {"keeps other servers and keys", R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})",
         R"({"mcpServers":{"other":{"command":"x"},"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}},"theme":"dark"})"},
        {"no server list", R"({"theme":"dark"})",
         R"({"mcpServers":{"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}},"theme":"dark"})"},
        {"server list is an array", R"({"mcpServers":[1,2],"z":1})",
         R"({"mcpServers":{"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}},"z":1})"},
        {"server list is null", R"({"mcpServers":null})",
         R"({"mcpServers":{"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}}})"},
        {"legacy names and a stdio entry",
         R"({"mcpServers":{"qvz":{},"qvz-stdio":{},"other":{},"qvz-memory":{"command":"qvz","args":[]}}})",
         R"({"mcpServers":{"other":{},"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}}})"},
        {"empty file", "", R"({"mcpServers":{"qvz-memory":{"description":"d","type":"http","url":"http://127.0.0.1:3099/mcp"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so from the second case on the writer must also replace the
        // backup left by the case before.
        const fs::path p = home() / "cfg" / "mcp.json";
        test::write_file(p, c.before);
        ASSERT_TRUE(write_mcp_config(p, json::parse(kEntry3099).value()));
        // Parsing and printing again removes the indentation, so the expected text can stay on one
        // line.
        EXPECT_EQ(json::to_string(json::parse(test::read_file(p)).value()), c.after);
        // The backup has to equal the old text byte for byte, even when that text is empty.
        EXPECT_EQ(test::read_file(home() / "cfg" / "mcp.json.bak"), c.before);
    }
    EXPECT_TRUE(logged(agent_log::Level::Info, "[MCP配置] 已移除旧配置项: qvz"));
    EXPECT_TRUE(logged(agent_log::Level::Info, "[MCP配置] 已移除旧配置项: qvz-stdio"));
    EXPECT_TRUE(logged(agent_log::Level::Info, "[MCP配置] 检测到旧的 stdio 模式 qvz-memory 配置，将替换为 HTTP 模式"));
    // Members come out sorted by key at every level.
    const fs::path p = home() / "sorted.json";
    test::write_file(p, R"({"b":{"y":1,"x":2},"a":0})");
    ASSERT_TRUE(write_mcp_config(p, json::parse(kEntry3099).value()));
    // "mcpServers" sorts after "b", which is why a comma follows the closing brace.
    EXPECT_TRUE(test::read_file(p).starts_with("{\n  \"a\": 0,\n  \"b\": {\n    \"x\": 2,\n    \"y\": 1\n  },\n"));
}

// Settings that cannot be parsed (comments, trailing commas), or whose top
// level is not an object, are the user's: left byte for byte, no backup,
// and the write reported as failed.
TEST_F(McpWriter, UnparsableFileIsLeftUntouched) {
    // The four texts are a commented file, a trailing comma, valid JSON with an array on top, and
    // bytes that are not UTF-8.
    for (const char* before : {"// my settings\n{\"theme\": \"dark\"}\n", "{\"a\": 1,}", "[1, 2]", "\xff\xfe{"}) {
        const fs::path p = home() / "settings.json";
        test::write_file(p, before);
        auto r = write_mcp_config(p, json::parse(kEntry3099).value());
        ASSERT_FALSE(r) << before;
        EXPECT_TRUE(r.error().find("已保留原文件未修改") != std::string::npos) << r.error();
        EXPECT_EQ(test::read_file(p), before);
        EXPECT_FALSE(fs::exists(home() / "settings.json.bak"));
        // The same text goes to the caller and to the log, there with a prefix.
        EXPECT_TRUE(logged(agent_log::Level::Error, "[MCP配置] " + r.error()));
    }
}

TEST_F(McpWriter, ModeAndLinksAreKept) {
    // The real file lies outside the home folder, as when settings are kept in one place and
    // linked from there.
    const fs::path real = root() / "dotfiles" / "mcp.json";
    test::write_file(real, R"({"theme":"dark"})");
    ::chmod(real.c_str(), 0640);
    const fs::path link = home() / ".gemini" / "settings.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    ASSERT_TRUE(write_mcp_config(link, json::parse(kEntry3099).value()));
    // Replacing the path itself would turn the link into a plain file and leave the real one
    // unchanged; the write must go through to the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(test::read_file(real).find("qvz-memory"), std::string::npos);
    EXPECT_EQ(mode_of(real), 0640u);
    // The backup lies beside the link, where the caller's path points, not beside the target. It
    // takes over the 0640 mode, so it is no more readable than the original.
    EXPECT_EQ(test::read_file(home() / ".gemini" / "settings.json.bak"), R"({"theme":"dark"})");
    EXPECT_EQ(mode_of(home() / ".gemini" / "settings.json.bak"), 0640u);
}

// A backup that cannot be made stops the write; a failing write leaves the
// file as it was.
TEST_F(McpWriter, FailuresLoseNothing) {
    const fs::path p = home() / "c" / "mcp.json";
    test::write_file(p, R"({"keep":true})");
    fs::create_directories(home() / "c" / "mcp.json.bak");  // a folder in the backup's way
    auto r = write_mcp_config(p, json::parse(kEntry3099).value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("备份原配置失败，已保留原文件未修改: ")) << r.error();
    EXPECT_EQ(test::read_file(p), R"({"keep":true})");
    // Clears the way, so that the next write gets past its backup and fails at a later step.
    fs::remove(home() / "c" / "mcp.json.bak");

    atomic_file::set_fault_hook_for_tests([&](atomic_file::WriteStep step, const fs::path& tmp) -> std::error_code {
        // Fails only the final rename of the configuration file. The backup's temporary name also
        // starts with "mcp.json.", so it has to be excluded, or the backup would fail first and
        // give the other error.
        if (step == atomic_file::WriteStep::Rename && tmp.filename().string().starts_with("mcp.json.") &&
            !tmp.filename().string().starts_with("mcp.json.bak"))
            return std::make_error_code(std::errc::no_space_on_device);
        return {};
    });
    r = write_mcp_config(p, json::parse(kEntry3099).value());
    // Removed before the assertions, because a failing ASSERT leaves the function at once and the
    // hook would stay active for later tests.
    atomic_file::set_fault_hook_for_tests({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写入合并配置失败: " + p.string() + " (")) << r.error();
    EXPECT_EQ(test::read_file(p), R"({"keep":true})");

    // A plain file stands where a parent folder is needed, so creating the folders must fail.
    test::write_file(home() / "blocker", "");
    r = write_mcp_config(home() / "blocker" / "x" / "mcp.json", json::parse(kEntry3099).value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建目录失败: ")) << r.error();
}

TEST(McpUrlPort, ExactPort) {
    using mcp_config_writer::url_port;
    EXPECT_EQ(url_port("http://127.0.0.1:3099/mcp"), 3099);
    EXPECT_EQ(url_port("http://127.0.0.1:30990/mcp"), 30990);
    // The port is the number after the host: neither the user part nor the colons inside the IPv6
    // brackets may be taken for it.
    EXPECT_EQ(url_port("http://u@[::1]:3200/mcp?x=1"), 3200);
    // A missing port gives no value instead of the HTTP default, and 99999 is refused because it
    // is above 65535, the highest port.
    EXPECT_EQ(url_port("http://localhost/mcp"), std::nullopt);
    EXPECT_EQ(url_port("http://h:99999/"), std::nullopt);
    EXPECT_EQ(url_port("no url"), std::nullopt);
    EXPECT_EQ(mcp_config_writer::backup_path_for("/a/claude_desktop_config.json"),
              fs::path("/a/claude_desktop_config.json.bak"));
    // A name without an extension gets .json.bak, while a .json file just gains .bak.
    EXPECT_EQ(mcp_config_writer::backup_path_for("/a/config"), fs::path("/a/config.json.bak"));
}

class AutoUpgrade : public qvz::test::AgentTest {};

TEST_F(AutoUpgrade, OutdatedEntriesAreRewritten) {
    auto reg = agent_detector::build_adapter_registry();
    // Gemini points at the old port, Kimi at 30990 (not 3099), Qwen is
    // current for 3200, Kilo has a stdio entry, MiniMax was never
    // configured, Claude Code's file is not JSON.
    test::write_file(home() / ".gemini/settings.json",
                     R"({"mcpServers":{"qvz-memory":{"type":"http","url":"http://127.0.0.1:3099/mcp"}},"theme":"x"})");
    test::write_file(home() / ".kimi/settings.json",
                     R"({"mcpServers":{"qvz-memory":{"url":"http://127.0.0.1:30990/mcp"}}})");
    test::write_file(home() / ".qwen/settings.json",
                     R"({"mcpServers":{"qvz-memory":{"url":"http://127.0.0.1:3200/mcp"}}})");
    test::write_file(home() / ".kilo/settings.json", R"({"mcpServers":{"qvz-stdio":{"command":"qvz"}}})");
    test::write_file(home() / ".minimax/settings.json", R"({"mcpServers":{"other":{}}})");
    test::write_file(home() / ".claude.json", "{oops");
    // Kept to show that a current entry leads to no rewrite at all, not even of the layout.
    const std::string qwen_before = test::read_file(home() / ".qwen/settings.json");

    auto report = agent_detector::auto_upgrade_mcp_configs(reg, 3200);
    // The report follows registry order, not the order in which the files were written. Qwen,
    // MiniMax and Claude Code are absent because there was nothing outdated or nothing readable to
    // upgrade.
    EXPECT_EQ(report, (std::vector<std::string>{"gemini-cli — MCP 配置已升级为 HTTP 模式",
                                                "kimi-code — MCP 配置已升级为 HTTP 模式",
                                                "kilo-code — MCP 配置已升级为 HTTP 模式"}));
    auto gemini = json::parse(test::read_file(home() / ".gemini/settings.json")).value();
    EXPECT_EQ(json::to_string(*gemini.find("mcpServers")->find("qvz-memory")->find("url")),
              "\"http://127.0.0.1:3200/mcp\"");
    // An upgrade is a merge, so the user's own key must survive it.
    EXPECT_NE(gemini.find("theme"), nullptr);
    EXPECT_TRUE(logged(agent_log::Level::Info,
                       "[自动升级] qvz-memory URL 端口不匹配: 配置=http://127.0.0.1:3099/mcp, 期望端口=3200"));
    EXPECT_TRUE(logged(agent_log::Level::Info, "[自动升级] 完成，共升级 3 个配置"));
    // The rules file of an upgraded agent is refreshed.
    EXPECT_TRUE(fs::exists(home() / ".gemini/GEMINI.md"));
    EXPECT_EQ(test::read_file(home() / ".qwen/settings.json"), qwen_before);
    EXPECT_EQ(test::read_file(home() / ".claude.json"), "{oops");
    // A backup is made when an existing file is rewritten, so its absence shows that this one was
    // left alone.
    EXPECT_FALSE(fs::exists(home() / ".minimax/settings.json.bak"));

    // A second run finds everything current.
    EXPECT_TRUE(agent_detector::auto_upgrade_mcp_configs(reg, 3200).empty());
    EXPECT_TRUE(logged(agent_log::Level::Info, "[自动升级] 所有配置均为最新版本，无需升级"));
    // A substring test would keep 30990 for 3099; the exact test does not.
    test::write_file(home() / ".kimi/settings.json",
                     R"({"mcpServers":{"qvz-memory":{"url":"http://127.0.0.1:30990/mcp"}}})");
    // The expected port is now 3099, so the three files just moved to 3200 or already there are
    // outdated again, and kimi's 30990 does not pass as 3099. That makes four upgrades.
    EXPECT_EQ(agent_detector::auto_upgrade_mcp_configs(reg, 3099),
              (std::vector<std::string>{"gemini-cli — MCP 配置已升级为 HTTP 模式", "qwen-code — MCP 配置已升级为 HTTP 模式",
                                        "kimi-code — MCP 配置已升级为 HTTP 模式", "kilo-code — MCP 配置已升级为 HTTP 模式"}));
}

}  // namespace
