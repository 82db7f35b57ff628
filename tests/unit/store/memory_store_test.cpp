// The memory store: opening with its state files and settings, the
// lifecycle table, saving/updating/deleting, queries and statistics, read
// side effects, and the adapter used by correction and archiving.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/memory_store.hpp"
#include "store/assoc_frequency_key.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

namespace memory_store_test {

using namespace qvz;
using memory_store::MemoryStore;
using memory_types::Memory;
namespace fs = std::filesystem;
namespace ms = qvz::memory_store;

namespace {

// Whatever a test leaves unset keeps the fixture's defaults, and later checks depend on them: an
// untouched memory counts as a fact, has importance 5 and starts at version 1. Changing those
// defaults would break the statistics and update tests.
Memory mem(const std::string& id, const std::string& content, std::optional<std::string> project = std::nullopt) {
    return test::make_memory(id, content, std::move(project));
}

// For tests that don't look at the opening output. Tests that compare stderr call ms::open
// themselves inside a capture.
std::shared_ptr<MemoryStore> open_store(const fs::path& dir) { return test::open_store_quietly(dir); }

// The capture starts after the persistence is opened, so the text holds what ms::open prints and
// nothing from the folder step. The store lives until the return value has been read, so output
// from its destruction isn't in it either.
std::string open_and_capture(const fs::path& dir) {
    auto p = persistence_json::open(dir);
    EXPECT_TRUE(p.has_value());
    testing::internal::CaptureStderr();
    auto store = ms::open(std::move(*p));
    return testing::internal::GetCapturedStderr();
}

// Splits at '\n' without keeping it. A closing newline adds no empty entry but blank lines in
// between count: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines. The journal
// and banner counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line with no newline runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Records what the store asks of the graph.
class FakeGraph : public ms::GraphOps {
public:
    std::vector<std::string> removed;
    std::vector<std::string> added;
    // Total of edges over the calls, not the number of calls: batches of 2 and 3 edges leave 5
    // here.
    size_t batch = 0;
    // Makes remove_edges_of_memory fail, so that a test can see what a deletion does when its
    // graph step goes wrong.
    bool fail_remove = false;
    persistence_json::StoreResult<void> add_edge(const std::string& s, const std::string& t, graph_store::EdgeType,
                                                 float) override {
        added.push_back(s + "->" + t);
        return {};
    }
    persistence_json::StoreResult<size_t> remove_edges_of_memory(const std::string& id) override {
        // The failure comes before the id is recorded, so removed lists just the calls that
        // succeeded.
        if (fail_remove) return std::unexpected(persistence_json::StoreError::message("disk gone"));
        removed.push_back(id);
        // The fixed count is what the deletion's message reports; DeleteRemovesGraphEdges expects
        // the same 2 in its text.
        return size_t{2};
    }
    size_t add_edges_batch(const std::vector<graph_store::MemoryEdge>& c) override {
        batch += c.size();
        return c.size();
    }
};

// The store takes ownership of the recorder, so the events go into a vector that the test owns and
// can read directly. That vector has to be alive whenever an event is recorded.
class RecordingAudit : public ms::AuditOps {
public:
    std::vector<ms::AuditEventInput>* events;
    explicit RecordingAudit(std::vector<ms::AuditEventInput>* e) : events(e) {}
    void record_event(const ms::AuditEventInput& e) override { events->push_back(e); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Opening

TEST(MemoryStoreOpen, CreatesMissingFolderAndPrintsBannerExactly) {
    test::TempDir tmp;
    // Three levels that don't exist yet, so opening has to create the parents as well as the last
    // folder.
    const fs::path dir = tmp.path() / "a" / "b" / "data";
    // Both settings are unset because a value inherited from the environment can print a line of
    // its own after the banner, and the exact comparison below would fail.
    test::ScopedEnv e1("QVZ_SIMILARITY_THRESHOLD", nullptr);
    test::ScopedEnv e2("QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD", nullptr);
    const std::string err = open_and_capture(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    const std::string banner = test::read_file(fs::path(qvz::test::fixtures_dir()) / "memory_store" / "privacy_banner.txt");
    ASSERT_FALSE(banner.empty());
    // Equality, not a search: opening an empty folder may print the banner and one newline,
    // nothing more.
    EXPECT_EQ(err, banner + "\n");
    // The same 28 is used by BadStateFilesGiveDefaultsSilently to show that nothing was printed
    // besides the banner.
    EXPECT_EQ(lines_of(err).size(), 28u);
    // Opening writes nothing into the folder.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(MemoryStoreOpen, FreshStoreHasDefaultState) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    EXPECT_EQ(store->memory_state.value.state, memory_state_machine::MemoryState{});
    EXPECT_EQ(store->assoc_frequency.value, ms::AssocFrequency{});
    EXPECT_EQ(store->lifecycle.value.version, 1u);
    EXPECT_TRUE(store->lifecycle.value.entries.empty());
    EXPECT_EQ(store->synthesis_min_cluster, 3u);
    EXPECT_FLOAT_EQ(store->similarity_threshold, 0.5f);
    EXPECT_FLOAT_EQ(store->synthesis_similarity, 0.4f);
    EXPECT_EQ(store->consolidation_params.value.min_cluster_size, 3u);
    EXPECT_FLOAT_EQ(store->retrieval_weights.value.decay_rate, 0.05f);
    EXPECT_FLOAT_EQ(store->retrieval_weights.value.depth_damping, 0.3f);
    // Opening attaches no graph, so deletions and co-activation effects have to work without one.
    // Tests that need a graph put a FakeGraph in this slot.
    EXPECT_FALSE(store->graph.value);
    EXPECT_FALSE(store->synthesis_pending.load());
    EXPECT_FALSE(store->llm_enabled.load());
    // A clean flag means there is nothing to save; SaveRulesAndFileLayout shows that even a forced
    // save then writes no file.
    EXPECT_FALSE(store->lifecycle_dirty.load());
    EXPECT_TRUE(store->synthesis_journal.value.events.empty());
    ASSERT_TRUE(store->encoder);
    EXPECT_FALSE(store->encoder->is_ml_mode());
}

TEST(MemoryStoreOpen, LoadsValidStateFiles) {
    test::TempDir tmp;
    // The keys are out of order and "other" is a member the store doesn't know; neither stops the
    // file from loading.
    test::write_file(tmp / "assoc_frequency.json",
                     R"({"hit_counts":{"b":2,"a":7},"total_queries":9,"version":3,"other":1})");
    // Both entry forms in one file, and no "version", which this file may omit. m1 is an object
    // with just a state. m2 is a list read by position: state, successor, time of last hit. Its
    // list stops there, so its hit count is 0.
    test::write_file(tmp / "lifecycle.json", R"({"entries":{"m1":{"state":"suppressed"},"m2":["superseded","m9",4]}})");
    auto store = open_store(tmp.path());
    EXPECT_EQ(store->assoc_frequency.value.total_queries, 9u);
    EXPECT_EQ(store->assoc_frequency.value.version, 3u);
    // Text keys of an older file become content hashes.
    EXPECT_EQ(store->assoc_frequency.value.hit_counts.at(memory_store::assoc_frequency_key("a")), 7u);
    // The old text key is replaced, not kept beside its hash, so a count can't be found under two
    // keys.
    EXPECT_FALSE(store->assoc_frequency.value.hit_counts.contains("a"));
    const auto& entries = store->lifecycle.value.entries;
    ASSERT_EQ(entries.size(), 2u);
    // Compared with an entry that sets nothing but the state, so every field the file left out
    // must have its default.
    EXPECT_EQ(entries.at("m1"), lifecycle::LifecycleEntry{lifecycle::LifecycleState::Suppressed});
    EXPECT_EQ(entries.at("m2").superseded_by, "m9");
    EXPECT_EQ(entries.at("m2").last_hit_at_ms, 4u);
    EXPECT_EQ(entries.at("m2").hit_count, 0u);
}

// Each case spoils one file in a folder of its own. Opening must still succeed, give defaults and
// print no complaint. Blank text, wrong types, a required member left out, an unknown state name,
// text after the JSON value and an unreadable path all end the same way.
TEST(MemoryStoreOpen, BadStateFilesGiveDefaultsSilently) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;  // nullptr: a folder of that name
    };
    // The required members differ by file: assoc_frequency.json without "version" falls back to
    // defaults, while LoadsValidStateFiles loads a lifecycle.json without one.
    const Case cases[] = {
        {"blank lifecycle", "lifecycle.json", "  \n\n  "},
        {"state without stable_steps", "memory_state.json", R"({"active":[],"trail":[],"version":1})"},
        {"hit_counts as a list", "assoc_frequency.json", R"({"hit_counts":[],"total_queries":0,"version":1})"},
        {"assoc missing version", "assoc_frequency.json", R"({"hit_counts":{},"total_queries":0})"},
        {"unknown lifecycle state", "lifecycle.json", R"({"version":1,"entries":{"x":{"state":"gone"}}})"},
        {"trailing text", "lifecycle.json", R"({"version":1,"entries":{}} x)"},
        {"lifecycle is a folder", "lifecycle.json", nullptr},
        {"state is a folder", "memory_state.json", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        // A null text puts a folder where the file should be, so the path exists but can't be read
        // as a file. That is a different failure from text that doesn't parse.
        if (c.text)
            test::write_file(tmp / c.file, c.text);
        else
            fs::create_directory(tmp / c.file);
        test::ScopedEnv e1("QVZ_SIMILARITY_THRESHOLD", nullptr);
        test::ScopedEnv e2("QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD", nullptr);
        auto p = persistence_json::open(tmp.path());
        testing::internal::CaptureStderr();
        auto store = ms::open(std::move(*p));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_of(err).size(), 28u);  // the banner only
        EXPECT_EQ(store->memory_state.value.state, memory_state_machine::MemoryState{});
        EXPECT_EQ(store->assoc_frequency.value, ms::AssocFrequency{});
        EXPECT_EQ(store->lifecycle.value, lifecycle::LifecycleTable{});
        // Falling back to defaults must not rewrite the bad file: its content stays as it was for
        // someone to recover. The folder cases have no text to compare.
        if (c.text) {
            EXPECT_EQ(test::read_file(tmp / c.file), c.text);
        }
    }
}

// A valid value other than the default is announced, a valid value equal to the default is silent,
// and a bad one is reported and replaced by 0.5. Each case compares the whole output, so an extra
// line fails too.
TEST(MemoryStoreOpen, SimilarityThresholdSetting) {
    struct Case {
        const char* value;
        float expected;
        const char* message;  // after the banner; "" for none
    };
    // Spaces around a number are accepted, as in " 0.8 ". NaN parses as a number but is outside
    // the range. An empty value counts as set and is reported, while nullptr means unset and
    // prints nothing. The message quotes the value as it was given.
    const Case cases[] = {
        {" 0.8 ", 0.8f, "[QVZ·写入去重] 相似度阈值被 QVZ_SIMILARITY_THRESHOLD 覆盖为 0.800（默认 0.500）\n"},
        {"0.5", 0.5f, ""},
        {"1.2", 0.5f, "[QVZ·写入去重] ⚠ 环境变量 QVZ_SIMILARITY_THRESHOLD=1.2 非法（需 0.0~1.0），已回退默认 0.500\n"},
        {"-0.1", 0.5f, "[QVZ·写入去重] ⚠ 环境变量 QVZ_SIMILARITY_THRESHOLD=-0.1 非法（需 0.0~1.0），已回退默认 0.500\n"},
        {"NaN", 0.5f, "[QVZ·写入去重] ⚠ 环境变量 QVZ_SIMILARITY_THRESHOLD=NaN 非法（需 0.0~1.0），已回退默认 0.500\n"},
        {"abc", 0.5f, "[QVZ·写入去重] ⚠ 环境变量 QVZ_SIMILARITY_THRESHOLD=abc 非法（需 0.0~1.0），已回退默认 0.500\n"},
        {"", 0.5f, "[QVZ·写入去重] ⚠ 环境变量 QVZ_SIMILARITY_THRESHOLD= 非法（需 0.0~1.0），已回退默认 0.500\n"},
        {nullptr, 0.5f, ""},
    };
    const std::string banner = std::string(ms::kPrivacyBanner) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        test::TempDir tmp;
        // A null value unsets the variable for this case, which differs from setting it to an
        // empty string.
        test::ScopedEnv e1("QVZ_SIMILARITY_THRESHOLD", c.value);
        test::ScopedEnv e2("QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD", nullptr);
        auto p = persistence_json::open(tmp.path());
        testing::internal::CaptureStderr();
        auto store = ms::open(std::move(*p));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), banner + c.message);
        EXPECT_FLOAT_EQ(store->similarity_threshold, c.expected);
    }
}

