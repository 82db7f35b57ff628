#pragma once
// The MCP `batch_remember` tool: up to 200 memories in one call, each built
// like a single `remember` (with call-level `privacy_level`, `session_id`,
// `user_id` and `event_id` filling what an element lacks), written under
// one hold of the store lock's write side, and answered with the list of
// stored ids and summaries.
//
// The batch write itself (joint encoding of all texts, one store write)
// belongs to the encoder and store subsystems and comes in through
// `install_batch_writer`. Until one is installed, the memories go through
// the store's single-memory write path one after another, under the same
// lock hold, so they are stored, encoded and merged exactly as `remember`
// would store them.
//
// Threading: the arm runs on the caller's thread; the writer is called with
// the write side of the store lock held. `install_batch_writer` may be
// called at any time.
#include <functional>
#include <string>
#include <vector>

#include "mcp/mcp_server.hpp"
#include "store/memory_store.hpp"

namespace qvz::mcp_batch_remember {

inline constexpr size_t kMaxBatch = 200;

// Stores the memories and returns them as stored, in input order.
using BatchWriter = std::function<memory_store::StoreResult<std::vector<memory_types::Memory>>(
    memory_store::MemoryStore& store, std::vector<memory_types::Memory> memories)>;
void install_batch_writer(BatchWriter writer);

// The stand-in writer: one store write per memory, in order; the first
// failure ends the batch with its error.
memory_store::StoreResult<std::vector<memory_types::Memory>> write_one_by_one(memory_store::MemoryStore& store,
                                                                             std::vector<memory_types::Memory> memories);

// "  - <id>: <summary>" per memory, without line feeds.
std::vector<std::string> format_memory_lines(const std::vector<memory_types::Memory>& memories);

mcp_server::ToolOutcome batch_remember_arm(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_batch_remember
