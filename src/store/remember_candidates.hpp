#pragma once
// Which existing memories a new text is compared with, and the comparison
// itself: the candidate selection over the store's candidate index (index
// modes chosen by environment switches, rarity rule, language filter,
// full-scan fallback, verification), the fast recall path's index mode, and
// the near-duplicate look-up that walks the candidates (or every memory, by
// trigram bucket) and returns the first memory similar enough.
//
// Threading: the selection takes the cache's candidate-index lock (write side
// only for a rebuild, then the read side for the look-ups) and afterwards the
// id-index lock, never both. The look-up takes no lock of its own; it works
// on the memory list and lowered contents it is given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_store_cache.hpp"

namespace qvz::memory_store {

// "domain-nolang", "domain", "rare", "all" or "off".
enum class IndexMode : uint8_t { DomainNolang, Domain, Rare, All, Off };
std::string_view index_mode_label(IndexMode mode);
// Read from the environment at each call (presence only).
IndexMode current_index_mode();

// Result of the remember-time selection. Field names are the keys of the
// profiling line.
struct RememberCandidates {
    std::vector<size_t> positions;  // ascending, into the list given
    IndexMode index_mode = IndexMode::DomainNolang;
    size_t indexed_positions = 0;
    size_t primary_candidates = 0;
    size_t same_project = 0;
    size_t same_language_candidates = 0;
    size_t fallback_candidates = 0;
    double candidate_build_ms = 0;
    bool index_enabled = false;
    bool fallback_triggered = false;
    bool query_is_cjk = false;
};

// Rarity threshold for a store of `n` memories: n × 0.2 truncated, at least
// 4 when below 5.
size_t rarity_threshold(size_t n);

// Selects the positions of `memories` worth comparing with `text`.
// `new_project` is the new memory's project (used in the domain modes);
// `threshold` the store's near-duplicate threshold. Rebuilds the candidate
// index first when it is marked invalid. Never fails.
//
// With `bounded` (as the write path runs it), memories listed under the
// text's keys are left out, before their records are read, when the keys
// listing them prove that their similarity with the text stays below the
// threshold; the look-up then finds the same memory as with the full
// selection, while the postings of the most frequent keys are often not
// walked at all. In the "domain-nolang" mode, memories the look-up's
// project test would pass over for `new_project` (which the look-up must
// then be given) are left out the same way, and a selection left empty
// while memories were listed falls back on nothing, as the full one would
// not. `token_set`, when given, is `build_token_set(text)` already made by
// the caller, so the text is not split once more for the bound.
RememberCandidates select_remember_candidates(MemoryStoreCache& cache, const MemoryList& memories,
                                              std::string_view text,
                                              const std::optional<std::string>& new_project, float threshold,
                                              bool bounded = false, const TokenSet* token_set = nullptr);

// Empties the index and fills it from `memories` when the invalid flag is
// (still) set, then clears the flag. Also used by the batch write path.
void rebuild_candidate_index_if_invalid(MemoryStoreCache& cache, const MemoryList& memories,
                                        std::span<const Memory> extra = {});

// The fast path's index mode. `term_table` is its table of query terms,
// `scoring_terms` the number of its scoring terms, `eligible_ids` the ids of
// its eligible memories in their order. Returns nullopt for a full scan;
// otherwise the rows (eligible positions, ascending) and, per eligible
// position, its row.
struct FastIndexRows {
    std::vector<size_t> rows;
    std::vector<std::optional<size_t>> row_of;
};
std::optional<FastIndexRows> fast_path_index_rows(MemoryStoreCache& cache,
                                                  std::span<const std::string> term_table, size_t scoring_terms,
                                                  std::span<const std::string_view> eligible_ids, size_t limit);

// The places in posting lists where the selection's slot ranges start,
// remembered between selections: a project's run starts at the same slot in
// every list, and the lists a remember walks are mostly those of the
// store's common words, so the same places are asked for again and again,
// and a binary search over a long list waits for memory at most of its
// steps. A remembered place is only where the search starts: the answer is
// always the list's own, found by searching outwards from there, so a list
// edited, moved or freed since costs a few more steps, never a wrong place.
class ListPlaces {
public:
    // `std::lower_bound(list.begin() + lo, list.end(), slot) - list.begin()`
    // for a list in ascending order and `lo <= list.size()`.
    size_t find(std::span<const uint32_t> list, size_t lo, uint32_t slot);

private:
    struct Entry {
        const uint32_t* list = nullptr;
        uint32_t slot = 0;
        uint32_t place = 0;
    };
    static constexpr size_t kEntries = 4096;
    std::array<Entry, kEntries> entries_{};
};

// --- Near-duplicate look-up ------------------------------------------------

// Inputs of one look-up. All references must outlive the call.
struct RememberLookup {
    const MemoryList* memories = nullptr;
    const RememberCandidates* candidates = nullptr;
    const TokenSet* new_token_set = nullptr;
    float threshold = 0.5f;
    const std::optional<CallerScope>* scope = nullptr;  // null: no scope
    // Bucket routing: on only when `route` is set and `buckets` given.
    const TrigramBuckets* buckets = nullptr;
    uint8_t bucket = 0;
    bool route = false;
    // The new memory's project while the domain setting is on, else absent.
    const std::optional<std::string>* new_project = nullptr;
    // Lowered contents of the candidates, parallel to `candidates->positions`
    // (used when walking the positions), then lowered contents parallel to
    // `*memories`: a compared memory's text is taken from its entry, or
    // lowered from its record's content when it has none, and split against
    // the new set (`SimilarityProbe`) for the comparison only.
    std::span<const PositionedLowered> candidate_lowered;
    std::span<const PositionedLowered> lowered_by_position;
    // Comparison forms alike (parallel to the walked positions, then to
    // `*memories`): a memory with a usable form is compared through it, and
    // its text is not read.
    std::span<const ComparisonForm> candidate_forms;
    std::span<const ComparisonForm> forms_by_position;
    // When set, walked instead of `candidates->positions`: those of them
    // (in the same order) whose similarity may still reach the threshold;
    // `candidate_lowered` is then parallel to it.
    const std::vector<size_t>* within_reach = nullptr;
    // Summaries parallel to `*memories`: a memory whose summary rules the
    // threshold out is passed over before anything else is read of it.
    std::span<const SimilaritySummary> summaries_by_position;
};

// The first memory of the walk that is not expired, visible to the scope,
// of the same project (letter case ignored; absent matches only absent) and
// at least `threshold` similar. Writes the profiling line through the
// profile log when QVZ_PROFILE_REMEMBER is present. Changes nothing.
std::optional<Memory> remember_candidates(const RememberLookup& lookup);

// As above, with the lowered contents and summaries the store's cache keeps
// by position, held under the snapshot's read lock for the whole walk, when
// `memories` is the cache's current list (the commit's repeated look-up).
std::optional<Memory> remember_candidates_in_cache(const MemoryStoreCache& cache, RememberLookup lookup);

// Drops from `positions` (order kept) the memories the look-up's project
// test would pass over: with a project, those of another project (letter
// case ignored) or none; without, those of any project. Read from the
// project numbers kept beside the snapshot, so no record is reached; left
// as it is when `memories` is not the current snapshot with its summaries.
void keep_same_project(const MemoryStoreCache& cache, const MemoryList& memories, std::vector<size_t>& positions,
                       const std::optional<std::string>& project);

// The state the write path's preparation hands to the look-up.
struct RememberPreparation {
    Snapshot memories;
    RememberCandidates candidates;
    TokenSet new_token_set;
    float threshold = 0.5f;  // clamped to [0, 1] by the preparation
    std::optional<CallerScope> scope;
    std::optional<std::string> new_project;
    std::shared_ptr<const TrigramBuckets> buckets;  // the preparation gives none
    uint64_t generation = 0;
    // The candidates' positions that `positions_within_reach` kept and the
    // write path may merge into, when the preparation narrowed them; the
    // look-up walks these instead.
    std::optional<std::vector<size_t>> within_reach;
    // `copy_lowered` and `copy_forms` of the walked positions
    // (`within_reach` when set).
    std::vector<PositionedLowered> lowered;
    std::vector<ComparisonForm> forms;
};

// What the look-up found, with what the commit needs to trust it.
struct RememberLookupOutcome {
    std::optional<Memory> duplicate;
    memory_types::LuoshuVector encoding{};
    uint64_t generation = 0;
    float threshold = 0.5f;
    std::optional<CallerScope> scope;
    std::optional<std::string> new_project;
};

// Runs the look-up on a preparation with the new memory's encoding (routing
// by the encoding's trigram when bucket lists were supplied), writes
// "[QVZ_PROFILING] remember similarity_lookup_ms=… found=…" when
// QVZ_PROFILE_REMEMBER is present, and releases the preparation's shared
// state.
RememberLookupOutcome remember_with_candidates(RememberPreparation prepared,
                                               const memory_types::LuoshuVector& encoding);

// Writes the line and a line break to standard error and, when
// QVZ_PROFILE_REMEMBER_FILE names a file, appends them there too (errors
// ignored).
void profile_log(std::string_view line);

}  // namespace qvz::memory_store
