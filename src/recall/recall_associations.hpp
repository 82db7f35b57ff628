#pragma once
// What recall adds beside its ranked hits: memories linked to the hits by
// the record layer (same event, shared entities or artifacts, derivation,
// crystallisation, version evolution) or by stored logical edges of the
// memory graph, as `RecallAssociation` records; and the record association
// queries of one memory (its visible relations, the generic entities the
// derivation ignores).
//
// Threading: runs on the caller's thread inside its hold of the server's
// store lock. Holds the cache snapshot by shared reference and takes the
// store's inner locks (graph, side-effect queue) one at a time, never
// nested. Keeps nothing between calls; the only lasting effect of the
// expansion is the queued edges item it pushes onto the store's side-effect
// queue.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_store.hpp"
#include "recall/recall.hpp"
#include "recall/record_relations.hpp"

namespace qvz::memory_store {

// One memory associated with recall hits.
struct RecallAssociation {
    std::string memory_id;
    std::string content_preview;  // first 120 characters of its content
    std::string memory_type;      // type name
    std::string relation_kind;    // record kind, "indirect", or edge type name
    std::string explanation;
    std::string via_memory_id;  // the seed (one hop) or the bridge (two hops)
    std::string via_preview;
    std::vector<std::string> path;  // seed .. memory: 2 or 3 ids
    uint32_t hops = 1;
    bool operator==(const RecallAssociation&) const = default;
};

// The associations of `seed_ids` (hit ids in rank order) that `filter`
// accepts (its `limit` is not read), at most `limit` of them: one-hop record
// relations breadth first over the seeds, then two-hop ones through the
// first associations, then stored logical edges of the graph. Queues the
// one-hop record links it used as graph edges. No seeds, a limit of 0 or a
// read-only filter give an empty list at once. Fails only when the cache
// snapshot cannot be loaded.
StoreResult<std::vector<RecallAssociation>> expand_recall_associations(MemoryStore& store,
                                                                        const std::vector<std::string>& seed_ids,
                                                                        const RecallFilter& filter, size_t limit);

// Order of kind groups and weight of queued edges: same_event 0;
// derived_from, crystallized_into, evolved_from 1; shared_entity 2;
// shared_artifact 3; same_event_auto 4; anything else 5.
uint32_t relation_kind_rank(std::string_view kind);
// Edge type of a record or logical kind name (the five logical names also
// in upper case); none for any other text.
std::optional<graph_store::EdgeType> relation_kind_from_name(std::string_view kind);

// Lower-cased words of ASCII letters, digits, '_' and '-' (2 characters or
// more) and pairs of neighbouring non-ASCII, non-blank characters (pairs
// holding a stop character skipped).
std::set<std::string> content_term_set(std::string_view text);
// The terms of `content_term_set` as the FNV-1a hashes of their bytes
// (`text::fnv1a64`), ascending and distinct: previews are compared by
// these.
std::vector<uint64_t> content_term_hashes(std::string_view text);
// |a ∩ b| / |a ∪ b|; 0 when either is empty.
float term_set_jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// --- Record association queries -------------------------------------------

// The relations of memory `id` whose both ends the caller may see and that
// are not expired; empty when the memory is unknown, expired or invisible.
// A memory its owner suppressed counts as invisible to everyone else
// (`derived_view_allowed`).
StoreResult<std::vector<RelationRow>> list_record_associations(MemoryStore& store, const std::string& id,
                                                               const std::optional<CallerScope>& scope,
                                                               bool token_mode);
// The rows of kind `kind` (byte equality), or all rows without a kind.
std::vector<RelationRow> filter_relations_by_kind(std::vector<RelationRow> rows,
                                                  const std::optional<std::string>& kind);

// Entities so common in a project that sharing them says nothing.
struct GenericEntity {
    std::string name;
    memory_types::EntityKind kind = memory_types::EntityKind::Other;
    uint64_t count = 0;
    uint64_t project_total = 0;
    bool operator==(const GenericEntity&) const = default;
};
// Sorted by count, highest first, then by name.
StoreResult<std::vector<GenericEntity>> generic_entities(MemoryStore& store);
// "`name`(kind, count/total=P%)" per entity.
std::vector<std::string> generic_entity_labels(const std::vector<GenericEntity>& entities);

}  // namespace qvz::memory_store
