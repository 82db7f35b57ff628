#pragma once
// The memory store's read-optimised view of all live memories: a shared
// snapshot list of shared records and the structures derived from it (id
// positions, similarity summaries for near-duplicate detection by position,
// the candidate index, lower-cased contents, trigram buckets). Every read of the
// store starts with `load_cached`, which reloads from disk when another
// writer or process changed the files; the store's writers keep the view
// current entry by entry, bulk operations invalidate it wholesale.
//
// Threading: every member of `MemoryStoreCache` has its own lock (or is
// atomic) and the functions here take those locks one at a time, never
// nested (but for the queue of candidate-index changes, taken inside the
// index lock), so they may be called from any thread. Readers clone a shared
// handle under the read side and release the lock at once; writers replace a
// handle whole or edit it after making it exclusive (copying when a reader
// still holds it), so a reader never sees a half-edited list or map.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/candidate_index.hpp"
#include "store/memory_types.hpp"
#include "store/persistence/json.hpp"
#include "base/sync.hpp"

namespace qvz::memory_store {

using memory_types::Memory;
using persistence_json::JsonPersistence;
using persistence_json::StoreError;
using persistence_json::StoreResult;

// What readers hold: the list cannot change under them.
using Snapshot = std::shared_ptr<const MemoryList>;

// Words and character pairs of one text, compared by Jaccard similarity.
// A whole store's sets stay resident, so each is held compactly: one block
// with the word hashes followed by the pairs (16 bits each while every
// character of the text is below U+0100, 32 while below U+10000, else 64).
class TokenSet {
public:
    // Where the blocks of many sets built together go: a few large
    // allocations rather than one per set, whose allocator headers and
    // rounding a whole store's sets would otherwise pay. Must outlive every
    // set placed in it; moving it keeps the blocks where they are.
    class Slab {
    public:
        // `bytes` of 8-aligned storage.
        std::byte* take(size_t bytes);

    private:
        std::vector<std::unique_ptr<std::byte[]>> chunks_;
        size_t used_ = 0;
        size_t capacity_ = 0;
    };

    TokenSet() = default;
    ~TokenSet();
    // A copy owns its block, wherever the original's lies.
    TokenSet(const TokenSet& o);
    TokenSet& operator=(const TokenSet& o);
    TokenSet(TokenSet&& o) noexcept;
    TokenSet& operator=(TokenSet&& o) noexcept;

    // Pairs of consecutive characters of the lower-cased text, each as
    // (first << 32) | second; sorted, no repeats.
    size_t bigram_count() const { return n_bigrams_; }
    uint64_t bigram(size_t i) const {
        if (pair_bytes_ == 2) return widen_pair(bigrams16()[i]);
        if (pair_bytes_ == 4) return widen_pair(bigrams32()[i]);
        return bigrams64()[i];
    }
    // White-space separated pieces of the lower-cased text, each held as a
    // 64-bit hash of its bytes (sorted, no repeats) so that comparing two
    // sets is an integer merge; absent when the text holds a character in
    // U+4E00..U+9FFF. Two different words sharing a hash is a 2^-64 event.
    bool has_words() const { return has_words_; }
    std::span<const uint64_t> words() const { return {words_ptr(), n_words_}; }
    bool has_cjk() const { return has_cjk_; }

    // Copies of the first elements of the set that comparisons use (words,
    // or bigrams for CJK texts), kept beside the flags: most candidates of a
    // near-duplicate search are rejected within these, without reaching the
    // block itself.
    // Seven: with the block pointer, counts and flags a set fills 80 bytes,
    // and an eighth element rejected no measurably more candidates.
    static constexpr size_t kHead = 7;
    const uint64_t* head() const { return head_.data(); }
    size_t head_len() const { return head_len_; }

    bool operator==(const TokenSet& o) const;

    // The set of `bigrams` and (when present) `words`, both sorted and
    // without repeats; its block in `slab` when one is given.
    static TokenSet from_sorted(std::span<const uint64_t> bigrams, const std::vector<uint64_t>* words, bool has_cjk,
                                Slab* slab = nullptr);

