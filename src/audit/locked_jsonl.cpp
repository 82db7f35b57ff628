/*
 * Guards line-based files shared by several processes with an exclusive flock on a sidecar file,
 * and appends to and reads them. A writer acquires a FileLock, compares mark_of with the mark kept
 * from its last write, reads the lines it lacks through read_from and split_lines, then calls
 * append and keeps the mark that returns. append does not take the lock itself, so this order is
 * the caller's duty. Readers get a mapped file or a string, and the lines of split_lines point
 * into that text.
 */
#include "audit/locked_jsonl.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace qvz::locked_jsonl {

namespace fs = std::filesystem;

std::expected<FileMark, std::error_code> mark_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is a normal state before the first append; other stat failures are
        // reported, so that they are not mistaken for an absent file.
        if (errno == ENOENT) return FileMark{};
        return std::unexpected(platform::last_os_error());
    }
    return FileMark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size)};
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock
// the new object now holds.
FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the description releases its lock.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<FileLock, std::error_code> FileLock::acquire(const fs::path& target) {
    fs::path lock_path = target;
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(platform::last_os_error());
    // Blocks without a time limit until the holder lets go; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Taken before close, which may overwrite errno.
        const std::error_code ec = platform::last_os_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    FileLock out;
    out.fd_ = fd;
    return out;
}

namespace {
std::mutex fault_mu;
AppendFault append_fault;

std::optional<AppendFailure> injected_fault(const fs::path& path, std::string_view lines) {
    AppendFault f;
    {
        std::lock_guard l(fault_mu);
        // Copied out so the hook runs without fault_mu; a hook that calls
        // set_append_fault_for_test would otherwise deadlock.
        f = append_fault;
    }
    if (!f) return std::nullopt;
    return f(path, lines);
}
}  // namespace

void set_append_fault_for_test(AppendFault fault) {
    std::lock_guard l(fault_mu);
    append_fault = std::move(fault);
}

std::expected<FileMark, std::error_code> append(const fs::path& path, std::string_view lines) {
    // Asked before the open, so a hook that replaces the path has its new file opened below.
    const std::optional<AppendFailure> fault = injected_fault(path, lines);
    // O_RDWR rather than write-only because the last byte is read back through the same
    // descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(platform::last_os_error());
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const std::error_code ec = platform::last_os_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    bool torn = false;
    if (st.st_size > 0) {
        char last = '\n';
        torn = ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    }
    // Ending a torn line first: a crash between the two writes leaves an
    // ended line, never a fused one.
    std::error_code ec = torn ? platform::write_all(fd, "\n") : std::error_code{};
    if (!ec && fault) {
        ec = platform::write_all(fd, lines.substr(0, std::min(fault->bytes_written, lines.size())));
        if (!ec) ec = fault->error;
    } else if (!ec) {
        ec = platform::write_all(fd, lines);
    }
    // st.st_size dates from before the first write, so the cut also takes back the line break that
    // ended a torn line.
    if (ec) {
        // Readers would take a refused half line for a torn record, and
        // the caller writes the whole text again later: cut it off.
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
        ::close(fd);
        return std::unexpected(ec);
    }
    struct stat after{};
    const bool ok = ::fstat(fd, &after) == 0;
    const std::error_code stat_ec = ok ? std::error_code{} : platform::last_os_error();
    if (::close(fd) != 0) return std::unexpected(platform::last_os_error());
    if (!ok) return std::unexpected(stat_ec);
    return FileMark{static_cast<uint64_t>(after.st_dev), static_cast<uint64_t>(after.st_ino),
                    static_cast<uint64_t>(after.st_size)};
}

// Clearing mapped_ in the source leaves one owner, so the region is unmapped once.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(std::exchange(o.mapped_, false)) {}

MappedFile::~MappedFile() {
    if (mapped_) ::munmap(const_cast<char*>(data_), size_);
}

std::expected<MappedFile, std::error_code> MappedFile::open(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check then
    // refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(platform::last_os_error());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::error_code ec = errno ? platform::last_os_error() : std::make_error_code(std::errc::invalid_argument);
        ::close(fd);
        return std::unexpected(ec);
    }
    MappedFile out;
    // mmap rejects a length of 0, so an empty file stays an unmapped, empty text. A mapping
    // outlives the close of its descriptor.
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) {
            const std::error_code ec = platform::last_os_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        out.data_ = static_cast<const char*>(p);
        out.size_ = static_cast<size_t>(st.st_size);
        out.mapped_ = true;
    }
    ::close(fd);
    return out;
}

// An offset at or past the end gives an empty string, not an error.
std::expected<std::string, std::error_code> read_from(const fs::path& path, uint64_t offset) {
    if (offset == 0) return platform::read_file(path, platform::FileKind::Regular);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::last_os_error());
    std::string out;
    char buf[65536];
    uint64_t pos = offset;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec = platform::last_os_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        pos += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return out;
}

// The views point into `text`, which must outlive them. "a\r\n\nb" gives "a" and "b" with
// unterminated set.
Lines split_lines(std::string_view text) {
    Lines out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        const bool last = nl == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        // A tail of blanks alone does not count as a torn line.
        if (last) out.unterminated = !line.empty();
        if (!line.empty()) out.lines.push_back(line);
        if (last) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace qvz::locked_jsonl
