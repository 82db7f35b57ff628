#pragma once
// The explained three-path recall behind `POST /v1/memories/enrich`: under
// the read side of the store lock it runs the fast, deep and semantic
// paths, fuses them by weighted reciprocal ranks, and explains the outcome
// (each path's rank and contribution per hit, the relation that ties a hit
// to another hit of the same answer, the labels the paths found hits with,
// the association trail and a bounded set of associated memories, which
// may be injected into the answer). It queues one `retrieval_executed`
// audit event and writes nothing itself.
//
// A failing fast or deep path is degraded to an empty list; the body fails
// only with "cancelled" (the cancel flag stopped the fast or deep path) or
// "search_internal_error" (a degraded request without any fused hit).
//
// Threading: `enrich_fused_recall` runs on a blocking-pool thread and blocks
// on the store lock's read side; the cancel flag may be set from any
// thread. The helpers are pure.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "enrich/enrich_response.hpp"
#include "http/server_state.hpp"
#include "recall/recall_associations.hpp"
#include "store/memory_store.hpp"

namespace qvz::enrich_recall {

using enrich_response::EnrichedMemory;
using enrich_response::EnrichExplanationItem;
using enrich_response::ExplanationWeights;
using memory_store::CallerScope;

struct EnrichRecallInput {
    std::string query;        // as sent; the semantic path's text
    std::vector<std::string> tags;
    std::string search_text;  // the translated query; fast and deep paths
    std::optional<std::string> project;
    std::optional<CallerScope> scope;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<server_state::StoreCell> store;
    uint64_t top_k = 5;  // 1..100
};

struct EnrichRecallResult {
    std::vector<EnrichedMemory> memories;
    std::vector<EnrichExplanationItem> items;
    std::vector<memory_state_machine::AssociationStep> trail;
    std::map<std::string, std::string> regression_evidence;
    uint64_t fast_path_hits = 0;
    uint64_t deep_path_hits = 0;
    uint64_t semantic_path_hits = 0;
    uint64_t total_candidates = 0;
    uint64_t filtered_count = 0;
    ExplanationWeights weights;
    std::vector<memory_store::RecallAssociation> associated;
};

using EnrichOutcome = std::expected<EnrichRecallResult, std::string>;

inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kSearchInternalError = "search_internal_error";
// The pending audit queue keeps at most this many events.
inline constexpr size_t kAuditQueueCap = 4096;

// The body; sets the cancel flag when it ends, by any path.
EnrichOutcome enrich_fused_recall(EnrichRecallInput input);

// A count setting: trimmed unsigned decimal ('+' allowed); `def` when unset,
// unreadable or 0.
uint64_t env_count(const char* name, uint64_t def);

// The in-result relation of every memory with the others of the list
// ("why"); none for all when the list holds fewer than two memories.
std::vector<std::optional<std::string>> in_result_relations(std::span<const memory_types::Memory> memories);

// Appends one event to the store's pending audit queue, dropping the oldest
// (with its line on standard error) when the queue holds `cap` events.
void queue_audit_event(memory_store::MemoryStore& store, memory_store::AuditEventInput event,
                       size_t cap = kAuditQueueCap);

}  // namespace qvz::enrich_recall
