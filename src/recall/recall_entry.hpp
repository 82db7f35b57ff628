#pragma once
// The entry points of recall: the fast and deep paths with their write-back
// of read side effects, the navigation-steered deep recall, and the order in
// which one recall request runs the paths, fuses them, writes back and
// folds near-duplicates.
//
// The deep and semantic paths and the semantic index are reached through
// `RecallBackends`; an unset member behaves as a path that finds nothing
// (or, for the index, as a process without one).
//
// Threading: synchronous on the caller's thread (a blocking task), which
// holds the server's store lock; no lock of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_store.hpp"
#include "recall/recall.hpp"

namespace qvz::memory_store {

struct RecallBackends {
    // The deep path (no cancel flag): store, query, filter, focus depth.
    std::function<RecallOutcome(MemoryStore&, std::string_view, const RecallFilter&, uint32_t)> deep_path;
    // The semantic path: store, raw query, filter, candidate count.
    std::function<RecallOutcome(MemoryStore&, std::string_view, const RecallFilter&, size_t)> semantic_path;
    const StoredVectors* stored_vectors = nullptr;
};

// The engine's own backends: the deep path with its sentence ranking, the
// semantic path over the process-wide semantic index, and that index's
// stored vectors for folding near-duplicates. The index is looked up at
// every call, so the backends may be built before it is installed.
RecallBackends make_recall_backends();

// Builds, over the store's current memories, what the first recall would
// otherwise build on its own request: the fast path's index (columns, vectors,
// bounds) and the association tables. For start-up, in the background once
// the store is loaded; a recall meanwhile waits for the index or the tables
// rather than building them a second time. Errors only leave the work to
// the first recall.
void prepare_recall_structures(MemoryStore& store);

// The fast path, then the write-back (also after a failure).
RecallOutcome recall_fast(MemoryStore& store, std::string_view query, const RecallFilter& filter);
// The deep path without write-back, and with it.
RecallOutcome recall_deep_unflushed(MemoryStore& store, const RecallBackends& backends, std::string_view query,
                                    const RecallFilter& filter, uint32_t focus_depth);
RecallOutcome recall_deep(MemoryStore& store, const RecallBackends& backends, std::string_view query,
                          const RecallFilter& filter, uint32_t focus_depth);

// The companion service's navigation hint; only palaces and probes are read.
struct NavigationHint {
    std::vector<std::string> palaces;
    std::optional<std::vector<std::vector<std::string>>> probes;
    std::optional<std::string> version;
};

// The trigram index (0..7) named by the first character of the trimmed
// palace name, if any.
std::optional<uint8_t> palace_trigram(std::string_view palace);
// The probe texts the hint steers with, palace by palace.
std::vector<std::string> navigation_probes(const NavigationHint& hint);

// Deep recall on the query and on the query steered by each probe, merged
// by unweighted reciprocal ranks. Absent when nothing was steered (no probe,
// base recall failed, or every steered recall failed). No write-back.
std::optional<RecallResult> recall_with_navigation(MemoryStore& store, const RecallBackends& backends,
                                                   std::string_view query, const RecallFilter& filter,
                                                   uint32_t focus_depth, const NavigationHint& hint);

struct RecallRequest {
    std::string raw_query;
    // The LLM translation; the fast and deep paths use it when present.
    std::optional<std::string> translated_query;
    RecallMode mode = RecallMode::Fused;
    uint64_t top_k = 5;
    RecallFilter filter;  // its limit is set to top_k
    uint32_t focus_depth = 1;
    std::optional<NavigationHint> hint;
};

// One recall request up to its de-duplicated result: the mode's paths,
// fusion, write-back, folding. A failing fast or deep mode returns the
// path's error; the fused mode fails only when the filter's cancel flag,
// its deadline or the shutdown stopped the recall (`RecallStop::error`).
RecallOutcome run_recall_request(MemoryStore& store, const RecallBackends& backends, const RecallRequest& request);
// The same, for a caller that holds only the read side of the store lock:
// every write-back applies the effects in memory (later paths of the
// request see them, as they would after a flush) and writes no file;
// `applied` counts the batches applied, and when it is not 0 the caller
// has the state saved once it has let go of the lock.
RecallOutcome run_recall_request_unsaved(MemoryStore& store, const RecallBackends& backends,
                                         const RecallRequest& request, size_t& applied);

}  // namespace qvz::memory_store
