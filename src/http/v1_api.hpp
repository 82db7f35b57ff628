#pragma once
// The `/v1` route table: which method and path reach which handler, what
// input the frame extracts for it, and how token mode changes the route.
// The handlers belong to their subsystems and arrive through the
// `http::HandlerRegistry` under the names of this table; a route without a
// handler answers 501 `not_implemented`. The three configuration routes fall
// back to the handlers of their `/api/config...` twins when they have none
// of their own.
//
// Token rules: `Admin` routes answer 403 `admin_only` with the route's text
// in token mode to every caller but the operator before their handler runs (after the frame's input
// extraction); the other rules are applied by the handlers with
// `check_scope` and the texts below.
//
// Threading: the table is constant; `add_routes` runs once while the router
// is built.
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "http/auth.hpp"
#include "http/extract.hpp"
#include "http/registry.hpp"
#include "http/router.hpp"

namespace qvz::v1_api {

enum class TokenRule { None, Admin, Scope, WriteScope, NoPath };

struct V1Route {
    http::Verb method;
    std::string_view path;     // full path as the client sends it
    std::string_view handler;  // route name in the registry
    http::InputKind input;
    std::string_view record;   // record noun of a JSON record input
    TokenRule token;
    std::string_view admin_message;  // 403 text of Admin routes
    std::string_view twin;           // handler name used when `handler` has none
};

// The routes in registration order.
std::span<const V1Route> routes();

// Registers every `/v1` route on `router` (protected) plus the `/v1` prefix.
void add_routes(http::Router& router, const std::shared_ptr<server_state::ServerState>& state,
                const http::HandlerRegistry& registry, bool token_mode);

inline constexpr std::string_view kScopeRequiredMessage =
    "本服务已启用鉴权（多租户模式），本入口必须提供 user_id；提供 session_id 时也必须同时提供 user_id";
inline constexpr std::string_view kUserRequiredMessage = "多租户域下 Session 级写入必须提供 user_id";
// A write that would store a memory without an owner, which in token mode no
// caller could ever read, correct or delete.
inline constexpr std::string_view kOwnerRequiredMessage = "多租户域下写入记忆必须提供 user_id（记忆必须有归属用户）";
// One request whose items name different users: it is refused whole rather
// than written for each of them.
inline constexpr std::string_view kMixedUsersMessage = "多租户域下一次请求只能写入同一个 user_id 的记忆，请按用户分开提交";
inline constexpr std::string_view kTranscriptPathForbidden = "多租户域禁止按路径读取文件，请改用 text 字段";

// 400 `scope_required` for any refusal of `auth::resolve_write_scope`,
// nullopt otherwise.
std::optional<http::Response> check_scope(const auth::ScopeResolution& resolution);

// The largest finite score, starting from 0 (NaN and infinities are passed
// over), so an empty or all-negative list gives 0.
float max_finite_score(std::span<const float> scores);

// `score_norm` of every ranked answer: each positive finite score divided by
// `max_finite_score`, capped at 1; everything else, and every score when the
// maximum is not above 0, gives 0.
std::vector<float> normalize_scores_by_max(std::span<const float> scores);

}  // namespace qvz::v1_api
