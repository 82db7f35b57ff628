#include "mcp/stdio_transport.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <csignal>
#include <memory>

#include "base/blocking.hpp"
#include "base/request_activity.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "http/message.hpp"

namespace qvz::stdio_transport {

namespace {

constexpr std::string_view kFallbackParse =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"内部序列化错误"}})";
constexpr std::string_view kFallbackOther =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"内部序列化错误"}})";

constexpr std::array<std::string_view, 4> kFields{"jsonrpc", "id", "method", "params"};

std::optional<json::Value> non_null(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

// Serialising a DOM value cannot fail here (the writer replaces invalid
// UTF-8 and writes non-finite numbers as null), so the fallback lines are
// kept for the dispatcher's answers that are not objects at all.
std::string serialize(const json::Value& response, std::string_view fallback) {
    if (!response.is_object()) return std::string(fallback);
    return json::to_string(response, json::Layout::Compact);
}

}  // namespace

std::expected<JsonRpcRequest, std::string> parse_request(std::string_view text) {
    // Requests nested 128 levels deep are refused like over HTTP.
    auto parsed = json::parse(text, {.max_depth = 127});
    if (!parsed) return std::unexpected(parsed.error().to_string());
    const json::Value& v = *parsed;
    JsonRpcRequest req;
    if (const json::Array* arr = v.if_array()) {
        if (arr->size() != 4)
            return std::unexpected(
                json::invalid_length(arr->size(), "struct JsonRpcRequest with 4 elements", v.pos()).to_string());
        auto j = json::read_string((*arr)[0]);
        if (!j) return std::unexpected(j.error().to_string());
        auto m = json::read_string((*arr)[2]);
        if (!m) return std::unexpected(m.error().to_string());
        req.jsonrpc = std::move(*j);
        req.id = non_null((*arr)[1]);
        req.method = std::move(*m);
        req.params = non_null((*arr)[3]);
        return req;
    }
    std::optional<json::Error> err =
        json::read_fields(v, "struct JsonRpcRequest", kFields, 0b0101, [&](size_t i, const json::Value& f) {
            switch (i) {
                case 0:
                    return json::assign(json::read_string(f), req.jsonrpc);
                case 1:
                    req.id = non_null(f);
                    return std::optional<json::Error>();
                case 2:
                    return json::assign(json::read_string(f), req.method);
                default:
                    req.params = non_null(f);
                    return std::optional<json::Error>();
            }
        });
    if (err) return std::unexpected(err->to_string());
    return req;
}

json::Value sorted_value(const json::Value& v) {
    if (const json::Object* obj = v.if_object()) {
        json::Value out = json::Value::object();
        // A repeated key keeps its first value, as `find` does.
        for (const json::Member& m : *obj)
            if (out.find(m.key) == nullptr) out.set(m.key, sorted_value(m.value));
        return out;
    }
    if (const json::Array* arr = v.if_array()) {
        json::Value out = json::Value::array();
        for (const json::Value& el : *arr) out.push_back(sorted_value(el));
        return out;
    }
    return v;
}

json::Value jsonrpc_error(const std::optional<json::Value>& id, int64_t code, std::string_view message) {
    json::Value r = json::Value::object();
    r.append("jsonrpc", "2.0");
    if (id) r.append("id", sorted_value(*id));
    json::Value e = json::Value::object();
    e.append("code", static_cast<long long>(code));
    e.append("message", std::string(message));
    r.append("error", std::move(e));
    return r;
}

json::Value jsonrpc_result(const std::optional<json::Value>& id, json::Value result) {
    json::Value r = json::Value::object();
    r.append("jsonrpc", "2.0");
    if (id) r.append("id", sorted_value(*id));
    r.append("result", std::move(result));
    return r;
}

json::Value McpDispatcher::initialize(const std::optional<json::Value>& id) {
    json::Value result = json::Value::object();
    result.append("protocolVersion", "2024-11-05");
    json::Value caps = json::Value::object();
    caps.append("tools", json::Value::object());
    result.append("capabilities", std::move(caps));
    json::Value info = json::Value::object();
    info.append("name", kServiceName);
    info.append("version", kVersion);
    result.append("serverInfo", std::move(info));
    return jsonrpc_result(id, std::move(result));
}

json::Value McpDispatcher::tools_list(const std::optional<json::Value>& id) {
    json::Value result = json::Value::object();
    result.append("tools", json::Value::array());
    return jsonrpc_result(id, std::move(result));
}

