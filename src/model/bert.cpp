#include "model/bert.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "model/compute_pool.hpp"

#ifdef QVZ_HAVE_OPENBLAS
#include <cblas.h>
extern "C" void openblas_set_num_threads(int num_threads);
#endif

namespace qvz::bert {

namespace {

// Parallelism comes from our own threads: encoding several chunks at once,
// or splitting one pass's products across the compute pool. BLAS threads on
// top of them would only oversubscribe the cores.
void single_threaded_blas() {
#ifdef QVZ_HAVE_OPENBLAS
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
#endif
}

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;
using ConstVecMap = Eigen::Map<const Eigen::RowVectorXf>;

Error bad_config(std::string message) { return Error{"invalid_config", std::move(message)}; }
Error bad_weights(std::string message) { return Error{"invalid_weights", std::move(message)}; }

}  // namespace

Result<BertConfig> parse_config(std::string_view json_text) {
    auto doc = json::parse(json_text);
    if (!doc) return std::unexpected(bad_config(doc.error().to_string()));
    if (!doc->is_object()) return std::unexpected(bad_config("config.json 不是 JSON 对象"));
    BertConfig c;
    auto read_size = [&](const char* key, size_t& out, bool required) -> Result<void> {
        const json::Value* v = doc->find(key);
        if (v == nullptr || v->is_null()) {
            if (required) return std::unexpected(bad_config(fmt::format("missing field `{}`", key)));
            return {};
        }
        const auto n = v->as_u64();
        if (!n || *n > (uint64_t{1} << 24)) {
            return std::unexpected(bad_config(fmt::format("字段 `{}` 的值无效", key)));
        }
        out = static_cast<size_t>(*n);
        return {};
    };
    for (auto [key, out, required] :
         {std::tuple{"vocab_size", &c.vocab_size, true}, {"hidden_size", &c.hidden_size, true},
          {"num_hidden_layers", &c.num_hidden_layers, true},
          {"num_attention_heads", &c.num_attention_heads, true},
          {"intermediate_size", &c.intermediate_size, true},
          {"max_position_embeddings", &c.max_position_embeddings, false},
          {"type_vocab_size", &c.type_vocab_size, false}}) {
        if (auto r = read_size(key, *out, required); !r) return std::unexpected(r.error());
    }
    if (const json::Value* eps = doc->find("layer_norm_eps"); eps && !eps->is_null()) {
        const auto e = eps->as_f64();
        if (!e || !(*e >= 0.0) || !std::isfinite(*e)) {
            return std::unexpected(bad_config("字段 `layer_norm_eps` 的值无效"));
        }
        c.layer_norm_eps = *e;
    }
    if (const json::Value* act = doc->find("hidden_act"); act && act->is_string()) {
        const std::string& a = act->get_string();
        if (a == "gelu") {
            c.hidden_act = Activation::Gelu;
        } else if (a == "gelu_new" || a == "gelu_pytorch_tanh" || a == "gelu_fast") {
            c.hidden_act = Activation::GeluTanh;
        } else if (a == "relu") {
            c.hidden_act = Activation::Relu;
        } else {
            return std::unexpected(bad_config(fmt::format("不支持的激活函数 `{}`", a)));
        }
    }
    if (const json::Value* pe = doc->find("position_embedding_type");
        pe && pe->is_string() && pe->get_string() != "absolute") {
        return std::unexpected(
            bad_config(fmt::format("不支持的位置编码 `{}`", pe->get_string())));
    }
    if (c.num_attention_heads == 0 || c.hidden_size == 0 ||
        c.hidden_size % c.num_attention_heads != 0) {
        return std::unexpected(bad_config(fmt::format(
            "hidden_size={} 不能被 num_attention_heads={} 整除", c.hidden_size,
            c.num_attention_heads)));
    }
    if (c.vocab_size == 0 || c.max_position_embeddings == 0 || c.type_vocab_size == 0 ||
        c.intermediate_size == 0) {
        return std::unexpected(bad_config("config.json 中的尺寸不能为 0"));
    }
    return c;
}

struct BertModel::Scratch {
    std::vector<size_t> kept, first;
    std::vector<float> x, qkv, ctx, inter, scores;
};

struct BertModel::Runtime {
    std::mutex mutex;
    std::vector<std::unique_ptr<Scratch>> idle;
    std::atomic<size_t> passes{0};
};

BertModel::BertModel() : runtime_(std::make_unique<Runtime>()) {}
BertModel::BertModel(BertModel&&) noexcept = default;
BertModel& BertModel::operator=(BertModel&&) noexcept = default;
BertModel::~BertModel() = default;

Result<BertModel> BertModel::build(const BertConfig& config,
                                   std::shared_ptr<const tensor_set::TensorSet> weights,
                                   packed_matmul::Kernel kernel) {
    if (!weights) return std::unexpected(bad_weights("没有权重"));
    single_threaded_blas();
    std::string prefix;
    for (const char* p : {"", "bert.", "model."}) {
        if (weights->find(std::string(p) + "embeddings.word_embeddings.weight")) {
            prefix = p;
            break;
        }
    }
    const size_t h = config.hidden_size;
    auto get = [&](const std::string& name,
                   std::vector<size_t> shape) -> Result<const float*> {
        const tensor_set::Tensor* t = weights->find(prefix + name);
        if (t == nullptr) {
            return std::unexpected(bad_weights(fmt::format("缺少权重 {}{}", prefix, name)));
        }
        if (t->shape != shape) {
            return std::unexpected(bad_weights(fmt::format("权重 {}{} 的形状 [{}] 与配置 [{}] 不符",
                                                           prefix, name,
                                                           fmt::join(t->shape, ", "),
                                                           fmt::join(shape, ", "))));
        }
        return t->values.data();
    };
    // LayerNorm parameters appear as weight/bias or, in older files, gamma/beta.
    auto get_norm = [&](const std::string& base) -> Result<Norm> {
        Norm n;
        auto g = get(base + ".weight", {h});
        if (!g) g = get(base + ".gamma", {h});
        if (!g) return std::unexpected(g.error());
        auto b = get(base + ".bias", {h});
        if (!b) b = get(base + ".beta", {h});
        if (!b) return std::unexpected(b.error());
        n.gamma = *g;
        n.beta = *b;
        return n;
    };
    auto get_linear = [&](const std::string& base, size_t in, size_t out) -> Result<Linear> {
        auto w = get(base + ".weight", {out, in});
        if (!w) return std::unexpected(w.error());
        auto b = get(base + ".bias", {out});
        if (!b) return std::unexpected(b.error());
        return Linear{*w, *b, in, out, {}};
    };

    BertModel m;
    m.config_ = config;
    m.kernel_ = packed_matmul::supported(kernel) ? kernel : packed_matmul::Kernel::None;
    const bool pack = m.kernel_ != packed_matmul::Kernel::None;
    auto word = get("embeddings.word_embeddings.weight", {config.vocab_size, h});
    if (!word) return std::unexpected(word.error());
    auto pos = get("embeddings.position_embeddings.weight", {config.max_position_embeddings, h});
    if (!pos) return std::unexpected(pos.error());
    auto type = get("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h});
    if (!type) return std::unexpected(type.error());
    auto norm = get_norm("embeddings.LayerNorm");
    if (!norm) return std::unexpected(norm.error());
    m.word_embeddings_ = *word;
    m.position_embeddings_ = *pos;
    m.type_embeddings_ = *type;
    m.embed_norm_ = *norm;

    const size_t inter = config.intermediate_size;
    // Stacked once here so that a pass computes the three projections as one
    // product; the storage is reserved up front and never moves. Packed
    // weights need the stacked matrix only while they are packed.
    if (!pack) m.qkv_weights_.reserve(config.num_hidden_layers * 3 * h * h);
    m.qkv_bias_.reserve(config.num_hidden_layers * 3 * h);
    std::vector<float> stacked;
    for (size_t i = 0; i < config.num_hidden_layers; ++i) {
        const std::string base = fmt::format("encoder.layer.{}.", i);
        Layer layer;
        std::vector<float>& qkv = pack ? stacked : m.qkv_weights_;
        stacked.clear();
        layer.qkv = Linear{pack ? nullptr : m.qkv_weights_.data() + m.qkv_weights_.size(),
                           m.qkv_bias_.data() + m.qkv_bias_.size(), h, 3 * h, {}};
        for (const char* name :
             {"attention.self.query", "attention.self.key", "attention.self.value"}) {
            auto l = get_linear(base + name, h, h);
            if (!l) return std::unexpected(l.error());
            qkv.insert(qkv.end(), l->weight, l->weight + h * h);
            m.qkv_bias_.insert(m.qkv_bias_.end(), l->bias, l->bias + h);
        }
        if (pack) {
            layer.qkv.packed =
                packed_matmul::PackedMatrix(stacked.data(), layer.qkv.bias, 3 * h, h);
        }
        struct LinearSpec {
            Linear* out;
            const char* name;
            size_t in, out_dim;
        };
        for (const LinearSpec& s :
             {LinearSpec{&layer.attn_out, "attention.output.dense", h, h},
              LinearSpec{&layer.intermediate, "intermediate.dense", h, inter},
              LinearSpec{&layer.output, "output.dense", inter, h}}) {
            auto l = get_linear(base + s.name, s.in, s.out_dim);
            if (!l) return std::unexpected(l.error());
            *s.out = std::move(*l);
            if (pack) {
                s.out->packed =
                    packed_matmul::PackedMatrix(s.out->weight, s.out->bias, s.out_dim, s.in);
            }
        }
        auto an = get_norm(base + "attention.output.LayerNorm");
        if (!an) return std::unexpected(an.error());
        auto on = get_norm(base + "output.LayerNorm");
        if (!on) return std::unexpected(on.error());
        layer.attn_norm = *an;
        layer.out_norm = *on;
        m.layers_.push_back(std::move(layer));
    }
    m.weights_ = std::move(weights);
    return m;
}

namespace {

void layer_norm(Eigen::Ref<RowMatrix> x, const float* gamma, const float* beta, float eps) {
    const ConstVecMap g(gamma, x.cols());
    const ConstVecMap b(beta, x.cols());
    const float inv_n = 1.0f / static_cast<float>(x.cols());
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
        auto row = x.row(r);
        const float mean = row.sum() * inv_n;
        row.array() -= mean;
        const float var = row.squaredNorm() * inv_n;
        row *= 1.0f / std::sqrt(var + eps);
        row.array() = row.array() * g.array() + b.array();
    }
}

// Exact (erf) GELU over a buffer. std::erf is a scalar libm call and took
// about 6% of a short-sentence pass; the odd/even rational
// approximation below is accurate to a couple of ulp on [-4, 4] (outside it
// erf is ±1 in floats) and vectorises. The clones pick the widest vector
// unit of the host at run time, so the binary still runs on any x86-64.
constexpr float kErfAlpha[] = {-1.60960333262415e-02f, -2.95459980854025e-03f,
                               -7.34990630326855e-04f, -5.69250639462346e-05f,
                               -2.10102402082508e-06f, 2.77068142495902e-08f,
                               -2.72614225801306e-10f};
constexpr float kErfBeta[] = {-1.42647390514189e-02f, -7.37332916720468e-03f,
                              -1.68282697438203e-03f, -2.13374055278905e-04f,
                              -1.45660718464996e-05f};

// In/out by reference: a 64-byte vector passed by value would change the
// calling convention between the clones.
template <class V>
__attribute__((always_inline)) inline void gelu_erf(V& z) {
    // A NaN fails both comparisons and stays NaN.
    V x = z * 0.70710678118654752f;
    x = x > 4.0f ? 4.0f : x;
    x = x < -4.0f ? -4.0f : x;
    const V x2 = x * x;
    V p = x2 * kErfAlpha[6] + kErfAlpha[5];
    for (int i = 4; i >= 0; --i) p = x2 * p + kErfAlpha[i];
    p = x * p;
    V q = x2 * kErfBeta[4] + kErfBeta[3];
    for (int i = 2; i >= 0; --i) q = x2 * q + kErfBeta[i];
    z = 0.5f * z * (1.0f + p / q);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QVZ_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QVZ_VECTOR_CLONES
#endif

QVZ_VECTOR_CLONES void gelu_erf_inplace(float* data, size_t n) {
    using V16 = float __attribute__((vector_size(64)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V16 v;
        std::memcpy(&v, data + i, sizeof v);
        gelu_erf(v);
        std::memcpy(data + i, &v, sizeof v);
    }
    for (; i < n; ++i) gelu_erf(data[i]);
}

// e^x for x <= 0 (every softmax input after the row maximum is taken away):
// Cody-Waite reduction to r in [-ln2/2, ln2/2], a degree-6 polynomial
// (about one ulp), then the power of two put into the exponent bits. Below
// -87 the result is 0 exactly, so masked keys get no weight at all; a NaN
// stays NaN (and never reaches the float-to-integer conversion).
template <class V, class I>
__attribute__((always_inline)) inline void exp_nonpositive(V& x) {
    const V xc = x >= -87.0f ? x : -87.0f;
    const V fx = xc * 1.44269504088896341f + 0.5f;
    // Conversions written out per kind: a helper returning a 64-byte vector
    // would change the calling convention between the clones.
    constexpr bool scalar = std::is_arithmetic_v<V>;
    I n;
    V nf;
    if constexpr (scalar) {
        n = static_cast<I>(fx);  // truncates toward zero
        nf = static_cast<V>(n);
    } else {
        n = __builtin_convertvector(fx, I);
        nf = __builtin_convertvector(n, V);
    }
    n += nf > fx ? -1 : 0;  // floor
    V nfl;
    if constexpr (scalar) {
        nfl = static_cast<V>(n);
    } else {
        nfl = __builtin_convertvector(n, V);
    }
    V r = xc - nfl * 0.693359375f;
    r = r - nfl * -2.12194440e-4f;
    V y = r * 1.9875691500e-4f + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = y * (r * r) + r + 1.0f;
    const I bits = (n + 127) << 23;
    V scale;
    std::memcpy(&scale, &bits, sizeof scale);
    y = x < -87.0f ? 0.0f : y * scale;
    x = x == x ? y : x;
}

// Masked, scaled softmax of each row of `scores` (`rows` rows of `cols`,
// `stride` apart), in place: a key with keep[j] == 0 is left out. One pass
// scales, masks and finds the maximum, one exponentiates and sums, one
// normalises. The sum of a row is at least 1 (its maximum gives e^0).
QVZ_VECTOR_CLONES void masked_softmax_rows(float* scores, size_t rows, size_t cols, size_t stride,
                                           const float* keep, float scale) {
    using V16 = float __attribute__((vector_size(64)));
    using I16 = int32_t __attribute__((vector_size(64)));
    constexpr float kMasked = std::numeric_limits<float>::lowest();
    for (size_t i = 0; i < rows; ++i) {
        float* row = scores + i * stride;
        // The loops are written on vectors because the compiler's cheap
        // vectoriser leaves loops with a remainder scalar.
        V16 vmax = V16{} + kMasked;
        size_t j = 0;
        for (; j + 16 <= cols; j += 16) {
            V16 v, k;
            std::memcpy(&v, row + j, sizeof v);
            std::memcpy(&k, keep + j, sizeof k);
            v = k != 0.0f ? v * scale : kMasked;
            vmax = v > vmax ? v : vmax;
            std::memcpy(row + j, &v, sizeof v);
        }
        float mx = kMasked;
        for (int k = 0; k < 16; ++k) mx = vmax[k] > mx ? vmax[k] : mx;
        for (; j < cols; ++j) {
            row[j] = keep[j] != 0.0f ? row[j] * scale : kMasked;
            mx = row[j] > mx ? row[j] : mx;
        }
        j = 0;
        V16 acc = {};
        for (; j + 16 <= cols; j += 16) {
            V16 v;
            std::memcpy(&v, row + j, sizeof v);
            v -= mx;
            exp_nonpositive<V16, I16>(v);
            acc += v;
            std::memcpy(row + j, &v, sizeof v);
        }
        float sum = 0.0f;
        for (int k = 0; k < 16; ++k) sum += acc[k];
        for (; j < cols; ++j) {
            float v = row[j] - mx;
            exp_nonpositive<float, int32_t>(v);
            sum += v;
            row[j] = v;
        }
        const float inv = 1.0f / sum;
        j = 0;
        for (; j + 16 <= cols; j += 16) {
            V16 v;
            std::memcpy(&v, row + j, sizeof v);
            v *= inv;
            std::memcpy(row + j, &v, sizeof v);
        }
        for (; j < cols; ++j) row[j] *= inv;
    }
}


// C[M×N] = A[M×K] · B, row-major with the given leading dimensions; B is
// [K×N], or with `b_transposed` [N×K] (a weight matrix as stored, [out,
// in], read in place).
void gemm(bool b_transposed, size_t m, size_t n, size_t k, const float* a, size_t lda,
          const float* b, size_t ldb, float* c, size_t ldc, bool add_to_c = false) {
#ifdef QVZ_HAVE_OPENBLAS
    cblas_sgemm(CblasRowMajor, CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a,
                static_cast<int>(lda), b, static_cast<int>(ldb), add_to_c ? 1.0f : 0.0f, c,
                static_cast<int>(ldc));
#else
    using Stride = Eigen::OuterStride<>;
    const auto M = static_cast<Eigen::Index>(m), N = static_cast<Eigen::Index>(n),
               K = static_cast<Eigen::Index>(k);
    Eigen::Map<const RowMatrix, 0, Stride> A(a, M, K, Stride(static_cast<Eigen::Index>(lda)));
    Eigen::Map<RowMatrix, 0, Stride> C(c, M, N, Stride(static_cast<Eigen::Index>(ldc)));
    const auto B = static_cast<Eigen::Index>(ldb);
    if (!add_to_c) C.setZero();
    if (b_transposed) {
        C.noalias() += A * Eigen::Map<const RowMatrix, 0, Stride>(b, N, K, Stride(B)).transpose();
    } else {
        C.noalias() += A * Eigen::Map<const RowMatrix, 0, Stride>(b, K, N, Stride(B));
    }
#endif
}

void activate_inplace(float* data, size_t n, Activation act) {
    switch (act) {
        case Activation::Gelu:
            gelu_erf_inplace(data, n);
            break;
        case Activation::GeluTanh:
            for (size_t i = 0; i < n; ++i) {
                const float z = data[i];
                data[i] = 0.5f * z *
                          (1.0f + std::tanh(0.7978845608028654f * (z + 0.044715f * z * z * z)));
            }
            break;
        case Activation::Relu:
            for (size_t i = 0; i < n; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
            break;
    }
}

// The buffer grown to at least `n` floats; it never shrinks, so passes no
// larger than the largest one seen allocate nothing.
float* grow(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Below this many multiply-adds per thread a product is not split: waking
// a helper costs more than it saves.
constexpr size_t kMinWorkPerThread = size_t{1} << 18;
// Splits keep whole blocks of this many rows or columns, the kernels'
// register blocking.
constexpr size_t kSplitGrain = 16;
constexpr size_t kTasksPerThread = 3;

}  // namespace

void BertModel::linear(const float* in, size_t rows, const Linear& l, float* out, size_t threads,
                       Finish finish) const {
    const size_t n = l.out;
    const size_t k = l.in;
    threads = std::clamp<size_t>(rows * n * k / kMinWorkPerThread, 1, threads);
    // Many rows: each thread takes a band of rows (the weights are shared
    // and read by all). Few rows, as for one short text: each thread takes
    // a band of the output columns, i.e. its own rows of the weights.
    const bool by_rows = rows >= 4 * kSplitGrain * threads;
    const size_t extent = by_rows ? rows : n;
    const size_t blocks = (extent + kSplitGrain - 1) / kSplitGrain;
    // A few tasks per thread: on a busy machine a helper may lose its core
    // mid-product, and the others then take the tasks it has not begun.
    const size_t parts = std::min(threads == 1 ? 1 : threads * kTasksPerThread, blocks);
    const Activation act = config_.hidden_act;
    compute_pool::parallel_for(threads, parts, [&](size_t part, size_t) {
        const size_t lo = blocks * part / parts * kSplitGrain;
        const size_t hi = std::min(extent, blocks * (part + 1) / parts * kSplitGrain);
        const size_t r0 = by_rows ? lo : 0, r1 = by_rows ? hi : rows;
        const size_t c0 = by_rows ? 0 : lo, c1 = by_rows ? n : hi;
        if (r1 <= r0 || c1 <= c0) return;
        if (kernel_ != packed_matmul::Kernel::None) {
            packed_matmul::product(kernel_, in + r0 * k, k, r1 - r0, l.packed, c0, c1,
                                   out + r0 * n, n, finish == Finish::AddTo);
        } else {
            gemm(true, r1 - r0, c1 - c0, k, in + r0 * k, k, l.weight + c0 * k, k,
                 out + r0 * n + c0, n, finish == Finish::AddTo);
            for (size_t r = r0; r < r1; ++r) {
                float* row = out + r * n;
                for (size_t c = c0; c < c1; ++c) row[c] += l.bias[c];
            }
        }
        if (finish == Finish::Activate) {
            for (size_t r = r0; r < r1; ++r) activate_inplace(out + r * n + c0, c1 - c0, act);
        }
    });
}

void BertModel::attention(const Scratch& s, size_t batch, std::span<const float> mask,
                          size_t seq_len, float* ctx, float* scores, size_t threads) const {
    const size_t h = config_.hidden_size;
    const size_t heads = config_.num_attention_heads;
    const size_t dh = h / heads;
    const size_t longest = *std::max_element(s.kept.begin(), s.kept.begin() + batch);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const float* qkv = s.qkv.data();
    // One task per sequence and head; each thread has its own score block.
    compute_pool::parallel_for(threads, batch * heads, [&](size_t task, size_t slot) {
        const size_t b = task / heads;
        const size_t hd = task % heads;
        const size_t len = s.kept[b];
        const float* q = qkv + s.first[b] * 3 * h + hd * dh;
        float* block = scores + slot * longest * longest;
        gemm(true, len, len, dh, q, 3 * h, q + h, 3 * h, block, len);
        masked_softmax_rows(block, len, len, len, mask.data() + b * seq_len, scale);
        gemm(false, len, dh, len, block, len, q + 2 * h, 3 * h, ctx + s.first[b] * h + hd * dh, h);
    });
}

Result<HiddenStates> BertModel::forward(std::span<const uint32_t> ids,
                                        std::span<const float> mask, size_t batch,
                                        size_t seq_len) const {
    HiddenStates out;
    out.batch = batch;
    out.seq_len = seq_len;
    out.hidden = config_.hidden_size;
    out.values.assign(batch * seq_len * out.hidden, 0.0f);
    auto done = forward_rows(ids, mask, batch, seq_len, [&](size_t b, std::span<const float> rows) {
        std::copy(rows.begin(), rows.end(),
                  out.values.begin() + static_cast<std::ptrdiff_t>(b * seq_len * out.hidden));
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<void> BertModel::forward_rows(std::span<const uint32_t> ids, std::span<const float> mask,
                                     size_t batch, size_t seq_len, const RowSink& sink) const {
    const size_t rows = batch * seq_len;
    if (ids.size() != rows || mask.size() != rows) {
        return std::unexpected(Error{"invalid_input", "输入尺寸与批次形状不符"});
    }
    if (seq_len > config_.max_position_embeddings) {
        return std::unexpected(Error{
            "invalid_input", fmt::format("序列长度 {} 超过位置表长度 {}", seq_len,
                                         config_.max_position_embeddings)});
    }
    for (const uint32_t id : ids) {
        if (id >= config_.vocab_size) {
            return std::unexpected(Error{
                "invalid_input",
                fmt::format("词元 id {} 超出词表大小 {}", id, config_.vocab_size)});
        }
    }
    if (batch == 0) return {};
    const size_t h = config_.hidden_size;
    const auto eps = static_cast<float>(config_.layer_norm_eps);
    const auto H = static_cast<Eigen::Index>(h);

    // Borrow an arena; a caller running alongside others gets its own.
    std::unique_ptr<Scratch> owned;
    {
        std::lock_guard lock(runtime_->mutex);
        if (!runtime_->idle.empty()) {
            owned = std::move(runtime_->idle.back());
            runtime_->idle.pop_back();
        }
    }
    if (!owned) owned = std::make_unique<Scratch>();
    runtime_->passes.fetch_add(1, std::memory_order_relaxed);
    struct Return {
        Runtime& rt;
        std::unique_ptr<Scratch>& s;
        ~Return() {
            rt.passes.fetch_sub(1, std::memory_order_relaxed);
            std::lock_guard lock(rt.mutex);
            rt.idle.push_back(std::move(s));
        }
    } give_back{*runtime_, owned};
    Scratch& s = *owned;
    const size_t budget = std::min<size_t>(compute_pool::thread_budget(),
                                           std::max(1u, std::thread::hardware_concurrency()));
    // The pool's threads are shared out among the passes running now.
    auto threads = [&] {
        return std::max<size_t>(1, budget / std::max<size_t>(1, runtime_->passes.load(
                                                                    std::memory_order_relaxed)));
    };

    // Trailing padding is attended to by nobody (its keys are masked) and
    // read by no pooling, so its rows are never computed: each sequence
    // keeps its positions up to its last real token, and the kept rows of
    // all sequences are packed into one matrix for the dense layers. A
    // padded batch of short texts of mixed lengths so costs what its real
    // tokens cost. A sequence without any real token keeps its full length,
    // so that its (meaningless but defined) states match an unpadded run.
    if (s.kept.size() < batch) {
        s.kept.resize(batch);
        s.first.resize(batch);
    }
    size_t packed = 0;
    for (size_t b = 0; b < batch; ++b) {
        size_t len = 0;
        for (size_t t = seq_len; t > 0; --t) {
            if (mask[b * seq_len + t - 1] != 0.0f) {
                len = t;
                break;
            }
        }
        s.kept[b] = len == 0 ? seq_len : len;
        s.first[b] = packed;
        packed += s.kept[b];
    }
    const size_t longest = *std::max_element(s.kept.begin(), s.kept.begin() + batch);
    float* x = grow(s.x, packed * h);
    float* qkv = grow(s.qkv, packed * 3 * h);
    float* ctx = grow(s.ctx, packed * h);
    float* inter = grow(s.inter, packed * config_.intermediate_size);
    float* scores = grow(s.scores, budget * longest * longest);
    using RowMap = Eigen::Map<RowMatrix>;
    RowMap xm(x, static_cast<Eigen::Index>(packed), H);

    const ConstVecMap type0(type_embeddings_, H);
    for (size_t b = 0; b < batch; ++b) {
        for (size_t t = 0; t < s.kept[b]; ++t) {
            const uint32_t id = ids[b * seq_len + t];
            const auto r = static_cast<Eigen::Index>(s.first[b] + t);
            xm.row(r) = ConstVecMap(word_embeddings_ + size_t{id} * h, H) +
                        ConstVecMap(position_embeddings_ + t * h, H) + type0;
        }
    }
    layer_norm(xm, embed_norm_.gamma, embed_norm_.beta, eps);

    for (const Layer& layer : layers_) {
        linear(x, packed, layer.qkv, qkv, threads(), Finish::Store);
        attention(s, batch, mask, seq_len, ctx, scores, threads());
        linear(ctx, packed, layer.attn_out, x, threads(), Finish::AddTo);
        layer_norm(xm, layer.attn_norm.gamma, layer.attn_norm.beta, eps);
        linear(x, packed, layer.intermediate, inter, threads(), Finish::Activate);
        linear(inter, packed, layer.output, x, threads(), Finish::AddTo);
        layer_norm(xm, layer.out_norm.gamma, layer.out_norm.beta, eps);
    }

    for (size_t b = 0; b < batch; ++b) {
        sink(b, std::span<const float>(x + s.first[b] * h, s.kept[b] * h));
    }
    return {};
}

}  // namespace qvz::bert
