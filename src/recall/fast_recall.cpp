#include "recall/fast_recall.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "store/candidate_index.hpp"
#include "recall/fast_recall_index.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "recall/recall_rules.hpp"
#include "store/remember_candidates.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

constexpr float kPhraseBonus = 0.4f;
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;
constexpr float kNumerator = 2.2f;
constexpr float kStateTermWeight = 0.2f;
constexpr size_t kMaxStateTerms = 16;
constexpr size_t kStateActiveEntries = 8;
// Rows up to this many are all scored at once; above it the rows whose
// bound is best are scored first, at least this many of them.
constexpr size_t kFewRows = 4096;
constexpr size_t kFirstRows = 256;

constexpr std::string_view kNegativePhrases[] = {"不喜欢", "不常用",   "不习惯",     "不偏好",    "不优先用",
                                                 "不偏爱", "不倾向于", "not prefer", "don't like", "do not like"};
constexpr std::string_view kPositivePhrases[] = {"偏好",   "prefer", "喜欢",   "习惯",   "常用",
                                                 "倾向",   "偏爱",   "平时用", "通常用", "一般用",
                                                 "优先用", "usually", "tend to"};
constexpr std::string_view kClauseSeparators[] = {"，", "。", "；", ",", ";", "？", "?", "但"};

struct CategoryRule {
    std::array<std::string_view, 3> words;  // empty entries unused
    std::string_view category;
};
// In the order of `kRecallCategories`.
const CategoryRule kCategoryRules[] = {
    {{"配置", "基础"}, kRecallCategories[0]},
    {{"规则", "架构"}, kRecallCategories[1]},
    {{"依赖", "关联"}, kRecallCategories[2]},
    {{"偏好", "交互"}, kRecallCategories[3]},
    {{"错误", "bug", "修复"}, kRecallCategories[4]},
};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}


// (tag, scoring term) pairs where the tag (lower-cased when it holds an
// upper-case letter) contains the term; `scoring_count[id]`: how many
// scoring terms have the text of the matcher's term `id` (a word twice in
// the query counts twice).
uint32_t tag_hits_of(const Memory& m, const TermMatcher& matcher, const std::vector<uint32_t>& scoring_count,
                     std::vector<uint32_t>& scratch) {
    uint32_t hits = 0;
    for (const std::string& tag : m.tags) {
        const std::string t = has_uppercase(tag) ? text::to_lower(tag) : tag;
        matcher.contained(t, scratch);
        for (uint32_t id : scratch) hits += scoring_count[id];
    }
    return hits;
}

RecordAddends record_addends(const Memory& m, const RecallColumn& column, const TermMatcher& matcher,
                             const std::vector<uint32_t>& scoring_count, std::vector<uint32_t>& scratch,
                             std::span<const char> query_category, int64_t now_ms, float rate) {
    RecordAddends a = column_addends(column, query_category, now_ms, rate);
    if (column.has_tags) a.tag_hits = tag_hits_of(m, matcher, scoring_count, scratch);
    return a;
}

}  // namespace

bool has_preference_intent(std::string_view lowered_query) {
    // Separators are whole characters, so a byte-wise scan never cuts one.
    size_t start = 0;
    auto clause_qualifies = [](std::string_view piece) {
        if (contains_any(piece, kNegativePhrases)) return false;
        return contains_any(piece, kPositivePhrases);
    };
    for (size_t i = 0; i <= lowered_query.size();) {
        size_t sep_len = 0;
        if (i < lowered_query.size())
            for (std::string_view s : kClauseSeparators)
                if (lowered_query.substr(i).starts_with(s)) {
                    sep_len = s.size();
                    break;
                }
        if (i == lowered_query.size() || sep_len > 0) {
            if (clause_qualifies(lowered_query.substr(start, i - start))) return true;
            if (i == lowered_query.size()) break;
            i += sep_len;
            start = i;
        } else {
            ++i;
        }
    }
    return false;
}

