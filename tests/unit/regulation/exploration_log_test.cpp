// The exploration log's line layout and its failure handling.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "memory_fixtures.hpp"
#include "regulation/exploration_log.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace el = qvz::exploration_log;

// Runs the exploration logger against real files and reads back what it wrote. Each entry is one
// JSON object on its own line, and values that were not given are left out rather than written as
// null. A failed write is reported on stderr and does not stop the caller. The start hook writes
// the opening entries and leaves the logger installed in the store for later use.
TEST(ExplorationLog, LinesCarryOnlyTheMetricsGiven) {
    test::TempDir dir;
    // Neither the file nor its parent directory exists yet; the logger has to create both.
    const auto path = dir / "deep" / "run.jsonl";
    el::ExplorationLogger log(path, "exp_1");
    log.log_remember("fact", 7, {"a", "b"}, 12);
    json::Value payload = json::Value::object();
    payload.set("action", "no_action");
    payload.set("dao_score", 1.0);
    log.log_regulate(payload, 3, 0.25f, 0.5f);
    const std::string text = test::read_file(path);
    const size_t nl = text.find('\n');
    auto remember = json::parse(text.substr(0, nl));
    // Skips the first newline and drops the final one: for "A\nB\n" the size is 4 and nl is 1, so
    // the length is 4 - 1 - 2 = 1.
    auto regulate = json::parse(text.substr(nl + 1, text.size() - nl - 2));
    ASSERT_TRUE(remember && regulate) << text;
    EXPECT_EQ(json::to_string(*remember->find("payload")), R"({"importance":7,"memory_type":"fact","tags":["a","b"]})");
    EXPECT_EQ(json::to_string(*remember->find("metrics")), R"({"latency_ms":12})");
    EXPECT_EQ(remember->find("session_id"), nullptr);
    EXPECT_EQ(json::to_string(*regulate->find("metrics")),
              R"({"latency_ms":3,"avg_deviation":0.25,"synthesis_ratio":0.5})");

    // Passing the time in, 1500 ms written as 1.5 seconds, makes the whole line predictable.
    // Without metrics the key disappears.
    const std::string line = log.entry_line("sidecar_started", json::Value::object(), std::nullopt, 1500);
    EXPECT_EQ(line, R"({"timestamp":1.5,"event_type":"sidecar_started","experiment_id":"exp_1","payload":{}})");
}

TEST(ExplorationLog, UnwritablePathLosesOnlyTheEntry) {
    test::TempDir dir;
    // A directory sits where the log file should be, so opening it for writing fails.
    std::filesystem::create_directories(dir / "is_a_dir");
    el::ExplorationLogger log(dir / "is_a_dir", "exp_2");
    testing::internal::CaptureStderr();
    log.log_recall("q", 5, 1, 0);
    // The second call shows that one failure neither throws nor silences later reports.
    log.log_recall("q", 5, 1, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[探索日志] 写入失败: "), 0u) << err;
    EXPECT_NE(err.find("\n[探索日志] 写入失败: "), std::string::npos) << "each lost entry reports";
}

TEST(ExplorationLog, StartHookWritesTheTwoStartEntriesAndInstalls) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir / "data");
    json::Value config = json::Value::object();
    config.set("port", 1);
    json::Value started = json::Value::object();
    started.set("cmd", "x");
    ASSERT_TRUE(el::open_exploration_log(*store, (dir / "logs" / "e.jsonl").string(), "exp_3", config, started));
    const std::string text = test::read_file(dir / "logs" / "e.jsonl");
    EXPECT_NE(text.find(R"("event_type":"experiment_config")"), std::string::npos);
    EXPECT_NE(text.find(R"("event_type":"sidecar_started")"), std::string::npos);
    // The cast checks the concrete type, so a different logger left in the slot would fail too.
    EXPECT_NE(dynamic_cast<el::ExplorationLogger*>(store->exploration_log.value.get()), nullptr);
}
