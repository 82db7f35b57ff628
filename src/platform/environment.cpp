#include "platform/environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qvz::platform {

bool is_valid_utf8(std::string_view s) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    size_t i = 0;
    while (i < s.size()) {
        // Eight plain ASCII bytes at a time: most of a store's text.
        if (s.size() - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t need = 0;
        // The bounds of the second byte narrow for some leads: they exclude
        // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
        unsigned lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            const unsigned c = byte(i + k);
            if (c < lo || c > hi) return false;
            lo = 0x80;
            hi = 0xBF;
        }
        i += need + 1;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_path(const char* name) {
    auto v = env_text(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace qvz::platform
