// Where each id of a list of shared records stands, without holding the ids
// a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/memory_types.hpp"

namespace qvz::persistence_json {

// Records shared between the write side's list and the readers' views of
// one store: a record is never edited in place, a change installs a new one.
using MemoryPtr = std::shared_ptr<const memory_types::Memory>;
using MemoryList = std::vector<MemoryPtr>;

// An open-addressing table of positions whose keys are the ids of the
// list's own records. Every look-up compares the record's id, so it names a
// position holding that id or none; a table kept for a list that changed
// behind it can only miss, never name a wrong record.
class IdPositions {
public:
    // Positions of every record of `list`; of two records with one id the
    // later one is kept.
    void rebuild(const MemoryList& list);
    // The same, keeping the earlier of two records with one id.
    void rebuild_keeping_first(const MemoryList& list);
    // Adds `list[pos]`, a record appended to the list the table was built for.
    void add(const MemoryList& list, size_t pos);
    // Follows the removal of the records at `removed` (ascending positions
    // of the list the table was built for, every record of their ids among
    // them) from that list, which is now `after`: the later positions move
    // down. A pass over the slots, where a rebuild would hash every id.
    void remove(const MemoryList& after, std::span<const size_t> removed);
    std::optional<size_t> find(const MemoryList& list, std::string_view id) const;
    void clear();
    bool empty() const { return count_ == 0; }

private:
    void size_for(size_t records);
    void place(const MemoryList& list, uint32_t pos);
    std::vector<uint32_t> slots_;  // position + 1; 0 while free
    size_t count_ = 0;
};

// The capacity a whole-store list is given when it is installed, so that the
// writes after it append in place instead of moving every entry at once.
inline size_t with_headroom(size_t records) { return records + records / 8 + 64; }

}  // namespace qvz::persistence_json
