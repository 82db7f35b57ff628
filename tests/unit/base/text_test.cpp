#include "base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qvz::text {
namespace {

TEST(TextWhitespace, MatchesUnicodeWhiteSpaceProperty) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_whitespace(static_cast<char32_t>(c)), u_isUWhiteSpace(c) != 0)
            << std::hex << "U+" << c;
    }
    EXPECT_FALSE(is_whitespace(0x200B));
    EXPECT_FALSE(is_whitespace(0xFEFF));
}

TEST(TextTrim, UnicodeSpacesAtTheEnds) {
    struct Case {
        std::string in, both, start, end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"  \t\n", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        {"\u3000中文\u3000", "中文", "中文\u3000", "\u3000中文"},
        {"\u00A0\u0085\u1680x\u2000\u200A\u2028\u2029\u202F\u205F", "x",
         "x\u2000\u200A\u2028\u2029\u202F\u205F", "\u00A0\u0085\u1680x"},
        {"\v\f\rx\r\n", "x", "x\r\n", "\v\f\rx"},
        // Zero-width space and BOM are not White_Space.
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        // Invalid bytes are content, and a stray continuation byte before a
        // space must not be mistaken for part of it.
        {" \xff ", "\xff", "\xff ", " \xff"},
        {"a\x80\x20", "a\x80", "a\x80\x20", "a\x80"},
        {"\xE3\x80 ", "\xE3\x80", "\xE3\x80 ", "\xE3\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(is_blank(c.in), c.both.empty()) << c.in;
    }
}

TEST(TextTrim, SplitWhitespaceDropsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_whitespace(""), V{});
    EXPECT_EQ(split_whitespace(" \u3000 "), V{});
    EXPECT_EQ(split_whitespace("  Hello\u00A0 world\n中文 "), (V{"Hello", "world", "中文"}));
    EXPECT_EQ(split_whitespace("a\u200Bb"), V{"a\u200Bb"});
    EXPECT_EQ(split_whitespace("\xff x"), (V{"\xff", "x"}));
}

TEST(TextUtf8, ValidityAndLossyConversion) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\uFFFD";
    const std::vector<Case> cases = {
        {"", true, ""},
        {"abc 中文 😀", true, "abc 中文 😀"},
        {"a\xffz", false, "a" + r + "z"},
        // A truncated sequence is one maximal subpart: one replacement.
        {"\xE4\xB8", false, r},
        {"\xF0\x9F\x98z", false, r + "z"},
        // Overlong forms, surrogates and values past U+10FFFF: every byte
        // is its own subpart because the second byte is already out of range.
        {"\xC0\xAF", false, r + r},
        {"\xE0\x80\x80", false, r + r + r},
        {"\xED\xA0\x80", false, r + r + r},
        {"\xF4\x90\x80\x80", false, r + r + r + r},
        {"\x80\x80", false, r + r},
        {"\xE4\xB8\xAD\xE4", false, "中" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << c.in;
    }
    EXPECT_EQ(decode_utf8("a中😀\xff"), (std::u32string{U'a', U'中', U'😀', 0xFFFD}));
}

TEST(TextUtf8, DecodingMatchesIcuOnEveryLeadAndBoundaryByte) {
    // ICU replaces each maximal ill-formed subpart by one U+FFFD, as the
    // decoder must: every lead byte followed by continuation bytes at and
    // beside each bound (overlong, surrogate and past-U+10FFFF forms among
    // them), whole and cut short, between plain bytes.
    auto icu_decode = [](const std::string& s) {
        std::u32string out;
        int32_t i = 0;
        const auto n = static_cast<int32_t>(s.size());
        while (i < n) {
            UChar32 c = 0;
            U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
            out.push_back(static_cast<char32_t>(c));
        }
        return out;
    };
    const unsigned bytes[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE4};
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
        for (unsigned b1 : bytes)
            for (unsigned b2 : bytes)
                for (unsigned b3 : bytes)
                    for (size_t cut = 1; cut <= 4; ++cut) {
                        const std::string seq{static_cast<char>(lead), static_cast<char>(b1), static_cast<char>(b2),
                                              static_cast<char>(b3)};
                        const std::string s = "x" + seq.substr(0, cut);
                        ASSERT_EQ(decode_utf8(s), icu_decode(s)) << std::hex << lead << " " << b1 << " " << b2
                                                                 << " " << b3 << " cut " << cut;
                    }
}

