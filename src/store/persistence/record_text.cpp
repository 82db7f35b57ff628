/*
 * Turns the JSON text of one memory record directly into a `Memory`, without building a tree of
 * JSON values. `read_plain_record` checks the text as a whole, then loops over the members: a
 * `Cursor` reads the key, `field_of` turns it into a field number, and `field` reads the value
 * into its member. The small readers between them (`array_of`, `enum_of`, `date`, `entity`,
 * `version_entry`) share that one cursor, so each must leave it just past what it read. A false
 * from any step travels straight up and ends as nullopt; half-filled values may remain on the way,
 * since the whole `Memory` is dropped with them.
 */
#include "store/persistence/record_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace {

using namespace record_fields;
using memory_types::EventEntity;
using memory_types::Memory;
using memory_types::MemoryVersion;

// Exactly the four whitespace characters of JSON; `std::isspace` would also take vertical tab and
// form feed.
constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether any of the 8 bytes at `p` ends a plain run of string bytes. Bytes
// above 0x7F are plain here: the record's UTF-8 was checked as a whole.
inline bool stops_in8(const char* p) { return json_scan::string_stops(json_scan::word8(p)) != 0; }

using json_scan::hex_value;

// Every reading step answers false for "not mine": the caller then drops
// the whole record for the generic reader, so no step needs to say why.
class Cursor {
public:
    // Holds bare pointers into `text`, which must outlive the cursor and the key views it hands
    // out.
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }
    bool at_end() {
        skip_ws();
        return p_ == end_;
    }
    // The next token is `c` (consumed).
    bool eat(char c) {
        // Whitespace stays skipped even when the token does not match. No token is consumed then,
        // so a caller can try one token after another, as `array_of` does with `]`.
        skip_ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek_is(char c) {
        skip_ws();
        return p_ < end_ && *p_ == c;
    }
    // A `null` (consumed) when one comes next.
    bool eat_null() {
        skip_ws();
        // The length is compared first so that `memcmp` stays inside the text. A longer word such
        // as `nullx` passes here and fails at the caller's next `eat`, which finds `x` instead of
        // a comma or a closing bracket.
        if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
            p_ += 4;
            return true;
        }
        return false;
    }

    // A key without escapes, with its colon.
    bool key(std::string_view& out) {
        // The result is a view into the record's own text, so reading a key copies nothing.
        if (!eat('"')) return false;
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            // A key may legally be spelled with escapes, and comparing its raw bytes with the
            // table would then miss it; such a record is given up instead.
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return eat(':');
    }

    bool string(std::string& out) {
        if (!eat('"')) return false;
        const char* run = p_;
        bool escaped = false;
        // Each round takes one run of plain bytes and the quote or escape that ends it. The 8-byte
        // steps halt before a block with a stopping byte somewhere in it; the byte loop then finds
        // the exact place, and also covers a tail shorter than 8 bytes.
        for (;;) {
            while (end_ - p_ >= 8 && !stops_in8(p_)) p_ += 8;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '"') {
                // Without escapes the value is one run, copied once over the old contents. With
                // them the earlier pieces are already in `out`: for `a\nb`, `a` and the newline
                // were appended, and only `b` is left to add.
                if (escaped)
                    out.append(run, p_);
                else
                    out.assign(run, p_);
                ++p_;
                return true;
            }
            if (c != '\\') return false;  // a control character
            // `out` may be the shared scratch string with an earlier value in it, so it is emptied
            // at the first escape, and only there: later escapes must keep what has been gathered.
            if (!escaped) out.clear();
            escaped = true;
            out.append(run, p_);
            ++p_;
            if (!escape(out)) return false;
            // The next run starts after the escape, so its source characters are not copied along
            // with the decoded one.
            run = p_;
        }
    }

    // A non-negative integer literal in the writer's form (no sign, no
    // fraction or exponent) that fits in 64 bits.
    bool unsigned_int(uint64_t& out) {
        skip_ws();
        const char* start = p_;
        uint64_t n = 0;
        while (p_ < end_ && is_digit(*p_)) {
            // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
            // 18446744073709551615, so `n` cannot wrap. Literals of twenty digits are given up
            // even where they would fit.
            if (p_ - start >= 19) return false;
            n = n * 10 + static_cast<uint64_t>(*p_ - '0');
            ++p_;
        }
        // No digit at all, which includes a leading minus, or a leading zero as in `007`. A lone
        // `0` is fine.
        if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = n;
        return true;
    }

    // Any number literal, as the generic reader's value for it.
    bool number(json::Value& out) {
        skip_ws();
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        // `digits` lies past the sign, so `-01` is refused like `01`, while `0.5` passes: its
        // integer part is the single digit `0`.
        if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
        bool plain = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            const char* frac = p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            if (p_ == frac) return false;
            plain = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const char* exp = p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            if (p_ == exp) return false;
            plain = false;
        }
        // A fraction or exponent makes the value a double even when it is whole: `1` becomes an
        // unsigned integer, `1.0` a double. `-1.5` is read below, but `-1` is given up here.
        if (plain) {
            // Integers: only the everyday ones; signs and long literals are
            // the generic reader's.
            if (*start == '-' || p_ - start > 19) return false;
            uint64_t n = 0;
            for (const char* q = start; q < p_; ++q) n = n * 10 + static_cast<uint64_t>(*q - '0');
            out = json::Value(n);
            return true;
        }
        double d = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, d);
        // `ptr` must reach the end of the literal scanned above, so that both agree on its extent.
        // A literal too large for a double, such as `1e999`, comes back as an error.
        if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
        out = json::Value(d);
        return true;
    }

    // Integer literals are accepted too; `json::read_f32` decides what either kind of number
    // becomes.
    bool f32(float& out) {
        json::Value v;
        if (!number(v)) return false;
        auto f = json::read_f32(v);
        if (!f) return false;
        out = *f;
        return true;
    }

    // `unsigned_int` bounds only the number of digits; whether the value suits the narrower `T` is
    // left to `read`.
    template <class T>
    bool unsigned_as(T& out, json::Result<T> (*read)(const json::Value&)) {
        uint64_t n = 0;
        if (!unsigned_int(n)) return false;
        auto r = read(json::Value(n));
        if (!r) return false;
        out = *r;
        return true;
    }

