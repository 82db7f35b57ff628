/*
 * Provides a first-come-first-served reader-writer lock that can report who holds it and who
 * waits, guards that time acquisitions into per-operation counters, and helpers that share
 * flushes, merge background requests and lock folders. A blocked thread queues a record from its
 * own stack; a thread that releases the lock, or gives up waiting, marks records at the head as
 * granted and wakes their threads. The measured functions note the time, acquire a guard, then
 * record a wait or a timeout in one process-wide table.
 */
#include "base/sync.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/datetime.hpp"

namespace qvz::sync {

namespace {

// Durations this long mean "no time limit": turning them into a deadline
// would overflow the clock, and no caller waits for years.
constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 50);

// A zero or negative timeout gives a deadline of now, so `acquire` takes a free lock but does not
// queue. Timeouts of `kForever` or more must be turned away first, as the `_for` members do, or
// the sum could overflow.
Clock::time_point deadline_after(Clock::duration timeout) {
    if (timeout <= Clock::duration::zero()) return Clock::now();
    return Clock::now() + timeout;
}

constexpr std::array<std::string_view, kLockOpCount> kOpNames = {
    "store.write", "mcp.store", "store.health", "consolidate", "graph.flush", "store.read",
};

std::array<LockStats, kLockOpCount>& table() {
    static std::array<LockStats, kLockOpCount> rows;
    return rows;
}

std::atomic<bool> g_poison_warned{false};


void write_stderr(const std::string& line) {
    // One write per line, so that lines of concurrent threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sites

namespace {
thread_local Site t_site = kOtherSite;
}  // namespace

std::string_view site_name(Site site) { return site < kLockOpCount ? kOpNames[site] : "other"; }

Site current_site() { return t_site; }

// Scopes nest: each remembers the site it replaced, so they must end on the same thread, in
// reverse order.
SiteScope::SiteScope(LockOp op) : previous_(t_site) { t_site = site_of(op); }

SiteScope::~SiteScope() { t_site = previous_; }

// ---------------------------------------------------------------------------
// RwLock

void RwLock::set_clock(Now now) {
    std::lock_guard lk(m_);
    now_ = std::move(now);
}

// Called with `m_` held. It times waits and holds only; deadlines are checked against the real
// `Clock`, so a clock set here does not shorten a timeout.
Clock::time_point RwLock::now() const { return now_ ? now_() : Clock::now(); }

bool RwLock::free_for(bool writer) const { return writer ? !writer_ && readers_ == 0 : !writer_; }

void RwLock::enter(bool writer, Site site) {
    const Site s = site <= kOtherSite ? site : kOtherSite;
    if (writer) {
        writer_ = true;
        writer_site_ = s;
        held_since_ = now();
    } else {
        // Only the first reader starts the time, so it describes the whole reading phase: with one
        // reader in from 0 to 6 ms and another in since 5 ms, a report at 10 ms says 10 ms.
        if (readers_ == 0) held_since_ = now();
        ++readers_;
        ++reader_sites_[s];
    }
}

// Admits waiters from the head until one cannot enter, with `m_` held. With readers A and B,
// writer C and reader D queued on a free lock, A and B enter together, C stops the loop, and D
// waits behind C, so a stream of readers cannot starve a writer.
void RwLock::grant_waiting() {
    while (!queue_.empty()) {
        Waiter* w = queue_.front();
        if (!free_for(w->writer)) return;
        enter(w->writer, w->site);
        longest_wait_ = std::max(longest_wait_, now() - w->since);
        w->granted = true;
        queue_.pop_front();
        // The waiter cannot leave before it has this mutex again, so its
        // record is still there to be told.
        w->cv.notify_one();
        if (w->writer) return;
    }
}

bool RwLock::acquire(bool writer, Site site, const Clock::time_point* deadline) {
    std::unique_lock lk(m_);
    // An empty queue is required even if the lock is free for this side: a reader arriving while
    // readers hold the lock and a writer waits must line up behind that writer.
    if (queue_.empty() && free_for(writer)) {
        enter(writer, site);
        return true;
    }
    if (deadline != nullptr && *deadline <= Clock::now()) return false;
    Waiter w;
    w.writer = writer;
    w.site = site;
    w.since = now();
    const auto place = queue_.insert(queue_.end(), &w);
    if (deadline == nullptr) {
        w.cv.wait(lk, [&] { return w.granted; });
        return true;
    }
    // The predicate is checked once more at the deadline, so a grant that arrives just in time is
    // kept. False means that `w` is still queued, since the grant and the removal happen under one
    // hold of the mutex.
    if (w.cv.wait_until(lk, *deadline, [&] { return w.granted; })) return true;
    queue_.erase(place);
    // Those queued behind a writer that gave up may be able to enter now.
    grant_waiting();
    return false;
}

void RwLock::lock(Site site) { acquire(true, site, nullptr); }

bool RwLock::try_lock(Site site) {
    std::lock_guard lk(m_);
    // Never ahead of anyone already waiting its turn.
    if (!queue_.empty() || !free_for(true)) return false;
    enter(true, site);
    return true;
}

bool RwLock::try_lock_for(Clock::duration timeout, Site site) {
    if (timeout >= kForever) {
        lock(site);
        return true;
    }
    return try_lock_until(deadline_after(timeout), site);
}

bool RwLock::try_lock_until(Clock::time_point deadline, Site site) { return acquire(true, site, &deadline); }

void RwLock::release(Site) {
    std::lock_guard lk(m_);
    writer_ = false;
    grant_waiting();
}

void RwLock::lock_shared(Site site) { acquire(false, site, nullptr); }

bool RwLock::try_lock_shared(Site site) {
    std::lock_guard lk(m_);
    if (!queue_.empty() || !free_for(false)) return false;
    enter(false, site);
    return true;
}

bool RwLock::try_lock_shared_for(Clock::duration timeout, Site site) {
    if (timeout >= kForever) {
        lock_shared(site);
        return true;
    }
    return try_lock_shared_until(deadline_after(timeout), site);
}

bool RwLock::try_lock_shared_until(Clock::time_point deadline, Site site) {
    return acquire(false, site, &deadline);
}

void RwLock::release_shared(Site site) {
    std::lock_guard lk(m_);
    --readers_;
    // A side taken under one site and given back under another (direct
    // callers of the std-style members) must not wrap a counter.
    const Site s = site <= kOtherSite ? site : kOtherSite;
    if (reader_sites_[s] > 0) {
        --reader_sites_[s];
    } else {
        for (auto& n : reader_sites_)
            if (n > 0) {
                --n;
                break;
            }
    }
    // While readers remain nothing queued can enter: the head of a non-empty queue is then a
    // writer, or it would have been let in already.
    if (readers_ == 0) grant_waiting();
}

size_t RwLock::waiting_writers() const {
    std::lock_guard lk(m_);
    return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [](const Waiter* w) { return w->writer; }));
}

