#pragma once
// Token mode and caller scope. With `QVZ_API_TOKEN` set to a non-blank value
// the API routes demand `Authorization: Bearer <token>` (the token
// middleware), callers must name a `user_id`, and user ids are namespaced by
// the token (`data_dir::tenant_user_key`).
//
// Beside the shared token, users may hold tokens of their own
// (`user_tokens`): a request with one acts as its user and may name no
// other; the shared token is the operator's. With user tokens present at
// start and no shared token, token mode is on all the same.
//
// Threading: every function reads the environment and may run on any thread;
// `install_user_tokens` is called once at start, before requests arrive.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "http/extract.hpp"
#include "store/memory_types.hpp"

namespace qvz::user_tokens {
class Registry;
}

namespace qvz::auth {

// The body of the 401 answer.
inline constexpr std::string_view kUnauthorizedMessage =
    "缺少或无效的 API Token，请携带 Authorization: Bearer <QVZ_API_TOKEN>";

// The body of the 401 answer to a bearer token that is nobody's (unknown,
// or revoked).
inline constexpr std::string_view kUnknownTokenMessage =
    "API Token 无效或已被吊销，请向管理员重新申请令牌（quillstack-server token add <user>）";
// The 403 `user_mismatch` text: a user token names its caller.
inline constexpr std::string_view kUserMismatchMessage =
    "此令牌属于另一个用户：请求中的 user_id 必须是令牌所属用户（可省略 user_id）";

// On when QVZ_API_TOKEN is set, valid UTF-8 and not blank after trimming,
// or when user tokens were present when the server started.
bool api_token_enabled();

// The running server's user tokens. With any present now, token mode is on
// for the rest of the run; a file that gains its first token later is seen
// at the next start (an open server stays open).
void install_user_tokens(std::shared_ptr<user_tokens::Registry> registry);
std::shared_ptr<user_tokens::Registry> installed_user_tokens();

// Who the first Authorization header names: outside token mode `Local`;
// else the operator for the shared token, a user for one of theirs, or the
// 401 text (`kUnauthorizedMessage` without a usable "Bearer " header,
// `kUnknownTokenMessage` for a token that is nobody's).
std::expected<http::Caller, std::string_view> identify(std::optional<std::string_view> authorization);

// For a user caller: refuses (false) when `body` names another user as
// `user_id` anywhere (members at any depth, batch items included), and
// otherwise puts the caller's user in where the top level, and each item of
// a top-level "memories" list, names none. A null `user_id` counts as
// absent; a `user_id` of another type is another user.
bool bind_user(json::Value& body, std::string_view user);
// The same for a query: `user_id` absent is filled in, a different one
// refused.
bool bind_user(http::QueryMap& query, std::string_view user);

// The trimmed configured token, or nullopt outside token mode.
std::optional<std::string> configured_token();

// Whether `authorization` (the first Authorization header, if any) carries
// the configured token or a user's: exactly "Bearer " then the token, the
// rest trimmed; visible ASCII only (tab allowed). Compared with
// `constant_time_equal`. Outside token mode every request passes.
bool authorization_accepted(std::optional<std::string_view> authorization);

// Bytes equal, in a time that tells neither where they differ nor whether
// their lengths differ: their SHA-256 digests are compared over the digest's
// fixed length. (Hashing tells no more than a count of 64-byte blocks.)
bool constant_time_equal(std::string_view a, std::string_view b);
// Two SHA-256 digests in hex equal, over their fixed length without an early
// exit; anything but two such digests is never equal. For values that are
// digests already, whose length tells nothing.
bool equal_digests(std::string_view a, std::string_view b);

struct CallerScope {
    std::optional<std::string> user_key;  // trimmed, namespaced in token mode
    memory_types::PrivacyLevel privacy_level = memory_types::PrivacyLevel::User;  // Session or User
    std::optional<std::string> session_id;
    bool operator==(const CallerScope&) const = default;
};

enum class ScopeRefusal { UserRequired, ScopeRequired };

// "user_required" or "scope_required".
std::string_view refusal_code(ScopeRefusal refusal);

// No scope (monostate), a scope, or a refusal.
using ScopeResolution = std::variant<std::monostate, CallerScope, ScopeRefusal>;

ScopeResolution resolve_write_scope(bool token_mode, std::optional<std::string_view> user_id,
                                    std::optional<std::string_view> session_id);

// For MCP tool arguments: `user_id`/`session_id` count only as strings,
// then `resolve_write_scope` decides (a session without a user is refused
// `UserRequired`, nobody at all `ScopeRequired`).
ScopeResolution caller_scope_from_args(const json::Value& args);

}  // namespace qvz::auth
