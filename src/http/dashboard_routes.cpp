/*
 * Serves the dashboard's page, script, style sheets, icons, logos and favicons from assets looked
 * up by path in `dashboard_assets`. Registration ties handler names to small lambdas; each builds
 * its whole response synchronously and then wraps it in an awaitable that is already complete.
 * Fixed files and client-named files take different paths: a missing script or style sheet is
 * logged and replaced by a 200 answer, while an unknown icon or logo name gets a 404. The only
 * state kept between requests is the page text, built once.
 */
#include "http/dashboard_routes.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>

#include "dashboard/dashboard_assets.hpp"

namespace qvz::dashboard_routes {

namespace beast_http = boost::beast::http;
using http::Response;
using http::Status;

namespace {

constexpr std::string_view kCacheOneDay = "public, max-age=86400";

void log_line(std::string_view text) {
    std::string line = fmt::format("{}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// For paths fixed in the code. Throwing sends a missing asset into the caller's catch block along
// with any other build failure; names that come from a request use `find` directly, since a miss
// there is an ordinary 404.
const dashboard_assets::Asset& must_find(std::string_view path) {
    const dashboard_assets::Asset* a = dashboard_assets::find(path);
    if (!a) throw std::runtime_error(fmt::format("缺少内嵌文件 {}", path));
    return *a;
}

// An empty `content_type` or `cache` leaves that header out. The bytes are copied into the body.
// The length is set here because the connection calls `prepare_payload` itself only for requests
// other than HEAD.
Response body_response(std::string_view content_type, std::string_view bytes, std::string_view cache = {}) {
    Response res{Status::ok, 11};
    if (!content_type.empty()) res.set(beast_http::field::content_type, content_type);
    if (!cache.empty()) res.set(beast_http::field::cache_control, cache);
    res.body() = std::string(bytes);
    res.prepare_payload();
    return res;
}

// Script and style sheets: a failure still answers 200 with a stand-in body
// that keeps the page alive.
Response text_asset(std::string_view path, std::string_view log_name, std::string_view substitute) {
    try {
        const auto& a = must_find(path);
        return body_response(a.content_type, a.bytes);
    } catch (const std::exception& e) {
        log_line(fmt::format("[server] {} 响应构建失败: {}", log_name, e.what()));
        return body_response({}, substitute);
    }
}

// The echoed name is printable text in a plain-text answer; control
// characters would only garble logs and terminals that show the body.
std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20`
        // test, turning UTF-8 names into question marks. With the cast, "a\nb" becomes "a?b" and
        // multi-byte characters stay intact.
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
    }
    return out;
}

// Looks up `prefix` plus `name`: "x.svg" under "/assets/icons/" is sought as
// "/assets/icons/x.svg". `not_found_format` needs a single `{}` for the name; being a parameter,
// it is checked only at run time, and a bad one throws and ends in an empty 200.
Response svg_from_table(std::string_view prefix, std::string_view name, std::string_view not_found_format,
                        std::string_view log_prefix) {
    std::string path;
    try {
        path = fmt::format("{}{}", prefix, name);
    } catch (const std::exception&) {
        return body_response({}, {});
    }
    const dashboard_assets::Asset* a = dashboard_assets::find(path);
    if (a) {
        try {
            return body_response(a->content_type, a->bytes);
        } catch (const std::exception& e) {
            log_line(fmt::format("[server] {} 响应构建失败: {}", log_prefix, e.what()));
            Response res{Status::ok, 11};
            return res;
        }
    }
    try {
        return http::text_response(Status::not_found,
                                   fmt::format(fmt::runtime(not_found_format), printable(name)));
    } catch (const std::exception&) {
        Response res{Status::ok, 11};
        return res;
    }
}

// Takes the response by value, so the coroutine frame owns it until it is awaited. The argument is
// built before the coroutine exists, so a build failure throws inside the handler, where its own
// try block can catch it.
boost::asio::awaitable<Response> ready(Response r) { co_return r; }

}  // namespace

Response page_response() {
    // Built on the first call and reused; the language makes this initialisation safe across
    // threads. The policy header below is fetched anew for each answer.
    static const std::string page = dashboard_assets::page_html(dashboard_assets::kServerPagePort);
    Response res = body_response("text/html; charset=utf-8", page);
    res.set("Content-Security-Policy", dashboard_assets::frame_ancestors_policy());
    return res;
}

Response redirect_response() {
    Response res{Status::found, 11};
    res.set(beast_http::field::location, "/dashboard");
    // Gives the empty body a Content-Length of 0, so that a keep-alive client knows where the
    // answer ends.
    res.prepare_payload();
    return res;
}

Response icon_response(std::string_view name) {
    return svg_from_table("/assets/icons/", name, "<!-- Icon not found: {} -->", "图标 SVG");
}

Response logo_response(std::string_view name) {
    return svg_from_table("/assets/logo/", name, "<!-- Logo not found: {} -->", "Logo SVG");
}

void register_dashboard_routes(http::HandlerRegistry& registry) {
    registry.add("server::serve_dashboard_html", [](http::ApiContext&) { return ready(page_response()); });
    registry.add("server::redirect_to_dashboard", [](http::ApiContext&) { return ready(redirect_response()); });
    registry.add("server::serve_app_js", [](http::ApiContext&) {
        return ready(text_asset("/app.js", "app.js", "console.error('app.js 加载失败')"));
    });
    registry.add("server::serve_app_css", [](http::ApiContext&) {
        return ready(text_asset("/app.css", "app.css", "/* app.css 加载失败 */"));
    });
    registry.add("server::serve_components_css", [](http::ApiContext&) {
        return ready(text_asset("/components.css", "components.css", "/* components.css 加载失败 */"));
    });
    registry.add("server::serve_colors_and_type_css", [](http::ApiContext&) {
        return ready(text_asset("/colors_and_type.css", "colors_and_type.css", "/* colors_and_type.css 加载失败 */"));
    });
    registry.add("server::serve_icon_asset", [](http::ApiContext& ctx) {
        // The key must match the parameter name in the route's pattern. Without it the name is
        // empty and the bare prefix is looked up.
        auto it = ctx.input.params.find("filename");
        std::string name = it == ctx.input.params.end() ? std::string() : it->second;
        return ready(icon_response(name));
    });
    registry.add("server::serve_logo_asset", [](http::ApiContext& ctx) {
        auto it = ctx.input.params.find("filename");
        std::string name = it == ctx.input.params.end() ? std::string() : it->second;
        return ready(logo_response(name));
    });
    registry.add("server::serve_favicon_svg", [](http::ApiContext&) {
        try {
            const auto& a = must_find("/favicon.svg");
            return ready(body_response(a.content_type, a.bytes, kCacheOneDay));
        } catch (const std::exception& e) {
            log_line(fmt::format("[server] favicon.svg 响应构建失败: {}", e.what()));
            // This fallback carries no cache header, so the one-day lifetime applies only to the
            // real icon.
            return ready(Response{Status::ok, 11});
        }
    });
    registry.add("server::serve_favicon_ico", [](http::ApiContext&) {
        // A missing icon is no error here: the answer is an empty 200 with the same type and cache
        // lifetime, and nothing is logged.
        const dashboard_assets::Asset* a = dashboard_assets::find("/favicon.ico");
        return ready(body_response("image/x-icon", a ? a->bytes : std::string_view{}, kCacheOneDay));
    });
}

}  // namespace qvz::dashboard_routes
