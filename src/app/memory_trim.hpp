#pragma once
// Hands the allocator's freed memory back to the system now and then, at
// moments when it slows no request.
//
// Recalls and writes leave freed blocks in the arenas of the threads that
// served them, which the allocator keeps resident; left alone, a server of
// 100k memories grew by two thirds within a few hundred calls. The trim
// that returns them locks each arena while it walks it (tenths of a second
// at a few hundred thousand memories), so a request that allocates
// meanwhile waits, and a remember waits while holding the store's write
// lock. The trim therefore waits for a quiet moment: no request in flight
// and none begun for a while, no writer at the store. A server that is
// never quiet is still trimmed now and then (it then only avoids a store
// writer).
//
// Threading: the `Trimmer` runs one thread of its own, started by the
// constructor and stopped (after a trim under way) by the destructor; its
// hooks run on that thread. The counters may be read from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/request_activity.hpp"

namespace qvz::memory_trim {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Policy {
    Clock::duration poll = 250ms;
    // How long no request may have begun or ended before a trim.
    Clock::duration quiet = 1500ms;
    // Between trims once requests came since the last one.
    Clock::duration min_gap = 10s;
    // Between trims without requests: background work (flushes, the
    // semantic index) frees memory too, but far less.
    Clock::duration idle_gap = 180s;
    // A server that stays busy is trimmed this often anyway.
    Clock::duration max_gap = 180s;
};

struct Hooks {
    std::function<void()> trim;
    // Momentary: a writer holds the store or waits for it. Empty: never.
    std::function<bool()> store_writer_busy;
};

// The system's trim of every arena.
void trim_all_arenas();

class Trimmer {
public:
    Trimmer(request_activity::Activity& activity, Policy policy, Hooks hooks);
    ~Trimmer();
    Trimmer(const Trimmer&) = delete;
    Trimmer& operator=(const Trimmer&) = delete;

    uint64_t checks() const { return checks_.load(); }
    uint64_t trims() const { return trims_.load(); }
    // Checks at which a trim was due but put off (requests or a writer).
    uint64_t deferred() const { return deferred_.load(); }

private:
    void run(std::stop_token stop);
    bool check(Clock::time_point now);

    request_activity::Activity& activity_;
    Policy policy_;
    Hooks hooks_;
    Clock::time_point last_trim_;
    uint64_t started_at_last_trim_;
    std::atomic<uint64_t> checks_{0};
    std::atomic<uint64_t> trims_{0};
    std::atomic<uint64_t> deferred_{0};
    std::jthread thread_;
};

}  // namespace qvz::memory_trim
