// The absorb and distill text paths over any transcript text, with and
// without declared items (a second part of the input, read as JSON).
#include "absorb/context_absorb.hpp"
#include "absorb/context_distill.hpp"
#include "base/json.hpp"
#include "fuzz_input.hpp"

extern "C" int QVZ_FUZZ_ENTRY(absorb)(const uint8_t* data, size_t size) {
    const auto parts = qvz::fuzz::parts(qvz::fuzz::as_text(data, size));
    const std::string_view text = parts[0];
    std::vector<qvz::context_absorb::DeclaredItem> items;
    bool items_given = false;
    if (parts.size() > 1)
        if (auto v = qvz::json::parse(parts[1]))
            if (auto read = qvz::context_absorb::read_declared_items(*v)) {
                items = std::move(*read);
                items_given = true;
            }
    (void)qvz::context_absorb::extract_candidates(text, items, 8, items_given);
    (void)qvz::context_distill::distill_text(text, qvz::context_distill::standard_options(8));
    (void)qvz::context_distill::strip_markdown_links(text);
    (void)qvz::context_absorb::compact_text(text);
    if (parts.size() > 1) (void)qvz::context_absorb::content_similarity(text, parts[1]);
    return 0;
}
