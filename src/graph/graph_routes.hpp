#pragma once
// The association routes of the memory graph: external edges, the stored
// edge walk, a memory's associations and its association graph. Each route
// runs its store work as one blocking task holding the store lock (write
// side for external edges, read side otherwise).
#include <optional>
#include <string>

#include "base/json.hpp"
#include "http/registry.hpp"
#include "store/memory_store.hpp"

namespace qvz::graph_routes {

void register_graph_routes(http::HandlerRegistry& registry);

struct ExternalEdgeRequest {
    std::string from_id;
    std::string to_id;
    std::string rel_type;
    std::optional<float> weight;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
};
json::Result<ExternalEdgeRequest> read_external_edge_request(const json::Value& v);

// A refusal with its status, code and message.
struct RouteFailure {
    unsigned status = 500;
    std::string code;
    std::string message;
};

// Adds the request's logical edge and persists it at once; true when the
// graph gained it. Both ends must be visible to the caller and at least one
// its own to change (`memory_change_allowed`), else 404 as if absent. The
// caller holds the store's write lock.
std::expected<bool, RouteFailure> add_external_edge(memory_store::MemoryStore& store, const ExternalEdgeRequest& req,
                                                    const std::optional<memory_store::CallerScope>& scope,
                                                    bool token_mode);

}  // namespace qvz::graph_routes
