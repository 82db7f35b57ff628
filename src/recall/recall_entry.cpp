/*
 * Runs a recall request from query text to a de-duplicated ranked list. Callers enter through the
 * plain fast and deep wrappers or through the request functions, which share one dispatcher and
 * differ only in whether write-backs save to disk. The dispatcher picks the paths by mode, applies
 * the queued read side effects after them, checks for a stop, and folds near-duplicates last. Deep
 * requests may first be steered by a navigation hint, whose probe texts are appended to the query
 * and whose result lists are merged by rank. The preparation function builds the shared index
 * structures ahead of the first request.
 */
#include "recall/recall_entry.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "recall/deep_recall.hpp"
#include "recall/fast_recall.hpp"
#include "recall/fast_recall_index.hpp"
#include "recall/record_relations.hpp"
#include "recall/semantic_similarity.hpp"
#include "recall/state_matcher.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

// Parallel to kTrigramCategories: both are read with the same index, so entries must be added,
// removed or reordered in both together. The first character of each name is what palace_trigram
// matches, so it has to stay unique within the table.
constexpr std::string_view kTrigramNames[] = {"乾·天", "兑·泽", "离·火", "震·雷", "巽·风", "坎·水", "艮·山", "坤·地"};
constexpr std::string_view kTrigramCategories[] = {"刚性法则", "愉悦表达", "依附关联", "变动触发",
                                                   "渗透影响", "陷溺困境", "止息积累", "承载基础"};

// A successful outcome with no hits, as distinct from an error. The fused mode also uses it as the
// list of a path that gave none.
RecallResult empty_result() { return ranked_list_new({}, {}, 0); }

// Unweighted reciprocal ranks over whole lists: a key repeated within one
// list counts at every occurrence (unlike the weighted fusion).
RecallResult merge_navigation(const std::vector<RecallResult>& lists, uint64_t limit) {
    struct Entry {
        std::string key;
        float score = 0.0f;
        // Points into the caller's lists, so these must stay alive and unchanged until the
        // memories are copied out at the end. The first list holding a key supplies the copy that
        // is returned.
        const Memory* chosen = nullptr;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> at;
    uint64_t total = 0;
    for (const RecallResult& list : lists) {
        // The largest total, not the sum, because the lists answer variations of one query and can
        // overlap: totals of 40 and 30 report 40.
        total = std::max(total, list.total);
        for (size_t p = 0; p < list.memories.size(); ++p) {
            std::string key = fusion_key(list.memories[p]);
            // The map copies the key here, so the move into the entry below is still valid. It
            // stores an index rather than a pointer because the vector may reallocate as it grows.
            auto [it, fresh] = at.emplace(key, entries.size());
            if (fresh) entries.push_back(Entry{std::move(key), 0.0f, &list.memories[p]});
            // Ranks count from 1: a key that is first in one list and third in another scores
            // 1/(1+kRrfK) + 1/(3+kRrfK).
            entries[it->second].score += 1.0f / (static_cast<float>(p + 1) + kRrfK);
        }
    }
    // Scores are sums of finite positive terms, so `>` orders them strictly.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        if (x.score > y.score) return true;
        if (y.score > x.score) return false;
        // Keys are unique among the entries, so this tie-break gives a total order and equal
        // scores come out the same way on every run.
        return x.key < y.key;
    });
    // A limit of 0 is treated as 1, so the best entry is still returned if there is one.
    const size_t n = std::min<size_t>(entries.size(), std::max<uint64_t>(limit, 1));
    std::vector<Memory> memories;
    std::vector<float> scores;
    for (size_t i = 0; i < n; ++i) {
        memories.push_back(*entries[i].chosen);
        scores.push_back(entries[i].score);
    }
    return ranked_list_new(std::move(memories), std::move(scores), total);
}

}  // namespace

RecallOutcome recall_fast(MemoryStore& store, std::string_view query, const RecallFilter& filter) {
    RecallOutcome out = recall_fast_path(store, query, filter);
    flush_read_side_effects(store);
    return out;
}

RecallBackends make_recall_backends() {
    DeepRecallHooks hooks;
    hooks.sentence_scores = deep_sentence_scores;
    return RecallBackends{deep_path_backend(std::move(hooks)), state_matcher::semantic_path_backend(),
                          state_matcher::process_stored_vectors()};
}

RecallOutcome recall_deep_unflushed(MemoryStore& store, const RecallBackends& backends, std::string_view query,
                                    const RecallFilter& filter, uint32_t focus_depth) {
    if (!backends.deep_path) return empty_result();
    return backends.deep_path(store, query, filter, focus_depth);
}

