/*
 * Table tests for reading and writing RFC 3339 times, converting to and from Unix milliseconds,
 * adding seconds and formatting by pattern. An instant is a pair of whole seconds since 1970 and
 * nanoseconds that count forward from there, so times before 1970 have negative seconds and
 * nanoseconds that are still positive. The allowed range is the years 0000 to 9999 in UTC, and the
 * tests probe both ends of it.
 */
#include "base/datetime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvz::datetime {
namespace {

// The four error texts of the parser. They are compared in full, so a change of wording in the
// parser has to be repeated here.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// 2015-01-20T17:35:20-08:00 == 2015-01-21T01:35:20Z
constexpr int64_t kSample = 1'421'804'120;

// The offset is subtracted to reach UTC. In the row with +23:59 the local time is 1'704'067'199
// and the offset 86'340 seconds, which leaves 1'703'980'859.
TEST(DateTimeParse, AcceptedForms) {
    struct Case {
        const char* text;
        int64_t secs;
        uint32_t nanos;
    };
    // The row just before 1970 shows the rule for negative times: 0.001 seconds before zero is -1
    // second plus 999'000'000 nanoseconds.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2015-01-20T17:35:20-08:00", kSample, 0},
        {"2015-01-20T17:35:20\u221208:00", kSample, 0},  // MINUS SIGN
        {"2015-01-21T01:35:20z", kSample, 0},
        {"2015-01-21t01:35:20+00:00", kSample, 0},
        {"2015-01-21 01:35:20-00:00", kSample, 0},
        {"2015-01-20T17:35:20.001-08:00", kSample, 1'000'000},
        {"2015-01-20T17:35:20.000031-08:00", kSample, 31'000},
        {"2015-01-20T17:35:20.000000004-08:00", kSample, 4},
        {"2015-01-20T17:35:20.000000000452-08:00", kSample, 0},  // digits past nine dropped
        {"2015-01-20T17:35:20.5-08:00", kSample, 500'000'000},
        {"2024-01-01T02:00:00+02:00", 1'704'067'200, 0},
        {"2024-01-01T00:00:00Z", 1'704'067'200, 0},
        {"2023-12-31T23:59:59+23:59", 1'703'980'859, 0},
        {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
        {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
        {"9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999},
        // A leap second is the first instant of the next minute.
        {"2016-12-31T23:59:60Z", 1'483'228'800, 0},
        {"2016-12-31T23:59:60.5Z", 1'483'228'800, 500'000'000},
    };
    for (const auto& c : cases) {
        const auto r = parse_rfc3339(c.text);
        // Stops at the first refused text, since the lines below read the value.
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
        EXPECT_EQ(r->secs, c.secs) << c.text;
        EXPECT_EQ(r->nanos, c.nanos) << c.text;
    }
}

// Fixes which error is given when several would fit. Text that ends early is too short, while a
// wrong character in the same place is invalid: "00:00:1" at the end of the input is the first,
// "00:00:1-08:00" the second.
TEST(DateTimeParse, ErrorTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The offset can push a valid local time out of range: midnight on the first day of year 0000
    // at +00:01 is a minute before the range in UTC. The leap second at the end of 9999 falls out
    // in the same way, as it counts as the next minute.
    const std::vector<Case> cases = {
        {"", kTooShort},
        {"2015", kTooShort},
        {"2015-01-20", kTooShort},
        {"2015-01-20T", kTooShort},
        {"2015-1-20T00:00:00Z", kInvalid},
        {"2015-01-2", kTooShort},
        {"2015-01-20T00:00:1", kTooShort},
        {"2015-01-20T00:00:00", kTooShort},
        {"2015-01-20T00:00:00.", kTooShort},
        {"2015-01-20T00:00:00.Z", kInvalid},
        {"2015-01-20T00:00:1-08:00", kInvalid},
        {"2015/01/20T17:35:20.001-08:00", kInvalid},
        {"2015-01-20T17-35-20.001-08:00", kInvalid},
        {"2015-01-20X17:35:20Z", kInvalid},
        {"-01-20T17:35:20-08:00", kInvalid},
        {"99-01-20T17:35:20-08:00", kInvalid},
        {"99999-01-20T17:35:20-08:00", kInvalid},
        {"-2000-01-20T17:35:20-08:00", kInvalid},
        {"A5-01-20T17:35:20-08:00", kInvalid},
        {"２０１５-01-20T17:35:20Z", kInvalid},  // full-width digits
        {"2015-13-01T00:00:00Z", kOutOfRange},
        {"2015-00-01T00:00:00Z", kOutOfRange},
        {"2015-01-00T00:00:00Z", kOutOfRange},
        {"2015-01-32T00:00:00Z", kOutOfRange},
        {"2015-02-30T17:35:20-08:00", kOutOfRange},
        {"2023-02-29T00:00:00Z", kOutOfRange},
        {"2015-04-31T00:00:00Z", kOutOfRange},
        {"2015-01-20T24:00:00Z", kOutOfRange},
        {"2015-01-20T25:35:20-08:00", kOutOfRange},
        {"2015-01-20T17:60:20-08:00", kOutOfRange},
        {"2015-01-20T17:35:61-08:00", kOutOfRange},
        {"2015-01-20T17:35:20-24:00", kOutOfRange},
        {"2015-01-20T17:35:20+08:60", kOutOfRange},
        // Range checks come as each field is read, before later faults.
        {"2015-13-01garbage", kOutOfRange},
        {"2015-01-20T17:35:2008:00", kInvalid},
        {"2015-01-20T17:35:20 08:00", kInvalid},
        {"2015-01-20T17:35:20Zulu", kTooLong},
        {"2015-01-20T17:35:20 Zulu", kInvalid},
        {"2015-01-20T17:35:20GMT", kInvalid},
        {"2015-01-20T17:35:20+GMT", kInvalid},
        {"2015-01-20T17:35:20++08:00", kInvalid},
        {"2015-01-20T17:35:20\u2212\u221208:00", kInvalid},
        {"2015-01-20T17:35:20±08:00", kInvalid},
        {"2015-01-20T17:35:20-08-00", kInvalid},
        {"2015-01-20T17:35:20-0800", kInvalid},
        {"2015-01-20T17:35:20-08:0", kTooShort},
        {"2015-01-20T17:35:20-08:AA", kInvalid},
        {"2015-01-20T17:35:20-08:00:00", kTooLong},
        {"2015-01-20T17:35:20+08:", kTooShort},
        {"2015-01-20T17:35:20-08", kTooShort},
        {"2015-01-20T17:35:20+0", kTooShort},
        {"2015-01-20T17:35:20Z ", kTooLong},
        // Trailing text is reported before an impossible day.
        {"2015-02-30T17:35:20Zx", kTooLong},
        // Instants that leave the years 0000-9999 once in UTC.
        {"0000-01-01T00:00:00+00:01", kOutOfRange},
        {"9999-12-31T23:59:59-00:01", kOutOfRange},
        {"9999-12-31T23:59:60Z", kOutOfRange},
        {"2015-01-20T17:35:20\xff", kInvalid},
    };
    for (const auto& c : cases) {
        const auto r = parse_rfc3339(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing. So 120'000'000 gives ".120"
// and not ".12", and 4 needs all nine digits.
TEST(DateTimeFormat, FractionDigitsAndSuffix) {
    struct Case {
        uint32_t nanos;
        const char* z;
    };
    const std::vector<Case> cases = {
        {0, "2015-01-21T01:35:20Z"},
        {1'000'000, "2015-01-21T01:35:20.001Z"},
        {120'000'000, "2015-01-21T01:35:20.120Z"},
        {31'000, "2015-01-21T01:35:20.000031Z"},
        {123'456'000, "2015-01-21T01:35:20.123456Z"},
        {4, "2015-01-21T01:35:20.000000004Z"},
        {999'999'999, "2015-01-21T01:35:20.999999999Z"},
    };
    for (const auto& c : cases) {
        const DateTime t{kSample, c.nanos};
        EXPECT_EQ(format_rfc3339(t), c.z);
        std::string plus = c.z;
        // Swaps the final 'Z' for the numeric form; the rest of the text has to be the same for
        // both suffixes.
        plus.replace(plus.size() - 1, 1, "+00:00");
        EXPECT_EQ(format_rfc3339(t, Suffix::PlusZero), plus);
        // What is written reads back as the same instant.
        EXPECT_EQ(parse_rfc3339(c.z), t);
        EXPECT_EQ(parse_rfc3339(plus), t);
    }
    // The first and last second of the range, then a time before 1970, whose half second counts
    // forward from -1.
    EXPECT_EQ(format_rfc3339(DateTime{-62'167'219'200, 0}), "0000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(DateTime{253'402'300'799, 0}), "9999-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339(DateTime{-1, 500'000'000}), "1969-12-31T23:59:59.500Z");
    // 2000 is a leap year because it can be divided by 400, unlike other full centuries.
    EXPECT_EQ(format_rfc3339(DateTime{951'782'400, 0}), "2000-02-29T00:00:00Z");
}

// Division rounds down, not toward zero, so that the nanoseconds stay positive. For -1001 the
// seconds are -2 and the rest is 999 ms, as -2000 + 999 = -1001; rounding toward zero would leave
// -1 ms.
TEST(DateTimeMillis, FloorDivisionAndRoundTrips) {
    struct Case {
        int64_t ms;
        int64_t secs;
        uint32_t nanos;
    };
    const std::vector<Case> cases = {
        {0, 0, 0},
        {1, 0, 1'000'000},
        {999, 0, 999'000'000},
        {1000, 1, 0},
        {-1, -1, 999'000'000},
        {-999, -1, 1'000'000},
        {-1000, -1, 0},
        {-1001, -2, 999'000'000},
        {1'421'804'120'123, kSample, 123'000'000},
        {-62'167'219'200'000, -62'167'219'200, 0},
        {253'402'300'799'999, 253'402'300'799, 999'000'000},
    };
    for (const auto& c : cases) {
        const auto t = from_unix_millis(c.ms);
        ASSERT_TRUE(t.has_value()) << c.ms;
        EXPECT_EQ(t->secs, c.secs) << c.ms;
        EXPECT_EQ(t->nanos, c.nanos) << c.ms;
        // Whole milliseconds have to survive the way there and back.
        EXPECT_EQ(to_unix_millis(*t), c.ms);
    }
    EXPECT_EQ(format_rfc3339(*from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
    // One millisecond outside either end of the range.
    EXPECT_FALSE(from_unix_millis(-62'167'219'200'001).has_value());
    EXPECT_FALSE(from_unix_millis(253'402'300'800'000).has_value());
    // The extreme inputs have to give an empty result too, not a wrapped-around date.
    EXPECT_FALSE(from_unix_millis(INT64_MIN).has_value());
    EXPECT_FALSE(from_unix_millis(INT64_MAX).has_value());
    // Sub-millisecond nanoseconds are dropped toward the past.
    EXPECT_EQ(to_unix_millis(DateTime{-1, 999'999'999}), -1);
}

TEST(DateTimeMillis, AddSecondsStaysInRange) {
    const DateTime t{kSample, 7};
    // Only the seconds change; the 7 nanoseconds are carried along.
    EXPECT_EQ(add_seconds(t, 86'400), (DateTime{kSample + 86'400, 7}));
    // Taking away the whole value lands on zero, which is inside the range.
    EXPECT_EQ(add_seconds(t, -kSample), (DateTime{0, 7}));
    EXPECT_FALSE(add_seconds(DateTime{253'402'300'799, 0}, 1).has_value());
    EXPECT_FALSE(add_seconds(DateTime{-62'167'219'200, 0}, -1).has_value());
    // The sum does not fit into 64 bits, so this has to be caught before or during the addition.
    EXPECT_FALSE(add_seconds(t, INT64_MAX).has_value());
}

// Takes the millisecond clock between two readings of the other one, so its value has to lie
// between them. This assumes that the system clock is not set back during the test.
TEST(DateTimeClock, NowIsPlausible) {
    const DateTime before = now_utc();
    const uint64_t ms = now_unix_millis_u64();
    const DateTime after = now_utc();
    EXPECT_LE(before, after);
    EXPECT_LT(before.nanos, 1'000'000'000u);
    // The conversion drops what is below a millisecond, so equal values are possible and allowed.
    EXPECT_GE(ms, static_cast<uint64_t>(to_unix_millis(before)));
    EXPECT_LE(ms, static_cast<uint64_t>(to_unix_millis(after)));
    // Later than 2020-01-01.
    EXPECT_GT(before.secs, 1'577'836'800);
}

// The digits after the point are cut to the asked length: 26'490'000 nanoseconds give ".026" for
// %.3f and ".026490" for %.6f. Plain %f writes nine digits without a point.
TEST(DateTimeFormatUtc, Patterns) {
    const DateTime t{kSample, 26'490'000};  // 2015-01-21T01:35:20.02649Z
    struct Case {
        const char* pattern;
        const char* out;
    };
    // An unknown letter or a single % at the end is copied as it stands, and text outside ASCII
    // passes through.
    const std::vector<Case> cases = {
        {"%Y-%m-%d %H:%M", "2015-01-21 01:35"},
        {"%Y-%m-%d %H:%M:%S", "2015-01-21 01:35:20"},
        {"%Y-%m-%dT%H:%M:%SZ", "2015-01-21T01:35:20Z"},
        {"%Y%m%d_%H%M%S", "20150121_013520"},
        {"%m-%d %H:%M:%S%.3f", "01-21 01:35:20.026"},
        {"%.6f|%.9f|%f", ".026490|.026490000|026490000"},
        {"%F %T %z %Z", "2015-01-21 01:35:20 +0000 UTC"},
        {"100%% 创建:%Y", "100% 创建:2015"},
        {"%q %", "%q %"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_utc(t, c.pattern), c.out) << c.pattern;
    // The year is padded to four digits, even for year 0.
    EXPECT_EQ(format_utc(DateTime{-62'167'219'200, 0}, "%F %T"), "0000-01-01 00:00:00");
}

}  // namespace
}  // namespace qvz::datetime
