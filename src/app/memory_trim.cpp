#include "app/memory_trim.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>

namespace qvz::memory_trim {

void trim_all_arenas() { ::malloc_trim(0); }

Trimmer::Trimmer(request_activity::Activity& activity, Policy policy, Hooks hooks)
    : activity_(activity),
      policy_(policy),
      hooks_(std::move(hooks)),
      last_trim_(Clock::now()),
      started_at_last_trim_(activity.started()) {
    // Last: the thread reads every member above.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Trimmer::~Trimmer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void Trimmer::run(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!stop.stop_requested()) {
        cv.wait_for(lk, stop, policy_.poll, [] { return false; });
        if (stop.stop_requested()) break;
        check(Clock::now());
        checks_.fetch_add(1);
    }
}

bool Trimmer::check(Clock::time_point now) {
    const Clock::duration since = now - last_trim_;
    const bool requests_came = activity_.started() != started_at_last_trim_ || activity_.in_flight() != 0;
    if (since < (requests_came ? policy_.min_gap : policy_.idle_gap)) return false;
    if (!activity_.quiet_for(policy_.quiet, now) && since < policy_.max_gap) {
        deferred_.fetch_add(1);
        return false;
    }
    // Even when forced, not beside a store write: a remember that allocates
    // while the trim holds its arena would keep every other caller waiting.
    if (hooks_.store_writer_busy && hooks_.store_writer_busy()) {
        deferred_.fetch_add(1);
        return false;
    }
    // Read before the trim: a request begun during it counts for the next.
    started_at_last_trim_ = activity_.started();
    if (hooks_.trim) hooks_.trim();
    last_trim_ = Clock::now();
    trims_.fetch_add(1);
    return true;
}

}  // namespace qvz::memory_trim
