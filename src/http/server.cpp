/*
 * Joins a table of top-level routes with handlers from a registry into one router, and drives that
 * router on a small pool of I/O threads until a signal ends it. The host, origin, token and user
 * checks are handed over as router settings, so the router's chain calls them, not the handlers. A
 * top-level handler runs through `run_top`, which builds its context. A health request first
 * gathers facts with momentary lock probes, and a separate step then shapes them by audience. The
 * server state travels by shared pointer, and `serve` builds the complete router before it starts
 * accepting.
 */
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/async_lock.hpp"
#include "http/auth.hpp"
#include "store/data_dir.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "http/connection.hpp"
#include "platform/paths.hpp"
#include "store/project_id.hpp"
#include "http/server_state.hpp"
#include "base/text.hpp"
#include "http/token_routes.hpp"
#include "http/v1_api.hpp"
#include "base/version.hpp"

namespace qvz::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::InputKind;
using http::Verb;

namespace {

// clang-format off
constexpr std::array<TopRoute, 23> kTopRoutes{{
    // Protected group (behind the token middleware), `/v1` mounted after /mcp.
    {Verb::post, "/mcp", "server::handle_mcp_post", InputKind::RawBody, {}, true},
    {Verb::get, "/api/config", "get_llm_config_handler", InputKind::None, {}, true},
    {Verb::post, "/api/config/llm", "set_llm_config_handler", InputKind::JsonValue, {}, true},
    {Verb::post, "/api/config/rerank", "server::set_rerank_handler", InputKind::JsonValue, {}, true},
    {Verb::get, "/api/project/info", "server::handle_project_info", InputKind::None, {}, true},
    {Verb::get, "/api/projects/list", "server::handle_projects_list", InputKind::None, {}, true},
    {Verb::get, "/api/embedder/status", "server::embedder_status_handler", InputKind::None, {}, true},
    {Verb::post, "/api/embedder/download", "server::download_embedder_handler", InputKind::JsonRecord, "struct EmbedderDownloadRequest", true},
    {Verb::post, "/api/embedder/apply", "server::apply_embedder_handler", InputKind::JsonRecord, "struct EmbedderApplyRequest", true},
    {Verb::post, "/api/embedder/test", "server::test_embedder_handler", InputKind::JsonRecord, "struct EmbedderTestRequest", true},
    {Verb::get, "/api/tools/detect", "server::handle_tools_detect", InputKind::None, {}, true},
    // Open group.
    {Verb::get, "/health", "server::handle_health", InputKind::None, {}, false},
    {Verb::get, "/dashboard", "server::serve_dashboard_html", InputKind::None, {}, false},
    {Verb::get, "/dashboard/", "server::serve_dashboard_html", InputKind::None, {}, false},
    {Verb::get, "/", "server::redirect_to_dashboard", InputKind::None, {}, false},
    {Verb::get, "/app.js", "server::serve_app_js", InputKind::None, {}, false},
    {Verb::get, "/app.css", "server::serve_app_css", InputKind::None, {}, false},
    {Verb::get, "/colors_and_type.css", "server::serve_colors_and_type_css", InputKind::None, {}, false},
    {Verb::get, "/components.css", "server::serve_components_css", InputKind::None, {}, false},
    {Verb::get, "/assets/logo/{filename}", "server::serve_logo_asset", InputKind::None, {}, false},
    {Verb::get, "/assets/icons/{filename}", "server::serve_icon_asset", InputKind::None, {}, false},
    {Verb::get, "/favicon.svg", "server::serve_favicon_svg", InputKind::None, {}, false},
    {Verb::get, "/favicon.ico", "server::serve_favicon_ico", InputKind::None, {}, false},
}};
// clang-format on
// A short initialiser list would leave empty rows at the end.
static_assert(kTopRoutes.back().path == "/favicon.ico");

constexpr std::string_view kForbiddenHost = "请求的 Host 不是本机地址，已拒绝（防止 DNS 重绑定）";
constexpr std::string_view kForbiddenOrigin = "请求来源（Origin）不被允许";
constexpr std::string_view kProjectsListAdminOnly = "项目列表仅限本地可信域";

// Folds only the 26 ASCII letters, by adding 32 ('A' is 65, 'a' is 97), and does not depend on the
// locale. Bytes outside that range, such as those of a UTF-8 letter, must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Port check for `is_allowed_host`: one to five digits, enough for 65535. An empty text fails, so
// a host ending in a bare colon is refused.
bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A coroutine that waits for nothing; it lets handlers which compute their body at once return the
// awaitable the registry expects. The body is taken by value so that it lives in the coroutine
// frame.
boost::asio::awaitable<http::Response> answer_json(json::Value body) {
    co_return http::json_response(http::Status::ok, body);
}

// Joins the two health steps and adds the header. Both parameters are by value, since the
// coroutine may be suspended long after its caller's expressions are gone.
asio::awaitable<http::Response> answer_health(std::shared_ptr<server_state::ServerState> state,
                                              HealthAudience audience) {
    // Copied out first: the next line moves `state` away, and the pool is needed again once the
    // body is ready.
    std::shared_ptr<blocking::Pool> pool = state->blocking_pool;
    json::Value body = co_await health(std::move(state), audience);
    http::Response res = http::json_response(http::Status::ok, body);
    // Blocking tasks running besides this one's own (ended by now): a
    // request given up must not leave its thread busy for long.
    res.set("X-QVZ-Blocking-Busy", std::to_string(pool ? pool->busy() : 0));
    co_return res;
}

// Writes one project as a JSON object with its keys in a fixed order. `projects_list` calls it
// once per entry.
void write_project_entry(json::Writer& w, const data_dir::ProjectListEntry& e) {
    w.begin_object();
    w.key("fingerprint");
    w.string(e.fingerprint);
    w.key("display_name");
    w.string(e.display_name);
    w.key("auto_name");
    w.string(e.auto_name);
    // Without a custom name the key is left out altogether rather than written as null;
    // `project_info` does the same.
    if (e.custom_name) {
        w.key("custom_name");
        w.string(*e.custom_name);
    }
    w.key("canonical_path");
    w.string(e.canonical_path);
    w.key("memory_count");
    w.u64(e.memory_count);
    w.key("first_seen_at");
    w.string(e.first_seen_at);
    w.key("last_seen_at");
    w.string(e.last_seen_at);
    w.key("has_meta");
    w.boolean(e.has_meta);
    w.end_object();
}

}  // namespace

