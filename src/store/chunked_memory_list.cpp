/*
 * Cuts a list of record pointers into runs of kChunk, each behind a shared pointer to a constant
 * vector, so that a later list can reuse the runs that did not change. Chunks are added by
 * append_chunk_of at multiples of kChunk, which leaves none but the last one short; finding record
 * i by division rests on that. Records are compared by address, never by content.
 */
#include "store/chunked_memory_list.hpp"

#include <algorithm>

namespace qvz::memory_store {

void ChunkedMemoryList::append_chunk_of(const MemoryList& list, size_t from) {
    const size_t to = std::min(list.size(), from + kChunk);
    chunks_.push_back(std::make_shared<const Chunk>(list.begin() + static_cast<std::ptrdiff_t>(from),
                                                    list.begin() + static_cast<std::ptrdiff_t>(to)));
}

ChunkedMemoryList::ChunkedMemoryList(const MemoryList& list) : size_(list.size()) {
    chunks_.reserve((list.size() + kChunk - 1) / kChunk);
    for (size_t from = 0; from < list.size(); from += kChunk) append_chunk_of(list, from);
}

ChunkedMemoryList ChunkedMemoryList::following(const MemoryList& next) const {
    ChunkedMemoryList out;
    out.size_ = next.size();
    out.chunks_.reserve((next.size() + kChunk - 1) / kChunk);
    // With 1000 records and one appended, chunk 0 is shared, while chunk 1 grows from 488 to 489
    // and is built anew.
    for (size_t c = 0, from = 0; from < next.size(); ++c, from += kChunk) {
        const size_t to = std::min(next.size(), from + kChunk);
        // Only the pointers are compared: the records' counts are not touched.
        const bool same = c < chunks_.size() && chunks_[c]->size() == to - from &&
                          std::equal(chunks_[c]->begin(), chunks_[c]->end(),
                                     next.begin() + static_cast<std::ptrdiff_t>(from),
                                     [](const MemoryPtr& a, const MemoryPtr& b) { return a.get() == b.get(); });
        if (same)
            out.chunks_.push_back(chunks_[c]);
        else
            out.append_chunk_of(next, from);
    }
    return out;
}

bool ChunkedMemoryList::same_records(const MemoryList& list) const {
    // Equal sizes also keep std::equal below from reading past the end of the list, since it is
    // given no end for it.
    if (list.size() != size_) return false;
    for (size_t c = 0; c < chunks_.size(); ++c)
        if (!std::equal(chunks_[c]->begin(), chunks_[c]->end(), list.begin() + static_cast<std::ptrdiff_t>(c * kChunk),
                        [](const MemoryPtr& a, const MemoryPtr& b) { return a.get() == b.get(); }))
            return false;
    return true;
}

MemoryList ChunkedMemoryList::flat() const {
    MemoryList out;
    out.reserve(size_);
    for (const auto& chunk : chunks_) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
}

size_t ChunkedMemoryList::chunks_shared_with(const ChunkedMemoryList& other) const {
    size_t n = 0;
    // Compares chunk addresses, so equal chunks built separately do not count.
    for (size_t c = 0; c < std::min(chunks_.size(), other.chunks_.size()); ++c) n += chunks_[c] == other.chunks_[c];
    return n;
}

}  // namespace qvz::memory_store