// The rules differ from the similarity setting: the upper end 1.0 is excluded, valid values print
// nothing, and empty or blank text is treated as unset without a message.
TEST(MemoryStoreOpen, InfoGainThresholdSetting) {
    const std::string prefix = "[QVZ·调节] QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD 配置无效（";
    const std::string suffix = "），已回退默认阈值 0.0100\n";
    struct Case {
        const char* value;
        float expected;
        std::string message;
    };
    // Out-of-range messages print the parsed number, so "1.0" appears as 1, while "x1" fails
    // earlier and gives the parse error instead. Zero is a valid threshold and must not be
    // mistaken for an unset one.
    const Case cases[] = {
        {"1.0", 0.01f, prefix + "值 1 超出允许范围 [0.0, 1.0)" + suffix},
        {"inf", 0.01f, prefix + "值 inf 超出允许范围 [0.0, 1.0)" + suffix},
        {"x1", 0.01f, prefix + "无法解析为数值: invalid float literal" + suffix},
        {"0", 0.0f, ""},
        {" 0.02 ", 0.02f, ""},
        {"", 0.01f, ""},
        {"  ", 0.01f, ""},
        {nullptr, 0.01f, ""},
    };
    const std::string banner = std::string(ms::kPrivacyBanner) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        test::TempDir tmp;
        test::ScopedEnv e1("QVZ_SIMILARITY_THRESHOLD", nullptr);
        test::ScopedEnv e2("QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD", c.value);
        auto p = persistence_json::open(tmp.path());
        testing::internal::CaptureStderr();
        auto store = ms::open(std::move(*p));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), banner + c.message);
        EXPECT_FLOAT_EQ(store->regulator.value.info_gain_threshold, c.expected);
        // The baseline has to start at the configured value as well, because the allowed range of
        // later adjustments is measured from it.
        EXPECT_FLOAT_EQ(store->regulator.value.info_gain_baseline, c.expected);
    }
}

// The parent of the wanted folder is a regular file, so no folder can be made below it on any run,
// whatever the permissions.
TEST(MemoryStoreOpen, OpenFailsWhenFolderCannotBeCreated) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    auto p = persistence_json::open(tmp.path() / "file" / "sub");
    ASSERT_FALSE(p.has_value());
    // Just the fixed start is compared, since what follows the opening quote depends on the
    // temporary folder.
    EXPECT_TRUE(p.error().display().starts_with("无法创建数据目录 '"));
}

// ---------------------------------------------------------------------------
// Regulation and health state

TEST(MemoryStoreRegulation, NewStoreValues) {
    test::TempDir tmp;
    // The threshold also decides info_gain_max_deviation: the default 0.01 gives the 0.05 expected
    // below, while 0.001 would give 0.005.
    test::ScopedEnv e("QVZ_SYNTHESIS_INFO_GAIN_THRESHOLD", nullptr);
    auto store = open_store(tmp.path());
    const auto& r = store->regulator.value;
    EXPECT_EQ(r.regulation_interval_ms, 300000u);
    EXPECT_EQ(r.oscillation_window, 5u);
    EXPECT_EQ(r.drift_threshold, 8u);
    EXPECT_EQ(r.freeze_threshold, 10u);
    EXPECT_FLOAT_EQ(r.step_multiplier, 1.0f);
    EXPECT_TRUE(r.auto_regulate);
    EXPECT_TRUE(r.synthesis_enabled);
    EXPECT_FALSE(r.is_frozen);
    EXPECT_FLOAT_EQ(r.info_gain_max_deviation, 0.05f);
    EXPECT_EQ(store->regulator_heartbeat.value.last_action, "never");
    EXPECT_EQ(store->regulator_heartbeat.value.run_count, 0u);
    EXPECT_FALSE(store->regulator_heartbeat.value.last_reason);
    EXPECT_EQ(store->hint_escalation.value.label, "action_required");
    EXPECT_EQ(store->hint_escalation.value.threshold, 3u);
    // Garbage collection is already due at time 1, so a new store doesn't have to wait out an
    // interval before its first run.
    EXPECT_TRUE(regulation_state::gc_due(store->gc.value, 1));

    const auto& b = store->complexity_budget.value;
    ASSERT_EQ(b.causal_chains.size(), 6u);
    EXPECT_EQ(b.causal_chains[1].parameter, "information_gain_threshold");
    EXPECT_EQ(b.causal_chains[1].chain.size(), 5u);
    EXPECT_FLOAT_EQ(b.budget_consumed, 0.625f);
    EXPECT_NEAR(b.maintainability_score, 0.42321426f, 1e-6);
    EXPECT_GT(b.generated_at_ms, 0u);
    // Evaluated on a copy, so the store's own budget stays as opening left it. An argument of 8
    // brings the consumed share to 1.0, against 0.625 for the new store, which equals 5 / 8.
    auto again = b;
    complexity_budget::evaluate(again, 8);
    EXPECT_FLOAT_EQ(again.budget_consumed, 1.0f);
}

