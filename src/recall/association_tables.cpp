// The association tables' own structures: the numbering of preview terms,
// the id look-up of the members, the keyed position lists and the peers of
// one memory. Built by association_tables_build.cpp, worked out after
// writes by association_tables_derive.cpp.
#include "recall/record_relations.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/prefetch.hpp"
#include "base/text.hpp"

#include "recall/association_tables_internal.hpp"

namespace qvz::memory_store {

// Sizes the list to one slot per member on first use; later calls find it filled and leave kept
// terms alone.
void AutoAssocTables::make_preview_slots() const {
    if (preview_terms.empty()) preview_terms.resize(members().size());
}

// Stores one list as a count word followed by the term numbers, and returns a handle to the count
// word: three hashes take four words. It changes *previews although it is const, and takes no lock
// itself.
AutoAssocTables::PreviewTerms AutoAssocTables::keep_preview_terms(std::span<const uint64_t> hashes) const {
    // 32 KiB chunks: large enough that their headers and tails are noise,
    // small enough that a store whose requests touch few memories holds
    // little; a longer list takes a chunk of its own size.
    constexpr size_t kChunk = 8192;
    PreviewLists& p = *previews;
    const size_t need = hashes.size() + 1;
    // The rest of the old chunk is given up when the list does not fit, since a list must lie in
    // one piece. Chunks are separate allocations, so handles given out earlier stay valid when the
    // vector of chunks grows.
    if (p.chunk_size - p.chunk_used < need) {
        p.chunk_size = std::max(kChunk, need);
        p.chunks.push_back(std::make_unique_for_overwrite<uint32_t[]>(p.chunk_size));
        p.chunk_used = 0;
    }
    uint32_t* at = p.chunks.back().get() + p.chunk_used;
    at[0] = static_cast<uint32_t>(hashes.size());
    for (size_t k = 0; k < hashes.size(); ++k) at[k + 1] = p.numbers.number(hashes[k]);
    p.chunk_used += need;
    p.kept_words += need;
    return {at};
}

namespace {
// The mask must be a power of two minus one. The shift after the multiplication drops the low
// product bits, which depend on the fewest input bits.
size_t number_slot(uint64_t h, size_t mask) {
    return static_cast<size_t>((h ^ (h >> 31)) * 0x9E3779B97F4A7C15ull >> 11) & mask;
}
}  // namespace

// Doubles the table and files each entry again, because its slot depends on the mask. The hashes
// are distinct, so the probe looks only for a free slot.
void TermNumbers::grow() {
    const size_t cap = hashes_.empty() ? 1024 : hashes_.size() * 2;
    std::vector<uint64_t> hashes(cap, 0);
    std::vector<uint32_t> numbers(cap, 0);
    for (size_t i = 0; i < hashes_.size(); ++i) {
        // The number, not the hash, tells whether a slot is empty: 0 is a possible hash.
        if (numbers_[i] == 0) continue;
        size_t s = number_slot(hashes_[i], cap - 1);
        while (numbers[s] != 0) s = (s + 1) & (cap - 1);
        hashes[s] = hashes_[i];
        numbers[s] = numbers_[i];
    }
    hashes_ = std::move(hashes);
    numbers_ = std::move(numbers);
}

// Returns the hash's number, giving out the next one if it is new. Slots hold the number plus one,
// so the first hash is stored as 1 and returned as 0. Terms with equal hashes share a number.
uint32_t TermNumbers::number(uint64_t hash) {
    // At most half full, so probes stay short.
    if ((count_ + 1) * 2 > hashes_.size()) grow();
    // Taken after the growth above, which changes the slot count.
    const size_t mask = hashes_.size() - 1;
    size_t s = number_slot(hash, mask);
    for (; numbers_[s] != 0; s = (s + 1) & mask)
        if (hashes_[s] == hash) return numbers_[s] - 1;
    hashes_[s] = hash;
    numbers_[s] = static_cast<uint32_t>(++count_);
    return numbers_[s] - 1;
}

uint32_t TermNumbers::find(uint64_t hash) const {
    // Without slots the mask would wrap round and the probe would read outside the vector.
    if (hashes_.empty()) return kNone;
    const size_t mask = hashes_.size() - 1;
    for (size_t s = number_slot(hash, mask); numbers_[s] != 0; s = (s + 1) & mask)
        if (hashes_[s] == hash) return numbers_[s] - 1;
    return kNone;
}

// Builds an open-addressing table over the ids. A slot holds the hash's upper 32 bits as a tag and
// the entry's index plus one below them; 0 is empty. Capacity is a power of two at least twice the
// list, so 9 memories get 32 slots and every probe meets an empty one.
MemoryLookup::MemoryLookup(const MemoryList& memories) {
    size_t cap = 16;
    while (cap < memories.size() * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    entries_.reserve(memories.size());
    // Stays empty while ids are unique, when position and entry index are the same. For ids a, b,
    // a, c it ends as 0, 1, 0, 2.
    std::vector<uint32_t> entry_of_pos;
    for (size_t i = 0; i < memories.size(); ++i) {
        const std::string_view id = memories[i]->id;
        const size_t h = std::hash<std::string_view>{}(id);
        const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
        size_t s = h & mask_;
        std::optional<uint32_t> present;
        for (; slots_[s] != 0; s = (s + 1) & mask_) {
            // A differing tag rules the entry out without reading its record; an equal tag still
            // needs the full id comparison.
            if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
            const uint32_t e = static_cast<uint32_t>(slots_[s]) - 1;
            if (entries_[e].first() == id) {
                present = e;
                break;
            }
        }
        if (present) {
            // The first repeat: every earlier position had an entry of its own.
            if (entry_of_pos.empty()) {
                entry_of_pos.resize(i);
                for (uint32_t k = 0; k < i; ++k) entry_of_pos[k] = k;
            }
            entry_of_pos.push_back(*present);
            continue;
        }
        if (!entry_of_pos.empty()) entry_of_pos.push_back(static_cast<uint32_t>(entries_.size()));
        // The entry is made from a raw pointer, so the records must outlive the look-up. A
        // repeated id keeps the entry of its first position.
        entries_.push_back(Entry{memories[i].get(), i});
        slots_[s] = tag | static_cast<uint64_t>(entries_.size());
    }
    entry_of_pos_ = std::move(entry_of_pos);
}

// Probes as the constructor does and returns end() for an unknown id. The pointer is into entries_
// and lasts only as long as that vector.
const MemoryLookup::Entry* MemoryLookup::find(std::string_view id) const {
    if (slots_.empty()) return end();
    const size_t h = std::hash<std::string_view>{}(id);
    const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
    for (size_t s = h & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
        if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
        const Entry& e = entries_[static_cast<uint32_t>(slots_[s]) - 1];
        if (e.first() == id) return &e;
    }
    return end();
}

namespace {

// Linear probing's deletion without tombstones: the slot at `hole` is
// emptied and the entries after it that it kept from their home slots move
// back, so that every probe still reaches what it looks for.
template <class Home>
void erase_slot(std::vector<uint64_t>& slots, size_t hole, Home&& home) {
    const size_t mask = slots.size() - 1;
    for (size_t j = (hole + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
        const size_t h = home(slots[j]) & mask;
        // An entry stays if its home lies after the hole and no later than j, going round the end.
        // With 8 slots, hole 2 and j 4, home 3 stays but home 2 moves. With hole 6 and j 1, homes
        // 7, 0 and 1 stay.
        const bool reachable = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (reachable) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = 0;
}

}  // namespace

// Makes the look-up of the changed list from this one, which is left as it was. It returns nullopt
// when an id repeats or the change does not fit the list sizes, and the caller then has to build
// in full.
std::optional<MemoryLookup> MemoryLookup::spliced(const MemoryList& memories, const ListChange& change) const {
    if (!entry_of_pos_.empty()) return std::nullopt;
    const size_t n = entries_.size();
    const size_t m = memories.size();
    if (change.old_to_new.size() != n || change.new_to_old.size() != m) return std::nullopt;
    if (slots_.empty() || m * 2 > slots_.size()) {
        // Past the load a build gives: sized afresh, as a build would be.
        MemoryLookup whole(memories);
        if (!whole.entry_of_pos_.empty()) return std::nullopt;
        return whole;
    }
    MemoryLookup out;
    out.mask_ = mask_;
    out.slots_ = slots_;
    // Reads the old entries, so it fits only slots that still carry old numbers: removals must
    // come before the renumbering below.
    auto home = [&](uint64_t slot) {
        return std::hash<std::string_view>{}(entries_[static_cast<uint32_t>(slot) - 1].first());
    };
    // Searches by entry number, and the probe does not stop at empty slots. Each number in `gone`
    // must therefore be an old entry and appear once.
    for (const uint32_t e : change.gone) {
        size_t s = std::hash<std::string_view>{}(entries_[e].first()) & mask_;
        while (out.slots_[s] == 0 || static_cast<uint32_t>(out.slots_[s]) - 1 != e) s = (s + 1) & mask_;
        erase_slot(out.slots_, s, home);
    }
    // Records that only came at the end leave every old one where it was:
    // the slots keep their entries and the entries their records.
    const bool appended = change.gone.empty() && (change.came.empty() || change.came.front() >= n);
    if (appended) {
        out.entries_.reserve(m);
        out.entries_.assign(entries_.begin(), entries_.end());
        for (size_t q = n; q < m; ++q) out.entries_.push_back(Entry{memories[q].get(), q});
    } else {
        // Only the lower half changes; the tag belongs to the id and stays. If old entry 4 moves
        // to position 3, the lower half goes from 5 to 4. Gone entries are already out of the
        // slots.
        for (uint64_t& v : out.slots_)
            if (v != 0)
                v = (v & ~uint64_t{0xffffffff}) |
                    (static_cast<uint64_t>(change.old_to_new[static_cast<uint32_t>(v) - 1]) + 1);
        out.entries_.resize(m);
        for (size_t q = 0; q < m; ++q) out.entries_[q] = Entry{memories[q].get(), q};
    }
    // The new records' entries are already in place, so this comparison finds an id that repeats
    // an old record's as well as one that repeats another newcomer's.
    for (const uint32_t q : change.came) {
        const std::string_view id = memories[q]->id;
        const size_t h = std::hash<std::string_view>{}(id);
        const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
        size_t s = h & mask_;
        for (; out.slots_[s] != 0; s = (s + 1) & mask_) {
            if ((out.slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
            if (out.entries_[static_cast<uint32_t>(out.slots_[s]) - 1].first() == id) return std::nullopt;
        }
        out.slots_[s] = tag | static_cast<uint64_t>(q + 1);
    }
    return out;
}

MemoryLookup memory_lookup(const MemoryList& memories) { return MemoryLookup(memories); }

namespace {
uint64_t key_tag(size_t h) { return static_cast<uint64_t>(h >> 32) << 32; }
}  // namespace

// Files the keys again from keys_, so the old slots need not be read. With 1024 slots the limit is
// 512 keys, and the 513th doubles the table.
void KeyedPositions::Builder::grow() {
    const size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(cap, 0);
    for (size_t k = 0; k < keys_.size(); ++k) {
        const size_t h = std::hash<std::string_view>{}(keys_[k]);
        size_t s = h & (cap - 1);
        while (slots_[s] != 0) s = (s + 1) & (cap - 1);
        slots_[s] = key_tag(h) | (k + 1);
    }
    grow_at_ = cap / 2;
}

// Notes that `key` is held at `pos`. Keys are kept as views, so their text must outlive the
// builder and the finished table. Positions keep the order of the calls, and the same pair added
// twice is filed twice.
void KeyedPositions::Builder::add(std::string_view key, size_t pos) {
    if (keys_.size() + 1 > grow_at_) grow();
    const size_t h = std::hash<std::string_view>{}(key);
    const uint64_t tag = key_tag(h);
    const size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask) {
        if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
        const auto k = static_cast<uint32_t>(slots_[s]) - 1;
        if (keys_[k] == key) {
            filed_.emplace_back(k, static_cast<uint32_t>(pos));
            return;
        }
    }
    keys_.push_back(key);
    slots_[s] = tag | keys_.size();
    filed_.emplace_back(static_cast<uint32_t>(keys_.size() - 1), static_cast<uint32_t>(pos));
}

// Groups the filings by key with a counting sort. Filings (0,4), (1,5), (0,7) give starts 0, 2, 3
// and positions 4, 7, 5, so key k owns the run from start_[k] to start_[k + 1].
KeyedPositions KeyedPositions::Builder::finish() {
    KeyedPositions out;
    out.start_.assign(keys_.size() + 1, 0);
    for (const auto& [k, pos] : filed_) ++out.start_[k + 1];
    for (size_t k = 1; k < out.start_.size(); ++k) out.start_[k] += out.start_[k - 1];
    out.positions_.resize(filed_.size());
    // A separate write cursor per key, because start_ itself must keep the run bounds.
    std::vector<uint32_t> next(out.start_.begin(), out.start_.end() - 1);
    for (const auto& [k, pos] : filed_) out.positions_[next[k]++] = pos;
    out.keys_ = std::move(keys_);
    out.slots_ = std::move(slots_);
    *this = Builder();
    return out;
}

std::optional<uint32_t> KeyedPositions::key_index(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const size_t h = std::hash<std::string_view>{}(key);
    const uint64_t tag = key_tag(h);
    const size_t mask = slots_.size() - 1;
    for (size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
        if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
        const auto k = static_cast<uint32_t>(slots_[s]) - 1;
        if (keys_[k] == key) return k;
    }
    return std::nullopt;
}

// An unknown key gives an empty span. Otherwise the span points into this table and must not
// outlive it.
std::span<const uint32_t> KeyedPositions::find(std::string_view key) const {
    const auto k = key_index(key);
    return k ? at(*k) : std::span<const uint32_t>{};
}

// Makes the table of the changed list: surviving keys keep their order, keys left without
// positions are dropped, and new keys follow at the end. This table is not altered.
KeyedPositions KeyedPositions::spliced(const MemoryList& memories, const Splice& splice) const {
    const ListChange& change = *splice.change;
    const size_t old_keys = keys_.size();
    // The inserted records' filings by key: keys met before by number, new
    // ones numbered after them.
    std::vector<std::string_view> added;
    std::vector<std::pair<uint32_t, uint32_t>> filed;  // (key, position)
    for (const auto& [key, pos] : splice.filings) {
        std::optional<uint32_t> k = key_index(key);
        if (!k) {
            // New keys are searched one by one, which suits a change that brings few of them.
            auto it = std::find(added.begin(), added.end(), key);
            k = static_cast<uint32_t>(old_keys + static_cast<size_t>(it - added.begin()));
            if (it == added.end()) added.push_back(key);
        }
        filed.emplace_back(*k, pos);
    }
    // Stability keeps each key's filings in the order they came. The merge below needs that order
    // to be by ascending position.
    std::stable_sort(filed.begin(), filed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

    KeyedPositions out;
    out.keys_.reserve(old_keys + added.size());
    out.positions_.reserve(positions_.size() + filed.size());
    out.start_.reserve(old_keys + added.size() + 1);
    out.start_.push_back(0);
    // Maps old and added key numbers to those in `out`; UINT32_MAX marks a dropped key.
    std::vector<uint32_t> new_index(old_keys + added.size(), UINT32_MAX);
    // One cursor serves all calls of `take`, so they must go through the keys in ascending number,
    // as `filed` is sorted.
    size_t next_filed = 0;
    auto take = [&](uint32_t k, std::span<const uint32_t> run, std::string_view key) {
        const size_t from = out.positions_.size();
        // The run moved, merged with what the records that came file under
        // the key: both in list order.
        for (const uint32_t p : run) {
            const uint32_t q = change.old_to_new[p];
            if (q == ListChange::kNone) continue;
            // If a run moves to positions 1 and 4 and a new record files at 2, the result is 1, 2,
            // 4. The loop after the run adds filings beyond its last position.
            for (; next_filed < filed.size() && filed[next_filed].first == k && filed[next_filed].second < q; ++next_filed)
                out.positions_.push_back(filed[next_filed].second);
            out.positions_.push_back(q);
        }
        for (; next_filed < filed.size() && filed[next_filed].first == k; ++next_filed)
            out.positions_.push_back(filed[next_filed].second);
        if (out.positions_.size() == from) return;
        // Compares addresses, not text: a key viewing text listed in gone_texts is replaced by the
        // view that view_at gives for the first position left.
        if (std::find(splice.gone_texts.begin(), splice.gone_texts.end(), key.data()) != splice.gone_texts.end())
            key = splice.view_at(memories, out.positions_[from], key);
        new_index[k] = static_cast<uint32_t>(out.keys_.size());
        out.keys_.push_back(key);
        out.start_.push_back(static_cast<uint32_t>(out.positions_.size()));
    };
    for (uint32_t k = 0; k < old_keys; ++k) take(k, at(k), keys_[k]);
    for (size_t j = 0; j < added.size(); ++j) take(static_cast<uint32_t>(old_keys + j), {}, added[j]);

    const size_t count = out.keys_.size();
    auto insert_key = [&](uint32_t k) {
        const size_t h = std::hash<std::string_view>{}(out.keys_[k]);
        const size_t mask = out.slots_.size() - 1;
        size_t s = h & mask;
        while (out.slots_[s] != 0) s = (s + 1) & mask;
        out.slots_[s] = key_tag(h) | (k + 1);
    };
    // Past half load the slots are made anew from the new keys, which needs no removal or
    // renumbering.
    if (slots_.empty() || (count + 1) * 2 > slots_.size()) {
        size_t cap = slots_.empty() ? 1024 : slots_.size();
        while ((count + 1) * 2 > cap) cap *= 2;
        out.slots_.assign(cap, 0);
        for (uint32_t k = 0; k < count; ++k) insert_key(k);
        return out;
    }
    // Otherwise the old slots are edited in a fixed order: drop, renumber, insert. `home` needs
    // old numbers, and a key inserted before the renumbering would have its new number mapped
    // again.
    out.slots_ = slots_;
    const size_t mask = slots_.size() - 1;
    auto home = [&](uint64_t slot) { return std::hash<std::string_view>{}(keys_[static_cast<uint32_t>(slot) - 1]); };
    for (uint32_t k = 0; k < old_keys; ++k) {
        if (new_index[k] != UINT32_MAX) continue;
        size_t s = std::hash<std::string_view>{}(keys_[k]) & mask;
        while (out.slots_[s] == 0 || static_cast<uint32_t>(out.slots_[s]) - 1 != k) s = (s + 1) & mask;
        erase_slot(out.slots_, s, home);
    }
    for (uint64_t& v : out.slots_)
        if (v != 0) v = (v & ~uint64_t{0xffffffff}) | (static_cast<uint64_t>(new_index[static_cast<uint32_t>(v) - 1]) + 1);
    for (size_t j = 0; j < added.size(); ++j)
        if (const uint32_t k = new_index[old_keys + j]; k != UINT32_MAX) insert_key(k);
    return out;
}

// Entry k owns peer_list from peer_start[k] up to peer_start[k + 1]. With starts 0, 2, 2, 5, entry
// 1 has no peers and entry 2 has three. An unknown id gives an empty span, as do tables without
// peer starts.
std::span<const AutoPeer> AutoAssocTables::peers_of(std::string_view id) const {
    const auto* e = lookup.find(id);
    if (e == lookup.end() || peer_start.empty()) return {};
    const size_t k = lookup.index_of(e);
    return std::span<const AutoPeer>(peer_list.data() + peer_start[k], peer_start[k + 1] - peer_start[k]);
}

}  // namespace qvz::memory_store
