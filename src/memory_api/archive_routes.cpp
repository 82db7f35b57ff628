// Operator routes that move memories into `archive.json` and out of it
// again: archive by tag, archive the expired, restore and purge.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "memory_api/frame.hpp"
#include "memory_api/memory_api.hpp"
#include "store/persistence/archive.hpp"

namespace qvz::memory_api {

namespace {

namespace asio = boost::asio;
using http::Response;
using http::Status;

// ---------------------------------------------------------------------------
// Archive by tag.

struct ByTagRequest {
    // Stored trimmed; it is later compared with a memory's tags for exact equality.
    std::string tag;
    // Empty means no age filter. Zero is a filter too: it puts the cutoff at the present moment.
    std::optional<uint64_t> older_than_days;
    // Zero, also the value for an absent or null member, means no limit.
    uint64_t limit = 0;
    bool dry_run = false;
};

// A member that must be a non-negative integer when present and not null.
std::expected<std::optional<uint64_t>, bool> count_member(const json::Value& body, std::string_view key) {
    // Gives three outcomes: an empty optional for an absent or null member, the number, or an
    // error. The error's `false` carries no detail, because the caller words the refusal for its
    // own member.
    const json::Value* v = body.find(key);
    if (v == nullptr || v->is_null()) return std::optional<uint64_t>{};
    if (!v->is_integer() || !v->as_u64()) return std::unexpected(false);
    return v->as_u64();
}

// Checks the members one after another and stops at the first bad one, so the client hears of one
// problem per request. Each refusal is a finished 400 response that the handler returns as it is.
std::expected<ByTagRequest, Response> read_by_tag(const json::Value& body) {
    auto invalid = [](std::string_view message) {
        return std::unexpected(error(Status::bad_request, "invalid_param", message));
    };
    ByTagRequest r;
    const std::optional<std::string> tag = string_member(body, "tag");
    if (!tag || text::is_blank(*tag)) return invalid("tag 不能为空");
    r.tag = std::string(text::trim(*tag));
    auto older = count_member(body, "older_than_days");
    if (!older) return invalid("older_than_days 需要非负整数");
    r.older_than_days = *older;
    auto limit = count_member(body, "limit");
    if (!limit) return invalid("limit 需要非负整数（0 表示不限）");
    r.limit = limit->value_or(0);
    // An absent or null `dry_run` leaves the flag false, so the request really archives. A value
    // of another type, such as the string "true", is refused rather than taken for false, which
    // would move memories the client only meant to preview.
    if (const json::Value* d = body.find("dry_run"); d != nullptr && !d->is_null()) {
        if (!d->is_bool()) return invalid("dry_run 需要布尔值");
        r.dry_run = d->get_bool();
    }
    return r;
}

// What the task hands back to its handler. `ids` is filled for a dry run as well, while `archived`
// then stays 0.
struct ByTagResult {
    std::vector<std::string> ids;
    uint64_t archived = 0;
};

// The selection holds the read side; `archive_memories` takes the write
// side only for the removal from the live list.
Outcome<ByTagResult> archive_by_tag_task(const std::shared_ptr<server_state::StoreCell>& cell, const ByTagRequest& req) {
    if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
    MemoryStore& store = *cell->store;
    std::optional<datetime::DateTime> cutoff;
    // Kept apart from `cutoff` because an empty cutoff already means that no age was asked for.
    // Without this flag, an age too large to compute would select every memory with the tag
    // instead of none.
    bool nothing_is_old_enough = false;
    if (req.older_than_days) {
        // An age beyond the representable dates selects nothing.
        constexpr uint64_t kMaxDays = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 86400;
        // The bound keeps the multiplication by 86400 below within a signed 64-bit integer: the
        // largest accepted age is 106751991167300 days.
        if (*req.older_than_days > kMaxDays) {
            nothing_is_old_enough = true;
        } else {
            // For 30 days this goes back 2592000 seconds from now. An age that passes the bound
            // above can still lead to a date that cannot be represented; the result is then empty
            // and is treated as selecting nothing.
            cutoff = datetime::add_seconds(datetime::now_utc(), -static_cast<int64_t>(*req.older_than_days) * 86400);
            if (!cutoff) nothing_is_old_enough = true;
        }
    }
    std::vector<Memory> selected;
    {
        // This guard must end with its block: `archive_memories` is given the same lock to take
        // for writing, and would wait for this very thread if the read side were still held.
        auto guard = sync::read(cell->lock);
        auto snap = memory_store::load_cached(store.cache, *store.persistence);
        if (!snap) return std::unexpected(snap.error().display());
        if (!nothing_is_old_enough)
            for (const memory_store::MemoryPtr& mp : **snap) {
                if (std::find(mp->tags.begin(), mp->tags.end(), req.tag) == mp->tags.end()) continue;
                // The comparison is strict, so a memory created exactly at the cutoff stays live.
                if (cutoff && !(mp->created_at < *cutoff)) continue;
                // Copied, since the selection is sorted, cut and archived after the guard has
                // gone.
                selected.push_back(*mp);
            }
    }
    // Oldest first, so that a limit keeps the oldest matches; memories with equal times stay in
    // the order of the snapshot.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const Memory& a, const Memory& b) { return a.created_at < b.created_at; });
    // With five matches and a limit of 2, the two oldest remain. The ids, and with them the
    // `matched` count in the answer, are taken after this cut and so report 2, not 5.
    if (req.limit > 0 && selected.size() > req.limit) selected.resize(static_cast<size_t>(req.limit));
    ByTagResult out;
    for (const Memory& m : selected) out.ids.push_back(m.id);
    // A dry run leaves here with the ids it would have archived, before anything is written.
    if (selected.empty() || req.dry_run) return out;
    memory_store::MemoryStoreOps ops(store);
    const std::string description = fmt::format("按标签 `{}` 归档 {} 条记忆", req.tag, selected.size());
    auto moved = persistence_json::archive_memories(ops, selected, description, &cell->lock);
    if (!moved) return std::unexpected(moved.error().display());
    out.archived = *moved;
    return out;
}

asio::awaitable<Response> handle_archive_by_tag(http::ApiContext& ctx) {
    auto req = read_by_tag(ctx.input.json);
    if (!req) co_return std::move(req.error());
    // The lambda owns its copy of the request and a share of the store cell, so the task does not
    // lean on this coroutine's locals.
    auto awaited = run_task<ByTagResult>(ctx.state, "",
                                         [cell = ctx.state->store, req = *req] { return archive_by_tag_task(cell, req); });
    // Two layers of result come back: the outer one fails when the task itself ended abnormally,
    // the inner one when the task ran and reported an error. They must be tested in that order
    // before the value is read.
    auto done = co_await std::move(awaited);
    if (!done)
        co_return error(Status::internal_server_error, "archive_failed",
                        fmt::format("归档任务异常终止: {}", done.error().message));
    if (!*done)
        co_return error(Status::internal_server_error, "archive_failed", fmt::format("归档失败: {}", done->error()));
    json::Value ids = json::Value::array();
    for (const auto& id : (*done)->ids) ids.push_back(id);
    json::Value body = json::Value::object();
    body.set("archived", (*done)->archived);
    body.set("matched", static_cast<uint64_t>((*done)->ids.size()));
    body.set("memory_ids", std::move(ids));
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Archive the expired.

asio::awaitable<Response> handle_archive_expired(http::ApiContext& ctx) {
    // Nothing is read from the request. The lock is handed over unlocked, as in the archive by
    // tag, for `archive_expired_memories` to take.
    auto awaited = run_task<size_t>(ctx.state, "", [cell = ctx.state->store]() -> Outcome<size_t> {
        if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
        memory_store::MemoryStoreOps ops(*cell->store);
        auto moved = persistence_json::archive_expired_memories(ops, &cell->lock);
        if (!moved) return std::unexpected(moved.error().display());
        return *moved;
    });
    auto done = co_await std::move(awaited);
    if (!done)
        co_return error(Status::internal_server_error, "archive_failed",
                        fmt::format("归档任务异常终止: {}", done.error().message));
    if (!*done)
        co_return error(Status::internal_server_error, "archive_failed", fmt::format("归档失败: {}", done->error()));
    json::Value body = json::Value::object();
    body.set("archived", static_cast<uint64_t>(**done));
    body.set("success", true);
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Restore and purge.

constexpr uint64_t kMaxTtlDays = 36500;

// Shared by restore and purge; `ttl_days` is only ever filled for a restore.
struct ArchiveEntryRequest {
    std::string memory_id;
    std::optional<uint32_t> ttl_days;
};

// Parses the raw body itself, so that malformed JSON gets its own `invalid_json` answer. With
// `with_ttl` false, a `ttl_days` in the body is neither checked nor kept.
std::expected<ArchiveEntryRequest, Response> read_entry_request(std::string_view raw, bool with_ttl) {
    auto parsed = json::parse(raw);
    if (!parsed) return std::unexpected(error(Status::bad_request, "invalid_json", "请求体必须是合法 JSON"));
    ArchiveEntryRequest r;
    const std::optional<std::string> id = string_member(*parsed, "memory_id");
    if (!id || id->empty()) return std::unexpected(error(Status::bad_request, "missing_memory_id", "必须提供 memory_id"));
    r.memory_id = *id;
    if (!with_ttl) return r;
    if (const json::Value* t = parsed->find("ttl_days"); t != nullptr && !t->is_null()) {
        // A value that is no integer, such as the string "30", ends up as an empty optional and is
        // refused together with numbers above the maximum. Both 0 and 36500 are accepted.
        const std::optional<uint64_t> days = t->is_integer() ? t->as_u64() : std::nullopt;
        if (!days || *days > kMaxTtlDays)
            return std::unexpected(error(Status::bad_request, "invalid_ttl_days",
                                         fmt::format("ttl_days 必须是 0..={} 的整数（收到 {}）", kMaxTtlDays,
                                                     json::to_string(*t))));
        // The cast loses nothing: the value is at most 36500 here.
        r.ttl_days = static_cast<uint32_t>(*days);
    }
    return r;
}

// The live write (the memory saved, its journal line) holds the store lock's
// write side; the archive is read before and rewritten after under its own
// guard alone. In between the memory is live and still archived, never
// neither, and live wins.
Outcome<bool> unarchive_task(const std::shared_ptr<server_state::StoreCell>& cell, const ArchiveEntryRequest& req) {
    if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
    MemoryStore& store = *cell->store;
    auto archived = persistence_json::load_archive(*store.persistence);
    // The task's errors are short codes, not texts for the client: the handler turns `not_found`
    // into a 404 and any other into a 500.
    if (!archived) return std::unexpected(std::string("unarchive_failed"));
    auto it = std::find_if(archived->begin(), archived->end(), [&](const Memory& m) { return m.id == req.memory_id; });
    if (it == archived->end()) return std::unexpected(std::string("not_found"));
    // Moves the entry out of the loaded list only; the archive file keeps its copy until the
    // removal further down.
    Memory m = std::move(*it);
    // Restored memories count their age from now, so that one archived
    // for having expired does not expire again at once.
    m.created_at = m.updated_at = datetime::now_utc();
    // Without a value in the request, the memory keeps the `ttl_days` it was archived with.
    if (req.ttl_days) m.ttl_days = *req.ttl_days;
    {
        // One write guard spans both the check for a live memory and the save, so no other writer
        // can add the same id in between.
        auto guard = sync::write(cell->lock);
        // A live memory of the id is newer than its archived copy: the copy
        // is a leftover (see `without_live`) and restores nothing.
        auto live = memory_store::load_cached(store.cache, *store.persistence);
        if (!live) return std::unexpected(std::string("unarchive_failed"));
        if (std::any_of((*live)->begin(), (*live)->end(),
                        [&](const memory_store::MemoryPtr& mp) { return mp->id == req.memory_id; }))
            return std::unexpected(std::string("not_found"));
        // A failed save returns before the archive is touched, so the archived copy is still there
        // for another try.
        if (!memory_store::save_memory(store, m)) return std::unexpected(std::string("unarchive_failed"));
        memory_store::invalidate_derived_caches(store.cache);
    }
    // Must come after the save: in the other order, a save that failed would lose the memory. Only
    // an error counts as failure here; a result of false, meaning the entry was already gone,
    // still ends as restored.
    if (!persistence_json::remove_from_archive(*store.persistence, req.memory_id))
        return std::unexpected(std::string("unarchive_failed"));
    // The write guard ended with the block above, so taking the read side here does not block on
    // this thread's own lock.
    auto guard = sync::read(cell->lock);
    memory_store::record_audit_event_owned(store, "memory_unarchived",
                                           fmt::format("从归档恢复记忆 {}（重新计时）", req.memory_id),
                                           "恢复后从现在重新计时，避免恢复即再次过期", {req.memory_id});
    return true;
}

// Only the archive file changes, under its own guard; the read side then
// keeps the store in place for the check of a live memory of the id, while
// recalls and listings go on. The graph and the lifecycle table have locks
// of their own.
Outcome<bool> purge_archived_task(const std::shared_ptr<server_state::StoreCell>& cell, const std::string& id) {
    if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
    MemoryStore& store = *cell->store;
    auto removed = persistence_json::remove_from_archive(*store.persistence, id);
    if (!removed) return std::unexpected(std::string("purge_failed"));
    // No entry of the id is a normal outcome, not an error: nothing is cleaned up or audited, and
    // the client gets `deleted` as false.
    if (!*removed) return false;
    auto guard = sync::read(cell->lock);
    // A live memory of the same id (restored earlier, or written again)
    // owns the edges and the lifecycle entry now: they are not the
    // archived copy's to take.
    bool live = false;
    if (auto snap = memory_store::load_cached(store.cache, *store.persistence); snap)
        live = std::any_of((*snap)->begin(), (*snap)->end(), [&](const memory_store::MemoryPtr& mp) { return mp->id == id; });
    else
        live = true;  // unknown: leave what may belong to a live memory
    if (!live) {
        {
            // Taken while the store's read side is held, so the order is store lock first, graph
            // lock second. The block releases it before the lifecycle entry is removed.
            auto g = sync::rwlock_write_or_recover(store.graph.lock);
            // The graph may be absent, and the outcome of the edge removal is dropped: the archive
            // entry is already gone, so the purge carries on either way.
            if (store.graph.value) (void)store.graph.value->remove_edges_of_memory(id);
        }
        memory_store::remove_lifecycle_entry(store, id);
    }
    // Recorded whenever an archive entry was removed, also when a live memory kept its edges and
    // lifecycle entry.
    memory_store::record_audit_event_owned(store, "memory_purged", fmt::format("从归档彻底删除记忆 {}", id),
                                           "用户显式清除归档内容，此操作不可恢复", {id});
    return true;
}

asio::awaitable<Response> handle_unarchive(http::ApiContext& ctx) {
    auto req = read_entry_request(ctx.input.raw_body, true);
    if (!req) co_return std::move(req.error());
    auto awaited = run_task<bool>(ctx.state, "v1/unarchive",
                                  [cell = ctx.state->store, req = *req] { return unarchive_task(cell, req); });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "unarchive_failed", "恢复任务异常终止");
    if (!*done) {
        // This string is the contract with `unarchive_task`, which uses it both for an id missing
        // from the archive and for one that is already live; changing it on one side only would
        // turn the 404 into a 500.
        if (done->error() == "not_found")
            co_return error(Status::not_found, "memory_not_found", fmt::format("归档中未找到记忆: {}", req->memory_id));
        co_return error(Status::internal_server_error, "unarchive_failed", "恢复失败，请稍后重试");
    }
    json::Value body = json::Value::object();
    body.set("memory_id", req->memory_id);
    body.set("restored", true);
    body.set("success", true);
    co_return ok(body);
}

asio::awaitable<Response> handle_purge_archived(http::ApiContext& ctx) {
    auto req = read_entry_request(ctx.input.raw_body, false);
    if (!req) co_return std::move(req.error());
    auto awaited = run_task<bool>(ctx.state, "v1/purge-archived",
                                  [cell = ctx.state->store, id = req->memory_id] { return purge_archived_task(cell, id); });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "purge_failed", "清除任务异常终止");
    if (!*done) co_return error(Status::internal_server_error, "purge_failed", "清除失败，请稍后重试");
    json::Value body = json::Value::object();
    // The first star opens the task's result, the second the purge's own. `success` is true even
    // when this is false, so clients must read `deleted` to learn whether an entry was there.
    body.set("deleted", **done);
    body.set("memory_id", req->memory_id);
    body.set("success", true);
    co_return ok(body);
}

}  // namespace

// The handlers have internal linkage, so this registration is how the rest of the program reaches
// them.
void register_archive_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_memories_archive_by_tag", handle_archive_by_tag);
    registry.add("v1_api::handle_memories_archive_expired", handle_archive_expired);
    registry.add("v1_api::handle_memories_unarchive", handle_unarchive);
    registry.add("v1_api::handle_memories_purge_archived", handle_purge_archived);
}

}  // namespace qvz::memory_api
