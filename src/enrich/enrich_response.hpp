#pragma once
// The answer of `POST /v1/memories/enrich` on the wire: the hits with their
// reasons, one explanation item per fused hit, the association trail and
// the associated memories. Records are written in their declared member
// order, compact; 32-bit floats in their shortest form and `null` when not
// finite; absent optional members as `null`, except an `EnrichedMemory`'s
// `why`, which is left out when there is none.
//
// Threading: plain values and a pure writer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "recall/recall_associations.hpp"
#include "store/memory_state_machine.hpp"
#include "store/memory_types.hpp"

namespace qvz::enrich_response {

using memory_state_machine::AssociationStep;
using memory_store::RecallAssociation;  // written as `AssociatedMemory`

struct EnrichedMemory {
    std::string id;
    std::string content;
    std::string memory_type;
    float score = 0.0f;
    float score_norm = 0.0f;
    std::string score_kind = "rrf";
    std::optional<std::string> bagua_category;
    std::optional<uint8_t> gua64;
    std::optional<std::string> velquin_preview_gua;
    std::optional<std::string> velquin_preview_bagua;
    std::optional<std::string> velquin_preview_version;
    uint8_t importance = 0;
    float topological_depth = 0.0f;
    uint32_t version = 1;
    std::string created_at;
    std::optional<std::string> event_id;
    std::vector<memory_types::EventEntity> entities;
    std::optional<std::string> why;
};

// Built from the memory as the data model says (score fields left at 0).
EnrichedMemory enriched_from(const memory_types::Memory& m);

struct EnrichExplanationItem {
    std::string id;
    uint64_t rank = 0;
    float score = 0.0f;
    float fused_contrib = 0.0f;
    float fast_contrib = 0.0f;
    float deep_contrib = 0.0f;
    float semantic_contrib = 0.0f;
    std::optional<uint64_t> fast_rank;
    std::optional<uint64_t> deep_rank;
    std::optional<uint64_t> semantic_rank;
    std::vector<std::string> hit_paths;
};

struct ExplanationWeights {
    float fast = 0.0f;
    float deep = 0.0f;
    float semantic = 0.0f;
};

struct EnrichExplanation {
    std::string query;
    ExplanationWeights weights;
    float rrf_k = 60.0f;
    uint64_t fast_path_hits = 0;
    uint64_t deep_path_hits = 0;
    uint64_t semantic_path_hits = 0;
    uint64_t total_candidates = 0;
    std::vector<EnrichExplanationItem> items;
};

struct EnrichResponse {
    std::vector<EnrichedMemory> memories;
    uint64_t fast_path_hits = 0;
    uint64_t deep_path_hits = 0;
    uint64_t total = 0;
    std::vector<AssociationStep> trail;
    std::map<std::string, std::string> regression_evidence;
    uint64_t filtered_count = 0;
    std::string association_mode = "state_machine_navigation";
    EnrichExplanation explanation;
    std::vector<RecallAssociation> associated;
};

std::string to_json(const EnrichResponse& r);

// One trail step {from_id, to_id, score, depth}, shared with the audit
// metadata and the explore answer.
void write_step(json::Writer& w, const AssociationStep& step);

}  // namespace qvz::enrich_response
