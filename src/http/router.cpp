/*
 * Matches requests to routes and runs each one through a fixed chain of layers. Once the routes
 * are added, handle resolves path and method, waits for a slot of that endpoint, and runs inner as
 * a separate coroutine raced against a timer. inner answers preflights, applies the guard and the
 * token gate, and puts the CORS headers on whatever endpoint returns. endpoint produces the 404 or
 * 405, or extracts the input and calls the handler.
 */
#include "http/router.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "http/semaphore.hpp"
#include "base/request_activity.hpp"
#include "base/text.hpp"

namespace qvz::http {

namespace asio = boost::asio;

struct Router::MethodRoute {
    RouteSpec route_spec;
    Handler handler;
    std::shared_ptr<AsyncSemaphore> slots;
};

// The methods registered under one path text. They share protected_route, and requests with an
// unregistered method queue on wrong_method_slots instead of a route's slots.
struct Router::Entry {
    std::string path;
    std::vector<std::string> segments;  // for patterns only
    bool is_pattern = false;
    bool protected_route = false;
    std::vector<MethodRoute> methods;
    std::shared_ptr<AsyncSemaphore> wrong_method_slots;
};

// What resolve found. slots is set for every kind, so handle can wait on it unconditionally; route
// is set only for Route, entry also for WrongMethod. The pointers borrow from the router: a later
// add to the same path could move its methods and leave route dangling.
struct Router::Resolved {
    enum class Kind { NotFound, WrongMethod, Route } kind = Kind::NotFound;
    bool protected_route = false;
    const Entry* entry = nullptr;
    const MethodRoute* route = nullptr;
    std::map<std::string, std::string> raw_params;
    AsyncSemaphore* slots = nullptr;
};

namespace {

// "/a/b" gives "a" and "b"; "/" gives one empty segment, and "/a/" gives "a" and an empty one, so
// a trailing slash changes the segment count. The views borrow from path.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// "{}" is too short and counts as literal text, as a parameter needs a name.
bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

void add_header_value(Response& res, boost::beast::http::field f, std::string_view value) {
    auto it = res.find(f);
    if (it == res.end()) {
        res.set(f, boost::beast::string_view(value.data(), value.size()));
        return;
    }
    std::string joined(it->value());
    if (!joined.empty()) joined += ", ";
    joined += value;
    res.set(f, joined);
}

Response internal_error(std::string_view route, std::string_view what) {
    std::string line = fmt::format("[{}] handler panic: {}\n", route.empty() ? "http" : route, what);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return api_error(Status::internal_server_error, "internal_error", fmt::format("服务内部错误: {}", what));
}

}  // namespace

Router::Router(RouterSettings settings)
    : settings_(std::move(settings)),
      not_found_slots_(std::make_shared<AsyncSemaphore>(settings_.concurrency)),
      protected_not_found_slots_(std::make_shared<AsyncSemaphore>(settings_.concurrency)) {}

Router::~Router() = default;

// Registers one method of a path and throws std::logic_error on a bad path, a repeated method or
// mixed protection. Paths are grouped by exact text: "/a/{x}" and "/a/{y}" become two entries, and
// resolve then picks the first for a matching request, whatever its method.
void Router::add(RouteSpec route_spec, Handler handler) {
    if (route_spec.path.empty() || route_spec.path.front() != '/') throw std::logic_error("route path must start with '/': " + route_spec.path);
    Entry* entry = nullptr;
    bool pattern = false;
    auto segs = split_segments(route_spec.path);
    for (auto s : segs) pattern = pattern || is_param(s);
    if (auto it = static_paths_.find(route_spec.path); it != static_paths_.end()) entry = it->second;
    for (Entry* e : pattern_paths_)
        if (e->path == route_spec.path) entry = e;
    if (!entry) {
        auto owned = std::make_unique<Entry>();
        owned->path = route_spec.path;
        owned->is_pattern = pattern;
        for (auto s : segs) owned->segments.emplace_back(s);
        owned->protected_route = route_spec.protected_route;
        owned->wrong_method_slots = std::make_shared<AsyncSemaphore>(settings_.concurrency);
        // The lookup tables keep this raw pointer; the entry lives on the heap, so growth of
        // entries_ does not move it.
        entry = owned.get();
        entries_.push_back(std::move(owned));
        if (pattern)
            pattern_paths_.push_back(entry);
        else
            static_paths_.emplace(entry->path, entry);
    }
    if (entry->protected_route != route_spec.protected_route)
        throw std::logic_error("route path both protected and open: " + route_spec.path);
    for (const auto& m : entry->methods)
        if (m.route_spec.method == route_spec.method) throw std::logic_error("route registered twice: " + route_spec.path);
    auto slots = std::make_shared<AsyncSemaphore>(settings_.concurrency);
    entry->methods.push_back(MethodRoute{std::move(route_spec), std::move(handler), std::move(slots)});
}

void Router::add_protected_prefix(std::string prefix) { protected_prefixes_.push_back(std::move(prefix)); }

// Lists the methods in order of registration: GET followed by POST gives "GET,HEAD,POST". An
// unknown path gives an empty string.
std::string Router::allowed_methods(std::string_view path) const {
    Request probe = make_request(Verb::get, path);
    Resolved r = resolve(probe);
    if (!r.entry) return {};
    std::string allow;
    for (const auto& m : r.entry->methods) {
        if (!allow.empty()) allow += ',';
        allow += std::string(to_string(m.route_spec.method));
        if (m.route_spec.method == Verb::get) allow += ",HEAD";
    }
    return allow;
}

// Chooses the path first and the method second. An exact static path wins over patterns, and among
// patterns the one added first wins, so a wrong method there does not make the search go on to
// another entry.
Router::Resolved Router::resolve(const Request& req) const {
    Resolved r;
    std::string_view path = req.path();
    const Entry* entry = nullptr;
    if (auto it = static_paths_.find(std::string(path)); it != static_paths_.end()) {
        entry = it->second;
    } else {
        // For the pattern "/a/{id}", "/a/7" gives id = "7", while "/a/" has the same two segments
        // but fails on the empty one.
        auto segs = split_segments(path);
        for (const Entry* e : pattern_paths_) {
            if (e->segments.size() != segs.size()) continue;
            std::map<std::string, std::string> params;
            bool ok = true;
            for (size_t i = 0; i < segs.size() && ok; ++i) {
                const std::string& want = e->segments[i];
                if (is_param(want)) {
                    if (segs[i].empty()) ok = false;
                    else params[want.substr(1, want.size() - 2)] = std::string(segs[i]);
                } else {
                    ok = want == segs[i];
                }
            }
            if (ok) {
                entry = e;
                r.raw_params = std::move(params);
                break;
            }
        }
    }
    if (!entry) {
        r.kind = Resolved::Kind::NotFound;
        // An unknown path under a protected prefix still has to pass the token gate before its
        // 404. The prefix "/p" covers "/p" and "/p/x" but not "/px", as the next character must be
        // '/'.
        for (const auto& p : protected_prefixes_)
            if (path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/'))
                r.protected_route = true;
        r.slots = r.protected_route ? protected_not_found_slots_.get() : not_found_slots_.get();
        return r;
    }
    r.entry = entry;
    r.protected_route = entry->protected_route;
    Verb m = req.method();
    for (const auto& mr : entry->methods) {
        // HEAD runs on the GET route and shares its slots; handle drops the body afterwards.
        if (mr.route_spec.method == m || (m == Verb::head && mr.route_spec.method == Verb::get)) {
            r.kind = Resolved::Kind::Route;
            r.route = &mr;
            r.slots = mr.slots.get();
            return r;
        }
    }
    r.kind = Resolved::Kind::WrongMethod;
    r.slots = entry->wrong_method_slots.get();
    return r;
}

asio::awaitable<Response> Router::handle(const std::shared_ptr<const Request>& req) const {
    // In flight from arrival, while it waits for a slot too.
    request_activity::Scope in_flight;
    // Resolution has no effects, so doing it before the layers changes none
    // of their order; it tells which endpoint's slots to wait for.
    auto resolved = std::make_shared<Resolved>(resolve(*req));
    std::shared_ptr<AsyncSemaphore> slots = resolved->slots->shared_from_this();
    AsyncSemaphore::Permit permit = co_await slots->acquire();

    auto ex = co_await asio::this_coro::executor;
    // The time-out starts once the slot is granted, so time spent queueing does not count.
    auto timer = std::make_shared<asio::steady_timer>(ex, settings_.timeout);
    auto result = std::make_shared<std::optional<Response>>();
    std::string route_name = resolved->route ? resolved->route->route_spec.name : std::string{};
    // At the time-out the inner work is cancelled: its awaited blocking
    // task sees its stop flag raised and ends at its next check, and the
    // inner steps start nothing further.
    auto stop = std::make_shared<asio::cancellation_signal>();
    // The lambda holds req and resolved by shared pointer, because inner takes Resolved by
    // reference and may still be running after handle has returned. The router is held by plain
    // this and must outlive that work.
    asio::co_spawn(
        ex,
        [this, req, resolved]() -> asio::awaitable<Response> {
            // The work may outlive a timed-out answer until it sees its stop.
            request_activity::Scope working;
            co_return co_await inner(req, *resolved);
        },
        asio::bind_cancellation_slot(stop->slot(), [timer, result, route_name, stop](std::exception_ptr e, Response res) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    *result = internal_error(route_name, ex.what());
                } catch (...) {
                    *result = internal_error(route_name, "unknown exception");
                }
            } else {
                *result = std::move(res);
            }
            // Wakes the wait below early; the aborted wait reports an error code, and the loop
            // then finds the result.
            timer->cancel();
        }));
    while (!*result) {
        // The connection gave the request up (its client went away). Asked
        // before each wait: a wait begun after the cancel would throw
        // instead of stopping the inner work.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // expired
    }
    // The result decides, not the way the loop ended: an answer that arrived just as the timer
    // expired is still sent.
    if (!*result) {
        stop->emit(asio::cancellation_type::terminal);
        co_return empty_response(Status::gateway_timeout);
    }
    Response res = std::move(**result);
    if (req->method() == Verb::head) {
        // Keep the length the GET answer would have; the connection sends
        // the head alone.
        res.content_length(res.body().size());
        res.body().clear();
    }
    co_return res;
}

