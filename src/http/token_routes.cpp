/*
 * Answers who the caller is, and lists, adds and revokes the user tokens kept in the tokens file.
 * The listing, adding and revoking handlers go through `off_thread`, which runs the file work on
 * the state's blocking pool, while `whoami` answers in place from the caller in its context. When
 * a registry is installed, its path decides which file is edited, and a successful add or revoke
 * reloads it so that the change counts at once. Failures come back as API errors.
 */
#include "http/token_routes.hpp"

#include <fmt/core.h>

#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/text.hpp"
#include "http/auth.hpp"
#include "http/server_state.hpp"
#include "http/user_tokens.hpp"

namespace qvz::token_routes {

namespace asio = boost::asio;

namespace {

// `Local` leaves the switch and shares the final return with values outside the enumerators, so
// each path gives a name.
std::string_view role_name(http::CallerRole role) {
    switch (role) {
        case http::CallerRole::Operator: return "operator";
        case http::CallerRole::User: return "user";
        case http::CallerRole::Local: break;
    }
    return "local";
}

// The form a token takes in answers: a short prefix of its hash instead of the full digest, and a
// null `last_used_at` until a use is known.
json::Value entry_json(const user_tokens::Entry& e) {
    json::Value v = json::Value::object();
    v.set("user_id", e.user_id);
    v.set("hash_prefix", e.token_sha256.substr(0, user_tokens::kShortHash));
    v.set("created_at", e.created_at);
    v.set("last_used_at", e.last_used_at ? json::Value(*e.last_used_at) : json::Value());
    return v;
}

// The installed registry's own path comes first, so that edits land in the file that tokens are
// checked against.
std::filesystem::path tokens_path() {
    if (auto registry = auth::installed_user_tokens()) return registry->path();
    return user_tokens::default_path();
}

// A missing key and a value that is not a string both give nullopt, so `{"user_id": 7}` is treated
// like a body without `user_id`.
std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get_string();
}

http::Response list_tokens() {
    std::vector<user_tokens::Entry> entries;
    if (auto registry = auth::installed_user_tokens()) {
        // The registry's list also carries use times that have not reached the file yet; reading
        // the file directly would miss them.
        entries = registry->entries();
    } else {
        auto read = user_tokens::read_file(tokens_path());
        if (!read) return http::api_error(http::Status::internal_server_error, "tokens_unreadable", read.error());
        entries = std::move(*read);
    }
    json::Value list = json::Value::array();
    for (const auto& e : entries) list.push_back(entry_json(e));
    json::Value body = json::Value::object();
    body.set("tokens", std::move(list));
    return http::json_response(http::Status::ok, body);
}

http::Response add_token(const json::Value& body) {
    auto user = string_member(body, "user_id");
    if (!user) return http::api_error(http::Status::bad_request, "invalid_user", "请提供 user_id（令牌所属用户）");
    // `user_tokens::add` makes the same check, but a refusal from there would be answered below as
    // a 500; checking first makes a bad name a 400.
    if (auto checked = user_tokens::checked_user_id(*user); !checked)
        return http::api_error(http::Status::bad_request, "invalid_user", checked.error());
    auto added = user_tokens::add(tokens_path(), *user, datetime::format_rfc3339(datetime::now_utc()));
    if (!added) return http::api_error(http::Status::internal_server_error, "tokens_unwritable", added.error());
    // Without this the registry could go on with its old list until its next periodic check, and
    // the new token would be refused meanwhile.
    if (auto registry = auth::installed_user_tokens()) registry->reload();
    json::Value v = entry_json(added->entry);
    // The one answer that carries the token: it is not kept anywhere.
    v.set("token", added->token);
    return http::json_response(http::Status::ok, v);
}

http::Response revoke_token(const json::Value& body) {
    auto selector = string_member(body, "user_id");
    // `hash_prefix` is read only when `user_id` is not a string. A blank `user_id` still counts as
    // given and ends in the 400 below. Whichever key supplies it, the selector is tried as a user
    // name first and as a hash prefix second.
    if (!selector) selector = string_member(body, "hash_prefix");
    if (!selector || text::trim(*selector).empty())
        return http::api_error(http::Status::bad_request, "invalid_selector", "请提供 user_id 或 hash_prefix");
    auto removed = user_tokens::revoke(tokens_path(), *selector);
    if (!removed) return http::api_error(http::Status::not_found, "token_not_found", removed.error());
    if (auto registry = auth::installed_user_tokens()) registry->reload();
    json::Value list = json::Value::array();
    for (const auto& e : *removed) list.push_back(entry_json(e));
    json::Value v = json::Value::object();
    v.set("revoked", std::move(list));
    return http::json_response(http::Status::ok, v);
}

// The tokens file is small, but its lock may be held by the CLI: the work
// runs off the I/O threads.
template <typename F>
asio::awaitable<http::Response> off_thread(const std::shared_ptr<server_state::ServerState>& state, F fn) {
    // `state` is a reference into the caller's context, which must live until this coroutine
    // starts. Without a pool the work runs inline on the calling thread.
    if (!state || !state->blocking_pool) co_return fn();
    // An own reference keeps the pool alive while the coroutine is suspended.
    std::shared_ptr<blocking::Pool> pool = state->blocking_pool;
    std::string name = "tokens";
    auto ran = co_await blocking::run(*pool, std::move(name), std::move(fn));
    if (!ran) co_return http::api_error(http::Status::internal_server_error, "internal_error", ran.error().message);
    co_return std::move(*ran);
}

asio::awaitable<http::Response> whoami(http::ApiContext& ctx) {
    const http::Caller& caller = ctx.input.caller;
    json::Value v = json::Value::object();
    v.set("role", std::string(role_name(caller.role)));
    v.set("user_id", caller.role == http::CallerRole::User ? json::Value(caller.user_id) : json::Value());
    v.set("token_mode", ctx.token_mode);
    co_return http::json_response(http::Status::ok, v);
}

}  // namespace

// The names must match those in the route table, or the routes answer 501. The handlers do no role
// check of their own and rely on the table's `Admin` rule.
void register_token_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_whoami", whoami);
    registry.add("v1_api::handle_tokens_list",
                 [](http::ApiContext& ctx) { return off_thread(ctx.state, [] { return list_tokens(); }); });
    registry.add("v1_api::handle_tokens_add", [](http::ApiContext& ctx) {
        // The body is captured by value because the work runs later on a pool thread.
        return off_thread(ctx.state, [body = ctx.input.json] { return add_token(body); });
    });
    registry.add("v1_api::handle_tokens_revoke", [](http::ApiContext& ctx) {
        return off_thread(ctx.state, [body = ctx.input.json] { return revoke_token(body); });
    });
}

}  // namespace qvz::token_routes
