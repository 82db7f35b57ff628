/*
 * Opens the store on its data directory and runs the operations that save, change, delete, list
 * and count its memories. Reads work on a shared snapshot from the cache; a change is written
 * through the persistence layer first and then carried into the snapshot, the candidate index, the
 * semantic sinks, the graph and the lifecycle table, or the derived caches are dropped. Reads
 * queue their side effects, which are applied later in batches. Each piece of side state has its
 * own lock, held briefly and mostly one at a time. The state files are checked against the restore
 * mark before they are overwritten.
 */
#include "store/memory_store.hpp"
#include "store/assoc_frequency_key.hpp"
#include "store/memory_write.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "engine/luoshu_encoder.hpp"
#include "base/env.hpp"
#include "platform/files.hpp"
#include "base/text.hpp"
#include "store/persistence/archive.hpp"

namespace qvz::memory_store {

namespace fs = std::filesystem;
using persistence_json::JsonWriteGuard;

// The notice that `open` prints to standard error. It is a raw string, so each space and line
// break of the source is printed as it stands and reindenting it would break the frame. It ends
// without a line break; `open` adds one.
const std::string_view kPrivacyBanner = R"qvz(╔══════════════════════════════════════════════════════════════╗
║              QVZ 隐私清单 — 您的数据，您的规则              ║
╠══════════════════════════════════════════════════════════════╣
║                                                            ║
║  QVZ 是本地优先的记忆系统，坚守以下隐私承诺：               ║
║                                                            ║
║  1. 数据主权：所有数据存储在您的本地设备上，不会上传       ║
║     到任何外部服务器。您拥有完全的数据所有权。             ║
║                                                            ║
║  2. 隐式反馈机制：为优化记忆检索质量，系统会观察您的       ║
║     自然交互行为（如点击、复制、重复查询），推断内容       ║
║     的相关性。这类似于搜索引擎根据点击优化排序。           ║
║     - 收集范围：仅限您与 QVZ 的交互行为                   ║
║     - 数据去向：仅存储在本地，绝不外传                     ║
║     - 目的：提高记忆检索的准确性和相关性                   ║
║                                                            ║
║  3. 您的控制权：                                          ║
║     - 随时可关闭隐式反馈：set_implicit_feedback_enabled    ║
║     - 随时可查看隐私清单：privacy_manifest()               ║
║     - 随时可查询被记录的数据：stats()                      ║
║                                                            ║
║  4. 透明度承诺：所有数据处理逻辑均在源代码中可见。        ║
║                                                            ║
║  如果您对隐私有任何疑问，请查阅源代码或联系维护者。       ║
║                                                            ║
║  道枢映射：离卦·火 (☲) — 明也，日月丽乎天，               ║
║  百谷草木丽乎土。重明以丽乎正，乃化成天下。               ║
╚══════════════════════════════════════════════════════════════╝)qvz";

