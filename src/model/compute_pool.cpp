#include "model/compute_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/env.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qvz::compute_pool {

size_t thread_budget() {
    env::NumberRules rules;
    rules.trim = true;
    uint64_t w = env::u64_setting("QVZ_ENCODE_WORKERS", 0, 1, std::numeric_limits<uint64_t>::max(),
                                  rules);
    if (w == 0) w = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<size_t>(w);
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Products of one pass follow each other within microseconds; a worker
// that spins this long before sleeping is still awake for the next one,
// while an idle pool costs nothing after that.
constexpr int kSpins = 4000;

class Pool {
public:
    // `late_start` holds each helper back until the pool has begun to stop
    // (a test of the slowest possible thread start).
    explicit Pool(size_t workers, bool late_start = false) {
        for (size_t i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this, late_start] {
                    if (late_start)
                        while (generation_.load() == 0) std::this_thread::yield();
                    work();
                });
            } catch (const std::system_error&) {
                break;  // fewer helpers; the caller still does every task
            }
        }
    }
    ~Pool() {
        stop_.store(true, std::memory_order_release);
        wake();
        for (std::thread& t : threads_) t.join();
    }

    void run(size_t threads, size_t tasks, void (*fn)(void*, size_t, size_t), void* ctx) {
        std::unique_lock busy(busy_, std::try_to_lock);
        const size_t helpers = std::min(threads - 1, threads_.size());
        if (!busy.owns_lock() || helpers == 0 || tasks < 2) {
            for (size_t t = 0; t < tasks; ++t) fn(ctx, t, 0);
            return;
        }
        fn_ = fn;
        ctx_ = ctx;
        tasks_ = tasks;
        next_.store(0, std::memory_order_relaxed);
        max_helpers_.store(std::min(helpers, tasks - 1), std::memory_order_relaxed);
        state_.store(kOpen, std::memory_order_release);
        wake();
        drain(0);
        // No helper joins after this; wait for those inside to finish.
        uint64_t s = state_.fetch_and(~kOpen, std::memory_order_acq_rel) & ~kOpen;
        for (int spin = 0; s != 0; ++spin) {
            if (spin < kSpins) {
                cpu_relax();
            } else {
                std::this_thread::yield();
            }
            s = state_.load(std::memory_order_acquire);
        }
    }

private:
    static constexpr uint64_t kOpen = uint64_t{1} << 63;

    // Sequentially consistent with the sleeper count: a worker either sees
    // the new generation before it sleeps or is counted and gets notified.
    void wake() {
        generation_.fetch_add(1);
        if (sleepers_.load() != 0) {
            { std::lock_guard lock(sleep_mutex_); }
            sleep_cv_.notify_all();
        }
    }

    void drain(size_t slot) {
        for (;;) {
            const size_t t = next_.fetch_add(1, std::memory_order_relaxed);
            if (t >= tasks_) return;
            fn_(ctx_, t, slot);
        }
    }

    void work() {
        uint32_t seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            uint32_t g = seen;
            for (int spin = 0; spin < kSpins && g == seen; ++spin) {
                cpu_relax();
                g = generation_.load(std::memory_order_acquire);
            }
            if (g == seen) {
                std::unique_lock lock(sleep_mutex_);
                sleepers_.fetch_add(1);
                // A helper that starts only after the pool began to stop has
                // already seen the last generation: the stop flag wakes it.
                sleep_cv_.wait(lock, [&] { return generation_.load() != seen || stop_.load(); });
                sleepers_.fetch_sub(1);
                g = generation_.load(std::memory_order_acquire);
            }
            seen = g;
            if (stop_.load(std::memory_order_acquire)) return;
            // Join the open job unless enough helpers already have.
            uint64_t s = state_.load(std::memory_order_acquire);
            bool joined = false;
            while ((s & kOpen) != 0 && (s & ~kOpen) < max_helpers_.load(std::memory_order_relaxed)) {
                if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) {
                    joined = true;
                    break;
                }
            }
            if (!joined) continue;
            drain(1 + (s & ~kOpen));
            state_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    std::mutex busy_;
    std::vector<std::thread> threads_;
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> stop_{false};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    std::atomic<size_t> sleepers_{0};
    // The open flag and the number of helpers inside the current job.
    std::atomic<uint64_t> state_{0};
    std::atomic<size_t> next_{0};
    void (*fn_)(void*, size_t, size_t) = nullptr;
    void* ctx_ = nullptr;
    size_t tasks_ = 0;
    std::atomic<size_t> max_helpers_{0};
};

Pool& shared_pool() {
    static Pool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

}  // namespace

bool stops_with_late_helpers_for_test() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done] {
        { Pool pool(2, true); }
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

void parallel_for_raw(size_t threads, size_t tasks, void (*fn)(void*, size_t, size_t), void* ctx) {
    if (threads <= 1 || tasks <= 1) {
        for (size_t t = 0; t < tasks; ++t) fn(ctx, t, 0);
        return;
    }
    shared_pool().run(threads, tasks, fn, ctx);
}

}  // namespace qvz::compute_pool
