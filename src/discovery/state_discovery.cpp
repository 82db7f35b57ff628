/*
 * Suggests long-unused memories that fit the current state. state_driven_semantic_match lists the
 * newest memories, then scores them by cosine similarity to the state's anchor text or, when no
 * anchor can be embedded, by the state's share in each memory's class. Either way apply_ledger has
 * the last word: it cuts the result to what the daily cap leaves and records what is shown. The
 * store's read lock is held throughout, with the locks of the vector cache file and of the ledger
 * taken inside it, one after the other. semantic_backfill fills the same vector cache for the
 * whole store.
 */
#include "discovery/state_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "discovery/discovery.hpp"
#include "engine/luoshu_encoder.hpp"
#include "http/v1_api.hpp"
#include "recall/semantic_index.hpp"
#include "recall/state_matcher.hpp"
#include "store/memory_store.hpp"

namespace qvz::state_discovery {

namespace fs = std::filesystem;
using json::Value;
using Vectors = std::map<std::string, std::vector<float>>;

namespace {

constexpr size_t kListed = 20;
// Cap of the distribution mode only; score_semantic takes its own from state_driven_top_k.
constexpr size_t kMaxDistributionCandidates = 3;
constexpr size_t kPreviewChars = 80;
constexpr std::string_view kSemanticLabel = "语义匹配";

// Writes by length, so a zero byte inside a traced preview does not cut the line short.
void err_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// JSON has no spelling for NaN or infinity, so such a score goes out as an empty Value.
Value float_json(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }

// A signed decimal integer as the settings write it (optional sign, digits,
// nothing else).
std::optional<int64_t> parse_i64(std::string_view v) {
    if (v.empty()) return std::nullopt;
    const size_t digits_at = v[0] == '+' || v[0] == '-' ? 1 : 0;
    if (digits_at == v.size()) return std::nullopt;
    // strtoll alone would accept leading blanks and stop quietly at trailing text. With this check
    // "+5" gives 5, while "5 " and "-" give nullopt.
    for (size_t i = digits_at; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
    const std::string s(v);
    // strtoll reports overflow only through errno and returns the nearest limit, so errno is
    // cleared before the call and tested after it.
    errno = 0;
    const long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return n;
}

// An unset variable and one that does not parse look the same to the callers, which then use their
// default.
std::optional<uint64_t> u64_env(const char* name) {
    auto v = env::get(name);
    return v ? env::parse_u64(*v) : std::nullopt;
}

std::optional<float> finite_f32_env(const char* name) {
    auto v = env::get(name);
    if (!v) return std::nullopt;
    auto f = env::parse_f32(*v);
    if (!f || !std::isfinite(*f)) return std::nullopt;
    return *f;
}

// Score first (two scores that do not compare count as equal), then the
// longer unused first. A guarded insertion sort: stable, and safe with
// NaN scores, which give no strict weak order.
template <class Entry>
void order_by_score_then_days(std::vector<Entry>& entries) {
    auto before = [](const Entry& a, const Entry& b) {
        if (a.score > b.score) return true;
        if (b.score > a.score) return false;
        return a.days > b.days;
    };
    // `entries[i]` stays in place while `j` looks for its slot, and the rotate then moves it
    // there. Scores 0.5, 0.9, 0.7 become 0.9, 0.5, 0.7 and then 0.9, 0.7, 0.5.
    for (size_t i = 1; i < entries.size(); ++i) {
        size_t j = i;
        while (j > 0 && before(entries[i], entries[j - 1])) --j;
        if (j != i) std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(j),
                                entries.begin() + static_cast<std::ptrdiff_t>(i),
                                entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
}

struct Scored {
    int64_t days = 0;
    float score = 0.0f;
    // Borrowed from the caller's list, which must outlive the scoring; candidate_of copies out
    // what the report needs.
    const Memory* memory = nullptr;
};

// The norms depend on which candidates are in the list, so this runs after the cut to the final
// number. A later cut by apply_ledger leaves them as they are.
void fill_score_norms(std::vector<StateDrivenCandidate>& candidates) {
    std::vector<float> scores;
    scores.reserve(candidates.size());
    for (const auto& c : candidates) scores.push_back(c.match_score);
    const std::vector<float> norms = v1_api::normalize_scores_by_max(scores);
    for (size_t i = 0; i < candidates.size(); ++i) candidates[i].score_norm = norms[i];
}

StateDrivenCandidate candidate_of(const Scored& e, std::string trigger, std::optional<std::string> velquin_gua) {
    const Memory& m = *e.memory;
    StateDrivenCandidate c;
    c.memory_id = m.id;
    c.content_preview = content_preview(m.content);
    c.match_score = e.score;
    c.days_since_last_access = e.days;
    // A memory without a class gets 0 here, just as class 0 does. The name tells the two apart,
    // since it is looked up with 8, outside the classes 0 to 7. The caller still has to set
    // `memory_bagua` and `human_readable`.
    c.bagua_index = m.bagua_index.value_or(0);
    c.bagua_name = std::string(m.bagua_index ? bagua_name(*m.bagua_index) : bagua_name(8));
    c.reason.trigger_bagua = std::move(trigger);
    c.reason.velquin_gua = std::move(velquin_gua);
    c.reason.days_since_last_access = e.days;
    return c;
}

Value candidate_json(const StateDrivenCandidate& c) {
    Value reason = Value::object();
    reason.set("trigger_bagua", c.reason.trigger_bagua);
    reason.set("memory_bagua", c.reason.memory_bagua);
    // Present even without a value, unlike `skip_reason` and `trigger_bagua` in report_json, which
    // are left out.
    reason.set("velquin_gua", c.reason.velquin_gua ? Value(*c.reason.velquin_gua) : Value());
    reason.set("days_since_last_access", c.reason.days_since_last_access);
    reason.set("human_readable", c.reason.human_readable);
    Value v = Value::object();
    v.set("memory_id", c.memory_id);
    v.set("content_preview", c.content_preview);
    v.set("match_score", float_json(c.match_score));
    v.set("score_norm", float_json(c.score_norm));
    v.set("days_since_last_access", c.days_since_last_access);
    v.set("bagua_index", static_cast<uint64_t>(c.bagua_index));
    v.set("bagua_name", c.bagua_name);
    v.set("reason", std::move(reason));
    return v;
}

// The listing both modes match: the 20 newest unexpired memories.
memory_store::StoreResult<memory_store::ListPage> list_recent(memory_store::MemoryStore& store, size_t limit) {
    memory_store::ListQuery q;
    q.limit = limit;
    q.offset = 0;
    q.ascending = false;
    q.include_expired = false;
    q.sort_by = memory_store::SortBy::CreatedAt;
    return memory_store::list_all_memories(store, q);
}

// Memories in order of their `last_accessed`, oldest first; equal times keep
// the given order.
std::vector<const Memory*> least_recently_used_first(std::vector<const Memory*> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Memory* a, const Memory* b) { return a->last_accessed < b->last_accessed; });
    return list;
}

// A budget of 0 is spent at once, so a back-fill called with it encodes nothing.
bool budget_spent(std::chrono::steady_clock::time_point start, std::chrono::milliseconds budget) {
    return std::chrono::steady_clock::now() - start >= budget;
}

// The semantic mode's own back-fill of missing vectors (up to the batch and
// the budget), then the cache as the scoring reads it. Holds the cache
// file's lock for its load-change-save cycle.
Vectors load_and_fill_cache(memory_store::MemoryStore& store, const fs::path& data_dir,
                            std::span<const Memory> memories, size_t d) {
    auto held = semantic_index::semantic_vector_cache_lock(data_dir);
    semantic_index::SemanticVectorCache cache = semantic_index::load_semantic_vector_cache(data_dir);
    // Vectors of another length cannot be compared with the query, so the whole set is dropped and
    // the memories count as missing again. The file keeps the old set until at least one new
    // vector has been made. A `dim` of 0 drops nothing.
    if (cache.dim != 0 && cache.dim != d) cache.vectors.clear();
    cache.dim = d;
    cache.version = 1;

    const int64_t stale = stale_days();
    const datetime::DateTime now = datetime::now_utc();
    std::vector<const Memory*> missing;
    for (const Memory& m : memories)
        if (stale_missing_vector(m, cache.vectors, stale, now)) missing.push_back(&m);
    missing = least_recently_used_first(std::move(missing));

    uint64_t left = backfill_batch();
    const std::chrono::milliseconds budget(backfill_budget_ms());
    const auto start = std::chrono::steady_clock::now();
    size_t added = 0;
    for (const Memory* m : missing) {
        // Tested between memories, so a single slow encoding can still run past the budget.
        if (left == 0 || budget_spent(start, budget)) break;
        // Counted before encoding, so failures use up the batch too: with a batch of 8 and 3
        // failures at most 5 vectors are added.
        --left;
        auto v = store.encoder ? state_matcher::try_embed_text(*store.encoder, m->content) : std::nullopt;
        // A vector of another length than the query's is not stored, which keeps the cache at one
        // dimension.
        if (!v || v->size() != d) continue;
        cache.vectors[m->id] = std::move(*v);
        ++added;
    }
    if (added > 0) semantic_index::save_semantic_vector_cache(data_dir, cache);
    return std::move(cache.vectors);
}

}  // namespace

// --- Report --------------------------------------------------------------------

json::Value report_json(const StateDrivenReport& r) {
    Value v = Value::object();
    v.set("executed", r.executed);
    if (r.skip_reason) v.set("skip_reason", *r.skip_reason);
    Value candidates = Value::array();
    for (const auto& c : r.candidates) candidates.push_back(candidate_json(c));
    v.set("candidates", std::move(candidates));
    v.set("filtered_out", r.filtered_out);
    v.set("match_min_used", float_json(r.match_min_used));
    v.set("score_kind", r.score_kind);
    v.set("stale_days_used", r.stale_days_used);
    v.set("shown_today", r.shown_today);
    v.set("daily_cap", r.daily_cap);
    v.set("warmup", r.warmup);
    if (r.trigger_bagua) v.set("trigger_bagua", *r.trigger_bagua);
    return v;
}

// --- Settings ------------------------------------------------------------------

bool state_driven_enabled() { return env::on_only_for_1("QVZ_STATE_DRIVEN_DISCOVERY"); }

uint64_t state_driven_top_k() {
    auto n = u64_env("QVZ_STATE_DRIVEN_TOP_K");
    // Unset, unreadable and 0 all give 3.
    return n && *n > 0 ? *n : 3;
}

float match_min() {
    auto f = finite_f32_env("QVZ_STATE_MATCH_MIN");
    // A value outside 0 to 1 is not clamped but replaced: 1.5 gives 0.6, not 1.
    return f && *f >= 0.0f && *f <= 1.0f ? *f : 0.6f;
}

int64_t stale_days() {
    auto v = env::get("QVZ_STATE_STALE_DAYS");
    auto n = v ? parse_i64(*v) : std::nullopt;
    // Zero and negative values fall back to 7, so a memory used today can never count as stale.
    return n && *n > 0 ? *n : 7;
}

bool relative_match_enabled() { return env::on_only_for_1("QVZ_STATE_RELATIVE_MATCH"); }

uint64_t relative_topk() {
    auto n = u64_env("QVZ_STATE_RELATIVE_TOPK");
    return n && *n >= 1 && *n <= 8 ? *n : 3;
}

float min_concentration() {
    auto f = finite_f32_env("QVZ_STATE_MIN_CONCENTRATION");
    if (!f || *f < 0.0f) return 0.3151f;
    // Turns a negative zero, which passes the test above, into a plain 0. Zero switches the
    // concentration test off, since no concentration lies below it.
    return *f == 0.0f ? 0.0f : *f;
}

bool semantic_zscore_enabled() { return env::off_only_for_0("QVZ_STATE_SEMANTIC_ZSCORE"); }

// Any finite value is taken, negative ones too, because z-scores can lie below zero. The default
// follows the scale in use: 0.35 for z-scores, 0.62 for plain cosines.
float semantic_min() {
    if (auto f = finite_f32_env("QVZ_STATE_SEMANTIC_MIN")) return *f;
    return semantic_zscore_enabled() ? 0.35f : 0.62f;
}

uint64_t backfill_batch() {
    auto n = u64_env("QVZ_SEMANTIC_BACKFILL_BATCH");
    return n && *n > 0 ? *n : 8;
}

uint64_t backfill_budget_ms() {
    auto n = u64_env("QVZ_SEMANTIC_BACKFILL_BUDGET_MS");
    return n && *n > 0 ? *n : 4000;
}

// --- Small routines -------------------------------------------------------------

std::string content_preview(std::string_view content) {
    const std::string_view t = text::trim(content);
    // Counts characters, not bytes, after trimming. Exactly 80 stay as they are; 81 become 80 plus
    // the ellipsis.
    if (text::char_count(t) <= kPreviewChars) return std::string(t);
    return std::string(text::take_chars(t, kPreviewChars)) + "…";
}

std::string_view bagua_name(uint64_t index) {
    return index < luoshu_encoder::BAGUA_NAMES.size() ? luoshu_encoder::BAGUA_NAMES[index] : "未知";
}

// Both divisions cut towards zero: 6 days and 23 hours are 6 and not yet stale at 7. A time in the
// future gives 0 or a negative number, which counts as fresh.
int64_t days_since(const datetime::DateTime& then, const datetime::DateTime& now) {
    const int64_t secs = (datetime::to_unix_millis(now) - datetime::to_unix_millis(then)) / 1000;
    return secs / 86'400;
}

std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
    // Different lengths give no result instead of a comparison of the common part.
    if (a.size() != b.size() || a.empty()) return std::nullopt;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // A zero vector has no direction, and dividing by its norm would give NaN.
    if (na == 0.0f || nb == 0.0f) return std::nullopt;
    const float norm_a = std::sqrt(na), norm_b = std::sqrt(nb);
    // The sum of squares can overflow to infinity for very large entries; such a pair counts as
    // not comparable.
    if (!std::isfinite(norm_a) || !std::isfinite(norm_b)) return std::nullopt;
    // Rounding can push the quotient of two parallel vectors slightly past 1.
    return std::clamp(dot / (norm_a * norm_b), -1.0f, 1.0f);
}

