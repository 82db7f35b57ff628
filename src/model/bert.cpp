#include "model/bert.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <mutex>
#include <utility>

#include "base/json.hpp"

#ifdef QVZ_HAVE_OPENBLAS
extern "C" void openblas_set_num_threads(int num_threads);
#endif

namespace qvz::bert {

namespace {

// Parallelism comes from encoding several chunks at once on our own worker
// threads; BLAS threads on top of them would only oversubscribe the cores.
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

Result<BertModel> BertModel::build(const BertConfig& config,
                                   std::shared_ptr<const tensor_set::TensorSet> weights) {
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
        return Linear{*w, *b, in, out};
    };

    BertModel m;
    m.config_ = config;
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
    for (size_t i = 0; i < config.num_hidden_layers; ++i) {
        const std::string base = fmt::format("encoder.layer.{}.", i);
        Layer layer;
        struct LinearSpec {
            Linear* out;
            const char* name;
            size_t in, out_dim;
        };
        for (const LinearSpec& s :
             {LinearSpec{&layer.query, "attention.self.query", h, h},
              LinearSpec{&layer.key, "attention.self.key", h, h},
              LinearSpec{&layer.value, "attention.self.value", h, h},
              LinearSpec{&layer.attn_out, "attention.output.dense", h, h},
              LinearSpec{&layer.intermediate, "intermediate.dense", h, inter},
              LinearSpec{&layer.output, "output.dense", inter, h}}) {
            auto l = get_linear(base + s.name, s.in, s.out_dim);
            if (!l) return std::unexpected(l.error());
            *s.out = *l;
        }
        auto an = get_norm(base + "attention.output.LayerNorm");
        if (!an) return std::unexpected(an.error());
        auto on = get_norm(base + "output.LayerNorm");
        if (!on) return std::unexpected(on.error());
        layer.attn_norm = *an;
        layer.out_norm = *on;
        m.layers_.push_back(layer);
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

}  // namespace

Result<HiddenStates> BertModel::forward(std::span<const uint32_t> ids,
                                        std::span<const float> mask, size_t batch,
                                        size_t seq_len) const {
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
    const size_t h = config_.hidden_size;
    const size_t heads = config_.num_attention_heads;
    const size_t dh = h / heads;
    const auto eps = static_cast<float>(config_.layer_norm_eps);
    const auto H = static_cast<Eigen::Index>(h);
    const auto Dh = static_cast<Eigen::Index>(dh);

    // Trailing padding is attended to by nobody (its keys are masked) and
    // read by no pooling, so its rows are never computed: each sequence
    // keeps its positions up to its last real token, and the kept rows of
    // all sequences are packed into one matrix for the dense layers. A
    // padded batch of short texts of mixed lengths so costs what its real
    // tokens cost. A sequence without any real token keeps its full length,
    // so that its (meaningless but defined) states match an unpadded run.
    std::vector<size_t> kept(batch), first(batch);
    size_t packed = 0;
    for (size_t b = 0; b < batch; ++b) {
        size_t len = 0;
        for (size_t t = seq_len; t > 0; --t) {
            if (mask[b * seq_len + t - 1] != 0.0f) {
                len = t;
                break;
            }
        }
        kept[b] = len == 0 ? seq_len : len;
        first[b] = packed;
        packed += kept[b];
    }
    const auto R = static_cast<Eigen::Index>(packed);

    // Scratch for the whole pass, allocated once.
    RowMatrix x(R, H), q(R, H), k(R, H), v(R, H), ctx(R, H), tmp(R, H);
    RowMatrix inter(R, static_cast<Eigen::Index>(config_.intermediate_size));
    const size_t longest = batch == 0 ? 0 : *std::max_element(kept.begin(), kept.end());
    RowMatrix scores_buf(static_cast<Eigen::Index>(longest), static_cast<Eigen::Index>(longest));

    const ConstVecMap type0(type_embeddings_, H);
    for (size_t b = 0; b < batch; ++b) {
        for (size_t t = 0; t < kept[b]; ++t) {
            const uint32_t id = ids[b * seq_len + t];
            const auto r = static_cast<Eigen::Index>(first[b] + t);
            x.row(r) = ConstVecMap(word_embeddings_ + size_t{id} * h, H) +
                       ConstVecMap(position_embeddings_ + t * h, H) + type0;
        }
    }
    layer_norm(x, embed_norm_.gamma, embed_norm_.beta, eps);

    auto linear = [](const RowMatrix& in, const Linear& l, RowMatrix& out) {
        const ConstRowMap w(l.weight, static_cast<Eigen::Index>(l.out),
                            static_cast<Eigen::Index>(l.in));
        out.noalias() = in * w.transpose();
        out.rowwise() += ConstVecMap(l.bias, static_cast<Eigen::Index>(l.out));
    };

    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (const Layer& layer : layers_) {
        linear(x, layer.query, q);
        linear(x, layer.key, k);
        linear(x, layer.value, v);
        for (size_t b = 0; b < batch; ++b) {
            const auto r0 = static_cast<Eigen::Index>(first[b]);
            const auto L = static_cast<Eigen::Index>(kept[b]);
            auto scores = scores_buf.topLeftCorner(L, L);
            for (size_t hd = 0; hd < heads; ++hd) {
                const auto c0 = static_cast<Eigen::Index>(hd * dh);
                scores.noalias() =
                    q.block(r0, c0, L, Dh) * k.block(r0, c0, L, Dh).transpose();
                masked_softmax_rows(scores.data(), kept[b], kept[b],
                                    static_cast<size_t>(scores.outerStride()),
                                    mask.data() + b * seq_len, scale);
                ctx.block(r0, c0, L, Dh).noalias() = scores * v.block(r0, c0, L, Dh);
            }
        }
        linear(ctx, layer.attn_out, tmp);
        x += tmp;
        layer_norm(x, layer.attn_norm.gamma, layer.attn_norm.beta, eps);

        linear(x, layer.intermediate, inter);
        switch (config_.hidden_act) {
            case Activation::Gelu:
                gelu_erf_inplace(inter.data(), static_cast<size_t>(inter.size()));
                break;
            case Activation::GeluTanh:
                inter = inter.unaryExpr([](float z) {
                    return 0.5f * z *
                           (1.0f + std::tanh(0.7978845608028654f * (z + 0.044715f * z * z * z)));
                });
                break;
            case Activation::Relu:
                inter = inter.cwiseMax(0.0f);
                break;
        }
        linear(inter, layer.output, tmp);
        x += tmp;
        layer_norm(x, layer.out_norm.gamma, layer.out_norm.beta, eps);
    }

    HiddenStates out;
    out.batch = batch;
    out.seq_len = seq_len;
    out.hidden = h;
    out.values.assign(rows * h, 0.0f);
    for (size_t b = 0; b < batch; ++b) {
        const float* src = x.data() + first[b] * h;
        std::copy(src, src + kept[b] * h, out.values.begin() + static_cast<std::ptrdiff_t>(b * seq_len * h));
    }
    return out;
}

}  // namespace qvz::bert
