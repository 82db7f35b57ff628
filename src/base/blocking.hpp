#pragma once
// The blocking-task pool: work that touches files, scans memories or runs a
// model goes here, never onto the I/O threads.
//
// A task that throws does not take the service down: the exception is
// caught, logged as "[<name>] spawn_blocking panic: <what>" on standard
// error (no line when the name is empty, for routes that write their own
// wording), and the caller receives an `Error` with code "panic" whose
// message is <what>. A task the pool drops without running it (the pool
// stopped first) ends with code "cancelled".
//
// A task returning `Result<T>` is passed through as `Result<T>`; any other
// `T` (void included) becomes `Result<T>`.
//
// A task started by `run` carries the stop flag of the coroutine awaiting
// it: when that coroutine is cancelled (its request answered 504 at the
// deadline, or was given up), the flag goes up, and the task's long loops,
// which ask `stop_requested()` at each step, end early and free the thread.
// A task given up this way has its result discarded by the cancelled
// caller. At shutdown every flag counts as raised (`stop_all_tasks`).
//
// Threading: `submit` and `run` may be called from any thread. The pool must
// outlive every task handed to it and every `run` awaiting it.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace qvz::blocking {

// The text of a caught exception ("unknown exception" for a non-standard
// one), for the failure lines of work that ran on another thread.
std::string what_of(std::exception_ptr e);

class Pool {
public:
    explicit Pool(size_t threads);
    // Stops and joins; tasks not started by then end as "cancelled".
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    boost::asio::thread_pool::executor_type executor();
    // Waits until every task handed in so far has ended; the threads then
    // exit, so call it only at shutdown.
    void join();
    // Tasks not yet started will not start.
    void stop();
    // Tasks running on the pool's threads now: a task given up must free
    // its thread soon after, which this shows from outside.
    size_t busy() const { return busy_.load(std::memory_order_relaxed); }

    // Counts one running task for as long as it lives.
    class BusyMark {
    public:
        explicit BusyMark(Pool& pool) : pool_(pool) { pool_.busy_.fetch_add(1, std::memory_order_relaxed); }
        ~BusyMark() { pool_.busy_.fetch_sub(1, std::memory_order_relaxed); }
        BusyMark(const BusyMark&) = delete;
        BusyMark& operator=(const BusyMark&) = delete;

    private:
        Pool& pool_;
    };

private:
    boost::asio::thread_pool pool_;
    std::atomic<size_t> busy_{0};
};

// The stop flag of a task: raised when whoever awaits the task gives up.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the task running on this thread has been given up (false outside
// a task, and for tasks without a flag).
bool stop_requested();
// The running task's flag, to hand to the threads a task starts (a
// `StopScope` there) so that their loops stop with it (null outside a task
// or for a task without one).
StopFlag current_stop_flag();
// From now on every task that carries a stop flag is given up, as if its
// caller had gone: the shutdown ends the work of requests still running
// instead of waiting behind it. Tasks without a flag (background passes,
// the shutdown's own write-back) are not affected. Never undone.
void stop_all_tasks();

// The text of work whose request was given up while it ran.
inline constexpr std::string_view kGivenUp = "请求已超时或被放弃，任务提前结束";

// Thrown at a safe point of work whose request was given up; a task ended
// by it ends "cancelled", without a panic line.
class GivenUp : public std::runtime_error {
public:
    GivenUp() : std::runtime_error(std::string(kGivenUp)) {}
};

// Marks a point where the running task may end without leaving anything
// half done (before a write, or between two whole ones): throws `GivenUp`
// when the task has been given up.
inline void stop_point() {
    if (stop_requested()) throw GivenUp();
}

// How a task's bounded wait for work it handed to another thread ended.
enum class Waited { Ready, TimedOut, GivenUp };

