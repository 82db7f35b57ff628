// The cached memory list with its disk signature, and the write protocol
// every writer follows: guard, reload when changed, journal append or
// snapshot, signature, cache.
#include "store/persistence/json.hpp"
#include "store/persistence/json_internal.hpp"
#include "store/persistence/archive.hpp"
#include "store/persistence/record_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/journal.hpp"
#include "base/parallel.hpp"
#include "base/step_timing.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "store/change_watch.hpp"
#include "store/process_guard.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace fs = std::filesystem;
using memory_types::EventEntity;
using memory_types::MemoryVersion;

using namespace internal;

// ---------------------------------------------------------------------------
// Cache and write protocol

namespace {

uint64_t term_of(const struct stat& st, int rotate) {
    uint64_t term = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
        uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
        term ^= std::rotl(ns, rotate);
    }
    return term;
}

std::optional<uint64_t> file_term(const fs::path& p, int rotate) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return term_of(st, rotate);
}

}  // namespace

namespace internal {

// The disk signature from metadata already read.
std::optional<uint64_t> signature_of(const std::optional<struct stat>& memories, const std::optional<struct stat>& journal) {
    if (!memories && !journal) return std::nullopt;
    return (memories ? term_of(*memories, 16) : 0) ^ (journal ? term_of(*journal, 32) : 0);
}

}  // namespace internal


namespace internal {

// The signature a reader current with files of signature `sig` recorded:
// the same, unless a compaction off the write lock replaced the files it
// recorded with these.
std::optional<uint64_t> as_recorded(const JsonPersistence& p, std::optional<uint64_t> sig) {
    if (!sig) return sig;
    std::shared_lock lock(p.signature_mu);
    if (p.compacted_signatures && *sig == p.compacted_signatures->second) return p.compacted_signatures->first;
    return sig;
}

}  // namespace internal

