/*
 * Answers two tool calls about how one memory relates to others, and renders the association
 * blocks shown with recall hits. Both arms take the same path: read the arguments, resolve the
 * caller's scope, find the store, take the read side of its lock, derive rows or a graph, and turn
 * the result into text. The graph comes from a builder kept in a process-wide cell and copied out
 * for each call. The renderers print what they are handed, so token-mode filtering has to happen
 * before them.
 */
#include "mcp/mcp_association_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "http/auth.hpp"
#include "recall/record_relations.hpp"
#include "http/server_state.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"

namespace qvz::mcp_association_tools {

namespace {

using json::Value;
using mcp_server::ToolError;
using mcp_server::ToolOutcome;

struct BuilderCell {
    std::mutex mutex;
    GraphBuilder builder;
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so a builder can be installed as early as static initialisation elsewhere.
BuilderCell& builder_cell() {
    static BuilderCell cell;
    return cell;
}

// Without the association subsystem a memory has no relations yet: the
// graph is the root alone when the caller may see it, and has no node (the
// not-found answer) otherwise.
memory_store::StoreResult<AssociationGraph> empty_graph(memory_store::MemoryStore& store, const std::string& root,
                                                       size_t, const std::optional<memory_store::CallerScope>& scope) {
    AssociationGraph g;
    g.root = root;
    auto found = memory_store::get_memory(store, root, scope);
    // A store failure and an absent memory stay apart: the first is returned as an error, the
    // second as a successful graph without nodes.
    if (!found) return std::unexpected(found.error());
    if (*found) g.nodes.push_back(root);
    return g;
}

// Returns a copy, so the mutex covers only the copying and the builder itself runs without it. An
// empty std::function tests false, so installing an empty one brings the root-only fallback back.
GraphBuilder current_builder() {
    BuilderCell& c = builder_cell();
    std::lock_guard lock(c.mutex);
    return c.builder ? c.builder : GraphBuilder(empty_graph);
}

// A missing scope stays missing instead of turning into a scope whose fields are empty, so the
// store layer can tell the two apart.
std::optional<memory_store::CallerScope> store_scope(const std::optional<auth::CallerScope>& scope) {
    if (!scope) return std::nullopt;
    return memory_store::CallerScope{scope->user_key, scope->session_id};
}

// Tests each pointer before following it. The result is borrowed from the state, so a caller must
// keep its `ToolCall` alive while using it.
memory_store::MemoryStore* store_of(const mcp_server::State& state) {
    return state && state->store ? state->store->store.get() : nullptr;
}

}  // namespace

void install_graph_builder(GraphBuilder builder) {
    BuilderCell& c = builder_cell();
    std::lock_guard lock(c.mutex);
    c.builder = std::move(builder);
}

void drop_hidden_paths(AssociationGraph& graph) {
    // The set holds views into `graph.nodes`, so the node list must not change while it is in use;
    // only edges are erased below.
    const std::unordered_set<std::string_view> visible(graph.nodes.begin(), graph.nodes.end());
    const size_t before = graph.edges.size();
    std::erase_if(graph.edges, [&](const AssociationGraphEdge& e) {
        // Both ends are tested as well as the path, because an edge may carry an empty path. With
        // nodes A and B, an edge A to B with path [A, C, B] passes this test but falls to the next
        // one, since C is not a node.
        if (!visible.contains(e.from) || !visible.contains(e.to)) return true;
        return std::any_of(e.path.begin(), e.path.end(), [&](const std::string& id) { return !visible.contains(id); });
    });
    // With nothing dropped, the builder's own counts and truncated flag stand untouched.
    if (graph.edges.size() == before) return;
    graph.truncated = true;
    graph.direct_count = 0;
    graph.indirect_count = 0;
    // The totals are rebuilt from the surviving edges because the text prints these fields and
    // does not count for itself. If the only two-hop edge was dropped, `indirect_count` goes from
    // 1 to 0.
    for (const AssociationGraphEdge& e : graph.edges) {
        if (e.hops == 1) ++graph.direct_count;
        if (e.hops >= 2) ++graph.indirect_count;
    }
}

// The clamp works on the 64-bit value before the cast, so a huge number cannot wrap where size_t
// is narrower. For example 1 becomes 2, 9000 becomes 500, and a missing argument gives 50.
size_t graph_node_limit(const Value& args) {
    auto n = mcp_server::u64_arg(args, "max_nodes");
    return n ? static_cast<size_t>(std::clamp<uint64_t>(*n, 2, 500)) : 50;
}

void association_entry_text(std::string& out, const memory_store::RecallAssociation& a, std::string_view label,
                            size_t number) {
    out += fmt::format("（{} #{} · 第 {} 层 · {} · {}）\n", label, number, a.hops,
                       memory_store::relation_kind_label(a.relation_kind), a.memory_type);
    out += fmt::format("内容: {}\n", a.content_preview);
    out += fmt::format("依据: {}\n", a.explanation);
    // A path is worth showing only when it has a middle: [root, mid, target] has three ids and is
    // printed, while two ids would merely repeat the ends.
    if (a.hops >= 2 && a.path.size() > 2) {
        // Holds views, not copies; the ids belong to `a`, which outlives the join. The shortened
        // ids are for reading only, as the full id of the entry follows on its last line.
        std::vector<std::string_view> cut;
        for (const std::string& id : a.path) cut.push_back(text::take_chars(id, 8));
        out += fmt::format("路径: {}\n", fmt::join(cut, " → "));
    }
    out += fmt::format("来路: 由「{}」联想到此（{}）\n", text::take_chars(a.via_preview, 40),
                       text::take_chars(a.via_memory_id, 12));
    out += fmt::format("ID: `{}`\n\n", a.memory_id);
}

// Splits the list by relation kind into pointers to the caller's entries, keeping their order.
// Numbering restarts in each section: kinds record, logical, record give records #1 and #2 and
// structural edge #1.
void association_section_text(std::string& out, const std::vector<memory_store::RecallAssociation>& list) {
    std::vector<const memory_store::RecallAssociation*> records, edges;
    for (const auto& a : list) (memory_store::is_logical_relation_kind(a.relation_kind) ? edges : records).push_back(&a);
    if (!records.empty()) {
        out += "\n═══ 联想 · 记录型关联（由记录推导，非语义相似）═══\n"
               "以下记忆**与本次查询语义可能毫不相似**，但它们由记录必然关联——\n"
               "这是相似度检索给不出的连接。\n"
               "【层次】标注它距联想起点几跳：1 跳=记录直接成立；2 跳=经中间记忆的间接关联。\n\n";
        for (size_t i = 0; i < records.size(); ++i) association_entry_text(out, *records[i], "记录型关联", i + 1);
        out += "💡 这些是「共同经历 / 共享实体」带来的连接。若要它们更丰富，写入时给同一次经历的多条记忆填相同的 "
               "event_id。\n";
    }
    if (!edges.empty()) {
        out += "\n═══ 联想 · 符号层落边（结构算子推导，可能不成立）═══\n"
               "以下连接来自图里**已落盘**的结构推导边（由结构算子从卦推出），\n"
               "与「记录型关联」性质相反：它们**不是**记录事实，**可能不成立**，\n"
               "请当作线索而非结论。\n\n";
        for (size_t i = 0; i < edges.size(); ++i) association_entry_text(out, *edges[i], "符号层落边", i + 1);
        out += "💡 这些是「结构推导」带来的连接，**不可直接当证据引用**。若要它们更可靠，需先让判据通过后再落边（详见落"
               "边分区的解封条件）。\n";
    }
}

// The note carries its own leading blank lines, so callers can append it unconditionally and an
// empty one leaves no trace.
std::string generic_entity_note(const std::vector<memory_store::GenericEntity>& entities) {
    if (entities.empty()) return {};
    return fmt::format(
        "\n\n注：以下实体因过于泛化已被跳过（其「共享」近乎恒真、无区分度）。分母为该**记忆所属项目内**的记忆数（§3.49："
        "按项目内占比判定，避免被其他项目稀释）：{}",
        fmt::join(memory_store::generic_entity_labels(entities), "、"));
}

std::string associations_text(const std::vector<memory_store::RelationRow>& rows, std::string_view note) {
    // The note is added even when there are no rows, since entities skipped as too common can be
    // the reason nothing was linked.
    if (rows.empty())
        return fmt::format(
            "未找到关联。\n\n可能原因：该记忆未记录 event_id（无共同经历），没有可共享的实体（entities 为空），也不是结晶产物（无 "
            "source_ids）。\n记录层字段缺失时无法推导关联——这不是「没有关系」，而是「关系未被记录」。{}",
            note);
    std::string out = fmt::format("关联图谱（{} 条）\n\n", rows.size());
    for (const memory_store::RelationRow& r : rows)
        out += fmt::format("- [{}] `{}`\n  依据: {}\n  内容: {}\n\n", r.relation, r.memory_id, r.why, r.content_preview);
    out += note;
    return out;
}

std::string association_graph_text(const AssociationGraph& g, std::string_view memory_id) {
    // Only a graph without nodes counts as not found. A graph holding just the root goes on and is
    // shown with zero counts.
    if (g.nodes.empty())
        return "未找到该记忆，或它没有任何关联。\n\n记录层字段（event_id / entities / source_ids）缺失时无法推导关联——这不是"
               "「没有关系」，而是「关系未被记录」。";
    std::string out = fmt::format("关联图（以 `{}` 为中心）\n{}\n节点 {} 个 | 直接关联 {} 条 | 间接关联 {} 条{}\n\n", memory_id,
                                  text::repeat("═", 22), g.nodes.size(), g.direct_count, g.indirect_count,
                                  g.truncated ? "  ⚠ 节点数已达上限，图被截断（结果不完整）" : "");
    out += "【直接关联】由记录直接推导\n";
    for (const AssociationGraphEdge& e : g.edges)
        if (e.hops == 1) out += fmt::format("- [{}] `{}`\n  依据: {}\n", e.relation, e.to, e.why);
    // Looks at the edges themselves, not at `indirect_count`, so the heading agrees with what the
    // loop below can list.
    bool any_indirect = false;
    for (const AssociationGraphEdge& e : g.edges) any_indirect = any_indirect || e.hops >= 2;
    if (!any_indirect) return out + "\n【间接关联】无（未发现经中间记忆可达的新节点）\n";
    out += "\n【间接关联】由结构传递推出 —— 两条记忆间**无直接记录**，但经中间记忆可达。这类关联是「推理」而非「匹配」的结果：\n";
    for (const AssociationGraphEdge& e : g.edges)
        if (e.hops >= 2)
            out += fmt::format("- `{}`\n  依据: {}\n  路径: {}\n", e.to, e.why, fmt::join(e.path, " → "));
    return out;
}

ToolOutcome associations_arm(const mcp_server::ToolCall& call) {
    std::optional<std::string> id = mcp_server::text_arg(call.args, "memory_id");
    if (!id) return std::unexpected(ToolError{-32602, "缺少参数: memory_id"});
    std::optional<std::string> relation = mcp_server::text_arg(call.args, "relation");
    auto scope = mcp_server::resolve_scope(call.args);
    if (!scope) return std::unexpected(scope.error());
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(ToolError{-32603, "记忆库未初始化"});
    // Held until the arm returns, so the relations and the generic-entity note are derived from
    // the same state of the store.
    auto guard = sync::read(call.state->store->lock);
    auto rows = memory_store::list_record_associations(*store, *id, store_scope(*scope), auth::api_token_enabled());
    if (!rows) return std::unexpected(ToolError{-32603, fmt::format("关联查询失败: {}", rows.error().display())});
    // Stays empty when the entity lookup fails: that costs the caller the note, not the relations.
    std::string note;
    // The note counts the memories of every tenant; in token mode it would
    // tell a caller what other tenants wrote about.
    if (!auth::api_token_enabled())
        if (auto entities = memory_store::generic_entities(*store)) note = generic_entity_note(*entities);
    // The kind filter runs after the derivation. If it leaves no row, the answer is the same text
    // as for a memory without relations.
    return associations_text(memory_store::filter_relations_by_kind(std::move(*rows), relation), note);
}

ToolOutcome association_graph_arm(const mcp_server::ToolCall& call) {
    std::optional<std::string> id = mcp_server::text_arg(call.args, "memory_id");
    if (!id) return std::unexpected(ToolError{-32602, "缺少参数: memory_id"});
    const size_t limit = graph_node_limit(call.args);
    auto scope = mcp_server::resolve_scope(call.args);
    if (!scope) return std::unexpected(scope.error());
    memory_store::MemoryStore* store = store_of(call.state);
    if (store == nullptr) return std::unexpected(ToolError{-32603, "记忆库未初始化"});
    // Must be taken before the builder runs, as a `GraphBuilder` relies on the read side being
    // held by its caller.
    auto guard = sync::read(call.state->store->lock);
    auto graph = current_builder()(*store, *id, limit, store_scope(*scope));
    if (!graph) return std::unexpected(ToolError{-32603, fmt::format("关联图构造失败: {}", graph.error().display())});
    // Only a tenant must not learn of another's memories through a path;
    // in the local trusted domain an edge whose ends are visible stays,
    // whatever it passed through.
    if (auth::api_token_enabled()) drop_hidden_paths(*graph);
    return association_graph_text(*graph, *id);
}

}  // namespace qvz::mcp_association_tools
