#include "engine/luoshu_encoder.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/text.hpp"

namespace qvz::luoshu_encoder {

namespace {

// Letters and digits: the Unicode Alphabetic property or a numeric general
// category (Nd, Nl, No). ASCII is answered without a table look-up because
// it is by far the most common input.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    }
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// DJB2 over the UTF-8 bytes of the pair; only ASCII capitals are folded, so
// "ab" and "AB" share a cell while "Äb" and "äb" do not.
// The characters come from `decode_utf8`, so they are valid scalar values.
uint64_t pair_hash(char32_t a, char32_t b) {
    uint64_t h = 5381;
    for (char32_t c : {a, b}) {
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        uint8_t bytes[4];
        size_t len = 0;
        if (c < 0x80) {
            bytes[len++] = static_cast<uint8_t>(c);
        } else if (c < 0x800) {
            bytes[len++] = static_cast<uint8_t>(0xC0 | (c >> 6));
            bytes[len++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[len++] = static_cast<uint8_t>(0xE0 | (c >> 12));
            bytes[len++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            bytes[len++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        } else {
            bytes[len++] = static_cast<uint8_t>(0xF0 | (c >> 18));
            bytes[len++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
            bytes[len++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            bytes[len++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        }
        for (size_t i = 0; i < len; ++i) h = h * 33 + bytes[i];
    }
    return h;
}

float sum9(const LuoshuVector& v) {
    float s = 0.0f;
    for (float x : v) s += x;
    return s;
}

// Where the characters fall: nine equal slices, each scored by closeness to
// the centre, share of the text and character variety.
LuoshuVector position_profile(const std::u32string& chars) {
    LuoshuVector p{};
    const size_t n = chars.size();
    if (n == 0) {
        p.fill(1.0f / 9.0f);
        return p;
    }
    const float nf = static_cast<float>(n);
    const auto s = static_cast<size_t>(std::ceil(nf / 9.0f));
    std::u32string slice;
    for (size_t k = 0; k < 9; ++k) {
        const size_t start = k * s;
        if (start >= n) {
            p[k] = 0.000001f;
            continue;
        }
        const size_t end = std::min(start + s, n);
        slice.assign(chars.begin() + static_cast<std::ptrdiff_t>(start),
                     chars.begin() + static_cast<std::ptrdiff_t>(end));
        std::sort(slice.begin(), slice.end());
        const size_t unique =
            static_cast<size_t>(std::unique(slice.begin(), slice.end()) - slice.begin());
        const float len = static_cast<float>(end - start);
        const float d = static_cast<float>(k) - 4.0f;
        const float centre = std::exp(-(d * d) / 8.0f);
        p[k] = 0.3f * centre + 0.4f * (len / nf) + 0.3f * (static_cast<float>(unique) / len);
    }
    const float total = sum9(p);
    if (total > 0.000001f) {
        for (float& x : p) x /= total;
    } else {
        p.fill(0.0f);
    }
    return p;
}

// Counts of distinct 64-bit keys: open addressing with linear probing in one
// flat allocation. A node-based map costs an allocation per distinct pair and
// dominated the encoding of long texts.
class PairCounter {
public:
    explicit PairCounter(size_t max_keys) {
        size_t cap = 16;
        while (cap < max_keys * 2) cap *= 2;
        slots_.assign(cap, Slot{kEmpty, 0});
        mask_ = cap - 1;
    }
    void add(uint64_t key) {
        size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
        while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
        slots_[i].key = key;
        ++slots_[i].count;
    }
    // Visits every distinct key with its count, in slot order (fixed for a
    // given text, so results do not vary between runs).
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Slot& s : slots_) {
            if (s.key != kEmpty) fn(s.key, s.count);
        }
    }

private:
    // Keys are two scalar values below 0x110000, so all ones never occurs.
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    struct Slot {
        uint64_t key;
        uint32_t count;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// Which adjacent letter/digit pairs occur, hashed into the nine cells; a
// repeated pair weighs less than distinct ones.
LuoshuVector bigram_profile(const std::u32string& chars) {
    LuoshuVector b{};
    if (chars.size() >= 2) {
        PairCounter pairs(chars.size());
        char32_t prev = 0;
        bool have_prev = false;
        for (char32_t c : chars) {
            if (!is_letter_or_digit(c)) continue;
            if (have_prev) pairs.add((static_cast<uint64_t>(prev) << 32) | c);
            prev = c;
            have_prev = true;
        }
        pairs.for_each([&](uint64_t key, uint32_t count) {
            const auto a = static_cast<char32_t>(key >> 32);
            const auto c = static_cast<char32_t>(key & 0xffffffffu);
            b[pair_hash(a, c) % 9] += 1.0f / (1.0f + std::log(static_cast<float>(count)));
        });
    }
    const float mean = sum9(b) / 9.0f;
    for (float& x : b) x = std::max(x - mean, 0.0f);
    const float total = sum9(b);
    if (total > 0.000001f) {
        for (float& x : b) x /= total;
    } else {
        b.fill(0.0f);
    }
    return b;
}

}  // namespace

void normalize_luoshu_vector(LuoshuVector& v) {
    float largest = 0.0f;
    for (float& x : v) {
        if (!std::isfinite(x) || x < 0.0f) x = 0.0f;
        largest = std::max(largest, x);
    }
    // Beyond this the centre sum or the squares overflow to infinity, and the
    // division would give zeros or NaN instead of a unit vector. Scaling
    // first keeps the direction; ordinary vectors never take this path.
    if (largest > 1e18f) {
        for (float& x : v) x /= largest;
    }
    v[4] = 0.125f * (v[0] + v[1] + v[2] + v[3] + v[5] + v[6] + v[7] + v[8]);
    float squares = 0.0f;
    for (float x : v) squares += x * x;
    const float n = std::sqrt(squares);
    if (n > 1e-12f) {
        for (float& x : v) x /= n;
    } else {
        v.fill(1.0f / 3.0f);
    }
}

float average_luoshu_deviation(std::span<const LuoshuVector> vectors) {
    if (vectors.empty()) return 0.0f;
    static constexpr std::array<std::array<uint8_t, 3>, 8> kLines = {{
        {0, 1, 2}, {3, 4, 5}, {6, 7, 8},  // rows
        {0, 3, 6}, {1, 4, 7}, {2, 5, 8},  // columns
        {0, 4, 8}, {2, 4, 6},             // diagonals
    }};
    float total = 0.0f;
    for (const LuoshuVector& raw : vectors) {
        LuoshuVector v = raw;
        normalize_luoshu_vector(v);
        float squares = 0.0f;
        for (const auto& line : kLines) {
            const float diff = v[line[0]] + v[line[1]] + v[line[2]] - LINE_CONSTANT;
            squares += diff * diff;
        }
        total += std::sqrt(squares);
    }
    return total / static_cast<float>(vectors.size());
}

float bagua_entropy(const std::array<uint64_t, 8>& counts) {
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    if (total == 0) return 0.0f;
    const float totalf = static_cast<float>(total);
    float h = 0.0f;
    for (uint64_t c : counts) {
        if (c == 0) continue;
        const float p = static_cast<float>(c) / totalf;
        h -= p * std::log2(p);
    }
    return h;
}

LuoshuVector LuoshuEncoder::encode_text(std::string_view text) const {
    const std::u32string chars = text::decode_utf8(text);
    const LuoshuVector p = position_profile(chars);
    const LuoshuVector b = bigram_profile(chars);
    LuoshuVector c{};
    for (size_t k = 0; k < 9; ++k) c[k] = (b[k] + 0.3f * p[k]) * LUOSHU_PRIOR[k];
    const float total = sum9(c);
    if (total > 0.000001f) {
        for (float& x : c) x /= total;
    } else {
        c.fill(1.0f / 9.0f);
    }
    normalize_luoshu_vector(c);
    return c;
}

DaoMetrics build_dao_metrics(const DaoCounterValues& c, uint64_t active, uint64_t crystallized, uint64_t archived,
                             float avg_deviation, const std::array<uint64_t, 8>& histogram) {
    DaoMetrics d;
    d.encodings_total = c.encodings_total;
    d.compositions_total = c.compositions_total;
    d.recalls_total = c.recalls_total;
    d.corrections_total = c.corrections_total;
    d.last_collected_ms = c.last_collected_ms;
    d.active_memories = active;
    d.crystallized_memories = crystallized;
    d.archived_memories = archived;
    d.avg_luoshu_deviation = avg_deviation;
    d.dao_isomorphism_score =
        std::isfinite(avg_deviation) ? std::clamp(1.0f - avg_deviation / 2.045581f, 0.0f, 1.0f) : 0.0f;
    d.bagua_entropy = bagua_entropy(histogram);
    d.synthesis_ratio = active == 0 ? 0.0f : static_cast<float>(crystallized) / static_cast<float>(active);
    return d;
}

}  // namespace qvz::luoshu_encoder
