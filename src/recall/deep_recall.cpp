#include "recall/deep_recall.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "store/candidate_index.hpp"
#include "base/datetime.hpp"
#include "engine/luoshu_encoder.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "base/env.hpp"
#include "recall/fast_recall.hpp"
#include "recall/fast_recall_index.hpp"
#include "base/json.hpp"
#include "recall/recall_rules.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kAnchorCount = 16;
constexpr size_t kMaxLexicalTerms = 32;
constexpr float kDefaultLexWeight = 0.25f;
constexpr size_t kMinCoherenceGroup = 2;
constexpr size_t kMaxCoherenceGroup = 32;
constexpr uint8_t kNoTrigram = 255;
// Fewest selected memories a thread of the deep path's per-memory steps
// takes: below this, starting it costs about what it saves.
constexpr size_t kDeepRange = 16'384;


bool env_is(const char* name, std::string_view value) {
    const auto v = env::get(name);
    return v && *v == value;
}

// A float in [0, 1] or the default; the text is trimmed.
float unit_setting(const char* name, float def) {
    env::NumberRules rules;
    rules.trim = true;
    return env::f32_setting(name, def, 0.0f, 1.0f, rules);
}

// Any float that parses is taken as it is, negative or not finite.
float lexical_weight() {
    const auto v = env::get("QVZ_DEEP_LEX_DOMAIN_WEIGHT");
    if (!v) return kDefaultLexWeight;
    return env::parse_f32(text::trim(*v)).value_or(kDefaultLexWeight);
}

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

json::Value float_or_null(float f) {
    if (!std::isfinite(f)) return json::Value(nullptr);
    return json::Value(f);
}

json::Value text_or_null(const std::optional<std::string>& s) {
    if (!s) return json::Value(nullptr);
    return json::Value(*s);
}

std::string comparison_form(std::string_view content) { return text::to_lower(text::trim(content)); }

// The record's fields the later steps read, copied while the record is
// read for the filter: at 100k memories every further walk over the records
// would be a cache miss per record.
struct Candidate {
    size_t index = 0;  // snapshot position
    std::optional<uint8_t> bagua;
    LuoshuVector vector{};
};

// The selected memories are named by their positions in the snapshot the
// caller holds for the whole call: the selection can be most of the store,
// too many to copy per query.
struct Selection {
    std::vector<size_t> positions;  // ascending, unless topped up from outside the tile
    std::vector<LuoshuVector> vectors;  // of the selected memories, unless `cosines` is given
    // Of the selected memories against the query's vector, when the index
    // gave them; the base scores from then on.
    std::vector<float> cosines;
    uint64_t live = 0;         // memories of the snapshot not expired
    uint64_t pruned = 0;       // candidates left after trigram pruning
    uint64_t roi_matched = 0;  // memories the focus region selected
    SteadyClock::time_point timer_start;
};

}  // namespace

// The deep path's blocks per selected memory, kept between recalls (see
// `prepare_deep_recall_space`): at a million memories a tile selects more
// than half of them, and fresh blocks of that size were a fifth of a recall
// in page faults, after every memory trim and on every large recall.
struct DeepRecallSpace {
    std::vector<size_t> positions;
    std::vector<float> cosines, boosted, score;
    std::vector<std::pair<float, size_t>> items;
};

