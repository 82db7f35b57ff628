/*
 * Pins down the JSON form of a graph edge in both directions. Text is parsed to a JSON value and
 * then read into an edge, with accepted inputs compared field by field and refused ones by their
 * exact message. The writer is checked against a literal line and by reading its output back. The
 * edge type names tie the two sides together, since the reader, the writer and the error texts all
 * use them.
 */
#include "store/graph_store.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace qvz::graph_store;
namespace json = qvz::json;

namespace {

// A syntax error from the parser and a refusal by the edge reader come back through the same
// Result, so a test needs to look in one place only.
json::Result<MemoryEdge> read_edge(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return memory_edges_from_json(*v);
}

// Part of the expected error text, so the names, their order and the backticks must match what the
// reader prints. A new edge type has to be added here as well.
const std::string kAllNames =
    "`contradicts`, `evolves`, `synthesizes_from`, `related_to`, `same_event`, `same_event_auto`, "
    "`shared_entity`, `shared_artifact`, `derived_from`, `crystallized_into`, `evolved_from`, `cause`, "
    "`temporal`, `constraint`, `facilitate`, `coordinate`";

}  // namespace

// A name's position in the table must equal the numeric value of its enumerator, and each name
// must survive the trip to the enum and back. Inserting a name without its enumerator at the same
// place breaks this.
TEST(GraphStoreEdgeType, NamesInVariantOrder) {
    for (size_t i = 0; i < kEdgeTypeNames.size(); ++i) {
        auto t = edge_type_variant_from_str(kEdgeTypeNames[i]);
        ASSERT_TRUE(t) << kEdgeTypeNames[i];
        EXPECT_EQ(static_cast<size_t>(*t), i);
        EXPECT_EQ(name_of(*t), kEdgeTypeNames[i]);
    }
    EXPECT_EQ(*edge_type_variant_from_str("contradicts"), EdgeType::Contradicts);
    EXPECT_EQ(*edge_type_variant_from_str("coordinate"), EdgeType::Coordinate);

    // Matching is case-sensitive: "Related_To" is not taken for "related_to", and the message
    // repeats the input as it was given.
    auto bad = edge_type_variant_from_str("Related_To");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown variant `Related_To`, expected one of " + kAllNames);
}

// The reader checks types, not meaning. Empty ids, an edge from a memory to itself, a negative
// weight (-3e2 reads as -300) and a created_at that is no date are all accepted.
TEST(GraphStoreEdgeReader, AcceptedForms) {
    struct Case {
        std::string text;
        MemoryEdge expected;
    };
    const Case cases[] = {
        {R"({"id":"e1","source_id":"a","target_id":"b","edge_type":"related_to","weight":0.5,"created_at":"2024-01-01T00:00:00+00:00"})",
         {"e1", "a", "b", EdgeType::RelatedTo, 0.5f, "2024-01-01T00:00:00+00:00"}},
        // Key order does not matter; the integer weight reads as 1.0.
        {R"({"weight":1,"created_at":"x","edge_type":"cause","target_id":"b","source_id":"a","id":"e2"})",
         {"e2", "a", "b", EdgeType::Cause, 1.0f, "x"}},
        // The one-key object form of a variant.
        {R"({"id":"e3","source_id":"a","target_id":"a","edge_type":{"related_to":null},"weight":0.25,"created_at":""})",
         {"e3", "a", "a", EdgeType::RelatedTo, 0.25f, ""}},
        // Unknown keys of any type are skipped; nothing is validated beyond types.
        {R"({"comment":{"x":[1,2,{"y":null}]},"id":"","source_id":"","target_id":"","edge_type":"coordinate","weight":-3e2,"created_at":"not a date","note":null})",
         {"", "", "", EdgeType::Coordinate, -300.0f, "not a date"}},
    };
    for (const Case& c : cases) {
        auto r = read_edge(c.text);
        ASSERT_TRUE(r) << c.text << "\n" << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(GraphStoreEdgeReader, RefusedFormsWithTheirTexts) {
    // The object is left open after target_id, so each case supplies the remaining fields and the
    // closing brace. It already holds an id, which is why adding another at the end makes a
    // duplicate.
    const std::string base_head = R"({"id":"e","source_id":"a","target_id":"b",)";
    struct Case {
        std::string text;
        std::string message;
    };
    // When several fields are missing, one is named: the case without id also lacks created_at,
    // yet the message speaks of `id`. In the object form of an edge type, the single key must
    // carry null; a value such as 5 is refused, and so is a second key.
    const Case cases[] = {
        {base_head + R"("edge_type":"Related_To","weight":1,"created_at":"t"})",
         "unknown variant `Related_To`, expected one of " + kAllNames},
        {base_head + R"("edge_type":{"nope":null},"weight":1,"created_at":"t"})",
         "unknown variant `nope`, expected one of " + kAllNames},
        {base_head + R"("edge_type":"related_to","weight":"1","created_at":"t"})",
         "invalid type: string \"1\", expected f32"},
        {base_head + R"("edge_type":"related_to","weight":1})", "missing field `created_at`"},
        {R"({"source_id":"a","target_id":"b","edge_type":"cause","weight":1})", "missing field `id`"},
        {base_head + R"("edge_type":"cause","weight":1,"created_at":"t","id":"again"})",
         "duplicate field `id`"},
        {base_head + R"("edge_type":5,"weight":1,"created_at":"t"})",
         "invalid type: integer `5`, expected string or map"},
        {base_head + R"("edge_type":{"related_to":5},"weight":1,"created_at":"t"})",
         "invalid type: integer `5`, expected unit variant"},
        {base_head + R"("edge_type":{"related_to":null,"cause":null},"weight":1,"created_at":"t"})",
         "invalid value: map, expected map with a single key"},
        {R"({"id":7,"source_id":"a","target_id":"b","edge_type":"cause","weight":1,"created_at":"t"})",
         "invalid type: integer `7`, expected a string"},
        {R"("edge")", "invalid type: string \"edge\", expected struct MemoryEdge"},
        {R"(null)", "invalid type: null, expected struct MemoryEdge"},
    };
    for (const Case& c : cases) {
        auto r = read_edge(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(GraphStoreEdgeWriter, CompactFieldOrderAndRoundTrip) {
    // The weight 0.1f must be written as 0.1, not as the longer digits that widening it to double
    // would show. The target holds a quote to exercise escaping, and the source holds non-ASCII
    // text that must pass through unescaped.
    const MemoryEdge e{"e1", "源", "b\"q", EdgeType::SameEventAuto, 0.1f, "2024-05-06T07:08:09+00:00"};
    const std::string line = memory_edge_to_json(e);
    EXPECT_EQ(line,
              R"({"id":"e1","source_id":"源","target_id":"b\"q","edge_type":"same_event_auto","weight":0.1,)"
              R"("created_at":"2024-05-06T07:08:09+00:00"})");
    auto back = read_edge(line);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, e);
}

// JSON has no literal for NaN, so the value cannot survive the trip. What matters is that the
// written line still reads as an edge, whose weight is then 0 instead of an error that would lose
// the whole edge.
TEST(GraphStoreEdgeWriter, NonFiniteWeightStaysReadable) {
    MemoryEdge e{"e", "a", "b", EdgeType::Cause, std::numeric_limits<float>::quiet_NaN(), "t"};
    auto back = read_edge(memory_edge_to_json(e));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->weight, 0.0f);
}
