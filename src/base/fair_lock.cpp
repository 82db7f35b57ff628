/*
 * Passes a lock between waiters through a queue of Waiter pointers, with all state guarded by m_.
 * held_ is true whenever the queue is not empty, because unlock clears it only when nobody waits.
 * A waiting thread sleeps on cv_ until its granted flag is set; a ticket waiter is called back
 * instead.
 */
#include "base/fair_lock.hpp"

#include <algorithm>

namespace qvz::fair_lock {

bool FairLock::try_lock() {
    std::lock_guard g(m_);
    if (held_ || !queue_.empty()) return false;
    held_ = true;
    return true;
}

void FairLock::lock() {
    std::unique_lock g(m_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return;
    }
    Waiter me;
    queue_.push_back(&me);
    // All waiting threads share cv_, so a grant can wake several; those whose own flag is still
    // unset go back to sleep.
    cv_.wait(g, [&] { return me.granted; });
}

bool FairLock::try_lock_until(Clock::time_point deadline) {
    std::unique_lock g(m_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return true;
    }
    Waiter me;
    queue_.push_back(&me);
    // The flag decides, not the clock: a grant made before this thread regains the mutex counts
    // even past the deadline.
    if (cv_.wait_until(g, deadline, [&] { return me.granted; })) return true;
    // Still queued (a grant would have set the flag under this mutex).
    queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
    return false;
}

void FairLock::unlock() {
    std::function<void()> notify;
    {
        std::lock_guard g(m_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        // The lock passes on without ever being free, so no newcomer slips in.
        Waiter* next = queue_.front();
        next->granted = true;
        queue_.pop_front();
        // Moved to a local because the ticket's holder may drop the granted waiter once the mutex
        // is free.
        if (next->on_grant) notify = std::move(next->on_grant);
        else cv_.notify_all();
    }
    // Runs without the mutex, so the callback may itself call unlock.
    if (notify) notify();
}

FairLock::Ticket FairLock::lock_or_enqueue(std::function<void()> on_grant) {
    std::lock_guard g(m_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return nullptr;
    }
    auto ticket = std::make_shared<Waiter>();
    ticket->on_grant = std::move(on_grant);
    queue_.push_back(ticket.get());
    return ticket;
}

bool FairLock::withdraw(const Ticket& ticket) {
    std::lock_guard g(m_);
    if (ticket->granted) return false;
    // The ticket must still be queued here, so a ticket is withdrawn at most once.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket.get()));
    return true;
}

size_t FairLock::waiting() const {
    std::lock_guard g(m_);
    return queue_.size();
}

bool FairLock::is_locked() const {
    std::lock_guard g(m_);
    return held_;
}

Guard try_acquire(FairLock& lock) { return lock.try_lock() ? Guard(lock, std::adopt_lock) : Guard(); }

Guard acquire(FairLock& lock) {
    lock.lock();
    return Guard(lock, std::adopt_lock);
}

Guard acquire_until(FairLock& lock, Clock::time_point deadline) {
    return lock.try_lock_until(deadline) ? Guard(lock, std::adopt_lock) : Guard();
}

}  // namespace qvz::fair_lock