TEST(MemoryStoreRegulation, MaxDeviationFollowsThreshold) {
    const std::pair<float, float> cases[] = {{0.001f, 0.005f}, {0.5f, 0.05f}, {0.0001f, 0.001f}, {0.01f, 0.05f}};
    for (auto [t, dev] : cases)
        EXPECT_FLOAT_EQ(regulation_state::initial_regulator(t).info_gain_max_deviation, dev) << t;
}

TEST(MemoryStoreRegulation, HighBaselineNeverInvertsTheBounds) {
    // A baseline of 0.5 puts max(0.5 - 0.05, 0.001) above min(0.55, 0.1).
    auto r = regulation_state::initial_regulator(0.5f);
    // Taken as they are, the limits would be 0.45 below and 0.1 above. Clamping to a range whose
    // low end is above its high end has no sensible result, so the bounds must come back in order.
    const auto bounds = regulation_state::threshold_bounds(r);
    EXPECT_LE(bounds.lo, bounds.hi);
    testing::internal::CaptureStderr();
    // The call may print a warning. The capture keeps it out of the test output, and its text
    // isn't checked in this part.
    const float out = dao_regulator::smooth_info_gain_threshold(r, 0.495f);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(out, bounds.lo);
    EXPECT_LE(out, bounds.hi);

    // The ordinary case bounds and warns as documented.
    auto plain = regulation_state::initial_regulator(0.01f);
    // With the running average already at 0.1, feeding in 0.1 leaves it at 0.1 whatever the
    // smoothing weight. The value to bound is therefore known: 0.1000 is above 0.0100 + 0.0500, so
    // it is cut to 0.0600, as the message says.
    plain.info_gain_ema = 0.1f;
    testing::internal::CaptureStderr();
    const float up = dao_regulator::smooth_info_gain_threshold(plain, 0.1f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[QVZ·调节·防漂移] 阈值 0.1000 超出基线 0.0100±0.0500 范围，已截断为 0.0600\n");
    EXPECT_FLOAT_EQ(up, 0.06f);
}

// The statistics belong to the whole process, not to a store, so the test needs no folder and must
// allow for holds recorded by other tests.
TEST(MemoryStoreRegulation, LockStatsReportLayout) {
    sync::record_hold("consolidate", std::chrono::milliseconds(120));
    sync::record_hold("consolidate", std::chrono::milliseconds(80));
    // A name that differs from "store.read" by its capital. The report must still have exactly the
    // seven members listed below, so this hold must not add a row of its own.
    sync::record_hold("Store.read", std::chrono::milliseconds(500));
    const json::Value v = ms::lock_stats_json();
    const json::Object& members = v.get_object();
    ASSERT_EQ(members.size(), 7u);
    const char* names[] = {"store.write", "mcp.store", "store.health", "consolidate", "graph.flush", "store.read",
                           "write_waiters"};
    // Compared by index, so the order of the members is part of the layout, not just their names.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(members[i].key, names[i]);
    const json::Value& c = *v.find("consolidate");
    // The longest hold is kept, not the sum: 120 and 80 give 120, not 200. It is a lower bound
    // because a longer hold from elsewhere in the process would also count.
    EXPECT_GE(*c.find("hold_ms_max")->as_u64(), 120u);
    // Other tests of the same process may have held the MCP lock: check the
    // row's layout, not its values.
    const json::Object& row = v.find("mcp.store")->get_object();
    const char* keys[] = {"waits", "wait_ms_total", "wait_ms_max", "timeouts", "hold_ms_max"};
    ASSERT_EQ(row.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(row[i].key, keys[i]);
    // The last member is a plain number rather than a row of counters, and it is 0 because no
    // thread is waiting to write here.
    EXPECT_EQ(*v.find("write_waiters")->as_u64(), 0u);
}

// ---------------------------------------------------------------------------
// Lifecycle table

TEST(LifecycleTable, MarkingRules) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // An id without an entry counts as active. The table therefore needs entries just for memories
    // that were marked or hit.
    EXPECT_TRUE(ms::is_lifecycle_active(*store, "a"));
    EXPECT_TRUE(ms::mark_superseded(*store, "a", "b", 10));
    // The result says whether the mark changed anything. Naming the same successor again doesn't,
    // even with a later time; naming another one, as on the next line, does and replaces it.
    EXPECT_FALSE(ms::mark_superseded(*store, "a", "b", 11));
    EXPECT_TRUE(ms::mark_superseded(*store, "a", "c", 12));
    EXPECT_EQ(ms::lifecycle_entry(*store, "a")->superseded_by, "c");
    EXPECT_FALSE(ms::is_lifecycle_active(*store, "a"));

    EXPECT_TRUE(ms::mark_suppressed(*store, "s", 20));
    auto e = *ms::lifecycle_entry(*store, "s");
    EXPECT_EQ(e.state, lifecycle::LifecycleState::Suppressed);
    EXPECT_EQ(e.updated_at_ms, 20u);
    EXPECT_EQ(e.hit_count, 0u);
    // A repeated suppression is no change and must keep the first time, 20, so updated_at_ms still
    // tells when the state was entered.
    EXPECT_FALSE(ms::mark_suppressed(*store, "s", 30));
    EXPECT_EQ(ms::lifecycle_entry(*store, "s")->updated_at_ms, 20u);

    // A hit never revives a suppressed entry; removal does.
    ms::record_lifecycle_hits(*store, {"s", "s"}, 40);
    // The id was passed twice in one call and counts twice; hits aren't reduced to one per call.
    EXPECT_EQ(ms::lifecycle_entry(*store, "s")->hit_count, 2u);
    EXPECT_FALSE(ms::is_lifecycle_active(*store, "s"));
    EXPECT_TRUE(ms::remove_lifecycle_entry(*store, "s"));
    // The second removal finds nothing and says so, which makes it harmless to repeat.
    EXPECT_FALSE(ms::remove_lifecycle_entry(*store, "s"));
    EXPECT_TRUE(ms::is_lifecycle_active(*store, "s"));

    // The entry is created directly with the largest count. One more hit must leave it there; a
    // plain increment would wrap to 0 and make the most-read memory look unread.
    store->lifecycle.value.entries["max"].hit_count = UINT64_MAX;
    ms::record_lifecycle_hits(*store, {"max"}, 50);
    EXPECT_EQ(ms::lifecycle_entry(*store, "max")->hit_count, UINT64_MAX);
}

TEST(LifecycleTable, SaveRulesAndFileLayout) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    const fs::path file = tmp / "lifecycle.json";

    // Unchanged: nothing written, even with force.
    ASSERT_TRUE(ms::save_lifecycle_table(*store, true));
    EXPECT_FALSE(fs::exists(file));

    // Each successful mark sets the dirty flag, which the saves below depend on. The times 7 and 8
    // are chosen by hand so the file's text can be compared exactly.
    ms::mark_suppressed(*store, "m1", 7);
    ms::mark_superseded(*store, "m2", "m1", 8);
    // Unforced within a minute of opening: nothing written.
    ASSERT_TRUE(ms::save_lifecycle_table(*store, false));
    EXPECT_FALSE(fs::exists(file));
    // A save that was put off must leave the flag set, or the change would be lost when no later
    // mark sets it again.
    EXPECT_TRUE(store->lifecycle_dirty.load());

    ASSERT_TRUE(ms::save_lifecycle_table(*store, true));
    EXPECT_FALSE(store->lifecycle_dirty.load());
    // The exact bytes are compared: entries in id order, an absent successor written as null,
    // times as plain numbers, no readers member when an entry has none, and no newline at the end.
    EXPECT_EQ(test::read_file(file),
              "{\n"
              "  \"version\": 1,\n"
              "  \"entries\": {\n"
              "    \"m1\": {\n"
              "      \"state\": \"suppressed\",\n"
              "      \"superseded_by\": null,\n"
              "      \"last_hit_at_ms\": 0,\n"
              "      \"hit_count\": 0,\n"
              "      \"updated_at_ms\": 7\n"
              "    },\n"
              "    \"m2\": {\n"
              "      \"state\": \"superseded\",\n"
              "      \"superseded_by\": \"m1\",\n"
              "      \"last_hit_at_ms\": 0,\n"
              "      \"hit_count\": 0,\n"
              "      \"updated_at_ms\": 8\n"
              "    }\n"
              "  }\n"
              "}");

    // An unforced save a minute after the last one writes.
    ms::record_lifecycle_hits(*store, {"m3"}, 9);
    // Moves the time of the last save back by 61 seconds instead of waiting, which puts it just
    // past the one-minute limit.
    store->lifecycle_saved_at.value -= std::chrono::seconds(61);
    ASSERT_TRUE(ms::save_lifecycle_table(*store, false));
    auto reread = open_store(tmp.path());
    // The table read back equals the one in memory, including m3, whose entry was created by its
    // hit alone.
    EXPECT_EQ(reread->lifecycle.value, store->lifecycle.value);
}

