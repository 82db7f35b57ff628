#include "recall/recall_rules.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>

#include "store/candidate_index.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "model/compute_pool.hpp"

namespace qvz::memory_store {

namespace {

// CJK terms and short terms match as plain substrings. Asked for every
// memory and term of a recall, so it walks the bytes without allocating.
bool plain_match_rule(std::string_view term) {
    size_t chars = 0;
    bool cjk = false;
    for (size_t i = 0; i < term.size();) {
        const auto b = static_cast<unsigned char>(term[i]);
        size_t len = 1;
        char32_t c = b;
        if (b >= 0xF0 && i + 3 < term.size()) {
            len = 4;
            c = (b & 0x07u) << 18 | (static_cast<unsigned char>(term[i + 1]) & 0x3Fu) << 12 |
                (static_cast<unsigned char>(term[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(term[i + 3]) & 0x3Fu);
        } else if (b >= 0xE0 && i + 2 < term.size()) {
            len = 3;
            c = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(term[i + 1]) & 0x3Fu) << 6 |
                (static_cast<unsigned char>(term[i + 2]) & 0x3Fu);
        } else if (b >= 0xC0 && i + 1 < term.size()) {
            len = 2;
            c = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(term[i + 1]) & 0x3Fu);
        }
        ++chars;
        cjk = cjk || (len > 1 && is_cjk_ideograph(c));
        i += len;
    }
    return chars < 3 || cjk;
}

// A match starting at `pos` is word-bounded when neither neighbour byte is an
// ASCII letter (a neighbour byte of a multi-byte character never is).
bool word_bounded(std::string_view text, size_t pos, size_t len) {
    if (pos > 0 && is_ascii_letter(text[pos - 1])) return false;
    if (pos + len < text.size() && is_ascii_letter(text[pos + len])) return false;
    return true;
}

std::atomic<uint64_t> g_last_recall_activity_ms{0};

}  // namespace

namespace {

// Up to this length a term is searched with `find_from`, whose worst
// case (a mismatch on the term's last bytes at every position) costs
// the text times the term: bounded by this constant, linear in the text.
// Longer terms take the prefix-function search, linear whatever the term.
constexpr size_t kShortTerm = 64;

// The first start at or after `from` of the non-empty `term` in `text`.
// The library's find stops at every byte equal to the term's first (in
// text of one script, every few bytes: a CJK term's lead byte is shared by
// thousands of characters); here sixteen starts are tested at once against
// the term's first and last bytes, and only starts passing both are
// compared. Passes over the texts for posting lists spend most of their
// time here.
size_t find_from(std::string_view text, std::string_view term, size_t from) {
    const size_t m = term.size();
    if (from > text.size() || text.size() - from < m) return std::string_view::npos;
    const char* s = text.data();
    const char* t = term.data();
    const size_t ends = text.size() - m + 1;  // starts lie in [from, ends)
    auto inner_equal = [&](size_t at) { return m <= 2 || std::memcmp(s + at + 1, t + 1, m - 2) == 0; };
#if defined(__SSE2__)
    if (ends - from >= 16) {
        const __m128i first = _mm_set1_epi8(t[0]);
        const __m128i last = _mm_set1_epi8(t[m - 1]);
        // The starts [at + skip, at + 16) whose first and last bytes match.
        auto block = [&](size_t at, unsigned skip) -> size_t {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + m - 1));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                                _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last)))) &
                            (0xFFFFu << skip);
            for (; mask != 0; mask &= mask - 1) {
                const size_t at_k = at + static_cast<size_t>(std::countr_zero(mask));
                if (inner_equal(at_k)) return at_k;
            }
            return std::string_view::npos;
        };
        size_t at = from;
        for (; at + 16 <= ends; at += 16)
            if (const size_t found = block(at, 0); found != std::string_view::npos) return found;
        // The last starts: one more block ending at `ends`, less the starts
        // already tested.
        return at < ends ? block(ends - 16, static_cast<unsigned>(at - (ends - 16))) : std::string_view::npos;
    }
#endif
    for (size_t at = from; at < ends; ++at)
        if (s[at] == t[0] && s[at + m - 1] == t[m - 1] && inner_equal(at)) return at;
    return std::string_view::npos;
}

