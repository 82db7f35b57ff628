#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_scan.hpp"
#include "base/parallel.hpp"

namespace qvz::json {

namespace {

// Reader messages. The stored files were first read by another reader and
// people compare our messages with its, so the words are kept as they were.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `s` (1 to 4), or 0 when there
// is none; then `invalid_len` gets the length of the maximal ill-formed
// prefix (at least 1), so that a decoder replaces it by one U+FFFD and
// resynchronises on the next byte that may start a character.
size_t utf8_sequence(const unsigned char* s, size_t avail, size_t& invalid_len) {
    const unsigned c = s[0];
    if (c < 0x80) return 1;
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        invalid_len = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= avail || s[i] < lo || s[i] > hi) {
            invalid_len = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

using json_scan::hex_value;

// ASCII bytes that a string may hold as they are, in both directions.
struct PlainTable {
    bool plain[256]{};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// Whether a string needs more than a copy at the 8 bytes at `p`: a control
// character, '"', '\\' or a non-ASCII byte.
inline bool plain8(const char* p) {
    const uint64_t w = json_scan::word8(p);
    return ((json_scan::string_stops(w) | w) & 0x8080808080808080ULL) == 0;
}

// ---------------------------------------------------------------------------
// Reader

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& opts)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()),
          opts_(opts) {
        // Enough for a typical record without regrowing.
        values_.reserve(32);
        members_.reserve(64);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Result<Value> run() {
        Value root;
        if (!parse_value(root)) return std::unexpected(std::move(error_));
        skip_ws();
        if (p_ != end_) {
            fail_peek(kTrailingCharacters);
            return std::unexpected(std::move(error_));
        }
        return root;
    }

private:
    // Newlines can only occur in whitespace of a valid text, so the line is
    // tracked here and nowhere else.
    void skip_ws() {
        while (p_ < end_) {
            const char c = *p_;
            if (c == ' ' || c == '\t' || c == '\r') {
                ++p_;
            } else if (c == '\n') {
                ++p_;
                ++line_;
                line_start_ = p_;
            } else {
                break;
            }
        }
    }

    Position here() const {
        return Position{line_, static_cast<uint32_t>(p_ - line_start_ + 1)};
    }

    // Line and column of byte offset `i` as the original reader counted
    // them: the column is the number of bytes between the line's start and
    // `i`, which is the 1-based column of the byte before `i`.
    Position position_of(size_t i) const {
        const std::string_view before(begin_, i);
        const size_t nl = before.rfind('\n');
        const size_t line_begin = nl == std::string_view::npos ? 0 : nl + 1;
        const auto lines = std::count(begin_, begin_ + line_begin, '\n');
        return Position{static_cast<uint32_t>(1 + lines), static_cast<uint32_t>(i - line_begin)};
    }

    // A fault found after consuming the byte before `at`.
    bool fail_at(const char* at, const char* message) {
        error_ = Error{message, position_of(static_cast<size_t>(at - begin_))};
        return false;
    }
    // A fault found by looking at the byte at `p_` without consuming it.
    bool fail_peek(const char* message) {
        const size_t len = static_cast<size_t>(end_ - begin_);
        error_ = Error{message, position_of(std::min(len, static_cast<size_t>(p_ - begin_) + 1))};
        return false;
    }

    bool parse_value(Value& out) {
        skip_ws();
        if (p_ == end_) return fail_peek(kEofValue);
        const Position pos = here();
        switch (*p_) {
            case 'n':
                if (!parse_literal("null")) return false;
                out = Value();
                break;
            case 't':
                if (!parse_literal("true")) return false;
                out = Value(true);
                break;
            case 'f':
                if (!parse_literal("false")) return false;
                out = Value(false);
                break;
            case '"': {
                ++p_;
                std::string s;
                if (!parse_string(s)) return false;
                out = Value(std::move(s));
                break;
            }
            case '[':
                return parse_array(out, pos);
            case '{':
                return parse_object(out, pos);
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!parse_number(out)) return false;
                break;
            default:
                return fail_peek(kExpectedValue);
        }
        out.set_pos(pos);
        out.set_end_pos(pos);
        return true;
    }