namespace {

void record_signature(JsonPersistence& p, std::optional<uint64_t> sig) {
    std::unique_lock lock(p.signature_mu);
    p.cache_signature = sig;
}

struct UpsertTiming {
    double write_secs = 0;
    bool compacted = false;
};

// Persists an upsert whose changes are already in `cache` (cache lock held).
// With `ticket`, a journal append is left unflushed and its ticket stored
// there (a snapshot is durable as written and leaves it empty).
StoreResult<void> persist_upsert(JsonPersistence& p, const MemoryList& cache, const std::vector<Memory>& changed,
                                 UpsertTiming* timing, std::optional<uint64_t>* ticket = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    StoreResult<void> r;
    bool compacted = false;
    if (journal_needs_compaction(p)) {
        compacted = true;
        r = write_file_atomic_locked(p.memories_path, memories_to_json_array(cache));
        if (r) invalidate_journal(p);
    } else if (ticket) {
        auto appended = append_journal_lines_unflushed(p, changed);
        if (appended) *ticket = *appended;
        else r = std::unexpected(appended.error());
    } else {
        r = append_journal_lines(p, changed);
    }
    if (timing) {
        timing->write_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timing->compacted = compacted;
    }
    return r;
}

// After a failed persist the cache no longer matches the files: drop it so
// the next reader or writer reloads what is really on disk.
void drop_cache(JsonPersistence& p, std::unique_lock<std::shared_mutex>& cache_lock) {
    p.cache.reset();
    cache_lock.unlock();
    record_signature(p, std::nullopt);
}

// After a persisted change: lets readers in and records the files' new
// signature as the one the cache holds, which it returns.
std::optional<uint64_t> release_and_sign(JsonPersistence& p, std::unique_lock<std::shared_mutex>& cache_lock) {
    cache_lock.unlock();
    const std::optional<uint64_t> after = disk_signature(p);
    record_signature(p, after);
    return after;
}

// With `ticket`, a journal append is left unflushed (see `persist_upsert`).
StoreResult<void> upsert(JsonPersistence& p, const std::vector<Memory>& given, bool timed,
                         std::optional<uint64_t>* ticket = nullptr, WriteSignatures* signatures = nullptr) {
    if (given.empty()) return {};
    auto t0 = std::chrono::steady_clock::now();
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    auto t1 = std::chrono::steady_clock::now();
    const std::optional<uint64_t> before = p.recorded_signature();

    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;

    std::vector<Memory> changed = given;
    for (Memory& m : changed) memory_types::sanitize_floats(m);

    // One pass over the cache finds the batch's ids (the first entry of an
    // id wins); a single memory is cheaper to find by a scan. The map holds
    // the batch only: a map of the whole store per batch would cost more
    // than the write.
    std::unordered_map<std::string_view, size_t> index;
    const bool use_index = changed.size() > 4;
    if (use_index) {
        index.reserve(changed.size() * 2);
        for (const Memory& m : changed) index.emplace(m.id, SIZE_MAX);
        for (size_t i = 0; i < cache.size(); ++i)
            if (auto it = index.find(std::string_view(cache[i]->id)); it != index.end() && it->second == SIZE_MAX)
                it->second = i;
    }
    auto t2 = std::chrono::steady_clock::now();
    for (const Memory& m : changed) {
        size_t pos = SIZE_MAX;
        if (use_index) {
            pos = index.find(std::string_view(m.id))->second;
        } else {
            for (size_t i = 0; i < cache.size(); ++i)
                if (cache[i]->id == m.id) {
                    pos = i;
                    break;
                }
        }
        if (pos != SIZE_MAX) {
            cache[pos] = std::make_shared<const Memory>(m);
        } else {
            if (use_index) index.find(std::string_view(m.id))->second = cache.size();
            cache.push_back(std::make_shared<const Memory>(m));
        }
    }
    note_cache_reshaped(p);

    UpsertTiming timing;
    if (auto r = persist_upsert(p, cache, changed, &timing, ticket); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    const std::optional<uint64_t> after = release_and_sign(p, cache_lock);
    if (signatures) *signatures = {before, after};

    if (timed && env::on_only_for_1("QVZ_TIMING")) {
        auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        std::string line = fmt::format("[QVZ·计时] write 落盘 n={} refresh={:.3f}s idmap={:.3f}s write={:.3f}s compact={}\n",
                                       given.size(), secs(t0, t1), secs(t1, t2), timing.write_secs, timing.compacted);
        std::fputs(line.c_str(), stderr);
    }
    return {};
}

}  // namespace

std::optional<uint64_t> disk_signature(const JsonPersistence& p) {
    auto a = file_term(p.memories_path, 16);
    auto b = file_term(p.journal_path, 32);
    if (!a && !b) return std::nullopt;
    return as_recorded(p, a.value_or(0) ^ b.value_or(0));
}

StoreResult<void> ensure_data_dir(const fs::path& data_dir) {
    std::error_code ec;
    if (fs::is_directory(data_dir, ec)) return {};
    if (!platform::create_private_dirs(data_dir, ec))
        return std::unexpected(
            StoreError::message(fmt::format("无法重建数据目录 '{}': {}", data_dir.string(), io_error_text(ec))));
    return {};
}

StoreResult<void> ensure_data_dir(const JsonPersistence& p) { return ensure_data_dir(p.data_dir); }

namespace {

// The signature is taken before the read: a write that lands during the read
// then leaves the recorded signature behind the files, and the next check
// reloads.
StoreResult<void> reload_cache(JsonPersistence& p, std::optional<uint64_t> current, JournalReader reader,
                               bool memoise = false) {
    auto list = load_shared_memoised(p, reader, memoise);
    if (!list) return std::unexpected(list.error());
    install_cache(p, std::move(*list), current);
    return {};
}

StoreResult<void> reload_if_changed(JsonPersistence& p, JournalReader reader, bool memoise) {
    bool present;
    {
        std::shared_lock l(p.cache_mu);
        present = p.cache.has_value();
    }
    std::optional<uint64_t> recorded = p.recorded_signature();
    std::optional<uint64_t> current = disk_signature(p);
    if (present && recorded && current && *current == *recorded) return {};
    return reload_cache(p, current, reader, memoise);
}

}  // namespace

StoreResult<void> load_memories_if_changed(JsonPersistence& p, JournalReader reader) {
    return reload_if_changed(p, reader, false);
}

StoreResult<JsonWriteGuard> begin_write(JsonPersistence& p) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_write_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    const auto reader = JournalReader::HoldsWriteGuard;
    // Changes by other processes are read with the snapshot's records
    // reused while its file is unchanged; before a compaction the whole
    // store is read from the files as they are.
    const bool compacting = journal_needs_compaction(p);
    if (compacting) {
        // The snapshot is about to be replaced: its memo would only hold
        // records nothing needs any more.
        std::lock_guard g(p.snapshot_memo_mu);
        p.snapshot_memo.reset();
    }
    auto loaded = compacting ? reload_cache(p, disk_signature(p), reader) : reload_if_changed(p, reader, true);
    if (!loaded) return std::unexpected(loaded.error());
    if (marker_exists(p) && exists_no_follow(p.memories_path)) discard_obsolete_journal(p);
    return std::move(*guard);
}