// Adds nothing to `line`, so the caller must bring the line break. The result of the write is
// ignored: a closed or full standard error does not make a store operation fail.
void write_stderr(const std::string& line) {
    // One write per line, so that lines of concurrent threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

namespace {

// One mutex guards both sinks below. It and they are function-local statics, built on first use,
// so a sink can be installed from another file's static initialiser without depending on the order
// of initialisation.
std::mutex& semantic_sink_mutex() {
    static std::mutex m;
    return m;
}
// Must be touched only with semantic_sink_mutex held. It starts out empty, and
// enqueue_semantic_update then drops its texts.
SemanticUpdateSink& semantic_sink() {
    static SemanticUpdateSink sink;
    return sink;
}
SemanticRemovalSink& semantic_removal_sink() {
    static SemanticRemovalSink sink;
    return sink;
}


// The order matters: a name's position is the index handed to the field callback in
// assoc_frequency_from_json_text and also its bit in the mask of required fields. Moving a name
// means moving its switch case.
constexpr std::array<std::string_view, 3> kAssocFields = {"hit_counts", "total_queries", "version"};

}  // namespace

// ---------------------------------------------------------------------------
// Association frequency table

json::Result<AssocFrequency> assoc_frequency_from_json_text(std::string_view text) {
    // Parses the text and then fills a local table field by field. The first error ends the
    // reading and is returned in place of the table, so a caller never gets a half-filled one.
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    AssocFrequency t;
    // One value that is not a u32 rejects the whole map, and with it the table. Should a key come
    // twice, the later count replaces the earlier one; they are not added up.
    auto read_counts = [&](const json::Value& fv) -> std::optional<json::Error> {
        const json::Object* obj = fv.if_object();
        if (!obj) return json::invalid_type(fv, "a map");
        for (const json::Member& e : *obj) {
            auto n = json::read_u32(e.value);
            if (!n) return n.error();
            t.hit_counts.insert_or_assign(e.key, *n);
        }
        return std::nullopt;
    };
    // All three fields are required.
    auto err = json::read_fields(*v, "struct AssocFrequency", kAssocFields, 0b111,
                                 [&](size_t index, const json::Value& fv) -> std::optional<json::Error> {
                                     // Follows kAssocFields: 0 is `hit_counts`, 1 is
                                     // `total_queries`, and what remains, 2, is `version`.
                                     switch (index) {
                                         case 0: return read_counts(fv);
                                         case 1: return json::assign(json::read_u64(fv), t.total_queries);
                                         default: return json::assign(json::read_u32(fv), t.version);
                                     }
                                 });
    if (err) return std::unexpected(*err);
    return t;
}

// Never fails: a missing or irregular file, broken UTF-8, blank text and malformed JSON each give
// the default table, with no message. Counts are lost in these cases, but the store still opens.
// reload_state_files relies on the same behaviour after a restore.
AssocFrequency load_assoc_frequency(const fs::path& data_dir) {
    auto text = platform::read_file(data_dir / "assoc_frequency.json", platform::FileKind::Regular);
    if (!text || !text::is_valid_utf8(*text) || text::is_blank(*text)) return AssocFrequency{};
    auto t = assoc_frequency_from_json_text(*text);
    if (!t) return AssocFrequency{};
    // An older file keyed the counts by the memory texts themselves.
    convert_legacy_frequency_keys(*t);
    // The move is spelled out because `*t` is the value inside the result and not a local of its
    // own; returning it plainly would copy the whole count map.
    return std::move(*t);
}

// ---------------------------------------------------------------------------
// Opening

float similarity_threshold_from_env() {
    // Blanks around the number are tolerated. A value that is no number or lies outside 0.0 to 1.0
    // is reported through `warn`, and the default 0.5 is used.
    env::NumberRules rules;
    rules.trim = true;
    rules.warn = [](const env::Refused& r) {
        return fmt::format("[QVZ·写入去重] ⚠ 环境变量 QVZ_SIMILARITY_THRESHOLD={} 非法（需 0.0~1.0），已回退默认 {:.3f}\n",
                           r.raw, 0.5);
    };
    const float v = env::f32_setting("QVZ_SIMILARITY_THRESHOLD", 0.5f, 0.0f, 1.0f, rules);
    // Reports a real override only. A setting of 0.7 is logged, while an unset variable, a refused
    // value or an explicit 0.5 ends up at the default and stays silent here.
    if (std::fabs(v - 0.5f) > std::numeric_limits<float>::epsilon())
        write_stderr(fmt::format("[QVZ·写入去重] 相似度阈值被 QVZ_SIMILARITY_THRESHOLD 覆盖为 {:.3f}（默认 {:.3f}）\n",
                                 v, 0.5));
    return v;
}

// Differs from the similarity threshold in two rules: a blank variable means the default, and the
// upper bound is excluded. So 0.0 is accepted, while 1.0 is refused and gives 0.01.
float info_gain_threshold_from_env() {
    env::NumberRules rules;
    rules.trim = true;
    rules.blank_is_default = true;
    rules.max_exclusive = true;
    // `parsed` separates the two ways of being refused. For "1.5" the number was read and the
    // message names the range; for "abc" there is no number to show, so the parser's own error is
    // quoted.
    rules.warn = [](const env::Refused& r) {
        std::string reason = r.parsed ? fmt::format("值 {} 超出允许范围 [0.0, 1.0)",
                                                    text::display_f32(static_cast<float>(r.value)))
                                      : fmt::format("无法解析为数值: {}", r.parse_error);
        return fmt::format("[QVZ·调节] {} 配置无效（{}），已回退默认阈值 {:.4f}\n", r.name, reason, 0.01);
    };
    return env::f32_setting("QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD", 0.01f, 0.0f, 1.0f, rules);
}

// Builds a complete store before anyone else can see it, which is why the guarded values are
// assigned here without taking their locks. Any work that starts other threads on the store has to
// come after this function returns.
std::shared_ptr<MemoryStore> open(std::unique_ptr<JsonPersistence> persistence) {
    auto store = std::make_shared<MemoryStore>();
    // Copied out first: the next line moves `persistence` into the store and leaves the parameter
    // null.
    const fs::path dir = persistence->data_dir;
    store->persistence = std::move(persistence);
    // Looked at before the files are read: a restore between the two is
    // then seen at the first save.
    store->restore_seen = restore_mark::look(dir);
    store->memory_state.value = memory_state_machine::load_state(dir);
    store->assoc_frequency.value = load_assoc_frequency(dir);
    store->lifecycle.value = lifecycle::load_table(dir);

    std::string banner(kPrivacyBanner);
    banner += '\n';
    write_stderr(banner);

    store->similarity_threshold = similarity_threshold_from_env();
    store->encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    const float info_gain = info_gain_threshold_from_env();

    store->regulator.value = regulation_state::initial_regulator(info_gain);
    store->gc.value = regulation_state::initial_gc();
    store->audit.value = std::make_unique<AuditOps>();
    store->exploration_log.value = std::make_unique<ExplorationLog>();
    store->complexity_budget.value = complexity_budget::initial_budget();
    complexity_budget::evaluate(store->complexity_budget.value, 5);
    // Starts the interval of save_lifecycle_table at the opening, so an unforced save writes
    // nothing during the first minute.
    store->lifecycle_saved_at.value = Clock::now();
    return store;
}

// ---------------------------------------------------------------------------
// Locks

void warn_poisoned_lock(std::string_view kind) { sync::warn_poisoned_lock(kind); }

// Gives one object with a member per row of the lock statistics, named by the row's `op`, in the
// order of the snapshot. Times are in milliseconds.
json::Value lock_stats_json() {
    json::Value out = json::Value::object();
    for (const sync::LockStatsRow& row : sync::lock_stats_snapshot()) {
        json::Value r = json::Value::object();
        r.append("waits", json::Value(row.waits));
        r.append("wait_ms_total", json::Value(row.wait_ms_total));
        r.append("wait_ms_max", json::Value(row.wait_ms_max));
        r.append("timeouts", json::Value(row.timeouts));
        r.append("hold_ms_max", json::Value(row.hold_ms_max));
        out.append(row.op, std::move(r));
    }
    // The server's lock does not count its waiting writers; the member stays
    // for the readers of the report.
    out.append("write_waiters", json::Value(0));
    return out;
}

// ---------------------------------------------------------------------------
// Semantic index and audit trail

void install_semantic_update_sink(SemanticUpdateSink sink) {
    // Covers the replacement alone. A thread that copied the previous sink just before may still
    // call it after this returns, so whatever that sink refers to has to outlive such a call.
    std::lock_guard l(semantic_sink_mutex());
    semantic_sink() = std::move(sink);
}

// Hands the text of a memory to the installed sink. Blank text is not passed on, and without a
// sink the update is dropped, not queued for a later one.
void enqueue_semantic_update(const std::string& id, const std::string& text) {
    if (text::is_blank(text)) return;
    SemanticUpdateSink sink;
    {
        // The sink is copied under the mutex and called after its release. A slow sink then does
        // not hold up other threads, and a sink that installs another one does not deadlock on
        // this mutex.
        std::lock_guard l(semantic_sink_mutex());
        sink = semantic_sink();
    }
    if (sink) sink(id, text);
}

void install_semantic_removal_sink(SemanticRemovalSink sink) {
    std::lock_guard l(semantic_sink_mutex());
    semantic_removal_sink() = std::move(sink);
}

// The counterpart of enqueue_semantic_update for memories that leave the live store, with the same
// copy-then-call order. An empty list returns before the mutex is touched.
void drop_semantic_vectors(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    SemanticRemovalSink sink;
    {
        std::lock_guard l(semantic_sink_mutex());
        sink = semantic_removal_sink();
    }
    if (sink) sink(ids);
}

// Takes its arguments by value and builds the event before locking, so the write side of the audit
// lock is held for the recording alone. Without an audit object nothing is recorded.
void record_audit_event_owned(MemoryStore& store, std::string event_type, std::string description, std::string reason,
                              std::vector<std::string> affected_ids, std::map<std::string, std::string> metadata) {
    AuditEventInput event{std::move(event_type), std::move(description), std::move(reason), std::move(affected_ids),
                          std::move(metadata)};
    auto g = sync::rwlock_write_or_recover(store.audit.lock);
    if (store.audit.value) store.audit.value->record_event(event);
}

// No scope gives an empty map, while a scope gives both keys, with an empty string for a missing
// part. A caller with user "u1" and no session yields "u1" and "", so a reader of the trail can
// tell an unidentified caller from an internal action.
std::map<std::string, std::string> caller_metadata(const std::optional<CallerScope>& scope) {
    if (!scope) return {};
    return {{std::string(kCallerUserKey), scope->user_id.value_or("")},
            {std::string(kCallerSessionKey), scope->session_id.value_or("")}};
}

// Moves the queued events to the audit trail in their queued order and returns how many were taken
// from the queue.
size_t drain_pending_audit_events(MemoryStore& store) {
    std::vector<AuditEventInput> events;
    {
        // Swapping empties the queue in one short hold. The audit lock is taken after this one is
        // released, so the two are never nested here, and threads that queue events do not wait
        // for the recording.
        auto g = sync::mutex_lock_or_recover(store.pending_audit_events.lock);
        events.swap(store.pending_audit_events.value);
    }
    if (events.empty()) return 0;
    auto g = sync::rwlock_write_or_recover(store.audit.lock);
    if (store.audit.value)
        for (const AuditEventInput& e : events) store.audit.value->record_event(e);
    return events.size();
}

// ---------------------------------------------------------------------------
// Saving, updating, deleting

namespace {

constexpr const char* kCacheMissing = "内存缓存未初始化（refresh_cache_from_disk 未生效）";

// Sets what the cache believes about the files. flush_saved passes nullopt, meaning that no known
// state of the files matches the cache any more.
void record_signature(JsonPersistence& p, std::optional<uint64_t> sig) {
    std::unique_lock l(p.signature_mu);
    p.cache_signature = sig;
}

using persistence_json::begin_write;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

// Writes the memory to the journal without waiting for the disk. The returned ticket has to go to
// flush_saved before the memory may be reported as saved; save_memory does the two steps together.
StoreResult<persistence_json::SavedUnflushed> save_memory_unflushed(MemoryStore& store, const Memory& given,
                                                                   const Memory* replaces) {
    const auto start = Clock::now();
    auto saved = persistence_json::save_memory_unflushed(*store.persistence, given, replaces);
    // A failed save prints no timing; its error goes to the caller as usual.
    if (saved && env::is_present("QVZ_PROFILE_REMEMBER"))
        write_stderr(fmt::format("[QVZ·profiling] save_memory journal_write_ms={:.3f}\n", ms_since(start)));
    return saved;
}

// Second half of an unflushed write. No ticket means that nothing is waiting for the disk, which
// counts as success; with one, the journal is flushed up to it.
StoreResult<void> flush_saved(MemoryStore& store, std::optional<uint64_t> ticket) {
    if (!ticket) return {};
    JsonPersistence& p = *store.persistence;
    if (auto r = persistence_json::flush_journal(p, *ticket); !r) {
        // Whether the line reached the disk is unknown: let the next reader
        // and writer take the files' word for it.
        {
            // The block ends the hold on the cache before record_signature takes the signature
            // lock, so the two are not held together. Dropping the cache alone would not do: the
            // signature and the derived caches describe the same doubtful state and must go as
            // well.
            std::unique_lock cache_lock(p.cache_mu);
            p.cache.reset();
        }
        record_signature(p, std::nullopt);
        invalidate_derived_caches(store.cache);
        return r;
    }
    return {};
}

// Saves and flushes in one call. Success means that the journal flush has succeeded too, so use
// this where the caller has nothing to do between writing and flushing.
StoreResult<void> save_memory(MemoryStore& store, const Memory& given) {
    auto saved = save_memory_unflushed(store, given);
    if (!saved) return std::unexpected(saved.error());
    return flush_saved(store, saved->ticket);
}

namespace {

// When the view showed the files a change was built on, it takes the changed
// memory in place, as after a remember: reloading the whole store for one
// memory made every read after an update or correction slow. Otherwise
// another process wrote in between; false, and the caller invalidates.
// `indexed` is the memory as the view (and so the candidate index) holds it.
bool view_takes_change(MemoryStore& store, const Memory& indexed, const persistence_json::ChangedMemory& done) {
    // The signature before the write tells whether the view was current when the change was made,
    // and the one after it becomes the view's new mark. Both must come from the same write as
    // `done`.
    const persistence_json::WriteSignatures write{done.signature_before, done.signature_after};
    if (!view_follows_write(store.cache, write)) return false;
    // Needs the old form of the memory as well as the new one, since what is to be taken out of
    // the index was entered under the old text. Passing the file's version instead of `indexed`
    // could leave entries of an older text behind.
    candidate_index_replace(store.cache, indexed, done.after);
    commit_cached_memory(store.cache, done.after, write);
    return true;
}

// Walks the list from the front, so its cost grows with the store. The pointer is returned by
// value, and null means that this view does not hold the id, which says nothing about files
// written since.
MemoryPtr find_in_view(const MemoryList& list, std::string_view id) {
    for (const MemoryPtr& mp : list)
        if (mp->id == id) return mp;
    return nullptr;
}

}  // namespace

// Returns the memory as it was before the change, an empty optional when the id is not there, and
// an error when reading or writing fails. Scope is not looked at here; get_memory_to_change is the
// function that answers whether a caller may change an id.
StoreResult<std::optional<Memory>> update_memory(MemoryStore& store, const std::string& id, std::string content,
                                                 std::optional<uint8_t> importance) {
    JsonPersistence& p = *store.persistence;
    auto snap = load_cached(store.cache, p);
    if (!snap) return std::unexpected(snap.error());
    // The candidate index lists the memory as the snapshot shows it.
    const MemoryPtr indexed = find_in_view(**snap, id);

    // An id the current view lacks is not there to update; nothing is written.
    if (!indexed) {
        // The next read starts from the files again instead of from the view in which the id was
        // missing.
        invalidate_derived_indexes(store.cache);
        return std::optional<Memory>{};
    }

    // Only the changed memory is written: a journal line per memory of the
    // store would fill the journal to its cap within a few updates.
    auto changed = persistence_json::change_memory(p, id, [&](Memory& m) {
        // The callback gets the memory as change_memory finds it, which may be newer than
        // `indexed`. The change must therefore be made on `m` and not on a copy from the snapshot,
        // or another process's edit would be overwritten.
        memory_types::record_content_version(m, content);
        if (importance) {
            m.importance = *importance;
            m.updated_at = datetime::now_utc();
        }
    });
    if (!changed) return std::unexpected(changed.error());
    // The id was in the snapshot but is gone from the files, for example deleted by another
    // process in between. This is answered like an unknown id, and the outdated view is dropped.
    if (!*changed) {
        invalidate_derived_indexes(store.cache);
        return std::optional<Memory>{};
    }
    persistence_json::ChangedMemory& done = **changed;
    // Sent only after the write has succeeded, with the text as it was stored, so the semantic
    // index does not run ahead of the files.
    enqueue_semantic_update(id, done.after.content);
    // The cheap path keeps the view. If the view did not match the files before the write, it
    // cannot be patched, and everything derived from it is dropped.
    if (!view_takes_change(store, *indexed, done)) invalidate_derived_indexes(store.cache);
    return std::optional<Memory>{std::move(done.before)};
}

// Removes the memory from the files and then from whatever refers to it. False means that there
// was nothing to remove. When `ticket` is given, it receives what flush_saved needs, and the
// deletion counts as durable after that flush; forget_memory_unflushed and finish_forget split the
// work this way.
StoreResult<bool> delete_memory(MemoryStore& store, const std::string& id, std::optional<uint64_t>* ticket) {
    JsonPersistence& p = *store.persistence;
    auto snap = load_cached(store.cache, p);
    if (!snap) return std::unexpected(snap.error());
    // Looked up before the removal, because taking the memory out of the candidate index needs its
    // old content, which is no longer in the store afterwards.
    MemoryPtr found;
    for (const MemoryPtr& mp : **snap)
        if (mp->id == id) {
            found = mp;
            break;
        }
    // Tombstone first, then the optional compaction; a failed compaction
    // does not undo the deletion.
    persistence_json::WriteSignatures write;
    auto removed = persistence_json::remove_memories(
        p, {id}, "[json] ⚠ 删除已生效（墓碑已落盘），但日志压实失败：{}（下次写入会重试）", ticket, &write);
    if (!removed) return std::unexpected(removed.error());
    // Nothing was removed, so the cache, index, vectors and edges are left alone.
    if (*removed == 0) return false;

    // `found` is null when the files held the id but the view did not; the index, built from the
    // view, then has nothing to give up.
    if (found) candidate_index_remove(store.cache, *found);
    remove_cached_memory(store.cache, id, write);
    drop_semantic_vectors({id});
    {
        // Edge removal comes last and cannot undo the deletion: a failure is logged, and the
        // function still returns true. No graph at all simply means no edges.
        auto g = sync::rwlock_write_or_recover(store.graph.lock);
        if (store.graph.value) {
            auto n = store.graph.value->remove_edges_of_memory(id);
            if (!n)
                write_stderr(fmt::format("[QVZ-GRAPH] ⚠ 记忆已删除，但其关联边清理失败（将残留为悬空边）: {}\n",
                                         n.error().display()));
            else if (*n > 0)
                write_stderr(fmt::format("[QVZ-GRAPH] 已随记忆删除清理 {} 条关联边（id={}）\n", *n, id));
        }
    }
    return true;
}

// Deletes the memory, its lifecycle entry and the memories derived from it, and records the event.
// The result must be passed to finish_forget, which flushes the ticket and saves the lifecycle
// table; splitting the steps lets a caller do the slow disk work later.
StoreResult<UnflushedForget> forget_memory_unflushed(MemoryStore& store, const std::string& id, std::string reason,
                                                     const std::optional<CallerScope>& actor) {
    UnflushedForget out;
    auto deleted = delete_memory(store, id, &out.ticket);
    if (!deleted) return std::unexpected(deleted.error());
    out.deleted = *deleted;
    // The order of the operands matters: when nothing was deleted, the entry is not touched and
    // its state and hit counts stay.
    out.lifecycle_removed = out.deleted && remove_lifecycle_entry(store, id);
    if (out.deleted) {
        record_audit_event_owned(store, "memory_deleted", fmt::format("删除记忆 {}", id), std::move(reason), {id},
                                 caller_metadata(actor));
        // A failure here is logged and does not turn the finished deletion into an error. There is
        // no recursion, since withdraw_derived calls delete_memory directly and finds products of
        // products itself.
        if (auto w = withdraw_derived(store, {id}, "来源记忆已被其所有者删除，撤回引用其内容的派生记忆", actor); !w)
            write_stderr(fmt::format("[QVZ·合成] 撤回派生记忆失败（下个合成周期重试）: {}\n", w.error().display()));
    }
    return out;
}

// Deletes the memories whose `source_ids` lead, directly or through other products, to one of
// `gone`. Returns the ids that were really deleted, which may be fewer than were found.
StoreResult<std::vector<std::string>> withdraw_derived(MemoryStore& store, const std::vector<std::string>& gone,
                                                       std::string reason, const std::optional<CallerScope>& actor) {
    std::vector<std::string> out;
    if (gone.empty()) return out;
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const Snapshot list = *snap;  // deletions below replace the cache's view
    // Starts with the deleted ids and grows with each product found. It is also the guard against
    // repeats: an id enters `out` at most once, and sources that refer to each other in a circle
    // cannot keep the loop going.
    std::unordered_set<std::string> named(gone.begin(), gone.end());
    // Products of products (an unfolded piece of a synthesis) go with them:
    // each pass adds the memories that name one found before.
    for (bool grew = true; grew;) {
        // Suppose P names S, S names the deleted X, and the list holds P before S. The first pass
        // adds S, the second adds P, the third finds nothing and ends the loop. With S before P,
        // one pass finds both and the next one ends it.
        grew = false;
        for (const MemoryPtr& mp : *list) {
            if (!mp || named.contains(mp->id)) continue;
            if (std::none_of(mp->source_ids.begin(), mp->source_ids.end(),
                             [&](const std::string& s) { return named.contains(s); }))
                continue;
            named.insert(mp->id);
            out.push_back(mp->id);
            grew = true;
        }
    }
    if (out.empty()) return out;
    bool lifecycle_changed = false;
    std::vector<std::string> deleted;
    for (const std::string& id : out) {
        auto d = delete_memory(store, id);
        if (!d) return std::unexpected(d.error());
        // Found in the snapshot but already gone from the files; it is neither counted nor named
        // in the audit event.
        if (!*d) continue;
        // The call stands on the left on purpose. With the operands swapped, `||` would skip it
        // once the flag is true, and the entries of the later memories would stay in the table.
        lifecycle_changed = remove_lifecycle_entry(store, id) || lifecycle_changed;
        deleted.push_back(id);
    }
    if (deleted.empty()) return deleted;
    if (lifecycle_changed)
        if (auto saved = save_lifecycle_table(store, true); !saved)
            write_stderr(fmt::format("[QVZ·合成] 生命周期表落盘失败（不影响撤回）: {}\n", saved.error().display()));
    // One event covers the whole batch and lists the ids that were deleted. When nothing was
    // deleted, the return above means that no event is written and no new synthesis is flagged.
    record_audit_event_owned(store, "memory_deleted", fmt::format("撤回 {} 条派生记忆", deleted.size()),
                             std::move(reason), deleted, caller_metadata(actor));
    store.synthesis_pending.store(true);
    return deleted;
}

// Finds derived memories that may no longer stand on their sources. A suppressed source makes a
// product stale in either mode; with `one_owner`, a source that is missing or belongs to another
// user does so too. It deletes nothing itself.
std::vector<std::string> stale_derived_ids(MemoryStore& store, bool one_owner) {
    std::vector<std::string> out;
    auto snap = load_cached(store.cache, *store.persistence);
    // An unreadable store reports no stale ids. Treating its sources as missing would make
    // products look stale because of a passing read error.
    if (!snap) return out;
    const MemoryList& list = **snap;
    // The keys are views into the ids of the snapshot's memories, which `snap` keeps alive until
    // the function returns.
    std::unordered_map<std::string_view, const Memory*> by_id;
    by_id.reserve(list.size());
    for (const MemoryPtr& mp : list)
        if (mp) by_id.emplace(mp->id, mp.get());
    const auto suppressed = suppressed_ids(store);
    for (const MemoryPtr& mp : list) {
        if (!mp || mp->source_ids.empty()) continue;
        bool stale = false;
        for (const std::string& s : mp->source_ids) {
            if (suppressed.contains(s)) {
                stale = true;
                break;
            }
            // Outside token mode a source may also have left for the archive
            // (expiry), which keeps its text: only a tenant's products answer
            // for sources gone from the store.
            if (!one_owner) continue;
            // With one_owner, a product of user A built from a1 and b1 is stale when b1 belongs to
            // user B, even though b1 still exists. If both sources belong to A and are present and
            // not suppressed, it is kept.
            auto it = by_id.find(s);
            if (it == by_id.end() || it->second->user_id != mp->user_id) {
                stale = true;
                break;
            }
        }
        if (stale) out.push_back(mp->id);
    }
    return out;
}

// The flush comes first, and its failure is the caller's error. The lifecycle table is secondary:
// it is written at once if an entry was removed, otherwise only when its interval has passed, and
// a failure there is just logged.
StoreResult<bool> finish_forget(MemoryStore& store, const UnflushedForget& forget, std::string_view log_tag) {
    if (auto r = flush_saved(store, forget.ticket); !r) return std::unexpected(r.error());
    if (auto saved = save_lifecycle_table(store, forget.lifecycle_removed); !saved)
        write_stderr(fmt::format("[{}] 生命周期表落盘失败（不影响删除）: {}\n", log_tag, saved.error().display()));
    return forget.deleted;
}

StoreResult<bool> forget_memory(MemoryStore& store, const std::string& id, std::string reason,
                                std::string_view log_tag, const std::optional<CallerScope>& actor) {
    auto unflushed = forget_memory_unflushed(store, id, std::move(reason), actor);
    if (!unflushed) return std::unexpected(unflushed.error());
    return finish_forget(store, *unflushed, log_tag);
}

// ---------------------------------------------------------------------------
// Lifecycle table

bool is_lifecycle_active(const MemoryStore& store, const std::string& id) {
    // An id without an entry counts as active, because entries are created by the first mark or
    // hit. Code that needs to know whether an entry exists should ask lifecycle_entry instead.
    auto g = sync::rwlock_read_or_recover(store.lifecycle.lock);
    auto it = store.lifecycle.value.entries.find(id);
    return it == store.lifecycle.value.entries.end() || it->second.state == lifecycle::LifecycleState::Active;
}

// Without a scope or without a user the caller sees every read. A named user sees his own reads; a
// read stored without a reader compares unequal to any user and is hidden from him.
bool reads_of_caller(const std::optional<std::string>& reader, const std::optional<CallerScope>& scope) {
    if (!scope || !scope->user_id) return true;
    return reader == scope->user_id;
}

// The numbers follow the rule of reads_of_caller. If an entry has 7 hits in total and 2 of them
// are user A's, a caller without a user gets 7, A gets 2, and a user who never read it gets zeros.
lifecycle::ReaderHits lifecycle_hits_seen_by(const lifecycle::LifecycleEntry& entry,
                                            const std::optional<CallerScope>& scope) {
    if (!scope || !scope->user_id) return {entry.hit_count, entry.last_hit_at_ms};
    auto it = entry.readers.find(*scope->user_id);
    return it == entry.readers.end() ? lifecycle::ReaderHits{} : it->second;
}

// Returns a copy, so the caller can go on using it after the lock is released while other threads
// change the table.
std::optional<lifecycle::LifecycleEntry> lifecycle_entry(const MemoryStore& store, const std::string& id) {
    auto g = sync::rwlock_read_or_recover(store.lifecycle.lock);
    auto it = store.lifecycle.value.entries.find(id);
    if (it == store.lifecycle.value.entries.end()) return std::nullopt;
    return it->second;
}

// Collects the ids in one hold. Loops over many memories test against this set instead of taking
// the lifecycle lock for each one, and work with one consistent state of the table.
std::unordered_set<std::string> suppressed_ids(const MemoryStore& store) {
    std::unordered_set<std::string> out;
    auto g = sync::rwlock_read_or_recover(store.lifecycle.lock);
    for (const auto& [id, e] : store.lifecycle.value.entries)
        if (e.state == lifecycle::LifecycleState::Suppressed) out.insert(id);
    return out;
}

// Scope decides first. An unsuppressed memory is then visible to whoever the scope admits, while a
// suppressed one is shown only to a caller who would also be allowed to change it.
bool derived_view_allowed(const MemoryStore& store, const Memory& m, const std::optional<CallerScope>& scope,
                          bool token_mode) {
    if (!memory_scope_matches(m, scope)) return false;
    {
        auto g = sync::rwlock_read_or_recover(store.lifecycle.lock);
        auto it = store.lifecycle.value.entries.find(m.id);
        if (it == store.lifecycle.value.entries.end() || it->second.state != lifecycle::LifecycleState::Suppressed)
            return true;
    }
    return memory_change_allowed(m, scope, token_mode);
}

// Returns whether the table changed. Marking the same replacement again leaves the entry and its
// time alone and does not make the table dirty; a different replacement, or any other earlier
// state, is overwritten.
bool mark_superseded(MemoryStore& store, const std::string& id, const std::string& superseded_by, uint64_t now_ms) {
    {
        auto g = sync::rwlock_write_or_recover(store.lifecycle.lock);
        // Creates an active entry with zero counts when the id has none, so a memory that was
        // never recalled can be marked as well.
        lifecycle::LifecycleEntry& e = store.lifecycle.value.entries[id];
        if (e.state == lifecycle::LifecycleState::Superseded && e.superseded_by == superseded_by) return false;
        e.state = lifecycle::LifecycleState::Superseded;
        e.superseded_by = superseded_by;
        e.updated_at_ms = now_ms;
    }
    store.lifecycle_dirty.store(true);
    return true;
}

// Works like mark_superseded, with the state alone deciding whether there is anything to do.
// `superseded_by` is not cleared, so an entry that had a replacement still names it.
bool mark_suppressed(MemoryStore& store, const std::string& id, uint64_t now_ms) {
    {
        auto g = sync::rwlock_write_or_recover(store.lifecycle.lock);
        lifecycle::LifecycleEntry& e = store.lifecycle.value.entries[id];
        if (e.state == lifecycle::LifecycleState::Suppressed) return false;
        e.state = lifecycle::LifecycleState::Suppressed;
        e.updated_at_ms = now_ms;
    }
    store.lifecycle_dirty.store(true);
    return true;
}

void record_lifecycle_hits(MemoryStore& store, const std::vector<std::string>& ids, uint64_t now_ms,
                           const std::optional<std::string>& reader) {
    if (ids.empty()) return;
    // One hold for the batch: every recall records its hits here, and a
    // hold per id queued concurrent recalls on the lock again and again.
    auto g = sync::rwlock_write_or_recover(store.lifecycle.lock);
    // Each occurrence counts: an id listed twice gets two hits. An id new to the table gets an
    // entry in the active state, so recording a hit does not change whether the memory is in
    // force.
    for (const std::string& id : ids) {
        lifecycle::LifecycleEntry& e = store.lifecycle.value.entries[id];
        e.last_hit_at_ms = now_ms;
        // Stops at the largest value instead of wrapping to zero, which would make the most used
        // memory look unused. The reader's counter below follows the same rule.
        if (e.hit_count != std::numeric_limits<uint64_t>::max()) ++e.hit_count;
        e.updated_at_ms = now_ms;
        // The totals above include every hit; the reader's share is added only when the reader is
        // known. The sum over `readers` can therefore be smaller than `hit_count`.
        if (reader) {
            auto it = e.readers.find(*reader);
            if (it == e.readers.end()) it = e.readers.emplace(*reader, lifecycle::ReaderHits{}).first;
            it->second.last_hit_at_ms = now_ms;
            if (it->second.hit_count != std::numeric_limits<uint64_t>::max()) ++it->second.hit_count;
        }
    }
    store.lifecycle_dirty.store(true);
}

// Tells whether there was an entry. Callers use the answer to decide whether the table must be
// saved at once.
bool remove_lifecycle_entry(MemoryStore& store, const std::string& id) {
    bool removed;
    {
        auto g = sync::rwlock_write_or_recover(store.lifecycle.lock);
        removed = store.lifecycle.value.entries.erase(id) > 0;
    }
    if (removed) store.lifecycle_dirty.store(true);
    return removed;
}

// Success does not always mean that the file was written: a table without changes, one just
// reloaded after a restore, and an unforced call within the interval all return success without
// writing.
StoreResult<void> save_lifecycle_table(MemoryStore& store, bool force) {
    if (!store.lifecycle_dirty.load()) return {};
    // Stands before the lifecycle lock is taken, because the reload takes its write side. If a
    // restore happened, the table in memory belongs to the old files and has just been replaced,
    // so writing it would undo the restore.
    if (catch_up_with_restore(store)) return {};
    if (!force) {
        Clock::time_point saved;
        {
            auto g = sync::mutex_lock_or_recover(store.lifecycle_saved_at.lock);
            saved = store.lifecycle_saved_at.value;
        }
        // An unforced save waits for a full minute since the last one: at 59,999 ms it returns, at
        // 60,000 ms it writes. The table stays marked as dirty meanwhile, so the changes are not
        // forgotten.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - saved).count() < 60000) return {};
    }
    {
        // The read side is held through the writing of the file. Other readers go on, while marks
        // and hits wait until the text is on its way to disk.
        auto g = sync::rwlock_read_or_recover(store.lifecycle.lock);
        if (auto r = persistence_json::ensure_data_dir(*store.persistence); !r) return r;
        const std::string text = lifecycle::table_to_json(store.lifecycle.value);
        if (auto r = persistence_json::write_file_atomic_locked(store.persistence->data_dir / lifecycle::kFileName, text);
            !r)
            return r;
    }
    store.lifecycle_dirty.store(false);
    auto g = sync::mutex_lock_or_recover(store.lifecycle_saved_at.lock);
    // Reached only after a successful write. After a failure the old time stays, so the next call
    // may try again without waiting for another interval.
    store.lifecycle_saved_at.value = Clock::now();
    return {};
}

std::optional<std::string> check_forget_target(std::string_view candidate, bool from_chinese_marker,
                                               std::string_view whole_text) {
    return memory_write::forget_intent_target(candidate, from_chinese_marker, whole_text);
}

// ---------------------------------------------------------------------------
// Queries and statistics

StoreResult<std::optional<Memory>> get_memory(MemoryStore& store, const std::string& id,
                                              const std::optional<CallerScope>& scope) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    for (const MemoryPtr& mp : **snap) {
        if (mp->id != id) continue;
        // An expired memory and one outside the caller's scope give the same empty answer as an
        // unknown id, so the caller does not learn that it exists.
        if (memory_types::is_expired(*mp) || !memory_scope_matches(*mp, scope)) return std::optional<Memory>{};
        return std::optional<Memory>{*mp};
    }
    return std::optional<Memory>{};
}

// Returns copies in the order of the store, not of `ids`. Unknown ids are left out, a repeated id
// gives one copy, and an unreadable store gives an empty list. Neither scope nor expiry is checked
// here.
std::vector<Memory> get_memories_by_ids(MemoryStore& store, const std::vector<std::string>& ids) {
    std::vector<Memory> out;
    if (ids.empty()) return out;
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return out;
    const std::set<std::string_view> wanted(ids.begin(), ids.end());
    for (const MemoryPtr& mp : **snap)
        if (wanted.contains(mp->id)) out.push_back(*mp);
    return out;
}

StoreResult<std::optional<Memory>> get_memory_in_scope(MemoryStore& store, const std::string& id,
                                                       const std::optional<CallerScope>& scope) {
    // Same lookup as get_memory, but an expired memory is returned as well. The scope check stays.
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    for (const MemoryPtr& mp : **snap) {
        if (mp->id != id) continue;
        if (!memory_scope_matches(*mp, scope)) return std::optional<Memory>{};
        return std::optional<Memory>{*mp};
    }
    return std::optional<Memory>{};
}

StoreResult<std::optional<Memory>> get_memory_to_change(MemoryStore& store, const std::string& id,
                                                        const std::optional<CallerScope>& scope, bool token_mode,
                                                        ExpiredTarget expired) {
    // The target's expiry decides which lookup is used; both have checked the scope before the
    // right to change is tested. Someone who may see the memory but not change it gets the same
    // empty result as for a missing id.
    auto found = expired == ExpiredTarget::Allowed ? get_memory_in_scope(store, id, scope) : get_memory(store, id, scope);
    if (!found || !found->has_value()) return found;
    if (!memory_change_allowed(**found, scope, token_mode)) return std::optional<Memory>{};
    return found;
}

StoreResult<std::optional<Memory>> get_memory_to_view(MemoryStore& store, const std::string& id,
                                                      const std::optional<CallerScope>& scope, bool token_mode) {
    // Expired and foreign memories are already gone after this call; what is left to settle is
    // whether a suppressed one may be shown.
    auto found = get_memory(store, id, scope);
    if (!found || !found->has_value()) return found;
    if (!derived_view_allowed(store, **found, scope, token_mode)) return std::optional<Memory>{};
    return found;
}

namespace {
// In token mode a suppressed memory is listed to its owner alone.
std::unordered_set<std::string> suppressed_for_listing(const MemoryStore& store, const ListQuery& q) {
    // An empty set means that no memory needs the suppression check. Without a scope or outside
    // token mode the table is not read at all.
    return q.scope && q.token_mode ? suppressed_ids(store) : std::unordered_set<std::string>{};
}

// The filter shared by listing and counting, so a page and its counts follow the same rules. All
// conditions must hold, and a condition that the query leaves unset is not applied.
bool list_query_matches(const Memory& m, const ListQuery& q, const datetime::DateTime& now,
                        const std::unordered_set<std::string>& suppressed) {
    if (q.memory_type && m.memory_type != *q.memory_type) return false;
    if (!suppressed.empty() && suppressed.contains(m.id) && !memory_change_allowed(m, q.scope, q.token_mode))
        return false;
    // Compares the project exactly, case included, although the statistics group projects without
    // regard to case.
    if (q.project && m.project != q.project) return false;
    // One shared tag is enough: a query for "a" and "b" accepts a memory tagged only "b".
    if (!q.tags.empty() && std::none_of(q.tags.begin(), q.tags.end(), [&](const std::string& t) {
            return std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end();
        }))
        return false;
    if (!q.include_expired && memory_types::is_expired_at(m, now)) return false;
    return memory_scope_matches(m, q.scope);
}
}  // namespace

StoreResult<ListPage> list_all_memories(MemoryStore& store, const ListQuery& q) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    const MemoryList& list = **snap;
    // Taken once, so that each memory of the walk is judged against the same moment and the total
    // agrees with the page.
    const datetime::DateTime now = datetime::now_utc();
    const std::unordered_set<std::string> suppressed = suppressed_for_listing(store, q);
    auto passes = [&](const Memory& m) { return list_query_matches(m, q, now, suppressed); };
    // Matching memories past `offset`, up to `limit` of them.
    const size_t wanted = q.limit > SIZE_MAX - q.offset ? SIZE_MAX : q.offset + q.limit;
    ListPage page;

    if (q.sort_by == SortBy::CreatedAt) {
        // The cached creation order avoids sorting. If there is none for this snapshot, the code
        // falls through to the general path below.
        if (auto order = creation_order_of(store.cache, *snap)) {
            // Without filters the total is known from the memories that can
            // expire, and the walk stops at the end of the page.
            const bool unfiltered = !q.memory_type && !q.project && q.tags.empty() && !q.scope;
            size_t matched = 0;
            auto visit = [&](uint32_t p) {
                const Memory& m = *list[p];
                if (!passes(m)) return true;
                // `wanted` is the end of the page, capped at SIZE_MAX if the sum would overflow.
                // With offset 20 and limit 10 it is 30: matches 0 to 19 are just counted, 20 to 29
                // are copied.
                if (matched >= q.offset && matched < wanted) page.memories.push_back(m);
                ++matched;
                // False ends the walk. With filters it must run to the end, since `matched`
                // becomes the total; without them the total comes from elsewhere and the walk
                // stops after the page.
                return !unfiltered || matched < wanted;
            };
            const std::vector<uint32_t>& by = order->by_created;
            // Offset and limit are both 0, so the caller wants the total alone. The empty branch
            // skips the walk, and the total is worked out below.
            if (unfiltered && wanted == 0) {
            } else if (q.ascending) {
                for (uint32_t p : by)
                    if (!visit(p)) break;
            } else {
                // Newest first; equal times keep the list's order.
                bool going = true;
                // Walks the ascending order backwards, one group of equal times at a time, and
                // each group forwards. For positions a, b, c, d with times 1, 2, 2, 3 the visits
                // are d, b, c, a; a plain backward walk would swap b and c.
                for (size_t i = by.size(); going && i > 0;) {
                    size_t j = i - 1;
                    const datetime::DateTime& at = list[by[j]]->created_at;
                    while (j > 0 && list[by[j - 1]]->created_at == at) --j;
                    for (size_t k = j; going && k < i; ++k) going = visit(by[k]);
                    i = j;
                }
            }
            if (!unfiltered) {
                page.total = matched;
            } else {
                // Without filters, only expiry can keep a memory off the list. Checking the
                // memories with a lifetime is enough: 1000 memories of which 3 have expired give
                // 997, without looking at the others.
                size_t expired = 0;
                if (!q.include_expired)
                    for (uint32_t p : order->with_ttl) expired += memory_types::is_expired_at(*list[p], now);
                page.total = list.size() - expired;
            }
            return page;
        }
    }

    std::vector<const Memory*> kept;
    for (const MemoryPtr& mp : list)
        if (passes(*mp)) kept.push_back(mp.get());
    page.total = kept.size();
    // A page past the end is empty but still carries the total. The check also ensures that
    // `offset` is below `end` or equal to it further down, so `end - q.offset` cannot wrap.
    if (q.offset >= kept.size()) return page;
    auto key_less = [&](const Memory* a, const Memory* b) {
        switch (q.sort_by) {
            case SortBy::Importance: return a->importance < b->importance;
            case SortBy::LastAccessed: return a->last_accessed < b->last_accessed;
            case SortBy::CreatedAt: break;
        }
        return a->created_at < b->created_at;
    };
    // Only the page's end needs ordering; equal keys keep the list's order
    // in both directions, as a stable sort would.
    std::vector<uint32_t> at(kept.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = static_cast<uint32_t>(i);
    // partial_sort is not stable, so equal keys are ordered by their position. Descending by
    // importance, the values 5, 9, 9 at positions 0, 1, 2 come out as 1, 2, 0. Negating the
    // ascending result instead would reverse the equal ones.
    auto before = [&](uint32_t a, uint32_t b) {
        const bool lt = q.ascending ? key_less(kept[a], kept[b]) : key_less(kept[b], kept[a]);
        if (lt) return true;
        const bool gt = q.ascending ? key_less(kept[b], kept[a]) : key_less(kept[a], kept[b]);
        return !gt && a < b;
    };
    const size_t end = std::min(wanted, kept.size());
    std::partial_sort(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(end), at.end(), before);
    page.memories.reserve(end - q.offset);
    for (size_t i = q.offset; i < end; ++i) page.memories.push_back(*kept[at[i]]);
    return page;
}

StoreResult<MemoryStats> get_stats(MemoryStore& store) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    MemoryStats s;
    const datetime::DateTime now = datetime::now_utc();
    const datetime::DateTime week_ago = datetime::add_seconds(now, -7 * 24 * 3600).value_or(datetime::DateTime{});
    std::map<std::string, std::string> spelling;  // lower-cased group → reported key
    std::set<std::string> events;
    for (const MemoryPtr& mp : **snap) {
        const Memory& m = *mp;
        ++s.total_memories;
        ++s.by_type[std::string(memory_types::name_of(m.memory_type))];
        const std::string group = m.project ? text::to_lower(*m.project) : std::string("_global_");
        // Groups projects without regard to case and reports the spelling met first. If "Demo"
        // comes before "demo", both are counted under "Demo". Memories without a project go to
        // "_global_".
        auto [it, fresh] = spelling.try_emplace(group, m.project ? *m.project : std::string("_global_"));
        ++s.by_project[it->second];
        if (memory_types::is_expired_at(m, now)) ++s.expired_count;
        // Written as a negation so that a memory created exactly seven days ago still counts as
        // recent.
        if (!(m.created_at < week_ago)) ++s.recent_added;
        if (m.event_id) {
            ++s.with_event;
            events.insert(*m.event_id);
        }
        if (!m.entities.empty()) ++s.with_entity;
        if (m.memory_type == memory_types::MemoryType::Experience) ++s.experience;
    }
    // Counts distinct event ids, while `with_event` counts memories: three memories sharing one
    // event give 3 and 1.
    s.event_clusters = events.size();
    const JsonPersistence& p = *store.persistence;
    for (const fs::path& f : {p.memories_path, p.chunks_path, p.archive_path, p.journal_path}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) {
            // A file that does not exist yet adds nothing to the size. Any other failure of stat
            // makes the whole call fail, since the reported size would be wrong.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::unexpected(StoreError::io(std::error_code(errno, std::system_category())));
        }
        s.storage_size_bytes += static_cast<uint64_t>(st.st_size);
    }
    return s;
}

