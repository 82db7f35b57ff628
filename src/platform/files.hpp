#pragma once
// Whole-file reads, complete writes to a descriptor and the text of a system
// error: the POSIX loops every module that touches files would otherwise
// write again. POSIX calls rather than streams because a stream reading a
// folder throws from inside libstdc++, and because callers need the system's
// error number for their messages.
// Every function is thread-safe; `write_all` needs the descriptor to be used
// by one thread at a time.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qvz::platform {

enum class FileKind {
    Any,      // whatever open(2) and read(2) accept; a FIFO blocks until written
    Regular,  // anything but a regular file fails with invalid_argument; opening
              // never blocks, so a FIFO planted under a known name cannot hang us
};

// The whole file. Failures carry errno (system category), so callers can
// compare with `std::errc::no_such_file_or_directory` and friends.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, FileKind kind = FileKind::Any);
// At most the first `max_bytes` bytes of the file (fewer when it is shorter);
// nothing past them is read, whatever size the file claims.
std::expected<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path, FileKind kind,
                                                             size_t max_bytes);

// Writes all of `bytes`, retrying short writes and interrupted calls.
std::error_code write_all(int fd, std::string_view bytes);

// errno as an error code of the system category.
std::error_code last_os_error();

// "<message> (os error N)" for system errors, the form every error text made
// from a system error takes; other categories give their message alone.
std::string os_error_text(std::error_code ec);

}  // namespace qvz::platform
