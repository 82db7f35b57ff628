// The cross-process write guard `.memories.write.guard` (and the archive's):
// who holds it, waiting for it with a deadline, taking over from a holder
// that is gone, and the restore recovery run when it is taken.
#include "store/persistence/json.hpp"
#include "store/persistence/json_internal.hpp"
#include "store/persistence/archive.hpp"
#include "store/persistence/record_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/journal.hpp"
#include "base/parallel.hpp"
#include "base/step_timing.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "store/change_watch.hpp"
#include "store/process_guard.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace fs = std::filesystem;
using memory_types::EventEntity;
using memory_types::MemoryVersion;

using namespace internal;

// ---------------------------------------------------------------------------
// Cross-process write lock

namespace {

constexpr auto kGuardWait = std::chrono::seconds(5);
std::atomic<std::chrono::milliseconds::rep> g_wait_limit_ms{std::chrono::milliseconds(kGuardWait).count()};
constexpr auto kGuardPause = std::chrono::milliseconds(10);

// Lock files this process holds right now. A lock file that names our own
// pid while we hold no such lock is a leftover of a release whose deletion
// failed; without this, every later write would wait and time out. Threads
// of this process make, let go of and clear away lock files only under
// `g_held_mu`, so that a file another thread of ours has just made, or is
// just deleting, never looks like such a leftover.
std::mutex g_held_mu;
std::set<fs::path> g_held;

bool held_by_this_process(const fs::path& lock) {
    std::lock_guard l(g_held_mu);
    return g_held.contains(lock);
}

// Threads of this process take a lock file in turn, in the order they
// came, and only the thread whose turn it is looks at the file. Left to the
// file alone, a thread that lets go and takes the lock again at once wins
// against its siblings, which look only every kGuardPause; on a busy
// machine one of them could lose round after round until its wait timed
// out, and a server would refuse a write while only its own threads wrote.
// The wait's limit therefore counts only the time spent while the file was
// held by another process: each turn's wait for the file adds to `waited`,
// and a thread's share is what was added since it came.
struct GuardTurns {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next = 0;
    uint64_t serving = 0;
    // The thread whose turn it is: one that asks again while it holds the
    // lock must not queue behind itself.
    std::thread::id holder;
    Clock::duration waited{};
    std::optional<Clock::time_point> waiting_since;
    // The change watch's count of wait markers at a listing of the folder
    // that found none of another process (`another_process_waits`); used
    // only by the thread whose turn it is.
    std::optional<uint64_t> clear_at;
    // Whether this lock file may be kept between two holds (set by the
    // acquisition; only the store's guard, written at every remember).
    bool leasable = false;
    // A lease: the file stays on the disk, ours, while no thread of ours
    // holds it, so that the next write need not make it again. Given up
    // when idle past the limit, when another process waits, and at the end.
    bool leased = false;
    Clock::time_point leased_at{};
    // The file made by the last take: a lease is taken up again only while
    // the file on the disk is still this one.
    std::optional<std::pair<dev_t, ino_t>> made;
    // The change watch's count of guard files' changes, read at the last
    // moment a status call (taken after it) found the file still `made`:
    // while the count stands there, the file is still ours without another
    // status call. Used only by the thread whose turn it is.
    std::optional<uint64_t> made_files_at;

    bool idle() const { return serving == next; }