    // The pairs as stored, in one of three widths (`pair_bytes`): first and
    // second character packed as (first << 8) | second, (first << 16) |
    // second, or (first << 32) | second. Each packing keeps the order of the
    // full values, and `widen_pair` gives the full value back.
    size_t pair_bytes() const { return pair_bytes_; }
    const uint16_t* bigrams16() const {
        return std::launder(reinterpret_cast<const uint16_t*>(block_ + words_bytes()));
    }
    const uint32_t* bigrams32() const {
        return std::launder(reinterpret_cast<const uint32_t*>(block_ + words_bytes()));
    }
    const uint64_t* bigrams64() const {
        return std::launder(reinterpret_cast<const uint64_t*>(block_ + words_bytes()));
    }
    static uint64_t widen_pair(uint16_t v) { return (static_cast<uint64_t>(v >> 8) << 32) | (v & 0xFFu); }
    static uint64_t widen_pair(uint32_t v) { return (static_cast<uint64_t>(v >> 16) << 32) | (v & 0xFFFFu); }
    static uint64_t widen_pair(uint64_t v) { return v; }

private:
    const uint64_t* words_ptr() const { return std::launder(reinterpret_cast<const uint64_t*>(block_)); }
    size_t words_bytes() const { return size_t{n_words_} * sizeof(uint64_t); }
    size_t block_bytes() const { return words_bytes() + size_t{n_bigrams_} * pair_bytes_; }
    void copy_block_from(const TokenSet& o);
    void release_block() noexcept;
    void clear_counts() noexcept;

