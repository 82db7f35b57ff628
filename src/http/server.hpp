#pragma once
// The HTTP application of the server: the top-level route table (API routes
// behind the token middleware, the health check and dashboard files open),
// the security checks every request passes, the health, project and
// tool-detection endpoints, and the serving loop that the start-up runs.
//
// Security checks (`security_guard`, before any handler; preflights exempt):
//   - without a token configured, a `Host` other than 127.0.0.1, localhost
//     or [::1] (port optional) is refused: 403 `forbidden_host` (stops DNS
//     rebinding); a request without `Host` passes;
//   - an `Origin` that the CORS rule does not allow is refused: 403
//     `forbidden_origin`; requests without `Origin` pass.
//
// Handlers of other subsystems arrive through `http::HandlerRegistry` (see
// http/registry.hpp) under the names of `top_level_routes()` and
// `v1_api::routes()`; missing ones answer 501.
//
// Threading: `build_router` runs once before serving; the router and every
// handler here may then run concurrently. The health check never waits on a
// lock; the project and tool endpoints read files inline and take no lock.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/registry.hpp"
#include "http/router.hpp"
#include "base/json.hpp"
#include "http/server_state.hpp"

namespace qvz::server {

// The desktop webview shell's own page origins: "<scheme>://..." and
// "http(s)://<host>...". The desktop must serve its page from these.
inline constexpr std::string_view kWebviewScheme = "qvz";
inline constexpr std::string_view kWebviewHost = "qvz.localhost";

// CORS origin rule: visible ASCII, and one of the prefixes
// "http://localhost:", "http://127.0.0.1:", "https://localhost:", or the
// webview's origins.
bool is_allowed_origin(std::string_view origin);
// Host header rule of the guard.
bool is_allowed_host(std::string_view host);

// The token middleware: the caller, or the 401 `ApiError`.
std::expected<http::Caller, http::Response> require_api_token(const http::Request& req);
// Host and Origin refusals (see above); nullopt to pass.
std::optional<http::Response> security_guard(const http::Request& req);

struct TopRoute {
    http::Verb method;
    std::string_view path;
    std::string_view handler;
    http::InputKind input;
    std::string_view record;
    bool protected_route;
};
// The top-level table in registration order (the `/v1` mount is separate).
std::span<const TopRoute> top_level_routes();

// Adds the handlers of this module (health, project info, project list,
// tool detection) to a registry; `build_router` does it for names not
// already present.
void register_server_routes(http::HandlerRegistry& registry);

// Builds the whole application: the router with every route and layer.
// Reads the token-mode flag once. Names in `registry` that no table knows
// are reported on standard error.
std::shared_ptr<http::Router> build_router(const std::shared_ptr<server_state::ServerState>& state,
                                           const http::HandlerRegistry& registry);

// --- Endpoints ---------------------------------------------------------

// What one health request found; never waited for.
// A wait on the store lock this long is far beyond any real hold (those
// last milliseconds): the server is stuck rather than busy.
inline constexpr std::chrono::seconds kStuckLockWait{10};

struct HealthFacts {
    bool ready = false;         // start-up indexing has ended
    bool store_loading = false;  // the start-up still prepares the store
    int64_t elapsed_seconds = 0;  // since `started_at`, may be negative
    bool lock_busy = false;
    // The store lock's oldest wait now and its longest wait so far; a wait
    // of `kStuckLockWait` or more makes the status "degraded".
    uint64_t lock_wait_ms = 0;
    uint64_t lock_wait_ms_max = 0;
    std::optional<server_state::CodeIndexCounts> code_counts;
    uint64_t total_memories = 0;
    bool llm_configured = false;
};

// Who asks GET /health, which stays open in token mode: there its answer
// holds only what the caller may read elsewhere. `Local` outside token mode;
// `Tenant` with the valid token (the code index and the served folder, both
// open to every token holder); `Anonymous` without it (what finds a live
// server: the keys the desktop's supervisor and the page read, and the
// version). Neither of the last two carries the store's count or its data
// folder, which belong to every tenant.
enum class HealthAudience { Local, Tenant, Anonymous };

// The audience of a health request: `token_mode` as the router read it,
// `authorization` the request's first Authorization header.
HealthAudience health_audience(bool token_mode, std::optional<std::string_view> authorization);

// GET /health: tries the code-search lock (after indexing) and the store's
// read side once each, never waits for either; the store statistics run on
// the blocking pool, and only for the `Local` audience.
boost::asio::awaitable<json::Value> health(std::shared_ptr<server_state::ServerState> state,
                                           HealthAudience audience = HealthAudience::Local);
// The body: keys status, service, version, uptime_seconds, indexing,
// memory, src_dir, data_dir, llm_configured, lock_busy, in this order, for
// `Local`; `Tenant` leaves out memory, data_dir and llm_configured;
// `Anonymous` keeps status, service, version, uptime_seconds and lock_busy.
json::Value health_response(const server_state::ServerState& state, const HealthFacts& facts,
                            HealthAudience audience = HealthAudience::Local);

// GET /api/project/info body.
json::Value project_info(std::string_view src_dir);
// GET /api/projects/list body.
json::Value projects_list();

// Folders scanned for shortcut files: `platform::tool_scan_folders()`, which
// the desktop's agent detection reads too.
std::vector<std::filesystem::path> tool_scan_folders();
// GET /api/tools/detect body for these folders: one unconfirmed candidate
// per `.desktop` file (ASCII case-insensitive extension), named by its
// trimmed file stem, first spelling wins among names equal without regard
// to ASCII case, sorted by lower-case form.
json::Value detect_tools(std::span<const std::filesystem::path> folders);

// --- Serving ----------------------------------------------------------

struct ServeOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 3099;
    size_t io_threads = 0;  // 0: min(4, logical processors), at least 2
};

// Binds host:port, serves the application built from `state` and
// `registry` on an io_context with a few threads, and returns after SIGINT,
// SIGTERM or SIGHUP (graceful: the listener closes, requests in progress
// get their answers, at most 5 s), or an error when binding fails.
// `on_bound` receives the bound port before serving starts.
Result<void> serve(const std::shared_ptr<server_state::ServerState>& state, const http::HandlerRegistry& registry,
                   const ServeOptions& options, const std::function<void(uint16_t)>& on_bound = {});

}  // namespace qvz::server
