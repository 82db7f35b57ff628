#include "recall/recall_associations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "recall/recall_rules.hpp"

namespace qvz::memory_store {

namespace {

bool is_stop_char(char32_t c) {
    switch (c) {
        case U'的': case U'是': case U'了': case U'在': case U'和': case U'有': case U'就': case U'不':
            return true;
        default:
            return false;
    }
}

bool is_word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

using Seconds = std::chrono::duration<double>;

// Each term of `content_term_set`, as often as the text holds it.
template <class Emit>
void for_each_term(std::string_view text, Emit&& emit) {
    const std::u32string chars = text::decode_utf8(text::to_lower(text));
    std::string word;
    auto end_word = [&] {
        if (word.size() >= 2) emit(std::string_view(word));
        word.clear();
    };
    std::u32string wide;
    for (char32_t c : chars) {
        if (is_word_char(c)) {
            word.push_back(static_cast<char>(c));
        } else {
            end_word();
        }
        if (c >= 0x80 && !text::is_whitespace(c)) wide.push_back(c);
    }
    end_word();
    std::string pair;
    for (size_t i = 0; i + 1 < wide.size(); ++i) {
        if (is_stop_char(wide[i]) || is_stop_char(wide[i + 1])) continue;
        pair.clear();
        text::append_utf8(pair, wide[i]);
        text::append_utf8(pair, wide[i + 1]);
        emit(std::string_view(pair));
    }
}

// Characters whose lower case is themselves, whatever their context: the
// CJK blocks, general punctuation and full-width punctuation and digits.
// A text of these and ASCII lowers byte by byte.
bool lowers_to_itself(char32_t c) {
    return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0x2000 && c <= 0x206F) || (c >= 0xFF01 && c <= 0xFF20);
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// `h` carried on over the UTF-8 bytes of `c` (a decoded character, so a
// scalar value), as `text::fnv1a64` reads them.
uint64_t fnv_extend(uint64_t h, char32_t c) {
    auto byte = [&h](uint32_t b) { h = (h ^ (b & 0xFF)) * kFnvPrime; };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
    return h;
}

}  // namespace

// Groups can hold hundreds of rows whose previews are all compared with the
// seed, and hashes compare without string allocations (two terms sharing a
// hash is a 2^-64 event). A walk's first explorations make these for
// thousands of previews, so the terms of `for_each_term` are hashed as they
// are found rather than built as strings, and text that only ASCII letters
// change when lowered (English and Chinese notes) is lowered here rather
// than through the case mapping.
std::vector<uint64_t> content_term_hashes(std::string_view text) {
    std::u32string chars = text::decode_utf8(text);
    for (char32_t& c : chars) {
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        } else if (!lowers_to_itself(c)) {
            chars = text::decode_utf8(text::to_lower(text));
            break;
        }
    }
    std::vector<uint64_t> out;
    out.reserve(chars.size());
    uint64_t word = kFnvBasis;
    size_t word_len = 0;
    // The last character that takes part in pairs, and the hash of its bytes.
    char32_t prev = 0;
    uint64_t prev_hash = 0;
    bool has_prev = false;
    for (char32_t c : chars) {
        if (is_word_char(c)) {
            word = fnv_extend(word, c);
            ++word_len;
        } else {
            if (word_len >= 2) out.push_back(word);
            word = kFnvBasis;
            word_len = 0;
        }
        if (c >= 0x80 && !text::is_whitespace(c)) {
            if (has_prev && !is_stop_char(prev) && !is_stop_char(c)) out.push_back(fnv_extend(prev_hash, c));
            prev = c;
            prev_hash = fnv_extend(kFnvBasis, c);
            has_prev = true;
        }
    }
    if (word_len >= 2) out.push_back(word);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

std::vector<uint64_t> term_hashes(std::string_view text) { return content_term_hashes(text); }

// A base's term numbers as an open-addressed set: a relation group compares
// thousands of previews with the same base, and a probe per preview term
// costs less than a merge through both sorted lists. Most preview terms are
// not in the base: a bit per few slots, taken from other bits of the
// number's mix than the slot, turns nearly all of them away before the
// probe's loop.
class BaseTerms {
public:
    explicit BaseTerms(const std::vector<uint32_t>& base) : size_(base.size()) {
        size_t cap = 16;
        while (cap < base.size() * 2) cap *= 2;
        slots_.assign(cap, kEmpty);
        mask_ = cap - 1;
        // About 32 bits per term: a term not in the base passes the filter
        // about once in 32.
        size_t bits = 512;
        while (bits < base.size() * 32) bits *= 2;
        filter_.assign(bits / 64, 0);
        filter_mask_ = bits - 1;
        for (uint64_t h : base) {
            if (h == kEmpty) {
                has_empty_value_ = true;
                continue;
            }
            const size_t b = filter_bit(h);
            filter_[b >> 6] |= uint64_t{1} << (b & 63);
            size_t i = slot_of(h);
            while (slots_[i] != kEmpty && slots_[i] != h) i = (i + 1) & mask_;
            slots_[i] = h;
        }
    }
    bool contains(uint64_t h) const {
        if (h == kEmpty) return has_empty_value_;
        const size_t b = filter_bit(h);
        if (!(filter_[b >> 6] >> (b & 63) & 1)) return false;
        for (size_t i = slot_of(h); slots_[i] != kEmpty; i = (i + 1) & mask_)
            if (slots_[i] == h) return true;
        return false;
    }
    // |base ∩ other| / |base ∪ other| for a list without repeats; 0 when
    // either is empty.
    float jaccard(std::span<const uint32_t> other) const {
        if (size_ == 0 || other.empty()) return 0.0f;
        size_t common = 0;
        for (uint32_t h : other) common += contains(h);
        return static_cast<float>(common) / static_cast<float>(size_ + other.size() - common);
    }
    // `jaccard(other)`, or nothing once the terms in common counted so far
    // put it above `limit` (or at it, with `limit_taken`). A share of the
    // common terms found so far is at most the final share (it grows with
    // each one found, and float division keeps that order), so a list left
    // early is known to be out.
    std::optional<float> jaccard_unless_above(std::span<const uint32_t> other, float limit,
                                              bool limit_taken) const {
        auto out_at = [&](size_t common) {
            const float lower = size_ == 0 || other.empty()
                                    ? 0.0f
                                    : static_cast<float>(common) / static_cast<float>(size_ + other.size() - common);
            return lower > limit || (lower == limit && limit_taken);
        };
        if (out_at(0)) return std::nullopt;
        if (size_ == 0 || other.empty()) return 0.0f;
        size_t common = 0;
        for (uint32_t h : other)
            if (contains(h) && out_at(++common)) return std::nullopt;
        return static_cast<float>(common) / static_cast<float>(size_ + other.size() - common);
    }

private:
    static constexpr uint64_t kEmpty = 0;
    size_t slot_of(uint64_t h) const { return static_cast<size_t>((h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull >> 7) & mask_; }
    size_t filter_bit(uint64_t h) const { return static_cast<size_t>(h * 0xC2B2AE3D27D4EB4Full >> 40) & filter_mask_; }
    size_t size_;
    size_t mask_ = 0;
    std::vector<uint64_t> slots_;
    std::vector<uint64_t> filter_;
    size_t filter_mask_ = 0;
    bool has_empty_value_ = false;
};

// The terms of a base (hashes, without repeats) as the tables number them,
// every one numbered: a list kept later numbers its terms the same way, so
// a term the base shares with it is found whenever the list was made.
std::vector<uint32_t> numbered_base(const AutoAssocTables& tables, const std::vector<uint64_t>& base) {
    std::vector<uint32_t> out(base.size());
    auto g = sync::mutex_lock_or_recover(tables.previews->lock);
    for (size_t k = 0; k < base.size(); ++k) out[k] = tables.previews->numbers.number(base[k]);
    return out;
}

// The terms of a text compared without being kept: a term the tables have
// not numbered is in no base, and stands as `TermNumbers::kNone`.
std::vector<uint32_t> numbered_terms(const AutoAssocTables& tables, std::string_view text) {
    const std::vector<uint64_t> hashes = term_hashes(text);
    std::vector<uint32_t> out(hashes.size());
    auto g = sync::mutex_lock_or_recover(tables.previews->lock);
    for (size_t k = 0; k < hashes.size(); ++k) out[k] = tables.previews->numbers.find(hashes[k]);
    return out;
}

// Fewest previews a thread hashes in `preview_terms_at`.
constexpr size_t kPreviewRange = 256;

// The preview terms of memory positions, from the tables' cache (a null
// `data` where a position has none: its caller makes the terms itself);
// the missing ones are made outside its lock and kept for later calls. A
// slot once filled is never replaced and its chunk never moves, so the
// lists live as long as the tables.
std::vector<AutoAssocTables::PreviewTerms> preview_terms_at(const AutoAssocTables& tables, const MemoryList& memories,
                                                            const std::vector<size_t>& positions) {
    std::vector<AutoAssocTables::PreviewTerms> out(positions.size());
    std::vector<size_t> missing;
    // A position beyond the tables has no slot.
    const size_t slots = tables.members().size();
    {
        auto g = sync::mutex_lock_or_recover(tables.previews->lock);
        const size_t held = tables.preview_terms.size();
        // The slots of a group's rows lie all over the table.
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < std::min(kAhead, positions.size()); ++i)
            if (positions[i] < held) __builtin_prefetch(&tables.preview_terms[positions[i]]);
        for (size_t i = 0; i < positions.size(); ++i) {
            if (i + kAhead < positions.size() && positions[i + kAhead] < held)
                __builtin_prefetch(&tables.preview_terms[positions[i + kAhead]]);
            if (positions[i] < held) out[i] = tables.preview_terms[positions[i]];
            if (!out[i].data && positions[i] < slots) missing.push_back(i);
        }
    }
    if (missing.empty()) return out;
    // The first walk through a large group hashes thousands of previews:
    // the cores share them, and only the numbering below is in turn.
    std::vector<std::vector<uint64_t>> made(missing.size());
    for_ranges(missing.size(), kPreviewRange, [&](size_t begin, size_t end) {
        for (size_t j = begin; j < end; ++j)
            made[j] = term_hashes(preview_chars(memories[positions[missing[j]]]->content, 120));
    });
    auto g = sync::mutex_lock_or_recover(tables.previews->lock);
    tables.make_preview_slots();
    for (size_t j = 0; j < missing.size(); ++j) {
        auto& slot = tables.preview_terms[positions[missing[j]]];
        if (!slot.data) slot = tables.keep_preview_terms(made[j]);
        out[missing[j]] = slot;
    }
    return out;
}

// Some rows of a relation list ordered by the similarity of their previews
// to a base text, least similar first (the rows most different in wording
// are the ones recall could not have found by itself), ties in derivation
// order. A group can hold thousands of rows while a walk reads a few ranks:
// no similarity is below 0, so as long as rows sharing no term with the
// base turn up, the first ranks are those rows in derivation order, and the
// rows are compared in that order only as far as the rank read needs. A rank
// beyond them compares every row and sorts the order as far as it is read.
// `rel`, `tables` and `memories` must outlive the order.
class DissimilarOrder {
public:
    DissimilarOrder(const RecordRelations& rel, std::vector<uint32_t> rows, const std::vector<uint64_t>& base,
                    const AutoAssocTables& tables, const MemoryList& memories)
        : rel_(&rel), tables_(&tables), memories_(&memories), rows_(std::move(rows)),
          base_set_(numbered_base(tables, base)),
          ascending_(std::adjacent_find(rows_.begin(), rows_.end(), std::greater_equal<>()) == rows_.end()) {
        sim_.reserve(rows_.size());
    }
    size_t size() const { return rows_.size(); }
    // The row (index into the relation list) at `rank`, < size().
    uint32_t at(size_t rank) {
        if (keyed_.empty()) {
            if (ascending_) {
                while (zeros_.size() <= rank && sim_.size() < rows_.size()) compare_more();
                if (rank < zeros_.size()) return zeros_[rank];
            }
            while (sim_.size() < rows_.size()) compare_more();
            keyed_.reserve(rows_.size());
            for (size_t k = 0; k < rows_.size(); ++k) keyed_.emplace_back(sim_[k], rows_[k]);
        }
        if (rank >= sorted_) {
            // Similarities are finite ratios and the row indexes differ, so
            // the pair order is strict and total: the stable order.
            const size_t end = std::min(keyed_.size(), std::max({rank + 1, sorted_ * 2, size_t{8}}));
            std::partial_sort(keyed_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                              keyed_.begin() + static_cast<std::ptrdiff_t>(end), keyed_.end());
            sorted_ = end;
        }
        return keyed_[rank].second;
    }

private:
    // The next rows' similarities, a batch at a time (each batch takes the
    // tables' cache lock once); the batches grow so that a long order is
    // compared in a few of them.
    void compare_more() {
        const size_t from = sim_.size();
        const size_t to = std::min(rows_.size(), from + std::max<size_t>(32, from));
        std::vector<size_t> positions;
        std::vector<size_t> cached;  // index into `rows_` of each position
        for (size_t k = from; k < to; ++k)
            if (auto p = rel_->preview_position(rows_[k])) {
                positions.push_back(*p);
                cached.push_back(k);
            }
        const auto terms = preview_terms_at(*tables_, *memories_, positions);
        size_t next_cached = 0;
        for (size_t k = from; k < to; ++k) {
            float s;
            if (next_cached < cached.size() && cached[next_cached] == k && terms[next_cached].data)
                s = base_set_.jaccard(terms[next_cached].terms());
            else
                s = base_set_.jaccard(numbered_terms(*tables_, rel_->preview(rows_[k])));
            if (next_cached < cached.size() && cached[next_cached] == k) ++next_cached;
            sim_.push_back(s);
            if (s == 0.0f) zeros_.push_back(rows_[k]);
        }
    }