namespace {

// A space of the store's for one call: the kept one when no other call has
// it, else one of its own. At the end the store keeps, emptied but with its
// blocks, the larger of the call's and the one it holds.
class SpaceLease {
public:
    explicit SpaceLease(MemoryStore& store) : store_(store) {
        {
            auto kept = sync::mutex_lock_or_recover(store.deep_recall_spaces.lock);
            if (!store.deep_recall_spaces.value.empty()) {
                space_ = std::move(store.deep_recall_spaces.value.back());
                store.deep_recall_spaces.value.pop_back();
            }
        }
        if (!space_) space_ = std::make_shared<DeepRecallSpace>();
    }
    ~SpaceLease() {
        space_->positions.clear();
        space_->cosines.clear();
        space_->boosted.clear();
        space_->score.clear();
        space_->items.clear();
        auto kept = sync::mutex_lock_or_recover(store_.deep_recall_spaces.lock);
        std::vector<std::shared_ptr<DeepRecallSpace>>& spaces = store_.deep_recall_spaces.value;
        if (spaces.empty())
            spaces.push_back(std::move(space_));
        else if (spaces.front()->items.capacity() < space_->items.capacity())
            spaces.front() = std::move(space_);
    }
    SpaceLease(const SpaceLease&) = delete;
    SpaceLease& operator=(const SpaceLease&) = delete;
    DeepRecallSpace& operator*() const { return *space_; }

private:
    MemoryStore& store_;
    std::shared_ptr<DeepRecallSpace> space_;
};

// A selection's blocks, back into the space it was made in when the call
// ends, whichever way.
struct SelectionBack {
    DeepRecallSpace& space;
    Selection& sel;
    ~SelectionBack() {
        space.positions = std::move(sel.positions);
        space.cosines = std::move(sel.cosines);
    }
};

// An empty selection on the space's blocks.
Selection selection_in(DeepRecallSpace& space) {
    Selection out;
    out.positions = std::move(space.positions);
    out.cosines = std::move(space.cosines);
    return out;
}

Selection select_candidates(const MemoryList& all, const RecallFilter& filter, const LuoshuVector& query_vec,
                            uint8_t query_trigram, const FocusRegion& region, uint32_t focus_depth,
                            bool preview_prune, const std::unordered_set<std::string>& anchors, RecallStop& stop,
                            DeepRecallSpace& space) {
    Selection out = selection_in(space);
    std::vector<Candidate> candidates;
    // Sized once: grown by doubling, a store's worth of candidates took a
    // dozen fresh blocks per recall, each faulted in page by page.
    candidates.reserve(all.size());
    // The live count shares this walk, so each record is reached once.
    for (size_t i = 0; i < all.size(); ++i) {
        // The caller tests the stop again and drops this selection.
        if (stop()) return out;
        const Memory& m = *all[i];
        if (!expired_now(m)) ++out.live;
        if (!filter_accepts(filter, m) || !m.luoshu_vector) continue;
        candidates.push_back({i, m.bagua_index, *m.luoshu_vector});
    }

    const bool bagua_prune = env::on_only_for_1("QVZ_DEEP_BAGUA_PRUNE");
    std::vector<size_t> pruned;  // into `candidates`
    pruned.reserve(candidates.size());
    for (size_t ci = 0; ci < candidates.size(); ++ci) {
        const Candidate& c = candidates[ci];
        bool drop = false;
        if (bagua_prune && c.bagua && ring_distance(*c.bagua, query_trigram) >= 2 && !anchors.contains(all[c.index]->id)) {
            const Memory& m = *all[c.index];
            bool rescued = false;
            if (preview_prune && m.velquin_preview_bagua)
                if (auto t = trigram_index_from_name(*m.velquin_preview_bagua))
                    rescued = ring_distance(*t, query_trigram) <= 1;
            drop = !rescued;
        }
        if (!drop) pruned.push_back(ci);
    }
    out.pruned = pruned.size();

    std::vector<size_t> selected;  // into `candidates`
    if (env::off_only_for_0("QVZ_DEEP_ROI")) {
        std::vector<LuoshuVector> vectors;
        vectors.reserve(pruned.size());
        for (size_t ci : pruned) vectors.push_back(candidates[ci].vector);
        for (size_t k : focus_members(vectors, region, focus_depth)) selected.push_back(pruned[k]);
    } else {
        selected = pruned;
    }
    out.roi_matched = selected.size();
    out.timer_start = SteadyClock::now();

    const size_t room = std::max<size_t>(selected.size(), std::max<uint64_t>(filter.limit, 2));
    out.positions.reserve(room);
    out.vectors.reserve(room);
    for (size_t ci : selected) {
        const Candidate& c = candidates[ci];
        out.positions.push_back(c.index);
        out.vectors.push_back(c.vector);
    }

    const size_t need = std::max<uint64_t>(filter.limit, 2);
    if (out.positions.size() < need) {
        std::vector<char> taken(candidates.size(), 0);
        for (size_t ci : selected) taken[ci] = 1;
        struct Fill {
            uint8_t distance;
            float cosine;
            size_t candidate;
        };
        std::vector<Fill> fills;
        for (size_t ci = 0; ci < candidates.size(); ++ci) {
            const Candidate& c = candidates[ci];
            if (taken[ci]) continue;
            const uint8_t d = c.bagua ? ring_distance(*c.bagua, query_trigram) : kNoTrigram;
            if (bagua_prune && c.bagua && d >= 3) continue;
            fills.push_back({d, mirror_trapezoid::cosine9(c.vector, query_vec), ci});
        }
        // cosine9 never gives NaN, so `>` is a strict weak ordering here.
        std::stable_sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) {
            if (a.distance != b.distance) return a.distance < b.distance;
            return a.cosine > b.cosine;
        });
        for (const Fill& f : fills) {
            if (out.positions.size() >= need) break;
            const Candidate& c = candidates[f.candidate];
            out.positions.push_back(c.index);
            out.vectors.push_back(c.vector);
        }
    }
    return out;
}

// The tile `focus_members` picks, from the number of members of each:
// dense small tiles beat sparse large ones, ties to the earlier tile.
std::optional<size_t> densest_tile(const std::vector<FocusRegion>& tiles, const std::vector<size_t>& members) {
    std::vector<std::pair<float, size_t>> scored;
    for (size_t t = 0; t < tiles.size(); ++t) {
        float score = 0.0f;
        if (members[t] > 0)
            score = static_cast<float>(members[t]) / std::max(static_cast<float>(tiles[t].area()) / 9.0f, 0.01f);
        scored.emplace_back(score, t);
    }
    sort_by_score(scored, false);
    if (scored.empty()) return std::nullopt;
    return scored.front().second;
}

