/*
 * Exercises the two ways of turning a list of memories into synthesis products, with no store
 * involved. recursive_synthesis groups memories by their text, while the luoshu functions group
 * them by bagua_index and vector, and can split a group further by semantic vectors. Both return
 * an outcome holding products, edges and a count, and the luoshu path adds journal entries. The
 * inputs are built so that one rule at a time decides whether a group forms and who belongs to it.
 */
#include "synthesis/synthesis_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "memory_fixtures.hpp"

namespace se = qvz::synthesis_engine;
using qvz::memory_types::LuoshuVector;
using qvz::memory_types::Memory;
using qvz::memory_types::MemoryType;
using qvz::test::make_memory;

namespace {

Memory with_vector(std::string id, std::string content, uint8_t bagua, LuoshuVector v) {
    Memory m = make_memory(std::move(id), std::move(content));
    m.bagua_index = bagua;
    m.luoshu_vector = v;
    return m;
}

// One component is 1 and the others equal rest, so cells with different indexes differ clearly yet
// still overlap a little. Mixing them keeps a merged vector from equalling its members, which the
// guard would block.
LuoshuVector cell(size_t i, float rest = 0.1f) {
    LuoshuVector v;
    v.fill(rest);
    v[i] = 1.0f;
    return v;
}

}  // namespace

TEST(RecursiveSynthesis, LinksTransitivelyAndSummarises) {
    // A-B and B-C overlap; A-C does not reach the threshold.
    std::vector<Memory> ms = {
        make_memory("a", "alpha beta gamma delta"),
        make_memory("b", "gamma delta epsilon zeta"),
        make_memory("c", "epsilon zeta theta iota"),
        make_memory("d", "unrelated words entirely here"),
    };
    ms[0].tags = {"x", "y"};
    ms[1].tags = {"y", "y"};
    ms[2].tags = {"z"};
    // a and b share two of their six distinct words, as do b and c, and 2/6 is above 0.3; a and c
    // share none and meet only through b. d shares nothing and stays out.
    auto out = se::recursive_synthesis(ms, 3, 0.3f, nullptr);
    ASSERT_EQ(out.synthesized_count, 1u);
    const Memory& m = out.memories[0];
    EXPECT_EQ(m.source_ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m.memory_type, MemoryType::Synthesis);
    EXPECT_EQ(m.source, "recursive_synthesis");
    EXPECT_EQ(m.resolution, "synthesized");
    // y leads because two members carry it; x and z occur once each. The common themes in the
    // content likewise list just the words found in two members, in alphabetical order.
    EXPECT_EQ(m.tags, (std::vector<std::string>{"y", "x", "z"}));
    EXPECT_EQ(m.content,
              "「合成知识」3 条相关记忆的融合结果。 类型分布：3 条 fact。 共同主题：delta、epsilon、gamma、zeta。\n"
              "- alpha beta gamma delta\n- gamma delta epsilon zeta\n- epsilon zeta theta iota");
    ASSERT_EQ(out.edges.size(), 1u);
    EXPECT_EQ(out.edges[0].synthesis_id, m.id);
    EXPECT_FLOAT_EQ(out.edges[0].weight, *m.confidence);
    EXPECT_TRUE(out.journal_entries.empty());
}

TEST(RecursiveSynthesis, MembersAndRepeatsAreFilteredAndPreviewsCut) {
    const std::string sixty(60, 'w'), sixty_one(61, 'w');
    std::vector<Memory> ms = {make_memory("a", "shared words here " + sixty), make_memory("b", "shared words here " + sixty_one),
                              make_memory("c", "shared words here")};
    auto first = se::recursive_synthesis(ms, 3, 0.3f, nullptr);
    ASSERT_EQ(first.synthesized_count, 1u);
    // The preview keeps 60 characters and then adds the ellipsis: "shared words here " takes 18,
    // which leaves 42 of the w's.
    EXPECT_NE(first.memories[0].content.find("- shared words here " + std::string(42, 'w') + "…"), std::string::npos);

    // The same member set is not synthesised twice, even by an expired synthesis.
    Memory done = first.memories[0];
    // The order differs from the first run's on purpose: the sources are compared as a set, so a
    // reordered list still counts as the same synthesis.
    done.source_ids = {"c", "a", "b"};
    done.ttl_days = 1;
    done.created_at = *qvz::datetime::parse_rfc3339("2020-01-01T00:00:00Z");
    ms.push_back(done);
    EXPECT_EQ(se::recursive_synthesis(ms, 3, 0.3f, nullptr).synthesized_count, 0u);

    // Expired memories never become members.
    ms.pop_back();
    // The earlier synthesis was removed first, so that the zero comes from expiry and not from the
    // repeat check. With c expired two members remain, one below the minimum of three.
    ms[2].ttl_days = 1;
    EXPECT_EQ(se::recursive_synthesis(ms, 3, 0.3f, nullptr).synthesized_count, 0u);
}

