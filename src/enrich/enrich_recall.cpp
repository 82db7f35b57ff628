/*
 * Runs one explained recall under the store's read lock: up to three searches, their fusion into
 * one ranking, a reason and a breakdown of contributions per result, optional associated memories
 * and an audit event describing the whole. A search that fails leaves an empty list and the work
 * goes on, but a cancellation reported by the fast or deep path ends it. Small helpers write
 * intermediate results as JSON for the trace and the audit record, with the lists cut to fixed
 * lengths. Shared state is the store, its audit queue with a separate lock, and the cancel flag,
 * which the caller may set and which is also set here on exit.
 */
#include "enrich/enrich_recall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/v1_api.hpp"
#include "recall/fast_recall.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"
#include "recall/record_relations.hpp"
#include "recall/state_matcher.hpp"

namespace qvz::enrich_recall {

namespace {

using memory_store::FusedRecall;
using memory_store::RecallFilter;
using memory_store::RecallResult;
using memory_types::Memory;
using Clock = std::chrono::steady_clock;

void err_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sets the flag when the body ends, however it ends.
struct CancelOnExit {
    // Shared with the caller, who may set it on a timeout. It may be null, and then the destructor
    // does nothing.
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() {
        if (flag) flag->store(true);
    }
};

std::string f32_text(float f) {
    std::string out;
    json::write_f32(out, f);
    return out;
}

// Gives nullopt when the time does not fit into 64 bits of nanoseconds, which reach about 292
// years either side of the epoch. The builtins report the overflow, where plain signed arithmetic
// would be undefined.
std::optional<int64_t> unix_nanos(const datetime::DateTime& t) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(t.secs, int64_t{1'000'000'000}, &ns)) return std::nullopt;
    if (__builtin_add_overflow(ns, static_cast<int64_t>(t.nanos), &ns)) return std::nullopt;
    return ns;
}

struct Relation {
    // A lower number is a stronger relation, and in_result_relations keeps the lowest. Only the
    // order counts, so the unused number 2 has no effect; the default ranks behind every kind
    // assigned below.
    int kind = std::numeric_limits<int>::max();
    std::string text;
};

// The first row of the kinds table that applies to A against B.
std::optional<Relation> pair_relation(const Memory& a, const std::vector<std::string>& a_tokens, const Memory& b,
                                      const std::vector<std::string>& b_tokens) {
    // Rows run from strong to weak and the first match returns, so two memories of one event in
    // one project are reported by the event. The id must not be empty, or memories with blank
    // event ids would all pass as one experience.
    if (a.event_id && b.event_id && !a.event_id->empty() && *a.event_id == *b.event_id)
        return Relation{0, fmt::format("与结果内另一条同属一次经历（event_id={}）", *a.event_id)};
    // The wording depends on direction: here B is among A's sources, in the next test A is among
    // B's. Both count as kind 1.
    if (std::find(a.source_ids.begin(), a.source_ids.end(), b.id) != a.source_ids.end())
        return Relation{1, "结果内另一条是它的结晶来源"};
    if (std::find(b.source_ids.begin(), b.source_ids.end(), a.id) != b.source_ids.end())
        return Relation{1, "结果内另一条由它结晶而来"};
    // Names the first shared token in A's order, so the two sides may differ: with A holding x, y
    // and B holding y, x, A's reason names x and B's names y.
    for (const std::string& tok : a_tokens)
        if (std::find(b_tokens.begin(), b_tokens.end(), tok) != b_tokens.end())
            return Relation{3, fmt::format("与结果内另一条共享「{}」（系统从正文识别）", tok)};
    if (a.project && b.project && !a.project->empty() && *a.project == *b.project) {
        const auto ta = unix_nanos(a.created_at), tb = unix_nanos(b.created_at);
        // INT64_MIN is ruled out below because its absolute value has no 64-bit form. The
        // comparison is strict, so a gap of exactly 3600 seconds no longer counts as near.
        int64_t gap = 0;
        // A difference beyond 64 bits is certainly more than an hour.
        const bool near = ta && tb && !__builtin_sub_overflow(*ta, *tb, &gap) && gap != INT64_MIN &&
                          std::abs(gap) < int64_t{3600} * 1'000'000'000;
        if (near) {
            const int64_t abs_gap = std::abs(gap);
            const int64_t s = abs_gap / 1'000'000'000;
            // Both units are cut, not rounded: 59.9 seconds read as 59 seconds, and 150 seconds as
            // about 2 minutes.
            const std::string gap_text = s < 60 ? fmt::format("相隔 {} 秒", s) : fmt::format("相隔约 {} 分钟", s / 60);
            return Relation{4, fmt::format("与结果内另一条同属「{}」的同一时段（{}）", *a.project, gap_text)};
        }
        // Reached when the times lie an hour or more apart, or when one of them or their
        // difference does not fit into 64 bits.
        return Relation{5, fmt::format("与结果内另一条同属项目「{}」", *a.project)};
    }
    return std::nullopt;
}

// Keeps tags, project and scope the same for each search path, so none returns what another would
// have to hide. The cancel flag is not set here; the deep path adds it to its own filter.
RecallFilter make_filter(const EnrichRecallInput& in, uint64_t limit) {
    RecallFilter f;
    f.tags = in.tags;
    f.project = in.project;
    f.scope = in.scope;
    f.limit = limit;
    return f;
}

// Serves the single paths and the fused list alike. One of the two pointers must be non-null: list
// is used when given, otherwise fused is dereferenced without a test.
void write_top1(json::Writer& w, const RecallResult* list, const FusedRecall* fused) {
    const std::vector<Memory>& mems = list ? list->memories : fused->memories;
    const std::vector<float>& scores = list ? list->scores : fused->scores;
    if (mems.empty()) {
        w.null();
        return;
    }
    const Memory& m = mems.front();
    w.begin_object();
    w.key("source");
    m.source ? w.string(*m.source) : w.null();
    w.key("project");
    m.project ? w.string(*m.project) : w.null();
    w.key("bagua");
    m.bagua_index ? w.u64(*m.bagua_index) : w.null();
    w.key("score");
    w.f32(scores.empty() ? 0.0f : scores.front());
    w.key("preview");
    w.string(text::take_chars(m.content, 60));
    w.end_object();
}

std::string trace_json(std::string_view search_text, const memory_store::RrfWeights& wt, const RecallResult& fast,
                       const RecallResult& deep, const FusedRecall& fused) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("query_length");
    w.u64(text::char_count(search_text));
    w.key("weights");
    w.begin_object();
    w.key("fast"), w.f32(wt.fast);
    w.key("deep"), w.f32(wt.deep);
    w.key("semantic"), w.f32(wt.semantic);
    w.end_object();
    w.key("fast_top1");
    write_top1(w, &fast, nullptr);
    w.key("deep_top1");
    write_top1(w, &deep, nullptr);
    w.key("fused_top1");
    write_top1(w, nullptr, &fused);
    w.end_object();
    return out;
}

// Cut at 30 entries to keep the audit record bounded. The caller stores items_total beside it,
// which is how a reader can tell that entries were left out.
std::string items_json(std::span<const EnrichExplanationItem> items) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (size_t i = 0; i < items.size() && i < 30; ++i) {
        const auto& it = items[i];
        auto opt = [&](const std::optional<uint64_t>& r) { r ? w.u64(*r) : w.null(); };
        w.begin_object();
        w.key("rank"), w.u64(it.rank);
        w.key("id"), w.string(it.id);
        w.key("fused_contrib"), w.f32(it.fused_contrib);
        w.key("fast_contrib"), w.f32(it.fast_contrib);
        w.key("deep_contrib"), w.f32(it.deep_contrib);
        w.key("semantic_contrib"), w.f32(it.semantic_contrib);
        w.key("fast_rank"), opt(it.fast_rank);
        w.key("deep_rank"), opt(it.deep_rank);
        w.key("semantic_rank"), opt(it.semantic_rank);
        w.key("hit_paths");
        w.begin_array();
        for (const auto& p : it.hit_paths) w.string(p);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return out;
}

// The map is ordered by id, so the ids decide which thirty entries stay, not the ranks. n++
// compares the old count, so thirty are written and the loop stops at the next.
std::string evidence_json(const std::map<std::string, std::string>& evidence) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    size_t n = 0;
    for (const auto& [id, label] : evidence) {
        if (n++ == 30) break;
        w.key(id), w.string(label);
    }
    w.end_object();
    return out;
}

std::string trail_json(const std::vector<memory_state_machine::AssociationStep>& trail) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // Keeps the end of the trail: of 70 steps, those from index 20 on are written. The size test
    // comes first because the unsigned subtraction would wrap for shorter trails.
    const size_t from = trail.size() > 50 ? trail.size() - 50 : 0;
    for (size_t i = from; i < trail.size(); ++i) enrich_response::write_step(w, trail[i]);
    w.end_array();
    return out;
}

}  // namespace

