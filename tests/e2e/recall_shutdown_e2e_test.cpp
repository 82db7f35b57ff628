// The real quillstack-server stopped by SIGINT in the middle of a long
// recall: a query of about 1.5 MB against memories of 1 MB each, one of them
// a single run of one letter and the query every run of it up to 1,700
// letters: every position of that memory ends a match of every term, the
// most work a recall can be made to do per byte.
// The recall holds the store lock; the shutdown must still end the process,
// write back as usual and leave files the next start reads whole. (How soon
// it ends is the benchmarks' business: on a loaded machine anything is slow.)
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using qvz::test::project_data_of;
using qvz::test::read_file;
using qvz::test::start_project_server;
using qvz::test::TempDir;

namespace {

// About `bytes` of made-up words drawn from a large vocabulary, so that the
// query has many thousand distinct terms and the memories hold many of them.
std::string made_up_text(size_t bytes, uint64_t seed) {
    static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ve", "ru", "zan", "pel", "tor",
                                                 "qui", "bex", "dru", "sof", "yam", "gil", "nox", "wep"};
    std::string out;
    out.reserve(bytes + 16);
    uint64_t h = seed * 0x9E3779B97F4A7C15ull + 1;
    while (out.size() < bytes) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        uint64_t w = h % 40'000;
        for (int i = 0; i < 4; ++i) {
            out += kSyllables[w % 16];
            w /= 16;
        }
        out += ' ';
    }
    return out;
}


}  // namespace

TEST(ServerCliBinary, SigintEndsTheServerDuringALongRecall) {
    TempDir home;
    const fs::path src = home / "proj";
    fs::create_directories(src);
    const fs::path data = project_data_of(home.path(), src);
    fs::create_directories(data);

    // Large memories written as a previous run would have left them.
    constexpr int kLarge = 3;
    std::vector<qvz::memory_types::Memory> large;
    const auto now = qvz::datetime::now_utc();
    for (int i = 0; i < kLarge; ++i) {
        qvz::memory_types::Memory m;
        m.id = fmt::format("00000000-0000-4000-8000-00000000000{}", i);
        m.content = made_up_text(1 << 20, 100 + i);
        m.importance = 5;
        m.created_at = m.updated_at = m.last_accessed = now;
        large.push_back(std::move(m));
    }
    large.back().content = std::string(1 << 20, 'a');
    ASSERT_TRUE(qvz::persistence_json::write_file_atomic_locked(
        data / "memories.json", qvz::persistence_json::memories_to_json_array(large)));

    auto server = start_project_server(home.path(), src, 0);
    ASSERT_TRUE(server) << "the server did not come up";

    // One more large memory through MCP, acknowledged before the recall.
    qvz::json::Value remember = qvz::json::Value::object();
    remember.set("content", "sigint marker " + made_up_text(200'000, 7));
    remember.set("memory_type", "fact");
    auto stored = qvz::test::tool_text(qvz::test::http_request(server->port, "POST", "/mcp", {},
                                                    qvz::test::tool_call_body(1, "remember", std::move(remember)),
                                                    std::string("application/json")));
    ASSERT_TRUE(stored && stored->starts_with("已记住 (ID: ")) << read_file(server->log);
    const std::string stored_id = stored->substr(std::string_view("已记住 (ID: ").size(), 36);

    qvz::json::Value recall = qvz::json::Value::object();
    std::string query;
    for (size_t run = 1; run <= 1700; ++run) query += std::string(run, 'a') + ' ';
    recall.set("query", query);
    const std::string recall_body = qvz::test::tool_call_body(2, "recall", std::move(recall));
    std::thread client([&] {
        (void)qvz::test::http_request(server->port, "POST", "/mcp", {}, recall_body, std::string("application/json"));
    });
    // The signal comes once the recall runs on a pool thread (it reads the
    // store from its start), which health's busy-thread count shows.
    const bool held = qvz::test::eventually([&] {
        const auto busy = qvz::test::http_request(server->port, "GET", "/health").header("X-QVZ-Blocking-Busy");
        return busy && *busy != "0";
    });
    EXPECT_TRUE(held) << read_file(server->log);

    ::kill(server->pid, SIGINT);
    const int code = server->wait_exit();
    client.join();
    const std::string log = read_file(server->log);
    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find("收到 Ctrl+C 信号"), std::string::npos) << log;
    EXPECT_EQ(log.find("退出前保存 lifecycle.json 失败"), std::string::npos) << log;
    // The recall lets go of the store at its next check and the write-back
    // runs; on a loaded machine that check can come after the shutdown's
    // bounded wait, and the write-back is skipped (only queued read effects
    // are lost). Either way the acknowledged memories are all on disk.

    // The files read whole, with every memory.
    qvz::persistence_json::JsonPersistence persistence(data);
    auto loaded = qvz::persistence_json::load_memories_from_disk(persistence);
    ASSERT_TRUE(loaded) << loaded.error().display();
    std::set<std::string> ids;
    for (const auto& m : *loaded) ids.insert(m.id);
    for (const auto& m : large) EXPECT_TRUE(ids.contains(m.id)) << m.id;
    EXPECT_TRUE(ids.contains(stored_id)) << stored_id;

    // And the next start serves them.
    auto again = start_project_server(home.path(), src, 1);
    ASSERT_TRUE(again) << "the server did not come up on the data it left";
    qvz::json::Value small = qvz::json::Value::object();
    small.set("query", "sigint marker");
    const std::string small_body = qvz::test::tool_call_body(3, "recall", std::move(small));
    auto found = qvz::test::tool_text(
        qvz::test::http_request(again->port, "POST", "/mcp", {}, small_body, std::string("application/json")));
    ASSERT_TRUE(found) << read_file(again->log);
    EXPECT_NE(found->find(stored_id), std::string::npos) << *found;
    EXPECT_EQ(again->stop(), 0) << read_file(again->log);
}
