/*
 * Searches the code index and reports its statistics as text. Both search arms read the same
 * request, let a configured LLM widen the query into keywords, run one batch through the shared
 * runner, and map a failed run to a busy, timeout or internal tool error. The engine operations
 * are copied from a process-wide cell, and the backend is touched only under the engine's fair
 * lock. A search without hits takes that lock a second time to fetch the file count for its hint.
 */
#include "mcp/mcp_code_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "base/fair_lock.hpp"
#include "base/text.hpp"
#include "code_index/code_search_runner.hpp"
#include "net/llm_translator.hpp"
#include "engine/manager.hpp"
#include "http/server_state.hpp"
#include "mcp/mcp_recall_tool.hpp"

namespace qvz::mcp_code_tools {

namespace {

using mcp_server::ToolError;
using mcp_server::ToolOutcome;

struct OpsCell {
    std::mutex mutex;
    CodeIndexOps ops;
};

OpsCell& ops_cell() {
    static OpsCell cell;
    return cell;
}

// Hands out a copy so that the mutex is not held while an operation runs, which may take as long
// as a search.
CodeIndexOps current_ops() {
    OpsCell& c = ops_cell();
    std::lock_guard lock(c.mutex);
    return c.ops;
}

// The caller must hold `cell.lock`. Without a backend or a `stats` operation the result is all
// zeros, which reads as an empty index.
CodeIndexStats stats_locked(server_state::CodeSearchCell& cell, const CodeIndexOps& ops) {
    if (!cell.backend || !ops.stats) return {};
    return ops.stats(*cell.backend);
}

// The initialiser is positional, so its order has to follow the fields of `CodeChunk`; inserting a
// field there means changing this line too.
CodeChunk tool_chunk(const manager::CodeChunk& c) {
    return CodeChunk{c.file_path, c.name, c.kind, c.language, c.start_line, c.end_line, c.content, c.doc_comment};
}

constexpr std::string_view kBusy = "搜索服务繁忙，请稍后重试";
constexpr std::string_view kTimeout = "搜索超时，请缩小查询范围后重试";
constexpr std::string_view kInternal = "搜索内部错误，服务已保持运行";

}  // namespace

namespace {

struct SearchAsk {
    std::vector<std::string> keywords;
    uint64_t top_k = 5;
};

// The raw query becomes the sole keyword. That keeps `keywords.front()` valid for the widening
// step and lets the search work when no LLM is configured.
std::expected<SearchAsk, ToolError> read_search_ask(const mcp_server::ToolCall& call) {
    std::optional<std::string> query = mcp_server::text_arg(call.args, "query");
    if (!query) return std::unexpected(ToolError{-32602, "缺少参数: query"});
    return SearchAsk{{*query}, mcp_recall_tool::recall_top_k(call.args)};
}

// The LLM is asked with a copy of the setting and no lock held.
std::shared_ptr<const llm_translator::LlmApiSetting> llm_setting_of(const mcp_server::ToolCall& call) {
    // Null means that no widening takes place, so both arms test the result before using it.
    return call.state ? mcp_recall_tool::copy_llm_setting(*call.state) : nullptr;
}

ToolError search_error(SearchFailure failure) {
    // Has no default label, so a compiler can warn when an enumerator is added; Internal leaves
    // the switch and shares the final return.
    switch (failure) {
        case SearchFailure::Busy: return ToolError{-32001, std::string(kBusy)};
        case SearchFailure::Timeout: return ToolError{-32002, std::string(kTimeout)};
        case SearchFailure::Internal: break;
    }
    return ToolError{-32003, std::string(kInternal)};
}

std::string_view src_dir_of(const mcp_server::ToolCall& call) {
    return call.state ? std::string_view(call.state->src_dir) : std::string_view();
}

using Found = std::expected<CodeSearchBatch, std::string>;

// The closure owns its keywords and its copy of the operations because the search may outlive the
// caller that timed out. The operations are fixed when the closure is built, so a later install
// affects only later searches.
std::function<Found(manager::CodeSearchBackend&)> batch_op(std::vector<std::string> keywords, uint64_t top_k) {
    return [ops = current_ops(), keywords = std::move(keywords), top_k](manager::CodeSearchBackend& backend) -> Found {
        if (!ops.search_batch) return CodeSearchBatch{};
        return ops.search_batch(backend, keywords, top_k);
    };
}

// Unwraps two layers: the outer one tells whether the runner completed the run, the inner one
// whether the engine's search succeeded. `**ran` is the batch and is reached only when both hold a
// value.
std::expected<CodeSearchBatch, SearchFailure> search_outcome(
    std::expected<Found, code_search_runner::SearchRunError> ran) {
    if (!ran) {
        switch (ran.error()) {
            case code_search_runner::SearchRunError::busy: return std::unexpected(SearchFailure::Busy);
            case code_search_runner::SearchRunError::timeout: return std::unexpected(SearchFailure::Timeout);
            case code_search_runner::SearchRunError::internal: break;
        }
        return std::unexpected(SearchFailure::Internal);
    }
    // The engine's own message is dropped here; the client gets the fixed internal-error text.
    if (!*ran) return std::unexpected(SearchFailure::Internal);
    return std::move(**ran);
}

}  // namespace

void install_code_index_ops(CodeIndexOps ops) {
    OpsCell& c = ops_cell();
    std::lock_guard lock(c.mutex);
    c.ops = std::move(ops);
}

// Adapts the engine's result types to the ones the tools render. The lambdas capture nothing and
// take the backend on each call, so the returned operations hold no reference to an engine.
CodeIndexOps engine_code_index_ops() {
    CodeIndexOps ops;
    ops.search_batch = [](manager::CodeSearchBackend& backend, const std::vector<std::string>& keywords,
                          uint64_t top_k) -> std::expected<CodeSearchBatch, std::string> {
        manager::CodeSearchResult found = backend.search_batch(keywords, top_k);
        // The engine's `total_indexed` becomes `total_chunks`, the figure printed as the number of
        // fragments in the index.
        CodeSearchBatch out{std::move(found.query), {}, found.total_indexed};
        for (const manager::CodeSearchHit& hit : found.results)
            out.hits.push_back(CodeSearchHit{tool_chunk(hit.chunk), hit.rank, hit.score});
        return out;
    };
    ops.stats = [](manager::CodeSearchBackend& backend) {
        manager::CodeIndexStats st = backend.stats();
        CodeIndexStats out{st.file_count, st.total_chunks, st.avg_lines, {}};
        for (auto& [kind, n] : st.type_counts) out.type_counts.emplace_back(kind, n);
        return out;
    };
    return ops;
}

std::expected<CodeSearchBatch, SearchFailure> search_code_index(const std::shared_ptr<server_state::CodeSearchCell>& cell,
                                                                std::vector<std::string> keywords, uint64_t top_k,
                                                                SearchLimits limits) {
    // Having no cell is a successful empty search, not a failure.
    if (!cell) return CodeSearchBatch{};
    // The one runner of the code index, shared with GET /v1/code/search.
    return search_outcome(code_search_runner::run_on_code_search<Found>(
        cell, batch_op(std::move(keywords), top_k), code_search_runner::RunLimits{limits.lock_wait, limits.run}));
}

CodeIndexStats code_index_stats(server_state::CodeSearchCell& cell) {
    // The guard lives until the function returns, which gives `stats_locked` the lock it requires.
    fair_lock::Guard guard = fair_lock::acquire(cell.lock);
    return stats_locked(cell, current_ops());
}

std::string search_code_text(const CodeSearchBatch& result, std::string_view src_dir, uint64_t indexed_files) {
    std::string out =
        fmt::format("代码检索结果 (共 {} 条，索引库 {} 个片段)\n\n", result.hits.size(), result.total_chunks);
    for (const CodeSearchHit& hit : result.hits) {
        // The score is a fraction shown as a percentage with one decimal: 0.5 is printed as 50.0%.
        const CodeChunk& c = hit.chunk;
        // Scaled in single precision, as the score is kept.
        out += fmt::format("### #{}. {} (相似度: {}%)\n", hit.rank, c.name, text::fixed(hit.score * 100.0f, 1));
        out += fmt::format("`{}:L{}-L{}`\n", c.file_path, c.start_line, c.end_line);
        if (c.doc_comment) out += fmt::format("{}\n", *c.doc_comment);
        out += fmt::format("```{}\n{}\n```\n\n", c.language, c.content);
    }
    if (result.hits.empty()) {
        out += "未找到相关代码片段。\n";
        out += fmt::format("提示: 索引库路径为 {}，当前已索引 {} 个文件。", src_dir, indexed_files);
    }
    return out;
}

std::string codebase_stats_text(const CodeIndexStats& stats) {
    std::string out = "代码库索引统计\n\n";
    out += fmt::format("- 已索引文件: {} 个\n", stats.file_count);
    out += fmt::format("- 代码片段: {} 个\n", stats.total_chunks);
    out += fmt::format("- 平均行数: {} 行/片段\n\n", text::fixed(stats.avg_lines, 1));
    out += "### 类型分布\n";
    std::vector<std::pair<std::string, uint64_t>> kinds = stats.type_counts;
    // Sorts a copy by falling count; the stable sort keeps the engine's order for ties. Counts a
    // 3, b 7, c 3 come out as b, a, c.
    std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [kind, n] : kinds) out += fmt::format("- `{}`: {} 个\n", kind, n);
    return out;
}

