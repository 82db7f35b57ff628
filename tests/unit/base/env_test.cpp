/*
 * Puts one environment variable through tables of values and checks what the qvz::env helpers make
 * of it: the on/off switches, the path reader, the bare number parsers, and the settings that join
 * parsing, a range and a default. The parsers take their text directly. The other helpers read the
 * variable by name, so their tests first set it with a ScopedEnv that stays alive during the call.
 * In the tables std::nullopt stands for an unset variable. Refusals are observed by capturing
 * stderr or through the warn callback in NumberRules.
 */
#include "base/env.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "test_support.hpp"
#include "base/text.hpp"

namespace {

using qvz::test::ScopedEnv;

// Shared by the tests that read the environment. The process has a single value under this name,
// so cases must run one after another.
constexpr const char* kVar = "QVZ_ENV_TEST_VARIABLE";

TEST(EnvSwitches, RulesCompareTheRawValue) {
    struct Case {
        std::optional<std::string> value;
        bool present, only_1, unless_0;
    };
    // Neither switch trims or interprets the text. Exactly "1" turns the first on and exactly "0"
    // turns the second off, so "true" leaves on_only_for_1 false, while " 0", "00" and "false"
    // leave off_only_for_0 true.
    const Case cases[] = {
        {std::nullopt, false, false, true},
        {"1", true, true, true},
        {"true", true, false, true},
        {"1 ", true, false, true},
        {" 1", true, false, true},
        {"0", true, false, false},
        {" 0", true, false, true},
        {"00", true, false, true},
        {"false", true, false, true},
        {"", true, false, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kVar, c.value);
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(qvz::env::is_present(kVar), c.present);
        EXPECT_EQ(qvz::env::on_only_for_1(kVar), c.only_1);
        EXPECT_EQ(qvz::env::off_only_for_0(kVar), c.unless_0);
    }
}

TEST(EnvSwitches, NonUtf8ValueIsPresentButHasNoText) {
    // 0xFF can't occur in UTF-8, so get has no text to return. The variable still exists, and its
    // bytes differ from "0", which keeps off_only_for_0 true.
    ScopedEnv env(kVar, std::string("\xff\xfe"));
    EXPECT_TRUE(qvz::env::is_present(kVar));
    EXPECT_FALSE(qvz::env::get(kVar).has_value());
    EXPECT_TRUE(qvz::env::off_only_for_0(kVar));
}

TEST(EnvPaths, EmptyOrNonUtf8CountsAsUnset) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {std::string("\xff"), std::nullopt},
        {" ", " "},  // blanks are a name like any other here
        {"/x/y", "/x/y"},
        {"rel", "rel"},
    };
    for (const auto& [value, want] : cases) {
        ScopedEnv env(kVar, value);
        SCOPED_TRACE(value.value_or("<unset>"));
        EXPECT_EQ(qvz::env::get_path(kVar), want);
    }
}

TEST(EnvParse, U64) {
    // A single leading plus and leading zeros are accepted, blanks are not. The largest value is
    // 2^64 - 1; one more gives no value instead of wrapping to 0.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"5", 5},
        {"+5", 5},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qvz::env::parse_u64(text), want);
    }
}

