#pragma once
// The record layer of associations: lookup tables built once over the whole
// memory list (shared events, automatic same-hour peers, entities, sources,
// artifact tokens) and the relations of one memory derived from them. Links
// come from what the records say, never from how similar their texts are.
//
// After a write, the tables of the new list are worked out from the held
// ones and the records that came and went (`derive_association_tables`),
// not built over the whole store again.
//
// Its code lies in four files: the tables' own structures
// (association_tables.cpp), their full build and the store's held tables
// (association_tables_build.cpp), their derivation after writes
// (association_tables_derive.cpp) and the relations of one memory
// (record_relations.cpp).
//
// Threading: `build_auto_association_tables` takes the store's tables slot
// only to look and to install (never while building); builds and
// derivations of every store take turns under one lock (a derivation adds
// to the group keys it shares with the tables it starts from); the store's
// artifact token cache is held from tokenising to the end of a build;
// the tables are read-only once built and shared by reference count, but
// for the on-demand caches and the upkeep handed on to derived tables,
// each under its own mutex. Everything else is a pure computation over its
// arguments (and `QVZ_TIMING` for the timing line).
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/chunked_memory_list.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "base/sync.hpp"

namespace qvz::memory_store {

// One derived relation of a memory.
struct RelationRow {
    std::string memory_id;        // the related memory (evolved_from: the memory itself)
    std::string relation;         // kind name
    std::string why;              // explanation
    std::string content_preview;  // first 120 characters of the related content
    bool operator==(const RelationRow&) const = default;
};

using EntityKey = std::pair<std::string, memory_types::EntityKind>;

struct AutoPeer {
    std::string_view peer_id;      // views the peer's record, kept by the tables
    int64_t peer_created_secs = 0;
    std::string_view group_key;    // "auto:<project>-<hour>", kept by the tables
    size_t peer_pos = 0;           // the peer's position in the list
};

// A change of a list: the records that went and those that came, every
// other record kept, in the same order.
struct ListChange {
    static constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> old_to_new;  // by old position: the new one, or kNone (went)
    std::vector<uint32_t> new_to_old;  // by new position: the old one, or kNone (came)
    std::vector<uint32_t> gone;        // old positions, ascending
    std::vector<uint32_t> came;        // new positions, ascending
};

// Memories by id over one list: the first memory with each id and its
// position. An open-addressing index over a dense array, so that indexing
// a large store allocates a few arrays rather than a node per memory.
// Views the ids of the records, which the holder keeps alive.
class MemoryLookup {
public:
    // The id is read from the record: a view of it beside the record's
    // pointer made each entry 32 bytes instead of 16 (16 MB at a million
    // memories, held as long as the association tables).
    struct Entry {
        const Memory* second = nullptr;
        size_t pos = 0;
        std::string_view first() const { return second->id; }
    };
    static_assert(sizeof(Entry) == 16);
    MemoryLookup() = default;
    explicit MemoryLookup(const MemoryList& memories);
    // The index of `memories`, which is the list this index was made from
    // changed by `change`: the index is copied and only the ids that came
    // and went are hashed. None when an id repeats in either list.
    std::optional<MemoryLookup> spliced(const MemoryList& memories, const ListChange& change) const;
    const Entry* find(std::string_view id) const;
    const Entry* end() const { return entries_.data() + entries_.size(); }
    const Entry& entry(size_t k) const { return entries_[k]; }
    bool contains(std::string_view id) const { return find(id) != end(); }
    size_t size() const { return entries_.size(); }
    // Index of an entry in `0..size()`, for tables kept per id.
    size_t index_of(const Entry* e) const { return static_cast<size_t>(e - entries_.data()); }
    // The entry of the id of the memory at position `pos` of the list.
    size_t entry_at(size_t pos) const { return entry_of_pos_.empty() ? pos : entry_of_pos_[pos]; }

private:
    std::vector<Entry> entries_;   // first memory of each id, list order
    // Entry index + 1 in the low half, the top bits of the id's hash in the
    // high half: a probe compares ids (in records all over the heap) only
    // when the hash bits agree. 0 is empty.
    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    // Position -> entry, only when some id repeats (else they are equal).
    std::vector<uint32_t> entry_of_pos_;
};

// Positions filed under text keys (event ids, source ids): each key's
// positions, in the order filed, are a run of one array, and the keys are
// found through an open-addressing index. Views the key texts, which the
// holder keeps alive. Built whole by `KeyedPositions::Builder`.
class KeyedPositions {
public:
    class Builder {
    public:
        void add(std::string_view key, size_t pos);
        KeyedPositions finish();

