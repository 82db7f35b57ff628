/*
 * Merges the ranked hit lists of several recall paths into one list and folds near-duplicate hits.
 * A path's memories and scores travel as a RecallResult; fusion pairs each list with a weight,
 * adds up reciprocal-rank contributions under a shared key, and returns copies of the best entries
 * with the share each path gave. Weights come from error cues in the query and from environment
 * variables. De-duplication works on a best-first list, because an earlier hit decides whether a
 * later one stays. A process-wide stop flag and the per-recall cancel flags and deadline settle
 * which error a stopped recall reports.
 */
#include "recall/recall.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "base/env.hpp"
#include "recall/fast_recall.hpp"
#include "recall/recall_rules.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

RecallMode parse_recall_mode(std::optional<std::string_view> text) {
    if (!text) return RecallMode::Fused;
    if (*text == "fast") return RecallMode::Fast;
    if (*text == "deep") return RecallMode::Deep;
    return RecallMode::Fused;
}

// The copy shares the cancel flag through its shared_ptr, so setting that flag stops recalls
// running under either filter.
RecallFilter clone_recall_filter(const RecallFilter& filter) { return filter; }

namespace {
// Set once and never cleared here. Readers use a relaxed load because the flag publishes no other
// data; a recall only has to notice it eventually.
std::atomic<bool> g_all_recalls_stopped{false};
}  // namespace

void stop_all_recalls() { g_all_recalls_stopped.store(true); }
bool all_recalls_stopped() { return g_all_recalls_stopped.load(std::memory_order_relaxed); }

// The order of tests is the priority of reasons: a cancel flag wins over the shutdown, and the
// shutdown over an expired deadline, even when several hold at once. The last return covers a
// recall ended by blocking::stop_requested(), which therefore reads as a cancellation.
StoreError RecallStop::error() const {
    if ((cancel_ && cancel_->load()) || (filter_cancel_ && filter_cancel_->load()))
        return StoreError::message(std::string(kEnrichCancelled));
    if (all_recalls_stopped()) return StoreError::message(std::string(kRecallShutdown));
    if (expired_) return StoreError::message(std::string(kRecallTimedOut));
    return StoreError::message(std::string(kEnrichCancelled));
}

bool filter_accepts(const RecallFilter& filter, const Memory& m) {
    if (expired_now(m)) return false;
    if (filter.memory_type && *filter.memory_type != m.memory_type) return false;
    // A memory without a project fails as soon as the filter names one; it does not count as
    // belonging to every project.
    if (filter.project && (!m.project || *m.project != *filter.project)) return false;
    // An empty tag list puts no condition on tags. Otherwise one shared tag is enough: a filter of
    // {a, b} accepts a memory tagged {b, c}.
    if (!filter.tags.empty()) {
        const bool any = std::any_of(filter.tags.begin(), filter.tags.end(), [&](const std::string& t) {
            return std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end();
        });
        if (!any) return false;
    }
    if (filter.min_importance && m.importance < *filter.min_importance) return false;
    return memory_scope_matches(m, filter.scope);
}

RecallResult ranked_list_new(std::vector<Memory> memories, std::vector<float> scores, uint64_t total) {
    RecallResult r;
    r.memories = std::move(memories);
    r.scores = std::move(scores);
    r.total = total;
    return r;
}

RecallResult take_ranked_list(RecallOutcome outcome, RecallResult fallback) {
    // Moves the list out of the outcome, which is this function's own by-value copy, so no
    // memories are copied on success.
    if (outcome) return std::move(*outcome);
    return fallback;
}

// An absent source and an empty one give the same key. Ids play no part, so the same text stored
// twice under one source collects its contributions in a single fused entry.
std::string fusion_key(const Memory& m) {
    return fmt::format("{}::{}", m.source.value_or(""), text::fnv1a64(text::trim(m.content)));
}

