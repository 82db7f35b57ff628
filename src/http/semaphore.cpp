#include "http/semaphore.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qvz::http {

namespace asio = boost::asio;

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lk(m_);
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            co_return Permit(shared_from_this());
        }
        w = std::make_shared<Waiter>();
        w->timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        waiters_.push_back(w);
    }
    // The grant arrives as a cancel posted to our own executor, so it cannot
    // run before this wait has begun on a serialising executor; the flag,
    // read under the lock, tells a grant from any other wake-up.
    for (;;) {
        {
            std::lock_guard lk(m_);
            if (w->granted) break;
        }
        boost::system::error_code ec;
        try {
            co_await w->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            // The waiter was cancelled (its client went away): it leaves the
            // queue, and a slot granted to it meanwhile goes to the next.
            abandon(w);
            throw;
        }
    }
    co_return Permit(shared_from_this());
}

void AsyncSemaphore::abandon(const std::shared_ptr<Waiter>& w) {
    {
        std::lock_guard lk(m_);
        if (!w->granted) {
            std::erase(waiters_, w);
            return;
        }
    }
    release();
}

void AsyncSemaphore::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lk(m_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
    }
    auto timer = next->timer;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

size_t AsyncSemaphore::available() const {
    std::lock_guard lk(m_);
    return free_;
}

size_t AsyncSemaphore::waiting() const {
    std::lock_guard lk(m_);
    return waiters_.size();
}

}  // namespace qvz::http