    private:
        std::vector<std::string_view> keys_;
        std::vector<uint64_t> slots_;  // (hash top bits << 32) | key + 1; 0 empty
        std::vector<std::pair<uint32_t, uint32_t>> filed_;  // (key, position)
        size_t grow_at_ = 0;
        void grow();
    };
    // The positions filed under `key`; empty when there are none.
    std::span<const uint32_t> find(std::string_view key) const;
    // A change of the list the positions were filed over.
    struct Splice {
        const ListChange* change = nullptr;
        // What the records that came file, in list and filing order (views
        // of them).
        std::vector<std::pair<std::string_view, uint32_t>> filings;
        // The texts of the records that go: a key viewing one of them is
        // made to view `view_at(position, key)` instead, the key's text in
        // the record now at the position.
        std::vector<const char*> gone_texts;
        std::string_view (*view_at)(const MemoryList&, size_t pos, std::string_view key) = nullptr;
    };
    // The positions filed under the same keys over `memories`, the list this
    // was filed over changed by `change`: each key's run as it would be
    // filed again, runs of the keys that no longer occur dropped, new keys
    // after the others (keys keep no order a reader relies on).
    KeyedPositions spliced(const MemoryList& memories, const Splice& splice) const;
    size_t size() const { return keys_.size(); }
    std::string_view key(size_t k) const { return keys_[k]; }
    std::span<const uint32_t> at(size_t k) const {
        return std::span<const uint32_t>(positions_.data() + start_[k], start_[k + 1] - start_[k]);
    }

private:
    // The number of `key`, if filed.
    std::optional<uint32_t> key_index(std::string_view key) const;
    std::vector<std::string_view> keys_;
    std::vector<uint64_t> slots_;
    std::vector<uint32_t> start_;
    std::vector<uint32_t> positions_;
};

// Dense numbers for 64-bit term hashes, from 0 in the order first numbered.
// Lists of numbers compare as the lists of hashes do, at half the bytes.
// Not thread-safe: its holder guards it.
class TermNumbers {
public:
    // Never a term's number: stands for a term not numbered.
    static constexpr uint32_t kNone = UINT32_MAX;
    // The hash's number, given a new one when it has none.
    uint32_t number(uint64_t hash);
    // The hash's number, or kNone.
    uint32_t find(uint64_t hash) const;
    size_t size() const { return count_; }

private:
    void grow();
    // Open addressing: the hash and its number + 1 (0: empty) per slot.
    std::vector<uint64_t> hashes_;
    std::vector<uint32_t> numbers_;
    size_t count_ = 0;
};

// Positions index the memory list the tables were built from; readers pass
// that same list.
struct AutoAssocTables {
    std::map<EntityKey, std::pair<uint64_t, uint64_t>> common_entities;  // (count, project size)
    KeyedPositions event_members;   // views the records' event ids
    KeyedPositions source_members;  // views the records' source ids
    std::map<EntityKey, std::vector<size_t>> entity_members;
    StringMap<std::pair<uint64_t, uint64_t>> token_stats;  // (count, project size)
    // Positions of the memories holding each token, in list order; a memory
    // whose id repeats that of the one listed just before is not listed again.
    // Four bytes a position: a token common in a large store is held by most
    // of its memories.
    StringMap<std::vector<uint32_t>> token_members;
    uint64_t change_stamp = 0;
    // The list itself and its index by id, kept with the tables so that a
    // recall's expansion does not index the whole store again. A copy: were
    // the cache's own list held, its next writer would have to copy it. In
    // chunks, which the tables derived from these share where the writes
    // left them alone. The store's artifact token cache shares it.
    std::shared_ptr<const ChunkedMemoryList> member_list;
    const ChunkedMemoryList& members() const { return *member_list; }
    // The cache's list the tables were built from, when they were: seeing
    // it again at the same generation proves the list unchanged at once.
    std::weak_ptr<const MemoryList> source;
    MemoryLookup lookup;
    // No id occurs twice in the list: a position then stands for its id.
    bool unique_ids = true;
    // By position: the memory has no time to live, so it never expires (a
    // caller without a scope sees it without reading the record again).
    std::vector<uint8_t> never_expires;
    // For the exploration suggestions, which would otherwise read every
    // record of the store on each request. By position: the memory's type
    // is neither code_context nor synthesis.
    std::vector<uint8_t> plain_type;
    // A key and the positions filed under it, a run of `group_positions`.
    struct PositionGroup {
        std::string_view key;  // views a record
        std::span<const uint32_t> positions;
    };
    // Event ids carried by at least two memories, with their positions in
    // list order; no order among the events.
    std::vector<PositionGroup> shared_events;
    // Entity names, none of them the name of a common entity, named by at
    // least two memories under any kind: the positions naming each, each
    // once, ascending; no order among the names.
    std::vector<PositionGroup> shared_names;
    std::vector<uint32_t> name_positions;  // where the runs of `shared_names` lie
    // Automatic peers (same project and hour) of each id, in bucket order
    // ((project, hour) ascending), as a range of `peer_list` per lookup entry.
    std::vector<AutoPeer> peer_list;
    std::vector<uint32_t> peer_start;  // lookup entry i: [peer_start[i], peer_start[i + 1])
    // The texts `AutoPeer::group_key` views. Shared by the tables derived
    // from these (their peers that did not change keep viewing them), and
    // only ever added to, under the one-build-at-a-time lock: a text never
    // moves once made.
    std::shared_ptr<std::deque<std::string>> group_keys;
    // What deriving the tables of a changed list from these needs besides
    // them: the counts behind the common entities and the token statistics,
    // the members of every same-hour bucket. Handed on to the tables
    // derived from these, so only the newest of a line of derivations holds
    // it; a full build makes it afresh.
    struct Upkeep;
    mutable sync::Mutex upkeep_lock;
    mutable std::shared_ptr<Upkeep> upkeep;
    std::span<const AutoPeer> peers_of(std::string_view id) const;
    // The terms of each memory's 120-character preview, by position,
    // filled on demand by the expansion (the same memories come back query
    // after query); the only part that changes after the build. Filled over
    // a run's requests until it covers most of the store, so the lists lie
    // packed in chunks (a list with its own block and counts would cost
    // about as much again, and its small blocks, made between requests'
    // temporaries, would keep their pages resident after those are freed).
    // A chunk never moves, so a filled slot stays valid as long as the
    // chunks. A term is kept as its number, 4 bytes instead of its 8-byte
    // hash: at a million memories the lists of half of them were 150 MB.
    // A list is its length, then its numbers.
    struct PreviewTerms {
        const uint32_t* data = nullptr;  // null: not made yet
        std::span<const uint32_t> terms() const { return {data + 1, data[0]}; }
    };
    static_assert(sizeof(PreviewTerms) == 8);
    // The chunks and the numbering, shared by the tables derived from these
    // (one lock for the whole line): the records a write leaves unchanged
    // keep their lists, so a recall after a write does not hash again the
    // previews of every memory it walks.
    struct PreviewLists {
        sync::Mutex lock;
        TermNumbers numbers;
        std::vector<std::unique_ptr<uint32_t[]>> chunks;
        size_t chunk_used = 0, chunk_size = 0;
        // Every list kept so far, counts included, whether a member of the
        // newest tables still has it or not.
        size_t kept_words = 0;
    };
    mutable std::shared_ptr<PreviewLists> previews = std::make_shared<PreviewLists>();
    // By position, one slot per member, under `previews->lock`: made with the
    // first list kept (a store that is never explored does not hold them),
    // or at load, where the first recall would make them
    // (`make_preview_slots`).
    mutable std::vector<PreviewTerms> preview_terms;
    // Under `previews->lock`: the list of the terms hashed `hashes`,
    // numbered, in the chunks.
    PreviewTerms keep_preview_terms(std::span<const uint64_t> hashes) const;
    // Under `previews->lock`: a slot per member, unless they are there.
    void make_preview_slots() const;
    // The first rows of the expansion's orders (a relation group of one
    // anchor, or all of its rows, least similar first), by anchor position
    // and group: the same hub memories are expanded request after request,
    // and each order compares every row of a group. Filled on demand, up to
    // a bound, under their own mutex.
    mutable sync::Mutex dissimilar_heads_lock;
    mutable std::unordered_map<uint64_t, std::vector<uint32_t>> dissimilar_heads;
};
using AutoAssociationTables = AutoAssocTables;

// The tables of `memories` (the store's current snapshot): the ones kept in
// the store when they were built at the cache's current generation from the
// very same records, else new ones, which replace them.
std::shared_ptr<const AutoAssocTables> build_auto_association_tables(MemoryStore& store,
                                                                     const MemoryList& memories);
// The tables kept in the store when they belong to `memories` at the
// cache's current generation; none otherwise (nothing is built).
std::shared_ptr<const AutoAssocTables> held_association_tables(MemoryStore& store, const MemoryList& memories);

// For a writer that knows the list its change will leave: the tables of
// `upcoming`, made before the writer takes the store lock (worked out from
// the held ones when the change is small), so that the first reader after
// the change does not make them on its request.
// Nothing is built (null) when the store holds no tables, as then no reader
// has asked for them yet.
std::shared_ptr<AutoAssocTables> prepare_association_tables(MemoryStore& store, MemoryList upcoming);
// Under the store's write side, once the change is in the cache: makes
// `prepared` the store's tables when the cache's list holds exactly the
// records they were built from, else drops the held ones (the next reader
// builds). True when installed.
bool install_prepared_tables(MemoryStore& store, std::shared_ptr<AutoAssocTables> prepared);
// The tables of `memories` derived from `from`, the tables of an earlier
// list, when `memories` is that list with a few records removed, replaced
// or added (what the writes since do): only what the records that
// came and went touch is worked out again, the rest copied, its positions
// moved. Equal to a build of the whole list field by field (keys of the
// keyed positions aside, which keep no order; the preview lists of the
// records left alone are carried over, the other on-demand caches start
// empty). Null, and nothing derived, when the change is larger, the list
// reordered, an id repeated, an entity becoming common or ceasing to be,
// or when `from` has handed on what a derivation needs; the caller then
// builds. The change stamp is the caller's to set.
std::shared_ptr<AutoAssocTables> derive_association_tables(const AutoAssocTables& from, const MemoryList& memories);
// A build of the whole of `memories`, not kept in the store (the store's
// artifact token cache is used and refreshed).
std::shared_ptr<AutoAssocTables> build_association_tables(MemoryStore& store, const MemoryList& memories);
// Entities named by at least 5 memories of a project and by at least a fifth
// of them; the largest count over the projects is kept.
std::map<EntityKey, std::pair<uint64_t, uint64_t>> build_entity_frequency(const MemoryList& memories);
// File-like names ("main.rs"), lower-cased, each once, in order of first
// appearance.
std::vector<std::string> extract_artifact_tokens(std::string_view text);

MemoryLookup memory_lookup(const MemoryList& memories);

// The relations of one memory, found but not yet written out: which memory
// each one names and why, with the texts (explanation, preview) built only
// for the rows a caller takes. Row i of `row(i)` is row i of
// `derive_record_relations`, byte for byte.
//
// Threading: reads the list and tables it was made from, which the caller
// keeps alive and unchanged; one instance is used on one thread.
class RecordRelations {
public:
    enum class Kind : uint8_t { SameEvent, SharedEntity, DerivedFrom, CrystallizedInto, SameEventAuto, EvolvedFrom,
                                SharedArtifact };
    struct Ref {
        Kind kind;
        uint32_t group = 0;  // shared_entity: the entity's why; shared_artifact: the token's; same_event_auto: the peer
        size_t pos = 0;      // the related memory (its id and preview); evolved_from: unused
    };

