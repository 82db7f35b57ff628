/*
 * Serves the context endpoints: JSON bodies and query strings become typed requests, the slow part
 * runs on the blocking pool, and its result is shaped into a JSON answer. A body that cannot be
 * read is refused before a task starts. Distilling only hands items back to the client; migrating
 * takes items of that same shape and writes them to the store, while absorbing is left to the
 * absorb service. The index and the absorb log read back what is stored. The handlers share the
 * store cell, and the code here takes its lock inside the pool tasks, never in a coroutine that
 * could be suspended while holding it.
 */
#include "absorb/context_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "absorb/absorb_service.hpp"
#include "absorb/context_absorb.hpp"
#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/auth.hpp"
#include "http/extract.hpp"
#include "http/v1_api.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "store/memory_write.hpp"

namespace qvz::context_api {

namespace fs = std::filesystem;
using context_distill::DistilledItem;
using http::ApiContext;
using http::Response;
using http::Status;
using json::Value;

namespace {

// Blocking tasks and their names are named objects, never temporaries inside
// a co_await expression: g++ 12 mishandles the lifetime of non-trivial
// temporaries there.

constexpr std::string_view kGlobalLabel = "全局";
// The write lock is taken once per batch, so this number bounds how many commits other users of
// the store wait for in one go.
constexpr size_t kMigrateBatch = 20;
// Looked at only before a batch starts. A batch once begun is finished, so a call can run longer
// than this.
constexpr auto kMigrateBudget = std::chrono::milliseconds(10'000);

// A reader error inside a member or element, named by its path.
json::Error at_path(json::Error e, std::string_view path) {
    // Prefixes add up from the inside out: a bad first turn in the third item reads "items[2]:
    // source_turns: 0: ...", each level having put its own name in front.
    e.message = fmt::format("{}: {}", path, e.message);
    return e;
}

// Reads a JSON array element by element and stops at the first bad one, so the result is either
// the whole list or one error. The error already carries the name and the index, as in "items[2]:
// ...", which is why callers pass the result on to assign_at with an empty name.
template <class T, class ReadOne>
json::Result<std::vector<T>> read_elements(const Value& v, std::string_view name, ReadOne&& read_one) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(at_path(json::invalid_type(v, "a sequence"), name));
    std::vector<T> out;
    out.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
        json::Result<T> r = read_one((*a)[i]);
        if (!r) return std::unexpected(at_path(std::move(r.error()), fmt::format("{}[{}]", name, i)));
        out.push_back(std::move(*r));
    }
    return out;
}

// Joins the readers, which return a value or an error, to the read_fields callback, which returns
// an error or nothing. On failure the target keeps its former value. An empty name means that the
// error already holds its path and must not be prefixed again.
template <class T>
std::optional<json::Error> assign_at(json::Result<T>&& r, T& target, std::string_view name) {
    if (!r) return name.empty() ? std::move(r.error()) : at_path(std::move(r.error()), name);
    target = std::move(*r);
    return std::nullopt;
}

json::Result<absorb_service::AbsorbRequest> read_absorb_request(const Value& v) {
    // The positions in this array are the case numbers of the switch below. A field added or moved
    // here needs the same change there, or values land in the wrong member.
    static constexpr std::array<std::string_view, 10> kFields{
        "text", "items", "session_id", "user_id", "project", "host", "source", "importance_cap", "max_items", "dry_run"};
    absorb_service::AbsorbRequest r;
    auto err = json::read_fields(v, "struct ContextAbsorbRequest", kFields, 0, [&](size_t i, const Value& f) {
        const std::string_view name = kFields[i];
        switch (i) {
            case 0: return assign_at(json::read_opt_string(f), r.text, name);
            case 1:
                // The length is checked before a single element is converted, so an oversized list
                // costs no per-item work. The explicit optional is needed because every return of
                // this lambda must have the same type, and at_path gives a plain error.
                if (auto over = context_absorb::declared_items_over_cap(f))
                    return std::optional<json::Error>(at_path(std::move(*over), name));
                return assign_at(read_elements<context_absorb::DeclaredItem>(f, name, context_absorb::read_declared_item),
                                 r.items, {});
            case 2: return assign_at(json::read_opt_string(f), r.session_id, name);
            case 3: return assign_at(json::read_opt_string(f), r.user_id, name);
            case 4: return assign_at(json::read_opt_string(f), r.project, name);
            case 5: return assign_at(json::read_opt_string(f), r.host, name);
            case 6: return assign_at(json::read_opt_string(f), r.source, name);
            case 7: return assign_at(json::read_opt<uint8_t>(f, json::read_u8), r.importance_cap, name);
            case 8: return assign_at(json::read_opt<uint64_t>(f, json::read_u64), r.max_items, name);
            default: return assign_at(json::read_bool(f), r.dry_run, name);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return r;
}

// Each member is optional to the reader. That text or transcript_path must be present is a rule of
// the handler, which answers it with an error of its own.
struct DistillRequest {
    std::optional<std::string> text;
    std::optional<std::string> transcript_path;
    std::optional<uint64_t> max_items;
    std::optional<std::string> project;
};

json::Result<DistillRequest> read_distill_request(const Value& v) {
    // As with the absorb request, the order here fixes the case numbers below.
    static constexpr std::array<std::string_view, 4> kFields{"text", "transcript_path", "max_items", "project"};
    DistillRequest r;
    auto err = json::read_fields(v, "struct ContextDistillRequest", kFields, 0, [&](size_t i, const Value& f) {
        const std::string_view name = kFields[i];
        switch (i) {
            case 0: return assign_at(json::read_opt_string(f), r.text, name);
            case 1: return assign_at(json::read_opt_string(f), r.transcript_path, name);
            case 2: return assign_at(json::read_opt<uint64_t>(f, json::read_u64), r.max_items, name);
            default: return assign_at(json::read_opt_string(f), r.project, name);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return r;
}

// Reads the pair [first, second] of turn numbers. The array must have exactly two elements; the
// order of the two numbers is not compared, so [7, 3] is accepted. An error is named by its
// position, "0" or "1", and the caller adds the field name in front.
json::Result<std::pair<uint64_t, uint64_t>> read_turns(const Value& v) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
    if (a->size() != 2) return std::unexpected(json::invalid_length(a->size(), "a tuple of size 2", v.pos()));
    auto first = json::read_u64((*a)[0]);
    if (!first) return std::unexpected(at_path(first.error(), "0"));
    auto second = json::read_u64((*a)[1]);
    if (!second) return std::unexpected(at_path(second.error(), "1"));
    return std::pair{*first, *second};
}

// Reads one item in the shape that distilled_json writes, so the answer of the distill endpoint
// can be sent to the migrate endpoint unchanged. A member renamed in one of the two functions must
// be renamed in the other.
json::Result<DistilledItem> read_distilled_item(const Value& v) {
    static constexpr std::array<std::string_view, 5> kFields{"content", "memory_type", "tags", "importance",
                                                             "source_turns"};
    DistilledItem item;
    // The mask has one bit for each of the five entries of kFields, where the request readers pass
    // 0. It has to grow with the array.
    auto err = json::read_fields(v, "struct DistilledItem", kFields, 0b11111, [&](size_t i, const Value& f) {
        const std::string_view name = kFields[i];
        switch (i) {
            case 0: return assign_at(json::read_string(f), item.content, name);
            case 1: return assign_at(json::read_string(f), item.memory_type, name);
            case 2: return assign_at(json::read_string_list(f), item.tags, name);
            case 3: return assign_at(json::read_u8(f), item.importance, name);
            default: return assign_at(read_turns(f), item.source_turns, name);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return item;
}

// The project, user and session apply to the whole list; an item cannot name its own.
struct MigrateRequest {
    std::vector<DistilledItem> items;
    std::optional<std::string> project;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
};

json::Result<MigrateRequest> read_migrate_request(const Value& v) {
    static constexpr std::array<std::string_view, 4> kFields{"items", "project", "user_id", "session_id"};
    MigrateRequest r;
    auto err = json::read_fields(v, "struct ContextMigrateRequest", kFields, 0, [&](size_t i, const Value& f) {
        const std::string_view name = kFields[i];
        switch (i) {
            // The empty name keeps the error at "items[2]: ..." rather than "items: items[2]:
            // ...".
            case 0: return assign_at(read_elements<DistilledItem>(f, name, read_distilled_item), r.items, {});
            case 1: return assign_at(json::read_opt_string(f), r.project, name);
            case 2: return assign_at(json::read_opt_string(f), r.user_id, name);
            default: return assign_at(json::read_opt_string(f), r.session_id, name);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return r;
}

Value distilled_json(const DistilledItem& item) {
    Value v = Value::object();
    v.set("content", item.content);
    // The field is eight bits wide, a character type in C++; the cast makes sure that it is
    // written as a number.
    v.set("importance", static_cast<unsigned>(item.importance));
    v.set("memory_type", item.memory_type);
    Value turns = Value::array();
    turns.push_back(item.source_turns.first);
    turns.push_back(item.source_turns.second);
    v.set("source_turns", std::move(turns));
    Value tags = Value::array();
    for (const std::string& t : item.tags) tags.push_back(t);
    v.set("tags", std::move(tags));
    return v;
}

// Turns the outcome of an absorb call into the answer body. The drop texts go out as they are, so
// the agent can read why a candidate was rejected.
Value absorb_json(const absorb_service::AbsorbResult& r) {
    Value v = Value::object();
    v.set("candidates", r.candidates);
    Value dropped = Value::array();
    for (const std::string& d : r.dropped) dropped.push_back(d);
    v.set("dropped", std::move(dropped));
    v.set("dry_run", r.dry_run);
    v.set("failed", r.failed);
    v.set("host", r.host);
    Value items = Value::array();
    for (const auto& item : r.items) {
        Value o = Value::object();
        o.set("content", item.content);
        o.set("reason", item.reason);
        items.push_back(std::move(o));
    }
    v.set("items", std::move(items));
    v.set("ok", r.ok);
    v.set("skipped", r.skipped);
    v.set("source", r.source);
    v.set("written", r.written);
    return v;
}

// The view borrows from the optional's string, so the request it comes from must outlive the use
// of the view.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

Response scope_required() {
    return http::api_error(Status::bad_request, "scope_required", v1_api::kScopeRequiredMessage);
}

// The raw query's keys that occur more than once among `names`.
std::optional<std::string> repeated_key(std::string_view query, std::initializer_list<std::string_view> names) {
    // Walks the raw query because a map of parsed parameters cannot show that a key came twice.
    // Keys are decoded before the comparison, so "limit=5&li%6Dit=6" counts as a repeat of
    // "limit". Keys outside the given names may repeat freely.
    std::vector<std::string> seen;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // After the last pair the start moves one past the size, which ends the loop. With start
        // equal to the size, as after a trailing '&', the pair is empty and is skipped.
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (pair.empty()) continue;
        const std::string key = http::percent_decode(pair.substr(0, pair.find('=')), true);
        if (std::find(names.begin(), names.end(), key) == names.end()) continue;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return key;
        seen.push_back(key);
    }
    return std::nullopt;
}

// Returns an empty path when there is no store or it has no persistence; read_absorb_log takes
// that as an empty log. The path is copied out while the read lock is held.
fs::path store_data_dir(const std::shared_ptr<server_state::StoreCell>& cell) {
    auto read = sync::read(cell->lock);
    if (!cell->store || !cell->store->persistence) return {};
    return cell->store->persistence->data_dir;
}

boost::asio::awaitable<Response> handle_context_absorb(ApiContext& ctx) {
    auto req = read_absorb_request(ctx.input.json);
    if (!req) co_return http::json_rejection(req.error());
    // The task holds its own shared pointer to the cell, so the cell stays alive for as long as
    // the task runs on the pool.
    auto store = ctx.state->store;
    const bool multi_tenant = ctx.token_mode;
    // Mutable because the request is moved out of the closure, which therefore can be run only
    // once.
    auto task = [store, req = std::move(*req), multi_tenant]() mutable {
        return absorb_service::absorb(store, std::move(req), multi_tenant);
    };
    std::string task_name1 = "v1/context/absorb";
    auto done = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name1), std::move(task));
    if (!done)
        co_return http::api_error(Status::internal_server_error, "absorb_failed",
                                  fmt::format("写入任务异常终止: {}", done.error().message));
    // Two layers of failure: the check above covers a task that did not complete, this one a task
    // that completed and reports an error of the absorb service.
    const absorb_service::AbsorbOutcome& outcome = *done;
    if (outcome) co_return http::json_response(Status::ok, absorb_json(*outcome));
    switch (outcome.error().kind) {
        case absorb_service::AbsorbErrorKind::InvalidInput:
            co_return http::api_error(Status::bad_request, "invalid_input", outcome.error().message);
        case absorb_service::AbsorbErrorKind::Scope:
            co_return scope_required();
        // Leaves the switch to share the internal error answer after it, which carries the
        // service's own message.
        case absorb_service::AbsorbErrorKind::TaskFailed:
            break;
    }
    co_return http::api_error(Status::internal_server_error, "absorb_failed", outcome.error().message);
}

// Distills a text or a transcript file into items and returns them without touching the store.
// Given both sources, the text wins and the path is never opened, so a request with both also
// succeeds in token mode.
boost::asio::awaitable<Response> handle_context_distill(ApiContext& ctx) {
    auto req = read_distill_request(ctx.input.json);
    if (!req) co_return http::json_rejection(req.error());
    // Without a value 40 items are allowed; 0 becomes 1 and 500 becomes 200, so an out-of-range
    // number is adjusted rather than refused.
    const uint64_t max_items = req->max_items ? std::clamp<uint64_t>(*req->max_items, 1, 200) : 40;
    const std::string project = req->project.value_or(std::string(kGlobalLabel));
    std::string text;
    if (req->text) {
        text = std::move(*req->text);
    } else if (!req->transcript_path) {
        co_return http::api_error(Status::bad_request, "invalid_input", "text 与 transcript_path 至少提供一个");
    } else if (ctx.token_mode) {
        // In token mode callers are kept from naming files on the server, since the file would be
        // opened with the rights of the server process.
        co_return http::api_error(Status::forbidden, "transcript_path_forbidden", v1_api::kTranscriptPathForbidden);
    } else {
        auto read_task = [path = fs::path(*req->transcript_path)] { return read_transcript(path); };
            std::string task_name2 = "";
        auto read = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name2), std::move(read_task));
        if (!read)
            co_return http::api_error(Status::internal_server_error, "distill_failed",
                                      fmt::format("读取任务异常终止: {}", read.error().message));
        // The outer result tells whether the task ran, the inner one whether the file could be
        // read. The inner error is blamed on the request and answered with 400, the outer one with
        // 500.
        if (!*read) co_return http::api_error(Status::bad_request, "transcript_unreadable", read->error());
        text = std::move(**read);
    }
    // Distilling runs as a second pool task, so a long text does not hold up the thread that
    // serves the coroutine. The text is moved in and is gone from the handler afterwards.
    auto distill_task = [text = std::move(text), max_items] {
        return context_distill::distill_text(text, context_distill::standard_options(max_items));
    };
    std::string task_name3 = "";
    auto items = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name3), std::move(distill_task));
    if (!items)
        co_return http::api_error(Status::internal_server_error, "distill_failed",
                                  fmt::format("提炼任务异常终止: {}", items.error().message));
    Value body = Value::object();
    body.set("count", items->size());
    // The project serves only as a label in this line; it has no influence on the distillation.
    body.set("index_line", items->empty()
                               ? fmt::format("前序对话未提炼出可留存结论（项目：{}）", project)
                               : fmt::format("前序对话已提炼 {} 条至 QVZ（项目：{}）", items->size(), project));
    Value list = Value::array();
    for (const DistilledItem& item : *items) list.push_back(distilled_json(item));
    body.set("items", std::move(list));
    co_return http::json_response(Status::ok, body);
}

// Writes a list of distilled items to the store under one owner. The checks run from cheap to
// costly: an empty list, the item limit, the scope, and only then the task on the pool.
boost::asio::awaitable<Response> handle_context_migrate(ApiContext& ctx) {
    auto req = read_migrate_request(ctx.input.json);
    if (!req) co_return http::json_rejection(req.error());
    // Nothing would be written, so an empty list succeeds before the scope is looked at and
    // without a pool task.
    if (req->items.empty()) {
        Value body = Value::object();
        body.set("failed", 0);
        body.set("merged", 0);
        body.set("written", 0);
        co_return http::json_response(Status::ok, body);
    }
    if (req->items.size() > kMigrateMaxItems)
        co_return http::api_error(Status::bad_request, "too_many_items",
                                  fmt::format("单次迁移最多 {} 条，实际 {} 条；请分批提交", kMigrateMaxItems,
                                              req->items.size()));
    // The views point into the request, which lives in the coroutine frame; the scope has to be
    // resolved before parts of the request are moved into the task.
    const auth::ScopeResolution scope =
        auth::resolve_write_scope(ctx.token_mode, opt_view(req->user_id), opt_view(req->session_id));
    if (std::holds_alternative<auth::ScopeRefusal>(scope)) co_return scope_required();
    // Keeps its default values when the resolution is neither a refusal nor a caller scope.
    MigrateOwner owner;
    if (const auto* s = std::get_if<auth::CallerScope>(&scope)) {
        owner.user_key = s->user_key;
        owner.session_id = s->session_id;
        owner.privacy_level = s->privacy_level;
    }
    auto store = ctx.state->store;
    auto task = [store, items = std::move(req->items), project = std::move(req->project), owner]() mutable {
        return migrate_items(store, std::move(items), std::move(project), owner);
    };
    std::string task_name4 = "";
    auto done = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name4), std::move(task));
    if (!done)
        co_return http::api_error(Status::internal_server_error, "migrate_failed",
                                  fmt::format("迁移任务异常终止: {}", done.error().message));
    Value body = Value::object();
    body.set("failed", done->failed);
    body.set("merged", done->merged);
    body.set("remaining", done->remaining);
    // Tells the client that the time budget ran out. The items are taken in list order, so the
    // last "remaining" items of the request are the ones to send again.
    body.set("truncated", done->remaining > 0);
    body.set("written", done->written);
    co_return http::json_response(Status::ok, body);
}

// Returns the newest entries of the absorb log. A limit that is not a number is refused here,
// while its range is enforced later in read_absorb_log.
boost::asio::awaitable<Response> handle_context_absorb_log(ApiContext& ctx) {
    uint64_t limit = 20;
    if (auto it = ctx.input.query.find("limit"); it != ctx.input.query.end()) {
        auto n = env::parse_u64(it->second);
        if (!n)
            co_return http::api_error(Status::bad_request, "invalid_param",
                                      fmt::format("limit 需要非负整数，收到 `{}`", it->second));
        limit = *n;
    }
    auto store = ctx.state->store;
    auto task = [store, limit] { return read_absorb_log(store_data_dir(store), limit); };
    std::string task_name5 = "";
    auto records = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name5), std::move(task));
    // A task that failed leaves the list empty and the total at 0, and the answer is still a
    // success.
    Value list = Value::array();
    size_t total = 0;
    if (records) {
        total = records->size();
        for (Value& r : *records) list.push_back(std::move(r));
    }
    Value body = Value::object();
    body.set("records", std::move(list));
    // This is the number of records returned, not the number of lines in the log.
    body.set("total", total);
    co_return http::json_response(Status::ok, body);
}

boost::asio::awaitable<Response> handle_context_index(ApiContext& ctx) {
    // Looks at the raw query before the parsed parameters are used, since a repeated key would
    // leave open which value counts.
    if (auto dup = repeated_key(ctx.request.query(), {"project", "limit"}))
        co_return http::query_rejection(fmt::format("duplicate field `{}`", *dup));
    uint64_t limit = 20;
    if (auto it = ctx.input.query.find("limit"); it != ctx.input.query.end()) {
        auto n = env::parse_u64(it->second);
        if (!n) co_return http::query_rejection(fmt::format("limit: invalid digit found in string"));
        limit = *n;
    }
    std::optional<std::string> project;
    if (auto it = ctx.input.query.find("project"); it != ctx.input.query.end()) project = it->second;
    memory_store::ListQuery q;
    q.tags = {"distilled"};
    q.project = project;
    // A limit of 0 becomes 1 and one of 1000 becomes 50.
    q.limit = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, 50));
    auto store = ctx.state->store;
    auto task = [store, q]() -> memory_store::StoreResult<memory_store::ListPage> {
        // The read lock is held until the page is complete. A missing store gives an empty page
        // and thus an ordinary answer without items.
        auto read = sync::read(store->lock);
        if (!store->store) return memory_store::ListPage{};
        return memory_store::list_all_memories(*store->store, q);
    };
    std::string task_name6 = "v1/context/index";
    auto done = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name6), std::move(task));
    if (!done || !*done) {
        // The order matters: the inner result may be asked for its error only when the outer one
        // holds a value.
        const std::string why = !done ? done.error().message : done->error().display();
        co_return http::api_error(Status::internal_server_error, "index_failed",
                                  fmt::format("归档索引获取失败: {}", why));
    }
    // A reference into the task's result, which stays in the coroutine frame until the answer is
    // built.
    const memory_store::ListPage& page = **done;
    const std::string label = project.value_or(std::string(kGlobalLabel));
    Value items = Value::array();
    for (const memory_store::Memory& m : page.memories) {
        Value o = Value::object();
        o.set("id", m.id);
        // Cuts by characters, not bytes, so a multi-byte character is not split. Equal byte sizes
        // mean that nothing was cut: 100 characters are shown whole, 101 become the first 100 and
        // "...".
        const std::string_view head = text::take_chars(m.content, 100);
        o.set("content_preview", head.size() == m.content.size() ? m.content : std::string(head) + "...");
        o.set("memory_type", memory_types::name_of(m.memory_type));
        o.set("created_at_ms", datetime::to_unix_millis(m.created_at));
        items.push_back(std::move(o));
    }
    Value body = Value::object();
    body.set("index_line", page.memories.empty() ? fmt::format("QVZ 归档区暂无记录（项目：{}）", label)
                                                  : fmt::format("QVZ 归档区 {} 条（项目：{}）", page.total, label));
    // The number of memories on this page, whereas the total is the count that the store reports
    // for the query.
    body.set("count", page.memories.size());
    body.set("total", page.total);
    body.set("items", std::move(items));
    co_return http::json_response(Status::ok, body);
}

