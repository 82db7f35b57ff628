#pragma once
// The near-duplicate report: MinHash over the character bigrams of every
// memory (four hash functions, each its own band of one row), exact Jaccard
// similarity for the pairs that share a minimum, and a union-find that joins
// the accepted pairs into groups.
//
// Threading: pure over the list it is given; the route runs it on the
// blocking pool under the read side of the store lock.
#include <cstdint>
#include <string>
#include <vector>

#include "store/memory_store.hpp"

namespace qvz::memory_api {

struct DuplicateGroup {
    std::vector<std::string> memory_ids;  // list order
    std::vector<std::string> contents;    // first 200 characters of each
    float similarity = 0.0f;
};

struct DuplicateReport {
    std::vector<DuplicateGroup> groups;  // largest first
    uint64_t scanned = 0;
    uint64_t total = 0;
    bool truncated = false;
};

inline constexpr size_t kBucketCap = 500;

// Members of a bucket larger than `kBucketCap` are not compared pair by
// pair; those whose bigram sets are identical are still grouped (similarity
// 1), and the report is marked truncated.
DuplicateReport find_near_duplicates(const memory_store::MemoryList& memories, float threshold, uint64_t limit,
                                     uint64_t max_scan);

// Over the store's current list; the error is the store's text.
std::expected<DuplicateReport, std::string> find_near_duplicates(memory_store::MemoryStore& store, float threshold,
                                                                 uint64_t limit, uint64_t max_scan);

// Union-find root with path halving.
size_t find_root(std::vector<size_t>& parent, size_t x);

}  // namespace qvz::memory_api
