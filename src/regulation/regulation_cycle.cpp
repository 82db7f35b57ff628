/*
 * Runs one regulation pass over the memory store: it scans the memories into figures, lets the
 * regulator decide on one action, applies it, and then walks the quarantine loop. Low-quality
 * syntheses and user-confirmed isolations move from the active store into the archive, from which
 * they are later evicted or restored. A small JSON ledger beside the store maps quarantined ids to
 * the time of their move, and only ids listed there can expire. The inner locks for regulator,
 * weights, parameters and heartbeat are held in short scopes, because the decision, its
 * application and the later bookkeeping each take them again.
 */
#include "regulation/regulation_cycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/health_report.hpp"
#include "platform/files.hpp"
#include "regulation/regulation_hooks.hpp"

namespace qvz::regulation_cycle {

namespace {

using dao_regulator::ActionKind;
using dao_regulator::RegulatorAction;
using memory_types::Memory;

// Writes by length rather than through a format string, so a percent sign in a reason or an error
// text is printed as it stands. The flush gets the line out even if the process stops soon after.
void err(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

std::string short_id(const std::string& id) { return std::string(text::take_chars(id, 16)); }

// The strings are taken by value and moved on, so callers can hand over freshly formatted text.
// The id list stays empty for events about the regulator itself rather than about particular
// memories.
void audit(MemoryStore& store, std::string type, std::string description, std::string reason,
           std::vector<std::string> ids = {}) {
    memory_store::record_audit_event_owned(store, std::move(type), std::move(description), std::move(reason),
                                           std::move(ids));
}

// --- quarantine ledger --------------------------------------------------

using Ledger = std::map<std::string, uint64_t>;

// Dereferences the persistence pointer, so the store must have one before any ledger function is
// called.
std::filesystem::path ledger_path(const MemoryStore& store) { return store.persistence->data_dir / kLedgerFile; }

// A file that is unreadable, does not parse or holds something other than an object gives an empty
// ledger instead of an error. Memories without an entry are then simply not evicted: losing the
// ledger prolongs quarantine and does not delete early.
Ledger load_ledger(const MemoryStore& store) {
    Ledger out;
    auto text = platform::read_file(ledger_path(store));
    if (!text) return out;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return out;
    // An entry whose value is not an unsigned integer is skipped on its own; the others still
    // load.
    for (const auto& m : v->get_object())
        if (auto ms = m.value.as_u64()) out[m.key] = *ms;
    return out;
}

// Writes the complete map each time, so callers must load the ledger, change it and save it as a
// whole. A failed write is only logged: the move it records has already happened and is not
// undone.
void save_ledger(const MemoryStore& store, const Ledger& ledger) {
    json::Value v = json::Value::object();
    for (const auto& [id, ms] : ledger) v.set(id, ms);
    auto r = persistence_json::write_file_atomic_locked(ledger_path(store), json::to_string(v));
    if (!r) err(fmt::format("[QVZ·隔离区] 隔离记录写入失败: {}\n", r.error().display()));
}

// Linear search that returns a borrowed pointer. It stays valid only while the list, which holds
// the owning pointers, is alive; null means the id is not in the list.
template <class List>
const Memory* find_in(const List& list, const std::string& id) {
    for (const auto& mp : list)
        if (mp->id == id) return mp.get();
    return nullptr;
}

std::string fixed2(float f) { return fmt::format("{:.2f}", f); }

// --- applying the action -------------------------------------------------

void apply_action(MemoryStore& store, const RegulatorAction& a) {
    switch (a.kind) {
        case ActionKind::NoAction: return;
        case ActionKind::DecayRate: {
            float old = 0.0f;
            {
                // The old value is read and the new one stored under a single write lock, and the
                // scope ends before the logging and the audit event.
                auto g = sync::rwlock_write_or_recover(store.retrieval_weights.lock);
                old = store.retrieval_weights.value.decay_rate;
                store.retrieval_weights.value.decay_rate = a.new_rate;
            }
            err(fmt::format("[QVZ·调节] 衰减速率已调整: {:.2f} → {:.2f}（{}）\n", old, a.new_rate, a.reason));
            audit(store, "decay_rate_changed", fmt::format("衰减速率 {:.2f} → {:.2f}", old, a.new_rate), a.reason);
            return;
        }
        case ActionKind::SynthesisThreshold: {
            const uint64_t requested = a.new_min_cluster;
            const uint64_t old = store.synthesis_min_cluster;
            // Keeps the cluster size within 2 to 10: a request of 1 becomes 2, 14 becomes 10, and
            // 5 passes unchanged without the correction line.
            const uint64_t clamped = std::clamp<uint64_t>(requested, 2, 10);
            if (clamped != requested)
                err(fmt::format("[QVZ·调节] 合成最小聚类越界 {} 已修正为 {}（防御性下限）\n", requested, clamped));
            bool enabled = true;
            {
                // The flag is copied out so that the regulator lock is already released when the
                // consolidation parameters are locked below.
                auto g = sync::rwlock_read_or_recover(store.regulator.lock);
                enabled = store.regulator.value.synthesis_enabled;
            }
            // With synthesis switched off the cluster size is the switch
            // itself; a suggestion must not turn synthesis back on.
            if (enabled) {
                // The size lives in two places, the store's own field and the consolidation
                // parameters, and both must be set together. The similarity is copied along so
                // that the parameters match the store's current settings as a pair.
                store.synthesis_min_cluster = clamped;
                auto g = sync::rwlock_write_or_recover(store.consolidation_params.lock);
                store.consolidation_params.value.min_cluster_size = clamped;
                store.consolidation_params.value.similarity = store.synthesis_similarity;
            }
            err(fmt::format("[QVZ·调节] 合成最小聚类已调整: {} → {}（{}）\n", old, requested, a.reason));
            audit(store, "synthesis_threshold_changed", fmt::format("合成最小聚类 {} → {}", old, requested), a.reason);
            return;
        }
        // This case and the next leave a log line and an audit event and change no store state;
        // the comprehensive rebalance at the end works the same way.
        case ActionKind::Reencoding:
            err(fmt::format("[QVZ·调节] 建议重新编码: {}\n", a.reason));
            audit(store, "reencoding_suggested", "建议重新编码以恢复洛书几何约束", a.reason);
            return;
        case ActionKind::RetrievalWeights:
            err(fmt::format("[QVZ·调节] 建议调整检索权重: {}\n", a.reason));
            audit(store, "retrieval_weights_adjusted", "调整检索权重以平衡八卦分布", a.reason);
            return;
        case ActionKind::InformationGainThreshold: {
            float old = 0.0f;
            {
                auto g = sync::rwlock_read_or_recover(store.regulator.lock);
                old = store.regulator.value.info_gain_threshold;
            }
            {
                // Later decisions see this threshold, since the regulator state is handed to the
                // decision function on the next due cycle.
                auto g = sync::rwlock_write_or_recover(store.regulator.lock);
                store.regulator.value.info_gain_threshold = a.new_threshold;
            }
            err(fmt::format("[QVZ·调节] 信息增量阈值已调整: {:.4f} → {:.4f}，原因: {}\n", old, a.new_threshold, a.reason));
            audit(store, "regulation_applied", fmt::format("信息增量阈值 {:.4f} → {:.4f}", old, a.new_threshold),
                  a.reason);
            return;
        }
        case ActionKind::ComprehensiveRebalance:
            err(fmt::format("[QVZ·调节] 综合再平衡建议（耦合指数 {:.2f}）: {}\n", a.coupling, a.reason));
            audit(store, "comprehensive_rebalance", fmt::format("综合再平衡建议（耦合指数 {:.2f}）", a.coupling),
                  a.reason);
            return;
    }
}

}  // namespace

// These names go into the exploration log's payload and, for actions without a number, into the
// heartbeat, so changing one changes recorded data as well as display.
std::string logged_action_name(const RegulatorAction& a) {
    switch (a.kind) {
        case ActionKind::NoAction: return "no_action";
        case ActionKind::DecayRate: return "adjust_decay_rate";
        case ActionKind::SynthesisThreshold: return "adjust_synthesis_threshold";
        case ActionKind::Reencoding: return "suggest_reencoding";
        case ActionKind::RetrievalWeights: return "adjust_retrieval_weights";
        case ActionKind::InformationGainThreshold: return "adjust_information_gain_threshold";
        case ActionKind::ComprehensiveRebalance: return "suggest_comprehensive_rebalance";
    }
    // Reached only if the kind holds a value outside the enumeration; such a value is reported as
    // no action.
    return "no_action";
}

// Adds the new value for the three actions that carry one, with two decimals for the decay rate
// and four for the information gain threshold: a rate of 0.9 gives "adjust_decay_rate → 0.90". The
// other kinds fall back to the bare name.
std::string heartbeat_text(const RegulatorAction& a) {
    switch (a.kind) {
        case ActionKind::DecayRate: return fmt::format("adjust_decay_rate → {}", fixed2(a.new_rate));
        case ActionKind::SynthesisThreshold: return fmt::format("adjust_synthesis_threshold → {}", a.new_min_cluster);
        case ActionKind::InformationGainThreshold:
            return fmt::format("adjust_information_gain_threshold → {:.4f}", a.new_threshold);
        default: return logged_action_name(a);
    }
}

// --- quarantine and feedback loop ---------------------------------------

namespace {

// Moves one memory of the active store into the quarantine area: archived
// first, then deleted, so that a failure in between leaves it live (and
// archived twice at worst, which the archive's id check absorbs). The
// failing step's log line is the caller's.
struct QuarantineFailure {
    bool archived = false;  // the deletion failed
    std::string error;
};
// An empty result means the memory has left the active store. A failed withdrawal of derived
// memories is logged but does not count as a failure, because the move itself is complete by then
// and reporting one would make the caller treat the memory as still live.
std::optional<QuarantineFailure> move_to_quarantine(MemoryStore& store, const Memory& m) {
    if (auto r = persistence_json::append_to_archive(*store.persistence, {m}); !r)
        return QuarantineFailure{false, r.error().display()};
    if (auto d = memory_store::delete_memory(store, m.id); !d) return QuarantineFailure{true, d.error().display()};
    // What quotes it goes too: the area keeps the text out of every answer,
    // a product of it would not.
    if (auto w = memory_store::withdraw_derived(store, {m.id}, "来源记忆已被隔离，撤回引用其内容的派生记忆"); !w)
        err(fmt::format("[QVZ·隔离区] 撤回派生记忆失败（下个合成周期重试）: {}\n", w.error().display()));
    return std::nullopt;
}

}  // namespace

// Works from the ids marked in the synthesis journal and handles each one separately, so one
// failure does not stop the rest. With three ids of which one is no longer active, one fails and
// one moves, the counters end at one quarantined and one failed, and two journal entries are gone.
void quarantine_low_quality_synthesis(MemoryStore& store, uint64_t now_ms) {
    const std::vector<std::string> ids = regulation_hooks::low_quality_ids(store);
    if (ids.empty()) return;
    err(fmt::format("[QVZ·清理] 发现 {} 条低质量合成记忆，开始隔离...\n", ids.size()));
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return;
    const auto list = **snap;  // a copy of the pointers: deletions below replace the snapshot
    size_t quarantined = 0, failures = 0;
    std::vector<std::string> affected;
    Ledger ledger = load_ledger(store);
    for (const std::string& id : ids) {
        const Memory* m = find_in(list, id);
        if (!m) {
            // The memory is already gone from the active store, so its journal entry is dropped;
            // otherwise the same id would come up again in each cycle.
            regulation_hooks::journal_remove_entry(store, id);
            continue;
        }
        // Archived but still live is a failure too: the flag stays so that
        // the next cycle moves it again (the archive copy is replaced).
        if (auto f = move_to_quarantine(store, *m)) {
            ++failures;
            err(f->archived ? fmt::format("[QVZ·隔离区] 归档后从活跃库删除 {} 失败: {}\n", id, f->error)
                            : fmt::format("[QVZ·清理] 隔离低质量合成记忆 {} 失败: {}\n", id, f->error));
            continue;
        }
        // The journal entry goes only after the move succeeded, because it is what brings a failed
        // id back in the next cycle.
        regulation_hooks::journal_remove_entry(store, id);
        ++quarantined;
        affected.push_back(id);
        // Starts the retention window for this id; moving the same id again later overwrites the
        // time and starts the window anew.
        ledger[id] = now_ms;
    }
    // Without a move the ledger is unchanged and no cached result is stale, so the save, the
    // invalidation and the audit event are all skipped.
    if (quarantined == 0) return;
    save_ledger(store, ledger);
    memory_store::invalidate_derived_caches(store.cache);
    audit(store, "memory_isolated", fmt::format("隔离 {} 条低质量合成记忆", quarantined),
          "SynthesisJournal 标记为低质量，移入隔离区观察（三阶段渐进式淘汰）", affected);
    err(fmt::format("[QVZ·清理] 隔离完成: {} 条低质量合成记忆已移入隔离区，{} 条失败\n", quarantined, failures));
    err(fmt::format("[QVZ·调节] 调节过程中隔离了 {} 条低质量合成记忆\n", quarantined));
}

// Moves the memories of each confirmed assessment and marks an assessment handled only once none
// of its ids failed. If an assessment names two memories and the second fails, the first stays
// moved and the assessment stays open; the next pass finds the first one gone, skips it and
// retries the second.
void quarantine_confirmed_isolations(MemoryStore& store, uint64_t now_ms) {
    const std::vector<regulation_hooks::ConfirmedIsolation> confirmed = regulation_hooks::unhandled_isolations(store);
    if (confirmed.empty()) return;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return;
    const auto list = **snap;  // a copy of the pointers: deletions below replace the snapshot
    Ledger ledger = load_ledger(store);
    bool ledger_changed = false;
    // The moved list also catches an id named by two assessments: the copied pointer list still
    // contains it after the deletion, so without this check it would be archived and deleted a
    // second time.
    std::vector<std::string> moved, handled;
    for (const auto& c : confirmed) {
        bool complete = true;
        for (const std::string& id : c.memory_ids) {
            const Memory* m = find_in(list, id);
            // Gone from the active store (forgotten, or moved by an earlier
            // pass that stopped before its marking): nothing left to do.
            if (!m || std::find(moved.begin(), moved.end(), id) != moved.end()) continue;
            if (auto f = move_to_quarantine(store, *m)) {
                complete = false;
                err(fmt::format("[QVZ·隔离区] 隔离用户确认的记忆 {} 失败（下个周期重试）: {}\n", id, f->error));
                continue;
            }
            moved.push_back(id);
            // Synthesized memories go the way of an automatic quarantine,
            // evicted once their window has passed; any other memory stays
            // in the area until an override or an unarchive brings it back:
            // isolating is not deleting.
            if (m->memory_type == memory_types::MemoryType::Synthesis) {
                regulation_hooks::journal_remove_entry(store, id);
                ledger[id] = now_ms;
                ledger_changed = true;
            }
        }
        // An assessment whose ids are all gone already counts as complete too, which closes it
        // instead of revisiting it in each pass.
        if (complete) handled.push_back(c.assessment_id);
    }
    if (ledger_changed) save_ledger(store, ledger);
    if (!moved.empty()) {
        memory_store::invalidate_derived_caches(store.cache);
        audit(store, "memory_isolated", fmt::format("隔离 {} 条用户确认的记忆", moved.size()),
              "用户经影响评估与二次确认请求隔离，移入隔离区（可通过 quarantine_override 反馈恢复）", moved);
        err(fmt::format("[QVZ·隔离区] 用户确认的隔离：{} 条记忆已移入隔离区\n", moved.size()));
    }
    // Marking comes last, so a pass that stops earlier leaves the assessments open and they are
    // taken up again.
    if (!handled.empty()) regulation_hooks::mark_isolations_handled(store, handled);
}

// Permanently removes archived memories whose ledger time is older than the retention period.
// Archived memories without a ledger entry, such as isolated ones that are not syntheses, are not
// touched.
void evict_expired_quarantine(MemoryStore& store, uint64_t now_ms) {
    auto archived = persistence_json::load_archive(*store.persistence);
    if (!archived || archived->empty()) return;
    Ledger ledger = load_ledger(store);
    if (ledger.empty()) return;
    std::set<std::string> present;
    std::vector<std::string> evicted;
    for (const Memory& m : *archived) {
        present.insert(m.id);
        auto it = ledger.find(m.id);
        // The first comparison protects the unsigned subtraction: with a clock set back to before
        // the recorded time, the difference would wrap to a huge number and evict at once. The age
        // must exceed the period, so a memory exactly that old stays for another cycle.
        if (it != ledger.end() && now_ms > it->second && now_ms - it->second > kQuarantineRetentionMs)
            evicted.push_back(m.id);
    }
    // Ids that left the area by other means (restored, purged) need no record.
    const size_t before = ledger.size();
    // Ids about to be evicted are still in the present set here, so they survive this pruning and
    // are erased only after the archive has been rewritten.
    std::erase_if(ledger, [&present](const auto& kv) { return !present.contains(kv.first); });
    if (evicted.empty()) {
        if (ledger.size() != before) save_ledger(store, ledger);
        return;
    }
    // The archive is rewritten before the ledger. On failure the ledger file keeps its entries, so
    // the same ids are found expired again in the next cycle.
    if (auto r = regulation_hooks::replace_archive(*store.persistence, {evicted.begin(), evicted.end()}); !r) return;
    for (const std::string& id : evicted) ledger.erase(id);
    save_ledger(store, ledger);
    memory_store::invalidate_derived_caches(store.cache);
    audit(store, "memory_deleted", fmt::format("隔离区淘汰 {} 条过期低质量合成记忆", evicted.size()),
          "隔离保留期（15 分钟）届满，永久删除", evicted);
    err(fmt::format("[QVZ·清理] 隔离区淘汰: {} 条低质量合成记忆已永久删除\n", evicted.size()));
    err(fmt::format("[QVZ·调节] 隔离区淘汰了 {} 条过期低质量记忆\n", evicted.size()));
}

// Brings back memories that users reported as wrongly quarantined. Each is saved to the active
// store before the archive is rewritten, so a stop in between leaves it in both places rather than
// in neither. Early returns leave the overrides unprocessed, and the next cycle tries again.
void restore_quarantine_overrides(MemoryStore& store) {
    auto pairs = regulation_hooks::quarantine_overrides(store);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.memory_id != b.memory_id ? a.memory_id < b.memory_id : a.id < b.id;
    });
    // Removes repeated pairs, which the sort has placed side by side. The pairs (m1, f1), (m1, f1)
    // and (m1, f2) become two: both feedback ids are kept for marking, while the set below reduces
    // them to the single memory m1.
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const auto& a, const auto& b) { return a.memory_id == b.memory_id && a.id == b.id; }),
                pairs.end());
    if (pairs.empty()) return;
    std::set<std::string> wanted;
    for (const auto& p : pairs) wanted.insert(p.memory_id);
    auto archived = persistence_json::load_archive(*store.persistence);
    if (!archived || archived->empty()) return;
    memory_store::MemoryStoreOps ops(store);
    std::vector<std::string> restored;
    const datetime::DateTime now = datetime::now_utc();
    for (const Memory& m : *archived) {
        if (!wanted.contains(m.id)) continue;
        Memory copy = m;
        // The copy is stamped with the time of the restore, one value for the whole batch, so the
        // time spent in quarantine does not count as time without access.
        copy.last_accessed = now;
        if (auto r = ops.save_memory(copy); !r) {
            err(fmt::format("[QVZ·反馈] 隔离恢复失败: {}\n", r.error().display()));
            return;
        }
        restored.push_back(m.id);
        err(fmt::format("[QVZ·恢复] 用户反馈驱动：记忆 {} 已从隔离区恢复到活跃存储\n", short_id(m.id)));
    }
    if (restored.empty()) return;
    if (auto r = regulation_hooks::replace_archive(*store.persistence, {restored.begin(), restored.end()}); !r) {
        err(fmt::format("[QVZ·反馈] 隔离恢复失败: {}\n", r.error().display()));
        return;
    }
    Ledger ledger = load_ledger(store);
    size_t dropped = 0;
    // Restored ids lose their quarantine time, and the file is written only if at least one had an
    // entry; user-isolated memories that are not syntheses never received one here.
    for (const std::string& id : restored) dropped += ledger.erase(id);
    if (dropped) save_ledger(store, ledger);
    memory_store::invalidate_derived_caches(store.cache);
    audit(store, "feedback_processed", fmt::format("用户反馈驱动恢复 {} 条被隔离记忆", restored.size()),
          "用户标记被误隔离的记忆，系统恢复到活跃存储", restored);
    err(fmt::format("[QVZ·反馈] 用户反馈回路：恢复了 {} 条被误隔离的记忆\n", restored.size()));
    std::vector<std::string> done;
    for (const auto& p : pairs) done.push_back(p.id);
    regulation_hooks::mark_overrides_processed(store, done);
}