    const RecordRelations* rel_;
    const AutoAssocTables* tables_;
    const MemoryList* memories_;
    std::vector<uint32_t> rows_;
    BaseTerms base_set_;
    // Zero-similarity rows are the first ranks only when derivation order
    // is ascending row order, as the pair order breaks ties by row.
    bool ascending_;
    std::vector<float> sim_;       // of rows_[0..size)
    std::vector<uint32_t> zeros_;  // rows of similarity 0 among them, in order
    std::vector<std::pair<float, uint32_t>> keyed_;
    size_t sorted_ = 0;
};

// The first `count` ranks of the dissimilar order of `rows` (see above)
// without working out the rest: rows are compared in derivation order while
// the `count` least similar so far are held, and a row is left as soon as
// its terms in common already rank it after all of them. With ascending
// rows, once `count` rows share nothing with the base no later row can
// come before them (ties go to the lower row), and the rest is not read.
std::vector<uint32_t> least_similar_head(const RecordRelations& rel, const std::vector<uint32_t>& rows,
                                         const std::vector<uint64_t>& base, const AutoAssocTables& tables,
                                         const MemoryList& memories, size_t count) {
    count = std::min(count, rows.size());
    if (count == 0) return {};
    const BaseTerms base_set(numbered_base(tables, base));
    const bool ascending = std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<>()) == rows.end();
    // A max-heap of (similarity, row): its front is the last rank held.
    std::vector<std::pair<float, uint32_t>> held;
    held.reserve(count + 1);
    std::vector<size_t> positions;
    std::vector<size_t> cached;
    for (size_t from = 0; from < rows.size();) {
        if (ascending && held.size() == count && held.front().first == 0.0f) break;
        const size_t to = std::min(rows.size(), from + std::max<size_t>(32, from));
        positions.clear();
        cached.clear();
        for (size_t k = from; k < to; ++k)
            if (auto p = rel.preview_position(rows[k])) {
                positions.push_back(*p);
                cached.push_back(k);
            }
        const auto terms = preview_terms_at(tables, memories, positions);
        // The lists lie wherever each was first made, so a long group reads
        // one cold line after another: ask for a few rows ahead of the one
        // compared.
        constexpr size_t kAhead = 8;
        for (size_t j = 0; j < std::min(kAhead, terms.size()); ++j) __builtin_prefetch(terms[j].data);
        size_t next_cached = 0;
        for (size_t k = from; k < to; ++k) {
            if (next_cached + kAhead < terms.size()) __builtin_prefetch(terms[next_cached + kAhead].data);
            const bool is_cached = next_cached < cached.size() && cached[next_cached] == k;
            std::optional<std::span<const uint32_t>> list;
            if (is_cached && terms[next_cached].data) list = terms[next_cached].terms();
            if (is_cached) ++next_cached;
            if (ascending && held.size() == count && held.front().first == 0.0f) break;
            std::vector<uint32_t> own;
            if (!list) {
                own = numbered_terms(tables, rel.preview(rows[k]));
                list = own;
            }
            const uint32_t row = rows[k];
            if (held.size() < count) {
                held.emplace_back(base_set.jaccard(*list), row);
                std::push_heap(held.begin(), held.end());
                continue;
            }
            const auto [limit, limit_row] = held.front();
            const auto s = base_set.jaccard_unless_above(*list, limit, !(row < limit_row));
            if (!s) continue;
            std::pop_heap(held.begin(), held.end());
            held.back() = {*s, row};
            std::push_heap(held.begin(), held.end());
        }
        from = to;
    }
    std::sort_heap(held.begin(), held.end());
    std::vector<uint32_t> out;
    out.reserve(held.size());
    for (const auto& [s, row] : held) out.push_back(row);
    return out;
}