// The factor 0.125 is one eighth, so mean and deviation are right for eight entries, the length
// match_state_distribution checks before it calls. For one share of 0.65 and seven of 0.05 the
// mean is 0.125 and the deviation about 0.198, so the large share gets about 2.65 and the others
// about -0.38.
std::optional<std::vector<float>> relative_zscores(std::span<const float> x) {
    if (x.empty()) return std::nullopt;
    float sum = 0.0f;
    for (float v : x) sum += v;
    const float m = sum * 0.125f;
    float sq = 0.0f;
    for (float v : x) sq += (v - m) * (v - m);
    const float s = std::sqrt(sq * 0.125f);
    // A flat distribution has no deviation to divide by; the caller reports it as
    // `state_distribution_flat`.
    if (!std::isfinite(s) || s <= 1e-6f) return std::nullopt;
    std::vector<float> z;
    z.reserve(x.size());
    for (float v : x) z.push_back((v - m) / s);
    return z;
}

bool stale_missing_vector(const Memory& memory, const Vectors& vectors, int64_t stale, const datetime::DateTime& now) {
    if (memory_types::is_expired_at(memory, now)) return false;
    if (vectors.contains(memory.id)) return false;
    // Must stay the counterpart of the `days < stale` filter in the scoring, or vectors would be
    // made for memories that are then filtered, or be lacking for those that are not.
    return days_since(memory.last_accessed, now) >= stale;
}

