#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace qvz::platform {

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::string os_error_text(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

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
    while (!at_end && !failed && filled < max_bytes) {
        const size_t size = std::min(std::max(want, filled * 2), max_bytes);
        out.resize_and_overwrite(size, [&](char* buf, size_t n) {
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
