#include "model/packed_matmul.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QVZ_PACKED_X86 1
#endif

namespace qvz::packed_matmul {

namespace {

float* aligned_floats(size_t n) {
    // 64-byte rows of a panel then never straddle two cache lines.
    const size_t bytes = (std::max<size_t>(n, 1) * sizeof(float) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return static_cast<float*>(p);
}

#ifdef QVZ_PACKED_X86

// One tile of the output: `rows` rows by up to `panels` panels, starting at
// panel `b` of the weights. `valid` is how many of its columns exist.
struct Tile {
    const float* a;
    size_t lda;
    const float* b;
    size_t panel_stride;  // floats from one panel to the next
    size_t k;
    const float* bias;
    float* c;
    size_t ldc;
    size_t valid;
    bool accumulate;
    // Panels of the next tile's weights to fetch into the cache meanwhile
    // (`prefetch_panels` streams, `panel_stride` apart).
    const float* prefetch;
    size_t prefetch_panels;
};

// The weights are read once per pass from far memory; the first row block
// of each panel group would otherwise wait for them while the later blocks
// leave the memory idle. Each row block fetches one panel of the next group
// as it goes (the last one all that are left).
__attribute__((always_inline)) inline void prefetch_step(const Tile& t, size_t kk) {
    for (size_t j = 0; j < t.prefetch_panels; ++j) {
        _mm_prefetch(reinterpret_cast<const char*>(t.prefetch + j * t.panel_stride + kk * kPanel),
                     _MM_HINT_T1);
    }
}
using TileFn = void (*)(const Tile&);

// AVX-512: up to 8 rows by 3 panels, 24 of the 32 vector registers as
// accumulators; each step loads 3 weight vectors and broadcasts 8 inputs
// for 24 fused multiply-adds. The whole reduction stays in registers, so
// bias and residual are added on the way out.
template <int MR, int NB>
__attribute__((target("avx512f"))) void tile_avx512(const Tile& t) {
    __m512 acc[MR][NB];
    #pragma GCC unroll 8
    for (int i = 0; i < MR; ++i)
        #pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) acc[i][j] = _mm512_setzero_ps();
    const float* b = t.b;
    #pragma GCC unroll 2
    for (size_t kk = 0; kk < t.k; ++kk) {
        __m512 w[NB];
        #pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) w[j] = _mm512_load_ps(b + j * t.panel_stride + kk * kPanel);
        prefetch_step(t, kk);
        #pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            const __m512 x = _mm512_set1_ps(t.a[i * t.lda + kk]);
            #pragma GCC unroll 8
            for (int j = 0; j < NB; ++j) acc[i][j] = _mm512_fmadd_ps(x, w[j], acc[i][j]);
        }
    }
    #pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) {
        const size_t left = t.valid - std::min(t.valid, size_t(j) * kPanel);
        const __mmask16 m =
            left >= kPanel ? __mmask16(0xffff) : static_cast<__mmask16>((1u << left) - 1);
        const __m512 bias = _mm512_load_ps(t.bias + j * kPanel);
        #pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            float* out = t.c + i * t.ldc + j * kPanel;
            __m512 v = _mm512_add_ps(acc[i][j], bias);
            if (t.accumulate) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, out));
            _mm512_mask_storeu_ps(out, m, v);
        }
    }
}

// AVX2: up to 6 rows by one panel (two 8-float vectors), 12 of the 16
// vector registers as accumulators.
template <int MR, int NB>
__attribute__((target("avx2,fma"))) void tile_avx2(const Tile& t) {
    static_assert(NB == 1);
    __m256 acc[MR][2];
    #pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    const float* b = t.b;
    #pragma GCC unroll 2
    for (size_t kk = 0; kk < t.k; ++kk) {
        const __m256 w0 = _mm256_load_ps(b + kk * kPanel);
        const __m256 w1 = _mm256_load_ps(b + kk * kPanel + 8);
        prefetch_step(t, kk);
        #pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            const __m256 x = _mm256_broadcast_ss(t.a + i * t.lda + kk);
            acc[i][0] = _mm256_fmadd_ps(x, w0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(x, w1, acc[i][1]);
        }
    }
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
        const int left = static_cast<int>(std::min<size_t>(t.valid, kPanel)) - 8 * h;
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), lane);
        const __m256 bias = _mm256_load_ps(t.bias + 8 * h);
        #pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            float* out = t.c + i * t.ldc + 8 * h;
            __m256 v = _mm256_add_ps(acc[i][h], bias);
            if (t.accumulate) v = _mm256_add_ps(v, _mm256_maskload_ps(out, m));
            _mm256_maskstore_ps(out, m, v);
        }
    }
}

