#pragma once
// The MCP `absorb` tool: an agent hands over, at the end of a task, its
// final reply or the conclusions it declares, and the absorb service turns
// them into memories. The arm reads the arguments into the service's
// request, calls the service, maps its three error kinds to JSON-RPC errors
// and renders its result.
//
// Threading: the arm runs on the caller's thread (a blocking one) and holds
// no lock itself; the service takes the store lock as it needs.
#include <expected>
#include <string>

#include "absorb/absorb_service.hpp"
#include "base/json.hpp"
#include "mcp/mcp_server.hpp"

namespace qvz::mcp_absorb_tool {

// The tool's arguments as the service's request; a malformed `items` is
// refused with -32602 "items 格式非法: …".
std::expected<absorb_service::AbsorbRequest, mcp_server::ToolError> read_absorb_args(const json::Value& args);

// "沉淀完成（host=… source=…）\n候选 … / 写入 … / 跳过 … / 失败 …" and the
// item and dropped lines; no line feed at the end.
std::string absorb_report_text(const absorb_service::AbsorbResult& result);

mcp_server::ToolOutcome absorb_arm(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_absorb_tool