    // Words first (8-byte aligned), then the pairs; freed by the set only
    // when it owns it (not when it lies in a slab).
    std::byte* block_ = nullptr;
    uint32_t n_bigrams_ = 0;
    uint32_t n_words_ = 0;
    uint8_t pair_bytes_ = 2;
    bool has_words_ = false;
    bool has_cjk_ = false;
    uint8_t head_len_ = 0;
    bool owns_block_ = false;
    std::array<uint64_t, kHead> head_{};
};

// `SimilaritySummary` (declared with the candidate index, which keeps one
// per memory) is made from a token set by:
SimilaritySummary similarity_summary(const TokenSet& set);
// False only when `jaccard_similarity` of the two summarised sets is surely
// below `threshold`; true says nothing. The bound is formed with the same
// float arithmetic as the similarity, so equality at the threshold is kept.
bool similarity_may_reach(const SimilaritySummary& a, const SimilaritySummary& b, float threshold);

// At most how many elements two sets of `na` and `nb` elements mapped to the
// bit maps `a` and `b` (of `words` words each) share: each bit set on one
// side only stands for at least one element of that side that the other
// lacks. Inlined into its callers, which build it with and without the bit
// count instruction.
[[gnu::always_inline]] inline uint64_t summary_common_bound(const uint64_t* a, const uint64_t* b, size_t words,
                                                            uint64_t na, uint64_t nb) {
    uint64_t only_a = 0;
    uint64_t only_b = 0;
    for (size_t i = 0; i < words; ++i) {
        only_a += static_cast<uint64_t>(__builtin_popcountll(a[i] & ~b[i]));
        only_b += static_cast<uint64_t>(__builtin_popcountll(b[i] & ~a[i]));
    }
    return std::min(na - std::min(na, only_a), nb - std::min(nb, only_b));
}

struct StringHash {
    using is_transparent = void;
    // Deliberately not noexcept: the standard library then keeps each
    // node's hash, so lookups do not rehash the keys they pass.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

using persistence_json::IdPositions;

// A memory's lower-cased content, shared, and its number of lexical terms
// (at least 1).
struct LoweredContent {
    std::shared_ptr<const std::string> text;
    uint64_t term_count = 1;
};

// Which byte pairs a text holds, folded into 256 bits: a text that holds a
// term holds each of the term's consecutive byte pairs, so a term whose
// pairs are not all covered cannot occur in the text, and the scan for it
// can be skipped without changing any count.
struct BytePairMask {
    std::array<uint64_t, 4> bits{};
    // Whether every pair of `term` may occur here (always for terms of fewer
    // than two bytes, which have no pair).
    bool covers(const BytePairMask& term) const {
        return ((bits[0] & term.bits[0]) == term.bits[0]) & ((bits[1] & term.bits[1]) == term.bits[1]) &
               ((bits[2] & term.bits[2]) == term.bits[2]) & ((bits[3] & term.bits[3]) == term.bits[3]);
    }
};
BytePairMask byte_pair_mask(std::string_view text);

// A memory's lowered content, its number of lexical terms (at least 1) and
// the byte-pair summary of it, as kept by snapshot position.
struct PositionedLowered {
    // Keeps the bytes of the text alive: the block that holds the lowered
    // texts of a whole load, the record itself when lowering changes nothing
    // or only changes A-Z, or a copy of its own. A whole store's texts stay
    // resident, so a load spends neither an allocation nor a string object
    // per text, and keeps no second copy of an ASCII text.
    std::shared_ptr<const void> owner;
    // The lowered text, immutable while `owner` lives. An entry that keeps
    // its record's ASCII content lowers it into `scratch` (a byte-wise
    // change, cheaper than a wait for memory per text) and the view is of
    // `scratch` until its next use.
    std::string_view text(std::string& scratch) const {
        if (!folded_) return kept();
        return fold_into(scratch);
    }
    // The bytes kept: the lowered text unless `folded()`.
    std::string_view kept() const { return {text_data_, text_size_}; }
    // Whether the kept bytes are an ASCII text whose A-Z still need lowering.
    bool folded() const { return folded_; }
    // The length of the lowered text (that of the kept bytes).
    size_t size() const { return text_size_; }
    // Longest text an entry holds whole; one beyond it is searched in its
    // first `kMaxText` bytes only.
    static constexpr size_t kMaxText = (size_t{1} << 31) - 1;
    void set_text(std::string_view t, bool folded = false) {
        text_data_ = t.data();
        text_size_ = static_cast<uint32_t>(std::min(t.size(), kMaxText));
        folded_ = folded ? 1u : 0u;
    }

private:
    std::string_view fold_into(std::string& scratch) const;
    const char* text_data_ = nullptr;
    uint32_t text_size_ : 31 = 0;
    uint32_t folded_ : 1 = 0;

public:
    // 32-bit, like the text's length, and placed beside it: one entry per
    // memory stays resident, and an entry fills one cache line.
    uint32_t term_count = 1;
    BytePairMask pairs;
};
using LoweredTable = std::vector<PositionedLowered>;
PositionedLowered positioned_lowered(std::string_view content);
// The same for a record of the store, whose content is shared when
// lowering changes nothing.
PositionedLowered positioned_lowered(const MemoryPtr& record);

// The elements of a memory's text that the near-duplicate check compares
// with a new text's set, made once when the memory is loaded or written and
// kept beside the snapshot, so that most candidates are ruled out by a merge
// of two sorted arrays with an early exit instead of a fresh split of the
// text: the words of a text without CJK, the character pairs of one with
// CJK. Against a new set with CJK a text without CJK is compared by its
// pairs, which the form does not hold (`form_at_least` then declines).
//
// A whole store's forms stay resident, so each element is held as a 16-bit
// fingerprint (a word hash or a pair would take 8 or 4 bytes): the top bits
// of a word's hash, which keep the hashes' order, or a mix of a pair's
// value, sorted. Equal elements have equal fingerprints, so a form bounds
// the similarity from above: it rules texts out, and `form_at_least`
// declines a text it cannot rule out, which is then compared by its text.
struct ComparisonForm {
    // Keeps `elements` alive: a block of a load's forms, or the form's own.
    // Null while the form is unknown.
    std::shared_ptr<const void> owner;
    // `count` uint16_t fingerprints, sorted (repeats possible).
    const void* elements = nullptr;
    uint32_t count = 0;
    bool has_cjk = false;
};
using FormTable = std::vector<ComparisonForm>;
// The form of a text given lower-cased, owning its elements.
ComparisonForm form_of_lowered(std::string_view lowered);
// When it has a value, exactly `jaccard_at_least(set,
// comparison_token_set(lowered, set.has_cjk()), threshold)` for the text
// `form` was made of; nullopt when the form cannot tell (unknown, `set` has
// CJK and the text has none, or the text is not ruled out).
std::optional<bool> form_at_least(const TokenSet& set, const ComparisonForm& form, float threshold);

// Snapshot positions by creation time, ascending, equal times in position
// order; and the positions, ascending, of the records that carry a time to
// live (the only ones that can expire).
struct CreationOrder {
    std::vector<uint32_t> by_created;
    std::vector<uint32_t> with_ttl;
    // Both tables for `list`.
    static CreationOrder of(const MemoryList& list);
    // After `list[pos]` was appended (`old_record` null) or replaced.
    void on_stored(const MemoryList& list, size_t pos, const Memory* old_record);
    // After the records at `removed` (ascending positions of the list
    // before) were taken out and the rest moved up.
    void on_removed(std::span<const size_t> removed);
};

// Eight lists of snapshot positions: list i holds, in snapshot order, the
// memories whose `bagua_index` masked to three bits is i (no index: list 0).
using TrigramBuckets = std::array<std::vector<size_t>, 8>;

// Who asks, for the visibility rules: a user key and a session id.
struct CallerScope {
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    bool operator==(const CallerScope&) const = default;
};

// Whether a caller with `scope` may see `m` (exact byte comparisons): no
// scope sees all; `global` memories are seen by all; `user` memories when
// the user ids are equal (both absent counts as equal); `session` memories
// only when both session ids are present and equal and the user rule holds.
bool memory_scope_matches(const Memory& m, const std::optional<CallerScope>& scope);

// Whether a caller with `scope` may change or delete `m`, the one owner rule
// of every route and tool that writes an existing memory: what it cannot see
// it cannot change, and in token mode a `global` memory, which every tenant
// sees, changes only for the caller whose user key is the memory's own. In
// token mode a caller without a scope changes nothing.
bool memory_change_allowed(const Memory& m, const std::optional<CallerScope>& scope, bool token_mode);

struct MemoryStoreCache {
    MemoryStoreCache();
    MemoryStoreCache(const MemoryStoreCache&) = delete;
    MemoryStoreCache& operator=(const MemoryStoreCache&) = delete;

