#include "base/text.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <cmath>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "base/parallel.hpp"
#include "platform/environment.hpp"

namespace qvz::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding. A valid sequence gives its scalar value and
// length; an invalid one gives the length of its maximal subpart (the
// longest prefix that could still have begun a valid sequence, at least 1),
// which is the unit U+FFFD replaces in the lossy conversion.
struct Step {
    char32_t cp;
    size_t len;
    bool ok;
};

Step decode_at(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) return {lead, 1, true};

    size_t need = 0;
    char32_t cp = 0;
    // The bounds of the second byte narrow for some leads: they exclude
    // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {kReplacement, k, false};
        const unsigned c = byte(i + k);
        if (c < lo || c > hi) return {kReplacement, k, false};
        cp = (cp << 6) | (c & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, need + 1, true};
}

// Byte length of the scalar value at `i` for counting: a lone invalid byte
// counts as one value.
size_t char_len_at(std::string_view s, size_t i) {
    const Step st = decode_at(s, i);
    return st.ok ? st.len : 1;
}

// Byte offset just past the first `n` scalar values.
size_t advance_chars(std::string_view s, size_t n) {
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        i += char_len_at(s, i);
        --n;
    }
    return i;
}

bool is_all_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Rewrites a number from `to_chars` scientific form ("-1.25e+02") as a plain
// decimal: Rust's Display never uses an exponent.
std::string plain_from_scientific(std::string_view sci) {
    std::string out;
    size_t i = 0;
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    const size_t e_pos = sci.find('e', i);
    std::string digits;
    for (size_t k = i; k < e_pos; ++k) {
        if (sci[k] != '.') digits.push_back(sci[k]);
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    // The point goes after `point` digits; it may lie before or past them.
    const long point = static_cast<long>(exp) + 1;
    const long n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

template <class F>
std::string display_float(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return plain_from_scientific(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_whitespace(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Step st = decode_at(s, i);
        if (!st.ok || !is_whitespace(st.cp)) break;
        i += st.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Back up over continuation bytes to the lead of the last value;
        // a lead byte is never a continuation byte, so this cannot land
        // inside another value.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Step st = decode_at(s, start);
        if (!st.ok || start + st.len != end || !is_whitespace(st.cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_log_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (!s.empty()) {
        const size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    size_t piece_start = 0;
    bool in_piece = false;
    while (i < s.size()) {
        const Step st = decode_at(s, i);
        const size_t len = st.ok ? st.len : 1;
        const bool space = st.ok && is_whitespace(st.cp);
        if (space && in_piece) {
            pieces.push_back(s.substr(piece_start, i - piece_start));
            in_piece = false;
        } else if (!space && !in_piece) {
            piece_start = i;
            in_piece = true;
        }
        i += len;
    }
    if (in_piece) pieces.push_back(s.substr(piece_start));
    return pieces;
}

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

bool is_valid_utf8(std::string_view s, size_t pieces) {
    if (pieces == 0) {
        // Below a megabyte or so the threads cost more than they save.
        constexpr size_t kBytesPerPiece = size_t{1} << 20;
        pieces = std::min<size_t>({8, std::max<unsigned>(1, std::thread::hardware_concurrency()),
                                   s.size() / kBytesPerPiece + 1});
    }
    pieces = std::max<size_t>(1, std::min(pieces, s.size()));
    if (pieces == 1) return platform::is_valid_utf8(s);
    // Pieces start on a byte that is no continuation byte, so no valid
    // sequence spans two pieces, and a sequence cut short is cut short
    // within its piece: the text is valid exactly when every piece is.
    std::vector<size_t> cuts(pieces + 1, s.size());
    cuts[0] = 0;
    for (size_t k = 1; k < pieces; ++k) {
        size_t cut = std::max(cuts[k - 1], s.size() / pieces * k);
        while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
        cuts[k] = cut;
    }
    std::atomic<bool> valid{true};
    parallel::for_ranges(pieces, 1, pieces, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end && valid.load(std::memory_order_relaxed); ++k)
            if (!platform::is_valid_utf8(s.substr(cuts[k], cuts[k + 1] - cuts[k])))
                valid.store(false, std::memory_order_relaxed);
    });
    return valid.load();
}

void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const Step st = decode_at(bytes, i);
        if (st.ok) {
            out.append(bytes.substr(i, st.len));
        } else {
            append_utf8(out, kReplacement);
        }
        i += st.len;
    }
    return out;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Every value takes at least one byte, so the text's length bounds the
    // values. A whole store's texts are decoded at each load: plain ASCII
    // and the three-byte form of most CJK text are read here, anything
    // else (including every malformed sequence) by `decode_at`.
    out.resize_and_overwrite(s.size(), [&](char32_t* buf, size_t) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        size_t n = 0;
        size_t i = 0;
        while (i < s.size()) {
            const unsigned lead = p[i];
            if (lead < 0x80) {
                buf[n++] = lead;
                ++i;
                continue;
            }
            // E0 and ED narrow their second byte's bounds: left to `decode_at`.
            if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && s.size() - i > 2) {
                const unsigned b1 = p[i + 1];
                const unsigned b2 = p[i + 2];
                if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
                    buf[n++] = static_cast<char32_t>((lead & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F));
                    i += 3;
                    continue;
                }
            }
            const Step st = decode_at(s, i);
            buf[n++] = st.cp;
            i += st.len;
        }
        return n;
    });
    return out;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += char_len_at(s, i)) ++n;
    return n;
}