// Calls `on(start)` for each occurrence of `term` in `text`, left to right,
// until it returns true. `overlapping`: the search resumes one byte after
// each start; otherwise after each occurrence's end. False when `on` ended
// the walk.
template <class F>
void each_occurrence(std::string_view text, std::string_view term, bool overlapping, F&& on) {
    if (term.empty() || term.size() > text.size()) return;
    if (term.size() <= kShortTerm) {
        const size_t step = overlapping ? 1 : term.size();
        for (size_t pos = find_from(text, term, 0); pos != std::string_view::npos;
             pos = find_from(text, term, pos + step))
            if (on(pos)) return;
        return;
    }
    const size_t m = term.size();
    std::vector<uint32_t> pi(m, 0);
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && term[i] != term[k]) k = pi[k - 1];
        if (term[i] == term[k]) ++k;
        pi[i] = static_cast<uint32_t>(k);
    }
    for (size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != term[k]) k = pi[k - 1];
        if (text[i] == term[k]) ++k;
        if (k == m) {
            if (on(i + 1 - m)) return;
            k = overlapping ? pi[m - 1] : 0;
        }
    }
}

constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

uint64_t count_term_occurrences(std::string_view text, std::string_view term) {
    if (term.empty() || term.size() > text.size()) return 0;
    uint64_t n = 0;
    if (plain_match_rule(term)) {
        each_occurrence(text, term, false, [&](size_t) { return ++n, false; });
        return n;
    }
    // The term starts with a lead byte, so resuming one byte later is
    // resuming one character later.
    each_occurrence(text, term, true, [&](size_t pos) {
        if (word_bounded(text, pos, term.size())) ++n;
        return false;
    });
    return n;
}

bool term_occurs(std::string_view text, std::string_view term) {
    if (term.empty() || term.size() > text.size()) return false;
    if (plain_match_rule(term)) return contains_text(text, term);
    bool found = false;
    each_occurrence(text, term, true, [&](size_t pos) { return found = word_bounded(text, pos, term.size()); });
    return found;
}

bool implied_by_text(std::string_view outer, std::string_view term) {
    if (term.empty() || term.size() > outer.size()) return false;
    if (plain_match_rule(term)) return contains_text(outer, term);
    bool found = false;
    each_occurrence(outer, term, true, [&](size_t pos) {
        return found = pos > 0 && pos + term.size() < outer.size() && word_bounded(outer, pos, term.size());
    });
    return found;
}

bool contains_text(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    bool found = false;
    each_occurrence(text, needle, false, [&](size_t) { return found = true; });
    return found;
}

// --- TermMatcher ----------------------------------------------------------------

namespace {

// Up to this many distinct terms each is searched on its own (after the
// byte-pair test, which rules most texts out without reading them): the
// terms of an ordinary query. Above it the automaton makes one pass.
constexpr size_t kDirectTerms = 16;

// How many bytes of one text the automaton reads between two looks at the
// stop test.
constexpr size_t kStopStride = 1 << 16;

// The most cells of the folded transition table (4 bytes each): the query
// of an ordinary note fills a few hundred thousand; a query of a very long
// text keeps the trie walk rather than take tens of megabytes per recall.
constexpr size_t kMaxStepCells = kMatcherTableCells;
// Folding writes each cell about once, a trie walk costs a few hash probes
// per byte more than a table read: a matcher folds once it has read about
// this fraction of its cell count in text.
constexpr size_t kFoldCellsPerByte = 8;

uint64_t edge_key(uint32_t node, unsigned char c) { return (static_cast<uint64_t>(node) << 8 | c) + 1; }
uint64_t edge_slot(uint64_t key, uint64_t mask) { return (key * 0x9E3779B97F4A7C15ull >> 20) & mask; }

}  // namespace

TermMatcher::TermMatcher(std::span<const std::string> terms) {
    std::unordered_map<std::string_view, uint32_t> seen;
    seen.reserve(terms.size());
    id_of_.reserve(terms.size());
    for (const std::string& t : terms) {
        auto [it, fresh] = seen.emplace(t, static_cast<uint32_t>(terms_.size()));
        if (fresh) terms_.push_back(t);
        id_of_.push_back(it->second);
    }
    position_start_.assign(terms_.size() + 1, 0);
    for (uint32_t id : id_of_) ++position_start_[id + 1];
    for (size_t i = 0; i < terms_.size(); ++i) position_start_[i + 1] += position_start_[i];
    positions_.resize(id_of_.size());
    std::vector<uint32_t> fill(position_start_.begin(), position_start_.end() - 1);
    for (size_t p = 0; p < id_of_.size(); ++p) positions_[fill[id_of_[p]]++] = static_cast<uint32_t>(p);
    plain_.reserve(terms_.size());
    for (std::string_view t : terms_) plain_.push_back(plain_match_rule(t));
    automaton_ = terms_.size() > kDirectTerms;
    if (automaton_) {
        build_automaton();
        counts_.assign(terms_.size(), 0);
        next_free_.assign(terms_.size(), 0);
    } else {
        masks_.reserve(terms_.size());
        for (std::string_view t : terms_) masks_.push_back(byte_pair_mask(t));
    }
}