void install_cache(JsonPersistence& p, MemoryList records, std::optional<uint64_t> signature) {
    // Built before the lock, so that neither the install nor the first save
    // after it walks the whole list while writers wait.
    records.reserve(with_headroom(records.size()));
    IdPositions ids;
    ids.rebuild_keeping_first(records);
    MemoryList old;
    {
        std::unique_lock l(p.cache_mu);
        if (p.cache) old = std::move(*p.cache);
        p.cache = std::move(records);
        note_cache_reshaped(p);
        p.cache_ids = std::move(ids);
        p.cache_ids_shape = p.cache_shape.load();
        p.cache_ids_len = p.cache->size();
        p.cache_ids_data = p.cache->data();
    }
    record_signature(p, signature);
    // The replaced records are freed here, outside the lock.
}

StoreResult<MemoryList> refresh_cache_from_disk(JsonPersistence& p) {
    std::optional<uint64_t> current = disk_signature(p);
    auto list = load_shared_memories_from_disk(p);
    if (!list) return std::unexpected(list.error());
    MemoryList records = std::move(*list);
    install_cache(p, records, current);
    return records;
}

namespace {

// Position of `id` in the cached list through the id map, rebuilt when the
// list changed shape behind it. Cache lock held (write side).
std::optional<size_t> cached_position(JsonPersistence& p, MemoryList& list, const std::string& id) {
    const uint64_t shape = p.cache_shape.load();
    const bool fresh = p.cache_ids_shape == shape && p.cache_ids_len == list.size() && p.cache_ids_data == list.data();
    if (fresh) return p.cache_ids.find(list, id);
    p.id_tables_built_by_save.fetch_add(1);
    p.cache_ids.rebuild_keeping_first(list);
    p.cache_ids_shape = shape;
    p.cache_ids_len = list.size();
    p.cache_ids_data = list.data();
    return p.cache_ids.find(list, id);
}

}  // namespace

namespace internal {

// Cross-process lock of the save; a data folder removed while the server
// ran is created again, as the protocol's first step would, but its
// existence is not checked before every write.
StoreResult<JsonWriteGuard> acquire_save_guard(const JsonPersistence& p) {
    auto guard = acquire_write_guard(p.data_dir);
    if (guard || guard.error().kind() != StoreError::Kind::Io || std::filesystem::is_directory(p.data_dir)) return guard;
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    return acquire_write_guard(p.data_dir);
}

}  // namespace internal

namespace {



}  // namespace

