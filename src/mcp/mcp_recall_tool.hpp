#pragma once
// The MCP `recall` tool: reads the agent's query, mode, candidate count,
// filters and scope, widens the query with the LLM when one is configured,
// runs the recall engine under the write side of the store lock, writes the
// recall's read side effects back, re-ranks with the LLM when that is
// switched on, and renders the hits as the tool's Chinese answer text.
//
// The paths and services that live in subsystems not built with this tool
// (the deep and semantic paths, the stored vectors used to fold
// near-duplicates, the companion service's navigation hint) come in through
// `RecallServices`; an unset member acts as a path that finds nothing or a
// service that gives no hint. `mcp_server` installs the arm with empty
// services; start-up replaces it through `mcp_server::set_tool_arm("recall",
// make_recall_arm(services))` once those paths exist.
//
// Threading: the arm runs synchronously on the caller's thread (the
// blocking pool over HTTP, the stdio loop's thread otherwise). It holds the
// LLM-setting lock's read side only while copying the setting, and the
// store lock's write side only around the engine run; no lock is held
// during an LLM or companion-service call. The renderer and the readers are
// pure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/llm_translator.hpp"
#include "base/json.hpp"
#include "mcp/mcp_server.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"

namespace qvz::mcp_recall_tool {

using memory_store::NavigationHint;
using memory_store::RecallMode;
using memory_store::RecallResult;

// The first hits handed to the companion service's association cycle:
// (memory id, content).
using CycleSeeds = std::vector<std::pair<std::string, std::string>>;

struct RecallServices {
    memory_store::RecallBackends backends;
    // Asks the companion service for a hint (raw query, session id); called
    // only when navigation is switched on and the request brought none.
    std::function<std::optional<NavigationHint>(std::string_view, std::string_view)> fetch_navigation;
    // The companion service's association cycle (raw query, seeds, answer
    // text it may append sections to); called with no lock held. Unset:
    // nothing is appended.
    std::function<void(std::string_view, const CycleSeeds&, std::string&)> association_cycle;
};

// At most this many associations follow the hits, and this many hits seed
// the companion cycle.
inline constexpr size_t kAssociationLimit = 3;
inline constexpr size_t kCycleSeeds = 8;

// The first `kCycleSeeds` hits as cycle seeds.
CycleSeeds cycle_seeds(const RecallResult& result);

// The session id the companion service is asked under, whoever calls.
inline constexpr std::string_view kNavigationSessionId = "qvz-recall";

// "深度语义检索", "关键词匹配" or "三路融合（关键词+深度+语义）".
std::string_view recall_mode_label(RecallMode mode);

// The mode text: the `qvz_mode` argument when it is a string, else
// QVZ_RECALL_MODE as set (read at every call), else none.
std::optional<std::string> recall_mode_text(const json::Value& args);

// `top_k`: a non-negative integer clamped to 1..100; anything else 5.
uint64_t recall_top_k(const json::Value& args);

// A copy of the current LLM setting, taken under the read side of its lock
// and released at once (null without a setting).
std::shared_ptr<const llm_translator::LlmApiSetting> copy_llm_setting(const server_state::ServerState& state);


// Appends the header, one block per hit and the closing line. `store_count`
// is the number of unexpired memories in the store.
void append_recall_text(std::string& out, RecallMode mode, const RecallResult& result, uint64_t store_count);

// The engine's three paths with the companion service's navigation hint
// and symbolic layer, as the tools serve them.
RecallServices companion_recall_services();

// The arm over the given services.
mcp_server::ToolArm make_recall_arm(RecallServices services);
// The arm with empty services.
mcp_server::ToolOutcome recall_arm(const mcp_server::ToolCall& call);
// The built-in arm on a thread that must not wait (an I/O thread): runs the
// recall only when it is short (a query of at most 1 KiB, a store of at
// most 200,000 memories: no deadline or shutdown can stop it part-way
// there) and its whole work is in memory now, with no call out and no
// model run: the store lock's read side free at once (taken by try-lock,
// so that a queued writer keeps its turn), the files known unchanged
// without examining them (`memory_store::examine_without_disk`). Nullopt,
// with nothing done, otherwise: the caller runs `recall_arm` where waiting
// is allowed. The answer is the one `recall_arm` gives.
std::optional<mcp_server::ToolOutcome> recall_arm_without_waiting(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_recall_tool