std::span<const uint32_t> TermMatcher::positions_of(uint32_t id) const {
    return std::span<const uint32_t>(positions_).subspan(position_start_[id], position_start_[id + 1] - position_start_[id]);
}

uint32_t TermMatcher::child(uint32_t node, unsigned char c) const {
    if (node == 0) return root_next_[c];
    const uint64_t key = edge_key(node, c);
    for (uint64_t s = edge_slot(key, edge_mask_);; s = (s + 1) & edge_mask_) {
        if (edge_keys_[s] == key) return edge_to_[s];
        if (edge_keys_[s] == 0) return 0;
    }
}

void TermMatcher::add_edge(uint32_t node, unsigned char c, uint32_t to) {
    if (node == 0) {
        root_next_[c] = to;
        return;
    }
    const uint64_t key = edge_key(node, c);
    uint64_t s = edge_slot(key, edge_mask_);
    while (edge_keys_[s] != 0) s = (s + 1) & edge_mask_;
    edge_keys_[s] = key;
    edge_to_[s] = to;
}

void TermMatcher::build_automaton() {
    size_t bytes = 0;
    for (std::string_view t : terms_) bytes += t.size();
    size_t cap = 16;
    while (cap < 2 * bytes + 2) cap <<= 1;
    edge_keys_.assign(cap, 0);
    edge_to_.assign(cap, 0);
    edge_mask_ = cap - 1;
    fail_.assign(1, 0);
    out_.assign(1, kNone);
    dict_.assign(1, 0);
    depth_.assign(1, 0);
    // Each node's parent and the last byte of its path, for the pass below.
    std::vector<uint32_t> parent(1, 0);
    std::vector<unsigned char> byte_of(1, 0);
    for (uint32_t id = 0; id < terms_.size(); ++id) {
        const std::string_view t = terms_[id];
        if (t.empty()) continue;
        uint32_t node = 0;
        for (char ch : t) {
            const auto c = static_cast<unsigned char>(ch);
            uint32_t next = child(node, c);
            if (next == 0) {
                next = static_cast<uint32_t>(fail_.size());
                fail_.push_back(0);
                out_.push_back(kNone);
                dict_.push_back(0);
                depth_.push_back(depth_[node] + 1);
                parent.push_back(node);
                byte_of.push_back(c);
                add_edge(node, c, next);
            }
            node = next;
        }
        out_[node] = id;
    }
    // Failure links, shallow nodes first: a node's link is the longest
    // proper suffix of its path that is also a path of the trie, found from
    // its parent's link.
    const size_t nodes = fail_.size();
    std::vector<uint32_t> order(nodes);
    {
        std::vector<uint32_t> at_depth(terms_.empty() ? 2 : 2 + *std::max_element(depth_.begin(), depth_.end()), 0);
        for (uint32_t d : depth_) ++at_depth[d + 1];
        for (size_t d = 1; d < at_depth.size(); ++d) at_depth[d] += at_depth[d - 1];
        for (uint32_t v = 0; v < nodes; ++v) order[at_depth[depth_[v]]++] = v;
    }
    for (uint32_t v : order) {
        if (depth_[v] <= 1) continue;  // the root and its children link to the root
        const unsigned char c = byte_of[v];
        uint32_t f = fail_[parent[v]];
        uint32_t target = child(f, c);
        while (target == 0 && f != 0) {
            f = fail_[f];
            target = child(f, c);
        }
        fail_[v] = target;
        dict_[v] = out_[target] != kNone ? target : dict_[target];
    }
    report_.resize(nodes);
    for (uint32_t v = 0; v < nodes; ++v) report_[v] = out_[v] != kNone ? v : dict_[v];

    class_of_.fill(0);
    classes_ = 1;
    for (uint32_t v = 1; v < nodes; ++v)
        if (class_of_[byte_of[v]] == 0) class_of_[byte_of[v]] = static_cast<uint16_t>(classes_++);
    const size_t cells = nodes * classes_;
    if (cells > kMaxStepCells) return;
    fold_after_ = cells / kFoldCellsPerByte;
    fold_order_ = std::move(order);
    fold_parent_ = std::move(parent);
    fold_byte_ = std::move(byte_of);
}