TEST(EnvParse, F32AcceptedForms) {
    const float inf = std::numeric_limits<float>::infinity();
    // Out-of-range magnitudes are accepted here: 1e39 is beyond the largest float and becomes
    // infinity, 1e-50 is below the smallest and becomes 0. 1.00000001 is nearer to 1 than to the
    // next float. The results are compared exactly, so each must be the nearest float to its text.
    const std::pair<const char*, float> cases[] = {
        {"0.8", 0.8f},   {"+0.5", 0.5f}, {"-0.1", -0.1f},       {"1.", 1.0f},
        {".5", 0.5f},    {"1e3", 1000.0f}, {"1E-2", 0.01f},     {"inf", inf},
        {"-Infinity", -inf}, {"1e39", inf}, {"-1e400", -inf},   {"1e-50", 0.0f},
        {"1.00000001", 1.0f},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = qvz::env::parse_f32(text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
    }
    // Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ would fail even
    // on a correct result.
    auto nan = qvz::env::parse_f32("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(EnvParse, F32RefusedForms) {
    // Several of these, such as "0x10", "nan(1)" and " 1", are forms that strtof accepts, so
    // parsing with strtof alone would not pass.
    const char* invalid[] = {"abc", "0x10", "1e", "nan(1)", "+-1", " 1", "1 ", ".", "-", "1,5", "infinit"};
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(qvz::env::parse_f32(text, &error).has_value());
        EXPECT_EQ(error, "invalid float literal");
    }
    // Empty text has a message of its own, so it can't share the loop above.
    std::string error;
    EXPECT_FALSE(qvz::env::parse_f32("", &error).has_value());
    EXPECT_EQ(error, "cannot parse float from empty string");
}

// The rules and line of the store's duplicate threshold: trimmed, [0, 1],
// blank refused, raw value shown.
qvz::env::NumberRules similarity_rules() {
    qvz::env::NumberRules rules;
    rules.trim = true;
    // The default in the line is the literal 0.5, not something taken from the call. It has to
    // agree with the 0.5f that FloatWithWarningLine passes to f32_setting.
    rules.warn = [](const qvz::env::Refused& r) {
        // Fixed decimals need the "f": fmt's bare precision counts
        // significant digits and drops trailing zeros.
        return fmt::format("[QVZ·写入去重] ⚠ 环境变量 {}={} 非法（需 0.0~1.0），已回退默认 {:.3f}\n",
                           r.name, r.raw, 0.5);
    };
    return rules;
}

TEST(EnvSetting, FloatWithWarningLine) {
    struct Case {
        std::optional<std::string> value;
        float want;
        bool warns;
    };
    // Both ends of the range are accepted, and a value outside it gives the default, not the
    // nearest bound: 1.2 yields 0.5, not 1.0. Text that isn't UTF-8 gives the default without a
    // warning, unlike blank text.
    const Case cases[] = {
        {std::nullopt, 0.5f, false}, {" 0.8 ", 0.8f, false}, {"1", 1.0f, false},
        {"0", 0.0f, false},          {"1.2", 0.5f, true},    {"-0.1", 0.5f, true},
        {"NaN", 0.5f, true},         {"abc", 0.5f, true},    {"", 0.5f, true},
        {"  ", 0.5f, true},          {"\xff", 0.5f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env(kVar, c.value);
        // Capturing starts just before the call and is ended by GetCapturedStderr, so err holds
        // what this one call printed. Nothing that can leave the loop body may come between the
        // two.
        testing::internal::CaptureStderr();
        const float got = qvz::env::f32_setting(kVar, 0.5f, 0.0f, 1.0f, similarity_rules());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want);
        if (c.warns) {
            // The line shows the value as it was set, before trimming, so the two-blank case must
            // print both blanks.
            EXPECT_EQ(err, fmt::format("[QVZ·写入去重] ⚠ 环境变量 {}={} 非法（需 0.0~1.0），已回退默认 0.500\n",
                                       kVar, *c.value));
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(EnvSetting, RefusalCarriesReasonPieces) {
    // Half-open range with blank meaning "unset", as the regulator's
    // threshold reads it.
    qvz::env::NumberRules rules;
    rules.trim = true;
    rules.blank_is_default = true;
    rules.max_exclusive = true;
    std::optional<qvz::env::Refused> seen;
    std::string seen_raw, seen_error;
    // Records the refusal for the checks below. The texts are copied to strings during the call,
    // so those checks don't depend on how long the data behind r.raw and r.parse_error lives.
    rules.warn = [&](const qvz::env::Refused& r) {
        seen = r;
        seen_raw = std::string(r.raw);
        seen_error = std::string(r.parse_error);
        return std::string();
    };
    struct Case {
        std::optional<std::string> value;
        float want;
        bool refused, parsed;
        float number;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // With max_exclusive 1.0 is refused although it parses, while 0 at the lower end is accepted.
    // Blank text yields the default without a refusal.
    const Case cases[] = {
        {"0", 0.0f, false, false, 0},      {" ", 0.01f, false, false, 0},
        {"", 0.01f, false, false, 0},      {"1.0", 0.01f, true, true, 1.0f},
        {"inf", 0.01f, true, true, inf},   {"x", 0.01f, true, false, 0},
        {"0.999", 0.999f, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env(kVar, c.value);
        // The callback writes seen on a refusal alone. Without the reset, the refusal of "x" would
        // still be there when the accepted "0.999" is checked.
        seen.reset();
        EXPECT_EQ(qvz::env::f32_setting(kVar, 0.01f, 0.0f, 1.0f, rules), c.want);
        ASSERT_EQ(seen.has_value(), c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(seen_raw, *c.value);
        EXPECT_EQ(seen->parsed, c.parsed);
        // A refusal has two causes: a number outside the range, which carries the number, or text
        // that didn't parse, which carries the parser's message.
        if (c.parsed) {
            EXPECT_EQ(qvz::text::display_f32(static_cast<float>(seen->value)),
                      qvz::text::display_f32(c.number));
        } else {
            EXPECT_EQ(seen_error, "invalid float literal");
        }
    }
}

TEST(EnvSetting, IntegerCapsAndCounts) {
    // A byte cap: untrimmed, at least 1 MiB.
    const uint64_t kDef = 67108864;
    // 500000 is below the minimum of 1048576 and gives the default of 64 MiB; it isn't raised to
    // the minimum. The leading blank in " 2000000" is refused because no trimming was asked for.
    const std::pair<std::optional<std::string>, uint64_t> caps[] = {
        {"2000000", 2000000}, {"+2000000", 2000000}, {"500000", kDef},
        {"abc", kDef},        {" 2000000", kDef},    {std::nullopt, kDef},
    };
    for (const auto& [value, want] : caps) {
        SCOPED_TRACE(value.value_or("<unset>"));
        ScopedEnv env(kVar, value);
        EXPECT_EQ(qvz::env::u64_setting(kVar, kDef, 1048576, UINT64_MAX), want);
    }
    // A count: trimmed, 0 refused.
    qvz::env::NumberRules count;
    count.trim = true;
    // "0" parses but lies below the minimum of 1. "-1" and 2^64 fail in the parser already. All of
    // them end at the default 8.
    const std::pair<std::optional<std::string>, uint64_t> counts[] = {
        {" 3 ", 3}, {"0", 8}, {"x", 8}, {"-1", 8}, {"18446744073709551616", 8},
    };
    for (const auto& [value, want] : counts) {
        SCOPED_TRACE(value.value_or("<unset>"));
        ScopedEnv env(kVar, value);
        EXPECT_EQ(qvz::env::u64_setting(kVar, 8, 1, UINT64_MAX, count), want);
    }
}

TEST(EnvSetting, WithoutLineBuilderFallsBackSilently) {
    ScopedEnv env(kVar, std::string("oops"));
    testing::internal::CaptureStderr();
    // No rules are passed, hence no warn callback: the unparsable text still gives the default,
    // and stderr stays empty.
    EXPECT_EQ(qvz::env::f64_setting(kVar, 0.25, 0.0, 1.0), 0.25);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