    bool parse_literal(std::string_view word) {
        ++p_;
        for (size_t i = 1; i < word.size(); ++i) {
            if (p_ == end_) return fail_at(p_, kEofValue);
            if (*p_++ != word[i]) return fail_at(p_, kExpectedIdent);
        }
        return true;
    }

    bool parse_number(Value& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail_at(p_, kEofValue);
        const char first = *p_++;
        uint64_t significand = 0;
        bool is_float = false;
        if (first == '0') {
            if (p_ < end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<uint64_t>(first - '0');
            constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
            while (p_ < end_ && is_digit(*p_)) {
                const auto digit = static_cast<uint64_t>(*p_ - '0');
                if (!is_float && (significand > (kMax - digit) / 10)) is_float = true;
                if (!is_float) significand = significand * 10 + digit;
                ++p_;
            }
        } else {
            return fail_at(p_, kInvalidNumber);
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return fail_peek(p_ == end_ ? kEofValue : kInvalidNumber);
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return fail_at(p_, kEofValue);
            if (!is_digit(*p_++)) return fail_at(p_, kInvalidNumber);
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (!is_float) {
            constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |i64::MIN|
            if (!negative) {
                out = Value(significand);
                return true;
            }
            if (significand <= kMinMagnitude) {
                // "-0" is the integer 0, like every other literal without
                // a fraction or an exponent.
                out = Value(static_cast<int64_t>(0 - significand));
                return true;
            }
        }
        double d = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, d);
        if (ec == std::errc::result_out_of_range) {
            if (!underflows(start, p_)) return fail_at(p_, kNumberOutOfRange);
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) {
            return fail_at(p_, kNumberOutOfRange);
        }
        out = Value(d);
        return true;
    }

    // For a literal out of the f64 range: whether it is too small (it reads
    // as zero) rather than too large (an error, never an infinity).
    static bool underflows(const char* s, const char* e) {
        const char* mantissa_end = std::find_if(s, e, [](char c) { return c == 'e' || c == 'E'; });
        const char* point = std::find(s, mantissa_end, '.');
        const char* lead_digit = std::find_if(s, mantissa_end, [](char c) { return c >= '1' && c <= '9'; });
        if (lead_digit == mantissa_end) return true;
        // Decimal exponent of the first significant digit.
        int64_t order = lead_digit < point ? point - lead_digit - 1 : -(lead_digit - point);
        if (mantissa_end < e) {
            const char* q = mantissa_end + 1;
            const bool negative = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            int64_t exp = 0;
            for (; q < e; ++q) exp = std::min<int64_t>(exp * 10 + (*q - '0'), int64_t{1} << 40);
            order += negative ? -exp : exp;
        }
        return order < 0;
    }

    // `p_` is just past the opening quote.
    bool parse_string(std::string& out) {
        const char* run = p_;
        bool escaped = false;
        bool bad_utf8 = false;
        for (;;) {
            while (p_ < end_) {
                if (end_ - p_ >= 8 && plain8(p_)) {
                    p_ += 8;
                    continue;
                }
                const auto c = static_cast<unsigned char>(*p_);
                if (kPlain.plain[c]) {
                    ++p_;
                } else if (c >= 0x80) {
                    size_t bad = 0;
                    const size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                     static_cast<size_t>(end_ - p_), bad);
                    if (len == 0) bad_utf8 = true;
                    p_ += len ? len : bad;
                } else {
                    break;
                }
            }
            if (p_ == end_) return fail_at(p_, kEofString);
            const char c = *p_;
            if (c == '"') {
                if (escaped) {
                    scratch_.append(run, p_);
                    out.assign(scratch_);
                } else {
                    out.assign(run, p_);
                }
                ++p_;
                // Like the original reader, the whole string is read before
                // its bytes are judged.
                if (bad_utf8) return fail_at(p_, kInvalidCodePoint);
                return true;
            }
            if (c == '\\') {
                if (!escaped) scratch_.clear();
                escaped = true;
                scratch_.append(run, p_);
                ++p_;
                if (!parse_escape()) return false;
                run = p_;
                continue;
            }
            ++p_;
            return fail_at(p_, kControlCharacter);
        }
    }

