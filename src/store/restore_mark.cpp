#include "store/restore_mark.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/datetime.hpp"
#include "platform/process.hpp"

namespace qvz::restore_mark {

namespace {

// Not a name of a restore's own working entries (`.restore*`), which a
// finished restore leaves none of.
constexpr const char* kFileName = ".qvz.restored";

}  // namespace

Seen look(const std::filesystem::path& data_dir) {
    struct stat st{};
    if (::stat((data_dir / kFileName).c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<uint64_t>(st.st_size)};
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