// --- Checks --------------------------------------------------------------

bool is_allowed_origin(std::string_view origin) {
    // Runs before the prefix tests, so a value that fails it is refused however it begins.
    if (!http::is_visible_ascii(origin, false)) return false;
    for (std::string_view p : {"http://localhost:", "http://127.0.0.1:", "https://localhost:"})
        if (origin.starts_with(p)) return true;
    std::string scheme = fmt::format("{}://", kWebviewScheme);
    if (origin.starts_with(scheme)) return true;
    for (std::string_view s : {"https://", "http://"})
        if (origin.starts_with(fmt::format("{}{}", s, kWebviewHost))) return true;
    return false;
}

// Accepts the loopback names only, with or without a port. For "LocalHost:8080" the port "8080"
// passes `all_digits`, the name is cut to "LocalHost" and matches regardless of case. An empty
// host matches nothing and is refused.
bool is_allowed_host(std::string_view host) {
    std::string_view name = host;
    // Bracketed IPv6 must be handled before the search for a colon, since the address itself
    // contains colons. "[::1]:8080" leaves ":8080" after the bracket and passes; "[::1]x" is
    // refused. A bare "::1" falls through to the code below and fails there, as ":1" is not a
    // number.
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
        return name.substr(0, close + 1) == "[::1]";
    }
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        if (!all_digits(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || ascii_ieq(name, "localhost");
}

// The router's token gate. On success the identified caller is moved into the result and the chain
// goes on with it; otherwise the reason given by `auth::identify` becomes the message of a 401
// answer.
std::expected<http::Caller, http::Response> require_api_token(const http::Request& req) {
    auto caller = auth::identify(req.header("Authorization"));
    if (caller) return std::move(*caller);
    return std::unexpected(http::api_error(http::Status::unauthorized, "unauthorized", caller.error()));
}

// Runs after input extraction and before the handler. Callers in any role but `User` pass
// unchanged. For a user, the query is checked before the JSON body, and the first mismatch ends
// the request with 403.
std::optional<http::Response> bind_caller(const http::RouteSpec&, http::RouteInput& input) {
    if (input.caller.role != http::CallerRole::User) return std::nullopt;
    const std::string& user = input.caller.user_id;
    // Every input kind carries the query; a JSON body is checked whole. A
    // raw body is its handler's to read (`/mcp` binds its tool arguments).
    if (!auth::bind_user(input.query, user) || !auth::bind_user(input.json, user))
        return http::api_error(http::Status::forbidden, "user_mismatch", auth::kUserMismatchMessage);
    return std::nullopt;
}

// The router calls this only for callers other than `Local`, so whoever is not the operator is
// logged by user id.
void note_access(const http::Request& req, const http::Caller& caller, const http::Response& res) {
    // The path without its query, and never the Authorization header.
    std::string who = caller.role == http::CallerRole::Operator ? std::string("operator")
                                                                 : fmt::format("user={}", caller.user_id);
    std::string line = fmt::format("[access] {} {} {} {}\n", std::string_view(boost::beast::http::to_string(req.method())), req.path(),
                                   static_cast<unsigned>(res.result_int()), who);
    // The whole line goes out in one call, because requests on several I/O threads may log at the
    // same time and separate writes could interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Guard step of the router, run for requests that are not preflights. The host check applies only
// while no API token is enabled; the origin check applies in both modes. Each check looks at its
// header only when the request carries it, so a client that sends no `Origin` is not refused for
// that.
std::optional<http::Response> security_guard(const http::Request& req) {
    if (!auth::api_token_enabled()) {
        if (auto host = req.header("Host"); host && !is_allowed_host(*host))
            return http::api_error(http::Status::forbidden, "forbidden_host", kForbiddenHost);
    }
    if (auto origin = req.header("Origin"); origin && !is_allowed_origin(*origin))
        return http::api_error(http::Status::forbidden, "forbidden_origin", kForbiddenOrigin);
    return std::nullopt;
}

// The span views a constant table with static lifetime, so it and the names in it stay valid for
// the whole run. Row order matters to `build_router`, which treats row 0 specially.
std::span<const TopRoute> top_level_routes() { return kTopRoutes; }

// --- Health --------------------------------------------------------------

HealthAudience health_audience(bool token_mode, std::optional<std::string_view> authorization) {
    // Without token mode everyone counts as local and the header is not looked at. In token mode
    // an absent or unrecognised token yields `Anonymous` instead of a refusal, because `/health`
    // is an open route and must still answer.
    if (!token_mode) return HealthAudience::Local;
    return auth::identify(authorization) ? HealthAudience::Tenant : HealthAudience::Anonymous;
}

// Collects the facts for `health_response` without ever waiting for a lock: each one is only
// tried, and a failed try is reported as `lock_busy`. The only suspension is the memory count on
// the blocking pool. The shared pointer is held by value so the state outlives that wait.
asio::awaitable<json::Value> health(std::shared_ptr<server_state::ServerState> state, HealthAudience audience) {
    bool ready = state->index_ready->load();
    // Taken from the wall clock, so the difference can be negative if the clock was set back;
    // `health_response` allows for that.
    int64_t elapsed_ms = datetime::to_unix_millis(datetime::now_utc()) - datetime::to_unix_millis(state->started_at);
    HealthFacts facts;
    facts.ready = ready;
    facts.elapsed_seconds = elapsed_ms / 1000;  // truncated toward zero
    if (ready) {
        // The guard belongs to the `if` statement, so the code-search lock is released at its
        // closing brace, well before the `co_await` further down. With no backend or no count
        // function, `code_counts` stays unset and the answer omits both numbers.
        auto& cell = *state->code_search;
        if (fair_lock::Guard g = fair_lock::try_acquire(cell.lock)) {
            if (cell.backend && cell.counts) facts.code_counts = cell.counts(*cell.backend);
        } else {
            facts.lock_busy = true;
        }
    }
    facts.store_loading = state->store_loading->load();
    const sync::WaitReport waits = state->store->lock.wait_report();
    facts.lock_wait_ms = sync::duration_ms(waits.oldest_wait);
    facts.lock_wait_ms_max = sync::duration_ms(waits.longest_wait);
    // Once the oldest waiter has waited this long, the lock is not even probed: `free_now` becomes
    // false through the short circuit and the total comes from the snapshot.
    const bool stuck = waits.oldest_wait >= kStuckLockWait;
    auto snapshot_total = [store = state->store->store]() -> uint64_t {
        // The count the readers see now, without the store's lock: a store
        // that holds memories never reports none because a writer waits.
        return store ? memory_store::current_snapshot(store->cache)->size() : 0;
    };
    // Only a momentary probe on this thread: no side of the store lock is
    // ever held across a wait for the blocking pool, whose threads may all
    // be waiting for that very lock.
    const bool free_now = !stuck && async_lock::try_read(state->store->lock, sync::LockOp::StoreHealth);
    // Three outcomes: a lock that is held or stuck gives the snapshot total; a free lock and a
    // local caller give an exact count from the pool; otherwise no total is gathered, which is
    // harmless for other audiences because their answer has no `memory` section.
    if (!free_now) {
        facts.lock_busy = true;
        facts.total_memories = snapshot_total();
    } else if (audience == HealthAudience::Local && state->store->store && state->blocking_pool) {
        // Counting may reload the memory files: never on an I/O thread. The
        // task takes the read side itself, without waiting, and lets it go
        // before it ends.
        auto cell = state->store;
        // The task captures by value what it needs, since it runs on another thread. The pair it
        // returns is "was busy" and the total.
        auto task = [cell, snapshot_total]() -> std::pair<bool, uint64_t> {
            sync::MeasuredRead held = async_lock::try_read(cell->lock, sync::LockOp::StoreHealth);
            // The earlier probe was released at once, so a writer may have taken the lock before
            // this task ran. The second try can therefore fail, and the snapshot stands in again.
            if (!held) return {true, snapshot_total()};
            return {false, memory_store::count_memories(*cell->store).value_or(0)};
        };
        // Named, not temporaries inside the co_await expression: g++ 12
        // mishandles the lifetime of non-trivial temporaries there.
        std::string name = "health";
        auto counted = co_await blocking::run(*state->blocking_pool, std::move(name), std::move(task));
        // When the pool could not deliver a result, the facts stay as they were and the request is
        // still answered.
        if (counted) {
            // Busy stays busy when the code-search lock was taken above.
            facts.lock_busy = facts.lock_busy || counted->first;
            facts.total_memories = counted->second;
        }
    }
    facts.llm_configured = state->llm_configured->load();
    co_return health_response(*state, facts, audience);
}

// Turns the facts into JSON without taking locks or waiting. Every audience gets status, service,
// version, uptime and `lock_busy`. Tenants also get the indexing section, `src_dir` and the lock
// waits; local callers get those plus the memory total, `data_dir` and `llm_configured`. A new
// field must be placed under the right one of these conditions.
json::Value health_response(const server_state::ServerState& state, const HealthFacts& facts,
                            HealthAudience audience) {
    const bool local = audience == HealthAudience::Local;
    const bool anonymous = audience == HealthAudience::Anonymous;
    const bool degraded =
        facts.lock_wait_ms >= static_cast<uint64_t>(std::chrono::milliseconds(kStuckLockWait).count());
    // The first condition that holds wins, so a stuck lock hides loading, and loading hides
    // readiness. An index that is not ready reads "starting" at 4 elapsed seconds and "indexing"
    // from 5 on.
    std::string_view status = degraded             ? "degraded"
                              : facts.store_loading ? "loading"
                              : facts.ready         ? "running"
                                                    : (facts.elapsed_seconds < 5 ? "starting" : "indexing");
    json::Value v = json::Value::object();
    v.append("status", status);
    v.append("service", kServiceName);
    v.append("version", kVersion);
    // Negative values are cut to 0 before the cast; -3 converted to unsigned would otherwise show
    // as an enormous uptime.
    v.append("uptime_seconds", static_cast<uint64_t>(facts.elapsed_seconds > 0 ? facts.elapsed_seconds : 0));
    if (!anonymous) {
        json::Value indexing = json::Value::object();
        indexing.append("complete", facts.ready);
        if (facts.code_counts) {
            indexing.append("file_count", facts.code_counts->file_count);
            indexing.append("total_chunks", facts.code_counts->total_chunks);
        }
        v.append("indexing", std::move(indexing));
    }
    if (local) {
        json::Value memory = json::Value::object();
        memory.append("total", facts.total_memories);
        v.append("memory", std::move(memory));
    }
    if (!anonymous) v.append("src_dir", state.src_dir);
    if (local) {
        v.append("data_dir", state.data_dir);
        v.append("llm_configured", facts.llm_configured);
    }
    v.append("lock_busy", facts.lock_busy);
    if (!anonymous) {
        v.append("lock_wait_ms", facts.lock_wait_ms);
        v.append("lock_wait_ms_max", facts.lock_wait_ms_max);
    }
    return v;
}

// --- Projects ------------------------------------------------------------

json::Value project_info(std::string_view src_dir) {
    project_id::ProjectFingerprint fp = project_id::project_fingerprint(src_dir);
    auto meta = project_id::load_project_meta(project_id::project_data_dir(src_dir));
    json::Value v = json::Value::object();
    v.append("src_dir", src_dir);
    v.append("canonical_path", fp.canonical_path);
    v.append("fingerprint", fp.fingerprint);
    // Two levels are tested: whether loading succeeded, and whether it found metadata. Either one
    // missing leads to the same fallback, a name derived from the canonical path that serves as
    // both display and automatic name.
    if (meta && *meta) {
        const data_dir::ProjectMeta& m = **meta;
        v.append("display_name", data_dir::project_display_name(m));
        v.append("auto_name", m.auto_name);
        if (m.custom_name) v.append("custom_name", *m.custom_name);
    } else {
        std::string name = project_id::auto_project_name(fp.canonical_path);
        v.append("display_name", name);
        v.append("auto_name", name);
    }
    return v;
}

json::Value projects_list() {
    std::vector<data_dir::ProjectListEntry> entries = data_dir::list_projects();
    json::Value v = json::Value::object();
    v.append("total", static_cast<uint64_t>(entries.size()));
    json::Value list = json::Value::array();
    for (const auto& e : entries) {
        std::string one;
        json::Writer w(one);
        write_project_entry(w, e);
        // The entry is written as text by the shared writer and parsed back, so that it can join
        // the array as a value. Text that does not parse adds nothing to the list.
        auto parsed = json::parse(one);
        if (parsed) list.push_back(std::move(*parsed));
    }
    v.append("projects", std::move(list));
    return v;
}

// --- Tool detection ------------------------------------------------------

namespace {

// Includes the dot because `path::extension` returns it. A file named just ".desktop" has no
// extension by that function's rules and is skipped.
constexpr std::string_view kShortcutExtension = ".desktop";

}  // namespace

std::vector<fs::path> tool_scan_folders() { return platform::tool_scan_folders(); }

// Gathers shortcut names from the given folders, drops repeats and returns them sorted. File
// system errors are not reported: a folder that is missing or cannot be read simply contributes
// nothing.
json::Value detect_tools(std::span<const fs::path> folders) {
    std::vector<std::string> names;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            // A failed step ends this folder only; names already found in it are kept and the next
            // folder is scanned.
            if (ec) break;
            const fs::path& p = it->path();
            std::string ext = p.extension().string();
            if (!ascii_ieq(ext, kShortcutExtension)) continue;
            // A pipe or a dangling link by that name is no shortcut.
            std::error_code kind;
            if (!it->is_regular_file(kind)) continue;
            std::string stem = p.stem().string();
            // The name ends up in JSON, which must be valid UTF-8, while a file name on disk may
            // hold arbitrary bytes.
            if (!text::is_valid_utf8(stem)) continue;
            std::string_view name = text::trim(stem);
            if (name.empty()) continue;
            // The first spelling found wins, so folder order matters: after "Editor" from one
            // folder, "editor" from a later one is dropped.
            bool dup = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_ieq(n, name); });
            if (!dup) names.emplace_back(name);
        }
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    // Moving `n` in the same call is fine: `to_lower` has produced its result before
    // `emplace_back` builds the pair, and only then is `n` moved from.
    for (auto& n : names) keyed.emplace_back(text::to_lower(n), std::move(n));
    // Sorts by the lower-case key while the original spelling is kept for display. Stability keeps
    // names with equal keys in the order they were found.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value tools = json::Value::array();
    for (auto& [lower, name] : keyed) {
        json::Value t = json::Value::object();
        t.set("name", name);
        // From here to the end of the object the values are the same for each tool. A shortcut
        // file proves only a name, so nothing is claimed about installation, version or path.
        t.set("type", "shortcut-candidate");
        t.set("installed", false);
        t.set("version", nullptr);
        t.set("path", nullptr);
        t.set("shortcut_confirmed", false);
        tools.push_back(std::move(t));
    }
    json::Value v = json::Value::object();
    v.set("tools", std::move(tools));
    return v;
}

