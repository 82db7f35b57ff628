#include "store/restore_mark.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/datetime.hpp"
#include "platform/process.hpp"
#include "store/change_watch.hpp"

namespace qvz::restore_mark {

namespace {

// Not a name of a restore's own working entries (`.restore*`), which a
// finished restore leaves none of.
constexpr const char* kFileName = ".qvz.restored";

Seen look_on_disk(const std::filesystem::path& data_dir) {
    struct stat st{};
    if (::stat((data_dir / kFileName).c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<uint64_t>(st.st_size)};
}

// The last look per folder, with the change count it was taken at: the mark
// is asked for on every recall that records activations, and it changes
// only with a restore.
struct Memo {
    std::mutex mu;
    std::unordered_map<std::string, std::pair<uint64_t, Seen>> seen;
};

Memo& memo() {
    static Memo* m = new Memo();
    return *m;
}

}  // namespace

Seen look(const std::filesystem::path& data_dir) {
    // Taken before the status call: a restore after it moves the count on,
    // and the next look calls again.
    const std::optional<uint64_t> seq = change_watch::sequence(data_dir);
    if (seq) {
        std::lock_guard lock(memo().mu);
        if (auto it = memo().seen.find(data_dir.native()); it != memo().seen.end() && it->second.first == *seq)
            return it->second.second;
    }
    const Seen now = look_on_disk(data_dir);
    if (seq) {
        std::lock_guard lock(memo().mu);
        memo().seen[data_dir.native()] = {*seq, now};
    }
    return now;
}

persistence_json::StoreResult<void> note_restore(const std::filesystem::path& data_dir) {
    // A new file each time (the atomic writer renames over the old one), so
    // its inode tells the change even within one clock tick.
    const std::string text = fmt::format("{} {}\n", datetime::now_unix_millis_u64(), platform::current_pid());
    if (auto w = atomic_file::write_atomic(data_dir / kFileName, text); !w)
        return std::unexpected(persistence_json::StoreError::io(w.error()));
    return {};
}

}  // namespace qvz::restore_mark
