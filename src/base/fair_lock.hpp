#pragma once
// A mutual-exclusion lock that serves its waiters in arrival order and has
// no owner thread: the guard may travel to another thread (a task that
// outlives the request that started it) and release the lock there.
//
// Fairness: a waiter that gives up at its deadline leaves the queue; an
// unlock hands the lock straight to the oldest waiter still queued, so a
// newcomer's `try_lock` never overtakes the queue.
//
// Threading: every member may be called from any thread. Not re-entrant.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace qvz::fair_lock {

using Clock = std::chrono::steady_clock;

class FairLock {
public:
    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Succeeds only when the lock is free and nobody waits for it.
    bool try_lock();
    // Waits for its turn without limit.
    void lock();
    // Waits for its turn until `deadline`; false (and out of the queue) then.
    bool try_lock_until(Clock::time_point deadline);
    // Hands the lock to the oldest waiter, or frees it.
    void unlock();

    // A waiter that holds no thread while it waits.
    struct Waiter {
        bool granted = false;
        // Set for a waiter that holds no thread; called once the lock is its.
        std::function<void()> on_grant;
    };
    using Ticket = std::shared_ptr<Waiter>;
    // Takes the lock when it is free and nobody waits (null then); else
    // queues a waiter told by `on_grant`, called on the thread that hands
    // the lock over, outside this lock's mutex. The ticket must be kept
    // until it is granted or withdrawn.
    Ticket lock_or_enqueue(std::function<void()> on_grant);
    // Leaves the queue (true), or false when the lock was granted first:
    // the caller then holds it.
    bool withdraw(const Ticket& ticket);

    // Momentary numbers, for diagnostics and tests.
    size_t waiting() const;
    bool is_locked() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::list<Waiter*> queue_;
};

// Holds the lock until destroyed or released; movable to any thread.
class Guard {
public:
    Guard() = default;
    Guard(FairLock& lock, std::adopt_lock_t) : lock_(&lock) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
        if (this != &o) {
            unlock();
            lock_ = std::exchange(o.lock_, nullptr);
        }
        return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock() {
        if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
    }

private:
    FairLock* lock_ = nullptr;
};

// The forms that may fail give an empty guard.
Guard try_acquire(FairLock& lock);
Guard acquire(FairLock& lock);
Guard acquire_until(FairLock& lock, Clock::time_point deadline);

}  // namespace qvz::fair_lock
