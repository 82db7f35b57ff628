/*
 * Gathers the state of the store into one health report. The memory pass comes first, because the
 * metrics, the budget and the hints build on its counts. Building is not a pure read: it refreshes
 * the complexity budget and passes the hint tracker on for updating, so two builds in a row can
 * differ. Each inner lock is released before the next is taken, except for the budget and tracker
 * pair at the end.
 */
#include "regulation/health_builder.hpp"

#include "base/datetime.hpp"
#include "regulation/regulation_hooks.hpp"

namespace qvz::health_builder {

health_report::EncoderStatus encoder_status(const MemoryStore& store) {
    if (!store.encoder) {
        health_report::EncoderStatus s;
        s.mode = "statistical";
        return s;
    }
    return health_report::encoder_status_of(store.encoder->status_snapshot());
}

persistence_json::StoreResult<health_report::HealthReport> build_health_report(MemoryStore& store) {
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());

    health_report::HealthReport r;
    auto& ms = r.memory_stats;
    std::vector<luoshu_encoder::LuoshuVector> vectors;
    // One instant for the whole pass, so that all memories are judged alike and active plus
    // expired equals the total.
    const datetime::DateTime now = datetime::now_utc();
    for (const auto& mp : **snap) {
        ++ms.total_memories;
        if (memory_types::is_expired_at(*mp, now))
            ++ms.expired_memories;
        else
            ++ms.active_memories;
        if (mp->memory_type == memory_types::MemoryType::Synthesis) ++ms.synthesis_memories;
        // Only 0 to 7 have a slot. A memory with no index or a larger one still counts in the
        // total, so the distribution may add up to less.
        if (mp->bagua_index && *mp->bagua_index < 8) ++ms.bagua_distribution[*mp->bagua_index];
        if (mp->luoshu_vector) vectors.push_back(*mp->luoshu_vector);
    }
    // Without vectors there is nothing to average, and the deviation is reported as 0.
    const float dev = vectors.empty() ? 0.0f : luoshu_encoder::average_luoshu_deviation(vectors);

    r.encoder = encoder_status(store);
    r.dao_metrics = luoshu_encoder::build_dao_metrics(memory_store::dao_counter_values(store), ms.total_memories,
                                                      ms.synthesis_memories, ms.expired_memories, dev,
                                                      ms.bagua_distribution);
    const auto entries = regulation_hooks::journal_entries(store);
    const auto counts = regulation_hooks::journal_counts(store);
    r.synthesis_journal = health_report::journal_stats(entries, counts.total_synthesis, counts.low_quality_count);
    {
        auto g = sync::rwlock_read_or_recover(store.regulator.lock);
        r.regulator = dao_regulator::status(store.regulator.value);
    }
    ms.low_quality_synthesis = regulation_hooks::low_quality_ids(store).size();
    {
        auto g = sync::rwlock_read_or_recover(store.gc.lock);
        const auto& gc = store.gc.value;
        r.gc_stats = {gc.total_cycles, gc.total_removed, gc.observing_count,
                      gc.last_gc_ms,   gc.last_removed_count, gc.total_freed};
    }
    r.feedback_stats = regulation_hooks::feedback_stats(store);

    uint64_t depth = 0;
    {
        // The depth is computed under a read lock that ends before the write lock below; asking
        // for the write side while still holding the read side would block this thread on itself.
        auto g = sync::rwlock_read_or_recover(store.complexity_budget.lock);
        depth = complexity_budget::max_chain_depth(store.complexity_budget.value);
    }
    {
        auto g = sync::rwlock_write_or_recover(store.complexity_budget.lock);
        health_report::update_complexity_budget(store.complexity_budget.value, depth);
    }
    const bool llm = store.llm_enabled.load();
    // Read again after the refresh, so the report carries the updated budget. The tracker is
    // locked for writing because finishing the report may change its counts.
    auto budget_guard = sync::rwlock_read_or_recover(store.complexity_budget.lock);
    r.complexity_budget = store.complexity_budget.value;
    auto tracker_guard = sync::rwlock_write_or_recover(store.hint_escalation.lock);
    health_report::finish_report(r, llm, store.hint_escalation.value, datetime::now_unix_millis_u64());
    return r;
}

}  // namespace qvz::health_builder
