#include "recall/fast_recall.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "store/candidate_index.hpp"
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
constexpr float kTagBonus = 0.15f;
constexpr float kImportanceFactor = 0.01f;
constexpr float kDepthDamping = 0.3f;
constexpr float kPreferenceBoost = 0.25f;
constexpr float kDecisionBoost = 0.2f;
constexpr float kCategoryBoost = 0.15f;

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
const CategoryRule kCategoryRules[] = {
    {{"配置", "基础"}, "承载基础"},
    {{"规则", "架构"}, "刚性法则"},
    {{"依赖", "关联"}, "依附关联"},
    {{"偏好", "交互"}, "愉悦表达"},
    {{"错误", "bug", "修复"}, "陷溺困境"},
};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}


// The parts of a memory's fast-path score that depend on the record and the
// query alone, taken while the record is read for the filter.
struct RecordAddends {
    float importance = 0.0f;  // importance, age and depth
    float synthesis = 0.0f;   // added for synthesis memories
    float luoshu = 0.0f;      // added when the record has a Lo Shu vector
    uint32_t tag_hits = 0;    // (tag, scoring term) pairs that match
    uint32_t category_hits = 0;
    memory_types::MemoryType type = memory_types::MemoryType::Fact;
    bool has_luoshu = false;
};

// `scoring_count[id]`: how many scoring terms have the text of the
// matcher's term `id` (a word twice in the query counts twice).
RecordAddends record_addends(const Memory& m, const TermMatcher& matcher, const std::vector<uint32_t>& scoring_count,
                             std::vector<uint32_t>& scratch, const std::vector<std::string_view>& query_categories,
                             int64_t now_ms, float rate) {
    RecordAddends a;
    for (const std::string& tag : m.tags) {
        const std::string t = has_uppercase(tag) ? text::to_lower(tag) : tag;
        matcher.contained(t, scratch);
        for (uint32_t id : scratch) a.tag_hits += scoring_count[id];
    }
    {
        const int64_t hours = (now_ms - datetime::to_unix_millis(m.last_accessed)) / 3'600'000;
        const double days = static_cast<double>(hours) / 24.0;
        const float r = days <= 0.0 ? 1.0f
                                    : static_cast<float>(std::exp(-static_cast<double>(rate) * days /
                                                                  static_cast<double>(m.importance)));
        const float damped = std::clamp((1.0f - kDepthDamping * m.topological_depth) * r, 0.0f, 1.0f);
        a.importance = kImportanceFactor * static_cast<float>(m.importance) * damped;
    }
    a.type = m.memory_type;
    if (m.memory_type == memory_types::MemoryType::Synthesis) a.synthesis = m.confidence ? 0.3f * *m.confidence : 0.15f;
    if (m.luoshu_vector) {
        a.has_luoshu = true;
        a.luoshu = 0.1f * (*m.luoshu_vector)[4];
    }
    if (m.bagua_category)
        for (std::string_view c : query_categories)
            if (*m.bagua_category == c) ++a.category_hits;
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

RecallOutcome recall_fast_path(MemoryStore& store, std::string_view query, const RecallFilter& filter,
                               const std::atomic<bool>* cancel) {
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
    const std::string lowered_query = text::to_lower(query);
    const bool preference_intent = has_preference_intent(lowered_query);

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
    const bool decision_query = lowered_query.find("决定") != std::string::npos ||
                                lowered_query.find("选择") != std::string::npos ||
                                lowered_query.find("decision") != std::string::npos;
    std::vector<std::string_view> query_categories;
    for (const CategoryRule& rule : kCategoryRules)
        if (std::any_of(rule.words.begin(), rule.words.end(), [&](std::string_view w) {
                return !w.empty() && lowered_query.find(w) != std::string::npos;
            }))
            query_categories.push_back(rule.category);
    const int64_t now_ms = datetime::to_unix_millis(datetime::now_utc());
    // Read once per recall: the weights change only between recalls.
    float rate;
    {
        auto g = sync::rwlock_read_or_recover(store.retrieval_weights.lock);
        rate = store.retrieval_weights.value.decay_rate;
    }

    // 6. Term table: scoring terms, then lexical terms not yet in it. Built
    // before the walk of step 5, whose tag test matches the scoring terms
    // through the table's matcher. A query can have many thousand terms, so
    // equal entries are found by hashing, not by a search of the table.
    const std::vector<std::string> lexical_terms =
        filter.lexical_text ? tokenize_terms(*filter.lexical_text) : query_terms;
    std::vector<std::string> table = scoring_terms;
    std::vector<size_t> lexical_positions;
    {
        // The keys view the two term lists, which stay as they are while the
        // table grows: a view into `table` itself would dangle once it
        // reallocates (short strings live inside the vector's storage).
        std::unordered_map<std::string_view, size_t> first_at;
        first_at.reserve(scoring_terms.size() + lexical_terms.size());
        for (size_t j = 0; j < scoring_terms.size(); ++j) first_at.emplace(scoring_terms[j], j);
        for (const std::string& t : lexical_terms) {
            auto [it, fresh] = first_at.emplace(t, table.size());
            if (fresh) table.push_back(t);
            lexical_positions.push_back(it->second);
        }
    }
    std::vector<float> weights(table.size(), 1.0f);
    for (size_t j = 0; j < table.size(); ++j)
        if (std::find(state_terms.begin(), state_terms.end(), table[j]) != state_terms.end())
            weights[j] = kStateTermWeight;
    const TermMatcher matcher(table);
    std::vector<uint32_t> scoring_count(matcher.distinct(), 0);
    for (size_t j = 0; j < scoring_terms.size(); ++j) ++scoring_count[matcher.id_of(j)];
    std::vector<char> lexical_id(matcher.distinct(), 0);
    for (size_t j : lexical_positions) lexical_id[matcher.id_of(j)] = 1;
    std::vector<char> state_id(matcher.distinct(), 0);
    for (size_t j = query_terms.size(); j < scoring_terms.size(); ++j) state_id[matcher.id_of(j)] = 1;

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
            addends.push_back(
                record_addends(m, matcher, scoring_count, contained_scratch, query_categories, now_ms, rate));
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
    const size_t width = table.size();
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
    for (size_t r = 0; r < row_count; ++r) {
        if (stop()) return std::unexpected(stop.error());
        const PositionedLowered& entry = lowered_at.at(eligible_pos[eligible_of_row(r)]);
        if (!index_mode) {
            doc_len[r] = static_cast<uint32_t>(entry.term_count);
            total_len += doc_len[r];
        }
        // The text itself is reached only for a row that passes a mask.
        phrase[r] = entry.pairs.covers(query_mask) && contains_text(entry.text(), lowered_query);
        if (!matcher.count(entry.text(), &entry.pairs, hits, &stop)) return std::unexpected(stop.error());
        for (const TermMatcher::Hit& h : hits) {
            row_hits.push_back(h);
            ++df_of_id[h.id];
        }
        row_hit_start[r + 1] = row_hits.size();
    }
    std::vector<uint64_t> df(width);
    for (size_t j = 0; j < width; ++j) df[j] = df_of_id[matcher.id_of(j)];
    const size_t n_prime = std::max<size_t>(n, 1);
    std::vector<float> idf(width);
    for (size_t j = 0; j < width; ++j)
        idf[j] = std::log((static_cast<float>(n_prime) + 1.0f) / (static_cast<float>(df[j]) + 1.0f)) + 1.0f;
    const float avgdl = static_cast<float>(total_len) / static_cast<float>(n_prime);
    if (timing)
        std::fputs(fmt::format("[QVZ·计时] recall 预处理 候选={} 评分候选={} 裁剪={} 词数={} 前置={:.3f}s 合计={:.3f}s\n",
                               n, row_count, index_mode, scoring_terms.size(),
                               std::chrono::duration<double>(t1 - t0).count(), seconds_since(t1))
                       .c_str(),
                   stderr);
    const auto t_stats_end = SteadyClock::now();

    // 9. Activation table (taken even when state bias does not apply).
    const bool state_bias = state_bias_enabled() && !filter.no_state_bias;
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
    std::vector<char> lexical_hit_of(n, 0);
    // The scoring positions a row holds, ascending: the sum runs in the
    // order of the scoring terms, as float sums depend on it.
    std::vector<std::pair<uint32_t, uint32_t>> held;  // position, frequency
    for (size_t i = 0; i < n; ++i) {
        if (stop()) {
            scored.emplace_back(0.0f, i);
            continue;
        }
        const RecordAddends& a = addends[i];
        float s = 0.0f;
        bool lexical_hit = false;
        if (auto row = row_of(i)) {
            const size_t r = *row;
            if (phrase[r]) s = kPhraseBonus;
            held.clear();
            for (size_t h = row_hit_start[r]; h < row_hit_start[r + 1]; ++h) {
                const TermMatcher::Hit& hit = row_hits[h];
                lexical_hit = lexical_hit || lexical_id[hit.id];
                if (scoring_count[hit.id] == 0) continue;
                const auto tf = static_cast<uint32_t>(std::min<uint64_t>(hit.count, UINT32_MAX));
                for (uint32_t j : matcher.positions_of(hit.id))
                    if (j < scoring_terms.size()) held.emplace_back(j, tf);
            }
            std::sort(held.begin(), held.end());
            const float k = kK1 * (kOneMinusB + kB * static_cast<float>(doc_len[i]) / avgdl);
            for (const auto& [j, tf] : held) {
                const float f = static_cast<float>(tf);
                if (lexical_hit && weights[j] < 1.0f) continue;
                s += weights[j] * idf[j] * f * kNumerator / (f + k);
            }
        }
        // The addends in their fixed order: float sums depend on it.
        for (uint32_t k = 0; k < a.tag_hits; ++k) s += kTagBonus;
        s += a.importance;
        if (state_bias) {
            if (auto it = activations.find(eligible[i]->id); it != activations.end() && it->second > 0.0f)
                s += std::min(0.25f * it->second, 0.25f);
        }
        if (preference_intent && lexical_hit && a.type == memory_types::MemoryType::Preference) s += kPreferenceBoost;
        if (decision_query && lexical_hit && a.type == memory_types::MemoryType::Decision) s += kDecisionBoost;
        if (a.type == memory_types::MemoryType::Synthesis) s += a.synthesis;
        if (a.has_luoshu) s += a.luoshu;
        for (uint32_t k = 0; k < a.category_hits; ++k) s += kCategoryBoost;
        scored.emplace_back(s, i);
        lexical_hit_of[i] = lexical_hit;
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
    const bool verify = !state_terms.empty() || (filter.no_state_bias && filter.lexical_text.has_value());
    RecallResult result;
    result.total = total;
    std::unordered_set<std::string> taken_contents;
    size_t noise = 0;
    for (size_t p = 0; p < order.size(); ++p) {
        if (result.memories.size() >= k) break;
        const auto [s, i] = order.at(p);
        const Memory& m = *eligible[i];
        if (!lifecycle_allows(store, m.id)) continue;
        if (verify) {
            const PositionedLowered& entry = lowered_at.at(eligible_pos[i]);
            size_t lexical_hits = 0, bridge_hits = 0, tag_hits = 0;
            if (!matcher.count(entry.text(), &entry.pairs, hits, &stop)) return std::unexpected(stop.error());
            for (const TermMatcher::Hit& hit : hits) {
                if (lexical_id[hit.id]) ++lexical_hits;
                // State terms are distinct from each other and from the
                // query's terms, so each id stands for one of them.
                if (state_id[hit.id]) ++bridge_hits;
            }
            for (const std::string& tag : m.tags) {
                matcher.contained(text::to_lower(tag), contained_scratch);
                if (std::any_of(contained_scratch.begin(), contained_scratch.end(),
                                [&](uint32_t id) { return lexical_id[id] != 0; }))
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
                ++noise;
                continue;
            }
            // A duplicate passed over below keeps no label of its own.
            const std::string key = text::to_lower(text::trim(m.content));
            if (!taken_contents.insert(key).second) continue;
            result.hit_paths.insert_or_assign(m.id, std::string(label));
        } else {
            const std::string key = text::to_lower(text::trim(m.content));
            if (!taken_contents.insert(key).second) continue;
        }
        result.memories.push_back(m);
        result.scores.push_back(s);
    }
    if (noise > 0)
        std::fputs(fmt::format("[QVZ-STATE] Velquin再次校验剔除 {} 条发散噪声（联想桥拉回但无共鸣信号）\n", noise).c_str(),
                   stderr);
    if (timing)
        std::fputs(fmt::format("[QVZ·计时] recall 后置 前置={:.3f}s 评分={:.3f}s (活跃表={:.3f}s 循环={:.3f}s) "
                               "排序={:.3f}s 过滤={:.3f}s 校验={} 输出={} 剔除={}\n",
                               std::chrono::duration<double>(t1 - t0).count(),
                               std::chrono::duration<double>(t_sort - t_stats_end).count(), act_secs, loop_secs,
                               sort_secs, seconds_since(t_select), verify, result.memories.size(), noise)
                       .c_str(),
                   stderr);
    if (stop.now()) return std::unexpected(stop.error());

    // 13. Result and its read side effects.
    if (filter.read_only) return result;
    note_recall_activity(store);
    {
        auto g = sync::rwlock_read_or_recover(store.exploration_log.lock);
        if (store.exploration_log.value)
            store.exploration_log.value->log_recall(
                text::take_chars(query, 200), filter.limit,
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count()),
                result.memories.size());
    }
    queue_recall_hits(store, result, lifecycle_hits_enabled());
    return result;
}

}  // namespace qvz::memory_store