size_t RwLock::waiting_readers() const {
    std::lock_guard lk(m_);
    return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [](const Waiter* w) { return !w->writer; }));
}

WaitReport RwLock::wait_report() const {
    std::lock_guard lk(m_);
    WaitReport r;
    const Clock::time_point t = now();
    auto ms = [](Clock::duration d) { return duration_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(d)); };
    if (writer_) {
        r.holders = fmt::format("写端 {}（已持有 {}ms）", site_name(writer_site_), ms(t - held_since_));
    } else if (readers_ > 0) {
        std::string sites;
        for (Site s = 0; s <= kOtherSite; ++s)
            if (reader_sites_[s] > 0)
                sites += fmt::format("{}{}×{}", sites.empty() ? "" : ", ", site_name(s), reader_sites_[s]);
        r.holders = fmt::format("读端 {} 个（{}；读阶段已 {}ms）", readers_, sites, ms(t - held_since_));
    } else {
        r.holders = "无";
    }
    // Waiters grouped by site and side, in the order their groups first
    // appear in the queue.
    std::vector<std::pair<std::pair<Site, bool>, size_t>> groups;
    for (const Waiter* w : queue_) {
        ++r.waiting;
        r.oldest_wait = std::max(r.oldest_wait, t - w->since);
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == std::make_pair(w->site, w->writer); });
        if (it == groups.end())
            groups.push_back({{w->site, w->writer}, 1});
        else
            ++it->second;
    }
    for (const auto& [key, n] : groups)
        r.waiters += fmt::format("{}{} {}×{}", r.waiters.empty() ? "" : ", ", site_name(key.first),
                                 key.second ? "写" : "读", n);
    if (r.waiters.empty()) r.waiters = "无";
    r.longest_wait = std::max(longest_wait_, r.oldest_wait);
    return r;
}

