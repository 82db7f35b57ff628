#pragma once
// Where the server keeps its data: the home data folder `.kestrix-recall` in
// the user's profile, the location record `DataDirConfig` of one instance
// (project, global or custom), the project record `ProjectMeta` with its JSON
// form, the listing of known projects, and the tenant user key that keeps the
// memories of different users apart in token mode.
//
// Threading: every function is pure or reads the environment and the file
// system only; all may run on any thread without locks. Nothing here creates
// folders or files (the project record is written by `project_id`).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvz::data_dir {

enum class DataModeKind { Project, Global, Custom };

// The kind of a location; only `Project` carries a fingerprint.
struct DataMode {
    DataModeKind kind = DataModeKind::Global;
    std::string fingerprint;  // empty unless kind == Project

    static DataMode project(std::string fingerprint) { return {DataModeKind::Project, std::move(fingerprint)}; }
    static DataMode global() { return {DataModeKind::Global, {}}; }
    static DataMode custom() { return {DataModeKind::Custom, {}}; }
    bool operator==(const DataMode&) const = default;
};

// Where one server instance keeps its data.
struct DataDirConfig {
    std::filesystem::path base_dir;  // the home data folder
    std::filesystem::path data_dir;  // this instance's store files
    DataMode mode;
    bool operator==(const DataDirConfig&) const = default;
};

// <profile>/.kestrix-recall, with "." as the profile when none is known.
// Never fails, creates nothing.
std::filesystem::path home_data_dir();

// <home>/global/data in Global mode. Creates nothing.
DataDirConfig global_data_dir();

// The location given on the command line, used as written (neither made
// canonical nor joined to the home data folder).
DataDirConfig custom_data_dir(const std::filesystem::path& dir);

// The namespaced user id of token mode: "<32 hex digits>::<user>" where the
// digits are the first half of SHA-256 of the trimmed QVZ_API_TOKEN (read
// anew on every call), or the trimmed user id alone outside token mode or
// when the token is unusable. None for a missing or blank user id.
std::optional<std::string> tenant_user_key(bool auth_mode, std::optional<std::string_view> user_id);

// --- Project record ------------------------------------------------------

// The record `projects/<fingerprint>/meta.json`. Times are RFC 3339 with
// the offset "+00:00".
struct ProjectMeta {
    std::string fingerprint;
    std::string canonical_path;
    std::string auto_name;
    std::optional<std::string> custom_name;  // only ever kept, never set by the server
    std::string first_seen_at;
    std::string last_seen_at;
    uint32_t schema_version = 1;
    bool operator==(const ProjectMeta&) const = default;
};

// Strict reader: unknown keys ignored, a repeated known key and a missing
// required key refused; a null `custom_name` reads as absent.
json::Result<ProjectMeta> project_meta_from_json(std::string_view text);
// The pretty file form in declared key order; `custom_name` only when set.
std::string project_meta_to_json(const ProjectMeta& meta);

// The trimmed custom name when not blank, else the automatic name when not
// empty, else the first 8 characters of the fingerprint followed by "...".
std::string project_display_name(const ProjectMeta& meta);

struct ProjectListEntry {
    std::string fingerprint;  // the folder name, its case kept
    std::string display_name;
    std::string auto_name;
    std::optional<std::string> custom_name;
    std::string canonical_path;
    uint64_t memory_count = 0;
    std::string first_seen_at;
    std::string last_seen_at;
    bool has_meta = false;
    bool operator==(const ProjectListEntry&) const = default;
};

// One entry per folder of <home>/projects named by exactly 16 hexadecimal
// digits, largest snapshot first (stable). Reads every project's whole
// `data/memories.json`: meant for listings on request, not hot paths.
// Never fails; unreadable parts give fallbacks or fewer entries.
std::vector<ProjectListEntry> list_projects();

// Fingerprint to display name; a later entry replaces an earlier one.
std::map<std::string, std::string> project_names_by_fingerprint(std::vector<ProjectListEntry> entries);

}  // namespace qvz::data_dir
