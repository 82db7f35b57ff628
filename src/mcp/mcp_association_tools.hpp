#pragma once
// The MCP association tools and the association sections of the recall
// texts:
//   - `associations`: the record-layer relations of one memory, one block
//     per related memory, with the note naming entities too common to link;
//   - `association_graph`: the graph around one memory, direct relations
//     and second-hop relations with their paths;
//   - `association_entry_text` / `association_section_text`: how the recall
//     tools show the associations of their hits.
//
// The relation rows and generic entities come from the record layer
// (`recall_associations`). The graph builder belongs to the association
// subsystem and comes in through `install_graph_builder`; until it is
// installed the graph around any memory is empty, which the tool answers
// with its text for an unknown memory.
//
// In token mode a derived view shows no memory the caller cannot see: graph
// edges whose path passes through a node outside the graph's visible nodes
// are dropped (and the graph marked truncated), and the generic-entity note,
// which counts every tenant's memories, is left out.
//
// Threading: the arms run on the caller's thread and hold the read side of
// the store lock while they derive; the renderers are pure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_server.hpp"
#include "store/memory_store.hpp"
#include "recall/recall_associations.hpp"

namespace qvz::mcp_association_tools {

struct AssociationGraphEdge {
    std::string from;
    std::string to;
    std::string relation;  // a record kind, or "indirect" for a second hop
    std::string why;
    std::vector<std::string> path;  // root .. `to`
    std::optional<std::string> via;
    uint64_t hops = 1;
    bool symmetric = false;
};

struct AssociationGraph {
    std::string root;
    std::vector<std::string> nodes;  // memory ids, the root first
    std::vector<AssociationGraphEdge> edges;
    uint64_t direct_count = 0;
    uint64_t indirect_count = 0;
    bool truncated = false;
};

// Builds the graph around `root` with at most `node_limit` nodes (at least
// 2), leaving out what `scope` may not see; called with the read side of
// the store lock held.
using GraphBuilder = std::function<memory_store::StoreResult<AssociationGraph>(
    memory_store::MemoryStore& store, const std::string& root, size_t node_limit,
    const std::optional<memory_store::CallerScope>& scope)>;
void install_graph_builder(GraphBuilder builder);

// Drops edges whose path holds an id that is not a node of the graph (an
// intermediate memory the caller may not see), recounts, and marks the graph
// truncated when anything was dropped. The graph tool applies it in token
// mode only.
void drop_hidden_paths(AssociationGraph& graph);

// `max_nodes`: a non-negative integer clamped to 2..500; anything else 50.
size_t graph_node_limit(const json::Value& args);

// One entry block of an association section.
void association_entry_text(std::string& out, const memory_store::RecallAssociation& a, std::string_view label,
                            size_t number);
// The record-derived section, then the structural one (only those with
// entries); call it only with a non-empty list.
void association_section_text(std::string& out, const std::vector<memory_store::RecallAssociation>& list);

std::string associations_text(const std::vector<memory_store::RelationRow>& rows, std::string_view note);
std::string association_graph_text(const AssociationGraph& graph, std::string_view memory_id);
// "\n\n注：…{}" with the labels joined by "、"; empty for no entity.
std::string generic_entity_note(const std::vector<memory_store::GenericEntity>& entities);

mcp_server::ToolOutcome associations_arm(const mcp_server::ToolCall& call);
mcp_server::ToolOutcome association_graph_arm(const mcp_server::ToolCall& call);

}  // namespace qvz::mcp_association_tools
