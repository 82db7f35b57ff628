#include "platform/allocator.hpp"

#include <malloc.h>

namespace qvz::platform {

void tune_allocator_for_server() {
    // Untouched padding is address space only, not resident memory.
    ::mallopt(M_TOP_PAD, 64 << 20);
    // The largest threshold glibc's own adjustment would reach. A freed top
    // of up to 16 MiB stays with its heap, so that the next request's lists
    // do not fault their pages in again; more goes back to the system.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // glibc gives each thread that allocates a heap of its own, up to eight
    // per core: the server's pool, I/O and scan threads ended up with over
    // twenty, each keeping the blocks it freed, and at 100k memories a few
    // hundred calls left some 70 MB resident in them. A few heaps shared by
    // all threads reuse each other's freed blocks; the request mix measured
    // no slower with them.
    ::mallopt(M_ARENA_MAX, kServerHeaps);
}

}  // namespace qvz::platform
