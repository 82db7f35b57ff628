#pragma once
// The dashboard's files over HTTP: the page at /dashboard (and /dashboard/),
// the redirect from /, the script, the three style sheets, the icon and logo
// tables and the two favicons, all served from the bytes compiled into the
// program (dashboard/dashboard_assets.hpp). The routes sit in the open group
// of the top-level table, so they answer without a token.
//
// Only the favicons are cacheable; everything else is sent whole each time.
// A not-found icon or logo answers 404 as plain text with `nosniff`, since
// its body echoes the requested name.
//
// Threading: handlers share nothing but read-only constants.
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/registry.hpp"

namespace qvz::dashboard_routes {

// Fills the handlers of the `server::serve_*` and
// `server::redirect_to_dashboard` route names.
void register_dashboard_routes(http::HandlerRegistry& registry);

// The answers themselves, for the handlers and for tests.
http::Response page_response();
http::Response redirect_response();
// `name` is the file name after /assets/icons/ or /assets/logo/.
http::Response icon_response(std::string_view name);
http::Response logo_response(std::string_view name);

}  // namespace qvz::dashboard_routes