// --- Assembly ------------------------------------------------------------

void register_server_routes(http::HandlerRegistry& registry) {
    // Adds a handler only when its name is still free, so one supplied by the caller of
    // `build_router` takes precedence over the one defined here.
    auto add = [&](std::string name, http::ApiHandler h) {
        if (!registry.find(name)) registry.add(std::move(name), std::move(h));
    };
    // The audience is worked out anew for each request from its own `Authorization` header, since
    // the token gate does not run on this open route.
    add("server::handle_health", [](http::ApiContext& ctx) {
        return answer_health(ctx.state, health_audience(ctx.token_mode, ctx.request.header("Authorization")));
    });
    add("server::handle_project_info", [](http::ApiContext& ctx) { return answer_json(project_info(ctx.state->src_dir)); });
    // The refusal comes before the listing, so a refused caller causes no disk scan. The lambda is
    // itself a coroutine and captures nothing, which keeps its frame independent of the closure
    // object.
    add("server::handle_projects_list", [](http::ApiContext& ctx) -> asio::awaitable<http::Response> {
        // Every project of this machine with its path and its count of all
        // tenants' memories, like the whole-store statistics.
        if (ctx.admin_refused()) co_return http::api_error(http::Status::forbidden, "admin_only", kProjectsListAdminOnly);
        co_return http::json_response(http::Status::ok, projects_list());
    });
    add("server::handle_tools_detect", [](http::ApiContext&) {
        auto folders = tool_scan_folders();
        return answer_json(detect_tools(folders));
    });
}

