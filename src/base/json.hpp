#pragma once
// The one JSON codec of the system: a strict reader into a small DOM, and a
// writer with a compact and a pretty layout.
//
// Reader rules: RFC 8259 text; objects keep their members in text order;
// a repeated key is refused unless the caller allows it (then both members
// are kept, and `find` sees the first); nesting deeper than `max_depth` is
// refused; strings must be valid UTF-8; integers stay integers (`Int` for
// negative values that fit i64, `Uint` for non-negative values that fit
// u64), every other number is a `Double`. Errors carry the 1-based line and column of the fault.
//
// Writer rules: only control characters, '"' and '\\' are escaped (non-ASCII
// is written as UTF-8); a `Float` (f32) is written in its shortest round-trip
// form and a `Double` in the shortest f64 form, both with ".0" on whole
// values and an exponent outside the plain range ("1e20", "1.5e-7"); NaN and
// infinities are written as null. Objects built with `set` keep their keys in
// ascending byte order; `append` keeps the order of the calls (typed records).
//
// Typed records are read from the DOM with the helpers at the end of this
// file, which produce the field-level texts every record reader shares:
// "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected
// one of `a`, `b`", "invalid length 3, expected an array of length 9",
// "invalid type: null, expected a string".
//
// The writer never produces text the reader refuses: bytes of a string that
// are not valid UTF-8 are written as U+FFFD.
//
// Values are plain data: const access from several threads is safe. A
// `Writer` belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvz::json {

struct Position {
    uint32_t line = 0;    // 1-based; 0 when the value was not parsed from text
    uint32_t column = 0;  // 1-based, counted in bytes
    bool operator==(const Position&) const = default;
};

// A reader error: the message and where it happened. `to_string` gives
// "message at line L column C" (just the message when there is no position).
struct Error {
    std::string message;
    Position pos;
    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, Double, String, Array, Object };

class Value {
public:
    // Defined after `Member`: building the variant needs every alternative
    // complete (clang checks that where the constructor is written).
    Value() = default;
    Value(std::nullptr_t);
    Value(bool b);
    Value(int i);
    Value(long i);
    Value(long long i);
    Value(unsigned u);
    Value(unsigned long u);
    Value(unsigned long long u);
    Value(float f);
    Value(double d);
    Value(const char* s);
    Value(std::string_view s);
    Value(std::string s);
    Value(Array a);
    Value(Object o);

    static Value array();
    static Value object();

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const;
    bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Checked access: nullptr / nullopt when the kind does not match.
    const bool* if_bool() const { return std::get_if<bool>(&v_); }
    const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    const Array* if_array() const { return std::get_if<Array>(&v_); }
    Array* if_array() { return std::get_if<Array>(&v_); }
    const Object* if_object() const { return std::get_if<Object>(&v_); }
    Object* if_object() { return std::get_if<Object>(&v_); }
    std::optional<int64_t> as_i64() const;   // integers that fit i64
    std::optional<uint64_t> as_u64() const;  // non-negative integers
    std::optional<double> as_f64() const;    // any number

    // Unchecked access (the kind must match).
    bool get_bool() const { return std::get<bool>(v_); }
    const std::string& get_string() const { return std::get<std::string>(v_); }
    const Array& get_array() const { return std::get<Array>(v_); }
    Array& get_array() { return std::get<Array>(v_); }
    const Object& get_object() const { return std::get<Object>(v_); }
    Object& get_object() { return std::get<Object>(v_); }

    // Objects: first member with that key, or nullptr (also for non-objects).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts or replaces `key`, keeping keys in ascending byte order.
    // A null value becomes an empty object first (so does any other
    // non-object, whose old content is dropped). Returns the stored value,
    // valid until this object changes again.
    Value& set(std::string_view key, Value v);
    // Appends a member at the end without looking for the key (declared
    // order of typed records). A null value becomes an empty object first,
    // as with `set`. Returns the stored value.
    Value& append(std::string_view key, Value v);
    // Arrays: appends an element. A null value becomes an empty array first
    // (so does any other non-array). Returns the stored element.
    Value& push_back(Value v);
    // Number of elements or members; 0 for scalars.
    size_t size() const;

    // Where the value starts in the text it was parsed from.
    Position pos() const { return pos_; }
    void set_pos(Position p) { pos_ = p; }
    // Just past the closing bracket or brace (arrays and objects), else pos().
    Position end_pos() const { return end_pos_; }
    void set_end_pos(Position p) { end_pos_ = p; }

