/*
 * Stores surface memories pulled from a source and condenses related stored memories into
 * synthesis memories, on a background loop that `start_consolidation` launches and
 * `stop_consolidation` ends. A cycle writes the pulled batch in chunks, withdraws stale products,
 * takes the store's pending mark, then tries the LLM step when one is configured and the local
 * step when that fails or yields nothing. The pending mark is the state that ties cycles together:
 * it is cleared before synthesis and set again when synthesis does not finish. Slow work runs on
 * detached threads over copies or shared handles, so the store lock is held for short reads and
 * writes. One deadline covers the whole cycle, and passing it abandons the cycle by exception.
 */
#include "synthesis/consolidation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/auth.hpp"
#include "recall/semantic_index.hpp"
#include "store/memory_write.hpp"
#include "synthesis/memory_summarizer.hpp"
#include "synthesis/synthesis_engine.hpp"

namespace qvz::consolidation {

namespace {

using Clock = std::chrono::steady_clock;
using consolidation_writeback::is_cancelled;
using memory_types::MemoryType;
using memory_types::PrivacyLevel;

// Memories written per hold of the write side. A pull of 40 takes the lock three times (16, 16,
// 8), and other users of the store can get in between.
constexpr size_t kWriteChunk = 16;
constexpr std::chrono::seconds kEmbedLimit{60};
// Applies to each cluster's fusion separately, so several clusters may together take longer; the
// cycle deadline bounds the sum.
constexpr std::chrono::seconds kSummaryLimit{60};
// Gain is 1 minus the mean pair similarity, so a cluster averaging 0.995 gains 0.005 and is
// skipped as near-duplicates with nothing to fuse.
constexpr float kLlmGainFloor = 0.01f;
constexpr uint8_t kLlmImportance = 7;
constexpr float kLlmConfidence = 0.85f;
// Shorter vectors get no vote when the local step picks the dimension that clustering uses.
constexpr size_t kMinDominantDimension = 8;

void err_write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}
void stamped(const std::string& s) { err_write(fmt::format("{} {}\n", datetime::local_time_string(), s)); }

// Runs `fn` on a thread of its own; the future carries its result or what
// it threw. The thread outlives a caller that stops waiting.
template <class F>
auto spawn_detached(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    // The promise belongs to the thread's closure, so it stays valid after the caller has timed
    // out and dropped the future. Unlike a future from `std::async`, this one does not block when
    // destroyed, which is what lets a caller walk away.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::thread([promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            // An exception leaving a thread function would end the process; here it travels to
            // whoever calls `get()`.
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

// Thrown by the waiting helpers and by `run_cycle` itself, and caught at the end of `run_cycle`,
// which then cancels the local step and restores the pending mark.
struct DeadlinePassed {};

// The time left before `deadline`; throws when none is left, which abandons
// the cycle where it waits.
Clock::duration left(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) throw DeadlinePassed{};
    return deadline - now;
}

// Both ways of running out of time, before the wait starts and while waiting for the lock, end in
// the same exception, so a returned guard is known to hold the lock.
sync::ReadGuard read_before(sync::RwLock& lock, Clock::time_point deadline) {
    auto g = sync::try_read_for(lock, left(deadline));
    if (!g) throw DeadlinePassed{};
    return g;
}
sync::WriteGuard write_before(sync::RwLock& lock, Clock::time_point deadline) {
    auto g = sync::try_write_for(lock, left(deadline));
    if (!g) throw DeadlinePassed{};
    return g;
}

// Waits for `f` until the earlier of `limit` from now and `deadline`; false
// when `limit` ran out first (the deadline passing throws).
template <class T>
bool wait_within(std::future<T>& f, Clock::duration limit, Clock::time_point deadline) {
    const auto until = std::min(Clock::now() + limit, deadline);
    if (f.wait_until(until) == std::future_status::ready) return true;
    if (Clock::now() >= deadline) throw DeadlinePassed{};
    return false;
}

// Products that no longer stand as they are (a source suppressed, or in
// token mode gone or of another owner) leave the store before the synthesis
// stage, which then derives again from what remains. The door that took a
// source back withdraws them at once; this catches the rest (a product of
// several owners kept from an earlier version, a source gone another way).
void withdraw_stale_products(server_state::StoreCell& cell, Clock::time_point deadline, uint8_t v) {
    // In token mode the ownership of the sources counts as well as their presence.
    const bool one_owner = auth::api_token_enabled();
    std::vector<std::string> stale;
    {
        // A first look under the read side, so that a cycle with nothing stale takes no write
        // lock.
        auto g = read_before(cell.lock, deadline);
        stale = memory_store::stale_derived_ids(*cell.store, one_owner);
    }
    if (stale.empty()) return;
    auto g = write_before(cell.lock, deadline);
    size_t withdrawn = 0;
    // The list is built again because the store may have changed between releasing the read side
    // and getting the write side; ids from the first look could be outdated.
    for (const std::string& id : memory_store::stale_derived_ids(*cell.store, one_owner)) {
        auto r = memory_store::forget_memory(*cell.store, id, "派生记忆的来源已被撤回或归属不一，撤回该派生记忆",
                                             "QVZ·结晶");
        // A failed withdrawal is logged and the rest go on; an id for which nothing was forgotten
        // is not counted.
        if (!r) err_write(fmt::format("[QVZ·结晶] 撤回派生记忆 {} 失败: {}\n", id, r.error().display()));
        else if (*r) ++withdrawn;
    }
    if (withdrawn > 0) {
        // The sources that remain need a new synthesis. `run_cycle` takes the mark right after
        // this call, so the same cycle derives them again.
        cell.store->synthesis_pending.store(true);
        if (v != 0) err_write(fmt::format("[QVZ·结晶] 撤回 {} 条来源已失效的派生记忆\n", withdrawn));
    }
}

Memory surface_to_memory(const SurfaceMemory& s) {
    auto type = memory_types::parse_memory_type(s.memory_type);
    // Brings importance into 1 to 10: 0 becomes 1, 7 stays 7, 25 becomes 10.
    const uint8_t importance = s.importance == 0 ? 1 : std::min<uint8_t>(s.importance, 10);
    // An unknown type name does not reject the memory; it is stored as a fact.
    Memory m = synthesis_engine::new_memory(s.content, type ? *type : MemoryType::Fact, s.project, s.tags, importance);
    m.source = fmt::format("consolidation:{}", s.source);
    // The narrowest scope wins: a memory with both a session and a user id becomes Session level,
    // while both ids are still kept below.
    m.privacy_level = s.session_id ? PrivacyLevel::Session : s.user_id ? PrivacyLevel::User : PrivacyLevel::Global;
    m.session_id = s.session_id;
    m.user_id = s.user_id;
    return m;
}

// Checks, encodes and stores one memory in a single call. Both callers hold the store's write side
// around it.
persistence_json::StoreResult<Memory> remember_now(memory_store::MemoryStore& store, Memory m) {
    return memory_store::remember(store, memory_store::encode_and_remember(
                                             memory_store::remember_memory_checked(store, std::move(m))));
}

// The memories of each owner, in snapshot order; those without one are left
// out.
std::map<std::string, std::vector<const Memory*>> memories_by_owner(
    const std::vector<std::shared_ptr<const Memory>>& memories) {
    // The pointers borrow from the snapshot, which must outlive the map. An ordered map makes the
    // owners come out in the same order on every run.
    std::map<std::string, std::vector<const Memory*>> out;
    for (const auto& mp : memories)
        if (mp && mp->user_id) out[*mp->user_id].push_back(mp.get());
    return out;
}

}  // namespace

