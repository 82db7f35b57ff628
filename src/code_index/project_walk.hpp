#pragma once
// The index build: walks the project's source folder and fills a private
// `CodeSearchEngine` with the chunks of every file whose name, extension,
// size and encoding qualify. Runs once per server process, before the engine
// is published; nothing is written to disk.
//
// Rules: entries whose lower-cased name is a skip name are dropped with
// their subtree (the source folder itself included); links are not followed
// into folders, and a link to a regular file is read only when the file's
// real path lies inside the source folder (the resolved target is what is
// then read, not the link again); only the listed
// extensions (exact case) are read; a file is read only when it holds at
// most `MAX_INDEXED_FILE_BYTES` (measured on the file actually read, and
// never more than one byte past the cap is read); content that is not valid
// UTF-8 is skipped and not counted. Chunk paths are relative to the source
// folder's parent, so they begin with the folder's own name.
//
// Threading: the caller owns the engine for the whole walk. The folders are
// listed on the calling thread; the accepted files are then read, chunked
// and turned into vectors on a few threads for the time of the call, and
// appended in walk order, so the index order is the walk's.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/manager.hpp"

namespace qvz::project_walk {

inline constexpr std::array<std::string_view, 24> SKIP_DIR_NAMES{
    "node_modules", ".cargo",        "vendor",      "bower_components", "target", "dist",
    "build",        ".next",         ".nuxt",       ".output",          "bin",    "obj",
    "__pycache__",  ".pytest_cache", ".mypy_cache", ".cache",           "coverage", ".nyc_output",
    ".git",         ".svn",          ".hg",         ".idea",            ".vscode", ".vs",
};

inline constexpr std::array<std::string_view, 38> INDEXED_EXTENSIONS{
    "rs",   "py",   "ts",  "tsx", "js",  "jsx",  "mjs",  "cjs", "go", "md", "mdx", "txt", "rst",
    "yaml", "yml",  "toml", "json", "html", "htm", "css", "scss", "less", "xml", "svg", "sh", "bash",
    "zsh",  "sql",  "java", "kt",  "swift", "c",  "h",   "cpp", "hpp", "cc", "cxx", "hxx",
};

inline constexpr uint64_t MAX_INDEXED_FILE_BYTES = 1048576;

// The extension of a file name as the index reads it: after the last ".",
// none for names without one, for names whose only "." leads, and for "..".
std::string_view file_extension(std::string_view name);

// Fills `engine` from `src_dir`; the number of chunks added, or
// "目录不存在: {src_dir}" when it is not a folder (engine untouched).
std::expected<uint64_t, std::string> walk_and_index_project(manager::CodeSearchEngine& engine,
                                                            const std::string& src_dir);

}  // namespace qvz::project_walk
