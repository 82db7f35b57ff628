#pragma once
// The BERT encoder network on the CPU in 32-bit floats: token, position and
// type embeddings with LayerNorm, then `num_hidden_layers` blocks of masked
// multi-head self-attention and a feed-forward layer, each closed by a
// residual LayerNorm. Configured by a model's `config.json`; weights use the
// published names, with or without a leading "bert." (or "model.").
//
// The dense layers' weights are packed once at build time into the panel
// layout of our own vector kernels (`packed_matmul`), each layer's query,
// key and value projections into one matrix so that they are one product;
// bias and residual are added as each output tile is written. On a CPU without those kernels the weights stay views into the
// `TensorSet` (usually a mapped file), read by BLAS as they lie ([out, in]
// rows, no per-call transpose), with only the query, key and value
// projections copied into one [3 × hidden, hidden] matrix.
// A pass computes only the positions up to each sequence's last real token.
//
// Threading: a built `BertModel` is immutable apart from its scratch
// arenas; `forward` may run on many threads at once. Each running pass
// borrows an arena (one per concurrent caller, kept for the model's
// lifetime and grown to the largest pass seen), so a steady stream of passes
// allocates nothing. A pass that runs alone splits its matrix products
// across the shared compute pool, up to `compute_pool::thread_budget()`
// threads divided among the passes running at that moment.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/packed_matmul.hpp"
#include "model/tensor_set.hpp"
#include "base/error.hpp"

namespace qvz::bert {

enum class Activation : uint8_t { Gelu, GeluTanh, Relu };

struct BertConfig {
    size_t vocab_size = 0;
    size_t hidden_size = 0;
    size_t num_hidden_layers = 0;
    size_t num_attention_heads = 0;
    size_t intermediate_size = 0;
    size_t max_position_embeddings = 512;
    size_t type_vocab_size = 2;
    double layer_norm_eps = 1e-12;
    Activation hidden_act = Activation::Gelu;
};

// Reads the keys of `config.json` the network needs; the others are ignored.
Result<BertConfig> parse_config(std::string_view json_text);

// Last hidden states of a batch: `batch` × `seq_len` rows of `hidden`
// floats, row-major (row b * seq_len + t is token t of sequence b). Rows of
// a sequence's trailing padding (after its last mask-1 token) are not
// computed and hold zeros: no token attends to them and pooling skips them.
struct HiddenStates {
    size_t batch = 0;
    size_t seq_len = 0;
    size_t hidden = 0;
    std::vector<float> values;
};

class BertModel {
public:
    // Checks every weight's presence and shape against the configuration.
    // `kernel` is the CPU's best unless a test asks for another (`None`:
    // BLAS on the weights as stored).
    static Result<BertModel> build(const BertConfig& config,
                                   std::shared_ptr<const tensor_set::TensorSet> weights,
                                   packed_matmul::Kernel kernel = packed_matmul::best_kernel());

    BertModel(BertModel&&) noexcept;
    BertModel& operator=(BertModel&&) noexcept;
    ~BertModel();
    BertModel(const BertModel&) = delete;
    BertModel& operator=(const BertModel&) = delete;

    const BertConfig& config() const { return config_; }

    // `ids` and `mask` hold `batch` × `seq_len` values row by row; mask 1 for
    // real tokens, 0 for padding (padding is not attended to). Type ids are
    // all 0. Fails on an id outside the vocabulary or a sequence longer than
    // the position table.
    Result<HiddenStates> forward(std::span<const uint32_t> ids, std::span<const float> mask,
                                 size_t batch, size_t seq_len) const;

    // The same pass without copying the states out: `sink(b, rows)` gets
    // sequence b's computed rows (its positions up to its last real token,
    // `hidden` floats each), valid only during the call.
    using RowSink = std::function<void(size_t b, std::span<const float> rows)>;
    Result<void> forward_rows(std::span<const uint32_t> ids, std::span<const float> mask,
                              size_t batch, size_t seq_len, const RowSink& sink) const;

private:
    struct Linear {
        const float* weight = nullptr;  // [out, in]; unused when packed
        const float* bias = nullptr;    // [out]
        size_t in = 0;
        size_t out = 0;
        packed_matmul::PackedMatrix packed;  // empty without a kernel
    };
    struct Norm {
        const float* gamma = nullptr;
        const float* beta = nullptr;
    };
    struct Layer {
        Linear qkv;  // query, key and value stacked: [3 × hidden, hidden]
        Linear attn_out;
        Norm attn_norm;
        Linear intermediate, output;
        Norm out_norm;
    };

    struct Scratch;
    struct Runtime;

    BertModel();
    // How the product's output is finished: written, activated, or added
    // to what `out` holds (a residual).
    enum class Finish : uint8_t { Store, Activate, AddTo };
    void linear(const float* in, size_t rows, const Linear& l, float* out, size_t threads,
                Finish finish) const;
    void attention(const Scratch& s, size_t batch, std::span<const float> mask, size_t seq_len,
                   float* ctx, float* scores, size_t threads) const;

    BertConfig config_;
    packed_matmul::Kernel kernel_ = packed_matmul::Kernel::None;
    std::shared_ptr<const tensor_set::TensorSet> weights_;
    const float* word_embeddings_ = nullptr;
    const float* position_embeddings_ = nullptr;
    const float* type_embeddings_ = nullptr;
    Norm embed_norm_;
    std::vector<Layer> layers_;
    std::vector<float> qkv_weights_;  // every layer's fused projection (unpacked only)
    std::vector<float> qkv_bias_;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace qvz::bert
