/*
 * Re-derives the stored class data of memories, batch by batch in run_reclassify or in one pass in
 * reclassify_all; both hand their memories to apply_items, which encodes first and writes
 * afterwards. begin_job must have filled the process-wide record before run_reclassify starts,
 * because the loop takes its offset and resume key from there. After a batch the loop folds the
 * counts into the record and saves a copy to the progress file, from which load_progress can
 * restore a key for a later start. Cancelling is a flag that the loop looks at between batches.
 */
#include "discovery/reclassify_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "engine/luoshu_encoder.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "platform/files.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"

namespace qvz::reclassify_job {

namespace fs = std::filesystem;
using json::Value;
using memory_store::Memory;

namespace {

constexpr uint64_t kDefaultBatch = 50;
constexpr size_t kEncodeChunk = 16;
// With kBusyWait this bounds the wait for one batch: 900 failed attempts at 200 ms each are 180
// seconds, and the next failure ends the job. The count starts again after a finished batch.
constexpr int kMaxBusyAttempts = 900;
constexpr auto kBusyWait = std::chrono::milliseconds(200);

// `mu` guards `state` as a whole, so that a reader cannot get the counts of one batch together
// with the resume key of another.
struct Record {
    std::mutex mu;
    ReclassifyJobState state;
    // Atomic because the batch loop reads it and request_cancel sets it without `mu`. begin_job
    // clears it and cancel_if_running raises it under `mu`, so a cancel meant for an earlier task
    // id cannot stop the job that replaced it.
    std::atomic<bool> cancel{false};
};

Record& record() {
    static Record r;
    return r;
}

void err_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Compares with the room left instead of adding first, since unsigned addition would wrap: with a
// = 100 and b at the maximum, 100 > 0 holds and the result is the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Memories without a class, or with one above 7, are not counted, so the eight counts can add up
// to less than the size of the list.
Distribution distribution_of(const memory_store::MemoryList& list) {
    Distribution d{};
    for (const auto& m : list)
        if (m->bagua_index && *m->bagua_index <= 7) ++d[*m->bagua_index];
    return d;
}

// Takes the record's mutex itself, so callers must not hold it; it is free again on return, as
// save_current needs it for its snapshot. Without `error` the field stays as it is, which is empty
// since begin_job.
void finish(ReclassifyStatus status, std::optional<std::string> error = std::nullopt) {
    Record& r = record();
    std::lock_guard l(r.mu);
    r.state.status = status;
    if (error) r.state.error = std::move(error);
    r.state.finished_ms = datetime::now_unix_millis_u64();
}

// The flag wins over the work done: a cancel that arrives during the last batch gives Cancelled
// even though that batch was written.
void mark_finished() { finish(record().cancel.load() ? ReclassifyStatus::Cancelled : ReclassifyStatus::Completed); }

void save_current(const std::optional<fs::path>& data_dir) {
    if (data_dir) save_progress(*data_dir, snapshot());
}

// The id breaks ties between equal times. after_key must follow the same order, or a resumed job
// would start at another place than where the last one stopped.
bool order_less(const Memory& a, const Memory& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
}

// Strictly after, so the memory the key was taken from is excluded. For the key (T, "b"), a memory
// "c" created at T is still to do, while "a" and "b" at T are not.
bool after_key(const Memory& m, const ResumeKey& key) {
    if (m.created_at != key.created_at) return m.created_at > key.created_at;
    return m.id > key.id;
}

// New classification of each memory, encoded in chunks of 16.
std::vector<mirror_trapezoid::VectorClassification> reencode(luoshu_encoder_ml::LuoshuEncoderMl& encoder,
                                                             const std::vector<const Memory*>& memories) {
    std::vector<mirror_trapezoid::VectorClassification> out;
    out.reserve(memories.size());
    for (size_t i = 0; i < memories.size(); i += kEncodeChunk) {
        // Nothing is written before every chunk is encoded: a request
        // given up stops here.
        blocking::stop_point();
        // The last chunk may be short: 50 memories give chunks of 16, 16, 16 and 2.
        const size_t n = std::min(kEncodeChunk, memories.size() - i);
        std::vector<std::string> texts;
        for (size_t j = 0; j < n; ++j) texts.push_back(memories[i + j]->content);
        std::vector<memory_types::LuoshuVector> vectors = encoder.encode_batch(texts);
        // Vectors are matched to memories by position, so an answer of the wrong length cannot be
        // used even in part. The chunk is encoded again text by text, which gives exactly one
        // vector per memory.
        if (vectors.size() != n) {
            err_line(fmt::format("[QVZ·重分类] 批量编码返回 {} 条，期望 {} 条；本块逐条回退\n", vectors.size(), n));
            vectors.clear();
            for (const std::string& t : texts) vectors.push_back(encoder.encode(t));
        }
        for (size_t j = 0; j < n; ++j)
            out.push_back(mirror_trapezoid::classify_memory_vector(*memories[i + j], vectors[j]));
    }
    return out;
}

// `left` counts the old classes and `entered` the new ones of the memories handled, changed or
// not, so taking off `left` and adding `entered` brings a distribution up to date. A memory
// without a valid old class appears in `entered` only.
struct Applied {
    Distribution left{}, entered{};
    uint64_t changed = 0;
};

// Rewrites the memories whose classification differs, in one write. With
// `held`, the caller's snapshot (which `memories` point into) is let go
// before the write, so that the cache updates the store's list in place
// instead of copying it; `memories` must not be used afterwards.
std::optional<Applied> apply_items(memory_store::MemoryStore& store, const std::vector<const Memory*>& memories,
                                   memory_store::Snapshot* held = nullptr) {
    Applied a;
    if (memories.empty()) return a;
    // A missing encoder is a failure, but only when there is something to encode: the empty list
    // has already succeeded above.
    if (!store.encoder) return std::nullopt;
    const auto items = reencode(*store.encoder, memories);
    // The new classification by id, with the text it was made from.
    std::unordered_map<std::string, std::pair<std::string, mirror_trapezoid::VectorClassification>> wanted;
    std::vector<std::string> ids;
    for (size_t i = 0; i < memories.size(); ++i) {
        const Memory& m = *memories[i];
        const auto& item = items[i];
        if (m.bagua_index && *m.bagua_index <= 7) ++a.left[*m.bagua_index];
        // The mask keeps the array index within 0 to 7.
        ++a.entered[item.bagua_index & 7];
        // Counts moves between classes only, while `item.changed` below decides what is written,
        // so this number need not equal the number of rewritten records.
        if (!m.bagua_index || *m.bagua_index != item.bagua_index) ++a.changed;
        if (!item.changed) continue;
        // A repeated id keeps its first classification and enters `ids` once.
        if (wanted.emplace(m.id, std::pair{m.content, item}).second) ids.push_back(m.id);
    }
    if (held != nullptr) held->reset();
    if (ids.empty()) return a;
    // Each record is rewritten as the files hold it now: this view may be
    // older than another window's forget or correction, and writing its
    // copies back would undo them. A record whose text changed meanwhile
    // keeps its classification until a later pass encodes the new text.
    persistence_json::WriteSignatures write;
    auto rewritten = persistence_json::rewrite_memories(
        *store.persistence, ids,
        [&](Memory& m) {
            // `ids` holds just the keys of `wanted`, so the lookup finds an entry for each of
            // them.
            const auto& [content, item] = wanted.at(m.id);
            if (m.content != content) return false;
            m.luoshu_vector = item.luoshu_vector;
            m.bagua_index = item.bagua_index;
            m.bagua_category = std::string(item.bagua_category);
            m.topological_depth = item.topological_depth;
            return true;
        },
        &write);
    // The counts gathered above are dropped with the failure, so callers do not add this batch to
    // their totals.
    if (!rewritten) return std::nullopt;
    // The changed records go into the cache in place: a forced reload would
    // read the whole store from disk again for every batch. The texts are
    // unchanged, so the candidate index stays as it is.
    for (const Memory& m : *rewritten) memory_store::commit_cached_memory(store.cache, m, write);
    return a;
}

// All or nothing: a length other than eight, or one element that is not an unsigned integer,
// rejects the whole list.
std::optional<Distribution> read_distribution(const Value* v) {
    const json::Array* a = v ? v->if_array() : nullptr;
    if (a == nullptr || a->size() != 8) return std::nullopt;
    Distribution d{};
    for (size_t i = 0; i < 8; ++i) {
        auto n = (*a)[i].as_u64();
        if (!n || !(*a)[i].is_integer()) return std::nullopt;
        d[i] = *n;
    }
    return d;
}

Value distribution_json(const Distribution& d) {
    Value a = Value::array();
    for (uint64_t n : d) a.push_back(n);
    return a;
}

}  // namespace

std::string_view as_str(ReclassifyStatus s) {
    switch (s) {
        case ReclassifyStatus::Idle: return "idle";
        case ReclassifyStatus::Running: return "running";
        case ReclassifyStatus::Completed: return "completed";
        case ReclassifyStatus::Cancelled: return "cancelled";
        case ReclassifyStatus::Failed: return "failed";
    }
    return "idle";
}

ReclassifyJobState snapshot() {
    Record& r = record();
    std::lock_guard l(r.mu);
    return r.state;
}

// Completed can be resumed too, because a run with a limit ends that way: 30 of 120 done is
// Completed and may go on. Cancelled and Failed need some progress, since at 0 there is nothing to
// continue.
bool is_resumable(const ReclassifyJobState& s) {
    switch (s.status) {
        case ReclassifyStatus::Completed: return s.processed < s.total;
        case ReclassifyStatus::Cancelled:
        case ReclassifyStatus::Failed: return s.processed > 0 && s.processed < s.total;
        default: return false;
    }
}

void request_cancel() { record().cancel.store(true); }
bool cancel_requested() { return record().cancel.load(); }

// The members go out in the order of kFields in progress_from_json, with `resume_after` last and
// only when a key exists. `error` and `finished_ms` are left out, so a reader of the file sees a
// failure only in the status.
std::string progress_to_json(const ReclassifyJobState& s, uint64_t updated_ms) {
    Value v = Value::object();
    v.append("task_id", s.task_id);
    v.append("status", as_str(s.status));
    v.append("total", s.total);
    v.append("processed", s.processed);
    v.append("changed", s.changed);
    v.append("before", distribution_json(s.before));
    v.append("after", distribution_json(s.after));
    v.append("started_ms", s.started_ms);
    v.append("updated_ms", updated_ms);
    if (s.resume_after) {
        Value key = Value::object();
        key.append("created_at", datetime::format_rfc3339(s.resume_after->created_at));
        key.append("id", s.resume_after->id);
        v.append("resume_after", std::move(key));
    }
    return json::to_string(v, json::Layout::Pretty);
}

// Accepts an object with named fields or an array of exactly nine values in the order of kFields.
// The array form has no place for `resume_after`, which then stays empty.
std::optional<PersistedReclassifyProgress> progress_from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    static constexpr std::array<std::string_view, 10> kFields{"task_id", "status",     "total",      "processed",
                                                              "changed", "before",     "after",      "started_ms",
                                                              "updated_ms", "resume_after"};
    PersistedReclassifyProgress p;
    const json::Array* positional = parsed->if_array();
    if (positional != nullptr && positional->size() != 9) return std::nullopt;
    auto read_field = [&](size_t i, const Value& f) -> std::optional<json::Error> {
        auto bad = [&] { return json::custom("invalid progress", f.pos()); };
        switch (i) {
            case 0: return json::assign(json::read_string(f), p.task_id);
            case 1: return json::assign(json::read_string(f), p.status);
            case 2: return json::assign(json::read_u64(f), p.total);
            case 3: return json::assign(json::read_u64(f), p.processed);
            case 4: return json::assign(json::read_u64(f), p.changed);
            case 5:
            case 6: {
                auto d = read_distribution(&f);
                if (!d) return bad();
                (i == 5 ? p.before : p.after) = *d;
                return std::nullopt;
            }
            case 7: return json::assign(json::read_u64(f), p.started_ms);
            case 8: return json::assign(json::read_u64(f), p.updated_ms);
            // Index 9, `resume_after`. A damaged key rejects the whole record instead of being
            // dropped, since a start without a key falls back to skipping memories by count.
            default: {
                const Value* at = f.find("created_at");
                const Value* id = f.find("id");
                if (!at || !at->is_string() || !id || !id->is_string()) return bad();
                auto t = datetime::parse_rfc3339(at->get_string());
                if (!t) return bad();
                p.resume_after = ResumeKey{*t, id->get_string()};
                return std::nullopt;
            }
        }
    };
    if (positional != nullptr) {
        for (size_t i = 0; i < 9; ++i)
            if (read_field(i, (*positional)[i])) return std::nullopt;
        return p;
    }
    // The mask has bits 0 to 8 set, one for each of the first nine names; bit 9, `resume_after`,
    // stays clear because progress_to_json omits it when there is no key.
    if (json::read_fields(*parsed, "struct PersistedReclassifyProgress", kFields, 0b111111111, read_field))
        return std::nullopt;
    return p;
}

