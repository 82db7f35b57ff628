/*
 * Keeps the parts of the folder consistent by deriving them from one vocabulary list and one
 * tensor list. A token's position in the vocabulary is its id in the tokenizer, and the
 * vocabulary's length gives both vocab_size and the rows of the word embedding matrix.
 * write_random_bert walks the tensor list twice in the same order, first to write shapes and byte
 * offsets into the header, then to generate the values. One generator state runs through all
 * tensors, so the seed, the sizes and the list order together decide the weights.
 */
#pragma once
// Writes small BERT model folders for tests and benchmarks: `config.json`,
// a WordPiece `tokenizer.json` and `model.safetensors` with deterministic
// pseudo-random f32 weights of any size.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace qvz::test {

// The sizes go into config.json and also shape the tensors. BERT splits the hidden vector evenly
// over the heads, so hidden should be a multiple of heads: 128 / 4 gives 32 per head.
struct RandomBertSpec {
    size_t hidden = 128;
    size_t layers = 2;
    size_t heads = 4;
    size_t intermediate = 256;
    size_t max_positions = 64;
    uint64_t seed = 1;
};

// Special tokens, then single letters and digits, then a few words and
// their continuations, so that any ASCII text tokenises without [UNK].
inline std::vector<std::string> random_bert_vocab() {
    // The tokenizer JSON writes ids 0 to 3 for the first four entries as literals, so these must
    // keep their places. With the defaults below the list has 5 + 52 + 20 + 16 = 93 entries.
    std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    for (char c = 'a'; c <= 'z'; ++c) {
        v.emplace_back(1, c);
        // The ## form continues a word, so "cab" without an entry of its own splits into c, ##a,
        // ##b. Lower case is enough because the normalizer lowercases first.
        v.push_back(std::string("##") + c);
    }
    for (char c = '0'; c <= '9'; ++c) {
        v.emplace_back(1, c);
        v.push_back(std::string("##") + c);
    }
    for (const char* p : {".", ",", "!", "?", ":", "-", "the", "memory", "agent", "code", "search",
                          "recall", "store", "data", "model", "test"}) {
        v.emplace_back(p);
    }
    return v;
}

inline void write_text_file(const std::filesystem::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

inline std::string read_text_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string random_bert_tokenizer_json() {
    const auto vocab = random_bert_vocab();
    std::string v;
    for (size_t i = 0; i < vocab.size(); ++i) {
        if (i) v += ",";
        // Tokens are inserted without JSON escaping, which holds as long as no entry contains a
        // quote or a backslash.
        v += "\"" + vocab[i] + "\":" + std::to_string(i);
    }
    return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)"
           R"({"id":0,"content":"[PAD]","special":true},{"id":1,"content":"[UNK]","special":true},)"
           R"({"id":2,"content":"[CLS]","special":true},{"id":3,"content":"[SEP]","special":true}],)"
           R"("normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,)"
           R"("strip_accents":null,"lowercase":true},"pre_tokenizer":{"type":"BertPreTokenizer"},)"
           R"("post_processor":{"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]},)"
           R"("model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
           R"("max_input_chars_per_word":100,"vocab":{)" +
           v + "}}}";
}

