#pragma once
// Lexical terms of memory texts and the store's candidate index: the
// tokenizer shared by remember and the recall paths, the derivation of index
// keys from a text, and the inverted index from keys to memory ids that the
// store's writers keep up to date entry by entry.
//
// Threading: the free text functions are pure and may run on any thread.
// `CandidateIndex` is a plain value without a lock of its own: it lives in
// `MemoryStoreCache` behind `candidate_index_lock`, and the cache-taking
// functions below take that lock (and the token-set lock) one at a time,
// never nested.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/memory_types.hpp"

namespace qvz::memory_store {

using memory_types::Memory;
struct MemoryStoreCache;
struct PositionedLowered;
class TokenSet;

using MemoryPtr = std::shared_ptr<const Memory>;
using MemoryList = std::vector<MemoryPtr>;

// A set of terms or keys: sorted by bytes, without repeats. Walking it in
// this order is what "the set's own order" means for the index look-ups.
using KeySet = std::vector<std::string>;

// U+4E00..U+9FFF, U+3400..U+4DBF, U+F900..U+FAFF.
bool is_cjk_ideograph(char32_t c);
// Any character in U+4E00..U+9FFF (the narrower range the similarity and
// the language tests use).
bool contains_cjk_unified(std::string_view text);

// CJK ideographs among all characters / characters that are not white
// space; 0 for a blank text.
float cjk_ratio(std::string_view text);

// The terms of a text in text order, repeats kept. Mostly-CJK texts (ratio
// at least 0.3) give ASCII word runs and pairs of adjacent letters of other
// scripts; other texts give their white-space separated words trimmed of
// non-alphanumeric characters at both ends.
std::vector<std::string> tokenize_terms(std::string_view text);
// `tokenize_terms(text).size()`, without making the terms.
size_t count_terms(std::string_view text);
// The same for a text already lower-cased (lower-casing is the costly part
// for texts beyond ASCII, and a load has every text lowered already).
size_t count_lowered_terms(std::string_view lowered);
// The same for a lower-cased text already decoded (`text::decode_utf8`).
size_t count_decoded_terms(std::u32string_view lowered_chars);
KeySet term_set(std::vector<std::string> terms);

// The candidate-index keys of a text, for the current environment: with
// QVZ_DOMAIN_CANDIDATE_INDEX_OFF present, the character pairs of texts that
// hold a CJK ideograph (none otherwise); else the term set, the digit and
// non-digit runs of terms mixing ASCII letters and digits, and, for texts
// with a CJK share below 0.3, every pair of adjacent CJK ideographs.
KeySet derive_index_keys(std::string_view text);
// The same keys under the name the recall engine uses.
inline KeySet index_keys_for_text(std::string_view text) { return derive_index_keys(text); }

// Every pair of adjacent characters of the lower-cased text, each a
// two-character text; fewer than two characters give none.
KeySet char_bigram_set(std::string_view text);

// A fixed-size digest of one token set, for ruling candidates out of a
// near-duplicate search without reaching their sets: every element sets one
// bit of a map by a hash of it, so the elements of one set missing from
// another are at least the bits set in the first map and clear in the
// other. That gives an upper bound of the common elements, hence of the
// Jaccard similarity, which is never below the true value. Texts with CJK
// are compared by pairs alone and spend all 512 bits on them; other texts
// keep 256 bits of words and 256 of pairs.
struct SimilaritySummary {
    std::array<uint64_t, 8> bits{};
    uint32_t words = 0;
    uint32_t pairs = 0;
    // The record's project as a number of the cache's project table (0:
    // none), so that project tests need not reach the record.
    uint32_t project = 0;
    bool has_cjk = false;
    bool has_words = false;
    bool operator==(const SimilaritySummary&) const = default;
};

// What the remember-time selection may conclude about a memory from the slot
// that lists it, before reading its record:
// - `known`: the summary of its text's token set holds (false for an id
//   listed for more than one text, until its last posting goes, and for a
//   shape nobody computed);
// - `keyed_words`: a valid UTF-8 text without a character in U+4E00..U+9FFF,
//   with a CJK share below 0.3, whose keys were derived by the domain rules:
//   it is compared by its white-space separated pieces, and its keys hold
//   every piece trimmed of non-alphanumeric characters at both ends (when
//   that leaves anything);
// - `keyed_pairs`: its keys were derived by the domain rules, so it is
//   listed under every pair of its text that `is_keyed_pair` accepts.
struct TextShape {
    SimilaritySummary summary;
    bool known = false;
    bool keyed_words = false;
    bool keyed_pairs = false;
    bool several = false;  // listed for more than one text
    // `project_key` of the record's project, `kAnyProject` when not known
    // (the shape of a bare text, or an id listed for several texts).
    uint32_t project = kAnyProject;
    static constexpr uint32_t kAnyProject = UINT32_MAX;
};
// A number for a project as the near-duplicate look-up compares projects
// (letter case ignored; absent matches only absent): projects it takes for
// the same have the same number, so a different number rules a memory out.
// 0 for none; never `TextShape::kAnyProject`.
uint32_t project_key(const std::optional<std::string>& project);
// Whether a text indexed by the domain rules that holds `a` right before
// `b` (lower-cased) is always listed under the key of those two characters:
// both are CJK ideographs and letters, so a mostly-CJK text keys them as
// part of one run and any other text as a pair of ideographs.
bool is_keyed_pair(char32_t a, char32_t b);
// The key of two characters, as the index spells it.
std::string pair_key(char32_t a, char32_t b);
// The keys of `derive_index_keys` and the shape of the same text.
KeySet derive_index_keys(std::string_view text, TextShape& shape);

// Inverted index: key → posting list of memory ids (an id added twice
// without removal is listed twice). Ids are interned once, so a posting
// costs four bytes whatever the id's length; an id's slot is freed when its
// last posting goes. Lists are ordered by slot, not by insertion (no reader
// depends on their order), so that removal is a binary search.
class CandidateIndex {
public:
    CandidateIndex() = default;
    CandidateIndex(const CandidateIndex&) = delete;
    CandidateIndex& operator=(const CandidateIndex&) = delete;
    CandidateIndex(CandidateIndex&&) = default;
    CandidateIndex& operator=(CandidateIndex&&) = default;

