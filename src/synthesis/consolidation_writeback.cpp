#include "synthesis/consolidation_writeback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "http/auth.hpp"
#include "recall/record_relations.hpp"
#include "store/candidate_index.hpp"

namespace qvz::consolidation_writeback {

namespace {

void err_write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

bool has_ids(const Memory& m) { return m.session_id.has_value() || m.user_id.has_value(); }

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

float regulator_info_gain(memory_store::MemoryStore& store) {
    auto g = sync::rwlock_read_or_recover(store.regulator.lock);
    return store.regulator.value.info_gain_threshold;
}

StoreResult<memory_store::Snapshot> cached(memory_store::MemoryStore& store) {
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    if (!*snap) return std::make_shared<const memory_store::MemoryList>();
    return *snap;
}

}  // namespace

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

StoreResult<ConsolidationSnapshot> snapshot_for_consolidation(memory_store::MemoryStore& store) {
    ConsolidationSnapshot snap;
    snap.min_cluster_size = store.synthesis_min_cluster;
    {
        auto g = sync::rwlock_read_or_recover(store.consolidation_params.lock);
        snap.similarity_threshold = store.consolidation_params.value.similarity;
    }
    snap.info_gain_threshold = regulator_info_gain(store);
    if (store.synthesis_min_cluster == std::numeric_limits<uint64_t>::max()) return snap;
    auto list = cached(store);
    if (!list) return std::unexpected(list.error());
    snap.memories.reserve((*list)->size());
    // A suppressed memory is gone for its owner's recall: a synthesis quoting
    // it would bring its text back.
    const auto suppressed = memory_store::suppressed_ids(store);
    for (const auto& mp : **list)
        if (mp && !suppressed.contains(mp->id)) snap.memories.push_back(mp);
    return snap;
}

bool matches_synthesis_scope(const Memory& m, const std::optional<std::string>& project,
                             const std::optional<std::string>& user_id) {
    if (project && m.project != project) return false;
    if (user_id && m.user_id != user_id) return false;
    return true;
}

StoreResult<ConsolidationSnapshot> snapshot_pending_for_synthesis(memory_store::MemoryStore& store,
                                                                  const std::optional<std::string>& project,
                                                                  const std::optional<std::string>& user_id,
                                                                  uint64_t min_cluster_size,
                                                                  float similarity_threshold) {
    auto list = cached(store);
    if (!list) return std::unexpected(list.error());
    ConsolidationSnapshot snap;
    snap.min_cluster_size = min_cluster_size;
    snap.similarity_threshold = similarity_threshold;
    snap.info_gain_threshold = regulator_info_gain(store);
    const auto suppressed = memory_store::suppressed_ids(store);
    for (const auto& mp : **list)
        if (mp && matches_synthesis_scope(*mp, project, user_id) && !suppressed.contains(mp->id))
            snap.memories.push_back(mp);
    return snap;
}

std::optional<VisibilityDomain> resolve_visibility_domain(const std::vector<const Memory*>& sources) {
    std::vector<const Memory*> scoped;
    for (const Memory* m : sources)
        if (m->privacy_level != PrivacyLevel::Global) scoped.push_back(m);
    if (scoped.empty()) return VisibilityDomain{};
    const std::optional<std::string>& user = scoped.front()->user_id;
    if (!user) return std::nullopt;
    bool any_session = false;
    for (const Memory* m : scoped) {
        if (m->user_id != user) return std::nullopt;
        if (m->privacy_level == PrivacyLevel::Session) any_session = true;
    }
    if (!any_session) return VisibilityDomain{std::nullopt, PrivacyLevel::User, user};
    std::optional<std::string> session;
    for (const Memory* m : scoped) {
        if (m->privacy_level != PrivacyLevel::Session) continue;
        if (!m->session_id) return std::nullopt;
        if (!session) session = m->session_id;
        else if (*session != *m->session_id) return std::nullopt;
    }
    return VisibilityDomain{session, PrivacyLevel::Session, user};
}

namespace {

// Drops the edges one of whose ends the store no longer holds.
void keep_stored_ends(memory_store::MemoryStore& store, std::vector<graph_store::MemoryEdge>& edges) {
    std::unordered_set<std::string_view> wanted;
    for (const auto& e : edges) {
        wanted.insert(e.source_id);
        wanted.insert(e.target_id);
    }
    std::unordered_set<std::string_view> present;
    auto snap = cached(store);
    if (snap)
        for (const auto& mp : **snap)
            if (mp)
                if (auto it = wanted.find(mp->id); it != wanted.end()) present.insert(*it);
    std::erase_if(edges, [&](const graph_store::MemoryEdge& e) {
        return !present.contains(e.source_id) || !present.contains(e.target_id);
    });
}

// Test seam of the real binary, read once: QVZ_TEST_CONSOLIDATE_ABORT_AT=
// applied|flushed kills the process (SIGKILL) once the store lock is
// released with the products in memory, or once they are flushed.
void writeback_test_abort(std::string_view step) {
    static const std::optional<std::string> at = env::get("QVZ_TEST_CONSOLIDATE_ABORT_AT");
    if (at && *at == step) ::raise(SIGKILL);
}

}  // namespace

uint64_t finish_consolidation(memory_store::MemoryStore& store, WriteBack written, sync::RwLock* store_lock) {
    if (written.synthesized > 0) writeback_test_abort("applied");
    const auto started = Clock::now();
    if (written.journal_ticket) {
        // Whether the products reached the disk is unknown: none is reported
        // stored, and no edge is added that might name a memory the files
        // do not hold.
        if (auto r = memory_store::flush_saved(store, written.journal_ticket); !r) {
            err_write(fmt::format("[QVZ·合成] 合成记忆落盘失败: {}\n", r.error().display()));
            store.synthesis_pending.store(true);
            return 0;
        }
    }
    if (written.synthesized > 0) writeback_test_abort("flushed");
    const auto flushed = Clock::now();
    auto made = flushed, joined = flushed;
    size_t edge_count = 0;
    double slice_hold_max = 0.0;
    if (!written.edges.empty()) {
        std::vector<graph_store::MemoryEdge> edges;
        for (const auto& e : written.edges)
            for (const auto& src : e.source_ids)
                edges.push_back(
                    graph_store::new_edge(e.synthesis_id, src, graph_store::EdgeType::SynthesizesFrom, e.weight));
        // One batch, so that a composition with thousands of sources costs
        // one append and one flush. The memories are flushed already: a
        // crash before the edges are written leaves products without
        // lineage, never an edge to a memory the files do not hold. Under
        // the read side, so that a restore never sees them land in its
        // files.
        made = Clock::now();
        edge_count = edges.size();
        std::unique_ptr<memory_store::GraphWrite> graph_write;
        {
            sync::ReadGuard held;
            if (store_lock) held = sync::rwlock_read_or_recover(*store_lock);
            // A product or source forgotten since the write side was let go
            // has had its edges removed already: an edge added now would
            // outlive it.
            keep_stored_ends(store, edges);
            // Joined a slice at a time, with the graph lock let go between
            // slices: a composition's thousands of edges would otherwise hold
            // every recall that walks the graph. They are written together.
            // Each edge costs a few string copies under the lock; on a busy
            // machine a holder is often descheduled, so a recall behind a
            // slice of 256 waited 10-25 ms: 64 keep that wait short.
            constexpr size_t kSlice = 64;
            for (size_t at = 0; at < edges.size(); at += kSlice) {
                const std::vector<graph_store::MemoryEdge> slice(
                    edges.begin() + static_cast<std::ptrdiff_t>(at),
                    edges.begin() + static_cast<std::ptrdiff_t>(std::min(edges.size(), at + kSlice)));
                // The lock wakes the readers waiting for it when it is let go,
                // but a writer asking again at once gets it first: without a
                // pause the readers walking the graph waited for every slice.
                if (at > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                auto g = sync::rwlock_write_or_recover(store.graph.lock);
                const auto held_from = Clock::now();
                if (!store.graph.value) break;
                if (auto w = store.graph.value->add_edges_deferred(slice)) graph_write = std::move(w);
                slice_hold_max = std::max(slice_hold_max, ms_between(held_from, Clock::now()));
            }
        }
        joined = Clock::now();
        // The record-layer tables read the memories only (the lineage is in
        // the products' sources): the edges leave them as they are.
        if (graph_write) graph_write->run(store, store_lock);
    }
    if (written.timing)
        err_write(fmt::format(
            "[QVZ·计时] 合成写回 锁外 journal_flush={:.2f}ms edges={} make={:.2f}ms join={:.2f}ms (图锁最长 {:.2f}ms) "
            "graph_write={:.2f}ms\n",
            ms_between(started, flushed), edge_count, ms_between(flushed, made), ms_between(made, joined),
            slice_hold_max, ms_between(joined, Clock::now())));
    return written.synthesized;
}

uint64_t run_consolidation(memory_store::MemoryStore& store, SynthesisOutcome outcome) {
    return finish_consolidation(store, apply_consolidation(store, std::move(outcome)));
}

namespace {

struct Filtered {
    size_t crossing = 0;
    size_t unresolvable = 0;
};

// Keeps the products all of whose sources are in `list` and share one
// visibility, which the product takes.
Filtered keep_resolvable(std::vector<Memory>& products, const memory_store::MemoryList& list) {
    std::unordered_set<std::string_view> wanted;
    for (const Memory& m : products) wanted.insert(m.source_ids.begin(), m.source_ids.end());
    std::unordered_map<std::string_view, const Memory*> by_id;
    for (const auto& mp : list)
        if (mp && wanted.contains(mp->id)) by_id.emplace(mp->id, mp.get());

    Filtered out;
    std::vector<Memory> kept;
    const bool one_owner = auth::api_token_enabled();
    for (Memory& m : products) {
        if (m.source_ids.empty()) {
            kept.push_back(std::move(m));
            continue;
        }
        std::vector<const Memory*> sources;
        bool missing = false;
        for (const auto& id : m.source_ids) {
            auto it = by_id.find(id);
            if (it == by_id.end()) missing = true;
            else sources.push_back(it->second);
        }
        // A source deleted since the snapshot would bring its text back
        // inside the summary.
        if (missing || sources.empty()) {
            ++out.unresolvable;
            continue;
        }
        // In token mode a product has exactly its sources' one owner, who
        // alone may forget it: sources of several users, or of nobody, make
        // none (a global product of nobody could be taken back by no one).
        if (one_owner) {
            const std::optional<std::string>& owner = sources.front()->user_id;
            const bool single = owner && std::all_of(sources.begin(), sources.end(),
                                                     [&](const Memory* s) { return s->user_id == owner; });
            auto domain = single ? resolve_visibility_domain(sources) : std::nullopt;
            if (!domain) {
                ++out.crossing;
                continue;
            }
            m.session_id = domain->session_id;
            m.privacy_level = domain->privacy_level;
            m.user_id = owner;
            kept.push_back(std::move(m));
            continue;
        }
        bool any_ids = false;
        for (const Memory* s : sources) any_ids = any_ids || has_ids(*s);
        if (any_ids) {
            auto domain = resolve_visibility_domain(sources);
            if (!domain) {
                ++out.crossing;
                continue;
            }
            m.session_id = domain->session_id;
            m.privacy_level = domain->privacy_level;
            m.user_id = domain->user_id;
        }
        kept.push_back(std::move(m));
    }
    products = std::move(kept);
    return out;
}

// The products checked against the store as it is now; false when the
// store could not be read (every product is then dropped).
bool filter_against_store(memory_store::MemoryStore& store, std::vector<Memory>& products, Filtered& counts) {
    auto snap = cached(store);
    if (!snap) {
        counts.unresolvable += products.size();
        products.clear();
        return false;
    }
    const Filtered f = keep_resolvable(products, **snap);
    counts.crossing += f.crossing;
    counts.unresolvable += f.unresolvable;
    return true;
}

}  // namespace

PreparedWriteBack prepare_consolidation(memory_store::MemoryStore& store, SynthesisOutcome outcome) {
    PreparedWriteBack prep;
    // Read before the view: a change in between then shows at the locked
    // phase, which checks the products again.
    prep.generation = store.cache.generation.load();
    prep.outcome = std::move(outcome);
    if (prep.outcome.memories.empty()) return prep;
    Filtered counts;
    filter_against_store(store, prep.outcome.memories, counts);
    prep.crossing = counts.crossing;
    prep.unresolvable = counts.unresolvable;
    prep.checked = true;
    return prep;
}

void prepare_tables(memory_store::MemoryStore& store, PreparedWriteBack& prep) {
    if (prep.outcome.memories.empty()) return;
    // The products are new ids: the cache will append them in this order.
    auto list = cached(store);
    if (!list) return;
    memory_store::MemoryList upcoming;
    upcoming.reserve((*list)->size() + prep.outcome.memories.size());
    upcoming.insert(upcoming.end(), (*list)->begin(), (*list)->end());
    for (const Memory& m : prep.outcome.memories) {
        prep.records.push_back(std::make_shared<const Memory>(m));
        upcoming.push_back(prep.records.back());
    }
    prep.tables = memory_store::prepare_association_tables(store, std::move(upcoming));
}

WriteBack apply_consolidation(memory_store::MemoryStore& store, SynthesisOutcome outcome) {
    PreparedWriteBack prep = prepare_consolidation(store, std::move(outcome));
    prepare_tables(store, prep);
    return apply_consolidation(store, std::move(prep));
}

WriteBack apply_consolidation(memory_store::MemoryStore& store, PreparedWriteBack prep) {
    const auto started = Clock::now();
    SynthesisOutcome& outcome = prep.outcome;
    std::vector<Memory>& kept = outcome.memories;
    Filtered counts{prep.crossing, prep.unresolvable};
    // The sources as they are now, not as the snapshot saw them: checked
    // again only when a writer came between the preparation and this lock.
    if (!kept.empty() && (!prep.checked || prep.generation != store.cache.generation.load())) {
        filter_against_store(store, kept, counts);
        // Made for a list the store no longer holds.
        prep.records.clear();
        prep.tables.reset();
    }
    if (counts.crossing)
        err_write(fmt::format(
            "[QVZ·合成] 放弃 {} 条跨可见性域的合成产物（来源分属不同 user/session，摘要本身即泄漏）\n", counts.crossing));
    if (counts.unresolvable)
        err_write(fmt::format(
            "[QVZ·合成] 放弃 {} 条来源不可解析的合成产物（无法确定归属，拒写以免越权可见）\n", counts.unresolvable));
    if (kept.empty()) return {};
    const auto checked = Clock::now();

    // Appended under the lock, flushed by `finish_consolidation` once the
    // caller has let go of it: the answer waits for the flush, the readers
    // do not.
    persistence_json::WriteSignatures write;
    auto written = persistence_json::update_memories_unflushed(*store.persistence, kept, &write);
    if (!written) {
        err_write(fmt::format("[QVZ·合成] 批量写入合成记忆失败: {}\n", written.error().display()));
        store.synthesis_pending.store(true);
        return {};
    }
    const auto appended = Clock::now();
    WriteBack out;
    out.journal_ticket = *written;
    const bool prepared = prep.records.size() == kept.size();
    for (size_t i = 0; i < kept.size(); ++i) {
        const Memory& m = kept[i];
        if (prepared)
            memory_store::commit_cached_memory(store.cache, prep.records[i], write);
        else
            memory_store::commit_cached_memory(store.cache, m, write);
        memory_store::candidate_index_add(store.cache, m);
        memory_store::enqueue_semantic_update(m.id, m.content);
    }
    const auto committed = Clock::now();

    std::unordered_set<std::string_view> kept_ids;
    for (const Memory& m : kept) kept_ids.insert(m.id);

    out.synthesized = kept.size();
    // Joined to the graph by `finish_consolidation`, outside the store's
    // write side: the graph lock may be held by a reader walking every
    // edge, and waiting for it here held up every reader of the store.
    // Made there too: a composition may have thousands of sources, and each
    // edge takes a fresh id and time stamp.
    for (auto& e : outcome.edges)
        if (kept_ids.contains(e.synthesis_id)) out.edges.push_back(std::move(e));
    const auto linked = Clock::now();

    for (auto& entry : outcome.journal_entries) {
        if (!kept_ids.contains(entry.synthesis_id)) continue;
        auto g = sync::mutex_lock_or_recover(store.synthesis_journal.lock);
        synthesis_journal::record_synthesis(store.synthesis_journal.value, std::move(entry));
    }

    for (size_t i = 0; i < kept.size(); ++i) {
        store.dao_counters.compositions_total.fetch_add(1);
        store.dao_counters.last_collected_ms.store(datetime::now_unix_millis_u64());
    }

    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (const Memory& m : kept) ids.push_back(m.id);
    memory_store::record_audit_event_owned(store, "synthesis_created",
                                           fmt::format("合成创建 {} 条合成记忆", kept.size()),
                                           "三阶段锁解耦：聚类计算在锁外执行，仅写回阶段持锁", std::move(ids),
                                           std::move(prep.audit_metadata));

    // The record-layer tables of the new list, made before the lock when the
    // list is the one foreseen; else the next reader builds them. Tokens of
    // unchanged texts stay cached either way: their entries are checked
    // against the very records, or their ids and text hashes.
    const bool tables_kept = memory_store::install_prepared_tables(store, std::move(prep.tables));
    if (env::on_only_for_1("QVZ_TIMING")) {
        out.timing = true;
        err_write(fmt::format(
            "[QVZ·计时] 合成写回 持锁 n={} check={:.2f}ms append={:.2f}ms commit={:.2f}ms edges={:.2f}ms rest={:.2f}ms "
            "tables={}\n",
            kept.size(), ms_between(started, checked), ms_between(checked, appended), ms_between(appended, committed),
            ms_between(committed, linked), ms_between(linked, Clock::now()), tables_kept ? "prepared" : "dropped"));
    }
    return out;
}

std::vector<std::string> synthesis_summaries(const std::vector<std::shared_ptr<const Memory>>& memories) {
    std::vector<std::string> out;
    for (const auto& mp : memories)
        if (mp && mp->memory_type == memory_types::MemoryType::Synthesis)
            out.push_back(memory_types::memory_summary_line(*mp));
    return out;
}

}  // namespace qvz::consolidation_writeback