Value persisted_json(const PersistedReclassifyProgress& p) {
    Value v = Value::object();
    v.set("task_id", p.task_id);
    v.set("status", p.status);
    v.set("total", p.total);
    v.set("processed", p.processed);
    v.set("changed", p.changed);
    v.set("before", distribution_json(p.before));
    v.set("after", distribution_json(p.after));
    v.set("started_ms", p.started_ms);
    v.set("updated_ms", p.updated_ms);
    return v;
}

void save_progress(const fs::path& data_dir, const ReclassifyJobState& s) {
    const std::string bytes = progress_to_json(s, datetime::now_unix_millis_u64());
    if (auto r = atomic_file::write_atomic(data_dir / kProgressFile, bytes); !r)
        err_line(fmt::format("[QVZ·重编码] 进度落盘失败（不影响任务）: {}\n", r.error().message()));
}

// No folder, an unreadable file, invalid UTF-8 and malformed content all give nullopt, so a caller
// cannot tell a first run from a damaged file.
std::optional<PersistedReclassifyProgress> load_progress(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    auto bytes = platform::read_file(*data_dir / kProgressFile);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return progress_from_json(*bytes);
}

// The check and the change happen under one lock, so of two simultaneous starts only one gets
// nullopt.
std::optional<std::string> begin_job(const StartArgs& args) {
    Record& r = record();
    std::lock_guard l(r.mu);
    if (r.state.status == ReclassifyStatus::Running) return r.state.task_id;
    r.cancel.store(false);
    r.state.task_id = args.task_id;
    r.state.error.reset();
    r.state.total = args.total;
    // Keeps processed within total: 130 handled earlier, in a store that now holds 120, becomes
    // 120.
    r.state.processed = std::min(args.processed, args.total);
    // Counts this run only, also when it resumes an earlier one. `after` starts equal to `before`,
    // and the batches then move counts in it.
    r.state.changed = 0;
    r.state.before = r.state.after = args.distribution;
    r.state.started_ms = datetime::now_unix_millis_u64();
    r.state.finished_ms = 0;
    r.state.resume_after = args.resume_after;
    r.state.status = ReclassifyStatus::Running;
    return std::nullopt;
}