// Marks syntheses that users have repeatedly rejected. The result is false only when the memories
// could not be loaded, in which case the caller skips the opposite step; having nothing to flag
// still counts as success.
bool flag_negative_feedback_synthesis(MemoryStore& store) {
    if (regulation_hooks::feedback_stats(store).negative_count == 0) return true;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return false;
    std::vector<std::string> flagged;
    for (const auto& mp : **snap) {
        if (mp->memory_type != memory_types::MemoryType::Synthesis) continue;
        const uint64_t neg = regulation_hooks::count_negative(store, mp->id);
        const uint64_t pos = regulation_hooks::count_positive_synthesis(store, mp->id);
        // Needs at least two negative votes and more negative than positive ones: 2 against 1
        // flags the memory, while 1 against 0 and 3 against 3 do not.
        if (neg < 2 || pos >= neg) continue;
        err(fmt::format("[QVZ·反馈] 用户负面反馈触发：合成记忆 {} 将被标记为低质量\n", short_id(mp->id)));
        regulation_hooks::journal_set_low_quality(store, mp->id, true);
        flagged.push_back(mp->id);
    }
    if (!flagged.empty())
        audit(store, "feedback_processed", fmt::format("用户负面反馈标记 {} 条合成记忆为低质量", flagged.size()),
              "用户多次负面反馈，主动标记低质量以触发隔离", flagged);
    return true;
}

