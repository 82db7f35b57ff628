/*
 * Builds the body of the enrich answer: a stored memory becomes a wire record through
 * enriched_from, and to_json serialises a filled EnrichResponse into one string. A single
 * json::Writer is passed down through the write_ helpers, each of which emits one complete value,
 * so the caller writes the key or opens the array first. Nothing here computes scores, ranks or
 * counts; they are written as the caller set them. The order of the statements is the order of the
 * keys on the wire.
 */
#include "enrich/enrich_response.hpp"

#include "base/datetime.hpp"
#include "engine/mirror_trapezoid.hpp"

namespace qvz::enrich_response {

namespace {

void opt_string(json::Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

void opt_u64(json::Writer& w, const std::optional<uint64_t>& u) {
    if (u)
        w.u64(*u);
    else
        w.null();
}

// An empty list still gives an array, [], not null.
void string_list(json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

// In each pair the comma operator runs the key before its value, so the two can't be swapped.
void write_memory(json::Writer& w, const EnrichedMemory& m) {
    w.begin_object();
    w.key("id"), w.string(m.id);
    w.key("content"), w.string(m.content);
    w.key("memory_type"), w.string(m.memory_type);
    w.key("score"), w.f32(m.score);
    w.key("score_norm"), w.f32(m.score_norm);
    w.key("score_kind"), w.string(m.score_kind);
    w.key("bagua_category"), opt_string(w, m.bagua_category);
    // The key is written before the test, so it is present even when the value is null.
    w.key("gua64");
    if (m.gua64)
        w.u64(*m.gua64);
    else
        w.null();
    w.key("velquin_preview_gua"), opt_string(w, m.velquin_preview_gua);
    w.key("velquin_preview_bagua"), opt_string(w, m.velquin_preview_bagua);
    w.key("velquin_preview_version"), opt_string(w, m.velquin_preview_version);
    w.key("importance"), w.u64(m.importance);
    w.key("topological_depth"), w.f32(m.topological_depth);
    w.key("version"), w.u64(m.version);
    w.key("created_at"), w.string(m.created_at);
    w.key("event_id"), opt_string(w, m.event_id);
    w.key("entities");
    w.begin_array();
    for (const auto& e : m.entities) {
        w.begin_object();
        w.key("name"), w.string(e.name);
        w.key("kind"), w.string(memory_types::name_of(e.kind));
        w.end_object();
    }
    w.end_array();
    // The comma makes key and value one statement, so the if covers both. Split by a semicolon,
    // the value would be written with no key before it.
    if (m.why) w.key("why"), w.string(*m.why);
    w.end_object();
}

// A rank the caller left unset appears as null, while its contribution is still a number, 0 by
// default.
void write_item(json::Writer& w, const EnrichExplanationItem& it) {
    w.begin_object();
    w.key("id"), w.string(it.id);
    w.key("rank"), w.u64(it.rank);
    w.key("score"), w.f32(it.score);
    w.key("fused_contrib"), w.f32(it.fused_contrib);
    w.key("fast_contrib"), w.f32(it.fast_contrib);
    w.key("deep_contrib"), w.f32(it.deep_contrib);
    w.key("semantic_contrib"), w.f32(it.semantic_contrib);
    w.key("fast_rank"), opt_u64(w, it.fast_rank);
    w.key("deep_rank"), opt_u64(w, it.deep_rank);
    w.key("semantic_rank"), opt_u64(w, it.semantic_rank);
    w.key("hit_paths"), string_list(w, it.hit_paths);
    w.end_object();
}

// Two wire names differ from the members: relation_kind is sent as "relation" and explanation as
// "why".
void write_associated(json::Writer& w, const RecallAssociation& a) {
    w.begin_object();
    w.key("memory_id"), w.string(a.memory_id);
    w.key("content_preview"), w.string(a.content_preview);
    w.key("memory_type"), w.string(a.memory_type);
    w.key("relation"), w.string(a.relation_kind);
    w.key("why"), w.string(a.explanation);
    w.key("via_memory_id"), w.string(a.via_memory_id);
    w.key("via_preview"), w.string(a.via_preview);
    w.key("hops"), w.u64(a.hops);
    w.key("path"), string_list(w, a.path);
    w.end_object();
}

}  // namespace

// Besides the scores, why stays unset and score_kind keeps its default "rrf"; a caller that wants
// other values sets them afterwards.
EnrichedMemory enriched_from(const memory_types::Memory& m) {
    EnrichedMemory e;
    e.id = m.id;
    e.content = m.content;
    e.memory_type = std::string(memory_types::name_of(m.memory_type));
    e.bagua_category = m.bagua_category;
    // Derived from the memory's luoshu_vector on each call, not copied from a stored field.
    e.gua64 = mirror_trapezoid::memory_hexagram(m.luoshu_vector);
    e.velquin_preview_gua = m.velquin_preview_gua;
    e.velquin_preview_bagua = m.velquin_preview_bagua;
    e.velquin_preview_version = m.velquin_preview_version;
    e.importance = m.importance;
    e.topological_depth = m.topological_depth;
    e.version = m.version;
    e.created_at = datetime::format_rfc3339(m.created_at);
    e.event_id = m.event_id;
    e.entities = m.entities;
    return e;
}

// Defined outside the unnamed namespace because other writers call it too. A step without a
// from_id gets null there, and the key stays.
void write_step(json::Writer& w, const AssociationStep& step) {
    w.begin_object();
    w.key("from_id"), opt_string(w, step.from_id);
    w.key("to_id"), w.string(step.to_id);
    w.key("score"), w.f32(step.score);
    w.key("depth"), w.u64(step.depth);
    w.end_object();
}

// The writer is constructed on out and fills it, so out is declared first and returned only after
// the outermost object is closed.
std::string to_json(const EnrichResponse& r) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("memories");
    w.begin_array();
    for (const auto& m : r.memories) write_memory(w, m);
    w.end_array();
    w.key("fast_path_hits"), w.u64(r.fast_path_hits);
    w.key("deep_path_hits"), w.u64(r.deep_path_hits);
    w.key("total"), w.u64(r.total);
    w.key("trail");
    w.begin_array();
    for (const auto& s : r.trail) write_step(w, s);
    w.end_array();
    w.key("regression_evidence");
    w.begin_object();
    // Ids serve as object keys here. The std::map holds each id once and iterates in ascending
    // order, so equal answers give equal text; an empty map gives {}.
    for (const auto& [id, label] : r.regression_evidence) w.key(id), w.string(label);
    w.end_object();
    w.key("filtered_count"), w.u64(r.filtered_count);
    w.key("association_mode"), w.string(r.association_mode);
    // The explanation carries its own fast and deep hit counts beside the top-level ones. The
    // caller fills both sets, and nothing here compares them.
    const EnrichExplanation& e = r.explanation;
    w.key("explanation");
    w.begin_object();
    w.key("query"), w.string(e.query);
    w.key("weights");
    w.begin_object();
    w.key("fast"), w.f32(e.weights.fast);
    w.key("deep"), w.f32(e.weights.deep);
    w.key("semantic"), w.f32(e.weights.semantic);
    w.end_object();
    // A whole number written as a float ("60.0").
    w.key("rrf_k"), w.f64(static_cast<double>(e.rrf_k));
    w.key("fast_path_hits"), w.u64(e.fast_path_hits);
    w.key("deep_path_hits"), w.u64(e.deep_path_hits);
    // The semantic count is sent only inside the explanation; the top level has no such key.
    w.key("semantic_path_hits"), w.u64(e.semantic_path_hits);
    w.key("total_candidates"), w.u64(e.total_candidates);
    w.key("items");
    w.begin_array();
    for (const auto& it : e.items) write_item(w, it);
    w.end_array();
    w.end_object();
    w.key("associated");
    w.begin_array();
    for (const auto& a : r.associated) write_associated(w, a);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace qvz::enrich_response
