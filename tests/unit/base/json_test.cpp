/*
 * Checks the JSON library from text to typed records and back. The reader tests cover error texts
 * with positions, the nesting limit, duplicate keys and the splitting of an array into element
 * spans. The value and writer tests build a Value by hand or parse one, then compare its kinds,
 * member order and exact output, often reading the output back. The record tests run the typed
 * readers over parsed values and check the message and position of each refusal. Expected texts
 * are compared byte for byte, so a change in wording, number form or column counting shows up
 * here.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json = qvz::json;
using json::Kind;
using json::Layout;
using json::Value;

namespace {

// Text that parses yields the marker "<parsed>", so an unexpected success shows as a plain
// mismatch instead of reading an error that isn't there.
std::string parse_error(std::string_view text, const json::ParseOptions& opts = {}) {
    auto r = json::parse(text, opts);
    if (r) return "<parsed>";
    return r.error().to_string();
}

// The write functions append to a string the caller owns; this and the next two helpers give each
// call a fresh one, so the result is that call's output alone.
std::string f64_text(double d) {
    std::string s;
    json::write_f64(s, d);
    return s;
}

std::string f32_text(float f) {
    std::string s;
    json::write_f32(s, f);
    return s;
}

std::string string_text(std::string_view v) {
    std::string s;
    json::write_string(s, v);
    return s;
}

// {"a":[1,{"b":null}],"c":{},"d":[]}
Value nested_sample() {
    // A default Value is null and turns into an object on the first set, as does the one pushed
    // before "b". The reference a is used up before v gets its next member, so nothing relies on
    // it surviving that change.
    Value v;
    Value& a = v.set("a", Value::array());
    a.push_back(1);
    a.push_back(Value()).set("b", nullptr);
    v.set("c", Value::object());
    v.set("d", Value::array());
    return v;
}

}  // namespace

// --- Reader ---------------------------------------------------------------

TEST(JsonParseErrors, MessagesAndPositions) {
    struct Case {
        std::string input;
        std::string error;
    };
    // Columns count bytes from 1. In {"a":1 "b":2} the eighth byte is the quote that stands where
    // a comma or brace was due, hence column 8. A number out of range is reported at its last
    // digit, a duplicate key at its opening quote. Bytes that aren't UTF-8 are reported at the
    // closing quote, not at the bad byte: in "a\xff" that is column 4.
    const std::vector<Case> cases = {
        // End of text: reported at the last byte read.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        // Values and punctuation: reported at the offending byte.
        {"x", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru ", "expected ident at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1x", "trailing characters at line 1 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1, }", "trailing comma at line 1 column 9"},
        // Strings.
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // UTF-8 surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
        {"\"\xe4\xb8\"", "invalid unicode code point at line 1 column 4"},      // truncated
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // The line feed itself starts line 2, as the original reader counted.
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Numbers.
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"-NaN", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e400]", "number out of range at line 1 column 9"},
        // Lines and columns after line breaks.
        {"[\n  1,\n  2 3]", "expected `,` or `]` at line 3 column 5"},
        {"{\r\n\"a\":1,\r\n\"a\":2}", "duplicate field `a` at line 3 column 1"},
        {"{\"a\":1,\"b\":{\"c\":1,\"c\":2}}", "duplicate field `c` at line 1 column 19"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << "input: " << c.input;
}

TEST(JsonParseErrors, DepthLimit) {
    // Builds n opening brackets directly followed by n closing ones, so the column of the failing
    // bracket equals its depth.
    const auto nested = [](size_t n, char open, char close) {
        return std::string(n, open) + std::string(n, close);
    };
    // The default limit allows 128 levels; the 129th opening bracket is refused as soon as it is
    // read.
    EXPECT_TRUE(json::parse(nested(128, '[', ']')));
    EXPECT_EQ(parse_error(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");

    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"k\":";
    objects += "1" + std::string(129, '}');
    // Each level adds the five bytes {"k": so the 129th brace comes after 128 * 5 = 640 bytes, at
    // column 641.
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");

    // With a limit of 2 the third bracket fails. Closed containers give their level back, so
    // siblings don't add up.
    json::ParseOptions shallow;
    shallow.max_depth = 2;
    EXPECT_TRUE(json::parse("[[1]]", shallow));
    EXPECT_EQ(parse_error("[[[1]]]", shallow), "recursion limit exceeded at line 1 column 3");
    // Depth is nesting, not the number of containers.
    EXPECT_TRUE(json::parse("[[],[],{\"a\":1}]", shallow));
    // The inner array is the third level: outer array, object, array.
    EXPECT_FALSE(json::parse("[[],[],{\"a\":[]}]", shallow));
}

TEST(JsonParseErrors, DuplicateKeys) {
    // Beyond the linear-scan size the duplicate is still found.
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big += "\"k7\":0}";
    // The text ends with the seven bytes "k7":0} and the error points at their first byte, the
    // opening quote. Counted from 1, that is column size - 6.
    EXPECT_EQ(parse_error(big), "duplicate field `k7` at line 1 column " + std::to_string(big.size() - 6));

    // With the check off, every member is kept in text order, the repeated one included, and find
    // returns the first match: "a" gives 1, not 3.
    json::ParseOptions allow;
    allow.reject_duplicate_keys = false;
    auto r = json::parse(R"({"a":1,"b":2,"a":3})", allow);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->get_object()[2].key, "a");
    EXPECT_EQ(*r->find("a"), Value(1));
    EXPECT_TRUE(json::parse(big, allow));
}

TEST(JsonSplitObjectArray, SpansOfTheElements) {
    using Spans = std::optional<std::vector<std::string_view>>;
    // An empty list and std::nullopt mean different things: the first is a valid array without
    // elements, the second says the text was not split at all. The spans are cut from the input
    // unchanged, with their inner line breaks and blanks, but without the whitespace around an
    // element.
    const struct {
        std::string_view text;
        Spans expected;
    } cases[] = {
        {"[]", Spans(std::vector<std::string_view>{})},
        {" \n[ \t]\r\n", Spans(std::vector<std::string_view>{})},
        {R"([{"a":1},{"b":[{"c":"}]"}]}])", Spans{{R"({"a":1})", R"({"b":[{"c":"}]"}]})"}}},
        {"[\n  {\n    \"a\": \"x\\\"}\"\n  },\n  {}\n]", Spans{{"{\n    \"a\": \"x\\\"}\"\n  }", "{}"}}},
        {R"([{"a":"\\"},{"b":"\\\""}])", Spans{{R"({"a":"\\"})", R"({"b":"\\\""})"}}},
        // Anything but objects separated by commas is left to the full reader.
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
        {"[{},1]", std::nullopt},
        {"[{} {}]", std::nullopt},
        {"[{},]", std::nullopt},
        {"[,{}]", std::nullopt},
        {"[{}", std::nullopt},
        {"[{}]x", std::nullopt},
        {"[{}]]", std::nullopt},
        {R"([{"a":"}])", std::nullopt},
        {"[{\"a\":\"\\", std::nullopt},
        // Brackets are only counted: the element's own parse refuses this one.
        {"[{]]", Spans{{"{]"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(json::split_object_array(c.text), c.expected);
    }
}

TEST(JsonSplitObjectArray, ReadInPiecesGivesTheSameSpans) {
    // Arrays whose strings hold brackets, quotes, commas and runs of
    // backslashes (the cuts between pieces land everywhere in them), in
    // both layouts, and damaged copies of each: every number of pieces
    // gives what one pass gives.
    std::mt19937 rng(17);
    // Each entry is valid content for a JSON string: its quotes and backslashes are already
    // escaped. Whatever is joined from them can't end the string early, though pieces such as
    // },{\"id\": look like the border between two elements.
    const std::string_view bits[] = {"{", "}", "[", "]", ",", "\\\"", "\\\\", "\\\\\\\"", "x", "中", "},{\\\"id\\\":"};
    auto some_text = [&] {
        std::string t;
        for (size_t n = rng() % 6; n > 0; --n) t += bits[rng() % std::size(bits)];
        return t;
    };
    std::vector<std::string> texts;
    for (int round = 0; round < 40; ++round) {
        // Odd rounds use the indented layout and even rounds the compact one, so line breaks and
        // blanks also fall at the cuts.
        const bool pretty = round % 2 == 1;
        std::string t = pretty ? "[\n" : "[";
        for (size_t n = rng() % 5; n > 0; --n) {
            // The opening text is at most two bytes long ("[\n"), so a longer t already holds an
            // element and needs a separator.
            if (t.size() > 2) t += pretty ? ",\n" : ",";
            t += pretty ? "  {\n    \"id\": \"" : "{\"id\":\"";
            t += some_text() + "\"";
            t += pretty ? ",\n    \"tags\": [{\"a\": \"" : ",\"tags\":[{\"a\":\"";
            t += some_text() + "\"}, []]";
            t += pretty ? "\n  }" : "}";
        }
        t += pretty ? "\n]\n" : "]";
        texts.push_back(t);
        // Damaged: a byte dropped, doubled or changed to a bracket or quote.
        std::string cut = t;
        // t holds at least its two brackets, so the modulus is never zero.
        const size_t at = rng() % cut.size();
        // A damaged copy may still be valid, for instance when a letter inside a string is
        // doubled. That is why no result is expected for it, only that all piece counts agree.
        switch (rng() % 4) {
            case 0: cut.erase(at, 1); break;
            case 1: cut.insert(at, 1, cut[at]); break;
            case 2: cut[at] = '"'; break;
            default: cut[at] = "{}[]"[rng() % 4];
        }
        texts.push_back(cut);
    }
    for (const char* t : {"[]", " [ ] ", "[{}]", "[{},{}]", "[{}]]", "[{}", "[{\"a\":\"\\", "[{]]", "[{} {}]", "[{},]"})
        texts.emplace_back(t);
    size_t split = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The result from a single piece is the reference for the other piece counts.
        const auto whole = json::split_object_array(text, 1);
        split += whole.has_value();
        // Goes past the length of short texts, so there are more pieces than bytes: "[]" is tried
        // with up to 4. Longer texts stop at 24 pieces.
        for (size_t pieces = 2; pieces <= std::min<size_t>(text.size() + 2, 24); ++pieces)
            ASSERT_EQ(json::split_object_array(text, pieces), whole) << pieces << " pieces";
    }
    // Keeps the comparison from passing on refusals alone: if everything gave std::nullopt, the
    // results would agree as well. The 40 undamaged arrays and the valid fixed texts must be
    // split.
    EXPECT_GT(split, 40u);  // the undamaged arrays at least
}

TEST(JsonSplitObjectArray, ElementsParseExactlyWhenTheWholeArrayDoes) {
    // Every split element parsed one level shallower succeeds exactly when
    // the whole array parses, with the same values (the deep pair sits on
    // both sides of the nesting limit).
    std::string deep = "[{\"k\":";
    // The outer array and the object are two levels, so 126 brackets make 128 in all, just within
    // the default limit, and 127 make 129. Taken alone, the elements are 127 and 128 levels deep,
    // on both sides of the reduced limit of 127.
    for (int i = 0; i < 126; ++i) deep += "[";
    deep += std::string(126, ']') + "}]";
    std::string too_deep = "[{\"k\":";
    for (int i = 0; i < 127; ++i) too_deep += "[";
    too_deep += std::string(127, ']') + "}]";
    const std::string texts[] = {
        R"([{"a":1},{"b":[1,2,{"c":null}]},{"s":"x\"]}\u00e9"}])",
        R"([{"a":1},{"b":01}])",
        R"([{"a":1},{"b" 1}])",
        R"([{"a":1},{"a":2,"a":3}])",
        "[{\"a\":\"tab\there\"}]",
        R"([{"a":tru}])",
        R"([{"a":1}}])",
        R"([{"a":[}])",
        deep,
        too_deep,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        for (bool reject_duplicates : {true, false}) {
            json::ParseOptions whole_opts;
            whole_opts.reject_duplicate_keys = reject_duplicates;
            json::ParseOptions element_opts = whole_opts;
            // A span lacks the outer array, which took up one level. With the full limit the
            // element of too_deep would parse although the whole text does not.
            element_opts.max_depth = whole_opts.max_depth - 1;
            auto whole = json::parse(text, whole_opts);
            auto spans = json::split_object_array(text);
            // No split promises nothing about the kind of error, but the text must then be
            // invalid, since these texts are all meant as arrays of objects.
            if (!spans) {
                EXPECT_FALSE(whole) << "a valid array of objects was not split";
                continue;
            }
            json::Array elements;
            bool all = true;
            for (std::string_view span : *spans) {
                auto v = json::parse(span, element_opts);
                if (!v) {
                    all = false;
                    break;
                }
                elements.push_back(std::move(*v));
            }
            // Compared in both directions: a bad element must make the whole parse fail, and a
            // failure of the whole must show up in some element.
            ASSERT_EQ(all, whole.has_value());
            if (all) {
                // The positions inside the two values differ, since each span is counted from its
                // own start. Equality ignores positions, so the values can still be compared.
                EXPECT_EQ(Value(std::move(elements)), *whole);
            }
        }
    }
}

TEST(JsonParse, Numbers) {
    struct Case {
        std::string input;
        Kind kind;
        double value;  // compared through as_f64
    };
    // Without a fraction or exponent a number stays an integer as long as it fits: up to 2^64 - 1
    // as Uint, down to -2^63 as Int, and one step further as Double. "-0" becomes Uint 0 and loses
    // its sign, while "-0.0" keeps it. Numbers too small become a signed zero, unlike 1e400, which
    // is an error. A zero with a huge exponent is still zero.
    const std::vector<Case> cases = {
        {"0", Kind::Uint, 0},
        {"-0", Kind::Uint, 0},
        {"42", Kind::Uint, 42},
        {"-42", Kind::Int, -42},
        {"18446744073709551615", Kind::Uint, 18446744073709551615.0},
        {"18446744073709551616", Kind::Double, 18446744073709551616.0},
        {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
        {"-9223372036854775809", Kind::Double, -9223372036854775809.0},
        {"1.5", Kind::Double, 1.5},
        {"1.0", Kind::Double, 1.0},
        {"-0.0", Kind::Double, -0.0},
        {"1e2", Kind::Double, 100},
        {"1E-2", Kind::Double, 0.01},
        {"2.5e+3", Kind::Double, 2500},
        {"0.1", Kind::Double, 0.1},
        {"2.2250738585072011e-308", Kind::Double, 2.2250738585072011e-308},
        {"1.7976931348623157e308", Kind::Double, 1.7976931348623157e308},
        {"1e-400", Kind::Double, 0.0},
        {"0.0000001e-330", Kind::Double, 0.0},
        {"-1e-400", Kind::Double, -0.0},
        {"0e999999999999", Kind::Double, 0.0},
        {"123456789012345678901234567890", Kind::Double, 123456789012345678901234567890.0},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.input);
        ASSERT_TRUE(r) << c.input << ": " << r.error().to_string();
        EXPECT_EQ(r->kind(), c.kind) << c.input;
        ASSERT_TRUE(r->as_f64()) << c.input;
        // Compared as bits because 0.0 == -0.0 is true, so a lost sign would go unnoticed. This
        // also demands the exact nearest double.
        EXPECT_EQ(std::bit_cast<uint64_t>(*r->as_f64()), std::bit_cast<uint64_t>(c.value)) << c.input;
    }
    EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), std::numeric_limits<uint64_t>::max());
    // The integer getters give no value when the number doesn't fit the asked type; they don't
    // wrap.
    EXPECT_EQ(json::parse("18446744073709551615")->as_i64(), std::nullopt);
    EXPECT_EQ(json::parse("-1")->as_u64(), std::nullopt);
}

TEST(JsonParse, StringsAndEscapes) {
    struct Case {
        std::string input;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\u4e2d文")", "中文"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"\x7f \xe2\x80\xa8\"", "\x7f \xe2\x80\xa8"},
        {R"("a\nb" )", "a\nb"},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.input);
        ASSERT_TRUE(r) << c.input << ": " << r.error().to_string();
        ASSERT_TRUE(r->is_string()) << c.input;
        EXPECT_EQ(r->get_string(), c.value) << c.input;
    }
}

TEST(JsonParse, PositionsAndStructure) {
    const std::string text = "{\n  \"a\": [1, 2],\n  \"b\": \"x\",\n  \"c\": {}\n}";
    auto r = json::parse(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->pos(), (json::Position{1, 1}));
    EXPECT_EQ(r->end_pos(), (json::Position{5, 1}));
    const json::Object& o = r->get_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "a");
    EXPECT_EQ(o[0].key_pos, (json::Position{2, 3}));
    EXPECT_EQ(o[0].value.pos(), (json::Position{2, 8}));
    EXPECT_EQ(o[0].value.end_pos(), (json::Position{2, 13}));
    EXPECT_EQ(o[0].value.get_array()[1].pos(), (json::Position{2, 12}));
    EXPECT_EQ(o[1].value.pos(), (json::Position{3, 8}));
    // A scalar has no closing bracket to point at: its end position equals its start.
    EXPECT_EQ(o[1].value.end_pos(), o[1].value.pos());
    EXPECT_EQ(o[2].value.end_pos(), (json::Position{4, 9}));

    // Members keep text order; literals and whitespace around the root.
    auto m = json::parse(" \t\r\n{\"z\":true,\"a\":false,\"m\":null} \n");
    ASSERT_TRUE(m);
    EXPECT_EQ(json::to_string(*m), R"({"z":true,"a":false,"m":null})");
}

// --- Values -----------------------------------------------------------------

TEST(JsonValue, IntegerKindsAndEquality) {
    // A signed argument that isn't negative is stored as Uint, the kind the reader gives to "5".
    // Without that, a value built from an int would differ from the same number read from text.
    EXPECT_EQ(Value(5).kind(), Kind::Uint);
    EXPECT_EQ(Value(0L).kind(), Kind::Uint);
    EXPECT_EQ(Value(-5).kind(), Kind::Int);
    EXPECT_EQ(Value(5u).kind(), Kind::Uint);
    EXPECT_EQ(Value(1.5f).kind(), Kind::Float);
    EXPECT_EQ(Value(1.5).kind(), Kind::Double);

    EXPECT_EQ(Value(5), Value(5ULL));
    EXPECT_EQ(Value(-5), *json::parse("-5"));
    // As 64-bit patterns these two are identical, so equality has to look at the kind as well as
    // the bits.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));
    // Numbers of different kinds are unequal even when they have the same numeric value; the same
    // goes for float and double below.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1.5f), Value(1.5));
    EXPECT_NE(Value("1"), Value(1));
    // Positions are not part of the value.
    EXPECT_EQ(*json::parse("\n\n  {\"a\": [1, \"x\"]}"), *json::parse(R"({"a":[1,"x"]})"));
    // Member order is part of equality.
    EXPECT_NE(*json::parse(R"({"a":1,"b":2})"), *json::parse(R"({"b":2,"a":1})"));
}

TEST(JsonValue, SetKeepsByteOrderAppendKeepsCallOrder) {
    Value set_obj;
    // set inserts by unsigned byte value: "Z" (0x5A) comes before "a" (0x61), a prefix before the
    // longer key, and the two-byte letter starting with 0xC3 last. Comparing signed chars would
    // put that one first.
    for (const char* k : {"b", "\xc3\xa9", "a", "Z", "aa"}) set_obj.set(k, k);
    set_obj.set("a", 1);  // replaces in place
    std::vector<std::string> keys;
    for (const auto& m : set_obj.get_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "aa", "b", "\xc3\xa9"}));
    EXPECT_EQ(*set_obj.find("a"), Value(1));
    EXPECT_EQ(set_obj.find("missing"), nullptr);

    // append adds at the end and doesn't sort, so an object filled with append keeps the order of
    // the calls in its output.
    Value appended;
    for (const char* k : {"b", "\xc3\xa9", "a", "Z"}) appended.append(k, true);
    EXPECT_EQ(json::to_string(appended), "{\"b\":true,\"\xc3\xa9\":true,\"a\":true,\"Z\":true}");

    // The returned reference builds nested values in place.
    EXPECT_EQ(json::to_string(nested_sample()), R"({"a":[1,{"b":null}],"c":{},"d":[]})");
    EXPECT_EQ(nested_sample().size(), 3u);
    // size counts members or elements; a scalar has none.
    EXPECT_EQ(Value(7).size(), 0u);
}

// --- Writer -----------------------------------------------------------------

TEST(JsonWrite, F64Forms) {
    struct Case {
        double value;
        std::string text;
    };
    // Finite numbers are written with the fewest digits that read back the same. The plain form
    // covers 1e-5 up to just below 1e16, the exponent form is used outside that. Whole numbers get
    // ".0", so they are read back as Double and not as integers. JSON has no NaN or infinity, so
    // these become null.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123.0, "123.0"},
        {123456.7, "123456.7"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1e17, "1e17"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {1.234e33, "1.234e33"},
        {1e300, "1e300"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1.234e-5, "0.00001234"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(JsonWrite, F32Forms) {
    struct Case {
        float value;
        std::string text;
    };
    // The digits are the shortest for a float: 0.1f gives 0.1, where widening to double first
    // would give 0.10000000149011612. The exponent form starts at 1e13 here, earlier than for
    // doubles, while the small end switches at the same place.
    const std::vector<Case> cases = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {0.5f, "0.5"},
        {-1.0f, "-1.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e-7f, "1.5e-7"},
        {1e-5f, "0.00001"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(JsonWrite, FloatsReadBackExactly) {
    // A spread of f32 bit patterns (all exponents, many mantissas), written
    // and read back through the record helpers.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 0x10001) {
        const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
        // NaN and infinity are written as null and can't come back.
        if (!std::isfinite(f)) continue;
        const std::string text = f32_text(f);
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        auto back = json::read_f32(*v);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(std::bit_cast<uint32_t>(*back), std::bit_cast<uint32_t>(f)) << text;
    }
    // The bound is the bit pattern of infinity, so each pattern below it is a finite number that
    // isn't negative. The inner loop adds its negative, which covers -0.0 as well.
    for (uint64_t bits = 0; bits < 0x7FF0000000000000u; bits += 0x0001234567890ABDu) {
        for (const double d : {std::bit_cast<double>(bits), -std::bit_cast<double>(bits)}) {
            const std::string text = f64_text(d);
            auto v = json::parse(text);
            ASSERT_TRUE(v) << text;
            ASSERT_EQ(std::bit_cast<uint64_t>(*v->as_f64()), std::bit_cast<uint64_t>(d)) << text;
        }
    }
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"中文，全角", "\"中文，全角\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 stays raw
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        // Bytes that are not UTF-8 would make the file unreadable.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xe4\xb8", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(string_text(c.value), c.text) << c.text;

    // Every ASCII character, the null byte included, must survive writing and reading, together
    // with characters of two, three and four bytes.
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    all += "中文 é 😀";
    auto back = json::parse(string_text(all));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->get_string(), all);

    // Plain text is skipped in blocks: a special byte must be seen at every
    // offset within and across them.
    for (size_t offset = 0; offset < 18; ++offset) {
        for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\xc3\xa9", "\x7f"}) {
            const std::string s = std::string(offset, 'a') + special + std::string(9, 'b');
            auto r = json::parse(string_text(s));
            ASSERT_TRUE(r) << offset << " " << r.error().to_string();
            EXPECT_EQ(r->get_string(), s) << offset;
        }
        const std::string bad = "\"" + std::string(offset, 'a') + "\xff" + std::string(9, 'b') + "\"";
        // The bad byte is reported at the closing quote, which is the last byte, so the column
        // equals the size: 12 for offset 0.
        EXPECT_EQ(parse_error(bad), "invalid unicode code point at line 1 column " + std::to_string(bad.size()));
        // The writer gets the same bytes without the quotes and repairs what the reader refuses.
        EXPECT_EQ(string_text(bad.substr(1, bad.size() - 2)),
                  "\"" + std::string(offset, 'a') + "\xef\xbf\xbd" + std::string(9, 'b') + "\"");
        const std::string ctrl = "\"" + std::string(offset, 'a') + "\n" + std::string(9, 'b') + "\"";
        EXPECT_EQ(parse_error(ctrl), "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
    }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    const Value v = nested_sample();
    EXPECT_EQ(json::to_string(v, Layout::Compact), R"({"a":[1,{"b":null}],"c":{},"d":[]})");
    EXPECT_EQ(json::to_string(v, Layout::Pretty),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": []\n"
              "}");
    // Empty containers stay on one line in the pretty layout too, as "c" and "d" do above.
    EXPECT_EQ(json::to_string(Value::array(), Layout::Pretty), "[]");
    EXPECT_EQ(json::to_string(Value::object(), Layout::Pretty), "{}");
    EXPECT_EQ(json::to_string(Value("x"), Layout::Pretty), R"("x")");
    EXPECT_EQ(json::to_string(Value(-3), Layout::Pretty), "-3");
    EXPECT_EQ(*json::parse(json::to_string(v, Layout::Pretty)), v);

    // write adds to the string and puts nothing between two calls; separators are up to the
    // caller.
    std::string appended;
    json::write(appended, Value(1));
    json::write(appended, Value(true));
    EXPECT_EQ(appended, "1true");
}

TEST(JsonWrite, WriterMatchesDom) {
    // Built with append, not set, because the writer emits members in call order and the two
    // outputs have to match byte for byte.
    Value dom;
    dom.append("id", "m1");
    dom.append("n", -7);
    dom.append("u", 18446744073709551615ULL);
    dom.append("f", 0.1f);
    dom.append("d", 2.0);
    dom.append("nan", std::numeric_limits<float>::quiet_NaN());
    Value& list = dom.append("list", Value::array());
    list.push_back(Value::object());
    list.push_back(Value::array());
    // The pushed null becomes an object through append. list is used for the last time here,
    // before dom gets another member.
    list.push_back(Value()).append("k", false);
    dom.append("empty", Value::object());

    for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
        std::string out;
        json::Writer w(out, layout);
        w.begin_object();
        // The callback has to write exactly one value, the one that belongs to the key; the writer
        // takes care of commas, line breaks and indentation.
        w.member("id", [&] { w.string("m1"); });
        w.member("n", [&] { w.i64(-7); });
        w.member("u", [&] { w.u64(18446744073709551615ULL); });
        w.member("f", [&] { w.f32(0.1f); });
        w.member("d", [&] { w.f64(2.0); });
        w.member("nan", [&] { w.f32(std::numeric_limits<float>::quiet_NaN()); });
        // The long form of member: a key, then one value, which may be a container opened and
        // closed by hand. Each begin needs its matching end.
        w.key("list");
        w.begin_array();
        w.begin_object();
        w.end_object();
        w.begin_array();
        w.end_array();
        // A finished Value can be placed inside a document being streamed and takes on the current
        // indentation.
        w.value(*json::parse(R"({"k":false})"));
        w.end_array();
        w.key("empty");
        w.begin_object();
        w.end_object();
        w.end_object();
        // The text is complete after the last end_object; no closing call is needed.
        EXPECT_EQ(out, json::to_string(dom, layout));
    }
    EXPECT_EQ(json::to_string(dom),
              R"({"id":"m1","n":-7,"u":18446744073709551615,"f":0.1,"d":2.0,"nan":null,)"
              R"("list":[{},[],{"k":false}],"empty":{}})");
}

TEST(JsonWrite, WriterNestedInOuterPrettyArray) {
    Value record;
    record.append("x", 1);
    record.append("y", Value::array()).push_back(true);
    Value outer = Value::array();
    outer.push_back(record);
    outer.push_back(record);

    // The caller writes the outer array and the separators itself.
    std::string out = "[";
    for (int i = 0; i < 2; ++i) {
        out += i == 0 ? "\n  " : ",\n  ";
        // Level 1 indents the lines the writer starts itself by one more step. The first line
        // isn't indented by the writer, so the caller puts two blanks before it; with level 0 the
        // closing brace would land at the left margin.
        json::Writer w(out, Layout::Pretty, 1);
        w.value(record);
    }
    out += "\n]";
    EXPECT_EQ(out, json::to_string(outer, Layout::Pretty));
    EXPECT_EQ(out,
              "[\n"
              "  {\n"
              "    \"x\": 1,\n"
              "    \"y\": [\n"
              "      true\n"
              "    ]\n"
              "  },\n"
              "  {\n"
              "    \"x\": 1,\n"
              "    \"y\": [\n"
              "      true\n"
              "    ]\n"
              "  }\n"
              "]");

    // The compact layout ignores the indentation level.
    std::string compact;
    json::Writer c(compact, Layout::Compact, 3);
    c.value(record);
    EXPECT_EQ(compact, R"({"x":1,"y":[true]})");
}

// --- Typed-record helpers ---------------------------------------------------

TEST(JsonRecord, ErrorTexts) {
    struct Case {
        std::string input;
        std::string expected_noun;
        std::string error;
    };
    // Invalid type, as the found value describes itself.
    const std::vector<Case> cases = {
        {"null", "a string", "invalid type: null, expected a string"},
        {"true", "a string", "invalid type: boolean `true`, expected a string"},
        {"false", "u8", "invalid type: boolean `false`, expected u8"},
        {"5", "a string", "invalid type: integer `5`, expected a string"},
        {"-5", "a string", "invalid type: integer `-5`, expected a string"},
        {"1.5", "u8", "invalid type: floating point `1.5`, expected u8"},
        {"5.0", "u8", "invalid type: floating point `5.0`, expected u8"},
        {"1e300", "u8", "invalid type: floating point `1e300`, expected u8"},
        {R"("abc")", "f32", R"(invalid type: string "abc", expected f32)"},
        {R"("a\"b\\\n\t中")", "u8", R"(invalid type: string "a\"b\\\n\t中", expected u8)"},
        {R"("\u0001")", "u8", R"(invalid type: string "\u{1}", expected u8)"},
        {"[1]", "a string", "invalid type: sequence, expected a string"},
        {"{}", "struct Memory", "invalid type: map, expected struct Memory"},
    };
    for (const Case& c : cases) {
        auto v = json::parse(c.input);
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(json::invalid_type(*v, c.expected_noun).message, c.error) << c.input;
    }

    const std::string_view memory_types[] = {"fact",         "preference", "decision", "code_context",
                                             "conversation", "experience", "synthesis"};
    // The wording depends on the number of names: none, one, two joined by "or", and "one of" with
    // a list from there on.
    const std::string_view two[] = {"a", "b"};
    const std::string_view one[] = {"a"};
    EXPECT_EQ(json::unknown_variant("Fact", memory_types, {}).message,
              "unknown variant `Fact`, expected one of `fact`, `preference`, `decision`, `code_context`, "
              "`conversation`, `experience`, `synthesis`");
    EXPECT_EQ(json::unknown_variant("x", two, {}).message, "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_variant("x", one, {}).message, "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant("x", {}, {}).message, "unknown variant `x`, there are no variants");
    // to_string adds the position to the message, while an empty position, as in the last two
    // checks, leaves that part out.
    EXPECT_EQ(json::invalid_length(3, "an array of length 9", {2, 5}).to_string(),
              "invalid length 3, expected an array of length 9 at line 2 column 5");
    EXPECT_EQ(json::missing_field("content", {1, 9}).to_string(), "missing field `content` at line 1 column 9");
    EXPECT_EQ(json::duplicate_field("id", {}).to_string(), "duplicate field `id`");
    EXPECT_EQ(json::custom("premature end of input", {}).to_string(), "premature end of input");
}

TEST(JsonRecord, FieldReaders) {
    // Dereferences the parse result unchecked, so it must be given valid JSON. It returns a copy,
    // so the value outlives the parsed result.
    const auto v = [](std::string_view text) { return *json::parse(text); };
    const auto msg = [](const auto& r) { return r ? std::string("<ok>") : r.error().message; };

    EXPECT_EQ(*json::read_u8(v("255")), 255);
    // An integer outside the target range is an invalid value; anything that isn't an integer is
    // an invalid type. The value is refused, not cut down: 300 doesn't become 44.
    EXPECT_EQ(msg(json::read_u8(v("300"))), "invalid value: integer `300`, expected u8");
    EXPECT_EQ(msg(json::read_u8(v("-1"))), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(msg(json::read_u8(v("5.5"))), "invalid type: floating point `5.5`, expected u8");
    EXPECT_EQ(msg(json::read_u8(v("\"5\""))), "invalid type: string \"5\", expected u8");
    EXPECT_EQ(*json::read_u16(v("65535")), 65535);
    EXPECT_EQ(msg(json::read_u16(v("65536"))), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(*json::read_u32(v("4294967295")), 4294967295u);
    EXPECT_EQ(msg(json::read_u32(v("4294967296"))), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(msg(json::read_u32(v("null"))), "invalid type: null, expected u32");
    EXPECT_EQ(*json::read_u64(v("18446744073709551615")), 18446744073709551615ULL);
    // The reader goes by kind, not by numeric value: 1e3 was parsed as a Double and is refused
    // although it is a whole number.
    EXPECT_EQ(msg(json::read_u64(v("1e3"))), "invalid type: floating point `1000.0`, expected u64");
    EXPECT_EQ(*json::read_i64(v("-9223372036854775808")), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(msg(json::read_i64(v("9223372036854775808"))),
              "invalid value: integer `9223372036854775808`, expected i64");

    EXPECT_EQ(*json::read_f32(v("1")), 1.0f);
    EXPECT_EQ(*json::read_f32(v("-3")), -3.0f);
    EXPECT_EQ(*json::read_f32(v("0.1")), 0.1f);
    // 2^24 + 1 lies halfway between two floats and goes to the one with the even mantissa,
    // 16777216.
    EXPECT_EQ(*json::read_f32(v("16777217")), 16777216.0f);
    // Just above the largest f32 rounds down to it; from half an ulp above on, to infinity.
    const double f32_halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    EXPECT_EQ(*json::read_f32(v("3.4028235e38")), std::numeric_limits<float>::max());
    EXPECT_EQ(*json::read_f32(Value(std::nextafter(f32_halfway, 0.0))), std::numeric_limits<float>::max());
    EXPECT_EQ(*json::read_f32(Value(f32_halfway)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*json::read_f32(v("1e300")), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*json::read_f32(v("-1e39")), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(*json::read_f32(Value(0.25f)), 0.25f);
    EXPECT_EQ(msg(json::read_f32(v("null"))), "invalid type: null, expected f32");
    EXPECT_EQ(*json::read_f64(v("7")), 7.0);
    EXPECT_EQ(msg(json::read_f64(v("[]"))), "invalid type: sequence, expected f64");

    EXPECT_EQ(*json::read_string(v("\"x\"")), "x");
    EXPECT_EQ(*json::read_bool(v("true")), true);
    EXPECT_EQ(msg(json::read_bool(v("1"))), "invalid type: integer `1`, expected a boolean");

    // Errors about a value carry the value's position.
    auto doc = json::parse("{\n  \"id\": null}");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::read_string(*doc->find("id")).error().to_string(),
              "invalid type: null, expected a string at line 2 column 9");

    // read_enum turns the index of the matching name into the enumerator, so names must list them
    // in declaration order, starting at 0: "global" is at index 2. Upper and lower case matter, as
    // the refusal of "User" shows.
    enum class Privacy { Session, User, Global };
    const std::string_view names[] = {"session", "user", "global"};
    EXPECT_EQ(*json::read_enum<Privacy>(v("\"global\""), names), Privacy::Global);
    EXPECT_EQ(msg(json::read_enum<Privacy>(v("\"User\""), names)),
              "unknown variant `User`, expected one of `session`, `user`, `global`");
    EXPECT_EQ(msg(json::read_enum<Privacy>(v("1"), names)), "invalid type: integer `1`, expected variant identifier");
}

TEST(JsonRecord, RecordReaderAndSeenFields) {
    // Duplicates are let through by the parser so that the second "id" reaches the record helpers,
    // which have to find it themselves.
    auto doc = json::parse("[\n{\"id\": \"a\", \"x\": {\"deep\": [1]}, \"id\": \"b\"}, 5]", {.reject_duplicate_keys = false});
    ASSERT_TRUE(doc) << doc.error().to_string();
    const Value& obj = doc->get_array()[0];

    auto reader = json::RecordReader::open(obj, "struct Memory");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->members().size(), 3u);
    EXPECT_EQ(reader->end_pos(), (json::Position{2, 42}));

    // A typed reader refuses the second "id" at that key.
    json::SeenFields seen;
    std::optional<json::Error> dup;
    for (const json::Member& m : reader->members())
        if (m.key == "id" && !dup) dup = seen.mark(0, "id", m.key_pos);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->to_string(), "duplicate field `id` at line 2 column 33");
    EXPECT_TRUE(seen.seen(0));
    EXPECT_FALSE(seen.seen(1));
    // Index 64 must not fall back on field 0, which is already marked: a 64-bit shift that takes
    // its count modulo 64 would answer true here.
    EXPECT_FALSE(seen.seen(64));

    auto not_object = json::RecordReader::open(doc->get_array()[1], "struct EventEntity");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().to_string(), "invalid type: integer `5`, expected struct EventEntity at line 2 column 45");
}

TEST(JsonRecord, ReadFieldsListsAndOptionals) {
    struct Pair {
        std::string name;
        std::optional<uint32_t> count;
    };
    // The position in this list is the index i given to the callback below. It is static so that
    // the lambda can use it without a capture.
    static constexpr std::string_view kFields[] = {"name", "count"};
    const auto read_pair = [](const Value& v) -> json::Result<Pair> {
        Pair p;
        // Bit i of the mask makes field i required: 0b01 demands "name" and leaves "count"
        // optional. The callback returns an error or nothing, and assign either stores the value
        // it read or passes the error on.
        auto err = json::read_fields(v, "struct Pair", kFields, 0b01, [&](size_t i, const Value& val) {
            if (i == 0) return json::assign(json::read_string(val), p.name);
            return json::assign(json::read_opt<uint32_t>(val, json::read_u32), p.count);
        });
        if (err) return std::unexpected(*err);
        return p;
    };
    const auto read = [&](std::string_view text) {
        // Repeated keys must get past the parser: a repeated unknown "x" is to be skipped, while a
        // repeated "name" has to be refused by read_fields.
        auto doc = json::parse(text, {.reject_duplicate_keys = false});
        EXPECT_TRUE(doc) << text;
        return json::read_list<Pair>(*doc, read_pair);
    };

    // Unknown keys (even repeated ones) are skipped; null reads as absent.
    auto ok = read(R"([{"x":1,"count":null,"x":2,"name":"a"},{"name":"b","count":7}])");
    ASSERT_TRUE(ok) << ok.error().to_string();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].name, "a");
    EXPECT_FALSE((*ok)[0].count);
    EXPECT_EQ((*ok)[1].count, 7u);

    // A missing field has no place of its own and is reported at the closing brace of its object,
    // column 25 in the second case. The other errors point at the key or value that caused them,
    // and the first bad element ends the whole list.
    const std::pair<std::string_view, std::string_view> failures[] = {
        {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
        {R"([{"name":"a"},{"count":1}])", "missing field `name` at line 1 column 25"},
        {R"([{"name":"a","name":"b"}])", "duplicate field `name` at line 1 column 14"},
        {R"([{"name":"a","count":-1}])", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"([{"name":"a"},5])", "invalid type: integer `5`, expected struct Pair at line 1 column 15"},
    };
    for (const auto& [text, error] : failures) {
        auto r = read(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), error) << text;
    }
}