// Counts what list_all_memories would list for the same query, using the same filter. Offset,
// limit and order play no part.
StoreResult<ListCounts> count_listed(MemoryStore& store, const ListQuery& q, int utc_offset_minutes) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    ListCounts c;
    const datetime::DateTime now = datetime::now_utc();
    const datetime::DateTime week_ago = datetime::add_seconds(now, -7 * 24 * 3600).value_or(datetime::DateTime{});
    constexpr int64_t kDayMs = 86'400'000;
    const int64_t now_ms = datetime::to_unix_millis(now);
    const int64_t offset = int64_t{utc_offset_minutes} * 60'000;
    // Floor division: a day before 1970 starts below its millisecond.
    auto day_of = [&](int64_t ms) {
        // Returns the UTC millisecond at which the local day of `ms` starts. For UTC+8 and ms 0,
        // local is 28,800,000, the day number is 0 and the result is -28,800,000. With no offset,
        // ms -1 gives -86,400,000; plain division, which rounds towards zero, would give 0.
        const int64_t local = ms + offset;
        return (local >= 0 ? local : local - (kDayMs - 1)) / kDayMs * kDayMs - offset;
    };
    // Today is one of the kCountDays days, hence the minus one.
    const int64_t first_day = day_of(now_ms) - (kCountDays - 1) * kDayMs;
    std::map<std::string, std::string> spelling;  // lower-cased group → reported key
    std::set<std::string> events;
    const std::unordered_set<std::string> suppressed = suppressed_for_listing(store, q);
    for (const MemoryPtr& mp : **snap) {
        const Memory& m = *mp;
        if (!list_query_matches(m, q, now, suppressed)) continue;
        ++c.total;
        ++c.by_type[std::string(memory_types::name_of(m.memory_type))];
        const std::string group = m.project ? text::to_lower(*m.project) : std::string("_global_");
        auto [it, fresh] = spelling.try_emplace(group, m.project ? *m.project : std::string("_global_"));
        ++c.by_project[it->second];
        if (!(m.created_at < week_ago)) ++c.recent_added;
        const int64_t day = day_of(datetime::to_unix_millis(m.created_at));
        // Memories from before the window or dated after today are left out of the daily counts
        // but remain in the total. A day without memories gets no entry, so a reader of the map
        // has to fill in the zeros.
        if (day >= first_day && day <= day_of(now_ms)) ++c.added_by_day[day];
        if (m.event_id) {
            ++c.with_event;
            events.insert(*m.event_id);
        }
        if (!m.entities.empty()) ++c.with_entity;
        if (m.memory_type == memory_types::MemoryType::Experience) ++c.experience;
    }
    c.event_clusters = events.size();
    return c;
}

