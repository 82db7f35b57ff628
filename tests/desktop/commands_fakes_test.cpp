// The command paths that real servers rarely take, against a scripted
// sidecar manager: stops that fail or time out, the stuck old server (E008),
// the cancel flag's life, and the back-off of the commands that never fail
// for the rate limiter's sake.
#include <gtest/gtest.h>

#include <deque>

#include "app_store.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/log.hpp"
#include "commands/start_support.hpp"
#include "fake_shell.hpp"
#include "test_support.hpp"

namespace qvz::desktop_commands {
namespace {

class ScriptedSidecars final : public SidecarControl {
public:
    std::mutex mu;
    // Ordered by key, so listing and draining go through the servers in key order; the expected
    // stop order a, b, c rests on this.
    std::map<std::string, ServerHandle> table;
    std::map<std::string, StopOutcome> stop_outcomes;  // by project key; default: stopped
    std::vector<std::string> stopped;
    // Taken from the front, one per start attempt. Once the queue is empty every further attempt
    // succeeds, so a test queues only the failures it wants.
    std::deque<std::expected<ServerHandle, SpawnFailure>> spawn_results;
    // One entry per start attempt, holding the cancel flag as it was at that moment; its size
    // therefore also counts the attempts.
    std::vector<bool> cancel_seen;
    std::vector<uint32_t> kills;
    bool kill_ok = true;

