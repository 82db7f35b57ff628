#pragma once
// A small fork-join pool for splitting one large computation (a matrix
// product of a single text's forward pass) across idle cores. The caller
// always takes part, so a job with one thread, or one that finds the pool
// busy with another job, simply runs on the calling thread.
//
// Threading: `parallel_for` may be called from any number of threads; only
// one job at a time gets the pool's workers, the others run alone.
#include <cstddef>
#include <type_traits>

namespace qvz::compute_pool {

// How many threads encoding may use at once: `QVZ_ENCODE_WORKERS` (trimmed,
// not 0), else the hardware thread count. Read on every call.
size_t thread_budget();

// Runs `fn(task, slot)` for every task in [0, tasks) on at most `threads`
// threads, the caller included, and returns when all are done. `slot` is
// below `threads` and unique among the threads running at once, so a task
// may use per-slot scratch.
void parallel_for_raw(size_t threads, size_t tasks, void (*fn)(void*, size_t, size_t), void* ctx);

// For tests: a pool whose helpers start only once it has begun to stop is
// torn down within a minute (its helpers must not sleep through the stop).
bool stops_with_late_helpers_for_test();

template <class F>
void parallel_for(size_t threads, size_t tasks, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    parallel_for_raw(
        threads, tasks,
        [](void* ctx, size_t task, size_t slot) { (*static_cast<Fn*>(ctx))(task, slot); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace qvz::compute_pool