    // Current view, in the persistence layer's order. Never null.
    mutable sync::RwLock snapshot_lock;
    std::shared_ptr<MemoryList> snapshot;
    // Under `snapshot_lock`: the summary of each snapshot entry's token set,
    // by position (the sets themselves are built when compared, from the
    // lowered contents); valid only while its length equals the snapshot's.
    // `project_numbers` gives each project text met its number (1 up; only
    // grows, so a number is never reused for another text).
    std::vector<SimilaritySummary> snapshot_summaries;
    StringMap<uint32_t> project_numbers;
    // Under `snapshot_lock`: the lowered content of each snapshot entry, by
    // position, so that the recall paths walking a snapshot read them by
    // index instead of looking each one up by id. Built with every reload,
    // kept entry by entry by the writers (a changed text gets its new
    // lowering at once), emptied by the invalidations; valid only while its
    // length equals the snapshot's. Copied on write while a reader holds it.
    std::shared_ptr<LoweredTable> snapshot_lowered;
    // Under `snapshot_lowered`'s rules: each snapshot entry's comparison
    // form, by position. Only copied out entry by entry (`copy_forms`) or
    // read under the lock, so a writer's edit never copies the table.
    std::shared_ptr<FormTable> snapshot_forms;
    // Under `snapshot_lock`: the position of each id of `snapshot`, kept
    // with it by the writers; emptied by the invalidations.
    IdPositions id_positions;
    // Under `snapshot_lock`: the snapshot in order of creation, kept with it
    // by the writers like the lowered contents (copied on write while a
    // reader holds it), so that a page of the newest memories costs the
    // page, not a sort of the whole list. Valid only while its length equals
    // the snapshot's.
    std::shared_ptr<CreationOrder> snapshot_order;

