/*
 * Sets up and tears down the JSON back end of one data directory, hands out its cached list, and
 * moves memories from the live store into the archive. Archive changes share one path: take the
 * archive's guard, read the whole file, change the list, write the whole file back. Archiving
 * copies first, removes from the live list second and withdraws outdated copies last, so a run cut
 * off between steps leaves a duplicate rather than a loss. The `StoreOps` defaults reload when the
 * files changed before they read, and pass writes on to the write protocol. Failures come back as
 * `StoreError` inside a `StoreResult`.
 */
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
#include "store/process_guard.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace fs = std::filesystem;
using memory_types::EventEntity;
using memory_types::MemoryVersion;
using namespace internal;

// ---------------------------------------------------------------------------
// Errors

StoreError StoreError::io(std::error_code ec) { return StoreError(Kind::Io, io_error_text(ec)); }
StoreError StoreError::io_text(std::string text) { return StoreError(Kind::Io, std::move(text)); }
StoreError StoreError::json(std::string text) { return StoreError(Kind::Json, std::move(text)); }
StoreError StoreError::not_found(std::string id) { return StoreError(Kind::NotFound, std::move(id)); }
StoreError StoreError::message(std::string text) { return StoreError(Kind::Message, std::move(text)); }

std::string StoreError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("IO 错误: {}", detail_);
        case Kind::Json: return fmt::format("序列化错误: {}", detail_);
        case Kind::NotFound: return fmt::format("记忆不存在: {}", detail_);
        case Kind::Message: return detail_;
    }
    // Reached only if `kind_` holds a value outside the enumerators; without it that path would
    // run off the end of a non-void function.
    return detail_;
}

std::string io_error_text(std::error_code ec) { return platform::os_error_text(ec); }


// ---------------------------------------------------------------------------
// Files of a data directory

JsonPersistence::JsonPersistence(fs::path dir)
    : data_dir(std::move(dir)),
      memories_path(data_dir / "memories.json"),
      journal_path(data_dir / "memories.journal.jsonl"),
      chunks_path(data_dir / "chunks.json"),
      archive_path(data_dir / "archive.json") {}

// Every append is flushed before its writer answers; what is left here
// belongs to writers that gave up waiting, and is flushed all the same.
JsonPersistence::~JsonPersistence() {
    // The join comes first: destroying a `std::thread` that is still joinable terminates the
    // process, and the compaction must not outlive the members it works on.
    wait_for_compaction(*this);
    (void)flush_unflushed_journals(*this);
}

void wait_for_compaction(JsonPersistence& p) {
    // Held across the join, so two callers cannot both join the same thread. The compaction thread
    // must therefore not wait for `compaction_mu` itself, or the join would not return.
    std::lock_guard l(p.compaction_mu);
    if (p.compaction_thread.joinable()) p.compaction_thread.join();
}

JournalFile::~JournalFile() {
    // -1 marks an object that never got a descriptor.
    if (fd >= 0) ::close(fd);
}

// Only moves the counter on: `cache_ids_shape` then no longer equals `cache_shape`, which marks
// the id positions as outdated. The rebuilding is left to the code that next needs them.
void note_cache_reshaped(JsonPersistence& p) { p.cache_shape.fetch_add(1); }

// Copies every record while holding the read side, so the cost grows with the store and writers of
// the cache wait meanwhile; `cached_records` copies only the pointers. The cached list must hold
// no null pointer, since each one is dereferenced unchecked.
std::optional<std::vector<Memory>> JsonPersistence::cached() const {
    std::shared_lock lock(cache_mu);
    if (!cache) return std::nullopt;
    std::vector<Memory> out;
    out.reserve(cache->size());
    for (const MemoryPtr& m : *cache) out.push_back(*m);
    return out;
}

std::optional<MemoryList> JsonPersistence::cached_records() const {
    std::shared_lock lock(cache_mu);
    return cache;
}

// Takes `signature_mu` and not `cache_mu`, so a signature and a list fetched by two calls may
// belong to different moments.
std::optional<uint64_t> JsonPersistence::recorded_signature() const {
    std::shared_lock lock(signature_mu);
    return cache_signature;
}