// Waits at most `limit` for `future`, in short slices, so that a task given
// up meanwhile stops waiting (and frees its thread) at once.
template <class T>
Waited wait_unless_given_up(std::future<T>& future, std::chrono::steady_clock::duration limit) {
    constexpr std::chrono::milliseconds kSlice{20};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stop_requested()) return Waited::GivenUp;
        const auto now = std::chrono::steady_clock::now();
        const auto slice = now >= until ? std::chrono::steady_clock::duration::zero()
                                        : std::min<std::chrono::steady_clock::duration>(until - now, kSlice);
        if (future.wait_for(slice) == std::future_status::ready) return Waited::Ready;
        if (now >= until) return Waited::TimedOut;
    }
}

// Runs `fn` with `flag` as the thread's stop flag, restoring the previous
// one afterwards (tasks may run nested work inline).
class StopScope {
public:
    explicit StopScope(StopFlag flag);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopFlag previous_;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, Error>> : std::true_type {};

template <class F>
using Returned = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;

template <class F>
using ResultOf =
    std::conditional_t<IsResult<Returned<F>>::value, Returned<F>, Result<Returned<F>>>;

// Writes the panic line (when `name` is not empty) and builds the error.
Error panic_error(std::string_view name, std::string_view what);
Error cancelled_error();
// Lets thread cancellation unwind instead of being swallowed as a panic.
void rethrow_if_forced_unwind();

template <class R, class F>
R invoke_catching(std::string_view name, F& fn) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            std::invoke(fn);
            return R{};
        } else {
            return R(std::invoke(fn));
        }
    } catch (const GivenUp& e) {
        return std::unexpected(Error{"cancelled", e.what()});
    } catch (const std::exception& e) {
        return std::unexpected(panic_error(name, e.what()));
    } catch (...) {
        rethrow_if_forced_unwind();
        return std::unexpected(panic_error(name, "unknown exception"));
    }
}

// The promise of one submitted task; fulfilled with "cancelled" when the
// task is dropped unrun, so that no waiter is left with a broken promise.
template <class R>
class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Completion(Completion&& o) noexcept
        : promise_(std::move(o.promise_)), armed_(std::exchange(o.armed_, false)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (armed_) promise_.set_value(R(std::unexpected(cancelled_error())));
    }

    std::future<R> get_future() { return promise_.get_future(); }
    void set(R result) {
        armed_ = false;
        promise_.set_value(std::move(result));
    }

private:
    std::promise<R> promise_;
    bool armed_ = true;
};

}  // namespace detail

// Runs `fn` on the pool; the future never throws (errors are values).
template <class F>
std::future<detail::ResultOf<F>> submit(Pool& pool, std::string name, F&& fn) {
    using R = detail::ResultOf<F>;
    detail::Completion<R> done;
    auto future = done.get_future();
    boost::asio::post(pool.executor(), [&pool, done = std::move(done), name = std::move(name),
                                        fn = std::decay_t<F>(std::forward<F>(fn))]() mutable {
        Pool::BusyMark busy(pool);
        done.set(detail::invoke_catching<R>(name, fn));
    });
    return future;
}

// Awaitable form for coroutines: runs `fn` on the pool and resumes the caller
// on its own executor, which is kept busy (work tracked) meanwhile.
template <class F>
boost::asio::awaitable<detail::ResultOf<F>> run(Pool& pool, std::string name, F fn) {
    using R = detail::ResultOf<F>;
    // Named, not a temporary inside the co_await expression: g++ 12
    // mishandles the lifetime of non-trivial temporaries there.
    auto initiation = [&pool, name = std::move(name), fn = std::move(fn)](auto handler) mutable {
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        // Cancelling the awaiting coroutine raises the task's flag; the
        // task still completes normally, so the slot is cleared (on the
        // caller's executor, where it is emitted) before resuming it.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([stop](boost::asio::cancellation_type) { stop->store(true, std::memory_order_relaxed); });
        boost::asio::post(pool.executor(), [&pool, handler = std::move(handler), home = std::move(home), slot,
                                            name = std::move(name), fn = std::move(fn), stop]() mutable {
            R result = [&] {
                Pool::BusyMark busy(pool);
                StopScope scope(stop);
                return detail::invoke_catching<R>(name, fn);
            }();
            boost::asio::post(home, [handler = std::move(handler), slot, result = std::move(result)]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(std::move(result));
            });
        });
    };
    R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
}

}  // namespace qvz::blocking