void TermMatcher::fold() const {
    const size_t nodes = fail_.size();
    // A node's row is its failure link's row with its own edges laid over:
    // the link is shallower, so in depth order its row is already complete.
    std::vector<uint32_t> child_start(nodes + 1, 0);
    for (uint32_t v = 1; v < nodes; ++v) ++child_start[fold_parent_[v] + 1];
    for (size_t v = 0; v < nodes; ++v) child_start[v + 1] += child_start[v];
    std::vector<uint32_t> children(nodes - 1);
    {
        std::vector<uint32_t> fill(child_start.begin(), child_start.end() - 1);
        for (uint32_t v = 1; v < nodes; ++v) children[fill[fold_parent_[v]]++] = v;
    }
    step_.assign(nodes * classes_, 0);
    for (uint32_t v : fold_order_) {
        uint32_t* row = step_.data() + static_cast<size_t>(v) * classes_;
        if (v != 0) std::copy_n(step_.data() + static_cast<size_t>(fail_[v]) * classes_, classes_, row);
        for (uint32_t k = child_start[v]; k < child_start[v + 1]; ++k)
            row[class_of_[fold_byte_[children[k]]]] = children[k];
    }
    fold_order_ = {};
    fold_parent_ = {};
    fold_byte_ = {};
    const auto cell_of = [&](uint32_t next) { return (next << 1) | (report_[next] != 0 ? 1u : 0u); };
    if (nodes * 2 <= size_t{UINT16_MAX} + 1) {
        step16_.resize(step_.size());
        for (size_t k = 0; k < step_.size(); ++k) step16_[k] = static_cast<uint16_t>(cell_of(step_[k]));
        step_ = {};
    } else {
        for (uint32_t& cell : step_) cell = cell_of(cell);
    }
    folded_ = true;
}

template <class F>
bool TermMatcher::scan(std::string_view text, RecallStop* stop, F&& on) const {
    uint32_t node = 0;
    if (!folded_ && fold_after_ != SIZE_MAX) {
        if (text.size() < fold_after_) {
            fold_after_ -= text.size();
        } else {
            fold_after_ = SIZE_MAX;
            fold();
        }
    }
    if (folded_) {
        const size_t width = classes_;
        const auto walk = [&](const auto* step) {
            size_t row = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                if (stop && (i & (kStopStride - 1)) == kStopStride - 1 && stop->now()) return false;
                const uint32_t cell = step[row + class_of_[static_cast<unsigned char>(text[i])]];
                const uint32_t next = cell >> 1;
                row = static_cast<size_t>(next) * width;
                if (cell & 1)
                    for (uint32_t t = report_[next]; t != 0; t = dict_[t]) on(out_[t], i + 1 - depth_[t]);
            }
            return true;
        };
        return step16_.empty() ? walk(step_.data()) : walk(step16_.data());
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (stop && (i & (kStopStride - 1)) == kStopStride - 1 && stop->now()) return false;
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t next = child(node, c);
        while (next == 0 && node != 0) {
            node = fail_[node];
            next = child(node, c);
        }
        node = next;
        for (uint32_t t = out_[node] != kNone ? node : dict_[node]; t != 0; t = dict_[t])
            on(out_[t], i + 1 - depth_[t]);
    }
    return true;
}

bool TermMatcher::count(std::string_view text, const BytePairMask* pairs, std::vector<Hit>& out,
                        RecallStop* stop) const {
    out.clear();
    if (!automaton_) {
        for (uint32_t id = 0; id < terms_.size(); ++id) {
            if (pairs && !pairs->covers(masks_[id])) continue;
            if (const uint64_t c = count_term_occurrences(text, terms_[id]); c > 0) out.push_back({id, c});
        }
        return true;
    }
    const bool done = scan(text, stop, [&](uint32_t id, size_t start) { note_hit(text, id, start); });
    take_hits(out);
    return done;
}

