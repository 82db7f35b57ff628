// `GET /health` beside the store lock: it never holds a side of the lock
// while it waits for the blocking pool, answers while every pool thread
// waits for the lock, and says "degraded" with the oldest wait's age once a
// wait lasts far beyond any real hold (read on the lock's own clock).
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <chrono>
#include <thread>
#include <vector>

#include "http/server_state.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

namespace {

using namespace qvz;
using namespace std::chrono_literals;
namespace asio = boost::asio;

json::Value health_now(const std::shared_ptr<server_state::ServerState>& state) {
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, server::health(state, server::HealthAudience::Local), asio::use_future);
    ioc.run();
    return fut.get();
}

TEST(HealthBesideTheStoreLock, AnswersWhilePoolThreadsWaitAndSaysDegradedForAStuckWait) {
    test::TempDir root;
    server_state::ServerStateInit init;
    init.data_dir = root.path().string();
    init.store = test::open_store_quietly(root.path());
    init.blocking_threads = 2;
    auto state = server_state::make_server_state(std::move(init));
    std::atomic<int64_t> now_s{100};
    state->store->lock.set_clock([&] { return sync::Clock::time_point(std::chrono::seconds(now_s.load())); });

    // A reader inside and a writer queued behind it; both pool threads then
    // wait behind the writer, as store tasks do under load.
    auto reader = sync::read(state->store->lock);
    std::thread writer([&] { auto g = sync::write(state->store->lock); });
    ASSERT_TRUE(test::eventually([&] { return state->store->lock.waiting_writers() == 1; }));
    std::vector<std::future<Result<void>>> stuck;
    for (int i = 0; i < 2; ++i)
        stuck.push_back(blocking::submit(*state->blocking_pool, "", [&] { auto g = sync::read(state->store->lock); }));
    ASSERT_TRUE(test::eventually([&] { return state->store->lock.waiting_readers() == 2; }));

    json::Value busy = health_now(state);
    EXPECT_NE(busy.find("status")->get_string(), "degraded");
    EXPECT_TRUE(busy.find("lock_busy")->get_bool());
    EXPECT_EQ(busy.find("lock_wait_ms")->as_u64(), 0u);

    now_s += 10;
    json::Value degraded = health_now(state);
    EXPECT_EQ(degraded.find("status")->get_string(), "degraded");
    EXPECT_EQ(degraded.find("lock_wait_ms")->as_u64(), 10'000u);
    EXPECT_EQ(degraded.find("lock_wait_ms_max")->as_u64(), 10'000u);

    reader.unlock();
    writer.join();
    for (auto& f : stuck) EXPECT_TRUE(f.get());
    // The longest wait stays on record; the status is the store's again.
    json::Value after = health_now(state);
    EXPECT_NE(after.find("status")->get_string(), "degraded");
    EXPECT_FALSE(after.find("lock_busy")->get_bool());
    EXPECT_EQ(after.find("lock_wait_ms")->as_u64(), 0u);
    EXPECT_EQ(after.find("lock_wait_ms_max")->as_u64(), 10'000u);
}

}  // namespace