TEST(RecursiveSynthesis, CapKeepsTheMostImportantAndCancelStops) {
    std::vector<Memory> ms;
    for (int i = 0; i < 501; ++i) {
        Memory m = make_memory("m" + std::to_string(i), "distinct" + std::to_string(i));
        m.importance = i == 0 ? 1 : 5;
        ms.push_back(m);
    }
    // Three of the 500 kept overlap; the low-importance first one is cut.
    ms[0].content = ms[1].content = ms[2].content = ms[3].content = "same words";
    auto out = se::recursive_synthesis(ms, 3, 0.9f, nullptr);
    ASSERT_EQ(out.synthesized_count, 1u);
    EXPECT_EQ(out.memories[0].source_ids, (std::vector<std::string>{"m1", "m2", "m3"}));

    auto flag = qvz::consolidation_writeback::new_cancel_flag();
    flag->store(true);
    // The same input gave a product a moment ago, so the empty result is due to the flag alone.
    auto cancelled = se::recursive_synthesis(ms, 3, 0.9f, flag);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_TRUE(cancelled.memories.empty());
}

TEST(LuoshuCompose, ComposesAGroupWithPreviewsAndAJournalEntry) {
    std::vector<Memory> ms;
    const LuoshuVector vs[] = {cell(0), cell(1), cell(2), cell(3), cell(5)};
    for (int i = 0; i < 5; ++i)
        ms.push_back(with_vector("m" + std::to_string(i), "  text   number " + std::to_string(i) + "  ", 7, vs[i]));
    auto out = se::luoshu_compose_plain(ms, 3, 0.01f, nullptr);
    ASSERT_EQ(out.synthesized_count, 1u);
    const Memory& m = out.memories[0];
    // Runs of spaces are collapsed and the ends trimmed in each preview. Three of five members are
    // shown, and the last line counts the other two.
    EXPECT_EQ(m.content, "「洛书合成·承载基础」5 条记忆的融合结果。\n- text number 0\n- text number 1\n- text number 2\n（另有 2 条未列出）");
    EXPECT_EQ(m.source, "luoshu_recursive_compose");
    EXPECT_EQ(m.importance, 8);
    ASSERT_TRUE(m.luoshu_vector && m.bagua_index && m.bagua_category);
    ASSERT_EQ(out.journal_entries.size(), 1u);
    EXPECT_EQ(out.journal_entries[0].trigger_source, "luoshu_auto");
    EXPECT_EQ(out.journal_entries[0].bagua_index, 7);
    EXPECT_EQ(out.journal_entries[0].bagua_category, "承载基础");
    EXPECT_EQ(out.journal_entries[0].member_count, 5u);

    // Three members: three previews, no count line, no trailing break.
    ms.resize(3);
    auto three = se::luoshu_compose_plain(ms, 3, 0.01f, nullptr);
    ASSERT_EQ(three.synthesized_count, 1u);
    EXPECT_EQ(three.memories[0].content.find("另有"), std::string::npos);
    EXPECT_NE(three.memories[0].content.back(), '\n');
}

TEST(LuoshuCompose, IdenticalVectorsAreBlockedByTheGuard) {
    std::vector<Memory> ms;
    LuoshuVector flat;
    flat.fill(1.0f);  // already in normal form: the merged vector equals each member
    for (int i = 0; i < 3; ++i) ms.push_back(with_vector("m" + std::to_string(i), "t", 2, flat));
    testing::internal::CaptureStderr();
    auto out = se::luoshu_compose_plain(ms, 3, 0.01f, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.synthesized_count, 0u);
    // The full text is compared, so the guard must name the group, the gain and the threshold, and
    // nothing else may be printed.
    EXPECT_EQ(err, "[QVZ·合成·守卫] 阻止八卦类别 2 的合成：信息增量 0.0000 低于阈值 0.0100（疑似空洞抽象）\n");
}

TEST(LuoshuCompose, SmallGroupsMergeIntoTheNearestLargerGroup) {
    std::vector<Memory> ms;
    // Group 1: three members; group 6: one member close to them; group 3:
    // one member far from both.
    for (int i = 0; i < 3; ++i) ms.push_back(with_vector("a" + std::to_string(i), "t", 1, cell(i % 2)));
    ms.push_back(with_vector("b", "t", 6, cell(0)));
    LuoshuVector far{};
    far[8] = 1.0f;
    ms.push_back(with_vector("c", "t", 3, far));
    auto out = se::luoshu_compose_plain(ms, 3, 0.0f, nullptr);
    ASSERT_EQ(out.synthesized_count, 1u);
    EXPECT_EQ(out.memories[0].source_ids, (std::vector<std::string>{"a0", "a1", "a2", "b"}));
    EXPECT_EQ(out.journal_entries[0].bagua_index, 1);
}

TEST(LuoshuCompose, SemanticSubClustersCapAtEightAndDropASmallLeftover) {
    std::vector<Memory> ms;
    se::SemanticVectors vectors;
    for (int i = 0; i < 10; ++i) {
        const std::string id = "m" + std::to_string(i);
        ms.push_back(with_vector(id, "t" + std::to_string(i), 0, cell(i % 3)));
        // The vectors are almost parallel: even m0 and m8 have a cosine of about 0.997, so
        // similarity splits none of them off.
        vectors[id] = {1.0f, 0.01f * static_cast<float>(i), 0.0f, 0.0f};
    }
    vectors["m9"] = {1.0f, 0.0f, 0.0f};  // another length: left out
    // Without m9 nine members remain. The cap takes eight, and the single one left over is under
    // the minimum of three, so it forms no second product.
    auto out = se::luoshu_recursive_compose(ms, 3, 0.0f, nullptr, &vectors, 4);
    ASSERT_EQ(out.synthesized_count, 1u);
    EXPECT_EQ(out.memories[0].source_ids.size(), 8u);
}