// The selection of `select_candidates` read from the fast path's index
// (waiting a little while another recall holds it alone: `kFastRecallIndexWait`),
// when the call asks for the focus tiles without trigram pruning: the
// records' peak cells and time-to-live list are there, so only the
// memories of the chosen tile are reached, not every record of the store.
// Empty when the index cannot answer, or when the tile holds too
// few memories and the selection must be topped up from every candidate.
std::optional<Selection> select_from_index(MemoryStore& store, const MemoryList& all, SnapshotLowered& lowered,
                                           const RecallFilter& filter, const LuoshuVector& query_vec,
                                           const FocusRegion& region, uint32_t focus_depth, RecallStop& stop,
                                           DeepRecallSpace& space) {
    if (env::on_only_for_1("QVZ_DEEP_BAGUA_PRUNE") || !env::off_only_for_0("QVZ_DEEP_ROI")) return std::nullopt;
    const FastRecallIndexUse use = use_fast_recall_index(store, all, lowered);
    if (!use) return std::nullopt;
    const FastRecallIndex& x = use.index();
    const size_t n = all.size();

    Selection out;
    out.live = n;
    const bool plain_filter = !filter.memory_type && !filter.project && filter.tags.empty() &&
                              (!filter.min_importance || *filter.min_importance == 0);
    // Every memory that has not expired passes: the tiles are counted from
    // the per-cell lists and only the expired memories are looked at.
    const bool every_eligible = plain_filter && !filter.scope;
    const std::vector<FocusRegion> tiles = focus_tiles(region, focus_depth);
    // Per peak cell, the tiles that hold it.
    std::array<uint32_t, 9> tiles_of_cell{};
    for (size_t t = 0; t < tiles.size(); ++t)
        for (size_t cell = 0; cell < 9; ++cell)
            if (tiles[t].contains(cell)) tiles_of_cell[cell] |= uint32_t{1} << t;
    std::vector<size_t> members(tiles.size(), 0);
    uint64_t candidates = 0;
    std::vector<char> eligible;
    std::vector<uint32_t> expired;  // ascending
    if (every_eligible) {
        for (uint32_t p : x.with_ttl)
            if (expired_now(*all[p])) {
                --out.live;
                expired.push_back(p);
            }
        candidates = x.nonfinite_peaks;
        for (size_t cell = 0; cell < 9; ++cell) {
            candidates += x.by_peak[cell].size();
            for (uint32_t bits = tiles_of_cell[cell]; bits != 0; bits &= bits - 1)
                members[std::countr_zero(bits)] += x.by_peak[cell].size();
        }
        for (uint32_t p : expired) {
            const uint8_t peak = x.columns[p].peak;
            if (peak == kNoLuoshuPeak) continue;
            --candidates;
            if (peak >= 9) continue;
            for (uint32_t bits = tiles_of_cell[peak]; bits != 0; bits &= bits - 1) --members[std::countr_zero(bits)];
        }
    } else {
        eligible.assign(n, 1);
        for (uint32_t p : x.with_ttl)
            if (expired_now(*all[p])) {
                --out.live;
                eligible[p] = 0;
            }
        for (size_t p = 0; p < n; ++p) {
            if (stop()) return std::nullopt;
            const RecallColumn& c = x.columns[p];
            if (!eligible[p] || c.peak == kNoLuoshuPeak) continue;
            if (!plain_filter || filter.scope) {
                const bool accepted = plain_filter ? c.global || memory_scope_matches(*all[p], filter.scope)
                                                   : filter_accepts(filter, *all[p]);
                if (!accepted) {
                    eligible[p] = 0;
                    continue;
                }
            }
            ++candidates;
            if (c.peak >= 9) continue;  // a vector with a cell that is not finite
            for (uint32_t bits = tiles_of_cell[c.peak]; bits != 0; bits &= bits - 1) ++members[std::countr_zero(bits)];
        }
    }
    out.pruned = candidates;
    const std::optional<size_t> densest = densest_tile(tiles, members);
    const size_t need = std::max<uint64_t>(filter.limit, 2);
    if (!densest || members[*densest] < need) return std::nullopt;
    const FocusRegion& tile = tiles[*densest];
    out.roi_matched = members[*densest];
    out.timer_start = SteadyClock::now();
    {
        Selection blocks = selection_in(space);
        out.positions = std::move(blocks.positions);
        out.cosines = std::move(blocks.cosines);
    }
    out.positions.reserve(out.roi_matched);
    if (every_eligible) {
        // The tile's cells merged into snapshot order through a bitmap.
        std::vector<uint64_t> chosen((n + 63) / 64, 0);
        for (size_t cell = 0; cell < 9; ++cell)
            if (tile.contains(cell))
                for (uint32_t p : x.by_peak[cell]) chosen[p / 64] |= uint64_t{1} << (p % 64);
        for (uint32_t p : expired) chosen[p / 64] &= ~(uint64_t{1} << (p % 64));
        for (size_t w = 0; w < chosen.size(); ++w) {
            if ((w & 1023) == 0 && stop()) return std::nullopt;
            for (uint64_t bits = chosen[w]; bits != 0; bits &= bits - 1)
                out.positions.push_back(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        }
    } else {
        for (size_t p = 0; p < n; ++p) {
            const RecallColumn& c = x.columns[p];
            if (!eligible[p] || c.peak >= 9 || !tile.contains(c.peak)) continue;
            out.positions.push_back(p);
        }
    }
    // The cosines are taken here, from the index's vectors side by side,
    // instead of copying every chosen vector out. At a million memories a
    // tile holds about half of them: the cores share the work.
    const size_t m = out.positions.size();
    out.cosines.resize(m);
    const float query_length = mirror_trapezoid::length9(query_vec);
    for_ranges(m, kDeepRange, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const size_t p = out.positions[i];
            out.cosines[i] = mirror_trapezoid::cosine9_of(x.vectors[p], x.lengths[p], query_vec, query_length);
        }
    });
    return out;
}

