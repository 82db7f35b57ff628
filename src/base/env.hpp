#pragma once
// Environment switches, read through one place so that the rules are written
// once. Variables are read anew on every call (no caching) unless a caller
// keeps the answer, so a change takes effect at the next use.
//
// Threading: every function may be called from any thread. Reading the
// environment is safe as long as nobody calls setenv/unsetenv concurrently;
// the process sets variables only during start-up, before threads exist
// (run-time switches are process flags, not environment changes).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvz::env {

// The value, or nullopt when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);
// The value of a variable that names a file or folder (HOME, APPDATA, the XDG
// folders, the QVZ_* folder settings): nullopt when unset, empty or not valid
// UTF-8. An empty value counts as unset, as the XDG rules say; taken as it
// stands it would be a path relative to the working folder.
std::optional<std::string> get_path(const char* name);
// Present with any value (valid UTF-8 or not, empty included).
bool is_present(const char* name);
// On only when the value is exactly "1" (untrimmed; unset is off).
bool on_only_for_1(const char* name);
// On unless the value is exactly "0" (untrimmed; unset is on).
bool off_only_for_0(const char* name);

// Decimal unsigned number with an optional leading '+', no blanks; nullopt
// for anything else (empty text, '-', other characters, beyond 64 bits).
std::optional<uint64_t> parse_u64(std::string_view text);
// A 32-bit float as the stored settings write it: optional sign, digits with
// an optional point and exponent, or "inf"/"infinity"/"nan" in any case;
// magnitudes beyond the float range give infinity, tiny ones zero. Anything
// else (empty text, blanks, "0x1p3", trailing characters) is an error whose
// text is the parser's description ("invalid float literal",
// "cannot parse float from empty string").
std::optional<float> parse_f32(std::string_view text, std::string* error = nullptr);
std::optional<double> parse_f64(std::string_view text, std::string* error = nullptr);

// A number setting whose value was set but refused. The views are valid only
// during the call that receives them.
struct Refused {
    std::string_view name;         // the variable
    std::string_view raw;          // the value exactly as set, untrimmed
    bool parsed = false;           // true: a number outside the range
    double value = 0;              // the number, for float settings
    uint64_t integer = 0;          // the number, for integer settings
    std::string_view parse_error;  // the parser's text when !parsed
};
// Builds the complete warning line (line break included) for a refused
// value; the text belongs to the setting's owner, which knows its wording.
using WarnLine = std::function<std::string(const Refused&)>;

// How a number setting is read. Unset or non-UTF-8 values always give the
// default silently.
struct NumberRules {
    bool trim = false;              // ignore Unicode white space at both ends
    bool blank_is_default = false;  // empty/blank: default silently, no warning
    bool max_exclusive = false;     // valid range [min, max) instead of [min, max]
    WarnLine warn;                  // no builder: a refused value falls back silently
};

// A number setting: unset gives `def` silently; a value that is not a number
// or lies outside the range gives `def` and, when `rules.warn` is given, the
// line it builds on standard error (one write, so concurrent lines do not
// interleave). NaN always lies outside the range.
uint64_t u64_setting(const char* name, uint64_t def, uint64_t min, uint64_t max,
                     const NumberRules& rules = {});
double f64_setting(const char* name, double def, double min, double max,
                   const NumberRules& rules = {});
// As f64_setting, but the text is read as a 32-bit float (rounded to float
// before the range check).
float f32_setting(const char* name, float def, float min, float max,
                  const NumberRules& rules = {});

}  // namespace qvz::env
