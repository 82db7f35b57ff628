/*
 * Drives a ranked list of recently used ids and its saved JSON form. The activation tests call
 * record_activation and read back the step counter and the list: earlier strengths fade, the new
 * one is added, and the list is sorted and cut to its limit. The file tests turn a MemoryState
 * into text and back, directly or through save_state and load_state in a temporary directory. The
 * text reader and save_state report errors, while load_state answers a bad or missing file with an
 * empty machine. The step counter is not saved; loading rebuilds it from the entries.
 */
#include "store/memory_state_machine.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace qvz::memory_state_machine;

namespace {

using qvz::test::read_file;
using qvz::test::TempDir;
using qvz::test::write_file;

// Numbered ids let a test tell from an id's number how early it was added.
std::string id(int i) { return "m" + std::to_string(i); }

}  // namespace

// The counter moves before the entry is stamped, so the first activation is step 1, not 0. A new
// entry takes its strength as given, with no fading in the same call.
TEST(MemoryStateMachineActivation, NewIdOnEmptyMachine) {
    MemoryStateMachine m;
    record_activation(m, "a", 0.4f);
    EXPECT_EQ(m.step, 1u);
    ASSERT_EQ(m.state.active.size(), 1u);
    EXPECT_EQ(m.state.active[0], (ActiveMemory{"a", 0.4f, 1, 1}));
}

// The old strength is multiplied by 0.85 before the new one is added: 0.5 × 0.85 + 0.5 = 0.925.
// The id keeps its single entry, with its hit count and last step updated.
TEST(MemoryStateMachineActivation, RepeatDecaysThenAddsAndCountsHits) {
    MemoryStateMachine m;
    record_activation(m, "a", 0.5f);
    record_activation(m, "a", 0.5f);
    ASSERT_EQ(m.state.active.size(), 1u);
    EXPECT_FLOAT_EQ(m.state.active[0].activation, 0.925f);
    EXPECT_EQ(m.state.active[0].hits, 2u);
    EXPECT_EQ(m.state.active[0].last_step, 2u);
}

