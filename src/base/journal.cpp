/*
 * Appends text to a file, creating it if absent, and keeps an unfinished last line from running
 * into the new text. write_lines returns the open descriptor, which its caller must close;
 * append_lines does so after an optional fsync.
 */
#include "base/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace qvz::journal {

std::expected<int, std::error_code> write_lines(const std::filesystem::path& file, std::string lines) {
    // Read access is needed for the pread below.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(platform::last_os_error());
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        // If the file ends in "ab" without a line break, "cd" is written with a break before it,
        // in the same buffer.
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') lines.insert(lines.begin(), '\n');
    }
    if (auto ec = platform::write_all(fd, lines)) {
        ::close(fd);
        return std::unexpected(ec);
    }
    return fd;
}

std::expected<void, std::error_code> append_lines(const std::filesystem::path& file, std::string lines, bool sync) {
    auto fd = write_lines(file, std::move(lines));
    if (!fd) return std::unexpected(fd.error());
    if (sync && ::fsync(*fd) != 0) {
        auto ec = platform::last_os_error();
        ::close(*fd);
        return std::unexpected(ec);
    }
    if (::close(*fd) != 0) return std::unexpected(platform::last_os_error());
    return {};
}

}  // namespace qvz::journal
