// Awaitable lock acquisition: waits move off the I/O thread, time out, and
// hand back guards that release on any thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "base/async_lock.hpp"
#include "test_support.hpp"

using namespace qvz;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AsyncLock, WaitingForAWriterLeavesTheIoThreadFree) {
    sync::RwLock lock;
    blocking::Pool pool(2);
    asio::io_context ioc;  // one thread: the waiter and the ticker share it
    auto writer = sync::write(lock);
    const uint64_t timeouts_before = sync::lock_stats(sync::LockOp::StoreRead).timeouts.load();

    auto timed_out = asio::co_spawn(ioc, async_lock::read(lock, pool, sync::LockOp::StoreRead, 50ms), asio::use_future);
    int ticks = 0;
    auto ticker = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                asio::steady_timer t(ioc, 5ms);
                co_await t.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::use_future);
    ioc.run();
    EXPECT_FALSE(timed_out.get().owns_lock());
    ticker.get();
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(sync::lock_stats(sync::LockOp::StoreRead).timeouts.load(), timeouts_before + 1);

    // Granted once the writer leaves; released on another thread.
    ioc.restart();
    auto granted = asio::co_spawn(ioc, async_lock::write(lock, pool, sync::LockOp::StoreWrite, test::kPatience), asio::use_future);
    std::thread release([&] {
        std::this_thread::sleep_for(30ms);
        writer.unlock();
    });
    ioc.run();
    release.join();
    sync::MeasuredWrite w = granted.get();
    EXPECT_TRUE(w.owns_lock());
    EXPECT_FALSE(async_lock::try_read(lock, sync::LockOp::StoreHealth).owns_lock());
    std::thread([w = std::move(w)]() mutable { w.release(); }).join();
    EXPECT_TRUE(async_lock::try_read(lock, sync::LockOp::StoreHealth).owns_lock());
}