// Finite strengths are clamped to the range 0 to 1. Those that are not finite count as 0, and that
// includes positive infinity, which is not clamped to 1.
TEST(MemoryStateMachineActivation, StrengthIsClampedAndSumCappedAtOne) {
    struct Case {
        float strength;
        float expected;
    };
    const Case cases[] = {
        {1.7f, 1.0f},
        {-0.3f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {std::numeric_limits<float>::infinity(), 0.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const Case& c : cases) {
        MemoryStateMachine m;
        record_activation(m, "a", c.strength);
        ASSERT_EQ(m.state.active.size(), 1u) << c.strength;
        EXPECT_EQ(m.state.active[0].activation, c.expected) << c.strength;
        EXPECT_EQ(m.state.active[0].hits, 1u);
    }

    // A clamped-to-zero activation still counts as a hit.
    MemoryStateMachine m;
    record_activation(m, "a", 0.9f);
    record_activation(m, "a", -1.0f);
    EXPECT_FLOAT_EQ(m.state.active[0].activation, 0.9f * 0.85f);
    EXPECT_EQ(m.state.active[0].hits, 2u);

    // 0.9 decays to 0.765, plus 0.9 is capped at 1.
    MemoryStateMachine cap;
    record_activation(cap, "x", 0.9f);
    record_activation(cap, "x", 0.9f);
    EXPECT_EQ(cap.state.active[0].activation, 1.0f);
}

// One call fades a and b from 0.5 to 0.425 and c from 0.9 to 0.765. Halving is exact in binary
// floating point, so half of 0.85f is the same float as 0.425f and the tie with d is a true one.
// Tied entries keep their order, with the newcomer last.
TEST(MemoryStateMachineActivation, SortIsStableStrongestFirst) {
    MemoryStateMachine m;
    m.state.active = {{"a", 0.5f, 1, 1}, {"b", 0.5f, 1, 2}, {"c", 0.9f, 1, 3}};
    m.step = 3;
    record_activation(m, "d", 0.425f);  // equal to the decayed 0.5 entries
    ASSERT_EQ(m.state.active.size(), 4u);
    EXPECT_EQ(m.state.active[0].memory_id, "c");
    EXPECT_EQ(m.state.active[1].memory_id, "a");
    EXPECT_EQ(m.state.active[2].memory_id, "b");
    EXPECT_EQ(m.state.active[3].memory_id, "d");
}

TEST(MemoryStateMachineActivation, ListKeepsTheStrongest32) {
    auto full = [] {
        MemoryStateMachine m;
        // Each call fades the ids before it, so the list ends up ordered from the newest, m31 at
        // 1.0, down to the oldest, m0.
        for (int i = 0; i < 32; ++i) record_activation(m, id(i), 1.0f);
        return m;
    };
    // Weakest after 32 activations is m0 at 0.85^31 (about 0.0065).
    {
        MemoryStateMachine m = full();
        ASSERT_EQ(m.state.active.size(), 32u);
        // This call also fades m0, to about 0.0055, which is still above 0.001. The newcomer is
        // therefore the one cut, so the limit applies after the sort and not by refusing new ids.
        record_activation(m, "weak", 0.001f);
        EXPECT_EQ(m.state.active.size(), 32u);
        for (const auto& e : m.state.active) EXPECT_NE(e.memory_id, "weak");
        EXPECT_EQ(m.state.active.back().memory_id, id(0));
        // The step is counted even though its entry did not stay in the list.
        EXPECT_EQ(m.step, 33u);
    }
    {
        MemoryStateMachine m = full();
        // Now m0 is the weakest of the 33 entries and has to go.
        record_activation(m, "strong", 0.5f);
        EXPECT_EQ(m.state.active.size(), 32u);
        bool has_m0 = false, has_strong = false;
        for (const auto& e : m.state.active) {
            has_m0 |= e.memory_id == id(0);
            has_strong |= e.memory_id == "strong";
        }
        EXPECT_FALSE(has_m0);
        EXPECT_TRUE(has_strong);
    }
}

// Unsigned addition would wrap to 0 here, which would make the newest entry look like the oldest.
// The counters stay at their maximum instead.
TEST(MemoryStateMachineActivation, CountersSaturate) {
    MemoryStateMachine m;
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    m.step = kMax;
    m.state.active = {{"a", 0.5f, kMax, kMax}};
    record_activation(m, "a", 0.1f);
    EXPECT_EQ(m.step, kMax);
    EXPECT_EQ(m.state.active[0].hits, kMax);
    EXPECT_EQ(m.state.active[0].last_step, kMax);
}

// Comparing the whole text fixes the key order, the indentation and the number forms: 0.1f is
// written as 0.1 and a whole number as 1.0. A trail step without an origin keeps its from_id key
// with null.
TEST(MemoryStateMachineFile, PrettyLayoutAndRoundTrip) {
    MemoryState s;
    s.active = {{"a", 0.925f, 2, 57}, {"记忆", 0.1f, 1, 3}};
    s.trail = {{std::nullopt, "a", 1.0f, 1}, {std::string("a"), "记忆", 0.5f, 1}};
    s.stable_steps = 2;
    const std::string text = memory_state_to_json(s);
    EXPECT_EQ(text,
              "{\n"
              "  \"active\": [\n"
              "    {\n"
              "      \"memory_id\": \"a\",\n"
              "      \"activation\": 0.925,\n"
              "      \"hits\": 2,\n"
              "      \"last_step\": 57\n"
              "    },\n"
              "    {\n"
              "      \"memory_id\": \"记忆\",\n"
              "      \"activation\": 0.1,\n"
              "      \"hits\": 1,\n"
              "      \"last_step\": 3\n"
              "    }\n"
              "  ],\n"
              "  \"trail\": [\n"
              "    {\n"
              "      \"from_id\": null,\n"
              "      \"to_id\": \"a\",\n"
              "      \"score\": 1.0,\n"
              "      \"depth\": 1\n"
              "    },\n"
              "    {\n"
              "      \"from_id\": \"a\",\n"
              "      \"to_id\": \"记忆\",\n"
              "      \"score\": 0.5,\n"
              "      \"depth\": 1\n"
              "    }\n"
              "  ],\n"
              "  \"stable_steps\": 2,\n"
              "  \"version\": 1\n"
              "}");
    auto back = memory_state_from_json_text(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);
}

// A step's reader is written after its other keys, and only when known,
// so that steps of no user keep the layout older files have.
TEST(MemoryStateMachineFile, StepReaderRoundTrips) {
    MemoryState s;
    // The first step names a reader and the second does not, so one text shows both forms.
    s.trail = {{std::nullopt, "a", 1.0f, 1, std::string("k::alice")}, {std::string("a"), "b", 0.5f, 1}};
    const std::string text = memory_state_to_json(s);
    EXPECT_NE(text.find("\"depth\": 1,\n      \"user_id\": \"k::alice\"\n"), std::string::npos) << text;
    // The search starts at the second step, because the first one does contain the key.
    EXPECT_EQ(text.find("user_id", text.find("\"to_id\": \"b\"")), std::string::npos) << text;
    auto back = memory_state_from_json_text(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);
}

// Empty lists stay on one line, and all four keys are written even when nothing has been recorded,
// since the reader does not accept a state without them.
TEST(MemoryStateMachineFile, EmptyStateLayout) {
    EXPECT_EQ(memory_state_to_json(MemoryState{}),
              "{\n  \"active\": [],\n  \"trail\": [],\n  \"stable_steps\": 0,\n  \"version\": 1\n}");
}

// JSON has no infinity or NaN. Writing null in their place would produce a file that the reader
// refuses, as the null activation in the reader rules shows.
TEST(MemoryStateMachineFile, NonFiniteValuesAreWrittenAsZeroAndStayReadable) {
    MemoryState s;
    s.active = {{"a", std::numeric_limits<float>::infinity(), 1, 1}};
    s.trail = {{std::nullopt, "a", std::numeric_limits<float>::quiet_NaN(), 1}};
    const std::string text = memory_state_to_json(s);
    // The next key is part of the search because a null from_id in the trail is allowed.
    EXPECT_EQ(text.find("null,\n      \"hits\""), std::string::npos);
    auto back = memory_state_from_json_text(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->active[0].activation, 0.0f);
    EXPECT_EQ(back->trail[0].score, 0.0f);
}

TEST(MemoryStateMachineFile, ReaderRules) {
    const std::string step = R"({"to_id": "b", "score": 0.5, "depth": 1})";
    struct Case {
        std::string text;
        bool ok;
    };
    // Unknown keys are ignored, while missing or repeated known keys are errors. Numbers must fit
    // their fields: 255 is accepted for stable_steps and 300 is not, and a depth of 256 is one too
    // many. An integer is fine as an activation, null is not. The optional texts from_id and
    // user_id may be missing but must not be numbers.
    const Case cases[] = {
        {R"({"active": [], "trail": [], "stable_steps": 0, "version": 1})", true},
        {R"({"active": [], "trail": [], "stable_steps": 0, "version": 1, "extra": {"x": [1]}})", true},
        {R"({"active": [], "trail": [)" + step + R"(], "stable_steps": 0, "version": 1})", true},
        {R"({"active": [{"memory_id": "a", "activation": 1, "hits": 0, "last_step": 0}], "trail": [],
             "stable_steps": 255, "version": 4294967295})",
         true},
        {R"({"active": [], "trail": [], "stable_steps": 0})", false},
        {R"({"active": [], "trail": [], "stable_steps": 300, "version": 1})", false},
        {R"({"active": [], "trail": [], "stable_steps": 0, "version": 1, "version": 1})", false},
        {R"({"active": [{"memory_id": "a", "activation": null, "hits": 0, "last_step": 0}], "trail": [],
             "stable_steps": 0, "version": 1})",
         false},
        {R"({"active": [{"memory_id": "a", "activation": 0.5, "hits": -1, "last_step": 0}], "trail": [],
             "stable_steps": 0, "version": 1})",
         false},
        {R"({"active": [], "trail": [{"from_id": 5, "to_id": "b", "score": 0.5, "depth": 1}],
             "stable_steps": 0, "version": 1})",
         false},
        {R"({"active": [], "trail": [{"to_id": "b", "score": 0.5, "depth": 256}], "stable_steps": 0,
             "version": 1})",
         false},
        {R"({"active": [], "trail": [{"to_id": "b", "score": 0.5, "depth": 1, "user_id": "k::u"}],
             "stable_steps": 0, "version": 1})",
         true},
        {R"({"active": [], "trail": [{"to_id": "b", "score": 0.5, "depth": 1, "user_id": 7}],
             "stable_steps": 0, "version": 1})",
         false},
        {R"({"active": {}, "trail": [], "stable_steps": 0, "version": 1})", false},
        {R"([])", false},
    };
    for (const Case& c : cases) {
        auto r = memory_state_from_json_text(c.text);
        // The error text is asked for only when the read failed, since a successful result holds
        // no error.
        EXPECT_EQ(r.has_value(), c.ok) << c.text << "\n" << (r ? "" : r.error().to_string());
    }
    // A step without from_id reads like one with null.
    auto missing = memory_state_from_json_text(R"({"active": [], "trail": [)" + step +
                                               R"(], "stable_steps": 0, "version": 1})");
    auto null = memory_state_from_json_text(
        R"({"active": [], "trail": [{"from_id": null, "to_id": "b", "score": 0.5, "depth": 1}],
            "stable_steps": 0, "version": 1})");
    ASSERT_TRUE(missing && null);
    EXPECT_EQ(*missing, *null);
    EXPECT_FALSE(missing->trail[0].from_id.has_value());
}

