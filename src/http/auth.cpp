/*
 * Decides who is calling and which memories a request may be bound to. `identify` matches the
 * bearer token against the configured operator token and the installed user registry, and yields
 * an operator, a user or a refusal message. For a user, the `bind_user` overloads reject requests
 * naming somebody else and fill in the missing user id. The scope functions turn user and session
 * ids into a `CallerScope`, no scope, or a refusal, more strictly when a token is in force.
 */
#include "http/auth.hpp"

#include "store/data_dir.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "http/message.hpp"
#include "base/text.hpp"
#include "http/user_tokens.hpp"

#include <atomic>
#include <mutex>

namespace qvz::auth {

namespace {

// A SHA-256 digest in lower-case hex.
constexpr size_t kDigestHexLength = 64;

// `mutex` guards `registry`; `token_mode` is atomic so that `api_token_enabled` can read it
// without the lock.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<user_tokens::Registry> registry;
    std::atomic<bool> token_mode{false};
};

Installed& installed() {
    static Installed cell;
    return cell;
}

// The presented token of a well-formed "Bearer " header.
std::optional<std::string_view> bearer(std::optional<std::string_view> authorization) {
    if (!authorization || !http::is_visible_ascii(*authorization, true)) return std::nullopt;
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme must match exactly, case included; "bearer x" counts as no token.
    if (!authorization->starts_with(kScheme)) return std::nullopt;
    // The result is a view into the header, so it is valid only as long as the header's text.
    std::string_view presented = text::trim(authorization->substr(kScheme.size()));
    if (presented.empty()) return std::nullopt;
    return presented;
}

bool names_other(const json::Value& v, std::string_view user) {
    if (const json::Object* o = v.if_object()) {
        // Visits every member at every depth. For user "ann", the values " ann ", "" and null
        // pass, while "bob" or the number 7 makes the whole body refused. `user` itself is not
        // trimmed here, so it has to arrive without surrounding blanks.
        for (const json::Member& m : *o) {
            if (m.key == "user_id" && !m.value.is_null() &&
                !(m.value.is_string() && (text::trim(m.value.get_string()) == user ||
                                          text::trim(m.value.get_string()).empty())))
                return true;
            if (names_other(m.value, user)) return true;
        }
    } else if (const json::Array* a = v.if_array()) {
        for (const json::Value& e : *a)
            if (names_other(e, user)) return true;
    }
    return false;
}

void fill_user(json::Value& object, std::string_view user) {
    if (!object.is_object()) return;
    // Blank names nobody, as `data_dir::tenant_user_key` reads it.
    const json::Value* given = object.find("user_id");
    if (given == nullptr || given->is_null() || (given->is_string() && text::trim(given->get_string()).empty()))
        object.set("user_id", std::string(user));
}

}  // namespace

bool api_token_enabled() { return configured_token().has_value() || installed().token_mode.load(); }

void install_user_tokens(std::shared_ptr<user_tokens::Registry> registry) {
    Installed& cell = installed();
    std::lock_guard lock(cell.mutex);
    // Must be asked before the move below, which leaves `registry` null. A null or empty registry
    // keeps token mode off unless an operator token is configured.
    const bool any = registry && registry->any();
    cell.registry = std::move(registry);
    cell.token_mode.store(any);
}

std::shared_ptr<user_tokens::Registry> installed_user_tokens() {
    Installed& cell = installed();
    std::lock_guard lock(cell.mutex);
    // The caller gets its own share, so the registry it is using stays alive if another one is
    // installed meanwhile.
    return cell.registry;
}

