/*
 * Pins down how a vector of nine floats is mapped to one of eight trigrams, compared by cosine,
 * reclassified against stored values, turned into a hexagram number, averaged with others and
 * split into parts. Most groups feed the functions kSquare, one normalised magic square, and
 * hand-made vectors whose results can be worked out on paper. mirror_project is the common base:
 * the classification and hexagram tests expect its trigram index to come back in their own
 * results. NaN, zero and empty input run through the groups, with a defined number expected
 * instead of a failure. The tests change no shared state, so their order does not matter.
 */
#include "engine/mirror_trapezoid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qvz::mirror_trapezoid {
namespace {

using luoshu_encoder::normalize_luoshu_vector;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Takes its argument by value because normalize_luoshu_vector works in place; the caller's vector
// stays as it was.
LuoshuVector normalised(LuoshuVector v) {
    normalize_luoshu_vector(v);
    return v;
}

// The squares of the cells add up to 285, so the length is about 16.88 and the cells become
// roughly 0.237, 0.533, 0.118, 0.178, 0.296, 0.415, 0.474, 0.059 and 0.355. Later thresholds such
// as 0.3 and 0.9 are chosen against these values.
const LuoshuVector kSquare = normalised({4, 9, 2, 3, 5, 7, 8, 1, 6});

TEST(MirrorProject, RelationBonusesDecideTheTrigram) {
    struct Case {
        LuoshuVector v;
        uint8_t index;
        std::string_view name;
    };
    LuoshuVector nan;
    nan.fill(kNaN);
    const Case cases[] = {
        {{0, 1, 0, 0, 0, 0, 0, 0, 0}, 2, "离·火"},
        // Cell 1 is the strongest, yet the earth boost of fire moves it to 坤.
        {{0, 0.5f, 0.4f, 0, 0, 0, 0, 0, 0}, 7, "坤·地"},
        {nan, 0, "乾·天"},
        {kSquare, 6, "艮·山"},
    };
    for (const Case& c : cases) {
        const TrigramProjection p = mirror_project(c.v);
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.category, luoshu_encoder::BAGUA_CATEGORIES[c.index]);
    }

    // Nine equal cells: all raw scores tie whatever the value, 乾 leads, and
    // water (坎) gains most.
    for (float x : {1.0f / 9.0f, 0.2f, 1.0f / 3.0f, 0.5f, 1.0f, 7.0f}) {
        LuoshuVector equal;
        equal.fill(x);
        EXPECT_EQ(mirror_project(equal).index, 5) << x;
    }

    const auto fire = mirror_project({0, 1, 0, 0, 0, 0, 0, 0, 0}).scores;
    // One lit cell still moves all eight scores. Indices 6 and 7 reach 1.1, just behind the 1.2 of
    // fire at index 2, so a small change to a bonus can change the winner.
    const std::array<float, 8> want = {-0.4f, -0.4f, 1.2f, 0.1f, 0.1f, 0.1f, 1.1f, 1.1f};
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(fire[i], want[i], 1e-6f) << i;
    const auto earth = mirror_project({0, 0.5f, 0.4f, 0, 0, 0, 0, 0, 0}).scores;
    // Here 坤 at index 7 wins with 1.41 over 1.09 and 0.79, although its own cell holds 0.4 and the
    // fire cell 0.5.
    EXPECT_NEAR(earth[7], 1.41f, 1e-6f);
    EXPECT_NEAR(earth[6], 1.09f, 1e-6f);
    EXPECT_NEAR(earth[2], 0.79f, 1e-6f);
}

TEST(MirrorCosine, ClampsAndGuards) {
    const LuoshuVector a = {1, 2, 3, 0, 0, 0, 0, 0, 0};
    LuoshuVector neg = a;
    for (float& x : neg) x = -x;
    LuoshuVector nan{};
    nan[0] = kNaN;
    EXPECT_NEAR(cosine9(a, a), 1.0f, 1e-6f);
    // Rounding can push the quotient of equal vectors slightly past 1, so the bound is checked
    // without tolerance.
    EXPECT_LE(cosine9(a, a), 1.0f);
    EXPECT_NEAR(cosine9(a, neg), -1.0f, 1e-6f);
    // A zero vector has no direction and would mean dividing by zero; the answer is exactly 0, as
    // it is for a NaN cell.
    EXPECT_EQ(cosine9(a, LuoshuVector{}), 0.0f);
    EXPECT_EQ(cosine9(a, nan), 0.0f);
    EXPECT_EQ(cosine9({1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0}), 0.0f);
}

