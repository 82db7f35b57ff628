/*
 * Answers Model Context Protocol requests, as JSON-RPC 2.0, for a memory store and a code index. A
 * request is read by read_request, goes through dispatch_jsonrpc to handle_tools_call, and run_arm
 * picks an installed hook or the built-in arm, whose text or error is then wrapped in an envelope.
 * The HTTP handler adds body parsing, binding of the caller's user and a choice of thread; the
 * stdio transport comes in through Dispatcher. Requests share the hook table, the catalogue and
 * the store, whose lock is held for reading by reports and for writing by changes, while flushes
 * wait until it is released.
 */
#include "mcp/mcp_server.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <limits>
#include <random>
#include <initializer_list>
#include <map>
#include <mutex>

#include "platform/random.hpp"
#include "base/blocking.hpp"
#include "store/data_dir.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "http/registry.hpp"
#include "mcp/mcp_absorb_tool.hpp"
#include "mcp/mcp_association_tools.hpp"
#include "mcp/mcp_batch_remember.hpp"
#include "mcp/mcp_code_tools.hpp"
#include "mcp/mcp_recall_enhanced.hpp"
#include "mcp/mcp_recall_tool.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/memory_types.hpp"
#include "store/memory_write.hpp"
#include "store/persistence/json.hpp"
#include "store/persistence/archive.hpp"
#include "store/project_id.hpp"
#include "base/text.hpp"
#include "http/server_state.hpp"
#include "base/version.hpp"