namespace {

// The value `std::nth_element` with `std::greater` puts at `nth` (< the
// size) of values without NaN. A recall asks it of every row's bound, tens
// of thousands of them: one pass counts the values by their leading bits,
// and only those that share the answer's leading bits are ordered.
float nth_largest(const std::vector<float>& values, size_t nth) {
    // Ascending with the value (the two zeros apart, which compare equal
    // and so give the same answer either way).
    auto key = [](float v) {
        const uint32_t b = std::bit_cast<uint32_t>(v);
        return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    };
    constexpr unsigned kShift = 20;
    std::vector<uint32_t> count(size_t{1} << (32 - kShift), 0);
    for (float v : values) ++count[key(v) >> kShift];
    size_t above = 0;
    size_t bucket = count.size();
    while (bucket-- > 0) {
        if (above + count[bucket] > nth) break;
        above += count[bucket];
    }
    std::vector<float> in;
    in.reserve(count[bucket]);
    for (float v : values)
        if ((key(v) >> kShift) == bucket) in.push_back(v);
    std::nth_element(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(nth - above), in.end(), std::greater<>());
    return in[nth - above];
}

// What one recall's scoring and selection read, fixed before either runs.
struct FastQuery {
    std::string lowered_query;
    bool preference_intent = false;
    bool decision_query = false;
    std::vector<char> query_category;  // per row of the category table
    int64_t now_ms = 0;
    float rate = 0.0f;
    size_t scoring_size = 0;  // scoring terms, at the front of the table
    std::vector<std::string> table;
    std::vector<float> weights;
    std::unique_ptr<TermMatcher> matcher;
    std::vector<uint32_t> scoring_count;
    std::vector<char> lexical_id;
    std::vector<char> state_id;
    bool verify = false;
};

// A memory's BM25 part, phrase bonus included, over its distinct terms
// `hits` (ascending ids with their counts). `held` is scratch.
float lexical_score(const FastQuery& q, bool phrase, std::span<const TermMatcher::Hit> hits, uint32_t doc_len,
                    float avgdl, const std::vector<float>& idf, std::vector<std::pair<uint32_t, uint32_t>>& held,
                    bool& lexical_hit) {
    float s = phrase ? kPhraseBonus : 0.0f;
    lexical_hit = false;
    held.clear();
    for (const TermMatcher::Hit& hit : hits) {
        lexical_hit = lexical_hit || q.lexical_id[hit.id];
        if (q.scoring_count[hit.id] == 0) continue;
        const auto tf = static_cast<uint32_t>(std::min<uint64_t>(hit.count, UINT32_MAX));
        for (uint32_t j : q.matcher->positions_of(hit.id))
            if (j < q.scoring_size) held.emplace_back(j, tf);
    }
    // The sum runs in the order of the scoring terms, as float sums depend
    // on it.
    std::sort(held.begin(), held.end());
    const float k = kK1 * (kOneMinusB + kB * static_cast<float>(doc_len) / avgdl);
    for (const auto& [j, tf] : held) {
        const float f = static_cast<float>(tf);
        if (lexical_hit && q.weights[j] < 1.0f) continue;
        s += q.weights[j] * idf[j] * f * kNumerator / (f + k);
    }
    return s;
}

std::vector<float> idf_of(const FastQuery& q, const std::vector<uint64_t>& df_of_id, size_t n) {
    const size_t n_prime = std::max<size_t>(n, 1);
    std::vector<float> idf(q.table.size());
    for (size_t j = 0; j < q.table.size(); ++j)
        idf[j] = std::log((static_cast<float>(n_prime) + 1.0f) /
                          (static_cast<float>(df_of_id[q.matcher->id_of(j)]) + 1.0f)) +
                 1.0f;
    return idf;
}

// The walk of step 12 over a ranked order: the taken memories, their
// labels and the noise count.
struct TakenHits {
    RecallResult result;
    std::unordered_set<std::string> taken_contents;
    size_t noise = 0;
};
enum class WalkEnd : uint8_t { Done, Widen, Stopped };

// Walks `order` (score, key) until `k` memories are taken; `position_of`
// maps a key to its snapshot position. With `above` set, the walk ends with
// `Widen` at the first score not above it: memories left out of the order
// may come next.
template <class PositionOf>
WalkEnd select_ranked(MemoryStore& store, const MemoryList& all, SnapshotLowered& lowered_at, const FastQuery& q,
                      LazyScoreOrder& order, PositionOf position_of, size_t k, std::optional<float> above,
                      TakenHits& sel, RecallStop& stop) {
    std::vector<TermMatcher::Hit> hits;
    std::vector<uint32_t> contained_scratch;
    std::string scratch;
    for (size_t p = 0; p < order.size(); ++p) {
        if (sel.result.memories.size() >= k) return WalkEnd::Done;
        const auto [s, key] = order.at(p);
        if (above && !(s > *above)) return WalkEnd::Widen;
        const size_t pos = position_of(key);
        const Memory& m = *all[pos];
        if (!lifecycle_allows(store, m.id)) continue;
        if (q.verify) {
            const PositionedLowered& entry = lowered_at.at(pos);
            size_t lexical_hits = 0, bridge_hits = 0, tag_hits = 0;
            if (!q.matcher->count(entry, scratch, hits, &stop)) return WalkEnd::Stopped;
            for (const TermMatcher::Hit& hit : hits) {
                if (q.lexical_id[hit.id]) ++lexical_hits;
                // State terms are distinct from each other and from the
                // query's terms, so each id stands for one of them.
                if (q.state_id[hit.id]) ++bridge_hits;
            }
            for (const std::string& tag : m.tags) {
                q.matcher->contained(text::to_lower(tag), contained_scratch);
                if (std::any_of(contained_scratch.begin(), contained_scratch.end(),
                                [&](uint32_t id) { return q.lexical_id[id] != 0; }))
                    ++tag_hits;
            }
            std::string_view label;
            if (lexical_hits > 0)
                label = kHitLexical;
            else if (bridge_hits >= 2)
                label = kHitBridge;
            else if (tag_hits > 0)
                label = kHitTag;
            else {
                ++sel.noise;
                continue;
            }
            // A duplicate passed over below keeps no label of its own.
            const std::string key_text = text::to_lower(text::trim(m.content));
            if (!sel.taken_contents.insert(key_text).second) continue;
            sel.result.hit_paths.insert_or_assign(m.id, std::string(label));
        } else {
            const std::string key_text = text::to_lower(text::trim(m.content));
            if (!sel.taken_contents.insert(key_text).second) continue;
        }
        sel.result.memories.push_back(m);
        sel.result.scores.push_back(s);
    }
    // Out of ranked memories: those left out may follow.
    return above && sel.result.memories.size() < k ? WalkEnd::Widen : WalkEnd::Done;
}

// Step 13: the result, and unless read-only its activity note, log line
// and queued hits.
RecallOutcome finish_fast_recall(MemoryStore& store, std::string_view query, const RecallFilter& filter,
                                 std::chrono::steady_clock::time_point t0, RecallResult result) {
    if (filter.read_only) return result;
    note_recall_activity(store);
    {
        auto g = sync::rwlock_read_or_recover(store.exploration_log.lock);
        if (store.exploration_log.value)
            store.exploration_log.value->log_recall(
                text::take_chars(query, 200), filter.limit,
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count()),
                result.memories.size());
    }
    queue_recall_hits(store, result, lifecycle_hits_enabled(), filter.scope);
    return result;
}

