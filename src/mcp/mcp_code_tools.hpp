#pragma once
// The MCP tools over the project's code index: `search_code` (the query,
// widened into code identifiers by the configured LLM, searched under the
// engine lock with a busy rule and a time limit) and `codebase_stats` (the
// index's size and chunk kinds).
//
// The engine itself belongs to the code-indexing subsystem. `ServerState`
// holds it behind the engine lock as an opaque `manager::CodeSearchBackend`;
// the two operations the tools need of it come in through `CodeIndexOps`,
// installed by that subsystem. Until an engine and its operations are
// installed the tools see an empty index: no hits, no chunks, no files.
//
// Threading: the arms run on the caller's thread and never touch the
// memory store. `search_code_index` goes through the code index's one
// runner (`code_search_runner`), shared with GET /v1/code/search: it waits
// its turn at the engine's fair lock (bounded) and hands the guard to a
// task that keeps it until the search ends, even after the caller stopped
// waiting. The runs are capped, so timed-out searches cannot pile up.
// `install_code_index_ops` may be called at any time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "mcp/mcp_server.hpp"

namespace qvz::manager {
class CodeSearchBackend;
}
namespace qvz::server_state {
struct CodeSearchCell;
}

namespace qvz::mcp_code_tools {

struct CodeChunk {
    std::string file_path;
    std::string name;
    std::string kind;
    std::string language;
    uint64_t start_line = 0;
    uint64_t end_line = 0;
    std::string content;
    std::optional<std::string> doc_comment;
};

struct CodeSearchHit {
    CodeChunk chunk;
    uint64_t rank = 0;  // from 1
    float score = 0.0f;
};

// One batch search: the keywords' query text, the pooled hits in rank
// order, and the number of chunks in the whole index.
struct CodeSearchBatch {
    std::string query;
    std::vector<CodeSearchHit> hits;
    uint64_t total_chunks = 0;
};

struct CodeIndexStats {
    uint64_t file_count = 0;
    uint64_t total_chunks = 0;
    float avg_lines = 0.0f;
    // Chunk kind -> count, in the engine's iteration order.
    std::vector<std::pair<std::string, uint64_t>> type_counts;
};

// What the tools need of an installed engine; an unset member acts on an
// empty index. Both are called with the engine lock held.
struct CodeIndexOps {
    std::function<std::expected<CodeSearchBatch, std::string>(manager::CodeSearchBackend&,
                                                              const std::vector<std::string>& keywords, uint64_t top_k)>
        search_batch;
    std::function<CodeIndexStats(manager::CodeSearchBackend&)> stats;
};
void install_code_index_ops(CodeIndexOps ops);
// The operations of the code index's own engine (`manager::CodeSearchBackend`).
CodeIndexOps engine_code_index_ops();

enum class SearchFailure { Busy, Timeout, Internal };

struct SearchLimits {
    std::chrono::milliseconds lock_wait{2000};
    std::chrono::milliseconds run{15000};
};

// Waits at most `limits.lock_wait` for the engine lock (else Busy), then
// runs the batch search in the task that holds the lock and waits at most
// `limits.run` for it (else Timeout, the task running on); a throwing or
// failing search is Internal.
std::expected<CodeSearchBatch, SearchFailure> search_code_index(const std::shared_ptr<server_state::CodeSearchCell>& cell,
                                                                std::vector<std::string> keywords, uint64_t top_k,
                                                                SearchLimits limits = {});

// The statistics under the engine lock, waiting without limit (an empty
// index without an engine).
CodeIndexStats code_index_stats(server_state::CodeSearchCell& cell);

// The answer texts. `indexed_files` is the hint's file count, shown only
// when there is no hit.
std::string search_code_text(const CodeSearchBatch& result, std::string_view src_dir, uint64_t indexed_files);
std::string codebase_stats_text(const CodeIndexStats& stats);

mcp_server::ToolOutcome search_code_arm(const mcp_server::ToolCall& call);
// The same tool for the HTTP door: its waits for the engine lock and for the
// search hold no thread (only the running search has one), so requests
// queued behind a long search take nothing from the shared blocking pool.
// Only the LLM's widening of the query, when one is configured, runs on
// `pool`.
boost::asio::awaitable<mcp_server::ToolOutcome> search_code_arm_async(mcp_server::ToolCall call,
                                                                     blocking::Pool& pool);
mcp_server::ToolOutcome codebase_stats_arm(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_code_tools