// Base scores from sentence similarities, when switched on and covering
// enough of the selection (the memories at `positions` of `all`); nullopt
// means "use the Lo Shu cosines".
std::optional<std::vector<float>> sentence_base_scores(MemoryStore& store, std::string_view query,
                                                       const MemoryList& all, const std::vector<size_t>& positions,
                                                       const DeepRecallHooks& hooks) {
    if (!env::on_only_for_1("QVZ_SENTENCE_RANKING") || !hooks.sentence_scores || positions.empty())
        return std::nullopt;
    std::vector<const Memory*> selected;
    selected.reserve(positions.size());
    for (size_t p : positions) selected.push_back(all[p].get());
    const SentenceScores s = hooks.sentence_scores(store, query, selected);
    if (s.query_dimension == 0 || s.similarities.size() != selected.size()) return std::nullopt;
    size_t given = 0;
    float sum = 0.0f;
    for (const auto& v : s.similarities)
        if (v) {
            ++given;
            sum += *v;
        }
    if (given == 0) return std::nullopt;
    const float cover = static_cast<float>(given) / static_cast<float>(selected.size());
    if (cover < unit_setting("QVZ_SENTENCE_RANKING_MIN_COVER", 0.9f)) return std::nullopt;
    const float mean = sum / static_cast<float>(given);
    std::vector<float> out;
    out.reserve(selected.size());
    for (const auto& v : s.similarities) out.push_back(v ? *v : mean);
    return out;
}

// The contents of the anchor memories in a fresh snapshot, each followed by
// one space; empty when the snapshot cannot be loaded.
std::string anchor_text(MemoryStore& store, const std::unordered_set<std::string>& anchors) {
    std::string joined;
    if (anchors.empty()) return joined;
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return joined;
    for (const auto& m : **snap)
        if (anchors.contains(m->id)) {
            joined += m->content;
            joined += ' ';
        }
    return joined;
}

// The query's lexical weights per term (by position in the query) from
// the number of selected memories holding each distinct term id.
using TermWeights = std::function<std::vector<float>(const std::vector<uint64_t>& df_of_id)>;

// Per selected memory (by its snapshot position in `positions`), the sum
// of `weights_of`'s weights of the query terms its text holds, added in the
// order of the terms as the fallback's walk over each text adds them (float
// sums depend on the order), into `score` (zeros, one per selected memory);
// read from the fast path's posting lists, when the index can be had within
// `kFastRecallIndexWait`. False inside when it stayed busy, so the caller
// counts in the texts itself; nullopt when `stop` asked to give up.
std::optional<bool> scores_from_index(MemoryStore& store, const MemoryList& all, SnapshotLowered& lowered,
                                      const TermMatcher& matcher, const std::vector<std::string>& terms,
                                      const std::vector<size_t>& positions, const TermWeights& weights_of,
                                      std::span<float> score, RecallStop& stop) {
    const size_t distinct = matcher.distinct();
    std::vector<std::string> distinct_terms(distinct);
    for (uint32_t id = 0; id < distinct; ++id) distinct_terms[id] = terms[matcher.positions_of(id).front()];
    const FastRecallIndexUse use = use_fast_recall_index(store, all, lowered, distinct_terms);
    if (!use) return false;
    PostingLookup found;
    if (!lookup_postings(use.index(), distinct_terms, nullptr, lowered, stop, found, nullptr, use.shared()))
        return std::nullopt;
    // The selection in snapshot order, as the lists are. It is in that
    // order unless memories outside the tile topped it up, and then it is
    // no longer than the call's limit.
    const size_t m = positions.size();
    const bool ordered = std::is_sorted(positions.begin(), positions.end());
    std::vector<size_t> sorted_copy;
    std::vector<uint32_t> index_copy;  // into `positions`, per entry of `sorted_copy`
    if (!ordered) {
        index_copy.resize(m);
        std::iota(index_copy.begin(), index_copy.end(), 0u);
        std::sort(index_copy.begin(), index_copy.end(),
                  [&](uint32_t a, uint32_t b) { return positions[a] < positions[b]; });
        for (uint32_t i : index_copy) sorted_copy.push_back(positions[i]);
    }
    const std::vector<size_t>& sorted = ordered ? positions : sorted_copy;
    // The selection as a bitmap over the snapshot with the count of
    // selected positions before each word: a list entry's place in the
    // selection is its rank there (a few kilobytes per hundred thousand
    // memories, where a map from every position would be megabytes).
    const size_t words = all.size() / 64 + 1;
    std::vector<uint64_t> bits(words, 0);
    std::vector<uint32_t> before(words, 0);
    for (size_t p : sorted) bits[p / 64] |= uint64_t{1} << (p % 64);
    for (size_t w = 1; w < words; ++w) before[w] = before[w - 1] + static_cast<uint32_t>(std::popcount(bits[w - 1]));
    // Calls `hit(i)` for each selected memory i of the stretch [begin, end)
    // of `sorted` that `list` holds.
    auto each_holder = [&](const PostingList& list, size_t begin, size_t end, auto&& hit) {
        auto below = [](const TermPosting& e, size_t p) { return e.position < p; };
        const auto first = std::lower_bound(list.begin(), list.end(), sorted[begin], below);
        const auto last = end < m ? std::lower_bound(first, list.end(), sorted[end], below) : list.end();
        for (auto e = first; e != last; ++e) {
            const size_t w = e->position / 64;
            const uint64_t bit = uint64_t{1} << (e->position % 64);
            if ((bits[w] & bit) == 0) continue;
            const size_t k = before[w] + static_cast<size_t>(std::popcount(bits[w] & (bit - 1)));
            hit(ordered ? k : index_copy[k]);
        }
    };
    // A range of the selection meets one stretch of each list, and the
    // ranges touch disjoint memories: the cores take a range each.
    std::vector<uint64_t> df(distinct, 0);
    std::mutex df_lock;
    for_ranges(m, kDeepRange, [&](size_t begin, size_t end) {
        std::vector<uint64_t> mine(distinct, 0);
        for (uint32_t id = 0; id < distinct; ++id)
            each_holder(*found.lists[id], begin, end, [&](size_t) { ++mine[id]; });
        std::lock_guard lock(df_lock);
        for (uint32_t id = 0; id < distinct; ++id) df[id] += mine[id];
    });
    const std::vector<float> weight = weights_of(df);
    // Term by term, so that each memory's sum takes its terms in order.
    for_ranges(m, kDeepRange, [&](size_t begin, size_t end) {
        for (size_t j = 0; j < weight.size(); ++j)
            each_holder(*found.lists[matcher.id_of(j)], begin, end, [&](size_t i) { score[i] += weight[j]; });
    });
    return true;
}