    std::vector<ProjectSidecar> list_project_sidecars() override {
        std::lock_guard l(mu);
        std::vector<ProjectSidecar> out;
        for (const auto& [k, h] : table) out.push_back({k, h.port, h.pid});
        return out;
    }
    std::optional<uint16_t> find_running_for_project(const std::string& key) override {
        std::lock_guard l(mu);
        auto it = table.find(key);
        if (it == table.end()) return std::nullopt;
        return it->second.port;
    }
    // The key argument overwrites the one in the handle, so that a later `reinsert`, which goes by
    // the handle alone, finds the same place.
    void insert_process_entry(const std::string& key, ServerHandle s, const SpawnRequest&) override {
        std::lock_guard l(mu);
        s.project_key = key;
        table[key] = s;
    }
    void reinsert(ServerHandle s) override {
        std::lock_guard l(mu);
        table[s.project_key] = s;
    }
    // Empties the table before any stop is tried. A server that would not stop is listed again
    // only if the command puts it back.
    std::vector<ServerHandle> drain_process_table() override {
        std::lock_guard l(mu);
        std::vector<ServerHandle> out;
        for (auto& [k, h] : table) out.push_back(h);
        table.clear();
        return out;
    }
    std::optional<ServerHandle> remove_entry(const std::string& key) override {
        std::lock_guard l(mu);
        auto it = table.find(key);
        if (it == table.end()) return std::nullopt;
        ServerHandle h = it->second;
        table.erase(it);
        return h;
    }
    // Records the attempt even when the scripted outcome is a failure. An outcome stays in force
    // for its key until the test replaces it.
    StopOutcome stop_and_reap(ServerHandle s) override {
        std::lock_guard l(mu);
        stopped.push_back(s.project_key);
        auto it = stop_outcomes.find(s.project_key);
        return it == stop_outcomes.end() ? StopOutcome{} : it->second;
    }
    // A success without a script has PID 777 and the requested port, or 3099 if none was asked
    // for. The handle is only returned: the caller has to enter it in the table.
    std::expected<ServerHandle, SpawnFailure> spawn_and_wait(const std::string& key, const SpawnRequest& req) override {
        std::lock_guard l(mu);
        cancel_seen.push_back(req.cancel_flag && req.cancel_flag->load());
        if (spawn_results.empty()) return ServerHandle{key, 777, req.port.value_or(3099), nullptr};
        auto r = spawn_results.front();
        spawn_results.pop_front();
        return r;
    }
    // The PID is recorded before the scripted result is given, so a refused kill shows up in
    // `kills` too.
    bool kill_process_by_pid(uint32_t pid) override {
        std::lock_guard l(mu);
        kills.push_back(pid);
        return kill_ok;
    }
};

// Without a port this stands for an old server that cannot be reached, which leads to the kill;
// with a port, for an instance that answers and is left alone.
SpawnFailure already_running(uint32_t pid, std::optional<uint16_t> port) {
    SpawnFailure f;
    f.kind = SpawnFailure::Kind::AlreadyRunning;
    f.pid = pid;
    f.port = port;
    f.user_text = "user text of AlreadyRunning";
    return f;
}

class CommandsWithScriptedSidecars : public ::testing::Test {
protected:
    void SetUp() override {
        // Hands out the same fake each time, so its table and records carry over from one command
        // to the next within a test.
        hooks().sidecars = [s = sidecars](app_store::App&) { return s; };
        hooks().agents = [](app_store::App&, const app_store::AgentDetector&) { return std::make_shared<AgentPort>(); };
        hooks().sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard l(mu);
            sleeps.push_back(d.count());
        };
        // The buckets stand still: the back-off's waits are only recorded.
        hooks().now = [] { return std::chrono::steady_clock::time_point{}; };
        log::set_sink([this](log::Level, std::string_view, std::string_view m) {
            std::lock_guard l(mu);
            lines.emplace_back(m);
        });
        store.wizard.set(std::make_shared<config_wizard::WizardConfigState>(
            config_wizard::load_wizard_state_at(dir.path() / "KestrixRecall" / "wizard.json")));
    }
    // The sleep hook and the log sink hold `this`, so both must be gone before the fixture's
    // members are.
    void TearDown() override {
        reset_hooks();
        log::set_sink(nullptr);
    }
    // `args` must be valid JSON, as the parse result is used unchecked. A command without a value
    // gives "null", a failed one its error after "err: ".
    std::string run(const std::string& name, const std::string& args = "{}") {
        auto r = run_now(app, name, Payload::of(*json::parse(args)));
        return r ? json::to_string(*r) : "err: " + r.error();
    }
    // The port doubles as the PID, which is why server b is listed with 3102 for both.
    void add_server(const std::string& key, uint16_t port, StopOutcome outcome = {}) {
        sidecars->table[key] = ServerHandle{key, port, port, nullptr};
        sidecars->stop_outcomes[key] = std::move(outcome);
    }
    size_t lines_with(std::string_view part) {
        std::lock_guard l(mu);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                 [&](const std::string& s) { return s.find(part) != std::string::npos; }));
    }

    // The order of these members matters: the environment entries need the folder's path, the
    // store is built after they are set, and `app` refers to `store` and `shell`.
    test::TempDir dir;
    test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    test::ScopedEnv home{"HOME", dir.path().c_str()};
    app_store::AppStore store{"/nonexistent/qvz-sidecar"};
    test::FakeShell shell;
    app_store::App app{store, shell};
    std::shared_ptr<ScriptedSidecars> sidecars = std::make_shared<ScriptedSidecars>();
    std::mutex mu;
    std::vector<int64_t> sleeps;
    std::vector<std::string> lines;
};

// A start's progress updates all reach the page before the start's own
// answer does, however slowly the page takes them.
TEST(StartProgressForwarder, DeliversEveryQueuedUpdateBeforeItIsGone) {
    test::FakeShell sh;
    sh.emit_delay = std::chrono::milliseconds(20);
    {
        // The inner block is the point of the test: the forwarder's end has to wait for the queued
        // updates, about 5 × 20 ms, before the events are counted.
        start_support::ProgressForwarder forwarder(sh);
        for (uint8_t i = 1; i <= 5; ++i)
            ASSERT_TRUE(forwarder.channel()->try_send(StartProgress{"health_check", static_cast<uint8_t>(5 * i), "x"}));
    }
    const auto events = sh.events("sidecar-start-progress");
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.back().find("progress")->as_u64(), 25u);
}