    // Lists `id` under every key; `shape` is that of the text the keys came
    // from (an id listed for a second text becomes `Several`).
    void add(std::string_view id, std::span<const std::string> keys, TextShape shape = {});
    // Removes every occurrence of `id` under each key; emptied keys go.
    void remove(std::string_view id, std::span<const std::string> keys);
    // Same end state as `remove(old_id, old_keys)` then `add(new_id,
    // new_keys)`, but for an unchanged id only the keys that differ are
    // touched, so a small edit of a text does not move every long list.
    // The id's shape becomes `new_shape` unless it is `Several`.
    void replace(std::string_view old_id, std::span<const std::string> old_keys, std::string_view new_id,
                 std::span<const std::string> new_keys, TextShape new_shape = {});
    void clear();

    size_t key_count() const { return postings_.size(); }
    bool empty() const { return postings_.empty(); }
    // Length of the key's posting list, 0 for an unknown key.
    size_t posting_count(std::string_view key) const;
    // Calls `f` with each id listed under the key.
    void for_each_id(std::string_view key, const std::function<void(std::string_view)>& f) const;
    // An id not placed by its position hint: its slot and text.
    using Miss = std::pair<uint32_t, std::string>;
    // The positions in `memories` of the distinct ids listed under `keys`,
    // appended in posting order.
    // Each id carries a hint of its last known position, checked against
    // the list; ids whose hint does not hold go to `misses`, for the caller
    // to place through the store's id index (and report with
    // `learn_positions`). Safe under the read side of the index's lock.
    void resolve_positions(std::span<const std::string* const> keys, const MemoryList& memories,
                           std::vector<size_t>& positions, std::vector<Miss>& misses) const;
    // The same for ids given by their slots, each at most once.
    void resolve_slots(std::span<const uint32_t> slots, const MemoryList& memories, std::vector<size_t>& positions,
                       std::vector<Miss>& misses) const;
    // Whether any id listed under `keys` is placed by its position hint in
    // `memories` (stops at the first).
    bool any_placed(std::span<const std::string* const> keys, const MemoryList& memories) const;
    // The slots listed under the key, ascending; empty for an unknown key.
    // Valid while the index is unchanged; every slot is below `slot_bound()`.
    std::span<const uint32_t> slots_of(std::string_view key) const;
    size_t slot_bound() const { return ids_.size(); }
    // A slot's shape is kept in two tables: the summary's bit map alone, one
    // cache line per slot, and the rest, a third as large. The remember-time
    // selection tests tens of thousands of scattered slots against the new
    // text, a wait for memory each; the whole shape spans two lines, these
    // parts one line and a share of one.
    struct alignas(64) ShapeBits {
        std::array<uint64_t, 8> bits{};
    };
    struct ShapeHead {
        uint32_t words = 0;
        uint32_t pairs = 0;
        uint32_t summary_project = 0;
        bool has_cjk = false;
        bool has_words = false;
        bool known = false;
        bool keyed_words = false;
        bool keyed_pairs = false;
        bool several = false;
    };
    // The whole shape of the slot's text, put together from its parts.
    TextShape shape_of(uint32_t slot) const;
    const ShapeHead& head_of(uint32_t slot) const { return shape_heads_[slot]; }
    const ShapeBits& bits_of(uint32_t slot) const { return shape_bits_[slot]; }
    // `shape_of(slot).project`, kept apart from the shapes so that a
    // selection can pass over memories of other projects without reaching
    // their shapes.
    uint32_t project_of(uint32_t slot) const { return projects_[slot]; }
    // Slot intervals [first, last), ascending, that hold every slot whose
    // project is `project` (a `project_key`) or `TextShape::kAnyProject`,
    // except those of `misplaced_slots()`. A build from a loaded list
    // gives each project's memories one run of slots, so for a store of
    // several projects these leave most slots out; otherwise they span
    // every slot.
    std::vector<std::pair<uint32_t, uint32_t>> slot_ranges_for(uint32_t project) const;
    // Slots inside the build's runs whose project is not their run's
    // (rewritten, reused or listed for several texts), ascending.
    std::span<const uint32_t> misplaced_slots() const { return misplaced_; }
    // The slots listed under a key without a character in U+4E00..U+9FFF
    // whose text is not `keyed_words`, ascending, except those of
    // `unshaped_slots()` (which may or may not be among them): a selection
    // bounded by word keys can then skip the other slots of a long list.
    std::span<const uint32_t> unkeyed_word_slots_of(std::string_view key) const;
    // Every slot whose text is not `keyed_pairs` (listed for several texts,
    // or of a shape nobody computed), ascending.
    std::span<const uint32_t> unshaped_slots() const { return unshaped_; }
    // Records positions found for missed ids; a slot that meanwhile names
    // another id is left alone. Safe under the read side.
    void learn_positions(std::span<const Miss> misses, std::span<const size_t> positions) const;
    // The key's posting list as texts (for tests and diagnostics).
    std::vector<std::string> ids_of(std::string_view key) const;

private:
    struct Hash {
        using is_transparent = void;
        // Deliberately not noexcept: the standard library then keeps each
        // node's hash, so lookups do not rehash the keys they pass.
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Eq = std::equal_to<>;

