#include "model/tokenizer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace qvz::tokenizer {
namespace {

using Ids = std::vector<uint32_t>;

Ids ids_of(const Tokenizer& t, std::string_view text) {
    auto e = t.encode(text);
    EXPECT_TRUE(e) << text;
    return e ? e->ids : Ids{};
}

// A sentencepiece-style model: Metaspace words, Unigram pieces with scores,
// <s> ... </s> around the sequence.
constexpr const char* kUnigram = R"({
  "added_tokens": [{"id":0,"content":"<s>","special":true},{"id":2,"content":"</s>","special":true}],
  "normalizer": {"type":"Sequence","normalizers":[{"type":"NFKC"},
                 {"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "}]},
  "pre_tokenizer": {"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},
                    {"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true}]},
  "post_processor": {"type":"TemplateProcessing",
    "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
              {"SpecialToken":{"id":"</s>","type_id":0}}],
    "special_tokens":{"<s>":{"id":"<s>","ids":[0],"tokens":["<s>"]},
                      "</s>":{"id":"</s>","ids":[2],"tokens":["</s>"]}}},
  "model": {"type":"Unigram","unk_id":3,"vocab":[["<s>",0],["<pad>",0],["</s>",0],["<unk>",0],
    ["▁",-2],["▁hello",-3],["▁hell",-2],["o",-2.5],["▁world",-4],["▁wor",-1],["ld",-1],
    ["▁a",-2],["b",-2],["c",-2],["abc",-9],["passage",-5],[":",-3]]}
})";

TEST(TokenizerTest, UnigramPicksTheBestSegmentation) {
    auto t = Tokenizer::from_json(kUnigram);
    ASSERT_TRUE(t) << t.error().message;
    struct Case {
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        // ▁hello (-3) beats ▁hell + o (-4.5); ▁wor + ld (-2) beats ▁world (-4).
        {"hello world", {0, 5, 9, 10, 2}},
        // Full-width letters fold under NFKC; extra spaces collapse.
        {"ｈｅｌｌｏ   world", {0, 5, 9, 10, 2}},
        // ▁a b c (-6) beats ▁ abc (-11).
        {"abc", {0, 11, 12, 13, 2}},
        // Unknown characters in a row become one <unk>.
        {"hello zz", {0, 5, 4, 3, 2}},
        {"", {0, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids_of(*t, c.text), c.ids) << c.text;
    EXPECT_EQ(t->token_to_id("<pad>"), 1u);
    EXPECT_EQ(t->token_to_id("nope"), std::nullopt);
}

// Builds a sentencepiece character map: a double-array trie over the UTF-8
// bytes of each source (units: label in bits 0-7, leaf flag bit 8, offset
// from bit 10; a leaf's value unit has bit 31 set and sits at label 0 of
// its node), followed by the NUL-terminated replacement strings. Returned
// base64-encoded, as tokenizer files store it.
std::string build_charsmap(const std::vector<std::pair<std::string, std::string>>& rules) {
    struct Node {
        std::map<unsigned char, int> children;
        int value = -1;
    };
    std::vector<Node> nodes(1);
    std::string pool;
    for (const auto& [from, to] : rules) {
        int n = 0;
        for (unsigned char c : from) {
            auto it = nodes[n].children.find(c);
            if (it == nodes[n].children.end()) {
                nodes.emplace_back();
                it = nodes[n].children.emplace(c, int(nodes.size() - 1)).first;
            }
            n = it->second;
        }
        nodes[n].value = int(pool.size());
        pool += to;
        pool.push_back('\0');
    }
    std::vector<uint32_t> units(256, 0);
    std::vector<bool> used(256, false);
    used[0] = true;
    // Breadth-first: each node gets a free block of 256 slots for its children.
    std::vector<std::pair<int, uint32_t>> queue = {{0, 0}};  // node, its slot
    uint32_t next_block = 256;
    for (size_t q = 0; q < queue.size(); ++q) {
        const auto [n, slot] = queue[q];
        const uint32_t base = next_block;
        next_block += 256;
        units.resize(next_block, 0);
        used.resize(next_block, false);
        const uint32_t offset = slot ^ base;
        const uint32_t label = slot == 0 ? 0 : (units[slot] & 0xFF);
        units[slot] = (offset << 10) | (nodes[n].value >= 0 ? (1u << 8) : 0u) | label;
        if (nodes[n].value >= 0) units[base] = (1u << 31) | uint32_t(nodes[n].value);
        for (const auto& [c, child] : nodes[n].children) {
            units[base + c] = c;
            queue.push_back({child, base + c});
        }
    }
    std::string blob;
    auto put32 = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b) blob.push_back(char((v >> (8 * b)) & 0xFF));
    };
    put32(uint32_t(units.size() * 4));
    for (uint32_t u : units) put32(u);
    blob += pool;
    return qvz::text::base64_encode(blob);
}