TEST_F(CommandsWithScriptedSidecars, StopTriesEveryServerAndKeepsTheOneThatWouldNotStop) {
    add_server("a", 3101);
    add_server("b", 3102, {false, "等待 sidecar 退出失败: boom"});
    add_server("c", 3103, {true, "等待 sidecar 退出超时 (项目: c)"});
    store.sidecar_port.set(3101);
    // Only b's text is in the error. The timeout of c comes with `true`, so c counts as stopped
    // and is not listed again.
    EXPECT_EQ(run("stop_sidecar"),
              "err: 操作失败：等待 sidecar 退出失败: boom。如果问题持续，请重启应用或联系技术支持。");
    EXPECT_EQ(sidecars->stopped, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(run("list_sidecar_projects"), R"([{"project_dir":"b","state":"Running","running":true,"port":3102,"pid":3102}])");
    EXPECT_EQ(store.sidecar_port.get(), 3101) << "a failed stop leaves the port";
    sidecars->stop_outcomes["b"] = {};
    EXPECT_EQ(run("stop_sidecar"), "null");
    EXPECT_EQ(store.sidecar_port.get(), std::nullopt);
    EXPECT_EQ(run("stop_sidecar_for_project", R"({"projectKey":"none"})"), "null");
}

TEST_F(CommandsWithScriptedSidecars, SwitchGoesOnAfterASlowStopButNotPastAServerStillRunning) {
    const auto project = dir.path() / "proj";
    std::filesystem::create_directories(project);
    const std::string args = R"({"projectDir":")" + project.string() + "\"}";
    add_server("slow", 3099, {true, "等待 sidecar 退出超时 (项目: slow)"});
    EXPECT_EQ(run("switch_project", args),
              R"x({"success":true,"message":"已切换到项目 )x" + project.string() +
                  R"x(，sidecar 已重启 (port=3099)","port":3099,"project_dir":")x" + project.string() + "\"}");
    EXPECT_EQ(sidecars->table.count(project.string()), 1u);

    // The project's own server from the first switch is still in the table, so this switch has two
    // to stop: that one goes, "stuck" is put back.
    add_server("stuck", 3100, {false, "等待 sidecar 退出失败: boom"});
    sidecars->cancel_seen.clear();
    EXPECT_EQ(run("switch_project", args),
              "err: 操作失败：等待 sidecar 退出失败: boom。如果问题持续，请重启应用或联系技术支持。");
    EXPECT_TRUE(sidecars->cancel_seen.empty()) << "no start after a server that still runs";
    EXPECT_EQ(sidecars->table.count("stuck"), 1u);
    EXPECT_EQ(sidecars->table.count(project.string()), 0u) << "the other server was stopped";
}

TEST_F(CommandsWithScriptedSidecars, StuckOldServerIsKilledOnceAndTheStartRetriedOnce) {
    sidecars->spawn_results.push_back(std::unexpected(already_running(4242, std::nullopt)));
    // The first attempt takes the queued failure, the kill succeeds, and the second attempt finds
    // the queue empty and gets port 3099.
    EXPECT_EQ(run("start_sidecar"), "3099");
    EXPECT_EQ(sidecars->kills, (std::vector<uint32_t>{4242}));
    EXPECT_EQ(sidecars->cancel_seen.size(), 2u);
    EXPECT_EQ(lines_with("E008: 旧 sidecar (PID=4242) 不可达，强制终止后重启"), 1u);

    // The entry of the first start has to go: a `start_sidecar` further down would otherwise reuse
    // it and never reach the scripted failures.
    sidecars->table.clear();
    sidecars->kills.clear();
    sidecars->cancel_seen.clear();
    sidecars->spawn_results.push_back(std::unexpected(already_running(4242, std::nullopt)));
    sidecars->spawn_results.push_back(std::unexpected(already_running(4243, std::nullopt)));
    EXPECT_EQ(run("start_sidecar_for_project", R"({"projectKey":"p","port":3200})"), "err: user text of AlreadyRunning");
    EXPECT_EQ(sidecars->kills, (std::vector<uint32_t>{4242})) << "no third attempt, no second kill";

    // Stays false to the end of the test. A refused kill ends the command after one attempt, with
    // a message that names the PID.
    sidecars->kill_ok = false;
    sidecars->kills.clear();
    sidecars->cancel_seen.clear();
    sidecars->spawn_results.push_back(std::unexpected(already_running(5150, std::nullopt)));
    EXPECT_EQ(run("start_sidecar", R"({"port":3201})"),
              "err: 检测到正在运行但无法访问的 QVZ 实例（PID=5150）。为保护数据，未清理锁文件，请先关闭该实例后重试。");
    EXPECT_EQ(sidecars->cancel_seen.size(), 1u);
    sidecars->spawn_results.push_back(std::unexpected(already_running(5151, std::nullopt)));
    EXPECT_EQ(run("start_sidecar_for_project", R"({"projectKey":"q","port":3202})"),
              "err: 项目 sidecar 实例（PID=5151）正在运行但无法访问。为保护数据，未清理锁文件，请先关闭该实例后重试。");

    // Another instance that answers: its message, no kill.
    sidecars->kills.clear();
    sidecars->spawn_results.push_back(std::unexpected(already_running(6000, 3105)));
    EXPECT_EQ(run("start_sidecar", R"({"port":3203})"), "err: user text of AlreadyRunning");
    EXPECT_TRUE(sidecars->kills.empty());
}

