#pragma once
// Appends of whole lines to a JSON-lines file, the one way the server
// extends such a file. Each append is a single write of whole lines; when
// the file's last byte is not a line break (an earlier append was cut short
// by a crash), a line break goes first, so the torn line stays alone and
// only it is lost, never the first new record.
//
// Threading: callers serialise appends to one file themselves; the
// functions hold no lock.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvz::journal {

// Appends `lines` (each ending in a line break) with one write and returns
// the open descriptor (mode 0600 when created); flushing and closing it is
// the caller's.
std::expected<int, std::error_code> write_lines(const std::filesystem::path& file, std::string lines);

// Appends `lines` with one write, flushes them to disk when `sync`, and
// closes the file.
std::expected<void, std::error_code> append_lines(const std::filesystem::path& file, std::string lines,
                                                  bool sync = true);

}  // namespace qvz::journal