void TermMatcher::note_hit(std::string_view text, uint32_t id, size_t start) const {
    const size_t len = terms_[id].size();
    if (counts_[id] == 0 && next_free_[id] == 0) touched_.push_back(id);
    if (plain_[id]) {
        // Non-overlapping, leftmost first: what a search that resumes
        // after each match finds.
        if (start < next_free_[id]) return;
        next_free_[id] = start + len;
        ++counts_[id];
    } else {
        // Touched even when not counted, so that its scratch is reset.
        next_free_[id] = 1;
        if (word_bounded(text, start, len)) ++counts_[id];
    }
}

void TermMatcher::take_hits(std::vector<Hit>& out) const {
    std::sort(touched_.begin(), touched_.end());
    for (uint32_t id : touched_) {
        if (counts_[id] > 0) out.push_back({id, counts_[id]});
        counts_[id] = 0;
        next_free_[id] = 0;
    }
    touched_.clear();
}

void TermMatcher::count_pair(std::string_view a, std::string_view b, std::vector<Hit>& out_a, std::vector<Hit>& out_b,
                             const BytePairMask* pairs_a, const BytePairMask* pairs_b) const {
    // Texts above 4 GiB would not fit the ends' positions.
    if (!automaton_ || !folded_ || a.size() > UINT32_MAX || b.size() > UINT32_MAX) {
        count(a, pairs_a, out_a);
        count(b, pairs_b, out_b);
        return;
    }
    ends_a_.clear();
    ends_b_.clear();
    const auto walk = [&](const auto* step) {
        const size_t width = classes_;
        size_t row_a = 0, row_b = 0;
        const size_t both = std::min(a.size(), b.size());
        const auto advance = [&](size_t& row, std::string_view text, size_t i, auto& ends) {
            const uint32_t cell = step[row + class_of_[static_cast<unsigned char>(text[i])]];
            row = static_cast<size_t>(cell >> 1) * width;
            if (cell & 1) ends.emplace_back(cell >> 1, static_cast<uint32_t>(i));
        };
        size_t i = 0;
        for (; i < both; ++i) {
            advance(row_a, a, i, ends_a_);
            advance(row_b, b, i, ends_b_);
        }
        for (size_t k = i; k < a.size(); ++k) advance(row_a, a, k, ends_a_);
        for (size_t k = i; k < b.size(); ++k) advance(row_b, b, k, ends_b_);
    };
    if (step16_.empty())
        walk(step_.data());
    else
        walk(step16_.data());
    const auto replay = [&](std::string_view text, const auto& ends, std::vector<Hit>& out) {
        out.clear();
        for (const auto& [node, end] : ends)
            for (uint32_t t = report_[node]; t != 0; t = dict_[t]) note_hit(text, out_[t], end + 1 - depth_[t]);
        take_hits(out);
    };
    replay(a, ends_a_, out_a);
    replay(b, ends_b_, out_b);
}

bool TermMatcher::count(const PositionedLowered& entry, std::string& scratch, std::vector<Hit>& out,
                        RecallStop* stop) const {
    if (!entry.folded()) return count(entry.kept(), &entry.pairs, out, stop);
    if (automaton_) return count(entry.text(scratch), &entry.pairs, out, stop);
    out.clear();
    std::string_view text;
    bool lowered = false;
    for (uint32_t id = 0; id < terms_.size(); ++id) {
        if (!entry.pairs.covers(masks_[id])) continue;
        if (!lowered) {
            text = entry.text(scratch);
            lowered = true;
        }
        if (const uint64_t c = count_term_occurrences(text, terms_[id]); c > 0) out.push_back({id, c});
    }
    return true;
}

void TermMatcher::contained(std::string_view text, std::vector<uint32_t>& out) const {
    out.clear();
    if (!automaton_) {
        for (uint32_t id = 0; id < terms_.size(); ++id)
            if (text.find(terms_[id]) != std::string_view::npos) out.push_back(id);
        return;
    }
    for (uint32_t id = 0; id < terms_.size(); ++id)
        if (terms_[id].empty()) out.push_back(id);
    scan(text, nullptr, [&](uint32_t id, size_t) {
        if (counts_[id] == 0) {
            counts_[id] = 1;
            out.push_back(id);
        }
    });
    for (uint32_t id : out) counts_[id] = 0;
    std::sort(out.begin(), out.end());
}