TEST_F(CommandsWithScriptedSidecars, CancelBeforeAStartDoesNotCancelIt) {
    EXPECT_EQ(run("cancel_start_sidecar"), "null");
    EXPECT_TRUE(store.start_cancel_flag->load());
    EXPECT_EQ(run("start_sidecar", R"({"port":3300})"), "3300");
    // The flag was set just before, yet the attempt saw it cleared: a start resets it before it
    // spawns.
    EXPECT_EQ(sidecars->cancel_seen, (std::vector<bool>{false}));
    EXPECT_EQ(store.sidecar_port.get(), 3300);
    EXPECT_EQ(run("list_sidecar_projects"), R"([{"project_dir":"default","state":"Running","running":true,"port":3300,"pid":777}])");
    // A running entry for the key is reused without a start.
    EXPECT_EQ(run("start_sidecar", R"({"port":3301})"), "3300");
    EXPECT_EQ(sidecars->cancel_seen.size(), 1u);
}

TEST_F(CommandsWithScriptedSidecars, LimitedOverridesWaitAndThenPass) {
    // The clock stands still, so nothing refills: 20 calls pass at once, and the other 5 each wait
    // 1, 2 and 4 seconds on record before being let through, 15 waits in all.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(run("force_invalidate_scan_cache"), "null") << i;
    std::vector<int64_t> expected;
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {1000, 2000, 4000});
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(lines_with("[扫描缓存失效] 限流4次重试全部耗尽，HCSE FM-19降级放行（避免用户点击卡死）"), 5u);
    // All 25 calls did their work, the 5 limited ones included.
    EXPECT_EQ(lines_with("[Agent检测] 扫描缓存已被用户强制失效 (old_timestamp_ms=0)"), 25u);

    // Each save takes longer than a refill: empty the bucket first.
    {
        // The checks use the same zero time as the clock hook, so the bucket is still empty when
        // the command runs. The block gives the limiter back first, since the command needs it
        // too.
        auto rl = store.rate_limiter.lock();
        for (int i = 0; i < 20; ++i) (*rl)->check_at("cmd:set_agent_manual_override", {});
    }
    // The spaces around the ID are trimmed, as `id=cursor` in the log shows; an ID of spaces alone
    // is refused as empty.
    EXPECT_EQ(run("set_agent_manual_override", R"({"agentId":" cursor ","overrideInstalled":true})"), "null");
    EXPECT_EQ(lines_with("[Agent手动修正] 限流4次重试全部耗尽，HCSE FM-19降级放行（id=cursor）"), 1u);
    EXPECT_EQ(run("set_agent_manual_override", R"({"agentId":"  "})"), "err: 工具 ID 不能为空");
}

}  // namespace
}  // namespace qvz::desktop_commands
