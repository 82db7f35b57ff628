// Read-only routes: statistics, recent memories, the memory list, the
// synthesis timeline and the archived-memory list.
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/text.hpp"
#include "memory_api/frame.hpp"
#include "memory_api/memory_api.hpp"
#include "memory_api/query_params.hpp"
#include "store/persistence/archive.hpp"

namespace qvz::memory_api {

namespace {

namespace asio = boost::asio;
using http::Response;
using http::Status;

// Keeps an absent key apart from an empty one: "?limit=" gives an empty string, which then goes on
// to the number parser, while no limit at all gives nullopt and the default applies.
std::optional<std::string> query_text(const http::QueryMap& q, std::string_view key) {
    auto it = q.find(std::string(key));
    if (it == q.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------
// Statistics.

asio::awaitable<Response> handle_stats(http::ApiContext& ctx) {
    // The figures are gathered for the whole store, with no caller scope applied. Only the
    // gathering runs under the lock; the JSON is built after the task has returned.
    auto awaited = run_locked<memory_store::MemoryStats>(
        ctx.state, "", Side::Read, [](MemoryStore& s) -> Outcome<memory_store::MemoryStats> {
            auto stats = memory_store::get_stats(s);
            if (!stats) return std::unexpected(stats.error().display());
            return std::move(*stats);
        });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "stats_failed", fmt::format("记忆统计获取失败: {}", done.error().message));
    if (!*done)
        co_return error(Status::internal_server_error, "stats_failed", fmt::format("记忆统计获取失败: {}", done->error()));
    const memory_store::MemoryStats& st = **done;
    auto count_map = [](const std::map<std::string, uint64_t>& m) {
        json::Value o = json::Value::object();
        for (const auto& [k, v] : m) o.set(k, v);
        return o;
    };
    // A type with no memories may have no entry in the map, so a missing name counts as 0.
    auto type_count = [&](std::string_view name) {
        auto it = st.by_type.find(std::string(name));
        return it == st.by_type.end() ? uint64_t{0} : it->second;
    };
    // These two types are taken out of the candidate figure below. With 10 memories, 3 of them
    // code_context and 2 synthesis, incident_candidates is 5.
    const uint64_t excluded = type_count("code_context") + type_count("synthesis");
    json::Value layer = json::Value::object();
    layer.set("event_clusters", st.event_clusters);
    layer.set("experience", st.experience);
    // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge number
    // if the counts ever disagreed.
    layer.set("incident_candidates", st.total_memories > excluded ? st.total_memories - excluded : uint64_t{0});
    layer.set("total", st.total_memories);
    layer.set("with_entity", st.with_entity);
    layer.set("with_event", st.with_event);
    json::Value body = json::Value::object();
    body.set("by_project", count_map(st.by_project));
    body.set("by_type", count_map(st.by_type));
    body.set("expired_count", st.expired_count);
    body.set("record_layer", std::move(layer));
    body.set("recent_added", st.recent_added);
    body.set("storage_size_bytes", st.storage_size_bytes);
    body.set("total_memories", st.total_memories);
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Recent memories.

json::Value recent_item(const Memory& m) {
    json::Value o = json::Value::object();
    o.set("bagua_category", text_or_null(m.bagua_category));
    // Measured in characters, not bytes, so multi-byte text is not cut inside a character. A text
    // of exactly 100 characters is shown whole; one of 101 becomes its first 100 plus "...".
    const bool cut = text::char_count(m.content) > 100;
    o.set("content_preview", cut ? first_chars(m.content, 100) + "..." : m.content);
    o.set("created_at_ms", created_at_ms(m));
    o.set("entities", entities_json(m.entities));
    o.set("event_id", text_or_null(m.event_id));
    o.set("expired", memory_types::is_expired(m));
    o.set("id", m.id);
    o.set("importance", static_cast<unsigned>(m.importance));
    if (m.luoshu_vector) {
        json::Value v = json::Value::array();
        for (float c : *m.luoshu_vector) v.push_back(c);
        o.set("luoshu_vector", std::move(v));
    } else {
        // The key is written with null when there is no vector, so every item has the same set of
        // keys.
        o.set("luoshu_vector", json::Value());
    }
    o.set("memory_type", memory_types::name_of(m.memory_type));
    // A memory without a project gets a display label here, whereas list_item() reports null for
    // it.
    o.set("project", m.project ? *m.project : std::string("全局"));
    o.set("tags", tags_json(m.tags));
    o.set("topological_depth", m.topological_depth);
    o.set("velquin_preview_bagua", text_or_null(m.velquin_preview_bagua));
    o.set("velquin_preview_gua", text_or_null(m.velquin_preview_gua));
    o.set("velquin_preview_version", text_or_null(m.velquin_preview_version));
    return o;
}

// Turns the store's error into plain text so that a pool task can return it as its Outcome. It
// takes no lock itself and must be called from a task that already holds one.
Outcome<memory_store::ListPage> list_page(MemoryStore& s, const memory_store::ListQuery& q) {
    auto page = memory_store::list_all_memories(s, q);
    if (!page) return std::unexpected(page.error().display());
    return std::move(*page);
}

// Text that is not a number is refused, but a number out of range is pulled in: limit=0 acts as 1
// and limit=100 as 20. The scope is settled before any store work is queued, so a refused caller
// costs no pool task.
asio::awaitable<Response> handle_recent(http::ApiContext& ctx) {
    const http::QueryMap& q = ctx.input.query;
    uint64_t limit = 5;
    if (auto text = query_text(q, "limit")) {
        auto parsed = parse_unsigned(*text);
        if (!parsed) co_return http::query_rejection(parsed.error());
        limit = *parsed;
    }
    limit = std::clamp<uint64_t>(limit, 1, 20);
    auto scope = caller_scope(ctx.token_mode, query_text(q, "user_id"), query_text(q, "session_id"));
    if (!scope) co_return std::move(scope.error());
    memory_store::ListQuery query;
    query.token_mode = ctx.token_mode;
    query.scope = *scope;
    query.limit = static_cast<size_t>(limit);
    // The query is captured by value because the task runs on another thread.
    auto awaited = run_locked<memory_store::ListPage>(ctx.state, "", Side::Read,
                                                            [query](MemoryStore& s) { return list_page(s, query); });
    auto done = co_await std::move(awaited);
    // The order of the tests matters: done->error() may be read only when the outer result holds a
    // value. The outer message is that of a crashed or cancelled task, the inner one the store's
    // own.
    const std::string failure = !done ? done.error().message : !*done ? done->error() : std::string();
    if (!done || !*done)
        co_return error(Status::internal_server_error, "recent_memories_failed", fmt::format("最近记忆获取失败: {}", failure));
    json::Value items = json::Value::array();
    for (const Memory& m : (*done)->memories) items.push_back(recent_item(m));
    json::Value body = json::Value::object();
    // The count must be taken before the next line moves items away. It covers this answer only,
    // while total comes from the store's page.
    body.set("returned", static_cast<uint64_t>(items.size()));
    body.set("memories", std::move(items));
    body.set("total", static_cast<uint64_t>((*done)->total));
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Memory list.

// One memory as the list and the archived-memory list show it.
json::Value list_item(const Memory& m) {
    json::Value o = json::Value::object();
    o.set("bagua_category", text_or_null(m.bagua_category));
    o.set("content", m.content);
    o.set("created_at_ms", created_at_ms(m));
    o.set("entities", entities_json(m.entities));
    o.set("event_id", text_or_null(m.event_id));
    o.set("expired", memory_types::is_expired(m));
    o.set("id", m.id);
    o.set("importance", static_cast<unsigned>(m.importance));
    o.set("memory_type", memory_types::name_of(m.memory_type));
    o.set("project", text_or_null(m.project));
    o.set("tags", tags_json(m.tags));
    o.set("velquin_preview_bagua", text_or_null(m.velquin_preview_bagua));
    o.set("velquin_preview_gua", text_or_null(m.velquin_preview_gua));
    o.set("velquin_preview_version", text_or_null(m.velquin_preview_version));
    return o;
}

// Joins the known type names with commas for the refusal text, so the message follows the name
// table when a type is added. The separator is empty only while nothing has been written yet.
std::string type_names() {
    std::string out;
    for (std::string_view n : memory_types::kMemoryTypeNames) out += fmt::format("{}{}", out.empty() ? "" : ", ", n);
    return out;
}

// The query of a list request, or its refusal.
struct ListRequest {
    memory_store::ListQuery query;
    // When set, the list task also runs the counting pass over the same query.
    bool counts = false;
    // Minutes from UTC, within -1439 to 1439; used only by the counting pass.
    int utc_offset_minutes = 0;
};

// Checks run in a fixed order, and the first failure is the answer: the shape of the body, the UTC
// offset, the caller scope, then the memory type. A request with both a refused scope and an
// unknown type is therefore answered for its scope.
std::expected<ListRequest, Response> list_request(const http::ApiContext& ctx) {
    // The position of each name is the index that the switch below receives. Adding or moving a
    // name means changing the cases with it, or a value would be read into the wrong variable; the
    // last name, index 8, falls to the default case.
    static constexpr std::array<std::string_view, 9> kFields{
        "limit", "project", "memory_type", "tags", "user_id", "session_id", "include_expired", "counts", "utc_offset_minutes"};
    bool counts = false;
    std::optional<int64_t> utc_offset;
    std::optional<uint64_t> limit;
    std::optional<std::string> project, type_text, user, session;
    std::vector<std::string> tags;
    bool include_expired = false;
    // The mask of required members is 0, so an empty object is a valid request and every variable
    // keeps its starting value.
    auto refused = read_record(ctx.input.json, "struct MemoryListRequest", kFields, 0, [&](size_t i, const json::Value& v) {
        switch (i) {
            case 0: return json::assign(json::read_opt<uint64_t>(v, json::read_u64), limit);
            case 1: return json::assign(json::read_opt_string(v), project);
            case 2: return json::assign(json::read_opt_string(v), type_text);
            case 3: return json::assign(json::read_string_list(v), tags);
            case 4: return json::assign(json::read_opt_string(v), user);
            case 5: return json::assign(json::read_opt_string(v), session);
            case 6: return json::assign(json::read_bool(v), include_expired);
            case 7: return json::assign(json::read_bool(v), counts);
            default: return json::assign(json::read_opt<int64_t>(v, json::read_i64), utc_offset);
        }
    });
    if (refused) return std::unexpected(std::move(*refused));
    // Time zones lie within a day of UTC; anything else is no zone.
    if (utc_offset && (*utc_offset <= -1440 || *utc_offset >= 1440))
        return std::unexpected(error(Status::bad_request, "invalid_utc_offset", "utc_offset_minutes 须在 -1439 到 1439 之间"));
    // An absent limit gives 10000, 0 becomes 1 and 80000 becomes 50000.
    const uint64_t page = std::max<uint64_t>(1, std::min<uint64_t>(limit.value_or(10000), 50000));
    auto scope = caller_scope(ctx.token_mode, user, session);
    if (!scope) return std::unexpected(std::move(scope.error()));
    memory_store::ListQuery query;
    query.token_mode = ctx.token_mode;
    if (type_text) {
        // The view points into type_text, which outlives its use here.
        const std::string_view t = text::trim(*type_text);
        // A blank text, "*" and "all" in any ASCII case leave the type filter unset, the same as
        // sending no type. Anything else must name a known type, or the request is refused instead
        // of returning an unfiltered list.
        if (!t.empty() && text::ascii_lower(t) != "all" && t != "*") {
            auto parsed = memory_types::parse_memory_type(t);
            if (!parsed)
                return std::unexpected(error(Status::bad_request, "invalid_memory_type",
                                fmt::format("未知记忆类型 `{}`，可选：{}", t, type_names())));
            query.memory_type = *parsed;
        }
    }
    query.tags = std::move(tags);
    query.project = std::move(project);
    query.scope = *scope;
    query.limit = static_cast<size_t>(page);
    query.include_expired = include_expired;
    // The range check above makes the narrowing to int lossless. Without an offset the value is 0,
    // which is UTC.
    return ListRequest{std::move(query), counts, static_cast<int>(utc_offset.value_or(0))};
}

// Carries the page and the optional figures out of the pool task together, so that both come from
// one hold of the lock.
struct ListAnswer {
    memory_store::ListPage page;
    std::optional<memory_store::ListCounts> counts;
};

// The figures in the shape of the statistics' answer, so that a caller's
// overview reads its own figures and the whole store's alike.
json::Value counts_json(const memory_store::ListCounts& c) {
    auto count_map = [](const std::map<std::string, uint64_t>& m) {
        json::Value o = json::Value::object();
        for (const auto& [k, v] : m) o.set(k, v);
        return o;
    };
    // As in the statistics, a type missing from the map counts as 0.
    auto type_count = [&](std::string_view name) {
        auto it = c.by_type.find(std::string(name));
        return it == c.by_type.end() ? uint64_t{0} : it->second;
    };
    const uint64_t excluded = type_count("code_context") + type_count("synthesis");
    json::Value layer = json::Value::object();
    layer.set("event_clusters", c.event_clusters);
    layer.set("experience", c.experience);
    // Floors at 0 instead of wrapping: a total of 5 with 7 excluded gives 0.
    layer.set("incident_candidates", c.total > excluded ? c.total - excluded : uint64_t{0});
    layer.set("total", c.total);
    layer.set("with_entity", c.with_entity);
    layer.set("with_event", c.with_event);
    json::Value days = json::Value::array();
    // Each day's key is sent unchanged as day_ms. The days form an array of objects, in the order
    // of the container, and not an object keyed by day.
    for (const auto& [day, n] : c.added_by_day) {
        json::Value d = json::Value::object();
        d.set("count", n);
        d.set("day_ms", day);
        days.push_back(std::move(d));
    }
    json::Value o = json::Value::object();
    o.set("added_by_day", std::move(days));
    o.set("by_project", count_map(c.by_project));
    o.set("by_type", count_map(c.by_type));
    o.set("record_layer", std::move(layer));
    o.set("recent_added", c.recent_added);
    o.set("total_memories", c.total);
    return o;
}

// The request is fully checked on the I/O thread first; only a valid one reaches the pool. The
// answer's JSON is built after the task has ended and released the lock, from the data it
// returned.
asio::awaitable<Response> handle_list(http::ApiContext& ctx) {
    auto request = list_request(ctx);
    if (!request) co_return std::move(request.error());
    // The closure holds a copy of the request. Listing and counting run under the same read lock,
    // so no writer can change the store between them and make the figures disagree with the page.
    auto awaited = run_locked<ListAnswer>(ctx.state, "", Side::Read, [r = *request](MemoryStore& s) -> Outcome<ListAnswer> {
        auto page = list_page(s, r.query);
        if (!page) return std::unexpected(std::move(page.error()));
        ListAnswer answer{std::move(*page), std::nullopt};
        if (r.counts) {
            auto counts = memory_store::count_listed(s, r.query, r.utc_offset_minutes);
            // A failed count fails the whole request; the page is not sent without the figures
            // that were asked for.
            if (!counts) return std::unexpected(counts.error().display());
            answer.counts = std::move(*counts);
        }
        return answer;
    });
    auto done = co_await std::move(awaited);
    const std::string failure = !done ? done.error().message : !*done ? done->error() : std::string();
    if (!done || !*done)
        co_return error(Status::internal_server_error, "list_memories_failed", fmt::format("记忆列表获取失败: {}", failure));
    json::Value items = json::Value::array();
    for (const Memory& m : (*done)->page.memories) items.push_back(list_item(m));
    json::Value body = json::Value::object();
    // The key is left out entirely, not set to null, when the caller did not ask for figures.
    if ((*done)->counts) body.set("counts", counts_json(*(*done)->counts));
    body.set("memories", std::move(items));
    body.set("total", static_cast<uint64_t>((*done)->page.total));
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Synthesis timeline.

json::Value widened(const std::optional<float>& f) {
    // JSON has no form for NaN or infinity, so these become null just like a missing value. The
    // widening to double is exact and can show float rounding: a stored 0.1f is no longer
    // precisely 0.1.
    if (!f || !std::isfinite(*f)) return json::Value();
    return json::Value(static_cast<double>(*f));
}

asio::awaitable<Response> handle_timeline(http::ApiContext& ctx) {
    const http::QueryMap& q = ctx.input.query;
    uint64_t limit = 10;
    if (auto text = query_text(q, "limit"))
        if (auto parsed = parse_unsigned(*text)) limit = *parsed;
    limit = std::clamp<uint64_t>(limit, 1, 50);
    auto scope = caller_scope(ctx.token_mode, query_text(q, "user_id"), query_text(q, "session_id"));
    if (!scope) co_return std::move(scope.error());
    memory_store::ListQuery query;
    query.token_mode = ctx.token_mode;
    query.scope = *scope;
    // Asks for 50 whatever the caller's limit, because the limit is applied only when the items
    // are built. That lets total report more than is shown: with 30 candidates and a limit of 10,
    // the answer has 10 items and a total of 30.
    query.limit = 50;
    query.memory_type = memory_types::MemoryType::Synthesis;
    auto awaited = run_locked<memory_store::ListPage>(ctx.state, "", Side::Read,
                                                            [query](MemoryStore& s) { return list_page(s, query); });
    auto done = co_await std::move(awaited);
    const std::string failure = !done ? done.error().message : !*done ? done->error() : std::string();
    if (!done || !*done)
        co_return error(Status::internal_server_error, "synthesis_timeline_failed",
                        fmt::format("结晶时间线获取失败: {}", failure));
    const auto& candidates = (*done)->memories;
    json::Value items = json::Value::array();
    // Stops at whichever comes first, the end of the candidates or the caller's limit, and keeps
    // the order the store returned.
    for (size_t i = 0; i < candidates.size() && i < limit; ++i) {
        const Memory& m = candidates[i];
        json::Value o = json::Value::object();
        o.set("confidence", widened(m.confidence));
        o.set("content", m.content);
        o.set("created_at_ms", created_at_ms(m));
        o.set("id", m.id);
        o.set("importance", static_cast<unsigned>(m.importance));
        o.set("information_gain", widened(m.information_gain));
        o.set("memory_type", memory_types::name_of(m.memory_type));
        o.set("project", text_or_null(m.project));
        o.set("source_count", static_cast<uint64_t>(m.source_ids.size()));
        items.push_back(std::move(o));
    }
    json::Value body = json::Value::object();
    body.set("items", std::move(items));
    // The number of candidates fetched, so it does not go beyond what the query asked for, however
    // many syntheses the store holds.
    body.set("total", static_cast<uint64_t>(candidates.size()));
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Archived-memory list.

asio::awaitable<Response> handle_archive_list(http::ApiContext& ctx) {
    const json::Value& body = ctx.input.json;
    // The scope comes from the JSON body here, not from the query string. A user_id or session_id
    // that is not a string counts as absent, and the scope rules then decide whether the request
    // may go on.
    auto scope = caller_scope(ctx.token_mode, string_member(body, "user_id"), string_member(body, "session_id"));
    if (!scope) co_return std::move(scope.error());
    auto awaited = run_locked<std::vector<Memory>>(
        ctx.state, "", Side::Read, [scope = *scope](MemoryStore& s) -> Outcome<std::vector<Memory>> {
            // The archive and the live list are loaded within one hold of the read lock, so a
            // writer cannot move a memory from one to the other between the two loads. If either
            // load fails, the route reports an error instead of a partial list.
            auto archived = persistence_json::load_archive(*s.persistence);
            if (!archived) return std::unexpected(archived.error().display());
            auto live = memory_store::load_cached(s.cache, *s.persistence);
            if (!live) return std::unexpected(live.error().display());
            std::vector<Memory> visible;
            for (Memory& m : persistence_json::without_live(std::move(*archived), **live))
                if (memory_store::memory_scope_matches(m, scope)) visible.push_back(std::move(m));
            return visible;
        });
    auto done = co_await std::move(awaited);
    const std::string failure = !done ? done.error().message : !*done ? done->error() : std::string();
    if (!done || !*done)
        co_return error(Status::internal_server_error, "archive_list_failed", fmt::format("归档记忆获取失败: {}", failure));
    json::Value items = json::Value::array();
    for (const Memory& m : **done) items.push_back(list_item(m));
    json::Value out = json::Value::object();
    // Read before items is moved into the answer on the next line; the other way round the count
    // would no longer be reliable.
    out.set("total", static_cast<uint64_t>(items.size()));
    out.set("archive", std::move(items));
    co_return ok(out);
}

}  // namespace


void register_listing_routes(http::HandlerRegistry& registry) {
    // Each handler is bound to a fixed name in the registry, so a name changed here must also
    // change wherever it is looked up.
    registry.add("v1_api::handle_memories_stats", handle_stats);
    registry.add("v1_api::handle_memories_recent", handle_recent);
    registry.add("v1_api::handle_memories_list", handle_list);
    registry.add("v1_api::handle_memories_synthesis_timeline", handle_timeline);
    registry.add("v1_api::handle_memories_archive", handle_archive_list);
}

}  // namespace qvz::memory_api
