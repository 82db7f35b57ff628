#pragma once
// A counting semaphore for coroutines: `acquire` waits without blocking the
// thread, in arrival order, without a time limit. A released slot is handed
// straight to the oldest waiter, so later arrivals cannot overtake it. A
// cancelled wait (its client went away) leaves the queue and throws.
//
// Threading: any coroutine may acquire, on a serialising executor (a strand
// or a one-thread context), since the grant is a cancel posted to it; the permit may be
// released from any thread. A waiter is resumed on its own executor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace qvz::http {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
    // Releases its slot when destroyed.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::move(o.owner_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }
        void reset() {
            if (owner_) std::exchange(owner_, nullptr)->release();
        }

    private:
        std::shared_ptr<AsyncSemaphore> owner_;
    };

    explicit AsyncSemaphore(size_t slots) : free_(slots) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    boost::asio::awaitable<Permit> acquire();
    size_t available() const;
    size_t waiting() const;

private:
    struct Waiter {
        std::shared_ptr<boost::asio::steady_timer> timer;
        bool granted = false;
    };
    void release();
    void abandon(const std::shared_ptr<Waiter>& w);

    mutable std::mutex m_;
    size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qvz::http