StoreResult<uint64_t> count_memories(MemoryStore& store) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    // Includes expired and suppressed memories of all users, unlike the total of a listing.
    return static_cast<uint64_t>((*snap)->size());
}

luoshu_encoder::DaoCounterValues dao_counter_values(const MemoryStore& store) {
    luoshu_encoder::DaoCounterValues c;
    // Each counter is loaded on its own, so with recalls running at the same time the values need
    // not belong to one single moment.
    c.encodings_total = store.dao_counters.encodings_total.load();
    c.compositions_total = store.dao_counters.compositions_total.load();
    c.recalls_total = store.dao_counters.recalls_total.load();
    c.corrections_total = store.dao_counters.corrections_total.load();
    c.last_collected_ms = store.dao_counters.last_collected_ms.load();
    return c;
}

StoreResult<DaoMetrics> compute_dao_metrics(MemoryStore& store) {
    auto snap = load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error());
    auto archive = persistence_json::load_archive(*store.persistence);
    uint64_t crystallized = 0;
    std::vector<luoshu_encoder::LuoshuVector> vectors;
    std::array<uint64_t, 8> histogram{};
    for (const MemoryPtr& mp : **snap) {
        if (mp->memory_type == memory_types::MemoryType::Synthesis) ++crystallized;
        if (mp->luoshu_vector) vectors.push_back(*mp->luoshu_vector);
        // The stored index comes from the file and may be 8 or more; without this test it would
        // write past the histogram. Such a memory is left out of the histogram but still counted
        // elsewhere.
        if (mp->bagua_index && *mp->bagua_index < 8) ++histogram[*mp->bagua_index];
    }
    // A store without any vectors reports a deviation of 0 instead of averaging over nothing. An
    // unreadable archive is likewise counted as 0 and does not fail the call.
    const float dev = vectors.empty() ? 0.0f : luoshu_encoder::average_luoshu_deviation(vectors);
    return luoshu_encoder::build_dao_metrics(dao_counter_values(store), (*snap)->size(), crystallized,
                                             archive ? persistence_json::without_live(std::move(*archive), **snap).size() : 0,
                                             dev, histogram);
}

