#pragma once
// What every target shares: the input as text, and a way to split one input
// into several parts (the journal target needs a snapshot and a journal).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The entry point of a target: libFuzzer's own name in a fuzz build; in the
// replay program, which links every target into one, a name of its own,
// given in the source so that the sources share the target's flags and can
// compile together in one batch.
#ifdef QVZ_FUZZ_REPLAY
#define QVZ_FUZZ_ENTRY(name) qvz_fuzz_##name
#else
#define QVZ_FUZZ_ENTRY(name) LLVMFuzzerTestOneInput
#endif

namespace qvz::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// `text` cut at each occurrence of the byte 0xFF (never part of UTF-8).
inline std::vector<std::string_view> parts(std::string_view text) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (size_t at = text.find('\xff'); at != std::string_view::npos; at = text.find('\xff', from)) {
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

}  // namespace qvz::fuzz