    Clock::duration waited_at(Clock::time_point now) const {
        return waited + (waiting_since ? now - *waiting_since : Clock::duration{});
    }
    void pass_on() {
        ++serving;
        holder = {};
        cv.notify_all();
    }
};

// One entry per lock path, for the life of the process (folders are few).
// Never destroyed: the lease keeper ends leases at exit, and the order of
// the two statics' destruction would depend on which was used first.
GuardTurns& turns_of(const fs::path& lock) {
    static std::mutex registry_mu;
    static auto* registry = new std::map<fs::path, std::unique_ptr<GuardTurns>>();
    std::lock_guard l(registry_mu);
    auto& slot = (*registry)[lock];
    if (!slot) slot = std::make_unique<GuardTurns>();
    return *slot;
}

// The holder of a lock file as /proc shows it, for the time-out's message.
std::string describe_holder(uint32_t pid) {
    constexpr size_t kMaxChars = 160;
    std::optional<std::string> what = platform::process_cmdline(pid);
    if (!what || qvz::text::is_blank(*what)) what = platform::process_comm(pid);
    if (!what || qvz::text::is_blank(*what)) return fmt::format("PID {}，/proc 中已无此进程的信息", pid);
    std::string shown = qvz::text::to_utf8_lossy(qvz::text::trim(*what));
    if (qvz::text::char_count(shown) > kMaxChars) shown = std::string(qvz::text::take_chars(shown, kMaxChars)) + "…";
    return fmt::format("PID {}：{}", pid, shown);
}

enum class Owner { Alive, Gone, Undetermined };

// `seen` receives the text read, for `remove_unless_changed`, and `holder`
// the id in it.
Owner owner_of(const fs::path& lock, std::string& seen, uint32_t& holder) {
    auto text = platform::read_file(lock);
    if (!text) return Owner::Undetermined;
    seen = *text;
    std::string_view t = qvz::text::trim(*text);
    auto pid = env::parse_u64(std::string(t));
    if (!pid || *pid > UINT32_MAX) return Owner::Undetermined;
    const auto id = static_cast<uint32_t>(*pid);
    holder = id;
    if (id == platform::current_pid()) return held_by_this_process(lock) ? Owner::Alive : Owner::Gone;
    return process_guard::is_server_process_alive(id) ? Owner::Alive : Owner::Gone;
}

// The lock file has no queue: a writer that lets go and takes it again at
// once would win every time against one that only looks every kGuardPause,
// and among several waiters the lock goes to whichever looks first after a
// release, so one of them may lose every round until its wait times out
// although no single hold was long. So a process that finds the lock taken
// leaves a marker beside it while it waits, named with the time of its first
// attempt, and leaves a free lock to the markers of other processes that
// came before it: the waiters take the lock in the order they came, also
// when one of them was slow to put its marker down. Each acquisition gives
// way for at most a second in all, so that a marker whose waiter stalls
// cannot hold writers up for long.
std::atomic<std::chrono::milliseconds::rep> g_yield_limit_ms{1000};
constexpr std::string_view kMarkerInfix = ".wait.";

std::string marker_prefix(const fs::path& lock) { return lock.filename().string() + std::string(kMarkerInfix); }

// Wall-clock nanoseconds: the one clock every process on the machine shares.
// A clock step only changes the order of the waiters, never whether the
// lock is taken.
uint64_t wait_ticket() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
}

class WaitMarker {
public:
    WaitMarker(const fs::path& lock, uint64_t ticket) {
        static std::atomic<uint64_t> seq{0};
        fs::path p = lock;
        p.replace_filename(
            fmt::format("{}{}.{}.{}", marker_prefix(lock), platform::current_pid(), ticket, seq.fetch_add(1)));
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Without a marker the wait is only less fair, never wrong.
        if (fd < 0) return;
        ::close(fd);
        path_ = std::move(p);
    }
    ~WaitMarker() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    WaitMarker(const WaitMarker&) = delete;
    WaitMarker& operator=(const WaitMarker&) = delete;

private:
    fs::path path_;
};

// Whether a process other than this one waits for `lock` and came before
// `before` (a marker without a readable ticket counts as earlier). Markers
// of ended processes, and markers older than any wait can last, are removed.
//
// The folder is listed only when the change watch cannot vouch that no
// marker has appeared since a listing that found none of another process
// (`clear_at` holds the watch's marker count taken before that listing).
// One found but not counted (it came later than `before`) still lists every
// time: it is earlier than the next acquisition's ticket.
//
// `markers` is the watch's marker count taken by the caller, before the
// listing: a marker put down during it moves the count.
bool another_process_waits(const fs::path& lock, uint64_t before, std::optional<uint64_t>& clear_at,
                           std::optional<uint64_t> markers) {
    const fs::path folder = lock.parent_path();
    if (markers && clear_at == markers) return false;
    const std::string prefix = marker_prefix(lock);
    const auto stale_before = fs::file_time_type::clock::now() - 2 * kGuardWait;
    const uint32_t self = platform::current_pid();
    std::error_code ec;
    bool waits = false;
    bool others = false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        const size_t pid_end = rest.find('.');
        auto pid = env::parse_u64(std::string(rest.substr(0, pid_end)));
        if (pid && *pid == self) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        const bool gone = !pid || *pid > UINT32_MAX ||
                          platform::process_liveness(static_cast<uint32_t>(*pid)) == platform::Liveness::Dead ||
                          (!time_ec && written < stale_before);
        if (gone) {
            std::error_code ignored;
            if (!fs::remove(it->path(), ignored)) others = true;
            continue;
        }
        others = true;
        if (pid_end != std::string_view::npos) {
            std::string_view t = rest.substr(pid_end + 1);
            auto ticket = env::parse_u64(std::string(t.substr(0, t.find('.'))));
            if (ticket && *ticket >= before) continue;
        }
        waits = true;
    }
    if (markers && !ec && !others)
        clear_at = markers;
    else
        clear_at.reset();
    return waits;
}