void sort_by_score(std::vector<std::pair<float, size_t>>& scored, bool ascending) {
    // NaN compares false with everything, which breaks the ordering the
    // sort relies on; ranking it after every number keeps the order strict.
    std::stable_sort(scored.begin(), scored.end(), [ascending](const auto& a, const auto& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        // A number goes before NaN in both directions, and two NaN count as equal. The scores 0.2,
        // NaN, 0.9 become 0.9, 0.2, NaN when descending and 0.2, 0.9, NaN when ascending.
        if (an || bn) return !an && bn;
        return ascending ? a.first < b.first : b.first < a.first;
    });
}

// ---------------------------------------------------------------------------
// Read side effects

void queue_side_effect_bounded(MemoryStore& store, SideEffect effect) {
    // At the bound, the oldest effect is dropped to make room for the new one, so reading never
    // fails or waits because effects were not applied. queue_side_effect has no such limit.
    auto g = sync::mutex_lock_or_recover(store.pending_side_effects.lock);
    auto& q = store.pending_side_effects.value;
    if (q.size() >= kSideEffectQueueBound) q.erase(q.begin());
    q.push_back(std::move(effect));
}

void queue_side_effect(MemoryStore& store, SideEffect effect) {
    auto g = sync::mutex_lock_or_recover(store.pending_side_effects.lock);
    store.pending_side_effects.value.push_back(std::move(effect));
}