// The step continues from the highest last_step among the entries, 57 here and not 12. Of the 20
// trail steps the newest 16 are kept, so the first four go and m4 becomes the front.
TEST(MemoryStateMachineFile, LoadRestartsStepAndCutsTrail) {
    TempDir dir;
    MemoryState s;
    s.active = {{"a", 0.5f, 3, 57}, {"b", 0.4f, 1, 12}};
    for (int i = 0; i < 20; ++i) s.trail.push_back({std::nullopt, id(i), 0.5f, 1});
    write_file(state_path(dir.path()), memory_state_to_json(s));

    MemoryStateMachine m = load_state(dir.path());
    EXPECT_EQ(m.step, 57u);
    ASSERT_EQ(m.state.trail.size(), 16u);
    EXPECT_EQ(m.state.trail.front().to_id, id(4));
    EXPECT_EQ(m.state.trail.back().to_id, id(19));

    record_activation(m, "c", 0.1f);
    // The new entry is the weakest, behind 0.425 and 0.34, so it stands at the back. Its step is
    // 58, later than the steps read from the file.
    EXPECT_EQ(m.state.active.back().last_step, 58u);
}

// A single bad field throws the whole file away: the last text has a readable last_step of 9, yet
// the loaded machine must equal a new one, with none of the file's values taken over.
TEST(MemoryStateMachineFile, BadFilesGiveTheEmptyState) {
    const std::string cases[] = {
        "",
        " \n\t ",
        "{not json",
        R"({"active": [], "trail": [], "stable_steps": 0})",
        R"({"active": [], "trail": [], "stable_steps": 300, "version": 1})",
        R"({"active": [{"memory_id": "a", "activation": null, "hits": 1, "last_step": 9}], "trail": [],
            "stable_steps": 0, "version": 1})",
    };
    for (const std::string& text : cases) {
        TempDir dir;
        write_file(state_path(dir.path()), text);
        EXPECT_EQ(load_state(dir.path()), MemoryStateMachine{}) << text;
    }
    TempDir dir;
    EXPECT_EQ(load_state(dir.path()), MemoryStateMachine{});  // missing file
    EXPECT_EQ(load_state(dir.path() / "nowhere"), MemoryStateMachine{});
    std::filesystem::create_directory(state_path(dir.path()));  // unreadable as a file
    EXPECT_EQ(load_state(dir.path()), MemoryStateMachine{});
}