    // `p_` is just past the backslash.
    bool parse_escape() {
        if (p_ == end_) return fail_at(p_, kEofString);
        switch (*p_++) {
            case '"': scratch_ += '"'; return true;
            case '\\': scratch_ += '\\'; return true;
            case '/': scratch_ += '/'; return true;
            case 'b': scratch_ += '\b'; return true;
            case 'f': scratch_ += '\f'; return true;
            case 'n': scratch_ += '\n'; return true;
            case 'r': scratch_ += '\r'; return true;
            case 't': scratch_ += '\t'; return true;
            case 'u': break;
            default: return fail_at(p_, kInvalidEscape);
        }
        uint32_t n = 0;
        if (!parse_hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_at(p_, kLoneSurrogate);
        if (n >= 0xD800 && n <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            for (const char want : {'\\', 'u'}) {
                if (p_ == end_) return fail_at(p_, kEofString);
                if (*p_++ != want) return fail_at(p_, kEndOfHexEscape);
            }
            uint32_t n2 = 0;
            if (!parse_hex4(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at(p_, kLoneSurrogate);
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(scratch_, n);
        return true;
    }

    bool parse_hex4(uint32_t& n) {
        if (end_ - p_ < 4) {
            p_ = end_;
            return fail_at(p_, kEofString);
        }
        n = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hex_value(*p_++);
            if (v < 0) return fail_at(p_, kInvalidEscape);
            n = (n << 4) | static_cast<uint32_t>(v);
        }
        return true;
    }

    bool enter() {
        if (depth_ >= opts_.max_depth) return fail_peek(kRecursionLimit);
        ++depth_;
        ++p_;
        return true;
    }

    // Elements are collected on one stack shared by all nesting levels and
    // moved into an array of the exact size at the end, so that a container
    // costs one allocation however it grows.
    bool parse_array(Value& out, Position pos) {
        if (!enter()) return false;
        const size_t base = values_.size();
        for (bool first = true;; first = false) {
            skip_ws();
            if (p_ == end_) return fail_peek(kEofList);
            if (*p_ == ']') break;
            if (!first) {
                if (*p_ != ',') return fail_peek(kExpectedListCommaOrEnd);
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofValue);
                if (*p_ == ']') return fail_peek(kTrailingComma);
            }
            Value element;
            if (!parse_value(element)) return false;
            values_.push_back(std::move(element));
        }
        Array array;
        array.reserve(values_.size() - base);
        std::move(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end(), std::back_inserter(array));
        values_.resize(base);
        finish_container(out, Value(std::move(array)), pos);
        return true;
    }

    bool parse_object(Value& out, Position pos) {
        if (!enter()) return false;
        const size_t base = members_.size();
        // Larger objects switch from a linear scan to a set for the
        // duplicate check; records have a few dozen keys at most.
        constexpr size_t kLinearScanLimit = 32;
        std::unordered_set<std::string> seen_keys;
        for (bool first = true;; first = false) {
            skip_ws();
            if (p_ == end_) return fail_peek(kEofObject);
            if (*p_ == '}') break;
            if (!first) {
                if (*p_ != ',') return fail_peek(kExpectedObjectCommaOrEnd);
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofValue);
                if (*p_ == '}') return fail_peek(kTrailingComma);
            }
            if (*p_ != '"') return fail_peek(kKeyMustBeString);
            const Position key_pos = here();
            ++p_;
            std::string key;
            if (!parse_string(key)) return false;
            if (opts_.reject_duplicate_keys) {
                const size_t count = members_.size() - base;
                bool duplicate = false;
                if (count < kLinearScanLimit) {
                    for (size_t i = base; i < members_.size() && !duplicate; ++i) duplicate = members_[i].key == key;
                } else {
                    if (seen_keys.empty())
                        for (size_t i = base; i < members_.size(); ++i) seen_keys.insert(members_[i].key);
                    duplicate = !seen_keys.insert(key).second;
                }
                if (duplicate) {
                    error_ = duplicate_field(key, key_pos);
                    return false;
                }
            }
            skip_ws();
            if (p_ == end_) return fail_peek(kEofObject);
            if (*p_ != ':') return fail_peek(kExpectedColon);
            ++p_;
            Value value;
            if (!parse_value(value)) return false;
            members_.push_back(Member{std::move(key), std::move(value), key_pos});
        }
        Object object;
        object.reserve(members_.size() - base);
        std::move(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), std::back_inserter(object));
        members_.resize(base);
        finish_container(out, Value(std::move(object)), pos);
        return true;
    }

