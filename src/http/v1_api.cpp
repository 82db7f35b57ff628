/*
 * Turns a constant table into registered `/v1` routes and supplies two kinds of helper that
 * handlers use. While the router is built, `add_routes` walks the table once, finds a handler for
 * each row and registers a closure holding the state, a copy of the handler, a pointer to the row
 * and the token mode. At request time that closure starts `run_route`, which applies the admin
 * rule, then the 501 answer for a route without a handler, then the handler itself. `check_scope`
 * turns a refused scope into a response, and the score functions rescale ranked results. Nothing
 * here changes after registration, so requests share only constant data and the server state.
 */
#include "http/v1_api.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "http/server_state.hpp"

namespace qvz::v1_api {

namespace {

using http::InputKind;
using http::Verb;
using T = TokenRule;
// Short aliases keep each table row on one line, so that the columns can be compared by eye.
constexpr auto GET = Verb::get;
constexpr auto POST = Verb::post;
// The enumerator ends in an underscore because `delete` is a C++ keyword.
constexpr auto DEL = Verb::delete_;
constexpr auto NONE = InputKind::None;
// Rows with this kind also fill the record column; the rows with `JVAL`, `RAW`, `QUERY` or `NONE`
// leave it empty.
constexpr auto JREC = InputKind::JsonRecord;
constexpr auto JVAL = InputKind::JsonValue;
constexpr auto RAW = InputKind::RawBody;
constexpr auto QUERY = InputKind::Query;

// One 403 text shared by the backup, restore, backup list and data log rows, so the four answer
// alike.
constexpr std::string_view kOps = "备份/恢复/运维接口仅限本地可信域";

// clang-format off
constexpr std::string_view kTokensAdminOnly = "令牌管理仅限运维令牌（QVZ_API_TOKEN）";

// Columns follow the fields of `V1Route`: method, path, handler name, input, record, token rule,
// 403 text, twin. An `Admin` row needs its 403 text, since `run_route` sends it as it stands; for
// the other rules the text is never read. A path may appear with several methods, as `/v1/tokens`
// does with GET, POST and DELETE, and two rows may name one handler: both DELETE `/v1/tokens` and
// POST `/v1/tokens/revoke` reach `handle_tokens_revoke`. A new row means raising the 72, and
// appending one also means changing the path in the assertion below.
constexpr std::array<V1Route, 72> kRoutes{{
    {POST, "/v1/encode", "v1_api::handle_encode", JREC, "struct EncodeRequest", T::None, {}, {}},
    {GET, "/v1/index/status", "v1_api::handle_index_status", NONE, {}, T::None, {}, {}},
    {POST, "/v1/index/wait", "v1_api::handle_index_wait", JREC, "struct IndexWaitRequest", T::None, {}, {}},
    {POST, "/v1/memories/consolidate", "v1_api::handle_memories_consolidate", JREC, "struct ConsolidateRequest", T::None, {}, {}},
    {POST, "/v1/memories/enrich", "v1_api::handle_memories_enrich", JREC, "struct EnrichRequest", T::Scope, {}, {}},
    {POST, "/v1/associations/explore", "v1_api::handle_associations_explore", JREC, "struct AssociationExploreRequest", T::Scope, {}, {}},
    {GET, "/v1/associations/suggestions", "v1_api::handle_associations_suggestions", QUERY, {}, T::Scope, {}, {}},
    {POST, "/v1/associations/confirm", "v1_api::handle_associations_confirm", JREC, "struct ConfirmAssociationRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/correct", "v1_api::handle_memories_correct", JREC, "struct CorrectRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/unfold", "v1_api::handle_memories_unfold", JREC, "struct UnfoldRequest", T::Scope, {}, {}},
    {GET, "/v1/health/dao_metrics", "v1_api::handle_health_dao_metrics", NONE, {}, T::Admin, "道同构度指标仅限本地可信域", {}},
    {GET, "/v1/health/system", "v1_api::handle_health_system", NONE, {}, T::Admin, "系统健康报告仅限本地可信域", {}},
    {GET, "/v1/health/detailed", "v1_api::handle_health_detailed", NONE, {}, T::Admin, "详细健康报告仅限本地可信域", {}},
    {POST, "/v1/feedback", "v1_api::handle_feedback", JVAL, {}, T::Scope, {}, {}},
    {GET, "/v1/feedback/association-stats", "v1_api::handle_feedback_association_stats", NONE, {}, T::Admin, "联想反馈统计仅限本地可信域", {}},
    {GET, "/v1/feedback/association-activity", "v1_api::handle_feedback_association_activity", NONE, {}, T::Admin, "联想执行活动统计仅限本地可信域", {}},
    {GET, "/v1/associations/records", "v1_api::handle_association_records", QUERY, {}, T::Scope, {}, {}},
    {DEL, "/v1/associations/records", "v1_api::handle_clear_association_records", NONE, {}, T::Admin, "联想记录清除仅限本地可信域", {}},
    {POST, "/v1/discovery/check", "v1_api::handle_discovery_check", NONE, {}, T::Admin, "主动发现仅限本地可信域", {}},
    {GET, "/v1/discovery/drift", "v1_api::handle_discovery_drift", NONE, {}, T::Admin, "Velquin漂移状态仅限本地可信域", {}},
    {POST, "/v1/discovery/feedback", "v1_api::handle_discovery_feedback", JVAL, {}, T::Admin, "主动发现反馈仅限本地可信域", {}},
    {GET, "/v1/discovery/state-driven", "v1_api::handle_state_driven_discovery", NONE, {}, T::Admin, "状态驱动发现仅限本地可信域", {}},
    {POST, "/v1/state/semantic-backfill", "v1_api::handle_semantic_backfill", JVAL, {}, T::Admin, "语义回填仅限本地可信域", {}},
    {POST, "/v1/memories/reclassify-bagua", "v1_api::handle_reclassify_bagua", JVAL, {}, T::Admin, "全库重编码仅限本地可信域", {}},
    {GET, "/v1/memories/reclassify-bagua/progress", "v1_api::handle_reclassify_progress", NONE, {}, T::Admin, "全库重编码仅限本地可信域", {}},
    {POST, "/v1/memories/reclassify-bagua/cancel", "v1_api::handle_reclassify_cancel", NONE, {}, T::Admin, "全库重编码仅限本地可信域", {}},
    {GET, "/v1/audit-trail", "v1_api::handle_audit_trail", QUERY, {}, T::Admin, "审计追踪仅限本地可信域", {}},
    {GET, "/v1/memories/stats", "v1_api::handle_memories_stats", NONE, {}, T::Admin, "全库统计仅限本地可信域", {}},
    {GET, "/v1/memories/recent", "v1_api::handle_memories_recent", QUERY, {}, T::Scope, {}, {}},
    {POST, "/v1/memories/list", "v1_api::handle_memories_list", JREC, "struct MemoryListRequest", T::Scope, {}, {}},
    {GET, "/v1/memories/synthesis-timeline", "v1_api::handle_memories_synthesis_timeline", QUERY, {}, T::Scope, {}, {}},
    {GET, "/v1/memories/duplicates", "v1_api::handle_memories_duplicates", QUERY, {}, T::Admin, "近重复报告仅限本地可信域", {}},
    {POST, "/v1/memories/archive-by-tag", "v1_api::handle_memories_archive_by_tag", JVAL, {}, T::Admin, "按标签批量归档仅限本地可信域", {}},
    {POST, "/v1/memories/archive-expired", "v1_api::handle_memories_archive_expired", NONE, {}, T::Admin, "全库归档仅限本地可信域", {}},
    {POST, "/v1/memories/unarchive", "v1_api::handle_memories_unarchive", RAW, {}, T::Admin, "归档恢复仅限本地可信域", {}},
    {POST, "/v1/memories/purge-archived", "v1_api::handle_memories_purge_archived", RAW, {}, T::Admin, "归档清除仅限本地可信域", {}},
    {POST, "/v1/memories/archive", "v1_api::handle_memories_archive", JVAL, {}, T::Scope, {}, {}},
    {POST, "/v1/memories/remember", "v1_api::handle_memories_remember", JREC, "struct MemoryRememberRequest", T::WriteScope, {}, {}},
    {POST, "/v1/context/distill", "v1_api::handle_context_distill", JREC, "struct ContextDistillRequest", T::NoPath, {}, {}},
    {POST, "/v1/context/migrate", "v1_api::handle_context_migrate", JREC, "struct ContextMigrateRequest", T::WriteScope, {}, {}},
    {POST, "/v1/context/absorb", "v1_api::handle_context_absorb", JREC, "struct ContextAbsorbRequest", T::Scope, {}, {}},
    {GET, "/v1/context/absorb/log", "v1_api::handle_context_absorb_log", QUERY, {}, T::Admin, "沉淀诊断日志仅限本地可信域", {}},
    {GET, "/v1/context/index", "v1_api::handle_context_index", QUERY, {}, T::Admin, "归档索引仅限本地可信域", {}},
    {POST, "/v1/memories/forget", "v1_api::handle_memories_forget", JREC, "struct ForgetRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/lifecycle", "v1_api::handle_memories_lifecycle", JREC, "struct LifecycleRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/associations", "v1_api::handle_memories_associations", JREC, "struct MemoryAssociationsRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/association-graph", "v1_api::handle_memories_association_graph", JREC, "struct MemoryGraphRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/external-edge", "v1_api::handle_memories_external_edge", JREC, "struct ExternalEdgeRequest", T::Scope, {}, {}},
    {POST, "/v1/memories/stored-edges", "v1_api::handle_memories_stored_edges", JREC, "struct StoredEdgesRequest", T::Scope, {}, {}},
    {GET, "/v1/trust/data-location", "v1_api::handle_trust_data_location", NONE, {}, T::Admin, "数据位置报告仅限本地可信域", {}},
    {GET, "/v1/trust/network-audit", "v1_api::handle_trust_network_audit", NONE, {}, T::None, {}, {}},
    {GET, "/v1/trust/audit-integrity", "v1_api::handle_trust_audit_integrity", NONE, {}, T::Admin, "审计完整性报告仅限本地可信域", {}},
    {GET, "/v1/captains-log", "v1_api::handle_captains_log", NONE, {}, T::Admin, "船长日志仅限本地可信域", {}},
    {GET, "/v1/code/search", "v1_api::handle_code_search", QUERY, {}, T::None, {}, {}},
    {POST, "/v1/model/test", "v1_api::model_test_handler", NONE, {}, T::None, {}, {}},
    {GET, "/v1/version/check", "v1_api::handle_version_check", NONE, {}, T::None, {}, {}},
    {POST, "/v1/regulator/unfreeze", "v1_api::handle_regulator_unfreeze", NONE, {}, T::None, {}, {}},
    {GET, "/v1/benchmarks/report", "v1_api::handle_benchmarks_report", NONE, {}, T::None, {}, {}},
    {POST, "/v1/migrate", "v1_api::handle_migrate", NONE, {}, T::Admin, "数据迁移仅限本地可信域", {}},
    {POST, "/v1/backup", "v1_api::handle_backup", RAW, {}, T::Admin, kOps, {}},
    {POST, "/v1/backup/restore", "v1_api::handle_backup_restore", JVAL, {}, T::Admin, kOps, {}},
    {GET, "/v1/backups", "v1_api::handle_list_backups", NONE, {}, T::Admin, kOps, {}},
    {GET, "/v1/data-logs", "v1_api::handle_data_logs", NONE, {}, T::Admin, kOps, {}},
    {POST, "/v1/config/llm/test", "v1_api::llm_test_handler", JREC, "struct LlmTestRequest", T::None, {}, {}},
    {GET, "/v1/config", "v1_api::handle_config_get", NONE, {}, T::None, {}, "get_llm_config_handler"},
    {POST, "/v1/config/llm", "v1_api::handle_config_llm", JVAL, {}, T::None, {}, "set_llm_config_handler"},
    {POST, "/v1/config/rerank", "v1_api::handle_config_rerank", JVAL, {}, T::None, {}, "server::set_rerank_handler"},
    {GET, "/v1/whoami", "v1_api::handle_whoami", NONE, {}, T::None, {}, {}},
    {GET, "/v1/tokens", "v1_api::handle_tokens_list", NONE, {}, T::Admin, kTokensAdminOnly, {}},
    {POST, "/v1/tokens", "v1_api::handle_tokens_add", JVAL, {}, T::Admin, kTokensAdminOnly, {}},
    {DEL, "/v1/tokens", "v1_api::handle_tokens_revoke", JVAL, {}, T::Admin, kTokensAdminOnly, {}},
    {POST, "/v1/tokens/revoke", "v1_api::handle_tokens_revoke", JVAL, {}, T::Admin, kTokensAdminOnly, {}},
}};
// clang-format on
// A short initialiser list would leave empty rows at the end.
static_assert(kRoutes.back().path == "/v1/tokens/revoke");

// A plain function, not a capturing coroutine lambda, so that nothing the
// coroutine uses lives in a temporary closure.
boost::asio::awaitable<http::Response> run_route(const http::Request& req, http::RouteInput& input,
                                                 std::shared_ptr<server_state::ServerState> state,
                                                 std::shared_ptr<const http::ApiHandler> handler, const V1Route* route,
                                                 bool token_mode) {
    // The context is a local of the coroutine, so it lives in the coroutine frame and stays valid
    // while the handler is suspended. `req` and `input` are only references: the caller must keep
    // both alive until this coroutine finishes.
    http::ApiContext ctx{req, input, state, token_mode};
    if (route->token == TokenRule::Admin && ctx.admin_refused())
        co_return http::api_error(http::Status::forbidden, "admin_only", route->admin_message);
    // Tested after the admin rule, so a refused caller gets 403 on an `Admin` route whether or not
    // it has a handler, and does not learn which of them are implemented.
    if (!handler) co_return http::not_implemented(route->handler);
    // The handler is called through the `shared_ptr` parameter, which the frame owns, so the
    // callable cannot be destroyed while its coroutine is still running.
    co_return co_await (*handler)(ctx);
}

}  // namespace

// The span points at a constant with static storage, so callers may keep it and the string views
// inside it for the life of the program.
std::span<const V1Route> routes() { return kRoutes; }

// Handlers are looked up here and not per request: one added to `registry` after this call is not
// seen by the routes already registered. `token_mode` is fixed in the same way, as each closure
// keeps the value passed in.
void add_routes(http::Router& router, const std::shared_ptr<server_state::ServerState>& state,
                const http::HandlerRegistry& registry, bool token_mode) {
    for (const V1Route& route : kRoutes) {
        const http::ApiHandler* handler = registry.find(route.handler);
        // The twin is tried only when the route's own name finds nothing, so a dedicated handler
        // wins. For example, `/v1/config` uses `handle_config_get` if that is registered and
        // otherwise `get_llm_config_handler`. If both are missing the pointer stays null and the
        // route is still registered, to answer 501.
        if (!handler && !route.twin.empty()) handler = registry.find(route.twin);
        http::RouteSpec route_spec;
        route_spec.method = route.method;
        route_spec.path = std::string(route.path);
        route_spec.input = route.input;
        route_spec.record = std::string(route.record);
        // Set for each row, including those with `TokenRule::None`: that rule only means the table
        // adds no admin or scope condition of its own.
        route_spec.protected_route = true;
        // The route keeps its own handler name even when the twin's handler serves it.
        route_spec.name = std::string(route.handler);
        // Points into the static table, not at a copy, so it is still valid when requests arrive
        // long after this loop has ended.
        const V1Route* rp = &route;
        // A copy, so that the registry need not outlive the router.
        auto owned = handler ? std::make_shared<const http::ApiHandler>(*handler) : nullptr;
        // The captures are copies, because the closure outlives this call and the loop's locals.
        // The shared pointers also keep the state and the handler alive for as long as the router
        // holds the closure.
        router.add(std::move(route_spec), [state, owned, rp, token_mode](const http::Request& req, http::RouteInput& in) {
            // The lambda passes the coroutine on without being one itself. The captured values are
            // copied into the parameters of `run_route`, so the running coroutine does not depend
            // on the closure.
            return run_route(req, in, state, owned, rp, token_mode);
        });
    }
    router.add_protected_prefix("/v1");
}

// Meant for an early return: a handler sends the response if there is one and otherwise goes on.
// Only the refusal alternative is tested, so any other resolution passes.
std::optional<http::Response> check_scope(const auth::ScopeResolution& resolution) {
    // The client gets the fixed text whatever the refusal holds.
    if (std::holds_alternative<auth::ScopeRefusal>(resolution))
        return http::api_error(http::Status::bad_request, "scope_required", kScopeRequiredMessage);
    return std::nullopt;
}

// Infinity has to be passed over because it would win the comparison and, as a divisor, turn every
// finite score into 0. For {0.5, infinity, 2} the result is 2.
float max_finite_score(std::span<const float> scores) {
    float best = 0.0f;
    for (float s : scores)
        if (std::isfinite(s) && s > best) best = s;
    return best;
}

// The output has the length of the input and keeps its order, so index i still belongs to the same
// answer. With {4, 1, -2, NaN} the divisor is 4 and the result is {1, 0.25, 0, 0}.
std::vector<float> normalize_scores_by_max(std::span<const float> scores) {
    const float divisor = max_finite_score(scores);
    std::vector<float> out(scores.size(), 0.0f);
    // Without a positive score there is nothing to scale by, and dividing by 0 is avoided; the
    // zeros already filled in are the answer.
    if (!(divisor > 0.0f)) return out;
    // Only positive finite scores are written; the rest keep the 0 from the constructor, so no NaN
    // or negative value reaches the output.
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (std::isfinite(scores[i]) && scores[i] > 0.0f) out[i] = std::min(1.0f, scores[i] / divisor);
    return out;
}

}  // namespace qvz::v1_api