void push_trail_step(memory_state_machine::MemoryStateMachine& machine, std::optional<std::string> from_id,
                     std::string to_id, float score, std::optional<std::string> reader) {
    auto& st = machine.state;
    // Worked out before the push, which moves `to_id` away and changes what `back()` refers to.
    const bool repeat = !st.trail.empty() && st.trail.back().depth == 1 && st.trail.back().to_id == to_id;
    const float s = std::isnan(score) ? 0.0f : std::clamp(score, 0.0f, 1.0f);
    st.trail.push_back(
        memory_state_machine::AssociationStep{std::move(from_id), std::move(to_id), s, 1, std::move(reader)});
    // Counts how often in a row the same memory was reached, starting after the first time.
    // Reaching A three times gives 0, 1, 2, and then B sets it back to 0. At 255 it stays there,
    // as the field is a byte and would wrap.
    st.stable_steps = repeat ? static_cast<uint8_t>(st.stable_steps == 255 ? 255 : st.stable_steps + 1) : 0;
    if (st.trail.size() > memory_state_machine::kMaxTrail)
        st.trail.erase(st.trail.begin(),
                       st.trail.begin() + static_cast<std::ptrdiff_t>(st.trail.size() - memory_state_machine::kMaxTrail));
}

// Copies the trail under the lock and filters the copy, first by reader and then by what the
// caller may still see. Loading the snapshot and asking for lifecycle states thus happens without
// holding the working-memory lock.
std::vector<memory_state_machine::AssociationStep> visible_trail(MemoryStore& store,
                                                                 const std::optional<CallerScope>& scope) {
    std::vector<memory_state_machine::AssociationStep> trail;
    {
        auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
        trail = store.memory_state.value.state.trail;
    }
    // A caller without a scope gets the whole trail, with neither filter applied.
    if (!scope || trail.empty()) return trail;
    std::erase_if(trail, [&](const memory_state_machine::AssociationStep& step) {
        return !reads_of_caller(step.user_id, scope);
    });
    if (trail.empty()) return trail;
    std::unordered_set<std::string_view> named;
    for (const auto& step : trail) {
        named.insert(step.to_id);
        if (step.from_id) named.insert(*step.from_id);
    }
    std::unordered_set<std::string_view> seen;
    // An unreadable store shows no step: nothing can be checked. A memory
    // suppressed (or otherwise taken out of recall) after its step was
    // recorded leaves the answer as it leaves the ranked list.
    if (auto snap = load_cached(store.cache, *store.persistence))
        for (const MemoryPtr& mp : **snap)
            if (named.contains(mp->id) && memory_scope_matches(*mp, scope) && is_lifecycle_active(store, mp->id))
                seen.insert(mp->id);
    // Both ends of a step must be visible, since a step names both ids. The first step of a recall
    // has no `from_id` and needs only its target.
    std::erase_if(trail, [&](const memory_state_machine::AssociationStep& step) {
        return !seen.contains(step.to_id) || (step.from_id && !seen.contains(*step.from_id));
    });
    return trail;
}

