/*
 * Checks nine-cell vectors from the constant tables up to whole text encodings. Hand-built vectors
 * go through normalisation first, then the deviation and entropy measures are compared with values
 * worked out in the tests, and finally texts are encoded and compared with fixed figures or
 * general properties. Two helpers carry most vector checks: one demands finite, non-negative cells
 * of unit length, the other compares cell by cell within a tolerance. The tests share no mutable
 * state, so they can run in any order.
 */
#include "engine/luoshu_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/mirror_trapezoid.hpp"

namespace qvz::luoshu_encoder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sums in double because the square of a large float cell does not fit in a float: 3e30 squared is
// 9e60, far above the float limit of about 3.4e38.
float length(const LuoshuVector& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return float(std::sqrt(s));
}

void expect_unit_and_non_negative(const LuoshuVector& v) {
    for (float x : v) {
        // Infinity would pass the comparison with zero below, so finiteness needs its own check.
        EXPECT_TRUE(std::isfinite(x));
        EXPECT_GE(x, 0.0f);
    }
    EXPECT_NEAR(length(v), 1.0f, 1e-6f);
}

void expect_vector_near(const LuoshuVector& got, const LuoshuVector& want, float tol) {
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], tol) << "cell " << i;
}

TEST(LuoshuTables, NamesCategoriesCellsAndPriorAgree) {
    EXPECT_EQ(BAGUA_NAMES[6], "艮·山");
    EXPECT_EQ(BAGUA_CATEGORIES[6], "止息积累");
    // Sizes are UTF-8 bytes, not characters: two three-byte characters around a two-byte middle
    // dot make 8, and four three-byte characters make the 12 of a category.
    for (auto name : BAGUA_NAMES) EXPECT_EQ(name.size(), 8u);
    for (auto category : BAGUA_CATEGORIES) EXPECT_EQ(category.size(), 12u);
    // The cells cover everything but the centre, once each.
    std::vector<int> seen(9, 0);
    for (auto c : BAGUA_CELLS) ++seen[c];
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(seen[i], i == 4 ? 0 : 1) << i;
    // These are the square 4 9 2 / 3 5 7 / 8 1 6, read row by row and divided by its line sum 15,
    // so the first cell is 4/15 = 0.2667. The comparison is exact, down to the float rounding.
    const LuoshuVector prior = {0.26666668f, 0.6f,        0.13333334f, 0.2f, 0.33333334f,
                                0.46666667f, 0.53333336f, 0.06666667f, 0.4f};
    EXPECT_EQ(LUOSHU_PRIOR, prior);
    // The squares of 1 to 9 add up to 285, so a line of the square scaled to unit length sums to
    // 15/16.88, about 0.8885. The division is done in double and rounded to float once, which the
    // exact comparison relies on.
    EXPECT_EQ(LINE_CONSTANT, float(15.0 / std::sqrt(285.0)));
}