// Runs the layers in order: preflight, guard, token gate, endpoint, access note, CORS headers. A
// refusal only replaces the endpoint step, so it gets the headers as well.
asio::awaitable<Response> Router::inner(std::shared_ptr<const Request> req, const Resolved& r) const {
    namespace field = boost::beast::http;
    std::optional<std::string_view> origin = req->header("Origin");
    bool echo = origin && settings_.origin_allowed && settings_.origin_allowed(*origin);

    // A preflight is answered on any path, before guard and token gate, so an OPTIONS handler
    // would not be reached.
    if (req->method() == Verb::options) {
        Response res = empty_response(Status::ok);
        if (echo) res.set(field::field::access_control_allow_origin, std::string(*origin));
        res.set(field::field::vary, std::string(kCorsVary));
        res.set(field::field::access_control_allow_methods, std::string(kCorsAllowMethods));
        res.set(field::field::access_control_allow_headers, std::string(kCorsAllowHeaders));
        co_return res;
    }

    Response res;
    std::optional<Response> refused;
    Caller caller;
    // A guard refusal skips the token gate, and caller then stays Local, which also keeps
    // access_note from running.
    if (settings_.guard) refused = settings_.guard(*req);
    if (!refused && r.protected_route && settings_.token_gate) {
        auto who = settings_.token_gate(*req);
        if (who)
            caller = std::move(*who);
        else
            refused = std::move(who.error());
    }
    if (refused)
        res = std::move(*refused);
    else
        res = co_await endpoint(*req, r, caller);
    if (caller.role != CallerRole::Local && settings_.access_note) settings_.access_note(*req, caller, res);

    add_header_value(res, field::field::vary, kCorsVary);
    if (echo) res.set(field::field::access_control_allow_origin, std::string(*origin));
    co_return res;
}

