#pragma once
// Date-times of the stored records: an instant in UTC with nanoseconds, its
// RFC 3339 text forms, and conversions from and to Unix milliseconds.
// Everything here is a pure function of its arguments (or of the system
// clock) and is safe to call from any thread; no local time zone is used.
//
// Reading accepts "T", "t" or a space between date and time, any offset
// ("Z", "z" or "+hh:mm"/"-hh:mm" up to 23:59, the minus also as U+2212) and
// any number of fraction digits (nanoseconds kept, further digits dropped),
// as the records' original (Rust chrono) reader did; the error
// texts are those every record reader reports:
// "premature end of input", "input contains invalid characters",
// "trailing input", "input is out of range",
// "no possible date and time matching input",
// "input is not enough for unique date and time".
// The date must exist ("2023-02-30" is out of range) and the instant must
// fall in years 0000 to 9999 once converted to UTC. A leap second (":60")
// reads as the first instant of the next minute, which is the millisecond
// count it has in the records' original reader.
// Writing gives 0, 3, 6 or 9 fraction digits: none when the nanoseconds are
// 0, else the fewest of 3/6/9 that show the value exactly.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvz::datetime {

// Years 0000 to 9999 are representable (the RFC 3339 range).
struct DateTime {
    int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
    uint32_t nanos = 0;  // 0 to 999'999'999
    auto operator<=>(const DateTime&) const = default;
};

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

enum class Suffix { Z, PlusZero };  // "Z" or "+00:00"
std::string format_rfc3339(const DateTime& t, Suffix suffix = Suffix::Z);

// Current UTC time (system clock, nanoseconds).
DateTime now_utc();

// Unix milliseconds: floor division for instants before 1970; nullopt when
// the result lies outside the representable years.
std::optional<DateTime> from_unix_millis(int64_t ms);
int64_t to_unix_millis(const DateTime& t);
// Current Unix time in milliseconds as the store records it: 0 for a clock
// before 1970.
uint64_t now_unix_millis_u64();

// Adds seconds; nullopt when the result leaves the representable years.
std::optional<DateTime> add_seconds(const DateTime& t, int64_t secs);

// strftime-style formatting in UTC: %Y %m %d %H %M %S %F %T %z ("+0000")
// %Z ("UTC") %%, and the sub-second forms %f (9 digits), %.3f %.6f %.9f
// (a point and 3/6/9 digits); enough for the patterns the server uses.
// Any other character, unknown specifiers included, is copied as it is.
std::string format_utc(const DateTime& t, std::string_view pattern);

// The current local time as "%m-%d %H:%M:%S%.3f", at the head of log lines.
std::string local_time_string();

}  // namespace qvz::datetime