namespace {

size_t take_read_side_effects(MemoryStore& store, bool save_state) {
    // One thread applies at a time, all it finds queued: its own effects and
    // those of the recalls beside it. The others wait on this plain mutex
    // and then mostly find the queue empty. When each applied its own, every
    // recall of a busy server queued in turn on the working-memory, lifecycle
    // and graph locks, whose hand-over to each waiter in arrival order left
    // the server's threads waiting more than working.
    std::lock_guard applying(store.read_effects_applier);
    std::vector<SideEffect> taken;
    {
        // Swapped out in one short hold, so recalls can queue new effects while this batch is
        // applied. Those wait for the next call.
        auto g = sync::mutex_lock_or_recover(store.pending_side_effects.lock);
        taken.swap(store.pending_side_effects.value);
    }
    if (taken.empty()) return 0;
    // Each lock is taken once for the batch, the effects of each kind in
    // their queued order (the kinds change separate state). The state file
    // is written once for the whole batch: a walk that ran many recalls (an
    // exploration) queued one activation effect each.
    bool activated = false;
    // A first look at the batch decides which locks are needed, so a batch without activations or
    // edges does not take the write side of those locks.
    bool any_activations = false, any_edges = false;
    for (const SideEffect& effect : taken) {
        if (const auto* act = std::get_if<ActivationsEffect>(&effect))
            any_activations = any_activations || !act->items.empty();
        else if (std::holds_alternative<CoActivationEffect>(effect))
            any_edges = true;
    }
    if (any_activations) {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        for (const SideEffect& effect : taken) {
            const auto* act = std::get_if<ActivationsEffect>(&effect);
            if (!act) continue;
            for (const auto& [id, strength] : act->items)
                memory_state_machine::record_activation(store.memory_state.value, id, strength);
            // Links the items of one effect into a chain: a, b, c give the steps none to a, a to b
            // and b to c. It starts anew for each effect, so separate recalls are not joined. The
            // pointer stays valid because `taken` is not changed here.
            const std::string* previous = nullptr;
            for (const auto& [id, strength] : act->items) {
                push_trail_step(store.memory_state.value,
                                previous ? std::optional<std::string>(*previous) : std::nullopt, id, strength,
                                act->reader);
                previous = &id;
            }
            activated = activated || !act->items.empty();
        }
    }
    for (const SideEffect& effect : taken)
        if (const auto* hits = std::get_if<LifecycleHitsEffect>(&effect))
            record_lifecycle_hits(store, hits->ids, datetime::now_unix_millis_u64(), hits->reader);
    if (any_edges) {
        auto g = sync::rwlock_write_or_recover(store.graph.lock);
        if (store.graph.value) {
            // Edges from all effects are gathered and handed to the graph in a single call instead
            // of one call per recall.
            std::vector<graph_store::MemoryEdge> edges;
            for (const SideEffect& effect : taken) {
                const auto* co = std::get_if<CoActivationEffect>(&effect);
                if (!co) continue;
                for (const CandidateEdge& c : co->edges) {
                    graph_store::MemoryEdge e;
                    e.source_id = c.source_id;
                    e.target_id = c.target_id;
                    e.edge_type = c.edge_type;
                    e.weight = c.weight;
                    edges.push_back(std::move(e));
                }
            }
            store.graph.value->add_edges_batch(edges);
        }
    }
    // Comes after the write lock on the working memory is released, since the save takes its read
    // side. The result is ignored: the state in memory is right either way, and a later save
    // writes it again.
    if (activated && save_state) (void)save_memory_state(store);
    return taken.size();
}

}  // namespace

