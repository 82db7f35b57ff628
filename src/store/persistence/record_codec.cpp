// The record codec of the memory files: a memory as JSON (compact and
// pretty), a record and a whole array read back, in parallel for large
// snapshots, and the journal's tombstones.
#include "store/persistence/json.hpp"
#include "store/persistence/json_internal.hpp"
#include "store/persistence/archive.hpp"
#include "store/persistence/record_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/journal.hpp"
#include "base/parallel.hpp"
#include "base/step_timing.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "store/process_guard.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace fs = std::filesystem;
using memory_types::EventEntity;
using memory_types::MemoryVersion;

using namespace internal;

namespace {

// ---------------------------------------------------------------------------
// Record codec

using namespace record_fields;

// The wording `read_datetime` puts in its type error when a date field holds something other than
// a string.
constexpr std::string_view kDateExpected = "an RFC 3339 formatted date and time string";

// Record timestamps and version history dates alike are written here, so they share one form with
// the Z suffix, which `read_datetime` takes back through the RFC 3339 parser.
void write_datetime(json::Writer& w, const datetime::DateTime& t) {
    w.string(datetime::format_rfc3339(t, datetime::Suffix::Z));
}

// Writes one record as an object at the writer's current position; the layout is the writer's
// choice, so the compact and pretty forms cannot drift apart in content. The order of the
// statements is the order of the keys in the file. Absent optionals and empty lists leave out
// their key altogether, so the reader has to accept a record without them.
void write_memory(json::Writer& w, const Memory& m) {
    // Tests presence, not content: a value that is set but empty is still written as "", and so
    // stays distinct from an absent one after a reload.
    auto opt_str = [&](std::string_view k, const auto& v) {
        if (v) {
            w.key(k);
            w.string(*v);
        }
    };
    // An empty list writes no key, so after a reload it cannot be told from one that was never
    // set.
    auto str_list = [&](std::string_view k, const std::vector<std::string>& v) {
        if (v.empty()) return;
        w.key(k);
        w.begin_array();
        for (const auto& s : v) w.string(s);
        w.end_array();
    };
    w.begin_object();
    w.key("id");
    w.string(m.id);
    w.key("content");
    w.string(m.content);
    w.key("memory_type");
    w.string(memory_types::name_of(m.memory_type));
    opt_str("project", m.project);
    str_list("tags", m.tags);
    w.key("importance");
    w.u64(m.importance);
    // Presence decides here too: a stored 0 is written as 0, while an unset value has no key.
    if (m.ttl_days) {
        w.key("ttl_days");
        w.u64(*m.ttl_days);
    }
    w.key("created_at");
    write_datetime(w, m.created_at);
    w.key("updated_at");
    write_datetime(w, m.updated_at);
    w.key("last_accessed");
    write_datetime(w, m.last_accessed);
    opt_str("source", m.source);
    str_list("source_ids", m.source_ids);
    if (m.confidence) {
        w.key("confidence");
        w.f32(*m.confidence);
    }
    if (m.information_gain) {
        w.key("information_gain");
        w.f32(*m.information_gain);
    }
    w.key("resolution");
    w.string(m.resolution);
    if (m.luoshu_vector) {
        w.key("luoshu_vector");
        w.begin_array();
        for (float c : *m.luoshu_vector) w.f32(c);
        w.end_array();
    }
    if (m.bagua_index) {
        w.key("bagua_index");
        w.u64(*m.bagua_index);
    }
    opt_str("bagua_category", m.bagua_category);
    opt_str("velquin_preview_gua", m.velquin_preview_gua);
    opt_str("velquin_preview_bagua", m.velquin_preview_bagua);
    opt_str("velquin_preview_version", m.velquin_preview_version);
    w.key("privacy_level");
    w.string(memory_types::name_of(m.privacy_level));
    opt_str("session_id", m.session_id);
    opt_str("user_id", m.user_id);
    opt_str("event_id", m.event_id);
    if (!m.entities.empty()) {
        w.key("entities");
        w.begin_array();
        for (const EventEntity& e : m.entities) {
            w.begin_object();
            w.key("name");
            w.string(e.name);
            w.key("kind");
            w.string(memory_types::name_of(e.kind));
            w.end_object();
        }
        w.end_array();
    }
    w.key("topological_depth");
    w.f32(m.topological_depth);
    w.key("version");
    w.u64(m.version);
    if (!m.version_history.empty()) {
        w.key("version_history");
        w.begin_array();
        for (const MemoryVersion& v : m.version_history) {
            w.begin_object();
            w.key("version");
            w.u64(v.version);
            w.key("content");
            w.string(v.content);
            w.key("updated_at");
            write_datetime(w, v.updated_at);
            w.key("reason");
            // Inside a version entry an absent reason is written as null with its key kept, unlike
            // the record's own optionals, which drop the key.
            if (v.reason)
                w.string(*v.reason);
            else
                w.null();
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

// Fails in two ways: a value that is not a string gives a type error, and a string the parser
// refuses gives the parser's own message with the position of the value.
json::Result<datetime::DateTime> read_datetime(const json::Value& v) {
    const std::string* s = v.if_string();
    if (!s) return std::unexpected(json::invalid_type(v, kDateExpected));
    auto t = datetime::parse_rfc3339(*s);
    if (!t) return std::unexpected(json::custom(t.error(), v.pos()));
    return *t;
}

// Reads the vector whole or not at all: the first component that fails ends the read with its
// error, and no partly filled vector is returned.
json::Result<memory_types::LuoshuVector> read_vector(const json::Value& v) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(json::invalid_type(v, "an array of length 9"));
    // Checked before the loop because the loop indexes nine elements unconditionally; an array of
    // 8 or 10 is refused instead of being padded or cut.
    if (a->size() != 9) return std::unexpected(json::invalid_length(a->size(), "an array of length 9", v.pos()));
    memory_types::LuoshuVector out{};
    for (size_t i = 0; i < 9; ++i) {
        auto f = json::read_f32((*a)[i]);
        if (!f) return std::unexpected(f.error());
        out[i] = *f;
    }
    return out;
}

}  // namespace

// Appends to `out` without clearing it, which `compact_array` relies on to build the whole list in
// one string.
void memory_to_json_compact(std::string& out, const Memory& m) {
    json::Writer w(out, json::Layout::Compact);
    write_memory(w, m);
}

// Appends like the compact form. `indent_level` is the depth the object sits at; the indent before
// its opening brace is left to the caller, as `pretty_array` shows.
void memory_to_json_pretty(std::string& out, const Memory& m, int indent_level) {
    json::Writer w(out, json::Layout::Pretty, indent_level);
    write_memory(w, m);
}

json::Result<EventEntity> event_entity_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 2> kFields = {"name", "kind"};
    EventEntity e;
    // Bit i of the mask marks `kFields[i]` as required: 0b01 demands the name, while an entity
    // without a kind keeps the default of `EventEntity`. `json::assign` stores a value that was
    // read, or hands back its error, which ends the read.
    auto err = json::read_fields(v, "struct EventEntity", kFields, 0b01, [&](size_t i, const json::Value& val) {
        if (i == 0) return json::assign(json::read_string(val), e.name);
        return json::assign(json::read_enum<memory_types::EntityKind>(val, memory_types::kEntityKindNames), e.kind);
    });
    if (err) return std::unexpected(std::move(*err));
    return e;
}

// The position of a name in `kFields` is the index the switch below receives, so the table, the
// cases and the mask must change together.
json::Result<MemoryVersion> memory_version_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 4> kFields = {"version", "content", "updated_at", "reason"};
    MemoryVersion out;
    // 0b0111 sets bits 0 to 2, so version, content and updated_at are required, and reason (bit 3)
    // may be missing.
    auto err = json::read_fields(v, "struct MemoryVersion", kFields, 0b0111,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_u32(val), out.version);
                                         case 1: return json::assign(json::read_string(val), out.content);
                                         case 2: return json::assign(read_datetime(val), out.updated_at);
                                         default: return json::assign(json::read_opt_string(val), out.reason);
                                     }
                                 });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Builds a record from a parsed object by sending each known key to the reader for its type.