StoreResult<SavedUnflushed> save_memory_unflushed(JsonPersistence& p, const Memory& given, const Memory* replaces) {
    auto guard = acquire_save_guard(p);
    if (!guard) return std::unexpected(guard.error());

    // Read before the metadata it may stand for: a change after it moves
    // the count.
    const std::optional<uint64_t> seq = change_watch::sequence(p.data_dir);
    std::optional<struct stat> memories;
    std::optional<struct stat> journal;
    bool vouched = false;
    {
        std::lock_guard l(p.written_files_mu);
        if (seq && p.written_files && p.written_files->seq == *seq) {
            // No marker of an invalidated journal either: that one had none,
            // and its coming would have moved the count.
            memories = p.written_files->memories;
            journal = p.written_files->journal;
            vouched = true;
        }
        p.written_files.reset();
    }
    if (!vouched) {
        memories = stat_of(p.memories_path);
        journal = stat_of(p.journal_path);
    }
    // As `journal_needs_compaction`, on the metadata read above, except
    // for a journal over its cap: that one is compacted off the lock.
    auto compaction_due = [&] {
        return (!memories && !exists_no_follow(p.memories_path)) || (!vouched && marker_exists(p));
    };
    bool compact = compaction_due();
    {
        bool present;
        {
            std::shared_lock l(p.cache_mu);
            present = p.cache.has_value();
        }
        const std::optional<uint64_t> recorded = p.recorded_signature();
        const std::optional<uint64_t> current = as_recorded(p, signature_of(memories, journal));
        // A write that may become a snapshot starts from a fresh read, so
        // that it never writes out a list the signature only seemed to vouch for.
        if (compact || !present || !recorded || !current || *current != *recorded) {
            p.whole_store_under_lock.fetch_add(1);
            auto list = load_shared_memories_from_disk(p, JournalReader::HoldsWriteGuard);
            if (!list) return std::unexpected(list.error());
            install_cache(p, std::move(*list), current);
            // The load may have dropped an obsolete journal.
            memories = stat_of(p.memories_path);
            journal = stat_of(p.journal_path);
            vouched = false;
            compact = compaction_due();
        }
    }

    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& list = *p.cache;
    Memory sanitized = given;
    memory_types::sanitize_floats(sanitized);
    auto record = std::make_shared<const Memory>(std::move(sanitized));
    const Memory& m = *record;
    SavedUnflushed out;
    out.signature_before = p.recorded_signature();
    const std::optional<size_t> at = cached_position(p, list, m.id);
    // The version a rewrite builds on: its text and the marks a change of
    // it moves (access times and counters of reads may differ harmlessly).
    auto same_version = [](const Memory& a, const Memory& b) {
        return a.content == b.content && a.version == b.version && a.updated_at == b.updated_at;
    };
    if (replaces && (!at || !same_version(*list[*at], *replaces))) {
        out.superseded = true;
        out.signature = out.signature_before;
        return out;
    }
    out.record = record;
    if (at) {
        list[*at] = std::move(record);
    } else {
        // The map is current here (checked or rebuilt just now): keep it so.
        list.push_back(std::move(record));
        p.cache_ids.add(list, list.size() - 1);
        p.cache_ids_len = list.size();
        p.cache_ids_data = list.data();
    }

    bool journal_full = false;
    if (compact) {
        p.whole_store_under_lock.fetch_add(1);
        auto written = write_file_atomic_locked(p.memories_path, memories_to_json_array(list));
        if (written) invalidate_journal(p);
        if (!written) {
            drop_cache(p, cache_lock);
            return std::unexpected(written.error());
        }
        cache_lock.unlock();
        out.signature = disk_signature(p);
    } else {
        std::string line;
        line.reserve(1024);
        memory_to_json_compact(line, m);
        line += '\n';
        auto written = write_kept_journal(p, std::move(line), journal);
        if (!written) {
            drop_cache(p, cache_lock);
            return std::unexpected(StoreError::io(written.error()));
        }
        {
            std::lock_guard l(p.journal_unflushed_mu);
            p.journal_unflushed.push_back(std::move(written->first));
        }
        out.ticket = p.journal_flush.note_change();
        cache_lock.unlock();
        // Nobody else writes the memory files while the guard is held: the
        // snapshot's metadata read above still holds.
        out.signature = signature_of(memories, written->second);
        journal_full = static_cast<uint64_t>(written->second.st_size) >= journal_max_bytes();
        // Still under the guard: the count holds this append's events and
        // no other process's change after it.
        if (const std::optional<uint64_t> after = change_watch::sequence(p.data_dir)) {
            out.files_seq = after;
            std::lock_guard l(p.written_files_mu);
            p.written_files = JsonPersistence::WrittenFiles{*after, memories, written->second};
        }
    }
    record_signature(p, out.signature);
    // Started under the guard, it takes the guard once this save lets go.
    if (journal_full) start_compaction(p);
    return out;
}