void unflag_positive_feedback_synthesis(MemoryStore& store) {
    // Only a flag can be lifted: with none in the journal, the walk over
    // every memory (most of the cycle's time under the store's lock at a
    // million memories) would find nothing.
    const auto flagged = regulation_hooks::journal_entries(store);
    if (std::none_of(flagged.begin(), flagged.end(), [](const auto& e) { return e.low_quality; })) return;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return;
    for (const auto& mp : **snap) {
        if (mp->memory_type != memory_types::MemoryType::Synthesis) continue;
        if (regulation_hooks::count_positive_synthesis(store, mp->id) < 2) continue;
        // The journal is read again for each memory that reaches this point, because the loop
        // itself changes flags, and only an entry that is still flagged is logged and cleared.
        const auto entries = regulation_hooks::journal_entries(store);
        const bool is_flagged = std::any_of(entries.begin(), entries.end(), [&mp](const auto& e) {
            return e.synthesis_id == mp->id && e.low_quality;
        });
        if (!is_flagged) continue;
        err(fmt::format("[QVZ·反馈] 用户正面反馈保护：合成记忆 {} 的低质量标记已撤销\n", short_id(mp->id)));
        regulation_hooks::journal_set_low_quality(store, mp->id, false);
    }
}

// The order matters. Memories quarantined in this pass carry the same time as the eviction check,
// so they cannot expire in it. Feedback flags are set after the quarantine step, so a newly
// flagged synthesis stays live at least until the next cycle.
void run_quarantine_loop(MemoryStore& store, uint64_t now_ms) {
    quarantine_low_quality_synthesis(store, now_ms);
    quarantine_confirmed_isolations(store, now_ms);
    evict_expired_quarantine(store, now_ms);
    restore_quarantine_overrides(store);
    if (flag_negative_feedback_synthesis(store)) unflag_positive_feedback_synthesis(store);
}

