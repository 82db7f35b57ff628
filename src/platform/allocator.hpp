#pragma once
// Settings of the C library's allocator for a long-running server process,
// and a way to give back the pages of a large block about to be freed.
#include <cstddef>

namespace qvz::platform {

// Grows each heap in large steps (loading a store allocates hundreds of
// megabytes in small pieces on several threads) and keeps blocks of up to
// 32 MiB on the heaps instead of mapping each one apart. Setting any of
// glibc's heap parameters switches off its own raising of the mapping
// threshold, and then every vector over 128 KiB that a request builds (a
// list over the whole store is one) was mapped, faulted in page by page and
// unmapped again, with a TLB flush on every core each time.
// Threads share at most `kServerHeaps` heaps, so that what each one frees
// serves the others instead of staying resident with an idle thread.
inline constexpr int kServerHeaps = 4;
void tune_allocator_for_server();

// Loading a large store fills a few gigabytes of fresh heap, and with small
// pages nearly half of that load's processor time went to page faults. glibc
// backs its heaps with huge pages when asked through `GLIBC_TUNABLES`, which
// it reads only when a program starts: so when the environment does not
// name `glibc.malloc.hugetlb` yet, the setting is added to it and the
// program is started again in place (same process, arguments and open
// descriptors) from `/proc/self/exe`. A `glibc.malloc.hugetlb` already in
// the environment is kept as it is, whatever its value (0 keeps small
// pages). Returns when there is nothing to do or the restart fails, with the
// environment as it was. Call first thing in main, before any thread starts.
void restart_with_huge_page_heap(char** argv);

// Hands the whole pages inside `block` (`bytes` long, a block of the C
// library's allocator that the caller still owns) back to the system; call
// it right before the block is freed, as its contents are lost. A large
// block freed in the middle of a heap stays resident until the next trim,
// and a trim locks the heaps while it walks them (see `memory_trim`); a
// request's large working lists given back one by one as it frees them do
// not wait for one. Safe because the allocator writes its own links into a
// block only once it is freed. A later use of the same space faults its
// pages in again. Any thread.
void release_pages_before_free(const void* block, std::size_t bytes);

}  // namespace qvz::platform
