#pragma once
// The MCP `absorb` tool: an agent hands over, at the end of a task, its
// final reply or the conclusions it declares, and the absorb service turns
// them into memories. The arm reads the arguments into a
// `ContextAbsorbRequest`, calls the service, maps its three error kinds to
// JSON-RPC errors and renders its `AbsorbReport`.
//
// The service belongs to the context-absorption subsystem and comes in
// through `install_absorb_service`. Until it is installed,
// `absorb_without_service` stands in: it makes the service's own checks
// (something to absorb, the caller's write scope) and applies its defaults,
// then extracts nothing, so the answer is the report of an empty result.
//
// Threading: the arm runs on the caller's thread and holds no lock itself;
// the service takes the store lock as it needs. `install_absorb_service`
// may be called at any time.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_server.hpp"

namespace qvz::mcp_absorb_tool {

// One conclusion declared by the agent; `kind` is accepted for `type`.
struct DeclaredItem {
    std::string type;
    std::string content;
    std::optional<std::string> supersedes;
};

struct ContextAbsorbRequest {
    std::optional<std::string> text;
    std::vector<DeclaredItem> items;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<std::string> project;
    std::optional<std::string> host;
    std::optional<std::string> source;
    std::optional<uint8_t> importance_cap;
    std::optional<uint64_t> max_items;
    bool dry_run = false;
};

struct AbsorbItemOutcome {
    std::string content;
    std::string reason;  // written, would_write, duplicate, no_op, failed
};

struct AbsorbReport {
    std::string host;
    std::string source;
    uint64_t candidates = 0;
    uint64_t written = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    bool dry_run = false;
    std::vector<AbsorbItemOutcome> items;
    std::vector<std::string> dropped;
};

enum class AbsorbErrorKind { InvalidInput, Scope, Internal };
struct AbsorbError {
    AbsorbErrorKind kind = AbsorbErrorKind::Internal;
    std::string message;  // the message, or the scope's code text
};

using AbsorbResult = std::expected<AbsorbReport, AbsorbError>;
using AbsorbService =
    std::function<AbsorbResult(const mcp_server::State& state, const ContextAbsorbRequest& request, bool multi_tenant)>;
void install_absorb_service(AbsorbService service);

// The stand-in service: "text 与 items 至少提供一个" when there is nothing
// to absorb, the scope refusals of token mode ("user_required",
// "scope_required"), then an empty report with the defaults applied (host
// "generic"; source "model_declared" with items, else "auto_distill").
AbsorbResult absorb_without_service(const mcp_server::State& state, const ContextAbsorbRequest& request,
                                    bool multi_tenant);

// The `items` argument: a list of objects or of [type, content,
// supersedes] arrays; the error is the JSON reader's description.
json::Result<std::vector<DeclaredItem>> read_declared_items(const json::Value& v);

// "沉淀完成（host=… source=…）\n候选 … / 写入 … / 跳过 … / 失败 …" and the
// item and dropped lines; no line feed at the end.
std::string absorb_report_text(const AbsorbReport& report);

mcp_server::ToolOutcome absorb_arm(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_absorb_tool