// --- Matching ---------------------------------------------------------------------

StateDrivenReport skip_report(bool executed, std::string reason) {
    // Fills in the settings in force as well, so that a skipped report still shows which
    // threshold, age and cap applied. `shown_today` stays at its default unless the caller sets
    // it.
    StateDrivenReport r;
    r.executed = executed;
    r.skip_reason = std::move(reason);
    r.match_min_used = match_min();
    r.score_kind = "absolute";
    r.stale_days_used = stale_days();
    r.daily_cap = discovery::daily_cap();
    return r;
}

StateDrivenReport match_state_distribution(std::span<const Memory> memories, const StateSnapshot& snapshot) {
    return match_state_distribution(memories, snapshot, datetime::now_utc());
}

StateDrivenReport match_state_distribution(std::span<const Memory> memories, const StateSnapshot& snapshot,
                                           const datetime::DateTime& now) {
    // `warmup` is also set for an empty mass and for low concentration, not only when the snapshot
    // itself says so.
    auto skip = [](std::string reason, bool warmup) {
        StateDrivenReport r = skip_report(true, std::move(reason));
        r.warmup = warmup;
        return r;
    };
    if (snapshot.warmup) return skip("warmup", true);
    const std::vector<float>& dist = snapshot.gua_distribution;
    // The loops below index the distribution from 0 to 7 without further checks, so any other
    // length must stop here.
    if (dist.size() != 8) return skip("no_state_distribution", false);
    if (snapshot.gua_mass <= 1e-9f) return skip("state_mass_zero", true);

    const float min = match_min();
    const int64_t stale = stale_days();
    const bool relative = relative_match_enabled();
    const uint64_t topk = relative_topk();

    std::vector<float> z;
    std::vector<size_t> top_set;
    if (relative) {
        auto zs = relative_zscores(dist);
        if (!zs) return skip("state_distribution_flat", false);
        z = std::move(*zs);
        float sum = 0.0f;
        for (float v : dist) sum += v;
        const float m = sum * 0.125f;
        float sq = 0.0f;
        for (float v : dist) sq += (v - m) * (v - m);
        const float s = std::sqrt(sq * 0.125f);
        // Deviation over mean, which measures how far the state is concentrated. Four shares of
        // 0.15 and four of 0.10 give 0.025 / 0.125 = 0.2, below the default of 0.3151, and are
        // skipped; four of 0.20 and four of 0.05 give 0.6 and go on.
        const float c = std::isfinite(m) && m > 0.0f ? s / m : 0.0f;
        if (min_concentration() > c) return skip("state_low_concentration", true);
        for (size_t i = 0; i < 8; ++i)
            if (z[i] > 0.0f) top_set.push_back(i);
        // Classes above the mean compete for `topk` places; equal ones keep index order. With four
        // classes at 0.20 and topk 3, the one with the highest index drops out.
        std::stable_sort(top_set.begin(), top_set.end(), [&](size_t a, size_t b) { return z[a] > z[b]; });
        if (top_set.size() > topk) top_set.resize(topk);
    }

    size_t state_index = 0;
    float best = std::numeric_limits<float>::lowest();
    for (size_t i = 0; i < 8; ++i)
        if (dist[i] > best) {
            best = dist[i];
            state_index = i;
        }
    const std::string trigger(bagua_name(state_index));

    StateDrivenReport report;
    report.executed = true;
    report.match_min_used = min;
    report.score_kind = relative ? "relative_z" : "absolute";
    report.stale_days_used = stale;
    report.daily_cap = discovery::daily_cap();
    report.trigger_bagua = trigger;

    std::vector<Scored> accepted;
    for (const Memory& m : memories) {
        // Expired memories are passed over without being counted; `filtered_out` covers only
        // living ones that failed a test.
        if (memory_types::is_expired_at(m, now)) continue;
        if (!m.bagua_index) {
            ++report.filtered_out;
            continue;
        }
        const int64_t days = days_since(m.last_accessed, now);
        if (days < stale) {
            ++report.filtered_out;
            continue;
        }
        const uint8_t idx = *m.bagua_index;
        float score = 0.0f;
        if (!relative) {
            // A class above 7 has no share in the distribution and counts as 0, which any positive
            // threshold rejects.
            const float share = idx > 7 ? 0.0f : std::clamp(dist[idx], 0.0f, 1.0f);
            if (min > share) {
                ++report.filtered_out;
                continue;
            }
            score = share;
        } else {
            // Written as a negation so that NaN is rejected too. The range test comes first
            // because it protects the access to `z`.
            if (idx >= 8 || !(z[idx] > 0.0f) ||
                std::find(top_set.begin(), top_set.end(), static_cast<size_t>(idx)) == top_set.end()) {
                ++report.filtered_out;
                continue;
            }
            score = z[idx];
        }
        accepted.push_back({days, score, &m});
    }
    // Memories of one class share one score here, so among them the longest unused come first. The
    // sort has to precede the cut, or the best could be lost.
    order_by_score_then_days(accepted);
    if (accepted.size() > kMaxDistributionCandidates) accepted.resize(kMaxDistributionCandidates);

    for (const Scored& e : accepted) {
        StateDrivenCandidate c = candidate_of(e, trigger, snapshot.dominant_gua);
        c.reason.memory_bagua = c.bagua_name;
        c.reason.human_readable =
            relative ? fmt::format("你当前的状态偏向「{}」，这条 {} 天前的记忆属于「{}」（相对强度 {:.2f}），故想起它",
                                   trigger, e.days, c.bagua_name, e.score)
                     : fmt::format("你当前的状态集中在「{}」，这条 {} 天前的记忆也属于「{}」，故想起它", trigger,
                                   e.days, c.bagua_name);
        report.candidates.push_back(std::move(c));
    }
    fill_score_norms(report.candidates);
    return report;
}