RecallOutcome recall_deep(MemoryStore& store, const RecallBackends& backends, std::string_view query,
                          const RecallFilter& filter, uint32_t focus_depth) {
    RecallOutcome out = recall_deep_unflushed(store, backends, query, filter, focus_depth);
    flush_read_side_effects(store);
    return out;
}

std::optional<uint8_t> palace_trigram(std::string_view palace) {
    const std::string_view name = text::trim(palace);
    // An empty prefix would match the first table entry, so a blank name has to leave here.
    if (name.empty()) return std::nullopt;
    // Compares one whole character rather than one byte, since these names are multi-byte text. A
    // palace "离宫" gives index 2, while "火" gives none because it is not the start of an entry.
    const std::string_view first = text::take_chars(name, 1);
    for (size_t i = 0; i < std::size(kTrigramNames); ++i)
        if (kTrigramNames[i].starts_with(first)) return static_cast<uint8_t>(i);
    return std::nullopt;
}

std::vector<std::string> navigation_probes(const NavigationHint& hint) {
    std::vector<std::string> out;
    for (size_t i = 0; i < hint.palaces.size(); ++i) {
        // Probes pair with palaces by position. A palace with no probe list, or an empty one,
        // falls back to the category of its trigram; with neither, it adds nothing, so the output
        // can be shorter than the palace list.
        if (hint.probes && i < hint.probes->size() && !(*hint.probes)[i].empty()) {
            const auto& texts = (*hint.probes)[i];
            std::string joined;
            for (size_t t = 0; t < texts.size(); ++t) {
                if (t) joined += ' ';
                joined += texts[t];
            }
            out.push_back(std::move(joined));
        } else if (auto trigram = palace_trigram(hint.palaces[i])) {
            out.emplace_back(kTrigramCategories[*trigram]);
        }
    }
    return out;
}

std::optional<RecallResult> recall_with_navigation(MemoryStore& store, const RecallBackends& backends,
                                                   std::string_view query, const RecallFilter& filter,
                                                   uint32_t focus_depth, const NavigationHint& hint) {
    const std::vector<std::string> probes = navigation_probes(hint);
    // Checked before any recall runs, so a hint without usable probes costs no search.
    if (probes.empty()) return std::nullopt;
    RecallOutcome base = recall_deep_unflushed(store, backends, query, filter, focus_depth);
    // The error is dropped here; the caller then runs the plain deep path, which reports its own
    // outcome.
    if (!base) return std::nullopt;
    std::vector<RecallResult> held;
    held.push_back(std::move(*base));
    for (const std::string& probe : probes) {
        RecallOutcome steered =
            recall_deep_unflushed(store, backends, fmt::format("{} {}", query, probe), filter, focus_depth);
        // A failed probe is left out, and the others still count.
        if (steered) held.push_back(std::move(*steered));
    }
    // Only the base list is left, so there is nothing to merge.
    if (held.size() == 1) return std::nullopt;
    return merge_navigation(held, filter.limit);
}

