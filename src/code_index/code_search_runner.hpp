#pragma once
// The one way to the installed code index: the search runner, the bounded
// statistics read and the installation of a freshly built index.
//
// The server holds one `CodeSearchSlot` (`ServerState::code_search`): a fair
// lock around the installed `CodeSearchBackend`. A run waits at most
// `lock_wait` for its turn (else busy), then hands the guard and the
// operation to a task on a thread of its own and waits at most `run` for it
// (else timeout). A task whose caller stopped waiting (the time-out, or the
// request given up) has its stop flag raised: the search ends at its next
// check and frees the lock; until then later runs answer busy after their
// wait instead of queueing behind it. An operation that throws is internal
// and leaves the lock free.
//
// The task gets a thread of its own, not a place on the blocking pool: the
// callers themselves wait on that pool, and a task queued behind the
// callers that wait for it could only time out. Runs between asking for the
// lock and the end of their task are capped; beyond the cap a run answers
// busy at once, so requests that gave up cannot pile up threads behind a
// long search.
//
// The `_async` forms are for coroutines: their waits for the lock and for
// the run hold no thread at all, so requests waiting behind a long search
// take nothing from the blocking pool; only the running search has a
// thread.
//
// Threading: any thread; the plain calls block their caller (at most the
// two limits). The `_async` forms run on a strand (as every request does).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/fair_lock.hpp"
#include "engine/manager.hpp"
#include "http/server_state.hpp"

namespace qvz::code_search_runner {

enum class SearchRunError { busy, timeout, internal };

struct RunLimits {
    std::chrono::milliseconds lock_wait{2000};
    std::chrono::milliseconds run{15000};
};

namespace detail {
// Takes a place among the capped runs; false when every place is taken.
bool enter_run();
void leave_run();
// Starts `work` on a detached thread; false when no thread could be made.
bool start_detached(std::function<void()> work);
// Test seam: QVZ_TEST_CODE_SEARCH_DELAY_MS lengthens every run (lock held),
// so black-box tests can meet a busy index.
void test_search_delay();
}  // namespace detail

namespace detail {

// A one-shot wake-up of a coroutine from any thread. The waking side holds
// only a `Waker`, which reaches the waiter's executor while the `Signal`
// lives and nothing of it afterwards: a thread outside the context (a run
// that outlives the request that started it, the thread that hands on the
// lock) may keep its `Waker` past the wait and past the context's end.
class Signal {
    struct State;

public:
    class Waker {
    public:
        // Any thread; what was written before it is seen after the wait.
        // Once the Signal is gone it only marks the state.
        void fire() const;

