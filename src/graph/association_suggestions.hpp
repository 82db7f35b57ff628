#pragma once
// Ready-made exploration queries from the caller's own memories (shared
// experiences first, then entities several memories name), and the
// confirmation of an explored memory as the one the user meant.
//
// Threading: `build_association_suggestions` needs the read side of the
// store lock, `confirm_association_anchor` the write side.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/memory_store.hpp"

namespace qvz::association_suggestions {

struct AssociationSuggestion {
    std::string text;
    std::string origin;  // "event_cluster" or "entity"
    uint64_t support = 0;
    bool operator==(const AssociationSuggestion&) const = default;
};

// At most four; empty when nothing qualifies or the store cannot be read.
std::vector<AssociationSuggestion> build_association_suggestions(
    memory_store::MemoryStore& store, const std::optional<memory_store::CallerScope>& scope);

// The first sentence (line feed, 。！；？ end one), trimmed, cut to 40
// characters; the whole trimmed text when the sentence is empty.
std::string suggestion_text(std::string_view content);

enum class ConfirmOutcome { Confirmed, NotFound, Failed };
struct ConfirmResult {
    ConfirmOutcome outcome = ConfirmOutcome::NotFound;
    std::string error;  // Failed: the store error's text
};
// Makes the memory an active anchor (strength 1.0, one trail step) and
// saves the memory state; a failed save is dropped.
ConfirmResult confirm_association_anchor(memory_store::MemoryStore& store, const std::string& id,
                                         const std::optional<memory_store::CallerScope>& scope, bool token_mode = false);

}  // namespace qvz::association_suggestions

