#pragma once
// Matching and lifecycle rules that every recall path ranks and filters
// with: counting and finding query terms in lower-cased memory texts, the
// upper-case test before tag matching, the working-memory reads, the
// lifecycle filter and decay factor, the recall-activity stamp and the
// environment switches of the paths.
//
// Threading: the text functions are pure. `first_active_ids` and
// `activation_table` expect the caller to hold the working-memory read lock.
// The lifecycle functions take the table's read lock for one look-up each;
// `note_recall_activity` uses atomics only.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/memory_state_machine.hpp"
#include "store/memory_store.hpp"

namespace qvz::memory_store {

// Occurrences of `term` in the lower-cased `text`: CJK terms and terms under
// three characters count plain non-overlapping matches; longer terms count
// matches not flanked by an ASCII letter on either side.
uint64_t count_term_occurrences(std::string_view text, std::string_view term);
// Whether `count_term_occurrences` would be above 0.
bool term_occurs(std::string_view text, std::string_view term);
// A character A-Z, or one at or above U+00C0 with the Uppercase property.
bool has_uppercase(std::string_view text);

using ActiveList = std::vector<memory_state_machine::ActiveMemory>;
// The ids of the first min(n, size) entries, in list order.
std::vector<std::string> first_active_ids(const ActiveList& active, size_t n);
// Id -> activation; a later duplicate wins.
std::unordered_map<std::string, float> activation_table(const ActiveList& active);

// `memory_types::is_expired`, without reading the clock for the memories
// that have no time to live (most of them): recall tests every memory of
// the store on every query.
bool expired_now(const Memory& m);

// False for superseded and suppressed memories.
bool lifecycle_allows(const MemoryStore& store, const std::string& id);
// Half-life of 30 days since the last hit, halved when suppressed, clamped
// to [0.2, 1]; 1 for an id without an entry.
float lifecycle_decay_factor(const MemoryStore& store, const std::string& id, uint64_t now_ms);

// One more completed recall, stamped now.
void note_recall_activity(MemoryStore& store);
// When the last recall activity happened (ms since the epoch; 0: never).
uint64_t last_recall_activity_ms();

// The order of a stable sort by score, highest first, NaN last, of pairs
// built with ascending positions, but produced only as far as it is read:
// recall reads a handful of the best of up to every memory of the store, so
// sorting them all would cost n log n per query.
class LazyScoreOrder {
public:
    using Entry = std::pair<float, size_t>;
    explicit LazyScoreOrder(std::vector<Entry>& scored) : v_(scored) {}
    size_t size() const { return v_.size(); }
    // The entry at position p of the sorted order.
    const Entry& at(size_t p) {
        if (p >= done_) extend(p);
        return v_[p];
    }

private:
    void extend(size_t p);
    std::vector<Entry>& v_;
    size_t done_ = 0;
};

// Switches, read at every call.
bool state_bias_enabled();        // QVZ_STATE_BIAS exactly "1"
bool lifecycle_decay_enabled();   // QVZ_LIFECYCLE_DECAY exactly "1"
bool lifecycle_hits_enabled();    // QVZ_LIFECYCLE_HITS exactly "1"
bool deep_semantic_gate_enabled();  // QVZ_DEEP_SEMANTIC_GATE not "0"/"false"/"off"

}  // namespace qvz::memory_store
