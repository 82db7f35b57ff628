// The enrich answer on the wire: member order, `null` for absent ranks and
// non-finite floats, `why` left out when there is none, empty collections.
#include "enrich/enrich_response.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qvz::enrich_response;

// The whole text is compared, so a moved, renamed or added member fails the test. Two memories are
// written: the first leaves its optional members unset, the second fills some of them.
TEST(EnrichResponseJson, WritesRecordsInDeclaredOrder) {
    EnrichResponse r;
    EnrichedMemory m;
    m.id = "m1";
    m.content = "text";
    m.memory_type = "fact";
    m.score = 0.5f;
    // JSON has no form for NaN or infinity. The first memory carries one and the second the other,
    // and both must come out as null.
    m.score_norm = std::numeric_limits<float>::quiet_NaN();
    m.importance = 5;
    m.topological_depth = 0.5f;
    m.created_at = "2024-01-01T00:00:00Z";
    m.entities = {{"Ann", qvz::memory_types::EntityKind::Person}};
    r.memories.push_back(m);
    // The same object is changed and pushed again. The list already holds its own copy of the
    // first memory, and whatever is not reassigned here, such as content and importance, carries
    // over to the second.
    m.id = "m2";
    m.why = "because";
    m.gua64 = 7;
    m.score_norm = std::numeric_limits<float>::infinity();
    m.entities.clear();
    r.memories.push_back(m);
    r.total = 4;
    r.explanation.query = "q";
    r.explanation.weights = {1.0f, 0.0f, 1.0f};
    EnrichExplanationItem it;
    it.id = "m1";
    it.rank = 1;
    // 0.25 and 0.5 are exact in binary, so their shortest decimal text is certain.
    it.score = it.fused_contrib = it.fast_contrib = 0.25f;
    it.fast_rank = 1;
    it.hit_paths = {"fast"};
    r.explanation.items.push_back(it);

    // The run of members that both memories share. It can be reused because the two differ only
    // before it, in the id, and after it.
    const std::string mem_common =
        R"("content":"text","memory_type":"fact","score":0.5,"score_norm":null,"score_kind":"rrf","bagua_category":null,)";
    // Several expected values are never set above, among them version 1, rrf_k 60.0 and the
    // association mode, so this text also pins their defaults. An absent event_id is written as
    // null, while an absent why has no member at all.
    const std::string expected =
        R"({"memories":[{"id":"m1",)" + mem_common +
        R"("gua64":null,"velquin_preview_gua":null,"velquin_preview_bagua":null,"velquin_preview_version":null,)"
        R"("importance":5,"topological_depth":0.5,"version":1,"created_at":"2024-01-01T00:00:00Z","event_id":null,)"
        R"("entities":[{"name":"Ann","kind":"person"}]},{"id":"m2",)" + mem_common +
        R"("gua64":7,"velquin_preview_gua":null,"velquin_preview_bagua":null,"velquin_preview_version":null,)"
        R"("importance":5,"topological_depth":0.5,"version":1,"created_at":"2024-01-01T00:00:00Z","event_id":null,)"
        R"("entities":[],"why":"because"}],)"
        R"("fast_path_hits":0,"deep_path_hits":0,"total":4,"trail":[],"regression_evidence":{},"filtered_count":0,)"
        R"("association_mode":"state_machine_navigation","explanation":{"query":"q",)"
        R"("weights":{"fast":1.0,"deep":0.0,"semantic":1.0},"rrf_k":60.0,"fast_path_hits":0,"deep_path_hits":0,)"
        R"("semantic_path_hits":0,"total_candidates":0,"items":[{"id":"m1","rank":1,"score":0.25,"fused_contrib":0.25,)"
        R"("fast_contrib":0.25,"deep_contrib":0.0,"semantic_contrib":0.0,"fast_rank":1,"deep_rank":null,)"
        R"("semantic_rank":null,"hit_paths":["fast"]}]},"associated":[]})";
    EXPECT_EQ(to_json(r), expected);
}

// Here fragments are searched for instead of comparing the full text. Each fragment is one
// unbroken run, so the order of members inside it is still checked.
TEST(EnrichResponseJson, WritesTrailAndAssociatedMembers) {
    EnrichResponse r;
    // The first step has no predecessor and must be written with from_id null, not left out.
    r.trail.push_back({std::nullopt, "a", 0.5f, 1});
    r.trail.push_back({"a", "b", 0.25f, 2});
    // A list of pairs in memory, but on the wire an object keyed by memory id.
    r.regression_evidence = {{"a", "原查询词面命中"}};
    qvz::memory_store::RecallAssociation a;
    a.memory_id = "x";
    a.content_preview = "p";
    a.memory_type = "fact";
    // Two members change their names in the output: relation_kind is written as relation and
    // explanation as why.
    a.relation_kind = "same_event";
    a.explanation = "w";
    a.via_memory_id = "a";
    a.via_preview = "vp";
    a.path = {"a", "x"};
    a.hops = 1;
    r.associated.push_back(a);
    const std::string json = to_json(r);
    EXPECT_NE(json.find(R"("trail":[{"from_id":null,"to_id":"a","score":0.5,"depth":1},)"
                        R"({"from_id":"a","to_id":"b","score":0.25,"depth":2}])"),
              std::string::npos);
    EXPECT_NE(json.find(R"("regression_evidence":{"a":"原查询词面命中"})"), std::string::npos);
    EXPECT_NE(json.find(R"("associated":[{"memory_id":"x","content_preview":"p","memory_type":"fact",)"
                        R"("relation":"same_event","why":"w","via_memory_id":"a","via_preview":"vp","hops":1,)"
                        R"("path":["a","x"]}])"),
              std::string::npos);
}
