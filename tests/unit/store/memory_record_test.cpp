// The memory record's JSON encoding and the operations on single records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/memory_types.hpp"
#include "store/persistence/json.hpp"
#include "store/persistence/record_text.hpp"
#include "test_support.hpp"

namespace memory_record_test {

using namespace qvz;
using memory_types::Memory;
using persistence_json::memory_from_json_text;
using persistence_json::memory_to_json_compact;

namespace {

// The parse result is dereferenced unchecked, so the text must be a well-formed RFC 3339 time.
datetime::DateTime at(const char* text) { return *datetime::parse_rfc3339(text); }

// Sets what a record needs and leaves the rest to Memory's defaults. The three times carry no,
// three and six fraction digits, so one written record shows three lengths of fraction.
Memory minimal() {
    Memory m;
    m.id = "m1";
    m.content = "hello";
    m.importance = 5;
    m.created_at = at("2024-05-01T10:00:00Z");
    m.updated_at = at("2024-05-01T10:00:00.123Z");
    m.last_accessed = at("2024-05-01T10:00:00.000001Z");
    return m;
}

// Builds on minimal() and moves further fields off their defaults, so that a field dropped by a
// writer or reader shows up as an inequality after a round trip.
Memory full() {
    Memory m = minimal();
    m.memory_type = memory_types::MemoryType::CodeContext;
    m.project = "proj";
    m.tags = {"a", "b"};
    m.ttl_days = 7;
    m.source = "agent";
    m.source_ids = {"s1"};
    m.confidence = 0.9f;
    m.information_gain = 0.25f;
    m.resolution = "summary";
    // Nine values, the only length the reader accepts. Apart from 0.5 none has an exact binary
    // form, so equality after a round trip needs enough digits in the text.
    m.luoshu_vector = memory_types::LuoshuVector{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    m.bagua_index = 3;
    m.bagua_category = "变动触发";
    m.velquin_preview_gua = "乾";
    m.velquin_preview_bagua = "乾";
    m.velquin_preview_version = "v1";
    m.privacy_level = memory_types::PrivacyLevel::Session;
    m.session_id = "sess";
    m.user_id = "u";
    m.event_id = "ev";
    m.entities = {{"小美", memory_types::EntityKind::Person}};
    m.topological_depth = 0.75f;
    m.version = 2;
    // The entry describes version 1 because the record itself is at version 2. Its reason is left
    // unset on purpose: the round-trip test looks for how that is written.
    m.version_history = {{1, "old", at("2024-04-01T00:00:00Z"), std::nullopt}};
    return m;
}

// The writer fills a string passed to it; returning that string lets the tests use the text inside
// a single expression.
std::string compact(const Memory& m) {
    std::string out;
    memory_to_json_compact(out, m);
    return out;
}

}  // namespace

// Unset optional fields and empty lists get no key at all, while resolution, privacy level, depth
// and version are written even at their defaults. Comparing the whole text pins the key order as
// well as the values.
TEST(MemoryRecord, MinimalRecordWritesElevenKeysInOrder) {
    EXPECT_EQ(compact(minimal()),
              R"({"id":"m1","content":"hello","memory_type":"fact","importance":5,)"
              R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00.123Z",)"
              R"("last_accessed":"2024-05-01T10:00:00.000001Z","resolution":"detailed",)"
              R"("privacy_level":"user","topological_depth":0.5,"version":1})");
    // Reading the text back must give the same record, so leaving the unset fields out loses
    // nothing.
    auto back = memory_from_json_text(compact(minimal()));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, minimal());
}

// One reader serves both layouts. Each text is read back and compared with the source record, then
// a few searches pin details that a round trip alone would not notice.
TEST(MemoryRecord, FullRecordRoundTripsInBothLayouts) {
    const Memory m = full();
    std::string pretty;
    persistence_json::memory_to_json_pretty(pretty, m, 0);
    for (const std::string& text : {compact(m), pretty}) {
        auto back = memory_from_json_text(text);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, m);
    }
    // At nesting level 0 the members are indented by two spaces, one to a line.
    EXPECT_NE(pretty.find("\n  \"id\": \"m1\",\n"), std::string::npos);
    // A history entry writes its missing reason as null, unlike the record's own unset fields,
    // which are left out.
    EXPECT_NE(compact(m).find(R"("reason":null)"), std::string::npos);
    EXPECT_NE(compact(m).find("小美"), std::string::npos);  // raw UTF-8, not escaped
}

