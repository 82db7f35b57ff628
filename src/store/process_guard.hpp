#pragma once
// The instance lock of a data directory and the liveness of server
// processes.
//
// `.qvz.lock` lists the decimal ids of the servers holding the directory,
// joined by "," (oldest first); `.qvz.lock.guard` is created exclusively by
// whoever rewrites that list and deleted afterwards, which makes it a mutex
// between processes. Both sides wait a bounded time for a busy guard (servers
// started together meet there); a guard whose owner is gone, or that has held
// no id for a few seconds, is taken over. When the wait runs out, taking
// fails and release leaves the list as it is (the next taking drops ids of
// processes that are gone).
//
// `ProcessGuardError` is the error of taking the lock and of finding a free
// port; each variant maps to the exit code the desktop relies on (2 means
// another instance holds the directory and should be reused).
//
// Threading: all functions may be called from any thread; taking and release
// are serialised within the process. Messages tagged "[进程守护]" go to
// standard error.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace qvz::process_guard {

// True when `pid` runs and is a server process: its command name, its
// executable's base name or argv[0]'s base name contains the own image name
// or one of "qvz-sidecar", "qvz_sidecar", "quillstack". A live process with
// other names is a reused id (reported on standard error) and gives false.
// When liveness or the names cannot be established the process counts as
// alive: a failed check must never let anyone take over a live writer's lock.
bool is_server_process_alive(uint32_t pid);

struct AlreadyRunning {
    uint32_t pid = 0;
    std::filesystem::path data_dir;
};
struct MultiWindowLimit {
    uint32_t earliest_pid = 0;
    uint32_t limit = 0;
    std::filesystem::path data_dir;
};
struct LockAcquireFailed {
    std::filesystem::path path;  // the lock or the guard file
    std::string reason;
};
struct NoAvailablePort {
    uint16_t start_port = 0;
    uint16_t attempts = 1;  // at least 1
};
struct DataDirNotAvailable {
    std::filesystem::path path;
    std::string reason;
};

using ProcessGuardError =
    std::variant<AlreadyRunning, MultiWindowLimit, LockAcquireFailed, NoAvailablePort, DataDirNotAvailable>;

// 2 for the two refusals, 5 for lock failures, 3 for ports, 4 for the data
// directory.
int exit_code(const ProcessGuardError& err);

// The user-facing text, without a final line break.
std::string guard_error_display(const ProcessGuardError& err);

// How long taking or release waits for a guard file another process holds.
inline constexpr std::chrono::milliseconds kGuardWait{6000};

// The held instance lock. Destroying an armed guard releases it; a moved-from
// guard is disarmed.
class InstanceGuard {
public:
    // `guard_wait` is how long release waits for a busy guard file.
    InstanceGuard(std::filesystem::path lock_path, std::filesystem::path guard_path, bool armed,
                  std::chrono::milliseconds guard_wait = kGuardWait);
    ~InstanceGuard();
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    const std::filesystem::path& lock_path() const { return lock_path_; }
    const std::filesystem::path& guard_path() const { return guard_path_; }
    bool armed() const { return armed_; }

private:
    friend void release_instance_lock(InstanceGuard& guard);
    std::filesystem::path lock_path_;
    std::filesystem::path guard_path_;
    std::chrono::milliseconds guard_wait_;
    bool armed_ = false;
};

// Creates `data_dir` (mode 0700) when missing, then takes the instance lock
// for at most `limit` holders (a limit of 0 counts as 1): drops the ids of
// processes that are no longer servers, refuses when the limit is reached,
// appends the own id. A guard file held by another live server is waited for
// up to `guard_wait` before the busy error. The caller prints its own
// start-up line afterwards.
std::expected<InstanceGuard, ProcessGuardError> acquire_instance_lock(const std::filesystem::path& data_dir,
                                                                      uint32_t limit,
                                                                      std::chrono::milliseconds guard_wait = kGuardWait);

// The ids listed in `data_dir`'s `.qvz.lock` whose processes are live
// servers (as `is_server_process_alive` judges), oldest first. With `prune`,
// ids of processes that are gone are dropped from the file under the guard
// file, as the next start would drop them (the file is deleted when no id is
// left); a busy guard leaves the file as it is. Never fails: an unreadable
// list gives no holders.
std::vector<uint32_t> live_instance_holders(const std::filesystem::path& data_dir, bool prune);

// The ids in the instance lock of `data_dir` of other processes that are
// still servers (see `is_server_process_alive`), in the lock's order; empty
// when there is no lock. Only reads: for a caller that must not act on a
// directory another server is using.
std::vector<uint32_t> other_live_holders(const std::filesystem::path& data_dir);

// Removes the own id from `.qvz.lock` (deleting the file when no id
// remains) under the guard file (waited for as in taking), and disarms
// `guard`. Never fails: every
// problem is reported on standard error and the files are left as they are.
// Does nothing for a disarmed guard.
void release_instance_lock(InstanceGuard& guard);

}  // namespace qvz::process_guard