// Passes 1 as the lower bound and sets no practical upper one, so a caller that needs a ceiling
// applies its own, as enrich_time_limit does.
uint64_t env_count(const char* name, uint64_t def) {
    env::NumberRules rules;
    rules.trim = true;
    return env::u64_setting(name, def, 1, std::numeric_limits<uint64_t>::max(), rules);
}

// The result matches memories by position and holds at most one reason each, empty where nothing
// relates. Pairs are tried in both directions because the wording depends on which side is
// explained.
std::vector<std::optional<std::string>> in_result_relations(std::span<const Memory> memories) {
    std::vector<std::optional<std::string>> out(memories.size());
    if (memories.size() < 2) return out;
    // Tokens are extracted once per memory and not inside the pair loop: 20 memories need 20
    // extractions, where doing it per pair could take 760.
    std::vector<std::vector<std::string>> tokens;
    tokens.reserve(memories.size());
    for (const Memory& m : memories) tokens.push_back(memory_store::extract_artifact_tokens(m.content));
    for (size_t a = 0; a < memories.size(); ++a) {
        std::optional<Relation> best;
        for (size_t b = 0; b < memories.size(); ++b) {
            if (a == b) continue;
            auto r = pair_relation(memories[a], tokens[a], memories[b], tokens[b]);
            // Strictly less, so among relations of equal kind the partner standing earlier in the
            // list wins.
            if (r && (!best || r->kind < best->kind)) best = std::move(r);
            // Nothing ranks above kind 0, so the remaining partners need not be looked at.
            if (best && best->kind == 0) break;
        }
        if (best) out[a] = std::move(best->text);
    }
    return out;
}

