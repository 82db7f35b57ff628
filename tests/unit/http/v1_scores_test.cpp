// Score normalisation shared by every ranked /v1 answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "http/v1_api.hpp"

using namespace qvz;

namespace {
// Expected vectors must not contain this value, because NaN compares unequal even to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(V1Scores, NormalizeByMaxTable) {
    struct Case {
        std::vector<float> in, out;
    };
    // NaN and infinity take no part in the maximum and come out as 0, so the third row divides by
    // 4. Negative scores also become 0, and a maximum of 0 must not lead to a division.
    const Case cases[] = {
        {{2.0f, 1.0f, 0.5f}, {1.0f, 0.5f, 0.25f}},
        {{0.0f, -1.0f}, {0.0f, 0.0f}},
        {{kNaN, 4.0f, kInf}, {0.0f, 1.0f, 0.0f}},
        {{-kInf, -2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(v1_api::normalize_scores_by_max(c.in), c.out);
}

TEST(V1Scores, MaxFiniteScore) {
    EXPECT_EQ(v1_api::max_finite_score(std::vector<float>{0.2f, kNaN, kInf, 0.7f}), 0.7f);
    // The result never falls below 0, even when each score is negative.
    EXPECT_EQ(v1_api::max_finite_score(std::vector<float>{-1.0f, -0.5f}), 0.0f);
    EXPECT_EQ(v1_api::max_finite_score(std::vector<float>{}), 0.0f);
}
