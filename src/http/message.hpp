#pragma once
// Requests and responses of the HTTP frame, and the builders of every answer
// shape the frame and the handlers send: the JSON error body `ApiError`, JSON
// success bodies, and the plain-text refusals of the frame itself.
//
// A `Request` is the Beast message plus what the connection learned while it
// read the body (a body over the limit, a read failure), so that the refusal
// is decided by the route's input extraction, after routing and the token
// check, as every other refusal is.
//
// Threading: plain values; builders are pure functions.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::http {

namespace beast_http = boost::beast::http;
using Status = beast_http::status;
using Verb = beast_http::verb;
using Response = beast_http::response<beast_http::string_body>;

// Largest request body read into memory (2 MiB).
inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;

struct Request {
    beast_http::request<beast_http::string_body> msg;
    // Set by the connection when the body could not be read whole:
    // "length limit exceeded" for a body over `kBodyLimit`, else the cause.
    std::optional<std::string> body_error;
    bool body_too_large = false;

    Verb method() const { return msg.method(); }
    // The target's path, still percent-encoded (routes match it as sent).
    std::string_view path() const;
    // The raw query string after '?', empty when there is none.
    std::string_view query() const;
    // The first header of that name, or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Builds a request for tests and in-process callers.
Request make_request(Verb method, std::string_view target, std::string body = {},
                     std::string_view content_type = {});

// `ApiError`: {"error":code,"message":message[,"hint":hint]} as compact JSON.
Response api_error(Status status, std::string_view code, std::string_view message,
                   std::optional<std::string_view> hint = std::nullopt);
// A compact JSON body with `Content-Type: application/json`.
Response json_response(Status status, const json::Value& body);
Response json_response(Status status, std::string compact_json);
// A body-less answer (404, 405 and 504 of the frame, the preflight).
Response empty_response(Status status);
// A plain-text answer of the frame: "text/plain; charset=utf-8" with
// `X-Content-Type-Options: nosniff`, so that echoed text is never sniffed
// into markup.
Response text_response(Status status, std::string_view text);

// Whether a Content-Type names JSON: application/json or application/...+json,
// parameters allowed, compared without regard to ASCII case.
bool is_json_content_type(std::string_view content_type);

// Visible ASCII (0x21-0x7E) and spaces only; with `allow_tab` also HT.
bool is_visible_ascii(std::string_view text, bool allow_tab);

}  // namespace qvz::http
