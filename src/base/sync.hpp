#pragma once
// Locks shared by the server and the store, and the process-wide statistics
// of the store lock.
//
// `RwLock` serves readers and writers in arrival order, letting every reader
// that arrives in a row go in together. A reader therefore waits at most for
// the writers that were already waiting (or holding) when it came, never for
// writers that came after it; a writer waits for the readers already inside
// and those queued ahead of it, while readers that come after it queue
// behind it. glibc's rwlock lets new readers in while a writer waits, which
// starves changes under long scans; a lock that closes the door to readers
// whenever any writer waits starves recalls under a stream of remembers.
// Strict arrival order avoids both.
//
// Threading: every member of `RwLock` and `Mutex` may be called from any
// thread. The locks have no owner thread: a guard may be released on
// another thread than the one that took it. It must never be held while its
// holder waits for a thread of a pool whose threads may wait for the same
// lock (a guard captured by a task queued on the blocking pool is such a
// wait): once every thread of the pool waits for the lock, the task that
// would release it never runs. Take the lock inside the task instead. Not
// re-entrant: a thread holding the read side must not take it again, since
// a writer queued in between would make both wait for each other.
//
// Stuck waits: every waiter is on record with its site and the time it
// began, taken from the lock's clock (set by its owner, so that tests drive
// it); `wait_report` tells the oldest wait with who holds and who waits.
//
// Poisoning: a guard released while an exception unwinds through its scope
// marks its lock poisoned, as the store wants to know that a holder failed
// half-way. The lock stays usable; `*_or_recover` take it anyway and warn
// once per process.
//
// Statistics: one row of counters per measured site (`LockOp`), atomics
// only, any thread may record at any time (also while holding the lock).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qvz::sync {

using Clock = std::chrono::steady_clock;

// The measured sites, in the fixed order of the health report.
enum class LockOp : uint8_t { StoreWrite, McpStore, StoreHealth, Consolidate, GraphFlush, StoreRead };
inline constexpr size_t kLockOpCount = 6;

// "store.write", "mcp.store", "store.health", "consolidate", "graph.flush",
// "store.read".
std::string_view op_name(LockOp op);

// Who takes a lock, for the report of stuck waits: a `LockOp` index, or
// `kOtherSite` for an acquisition that names none.
using Site = uint8_t;
inline constexpr Site kOtherSite = static_cast<Site>(kLockOpCount);
inline constexpr Site site_of(LockOp op) { return static_cast<Site>(op); }
// The name of a site: the operation's, or "other".
std::string_view site_name(Site site);

// The site this thread's acquisitions through `write`/`read` name when the
// caller gives none: set for a stretch of work by a `SiteScope`.
Site current_site();
class SiteScope {
public:
    explicit SiteScope(LockOp op);
    ~SiteScope();
    SiteScope(const SiteScope&) = delete;
    SiteScope& operator=(const SiteScope&) = delete;

private:
    Site previous_;
};

// What a lock's waits look like now.
struct WaitReport {
    size_t waiting = 0;                  // queued waiters, both sides
    Clock::duration oldest_wait{};       // age of the oldest of them (0: none)
    Clock::duration longest_wait{};      // longest wait since the lock was made, this one included
    std::string holders;                 // e.g. "写端 store.write（已持有 12ms）"
    std::string waiters;                 // e.g. "store.write 写×3, store.read 读×5"
};

class RwLock {
public:
    using Now = std::function<Clock::time_point()>;

    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // The clock the ages of the wait report are read from; the steady clock
    // unless the owner gives another. Deadlines of timed waits always use
    // the steady clock.
    void set_clock(Now now);

    // Exclusive side. A timed attempt gives up at the deadline and leaves
    // the queue, letting the readers queued behind it go on.
    void lock(Site site = kOtherSite);
    bool try_lock(Site site = kOtherSite);
    bool try_lock_for(Clock::duration timeout, Site site = kOtherSite);
    bool try_lock_until(Clock::time_point deadline, Site site = kOtherSite);
    void unlock() { release(kOtherSite); }
    void release(Site site);