// --- the cycle -------------------------------------------------------------

StoreScan scan_memories(const memory_store::MemoryList& memories, const datetime::DateTime& now) {
    // Collects all figures in one walk, so a large store is not traversed once per figure. Expired
    // and active split the whole list between them, while syntheses are counted whether expired or
    // not.
    StoreScan out;
    std::vector<luoshu_encoder::LuoshuVector> vectors;
    for (const auto& mp : memories) {
        if (memory_types::is_expired_at(*mp, now))
            ++out.expired;
        else
            ++out.active;
        if (mp->memory_type == memory_types::MemoryType::Synthesis) ++out.synthesized;
        // The bound keeps an index outside 0 to 7 from writing past the histogram; memories with
        // such an index or none at all are still in the other counts.
        if (mp->bagua_index && *mp->bagua_index < 8) ++out.histogram[*mp->bagua_index];
        if (mp->luoshu_vector) vectors.push_back(*mp->luoshu_vector);
    }
    // Only memories that carry a vector enter the average: with three memories and two vectors it
    // is taken over two. With no vector the deviation is zero, and the average function is not
    // called on an empty list.
    out.avg_deviation = vectors.empty() ? 0.0f : luoshu_encoder::average_luoshu_deviation(vectors);
    return out;
}

// With an interval of 60000 and a last decision at 100000, a call at 130000 is not due, one at
// 160000 is, and so is one at 90000, where the clock went back. A frozen or switched-off regulator
// is not due whatever the time.
bool regulation_due(MemoryStore& store) {
    const uint64_t now_ms = datetime::now_unix_millis_u64();
    auto g = sync::rwlock_read_or_recover(store.regulator.lock);
    const auto& r = store.regulator.value;
    if (!r.auto_regulate || r.is_frozen) return false;
    // A clock set back before the last decision counts as the interval
    // having passed; otherwise regulation would stop until it caught up.
    return !(now_ms >= r.last_regulation_ms && now_ms - r.last_regulation_ms < r.regulation_interval_ms);
}