TEST(TokenizerTest, PrecompiledCharsMapReplacesGraphemesAndCharacters) {
    const std::string map = build_charsmap({{"\xEF\xBC\xA1", "A"},            // fullwidth A
                                            {"\xEF\xAC\x81", "fi"},           // ligature fi
                                            {"e\xCC\x81", "\xC3\xA9"},        // e + acute -> é
                                            {"\xE3\x80\x80", " "}});          // ideographic space
    const std::string json = R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":")" + map +
                             R"("},"pre_tokenizer":{"type":"WhitespaceSplit"},
        "model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["Afi",-1],["X",-1],["\u00e9",-1],
                 ["e",-1],["\u0301",-1]]}})";
    auto t = Tokenizer::from_json(json);
    ASSERT_TRUE(t) << t.error().message;
    // "Ａﬁ" folds to "Afi"; the ideographic space splits words; the
    // decomposed é is one grapheme mapped whole.
    EXPECT_EQ(ids_of(*t, "\xEF\xBC\xA1\xEF\xAC\x81\xE3\x80\x80X e\xCC\x81"), (Ids{1, 2, 3}));
    // Characters without a rule pass unchanged.
    EXPECT_EQ(ids_of(*t, "e"), (Ids{4}));
}

TEST(TokenizerTest, RandomCharsMapTriesNeverReadOutOfBounds) {
    // The trie's offsets and pool indexes come from a downloaded file:
    // random units must neither crash nor read outside the blob.
    std::mt19937 rng(11);
    const std::string texts[] = {"abc", "\xEF\xBC\xA1\xEF\xAC\x81 e\xCC\x81", "\xE4\xBD\xA0\xE5\xA5\xBD x"};
    for (int round = 0; round < 200; ++round) {
        const size_t units = 1 + rng() % 300;
        std::string blob;
        auto put32 = [&](uint32_t v) {
            for (int b = 0; b < 4; ++b) blob.push_back(char((v >> (8 * b)) & 0xFF));
        };
        put32(uint32_t(units * 4));
        for (size_t i = 0; i < units; ++i) {
            // Small offsets and byte labels, so that walks often go deep.
            const uint32_t u = (rng() % 2 ? rng() : (uint32_t(rng() % 512) << 10) |
                                                        (rng() % 2 << 8) | (rng() % 256));
            put32(u);
        }
        for (size_t i = rng() % 40; i > 0; --i) blob.push_back(char(rng() % 4 ? 'a' + rng() % 26 : 0));
        blob.resize(blob.size() / 3 * 3);  // whole groups: no padding
        const std::string b64 = qvz::text::base64_encode(blob);
        const std::string json = R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":")" +
                                 b64 + R"("},"pre_tokenizer":{"type":"WhitespaceSplit"},
            "model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["a",-1]]}})";
        auto t = Tokenizer::from_json(json);
        if (!t) continue;
        for (const std::string& text : texts) (void)t->encode(text);
    }
}

TEST(TokenizerTest, WordPieceWithSplitRegexTruncationAndPadding) {
    constexpr const char* json = R"({
      "truncation": {"max_length": 5, "direction": "Right", "strategy": "LongestFirst"},
      "padding": {"strategy": {"Fixed": 6}, "direction": "Right", "pad_id": 0, "pad_type_id": 0,
                  "pad_token": "[PAD]"},
      "normalizer": {"type":"Lowercase"},
      "pre_tokenizer": {"type":"Split","pattern":{"Regex":"[0-9]+|[a-z]+"},
                        "behavior":"Isolated","invert":false},
      "post_processor": {"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]},
      "model": {"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",
                "vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"ab":4,"##c":5,"12":6,"-":7}}
    })";
    auto t = Tokenizer::from_json(json);
    ASSERT_TRUE(t) << t.error().message;
    auto e = t->encode("AB-12");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ids, (Ids{2, 4, 7, 6, 3, 0}));
    EXPECT_EQ(e->attention_mask, (Ids{1, 1, 1, 1, 1, 0}));
    // Five tokens at most: three of the text between [CLS] and [SEP].
    EXPECT_EQ(t->encode("abc-12-12")->ids, (Ids{2, 4, 5, 7, 3, 0}));
    // A word with no vocabulary cover is one [UNK].
    EXPECT_EQ(t->encode("xyz")->ids, (Ids{2, 1, 3, 0, 0, 0}));
}

TEST(TokenizerTest, RefusesUnknownPiecesAndBadFiles) {
    const char* bad[] = {
        "not json",
        "[]",
        R"({"model":{"type":"BPE","vocab":{},"merges":[]}})",
        R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}}})",
        R"({"normalizer":{"type":"Magic"},"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
        R"({"pre_tokenizer":{"type":"ByteLevel"},"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
        R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(["},"behavior":"Isolated"},
            "model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
        R"({"model":{"type":"Unigram","unk_id":9,"vocab":[["a",0]]}})",
        R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"!!!"},
            "model":{"type":"Unigram","vocab":[["a",0]]}})",
        R"({"padding":{"strategy":{"Fixed":1000000000000}},
            "model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
    };
    for (const char* json : bad) EXPECT_FALSE(Tokenizer::from_json(json)) << json;
    auto ok = Tokenizer::from_json(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"a":1}}})");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->encode("\xff\xfe"));
}

}  // namespace
}  // namespace qvz::tokenizer
