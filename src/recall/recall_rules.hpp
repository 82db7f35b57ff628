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
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recall/recall.hpp"
#include "store/memory_state_machine.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"

namespace qvz::memory_store {

// Occurrences of `term` in the lower-cased `text`: CJK terms and terms under
// three characters count plain non-overlapping matches; longer terms count
// matches not flanked by an ASCII letter on either side. Time linear in the
// text and the term, whatever their content (a long run of one letter
// against a long term of it included).
uint64_t count_term_occurrences(std::string_view text, std::string_view term);
// Whether `count_term_occurrences` would be above 0.
bool term_occurs(std::string_view text, std::string_view term);
// Whether `needle` is a plain substring of `text`, in linear time.
bool contains_text(std::string_view text, std::string_view needle);
// Whether every text holding `outer` as plain text holds `term` by the rule
// of `count_term_occurrences`: a plain-rule term found in `outer`, or a
// word-bounded occurrence with both neighbours inside `outer` (an edge
// occurrence may meet a letter in the text beyond it).
bool implied_by_text(std::string_view outer, std::string_view term);

// A-Z or a-z: a word-bounded match has no such byte on either side (a
// byte of a multi-byte character never is one).
inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Most cells of a matcher's folded transition table; a matcher of more
// terms walks its trie instead, several times slower a byte. A matcher
// whose terms' bytes, plus one, times their distinct bytes, plus one, stay
// within it always folds.
inline constexpr size_t kMatcherTableCells = size_t{1} << 21;

// The terms of one recall, matched against many texts. Counting every term
// in a text one after the other costs the number of terms times the text,
// and a query of n bytes has about n/6 terms: a large query against a large
// memory would cost the square of their size. With more than a handful of
// distinct terms, one pass of a multi-term automaton over the text finds
// them all instead. The counts are exactly those of
// `count_term_occurrences`, term by term.
//
// Threading: a matcher holds scratch space for its scans; one thread at a
// time.
class TermMatcher {
public:
    // A distinct term with its count in one text.
    struct Hit {
        uint32_t id;
        uint64_t count;
    };

    explicit TermMatcher(std::span<const std::string> terms);
    TermMatcher(const TermMatcher&) = delete;
    TermMatcher& operator=(const TermMatcher&) = delete;

    size_t distinct() const { return terms_.size(); }
    // The distinct id of `terms[position]`.
    uint32_t id_of(size_t position) const { return id_of_[position]; }
    // The positions of the terms given whose text is that of `id`, ascending.
    std::span<const uint32_t> positions_of(uint32_t id) const;

    // The distinct terms with a count above 0 in `text`, ascending by id.
    // `pairs` (may be null) is the text's byte-pair summary: a term it does
    // not cover is known to be absent. False (and `out` incomplete) when
    // `stop` (may be null) asked to give up during a long text.
    bool count(std::string_view text, const BytePairMask* pairs, std::vector<Hit>& out,
               RecallStop* stop = nullptr) const;
    // The same for a kept lowered text with its summary; a text that must
    // be lowered first (`PositionedLowered::folded`) is lowered into
    // `scratch` only when a term may occur in it.
    bool count(const PositionedLowered& entry, std::string& scratch, std::vector<Hit>& out,
               RecallStop* stop = nullptr) const;
    // `count` of two texts at once, without a stop: once the table is
    // folded, each byte's read waits for the one before it, and two texts
    // walked side by side overlap those waits (the common terms' pass at
    // load reads every text of a store).
    void count_pair(std::string_view a, std::string_view b, std::vector<Hit>& out_a, std::vector<Hit>& out_b,
                    const BytePairMask* pairs_a = nullptr, const BytePairMask* pairs_b = nullptr) const;
    // The distinct terms that are plain substrings of `text`, ascending.
    void contained(std::string_view text, std::vector<uint32_t>& out) const;

private:
    void build_automaton();
    uint32_t child(uint32_t node, unsigned char c) const;
    void add_edge(uint32_t node, unsigned char c, uint32_t to);
    // Calls `on(id, start)` for every occurrence of every term, by end.
    template <class F>
    bool scan(std::string_view text, RecallStop* stop, F&& on) const;