// No filter reaches this function, so a caller serving a read_only recall has to skip the call
// itself. An empty result queues nothing, and a hit beyond the end of the scores is queued with 0.
void queue_recall_hits(MemoryStore& store, const RecallResult& result, bool lifecycle_hits,
                       const std::optional<CallerScope>& scope) {
    if (result.memories.empty()) return;
    const std::optional<std::string> reader = scope ? scope->user_id : std::nullopt;
    ActivationsEffect hits;
    hits.reader = reader;
    hits.items.reserve(result.memories.size());
    for (size_t i = 0; i < result.memories.size(); ++i)
        hits.items.emplace_back(result.memories[i].id, i < result.scores.size() ? result.scores[i] : 0.0f);
    queue_side_effect_bounded(store, std::move(hits));
    if (lifecycle_hits) {
        LifecycleHitsEffect lc;
        lc.reader = reader;
        lc.ids.reserve(result.memories.size());
        for (const Memory& m : result.memories) lc.ids.push_back(m.id);
        queue_side_effect_bounded(store, std::move(lc));
    }
}

// ---------------------------------------------------------------------------
// Fusion

namespace {

constexpr std::string_view kErrorCues[] = {"traceback", "module", "moduleNotFoundError", "borrow checker", "cargo",
                                           "500",       "404",    "超时",                "错误",           "报错",
                                           "异常",      "依赖",   "组件",                "接口"};

// A non-negative finite number from a trimmed environment value.
std::optional<float> weight_from_env(const char* name) {
    auto raw = env::get(name);
    if (!raw) return std::nullopt;
    auto v = env::parse_f32(text::trim(*raw));
    if (!v || !std::isfinite(*v) || *v < 0.0f) return std::nullopt;
    return v;
}

}  // namespace

std::string float_debug(float f) {
    std::string s = text::display_f32(f);
    if (!std::isfinite(f)) return s;
    const float a = std::fabs(f);
    // Inside this range the plain digits stand, with ".0" added to whole numbers so that 1 shows
    // as "1.0".
    if (a == 0.0f || (a >= 1e-4f && a < 1e16f)) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // Very small and very large weights switch to the exponent form: the
    // shortest digits of the plain form, one before the point.
    std::string out;
    std::string_view rest = s;
    if (rest.starts_with('-')) {
        out += '-';
        rest.remove_prefix(1);
    }
    const size_t point = std::min(rest.find('.'), rest.size());
    std::string digits;
    for (char c : rest)
        if (c != '.') digits += c;
    const size_t lead = digits.find_first_not_of('0');
    // The exponent is the distance from the decimal point to the first non-zero digit. For
    // "0.00001" the point is at 1 and the digits "000001" lead at 5, giving 1 - 1 - 5 = -5 and
    // "1e-5". For 1.5e20 the 21 plain digits have no point, so point is 21, lead is 0 and the
    // exponent is 20.
    const long exponent = static_cast<long>(point) - 1 - static_cast<long>(lead);
    // Neither search can miss: zero and non-finite values returned earlier, so at least one
    // non-zero digit remains.
    digits.erase(0, lead);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    return out + fmt::format("e{}", exponent);
}

namespace {

bool valid_weight(float w) { return std::isfinite(w) && !(w < 0.0f); }

}  // namespace

// Counts distinct cues, not occurrences, by substring search. Cues may overlap:
// "ModuleNotFoundError" alone matches both "module" and the longer cue and so counts as two. The
// cues are lower-cased too, since one of them is written in mixed case.
size_t error_cue_count(std::string_view query) {
    const std::string lowered = text::to_lower(query);
    size_t n = 0;
    for (std::string_view cue : kErrorCues)
        if (lowered.find(text::to_lower(cue)) != std::string::npos) ++n;
    return n;
}

// Two or more cues lower the fast weight to 0.8 and raise the deep factor to 1.8; a single cue
// leaves fast at 1.0 and gives a deep factor of 1.4.
RrfWeights rrf_weights(std::string_view query, bool semantic_has_hits) {
    const size_t cues = error_cue_count(query);
    RrfWeights w;
    w.fast = cues >= 2 ? 0.8f : 1.0f;
    const float factor = cues == 0 ? 1.0f : (cues == 1 ? 1.4f : 1.8f);
    const float candidate = weight_from_env("QVZ_RRF_DEEP_WEIGHT").value_or(1.0f) * factor;
    // Presence is tested apart from the value. With the variable set to 0.5 and one cue, deep
    // becomes 0.5 * 1.4 = 0.7; an unusable value still counts as present and stands for 1.0. With
    // the variable unset, deep stays 0 unless the semantic path found nothing and there are at
    // least two cues, which gives 1.8.
    if (env::is_present("QVZ_RRF_DEEP_WEIGHT"))
        w.deep = candidate;
    else
        w.deep = (!semantic_has_hits && cues >= 2) ? candidate : 0.0f;
    w.semantic = weight_from_env("QVZ_RRF_SEMANTIC_WEIGHT").value_or(1.0f);
    return w;
}

