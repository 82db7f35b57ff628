#pragma once
// The keyword path of recall: weighted BM25 over the query's terms (plus
// working-memory terms when state bias is on) and fixed boosts for tags,
// importance and age, activation, preference and decision intent, synthesis
// confidence, the Lo Shu centre and trigram categories; optionally limited
// to the memories the candidate index lists under the query's terms. It
// never changes a memory: its only writes are queued read side effects and
// the recall-activity stamp.
//
// Threading: runs on the caller's thread while the caller holds the
// server's store lock; takes the store's inner locks one at a time. The
// cancel flag is read without a lock.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/datetime.hpp"
#include "store/memory_store.hpp"
#include "recall/recall.hpp"

namespace qvz::memory_store {

struct PostingOverlay;

// The hit-path labels of the fast path.
inline constexpr std::string_view kHitLexical = "原查询词面命中";
inline constexpr std::string_view kHitBridge = "联想桥强关联";
inline constexpr std::string_view kHitTag = "标签共鸣";

// The text of the error returned when `cancel` is set.
inline constexpr std::string_view kEnrichCancelled = "enrich_cancelled";

// Whether a lower-cased query states a liking, clause by clause: a clause
// with a negative phrase is passed over, the first clause with a positive
// one decides.
bool has_preference_intent(std::string_view lowered_query);

// Scores every memory the filter accepts and returns the best `limit`
// (at least 1) with distinct contents. `cancel` (may be null) aborts with
// the "enrich_cancelled" store error. Unless the filter is `read_only`, it
// notes the recall activity and queues the returned hits.
// `overlay` (may be null) holds posting lists made ready ahead by
// `prefetch_recall_postings`.
RecallOutcome recall_fast_path(MemoryStore& store, std::string_view query, const RecallFilter& filter,
                               const std::atomic<bool>* cancel = nullptr, const PostingOverlay* overlay = nullptr);

// Makes ready, with one pass over the store, the posting lists that the
// fast recalls of `queries` would each make with a pass of their own (the
// index keeps them while its budget allows, `overlay` the others). Does
// nothing when the index is busy or would not answer those recalls; stops
// early when `cancel` is set. Changes no result.
void prefetch_recall_postings(MemoryStore& store, std::span<const std::string> queries, PostingOverlay& overlay,
                              const std::atomic<bool>* cancel = nullptr);

// How many memories of `snapshot` are not expired at `now`, from the
// index's list of memories with a time to live (a walk over every record
// is a cache miss per memory); nullopt when another holds the index.
std::optional<uint64_t> unexpired_from_index(MemoryStore& store, const Snapshot& snapshot,
                                             const datetime::DateTime& now);

}  // namespace qvz::memory_store