    RecordRelations() = default;
    size_t size() const { return refs_.size(); }
    bool empty() const { return refs_.empty(); }
    const Ref& ref(size_t i) const { return refs_[i]; }
    std::string_view relation(size_t i) const;
    // The related memory (the anchor for evolved_from).
    const Memory& related(size_t i) const {
        return refs_[i].kind == Kind::EvolvedFrom ? *anchor_ : *(*memories_)[refs_[i].pos];
    }
    const std::string& memory_id(size_t i) const { return related(i).id; }
    // Where the preview's text comes from: the position of the related
    // memory, or none for evolved_from (an old version of the anchor).
    std::optional<size_t> preview_position(size_t i) const;
    std::string why(size_t i) const;
    std::string preview(size_t i) const;
    RelationRow row(size_t i) const;
    std::vector<RelationRow> rows() const;
    // Call before reading row `i` when reading rows in order. The related
    // memories of a large store lie scattered far beyond the processor's
    // caches and each row waits on a chain of misses (list slot, record,
    // texts); asking for the rows a few places ahead, one link of the chain
    // per distance, lets those misses overlap.
    void prefetch_ahead(size_t i) const;
    // For the timing line: the anchor's automatic peers and the holders of
    // its linking artifact tokens.
    size_t peer_count() const { return peer_count_; }
    uint64_t artifact_members() const { return artifact_members_; }

private:
    friend RecordRelations relate_record(const MemoryList&, const MemoryLookup&, std::string_view,
                                         const AutoAssocTables&);
    friend RecordRelations relate_record_timed(const MemoryList&, const MemoryLookup&, std::string_view,
                                               const AutoAssocTables&, bool);
    const MemoryList* memories_ = nullptr;
    const AutoAssocTables* tables_ = nullptr;
    const Memory* anchor_ = nullptr;
    std::vector<Ref> refs_;
    std::string event_why_;
    std::vector<std::string> group_whys_;      // per entity, then per token
    std::vector<const AutoPeer*> peers_;       // same_event_auto rows' peers
    int64_t anchor_secs_ = 0;
    size_t peer_count_ = 0;
    uint64_t artifact_members_ = 0;
};

// The relations of `anchor_id` (none when it is not in `lookup`), texts left
// unbuilt.
RecordRelations relate_record(const MemoryList& memories, const MemoryLookup& lookup, std::string_view anchor_id,
                              const AutoAssocTables& tables);

// The relations of `anchor_id` in derivation order: same_event,
// shared_entity, derived_from, crystallized_into, same_event_auto,
// evolved_from, shared_artifact. Empty when the anchor is not in `lookup`.
std::vector<RelationRow> derive_record_relations(const MemoryList& memories, const MemoryLookup& lookup,
                                                 std::string_view anchor_id, const AutoAssocTables& tables);

// Display label of a relation kind; 相关联 for any unknown name.
std::string_view relation_kind_label(std::string_view kind);
// cause, temporal, constraint, facilitate, coordinate (exact).
bool is_logical_relation_kind(std::string_view kind);
// Not expired, and the scope may see it.
bool match_unless_expired(const std::optional<CallerScope>& scope, const Memory& m);

// The first `n` characters of `text`, copied.
std::string preview_chars(std::string_view text, size_t n);

}  // namespace qvz::memory_store