FusedRecall fuse_rrf(std::span<const RankedList> lists, size_t top_k) {
    FusedRecall out;
    // One bad weight empties the whole fusion, even if its list is null. Checking before any
    // scoring keeps NaN out of the sort below, where it would break the ordering.
    if (!std::all_of(lists.begin(), lists.end(), [](const RankedList& l) { return valid_weight(l.weight); })) {
        std::string ws = "[";
        for (size_t i = 0; i < lists.size(); ++i) {
            if (i) ws += ", ";
            ws += float_debug(lists[i].weight);
        }
        ws += "]";
        std::fputs(fmt::format("[rrf] 非法参数：rrf_k={} weights={}，已返回空融合结果\n", 60, ws).c_str(), stderr);
        return out;
    }

    struct Entry {
        std::string key;
        float score = 0.0f;
        FusionDetail detail;
        // Points into the caller's lists, which must stay alive and unchanged until the copies are
        // made at the end.
        const Memory* chosen = nullptr;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> at;

    for (size_t li = 0; li < lists.size(); ++li) {
        // A null list is skipped but keeps its position, so the lists after it still fill their
        // own detail fields.
        if (!lists[li].result) continue;
        const float w = lists[li].weight;
        std::unordered_map<std::string, bool> seen_here;
        const auto& mems = lists[li].result->memories;
        for (size_t p = 0; p < mems.size(); ++p) {
            std::string key = fusion_key(mems[p]);
            // Only the best-placed copy of a key counts within one list. Later ranks are not
            // closed up: for keys A, A, B at weight 1, A gets 1/61 and B, still at rank 3, gets
            // 1/63.
            if (!seen_here.emplace(key, true).second) continue;
            const float c = w / (static_cast<float>(p + 1) + kRrfK);
            // The index is stored rather than a pointer, because growing entries moves its
            // elements. The key is copied into the map first and only then moved into the new
            // entry.
            auto [it, fresh] = at.emplace(key, entries.size());
            if (fresh) entries.push_back(Entry{std::move(key), 0.0f, {}, nullptr});
            Entry& e = entries[it->second];
            e.score += c;
            const uint64_t rank = p + 1;
            if (li == 0) {
                e.detail.fast_contrib += c;
                e.detail.fast_rank = rank;
            } else if (li == 1) {
                e.detail.deep_contrib += c;
                e.detail.deep_rank = rank;
            } else {
                e.detail.semantic_contrib += c;
                e.detail.semantic_rank = rank;
            }
            // The first list holding the key supplies the returned memory, so when paths carry
            // different records for one key, the lower list position wins.
            if (!e.chosen) e.chosen = &mems[p];
        }
    }
    // Counted before the cut to top_k. Entries found only by zero-weight lists are included, since
    // they are created with a score of 0.
    out.total_candidates = entries.size();

    // On by default: only the exact value "0" turns it off, and an unset variable compares unequal
    // to it.
    const bool fast_tiebreak = env::get("QVZ_RRF_FAST_TIEBREAK") != std::optional<std::string>("0");
    const bool semantic_rule = lists.size() != 2;
    // Absent ranks sort after present ones; among present, smaller first.
    auto rank_before = [](const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) -> int {
        if (a && b) return *a < *b ? -1 : (*a > *b ? 1 : 0);
        if (a) return -1;
        if (b) return 1;
        return 0;
    };
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Scores are finite (weights are checked), so the plain comparison is a
    // strict weak ordering.
    std::sort(order.begin(), order.end(), [&](size_t xi, size_t yi) {
        const Entry& x = entries[xi];
        const Entry& y = entries[yi];
        if (x.score > y.score) return true;
        if (y.score > x.score) return false;
        if (fast_tiebreak) {
            if (int r = rank_before(x.detail.fast_rank, y.detail.fast_rank)) return r < 0;
        }
        if (semantic_rule) {
            if (int r = rank_before(x.detail.semantic_rank, y.detail.semantic_rank)) return r < 0;
        }
        // Keys are unique among entries, so this last test settles every remaining tie and the
        // result does not depend on std::sort, which is not stable.
        return x.key < y.key;
    });

    const size_t n = std::min(top_k, order.size());
    out.memories.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const Entry& e = entries[order[i]];
        out.memories.push_back(*e.chosen);
        out.scores.push_back(e.score);
        out.contributions.push_back(e.detail);
    }
    return out;
}

