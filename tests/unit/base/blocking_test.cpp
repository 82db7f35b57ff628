/*
 * Checks how work handed to a blocking pool comes back to its caller, through a future from
 * submit() or a co_await on run(). Both deliver a Result: values pass through, a thrown exception
 * becomes a "panic" error, and a task dropped or given up becomes "cancelled". Giving up works
 * through a flag that a StopScope makes current; stop points and bounded waits look at it.
 * Promises fix the order between threads where a test needs a task to be running or still queued.
 */
#include "base/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

using qvz::Error;
using qvz::Result;

// A plain value is wrapped in a Result, a task that already returns a Result is not wrapped twice,
// and a void task gives a Result without a value.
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
    // Reading ran needs no lock, as get() above returned only after the task had finished.
    EXPECT_TRUE(ran);
    EXPECT_EQ(owned.get(), Result<int>(7));
}

// The pool has a single thread, so the last task can run only if that thread outlived three
// exceptions. It also fixes the order of the lines on stderr.
TEST(BlockingPool, ThrowBecomesPanicErrorAndPoolGoesOn) {
    qvz::blocking::Pool pool(1);
    // Starts before the first submit, because the lines are written from the pool's thread as soon
    // as a task throws.
    testing::internal::CaptureStderr();
    auto boom = qvz::blocking::submit(pool, "v1/remember", []() -> int {
        throw std::runtime_error("boom");
    });
    // A thrown value that is not a std::exception has no message to pass on, so a fixed text
    // stands in.
    auto odd = qvz::blocking::submit(pool, "odd", [] { throw 42; });
    // An empty label keeps the panic off stderr, while the caller still gets the error.
    auto quiet = qvz::blocking::submit(pool, "", []() -> int { throw std::logic_error("hush"); });
    // All three results are collected before the capture ends, so that the tasks have run by then.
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
        // Once the blocker is known to run, it holds the only thread and the next task has to stay
        // in the queue.
        started.get_future().wait();
        dropped = qvz::blocking::submit(pool, "t", [] { return 1; });
        // Stopping comes before the release; the other way round the freed thread could pick up
        // the queued task and return 1.
        pool.stop();
        release.set_value();
        EXPECT_TRUE(blocker.get().has_value());
    }
    // Read after the pool is destroyed: the future must hold an error by then, not wait for ever.
    auto r = dropped.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "cancelled");
}

// The lambda runs on a pool thread, but the coroutine goes on where the io_context runs, which is
// the test's own thread. A panic arrives as the value of the co_await, not as an exception in the
// coroutine.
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
            // Keeps the expected panic line out of the test output.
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

// A task that reaches a stop point after its request was given up ends
// "cancelled" without a panic line, and its thread is counted busy only
// while it runs.
TEST(BlockingPool, GivenUpTaskEndsCancelledAndFreesItsThread) {
    qvz::blocking::Pool pool(1);
    std::promise<void> entered, release;
    // Shared, so that the task can hold its own copy of the future.
    auto held = release.get_future().share();
    auto running = qvz::blocking::submit(pool, "held", [&entered, held] {
        entered.set_value();
        held.wait();
    });
    // Without this wait busy() could be read before the thread has taken up the task.
    entered.get_future().wait();
    EXPECT_EQ(pool.busy(), 1u);
    release.set_value();
    ASSERT_TRUE(running.get().has_value());

    // Raised before the task starts, so the first stop point ends it and its return value is not
    // reached.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    testing::internal::CaptureStderr();
    auto stopped = qvz::blocking::submit(pool, "given-up", [flag] {
        qvz::blocking::StopScope scope(flag);
        qvz::blocking::stop_point();
        return 1;
    });
    const Result<int> out = stopped.get();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "cancelled");
    // Counted until just after its result was handed over.
    EXPECT_TRUE(qvz::test::eventually([&] { return pool.busy() == 0; }));
}

// Three ways for a bounded wait to end. The waits of an hour have to return at once, either for
// the raised flag or for the ready value, or the test would hang.
TEST(BlockingPool, BoundedWaitEndsWhenTheTaskIsGivenUp) {
    std::promise<int> never;
    auto pending = never.get_future();
    {
        qvz::blocking::StopScope scope(std::make_shared<std::atomic<bool>>(true));
        EXPECT_EQ(qvz::blocking::wait_unless_given_up(pending, std::chrono::hours(1)), qvz::blocking::Waited::GivenUp);
    }
    // The scope has ended, so the flag no longer counts and the wait runs into its limit of 0 ms.
    EXPECT_EQ(qvz::blocking::wait_unless_given_up(pending, std::chrono::milliseconds(0)), qvz::blocking::Waited::TimedOut);
    std::promise<int> done;
    done.set_value(3);
    auto ready = done.get_future();
    EXPECT_EQ(qvz::blocking::wait_unless_given_up(ready, std::chrono::hours(1)), qvz::blocking::Waited::Ready);
}

// The shutdown gives up every task that carries a flag, and none other. In
// a child process: the switch is never undone.
TEST(BlockingPool, StopAllTasksGivesUpFlaggedWorkOnly) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool before = true, flagged = false;
        {
            // The flag itself stays false, so a stop request seen below can come only from
            // stop_all_tasks().
            qvz::blocking::StopScope scope(std::make_shared<std::atomic<bool>>(false));
            before = qvz::blocking::stop_requested();
            qvz::blocking::stop_all_tasks();
            flagged = qvz::blocking::stop_requested();
        }
        // Asked outside the scope, where the thread has no flag and the switch must not count.
        const bool unflagged = qvz::blocking::stop_requested();
        ::_exit(before ? 1 : !flagged ? 2 : unflagged ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a crash of the child from an ordinary exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: raised before, 2: flagged task not given up, 3: unflagged work given up";
}

}  // namespace
