// Compaction of the journal into a fresh snapshot once it passes its cap,
// written beside the files without the write guard and swapped in under it,
// and the start-up sweep of a compaction's orphaned temporary files.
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
#include <csignal>
#include <cstdio>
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
#include "store/process_guard.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace fs = std::filesystem;
using memory_types::EventEntity;
using memory_types::MemoryVersion;

using namespace internal;

namespace {

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Bytes [from, to) of a file.
std::optional<std::string> read_range(const fs::path& path, uint64_t from, uint64_t to) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out(to - from, '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != out.size()) return std::nullopt;
    return out;
}

}  // namespace

// The journal over its cap made a snapshot without holding the write lock
// for it: the list is taken under the lock, written beside the files
// without it, and under the lock again, when neither file changed but by
// appends, the snapshot replaces `memories.json` and the journal keeps only
// the lines appended meanwhile. A crash after the first replacement leaves
// the whole journal beside a snapshot that already holds its older lines;
// replaying those (whole records and removals by id) changes nothing.
// Gives up, changing nothing, whenever another writer got in the way; the
// next save over the cap starts it again.
namespace {

bool is_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "memories.json.<uuid>.tmp" (a compaction's staged snapshot, or the
// atomic writer's temporary of a snapshot written under the guard) and
// "memories.json.<uuid>.tmp.<uuid>.tmp" (the atomic writer's temporary of
// the staged one).
bool is_compaction_temp_name(std::string_view name) {
    constexpr std::string_view kPrefix = "memories.json.";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    auto take = [](std::string_view& rest) {
        if (rest.size() < 40 || !is_uuid_text(rest.substr(0, 36)) || rest.substr(36, 4) != ".tmp") return false;
        rest.remove_prefix(40);
        return true;
    };
    if (!take(name)) return false;
    if (name.empty()) return true;
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    return take(name) && name.empty();
}

// A lock on the data folder itself: compactions off the write lock hold its
// shared side while their staged snapshot exists, so that whoever gets the
// exclusive side knows no compaction of any process is under way.
class FolderFlock {
public:
    FolderFlock(const fs::path& dir, int op) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, op) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderFlock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderFlock(const FolderFlock&) = delete;
    FolderFlock& operator=(const FolderFlock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

OrphanSweep remove_orphaned_compaction_temps(const fs::path& data_dir) {
    OrphanSweep out;
    // The guard keeps out snapshots written under it; the folder lock,
    // compactions written beside it.
    auto guard = acquire_write_guard(data_dir);
    if (!guard) return out;
    FolderFlock no_compaction(data_dir, LOCK_EX | LOCK_NB);
    if (!no_compaction.held()) return out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_compaction_temp_name(it->path().filename().native())) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) != 0) continue;
        ++out.files;
        out.bytes += static_cast<uint64_t>(st.st_size);
    }
    return out;
}

namespace {

void compact_off_lock(JsonPersistence& p) {
    FolderFlock compacting(p.data_dir, LOCK_SH);
    // Named like the atomic writer's temporary files, so that the start-up
    // sweep removes one a crash left behind.
    const fs::path staged = p.data_dir / fmt::format("memories.json.{}.tmp", platform::uuid_v4());
    std::error_code ignored;
    MemoryList list;
    struct stat memories_then{};
    struct stat journal_then{};
    {
        auto guard = acquire_save_guard(p);
        if (!guard) return;
        const std::optional<struct stat> m = stat_of(p.memories_path);
        const std::optional<struct stat> j = stat_of(p.journal_path);
        if (!m || !j || marker_exists(p) || static_cast<uint64_t>(j->st_size) < journal_max_bytes()) return;
        const std::optional<uint64_t> recorded = p.recorded_signature();
        if (!recorded || as_recorded(p, signature_of(m, j)) != recorded) return;
        std::shared_lock l(p.cache_mu);
        if (!p.cache) return;
        list = *p.cache;
        memories_then = *m;
        journal_then = *j;
    }
    {
        std::string bytes = memories_to_json_array(list);
        list = {};
        if (auto r = atomic_file::write_atomic(staged, bytes); !r) {
            fs::remove(staged, ignored);
            return;
        }
    }
    auto guard = acquire_save_guard(p);
    const std::optional<struct stat> m = stat_of(p.memories_path);
    const std::optional<struct stat> j = stat_of(p.journal_path);
    const bool unchanged = guard && m && j && same_file_state(*m, memories_then) && j->st_dev == journal_then.st_dev &&
                           j->st_ino == journal_then.st_ino && j->st_size >= journal_then.st_size && !marker_exists(p);
    std::optional<std::string> tail;
    if (unchanged)
        tail = read_range(p.journal_path, static_cast<uint64_t>(journal_then.st_size), static_cast<uint64_t>(j->st_size));
    // Under the guard, as every writer of the memory files: a backup holds
    // it to see the two files at one point in time.
    if (!tail || (!tail->empty() && tail->back() != '\n') || ::rename(staged.c_str(), p.memories_path.c_str()) != 0) {
        fs::remove(staged, ignored);
        return;
    }
    sync_folder(p.data_dir);
    if (tail->empty())
        invalidate_journal(p);
    else
        (void)atomic_file::write_atomic(p.journal_path, *tail);
    const std::optional<uint64_t> after = signature_of(stat_of(p.memories_path), stat_of(p.journal_path));
    const std::optional<uint64_t> before = as_recorded(p, signature_of(m, j));
    {
        std::unique_lock l(p.signature_mu);
        if (after && before) p.compacted_signatures = std::pair{*before, *after};
    }
    p.compactions_off_lock.fetch_add(1);
}

}  // namespace

namespace internal {

void start_compaction(JsonPersistence& p) {
    std::lock_guard l(p.compaction_mu);
    if (p.compaction_running.load()) return;
    if (p.compaction_thread.joinable()) p.compaction_thread.join();
    p.compaction_running.store(true);
    try {
        p.compaction_thread = std::thread([&p] {
            compact_off_lock(p);
            p.compaction_running.store(false);
        });
    } catch (const std::system_error&) {
        // No thread: the next save over the cap tries again.
        p.compaction_running.store(false);
    }
}

}  // namespace internal

namespace {

}  // namespace

}  // namespace qvz::persistence_json