// Warns when the oldest wait reaches `limit_`, then again once it has grown by `repeat_`. With 10
// s and 30 s, a wait seen at 12 s warns and the next warning comes at 42 s or later. Dropping
// under the limit resets this.
std::optional<std::string> StuckWaitWatch::check() {
    const WaitReport r = lock_.wait_report();
    if (r.waiting == 0 || r.oldest_wait < limit_) {
        warned_at_.reset();
        return std::nullopt;
    }
    if (warned_at_ && r.oldest_wait < *warned_at_ + repeat_) return std::nullopt;
    warned_at_ = r.oldest_wait;
    auto ms = [](Clock::duration d) { return duration_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(d)); };
    return fmt::format("[QVZ·锁] ⚠ 存储锁等待已 {}ms（>{}ms）：持有 {}；等待 {}", ms(r.oldest_wait), ms(limit_),
                       r.holders, r.waiters);
}

// ---------------------------------------------------------------------------
// Guards

WriteGuard write(RwLock& lock, Site site) {
    lock.lock(site);
    return WriteGuard(lock, std::adopt_lock, site);
}

// Like the other `try_` forms, returns a guard that owns nothing on failure; callers must test it
// before they touch the data.
WriteGuard try_write(RwLock& lock, Site site) {
    return lock.try_lock(site) ? WriteGuard(lock, std::adopt_lock, site) : WriteGuard();
}

WriteGuard try_write_for(RwLock& lock, Clock::duration timeout, Site site) {
    return lock.try_lock_for(timeout, site) ? WriteGuard(lock, std::adopt_lock, site) : WriteGuard();
}

ReadGuard read(RwLock& lock, Site site) {
    lock.lock_shared(site);
    return ReadGuard(lock, std::adopt_lock, site);
}

ReadGuard try_read(RwLock& lock, Site site) {
    return lock.try_lock_shared(site) ? ReadGuard(lock, std::adopt_lock, site) : ReadGuard();
}

ReadGuard try_read_for(RwLock& lock, Clock::duration timeout, Site site) {
    return lock.try_lock_shared_for(timeout, site) ? ReadGuard(lock, std::adopt_lock, site) : ReadGuard();
}

MutexGuard lock(Mutex& mutex) {
    mutex.lock();
    return MutexGuard(mutex, std::adopt_lock);
}

WriteGuard rwlock_write_or_recover(RwLock& lock) {
    auto guard = write(lock);
    if (lock.is_poisoned()) warn_poisoned_lock("RwLock 写锁");
    return guard;
}

ReadGuard rwlock_read_or_recover(RwLock& lock) {
    auto guard = read(lock);
    if (lock.is_poisoned()) warn_poisoned_lock("RwLock 读锁");
    return guard;
}

MutexGuard mutex_lock_or_recover(Mutex& mutex) {
    auto guard = lock(mutex);
    if (mutex.is_poisoned()) warn_poisoned_lock("Mutex");
    return guard;
}

void warn_poisoned_lock(std::string_view kind) {
    if (g_poison_warned.exchange(true)) return;
    write_stderr(fmt::format(
        "[QVZ·锁] ⚠ 检测到 {} 中毒，已恢复（数据可能短暂不一致；后续同类告警已静默）\n", kind));
}

// ---------------------------------------------------------------------------
// Statistics

std::string_view op_name(LockOp op) { return kOpNames[static_cast<size_t>(op)]; }

std::optional<size_t> op_index(std::string_view name) {
    for (size_t i = 0; i < kOpNames.size(); ++i) {
        if (kOpNames[i] == name) return i;
    }
    return std::nullopt;
}