// Builds the memory to be stored from one item. The id is new for each item, which lets
// migrate_items detect a merge by comparing ids. The source turns are not carried over.
memory_store::Memory migrated_memory(const DistilledItem& item, const std::optional<std::string>& project,
                                     const MigrateOwner& owner) {
    memory_store::Memory m;
    m.id = platform::uuid_v4();
    m.content = item.content;
    auto type = memory_types::parse_memory_type(item.memory_type);
    // An unknown type word does not fail the item; it is stored as a fact.
    m.memory_type = type ? *type : memory_types::MemoryType::Fact;
    // The reader accepts any eight-bit number, so 0 is raised to 1 and 200 lowered to 10.
    m.importance = std::clamp<uint8_t>(item.importance, 1, 10);
    // Tags are taken as sent and none is added. The index handler asks for the tag "distilled", so
    // that tag has to come with the item.
    m.tags = item.tags;
    m.project = project;
    m.privacy_level = owner.privacy_level;
    m.user_id = owner.user_key;
    m.session_id = owner.session_id;
    // One clock reading for all three, so a new memory starts with identical times.
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    return m;
}

// Adds no line break, so each caller ends its text with one.
void err_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Whether a file is the kernel's or the devices' rather than a user's:
// `resolved` (absolute, without links) lies under /proc, /sys or /dev, or
// the open descriptor `fd` (when not negative) is on a proc or sysfs mount
// wherever that is mounted. Their "regular files" are views of processes,
// their environments and the hardware, never a transcript.
bool is_system_file(const fs::path& resolved, int fd = -1) {
    auto part = resolved.begin();
    if (resolved.is_absolute() && part != resolved.end()) ++part;  // the root
    if (part != resolved.end()) {
        // Compares a whole path component: "/proc/self/environ" matches by its second component,
        // "/process/a.txt" does not.
        const std::string top = part->native();
        if (top == "proc" || top == "sys" || top == "dev") return true;
    }
    if (fd < 0) return false;
    struct statfs fs_info {};
    // When the file system cannot be determined, the answer rests on the path alone.
    if (::fstatfs(fd, &fs_info) != 0) return false;
    // PROC_SUPER_MAGIC and SYSFS_MAGIC of linux/magic.h.
    constexpr unsigned long kProc = 0x9fa0, kSysfs = 0x62656572;
    const auto type = static_cast<unsigned long>(fs_info.f_type);
    return type == kProc || type == kSysfs;
}

}  // namespace

