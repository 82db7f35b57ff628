#include "store/memory_write.hpp"

#include "base/run_flags.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "base/env.hpp"

namespace qvz::memory_store {

namespace {

constexpr size_t kRoutingMinPositions = 65;

bool domain_filter_on() { return !env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF"); }

uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void log_exploration(MemoryStore& store, std::string_view type_name, uint8_t importance,
                     const std::vector<std::string>& tags, Clock::time_point started) {
    auto g = sync::rwlock_read_or_recover(store.exploration_log.lock);
    if (store.exploration_log.value)
        store.exploration_log.value->log_remember(type_name, importance, tags, elapsed_ms(started));
}

// Drops the positions of memories the new one may not be merged into, so
// that the look-up goes on to the next candidate instead of stopping there.
void keep_mergeable(std::vector<size_t>& positions, const MemoryList& list, const Memory& incoming) {
    std::erase_if(positions, [&](size_t p) { return p >= list.size() || !merge_allowed(*list[p], incoming); });
}

bool same_entity(const memory_types::EventEntity& a, const memory_types::EventEntity& b) {
    return a.name == b.name && a.kind == b.kind;
}

void apply_encoding(Memory& m, const memory_types::LuoshuVector& v) {
    const mirror_trapezoid::TrigramProjection proj = mirror_trapezoid::mirror_project(v);
    m.luoshu_vector = v;
    m.bagua_index = proj.index;
    m.bagua_category = std::string(proj.category);
    const float centre = v[4];
    m.topological_depth = std::isnan(centre) ? 1.0f : std::clamp(1.0f - centre, 0.0f, 1.0f);
}

}  // namespace

void apply_request_encoding(Memory& m, const memory_types::LuoshuVector& v) { apply_encoding(m, v); }

bool merge_allowed(const Memory& existing, const Memory& incoming) {
    if (existing.user_id != incoming.user_id) return false;
    if (existing.privacy_level != incoming.privacy_level) return false;
    if (incoming.privacy_level == memory_types::PrivacyLevel::Session && existing.session_id != incoming.session_id)
        return false;
    return true;
}

Memory merge_into_duplicate(const Memory& dup, const Memory& m) {
    Memory out = dup;
    if (out.content != m.content) memory_types::record_content_version(out, m.content);
    memory_types::merge_unique_strings(out.tags, m.tags, memory_types::kMaxTags);
    if (!m.source_ids.empty()) memory_types::merge_unique_strings(out.source_ids.edit(), m.source_ids);
    for (const memory_types::EventEntity& e : m.entities)
        if (std::none_of(out.entities.begin(), out.entities.end(),
                         [&](const memory_types::EventEntity& x) { return same_entity(x, e); }))
            out.entities.push_back(e);
    if (m.event_id) out.event_id = m.event_id;
    out.importance = std::max(out.importance, m.importance);
    out.velquin_preview_gua = m.velquin_preview_gua;
    out.velquin_preview_bagua = m.velquin_preview_bagua;
    out.velquin_preview_version = m.velquin_preview_version;
    if (!out.session_id) out.session_id = m.session_id;
    if (!out.user_id) out.user_id = m.user_id;
    // Session < user < global: the more private level wins.
    out.privacy_level = std::min(out.privacy_level, m.privacy_level);
    out.created_at = std::min(out.created_at, m.created_at);
    const datetime::DateTime now = datetime::now_utc();
    out.updated_at = now;
    out.last_accessed = now;
    return out;
}

StoreResult<RememberPhase1> prepare_remember(MemoryStore& store, Memory memory, float threshold,
                                             std::optional<CallerScope> scope) {
    const Clock::time_point started = Clock::now();
    std::string type_name(memory_types::name_of(memory.memory_type));
    const uint8_t importance = memory.importance;
    std::vector<std::string> tags = memory.tags;

    if (run_flags::memory_disabled()) {
        memory.id = fmt::format("zero_memory_{}", datetime::now_unix_millis_u64());
        log_exploration(store, type_name, importance, tags, started);
        auto req = std::make_unique<RememberRequest>();
        req->final = true;
        req->memory = std::move(memory);
        return req;
    }

    // The generation is read before the snapshot: a reload in between then
    // looks like a change at commit time and the look-up is repeated, never
    // trusted for memories it did not see.
    const uint64_t generation = store.cache.generation.load();
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const float t = std::isnan(threshold) ? 0.0f : std::clamp(threshold, 0.0f, 1.0f);
    std::optional<std::string> project = domain_filter_on() ? memory.project : std::nullopt;

    auto req = std::make_unique<RememberRequest>();
    RememberPreparation& prep = req->preparation;
    prep.new_token_set = build_token_set(memory.content);
    prep.candidates =
        select_remember_candidates(store.cache, **snap, memory.content, project, t, true, &prep.new_token_set);
    // Only the candidates whose summaries leave the threshold within reach
    // are read at all; the rest could not be the duplicate.
    std::vector<size_t> walk =
        positions_within_reach(store.cache, **snap, prep.candidates.positions, prep.new_token_set, t);
    keep_same_project(store.cache, **snap, walk, project);
    keep_mergeable(walk, **snap, memory);
    prep.lowered = copy_lowered(store.cache, **snap, walk);
    prep.forms = copy_forms(store.cache, **snap, walk);
    prep.within_reach = std::move(walk);
    prep.generation = generation;
    prep.memories = std::move(*snap);
    prep.threshold = t;
    prep.scope = std::move(scope);
    prep.new_project = std::move(project);
    req->encoder = store.encoder;
    req->type_name = std::move(type_name);
    req->tags = std::move(tags);
    req->started = started;
    req->importance = importance;
    req->memory = std::move(memory);
    return req;
}

StoreResult<RememberPhase1> remember_memory_checked(MemoryStore& store, Memory memory) {
    std::optional<CallerScope> scope;
    if (memory.session_id || memory.user_id) scope = CallerScope{memory.user_id, memory.session_id};
    const float threshold = store.similarity_threshold;
    return prepare_remember(store, std::move(memory), threshold, std::move(scope));
}

namespace {

StoreResult<RememberPhase2> plan_remember(StoreResult<RememberPhase1> phase1,
                                          const memory_types::LuoshuVector* given) {
    if (!phase1) return std::unexpected(phase1.error());
    std::unique_ptr<RememberRequest> req = std::move(*phase1);
    if (req->final) {
        auto out = std::make_unique<PreparedRemember>();
        out->final = true;
        out->memory = std::move(req->memory);
        return out;
    }

    const memory_types::LuoshuVector encoding = given ? *given : req->encoder->encode(req->memory.content);
    auto out = std::make_unique<PreparedRemember>();
    out->scope = req->preparation.scope;
    out->new_project = req->preparation.new_project;
    RememberLookupOutcome found = remember_with_candidates(std::move(req->preparation), encoding);
    out->duplicate = std::move(found.duplicate);
    out->encoding = found.encoding;
    out->generation = found.generation;
    out->threshold = found.threshold;
    out->encoded_text = req->memory.content;
    out->type_name = std::move(req->type_name);
    out->tags = std::move(req->tags);
    out->started = req->started;
    out->importance = req->importance;
    out->memory = std::move(req->memory);
    return out;
}

}  // namespace

StoreResult<RememberPhase2> encode_and_remember(StoreResult<RememberPhase1> phase1) {
    return plan_remember(std::move(phase1), nullptr);
}

StoreResult<RememberPhase2> remember_with_encoding(StoreResult<RememberPhase1> phase1,
                                                   const memory_types::LuoshuVector& encoding) {
    return plan_remember(std::move(phase1), &encoding);
}

namespace {

// The look-up of phase 2 ran on an older view: only the memories changed
// since can answer differently, so only they are compared. The duplicate
// found then still stands when it is not among them; without one, the first
// changed memory (in list order) similar enough is it. nullopt when what
// changed is no longer known, or the duplicate itself changed: then the
// whole look-up runs again.
std::optional<std::optional<Memory>> recheck_changed(MemoryStore& store, PreparedRemember& prep) {
    MemoryStoreCache& cache = store.cache;
    auto snap = load_cached(cache, *store.persistence);
    if (!snap) return std::nullopt;
    const auto changed = ids_changed_since(cache, prep.generation);
    if (!changed) return std::nullopt;
    if (prep.duplicate) {
        if (std::find(changed->begin(), changed->end(), prep.duplicate->id) != changed->end()) return std::nullopt;
        return std::optional<Memory>(std::move(prep.duplicate));
    }
    const MemoryList& list = **snap;
    std::vector<size_t> positions;
    for (const std::string& id : *changed)
        if (auto p = position_of(cache, id)) positions.push_back(*p);
    std::sort(positions.begin(), positions.end());
    if (positions.empty()) return std::optional<Memory>();
    const TokenSet token_set = build_token_set(prep.memory.content);
    std::vector<size_t> walk = positions_within_reach(cache, list, positions, token_set, prep.threshold);
    keep_same_project(cache, list, walk, prep.new_project);
    keep_mergeable(walk, list, prep.memory);
    if (walk.empty()) return std::optional<Memory>();
    const RememberCandidates none;
    RememberLookup lookup;
    lookup.memories = &list;
    lookup.candidates = &none;
    lookup.new_token_set = &token_set;
    lookup.threshold = prep.threshold;
    lookup.scope = &prep.scope;
    lookup.new_project = &prep.new_project;
    lookup.within_reach = &walk;
    return remember_candidates_in_cache(cache, lookup);
}

}  // namespace

StoreResult<UnflushedRemember> remember_unflushed(MemoryStore& store, StoreResult<RememberPhase2> phase2) {
    if (!phase2) return std::unexpected(phase2.error());
    PreparedRemember& prep = **phase2;
    if (prep.final) return UnflushedRemember{std::move(prep.memory), std::nullopt};
    MemoryStoreCache& cache = store.cache;

    std::optional<Memory> duplicate;
    if (prep.generation == cache.generation.load()) {
        duplicate = std::move(prep.duplicate);
    } else if (auto rechecked = recheck_changed(store, prep)) {
        duplicate = std::move(*rechecked);
    } else {
        // Another writer changed the store since phase 1: look again on the
        // current view. Reading it through load_cached also rebuilds the id
        // index, summaries and lowered contents an invalidation emptied.
        auto snap = load_cached(cache, *store.persistence);
        if (!snap) return std::unexpected(snap.error());
        const MemoryList& list = **snap;
        const uint64_t generation = cache.generation.load();
        const TokenSet token_set = build_token_set(prep.memory.content);
        RememberCandidates cands = select_remember_candidates(cache, list, prep.memory.content, prep.new_project,
                                                              prep.threshold, true, &token_set);
        const bool route = (!cands.index_enabled || cands.fallback_triggered) &&
                           cands.positions.size() >= kRoutingMinPositions &&
                           !env::is_present("QVZ_BUCKET_ROUTING_OFF");
        RememberLookup lookup;
        lookup.memories = &list;
        lookup.candidates = &cands;
        lookup.new_token_set = &token_set;
        lookup.threshold = prep.threshold;
        lookup.scope = &prep.scope;
        lookup.new_project = &prep.new_project;
        std::vector<size_t> mergeable =
            positions_within_reach(cache, list, cands.positions, token_set, prep.threshold);
        keep_same_project(cache, list, mergeable, prep.new_project);
        keep_mergeable(mergeable, list, prep.memory);
        lookup.within_reach = &mergeable;
        TrigramBuckets buckets;
        if (route) {
            buckets = *trigram_buckets_for(cache, list, generation);
            for (auto& b : buckets) keep_mergeable(b, list, prep.memory);
            lookup.buckets = &buckets;
            lookup.route = true;
            const memory_types::LuoshuVector v =
                prep.encoded_text == prep.memory.content ? prep.encoding : store.encoder->encode(prep.memory.content);
            lookup.bucket = static_cast<uint8_t>(mirror_trapezoid::mirror_project(v).index & 7);
        }
        duplicate = remember_candidates_in_cache(cache, lookup);
    }
    // The look-up answers by visibility; ownership is checked here once more.
    if (duplicate && !merge_allowed(*duplicate, prep.memory)) duplicate.reset();

    auto encoded = [&](Memory m) {
        if (m.content == prep.encoded_text)
            apply_encoding(m, prep.encoding);
        else
            apply_encoding(m, store.encoder->encode(m.content));
        return m;
    };
    Memory to_store = encoded(duplicate ? merge_into_duplicate(*duplicate, prep.memory) : prep.memory);

    // A merge rewrites the duplicate only while the files still hold the
    // version this view read: another window may have forgotten or
    // corrected it since, and that must not be undone from our copy. Then
    // the new memory is stored on its own.
    auto saved = save_memory_unflushed(store, to_store, duplicate ? &*duplicate : nullptr);
    if (saved && saved->superseded) {
        duplicate.reset();
        to_store = encoded(prep.memory);
        saved = save_memory_unflushed(store, to_store);
    }
    if (!saved) return std::unexpected(saved.error());

    if (duplicate)
        candidate_index_replace(cache, *duplicate, to_store);
    else
        candidate_index_add(cache, to_store);
    enqueue_semantic_update(to_store.id, to_store.content);

    store.dao_counters.encodings_total.fetch_add(1);
    store.dao_counters.last_collected_ms.store(datetime::now_unix_millis_u64());
    store.synthesis_pending.store(true);
    commit_saved_memory(cache, *saved, to_store);

    log_exploration(store, prep.type_name, prep.importance, prep.tags, prep.started);

    const float strength = std::min(1.0f, static_cast<float>(to_store.importance) / 10.0f);
    {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        memory_state_machine::record_activation(store.memory_state.value, to_store.id, strength);
    }
    // The state file is best effort (a failed save is ignored and the next
    // one carries the activation), so the answer does not wait for it.
    request_memory_state_save(store);
    return UnflushedRemember{std::move(to_store), saved->ticket};
}

StoreResult<Memory> finish_remember(MemoryStore& store, UnflushedRemember unflushed) {
    if (auto r = flush_saved(store, unflushed.journal_ticket); !r) return std::unexpected(r.error());
    return std::move(unflushed.memory);
}

StoreResult<Memory> remember(MemoryStore& store, StoreResult<RememberPhase2> phase2) {
    auto unflushed = remember_unflushed(store, std::move(phase2));
    if (!unflushed) return std::unexpected(unflushed.error());
    return finish_remember(store, std::move(*unflushed));
}

void run_in_write_group(MemoryStore& store, sync::RwLock& lock, sync::LockOp site, const std::function<void()>& body,
                        WriteGroupTimes* times) {
    MemoryStore::WriteGroup& q = store.write_group;
    bool done = false, ran = false;
    std::exception_ptr failure;
    const Clock::time_point asked = Clock::now();
    std::unique_lock queue_lock(q.mu);
    q.queue.push_back({&body, &done, &ran, &failure});
    if (q.leader) {
        // The leader takes the queue only once it holds the write side, and
        // runs and marks every item it took: this wait ends with the
        // leader's own wait for the lock.
        q.done.wait(queue_lock, [&] { return done; });
        queue_lock.unlock();
        if (times) *times = WriteGroupTimes{Clock::now() - asked, {}};
    } else {
        q.leader = true;
        queue_lock.unlock();
        std::vector<MemoryStore::WriteGroup::Item> group;
        bool taken = false;  // the queue was handed over to this thread
        // Whatever happens here, the queued writes are answered.
        auto answer = [&] {
            {
                std::lock_guard g(q.mu);
                if (!taken) {
                    group.swap(q.queue);
                    q.leader = false;
                    taken = true;
                }
                for (const auto& item : group) *item.done = true;
            }
            q.done.notify_all();
        };
        Clock::time_point got = asked, released = asked;
        try {
            auto exclusive = sync::write_measured(lock, site, sync::WaitRecord::Record);
            got = Clock::now();
            {
                std::lock_guard g(q.mu);
                group.swap(q.queue);
                q.leader = false;
                taken = true;
            }
            bool failed = false;
            for (const auto& item : group) {
                try {
                    (*item.body)();
                } catch (...) {
                    *item.failure = std::current_exception();
                    failed = true;
                }
                *item.ran = true;
            }
            // As a holder that failed would have: the store may be half
            // changed, and the next users of the lock are told.
            if (failed) lock.mark_poisoned();
            exclusive.release();
            released = Clock::now();
        } catch (...) {
            answer();
            throw;
        }
        answer();
        if (times) *times = WriteGroupTimes{got - asked, released - got};
    }
    if (failure) std::rethrow_exception(failure);
    if (!ran) throw std::runtime_error("写入组未完成");
}

StoreResult<Memory> remember_in_phases(MemoryStore& store, sync::RwLock& lock, Memory memory, sync::LockOp write_site,
                                       RememberTimes* times) {
    auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    const auto t0 = Clock::now();
    Clock::time_point t_got;
    StoreResult<RememberPhase1> phase1 = [&] {
        auto shared = sync::read(lock, sync::site_of(sync::LockOp::StoreRead));
        t_got = Clock::now();
        return remember_memory_checked(store, std::move(memory));
    }();
    const auto t_read = Clock::now();
    StoreResult<RememberPhase2> phase2 = encode_and_remember(std::move(phase1));
    const auto t1 = Clock::now();

    // Committed by whichever thread holds the write side for the group this
    // one joins; each commit sees the ones before it as later writes, as
    // remembers taking the lock one after another would.
    std::optional<StoreResult<UnflushedRemember>> unflushed;
    const std::function<void()> commit = [&] {
        try {
            unflushed.emplace(remember_unflushed(store, std::move(phase2)));
        } catch (const std::exception& e) {
            unflushed.emplace(std::unexpected(StoreError::message(fmt::format("写入失败: {}", e.what()))));
        }
    };
    WriteGroupTimes group_times;
    try {
        run_in_write_group(store, lock, write_site, commit, &group_times);
    } catch (const std::exception&) {
        // Only a group that ended before this commit ran throws here.
    }
    const Clock::time_point t2 = t1 + group_times.wait, t3 = t2 + group_times.hold;
    // Marked without a result only when the leader failed before committing it.
    if (!unflushed) unflushed.emplace(std::unexpected(StoreError::message("写入失败: 写入组未完成")));
    StoreResult<Memory> stored = *unflushed ? finish_remember(store, std::move(**unflushed))
                                            : StoreResult<Memory>(std::unexpected(unflushed->error()));
    if (times)
        *times = RememberTimes{ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, Clock::now()), ms(t0, t_read), ms(t_got, t_read)};
    return stored;
}

std::vector<memory_types::LuoshuVector> encode_texts_in_chunks(luoshu_encoder_ml::LuoshuEncoderMl& encoder,
                                                               std::span<const std::string> texts) {
    std::vector<memory_types::LuoshuVector> out;
    out.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); i += 16) {
        const auto chunk = texts.subspan(i, std::min<size_t>(16, texts.size() - i));
        std::vector<memory_types::LuoshuVector> got = encoder.encode_batch(chunk);
        if (got.size() == chunk.size()) {
            out.insert(out.end(), got.begin(), got.end());
            continue;
        }
        write_stderr(fmt::format("[QVZ·写入] 批量编码返回 {} 条，期望 {} 条；本块逐条回退\n", got.size(), chunk.size()));
        for (const std::string& t : chunk) out.push_back(encoder.encode(t));
    }
    return out;
}

}  // namespace qvz::memory_store