TEST(MirrorClassify, ChangedOnlyWhenSomethingDiffers) {
    const LuoshuVector v = kSquare;
    const auto fresh = classify_memory_vector(StoredClassification{}, v);
    EXPECT_EQ(fresh.bagua_index, 6);
    EXPECT_EQ(fresh.bagua_category, "止息积累");
    EXPECT_EQ(fresh.luoshu_vector, v);
    // Depth is one minus the centre cell, about 1 - 0.296 = 0.704 for the square.
    EXPECT_FLOAT_EQ(fresh.topological_depth, 1.0f - v[4]);
    EXPECT_TRUE(fresh.changed);

    // The stored depth is built with the same float expression as the result, so the two match to
    // the last bit. A rounded literal could report a change.
    const StoredClassification same{6, "止息积累", v, 1.0f - v[4]};
    EXPECT_FALSE(classify_memory_vector(same, v).changed);

    struct Case {
        const char* what;
        StoredClassification stored;
    };
    LuoshuVector moved = v;
    // A shift of 1e-6 in one cell already counts as a change, so cells are not compared with a
    // tolerance that wide.
    moved[0] += 1e-6f;
    LuoshuVector with_nan = v;
    with_nan[3] = kNaN;
    // Each row differs from the matching record in one field, so a field dropped from the
    // comparison fails under its own label.
    const Case cases[] = {
        {"index", {5, "止息积累", v, 1.0f - v[4]}},
        {"category", {6, "承载基础", v, 1.0f - v[4]}},
        {"no category", {6, std::nullopt, v, 1.0f - v[4]}},
        {"no vector", {6, "止息积累", std::nullopt, 1.0f - v[4]}},
        {"cell", {6, "止息积累", moved, 1.0f - v[4]}},
        {"depth", {6, "止息积累", v, 0.5f}},
    };
    for (const Case& c : cases) EXPECT_TRUE(classify_memory_vector(c.stored, v).changed) << c.what;
    // A NaN cell never compares equal, not even with itself.
    const StoredClassification nan_stored{6, "止息积累", with_nan, 1.0f - with_nan[4]};
    EXPECT_TRUE(classify_memory_vector(nan_stored, with_nan).changed);
}

TEST(MirrorClassify, DepthIsClampedAndStaysANumber) {
    struct Case {
        float centre;
        float depth;
    };
    // Worked through 1 - centre: 1.5 gives -0.5 and is raised to 0, -0.5 gives 1.5 and is cut to
    // 1, infinity ends at 0. A NaN centre counts as full depth 1, so no NaN gets into the result.
    const Case cases[] = {{0.25f, 0.75f}, {1.5f, 0.0f}, {-0.5f, 1.0f}, {kNaN, 1.0f},
                          {std::numeric_limits<float>::infinity(), 0.0f}};
    for (const Case& c : cases) {
        LuoshuVector v{};
        v[4] = c.centre;
        EXPECT_EQ(classify_memory_vector(StoredClassification{}, v).topological_depth, c.depth)
            << c.centre;
    }
}

// Has no declared link to StoredClassification, so classify_memory_vector has to accept it through
// its members. The test fills it by position, which makes the member order matter.
struct FakeMemory {
    std::optional<uint8_t> bagua_index;
    std::optional<std::string> bagua_category;
    std::optional<LuoshuVector> luoshu_vector;
    float topological_depth = 0.5f;
};

TEST(MirrorClassify, ReadsAMemoryRecord) {
    const FakeMemory m{6, std::string("止息积累"), kSquare, 1.0f - kSquare[4]};
    EXPECT_FALSE(classify_memory_vector(m, kSquare).changed);
    EXPECT_TRUE(classify_memory_vector(FakeMemory{}, kSquare).changed);
}