private:
    // Entered with the cursor just past the backslash; appends the one character meant and leaves
    // the cursor after the escape.
    bool escape(std::string& out) {
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t n = 0;
        if (!hex4(n) || (n >= 0xD800 && n <= 0xDFFF)) return false;  // surrogates: the generic reader's
        text::append_utf8(out, static_cast<char32_t>(n));
        return true;
    }

    bool hex4(uint32_t& out) {
        // Checked once for all four digits, so the loop can advance without looking at the end.
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(*p_++);
            if (h < 0) return false;
            // Each digit moves the earlier ones up four bits: `00e9` gives 0, 0, 0xE and then
            // 0xE9.
            out = out << 4 | static_cast<uint32_t>(h);
        }
        return true;
    }

    const char* p_;
    const char* end_;
};

// Arrays and objects: `each` reads one element or one member's value; an
// empty container is allowed.
template <class Each>
bool array_of(Cursor& c, Each&& each) {
    // `each` must consume exactly one element. After a comma another one is required, so `[1,]`
    // fails when `each` meets the bracket.
    if (!c.eat('[')) return false;
    if (c.eat(']')) return true;
    do {
        if (!each()) return false;
    } while (c.eat(','));
    return c.eat(']');
}

bool string_list(Cursor& c, std::vector<std::string>& out) {
    // The element is added first and read in place, which saves a move.
    return array_of(c, [&] { return c.string(out.emplace_back()); });
}

bool opt_string(Cursor& c, std::optional<std::string>& out) {
    // A null leaves `out` as it was, so the field keeps what a newly made record or entry holds.
    if (c.eat_null()) return true;
    return c.string(out.emplace());
}

bool opt_text(Cursor& c, OptionalText& out) {
    if (c.eat_null()) return true;
    std::string s;
    if (!c.string(s)) return false;
    out = OptionalText(std::move(s));
    return true;
}