namespace qvz::mcp_server {

using json::Value;

// Sent word for word as `instructions` in the answer to initialize. The text tells the client's
// model to call `recall` before its own text search, to call `remember` after code changes and
// decisions, and to fall back to the built-in search only when recall finds nothing. It names both
// tools, so renaming either one means changing this text too.
const std::string_view kServerInstructions =
    "【QVZ 强制规则 · 不可跳过】\n"
    "\n"
    "1. 任何涉及「项目历史 / 用户偏好 / 之前做过的决定 / 上次怎么改的」的查询，\n"
    "   禁止直接使用内置全文搜索（Read / Grep / 文件遍历），必须先调用\n"
    "   `recall` 工具。若跳过该工具，本次任务视为失败。\n"
    "\n"
    "2. 完成任何代码修改后，必须调用 `remember` 记录：新增模块、API 端点、\n"
    "   架构变更、关键决策。这是任务的自然收尾，不需要用户提醒。\n"
    "\n"
    "3. 用户表达技术偏好（\"用 pnpm\"）、做出选型决策（\"数据库选 PostgreSQL\"）、\n"
    "   或产生跨会话约定时，立即 `remember`，不要等到会话结束。\n"
    "\n"
    "4. 上下文接近窗口上限时，先调用 `recall` 取回关键决策，再继续；\n"
    "   不要依赖宿主的自动摘要（它会丢失约束与指代锚点）。\n"
    "\n"
    "5. 检索结果为空时，才允许回退到内置搜索；回退时必须在回复中说明\n"
    "   \"QVZ 未命中，已回退内置搜索\"。";

// ---------------------------------------------------------------------------
// Request reading and envelopes.

namespace {

// The order matters twice: read_request uses these indexes in its switch and in its bit mask, and
// the array form of a request carries its values in this same order.
constexpr std::array<std::string_view, 4> kRequestFields{"jsonrpc", "id", "method", "params"};

// Folds an explicit JSON null into "absent", so `"id": null` and a request without an id look the
// same from here on, and likewise for params.
std::optional<Value> non_null(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

// Requests may nest arrays and objects at most 127 levels deep (the
// request itself is the first level); the JSON reader of stored files
// allows one level more. The deepest container found at level 128 is where
// the reader would have stopped.
std::optional<json::Position> too_deep(const Value& v, uint32_t level) {
    constexpr uint32_t kMaxRequestDepth = 127;
    // Scalars are let through before the level is looked at, so a number sitting at level 128 is
    // accepted while an empty array there is not.
    if (!v.is_array() && !v.is_object()) return std::nullopt;
    // The check comes before the descent, which also bounds this function's own recursion: it is
    // never entered deeper than level 128, however deep the value goes.
    if (level > kMaxRequestDepth) return v.pos();
    if (const json::Array* arr = v.if_array()) {
        for (const Value& el : *arr)
            if (auto p = too_deep(el, level + 1)) return p;
    } else {
        for (const json::Member& m : v.get_object())
            if (auto p = too_deep(m.value, level + 1)) return p;
    }
    // Children are visited in document order and the first hit returns at once, so reaching this
    // point means the whole subtree fits.
    return std::nullopt;
}

// A member of the wrong type is reported with the member's path first.
std::optional<json::Error> read_member_string(const Value& v, std::string_view member, std::string& target) {
    auto r = json::read_string(v);
    if (!r) {
        json::Error e = r.error();
        // Turns an error on the value alone into one that says where it was, in the form "method:
        // ...". The position in the error is kept, since only the message of the copy is replaced.
        e.message = fmt::format("{}: {}", member, e.message);
        return e;
    }
    target = std::move(*r);
    return std::nullopt;
}

}  // namespace

// Accepts a request either as an object or as an array of exactly four values in the order of
// kRequestFields. The flag in RequestFault separates faults of the text (true) from faults of the
// shape (false), and refusal turns that into different HTTP answers. Depth is checked first, so a
// request nested too deeply is reported as such even when its members are wrong as well.
std::expected<JsonRpcRequest, RequestFault> read_request(const Value& v) {
    if (auto pos = too_deep(v, 1)) return std::unexpected(RequestFault{true, json::custom("recursion limit exceeded", *pos)});
    JsonRpcRequest req;
    if (const json::Array* arr = v.if_array()) {
        // The elements are checked in order, as a streaming reader meets
        // them: a member of the wrong type is a fault of the shape even when
        // the array is too long, so a batch of requests is refused as a
        // request of the wrong shape whatever its length.
        const size_t n = arr->size();
        // An empty array skips both string checks and ends in the length error below, with n = 0.
        if (n > 0) {
            auto j = json::read_string((*arr)[0]);
            if (!j) return std::unexpected(RequestFault{false, j.error()});
            req.jsonrpc = std::move(*j);
        }
        // Index 2 is the method. With three elements, as in ["2.0", 1, "ping"], both strings are
        // read without fault and the request is then refused for its length of 3.
        if (n > 2) {
            auto m = json::read_string((*arr)[2]);
            if (!m) return std::unexpected(RequestFault{false, m.error()});
            req.method = std::move(*m);
        }
        // Elements beyond the fourth are found while the reader still
        // expects the closing bracket: a fault of the text, not the shape.
        if (n > 4) return std::unexpected(RequestFault{true, json::custom("trailing characters", (*arr)[4].pos())});
        // Together with the check above this leaves only n == 4, which is what makes indexing
        // elements 1 and 3 below valid.
        if (n < 4)
            return std::unexpected(
                RequestFault{false, json::invalid_length(n, "struct JsonRpcRequest with 4 elements", v.end_pos())});
        // The id and params may hold any JSON type, so they are taken over unchecked; a null
        // becomes nullopt.
        req.id = non_null((*arr)[1]);
        req.params = non_null((*arr)[3]);
        return req;
    }
    // The mask 0b0101 has bits 0 and 2 set, the indexes of jsonrpc and method in kRequestFields.
    // The callback receives the same index, so reordering the field list means changing the mask
    // and the switch with it. A returned error ends in a shape fault; an empty optional means the
    // member was accepted.
    std::optional<json::Error> err =
        json::read_fields(v, "struct JsonRpcRequest", kRequestFields, 0b0101, [&](size_t i, const Value& f) {
            switch (i) {
                case 0:
                    return read_member_string(f, "jsonrpc", req.jsonrpc);
                case 1:
                    req.id = non_null(f);
                    return std::optional<json::Error>();
                case 2:
                    return read_member_string(f, "method", req.method);
                default:
                    // Index 3, params, shares the default branch, so a fifth name added to
                    // kRequestFields would silently land here and overwrite params unless it gets
                    // a case of its own.
                    req.params = non_null(f);
                    return std::optional<json::Error>();
            }
        });
    if (err) return std::unexpected(RequestFault{false, std::move(*err)});
    return req;
}

// This and the two envelope builders below only forward to stdio_transport, so answers given over
// HTTP and over stdio have the same form.
Value sorted_value(const Value& v) { return stdio_transport::sorted_value(v); }

Value jsonrpc_result(const std::optional<Value>& id, Value result) {
    return stdio_transport::jsonrpc_result(id, std::move(result));
}

Value jsonrpc_error(const std::optional<Value>& id, int64_t code, std::string_view message) {
    return stdio_transport::jsonrpc_error(id, code, message);
}

// The answer is the same for each client: the protocol version is a constant and is not
// negotiated, since the request's params do not reach this function.
Value initialize_result(const std::optional<Value>& id) {
    Value result = Value::object();
    result.set("protocolVersion", "2024-11-05");
    Value caps = Value::object();
    // In the protocol the presence of the `tools` key announces the capability. The empty object
    // promises no extras, such as notices of a changed tool list.
    caps.set("tools", Value::object());
    result.set("capabilities", std::move(caps));
    Value info = Value::object();
    info.set("name", kServiceName);
    info.set("version", kVersion);
    result.set("serverInfo", std::move(info));
    result.set("instructions", kServerInstructions);
    return jsonrpc_result(id, std::move(result));
}

// ---------------------------------------------------------------------------
// Tool catalogue. Objects are built with `set`, so every key comes out in
// ascending byte order whatever the order of the calls below.

namespace {

// An empty description leaves the key out instead of sending an empty text, which is how the bare
// item types, for example prop("string") inside a list, stay short.
Value prop(std::string_view type, std::string_view description = {}) {
    Value p = Value::object();
    p.set("type", type);
    if (!description.empty()) p.set("description", description);
    return p;
}

// Takes the schema by value so that calls can be nested around prop. The default is only
// advertised to the client; nothing here applies it, so the arm must use the same value when the
// argument is missing.
Value with_default(Value p, Value def) {
    p.set("default", std::move(def));
    return p;
}

// An array schema whose items are plain strings. On the receiving side list_arg reads such an
// argument and drops elements that are not strings.
Value string_list(std::string_view description) {
    Value p = prop("array", description);
    p.set("items", prop("string"));
    return p;
}

// An empty list gives an empty JSON array, so a schema without mandatory arguments still carries a
// `required` key.
Value names(std::initializer_list<std::string_view> list) {
    Value out = Value::array();
    for (std::string_view n : list) out.push_back(n);
    return out;
}

// An object schema (used for array elements): type, properties, required.
Value object_schema(Value properties, std::initializer_list<std::string_view> required) {
    Value s = Value::object();
    s.set("type", "object");
    s.set("properties", std::move(properties));
    s.set("required", names(required));
    return s;
}

// One catalogue entry before it becomes JSON. The texts are views and `required` does not own its
// elements, so a Tool is meant to be used up in the call that builds it, as the calls of
// tool_value do. Keeping one for later could leave `required` pointing at an array that is gone.
struct Tool {
    std::string_view name;
    std::string_view description;
    Value properties = Value::object();
    std::initializer_list<std::string_view> required;
};

constexpr std::string_view kScopeUser = "多租户域必填：调用者用户标识（本地可信域可缺省）";
constexpr std::string_view kScopeSession = "可选：会话标识（Session 级记忆隔离；多租户域需同时提供 user_id）";

// Wraps the properties into the entry that tools/list returns. The user id is not added to
// `required` even where token mode needs it, because the catalogue is one fixed value for both
// modes; arms that need the scope refuse its absence themselves when called.
Value tool_value(Tool t) {
    // Every tool accepts the caller scope; a tool that declares the two
    // properties itself keeps its own texts.
    if (t.properties.find("user_id") == nullptr) t.properties.set("user_id", prop("string", kScopeUser));
    // Checked separately from user_id, so a tool may word one of the two itself and take the
    // shared text for the other. remember declares both.
    if (t.properties.find("session_id") == nullptr) t.properties.set("session_id", prop("string", kScopeSession));
    Value schema = Value::object();
    schema.set("type", "object");
    schema.set("properties", std::move(t.properties));
    schema.set("required", names(t.required));
    Value v = Value::object();
    v.set("name", t.name);
    v.set("description", t.description);
    v.set("inputSchema", std::move(schema));
    return v;
}

constexpr std::string_view kMemoryTypeText = "记忆类型: fact | preference | decision | code_context | conversation | experience";

// The defaults shown here (fact, 5, user) are repeated by hand in build_memory_from_args, which
// never looks at the schema, so a change to one side needs the same change on the other. Only
// content is mandatory. The long event_id text tells the model to invent the id itself and to
// reuse it for memories of one occasion.
Value remember_tool() {
    Value p = Value::object();
    p.set("content", prop("string", "记忆内容，如 '用户偏好使用 pnpm 而非 npm'"));
    p.set("memory_type", with_default(prop("string", kMemoryTypeText), "fact"));
    p.set("project", prop("string", "关联项目名称（空=全局记忆）"));
    p.set("tags", string_list("标签列表，如 ['pnpm', 'tooling']"));
    p.set("importance", with_default(prop("integer", "重要性 1-10（默认 5）"), 5));
    p.set("ttl_days", prop("integer", "存活天数（默认 0=永久）"));
    p.set("privacy_level", with_default(prop("string", "隐私级别: session | user | global（默认 user）"), "user"));
    p.set("session_id", prop("string", "会话 ID（privacy_level=session 时使用）"));
    p.set("user_id", prop("string", "用户 ID（privacy_level=user 时使用）"));
    p.set("event_id",
          prop("string",
               "事件 ID — 这条记忆来自哪一次经历/事件。同一次经历产生的多条记忆使用**相同** event_id，即可建立『共同经历』关联（即使内容语义不相似）。【生成规则】由调用方（你）生成并复用，不要由系统猜：用『类型-对象-时间窗』构成可读 ID，如 `trip-hangzhou-2026-09`、`dinner-2026-09-16`、`task-fix-login-20260916`。规则：① 同一次对话/外出/任务内写入的多条记忆，全部用同一个值；② 换一次经历就换新值；③ 只写一次的记忆可不填（填了也无害）。【为什么重要】不填则这些记忆之间无法互相联想——它们的关联依据（同一次经历）从未被记录。"));
    Value entity = Value::object();
    entity.set("name", prop("string", "实体名称，如 '小美'、'海底捞'"));
    entity.set("kind", with_default(prop("string", "实体类型: person | place | time | thing | other"), "other"));
    Value entities = prop(
        "array",
        "事件实体 — 这条记忆涉及的人/地/时/物，用于建立『共享实体』关联（跨经历的同一对象，如两条不同记忆都提到『爸爸』）。");
    // Each entity must carry a name; kind may be left out and is advertised as "other".
    entities.set("items", object_schema(std::move(entity), {"name"}));
    p.set("entities", std::move(entities));
    p.set("velquin_preview_gua", prop("string", "可选：Velquin写入时预判的六十四卦名称"));
    p.set("velquin_preview_bagua", prop("string", "可选：Velquin写入时预判的主导八卦名称"));
    p.set("velquin_preview_version", prop("string", "可选：Velquin预判编码版本"));
    return tool_value(
        {"remember",
         "帮 AI 记住一件事——就像给 AI 装了个记事本。记住的内容会在后续对话中自动被检索到。【主动调用时机】1) 用户表达了技术偏好（'用 pnpm'）；2) 做了项目决策（'数据库选 PostgreSQL'）；3) 有重要的约定需要跨会话保留；4) 完成代码修改任务后，自动记录新增的模块、API 端点、架构变更等关键信息（这是任务的自然收尾，无需用户提醒）；5) **经历类内容**（一次外出/一次对话/一件事），此时应带 `event_id` 把同一次经历的多条记忆串起来。【关于 event_id】同一次经历产生的多条记忆填相同值（如一次杭州之行写了『游西湖』和『吃楼外楼』两条），它们之间就能互相联想——即使内容看上去毫不相关。这是『联想』的唯一依据，不填则这些记忆彼此孤立。",
         std::move(p),
         {"content"}});
}

// The item schema repeats most of remember's arguments in shorter words. The event_id exists at
// two levels, and the item's own value goes before that of the batch, which is the order
// build_memory_from_args follows when it is given `defaults`.
Value batch_remember_tool() {
    Value entity = Value::object();
    entity.set("name", prop("string"));
    entity.set("kind", prop("string", "person | place | time | thing | other"));
    Value entities = prop("array", "事件实体（人/地/时/物）");
    entities.set("items", object_schema(std::move(entity), {"name"}));

    Value item = Value::object();
    item.set("content", prop("string", "记忆内容"));
    item.set("memory_type", with_default(prop("string", kMemoryTypeText), "fact"));
    item.set("project", prop("string", "关联项目名称"));
    item.set("tags", string_list("标签列表"));
    item.set("importance", with_default(prop("integer", "重要性 1-10（默认 5）"), 5));
    item.set("event_id", prop("string", "事件 ID — 同一次经历产生的多条记忆使用相同 event_id（建立『共同经历』关联）"));
    item.set("entities", std::move(entities));

    Value p = Value::object();
    p.set("event_id",
          prop("string",
               "批次级事件 ID — 这批记忆同属一次经历时填一次即可（等价于给每条填相同的 event_id）。条目级 event_id 优先于此值。"));
    Value memories = prop("array", "记忆列表，每条记忆包含 content、memory_type、project、tags、importance 等字段");
    // Only content is mandatory in an item, and only the list itself in the call.
    memories.set("items", object_schema(std::move(item), {"content"}));
    p.set("memories", std::move(memories));
    return tool_value(
        {"batch_remember",
         "批量记忆注入 — 一次性写入多条记忆，大幅提升大批量数据注入性能。适用于 LongMemEval 等需要注入大量会话历史的场景。单次最多 200 条。【共同经历】若这批记忆来自同一次经历，在**批次级**传一次 event_id 即可（无需逐条重复）；若批次内混有不同经历，则在对应条目上写各自的 event_id 覆盖。",
         std::move(p),
         {"memories"}});
}

// Besides the query and the filters this describes a nested `navigation` object with up to three
// members: a list of names, a list of probe word lists and a version. Nothing inside it is marked
// as required.
Value recall_tool() {
    Value p = Value::object();
    p.set("query", prop("string", "自然语言查询，如 '用户的包管理器偏好'"));
    p.set("top_k", with_default(prop("integer", "返回结果数（默认 5，最大 100）"), 5));
    p.set("qvz_mode",
          with_default(prop("string", "检索模式: 缺省=三路融合（关键词+深度+语义）| fast（仅关键词）| deep（仅深度语义）"),
                       "fused"));
    p.set("focus_depth",
          with_default(prop("integer", "检索深度（仅 qvz_mode=deep 时生效）。0=全量检索，1=标准，2=深度。默认 1"), 1));
    p.set("memory_type", prop("string", "按类型过滤: fact | preference | decision | code_context | conversation"));
    p.set("project", prop("string", "按项目过滤"));
    p.set("tags", string_list("按标签过滤"));
    p.set("min_importance", prop("integer", "最低重要性阈值（0-10）"));

    Value nav_props = Value::object();
    nav_props.set("palaces", string_list("轨迹卦宫名序列（最多 4 个，如 乾/兑/坤/艮/震/巽/坎/离）"));
    Value probes = prop("array", "每个卦宫的探测词组（与 palaces 同序，可选）");
    // Probes is an array of arrays of strings, with one inner list for each entry of palaces in
    // the same order, as in [["a","b"],["c"]] for two palaces. The inner array has no description
    // of its own.
    Value probe = prop("array");
    probe.set("items", prop("string"));
    probes.set("items", std::move(probe));
    nav_props.set("probes", std::move(probes));
    nav_props.set("version", prop("string", "推演版本标识"));
    Value navigation = prop(
        "object",
        "Velquin导航信号（可选，需服务端 QVZ_VELQUIN_NAVIGATE=1）。由Velquin状态机在查询推演产出的检索方向：{\"palaces\":[\"兑\",\"坤\"],\"probes\":[[\"吃\",\"餐厅\"],[\"出行\",\"徒步\"]],\"version\":\"velquin-v23-pilot\"}。probes 可选（与 palaces 同序的探测词组，缺省回退卦宫宫义）。仅 deep 模式生效，改变检索候选集而非重排；缺省行为与既有版本一致");
    navigation.set("properties", std::move(nav_props));
    p.set("navigation", std::move(navigation));
    return tool_value(
        {"recall",
         "语义检索历史记忆。支持两种模式：fast（关键词匹配，默认）和 deep（深度语义检索，使用编码器 + 聚焦检索）。【主动调用时机】1) 会话开始时，先调用 recall 检索项目架构概览（query='项目架构 模块组织 入口文件'），获取已有上下文；2) 遇到不确定的模块/函数/概念时，优先 recall 而非直接读源文件；3) 用户开始新任务时，recall 相关专题记忆。只有 recall 结果不足时才读取源文件，以减少上下文溢出。",
         std::move(p),
         {"query"}});
}

Value forget_tool() {
    Value p = Value::object();
    p.set("memory_id", prop("string", "要删除的记忆 ID"));
    return tool_value({"forget",
                       "删除一条记忆。【主动调用时机】当模块/文件被删除时，调用此工具删除对应的记忆，保持记忆库与代码同步。",
                       std::move(p),
                       {"memory_id"}});
}

// Both the id and the new content are mandatory. Importance has no advertised default because
// leaving it out is passed on as "no value", not as some number.
Value update_memory_tool() {
    Value p = Value::object();
    p.set("memory_id", prop("string", "要更新的记忆 ID"));
    p.set("content", prop("string", "新的记忆内容"));
    p.set("importance", prop("integer", "新的重要性（可选）"));
    return tool_value(
        {"update_memory",
         "更新一条已有记忆的内容。【主动调用时机】1) 修改了已有模块的职责或入口函数时；2) 重命名了文件或函数时；3) 修改了 API 端点的路径或方法时；4) 修改了项目配置（依赖、构建等）时。先用 recall 找到对应记忆的 memory_id，再调用此工具更新。",
         std::move(p),
         {"memory_id", "content"}});
}

// The defaults here are the ones list_memories_arm falls back to: created_at, desc, 20, 0 and
// false. The arm also holds limit within 1 to 100, a bound the schema does not state.
Value list_memories_tool() {
    Value p = Value::object();
    p.set("memory_type", prop("string", "按类型过滤"));
    p.set("project", prop("string", "按项目过滤"));
    p.set("tags", string_list("按标签过滤"));
    p.set("sort_by", with_default(prop("string", "排序字段: created_at | importance | last_accessed"), "created_at"));
    p.set("order", with_default(prop("string", "排序方向: desc | asc"), "desc"));
    p.set("limit", with_default(prop("integer", "分页大小（默认 20）"), 20));
    p.set("offset", with_default(prop("integer", "分页偏移（默认 0）"), 0));
    p.set("include_expired",
          with_default(prop("boolean", "是否包含已过期记忆（默认 false；导出/清理场景可开启）"), false));
    return tool_value({"list_memories", "列出记忆库中的记忆，支持分页、过滤和排序。", std::move(p), {}});
}

Value search_code_tool() {
    Value p = Value::object();
    p.set("query",
          prop("string", "你想找什么？输入函数名（如 'authenticate_user'）、变量名、或者自然语言描述（如 '处理登录的代码'）"));
    p.set("top_k", with_default(prop("integer", "返回结果数量（默认 5，最大 20）"), 5));
    return tool_value(
        {"search_code",
         "在项目代码中查找代码片段。输入你记得的任何信息：函数名、变量名、文件路径，或者自然语言描述（如「处理用户登录的代码在哪？」）。默认使用精确关键词匹配——零延迟、零下载，适合你知道函数名但懒得手动翻文件的场景。如果你编译时启用了语义模式（--features ml），则能理解模糊的自然语言描述。",
         std::move(p),
         {"query"}});
}

// The reason is optional; when it is missing, the arm passes none to the store and prints a
// placeholder in its answer.
Value correct_memory_tool() {
    Value p = Value::object();
    p.set("memory_id", prop("string", "要修正的记忆 ID"));
    p.set("content", prop("string", "修正后的正确内容"));
    p.set("reason", prop("string", "修正原因（如 '用户手动修正'、'信息已过时'）"));
    return tool_value({"correct_memory",
                       "用户修正记忆 — 修正一条已结晶的记忆，保留修正历史。适用于用户手动纠正 AI 记忆中的错误或过时信息。",
                       std::move(p),
                       {"memory_id", "content"}});
}

Value recall_enhanced_tool() {
    Value p = Value::object();
    p.set("query", prop("string", "自然语言查询"));
    p.set("top_k", with_default(prop("integer", "返回结果数（默认 5，最大 100）"), 5));
    p.set("memory_type", prop("string", "按类型过滤"));
    p.set("project", prop("string", "按项目过滤"));
    p.set("tags", string_list("按标签过滤"));
    return tool_value(
        {"recall_enhanced",
         "双路检索增强 — 快速通路（关键词匹配）+ 深度通路（深度语义检索），通过倒数排名融合（RRF）合并结果。适用于需要深度背景的查询。",
         std::move(p),
         {"query"}});
}

Value associations_tool() {
    Value p = Value::object();
    p.set("memory_id", prop("string", "起点记忆 ID"));
    p.set("relation",
          prop("string",
               "只返回某类关联: same_event（手填 event_id）| same_event_auto（系统按同项目+同窗口推断）| shared_entity（共享实体）| derived_from（由它衍生）| crystallized_into（被结晶为它）| evolved_from（自身被更新过）（缺省=全部类型并存）"));
    return tool_value(
        {"associations",
         "记忆关联 — 给出一条记忆，返回它在记录层上的**多类型关联**（结构化关系网络，而非相似度排序）。关系类型：same_event（同一次经历产生，依据 event_id）/ shared_entity（共享人/地/时/物）/ derived_from（由该记忆结晶衍生）。每条关联都带人类可读的『为什么关联』依据。用于回答『我记得 A，什么会让我想起 B』——依据是共同经历与共享实体，不是语义相似。",
         std::move(p),
         {"memory_id"}});
}

Value association_graph_tool() {
    Value p = Value::object();
    p.set("memory_id", prop("string", "起点记忆 ID（图的中心）"));
    p.set("max_nodes", prop("integer", "节点数上限（默认 50，范围 2~500）。超出时结果会标记「已被截断」"));
    return tool_value(
        {"association_graph",
         "联想图 — 给出一条记忆，返回以它为中心的**关联图**（节点=记忆，边=有类型/有方向/有解释的关系）。与 associations 的区别：associations 只给一层直接关联，本工具会做**结构性多跳推理**——若 A 与 B 同一次经历、B 与 C 共享实体，则推出 A 与 C 的**间接关联**（即使 A 与 C 之间没有任何直接记录）。这不是语义相似度匹配，而是由记录推出的、必然成立的结构关系；间接关联会附完整路径，供人工核验。用于发现『用户自己没想到但合理』的关联。",
         std::move(p),
         {"memory_id"}});
}

// Nothing is mandatory at the top level because the conclusions can arrive either inside `text` or
// as ready `items`. Within an item both type and content are required.
Value absorb_tool() {
    Value item = Value::object();
    item.set("type", prop("string", "decision | constraint | preference | conclusion | error | fact | code_context"));
    item.set("content", prop("string"));
    item.set("supersedes", prop("string", "可选：被本条修正的旧内容关键词（仅打标签，不删除）"));
    Value items = prop("array", "模型直接声明的结论条目（优先于 text）");
    items.set("items", object_schema(std::move(item), {"type", "content"}));

    Value p = Value::object();
    p.set("text", prop("string", "本轮最终回复（可含 [QVZ] 结论块）"));
    p.set("items", std::move(items));
    p.set("project", prop("string", "归属项目（缺省不归属）"));
    p.set("host", prop("string", "宿主标识（trae / codex / cursor / claude-code / generic）"));
    p.set("source", prop("string", "来源：model_declared | auto_distill（缺省按解析结果判定）"));
    p.set("importance_cap", prop("integer", "重要性上限（默认 4，最大 6）"));
    p.set("max_items", prop("integer", "单次最多处理条数（默认 10，最大 50）"));
    p.set("dry_run", prop("boolean", "只返回判定结果，不写库"));
    return tool_value(
        {"absorb",
         "任务结束自动沉淀 — 把本轮最终回复（或模型声明的结论条目）解析、过滤、去重后写入记忆库。供无 shell 的宿主兜底（有 shell 的宿主优先用 `qvz absorb`）。与 remember 的区别：remember 写用户显式要求记住的内容；absorb 只收**结论**（decision / constraint / preference / conclusion / error），自动打 auto-summary 标签、importance ≤4、绝不写 Global，命中删除语义时整轮跳过。支持 dry_run 预览判定结果。",
         std::move(p),
         {}});
}

// Puts the sixteen tools in the order a client sees them. A tool has to be known in three places:
// here, in kToolNames, and in builtin_arm or through a hook. Listed only here, it would be offered
// to clients and then answered as an unknown tool.
Value build_catalogue() {
    Value tools = Value::array();
    tools.push_back(remember_tool());
    tools.push_back(batch_remember_tool());
    tools.push_back(recall_tool());
    tools.push_back(forget_tool());
    tools.push_back(update_memory_tool());
    tools.push_back(list_memories_tool());
    // Tools without arguments pass an empty object of properties; tool_value still adds the user
    // and session ids to it.
    tools.push_back(tool_value({"memory_stats", "获取记忆库的统计信息：总数、类型分布、项目分布。", Value::object(), {}}));
    tools.push_back(tool_value(
        {"archive",
         "归档过期记忆。将已过期的记忆从活跃记忆库迁移到冷存储，释放检索空间。返回归档的记忆数量。",
         Value::object(),
         {}}));
    tools.push_back(search_code_tool());
    tools.push_back(
        tool_value({"codebase_stats", "获取代码库索引统计信息：文件数、片段数、类型分布等。", Value::object(), {}}));
    tools.push_back(tool_value(
        {"system_health",
         "系统健康监控 — 获取记忆系统的健康度指标：一致性评分、分布熵、合成比率、编码/检索/合成/修正次数。",
         Value::object(),
         {}}));
    tools.push_back(correct_memory_tool());
    tools.push_back(recall_enhanced_tool());
    tools.push_back(associations_tool());
    tools.push_back(association_graph_tool());
    tools.push_back(absorb_tool());
    Value result = Value::object();
    result.set("tools", std::move(tools));
    return result;
}

}  // namespace

Value tool_catalogue() {
    // Fixed texts: built once, copied per request.
    static const Value catalogue = build_catalogue();
    // Returned by value, so the caller can move it into an envelope while the shared instance
    // stays untouched.
    return catalogue;
}

Value tools_list_result(const std::optional<Value>& id) { return jsonrpc_result(id, tool_catalogue()); }

// Gives the same text as serialising tools_list_result, but writes the large catalogue only once
// per process. Afterwards a request costs one small envelope and one string append, which is why
// the HTTP handler uses it for tools/list.
std::string tools_list_text(const std::optional<Value>& id) {
    static const std::string catalogue = json::to_string(tool_catalogue(), json::Layout::Compact);
    // The envelope around a null result ends in `null}`; the catalogue
    // takes the null's place, so the bytes are the envelope's own.
    std::string out = json::to_string(jsonrpc_result(id, Value()), json::Layout::Compact);
    constexpr std::string_view kNull = "null}";
    // The splice depends on the result being the last member of the envelope. Should the envelope
    // ever end differently, the answer is serialised the ordinary way, slower but still correct.
    if (!out.ends_with(kNull)) return json::to_string(tools_list_result(id), json::Layout::Compact);
    // An envelope that ends in `"result":null}` loses its last five characters and now ends in
    // `"result":`. The catalogue text and one closing brace complete it, hence the + 1 in the
    // reserve.
    out.resize(out.size() - kNull.size());
    out.reserve(out.size() + catalogue.size() + 1);
    out += catalogue;
    out += '}';
    return out;
}

// ---------------------------------------------------------------------------
// Tool-call dispatcher.

Value tool_text_content(std::string_view text) {
    Value item = Value::object();
    item.set("type", "text");
    item.set("text", text);
    Value content = Value::array();
    content.push_back(std::move(item));
    Value result = Value::object();
    result.set("content", std::move(content));
    return result;
}

// Lenient on purpose of use with optional arguments: anything but an array gives an empty list,
// and elements of another type are skipped, so ["a", 3, "b"] yields a and b.
std::vector<std::string> json_string_array(const Value& array) {
    std::vector<std::string> out;
    if (const json::Array* arr = array.if_array())
        for (const Value& el : *arr)
            if (const std::string* s = el.if_string()) out.push_back(*s);
    return out;
}

namespace {

// The gate of handle_tools_call: a name not in this list is refused before any hook is looked up,
// so installing a hook under a new name is not enough to make it callable. The order has no
// meaning; the length in the type must be kept in step with the entries.
constexpr std::array<std::string_view, 16> kToolNames{
    "remember",     "batch_remember", "recall",         "forget",        "update_memory", "list_memories",
    "associations", "association_graph", "absorb",      "memory_stats",  "archive",       "search_code",
    "codebase_stats", "system_health", "correct_memory", "recall_enhanced"};

// Hooks of arms implemented outside this module, keyed by tool name.
struct ArmTable {
    // Guards `arms`. Lookups hold it only long enough to copy or test an entry and never while an
    // arm runs.
    std::mutex mutex;
    // std::less<> allows lookups by string_view without building a std::string for each call.
    std::map<std::string, ToolArm, std::less<>> arms;
};

// A static inside the function is created on first use, so a hook can be installed during static
// initialisation of another translation unit without depending on the order in which units are
// initialised.
ArmTable& arm_table() {
    static ArmTable table;
    return table;
}

// -32602 is JSON-RPC's code for invalid params. It is used for faults the caller can cure by
// changing the arguments, while -32603, internal error, marks failures on this side.
ToolError missing(std::string_view argument) { return ToolError{-32602, fmt::format("缺少参数: {}", argument)}; }

ToolError store_failure(std::string_view prefix, const memory_store::StoreError& e) {
    return ToolError{-32603, fmt::format("{}{}", prefix, e.display())};
}

// Translates the scope of the auth layer into the store's own type. An absent scope stays absent
// and does not become a scope with empty ids.
std::optional<memory_store::CallerScope> store_scope(const std::optional<auth::CallerScope>& scope) {
    if (!scope) return std::nullopt;
    return memory_store::CallerScope{scope->user_key, scope->session_id};
}

// Three things may be missing in turn: the state, its store handle, and the store within that
// handle. Each gives nullptr, which arms answer with no_store. The pointer does not own the store,
// so it must not outlive the state it came from.
memory_store::MemoryStore* store_of(const State& state) {
    return state && state->store ? state->store->store.get() : nullptr;
}

ToolError no_store() { return ToolError{-32603, "记忆库未初始化"}; }

}  // namespace

// Installs a hook or replaces the earlier one for the same tool. In run_arm a hook goes before the
// built-in arm, and for recall and search_code its mere presence also turns off the special HTTP
// paths, so that the hook really gets the call.
void set_tool_arm(std::string_view tool, ToolArm arm) {
    ArmTable& t = arm_table();
    std::lock_guard lock(t.mutex);
    t.arms.insert_or_assign(std::string(tool), std::move(arm));
}

// An argument of another type counts as absent, so `"content": 5` leads to the same
// missing-argument error as no content at all. The other readers below treat a wrong type the same
// way.
std::optional<std::string> text_arg(const Value& args, std::string_view name) {
    if (const Value* v = args.find(name); v != nullptr && v->is_string()) return v->get_string();
    return std::nullopt;
}

// A number written as a string, such as "5", is not an integer and counts as absent; the caller
// then applies its default without reporting an error.
std::optional<uint64_t> u64_arg(const Value& args, std::string_view name) {
    const Value* v = args.find(name);
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    return v->as_u64();
}

std::optional<int64_t> i64_arg(const Value& args, std::string_view name) {
    const Value* v = args.find(name);
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    return v->as_i64();
}

std::optional<bool> bool_arg(const Value& args, std::string_view name) {
    if (const Value* v = args.find(name); v != nullptr && v->is_bool()) return v->get_bool();
    return std::nullopt;
}

// An empty result can mean a missing argument, one that is not an array, or an array without
// strings; callers cannot tell these apart.
std::vector<std::string> list_arg(const Value& args, std::string_view name) {
    if (const Value* v = args.find(name)) return json_string_array(*v);
    return {};
}

std::string scope_refusal_text(std::string_view code) {
    // A session id alone is refused too: the text names what the caller
    // must add, the user.
    return fmt::format("{}: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id", code);
}

// Three outcomes: a scope that was named, a refusal, which becomes an invalid-params error, and no
// scope at all. The last is a success holding an empty optional, so callers must test the expected
// first and the optional separately.
std::expected<std::optional<auth::CallerScope>, ToolError> resolve_scope(const Value& args) {
    auth::ScopeResolution r = auth::caller_scope_from_args(args);
    if (auto* scope = std::get_if<auth::CallerScope>(&r)) return *scope;
    if (const auto* refusal = std::get_if<auth::ScopeRefusal>(&r))
        return std::unexpected(ToolError{-32602, scope_refusal_text(auth::refusal_code(*refusal))});
    return std::optional<auth::CallerScope>();
}

namespace {

// --- Arms on one existing memory ---------------------------------------

ToolOutcome forget_arm(const ToolCall& call) {
    // Arguments and scope are checked before the store is touched, so a malformed call gets its
    // specific error even when there is no store.
    std::optional<std::string> id = text_arg(call.args, "memory_id");
    if (!id) return std::unexpected(missing("memory_id"));
    auto scope = resolve_scope(call.args);
    if (!scope) return std::unexpected(scope.error());
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    // Not finding the memory is an ordinary text answer, not a JSON-RPC error. The wording covers
    // both a memory that is absent and one this caller may not change, without telling which.
    const std::string not_found = fmt::format("未找到记忆: {}（可能已被删除）", *id);
    std::optional<ToolOutcome> answered;  // without a change
    // The outer optional is empty until the change has run; the inner result then tells whether
    // the store accepted it. After the group run exactly one of `answered` and `unflushed` is set,
    // and the code below relies on that when it dereferences `unflushed`.
    std::optional<memory_store::StoreResult<memory_store::UnflushedForget>> unflushed;
    const std::function<void()> change = [&] {
        // An expired memory that is still stored can be forgotten.
        auto target = memory_store::get_memory_to_change(*store, *id, store_scope(*scope), auth::api_token_enabled(),
                                                         memory_store::ExpiredTarget::Allowed);
        if (!target) {
            answered = std::unexpected(store_failure("可见性校验失败: ", target.error()));
        } else if (!target->has_value()) {
            answered = not_found;
        } else {
            // The visibility check above and this removal are in one callback, so they run under
            // one hold of the write side and no other writer can change the memory between them.
            unflushed = memory_store::forget_memory_unflushed(*store, *id, "用户通过 MCP forget 工具删除记忆",
                                                              store_scope(*scope));
        }
    };
    // In one hold of the write side with the other writes waiting for it:
    // a stream of forgets and corrections among readers shuts them out
    // once per group, not once per write.
    memory_store::run_in_write_group(*store, call.state->store->lock, sync::LockOp::McpStore, change);
    if (answered) return std::move(*answered);
    // The flush and the lifecycle save run without the store lock; the
    // answer waits for them.
    auto deleted = *unflushed ? memory_store::finish_forget(*store, **unflushed, "mcp/forget")
                              : memory_store::StoreResult<bool>(std::unexpected(unflushed->error()));
    if (!deleted) return std::unexpected(store_failure("删除失败: ", deleted.error()));
    // The store may still report that nothing was removed; that gets the same text as a target
    // that was not found.
    if (!*deleted) return not_found;
    return fmt::format("已删除记忆: {}", *id);
}

// The owner frame shared by update and correction: the caller may change
// the memory and it has not expired.
std::expected<bool, ToolError> visible_and_live(memory_store::MemoryStore& store, const std::string& id,
                                                const std::optional<auth::CallerScope>& scope) {
    // An error means the lookup itself failed. False means there is no memory this caller may
    // change, and callers turn that into their not-found text.
    auto found = memory_store::get_memory_to_change(store, id, store_scope(scope), auth::api_token_enabled());
    if (!found) return std::unexpected(store_failure("可见性校验失败: ", found.error()));
    return found->has_value();
}

// Runs `change` in the store's write group when the caller may change the
// live memory `id`; otherwise returns the answer, nothing changed.
std::optional<ToolOutcome> change_visible_and_live(const ToolCall& call, memory_store::MemoryStore& store,
                                                   const std::string& id, const std::optional<auth::CallerScope>& scope,
                                                   const std::string& not_found, const std::function<void()>& change) {
    std::optional<ToolOutcome> answered;
    // The check and the change are joined into one callback so that they share one hold of the
    // write lock. Checking first and locking again for the change would let another writer remove
    // or hand over the memory in between.
    const std::function<void()> checked = [&] {
        auto visible = visible_and_live(store, id, scope);
        if (!visible)
            answered = std::unexpected(visible.error());
        else if (!*visible)
            answered = not_found;
        else
            change();
    };
    memory_store::run_in_write_group(store, call.state->store->lock, sync::LockOp::McpStore, checked);
    // Empty means that `change` was called, not that it succeeded; the caller has to look at the
    // result its callback stored.
    return answered;
}

ToolOutcome update_memory_arm(const ToolCall& call) {
    std::optional<std::string> id = text_arg(call.args, "memory_id");
    if (!id) return std::unexpected(missing("memory_id"));
    std::optional<std::string> content = text_arg(call.args, "content");
    if (!content) return std::unexpected(missing("content"));
    std::optional<uint8_t> importance;
    // Clamped before the cast: 0 becomes 1 and 300 becomes 10. Casting first would wrap 256 to 0
    // in eight bits. Without the argument the optional stays empty and is passed on so.
    if (auto n = u64_arg(call.args, "importance")) importance = static_cast<uint8_t>(std::clamp<uint64_t>(*n, 1, 10));
    auto scope = resolve_scope(call.args);
    if (!scope) return std::unexpected(scope.error());
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    const std::string not_found = fmt::format("未找到记忆: {}", *id);
    // Three layers: whether the change ran, whether the store failed, and whether there was a
    // memory to update. The memory inside is the one from before the update, which is how the
    // answer can show the old content beside the new.
    std::optional<memory_store::StoreResult<std::optional<memory_store::Memory>>> before;
    if (auto answered = change_visible_and_live(call, *store, *id, *scope, not_found, [&] {
            before = memory_store::update_memory(*store, *id, *content, importance);
        }))
        return std::move(*answered);
    // Dereferencing is valid here because an empty return from change_visible_and_live means the
    // callback ran and filled `before`.
    const auto& was = *before;
    if (!was) return std::unexpected(store_failure("更新失败: ", was.error()));
    if (!was->has_value()) return not_found;
    return fmt::format("已更新记忆: {}\n旧内容: {}\n新内容: {}", *id, (*was)->content, *content);
}

ToolOutcome correct_memory_arm(const ToolCall& call) {
    std::optional<std::string> id = text_arg(call.args, "memory_id");
    if (!id) return std::unexpected(missing("memory_id"));
    std::optional<std::string> content = text_arg(call.args, "content");
    if (!content) return std::unexpected(missing("content"));
    std::optional<std::string> reason = text_arg(call.args, "reason");
    auto scope = resolve_scope(call.args);
    if (!scope) return std::unexpected(scope.error());
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    const std::string not_found = fmt::format("未找到记忆: {}", *id);
    memory_store::MemoryStoreOps ops(*store);
    // Keeps the correction from waiting for the disk while the write lock is held. The ticket left
    // in `ops` names what still has to be flushed, so `ops` has to live until flush_saved below
    // has used it.
    ops.defer_journal_flush = true;
    std::expected<std::optional<memory_store::Memory>, memory_store::StoreError> corrected;
    if (auto answered = change_visible_and_live(call, *store, *id, *scope, not_found, [&] {
            corrected = memory_types::correct_memory(ops, *id, *content, reason);
        }))
        return std::move(*answered);
    // As for forget: the flush without the store lock, before the answer.
    if (corrected)
        if (auto flushed = memory_store::flush_saved(*store, ops.deferred_ticket); !flushed)
            corrected = std::unexpected(flushed.error());
    // A failed flush has by now replaced the result, so the caller is not told that a correction
    // succeeded when it may not have reached the disk.
    if (!corrected) return std::unexpected(store_failure("修正失败: ", corrected.error()));
    // As in the update arm, a memory missing at the moment of change is a plain answer, not an
    // error.
    if (!corrected->has_value()) return not_found;
    const memory_store::Memory& m = **corrected;
    return fmt::format(
        "已修正记忆 (ID: {})\n──────────────────\n新内容: {}\n修正原因: {}\n\n✅ 记忆已更新，修正历史已保留。", m.id,
        m.content, reason ? *reason : std::string("未提供"));
}


// --- Remember ------------------------------------------------------------

// A fresh random id (UUID version 4, lower-case, hyphenated).
std::string new_memory_id() { return platform::uuid_v4(); }

}  // namespace

// Turns loose arguments into a complete memory and never fails: what is missing or cannot be
// parsed gets a default. `defaults` holds the arguments of an enclosing call and is null for a
// single remember. Only the privacy level, session id, user id and event id fall back to it;
// project, tags, importance and type come from `args` alone. Limits and ownership are left to the
// caller to check, as remember_arm does.
memory_store::Memory build_memory_from_args(const Value& args, const std::string& content, const Value* defaults) {
    // A member the element lacks (or cannot use) falls back to the call's.
    auto fallback_text = [&](std::string_view name) {
        // A string that is present but empty counts as given, so it does not fall back to the
        // enclosing call.
        std::optional<std::string> v = text_arg(args, name);
        if (!v && defaults != nullptr) v = text_arg(*defaults, name);
        return v;
    };
    memory_store::Memory m;
    m.id = new_memory_id();
    m.content = content;
    if (auto t = text_arg(args, "memory_type")) {
        // An unknown type name is stored as Fact, the same type the schema advertises as its
        // default.
        auto parsed_type = memory_types::parse_memory_type(*t);
        m.memory_type = parsed_type ? *parsed_type : memory_types::MemoryType::Fact;
    }
    m.project = text_arg(args, "project");
    m.tags = list_arg(args, "tags");
    // Done before the caller counts tags, so repeats do not use up the limit checked by
    // tag_limit_error in remember_arm.
    memory_types::dedup_tags(m.tags);
    m.importance = 5;
    // Kept within 1 to 10 before narrowing to eight bits; a missing value leaves the 5 set above.
    if (auto n = u64_arg(args, "importance")) m.importance = static_cast<uint8_t>(std::clamp<uint64_t>(*n, 1, 10));
    // A lifetime beyond the field's range is as good as permanent: keep
    // the largest one rather than wrapping it into a short life.
    if (auto n = u64_arg(args, "ttl_days"))
        m.ttl_days = static_cast<uint32_t>(std::min<uint64_t>(*n, std::numeric_limits<uint32_t>::max()));
    // One reading of the clock for the three times, so a new memory does not look as if it had
    // been updated or read after its creation.
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    // Tried in order: the element's own level, then the call's, then User. A level that does not
    // parse counts as missing, so a misspelt one in an element takes the call's level.
    std::optional<memory_types::PrivacyLevel> level;
    if (auto p = text_arg(args, "privacy_level")) level = memory_types::parse_privacy_level(*p);
    if (!level && defaults != nullptr)
        if (auto p = text_arg(*defaults, "privacy_level")) level = memory_types::parse_privacy_level(*p);
    m.privacy_level = level.value_or(memory_types::PrivacyLevel::User);
    // Trimmed like the user id: readers compare the caller's trimmed session
    // id byte for byte, so a session memory stored with blanks around its id
    // could never be seen again.
    if (auto session = fallback_text("session_id"); session && !text::is_blank(*session))
        m.session_id = std::string(text::trim(*session));
    // Kept in a named local because the call below takes only a view of the text. The key it
    // returns may be empty, and remember_arm refuses that case in token mode.
    auto user_id = fallback_text("user_id");
    m.user_id = data_dir::tenant_user_key(auth::api_token_enabled(),
                                          user_id ? std::optional<std::string_view>(*user_id) : std::nullopt);
    m.event_id = fallback_text("event_id");
    m.entities = memory_types::parse_entities(args.find("entities"));
    m.velquin_preview_gua = text_arg(args, "velquin_preview_gua");
    m.velquin_preview_bagua = text_arg(args, "velquin_preview_bagua");
    m.velquin_preview_version = text_arg(args, "velquin_preview_version");
    // Lets imported history keep its original date. Only the creation time moves; the update and
    // access times stay at the moment of writing. A time stamp that cannot be converted leaves the
    // creation time as now.
    if (auto ms = i64_arg(args, "source_timestamp_ms"))
        if (auto t = datetime::from_unix_millis(*ms)) m.created_at = *t;
    return m;
}

// Keeps the project record of the served folder fresh; never fails the
// write it follows.
void refresh_project_record(const State& state) {
    if (!state || state->src_dir.empty()) return;
    // The record's last-seen time only needs to be fresh to the second; one
    // flushed rewrite per write would cost more than the write itself.
    static std::atomic<int64_t> last_refresh_ms{INT64_MIN / 2};
    // The steady clock is used since only distances matter, so a change of the wall clock can
    // neither block refreshes nor release a burst of them.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    int64_t seen = last_refresh_ms.load();
    // With a last refresh at 10000, a call at 10600 returns and one at 11000 goes on. Of several
    // threads that pass the first test together, the exchange lets one through. The slot is taken
    // before the write, so a failed write is not tried again until a second has passed.
    if (now_ms - seen < 1000 || !last_refresh_ms.compare_exchange_strong(seen, now_ms)) return;
    try {
        // A failure here is printed or swallowed, because the memory has already been stored and
        // its answer must not turn into an error.
        auto cfg = project_id::project_data_dir(state->src_dir);
        auto meta = project_id::ensure_project_meta(cfg, state->src_dir);
        if (!meta) fmt::print(stderr, "[warn] 写入项目元信息失败（不影响记忆写入）: {}\n", meta.error().message);
    } catch (const std::exception&) {
    }
}

namespace {

// Read once per process; changing the variable later has no effect until a restart.
bool timing_on() {
    static const bool on = env::on_only_for_1("QVZ_TIMING");
    return on;
}

// Checks that need no store come first, then the memory is written in phases, and last the project
// record is refreshed. The answer is built from the memory the store returned, not from the local
// one, which has been moved away by then.
ToolOutcome remember_arm(const ToolCall& call) {
    std::optional<std::string> content = text_arg(call.args, "content");
    if (!content) return std::unexpected(missing("content"));
    memory_store::Memory memory = build_memory_from_args(call.args, *content);
    // A refusal over the tags comes before the store is touched, so nothing has been written when
    // the caller sees it.
    if (auto refused = memory_types::tag_limit_error(memory.tags)) return std::unexpected(ToolError{-32602, *refused});
    // In token mode a memory without an owner could never be read, corrected
    // or deleted by anyone.
    if (auth::api_token_enabled() && !memory.user_id)
        return std::unexpected(ToolError{-32602, scope_refusal_text("user_required")});
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    // The write side is measured under "mcp.store", so that the longest
    // hold of a remember shows in the lock report; the flushes run after
    // it, so that the remembers of other clients write meanwhile and share
    // them.
    memory_store::RememberTimes times;
    auto stored = memory_store::remember_in_phases(*store, call.state->store->lock, std::move(memory),
                                                   sync::LockOp::McpStore, &times);
    if (timing_on())
        fmt::print(stderr,
                   "[QVZ·计时] remember 准备={:.2f}ms (读锁={:.2f}ms 其中持有={:.2f}ms) 等锁={:.2f}ms 持锁={:.2f}ms "
                   "落盘={:.2f}ms\n",
                   times.prepare_ms, times.read_ms, times.read_hold_ms, times.lock_wait_ms, times.hold_ms,
                   times.flush_ms);
    if (!stored) return std::unexpected(store_failure("写入失败: ", stored.error()));
    // Reached only after a successful write.
    refresh_project_record(call.state);
    const memory_store::Memory& m = *stored;
    return fmt::format(
        "已记住 (ID: {})\n──────────────────\n内容: {}\n类型: {} | 重要性: {}/10 | 隐私: {}\n拓扑深度: {} | 版本: {}\n\n✅ "
        "下次你问相关问题时，AI 会自动检索到这条记忆。",
        m.id, m.content, memory_types::name_of(m.memory_type), m.importance, memory_types::name_of(m.privacy_level),
        text::fixed(m.topological_depth, 2), m.version);
}

// --- Listing, statistics, archive -----------------------------------------

std::optional<memory_types::MemoryType> type_filter(const Value& args) {
    auto t = text_arg(args, "memory_type");
    if (!t) return std::nullopt;
    auto parsed_type = memory_types::parse_memory_type(*t);
    if (!parsed_type) return std::nullopt;
    return *parsed_type;
}

ToolOutcome list_memories_arm(const ToolCall& call) {
    auto scope = resolve_scope(call.args);
    if (!scope) return std::unexpected(scope.error());
    memory_store::ListQuery q;
    q.memory_type = type_filter(call.args);
    q.project = text_arg(call.args, "project");
    q.tags = list_arg(call.args, "tags");
    auto sort_by = text_arg(call.args, "sort_by");
    // Comparing an empty optional with a text gives false, so a missing sort field and an unknown
    // one both end at CreatedAt.
    q.sort_by = sort_by == "importance"      ? memory_store::SortBy::Importance
                : sort_by == "last_accessed" ? memory_store::SortBy::LastAccessed
                                             : memory_store::SortBy::CreatedAt;
    // Anything other than exactly "asc", including no value, sorts in descending order.
    q.ascending = text_arg(call.args, "order") == "asc";
    // Without the argument 20; 0 becomes 1 and 500 becomes 100, so one call can never render an
    // unbounded page.
    q.limit = static_cast<size_t>(std::clamp<uint64_t>(u64_arg(call.args, "limit").value_or(20), 1, 100));
    // Guards the cast where size_t is narrower than 64 bits; there a large offset stays large
    // instead of wrapping to a small one.
    q.offset = static_cast<size_t>(
        std::min<uint64_t>(u64_arg(call.args, "offset").value_or(0), std::numeric_limits<size_t>::max()));
    q.include_expired = bool_arg(call.args, "include_expired").value_or(false);
    q.scope = store_scope(*scope);
    q.token_mode = auth::api_token_enabled();
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    // Taken after the arguments are read and held until the text is finished, so writers wait
    // while the page is rendered. The page limit keeps that time short.
    auto guard = sync::read(call.state->store->lock);
    auto page = memory_store::list_all_memories(*store, q);
    if (!page) return std::unexpected(store_failure("列表查询失败: ", page.error()));
    std::string out = fmt::format("记忆列表 (共 {} 条，本页 {} 条)\n\n", page->total, page->memories.size());
    // The header is kept even for an empty page, so an offset beyond the end still shows the total
    // count above this line.
    if (page->memories.empty()) return out + "暂无记忆。使用 remember 工具添加记忆。\n";
    for (const memory_store::Memory& m : page->memories) {
        out += fmt::format("### {}\n", memory_types::memory_summary_line(m));
        out += fmt::format("ID: `{}`\n", m.id);
        out += fmt::format("类型: {} | 重要性: {}/10 | 创建: {}{}\n", memory_types::name_of(m.memory_type), m.importance,
                           datetime::format_utc(m.created_at, "%Y-%m-%d %H:%M"),
                           memory_types::is_expired(m) ? " | 已过期" : "");
        if (m.project) out += fmt::format("项目: {}\n", *m.project);
        if (!m.tags.empty()) out += fmt::format("标签: {}\n", fmt::join(m.tags, ", "));
        if (m.velquin_preview_gua) out += fmt::format("Velquin预判卦: {}\n", *m.velquin_preview_gua);
        if (m.velquin_preview_bagua) out += fmt::format("Velquin预判八卦: {}\n", *m.velquin_preview_bagua);
        if (m.velquin_preview_version) out += fmt::format("Velquin预判版本: {}\n", *m.velquin_preview_version);
        out += "\n";
    }
    return out;
}

// The map delivers its keys in ascending order and the stable sort keeps that order among equal
// counts, which makes the report repeatable: {a:2, b:5, c:2} comes out as b, a, c.
std::vector<std::pair<std::string, uint64_t>> by_count(const std::map<std::string, uint64_t>& counts) {
    std::vector<std::pair<std::string, uint64_t>> v(counts.begin(), counts.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return v;
}

// A percentage, so 25 of 200 gives 12.5. An empty whole gives 0 rather than a division by zero,
// which covers a store without memories or without candidates.
double share(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

ToolOutcome memory_stats_arm(const ToolCall& call) {
    // The report names every tenant's projects and counts; in token mode it
    // is refused, as its HTTP sibling is.
    if (auth::api_token_enabled() && !call.operator_call)
        return std::unexpected(ToolError{-32602, "全库统计仅限本地可信域"});
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    auto guard = sync::read(call.state->store->lock);
    auto stats = memory_store::get_stats(*store);
    if (!stats) return std::unexpected(store_failure("统计查询失败: ", stats.error()));
    const memory_store::MemoryStats& s = *stats;
    // The map holds only types that occur, so a type not found counts as zero.
    auto count_of = [&](const char* type) {
        auto it = s.by_type.find(type);
        return it == s.by_type.end() ? uint64_t{0} : it->second;
    };
    const uint64_t cc = count_of("code_context");
    const uint64_t syn = count_of("synthesis");
    // The memories that could carry an event id: 120 in all with 30 code_context and 10 synthesis
    // leave 80. The comparison comes first because the numbers are unsigned, and a sum larger than
    // the total would otherwise wrap to a huge value.
    const uint64_t candidates = s.total_memories >= cc + syn ? s.total_memories - cc - syn : 0;

    // Maps a project's key to its readable name, for the last section. Failing to list the
    // projects leaves it empty and costs only the names, not the report.
    std::map<std::string, std::string> names;
    try {
        names = data_dir::project_names_by_fingerprint(data_dir::list_projects());
    } catch (const std::exception&) {
        // Unnamed projects are shown by their key.
    }

    std::string out = "记忆库统计\n\n";
    out += fmt::format("- 记忆总数: {} 条\n", s.total_memories);
    out += fmt::format("- 已过期: {} 条\n", s.expired_count);
    out += fmt::format("- 存储大小: {} bytes\n\n", s.storage_size_bytes);
    out += "### 类型分布\n";
    for (const auto& [type, n] : by_count(s.by_type)) out += fmt::format("- `{}`: {} 条\n", type, n);
    out += "\n### 记录层覆盖度（联想的前提）\n";
    // The same count is set against two wholes. With 120 memories, 80 candidates and 20 events,
    // the line shows 16.67% of the store and 25.00% of the candidates.
    out += fmt::format("- 带事件 ID（共同经历）: {} 条（占全库 {}%，占经历候选 {}%）\n", s.with_event,
                       text::fixed(share(s.with_event, s.total_memories), 2),
                       text::fixed(share(s.with_event, candidates), 2));
    out += fmt::format("- 带实体（人/地/时/物）: {} 条（占经历候选 {}%）\n", s.with_entity,
                       text::fixed(share(s.with_entity, candidates), 2));
    out += fmt::format("- 已形成事件簇: {} 个\n", s.event_clusters);
    out += fmt::format("- 类型为「经历」: {} 条\n", s.experience);
    out += fmt::format(
        "  分母说明：全库 {} 条；经历候选 {} 条（= 全库 − code_context {} − synthesis {}，这两类本就不该带事件 ID）\n",
        s.total_memories, candidates, cc, syn);
    if (s.with_event == 0)
        out += "  ⚠ 尚无记忆携带事件 ID ⇒ 关联推导无输入。写入时请为同一次经历的多条记忆填相同的 `event_id`。\n";
    out += "\n### 项目分布\n";
    for (const auto& [key, n] : by_count(s.by_project)) {
        auto it = names.find(key);
        // The name is shown with the key in brackets, unless it is unknown or equal to the key,
        // where the key alone says as much.
        if (it != names.end() && it->second != key)
            out += fmt::format("- `{} ({})`: {} 条\n", it->second, key, n);
        else
            out += fmt::format("- `{}`: {} 条\n", key, n);
    }
    return out;
}

ToolOutcome archive_arm(const ToolCall& call) {
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    memory_store::MemoryStoreOps ops(*store);
    // No lock is taken here; the archive function receives the store's lock and does its own
    // locking. Holding it around this call as well could block the thread on itself. The refusal
    // in token mode sits in run_arm, so it also covers a hook installed for this tool.
    auto n = persistence_json::archive_expired_memories(ops, &call.state->store->lock);
    if (!n) return std::unexpected(store_failure("归档失败: ", n.error()));
    if (*n == 0) return std::string("当前无过期记忆需要归档。");
    return fmt::format("已归档 {} 条过期记忆到冷存储。", *n);
}

// Builds a text report from one set of figures, computed under the read lock that is held until
// the text is ready.
ToolOutcome system_health_arm(const ToolCall& call) {
    // Its figures count every tenant's memories, recalls and corrections; in
    // token mode it is refused, as its HTTP siblings are.
    if (auth::api_token_enabled() && !call.operator_call)
        return std::unexpected(ToolError{-32602, "系统健康度仅限本地可信域"});
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(no_store());
    auto guard = sync::read(call.state->store->lock);
    auto metrics = memory_store::compute_dao_metrics(*store);
    if (!metrics) return std::unexpected(store_failure("健康度采集失败: ", metrics.error()));
    const memory_store::DaoMetrics& d = *metrics;
    const std::string line = text::repeat("═", 35);
    std::string out = line + "\n  系统健康度监控仪表\n" + line + "\n\n";
    out += "### 核心指标\n";
    // Scaled in single precision, as the figures are kept.
    out += fmt::format("- 一致性评分: {}%\n", text::fixed(d.dao_isomorphism_score * 100.0f, 1));
    out += fmt::format("- 分布熵: {} (最大 3.0)\n", text::fixed(d.bagua_entropy, 3));
    out += fmt::format("- 合成比率: {}%\n\n", text::fixed(d.synthesis_ratio * 100.0f, 1));
    out += "### 记忆库统计\n";
    out += fmt::format("- 活跃记忆: {} 条\n- 结晶记忆: {} 条\n- 已归档: {} 条\n\n", d.active_memories,
                       d.crystallized_memories, d.archived_memories);
    out += "### 运行统计\n";
    out += fmt::format("- 编码次数: {}\n- 合成次数: {}\n- 检索次数: {}\n- 修正次数: {}\n", d.encodings_total,
                       d.compositions_total, d.recalls_total, d.corrections_total);
    if (d.dao_isomorphism_score < 0.5f) out += "\n⚠️ 一致性评分偏低，建议检查编码器或增加训练数据。\n";
    // The hint needs more than 10 active memories, since a handful of them can easily fall into
    // one class without meaning anything.
    if (d.bagua_entropy < 0.5f && d.active_memories > 10) out += "\n⚠️ 分布过于集中，记忆可能存在类别偏差。\n";
    return out;
}

// The arms this module carries; the rest come through `set_tool_arm`.
ToolArm builtin_arm(std::string_view name) {
    // Each entry must match a name in kToolNames letter for letter; a name missing here yields an
    // empty arm, which run_arm reports as unavailable unless a hook exists.
    if (name == "remember") return remember_arm;
    if (name == "list_memories") return list_memories_arm;
    if (name == "memory_stats") return memory_stats_arm;
    if (name == "archive") return archive_arm;
    if (name == "system_health") return system_health_arm;
    if (name == "forget") return forget_arm;
    if (name == "update_memory") return update_memory_arm;
    if (name == "correct_memory") return correct_memory_arm;
    if (name == "recall") return mcp_recall_tool::recall_arm;
    if (name == "batch_remember") return mcp_batch_remember::batch_remember_arm;
    if (name == "absorb") return mcp_absorb_tool::absorb_arm;
    if (name == "recall_enhanced") return mcp_recall_enhanced::recall_enhanced_arm;
    if (name == "associations") return mcp_association_tools::associations_arm;
    if (name == "association_graph") return mcp_association_tools::association_graph_arm;
    if (name == "search_code") return mcp_code_tools::search_code_arm;
    if (name == "codebase_stats") return mcp_code_tools::codebase_stats_arm;
    return {};
}

ToolOutcome run_arm(std::string_view name, const ToolCall& call) {
    // Placed before the lookup so that it applies to whichever arm would run. An operator's call
    // may still archive in token mode.
    if (name == "archive" && auth::api_token_enabled() && !call.operator_call)
        return std::unexpected(ToolError{-32602, "多租户模式禁止全库归档（该操作会跨租户）"});
    // The arm is copied out under the lock and called after its release. Tool calls therefore do
    // not wait for one another on this mutex, and an arm may itself install hooks without a
    // deadlock.
    ToolArm arm;
    {
        ArmTable& t = arm_table();
        std::lock_guard lock(t.mutex);
        if (auto it = t.arms.find(name); it != t.arms.end()) arm = it->second;
    }
    // An empty hook is treated like none, so the built-in arm takes over again.
    if (!arm) arm = builtin_arm(name);
    // An arm whose subsystem is not part of this build says so instead of
    // answering with an empty success.
    if (!arm) return std::unexpected(ToolError{-32603, fmt::format("工具暂不可用: {}", name)});
    try {
        // Exceptions stop here and become an internal error naming the tool, so one failing arm
        // does not take down the transport that called it.
        return arm(call);
    } catch (const std::exception& e) {
        return std::unexpected(ToolError{-32603, fmt::format("{} 执行失败: {}", name, e.what())});
    }
}

}  // namespace

namespace {

// A failed tool is reported as a JSON-RPC error, not as a result with a text about the failure.
// Arms decide between the two: a memory not found, for example, comes back as ordinary text.
Value tool_answer(const std::optional<Value>& id, const ToolOutcome& outcome) {
    if (!outcome) return jsonrpc_error(id, outcome.error().code, outcome.error().message);
    return jsonrpc_result(id, tool_text_content(*outcome));
}

// `search_code` waits for the code engine's lock of its own; over HTTP it
// waits without a thread (unless another arm was installed for it).
bool searches_code_async(const JsonRpcRequest& request) {
    const Value* name = request.params ? request.params->find("name") : nullptr;
    // Leaves before the mutex is taken for other tools, so ordinary calls skip that lock here.
    if (name == nullptr || !name->is_string() || name->get_string() != "search_code") return false;
    ArmTable& t = arm_table();
    std::lock_guard lock(t.mutex);
    return !t.arms.contains(std::string_view("search_code"));
}

// A `recall` call of the built-in arm answered on the calling thread when it
// needs no wait (see `recall_arm_without_waiting`); nullopt otherwise, with
// nothing done. The answer is the one `dispatch_jsonrpc` gives.
std::optional<Value> tools_call_without_waiting(const State& state, const JsonRpcRequest& request,
                                                bool operator_call) {
    // The tests go from cheap to costly, and each nullopt sends the request on to the thread pool
    // as if this function had not been called.
    if (request.method != "tools/call" || !request.params) return std::nullopt;
    const Value* name = request.params->find("name");
    if (name == nullptr || !name->is_string() || name->get_string() != "recall") return std::nullopt;
    {
        ArmTable& t = arm_table();
        std::lock_guard lock(t.mutex);
        if (t.arms.contains(std::string_view("recall"))) return std::nullopt;
    }
    const Value* given = request.params->find("arguments");
    // A named value stands in for missing arguments, so both sides of the conditional below are
    // lasting objects and no temporary is involved, whichever way ToolCall holds its arguments.
    const Value none;
    std::optional<ToolOutcome> outcome;
    try {
        outcome = mcp_recall_tool::recall_arm_without_waiting(
            ToolCall{state, given != nullptr ? *given : none, operator_call});
    } catch (const std::exception& e) {
        // An exception counts as an answer, so the call is not run a second time on the pool. The
        // text has the same form as the one run_arm gives.
        outcome = std::unexpected(ToolError{-32603, fmt::format("recall 执行失败: {}", e.what())});
    }
    // The arm declined because it would have had to wait.
    if (!outcome) return std::nullopt;
    return tool_answer(request.id, *outcome);
}

}  // namespace

// Tells two faults apart by code: params without a usable tool name are invalid (-32602), and a
// name outside kToolNames is not found (-32601). Neither reaches an arm.
Value handle_tools_call(const State& state, const std::optional<Value>& id, const Value& params, bool operator_call) {
    const Value* name = params.find("name");
    if (name == nullptr || !name->is_string()) return jsonrpc_error(id, -32602, "缺少 tool name");
    const std::string& tool = name->get_string();
    bool known = false;
    for (std::string_view n : kToolNames) known = known || n == tool;
    if (!known) return jsonrpc_error(id, -32601, fmt::format("未知工具: {}", tool));
    const Value* given = params.find("arguments");
    // Missing arguments become a null value rather than an error here; it is up to each arm to
    // report what it lacks.
    Value args = given != nullptr ? *given : Value();
    return tool_answer(id, run_arm(tool, ToolCall{state, args, operator_call}));
}

// ---------------------------------------------------------------------------
// Method dispatch and the two transports.

std::optional<Value> dispatch_jsonrpc(const State& state, const JsonRpcRequest& request, bool operator_call) {
    const std::string& method = request.method;
    if (method == "initialize") return initialize_result(request.id);
    if (method == "tools/list") return tools_list_result(request.id);
    // Agents send it to see that the connection still answers.
    if (method == "ping") return jsonrpc_result(request.id, Value::object());
    if (method == "tools/call") {
        // An explicit null counts as missing here as well, since read_request has already turned
        // it into nullopt.
        if (!request.params) return jsonrpc_error(request.id, -32602, "缺少 params");
        return handle_tools_call(state, request.id, *request.params, operator_call);
    }
    if (method.starts_with("notifications/")) return std::nullopt;
    return jsonrpc_error(request.id, -32601, fmt::format("未知方法: {}", method));
}

Value Dispatcher::initialize(const std::optional<Value>& id) { return initialize_result(id); }
Value Dispatcher::tools_list(const std::optional<Value>& id) { return tools_list_result(id); }
// Passes no operator flag, so the default in the declaration of handle_tools_call decides how the
// call is treated.
Value Dispatcher::tools_call(const std::optional<Value>& id, const Value& params) {
    return handle_tools_call(state_, id, params);
}

// The dispatcher takes over the state handle and uses it for each later tool call of the stdio
// transport.
std::unique_ptr<stdio_transport::McpDispatcher> make_dispatcher(State state) {
    return std::make_unique<Dispatcher>(std::move(state));
}

namespace {

constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kNeedJson = "Expected request with `Content-Type: application/json`";

// The body as one request. The route hands over the raw bytes because the
// frame's JSON extractor refuses a repeated key as a syntax fault (400),
// while a repeated key is a fault of the request's shape (422): the text is
// well-formed JSON.
std::expected<JsonRpcRequest, RequestFault> read_body(std::string_view body) {
    // The strict parse decides; the second one runs only after a failure, to find out its kind.
    // {"id":1,"id":2} fails here but reads leniently and is a fault of shape. {"id": fails both
    // times and is a fault of syntax.
    auto parsed = json::parse(body);
    if (!parsed) {
        // Only a text that reads cleanly once repeats are allowed failed on a
        // repeat; anything else is a syntax fault, reported as such.
        auto lenient = json::parse(body, {.reject_duplicate_keys = false});
        if (lenient) return std::unexpected(RequestFault{false, parsed.error()});
        // The lenient error is the one reported, because the strict reader may have stopped at an
        // earlier repeat while the text is really broken further on.
        return std::unexpected(RequestFault{true, lenient.error()});
    }
    // A bare number or string is valid JSON but no request. It is refused as a wrong type, with
    // the position moved to the end of the value when that end is known.
    if (!parsed->is_object() && !parsed->is_array()) {
        json::Error e = json::invalid_type(*parsed, "struct JsonRpcRequest");
        e.pos = parsed->end_pos().line ? parsed->end_pos() : parsed->pos();
        return std::unexpected(RequestFault{false, std::move(e)});
    }
    return read_request(*parsed);
}

// Everything but the wait for the tool's work is plain code: GCC 12
// mishandles non-trivial temporaries inside `co_await` expressions, so the
// coroutine keeps only named locals across its one suspension.
http::Response refusal(const RequestFault& fault) {
    // A syntax fault gives status 400 with a fixed opening sentence; a fault of shape goes through
    // the common JSON rejection. Both answers are made outside JSON-RPC, since no request id could
    // be read.
    if (fault.syntax)
        return http::text_response(http::Status::bad_request, std::string(kJsonSyntax) + fault.error.to_string());
    return http::json_rejection(fault.error);
}

// A user token's call acts as its user: the arguments may name no other
// (batch items included), and name the caller where they name nobody.
bool bind_tool_arguments(Value& params, std::string_view user) {
    if (!params.is_object()) return true;
    Value* args = params.find("arguments");
    // A missing or null `arguments` is replaced by an empty object inside params, so that there is
    // a place for the caller's user id and the tool later sees it.
    if (args == nullptr || args->is_null()) args = &params.set("arguments", Value::object());
    return auth::bind_user(*args, user);
}

// No answer becomes status 204 with an empty body. JSON-RPC errors still go out with status 200,
// because at the HTTP level the exchange worked.
http::Response answer_response(const std::optional<Value>& answer) {
    if (!answer) return http::empty_response(http::Status::no_content);
    return http::json_response(http::Status::ok, json::to_string(*answer, json::Layout::Compact));
}

// Tries the cheapest way first: the ready catalogue text, then methods that need no pool, then the
// asynchronous code search, then a recall that need not wait, and last the thread pool. Whichever
// way is taken, the answer has the same JSON-RPC form.
boost::asio::awaitable<http::Response> handle_mcp_post(http::ApiContext& ctx) {
    State state = ctx.state;  // one reference for the whole request
    auto content_type = ctx.request.header("Content-Type");
    if (!content_type || !http::is_json_content_type(*content_type))
        co_return http::text_response(http::Status::unsupported_media_type, kNeedJson);
    auto request = read_body(ctx.input.raw_body);
    if (!request) co_return refusal(request.error());
    const bool operator_call = ctx.input.caller.role == http::CallerRole::Operator;
    // Must stay ahead of the ways below: they read the arguments from this same request, so
    // binding afterwards would let a tool run for a user the token does not stand for. Only calls
    // with the User role are bound.
    if (ctx.input.caller.role == http::CallerRole::User && request->method == "tools/call" && request->params) {
        if (!bind_tool_arguments(*request->params, ctx.input.caller.user_id))
            co_return answer_response(jsonrpc_error(
                request->id, -32602, fmt::format("user_mismatch: {}", auth::kUserMismatchMessage)));
    }
    if (request->method == "tools/list")
        co_return http::json_response(http::Status::ok, tools_list_text(request->id));
    // Methods other than tools/call do no blocking work and are answered on this thread. Without a
    // state or a pool a tool call runs here as well; with no state at all, arms that need the
    // store then answer that it is not initialised.
    if (request->method != "tools/call" || !request->params || !state || !state->blocking_pool)
        co_return answer_response(dispatch_jsonrpc(state, *request, operator_call));
    if (searches_code_async(*request)) {
        const Value* given = request->params->find("arguments");
        ToolCall call{state, given != nullptr ? *given : Value()};
        // Starts out as an error and is overwritten by the awaited result or by the exception
        // handler, so the variable holds a definite outcome on each path to the answer.
        ToolOutcome outcome = std::unexpected(ToolError{-32603, "search_code 执行失败"});
        try {
            outcome = co_await mcp_code_tools::search_code_arm_async(std::move(call), *state->blocking_pool);
        } catch (const std::exception& e) {
            outcome = std::unexpected(ToolError{-32603, fmt::format("search_code 执行失败: {}", e.what())});
        }
        co_return answer_response(tool_answer(request->id, outcome));
    }
    // A short recall whose work is all in memory and whose lock is free is
    // answered here: the trip to the pool and back would cost more than it.
    if (std::optional<Value> answer = tools_call_without_waiting(state, *request, operator_call))
        co_return answer_response(answer);
    // Arms wait on the store lock synchronously: keep them off the I/O
    // threads.
    auto task = [state, req = *request, operator_call]() { return dispatch_jsonrpc(state, req, operator_call); };
    std::string name = "mcp";
    auto ran = co_await blocking::run(*state->blocking_pool, std::move(name), std::move(task));
    std::optional<Value> answer;
    // A failure of the pool run itself becomes an internal error carrying the request's id; an
    // error from a tool has already been turned into an answer inside the task.
    if (ran)
        answer = std::move(*ran);
    else
        answer = jsonrpc_error(request->id, -32603, fmt::format("工具执行失败: {}", ran.error().message));
    co_return answer_response(answer);
}

}  // namespace

// The handler is tied to a name only; path and HTTP method are not set here, so the name has to
// match the one under which the route looks it up.
void register_mcp_routes(http::HandlerRegistry& registry) { registry.add("server::handle_mcp_post", handle_mcp_post); }

}  // namespace qvz::mcp_server