TEST(MirrorHexagram, UpperFromProjectionLowerFromRunnerUp) {
    EXPECT_EQ(memory_hexagram(std::nullopt), std::nullopt);
    // The code is upper * 8 + lower. The square projects to 6, and its second strongest cell,
    // number 6 with the raw value 8, also stands for trigram 6: 6 * 8 + 6 = 54.
    EXPECT_EQ(memory_hexagram(kSquare), 54);

    // The centre is second strongest: it is passed over and cell 5 (兑)
    // gives the lower trigram.
    const LuoshuVector centre_second = {0, 1, 0, 0, 0.9f, 0.2f, 0.1f, 0, 0};
    const auto code = memory_hexagram(centre_second);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code / 8, mirror_project(centre_second).index);
    EXPECT_EQ(*code % 8, 1);

    // Ties keep ascending cell order: cell 0 leads, cell 1 (离) follows.
    LuoshuVector equal;
    equal.fill(0.2f);
    EXPECT_EQ(memory_hexagram(equal), 5 * 8 + 2);

    // NaN cells must not break the ordering.
    LuoshuVector nan;
    nan.fill(kNaN);
    nan[7] = 1.0f;
    const auto nan_code = memory_hexagram(nan);
    // Only the range is checked, since the order among the NaN cells carries no meaning; a valid
    // code lies in 0 to 63.
    ASSERT_TRUE(nan_code);
    EXPECT_LT(*nan_code, 64);
}

TEST(MirrorCentroid, SizesZeroOneAndTwo) {
    const auto none = weighted_centroid({});
    EXPECT_TRUE(none.weights.empty());
    EXPECT_EQ(none.centroid, LuoshuVector{});
    EXPECT_EQ(none.weight_entropy, 0.0f);
    EXPECT_EQ(none.dispersion, 0.0f);

    // With a length well above 1, this vector would come back altered if the single-member path
    // normalised its result.
    const LuoshuVector raw = {2, 0, 0, 0, 7, 0, 0, 0, 0};
    const auto one = weighted_centroid(std::vector<LuoshuVector>{raw});
    EXPECT_EQ(one.weights, std::vector<float>{1.0f});
    EXPECT_EQ(one.centroid, raw);  // not normalised
    // A lone member reports entropy 1, the value equal weights give, while the empty set reports
    // 0.
    EXPECT_EQ(one.weight_entropy, 1.0f);
    EXPECT_EQ(one.dispersion, 0.0f);

    const auto two = weighted_centroid(std::vector<LuoshuVector>{kSquare, kSquare});
    ASSERT_EQ(two.weights.size(), 2u);
    EXPECT_NEAR(two.weights[0], 0.5f, 1e-6f);
    EXPECT_NEAR(two.weights[1], 0.5f, 1e-6f);
    EXPECT_NEAR(two.weight_entropy, 1.0f, 1e-6f);
    EXPECT_NEAR(two.dispersion, 0.0f, 1e-6f);
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(two.centroid[i], kSquare[i], 1e-6f);
}

