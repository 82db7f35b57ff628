#pragma once
// The data-operations log: one text line per finished backup or migration
// in `<home data>/data_operations.log`, so that the user can see what the
// operator functions did to the stores. Lines are "{timestamp} | {operation}
// | {details}\n"; the file only grows.
//
// Threading: no lock guards the file. Each append opens the file in append
// mode and writes its line with one write, so concurrent lines never
// interleave within a line; readers may run at any time.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::data_log {

enum class DataOperation { Migrate, Backup };

// "migrate" or "backup".
std::string_view operation_name(DataOperation op);

struct DataLogEntry {
    std::string timestamp;
    std::string operation;
    std::string details;
    bool operator==(const DataLogEntry&) const = default;
};

std::filesystem::path log_path();

// Appends one line stamped with the current UTC time. Failures are printed
// to standard error and never reach the caller: the logged operation's own
// result must not depend on its log line.
void append(DataOperation op, std::string_view details);

// The last ten lines that parse, newest first; any failure gives an empty
// list. Unparsable lines among the last ten still count towards the ten.
std::vector<DataLogEntry> read_entries();

// Splits at the first two " | "; fewer than two separators give nothing.
std::optional<DataLogEntry> parse_line(std::string_view line);

}  // namespace qvz::data_log
