#include "base/sync.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/datetime.hpp"

namespace qvz::sync {

namespace {

// Durations this long mean "no time limit": turning them into a deadline
// would overflow the clock, and no caller waits for years.
constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 50);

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
// RwLock

void RwLock::lock() {
    std::unique_lock lk(m_);
    const uint64_t ticket = next_ticket_++;
    writer_queue_.push_back(ticket);
    writers_cv_.wait(lk, [&] { return writer_may_enter(ticket); });
    writer_queue_.pop_front();
    writer_ = true;
}

bool RwLock::writer_may_enter(uint64_t ticket) const {
    return !writer_ && readers_ == 0 && writer_queue_.front() == ticket;
}

bool RwLock::try_lock() {
    std::lock_guard lk(m_);
    // Never ahead of a writer already waiting its turn.
    if (writer_ || readers_ != 0 || !writer_queue_.empty()) return false;
    writer_ = true;
    return true;
}

bool RwLock::try_lock_for(Clock::duration timeout) {
    if (timeout >= kForever) {
        lock();
        return true;
    }
    return try_lock_until(deadline_after(timeout));
}

bool RwLock::try_lock_until(Clock::time_point deadline) {
    std::unique_lock lk(m_);
    const uint64_t ticket = next_ticket_++;
    writer_queue_.push_back(ticket);
    if (writers_cv_.wait_until(lk, deadline, [&] { return writer_may_enter(ticket); })) {
        writer_queue_.pop_front();
        writer_ = true;
        return true;
    }
    const bool was_first = writer_queue_.front() == ticket;
    writer_queue_.erase(std::find(writer_queue_.begin(), writer_queue_.end(), ticket));
    if (writer_queue_.empty()) {
        // Readers may be queued behind this writer alone; they must not wait
        // for a writer that has gone.
        if (!writer_) readers_cv_.notify_all();
    } else if (was_first) {
        // The next writer in line may be able to enter now.
        writers_cv_.notify_all();
    }
    return false;
}

void RwLock::unlock() {
    std::lock_guard lk(m_);
    writer_ = false;
    // Waiting writers are served in arrival order; every one wakes to check
    // whether it is first, which stays cheap for the handful that ever wait.
    if (!writer_queue_.empty()) {
        writers_cv_.notify_all();
    } else {
        readers_cv_.notify_all();
    }
}

void RwLock::lock_shared() {
    std::unique_lock lk(m_);
    readers_cv_.wait(lk, [this] { return !writer_ && writer_queue_.empty(); });
    ++readers_;
}

bool RwLock::try_lock_shared() {
    std::lock_guard lk(m_);
    if (writer_ || !writer_queue_.empty()) return false;
    ++readers_;
    return true;
}

bool RwLock::try_lock_shared_for(Clock::duration timeout) {
    if (timeout >= kForever) {
        lock_shared();
        return true;
    }
    return try_lock_shared_until(deadline_after(timeout));
}

bool RwLock::try_lock_shared_until(Clock::time_point deadline) {
    std::unique_lock lk(m_);
    if (!readers_cv_.wait_until(lk, deadline, [this] { return !writer_ && writer_queue_.empty(); })) {
        return false;
    }
    ++readers_;
    return true;
}

void RwLock::unlock_shared() {
    std::lock_guard lk(m_);
    --readers_;
    if (readers_ == 0 && !writer_queue_.empty()) writers_cv_.notify_all();
}

size_t RwLock::waiting_writers() const {
    std::lock_guard lk(m_);
    return writer_queue_.size();
}

// ---------------------------------------------------------------------------
// Guards

WriteGuard write(RwLock& lock) {
    lock.lock();
    return WriteGuard(lock, std::adopt_lock);
}

WriteGuard try_write(RwLock& lock) {
    return lock.try_lock() ? WriteGuard(lock, std::adopt_lock) : WriteGuard();
}

WriteGuard try_write_for(RwLock& lock, Clock::duration timeout) {
    return lock.try_lock_for(timeout) ? WriteGuard(lock, std::adopt_lock) : WriteGuard();
}

ReadGuard read(RwLock& lock) {
    lock.lock_shared();
    return ReadGuard(lock, std::adopt_lock);
}

ReadGuard try_read(RwLock& lock) {
    return lock.try_lock_shared() ? ReadGuard(lock, std::adopt_lock) : ReadGuard();
}

ReadGuard try_read_for(RwLock& lock, Clock::duration timeout) {
    return lock.try_lock_shared_for(timeout) ? ReadGuard(lock, std::adopt_lock) : ReadGuard();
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

uint64_t fetch_max(std::atomic<uint64_t>& cell, uint64_t value) {
    uint64_t seen = cell.load();
    while (seen < value && !cell.compare_exchange_weak(seen, value)) {
    }
    return seen;
}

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
    return measured(write(lock), op, wait, began);
}

MeasuredRead read_measured(RwLock& lock, LockOp op, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(read(lock), op, wait, began);
}

MeasuredWrite write_measured_for(RwLock& lock, LockOp op, Clock::duration timeout, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(try_write_for(lock, timeout), op, wait, began);
}

MeasuredRead read_measured_for(RwLock& lock, LockOp op, Clock::duration timeout, WaitRecord wait) {
    const auto began = Clock::now();
    return measured(try_read_for(lock, timeout), op, wait, began);
}

uint64_t SharedFlush::note_change() {
    std::lock_guard lock(mu_);
    unanswered_.insert(++noted_);
    return noted_;
}

std::error_code SharedFlush::wait_flushed(uint64_t seq, const std::function<std::error_code()>& flush) {
    std::unique_lock lock(mu_);
    while (settled_ < seq) {
        if (flushing_) {
            done_.wait(lock);
            continue;
        }
        flushing_ = true;
        const uint64_t first = settled_ + 1;
        const uint64_t target = noted_;
        lock.unlock();
        std::error_code ec;
        try {
            ec = flush();
        } catch (...) {
            ec = std::make_error_code(std::errc::io_error);
        }
        lock.lock();
        flushing_ = false;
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
    if (!already) cv_.notify_all();
}

void CoalescingWorker::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return pending_ || stopping_; });
        if (!pending_) return;
        pending_ = false;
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
        finished_ = true;
        last_run = pending_;
        pending_ = false;
    }
    cv_.notify_all();
    if (last_run) task_();
}

std::unique_lock<std::mutex> FolderLocks::lock(const std::filesystem::path& folder) {
    std::mutex* m = nullptr;
    {
        std::lock_guard g(registry_mu_);
        auto& slot = locks_[std::filesystem::absolute(folder).lexically_normal().string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

}  // namespace qvz::sync
