/*
 * Each awaitable function first tries the lock on the calling thread and returns the guard if
 * granted. Otherwise it moves the timed wait into a pool task and suspends until the result comes
 * back. Failed attempts yield an empty guard, which callers must test for.
 */
#include "base/async_lock.hpp"

#include <string>

namespace qvz::async_lock {

namespace asio = boost::asio;

sync::MeasuredRead try_read(sync::RwLock& lock, sync::LockOp op) {
    sync::ReadGuard g = sync::try_read(lock, sync::site_of(op));
    if (!g) return {};
    return sync::MeasuredRead(std::move(g), op);
}

sync::MeasuredWrite try_write(sync::RwLock& lock, sync::LockOp op) {
    sync::WriteGuard g = sync::try_write(lock, sync::site_of(op));
    if (!g) return {};
    return sync::MeasuredWrite(std::move(g), op);
}

asio::awaitable<sync::MeasuredWrite> write(sync::RwLock& lock, blocking::Pool& pool, sync::LockOp op,
                                           sync::Clock::duration timeout, sync::WaitRecord wait) {
    if (sync::MeasuredWrite g = try_write(lock, op)) co_return g;
    // Named, not temporaries inside the co_await expression: g++ 12
    // mishandles the lifetime of non-trivial temporaries there.
    auto task = [&lock, op, timeout, wait] { return sync::write_measured_for(lock, op, timeout, wait); };
    // Left empty, so an exception during the wait writes no panic line.
    std::string name;
    auto r = co_await blocking::run(pool, std::move(name), std::move(task));
    // An error here means the task threw or never ran; the caller gets the same empty guard for
    // both.
    if (!r) co_return sync::MeasuredWrite{};
    co_return std::move(*r);
}

asio::awaitable<sync::MeasuredRead> read(sync::RwLock& lock, blocking::Pool& pool, sync::LockOp op,
                                         sync::Clock::duration timeout, sync::WaitRecord wait) {
    if (sync::MeasuredRead g = try_read(lock, op)) co_return g;
    // The task keeps a reference to lock, and timeout does not count time spent queued for a pool
    // thread.
    auto task = [&lock, op, timeout, wait] { return sync::read_measured_for(lock, op, timeout, wait); };
    std::string name;
    auto r = co_await blocking::run(pool, std::move(name), std::move(task));
    if (!r) co_return sync::MeasuredRead{};
    co_return std::move(*r);
}

}  // namespace qvz::async_lock