    // Shared side. Waits (or fails) while a writer holds the lock or anyone
    // waits ahead.
    void lock_shared(Site site = kOtherSite);
    bool try_lock_shared(Site site = kOtherSite);
    bool try_lock_shared_for(Clock::duration timeout, Site site = kOtherSite);
    bool try_lock_shared_until(Clock::time_point deadline, Site site = kOtherSite);
    // `site` must be the one the side was taken with.
    void unlock_shared() { release_shared(kOtherSite); }
    void release_shared(Site site);

    bool is_poisoned() const { return poisoned_.load(); }
    // Called by guards released while an exception unwinds.
    void mark_poisoned() { poisoned_.store(true); }

    // Momentary numbers, for diagnostics and tests.
    size_t waiting_writers() const;
    size_t waiting_readers() const;
    WaitReport wait_report() const;

private:
    struct Waiter {
        bool writer = false;
        Site site = kOtherSite;
        Clock::time_point since{};
        bool granted = false;
        std::condition_variable cv;
    };

    bool acquire(bool writer, Site site, const Clock::time_point* deadline);
    bool free_for(bool writer) const;
    void enter(bool writer, Site site);
    // Lets in the waiters at the head of the queue that may enter now.
    void grant_waiting();
    Clock::time_point now() const;

    mutable std::mutex m_;
    Now now_;
    size_t readers_ = 0;
    bool writer_ = false;
    Site writer_site_ = kOtherSite;
    Clock::time_point held_since_{};
    std::array<uint32_t, kLockOpCount + 1> reader_sites_{};
    // Every waiter in arrival order; each lives on its waiting thread.
    std::list<Waiter*> queue_;
    Clock::duration longest_wait_{};
    std::atomic<bool> poisoned_{false};
};

// Watches a lock for waits far beyond any real hold. `check` (called
// periodically by its owner) returns the warning line
// "[QVZ·锁] ⚠ 存储锁等待已 {ms}ms（>{limit}ms）：持有 {holders}；等待 {waiters}"
// when the oldest wait has reached `limit`: once when it gets there, then
// again each time it has grown by `repeat` more, and anew for the next
// stuck spell once the waits have been short again.
class StuckWaitWatch {
public:
    StuckWaitWatch(const RwLock& lock, Clock::duration limit, Clock::duration repeat)
        : lock_(lock), limit_(limit), repeat_(repeat) {}
    std::optional<std::string> check();

private:
    const RwLock& lock_;
    Clock::duration limit_;
    Clock::duration repeat_;
    std::optional<Clock::duration> warned_at_;
};

// An ordinary mutex that remembers a holder's failure like `RwLock`.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }
    void release(Site) { m_.unlock(); }

    bool is_poisoned() const { return poisoned_.load(); }
    void mark_poisoned() { poisoned_.store(true); }

private:
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
};

namespace detail {

// Holds one side of a lock until destroyed or unlocked; movable, so that it
// can travel with the work that needs the lock.
template <class Lock, void (Lock::*Release)(Site)>
class Guard {
public:
    Guard() = default;
    // Takes over a side the caller has already acquired (under `site`).
    Guard(Lock& lock, std::adopt_lock_t, Site site = kOtherSite)
        : lock_(&lock), exceptions_(std::uncaught_exceptions()), site_(site) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& o) noexcept
        : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_), site_(o.site_) {}
    Guard& operator=(Guard&& o) noexcept {
        if (this != &o) {
            unlock();
            lock_ = std::exchange(o.lock_, nullptr);
            exceptions_ = o.exceptions_;
            site_ = o.site_;
        }
        return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // Releases early; a no-op when nothing is held.
    void unlock() {
        if (lock_ == nullptr) return;
        if (std::uncaught_exceptions() > exceptions_) lock_->mark_poisoned();
        (lock_->*Release)(site_);
        lock_ = nullptr;
    }

private:
    Lock* lock_ = nullptr;
    int exceptions_ = 0;
    Site site_ = kOtherSite;
};

}  // namespace detail

using WriteGuard = detail::Guard<RwLock, &RwLock::release>;
using ReadGuard = detail::Guard<RwLock, &RwLock::release_shared>;
using MutexGuard = detail::Guard<Mutex, &Mutex::release>;

