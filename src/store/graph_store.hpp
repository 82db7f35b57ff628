#pragma once
// Typed edges between memories and their JSON form. The graph store keeps
// them in `graph_edges.json` (a JSON array) and `graph_edges.journal.jsonl`
// (one compact edge a line); every edge read from either file goes through
// `memory_edges_from_json`.
//
// Threading: the records are plain values and the functions keep no state;
// all may be called from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::graph_store {

enum class EdgeType : uint8_t {
    Contradicts = 0,
    Evolves = 1,
    SynthesizesFrom = 2,
    RelatedTo = 3,
    SameEvent = 4,
    SameEventAuto = 5,
    SharedEntity = 6,
    SharedArtifact = 7,
    DerivedFrom = 8,
    CrystallizedInto = 9,
    EvolvedFrom = 10,
    Cause = 11,
    Temporal = 12,
    Constraint = 13,
    Facilitate = 14,
    Coordinate = 15,
};
inline constexpr std::array<std::string_view, 16> kEdgeTypeNames = {
    "contradicts",  "evolves",         "synthesizes_from",  "related_to",   "same_event", "same_event_auto",
    "shared_entity", "shared_artifact", "derived_from",      "crystallized_into", "evolved_from", "cause",
    "temporal",     "constraint",      "facilitate",        "coordinate"};

std::string_view name_of(EdgeType t);

struct MemoryEdge {
    std::string id;  // a UUID v4
    std::string source_id;
    std::string target_id;
    EdgeType edge_type = EdgeType::RelatedTo;
    float weight = 0.0f;     // in [0, 1]
    std::string created_at;  // RFC 3339, kept as read
    bool operator==(const MemoryEdge&) const = default;
};

// cause, temporal, constraint, facilitate and coordinate: the symbolic
// layer's edges, as opposed to record links.
inline bool is_logical_edge_type(EdgeType t) {
    return t == EdgeType::Cause || t == EdgeType::Temporal || t == EdgeType::Constraint || t == EdgeType::Facilitate ||
           t == EdgeType::Coordinate;
}

// A new edge: a fresh UUID v4 id, created now (RFC 3339), the weight
// clamped to [0, 1] (a NaN weight becomes 0).
MemoryEdge new_edge(std::string source_id, std::string target_id, EdgeType type, float weight);

// The variant of an exact lower-case name; other names fail with
// "unknown variant `x`, expected one of `contradicts`, ..." at `pos`.
json::Result<EdgeType> edge_type_variant_from_str(std::string_view name, json::Position pos = {});

// Reads one edge: all six keys required, none repeated, other keys ignored.
// `edge_type` is a name, or an object whose only key is the name with a
// null value. Nothing beyond the JSON types is validated.
json::Result<MemoryEdge> memory_edges_from_json(const json::Value& v);

// Writes the edge as a JSON object, keys in field order, through `w`
// (compact for journal lines, pretty inside the snapshot array). A
// non-finite weight is written as 0 so the edge stays readable.
void write_memory_edge(json::Writer& w, const MemoryEdge& edge);
// The compact one-line form of a journal line (no line break).
std::string memory_edge_to_json(const MemoryEdge& edge);

}  // namespace qvz::graph_store
