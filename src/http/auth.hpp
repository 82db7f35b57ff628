#pragma once
// Token mode and caller scope. With `QVZ_API_TOKEN` set to a non-blank value
// the API routes demand `Authorization: Bearer <token>` (the token
// middleware), callers must name a `user_id`, and user ids are namespaced by
// the token (`data_dir::tenant_user_key`).
//
// Threading: every function reads the environment and may run on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "store/memory_types.hpp"

namespace qvz::auth {

// The body of the 401 answer.
inline constexpr std::string_view kUnauthorizedMessage =
    "缺少或无效的 API Token，请携带 Authorization: Bearer <QVZ_API_TOKEN>";

// On when QVZ_API_TOKEN is set, valid UTF-8 and not blank after trimming.
bool api_token_enabled();

// The trimmed configured token, or nullopt outside token mode.
std::optional<std::string> configured_token();

// Whether `authorization` (the first Authorization header, if any) carries
// the configured token: exactly "Bearer " then the token, the rest trimmed;
// visible ASCII only (tab allowed). Compared in constant time over equal
// lengths. With no usable token configured every request passes.
bool authorization_accepted(std::optional<std::string_view> authorization);

// Bytes equal, in a time that does not depend on where they differ (it
// depends only on the length, which is refused up front when unequal).
bool constant_time_equal(std::string_view a, std::string_view b);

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