LockStats& lock_stats(LockOp op) { return table()[static_cast<size_t>(op)]; }

std::array<LockStatsRow, kLockOpCount> lock_stats_snapshot() {
    std::array<LockStatsRow, kLockOpCount> out;
    for (size_t i = 0; i < kLockOpCount; ++i) {
        const LockStats& row = table()[i];
        out[i] = LockStatsRow{kOpNames[i],      row.waits.load(),    row.wait_ms_total.load(),
                              row.wait_ms_max.load(), row.timeouts.load(), row.hold_ms_max.load()};
    }
    return out;
}

// Raises `cell` to `value` unless it is already as high, and returns the value it last saw there:
// with value 8, a 5 becomes 8 and returns 5, while a 9 stays and returns 9. A failed exchange
// reloads `seen`, so a larger value stored meanwhile ends the loop.
uint64_t fetch_max(std::atomic<uint64_t>& cell, uint64_t value) {
    uint64_t seen = cell.load();
    while (seen < value && !cell.compare_exchange_weak(seen, value)) {
    }
    return seen;
}

// Rounds down, so 1.9 ms gives 1; a negative span gives 0 instead of wrapping to a huge unsigned
// number.
uint64_t duration_ms(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return 0;
    return static_cast<uint64_t>(d.count()) / 1'000'000u;
}

void record_wait(size_t index, std::chrono::nanoseconds waited) {
    if (index >= kLockOpCount) return;
    LockStats& row = table()[index];
    const uint64_t ms = duration_ms(waited);
    row.waits.fetch_add(1);
    row.wait_ms_total.fetch_add(ms);
    fetch_max(row.wait_ms_max, ms);
}

void record_hold(std::string_view op, std::chrono::nanoseconds held) {
    if (auto index = op_index(op)) fetch_max(table()[*index].hold_ms_max, duration_ms(held));
}

void record_timeout(size_t index) {
    if (index < kLockOpCount) table()[index].timeouts.fetch_add(1);
}

// The hold is offered to the maximum whatever its length, but only 2000 whole milliseconds or more
// are printed: 1999.9 ms rounds down to 1999 and stays silent.
void finish_hold(std::string_view op, Clock::time_point start) {
    const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    record_hold(op, held);
    const uint64_t ms = duration_ms(held);
    if (ms >= 2000) {
        write_stderr(fmt::format("{} [QVZ·锁] ⚠ {} 持锁 {}ms（>2s 阈值）\n", datetime::local_time_string(), op, ms));
    }
}

// ---------------------------------------------------------------------------
// Measured acquisition

namespace {

// A failed acquisition counts as a timeout only, not as a wait, and yields an empty result.
template <class G>
Measured<G> measured(G guard, LockOp op, WaitRecord wait, Clock::time_point began) {
    if (!guard.owns_lock()) {
        record_timeout(static_cast<size_t>(op));
        return {};
    }
    if (wait == WaitRecord::Record) record_wait(static_cast<size_t>(op), Clock::now() - began);
    return Measured<G>(std::move(guard), op);
}

}  // namespace

MeasuredWrite write_measured(RwLock& lock, LockOp op, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(write(lock, site_of(op)), op, wait, began);
}

MeasuredRead read_measured(RwLock& lock, LockOp op, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(read(lock, site_of(op)), op, wait, began);
}

MeasuredWrite write_measured_for(RwLock& lock, LockOp op, Clock::duration timeout, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(try_write_for(lock, timeout, site_of(op)), op, wait, began);
}

MeasuredRead read_measured_for(RwLock& lock, LockOp op, Clock::duration timeout, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(try_read_for(lock, timeout, site_of(op)), op, wait, began);
}

uint64_t SharedFlush::note_change() {
    std::lock_guard lock(mu_);
    unanswered_.insert(++noted_);
    return noted_;
}

