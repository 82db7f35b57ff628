/*
 * Makes edges and converts them to and from JSON. Reading goes from the field table through a
 * switch on the field's index, and the edge type has a reader of its own because it comes in two
 * shapes. Writing always uses the plain name for the type, so an edge read in the object shape
 * comes out in the short one. Names and enum values are linked by position in kEdgeTypeNames
 * alone.
 */
#include "store/graph_store.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/datetime.hpp"
#include "platform/random.hpp"

namespace qvz::graph_store {

namespace {

// The positions are the case numbers in memory_edges_from_json and the bits of its mask of
// required keys, so all three change together.
constexpr std::array<std::string_view, 6> kEdgeFields = {"id",        "source_id", "target_id",
                                                         "edge_type", "weight",    "created_at"};

// A name, or the externally tagged form of a unit variant: {"name": null}.
json::Result<EdgeType> edge_type_from_json(const json::Value& v) {
    // "cause" and {"cause": null} give the same type; {"cause": 1} is refused for its value, and
    // an empty object for its key count.
    if (const std::string* s = v.if_string()) return edge_type_variant_from_str(*s, v.pos());
    const json::Object* obj = v.if_object();
    if (!obj) return std::unexpected(json::invalid_type(v, "string or map"));
    if (obj->size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    const json::Member& only = obj->front();
    auto t = edge_type_variant_from_str(only.key, only.key_pos);
    if (!t) return t;
    if (!only.value.is_null()) return std::unexpected(json::invalid_type(only.value, "unit variant"));
    return t;
}

}  // namespace

std::string_view name_of(EdgeType t) { return kEdgeTypeNames[static_cast<size_t>(t)]; }

MemoryEdge new_edge(std::string source_id, std::string target_id, EdgeType type, float weight) {
    MemoryEdge e;
    e.id = platform::uuid_v4();
    e.source_id = std::move(source_id);
    e.target_id = std::move(target_id);
    e.edge_type = type;
    // NaN is tested first because std::clamp would hand it back unchanged; an infinite weight ends
    // at 0 or 1.
    e.weight = std::isnan(weight) ? 0.0f : std::clamp(weight, 0.0f, 1.0f);
    e.created_at = datetime::format_rfc3339(datetime::now_utc(), datetime::Suffix::PlusZero);
    return e;
}

json::Result<EdgeType> edge_type_variant_from_str(std::string_view name, json::Position pos) {
    for (size_t i = 0; i < kEdgeTypeNames.size(); ++i)
        if (kEdgeTypeNames[i] == name) return static_cast<EdgeType>(i);
    return std::unexpected(json::unknown_variant(name, kEdgeTypeNames, pos));
}

json::Result<MemoryEdge> memory_edges_from_json(const json::Value& v) {
    MemoryEdge out;
    auto err = json::read_fields(
        v, "struct MemoryEdge", kEdgeFields, 0b111111, [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
            switch (i) {
                case 0: return json::assign(json::read_string(val), out.id);
                case 1: return json::assign(json::read_string(val), out.source_id);
                case 2: return json::assign(json::read_string(val), out.target_id);
                case 3: return json::assign(edge_type_from_json(val), out.edge_type);
                case 4: return json::assign(json::read_f32(val), out.weight);
                default: return json::assign(json::read_string(val), out.created_at);
            }
        });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

void write_memory_edge(json::Writer& w, const MemoryEdge& edge) {
    w.begin_object();
    w.key("id");
    w.string(edge.id);
    w.key("source_id");
    w.string(edge.source_id);
    w.key("target_id");
    w.string(edge.target_id);
    w.key("edge_type");
    w.string(name_of(edge.edge_type));
    w.key("weight");
    // A null weight would make the reader refuse the line or the whole
    // snapshot at the next start.
    w.f32(std::isfinite(edge.weight) ? edge.weight : 0.0f);
    w.key("created_at");
    w.string(edge.created_at);
    w.end_object();
}

std::string memory_edge_to_json(const MemoryEdge& edge) {
    std::string out;
    // A size hint that saves regrowth, with 160 bytes for all but the three ids; a longer edge
    // still fits, as the string grows.
    out.reserve(160 + edge.id.size() + edge.source_id.size() + edge.target_id.size());
    json::Writer w(out);
    write_memory_edge(w, edge);
    return out;
}

}  // namespace qvz::graph_store
