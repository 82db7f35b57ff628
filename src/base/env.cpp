/*
 * Reads environment variables as text, as on/off switches and as range-checked numbers. A number
 * setting passes through read_raw, to_parse, a parser and in_range, in that order; a failure in
 * either of the last two hands a Refused to warn and returns the caller's default. That default is
 * not checked against the range itself. The two parsers can also be called directly on any text.
 * Nothing is kept between calls.
 */
#include "base/env.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "platform/environment.hpp"

namespace qvz::env {

namespace {

constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
constexpr std::string_view kFloatInvalid = "invalid float literal";
constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntInvalid = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";

// Unlike get, this tells a variable with invalid UTF-8 from an unset one. The pointer belongs to
// the environment, so read it at once and do not keep it.
const char* raw_value(const char* name) { return std::getenv(name); }

// Folds only a, so b must already be lower case: "INF" against "inf" matches, "inf" against "INF"
// does not.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// error may be null and is written only on failure. The texts it receives are constants, so the
// view stays valid after the return.
std::optional<uint64_t> parse_u64_with(std::string_view text, std::string_view* error) {
    std::string_view digits = text;
    // from_chars takes no leading plus, so it is removed here: "+7" reads as 7, while "++7" fails
    // on the second sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) {
        // A lone "+" is a bad digit, not an empty text.
        if (error) *error = text.empty() ? kIntEmpty : kIntInvalid;
        return std::nullopt;
    }
    uint64_t value = 0;
    // Checking every character first lets a bad digit win over overflow: twenty nines followed by
    // "x" are reported as an invalid digit, not as too large.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            if (error) *error = kIntInvalid;
            return std::nullopt;
        }
    }
    // Checked above that only digits remain, so a failure here is overflow.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
        if (error) *error = kIntTooLarge;
        return std::nullopt;
    }
    return value;
}

// When the digits lie beyond the range of the type, the sign of the exponent
// tells whether the value overflowed (infinity) or underflowed (zero).
bool exponent_is_negative(std::string_view body) {
    // In "1e-400" the "e" is at index 1 and a minus follows it, which gives true; "1e400" gives
    // false.
    auto e = body.find_first_of("eE");
    return e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
}

template <class F>
std::optional<F> parse_float(std::string_view text, std::string* error) {
    auto fail = [&](std::string_view why) -> std::optional<F> {
        if (error) *error = std::string(why);
        return std::nullopt;
    };
    if (text.empty()) return fail(kFloatEmpty);

    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return fail(kFloatInvalid);

    const char first = body.front();
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) {
        // Spelled forms are handled here because from_chars also accepts
        // "nan(...)", which no settings file writes.
        F v;
        if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
            v = std::numeric_limits<F>::infinity();
        } else if (ascii_iequals(body, "nan")) {
            v = std::numeric_limits<F>::quiet_NaN();
        } else {
            return fail(kFloatInvalid);
        }
        return negative ? -v : v;
    }
    // The sign is already gone, yet from_chars would accept a minus of its own: without this test
    // "+-5" would read as -5.
    if (!(first == '.' || (first >= '0' && first <= '9'))) return fail(kFloatInvalid);

    const char* begin = body.data();
    const char* end = body.data() + body.size();
    F v{};
    auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
    // from_chars stops at the first character it cannot use: "0x1p3" reads as 0 and stops at the
    // "x", so it is refused for not reaching the end.
    if (ptr != end && ec != std::errc::result_out_of_range) return fail(kFloatInvalid);
    if (ec == std::errc::invalid_argument) return fail(kFloatInvalid);
    if (ec == std::errc::result_out_of_range) {
        if (ptr != end) return fail(kFloatInvalid);
        // Out of range for F: round through double first (exact for the
        // float range), and saturate to infinity or zero beyond that.
        double d = 0;
        auto [p2, ec2] = std::from_chars(begin, end, d, std::chars_format::general);
        if (ec2 == std::errc{} && p2 == end) {
            v = static_cast<F>(d);
        } else {
            // Beyond the range of double too: "1e400" becomes infinity and "1e-400" zero. The sign
            // is applied at the return, so "-1e400" gives negative infinity.
            v = exponent_is_negative(body) ? F(0) : std::numeric_limits<F>::infinity();
        }
    }
    return negative ? -v : v;
}