    uint32_t intern(std::string_view id);
    // Records the shape of a text being added for `slot`, before its
    // postings are counted.
    void take_shape(uint32_t slot, TextShape shape);
    // Sets the slot's shape and its place in `unshaped_`.
    void set_shape(uint32_t slot, const TextShape& shape);
    void release(uint32_t slot, size_t n);
    void set_hint(uint32_t slot, size_t position) const;
    // Adds `slot` to a list kept in slot order.
    static void append_sorted(std::vector<uint32_t>& list, uint32_t slot);
    // Keep `unkeyed_` of the key held by a `postings_` node in step with a
    // posting of `slot` added under it, or with every posting of it gone.
    void list_unkeyed(const std::string& key, uint32_t slot);
    void unlist_unkeyed(std::string_view key, uint32_t slot);
    // Erases a key whose list became empty, with its `unkeyed_` entry.
    void erase_key(std::string_view key);

    friend void candidate_index_add_all(CandidateIndex&, std::span<const std::shared_ptr<const Memory>>,
                                        std::span<const Memory>, const PositionedLowered*,
                                        const SimilaritySummary*);
    // Room for `n` more ids, taken before a bulk build interns them.
    void reserve_slots(size_t n);
    // Moves the position hints into a table of `capacity` (above the
    // current one); new entries hold no hint.
    void grow_hints(size_t capacity);

    // The slot of an interned id, or none.
    std::optional<uint32_t> find_slot(std::string_view id) const;
    void place_slot(uint32_t slot);
    void erase_slot(uint32_t slot);