// How many first ranks of an order the tables keep at most, and for how
// many orders. A walk reads its limit of ranks into a group (explore six,
// recall three) unless it skips rows it already took.
constexpr size_t kHeadRanks = 16;
constexpr size_t kMaxHeads = size_t{1} << 16;
// The order of all rows of an anchor, beside its kind groups.
constexpr uint8_t kAllRows = 0xff;

uint64_t head_key(size_t anchor_pos, uint8_t group) { return (static_cast<uint64_t>(anchor_pos) << 8) | group; }

// A dissimilar order as the walk reads it: its first ranks from the tables
// when an earlier call kept them, the order itself worked out only for a
// rank beyond them. The call that works an order out keeps its first
// ranks: the order depends on nothing but the tables' records.
//
// A head is made only as long as the walk's limit: the rows compared grow
// with the ranks asked (the comparison stops once that many rows share
// nothing with the base), and a first walk over a large store compares
// millions of them. A rank beyond a kept head makes the head again with
// the walk's limit, or with `kHeadRanks` past it, and replaces the shorter
// one: the first ranks of the order are the same whatever its length.
class HeldOrder {
public:
    HeldOrder(const AutoAssocTables& tables, uint64_t key, size_t first_ranks)
        : tables_(&tables), key_(key), first_ranks_(std::clamp<size_t>(first_ranks, 1, kHeadRanks)) {}
    // `make_head(n)` gives the first n ranks (`least_similar_head`), `make`
    // the whole DissimilarOrder; `make` is called at most once, `make_head`
    // at most twice.
    template <class MakeHead, class Make>
    uint32_t at(size_t rank, MakeHead&& make_head, Make&& make) {
        if (!looked_) {
            looked_ = true;
            {
                auto g = sync::mutex_lock_or_recover(tables_->dissimilar_heads_lock);
                if (auto it = tables_->dissimilar_heads.find(key_); it != tables_->dissimilar_heads.end())
                    head_ = it->second;
            }
            if (!head_) keep_head(make_head(first_ranks_));
        }
        // A rank at or beyond a head's end exists, so the head was cut there
        // (by this walk's limit, or a smaller one of an earlier walk).
        if (rank >= head_->size() && rank < kHeadRanks)
            keep_head(make_head(rank < first_ranks_ ? first_ranks_ : kHeadRanks));
        if (rank < head_->size()) return (*head_)[rank];
        if (!order_) order_.emplace(make());
        return order_->at(rank);
    }

private:
    const AutoAssocTables* tables_;
    uint64_t key_;
    size_t first_ranks_;
    bool looked_ = false;
    std::optional<std::vector<uint32_t>> head_;