// Returns once a flush begun after change `seq` has ended, with that flush's error if it failed.
// One waiting thread runs `flush` for the others, which sleep meanwhile. Call it once per number,
// since answering discards the record that keeps its failure.
std::error_code SharedFlush::wait_flushed(uint64_t seq, const std::function<std::error_code()>& flush) {
    std::unique_lock lock(mu_);
    while (settled_ < seq) {
        if (flushing_) {
            done_.wait(lock);
            continue;
        }
        flushing_ = true;
        const uint64_t first = settled_ + 1;
        // Read before the unlock: a change noted while `flush` runs may have missed it. With
        // `settled_` at 3 and `noted_` at 5 this flush answers 4 and 5, and a change 6 made
        // meanwhile needs the next one.
        const uint64_t target = noted_;
        lock.unlock();
        std::error_code ec;
        try {
            ec = flush();
        } catch (...) {
            // An exception becomes an error code; escaping here would leave `flushing_` set and
            // the other waiters asleep.
            ec = std::make_error_code(std::errc::io_error);
        }
        lock.lock();
        flushing_ = false;
        // Advances after a failure too: those waiting get the error rather than each repeating the
        // flush.
        settled_ = std::max(settled_, target);
        if (ec) failed_.push_back({{first, target}, ec});
        done_.notify_all();
    }
    std::error_code result;
    for (const auto& [range, ec] : failed_)
        if (range.first <= seq && seq <= range.second) result = ec;
    unanswered_.erase(seq);
    // Failures whose every change has been answered cannot be asked again.
    while (!failed_.empty() && (unanswered_.empty() || failed_.front().first.second < *unanswered_.begin()))
        failed_.pop_front();
    return result;
}

// Asks for a run of the task that starts after this call; requests made before the worker takes
// the pending one share that run. After `finish` the task runs on the calling thread instead, and
// its exceptions reach the caller.
void CoalescingWorker::request() {
    std::unique_lock lock(mu_);
    if (finished_) {
        lock.unlock();
        task_();
        return;
    }
    // A request already pending has woken the worker: every recall asks
    // for a state save, and waking the pausing worker each time only made
    // it sleep again.
    const bool already = pending_;
    pending_ = true;
    // While `finish` waits for the worker, the pending request is its.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    // Woken after the unlock: woken under it, the worker would only block
    // on the mutex this thread still holds, once for every request.
    lock.unlock();
    if (!already) cv_.notify_all();
}

void CoalescingWorker::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return pending_ || stopping_; });
        if (!pending_) return;
        pending_ = false;
        // Set under the same hold of the mutex that clears `pending_`, so `wait_idle` cannot
        // mistake the gap for idleness.
        running_ = true;
        lock.unlock();
        try {
            task_();
        } catch (...) {
            // Best effort: the next request tries again.
        }
        lock.lock();
        running_ = false;
        cv_.notify_all();
        // Spaces out the runs: requests made during the pause collect in `pending_` and share the
        // next run. Only stopping cuts it short.
        if (pause_ > Clock::duration::zero()) cv_.wait_for(lock, pause_, [this] { return stopping_; });
    }
}

void CoalescingWorker::wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return (!pending_ && !running_) || finished_; });
}

void CoalescingWorker::finish() {
    std::thread worker;
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        stopping_ = true;
        worker = std::move(thread_);
    }
    cv_.notify_all();
    // The worker ends between runs; a request it has not taken yet stays
    // pending and is run here.
    if (worker.joinable()) worker.join();
    bool last_run;
    {
        std::lock_guard lock(mu_);
        // Set in the same locked step that takes the pending request, so one made earlier is run
        // here and one made later runs in `request`.
        finished_ = true;
        last_run = pending_;
        pending_ = false;
    }
    cv_.notify_all();
    if (last_run) task_();
}

// Returns the lock of one folder, creating its mutex at first use. The path is made absolute and
// normalised, so `a/../b` and `b` share a mutex.
std::unique_lock<std::mutex> FolderLocks::lock(const std::filesystem::path& folder) {
    std::mutex* m = nullptr;
    {
        std::lock_guard g(registry_mu_);
        auto& slot = locks_[std::filesystem::absolute(folder).lexically_normal().string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    // Locked after the registry is released, so waiting for one folder does not hold up the
    // others. The pointer outlives changes to the map because each mutex has its own heap object.
    return std::unique_lock<std::mutex>(*m);
}

}  // namespace qvz::sync
