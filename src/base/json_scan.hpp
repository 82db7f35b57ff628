#pragma once

#include <cstdint>
#include <cstring>

// Byte tests shared by the JSON readers and writers.
namespace qvz::json_scan {

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 8 bytes at `p` as one word.
inline uint64_t word8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The high bit of each byte of `w` that ends a run of plain string bytes:
// '"', '\\' or a control character. The test is exact for "some byte", not
// for which ones, so a caller that finds one looks byte by byte. Long texts
// are mostly plain, and skipping them a word at a time keeps large stores
// fast to read and write.
inline uint64_t string_stops(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

}  // namespace qvz::json_scan