// Bounds the list the LLM step loads, and with it the number of texts embedded and the cost of
// clustering, which compares each memory with every cluster so far.
uint64_t synth_max_candidates() {
    env::NumberRules rules;
    rules.trim = true;
    return env::u64_setting("QVZ_SYNTH_MAX_CANDIDATES", 300, 3, 1000, rules);
}

float local_cluster_sim() {
    auto raw = env::get("QVZ_LOCAL_CLUSTER_SIM");
    if (!raw) return 0.75f;
    auto v = env::parse_f32(text::trim(*raw));
    // Out-of-range values fall back to the default and are not clamped: "1.2" and "0" both give
    // 0.75, while "1" is accepted. Writing the test as `!(*v > 0.0f)` also turns away NaN, for
    // which every comparison is false.
    if (!v || !(*v > 0.0f) || *v > 1.0f) return 0.75f;
    return *v;
}

namespace {

// Takes its argument by value, so the caller's order is untouched. The result serves as a key for
// a member set: {b, a} and {a, b} compare equal.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A finished fusion waiting to be stored. Products are gathered first so that no store lock is
// held during the LLM calls.
struct Product {
    std::vector<std::string> source_ids;
    std::string content;
    float gain = 0.0f;
};

// Averages over unordered pairs: 3 members give 3 pairs, 10 give 45. With fewer than two members
// there is no pair and the result is 1, which makes the gain 0.
float mean_pair_similarity(const std::vector<std::vector<float>>& emb, const std::vector<size_t>& members) {
    double sum = 0.0;
    size_t pairs = 0;
    for (size_t i = 0; i < members.size(); ++i)
        for (size_t j = i + 1; j < members.size(); ++j) {
            sum += cosine_similarity(emb[members[i]], emb[members[j]]);
            ++pairs;
        }
    return pairs ? static_cast<float>(sum / static_cast<double>(pairs)) : 1.0f;
}

}  // namespace

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty()) return 0.0f;
    double dot = 0.0, na = 0.0, nb = 0.0;
    // The dot product covers the common length while the norms cover each full vector, so extra
    // components lower the result: {1, 0} against {1, 0, 1} gives 1 / 1.414, about 0.71.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += static_cast<double>(a[i]) * b[i];
    for (float x : a) na += static_cast<double>(x) * x;
    for (float x : b) nb += static_cast<double>(x) * x;
    // A zero vector has no direction; returning 0 avoids dividing by zero.
    if (na == 0.0 || nb == 0.0) return 0.0f;
    const double c = dot / (std::sqrt(na) * std::sqrt(nb));
    // Rounding can push the quotient slightly past 1 or -1.
    return static_cast<float>(std::clamp(c, -1.0, 1.0));
}

