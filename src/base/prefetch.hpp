#pragma once
// Hints that start loading memory a loop will read a few steps later.
//
// The records of a large store lie scattered far beyond the processor's
// caches; a loop that follows pointers to them waits on one miss after the
// other. Asking early for what is read a few iterations ahead lets those
// misses overlap. A hint never faults and changes no result.
namespace qvz::prefetch {

// The cache lines holding each of `objects`.
template <class... T>
inline void lines(const T&... objects) {
    (__builtin_prefetch(static_cast<const void*>(&objects)), ...);
}

// The first bytes at `p` (a text's characters), when there is one.
inline void bytes(const void* p) {
    if (p) __builtin_prefetch(p);
}

}  // namespace qvz::prefetch