StateDrivenReport score_semantic(std::span<const Memory> memories, std::span<const float> q, const Vectors& vectors,
                                 const datetime::DateTime& now) {
    const float min = semantic_min();
    const int64_t stale = stale_days();
    const bool zscore = semantic_zscore_enabled();
    const size_t d = q.size();

    std::optional<std::vector<float>> mean;
    if (env::on_only_for_1("QVZ_STATE_SEMANTIC_DEBIAS")) {
        std::vector<float> sum(d, 0.0f);
        uint64_t count = 0;
        // The mean is taken over the whole cache, not just the memories being scored, and vectors
        // of another length are left out.
        for (const auto& [id, v] : vectors) {
            if (v.size() != d) continue;
            for (size_t i = 0; i < d; ++i) sum[i] += v[i];
            ++count;
        }
        if (count > 0) {
            const float inv = 1.0f / static_cast<float>(count);
            for (float& s : sum) s *= inv;
            mean = std::move(sum);
        }
    }
    std::vector<float> q_centred;
    if (mean) {
        // The query is shifted by the same mean as the memories below; centring one side only
        // would compare vectors from different origins.
        q_centred.resize(d);
        for (size_t i = 0; i < d; ++i) q_centred[i] = q[i] - (*mean)[i];
    }

    StateDrivenReport report;
    report.executed = true;
    report.match_min_used = min;
    report.score_kind = "semantic";
    report.stale_days_used = stale;
    report.daily_cap = discovery::daily_cap();
    report.trigger_bagua = std::string(kSemanticLabel);

    std::vector<Scored> scored;
    std::vector<float> centred;
    size_t seen = 0;
    for (const Memory& m : memories) {
        if ((++seen & 1023u) == 0) blocking::stop_point();
        if (memory_types::is_expired_at(m, now)) continue;
        auto it = vectors.find(m.id);
        // Happens when the back-fill ran out of batch or budget before it reached this memory, or
        // could not encode it.
        if (it == vectors.end()) {
            ++report.filtered_out;
            continue;
        }
        const int64_t days = days_since(m.last_accessed, now);
        if (days < stale) {
            ++report.filtered_out;
            continue;
        }
        std::optional<float> sim;
        if (!mean) {
            sim = cosine_similarity(q, it->second);
        } else if (it->second.size() == d) {
            centred.resize(d);
            for (size_t i = 0; i < d; ++i) centred[i] = it->second[i] - (*mean)[i];
            sim = cosine_similarity(q_centred, centred);
        }
        if (!sim) {
            ++report.filtered_out;
            continue;
        }
        scored.push_back({days, *sim, &m});
    }

    bool standardise = false;
    float mu = 0.0f, sigma = 0.0f;
    // A deviation from fewer than four scores says little, so those are tested as they are.
    if (zscore && scored.size() >= 4) {
        const float n = static_cast<float>(scored.size());
        float sum = 0.0f;
        for (const Scored& e : scored) sum += e.score;
        mu = sum / n;
        float sq = 0.0f;
        for (const Scored& e : scored) sq += (e.score - mu) * (e.score - mu);
        sigma = std::sqrt(sq / n);
        standardise = std::isfinite(sigma) && sigma > 1e-6f;
    }
    std::vector<Scored> kept;
    for (const Scored& e : scored) {
        // Only the test uses the z-score; the report keeps the cosine. Cosines of 0.80, 0.70, 0.70
        // and 0.60 have mean 0.70 and deviation about 0.071, giving about 1.41, 0, 0 and -1.41, so
        // a threshold of 0.35 keeps the first alone. When nothing is standardised, the same
        // threshold meets the plain cosine.
        const float test = standardise ? (e.score - mu) / sigma : e.score;
        if (test >= min)
            kept.push_back(e);
        else
            ++report.filtered_out;
    }
    order_by_score_then_days(kept);
    const uint64_t top_k = state_driven_top_k();
    if (kept.size() > top_k) kept.resize(static_cast<size_t>(top_k));

    for (const Scored& e : kept) {
        StateDrivenCandidate c = candidate_of(e, std::string(kSemanticLabel), std::nullopt);
        c.reason.memory_bagua = std::string(kSemanticLabel);
        c.reason.human_readable =
            fmt::format("你当前的状态与这条 {} 天前的记忆语义接近（相似度 {:.2f}），故想起它", e.days, e.score);
        report.candidates.push_back(std::move(c));
    }
    fill_score_norms(report.candidates);

    if (env::on_only_for_1("QVZ_STATE_SEMANTIC_TRACE"))
        for (const auto& c : report.candidates)
            err_line(fmt::format("[QVZ·状态发现][trace] cos={:.4f} days={} | {}\n", c.match_score,
                                 c.days_since_last_access, text::take_chars(c.content_preview, 20)));
    err_line(fmt::format("[QVZ·状态发现] 语义路径: 锚点维={} 缓存={} 语料={} 候选={} 过滤={} 阈值={} z={}\n", d,
                         vectors.size(), memories.size(), report.candidates.size(), report.filtered_out,
                         text::display_f32(min), zscore ? "on" : "off"));
    return report;
}

