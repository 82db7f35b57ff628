#pragma once
// The one outbound HTTP client of the programs: a thin wrapper over libcurl.
//
// Outbound requests to user-given addresses go through `send_checked`, which
// runs the URL safety check first and then pins the host to the vetted
// addresses (CURLOPT_RESOLVE), so that a second name resolution cannot send
// the request elsewhere. Redirects are never followed: a 3xx answer is the
// result. Proxies come from the environment (http_proxy/HTTP_PROXY,
// https_proxy/HTTPS_PROXY, all_proxy, no_proxy).
//
// Threading: every function may be called from any thread and blocks for the
// request (bounded by its time limit). Each thread keeps one curl handle, so
// connections are reused between calls on the same thread. Callers on the
// I/O threads run requests on the blocking pool.
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/url_safety.hpp"

namespace qvz::http_client {

struct Request {
    std::string method = "POST";
    std::string url;
    // "Name: value" lines. Values holding CR, LF or NUL are refused before
    // anything is sent (a header must never be split).
    std::vector<std::string> headers;
    std::string body;
    // Total limit from connecting to the end of the body; zero means none.
    std::chrono::milliseconds timeout{0};
    // Sent as User-Agent when not empty; otherwise no User-Agent header.
    std::string user_agent;
    // CURLOPT_RESOLVE entries ("host:port:addr[,addr]"); filled by
    // `send_checked`.
    std::vector<std::string> resolve;
    // False: stop after the response head (the body is not read).
    bool read_body = true;
    // True: never through a proxy (loopback requests to our own servers).
    bool no_proxy = false;
    // Limit of the connection phase alone; zero means only `timeout`.
    std::chrono::milliseconds connect_timeout{0};
};

struct Response {
    long status = 0;
    std::string body;  // UTF-8, malformed sequences replaced
};

enum class FailureKind : unsigned char {
    Timeout,         // the time limit ran out
    Connect,         // no connection to the endpoint
    InvalidRequest,  // URL or header value unusable; nothing was sent
    Refused,         // the URL safety check refused the URL
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::string message;
    // True when the response head had arrived (the failure happened while
    // reading the body); `status` is then known.
    bool after_head = false;
    long status = 0;
};

using HttpResult = std::expected<Response, Failure>;

// Sends the request as given (no safety check).
HttpResult perform(const Request& request);

// URL safety check of `request.url` with the given resolver, then the
// request to the vetted addresses only; `timeout` covers both. A refusal is a `Refused` failure
// whose message is the check's text.
HttpResult send_checked(Request request, const url_safety::Resolver& resolver);
HttpResult send_checked(Request request);

// The outbound requests this process made, oldest first: "METHOD URL"
// with the URL's user, password, query and fragment left out, so that no
// credential or key reaches the trust report. At most the newest 1000.
std::vector<std::string> recorded_requests();
// The recorded form of one request (also for tests).
std::string redacted_request_line(std::string_view method, std::string_view url);

// "404 Not Found": the code and its standard reason phrase (the code alone
// when the phrase is unknown).
std::string status_text(long status);

}  // namespace qvz::http_client