// Returns nothing when the cycle was skipped or the memories could not be loaded. A cycle that ran
// and decided to change nothing still returns an action, of kind NoAction, so callers must not
// confuse the two. The scan may be passed in to save the walk; null makes the function do its own.
std::optional<RegulatorAction> run_self_regulation(MemoryStore& store, const StoreScan* given) {
    const uint64_t now_ms = datetime::now_unix_millis_u64();
    if (!regulation_due(store)) {
        // A user's confirmed isolation is no regulation decision: it acts at
        // the next tick, not after the regulator's own interval (nor only
        // while it regulates), so that nothing quotes the text meanwhile.
        quarantine_confirmed_isolations(store, now_ms);
        return std::nullopt;
    }
    // Declared outside the block because the pointer set below refers to it for the rest of the
    // function.
    StoreScan scanned;
    if (!given) {
        auto snap = memory_store::load_cached(store.cache, *store.persistence);
        if (!snap) return std::nullopt;
        scanned = scan_memories(**snap, datetime::now_utc());
        given = &scanned;
    }
    const StoreScan& scan = *given;
    const float avg_dev = scan.avg_deviation;
    const auto metrics = luoshu_encoder::build_dao_metrics(memory_store::dao_counter_values(store), scan.active,
                                                           scan.synthesized, scan.expired, avg_dev, scan.histogram);
    const auto counts = regulation_hooks::journal_counts(store);
    const float frequency = health_report::journal_stats(regulation_hooks::journal_entries(store),
                                                         counts.total_synthesis, counts.low_quality_count)
                                .synthesis_rate_per_minute;

    // The event count and the frozen flag are noted before the decision, since comparing them
    // afterwards is how new events and a new freeze are recognised.
    size_t n_before = 0;
    bool was_frozen = false;
    {
        auto g = sync::rwlock_read_or_recover(store.regulator.lock);
        n_before = store.regulator.value.catastrophic_events.size();
        was_frozen = store.regulator.value.is_frozen;
    }

    const bool ml = store.encoder && store.encoder->status_snapshot().mode == "ml";
    const auto started = std::chrono::steady_clock::now();
    RegulatorAction action;
    {
        // Both locks must be released before the action is applied, because applying it takes the
        // same regulator and weight locks again, some of them for writing.
        auto g = sync::rwlock_write_or_recover(store.regulator.lock);
        auto dg = sync::rwlock_read_or_recover(store.retrieval_weights.lock);
        action = dao_regulator::diagnose_and_decide(store.regulator.value, metrics.dao_isomorphism_score,
                                                    metrics.bagua_entropy, metrics.synthesis_ratio, avg_dev,
                                                    frequency, store.retrieval_weights.value.decay_rate,
                                                    store.synthesis_min_cluster, ml);
    }
    // The clock was started before the locks were taken, so the latency includes waiting for them
    // but not applying the action.
    const uint64_t latency_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    {
        json::Value payload = json::Value::object();
        payload.set("dao_score", health_report::num(metrics.dao_isomorphism_score));
        payload.set("bagua_entropy", health_report::num(metrics.bagua_entropy));
        payload.set("synthesis_ratio", health_report::num(metrics.synthesis_ratio));
        payload.set("avg_deviation", health_report::num(avg_dev));
        payload.set("action", logged_action_name(action));
        auto g = sync::rwlock_read_or_recover(store.exploration_log.lock);
        if (store.exploration_log.value)
            store.exploration_log.value->log_regulate(payload, latency_ms, avg_dev, metrics.synthesis_ratio);
    }

    apply_action(store, action);

    std::vector<dao_regulator::CatastrophicEvent> fresh;
    bool frozen_now = false;
    {
        auto g = sync::rwlock_read_or_recover(store.regulator.lock);
        const auto& ev = store.regulator.value.catastrophic_events;
        // Events are appended, so those past the old count are new: with 2 before and 4 now, the
        // last two are audited. If the list has not grown, nothing is copied. Copying lets the
        // audit calls run without the regulator lock.
        if (ev.size() > n_before) fresh.assign(ev.begin() + static_cast<ptrdiff_t>(n_before), ev.end());
        frozen_now = store.regulator.value.is_frozen;
    }
    for (const auto& e : fresh)
        audit(store, e.last_action_before_crash == "chronic_degradation" ? "chronic_degradation" : "catastrophic_event",
              fmt::format("[{}] {}", e.severity, e.diagnosis),
              fmt::format("健康评分 {:.2f} → {:.2f}（下降 {:.2f}）", e.health_before, e.health_after, e.drop_magnitude));
    // Audited only on the change from running to frozen. A regulator that is already frozen does
    // not get this far, because such a cycle is not due.
    if (!was_frozen && frozen_now)
        audit(store, "regulator_frozen", "调节器已冻结（连续无效调节达到阈值）",
              "防止振荡/漂移进一步恶化，暂停自动调节等待人工介入");

    run_quarantine_loop(store, now_ms);

    {
        auto g = sync::rwlock_write_or_recover(store.regulator_heartbeat.lock);
        auto& hb = store.regulator_heartbeat.value;
        // Takes the time afresh, so the heartbeat shows when the pass finished, not when it began.
        hb.last_run_ms = datetime::now_unix_millis_u64();
        // The counter stops at its maximum instead of wrapping to zero.
        if (hb.run_count < UINT64_MAX) ++hb.run_count;
        hb.last_action = heartbeat_text(action);
        hb.last_reason = action.kind == ActionKind::NoAction ? std::nullopt : std::optional<std::string>(action.reason);
    }
    return action;
}