std::string_view take_chars(std::string_view s, size_t n) {
    return s.substr(0, advance_chars(s, n));
}

std::string_view slice_chars(std::string_view s, size_t start, size_t n) {
    const std::string_view rest = s.substr(advance_chars(s, start));
    return take_chars(rest, n);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_lower(std::string_view s) {
    if (is_all_ascii(s)) return ascii_lower(s);

    std::string out;
    out.reserve(s.size());
    // ICU expects well-formed text: hand it each valid run and copy the
    // invalid bytes through untouched.
    const auto lower_run = [&out](std::string_view run) {
        if (run.empty()) return;
        UErrorCode err = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&out);
        // "" selects the root locale: no Turkish or Lithuanian tailoring.
        icu::CaseMap::utf8ToLower("", 0,
                                  icu::StringPiece(run.data(), static_cast<int32_t>(run.size())),
                                  sink, nullptr, err);
        if (U_FAILURE(err)) out.append(run);
    };
    size_t run_start = 0;
    size_t i = 0;
    while (i < s.size()) {
        const Step st = decode_at(s, i);
        if (st.ok) {
            i += st.len;
            continue;
        }
        lower_run(s.substr(run_start, i - run_start));
        out.append(s.substr(i, st.len));
        i += st.len;
        run_start = i;
    }
    lower_run(s.substr(run_start));
    return out;
}

std::string display_f64(double d) { return display_float(d); }

std::string display_f32(float f) { return display_float(f); }

std::string fixed(double d, int decimals) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    // Room for the sign, 309 integer digits, the point and the decimals.
    std::string buf(static_cast<size_t>(decimals) + 320, '\0');
    // libstdc++ prints the exact binary value and rounds exact ties to even,
    // which is what Rust's `{:.N}` does.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d,
                                   std::chars_format::fixed, decimals);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    return buf;
}

uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string pad_right(std::string_view s, size_t width) {
    std::string r(s);
    const size_t n = char_count(r);
    if (n < width) r.append(width - n, ' ');
    return r;
}

std::string pad_left(std::string_view s, size_t width) {
    std::string r(s);
    const size_t n = char_count(r);
    if (n < width) r.insert(0, width - n, ' ');
    return r;
}

std::string repeat(std::string_view s, size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

// --- Base64 -----------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view t) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (t.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
    size_t pad = 0;
    if (!t.empty() && t.back() == '=') pad = (t.size() >= 2 && t[t.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(t.size() / 4 * 3);
    for (size_t i = 0; i < t.size(); i += 4) {
        uint32_t acc = 0;
        const bool last = i + 4 == t.size();
        for (size_t j = 0; j < 4; ++j) {
            const char c = t[i + j];
            int v = value(c);
            if (v < 0) {
                if (c == '=' && last && j >= 4 - pad) {
                    v = 0;
                } else {
                    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(
                                                                                            static_cast<unsigned char>(c)),
                                                       i + j));
                }
            }
            acc = (acc << 6) | static_cast<uint32_t>(v);
        }
        const size_t keep = last ? 3 - pad : 3;
        // The bits below the last kept byte must be zero (canonical form).
        if (last && pad > 0 && (acc & ((1u << (8 * pad)) - 1)) != 0)
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<int>(static_cast<unsigned char>(t[i + 3 - pad])),
                                               i + 3 - pad));
        for (size_t k = 0; k < keep; ++k) out += static_cast<char>((acc >> (16 - 8 * k)) & 0xFF);
    }
    return out;
}

}  // namespace qvz::text
