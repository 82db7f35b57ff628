#pragma once
// Text helpers: Unicode-aware trimming, slicing and counting by scalar
// values, full lower-casing, Rust-compatible number display, FNV-1a.
// All functions take and return UTF-8 and are thread-safe.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::text {

// The Unicode White_Space property (what Rust's `char::is_whitespace` tests):
// ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Not U+200B nor U+FEFF.
bool is_whitespace(char32_t c);
// Letters or digits as Rust's `char::is_alphanumeric` tests them: the
// Alphabetic property, or the general categories Nd, Nl and No.
bool is_alphanumeric(char32_t c);

// Unicode White_Space at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty or only White_Space
// The non-empty pieces between runs of White_Space, in order; the views
// point into `s`.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The lines of a log file as views into `s`: split at "\n", a trailing "\r"
// dropped from each, no empty line after a final "\n".
std::vector<std::string_view> split_log_lines(std::string_view s);

bool is_valid_utf8(std::string_view s);
// The same answer, a large text read in `pieces` parts at once (0: as many
// as its size is worth, up to eight).
bool is_valid_utf8(std::string_view s, size_t pieces);
// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view bytes);
// The scalar values of `s`, with U+FFFD for invalid sequences as above.
std::u32string decode_utf8(std::string_view s);
// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF
// become U+FFFD so that the output is always valid UTF-8.
void append_utf8(std::string& out, char32_t c);

// Counting and slicing work on scalar values and never split one; an
// invalid byte counts as one value of its own, so that no input is lost.
// Number of Unicode scalar values.
size_t char_count(std::string_view s);
// `s` padded with spaces to `width` scalar values, on the right / on the
// left (unchanged when already as wide); for aligned console columns.
std::string pad_right(std::string_view s, size_t width);
std::string pad_left(std::string_view s, size_t width);
// `s` written `n` times (rules of "═" and the like).
std::string repeat(std::string_view s, size_t n);
// The first `n` scalar values (all of `s` when shorter).
std::string_view take_chars(std::string_view s, size_t n);
// Scalar values [start, start + n), clipped to the end of `s`.
std::string_view slice_chars(std::string_view s, size_t start, size_t n);

// Full Unicode lower-case mapping of the root locale (final sigma
// included, "İ" gives "i̇"). Invalid bytes are kept as they are.
std::string to_lower(std::string_view s);
// Only A-Z change; every other byte is kept.
std::string ascii_lower(std::string_view s);

// Number display in the forms of the stored texts and messages:
// `display_f64` / `display_f32` give the shortest round-trip decimal without
// an exponent ("1", "0.1", "100000000000000000000", "NaN", "inf", "-inf");
// `fixed` gives exactly `decimals` digits after the point, rounded from the
// exact binary value, exact ties to even ("0.333", "0.2" for 0.25 with one
// decimal, "NaN", "inf"); a negative `decimals` counts as 0.
std::string display_f64(double d);
std::string display_f32(float f);
std::string fixed(double d, int decimals);

// FNV-1a, 64-bit.
uint64_t fnv1a64(std::string_view bytes);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

// Strict standard Base64 (padding required, no whitespace, zero trailing
// bits); the error is the decoder's text.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace qvz::text