std::expected<http::Caller, std::string_view> identify(std::optional<std::string_view> authorization) {
    // With neither kind of token set up, the header is not looked at and the caller is the default
    // one.
    if (!api_token_enabled()) return http::Caller{};
    auto presented = bearer(authorization);
    if (!presented) return std::unexpected(kUnauthorizedMessage);
    // Both are asked whatever the first says, so the time does not tell
    // which kind of token was sent.
    auto token = configured_token();
    const bool operator_token = token && constant_time_equal(*presented, *token);
    std::optional<std::string> user;
    bool user_tokens = false;
    if (auto registry = installed_user_tokens()) {
        user = registry->user_for(*presented);
        user_tokens = registry->any();
    }
    // The operator token is judged first, so it wins if the same text is also a user's token.
    if (operator_token) return http::Caller{http::CallerRole::Operator, {}};
    if (user) return http::Caller{http::CallerRole::User, std::move(*user)};
    // With the shared token alone, a wrong token gets the answer agents
    // were always given; the revocation hint is for user tokens.
    return std::unexpected(user_tokens ? kUnknownTokenMessage : kUnauthorizedMessage);
}

bool bind_user(json::Value& body, std::string_view user) {
    // The check covers the whole body and comes before any filling, so a refused body is left
    // unchanged.
    if (names_other(body, user)) return false;
    fill_user(body, user);
    // Only the top level and the objects in a "memories" array get the id; deeper objects are
    // checked but not filled.
    if (body.is_object())
        if (json::Value* items = body.find("memories"); items != nullptr && items->is_array())
            for (json::Value& item : items->get_array()) fill_user(item, user);
    return true;
}

bool bind_user(http::QueryMap& query, std::string_view user) {
    auto it = query.find("user_id");
    if (it == query.end() || text::trim(it->second).empty()) {
        query["user_id"] = std::string(user);
        return true;
    }
    // A matching value is left as given, with any blanks around it.
    return text::trim(it->second) == user;
}

std::optional<std::string> configured_token() {
    // Read from the environment on each call; a blank value counts as no token.
    auto raw = env::get("QVZ_API_TOKEN");
    if (!raw) return std::nullopt;
    std::string_view trimmed = text::trim(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool equal_digests(std::string_view a, std::string_view b) {
    // A digest that failed is never a match.
    if (a.size() != kDigestHexLength || b.size() != kDigestHexLength) return false;
    // Differences are gathered over all 64 characters with no early exit, and `volatile` keeps the
    // compiler from dropping or shortening these steps.
    volatile unsigned char acc = 0;
    for (size_t i = 0; i < kDigestHexLength; ++i)
        acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return acc == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The digests are always of one length, so the loop neither stops early
    // nor runs for a count that tells the secret's length; equal digests are
    // equal bytes.
    return equal_digests(crypto::sha256_hex(a), crypto::sha256_hex(b));
}

bool authorization_accepted(std::optional<std::string_view> authorization) {
    return identify(authorization).has_value();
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
    // Comes before the general test so that a session without a user gets the more exact refusal.
    // With session "s1" and no user key, token mode refuses; without it, the result is a session
    // scope with no user.
    if (token_mode && session && !user_key) return ScopeRefusal::UserRequired;
    std::optional<std::string> user;
    if (user_key) {
        std::string_view u = text::trim(*user_key);
        if (!u.empty()) user = std::string(u);
    }
    if (!user && !session) {
        // Neither id is given: an error in token mode, otherwise `monostate`, meaning no scope.
        if (token_mode) return ScopeRefusal::ScopeRequired;
        return std::monostate{};
    }
    CallerScope scope;
    scope.user_key = std::move(user);
    // A session narrows the scope to session level even when a user is present as well.
    scope.privacy_level = session ? memory_types::PrivacyLevel::Session : memory_types::PrivacyLevel::User;
    scope.session_id = std::move(session);
    return scope;
}

ScopeResolution caller_scope_from_args(const json::Value& args) {
    bool token_mode = api_token_enabled();
    auto text_member = [&](std::string_view key) -> std::optional<std::string_view> {
        const json::Value* v = args.find(key);
        // A value that is not a string is treated as absent, so a numeric user id leads to the
        // same answer as a missing one.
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
