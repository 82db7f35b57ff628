#pragma once
// A list of records held in shared chunks, for structures kept beside the
// store's list and made again after each write (the association tables):
// a copy holds a reference to every record, and at tens of thousands of
// records taking those references, each on a record of its own far apart in
// the heap, was most of the time of following a write. The list after a
// write shares every chunk whose records the write left where they were, so
// following an append or a change in place takes a chunk's references, not
// the whole list's.
//
// Threading: immutable once made; a chunk is shared by the lists that hold
// it and never changed.
#include <cstddef>
#include <memory>
#include <vector>

#include "store/persistence/id_positions.hpp"

namespace qvz::memory_store {

using persistence_json::MemoryList;
using persistence_json::MemoryPtr;

class ChunkedMemoryList {
public:
    static constexpr size_t kChunk = 512;

    ChunkedMemoryList() = default;
    // Every record of `list`, in its order.
    explicit ChunkedMemoryList(const MemoryList& list);
    // `next` in this list's order, sharing the chunks that hold the same
    // records at the same positions.
    ChunkedMemoryList following(const MemoryList& next) const;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const MemoryPtr& operator[](size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
    // Whether `list` holds the very same records in the same order.
    bool same_records(const MemoryList& list) const;
    // The records as one plain list (a reference to each taken again).
    MemoryList flat() const;
    // How many chunks this list shares with `other` (for tests).
    size_t chunks_shared_with(const ChunkedMemoryList& other) const;

private:
    using Chunk = std::vector<MemoryPtr>;
    void append_chunk_of(const MemoryList& list, size_t from);
    std::vector<std::shared_ptr<const Chunk>> chunks_;
    size_t size_ = 0;
};

}  // namespace qvz::memory_store
