#pragma once
// The two local synthesis engines. Both read only a snapshot, hold no store
// lock, poll the caller's cancel flag and return a `SynthesisOutcome` for the
// write-back; neither reports an error.
//
// - `recursive_synthesis` links memories whose texts overlap (word or
//   character-pair Jaccard at or above a threshold), takes the connected
//   groups as clusters and summarises each (type mix, shared words, first
//   previews).
// - `luoshu_recursive_compose` groups memories by trigram, merges small
//   groups into the nearest one, optionally splits a group into tight
//   sentence-vector sub-clusters, and composes each cluster that is coherent
//   and informative enough into a memory with a merged 9-cell vector and a
//   journal entry.
//
// Neither engine synthesises a member set whose sorted ids equal the
// `source_ids` of a synthesised memory already in the snapshot.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "synthesis/consolidation_writeback.hpp"

namespace qvz::synthesis_engine {

using consolidation_writeback::CancelFlag;
using consolidation_writeback::SynthesisOutcome;
using memory_types::Memory;

inline constexpr size_t kMaxRecursiveCandidates = 500;

using SemanticVectors = std::unordered_map<std::string, std::vector<float>>;

// A fresh memory as every producer starts it: new id, times now, privacy
// user, no scope ids.
Memory new_memory(std::string content, memory_types::MemoryType type, std::optional<std::string> project,
                  std::vector<std::string> tags, uint8_t importance);

// Member tags ranked by how many members carry them, ties by byte order,
// at most 16.
std::vector<std::string> ranked_member_tags(std::span<const Memory* const> members);

// Connected groups of `candidates` (positions into it) whose text similarity
// links them, each of at least `min_cluster_size` members, in ascending
// position order; nullopt when the cancel flag stopped the linking.
std::optional<std::vector<std::vector<size_t>>> find_synthesis_clusters(std::span<const Memory* const> candidates,
                                                                        uint64_t min_cluster_size,
                                                                        float similarity_threshold,
                                                                        const CancelFlag& cancel);

// The engines read the memories through `MemoryView` (a snapshot's shared
// records or a plain list).
using MemoryView = std::span<const Memory* const>;
std::vector<const Memory*> view_of(const std::vector<Memory>& memories);
std::vector<const Memory*> view_of(const std::vector<std::shared_ptr<const Memory>>& memories);

SynthesisOutcome recursive_synthesis(MemoryView memories, uint64_t min_cluster_size, float similarity_threshold,
                                     const CancelFlag& cancel);

// `vectors` and `dimension` come from the semantic index (the background
// cycle); without them each trigram group is one cluster.
SynthesisOutcome luoshu_recursive_compose(MemoryView memories, uint64_t min_cluster_size, float info_gain_threshold,
                                          const CancelFlag& cancel, const SemanticVectors* vectors, size_t dimension);
SynthesisOutcome luoshu_compose_plain(MemoryView memories, uint64_t min_cluster_size, float info_gain_threshold,
                                      const CancelFlag& cancel);

// The same over a plain list.
inline SynthesisOutcome recursive_synthesis(const std::vector<Memory>& memories, uint64_t min_cluster_size,
                                            float similarity_threshold, const CancelFlag& cancel) {
    return recursive_synthesis(view_of(memories), min_cluster_size, similarity_threshold, cancel);
}
inline SynthesisOutcome luoshu_recursive_compose(const std::vector<Memory>& memories, uint64_t min_cluster_size,
                                                 float info_gain_threshold, const CancelFlag& cancel,
                                                 const SemanticVectors* vectors, size_t dimension) {
    return luoshu_recursive_compose(view_of(memories), min_cluster_size, info_gain_threshold, cancel, vectors,
                                    dimension);
}
inline SynthesisOutcome luoshu_compose_plain(const std::vector<Memory>& memories, uint64_t min_cluster_size,
                                             float info_gain_threshold, const CancelFlag& cancel) {
    return luoshu_compose_plain(view_of(memories), min_cluster_size, info_gain_threshold, cancel);
}

// The category label of a trigram index ("未知" from 8 on).
std::string_view category_label(uint8_t index);

}  // namespace qvz::synthesis_engine