    void keep_head(std::vector<uint32_t> head) {
        head_ = std::move(head);
        auto g = sync::mutex_lock_or_recover(tables_->dissimilar_heads_lock);
        if (auto it = tables_->dissimilar_heads.find(key_); it != tables_->dissimilar_heads.end()) {
            if (it->second.size() < head_->size()) it->second = *head_;
        } else if (tables_->dissimilar_heads.size() < kMaxHeads) {
            tables_->dissimilar_heads.emplace(key_, *head_);
        }
    }
    std::optional<DissimilarOrder> order_;
};

// One relation kind of a seed; its order is worked out when first read.
struct KindGroup {
    std::string_view kind;
    uint8_t code = 0;            // the rows' `RecordRelations::Kind`
    std::vector<uint32_t> rows;  // derivation order
    std::optional<HeldOrder> order;
};

struct SeedRecord {
    std::string id;
    size_t pos = 0;  // in the tables' list
    std::string preview;  // 60 characters
    const Memory* memory = nullptr;
    RecordRelations rel;
    std::vector<KindGroup> groups;  // by kind rank, then kind name
    std::optional<std::vector<uint64_t>> base;  // the seed's term hashes
};

std::vector<KindGroup> group_relations(const RecordRelations& rel) {
    std::vector<KindGroup> groups;
    // A kind's name follows from its code: rows are grouped by code, so a
    // row costs no comparison of names.
    std::array<uint8_t, 256> group_of;
    group_of.fill(0xff);
    for (size_t i = 0; i < rel.size(); ++i) {
        const auto code = static_cast<uint8_t>(rel.ref(i).kind);
        if (group_of[code] == 0xff) {
            group_of[code] = static_cast<uint8_t>(groups.size());
            groups.push_back(KindGroup{rel.relation(i), code, {}, std::nullopt});
        }
        groups[group_of[code]].rows.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const KindGroup& a, const KindGroup& b) {
        const uint32_t ra = relation_kind_rank(a.kind), rb = relation_kind_rank(b.kind);
        return ra != rb ? ra < rb : a.kind < b.kind;
    });
    return groups;
}

