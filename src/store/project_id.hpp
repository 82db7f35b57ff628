#pragma once
// Project identity: the fingerprint that names a source directory's folder
// under the home data folder, the project location, the automatic project
// name, and reading, writing and refreshing the project record `meta.json`.
//
// Paths are case-sensitive on Linux, so the fingerprint hashes the canonical
// path as the file system gives it, without lower-casing; two directories
// whose names differ only in case are two projects.
//
// Threading: every function may run on any thread. `meta.json` is replaced
// atomically, so a reader sees the old or the new record; there is no lock
// around a refresh, and of two concurrent refreshes the later write wins.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/data_dir.hpp"
#include "base/error.hpp"

namespace qvz::project_id {

// Error codes of the record operations (`qvz::Error::code`).
inline constexpr std::string_view kErrIo = "io";                        // the file system refused
inline constexpr std::string_view kErrInvalidData = "invalid_data";    // meta.json does not parse
inline constexpr std::string_view kErrInvalidInput = "invalid_input";  // not a Project location

struct ProjectFingerprint {
    std::string fingerprint;     // 16 lower-case hexadecimal digits
    std::string canonical_path;  // display form: what was hashed
    bool operator==(const ProjectFingerprint&) const = default;
};

// Canonicalises `source_dir` (the given text unchanged when that fails, e.g.
// for a missing directory), takes it as UTF-8 text (invalid bytes replaced)
// and hashes it with SHA-256; the first 16 hex digits are the fingerprint.
// Never fails.
ProjectFingerprint project_fingerprint(std::string_view source_dir);

// <home>/projects/<fingerprint>/data in Project mode. Creates nothing.
data_dir::DataDirConfig project_data_dir(std::string_view source_dir);

// The last path component ('/' or '\\' as separators, trailing ones
// ignored); "project" for a root, a drive such as "C:" or an empty text.
std::string auto_project_name(std::string_view canonical_path);

// <base_dir>/projects/<fingerprint>/meta.json in Project mode, else none.
std::optional<std::filesystem::path> project_meta_path(const data_dir::DataDirConfig& cfg);

// None outside Project mode or when the file does not exist; `kErrIo` when
// it cannot be read, `kErrInvalidData` (with the reader's text) when it does
// not parse.
Result<std::optional<data_dir::ProjectMeta>> load_project_meta(const data_dir::DataDirConfig& cfg);

// Writes the record atomically, creating its folder (mode 0700) as needed.
// Outside Project mode fails with `kErrInvalidInput` and
// "非 Project 模式不支持 meta.json".
Result<void> save_project_meta(const data_dir::DataDirConfig& cfg, const data_dir::ProjectMeta& meta);

// Creates the record, or refreshes an existing one: keeps its fingerprint,
// custom name, first-seen time and schema version, renews the canonical
// path, automatic name and last-seen time. `source_dir` must be the text the
// location was built from. A record that cannot be read or parsed is
// reported and never overwritten.
Result<data_dir::ProjectMeta> ensure_project_meta(const data_dir::DataDirConfig& cfg, std::string_view source_dir);

}  // namespace qvz::project_id
