// Agent detection by whole names, commands that do not wait behind an agent
// scan, and project folders that are checked in the form that is stored:
// the real qvz-desktop in headless mode with a private HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "command_session.hpp"

namespace qvz::test::command_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A set drops the order, since these tests care about which agents are found and not where they
// stand. Each element must have a string "id".
std::set<std::string> ids_of(const json::Value& list) {
    std::set<std::string> out;
    for (const json::Value& a : list.get_array()) out.insert(a.find("id")->get_string());
    return out;
}

// Runs each case in a session of its own and compares installed agents and shortcut candidates
// separately. What the machine itself contributes is measured first and subtracted, so the
// expected sets name just what the case adds.
TEST(AgentsHeadless, ShortcutsCountForTheAgentTheyNameOnly) {
    using Make = std::function<void(const fs::path& home)>;
    // `make` fills the home before the first command. `installed` and `candidates` are the exact
    // ids expected afterwards; a shortcut may well be a candidate without making any agent
    // installed.
    struct Case {
        std::string label;
        std::vector<Make> make;
        std::set<std::string> installed;
        std::set<std::string> candidates;
        // Machine folders the program sees with the case's own content.
        std::vector<fs::path> system = {};
        // Folders below the case's shared-data folder that make up
        // XDG_DATA_DIRS.
        std::vector<std::string> data_dirs = {};
    };
    // Relative, so it is taken below the case's home. The three folders after it are absolute and
    // get redirected by `entry`.
    const fs::path kApps = ".local/share/applications";
    const fs::path kSnapApps = "/var/lib/snapd/desktop/applications";
    const fs::path kLocalApps = "/usr/local/share/applications";
    const fs::path kFlatpakApps = "/var/lib/flatpak/exports/share/applications";
    // An absolute folder is a machine folder, given through the case's
    // `system` list.
    auto entry = [&](std::string file, std::string text, fs::path folder = {}) -> Make {
        // Copies its values because it runs long after `entry` has returned, while a session is
        // being set up.
        return [=](const fs::path& home) {
            // `relative_path` strips the leading slash, because appending an absolute path would
            // replace the left side altogether. /usr/local/share/applications thus lands in
            // system/usr/local/share/applications beside the home.
            const fs::path dir = folder.is_absolute() ? home.parent_path() / "system" / folder.relative_path()
                                                      : home / (folder.empty() ? kApps : folder);
            fs::create_directories(dir);
            write_file(dir / file, text);
        };
    };
    fs::path shared;  // the current case's shared-data folder
    auto shared_entry = [&](std::string sub, std::string file, std::string text) -> Make {
        // `shared` is captured by reference and the rest by value: the table is built before any
        // case has its folder, so the path must be read when the function runs.
        return [=, &shared](const fs::path&) {
            const fs::path dir = shared / sub / "applications";
            fs::create_directories(dir);
            write_file(dir / file, text);
        };
    };
    // A program in the session's PATH folder (the home's sibling "bin").
    auto program = [](std::string name) -> Make {
        // An empty script is enough, as detection looks for the program by name; the execute
        // permission makes it a runnable one.
        return [=](const fs::path& home) {
            const fs::path bin = home.parent_path() / "bin";
            fs::create_directories(bin);
            write_file(bin / name, "#!/bin/sh\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        };
    };
    auto folder = [](std::string name) -> Make {
        return [=](const fs::path& home) { fs::create_directories(home / name); };
    };
    const std::string kClaudeCode = "[Desktop Entry]\nName=Claude Code\nExec=claude %F\n";
    // Two traps in one shortcut: the program stands behind `env` and a variable assignment, and a
    // second group has a Name and Exec of its own that must not be taken for the main entry.
    const std::string kVsCode =
        "[Desktop Entry]\nName=Visual Studio Code\nExec=env BAMF_DESKTOP_FILE_HINT=x /usr/share/code/code --unity-launch %F\n"
        "[Desktop Action new-empty-window]\nName=New Empty Window\nExec=/usr/share/code/code --new-window %F\n";
    // Candidate ids are "shortcut-" plus the file name without .desktop, lower-cased, with an
    // underscore or blank as a dash and dots kept: code_code.desktop gives "shortcut-code-code"
    // and dev.zed.Zed.desktop gives "shortcut-dev.zed.zed". The optional fifth and sixth values
    // are `system` and `data_dirs`.
    const std::vector<Case> cases = {
        // Desktop programs, by the program their shortcut runs.
        {"Cursor", {entry("cursor.desktop", "[Desktop Entry]\nName=Cursor\nExec=/opt/cursor/cursor %F\nType=Application\n")},
         {"cursor"}, {"shortcut-cursor"}},
        {"Trae CN", {entry("trae-cn.desktop", "[Desktop Entry]\nName=Trae CN\nExec=/usr/share/trae-cn/trae-cn %U\n")},
         {"trae-cn"}, {"shortcut-trae-cn"}},
        {"VS Code", {entry("code.desktop", kVsCode)}, {"vscode"}, {"shortcut-code"}},
        {"VS Code from Flatpak",
         {entry("com.visualstudio.code.desktop",
                "[Desktop Entry]\nName=Visual Studio Code\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 "
                "--command=code --file-forwarding com.visualstudio.code @@ %F @@\n",
                ".local/share/flatpak/exports/share/applications")},
         {"vscode"}, {"shortcut-com.visualstudio.code"}},
        {"VS Code from Flatpak, option values apart",
         {entry("com.visualstudio.code.desktop",
                "[Desktop Entry]\nName=Visual Studio Code\nExec=/usr/bin/flatpak run --branch stable --arch x86_64 "
                "--command code --file-forwarding com.visualstudio.code @@ %F @@\n",
                ".local/share/flatpak/exports/share/applications")},
         {"vscode"}, {"shortcut-com.visualstudio.code"}},
        {"Zed from the machine's Flatpak",
         {entry("dev.zed.Zed.desktop", "[Desktop Entry]\nName=Zed\nExec=flatpak run --branch stable dev.zed.Zed %U\n",
                kFlatpakApps)},
         {"zed"}, {"shortcut-dev.zed.zed"}, {kFlatpakApps}},
        {"VS Code from Snap",
         {entry("code_code.desktop",
                "[Desktop Entry]\nName=Visual Studio Code\nExec=env BAMF_DESKTOP_FILE_HINT=" + (kSnapApps / "code_code.desktop").string() +
                    " /snap/bin/code --force-user-env %F\n",
                kSnapApps)},
         {"vscode"}, {"shortcut-code-code"}, {kSnapApps}},
        {"Cursor below /usr/local/share",
         {entry("cursor.desktop", "[Desktop Entry]\nName=Cursor\nExec=/opt/cursor/cursor %F\n", kLocalApps)},
         {"cursor"}, {"shortcut-cursor"}, {kLocalApps}},
        {"every folder of XDG_DATA_DIRS",
         {shared_entry("one", "windsurf.desktop", "[Desktop Entry]\nName=Windsurf\nExec=/opt/windsurf/windsurf %F\n"),
          shared_entry("two", "zed.desktop", "[Desktop Entry]\nName=Zed\nExec=/opt/zed/zed %U\n"),
          shared_entry("two", "notes.desktop", "[Desktop Entry]\nName=Notes\nExec=/opt/notes/notes\n")},
         {"windsurf", "zed"}, {"shortcut-windsurf", "shortcut-zed", "shortcut-notes"}, {}, {"one", "two"}},
        {"a deleted shortcut",
         {entry("code.desktop", "[Desktop Entry]\nName=Visual Studio Code\nHidden=true\nExec=/usr/share/code/code %F\n")},
         {}, {"shortcut-code"}},
        {"a shortcut not shown",
         {entry("cursor.desktop", "[Desktop Entry]\nName=Cursor\nNoDisplay=true\nExec=/opt/cursor/cursor %F\n")},
         {}, {"shortcut-cursor"}},
        {"a program named like an action only",
         {entry("tool.desktop", "[Desktop Entry]\nName=Tool\nExec=/opt/tool\n[Desktop Action x]\nName=Cursor\nExec=cursor\n")},
         {}, {"shortcut-tool"}},
        // Chat apps and an editor that share a brand name with command-line
        // agents are none of them.
        {"the chat apps and the editor",
         {entry("kimi.desktop", "[Desktop Entry]\nName=Kimi\nExec=/opt/Kimi/kimi %U\n"),
          entry("kimi-assistant.desktop", "[Desktop Entry]\nName=Kimi 智能助手\nExec=/opt/Kimi/kimi --assistant %U\n"),
          entry("deepseek.desktop", "[Desktop Entry]\nName=DeepSeek\nExec=/opt/DeepSeek/deepseek %U\n"),
          entry("minimax.desktop", "[Desktop Entry]\nName=MiniMax\nExec=/opt/MiniMax/minimax %U\n"),
          entry("kilo.desktop", "[Desktop Entry]\nName=Kilo\nExec=kilo %F\nTerminal=true\n"), program("kilo")},
         {},
         {"shortcut-kimi", "shortcut-kimi-assistant", "shortcut-deepseek", "shortcut-minimax", "shortcut-kilo"}},
        // Command-line agents, by their program and their own files.
        {"Claude Code", {entry("claude-code.desktop", kClaudeCode), program("claude"), folder(".claude")},
         {"claude-code"}, {"shortcut-claude-code"}},
        {"a command-line agent's shortcut alone", {entry("claude-code.desktop", kClaudeCode)}, {}, {"shortcut-claude-code"}},
        {"Qwen Code", {program("qwen"), folder(".qwen")}, {"qwen-code"}, {}},
        {"Kilo Code", {program("kilo"), folder(".kilo")}, {"kilo-code"}, {}},
        {"a program without its files", {program("gemini")}, {}, {}},
        {"a FIFO",
         {[&](const fs::path& home) {
             fs::create_directories(home / kApps);
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does here, so a scan that simply opened it would hang. Its name would match Cursor,
             // yet it must give neither an agent nor a candidate.
             ASSERT_EQ(::mkfifo((home / kApps / "Cursor.desktop").c_str(), 0600), 0);
         }},
         {}, {}},
        {"a dangling link",
         {[&](const fs::path& home) {
             fs::create_directories(home / kApps);
             // The target is never created, so the link cannot be read. Neither its own name nor
             // the Zed in its target may count.
             fs::create_symlink(home / kApps / "gone.desktop", home / kApps / "Zed.desktop");
         }},
         {}, {}},
    };
    // What the machine's own application folder contributes.
    std::set<std::string> machine_installed, machine_candidates;
    {
        // A session without any fixture: whatever it reports comes from the machine running the
        // test.
        CommandSession d;
        const json::Value both = d.call("discover_all_agents");
        ASSERT_NE(both.find("ok"), nullptr) << CommandSession::answer_text(both);
        machine_candidates = ids_of(both.find("ok")->get_array()[1]);
        const json::Value installed = d.call("detect_installed_agents");
        ASSERT_NE(installed.find("ok"), nullptr) << CommandSession::answer_text(installed);
        machine_installed = ids_of(*installed.find("ok"));
    }
    // Takes `a` by value, so the erasing works on a copy. Ids in `b` that `a` lacks are ignored.
    auto minus = [](std::set<std::string> a, const std::set<std::string>& b) {
        for (const std::string& x : b) a.erase(x);
        return a;
    };
    // A new session per case gives a new home and a new scan, so no case sees the shortcuts of the
    // one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir shared_dir;
        // Has to be set before the session is built, because the `shared_entry` functions run
        // during its construction and read this path.
        shared = shared_dir.path();
        std::vector<std::string> env;
        if (!c.data_dirs.empty()) {
            std::string dirs;
            // Joins the folders with colons: "one" and "two" become <shared>/one:<shared>/two. A
            // case without `data_dirs` leaves the variable alone.
            for (const std::string& sub : c.data_dirs) dirs += (dirs.empty() ? "" : ":") + (shared / sub).string();
            env.push_back("XDG_DATA_DIRS=" + dirs);
        }
        CommandSession d(
            env,
            [&](const fs::path& home) {
                for (const Make& m : c.make) m(home);
            },
            false, c.system);
        const json::Value installed = d.call("detect_installed_agents");
        ASSERT_NE(installed.find("ok"), nullptr) << CommandSession::answer_text(installed);
        EXPECT_EQ(minus(ids_of(*installed.find("ok")), machine_installed), c.installed);
        const json::Value both = d.call("discover_all_agents");
        ASSERT_NE(both.find("ok"), nullptr) << CommandSession::answer_text(both);
        EXPECT_EQ(minus(ids_of(both.find("ok")->get_array()[1]), machine_candidates), c.candidates);
    }
}

// Joins all files of the log folder in whatever order the directory lists them, which is enough
// for searching. The error code form makes a folder that does not exist yet give an empty text, so
// it can be polled right after launch.
std::string desktop_log(const CommandSession& d) {
    std::string all;
    const fs::path logs = d.config_dir() / "logs";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) all += read_file(e.path());
    return all;
}

