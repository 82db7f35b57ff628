#include "graph/association_suggestions.hpp"

#include <gtest/gtest.h>

#include "memory_fixtures.hpp"

using namespace qvz;
using association_suggestions::AssociationSuggestion;

TEST(SuggestionText, FirstSentenceTrimmedAndCut) {
    const struct {
        std::string content, text;
    } cases[] = {
        {"  修好了登录。然后部署  ", "修好了登录"},
        {"。只有句号开头的内容", "。只有句号开头的内容"},
        {"Fixed it. Then deployed", "Fixed it. Then deployed"},
        {"line one\nline two", "line one"},
        {std::string(50, 'x'), std::string(40, 'x')},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多出", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
    };
    for (const auto& c : cases) EXPECT_EQ(association_suggestions::suggestion_text(c.content), c.text) << c.content;
}

class SuggestionsTest : public test::StoreTest {
protected:
    void put(std::string id, std::string content, std::optional<std::string> event, int age_secs,
             std::vector<std::string> entities = {},
             memory_types::MemoryType type = memory_types::MemoryType::Fact) {
        auto m = test::make_memory(std::move(id), std::move(content));
        m.event_id = std::move(event);
        m.memory_type = type;
        m.created_at = *datetime::add_seconds(m.created_at, -age_secs);
        for (auto& e : entities) m.entities.push_back({e, memory_types::EntityKind::Person});
        add(m);
    }
};

TEST_F(SuggestionsTest, ClustersThenEntitiesAtMostFour) {
    put("a1", "alpha one", "ev-a", 1, {"Ann"});
    put("a2", "alpha two", "ev-a", 2, {"Ann", "Ann"});
    put("a3", "alpha 333", "ev-a", 3);
    put("b1", "beta", "ev-b", 4, {"Bea"});
    put("b2", "beta", "ev-b", 5, {"Bea"});
    put("c1", "alone", "ev-c", 6);
    // Synthesis and code memories never count.
    put("c2", "code", "ev-c", 7, {"Cid"}, memory_types::MemoryType::CodeContext);
    put("c3", "syn", "ev-c", 8, {"Cid"}, memory_types::MemoryType::Synthesis);
    put("d1", "x", std::nullopt, 9, {"Cid", "beta"});
    put("d2", "y", std::nullopt, 10, {"beta"});
    auto got = association_suggestions::build_association_suggestions(*store_, std::nullopt);
    // Equal lengths: the oldest member's text; "beta" is an event text
    // already and takes no place; Ann (2) before Bea (2) by name.
    EXPECT_EQ(got, (std::vector<AssociationSuggestion>{{"alpha 333", "event_cluster", 3},
                                                        {"beta", "event_cluster", 2},
                                                        {"Ann", "entity", 2},
                                                        {"Bea", "entity", 2}}));
    const memory_store::CallerScope other{"someone", std::nullopt};
    EXPECT_TRUE(association_suggestions::build_association_suggestions(*store_, other).empty());
}

TEST_F(SuggestionsTest, ConfirmationAnchorsTheMemory) {
    put("m1", "meant this", std::nullopt, 1);
    auto expired = test::make_memory("old");
    expired.ttl_days = 1;
    add(expired);
    using association_suggestions::ConfirmOutcome;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(association_suggestions::confirm_association_anchor(*store_, "m1", std::nullopt).outcome,
                  ConfirmOutcome::Confirmed);
    EXPECT_EQ(association_suggestions::confirm_association_anchor(*store_, "old", std::nullopt).outcome,
              ConfirmOutcome::NotFound);
    EXPECT_EQ(association_suggestions::confirm_association_anchor(*store_, "nope", std::nullopt).outcome,
              ConfirmOutcome::NotFound);
    const auto& state = store_->memory_state.value.state;
    ASSERT_EQ(state.active.size(), 1u);
    EXPECT_EQ(state.active[0].hits, 2u);
    ASSERT_EQ(state.trail.size(), 2u);
    EXPECT_FALSE(state.trail[1].from_id.has_value());
    const std::string saved = test::read_file(tmp_ / "memory_state.json");
    EXPECT_NE(saved.find("\"memory_id\": \"m1\""), std::string::npos) << saved;
}