// A global memory is read by every tenant: the hits are counted in the
// totals and again under the reader's user key, and a caller with a user
// sees only its own; reads of no known user (older files, callers without
// a user) are in the totals alone. The readers survive a save and a reopen.
TEST(LifecycleTable, HitsAreKeptPerReader) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // These five hits belong to no reader, so they must show in the total and in nobody's own
    // count.
    store->lifecycle.value.entries["g"].hit_count = 5;  // counted before readers were kept
    store->lifecycle.value.entries["g"].last_hit_at_ms = 3;
    ms::queue_side_effect_bounded(*store, ms::ActivationsEffect{{{"g", 0.9f}}, std::string("k::alice")});
    ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{"g"}, std::string("k::alice")});
    ms::queue_side_effect_bounded(*store, ms::ActivationsEffect{{{"g", 0.8f}}, std::string("k::bob")});
    ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{"g", "g"}, std::string("k::bob")});
    ms::queue_side_effect_bounded(*store, ms::ActivationsEffect{{{"g", 0.7f}}, std::nullopt});
    ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{"g"}, std::nullopt});
    // The result counts queued effects, not hits: six were queued, though bob's effect alone
    // carries two hits.
    EXPECT_EQ(ms::flush_read_side_effects(*store), 6u);

    // Each activation leaves one step in the order queued, with the user who caused it, and the
    // last one has none.
    const auto& trail = store->memory_state.value.state.trail;
    ASSERT_EQ(trail.size(), 3u);
    EXPECT_EQ(trail[0].user_id, "k::alice");
    EXPECT_EQ(trail[1].user_id, "k::bob");
    EXPECT_FALSE(trail[2].user_id);

    auto e = ms::lifecycle_entry(*store, "g");
    ASSERT_TRUE(e);
    // 5 from before, 1 from alice, 2 from bob and 1 without a user make 9.
    EXPECT_EQ(e->hit_count, 9u);
    struct Case {
        const char* who;
        std::optional<ms::CallerScope> scope;
        uint64_t hits;
    };
    // A scope with a user sees that user's hits, and a session added to it changes nothing. A user
    // who never read the memory gets 0 rather than the total. Without a user, whether there is no
    // scope or just a session, the total of 9 is shown.
    const Case cases[] = {
        {"alice", ms::CallerScope{"k::alice", std::nullopt}, 1},
        {"bob in a session", ms::CallerScope{"k::bob", "s1"}, 2},
        {"carol, who never read it", ms::CallerScope{"k::carol", std::nullopt}, 0},
        {"no scope", std::nullopt, 9},
        {"a session without a user", ms::CallerScope{std::nullopt, "s1"}, 9},
    };
    for (const Case& c : cases) {
        const lifecycle::ReaderHits seen = ms::lifecycle_hits_seen_by(*e, c.scope);
        EXPECT_EQ(seen.hit_count, c.hits) << c.who;
        // The older hits ended at time 3, so a reader's own last hit must be later than that
        // exactly when they have hits. Carol must not be given a time taken from another reader.
        EXPECT_EQ(seen.last_hit_at_ms > 3, c.hits > 0) << c.who;
    }

    ASSERT_TRUE(ms::save_lifecycle_table(*store, true));
    ASSERT_TRUE(ms::save_memory_state(*store));
    auto reread = open_store(tmp.path());
    EXPECT_EQ(reread->lifecycle.value, store->lifecycle.value);
    EXPECT_EQ(reread->memory_state.value.state.trail, trail);
    // A reader's counts are only in the object form; an entry that has none
    // reads as before.
    auto table = lifecycle::table_from_json_text(
        R"({"entries":{"a":{"hit_count":2,"readers":{"u":{"hit_count":1,"last_hit_at_ms":4}}},"b":["active",null,1,1,1]}})");
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(table->entries.at("a").readers.at("u"), (lifecycle::ReaderHits{1, 4}));
    EXPECT_TRUE(table->entries.at("b").readers.empty());
    // One bad count makes the whole table fail to parse rather than dropping that reader. A
    // negative count and, below, readers given as a list are both refused.
    EXPECT_FALSE(lifecycle::table_from_json_text(R"({"entries":{"a":{"readers":{"u":{"hit_count":-1}}}}})"));
    EXPECT_FALSE(lifecycle::table_from_json_text(R"({"entries":{"a":{"readers":[1]}}})"));
}

TEST(LifecycleTable, ShutdownKeepsRecentHits) {
    test::TempDir tmp;
    {
        // The inner scope ends this store before the folder is opened again, so the second one can
        // learn of the hits from the files alone.
        auto store = open_store(tmp.path());
        std::vector<ms::AuditEventInput> events;
        store->audit.value = std::make_unique<RecordingAudit>(&events);
        // The hits are queued but not applied, so the shutdown has to apply the queue first and
        // save the table after it. In the other order the file would lack them.
        ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{"m1", "m1"}});
        store->pending_audit_events.value.push_back({"memory_deleted", "d", "r", {"m1"}, {}});
        // Well within a minute of opening: only a forced save writes.
        ASSERT_TRUE(ms::flush_for_shutdown(*store).lifecycle_saved);
        // The event put straight into the pending list must have reached the audit by the time the
        // shutdown returns.
        EXPECT_EQ(events.size(), 1u);
    }
    auto reopened = open_store(tmp.path());
    auto e = ms::lifecycle_entry(*reopened, "m1");
    ASSERT_TRUE(e);
    // Both hits of the one queued effect were on disk, although the table had been opened less
    // than a minute before.
    EXPECT_EQ(e->hit_count, 2u);
}

// The check gets the words picked as the target, whether the request is Chinese, and the full
// request. The same candidate can depend on all three, so a change to its rules should be tried
// against every row here.
TEST(LifecycleTable, ForgetTargetCheck) {
    struct Case {
        const char* candidate;
        bool chinese;
        const char* whole;
        bool accepted;
    };
    const Case cases[] = {
        {"x", false, "forget x", false},
        {"过期的笔记", true, "删除记忆过期的笔记", false},
        {"了结", true, "删除了结", false},
        {"那条笔记了", true, "请删除那条笔记了", true},
        {"那条笔记了", false, "请删除那条笔记了", true},
        {"旧的笔记了", true, "删除旧的笔记了", false},
        {"笔记了旧", true, "删除笔记了旧", false},
        {"old notes", false, "please forget old notes", true},
    };
    for (const Case& c : cases) {
        auto r = ms::check_forget_target(c.candidate, c.chinese, c.whole);
        EXPECT_EQ(r.has_value(), c.accepted) << c.candidate << " / " << c.whole;
        if (r) {
            // An accepted target comes back unchanged; the check decides but doesn't trim or
            // rewrite.
            EXPECT_EQ(*r, c.candidate);
        }
    }
}

// ---------------------------------------------------------------------------
// Saving, updating, deleting

TEST(MemoryStoreWrite, SaveUpdateDeleteWriteTheJournal) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    const fs::path journal = tmp / "memories.journal.jsonl";

    // No snapshot yet: the first save writes memories.json.
    ASSERT_TRUE(ms::save_memory(*store, mem("a", "alpha text")));
    EXPECT_TRUE(fs::exists(tmp / "memories.json"));
    // The first save goes to the snapshot alone. Journal lines begin with the second write, so the
    // counts below don't include memory a as first saved.
    EXPECT_FALSE(fs::exists(journal));
    ASSERT_TRUE(ms::save_memory(*store, mem("b", "beta text")));
    // The same id with new text: saving it again replaces the memory instead of adding another,
    // which leaves two memories and two journal lines.
    Memory changed = mem("a", "alpha changed");
    ASSERT_TRUE(ms::save_memory(*store, changed));
    auto lines = lines_of(test::read_file(journal));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"alpha changed\""), std::string::npos);
    // Upsert in place: order a, b kept.
    auto cached = store->persistence->cached();
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 2u);
    EXPECT_EQ((*cached)[0].content, "alpha changed");

    // Update with the same text still versions it; importance is optional.
    auto prev = ms::update_memory(*store, "b", "beta text", std::nullopt);
    // Two layers to test: the outer one tells whether the write worked, the inner one whether the
    // id was known. The value is the memory as it was before the update, hence version 1.
    ASSERT_TRUE(prev && *prev);
    EXPECT_EQ((*prev)->version, 1u);
    auto now_b = ms::get_memory(*store, "b", std::nullopt);
    ASSERT_TRUE(now_b && *now_b);
    EXPECT_EQ((*now_b)->version, 2u);
    ASSERT_EQ((*now_b)->version_history.size(), 1u);
    // Passing no importance keeps the old one, the default of 5.
    EXPECT_EQ((*now_b)->importance, 5);
    ASSERT_TRUE(ms::update_memory(*store, "b", "beta new", uint8_t{9}));
    EXPECT_EQ((*ms::get_memory(*store, "b", std::nullopt))->importance, 9);
    // Each update writes the one memory it changed.
    lines = lines_of(test::read_file(journal));
    // Two lines from the saves and two from the updates of b make four. A rewrite of the whole
    // list would add more.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("\"id\":\"b\""), std::string::npos);
    EXPECT_NE(lines[3].find("\"beta new\""), std::string::npos);

    // An unknown id writes nothing.
    auto none = ms::update_memory(*store, "zzz", "x", std::nullopt);
    ASSERT_TRUE(none);
    // An unknown id isn't an error: the call succeeds and hands back nothing.
    EXPECT_FALSE(*none);
    EXPECT_EQ(lines_of(test::read_file(journal)).size(), 4u);
    EXPECT_EQ((*ms::get_memory(*store, "b", std::nullopt))->content, "beta new");

    // Delete: tombstone line; unknown id changes nothing.
    const std::string before = test::read_file(journal);
    auto missing = ms::delete_memory(*store, "zzz");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(test::read_file(journal), before);
    // Read just before the deletion, so the later comparison shows that this call itself advanced
    // the generation, by which cached views can tell that they are out of date.
    auto gen = store->cache.generation.load();
    auto deleted = ms::delete_memory(*store, "a");
    ASSERT_TRUE(deleted && *deleted);
    // A deletion is appended as a short marker, and replaying the journal drops the memory. The
    // earlier lines of a stay in the file.
    EXPECT_EQ(lines_of(test::read_file(journal)).back(), R"({"id":"a","deleted":true})");
    EXPECT_GT(store->cache.generation.load(), gen);
    auto page = ms::list_all_memories(*store, ms::ListQuery{});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->total, 1u);
    EXPECT_EQ(page->memories[0].id, "b");

    // A second store on the same folder sees the same memories.
    auto other = open_store(tmp.path());
    // This store has nothing in memory, so its view comes from the snapshot with the journal
    // replayed on top. It must show the updated b and not the deleted a.
    auto page2 = ms::list_all_memories(*other, ms::ListQuery{});
    ASSERT_TRUE(page2);
    ASSERT_EQ(page2->total, 1u);
    EXPECT_EQ(page2->memories[0].content, "beta new");
}

