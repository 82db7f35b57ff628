// The restore handler never waits for the store: a restore while another
// request holds the store is refused at once and changes nothing.
#include "ops/ops_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/extract.hpp"
#include "http/registry.hpp"
#include "http/server_state.hpp"
#include "memory_fixtures.hpp"

using namespace qvz;
namespace asio = boost::asio;

TEST(OpsApi, RestoreWhileTheStoreIsHeldAnswers409) {
    test::TempDir root;
    test::ScopedEnv v("QVZ_BACKUPS_DIR", (root.path() / "backups").c_str());
    std::filesystem::create_directories(root.path() / "backups" / "s.snapshot");
    test::write_file(root.path() / "backups" / "s.snapshot" / "memories.json", "[]");
    const auto data = root.path() / "data";
    std::filesystem::create_directories(data);
    test::write_file(data / "memories.json", "[]\n");

    server_state::ServerStateInit init;
    init.data_dir = data.string();
    init.store = test::open_store_quietly(data);
    init.blocking_threads = 2;
    auto state = server_state::make_server_state(std::move(init));

    http::HandlerRegistry registry;
    ops_api::register_ops_routes(registry);
    const http::ApiHandler* handler = registry.find("v1_api::handle_backup_restore");
    ASSERT_NE(handler, nullptr);
    const std::string body = "{\"path\":\"" + (root.path() / "backups" / "s.snapshot").string() + "\"}";
    auto call = [&] {
        http::Request req = http::make_request(http::Verb::post, "/v1/backup/restore", body, "application/json");
        auto input = http::extract(req, http::InputKind::JsonValue);
        EXPECT_TRUE(input);
        asio::io_context ioc;
        http::ApiContext ctx{req, *input, state, false};
        auto fut = asio::co_spawn(ioc, (*handler)(ctx), asio::use_future);
        ioc.run();
        return fut.get();
    };
    {
        // The restore waits its turn inside its task, then gives up.
        ops_api::set_restore_lock_wait(std::chrono::milliseconds(50));
        sync::ReadGuard reader = sync::read(state->store->lock);
        http::Response res = call();
        EXPECT_EQ(res.result_int(), 409u);
        EXPECT_EQ(res.body(), R"({"error":"记忆库正在被其他请求占用，请稍后重试","success":false})");
        EXPECT_EQ(test::read_file(data / "memories.json"), "[]\n");
    }
    // A successful restore is not run here: it sets a process-wide flag
    // that would silence the semantic index of later tests in this process
    // (the black-box tests cover it).
}
