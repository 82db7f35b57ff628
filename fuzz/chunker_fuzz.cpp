// The code chunker over any file text, under the names of the languages it
// knows (the first input byte picks one).
#include <array>

#include "engine/chunker.hpp"
#include "fuzz_input.hpp"

extern "C" int QVZ_FUZZ_ENTRY(chunker)(const uint8_t* data, size_t size) {
    static constexpr std::array<std::string_view, 10> kPaths = {
        "a.rs", "a.py", "a.ts", "a.js", "a.go", "a.cpp", "a.java", "a.md", "a.txt", "Makefile"};
    if (size == 0) return 0;
    const std::string_view path = kPaths[data[0] % kPaths.size()];
    const std::string_view content = qvz::fuzz::as_text(data + 1, size - 1);
    for (const auto& chunk : qvz::chunker::chunk_file(path, content))
        if (chunk.start_line > chunk.end_line) __builtin_trap();
    return 0;
}