    private:
        friend class Signal;
        explicit Waker(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // On the waiter's executor (a strand), which it keeps until destroyed.
    explicit Signal(boost::asio::any_io_executor ex);
    // Later fires post nothing; on the waiter's executor, or while its
    // context is being destroyed.
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Waker waker() const { return Waker(state_); }
    // True when fired before `deadline` (false too when the waiting
    // coroutine is cancelled first).
    boost::asio::awaitable<bool> wait_until(fair_lock::Clock::time_point deadline);

private:
    bool fired() const;

    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<State> state_;
};

// Waits for the lock until `deadline`, holding no thread; empty on time-out.
boost::asio::awaitable<fair_lock::Guard> acquire_until_async(fair_lock::FairLock& lock,
                                                            fair_lock::Clock::time_point deadline);

// Runs `op` under `guard` on a thread of its own, with `stop` as its stop
// flag, and hands the outcome to `done` once the lock is free again; false
// when no thread could be made (the lock is then free and the run left).
template <class R>
bool launch(const server_state::CodeSearchSlot& slot, std::function<R(manager::CodeSearchBackend&)> op,
            fair_lock::Guard guard, blocking::StopFlag stop,
            std::function<void(std::expected<R, SearchRunError>)> done) {
    struct Task {
        server_state::CodeSearchSlot slot;
        std::function<R(manager::CodeSearchBackend&)> op;
        fair_lock::Guard guard;
        std::function<void(std::expected<R, SearchRunError>)> done;
    };
    auto task = std::make_shared<Task>(Task{slot, std::move(op), std::move(guard), std::move(done)});
    const bool started = start_detached([task, stop = std::move(stop)] {
        std::expected<R, SearchRunError> out = std::unexpected(SearchRunError::internal);
        try {
            blocking::StopScope scope(stop);
            test_search_delay();
            if (task->slot->backend) {
                out = task->op(*task->slot->backend);
            } else {
                auto empty = manager::new_code_search_engine();
                out = task->op(*empty);
            }
        } catch (...) {
            // Answered as internal; the server keeps running.
        }
        // The lock is free before the caller hears of the end, so that its
        // next run finds it free.
        task->guard.unlock();
        task->op = nullptr;
        leave_run();
        task->done(std::move(out));
    });
    if (!started) {
        task->guard.unlock();
        leave_run();
    }
    return started;
}

}  // namespace detail

// Runs `op` on the installed backend (an empty engine when none is), under
// the slot's lock, within the two limits.
template <class R>
std::expected<R, SearchRunError> run_on_code_search(const server_state::CodeSearchSlot& slot,
                                                    std::function<R(manager::CodeSearchBackend&)> op,
                                                    RunLimits limits = {}) {
    const auto lock_deadline = fair_lock::Clock::now() + limits.lock_wait;
    if (!slot || !detail::enter_run()) return std::unexpected(SearchRunError::busy);
    fair_lock::Guard guard = fair_lock::acquire_until(slot->lock, lock_deadline);
    if (!guard) {
        detail::leave_run();
        return std::unexpected(SearchRunError::busy);
    }
    auto answer = std::make_shared<std::promise<std::expected<R, SearchRunError>>>();
    std::future<std::expected<R, SearchRunError>> future = answer->get_future();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (!detail::launch<R>(slot, std::move(op), std::move(guard), stop,
                           [answer](std::expected<R, SearchRunError> out) { answer->set_value(std::move(out)); }))
        return std::unexpected(SearchRunError::internal);
    if (blocking::wait_unless_given_up(future, limits.run) != blocking::Waited::Ready) {
        stop->store(true);
        return std::unexpected(SearchRunError::timeout);
    }
    return future.get();
}

// The same for a coroutine: nothing but the run itself holds a thread.
template <class R>
boost::asio::awaitable<std::expected<R, SearchRunError>> run_on_code_search_async(
    server_state::CodeSearchSlot slot, std::function<R(manager::CodeSearchBackend&)> op, RunLimits limits = {}) {
    const auto lock_deadline = fair_lock::Clock::now() + limits.lock_wait;
    if (!slot || !detail::enter_run()) co_return std::unexpected(SearchRunError::busy);
    fair_lock::Guard guard = co_await detail::acquire_until_async(slot->lock, lock_deadline);
    if (!guard) {
        detail::leave_run();
        co_return std::unexpected(SearchRunError::busy);
    }
    // The run's thread holds only the waker and the outcome's box: it may
    // end long after this frame (a time-out, a server that stops).
    detail::Signal signal(co_await boost::asio::this_coro::executor);
    auto out = std::make_shared<std::optional<std::expected<R, SearchRunError>>>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (!detail::launch<R>(slot, std::move(op), std::move(guard), stop,
                           [waker = signal.waker(), out](std::expected<R, SearchRunError> r) {
                               *out = std::move(r);
                               waker.fire();
                           }))
        co_return std::unexpected(SearchRunError::internal);
    if (!co_await signal.wait_until(fair_lock::Clock::now() + limits.run)) {
        stop->store(true);
        co_return std::unexpected(SearchRunError::timeout);
    }
    co_return std::move(**out);
}

// `search_batch` of the terms through the runner.
std::expected<manager::CodeSearchResult, SearchRunError> search_code_index(const server_state::CodeSearchSlot& slot,
                                                                           std::vector<std::string> terms,
                                                                           uint64_t top_k, RunLimits limits = {});

// The backend's statistics, read by the caller under the lock when it gets
// the lock within `wait`.
std::optional<manager::CodeIndexStats> stats_within(const server_state::CodeSearchSlot& slot,
                                                     std::chrono::milliseconds wait);
boost::asio::awaitable<std::optional<manager::CodeIndexStats>> stats_within_async(server_state::CodeSearchSlot slot,
                                                                                std::chrono::milliseconds wait);

// Walks `src_dir` into a new engine and, when the walk succeeds, swaps it
// into the slot (waiting for the lock without limit; the old engine is
// dropped). The statistics of the new engine, or the walk's failure text;
// on failure the slot keeps its engine. Test seam: QVZ_TEST_CODE_INDEX_DELAY_MS
// holds the pass back before the walk.
std::expected<manager::CodeIndexStats, std::string> index_project(const server_state::CodeSearchSlot& slot,
                                                                  const std::string& src_dir);

}  // namespace qvz::code_search_runner