bool is_record_kind(std::string_view kind) {
    return kind == "same_event" || kind == "same_event_auto" || kind == "shared_entity" ||
           kind == "shared_artifact" || kind == "derived_from" || kind == "crystallized_into" ||
           kind == "evolved_from";
}

}  // namespace


uint32_t relation_kind_rank(std::string_view kind) {
    if (kind == "same_event") return 0;
    if (kind == "derived_from" || kind == "crystallized_into" || kind == "evolved_from") return 1;
    if (kind == "shared_entity") return 2;
    if (kind == "shared_artifact") return 3;
    if (kind == "same_event_auto") return 4;
    return 5;
}

std::optional<graph_store::EdgeType> relation_kind_from_name(std::string_view kind) {
    using graph_store::EdgeType;
    static constexpr std::pair<std::string_view, EdgeType> kCodes[] = {
        {"same_event", EdgeType::SameEvent},         {"same_event_auto", EdgeType::SameEventAuto},
        {"shared_entity", EdgeType::SharedEntity},   {"shared_artifact", EdgeType::SharedArtifact},
        {"derived_from", EdgeType::DerivedFrom},     {"crystallized_into", EdgeType::CrystallizedInto},
        {"evolved_from", EdgeType::EvolvedFrom},     {"cause", EdgeType::Cause},
        {"temporal", EdgeType::Temporal},            {"constraint", EdgeType::Constraint},
        {"facilitate", EdgeType::Facilitate},        {"coordinate", EdgeType::Coordinate},
        {"CAUSE", EdgeType::Cause},                  {"TEMPORAL", EdgeType::Temporal},
        {"CONSTRAINT", EdgeType::Constraint},        {"FACILITATE", EdgeType::Facilitate},
        {"COORDINATE", EdgeType::Coordinate},
    };
    for (const auto& [name, code] : kCodes)
        if (name == kind) return code;
    return std::nullopt;
}