// The position in `names` is the enumerator's value, so table and enum must keep the same order,
// counted from zero. Reordering only one of them would silently change what stored names mean.
template <class E, size_t N>
bool enum_of(Cursor& c, const std::array<std::string_view, N>& names, E& out, std::string& scratch) {
    if (!c.string(scratch)) return false;
    for (size_t i = 0; i < N; ++i)
        if (names[i] == scratch) {
            out = static_cast<E>(i);
            return true;
        }
    return false;
}

bool date(Cursor& c, datetime::DateTime& out, std::string& scratch) {
    if (!c.string(scratch)) return false;
    auto t = datetime::parse_rfc3339(scratch);
    if (!t) return false;
    out = *t;
    return true;
}

bool entity(Cursor& c, EventEntity& out, std::string& scratch) {
    if (!c.eat('{')) return false;
    bool seen_name = false;
    bool seen_kind = false;
    if (c.eat('}')) return false;  // `name` is required
    do {
        std::string_view k;
        if (!c.key(k)) return false;
        // A second `name` fails this test and the next one, and so ends in the same refusal as an
        // unknown key.
        if (k == "name" && !seen_name) {
            seen_name = true;
            if (!c.string(out.name)) return false;
        } else if (k == "kind" && !seen_kind) {
            seen_kind = true;
            if (!enum_of(c, memory_types::kEntityKindNames, out.kind, scratch)) return false;
        } else {
            return false;
        }
    } while (c.eat(','));
    // `kind` may be absent and then keeps its default.
    return c.eat('}') && seen_name;
}

bool version_entry(Cursor& c, MemoryVersion& out, std::string& scratch) {
    if (!c.eat('{')) return false;
    // One bit per key: 1, 2 and 4 for the required ones, 8 for `reason`. An entry with all but
    // `content` ends at 13, and 13 & 7 is 5, not 7, so it is refused.
    unsigned seen = 0;
    if (c.eat('}')) return false;
    do {
        std::string_view k;
        if (!c.key(k)) return false;
        unsigned bit = 0;
        bool ok = false;
        if (k == "version") {
            bit = 1;
            ok = c.unsigned_as<uint32_t>(out.version, json::read_u32);
        } else if (k == "content") {
            bit = 2;
            ok = c.string(out.content);
        } else if (k == "updated_at") {
            bit = 4;
            ok = date(c, out.updated_at, scratch);
        } else if (k == "reason") {
            bit = 8;
            ok = opt_string(c, out.reason);
        }
        // A zero `bit` means an unknown key. A repeated key has already overwritten its value by
        // now, which does no harm because the record is dropped.
        if (bit == 0 || (seen & bit) || !ok) return false;
        seen |= bit;
    } while (c.eat(','));
    return c.eat('}') && (seen & 7) == 7;
}

// The field numbered by `kMemoryFields` whose key is `k`; the writer's order
// is tried first.
size_t field_of(std::string_view k, size_t expected) {
    // When optional fields are left out, the guess misses once and the table is searched; the
    // caller then expects the field after the one found. The size test comes first because
    // `expected` is past the table after its last field.
    if (expected < kMemoryFields.size() && kMemoryFields[expected] == k) return expected;
    for (size_t i = 0; i < kMemoryFields.size(); ++i)
        if (kMemoryFields[i] == k) return i;
    return kMemoryFields.size();
}

