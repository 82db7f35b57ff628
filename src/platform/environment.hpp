#pragma once
// Environment variables as Unicode text. The system's settings are Unicode
// strings; a value whose bytes are not UTF-8 cannot be one, so it reads as
// unset rather than as a mangled string.
#include <optional>
#include <string>
#include <string_view>

namespace qvz::platform {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// past U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view s);

// The value, or nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
// As `env_text`, and an empty value counts as unset (a variable naming a
// folder: taken as it stands, "" would be the working folder).
std::optional<std::string> env_path(const char* name);

}  // namespace qvz::platform
