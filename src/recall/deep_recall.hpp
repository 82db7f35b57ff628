#pragma once
// The deep path of recall: it works in the space of the 9-number Lo Shu
// vectors. The query is encoded into a vector and a trigram; candidates
// whose trigram lies far from the query's may be pruned; the 3 x 3 grid
// around the query vector's strongest cell is cut into tiles and the
// densest tile picks the memories to score (topped up when too few); the
// memories are scored by vector closeness (or sentence similarity) plus a
// lexical, an activation and a same-event boost, decayed for ordering when
// stale, and kept only when they show a reason (a hit path) or a high
// enough base similarity.
//
// Threading: runs on the caller's thread while the caller holds the
// server's store lock; takes the store's inner locks one at a time, never
// nested. The cancel flag is read without a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_store.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"

namespace qvz::memory_store {

using LuoshuVector = std::array<float, 9>;

// Labels only the deep path gives (the lexical, bridge and tag labels are
// shared with the fast path).
inline constexpr std::string_view kHitAnchor = "活跃锚点";
inline constexpr std::string_view kHitSemantic = "语义同源命中";

// A rectangle of the 3 x 3 grid, rows r0..r1 and columns c0..c1 inclusive.
struct FocusRegion {
    uint8_t r0 = 0, r1 = 2, c0 = 0, c1 = 2;
    size_t area() const { return static_cast<size_t>(r1 - r0 + 1) * static_cast<size_t>(c1 - c0 + 1); }
    bool contains(size_t cell) const {
        const size_t r = cell / 3, c = cell % 3;
        return r0 <= r && r <= r1 && c0 <= c && c <= c1;
    }
    bool operator==(const FocusRegion&) const = default;
};

// Index of the largest element; the last one on ties. NaN elements never win.
size_t peak_cell(const LuoshuVector& v);
// The rows and columns next to the peak cell, clipped to the grid.
FocusRegion focus_region_of(const LuoshuVector& v);
// The tiles of a region for a focus depth, in row-major order (at most 9).
std::vector<FocusRegion> focus_tiles(const FocusRegion& region, uint32_t focus_depth);
// The vectors (by position) whose peak lies in the densest tile of the
// region: members per tile / its share of the grid, ties to the earlier
// tile. Vectors with a non-finite element belong to no tile.
std::vector<size_t> focus_members(std::span<const LuoshuVector> vectors, const FocusRegion& region,
                                  uint32_t focus_depth);
// Distance on the ring of eight trigrams: 0..4.
uint8_t ring_distance(uint8_t a, uint8_t b);
// The trigram named by the first character of the trimmed text.
std::optional<uint8_t> trigram_index_from_name(std::string_view name);

// Lifts the members of each event group (2 to 32 members) towards the mean
// of the group's best three: gap x alpha for each member below that mean.
// `event_ids` is parallel to `boosted`.
void apply_coherence_boost(std::span<float> boosted, std::span<const std::optional<std::string>> event_ids,
                           float alpha);

// Sentence similarities of the selected memories, parallel to them.
// `query_dimension` 0 means the query could not be embedded.
struct SentenceScores {
    size_t query_dimension = 0;
    std::vector<std::optional<float>> similarities;
};

// Services the deep path uses that live outside the store. Empty members:
// no sentence ranking (Lo Shu scores are used), no extra observer of the
// recalled syntheses (the store's synthesis journal always gets the hits).
struct DeepRecallHooks {
    std::function<SentenceScores(MemoryStore&, std::string_view query, std::span<const Memory* const> selected)>
        sentence_scores;
    std::function<void(const std::string& synthesis_id, float score)> synthesis_recalled;
};

// The deep path. `cancel` (may be null) aborts with "enrich_cancelled".
// Unless the filter is `read_only`, it queues the returned hits and may set
// the store's consolidation-pending flag; it notes the recall activity in
// every completed call.
RecallOutcome recall_deep_path(MemoryStore& store, std::string_view query, const RecallFilter& filter,
                               uint32_t focus_depth, const std::atomic<bool>* cancel = nullptr,
                               const DeepRecallHooks& hooks = {});

// Sizes the working blocks the store keeps for its deep recalls to the
// largest focus tile of the index `x`, and writes them once: the first
// recalls after the load and after each memory trim find them there.
void prepare_deep_recall_space(MemoryStore& store, const FastRecallIndex& x);

// The deep path as `RecallBackends::deep_path` takes it.
decltype(RecallBackends::deep_path) deep_path_backend(DeepRecallHooks hooks = {});

}  // namespace qvz::memory_store
