// The page's commands end to end: the real qvz-desktop in headless mode with
// a private HOME and configuration folder.
#include <gtest/gtest.h>

#include "command_session.hpp"
#include "stub_http_server.hpp"

namespace qvz::test::command_e2e {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string and no error, so callers check the parsed
// result or compare the content. The second iterator is the end of the stream.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// These are the same texts as in the argument reader's own tests, now seen through the running
// program, where text() shows a failed command with "err: " in front.
TEST(DesktopCommands, NamesAndArguments) {
    // The proxy variable goes into the program's environment; the last check of this test reads it
    // back.
    CommandSession d({"http_proxy=10.1.2.3:3128"});
    EXPECT_EQ(d.text("Get_wizard_state"), "err: Command Get_wizard_state not found");
    EXPECT_EQ(d.text("get_wizard_state "), "err: Command get_wizard_state  not found");
    EXPECT_EQ(d.text("start_sidecar", R"({"port":70000})"),
              "err: invalid args `port` for command `start_sidecar`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(d.text("start_sidecar_for_project", "{}"),
              "err: command start_sidecar_for_project missing required key projectKey");
    // The key is present and 3111 fits the integer type, so the arguments are accepted and the
    // refusal comes from the stable-port rule.
    EXPECT_EQ(d.text("start_sidecar_for_project", R"({"projectKey":"p","port":3111})"),
              "err: 稳定模式禁止使用开发版端口 3111，请使用 3099 或留空自动选择");
    EXPECT_EQ(d.text("get_proxy_configuration"), R"({"proxy_url":"http://10.1.2.3:3128","proxy_type":"环境变量"})");
}

// The page in the desktop's window gets the token the servers inherit only
// while the desktop's own server is verified (the window test covers that
// side); without one it gets neither a token nor a port.
TEST(DesktopCommands, ApiTokenForThePage) {
    // A token is present in the environment, yet the answer is null because no server has been
    // started and verified.
    CommandSession d({"QVZ_API_TOKEN= s3cret-token \n", "USER=alice"}, {}, true);
    EXPECT_EQ(d.text("get_api_token"), "null");
    EXPECT_EQ(d.text("get_verified_server"),
              R"({"port":null,"message":"你的 QVZ 服务尚未运行或无法确认，窗口暂不连接任何服务。"})");
    // A value of blanks and a missing variable both give null. Each check runs a session of its
    // own, since the environment is set at the start.
    EXPECT_EQ(CommandSession({"QVZ_API_TOKEN=  "}).text("get_api_token"), "null");
    EXPECT_EQ(CommandSession().text("get_api_token"), "null");
}

TEST(DesktopCommands, WizardStateAndProjectFolder) {
    CommandSession d;
    // The whole text is compared, so a renamed, added or reordered key fails here as well as a
    // changed default.
    EXPECT_EQ(d.text("get_wizard_state"),
              R"({"setup_complete":false,"project_dir":null,"llm_configured":false,"llm_type":"none","llm_model":null,)"
              R"("api_key_status":"not_configured","configured_agents":[],"sidecar_running":false,"sidecar_port":null,)"
              R"("config_corrupted":false})");
    EXPECT_FALSE(fs::exists(d.wizard_file())) << "reading writes nothing";
    const fs::path project = d.folder() / "proj";
    fs::create_directories(project);
    std::ofstream(d.folder() / "file.txt") << "x";
    // Each refusal arrives as the user's sentence and not as the raw error. The missing path and
    // the plain file are told apart.
    EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":")" + (d.folder() / "missing").string() + "\"}"),
              "err: 项目路径不存在，请选择有效的项目目录。");
    EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":")" + (d.folder() / "file.txt").string() + "\"}"),
              "err: 选择的路径不是有效的目录，请选择项目文件夹。");
    // Neither refused path was stored, so a failed call leaves the earlier setting alone.
    EXPECT_EQ(d.text("get_project_dir"), "null");
    // A command without a result answers null on success, which is what "null" means here. For
    // get_project_dir above, the same text means that no folder is set.
    EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":")" + project.string() + "\"}"), "null");
    EXPECT_EQ(d.text("get_project_dir"), "\"" + project.string() + "\"");
    EXPECT_EQ(d.text("save_configured_agents", R"({"agentIds":["cursor","claude-code"]})"), "null");
    EXPECT_EQ(d.text("mark_complete"), "null");
    // The file is read directly, to prove that the settings reached the disk and not just the
    // running program.
    auto doc = json::parse(slurp(d.wizard_file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("project_dir"), json::Value(project.string()));
    EXPECT_EQ(*doc->find("setup_complete"), json::Value(true));
    EXPECT_EQ(json::to_string(*doc->find("configured_agents")), R"(["cursor","claude-code"])");
    // The desktop doesn't add this key on its own, which matters when a file already holds it and
    // must keep it.
    EXPECT_EQ(doc->find("rerank_enabled"), nullptr);

    // The agents and the folder are done and the LLM is optional, so the suggestion names just the
    // missing server. That alone keeps all_ok false.
    EXPECT_EQ(d.text("verify_setup"),
              R"({"all_ok":false,"sidecar_running":false,"sidecar_port":null,)"
              R"("sidecar_message":"后台服务未启动，请点击「启动服务」按钮","llm_configured":false,)"
              R"("llm_message":"LLM 未配置（可选，不影响基础功能）","agents_configured":true,"agents_count":2,)"
              R"("agents_message":"已配置 2 个 AI 工具","project_configured":true,"project_message":"项目目录：)" +
                  project.string() + R"(","suggestion":"请先解决以下问题：启动后台服务"})");

    // Reset keeps the LLM setting and the corrections, drops the rest.
    EXPECT_EQ(d.text("save_llm_config", R"({"llmApi":"ollama||llama3||http://127.0.0.1:11434"})"),
              R"({"configured":true,"llm_type":"ollama","model":"llama3","api_key_status":"not_configured"})");
    // The id is sent with spaces around it. The file check at the end finds "cursor", so it was
    // trimmed before storing.
    EXPECT_EQ(d.text("set_agent_manual_override", R"({"agentId":" cursor ","overrideInstalled":true})"), "null");
    EXPECT_EQ(d.text("reset_wizard"), "null");
    // The folder, the agents and the completed mark are back at their defaults, while the ollama
    // type and model remain.
    EXPECT_EQ(d.text("get_wizard_state"),
              R"({"setup_complete":false,"project_dir":null,"llm_configured":true,"llm_type":"ollama","llm_model":"llama3",)"
              R"("api_key_status":"not_configured","configured_agents":[],"sidecar_running":false,"sidecar_port":null,)"
              R"("config_corrupted":false})");
    doc = json::parse(slurp(d.wizard_file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::to_string(*doc->find("manual_agent_overrides")), R"({"cursor":true})");
}

TEST(DesktopCommands, CorruptedWizardFileIsReportedAndRenamedOnSave) {
    // The callback gets the private home folder and places the broken file there before the
    // commands below are sent.
    CommandSession d({}, [](const fs::path& home) {
        fs::create_directories(home / ".config" / "KestrixRecall");
        std::ofstream(home / ".config" / "KestrixRecall" / "wizard.json") << "{not json";
    });
    // Reading answers with the flag set and does not fail, so the page can still show something.
    EXPECT_EQ(*d.call("get_wizard_state").find("ok")->find("config_corrupted"), json::Value(true));
    EXPECT_EQ(d.text("mark_complete"), "null");
    // The end of the backup's name is not fixed, so it is found by its prefix. Exactly one must
    // exist, and it must hold the old bytes unchanged, since the save replaces wizard.json.
    int backups = 0;
    for (const auto& e : fs::directory_iterator(d.config_dir()))
        if (e.path().filename().string().starts_with("wizard.corrupted-")) {
            ++backups;
            EXPECT_EQ(slurp(e.path()), "{not json");
        }
    EXPECT_EQ(backups, 1);
    auto doc = json::parse(slurp(d.wizard_file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("setup_complete"), json::Value(true));
}

// This file is valid JSON but lacks most of the desktop's keys, and that too is reported as
// corrupted. The save must still carry over keys that the desktop does not own.
TEST(DesktopCommands, IncompleteWizardFileKeepsItsKeysOnSave) {
    CommandSession d({}, [](const fs::path& home) {
        fs::create_directories(home / ".config" / "KestrixRecall");
        std::ofstream(home / ".config" / "KestrixRecall" / "wizard.json")
            << R"({"llm_type":"openai","rerank_enabled":true,"server_only":"kept"})";
    });
    EXPECT_EQ(*d.call("get_wizard_state").find("ok")->find("config_corrupted"), json::Value(true));
    EXPECT_EQ(d.text("mark_complete"), "null");
    auto doc = json::parse(slurp(d.wizard_file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("rerank_enabled"), json::Value(true));
    EXPECT_EQ(*doc->find("server_only"), json::Value("kept"));
    EXPECT_EQ(*doc->find("llm_type"), json::Value("none")) << "the desktop's defaults replace its own keys";
    // The 14 keys are the two carried over, rerank_enabled and server_only, plus 12 of the
    // desktop's own, llm_type among them. A new setting in the file changes this number.
    EXPECT_EQ(doc->size(), 14u);
}

TEST(DesktopCommands, OverridesAndScanCache) {
    CommandSession d;
    // An id made of spaces is empty after trimming and is refused.
    EXPECT_EQ(d.text("set_agent_manual_override", R"({"agentId":"  "})"), "err: 工具 ID 不能为空");
    EXPECT_EQ(d.text("set_agent_manual_override", R"({"agentId":"cursor","overrideInstalled":false})"), "null");
    // Null removes the correction set one line above; it is not stored as a value. The file check
    // below therefore finds windsurf and no cursor.
    EXPECT_EQ(d.text("set_agent_manual_override", R"({"agentId":"cursor","overrideInstalled":null})"), "null");
    EXPECT_EQ(d.text("bulk_apply_agent_overrides", R"({"overrides":{}})"),
              R"({"total":0,"succeeded":0,"failed":0,"errors":{}})");
    // One bad id doesn't undo the others: windsurf is stored and counted, and the blank id is
    // reported under the exact key that was sent.
    EXPECT_EQ(d.text("bulk_apply_agent_overrides", R"({"overrides":{"windsurf":true,"  ":false}})"),
              R"({"total":2,"succeeded":1,"failed":1,"errors":{"  ":"工具 ID 不能为空"}})");
    auto doc = json::parse(slurp(d.wizard_file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::to_string(*doc->find("manual_agent_overrides")), R"({"windsurf":true})");
    // Without a scan the timestamp is 0 and the cache is not valid. The lifetime of 86400000 ms is
    // 24 hours.
    EXPECT_EQ(d.text("get_scan_cache_metadata"), R"({"timestamp_ms":0,"ttl_ms":86400000,"valid":false})");
    EXPECT_EQ(d.text("force_invalidate_scan_cache"), "null");
}

TEST(DesktopCommands, AgentDetectionAndConfiguration) {
    CommandSession d;
    auto all = d.call("detect_agents");
    ASSERT_NE(all.find("ok"), nullptr) << CommandSession::answer_text(all);
    EXPECT_EQ(all.find("ok")->size(), 30u);
    const json::Value& first = all.find("ok")->get_array()[0];
    std::vector<std::string> keys;
    // The names are collected in the order they were sent, so the comparison fixes the order as
    // well as the set.
    for (const auto& m : first.get_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "installed", "config_path", "icon", "category", "supports_mcp"}));

    // A correction shows an agent as installed whatever the scan finds.
    EXPECT_EQ(d.text("set_agent_manual_override", R"({"agentId":"qoder","overrideInstalled":true})"), "null");
    bool listed = false;
    const json::Value installed = d.call("detect_installed_agents");
    // The answer is kept in a variable because find returns a pointer into it, which the loop
    // below goes on using.
    ASSERT_NE(installed.find("ok"), nullptr);
    for (const auto& a : installed.find("ok")->get_array())
        listed = listed || *a.find("id") == json::Value("qoder");
    EXPECT_TRUE(listed);
    auto pair = d.call("discover_all_agents");
    ASSERT_NE(pair.find("ok"), nullptr);
    EXPECT_EQ(pair.find("ok")->size(), 2u);
    EXPECT_EQ(d.text("get_agent_config_guide", R"({"agentId":"no-such-agent"})"), "null");
    EXPECT_EQ(d.text("scan_ide_projects", R"({"ideIds":[]})"), "[]");

    // The generic agent gets its endpoint line and counts as configured; an
    // agent with a global file gets it written; one without support or
    // without a known id gets no line.
    EXPECT_EQ(d.text("configure_agents", R"({"agentIds":["generic-mcp","claude-code","zed","unknown-agent"],"port":3099})"),
              R"x(["通用 MCP Agent — HTTP 端点: http://127.0.0.1:3099/mcp","Claude Code CLI (全局配置)"])x");
    auto claude = json::parse(slurp(d.home() / ".claude.json"));
    ASSERT_TRUE(claude);
    ASSERT_NE(claude->find("mcpServers"), nullptr);
    // Just the two agents that produced a line are stored, so zed and the unknown id are not
    // counted as configured.
    EXPECT_EQ(json::to_string(*json::parse(slurp(d.wizard_file()))->find("configured_agents")),
              R"(["generic-mcp","claude-code"])");
    // The tooltip arrives on its own and not as a command's answer, so the test waits for it. Its
    // 2 is the number of agents stored above.
    EXPECT_TRUE(d.wait_other(
        [](const json::Value& l) {
            const json::Value* t = l.find("tray_tooltip");
            return t && *t == json::Value("QVZ Desktop — 2 个 Agent 已连接");
        }));
    EXPECT_EQ(d.text("update_tray_tooltip"), "null");

    const auto meta = d.call("get_scan_cache_metadata");
    EXPECT_EQ(*meta.find("ok")->find("valid"), json::Value(true)) << "detection built the cache";
    EXPECT_EQ(d.text("force_invalidate_scan_cache"), "null");
    // Dropping the cache sets the timestamp back to 0, the same state as before a first scan.
    EXPECT_EQ(d.text("get_scan_cache_metadata"), R"({"timestamp_ms":0,"ttl_ms":86400000,"valid":false})");
}

// Commands that would act on a window must still answer without an error when there is none. The
// folder picker answers null, as if nothing had been chosen.
TEST(DesktopCommands, WindowCommandsWithoutAWindow) {
    CommandSession d;
    EXPECT_EQ(d.text("open_dashboard_window"), "null");
    EXPECT_EQ(d.text("navigate_main_to_dashboard"), "null");
    EXPECT_EQ(d.text("open_settings"), "null");
    EXPECT_EQ(d.text("pick_project_dir"), "null");
    // open_settings also sends an event, which arrives apart from its answer and has to be waited
    // for.
    EXPECT_TRUE(d.wait_other(
        [](const json::Value& l) {
            const json::Value* e = l.find("event");
            return e && *e == json::Value("open-settings");
        }));
}

// No server is known in this session, so there is nobody to ask for the data folder. The desktop's
// own folder is used, and it is created since a new home does not have it.
TEST(DesktopCommands, OpenDataDirFallsBackToOurOwnFolder) {
    CommandSession d;
    const fs::path root = d.home() / ".kestrix-recall";
    EXPECT_EQ(d.text("open_data_dir"), "\"" + root.string() + "\"");
    EXPECT_TRUE(fs::is_directory(root));
    // The opener gets a file address, not a bare path, and is called once.
    EXPECT_EQ(d.opened(), "file://" + root.string() + "\n");
}

}  // namespace
}  // namespace qvz::test::command_e2e
