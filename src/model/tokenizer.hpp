#pragma once
// Reader and runner of `tokenizer.json` files as sentence models ship them:
// added (special) tokens, normalizers (BertNormalizer, Precompiled, NFC/NFD/
// NFKC/NFKD, Lowercase, StripAccents, Strip, Replace, Prepend, Sequence),
// pre-tokenizers (BertPreTokenizer, Whitespace, WhitespaceSplit, Metaspace,
// Split, Punctuation, Digits, Sequence), the WordPiece and Unigram models,
// the TemplateProcessing, BertProcessing and RobertaProcessing
// post-processors, and the file's truncation and padding settings. Pieces
// outside this list are refused when the file is read, so a model is never
// run with a tokenizer that silently differs from its own.
//
// Threading: a built `Tokenizer` is immutable; `encode` may run on many
// threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qvz::tokenizer {

struct Encoding {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> type_ids;
    std::vector<uint32_t> attention_mask;  // 1 real token, 0 padding
};

class Tokenizer {
public:
    static Result<Tokenizer> from_file(const std::filesystem::path& path);
    static Result<Tokenizer> from_json(std::string_view json_text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;
    ~Tokenizer();

    // One text with the file's special tokens, truncation and padding.
    // Fails only on text that is not valid UTF-8.
    Result<Encoding> encode(std::string_view text) const;
    std::optional<uint32_t> token_to_id(std::string_view token) const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvz::tokenizer