std::set<std::string> content_term_set(std::string_view text) {
    std::set<std::string> terms;
    for_each_term(text, [&](std::string_view t) { terms.emplace(t); });
    return terms;
}

float term_set_jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() || b.empty()) return 0.0f;
    size_t common = 0;
    auto ia = a.begin();
    auto ib = b.begin();
    while (ia != a.end() && ib != b.end()) {
        if (*ia < *ib) {
            ++ia;
        } else if (*ib < *ia) {
            ++ib;
        } else {
            ++common;
            ++ia;
            ++ib;
        }
    }
    const size_t uni = a.size() + b.size() - common;
    return static_cast<float>(common) / static_cast<float>(uni);
}

StoreResult<std::vector<RecallAssociation>> expand_recall_associations(MemoryStore& store,
                                                                        const std::vector<std::string>& seed_ids,
                                                                        const RecallFilter& filter, size_t limit) {
    std::vector<RecallAssociation> result;
    if (seed_ids.empty() || limit == 0 || filter.read_only) return result;
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const MemoryList& memories = **snap;

    const auto build_start = std::chrono::steady_clock::now();
    const std::unordered_set<std::string_view> seeds(seed_ids.begin(), seed_ids.end());
    const auto tables = build_auto_association_tables(store, memories);
    const MemoryLookup& lookup = tables->lookup;
    const Seconds build_time = std::chrono::steady_clock::now() - build_start;
    std::unordered_set<std::string> taken;

    // Seed records are made as the breadth-first walk first reaches them,
    // and each relation group is ordered only when it is first read: a walk
    // that fills the limit early leaves the later seeds and groups untouched.
    std::vector<const std::string*> found_seeds;
    for (const std::string& sid : seed_ids)
        if (lookup.contains(sid)) found_seeds.push_back(&sid);
    Seconds seeds_time{0}, generation_time{0}, grouping_time{0};
    // A deque: the orders of a record's groups point at its relations.
    std::deque<SeedRecord> records;
    RecallStop stop(filter);
    auto record = [&](size_t k) -> StoreResult<SeedRecord*> {
        if (k < records.size()) return &records[k];
        if (stop.now()) return std::unexpected(stop.error());
        const auto g0 = std::chrono::steady_clock::now();
        const std::string& sid = *found_seeds[k];
        const MemoryLookup::Entry* entry = lookup.find(sid);
        const Memory* seed = entry->second;
        SeedRecord rec{sid, entry->pos, preview_chars(seed->content, 60), seed,
                       relate_record(memories, lookup, sid, *tables), {}, std::nullopt};
        const auto g1 = std::chrono::steady_clock::now();
        rec.groups = group_relations(rec.rel);
        const auto g2 = std::chrono::steady_clock::now();
        generation_time += g1 - g0;
        grouping_time += g2 - g1;
        seeds_time += g2 - g0;
        records.push_back(std::move(rec));
        return &records.back();
    };
    auto row_at = [&](SeedRecord& rec, KindGroup& g, size_t d) -> uint32_t {
        if (g.rows.size() < 2) return g.rows[d];
        if (!g.order) g.order.emplace(*tables, head_key(rec.pos, g.code), limit);
        auto timed = [&](auto&& work) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!rec.base) rec.base = term_hashes(rec.memory->content);
            auto made = work();
            grouping_time += std::chrono::steady_clock::now() - t0;
            seeds_time += std::chrono::steady_clock::now() - t0;
            return made;
        };
        return g.order->at(
            d,
            [&](size_t count) {
                return timed([&] { return least_similar_head(rec.rel, g.rows, *rec.base, *tables, memories, count); });
            },
            [&] { return timed([&] { return DissimilarOrder(rec.rel, g.rows, *rec.base, *tables, memories); }); });
    };

    // A row is tried once: its id is taken before the filter decides, so a
    // memory the filter refuses is not tried again through another seed.
    auto try_take = [&](const std::string& id) -> const Memory* {
        if (!taken.insert(id).second) return nullptr;
        auto it = lookup.find(id);
        if (it == lookup.end() || !filter_accepts(filter, *it->second) || !lifecycle_allows(store, id)) return nullptr;
        return it->second;
    };

    // One hop, breadth first: the first row of every group of every seed
    // before any second row.
    for (size_t d = 0; result.size() < limit; ++d) {
        bool deeper = false;  // some group holds a row at depth d
        for (size_t k = 0; k < found_seeds.size() && result.size() < limit; ++k) {
            auto rec = record(k);
            if (!rec) return std::unexpected(rec.error());
            SeedRecord& r = **rec;
            for (KindGroup& g : r.groups) {
                if (result.size() >= limit) break;
                if (d >= g.rows.size()) continue;
                deeper = true;
                const uint32_t i = row_at(r, g, d);
                const std::string& id = r.rel.memory_id(i);
                if (seeds.contains(id) || id == r.id || taken.contains(id)) continue;
                const Memory* m = try_take(id);
                if (!m) continue;
                result.push_back(RecallAssociation{id, r.rel.preview(i), std::string(memory_types::name_of(m->memory_type)),
                                                   std::string(r.rel.relation(i)), r.rel.why(i), r.id, r.preview,
                                                   {r.id, id}, 1});
            }
        }
        if (!deeper) break;
    }
    if (env::get("QVZ_TIMING").value_or("") == "1") {
        const size_t n = found_seeds.size();
        const double per = seeds_time.count() / static_cast<double>(n == 0 ? 1 : n);
        fmt::print(stderr,
                   "{} [QVZ·计时] expand_associations 候选种子={} 库={} 建表={:.3f}s 逐种子={:.3f}s（其中候选生成={:.3f}s "
                   "分组排序={:.3f}s；均 {:.4f}s/种子） 合计={:.3f}s\n",
                   datetime::local_time_string(), n, memories.size(), build_time.count(), seeds_time.count(),
                   generation_time.count(), grouping_time.count(), per, build_time.count() + seeds_time.count());
    }

    // Two hops through the first associations found.
    if (!result.empty() && result.size() < limit) {
        const size_t bridges = std::min<size_t>(3, result.size());
        const std::vector<RecallAssociation> bridge_list(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(bridges));
        bool full = false;
        for (const RecallAssociation& bridge : bridge_list) {
            if (full || result.size() >= limit) break;
            if (stop.now()) return std::unexpected(stop.error());
            auto bm = lookup.find(bridge.memory_id);
            if (bm == lookup.end()) continue;
            const RecordRelations rel = relate_record(memories, lookup, bridge.memory_id, *tables);
            HeldOrder order(*tables, head_key(bm->pos, kAllRows), limit);
            std::vector<uint32_t> all(rel.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
            std::optional<std::vector<uint64_t>> base;
            auto base_terms = [&]() -> const std::vector<uint64_t>& {
                if (!base) base = term_hashes(bm->second->content);
                return *base;
            };
            auto make_head = [&](size_t count) {
                return least_similar_head(rel, all, base_terms(), *tables, memories, count);
            };
            auto make = [&] { return DissimilarOrder(rel, all, base_terms(), *tables, memories); };
            for (size_t rank = 0; rank < rel.size(); ++rank) {
                if (result.size() >= limit) {
                    full = true;
                    break;
                }
                const uint32_t i = order.at(rank, make_head, make);
                const std::string& id = rel.memory_id(i);
                if (seeds.contains(id) || id == bridge.memory_id || taken.contains(id)) continue;
                const Memory* m = try_take(id);
                if (!m) continue;
                const std::string_view kind = rel.relation(i);
                std::string why = fmt::format("间接关联（2 跳）：由「{}」—{}→ 「{}」—{}→ 此记忆",
                                              text::take_chars(bridge.via_preview, 30),
                                              relation_kind_label(bridge.relation_kind),
                                              text::take_chars(bridge.content_preview, 30), relation_kind_label(kind));
                result.push_back(RecallAssociation{id, rel.preview(i), std::string(memory_types::name_of(m->memory_type)),
                                                   "indirect", std::move(why), bridge.memory_id, bridge.content_preview,
                                                   {bridge.path.front(), bridge.memory_id, id}, 2});
            }
        }
    }

    bool has_graph = false;
    {
        auto g = sync::rwlock_read_or_recover(store.graph.lock);
        has_graph = static_cast<bool>(store.graph.value);
    }
    if (has_graph) {
        CoActivationEffect item;
        for (const RecallAssociation& a : result) {
            if (!is_record_kind(a.relation_kind) || a.via_memory_id == a.memory_id) continue;
            auto code = relation_kind_from_name(a.relation_kind);
            if (!code) continue;
            const float weight = 1.0f / static_cast<float>(relation_kind_rank(a.relation_kind) + 1);
            item.edges.push_back(CandidateEdge{a.via_memory_id, a.memory_id, *code, weight});
        }
        if (!item.edges.empty()) queue_side_effect(store, std::move(item));
    }

    std::vector<RecallAssociation> stored;
    if (has_graph) {
        auto g = sync::rwlock_read_or_recover(store.graph.lock);
        if (store.graph.value) {
            store.graph.value->for_each_logical_edge_of(seed_ids, [&](const graph_store::MemoryEdge& e) {
                if (stored.size() >= limit) return false;
                const std::string_view type_name = graph_store::name_of(e.edge_type);
                const std::string* seed_end = nullptr;
                const std::string* other = nullptr;
                if (seeds.contains(e.source_id)) {
                    seed_end = &e.source_id;
                    other = &e.target_id;
                } else if (seeds.contains(e.target_id)) {
                    seed_end = &e.target_id;
                    other = &e.source_id;
                } else {
                    return true;
                }
                if (seeds.contains(*other) || taken.contains(*other)) return true;
                const Memory* m = try_take(*other);
                if (!m) return true;
                auto sm = lookup.find(*seed_end);
                const std::string seed_content = sm == lookup.end() ? std::string() : sm->second->content;
                std::string why = fmt::format("图存储既有边（{}，{}，权重 {:.2f}）：由「{}」经此关系连到本记忆",
                                              "符号层推导边", relation_kind_label(type_name), e.weight,
                                              text::take_chars(seed_content, 30));
                stored.push_back(RecallAssociation{*other, preview_chars(m->content, 120),
                                                   std::string(memory_types::name_of(m->memory_type)),
                                                   std::string(type_name), std::move(why), *seed_end,
                                                   preview_chars(seed_content, 120), {*seed_end, *other}, 1});
                return stored.size() < limit;
            });
        }
    }

    if (!stored.empty()) {
        const size_t keep = limit > stored.size() ? limit - stored.size() : 0;
        if (result.size() > keep) result.resize(keep);
        for (auto& a : stored) result.push_back(std::move(a));
    }
    return result;
}