FusedRecall rrf_fuse_two(const RecallResult& fast, const RecallResult& deep, size_t top_k, float fast_weight,
                         float deep_weight) {
    const RankedList lists[] = {{&fast, fast_weight}, {&deep, deep_weight}};
    return fuse_rrf(lists, top_k);
}

FusedRecall rrf_fuse_three(const RecallResult& fast, const RecallResult& deep, const RecallResult& semantic,
                           size_t top_k, float fast_weight, float deep_weight, float semantic_weight) {
    const RankedList lists[] = {{&fast, fast_weight}, {&deep, deep_weight}, {&semantic, semantic_weight}};
    return fuse_rrf(lists, top_k);
}

// ---------------------------------------------------------------------------
// De-duplication

float recall_dedup_threshold() {
    auto raw = env::get("QVZ_RECALL_DEDUP_THRESHOLD");
    if (!raw) return 0.9f;
    auto v = env::parse_f32(text::trim(*raw));
    // Written as a negated range test so that NaN, which fails both comparisons, also falls back
    // to 0.9.
    if (!v || !(*v >= 0.0f && *v <= 1.0f)) return 0.9f;
    return *v;
}

float dot_product_equal_len(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float s = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Greedy and order-dependent: a hit is compared only with hits already kept, never with folded
// ones. At threshold 0.9, if A·B and B·C are 0.95 but A·C is 0.8, B folds into A and C stays.
std::vector<size_t> dedup_recall_hits(const StoredVectors* index, std::span<const std::string> ids) {
    std::vector<size_t> kept;
    if (!index) {
        for (size_t i = 0; i < ids.size(); ++i) kept.push_back(i);
        return kept;
    }
    const float threshold = recall_dedup_threshold();
    const bool debug = env::on_only_for_1("QVZ_RECALL_DEDUP_DEBUG");
    std::vector<std::vector<float>> kept_vectors;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto vec = index->stored_vector_of(ids[i]);
        float best = 0.0f;
        bool duplicate = false;
        if (vec) {
            for (const auto& k : kept_vectors) {
                const float s = dot_product_equal_len(k, *vec);
                if (!std::isnan(s)) best = std::max(best, s);
            }
            duplicate = best >= threshold;
        }
        if (debug)
            std::fputs(fmt::format("[QVZ·召回折叠] #{} id={} 最大余弦={} 阈值={} 折叠={}\n", i + 1, ids[i],
                                   text::fixed(best, 3), text::fixed(threshold, 2), duplicate)
                           .c_str(),
                       stderr);
        if (duplicate) continue;
        // A hit without a stored vector is kept, with an empty vector in its place. The dot
        // product with an empty vector is 0, so it never raises a later hit's similarity.
        kept_vectors.push_back(vec ? std::move(*vec) : std::vector<float>{});
        kept.push_back(i);
    }
    return kept;
}

RecallResult dedup_recall_result(const StoredVectors* index, RecallResult result) {
    std::vector<std::string> ids;
    ids.reserve(result.memories.size());
    for (const Memory& m : result.memories) ids.push_back(m.id);
    const std::vector<size_t> kept = dedup_recall_hits(index, ids);
    // Kept positions are distinct, so an equal count means nothing was dropped and the result can
    // go back untouched.
    if (kept.size() == result.memories.size()) return result;
    RecallResult out;
    // Paths and total are carried over whole: hit_paths may still name folded ids, and total keeps
    // the count from before folding.
    out.hit_paths = std::move(result.hit_paths);
    out.total = result.total;
    for (size_t i : kept) {
        // Each position appears once in kept, so no memory is moved from twice.
        out.memories.push_back(std::move(result.memories[i]));
        out.scores.push_back(i < result.scores.size() ? result.scores[i] : 0.0f);
    }
    return out;
}

}  // namespace qvz::memory_store