StoreResult<std::unique_ptr<JsonPersistence>> open(const fs::path& data_dir) {
    std::error_code ec;
    // With an error code, `exists` answers false when the path cannot be examined; creation is
    // then tried and its error is the one reported.
    if (!fs::exists(data_dir, ec) && !platform::create_private_dirs(data_dir, ec))
        return std::unexpected(
            StoreError::message(fmt::format("无法创建数据目录 '{}': {}", data_dir.string(), io_error_text(ec))));
    // Returned by pointer because the object holds mutexes and can be neither copied nor moved.
    return std::make_unique<JsonPersistence>(data_dir);
}


// ---------------------------------------------------------------------------
// Archive

StoreResult<std::vector<Memory>> load_archive(const JsonPersistence& p) {
    auto text = platform::read_file(p.archive_path);
    if (!text) {
        // Only a missing file counts as an empty archive. Any other read error must fail, because
        // `rewrite_archive` would otherwise write a nearly empty list over an archive it merely
        // could not read.
        if (text.error() == std::errc::no_such_file_or_directory) return std::vector<Memory>{};
        return std::unexpected(StoreError::io(text.error()));
    }
    // Checked before parsing, so broken encoding is reported as an I/O error and not as a JSON
    // one.
    if (!qvz::text::is_valid_utf8(*text)) return std::unexpected(StoreError::io_text("stream did not contain valid UTF-8"));
    auto list = memories_from_json_array_text(*text);
    if (!list) return std::unexpected(StoreError::json(list.error().to_string()));
    return std::move(*list);
}

StoreResult<void> archive_to_pretty_json(const fs::path& target, const std::vector<Memory>& list) {
    return write_file_atomic_locked(target, memories_to_pretty_json(list));
}