// The value of a number setting, or nullopt when the setting gives its
// default silently.
std::optional<std::string> read_raw(const char* name, const NumberRules& rules) {
    auto raw = get(name);
    if (raw && rules.blank_is_default && text::is_blank(*raw)) return std::nullopt;
    return raw;
}

// The result can point into raw, so callers keep raw in a local until parsing is done. raw itself
// stays untrimmed for the warning.
std::string_view to_parse(const std::string& raw, const NumberRules& rules) {
    return rules.trim ? text::trim(raw) : std::string_view(raw);
}

void warn(const NumberRules& rules, const Refused& refused) {
    if (!rules.warn) return;
    std::string line = rules.warn(refused);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// With min 0 and max 1, the value 1 passes unless max_exclusive is set; with it set, min equal to
// max admits nothing.
template <class F>
bool in_range(F v, F min, F max, bool max_exclusive) {
    // Written so that NaN fails every comparison and lands outside.
    return v >= min && (max_exclusive ? v < max : v <= max);
}

template <class F>
F float_setting(const char* name, F def, F min, F max, const NumberRules& rules) {
    const auto raw = read_raw(name, rules);
    if (!raw) return def;
    std::string error;
    auto v = parse_float<F>(to_parse(*raw, rules), &error);
    if (!v) {
        // The views in Refused point at the locals raw and error, which outlive the call.
        warn(rules, Refused{name, *raw, false, 0, 0, error});
        return def;
    }
    // The value is already rounded to F here: as a float, "0.99999999999" is 1, which an exclusive
    // max of 1 refuses.
    if (!in_range(*v, min, max, rules.max_exclusive)) {
        warn(rules, Refused{name, *raw, true, static_cast<double>(*v), 0, {}});
        return def;
    }
    return *v;
}

}  // namespace

std::optional<std::string> get(const char* name) { return platform::env_text(name); }

std::optional<std::string> get_path(const char* name) { return platform::env_path(name); }

bool is_present(const char* name) { return raw_value(name) != nullptr; }

bool on_only_for_1(const char* name) {
    const char* v = raw_value(name);
    return v != nullptr && std::string_view(v) == "1";
}

bool off_only_for_0(const char* name) {
    const char* v = raw_value(name);
    return v == nullptr || std::string_view(v) != "0";
}

std::optional<uint64_t> parse_u64(std::string_view text) { return parse_u64_with(text, nullptr); }

std::optional<float> parse_f32(std::string_view text, std::string* error) {
    return parse_float<float>(text, error);
}

std::optional<double> parse_f64(std::string_view text, std::string* error) {
    return parse_float<double>(text, error);
}

uint64_t u64_setting(const char* name, uint64_t def, uint64_t min, uint64_t max,
                     const NumberRules& rules) {
    const auto raw = read_raw(name, rules);
    if (!raw) return def;
    std::string_view error;
    auto v = parse_u64_with(to_parse(*raw, rules), &error);
    if (!v) {
        warn(rules, Refused{name, *raw, false, 0, 0, error});
        return def;
    }
    if (!in_range(*v, min, max, rules.max_exclusive)) {
        // Integers above 2^53 may be rounded in the double, so the exact number is passed as well.
        warn(rules, Refused{name, *raw, true, static_cast<double>(*v), *v, {}});
        return def;
    }
    return *v;
}

double f64_setting(const char* name, double def, double min, double max, const NumberRules& rules) {
    return float_setting<double>(name, def, min, max, rules);
}

float f32_setting(const char* name, float def, float min, float max, const NumberRules& rules) {
    return float_setting<float>(name, def, min, max, rules);
}

}  // namespace qvz::env