// Reads a whole transcript file or returns a message for the client. The path is checked first,
// then the opened descriptor is checked again, because the file behind a path can change between
// two calls. From the open onwards each way out must close the descriptor.
std::expected<std::string, std::string> read_transcript(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("无法读取文件元信息: {}", std::strerror(errno)));
    // Judged by where the path really leads, so that a link into /proc is
    // refused like /proc itself; the file opened is the resolved one.
    std::error_code resolve_error;
    const fs::path real = fs::canonical(path, resolve_error);
    if (resolve_error) return std::unexpected(fmt::format("无法读取文件元信息: {}", resolve_error.message()));
    if (is_system_file(real)) return std::unexpected(std::string(kTranscriptSystemFile));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("transcript_path 不是普通文件"));
    auto too_large = [](uint64_t size) {
        return fmt::format("transcript 超过 {} MB 上限（实际 {} 字节）", kTranscriptLimitBytes / (1024 * 1024), size);
    };
    // Refuses a file that is already too large before it is opened and before the buffer is
    // allocated.
    if (static_cast<uint64_t>(st.st_size) > kTranscriptLimitBytes) return std::unexpected(too_large(st.st_size));
    // Not blocking on open: the path may have become a FIFO since the check.
    // Nor following a link put in the resolved path's place since.
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(fmt::format("读取失败: {}", std::strerror(errno)));
    // These values belong to the file actually opened; the earlier ones only described what the
    // path led to at that time.
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("transcript_path 不是普通文件"));
    }
    // A folder of the path swapped for a link after it was resolved may
    // still lead onto /proc or /sys: the opened file itself is checked.
    if (is_system_file(real, fd)) {
        ::close(fd);
        return std::unexpected(std::string(kTranscriptSystemFile));
    }
    // The file may grow after the size check: never read past the limit
    // and the one byte that shows it was passed.
    std::string data;
    // With one byte more than allowed, a full buffer proves that the file is too long; a file of
    // exactly the limit leaves that byte unused.
    data.resize(static_cast<size_t>(kTranscriptLimitBytes + 1));
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the end of the file or
    // a full buffer. An interrupted read is simply tried again.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno before the message is made.
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("读取失败: {}", std::strerror(e)));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // The count read stops at one above the limit, so the size from fstat is reported when it is
    // larger.
    if (got > kTranscriptLimitBytes) return std::unexpected(too_large(std::max<uint64_t>(got, opened.st_size)));
    // Cuts off the unused zero bytes, which would otherwise reach the distillation as text.
    data.resize(got);
    if (!text::is_valid_utf8(data)) return std::unexpected(std::string("读取失败: stream did not contain valid UTF-8"));
    return data;
}

