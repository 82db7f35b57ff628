#pragma once
// Appends to JSON Lines files that several server processes of one data
// folder share (`--multi-window`): every append and every rewrite holds an
// exclusive lock on a sidecar file "<name>.lock" (a lock on the data file
// itself would be lost when a rewrite renames a new file over it). A line
// and its line break leave in one write; a last line that a crash left
// without its break is ended first, so the next line never fuses with it.
//
// Who appended since a process last looked is told by the file's identity
// and size (`FileMark`): a mark other than the one the process left after
// its own last write means another process wrote or rewrote the file.
//
// Threading: the lock is per open description, so threads of one process
// exclude each other through it as well as other processes.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvz::locked_jsonl {

struct FileMark {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;  // 0 with dev and ino 0: no file
    bool operator==(const FileMark&) const = default;
    bool exists() const { return ino != 0 || dev != 0; }
};

// The file's mark; an absent file gives the empty mark.
std::expected<FileMark, std::error_code> mark_of(const std::filesystem::path& path);

// Holds the exclusive lock of `target` until destroyed.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& o) noexcept;
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return fd_ >= 0; }

    // Waits for the lock of `target` (the sidecar is created when missing).
    static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& target);

private:
    int fd_ = -1;
};

// Appends `lines` (each ending in "\n") in one write, after a "\n" when the
// file's last byte is not one. The caller holds the file's lock. Returns the
// mark after the write. A write that fails part-way (a full disk) is cut
// off again, so the file never keeps half of what was refused.
std::expected<FileMark, std::error_code> append(const std::filesystem::path& path, std::string_view lines);

// Fault seam for tests: called by `append` with the lock held, before it
// writes. It may change the file system (replace the path); a failure it
// returns makes `append` write the first `bytes_written` bytes and then
// fail with `error`, as a disk that fills up part-way does.
struct AppendFailure {
    size_t bytes_written = 0;
    std::error_code error;
};
using AppendFault = std::function<std::optional<AppendFailure>(const std::filesystem::path&, std::string_view lines)>;
// Process-wide; an empty function removes it.
void set_append_fault_for_test(AppendFault fault);

// A whole file mapped read-only (populated in one call: a start-up reads
// logs of tens of megabytes, and copying them into fresh heap pages costs
// more than the reading).
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
    std::string_view text() const { return {data_, size_}; }

    static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path);

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

// The bytes from `offset` to the end.
std::expected<std::string, std::error_code> read_from(const std::filesystem::path& path, uint64_t offset);

// The lines of a text: split at "\n", a "\r" before it dropped. Blank lines
// are left out; `unterminated` tells that the text's last line has no break.
struct Lines {
    std::vector<std::string_view> lines;
    bool unterminated = false;
};
Lines split_lines(std::string_view text);

}  // namespace qvz::locked_jsonl
