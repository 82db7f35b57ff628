/*
 * Reads the parts of a request that routing and input extraction ask for, and builds the
 * responses. The Request accessors return views into the Beast message, so they stay valid only
 * while that message is alive and unchanged. The response builders call prepare_payload after the
 * body is in place, since that call derives the length header from it. JSON errors go through
 * json_response, and the predicates at the end judge plain text without needing a message.
 */
#include "http/message.hpp"

#include <boost/beast/http/field.hpp>

#include <cctype>

namespace qvz::http {

namespace {

std::string_view target_of(const Request& r) {
    auto t = r.msg.target();
    return std::string_view(t.data(), t.size());
}

// The casts matter: tolower on a negative char is undefined, and bytes from 0x80 up are negative
// where char is signed.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view Request::path() const {
    std::string_view t = target_of(*this);
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target_of(*this);
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    // Beast compares field names without regard to case, so any spelling of the name finds it.
    auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
    if (it == msg.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

Request make_request(Verb method, std::string_view target, std::string body, std::string_view content_type) {
    Request r;
    r.msg.method(method);
    r.msg.target(boost::beast::string_view(target.data(), target.size()));
    // 11 is Beast's form of HTTP/1.1.
    r.msg.version(11);
    r.msg.set(beast_http::field::host, "127.0.0.1");
    if (!content_type.empty())
        r.msg.set(beast_http::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
    r.msg.body() = std::move(body);
    r.msg.prepare_payload();
    return r;
}

Response api_error(Status status, std::string_view code, std::string_view message,
                   std::optional<std::string_view> hint) {
    // The writer appends to out, so out is moved away only after end_object has closed the text.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.string(code);
    w.key("message");
    w.string(message);
    if (hint) {
        w.key("hint");
        w.string(*hint);
    }
    w.end_object();
    return json_response(status, std::move(out));
}

Response json_response(Status status, const json::Value& body) {
    return json_response(status, json::to_string(body));
}

Response json_response(Status status, std::string compact_json) {
    Response res{status, 11};
    res.set(beast_http::field::content_type, "application/json");
    res.body() = std::move(compact_json);
    res.prepare_payload();
    return res;
}

Response empty_response(Status status) {
    Response res{status, 11};
    res.prepare_payload();
    return res;
}

Response text_response(Status status, std::string_view text) {
    Response res{status, 11};
    res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text);
    res.prepare_payload();
    return res;
}

bool is_json_content_type(std::string_view ct) {
    // "Application/problem+json ; charset=utf-8" loses its parameters at ';' and then the trailing
    // blank, leaving "Application/problem+json", whose subtype ends in "+json".
    std::string_view mime = trim_ows(ct.substr(0, ct.find(';')));
    size_t slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = mime.substr(0, slash);
    std::string_view sub = mime.substr(slash + 1);
    if (!ieq(type, "application")) return false;
    if (ieq(sub, "json")) return true;
    // The size must exceed 5, so a bare "+json" with no name before it is refused.
    return sub.size() > 5 && ieq(sub.substr(sub.size() - 5), "+json");
}

bool is_visible_ascii(std::string_view text, bool allow_tab) {
    // Reading as unsigned puts the bytes of non-ASCII UTF-8 at 0x80 and up, past the upper limit.
    // Empty text passes.
    for (unsigned char c : text) {
        if (c == '\t' && allow_tab) continue;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace qvz::http
