#pragma once
// The sentence model the server runs: a BERT encoder with its tokenizer,
// pooling rule and text prefix (`BertSentenceModel`), and the part of the
// model loading that finds the files (three local folders, else the model
// hub), reads them and builds the network (`load_network`). The archetypes
// and the self-test that complete a loaded model are the hybrid encoder's
// (`luoshu_encoder_ml::load_model` runs all steps).
//
// Threading: a built model is immutable apart from `set_archetypes` before
// it is shared; `embed` and `embed_batch` run concurrently on any number of
// threads, each with its own scratch memory.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/bert.hpp"
#include "model/sentence_model.hpp"
#include "model/tokenizer.hpp"

namespace qvz::bert_sentence_model {

using sentence_model::Embedding;
using sentence_model::ModelResult;
using sentence_model::Pooling;

class BertSentenceModel final : public sentence_model::SentenceModel {
public:
    BertSentenceModel(Config config, bert::BertModel network, tokenizer::Tokenizer tokenizer);

    ModelResult<Embedding> embed(std::string_view text, size_t max_tokens,
                                 sentence_model::SingleTextUse use) const override;
    ModelResult<std::vector<Embedding>> embed_batch(
        std::span<const std::string> texts) const override;

    const bert::BertModel& network() const { return network_; }
    const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }

    // Token ids and mask of one text with the prefix, at most `max_tokens`.
    ModelResult<tokenizer::Encoding> prepare(std::string_view text, size_t max_tokens) const;

private:
    bert::BertModel network_;
    tokenizer::Tokenizer tokenizer_;
    uint32_t pad_id_ = 0;
};

// Pooling and prefix of a model id, with the `QVZ_MODEL_POOLING` and
// `QVZ_MODEL_PREFIX_STYLE` overrides applied.
struct PoolingChoice {
    Pooling pooling = Pooling::Mean;
    std::string text_prefix;
};
PoolingChoice choose_pooling(std::string_view model_id);

// The first local folder holding the model's files: ./models/<dir>, then
// <executable's folder>/models/<dir>, then <home>/.kestrix-recall/models/<dir>.
std::optional<std::filesystem::path> find_local_model(std::string_view dir_name);

// Reads the model of `model_id` from a local folder, or else from the hub at
// the endpoint of HF_ENDPOINT, builds the network and applies the pooling
// and prefix rules. Errors are the texts users see. Prints progress lines.
ModelResult<std::unique_ptr<BertSentenceModel>> load_network(std::string_view model_id);

}  // namespace qvz::bert_sentence_model
