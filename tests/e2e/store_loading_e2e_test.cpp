// `/health` of the real server while the start-up still prepares a store
// that holds memories: it says "loading", never counts the store as empty
// (not even while a writer waits for the store), and reports the real total
// once the store is ready. The start-up is held through its test seam, a
// file whose presence keeps the preparation waiting.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "memory_fixtures.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using test::TempDir;

namespace {

struct Health {
    std::string status;
    uint64_t total = 0;
    bool lock_busy = false;
};

Health health(uint16_t port) {
    const auto r = test::http_request(port, "GET", "/health");
    EXPECT_EQ(r.status, 200);
    auto v = json::parse(r.body);
    EXPECT_TRUE(v && v->is_object()) << r.body;
    if (!v || !v->is_object()) return {};
    return {v->find("status")->get_string(), v->find("memory")->find("total")->as_u64().value_or(0),
            v->find("lock_busy")->get_bool()};
}

}  // namespace

TEST(StoreLoadingServer, HealthSaysLoadingWithTheStoresCountUntilTheStoreIsReady) {
    TempDir home;
    constexpr size_t kStored = 300;
    std::vector<memory_types::Memory> stored;
    for (size_t i = 0; i < kStored; ++i)
        stored.push_back(test::make_memory(fmt::format("m-{}", i), fmt::format("note {} about the cache layer", i)));
    const fs::path data = test::project_data_of(home.path(), home.path() / "proj");
    fs::create_directories(data);
    test::write_file(data / "memories.json", persistence_json::memories_to_json_array(stored));
    const fs::path hold = home.path() / "hold-load";
    test::write_file(hold, "");

    // Synthesis off: its first cycle may run after the write below and add
    // a product to the total.
    fs::create_directories(home.path() / "proj");
    auto env = test::private_server_env(home.path());
    env.push_back("QVZ_TEST_STORE_LOAD_HOLD_FILE=" + hold.string());
    auto server = test::start_http_server({.args = {"--src-dir", (home.path() / "proj").string(), "--disable-synthesis"},
                                           .env = env,
                                           .cwd = home.path(),
                                           .log = home.path() / "server.log"});
    ASSERT_TRUE(server);
    const uint16_t port = server->port;
    Health first = health(port);
    EXPECT_EQ(first.status, "loading");
    EXPECT_EQ(first.total, kStored);

    // A write meanwhile waits for the store; the writer waiting makes the
    // store busy for `/health`, which still counts what the store holds.
    int remembered = 0;
    std::thread writer([&] {
        remembered = test::http_request(port, "POST", "/v1/memories/remember", {},
                                        R"({"content":"written while the store loads","memory_type":"fact"})",
                                        std::string("application/json"))
                         .status;
    });
    Health busy;
    EXPECT_TRUE(test::eventually([&] {
        busy = health(port);
        return busy.lock_busy;
    }));
    EXPECT_EQ(busy.status, "loading");
    EXPECT_EQ(busy.total, kStored);

    fs::remove(hold);
    writer.join();
    EXPECT_EQ(remembered, 200);
    Health ready;
    EXPECT_TRUE(test::eventually([&] {
        ready = health(port);
        EXPECT_NE(ready.total, 0u);
        return ready.status != "loading" && !ready.lock_busy;
    }));
    EXPECT_EQ(ready.total, kStored + 1);
}
