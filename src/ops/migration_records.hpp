#pragma once
// The records a store keeps beside its memories (archive, lifecycle table,
// feedback, memory graph, audit trail), moved by a migration from a
// source data folder into the target's, so that archived memories can
// still be listed and restored there and nothing the source knew about its
// memories stays behind.
//
// A move reads and checks every file of the source first (`read_records`),
// so that a file the store could not use stops the migration before
// anything is written. Merging keeps every record the target already holds:
// archive and lifecycle entries of an id the target knows stay the
// target's, graph edges the target has are not added twice, feedback
// records are appended with numbers above the target's, and the source's
// audit events are re-linked onto the target's chain (new ids and hashes,
// same contents and times) with the seal moved to the new head. The source
// files then go aside as "<name>.bak", which keeps the source chain as it
// was sealed.
//
// Threading: blocking; the caller keeps every server off both folders
// (the migration refuses to run while another process serves them).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_trail.hpp"
#include "audit/user_feedback.hpp"
#include "store/graph_store.hpp"
#include "store/lifecycle.hpp"
#include "store/memory_types.hpp"

namespace qvz::migration_records {

// The files that are moved aside once their records are merged; the
// anchors and the hidden list name the source chain and go with it.
inline constexpr std::string_view kMovedFiles[] = {
    "archive.json",       "lifecycle.json",         "feedback.jsonl",
    "graph_edges.json",   "graph_edges.journal.jsonl", "audit.jsonl",
    "audit.jsonl.seal",   "audit.jsonl.anchors.jsonl", "audit.jsonl.hidden",
};

struct SourceRecords {
    std::filesystem::path dir;
    std::vector<memory_types::Memory> archive;
    lifecycle::LifecycleTable lifecycle;
    std::vector<user_feedback::FeedbackRecord> feedback;
    std::vector<graph_store::MemoryEdge> edges;
    std::vector<audit_trail::AuditEvent> audit;  // oldest first
};

// Everything of `dir` that moves, read as the store reads it. An archive,
// lifecycle table or graph snapshot that cannot be read, or an audit log
// whose chain is broken, is an error ("读取 {} 失败: {}" or
// "审计链校验失败: {}"): moving it would lose it or launder it.
std::expected<SourceRecords, std::string> read_records(const std::filesystem::path& dir);

// The first "<name>.bak" that a move of `dir` would overwrite.
std::optional<std::filesystem::path> backup_collision(const std::filesystem::path& dir);

struct MergeCounts {
    uint64_t archived = 0;
    uint64_t lifecycle = 0;
    uint64_t feedback = 0;
    uint64_t edges = 0;
    uint64_t audit_events = 0;
};

// Merges `src` into the files of `target_dir` (created when missing).
std::expected<MergeCounts, std::string> merge_into(const SourceRecords& src,
                                                   const std::filesystem::path& target_dir);

// Renames each of `kMovedFiles` that exists in `dir` to "<name>.bak".
std::expected<void, std::string> move_aside(const std::filesystem::path& dir);

}  // namespace qvz::migration_records