    std::unordered_map<std::string, std::vector<uint32_t>, Hash, Eq> postings_;
    // Where each interned id's slot is found: open addressing over the ids
    // of `ids_` themselves, so that a store's ids are not held a second
    // time as map keys. An entry is (upper 32 bits of the id's hash) << 32 |
    // (slot + 1), 0 while free; the hash bits place the entry and reject
    // most other ids without reading them.
    std::vector<uint64_t> slot_table_;
    size_t slot_count_ = 0;
    std::vector<std::string> ids_;    // slot → id ("" while free)
    std::vector<uint32_t> refs_;      // slot → postings naming it
    // slot → shape of its text, but for its project (`projects_`).
    std::vector<ShapeBits> shape_bits_;
    std::vector<ShapeHead> shape_heads_;
    std::vector<uint32_t> projects_;  // slot → its shape's project
    // Key → its slots that are not `keyed_words`, as the last text added
    // for each slot (not `several`) had it; only keys without a character
    // in U+4E00..U+9FFF, which no text compared by words looks up. Each
    // entry is a subset of the key's list. The views are of the keys of
    // `postings_`, whose nodes do not move while they are held.
    std::unordered_map<std::string_view, std::vector<uint32_t>, Hash, Eq> unkeyed_;
    // Slots whose shape is not `keyed_pairs`, ascending.
    std::vector<uint32_t> unshaped_;
    std::vector<uint32_t> free_;      // freed slots for reuse
    // The build's runs of slots by project (first slot, project),
    // ascending, covering [0, runs_end_); slots from `runs_end_` on came
    // later and belong to no run.
    std::vector<std::pair<uint32_t, uint32_t>> runs_;
    uint32_t runs_end_ = 0;
    std::vector<uint32_t> misplaced_;
    // Records the project runs of a build that interned the list's ids
    // grouped by project, and the slots that break them.
    void take_runs();
    // Keeps `slot`'s place in `misplaced_` in step with its project.
    void place_project(uint32_t slot);
    // slot → last known snapshot position (kNoHint when unknown). Atomic
    // because readers refresh hints while sharing the lock; the array only
    // grows under the write side.
    static constexpr uint32_t kNoHint = UINT32_MAX;
    std::unique_ptr<std::atomic<uint32_t>[]> hints_;
    size_t hint_capacity_ = 0;
};

// One writer's change of the index, its keys derived, waiting to be applied.
struct CandidateEdit {
    enum class Kind : uint8_t { Add, Remove, Replace };
    Kind kind = Kind::Add;
    std::string old_id;
    KeySet old_keys;
    std::string new_id;
    KeySet new_keys;
    TextShape new_shape;
};

// Incremental upkeep by the store's writers. Each does nothing while the
// cache's `candidate_index_invalid` is set (the next rebuild starts from the
// snapshot anyway). Keys are derived from the text again on removal, so
// `remove` and `replace` must be given the memory as it was indexed.
//
// The writer derives the keys and queues the change; the cache's folder
// thread applies queued removals and replacements in order soon after, so
// that a remember answers without waiting for the edits of long posting
// lists (on a merge, each key the text lost or gained moves a list's tail).
// Adds, which only append, wait for the next reader unless a run of them
// builds up. Every reader of
// the index calls `settle_candidate_index` first, which applies what is
// still queued, so no reader sees the index without a change queued before
// it looked.
void candidate_index_add(MemoryStoreCache& cache, const Memory& m);
void candidate_index_remove(MemoryStoreCache& cache, const Memory& m);
// Removes `old_memory`'s postings, then adds `new_memory`'s.
void candidate_index_replace(MemoryStoreCache& cache, const Memory& old_memory, const Memory& new_memory);
// Applies the queued changes, under the write side of the index lock when
// there are any; the caller holds no side of it. A change cut short (out
// of memory) marks the index invalid.
void settle_candidate_index(MemoryStoreCache& cache);
// Forgets the queued changes, for a rebuild from the snapshot (which
// holds them already or is newer); the caller holds the write side.
void drop_queued_candidate_edits(MemoryStoreCache& cache);

// Fills `index` with the keys of every memory of `shared`, then of `plain`,
// in order. No flag is checked and no lock taken: the caller holds the write
// side of the index lock, has emptied it and clears the flag afterwards.
// `shared_lowered`, when given, holds the lowered texts of `shared` position
// by position (the snapshot's table), so that they are not lowered again,
// and `shared_summaries` likewise `similarity_summary(build_token_set(...))`
// of each of their contents (the snapshot's, whose project numbers are not
// taken), so that the texts are not split again.
void candidate_index_add_all(CandidateIndex& index, std::span<const std::shared_ptr<const Memory>> shared,
                             std::span<const Memory> plain, const PositionedLowered* shared_lowered = nullptr,
                             const SimilaritySummary* shared_summaries = nullptr);

}  // namespace qvz::memory_store