asio::awaitable<Response> Router::endpoint(const Request& req, const Resolved& r, const Caller& caller) const {
    switch (r.kind) {
    case Resolved::Kind::NotFound:
        co_return empty_response(Status::not_found);
    case Resolved::Kind::WrongMethod: {
        Response res = empty_response(Status::method_not_allowed);
        // The entry's own text resolves back to the entry: "{id}" is a non-empty segment, so a
        // pattern matches itself.
        res.set(boost::beast::http::field::allow, allowed_methods(r.entry->path));
        co_return res;
    }
    case Resolved::Kind::Route:
        break;
    }
    const MethodRoute& route = *r.route;
    const RouteSpec& route_spec = route.route_spec;
    // A route that reads no JSON could still be reached by a cross-site form
    // post; with an Origin present, only a JSON-typed body may change state.
    if ((route_spec.method == Verb::post || route_spec.method == Verb::delete_) &&
        (route_spec.input == InputKind::None || route_spec.input == InputKind::RawBody) && !req.msg.body().empty() &&
        req.header("Origin")) {
        auto ct = req.header("Content-Type");
        if (!ct || !is_json_content_type(*ct))
            co_return text_response(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    }
    auto input = extract(req, route_spec.input, route_spec.record);
    if (!input) co_return std::move(input.error());
    for (auto& [name, raw] : r.raw_params) {
        // Decoded only after the path was split, so "b%2Fc" stays one parameter, "b/c". A '+' is
        // kept.
        std::string decoded = percent_decode(raw, false);
        if (!text::is_valid_utf8(decoded))
            co_return text_response(Status::bad_request, "Invalid URL: Cannot parse path segment as UTF-8");
        input->params[name] = std::move(decoded);
    }
    input->caller = caller;
    // Comes after the params and the caller are filled in, so the hook sees both; a refusal ends
    // the request before the handler.
    if (caller.role != CallerRole::Local && settings_.bind_caller)
        if (auto refusal = settings_.bind_caller(route_spec, *input)) co_return std::move(*refusal);
    co_return co_await route.handler(req, *input);
}

}  // namespace qvz::http
