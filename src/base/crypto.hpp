#pragma once
// Encryption of stored LLM credentials: AES-256-GCM under one 32-byte key
// kept in the key file `.qvz_key`, shared with the desktop program.
//
// Encrypted text: standard Base64 (with "=" padding) of nonce (12 bytes,
// fresh per encryption) || ciphertext || tag (16 bytes); no associated data.
//
// Key file: `<base>/KestrixRecall/.qvz_key`, `<base>` being APPDATA when set
// and not blank, else the XDG configuration folder, else the working folder;
// never a `dev` sub-folder. Its content is the output of `protect` for the
// 32 key bytes. On Linux the protection is the file itself: created 0600 in a
// 0700 folder, so `protect`/`unprotect` pass the bytes through; they keep the
// call shape so a platform with a data-protection service can wrap them.
//
// The key file is created only when it does not exist. An existing file that
// cannot be read or holds anything but a valid key is an error, never
// replaced: a new key would make every stored credential unreadable. Two
// processes creating it at once end with one key (exclusive creation; the
// loser reads the winner's key).
//
// Threading: all functions may be called from any thread; each reads the key
// file anew (no cache). They do blocking file I/O.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qvz::crypto {

using Key = std::array<uint8_t, 32>;

std::filesystem::path key_file_path();
std::expected<Key, std::string> load_or_create_key();
std::expected<std::string, std::string> encrypt_api_key(std::string_view plain);
std::expected<std::string, std::string> decrypt_api_key(std::string_view encrypted);

// The data-protection stand-in (see above).
std::expected<std::string, std::string> protect(std::string_view data);
std::expected<std::string, std::string> unprotect(std::string_view blob);

// Lower-case hex SHA-256 of `bytes` (empty only if the digest fails).
std::string sha256_hex(std::string_view bytes);

// The size and lower-case hex SHA-256 of a file's bytes, read in pieces.
struct FileDigest {
    uint64_t size = 0;
    std::string sha256;
};
std::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace qvz::crypto
