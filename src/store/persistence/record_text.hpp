// A quick reader for the memory records of the store's files, written for
// the shape the writer gives them: a million records would otherwise each
// build a JSON tree only to be copied out of it, which is most of a large
// store's start-up.
//
// It reads what it knows and gives up on anything else: an escape other than
// the common ones, a key it does not know or one that repeats, a number in a
// form the writer does not use, a missing field, any error. The caller then
// reads that record with the generic reader (`memory_from_json`), which gives
// the record or the error exactly as before. So a record read here is the one
// the generic reader would give, by construction: every value goes through
// the same conversions (`json::read_f32`, `json::read_u8`, ...).
//
// Pure function of its input; safe on any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/memory_types.hpp"

namespace qvz::persistence_json {

// The keys of a memory record, in the order the writer puts them; both
// readers number the fields by this table.
namespace record_fields {

inline constexpr std::array<std::string_view, 29> kMemoryFields = {
    "id",           "content",          "memory_type",         "project",
    "tags",         "importance",       "ttl_days",            "created_at",
    "updated_at",   "last_accessed",    "source",              "source_ids",
    "confidence",   "information_gain", "resolution",          "luoshu_vector",
    "bagua_index",  "bagua_category",   "velquin_preview_gua", "velquin_preview_bagua",
    "velquin_preview_version", "privacy_level", "session_id",  "user_id",
    "event_id",     "entities",         "topological_depth",   "version",
    "version_history"};

enum Field : size_t {
    F_id, F_content, F_memory_type, F_project, F_tags, F_importance, F_ttl_days, F_created_at,
    F_updated_at, F_last_accessed, F_source, F_source_ids, F_confidence, F_information_gain,
    F_resolution, F_luoshu_vector, F_bagua_index, F_bagua_category, F_velquin_preview_gua,
    F_velquin_preview_bagua, F_velquin_preview_version, F_privacy_level, F_session_id, F_user_id,
    F_event_id, F_entities, F_topological_depth, F_version, F_version_history
};

inline constexpr uint64_t kRequired = 1ull << F_id | 1ull << F_content | 1ull << F_memory_type |
                                      1ull << F_importance | 1ull << F_created_at | 1ull << F_updated_at |
                                      1ull << F_last_accessed;

}  // namespace record_fields

// The record whose whole JSON text is `text` (surrounding whitespace
// allowed), or nullopt when this reader leaves it to the generic one.
std::optional<memory_types::Memory> read_plain_record(std::string_view text);

}  // namespace qvz::persistence_json
