#pragma once
// Awaitable acquisition of the process's reader-writer locks
// (`sync::RwLock`) from request coroutines, without ever blocking an I/O
// thread: the lock is tried at once, and only when it is taken does the wait
// move to the blocking pool, where a waiting writer registers with the lock
// as any other (so the lock's arrival order holds for coroutines too).
// The guard that comes back may be released on any thread.
//
// Threading: any coroutine; the pool must outlive the call.
#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "base/sync.hpp"

namespace qvz::async_lock {

// The write side, timed under `op`; empty (and a time-out counted for the
// site) when not granted within `timeout`.
boost::asio::awaitable<sync::MeasuredWrite> write(sync::RwLock& lock, blocking::Pool& pool, sync::LockOp op,
                                                  sync::Clock::duration timeout,
                                                  sync::WaitRecord wait = sync::WaitRecord::Record);
// The read side, likewise.
boost::asio::awaitable<sync::MeasuredRead> read(sync::RwLock& lock, blocking::Pool& pool, sync::LockOp op,
                                                sync::Clock::duration timeout,
                                                sync::WaitRecord wait = sync::WaitRecord::Skip);

// A non-waiting attempt at the read side, timed under `op`; empty while a
// writer holds or waits for the lock.
sync::MeasuredRead try_read(sync::RwLock& lock, sync::LockOp op);
sync::MeasuredWrite try_write(sync::RwLock& lock, sync::LockOp op);

}  // namespace qvz::async_lock