namespace {

// The write-back after each path of one request. With `save` every
// write-back also writes the state file; without, the effects are applied
// in memory only and the caller saves once, after letting go of the store
// lock.
struct WriteBack {
    bool save = true;
    // Sum of what the calls returned over the whole request, in either saving mode.
    size_t applied = 0;
    void operator()(MemoryStore& store) {
        applied += save ? flush_read_side_effects(store) : apply_read_side_effects(store);
    }
};

RecallOutcome run_request(MemoryStore& store, const RecallBackends& backends, const RecallRequest& request,
                          WriteBack& write_back) {
    // A view into the request, which must outlive this call. The semantic path and the fusion
    // weights below read the raw query instead.
    const std::string_view path_query = request.translated_query ? std::string_view(*request.translated_query)
                                                                 : std::string_view(request.raw_query);
    RecallFilter filter = clone_recall_filter(request.filter);
    filter.limit = request.top_k;

    RecallOutcome outcome = empty_result();
    switch (request.mode) {
        case RecallMode::Fast:
            outcome = recall_fast_path(store, path_query, filter);
            write_back(store);
            break;
        case RecallMode::Deep: {
            std::optional<RecallResult> steered;
            if (request.hint)
                steered = recall_with_navigation(store, backends, path_query, filter, request.focus_depth, *request.hint);
            if (steered) {
                outcome = std::move(*steered);
            } else {
                outcome = recall_deep_unflushed(store, backends, path_query, filter, request.focus_depth);
                write_back(store);
            }
            break;
        }
        case RecallMode::Fused: {
            RecallFilter wide = clone_recall_filter(filter);
            // Fetches twice the wanted count so that fusion has more to choose from: top_k 5 asks
            // each path for 10. The comparison with half the maximum keeps the doubling from
            // wrapping round to a small limit.
            wide.limit = request.top_k > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                                   : 2 * request.top_k;
            // The deep path sees the activations of the fast one.
            RecallResult fast = take_ranked_list(recall_fast_path(store, path_query, wide), empty_result());
            write_back(store);
            RecallResult deep = take_ranked_list(
                recall_deep_unflushed(store, backends, path_query, wide, request.focus_depth), empty_result());
            write_back(store);
            // Four times top_k, capped in the same way: 5 gives 20. The filter passed along with
            // it still carries the limit of top_k.
            const uint64_t candidates = request.top_k > std::numeric_limits<uint64_t>::max() / 4
                                            ? std::numeric_limits<uint64_t>::max()
                                            : 4 * request.top_k;
            RecallResult semantic =
                backends.semantic_path
                    ? take_ranked_list(backends.semantic_path(store, request.raw_query, filter, candidates),
                                       empty_result())
                    : empty_result();
            // Without semantic hits the weights are computed for that case and only the fast and
            // deep lists are fused.
            const bool semantic_hits = !semantic.memories.empty();
            const RrfWeights w = rrf_weights(request.raw_query, semantic_hits);
            FusedRecall fused = semantic_hits
                                    ? rrf_fuse_three(fast, deep, semantic, request.top_k, w.fast, w.deep, w.semantic)
                                    : rrf_fuse_two(fast, deep, request.top_k, w.fast, w.deep);
            outcome = ranked_list_new(std::move(fused.memories), std::move(fused.scores), fused.total_candidates);
            break;
        }
    }
    // Runs in every mode. It is the only write-back after a steered deep recall and the only one
    // after the semantic path.
    write_back(store);
    // A path stopped half-way leaves the fusion without its list: the
    // result would look complete and be wrong.
    if (RecallStop stop(filter); stop.now()) return std::unexpected(stop.error());
    // An error has no list to fold, so it must return before the dereference below.
    if (!outcome) return outcome;
    return dedup_recall_result(backends.stored_vectors, std::move(*outcome));
}

}  // namespace

void prepare_recall_structures(MemoryStore& store) {
    if (!store.persistence) return;
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return;
    {
        // Held for the index work only; the inner block releases it before the postings and
        // association tables are built.
        std::unique_lock lock(store.fast_recall_mu);
        SnapshotLowered lowered_at(store.cache, *snap);
        // Must come before the bounds refresh and the scratch sizing, which dereference the index
        // this call brings up to date.
        sync_fast_recall_index(store.fast_recall_index, **snap, lowered_at);
        refresh_fast_recall_bounds(*store.fast_recall_index);
        // The working space by position the first recall would size; kept
        // across the memory trims, as every recall needs it.
        RankingScratch& scratch = store.fast_recall_index->scratch;
        scratch.sums.resize((*snap)->size());
        // The fill value reaches only newly added elements; resize leaves existing ones as they
        // are.
        scratch.row_of.resize((*snap)->size(), UINT32_MAX);
        prepare_deep_recall_space(store, *store.fast_recall_index);
    }
    prepare_common_postings(store, *snap);
    if (const auto tables = build_auto_association_tables(store, **snap)) {
        // Every recall's expansion reads the preview slots: made here, not
        // in the first recall (megabytes at a million memories).
        auto g = sync::mutex_lock_or_recover(tables->previews->lock);
        tables->make_preview_slots();
    }
}

RecallOutcome run_recall_request(MemoryStore& store, const RecallBackends& backends, const RecallRequest& request) {
    WriteBack write_back;
    return run_request(store, backends, request, write_back);
}

RecallOutcome run_recall_request_unsaved(MemoryStore& store, const RecallBackends& backends,
                                         const RecallRequest& request, size_t& applied) {
    WriteBack write_back{.save = false};
    RecallOutcome out = run_request(store, backends, request, write_back);
    // Set even when the outcome is an error, because effects applied before the failure still need
    // saving. It overwrites the caller's value rather than adding to it.
    applied = write_back.applied;
    return out;
}

}  // namespace qvz::memory_store
