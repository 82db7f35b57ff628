#include "mcp/mcp_absorb_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <variant>

#include "http/auth.hpp"
#include "base/text.hpp"

namespace qvz::mcp_absorb_tool {

namespace {

using json::Value;
using mcp_server::ToolError;
using mcp_server::ToolOutcome;

struct ServiceCell {
    std::mutex mutex;
    AbsorbService service;
};

ServiceCell& service_cell() {
    static ServiceCell cell;
    return cell;
}

AbsorbService current_service() {
    ServiceCell& c = service_cell();
    std::lock_guard lock(c.mutex);
    return c.service ? c.service : AbsorbService(absorb_without_service);
}

constexpr std::string_view kItemName = "struct DeclaredItem";
// `kind` is another name of `type`: giving both is a repeat of `type`.
constexpr std::array<std::string_view, 4> kItemKeys{"type", "content", "supersedes", "kind"};

json::Result<DeclaredItem> read_item(const Value& v) {
    DeclaredItem item;
    if (const json::Array* arr = v.if_array()) {
        // Too few values name what was expected; values left over after
        // the last field are refused as such.
        if (arr->size() < 2)
            return std::unexpected(json::invalid_length(arr->size(), "struct DeclaredItem with 3 elements", v.pos()));
        if (arr->size() > 3) return std::unexpected(json::invalid_length(arr->size(), "fewer elements in array", v.pos()));
        auto type = json::read_string((*arr)[0]);
        if (!type) return std::unexpected(type.error());
        auto content = json::read_string((*arr)[1]);
        if (!content) return std::unexpected(content.error());
        item.type = std::move(*type);
        item.content = std::move(*content);
        if (arr->size() == 3) {
            auto sup = json::read_opt_string((*arr)[2]);
            if (!sup) return std::unexpected(sup.error());
            item.supersedes = std::move(*sup);
        }
        return item;
    }
    auto reader = json::RecordReader::open(v, kItemName);
    if (!reader) return std::unexpected(reader.error());
    json::SeenFields seen;
    for (const json::Member& m : reader->members()) {
        auto it = std::find(kItemKeys.begin(), kItemKeys.end(), m.key);
        if (it == kItemKeys.end()) continue;
        size_t index = static_cast<size_t>(it - kItemKeys.begin());
        if (index == 3) index = 0;
        if (auto dup = seen.mark(index, kItemKeys[index], m.key_pos)) return std::unexpected(*dup);
        if (index == 2) {
            auto sup = json::read_opt_string(m.value);
            if (!sup) return std::unexpected(sup.error());
            item.supersedes = std::move(*sup);
            continue;
        }
        auto s = json::read_string(m.value);
        if (!s) return std::unexpected(s.error());
        (index == 0 ? item.type : item.content) = std::move(*s);
    }
    if (!seen.seen(0)) return std::unexpected(json::missing_field("type", reader->end_pos()));
    if (!seen.seen(1)) return std::unexpected(json::missing_field("content", reader->end_pos()));
    return item;
}

}  // namespace

void install_absorb_service(AbsorbService service) {
    ServiceCell& c = service_cell();
    std::lock_guard lock(c.mutex);
    c.service = std::move(service);
}

AbsorbResult absorb_without_service(const mcp_server::State& /*state*/, const ContextAbsorbRequest& request,
                                    bool multi_tenant) {
    if ((!request.text || text::is_blank(*request.text)) && request.items.empty())
        return std::unexpected(AbsorbError{AbsorbErrorKind::InvalidInput, "text 与 items 至少提供一个"});
    auto opt_view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    auth::ScopeResolution scope =
        auth::resolve_write_scope(multi_tenant, opt_view(request.user_id), opt_view(request.session_id));
    if (const auto* refusal = std::get_if<auth::ScopeRefusal>(&scope))
        return std::unexpected(AbsorbError{
            AbsorbErrorKind::Scope, *refusal == auth::ScopeRefusal::UserRequired ? "user_required" : "scope_required"});
    AbsorbReport report;
    report.host = request.host.value_or("generic");
    report.source = request.source.value_or(request.items.empty() ? "auto_distill" : "model_declared");
    report.dry_run = request.dry_run;
    return report;
}

json::Result<std::vector<DeclaredItem>> read_declared_items(const Value& v) {
    return json::read_list<DeclaredItem>(v, read_item);
}

std::string absorb_report_text(const AbsorbReport& r) {
    std::string out = fmt::format("沉淀完成（host={} source={}）\n候选 {} / 写入 {} / 跳过 {} / 失败 {}", r.host,
                                  r.source, r.candidates, r.written, r.skipped, r.failed);
    if (r.dry_run) out += "\n（dry_run：未写库）";
    for (const AbsorbItemOutcome& item : r.items) out += fmt::format("\n- [{}] {}", item.reason, item.content);
    for (const std::string& d : r.dropped) out += fmt::format("\n- [dropped] {}", d);
    return out;
}

ToolOutcome absorb_arm(const mcp_server::ToolCall& call) {
    const Value& args = call.args;
    ContextAbsorbRequest req;
    if (const Value* items = args.find("items"); items != nullptr && !items->is_null()) {
        auto read = read_declared_items(*items);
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
    if (auto cap = mcp_server::u64_arg(args, "importance_cap"))
        req.importance_cap = static_cast<uint8_t>(std::clamp<uint64_t>(*cap, 1, 6));
    req.max_items = mcp_server::u64_arg(args, "max_items");
    req.dry_run = mcp_server::bool_arg(args, "dry_run").value_or(false);

    AbsorbResult result = current_service()(call.state, req, auth::api_token_enabled());
    if (!result) {
        const AbsorbError& e = result.error();
        switch (e.kind) {
            case AbsorbErrorKind::InvalidInput:
                return std::unexpected(ToolError{-32602, e.message});
            case AbsorbErrorKind::Scope:
                return std::unexpected(
                    ToolError{-32602, fmt::format("{}: 多租户模式必须提供 user_id 或 session_id", e.message)});
            case AbsorbErrorKind::Internal:
                break;
        }
        return std::unexpected(ToolError{-32603, e.message});
    }
    return absorb_report_text(*result);
}

}  // namespace qvz::mcp_absorb_tool
