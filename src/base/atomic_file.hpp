#pragma once
// Whole-file rewrites that a reader or a crash sees either before or after,
// never torn: the bytes go into "<name>.<uuid>.tmp" beside the target, are
// flushed to the disk, and the temporary file is renamed over the target.
// Also the start-up sweep of leftovers of interrupted writes.
//
// Every function may be called from any thread. Writes of different files run
// in parallel under the shared side of one process-wide gate; backup and
// restore take the gate exclusively to freeze all writes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <system_error>

namespace qvz::atomic_file {

using IoResult = std::expected<void, std::error_code>;

// Writes `bytes` to `target` atomically. The parent folder must exist. On
// failure the temporary file is removed and the target is untouched.
IoResult write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same with the permission bits `mode` (for example 0644) instead of
// 0600: a file of another program keeps the mode it had.
IoResult write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// The step of an atomic write that failed, for callers whose messages name it.
enum class WriteStep { Create, Write, Flush, Close, Rename };
struct StepFailure {
    WriteStep step;
    std::error_code ec;
};
// As `write_atomic`, telling which step failed (making the temporary name
// counts as Create).
std::expected<void, StepFailure> write_atomic_steps(const std::filesystem::path& target, std::string_view bytes);

// Holds the write gate exclusively until destroyed: every atomic write of the
// process waits meanwhile.
class ExclusiveWrites {
public:
    ExclusiveWrites();
    ~ExclusiveWrites();
    ExclusiveWrites(const ExclusiveWrites&) = delete;
    ExclusiveWrites& operator=(const ExclusiveWrites&) = delete;
};
[[nodiscard]] std::unique_ptr<ExclusiveWrites> lock_writes_exclusive();
// `write_atomic` for the holder of `lock_writes_exclusive` (a restore
// writing its own marker), which must not wait for the gate it holds.
IoResult write_atomic_holding_gate(const std::filesystem::path& target, std::string_view bytes);

struct SweepStats {
    uint64_t files_removed = 0;
    uint64_t dirs_removed = 0;
    uint64_t bytes_freed = 0;
    uint64_t failed = 0;
    SweepStats& operator+=(const SweepStats& o);
    bool operator==(const SweepStats&) const = default;
};

// Removes direct entries of `dir` whose name has one of our temporary-file
// shapes and that are at least one hour old. Never fails.
SweepStats sweep_stale_tmp_files(const std::filesystem::path& dir);

// Total size of the regular files below `dir`; links are not followed.
uint64_t dir_size_recursive(const std::filesystem::path& dir);

// Test seam: lets a test fail one step of a write. Production code never
// sets it.
using FaultHook = std::function<std::error_code(WriteStep, const std::filesystem::path& tmp)>;
void set_fault_hook_for_tests(FaultHook hook);

}  // namespace qvz::atomic_file
