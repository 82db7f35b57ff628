#pragma once
// The MCP `recall_enhanced` tool: the fast, deep and semantic recall paths
// fused by reciprocal rank fusion, run as a search task that holds the read
// side of the store lock while the request waits for it at most 15 seconds,
// answered with a fixed header, one block per hit and the association
// sections of the hits.
//
// Near-duplicate hits are folded inside the task, before the associations
// are looked up (as `recall` does), so a folded hit seeds none.
//
// A task the request stopped waiting for runs on to its end; so that such
// tasks cannot pile up behind a writer that holds the store lock, a task
// waits for the read side only until the request's deadline (the request
// is then answered as timed out, as if it had waited for the task), and at
// most `max_search_tasks()` run at once (a request beyond that is answered busy
// at once, -32000).
//
// Threading: the arm runs on the caller's thread and takes no store lock
// itself; the LLM setting lock is held only for the copy, and the LLM calls
// (translation, re-rank) and the companion cycle run without any lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_recall_tool.hpp"
#include "recall/recall_associations.hpp"

namespace qvz::server_state {
struct StoreCell;
}

namespace qvz::mcp_recall_enhanced {

// The cap on search tasks running at once: well above the number of tool
// calls the server runs side by side (its blocking pool), so that ordinary
// concurrent calls never meet it and only tasks left behind by slow
// searches count against it.
size_t max_search_tasks();

// What the request hands to the search task; the task owns all of it.
struct EnhancedRecallJob {
    std::string search_text;  // the query after translation
    std::string raw_query;
    memory_store::RecallFilter base_filter;  // candidate count 2 x top_k
    std::shared_ptr<server_state::StoreCell> store;
    uint64_t top_k = 5;
};

struct EnhancedRecallOutcome {
    std::vector<memory_types::Memory> memories;  // fused, then folded
    std::vector<float> scores;
    uint64_t candidate_count = 0;  // distinct candidates of all paths
    std::vector<memory_store::RecallAssociation> associations;
};

enum class SearchBusy { LockWait };

// The search task: waits for the read side of the store lock until
// `deadline` (else busy), runs the three paths (which give up at the job's
// filter deadline, answered as busy too), fuses, folds
// near-duplicates, expands associations of the kept hits, flushes the read
// side effects, and releases the lock.
std::expected<EnhancedRecallOutcome, SearchBusy> enhanced_recall_search(const memory_store::RecallBackends& backends,
                                                                         const EnhancedRecallJob& job,
                                                                         std::chrono::steady_clock::time_point deadline);

// The header, the hit blocks and the closing line (no association section).
void append_enhanced_text(std::string& out, const memory_store::RecallResult& result, uint64_t candidate_count);

// The arm over the given services; `limit` is how long the request waits.
mcp_server::ToolArm make_recall_enhanced_arm(mcp_recall_tool::RecallServices services,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15));
// The arm with the built-in deep path and no other services.
mcp_server::ToolOutcome recall_enhanced_arm(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_recall_enhanced