StoreResult<std::vector<RelationRow>> list_record_associations(MemoryStore& store, const std::string& id,
                                                               const std::optional<CallerScope>& scope,
                                                               bool token_mode) {
    auto first = load_cached(store.cache, *store.persistence);
    if (!first) return std::unexpected(first.error());
    const auto derived_with = build_auto_association_tables(store, **first);
    const RecordRelations rel = relate_record(**first, derived_with->lookup, id, *derived_with);
    // The memories may have changed since the derivation: check both ends
    // against the current view.
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const auto tables = build_auto_association_tables(store, **snap);
    const MemoryLookup& lookup = tables->lookup;
    auto anchor = lookup.find(id);
    auto shown = [&](const Memory& m) {
        return match_unless_expired(scope, m) && derived_view_allowed(store, m, scope, token_mode);
    };
    if (anchor == lookup.end() || !shown(*anchor->second)) return std::vector<RelationRow>{};
    // Unchanged tables over distinct ids: each row already names the memory
    // the current view holds under its id.
    const bool same_view = tables == derived_with && tables->unique_ids;
    std::vector<RelationRow> out;
    out.reserve(rel.size());
    for (size_t i = 0; i < rel.size(); ++i) {
        rel.prefetch_ahead(i);
        const Memory* target = nullptr;
        if (same_view) {
            // Without a scope every memory shows, suppressed ones too (no
            // scope is only given outside token mode).
            if (!scope && !token_mode && tables->never_expires[rel.ref(i).pos]) {
                out.push_back(rel.row(i));
                continue;
            }
            target = &rel.related(i);
        } else if (auto it = lookup.find(rel.memory_id(i)); it != lookup.end()) {
            target = it->second;
        }
        if (!target || !shown(*target)) continue;
        out.push_back(rel.row(i));
    }
    return out;
}

