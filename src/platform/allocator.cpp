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
}

}  // namespace qvz::platform
