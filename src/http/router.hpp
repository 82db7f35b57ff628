#pragma once
// The router: routing is data, a table of method + path pattern → handler,
// wrapped per endpoint in the middleware chain. One request passes, outermost
// first:
//
//   1. path match (exact; `{name}` is one non-empty segment; a protected
//      prefix catches every unknown path at or below it), else the
//      unknown-path answer 404;
//   2. method match (a GET route also serves HEAD), else 405 with `Allow`;
//   3. concurrency limit: one of `concurrency` slots of this endpoint (each
//      method route, each path's wrong-method answer, the unknown-path
//      answer), waited for without a time limit;
//   4. time-out: the inner steps must produce a response within `timeout`,
//      else 504 with an empty body and no CORS headers; the inner work is
//      then cancelled (its blocking task's stop flag goes up, see
//      blocking.hpp), as it is when the caller of `handle` is cancelled;
//   5. CORS: every OPTIONS is a preflight answered here (200, empty);
//      otherwise `Vary` and, for an allowed origin, the echoed
//      `Access-Control-Allow-Origin` are added to the response;
//   6. the guard (host and origin refusals), when set;
//   7. the token gate, on protected routes and prefixes only: it answers in
//      the request's place or names its caller;
//   8. the 404/405 answer, or: input extraction (refusals of extract.hpp, and
//      the content-type rule for body-less and raw-body POST/DELETE routes),
//      the caller binding (a user token's caller may name only itself), then
//      the handler. A handler that throws answers 500 `ApiError`.
//   9. the access note, for requests with a caller other than `Local`.
//
// HEAD answers carry the GET handler's status and headers; the connection
// sends no body.
//
// Threading: routes are added before the router is shared; `handle` may then
// run concurrently from any number of connections. Each call must run on an
// executor that serialises the connection (a strand): the time-out relies on
// it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/extract.hpp"
#include "http/message.hpp"

namespace qvz::http {

using Handler = std::function<boost::asio::awaitable<Response>(const Request&, RouteInput&)>;
// A check that either lets the request on (nullopt) or answers in its place.
using Gate = std::function<std::optional<Response>(const Request&)>;
// The token gate: the caller a request acts as, or the answer in its place.
using CallerGate = std::function<std::expected<Caller, Response>(const Request&)>;

class AsyncSemaphore;
struct RouteSpec;

struct RouterSettings {
    size_t concurrency = 100;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(120);
    // CORS: whether an `Origin` value may be echoed. Unset: none may.
    std::function<bool(std::string_view origin)> origin_allowed;
    // Step 6, for every request that is not a preflight.
    Gate guard;
    // Step 7, for protected routes.
    CallerGate token_gate;
    // Step 8, after the input is extracted, for callers other than `Local`:
    // may refuse, or complete the input (the caller's own user id).
    std::function<std::optional<Response>(const RouteSpec&, RouteInput&)> bind_caller;
    // Step 9: one note per answered request with a caller.
    std::function<void(const Request&, const Caller&, const Response&)> access_note;
};

struct RouteSpec {
    Verb method = Verb::get;
    std::string path;  // "/a/b" or "/assets/{filename}"
    InputKind input = InputKind::None;
    std::string record;  // record noun for the 422 text, e.g. "struct EncodeRequest"
    bool protected_route = false;
    std::string name;  // logged when the handler throws
};

class Router {
public:
    explicit Router(RouterSettings settings);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Adds a route. A second method on a known path joins that path; the
    // same method twice on one path, or a path that is protected for one
    // method and open for another, is a programming error: it throws
    // std::logic_error while the router is built.
    void add(RouteSpec route_spec, Handler handler);
    // Paths equal to `prefix`, `prefix` + "/" or below it that no route
    // takes get the 404 answer behind the token gate.
    void add_protected_prefix(std::string prefix);

    // Runs the whole chain for one request; the caller keeps `req` (the
    // pointer itself) alive until the call completes.
    boost::asio::awaitable<Response> handle(const std::shared_ptr<const Request>& req) const;

    // Methods served on a path ("GET,HEAD,DELETE"), or empty for unknown
    // paths; for diagnostics and tests.
    std::string allowed_methods(std::string_view path) const;

private:
    struct MethodRoute;
    struct Entry;
    struct Resolved;
    Resolved resolve(const Request& req) const;
    boost::asio::awaitable<Response> inner(std::shared_ptr<const Request> req, const Resolved& r) const;
    boost::asio::awaitable<Response> endpoint(const Request& req, const Resolved& r, const Caller& caller) const;

    RouterSettings settings_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::unordered_map<std::string, Entry*> static_paths_;
    std::vector<Entry*> pattern_paths_;
    std::vector<std::string> protected_prefixes_;
    std::shared_ptr<AsyncSemaphore> not_found_slots_;
    std::shared_ptr<AsyncSemaphore> protected_not_found_slots_;
};

// CORS constants (one record shared by all routes).
inline constexpr std::string_view kCorsAllowMethods = "GET,POST,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "content-type,authorization";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace qvz::http
