#pragma once
// The writer of `assoc_frequency.json`: how often each memory text came
// back from the seed recall of an exploration, keyed by a hash of the text
// (`memory_store::assoc_frequency_key`), with the number of such
// explorations. Read by the semantic fallback's de-biasing.
//
// Threading: takes the table's write lock for the update, its read lock
// for the copy, and writes the copy with the locked atomic JSON write.
#include <string>
#include <vector>

#include "store/memory_store.hpp"

namespace qvz::assoc_frequency {

// One exploration's seed recall: each distinct text counts once. Write
// failures are dropped; the counts stay in memory.
void record_seed_hits(memory_store::MemoryStore& store, const std::vector<std::string>& contents);

// The pretty file form (two-space indent, keys in order).
std::string serialize(const memory_store::AssocFrequency& table);

}  // namespace qvz::assoc_frequency
