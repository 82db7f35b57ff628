#pragma once
// `--export` and `--import`: one store's memories, code chunks and archive
// in a single `ExportData` JSON file (version "2.0"), and the merge of such
// a file back into a store, memory by memory, keyed by "id" (a stored record
// always wins over an imported one with the same id).
//
// Export reads what a server would load (the snapshot with its journal
// replayed) and replaces the target file atomically, so a failed export
// never leaves a half-written file behind. Import refuses while a live
// server holds the store's instance lock, checks every imported memory
// record before anything is written, and stores memories through the
// store's write protocol (cross-process write lock, journal).
//
// Threading: single-threaded, run once from the start-up; the files are
// protected against other processes by the store's own locks.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::export_import {

// A copy of `v` whose objects (at every depth) hold their keys in ascending
// byte order.
json::Value sorted_keys(const json::Value& v);

// The data directory both commands work on: the global store with
// `global`, else the project of `src_dir` ("." when empty).
std::filesystem::path target_data_dir(bool global, const std::string& src_dir);

// Existing records first (in their order), then every imported record whose
// string "id" is not among them. A top level that is not an array counts as
// no records.
json::Value merge_json_arrays_by_id(const json::Value& existing, const json::Value& imported);

// A missing file is an empty array; unreadable or invalid JSON is an error.
std::expected<json::Value, std::string> read_import_file(const std::filesystem::path& path);

std::expected<void, std::string> run_export(const std::string& path, bool global, const std::string& src_dir);
std::expected<void, std::string> run_import(const std::string& path, bool global, const std::string& src_dir);

}  // namespace qvz::export_import