TEST(LuoshuNormalize, ZeroesBadCellsDerivesCentreAndScales) {
    // Negative, NaN and infinite cells become 0, and the 7 in the centre is discarded for the mean
    // of the eight outer cells: 2/8 = 0.25. Cleaning has to come before that mean, or the NaN
    // would spread into the centre. The length is then sqrt(4 + 0.0625).
    LuoshuVector v = {-1.0f, 2.0f, kNaN, kInf, 7.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    normalize_luoshu_vector(v);
    const float n = std::sqrt(4.0f + 0.0625f);
    expect_vector_near(v, {0, 2.0f / n, 0, 0, 0.25f / n, 0, 0, 0, 0}, 1e-7f);
    expect_unit_and_non_negative(v);

    // With nothing to scale, the result falls back to the uniform unit vector: nine cells of 1/3
    // have squares adding up to 1.
    LuoshuVector zeros{};
    normalize_luoshu_vector(zeros);
    for (float x : zeros) EXPECT_EQ(x, 1.0f / 3.0f);

    // Once cleaned, this is the all-zero case again, so it must reach the same fallback.
    LuoshuVector minus_inf;
    minus_inf.fill(-kInf);
    normalize_luoshu_vector(minus_inf);
    for (float x : minus_inf) EXPECT_EQ(x, 1.0f / 3.0f);
}

TEST(LuoshuNormalize, HugeFiniteCellsStillGiveAUnitVector) {
    // Squares of such cells overflow; the result must still be a unit vector
    // pointing the same way, not zeros or NaN.
    LuoshuVector v = {3e30f, 0, 0, 0, 0, 0, 0, 0, 3e30f};
    normalize_luoshu_vector(v);
    expect_unit_and_non_negative(v);
    EXPECT_NEAR(v[0], v[8], 1e-7f);
    // Two equal outer cells among eight give a centre of 2/8 of either one.
    EXPECT_NEAR(v[4], 0.25f * v[0], 1e-7f);

    LuoshuVector max;
    // Here even a plain float sum of the cells overflows, not just the sum of squares.
    max.fill(std::numeric_limits<float>::max());
    normalize_luoshu_vector(max);
    for (float x : max) EXPECT_NEAR(x, 1.0f / 3.0f, 1e-7f);
}

TEST(LuoshuDeviation, EmptySquareAndUniform) {
    // No vectors means 0, not the NaN of an average over zero items.
    EXPECT_EQ(average_luoshu_deviation({}), 0.0f);
    const LuoshuVector square = {28, 63, 14, 21, 35, 49, 56, 7, 42};  // 7 x the square
    // The factor 7 has no effect because lines are measured on the unit-length form, where they
    // all match LINE_CONSTANT.
    EXPECT_NEAR(average_luoshu_deviation(std::vector<LuoshuVector>{square}), 0.0f, 1e-6f);
    LuoshuVector uniform;
    uniform.fill(5.0f);
    // Every line of the uniform unit vector sums to 1.
    const float dev = std::sqrt(8.0f * (1.0f - LINE_CONSTANT) * (1.0f - LINE_CONSTANT));
    EXPECT_NEAR(average_luoshu_deviation(std::vector<LuoshuVector>{uniform}), dev, 1e-6f);
    // The result is the mean over the vectors: (0 + dev) / 2.
    EXPECT_NEAR(average_luoshu_deviation(std::vector<LuoshuVector>{square, uniform}), dev / 2, 1e-6f);
    // The vectors are read, not changed.
    EXPECT_EQ(uniform[0], 5.0f);
}

TEST(LuoshuEntropy, Histograms) {
    struct Case {
        std::array<uint64_t, 8> counts;
        float bits;
    };
    const Case cases[] = {
        {{5, 5, 5, 5, 5, 5, 5, 5}, 3.0f},
        {{0, 0, 9, 0, 0, 0, 0, 0}, 0.0f},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0.0f},
        {{1, 1, 0, 0, 0, 0, 0, 0}, 1.0f},
        {{1, 3, 0, 0, 0, 0, 0, 0}, 0.8112781f},
        {{1, 1, 1, 1, 0, 0, 0, 0}, 2.0f},
    };
    // Entropy is in bits, so eight equal counts give log2(8) = 3. Counts 1 and 3 give 0.25 * 2 +
    // 0.75 * 0.415 = 0.811. Empty bins add nothing, and an all-empty histogram gives 0 instead of
    // dividing by a zero total.
    for (const Case& c : cases) EXPECT_NEAR(bagua_entropy(c.counts), c.bits, 1e-6f);
}

TEST(LuoshuEncoder, EmptyTextIsTheNormalisedSquare) {
    const LuoshuVector v = LuoshuEncoder().encode_text("");
    // These are the square's numbers divided by sqrt(285), e.g. 4/16.88 = 0.23694. The derived
    // centre changes nothing here, as the outer cells average 40/8 = 5.
    expect_vector_near(v, {0.23694f, 0.53311f, 0.11847f, 0.17771f, 0.29617f, 0.41464f, 0.47388f,
                           0.05923f, 0.35541f},
                       1e-5f);
    const auto p = mirror_trapezoid::mirror_project(v);
    EXPECT_EQ(p.index, 6);
    EXPECT_EQ(p.name, "艮·山");
    EXPECT_EQ(p.category, "止息积累");
}