// Writes config.json, tokenizer.json and model.safetensors into `dir`.
inline void write_random_bert(const std::filesystem::path& dir, const RandomBertSpec& s) {
    std::filesystem::create_directories(dir);
    const size_t vocab = random_bert_vocab().size();
    write_text_file(dir / "config.json",
                    "{\"model_type\":\"bert\",\"vocab_size\":" + std::to_string(vocab) +
                        ",\"hidden_size\":" + std::to_string(s.hidden) +
                        ",\"num_hidden_layers\":" + std::to_string(s.layers) +
                        ",\"num_attention_heads\":" + std::to_string(s.heads) +
                        ",\"intermediate_size\":" + std::to_string(s.intermediate) +
                        ",\"max_position_embeddings\":" + std::to_string(s.max_positions) +
                        ",\"type_vocab_size\":2,\"hidden_act\":\"gelu\",\"layer_norm_eps\":1e-12}");
    write_text_file(dir / "tokenizer.json", random_bert_tokenizer_json());

    std::vector<std::pair<std::string, std::vector<size_t>>> tensors = {
        {"embeddings.word_embeddings.weight", {vocab, s.hidden}},
        {"embeddings.position_embeddings.weight", {s.max_positions, s.hidden}},
        {"embeddings.token_type_embeddings.weight", {2, s.hidden}},
        {"embeddings.LayerNorm.weight", {s.hidden}},
        {"embeddings.LayerNorm.bias", {s.hidden}}};
    for (size_t l = 0; l < s.layers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        // Weights have shape {out, in}, outputs first, and the bias has one value per output. The
        // first entry names std::tuple, which fixes the element type for the plain braces after
        // it.
        for (auto [name, out, in] :
             {std::tuple{"attention.self.query", s.hidden, s.hidden},
              {"attention.self.key", s.hidden, s.hidden},
              {"attention.self.value", s.hidden, s.hidden},
              {"attention.output.dense", s.hidden, s.hidden},
              {"intermediate.dense", s.intermediate, s.hidden},
              {"output.dense", s.hidden, s.intermediate}}) {
            tensors.push_back({p + name + ".weight", {out, in}});
            tensors.push_back({p + name + ".bias", {out}});
        }
        for (const char* n : {"attention.output.LayerNorm", "output.LayerNorm"}) {
            tensors.push_back({p + n + ".weight", {s.hidden}});
            tensors.push_back({p + n + ".bias", {s.hidden}});
        }
    }
    std::string header = "{";
    // Offsets count from the start of the data section, not of the file. By default the first
    // tensor spans 93 * 128 * 4 = 47616 bytes, so the second begins at 47616.
    size_t offset = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        size_t n = 1;
        std::string shape;
        for (size_t d : tensors[i].second) {
            n *= d;
            shape += (shape.empty() ? "" : ",") + std::to_string(d);
        }
        if (i) header += ",";
        header += "\"" + tensors[i].first + "\":{\"dtype\":\"F32\",\"shape\":[" + shape +
                  "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + n * 4) + "]}";
        offset += n * 4;
    }
    // Trailing spaces are legal JSON padding. They round the header up to a multiple of 8, so
    // after the 8-byte length the floats start on an 8-byte boundary.
    header += "}";
    while (header.size() % 8) header += ' ';
    std::ofstream out(dir / "model.safetensors", std::ios::binary | std::ios::trunc);
    const uint64_t len = header.size();
    // Emits the length lowest byte first whatever the host's byte order: 1008 is 0x3F0 and becomes
    // F0 03 and six zero bytes.
    for (int b = 0; b < 8; ++b) out.put(static_cast<char>((len >> (8 * b)) & 0xFF));
    out << header;
    uint64_t state = s.seed * 6364136223846793005ull + 1442695040888963407ull;
    for (const auto& [name, shape] : tensors) {
        size_t n = 1;
        for (size_t d : shape) n *= d;
        const bool norm_weight = name.ends_with("LayerNorm.weight");
        const bool bias = name.ends_with(".bias");
        const float scale = shape.size() == 2 ? 1.0f / std::sqrt(static_cast<float>(shape[1])) : 0.02f;
        std::vector<float> values(n);
        for (float& x : values) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top 24 bits fit a float exactly, so u lies in [-0.5, 0.5).
            const float u = static_cast<float>((state >> 40) & 0xFFFFFF) / 16777216.0f - 0.5f;
            // Norm weights fall around 1 (0.95 to 1.05) and biases within 0.01 of 0. Matrix values
            // stay within scale, which shrinks with the input width so that sums over many inputs
            // do not grow with it.
            x = norm_weight ? 1.0f + 0.1f * u : (bias ? 0.02f * u : 2.0f * scale * u);
        }
        // Enlarges the three embedding matrices; at hidden 128 their bound rises from about 0.088
        // to 1.77. Encoder tensors do not start with this prefix.
        if (name.find("embeddings.") == 0 && shape.size() == 2) {
            for (float& x : values) x *= 20.0f;
        }
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(values.size() * 4));
    }
}

}  // namespace qvz::test