TEST(TextUtf8, ValidityReadInPiecesIsTheSame) {
    // Every cut of texts valid and invalid in each way, each padded with
    // plain runs that the eight-byte step takes whole.
    const std::string pad = "abcdefghijk";
    std::vector<std::string> texts;
    for (std::string_view mid : {"", "中文 😀é", "a\xffz", "\xE4\xB8", "\xF0\x9F\x98z", "\xC0\xAF", "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80", "\x80\x80\x80\x80\x80", "\xE4\xB8\xAD\xE4", "中\x80"}) {
        texts.push_back(std::string(mid));
        texts.push_back(pad + std::string(mid) + pad + "中" + pad);
    }
    for (const std::string& s : texts)
        for (size_t pieces = 0; pieces <= s.size() + 1; ++pieces)
            EXPECT_EQ(is_valid_utf8(s, pieces), is_valid_utf8(s)) << s << " in " << pieces;
}

TEST(TextUtf8, AppendEncodesEveryLength) {
    std::string out;
    for (char32_t c : {U'A', U'é', U'中', U'😀'}) append_utf8(out, c);
    EXPECT_EQ(out, "Aé中😀");
    std::string bad;
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

TEST(TextChars, CountTakeAndSliceNeverSplitACharacter) {
    const std::string s = "记忆ab😀c";
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count(s), 6u);
    EXPECT_EQ(take_chars(s, 0), "");
    EXPECT_EQ(take_chars(s, 1), "记");
    EXPECT_EQ(take_chars(s, 5), "记忆ab😀");
    EXPECT_EQ(take_chars(s, 99), s);
    EXPECT_EQ(slice_chars(s, 1, 3), "忆ab");
    EXPECT_EQ(slice_chars(s, 4, 99), "😀c");
    EXPECT_EQ(slice_chars(s, 6, 1), "");
    EXPECT_EQ(slice_chars(s, 99, 1), "");
    // "é" written as e + combining accent is two scalar values.
    EXPECT_EQ(char_count("e\u0301"), 2u);
}

TEST(TextChars, InvalidBytesCountOneEach) {
    const std::string s = "a\xE4\xB8z\xff中";
    EXPECT_EQ(char_count(s), 6u);
    EXPECT_EQ(take_chars(s, 2), "a\xE4");
    EXPECT_EQ(slice_chars(s, 2, 3), "\xB8z\xff");
    EXPECT_EQ(take_chars(s, 6), s);
}

TEST(TextLower, FullUnicodeMapping) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Code_Context", "code_context"},
        {"ΣΑΣ", "σας"},           // final sigma
        {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},  // final sigma before a space and punctuation
        {"Σ", "σ"},               // a lone capital sigma is not final
        {"İ", "i\u0307"},         // root locale, no Turkish tailoring
        {"I", "i"},
        {"ÀÉÎ Straße ǅ", "àéî straße ǆ"},
        {"中文ABC😀", "中文abc😀"},
        {"ÄB\xffÖ", "äb\xffö"},  // invalid bytes survive
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    EXPECT_EQ(ascii_lower("ÀBC_dEf"), "Àbc_def");
}

TEST(TextNumbers, DisplayF64ShortestWithoutExponent) {
    struct Case {
        double in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {1.0, "1"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.25, "-2.25"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {123456.789, "123456.789"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_f64(c.in), c.out);
}

TEST(TextNumbers, DisplayF32UsesFloatDigits) {
    struct Case {
        float in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {0.1f, "0.1"},
        {1.0f, "1"},
        {0.7f, "0.7"},
        {16777216.0f, "16777216"},
        {1e10f, "10000000000"},
        {-3.4028235e38f, "-340282350000000000000000000000000000000"},
        {1e-6f, "0.000001"},
        {-0.0f, "-0"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_f32(c.in), c.out) << c.out;
}

TEST(TextNumbers, FixedRoundsTheExactBinaryValue) {
    struct Case {
        double in;
        int decimals;
        const char* out;
    };
    const std::vector<Case> cases = {
        {1.0, 3, "1.000"},
        {1.0 / 3.0, 3, "0.333"},
        {2.0 / 3.0, 2, "0.67"},
        {0.25, 1, "0.2"},    // exact tie: to even
        {0.75, 1, "0.8"},    // exact tie: to even
        {0.125, 2, "0.12"},  // exact tie: to even
        {0.35, 1, "0.3"},    // 0.35 is stored slightly below .35
        {0.45, 1, "0.5"},    // 0.45 is stored slightly above .45
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {1234.5678, 0, "1235"},
        {-0.04, 1, "-0.0"},
        {-1.005, 2, "-1.00"},
        {1e21, 1, "1000000000000000000000.0"},
        {12.0, -1, "12"},
        {std::nan(""), 2, "NaN"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
        {-std::numeric_limits<double>::infinity(), 0, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.in, c.decimals), c.out) << c.out;
    EXPECT_EQ(fixed(0.1, 60), "0.1000000000000000055511151231257827021181583404541015625" +
                                  std::string(5, '0'));
}

TEST(TextHash, Fnv1a64AndHex) {
    // Published FNV-1a test vectors.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

}  // namespace
}  // namespace qvz::text
