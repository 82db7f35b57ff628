#pragma once
// Splitting one large, evenly divisible job (a whole store's records) over a
// few threads for the time of one call. For work done once per load, where
// the caller waits for the result anyway: no pool, the threads live for the
// call only.
//
// Threading: `body` is called concurrently on disjoint ranges and must only
// touch what its range owns; the call returns after every range is done.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qvz::parallel {

// Calls `body(begin, end)` over consecutive ranges covering [0, count): one
// range on the calling thread when the job is small, otherwise up to
// `max_workers` ranges (never more than the processors), each at least
// `min_per_worker` long, all but the first on threads of their own. A range
// whose thread cannot be created runs on the calling thread.
template <class Body>
void for_ranges(size_t count, size_t min_per_worker, size_t max_workers, Body&& body) {
    const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t workers =
        std::min({hw, std::max<size_t>(1, max_workers), count / std::max<size_t>(1, min_per_worker)});
    if (workers <= 1) {
        body(size_t{0}, count);
        return;
    }
    const size_t chunk = (count + workers - 1) / workers;
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
        const size_t begin = std::min(count, w * chunk);
        const size_t end = std::min(count, begin + chunk);
        try {
            threads.emplace_back([&body, begin, end] { body(begin, end); });
        } catch (const std::system_error&) {
            body(begin, end);
        }
    }
    body(size_t{0}, std::min(count, chunk));
    for (std::thread& t : threads) t.join();
}

// Calls `body(begin, end)` over consecutive chunks of `chunk` items covering
// [0, count), handed out one at a time to up to `max_workers` threads (the
// calling thread among them) as each finishes its last. On a busy machine a
// thread that loses its processor then delays only its own chunk, not a
// fixed share of the whole job as with `for_ranges`. Chunks may run in any
// order; a caller that needs their order keys its results by `begin`.
template <class Body>
void for_chunks(size_t count, size_t chunk, size_t max_workers, Body&& body) {
    chunk = std::max<size_t>(1, chunk);
    const size_t chunks = (count + chunk - 1) / chunk;
    const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t workers = std::min({hw, std::max<size_t>(1, max_workers), chunks});
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1))
            body(c * chunk, std::min(count, (c + 1) * chunk));
    };
    std::vector<std::thread> threads;
    if (workers > 1) threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(drain);
        } catch (const std::system_error&) {
            break;
        }
    }
    drain();
    for (std::thread& t : threads) t.join();
}

}  // namespace qvz::parallel
