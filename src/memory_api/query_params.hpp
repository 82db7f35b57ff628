#pragma once
// Number parameters of query strings, read the way the routes' callers
// expect: digits with an optional leading "+", nothing else.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qvz::memory_api {

// An unsigned 64-bit decimal; the error is the reader's message
// ("invalid digit found in string", "number too large to fit in target
// type", "cannot parse integer from empty string").
std::expected<uint64_t, std::string> parse_unsigned(std::string_view text);

// A decimal floating-point text with optional sign and exponent; "NaN",
// "inf" and "infinity" (any case) parse too.
std::expected<double, std::string> parse_decimal(std::string_view text);

}  // namespace qvz::memory_api