bool cancel_if_running(const std::string& task_id) {
    Record& r = record();
    std::lock_guard l(r.mu);
    if (r.state.status != ReclassifyStatus::Running || r.state.task_id != task_id) return false;
    r.cancel.store(true);
    return true;
}

namespace {

BatchHoldObserver& hold_observer() {
    static BatchHoldObserver observer;
    return observer;
}

// The memories a job has still to do, in job order, as positions in the
// store's list of `size` entries at cache generation `generation`; the next
// one at `cursor`.
struct OrderPlan {
    std::vector<size_t> order;
    size_t cursor = 0;
    size_t size = 0;
    uint64_t generation = 0;
};

// The memories after `key` (or all of them, then `skip` dropped from the
// front), ordered by (`created_at`, `id`), equal ones by their place.
OrderPlan plan_order(const memory_store::MemoryList& list, const std::optional<ResumeKey>& key, uint64_t skip) {
    OrderPlan plan;
    plan.size = list.size();
    for (size_t i = 0; i < list.size(); ++i)
        if (!key || after_key(*list[i], *key)) plan.order.push_back(i);
    // The position as last criterion leaves no two entries equal, so the result is fixed although
    // std::sort is not stable.
    std::sort(plan.order.begin(), plan.order.end(), [&](size_t a, size_t b) {
        if (order_less(*list[a], *list[b])) return true;
        if (order_less(*list[b], *list[a])) return false;
        return a < b;
    });
    // A skip past the end leaves nothing to do: 130 in an order of 120 puts the cursor at 120.
    plan.cursor = static_cast<size_t>(std::min<uint64_t>(skip, plan.order.size()));
    return plan;
}

}  // namespace

