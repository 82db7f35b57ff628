#pragma once
// Conversation distillation: proposes memory items from a conversation
// (plain lines, or a transcript of one JSON object per line) by fixed cue
// lists, never by a model: error excerpts, labelled lines ("决策：…") and
// sentences whose cues mark a decision, rule, preference, prohibition or
// conclusion. The distill endpoint shows the proposals; absorption falls
// back to them for text without declared lines.
//
// Threading: pure functions, no lock, no file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvz::context_distill {

struct DistillOptions {
    uint64_t max_items = 40;
    uint64_t min_chars = 6;
    uint64_t max_chars = 300;
    uint64_t max_error_blocks = 10;
    float min_score = 2.0f;
};

// One proposed memory; also the candidate record of absorption.
struct DistilledItem {
    std::string content;
    std::string memory_type;
    std::vector<std::string> tags;
    uint8_t importance = 0;
    std::pair<uint64_t, uint64_t> source_turns{0, 0};
    bool operator==(const DistilledItem&) const = default;
};

// The options both callers pass, with their own item limit.
DistillOptions standard_options(uint64_t max_items);

// The items of `text`, errors first, then turn by turn; when there are more
// than `max_items`, the best-scored ones in their original order.
std::vector<DistilledItem> distill_text(std::string_view text, const DistillOptions& options);

// `text` without its markdown links ("[label](target)" removed whole).
std::string strip_markdown_links(std::string_view text);

}  // namespace qvz::context_distill