    // Disk signature the snapshot corresponds to; absent while unknown.
    mutable sync::Mutex signature_lock;
    std::optional<uint64_t> snapshot_signature;

    // Advanced after every install, invalidation, deletion and committed
    // remember; the remember protocol compares it.
    std::atomic<uint64_t> generation{0};
    // The ids the entry-by-entry changes touched, with the generation each
    // advanced to (the last `kChangedIdsKept`), so that a remember whose
    // look-up ran on an older view re-checks only those. A whole-view
    // change empties the list and sets the floor: what changed up to the
    // floor is no longer known.
    mutable sync::Mutex changed_ids_lock;
    std::deque<std::pair<uint64_t, std::string>> changed_ids;
    uint64_t changed_ids_floor = 0;
    std::atomic<bool> force_reload{true};
    // The folder's change count (`change_watch::sequence`) at the start of
    // the last examination of the files that left the view current with
    // them; while the count stays there, no process has changed the files
    // since, and the next examination is skipped. `kNeverChecked` until one.
    static constexpr uint64_t kNeverChecked = UINT64_MAX;
    std::atomic<uint64_t> files_checked_at{kNeverChecked};

    mutable sync::RwLock candidate_index_lock;
    CandidateIndex candidate_index;
    // While set, incremental upkeep of the index is skipped and the next
    // remember-time selection rebuilds it from the snapshot.
    std::atomic<bool> candidate_index_invalid{true};

    mutable sync::RwLock term_cache_lock;
    StringMap<LoweredContent> term_cache;

    mutable sync::RwLock trigram_buckets_lock;
    uint64_t trigram_buckets_generation = 0;
    std::shared_ptr<const TrigramBuckets> trigram_buckets;