// Works on the ledger under its lock from load to save, so that two requests at once cannot both
// spend the same remaining places. Reports that were not executed neither count nor write.
void apply_ledger(StateDrivenReport& report, const fs::path& data_dir) {
    if (!report.executed) return;
    auto held = discovery::ledger_lock(data_dir);
    discovery::DiscoveryLedger ledger = discovery::load_ledger(data_dir);
    // Must come before the counts are read, or those of an earlier day would use up today's cap.
    ledger.roll_to_today();
    const uint64_t cap = discovery::daily_cap();
    const std::string gua = report.trigger_bagua.value_or("");
    // Nothing is recorded for a suppressed trigger. In the semantic mode all suggestions carry one
    // fixed label, so suppressing that label silences the whole mode.
    if (ledger.is_gua_suppressed(gua)) {
        report = skip_report(false, "suppressed_by_feedback");
        report.shown_today = ledger.shown_today;
        report.daily_cap = cap;
        return;
    }
    // Guards the unsigned subtraction: cap 5 with 3 shown leaves 2, while a cap lowered to 3 with
    // 4 shown leaves 0 instead of wrapping.
    const uint64_t remaining = cap > ledger.shown_today ? cap - ledger.shown_today : 0;
    // The ledger is the one write: a request given up stops before it.
    blocking::stop_point();
    // The list is ordered best first, so the cut drops the weakest.
    if (report.candidates.size() > remaining) report.candidates.resize(static_cast<size_t>(remaining));
    for (const StateDrivenCandidate& c : report.candidates) ledger.record_shown(c.memory_id, gua);
    discovery::save_ledger(data_dir, ledger);
    // Read after the candidates were recorded, so that the report agrees with the ledger just
    // saved.
    report.shown_today = ledger.shown_today;
    report.daily_cap = cap;
}

