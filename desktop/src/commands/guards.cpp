/*
 * Implements the limiter's token buckets, one per key, with the time passed in by the caller.
 */
#include "commands/guards.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/log.hpp"

namespace qvz::desktop_commands {

// A new key starts full, so a capacity of 20 allows 20 calls at once. At 100 tokens a second, an
// empty bucket asked after 5 ms holds 0.5 and refuses; 5 ms later it reaches 1.0 and allows.
bool RateLimiter::check_at(std::string_view key, Clock::time_point now) {
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end())
        it = buckets_
                 .emplace(std::string(key),
                          Bucket{refill_per_sec_, capacity_, static_cast<double>(capacity_), now})
                 .first;
    Bucket& b = it->second;
    double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
    b.last = now;
    b.tokens = std::min(b.tokens + elapsed * b.refill_per_sec, static_cast<double>(b.capacity));
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return false;
    }
    return true;
}

size_t RateLimiter::prune_idle_at(Clock::time_point now) {
    const size_t before = buckets_.size();
    std::erase_if(buckets_, [&](const auto& kv) {
        const auto last = kv.second.last;
        // Whole seconds are compared, so 299.9 s still keeps the bucket.
        return last <= now && std::chrono::duration_cast<std::chrono::seconds>(now - last).count() >= 300;
    });
    return before - buckets_.size();
}

}  // namespace qvz::desktop_commands
