#pragma once
// Identifiers from the kernel's secure random source.
//
// Thread-safe; getrandom blocks only until the kernel pool is first seeded.
#include <expected>
#include <string>
#include <system_error>

namespace qvz::platform {

// Version 4, RFC 4122 variant, lower-case hyphenated 36-character form.
std::expected<std::string, std::error_code> random_uuid_v4();
// The same, falling back to std::random_device when the kernel source
// fails, for ids that must be made whatever happens.
std::string uuid_v4();

}  // namespace qvz::platform