// The three early returns do not go through apply_ledger, so they leave the ledger unread and
// unchanged.
StateDrivenReport state_driven_semantic_match(StateSnapshot snapshot,
                                              const std::shared_ptr<server_state::ServerState>& state) {
    auto read = sync::read(state->store->lock);
    if (!state->store->store) return skip_report(false, "store_busy");
    memory_store::MemoryStore& store = *state->store->store;
    const fs::path data_dir = store.persistence->data_dir;
    if (!state_driven_enabled()) return skip_report(false, "gate_off");
    auto listed = list_recent(store, kListed);
    if (!listed) return skip_report(true, "list_failed");
    const std::vector<Memory>& memories = listed->memories;

    std::optional<std::vector<float>> q;
    // A view into `snapshot`, which is held by value and so lives until the return. Missing or
    // blank text leaves it empty and leads to the distribution mode.
    const std::string_view anchor =
        snapshot.state_anchor_text ? text::trim(*snapshot.state_anchor_text) : std::string_view();
    if (!anchor.empty() && store.encoder)
        q = state_matcher::try_embed_text(*store.encoder, state_matcher::query_text_for_embedding(anchor));

    StateDrivenReport report;
    if (q && !q->empty()) {
        const Vectors vectors = load_and_fill_cache(store, data_dir, memories, q->size());
        report = score_semantic(memories, *q, vectors, datetime::now_utc());
    } else {
        report = match_state_distribution(memories, snapshot);
    }
    apply_ledger(report, data_dir);
    return report;
}