// `f` is an index into `kMemoryFields` cast to the enum, so a new field needs its key, its
// enumerator at the same position and a case here. Without the case, records carrying it all go to
// the generic reader.
bool field(Cursor& c, Field f, Memory& m, std::string& scratch) {
    switch (f) {
        case F_id: return c.string(m.id);
        case F_content: return c.string(m.content);
        case F_memory_type: return enum_of(c, memory_types::kMemoryTypeNames, m.memory_type, scratch);
        case F_project: return opt_string(c, m.project);
        case F_tags: return string_list(c, m.tags);
        case F_importance: return c.unsigned_as<uint8_t>(m.importance, json::read_u8);
        case F_ttl_days:
            if (c.eat_null()) return true;
            // The optional is filled before reading so that the number lands in it directly; on
            // failure it stays filled, but the record is dropped.
            return c.unsigned_as<uint32_t>(m.ttl_days.emplace(), json::read_u32);
        case F_created_at: return date(c, m.created_at, scratch);
        case F_updated_at: return date(c, m.updated_at, scratch);
        case F_last_accessed: return date(c, m.last_accessed, scratch);
        case F_source: return opt_text(c, m.source);
        case F_source_ids: {
            std::vector<std::string> ids;
            if (!string_list(c, ids)) return false;
            m.source_ids = CompactList<std::string>(std::move(ids));
            return true;
        }
        case F_confidence:
            if (c.eat_null()) return true;
            return c.f32(m.confidence.emplace());
        case F_information_gain:
            if (c.eat_null()) return true;
            return c.f32(m.information_gain.emplace());
        case F_resolution: {
            std::string s;
            if (!c.string(s)) return false;
            m.resolution = memory_types::Resolution(std::move(s));
            return true;
        }
        case F_luoshu_vector: {
            if (c.eat_null()) return true;
            memory_types::LuoshuVector v{};
            size_t n = 0;
            // The bound is tested before `n` is used, so one number too many stops the array
            // instead of writing past `v`. Too few are caught by the comparison afterwards.
            if (!array_of(c, [&] { return n < v.size() && c.f32(v[n++]); }) || n != v.size()) return false;
            m.luoshu_vector = v;
            return true;
        }
        case F_bagua_index:
            if (c.eat_null()) return true;
            return c.unsigned_as<uint8_t>(m.bagua_index.emplace(), json::read_u8);
        case F_bagua_category: return opt_text(c, m.bagua_category);
        case F_velquin_preview_gua: return opt_text(c, m.velquin_preview_gua);
        case F_velquin_preview_bagua: return opt_text(c, m.velquin_preview_bagua);
        case F_velquin_preview_version: return opt_text(c, m.velquin_preview_version);
        case F_privacy_level: return enum_of(c, memory_types::kPrivacyLevelNames, m.privacy_level, scratch);
        case F_session_id: return opt_text(c, m.session_id);
        case F_user_id: return opt_text(c, m.user_id);
        case F_event_id: return opt_text(c, m.event_id);
        case F_entities: {
            std::vector<EventEntity> list;
            if (!array_of(c, [&] { return entity(c, list.emplace_back(), scratch); })) return false;
            m.entities = CompactList<EventEntity>(std::move(list));
            return true;
        }
        case F_topological_depth: return c.f32(m.topological_depth);
        case F_version: return c.unsigned_as<uint32_t>(m.version, json::read_u32);
        case F_version_history: {
            std::vector<MemoryVersion> list;
            if (!array_of(c, [&] { return version_entry(c, list.emplace_back(), scratch); })) return false;
            m.version_history = CompactList<MemoryVersion>(std::move(list));
            return true;
        }
    }
    // Reached only for a value without a case. There is no `default` label, so compilers that
    // check switches over enums can still point out a missing one.
    return false;
}

}  // namespace

std::optional<Memory> read_plain_record(std::string_view text) {
    // The generic reader judges a string's bytes once it has read them;
    // checking the record first keeps every string here valid UTF-8.
    if (!text::is_valid_utf8(text)) return std::nullopt;
    Cursor c(text);
    if (!c.eat('{')) return std::nullopt;
    Memory m;
    // One buffer for all dates and enum names of the record, so its storage is reused from value
    // to value.
    std::string scratch;
    uint64_t seen = 0;
    size_t expected = 0;
    // An empty object skips the loop, which would demand a key, and is then refused for its
    // missing required fields.
    if (!c.peek_is('}')) {
        do {
            std::string_view k;
            if (!c.key(k)) return std::nullopt;
            const size_t f = field_of(k, expected);
            if (f == kMemoryFields.size()) return std::nullopt;
            // Same numbering as `kRequired`; one 64-bit word has room for all 29 fields.
            const uint64_t bit = uint64_t{1} << f;
            if (seen & bit) return std::nullopt;
            seen |= bit;
            if (!field(c, static_cast<Field>(f), m, scratch)) return std::nullopt;
            expected = f + 1;
        } while (c.eat(','));
    }
    // Anything but whitespace after the closing brace refuses the record, even though every field
    // was read by then.
    if (!c.eat('}') || !c.at_end() || (seen & kRequired) != kRequired) return std::nullopt;
    return m;
}

}  // namespace qvz::persistence_json
