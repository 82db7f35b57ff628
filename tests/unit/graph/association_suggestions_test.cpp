/*
 * Checks how short suggestions are drawn from stored memories, first from groups that share an
 * event and then from entity names, and how a confirmed memory is recorded. The hand-made stores
 * pin the exact wording, order and counts. The last test generates stores and asks each question
 * twice, once with the association tables cleared and once after building them, and requires equal
 * answers.
 */
#include "graph/association_suggestions.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "memory_fixtures.hpp"
#include "recall/record_relations.hpp"

using namespace qvz;
using association_suggestions::AssociationSuggestion;

// The text ends at the first Chinese full stop or line break; an ASCII full stop does not end it.
// The limit is 40 characters, not bytes: the last case has 42 characters of three bytes each and
// keeps 40. When the stop comes first, the sentence before it would be empty, so the whole text is
// kept.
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
        // A larger age means an older memory, which is how the tests decide who is oldest in a
        // cluster.
        m.created_at = *datetime::add_seconds(m.created_at, -age_secs);
        for (auto& e : entities) m.entities.push_back({e, memory_types::EntityKind::Person});
        add(m);
    }
};

TEST_F(SuggestionsTest, ClustersThenEntitiesAtMostFour) {
    put("a1", "alpha one", "ev-a", 1, {"Ann"});
    // Ann is listed twice here but the memory counts once, so with a1 she reaches 2 and not 3.
    put("a2", "alpha two", "ev-a", 2, {"Ann", "Ann"});
    put("a3", "alpha 333", "ev-a", 3);
    put("b1", "beta", "ev-b", 4, {"Bea"});
    put("b2", "beta", "ev-b", 5, {"Bea"});
    // The two excluded memories below leave ev-c with this single member, which is no cluster.
    put("c1", "alone", "ev-c", 6);
    // Synthesis and code memories never count.
    put("c2", "code", "ev-c", 7, {"Cid"}, memory_types::MemoryType::CodeContext);
    put("c3", "syn", "ev-c", 8, {"Cid"}, memory_types::MemoryType::Synthesis);
    // Cid is left with this one memory that counts, too few for a suggestion, while beta reaches
    // two through d2.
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
    // For this caller nothing remains, so the scope is applied to clusters and entities alike.
    EXPECT_TRUE(association_suggestions::build_association_suggestions(*store_, other).empty());
}

// An expired memory and an unknown id are both refused as not found, while the same memory may be
// confirmed again.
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
    // Read after the refused calls, so it also shows that they left no trace.
    const auto& state = store_->memory_state.value.state;
    ASSERT_EQ(state.active.size(), 1u);
    // Two confirmations raise one entry to two hits instead of adding a second entry, but the
    // trail gets a step for each.
    EXPECT_EQ(state.active[0].hits, 2u);
    ASSERT_EQ(state.trail.size(), 2u);
    // The second step does not point back to the first: each confirmation starts afresh.
    EXPECT_FALSE(state.trail[1].from_id.has_value());
    // The state is on disk as soon as the calls have returned, with no separate save.
    const std::string saved = test::read_file(tmp_ / "memory_state.json");
    EXPECT_NE(saved.find("\"memory_id\": \"m1\""), std::string::npos) << saved;
}

