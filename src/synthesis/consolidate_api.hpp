#pragma once
// `POST /v1/memories/consolidate`: stores a batch of surface memories
// through the request-memory writer, then runs one local synthesis pass at
// once: the pending mark is taken, a snapshot is read, the engines run on a
// blocking worker with no store lock (bounded by `kComputeLimit` and a
// cancel flag), and only the write-back holds the write side. The answer
// lists the store's synthesis summaries and its size.
//
// In token mode the batch must name a `user_id`; the snapshot, the count
// and the summaries then cover only that caller's memories.
//
// The request-memory writer belongs to the memory API; it is reached through
// `install_request_memory_writer`, whose default stores nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http/message.hpp"
#include "http/registry.hpp"
#include "http/server_state.hpp"
#include "store/memory_types.hpp"

namespace qvz::consolidate_api {

inline constexpr std::chrono::seconds kComputeLimit{20};

// One surface memory of the request, fields in declaration order.
struct ConsolidateMemory {
    std::string content;
    std::string memory_type = "fact";
    uint8_t importance = 5;
    std::optional<std::string> project;
    std::vector<std::string> tags;
    std::string privacy_level = "user";
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<std::string> event_id;
    std::vector<memory_types::EventEntity> entities;
    std::optional<int64_t> source_timestamp_ms;
};

struct ConsolidateRequest {
    std::vector<ConsolidateMemory> memories;
    float synthesis_similarity = 0.4f;
    uint64_t min_cluster = 3;
};

// The typed reader: the request, or the reader's error with the failing
// field's path ("memories[0].importance: ...").
json::Result<ConsolidateRequest> read_consolidate_request(const json::Value& body);

struct WrittenMemories {
    uint64_t stored = 0;
    uint64_t suppressed = 0;
};
// Runs on a blocking worker and takes the store's write side itself.
using RequestMemoryWriter = std::function<std::expected<WrittenMemories, std::string>(
    std::vector<ConsolidateMemory> memories, const std::shared_ptr<server_state::StoreCell>& store, bool timing)>;
void install_request_memory_writer(RequestMemoryWriter writer);

// The whole run after the body was read, on the calling (blocking) thread;
// the answer of the route.
http::Response consolidate_blocking(const std::shared_ptr<server_state::ServerState>& state, ConsolidateRequest req,
                                    bool token_mode);

void register_synthesis_routes(http::HandlerRegistry& registry);

}  // namespace qvz::consolidate_api
