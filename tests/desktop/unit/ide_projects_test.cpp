/*
 * Tests the search for projects that an editor has marked with its own dot entry, such as .cursor.
 * The first test builds a folder tree and asks the adapters, covering depth, skipped folders and
 * links. The other two call the scan function directly with several roots, to show that one budget
 * of 5000 entries is shared by the roots in the order given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "agents/agent_detector.hpp"

namespace {

using namespace qvz;
namespace fs = std::filesystem;

class IdeProjects : public qvz::test::AgentTest {};

std::vector<std::string> paths_of(const std::vector<agent_detector::IdeProject>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.path);
    return out;
}

TEST_F(IdeProjects, MarkersBelowTheHomeFolder) {
    // One folder carries two markers, so it must turn up once for cursor and once for vscode.
    fs::create_directories(home() / "work/app/.cursor");
    fs::create_directories(home() / "work/app/.vscode");
    fs::create_directories(home() / "work/node_modules/dep/.cursor");  // skipped folder
    fs::create_directories(home() / "a/b/c/d/five/.cursor");            // 5 levels below: found
    fs::create_directories(home() / "a/b/c/d/e/six/.cursor");           // 6 levels: not
    test::write_file(home() / "notes/.trae", "a file marks the folder too");
    // If this counted as a marker, the home folder itself would be reported as a project.
    fs::create_directories(home() / ".cursor");                         // the editor's own folder
    fs::create_directory_symlink(home() / "work", home() / "linked");   // links are not followed

    auto reg = agent_detector::build_adapter_registry();
    auto cursor = agent_detector::find_adapter(reg, "cursor")->discover_projects();
    // The order is part of the check: "a/..." comes before "work/...", although it was created
    // later. The linked copy of work must not add a third path.
    EXPECT_EQ(paths_of(cursor), (std::vector<std::string>{(home() / "a/b/c/d/five").string(),
                                                          (home() / "work/app").string()}));
    // Stops the test before cursor[1] could read past the end of a shorter result.
    ASSERT_EQ(cursor.size(), 2u);
    EXPECT_EQ(cursor[1].name, "app");
    EXPECT_EQ(cursor[1].ide_id, "cursor");
    EXPECT_EQ(cursor[1].ide_name, "Cursor");
    EXPECT_EQ(paths_of(agent_detector::find_adapter(reg, "vscode")->discover_projects()),
              (std::vector<std::string>{(home() / "work/app").string()}));
    auto trae = agent_detector::find_adapter(reg, "trae")->discover_projects();
    ASSERT_EQ(trae.size(), 1u);
    EXPECT_EQ(trae[0].ide_name, "Trae");
    // Not scanning: a cli row, jetbrains-ai (home folder is not a dot name),
    // Claude Desktop, the generic agent.
    for (const char* id : {"gemini-cli", "jetbrains-ai", "claude-desktop", "generic-mcp"})
        EXPECT_TRUE(agent_detector::find_adapter(reg, id)->discover_projects().empty()) << id;

    // The records keep the member order path, name, ide_id, ide_name; the name is the last part of
    // the path.
    EXPECT_EQ(json::to_string(agent_detector::to_json(trae)),
              R"([{"path":")" + (home() / "notes").string() + R"(","name":"notes","ide_id":"trae","ide_name":"Trae"}])");
}

TEST_F(IdeProjects, BudgetAcrossRoots) {
    for (int i = 0; i < 30; ++i) fs::create_directories(home() / ("d" + std::to_string(i)));
    fs::create_directories(root() / "second/p/.zed");
    std::vector<fs::path> roots{home(), root() / "second"};
    // Enough budget: the second root's project is found; the same folder
    // reached through two roots gives two records.
    auto found = agent_detector::scan_projects_below(roots, ".zed", "zed", "Zed");
    EXPECT_EQ(found.size(), 1u);
    // Two spellings of one folder are scanned separately, and the results are not merged.
    std::vector<fs::path> twice{root() / "second", root() / "second/../second"};
    EXPECT_EQ(agent_detector::scan_projects_below(twice, ".zed", "zed", "Zed").size(), 2u);
}

TEST_F(IdeProjects, BudgetStopsLaterRoots) {
    // 5000 entries in the first root leave nothing for the second.
    for (int i = 0; i < 5000; ++i) test::write_file(home() / "many" / std::to_string(i), "");
    fs::create_directories(root() / "second/p/.zed");
    std::vector<fs::path> roots{home(), root() / "second"};
    EXPECT_TRUE(agent_detector::scan_projects_below(roots, ".zed", "zed", "Zed").empty());
    // The message names the second root, the one where the scan gave up, not the one that used up
    // the budget.
    EXPECT_TRUE(logged(agent_log::Level::Debug, "扫描根目录 " + (root() / "second").string() + " 达到上限 5000 条，停止扫描"));
}

}  // namespace
