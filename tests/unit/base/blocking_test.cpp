#include "base/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using qvz::Error;
using qvz::Result;

TEST(BlockingPool, ResultsKeepTheirShape) {
    qvz::blocking::Pool pool(2);
    auto plain = qvz::blocking::submit(pool, "t", [] { return 41 + 1; });
    auto failing = qvz::blocking::submit(pool, "t", []() -> Result<int> {
        return qvz::fail("not_found", "没有");
    });
    bool ran = false;
    auto nothing = qvz::blocking::submit(pool, "t", [&ran] { ran = true; });
    // Move-only state (a lock guard, say) travels with the task.
    auto owned = qvz::blocking::submit(pool, "t", [p = std::make_unique<int>(7)] { return *p; });

    EXPECT_EQ(plain.get(), Result<int>(42));
    auto f = failing.get();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), (Error{"not_found", "没有"}));
    EXPECT_TRUE(nothing.get().has_value());
    EXPECT_TRUE(ran);
    EXPECT_EQ(owned.get(), Result<int>(7));
}

TEST(BlockingPool, ThrowBecomesPanicErrorAndPoolGoesOn) {
    qvz::blocking::Pool pool(1);
    testing::internal::CaptureStderr();
    auto boom = qvz::blocking::submit(pool, "v1/remember", []() -> int {
        throw std::runtime_error("boom");
    });
    auto odd = qvz::blocking::submit(pool, "odd", [] { throw 42; });
    auto quiet = qvz::blocking::submit(pool, "", []() -> int { throw std::logic_error("hush"); });
    const auto r1 = boom.get();
    const auto r2 = odd.get();
    const auto r3 = quiet.get();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r1.error(), (Error{"panic", "boom"}));
    EXPECT_EQ(r2.error(), (Error{"panic", "unknown exception"}));
    EXPECT_EQ(r3.error(), (Error{"panic", "hush"}));
    EXPECT_EQ(err,
              "[v1/remember] spawn_blocking panic: boom\n"
              "[odd] spawn_blocking panic: unknown exception\n");

    auto after = qvz::blocking::submit(pool, "t", [] { return std::string("still here"); });
    EXPECT_EQ(after.get(), Result<std::string>("still here"));
}

TEST(BlockingPool, TaskDroppedByStoppedPoolIsCancelled) {
    std::future<Result<int>> dropped;
    {
        qvz::blocking::Pool pool(1);
        std::promise<void> release;
        std::promise<void> started;
        auto blocker = qvz::blocking::submit(pool, "t", [&] {
            started.set_value();
            release.get_future().wait();
        });
        started.get_future().wait();
        dropped = qvz::blocking::submit(pool, "t", [] { return 1; });
        pool.stop();
        release.set_value();
        EXPECT_TRUE(blocker.get().has_value());
    }
    auto r = dropped.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "cancelled");
}

TEST(BlockingPool, AwaitableRunsOnPoolAndResumesOnCaller) {
    qvz::blocking::Pool pool(2);
    boost::asio::io_context io;
    const auto caller = std::this_thread::get_id();
    std::thread::id task_thread, resumed_on;
    Result<int> value = 0, panic = 0;

    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            value = co_await qvz::blocking::run(pool, "t", [&] {
                task_thread = std::this_thread::get_id();
                return 7;
            });
            resumed_on = std::this_thread::get_id();
            testing::internal::CaptureStderr();
            panic = co_await qvz::blocking::run(pool, "aw", []() -> int {
                throw std::runtime_error("inside");
            });
            testing::internal::GetCapturedStderr();
        },
        boost::asio::detached);
    // run() returns only when the coroutine has finished: the pending task
    // keeps the io_context busy.
    io.run();

    EXPECT_EQ(value, Result<int>(7));
    EXPECT_NE(task_thread, caller);
    EXPECT_EQ(resumed_on, caller);
    ASSERT_FALSE(panic.has_value());
    EXPECT_EQ(panic.error(), (Error{"panic", "inside"}));
}

}  // namespace