// Returns the number of vectors added and the number of memories listed, not the number still
// missing. A store that is absent or cannot be listed gives 0 and 0.
std::pair<uint64_t, uint64_t> semantic_backfill(server_state::StoreCell& cell, uint64_t batch, uint64_t budget_ms) {
    auto read = sync::read(cell.lock);
    if (!cell.store) return {0, 0};
    memory_store::MemoryStore& store = *cell.store;
    const fs::path data_dir = store.persistence->data_dir;
    auto listed = list_recent(store, std::numeric_limits<size_t>::max());
    if (!listed) return {0, 0};
    const uint64_t total = listed->memories.size();

    auto held = semantic_index::semantic_vector_cache_lock(data_dir);
    semantic_index::SemanticVectorCache cache = semantic_index::load_semantic_vector_cache(data_dir);
    const datetime::DateTime now = datetime::now_utc();
    std::vector<const Memory*> missing;
    for (const Memory& m : listed->memories)
        if (!memory_types::is_expired_at(m, now) && !cache.vectors.contains(m.id)) missing.push_back(&m);
    missing = least_recently_used_first(std::move(missing));

    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds budget(budget_ms);
    size_t dimension = 0;
    uint64_t encoded = 0;
    uint64_t left = batch;
    for (const Memory* m : missing) {
        if (left == 0 || budget_spent(start, budget)) break;
        --left;
        auto v = store.encoder ? state_matcher::try_embed_text(*store.encoder, m->content) : std::nullopt;
        if (!v || v->empty()) continue;
        // The first vector made in this run fixes the dimension. Stored vectors of another length
        // are dropped at that point, and later results that differ from it are skipped, so the
        // saved set has one length.
        if (dimension == 0) {
            if (cache.dim != 0 && cache.dim != v->size() && !cache.vectors.empty()) cache.vectors.clear();
        } else if (v->size() != dimension) {
            continue;
        }
        dimension = v->size();
        cache.vectors[m->id] = std::move(*v);
        ++encoded;
    }
    // Without a new vector the file is left untouched, and `dimension` would still be 0.
    if (encoded > 0) {
        semantic_index::set_semantic_vector_cache_dim(cache, dimension);
        semantic_index::save_semantic_vector_cache(data_dir, cache);
    }
    return {encoded, total};
}

}  // namespace qvz::state_discovery
