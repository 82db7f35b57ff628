/*
 * Serves the HTTP routes that read, extend and confirm associations between memories. A handler
 * reads its fields from the JSON body or the query string, resolves the caller's scope and stops
 * at a refusal before any store work starts. The work itself goes to the blocking pool as a lambda
 * that owns its inputs and takes the store lock, then the graph lock where edges are touched.
 * Reads turn into JSON inside or just after that task, while a confirmation goes on to write an
 * audit event and optional feedback in separate locked steps. The handlers become reachable once
 * the registration function at the end has run.
 */
#include "graph/graph_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audit/user_feedback.hpp"
#include "base/async_lock.hpp"
#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "base/sync.hpp"
#include "graph/association_graph.hpp"
#include "graph/association_records.hpp"
#include "graph/association_suggestions.hpp"
#include "graph/graph_files.hpp"
#include "graph/stored_edges.hpp"
#include "http/auth.hpp"
#include "http/server_state.hpp"
#include "http/v1_api.hpp"
#include "recall/recall_associations.hpp"
#include "recall/record_relations.hpp"

namespace qvz::graph_routes {

namespace asio = boost::asio;
using memory_store::CallerScope;
using memory_store::MemoryStore;

namespace {

// The user's confirmation as association feedback about the edge it came by.
void record_confirmation_feedback(server_state::ServerState& state, const std::string& from, const std::string& id,
                                  const std::optional<std::string>& query) {
    // With no store loaded nothing is recorded. The result of the recording call is dropped as
    // well, so feedback cannot change the answer to a confirmation.
    if (!state.store->store) return;
    (void)user_feedback::record_association_feedback(*user_feedback::manager_of(*state.store->store),
                                                     user_feedback::FeedbackType::Positive, from, id, query,
                                                     std::string("[联想边] 用户确认此联想"));
}

// The position of a name is the index that the switch in read_external_edge_request receives.
// Reordering the names without the cases would put values into the wrong members.
constexpr std::array<std::string_view, 6> kExternalEdgeFields = {"from_id", "to_id",   "rel_type",
                                                                 "weight",  "user_id", "session_id"};
// Same contract as above, with the switch in read_stored_edges_request: "hops" sits at index 2 and
// must stay the one read as a number.
constexpr std::array<std::string_view, 5> kStoredEdgesFields = {"memory_id", "rel_type", "hops", "session_id",
                                                                "user_id"};

// Carries a plain status number over to the HTTP layer's enum, which lets RouteFailure in the
// header stay free of HTTP types.
http::Response failure(const RouteFailure& f) {
    return http::api_error(static_cast<http::Status>(f.status), f.code, f.message);
}

// Turns the HTTP layer's scope into the store's own type. A resolution holding another alternative
// gives nullopt, so handlers call check_scope first and use this only once no refusal came back.
std::optional<CallerScope> store_scope(const auth::ScopeResolution& r) {
    if (const auto* s = std::get_if<auth::CallerScope>(&r)) return CallerScope{s->user_key, s->session_id};
    return std::nullopt;
}

// Adapts owned optional strings to the views the auth layer takes. An absent id stays absent,
// while one that is present but empty is passed on as present, leaving that decision to auth.
auth::ScopeResolution resolve(bool token_mode, const std::optional<std::string>& user_id,
                              const std::optional<std::string>& session_id) {
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return auth::resolve_write_scope(token_mode, view(user_id), view(session_id));
}

// Runs `work` on the blocking pool; a task that ends abnormally answers 500
// with the route's code.
template <class Work>
asio::awaitable<http::Response> run_task(std::shared_ptr<server_state::ServerState> state, std::string route,
                                         std::string code, Work work) {
    // Named, not temporaries inside the co_await expression: g++ 12
    // mishandles their lifetime there.
    std::string name = fmt::format("v1/{}", route);
    // The parameters are taken by value, so they live in the coroutine frame across this
    // suspension. Turning them into references would let a caller's temporaries die while the task
    // still runs.
    auto done = co_await blocking::run(*state->blocking_pool, std::move(name), std::move(work));
    // This covers the task itself failing. Expected refusals come back as an ordinary response
    // from `work` and leave through the line below with their own status.
    if (!done) co_return http::api_error(http::Status::internal_server_error, code, done.error().message);
    co_return std::move(*done);
}

// Gives null if the state, its store holder or the store itself is missing, so one test covers all
// three. The pointer does not own the store: the task must keep its copy of `state` while using
// it.
MemoryStore* store_of(const std::shared_ptr<server_state::ServerState>& state) {
    return state && state->store ? state->store->store.get() : nullptr;
}

// --- External edge ----------------------------------------------------------

asio::awaitable<http::Response> handle_external_edge(http::ApiContext& ctx) {
    auto req = read_external_edge_request(ctx.input.json);
    if (!req) co_return http::json_rejection(req.error());
    // Has to come before the request is moved into the lambda below, since it reads the two ids
    // out of `req`.
    const auth::ScopeResolution resolution = resolve(ctx.token_mode, req->user_id, req->session_id);
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    auto state = ctx.state;
    // The task runs on another thread, so it captures values: a shared pointer that keeps the
    // state alive, the moved request and a converted scope. `req` must not be read after this
    // point.
    auto work = [state, r = std::move(*req), scope = store_scope(resolution),
                 token_mode = ctx.token_mode]() -> http::Response {
        MemoryStore* store = store_of(state);
        if (!store) return failure({500, "external_edge_failed", "写入外部边失败: 记忆库未初始化"});
        // add_external_edge expects its caller to hold this write lock. It stays held until the
        // lambda returns, covering the visibility checks, the insertion and the persisting as one
        // step.
        sync::MeasuredWrite w = sync::write_measured(state->store->lock, sync::LockOp::StoreWrite);
        auto added = add_external_edge(*store, r, scope, token_mode);
        if (!added) return failure(added.error());
        json::Value body = json::Value::object();
        body.append("ok", true);
        // A request that adds nothing still answers 200 with "ok" true. A self-loop, for example,
        // gives "added" false and the second note, while a missing memory goes out as a 404 above.
        body.append("added", *added);
        body.append("rel_type", r.rel_type);
        body.append("note", *added ? "新边已写入" : "已存在或未通过校验（未知类型/悬空/自环）");
        return http::json_response(http::Status::ok, body);
    };
    std::string route = "memories/external-edge", code = "external_edge_failed";
    http::Response answer = co_await run_task(state, std::move(route), std::move(code), std::move(work));
    co_return answer;
}

// --- Stored edges -----------------------------------------------------------

struct StoredEdgesRequest {
    // Compared exactly with the stored ids and echoed as "root", with no trimming, unlike the id
    // in handle_confirm.
    std::string memory_id;
    std::optional<std::string> rel_type;
    // The raw number from the request. It is not used before clamp_hops has brought it into range,
    // and an absent value goes through the same call.
    std::optional<uint64_t> hops;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
};

// Walks the body through read_fields, which hands each value to the lambda with its index in
// kStoredEdgesFields. An error from a conversion comes back as the unexpected result, and the
// half-filled struct is dropped.
json::Result<StoredEdgesRequest> read_stored_edges_request(const json::Value& v) {
    StoredEdgesRequest out;
    auto err = json::read_fields(v, "struct StoredEdgesRequest", kStoredEdgesFields, 0b1,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(val), out.memory_id);
            case 1: return json::assign(json::read_opt_string(val), out.rel_type);
            case 2: return json::assign(json::read_opt<uint64_t>(val, json::read_u64), out.hops);
            case 3: return json::assign(json::read_opt_string(val), out.session_id);
            default: return json::assign(json::read_opt_string(val), out.user_id);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Finds the root in the cached snapshot, checks that the caller may see it, then walks the stored
// edges from there. An unknown id, an expired or hidden root and an unusable rel_type all end as a
// normal answer with count 0, so the caller cannot tell a hidden memory from an absent one.
asio::awaitable<http::Response> handle_stored_edges(http::ApiContext& ctx) {
    auto req = read_stored_edges_request(ctx.input.json);
    if (!req) co_return http::json_rejection(req.error());
    const auth::ScopeResolution resolution = resolve(ctx.token_mode, req->user_id, req->session_id);
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    auto state = ctx.state;
    auto work = [state, r = std::move(*req), scope = store_scope(resolution),
                 token_mode = ctx.token_mode]() -> http::Response {
        MemoryStore* store = store_of(state);
        if (!store) return failure({500, "stored_edges_failed", "读取落盘边失败: 记忆库未初始化"});
        // The clamped value drives the walk and is also what the answer reports, so a client that
        // asked for more can see the depth really used.
        const uint8_t hops = stored_edges::clamp_hops(r.hops);
        // Held to the end of the lambda, so the snapshot, the suppressed ids and the walk belong
        // to the same state of the store.
        sync::MeasuredRead lock = sync::read_measured(state->store->lock, sync::LockOp::StoreRead);
        auto snap = memory_store::load_cached(store->cache, *store->persistence);
        if (!snap)
            return failure({500, "stored_edges_failed", fmt::format("读取落盘边失败: {}", snap.error().display())});
        std::vector<stored_edges::StoredEdgeRecord> records;
        // Points into an element owned by `snap`, so it is valid only while `snap` lives. It stays
        // null when no id matches.
        const memory_types::Memory* root = nullptr;
        for (const auto& m : **snap)
            if (m->id == r.memory_id) {
                root = m.get();
                break;
            }
        std::optional<graph_store::EdgeType> filter;
        bool filter_ok = true;
        // No rel_type leaves `filter` empty with filter_ok true, so the walk is not narrowed. An
        // unknown name, or a kind numbered below 4, clears filter_ok and skips the walk: kind 3
        // yields no edges, kind 4 is accepted.
        if (r.rel_type) {
            filter = memory_store::relation_kind_from_name(*r.rel_type);
            filter_ok = filter && static_cast<uint8_t>(*filter) >= 4;
        }
        // What its owner suppressed is gone for everyone else, as root and
        // as a step of the walk.
        // Read before the graph's lock, which the walk holds: the locks are
        // never nested.
        const auto suppressed = memory_store::suppressed_ids(*store);
        // A memory passes if it is not suppressed, or if the caller may change it, so owners still
        // see what they suppressed. The lambda captures by reference and must not outlive this
        // task.
        auto shown = [&](const memory_types::Memory& m) {
            return !suppressed.contains(m.id) || memory_store::memory_change_allowed(m, scope, token_mode);
        };
        // `root` has to be tested first because the later conditions dereference it. Scope and
        // expiry are checked for the root here, and the walk gets `scope` and `shown` to judge
        // further memories.
        if (root && filter_ok && memory_store::match_unless_expired(scope, *root) && shown(*root)) {
            // Built before the graph lock is taken, which keeps the time under that lock down to
            // the walk itself.
            const auto tables = memory_store::build_auto_association_tables(*store, **snap);
            auto g = sync::rwlock_read_or_recover(store->graph.lock);
            // A store without a graph is no error here: `records` stays empty and the answer has
            // count 0.
            if (store->graph.value)
                records = stored_edges::traverse_stored_edges(tables->lookup, *store->graph.value, r.memory_id, hops,
                                                              filter, scope, shown);
        }
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("ok");
        w.boolean(true);
        w.key("root");
        w.string(r.memory_id);
        w.key("hops");
        w.u64(hops);
        // Echoes the name as it was sent, even one that matched no kind, and null when none was
        // given.
        w.key("rel_type");
        if (r.rel_type)
            w.string(*r.rel_type);
        else
            w.null();
        w.key("count");
        w.u64(records.size());
        w.key("edges");
        w.begin_array();
        for (const auto& rec : records) stored_edges::write_record(w, rec);
        w.end_array();
        w.end_object();
        return http::json_response(http::Status::ok, std::move(out));
    };
    std::string route = "memories/stored-edges", code = "stored_edges_failed";
    http::Response answer = co_await run_task(state, std::move(route), std::move(code), std::move(work));
    co_return answer;
}

// --- Associations of one memory -----------------------------------------------

constexpr std::array<std::string_view, 4> kAssociationsFields = {"memory_id", "relation", "user_id", "session_id"};
// Differs from kAssociationsFields only at index 1. Both arrays need the same length, because the
// reader picks between them in one conditional expression that requires a common type.
constexpr std::array<std::string_view, 4> kGraphFields = {"memory_id", "max_nodes", "user_id", "session_id"};

struct AssociationsRequest {
    std::string memory_id;
    // Stays empty for a graph request, where the same position of the field table fills max_nodes
    // instead.
    std::optional<std::string> relation;  // or max_nodes for the graph
    std::optional<uint64_t> max_nodes;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
};

// One reader for two request shapes: `graph` selects the struct name, the field table and the
// meaning of index 1. The member belonging to the other shape keeps its empty default.
json::Result<AssociationsRequest> read_associations_request(const json::Value& v, bool graph) {
    AssociationsRequest out;
    auto err = json::read_fields(v, graph ? "struct MemoryGraphRequest" : "struct MemoryAssociationsRequest",
                                 graph ? kGraphFields : kAssociationsFields, 0b1,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(val), out.memory_id);
            case 1:
                return graph ? json::assign(json::read_opt<uint64_t>(val, json::read_u64), out.max_nodes)
                             : json::assign(json::read_opt_string(val), out.relation);
            case 2: return json::assign(json::read_opt_string(val), out.user_id);
            default: return json::assign(json::read_opt_string(val), out.session_id);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Builds the answer for the list route from rows that were already checked for visibility by the
// query. The relation filter is applied here, so "total" counts what is left: five rows of which
// two match give a total of 2.
json::Value associations_body(MemoryStore& store, const AssociationsRequest& r,
                              const std::vector<memory_store::RelationRow>& rows, bool token_mode) {
    json::Value list = json::Value::array();
    for (const auto& row : rows) {
        // The comparison is exact, so a relation that no row carries gives an empty list and not
        // an error.
        if (r.relation && row.relation != *r.relation) continue;
        json::Value v = json::Value::object();
        v.append("memory_id", row.memory_id);
        v.append("relation", row.relation);
        v.append("why", row.why);
        v.append("content_preview", row.content_preview);
        list.push_back(std::move(v));
    }
    json::Value skipped = json::Value::array();
    // The entity counts cover every tenant's memories.
    if (!token_mode) {
        // A failure here is left out of the answer: the associations are still returned and
        // "skipped_entities" is an empty array, just as in token mode.
        auto entities = memory_store::generic_entities(store);
        if (entities)
            for (const auto& e : *entities) {
                json::Value v = json::Value::object();
                v.append("name", e.name);
                v.append("kind", std::string(memory_types::name_of(e.kind)));
                v.append("count", e.count);
                v.append("project_total", e.project_total);
                // The share of the project's memories that mention the entity: a count of 30 with
                // a project total of 40 gives 0.75. The zero test avoids 0/0, which would be NaN
                // and has no form in JSON.
                v.append("ratio", e.project_total == 0 ? 0.0
                                                       : static_cast<double>(e.count) /
                                                             static_cast<double>(e.project_total));
                skipped.push_back(std::move(v));
            }
    }
    json::Value out = json::Value::object();
    // Has to be read before the list is moved into `out` on the next line, as a moved-from array
    // no longer has a dependable size.
    const uint64_t total = list.get_array().size();
    out.append("associations", std::move(list));
    out.append("total", total);
    out.append("skipped_entities", std::move(skipped));
    return out;
}

// Serves both the list and the graph route. The flag picks the field table, the error code, the
// message prefix and the builder, while parsing order, scope check and locking stay common.
asio::awaitable<http::Response> handle_associations(http::ApiContext& ctx, bool graph) {
    auto req = read_associations_request(ctx.input.json, graph);
    if (!req) co_return http::json_rejection(req.error());
    const auth::ScopeResolution resolution = resolve(ctx.token_mode, req->user_id, req->session_id);
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    auto state = ctx.state;
    // A view of a string literal, which lives for the whole program, so it can still be read below
    // after the lambda has taken its own copy.
    const std::string_view code = graph ? "association_graph_failed" : "associations_failed";
    auto work = [state, graph, token_mode = ctx.token_mode, code = std::string(code), r = std::move(*req),
                 scope = store_scope(resolution)]() -> http::Response {
        const std::string_view prefix = graph ? "关联图构造失败: " : "关联查询失败: ";
        MemoryStore* store = store_of(state);
        if (!store) return failure({500, code, fmt::format("{}记忆库未初始化", prefix)});
        // Covers building the graph or the rows and also associations_body, which goes back to the
        // store for the entity counts.
        sync::MeasuredRead lock = sync::read_measured(state->store->lock, sync::LockOp::StoreRead);
        // The graph branch returns from inside, so the code after it runs for the list only. The
        // node limit passes through clamp_max_nodes whether or not the request gave one.
        if (graph) {
            auto g = association_graph::build_association_graph(
                *store, r.memory_id, association_graph::clamp_max_nodes(r.max_nodes), scope, token_mode);
            if (!g) return failure({500, code, fmt::format("{}{}", prefix, g.error().display())});
            return http::json_response(http::Status::ok, association_graph::graph_to_json(*g));
        }
        auto rows = memory_store::list_record_associations(*store, r.memory_id, scope, token_mode);
        if (!rows) return failure({500, code, fmt::format("{}{}", prefix, rows.error().display())});
        return http::json_response(http::Status::ok, associations_body(*store, r, *rows, token_mode));
    };
    // Declares two strings: `route`, and `failed`, which is the error code that run_task answers
    // with if the task itself breaks down.
    std::string route = graph ? "memories/association-graph" : "memories/associations", failed(code);
    http::Response answer = co_await run_task(state, std::move(route), std::move(failed), std::move(work));
    co_return answer;
}

// --- Suggestions and confirmation ------------------------------------------

asio::awaitable<http::Response> handle_suggestions(http::ApiContext& ctx) {
    // Looks up a query parameter and copies it. A missing key gives nullopt, which resolve treats
    // differently from a key present with no text.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = ctx.input.query.find(key);
        return it == ctx.input.query.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auth::ScopeResolution resolution = resolve(ctx.token_mode, field("user_id"), field("session_id"));
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    auto state = ctx.state;
    auto work = [state, scope = store_scope(resolution)] {
        std::vector<association_suggestions::AssociationSuggestion> list;
        // Without a store the list stays empty and the request still succeeds, unlike the other
        // reads here, which answer 500.
        if (MemoryStore* store = store_of(state)) {
            sync::MeasuredRead lock = sync::read_measured(state->store->lock, sync::LockOp::StoreRead);
            list = association_suggestions::build_association_suggestions(*store, scope);
        }
        return list;
    };
    // An abnormal end answers the empty list, without a line.
    std::string name;
    auto done = co_await blocking::run(*state->blocking_pool, std::move(name), std::move(work));
    json::Value items = json::Value::array();
    if (done)
        for (const auto& s : *done) {
            json::Value v = json::Value::object();
            v.append("origin", s.origin);
            v.append("support", s.support);
            v.append("text", s.text);
            items.push_back(std::move(v));
        }
    json::Value body = json::Value::object();
    // Taken before `items` is moved into the body, for the same reason as the total in
    // associations_body.
    const uint64_t count = items.get_array().size();
    body.append("count", count);
    body.append("suggestions", std::move(items));
    co_return http::json_response(http::Status::ok, body);
}

// Index order for the switch in handle_confirm, which reads this request in place without a
// separate reader function.
constexpr std::array<std::string_view, 5> kConfirmFields = {"memory_id", "query", "from_id", "user_id", "session_id"};

struct ConfirmRequest {
    std::string memory_id;
    // The text the user was searching with. It goes into the audit metadata and the feedback and
    // plays no part in the confirmation itself.
    std::optional<std::string> query;
    // The memory from which the user reached this one. Only the feedback step reads it, and a
    // blank value counts as absent.
    std::optional<std::string> from_id;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
};

// Works in up to three steps, each taking the store lock afresh: the anchor under the write lock,
// the audit event under the read lock, then the feedback. The store can change between them, so
// each step looks it up again, and the later ones cannot undo a confirmation that has succeeded.
asio::awaitable<http::Response> handle_confirm(http::ApiContext& ctx) {
    ConfirmRequest req;
    auto err = json::read_fields(ctx.input.json, "struct ConfirmAssociationRequest", kConfirmFields, 0b1,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(val), req.memory_id);
            case 1: return json::assign(json::read_opt_string(val), req.query);
            case 2: return json::assign(json::read_opt_string(val), req.from_id);
            case 3: return json::assign(json::read_opt_string(val), req.user_id);
            default: return json::assign(json::read_opt_string(val), req.session_id);
        }
    });
    if (err) co_return http::json_rejection(*err);
    // An owned, trimmed copy that the later steps use in place of the raw field. An id of blanks
    // only becomes empty here and is refused with 400 before the scope is looked at.
    const std::string id(text::trim(req.memory_id));
    if (id.empty()) co_return http::api_error(http::Status::bad_request, "missing_memory_id", "必须提供 memory_id");
    const auth::ScopeResolution resolution = resolve(ctx.token_mode, req.user_id, req.session_id);
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    auto state = ctx.state;
    // `id` is copied, not moved, because the audit event, the feedback and the answer still need
    // it after this task.
    auto work = [state, id, scope = store_scope(resolution), token_mode = ctx.token_mode] {
        MemoryStore* store = store_of(state);
        if (!store) return association_suggestions::ConfirmResult{association_suggestions::ConfirmOutcome::Failed,
                                                                  "记忆库未初始化"};
        sync::MeasuredWrite w = sync::write_measured(state->store->lock, sync::LockOp::StoreWrite);
        return association_suggestions::confirm_association_anchor(*store, id, scope, token_mode);
    };
    std::string name;
    auto done = co_await blocking::run(*state->blocking_pool, std::move(name), std::move(work));
    // The task broke down, as opposed to reporting Failed. The detail goes to stderr and the
    // client gets a fixed message, whereas the Failed branch below passes its error text on.
    if (!done) {
        const std::string line = fmt::format("[v1/associations/confirm] spawn_blocking panic: {}\n", done.error().message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        co_return http::api_error(http::Status::internal_server_error, "confirm_internal_error",
                                  "确认操作内部错误，服务已保持运行");
    }
    using association_suggestions::ConfirmOutcome;
    if (done->outcome == ConfirmOutcome::Failed)
        co_return http::api_error(http::Status::internal_server_error, "confirm_failed", done->error);
    if (done->outcome == ConfirmOutcome::NotFound)
        co_return http::api_error(http::Status::not_found, "memory_not_found", "该记忆不存在或已过期");
    {
        // Awaited, so the coroutine does not block its thread while a writer holds the lock. The
        // enclosing braces release it before the feedback task below takes the store lock itself.
        auto lock = co_await async_lock::read(state->store->lock, *state->blocking_pool, sync::LockOp::StoreRead,
                                              std::chrono::hours(24));
        // A missing store or audit log skips the event without failing the request, as the anchor
        // has been written by now.
        if (MemoryStore* store = store_of(state)) {
            auto audit = sync::rwlock_write_or_recover(store->audit.lock);
            if (store->audit.value) {
                // Starts from the caller's identity and adds the query. The "query" key is set
                // even when the request carried none.
                std::map<std::string, std::string> metadata = memory_store::caller_metadata(store_scope(resolution));
                metadata["query"] = req.query.value_or("");
                store->audit.value->record_event({"association_confirmed", fmt::format("用户确认联想：「{}」", id),
                                                  "用户在联想探索中确认该记忆与意图相关，写入活跃锚点", {id},
                                                  std::move(metadata)});
            }
        }
    }
    const std::string from = req.from_id ? std::string(text::trim(*req.from_id)) : std::string();
    if (!from.empty() && env::is_present("QVZ_ASSOC_EDGE_FEEDBACK")) {
        // The feedback file is written: on the blocking pool, under the read side.
        auto record = [state, from, id, query = req.query] {
            auto read = sync::read(state->store->lock);
            record_confirmation_feedback(*state, from, id, query);
        };
        // The outcome is discarded: the confirmation stands and is answered as such even if this
        // task fails.
        std::string record_name;
        (void)co_await blocking::run(*state->blocking_pool, std::move(record_name), std::move(record));
    }
    json::Value body = json::Value::object();
    body.append("confirmed", true);
    body.append("memory_id", id);
    co_return http::json_response(http::Status::ok, body);
}

}  // namespace

json::Result<ExternalEdgeRequest> read_external_edge_request(const json::Value& v) {
    ExternalEdgeRequest out;
    // The mask 0b111 has one bit for each of from_id, to_id and rel_type, the members that are not
    // optional. The other readers here set only bit 0, for memory_id.
    auto err = json::read_fields(v, "struct ExternalEdgeRequest", kExternalEdgeFields, 0b111,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(val), out.from_id);
            case 1: return json::assign(json::read_string(val), out.to_id);
            case 2: return json::assign(json::read_string(val), out.rel_type);
            // Stored as sent. The default and the range are applied in add_external_edge, so other
            // callers of that function get them too.
            case 3: return json::assign(json::read_opt<float>(val, json::read_f32), out.weight);
            case 4: return json::assign(json::read_opt_string(val), out.user_id);
            default: return json::assign(json::read_opt_string(val), out.session_id);
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Tells refusals from edges that are simply not added. Failed lookups and unseen memories are
// RouteFailures, while an unusable kind, a self-loop or a store without a GraphStore returns
// false. Visibility is checked first, so an unseen id gives 404 even when rel_type is also
// unusable.
std::expected<bool, RouteFailure> add_external_edge(MemoryStore& store, const ExternalEdgeRequest& req,
                                                    const std::optional<CallerScope>& scope, bool token_mode) {
    float weight = req.weight.value_or(0.5f);
    // NaN is handled apart because std::clamp would hand it back unchanged, its comparisons all
    // being false. An absent weight becomes 0.5, 1.7 becomes 1.0, and both -0.2 and NaN become
    // 0.0.
    weight = std::isnan(weight) ? 0.0f : std::clamp(weight, 0.0f, 1.0f);
    bool may_change_an_end = false;
    for (const std::string* id : {&req.from_id, &req.to_id}) {
        // The result has two layers: an error means the lookup failed and gives 500, an empty
        // value means there is nothing this caller may view and gives 404.
        auto m = memory_store::get_memory_to_view(store, *id, scope, token_mode);
        if (!m) return std::unexpected(RouteFailure{500, "visibility_check_failed",
                                                    fmt::format("可见性校验失败: {}", m.error().display())});
        if (!*m) return std::unexpected(RouteFailure{404, "memory_not_found", fmt::format("未找到记忆: {}", *id)});
        // Once one end may be changed the second test is skipped, but the loop still runs for both
        // ends, as each must be visible.
        may_change_an_end = may_change_an_end || memory_store::memory_change_allowed(**m, scope, token_mode);
    }
    // An edge is part of what its ends say: a caller writes one only from or
    // to a memory of its own, never between two it may only read (their
    // owners could not remove it). Refused like a memory that is not there.
    if (!may_change_an_end)
        return std::unexpected(RouteFailure{404, "memory_not_found", fmt::format("未找到记忆: {}", req.from_id)});
    auto kind = memory_store::relation_kind_from_name(req.rel_type);
    // `kind` is tested before it is dereferenced. Kinds numbered below 11 cannot be written
    // through this route: 10 returns false, 11 goes on.
    if (!kind || static_cast<uint8_t>(*kind) < 11 || req.from_id == req.to_id) return false;
    auto g = sync::rwlock_write_or_recover(store.graph.lock);
    // Null both for an empty slot and for a graph of another type, neither of which can take the
    // edge.
    auto* graph = dynamic_cast<graph_store::GraphStore*>(store.graph.value.get());
    if (!graph) return false;
    graph_store::MemoryEdge c;
    c.source_id = req.from_id;
    c.target_id = req.to_id;
    c.edge_type = *kind;
    c.weight = weight;
    // One edge goes in, so an empty result means the graph gained nothing and the function returns
    // false.
    const size_t added = graph_store::add_edges_batch(*graph, {c}).size();
    // Runs under the graph lock taken above, so no other thread can alter the graph between the
    // insertion and the write.
    if (auto r = graph_store::persist_added_now(*graph, added); !r)
        return std::unexpected(
            RouteFailure{500, "external_edge_failed", fmt::format("写入外部边失败: {}", r.error().display())});
    return added > 0;
}

void register_graph_routes(http::HandlerRegistry& registry) {
    association_records::register_association_record_routes(registry);
    registry.add("v1_api::handle_memories_external_edge", handle_external_edge);
    registry.add("v1_api::handle_memories_stored_edges", handle_stored_edges);
    registry.add("v1_api::handle_associations_suggestions", handle_suggestions);
    registry.add("v1_api::handle_associations_confirm", handle_confirm);
    // The lambda only fixes the flag and returns the awaitable. An asio awaitable starts when it
    // is awaited, so `ctx` must still be alive then.
    registry.add("v1_api::handle_memories_associations",
                 [](http::ApiContext& ctx) { return handle_associations(ctx, false); });
    registry.add("v1_api::handle_memories_association_graph",
                 [](http::ApiContext& ctx) { return handle_associations(ctx, true); });
}

}  // namespace qvz::graph_routes