// ---------------------------------------------------------------------------

void ShutdownSignal::raise() {
    {
        // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
        // then sleep. Once raised it stays raised, and later waits return at once.
        std::lock_guard l(mu_);
        raised_ = true;
    }
    cv_.notify_all();
}
bool ShutdownSignal::raised() const {
    std::lock_guard l(mu_);
    return raised_;
}
bool ShutdownSignal::wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(mu_);
    // The predicate absorbs spurious wakeups. A time already past returns immediately with the
    // current state, which the loop relies on for overdue ticks.
    cv_.wait_until(l, until, [&] { return raised_; });
    return raised_;
}

std::expected<std::vector<SurfaceMemory>, std::string> MemorySurfaceSource::pull(const datetime::DateTime& since,
                                                                                  uint64_t limit) {
    std::vector<SurfaceMemory> out;
    for (const auto& r : records_) {
        if (out.size() >= limit) break;
        // A record without a timestamp cannot be compared with `since`, so it passes on every
        // pull; dated ones must be later than `since`.
        if (!r.timestamp || datetime_is_before(since, *r.timestamp)) out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The LLM step.

std::expected<uint64_t, std::string> synthesize_cycle(ConsolidationPipeline& p) {
    // An error or a count of 0 makes `run_cycle` go on to the local step; a positive count makes
    // it skip that step. Errors return before Phase 3, so the local step then starts from a store
    // this step has not changed.
    const uint8_t v = p.config.verbosity;
    if (auth::api_token_enabled()) {
        if (v >= 1)
            err_write("[QVZ·结晶·LLM] 多租户域禁用 LLM 合成（避免跨租户内容出网），改用本地洛书合成\n");
        return std::unexpected("多租户域禁用 LLM 合成（跨租户内容不得出网）");
    }
    if (!p.llm) return std::unexpected("LLM 未配置，无法调用合成 API");
    auto& cell = *p.state->store;

    // Phase 1: candidates under the read side.
    std::vector<Memory> candidates;
    // Keyed by sorted source ids, so the order in which a cluster collected its members does not
    // matter.
    std::set<std::vector<std::string>> existing;
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    {
        // The lock covers loading alone. Candidates are held by value, so embedding, clustering
        // and the LLM calls can use them after it is released.
        auto g = sync::read_measured(cell.lock, sync::LockOp::Consolidate);
        memory_store::MemoryStore& store = *cell.store;
        memory_store::ListQuery q;
        // The limit applies before stored syntheses are filtered out below, so fewer candidates
        // than this may remain.
        q.limit = synth_max_candidates();
        q.sort_by = memory_store::SortBy::CreatedAt;
        auto page = memory_store::list_all_memories(store, q);
        if (!page) return std::unexpected(fmt::format("加载记忆列表失败: {}", page.error().display()));
        for (auto& m : page->memories)
            if (m.memory_type != MemoryType::Synthesis) candidates.push_back(std::move(m));
        // Every stored synthesis, so that a member set made before is not
        // sent to the LLM and stored again.
        if (auto snap = memory_store::load_cached(store.cache, *store.persistence); snap && *snap)
            for (const auto& mp : **snap)
                if (mp && mp->memory_type == MemoryType::Synthesis && !mp->source_ids.empty())
                    existing.insert(sorted(mp->source_ids));
        // The shared handle keeps the encoder alive for a detached embedding thread even if the
        // store drops its own.
        encoder = store.encoder;
    }
    const uint64_t min = p.config.min_cluster_size;
    if (candidates.size() < min) {
        if (v >= 2)
            err_write(fmt::format("[QVZ·结晶·LLM] 记忆数 {} 低于阈值 {}，跳过 LLM 合成\n", candidates.size(), min));
        return 0;
    }
    if (v >= 2) err_write(fmt::format("[QVZ·结晶·LLM] Phase 1 完成：加载 {} 条候选记忆\n", candidates.size()));

    // Phase 2: local embedding and greedy clustering, no lock held.
    std::vector<std::string> texts;
    for (const auto& m : candidates) texts.push_back(m.content);
    // Everything is captured by value because the thread may still be running after this function
    // has returned on a timeout.
    auto embedding = spawn_detached([encoder, texts = std::move(texts)]() {
        if (!encoder) return std::optional<std::vector<semantic_index::Vector>>{};
        return semantic_index::embed_texts_batched(*encoder, texts);
    });
    if (embedding.wait_for(kEmbedLimit) != std::future_status::ready)
        return std::unexpected("本地语义编码超时（60 秒）");
    std::optional<std::vector<semantic_index::Vector>> vectors;
    try {
        vectors = embedding.get();
    } catch (...) {
        return std::unexpected(fmt::format("本地语义编码任务失败: {}", blocking::what_of(std::current_exception())));
    }
    // A missing encoder and a failed encoding both arrive here as an empty optional.
    if (!vectors) return std::unexpected("本地语义模型不可用（未加载或编码失败），本次跳过 LLM 合成");
    // Vectors are matched to candidates by index alone; with unequal counts, texts would be
    // clustered by another text's vector.
    if (vectors->size() != candidates.size())
        return std::unexpected(
            fmt::format("Embedding 数量不匹配：期望 {}，实际 {}", candidates.size(), vectors->size()));
    std::vector<std::vector<float>> emb;
    for (auto& vec : *vectors) emb.emplace_back(vec.begin(), vec.end());

    // The stricter value wins: 0.75 with a baseline of 0.40 gives 0.75, with a baseline of 0.80 it
    // gives 0.80. The baseline can therefore raise the threshold but not lower it.
    const float t = std::max(local_cluster_sim(), p.config.similarity_baseline);
    if (v >= 2)
        err_write(fmt::format("[QVZ·结晶·LLM] 本地句向量聚类阈值 = {:.2f}（配置基线 {:.2f}）\n", t,
                              p.config.similarity_baseline));
    struct Cluster {
        std::vector<size_t> members;
        std::vector<float> centroid;
    };
    // One greedy pass: each memory joins the most similar cluster or starts its own, and is not
    // moved later. The result therefore depends on candidate order.
    std::vector<Cluster> clusters;
    for (size_t i = 0; i < emb.size(); ++i) {
        std::optional<size_t> best;
        float best_sim = -1.0f;
        for (size_t c = 0; c < clusters.size(); ++c) {
            const float s = cosine_similarity(emb[i], clusters[c].centroid);
            // Strictly greater, so on a tie the older cluster keeps the memory.
            if (s > best_sim) {
                best_sim = s;
                best = c;
            }
        }
        if (best && best_sim >= t) {
            Cluster& c = clusters[*best];
            c.members.push_back(i);
            // The centroid is recomputed as the plain mean of all members, the new one included.
            // It needs no normalising, since cosine similarity ignores length.
            std::vector<float> centroid(c.centroid.size(), 0.0f);
            for (size_t m : c.members)
                for (size_t d = 0; d < centroid.size() && d < emb[m].size(); ++d) centroid[d] += emb[m][d];
            for (float& x : centroid) x /= static_cast<float>(c.members.size());
            c.centroid = std::move(centroid);
        } else {
            clusters.push_back(Cluster{{i}, emb[i]});
        }
    }

    // Phase 2b: information gain and fusion.
    std::vector<Product> products;
    for (const Cluster& c : clusters) {
        if (c.members.size() < min) continue;
        // A mean similarity of 0.82 gives a gain of 0.18, which is also stored on the product.
        const float gain = 1.0f - mean_pair_similarity(emb, c.members);
        if (gain < kLlmGainFloor) {
            if (v >= 2)
                err_write(fmt::format("[QVZ·结晶·LLM] 跳过簇（大小={}，信息增量 {:.4f} < 阈值 {:.4f}）\n", c.members.size(),
                                      gain, kLlmGainFloor));
            continue;
        }
        std::vector<std::string> ids, contents;
        for (size_t m : c.members) {
            ids.push_back(candidates[m].id);
            contents.push_back(candidates[m].content);
        }
        // Tested before the LLM call, so a known set costs no request. Only an exact match counts:
        // a stored {a, b, c} does not hold back {a, b, c, d}.
        if (existing.contains(sorted(ids))) continue;
        auto fused = spawn_detached([contents = std::move(contents), setting = *p.llm]() {
            return memory_summarizer::summarize_memories(contents, setting);
        });
        // Giving up here also drops the products fused for earlier clusters, since none is stored
        // until Phase 3.
        if (fused.wait_for(kSummaryLimit) != std::future_status::ready)
            return std::unexpected("LLM 合成总结超时（60 秒）");
        std::expected<std::string, std::string> text;
        try {
            text = fused.get();
        } catch (...) {
            text = std::unexpected(blocking::what_of(std::current_exception()));
        }
        if (!text) return std::unexpected(fmt::format("LLM 合成总结失败: {}", text.error()));
        if (v >= 2)
            err_write(fmt::format("[QVZ·结晶·LLM] 簇通过阈值（大小={}，信息增量 {:.4f}），已生成合成内容（{} 字）\n",
                                  c.members.size(), gain, text::char_count(*text)));
        products.push_back(Product{std::move(ids), std::move(*text), gain});
    }
    if (products.empty()) {
        if (v >= 1) err_write("[QVZ·结晶·LLM] 无簇通过信息增量阈值，本次不生成合成记忆\n");
        return 0;
    }

    // Phase 3: writing under the write side, scoped by the phase 1 copies.
    std::unordered_map<std::string_view, const Memory*> by_id;
    // The keys are views into the candidates' own ids, so `candidates` must not be changed while
    // this map is in use.
    for (const auto& m : candidates) by_id.emplace(m.id, &m);
    uint64_t stored = 0;
    {
        auto g = sync::write_measured(cell.lock, sync::LockOp::Consolidate);
        memory_store::MemoryStore& store = *cell.store;
        for (auto& prod : products) {
            std::vector<const Memory*> sources;
            for (const auto& id : prod.source_ids)
                if (auto it = by_id.find(id); it != by_id.end()) sources.push_back(it->second);
            // Sources with no session or user id at all get User level with no owner set. As soon
            // as one source carries an id, the shared domain has to be resolved, and a product
            // without one is skipped.
            bool any_ids = false;
            for (const Memory* s : sources) any_ids = any_ids || s->session_id || s->user_id;
            std::optional<consolidation_writeback::VisibilityDomain> domain;
            if (!sources.empty() && !any_ids)
                domain = consolidation_writeback::VisibilityDomain{std::nullopt, PrivacyLevel::User, std::nullopt};
            else if (!sources.empty())
                domain = consolidation_writeback::resolve_visibility_domain(sources);
            if (!domain) {
                if (v >= 1)
                    err_write("[QVZ·结晶·LLM] 跳过跨可见性域或来源不可解析的合成产物（拒写以免越权可见）\n");
                continue;
            }
            Memory m = synthesis_engine::new_memory(std::move(prod.content), MemoryType::Synthesis, std::nullopt, {},
                                                    kLlmImportance);
            m.source = "llm_synthesis";
            m.privacy_level = domain->privacy_level;
            m.session_id = domain->session_id;
            m.user_id = domain->user_id;
            // These ids are what the next run reads back to recognise the set as already made.
            m.source_ids = prod.source_ids;
            m.information_gain = prod.gain;
            m.confidence = kLlmConfidence;
            m.resolution = "synthesized";
            // A stored synthesis is no new material: it must not wake the
            // next cycle (which would send the same clusters again).
            const bool was_pending = store.synthesis_pending.load();
            auto r = remember_now(store, std::move(m));
            // Cleared only if it was clear before this write. A mark set by another writer since
            // the cycle took it stands for real new material and is kept.
            if (!was_pending) store.synthesis_pending.store(false);
            // One failed write does not stop the others, and the count returned covers successful
            // ones.
            if (r) ++stored;
            else if (v >= 1) err_write(fmt::format("[QVZ·结晶·LLM] 写入合成记忆失败: {}\n", r.error().display()));
        }
    }
    if (v >= 2) err_write(fmt::format("[QVZ·结晶·LLM] Phase 3 完成：写入 {} 条合成记忆\n", stored));
    return stored;
}

// ---------------------------------------------------------------------------
// The local step.

std::expected<uint64_t, std::string> compute_synthesis_blocking(const std::shared_ptr<server_state::StoreCell>& cell,
                                                                const CancelFlag& cancel, uint64_t min_cluster_size,
                                                                float similarity_threshold) {
    // Runs in stages with different locking: snapshot under the read side, computing with no lock,
    // checking under the read side, applying under the write side, finishing after release. An
    // error before the apply stage leaves the pending mark for the caller to restore.
    consolidation_writeback::ConsolidationSnapshot snap;
    {
        auto g = sync::read(cell->lock);
        auto s = consolidation_writeback::snapshot_pending_for_synthesis(*cell->store, std::nullopt, std::nullopt,
                                                                          min_cluster_size, similarity_threshold);
        if (!s) return std::unexpected(s.error().display());
        snap = std::move(*s);
    }

    synthesis_engine::SemanticVectors vectors;
    size_t dimension = 0;
    // Without a process index the vectors stay empty and the engines run without them.
    if (auto index = semantic_index::process_index()) {
        std::unordered_map<std::string, size_t> counts;
        for (const auto& mp : snap.memories) {
            const Memory& m = *mp;
            if (m.memory_type == MemoryType::Synthesis || memory_types::is_expired(m)) continue;
            auto vec = index->stored_vector_of(m.id);
            if (!vec || vec->empty()) continue;
            // An id met more than once in the snapshot has its vectors summed here and averaged
            // below: {1, 0} and {0, 1} become {0.5, 0.5}. A repeat of a different length cannot be
            // added and is passed over.
            auto [it, fresh] = vectors.try_emplace(m.id, vec->begin(), vec->end());
            if (fresh) {
                counts[m.id] = 1;
            } else if (it->second.size() == vec->size()) {
                for (size_t i = 0; i < vec->size(); ++i) it->second[i] += (*vec)[i];
                ++counts[m.id];
            }
        }
        for (auto& [id, vec] : vectors) {
            const float inv = 1.0f / static_cast<float>(counts[id]);
            for (float& x : vec) x *= inv;
        }
        if (!vectors.empty())
            err_write(fmt::format("[QVZ·结晶] 二层聚类：取得 {} 条语义向量（快照 {} 条记忆）\n", vectors.size(),
                                  snap.memories.size()));
        // Picks the most frequent vector length. The map is ordered and the comparison strict, so
        // a tie goes to the shorter one: five vectors of 384 and five of 768 select 384.
        std::map<size_t, size_t> by_length;
        for (const auto& [id, vec] : vectors)
            if (vec.size() >= kMinDominantDimension) ++by_length[vec.size()];
        size_t best = 0;
        for (const auto& [len, n] : by_length)
            if (n > best) {
                best = n;
                dimension = len;
            }
    }
    // A single vector has nothing to be compared with, and a zero dimension means that no vector
    // was long enough to vote.
    const bool with_vectors = vectors.size() >= 2 && dimension != 0;

    auto compose = [&](const synthesis_engine::MemoryView& view) {
        auto outcome = synthesis_engine::luoshu_recursive_compose(view, snap.min_cluster_size,
                                                                  snap.info_gain_threshold, cancel,
                                                                  with_vectors ? &vectors : nullptr, dimension);
        // The second engine runs when the first finished but found nothing. A cancelled outcome is
        // passed on as it is, so cancelling does not start more work.
        if (!outcome.cancelled && outcome.synthesized_count == 0)
            outcome = synthesis_engine::recursive_synthesis(view, snap.min_cluster_size,
                                                            snap.similarity_threshold, cancel);
        return outcome;
    };
    consolidation_writeback::SynthesisOutcome outcome;
    if (!auth::api_token_enabled()) {
        outcome = compose(synthesis_engine::view_of(snap.memories));
    } else {
        // One cluster never spans two tenants: each owner's memories are
        // composed apart, and those of nobody (kept from before token mode)
        // not at all, since no one could take a product of them back.
        for (const auto& [owner, members] : memories_by_owner(snap.memories)) {
            consolidation_writeback::SynthesisOutcome part = compose(members);
            outcome.cancelled = outcome.cancelled || part.cancelled;
            // Leaves before this owner's part is merged; the whole outcome is then refused below.
            if (outcome.cancelled) break;
            std::move(part.memories.begin(), part.memories.end(), std::back_inserter(outcome.memories));
            std::move(part.edges.begin(), part.edges.end(), std::back_inserter(outcome.edges));
            std::move(part.journal_entries.begin(), part.journal_entries.end(),
                      std::back_inserter(outcome.journal_entries));
            outcome.synthesized_count += part.synthesized_count;
        }
    }
    // Checked once more here: a computation its owner gave up on while it
    // ran must not be written.
    if (outcome.cancelled || is_cancelled(cancel)) return std::unexpected("合成计算被协作式取消，待处理状态保留以便重试");
    consolidation_writeback::WriteBack written;
    // Checked against the store under the read side, so that the write side
    // is held only for the change itself.
    consolidation_writeback::PreparedWriteBack prepared;
    {
        auto g = sync::read(cell->lock);
        prepared = consolidation_writeback::prepare_consolidation(*cell->store, std::move(outcome));
    }
    // Runs between the two locks, with neither side held, which keeps this work out of the write
    // hold.
    consolidation_writeback::prepare_tables(*cell->store, prepared);
    {
        auto g = sync::write_measured(cell->lock, sync::LockOp::Consolidate);
        written = consolidation_writeback::apply_consolidation(*cell->store, std::move(prepared));
    }
    // Called after the write guard is gone and given the lock itself; calling it inside the block
    // above would pass on a lock this thread already holds.
    return consolidation_writeback::finish_consolidation(*cell->store, std::move(written), &cell->lock);
}

// ---------------------------------------------------------------------------
// The cycle and the loop.

std::expected<CycleReport, std::string> run_cycle(ConsolidationPipeline& p, SurfaceSource& source) {
    const auto start = Clock::now();
    // Fixed once and shared by all stages, so time spent waiting for the write side leaves less
    // for synthesis.
    const auto deadline = start + p.cycle_deadline;
    const uint8_t v = p.config.verbosity;
    const CancelFlag cancel = consolidation_writeback::new_cancel_flag();
    auto& cell = p.state->store;
    CycleReport report;
    bool taken = false;
    bool completed = false;
    // Does nothing when the mark was not taken or the work was completed. The read side is enough
    // because the mark is atomic.
    auto restore_mark = [&] {
        if (!taken || completed) return false;
        auto g = sync::read(cell->lock);
        cell->store->synthesis_pending.store(true);
        return true;
    };

    try {
        auto pulled = source.pull(p.watermark, p.config.batch_size);
        // Nothing has been taken or counted yet, so there is nothing to restore, and the watermark
        // stays for the next pull.
        if (!pulled) return std::unexpected(fmt::format("拉取表层记忆失败: {}", pulled.error()));
        if (v >= 2) {
            if (!pulled->empty())
                err_write(fmt::format("[QVZ·结晶] 拉取到 {} 条表层记忆 (来源: {})\n", pulled->size(), source.name()));
            else
                err_write("[QVZ·结晶] 无新表层记忆，仅执行合成检查\n");
        }
        report.pulled = pulled->size();
        for (size_t i = 0; i < pulled->size(); i += kWriteChunk) {
            // The guard lives for one chunk. If the deadline passes between chunks, those already
            // written stay in the store.
            auto g = write_before(cell->lock, deadline);
            for (size_t k = i; k < std::min(pulled->size(), i + kWriteChunk); ++k) {
                const SurfaceMemory& s = (*pulled)[k];
                if (auto r = remember_now(*cell->store, surface_to_memory(s)); r) {
                    ++report.written;
                } else {
                    ++report.failed;
                    if (v != 0)
                        err_write(fmt::format("[QVZ·结晶] 写入失败: {} (内容: {}...)\n", r.error().display(),
                                              text::take_chars(s.content, 40)));
                }
            }
        }

        if (p.config.synthesis_enabled) {
            // Must come before the mark is taken, since withdrawing a product sets it.
            withdraw_stale_products(*cell, deadline, v);
            {
                auto g = read_before(cell->lock, deadline);
                // Reads and clears in one atomic step, so a mark set by a later write survives for
                // the next cycle.
                taken = cell->store->synthesis_pending.exchange(false);
            }
            if (!taken) {
                if (v != 0) stamped("[QVZ·结晶] 无新增记忆，跳过本轮合成（按需触发）");
            } else {
                bool run_local = true;
                if (p.llm) {
                    // A copy: a step abandoned at the deadline must not
                    // touch the record the loop goes on with.
                    auto llm_step = spawn_detached([copy = p]() mutable { return synthesize_cycle(copy); });
                    if (llm_step.wait_until(deadline) != std::future_status::ready) throw DeadlinePassed{};
                    std::expected<uint64_t, std::string> r;
                    try {
                        r = llm_step.get();
                    } catch (...) {
                        r = std::unexpected(blocking::what_of(std::current_exception()));
                    }
                    if (!r) {
                        if (v != 0) err_write(fmt::format("[QVZ·结晶] LLM 合成未产出，降级到洛书合成: {}\n", r.error()));
                    } else {
                        // An empty result counts as completed too, but `run_local` stays true and
                        // the local step then decides.
                        completed = true;
                        report.synthesized = *r;
                        if (*r > 0) {
                            run_local = false;
                            if (v != 0) err_write(fmt::format("[QVZ·结晶] LLM 合成完成，生成 {} 条合成记忆\n", *r));
                        }
                    }
                }
                if (run_local) {
                    uint64_t min_cluster = 0;
                    {
                        auto g = read_before(cell->lock, deadline);
                        min_cluster = cell->store->synthesis_min_cluster;
                    }
                    // The larger of the two minimums holds: 3 in the store and 5 in the
                    // configuration require clusters of 5.
                    min_cluster = std::max(min_cluster, p.config.min_cluster_size);
                    const float sim = p.config.similarity_baseline;
                    // The store cell and the cancel flag are shared handles captured by value, so
                    // both outlive a cycle that stops waiting.
                    auto local = spawn_detached(
                        [cell, cancel, min_cluster, sim] { return compute_synthesis_blocking(cell, cancel, min_cluster, sim); });
                    if (local.wait_until(deadline) != std::future_status::ready) throw DeadlinePassed{};
                    // Only the last step that ran decides: a failed local
                    // step after an empty LLM step leaves work undone.
                    completed = false;
                    // An error result and an exception both leave `completed` false, so the mark
                    // is set again after the cycle.
                    try {
                        auto r = local.get();
                        if (!r) {
                            if (v != 0) err_write(fmt::format("[QVZ·结晶] 合成失败: {}\n", r.error()));
                        } else {
                            completed = true;
                            report.synthesized = *r;
                            if (*r > 0 && v != 0)
                                err_write(fmt::format("[QVZ·结晶] 洛书合成完成，生成 {} 条合成记忆\n", *r));
                        }
                    } catch (...) {
                        err_write(fmt::format("[QVZ·结晶] 合成任务 panic: {}\n", blocking::what_of(std::current_exception())));
                    }
                }
            }
        }
    } catch (const DeadlinePassed&) {
        // The detached local step may still be running. The engines are given this flag, and it is
        // read once more before the write-back begins.
        cancel->store(true);
        restore_mark();
        return std::unexpected("结晶周期超时，待处理状态保留以便重试");
    }

    // A failed synthesis does not fail the cycle: the memories were written, so the report is
    // still returned and counted.
    if (restore_mark() && v != 0) stamped("[QVZ·结晶] 本轮合成未完成，已恢复待合成标记（下轮重试）");
    report.elapsed_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // Totals and watermark move only for a cycle that reaches this point; a failed pull or a
    // passed deadline leaves them as they were.
    p.total_pulled += report.pulled;
    p.total_written += report.written;
    p.total_synthesized += report.synthesized;
    p.watermark = datetime::now_utc();
    if (v != 0)
        err_write(fmt::format("[QVZ·结晶] 周期完成: 拉取={}, 写入={}, 合成={}, 失败={}, 耗时={}ms\n", report.pulled,
                              report.written, report.synthesized, report.failed, report.elapsed_ms));
    return report;
}

// Blocks until shutdown. Cycles run one after another on this thread, so two of them do not share
// the pipeline at once, and a failed cycle is logged without ending the loop.
void run_consolidation_loop(ConsolidationPipeline& p, std::shared_ptr<SurfaceSource> source,
                            std::shared_ptr<ShutdownSignal> shutdown) {
    stamped(fmt::format("[QVZ·结晶] 后台流水线已启动 (间隔={}s, 批大小={}, 阈值={})", p.config.interval_secs,
                        p.config.batch_size, p.config.min_cluster_size));
    if (p.config.run_on_start) {
        auto r = run_cycle(p, *source);
        if (!r) stamped(fmt::format("[QVZ·结晶] 初始周期失败: {}", r.error()));
        else stamped(fmt::format("[QVZ·结晶] 初始周期完成: 处理 {} 条, 合成 {} 条", r->written, r->synthesized));
    }
    const auto period = std::chrono::seconds(p.config.interval_secs);
    // The first tick is due at once; missed ticks follow one after another.
    auto next_tick = Clock::now();
    for (;;) {
        // Serves as both the sleep and the shutdown test. A raised signal wins even when ticks are
        // overdue, so a backlog does not delay stopping beyond the cycle in progress.
        if (shutdown->wait_until(next_tick)) break;
        // Counted from the planned time, not from the end of the cycle. With a period of 60 s and
        // a first cycle of 150 s, the ticks at 60 and 120 follow at once, and short cycles then
        // wait for 180.
        next_tick += period;
        auto r = run_cycle(p, *source);
        if (!r) stamped(fmt::format("[QVZ·结晶] 定时周期失败: {}", r.error()));
        else if (p.config.verbosity != 0 && r->pulled != 0)
            stamped(fmt::format("[QVZ·结晶] 定时周期完成: 处理 {} 条", r->written));
    }
    stamped("[QVZ·结晶] 收到关闭信号，停止流水线");
    stamped(fmt::format("[QVZ·结晶] 流水线已停止。累积统计: 拉取={}, 存储={}, 合成={}", p.total_pulled,
                        p.total_written, p.total_synthesized));
}

namespace {

// The running loop's signals: raised by the shutdown, and by the loop once
// it has printed its stop lines.
struct LoopSignals {
    // Copies of this struct share the same two signals, which is how the loop thread and
    // `stop_consolidation` reach each other.
    std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
    std::shared_ptr<ShutdownSignal> stopped = std::make_shared<ShutdownSignal>();
};
std::mutex& loop_mutex() {
    static std::mutex m;
    return m;
}
// Empty until a loop has been started; access it with `loop_mutex` held.
std::optional<LoopSignals>& loop_signals() {
    static std::optional<LoopSignals> s;
    return s;
}

}  // namespace

// Returns at once if no loop was started. Signals stay raised, so a repeated call is harmless and
// returns as soon as the loop has stopped.
void stop_consolidation(std::chrono::milliseconds wait) {
    std::optional<LoopSignals> signals;
    {
        // The handles are copied out so that the mutex is not held during the wait below.
        std::lock_guard l(loop_mutex());
        signals = loop_signals();
    }
    if (!signals) return;
    signals->shutdown->raise();
    // A cycle in progress is not waited for: it ends by its own deadline.
    (void)signals->stopped->wait_until(Clock::now() + wait);
}

bool start_consolidation(std::shared_ptr<server_state::ServerState> state) {
    auto pipeline = std::make_shared<ConsolidationPipeline>();
    {
        auto g = sync::read(state->llm_config->lock);
        // The setting is copied once at start, so later changes to the configuration do not reach
        // this pipeline. Without a provider `llm` stays empty and cycles use the local step alone.
        if (const auto& s = state->llm_config->setting; s && llm_translator::has_provider(*s)) pipeline->llm = *s;
    }
    pipeline->state = std::move(state);
    // Dated records from before the start are not pulled.
    pipeline->watermark = datetime::now_utc();
    // Test seam: a shorter period, so that end-to-end tests see the cycle's
    // work within their deadlines.
    if (auto secs = env::get("QVZ_TEST_CONSOLIDATION_INTERVAL_SECS")) {
        // Zero or unreadable text leaves the configured interval in place.
        if (auto n = env::parse_u64(text::trim(*secs)); n && *n > 0) pipeline->config.interval_secs = *n;
    }
    auto source = std::make_shared<MemorySurfaceSource>();
    LoopSignals signals;
    {
        // Published before the thread starts, so a stop that follows immediately finds the
        // signals.
        std::lock_guard l(loop_mutex());
        loop_signals() = signals;
    }
    // The closure owns the pipeline and the source, so they live as long as the detached loop.
    // `stopped` is raised after the loop's last line, which tells a waiting stop that the output
    // is complete.
    std::thread([pipeline, source, signals] {
        run_consolidation_loop(*pipeline, source, signals.shutdown);
        signals.stopped->raise();
    }).detach();
    return true;
}

}  // namespace qvz::consolidation