TEST(MemoryStoreWrite, DeleteRemovesGraphEdges) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    ASSERT_TRUE(ms::save_memory(*store, mem("a", "alpha")));
    ASSERT_TRUE(ms::save_memory(*store, mem("b", "beta")));
    // Without a graph the step is skipped.
    ASSERT_TRUE(*ms::delete_memory(*store, "b"));

    auto graph = std::make_unique<FakeGraph>();
    // The raw pointer is kept because ownership moves to the store on the next line. It stays
    // valid for as long as the store holds this graph.
    FakeGraph* g = graph.get();
    store->graph.value = std::move(graph);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(*ms::delete_memory(*store, "a"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QVZ-GRAPH] 已随记忆删除清理 2 条关联边（id=a）\n");
    EXPECT_EQ(g->removed, std::vector<std::string>{"a"});

    ASSERT_TRUE(ms::save_memory(*store, mem("c", "gamma")));
    // The memory is deleted before its edges, and a failure in the second step can't undo the
    // first. The deletion therefore still reports success, and the failure is a warning that the
    // edges remain.
    g->fail_remove = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(*ms::delete_memory(*store, "c"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[QVZ-GRAPH] ⚠ 记忆已删除，但其关联边清理失败（将残留为悬空边）: disk gone\n");
}

// Every write path appends only what it changed, however large the store:
// a path that wrote the whole list per call would reach the journal's cap
// within a few calls. Replaying the journal gives what the store holds.
TEST(MemoryStoreWrite, EachWriteAppendsOnlyWhatItChanged) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    std::vector<Memory> all;
    // Fifty memories make a rewrite easy to see: it would add dozens of lines where one or two are
    // expected.
    for (int i = 0; i < 50; ++i) all.push_back(mem("m" + std::to_string(i), "text number " + std::to_string(i)));
    ASSERT_TRUE(persistence_json::save_memories(*store->persistence, all));  // first write: the snapshot
    // Fills the view now, so the steps below have something to change in place; without it the
    // next read would simply load everything from the files.
    ASSERT_TRUE(ms::load_cached(store->cache, *store->persistence));
    const fs::path journal = tmp / "memories.journal.jsonl";
    ms::MemoryStoreOps ops(*store);
    // The two adapters differ in reach: ops goes through the store and its view, plain works on
    // the files alone. The change of m9 made through plain is checked in the replay, not through
    // the view.
    persistence_json::PlainStoreOps plain(*store->persistence);

    struct Step {
        const char* name;
        std::function<bool()> run;
        size_t lines;
        const char* last_id;
    };
    // The steps run in order on one store, each on ids of its own, so a later step can't hide the
    // result of an earlier one. The unknown id must add no line, and the batch of two must add
    // exactly two.
    const Step steps[] = {
        {"update", [&] { auto r = ms::update_memory(*store, "m7", "seventh", uint8_t{8}); return r && *r; }, 1, "m7"},
        {"update unknown", [&] { auto r = ms::update_memory(*store, "nope", "x", std::nullopt); return r && !*r; }, 0, ""},
        {"correct", [&] { auto r = memory_types::correct_memory(ops, "m8", "eighth", std::nullopt); return r && *r; },
         1, "m8"},
        {"correct (files only)",
         [&] { auto r = memory_types::correct_memory(plain, "m9", "ninth", std::string("typo")); return r && *r; }, 1,
         "m9"},
        {"batch update",
         [&] { return persistence_json::update_memories(*store->persistence, {mem("m1", "one"), mem("m2", "two")}).has_value(); },
         2, "m2"},
        {"archive",
         [&] { auto r = persistence_json::archive_memories(ops, {all[3]}, "test"); return r && *r == 1; }, 1, "m3"},
        {"delete", [&] { auto r = ms::delete_memory(*store, "m4"); return r && *r; }, 1, "m4"},
    };
    for (const Step& step : steps) {
        // Counted again before each step, so a step is judged by the lines it added, whatever the
        // earlier ones wrote.
        const size_t before = lines_of(test::read_file(journal)).size();
        ASSERT_TRUE(step.run()) << step.name;
        const auto lines = lines_of(test::read_file(journal));
        ASSERT_EQ(lines.size(), before + step.lines) << step.name;
        if (step.lines > 0) {
            // rfind with position 0 can match just at the start, which makes this a prefix test:
            // the last line must begin with the id of the memory that changed.
            EXPECT_EQ(lines.back().rfind(std::string("{\"id\":\"") + step.last_id + "\"", 0), 0u) << step.name;
        }
    }

    auto replayed = persistence_json::load_memories_from_disk(*store->persistence);
    ASSERT_TRUE(replayed);
    auto cached = store->persistence->cached();
    ASSERT_TRUE(cached);
    EXPECT_EQ(*replayed, *cached);
    // Fifty less the archived m3 and the deleted m4. The updates and corrections replaced memories
    // and added none.
    ASSERT_EQ(replayed->size(), 48u);
    // The search result is used without a check, so this may be called just with ids that are
    // still present, not with m3 or m4.
    auto by_id = [&](const char* id) {
        return *std::find_if(replayed->begin(), replayed->end(), [&](const Memory& m) { return m.id == id; });
    };
    EXPECT_EQ(by_id("m7").content, "seventh");
    EXPECT_EQ(by_id("m7").importance, 8);
    EXPECT_EQ(by_id("m7").version, 2u);
    // A correction without a reason stores a fixed text in its place, while m9 was given one and
    // keeps it in its history.
    EXPECT_EQ(by_id("m8").source, "corrected: 未提供原因");
    EXPECT_EQ(by_id("m9").version_history.back().reason, "typo");
    // The view took the changes in place.
    for (auto [id, text] : {std::pair{"m7", "seventh"}, {"m8", "eighth"}}) {
        // Read through the store rather than from the replay: m7 and m8 were both changed by way
        // of the store, so its view has to show their new text.
        auto seen = ms::get_memory(*store, id, std::nullopt);
        ASSERT_TRUE(seen && *seen) << id;
        EXPECT_EQ((*seen)->content, text);
    }
}

// A change built on files that another process wrote since the view was
// read must not leave the view looking current without that write.
TEST(MemoryStoreWrite, ChangeAfterAnotherProcessWroteReloadsTheView) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    ASSERT_TRUE(ms::save_memory(*store, mem("a", "alpha")));
    ASSERT_TRUE(ms::load_cached(store->cache, *store->persistence));
    // A second persistence on the same folder plays the other process. The store has no notice of
    // its write except through the files.
    persistence_json::JsonPersistence other(tmp.path());
    // The list holds just x, yet a survives, as the total of 2 below shows. This write adds to
    // what is on disk.
    ASSERT_TRUE(persistence_json::save_memories(other, {mem("x", "from elsewhere")}));

    ms::MemoryStoreOps ops(*store);
    // The correction is made while the view still lacks x. If the view were then marked as
    // matching the files, x would stay hidden until some later change forced a reload.
    auto fixed = memory_types::correct_memory(ops, "a", "alpha fixed", std::nullopt);
    ASSERT_TRUE(fixed && *fixed);
    auto page = ms::list_all_memories(*store, ms::ListQuery{});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 2u);
    auto x = ms::get_memory(*store, "x", std::nullopt);
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->has_value());
    EXPECT_EQ((*ms::get_memory(*store, "a", std::nullopt))->content, "alpha fixed");
}

