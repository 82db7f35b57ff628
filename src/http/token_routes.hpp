#pragma once
// The caller's own identity and the operator's management of user tokens
// over HTTP: `GET /v1/whoami` (role "local", "operator" or "user", and the
// user of a user token), and `GET/POST/DELETE /v1/tokens` with
// `POST /v1/tokens/revoke`, operator-only in token mode (the route table's
// `Admin` rule). Adding answers the new token once; nothing else ever shows
// one.
//
// Threading: handlers run on the I/O threads; the file work goes to the
// blocking pool.
#include "http/registry.hpp"

namespace qvz::token_routes {

void register_token_routes(http::HandlerRegistry& registry);

}  // namespace qvz::token_routes