bool another_process_waits(const fs::path& lock, uint64_t before, std::optional<uint64_t>& clear_at) {
    return another_process_waits(lock, before, clear_at,
                                 change_watch::sequence(lock.parent_path(), change_watch::Watched::WaitMarkers));
}

// Leaves a free lock to another process's waiter that came before `before`
// until it has taken it, until `until`, or until `budget` is spent; what it
// spent is taken from `budget`.
void yield_to_waiters(const fs::path& lock, uint64_t before, std::chrono::steady_clock::time_point until,
                      std::chrono::steady_clock::duration& budget, std::optional<uint64_t>& clear_at) {
    const auto start = std::chrono::steady_clock::now();
    until = std::min(until, start + budget);
    while (std::chrono::steady_clock::now() < until) {
        // Waiters first: without any (the common case, told by the watch
        // without a system call) the lock file need not be looked at.
        if (!another_process_waits(lock, before, clear_at)) break;
        std::error_code ec;
        if (fs::exists(lock, ec) || ec) break;
        std::this_thread::sleep_for(kGuardPause);
    }
    budget -= std::min(budget, std::chrono::steady_clock::now() - start);
}

// How long a lease outlives the last hold; zero: no leases (the library's
// default, so that a file is gone once its guard is dropped).
std::atomic<std::chrono::microseconds::rep> g_lease_idle_us{0};

std::optional<std::pair<dev_t, ino_t>> file_id(const struct stat& st) { return std::pair(st.st_dev, st.st_ino); }

// Whether the file at `lock` is the file `id` (a status call).
bool is_file(const fs::path& lock, const std::optional<std::pair<dev_t, ino_t>>& id) {
    struct stat st{};
    return id && ::lstat(lock.c_str(), &st) == 0 && file_id(st) == id;
}

// Whether the file at `lock` is still the one the last take made, by the
// watch's `seen` counts when they vouch for it, otherwise by its status;
// when the status tells, `made_files_at` moves to `seen`, which was read
// before it.
bool still_made(GuardTurns& turns, const fs::path& lock, const std::optional<change_watch::Counts>& seen) {
    const std::optional<uint64_t> files =
        seen ? std::optional<uint64_t>(seen->of(change_watch::Watched::GuardFiles)) : std::nullopt;
    if (files && turns.made_files_at == files) return true;
    if (!is_file(lock, turns.made)) return false;
    turns.made_files_at = files;
    return true;
}

// Under `turns.mu`, by the keeper while the lock is idle or by the turn's
// holder before it takes the file anew: deletes the leased file, unless it
// is no longer the one we made.
void end_lease_locked(GuardTurns& turns, const fs::path& lock) {
    if (!turns.leased) return;
    turns.leased = false;
    std::lock_guard held(g_held_mu);
    g_held.erase(lock);
    if (is_file(lock, turns.made)) {
        std::error_code ignored;
        fs::remove(lock, ignored);
    }
}

// Gives up leases once idle past the limit. A waiting process finds the
// file held by us meanwhile and waits (its marker ends the lease at our next
// write): the limit is a few milliseconds, far below its wait's.
class LeaseKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // Called at every lease's start or renewal; wakes the keeper only for
    // a lock it does not follow yet, so a stream of writes costs no wake-up
    // each.
    void follow(GuardTurns& turns, const fs::path& lock) {
        std::lock_guard l(mu_);
        for (const auto& [t, p] : followed_)
            if (t == &turns) return;
        followed_.emplace_back(&turns, lock);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        ++changes_;
        cv_.notify_one();
    }

    // After a change of the limit: the keeper's wait was set with the old.
    void wake() {
        std::lock_guard l(mu_);
        ++changes_;
        cv_.notify_one();
    }

    // Ends every idle lease now; a lease held meanwhile ends at its release
    // (leases are off by then).
    void end_all() {
        std::vector<std::pair<GuardTurns*, fs::path>> all;
        {
            std::lock_guard l(mu_);
            all = followed_;
        }
        for (auto& [turns, lock] : all) {
            std::lock_guard t(turns->mu);
            if (turns->idle()) end_lease_locked(*turns, lock);
        }
    }

    ~LeaseKeeper() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        end_all();
    }