// The ranking from the index: only memories that hold a term of the table,
// the whole lowered query or a tag containing a scoring term are scored
// term by term; every other eligible memory scores its boosts alone, which
// the index bounds from above. The walk takes the scored memories while
// their scores beat that bound; when it must go below it, every eligible
// memory is scored (from the index's columns) and the walk starts again.
// Either way the order is the full scan's, equal scores in snapshot order.
// Empty (with `stopped` set) when the stop asked to give up.
struct SparseRanking {
    TakenHits selection;
    uint64_t total = 0;
    size_t eligible = 0;
    size_t rows = 0;
    bool widened = false;
};
std::optional<SparseRanking> sparse_ranking(MemoryStore& store, const FastRecallIndexUse& use, const MemoryList& all,
                                            SnapshotLowered& lowered_at, const RecallFilter& filter,
                                            const FastQuery& q, std::span<const std::string> distinct_terms,
                                            RecallStop& stop, const PostingOverlay* overlay) {
    const size_t n = all.size();
    FastRecallIndex& x = use.index();
    // Each step's wall time, for the QVZ_TIMING line.
    std::vector<std::pair<const char*, double>> steps;
    auto step = [&steps, last = std::chrono::steady_clock::now()](const char* name) mutable {
        const auto now = std::chrono::steady_clock::now();
        steps.emplace_back(name, std::chrono::duration<double>(now - last).count());
        last = now;
    };

    // Eligible memories: their flags, number and total length.
    SparseRanking out;
    out.total = n;
    std::vector<char> eligible(n, 1);
    std::vector<uint32_t> left_out;
    for (uint32_t p : x.with_ttl)
        if (expired_now(*all[p])) {
            --out.total;
            eligible[p] = 0;
            left_out.push_back(p);
        }
    const bool plain_filter = !filter.memory_type && !filter.project && filter.tags.empty() &&
                              (!filter.min_importance || *filter.min_importance == 0);
    if (!plain_filter || filter.scope) {
        for (size_t p = 0; p < n; ++p) {
            if (stop()) return std::nullopt;
            if (!eligible[p]) continue;
            if (plain_filter ? x.columns[p].global || memory_scope_matches(*all[p], filter.scope)
                             : filter_accepts(filter, *all[p]))
                continue;
            eligible[p] = 0;
            left_out.push_back(p);
        }
    }
    out.eligible = n - left_out.size();
    uint64_t total_len = x.total_terms;
    for (uint32_t p : left_out) total_len -= x.columns[p].term_count;
    step("eligible");

    // Posting lists of the table's distinct terms and of the whole query.
    const TermMatcher& matcher = *q.matcher;
    const size_t distinct = matcher.distinct();
    PostingLookup found;
    if (!lookup_postings(x, distinct_terms, &q.lowered_query, lowered_at, stop, found, overlay, use.shared()))
        return std::nullopt;
    const std::vector<const PostingList*>& lists = found.lists;
    const std::vector<uint32_t>* phrase_list = found.phrase;
    step("lookup");

    // Document frequencies over the eligible memories: the sizes of the
    // lists when every memory is eligible.
    std::vector<uint64_t> df_of_id(distinct, 0);
    const bool every_eligible = left_out.empty();
    for (uint32_t id = 0; id < distinct; ++id) {
        if (every_eligible) {
            df_of_id[id] = lists[id]->size();
            continue;
        }
        for (const TermPosting& e : *lists[id]) df_of_id[id] += eligible[e.position] ? 1 : 0;
    }
    const size_t n_eligible = out.eligible;
    const std::vector<float> idf = idf_of(q, df_of_id, n_eligible);
    const float avgdl = static_cast<float>(total_len) / static_cast<float>(std::max<size_t>(n_eligible, 1));
    auto k_of = [&](uint32_t p) {
        return kK1 * (kOneMinusB + kB * static_cast<float>(x.columns[p].term_count) / avgdl);
    };

    // Above each row's score, without scoring it: its terms' BM25 parts
    // (each below weight x idf x 2.2, and computed here in another order)
    // with some slack for rounding, plus the largest boosts a memory with a
    // lexical hit can get, and the phrase bonus where the text holds the
    // whole query. Rows never reach a score the bound leaves out only when
    // the bound covers everything they add: tag rows are always scored.
    std::vector<float> part_of_id(distinct, 0.0f);
    for (uint32_t id = 0; id < distinct; ++id)
        for (uint32_t j : matcher.positions_of(id))
            if (j < q.scoring_size) part_of_id[id] += q.weights[j] * idf[j] * kNumerator;

    // The best boosts-only score of a memory that is not a row.
    float bound = -std::numeric_limits<float>::infinity();
    for (size_t slot = 0; slot < x.bound_by_category.size(); ++slot) {
        float b = x.bound_by_category[slot];
        if (slot > 0 && q.query_category[slot - 1]) b += 0.15f;
        if (b > bound) bound = b;
    }
    const float boosts_max = bound + (q.preference_intent ? 0.25f : 0.0f) + (q.decision_query ? 0.2f : 0.0f);
    constexpr float kUnbounded = std::numeric_limits<float>::infinity();
    // Not finite: no memory has a boosts bound (their boosts are NaN), and
    // the row is scored.
    auto with_slack = [](float v) { return std::isfinite(v) ? v + std::fabs(v) * 1e-4f + 1e-4f : kUnbounded; };
    const size_t k = std::min<size_t>(n_eligible, std::max<uint64_t>(filter.limit, 1));

    // The lists of words held by most of the store weigh least (their idf
    // is lowest), and reading each through is most of a long query's
    // recall. So they are first only probed, for the memories the other
    // lists, the phrase and the tags make rows: a memory on those long
    // lists alone scores at most the sum of their parts over its boosts
    // (`common_bound`), and the walk treats it as one that is not a row.
    // When the walk cannot end above that, the ranking starts again with
    // every list read through. A row's own hits on the long lists are
    // looked up only for the rows that could reach the best: until then
    // its bound counts their parts in full (`common_part`).
    const size_t long_list = std::max<size_t>(n_eligible / 4, kFewRows);
    std::vector<char> probed(distinct, 0);
    float common_part = 0.0f;
    bool any_probed = false;
    for (uint32_t id = 0; id < distinct; ++id)
        if (lists[id]->size() > long_list) {
            probed[id] = 1;
            any_probed = true;
            common_part += part_of_id[id];
        }
    const float common_bound = with_slack(common_part + boosts_max);

    RankingScratch& scratch = use.scratch();
    WalkEnd end = WalkEnd::Widen;
    for (const bool probing : {true, false}) {
        if (probing && !any_probed) continue;
        // The rows: the eligible memories holding a term, the phrase or a
        // matching tag. The lists of a note's common words hold most of
        // the store, so they are read once for every row (marked, its terms
        // counted and its bound summed on the way); a row's own hits are
        // looked up only when it is scored, which the bound spares most
        // rows. Most terms occur once in a text: their parts are summed
        // apart and multiplied by the row's share 1 / (1 + k) once (the
        // slack covers the rounding this reorders). A term held f > 1
        // times adds part x f / (f + k), which grows with f and is concave
        // in it: the sum of those parts P and of part x f, F, bound them
        // all by F / (F / P + k) (the share at their weighted mean count),
        // exact when the counts are equal. So the pass needs no row's
        // length, which is a cache miss per entry in a large store.
        // (`RowSums`: `repeated` is P, `weighted` F.)
        std::vector<uint64_t> marked((n + 63) / 64, 0);
        auto mark = [&](uint32_t p) { marked[p / 64] |= uint64_t{1} << (p % 64); };
        if (scratch.sums.size() < n) scratch.sums.resize(n);
        if (scratch.row_of.size() < n) scratch.row_of.resize(n, UINT32_MAX);
        std::vector<RowSums>& sums = scratch.sums;
        std::vector<uint32_t>& row_of = scratch.row_of;
        // Whichever way the ranking ends, the marked positions are all it
        // touched in the kept space: put back as the next recall expects it.
        struct Restore {
            const std::vector<uint64_t>& marked;
            RankingScratch& scratch;
            ~Restore() {
                for (size_t w = 0; w < marked.size(); ++w)
                    for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
                        const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                        scratch.sums[p] = RowSums{};
                        scratch.row_of[p] = UINT32_MAX;
                    }
            }
        } restore{marked, scratch};
        auto add_term = [](RowSums& row, float part, uint32_t count) {
            ++row.held;
            if (count == 1) {
                row.once += part;
            } else {
                row.repeated += part;
                row.weighted += part * static_cast<float>(count);
            }
        };
        for (uint32_t id = 0; id < distinct; ++id) {
            if (probing && probed[id]) continue;
            const float part = part_of_id[id];
            for (const TermPosting& e : *lists[id]) {
                const uint32_t p = e.position;
                if (!every_eligible && !eligible[p]) continue;
                mark(p);
                add_term(sums[p], part, e.count);
            }
        }
        step("pass");
        // Rows whose score the bound of their terms does not cover: the tag
        // bonus has no cap.
        std::vector<uint64_t> unbounded((n + 63) / 64, 0);
        auto mark_unbounded = [&](uint32_t p) {
            mark(p);
            unbounded[p / 64] |= uint64_t{1} << (p % 64);
        };
        for (uint32_t p : *phrase_list)
            if (eligible[p]) mark(p);
        {
            std::vector<uint32_t> in_tag;
            for (const auto& [tag, positions] : x.by_tag) {
                matcher.contained(tag, in_tag);
                if (std::none_of(in_tag.begin(), in_tag.end(), [&](uint32_t id) { return q.scoring_count[id] > 0; }))
                    continue;
                for (uint32_t p : positions)
                    if (eligible[p]) mark_unbounded(p);
            }
        }
        std::vector<uint32_t>& rows = scratch.rows;
        rows.clear();
        for (size_t w = 0; w < marked.size(); ++w)
            for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1)
                rows.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
        out.rows = rows.size();
        for (size_t r = 0; r < rows.size(); ++r) row_of[rows[r]] = static_cast<uint32_t>(r);
        std::vector<char>& phrase = scratch.phrase;
        phrase.assign(rows.size(), 0);
        for (uint32_t p : *phrase_list)
            if (eligible[p]) phrase[row_of[p]] = 1;

        // A list long against the rows wanted is searched for their
        // positions by galloping from the last one found (the lists are
        // ascending, as the rows are); any other is read through, so that
        // no list costs more than its own length. `found(r, e)` receives
        // each entry of a wanted row r.
        const auto before = [](const TermPosting& e, uint32_t p) { return e.position < p; };
        const auto gallop = [&before](PostingList::const_iterator it, PostingList::const_iterator last, uint32_t p) {
            const auto size = static_cast<size_t>(last - it);
            if (size == 0 || !(it->position < p)) return it;
            // it[step / 2] is below p: the answer lies after it, up to it[step].
            size_t step = 1;
            while (step < size && it[static_cast<std::ptrdiff_t>(step)].position < p) step *= 2;
            return std::lower_bound(it + static_cast<std::ptrdiff_t>(step / 2 + 1),
                                    it + static_cast<std::ptrdiff_t>(std::min(step, size)), p, before);
        };
        auto for_wanted = [&](const PostingList& list, size_t wanted_count, auto row_at, auto is_wanted, auto found) {
            if (wanted_count * 16 >= list.size()) {
                for (const TermPosting& e : list) {
                    const uint32_t r = row_of[e.position];
                    if (r != UINT32_MAX && is_wanted(r)) found(r, e);
                }
                return;
            }
            auto it = list.begin();
            for (size_t w = 0; w < wanted_count; ++w) {
                const uint32_t r = row_at(w);
                it = gallop(it, list.end(), rows[r]);
                if (it == list.end()) break;
                if (it->position == rows[r]) found(r, *it);
            }
        };
        step("rows");

        // The hits of the rows about to be scored, ascending by id, appended
        // to one block; `hits_at[r]` is where row r's start.
        std::vector<TermMatcher::Hit> row_hits;
        std::vector<size_t>& hits_at = scratch.hits_at;
        hits_at.assign(rows.size(), 0);
        std::vector<uint32_t>& wanted_at = scratch.wanted_at;  // index into the wanted rows, while gathering
        wanted_at.assign(rows.size(), UINT32_MAX);
        // While probing, the probed lists are read for a row only when it
        // is about to be scored or its bound must be its own: most rows are
        // bounded out by their other terms alone, and reading those lists
        // for every row costs as much as the rest of the ranking.
        // `probed_read[r]`: row r's sums count its hits on them.
        std::vector<char> probed_read(rows.size(), probing ? 0 : 1);
        auto read_probed = [&](const std::vector<uint32_t>& wanted) {
            for (size_t w = 0; w < wanted.size(); ++w) wanted_at[wanted[w]] = static_cast<uint32_t>(w);
            for (uint32_t id = 0; id < distinct; ++id) {
                if (!probed[id]) continue;
                const float part = part_of_id[id];
                for_wanted(
                    *lists[id], wanted.size(), [&](size_t w) { return wanted[w]; },
                    [&](uint32_t r) { return wanted_at[r] != UINT32_MAX; },
                    [&](uint32_t r, const TermPosting& e) { add_term(sums[rows[r]], part, e.count); });
            }
            for (uint32_t r : wanted) {
                wanted_at[r] = UINT32_MAX;
                probed_read[r] = 1;
            }
        };
        // Each probed term adds at most its part, so a row whose hits on
        // them are not read yet is bounded with all of them.
        auto unread_part = [&](size_t r) { return probed_read[r] ? 0.0f : common_part; };
        auto gather_hits = [&](const std::vector<uint32_t>& wanted) {
            if (probing) {
                std::vector<uint32_t> unread;
                for (uint32_t r : wanted)
                    if (!probed_read[r]) unread.push_back(r);
                read_probed(unread);
            }
            std::vector<size_t> next(wanted.size());
            size_t end = row_hits.size();
            for (size_t w = 0; w < wanted.size(); ++w) {
                hits_at[wanted[w]] = next[w] = end;
                end += sums[rows[wanted[w]]].held;
                wanted_at[wanted[w]] = static_cast<uint32_t>(w);
            }
            row_hits.resize(end);
            for (uint32_t id = 0; id < distinct; ++id)
                for_wanted(
                    *lists[id], wanted.size(), [&](size_t w) { return wanted[w]; },
                    [&](uint32_t r) { return wanted_at[r] != UINT32_MAX; },
                    [&](uint32_t r, const TermPosting& e) { row_hits[next[wanted_at[r]]++] = {id, e.count}; });
            for (uint32_t r : wanted) wanted_at[r] = UINT32_MAX;
        };

        // A row's exact score, as the full scan gives it (its hits gathered).
        std::vector<std::pair<uint32_t, uint32_t>> held;
        std::vector<uint32_t> contained;
        auto score_row = [&](size_t r) {
            const uint32_t p = rows[r];
            const RecallColumn& column = x.columns[p];
            bool lexical_hit = false;
            const std::span<const TermMatcher::Hit> hits(row_hits.data() + hits_at[r], sums[p].held);
            const float s = lexical_score(q, phrase[r] != 0, hits, column.term_count, avgdl, idf, held, lexical_hit);
            const RecordAddends a = record_addends(*all[p], column, matcher, q.scoring_count, contained,
                                                   q.query_category, q.now_ms, q.rate);
            return add_boosts(s, a, lexical_hit, std::nullopt, q.preference_intent, q.decision_query);
        };

        // A row's bound with `k` for its length part (a larger k, a smaller
        // bound).
        auto bound_at = [&](size_t r, float k) {
            const uint32_t p = rows[r];
            if (unbounded[p / 64] >> (p % 64) & 1) return kUnbounded;
            const RowSums& row = sums[p];
            const float repeated = row.repeated > 0.0f ? row.weighted / (row.weighted / row.repeated + k) : 0.0f;
            // The phrase bonus is a constant the score starts from: a store
            // whose notes share a template holds a query's whole text in
            // tens of thousands of memories, and scoring each would cost
            // more than the rest of the recall.
            const float terms = row.once / (1.0f + k) + repeated + unread_part(r);
            return with_slack((phrase[r] ? kPhraseBonus + terms : terms) + boosts_max);
        };
        // Every row's bound is first taken with the k of a text of no
        // terms, below any row's own, and without the divisions of its own:
        // a long query's common words make most of the store rows, and only
        // the few whose bound could reach the floor below need their own
        // (their lengths are a cache miss per row in a large store).
        // `own_bound[r]`: row r's bound is its own.
        constexpr float kLeastK = kK1 * kOneMinusB;
        // While probing, the few rows left are the ones that cost most to
        // score (each holds several of the rarer words): they too are
        // bounded first.
        const bool bounded_first = rows.size() > (probing ? kFirstRows : kFewRows);
        // A term held f times adds at most part x f / (f + k), below part:
        // with the share of a term held once rounded up, the bound needs no
        // division.
        const float once_share = std::nextafter(1.0f / (1.0f + kLeastK), 1.0f);
        auto least_k_bound = [&](size_t r) {
            const RowSums& row = sums[rows[r]];
            const float terms = row.once * once_share + row.repeated + unread_part(r);
            const float v = (phrase[r] ? kPhraseBonus + terms : terms) + boosts_max;
            return v + std::fabs(v) * 1e-4f + 1e-4f;
        };
        std::vector<float>& row_bound = scratch.row_bound;
        std::vector<char> own_bound;
        if (bounded_first) {
            row_bound.resize(rows.size());
            own_bound.assign(rows.size(), 0);
            if (std::isfinite(boosts_max)) {
                for (size_t r = 0; r < rows.size(); ++r) row_bound[r] = least_k_bound(r);
                for (size_t r = 0; r < rows.size(); ++r)
                    if (unbounded[rows[r] / 64] >> (rows[r] % 64) & 1) row_bound[r] = kUnbounded;
            } else {
                std::fill(row_bound.begin(), row_bound.end(), kUnbounded);
            }
        }
        auto tightened = [&](size_t r) {
            if (!own_bound[r]) {
                row_bound[r] = bound_at(r, k_of(rows[r]));
                own_bound[r] = 1;
            }
            return row_bound[r];
        };

        // Above every memory that is not a row: its boosts alone, or while
        // the long lists are only probed, also their parts.
        const bool others = probing || rows.size() < n_eligible;
        const float others_bound = probing ? std::max(bound, common_bound) : bound;
        const auto identity = [](size_t p) { return p; };
        std::vector<float>& row_score = scratch.row_score;
        row_score.assign(rows.size(), 0.0f);
        std::vector<char>& scored_row = scratch.scored_row;
        scored_row.assign(rows.size(), 0);
        std::vector<uint32_t> scored_rows;  // in the order scored
        // The walk over the scored rows. With `others_left`, it takes a row
        // while its score beats every memory that is not a row and
        // `unscored_above` (the rows left unscored, when there are any).
        auto walk_scored = [&](bool others_left, std::optional<float> unscored_above, TakenHits& sel) {
            std::vector<std::pair<float, size_t>> scored;
            scored.reserve(scored_rows.size());
            for (uint32_t r : scored_rows) scored.emplace_back(row_score[r], rows[r]);
            std::optional<float> above;
            if (others_left && others) above = others_bound;
            if (others_left && unscored_above) above = std::max(above.value_or(*unscored_above), *unscored_above);
            LazyScoreOrder order(scored);
            return select_ranked(store, all, lowered_at, q, order, identity, k, above, sel, stop);
        };
        auto score_where = [&](auto wanted) {
            std::vector<uint32_t> picked;
            for (size_t r = 0; r < rows.size(); ++r)
                if (!scored_row[r] && wanted(r)) picked.push_back(static_cast<uint32_t>(r));
            if (stop()) return false;
            gather_hits(picked);
            for (uint32_t r : picked) {
                if (stop()) return false;
                row_score[r] = score_row(r);
                scored_row[r] = 1;
                scored_rows.push_back(r);
            }
            return true;
        };

        // The rows most likely best are scored first; the k-th score the
        // walk takes among them is a floor for the k-th of the whole order,
        // so a row bounded below it can be left unscored.
        end = WalkEnd::Widen;
        if (bounded_first) {
            const size_t first = std::min(rows.size(), std::max(kFirstRows, 4 * k));
            const float first_floor = nth_largest(row_bound, first - 1);
            if (!score_where([&](size_t r) { return row_bound[r] >= first_floor; })) return std::nullopt;
            TakenHits trial;
            if (walk_scored(false, std::nullopt, trial) == WalkEnd::Stopped) return std::nullopt;
            if (trial.result.scores.size() == k && !std::isnan(trial.result.scores.back())) {
                const float floor = trial.result.scores.back();
                // Memories on the probed lists alone may reach the floor:
                // only reading those lists through can rank them.
                if (probing && !(common_bound < floor)) continue;
                if (probing) {
                    // The rows still at the floor with the probed parts in
                    // full: their hits on those lists make their bounds.
                    std::vector<uint32_t> near;
                    for (size_t r = 0; r < rows.size(); ++r)
                        if (!scored_row[r] && !(row_bound[r] < floor) && std::isfinite(row_bound[r]))
                            near.push_back(static_cast<uint32_t>(r));
                    read_probed(near);
                    for (uint32_t r : near) row_bound[r] = least_k_bound(r);
                }
                if (!score_where([&](size_t r) { return !(row_bound[r] < floor) && !(tightened(r) < floor); }))
                    return std::nullopt;
                std::optional<float> unscored_above;
                for (size_t r = 0; r < rows.size(); ++r)
                    if (!scored_row[r])
                        unscored_above = std::max(unscored_above.value_or(row_bound[r]), row_bound[r]);
                end = walk_scored(true, unscored_above, out.selection);
                out.rows = scored_rows.size();
            }
        }
        if (end == WalkEnd::Widen) {
            // Every row scored, then the walk as before.
            if (!score_where([](size_t) { return true; })) return std::nullopt;
            out.rows = rows.size();
            out.selection = TakenHits{};
            end = walk_scored(true, std::nullopt, out.selection);
        }
        if (end == WalkEnd::Widen && probing) {
            out.selection = TakenHits{};
            continue;
        }
        if (end == WalkEnd::Widen) {
            out.widened = true;
            std::vector<std::pair<float, size_t>> every;
            every.reserve(n_eligible);
            for (size_t p = 0; p < n; ++p) {
                if (stop()) return std::nullopt;
                if (!eligible[p]) continue;
                if (row_of[p] != UINT32_MAX) {
                    every.emplace_back(row_score[row_of[p]], p);
                    continue;
                }
                // Not a row: no term, no phrase, no tag holding a scoring term.
                const RecordAddends a = column_addends(x.columns[p], q.query_category, q.now_ms, q.rate);
                every.emplace_back(add_boosts(0.0f, a, false, std::nullopt, q.preference_intent, q.decision_query),
                                   p);
            }
            LazyScoreOrder all_order(every);
            out.selection = TakenHits{};
            end = select_ranked(store, all, lowered_at, q, all_order, identity, k, std::nullopt, out.selection, stop);
        }
        break;
    }
    step("score");
    if (env::on_only_for_1("QVZ_TIMING")) {
        size_t entries = 0;
        for (const PostingList* l : lists) entries += l->size();
        std::string line = "[QVZ·计时] recall 索引步骤";
        for (const auto& [name, secs] : steps) line += fmt::format(" {}={:.1f}ms", name, secs * 1000);
        line += fmt::format(" 行={} 列表条目={}\n", scratch.rows.size(), entries);
        std::fputs(line.c_str(), stderr);
    }
    if (end == WalkEnd::Stopped) return std::nullopt;
    return out;
}