// The record keeps small fields in the bytes each time's alignment leaves
// free: writing a time, directly or through a reference as the readers and
// the writers do, must leave its neighbours as they were.
TEST(MemoryRecord, WritingATimeLeavesTheFieldsBesideItAlone) {
    const Memory m = full();
    // Nine fraction digits and a different year make each assignment change both the seconds and
    // the fraction of the old time.
    const datetime::DateTime later = at("2030-01-02T03:04:05.999999999Z");
    auto write_through = [](datetime::DateTime& slot, const datetime::DateTime& t) { slot = t; };
    Memory direct = m;
    direct.created_at = later;
    direct.updated_at = later;
    direct.last_accessed = later;
    Memory by_ref = m;
    write_through(by_ref.created_at, later);
    write_through(by_ref.updated_at, later);
    write_through(by_ref.last_accessed, later);
    // Both times already equal `later`, so the swap changes no value. It still writes through two
    // references by way of a temporary, which is one more path that must not touch the neighbours.
    std::swap(by_ref.created_at, by_ref.updated_at);
    for (const Memory* w : {&direct, &by_ref}) {
        // `expected` gets its times by assignment too, so it could be damaged in the same way as
        // the records under test. The comparisons with literal values below do not depend on it
        // and would still fail.
        Memory expected = m;
        expected.created_at = expected.updated_at = expected.last_accessed = later;
        EXPECT_EQ(*w, expected);
        EXPECT_EQ(w->version, 2u);
        EXPECT_EQ(w->topological_depth, 0.75f);
        EXPECT_EQ(w->bagua_index, 3);
        EXPECT_EQ(w->memory_type, memory_types::MemoryType::CodeContext);
        EXPECT_EQ(w->importance, 5);
        EXPECT_EQ(compact(*w), compact(expected));
    }
}

// The rarely-set texts of a record: absent, empty and set each survive a
// load and a save byte for byte (an empty text is written, an absent one
// is not).
TEST(MemoryRecord, RarelySetTextsSurviveLoadAndSaveByteForByte) {
    using Field = OptionalText Memory::*;
    // Pointers to members let one loop body serve all eight fields. A new field of this kind is
    // covered by adding it here.
    const Field fields[] = {&Memory::source, &Memory::bagua_category, &Memory::velquin_preview_gua,
                            &Memory::velquin_preview_bagua, &Memory::velquin_preview_version,
                            &Memory::session_id, &Memory::user_id, &Memory::event_id};
    // The three states are absent, present but empty, and a text whose quotes need escaping and
    // whose first character is not ASCII.
    const std::optional<std::string> values[] = {std::nullopt, std::string(), std::string("值 with \"quote\"")};
    // Eight fields, three values and two layouts give 48 round trips. The neighbour index wraps
    // round, so for the last field, event_id, the neighbour is the first one, source.
    for (size_t f = 0; f < std::size(fields); ++f) {
        for (const auto& value : values) {
            Memory m = minimal();
            m.*fields[f] = value;
            // A neighbour set differently, so that one field cannot pass for another.
            m.*fields[(f + 1) % std::size(fields)] = std::string("n");
            std::string pretty;
            persistence_json::memory_to_json_pretty(pretty, m, 0);
            for (const std::string& text : {compact(m), pretty}) {
                auto back = memory_from_json_text(text);
                ASSERT_TRUE(back) << back.error().to_string();
                EXPECT_EQ((*back).*fields[f], value) << text;
                EXPECT_EQ(*back, m);
                std::string again;
                // The reread record is saved in the layout it came from, since only then can the
                // two texts be compared byte for byte.
                if (text == pretty)
                    persistence_json::memory_to_json_pretty(again, *back, 0);
                else
                    again = compact(*back);
                EXPECT_EQ(again, text);
            }
        }
    }
    // The resolution is always written; the usual one is held as nothing,
    // and an empty one must not turn into it.
    for (const char* resolution : {"detailed", "", "summary"}) {
        Memory m = minimal();
        m.resolution = resolution;
        const std::string text = compact(m);
        // The key is searched for together with its value and closing quote, so the empty
        // resolution must appear as an empty string and cannot match the start of a longer one.
        EXPECT_NE(text.find(std::string(R"("resolution":")") + resolution + "\""), std::string::npos) << text;
        auto back = memory_from_json_text(text);
        ASSERT_TRUE(back) << back.error().to_string();
        // view() has to give back "detailed" even though nothing is held for it, and an empty text
        // for the empty resolution. Mixing up these two states would fail here or in the save
        // below.
        EXPECT_EQ(back->resolution.view(), resolution);
        EXPECT_EQ(compact(*back), text);
    }
}