    // Structural equality; numbers compare by kind and value, positions are
    // ignored, object members compare in order.
    bool operator==(const Value& other) const;

private:
    struct F32 {
        float f;
        bool operator==(const F32& o) const { return f == o.f; }
    };
    void normalize_int();
    std::variant<std::nullptr_t, bool, int64_t, uint64_t, F32, double, std::string, Array, Object> v_;
    Position pos_{};
    Position end_pos_{};
};

struct Member {
    std::string key;
    Value value;
    Position key_pos{};  // where the key's string starts
    bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(static_cast<int64_t>(i)) { normalize_int(); }
inline Value::Value(long i) : v_(static_cast<int64_t>(i)) { normalize_int(); }
inline Value::Value(long long i) : v_(static_cast<int64_t>(i)) { normalize_int(); }
inline Value::Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(float f) : v_(F32{f}) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

struct ParseOptions {
    uint32_t max_depth = 128;
    bool reject_duplicate_keys = true;
};

// Parses one JSON text; only whitespace may follow the value. Syntax errors
// use the wording of the reader the stored files were first written for
// ("expected `,` or `}` at line 3 column 7"); an error at the end of the text
// is reported at the last byte (column 0 on an empty line).
// `max_depth` also bounds the parser's recursion, so keep it modest.
Result<Value> parse(std::string_view text, const ParseOptions& opts = {});

// The texts of the elements of the array `text`, when it is an array whose
// elements are all objects, separated by commas and whitespace only; nullopt
// otherwise. The elements themselves are not checked: parsing each one with
// `max_depth` one less gives exactly the values of parsing the whole array,
// and when any of them fails, parsing the whole text gives the error with
// its true position. Lets a large array of records be read one record at a
// time (or on several threads) without building the DOM of all of them.
// A large text is read on several threads; the result is the same.
std::optional<std::vector<std::string_view>> split_object_array(std::string_view text);
// The same read in `pieces` parts at once (1: on the calling thread).
std::optional<std::vector<std::string_view>> split_object_array(std::string_view text, size_t pieces);

// --- Writer -------------------------------------------------------------

enum class Layout { Compact, Pretty };

void write(std::string& out, const Value& v, Layout layout = Layout::Compact);
std::string to_string(const Value& v, Layout layout = Layout::Compact);

// Number and string forms used by the writer, exposed for streaming writers.
void write_string(std::string& out, std::string_view s);
void write_f32(std::string& out, float f);   // "null" when not finite
void write_f64(std::string& out, double d);  // "null" when not finite

// Streaming writer for typed records: members are written in call order.
// Keeps track of commas and, in the pretty layout, of indentation. With
// `indent_level` n > 0 the first value is written as if it were nested n
// levels deep (members at 2(n+1) spaces, its closing bracket at 2n), for a
// value that is an element of an outer pretty array whose writer supplies
// the separator and indentation before it. Calls must nest properly (a key
// before each member value, one end per begin); `out` must outlive the writer.
class Writer {
public:
    explicit Writer(std::string& out, Layout layout = Layout::Compact, int indent_level = 0);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void null();
    void boolean(bool b);
    void i64(int64_t i);
    void u64(uint64_t u);
    void f32(float f);
    void f64(double d);
    void string(std::string_view s);
    void value(const Value& v);

