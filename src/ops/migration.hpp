#pragma once
// Migration of old stores: merges every per-project store under
// `<home data>/projects` and the global store into the global store's
// `memories.json`, one copy per memory id (the most recently updated; values
// the store's record reader refuses are skipped and reported), and checks
// the merged list with that reader before it replaces the file;
// moves each merged project file (and its journal) aside as ".bak", deletes
// project folders that never held memories, and logs the run. A project
// store's archive, lifecycle table, feedback, graph and audit trail move
// with its memories (see `migration_records`).
//
// The run refuses, changing nothing, while a server other than the calling
// process serves the global store or one of the project stores: the
// global one would keep its own view of the records over the merged ones,
// a project one would keep writing into files that were moved aside.
//
// Each source is read as the store loads it: `memories.json` with its
// journal replayed over it, the values kept as generic JSON. Every source is
// read and moved under its cross-process write guard, and the global
// journal is folded in and removed under the global guard, so that a
// running server never replays an older line over the merged file.
//
// Threading: blocking; one run at a time per process (later calls wait).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qvz::migration {

struct MigrationSourceReport {
    std::string data_dir;
    std::string source_type;
    uint64_t memory_count = 0;
    uint64_t added = 0;
    uint64_t duplicates = 0;
    bool backed_up = false;
    std::string status;
};

// A value the store could not load, left out of the merge.
struct SkippedValue {
    std::string source_type;
    std::string data_dir;
    uint64_t position = 0;  // 1-based, in the source's list
    std::string reason;
};

// What came along with the memories of the project stores.
struct MovedRecords {
    uint64_t archived = 0;
    uint64_t lifecycle = 0;
    uint64_t feedback = 0;
    uint64_t edges = 0;
    uint64_t audit_events = 0;
};

struct MigrationReport {
    uint64_t sources_scanned = 0;
    std::vector<MigrationSourceReport> sources;
    uint64_t global_before = 0;
    uint64_t global_after = 0;
    uint64_t memories_added = 0;
    uint64_t duplicates_skipped = 0;
    uint64_t files_backed_up = 0;
    bool success = false;
    std::optional<std::string> error;
    std::vector<SkippedValue> skipped;
    MovedRecords records;
};

// A value as the store must be able to load it: records of older versions
// get the defaults the store gives (memory type "fact", importance 5,
// missing times from the other times, and from the time of the run when
// the record has none); the store's record reader then
// decides. The reason when it refuses (no object, no id, an empty id, ...).
std::expected<json::Value, std::string> loadable_value(json::Value v);

MigrationReport migrate_legacy_data();

// The reply body (members in ascending key order).
json::Value report_json(const MigrationReport& r);

// Sorts the members of every object inside `v` by key, as generic values
// are written.
void sort_object_keys(json::Value& v);

}  // namespace qvz::migration