void set_batch_hold_observer(BatchHoldObserver observer) { hold_observer() = std::move(observer); }

void run_reclassify(std::optional<fs::path> data_dir, std::shared_ptr<server_state::StoreCell> cell,
                    uint64_t batch_size, uint64_t limit) {
    const uint64_t batch = batch_size == 0 ? kDefaultBatch : batch_size;
    const ReclassifyJobState start = snapshot();
    uint64_t offset = start.processed;
    std::optional<ResumeKey> key = start.resume_after;
    // The limit counts from where this run starts: processed 100 and limit 30 give an end of 130,
    // so even with a batch of 50 the first chunk is 30.
    const uint64_t end = limit > 0 ? saturating_add(offset, limit) : std::numeric_limits<uint64_t>::max();
    int attempts = 0;
    std::optional<OrderPlan> plan;
    while (true) {
        // Looked at before each attempt at the lock, so a job waiting for a busy store can be
        // cancelled too; a batch already begun is finished.
        if (record().cancel.load()) {
            finish(ReclassifyStatus::Cancelled);
            return save_current(data_dir);
        }
        if (offset >= end) {
            mark_finished();
            return save_current(data_dir);
        }
        sync::WriteGuard guard = sync::try_write(cell->lock);
        if (!guard) {
            if (++attempts > kMaxBusyAttempts) {
                finish(ReclassifyStatus::Failed, "store_busy_timeout");
                return save_current(data_dir);
            }
            std::this_thread::sleep_for(kBusyWait);
            continue;
        }
        const auto held_since = std::chrono::steady_clock::now();
        memory_store::MemoryStore& store = *cell->store;
        const uint64_t chunk = std::max<uint64_t>(1, std::min(batch, end - offset));
        auto snap = memory_store::load_cached(store.cache, *store.persistence);
        if (!snap) {
            // Released first, so that the store is not blocked while the progress file is written.
            guard.unlock();
            finish(ReclassifyStatus::Failed, "reclassify_failed");
            return save_current(data_dir);
        }
        const memory_store::MemoryList& list = **snap;
        // The order of the memories still to do, as positions in the store's
        // list, is kept from batch to batch while nobody else changed the
        // store (the job's own in-place updates keep every position): one
        // sort for the job instead of a walk over the whole store per batch.
        if (!plan || plan->generation != store.cache.generation.load() || plan->size != list.size())
            plan = plan_order(list, key, key ? 0 : offset);
        const size_t left_in_plan = plan->order.size() - plan->cursor;
        // `s` is the place in the whole store where this batch starts. With 120 memories and
        // batches of 50 it is 0, 50 and 100, and `e` is 50, 100 and 120. After a resume with 40
        // memories left it starts at 80.
        const size_t s = list.size() - left_in_plan;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk, left_in_plan));
        const size_t e = s + take;
        std::vector<const Memory*> memories;
        memories.reserve(take);
        for (size_t i = 0; i < take; ++i) memories.push_back(list[plan->order[plan->cursor + i]].get());
        plan->cursor += take;
        // The size, the count and the next key are copied here because apply_items lets go of the
        // snapshot, after which `list` and `memories` must not be read.
        const uint64_t size = list.size();
        const uint64_t count = memories.size();
        std::optional<ResumeKey> next_key = key;
        if (!memories.empty()) next_key = ResumeKey{memories.back()->created_at, memories.back()->id};
        std::optional<Applied> applied = apply_items(store, memories, &*snap);
        // `key` and the record have not moved yet, so a resumed job does this batch again.
        if (!applied) {
            guard.unlock();
            finish(ReclassifyStatus::Failed, "reclassify_failed");
            return save_current(data_dir);
        }
        key = std::move(next_key);
        // Read after the batch's own cache updates and still under the lock, so that only a change
        // made by somebody else leads to a new plan.
        plan->generation = store.cache.generation.load();
        guard.unlock();
        if (const BatchHoldObserver& observe = hold_observer()) observe(std::chrono::steady_clock::now() - held_since);
        {
            Record& r = record();
            std::lock_guard l(r.mu);
            // The total grows with the store but does not shrink when memories are removed during
            // the job.
            r.state.total = std::max(r.state.total, size);
            r.state.processed = std::min(saturating_add(r.state.processed, count), r.state.total);
            r.state.changed = saturating_add(r.state.changed, applied->changed);
            for (size_t j = 0; j < 8; ++j) {
                // Signed, because `left` can exceed the count when the store changed since the
                // start: 1 + 0 - 3 gives -2 and is raised to 0, where unsigned arithmetic would
                // wrap.
                const int64_t moved = static_cast<int64_t>(r.state.after[j]) +
                                      static_cast<int64_t>(applied->entered[j]) - static_cast<int64_t>(applied->left[j]);
                r.state.after[j] = static_cast<uint64_t>(std::max<int64_t>(0, moved));
            }
            r.state.resume_after = key;
        }
        save_current(data_dir);
        offset = saturating_add(offset, count);
        // `e` reaches `size` when the plan is used up. A count of 0 means nothing was left to
        // begin with, and without that test the loop could spin.
        if (offset >= end || count == 0 || e >= size) {
            mark_finished();
            return save_current(data_dir);
        }
        attempts = 0;
    }
}