bool has_uppercase(std::string_view text) {
    for (char32_t c : text::decode_utf8(text)) {
        if (c >= U'A' && c <= U'Z') return true;
        if (c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) return true;
    }
    return false;
}

std::vector<std::string> first_active_ids(const ActiveList& active, size_t n) {
    std::vector<std::string> ids;
    const size_t k = std::min(n, active.size());
    ids.reserve(k);
    for (size_t i = 0; i < k; ++i) ids.push_back(active[i].memory_id);
    return ids;
}

std::unordered_map<std::string, float> activation_table(const ActiveList& active) {
    std::unordered_map<std::string, float> table;
    for (const auto& a : active) table.insert_or_assign(a.memory_id, a.activation);
    return table;
}

void LazyScoreOrder::extend(size_t p) {
    // Equal scores fall back to the position, which is what a stable sort
    // keeps; with that the order is total and a partial sort is exact.
    auto before = [](const Entry& a, const Entry& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an || bn) return an && bn ? a.second < b.second : bn;
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    };
    const size_t target = std::min(v_.size(), std::max({p + 1, 2 * done_, size_t{64}}));
    std::partial_sort(v_.begin() + static_cast<std::ptrdiff_t>(done_), v_.begin() + static_cast<std::ptrdiff_t>(target),
                      v_.end(), before);
    done_ = target;
}

bool expired_now(const Memory& m) {
    if (!m.ttl_days || *m.ttl_days == 0) return false;
    return memory_types::is_expired(m);
}

bool lifecycle_allows(const MemoryStore& store, const std::string& id) {
    auto guard = sync::rwlock_read_or_recover(store.lifecycle.lock);
    const auto& entries = store.lifecycle.value.entries;
    auto it = entries.find(id);
    return it == entries.end() || it->second.state == lifecycle::LifecycleState::Active;
}

float lifecycle_decay_factor(const MemoryStore& store, const std::string& id, uint64_t now_ms) {
    lifecycle::LifecycleEntry entry;
    {
        auto guard = sync::rwlock_read_or_recover(store.lifecycle.lock);
        const auto& entries = store.lifecycle.value.entries;
        auto it = entries.find(id);
        if (it == entries.end()) return 1.0f;
        entry = it->second;
    }
    float f = 1.0f;
    if (entry.last_hit_at_ms != 0 && entry.last_hit_at_ms < now_ms) {
        const double exponent = -static_cast<double>(now_ms - entry.last_hit_at_ms) / 86'400'000.0 / 30.0;
        f = std::pow(2.0f, static_cast<float>(exponent));
    }
    if (entry.state == lifecycle::LifecycleState::Suppressed) f *= 0.5f;
    return std::clamp(f, 0.2f, 1.0f);
}

void note_recall_activity(MemoryStore& store) {
    store.dao_counters.recalls_total.fetch_add(1);
    g_last_recall_activity_ms.store(datetime::now_unix_millis_u64());
}

uint64_t last_recall_activity_ms() { return g_last_recall_activity_ms.load(); }

bool state_bias_enabled() { return env::on_only_for_1("QVZ_STATE_BIAS"); }
bool lifecycle_decay_enabled() { return env::on_only_for_1("QVZ_LIFECYCLE_DECAY"); }
bool lifecycle_hits_enabled() { return env::on_only_for_1("QVZ_LIFECYCLE_HITS"); }

bool deep_semantic_gate_enabled() {
    auto v = env::get("QVZ_DEEP_SEMANTIC_GATE");
    if (!v) return true;
    return *v != "0" && *v != "false" && *v != "off";
}

namespace {
std::atomic<size_t> g_least_range_for_test{0};
}  // namespace

void set_least_range_for_test(size_t min_range) { g_least_range_for_test.store(min_range); }

void for_ranges(size_t n, size_t min_range, const std::function<void(size_t, size_t)>& fn) {
    // Read once: the library reads a system file on every call.
    static const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    if (const size_t least = g_least_range_for_test.load(std::memory_order_relaxed); least != 0) min_range = least;
    const size_t ranges = std::clamp<size_t>(n / std::max<size_t>(min_range, 1), 1, hardware);
    if (ranges == 1) {
        if (n > 0) fn(0, n);
        return;
    }
    compute_pool::parallel_for(ranges, ranges, [&](size_t r, size_t) { fn(n * r / ranges, n * (r + 1) / ranges); });
}

}  // namespace qvz::memory_store