// Four members are missing and get their defaults: resolution, privacy level, depth and version.
// An explicit null for project or luoshu_vector reads as unset. The unknown key "extra" is skipped
// with its nested value, even though it appears twice.
TEST(MemoryRecord, DefaultsFillAbsentKeys) {
    auto m = memory_from_json_text(
        R"({"id":"a","content":"c","memory_type":"fact","importance":1,"created_at":"2024-01-01T00:00:00Z",)"
        R"("updated_at":"2024-01-01T00:00:00Z","last_accessed":"2024-01-01T00:00:00Z","project":null,)"
        R"("luoshu_vector":null,"extra":{"nested":[1,2,{"x":null}]},"extra":1})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->resolution, "detailed");
    EXPECT_EQ(m->privacy_level, memory_types::PrivacyLevel::User);
    EXPECT_EQ(m->topological_depth, 0.5f);
    EXPECT_EQ(m->version, 1u);
    EXPECT_FALSE(m->project);
    EXPECT_FALSE(m->luoshu_vector);
    EXPECT_TRUE(m->tags.empty());
}

// Each case spoils one otherwise plausible record and names the start of the message it must give.
// `base` holds the valid members without braces, so a case can append a member before closing the
// object.
TEST(MemoryRecord, ReaderErrors) {
    const std::string times =
        R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","last_accessed":"2024-01-01T00:00:00Z")";
    const std::string base = R"("id":"a","content":"c","memory_type":"fact","importance":1,)" + times;
    struct Case {
        std::string json;
        std::string error_starts_with;
    };
    // The first record lacks both content and created_at, and the message names content. Null is
    // refused for tags, resolution, depth, version and privacy level, although the test above
    // accepts it for project. A vector of the wrong length is reported with its real length, 3 or
    // 10.
    const Case cases[] = {
        {R"({"id":"a","memory_type":"fact","importance":1,"updated_at":"2024-01-01T00:00:00Z","last_accessed":"2024-01-01T00:00:00Z"})",
         "missing field `content`"},
        {"{" + base + R"(,"id":"b"})", "duplicate field `id`"},
        {"{" + base + R"(,"tags":null})", "invalid type: null, expected a sequence"},
        {R"({"id":"a","content":"c","memory_type":"Fact","importance":1,)" + times + "}",
         "unknown variant `Fact`, expected one of `fact`, `preference`, `decision`, `code_context`, "
         "`conversation`, `experience`, `synthesis`"},
        {"{" + base + R"(,"luoshu_vector":[1,2,3]})", "invalid length 3, expected an array of length 9"},
        {"{" + base + R"(,"luoshu_vector":[1,2,3,4,5,6,7,8,9,10]})", "invalid length 10, expected an array of length 9"},
        {R"({"id":"a","content":"c","memory_type":"fact","importance":300,)" + times + "}", "invalid value: integer `300`"},
        {R"({"id":"a","content":"c","memory_type":"fact","importance":-1,)" + times + "}", "invalid value: integer `-1`"},
        {R"({"id":"a","content":"c","memory_type":"fact","importance":5.5,)" + times + "}", "invalid type: floating point"},
        {"{" + base + R"(,"resolution":null})", "invalid type: null, expected a string"},
        {"{" + base + R"(,"topological_depth":null})", "invalid type: null"},
        {"{" + base + R"(,"version":null})", "invalid type: null"},
        {"{" + base + R"(,"privacy_level":null})", "invalid type: null"},
        {R"({"id":"a","content":"c","memory_type":"fact","importance":1,"created_at":"yesterday",)"
         R"("updated_at":"2024-01-01T00:00:00Z","last_accessed":"2024-01-01T00:00:00Z"})",
         "input contains invalid characters"},
        {"[1,2]", "invalid type: sequence, expected struct Memory"},
        {"{" + base + R"(,"version_history":[{"version":1,"content":"x"}]})", "missing field `updated_at`"},
        {"{" + base + R"(,"entities":[{"kind":"person"}]})", "missing field `name`"},
    };
    for (const Case& c : cases) {
        auto m = memory_from_json_text(c.json);
        ASSERT_FALSE(m) << c.json;
        // With a start position of 0, rfind can match only at the very beginning, so a result of 0
        // means that the message starts with the expected text.
        EXPECT_EQ(m.error().message.rfind(c.error_starts_with, 0), 0u)
            << "got: " << m.error().to_string() << "\nfor: " << c.json;
    }
}

// Snapshots large enough to be read record by record on several threads
// give exactly what reading the whole file as one value gives: the same
// records, or the same error at the same place in the file.
TEST(MemoryRecord, SnapshotReadMatchesWholeFileRead) {
    std::vector<Memory> list;
    // Every third record is a full one, so record sizes vary along the text. The contents hold
    // quotes, backslashes and closing brackets inside strings, which must not be taken for the end
    // of a record when the text is split.
    for (int i = 0; i < 4400; ++i) {
        Memory m = i % 3 ? minimal() : full();
        m.id = "m" + std::to_string(i);
        m.content = i % 2 ? "引号 \"}] 与 \\ 反斜杠 " + std::to_string(i) : "plain {text} " + std::to_string(i);
        list.push_back(std::move(m));
    }
    // From here to the end of the test, `compact` is this text and hides the helper function of
    // the same name.
    const std::string compact = persistence_json::memories_to_json_array(list);
    const std::string pretty = persistence_json::memories_to_pretty_json(list);
    // Large enough for the split into records to run in pieces as well.
    ASSERT_GT(compact.size(), size_t{1} << 20);
    // Breaks record `i` of the compact text by replacing its first `from`.
    auto broken = [&](int i, std::string_view from, std::string_view to) {
        std::string text = compact;
        // The id is searched for with its closing quote, so that record 10 is not confused with
        // records 100 or 1000. The search for `from` then starts at that record, which skips the
        // same text in earlier ones.
        const size_t at = text.find(from, text.find("{\"id\":\"m" + std::to_string(i) + "\""));
        return text.replace(at, from.size(), to);
    };
    // Most of the damage sits far into the list, so a reader working in pieces must still report
    // the right place. In the case with two faults, the whole-file parse stops at the control byte
    // near the end before a single field is read, so that later error must win over the bad
    // importance in record 10.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"compact", compact},
        {"pretty", pretty},
        {"bad field late", broken(4321, "\"importance\":5", "\"importance\":300")},
        {"bad field early, syntax error late", broken(10, "\"importance\":5", "\"importance\":300").replace(
                                                   compact.size() - 200, 1, "\x01")},
        {"repeated known key", broken(3000, "\"content\":", "\"id\":\"x\",\"content\":")},
        {"missing required field", broken(3900, "\"memory_type\":\"fact\",", "")},
        {"scalar element", broken(4000, "{\"id\":\"m4000\"", "7,{\"id\":\"m4000\"")},
        {"unknown keys repeated", broken(4100, "\"content\":", "\"zz\":1,\"zz\":2,\"content\":")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Duplicate keys are let through the parser, which leaves it to the record reader to
        // refuse a repeated known key and to pass over a repeated unknown one.
        auto whole = json::parse(c.text, json::ParseOptions{.max_depth = 128, .reject_duplicate_keys = false});
        // A syntax error is carried over as the expected result, so both stages of the whole-file
        // read end in one value to compare with.
        auto expected = whole ? json::read_list<Memory>(*whole, persistence_json::memory_from_json)
                              : json::Result<std::vector<Memory>>(std::unexpected(whole.error()));
        auto got = persistence_json::memories_from_json_array_text(c.text);
        // This must stop the test on a mismatch, because the branches below take the value or the
        // error out of both results.
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing both lists of 4400
            // records.
            EXPECT_TRUE(*got == *expected);
        } else {
            // The full error text is compared, not just the message, so a wrong position fails as
            // well.
            EXPECT_EQ(got.error().to_string(), expected.error().to_string());
        }
    }
}