namespace {

// Adapter between the router's handler signature and the registry's. `req` and `input` are
// references that the router must keep alive until completion; the shared pointers are by value
// and keep state and handler alive.
boost::asio::awaitable<http::Response> run_top(const http::Request& req, http::RouteInput& input,
                                               std::shared_ptr<server_state::ServerState> state,
                                               std::shared_ptr<const http::ApiHandler> handler, std::string_view name,
                                               bool token_mode) {
    if (!handler) co_return http::not_implemented(name);
    // The context lives in this coroutine's frame, and the handler receives a reference to it.
    // Awaiting the handler here, rather than returning its awaitable, keeps the context alive
    // until the handler ends.
    http::ApiContext ctx{req, input, state, token_mode};
    co_return co_await (*handler)(ctx);
}

}  // namespace

// Builds the complete route set once, before serving. Work is done on a copy of `given`, so the
// caller's registry is not changed. `token_mode` is read once here and passed to the top-level and
// `/v1` routes alike.
std::shared_ptr<http::Router> build_router(const std::shared_ptr<server_state::ServerState>& state,
                                           const http::HandlerRegistry& given) {
    bool token_mode = auth::api_token_enabled();
    http::HandlerRegistry registry = given;
    register_server_routes(registry);
    token_routes::register_token_routes(registry);

    http::RouterSettings settings;
    settings.origin_allowed = is_allowed_origin;
    settings.guard = security_guard;
    settings.token_gate = require_api_token;
    settings.bind_caller = bind_caller;
    settings.access_note = note_access;
    auto router = std::make_shared<http::Router>(std::move(settings));

    std::set<std::string, std::less<>> known;
    auto add_top = [&](const TopRoute& r) {
        const http::ApiHandler* h = registry.find(r.handler);
        // The registry is local to `build_router` and is gone after the return, so the route needs
        // its own copy of the handler. A name without a handler still gets its route, with a null
        // pointer that `run_top` answers as not implemented.
        auto owned = h ? std::make_shared<const http::ApiHandler>(*h) : nullptr;
        http::RouteSpec route_spec;
        route_spec.method = r.method;
        route_spec.path = std::string(r.path);
        route_spec.input = r.input;
        route_spec.record = std::string(r.record);
        route_spec.protected_route = r.protected_route;
        route_spec.name = std::string(r.handler);
        // Views the text in the static table, not `route_spec.name`, which is moved into the
        // router on the next line.
        std::string_view name = r.handler;
        router->add(std::move(route_spec), [state, owned, name, token_mode](const http::Request& req, http::RouteInput& in) {
            return run_top(req, in, state, owned, name, token_mode);
        });
        known.emplace(r.handler);
    };
    auto routes = top_level_routes();
    add_top(routes[0]);  // /mcp, then the /v1 mount, then the rest in order
    v1_api::add_routes(*router, state, registry, token_mode);
    // Marks every handler name the `/v1` routes refer to, including a non-empty `twin`, so that
    // the check at the end does not report them.
    for (const auto& r : v1_api::routes()) {
        known.emplace(r.handler);
        if (!r.twin.empty()) known.emplace(r.twin);
    }
    for (size_t i = 1; i < routes.size(); ++i) add_top(routes[i]);

    // Catches misspelt handler names: a registered name that no route refers to would otherwise go
    // unnoticed. It is only logged, and building goes on.
    for (const std::string& name : registry.names())
        if (!known.contains(name)) {
            std::string line = fmt::format("[server] 未知的路由处理器名称，已忽略: {}\n", name);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    return router;
}

// --- Serving -------------------------------------------------------------

Result<void> serve(const std::shared_ptr<server_state::ServerState>& state, const http::HandlerRegistry& registry,
                   const ServeOptions& options, const std::function<void(uint16_t)>& on_bound) {
    size_t threads = options.io_threads;
    // `hardware_concurrency` may return 0 when the count is unknown, which the clamp turns into 2;
    // 16 cores give 4. A number set in the options is used as it is.
    if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    asio::io_context ioc(static_cast<int>(threads));
    auto router = build_router(state, registry);
    http::HttpServer server(ioc, router);
    auto port = server.listen(options.host, options.port);
    if (!port) return std::unexpected(port.error());
    if (on_bound) on_bound(*port);
    server.start();

    asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
    asio::steady_timer grace(ioc);
    // Needs no lock although several threads run the context: the signal wait is armed once, and
    // each tick starts only the next one, so no two calls of `wait_for_quiet` overlap.
    int grace_ticks = 0;
    // Looks for open connections every 50 ms. The first call looks at once; the 101st, after 100
    // waits or about 5 s, stops the context even if connections remain. It refers to itself and to
    // the locals above by reference, so all of them must live until every thread has left
    // `ioc.run()`.
    std::function<void()> wait_for_quiet = [&] {
        // Requests in progress get up to 5 s to finish; then the context
        // stops whatever is left.
        if (server.open_connections() == 0 || ++grace_ticks > 100) {
            ioc.stop();
            return;
        }
        grace.expires_after(std::chrono::milliseconds(50));
        grace.async_wait([&](const boost::system::error_code& e) {
            if (!e) wait_for_quiet();
        });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // Stopping the server comes before the countdown; the wait for open connections to reach
        // zero begins only afterwards.
        server.stop();
        wait_for_quiet();
    });

    std::vector<std::thread> pool;
    // Starts one thread fewer than asked for, because the calling thread runs the context too:
    // with 4 threads, 3 are created here.
    for (size_t i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    // Every thread must have finished before the function returns, since the handlers they run
    // refer to the router, server and timers on this stack.
    for (auto& t : pool) t.join();
    return {};
}

}  // namespace qvz::server
