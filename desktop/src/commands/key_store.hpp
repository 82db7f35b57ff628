#pragma once
// The desktop's use of the shared API-key encryption (`qvz::crypto`): the
// same key file and text format as the server, with key loading and
// creation serialised inside the desktop by one process-wide lock, so two
// commands never race to create two keys. A key file that cannot be read or
// does not hold a 32-byte key is an error, never replaced: replacing it
// would make every stored key unreadable.
//
// Thread-safe; blocking file I/O.
#include <expected>
#include <string>
#include <string_view>

namespace qvz::desktop_commands::key_store {

std::expected<std::string, std::string> encrypt_api_key(std::string_view plain);
std::expected<std::string, std::string> decrypt_api_key(std::string_view encrypted);

}  // namespace qvz::desktop_commands::key_store