TEST(MemoryStoreWrite, CorrectAndArchiveThroughTheAdapter) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    std::vector<ms::AuditEventInput> events;
    store->audit.value = std::make_unique<RecordingAudit>(&events);
    ASSERT_TRUE(ms::save_memory(*store, mem("a", "old text")));
    ASSERT_TRUE(ms::save_memory(*store, mem("b", "other text")));
    ASSERT_TRUE(ms::load_cached(store->cache, *store->persistence));
    // Gives b a lifecycle entry so that archiving has something to clear; otherwise the check that
    // no entry is left would pass without proving anything.
    ms::mark_suppressed(*store, "b", 1);

    ms::MemoryStoreOps ops(*store);
    auto fixed = memory_types::correct_memory(ops, "a", "new text", std::string("typo"));
    ASSERT_TRUE(fixed && *fixed);
    // The counter is advanced by the store's adapter, so a correction made through it is also seen
    // by the statistics.
    EXPECT_EQ(store->dao_counters.corrections_total.load(), 1u);
    auto line = lines_of(test::read_file(tmp / "memories.journal.jsonl")).back();
    EXPECT_NE(line.find("\"content\":\"new text\""), std::string::npos);
    EXPECT_NE(line.find("\"reason\":\"typo\""), std::string::npos);
    EXPECT_EQ((*ms::get_memory(*store, "a", std::nullopt))->content, "new text");

    auto archived = persistence_json::archive_memories(ops, {mem("b", "other text")}, "归档测试");
    ASSERT_TRUE(archived);
    EXPECT_EQ(*archived, 1u);
    EXPECT_EQ(lines_of(test::read_file(tmp / "memories.journal.jsonl")).back(), R"({"id":"b","deleted":true})");
    // Archiving takes the memory out of the live set, so its lifecycle entry has to go too or it
    // would describe a memory that is no longer listed.
    EXPECT_FALSE(ms::lifecycle_entry(*store, "b"));
    // The archive is the one event here. The two saves, the correction and the suppression
    // recorded none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "memory_archived");
    EXPECT_EQ(events[0].affected_ids, std::vector<std::string>{"b"});
    auto page = ms::list_all_memories(*store, ms::ListQuery{});
    ASSERT_EQ(page->total, 1u);
    // The live list has one memory left, and the archived one is counted separately.
    EXPECT_EQ(ms::compute_dao_metrics(*store)->archived_memories, 1u);
}

// ---------------------------------------------------------------------------
// Queries and statistics

namespace {

// Six memories: two projects spelled in two cases, one without a project,
// one expired, tags, types and importance ties.
std::vector<Memory> query_fixture() {
    std::vector<Memory> v;
    // Takes the parsed time without a check, which holds because every argument below is a valid
    // literal.
    auto at = [](const char* t) { return *datetime::parse_rfc3339(t); };
    Memory m1 = mem("m1", "one", "Alpha");
    m1.created_at = at("2024-01-03T00:00:00Z");
    // m1, m2 and m6 share importance 7, and m1 and m6 share their time too. With both sort keys
    // tied, their order in the results shows whether the sort is stable.
    m1.importance = 7;
    m1.tags = {"x"};
    Memory m2 = mem("m2", "two", "alpha");
    m2.created_at = at("2024-01-01T00:00:00Z");
    m2.importance = 7;
    m2.tags = {"y"};
    m2.event_id = "e1";
    Memory m3 = mem("m3", "three");
    m3.created_at = at("2024-01-02T00:00:00Z");
    m3.importance = 3;
    m3.memory_type = memory_types::MemoryType::Experience;
    m3.entities = {{"Ann", memory_types::EntityKind::Person}};
    m3.event_id = "e1";
    Memory m4 = mem("m4", "four", "Beta");
    m4.created_at = at("2024-01-04T00:00:00Z");
    m4.ttl_days = 1;  // long expired
    m4.tags = {"x", "y"};
    Memory m5 = mem("m5", "five", "Beta");
    // The only time that isn't fixed. It keeps m5 the newest on any day the tests run and makes it
    // the single recent memory in the statistics.
    m5.created_at = datetime::now_utc();
    m5.importance = 9;
    // Tied to session s1, so a caller with a scope can see it just from that session.
    m5.privacy_level = memory_types::PrivacyLevel::Session;
    m5.session_id = "s1";
    m5.event_id = "e2";
    Memory m6 = mem("m6", "six", "Alpha");
    m6.created_at = at("2024-01-03T00:00:00Z");
    m6.importance = 7;
    // Owned by a user, so a scope without that user must not see it, though its project and time
    // equal those of m1.
    m6.user_id = "bob";
    // The order matters: the tests save the memories in this order, and ties are expected to come
    // back in it.
    return {m1, m2, m3, m4, m5, m6};
}

// Keeps the order of the page, so comparing the ids also checks the sorting.
std::vector<std::string> ids(const ms::ListPage& p) {
    std::vector<std::string> out;
    for (const Memory& m : p.memories) out.push_back(m.id);
    return out;
}

}  // namespace

TEST(MemoryStoreQuery, ListFiltersSortAndPaging) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    for (const Memory& m : query_fixture()) ASSERT_TRUE(ms::save_memory(*store, m));

    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        ms::ListQuery q;
        V expected;
        size_t total;
    };
    // Starts with a limit larger than the fixture, so a case gets every match unless it sets its
    // own limit.
    auto q = [](auto&& f) {
        ms::ListQuery x;
        x.limit = 100;
        f(x);
        return x;
    };
    // The total counts the matches before paging: offset 1 and limit 2 return two of 5. A project
    // must match in its exact spelling, so "Alpha" leaves out m2. Tag y finds just m2 because m4
    // has expired. An empty scope hides m5 and m6, and bob's scope shows his own memory and not
    // those without a user.
    const Case cases[] = {
        // Newest first; the expired m4 left out; the session memory visible without a scope.
        {"default", q([](auto&) {}), V{"m5", "m1", "m6", "m3", "m2"}, 5},
        {"include expired", q([](auto& x) { x.include_expired = true; }), V{"m5", "m4", "m1", "m6", "m3", "m2"}, 6},
        // Ties keep snapshot order in both directions.
        {"importance desc", q([](auto& x) { x.sort_by = ms::SortBy::Importance; }), V{"m5", "m1", "m2", "m6", "m3"}, 5},
        {"importance asc",
         q([](auto& x) {
             x.sort_by = ms::SortBy::Importance;
             x.ascending = true;
         }),
         V{"m3", "m1", "m2", "m6", "m5"}, 5},
        {"project exact", q([](auto& x) { x.project = "Alpha"; }), V{"m1", "m6"}, 2},
        {"tags any", q([](auto& x) { x.tags = {"y"}; }), V{"m2"}, 1},
        {"type", q([](auto& x) { x.memory_type = memory_types::MemoryType::Experience; }), V{"m3"}, 1},
        {"scope without session", q([](auto& x) { x.scope = ms::CallerScope{}; }), V{"m1", "m3", "m2"}, 3},
        {"scope bob", q([](auto& x) { x.scope = ms::CallerScope{std::string("bob"), std::nullopt}; }), V{"m6"}, 1},
        {"page",
         q([](auto& x) {
             x.offset = 1;
             x.limit = 2;
         }),
         V{"m1", "m6"}, 5},
        {"limit 0", q([](auto& x) { x.limit = 0; }), V{}, 5},
        {"offset beyond", q([](auto& x) { x.offset = 9; }), V{}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = ms::list_all_memories(*store, c.q);
        ASSERT_TRUE(page);
        EXPECT_EQ(ids(*page), c.expected);
        EXPECT_EQ(page->total, c.total);
    }

    EXPECT_FALSE(*ms::get_memory(*store, "m4", std::nullopt));  // expired
    // An empty scope is stricter than no scope: without a session the caller can't see m5, which
    // the default list above does show. Naming session s1 on the next line makes it visible.
    EXPECT_FALSE(*ms::get_memory(*store, "m5", ms::CallerScope{}));
    EXPECT_TRUE(*ms::get_memory(*store, "m5", ms::CallerScope{std::nullopt, std::string("s1")}));
}

