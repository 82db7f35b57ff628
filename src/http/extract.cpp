/*
 * Turns a request into the input its route declares, or into the finished refusal when that fails.
 * extract looks at the two body-read marks first, then fills the query map whatever the kind, and
 * last treats the body according to the kind. parse_query splits the raw text before
 * percent_decode runs, so an escaped separator stays part of its key or value. Path parameters and
 * the caller are left empty here for the router to set. json_rejection and query_rejection word
 * later failures in the same form.
 */
#include "http/extract.hpp"

#include <boost/beast/http/field.hpp>

#include "base/text.hpp"

namespace qvz::http {

namespace {

constexpr std::string_view kNeedJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON";
constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type";
constexpr std::string_view kBuffer = "Failed to buffer the request body";
constexpr std::string_view kQuery = "Failed to deserialize query string";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string two_part(std::string_view head, std::string_view tail) {
    std::string s(head);
    s += ": ";
    s += tail;
    return s;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // An escape needs two characters after '%': in "%4" the test 0 + 2 < 2 fails, so the '%'
        // is copied as it stands and the '4' after it.
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, an 'A'. The continue skips the '+' rule below, so
                // "%2B" stays a plus sign even in a query.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // With amp at npos, amp + 1 would wrap to 0 and start over with the same text, so the last
        // pair ends the loop with an empty view instead.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // UTF-8 repair comes after decoding, because the escapes can spell bytes that are not
        // valid UTF-8.
        std::string key = text::to_utf8_lossy(percent_decode(pair.substr(0, eq), true));
        std::string value = eq == std::string_view::npos
                                ? std::string{}
                                : text::to_utf8_lossy(percent_decode(pair.substr(eq + 1), true));
        // With "a=1&&b&a=2" the empty pair is skipped, b gets an empty value and a ends as "2".
        map[std::move(key)] = std::move(value);
    }
    return map;
}

Response json_rejection(const json::Error& err) {
    return text_response(Status::unprocessable_entity, two_part(kJsonData, err.to_string()));
}

Response query_rejection(std::string_view message) {
    return text_response(Status::bad_request, two_part(kQuery, message));
}

std::expected<RouteInput, Response> extract(const Request& req, InputKind kind, std::string_view record_name) {
    // A body that was not read whole cannot feed any handler, whatever its
    // route declares, so the refusal comes first.
    if (req.body_too_large) return std::unexpected(text_response(Status::payload_too_large, two_part(kBuffer, "length limit exceeded")));
    if (req.body_error) return std::unexpected(text_response(Status::bad_request, two_part(kBuffer, *req.body_error)));

    RouteInput in;
    in.query = parse_query(req.query());
    switch (kind) {
    case InputKind::None:
    case InputKind::Query:
        break;
    case InputKind::RawBody:
        in.raw_body = req.msg.body();
        break;
    case InputKind::JsonRecord:
    case InputKind::JsonValue: {
        auto ct = req.header("Content-Type");
        if (!ct || !is_json_content_type(*ct)) return std::unexpected(text_response(Status::unsupported_media_type, kNeedJson));
        // A record reader decides about repeated keys itself: a known field
        // met twice is a data error (422), an unknown one is ignored. A bare
        // value keeps the strict reading.
        auto parsed = json::parse(req.msg.body(), {.reject_duplicate_keys = kind == InputKind::JsonValue});
        if (!parsed) return std::unexpected(text_response(Status::bad_request, two_part(kJsonSyntax, parsed.error().to_string())));
        if (kind == InputKind::JsonRecord && !parsed->is_object() && !parsed->is_array()) {
            std::string noun = record_name.empty() ? std::string("a map") : std::string(record_name);
            json::Error e = json::invalid_type(*parsed, noun);
            // Reports where the value ends; a line of 0 there counts as no end position, and the
            // start is used.
            e.pos = parsed->end_pos().line ? parsed->end_pos() : parsed->pos();
            return std::unexpected(json_rejection(e));
        }
        in.json = std::move(*parsed);
        break;
    }
    }
    return in;
}

}  // namespace qvz::http
