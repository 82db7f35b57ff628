/*
 * Answers a tool call by running up to three recall paths over one store and merging their ranked
 * lists into a single text. The calling thread reads the arguments, translates the query, packs a
 * self-contained job and waits a bounded time for it in a shared set of task slots. The job does
 * the store work under one read guard and returns memories, scores and associations by value.
 * Re-ranking and rendering then happen back on the calling thread, with no store lock. The
 * deadline is the state both sides share: it bounds the lock wait and the paths, and the same
 * limit bounds the request's wait.
 */
#include "mcp/mcp_recall_enhanced.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "enrich/recall_postprocess.hpp"
#include "recall/deep_recall.hpp"
#include "mcp/mcp_association_tools.hpp"
#include "mcp/mcp_task.hpp"
#include "store/memory_types.hpp"
#include "recall/recall_entry.hpp"
#include "http/server_state.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"

namespace qvz::mcp_recall_enhanced {

namespace {

using mcp_server::ToolError;
using mcp_server::ToolOutcome;
using memory_store::RecallResult;

// One set of slots for the process, sized at the first call. All arms draw on it, whatever
// services or limit they were built with, so the cap holds across them.
mcp_task::TaskSlots& search_slots() {
    static mcp_task::TaskSlots slots(max_search_tasks());
    return slots;
}

constexpr std::string_view kBusy = "搜索服务繁忙，请稍后重试";
constexpr std::string_view kTimeout = "搜索超时，请稍后重试";

RecallResult empty_list() { return memory_store::ranked_list_new({}, {}, 0); }

ToolOutcome run_enhanced(const mcp_recall_tool::RecallServices& services, std::chrono::milliseconds limit,
                         const mcp_server::ToolCall& call) {
    const json::Value& args = call.args;
    // The scope comes first: a refused caller learns nothing about the
    // arguments.
    auto scope = mcp_server::resolve_scope(args);
    if (!scope) return std::unexpected(scope.error());
    std::optional<std::string> query = mcp_server::text_arg(args, "query");
    if (!query) return std::unexpected(ToolError{-32602, "缺少参数: query"});
    const uint64_t top_k = mcp_recall_tool::recall_top_k(args);

    EnhancedRecallJob job;
    job.raw_query = *query;
    job.top_k = top_k;
    memory_store::RecallFilter& filter = job.base_filter;
    // Text that does not parse as a memory type is ignored: the search then covers all types
    // instead of failing.
    if (auto t = mcp_server::text_arg(args, "memory_type"))
        if (auto parsed_type = memory_types::parse_memory_type(*t)) filter.memory_type = *parsed_type;
    filter.project = mcp_server::text_arg(args, "project");
    filter.tags = mcp_server::list_arg(args, "tags");
    // Each path gets more candidates than will be returned, so fusion has something to choose
    // from. With top_k 5 this is 10; top_k is clamped to 1..100, so the product stays small.
    filter.limit = 2 * top_k;
    if (*scope) filter.scope = memory_store::CallerScope{(*scope)->user_key, (*scope)->session_id};

    const server_state::ServerState* state = call.state.get();
    if (state == nullptr || !state->store || !state->store->store)
        return std::unexpected(ToolError{-32603, "记忆库未初始化"});
    // A shared pointer, so the store cell stays alive for a task that outlasts its request.
    job.store = state->store;

    std::shared_ptr<const llm_translator::LlmApiSetting> setting = mcp_recall_tool::copy_llm_setting(*state);
    // Translation runs before the deadline is computed, so its time does not count against the
    // limit; neither does the re-rank after the search. A call can therefore take longer than the
    // limit in total.
    job.search_text = setting ? llm_translator::translate_query(*setting, job.raw_query) : job.raw_query;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The engine stops at the same moment the request stops waiting, so a
    // timed-out search does not hold the store lock for nobody.
    job.base_filter.deadline = deadline;
    std::function<std::expected<EnhancedRecallOutcome, SearchBusy>()> task =
        [backends = services.backends, job = std::move(job), deadline]() {
            return enhanced_recall_search(backends, job, deadline);
        };
    auto ran = mcp_task::run_bounded(search_slots(), limit, std::move(task));
    if (!ran) {
        switch (ran.error().kind) {
            case mcp_task::Failure::Busy:
                return std::unexpected(ToolError{-32000, std::string(kBusy)});
            case mcp_task::Failure::Timeout:
                return std::unexpected(ToolError{-32001, std::string(kTimeout)});
            case mcp_task::Failure::Panic:
                break;
        }
        // The detail goes to stderr only; the caller gets a fixed text.
        std::string line = fmt::format("[recall_enhanced] spawn_blocking 内部 panic: {}\n", ran.error().message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        return std::unexpected(ToolError{-32603, "搜索内部错误，服务已保持运行"});
    }
    // The task waited for the store lock until the request's own deadline:
    // to the caller that is a search not finished in time, whichever of the
    // two waits noticed it first.
    if (!*ran) return std::unexpected(ToolError{-32001, std::string(kTimeout)});
    // Two layers are unwrapped: the outer one says whether the task finished in time, the inner
    // one whether the search got its result.
    EnhancedRecallOutcome outcome = std::move(**ran);

    RecallResult result =
        memory_store::ranked_list_new(std::move(outcome.memories), std::move(outcome.scores), outcome.candidate_count);
    if (setting) result = recall_postprocess::rerank_recall_result(*setting, *query, std::move(result));
    std::string out;
    append_enhanced_text(out, result, outcome.candidate_count);
    if (!outcome.associations.empty()) mcp_association_tools::association_section_text(out, outcome.associations);
    // Runs last because it may append to the finished text. Its seeds come from the list after
    // re-ranking, while the associations above were looked up from the fused order.
    if (services.association_cycle) services.association_cycle(*query, mcp_recall_tool::cycle_seeds(result), out);
    return out;
}

}  // namespace

// The standard allows hardware_concurrency to return 0, and the floor of 16 covers that. Up to 8
// cores give 16; 12 cores give 24.
size_t max_search_tasks() {
    // The blocking pool has max(4, cores) threads.
    return std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

std::expected<EnhancedRecallOutcome, SearchBusy> enhanced_recall_search(const memory_store::RecallBackends& backends,
                                                                         const EnhancedRecallJob& job,
                                                                         std::chrono::steady_clock::time_point deadline) {
    // Once the deadline has passed the difference is negative; clamping it to zero turns the wait
    // into a single attempt.
    const auto wait = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    // The guard lives until the function returns, so the paths, the association lookup and the
    // flush all run under it on every exit.
    auto guard = sync::read_measured_for(job.store->lock, sync::LockOp::StoreRead, wait);
    if (!guard) return std::unexpected(SearchBusy::LockWait);
    memory_store::MemoryStore& store = *job.store->store;

    const memory_store::RecallFilter& wide = job.base_filter;
    RecallResult fast = memory_store::take_ranked_list(memory_store::recall_fast(store, job.search_text, wide), empty_list());
    RecallResult deep =
        memory_store::take_ranked_list(memory_store::recall_deep(store, backends, job.search_text, wide, 1), empty_list());
    RecallResult semantic = empty_list();
    if (backends.semantic_path) {
        // A clone, since the job is const and the other two paths keep their own limit. For top_k
        // 5 this path may return 20. It also searches with the raw query, not the translated one.
        memory_store::RecallFilter sem = memory_store::clone_recall_filter(job.base_filter);
        sem.limit = 4 * job.top_k;
        semantic = memory_store::take_ranked_list(backends.semantic_path(store, job.raw_query, sem, 4 * job.top_k),
                                                  empty_list());
    }
    // An unset path and one that found nothing are treated alike: both the weights and the choice
    // of two-way or three-way fusion follow from this flag.
    const bool semantic_hits = !semantic.memories.empty();
    const memory_store::RrfWeights w = memory_store::rrf_weights(job.search_text, semantic_hits);
    memory_store::FusedRecall fused =
        semantic_hits ? memory_store::rrf_fuse_three(fast, deep, semantic, job.top_k, w.fast, w.deep, w.semantic)
                      : memory_store::rrf_fuse_two(fast, deep, job.top_k, w.fast, w.deep);
    // Paths that gave up at the deadline may have left partial lists, so the fused result is
    // dropped rather than returned as complete. Effects they queued are still flushed.
    if (memory_store::RecallStop stop(wide); stop.now()) {
        memory_store::flush_read_side_effects(store);
        return std::unexpected(SearchBusy::LockWait);
    }

    EnhancedRecallOutcome out;
    // Counted before the cut to top_k and before folding, so the header can report more candidates
    // than hits.
    out.candidate_count = fused.total_candidates;
    std::vector<std::string> ids;
    for (const memory_types::Memory& m : fused.memories) ids.push_back(m.id);
    const std::vector<size_t> keep = memory_store::dedup_recall_hits(backends.stored_vectors, ids);
    std::vector<std::string> kept_ids;
    // Compacts the kept positions: keeping 0, 2 and 3 of four hits yields entries 0, 1 and 2.
    // Scores and memories are pushed together so that equal indexes stay paired, and the id is
    // copied before the memory is moved from.
    for (size_t pos : keep) {
        if (pos >= fused.memories.size()) continue;
        kept_ids.push_back(fused.memories[pos].id);
        out.scores.push_back(pos < fused.scores.size() ? fused.scores[pos] : 0.0f);
        out.memories.push_back(std::move(fused.memories[pos]));
    }
    // A failed lookup only leaves the associations empty; the hits are still returned.
    if (auto expanded = memory_store::expand_recall_associations(store, kept_ids, job.base_filter,
                                                                 mcp_recall_tool::kAssociationLimit))
        out.associations = std::move(*expanded);
    memory_store::flush_read_side_effects(store);
    return out;
}

void append_enhanced_text(std::string& out, const RecallResult& result, uint64_t candidate_count) {
    const std::string line = text::repeat("═", 35);
    out += fmt::format(
        "双路检索增强结果 (共 {} 条候选，返回 {} 条)\n{}\n快速通路: 关键词匹配 | 深度通路: 深度语义检索\n融合算法: "
        "倒数排名融合 (RRF, k=60)\n\n",
        candidate_count, result.memories.size(), line);
    for (size_t i = 0; i < result.memories.size(); ++i) {
        const memory_types::Memory& m = result.memories[i];
        // A missing score prints as zero. The value is shown as it stands, not as a percentage of
        // the best hit as the plain recall text does.
        const float score = i < result.scores.size() ? result.scores[i] : 0.0f;
        out += fmt::format("（记忆 #{} · RRF 融合度 {}）\n", i + 1, text::fixed(score, 3));
        out += fmt::format("内容: {}\n", m.content);
        if (m.bagua_category) out += fmt::format("分类: {} | ", *m.bagua_category);
        out += fmt::format("类型: {} | 重要性: {}/10\n", memory_types::name_of(m.memory_type), m.importance);
        out += fmt::format("ID: `{}`\n\n", m.id);
    }
    if (result.memories.empty())
        out += "未找到相关记忆。使用 remember 工具添加新记忆。\n";
    else
        out += "💡 双路检索融合了快速关键词匹配和深度语义定位，兼顾了召回率和精度。\n";
}

mcp_server::ToolArm make_recall_enhanced_arm(mcp_recall_tool::RecallServices services, std::chrono::milliseconds limit) {
    // Copies of the returned arm share one immutable set of services.
    auto shared = std::make_shared<const mcp_recall_tool::RecallServices>(std::move(services));
    return [shared, limit](const mcp_server::ToolCall& call) { return run_enhanced(*shared, limit, call); };
}

mcp_server::ToolOutcome recall_enhanced_arm(const mcp_server::ToolCall& call) {
    // Built once, at the first call. Of these services only the backends and the association cycle
    // are used here; the navigation hint is never fetched.
    static const mcp_recall_tool::RecallServices kBuiltIn = mcp_recall_tool::companion_recall_services();
    return run_enhanced(kBuiltIn, std::chrono::seconds(15), call);
}

}  // namespace qvz::mcp_recall_enhanced