// Acquisition under `site` (by default the thread's `current_site`); the
// try/timed forms return an empty guard when they fail.
WriteGuard write(RwLock& lock, Site site = current_site());
WriteGuard try_write(RwLock& lock, Site site = current_site());
WriteGuard try_write_for(RwLock& lock, Clock::duration timeout, Site site = current_site());
ReadGuard read(RwLock& lock, Site site = current_site());
ReadGuard try_read(RwLock& lock, Site site = current_site());
ReadGuard try_read_for(RwLock& lock, Clock::duration timeout, Site site = current_site());
MutexGuard lock(Mutex& mutex);

// Takes the lock even when poisoned; a poisoned lock gets the one-time
// warning with the kind "RwLock 写锁", "RwLock 读锁" or "Mutex".
WriteGuard rwlock_write_or_recover(RwLock& lock);
ReadGuard rwlock_read_or_recover(RwLock& lock);
MutexGuard mutex_lock_or_recover(Mutex& mutex);
// The first call in the process writes
// "[QVZ·锁] ⚠ 检测到 {kind} 中毒，已恢复（数据可能短暂不一致；后续同类告警已静默）"
// to standard error; every later call, for any lock, writes nothing.
void warn_poisoned_lock(std::string_view kind);

// ---------------------------------------------------------------------------
// Statistics of the store lock.

// Index of the exactly equal name (case-sensitive), or nullopt.
std::optional<size_t> op_index(std::string_view name);

// One row; every counter is its own atomic, so readers may see a wait in
// `waits` before its time is in `wait_ms_total`.
struct LockStats {
    std::atomic<uint64_t> waits{0};          // recorded waits
    std::atomic<uint64_t> wait_ms_total{0};  // their sum in ms (wraps)
    std::atomic<uint64_t> wait_ms_max{0};    // longest wait in ms
    std::atomic<uint64_t> timeouts{0};       // timed acquisitions given up
    std::atomic<uint64_t> hold_ms_max{0};    // longest hold in ms
};

// The process-wide row of a site: lives for the whole process, never reset.
LockStats& lock_stats(LockOp op);

struct LockStatsRow {
    std::string_view op;
    uint64_t waits = 0;
    uint64_t wait_ms_total = 0;
    uint64_t wait_ms_max = 0;
    uint64_t timeouts = 0;
    uint64_t hold_ms_max = 0;
};
// Current values of every row, in `LockOp` order, for the health endpoints.
std::array<LockStatsRow, kLockOpCount> lock_stats_snapshot();

// Raises `cell` to `value` when larger; returns the previous content.
uint64_t fetch_max(std::atomic<uint64_t>& cell, uint64_t value);
// Whole milliseconds (truncated); a negative duration counts as 0.
uint64_t duration_ms(std::chrono::nanoseconds d);

// waits += 1, wait_ms_total += ms, wait_ms_max raised; an index outside the
// table records nothing.
void record_wait(size_t index, std::chrono::nanoseconds waited);
// Raises hold_ms_max of the named site; an unknown name records nothing.
void record_hold(std::string_view op, std::chrono::nanoseconds held);
void record_timeout(size_t index);
// Ends a timed hold that began at `start`: records it, and for a hold of two
// seconds or more writes
// "{MM-DD HH:MM:SS.mmm} [QVZ·锁] ⚠ {op} 持锁 {ms}ms（>2s 阈值）" (local time)
// to standard error, also for names outside the table.
void finish_hold(std::string_view op, Clock::time_point start);

// A held side of the store lock whose release records the hold under its
// site. Movable like the guard it wraps.
template <class G>
class Measured {
public:
    Measured() = default;
    // The hold is counted from this moment.
    Measured(G guard, LockOp op) : guard_(std::move(guard)), op_(op), start_(Clock::now()) {}
    Measured(const Measured&) = delete;
    Measured& operator=(const Measured&) = delete;
    Measured(Measured&& o) noexcept = default;
    Measured& operator=(Measured&& o) noexcept {
        if (this != &o) {
            release();
            guard_ = std::move(o.guard_);
            op_ = o.op_;
            start_ = o.start_;
        }
        return *this;
    }
    ~Measured() { release(); }

    bool owns_lock() const { return guard_.owns_lock(); }
    explicit operator bool() const { return owns_lock(); }