struct Lexical {
    float max = 0.0f;
    bool fallback = false;
    float weight = kDefaultLexWeight;
};

}  // namespace

size_t peak_cell(const LuoshuVector& v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] >= v[best] || std::isnan(v[best])) best = i;
    // A NaN cell reached last must not win over numbers before it.
    if (std::isnan(v[best]))
        for (size_t i = v.size(); i-- > 0;)
            if (!std::isnan(v[i])) {
                best = i;
                break;
            }
    return best;
}

FocusRegion focus_region_of(const LuoshuVector& v) {
    const int p = static_cast<int>(peak_cell(v));
    const int r = p / 3, c = p % 3;
    return FocusRegion{static_cast<uint8_t>(std::max(r - 1, 0)), static_cast<uint8_t>(std::min(r + 1, 2)),
                       static_cast<uint8_t>(std::max(c - 1, 0)), static_cast<uint8_t>(std::min(c + 1, 2))};
}

std::vector<FocusRegion> focus_tiles(const FocusRegion& region, uint32_t focus_depth) {
    const size_t rows = static_cast<size_t>(region.r1 - region.r0 + 1);
    const size_t cols = static_cast<size_t>(region.c1 - region.c0 + 1);
    if (focus_depth == 0 || rows == 1 || cols == 1 || focus_depth > 63) return {region};
    const size_t s = static_cast<size_t>(std::min<uint64_t>(std::max(rows, cols), uint64_t{1} << focus_depth));
    const auto th = static_cast<size_t>(std::ceil(static_cast<float>(rows) / static_cast<float>(s)));
    const auto tw = static_cast<size_t>(std::ceil(static_cast<float>(cols) / static_cast<float>(s)));
    std::vector<FocusRegion> tiles;
    for (size_t i = 0; i < s; ++i)
        for (size_t j = 0; j < s; ++j) {
            const size_t rs = region.r0 + i * th, cs = region.c0 + j * tw;
            const size_t re = std::min<size_t>(rs + th - 1, region.r1), ce = std::min<size_t>(cs + tw - 1, region.c1);
            if (rs > re || cs > ce) continue;
            tiles.push_back(FocusRegion{static_cast<uint8_t>(rs), static_cast<uint8_t>(re), static_cast<uint8_t>(cs),
                                        static_cast<uint8_t>(ce)});
        }
    return tiles;
}

std::vector<size_t> focus_members(std::span<const LuoshuVector> vectors, const FocusRegion& region,
                                  uint32_t focus_depth) {
    const std::vector<FocusRegion> tiles = focus_tiles(region, focus_depth);
    std::vector<std::vector<size_t>> members(tiles.size());
    for (size_t k = 0; k < vectors.size(); ++k) {
        const LuoshuVector& v = vectors[k];
        bool finite = true;
        for (float x : v) finite &= std::isfinite(x);
        if (!finite) continue;
        // `peak_cell` of a finite vector: the last of the largest cells.
        size_t peak = 0;
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] >= v[peak]) peak = i;
        for (size_t t = 0; t < tiles.size(); ++t)
            if (tiles[t].contains(peak)) members[t].push_back(k);
    }
    // Dense small tiles beat sparse large ones.
    std::vector<std::pair<float, size_t>> scored;
    for (size_t t = 0; t < tiles.size(); ++t) {
        float score = 0.0f;
        if (!members[t].empty())
            score = static_cast<float>(members[t].size()) / std::max(static_cast<float>(tiles[t].area()) / 9.0f, 0.01f);
        scored.emplace_back(score, t);
    }
    sort_by_score(scored, false);
    if (scored.empty()) return {};
    return std::move(members[scored.front().second]);
}

uint8_t ring_distance(uint8_t a, uint8_t b) {
    const int d = std::abs(static_cast<int>(a) - static_cast<int>(b));
    return static_cast<uint8_t>(std::min(d, 8 - d));
}

std::optional<uint8_t> trigram_index_from_name(std::string_view name) { return palace_trigram(name); }

