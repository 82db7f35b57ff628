/*
 * Walks breadth-first from one root memory and returns the nodes and edges it reaches. The root
 * comes from an id or from a seed recall on the query; each queued note's content then serves as
 * the next recall query, and accepted hits join the queue one level deeper. Record and symbolic
 * associations are attached beside them as leaves and are not queued. One visited set spans both
 * kinds, so a memory becomes at most one node. Read effects are applied after each recall but
 * saved once, on both ways out, and scores are normalised last, over the whole graph.
 */
#include "graph/association_explore.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_set>

#include "base/env.hpp"
#include "graph/assoc_frequency.hpp"
#include "graph/semantic_fallback.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/v1_api.hpp"
#include "recall/fast_recall.hpp"
#include "recall/fast_recall_index.hpp"
#include "recall/recall.hpp"
#include "recall/recall_associations.hpp"
#include "recall/recall_rules.hpp"
#include "recall/record_relations.hpp"
#include "store/candidate_index.hpp"

namespace qvz::association_explore {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kAssociationCap = 6;
std::atomic<int64_t> g_walk_budget_secs{10};

// Only a two-character term whose characters are both in the list is dropped: "什么" goes, "办法"
// stays because 法 is not listed, and a single "的" stays because of its length.
bool is_stop_term(std::string_view term) {
    static constexpr std::u32string_view kStop = U"是什么吗呢吧啊怎样办的了这那个";
    const std::u32string chars = text::decode_utf8(term);
    if (chars.size() != 2) return false;
    return kStop.find(chars[0]) != std::u32string_view::npos && kStop.find(chars[1]) != std::u32string_view::npos;
}

// Distinct terms in first-seen order. A query may hold hundreds of
// thousands of distinct words, so the look-up is hashed.
std::vector<std::string> terms_of(std::string_view text_in) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::string& t : memory_store::tokenize_terms(text_in)) {
        std::string lower = text::to_lower(t);
        if (lower.empty() || is_stop_term(lower)) continue;
        if (seen.insert(lower).second) out.push_back(std::move(lower));
    }
    return out;
}

// Counts distinct terms, not occurrences: a term found five times in the content adds one. The
// terms must already be lower case, as terms_of gives them, because only the content is lowered
// here.
size_t term_coverage(const memory_types::Memory& m, const std::vector<std::string>& terms) {
    if (terms.empty()) return 0;
    const std::string lower = text::to_lower(m.content);
    size_t n = 0;
    for (const std::string& t : terms) n += memory_store::term_occurs(lower, t) ? 1 : 0;
    return n;
}

std::string_view association_node_source(std::string_view kind) {
    return memory_store::is_logical_relation_kind(kind) ? "symbolic" : "record";
}