    // Unlocks first, so that writing a warning never lengthens the hold.
    void release() {
        if (!guard_.owns_lock()) return;
        guard_.unlock();
        finish_hold(op_name(op_), start_);
    }

private:
    G guard_;
    LockOp op_ = LockOp::StoreWrite;
    Clock::time_point start_{};
};

using MeasuredWrite = Measured<WriteGuard>;
using MeasuredRead = Measured<ReadGuard>;

// Whether the time spent waiting for the lock goes into the site's row. Only
// some sites report their waits; the others time their hold alone.
enum class WaitRecord { Skip, Record };

// Waits for the side and times the hold under `op`.
MeasuredWrite write_measured(RwLock& lock, LockOp op, WaitRecord wait = WaitRecord::Skip);
MeasuredRead read_measured(RwLock& lock, LockOp op, WaitRecord wait = WaitRecord::Skip);
// As above but gives up after `timeout`: the result is empty and the site's
// `timeouts` grows by one.
MeasuredWrite write_measured_for(RwLock& lock, LockOp op, Clock::duration timeout,
                                 WaitRecord wait = WaitRecord::Skip);
MeasuredRead read_measured_for(RwLock& lock, LockOp op, Clock::duration timeout,
                               WaitRecord wait = WaitRecord::Skip);

// Group flush: changes noted by several threads are made durable by one
// flush. A thread waiting for its change runs the flush itself when none is
// running, and that one flush then covers every change noted before it
// began; a thread whose change came later waits for the running flush to
// end and then for (or runs) the next one. A waiter therefore never waits
// for more than two flushes, and no change is reported durable before a
// flush that began after it succeeded.
//
// Every noted change must be waited for once: the result of a failed flush
// is kept until the last change it covered has asked for it.
class SharedFlush {
public:
    // Sequence number of a change the caller has just made (in memory or in
    // a file's buffers) and that the next flush must carry.
    uint64_t note_change();
    // Waits until a flush that began after change `seq` ended, running
    // `flush` when no other thread does; returns that flush's error.
    std::error_code wait_flushed(uint64_t seq, const std::function<std::error_code()>& flush);

private:
    std::mutex mu_;
    std::condition_variable done_;
    uint64_t noted_ = 0;    // last sequence handed out
    uint64_t settled_ = 0;  // every change up to here went through a flush
    bool flushing_ = false;
    // Changes noted and not yet answered: a failure can only be asked for
    // by these, so the failures older than the oldest of them are dropped.
    std::set<uint64_t> unanswered_;
    // Flushes that failed: (first, last) sequence they covered and the error.
    std::deque<std::pair<std::pair<uint64_t, uint64_t>, std::error_code>> failed_;
};

// Runs a task on a thread of its own when asked, coalescing requests: any
// number of requests made before the task starts give one run, and a
// request made while it runs gives one run more after it. Meant for
// best-effort saves that must not hold up the caller. The thread starts at
// the first request; `finish` (also run by the destructor) ends it and runs
// the task once more if a request is still pending; later requests run the
// task on the caller's thread.
class CoalescingWorker {
public:
    // `pause`: the least time between the end of one run and the start of
    // the next, so that a stream of requests gives a bounded rate of runs.
    explicit CoalescingWorker(std::function<void()> task, Clock::duration pause = {})
        : task_(std::move(task)), pause_(pause) {}
    ~CoalescingWorker() { finish(); }
    CoalescingWorker(const CoalescingWorker&) = delete;
    CoalescingWorker& operator=(const CoalescingWorker&) = delete;

    void request();
    void finish();
    // Blocks until every request made before the call has been served.
    void wait_idle();

private:
    void run();

    std::function<void()> task_;
    Clock::duration pause_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool pending_ = false;
    bool running_ = false;
    bool stopping_ = false;
    bool finished_ = false;
};

// One mutex per folder, however the folder is spelled: a file several
// tasks load, change and save must be changed by one of them at a time.
// Mutexes live as long as the registry (folders are few).
class FolderLocks {
public:
    std::unique_lock<std::mutex> lock(const std::filesystem::path& folder);

private:
    std::mutex registry_mu_;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace qvz::sync
