#pragma once
// What the fast recall path keeps between recalls so that a query costs
// the memories that hold its terms, not the whole store: per snapshot
// position the record's fields the scores read (columns), the exact
// occurrences of each term met so far (posting lists, by term text), the
// memories carrying each tag, and the highest score any memory can get from
// the boosts alone.
//
// Everything here is derived from the snapshot's records and brought up to
// date at the start of each use by comparing the records position by
// position (one pointer per memory): a record replaced with the same text
// (a recall writing back access times) refreshes its column only; a changed
// text drops the posting lists; new memories at the end are added to them.
//
// Threading: under `MemoryStore::fast_recall_mu`. Its exclusive side
// changes the index; its shared side only reads it, each user with working
// space of its own (`FastRecallIndexUse`).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "recall/recall.hpp"

namespace qvz::memory_store {

// How long a recall waits for the index while another recall holds it
// alone (bringing it up to date, or keeping the lists of new terms) before
// it scans the texts instead. A use of the index costs a fraction of the
// scan; the bound keeps a recall from queueing behind a long use at a very
// large store.
inline constexpr std::chrono::milliseconds kFastRecallIndexWait{20};

// `RecallColumn::peak` of a memory without a Lo Shu vector, and of one
// with a cell that is not a finite number.
inline constexpr uint8_t kNoLuoshuPeak = 9;
inline constexpr uint8_t kNonFinitePeak = 10;

// The fields of a memory the fast path's boosts read, and the peak cell of
// its Lo Shu vector that the deep path's focus tiles read.
struct RecallColumn {
    int64_t last_accessed_ms = 0;
    float topological_depth = 0.0f;
    float confidence = 0.0f;
    float luoshu_centre = 0.0f;
    uint32_t term_count = 1;
    uint8_t importance = 0;
    memory_types::MemoryType type = memory_types::MemoryType::Fact;
    // Which row of the category table names the memory's category (-1: none).
    int8_t category = -1;
    // The last of the largest cells, as `peak_cell` gives it.
    uint8_t peak = kNoLuoshuPeak;
    // One byte for the five flags: a column per memory stays resident, and
    // five whole bytes would round it up from 32 to 40.
    bool has_confidence : 1 = false;
    bool has_luoshu : 1 = false;
    bool has_tags : 1 = false;
    bool has_ttl : 1 = false;
    bool global : 1 = false;
};
static_assert(sizeof(RecallColumn) == 32);
RecallColumn recall_column_of(const Memory& m, uint32_t term_count);

// The category texts of the fast path's category table, in table order.
inline constexpr std::string_view kRecallCategories[] = {"承载基础", "刚性法则", "依附关联", "愉悦表达", "陷溺困境"};

// The boosts of a memory that depend on its own fields and the query's
// categories; tag bonuses are counted apart. `age_factor` absent computes
// the age decay from `now_ms` and `rate`; present, it replaces it (1 gives
// the largest value the boosts can take at any age).
struct RecordAddends {
    float importance = 0.0f;  // importance, age and depth
    float synthesis = 0.0f;   // added for synthesis memories
    float luoshu = 0.0f;      // added when the record has a Lo Shu vector
    uint32_t tag_hits = 0;    // (tag, scoring term) pairs that match
    uint32_t category_hits = 0;
    memory_types::MemoryType type = memory_types::MemoryType::Fact;
    bool has_luoshu = false;
};
RecordAddends column_addends(const RecallColumn& c, std::span<const char> query_category, int64_t now_ms, float rate,
                             std::optional<float> age_factor = std::nullopt);
// The fast path's sum continued after its lexical part `s`, in its fixed
// order (float sums depend on it). `activation` is the activation boost
// when one applies.
float add_boosts(float s, const RecordAddends& a, bool lexical_hit, std::optional<float> activation,
                 bool preference_intent, bool decision_query);

// One term's occurrences: snapshot position and count (capped at 2^32 - 1).
struct TermPosting {
    uint32_t position;
    uint32_t count;
};
using PostingList = std::vector<TermPosting>;

// A posting list as the index keeps it: each entry is the gap from the
// previous position as a variable-length number (its lowest bit says that a
// count other than 1 follows, as another such number). Realistic notes
// share their vocabulary, so a store's common terms hold most memories:
// eight bytes an entry let a query's lists outgrow the budget and force a
// pass over every text per recall; one or two bytes an entry keep them.
class PackedPostings {
public:
    PackedPostings() = default;
    explicit PackedPostings(const PostingList& list);
    size_t size() const { return size_; }
    size_t bytes() const { return bytes_.capacity(); }
    // `e.position` must be above the last position added.
    void push_back(const TermPosting& e);
    void shrink_to_fit() { bytes_.shrink_to_fit(); }
    // The entries, in order, into `out` (replaced).
    void unpack(PostingList& out) const;
    // Follows the removal of `removed` (ascending positions) from the list
    // of memories: entries at them go, later ones move down. The gaps are
    // relative, so only the entries right after a removed position change;
    // the bytes between are moved as they are, and nothing past the last
    // change is read.
    void erase_positions(std::span<const uint32_t> removed);

private:
    std::vector<uint8_t> bytes_;
    uint32_t size_ = 0;
    uint32_t last_ = 0;
};

// Per memory, the sums the fast path's bound reads, gathered from the
// posting lists of one query.
struct RowSums {
    float once = 0.0f;      // parts of terms held once
    float repeated = 0.0f;  // parts of terms held more than once
    float weighted = 0.0f;  // those parts times their counts
    uint32_t held = 0;      // distinct terms held
};

// The fast path's working space, kept between recalls: at a million
// memories each block is megabytes, and allocated afresh per recall its
// pages were faulted in again every time (most of a recall under load).
// Between uses `sums` is all zero and `row_of` all UINT32_MAX; the rest
// holds no meaning.
struct RankingScratch {
    std::vector<RowSums> sums;     // by snapshot position
    std::vector<uint32_t> row_of;  // by snapshot position
    std::vector<uint32_t> rows, wanted_at;
    std::vector<float> row_bound, row_score;
    std::vector<char> phrase, scored_row;
    std::vector<size_t> hits_at;
};

struct FastRecallIndex {
    std::vector<MemoryPtr> records;  // by snapshot position
    std::vector<RecallColumn> columns;
    // The Lo Shu vectors (zero where a memory has none), side by side: the
    // deep path reads those of a whole focus tile, thousands of records
    // that would each be a cache miss of their own.
    std::vector<memory_types::LuoshuVector> vectors;
    std::vector<float> lengths;  // `length9` of each of `vectors`
    // Per bit of the byte-pair summaries, the positions whose lowered text
    // has it, 64 to a word: the texts that may hold a term the index has no
    // list for are found a word of positions at a time, and only those are
    // read.
    std::vector<std::vector<uint64_t>> pair_positions = std::vector<std::vector<uint64_t>>(256);
    uint64_t total_terms = 0;  // sum of the columns' term counts
    // Positions of memories with a time to live, ascending.
    std::vector<uint32_t> with_ttl;
    bool with_ttl_dirty = true;
    // Positions by the peak cell of their Lo Shu vector, ascending, and how
    // many vectors have a cell that is not finite: the deep path's focus
    // tiles are counted and gathered from these, not from a pass over every
    // column (tens of megabytes at a million memories).
    std::array<std::vector<uint32_t>, 9> by_peak;
    size_t nonfinite_peaks = 0;
    bool by_peak_dirty = true;
    // Memories by tag (lower-cased when it holds an upper-case letter).
    StringMap<std::vector<uint32_t>> by_tag;
    bool by_tag_dirty = true;
    // Per category row (slot 0: no row), the largest boosts-only score a
    // memory can reach whatever its age; -inf when no memory is there.
    std::array<float, 6> bound_by_category{};
    bool bounds_dirty = true;
    // Posting lists by term text, and the positions holding a whole lowered
    // query as plain text. Dropped when a text changes, or when they grow
    // beyond the budget (`posting_bytes` is what they hold).
    StringMap<PackedPostings> postings;
    StringMap<std::vector<uint32_t>> phrases;
    // The runs of ASCII letters of the texts (each as long as the letters
    // around it allow), as a Bloom filter. A query word of three or more
    // letters alone occurs only as such a run, so a word no run may equal
    // is on no text and its empty list costs no pass over them: the words
    // a question is asked with ("what", "did") are often in no note. Empty
    // until a load makes it (`prepare_common_postings`); from then on every
    // text that comes in adds its runs, and it is never emptied, as a run
    // that left only makes the filter answer "may" for nothing.
    std::vector<uint64_t> letter_runs;
    size_t posting_bytes = 0;
    // Of those, the bytes the lists made at load took then
    // (`prepare_common_postings`): they have an allowance of their own, so
    // the budget of the lists queries make is this much larger.
    size_t prepared_bytes = 0;
    // The kept lists the latest lookups unpacked, at `unpacked_generation`:
    // one recall's fast and deep paths (and the enrichment after it) look up
    // the same terms, whose lists at a million memories are megabytes each
    // to unpack. Emptied before a lookup that would take it over its
    // budget, so a pointer into it lives as long as the lookup's own.
    StringMap<PostingList> unpacked;
    size_t unpacked_bytes = 0;
    uint64_t unpacked_generation = 0;
    RankingScratch scratch;
    // Working space of the users sharing the index, handed back after each
    // use (under `spare_lock`, which is taken on its own). The first of
    // them takes `scratch` itself (`scratch_lent`): its blocks by position
    // are kept across the memory trims, and a fresh spare's are tens of
    // megabytes to fault in at a million memories.
    std::mutex spare_lock;
    bool scratch_lent = false;
    std::vector<std::unique_ptr<RankingScratch>> spare_scratch;
    // The snapshot the index was last brought up to date with: a use on the
    // same list object finds nothing to compare, record by record.
    std::weak_ptr<const MemoryList> synced;
    // Changes whenever a list could gain or lose a memory (a text changed,
    // memories were added, the index was made anew); never 0.
    uint64_t generation = 0;
};

// Posting lists a caller holds for a run of recalls whose queries it knows
// ahead (association exploration uses whole notes as queries, level by
// level): one pass over the store fills them for all the queries at once,
// where each recall would otherwise make its own pass for every list the
// index does not keep. Read only while the index's generation is the one
// they were made at.
//
// Its lists are the largest working space of such a run (tens of megabytes
// at a million memories, made and freed by every run): their pages go back
// to the system as they are freed, or the runs served by each of the
// allocator's heaps would leave that much resident in it until a trim.
struct PostingOverlay {
    PostingOverlay() = default;
    PostingOverlay(const PostingOverlay&) = delete;
    PostingOverlay& operator=(const PostingOverlay&) = delete;
    ~PostingOverlay();
    // Empty, for lists made at `at`.
    void reset(uint64_t at);

