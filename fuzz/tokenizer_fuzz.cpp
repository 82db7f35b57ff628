// The text tokenizers: the terms and index keys of lexical recall, and a
// sentence model's tokenizer (the small test model's tokenizer.json).
#include <cstdlib>
#include <optional>

#include "model/tokenizer.hpp"
#include "fuzz_input.hpp"
#include "store/candidate_index.hpp"

namespace {

const qvz::tokenizer::Tokenizer* model_tokenizer() {
    static const std::optional<qvz::tokenizer::Tokenizer> t = []() -> std::optional<qvz::tokenizer::Tokenizer> {
        auto r = qvz::tokenizer::Tokenizer::from_file(QVZ_FUZZ_TOKENIZER_JSON);
        if (!r) std::abort();
        return std::move(*r);
    }();
    return &*t;
}

}  // namespace

extern "C" int QVZ_FUZZ_ENTRY(tokenizer)(const uint8_t* data, size_t size) {
    const std::string_view text = qvz::fuzz::as_text(data, size);
    const auto terms = qvz::memory_store::tokenize_terms(text);
    if (qvz::memory_store::count_terms(text) != terms.size()) __builtin_trap();
    (void)qvz::memory_store::derive_index_keys(text);
    (void)qvz::memory_store::char_bigram_set(text);
    (void)model_tokenizer()->encode(text);
    return 0;
}
