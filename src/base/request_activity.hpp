#pragma once
// Counts the requests a server is answering, so that background work that
// would slow them (handing freed memory back to the system locks every
// allocator arena while it runs) can wait for a quiet moment.
//
// A `Scope` lives as long as one request: from its arrival (before it
// waits for a slot) to its answer. The server's transports (the HTTP router,
// the stdio loop) open one per request on the process-wide `Activity`;
// tests build their own.
//
// Threading: every member may be called from any thread at any time; a
// reading is momentary.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvz::request_activity {

using Clock = std::chrono::steady_clock;

class Activity {
public:
    Activity();
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    void begin();
    void end();

    uint64_t in_flight() const { return in_flight_.load(); }
    // Requests begun so far; tells whether any came since an earlier reading.
    uint64_t started() const { return started_.load(std::memory_order_relaxed); }
    // No request in flight, and none began or ended within `quiet` of `now`.
    bool quiet_for(Clock::duration quiet, Clock::time_point now) const;

private:
    void stamp();

    std::atomic<uint64_t> in_flight_{0};
    std::atomic<uint64_t> started_{0};
    std::atomic<Clock::rep> last_change_;
};

// The one the server's transports report to.
Activity& process();

class Scope {
public:
    explicit Scope(Activity& activity = process()) : activity_(activity) { activity_.begin(); }
    ~Scope() { activity_.end(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Activity& activity_;
};

}  // namespace qvz::request_activity