// Does its work under a single hold of the write lock and touches neither the job record nor the
// progress file. The distributions cover the whole store even with a limit, so the entropies
// before and after can be compared.
std::optional<ReclassifyReport> reclassify_all(server_state::StoreCell& cell, uint64_t limit) {
    auto guard = sync::write(cell.lock);
    if (!cell.store) return std::nullopt;
    memory_store::MemoryStore& store = *cell.store;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::nullopt;
    const memory_store::MemoryList& list = **snap;
    ReclassifyReport r;
    r.before = distribution_of(list);
    r.after = r.before;
    r.scanned = list.size();
    r.processed = limit == 0 ? list.size() : std::min<uint64_t>(limit, list.size());
    r.skipped = r.scanned - r.processed;
    std::vector<const Memory*> memories;
    for (size_t i = 0; i < r.processed; ++i) memories.push_back(list[i].get());
    std::optional<Applied> applied = apply_items(store, memories);
    if (!applied) return std::nullopt;
    for (size_t j = 0; j < 8; ++j) {
        // Takes the old classes off before adding the new ones: with 5 in a class, 3 leaving and 1
        // entering, the result is 3.
        r.after[j] = r.after[j] > applied->left[j] ? r.after[j] - applied->left[j] : 0;
        r.after[j] += applied->entered[j];
    }
    r.changed = applied->changed;
    r.entropy_before = luoshu_encoder::bagua_entropy(r.before);
    r.entropy_after = luoshu_encoder::bagua_entropy(r.after);
    return r;
}

std::optional<std::pair<uint64_t, Distribution>> reclassify_count(server_state::StoreCell& cell) {
    auto guard = sync::read(cell.lock);
    if (!cell.store) return std::nullopt;
    auto snap = memory_store::load_cached(cell.store->cache, *cell.store->persistence);
    if (!snap) return std::nullopt;
    return std::pair<uint64_t, Distribution>{(*snap)->size(), distribution_of(**snap)};
}

}  // namespace qvz::reclassify_job