// Times are written in UTC: 02:00 at offset +02:00 becomes 00:00:00Z. Fractions come out in groups
// of three digits, so .5 becomes .500 while nine digits stay as they are. A depth given as the
// integer 1 is written as 1.0.
TEST(MemoryRecord, NumbersAndTimes) {
    auto m = memory_from_json_text(
        R"({"id":"a","content":"tab\there","memory_type":"fact","importance":1,"topological_depth":1,)"
        R"("created_at":"2024-01-01T02:00:00+02:00","updated_at":"2024-01-01T00:00:00.5Z",)"
        R"("last_accessed":"2024-01-01T00:00:00.123456789Z"})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->topological_depth, 1.0f);
    const std::string out = compact(*m);
    EXPECT_NE(out.find(R"("created_at":"2024-01-01T00:00:00Z")"), std::string::npos);
    EXPECT_NE(out.find(R"("updated_at":"2024-01-01T00:00:00.500Z")"), std::string::npos);
    EXPECT_NE(out.find(R"("last_accessed":"2024-01-01T00:00:00.123456789Z")"), std::string::npos);
    EXPECT_NE(out.find(R"("content":"tab\there")"), std::string::npos);
    EXPECT_NE(out.find(R"("topological_depth":1.0)"), std::string::npos);
}

// The quick record reader against the generic one, record by record: where
// the quick one gives a record it is the generic reader's, field by field;
// what it leaves (odd escapes, unknown or repeated keys, odd numbers, bad
// records) is read by the generic reader as before.
TEST(MemoryRecord, QuickReaderGivesTheGenericRecordOrLeavesIt) {
    // Quick means that both readers accept the text and agree, Generic that only the generic
    // reader takes it, and Error that neither gives a record.
    enum class Want { Quick, Generic, Error };
    const std::string base = compact(minimal());
    // `text` with `key`'s value replaced by `value`, or the key added at the
    // end when the record lacks it.
    auto with = [](std::string text, const std::string& key, const std::string& value) {
        const std::string at = "\"" + key + "\":";
        const size_t k = text.find(at);
        // The new member goes in just before the last character, so the text must end with the
        // record's closing brace and have no whitespace after it.
        if (k == std::string::npos) {
            text.insert(text.size() - 1, "," + at + value);
            return text;
        }
        // Walks from the start of the value to its end. Brackets and commas inside strings are
        // ignored, and a backslash skips the character after it, so an escaped quote does not
        // close the string.
        size_t end = k + at.size();
        int depth = 0;
        bool in_string = false;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (in_string) {
                if (c == '\\') ++end;
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') in_string = true;
            else if (c == '[' || c == '{') ++depth;
            else if (c == ']' || c == '}') {
                // A closing bracket met at depth 0 belongs to the record itself and ends its last
                // value. At a greater depth it closes something opened inside the value, and the
                // scan goes on.
                if (depth-- == 0) break;
            } else if (c == ',' && depth == 0) break;
        }
        text.replace(k + at.size(), end - (k + at.size()), value);
        return text;
    };
    // Appends without looking for an existing key, so unlike `with` it can add several members at
    // once or repeat a key.
    auto add = [](std::string text, const std::string& members) {
        text.insert(text.size() - 1, "," + members);
        return text;
    };
    std::string pretty;
    persistence_json::memory_to_json_pretty(pretty, full(), 0);
    struct Case {
        const char* name;
        std::string text;
        Want want;
    };
    const std::vector<Case> cases = {
        {"full compact", compact(full()), Want::Quick},
        {"full pretty", pretty, Want::Quick},
        {"minimal, optional fields absent", base, Want::Quick},
        {"whitespace around", " \n\t" + base + "\r\n ", Want::Quick},
        {"common escapes", with(base, "content", R"("tab\tquote\"back\\slash\/ \b\f\n\r \u4e2d\u6587 \u0001 \u00e9")"),
         Want::Quick},
        {"surrogate pair", with(base, "content", R"("smile \ud83d\ude00")"), Want::Generic},
        {"lone surrogate", with(base, "content", R"("\ud83d")"), Want::Error},
        {"raw CJK and emoji", with(base, "content", "\"缓存服务 重启 QVZ-1042 😀 ｀全角｀\""), Want::Quick},
        {"empty texts and lists",
         add(with(base, "content", "\"\""),
             R"("project":"","tags":[],"source":"","source_ids":[],"entities":[],"version_history":[])"),
         Want::Quick},
        {"nulls for optional fields",
         add(base, R"("project":null,"ttl_days":null,"source":null,"confidence":null,"information_gain":null,"luoshu_vector":null,)"
              R"("bagua_index":null,"bagua_category":null,"session_id":null,"user_id":null,"event_id":null)"),
         Want::Quick},
        {"empty resolution", with(base, "resolution", "\"\""), Want::Quick},
        {"fields in another order",
         R"({"version":3,"last_accessed":"2024-05-01T10:00:00Z","content":"c","id":"x","importance":2,)"
         R"("memory_type":"decision","updated_at":"2024-05-01T10:00:00Z","created_at":"2024-05-01T10:00:00Z"})",
         Want::Quick},
        {"unknown key", with(base, "extra", R"({"deep":[1,2,{"x":null}]})"), Want::Generic},
        {"unknown key twice", add(base, R"("extra":1,"extra":2)"), Want::Generic},
        {"known key twice", with(base, "content", R"("a","content":"b")"), Want::Error},
        {"escaped key", std::string(base).replace(1, 4, R"("\u0069d")"), Want::Generic},
        {"integer as f32", with(base, "topological_depth", "1"), Want::Quick},
        {"exponent forms", with(base, "topological_depth", "2.5E-1"), Want::Quick},
        {"negative zero", with(base, "topological_depth", "-0.0"), Want::Quick},
        {"below the f32 range", with(base, "confidence", "1e-50"), Want::Quick},
        {"below the f64 range", with(base, "confidence", "1e-400"), Want::Generic},
        {"beyond the f32 range", with(base, "confidence", "3.4028235677973366e38"), Want::Quick},
        {"long integer as f32", with(base, "topological_depth", "123456789012345678901234"), Want::Generic},
        {"negative integer as f32", with(base, "topological_depth", "-2"), Want::Generic},
        {"negative zero integer as u8", with(base, "importance", "-0"), Want::Generic},
        {"fraction as u8", with(base, "importance", "5.0"), Want::Error},
        {"u8 overflow", with(base, "importance", "256"), Want::Error},
        {"u32 overflow", with(base, "version", "4294967296"), Want::Error},
        {"leading zero", with(base, "importance", "05"), Want::Error},
        {"eight-element vector", with(base, "luoshu_vector", "[1,2,3,4,5,6,7,8]"), Want::Error},
        {"nine-element vector", with(base, "luoshu_vector", "[1,2,3,4,5,6,7,8,0.5]"), Want::Quick},
        {"entity without kind", with(base, "entities", R"([{"name":"小美"}])"), Want::Quick},
        {"entity with an unknown key", with(base, "entities", R"([{"name":"a","kind":"place","x":1}])"), Want::Generic},
        {"entity without name", with(base, "entities", R"([{"kind":"place"}])"), Want::Error},
        {"history with and without reason",
         with(base, "version_history", R"([{"version":1,"content":"a","updated_at":"2024-01-01T00:00:00Z"},)"
                                 R"({"version":2,"content":"b","updated_at":"2024-01-01T00:00:00+08:00","reason":"r"}])"),
         Want::Quick},
        {"history without content", with(base, "version_history", R"([{"version":1,"updated_at":"2024-01-01T00:00:00Z"}])"),
         Want::Error},
        {"unknown memory type", with(base, "memory_type", "\"lore\""), Want::Error},
        {"bad date", with(base, "created_at", "\"2024-13-01T00:00:00Z\""), Want::Error},
        {"string for a number", with(base, "importance", "\"5\""), Want::Error},
        {"null for a required text", with(base, "content", "null"), Want::Error},
        {"missing required field", R"({"id":"x","content":"c","memory_type":"fact","importance":1})", Want::Error},
        {"control character in a string", with(base, "content", "\"a\tb\""), Want::Error},
        {"invalid UTF-8", with(base, "content", "\"a\xff\xfe b\""), Want::Error},
        {"cut short", base.substr(0, base.size() / 2), Want::Error},
        {"text after the record", base + " x", Want::Error},
        {"not an object", "[1]", Want::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto generic = memory_from_json_text(c.text);
        // The quick reader has no error to report: an empty result only says that the text is left
        // to the generic reader, whether the record is bad or merely unusual.
        const std::optional<Memory> quick = persistence_json::read_plain_record(c.text);
        switch (c.want) {
            case Want::Quick:
                ASSERT_TRUE(generic) << generic.error().to_string();
                ASSERT_TRUE(quick) << c.text;
                // Float comparison takes -0.0 and 0.0 as equal, so the written texts are compared
                // as well as the records.
                EXPECT_EQ(compact(*quick), compact(*generic));
                EXPECT_TRUE(*quick == *generic);
                break;
            case Want::Generic:
                ASSERT_TRUE(generic) << generic.error().to_string();
                EXPECT_FALSE(quick) << c.text;
                break;
            case Want::Error:
                EXPECT_FALSE(generic) << c.text;
                // A bad record accepted here would never reach the generic reader, and its error
                // would be lost.
                EXPECT_FALSE(quick) << c.text;
                break;
        }
    }
}

// Each call moves the current text into the history under its old version and then raises the
// version. Seven calls go from version 1 to 8 and file versions 1 to 7, of which the last five, 3
// to 7, remain. Version 7 held "text 5", and "text 6" is the current content.
TEST(MemoryOps, RecordContentVersionKeepsFiveEntries) {
    Memory m = minimal();
    for (int i = 0; i < 7; ++i) memory_types::record_content_version(m, "text " + std::to_string(i));
    EXPECT_EQ(m.version, 8u);
    ASSERT_EQ(m.version_history.size(), 5u);
    EXPECT_EQ(m.version_history.front().version, 3u);
    EXPECT_EQ(m.version_history.back().content, "text 5");
    EXPECT_FALSE(m.version_history.back().reason);
    EXPECT_EQ(m.content, "text 6");
}

// Letter case is ignored and the underscore in code_context may be missing, which is looser than
// the record reader above, where "Fact" is an error. Spaces are not trimmed: " fact" fails, and
// the message quotes it unchanged.
TEST(MemoryOps, ParseMemoryType) {
    using memory_types::MemoryType;
    EXPECT_EQ(memory_types::parse_memory_type("Code_Context"), MemoryType::CodeContext);
    EXPECT_EQ(memory_types::parse_memory_type("CODECONTEXT"), MemoryType::CodeContext);
    EXPECT_EQ(memory_types::parse_memory_type("Experience"), MemoryType::Experience);
    auto bad = memory_types::parse_memory_type(" fact");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "无效的记忆类型: ' fact'，有效值: [\"fact\", \"preference\", \"decision\", \"code_context\", "
              "\"conversation\", \"experience\", \"synthesis\"]");
    EXPECT_EQ(memory_types::parse_optional_privacy_level(std::string("GLOBAL")), memory_types::PrivacyLevel::Global);
    // An unknown privacy level gives no value instead of an error message.
    EXPECT_EQ(memory_types::parse_optional_privacy_level(std::string("team")), std::nullopt);
}

// Of the five elements two survive. The empty name, the missing name and the bare number are
// dropped without an error. Names are trimmed, kinds are matched regardless of case, and an
// unknown kind becomes Other. A null pointer gives an empty list.
TEST(MemoryOps, ParseEntities) {
    auto v = json::parse(R"([{"name":"  小美 ","kind":"PERSON"},{"name":""},{"kind":"place"},7,{"name":"x","kind":"??"}])");
    ASSERT_TRUE(v);
    auto e = memory_types::parse_entities(&*v);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], (memory_types::EventEntity{"小美", memory_types::EntityKind::Person}));
    EXPECT_EQ(e[1].kind, memory_types::EntityKind::Other);
    EXPECT_TRUE(memory_types::parse_entities(nullptr).empty());
}