TEST(MemoryStoreQuery, Statistics) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    auto empty = ms::get_stats(*store);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->total_memories, 0u);
    EXPECT_EQ(empty->storage_size_bytes, 0u);
    EXPECT_EQ(ms::count_memories(*store), 0u);
    auto dao0 = ms::compute_dao_metrics(*store);
    ASSERT_TRUE(dao0);
    // With no memories the ratios have nothing to divide by, so they must come out as fixed
    // numbers rather than NaN.
    EXPECT_EQ(dao0->synthesis_ratio, 0.0f);
    EXPECT_EQ(dao0->avg_luoshu_deviation, 0.0f);
    EXPECT_EQ(dao0->dao_isomorphism_score, 1.0f);

    for (const Memory& m : query_fixture()) ASSERT_TRUE(ms::save_memory(*store, m));
    auto s = ms::get_stats(*store);
    ASSERT_TRUE(s);
    // The statistics cover everything stored, so the expired m4 is included, while a default list
    // gives 5.
    EXPECT_EQ(s->total_memories, 6u);
    // What the health check reports: the same total, the expired one counted.
    EXPECT_EQ(ms::count_memories(*store), 6u);
    EXPECT_EQ(s->expired_count, 1u);
    EXPECT_EQ(s->recent_added, 1u);
    // m2, m3 and m5 carry an event. Two of them share e1, so there are three memories but two
    // clusters.
    EXPECT_EQ(s->with_event, 3u);
    EXPECT_EQ(s->event_clusters, 2u);
    EXPECT_EQ(s->with_entity, 1u);
    EXPECT_EQ(s->experience, 1u);
    // Spellings that differ in case are counted together here, unlike in the list filter: m1, m2
    // and m6 all go under "Alpha". A memory without a project is counted as "_global_".
    const std::map<std::string, uint64_t> projects{{"Alpha", 3}, {"Beta", 2}, {"_global_", 1}};
    EXPECT_EQ(s->by_project, projects);
    const std::map<std::string, uint64_t> types{{"experience", 1}, {"fact", 5}};
    EXPECT_EQ(s->by_type, types);
    // The size is the sum of both files, since the first save made the snapshot and the other five
    // went to the journal.
    EXPECT_EQ(s->storage_size_bytes, fs::file_size(tmp / "memories.json") +
                                         fs::file_size(tmp / "memories.journal.jsonl"));
}

// The counts of a list query are those of every memory it matches: the
// same total as the list, expiry and scope applied, whatever its page.
TEST(MemoryStoreQuery, CountsOfAListQuery) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    for (const Memory& m : query_fixture()) ASSERT_TRUE(ms::save_memory(*store, m));
    ms::ListQuery all;
    // A page of one memory, while the counts below must still cover all five matches.
    all.limit = 1;
    auto c = ms::count_listed(*store, all);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->total, 5u);  // m4 has expired
    EXPECT_EQ(c->by_type, (std::map<std::string, uint64_t>{{"experience", 1}, {"fact", 4}}));
    // Beta drops to 1 because its other memory, m4, has expired.
    EXPECT_EQ(c->by_project, (std::map<std::string, uint64_t>{{"Alpha", 3}, {"Beta", 1}, {"_global_", 1}}));
    EXPECT_EQ(c->recent_added, 1u);
    EXPECT_EQ(c->with_event, 3u);
    EXPECT_EQ(c->event_clusters, 2u);
    EXPECT_EQ(c->with_entity, 1u);
    EXPECT_EQ(c->experience, 1u);
    // Only m5 was written in the last 30 days, on today's date.
    ASSERT_EQ(c->added_by_day.size(), 1u);
    const int64_t now = datetime::to_unix_millis(datetime::now_utc());
    // Integer division drops the part of the day that has passed: 90,000,000 ms becomes 1 *
    // 86,400,000, the midnight in UTC that serves as the day's key.
    EXPECT_EQ(c->added_by_day.begin()->first, now / 86'400'000 * 86'400'000);
    EXPECT_EQ(c->added_by_day.begin()->second, 1u);
    // Days east of UTC start at that zone's midnight.
    auto east = ms::count_listed(*store, all, 480);
    ASSERT_TRUE(east);
    ASSERT_EQ(east->added_by_day.size(), 1u);
    // The offset is in minutes: 480 is 28,800,000 ms. Midnight in that zone is 16:00 UTC, so a key
    // ends at 57,600,000 ms into a UTC day, and adding the offset gives a whole day with remainder
    // 0.
    EXPECT_EQ((east->added_by_day.begin()->first + 480 * 60'000) % 86'400'000, 0);

    struct Case {
        const char* name;
        ms::ListQuery q;
    };
    auto q = [](auto f) {
        ms::ListQuery x;
        x.limit = 1;
        f(x);
        return x;
    };
    const Case cases[] = {
        {"expired included", q([](auto& x) { x.include_expired = true; })},
        {"a caller's scope", q([](auto& x) { x.scope = ms::CallerScope{std::string("bob"), std::nullopt}; })},
        {"a session's scope", q([](auto& x) { x.scope = ms::CallerScope{std::nullopt, std::string("s1")}; })},
        {"a project", q([](auto& x) { x.project = "Beta"; })},
        {"a kind", q([](auto& x) { x.memory_type = memory_types::MemoryType::Experience; })},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto page = ms::list_all_memories(*store, k.q);
        auto counts = ms::count_listed(*store, k.q);
        ASSERT_TRUE(page);
        ASSERT_TRUE(counts);
        // Both calls get the same query with a limit of 1, so they agree just when they filter
        // alike and both ignore the page in their totals.
        EXPECT_EQ(counts->total, page->total);
        uint64_t by_type = 0;
        // Each memory has one type, so the counts by type must add up to the total. A memory left
        // out or counted twice would show here.
        for (const auto& [t, n] : counts->by_type) by_type += n;
        EXPECT_EQ(by_type, counts->total);
    }
}

// ---------------------------------------------------------------------------
// Read side effects

TEST(MemoryStoreSideEffects, FlushAppliesEntriesInOrder) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // An empty queue applies nothing and must not create the state file either.
    EXPECT_EQ(ms::flush_read_side_effects(*store), 0u);
    EXPECT_FALSE(fs::exists(tmp / "memory_state.json"));

    ms::queue_side_effect_bounded(*store, ms::ActivationsEffect{{{"a", 0.9f}, {"b", 0.5f}, {"c", 0.2f}}});
    ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{"a"}});
    // No graph is attached yet. The effect is still taken from the queue and counted, and its edge
    // goes nowhere.
    ms::queue_side_effect(*store, ms::CoActivationEffect{{{"a", "b", graph_store::EdgeType::RelatedTo, 0.5f}}});
    // Taken before the flush, as a lower bound for the hit times that the flush sets.
    const uint64_t before = datetime::now_unix_millis_u64();
    EXPECT_EQ(ms::flush_read_side_effects(*store), 3u);

    const auto& st = store->memory_state.value.state;
    ASSERT_EQ(st.trail.size(), 3u);
    // Activations of one effect form a chain: the first step has no origin, then a leads to b and
    // b to c. Reordering them would change the recorded path.
    EXPECT_FALSE(st.trail[0].from_id);
    EXPECT_EQ(st.trail[0].to_id, "a");
    EXPECT_EQ(st.trail[1].from_id, "a");
    EXPECT_EQ(st.trail[2].from_id, "b");
    EXPECT_EQ(st.trail[2].to_id, "c");
    EXPECT_EQ(st.active.size(), 3u);
    EXPECT_TRUE(fs::exists(tmp / "memory_state.json"));
    auto hit = ms::lifecycle_entry(*store, "a");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->hit_count, 1u);
    EXPECT_GE(hit->last_hit_at_ms, before);
    // The flush stamps both times with one reading of the clock, so they must be equal, not merely
    // close.
    EXPECT_EQ(hit->updated_at_ms, hit->last_hit_at_ms);
    // The flush writes the memory state to disk but leaves the lifecycle table marked for a later
    // save.
    EXPECT_TRUE(store->lifecycle_dirty.load());

    // With a graph the co-activation edges reach it.
    auto graph = std::make_unique<FakeGraph>();
    FakeGraph* g = graph.get();
    store->graph.value = std::move(graph);
    ms::queue_side_effect(*store, ms::CoActivationEffect{{{"a", "b", graph_store::EdgeType::RelatedTo, 0.5f}}});
    EXPECT_EQ(ms::flush_read_side_effects(*store), 1u);
    // Just the new edge arrives. The earlier effect was used up while there was no graph and isn't
    // applied again.
    EXPECT_EQ(g->batch, 1u);
}