    // Convenience: key then value.
    template <class F>
    void member(std::string_view k, F&& write_value) {
        key(k);
        write_value();
    }

private:
    void before_value();
    void newline_indent();
    struct Frame {
        bool is_object;
        bool empty;
    };
    std::string& out_;
    Layout layout_;
    int base_indent_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
};

// --- Typed-record reading helpers ---------------------------------------

// "a string", "u8", "f32", "a sequence", "struct Memory", ... The noun names
// what the reader expected; the value names what it found:
// "invalid type: integer `5`, expected a string".
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: integer `300`, expected u8"
Error invalid_value(const Value& found, std::string_view expected);
Error missing_field(std::string_view field, Position pos);
Error duplicate_field(std::string_view field, Position pos);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" for one name)
Error unknown_variant(std::string_view name, std::span<const std::string_view> accepted, Position pos);
// "invalid length 3, expected an array of length 9"
Error invalid_length(size_t found, std::string_view expected, Position pos);
// Error without position adjustments, for readers with their own texts.
Error custom(std::string message, Position pos);

// Field extractors: the value must have the right JSON type and range.
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<uint8_t> read_u8(const Value& v);
Result<uint16_t> read_u16(const Value& v);
Result<uint32_t> read_u32(const Value& v);
Result<uint64_t> read_u64(const Value& v);
Result<int64_t> read_i64(const Value& v);
Result<float> read_f32(const Value& v);   // any number, nearest f32
Result<double> read_f64(const Value& v);  // any number

// Reads an enumeration by its exact name.
template <class E>
Result<E> read_enum(const Value& v, std::span<const std::string_view> names) {
    const std::string* s = v.if_string();
    if (!s) return std::unexpected(invalid_type(v, "variant identifier"));
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == *s) return static_cast<E>(i);
    return std::unexpected(unknown_variant(*s, names, v.pos()));
}

// Walks an object's members for a typed record: `on_member(key, value)` is
// called for each member; it returns false for unknown keys (skipped) and
// true for known ones. A known key met twice fails with "duplicate field".
// The record's own readers check required keys at the end with `end_pos()`.
class RecordReader {
public:
    // Fails with invalid type when `v` is no object; `struct_name` is the
    // whole expected noun ("struct Memory"). `v` must outlive the reader.
    static Result<RecordReader> open(const Value& v, std::string_view struct_name);
    const Object& members() const { return *obj_; }
    // Position just past the object (where a missing field is reported).
    Position end_pos() const { return end_; }

private:
    const Object* obj_ = nullptr;
    Position end_{};
};

// Tracks which known fields a record reader has seen (indexes 0 to 63).
class SeenFields {
public:
    // Returns a duplicate-field error when `index` was already seen.
    std::optional<Error> mark(size_t index, std::string_view name, Position pos);
    bool seen(size_t index) const { return index < 64 && ((bits_ >> index) & 1u); }

private:
    uint64_t bits_ = 0;
};

// `null` reads as absent; anything else is read by `read_one(value) -> Result<T>`.
template <class T, class ReadOne>
Result<std::optional<T>> read_opt(const Value& v, ReadOne&& read_one) {
    if (v.is_null()) return std::optional<T>{};
    Result<T> r = read_one(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
}

// `null` reads as absent; anything else must be a string.
Result<std::optional<std::string>> read_opt_string(const Value& v);
// An array of strings (`null` refused).
Result<std::vector<std::string>> read_string_list(const Value& v);

// An array of typed records, each read by `read_one(value) -> Result<T>`;
// anything but an array fails with "invalid type: ..., expected a sequence",
// and the first element that fails ends the read with its error.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Value& v, ReadOne&& read_one) {
    const Array* a = v.if_array();
    if (!a) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const Value& el : *a) {
        Result<T> r = read_one(el);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

// Reads a typed record from an object: `on_field(index, value)` is called
// for every member whose key is `fields[index]` and returns an error or
// nullopt; unknown keys are skipped, a known key met twice fails with
// "duplicate field", and afterwards the first field (in `fields` order) whose
// bit is set in `required` and that was not seen fails with "missing field".
template <class OnField>
std::optional<Error> read_fields(const Value& v, std::string_view struct_name,
                                 std::span<const std::string_view> fields, uint64_t required,
                                 OnField&& on_field) {
    auto reader = RecordReader::open(v, struct_name);
    if (!reader) return reader.error();
    SeenFields seen;
    for (const Member& m : reader->members()) {
        size_t index = fields.size();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == m.key) {
                index = i;
                break;
            }
        if (index == fields.size()) continue;
        if (auto dup = seen.mark(index, fields[index], m.key_pos)) return dup;
        if (std::optional<Error> err = on_field(index, m.value)) return err;
    }
    for (size_t i = 0; i < fields.size() && i < 64; ++i)
        if (((required >> i) & 1u) && !seen.seen(i)) return missing_field(fields[i], reader->end_pos());
    return std::nullopt;
}

// Assigns a successful read to `target`, or hands back its error; the usual
// body of a `read_fields` callback.
template <class T, class U>
std::optional<Error> assign(Result<T>&& r, U& target) {
    if (!r) return std::move(r.error());
    target = std::move(*r);
    return std::nullopt;
}

}  // namespace qvz::json