// A folder of programs big enough that the first agent scan takes a while.
void fill_program_folder(const fs::path& home) {
    const fs::path bin = home / ".local/bin";
    fs::create_directories(bin);
    const fs::path one = bin / "tool";
    // The mode belongs to the file and not to its names, so setting it once makes every hard link
    // below executable too.
    write_file(one, "#!/bin/sh\n");
    ::chmod(one.c_str(), 0755);
    for (int d = 0; d < 120; ++d) {
        const fs::path sub = bin / ("pkg" + std::to_string(d));
        fs::create_directories(sub);
        // 120 folders of 1000 names ask for 120,000 entries, all links to one small file, which
        // costs far less than writing that many files. A link that fails is ignored: a file system
        // that caps links per file merely makes the folder smaller.
        for (int f = 0; f < 1000; ++f) (void)::link(one.c_str(), (sub / ("tool" + std::to_string(f))).c_str());
    }
}

TEST(AgentsHeadless, ReportsAnswerWhileAnAgentScanRuns) {
    // Shows that reports do not queue behind a scan by looking at the order of answers rather than
    // at times, so the result does not hang on how fast the machine is.
    CommandSession d({}, fill_program_folder);
    // One scan done, then dropped: the next detection scans again, while
    // the reports answer from the scan they have.
    ASSERT_TRUE(CommandSession::answer_text(d.answer(d.send("detect_installed_agents"), 120s)).starts_with("["));
    EXPECT_EQ(CommandSession::answer_text(d.answer(d.send("force_invalidate_scan_cache"), 60s)), "null");
    // Sent without waiting for its answer, so that it is still scanning when the reports are
    // asked.
    const int configure = d.send("configure_agents", R"({"agentIds":["cursor"],"port":3099})");
    // Asked once the configuration holds the agents lock and scans.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the log for the line that marks the start of the configuration. If it does not appear
    // within 60 seconds the loop just ends, and the order checks below decide.
    while (desktop_log(d).find("[MCP配置] 开始为 1 个 Agent 配置 MCP 连接") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    const std::vector<std::string> reports = {"get_project_dir", "get_scan_cache_metadata", "get_rules_status",
                                              "get_agent_config_guide"};
    // `asked[i]` is the request id of `reports[i]`; the checks below rely on both lists having the
    // same order.
    std::vector<int> asked;
    for (const std::string& r : reports)
        asked.push_back(r == "get_agent_config_guide" ? d.send(r, R"({"agentId":"zed"})") : d.send(r));
    EXPECT_EQ(CommandSession::answer_text(d.answer(asked[0])), "null");
    EXPECT_TRUE(CommandSession::answer_text(d.answer(asked[1])).starts_with(R"({"timestamp_ms":)"));
    EXPECT_TRUE(CommandSession::answer_text(d.answer(asked[2])).starts_with("["));
    EXPECT_TRUE(CommandSession::answer_text(d.answer(asked[3])).starts_with("\"Zed"));
    EXPECT_TRUE(CommandSession::answer_text(d.answer(configure, 120s)).starts_with("[")) << desktop_log(d);
    const std::vector<int> order = d.answer_order();
    // Seven answers are expected: the detection and the cache drop first, then the four reports
    // and the configuration.
    ASSERT_EQ(order.size(), 2 + reports.size() + 1);
    // The search covers just the places between the first two answers and the last one. A report
    // that is not found there gives `order.end() - 1`, the place of the last answer, and fails.
    for (size_t i = 0; i < reports.size(); ++i)
        EXPECT_NE(std::find(order.begin() + 2, order.end() - 1, asked[i]), order.end() - 1)
            << reports[i] << " waited for the agent scan";
    EXPECT_EQ(order.back(), configure);
}

// An "err" answer or one that is not a list gives an empty result, so the comparison fails with
// the answer's text instead of reading a missing value.
std::vector<std::string> tool_ids(const json::Value& answer) {
    std::vector<std::string> out;
    if (const json::Value* ok = answer.find("ok"); ok && ok->is_array())
        for (const json::Value& t : ok->get_array()) out.push_back(t.find("tool_id")->get_string());
    return out;
}

// Right after launch, while the first whole scan runs, the rules status
// answers at once from the rules files on disk; once the scan has ended it
// reports the installed agents, those without rules too.
TEST(AgentsHeadless, RulesStatusAnswersBeforeTheFirstScanEnds) {
    CommandSession d({}, [](const fs::path& home) {
        fill_program_folder(home);
        // Rules written at an earlier run for an agent the scan will not
        // find, and a shortcut of one it will find, without rules.
        write_file(home / ".gemini/GEMINI.md", "# Rules\n<!-- QVZ_RULES_VERSION: 0.11.1 -->\n<!-- QVZ_RULES_END -->\n");
        write_file(home / ".local/share/applications/cursor.desktop",
                   "[Desktop Entry]\nName=Cursor\nExec=/opt/cursor/cursor %F\n");
    });
    // Sent without waiting; the large program folder keeps this scan busy while the rules status
    // is asked.
    const int detect = d.send("detect_installed_agents");
    // Asked once the first scan has begun.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The log line proves that the scan has begun, so the early answer cannot simply come from
    // being handled ahead of it.
    while (desktop_log(d).find("[Agent检测] 开始扫描已安装的程序") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    const int rules = d.send("get_rules_status");
    const json::Value early = d.answer(rules);
    // Had the answer waited for the scan, it would name Cursor and not
    // Gemini CLI.
    EXPECT_EQ(tool_ids(early), std::vector<std::string>{"gemini-cli"}) << CommandSession::answer_text(early);
    // The check above does not stop the test, so the first element is read only when there is
    // exactly one.
    if (tool_ids(early).size() == 1u) {
        const json::Value& st = early.find("ok")->get_array()[0];
        EXPECT_TRUE(st.find("exists")->get_bool());
        // The version mark 0.11.1 in the prepared rules file counts as current.
        EXPECT_FALSE(st.find("needs_update")->get_bool());
    }
    EXPECT_TRUE(CommandSession::answer_text(d.answer(detect)).starts_with("["));
    const std::vector<int> order = d.answer_order();
    // An id without an answer gets the place behind the last one, so a rules status that never
    // arrived fails the comparison too.
    const auto place = [&](int id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(place(rules), place(detect)) << "the rules status waited for the scan";

    // With the scan done the source changes from files on disk to installed agents. Cursor appears
    // although it has no rules, and gemini-cli drops out because its rules file alone does not
    // make it installed.
    const std::vector<std::string> late = tool_ids(d.call("get_rules_status"));
    EXPECT_NE(std::find(late.begin(), late.end(), "cursor"), late.end());
    EXPECT_EQ(std::find(late.begin(), late.end(), "gemini-cli"), late.end());
}

TEST(AgentsHeadless, ProjectFoldersAreCheckedAsStored) {
    CommandSession d;
    const fs::path project = d.folder() / "proj";
    fs::create_directories(project / "sub");
    const std::string missing = "err: 项目路径不存在，请选择有效的项目目录。";
    // Turns a text into a JSON string literal, quotes and escapes included. It serves both for
    // building arguments and for the expected answers, which `text` gives as JSON.
    auto quoted = [](const std::string& s) {
        std::string out;
        json::write_string(out, s);
        return out;
    };
    // JSON escapes carry the NUL and the line break to the command.
    for (const std::string& bad : {project.string() + "\\u0000/../../etc", project.string() + "\\nforged line",
                                   std::string("proj"), std::string("./proj/sub")}) {
        // The first two values begin with the path of a folder that exists, so a check that
        // stopped at the NUL or the line break would accept them. The last two are relative and
        // are refused although proj/sub exists below the session's folder.
        SCOPED_TRACE(bad);
        EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":")" + bad + "\"}"), missing);
        EXPECT_EQ(d.text("switch_project", R"({"projectDir":")" + bad + "\"}"), missing);
        // The start commands hand their source folder to the server.
        EXPECT_EQ(d.text("start_sidecar", R"({"srcDir":")" + bad + "\"}"), missing);
        EXPECT_EQ(d.text("start_sidecar_for_project", R"({"projectKey":"k","srcDir":")" + bad + "\"}"), missing);
    }
    // None of the refused calls may leave a trace: no project is set, and the settings file has
    // not even been created.
    EXPECT_EQ(d.text("get_project_dir"), "null");
    EXPECT_FALSE(fs::exists(d.wizard_file()));

    // The folder is kept in the form that was checked.
    EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":)" + quoted((project / "sub" / "..").string()) + "}"), "null");
    // The expected path goes through `canonical` as well, because the temporary folder may itself
    // be reached through a symbolic link and would then differ from `project`.
    EXPECT_EQ(d.text("get_project_dir"), quoted(fs::canonical(project).string()));
}

}  // namespace
}  // namespace qvz::test::command_e2e