// Figures of an independent float32 evaluation of the encoder's steps.
TEST(LuoshuEncoder, ReferenceEncodings) {
    struct Case {
        std::string text;
        LuoshuVector want;
    };
    // Cells the text does not reach hold tiny values in the square's proportions, not zeros: for
    // "ab" they stand as 2 : 3 : 8 : 1 : 6. The centre is again the mean of the other eight, e.g.
    // 0.99228/8 = 0.12404 for "x".
    const Case cases[] = {
        {"ab", {0.0786027983f, 0.195436686f, 7.26994998e-08f, 1.09049253e-07f, 0.154906258f,
                0.965209901f, 2.90797999e-07f, 3.63497499e-08f, 2.18098506e-07f}},
        {"Äb", {0.0908967182f, 0.226004079f, 8.40701091e-08f, 1.26105178e-07f, 0.159202799f,
                2.9424541e-07f, 3.36280436e-07f, 4.20350545e-08f, 0.95672071f}},
        {"äb", {0.222190157f, 0.552449942f, 0.779543817f, 3.08254556e-07f, 0.194273308f,
                7.1926064e-07f, 8.22012225e-07f, 1.02751528e-07f, 6.16509112e-07f}},
        // Ten characters: slices of two, cells 5 to 8 start past the end.
        {"abcdefghij", {0.320405155f, 0.818258882f, 0.214044705f, 0.368367791f, 0.215135068f,
                        1.33311494e-06f, 1.52356017e-06f, 1.90445022e-07f, 1.14267016e-06f}},
        {"abababab", {0.0174287073f, 0.810862541f, 0.0118680857f, 0.0205727071f, 0.183269739f,
                      0.55296272f, 0.0474723428f, 0.0049907309f, 6.69304185e-08f}},
        {"Hello, world", {0.437409878f, 0.0780096948f, 0.0302828308f, 0.346616089f, 0.224900261f,
                          0.121984191f, 0.784899354f, 2.75987926e-08f, 1.65592752e-07f}},
        {"数据库连接池的最大连接数配置为 20",
         {0.0318657532f, 0.0822735727f, 0.0217821915f, 0.650408685f, 0.210527599f, 0.0882278979f,
          0.0871287659f, 0.00914150849f, 0.713392377f}},
        // No letter or digit: the position profile alone.
        {"!!! ??", {0.237233773f, 0.608213246f, 0.15978767f, 0.275850385f, 0.240592271f,
                    0.643650949f, 1.1650028e-06f, 1.4562535e-07f, 8.73752072e-07f}},
        {"x", {0.992277682f, 3.01461387e-06f, 6.69914243e-07f, 1.00487136e-06f, 0.124036223f,
               2.34469985e-06f, 2.67965697e-06f, 3.34957122e-07f, 2.00974273e-06f}},
    };
    // One encoder serves all cases, so a result must not depend on the texts encoded before it.
    const LuoshuEncoder enc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_vector_near(enc.encode_text(c.text), c.want, 2e-6f);
    }
}

TEST(LuoshuEncoder, AsciiCaseFoldsOnlyForTheHash) {
    const LuoshuEncoder enc;
    EXPECT_EQ(enc.encode_text("ab"), enc.encode_text("AB"));
    // Folding stops at ASCII: "Ä" and "ä" stay different characters and give different vectors.
    EXPECT_NE(enc.encode_text("Äb"), enc.encode_text("äb"));
}

TEST(LuoshuEncoder, AlwaysAUnitVectorWithoutNegativeCells) {
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "记忆 memory-" + std::to_string(i) + " ";
    // Covers invalid bytes, a sequence cut off at the end, non-ASCII digits and long input. The
    // NUL string needs its explicit length, since the constructor would otherwise stop at the
    // first NUL and repeat the empty case.
    const std::string texts[] = {
        "", " ", "a", "aa", "\xff\xfe broken utf8 \xc3", "😀😀😀 emoji", "١٢٣ ٤٥٦ Ⅻ ½",
        std::string(5000, 'z'), long_text, std::string("\0\0\0", 3),
    };
    const LuoshuEncoder enc;
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 20));
        expect_unit_and_non_negative(enc.encode_text(t));
        // Encoding must be repeatable to the last bit of each cell, hence no tolerance.
        EXPECT_EQ(enc.encode_text(t), enc.encode_text(t));
    }
}

}  // namespace
}  // namespace qvz::luoshu_encoder
