#pragma once
// Settings of the C library's allocator for a long-running server process.
// Call once, early in main, before other threads start.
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

}  // namespace qvz::platform
