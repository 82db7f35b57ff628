#pragma once
// The MCP front of the server: the JSON-RPC method dispatch shared by the
// two transports (`POST /mcp` and the standard-input loop), the fixed
// `initialize` answer, the tool catalogue of `tools/list` and the tool-call
// dispatcher with its sixteen arms.
//
// Both transports give byte-identical answers: the stdio loop of
// `stdio_transport` drives `Dispatcher` (an `McpDispatcher`), and the HTTP
// handler registered as "server::handle_mcp_post" runs the same functions.
// Every object inside a result or an echoed id is written with its keys in
// ascending byte order; the envelope keeps the protocol order.
//
// Every arm is built in: the store arms here, the others in their own
// modules (`mcp_recall_tool`, `mcp_recall_enhanced`, `mcp_batch_remember`,
// `mcp_code_tools`, `mcp_association_tools`, `mcp_absorb_tool`), each of
// which reaches the subsystems not yet built through a hook whose default
// answers an empty result. Start-up may still replace an arm (for example
// `recall` with its engine paths) through `set_tool_arm`; a hook replaces a
// built-in arm of the same name. `archive` is refused in token mode before
// any arm runs, `memory_stats` and `system_health` (whole-store reports) in
// their arms, to every caller but the operator's token over HTTP. A user
// token's call over HTTP has its arguments bound to its user (403-like
// JSON-RPC error -32602 "user_mismatch: …" for another).
//
// Threading: the catalogue and `initialize` touch no shared data. Tool
// arms block on the store lock of `ServerState` (sync, not awaitable), so
// the HTTP handler runs `tools/call` on the state's blocking pool, except a
// `recall` that needs no wait at all (its lock free now, its files known
// unchanged, nothing called out), which it answers on the I/O thread; the
// stdio loop calls them on its own thread. The store arms of this module
// take the plain lock: their holds are not counted in the lock statistics
// (the "mcp.store" row is not theirs to raise). `set_tool_arm` is meant for
// start-up; the table is guarded, so a late call is safe but races with
// calls in flight.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/auth.hpp"
#include "base/json.hpp"
#include "store/memory_types.hpp"
#include "mcp/stdio_transport.hpp"

namespace qvz::http {
class HandlerRegistry;
}
namespace qvz::server_state {
struct ServerState;
}