// The limit is 200 characters of content, with the label not counted; exactly 200 stay whole and
// 201 are cut and marked with dots. Characters are counted, not bytes: each of the Chinese ones
// takes three bytes in UTF-8, so the cut text is 600 bytes long.
TEST(MemoryOps, SummaryLine) {
    Memory m = minimal();
    m.content = std::string(200, 'x');
    EXPECT_EQ(memory_types::memory_summary_line(m), "[事实] " + std::string(200, 'x'));
    m.content = std::string(201, 'x');
    EXPECT_EQ(memory_types::memory_summary_line(m), "[事实] " + std::string(200, 'x') + "...");
    m.memory_type = memory_types::MemoryType::Synthesis;
    std::string chinese;
    for (int i = 0; i < 201; ++i) chinese += "字";
    m.content = chinese;
    EXPECT_EQ(memory_types::memory_summary_line(m), "[合成] " + chinese.substr(0, 600) + "...");
}

// With a lifetime of one day the record ends at midnight on 2 January. That very instant is not
// yet expired, one millisecond later is. A lifetime of 0 means no expiry, just like an unset one.
TEST(MemoryOps, Expiry) {
    Memory m = minimal();
    m.created_at = at("2024-01-01T00:00:00Z");
    m.ttl_days = 1;
    EXPECT_FALSE(memory_types::is_expired_at(m, at("2024-01-02T00:00:00Z")));
    EXPECT_TRUE(memory_types::is_expired_at(m, at("2024-01-02T00:00:00.001Z")));
    m.ttl_days = 0;
    EXPECT_FALSE(memory_types::is_expired_at(m, at("2099-01-01T00:00:00Z")));
    m.ttl_days = std::nullopt;
    EXPECT_FALSE(memory_types::is_expired(m));
}