namespace {

// Test seams of the real binary's archive path, read once:
// QVZ_TEST_ARCHIVE_ABORT_AT=archived|removed kills the process (SIGKILL)
// after that step; QVZ_TEST_ARCHIVE_HOLD=<file> makes every archive
// rewrite, once it holds the archive's guard, create <file> and wait until
// it is gone again.
void archive_test_abort(std::string_view step) {
    static const std::optional<std::string> at = env::get("QVZ_TEST_ARCHIVE_ABORT_AT");
    // SIGKILL cannot be caught, so no destructor or exit handler runs and the files stay as a real
    // crash would leave them.
    if (at && *at == step) ::raise(SIGKILL);
}

void archive_test_hold() {
    static const std::optional<std::string> hold = env::get("QVZ_TEST_ARCHIVE_HOLD");
    if (!hold || hold->empty()) return;
    const fs::path file(*hold);
    if (!atomic_file::write_atomic(file, "held")) return;
    // An error while looking makes `exists` return false, which ends the wait instead of looping
    // forever.
    std::error_code ec;
    while (fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The archive under its guard, changed by `change` and written back when
// it says so.
StoreResult<void> rewrite_archive(const JsonPersistence& p, const std::function<bool(std::vector<Memory>&)>& change) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_archive_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    archive_test_hold();
    // Read only once the guard is held; a list read earlier could lack another writer's change,
    // and writing it back would undo that change.
    auto archive = load_archive(p);
    if (!archive) return std::unexpected(archive.error());
    // False from `change` means nothing to write, and the file is left untouched.
    if (!change(*archive)) return {};
    return archive_to_pretty_json(p.archive_path, *archive);
}

}  // namespace

StoreResult<void> append_to_archive(const JsonPersistence& p, const std::vector<Memory>& list) {
    return rewrite_archive(p, [&](std::vector<Memory>& archive) {
        std::unordered_map<std::string, size_t> index;
        // `emplace` keeps the first position when an id occurs twice in the file, so a later
        // replacement lands on the first occurrence.
        for (size_t i = 0; i < archive.size(); ++i) index.emplace(archive[i].id, i);
        for (const Memory& m : list) {
            Memory copy = m;
            // The archive holds the sanitized form; `archive_memories` sanitizes its copies the
            // same way before comparing them with archived records.
            memory_types::sanitize_floats(copy);
            // An id archived again replaces its older copy: the newer state is
            // what a restore should bring back.
            auto it = index.find(copy.id);
            if (it != index.end()) {
                archive[it->second] = std::move(copy);
            } else {
                // The size before the push is the position the record is about to get, and the id
                // is read before `copy` is moved from. With an archive of a, b and a list of c, a,
                // c, the first c is indexed at 2, a replaces position 0 and the second c replaces
                // position 2, leaving three records.
                index.emplace(copy.id, archive.size());
                archive.push_back(std::move(copy));
            }
        }
        return true;
    });
}

// Removes every record with this id. Returns false, without rewriting the file, when there was
// none.
StoreResult<bool> remove_from_archive(const JsonPersistence& p, const std::string& id) {
    bool removed = false;
    auto r = rewrite_archive(p, [&](std::vector<Memory>& archive) {
        removed = std::erase_if(archive, [&](const Memory& m) { return m.id == id; }) > 0;
        return removed;
    });
    if (!r) return std::unexpected(r.error());
    return removed;
}

std::vector<Memory> without_live(std::vector<Memory> archive, const MemoryList& live) {
    // The views point into the records of `live`, which stay alive for the whole call.
    std::unordered_set<std::string_view> ids;
    ids.reserve(live.size());
    for (const MemoryPtr& m : live)
        if (m) ids.insert(m->id);
    std::erase_if(archive, [&](const Memory& m) { return ids.contains(m.id); });
    return archive;
}

// ---------------------------------------------------------------------------
// Store-wide operations

StoreResult<std::vector<Memory>> StoreOps::load_cached() {
    JsonPersistence& p = persistence();
    if (auto r = load_memories_if_changed(p); !r) return std::unexpected(r.error());
    // The cache lock is not held between the reload and this read, so an absent list is still
    // possible and is reported as an error.
    auto list = p.cached();
    if (!list) return std::unexpected(StoreError::message(kCacheMissing));
    return std::move(*list);
}

StoreResult<std::shared_ptr<const MemoryList>> StoreOps::load_shared() {
    JsonPersistence& p = persistence();
    if (auto r = load_memories_if_changed(p); !r) return std::unexpected(r.error());
    auto list = p.cached_records();
    if (!list) return std::unexpected(StoreError::message(kCacheMissing));
    return std::make_shared<const MemoryList>(std::move(*list));
}

StoreResult<void> StoreOps::save_memory(const Memory& m) { return save_memories(persistence(), {m}); }

StoreResult<std::optional<ChangedMemory>> StoreOps::change_memory(std::string_view id,
                                                                 const std::function<void(Memory&)>& change) {
    if (!defer_journal_flush) return persistence_json::change_memory(persistence(), id, change);
    auto changed = change_memory_unflushed(persistence(), id, change);
    // Keeps the highest ticket, with an unset one counting as 0: tickets 4 and then 6 leave 6. A
    // change without a ticket adds nothing, as there is no journal line left to flush.
    if (changed && *changed && (*changed)->journal_ticket)
        deferred_ticket = std::max(deferred_ticket.value_or(0), *(*changed)->journal_ticket);
    return changed;
}

// Returns how many memories left the live list, which may be fewer than `list` holds: of three,
// one changed and one removed meanwhile, the result is 1. A null `lock` means that the caller
// already holds the store alone. If the removal fails, the archived copies stay beside the live
// records.
StoreResult<size_t> archive_memories(StoreOps& store, const std::vector<Memory>& list, std::string description,
                                     sync::RwLock* lock) {
    if (list.empty()) return size_t{0};
    JsonPersistence& p = store.persistence();
    // 1. The copies go into the archive first, outside the store lock: a
    //    crash from here on leaves them live and archived, and live wins.
    if (auto r = append_to_archive(p, list); !r) return std::unexpected(r.error());
    archive_test_abort("archived");

    // 2. Under the write side, only the removal from the live list and its
    //    tombstones. A memory changed meanwhile stays live (its archived copy
    //    is stale); one removed meanwhile (by another archive) stays archived.
    std::unordered_map<std::string_view, const Memory*> by_id;
    // The keys and pointers refer into `list`, which must stay unchanged until the removal is
    // done.
    by_id.reserve(list.size());
    for (const Memory& m : list) by_id.emplace(m.id, &m);
    std::vector<std::string> ids;
    std::vector<Memory> changed;
    {
        // An empty guard holds nothing, so a null `lock` skips locking. The scope ends before step
        // 3, which keeps the second archive rewrite outside the store lock as well.
        sync::WriteGuard guard;
        if (lock != nullptr) guard = sync::write(*lock);
        auto removed = remove_memories_where(
            p,
            [&](const Memory& live) {
                auto it = by_id.find(live.id);
                if (it == by_id.end()) return false;
                if (live == *it->second) return true;
                // Keeps the caller's version, not the live one: it is what step 1 archived and
                // what step 3 has to find again.
                changed.push_back(*it->second);
                return false;
            },
            "[json] ⚠ 批量删除已生效（墓碑已落盘），但日志压实失败：{}（下次写入会重试）");
        if (!removed) return std::unexpected(removed.error());
        ids = std::move(*removed);
        // Done while the write side is still held, so readers that take the store lock do not meet
        // lifecycle entries or derived views of memories already gone.
        for (const std::string& id : ids) store.remove_lifecycle_entry(id);
        store.invalidate_derived_caches();
    }
    archive_test_abort("removed");

    // 3. The stale copies leave the archive again, unless another archive
    //    put a newer copy of the same id there meanwhile.
    if (!changed.empty()) {
        auto r = rewrite_archive(p, [&](std::vector<Memory>& archive) {
            std::unordered_map<std::string_view, Memory> stale;
            for (const Memory& m : changed) {
                Memory copy = m;
                memory_types::sanitize_floats(copy);
                // The key views the id inside `changed`, not the one in `copy`, which is moved
                // away here.
                stale.emplace(m.id, std::move(copy));
            }
            return std::erase_if(archive, [&](const Memory& m) {
                       auto it = stale.find(m.id);
                       // The whole record is compared, not just the id, so a newer copy with
                       // different content stays.
                       return it != stale.end() && it->second == m;
                   }) > 0;
        });
        if (!r) return std::unexpected(r.error());
    }

    // The graph has a lock of its own; the read side keeps the store in
    // place meanwhile.
    sync::ReadGuard guard;
    if (lock != nullptr && !ids.empty()) guard = sync::read(*lock);
    for (const std::string& id : ids) {
        // A failure is only logged: the memories have already moved, and leftover edges do not
        // undo that.
        if (auto err = store.remove_graph_edges_of(id)) {
            std::string line = fmt::format("[archive] 清理记忆 {} 的图边失败（归档已成功）: {}\n", id, *err);
            std::fputs(line.c_str(), stderr);
        }
    }
    if (!ids.empty())
        store.record_audit_event("memory_archived", std::move(description),
                                 "归档记忆不再参与检索/列表/统计，但可从归档恢复", ids);
    return ids.size();
}

StoreResult<size_t> archive_memories(StoreOps& store, const std::vector<Memory>& list, std::string description) {
    return archive_memories(store, list, std::move(description), nullptr);
}

StoreResult<size_t> archive_expired_memories(StoreOps& store) { return archive_expired_memories(store, nullptr); }

StoreResult<size_t> archive_expired_memories(StoreOps& store, sync::RwLock* lock) {
    // The scan holds the read side only; the shared records are scanned and
    // only the expired ones copied.
    std::vector<Memory> expired;
    {
        // The read side must be released before `archive_memories` takes the write side of the
        // same lock, or this thread would wait for itself. Records may change in that gap; the
        // comparison with the live version there catches it.
        sync::ReadGuard guard;
        if (lock != nullptr) guard = sync::read(*lock);
        auto records = store.load_shared();
        if (!records) return std::unexpected(records.error());
        // One instant serves the whole scan, so all records are judged against the same time.
        const datetime::DateTime now = datetime::now_utc();
        for (const MemoryPtr& m : **records)
            if (m && memory_types::is_expired_at(*m, now)) expired.push_back(*m);
    }
    if (expired.empty()) return size_t{0};
    const std::string description = fmt::format("归档 {} 条过期记忆到冷存储", expired.size());
    return archive_memories(store, expired, description, lock);
}

}  // namespace qvz::persistence_json