    // Writers' changes of the candidate index not applied yet, in order
    // (see `candidate_index_add`); set while any is queued. Taken under the
    // write side of `candidate_index_lock` and then this mutex, never the
    // other way round.
    mutable sync::Mutex candidate_edits_lock;
    std::vector<CandidateEdit> candidate_edits;
    std::atomic<bool> candidate_edits_queued{false};
    // Applies the queued changes on its own thread. Last, so that it stops
    // (running what is still requested) while the rest is intact.
    sync::CoalescingWorker candidate_index_folder{[this] { settle_candidate_index(*this); }};
};

namespace detail {

// Unique owner of a shared handle before an in-place edit, under the
// structure's write lock: readers that still hold the old object keep it
// unchanged. When no one else holds it, the acquire fence orders our edits
// after everything the last reader did before dropping its reference (its
// decrement is a release operation that the count we read observed).
template <class T>
T& make_exclusive(std::shared_ptr<T>& handle) {
    if (!handle) {
        handle = std::make_shared<T>();
    } else if (handle.use_count() > 1) {
        handle = std::make_shared<T>(*handle);
    } else {
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer cannot see fences; copying keeps its runs
        // meaningful for everything else.
        handle = std::make_shared<T>(*handle);
#else
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
    }
    return *handle;
}

}  // namespace detail

// --- Reading ---------------------------------------------------------------

// The current snapshot handle (one reference-count increment).
Snapshot current_snapshot(const MemoryStoreCache& cache);

// Stale when `force_reload` is set; else, when `current` is present, when the
// recorded signature is absent or differs. An unknown current signature (the
// files cannot be examined) is not stale.
bool cache_is_stale(const MemoryStoreCache& cache, std::optional<uint64_t> current);

// The current snapshot, reloaded first (`refresh_cache_from_disk`) when
// stale. A failed reload returns the error and leaves everything as it was.
// With QVZ_PROFILE_REMEMBER present, writes
// "[QVZ_PROFILING] load_cached_ms=… cache_reload=… memory_count=…".
StoreResult<Snapshot> load_cached(MemoryStoreCache& cache, JsonPersistence& persistence);

// One examination of the files for a request that reads the store several
// times (a recall reads it for its ranking, its store count and its
// associations): while a pass lives on a thread, `load_cached` on that
// thread for the pass's cache examines the files at its first successful
// call only; later calls take the current snapshot, which already holds this
// process's own writes (they are committed entry by entry), unless a reload
// was forced meanwhile.
//
// Threading: a pass belongs to the thread that made it, and `cache` must
// outlive it. A pass made while another is in force on the thread leaves
// the first one in force.
class ReadPass {
public:
    explicit ReadPass(const MemoryStoreCache& cache);
    ~ReadPass();
    ReadPass(const ReadPass&) = delete;
    ReadPass& operator=(const ReadPass&) = delete;

private:
    bool owner_ = false;
};

// For a pass in force on this thread: takes the view as current with the
// files without examining them, when the folder's change watch vouches that
// no process changed them since the last examination (and no reload is
// forced). Then the pass's calls of `load_cached` touch no file until a
// reload is forced. False (nothing done) when that cannot be vouched for:
// the caller examines them in the usual way, off any thread that must not
// wait for the disk.
bool examine_without_disk(MemoryStoreCache& cache, const JsonPersistence& persistence);

// The creation order of `snapshot` when it is the current list and the
// order is kept for it; else null.
std::shared_ptr<const CreationOrder> creation_order_of(const MemoryStoreCache& cache, const Snapshot& snapshot);

// How many changed ids the cache keeps for the remember's re-check.
inline constexpr size_t kChangedIdsKept = 512;

// The ids changed after generation `since` (each once, oldest first), or
// nullopt when that is no longer known (a whole-view change or more than
// `kChangedIdsKept` changes since).
std::optional<std::vector<std::string>> ids_changed_since(const MemoryStoreCache& cache, uint64_t since);

// The position of the memory with `id` in the current snapshot.
std::optional<size_t> position_of(const MemoryStoreCache& cache, std::string_view id);

// --- Whole-view changes --------------------------------------------------

// Installs a freshly loaded list: snapshot with its id positions, summaries
// and lowered contents, then signature; clears `force_reload`, advances
// `generation`. With QVZ_CACHE_INVALIDATE_ON_RELOAD exactly "1" also marks
// the candidate index invalid and clears the lowered-content cache.
// The records are taken as they are (shared with the persistence layer's
// list), not copied.
void install_reloaded_cache(MemoryStoreCache& cache, MemoryList records, std::optional<uint64_t> signature);
void install_reloaded_cache(MemoryStoreCache& cache, std::vector<Memory> memories, std::optional<uint64_t> signature);

// Makes `records`, read by the store's own reader from its files whose disk
// signature is `signature`, the list of the persistence layer and of the
// readers' view alike, as a reload from those files would; spares reading
// files whose contents the caller has just read.
void install_loaded(MemoryStoreCache& cache, JsonPersistence& persistence, MemoryList records,
                    std::optional<uint64_t> signature);

// After bulk changes: forces a reload, marks the candidate index invalid,
// clears the lowered contents, summaries and id index, advances
// `generation`. The snapshot stays readable until the reload.
void invalidate_derived_caches(MemoryStoreCache& cache);
// The same without marking the candidate index invalid (its entries were
// kept current by the caller).
void invalidate_derived_indexes(MemoryStoreCache& cache);

// --- Entry-by-entry changes by the store's writers --------------------------

using persistence_json::WriteSignatures;

// Whether the view may take a write's own changes and count as current with
// the files after it: only when it showed the files the write was built on
// (or shows those after it already). Otherwise the write was built on what
// another process wrote since the view's last look, which the view lacks.
bool view_follows_write(const MemoryStoreCache& cache, const WriteSignatures& write);

// Registers a stored memory (new or changed in place) after its save:
// replaces the entry with its id (position kept) or appends it and maps the
// id; replaces its lowered content and summary, so no reader
// matches the old text; advances `generation`. When the view followed the
// write (`view_follows_write`) it records the signature after it and clears
// `force_reload`; otherwise it forces the next read to reload, so that the
// view never vouches for files holding writes it has not seen. Every
// record of one write is committed with the same `write`. Candidate-index
// upkeep is the caller's (`candidate_index_add` / `candidate_index_replace`).
void commit_cached_memory(MemoryStoreCache& cache, const Memory& stored, const WriteSignatures& write);
// The same with the record the persistence layer now holds, shared.
void commit_cached_memory(MemoryStoreCache& cache, MemoryPtr record, const WriteSignatures& write);
// After `save_memory_unflushed` of `stored`: the record the save put in the
// persistence layer's list when it holds exactly `stored` (so the store keeps
// one copy), else a copy of `stored`.
void commit_saved_memory(MemoryStoreCache& cache, const persistence_json::SavedUnflushed& saved,
                         const Memory& stored);

// Removes every snapshot entry with `id` after its deletion. When one was
// removed: rebuilds the id index, drops the lowered content and summary,
// records the signature after `write` as `commit_cached_memory` does,
// advances `generation`, and returns true. Candidate-index upkeep is the
// caller's.
bool remove_cached_memory(MemoryStoreCache& cache, std::string_view id, const WriteSignatures& write);

// Drops one memory's lowered content (its text changed or it is gone).
void drop_lowered_content(MemoryStoreCache& cache, std::string_view id);

// --- Token sets and similarity --------------------------------------------

// The lowered contents of the memories at `positions` of `memories`, copied
// under the snapshot's read lock: entry i for positions[i], empty (no owner)
// for a position out of range, or all empty when `memories` is not the
// current snapshot with its lowered table. The copies share the texts'
// blocks, not the table, so that a writer need not copy the table.
std::vector<PositionedLowered> copy_lowered(const MemoryStoreCache& cache, const MemoryList& memories,
                                            std::span<const size_t> positions);

// The comparison forms of the memories at `positions` of `memories`, as
// `copy_lowered` copies their lowered contents (sharing their blocks).
std::vector<ComparisonForm> copy_forms(const MemoryStoreCache& cache, const MemoryList& memories,
                                       std::span<const size_t> positions);

// Gives each summary the number of its record's project in `numbers`
// (filled as new projects are met); summaries of records without one keep 0.
void number_projects(const MemoryList& records, std::span<SimilaritySummary> summaries,
                     StringMap<uint32_t>& numbers);

// The number `project` has in the cache's table: 0 for none, UINT32_MAX for a
// text no record of the table's lists carried.
uint32_t project_number_of(const MemoryStoreCache& cache, const std::optional<std::string>& project);

// The positions among `positions` (kept in order) whose memory's similarity
// with `new_set` may reach `threshold` by their summaries. All of them when
// `memories` is not the current snapshot with its summaries.
std::vector<size_t> positions_within_reach(const MemoryStoreCache& cache, const MemoryList& memories,
                                           std::span<const size_t> positions, const TokenSet& new_set,
                                           float threshold);

TokenSet build_token_set(std::string_view text, TokenSet::Slab* slab = nullptr);
// The set of a text given lower-cased (`text::to_lower` of the content),
// holding only what `jaccard_at_least` reads of it against a set whose
// `has_cjk()` is `other_has_cjk`: against that set it decides exactly as
// `build_token_set` of the content would, at less cost.
TokenSet comparison_token_set(std::string_view lowered, bool other_has_cjk);
// `similarity_summary` of the set of a text given lower-cased, without
// keeping the set; `decoded`, when given, is the text decoded already.
SimilaritySummary summary_of_lowered(std::string_view lowered, const std::u32string* decoded = nullptr);
// The same set under the name the recall engine uses.
inline TokenSet similarity_token_set(std::string_view text) { return build_token_set(text); }

// Bigrams when either side has CJK (both empty: 1), else words (either
// absent: 0, both empty: 1); a value in [0, 1].
float jaccard_similarity(const TokenSet& a, const TokenSet& b);
// Exactly `jaccard_similarity(a, b) >= threshold` (NaN never reaches), but
// stops comparing as soon as the threshold is out of reach.
bool jaccard_at_least(const TokenSet& a, const TokenSet& b, float threshold);
float text_similarity(std::string_view a, std::string_view b);

// A token set laid out for comparing many texts with it, the way the
// near-duplicate check compares a new memory with its candidates: each
// candidate's words or pairs are looked up in hash tables of this set's as
// the candidate's lowered text is split, so that no set is built, sorted or
// kept for it. Made once per look-up, from the new text's full set.
//
// Threading: `at_least` may run on several threads at once (its scratch
// space is per thread); the probe itself is not changed after construction.
class SimilarityProbe {
public:
    explicit SimilarityProbe(const TokenSet& set);
    SimilarityProbe(const SimilarityProbe&) = delete;
    SimilarityProbe& operator=(const SimilarityProbe&) = delete;

