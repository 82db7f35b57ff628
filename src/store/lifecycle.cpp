/*
 * Turns the lifecycle table into pretty JSON and reads it back, from text or from its file in the
 * data folder. Reading runs down in steps, from table to entries to entry to readers, and the
 * first error in any step is passed up and refuses the whole table. Tables and entries may be
 * objects or arrays; in an array the position picks the field. Missing fields keep their defaults,
 * and load_table turns any failure into an empty table.
 */
#include "store/lifecycle.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "base/text.hpp"

namespace qvz::lifecycle {

namespace fs = std::filesystem;

// Indexes by the enum value, so the names must be in enum order; read_entry_field looks states up
// in the same array.
std::string_view name_of(LifecycleState s) { return kLifecycleStateNames[static_cast<size_t>(s)]; }

std::string table_to_json(const LifecycleTable& table) {
    std::string out;
    json::Writer w(out, json::Layout::Pretty);
    w.begin_object();
    w.key("version");
    w.u64(table.version);
    w.key("entries");
    w.begin_object();
    for (const auto& [id, e] : table.entries) {
        w.key(id);
        w.begin_object();
        w.key("state");
        w.string(name_of(e.state));
        w.key("superseded_by");
        // The key is written even without a successor, as null, which read_entry_field turns back
        // into an absent value.
        if (e.superseded_by)
            w.string(*e.superseded_by);
        else
            w.null();
        w.key("last_hit_at_ms");
        w.u64(e.last_hit_at_ms);
        w.key("hit_count");
        w.u64(e.hit_count);
        w.key("updated_at_ms");
        w.u64(e.updated_at_ms);
        // Only when any: an entry nobody with a user read is written as
        // before.
        if (!e.readers.empty()) {
            w.key("readers");
            w.begin_object();
            for (const auto& [reader, hits] : e.readers) {
                w.key(reader);
                w.begin_object();
                w.key("hit_count");
                w.u64(hits.hit_count);
                w.key("last_hit_at_ms");
                w.u64(hits.last_hit_at_ms);
                w.end_object();
            }
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return out;
}

namespace {

// Stands for the array form of an entry, which has no place for readers. Its length is the limit
// checked in entry_from_json.
constexpr std::array<std::string_view, 5> kEntryFields = {"state", "superseded_by", "last_hit_at_ms", "hit_count",
                                                          "updated_at_ms"};
// The first five must stay in the order of the array form, since both forms pass their index to
// read_entry_field; readers comes last, as index 5.
constexpr std::array<std::string_view, 6> kEntryObjectFields = {"state",     "superseded_by", "last_hit_at_ms",
                                                                "hit_count", "updated_at_ms", "readers"};
constexpr std::array<std::string_view, 2> kReaderFields = {"hit_count", "last_hit_at_ms"};

// Fills the entry as it goes, so an error can leave some readers in it; entry_from_json then drops
// that entry.
json::Result<void> read_readers(LifecycleEntry& e, const json::Value& v) {
    const json::Object* obj = v.if_object();
    if (!obj) return std::unexpected(json::invalid_type(v, "a map"));
    for (const json::Member& m : *obj) {
        ReaderHits hits;
        // No key is required: a reader given as {"hit_count": 3} keeps the default time of its
        // last hit. Index 0 is hit_count, as ordered in kReaderFields.
        auto err = json::read_fields(m.value, "struct ReaderHits", kReaderFields, 0,
                                     [&](size_t i, const json::Value& fv) -> std::optional<json::Error> {
                                         return json::assign(json::read_u64(fv),
                                                             i == 0 ? hits.hit_count : hits.last_hit_at_ms);
                                     });
        if (err) return std::unexpected(*err);
        e.readers.insert_or_assign(m.key, hits);
    }
    return {};
}
constexpr std::array<std::string_view, 2> kTableFields = {"version", "entries"};

// Shared by both forms of an entry. The index is 0 for the state, 1 for superseded_by, 2 to 4 for
// the three numbers and 5 for readers; 5 is reached from the object form alone.
json::Result<void> read_entry_field(LifecycleEntry& e, size_t index, const json::Value& v) {
    switch (index) {
        case 5: return read_readers(e, v);
        case 0: {
            auto s = json::read_enum<LifecycleState>(v, kLifecycleStateNames);
            if (!s) return std::unexpected(s.error());
            e.state = *s;
            return {};
        }
        case 1: {
            if (v.is_null()) {
                e.superseded_by.reset();
                return {};
            }
            auto s = json::read_string(v);
            if (!s) return std::unexpected(s.error());
            e.superseded_by = std::move(*s);
            return {};
        }
        // The number is read once and stored by index; an index without a line here would be read
        // and then lost.
        default: {
            auto n = json::read_u64(v);
            if (!n) return std::unexpected(n.error());
            if (index == 2) e.last_hit_at_ms = *n;
            if (index == 3) e.hit_count = *n;
            if (index == 4) e.updated_at_ms = *n;
            return {};
        }
    }
}

json::Result<LifecycleEntry> entry_from_json(const json::Value& v) {
    LifecycleEntry e;
    if (const json::Array* arr = v.if_array()) {
        if (arr->size() > kEntryFields.size())
            return std::unexpected(json::invalid_length(arr->size(), "struct LifecycleEntry with 5 elements", v.pos()));
        // A short array is accepted: two elements set the state and superseded_by, and the other
        // fields keep their defaults. An empty array gives a default entry.
        for (size_t i = 0; i < arr->size(); ++i)
            if (auto r = read_entry_field(e, i, (*arr)[i]); !r) return std::unexpected(r.error());
        return e;
    }
    // Every field has a default, so none is required.
    auto err = json::read_fields(v, "struct LifecycleEntry", kEntryObjectFields, 0,
                                 [&](size_t index, const json::Value& fv) -> std::optional<json::Error> {
                                     if (auto r = read_entry_field(e, index, fv); !r) return r.error();
                                     return std::nullopt;
                                 });
    if (err) return std::unexpected(*err);
    return e;
}

json::Result<void> read_entries(LifecycleTable& t, const json::Value& v) {
    const json::Object* obj = v.if_object();
    if (!obj) return std::unexpected(json::invalid_type(v, "a map"));
    for (const json::Member& m : *obj) {
        auto e = entry_from_json(m.value);
        if (!e) return std::unexpected(e.error());
        // Stored only after the entry was read in full, so no half-read entry gets into the table.
        t.entries.insert_or_assign(m.key, std::move(*e));
    }
    return {};
}

// Index 0 is the version, and the other one, 1, the entries. The version is stored as read and
// does not change how the entries are read.
json::Result<void> read_table_field(LifecycleTable& t, size_t index, const json::Value& v) {
    if (index == 0) {
        auto n = json::read_u32(v);
        if (!n) return std::unexpected(n.error());
        t.version = *n;
        return {};
    }
    return read_entries(t, v);
}

}  // namespace

json::Result<LifecycleTable> table_from_json_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    LifecycleTable t;
    // The array form is the version followed by the map of entries: [2] sets the version alone and
    // leaves the entries empty, while three elements are refused.
    if (const json::Array* arr = v->if_array()) {
        if (arr->size() > kTableFields.size())
            return std::unexpected(json::invalid_length(arr->size(), "struct LifecycleTable with 2 elements", v->pos()));
        for (size_t i = 0; i < arr->size(); ++i)
            if (auto r = read_table_field(t, i, (*arr)[i]); !r) return std::unexpected(r.error());
        return t;
    }
    auto err = json::read_fields(*v, "struct LifecycleTable", kTableFields, 0,
                                 [&](size_t index, const json::Value& fv) -> std::optional<json::Error> {
                                     if (auto r = read_table_field(t, index, fv); !r) return r.error();
                                     return std::nullopt;
                                 });
    if (err) return std::unexpected(*err);
    return t;
}

// Never reports a failure: a file that is missing, blank, not UTF-8 or refused by the parser gives
// the same default table, so the caller cannot tell a first start from a damaged file.
LifecycleTable load_table(const fs::path& data_dir) {
    auto text = platform::read_file(data_dir / kFileName, platform::FileKind::Regular);
    // The test for a missing text comes first because the others dereference it. Before "::" the
    // lookup passes over the local variable text and finds the namespace.
    if (!text || !text::is_valid_utf8(*text) || text::is_blank(*text)) return LifecycleTable{};
    auto table = table_from_json_text(*text);
    if (!table) return LifecycleTable{};
    // The move is spelled out because *table is not a plain local name; without it the whole table
    // would be copied.
    return std::move(*table);
}

}  // namespace qvz::lifecycle
