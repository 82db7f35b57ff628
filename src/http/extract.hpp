#pragma once
// The input layer written once for every handler: before a handler runs,
// the frame produces the input its route declares, or answers the refusal
// itself (plain text, the texts callers of the original framework expect):
//
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: <parser message>"
//   422 "Failed to deserialize the JSON body into the target type: <reader message>"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <cause>"
//   400 "Failed to deserialize query string: <reader message>"
//   400 "Invalid URL: <cause>"
//
// Threading: pure functions of the request.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "base/json.hpp"

namespace qvz::http {

enum class InputKind {
    None,        // nothing read; a body, if sent, is ignored
    JsonRecord,  // a JSON object (or array, the positional form of a record) read as
                 // the named record by the handler; other values are refused with 422
    JsonValue,   // any JSON value; the handler reads what it knows
    RawBody,     // the bytes as sent; the handler parses them itself
    Query,       // the query string as a map of texts
};

using QueryMap = std::map<std::string, std::string>;

// Who a request acts as. Outside token mode (and for in-process callers)
// nobody in particular; in token mode the holder of the operator's shared
// token, or the one user a user token belongs to.
enum class CallerRole { Local, Operator, User };
struct Caller {
    CallerRole role = CallerRole::Local;
    std::string user_id;  // the token's user, for `User`
    bool operator==(const Caller&) const = default;
};

// What the frame hands a handler besides the request.
struct RouteInput {
    json::Value json;                          // JsonRecord, JsonValue
    std::string raw_body;                      // RawBody
    QueryMap query;                            // Query (filled for every kind)
    std::map<std::string, std::string> params; // decoded `{name}` path segments
    Caller caller;                             // set by the token gate
};

// Produces the input of `kind`; `record_name` names the expected record in
// the 422 text ("struct EncodeRequest"). The error is the finished refusal.
std::expected<RouteInput, Response> extract(const Request& req, InputKind kind,
                                            std::string_view record_name = {});

// The refusal of a JSON body whose typed reading failed in the handler
// (missing field, wrong type): 422 with the reader's text.
Response json_rejection(const json::Error& err);
// The refusal of a query string that does not fit a handler's parameters.
Response query_rejection(std::string_view message);

// Percent-decoding of a query component ('+' is a space) or a path segment
// ('+' kept). Invalid escapes are kept as written.
std::string percent_decode(std::string_view s, bool plus_is_space);
// key=value pairs separated by '&', decoded; invalid UTF-8 is replaced by
// U+FFFD, as form decoding does; a repeated key keeps its last value.
QueryMap parse_query(std::string_view query);

}  // namespace qvz::http