json::Value McpDispatcher::tools_call(const std::optional<json::Value>& id, const json::Value& params) {
    std::string name;
    if (const json::Value* n = params.find("name"); n != nullptr && n->is_string()) name = n->get_string();
    return jsonrpc_error(id, -32601, fmt::format("未知工具: {}", name));
}

std::optional<std::string> handle_line(std::string_view trimmed, McpDispatcher& dispatcher) {
    auto req = parse_request(trimmed);
    if (!req) {
        // JSON-RPC 2.0 answers a request whose id could not be read with
        // an id of null; clients match answers by that member.
        return serialize(jsonrpc_error(json::Value(nullptr), -32700, fmt::format("JSON 解析失败: {}", req.error())),
                         kFallbackParse);
    }
    json::Value response;
    if (req->method == "initialize") {
        response = dispatcher.initialize(req->id);
    } else if (req->method == "tools/list") {
        response = dispatcher.tools_list(req->id);
    } else if (req->method == "ping") {
        // Agents send it to see that the connection still answers.
        response = jsonrpc_result(req->id, json::Value::object());
    } else if (req->method == "tools/call") {
        if (!req->params)
            response = jsonrpc_error(req->id, -32602, "缺少 params");
        else
            response = dispatcher.tools_call(req->id, *req->params);
    } else if (req->method.starts_with("notifications/")) {
        return std::nullopt;
    } else {
        response = jsonrpc_error(req->id, -32601, fmt::format("未知方法: {}", req->method));
    }
    return serialize(response, kFallbackOther);
}

namespace {

// The refusal of a line over the body limit, in the words of the HTTP
// transport's 413.
constexpr std::string_view kTooLong =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Failed to buffer the request body: length limit exceeded"}})";

void write_line(std::FILE* out, std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

std::string_view ascii_trim(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

enum class LineRead { Line, TooLong, End };

// Reads one line (without the line feed). A line longer than the HTTP body
// limit is read to its end but not kept: one request is bounded the same
// on both transports, and the server never holds more of it. End at end of
// input or on a read error before any byte.
LineRead read_line(std::FILE* in, std::string& line) {
    line.clear();
    bool any = false;
    bool too_long = false;
    for (;;) {
        int c = std::getc(in);
        if (c == EOF) {
            if (!any || std::ferror(in)) return LineRead::End;
            return too_long ? LineRead::TooLong : LineRead::Line;
        }
        any = true;
        if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
        if (too_long) continue;
        if (line.size() == http::kBodyLimit) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

void serve_stdio(std::FILE* in, std::FILE* out, McpDispatcher& dispatcher,
                 const std::function<void(std::string_view)>& startup_line) {
    startup_line("\n📡 MCP Stdio 模式已就绪，等待 IDE 连接...");
#ifdef SIGPIPE
    // A client that closes its reading end must not kill the server in the
    // middle of a session (skipping the shutdown that writes pending work
    // back and releases the instance lock): the failed write is ignored and
    // the loop reads on until end of input.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    static char in_buf[8192];
    std::setvbuf(in, in_buf, _IOFBF, sizeof in_buf);
    std::string line;
    for (LineRead read; (read = read_line(in, line)) != LineRead::End;) {
        if (read == LineRead::TooLong) {
            write_line(out, std::string(kTooLong));
            continue;
        }
        // A line that is not UTF-8 is one bad request, not the end of the
        // session: the JSON reader refuses it (-32700) and the loop goes on.
        // The Unicode trim is kept for valid text; a broken line is only
        // stripped of ASCII blanks.
        std::string_view trimmed = text::is_valid_utf8(line) ? text::trim(line) : ascii_trim(line);
        if (trimmed.empty()) continue;
        // Each message is request work with a flag of its own: the
        // shutdown (a signal, or the end of input once the last message is
        // answered) gives up whatever it still runs, here or on threads it
        // started, instead of waiting behind it.
        std::optional<std::string> reply;
        {
            blocking::StopScope scope(std::make_shared<std::atomic<bool>>(false));
            request_activity::Scope in_flight;
            reply = handle_line(trimmed, dispatcher);
        }
        if (reply) write_line(out, std::move(*reply));
    }
    std::fputs("Stdio 流已关闭，MCP 服务退出\n", stderr);
    std::fflush(stderr);
}

}  // namespace qvz::stdio_transport