// Whether the environment lets the index answer a recall that does not
// opt out of the state bias.
bool index_may_answer() {
    return !state_bias_enabled() && !lifecycle_decay_enabled() && env::get("QVZ_FAST_CANDIDATE_INDEX") != "1";
}

}  // namespace

void prefetch_recall_postings(MemoryStore& store, std::span<const std::string> queries, PostingOverlay& overlay,
                              const std::atomic<bool>* cancel) {
    if (queries.empty() || !index_may_answer()) return;
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return;
    // The terms and the whole lowered query, as each recall looks them up.
    std::vector<std::string> terms, phrases;
    for (const std::string& query : queries) {
        for (std::string& t : tokenize_terms(query)) terms.push_back(std::move(t));
        if (std::string lowered = text::to_lower(query); !lowered.empty()) phrases.push_back(std::move(lowered));
    }
    std::unique_lock lock(store.fast_recall_mu, std::defer_lock);
    if (!lock.try_lock_for(kFastRecallIndexWait)) return;
    SnapshotLowered lowered_at(store.cache, *snap);
    sync_fast_recall_index(store.fast_recall_index, **snap, lowered_at);
    RecallStop stop(RecallFilter{}, cancel);
    (void)prefetch_postings(*store.fast_recall_index, terms, phrases, lowered_at, stop, overlay);
}