ToolOutcome search_code_arm(const mcp_server::ToolCall& call) {
    auto ask = read_search_ask(call);
    if (!ask) return std::unexpected(ask.error());
    // Widening happens before the engine lock is requested, so a slow LLM does not hold up other
    // searches.
    if (auto setting = llm_setting_of(call))
        ask->keywords = llm_translator::translate_code_query(*setting, ask->keywords.front());

    std::shared_ptr<server_state::CodeSearchCell> cell = call.state ? call.state->code_search : nullptr;
    auto found = search_code_index(cell, std::move(ask->keywords), ask->top_k);
    if (!found) return std::unexpected(search_error(found.error()));
    // Stays 0 when there are hits, since the text shows the count only for an empty result.
    uint64_t files = 0;
    if (found->hits.empty() && cell) {
        // The hint is best effort: a busy engine shows 0 files.
        if (fair_lock::Guard g = fair_lock::acquire_until(cell->lock, fair_lock::Clock::now() + SearchLimits{}.lock_wait))
            files = stats_locked(*cell, current_ops()).file_count;
    }
    return search_code_text(*found, src_dir_of(call), files);
}

// `call` is taken by value so that the coroutine frame owns it across suspensions. `pool` is only
// referenced and must outlive the coroutine.
boost::asio::awaitable<ToolOutcome> search_code_arm_async(mcp_server::ToolCall call, blocking::Pool& pool) {
    auto ask = read_search_ask(call);
    if (!ask) co_return std::unexpected(ask.error());
    if (auto setting = llm_setting_of(call)) {
        std::string query = ask->keywords.front();
        // Captures copies of the setting pointer and the query, because it runs on a pool thread
        // and not in this coroutine.
        auto widen = [setting, query]() { return llm_translator::translate_code_query(*setting, query); };
        std::string name = "mcp";
        auto widened = co_await blocking::run(pool, std::move(name), std::move(widen));
        // If the pool task delivers no result, the raw query stays as the only keyword and the
        // search still runs.
        if (widened) ask->keywords = std::move(*widened);
    }

    std::shared_ptr<server_state::CodeSearchCell> cell = call.state ? call.state->code_search : nullptr;
    if (!cell) co_return search_code_text({}, src_dir_of(call), 0);
    const SearchLimits limits;
    // Named, not temporaries of the co_await expression (g++ 12).
    const code_search_runner::RunLimits run_limits{limits.lock_wait, limits.run};
    std::function<Found(manager::CodeSearchBackend&)> op = batch_op(std::move(ask->keywords), ask->top_k);
    auto ran = co_await code_search_runner::run_on_code_search_async<Found>(cell, std::move(op), run_limits);
    auto found = search_outcome(std::move(ran));
    if (!found) co_return std::unexpected(search_error(found.error()));
    uint64_t files = 0;
    if (found->hits.empty()) {
        // The hint is best effort: a busy engine shows 0 files.
        const auto deadline = fair_lock::Clock::now() + limits.lock_wait;
        // The wait starts afresh after the search. With the default limits an answer without hits
        // can spend 2 s on the first lock, 15 s on the run and 2 s here, 19 s in all, besides the
        // widening.
        fair_lock::Guard g = co_await code_search_runner::detail::acquire_until_async(cell->lock, deadline);
        if (g) files = stats_locked(*cell, current_ops()).file_count;
    }
    co_return search_code_text(*found, src_dir_of(call), files);
}

// A missing state or cell gives zero statistics at once. Otherwise the call blocks its thread
// until the engine lock is free, so it can wait behind a running search.
ToolOutcome codebase_stats_arm(const mcp_server::ToolCall& call) {
    const server_state::ServerState* state = call.state.get();
    if (state == nullptr || !state->code_search) return codebase_stats_text({});
    return codebase_stats_text(code_index_stats(*state->code_search));
}

}  // namespace qvz::mcp_code_tools