TEST(MemoryStateMachineFile, SaveCreatesDirectoryAndWritesLoadableFile) {
    TempDir dir;
    // None of these three directory levels exists yet, so the save has to create them.
    const fs::path data = dir.path() / "projects" / "p" / "data";
    qvz::persistence_json::JsonPersistence persistence(data);
    MemoryStateMachine m;
    record_activation(m, "a", 0.7f);
    record_activation(m, "b", 0.2f);
    m.state.trail.push_back({std::nullopt, "a", 0.7f, 1});

    // A copy is handed over, which leaves the machine's own state available for the comparisons
    // below.
    auto r = save_state(persistence, clone_memory_state(m.state));
    ASSERT_TRUE(r) << r.error().display();
    const std::string text = read_file(data / "memory_state.json");
    EXPECT_EQ(text, memory_state_to_json(m.state));
    // The whole machine matches, step included: the file does not hold the step, but b was
    // activated last at step 2, which is also where the machine stands.
    EXPECT_EQ(load_state(data), m);
}

// Changing an id and clearing an optional text in the copy must leave the source untouched, so a
// saved copy is not affected by later activations.
TEST(MemoryStateMachineFile, CloneIsDeep) {
    MemoryState s;
    s.active = {{"a", 0.5f, 1, 1}};
    s.trail = {{std::string("x"), "a", 0.5f, 1}};
    MemoryState c = clone_memory_state(s);
    EXPECT_EQ(c, s);
    c.active[0].memory_id = "changed";
    c.trail[0].from_id.reset();
    EXPECT_EQ(s.active[0].memory_id, "a");
    EXPECT_EQ(s.trail[0].from_id, std::optional<std::string>("x"));
}