// Releases a frozen regulator and reports its state before and after. On one that is not frozen it
// changes nothing and writes no audit event, so repeated calls are harmless.
UnfreezeOutcome unfreeze(MemoryStore& store) {
    UnfreezeOutcome out;
    {
        auto g = sync::rwlock_read_or_recover(store.regulator.lock);
        out.was_frozen = store.regulator.value.is_frozen;
    }
    if (out.was_frozen) {
        {
            auto g = sync::rwlock_write_or_recover(store.regulator.lock);
            auto& r = store.regulator.value;
            // Checked again under the write lock, because the state may have changed since the
            // read lock was released; the reset is then not applied twice.
            if (r.is_frozen) {
                r.is_frozen = false;
                // Clearing the streak and the last stability action gives the regulator a fresh
                // start instead of carrying over the count from before the freeze. The zero time
                // makes the interval count as long past, so the next check finds regulation due if
                // it is switched on.
                r.consecutive_ineffective = 0;
                r.last_stability_action.reset();
                r.last_regulation_ms = 0;
                err("[QVZ·调节] 冻结已手动解除，调节器恢复正常运行\n");
            }
        }
        audit(store, "regulator_unfrozen", "调节器已手动解冻", "用户通过 /v1/regulator/unfreeze 端点手动恢复自动调节");
    }
    auto g = sync::rwlock_read_or_recover(store.regulator.lock);
    // Read again rather than assumed false, so the reply shows the state as it is at the end of
    // the call.
    out.is_frozen = store.regulator.value.is_frozen;
    return out;
}

}  // namespace qvz::regulation_cycle
