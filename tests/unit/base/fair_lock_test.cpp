// The fair lock: waiters in arrival order, no overtaking by newcomers, a
// waiter that gives up leaves the queue, and a guard released elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fair_lock.hpp"
#include "test_support.hpp"

using namespace qvz;
using namespace std::chrono_literals;

namespace {

void wait_for_waiters(const fair_lock::FairLock& lock, size_t n) {
    qvz::test::eventually([&] { return lock.waiting() >= n; });
    ASSERT_EQ(lock.waiting(), n);
}

}  // namespace

TEST(FairLock, ServesWaitersInArrivalOrder) {
    fair_lock::FairLock lock;
    fair_lock::Guard held = fair_lock::acquire(lock);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            fair_lock::Guard g = i % 2 ? fair_lock::acquire(lock) : fair_lock::acquire_until(lock, fair_lock::Clock::now() + 10s);
            ASSERT_TRUE(g);
            std::lock_guard l(m);
            order.push_back(i);
        });
        wait_for_waiters(lock, static_cast<size_t>(i) + 1);
    }
    // The queue is not overtaken by a newcomer.
    EXPECT_FALSE(fair_lock::try_acquire(lock));
    // Released on another thread than the one that took it.
    std::thread([g = std::move(held)]() mutable { g.unlock(); }).join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(lock.is_locked());
}

TEST(FairLock, AWaiterThatGivesUpLeavesTheQueue) {
    fair_lock::FairLock lock;
    fair_lock::Guard held = fair_lock::acquire(lock);
    const auto start = fair_lock::Clock::now();
    EXPECT_FALSE(fair_lock::acquire_until(lock, start + 50ms));
    EXPECT_GE(fair_lock::Clock::now() - start, 50ms);
    EXPECT_EQ(lock.waiting(), 0u);
    held.unlock();
    // Free again at once, for anyone.
    EXPECT_TRUE(fair_lock::try_acquire(lock));
}
