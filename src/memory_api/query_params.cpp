/*
 * Turns query-string text into numbers and reports bad input as an error message instead of
 * throwing. Both parsers strip at most one leading sign and then require the entire remainder to
 * be a number, so trailing text is an error and not ignored.
 */
#include "memory_api/query_params.hpp"

#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace qvz::memory_api {

std::expected<uint64_t, std::string> parse_unsigned(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit 5 still fits, giving the maximum 18446744073709551615,
        // while 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return std::unexpected(std::string("number too large to fit in target type"));
        value = value * 10 + d;
    }
    return value;
}

std::expected<double, std::string> parse_decimal(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    if (t.starts_with('+') || t.starts_with('-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    const std::string lower = text::ascii_lower(t);
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // from_chars accepts neither a sign of its own here nor hex or blanks:
    // exactly the plain decimal grammar is left.
    if (t.empty() || t.front() == '+' || t.front() == '-' || lower.find_first_of("xp") != std::string::npos)
        return std::unexpected(std::string("invalid float literal"));
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    // Checked before ec: from_chars reports where the number ended even when it is out of range,
    // so "1e999x" is a bad literal and not infinity.
    if (end != t.data() + t.size()) return std::unexpected(std::string("invalid float literal"));
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as the usual readers do.
        const bool huge = lower.find("e-") == std::string::npos;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return std::unexpected(std::string("invalid float literal"));
    }
    // The sign was cut off before parsing, so it is put back here; "-0" gives negative zero.
    return negative ? -value : value;
}

}  // namespace qvz::memory_api
