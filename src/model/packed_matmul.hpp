#pragma once
// Products of a layer's activations with a weight matrix that is rearranged
// once, when the model is built, into the layout our vector kernels read:
// the weight's rows (output features) in panels of 16, each panel stored
// input by input (16 floats per input feature, 64-byte aligned, the last
// panel padded with zeros). A general BLAS repacks its operand on every
// call, which for the few rows of one short text costs as much as the
// arithmetic itself.
//
// The kernel is chosen at run time from what the CPU offers (AVX-512F, or
// AVX2 with FMA); where neither is there, `best_kernel()` is `None` and
// callers keep to the BLAS product on the weights as stored.
//
// Threading: a built `PackedMatrix` is immutable; `product` may run on any
// number of threads at once, each writing its own part of the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qvz::packed_matmul {

enum class Kernel : uint8_t { None, Avx2, Avx512 };

// The widest kernel this CPU runs (checked once).
Kernel best_kernel();
// Whether this CPU runs `kernel` (tests run every kernel it does).
bool supported(Kernel kernel);

// Output features per panel; a split of the output columns starts on a
// multiple of it.
constexpr size_t kPanel = 16;

class PackedMatrix {
public:
    PackedMatrix() = default;
    // `weight` is [out, in] row by row; `bias` holds `out` values.
    PackedMatrix(const float* weight, const float* bias, size_t out, size_t in);

    size_t in() const { return in_; }
    size_t out() const { return out_; }
    const float* panel(size_t p) const { return panels_.get() + p * in_ * kPanel; }
    const float* bias() const { return bias_.get(); }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    size_t in_ = 0;
    size_t out_ = 0;
    std::unique_ptr<float[], Free> panels_;
    std::unique_ptr<float[], Free> bias_;  // padded like the panels
};

// For rows r < m and output columns [col0, col1):
//   c[r, j] = a[r, :] · weight[j, :] + bias[j]   (+ the old c[r, j] when
//   `accumulate`, i.e. a residual added in the same pass).
// `a` has `w.in()` columns `lda` apart, `c` rows are `ldc` apart; `col0` is
// a multiple of `kPanel`. `kernel` must be supported and not `None`.
void product(Kernel kernel, const float* a, size_t lda, size_t m, const PackedMatrix& w,
             size_t col0, size_t col1, float* c, size_t ldc, bool accumulate);

}  // namespace qvz::packed_matmul