    // Exactly `jaccard_at_least(set, comparison_token_set(lowered,
    // set.has_cjk()), threshold)` for the set given at construction.
    bool at_least(std::string_view lowered, float threshold) const;

private:
    // Open addressing over the set's elements (repeat-free); a slot is
    // taken when its flag is set, so that every 64-bit value is a key.
    struct Table {
        std::vector<uint64_t> keys;
        std::vector<uint8_t> used;
        uint64_t mask = 0;
        unsigned shift = 64;
        size_t count = 0;
        void fill(size_t n, auto&& element);
        bool contains(uint64_t key) const;
    };
    Table words_;
    Table pairs_;
    bool has_cjk_ = false;
    bool has_words_ = false;
    // Kept for the texts too long for the scratch tables.
    TokenSet set_;
};

// --- Derived caches of the recall paths and remember ---------------------

// The memory's lower-cased content and term count, computed once per id and
// shared; a second computation racing the first keeps the first value.
LoweredContent cached_lowered_content(MemoryStoreCache& cache, const Memory& m);

// The lowered contents of one snapshot by position, for a recall that walks
// it: the table kept with the snapshot when it belongs to that very list
// (one shared handle, no look-up per memory); otherwise, after a reload,
// change or invalidation raced the caller, each entry is lowered from the
// snapshot's own record on first use.
//
// Threading: one instance per call, used on one thread; the cache's
// snapshot lock is taken only in the constructor.
class SnapshotLowered {
public:
    SnapshotLowered(const MemoryStoreCache& cache, Snapshot snapshot);
    SnapshotLowered(const SnapshotLowered&) = delete;
    SnapshotLowered& operator=(const SnapshotLowered&) = delete;
    // The entry of snapshot position `pos` (< the snapshot's size).
    const PositionedLowered& at(size_t pos) {
        if (table_) return (*table_)[pos];
        return fallback(pos);
    }
    // The snapshot the entries are of.
    const Snapshot& snapshot() const { return snapshot_; }

private:
    const PositionedLowered& fallback(size_t pos);
    Snapshot snapshot_;
    std::shared_ptr<const LoweredTable> table_;
    std::vector<std::optional<PositionedLowered>> own_;
};

// The bucket table of `memories`, the snapshot the caller holds at
// `generation`: the stored table when it was built at that generation,
// otherwise a new one built from `memories` and stored with it.
std::shared_ptr<const TrigramBuckets> trigram_buckets_for(MemoryStoreCache& cache, const MemoryList& memories,
                                                          uint64_t generation);
TrigramBuckets build_trigram_buckets(const MemoryList& memories);

}  // namespace qvz::memory_store
