/*
 * Sends blocking HTTP requests through libcurl and keeps a redacted log of them. send_checked vets
 * the URL, takes the time spent off the limit, pins the host to the vetted addresses and hands
 * over to perform, which does the transfer. perform borrows the calling thread's curl handle, sets
 * its options anew, collects the body through on_body into a Sink on its stack and turns the
 * outcome into a Response or a Failure. The request log is shared between threads under
 * g_record_mu.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"

namespace qvz::http_client {

namespace {

// curl_global_init has to finish before the first handle is made; call_once makes threads that
// start their first request together wait for it.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One handle per thread: curl keeps its connection cache in the handle, so
// reusing it reuses connections.
CURL* thread_handle() {
    thread_local std::unique_ptr<CURL, EasyDeleter> handle;
    // If curl_easy_init fails the pointer stays empty, so the next call on this thread tries
    // again; perform checks for null.
    if (!handle) {
        global_init_once();
        handle.reset(curl_easy_init());
    } else {
        // The reset clears the previous request's options, among them pointers to its body and
        // stack buffers, but keeps live connections open.
        curl_easy_reset(handle.get());
    }
    return handle.get();
}

struct Sink {
    std::string body;
    bool read_body = true;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    // curl takes a return value other than the byte count as an error, so 0 ends the transfer with
    // CURLE_WRITE_ERROR. perform turns that back into success when read_body is false and a status
    // has arrived.
    if (!sink->read_body) return 0;  // head is in: stop here
    sink->body.append(data, size * n);
    return size * n;
}

bool has_line_break(const std::string& s) {
    // The explicit length 3 keeps the NUL in the set; a view built from the plain literal would
    // stop before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// curl reads only the lower-case http_proxy for plain http (the upper-case
// one is ignored there for CGI reasons); `--proxy` sets HTTP_PROXY, so it is
// honoured explicitly.
void apply_env_proxy(CURL* c, std::string_view url) {
    if (!url.starts_with("http://")) return;
    if (std::getenv("http_proxy")) return;
    if (const char* p = std::getenv("HTTP_PROXY"); p && *p) curl_easy_setopt(c, CURLOPT_PROXY, p);
}

FailureKind classify(CURLcode rc) {
    switch (rc) {
        // curl reports the total limit and the connect limit with this same code, so a connect
        // phase that runs out of time counts as Timeout, not Connect.
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
            return FailureKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return FailureKind::InvalidRequest;
        default:
            return FailureKind::Other;
    }
}

}  // namespace

namespace {

std::mutex g_record_mu;
std::deque<std::string> g_recorded;

void record_request(const Request& req) {
    std::string line = redacted_request_line(req.method, req.url);
    std::lock_guard lock(g_record_mu);
    if (g_recorded.size() >= 1000) g_recorded.pop_front();
    g_recorded.push_back(std::move(line));
}

}  // namespace

std::string redacted_request_line(std::string_view method, std::string_view url) {
    std::string_view u = url;
    // find gives npos, the largest size_t, for an absent mark, so min picks the mark that comes
    // first, or keeps the whole URL if there is neither.
    u = u.substr(0, std::min(u.find('?'), u.find('#')));
    std::string out;
    const size_t scheme = u.find("://");
    if (scheme != std::string_view::npos) {
        const size_t auth_start = scheme + 3;
        const size_t auth_end = std::min(u.find('/', auth_start), u.size());
        std::string_view authority = u.substr(auth_start, auth_end - auth_start);
        // The last '@' ends the user part, so a password that itself holds '@' is removed whole.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        out = std::string(u.substr(0, auth_start)) + std::string(authority) + std::string(u.substr(auth_end));
    } else {
        out = std::string(u);
    }
    return std::string(method) + " " + out;
}

std::vector<std::string> recorded_requests() {
    std::lock_guard lock(g_record_mu);
    return {g_recorded.begin(), g_recorded.end()};
}

HttpResult perform(const Request& req) {
    record_request(req);
    for (const auto& h : req.headers)
        if (has_line_break(h))
            return std::unexpected(Failure{FailureKind::InvalidRequest, "invalid HTTP header value"});
    if (has_line_break(req.user_agent))
        return std::unexpected(Failure{FailureKind::InvalidRequest, "invalid HTTP header value"});

    CURL* c = thread_handle();
    if (!c) return std::unexpected(Failure{FailureKind::Other, "failed to create HTTP client"});

    // curl stores bare pointers to errbuf, sink, the header and resolve lists and req.body, so
    // these have to outlive curl_easy_perform.
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    sink.read_body = req.read_body;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    // curl adds "Expect: 100-continue" to larger bodies; the services we talk
    // to do not need the extra round trip.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& r : req.resolve) resolve = curl_slist_append(resolve, r.c_str());

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // A redirect target would not have gone through send_checked's check and pinning, so a 3xx
    // goes back to the caller as it is.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
    if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    // The "*" matches every host, which also overrides proxies curl would read from the
    // environment.
    if (req.no_proxy)
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    else
        apply_env_proxy(c, req.url);
    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // Methods other than GET use curl's POST path to carry the body; CURLOPT_CUSTOMREQUEST
        // then replaces just the method word, as for PUT. The explicit size lets a body hold NUL
        // bytes.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    // Stays 0 if no response head arrived; the code below uses this to tell an early failure from
    // one while reading the body.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Drop the pinned entries from the handle's cache options before the
    // lists go away.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);

    if (rc == CURLE_WRITE_ERROR && !req.read_body && status > 0) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        Failure f;
        f.kind = classify(rc);
        // errbuf stays empty when curl has no detail to add; the general text for the code then
        // stands alone.
        f.message = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf) : curl_easy_strerror(rc);
        f.after_head = status > 0;
        f.status = status;
        return std::unexpected(std::move(f));
    }
    Response r;
    r.status = status;
    r.body = text::to_utf8_lossy(sink.body);
    return r;
}

HttpResult send_checked(Request req, const url_safety::Resolver& resolver) {
    const auto started = std::chrono::steady_clock::now();
    auto vetted = url_safety::check_url_safety(req.url, resolver);
    if (!vetted) return std::unexpected(Failure{FailureKind::Refused, vetted.error().message()});
    // The time limit covers the check's name resolution too.
    if (req.timeout.count() > 0) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Zero would mean "no limit" to perform, so a used-up budget has to return here. Otherwise
        // the rest is passed on: 8000 ms with 300 ms spent leaves 7700 ms.
        if (spent >= req.timeout)
            return std::unexpected(Failure{FailureKind::Timeout, "operation timed out during name resolution"});
        req.timeout -= spent;
    }
    auto parsed = url_safety::parse_url(text::trim(req.url));
    if (!parsed) return std::unexpected(Failure{FailureKind::InvalidRequest, parsed.error()});
    req.url = parsed->request_url();
    // Pins supplied by the caller are dropped, so perform receives none but the entry made from
    // the vetted addresses.
    req.resolve.clear();
    if (auto entry = url_safety::pinned_resolve_entry(*parsed, *vetted)) req.resolve.push_back(std::move(*entry));
    return perform(req);
}

HttpResult send_checked(Request req) { return send_checked(std::move(req), url_safety::system_resolve); }

std::string status_text(long s) {
    const char* reason = nullptr;
    switch (s) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 204: reason = "No Content"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 413: reason = "Payload Too Large"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        default: break;
    }
    // Codes outside the switch leave reason null: 418 gives just "418".
    return reason ? fmt::format("{} {}", s, reason) : fmt::format("{}", s);
}

}  // namespace qvz::http_client