// Fields missing from the input keep the defaults of `Memory`, and `kRequired` decides which may
// be missing. The first error ends the read and the half-filled record is dropped.
json::Result<Memory> memory_from_json(const json::Value& v) {
    using json::assign;
    using json::read_opt;
    using json::read_opt_string;
    using json::read_string;
    Memory m;
    auto err = json::read_fields(
        v, "struct Memory", kMemoryFields, kRequired, [&](size_t idx, const json::Value& val) -> std::optional<json::Error> {
            // The index is a position in `kMemoryFields` cast straight to `Field`, so the enum and
            // the name table must keep the same order; a shift in one of them would store values
            // in the wrong members.
            switch (static_cast<Field>(idx)) {
                case F_id: return assign(read_string(val), m.id);
                case F_content: return assign(read_string(val), m.content);
                case F_memory_type:
                    return assign(json::read_enum<memory_types::MemoryType>(val, memory_types::kMemoryTypeNames),
                                  m.memory_type);
                case F_project: return assign(read_opt_string(val), m.project);
                case F_tags: return assign(json::read_string_list(val), m.tags);
                case F_importance: return assign(json::read_u8(val), m.importance);
                case F_ttl_days: return assign(read_opt<uint32_t>(val, json::read_u32), m.ttl_days);
                case F_created_at: return assign(read_datetime(val), m.created_at);
                case F_updated_at: return assign(read_datetime(val), m.updated_at);
                case F_last_accessed: return assign(read_datetime(val), m.last_accessed);
                case F_source: return assign(read_opt_string(val), m.source);
                case F_source_ids: return assign(json::read_string_list(val), m.source_ids);
                case F_confidence: return assign(read_opt<float>(val, json::read_f32), m.confidence);
                case F_information_gain: return assign(read_opt<float>(val, json::read_f32), m.information_gain);
                case F_resolution: return assign(read_string(val), m.resolution);
                case F_luoshu_vector:
                    return assign(read_opt<memory_types::LuoshuVector>(val, read_vector), m.luoshu_vector);
                case F_bagua_index: return assign(read_opt<uint8_t>(val, json::read_u8), m.bagua_index);
                case F_bagua_category: return assign(read_opt_string(val), m.bagua_category);
                case F_velquin_preview_gua: return assign(read_opt_string(val), m.velquin_preview_gua);
                case F_velquin_preview_bagua: return assign(read_opt_string(val), m.velquin_preview_bagua);
                case F_velquin_preview_version: return assign(read_opt_string(val), m.velquin_preview_version);
                case F_privacy_level:
                    return assign(json::read_enum<memory_types::PrivacyLevel>(val, memory_types::kPrivacyLevelNames),
                                  m.privacy_level);
                case F_session_id: return assign(read_opt_string(val), m.session_id);
                case F_user_id: return assign(read_opt_string(val), m.user_id);
                case F_event_id: return assign(read_opt_string(val), m.event_id);
                // Nested lists reuse the single-element readers above, so one bad entity or
                // version entry fails the whole record.
                case F_entities: return assign(json::read_list<EventEntity>(val, event_entity_from_json), m.entities);
                case F_topological_depth: return assign(json::read_f32(val), m.topological_depth);
                case F_version: return assign(json::read_u32(val), m.version);
                case F_version_history:
                    return assign(json::read_list<MemoryVersion>(val, memory_version_from_json), m.version_history);
            }
            // An index without a case stores nothing and counts as no error. A field added to the
            // table therefore needs its own case, or its value is dropped without notice.
            return std::nullopt;
        });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

// For text that holds exactly one record. Syntax errors from the parse and field errors from the
// conversion come back through the same result, unchanged.
json::Result<Memory> memory_from_json_text(std::string_view text) {
    auto v = json::parse(text, kRecordParse);
    if (!v) return std::unexpected(v.error());
    return memory_from_json(*v);
}

// Returns the bare object with no line break after it, and writes the `deleted` flag as it is
// held, whether true or false.
std::string tombstone_json(const JournalTombstone& t) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(t.id);
    w.key("deleted");
    w.boolean(t.deleted);
    w.end_object();
    return out;
}