std::optional<uint64_t> unexpired_from_index(MemoryStore& store, const Snapshot& snapshot,
                                             const datetime::DateTime& now) {
    const MemoryList& all = *snapshot;
    SnapshotLowered lowered_at(store.cache, snapshot);
    // Not waited for: the count by hand costs less than a wait.
    const FastRecallIndexUse use =
        use_fast_recall_index(store, all, lowered_at, {}, nullptr, nullptr, std::chrono::milliseconds(0));
    if (!use) return std::nullopt;
    const FastRecallIndex& x = use.index();
    uint64_t n = all.size();
    for (uint32_t p : x.with_ttl)
        if (memory_types::is_expired_at(*all[p], now)) --n;
    return n;
}

RecallOutcome recall_fast_path(MemoryStore& store, std::string_view query, const RecallFilter& filter,
                               const std::atomic<bool>* cancel, const PostingOverlay* overlay) {
    using SteadyClock = std::chrono::steady_clock;
    const auto t0 = SteadyClock::now();
    RecallStop stop(filter, cancel);
    const bool timing = env::on_only_for_1("QVZ_TIMING");

    // 1. Snapshot and the live count.
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const MemoryList& all = **snap;
    if (stop.now()) return std::unexpected(stop.error());

    // 2-3. Lowered query and preference intent.
    FastQuery q;
    q.lowered_query = text::to_lower(query);
    q.preference_intent = has_preference_intent(q.lowered_query);
    const std::string& lowered_query = q.lowered_query;

    // 4. Query terms and working-memory terms.
    const std::vector<std::string> query_terms = tokenize_terms(query);
    std::vector<std::string> state_terms;
    if (state_bias_enabled() && !filter.no_state_bias) {
        std::vector<std::string> active_ids;
        {
            auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
            active_ids = first_active_ids(store.memory_state.value.state.active, kStateActiveEntries);
        }
        if (!active_ids.empty()) {
            if (auto again = load_cached(store.cache, *store.persistence)) {
                std::string joined;
                for (const auto& m : **again)
                    if (std::find(active_ids.begin(), active_ids.end(), m->id) != active_ids.end()) {
                        joined += m->content;
                        joined += ' ';
                    }
                std::unordered_set<std::string> seen(query_terms.begin(), query_terms.end());
                for (std::string& t : tokenize_terms(joined)) {
                    if (state_terms.size() >= kMaxStateTerms) break;
                    if (seen.insert(t).second) state_terms.push_back(std::move(t));
                }
            }
        }
    }
    std::vector<std::string> scoring_terms = query_terms;
    scoring_terms.insert(scoring_terms.end(), state_terms.begin(), state_terms.end());

    // What the scores' record-only addends need (used in step 10).
    q.decision_query = lowered_query.find("决定") != std::string::npos ||
                       lowered_query.find("选择") != std::string::npos ||
                       lowered_query.find("decision") != std::string::npos;
    for (const CategoryRule& rule : kCategoryRules)
        q.query_category.push_back(std::any_of(rule.words.begin(), rule.words.end(), [&](std::string_view w) {
            return !w.empty() && lowered_query.find(w) != std::string::npos;
        }));
    q.now_ms = datetime::to_unix_millis(datetime::now_utc());
    // Read once per recall: the weights change only between recalls.
    {
        auto g = sync::rwlock_read_or_recover(store.retrieval_weights.lock);
        q.rate = store.retrieval_weights.value.decay_rate;
    }

    // 6. Term table: scoring terms, then lexical terms not yet in it. Built
    // before the walk of step 5, whose tag test matches the scoring terms
    // through the table's matcher. A query can have many thousand terms, so
    // equal entries are found by hashing, not by a search of the table.
    const std::vector<std::string> lexical_terms =
        filter.lexical_text ? tokenize_terms(*filter.lexical_text) : query_terms;
    q.table = scoring_terms;
    std::vector<size_t> lexical_positions;
    {
        // The keys view the two term lists, which stay as they are while the
        // table grows: a view into the table itself would dangle once it
        // reallocates (short strings live inside the vector's storage).
        std::unordered_map<std::string_view, size_t> first_at;
        first_at.reserve(scoring_terms.size() + lexical_terms.size());
        for (size_t j = 0; j < scoring_terms.size(); ++j) first_at.emplace(scoring_terms[j], j);
        for (const std::string& t : lexical_terms) {
            auto [it, fresh] = first_at.emplace(t, q.table.size());
            if (fresh) q.table.push_back(t);
            lexical_positions.push_back(it->second);
        }
    }
    const std::vector<std::string>& table = q.table;
    q.scoring_size = scoring_terms.size();
    q.weights.assign(table.size(), 1.0f);
    for (size_t j = 0; j < table.size(); ++j)
        if (std::find(state_terms.begin(), state_terms.end(), table[j]) != state_terms.end())
            q.weights[j] = kStateTermWeight;
    q.matcher = std::make_unique<TermMatcher>(table);
    const TermMatcher& matcher = *q.matcher;
    q.scoring_count.assign(matcher.distinct(), 0);
    for (size_t j = 0; j < scoring_terms.size(); ++j) ++q.scoring_count[matcher.id_of(j)];
    q.lexical_id.assign(matcher.distinct(), 0);
    for (size_t j : lexical_positions) q.lexical_id[matcher.id_of(j)] = 1;
    q.state_id.assign(matcher.distinct(), 0);
    for (size_t j = query_terms.size(); j < scoring_terms.size(); ++j) q.state_id[matcher.id_of(j)] = 1;
    q.verify = !state_terms.empty() || (filter.no_state_bias && filter.lexical_text.has_value());

    // The index answers when no score depends on the working memory or the
    // lifecycle table, the age decay never raises a score, the query is not
    // empty (then every memory holds it) and the candidate-index mode is off;
    // a recall that finds another holding the index alone waits for it a
    // little (`kFastRecallIndexWait`) and then scans the store.
    const bool state_bias = state_bias_enabled() && !filter.no_state_bias;
    if (!state_bias && !lifecycle_decay_enabled() && q.rate >= 0.0f && !lowered_query.empty() &&
        env::get("QVZ_FAST_CANDIDATE_INDEX") != "1") {
        std::vector<std::string> distinct_terms(matcher.distinct());
        for (uint32_t id = 0; id < matcher.distinct(); ++id)
            distinct_terms[id] = table[matcher.positions_of(id).front()];
        SnapshotLowered lowered_at(store.cache, *snap);
        FastRecallIndexUse use =
            use_fast_recall_index(store, all, lowered_at, distinct_terms, &q.lowered_query, overlay);
        if (use) {
            const auto t1 = SteadyClock::now();
            const bool shared_use = use.shared();
            auto ranked =
                sparse_ranking(store, use, all, lowered_at, filter, q, distinct_terms, stop, overlay);
            use.release();
            if (!ranked) return std::unexpected(stop.error());
            if (timing)
                std::fputs(fmt::format("[QVZ·计时] recall 索引 候选={} 评分候选={} 全量={} 词数={} 同步={:.3f}s "
                                       "合计={:.3f}s 输出={} 共享={}\n",
                                       ranked->eligible, ranked->rows, ranked->widened, scoring_terms.size(),
                                       std::chrono::duration<double>(t1 - t0).count(), seconds_since(t0),
                                       ranked->selection.result.memories.size(), shared_use)
                               .c_str(),
                           stderr);
            RecallResult result = std::move(ranked->selection.result);
            result.total = ranked->total;
            if (ranked->selection.noise > 0)
                std::fputs(
                    fmt::format("[QVZ-STATE] Velquin再次校验剔除 {} 条发散噪声（联想桥拉回但无共鸣信号）\n",
                                ranked->selection.noise)
                        .c_str(),
                    stderr);
            if (stop.now()) return std::unexpected(stop.error());
            return finish_fast_recall(store, query, filter, t0, std::move(result));
        }
    }

    // 5. Eligible memories, in snapshot order, with their positions there.
    // The live count, the ids for the candidate index and the addends that
    // depend on the record alone share this walk: each record is reached
    // once, while it is in the cache, instead of once per step (at 100k
    // memories every further walk is a cache miss per record).
    std::vector<const Memory*> eligible;
    std::vector<size_t> eligible_pos;
    std::vector<std::string_view> eligible_ids;
    std::vector<RecordAddends> addends;
    eligible.reserve(all.size());
    eligible_pos.reserve(all.size());
    eligible_ids.reserve(all.size());
    addends.reserve(all.size());
    uint64_t total = 0;
    std::vector<uint32_t> contained_scratch;
    for (size_t p = 0; p < all.size(); ++p) {
        if (stop()) return std::unexpected(stop.error());
        const Memory& m = *all[p];
        if (!expired_now(m)) ++total;
        if (filter_accepts(filter, m)) {
            eligible.push_back(&m);
            eligible_pos.push_back(p);
            eligible_ids.push_back(m.id);
            addends.push_back(record_addends(m, recall_column_of(m, 1), matcher, q.scoring_count, contained_scratch,
                                             q.query_category, q.now_ms, q.rate));
        }
    }
    const size_t n = eligible.size();
    SnapshotLowered lowered_at(store.cache, *snap);
    const auto t1 = SteadyClock::now();

    // 7. Rows: every eligible memory, or the candidate index's selection.
    std::optional<FastIndexRows> index_rows;
    index_rows = fast_path_index_rows(store.cache, table, scoring_terms.size(), eligible_ids, filter.limit);
    const bool index_mode = index_rows.has_value();
    const size_t row_count = index_mode ? index_rows->rows.size() : n;
    auto row_of = [&](size_t i) -> std::optional<size_t> {
        if (!index_mode) return i;
        return index_rows->row_of[i];
    };
    auto eligible_of_row = [&](size_t row) -> size_t { return index_mode ? index_rows->rows[row] : row; };

    // 8. Term statistics. A row keeps only the distinct terms it holds
    // (a dense row of every table entry would be rows x terms, gigabytes for
    // a large query over a large store).
    std::vector<TermMatcher::Hit> row_hits;
    std::vector<size_t> row_hit_start(row_count + 1, 0);
    std::vector<uint32_t> doc_len(n, 0);
    std::vector<uint64_t> df_of_id(matcher.distinct(), 0);
    std::vector<char> phrase(row_count, 0);
    uint64_t total_len = 0;
    if (index_mode) {
        for (size_t i = 0; i < n; ++i) {
            if (stop()) return std::unexpected(stop.error());
            doc_len[i] = static_cast<uint32_t>(lowered_at.at(eligible_pos[i]).term_count);
            total_len += doc_len[i];
        }
    }
    // A text lacking one of a term's byte pairs cannot hold the term: most
    // texts are ruled out by the masks without being scanned.
    const BytePairMask query_mask = byte_pair_mask(lowered_query);
    std::vector<TermMatcher::Hit> hits;
    std::string scratch;
    for (size_t r = 0; r < row_count; ++r) {
        if (stop()) return std::unexpected(stop.error());
        const PositionedLowered& entry = lowered_at.at(eligible_pos[eligible_of_row(r)]);
        if (!index_mode) {
            doc_len[r] = static_cast<uint32_t>(entry.term_count);
            total_len += doc_len[r];
        }
        // The text itself is reached only for a row that passes a mask.
        phrase[r] = entry.pairs.covers(query_mask) && contains_text(entry.text(scratch), lowered_query);
        if (!matcher.count(entry, scratch, hits, &stop)) return std::unexpected(stop.error());
        for (const TermMatcher::Hit& h : hits) {
            row_hits.push_back(h);
            ++df_of_id[h.id];
        }
        row_hit_start[r + 1] = row_hits.size();
    }
    const std::vector<float> idf = idf_of(q, df_of_id, n);
    const float avgdl = static_cast<float>(total_len) / static_cast<float>(std::max<size_t>(n, 1));
    if (timing)
        std::fputs(fmt::format("[QVZ·计时] recall 预处理 候选={} 评分候选={} 裁剪={} 词数={} 前置={:.3f}s 合计={:.3f}s\n",
                               n, row_count, index_mode, scoring_terms.size(),
                               std::chrono::duration<double>(t1 - t0).count(), seconds_since(t1))
                       .c_str(),
                   stderr);
    const auto t_stats_end = SteadyClock::now();

    // 9. Activation table (taken even when state bias does not apply).
    const auto t_act = SteadyClock::now();
    std::unordered_map<std::string, float> activations;
    {
        auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
        activations = activation_table(store.memory_state.value.state.active);
    }
    const double act_secs = seconds_since(t_act);

    // 10. Scores.
    const auto t_loop = SteadyClock::now();
    std::vector<std::pair<float, size_t>> scored;
    scored.reserve(n);
    std::vector<std::pair<uint32_t, uint32_t>> held;  // position, frequency
    for (size_t i = 0; i < n; ++i) {
        if (stop()) {
            scored.emplace_back(0.0f, i);
            continue;
        }
        float s = 0.0f;
        bool lexical_hit = false;
        if (auto row = row_of(i)) {
            const size_t r = *row;
            const std::span<const TermMatcher::Hit> row_span(row_hits.data() + row_hit_start[r],
                                                             row_hit_start[r + 1] - row_hit_start[r]);
            s = lexical_score(q, phrase[r] != 0, row_span, doc_len[i], avgdl, idf, held, lexical_hit);
        }
        std::optional<float> activation;
        if (state_bias) {
            if (auto it = activations.find(eligible[i]->id); it != activations.end() && it->second > 0.0f)
                activation = std::min(0.25f * it->second, 0.25f);
        }
        scored.emplace_back(add_boosts(s, addends[i], lexical_hit, activation, q.preference_intent, q.decision_query),
                            i);
    }
    const double loop_secs = seconds_since(t_loop);

    // 11. Lifecycle decay, then the stable sort (NaN ranks last).
    const auto t_sort = SteadyClock::now();
    if (lifecycle_decay_enabled()) {
        const uint64_t now_u = datetime::now_unix_millis_u64();
        for (auto& [s, i] : scored) s *= lifecycle_decay_factor(store, eligible[i]->id, now_u);
    }
    LazyScoreOrder order(scored);
    const double sort_secs = seconds_since(t_sort);

    // 12. Selection.
    const auto t_select = SteadyClock::now();
    const size_t k = std::min<size_t>(n, std::max<uint64_t>(filter.limit, 1));
    TakenHits sel;
    if (select_ranked(store, all, lowered_at, q, order, [&](size_t i) { return eligible_pos[i]; }, k, std::nullopt,
                      sel, stop) == WalkEnd::Stopped)
        return std::unexpected(stop.error());
    RecallResult result = std::move(sel.result);
    result.total = total;
    if (sel.noise > 0)
        std::fputs(fmt::format("[QVZ-STATE] Velquin再次校验剔除 {} 条发散噪声（联想桥拉回但无共鸣信号）\n", sel.noise).c_str(),
                   stderr);
    if (timing)
        std::fputs(fmt::format("[QVZ·计时] recall 后置 前置={:.3f}s 评分={:.3f}s (活跃表={:.3f}s 循环={:.3f}s) "
                               "排序={:.3f}s 过滤={:.3f}s 校验={} 输出={} 剔除={}\n",
                               std::chrono::duration<double>(t1 - t0).count(),
                               std::chrono::duration<double>(t_sort - t_stats_end).count(), act_secs, loop_secs,
                               sort_secs, seconds_since(t_select), q.verify, result.memories.size(), sel.noise)
                       .c_str(),
                   stderr);
    if (stop.now()) return std::unexpected(stop.error());
    return finish_fast_recall(store, query, filter, t0, std::move(result));
}

}  // namespace qvz::memory_store