StoreResult<void> save_memories(JsonPersistence& p, const std::vector<Memory>& list, WriteSignatures* signatures) {
    return upsert(p, list, false, nullptr, signatures);
}

StoreResult<void> update_memories(JsonPersistence& p, const std::vector<Memory>& list, WriteSignatures* signatures) {
    return upsert(p, list, true, nullptr, signatures);
}

StoreResult<std::optional<uint64_t>> update_memories_unflushed(JsonPersistence& p, const std::vector<Memory>& list,
                                                               WriteSignatures* signatures) {
    std::optional<uint64_t> ticket;
    if (auto r = upsert(p, list, true, &ticket, signatures); !r) return std::unexpected(r.error());
    return ticket;
}

StoreResult<std::vector<Memory>> rewrite_memories(JsonPersistence& p, const std::vector<std::string>& ids,
                                                  const std::function<bool(Memory&)>& change,
                                                  WriteSignatures* signatures) {
    std::vector<Memory> changed;
    if (ids.empty()) return changed;
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    const std::optional<uint64_t> before = p.recorded_signature();
    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    std::unordered_map<std::string, MemoryPtr> done;
    for (MemoryPtr& m : cache) {
        if (!wanted.contains(m->id)) continue;
        // A list holding the id twice gets the same new state in every
        // place, as a replay of its line would give.
        if (auto it = done.find(m->id); it != done.end()) {
            if (it->second) m = it->second;
            continue;
        }
        Memory copy = *m;
        if (!change(copy)) {
            done.emplace(m->id, nullptr);
            continue;
        }
        memory_types::sanitize_floats(copy);
        auto record = std::make_shared<const Memory>(std::move(copy));
        changed.push_back(*record);
        m = record;
        done.emplace(m->id, m);
    }
    if (changed.empty()) {
        if (signatures) *signatures = {before, before};
        return changed;
    }
    if (auto r = persist_upsert(p, cache, changed, nullptr); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    const std::optional<uint64_t> after = release_and_sign(p, cache_lock);
    if (signatures) *signatures = {before, after};
    return changed;
}

namespace {

StoreResult<std::optional<ChangedMemory>> change_memory_in(JsonPersistence& p, std::string_view id,
                                                           const std::function<void(Memory&)>& change, bool flush) {
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;

    std::optional<ChangedMemory> out;
    MemoryPtr after;
    for (MemoryPtr& m : cache) {
        if (m->id != id) continue;
        // A list holding the id twice (a hand-edited snapshot) gets the same
        // new state in every place, as a replay of its line would give.
        if (!out) {
            out = ChangedMemory{*m, *m};
            change(out->after);
            memory_types::sanitize_floats(out->after);
            after = std::make_shared<const Memory>(out->after);
        }
        m = after;
    }
    if (!out) return out;

    out->signature_before = disk_signature(p);
    if (auto r = persist_upsert(p, cache, {out->after}, nullptr, flush ? nullptr : &out->journal_ticket); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    out->signature_after = release_and_sign(p, cache_lock);
    return out;
}

}  // namespace

StoreResult<std::optional<ChangedMemory>> change_memory(JsonPersistence& p, std::string_view id,
                                                        const std::function<void(Memory&)>& change) {
    return change_memory_in(p, id, change, true);
}

StoreResult<std::optional<ChangedMemory>> change_memory_unflushed(JsonPersistence& p, std::string_view id,
                                                                  const std::function<void(Memory&)>& change) {
    return change_memory_in(p, id, change, false);
}

namespace {

// Removes what `leaves` picks; once anything went, the tombstones of
// `tombstones` (when given) or of the removed ids are appended.
// With `ticket`, the tombstones go to the kept journal unflushed and their
// ticket is stored there (empty when a snapshot followed, which holds the
// removal durably).
// `whole_ids`: `leaves` takes every record of an id it takes one of, so the
// id map can follow the removal instead of being built again by the next
// save.
StoreResult<std::vector<std::string>> remove_cached(JsonPersistence& p, const std::function<bool(const Memory&)>& leaves,
                                                    const std::vector<std::string>* tombstones,
                                                    std::string_view compaction_warning,
                                                    std::optional<uint64_t>* ticket = nullptr,
                                                    WriteSignatures* signatures = nullptr, bool whole_ids = false) {
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    const std::optional<uint64_t> before = p.recorded_signature();
    if (signatures) *signatures = {before, before};

    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;
    const bool ids_current = whole_ids && p.cache_ids_shape == p.cache_shape.load() &&
                             p.cache_ids_len == cache.size() && p.cache_ids_data == cache.data();
    std::vector<std::string> ids;
    std::vector<size_t> removed_at;
    size_t kept = 0;
    for (size_t i = 0; i < cache.size(); ++i) {
        if (leaves(*cache[i])) {
            ids.push_back(cache[i]->id);
            removed_at.push_back(i);
            continue;
        }
        if (kept != i) cache[kept] = std::move(cache[i]);
        ++kept;
    }
    cache.resize(kept);
    note_cache_reshaped(p);
    if (ids.empty()) return ids;
    if (ids_current) {
        p.cache_ids.remove(cache, removed_at);
        p.cache_ids_shape = p.cache_shape.load();
        p.cache_ids_len = cache.size();
        p.cache_ids_data = cache.data();
    }

    const std::vector<std::string>& dead = tombstones ? *tombstones : ids;
    if (ticket) {
        auto appended = append_journal_text_unflushed(p, tombstone_lines(dead));
        if (!appended) {
            drop_cache(p, cache_lock);
            return std::unexpected(appended.error());
        }
        *ticket = *appended;
    } else if (auto r = append_tombstones(p, dead); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    if (journal_needs_compaction(p)) {
        if (auto w = write_file_atomic_locked(p.memories_path, memories_to_pretty_json(cache)); w) {
            invalidate_journal(p);
            if (ticket) ticket->reset();
        } else {
            std::string line = fmt::vformat(compaction_warning, fmt::make_format_args(w.error().display()));
            line += '\n';
            std::fputs(line.c_str(), stderr);
        }
    }
    const std::optional<uint64_t> after = release_and_sign(p, cache_lock);
    if (signatures) *signatures = {before, after};
    return ids;
}

}  // namespace

StoreResult<size_t> remove_memories(JsonPersistence& p, const std::vector<std::string>& ids,
                                    std::string_view compaction_warning, std::optional<uint64_t>* ticket,
                                    WriteSignatures* signatures) {
    // One id, the common case, is compared; hashing every id of the store
    // cost more than the rest of the removal.
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    auto leaves = [&](const Memory& m) { return ids.size() == 1 ? m.id == ids.front() : wanted.contains(m.id); };
    auto removed = remove_cached(p, leaves, &ids, compaction_warning, ticket, signatures, true);
    if (!removed) return std::unexpected(removed.error());
    return removed->size();
}

StoreResult<std::vector<std::string>> remove_memories_where(JsonPersistence& p,
                                                            const std::function<bool(const Memory&)>& leaves,
                                                            std::string_view compaction_warning) {
    return remove_cached(p, leaves, nullptr, compaction_warning);
}

}  // namespace qvz::persistence_json