    // `p_` is at the closing bracket.
    void finish_container(Value& out, Value&& built, Position pos) {
        out = std::move(built);
        out.set_pos(pos);
        out.set_end_pos(here());
        ++p_;
        --depth_;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    uint32_t line_ = 1;
    const char* line_start_;
    uint32_t depth_ = 0;
    const ParseOptions& opts_;
    std::vector<Value> values_;
    std::vector<Member> members_;
    std::string scratch_;
    Error error_;
};

// ---------------------------------------------------------------------------
// Number forms

// Shortest round-trip digits of a finite, non-zero magnitude and the decimal
// exponent `kk` such that value = 0.digits × 10^kk.
struct Shortest {
    char digits[32];
    int n = 0;
    int kk = 0;
};

template <class F>
Shortest shortest_digits(F magnitude) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    Shortest s;
    const char* q = buf;
    for (; q < r.ptr && *q != 'e'; ++q)
        if (*q != '.') s.digits[s.n++] = *q;
    int exp = 0;
    std::from_chars(q + 1 + (q[1] == '+'), r.ptr, exp);
    s.kk = exp + 1;
    return s;
}

// The layout of the original writer: plain digits with ".0" for whole
// values up to `max_kk` digits, plain decimals down to 0.0000x, otherwise
// "1e30" / "1.5e-7".
template <class F>
void format_finite(std::string& out, F v, int max_kk) {
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += "0.0";
        return;
    }
    const Shortest s = shortest_digits(std::fabs(v));
    const std::string_view digits(s.digits, static_cast<size_t>(s.n));
    const int n = s.n, kk = s.kk, k = kk - n;
    if (k >= 0 && kk <= max_kk) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_kk) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        fmt::format_to(std::back_inserter(out), "{}", kk - 1);
    }
}

// A float as the original error texts show it: the writer's form, with
// "NaN", "inf" and "-inf" for the values the writer turns into null.
std::string display_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s;
    format_finite(s, d, 16);
    return s;
}

template <class I>
void append_integer(std::string& out, I i) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

// A string in the quoted, escaped form of the original error texts.
std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        switch (c) {
            case '\t': out += "\\t"; ++p; continue;
            case '\r': out += "\\r"; ++p; continue;
            case '\n': out += "\\n"; ++p; continue;
            case '\\': out += "\\\\"; ++p; continue;
            case '"': out += "\\\""; ++p; continue;
            case '\0': out += "\\0"; ++p; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
            ++p;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        size_t bad = 0;
        const size_t len = utf8_sequence(p, static_cast<size_t>(end - p), bad);
        if (len == 0) {
            out += kReplacementChar;
            p += bad;
        } else if (len == 2 && c == 0xC2 && p[1] < 0xA0) {
            // C1 control characters.
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(p[1]));
            p += 2;
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        }
    }
    out += '"';
    return out;
}