// Returns the last lines of the current log file in file order, oldest first. A missing path, an
// unreadable file or invalid UTF-8 gives an empty list instead of an error.
std::vector<Value> read_absorb_log(const fs::path& data_dir, uint64_t limit) {
    const size_t n = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, 200));
    std::vector<Value> out;
    if (data_dir.empty()) return out;
    auto bytes = platform::read_file(data_dir / context_absorb::kAbsorbLogFile);
    if (!bytes || !text::is_valid_utf8(*bytes)) return out;
    const std::vector<std::string_view> lines = text::split_log_lines(*bytes);
    // With 250 lines and a limit of 20 reading starts at index 230. The limit counts lines, and a
    // line that does not parse is skipped without a replacement, so fewer records may come back.
    const size_t first = lines.size() > n ? lines.size() - n : 0;
    for (size_t i = first; i < lines.size(); ++i)
        if (auto v = json::parse(lines[i])) out.push_back(std::move(*v));
    return out;
}

// Stores the items batch by batch. Each is prepared under the read lock, encoded with no lock
// held, and committed with its batch under one write lock, so other users of the store are not
// shut out during the encoding. An item that fails is counted and the rest go on.
MigrateOutcome migrate_items(const std::shared_ptr<server_state::StoreCell>& cell, std::vector<DistilledItem> items,
                             std::optional<std::string> project, const MigrateOwner& owner) {
    const auto started = std::chrono::steady_clock::now();
    MigrateOutcome out;
    // Without a store no item can be tried, so the whole call ends with an exception instead of a
    // count of failures.
    if (!cell || !cell->store) throw std::runtime_error("记忆库未初始化");
    memory_store::MemoryStore& store = *cell->store;
    uint64_t processed = 0;
    size_t next = 0;
    while (next < items.size()) {
        if (std::chrono::steady_clock::now() - started >= kMigrateBudget) break;
        const size_t end = std::min(items.size(), next + kMigrateBatch);
        std::vector<std::pair<std::string, memory_store::StoreResult<memory_store::RememberPhase2>>> planned;
        planned.reserve(end - next);
        for (; next < end; ++next) {
            memory_store::Memory m = migrated_memory(items[next], project, owner);
            // Copied before the memory is moved away, since the commit loop needs it for the
            // comparison with the stored id.
            std::string id = m.id;
            memory_store::StoreResult<memory_store::RememberPhase1> phase1;
            {
                // The inner block releases the read lock before the encoding below, and before the
                // write lock is requested for the batch.
                auto read = sync::read(cell->lock);
                phase1 = memory_store::remember_memory_checked(store, std::move(m));
            }
            if (!phase1) {
                err_line(fmt::format("[v1/context/migrate] 准备失败: {}\n", phase1.error().display()));
                ++out.failed;
                // A failed item counts as processed and so does not appear in the remaining
                // number.
                ++processed;
                continue;
            }
            planned.emplace_back(std::move(id), memory_store::encode_and_remember(std::move(phase1)));
        }
        // When every item of the batch failed to prepare, there is nothing to commit and the write
        // lock is not taken.
        if (planned.empty()) continue;
        auto write = sync::write(cell->lock);
        for (auto& [id, plan] : planned) {
            // Must be read before the plan is moved into remember. For a plan marked final, a
            // differing id is not counted as a merge.
            const bool disabled = plan && (*plan)->final;
            // The commit repeats the look-up when the store changed since
            // the plan, so only the stored id tells whether it merged.
            auto stored = memory_store::remember(store, std::move(plan));
            ++processed;
            if (!stored) {
                err_line(fmt::format("[v1/context/migrate] 提交失败: {}\n", stored.error().display()));
                ++out.failed;
                continue;
            }
            ++out.written;
            // A stored id other than the planned one means that the content went into an existing
            // memory. Merged items are counted as written too, so merged is a part of written and
            // not an addition to it.
            if (!disabled && stored->id != id) ++out.merged;
        }
    }
    // With 50 items and the budget used up after two batches, 40 are processed and 10 remain.
    out.remaining = items.size() > processed ? items.size() - processed : 0;
    return out;
}

// The strings are the keys under which the registry keeps the handlers. They carry the prefix
// "v1_api" although the functions live in another namespace, so renaming a function here does not
// call for a new key.
void register_context_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_context_absorb", handle_context_absorb);
    registry.add("v1_api::handle_context_distill", handle_context_distill);
    registry.add("v1_api::handle_context_migrate", handle_context_migrate);
    registry.add("v1_api::handle_context_absorb_log", handle_context_absorb_log);
    registry.add("v1_api::handle_context_index", handle_context_index);
}

}  // namespace qvz::context_api
