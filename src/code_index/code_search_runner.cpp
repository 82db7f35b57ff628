#include "code_index/code_search_runner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "base/env.hpp"
#include "code_index/project_walk.hpp"

namespace qvz::code_search_runner {

namespace {

// Well above the searches the blocking pool runs side by side.
size_t run_cap() {
    static const size_t cap = std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
    return cap;
}

std::atomic<size_t> g_runs{0};

void sleep_for_env(const char* name) {
    if (auto v = env::get(name))
        if (auto ms = env::parse_u64(*v); ms && *ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

}  // namespace

namespace detail {

bool enter_run() {
    if (g_runs.fetch_add(1) >= run_cap()) {
        g_runs.fetch_sub(1);
        return false;
    }
    return true;
}

void leave_run() { g_runs.fetch_sub(1); }

void test_search_delay() { sleep_for_env("QVZ_TEST_CODE_SEARCH_DELAY_MS"); }

struct Signal::State {
    std::mutex m;
    bool fired = false;
    // The waiter's executor, held while its Signal lives. A fire posts to it
    // and drops it under the mutex, so the Signal's end (and so the
    // context's) waits for a post under way, and the last reference to the
    // executor (a strand's state) stays with the waiter's side.
    boost::asio::any_io_executor target;
    // Weak: a wake-up left queued must not keep the timer, nor run on a
    // Signal that is gone.
    std::weak_ptr<boost::asio::steady_timer> timer;
};

Signal::Signal(boost::asio::any_io_executor ex)
    : timer_(std::make_shared<boost::asio::steady_timer>(ex)), state_(std::make_shared<State>()) {
    state_->target = std::move(ex);
    state_->timer = timer_;
}

Signal::~Signal() {
    std::lock_guard g(state_->m);
    state_->target = nullptr;
}

void Signal::Waker::fire() const {
    std::lock_guard g(state_->m);
    state_->fired = true;
    if (!state_->target) return;
    // On the waiter's executor (a strand): the wait is either not begun, and
    // then sees the flag, or is pending and ends here.
    boost::asio::post(state_->target, [timer = state_->timer] {
        if (auto t = timer.lock()) t->cancel();
    });
    state_->target = nullptr;
}

bool Signal::fired() const {
    std::lock_guard g(state_->m);
    return state_->fired;
}

boost::asio::awaitable<bool> Signal::wait_until(fair_lock::Clock::time_point deadline) {
    timer_->expires_at(deadline);
    while (!fired()) {
        boost::system::error_code ec;
        co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!ec) break;  // the deadline
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
            break;
    }
    co_return fired();
}

boost::asio::awaitable<fair_lock::Guard> acquire_until_async(fair_lock::FairLock& lock,
                                                            fair_lock::Clock::time_point deadline) {
    Signal signal(co_await boost::asio::this_coro::executor);
    fair_lock::FairLock::Ticket ticket = lock.lock_or_enqueue([waker = signal.waker()] { waker.fire(); });
    if (!ticket) co_return fair_lock::Guard(lock, std::adopt_lock);
    // A frame destroyed while it waits (its context ends with the server)
    // leaves the queue, or hands on the lock granted to it meanwhile: the
    // queue must not keep a waiter that is gone.
    struct Leave {
        fair_lock::FairLock& lock;
        fair_lock::FairLock::Ticket& ticket;
        ~Leave() {
            if (ticket && !lock.withdraw(ticket)) lock.unlock();
        }
    } leave{lock, ticket};
    co_await signal.wait_until(deadline);
    // A grant that came with the deadline still counts: the lock is ours.
    const bool withdrawn = lock.withdraw(std::exchange(ticket, nullptr));
    if (withdrawn) co_return fair_lock::Guard();
    co_return fair_lock::Guard(lock, std::adopt_lock);
}

bool start_detached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace detail

std::expected<manager::CodeSearchResult, SearchRunError> search_code_index(const server_state::CodeSearchSlot& slot,
                                                                           std::vector<std::string> terms,
                                                                           uint64_t top_k, RunLimits limits) {
    return run_on_code_search<manager::CodeSearchResult>(
        slot,
        [terms = std::move(terms), top_k](manager::CodeSearchBackend& backend) {
            return backend.search_batch(terms, top_k);
        },
        limits);
}

std::optional<manager::CodeIndexStats> stats_within(const server_state::CodeSearchSlot& slot,
                                                     std::chrono::milliseconds wait) {
    if (!slot) return manager::CodeIndexStats{};
    fair_lock::Guard guard = fair_lock::acquire_until(slot->lock, fair_lock::Clock::now() + wait);
    if (!guard) return std::nullopt;
    if (!slot->backend) return manager::CodeIndexStats{};
    return slot->backend->stats();
}

boost::asio::awaitable<std::optional<manager::CodeIndexStats>> stats_within_async(server_state::CodeSearchSlot slot,
                                                                                std::chrono::milliseconds wait) {
    if (!slot) co_return manager::CodeIndexStats{};
    fair_lock::Guard guard = co_await detail::acquire_until_async(slot->lock, fair_lock::Clock::now() + wait);
    if (!guard) co_return std::nullopt;
    if (!slot->backend) co_return manager::CodeIndexStats{};
    co_return slot->backend->stats();
}

std::expected<manager::CodeIndexStats, std::string> index_project(const server_state::CodeSearchSlot& slot,
                                                                  const std::string& src_dir) {
    sleep_for_env("QVZ_TEST_CODE_INDEX_DELAY_MS");
    std::shared_ptr<manager::CodeSearchEngine> engine = manager::new_code_search_engine();
    auto walked = project_walk::walk_and_index_project(*engine, src_dir);
    if (!walked) return std::unexpected(walked.error());
    manager::CodeIndexStats stats = engine->stats();
    std::shared_ptr<manager::CodeSearchBackend> previous = std::move(engine);
    {
        fair_lock::Guard guard = fair_lock::acquire(slot->lock);
        std::swap(slot->backend, previous);
    }
    // The old engine goes here, after the lock is released.
    previous.reset();
    return stats;
}

}  // namespace qvz::code_search_runner
