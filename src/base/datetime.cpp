/*
 * Converts between instants, kept as seconds since 1970 plus nanoseconds, and text or
 * milliseconds. Parsing runs a Scanner over the text field by field, turns the date into a day
 * number and subtracts the offset; formatting goes the other way through civil_from_days.
 * Divisions of time values round down, so the nanosecond part stays non-negative before 1970 as
 * well. The parser, from_unix_millis and add_seconds refuse instants outside the years 0000 to
 * 9999.
 */
#include "base/datetime.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qvz::datetime {
namespace {

constexpr int64_t kSecsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinSecs = -62'167'219'200;
constexpr int64_t kMaxSecs = 253'402'300'799;
// RFC 3339 limits offsets to 23:59 although two digits could say more.
constexpr int64_t kMaxOffsetSecs = (23 * 60 + 59) * 60;

// The reader's failures, in the order the original reader detects them.
enum class Fault { TooShort, Invalid, TooLong, OutOfRange };

// OutOfRange leaves the switch and shares the last return, which also gives the function a result
// for a value outside the enumeration.
std::string fault_text(Fault f) {
    switch (f) {
        case Fault::TooShort:
            return "premature end of input";
        case Fault::Invalid:
            return "input contains invalid characters";
        case Fault::TooLong:
            return "trailing input";
        case Fault::OutOfRange:
            break;
    }
    return "input is out of range";
}

// C++ division rounds toward zero; this rounds down. floor_div(-1, 1000) has quotient 0 and
// remainder -1, and the signs differ, so the result is -1. The divisor must not be zero; callers
// here pass positive constants.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); 64-bit throughout so that no input can overflow it.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    // Months become March = 0 to February = 11. For 1970-01-01: y is 1969, era 4, yoe 369, mp 10,
    // doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
    const int64_t mp = (m + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, with the same March-based year. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, hence 1970-01-01.
Civil civil_from_days(int64_t z) {
    z += 719'468;
    const int64_t era = floor_div(z, 146'097);
    const int64_t doe = z - era * 146'097;
    // The corrections take out leap days before the division by 365. The last one matters on the
    // final day of a 400-year cycle: doe 146096 gives 145999 / 365 = 399, where 146000 would give
    // year 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February go back to the following calendar year, undoing the shift to March.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; parse_fields has checked it by then.
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

bool in_range(int64_t secs) { return secs >= kMinSecs && secs <= kMaxSecs; }

// Compares characters directly, so the locale has no influence and bytes above 127 are simply not
// digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text with the scanning steps of the original reader.
// Their quirks matter for the error texts: a number of fixed width reports
// "premature end" whenever fewer bytes than its width remain, whatever
// those bytes are.
class Scanner {
public:
    // Holds a view only, so the text must outlive the scanner.
    explicit Scanner(std::string_view s) : s_(s) {}

    std::string_view rest() const { return s_; }

    // Reads between min and max digits and stops at the first other character. On failure the
    // cursor stays where it was. Callers ask for at most nine digits, so n cannot overflow.
    std::expected<int64_t, Fault> number(size_t min, size_t max) {
        if (s_.size() < min) return std::unexpected(Fault::TooShort);
        int64_t n = 0;
        size_t i = 0;
        for (; i < max && i < s_.size(); ++i) {
            if (!is_digit(s_[i])) {
                // With a width of 2, "1" is too short, while "1x" has enough bytes and is invalid.
                if (i < min) return std::unexpected(Fault::Invalid);
                break;
            }
            n = n * 10 + (s_[i] - '0');
        }
        s_.remove_prefix(i);
        return n;
    }

    std::expected<void, Fault> expect(char c) {
        if (s_.empty()) return std::unexpected(Fault::TooShort);
        if (s_[0] != c) return std::unexpected(Fault::Invalid);
        s_.remove_prefix(1);
        return {};
    }

    // Fraction digits after the point: the first nine give nanoseconds,
    // further digits are skipped.
    std::expected<uint32_t, Fault> nanosecond() {
        // The number of digits read is needed as well as their value, because ".25" and ".025"
        // both read as 25. It is the difference in remaining length, so it must be taken before
        // the extra digits are skipped.
        const size_t before = s_.size();
        const auto v = number(1, 9);
        if (!v) return std::unexpected(v.error());
        static constexpr int64_t kScale[] = {0,         100'000'000, 10'000'000, 1'000'000, 100'000,
                                             10'000,    1'000,       100,        10,        1};
        // ".25" reads 25 from two digits, and 25 * 10'000'000 is 250'000'000 ns. Entry 0 is not
        // reached, since number requires a digit. Digits after the ninth are cut off, not rounded.
        const auto nanos = static_cast<uint32_t>(*v * kScale[before - s_.size()]);
        while (!s_.empty() && is_digit(s_[0])) s_.remove_prefix(1);
        return nanos;
    }

    // "Z", "z" or a sign (also U+2212 MINUS SIGN), two-digit hours, a colon
    // and two-digit minutes; the result in seconds east of UTC.
    std::expected<int64_t, Fault> offset() {
        if (!s_.empty() && (s_[0] == 'Z' || s_[0] == 'z')) {
            s_.remove_prefix(1);
            return 0;
        }
        // Three bytes in UTF-8, so it is matched as a prefix and removed by its size, not as one
        // character.
        static constexpr std::string_view kMinusSign = "\u2212";
        bool negative = false;
        if (s_.empty()) return std::unexpected(Fault::TooShort);
        if (s_[0] == '+' || s_[0] == '-') {
            negative = s_[0] == '-';
            s_.remove_prefix(1);
        } else if (s_.starts_with(kMinusSign)) {
            negative = true;
            s_.remove_prefix(kMinusSign.size());
        } else {
            return std::unexpected(Fault::Invalid);
        }

        if (s_.size() < 2) return std::unexpected(Fault::TooShort);
        if (!is_digit(s_[0]) || !is_digit(s_[1])) return std::unexpected(Fault::Invalid);
        // Hours up to 99 pass here; parse_fields applies the limit of 23:59 to the finished
        // offset.
        const int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);

        if (auto colon = expect(':'); !colon) return std::unexpected(colon.error());

        if (s_.size() < 2) return std::unexpected(Fault::TooShort);
        if (!is_digit(s_[1]) || !is_digit(s_[0])) return std::unexpected(Fault::Invalid);
        // A tens digit above 5 means 60 minutes or more, which is a range fault and not a bad
        // character.
        if (s_[0] > '5') return std::unexpected(Fault::OutOfRange);
        const int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);

        const int64_t secs = hours * 3600 + minutes * 60;
        // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800.
        return negative ? -secs : secs;
    }

private:
    std::string_view s_;
};

// The order of the checks decides which fault is reported when a text has several, so moving one
// changes the error text.
std::expected<DateTime, Fault> parse_fields(std::string_view text) {
    Scanner sc(text);
    // Each field is range-checked as soon as it is read, before the rest of
    // the text is looked at, so "2024-13-01x" is out of range, not invalid.
    const auto field = [&sc](int64_t lo, int64_t hi) -> std::expected<int64_t, Fault> {
        const auto v = sc.number(2, 2);
        if (!v) return v;
        if (*v < lo || *v > hi) return std::unexpected(Fault::OutOfRange);
        return v;
    };
    const auto separator = [&sc](char c) { return sc.expect(c); };

    // Exactly four digits without a sign, so the year is 0 to 9999.
    const auto year = sc.number(4, 4);
    if (!year) return std::unexpected(year.error());
    if (auto r = separator('-'); !r) return std::unexpected(r.error());
    const auto month = field(1, 12);
    if (!month) return std::unexpected(month.error());
    if (auto r = separator('-'); !r) return std::unexpected(r.error());
    // Only the general limit is tested here; the length of the month is checked after the whole
    // text is read. "2024-02-30x" is therefore invalid because of the x, not out of range.
    const auto day = field(1, 31);
    if (!day) return std::unexpected(day.error());

    const std::string_view rest = sc.rest();
    if (rest.empty()) return std::unexpected(Fault::TooShort);
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return std::unexpected(Fault::Invalid);
    // The scanner cannot accept one of several characters, so it is restarted just behind the
    // separator.
    sc = Scanner(rest.substr(1));

    const auto hour = field(0, 23);
    if (!hour) return std::unexpected(hour.error());
    if (auto r = separator(':'); !r) return std::unexpected(r.error());
    const auto minute = field(0, 59);
    if (!minute) return std::unexpected(minute.error());
    if (auto r = separator(':'); !r) return std::unexpected(r.error());
    // 60 is a leap second; it counts on into the next minute below.
    const auto second = field(0, 60);
    if (!second) return std::unexpected(second.error());

    uint32_t nanos = 0;
    // The fraction is optional, but a point must be followed by a digit: ".Z" is invalid.
    if (sc.rest().starts_with('.')) {
        sc = Scanner(sc.rest().substr(1));
        const auto frac = sc.nanosecond();
        if (!frac) return std::unexpected(frac.error());
        nanos = *frac;
    }

    const auto offset = sc.offset();
    if (!offset) return std::unexpected(offset.error());
    if (*offset > kMaxOffsetSecs || *offset < -kMaxOffsetSecs) {
        return std::unexpected(Fault::OutOfRange);
    }
    if (!sc.rest().empty()) return std::unexpected(Fault::TooLong);

    const auto m = static_cast<unsigned>(*month);
    const auto d = static_cast<unsigned>(*day);
    if (d > days_in_month(*year, m)) return std::unexpected(Fault::OutOfRange);

    // The offset is subtracted because local time is ahead of UTC in the east:
    // 1970-01-01T00:30:00+01:00 is 1800 - 3600 = -1800. A second of 60 needs no special case, as
    // the sum runs into the next minute.
    const int64_t secs = days_from_civil(*year, m, d) * kSecsPerDay + *hour * 3600 +
                         *minute * 60 + *second - *offset;
    // An offset can carry the instant out of the years we can write back.
    if (!in_range(secs)) return std::unexpected(Fault::OutOfRange);
    return DateTime{secs, nanos};
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    auto parsed = parse_fields(text);
    if (!parsed) return std::unexpected(fault_text(parsed.error()));
    return *parsed;
}

std::string format_rfc3339(const DateTime& t, Suffix suffix) {
    // Rounding down keeps the second of the day between 0 and 86399. For secs = -1 the day is -1
    // and the second 86399, which prints as 1969-12-31T23:59:59.
    const int64_t days = floor_div(t.secs, kSecsPerDay);
    const int64_t sod = t.secs - days * kSecsPerDay;
    const Civil c = civil_from_days(days);

    fmt::memory_buffer out;
    // Out-of-range years cannot come from this module; they get a sign
    // rather than a misleading four-digit form.
    if (c.year >= 0 && c.year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", c.year);
    } else {
        // The width of 5 includes the sign: year -1 becomes "-0001" and 10000 becomes "+10000".
        fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                   sod / 3600, sod / 60 % 60, sod % 60);
    // Uses the shortest of 3, 6 or 9 digits that loses nothing, and no fraction for zero.
    // 250'000'000 gives ".250", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
    if (t.nanos != 0) {
        if (t.nanos % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", t.nanos / 1'000'000);
        } else if (t.nanos % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
        }
    }
    const std::string_view tail = suffix == Suffix::Z ? "Z" : "+00:00";
    out.append(tail.data(), tail.data() + tail.size());
    return fmt::to_string(out);
}

DateTime now_utc() {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Rounding down keeps the remainder between 0 and 999'999'999 even if the clock stands before
    // 1970.
    const int64_t secs = floor_div(since, 1'000'000'000);
    return DateTime{secs, static_cast<uint32_t>(since - secs * 1'000'000'000)};
}

std::optional<DateTime> from_unix_millis(int64_t ms) {
    const int64_t secs = floor_div(ms, 1000);
    // This test must precede the multiplication below, which could overflow for values near the
    // int64_t minimum. For ms = -1, secs is -1 and the remainder 999 ms, or 999'000'000 ns.
    if (!in_range(secs)) return std::nullopt;
    return DateTime{secs, static_cast<uint32_t>((ms - secs * 1000) * 1'000'000)};
}

int64_t to_unix_millis(const DateTime& t) {
    // Saturates rather than overflowing for a hand-built value far out of
    // the representable years.
    int64_t ms = 0;
    // Nanoseconds below a full millisecond are dropped, which rounds down before 1970 too: secs -1
    // with 999'999'999 ns gives -1000 + 999 = -1.
    if (__builtin_mul_overflow(t.secs, int64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, int64_t{t.nanos / 1'000'000}, &ms)) {
        return t.secs < 0 ? INT64_MIN : INT64_MAX;
    }
    return ms;
}

uint64_t now_unix_millis_u64() {
    const int64_t ms = to_unix_millis(now_utc());
    // A clock before 1970 gives 0, where a plain cast would produce a huge number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<DateTime> add_seconds(const DateTime& t, int64_t secs) {
    int64_t sum = 0;
    // The overflow test comes first, because sum is a wrapped value when it fails. The nanoseconds
    // are carried over unchanged.
    if (__builtin_add_overflow(t.secs, secs, &sum) || !in_range(sum)) return std::nullopt;
    return DateTime{sum, t.nanos};
}

// Walks the pattern once, copying plain characters and replacing the directives handled below.
// Unlike format_rfc3339, the pattern alone decides whether a fraction appears.
std::string format_utc(const DateTime& t, std::string_view pattern) {
    const int64_t days = floor_div(t.secs, kSecsPerDay);
    const int64_t sod = t.secs - days * kSecsPerDay;
    const Civil c = civil_from_days(days);
    const int64_t hour = sod / 3600;
    const int64_t minute = sod / 60 % 60;
    const int64_t second = sod % 60;

    fmt::memory_buffer out;
    const auto put = [&out](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
    const auto year = [&] {
        if (c.year >= 0 && c.year <= 9999) {
            fmt::format_to(std::back_inserter(out), "{:04}", c.year);
        } else {
            fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
        }
    };
    const auto two = [&out](int64_t v) { fmt::format_to(std::back_inserter(out), "{:02}", v); };

    size_t i = 0;
    while (i < pattern.size()) {
        const char ch = pattern[i];
        // A single "%" at the very end has no directive after it and is copied as it stands.
        if (ch != '%' || i + 1 == pattern.size()) {
            out.push_back(ch);
            ++i;
            continue;
        }
        const std::string_view directive = pattern.substr(i + 1);
        if (directive.starts_with(".3f") || directive.starts_with(".6f") || directive.starts_with(".9f")) {
            // The digit in the directive is the precision. For 123'456'789 ns, "%.3f" divides by
            // ten six times and prints ".123"; the rest is cut off, not rounded. The point and
            // zeros are printed even when nanos is 0.
            const int digits = directive[1] - '0';
            uint32_t frac = t.nanos;
            for (int k = digits; k < 9; ++k) frac /= 10;
            fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
            // Skips the four characters of the whole directive, such as "%.3f"; the directives
            // below take two.
            i += 4;
            continue;
        }
        switch (directive[0]) {
            case 'Y':
                year();
                break;
            case 'm':
                two(c.month);
                break;
            case 'd':
                two(c.day);
                break;
            case 'H':
                two(hour);
                break;
            case 'M':
                two(minute);
                break;
            case 'S':
                two(second);
                break;
            case 'F':
                year();
                fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", c.month, c.day);
                break;
            case 'T':
                fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hour, minute, second);
                break;
            case 'f':
                // Nine digits without a point, so a pattern has to supply its own.
                fmt::format_to(std::back_inserter(out), "{:09}", t.nanos);
                break;
            case 'z':
                // Zone texts are constants, because the fields above are computed in UTC.
                put("+0000");
                break;
            case 'Z':
                put("UTC");
                break;
            case '%':
                put("%");
                break;
            default:
                // Not one of ours: keep it visible instead of dropping it.
                out.push_back('%');
                out.push_back(directive[0]);
                break;
        }
        i += 2;
    }
    return fmt::to_string(out);
}

// Gives the time in the system's local zone, without year or zone, so it suits display and cannot
// be read back by parse_rfc3339.
std::string local_time_string() {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    // Floored, so the milliseconds taken from the difference are between 0 and 999.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // The reentrant form writes into the caller's tm, where localtime would share one static
    // buffer between threads.
    localtime_r(&t, &tm);
    // tm_mon counts from 0, hence the + 1. A result looks like "03-07 09:05:02.045".
    return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, millis);
}

}  // namespace qvz::datetime