void queue_audit_event(memory_store::MemoryStore& store, memory_store::AuditEventInput event, size_t cap) {
    // The queue has its own mutex because recalls hold the store's lock only for reading, and
    // several of them may append at the same time.
    auto g = sync::mutex_lock_or_recover(store.pending_audit_events.lock);
    auto& queue = store.pending_audit_events.value;
    // A cap of 0 means no limit. At the cap one old event makes way for the new one, so losing the
    // oldest records is preferred to growing without bound or refusing the latest.
    if (cap > 0 && queue.size() >= cap) {
        queue.erase(queue.begin());
        err_line(fmt::format("[QVZ·审计] 待写队列已达上限 {}，丢弃最旧一条（后台 flush 落后）", cap));
    }
    queue.push_back(std::move(event));
}

EnrichOutcome enrich_fused_recall(EnrichRecallInput in) {
    // Built first and therefore destroyed last: the flag is set after the store's lock has been
    // given back, on early returns and exceptions too.
    CancelOnExit cancel_guard{in.cancel};
    const auto t0 = Clock::now();
    const bool timing = env::on_only_for_1("QVZ_TIMING");
    if (!in.store || !in.store->store) return std::unexpected(std::string(kSearchInternalError));
    memory_store::MemoryStore& store = *in.store->store;
    const uint64_t top_k = in.top_k;

    // Held until step 18, so fusion, reasons, trail and associations all see the store in one
    // state. Writers wait for that whole stretch.
    sync::ReadGuard guard = sync::read(in.store->lock);
    const auto t_locked = Clock::now();
    // Unlock first, then record the hold, on every path.
    auto release = [&] {
        // Turns a second call into a no-op. The normal path releases by hand before the timing
        // line, and ReleaseOnExit calls this again when the function ends.
        if (!guard.owns_lock()) return;
        guard.unlock();
        sync::finish_hold("store.read", t_locked);
    };
    // Declared after guard, so it runs while guard still exists; early returns thereby record
    // their hold time as well.
    struct ReleaseOnExit {
        decltype(release)& fn;
        ~ReleaseOnExit() { fn(); }
    } release_on_exit{release};

    // Set by a failed fast or deep path. A failed semantic path does not count, since the fusion
    // can do without it.
    bool degraded = false;
    // Cancellation is recognised by its message text, so the paths must report it with exactly
    // this constant or it passes as an ordinary failure.
    auto is_cancel = [](const memory_store::StoreError& e) { return e.display() == memory_store::kEnrichCancelled; };

    // 3. Fast path.
    RecallFilter fast_filter = make_filter(in, 2 * top_k);
    RecallResult fast;
    if (auto r = memory_store::recall_fast_path(store, in.search_text, fast_filter, in.cancel.get())) {
        fast = std::move(*r);
    } else {
        // Cancellation ends the request at once, because nobody is waiting for a partial result;
        // another error costs just this path's candidates.
        if (is_cancel(r.error())) return std::unexpected(std::string(kCancelled));
        err_line("[v1/enrich] 快速路径检索失败，已降级为空结果");
        degraded = true;
    }
    const auto t_fast = Clock::now();

    // 4-5. Association filter, deep path.
    const RecallFilter assoc_filter = make_filter(in, 2 * top_k);
    // Asks for twice top_k by default, 10 for a top_k of 5, so the fusion has more to choose from
    // than it returns. The deep search gets the cancel flag inside its filter, the fast one as an
    // argument.
    RecallFilter deep_filter = make_filter(in, env_count("QVZ_DEEP_CANDIDATES", 2 * top_k));
    deep_filter.cancel = in.cancel;
    RecallResult deep;
    {
        // The backends live in a block of their own and are gone before the semantic path begins.
        const memory_store::RecallBackends backends = memory_store::make_recall_backends();
        if (auto r = memory_store::recall_deep_unflushed(store, backends, in.search_text, deep_filter, 1)) {
            deep = std::move(*r);
        } else {
            if (is_cancel(r.error())) return std::unexpected(std::string(kCancelled));
            err_line("[v1/enrich] 深度路径检索失败，已降级为空结果");
            degraded = true;
        }
    }
    const auto t_deep = Clock::now();

    // 6. Semantic path (no cancel flag: it is short and holds no loop over
    // the store that the flag would shorten much).
    RecallResult semantic;
    if (env::off_only_for_0("QVZ_SEMANTIC_PATH")) {
        const uint64_t n = env_count("QVZ_SEMANTIC_CANDIDATES", 4 * top_k);
        const RecallFilter sem_filter = make_filter(in, n);
        // Searches with the caller's own wording, while the other two paths use the possibly
        // translated text. On failure semantic stays empty, which selects the two-way fusion
        // below.
        if (auto r = state_matcher::semantic_path_candidates(store, in.query, sem_filter, n))
            semantic = std::move(*r);
        else
            err_line("[v1/enrich] 语义路径检索失败，已降级为两路融合");
    }
    const auto t_sem = Clock::now();

    // 7-8. Weights and fusion.
    const bool three = !semantic.memories.empty();
    // The same condition picks the weights and the fusion function, so the two agree. A semantic
    // path that is switched off, failed or found nothing is treated alike.
    const memory_store::RrfWeights wt = memory_store::rrf_weights(in.search_text, three);
    FusedRecall fused = three ? memory_store::rrf_fuse_three(fast, deep, semantic, top_k, wt.fast, wt.deep, wt.semantic)
                              : memory_store::rrf_fuse_two(fast, deep, top_k, wt.fast, wt.deep);
    const auto t_fuse = Clock::now();

    // 9. Trace.
    if (env::on_only_for_1("QVZ_RRF_TRACE"))
        err_line(fmt::format("[QVZ-RRF-TRACE] {}", trace_json(in.search_text, wt, fast, deep, fused)));
    // 10. A degraded request that found nothing is a failure, not an empty answer.
    if (degraded && fused.memories.empty()) return std::unexpected(std::string(kSearchInternalError));
    // 11. In-result relations.
    std::vector<std::optional<std::string>> why = in_result_relations(fused.memories);
    const auto t_why = Clock::now();

    // 12. Results.
    EnrichRecallResult out;
    out.memories.reserve(fused.memories.size());
    out.items.reserve(fused.memories.size());
    for (size_t i = 0; i < fused.memories.size(); ++i) {
        // Scores and contributions are arrays separate from the memories; the bounds tests here
        // and below give zeros for a missing entry in place of a read past the end.
        const float score = i < fused.scores.size() ? fused.scores[i] : 0.0f;
        EnrichedMemory em = enrich_response::enriched_from(fused.memories[i]);
        em.score = score;
        em.why = std::move(why[i]);
        out.memories.push_back(std::move(em));
        const memory_store::FusionDetail d =
            i < fused.contributions.size() ? fused.contributions[i] : memory_store::FusionDetail{};
        EnrichExplanationItem it;
        it.id = fused.memories[i].id;
        it.rank = i + 1;
        it.score = score;
        it.fast_contrib = d.fast_contrib;
        it.deep_contrib = d.deep_contrib;
        it.semantic_contrib = d.semantic_contrib;
        it.fused_contrib = d.fast_contrib + d.deep_contrib + d.semantic_contrib;
        it.fast_rank = d.fast_rank;
        it.deep_rank = d.deep_rank;
        it.semantic_rank = d.semantic_rank;
        // The presence of a rank decides, not the size of a contribution, so a path that listed
        // the memory counts as a hit even if it added 0 to the score.
        if (d.fast_rank) it.hit_paths.emplace_back("fast");
        if (d.deep_rank) it.hit_paths.emplace_back("deep");
        if (d.semantic_rank) it.hit_paths.emplace_back("semantic");
        out.items.push_back(std::move(it));
    }
    const auto t_build = Clock::now();

    // 13. Audit metadata, first part; the trail.
    out.fast_path_hits = fast.memories.size();
    out.deep_path_hits = deep.memories.size();
    out.semantic_path_hits = semantic.memories.size();
    out.total_candidates = fused.total_candidates;
    out.weights = {wt.fast, wt.deep, wt.semantic};
    std::map<std::string, std::string> meta;
    meta["query_length"] = std::to_string(text::char_count(in.search_text));
    meta["fast_weight"] = f32_text(wt.fast);
    meta["deep_weight"] = f32_text(wt.deep);
    meta["semantic_weight"] = f32_text(wt.semantic);
    meta["fast_hits"] = std::to_string(out.fast_path_hits);
    meta["deep_hits"] = std::to_string(out.deep_path_hits);
    meta["semantic_hits"] = std::to_string(out.semantic_path_hits);
    meta["total_candidates"] = std::to_string(out.total_candidates);
    // Covers the fused results alone: memories injected in step 15 get no explanation item, as no
    // search path ranked them.
    meta["items"] = items_json(out.items);
    meta["items_total"] = std::to_string(out.items.size());
    out.trail = memory_store::visible_trail(store, in.scope);
    const auto t_meta = Clock::now();

    // 14. Evidence; affected ids.
    out.regression_evidence = fast.hit_paths;
    // For a memory found by both paths the deep label replaces the fast one.
    for (const auto& [id, label] : deep.hit_paths) out.regression_evidence[id] = label;
    const uint64_t listed = out.fast_path_hits + out.deep_path_hits + out.semantic_path_hits;
    // Counts what fusion took away from the path lists: 10 fast, 8 deep and 4 semantic hits with
    // 15 candidates give 22 - 15 = 7. The comparison keeps the unsigned difference from wrapping.
    out.filtered_count = listed > out.total_candidates ? listed - out.total_candidates : 0;
    std::vector<std::string> affected;
    affected.reserve(out.items.size());
    for (const auto& it : out.items) affected.push_back(it.id);

    // 15. Associations and their optional injection.
    const uint64_t seed_max = env_count("QVZ_ASSOC_SEED_MAX", 16);
    // The top results serve as seeds. The minimum keeps the end iterator inside the vector: with 5
    // results and a limit of 16, all 5 are used.
    std::vector<std::string> seeds(affected.begin(),
                                   affected.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(seed_max, affected.size())));
    const uint64_t assoc_max = env_count("QVZ_ASSOC_MAX", 3);
    // An error here is passed over and leaves associated empty, since the recalled memories are a
    // full answer without it.
    if (auto a = memory_store::expand_recall_associations(store, seeds, assoc_filter, assoc_max))
        out.associated = std::move(*a);
    if (env::on_only_for_1("QVZ_ASSOC_INTO_RESULTS") && !out.associated.empty()) {
        std::vector<std::string> ids;
        for (const auto& a : out.associated) ids.push_back(a.memory_id);
        std::vector<Memory> fetched = memory_store::get_memories_by_ids(store, ids);
        // Only what a recall could have returned itself: visible, unexpired
        // and not superseded or suppressed.
        std::erase_if(fetched, [&](const Memory& m) {
            return !memory_store::memory_scope_matches(m, assoc_filter.scope) || memory_types::is_expired(m) ||
                   !memory_store::is_lifecycle_active(store, m.id);
        });
        uint64_t denom = env_count("QVZ_ASSOC_SLOT_DENOM", 4);
        // A divisor of 1 would let associations fill the entire list, so values below 2 fall back
        // to 4. With the defaults a top_k of 10 gives min(10 / 4, 3) = 2 slots, and a top_k of 3
        // gives none.
        if (denom < 2) denom = 4;
        uint64_t slots = std::min(top_k / denom, assoc_max);
        std::set<std::string> present;
        for (const auto& m : out.memories) present.insert(m.id);
        // Points into fetched, which must therefore not change between here and the loop that
        // copies the entries out.
        std::vector<const Memory*> taken;
        for (const Memory& m : fetched) {
            if (slots == 0) break;
            // The insert fails both for a memory already among the results and for one fetched
            // twice, and neither uses up a slot.
            if (!present.insert(m.id).second) continue;
            taken.push_back(&m);
            --slots;
        }
        const uint64_t t = taken.size();
        const uint64_t keep = t > top_k ? 0 : top_k - t;
        // The lowest results make room: with a top_k of 10 and two taken, 8 are kept and the list
        // ends at 10 again. A list already shorter than keep loses nothing.
        if (out.memories.size() >= keep) out.memories.resize(keep);
        // Places injected memories just below the last kept result, so they follow what the search
        // itself found. With nothing kept the score is 0.
        const float inject_score = out.memories.empty() ? 0.0f : 0.99f * out.memories.back().score;
        for (const Memory* m : taken) {
            EnrichedMemory em = enrich_response::enriched_from(*m);
            em.score = inject_score;
            em.why = "记录层关联补全（由已召回记忆必然关联）";
            out.memories.push_back(std::move(em));
        }
    }
    const auto t_assoc = Clock::now();

    // 16. Normalised scores.
    std::vector<float> scores;
    scores.reserve(out.memories.size());
    for (const auto& m : out.memories) scores.push_back(m.score);
    // Waits until injection is done, because the cut and the added memories change the list whose
    // maximum everything is measured against.
    const std::vector<float> norm = v1_api::normalize_scores_by_max(scores);
    for (size_t i = 0; i < out.memories.size(); ++i) out.memories[i].score_norm = norm[i];

    // 17. Audit event.
    meta["filtered_count"] = std::to_string(out.filtered_count);
    meta["evidence_total"] = std::to_string(out.regression_evidence.size());
    meta["regression_evidence"] = evidence_json(out.regression_evidence);
    meta["trail_total"] = std::to_string(out.trail.size());
    meta["trail"] = trail_json(out.trail);
    // Whose query it was: its counts and times are that caller's to read
    // back from the association records, nobody else's.
    if (in.scope) {
        // With a scope both keys are present, empty where the caller gave no id, so a record
        // without them means there was no scope at all. The trail's user key is written just for a
        // real user id.
        meta[std::string(memory_store::kCallerUserKey)] = in.scope->user_id.value_or("");
        meta[std::string(memory_store::kCallerSessionKey)] = in.scope->session_id.value_or("");
        if (in.scope->user_id) meta[std::string(memory_store::kTrailUserKey)] = *in.scope->user_id;
    }
    memory_store::AuditEventInput event;
    event.event_type = "retrieval_executed";
    event.description = fmt::format("联想检索执行：查询「{}」，融合 {} 条候选（fast={}，deep={}，semantic={}）",
                                    text::take_chars(in.search_text, 40), out.total_candidates, out.fast_path_hits,
                                    out.deep_path_hits, out.semantic_path_hits);
    event.reason = "阶段D 联想解释观测：记录检索链路权重与每条结果的通路贡献分解，供结构化审计，不参与排序";
    // Collected before injection, so the event names the fused results, including any that were
    // cut to make room, and none of the injected ones.
    event.affected_ids = std::move(affected);
    event.metadata = std::move(meta);
    // Takes the queue's mutex inside the store's read lock; code that needs both should keep this
    // order to avoid a deadlock.
    queue_audit_event(store, std::move(event));

    // 18. Release.
    release();
    const auto t_end = Clock::now();
    // Written after the release, so a slow stderr does not keep writers waiting. The total runs
    // from t0 and therefore includes the wait for the lock, which is also shown on its own.
    if (timing)
        err_line(fmt::format(
            "[QVZ·计时] enrich top_k={} 命中={} 锁等待={:.3f}s 快路={:.3f}s 深路={:.3f}s 语义={:.3f}s 融合={:.3f}s "
            "理由={:.3f}s 构造={:.3f}s 审计元数据={:.3f}s 关联={:.3f}s 审计={:.3f}s 总计={:.3f}s",
            top_k, out.memories.size(), secs(t_locked - t0), secs(t_fast - t_locked), secs(t_deep - t_fast),
            secs(t_sem - t_deep), secs(t_fuse - t_sem), secs(t_why - t_fuse), secs(t_build - t_why),
            secs(t_meta - t_build), secs(t_assoc - t_meta), secs(t_end - t_assoc), secs(t_end - t0)));
    return out;
}

}  // namespace qvz::enrich_recall