// What a value is, in the words of the invalid-type and invalid-value texts.
std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Int: return fmt::format("integer `{}`", *v.as_i64());
        case Kind::Uint: return fmt::format("integer `{}`", *v.as_u64());
        case Kind::Float:
        case Kind::Double: return fmt::format("floating point `{}`", display_float(*v.as_f64()));
        case Kind::String: return "string " + debug_quoted(v.get_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

template <class T>
Result<T> read_unsigned(const Value& v, std::string_view noun) {
    switch (v.kind()) {
        case Kind::Uint: {
            const uint64_t u = *v.as_u64();
            if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
            return std::unexpected(invalid_value(v, noun));
        }
        case Kind::Int: return std::unexpected(invalid_value(v, noun));
        default: return std::unexpected(invalid_type(v, noun));
    }
}

// Rounds to the nearest f32; magnitudes beyond the f32 range become
// infinities (a plain conversion would be undefined there).
float to_f32(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isfinite(d) && std::fabs(d) > kMax) {
        // Half an ulp above the largest f32 rounds (to even) to infinity.
        const double halfway = kMax + std::ldexp(1.0, 103);
        const float mag = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity()
                                                  : std::numeric_limits<float>::max();
        return d < 0 ? -mag : mag;
    }
    return static_cast<float>(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Error and Value

std::string Error::to_string() const {
    if (pos.line == 0) return message;
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

bool Value::is_number() const {
    switch (kind()) {
        case Kind::Int:
        case Kind::Uint:
        case Kind::Float:
        case Kind::Double: return true;
        default: return false;
    }
}

std::optional<int64_t> Value::as_i64() const {
    if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
    if (const auto* u = std::get_if<uint64_t>(&v_); u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(*u);
    return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const {
    if (const auto* u = std::get_if<uint64_t>(&v_)) return *u;
    if (const auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) return static_cast<uint64_t>(*i);
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    switch (kind()) {
        case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
        case Kind::Uint: return static_cast<double>(std::get<uint64_t>(v_));
        case Kind::Float: return static_cast<double>(std::get<F32>(v_).f);
        case Kind::Double: return std::get<double>(v_);
        default: return std::nullopt;
    }
}

const Value* Value::find(std::string_view key) const {
    const Object* o = if_object();
    if (!o) return nullptr;
    for (const Member& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
    if (!is_object()) v_ = Object{};
    Object& o = std::get<Object>(v_);
    for (Member& m : o) {
        if (m.key == key) {
            m.value = std::move(v);
            return m.value;
        }
    }
    // std::string_view compares bytes as unsigned char: byte order.
    const auto at = std::lower_bound(o.begin(), o.end(), key,
                                     [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    return o.insert(at, Member{std::string(key), std::move(v), {}})->value;
}

Value& Value::append(std::string_view key, Value v) {
    if (!is_object()) v_ = Object{};
    Object& o = std::get<Object>(v_);
    o.push_back(Member{std::string(key), std::move(v), {}});
    return o.back().value;
}

Value& Value::push_back(Value v) {
    if (!is_array()) v_ = Array{};
    Array& a = std::get<Array>(v_);
    a.push_back(std::move(v));
    return a.back();
}

size_t Value::size() const {
    if (const Array* a = if_array()) return a->size();
    if (const Object* o = if_object()) return o->size();
    return 0;
}

bool Value::operator==(const Value& other) const {
    if (is_integer() && other.is_integer()) {
        // Normalised values never mix kinds for one number, but a negative
        // Int and a Uint must still never compare equal through wrapping.
        const auto a = as_u64(), b = other.as_u64();
        if (a || b) return a == b;
        return as_i64() == other.as_i64();
    }
    return v_ == other.v_;
}

void Value::normalize_int() {
    if (const auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) v_ = static_cast<uint64_t>(*i);
}

// ---------------------------------------------------------------------------
// Reader entry

Result<Value> parse(std::string_view text, const ParseOptions& opts) {
    Parser parser(text, opts);
    return parser.run();
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the object starting at `p` (at its '{'): brackets are counted outside
// strings, a backslash in a string hides the byte after it. Nothing else is
// judged here; the element's own parse does that. nullptr when the text ends
// first.
const char* skip_object(const char* p, const char* end) {
    size_t depth = 0;
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            for (;;) {
                while (p < end && *p != '"' && *p != '\\') ++p;
                if (p >= end) return nullptr;
                if (*p == '"') break;
                p += 2;  // the escape and the byte it hides
            }
            ++p;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return nullptr;
            if (--depth == 0) return p;
        }
    }
    return nullptr;
}

}  // namespace

// The whole text in one pass on this thread.
static std::optional<std::vector<std::string_view>> split_in_one_pass(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    auto skip_ws = [&] {
        while (p < end && is_ws(*p)) ++p;
    };
    skip_ws();
    if (p == end || *p != '[') return std::nullopt;
    ++p;
    std::vector<std::string_view> out;
    skip_ws();
    if (p < end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            skip_ws();
            if (p == end || *p != '{') return std::nullopt;
            const char* start = p;
            p = skip_object(p, end);
            if (!p) return std::nullopt;
            out.emplace_back(start, static_cast<size_t>(p - start));
            skip_ws();
            if (p == end) return std::nullopt;
            if (*p == ']') {
                ++p;
                break;
            }
            if (*p != ',') return std::nullopt;
            ++p;
        }
    }
    skip_ws();
    if (p != end) return std::nullopt;
    return out;
}

// The scan of `split_in_one_pass` cut into pieces that run at once. The
// state at a piece's start is whether it lies in a string and at what depth
// of brackets (0 between elements, -1 after the closing bracket). Pieces
// start only where the byte before is no backslash, so no escape is pending
// there. The string state is not known before the pieces before have been
// read: each piece is read first from both possible string states, which
// gives each its end state and its change of depth; the true states then
// follow piece by piece, and a second reading from the true state lists the
// elements' starts and ends and the separators between them, which are
// checked in order at the end. Gives exactly what the one pass gives.
namespace {

struct PieceEnd {
    bool in_string = false;
    int64_t depth = 0;  // change of depth over the piece
};

// From inside a string: just past its closing quote (`in_string` cleared),
// or, when the string goes on, the piece's end, or one byte beyond it when
// the text ends inside an escape (only the last piece can: no other piece
// ends on a backslash).
const char* rest_of_string(const char* p, const char* end, bool& in_string) {
    for (;;) {
        while (p < end && *p != '"' && *p != '\\') ++p;
        if (p >= end) return p;
        if (*p == '"') {
            in_string = false;
            return p + 1;
        }
        p += 2;  // the escape and the byte it hides
    }
}

PieceEnd read_piece(const char* p, const char* end, bool in_string) {
    PieceEnd out;
    while (p < end) {
        if (in_string) {
            p = rest_of_string(p, end, in_string);
            continue;
        }
        const char c = *p++;
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++out.depth;
        } else if (c == '}' || c == ']') {
            --out.depth;
        }
    }
    out.in_string = in_string;
    return out;
}

enum class Mark : uint8_t { Start, End, Comma, Close };
struct Event {
    const char* at;
    Mark mark;
};

// The events of a piece read from its true state; false when something
// between the elements is not whitespace, a comma or the closing bracket.
bool events_of_piece(const char* p, const char* end, bool in_string, int64_t depth, std::vector<Event>& out) {
    while (p < end) {
        if (in_string) {
            p = rest_of_string(p, end, in_string);
            if (p > end) return false;  // the text ends inside an escape
            continue;
        }
        const char* at = p;
        const char c = *p++;
        if (depth <= 0) {
            if (is_ws(c)) continue;
            if (depth < 0) return false;
            if (c == '{') {
                out.push_back({at, Mark::Start});
                depth = 1;
            } else if (c == ',') {
                out.push_back({at, Mark::Comma});
            } else if (c == ']') {
                out.push_back({at, Mark::Close});
                depth = -1;
            } else {
                return false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            out.push_back({p, Mark::End});
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string_view>> split_object_array(std::string_view text, size_t pieces) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end && is_ws(*p)) ++p;
    if (p == end || *p != '[') return std::nullopt;
    ++p;
    const size_t body = static_cast<size_t>(end - p);
    pieces = std::max<size_t>(1, std::min(pieces, body));
    if (pieces == 1) return split_in_one_pass(text);
    // Piece k is [cuts[k], cuts[k + 1]).
    std::vector<const char*> cuts(pieces + 1, end);
    cuts[0] = p;
    for (size_t k = 1; k < pieces; ++k) {
        const char* cut = std::max(cuts[k - 1], p + body / pieces * k);
        while (cut < end && cut > p && cut[-1] == '\\') ++cut;
        cuts[k] = cut;
    }
    struct Piece {
        PieceEnd from[2];  // read from outside (0) and inside (1) a string
        std::vector<Event> events;
        bool ok = true;
    };
    std::vector<Piece> read(pieces);
    parallel::for_ranges(pieces, 1, pieces, [&](size_t begin, size_t stop) {
        for (size_t k = begin; k < stop; ++k)
            for (int s = 0; s < 2; ++s) read[k].from[s] = read_piece(cuts[k], cuts[k + 1], s == 1);
    });
    std::vector<std::pair<bool, int64_t>> starts(pieces);  // true state at each piece's start
    bool in_string = false;
    int64_t depth = 0;
    for (size_t k = 0; k < pieces; ++k) {
        starts[k] = {in_string, depth};
        const PieceEnd& e = read[k].from[in_string ? 1 : 0];
        in_string = e.in_string;
        depth += e.depth;
    }
    // A text that ends inside a string or an element, or without closing
    // the array (or closes it twice), has no elements to give.
    if (in_string || depth != -1) return std::nullopt;
    parallel::for_ranges(pieces, 1, pieces, [&](size_t begin, size_t stop) {
        for (size_t k = begin; k < stop; ++k)
            read[k].ok = events_of_piece(cuts[k], cuts[k + 1], starts[k].first, starts[k].second, read[k].events);
    });
    // `[` then `]`, or elements separated by single commas then `]`.
    std::vector<std::string_view> out;
    enum class Want { FirstOrClose, End, CommaOrClose, Start, Nothing } want = Want::FirstOrClose;
    const char* start = nullptr;
    for (const Piece& piece : read) {
        if (!piece.ok) return std::nullopt;
        for (const Event& e : piece.events) {
            switch (e.mark) {
                case Mark::Start:
                    if (want != Want::FirstOrClose && want != Want::Start) return std::nullopt;
                    start = e.at;
                    want = Want::End;
                    break;
                case Mark::End:
                    if (want != Want::End) return std::nullopt;
                    out.emplace_back(start, static_cast<size_t>(e.at - start));
                    want = Want::CommaOrClose;
                    break;
                case Mark::Comma:
                    if (want != Want::CommaOrClose) return std::nullopt;
                    want = Want::Start;
                    break;
                case Mark::Close:
                    if (want != Want::FirstOrClose && want != Want::CommaOrClose) return std::nullopt;
                    want = Want::Nothing;
                    break;
            }
        }
    }
    if (want != Want::Nothing) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string_view>> split_object_array(std::string_view text) {
    // Below a megabyte or so the threads cost more than they save.
    constexpr size_t kBytesPerPiece = size_t{1} << 20;
    const size_t hw = std::max<unsigned>(1, std::thread::hardware_concurrency());
    return split_object_array(text, std::min<size_t>({8, hw, text.size() / kBytesPerPiece + 1}));
}

// ---------------------------------------------------------------------------
// Writer

void write_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    while (p < end) {
        if (end - p >= 8 && plain8(reinterpret_cast<const char*>(p))) {
            p += 8;
            continue;
        }
        const unsigned c = *p;
        if (kPlain.plain[c]) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            const size_t len = utf8_sequence(p, static_cast<size_t>(end - p), bad);
            if (len) {
                p += len;
                continue;
            }
            flush();
            out += kReplacementChar;
            p += bad;
            run = p;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        ++p;
        run = p;
    }
    flush();
    out += '"';
}

void write_f32(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    format_finite(out, f, 13);
}

void write_f64(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    format_finite(out, d, 16);
}

void write(std::string& out, const Value& v, Layout layout) {
    Writer w(out, layout);
    w.value(v);
}

std::string to_string(const Value& v, Layout layout) {
    std::string out;
    write(out, v, layout);
    return out;
}

Writer::Writer(std::string& out, Layout layout, int indent_level)
    : out_(out), layout_(layout), base_indent_(std::max(indent_level, 0)) {}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(2 * (static_cast<size_t>(base_indent_) + stack_.size()), ' ');
}

void Writer::before_value() {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.is_object) {
        // The key already wrote the separator and the indentation.
        after_key_ = false;
        return;
    }
    if (!f.empty) out_ += ',';
    f.empty = false;
    if (layout_ == Layout::Pretty) newline_indent();
}

void Writer::key(std::string_view k) {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) out_ += ',';
    f.empty = false;
    if (layout_ == Layout::Pretty) newline_indent();
    write_string(out_, k);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back(Frame{true, true});
}

void Writer::end_object() {
    if (stack_.empty()) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (layout_ == Layout::Pretty && !f.empty) newline_indent();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back(Frame{false, true});
}

void Writer::end_array() {
    if (stack_.empty()) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (layout_ == Layout::Pretty && !f.empty) newline_indent();
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::i64(int64_t i) {
    before_value();
    append_integer(out_, i);
}

void Writer::u64(uint64_t u) {
    before_value();
    append_integer(out_, u);
}

void Writer::f32(float f) {
    before_value();
    write_f32(out_, f);
}

void Writer::f64(double d) {
    before_value();
    write_f64(out_, d);
}

void Writer::string(std::string_view s) {
    before_value();
    write_string(out_, s);
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: boolean(v.get_bool()); break;
        case Kind::Int: i64(*v.as_i64()); break;
        case Kind::Uint: u64(*v.as_u64()); break;
        case Kind::Float: f32(static_cast<float>(*v.as_f64())); break;
        case Kind::Double: f64(*v.as_f64()); break;
        case Kind::String: string(v.get_string()); break;
        case Kind::Array:
            begin_array();
            for (const Value& e : v.get_array()) value(e);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            for (const Member& m : v.get_object()) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

// ---------------------------------------------------------------------------
// Typed-record helpers

Error invalid_type(const Value& found, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected), found.pos()};
}

Error invalid_value(const Value& found, std::string_view expected) {
    return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected), found.pos()};
}

Error missing_field(std::string_view field, Position pos) {
    return Error{fmt::format("missing field `{}`", field), pos};
}

Error duplicate_field(std::string_view field, Position pos) {
    return Error{fmt::format("duplicate field `{}`", field), pos};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> accepted, Position pos) {
    std::string message = fmt::format("unknown variant `{}`, ", name);
    switch (accepted.size()) {
        case 0: message += "there are no variants"; break;
        case 1: fmt::format_to(std::back_inserter(message), "expected `{}`", accepted[0]); break;
        case 2: fmt::format_to(std::back_inserter(message), "expected `{}` or `{}`", accepted[0], accepted[1]); break;
        default:
            message += "expected one of ";
            for (size_t i = 0; i < accepted.size(); ++i) {
                if (i > 0) message += ", ";
                fmt::format_to(std::back_inserter(message), "`{}`", accepted[i]);
            }
    }
    return Error{std::move(message), pos};
}

Error invalid_length(size_t found, std::string_view expected, Position pos) {
    return Error{fmt::format("invalid length {}, expected {}", found, expected), pos};
}

Error custom(std::string message, Position pos) { return Error{std::move(message), pos}; }

Result<std::string> read_string(const Value& v) {
    if (const std::string* s = v.if_string()) return *s;
    return std::unexpected(invalid_type(v, "a string"));
}

Result<bool> read_bool(const Value& v) {
    if (const bool* b = v.if_bool()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

Result<uint8_t> read_u8(const Value& v) { return read_unsigned<uint8_t>(v, "u8"); }
Result<uint16_t> read_u16(const Value& v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint32_t> read_u32(const Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64"); }

Result<int64_t> read_i64(const Value& v) {
    if (!v.is_integer()) return std::unexpected(invalid_type(v, "i64"));
    if (const auto i = v.as_i64()) return *i;
    return std::unexpected(invalid_value(v, "i64"));
}

Result<float> read_f32(const Value& v) {
    if (v.kind() == Kind::Float) return static_cast<float>(*v.as_f64());
    if (const auto d = v.as_f64()) {
        if (v.kind() == Kind::Double) return to_f32(*d);
        // Integers convert straight to the nearest f32, without the double
        // rounding a detour through f64 could add for large values.
        if (const auto u = v.as_u64()) return static_cast<float>(*u);
        return static_cast<float>(*v.as_i64());
    }
    return std::unexpected(invalid_type(v, "f32"));
}

Result<double> read_f64(const Value& v) {
    if (const auto d = v.as_f64()) return *d;
    return std::unexpected(invalid_type(v, "f64"));
}

Result<RecordReader> RecordReader::open(const Value& v, std::string_view struct_name) {
    const Object* o = v.if_object();
    if (!o) return std::unexpected(invalid_type(v, struct_name));
    RecordReader r;
    r.obj_ = o;
    r.end_ = v.end_pos();
    return r;
}

std::optional<Error> SeenFields::mark(size_t index, std::string_view name, Position pos) {
    if (index >= 64) return std::nullopt;
    const uint64_t bit = uint64_t{1} << index;
    if (bits_ & bit) return duplicate_field(name, pos);
    bits_ |= bit;
    return std::nullopt;
}

Result<std::optional<std::string>> read_opt_string(const Value& v) { return read_opt<std::string>(v, read_string); }

Result<std::vector<std::string>> read_string_list(const Value& v) { return read_list<std::string>(v, read_string); }

}  // namespace qvz::json
