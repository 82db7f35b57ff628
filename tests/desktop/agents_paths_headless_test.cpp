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

std::set<std::string> ids_of(const json::Value& list) {
    std::set<std::string> out;
    for (const json::Value& a : list.get_array()) out.insert(a.find("id")->get_string());
    return out;
}

TEST(AgentsHeadless, ShortcutsCountForTheAgentTheyNameOnly) {
    struct Case {
        std::string label;
        std::function<void(const fs::path& apps)> make;
        std::set<std::string> installed;
        std::set<std::string> candidates;
    };
    auto entry = [](std::string file, std::string text) {
        return [file, text](const fs::path& apps) { write_file(apps / file, text); };
    };
    const std::vector<Case> cases = {
        {"Claude Code", entry("claude-code.desktop", "[Desktop Entry]\nName=Claude Code\nExec=claude %F\n"),
         {"claude-code"}, {"shortcut-claude-code"}},
        {"Qwen Code", entry("qwen.desktop", "[Desktop Entry]\nName=Qwen Code\nExec=/opt/qwen/qwen\nTerminal=true\n"),
         {"qwen-code"}, {"shortcut-qwen"}},
        {"Kilo Code", entry("kilo.desktop", "[Desktop Entry]\nType=Application\nName=Kilo Code\nExec=\"/opt/Kilo Code/kilo\"\n"),
         {"kilo-code"}, {"shortcut-kilo"}},
        {"VS Code",
         entry("code.desktop",
               "[Desktop Entry]\nName=Visual Studio Code\nExec=env BAMF_DESKTOP_FILE_HINT=x /usr/share/code/code --unity-launch %F\n"
               "[Desktop Action new-empty-window]\nName=New Empty Window\nExec=/usr/share/code/code --new-window %F\n"),
         {"vscode"}, {"shortcut-code"}},
        {"a program named like an action only",
         entry("tool.desktop", "[Desktop Entry]\nName=Tool\nExec=/opt/tool\n[Desktop Action x]\nName=Cursor\nExec=cursor\n"),
         {}, {"shortcut-tool"}},
        {"a FIFO",
         [](const fs::path& apps) { ASSERT_EQ(::mkfifo((apps / "Cursor.desktop").c_str(), 0600), 0); },
         {}, {}},
        {"a dangling link",
         [](const fs::path& apps) { fs::create_symlink(apps / "gone.desktop", apps / "Zed.desktop"); },
         {}, {}},
    };
    // What the machine's own application folder contributes.
    std::set<std::string> machine_installed, machine_candidates;
    {
        CommandSession d;
        const json::Value both = d.call("discover_all_agents");
        ASSERT_NE(both.find("ok"), nullptr) << CommandSession::answer_text(both);
        machine_candidates = ids_of(both.find("ok")->get_array()[1]);
        const json::Value installed = d.call("detect_installed_agents");
        ASSERT_NE(installed.find("ok"), nullptr) << CommandSession::answer_text(installed);
        machine_installed = ids_of(*installed.find("ok"));
    }
    auto minus = [](std::set<std::string> a, const std::set<std::string>& b) {
        for (const std::string& x : b) a.erase(x);
        return a;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandSession d({}, [&](const fs::path& home) {
            const fs::path apps = home / ".local/share/applications";
            fs::create_directories(apps);
            c.make(apps);
        });
        const json::Value installed = d.call("detect_installed_agents");
        ASSERT_NE(installed.find("ok"), nullptr) << CommandSession::answer_text(installed);
        EXPECT_EQ(minus(ids_of(*installed.find("ok")), machine_installed), c.installed);
        const json::Value both = d.call("discover_all_agents");
        ASSERT_NE(both.find("ok"), nullptr) << CommandSession::answer_text(both);
        EXPECT_EQ(minus(ids_of(both.find("ok")->get_array()[1]), machine_candidates), c.candidates);
    }
}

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
    write_file(one, "#!/bin/sh\n");
    ::chmod(one.c_str(), 0755);
    for (int d = 0; d < 120; ++d) {
        const fs::path sub = bin / ("pkg" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 1000; ++f) (void)::link(one.c_str(), (sub / ("tool" + std::to_string(f))).c_str());
    }
}

TEST(AgentsHeadless, ProjectFolderAnswersWhileAnAgentScanRuns) {
    CommandSession d({}, fill_program_folder);
    const int configure = d.send("configure_agents", R"({"agentIds":["cursor"],"port":3099})");
    // Asked once the configuration holds the agents lock and scans.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (desktop_log(d).find("[MCP配置] 开始为 1 个 Agent 配置 MCP 连接") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    const int project = d.send("get_project_dir");
    EXPECT_EQ(CommandSession::answer_text(d.answer(project)), "null");
    EXPECT_TRUE(CommandSession::answer_text(d.answer(configure, 120s)).starts_with("[")) << desktop_log(d);
    const std::vector<int> order = d.answer_order();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], project) << "get_project_dir waited for the agent scan";
}

TEST(AgentsHeadless, ProjectFoldersAreCheckedAsStored) {
    CommandSession d;
    const fs::path project = d.folder() / "proj";
    fs::create_directories(project / "sub");
    const std::string missing = "err: 项目路径不存在，请选择有效的项目目录。";
    auto quoted = [](const std::string& s) {
        std::string out;
        json::write_string(out, s);
        return out;
    };
    // JSON escapes carry the NUL and the line break to the command.
    for (const std::string& bad : {project.string() + "\\u0000/../../etc", project.string() + "\\nforged line",
                                   std::string("proj"), std::string("./proj/sub")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":")" + bad + "\"}"), missing);
        EXPECT_EQ(d.text("switch_project", R"({"projectDir":")" + bad + "\"}"), missing);
    }
    EXPECT_EQ(d.text("get_project_dir"), "null");
    EXPECT_FALSE(fs::exists(d.wizard_file()));

    // The folder is kept in the form that was checked.
    EXPECT_EQ(d.text("set_project_dir", R"({"projectDir":)" + quoted((project / "sub" / "..").string()) + "}"), "null");
    EXPECT_EQ(d.text("get_project_dir"), quoted(fs::canonical(project).string()));
}

}  // namespace
}  // namespace qvz::test::command_e2e
