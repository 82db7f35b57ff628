// The supervisor's heartbeat in-process, with a short pause: what counts as
// a crash, and a restart that fails. The tests step on the supervisor's
// passes, not on time: every change to the table is followed by two full
// passes, so that one of them has surely seen it.
#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_shell.hpp"
#include "ports.hpp"
#include "test_support.hpp"

namespace qvz::test {
namespace {

namespace sm = sidecar_manager;
using namespace std::chrono_literals;

struct SupervisorFixture : ::testing::Test {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().c_str()};
    ScopedEnv appdata{"APPDATA", nullptr};
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    FakeShell shell;
    app_store::AppStore store{"/nonexistent/qvz-sidecar"};
    app_store::App app{store, shell};
    shutdown_signal::Signal signal;
    decltype(desktop_ports::Ports::start_sidecar_body) saved = desktop_ports::ports().start_sidecar_body;
    std::thread task;
    std::mutex beat_mu;
    std::condition_variable beat_cv;
    uint64_t beats = 0;

    void SetUp() override {
        // No automatic start here: it has its own end-to-end tests.
        desktop_ports::ports().start_sidecar_body = [](auto&, auto, auto, auto) -> std::expected<uint16_t, std::string> {
            return std::unexpected(std::string("off in this test"));
        };
    }
    void start() {
        supervisor::Options o;
        o.heartbeat = 150ms;
        o.first_port = o.last_port = 1;  // nothing listens there
        o.after_beat = [this] {
            std::lock_guard l(beat_mu);
            ++beats;
            beat_cv.notify_all();
        };
        task = std::thread([this, o] { supervisor::sidecar_supervisor_task(app, signal, o); });
    }
    // Waits until the supervisor has made two more passes over the table.
    void two_beats() {
        std::unique_lock l(beat_mu);
        const uint64_t until = beats + 2;
        EXPECT_TRUE(beat_cv.wait_for(l, kPatience, [&] { return beats >= until; })) << "the supervisor stalled";
    }
    void TearDown() override {
        signal.send(true);
        if (task.joinable()) task.join();
        desktop_ports::ports().start_sidecar_body = saved;
        auto m = store.sidecar_manager.lock();
        for (auto& [k, c] : sm::drain_process_table(*m)) (void)sm::stop_and_reap(k, std::move(c));
    }
    void add_sleeper(const std::string& key, uint16_t port) {
        auto c = sm::spawn_child("/bin/sleep", {"30"}, std::nullopt, std::nullopt, {});
        ASSERT_TRUE(c);
        auto m = store.sidecar_manager.lock();
        sm::insert_process_entry(*m, key, std::move(*c), port, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
};

TEST_F(SupervisorFixture, StopsByTheUserAreNotCrashesButVanishingServersAre) {
    add_sleeper("default", 1);
    start();
    for (int round = 0; round < 3; ++round) {
        two_beats();
        auto m = store.sidecar_manager.lock();
        for (auto& [k, c] : sm::drain_process_table(*m)) (void)sm::stop_and_reap(k, std::move(c));
        m.unlock();
        two_beats();
        add_sleeper("default", 1);
    }
    two_beats();
    EXPECT_TRUE(shell.events("sidecar-crash").empty());

    // Emptied by something else three times: the third sends the event.
    for (int round = 0; round < 3; ++round) {
        two_beats();
        {
            // Gone without a stop command (the processes end, the entries go).
            auto m = store.sidecar_manager.lock();
            for (auto& [k, p] : m->table) (void)p.child.kill();
            m->table.clear();
        }
        two_beats();
        add_sleeper("default", 1);
    }
    two_beats();
    auto crashes = shell.events("sidecar-crash");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].find("consecutive_failures")->as_i64(), 3);
    EXPECT_EQ(crashes[0].find("message")->get_string(), "服务异常，请手动重启");
}

TEST_F(SupervisorFixture, AFailedRestartIsReportedAndNotRetried) {
    auto c = sm::spawn_child("/bin/true", {}, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(c);
    {
        auto m = store.sidecar_manager.lock();
        sm::insert_process_entry(*m, "/work/p", std::move(*c), 1, std::string("/work/p"), std::nullopt, std::nullopt,
                                 std::nullopt);
    }
    start();
    EXPECT_TRUE(eventually([&] { return !shell.events("sidecar-crash").empty(); }));
    auto crashes = shell.events("sidecar-crash");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].find("consecutive_failures")->as_i64(), 1);
    EXPECT_TRUE(shell.events("sidecar-recovered").empty());
    EXPECT_TRUE(store.sidecar_manager.lock()->table.empty());
    // Not retried: later passes send nothing more.
    two_beats();
    EXPECT_EQ(shell.events("sidecar-crash").size(), 1u);
}

}  // namespace
}  // namespace qvz::test
