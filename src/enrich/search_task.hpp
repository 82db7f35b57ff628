#pragma once
// How the enrich and explore routes run their store work: on the blocking
// pool, awaited together with a time limit, and only while a search slot is
// free. A task that outlives its limit keeps running until it notices its
// cancel flag, and keeps its slot until then, so that timed-out searches
// cannot pile up on the pool and the store lock; once every slot is taken,
// further requests are refused at once instead of queueing behind them.
//
// Threading: `SearchSlots` is shared by every request of both routes and
// may be used from any thread; `run_with_limit` runs on an I/O thread.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/blocking.hpp"

namespace qvz::search_task {

class SearchSlots;

// One taken slot; given back when destroyed.
class SearchSlot {
public:
    SearchSlot() = default;
    explicit SearchSlot(std::shared_ptr<SearchSlots> owner) : owner_(std::move(owner)) {}
    SearchSlot(SearchSlot&& o) noexcept = default;
    SearchSlot& operator=(SearchSlot&& o) noexcept;
    SearchSlot(const SearchSlot&) = delete;
    SearchSlot& operator=(const SearchSlot&) = delete;
    ~SearchSlot() { release(); }
    void release();

private:
    std::shared_ptr<SearchSlots> owner_;
};

class SearchSlots : public std::enable_shared_from_this<SearchSlots> {
public:
    explicit SearchSlots(size_t capacity) : capacity_(capacity) {}
    // A slot, or nullopt when all are taken.
    std::optional<SearchSlot> try_acquire();
    size_t in_use() const { return used_.load(); }
    size_t capacity() const { return capacity_; }

private:
    friend class SearchSlot;
    const size_t capacity_;
    std::atomic<size_t> used_{0};
};

// max(16, 2 × logical processors).
size_t default_search_capacity();

// Runs `fn` on `pool` and waits for it at most `limit`; nullopt when the
// limit passed first (the task goes on; its result is then dropped).
template <class F>
boost::asio::awaitable<std::optional<blocking::detail::ResultOf<F>>> run_with_limit(
    std::shared_ptr<blocking::Pool> pool, F fn, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using Outcome = blocking::detail::ResultOf<F>;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    auto outcome = std::make_shared<std::optional<Outcome>>();
    // A child coroutine awaits the task, so that the timer can answer
    // without waiting for it. At the limit, or when the request is given
    // up, the child is cancelled: the task's stop flag goes up.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        ex,
        [pool, fn = std::move(fn)]() mutable -> asio::awaitable<Outcome> {
            co_return co_await blocking::run(*pool, std::string(), std::move(fn));
        },
        // The signal lives as long as the child may still use its slot.
        asio::bind_cancellation_slot(stop->slot(), [timer, outcome, stop](std::exception_ptr e, Outcome r) {
            *outcome = e ? Outcome(std::unexpected(Error{"panic", "unknown exception"})) : std::move(r);
            timer->cancel();
        }));
    while (!*outcome) {
        // Asked before each wait: a wait begun after the cancel would throw.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the limit passed
    }
    if (!*outcome) {
        stop->emit(asio::cancellation_type::terminal);
        co_return std::nullopt;
    }
    co_return std::move(**outcome);
}

}  // namespace qvz::search_task
