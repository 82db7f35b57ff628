/*
 * Hashes memory texts into fixed-length table keys, recognises keys of that form, and uses both to
 * convert tables that still hold other keys.
 */
#include "store/assoc_frequency_key.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace qvz::memory_store {

namespace {
constexpr std::string_view kPrefix = "fnv1a:";
}

std::string assoc_frequency_key(std::string_view content) {
    return fmt::format("{}{:016x}", kPrefix, text::fnv1a64(content));
}

bool is_assoc_frequency_key(std::string_view key) {
    // The prefix's 6 characters plus 16 digits make 22.
    if (key.size() != kPrefix.size() + 16 || !key.starts_with(kPrefix)) return false;
    for (char c : key.substr(kPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void convert_legacy_frequency_keys(AssocFrequency& table) {
    bool legacy = false;
    for (const auto& [k, v] : table.hit_counts) legacy = legacy || !is_assoc_frequency_key(k);
    if (!legacy) return;
    std::map<std::string, uint32_t> out;
    for (auto& [k, v] : table.hit_counts) {
        // Hashed keys pass through unchanged, since hashing them again would break look-ups by
        // content.
        uint32_t& slot = out[is_assoc_frequency_key(k) ? k : assoc_frequency_key(k)];
        // Comparing with the room left avoids wrapping: slot 4294967290 plus 10 gives 4294967295.
        slot = v > std::numeric_limits<uint32_t>::max() - slot ? std::numeric_limits<uint32_t>::max() : slot + v;
    }
    table.hit_counts = std::move(out);
}

}  // namespace qvz::memory_store
