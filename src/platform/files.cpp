#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qvz::platform {

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::string os_error_text(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

namespace {

// Below this a file is read by one thread: the threads cost more than the
// copy they share.
constexpr size_t kSharedReadBytes = size_t{32} << 20;
constexpr size_t kSharedReadPieces = 8;

// Reads the first `size` bytes of the regular file `fd` into `buf` on
// several threads at once, each piece with its own positioned reads: a large
// store's snapshot is otherwise copied, and its fresh pages faulted in, by
// one thread while every other step waits for it. The buffer is asked for
// huge pages first, which cuts its page faults by a factor of 512 where the
// system allows it. Returns how many bytes from the start are known read;
// fewer than `size` when the file shrank or a read failed (the caller's
// plain loop then goes on from there and meets the end or the error itself).
size_t read_pieces(int fd, char* buf, size_t size) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto first = (reinterpret_cast<uintptr_t>(buf) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<uintptr_t>(buf) + size) & ~(kHuge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t pieces = std::min(kSharedReadPieces, hw);
    const size_t chunk = (size + pieces - 1) / pieces;
    std::vector<size_t> got(pieces, 0);
    auto read_piece = [&](size_t k) {
        const size_t begin = std::min(size, k * chunk);
        const size_t end = std::min(size, begin + chunk);
        size_t at = begin;
        while (at < end) {
            const ssize_t n = ::pread(fd, buf + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        got[k] = at - begin;
    };
    std::vector<std::thread> threads;
    threads.reserve(pieces - 1);
    for (size_t k = 1; k < pieces; ++k) {
        try {
            threads.emplace_back(read_piece, k);
        } catch (const std::system_error&) {
            read_piece(k);
        }
    }
    read_piece(0);
    for (std::thread& t : threads) t.join();
    size_t known = 0;
    for (size_t k = 0; k < pieces; ++k) {
        const size_t begin = std::min(size, k * chunk);
        known = begin + got[k];
        if (known < std::min(size, begin + chunk)) break;
    }
    return known;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, FileKind kind) {
    return read_file_prefix(path, kind, SIZE_MAX);
}

std::expected<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path, FileKind kind,
                                                             size_t max_bytes) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (kind == FileKind::Regular) flags |= O_NONBLOCK;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(last_os_error());
    std::string out;
    struct stat st {};
    const bool have_stat = ::fstat(fd, &st) == 0;
    if (kind == FileKind::Regular && (!have_stat || !S_ISREG(st.st_mode))) {
        std::error_code ec = have_stat ? std::make_error_code(std::errc::invalid_argument) : last_os_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    // Read straight into the result, growing it as needed: the size is a
    // hint only (/proc files report 0 and are read to their end all the
    // same; a file may grow or shrink while it is read). One byte more than
    // the size lets the end be seen without another round of growth.
    size_t want = have_stat && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{1} << 16;
    want = std::min(want, max_bytes);
    // Each round grows the buffer without clearing it first and keeps only
    // the bytes read into it: a large file is written once, not zeroed and
    // then written.
    size_t filled = 0;
    bool at_end = false;
    std::error_code failed;
    // Only a regular file reads the same bytes wherever it is read from.
    const size_t shared_bytes =
        have_stat && S_ISREG(st.st_mode) ? std::min(static_cast<size_t>(st.st_size), max_bytes) : 0;
    while (!at_end && !failed && filled < max_bytes) {
        const size_t size = std::min(std::max(want, filled * 2), max_bytes);
        out.resize_and_overwrite(size, [&](char* buf, size_t n) {
            if (filled == 0 && shared_bytes >= kSharedReadBytes && shared_bytes <= n) {
                filled = read_pieces(fd, buf, shared_bytes);
                // The plain reads below go on where the pieces ended.
                if (::lseek(fd, static_cast<off_t>(filled), SEEK_SET) < 0) {
                    failed = last_os_error();
                    return filled;
                }
            }
            while (filled < n) {
                const ssize_t got = ::read(fd, buf + filled, n - filled);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    failed = last_os_error();
                    break;
                }
                if (got == 0) {
                    at_end = true;
                    break;
                }
                filled += static_cast<size_t>(got);
            }
            return filled;
        });
        want = 0;
    }
    ::close(fd);
    if (failed) return std::unexpected(failed);
    return out;
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace qvz::platform
