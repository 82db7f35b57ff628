#pragma once
// The second chance of an exploration's root: when no recalled memory shares
// enough words with the question, the same candidates are judged by
// sentence similarity (optionally centred on their mean, with often-hit
// texts suppressed), and those above the threshold are kept.
//
// Threading: inside the exploration (store lock held for reading); the
// association frequency table is read-locked by the matching service.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recall/semantic_similarity.hpp"
#include "store/memory_store.hpp"

namespace qvz::semantic_fallback {

struct FallbackResult {
    std::vector<size_t> kept;  // candidate positions, in recall order
    std::string label;         // "applied" or "unavailable"
};

// `embed` replaces the store's sentence encoder (tests); absent: the store's.
FallbackResult run(memory_store::MemoryStore& store, std::string_view query,
                   std::span<const memory_types::Memory* const> candidates, std::chrono::nanoseconds elapsed,
                   const std::optional<memory_store::TextEmbedder>& embed = std::nullopt);

}  // namespace qvz::semantic_fallback
