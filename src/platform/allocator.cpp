#include "platform/allocator.hpp"

#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

void restart_with_huge_page_heap(char** argv) {
    constexpr std::string_view kSetting = "glibc.malloc.hugetlb";
    const char* given = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> before = given ? std::optional<std::string>(given) : std::nullopt;
    if (before && before->find(kSetting) != std::string::npos) return;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string value = std::string(kSetting) + "=1";
    if (before && !before->empty()) value += ":" + *before;
    if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    ::execv(self, argv);
    if (before)
        ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

void release_pages_before_free(const void* block, std::size_t bytes) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = (start + page - 1) & ~(page - 1);
    const std::uintptr_t to = (start + bytes) & ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace qvz::platform