// The target keeps its order and new strings go to the end. "b" is already there, and "a" is added
// once although it is given twice.
TEST(MemoryOps, MergeUniqueStrings) {
    std::vector<std::string> target{"b", "c"};
    memory_types::merge_unique_strings(target, {"a", "b", "a"});
    EXPECT_EQ(target, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(MemoryOps, CorrectMemory) {
    // Declared first so that it is destroyed last, after the persistence and the store that work
    // in its directory.
    test::TempDir dir;
    persistence_json::JsonPersistence p(dir.path());
    persistence_json::PlainStoreOps store(p);
    Memory m = minimal();
    ASSERT_TRUE(persistence_json::save_memories(p, {m}));

    // The result has two layers: the outer one says whether the store worked, the inner one
    // whether the id was found. Both must hold before the record is used.
    auto r = memory_types::correct_memory(store, "m1", "fixed", std::string("typo"));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->version, 2u);
    ASSERT_EQ((*r)->version_history.size(), 1u);
    EXPECT_EQ((*r)->version_history[0].reason, "typo");
    // The history entry keeps the time at which the replaced text was last updated, not the time
    // of the correction.
    EXPECT_EQ((*r)->version_history[0].updated_at, m.updated_at);
    EXPECT_EQ((*r)->source, "corrected: typo");

    auto again = memory_types::correct_memory(store, "m1", "fixed twice", std::nullopt);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->version_history.back().reason, "用户修正");
    EXPECT_EQ((*again)->source, "corrected: 未提供原因");

    auto missing = memory_types::correct_memory(store, "nope", "x", std::nullopt);
    // An unknown id is not a failure: the call succeeds and holds no record.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // A second persistence object on the same directory shows that the corrections reached the
    // disk, whatever the first one may hold in memory.
    persistence_json::JsonPersistence fresh(dir.path());
    auto loaded = persistence_json::load_memories_from_disk(fresh);
    ASSERT_TRUE(loaded);
    // Two corrections still leave one record, so a correction replaces the stored record and does
    // not add another.
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].content, "fixed twice");
}

}  // namespace memory_record_test
