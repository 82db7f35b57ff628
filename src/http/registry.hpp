#pragma once
// Handlers supplied by the subsystems, keyed by route name, so that the
// route tables (top level and `/v1`) are written once and never edited when
// a subsystem lands: a subsystem offers `register_<name>_routes(
// http::HandlerRegistry&)`, the start-up calls each of them and then builds
// the router from the filled registry. A route whose name has no handler
// answers 501 {"error":"not_implemented","message":…}.
//
// Route names are the handler names of the route tables, e.g.
// "server::handle_mcp_post", "get_llm_config_handler",
// "v1_api::handle_memories_stats" (see `v1_api::routes()` and
// `server::top_level_routes()`). A name that no table knows is reported
// once, at router build time, on standard error.
//
// Handlers receive the request, the input the frame extracted for the
// route's input kind, the shared state, and the token-mode flag read once
// when the router was built. Token rules "admin" are enforced by the frame
// before the handler runs; "scope", "write scope" and "no path" are the
// handler's (see `v1_api::check_scope`).
//
// Threading: fill the registry before building the router; it is then read
// only. Handlers run concurrently on the I/O threads and must not block:
// store work goes to `state->blocking_pool`.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/extract.hpp"
#include "http/message.hpp"

namespace qvz::server_state {
struct ServerState;
}

namespace qvz::http {

struct ApiContext {
    const Request& request;
    RouteInput& input;
    const std::shared_ptr<server_state::ServerState>& state;
    bool token_mode;
    // Whether an operator-only route must answer 403 `admin_only`: in token
    // mode everyone but the holder of the operator's token is refused.
    bool admin_refused() const { return token_mode && input.caller.role != CallerRole::Operator; }
};

using ApiHandler = std::function<boost::asio::awaitable<Response>(ApiContext&)>;

class HandlerRegistry {
public:
    // Adds or replaces the handler of a route name.
    void add(std::string name, ApiHandler handler) { handlers_[std::move(name)] = std::move(handler); }
    const ApiHandler* find(std::string_view name) const {
        auto it = handlers_.find(name);
        return it == handlers_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : handlers_) out.push_back(k);
        return out;
    }

private:
    std::map<std::string, ApiHandler, std::less<>> handlers_;
};

// The answer of a route whose subsystem is not built.
Response not_implemented(std::string_view route_name);

}  // namespace qvz::http