    uint64_t generation = 0;
    StringMap<PostingList> postings;
    StringMap<std::vector<uint32_t>> phrases;
    // The index's own lists as the run's recalls unpacked them: the notes
    // of one walk share their common words, whose lists would otherwise be
    // unpacked again by every recall. A cache only, filled by the lookups
    // that read the overlay, up to `unpacked_bytes` of `posting_budget`s.
    mutable StringMap<PostingList> unpacked;
    mutable size_t unpacked_bytes = 0;
};

// Brings the index up to date with `list` (whose lowered texts `lowered`
// gives). A null `index` is created.
void sync_fast_recall_index(std::shared_ptr<FastRecallIndex>& index, const MemoryList& list, SnapshotLowered& lowered);

struct PostingOverlay;

// The index for one use on the snapshot of `lowered` (whose records are
// `all`): shared with other recalls when it is already up to date with that
// snapshot and holds the lists of `terms` and `phrase` (when given; also
// found in `overlay`), otherwise alone, brought up to date. Not owned when
// it could not be had within `wait`. A shared use must not change the index
// (`lookup_postings` with `shared`); its `scratch` is its own.
class FastRecallIndexUse {
public:
    FastRecallIndexUse() = default;
    FastRecallIndexUse(FastRecallIndexUse&& o) noexcept
        : shared_(std::move(o.shared_)),
          exclusive_(std::move(o.exclusive_)),
          index_(std::exchange(o.index_, nullptr)),
          scratch_(std::exchange(o.scratch_, nullptr)),
          own_scratch_(std::move(o.own_scratch_)),
          lent_(std::exchange(o.lent_, false)) {}
    FastRecallIndexUse& operator=(FastRecallIndexUse&&) = delete;
    ~FastRecallIndexUse() { release(); }
    explicit operator bool() const { return index_ != nullptr; }
    FastRecallIndex& index() const { return *index_; }
    RankingScratch& scratch() const { return *scratch_; }
    bool shared() const { return shared_.owns_lock(); }
    // Lets go of the index (the scratch goes back first).
    void release();

private:
    friend FastRecallIndexUse use_fast_recall_index(MemoryStore&, const MemoryList&, SnapshotLowered&,
                                                    std::span<const std::string>, const std::string*,
                                                    const PostingOverlay*, std::chrono::milliseconds);
    std::shared_lock<std::shared_timed_mutex> shared_;
    std::unique_lock<std::shared_timed_mutex> exclusive_;
    FastRecallIndex* index_ = nullptr;
    RankingScratch* scratch_ = nullptr;
    std::unique_ptr<RankingScratch> own_scratch_;
    bool lent_ = false;  // `scratch_` is the index's own, lent to this shared use
};
FastRecallIndexUse use_fast_recall_index(MemoryStore& store, const MemoryList& all, SnapshotLowered& lowered,
                                         std::span<const std::string> terms = {}, const std::string* phrase = nullptr,
                                         const PostingOverlay* overlay = nullptr,
                                         std::chrono::milliseconds wait = kFastRecallIndexWait);

// Hands back the working space and the unpacked lists, which only spare
// the next recalls work: between calls they hold tens of megabytes at a
// million memories, and a recall after a quiet moment makes them again at
// the cost of faulting their pages in once. The lists and columns stay.
// Leaves the index alone while a recall holds it.
void release_fast_recall_working_space(MemoryStore& store);

// From this many memories a store's common terms get their lists at load
// (`prepare_common_postings`): below it, the pass over the texts that a
// query's new words cost stays within a few milliseconds, and the lists
// would be held from the start for little.
inline constexpr size_t kCommonListsFrom = 250'000;

// Makes the lists of the terms most memories of `snapshot` hold (as a
// sample of its texts counts them; as many as one matcher with a folded
// table takes) with one pass over its texts, off the index's lock, and
// keeps them in the store's index when that is still at `snapshot`, up to
// an allowance of a posting budget of their own, together with the filter
// of the texts' runs of letters (`FastRecallIndex::letter_runs`). At a
// million memories the first use of a common word costs a pass over every
// text, as much as the rest of its recall. Nothing for a store below `from`
// memories.
// `made`, when given, is called once the lists are made, before they are
// kept (for tests: a write there must leave them out).
void prepare_common_postings(MemoryStore& store, const Snapshot& snapshot, size_t from = kCommonListsFrom,
                             const std::function<void()>& made = {});

// The boosts-only bounds and tag map, rebuilt when marked dirty.
void refresh_fast_recall_bounds(FastRecallIndex& index);

// Most bytes of posting lists kept for a store of `n` memories, beside
// those made at load; and the most the index keeps in all.
size_t posting_budget(size_t n);
size_t kept_budget(const FastRecallIndex& index);

// The posting lists of `terms` (distinct texts) over the index's memories
// and, when `phrase` is given, the positions whose lowered text holds it as
// plain text. Lists neither kept nor in `overlay` (may be null) come from
// one pass over every text and are kept while the budget allows; the lists
// handed out are unpacked into the index's `unpacked` or into `local`. The
// pointers stay valid until the index or the overlay next changes, the next
// lookup on the index, or `out` is used again. False when `stop` asked to
// give up.
struct PostingLookup {
    std::vector<const PostingList*> lists;  // parallel to the terms
    const std::vector<uint32_t>* phrase = nullptr;
    std::vector<PostingList> local;
    std::vector<uint32_t> local_phrase;
};
// With `shared` (a shared use of the index) the index is left as it is:
// lists it neither keeps nor has unpacked are made in `local`.
bool lookup_postings(FastRecallIndex& x, std::span<const std::string> terms, const std::string* phrase,
                     SnapshotLowered& lowered, RecallStop& stop, PostingLookup& out,
                     const PostingOverlay* overlay = nullptr, bool shared = false);

// Makes ready, with one pass over every text, the lists of `terms` and
// `phrases` that neither the index nor `overlay` holds: kept in the index
// while the budget allows, else in `overlay` (emptied first when made at
// another generation). A phrase that implies one of its own terms is left
// to its lookup, which finds its holders on that term's list. False when
// `stop` asked to give up.
bool prefetch_postings(FastRecallIndex& x, std::span<const std::string> terms, std::span<const std::string> phrases,
                       SnapshotLowered& lowered, RecallStop& stop, PostingOverlay& overlay);

}  // namespace qvz::memory_store