template <int MR, int NB>
struct Avx512Tile {
    static constexpr TileFn fn = &tile_avx512<MR, NB>;
};
template <int MR, int NB>
struct Avx2Tile {
    static constexpr TileFn fn = &tile_avx2<MR, NB>;
};

// fns[(rows - 1) * NBMAX + panels - 1] for every tile shape up to MRMAX × NBMAX.
template <template <int, int> class K, int MRMAX, int NBMAX>
struct Shapes {
    TileFn fns[MRMAX * NBMAX];
    constexpr Shapes() : fns{} { fill<1, 1>(); }
    template <int MR, int NB>
    constexpr void fill() {
        fns[(MR - 1) * NBMAX + NB - 1] = K<MR, NB>::fn;
        if constexpr (NB < NBMAX) {
            fill<MR, NB + 1>();
        } else if constexpr (MR < MRMAX) {
            fill<MR + 1, 1>();
        }
    }
};

constexpr Shapes<Avx512Tile, 8, 3> kAvx512;
constexpr Shapes<Avx2Tile, 6, 1> kAvx2;

#endif

// Rows of `a` taken at a time: their inputs stay in the core's own cache
// while every panel of the column range passes over them.
constexpr size_t kRowChunkBytes = size_t{192} << 10;

}  // namespace

Kernel best_kernel() {
    static const Kernel best = [] {
#ifdef QVZ_PACKED_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return Kernel::Avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Kernel::Avx2;
#endif
        return Kernel::None;
    }();
    return best;
}

bool supported(Kernel kernel) {
    switch (kernel) {
        case Kernel::None:
            return true;
        case Kernel::Avx2:
            return best_kernel() != Kernel::None;
        case Kernel::Avx512:
            return best_kernel() == Kernel::Avx512;
    }
    return false;
}

PackedMatrix::PackedMatrix(const float* weight, const float* bias, size_t out, size_t in)
    : in_(in), out_(out) {
    const size_t panels = (out + kPanel - 1) / kPanel;
    panels_.reset(aligned_floats(panels * in * kPanel));
    bias_.reset(aligned_floats(panels * kPanel));
    for (size_t j = 0; j < out; ++j) {
        float* dst = panels_.get() + (j / kPanel) * in * kPanel + j % kPanel;
        const float* src = weight + j * in;
        for (size_t k = 0; k < in; ++k) dst[k * kPanel] = src[k];
        bias_[j] = bias != nullptr ? bias[j] : 0.0f;
    }
}

void product(Kernel kernel, const float* a, size_t lda, size_t m, const PackedMatrix& w,
             size_t col0, size_t col1, float* c, size_t ldc, bool accumulate) {
#ifdef QVZ_PACKED_X86
    const TileFn* fns = kernel == Kernel::Avx512 ? kAvx512.fns : kAvx2.fns;
    const size_t mr = kernel == Kernel::Avx512 ? 8 : 6;
    const size_t nb = kernel == Kernel::Avx512 ? 3 : 1;
    const size_t k = w.in();
    const size_t chunk = std::max(mr, kRowChunkBytes / (k * sizeof(float)) / mr * mr);
    const size_t p_end = (col1 + kPanel - 1) / kPanel;
    Tile t{};
    t.lda = lda;
    t.panel_stride = k * kPanel;
    t.k = k;
    t.ldc = ldc;
    t.accumulate = accumulate;
    for (size_t r0 = 0; r0 < m; r0 += chunk) {
        const size_t r1 = std::min(m, r0 + chunk);
        for (size_t p = col0 / kPanel; p < p_end; p += nb) {
            const size_t panels = std::min(nb, p_end - p);
            const size_t col = p * kPanel;
            t.b = w.panel(p);
            t.bias = w.bias() + col;
            t.valid = std::min(col1, col + panels * kPanel) - col;
            const size_t next = std::min(nb, p_end - std::min(p_end, p + nb));
            for (size_t r = r0; r < r1; r += mr) {
                const size_t rows = std::min(mr, r1 - r);
                const size_t block = (r - r0) / mr;
                const bool last = r + mr >= r1;
                t.prefetch_panels = block >= next ? 0 : last ? next - block : 1;
                t.prefetch = t.prefetch_panels == 0 ? nullptr : w.panel(p + nb + block);
                t.a = a + r * lda;
                t.c = c + r * ldc + col;
                fns[(rows - 1) * nb + panels - 1](t);
            }
        }
    }
#else
    (void)kernel, (void)a, (void)lda, (void)m, (void)w, (void)col0, (void)col1, (void)c, (void)ldc,
        (void)accumulate;
#endif
}

}  // namespace qvz::packed_matmul