namespace qvz::mcp_server {

using State = std::shared_ptr<server_state::ServerState>;
using stdio_transport::JsonRpcRequest;

// The mandatory-use rules handed to agents in the `initialize` answer.
extern const std::string_view kServerInstructions;

// A request that could not be read: `syntax` faults (an array longer than
// four elements) are refused like malformed JSON, the others like a body
// of the wrong shape.
struct RequestFault {
    bool syntax = false;
    json::Error error;
};

// Reads an already parsed body as a request: an object (known keys once
// each, `jsonrpc` and `method` strings) or an array of exactly four
// elements in member order. A null `id`/`params` counts as absent.
// Nesting of 128 levels or more is refused (the request is level 1).
std::expected<JsonRpcRequest, RequestFault> read_request(const json::Value& v);

// Copy of `v` whose objects (at any depth) have their keys in ascending
// byte order, as results and echoed ids are written.
json::Value sorted_value(const json::Value& v);

// The envelopes; `id` is echoed with sorted object keys.
json::Value jsonrpc_result(const std::optional<json::Value>& id, json::Value result);
json::Value jsonrpc_error(const std::optional<json::Value>& id, int64_t code, std::string_view message);

json::Value initialize_result(const std::optional<json::Value>& id);
// {"tools":[...sixteen definitions...]}
json::Value tool_catalogue();
json::Value tools_list_result(const std::optional<json::Value>& id);
// `tools_list_result(id)` as written compactly on the wire: the catalogue's
// text is written once and spliced into each answer, so that a request
// neither copies nor writes the catalogue again.
std::string tools_list_text(const std::optional<json::Value>& id);

// {"content":[{"type":"text","text":text}]}
json::Value tool_text_content(std::string_view text);
// The string elements of an array, in order; other elements skipped.
std::vector<std::string> json_string_array(const json::Value& array);

// What a tool arm ends with: its answer text or a JSON-RPC error.
struct ToolError {
    int64_t code = -32603;
    std::string message;
};
using ToolOutcome = std::expected<std::string, ToolError>;

// What an arm is handed; each arm reads its arguments and resolves the
// caller scope itself, in the order its answers depend on.
struct ToolCall {
    const State& state;
    const json::Value& args;  // any JSON value; non-objects have no members
    // Made with the operator's token over HTTP: the whole-store tools that
    // token mode refuses to everyone else are open to it.
    bool operator_call = false;
};
using ToolArm = std::function<ToolOutcome(const ToolCall&)>;

// Argument readers of the arms: a value of another JSON type counts as
// absent (no error); `args` that is not an object has no members.
std::optional<std::string> text_arg(const json::Value& args, std::string_view name);
std::optional<uint64_t> u64_arg(const json::Value& args, std::string_view name);
std::optional<int64_t> i64_arg(const json::Value& args, std::string_view name);
std::optional<bool> bool_arg(const json::Value& args, std::string_view name);
std::vector<std::string> list_arg(const json::Value& args, std::string_view name);

// The caller scope from `user_id`/`session_id`; in token mode a refusal is
// the -32602 error "user_required: …" (a session without a user) or
// "scope_required: …" (nobody named). Absent: no scope.
std::expected<std::optional<auth::CallerScope>, ToolError> resolve_scope(const json::Value& args);
// The tools' scope refusal for a refusal code ("user_required",
// "scope_required").
std::string scope_refusal_text(std::string_view code);

// The memory a remember request describes (a new id, now as its times,
// the lenient readings of every field, `user_id` as the caller's user key,
// `session_id` trimmed). `defaults` holds call-level `privacy_level`,
// `session_id`, `user_id` and `event_id` for members `args` lacks or
// cannot use (the batch form).
memory_types::Memory build_memory_from_args(const json::Value& args, const std::string& content,
                                            const json::Value* defaults = nullptr);

// Refreshes the project record of the served source folder after a write;
// a failure is one warning line on standard error.
void refresh_project_record(const State& state);

// Installs (or replaces) the arm of a tool implemented elsewhere.
void set_tool_arm(std::string_view tool, ToolArm arm);

// The tool-call dispatcher: reads `name` and `arguments` from `params`
// (any JSON value) and runs the arm (the arms resolve their own scope).
// Always a complete answer. Blocks while an arm waits for the store lock.
json::Value handle_tools_call(const State& state, const std::optional<json::Value>& id,
                              const json::Value& params, bool operator_call = false);

// The method dispatch for a request already read; none for a notification.
// `tools/call` runs inline (blocking).
std::optional<json::Value> dispatch_jsonrpc(const State& state, const JsonRpcRequest& request,
                                            bool operator_call = false);

// The stdio transport's dispatcher over the same functions.
class Dispatcher final : public stdio_transport::McpDispatcher {
public:
    explicit Dispatcher(State state) : state_(std::move(state)) {}
    json::Value initialize(const std::optional<json::Value>& id) override;
    json::Value tools_list(const std::optional<json::Value>& id) override;
    json::Value tools_call(const std::optional<json::Value>& id, const json::Value& params) override;

private:
    State state_;
};

// For `startup::services().make_dispatcher`.
std::unique_ptr<stdio_transport::McpDispatcher> make_dispatcher(State state);

// Registers "server::handle_mcp_post" (the `POST /mcp` handler). Its route
// hands over the raw body: the handler checks the media type (415) and
// reads the body itself, so that a repeated key, which is well-formed JSON,
// is refused as a fault of the request (422) rather than of the syntax.
void register_mcp_routes(http::HandlerRegistry& registry);

}  // namespace qvz::mcp_server