// Read from the association tables (once a reader has built them for the
// current list) the suggestions equal those of a pass over the records:
// generated stores with clusters, ties of length and of time, names under
// two kinds, common entities, expired memories, excluded types, repeated
// ids and every kind of privacy, asked with and without a scope.
TEST(SuggestionsFromTables, SameAsAPassOverTheRecords) {
    using memory_types::EntityKind;
    using memory_types::MemoryType;
    using memory_types::PrivacyLevel;
    const std::vector<std::string> names = {"Ann", "Bea", "Cid", "Dov", "Eli", "Fay", "Gus"};
    // The combinations cover no scope, user alone, session alone and both together.
    const std::vector<std::optional<memory_store::CallerScope>> scopes = {
        std::nullopt, memory_store::CallerScope{"u0", std::nullopt}, memory_store::CallerScope{"u1", "s0"},
        memory_store::CallerScope{std::nullopt, "s1"}, memory_store::CallerScope{"u0", "s0"}};
    size_t answered = 0, entity_entries = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        // The generator is seeded with the number shown on failure, so the same random choices can
        // be replayed.
        std::mt19937_64 rng(seed);
        // Taken once for each store, so that memories given the same age get exactly the same
        // time.
        const auto now = datetime::now_utc();
        std::vector<memory_types::Memory> list;
        for (size_t i = 0; i < 90; ++i) {
            // 90 memories share 83 ids, so m0 to m6 occur twice.
            auto m = test::make_memory(fmt::format("m{}", i % 83),
                                       fmt::format("n{}。{}", i % 3, std::string(rng() % 4, 'x')));
            if (rng() % 3 != 0) m.project = fmt::format("p{}", rng() % 2);
            // Ages are whole days from 0 to 39, and 90 memories cannot all differ. The cast comes
            // before the minus sign because negating the unsigned draw would wrap around.
            m.created_at = *datetime::add_seconds(now, -static_cast<int64_t>(rng() % 40) * 86400);
            switch (rng() % 8) {
                case 0: m.memory_type = MemoryType::CodeContext; break;
                case 1: m.memory_type = MemoryType::Synthesis; break;
                default: m.memory_type = MemoryType::Fact;
            }
            // Lifetimes run from 1 to 60 days against ages up to 39, so a memory with 5 days and
            // an age of 20 has expired.
            if (rng() % 5 == 0) m.ttl_days = static_cast<uint32_t>(1 + rng() % 60);  // some have expired
            switch (rng() % 3) {
                case 0: m.privacy_level = PrivacyLevel::Global; break;
                case 1: m.privacy_level = PrivacyLevel::User; break;
                default: m.privacy_level = PrivacyLevel::Session;
            }
            if (rng() % 2) m.user_id = fmt::format("u{}", rng() % 2);
            if (rng() % 2) m.session_id = fmt::format("s{}", rng() % 2);
            if (rng() % 2) m.event_id = rng() % 9 == 0 ? std::string() : fmt::format("e{}", rng() % 12);
            // The first names are named often enough to be common in a project.
            for (size_t k = rng() % 4; k > 0; --k) {
                // The smaller of two draws favours the front of the list: the first name comes up
                // in 13 of 49 cases, the last in 1 of 49.
                const size_t pick = std::min(rng() % names.size(), rng() % names.size());
                m.entities.push_back({names[pick], rng() % 4 == 0 ? EntityKind::Place : EntityKind::Person});
            }
            // The name equals the first sentence of this memory's text, so an entity can collide
            // with the text of a cluster.
            if (rng() % 10 == 0) m.entities.push_back({fmt::format("n{}", i % 3), EntityKind::Thing});
            list.push_back(std::move(m));
        }
        test::TempDir dir;
        // The list is written to disk and then opened, so the repeated ids enter the store without
        // going through an add.
        ASSERT_TRUE(persistence_json::write_file_atomic_locked(dir.path() / "memories.json",
                                                               persistence_json::memories_to_json_array(list)));
        auto store = test::open_store_quietly(dir.path());
        ASSERT_TRUE(store);
        for (const auto& scope : scopes) {
            {
                // Tables left from the previous scope would answer the first call, and both
                // results would then come from the same source. The block releases the lock before
                // the calls below.
                auto g = sync::mutex_lock_or_recover(store->auto_assoc_tables.lock);
                store->auto_assoc_tables.value.reset();
            }
            const auto scanned = association_suggestions::build_association_suggestions(*store, scope);
            auto snap = memory_store::load_cached(store->cache, *store->persistence);
            ASSERT_TRUE(snap);
            (void)memory_store::build_auto_association_tables(*store, **snap);
            // Without held tables the second call would be another pass over the records, and the
            // comparison would prove nothing.
            ASSERT_TRUE(memory_store::held_association_tables(*store, **snap));
            const auto from_tables = association_suggestions::build_association_suggestions(*store, scope);
            ASSERT_EQ(from_tables, scanned) << "seed " << seed;
            answered += scanned.empty() ? 0 : 1;
            for (const auto& s : scanned) entity_entries += s.origin == "entity" ? 1 : 0;
        }
    }
    // The fixture does produce suggestions of both kinds.
    EXPECT_GT(answered, 20u);
    EXPECT_GT(entity_entries, 5u);
}