std::optional<std::string> evidence_of(const memory_store::RecallResult& r, const std::string& id) {
    auto it = r.hit_paths.find(id);
    return it == r.hit_paths.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

// A walk reads the budget once at its start, so a change affects later walks and not those under
// way.
void set_walk_budget(std::chrono::seconds budget) { g_walk_budget_secs.store(budget.count()); }

// A given memory_id takes precedence and the query is then ignored, even when the id yields no
// root. Without a root the answer has no nodes and is marked a weak match.
AssociationExploreResponse explore_body(memory_store::MemoryStore& store, const std::optional<std::string>& query,
                                        const std::optional<std::string>& memory_id, uint8_t depth, uint8_t width,
                                        const std::shared_ptr<std::atomic<bool>>& cancel,
                                        const std::optional<memory_store::NavigationHint>& hint,
                                        const std::optional<memory_store::CallerScope>& scope, bool token_mode) {
    AssociationExploreResponse out;
    out.depth = std::clamp<uint8_t>(depth, 1, 4);
    out.width = std::clamp<uint8_t>(width, 1, 3);
    const auto started = Clock::now();
    const int64_t kLoopBudgetSecs = g_walk_budget_secs.load(std::memory_order_relaxed);
    auto elapsed_secs = [&] {
        // The cast cuts to whole seconds, so a test such as `<= 5` holds until just before 6 s
        // have passed.
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    };
    memory_store::RecallFilter base;
    base.min_importance = 0;
    base.scope = scope;
    // Each recall of the walk sees the activations of those before it, as
    // a flushed recall would; the state file is written once, at the end.
    // Whatever was applied unsaved (other requests' effects included) is
    // saved by that one write.
    size_t applied = 0;
    // The lists of the notes the walk will use as queries, made ready a
    // level at a time (see the loop).
    memory_store::PostingOverlay postings;
    auto recall = [&](std::string_view text_in, const memory_store::RecallFilter& f) {
        auto r = memory_store::recall_fast_path(store, text_in, f, nullptr, &postings);
        applied += memory_store::apply_read_side_effects(store);
        return r;
    };
    auto save_state = [&] {
        applied += memory_store::apply_read_side_effects(store);
        if (applied > 0) (void)memory_store::save_memory_state(store);
    };

    std::optional<memory_types::Memory> root;
    float root_score = 1.0f;
    std::optional<std::string> root_evidence;
    if (memory_id) {
        if (auto snap = memory_store::load_cached(store.cache, *store.persistence))
            for (const auto& m : **snap)
                if (m->id == *memory_id) {
                    // A match that may not be shown leaves the root empty and ends the search,
                    // which gives the same answer as an id that is not found.
                    if (memory_store::match_unless_expired(scope, *m) &&
                        memory_store::derived_view_allowed(store, *m, scope, token_mode))
                        root = *m;
                    break;
                }
    } else if (query && !text::is_blank(*query)) {
        memory_store::RecallFilter seed = base;
        seed.limit = 8;
        std::optional<memory_store::RecallResult> found;
        if (hint) {
            const auto backends = memory_store::make_recall_backends();
            found = memory_store::recall_with_navigation(store, backends, *query, seed, 1, *hint);
            // An empty navigation answer is treated like none, so that the plain recall below
            // still gets its turn.
            if (found && found->memories.empty()) found.reset();
        }
        if (!found)
            if (auto r = recall(*query, seed)) found = std::move(*r);
        if (found) {
            const auto qterms = terms_of(*query);
            // With two or more query terms a hit must contain two of them, otherwise one. A query
            // left without terms covers nothing, so no hit passes here and the choice falls to the
            // semantic fallback.
            const size_t min_cover = qterms.size() < 2 ? 1 : 2;
            std::vector<size_t> kept;
            for (size_t i = 0; i < found->memories.size(); ++i)
                if (term_coverage(found->memories[i], qterms) >= min_cover) kept.push_back(i);
            // The fallback runs only when the term test rejected every hit, and only while the
            // seed phase has left enough time. When it is skipped, `kept` stays empty and no root
            // is chosen.
            if (kept.empty() && !found->memories.empty() && elapsed_secs() <= 5) {
                std::vector<const memory_types::Memory*> cands;
                for (const auto& m : found->memories) cands.push_back(&m);
                auto fb = semantic_fallback::run(store, *query, cands, Clock::now() - started);
                out.semantic_bypass = fb.label;
                kept = std::move(fb.kept);
            }
            // All seed hits are counted, including those the term test or the fallback turned
            // down.
            if (!found->memories.empty()) {
                std::vector<std::string> contents;
                for (const auto& m : found->memories) contents.push_back(m.content);
                assoc_frequency::record_seed_hits(store, contents);
            }
            // The first kept hit that is not code context becomes the root; code is taken only
            // when nothing else was kept. With kept positions 0 (code) and 2 (other), position 2
            // wins.
            std::optional<size_t> pick;
            for (size_t i : kept)
                if (found->memories[i].memory_type != memory_types::MemoryType::CodeContext) {
                    pick = i;
                    break;
                }
            if (!pick && !kept.empty()) pick = kept.front();
            if (pick) {
                root = found->memories[*pick];
                root_score = found->scores[*pick];
                root_evidence = evidence_of(*found, root->id);
            }
        }
    }
    auto copy_trail = [&] { out.trail = memory_store::visible_trail(store, scope); };
    // The seed recall may have applied effects even though no root came of it, so the state is
    // saved on this way out too.
    if (!root) {
        save_state();
        copy_trail();
        out.weak_match = true;
        return out;
    }

    out.root = root->id;
    out.nodes.push_back({root->id, root->content, 0, root_score, 0.0f, "root", root_evidence, std::nullopt,
                         std::nullopt});
    std::unordered_set<std::string> visited{root->id};
    struct Entry {
        std::string id;
        std::string content;
        uint8_t depth;
    };
    std::deque<Entry> queue{{root->id, root->content, 0}};

    // Adds the associations of one note as leaves with score 0. They are marked visited, so a
    // later recall that finds the same memory passes over it and does not walk on from it.
    auto add_associations = [&](const std::string& from, uint8_t node_depth) {
        auto assoc = memory_store::expand_recall_associations(store, {from}, base, kAssociationCap);
        if (!assoc) return;
        for (const auto& a : *assoc) {
            if (!visited.insert(a.memory_id).second) continue;
            out.edges.push_back({from, a.memory_id, 0.0f, std::nullopt, a.relation_kind});
            out.nodes.push_back({a.memory_id, a.content_preview, node_depth, 0.0f, 0.0f,
                                 std::string(association_node_source(a.relation_kind)), std::nullopt, a.relation_kind,
                                 a.explanation});
        }
    };
    if (elapsed_secs() < kLoopBudgetSecs) add_associations(root->id, 1);

    const auto root_terms = terms_of(root->content);
    const bool path_score = env::is_present("QVZ_ASSOC_PATH_SCORE");
    const bool code_root = root->memory_type == memory_types::MemoryType::CodeContext;
    // Every queued note is a query to come; a recall whose terms the index
    // does not keep passes over the whole store for them, so the notes
    // queued when the first of them is reached (a whole level) get their
    // lists from one pass together.
    std::unordered_set<std::string> prefetched;
    while (!queue.empty()) {
        Entry e = std::move(queue.front());
        queue.pop_front();
        // Notes at the depth limit are shown but not used as queries. With depth 2, the root and
        // level 1 are expanded and level 2 is only listed.
        if (e.depth >= out.depth) continue;
        // Tested after the depth check, so a walk with nothing but last-level notes left in the
        // queue still counts as complete.
        if ((cancel && cancel->load()) || elapsed_secs() >= kLoopBudgetSecs) {
            out.interrupted = true;
            break;
        }
        if (!prefetched.contains(e.id)) {
            std::vector<std::string> ahead{e.content};
            prefetched.insert(e.id);
            // The queue is first in, first out, so on reaching a level's first note the rest of
            // that level is already queued. The set keeps a note from being fetched again when its
            // own turn comes.
            for (const Entry& next : queue)
                if (next.depth < out.depth && prefetched.insert(next.id).second) ahead.push_back(next.content);
            memory_store::prefetch_recall_postings(store, ahead, postings, cancel.get());
        }
        // Counted before the recall, so a failed one is included. Width 3 and depth 4 allow at
        // most 1 + 3 + 9 + 27 = 40 expansions.
        ++out.total_expanded;
        memory_store::RecallFilter f = base;
        // Two hits more than the width leave room for some that are passed over below, such as the
        // note itself: width 3 asks for 5.
        f.limit = out.width + 2u;
        auto r = recall(e.content, f);
        if (!r) continue;
        std::vector<std::pair<float, size_t>> scored;
        for (size_t i = 0; i < r->memories.size(); ++i) {
            float s = r->scores[i];
            if (path_score) {
                const size_t cover = term_coverage(r->memories[i], root_terms);
                // Keeps the walk near the root's subject. A hit scored 0.5 drops to 0.3 when it
                // shares no term with the root, stays at 0.5 with one, and rises to 0.6 with two
                // or more.
                s += cover == 0 ? -0.2f : cover >= 2 ? 0.1f : 0.0f;
            }
            scored.emplace_back(s, i);
        }
        // The sort is stable, so hits with equal scores keep the order the recall gave them.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        size_t accepted = 0;
        for (const auto& [s, i] : scored) {
            // The width limits accepted hits, not examined ones: visited memories and code hits
            // skipped below use up none of it.
            if (accepted >= out.width) break;
            const memory_types::Memory& hit = r->memories[i];
            if (visited.contains(hit.id)) continue;
            // Code context enters the walk only when the root is code itself.
            if (hit.memory_type == memory_types::MemoryType::CodeContext && !code_root) continue;
            ++accepted;
            visited.insert(hit.id);
            const uint8_t d = static_cast<uint8_t>(e.depth + 1);
            auto ev = evidence_of(*r, hit.id);
            out.edges.push_back({e.id, hit.id, s, ev, std::nullopt});
            out.nodes.push_back({hit.id, hit.content, d, s, 0.0f, "expanded", ev, std::nullopt, std::nullopt});
            // Runs before the next hit is looked at, so a later hit of this same recall may
            // already be taken as an association of this one. Once the budget is spent, hits are
            // still added, but without associations.
            if (elapsed_secs() < kLoopBudgetSecs) add_associations(hit.id, d);
            queue.push_back({hit.id, hit.content, d});
        }
    }
    // An interrupted walk leaves the loop by break and so also gets here, which saves the effects
    // of the recalls it did make.
    save_state();

    std::vector<float> scores;
    for (const auto& n : out.nodes) scores.push_back(n.score);
    const bool any_positive = v1_api::max_finite_score(scores) > 0.0f;
    const auto norm = v1_api::normalize_scores_by_max(scores);
    // Without a positive score there is no maximum to divide by, so the raw scores are passed on.
    // Otherwise the association nodes, whose score is 0, take part in the scaling too.
    for (size_t i = 0; i < out.nodes.size(); ++i) out.nodes[i].score_norm = any_positive ? norm[i] : out.nodes[i].score;
    copy_trail();
    out.weak_match = out.nodes.empty();
    return out;
}

}  // namespace qvz::association_explore
