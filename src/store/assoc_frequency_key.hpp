#pragma once
// The key of a memory text in the association frequency table: a hash of
// the content, never the text itself, so a forgotten memory's words do not
// stay on disk in `assoc_frequency.json`.
//
// Threading: pure functions.
#include <string>
#include <string_view>

#include "store/memory_store.hpp"

namespace qvz::memory_store {

// "fnv1a:" and the 16 lower-case hex digits of the content's 64-bit FNV-1a.
std::string assoc_frequency_key(std::string_view content);
bool is_assoc_frequency_key(std::string_view key);
// Replaces the text keys of an older file by their hashes, adding the
// counts of texts that meet under one key (saturating).
void convert_legacy_frequency_keys(AssocFrequency& table);

}  // namespace qvz::memory_store
