/*
 * Passes API-key encryption and decryption to the crypto library under one process-wide mutex, so
 * that calls made through here run one at a time and return its result or error unchanged.
 */
#include "commands/key_store.hpp"

#include <mutex>

#include "base/crypto.hpp"

namespace qvz::desktop_commands::key_store {
namespace {

std::mutex& key_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::expected<std::string, std::string> encrypt_api_key(std::string_view plain) {
    std::lock_guard lock(key_mutex());
    return crypto::encrypt_api_key(plain);
}

std::expected<std::string, std::string> decrypt_api_key(std::string_view encrypted) {
    std::lock_guard lock(key_mutex());
    return crypto::decrypt_api_key(encrypted);
}

}  // namespace qvz::desktop_commands::key_store