void apply_coherence_boost(std::span<float> boosted, std::span<const std::optional<std::string>> event_ids,
                           float alpha) {
    std::map<std::string_view, std::vector<size_t>> groups;
    for (size_t i = 0; i < boosted.size() && i < event_ids.size(); ++i)
        if (event_ids[i]) groups[*event_ids[i]].push_back(i);
    for (const auto& [event, members] : groups) {
        if (members.size() < kMinCoherenceGroup || members.size() > kMaxCoherenceGroup) continue;
        std::vector<float> scores;
        for (size_t i : members) scores.push_back(boosted[i]);
        // NaN sorts last so that the comparison stays a strict weak ordering.
        std::sort(scores.begin(), scores.end(), [](float a, float b) {
            if (std::isnan(a)) return false;
            if (std::isnan(b)) return true;
            return a > b;
        });
        const size_t n = std::min<size_t>(3, scores.size());
        float top = 0.0f;
        for (size_t k = 0; k < n; ++k) top += scores[k];
        top /= static_cast<float>(n);
        for (size_t i : members) {
            const float gap = top - boosted[i];
            if (gap > 0.0f) boosted[i] += gap * alpha;
        }
    }
}

RecallOutcome recall_deep_path(MemoryStore& store, std::string_view query, const RecallFilter& filter,
                               uint32_t focus_depth, const std::atomic<bool>* cancel, const DeepRecallHooks& hooks) {
    // 1-3. Switches, the query's vector and trigram, the focus region.
    const bool trace = env::on_only_for_1("QVZ_DEEP_TRACE");
    const LuoshuVector query_vec =
        store.encoder ? store.encoder->encode(query) : luoshu_encoder::LuoshuEncoder{}.encode_text(query);
    const uint8_t query_trigram = mirror_trapezoid::mirror_project(query_vec).index;
    const bool preview_prune = env_is("QVZ_VELQUIN_PREVIEW_PRUNE", "1") || env_is("QVZ_VELQUIN_PREVIEW_PRUNE", "true");
    const FocusRegion region = focus_region_of(query_vec);

    // 4-6. Snapshot, live count, cancellation.
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const Snapshot snapshot = *snap;  // held for the whole call
    const MemoryList& all = *snapshot;
    RecallStop stop(filter, cancel);
    if (stop.now()) return std::unexpected(stop.error());

    // 7. Anchors and candidate selection.
    const bool state_bias = state_bias_enabled();
    std::unordered_set<std::string> anchors;
    if (state_bias) {
        auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
        for (std::string& id : first_active_ids(store.memory_state.value.state.active, kAnchorCount))
            anchors.insert(std::move(id));
    }
    SnapshotLowered lowered_at(store.cache, snapshot);
    const SpaceLease lease(store);
    DeepRecallSpace& space = *lease;
    std::optional<Selection> from_index =
        select_from_index(store, all, lowered_at, filter, query_vec, region, focus_depth, stop, space);
    if (stop.now()) return std::unexpected(stop.error());
    Selection sel = from_index ? std::move(*from_index)
                               : select_candidates(all, filter, query_vec, query_trigram, region, focus_depth,
                                                   preview_prune, anchors, stop, space);
    const SelectionBack back{space, sel};
    if (stop.now()) return std::unexpected(stop.error());
    const uint64_t total = sel.live;
    const size_t n = sel.positions.size();
    auto selected = [&](size_t i) -> const Memory& { return *all[sel.positions[i]]; };

    // 8. Scoring. Base scores.
    std::vector<float>& base = sel.cosines;
    if (auto s = sentence_base_scores(store, query, all, sel.positions, hooks)) {
        base = std::move(*s);
    } else if (!from_index) {
        // Every selected memory has a vector (selection requires one).
        base.reserve(n);
        for (const LuoshuVector& v : sel.vectors) base.push_back(mirror_trapezoid::cosine9(v, query_vec));
    }
    std::vector<float>& boosted = space.boosted;
    boosted.assign(base.begin(), base.end());
    const double clone_secs = seconds_since(sel.timer_start);

    // Lexical domain boost: terms weighted by their rarity among the
    // selected memories.
    Lexical lex;
    lex.weight = lexical_weight();
    if (env::off_only_for_0("QVZ_DEEP_LEX_DOMAIN")) {
        std::vector<std::string> terms = tokenize_terms(query);
        if (state_bias && !anchors.empty()) {
            std::unordered_set<std::string> seen(terms.begin(), terms.end());
            for (std::string& t : tokenize_terms(anchor_text(store, anchors)))
                if (seen.insert(t).second) terms.push_back(std::move(t));
            if (terms.size() > kMaxLexicalTerms) terms.resize(kMaxLexicalTerms);
        }
        if (!terms.empty() && n > 0) {
            const size_t width = terms.size();
            const TermMatcher matcher(terms);
            const TermWeights weights_of = [&](const std::vector<uint64_t>& df_of_id) {
                std::vector<float> weight(width);
                for (size_t j = 0; j < width; ++j)
                    weight[j] = std::log((static_cast<float>(n) + 1.0f) /
                                         (static_cast<float>(df_of_id[matcher.id_of(j)]) + 1.0f));
                return weight;
            };
            std::vector<float>& score = space.score;
            score.assign(n, 0.0f);
            const auto from_index =
                scores_from_index(store, all, lowered_at, matcher, terms, sel.positions, weights_of, score, stop);
            if (!from_index) return std::unexpected(stop.error());
            const double df_secs = seconds_since(sel.timer_start);
            if (!*from_index) {
                // Per memory, the distinct terms it holds; a query of many
                // terms is matched in one pass over each text.
                std::vector<uint32_t> held_ids;
                std::vector<size_t> held_start(n + 1, 0);
                std::vector<uint64_t> df_of_id(matcher.distinct(), 0);
                std::vector<TermMatcher::Hit> hits;
                std::string scratch;
                for (size_t i = 0; i < n; ++i) {
                    if (stop()) return std::unexpected(stop.error());
                    const PositionedLowered& entry = lowered_at.at(sel.positions[i]);
                    if (!matcher.count(entry, scratch, hits, &stop)) return std::unexpected(stop.error());
                    for (const TermMatcher::Hit& h : hits) {
                        held_ids.push_back(h.id);
                        ++df_of_id[h.id];
                    }
                    held_start[i + 1] = held_ids.size();
                }
                const std::vector<float> weight = weights_of(df_of_id);
                std::vector<uint32_t> positions;
                for (size_t i = 0; i < n; ++i) {
                    // Summed in the order of the terms, as float sums depend on it.
                    positions.clear();
                    for (size_t h = held_start[i]; h < held_start[i + 1]; ++h)
                        for (uint32_t j : matcher.positions_of(held_ids[h])) positions.push_back(j);
                    std::sort(positions.begin(), positions.end());
                    for (uint32_t j : positions) score[i] += weight[j];
                }
            }
            std::mutex max_lock;
            for_ranges(n, kDeepRange, [&](size_t begin, size_t end) {
                float max = 0.0f;
                for (size_t i = begin; i < end; ++i)
                    if (score[i] > max) max = score[i];
                std::lock_guard lock(max_lock);
                if (max > lex.max) lex.max = max;
            });
            if (lex.max > 0.0f) {
                const float top = lex.max;
                for_ranges(n, kDeepRange, [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i) boosted[i] += score[i] / top * lex.weight;
                });
            } else {
                lex.fallback = true;
            }
            if (env::on_only_for_1("QVZ_TIMING"))
                std::fputs(fmt::format("[QVZ·计时] deep 明细 候选={} clone+score={:.3f}s df={:.3f}s lex={:.3f}s\n", n,
                                       clone_secs, df_secs, seconds_since(sel.timer_start))
                               .c_str(),
                           stderr);
        }
    }

    // Activation boost for memories active in working memory.
    if (state_bias && n > 0) {
        std::unordered_map<std::string, float> activations;
        {
            auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
            activations = activation_table(store.memory_state.value.state.active);
        }
        for (size_t i = 0; i < n; ++i)
            if (auto it = activations.find(selected(i).id); it != activations.end() && it->second > 0.0f)
                boosted[i] += std::min(0.25f * it->second, 0.25f);
    }

    // Same-event coherence.
    if (env::on_only_for_1("QVZ_DEEP_COHERENCE") && n > 0) {
        std::vector<std::optional<std::string>> events;
        events.reserve(n);
        for (size_t i = 0; i < n; ++i) events.push_back(selected(i).event_id);
        apply_coherence_boost(boosted, events, unit_setting("QVZ_DEEP_COHERENCE_ALPHA", 0.6f));
    }

    // Items, decayed for ordering only, then the stable sort.
    std::vector<std::pair<float, size_t>>& items = space.items;
    items.resize(n);
    for_ranges(n, kDeepRange, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) items[i] = {boosted[i], i};
    });
    if (lifecycle_decay_enabled()) {
        const uint64_t now_ms = datetime::now_unix_millis_u64();
        for (auto& [s, i] : items) s *= lifecycle_decay_factor(store, selected(i).id, now_ms);
    }
    LazyScoreOrder order(items);

    // 9. Gating and hit paths.
    const bool gate = lex.max > 0.0f || !anchors.empty();
    // One matcher over the query's terms followed by the anchors' terms:
    // per distinct term, whether it is a query term and how many anchor
    // terms (repeats counted) have its text.
    std::vector<std::string> gate_terms;
    size_t query_term_count = 0;
    if (gate) {
        gate_terms = tokenize_terms(query);
        query_term_count = gate_terms.size();
        for (std::string& t : tokenize_terms(anchor_text(store, anchors))) gate_terms.push_back(std::move(t));
    }
    const TermMatcher gate_matcher(gate_terms);
    std::vector<char> query_id(gate_matcher.distinct(), 0);
    std::vector<uint32_t> anchor_count(gate_matcher.distinct(), 0);
    for (size_t j = 0; j < gate_terms.size(); ++j) {
        if (j < query_term_count)
            query_id[gate_matcher.id_of(j)] = 1;
        else
            ++anchor_count[gate_matcher.id_of(j)];
    }
    std::vector<TermMatcher::Hit> gate_hits;
    std::string gate_scratch;
    std::vector<uint32_t> in_tag;
    const size_t want = std::min<uint64_t>(items.size(), filter.limit);
    std::unordered_set<std::string> seen_contents;
    std::vector<std::pair<size_t, std::string_view>> output;  // position, label
    size_t noise = 0;
    for (size_t p = 0; p < order.size(); ++p) {
        if (stop()) return std::unexpected(stop.error());
        const size_t pos = order.at(p).second;
        const Memory& m = selected(pos);
        if (!lifecycle_allows(store, m.id)) continue;
        std::string_view label;
        if (gate) {
            if (anchors.contains(m.id)) {
                label = kHitAnchor;
            } else {
                const PositionedLowered& entry = lowered_at.at(sel.positions[pos]);
                if (!gate_matcher.count(entry, gate_scratch, gate_hits, &stop))
                    return std::unexpected(stop.error());
                bool q = false;
                size_t a = 0;
                for (const TermMatcher::Hit& h : gate_hits) {
                    q = q || query_id[h.id];
                    a += anchor_count[h.id];
                }
                const bool t = std::any_of(m.tags.begin(), m.tags.end(), [&](const std::string& tag) {
                    gate_matcher.contained(has_uppercase(tag) ? text::to_lower(tag) : tag, in_tag);
                    return std::any_of(in_tag.begin(), in_tag.end(), [&](uint32_t id) { return query_id[id] != 0; });
                });
                if (q)
                    label = kHitLexical;
                else if (a >= 2)
                    label = kHitBridge;
                else if (t)
                    label = kHitTag;
                else if (deep_semantic_gate_enabled() &&
                         base[pos] >= unit_setting("QVZ_DEEP_SEMANTIC_KEEP", 0.75f))
                    label = kHitSemantic;
                else {
                    ++noise;
                    continue;
                }
            }
        }
        if (!seen_contents.insert(comparison_form(m.content)).second) continue;
        output.emplace_back(pos, label);
        if (output.size() >= want) break;
    }
    if (noise > 0)
        std::fputs(fmt::format("[QVZ-STATE] deep Velquin再次校验剔除 {} 条发散噪声\n", noise).c_str(), stderr);

    RecallResult result;
    result.total = total;
    for (const auto& [pos, label] : output) {
        result.memories.push_back(selected(pos));
        result.scores.push_back(boosted[pos]);
        if (!label.empty()) result.hit_paths.insert_or_assign(selected(pos).id, std::string(label));
    }

    // 10. Trace line.
    if (trace) {
        json::Value rec = json::Value::object();
        rec.set("bagua_pruned_candidates", sel.pruned);
        rec.set("roi_matched", sel.roi_matched);
        rec.set("lex_max", float_or_null(lex.max));
        rec.set("lex_fallback", lex.fallback);
        rec.set("lex_weight", float_or_null(lex.weight));
        json::Value line = json::Value::object();
        line.set("query", text::take_chars(query, 60));
        line.set("query_bagua", static_cast<unsigned>(query_trigram));
        line.set("depth", focus_depth);
        line.set("top_k", filter.limit);
        line.set("recall", std::move(rec));
        if (result.memories.empty()) {
            line.set("top1", nullptr);
        } else {
            const Memory& m = result.memories.front();
            json::Value top = json::Value::object();
            top.set("id", m.id);
            top.set("source", text_or_null(m.source));
            top.set("project", text_or_null(m.project));
            top.set("bagua", m.bagua_index ? json::Value(static_cast<unsigned>(*m.bagua_index)) : json::Value(nullptr));
            top.set("preview_gua", text_or_null(m.velquin_preview_gua));
            top.set("score", float_or_null(result.scores.front()));
            top.set("preview", text::take_chars(m.content, 80));
            line.set("top1", std::move(top));
        }
        std::fputs(fmt::format("[QVZ-DEEP-TRACE] {}\n", json::to_string(line)).c_str(), stderr);
    }

    // 11-13. Activity, synthesis statistics, queued side effects.
    note_recall_activity(store);
    for (size_t i = 0; i < result.memories.size(); ++i) {
        if (result.memories[i].memory_type != memory_types::MemoryType::Synthesis) continue;
        {
            auto journal = sync::mutex_lock_or_recover(store.synthesis_journal.lock);
            synthesis_journal::record_hit(store.synthesis_journal.value, result.memories[i].id, result.scores[i]);
        }
        if (hooks.synthesis_recalled) hooks.synthesis_recalled(result.memories[i].id, result.scores[i]);
    }
    if (!filter.read_only) {
        queue_recall_hits(store, result, lifecycle_hits_enabled(), filter.scope);
        if (result.memories.size() >= store.synthesis_min_cluster) store.synthesis_pending.store(true);
    }
    return result;
}

