#include "http/auth.hpp"

#include "store/data_dir.hpp"
#include "base/env.hpp"
#include "http/message.hpp"
#include "base/text.hpp"

namespace qvz::auth {

bool api_token_enabled() { return configured_token().has_value(); }

std::optional<std::string> configured_token() {
    auto raw = env::get("QVZ_API_TOKEN");
    if (!raw) return std::nullopt;
    std::string_view trimmed = text::trim(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char acc = 0;
    for (size_t i = 0; i < a.size(); ++i)
        acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return acc == 0;
}

bool authorization_accepted(std::optional<std::string_view> authorization) {
    auto token = configured_token();
    if (!token) return true;
    if (!authorization || !http::is_visible_ascii(*authorization, true)) return false;
    constexpr std::string_view kScheme = "Bearer ";
    if (!authorization->starts_with(kScheme)) return false;
    std::string_view presented = text::trim(authorization->substr(kScheme.size()));
    return constant_time_equal(presented, *token);
}

std::string_view refusal_code(ScopeRefusal refusal) {
    return refusal == ScopeRefusal::UserRequired ? "user_required" : "scope_required";
}

ScopeResolution resolve_write_scope(bool token_mode, std::optional<std::string_view> user_id,
                                    std::optional<std::string_view> session_id) {
    std::optional<std::string> user_key = data_dir::tenant_user_key(token_mode, user_id);
    std::optional<std::string> session;
    if (session_id) {
        std::string_view s = text::trim(*session_id);
        if (!s.empty()) session = std::string(s);
    }
    if (token_mode && session && !user_key) return ScopeRefusal::UserRequired;
    std::optional<std::string> user;
    if (user_key) {
        std::string_view u = text::trim(*user_key);
        if (!u.empty()) user = std::string(u);
    }
    if (!user && !session) {
        if (token_mode) return ScopeRefusal::ScopeRequired;
        return std::monostate{};
    }
    CallerScope scope;
    scope.user_key = std::move(user);
    scope.privacy_level = session ? memory_types::PrivacyLevel::Session : memory_types::PrivacyLevel::User;
    scope.session_id = std::move(session);
    return scope;
}

ScopeResolution caller_scope_from_args(const json::Value& args) {
    bool token_mode = api_token_enabled();
    auto text_member = [&](std::string_view key) -> std::optional<std::string_view> {
        const json::Value* v = args.find(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string_view(v->get_string());
    };
    // A session id without a user keeps its own refusal: naming the session
    // is not enough, and the answer must say that the user is missing.
    ScopeResolution r = resolve_write_scope(token_mode, text_member("user_id"), text_member("session_id"));
    if (token_mode && std::holds_alternative<std::monostate>(r)) return ScopeRefusal::ScopeRequired;
    return r;
}

}  // namespace qvz::auth
