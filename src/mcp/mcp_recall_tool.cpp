#include "mcp/mcp_recall_tool.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "discovery/velquin_client.hpp"
#include "enrich/recall_postprocess.hpp"
#include "http/auth.hpp"
#include "http/v1_api.hpp"
#include "recall/deep_recall.hpp"
#include "recall/fast_recall.hpp"
#include "net/llm_rerank.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "mcp/mcp_association_tools.hpp"
#include "recall/recall_associations.hpp"
#include "recall/semantic_index.hpp"
#include "store/memory_store.hpp"
#include "store/memory_types.hpp"
#include "http/server_state.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"

namespace qvz::mcp_recall_tool {

namespace {

using json::Value;
using mcp_server::ToolError;
using mcp_server::ToolOutcome;

// A non-negative integer argument clamped to lo..hi; absent otherwise.
std::optional<uint64_t> clamped_arg(const Value& args, std::string_view name, uint64_t lo, uint64_t hi) {
    auto n = mcp_server::u64_arg(args, name);
    if (!n) return std::nullopt;
    return std::clamp<uint64_t>(*n, lo, hi);
}

// The store's unexpired memories, as the header shows them in every mode
// (the fusion's own total counts fused candidates instead). In token mode
// the count covers only what the caller may see: the size of the whole
// store would tell one tenant about the others.
uint64_t unexpired_count(memory_store::MemoryStore& store, const std::optional<memory_store::CallerScope>& scope) {
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return 0;
    const bool scoped = auth::api_token_enabled();
    // One clock reading for the whole count: reading it per memory cost more
    // than the rest of the loop (several ms at 100k memories).
    const datetime::DateTime now = datetime::now_utc();
    if (!scoped)
        if (auto n = memory_store::unexpired_from_index(store, *snap, now)) return *n;
    uint64_t n = 0;
    for (const auto& m : **snap)
        if (!memory_types::is_expired_at(*m, now) && (!scoped || memory_store::memory_scope_matches(*m, scope))) ++n;
    return n;
}

// The largest query and store a recall on a thread that must not wait may
// have: a few milliseconds of work at most.
constexpr size_t kQuickQueryBytes = 1024;
constexpr size_t kQuickMaxMemories = 200'000;

// Whether the recall may run on a thread that must not wait: nothing it
// would do calls out (LLM, companion service) or runs a model (the query's
// encoding, sentence ranking, the semantic path's embedding).
bool runs_without_calling_out(const RecallServices& services, const server_state::ServerState& state,
                              const memory_store::MemoryStore& store) {
    if (env::on_only_for_1("QVZ_VELQUIN_NAVIGATE") || env::on_only_for_1("QVZ_SENTENCE_RANKING")) return false;
    if (services.association_cycle && velquin_client::association_cycle_switched_on()) return false;
    if (store.encoder && (store.encoder->model_loaded() || store.encoder->reload_pending())) return false;
    if (auto index = semantic_index::process_index(); index && index->embedder && semantic_index::semantic_index_ready(*index))
        return false;
    if (state.llm_config) {
        sync::ReadGuard guard = sync::try_read(state.llm_config->lock);
        if (!guard) return false;
        if (state.llm_config->setting && llm_translator::has_provider(*state.llm_config->setting)) return false;
    }
    return true;
}

// Nullopt only with `no_wait`, before anything is done, when the recall
// would have to wait: for the store lock, for the disk or for a call out.
std::optional<ToolOutcome> run_recall(const RecallServices& services, const mcp_server::ToolCall& call, bool no_wait) {
    const Value& args = call.args;
    // The scope comes first: a refused caller learns nothing about the
    // arguments.
    auto scope = mcp_server::resolve_scope(args);
    if (!scope) return std::unexpected(scope.error());
    std::optional<std::string> query = mcp_server::text_arg(args, "query");
    if (!query) return std::unexpected(ToolError{-32602, "缺少参数: query"});
    // Only a short recall runs where nothing may wait: its time grows with
    // the query's terms and the store's memories, and there no deadline or
    // shutdown can stop it part-way.
    if (no_wait && query->size() > kQuickQueryBytes) return std::nullopt;

    memory_store::RecallRequest request;
    request.raw_query = *query;
    request.top_k = recall_top_k(args);
    std::optional<std::string> mode_text = recall_mode_text(args);
    request.mode = memory_store::parse_recall_mode(mode_text ? std::optional<std::string_view>(*mode_text)
                                                             : std::nullopt);
    request.focus_depth = static_cast<uint32_t>(clamped_arg(args, "focus_depth", 1, 3).value_or(1));
    memory_store::RecallFilter& filter = request.filter;
    if (auto t = mcp_server::text_arg(args, "memory_type"))
        if (auto parsed_type = memory_types::parse_memory_type(*t)) filter.memory_type = *parsed_type;
    filter.project = mcp_server::text_arg(args, "project");
    filter.tags = mcp_server::list_arg(args, "tags");
    if (auto n = clamped_arg(args, "min_importance", 1, 10)) filter.min_importance = static_cast<uint8_t>(*n);
    filter.limit = request.top_k;
    if (*scope) filter.scope = memory_store::CallerScope{(*scope)->user_key, (*scope)->session_id};

    if (env::on_only_for_1("QVZ_VELQUIN_NAVIGATE")) {
        if (no_wait) return std::nullopt;
        if (const Value* nav = args.find("navigation")) request.hint = velquin_client::parse_navigation_hint(*nav);
        if (!request.hint && services.fetch_navigation)
            request.hint = services.fetch_navigation(request.raw_query, kNavigationSessionId);
    }

    const server_state::ServerState* state = call.state.get();
    memory_store::MemoryStore* store = state && state->store ? state->store->store.get() : nullptr;
    if (store == nullptr) return std::unexpected(ToolError{-32603, "记忆库未初始化"});
    if (no_wait && (!store->persistence || !runs_without_calling_out(services, *state, *store))) return std::nullopt;

    // Copied and released before the store lock: the two are never held
    // together, and the LLM is called with the copy.
    // Without waiting, the check above found no provider.
    std::shared_ptr<const llm_translator::LlmApiSetting> setting = no_wait ? nullptr : copy_llm_setting(*state);
    const bool has_llm = setting && llm_translator::has_provider(*setting);
    if (has_llm) request.translated_query = llm_translator::translate_query(*setting, request.raw_query);

    memory_store::RecallOutcome outcome;
    uint64_t store_count = 0;
    std::vector<memory_store::RecallAssociation> associations;
    size_t applied = 0;
    {
        // The read side: writers wait, but other recalls, listings,
        // enrichment and explorations run beside this one. The effects the
        // paths queue live under locks of their own, so the write-back needs
        // no more than this side; it applies them in memory (the deep path
        // sees the fast path's activations), and the state file is written
        // below, without the store lock.
        sync::ReadGuard guard = no_wait ? sync::try_read(state->store->lock) : sync::read(state->store->lock);
        if (no_wait && !guard) return std::nullopt;
        // The ranking, the count and the associations read one view: the
        // files are examined once for all three.
        const memory_store::ReadPass pass(store->cache);
        if (no_wait && (!memory_store::examine_without_disk(store->cache, *store->persistence) ||
                        memory_store::current_snapshot(store->cache)->size() > kQuickMaxMemories))
            return std::nullopt;
        // The engine writes the read side effects back, also after a failed
        // path, and folds near-duplicates before the associations are
        // looked up: a folded hit must not seed associations of its own.
        outcome = memory_store::run_recall_request_unsaved(*store, services.backends, request, applied);
        if (outcome) {
            store_count = unexpired_count(*store, filter.scope);
            const std::vector<std::string> ids = recall_postprocess::recall_hit_ids(outcome->memories);
            auto expanded = memory_store::expand_recall_associations(*store, ids, filter, kAssociationLimit);
            if (expanded) associations = std::move(*expanded);
        }
    }
    // Coalesced with the saves of the other recalls and remembers.
    if (applied > 0) memory_store::request_memory_state_save(*store);
    if (!outcome) return std::unexpected(ToolError{-32603, fmt::format("检索失败: {}", outcome.error().display())});

    RecallResult result = std::move(*outcome);
    if (has_llm) result = recall_postprocess::rerank_recall_result(*setting, request.raw_query, std::move(result));
    std::string out;
    append_recall_text(out, request.mode, result, store_count);
    if (!associations.empty()) mcp_association_tools::association_section_text(out, associations);
    if (services.association_cycle) services.association_cycle(request.raw_query, cycle_seeds(result), out);
    return out;
}

}  // namespace

std::shared_ptr<const llm_translator::LlmApiSetting> copy_llm_setting(const server_state::ServerState& state) {
    if (!state.llm_config) return nullptr;
    sync::ReadGuard guard = sync::read(state.llm_config->lock);
    return state.llm_config->setting;
}

CycleSeeds cycle_seeds(const RecallResult& result) {
    CycleSeeds seeds;
    for (size_t i = 0; i < result.memories.size() && i < kCycleSeeds; ++i)
        seeds.emplace_back(result.memories[i].id, result.memories[i].content);
    return seeds;
}

std::string_view recall_mode_label(RecallMode mode) {
    switch (mode) {
        case RecallMode::Deep:
            return "深度语义检索";
        case RecallMode::Fast:
            return "关键词匹配";
        case RecallMode::Fused:
            break;
    }
    return "三路融合（关键词+深度+语义）";
}

std::optional<std::string> recall_mode_text(const json::Value& args) {
    if (auto t = mcp_server::text_arg(args, "qvz_mode")) return t;
    return env::get("QVZ_RECALL_MODE");
}

uint64_t recall_top_k(const json::Value& args) { return clamped_arg(args, "top_k", 1, 100).value_or(5); }

void append_recall_text(std::string& out, RecallMode mode, const RecallResult& result, uint64_t store_count) {
    out += fmt::format("记忆检索结果 (共 {} 条匹配，记忆库共 {} 条，模式: {})\n\n", result.memories.size(), store_count,
                       recall_mode_label(mode));
    const float max_score = v1_api::max_finite_score(result.scores);
    for (size_t i = 0; i < result.memories.size(); ++i) {
        const memory_types::Memory& m = result.memories[i];
        const float raw = i < result.scores.size() ? result.scores[i] : 0.0f;
        const float relevance =
            max_score > 0.0f && std::isfinite(raw) && raw > 0.0f ? 100.0f * std::min(1.0f, raw / max_score) : 0.0f;
        out += fmt::format("（记忆 #{} · 相关度 {}% · 原始分 {}）\n", i + 1, text::fixed(relevance, 1),
                           text::fixed(raw, 3));
        out += fmt::format("内容: {}\n", m.content);
        if (m.bagua_category) out += fmt::format("分类: {} | ", *m.bagua_category);
        out += fmt::format("类型: {} | 重要性: {}/10", memory_types::name_of(m.memory_type), m.importance);
        if (!m.tags.empty()) out += fmt::format(" | 标签: {}", fmt::join(m.tags, ", "));
        if (m.project) out += fmt::format(" | 项目: {}", *m.project);
        if (m.velquin_preview_gua) out += fmt::format(" | Velquin预判卦: {}", *m.velquin_preview_gua);
        if (m.velquin_preview_bagua) out += fmt::format(" | Velquin预判八卦: {}", *m.velquin_preview_bagua);
        if (m.velquin_preview_version) out += fmt::format(" | Velquin预判版本: {}", *m.velquin_preview_version);
        out += fmt::format("\nID: `{}`\n\n", m.id);
    }
    if (result.memories.empty())
        out += "未找到相关记忆。使用 remember 工具添加新记忆。\n";
    else
        out += "💡 在回复中引用记忆时，请使用「（根据记忆 #N）」的格式标注来源，让用户能看见和信任记忆的存在。\n";
}

RecallServices companion_recall_services() {
    return RecallServices{.backends = memory_store::make_recall_backends(),
                          .fetch_navigation = velquin_client::fetch_navigation_hint,
                          .association_cycle = velquin_client::symbolic_layer_association_cycle};
}

mcp_server::ToolArm make_recall_arm(RecallServices services) {
    auto shared = std::make_shared<const RecallServices>(std::move(services));
    return [shared](const mcp_server::ToolCall& call) { return *run_recall(*shared, call, false); };
}

namespace {

const RecallServices& built_in_services() {
    static const RecallServices kBuiltIn = companion_recall_services();
    return kBuiltIn;
}

}  // namespace

mcp_server::ToolOutcome recall_arm(const mcp_server::ToolCall& call) { return *run_recall(built_in_services(), call, false); }

std::optional<mcp_server::ToolOutcome> recall_arm_without_waiting(const mcp_server::ToolCall& call) {
    return run_recall(built_in_services(), call, true);
}

}  // namespace qvz::mcp_recall_tool
