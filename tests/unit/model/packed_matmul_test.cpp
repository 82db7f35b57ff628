#include "model/packed_matmul.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qvz::packed_matmul {
namespace {

// Every kernel this CPU runs, against a product in doubles, over the shapes
// that reach each tail: row counts around the register blocks (6 and 8),
// output widths that end inside a panel or a panel group, column ranges
// that start past the first panels, and the residual form.
TEST(PackedMatmulTest, EveryKernelMatchesTheProductInDoubles) {
    struct Case {
        size_t m, out, in, col0, col1;
        bool accumulate;
    };
    const Case cases[] = {
        {1, 16, 1, 0, 16, false},       {5, 37, 9, 0, 37, false},
        {7, 50, 33, 16, 50, true},      {8, 48, 64, 0, 48, false},
        {13, 100, 40, 32, 97, false},   {17, 200, 129, 48, 200, true},
        {32, 1152, 384, 0, 1152, false}, {45, 64, 700, 0, 64, true},
    };
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Kernel kernel : {Kernel::Avx2, Kernel::Avx512}) {
        if (!supported(kernel)) continue;
        for (const Case& c : cases) {
            const size_t lda = c.in + 3, ldc = c.out + 5;
            std::vector<float> a(c.m * lda), w(c.out * c.in), bias(c.out), out(c.m * ldc);
            for (float& v : a) v = dist(rng);
            for (float& v : w) v = dist(rng);
            for (float& v : bias) v = dist(rng);
            for (float& v : out) v = dist(rng);
            const std::vector<float> before = out;
            const PackedMatrix packed(w.data(), bias.data(), c.out, c.in);
            product(kernel, a.data(), lda, c.m, packed, c.col0, c.col1, out.data(), ldc,
                    c.accumulate);
            for (size_t r = 0; r < c.m; ++r) {
                for (size_t j = 0; j < ldc; ++j) {
                    const float got = out[r * ldc + j];
                    if (j < c.col0 || j >= c.col1) {
                        // Outside the range nothing is touched, padding included.
                        ASSERT_EQ(got, before[r * ldc + j]) << "row " << r << " col " << j;
                        continue;
                    }
                    double want = bias[j] + (c.accumulate ? before[r * ldc + j] : 0.0);
                    for (size_t k = 0; k < c.in; ++k) {
                        want += double(a[r * lda + k]) * w[j * c.in + k];
                    }
                    ASSERT_NEAR(got, want, 1e-5 * (1.0 + std::sqrt(double(c.in))))
                        << "kernel " << int(kernel) << " m=" << c.m << " out=" << c.out
                        << " row " << r << " col " << j;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qvz::packed_matmul
