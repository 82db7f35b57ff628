/*
 * Converts stored graph edges to and from JSON. Reading is strict about the six known fields, each
 * of which must appear exactly once with the right type, but skips keys it does not know. Writing
 * produces the same six fields, with the edge type as its plain name, so a written edge has the
 * shape the reader expects. Both directions take the type names from one table indexed by the
 * enum's value.
 */
#include "graph_store.hpp"

#include <cmath>
#include <optional>

namespace qvz::graph_store {

namespace {

// The position of a name here is the case label in `memory_edges_from_json` and the index marked
// in `seen`; reordering the list means renumbering the switch.
constexpr std::array<std::string_view, 6> kEdgeFields = {"id",        "source_id", "target_id",
                                                         "edge_type", "weight",    "created_at"};

// A name, or the externally tagged form of a unit variant: {"name": null}.
json::Result<EdgeType> edge_type_from_json(const json::Value& v) {
    if (const std::string* s = v.if_string()) return edge_type_variant_from_str(*s, v.pos());
    const json::Object* obj = v.if_object();
    if (!obj) return std::unexpected(json::invalid_type(v, "string or map"));
    if (obj->size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    const json::Member& only = obj->front();
    auto t = edge_type_variant_from_str(only.key, only.key_pos);
    if (!t) return t;
    // The key alone names the type, so its value must be null: an object or a number there is
    // refused.
    if (!only.value.is_null()) return std::unexpected(json::invalid_type(only.value, "unit variant"));
    return t;
}

}  // namespace

std::string_view name_of(EdgeType t) { return kEdgeTypeNames[static_cast<size_t>(t)]; }

json::Result<EdgeType> edge_type_variant_from_str(std::string_view name, json::Position pos) {
    for (size_t i = 0; i < kEdgeTypeNames.size(); ++i)
        if (kEdgeTypeNames[i] == name) return static_cast<EdgeType>(i);
    return std::unexpected(json::unknown_variant(name, kEdgeTypeNames, pos));
}

json::Result<MemoryEdge> memory_edges_from_json(const json::Value& v) {
    auto rr = json::RecordReader::open(v, "struct MemoryEdge");
    if (!rr) return std::unexpected(rr.error());
    json::SeenFields seen;
    MemoryEdge out;
    for (const json::Member& m : rr->members()) {
        size_t i = 0;
        while (i < kEdgeFields.size() && kEdgeFields[i] != m.key) ++i;
        // An unknown key is passed over, so an edge carrying extra fields still loads.
        if (i == kEdgeFields.size()) continue;
        // A repeated field is an error at its second key, rather than letting the last value win.
        if (auto e = seen.mark(i, kEdgeFields[i], m.key_pos)) return std::unexpected(*e);
        std::optional<json::Error> err;
        // The readers return different result types; this stores the value or keeps the error, so
        // that one check after the switch serves all six cases.
        auto take = [&err](auto r, auto& field) {
            if (r)
                field = std::move(*r);
            else
                err = std::move(r.error());
        };
        switch (i) {
            case 0: take(json::read_string(m.value), out.id); break;
            case 1: take(json::read_string(m.value), out.source_id); break;
            case 2: take(json::read_string(m.value), out.target_id); break;
            case 3: take(edge_type_from_json(m.value), out.edge_type); break;
            case 4: take(json::read_f32(m.value), out.weight); break;
            case 5: take(json::read_string(m.value), out.created_at); break;
        }
        if (err) return std::unexpected(*err);
    }
    // Runs after all members, so a bad value is reported before a missing field; of several
    // missing fields, the first in table order is named.
    for (size_t i = 0; i < kEdgeFields.size(); ++i)
        if (!seen.seen(i)) return std::unexpected(json::missing_field(kEdgeFields[i], rr->end_pos()));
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
    // Room for the three ids plus an allowance for the rest; it only spares reallocations, and a
    // longer edge still grows the string.
    out.reserve(160 + edge.id.size() + edge.source_id.size() + edge.target_id.size());
    json::Writer w(out);
    write_memory_edge(w, edge);
    return out;
}

}  // namespace qvz::graph_store
