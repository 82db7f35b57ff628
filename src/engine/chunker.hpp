#pragma once
// Cuts the text of one project file into `CodeChunk` records for the code
// index: one chunk per top-level definition in Rust, Python, TypeScript,
// JavaScript and Go (text outside a recognised definition is not indexed),
// one per heading section in Markdown, and one per blank-line-separated
// paragraph for every other file. Definitions nested in a recognised block
// (methods of a class, functions of an impl block) stay inside their
// parent's chunk.
//
// Pure functions of their arguments (beside a statistics counter): no I/O,
// no failure; callable from any thread at once. Every chunk owns copies of its strings, so the
// file text can be dropped right after chunking.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::chunker {

struct CodeChunk {
    std::string file_path;  // as the caller passed it
    std::string name;
    std::string kind;      // "fn", "class", "section", "paragraph", ...
    std::string language;  // from the file's extension
    uint64_t start_line = 0;  // 1-based, inclusive
    uint64_t end_line = 0;
    std::string signature;
    std::string content;
    std::optional<std::string> doc_comment;

    bool operator==(const CodeChunk&) const = default;
};

// The language name of a path's extension (exact, case-sensitive); "text"
// for unknown extensions and names without one.
std::string_view detect_language(std::string_view path);

// The chunks of one file, in file order.
std::vector<CodeChunk> chunk_file(std::string_view file_path, std::string_view content);

// The file's lines: split at "\n", a "\r" before it dropped, no extra empty
// line after a final line break.
std::vector<std::string_view> split_lines(std::string_view content);

// Index of the line where the braces opened from line `start` on balance
// again; `start` itself when they never do (or never open). Each call reads
// the whole file once; `chunk_file` reads it once for all its definitions.
size_t find_block_end(std::span<const std::string_view> lines, size_t start);

// The doc comment above the definition at line `index` (JSDoc block or
// "#" lines), for Python, TypeScript and JavaScript.
std::optional<std::string> extract_doc_comment(std::span<const std::string_view> lines, size_t index);

// How many lines the block-end and doc-comment scans of this process have
// read: what chunking costs beyond the lines themselves.
uint64_t scanned_lines();

// Cosine of two lists, over the shorter length, each norm over its own full
// list; 0 when either norm is 0 or `b` is empty; clamped to [-1, 1]. Sums are
// single precision, accumulated in index order.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace qvz::chunker
