// Archiving through the real server: a process killed at each step of the
// archive write path loses no memory, and the rewrite of archive.json keeps
// no writer waiting (it holds the archive's own guard, not the store lock).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace archive_e2e_test {

namespace fs = std::filesystem;
using namespace qvz;
using qvz::test::TempDir;

namespace {

json::Value post_json(uint16_t port, std::string_view path, const std::string& body) {
    auto r = test::http_request(port, "POST", path, {}, body, "application/json");
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body).value_or(json::Value());
}

std::string remember(uint16_t port, const std::string& content, bool tagged = true) {
    json::Value b = json::Value::object();
    b.set("content", content);
    b.set("memory_type", "fact");
    json::Value tags = json::Value::array();
    if (tagged) tags.push_back("old");
    b.set("tags", std::move(tags));
    const json::Value r = post_json(port, "/v1/memories/remember", json::to_string(b));
    const json::Value* id = r.find("memory_id");
    return id && id->is_string() ? id->get_string() : std::string();
}

std::set<std::string> ids_in(const json::Value& answer, std::string_view key) {
    std::set<std::string> out;
    if (const json::Value* list = answer.find(key); list && list->is_array())
        for (const json::Value& m : list->get_array()) out.insert(m.find("id")->get_string());
    return out;
}

std::set<std::string> live_ids(uint16_t port) {
    return ids_in(post_json(port, "/v1/memories/list", R"({"include_expired":true,"limit":1000})"), "memories");
}

std::set<std::string> archived_ids(uint16_t port) {
    return ids_in(post_json(port, "/v1/memories/archive", "{}"), "archive");
}

}  // namespace

// A kill -9 after each step: after the archive write the memories are live
// and archived (live wins, and a later archive completes the move); after
// the live removal they are archived alone. Never neither, never twice.
TEST(ArchiveE2E, KilledAtEachStepLosesNothing) {
    for (const std::string step : {"archived", "removed"}) {
        SCOPED_TRACE(step);
        TempDir home;
        std::vector<std::string> ids;
        {
            auto server = test::start_home_server(home.path(), {"QVZ_TEST_ARCHIVE_ABORT_AT=" + step});
            ASSERT_TRUE(server);
            for (const char* text : {"walrus migration notes from spring", "kiwi orchard irrigation budget",
                                     "saxophone lesson every thursday"})
                ids.push_back(remember(server->port, text));
            ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
            (void)test::http_request(server->port, "POST", "/v1/memories/archive-by-tag", {}, R"({"tag":"old"})",
                                     "application/json");
            EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
        }
        auto server = test::start_home_server(home.path());
        ASSERT_TRUE(server);
        const std::set<std::string> all(ids.begin(), ids.end());
        const std::set<std::string> live = live_ids(server->port), archived = archived_ids(server->port);
        for (const std::string& id : ids) EXPECT_NE(live.contains(id), archived.contains(id)) << id;
        EXPECT_EQ(step == "archived" ? live : archived, all);

        const json::Value again = post_json(server->port, "/v1/memories/archive-by-tag", R"({"tag":"old"})");
        EXPECT_EQ(again.find("archived")->as_u64(), step == "archived" ? 3u : 0u);
        EXPECT_TRUE(live_ids(server->port).empty());
        EXPECT_EQ(archived_ids(server->port), all);
        EXPECT_EQ(post_json(server->port, "/v1/memories/archive", "{}").find("total")->as_u64(), 3u);
    }
}

// While an archive rewrites archive.json (held there by the test), a
// remember, a correction and a listing complete: the rewrite holds no side
// of the store lock. So does a restore's and a purge's.
TEST(ArchiveE2E, ArchiveRewriteHoldsNoStoreLock) {
    TempDir home;
    const fs::path hold = home.path() / "archive.hold";
    auto server = test::start_home_server(home.path(), {"QVZ_TEST_ARCHIVE_HOLD=" + hold.string()});
    ASSERT_TRUE(server);
    const uint16_t port = server->port;
    const std::string first = remember(port, "walrus migration notes from spring");
    const std::string second = remember(port, "kiwi orchard irrigation budget");
    const std::string third = remember(port, "saxophone lesson every thursday", false);
    ASSERT_EQ(std::set<std::string>({first, second, third}).size(), 3u);

    // Each call rewrites the archive once: the oldest tagged memory (the
    // first) goes, comes back (counting its age from now), the second goes
    // and is purged.
    struct Case {
        const char* path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/v1/memories/archive-by-tag", R"({"tag":"old","limit":1})"},
        {"/v1/memories/unarchive", fmt::format(R"({{"memory_id":"{}"}})", first)},
        {"/v1/memories/archive-by-tag", R"({"tag":"old","limit":1})"},
        {"/v1/memories/purge-archived", fmt::format(R"({{"memory_id":"{}"}})", second)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto pending = std::async(std::launch::async, [&] {
            return test::http_request(port, "POST", c.path, {}, c.body, "application/json");
        });
        ASSERT_TRUE(test::eventually([&] { return fs::exists(hold); }));
        const std::string id = remember(port, fmt::format("a note written during rewrite {}", n), false);
        EXPECT_FALSE(id.empty());
        post_json(port, "/v1/memories/correct",
                  fmt::format(R"({{"memory_id":"{}","content":"corrected meanwhile {}"}})", third, n));
        EXPECT_TRUE(live_ids(port).contains(id));
        ++n;
        fs::remove(hold);
        const auto done = pending.get();
        EXPECT_EQ(done.status, 200) << done.body;
    }
    const std::set<std::string> live = live_ids(port);
    EXPECT_TRUE(live.contains(first));
    EXPECT_FALSE(live.contains(second));
    EXPECT_TRUE(live.contains(third));
    EXPECT_TRUE(archived_ids(port).empty());
}

}  // namespace archive_e2e_test
