#pragma once
// Association exploration: from a query or a memory, walk outward through
// recall and the record and symbolic layers and give back a small graph.
// The explore route runs it; it never fails, every internal failure gives a
// smaller or empty answer.
//
// Threading: the caller holds the read side of the store lock for the whole
// call; `cancel` may be set from another thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recall/recall_entry.hpp"
#include "store/memory_state_machine.hpp"
#include "store/memory_store.hpp"

namespace qvz::association_explore {

struct ExploreNode {
    std::string id;
    std::string content;
    uint8_t depth = 0;
    float score = 0.0f;
    float score_norm = 0.0f;
    std::string source;  // "root", "expanded", "symbolic" or "record"
    std::optional<std::string> evidence;
    std::optional<std::string> relation;
    std::optional<std::string> why;
};

struct ExploreEdge {
    std::string from;
    std::string to;
    float score = 0.0f;
    std::optional<std::string> evidence;
    std::optional<std::string> relation;
};

struct AssociationExploreResponse {
    std::optional<std::string> root;
    uint8_t depth = 4;
    uint8_t width = 3;
    std::vector<ExploreNode> nodes;
    std::vector<ExploreEdge> edges;
    std::vector<memory_state_machine::AssociationStep> trail;
    uint64_t total_expanded = 0;
    bool interrupted = false;
    bool weak_match = true;
    std::string semantic_bypass = "unused";  // "unused", "applied" or "unavailable"
};

// How long one walk may take before it answers with what it has reached
// (`interrupted`): 10 s unless its owner sets another. Tests that compare
// whole walks set one a loaded machine cannot reach.
void set_walk_budget(std::chrono::seconds budget);

// `query` and `memory_id` arrive trimmed, absent when blank; `depth` is
// clamped to 1..4 and `width` to 1..3 again on entry. A `memory_id` the
// caller may not see, or one its owner suppressed and the caller may not
// change, is no root: the walk answers as for an unknown id.
AssociationExploreResponse explore_body(memory_store::MemoryStore& store, const std::optional<std::string>& query,
                                        const std::optional<std::string>& memory_id, uint8_t depth, uint8_t width,
                                        const std::shared_ptr<std::atomic<bool>>& cancel,
                                        const std::optional<memory_store::NavigationHint>& hint,
                                        const std::optional<memory_store::CallerScope>& scope, bool token_mode = false);

}  // namespace qvz::association_explore
