#pragma once
// A loaded sentence-embedding model as the encoders see it: its size, pooling
// rule and text prefix, the archetype set that projects its embeddings onto
// the Lo Shu cells, and the two embedding operations.
//
// The network and the tokenizer behind the embedding operations belong to
// the model runtime, which derives from `SentenceModel`; the hybrid encoder,
// the projection and the batch encoders only use this interface, so tests
// drive them with small fakes.
//
// Threading and lifetime: a model is built and completed (`set_archetypes`)
// by one thread, then shared as `std::shared_ptr<const SentenceModel>`; from
// then on only const members are called, from any number of threads at
// once, and implementations must allow concurrent forward passes. The last
// holder frees it (the encoder's idle release drops only its own reference).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvz::sentence_model {

// How token states become one vector: mask-weighted mean, or the first token.
enum class Pooling : uint8_t { Mean, CLS };
// "Mean" or "CLS".
std::string_view pooling_name(Pooling p);

// Tokens kept of each text by the encoding and batch paths.
inline constexpr size_t kMaxTokens = 512;

// Who embeds a single text. Users see the error texts of the two paths, and
// they name the failing steps differently: the ML encoding says "创建
// input_ids" and "BERT 前向", the search embedding "input_ids" and
// "forward".
enum class SingleTextUse : uint8_t { Encoding, Search };

// An embedding: `hidden_size` floats, not normalised.
using Embedding = std::vector<float>;
// Error texts are shown to users as they are.
template <class T>
using ModelResult = std::expected<T, std::string>;

class SentenceModel {
public:
    struct Config {
        size_t hidden_size = 0;
        Pooling pooling = Pooling::Mean;
        std::string text_prefix;  // "passage: " or empty
    };

    virtual ~SentenceModel() = default;
    SentenceModel(const SentenceModel&) = delete;
    SentenceModel& operator=(const SentenceModel&) = delete;

    size_t hidden_size() const { return config_.hidden_size; }
    Pooling pooling() const { return config_.pooling; }
    const std::string& text_prefix() const { return config_.text_prefix; }

    // Mean of the eight archetype embeddings, and the unit directions from it
    // to each archetype in trigram order. Empty until the loader sets them.
    const std::vector<float>& archetype_centre() const { return archetype_centre_; }
    const std::vector<std::vector<float>>& archetype_directions() const {
        return archetype_directions_;
    }
    // Called once by the loader, before the model is shared.
    void set_archetypes(std::vector<float> centre, std::vector<std::vector<float>> directions) {
        archetype_centre_ = std::move(centre);
        archetype_directions_ = std::move(directions);
    }

    // One text: `text_prefix` put in front, tokenised as the model's
    // tokenizer defines (special tokens included), at most `max_tokens`
    // tokens kept, one forward pass, pooled. `use` picks the step names of
    // the error texts.
    virtual ModelResult<Embedding> embed(std::string_view text, size_t max_tokens,
                                         SingleTextUse use) const = 0;
    // Several texts in one padded forward pass, at most `kMaxTokens` tokens
    // each; one embedding per text in input order. The first failing text
    // fails the call. An empty list gives an empty list.
    virtual ModelResult<std::vector<Embedding>> embed_batch(
        std::span<const std::string> texts) const = 0;

protected:
    explicit SentenceModel(Config config) : config_(std::move(config)) {}

private:
    Config config_;
    std::vector<float> archetype_centre_;
    std::vector<std::vector<float>> archetype_directions_;
};

// True for "<org>/<name>", each part starting with an ASCII letter or digit
// and holding only ASCII letters, digits, '.', '_' and '-'. An id must pass
// before it becomes part of a path or a URL, so that a configured id cannot
// lead outside the models folders.
bool is_valid_model_id(std::string_view id);

// The id with every "/" replaced by "--" (the on-disk folder name).
std::string model_dir_name(std::string_view id);

}  // namespace qvz::sentence_model