    std::vector<std::string_view> terms_;  // distinct, into the caller's list
    std::vector<uint32_t> id_of_;
    std::vector<uint32_t> position_start_;  // `positions_` of id i: [start[i], start[i+1])
    std::vector<uint32_t> positions_;
    std::vector<char> plain_;  // the plain rule applies
    std::vector<BytePairMask> masks_;
    bool automaton_ = false;
    // Aho-Corasick: node 0 is the root; transitions out of the root in a
    // table, the others in an open-addressed hash of (node, byte).
    std::array<uint32_t, 256> root_next_{};
    // The same automaton with its failure links folded in: one row per node
    // and one column per byte class (the bytes of the terms each have their
    // own, every other byte shares column 0), so that a scan reads one cell
    // per byte instead of hashing its way down the failure chain. Made once
    // the matcher has read enough text to pay for it (most recalls match a
    // few short texts), never when the rows would take too much memory; the
    // scan walks the trie until then.
    void fold() const;
    // One occurrence of term `id` starting at `start` of `text`, into the
    // scan's scratch; then the scratch's counts as hits, scratch reset.
    void note_hit(std::string_view text, uint32_t id, size_t start) const;
    void take_hits(std::vector<Hit>& out) const;
    // The folded walk of `count_pair`: (node, end) of each byte that ends a
    // term, per text, in text order.
    mutable std::vector<std::pair<uint32_t, uint32_t>> ends_a_, ends_b_;
    std::array<uint16_t, 256> class_of_{};
    uint32_t classes_ = 0;
    std::vector<uint32_t> report_;  // the node if it ends a term, else `dict_`
    // A folded cell is the next node times two, plus one when that node
    // reports a term: the scan then reads `report_` only where a term ends,
    // and for lack of another line per byte the common terms' pass at load
    // spent half its time waiting for these two tables. Two bytes a cell
    // where every node fits, which halves what the scan's reads spread over.
    mutable std::vector<uint32_t> step_;
    mutable std::vector<uint16_t> step16_;
    mutable bool folded_ = false;
    mutable size_t fold_after_ = SIZE_MAX;  // bytes still to read before folding
    // What folding needs of the trie, released once folded.
    mutable std::vector<uint32_t> fold_order_;  // nodes, shallow first
    mutable std::vector<uint32_t> fold_parent_;
    mutable std::vector<unsigned char> fold_byte_;  // the last byte of a node's path
    std::vector<uint64_t> edge_keys_;
    std::vector<uint32_t> edge_to_;
    uint64_t edge_mask_ = 0;
    std::vector<uint32_t> fail_;
    std::vector<uint32_t> out_;   // term ending at the node, or kNone
    std::vector<uint32_t> dict_;  // next node on the fail chain that ends a term, or 0
    std::vector<uint32_t> depth_;
    // Per-scan scratch, reset for the ids touched only.
    mutable std::vector<uint64_t> counts_;
    mutable std::vector<size_t> next_free_;
    mutable std::vector<uint32_t> touched_;
};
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

// The order by score, highest first, NaN last, equal scores by position
// (what a stable sort of pairs in position order gives, whatever order the
// distinct positions come in), but produced only as far as it is read:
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

// Runs `fn(begin, end)` over consecutive ranges covering [0, n), each at
// least `min_range` long, on the shared compute pool (the caller takes
// part; a pool busy with another job leaves every range to the caller).
// For the per-memory steps of a recall at a very large store, where each
// element's result is its own: no range may depend on another's.
void for_ranges(size_t n, size_t min_range, const std::function<void(size_t, size_t)>& fn);
// For tests: every `for_ranges` call takes this as its least range
// instead of its own (0: its own), so that a small store is split too.
void set_least_range_for_test(size_t min_range);

// Switches, read at every call.
bool state_bias_enabled();        // QVZ_STATE_BIAS exactly "1"
bool lifecycle_decay_enabled();   // QVZ_LIFECYCLE_DECAY exactly "1"
bool lifecycle_hits_enabled();    // QVZ_LIFECYCLE_HITS exactly "1"
bool deep_semantic_gate_enabled();  // QVZ_DEEP_SEMANTIC_GATE not "0"/"false"/"off"

}  // namespace qvz::memory_store