TEST(MirrorCentroid, OutlierWeighsLess) {
    const LuoshuVector a = normalised({1, 0, 0, 0, 0, 0, 0, 0, 0});
    const LuoshuVector b = normalised({0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Two equal vectors and one at a right angle to them: the pair support each other, so a member
    // of the pair outweighs the outlier and the centroid leans to cell 0.
    const auto r = weighted_centroid(std::vector<LuoshuVector>{a, a, b});
    ASSERT_EQ(r.weights.size(), 3u);
    EXPECT_NEAR(r.weights[0] + r.weights[1] + r.weights[2], 1.0f, 1e-6f);
    EXPECT_GT(r.weights[0], r.weights[2]);
    EXPECT_GT(r.weight_entropy, 0.9f);
    EXPECT_LT(r.weight_entropy, 1.0f);
    EXPECT_GT(r.dispersion, 0.0f);
    EXPECT_LE(r.dispersion, 1.0f);
    EXPECT_GT(r.centroid[0], r.centroid[8]);
}

TEST(MirrorCells, AtOrAboveSkipsNaN) {
    const LuoshuVector v = {0.1f, 0.2f, kNaN, 0.3f, 0.05f, 0.2f, 0, 0, 1};
    // The limit is inclusive, so the two cells equal to 0.2f are kept, and the set iterates in
    // ascending cell order.
    const CellSet set = cells_at_or_above(v, 0.2f);
    EXPECT_EQ(std::vector<uint8_t>(set.begin(), set.end()), (std::vector<uint8_t>{1, 3, 5, 8}));
    EXPECT_TRUE(cells_at_or_above(v, 2.0f).empty());
}

TEST(MirrorUnfold, UniformVectorGivesNineParts) {
    LuoshuVector v;
    v.fill(1.0f / 3.0f);
    const UnfoldedVectors u = unfold_vector(v, 0.1f);
    ASSERT_EQ(u.sub_vectors.size(), 9u);
    ASSERT_EQ(u.weights.size(), 9u);
    for (float w : u.weights) EXPECT_NEAR(w, 1.0f / 9.0f, 1e-6f);
    // Part 0 is dominated by its own cell, with the centre next and cell 1 far lower. The part
    // grown from the centre, checked below, stays uniform.
    EXPECT_NEAR(u.sub_vectors[0][0], 0.976072f, 1e-6f);
    EXPECT_NEAR(u.sub_vectors[0][4], 0.167762f, 1e-6f);
    EXPECT_NEAR(u.sub_vectors[0][1], 0.05229f, 1e-5f);
    for (float x : u.sub_vectors[4]) EXPECT_NEAR(x, 1.0f / 3.0f, 1e-6f);
    EXPECT_GE(u.fidelity, 0.0f);
    EXPECT_LE(u.fidelity, 1.0f);
}

TEST(MirrorUnfold, ThresholdFloorAndEmptyAndSingle) {
    const LuoshuVector small = {0.005f, 0.02f, 0, 0, 0, 0, 0, 0, 0};
    // None of these limits lets the 0.005 cell through while 0.02 still passes, so the effective
    // minimum lies between the two. NaN falls back to that floor as well.
    for (float min : {0.0f, -3.0f, 0.001f, kNaN}) {
        const UnfoldedVectors u = unfold_vector(small, min);
        ASSERT_EQ(u.sub_vectors.size(), 1u) << min;
        EXPECT_EQ(u.weights, std::vector<float>{1.0f});
        EXPECT_EQ(u.fidelity, 1.0f);
        EXPECT_EQ(mirror_project(u.sub_vectors[0]).index, 2);
    }
    // The largest cell of the square is about 0.533, so nothing reaches 0.9 and the result is
    // empty with fidelity 0.
    const UnfoldedVectors none = unfold_vector(kSquare, 0.9f);
    EXPECT_TRUE(none.sub_vectors.empty());
    EXPECT_TRUE(none.weights.empty());
    EXPECT_EQ(none.fidelity, 0.0f);
}

TEST(MirrorUnfold, WeightsFollowActivation) {
    const UnfoldedVectors u = unfold_vector(kSquare, 0.3f);
    // Cells 1, 5, 6 and 8 of the normalised square reach 0.3; the centre does not.
    ASSERT_EQ(u.sub_vectors.size(), 4u);
    ASSERT_EQ(u.weights.size(), 4u);
    // The common length cancels out, leaving 9 / (9 + 7 + 8 + 6) = 0.3 for cell 1.
    EXPECT_NEAR(u.weights[0], kSquare[1] / (kSquare[1] + kSquare[5] + kSquare[6] + kSquare[8]), 1e-6f);
    float total = 0;
    for (float w : u.weights) total += w;
    EXPECT_NEAR(total, 1.0f, 1e-6f);
    EXPECT_GT(u.fidelity, 0.0f);
    EXPECT_LE(u.fidelity, 1.0f);
}

}  // namespace
}  // namespace qvz::mirror_trapezoid
