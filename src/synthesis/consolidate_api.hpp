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
#include "store/memory_write.hpp"

namespace qvz::consolidate_api {

inline constexpr std::chrono::seconds kComputeLimit{20};

// One surface memory of the request: the request-memory writer's item.
using ConsolidateMemory = memory_write::RequestMemory;

struct ConsolidateRequest {
    std::vector<ConsolidateMemory> memories;
    float synthesis_similarity = 0.4f;
    uint64_t min_cluster = 3;
};

// The typed reader: the request, or the reader's error with the failing
// field's path ("memories[0].importance: ...").
json::Result<ConsolidateRequest> read_consolidate_request(const json::Value& body);


// The whole run after the body was read, on the calling (blocking) thread;
// the answer of the route.
http::Response consolidate_blocking(const std::shared_ptr<server_state::ServerState>& state, ConsolidateRequest req,
                                    bool token_mode);

void register_synthesis_routes(http::HandlerRegistry& registry);

}  // namespace qvz::consolidate_api
