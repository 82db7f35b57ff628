#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "base/text.hpp"

namespace qvz::atomic_file {
namespace fs = std::filesystem;

namespace {

using platform::last_os_error;

// Created on first use so that writes from static initialisers still find it.
std::shared_mutex& write_gate() {
    static std::shared_mutex gate;
    return gate;
}

// The seam is read on every step of every write; the flag keeps production
// writes off the hook's mutex entirely.
std::atomic<bool> g_hook_set{false};
std::mutex& hook_mutex() {
    static std::mutex mu;
    return mu;
}
FaultHook& hook_slot() {
    static FaultHook hook;
    return hook;
}

std::error_code injected_fault(WriteStep step, const fs::path& tmp) {
    if (!g_hook_set.load(std::memory_order_acquire)) return {};
    FaultHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    return hook ? hook(step, tmp) : std::error_code{};
}

fs::path temp_path_for(const fs::path& target, std::string_view uuid) {
    std::string base = target.filename().native();
    if (base.empty() || base == "." || base == ".." || !text::is_valid_utf8(base)) base = "atomic";
    std::string name;
    name.reserve(base.size() + uuid.size() + 6);
    name.append(base).append(".").append(uuid).append(".tmp");
    return target.parent_path() / name;
}

// Makes the rename itself survive a power loss. A folder that cannot be
// opened or synced (some file systems refuse) does not undo a write that
// has already replaced the target.
void sync_parent_dir(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    (void)::fsync(dfd);
    ::close(dfd);
}

// Runs steps 3 to 7; the caller removes the temporary file on failure.
std::expected<void, StepFailure> write_steps(const fs::path& tmp, const fs::path& target, std::string_view bytes,
                                             unsigned mode) {
    auto fail = [](WriteStep step, std::error_code ec) { return std::unexpected(StepFailure{step, ec}); };
    // O_EXCL | O_NOFOLLOW: the name is fresh, so "create and truncate" and
    // "create new" agree; refusing an existing entry means a planted link
    // cannot redirect the write.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(WriteStep::Create, last_os_error());
    WriteStep step = WriteStep::Create;
    std::error_code ec;
    // Set on the descriptor, so the umask cannot take bits away.
    if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) ec = last_os_error();
    if (!ec) ec = injected_fault(WriteStep::Create, tmp);
    if (!ec) {
        step = WriteStep::Write;
        ec = platform::write_all(fd, bytes);
        if (!ec) ec = injected_fault(WriteStep::Write, tmp);
    }
    if (!ec) {
        step = WriteStep::Flush;
        if (::fsync(fd) != 0) ec = last_os_error();
        if (!ec) ec = injected_fault(WriteStep::Flush, tmp);
    }
    // Closed on every path; a close error only counts when nothing failed
    // before it.
    if (::close(fd) != 0 && !ec) {
        step = WriteStep::Close;
        ec = last_os_error();
    }
    if (!ec) {
        step = WriteStep::Close;
        ec = injected_fault(WriteStep::Close, tmp);
    }
    if (ec) return fail(step, ec);
    if ((ec = injected_fault(WriteStep::Rename, tmp))) return fail(WriteStep::Rename, ec);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(WriteStep::Rename, last_os_error());
    return {};
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "<name>.<uuid>.tmp" as write_atomic makes it.
bool is_atomic_temp_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr size_t kUuidLen = 36;
    if (name.size() < 1 + 1 + kUuidLen + kSuffix.size() || !name.ends_with(kSuffix)) return false;
    std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuidLen, kUuidLen);
    if (name[name.size() - kSuffix.size() - kUuidLen - 1] != '.') return false;
    for (size_t i = 0; i < kUuidLen; ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
    }
    return true;
}

}  // namespace

SweepStats& SweepStats::operator+=(const SweepStats& o) {
    files_removed += o.files_removed;
    dirs_removed += o.dirs_removed;
    bytes_freed += o.bytes_freed;
    failed += o.failed;
    return *this;
}

namespace {

std::expected<void, StepFailure> write_atomic_ungated(const fs::path& target, std::string_view bytes, unsigned mode) {
    auto uuid = platform::random_uuid_v4();
    if (!uuid) return std::unexpected(StepFailure{WriteStep::Create, uuid.error()});
    const fs::path tmp = temp_path_for(target, *uuid);
    if (auto done = write_steps(tmp, target, bytes, mode); !done) {
        // ENOENT here just means the file was never created.
        (void)::unlink(tmp.c_str());
        return std::unexpected(done.error());
    }
    sync_parent_dir(target);
    return {};
}

std::expected<void, StepFailure> write_atomic_with_mode(const fs::path& target, std::string_view bytes, unsigned mode) {
    std::shared_lock gate(write_gate());
    return write_atomic_ungated(target, bytes, mode);
}

}  // namespace

IoResult write_atomic_holding_gate(const fs::path& target, std::string_view bytes) {
    auto done = write_atomic_ungated(target, bytes, 0600);
    if (!done) return std::unexpected(done.error().ec);
    return {};
}

std::expected<void, StepFailure> write_atomic_steps(const fs::path& target, std::string_view bytes) {
    return write_atomic_with_mode(target, bytes, 0600);
}

IoResult write_atomic(const fs::path& target, std::string_view bytes) { return write_atomic(target, bytes, 0600); }

IoResult write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
    auto done = write_atomic_with_mode(target, bytes, mode);
    if (!done) return std::unexpected(done.error().ec);
    return {};
}

ExclusiveWrites::ExclusiveWrites() { write_gate().lock(); }
ExclusiveWrites::~ExclusiveWrites() { write_gate().unlock(); }

std::unique_ptr<ExclusiveWrites> lock_writes_exclusive() { return std::make_unique<ExclusiveWrites>(); }

void set_fault_hook_for_tests(FaultHook hook) {
    std::lock_guard lock(hook_mutex());
    g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    hook_slot() = std::move(hook);
}

uint64_t dir_size_recursive(const fs::path& dir) {
    // An explicit stack: a deep tree must not exhaust the thread's stack.
    uint64_t total = 0;
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(it->path());
            } else if (st.st_size > 0) {
                total += static_cast<uint64_t>(st.st_size);
            }
        }
    }
    return total;
}

SweepStats sweep_stale_tmp_files(const fs::path& dir) {
    using namespace std::chrono;
    SweepStats stats;
    const auto now = system_clock::now().time_since_epoch();
    constexpr auto kStaleAge = seconds(3600);

    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return stats;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        if (!text::is_valid_utf8(name)) continue;
        if (!is_atomic_temp_name(name)) continue;

        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const auto mtime = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
        if (mtime > now || now - mtime < kStaleAge) continue;

        if (S_ISDIR(st.st_mode)) {
            const uint64_t size = dir_size_recursive(path);
            std::error_code rm_ec;
            fs::remove_all(path, rm_ec);
            if (rm_ec) {
                ++stats.failed;
            } else {
                ++stats.dirs_removed;
                stats.bytes_freed += size;
            }
        } else {
            // unlink removes a link itself and never touches what it names.
            if (::unlink(path.c_str()) != 0) {
                ++stats.failed;
            } else {
                ++stats.files_removed;
                if (S_ISREG(st.st_mode) && st.st_size > 0) stats.bytes_freed += static_cast<uint64_t>(st.st_size);
            }
        }
    }
    return stats;
}

}  // namespace qvz::atomic_file
