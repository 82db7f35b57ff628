#pragma once
// MCP over standard input and output: one JSON-RPC 2.0 message per input
// line, at most one response line per message, nothing else on standard
// output. The loop owns the framing and the replies it builds itself (parse
// errors, unknown methods, a call without params, `ping`, silent
// notifications); the work of `initialize`, `tools/list` and `tools/call` is
// done by an `McpDispatcher`, so the loop does not depend on the tool
// catalogue.
//
// Threading: `serve_stdio` runs on the caller's thread and handles messages
// strictly in arrival order; a dispatcher is called from that thread only.
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::stdio_transport {

// One request line as the transports read it.
struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<json::Value> id;      // null counts as absent
    std::string method;
    std::optional<json::Value> params;  // null counts as absent
};

// Reads one request: an object with these keys in any order (others
// ignored, a repeated one refused) or an array of the four in that order.
// The error text is the JSON reader's, with its line and column.
std::expected<JsonRpcRequest, std::string> parse_request(std::string_view text);

// Copy of `v` whose objects (at any depth) have their keys in ascending
// byte order, as results and echoed ids are written.
json::Value sorted_value(const json::Value& v);

// {"jsonrpc":"2.0","id":...,"error":{"code":..,"message":..}} with the keys
// in protocol order and `id` left out when absent. The `id` is echoed with
// its object keys sorted, so that both transports write the same bytes
// whichever side builds the answer.
json::Value jsonrpc_error(const std::optional<json::Value>& id, int64_t code, std::string_view message);
// {"jsonrpc":"2.0","id":...,"result":...}
json::Value jsonrpc_result(const std::optional<json::Value>& id, json::Value result);

// The MCP work behind the loop. The default answers `initialize` with the
// protocol handshake, lists no tools and refuses tool calls, so that the
// transport is usable before the tool catalogue is wired in.
class McpDispatcher {
public:
    McpDispatcher() = default;
    virtual ~McpDispatcher() = default;
    McpDispatcher(const McpDispatcher&) = delete;
    McpDispatcher& operator=(const McpDispatcher&) = delete;

    virtual json::Value initialize(const std::optional<json::Value>& id);
    virtual json::Value tools_list(const std::optional<json::Value>& id);
    // `params` is present (not null); may block on store locks.
    virtual json::Value tools_call(const std::optional<json::Value>& id, const json::Value& params);
};

// The response line (without its line break) for one trimmed input line, or
// none when nothing is answered (a notification).
std::optional<std::string> handle_line(std::string_view trimmed, McpDispatcher& dispatcher);

// Reads `in` line by line until end of input or a read error, writing each
// response with one write and a flush; a line that is not valid UTF-8 is
// answered -32700 like any unreadable request, with an id of null; a line
// longer than the HTTP transport's body limit is answered -32600 without
// being kept or read as a request. Prints
// the ready line through `startup_line` and the closing line on standard
// error. Returns when input has ended; the caller runs the shutdown.
// Ignores SIGPIPE for the process, so that a reader that went away makes
// writes fail (ignored) instead of ending the process.
void serve_stdio(std::FILE* in, std::FILE* out, McpDispatcher& dispatcher,
                 const std::function<void(std::string_view)>& startup_line);

}  // namespace qvz::stdio_transport