void prepare_deep_recall_space(MemoryStore& store, const FastRecallIndex& x) {
    // The largest tile any query can select, at every focus depth a call
    // may ask for: the densest tile of the region around each peak cell.
    size_t most = 0;
    for (uint32_t depth = 1; depth <= 3; ++depth)
        for (size_t peak = 0; peak < 9; ++peak) {
            LuoshuVector peaked{};
            peaked[peak] = 1.0f;
            const std::vector<FocusRegion> tiles = focus_tiles(focus_region_of(peaked), depth);
            std::vector<size_t> members(tiles.size(), 0);
            for (size_t t = 0; t < tiles.size(); ++t)
                for (size_t cell = 0; cell < 9; ++cell)
                    if (tiles[t].contains(cell)) members[t] += x.by_peak[cell].size();
            if (const std::optional<size_t> densest = densest_tile(tiles, members))
                most = std::max(most, members[*densest]);
        }
    // Written once, so that the pages are there before the memory trim.
    auto space = std::make_shared<DeepRecallSpace>();
    space->positions.resize(most);
    space->cosines.resize(most);
    space->boosted.resize(most);
    space->score.resize(most);
    space->items.resize(most);
    space->positions.clear();
    space->cosines.clear();
    space->boosted.clear();
    space->score.clear();
    space->items.clear();
    auto kept = sync::mutex_lock_or_recover(store.deep_recall_spaces.lock);
    store.deep_recall_spaces.value.assign(1, std::move(space));
}

decltype(RecallBackends::deep_path) deep_path_backend(DeepRecallHooks hooks) {
    return [hooks = std::move(hooks)](MemoryStore& store, std::string_view query, const RecallFilter& filter,
                                      uint32_t focus_depth) {
        return recall_deep_path(store, query, filter, focus_depth, nullptr, hooks);
    };
}

}  // namespace qvz::memory_store