std::vector<RelationRow> filter_relations_by_kind(std::vector<RelationRow> rows,
                                                  const std::optional<std::string>& kind) {
    if (!kind) return rows;
    std::erase_if(rows, [&](const RelationRow& r) { return r.relation != *kind; });
    return rows;
}

StoreResult<std::vector<GenericEntity>> generic_entities(MemoryStore& store) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    std::vector<GenericEntity> out;
    // The tables already hold the table when they are current.
    const auto held = held_association_tables(store, **snap);
    for (const auto& [key, cn] : held ? held->common_entities : build_entity_frequency(**snap))
        out.push_back(GenericEntity{key.first, key.second, cn.first, cn.second});
    std::stable_sort(out.begin(), out.end(), [](const GenericEntity& a, const GenericEntity& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    return out;
}

std::vector<std::string> generic_entity_labels(const std::vector<GenericEntity>& entities) {
    std::vector<std::string> out;
    out.reserve(entities.size());
    for (const GenericEntity& e : entities) {
        const double pct = e.project_total == 0
                               ? 0.0
                               : static_cast<double>(e.count) / static_cast<double>(e.project_total) * 100.0;
        out.push_back(fmt::format("`{}`({}, {}/{}={:.0f}%)", e.name, memory_types::name_of(e.kind), e.count,
                                  e.project_total, pct));
    }
    return out;
}

}  // namespace qvz::memory_store
