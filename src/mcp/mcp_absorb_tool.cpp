/*
 * Carries one absorb tool call from its JSON arguments to a text report. `absorb_arm` has
 * `read_absorb_args` build the request, moves it into the absorb service, and then either maps the
 * service's error to a JSON-RPC code or renders the result with `absorb_report_text`. No state is
 * kept between calls.
 */
#include "mcp/mcp_absorb_tool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "absorb/context_absorb.hpp"
#include "http/auth.hpp"

namespace qvz::mcp_absorb_tool {

using json::Value;
using mcp_server::ToolError;
using mcp_server::ToolOutcome;

// A malformed `items` is the only failure raised here; rules that span several arguments are left
// to the service.
std::expected<absorb_service::AbsorbRequest, ToolError> read_absorb_args(const Value& args) {
    absorb_service::AbsorbRequest req;
    // An explicit null counts as absent, so `req.items` keeps its default and nothing is decoded.
    if (const Value* items = args.find("items"); items != nullptr && !items->is_null()) {
        auto read = context_absorb::read_declared_items(*items);
        // The items are decoded from the arguments already read, not from
        // the request text: the description names the problem without a
        // place in the body.
        if (!read) return std::unexpected(ToolError{-32602, fmt::format("items 格式非法: {}", read.error().message)});
        req.items = std::move(*read);
    }
    req.text = mcp_server::text_arg(args, "text");
    req.session_id = mcp_server::text_arg(args, "session_id");
    req.user_id = mcp_server::text_arg(args, "user_id");
    req.project = mcp_server::text_arg(args, "project");
    req.host = mcp_server::text_arg(args, "host");
    req.source = mcp_server::text_arg(args, "source");
    // Clamped to 1 to 6 while still 64 bits wide, then narrowed: 0 becomes 1 and 256 becomes 6,
    // whereas narrowing first would turn 256 into 0.
    if (auto cap = mcp_server::u64_arg(args, "importance_cap"))
        req.importance_cap = static_cast<uint8_t>(std::clamp<uint64_t>(*cap, 1, 6));
    req.max_items = mcp_server::u64_arg(args, "max_items");
    // A missing flag means a real run, so a dry run has to be asked for.
    req.dry_run = mcp_server::bool_arg(args, "dry_run").value_or(false);
    return req;
}

// Each added line brings its own leading line feed, so empty lists leave just the two summary
// lines.
std::string absorb_report_text(const absorb_service::AbsorbResult& r) {
    std::string out = fmt::format("沉淀完成（host={} source={}）\n候选 {} / 写入 {} / 跳过 {} / 失败 {}", r.host,
                                  r.source, r.candidates, r.written, r.skipped, r.failed);
    if (r.dry_run) out += "\n（dry_run：未写库）";
    for (const auto& item : r.items) out += fmt::format("\n- [{}] {}", item.reason, item.content);
    for (const std::string& d : r.dropped) out += fmt::format("\n- [dropped] {}", d);
    return out;
}

ToolOutcome absorb_arm(const mcp_server::ToolCall& call) {
    auto req = read_absorb_args(call.args);
    if (!req) return std::unexpected(req.error());
    // Without a server state the service is handed a null store.
    std::shared_ptr<server_state::StoreCell> store = call.state ? call.state->store : nullptr;
    // The request is moved away here and must not be read afterwards. Token mode is asked for on
    // each call.
    absorb_service::AbsorbOutcome result = absorb_service::absorb(store, std::move(*req), auth::api_token_enabled());
    if (!result) {
        const absorb_service::AbsorbError& e = result.error();
        // Bad input and scope refusals are the caller's to correct and give -32602, invalid
        // params. A failed task leaves the switch and gives -32603, internal error.
        switch (e.kind) {
            case absorb_service::AbsorbErrorKind::InvalidInput:
                return std::unexpected(ToolError{-32602, e.message});
            case absorb_service::AbsorbErrorKind::Scope:
                return std::unexpected(ToolError{-32602, mcp_server::scope_refusal_text(e.message)});
            case absorb_service::AbsorbErrorKind::TaskFailed:
                break;
        }
        return std::unexpected(ToolError{-32603, e.message});
    }
    return absorb_report_text(*result);
}

}  // namespace qvz::mcp_absorb_tool
