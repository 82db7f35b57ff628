// The start-up rules write: when it writes, what it reports, and that it
// skips an unchanged agent list, with the agent and wizard parts stubbed.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "ports.hpp"
#include "supervisor.hpp"

namespace qvz::test {
namespace {

namespace dp = desktop_ports;

// One start of the task: what the detector stub finds, what the wizard state has on record, and
// what the writer stub answers.
struct RulesCase {
    std::string name;
    std::vector<std::string> installed;
    uint32_t rules_version;
    std::vector<std::string> rules_agents;
    // An engaged but empty list is a successful write that touched nothing, as in "agents
    // uninstalled", which still expects the completed event with both counts at 0.
    std::optional<std::vector<std::string>> written;  // nullopt: the writer fails
    bool expect_write;
};

TEST(StartupRulesWrite, WritesOnlyWhenVersionOrAgentsChanged) {
    // The whole port table is copied, since every case replaces three of its entries.
    const dp::Ports saved = dp::ports();
    const std::vector<RulesCase> cases = {
        {"same agents in another order", {"cursor", "claude-code"}, 1, {"claude-code", "cursor"}, {{}}, false},
        {"nothing installed, nothing recorded", {}, 1, {}, {{}}, false},
        {"first start", {"cursor"}, 0, {"cursor"}, {{"cursor"}}, true},
        {"agent added", {"cursor", "windsurf"}, 1, {"cursor"}, {{"windsurf"}}, true},
        {"agents uninstalled", {}, 1, {"cursor"}, {{}}, true},
        {"duplicates compared as they are", {"a", "a"}, 1, {"a"}, {{"a"}}, true},
        {"writer fails", {"cursor"}, 0, {}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays nullopt until the writer is called, so a call with an empty agent list can be told
        // from no call.
        std::optional<std::vector<std::string>> asked;
        dp::ports().installed_agent_ids = [&](agent_detector::AdapterRegistry*) { return c.installed; };
        dp::ports().wizard_facts = [&](const config_wizard::WizardConfigState*) {
            dp::WizardFacts f;
            f.file_existed = true;
            f.rules_version = c.rules_version;
            f.rules_agents = c.rules_agents;
            return f;
        };
        dp::ports().write_global_rules_for_agents =
            [&](const std::vector<std::string>& ids) -> std::expected<std::vector<std::string>, std::string> {
            asked = ids;
            if (!c.written) return std::unexpected(std::string("disk full"));
            return *c.written;
        };
        FakeShell shell;
        app_store::AppStore store("/nonexistent/qvz-sidecar");
        supervisor::startup_rules_write_task(app_store::App{store, shell});
        EXPECT_EQ(asked.has_value(), c.expect_write);
        // A skipped write must be silent too: no event of either kind.
        if (!c.expect_write) {
            EXPECT_TRUE(shell.emitted.empty());
            continue;
        }
        // The writer gets the full installed list, not just the difference: "agent added" passes
        // cursor and windsurf although only windsurf is new.
        EXPECT_EQ(*asked, c.installed);
        if (!c.written) {
            auto failed = shell.events("rules-write-failed");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(json::to_string(failed[0]),
                      R"({"error":"disk full","message":"规则文件写入失败，AI 助手可能无法自动调用记忆工具","success":false})");
            continue;
        }
        auto done = shell.events("rules-write-completed");
        ASSERT_EQ(done.size(), 1u);
        // The two counts have different sources. In "agent added" the writer returns one name for
        // two installed agents, so written_count is 1 and total_count is 2.
        EXPECT_EQ(done[0].find("written_count")->as_u64(), c.written->size());
        EXPECT_EQ(done[0].find("total_count")->as_u64(), c.installed.size());
        EXPECT_EQ(done[0].find("tools")->size(), c.written->size());
    }
    // The stubs hold references to locals of the loop, which are gone by now, so a later test must
    // not reach them.
    dp::ports() = saved;
}

}  // namespace
}  // namespace qvz::test
