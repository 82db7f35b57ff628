#pragma once
// The graph side of an isolation or deletion assessment: which memories
// depend on or are linked to a memory, whether it is a core node of
// synthesis, and how many synthesis chains an action on some memories would
// break. Read-only: the memory snapshot and the stored graph.
//
// Every operation takes the caller's scope: a neighbour or dependant that
// the caller may not see, that expired, or that no memory is any longer
// (a dangling edge) is left out, so an assessment never names a memory of
// another tenant.
//
// Threading: the caller holds the store lock (read side at least); the
// graph lock is taken for reading inside.
#include <optional>
#include <string>
#include <vector>

#include "store/memory_store.hpp"

namespace qvz::impact_neighbors {

struct ImpactNeighbor {
    std::string memory_id;
    std::string memory_type;    // a dependant's type name; "fact" for an edge
    std::string relation_type;  // "synthesizes_from", or the edge type in UpperCamelCase
    float weight = 0.5f;
    uint8_t depth = 0;  // set by the caller
    bool operator==(const ImpactNeighbor&) const = default;
};

// "SameEvent" for same_event and so on.
std::string_view edge_type_variant_name(graph_store::EdgeType t);

// Dependants of `id` (snapshot order), then the other ends of its stored
// edges (graph order), each memory once. Empty when the snapshot cannot be
// loaded.
std::vector<ImpactNeighbor> impact_neighbors(memory_store::MemoryStore& store, const std::string& id,
                                             const std::optional<memory_store::CallerScope>& scope);
// Three or more visible dependants.
bool is_core_node(memory_store::MemoryStore& store, const std::string& id,
                  const std::optional<memory_store::CallerScope>& scope);
// Distinct (target, dependant) pairs over `ids`.
size_t count_affected_synthesis_chains(memory_store::MemoryStore& store, const std::vector<std::string>& ids,
                                       const std::optional<memory_store::CallerScope>& scope);

// Hands the three queries above to the feedback manager's isolation
// assessments (unscoped: visibility is the assessment's own filter).
void install_feedback_queries();

}  // namespace qvz::impact_neighbors