private:
    void run() {
        std::unique_lock l(mu_);
        while (!stop_) {
            const uint64_t seen = changes_;
            const auto idle = std::chrono::microseconds(g_lease_idle_us.load());
            std::optional<Clock::time_point> next;
            std::vector<std::pair<GuardTurns*, fs::path>> all = followed_;
            l.unlock();
            const Clock::time_point now = Clock::now();
            std::vector<GuardTurns*> done;
            for (auto& [turns, lock] : all) {
                std::lock_guard t(turns->mu);
                if (!turns->idle()) {
                    // Held: its release renews the lease; look again then.
                    // With leases off it will not lease again, and a wait
                    // of zero would spin until it is released.
                    if (idle.count() > 0)
                        next = std::min(next.value_or(now + idle), now + idle);
                    else
                        done.push_back(turns);
                    continue;
                }
                if (turns->leased && now < turns->leased_at + idle) {
                    next = std::min(next.value_or(turns->leased_at + idle), turns->leased_at + idle);
                    continue;
                }
                end_lease_locked(*turns, lock);
                done.push_back(turns);
            }
            l.lock();
            // A lease may have begun again since it was ended above: it stays
            // followed.
            std::erase_if(followed_, [&](const auto& f) {
                if (std::ranges::find(done, f.first) == done.end()) return false;
                std::lock_guard t(f.first->mu);
                return !f.first->leased;
            });
            // Ends: each wait has a deadline, or lasts until a lease starts,
            // the limit changes or the keeper stops, all of which notify.
            auto woken = [&] { return stop_ || changes_ != seen; };
            if (next)
                cv_.wait_until(l, *next, woken);
            else if (followed_.empty())
                cv_.wait(l, woken);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<GuardTurns*, fs::path>> followed_;
    uint64_t changes_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

LeaseKeeper& lease_keeper() {
    static LeaseKeeper keeper;
    return keeper;
}

// The watch's counts when the holder letting go of `lock` may keep the file
// as a lease: leases are on, the lock is leasable, and the change watch
// vouches that no other process put a marker down since a look that found
// none. Nullopt when it may not.
std::optional<change_watch::Counts> lease_counts(const GuardTurns& turns, const fs::path& lock) {
    if (g_lease_idle_us.load() <= 0 || !turns.leasable || !turns.made) return std::nullopt;
    const std::optional<change_watch::Counts> seen = change_watch::counts(lock.parent_path());
    if (!seen || turns.clear_at != seen->of(change_watch::Watched::WaitMarkers)) return std::nullopt;
    return seen;
}

}  // namespace

JsonWriteGuard::~JsonWriteGuard() {
    if (path_.empty()) return;
    GuardTurns& turns = turns_of(path_);
    // Only the holder reads or writes these outside `turns.mu`. The file
    // may have been replaced while it was held: a lease keeps only ours.
    const std::optional<change_watch::Counts> seen = lease_counts(turns, path_);
    const bool keep = seen && still_made(turns, path_, seen);
    if (!keep) {
        std::lock_guard l(g_held_mu);
        g_held.erase(path_);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    {
        std::lock_guard l(turns.mu);
        if (keep) {
            turns.leased = true;
            turns.leased_at = std::chrono::steady_clock::now();
        }
        turns.pass_on();
    }
    if (keep) lease_keeper().follow(turns, path_);
}

namespace {

// Removes a lock file found stale, unless a thread of this process holds it
// or the file no longer says what was read from it: between that read and
// now its holder may have let go and another writer taken the lock anew.
void remove_unless_changed(const fs::path& lock, const std::string& seen) {
    std::lock_guard l(g_held_mu);
    if (g_held.contains(lock)) return;
    auto text = platform::read_file(lock);
    if (text ? *text != seen : text.error() == std::errc::no_such_file_or_directory) return;
    std::error_code ignored;
    fs::remove(lock, ignored);
}

// Waits for the lock file until `deadline`, leaving it to other processes'
// waiters that came before `ticket`.
StoreResult<JsonWriteGuard> take_guard_file(const fs::path& lock, uint64_t ticket,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::optional<uint64_t>& clear_at,
                                            std::optional<std::pair<dev_t, ino_t>>& made) {
    std::optional<WaitMarker> waiting;
    std::chrono::steady_clock::duration yield_budget = std::chrono::milliseconds(g_yield_limit_ms.load());
    for (;;) {
        yield_to_waiters(lock, ticket, deadline, yield_budget, clear_at);
        {
            std::lock_guard l(g_held_mu);
            int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // The lock may have been let go between the look for earlier
            // waiters and this take: look again, and give it back to them.
            if (fd >= 0 && yield_budget.count() > 0 && std::chrono::steady_clock::now() < deadline &&
                another_process_waits(lock, ticket, clear_at)) {
                ::close(fd);
                std::error_code ignored;
                fs::remove(lock, ignored);
                continue;
            }
            if (fd >= 0) {
                std::string pid = fmt::format("{}\n", platform::current_pid());
                std::error_code ec = platform::write_all(fd, pid);
                struct stat st{};
                made = ::fstat(fd, &st) == 0 ? file_id(st) : std::nullopt;
                ::close(fd);
                if (ec) {
                    std::error_code ignored;
                    fs::remove(lock, ignored);
                    return std::unexpected(StoreError::io(ec));
                }
                g_held.insert(lock);
                return JsonWriteGuard(lock);
            }
            if (errno != EEXIST) return std::unexpected(StoreError::io(platform::last_os_error()));
        }

        std::string seen;
        uint32_t holder = 0;
        const Owner owner = owner_of(lock, seen, holder);
        if (owner == Owner::Gone) {
            remove_unless_changed(lock, seen);
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            if (!waiting) waiting.emplace(lock, ticket);
            std::this_thread::sleep_for(kGuardPause);
            continue;
        }
        if (owner == Owner::Alive)
            return std::unexpected(
                StoreError::message(fmt::format("等待跨进程 JSON 写入锁超时（持有者 {}）", describe_holder(holder))));
        remove_unless_changed(lock, seen);
    }
}

StoreResult<JsonWriteGuard> acquire_guard_file(const fs::path& path, bool leasable) {
    using Clock = std::chrono::steady_clock;
    // One spelling per folder, so that its threads share one queue.
    std::error_code ec;
    const fs::path lock = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::unexpected(StoreError::io(ec));
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(g_wait_limit_ms.load()));
    const uint64_t order = wait_ticket();
    GuardTurns& turns = turns_of(lock);
    std::unique_lock l(turns.mu);
    if (turns.holder == std::this_thread::get_id()) {
        // Asked again by the thread that took it: the lock is not
        // re-entrant, so this waits out the limit and fails, unless the
        // guard was handed to another thread that lets go meanwhile.
        const bool let_go = turns.cv.wait_until(l, Clock::now() + limit,
                                                [&] { return turns.holder != std::this_thread::get_id(); });
        if (!let_go)
            return std::unexpected(StoreError::message(fmt::format(
                "等待跨进程 JSON 写入锁超时（持有者 PID {}：本进程的同一线程，写入锁不可重入）", platform::current_pid())));
    }
    const uint64_t ticket = turns.next++;
    const Clock::duration before = turns.waited_at(Clock::now());
    // Ends: each turn ends with a release of the lock, which holders keep
    // for one write, or with a wait for the file that has a deadline.
    turns.cv.wait(l, [&] { return turns.serving == ticket; });
    turns.holder = std::this_thread::get_id();
    turns.leasable = leasable;
    if (turns.leased) {
        // Our own file still lies there: taken up again unless another
        // process waits or the file was removed or replaced meanwhile. One
        // look at the watch tells both while it vouches that no guard file
        // changed and no marker came; otherwise the file's status and the
        // folder are looked at. The keeper ends only idle leases, so the
        // lease is this thread's to look at without `turns.mu`.
        turns.leased = false;
        l.unlock();
        const std::optional<change_watch::Counts> seen = change_watch::counts(lock.parent_path());
        const bool ours = still_made(turns, lock, seen);
        const std::optional<uint64_t> markers =
            seen ? std::optional<uint64_t>(seen->of(change_watch::Watched::WaitMarkers)) : std::nullopt;
        if (ours && !another_process_waits(lock, order, turns.clear_at, markers)) return JsonWriteGuard(lock);
        l.lock();
        turns.leased = true;
        end_lease_locked(turns, lock);
    }
    const Clock::time_point start = Clock::now();
    const Clock::duration spent = turns.waited_at(start) - before;
    turns.waiting_since = start;
    l.unlock();

    std::optional<std::pair<dev_t, ino_t>> made;
    auto taken = take_guard_file(lock, order, start + (limit > spent ? limit - spent : Clock::duration{}),
                                 turns.clear_at, made);

    // The count a lease starts from, read before the status call that shows
    // the file made is still there: a change after the read moves it.
    std::optional<uint64_t> made_files_at;
    if (taken && leasable && made && g_lease_idle_us.load() > 0) {
        if (const auto seen = change_watch::counts(lock.parent_path()); seen && is_file(lock, made))
            made_files_at = seen->of(change_watch::Watched::GuardFiles);
    }

    l.lock();
    turns.waited += Clock::now() - start;
    turns.waiting_since.reset();
    turns.made = made;
    turns.made_files_at = made_files_at;
    if (!taken) turns.pass_on();
    return taken;
}

}  // namespace

bool restore_pending(const fs::path& data_dir) {
    struct stat st{};
    return ::lstat((data_dir / kRestorePending).c_str(), &st) == 0;
}

namespace {

std::mutex g_recovery_mu;
RestoreRecovery g_recovery;

// `restore_pending` for every write: without the status call while the
// change watch vouches that the marker has not come since a look that
// found none (the watch's count taken before that look, per folder).
bool restore_pending_on_write(const fs::path& data_dir) {
    static std::mutex mu;
    static std::unordered_map<std::string, uint64_t> absent_at;
    const std::optional<uint64_t> seq = change_watch::sequence(data_dir, change_watch::Watched::RestorePending);
    if (seq) {
        std::lock_guard l(mu);
        if (auto it = absent_at.find(data_dir.native()); it != absent_at.end() && it->second == *seq) return false;
    }
    const bool pending = restore_pending(data_dir);
    if (seq) {
        std::lock_guard l(mu);
        if (pending)
            absent_at.erase(data_dir.native());
        else
            absent_at[data_dir.native()] = *seq;
    }
    return pending;
}

}  // namespace

void install_restore_recovery(RestoreRecovery recovery) {
    std::lock_guard l(g_recovery_mu);
    g_recovery = std::move(recovery);
}

StoreResult<JsonWriteGuard> acquire_write_guard_as_is(const fs::path& data_dir) {
    return acquire_guard_file(data_dir / ".memories.write.guard", true);
}

StoreResult<JsonWriteGuard> acquire_write_guard(const fs::path& data_dir) {
    auto guard = acquire_write_guard_as_is(data_dir);
    if (!guard || !restore_pending_on_write(data_dir)) return guard;
    // The restorer holds the guard for as long as its marker lies there:
    // holding it now means that restore died mid-swap (in another window,
    // or before this process started). Its files are finished or put back
    // before anything is written on top of them.
    RestoreRecovery recovery;
    {
        std::lock_guard l(g_recovery_mu);
        recovery = g_recovery;
    }
    std::optional<std::string> outcome;
    if (recovery) outcome = recovery(data_dir);
    if (outcome) {
        std::string line = *outcome + "\n";
        std::fputs(line.c_str(), stderr);
    }
    if (!restore_pending(data_dir)) return guard;
    return std::unexpected(StoreError::message(
        fmt::format("数据目录中有未完成的备份恢复（{} 仍在），为免写入半恢复的记忆库，已暂停写入；请重启 QVZ 完成恢复后再试",
                    (data_dir / kRestorePending).string())));
}

void release_write_guard(JsonWriteGuard guard) { (void)guard; }

void set_write_lock_give_way_limit(std::chrono::milliseconds limit) { g_yield_limit_ms.store(limit.count()); }

void set_write_lock_wait_limit(std::chrono::milliseconds limit) { g_wait_limit_ms.store(limit.count()); }

void set_write_guard_lease(std::chrono::microseconds idle) {
    g_lease_idle_us.store(std::max<std::chrono::microseconds::rep>(idle.count(), 0));
    if (idle.count() <= 0) lease_keeper().end_all();
    lease_keeper().wake();
}

StoreResult<ArchiveGuard> acquire_archive_guard(const fs::path& data_dir) {
    // Threads of this process queue on the folder's mutex; the file then
    // only ever waits for other processes.
    static sync::FolderLocks folders;
    std::unique_lock<std::mutex> in_process = folders.lock(data_dir);
    auto file = acquire_guard_file(data_dir / ".archive.write.guard", false);
    if (!file) return std::unexpected(file.error());
    return ArchiveGuard{std::move(in_process), std::move(*file)};
}

}  // namespace qvz::persistence_json