size_t flush_read_side_effects(MemoryStore& store) { return take_read_side_effects(store, true); }

// Changes the state in memory only. The caller has to see to the saving, for example with
// request_memory_state_save, while flush_read_side_effects writes the file itself.
size_t apply_read_side_effects(MemoryStore& store) { return take_read_side_effects(store, false); }

StoreResult<void> save_memory_state(MemoryStore& store) {
    if (!store.persistence) return {};
    // Saves run one after the other, so an older copy cannot overwrite a newer one. The same mutex
    // guards `restore_seen`, which the next line compares.
    std::lock_guard serial(store.memory_state_save_mu);
    if (restore_mark::look(store.persistence->data_dir) != store.restore_seen) {
        // The directory was restored since the files were last read. The state in memory describes
        // the old data, so it is replaced by the restored files and not written over them.
        reload_state_files(store);
        return {};
    }
    memory_state_machine::MemoryState copy;
    {
        // Copies under the read side and writes the file after releasing it, so activations do not
        // wait for the disk.
        auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
        copy = memory_state_machine::clone_memory_state(store.memory_state.value.state);
    }
    return memory_state_machine::save_state(*store.persistence, copy);
}

// Replaces the working memory, the association counts and the lifecycle table with what the files
// hold. It does not lock memory_state_save_mu itself: save_memory_state and catch_up_with_restore
// call it with that mutex held.
void reload_state_files(MemoryStore& store) {
    if (!store.persistence) return;
    const fs::path dir = store.persistence->data_dir;
    // Taken before the files are read, as in `open`. A restore that happens during the reading
    // leaves a different mark and is noticed at the next save; taken afterwards, it would go
    // unseen.
    store.restore_seen = restore_mark::look(dir);
    auto state = memory_state_machine::load_state(dir);
    auto frequency = load_assoc_frequency(dir);
    auto table = lifecycle::load_table(dir);
    {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        store.memory_state.value = std::move(state);
    }
    {
        auto g = sync::rwlock_write_or_recover(store.assoc_frequency.lock);
        store.assoc_frequency.value = std::move(frequency);
    }
    {
        auto g = sync::rwlock_write_or_recover(store.lifecycle.lock);
        store.lifecycle.value = std::move(table);
        // The table now equals its file, so there is nothing to save.
        store.lifecycle_dirty.store(false);
    }
    {
        // Queued hits and co-activations name memories of the old files.
        auto g = sync::mutex_lock_or_recover(store.pending_side_effects.lock);
        store.pending_side_effects.value.clear();
    }
}

bool catch_up_with_restore(MemoryStore& store) {
    if (!store.persistence) return false;
    // Must be called without memory_state_save_mu held. The mark is compared under it, so two
    // threads that notice the same restore do not both reload: the second finds the mark already
    // up to date.
    std::lock_guard serial(store.memory_state_save_mu);
    if (restore_mark::look(store.persistence->data_dir) == store.restore_seen) return false;
    reload_state_files(store);
    return true;
}

void request_memory_state_save(MemoryStore& store) { store.memory_state_saver.request(); }

// The order matters. Applying the queued effects comes first, as it changes the working memory and
// the lifecycle table. Queued audit events are recorded before the audit writer is closed, and the
// table is saved last, forced, so that it holds the final hits.
ShutdownFlush flush_for_shutdown(MemoryStore& store) {
    ShutdownFlush out;
    out.side_effect_batches = flush_read_side_effects(store);
    // Activations of the last remembers whose background save has not run.
    store.memory_state_saver.finish();
    out.audit_events = drain_pending_audit_events(store);
    {
        auto g = sync::rwlock_read_or_recover(store.audit.lock);
        if (store.audit.value) store.audit.value->close_writer();
    }
    out.lifecycle_saved = save_lifecycle_table(store, true);
    return out;
}

// ---------------------------------------------------------------------------
// Adapter for the record-level operations

StoreResult<std::vector<Memory>> MemoryStoreOps::load_cached() {
    // Copies each memory, so the result can be changed freely, at a cost that grows with the
    // store. load_shared hands out the snapshot itself for callers that only read.
    auto snap = memory_store::load_cached(store_.cache, *store_.persistence);
    if (!snap) return std::unexpected(snap.error());
    std::vector<Memory> out;
    out.reserve((*snap)->size());
    for (const MemoryPtr& mp : **snap) out.push_back(*mp);
    return out;
}

StoreResult<std::shared_ptr<const MemoryList>> MemoryStoreOps::load_shared() {
    return memory_store::load_cached(store_.cache, *store_.persistence);
}

StoreResult<void> MemoryStoreOps::save_memory(const Memory& m) { return memory_store::save_memory(store_, m); }

void MemoryStoreOps::enqueue_semantic_update(const std::string& id, const std::string& text) {
    memory_store::enqueue_semantic_update(id, text);
}

// Goes further than invalidate_derived_caches alone, which is what the adapter's method of that
// name calls: the automatic association tables are dropped too.
void invalidate_derived_indexes(MemoryStore& store) {
    invalidate_derived_caches(store.cache);
    // Only the counter decides whether held tables are stale; dropping them
    // here also frees their memory at once.
    auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
    store.auto_assoc_tables.value.reset();
}

void MemoryStoreOps::invalidate_derived_caches() { memory_store::invalidate_derived_caches(store_.cache); }

void MemoryStoreOps::memory_changed(const persistence_json::ChangedMemory& change) {
    const MemoryPtr indexed = find_in_view(*current_snapshot(store_.cache), change.after.id);
    // `indexed` comes from the view before this change, since the index still lists the memory in
    // that form. A memory missing from the view, or a view that another write has overtaken, leads
    // to a full invalidation.
    if (!indexed || !view_takes_change(store_, *indexed, change)) invalidate_derived_caches();
}

void MemoryStoreOps::note_correction() {
    store_.dao_counters.corrections_total.fetch_add(1);
    store_.dao_counters.last_collected_ms.store(datetime::now_unix_millis_u64());
}

// An empty result means success, and that includes a store without a graph; otherwise the error
// comes back as text for the caller to report.
std::optional<std::string> MemoryStoreOps::remove_graph_edges_of(const std::string& id) {
    auto g = sync::rwlock_write_or_recover(store_.graph.lock);
    if (!store_.graph.value) return std::nullopt;
    auto r = store_.graph.value->remove_edges_of_memory(id);
    if (!r) return r.error().display();
    return std::nullopt;
}

// Called for every memory that the archive moved out of the live store, so
// its vectors leave the semantic index with it.
void MemoryStoreOps::remove_lifecycle_entry(const std::string& id) {
    memory_store::remove_lifecycle_entry(store_, id);
    drop_semantic_vectors({id});
}

void MemoryStoreOps::record_audit_event(std::string event_type, std::string description, std::string reason,
                                        std::vector<std::string> affected_ids) {
    // Recorded without caller metadata, as the adapter's interface carries no scope.
    record_audit_event_owned(store_, std::move(event_type), std::move(description), std::move(reason),
                             std::move(affected_ids));
}

}  // namespace qvz::memory_store
