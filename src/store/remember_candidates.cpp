#include "store/remember_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/datetime.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "base/env.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool profiling() { return env::is_present("QVZ_PROFILE_REMEMBER"); }

// Exactly two characters, both CJK ideographs.
bool is_cjk_pair(std::string_view key) {
    const std::u32string chars = text::decode_utf8(key);
    return chars.size() == 2 && is_cjk_ideograph(chars[0]) && is_cjk_ideograph(chars[1]);
}

// The fast path accepts only entries the index can answer for: a
// two-character text holding a CJK ideograph, or an ASCII word of at least
// three characters.
bool is_index_shaped(std::string_view entry) {
    const std::u32string chars = text::decode_utf8(entry);
    if (std::any_of(chars.begin(), chars.end(), is_cjk_ideograph)) return chars.size() == 2;
    if (chars.size() < 3) return false;
    return std::all_of(chars.begin(), chars.end(), [](char32_t c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

// Rust's debug form of a string: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char32_t c : text::decode_utf8(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                else
                    text::append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

// Whether `project` lower-cases to `lowered`; ASCII texts are compared in
// place, others through the full Unicode mapping.
bool same_lowered(std::string_view project, std::string_view lowered) {
    if (std::all_of(project.begin(), project.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        if (project.size() != lowered.size()) return false;
        for (size_t i = 0; i < project.size(); ++i) {
            char c = project[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lowered[i]) return false;
        }
        return true;
    }
    return text::to_lower(project) == lowered;
}

std::string scope_project_text(const std::optional<std::string>* project) {
    if (project == nullptr || !*project) return "None";
    return "Some(" + debug_quoted(**project) + ")";
}

void verify_candidates(const MemoryList& memories, std::string_view text, const RememberCandidates& r,
                       float threshold) {
    std::unordered_set<std::string> exact;
    for (const MemoryPtr& m : memories)
        if (text_similarity(text, m->content) >= threshold) exact.insert(m->id);
    std::unordered_set<std::string> found;
    std::unordered_set<std::string> candidates;
    for (size_t p : r.positions) {
        if (p >= memories.size()) continue;
        const Memory& m = *memories[p];
        candidates.insert(m.id);
        if (text_similarity(text, m.content) >= threshold) found.insert(m.id);
    }
    size_t missing = 0;
    for (const auto& id : exact)
        if (!found.contains(id)) ++missing;
    size_t extra = 0;
    for (const auto& id : candidates)
        if (!exact.contains(id)) ++extra;
    const std::string line = fmt::format("[QVZ_VERIFY] index_mode={} candidates={} missing_exact_matches={} extra_candidates={}\n",
                                         index_mode_label(r.index_mode), r.positions.size(), missing, extra);
    std::fputs(line.c_str(), stderr);
}

// --- Bounded selection ------------------------------------------------------
//
// The look-up walks the selected memories in order and takes the first whose
// similarity with the new text reaches the threshold (besides expiry, scope
// and project). Leaving out of the selection only memories whose similarity
// is surely below the threshold therefore never changes which memory that
// is. Two proofs of "surely below" are used, both on the text the index
// holds for the memory's id (the writers re-index every change):
//
// 1. The summary kept with the slot (`similarity_may_reach`, exact against
//    `jaccard_similarity` including its float arithmetic and ties).
//
// 2. For a new text without a character in U+4E00..U+9FFF and a memory of
//    `keyed_words` shape, the keys listing the memory. Both are then
//    compared by their sets of white-space separated pieces of the
//    lower-cased text (as 64-bit hashes; two different pieces sharing one
//    is the similarity's own 2^-64 caveat, and equal hashes are taken for
//    equal pieces here as there): float(c) / float(|A| + |B| - c) for c
//    common of the new set A and the memory's B. As B holds the c, the
//    divisor is at least |A|; float conversion and correctly rounded
//    division are monotone, so the similarity is at most float(c) /
//    float(|A|), and reaching t > 0 needs c of at least `least_common(|A|,
//    t)` (|A| >= 1: a text without pieces has no keys to look up). A piece
//    of A is covered by its trimmed form when that is a look-up key: every
//    `keyed_words` memory holding the piece holds its trimmed form as a key,
//    so is listed under it. A memory thus shares at most the uncovered
//    pieces plus the pieces of the keys listing it.
//
// 3. For a new text whose lowered characters hold one in U+4E00..U+9FFF
//    and a memory of `keyed_pairs` shape, the keys listing the memory. Every
//    memory is then compared by the sets of neighbouring character pairs of
//    the lowered texts, by the same quotient as in 2 (the new set A is not
//    empty when a bound is formed, so the divisor is at least |A| >= 1 and
//    the pair case "both empty" does not arise). A pair of A that
//    `is_keyed_pair` accepts and whose key is looked up is covered: a
//    `keyed_pairs` memory holding the pair is listed under that key, and
//    distinct pairs have distinct keys. Other pairs of A (punctuation, Latin
//    letters, keys left out as too common) are uncovered.
//
// Thresholds at or below 0, or NaN, give no bound; above 1, `least_common`
// asks for more than A holds, which rightly rules out every covered memory.

// The fewest common elements with which a set of `n` elements may reach
// `threshold` > 0: n + 1 when none reaches it, none for an empty set.
std::optional<size_t> least_common(size_t n, float threshold) {
    if (n == 0 || !(threshold > 0.0f)) return std::nullopt;
    for (size_t c = 1; c <= n; ++c)
        if (static_cast<float>(c) / static_cast<float>(n) >= threshold) return c;
    return n + 1;
}

// The look-up key at `key` in `lookup` (sorted by bytes), if listed.
std::optional<size_t> lookup_key(std::span<const std::string* const> lookup, std::string_view key) {
    auto it = std::lower_bound(lookup.begin(), lookup.end(), key,
                               [](const std::string* k, std::string_view v) { return std::string_view(*k) < v; });
    if (it == lookup.end() || std::string_view(**it) != key) return std::nullopt;
    return static_cast<size_t>(it - lookup.begin());
}

// Pieces of the new text per look-up key that covers them, how many pieces
// (distinct hashes) it has and how many no key covers. A hash shared by
// two different pieces, and a piece trimmed to nothing, are uncovered.
struct Pieces {
    size_t count = 0;
    std::vector<uint32_t> of_key;
    size_t uncovered = 0;
};

Pieces word_pieces(std::span<const std::string* const> lookup, std::string_view lowered) {
    std::vector<std::pair<uint64_t, std::string_view>> words;
    for (std::string_view w : text::split_whitespace(lowered)) words.emplace_back(std::hash<std::string_view>{}(w), w);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    Pieces e;
    e.of_key.assign(lookup.size(), 0);
    std::string term;
    for (size_t i = 0; i < words.size();) {
        size_t j = i + 1;
        while (j < words.size() && words[j].first == words[i].first) ++j;
        ++e.count;
        std::optional<size_t> k;
        if (j == i + 1) {
            const std::u32string w = text::decode_utf8(words[i].second);
            size_t b = 0;
            size_t end = w.size();
            while (b < end && !text::is_alphanumeric(w[b])) ++b;
            while (end > b && !text::is_alphanumeric(w[end - 1])) --end;
            if (end > b) {
                term.clear();
                for (size_t c = b; c < end; ++c) text::append_utf8(term, w[c]);
                k = lookup_key(lookup, term);
            }
        }
        if (k)
            ++e.of_key[*k];
        else
            ++e.uncovered;
        i = j;
    }
    return e;
}

// How many common elements a memory must show through the look-up keys:
// each key's weight is the number of the new text's elements it covers, and
// a memory of the covered shape shares at most the uncovered elements plus
// the weights of the keys listing it.
struct KeyBound {
    std::vector<uint32_t> weight;  // per look-up key
    size_t wanted = 0;             // 0: no bound
    bool by_words = false;         // covered: `keyed_words`, else `keyed_pairs`
};

KeyBound key_bound(std::span<const std::string* const> lookup, std::string_view lowered, float threshold) {
    KeyBound bound;
    // The new set has pairs exactly when the similarity's own decoding of
    // the lowered text finds a character in U+4E00..U+9FFF (`has_cjk`).
    const bool ascii = std::all_of(lowered.begin(), lowered.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::u32string chars;
    if (!ascii) chars = text::decode_utf8(lowered);
    const bool pairs = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
    if (pairs) {
        // Every memory is then compared by pairs (see the proof above): the
        // new set holds the distinct neighbouring pairs of `chars`, and a
        // pair `is_keyed_pair` accepts is covered by its key when looked up.
        std::vector<uint64_t> held;
        for (size_t i = 0; i + 1 < chars.size(); ++i)
            held.push_back(static_cast<uint64_t>(chars[i]) << 32 | static_cast<uint64_t>(chars[i + 1]));
        std::sort(held.begin(), held.end());
        held.erase(std::unique(held.begin(), held.end()), held.end());
        const std::optional<size_t> needed = least_common(held.size(), threshold);
        if (!needed) return bound;
        bound.weight.assign(lookup.size(), 0);
        size_t uncovered = 0;
        for (uint64_t pair : held) {
            const auto a = static_cast<char32_t>(pair >> 32);
            const auto b = static_cast<char32_t>(pair & 0xFFFFFFFFu);
            std::optional<size_t> k;
            if (is_keyed_pair(a, b)) k = lookup_key(lookup, pair_key(a, b));
            if (k)
                ++bound.weight[*k];
            else
                ++uncovered;
        }
        if (uncovered < *needed) bound.wanted = *needed - uncovered;
        return bound;
    }
    // Pieces count only for a text compared by pieces, in valid UTF-8 (so
    // that its pieces decode one by one as the memories' keys were made).
    if (contains_cjk_unified(lowered) || !text::is_valid_utf8(lowered)) return bound;
    Pieces pieces = word_pieces(lookup, lowered);
    const std::optional<size_t> needed = least_common(pieces.count, threshold);
    if (needed && pieces.uncovered < *needed) {
        bound.wanted = *needed - pieces.uncovered;
        bound.weight = std::move(pieces.of_key);
        bound.by_words = true;
    }
    return bound;
}

// A posting list walked block by block: `at` is where the next block
// starts reading; each posting adds `weight` to its slot's count.
struct SlotWalk {
    std::span<const uint32_t> list;
    uint32_t weight = 0;
    size_t at = 0;
};

// The counts of one block of slots, kept between selections on the same
// thread.
struct BlockCounts {
    static constexpr size_t kSlots = 8192;
    std::array<uint32_t, kSlots> count{};
    std::array<uint64_t, kSlots / 64> reached{};
    void add(uint32_t offset, uint32_t weight) {
        reached[offset >> 6] |= uint64_t{1} << (offset & 63);
        count[offset] += weight;
    }
    // The offsets reached, ascending (in `order`); the block is left
    // without any reached, its counts still to be taken.
    std::span<uint32_t> drain() {
        size_t n = 0;
        for (size_t w = 0; w < reached.size(); ++w)
            for (uint64_t bits = std::exchange(reached[w], 0); bits != 0; bits &= bits - 1)
                order[n++] = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        return {order.data(), n};
    }
    std::array<uint32_t, kSlots> order{};
    std::array<uint32_t, kSlots> shared{};  // room for the counts taken
};

// `similarity_may_reach(mine, other, threshold)` for one `mine` against
// many others: the new text's maps are laid out once in the widths the
// others are compared at, and the fewest common elements that reach the
// threshold are worked out once per size of the other set, so each test is
// a few bit counts and a comparison.
class ReachProbe {
public:
    ReachProbe(const SimilaritySummary& mine, float threshold) : mine_(mine), threshold_(threshold) {
        if (mine.has_cjk) {
            wide_ = mine.bits;
            for (size_t i = 0; i < 4; ++i) narrow_[i] = mine.bits[i] | mine.bits[i + 4];
        } else {
            std::copy_n(mine.bits.begin() + 4, 4, narrow_.begin());
        }
    }

    bool may_reach(const SimilaritySummary& other) {
        return may_reach(Other{other.bits.data(), other.words, other.pairs, other.has_cjk, other.has_words});
    }
    // The same for a slot's shape as the index keeps it.
    bool may_reach(const CandidateIndex::ShapeHead& head, const CandidateIndex::ShapeBits& bits) {
        return may_reach(Other{bits.bits.data(), head.words, head.pairs, head.has_cjk, head.has_words});
    }

private:
    // The fields of the other summary the test reads.
    struct Other {
        const uint64_t* bits;
        uint32_t words;
        uint32_t pairs;
        bool has_cjk;
        bool has_words;
    };

    bool may_reach(const Other& other) {
        static const bool hardware = __builtin_cpu_supports("popcnt");
        return hardware ? may_reach_popcnt(other) : may_reach_with(other);
    }

    [[gnu::target("popcnt")]] bool may_reach_popcnt(const Other& other) { return may_reach_with(other); }

    [[gnu::always_inline]] inline bool may_reach_with(const Other& b) {
        const SimilaritySummary& a = mine_;
        if (a.has_cjk || b.has_cjk) {
            if (a.pairs == 0 && b.pairs == 0) return 1.0f >= threshold_;
            uint64_t common = 0;
            if (a.has_cjk && b.has_cjk) {
                common = summary_common_bound(wide_.data(), b.bits, 8, a.pairs, b.pairs);
            } else if (a.has_cjk) {
                // A text without CJK keeps its pairs in the upper 256 bits.
                common = summary_common_bound(narrow_.data(), b.bits + 4, 4, a.pairs, b.pairs);
            } else {
                std::array<uint64_t, 4> folded;
                for (size_t i = 0; i < 4; ++i) folded[i] = b.bits[i] | b.bits[i + 4];
                common = summary_common_bound(narrow_.data(), folded.data(), 4, a.pairs, b.pairs);
            }
            return common >= least(pairs_least_, a.pairs, b.pairs);
        }
        if (!a.has_words || !b.has_words) return 0.0f >= threshold_;
        if (a.words == 0 && b.words == 0) return 1.0f >= threshold_;
        return summary_common_bound(a.bits.data(), b.bits, 4, a.words, b.words) >=
               least(words_least_, a.words, b.words);
    }

    // The similarity's own quotient.
    static float quotient(uint64_t common, uint64_t total) {
        const uint64_t uni = total - common;
        if (uni == 0) return 0.0f;
        return static_cast<float>(common) / static_cast<float>(uni);
    }

    // The fewest common elements of sets of `na` and `nb` elements (not both
    // empty) whose quotient reaches the threshold, `min(na, nb) + 1` when
    // none does. Common elements stay below na + nb, where the quotient
    // grows with them (the float conversions and the division are
    // monotone), so the test `quotient >= threshold` is `common >= least`.
    // Remembered by `nb`, as `na` is fixed per table.
    uint64_t least(std::vector<uint32_t>& table, uint64_t na, uint64_t nb) {
        constexpr uint32_t kUnknown = UINT32_MAX;
        if (nb < kRemembered && nb < table.size() && table[nb] != kUnknown) return table[nb];
        const uint64_t most = std::min(na, nb);
        uint64_t lo = 0;
        uint64_t hi = most + 1;  // the answer lies in [lo, hi]
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (quotient(mid, na + nb) >= threshold_)
                hi = mid;
            else
                lo = mid + 1;
        }
        if (nb < kRemembered) {
            if (table.size() <= nb) table.resize(nb + 1, kUnknown);
            table[nb] = static_cast<uint32_t>(lo);
        }
        return lo;
    }

    static constexpr uint64_t kRemembered = 1 << 16;
    SimilaritySummary mine_;
    float threshold_;
    std::array<uint64_t, 8> wide_{};
    std::array<uint64_t, 4> narrow_{};
    std::vector<uint32_t> pairs_least_;
    std::vector<uint32_t> words_least_;
};

// The slots of the memories listed under `lookup` that may still reach the
// threshold with `text`, ascending; none when no bound applies
// (then every listed memory is selected, as before).
//
// With a bound of `wanted` elements, keys may go unwalked as long as their
// weights sum to less than `wanted` (keys of weight 0 always may): a memory
// of the covered shape listed under none of the walked keys shares too few.
// The most frequent keys are skipped first. Of a skipped key only the
// memories outside the covered shape are visited (`unkeyed_word_slots_of`
// for words, and `unshaped_slots` listed under it), so the selection is the
// one a walk of every key would give; a covered memory that may still make
// up its count through the skipped keys is looked up in their lists.
//
// With `project` (a `project_key`), memories indexed with another project
// are left out as well, before their shapes are read: the look-up's project
// test passes them over whatever their similarity.
std::optional<std::vector<uint32_t>> slots_within_reach(const CandidateIndex& index,
                                                        std::span<const std::string* const> lookup,
                                                        std::string_view text, std::string_view lowered,
                                                        float threshold, std::optional<uint32_t> project,
                                                        const TokenSet* token_set) {
    if (lookup.empty() || !(threshold > 0.0f)) return std::nullopt;
    const SimilaritySummary mine = similarity_summary(token_set ? *token_set : build_token_set(text));
    const KeyBound bound = key_bound(lookup, lowered, threshold);
    const size_t wanted = bound.wanted;

    std::vector<bool> skipped(lookup.size(), false);
    std::vector<std::pair<std::span<const uint32_t>, uint32_t>> skipped_lists;  // weight > 0
    size_t skipped_weight = 0;
    if (wanted != 0) {
        std::vector<std::pair<size_t, size_t>> by_count;  // (postings, key)
        for (size_t k = 0; k < lookup.size(); ++k) by_count.emplace_back(index.posting_count(*lookup[k]), k);
        std::sort(by_count.begin(), by_count.end(), std::greater<>());
        size_t budget = wanted - 1;
        size_t skipped_postings = 0;
        for (const auto& [count, k] : by_count) {
            const uint32_t w = bound.weight[k];
            if (w > budget) continue;
            budget -= w;
            skipped[k] = true;
            skipped_postings += count;
        }
        // Each slot outside every shape is looked up in each skipped list;
        // past the postings saved that costs more than it spares.
        size_t skips = 0;
        for (bool s : skipped) skips += s;
        if (index.unshaped_slots().size() * skips > skipped_postings) skipped.assign(lookup.size(), false);
        for (size_t k = 0; k < lookup.size(); ++k) {
            if (!skipped[k] || bound.weight[k] == 0) continue;
            skipped_weight += bound.weight[k];
            skipped_lists.emplace_back(index.slots_of(*lookup[k]), bound.weight[k]);
        }
        std::sort(skipped_lists.begin(), skipped_lists.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
    }

    // Walked in slot order, a block of slots at a time: the counts of a
    // block stay in the nearest cache, and the shapes of the slots reached
    // are read in the order they lie in memory.
    std::vector<SlotWalk> walks;
    walks.reserve(lookup.size() + 1);
    bool any_skipped = false;
    for (size_t k = 0; k < lookup.size(); ++k) {
        if (skipped[k]) {
            any_skipped = true;
            if (bound.by_words) walks.push_back({index.unkeyed_word_slots_of(*lookup[k]), 0});
            continue;
        }
        walks.push_back({index.slots_of(*lookup[k]), wanted != 0 ? bound.weight[k] : 0});
    }
    std::vector<uint32_t> unshaped_listed;  // ascending, as `unshaped_slots`
    if (any_skipped) {
        for (uint32_t slot : index.unshaped_slots()) {
            for (size_t k = 0; k < lookup.size(); ++k) {
                if (!skipped[k]) continue;
                const std::span<const uint32_t> list = index.slots_of(*lookup[k]);
                if (std::binary_search(list.begin(), list.end(), slot)) {
                    unshaped_listed.push_back(slot);
                    break;
                }
            }
        }
        walks.push_back({unshaped_listed, 0});
    }

    ReachProbe probe(mine, threshold);
    std::vector<uint32_t> out;
    auto keep = [&](uint32_t slot, size_t shared) {
        const CandidateIndex::ShapeHead& shape = index.head_of(slot);
        const bool covered = wanted != 0 && (bound.by_words ? shape.keyed_words : shape.keyed_pairs);
        if (covered && shared + skipped_weight < wanted) return;
        if (shape.known && !probe.may_reach(shape, index.bits_of(slot))) return;
        if (covered) {
            for (const auto& [list, w] : skipped_lists) {
                if (shared >= wanted) break;
                if (std::binary_search(list.begin(), list.end(), slot)) shared += w;
            }
            if (shared < wanted) return;
        }
        out.push_back(slot);
    };
    // For one project only the slots that may hold its memories are
    // walked: its run from the build, the slots added since, and the few
    // slots elsewhere that do not keep to their run (looked up below).
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    if (project)
        ranges = index.slot_ranges_for(*project);
    else
        ranges.emplace_back(0, static_cast<uint32_t>(index.slot_bound()));
    thread_local BlockCounts block;
    // One table for the process rather than one per thread: the pool's
    // threads take turns at the writes, and each would keep its own. A
    // selection that finds it in use searches the plain way.
    static ListPlaces places;
    static std::mutex places_lock;
    for (const auto& [from, to] : ranges) {
        if (std::unique_lock lock(places_lock, std::try_to_lock); lock) {
            for (SlotWalk& walk : walks) walk.at = places.find(walk.list, walk.at, from);
        } else {
            for (SlotWalk& walk : walks)
                walk.at = static_cast<size_t>(std::lower_bound(walk.list.begin() + static_cast<std::ptrdiff_t>(walk.at),
                                                               walk.list.end(), from) - walk.list.begin());
        }
        for (size_t base = from; base < to; base += BlockCounts::kSlots) {
            const auto end = static_cast<uint32_t>(std::min<size_t>(to, base + BlockCounts::kSlots));
            bool reached = false;
            for (SlotWalk& walk : walks) {
                const uint32_t* at = walk.list.data() + walk.at;
                const uint32_t* const last = walk.list.data() + walk.list.size();
                if (at == last || *at >= end) continue;
                reached = true;
                for (; at != last && *at < end; ++at) block.add(static_cast<uint32_t>(*at - base), walk.weight);
                walk.at = static_cast<size_t>(at - walk.list.data());
            }
            if (!reached) continue;
            // The shapes of a block are a few hundred kilobytes, read with
            // gaps: fetched some slots ahead, their reads overlap instead of
            // waiting one after another. Memories of other projects go
            // first, from their numbers alone, so that only the shapes still
            // needed are fetched.
            constexpr size_t kAhead = 12;
            const std::span<uint32_t> offsets = block.drain();
            size_t kept = 0;
            for (const uint32_t offset : offsets) {
                const uint32_t shared = std::exchange(block.count[offset], 0);
                if (project) {
                    const uint32_t own = index.project_of(static_cast<uint32_t>(base + offset));
                    if (own != *project && own != TextShape::kAnyProject) continue;
                }
                block.order[kept] = offset;
                block.shared[kept] = shared;
                ++kept;
            }
            for (size_t i = 0; i < kept; ++i) {
                if (i + kAhead < kept) {
                    const auto ahead = static_cast<uint32_t>(base + block.order[i + kAhead]);
                    __builtin_prefetch(&index.head_of(ahead));
                    __builtin_prefetch(&index.bits_of(ahead));
                }
                keep(static_cast<uint32_t>(base + block.order[i]), block.shared[i]);
            }
        }
    }
    if (project) {
        bool added = false;
        for (const uint32_t slot : index.misplaced_slots()) {
            const uint32_t own = index.project_of(slot);
            if (own != *project && own != TextShape::kAnyProject) continue;
            const bool walked = std::any_of(ranges.begin(), ranges.end(),
                                            [&](const auto& r) { return slot >= r.first && slot < r.second; });
            if (walked) continue;
            bool listed = false;
            size_t shared = 0;
            for (const SlotWalk& walk : walks) {
                if (!std::binary_search(walk.list.begin(), walk.list.end(), slot)) continue;
                listed = true;
                shared += walk.weight;
            }
            if (!listed) continue;
            keep(slot, shared);
            added = true;
        }
        if (added) std::sort(out.begin(), out.end());
    }
    return out;
}

}  // namespace

size_t ListPlaces::find(std::span<const uint32_t> list, size_t lo, uint32_t slot) {
    const size_t n = list.size();
    lo = std::min(lo, n);
    const uint32_t* const data = list.data();
    auto search = [&](size_t first, size_t last) {
        return static_cast<size_t>(std::lower_bound(data + first, data + last, slot) - data);
    };
    const uint64_t mixed = (reinterpret_cast<uintptr_t>(data) ^ uint64_t{slot} << 32 ^ slot) * 0x9E3779B97F4A7C15u;
    Entry& entry = entries_[(mixed >> 40) % kEntries];
    size_t place = 0;
    if (entry.list != data || entry.slot != slot) {
        place = search(lo, n);
    } else {
        // The answer lies in [lo, n]; outwards from the remembered place in
        // doubling steps, then a binary search of the last step.
        const size_t guess = std::clamp<size_t>(entry.place, lo, n);
        if (guess < n && data[guess] < slot) {
            size_t below = guess;  // data[below] < slot
            size_t step = 1;
            while (below + step < n && data[below + step] < slot) {
                below += step;
                step *= 2;
            }
            place = search(below + 1, std::min(n, below + step));
        } else {
            size_t above = guess;  // data[above] >= slot, or above == n
            size_t step = 1;
            while (above >= lo + step && data[above - step] >= slot) {
                above -= step;
                step *= 2;
            }
            place = search(above >= lo + step ? above - step + 1 : lo, above);
        }
    }
    if (n <= UINT32_MAX) entry = {data, slot, static_cast<uint32_t>(place)};
    return place;
}

void profile_log(std::string_view line) {
    const std::string out = std::string(line) + "\n";
    std::fputs(out.c_str(), stderr);
    if (auto path = env::get("QVZ_PROFILE_REMEMBER_FILE")) {
        std::ofstream f(*path, std::ios::app | std::ios::binary);
        if (f) f << out;
    }
}

std::string_view index_mode_label(IndexMode mode) {
    switch (mode) {
        case IndexMode::DomainNolang: return "domain-nolang";
        case IndexMode::Domain: return "domain";
        case IndexMode::Rare: return "rare";
        case IndexMode::All: return "all";
        case IndexMode::Off: return "off";
    }
    return "off";
}

IndexMode current_index_mode() {
    if (!env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF")) {
        if (!env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX") || env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_NOLANG"))
            return IndexMode::DomainNolang;
        return IndexMode::Domain;
    }
    if (env::is_present("QVZ_RARE_BIGRAM_CANDIDATE_INDEX")) return IndexMode::Rare;
    if (env::is_present("QVZ_BIGRAM_CANDIDATE_INDEX")) return IndexMode::All;
    return IndexMode::Off;
}

size_t rarity_threshold(size_t n) {
    const float scaled = static_cast<float>(n) * 0.2f;
    // Truncating conversion that saturates instead of overflowing.
    size_t t = scaled >= 18446744073709551615.0f ? SIZE_MAX : static_cast<size_t>(scaled);
    return t < 5 ? 4 : t;
}

namespace {

// A copy of the snapshot's similarity summaries, for a build that runs
// without the snapshot's lock. At a million memories it is some 80 MB of
// memory touched for the first time, which costs far more than the copying:
// on one thread that held the start-up for a fifth of a second, so large
// copies are made in ranges on several threads.
class SummaryCopy {
public:
    explicit SummaryCopy(std::span<const SimilaritySummary> from)
        : data_(from.empty() ? nullptr
                             : static_cast<SimilaritySummary*>(::operator new(from.size() * sizeof(SimilaritySummary)))) {
        static_assert(std::is_trivially_destructible_v<SimilaritySummary>);
        parallel::for_ranges(from.size(), 16384, 8, [&](size_t begin, size_t end) {
            std::uninitialized_copy(from.begin() + static_cast<std::ptrdiff_t>(begin),
                                    from.begin() + static_cast<std::ptrdiff_t>(end), data_.get() + begin);
        });
    }
    const SimilaritySummary* data() const { return data_.get(); }

private:
    struct Free {
        void operator()(SimilaritySummary* p) const { ::operator delete(p); }
    };
    std::unique_ptr<SimilaritySummary, Free> data_;
};

}  // namespace

void rebuild_candidate_index_if_invalid(MemoryStoreCache& cache, const MemoryList& memories,
                                        std::span<const Memory> extra) {
    if (!cache.candidate_index_invalid.load()) return;
    const auto started = Clock::now();
    size_t keys = 0;
    // The snapshot's lowered texts, when `memories` is the snapshot: held
    // here, the table cannot change under the build (writers copy a shared
    // table before editing it). Taken before the index lock: the two locks
    // are never held together.
    std::shared_ptr<const LoweredTable> lowered;
    // Likewise the summaries of the texts' token sets, which the load made
    // already, copied: the index's summaries are the very ones a fresh
    // build of each text would give, so that the texts are not split again.
    std::optional<SummaryCopy> summaries;
    {
        auto snapshot_guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
        if (cache.snapshot.get() == &memories && cache.snapshot_lowered &&
            cache.snapshot_lowered->size() == memories.size())
            lowered = cache.snapshot_lowered;
        if (cache.snapshot.get() == &memories && cache.snapshot_summaries.size() == memories.size())
            summaries.emplace(cache.snapshot_summaries);
    }
    {
        auto guard = sync::rwlock_write_or_recover(cache.candidate_index_lock);
        // Concurrent selections wait here; only the first one rebuilds.
        if (!cache.candidate_index_invalid.load()) return;
        drop_queued_candidate_edits(cache);
        cache.candidate_index.clear();
        candidate_index_add_all(cache.candidate_index, memories, extra, lowered ? lowered->data() : nullptr,
                                summaries ? summaries->data() : nullptr);
        cache.candidate_index_invalid.store(false);
        keys = cache.candidate_index.key_count();
    }
    if (profiling())
        profile_log(fmt::format("[QVZ_PROFILING] rebuild_index_ms={} index_terms={} memory_count={}",
                                text::fixed(ms_since(started), 3), keys, memories.size() + extra.size()));
}

RememberCandidates select_remember_candidates(MemoryStoreCache& cache, const MemoryList& memories,
                                              std::string_view text,
                                              const std::optional<std::string>& new_project, float threshold,
                                              bool bounded, const TokenSet* token_set) {
    const auto started = Clock::now();
    const bool domain = !env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF");
    const bool rare_switch = env::is_present("QVZ_RARE_BIGRAM_CANDIDATE_INDEX");
    const bool bigram_switch = env::is_present("QVZ_BIGRAM_CANDIDATE_INDEX");
    const size_t n = memories.size();

    RememberCandidates r;
    r.index_mode = current_index_mode();
    r.index_enabled = domain || rare_switch || bigram_switch;
    r.query_is_cjk = contains_cjk_unified(text);

    auto all_positions = [n] {
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        return all;
    };

    if (!r.index_enabled) {
        r.positions = all_positions();
        r.candidate_build_ms = ms_since(started);
        return r;
    }

    const KeySet keys = domain ? term_set(tokenize_terms(text)) : char_bigram_set(text);
    const std::string lowered = text::to_lower(text);
    bool rare_in_use = false;
    // Whether memories were left out by their keys, and if so whether a
    // memory listed under the look-up keys was found all the same.
    bool narrowed_by_keys = false;
    bool listed_found = false;

    if ((domain || r.query_is_cjk) && !keys.empty()) {
        settle_candidate_index(cache);
        rebuild_candidate_index_if_invalid(cache, memories);

        std::vector<size_t> found;
        std::vector<CandidateIndex::Miss> misses;
        {
            auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock);
            const CandidateIndex& index = cache.candidate_index;
            const size_t size = r.query_is_cjk ? std::max<size_t>(text::char_count(lowered), 1) - 1
                                               : text::split_whitespace(lowered).size();
            const size_t limit = rarity_threshold(n);
            size_t common = 0;
            std::vector<const std::string*> rare;
            for (const std::string& key : keys) {
                if (index.posting_count(key) > limit) {
                    if (!r.query_is_cjk || is_cjk_pair(key)) ++common;
                } else {
                    rare.push_back(&key);
                }
            }
            std::vector<const std::string*> lookup;
            if (domain && !rare_switch) {
                if (static_cast<float>(size) * threshold > static_cast<float>(common)) {
                    lookup = std::move(rare);
                    rare_in_use = true;
                } else {
                    for (const std::string& key : keys) lookup.push_back(&key);
                }
            } else if (rare_switch && r.query_is_cjk) {
                std::vector<std::pair<size_t, const std::string*>> counted;
                for (const std::string& key : keys) counted.emplace_back(index.posting_count(key), &key);
                std::stable_sort(counted.begin(), counted.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                for (size_t i = 0; i < counted.size() && i < 4; ++i) lookup.push_back(counted[i].second);
            } else {
                for (const std::string& key : keys) lookup.push_back(&key);
            }
            std::optional<std::vector<uint32_t>> narrowed;
            if (bounded && domain && !rare_switch) {
                // Only where an empty selection is not taken back (see
                // below): a selection of other projects' memories alone
                // would otherwise turn into a full one.
                std::optional<uint32_t> project;
                if (r.index_mode == IndexMode::DomainNolang) project = project_key(new_project);
                narrowed = slots_within_reach(index, lookup, text, lowered, threshold, project, token_set);
            }
            if (narrowed) {
                narrowed_by_keys = true;
                index.resolve_slots(*narrowed, memories, found, misses);
                listed_found = !found.empty() || index.any_placed(lookup, memories);
            } else {
                index.resolve_positions(lookup, memories, found, misses);
            }
        }

        if (!misses.empty()) {
            std::vector<CandidateIndex::Miss> placed;
            std::vector<size_t> placed_at;
            {
                auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
                for (auto& miss : misses) {
                    const std::optional<size_t> at = cache.id_positions.find(*cache.snapshot, miss.second);
                    if (!at || *at >= n) continue;
                    // A position in a newer list than the caller's may name
                    // another memory; no candidate then.
                    if (memories[*at]->id != miss.second) continue;
                    found.push_back(*at);
                    placed_at.push_back(*at);
                    placed.push_back(std::move(miss));
                }
            }
            if (!placed.empty()) {
                auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock);
                cache.candidate_index.learn_positions(placed, placed_at);
            }
        }
        r.indexed_positions = found.size();
        // Positions come in posting order; a bitmap over the list puts them
        // in ascending order without a sort (each position appears once,
        // since each id has one position).
        std::vector<uint64_t> marked((n + 63) / 64, 0);
        for (size_t p : found) marked[p / 64] |= uint64_t{1} << (p % 64);
        found.clear();
        for (size_t w = 0; w < marked.size(); ++w)
            for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1)
                found.push_back(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        // The project test reads the project numbers kept beside the
        // snapshot rather than each record, when `memories` is that list.
        auto split = [&](auto&& same_project) {
            for (size_t p : found) {
                if (domain && same_project(p)) {
                    ++r.primary_candidates;
                    r.positions.push_back(p);
                    continue;
                }
                const bool keep = !domain || r.index_mode != IndexMode::Domain ||
                                  contains_cjk_unified(memories[p]->content) == r.query_is_cjk;
                if (keep) {
                    ++r.same_language_candidates;
                    r.positions.push_back(p);
                }
            }
        };
        bool split_done = false;
        if (domain) {
            auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
            if (cache.snapshot.get() == &memories && cache.snapshot_summaries.size() == n) {
                uint32_t wanted = 0;
                if (new_project) {
                    auto it = cache.project_numbers.find(std::string_view(*new_project));
                    wanted = it == cache.project_numbers.end() ? UINT32_MAX : it->second;
                }
                const SimilaritySummary* summaries = cache.snapshot_summaries.data();
                split([&](size_t p) { return summaries[p].project == wanted; });
                split_done = true;
            }
        }
        if (!split_done) split([&](size_t p) { return memories[p]->project == new_project; });
        r.same_project = r.primary_candidates;
    }

    if (!rare_in_use && r.positions.empty()) {
        // Every memory is compared when the full selection finds none. With
        // memories left out, that is known only when one listed was found and
        // nothing further filters the positions ("domain-nolang").
        if (narrowed_by_keys && !(listed_found && r.index_mode == IndexMode::DomainNolang))
            return select_remember_candidates(cache, memories, text, new_project, threshold, false, token_set);
        // Memories were listed, so the full selection is not empty and falls
        // back on nothing; none of those left out could have been the hit.
        if (narrowed_by_keys) {
            if (env::is_present("QVZ_CANDIDATE_INDEX_VERIFY")) verify_candidates(memories, text, r, threshold);
            r.candidate_build_ms = ms_since(started);
            return r;
        }
        const std::u32string chars = text::decode_utf8(lowered);
        if (chars.size() > 1 && std::any_of(chars.begin(), chars.end(), is_cjk_ideograph)) {
            size_t mixed = 0;
            for (size_t i = 0; i + 1 < chars.size(); ++i)
                if (!(is_cjk_ideograph(chars[i]) && is_cjk_ideograph(chars[i + 1]))) ++mixed;
            const float share = static_cast<float>(mixed) / static_cast<float>(chars.size() - 1);
            if (share >= threshold) {
                r.positions = all_positions();
                r.fallback_triggered = true;
                r.fallback_candidates = n;
            }
        }
    }

    if (env::is_present("QVZ_CANDIDATE_INDEX_VERIFY")) verify_candidates(memories, text, r, threshold);
    r.candidate_build_ms = ms_since(started);
    return r;
}

void keep_same_project(const MemoryStoreCache& cache, const MemoryList& memories, std::vector<size_t>& positions,
                       const std::optional<std::string>& project) {
    if (positions.empty()) return;
    const std::string lowered = project ? text::to_lower(*project) : std::string();
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (cache.snapshot.get() != &memories || cache.snapshot_summaries.size() != memories.size()) return;
    // By number: 0 stands for no project; a number the table does not hold
    // (none should occur) keeps its memory.
    std::vector<uint8_t> matches(cache.project_numbers.size() + 1, 0);
    matches[0] = !project;
    if (project)
        for (const auto& [name, number] : cache.project_numbers)
            if (number < matches.size() && same_lowered(name, lowered)) matches[number] = 1;
    const SimilaritySummary* summaries = cache.snapshot_summaries.data();
    std::erase_if(positions, [&](size_t p) {
        if (p >= memories.size()) return false;
        const uint32_t number = summaries[p].project;
        return number < matches.size() && matches[number] == 0;
    });
}

std::optional<FastIndexRows> fast_path_index_rows(MemoryStoreCache& cache,
                                                  std::span<const std::string> term_table, size_t scoring_terms,
                                                  std::span<const std::string_view> eligible_ids, size_t limit) {
    if (env::get("QVZ_FAST_CANDIDATE_INDEX") != "1") return std::nullopt;
    if (env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF")) return std::nullopt;
    if (term_table.size() < 2 || scoring_terms < 2) return std::nullopt;
    if (cache.candidate_index_invalid.load()) return std::nullopt;
    if (!std::all_of(term_table.begin(), term_table.end(), [](const std::string& e) { return is_index_shaped(e); }))
        return std::nullopt;

    std::unordered_map<std::string_view, size_t> eligible_at;
    eligible_at.reserve(eligible_ids.size());
    for (size_t i = 0; i < eligible_ids.size(); ++i) eligible_at.insert_or_assign(eligible_ids[i], i);

    std::vector<size_t> rows;
    settle_candidate_index(cache);
    {
        auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock);
        for (const std::string& entry : term_table)
            cache.candidate_index.for_each_id(entry, [&](std::string_view id) {
                if (auto it = eligible_at.find(id); it != eligible_at.end()) rows.push_back(it->second);
            });
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.size() < std::max<size_t>(limit, 1)) return std::nullopt;

    FastIndexRows out;
    out.row_of.assign(eligible_ids.size(), std::nullopt);
    for (size_t r = 0; r < rows.size(); ++r) out.row_of[rows[r]] = r;
    out.rows = std::move(rows);
    return out;
}

// --- Near-duplicate look-up ------------------------------------------------

std::optional<Memory> remember_candidates(const RememberLookup& lookup) {
    const auto started = Clock::now();
    static const MemoryList kNoMemories;
    static const RememberCandidates kNoCandidates;
    const MemoryList& memories = lookup.memories ? *lookup.memories : kNoMemories;
    const RememberCandidates& cands = lookup.candidates ? *lookup.candidates : kNoCandidates;
    const std::optional<CallerScope> no_scope;
    const std::optional<CallerScope>& scope = lookup.scope ? *lookup.scope : no_scope;
    const TokenSet empty_set;
    const TokenSet& new_set = lookup.new_token_set ? *lookup.new_token_set : empty_set;

    std::vector<size_t> routed;
    const std::vector<size_t>* walk = lookup.within_reach ? lookup.within_reach : &cands.positions;
    if (lookup.route && lookup.buckets) {
        static constexpr int kOrder[8] = {0, 1, -1, 2, -2, 3, -3, 4};
        for (int step : kOrder) {
            const auto& bucket = (*lookup.buckets)[static_cast<size_t>((int(lookup.bucket) + step + 8) % 8)];
            routed.insert(routed.end(), bucket.begin(), bucket.end());
        }
        walk = &routed;
    }

    std::optional<std::string> project;
    if (lookup.new_project && *lookup.new_project) project = text::to_lower(**lookup.new_project);
    const bool walking_positions = walk != &routed;
    // Summaries by position rule out most memories before their records or
    // sets are read; a memory ruled out could not have been the hit.
    const bool bounded = !lookup.summaries_by_position.empty();
    const SimilaritySummary new_summary = bounded ? similarity_summary(new_set) : SimilaritySummary{};

    const auto now = datetime::now_utc();
    size_t comparisons = 0;
    std::optional<SimilarityProbe> probe;
    std::string probe_scratch;
    std::optional<Memory> hit;
    for (size_t w = 0; w < walk->size(); ++w) {
        const size_t p = (*walk)[w];
        if (p >= memories.size()) continue;
        if (bounded && p < lookup.summaries_by_position.size() &&
            !similarity_may_reach(new_summary, lookup.summaries_by_position[p], lookup.threshold))
            continue;
        const Memory& m = *memories[p];
        if (m.ttl_days && *m.ttl_days != 0 && memory_types::is_expired_at(m, now)) continue;
        if (!memory_scope_matches(m, scope)) continue;
        if (m.project) {
            if (!project || !same_lowered(*m.project, *project)) continue;
        } else if (project) {
            continue;
        }
        ++comparisons;
        const ComparisonForm* form = nullptr;
        if (walking_positions && w < lookup.candidate_forms.size()) form = &lookup.candidate_forms[w];
        if ((!form || !form->owner) && p < lookup.forms_by_position.size()) form = &lookup.forms_by_position[p];
        if (form) {
            if (const std::optional<bool> similar = form_at_least(new_set, *form, lookup.threshold)) {
                if (*similar) {
                    hit = m;
                    break;
                }
                continue;
            }
        }
        // Without a usable form the text is split against the new set's
        // tables; it gets no set of its own.
        if (!probe) probe.emplace(new_set);
        const PositionedLowered* lowered = nullptr;
        if (walking_positions && w < lookup.candidate_lowered.size()) lowered = &lookup.candidate_lowered[w];
        if ((!lowered || !lowered->owner) && p < lookup.lowered_by_position.size())
            lowered = &lookup.lowered_by_position[p];
        // A table entry holds at most `kMaxText` of its text.
        const bool usable = lowered && lowered->owner && lowered->size() < PositionedLowered::kMaxText;
        const bool similar = usable ? probe->at_least(lowered->text(probe_scratch), lookup.threshold)
                                    : probe->at_least(text::to_lower(m.content), lookup.threshold);
        if (similar) {
            hit = m;
            break;
        }
    }

    if (profiling()) {
        std::string line = fmt::format(
            "[QVZ_PROFILING] remember candidates={} indexed_positions={} primary_candidates={} "
            "same_language_candidates={} fallback_candidates={} fallback_triggered={} fallback_comparisons={} "
            "same_project={} jaccard_comparisons={} index_mode={} query_is_cjk={} scope_project={} "
            "candidate_build_ms={} similarity_ms={}",
            cands.positions.size(), cands.indexed_positions, cands.primary_candidates, cands.same_language_candidates,
            cands.fallback_candidates, cands.fallback_triggered, cands.fallback_triggered ? comparisons : 0,
            cands.same_project, comparisons, index_mode_label(cands.index_mode), cands.query_is_cjk,
            scope_project_text(lookup.new_project), text::fixed(cands.candidate_build_ms, 3),
            text::fixed(ms_since(started), 3));
        if (hit) line += " hit=true";
        profile_log(line);
    }
    return hit;
}

std::optional<Memory> remember_candidates_in_cache(const MemoryStoreCache& cache, RememberLookup lookup) {
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (lookup.memories && cache.snapshot.get() == lookup.memories) {
        const size_t n = lookup.memories->size();
        if (cache.snapshot_lowered && cache.snapshot_lowered->size() == n)
            lookup.lowered_by_position = *cache.snapshot_lowered;
        if (cache.snapshot_summaries.size() == n) lookup.summaries_by_position = cache.snapshot_summaries;
        if (cache.snapshot_forms && cache.snapshot_forms->size() == n) lookup.forms_by_position = *cache.snapshot_forms;
    }
    return remember_candidates(lookup);
}

RememberLookupOutcome remember_with_candidates(RememberPreparation prepared,
                                               const memory_types::LuoshuVector& encoding) {
    const auto started = Clock::now();
    RememberLookup lookup;
    lookup.memories = prepared.memories.get();
    lookup.candidates = &prepared.candidates;
    lookup.new_token_set = &prepared.new_token_set;
    lookup.threshold = prepared.threshold;
    lookup.scope = &prepared.scope;
    lookup.new_project = &prepared.new_project;
    // The copied lowered contents are parallel to the walked positions; a
    // routed walk visits other memories and builds their sets from their
    // records.
    if (prepared.within_reach) lookup.within_reach = &*prepared.within_reach;
    if (!prepared.buckets) {
        lookup.candidate_lowered = prepared.lowered;
        lookup.candidate_forms = prepared.forms;
    }
    if (prepared.buckets) {
        lookup.buckets = prepared.buckets.get();
        lookup.route = true;
        lookup.bucket = static_cast<uint8_t>(mirror_trapezoid::mirror_project(encoding).index % 8);
    }
    RememberLookupOutcome out;
    out.duplicate = remember_candidates(lookup);
    if (profiling())
        profile_log(fmt::format("[QVZ_PROFILING] remember similarity_lookup_ms={} found={}",
                                text::fixed(ms_since(started), 3), out.duplicate.has_value()));
    out.encoding = encoding;
    out.generation = prepared.generation;
    out.threshold = prepared.threshold;
    out.scope = std::move(prepared.scope);
    out.new_project = std::move(prepared.new_project);
    return out;
}

}  // namespace qvz::memory_store