// Accepts two shapes: an object with both keys, or a two-element array read by position, so ["a1",
// true] gives the same tombstone as {"id": "a1", "deleted": true}. The flag is returned as read; a
// tombstone with `deleted` false is no error here.
json::Result<JournalTombstone> tombstone_from_json(const json::Value& v) {
    JournalTombstone t;
    if (const json::Array* a = v.if_array()) {
        if (a->size() != 2)
            return std::unexpected(json::invalid_length(a->size(), "struct JournalTombstone with 2 elements", v.pos()));
        if (auto err = json::assign(json::read_string((*a)[0]), t.id)) return std::unexpected(std::move(*err));
        if (auto err = json::assign(json::read_bool((*a)[1]), t.deleted)) return std::unexpected(std::move(*err));
        return t;
    }
    static constexpr std::array<std::string_view, 2> kFields = {"id", "deleted"};
    // 0b11 makes both keys required, matching the exact length asked of the array shape.
    auto err = json::read_fields(v, "struct JournalTombstone", kFields, 0b11, [&](size_t i, const json::Value& val) {
        if (i == 0) return json::assign(json::read_string(val), t.id);
        return json::assign(json::read_bool(val), t.deleted);
    });
    if (err) return std::unexpected(std::move(*err));
    return t;
}

namespace {

// Records of a snapshot read in parallel, one record at a time: the DOM of
// a whole large file costs several times the file in memory, and most of
// the load's time. The writer's usual records are read straight into their
// `Memory`; any other goes through its own DOM. Nullopt when any record does
// not read; the whole text is then read as one value, which yields the same
// records or the error with its position in the file.
//
// Shared records are made batch by batch: a batch's records are allocated
// back to back once its DOMs are gone (recall walks every record, and
// records spread over more memory make that walk slower), and no list of
// plain records the size of the store is ever held beside the shared ones.
template <class List>
std::optional<List> memories_by_record(std::string_view text) {
    step_timing::StepTimer steps("load");
    // Each entry is the text of one record, which lets threads parse them independently. Text that
    // cannot be split this way is left to the caller's whole-text read.
    auto records = json::split_object_array(text);
    if (!records) return std::nullopt;
    steps.step("split");
    json::ParseOptions element = kRecordParse;
    // With 128 levels for a whole file, a record gets 127 here, so this path and the whole-text
    // parse accept the same nesting depth.
    element.max_depth = kRecordParse.max_depth - 1;  // the array itself is one level
    // Sized up front so that each thread fills its own slots by index: no lock is needed, and the
    // records keep the order of the file.
    List out(records->size());
    // Only a hint to stop early, which is why relaxed order is enough: no other data is published
    // through it.
    std::atomic<bool> failed{false};
    constexpr size_t kMinRecordsPerThread = 2048;
    constexpr size_t kBatch = 256;
    parallel::for_ranges(records->size(), kMinRecordsPerThread, 8, [&](size_t begin, size_t end) {
        std::vector<Memory> batch;
        batch.reserve(std::min(kBatch, end - begin));
        // The step reads `batch.size()` after the body, so the batch must be cleared at the top of
        // the loop and not at its end, where the step would become 0. Each pass adds one entry per
        // record or returns, so a range of 600 records starts batches at 0, 256 and 512, the last
        // holding 88.
        for (size_t at = begin; at < end && !failed.load(std::memory_order_relaxed); at += batch.size()) {
            batch.clear();
            const size_t stop = std::min(end, at + kBatch);
            for (size_t i = at; i < stop; ++i) {
                // An empty result only means the record is not in the plain form; the general
                // parse below decides whether it is readable.
                if (std::optional<Memory> plain = read_plain_record((*records)[i])) {
                    batch.push_back(std::move(*plain));
                    continue;
                }
                auto v = json::parse((*records)[i], element);
                auto m = v ? memory_from_json(*v) : json::Result<Memory>(std::unexpected(v.error()));
                if (!m) {
                    // The error itself is dropped, since its position would be relative to this
                    // record and not to the file. Slots left unfilled do no harm because the whole
                    // list is discarded below, and other threads stop at their next batch.
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                batch.push_back(std::move(*m));
            }
            // Runs after the parsing loop so that no DOM allocations fall between the shared
            // records. `&out` is never read; its type alone picks the `as_element` overload that
            // moves the record or wraps it in a shared pointer.
            for (size_t i = 0; i < batch.size(); ++i) out[at + i] = as_element(batch[i], &out);
        }
    });
    if (failed.load()) return std::nullopt;
    steps.step("records");
    return out;
}

}  // namespace

// Blank text, such as an empty file, is an empty list and not a parse error. Otherwise the
// record-by-record read is tried first, and the single parse of the whole text has the final say
// on what is an error.
json::Result<std::vector<Memory>> memories_from_json_array_text(std::string_view text) {
    std::vector<Memory> out;
    if (qvz::text::is_blank(text)) return out;
    if (auto fast = memories_by_record<std::vector<Memory>>(text)) return std::move(*fast);
    auto v = json::parse(text, kRecordParse);
    if (!v) return std::unexpected(v.error());
    return json::read_list<Memory>(*v, memory_from_json);
}

// When the fast read gives up, the plain reader takes over, so both forms accept the same files
// and report the same errors; its records are then moved into shared ones.
json::Result<MemoryList> shared_memories_from_json_array_text(std::string_view text) {
    if (qvz::text::is_blank(text)) return MemoryList{};
    if (auto fast = memories_by_record<MemoryList>(text)) return std::move(*fast);
    auto plain = memories_from_json_array_text(text);
    if (!plain) return std::unexpected(plain.error());
    return share_records(std::move(*plain));
}

namespace {

template <class List>
std::string compact_array(const List& list) {
    std::string out;
    // 512 bytes per record is an estimate to save reallocations, not a limit; the 2 covers the
    // brackets. Three records reserve 1538 bytes, and longer ones simply grow the string.
    out.reserve(list.size() * 512 + 2);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        // `record_of` lets one template serve both list types. For a `MemoryList` it dereferences
        // the pointer, so the list must hold no null entries.
        memory_to_json_compact(out, record_of(list[i]));
    }
    out += ']';
    return out;
}

template <class List>
std::string pretty_array(const List& list) {
    // Without this case an empty list would come out as brackets around a blank line.
    if (list.empty()) return "[]";
    std::string out;
    out.reserve(list.size() * 768 + 4);
    out += "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ",\n";
        // The record's first line is indented here by two spaces; passing level 1 makes the writer
        // indent the lines after it to match.
        out += "  ";
        memory_to_json_pretty(out, record_of(list[i]), 1);
    }
    out += "\n]";
    return out;
}

}  // namespace

std::string memories_to_json_array(const std::vector<Memory>& list) { return compact_array(list); }
std::string memories_to_pretty_json(const std::vector<Memory>& list) { return pretty_array(list); }
std::string memories_to_json_array(const MemoryList& list) { return compact_array(list); }
std::string memories_to_pretty_json(const MemoryList& list) { return pretty_array(list); }

// Consumes the list: each record is moved, not copied, into its own shared, constant record, at
// the same index.
MemoryList share_records(std::vector<Memory>&& list) {
    MemoryList out(list.size());
    // The records of a range are allocated back to back by one thread:
    // recall walks every record, and records spread over more memory make
    // that walk slower.
    constexpr size_t kMinRecordsPerThread = 8192;
    parallel::for_ranges(list.size(), kMinRecordsPerThread, 8, [&](size_t begin, size_t end) {
        // Each index belongs to one range, so threads touch separate elements of both lists and
        // need no lock.
        for (size_t i = begin; i < end; ++i) out[i] = std::make_shared<const Memory>(std::move(list[i]));
    });
    // The elements are only moved-from shells by now; clearing leaves the caller an empty list
    // instead of hollow records.
    list.clear();
    return out;
}

}  // namespace qvz::persistence_json