// Recalls on many threads queue their effects and apply the queue at once:
// one thread applies whatever it finds, the others wait for it. Every effect
// is applied exactly once, the counts handed back add up to all of them,
// and the state ends as after the same effects applied one by one.
TEST(MemoryStoreSideEffects, ConcurrentAppliersApplyEachEffectOnce) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    auto graph = std::make_unique<FakeGraph>();
    FakeGraph* g = graph.get();
    store->graph.value = std::move(graph);
    constexpr size_t kThreads = 8, kRounds = 50;
    std::atomic<size_t> applied{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t r = 0; r < kRounds; ++r) {
                // An id for each thread and round, so an effect applied twice or lost shows up as
                // a wrong count on exactly one entry.
                const std::string id = fmt::format("m-{}-{}", t, r);
                ms::queue_side_effect_bounded(*store, ms::ActivationsEffect{{{id, 0.5f}}});
                ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{id}});
                ms::queue_side_effect(*store, ms::CoActivationEffect{{{id, "hub", graph_store::EdgeType::RelatedTo, 0.5f}}});
                // A call may also apply what other threads queued, or find its own effects already
                // taken, so one result says little. The sum over the calls is what must be right.
                applied += ms::apply_read_side_effects(*store);
            }
        });
    // Everything below is read without locks, which is sound just after all threads have ended.
    for (std::thread& t : threads) t.join();
    // 3 effects * 8 threads * 50 rounds = 1200.
    EXPECT_EQ(applied.load(), 3 * kThreads * kRounds);
    EXPECT_TRUE(store->pending_side_effects.value.empty());
    // One step for each activation effect, 8 * 50 = 400, so none was overwritten by another
    // thread.
    EXPECT_EQ(store->memory_state.value.step, kThreads * kRounds);
    EXPECT_EQ(g->batch, kThreads * kRounds);
    for (size_t t = 0; t < kThreads; ++t)
        for (size_t r = 0; r < kRounds; ++r) {
            auto hit = ms::lifecycle_entry(*store, fmt::format("m-{}-{}", t, r));
            ASSERT_TRUE(hit) << t << " " << r;
            EXPECT_EQ(hit->hit_count, 1u);
        }
}

TEST(MemoryStoreSideEffects, QueueBoundDropsOldest) {
    test::TempDir tmp;
    auto store = open_store(tmp.path());
    // One effect more than fits, named "0" up to the bound itself. Adding the last pushes out "0",
    // which leaves "1" at the front and the size at the bound.
    for (size_t i = 0; i < ms::kSideEffectQueueBound + 1; ++i)
        ms::queue_side_effect_bounded(*store, ms::LifecycleHitsEffect{{std::to_string(i)}});
    auto& q = store->pending_side_effects.value;
    ASSERT_EQ(q.size(), ms::kSideEffectQueueBound);
    EXPECT_EQ(std::get<ms::LifecycleHitsEffect>(q.front()).ids[0], "1");
}

TEST(MemoryStoreSideEffects, TrailStepStability) {
    memory_state_machine::MemoryStateMachine m;
    // A score above 1 is cut to 1.0 when the step is stored.
    ms::push_trail_step(m, std::nullopt, "a", 2.0f);
    EXPECT_EQ(m.state.trail.back().score, 1.0f);
    ms::push_trail_step(m, std::string("a"), "a", 0.5f);
    // A step from a to itself counts as stable; the step to b that follows moves on and sets the
    // count back to 0.
    EXPECT_EQ(m.state.stable_steps, 1);
    ms::push_trail_step(m, std::string("a"), "b", 0.5f);
    EXPECT_EQ(m.state.stable_steps, 0);
    // Twenty more steps after the first three make 23. The trail keeps the newest 16, so it runs
    // from "4" to "19".
    for (int i = 0; i < 20; ++i) ms::push_trail_step(m, std::nullopt, std::to_string(i), 0.1f);
    EXPECT_EQ(m.state.trail.size(), 16u);
    EXPECT_EQ(m.state.trail.back().to_id, "19");
}

TEST(MemoryStoreQuery, ScoreSortPutsNaNLastAndKeepsTies) {
    // NaN compares false with every number, so a plain less-than gives the sort no consistent
    // order. It has to be handled separately.
    const float nan = std::nanf("");
    // The second member is the original position, which makes the order of equal scores visible: 0
    // and 3 share 0.5, and 1 and 4 are both NaN.
    std::vector<std::pair<float, size_t>> v{{0.5f, 0}, {nan, 1}, {0.9f, 2}, {0.5f, 3}, {nan, 4}, {0.1f, 5}};
    auto order = [](const auto& x) {
        std::vector<size_t> o;
        for (auto& p : x) o.push_back(p.second);
        return o;
    };
    auto desc = v;
    ms::sort_by_score(desc, false);
    EXPECT_EQ(order(desc), (std::vector<size_t>{2, 0, 3, 5, 1, 4}));
    auto asc = v;
    ms::sort_by_score(asc, true);
    // Reversing the direction moves the numbers but not the NaN entries, and ties keep their
    // original order rather than being reversed.
    EXPECT_EQ(order(asc), (std::vector<size_t>{5, 0, 3, 2, 1, 4}));
}

}  // namespace memory_store_test

namespace memory_store_test {

namespace {

// Asks for the current view, which reloads it if the files have moved on, and sorts the ids so
// that the comparison doesn't depend on the order of writing. A failed load is reported and gives
// an empty list.
std::vector<std::string> view_ids(MemoryStore& s) {
    auto snap = ms::load_cached(s.cache, *s.persistence);
    EXPECT_TRUE(snap);
    std::vector<std::string> out;
    if (snap)
        for (const auto& m : **snap) out.push_back(m->id);
    std::sort(out.begin(), out.end());
    return out;
}

// Saving in its separate steps: write without flushing, bring the view up to date with the result,
// then flush by its ticket. The view step needs what the first returned. An ASSERT here ends the
// helper, not the calling test.
void write(MemoryStore& s, const Memory& m) {
    auto saved = ms::save_memory_unflushed(s, m);
    ASSERT_TRUE(saved) << saved.error().display();
    ms::commit_saved_memory(s.cache, *saved, m);
    ASSERT_TRUE(ms::flush_saved(s, saved->ticket));
}

}  // namespace

// Two processes on one folder (two stores here): a write of one that first
// took in the other's changes under the write lock must not leave its view
// vouching for files it has not read. Its next read shows the files.
TEST(StoreView, AWriteAfterAnotherProcessWroteLeavesTheViewEqualToTheFiles) {
    test::TempDir dir;
    auto a = open_store(dir.path());
    auto b = open_store(dir.path());
    write(*a, mem("x", "walrus migration notes"));
    // Loads b's view while it matches the files, so that the next write through a makes it stale.
    // Without this read the test wouldn't start from a loaded view.
    EXPECT_EQ(view_ids(*b), std::vector<std::string>{"x"});

    write(*a, mem("y", "kiwi orchard irrigation"));
    // b writes z before it has read y. If that write marked b's view as current, the next line
    // would find x and z but not y.
    write(*b, mem("z", "saxophone lesson thursday"));
    EXPECT_EQ(view_ids(*b), (std::vector<std::string>{"x", "y", "z"}));

    // The reverse case: b's view still holds x, which is gone from the files, and its own write of
    // w must not keep x alive there.
    ASSERT_TRUE(ms::delete_memory(*a, "x"));
    write(*b, mem("w", "harbour crane schedule"));
    EXPECT_EQ(view_ids(*b), (std::vector<std::string>{"w", "y", "z"}));
    // A deletion over files another process changed: the same.
    write(*a, mem("v", "violin bow rehair"));
    ASSERT_TRUE(ms::delete_memory(*b, "w"));
    EXPECT_EQ(view_ids(*b), (std::vector<std::string>{"v", "y", "z"}));
    // The first store is checked as well: it has to notice the deletion that b made.
    EXPECT_EQ(view_ids(*a), (std::vector<std::string>{"v", "y", "z"}));
}

// After another process restored a backup (its mark changed), the state
// files are read again before this process writes them: the working memory
// of the replaced store is not written over the restored file.
TEST(StoreView, StateOfAReplacedStoreIsNotWrittenOverARestore) {
    test::TempDir dir;
    auto s = open_store(dir.path());
    write(*s, mem("old", "note of the replaced store"));
    {
        // The state is changed under its write lock, and the braces release the lock before the
        // save that follows.
        auto g = sync::rwlock_write_or_recover(s->memory_state.lock);
        memory_state_machine::record_activation(s->memory_state.value, "old", 1.0f);
    }
    ASSERT_TRUE(ms::save_memory_state(*s));
    const fs::path state = dir.path() / memory_state_machine::kStateFileName;
    const std::string before = test::read_file(state);
    // Confirms that the id really is in the file; otherwise finding it absent later would prove
    // nothing.
    ASSERT_NE(before.find("old"), std::string::npos);

    // Another window restores: new state file, then the mark.
    fs::remove(state);
    ASSERT_TRUE(restore_mark::note_restore(dir.path()));
    ASSERT_TRUE(ms::save_memory_state(*s));
    // The save succeeds without writing: it noticed the changed mark and read the files again, and
    // as the state file had been removed, there was none to load. Writing first would have brought
    // the old activation back.
    EXPECT_FALSE(fs::exists(state)) << test::read_file(state);
    // What it read again is what it writes from now on.
    ASSERT_TRUE(ms::save_memory_state(*s));
    // The mark is known by now, so this save does write, and the text must come from the state
    // that was read again, without the old id.
    EXPECT_EQ(test::read_file(state).find("old"), std::string::npos);
}

}  // namespace memory_store_test
