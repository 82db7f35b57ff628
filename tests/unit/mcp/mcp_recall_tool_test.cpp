// The MCP `recall` tool: argument reading, modes, filters and scope, the
// answer text, and the run through the dispatcher on a real store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "discovery/velquin_client.hpp"
#include "net/llm_translator.hpp"
#include "base/json.hpp"
#include "mcp/mcp_recall_tool.hpp"
#include "mcp/mcp_server.hpp"
#include "recall/recall_entry.hpp"
#include "store/memory_state_machine.hpp"
#include "memory_fixtures.hpp"
#include "store/memory_store.hpp"
#include "http/server_state.hpp"
#include "stub_http_server.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"

namespace mcp_recall_tool_test {

using namespace qvz;
using memory_store::RecallMode;
using memory_types::Memory;

namespace {

// Text that does not parse marks the test as failed and yields a default Value, so the caller can
// go on without touching an empty result.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// A server state over a real store in its own temporary directory. The directory is declared
// before the state, so it is destroyed after it and the store never outlives its files.
struct RecallFixture {
    test::TempDir dir;
    mcp_server::State state;
    explicit RecallFixture(const std::vector<Memory>& memories = {}) {
        auto store = test::open_store_quietly(dir.path());
        // Keeps what the saves print out of the test output. GoogleTest allows one stderr capture
        // at a time, so a capture must be closed before call() opens its own, and two call()s must
        // not overlap.
        testing::internal::CaptureStderr();
        for (const Memory& m : memories) EXPECT_TRUE(memory_store::save_memory(*store, m));
        testing::internal::GetCapturedStderr();
        state = test::state_over(store, dir.path().string());
    }
    // The answer text, or "error <code>: <message>".
    std::string call(const std::string& tool, const std::string& args) {
        testing::internal::CaptureStderr();
        // The arguments are spliced in as raw JSON, so args must be a complete JSON value. The
        // tool name is not escaped.
        json::Value answer = mcp_server::handle_tools_call(
            state, json::Value(1), parsed(R"({"name":")" + tool + R"(","arguments":)" + args + "}"));
        testing::internal::GetCapturedStderr();
        // An answer holds either a result, whose first content item carries the text, or an error.
        // Folding both into one string lets a test compare refusals and texts in the same way.
        if (const json::Value* r = answer.find("result"))
            return r->find("content")->get_array()[0].find("text")->get_string();
        const json::Value* e = answer.find("error");
        return "error " + json::to_string(*e->find("code")) + ": " + e->find("message")->get_string();
    }
    std::string recall(const std::string& args) { return call("recall", args); }
};

// The ids of the hits, in display order.
std::vector<std::string> hit_ids(const std::string& text) {
    std::vector<std::string> ids;
    const std::string mark = "ID: `";
    // Cuts out what stands between the mark and the next backtick, so "ID: `lake`" gives lake.
    // Association entries use the same mark, so their ids are listed as well, after those of the
    // hits.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t start = at + mark.size();
        ids.push_back(text.substr(start, text.find('`', start) - start));
    }
    return ids;
}

Memory typed(std::string id, std::string content, memory_types::MemoryType type, uint8_t importance = 5) {
    Memory m = test::make_memory(std::move(id), std::move(content));
    m.memory_type = type;
    m.importance = importance;
    return m;
}

}  // namespace

TEST(McpRecallTool, RemembersThenRecallsByAQueryWord) {
    // A null value unsets the variable for the length of the test, so settings of the machine
    // cannot change the outcome. With a token set, calls without a user_id would be refused; a
    // mode set here would replace the fused default.
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv no_mode("QVZ_RECALL_MODE", nullptr);
    test::ScopedEnv no_nav("QVZ_VELQUIN_NAVIGATE", nullptr);
    RecallFixture f;
    std::vector<std::string> ids;
    for (const char* args : {R"({"content":"决定使用 PostgreSQL 作为主数据库","memory_type":"decision","tags":["db","infra"],"project":"shop"})",
                             R"({"content":"前端依赖统一用 pnpm 管理"})", R"({"content":"部署在 Kubernetes 集群上"})"}) {
        std::string text = f.call("remember", args);
        ASSERT_TRUE(text.starts_with("已记住 (ID: ")) << text;
        // The id is a UUID in its 36-character text form. The assertion above makes sure the
        // prefix is there before it is cut off.
        ids.push_back(text.substr(std::string("已记住 (ID: ").size(), 36));
    }

    // Fused by default; with the deep and semantic paths empty the keyword
    // list alone decides, at weight 1 over rank 61. The keyword path scores
    // every memory, so the matching one must come first.
    std::string text = f.recall(R"({"query":"PostgreSQL","top_k":1})");
    // Reads the saved memory back because storing may have given it a category that the call did
    // not name. The expected text includes the category part only if there is one.
    const Memory stored = *memory_store::get_memory(*f.state->store->store, ids[0], std::nullopt).value();
    const std::string category = stored.bagua_category ? "分类: " + *stored.bagua_category + " | " : "";
    EXPECT_EQ(text,
              "记忆检索结果 (共 1 条匹配，记忆库共 3 条，模式: 三路融合（关键词+深度+语义）)\n\n"
              "（记忆 #1 · 相关度 100.0% · 原始分 0.016）\n"
              "内容: 决定使用 PostgreSQL 作为主数据库\n" +
                  category +
                  "类型: decision | 重要性: 5/10 | 标签: db, infra | 项目: shop\n"
                  "ID: `" +
                  ids[0] +
                  "`\n\n"
                  "💡 在回复中引用记忆时，请使用「（根据记忆 #N）」的格式标注来源，让用户能看见和信任记忆的存在。\n");
    // Further hits follow with their share of the best score.
    std::string three = f.recall(R"({"query":"PostgreSQL"})");
    EXPECT_EQ(hit_ids(three).front(), ids[0]) << three;
    // The second keyword hit scores 1/62 = 0.0161 against 1/61 = 0.0164 for the first. That is a
    // share of 61/62, or 98.4%, while both raw scores round to 0.016.
    EXPECT_NE(three.find("（记忆 #2 · 相关度 98.4% · 原始分 0.016）"), std::string::npos) << three;

    // The same store count shows in every mode.
    EXPECT_TRUE(f.recall(R"({"query":"pnpm","qvz_mode":"fast"})")
                    .starts_with("记忆检索结果 (共 3 条匹配，记忆库共 3 条，模式: 关键词匹配)\n\n"));
    // No hits still answers with a text.
    EXPECT_EQ(f.recall(R"({"query":"pnpm","qvz_mode":"fast","project":"nowhere"})"),
              "记忆检索结果 (共 0 条匹配，记忆库共 3 条，模式: 关键词匹配)\n\n未找到相关记忆。使用 remember 工具添加新记忆。\n");
}

// The store count leaves out expired memories in every mode, also once
// the keyword path's index holds the store, and counts a remembered one.
TEST(McpRecallTool, StoreCountLeavesOutExpiredMemories) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv no_mode("QVZ_RECALL_MODE", nullptr);
    test::ScopedEnv no_nav("QVZ_VELQUIN_NAVIGATE", nullptr);
    // Moves all three timestamps back by the same number of days, so the age is the same whichever
    // of them the expiry check reads.
    auto aged = [](std::string id, std::optional<uint32_t> ttl_days, int64_t days_old) {
        Memory m = test::make_memory(std::move(id), "cache layer note");
        m.ttl_days = ttl_days;
        m.created_at = m.updated_at = m.last_accessed = *datetime::add_seconds(datetime::now_utc(), -days_old * 86400);
        return m;
    };
    // gone-1 (3 days old, 1 allowed) and gone-2 (5 days old, 2 allowed) are past their time.
    // kept-ttl has 27 days left, and neither a missing ttl nor a ttl of 0 expires, which leaves 3
    // of the 5.
    RecallFixture f({aged("gone-1", 1, 3), aged("kept-ttl", 30, 3), aged("kept", std::nullopt, 3),
                     aged("gone-2", 2, 5), aged("kept-zero-ttl", 0, 9)});
    // "fast" comes twice on purpose: the first run starts on a fresh store, the last one meets
    // whatever the earlier recalls have built up, and both must count 3.
    for (const char* mode : {"fast", "deep", "fused", "fast"})
        EXPECT_NE(f.recall(fmt::format(R"({{"query":"cache","qvz_mode":"{}"}})", mode)).find("记忆库共 3 条"),
                  std::string::npos)
            << mode;
    // The count has to follow a write made after the recalls above, so 3 becomes 4. A total kept
    // from before would still say 3.
    ASSERT_TRUE(f.call("remember", R"({"content":"a new note on the billing api"})").starts_with("已记住"));
    EXPECT_NE(f.recall(R"({"query":"cache","qvz_mode":"fast"})").find("记忆库共 4 条"), std::string::npos);
}

TEST(McpRecallTool, ModeFromArgumentThenEnvironment) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    RecallFixture f({test::make_memory("a", "alpha beta")});
    struct Case {
        const char* env;
        const char* args;
        const char* label;
        size_t hits;  // the deep path is empty in this build
    };
    // A string argument wins over the environment, even one that names no mode: "" gives fused
    // although the environment says fast. An argument that is not a string, such as 7, counts as
    // absent and leaves the choice to the environment. Mode names are case-sensitive, so "Deep"
    // also ends up as fused.
    const std::vector<Case> cases{
        {nullptr, R"({"query":"alpha"})", "三路融合（关键词+深度+语义）", 1},
        {"deep", R"({"query":"alpha","qvz_mode":"fast"})", "关键词匹配", 1},
        {"deep", R"({"query":"alpha"})", "深度语义检索", 0},
        {"deep", R"({"query":"alpha","qvz_mode":7})", "深度语义检索", 0},
        {nullptr, R"({"query":"alpha","qvz_mode":"Deep"})", "三路融合（关键词+深度+语义）", 1},
        {"fast", R"({"query":"alpha","qvz_mode":""})", "三路融合（关键词+深度+语义）", 1},
    };
    for (const Case& c : cases) {
        // Created inside the loop so that each case runs under its own setting, which is undone
        // before the next one starts.
        test::ScopedEnv mode("QVZ_RECALL_MODE", c.env);
        std::string text = f.recall(c.args);
        EXPECT_TRUE(text.starts_with(fmt::format("记忆检索结果 (共 {} 条匹配，记忆库共 1 条，模式: {})\n\n", c.hits,
                                                 c.label)))
            << c.args << " -> " << text;
    }
}

TEST(McpRecallTool, TopKIsClampedAndLenient) {
    struct Case {
        const char* args;
        uint64_t top_k;
    };
    // Whole numbers are clamped to 1 to 100, and the largest 64-bit value must not wrap on the
    // way. Negative numbers, fractions, strings and arguments that are not an object fall back to
    // 5.
    const std::vector<Case> cases{
        {R"({})", 5},          {R"({"top_k":0})", 1},      {R"({"top_k":1})", 1},
        {R"({"top_k":100})", 100}, {R"({"top_k":500})", 100}, {R"({"top_k":18446744073709551615})", 100},
        {R"({"top_k":-3})", 5},  {R"({"top_k":2.5})", 5},    {R"({"top_k":"7"})", 5},
        {R"([7])", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp_recall_tool::recall_top_k(parsed(c.args)), c.top_k) << c.args;

    // Through the tool: 0 gives one hit, a string gives the default.
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv fast("QVZ_RECALL_MODE", "fast");
    std::vector<Memory> many;
    // Seven matching memories are more than any of the limits tried below, so the counts 1, 5 and
    // 6 come from top_k and not from the size of the store.
    for (int i = 0; i < 7; ++i) many.push_back(test::make_memory(fmt::format("m{}", i), fmt::format("shared word {}", i)));
    RecallFixture f(many);
    EXPECT_EQ(hit_ids(f.recall(R"({"query":"shared","top_k":0})")).size(), 1u);
    EXPECT_EQ(hit_ids(f.recall(R"({"query":"shared","top_k":"7"})")).size(), 5u);
    EXPECT_EQ(hit_ids(f.recall(R"({"query":"shared","top_k":6})")).size(), 6u);
}

TEST(McpRecallTool, FiltersAndScope) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv fast("QVZ_RECALL_MODE", "fast");
    Memory mine = typed("mine", "cache note private", memory_types::MemoryType::Fact);
    mine.user_id = "alice";
    Memory theirs = typed("theirs", "cache note other", memory_types::MemoryType::Fact);
    theirs.user_id = "bob";
    Memory decided = typed("decided", "cache note decision", memory_types::MemoryType::Decision, 9);
    // This memory has no user_id; its global level is what makes it show up for alice, next to her
    // own and without bob's.
    decided.privacy_level = memory_types::PrivacyLevel::Global;
    decided.tags = {"ops"};
    RecallFixture f({mine, theirs, decided});

    struct Case {
        const char* args;
        std::vector<std::string> ids;  // sorted
    };
    // The user id is trimmed, and the memory type is matched without regard to case. Filters that
    // cannot be read are dropped rather than refused: an unknown type, an importance given as a
    // string and tags that are not an array all return the same two ids as no filter. In a mixed
    // tag list only the strings count, so [1,"ops"] filters by ops.
    const std::vector<Case> cases{
        {R"({"query":"cache","user_id":" alice "})", {"decided", "mine"}},
        {R"({"query":"cache","user_id":"alice","memory_type":"Decision"})", {"decided"}},
        {R"({"query":"cache","user_id":"alice","memory_type":"nonsense"})", {"decided", "mine"}},
        {R"({"query":"cache","user_id":"alice","min_importance":15})", {}},
        {R"({"query":"cache","user_id":"alice","min_importance":9})", {"decided"}},
        {R"({"query":"cache","user_id":"alice","min_importance":"9"})", {"decided", "mine"}},
        {R"({"query":"cache","user_id":"alice","tags":[1,"ops"]})", {"decided"}},
        {R"({"query":"cache","user_id":"alice","tags":"ops"})", {"decided", "mine"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids = hit_ids(f.recall(c.args));
        // Only membership is checked here, so the ranking among equal matches cannot break the
        // test.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.args;
    }

    // Token mode: the scope is checked before the query.
    test::ScopedEnv token("QVZ_API_TOKEN", "secret");
    EXPECT_EQ(f.recall(R"({"session_id":"s"})"), "error -32602: user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id");
    EXPECT_EQ(f.recall(R"({"user_id":"alice","query":5})"), "error -32602: 缺少参数: query");
    // The header counts what the tenant may see (here only the global
    // memory), not the whole store.
    EXPECT_TRUE(f.recall(R"({"user_id":"alice","query":"cache"})").starts_with("记忆检索结果 (共 1 条匹配，记忆库共 1 条，"));
}

TEST(McpRecallText, RelevanceAndAttributes) {
    // Writes the text from a hand-made result, so scores that a real search would hardly give can
    // be tried. The 9 is the store total in the header and is independent of the number of hits.
    auto render = [](std::vector<float> scores, std::vector<Memory> memories) {
        memory_store::RecallResult r;
        r.memories = std::move(memories);
        r.scores = std::move(scores);
        std::string out;
        mcp_recall_tool::append_recall_text(out, RecallMode::Deep, r, 9);
        return out;
    };
    auto m = [](const char* id) { return test::make_memory(id, "c"); };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> scores;
        size_t hits;
        std::vector<std::string> heads;
    };
    // Relevance is the share of the best score: 0.2 beside 0.8 gives 25.0%. If no score is above
    // zero, each hit shows 0.0% instead of a ratio of negative numbers. NaN also shows 0.0% and is
    // passed over when the best score is chosen, so 0.5 after it still reads 100.0%.
    const std::vector<Case> cases{
        {{0.42f}, 1, {"（记忆 #1 · 相关度 100.0% · 原始分 0.420）"}},
        {{0.8f, 0.2f}, 2, {"（记忆 #1 · 相关度 100.0% · 原始分 0.800）", "（记忆 #2 · 相关度 25.0% · 原始分 0.200）"}},
        {{-0.5f, -1.0f}, 2, {"（记忆 #1 · 相关度 0.0% · 原始分 -0.500）", "（记忆 #2 · 相关度 0.0% · 原始分 -1.000）"}},
        {{nan, 0.5f}, 2, {"（记忆 #1 · 相关度 0.0% · 原始分 NaN）", "（记忆 #2 · 相关度 100.0% · 原始分 0.500）"}},
        // A score list shorter than the hits reads as 0.
        {{0.5f}, 2, {"（记忆 #1 · 相关度 100.0% · 原始分 0.500）", "（记忆 #2 · 相关度 0.0% · 原始分 0.000）"}},
    };
    for (const Case& c : cases) {
        std::vector<Memory> ms;
        for (size_t i = 0; i < c.hits; ++i) ms.push_back(m(i == 0 ? "x" : "y"));
        std::string out = render(c.scores, ms);
        // The heading must be followed directly by the content line, so text slipped in between
        // the two fails the case as well.
        for (const std::string& head : c.heads) EXPECT_NE(out.find(head + "\n内容: c\n"), std::string::npos) << out;
    }

    // Sets each optional attribute that the text can show, which pins down their order and
    // separators. The line break in the content must come through unchanged.
    Memory full = test::make_memory("f", "多行\n内容");
    full.bagua_category = "刚性法则";
    full.tags = {"a", "b"};
    full.project = "p";
    full.velquin_preview_gua = "乾";
    full.velquin_preview_bagua = "乾·天";
    full.velquin_preview_version = "v2";
    EXPECT_EQ(render({1.0f}, {full}),
              "记忆检索结果 (共 1 条匹配，记忆库共 9 条，模式: 深度语义检索)\n\n"
              "（记忆 #1 · 相关度 100.0% · 原始分 1.000）\n内容: 多行\n内容\n"
              "分类: 刚性法则 | 类型: fact | 重要性: 5/10 | 标签: a, b | 项目: p | Velquin预判卦: 乾 | "
              "Velquin预判八卦: 乾·天 | Velquin预判版本: v2\nID: `f`\n\n"
              "💡 在回复中引用记忆时，请使用「（根据记忆 #N）」的格式标注来源，让用户能看见和信任记忆的存在。\n");
}

TEST(McpRecallText, NavigationHintReading) {
    struct Case {
        const char* json;
        std::vector<std::string> palaces;  // empty: no hint
        bool probes;
    };
    // palaces must be an array. Entries that are not strings, are blank or are not recognized are
    // dropped, and at most four are kept, exactly as sent: in the third case "x" goes, 巽 is cut
    // off as the fifth, and " 乾 " keeps its spaces. probes survive only as arrays, one for each
    // palace; otherwise the hint remains without them.
    const std::vector<Case> cases{
        {R"({"palaces":"乾"})", {}, false},
        {R"({"palaces":["x",3," "]})", {}, false},
        {R"({"palaces":[" 乾 ","x","坤·地","离","震","巽"]})", {" 乾 ", "坤·地", "离", "震"}, false},
        {R"({"palaces":["乾","坤"],"probes":[["a"],["b","c"]]})", {"乾", "坤"}, true},
        {R"({"palaces":["乾","坤"],"probes":[["a"]]})", {"乾", "坤"}, false},
        {R"({"palaces":["乾","坤"],"probes":[["a"],"b"]})", {"乾", "坤"}, false},
    };
    for (const Case& c : cases) {
        auto hint = velquin_client::parse_navigation_hint(parsed(c.json));
        // An empty list in the table stands for no hint at all. The continue keeps the checks
        // below from reading an optional that has no value.
        if (c.palaces.empty()) {
            EXPECT_FALSE(hint.has_value()) << c.json;
            continue;
        }
        ASSERT_TRUE(hint.has_value()) << c.json;
        EXPECT_EQ(hint->palaces, c.palaces) << c.json;
        EXPECT_EQ(hint->probes.has_value(), c.probes) << c.json;
    }
}

TEST(McpRecallTool, LlmWidensTheQueryAndReordersOutsideTheStoreLock) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv fast("QVZ_RECALL_MODE", "fast");
    test::ScopedEnv translate("QVZ_LLM_TRANSLATE", nullptr);
    RecallFixture f({test::make_memory("a", "alpha note"), test::make_memory("b", "beta note")});
    // Atomic because the stub answers on another thread while the recall waits for the reply.
    std::atomic<int> calls{0}, calls_under_lock{0};
    test::StubHttpServer server([&](const test::StubHttpServer::Seen& seen) {
        ++calls;
        sync::RwLock& lock = f.state->store->lock;
        // The exclusive lock can be had only when nobody holds the store, not even for reading. A
        // request sent from inside a recall's locked section therefore counts as a call under the
        // lock.
        if (lock.try_lock())
            lock.unlock();
        else
            ++calls_under_lock;
        // The translation asks for keywords; the re-rank for an order.
        std::string content = seen.body.find("用户查询") != std::string::npos ? "beta" : "[1,0]";
        // The JSON writer adds the quotes and escapes, so the reply stays valid whatever the
        // content holds.
        std::string quoted;
        json::write_string(quoted, content);
        test::StubHttpServer::Reply r;
        r.body = R"({"choices":[{"message":{"content":)" + quoted + "}}]}";
        r.headers.push_back("Content-Type: application/json");
        return r;
    });
    // Without an LLM the raw query finds neither word and the order differs.
    EXPECT_EQ(hit_ids(f.recall(R"({"query":"甲"})")), (std::vector<std::string>{"a", "b"}));
    // Installed after the first recall, which therefore ran on the raw query alone and gives the
    // order to compare with.
    f.state->llm_config->setting = std::make_shared<const llm_translator::LlmApiSetting>(
        llm_translator::LlmOpenAi{"sk-test", "m", server.base() + "/v1"});

    {
        // Re-rank off: the widened query puts the "beta" memory first.
        test::ScopedEnv off("QVZ_RERANK", nullptr);
        EXPECT_EQ(hit_ids(f.recall(R"({"query":"甲"})")), (std::vector<std::string>{"b", "a"}));
        // One request, the translation. With re-rank off no second one may follow.
        EXPECT_EQ(calls.load(), 1);
    }
    {
        test::ScopedEnv on("QVZ_RERANK", "1");
        std::string text = f.recall(R"({"query":"甲"})");
        // The widened query ranks b before a, and the reply [1,0] puts index 1 first, which gives
        // a and then b.
        EXPECT_EQ(hit_ids(text), (std::vector<std::string>{"a", "b"}));
        // Scores stay descending after the hits moved.
        EXPECT_NE(text.find("（记忆 #1 · 相关度 100.0%"), std::string::npos) << text;
        // This recall added two requests to the earlier one: a translation and a re-rank.
        EXPECT_EQ(calls.load(), 3);
    }
    EXPECT_EQ(calls_under_lock.load(), 0);
}

TEST(McpRecallTool, AssociationsOfTheHitsAndTheCompanionCycleFollowTheHits) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv no_mode("QVZ_RECALL_MODE", nullptr);
    Memory lake = test::make_memory("lake", "杭州 西湖 游船");
    // The two memories share no words, only the event id, so the event is the one link that can
    // bring dinner into the answer.
    lake.event_id = "trip";
    Memory dinner = test::make_memory("dinner", "楼外楼 晚饭");
    dinner.event_id = "trip";
    RecallFixture f({lake, dinner});
    mcp_recall_tool::RecallServices services;
    std::vector<std::string> seeds;
    // Stands in for the companion cycle. It notes the ids it is given and appends a marker, so the
    // test sees both what the cycle starts from and where its output lands.
    services.association_cycle = [&](std::string_view query, const mcp_recall_tool::CycleSeeds& s, std::string& out) {
        for (const auto& [id, content] : s) seeds.push_back(id);
        out += fmt::format("[cycle {}]", query);
    };
    mcp_server::ToolArm arm = mcp_recall_tool::make_recall_arm(services);
    // With top_k at 1 only lake can be a hit, so dinner can get into the text only through the
    // association step.
    auto args = parsed(R"({"query":"西湖","top_k":1,"qvz_mode":"fast"})");
    // The arm is called directly to pass in the services, so the capture that the fixture's call()
    // normally does has to be made here.
    testing::internal::CaptureStderr();
    auto text = arm(mcp_server::ToolCall{f.state, args});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(hit_ids(*text).front(), "lake") << *text;
    // The partner of the same trip is not a hit, but follows as an
    // association of the hit, then the cycle's section.
    EXPECT_NE(text->find("\n═══ 联想 · 记录型关联（由记录推导，非语义相似）═══\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("（记录型关联 #1 · 第 1 层 · 同一次经历 · fact）\n内容: 楼外楼 晚饭\n"), std::string::npos) << *text;
    EXPECT_TRUE(text->ends_with("ID: `dinner`\n\n💡 这些是「共同经历 / 共享实体」带来的连接。若要它们更丰富，写入时给同一次经历的"
                                "多条记忆填相同的 event_id。\n[cycle 西湖]"))
        << *text;
    // The cycle starts from the hits alone; dinner, added as an association, must not be among its
    // seeds.
    EXPECT_EQ(seeds, std::vector<std::string>{"lake"});
}

// A recall reads the store beside other readers (an exploration, a
// listing) and writes back what it learnt exactly as a recall alone on the
// store would: the same activations, trail and hit counts, once each, and
// the state file written after the lock is let go.
TEST(McpRecallTool, RunsBesideAnotherReaderAndWritesItsEffectsBackOnce) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::ScopedEnv no_mode("QVZ_RECALL_MODE", nullptr);
    test::ScopedEnv no_nav("QVZ_VELQUIN_NAVIGATE", nullptr);
    test::ScopedEnv hits("QVZ_LIFECYCLE_HITS", "1");
    const std::vector<Memory> memories = {test::make_memory("pg", "决定使用 PostgreSQL 作为主数据库"),
                                          test::make_memory("pnpm", "前端依赖统一用 pnpm 管理"),
                                          test::make_memory("k8s", "部署在 Kubernetes 集群上"),
                                          test::make_memory("pg2", "PostgreSQL 的连接池设为 20")};
    // The four queries cover the fused default, fused with a smaller top_k, the keyword path and
    // the deep path, so each way of writing back is compared.
    const std::vector<std::string> queries = {R"({"query":"PostgreSQL"})", R"({"query":"pnpm 管理","top_k":2})",
                                              R"({"query":"部署","qvz_mode":"fast"})",
                                              R"({"query":"连接池","qvz_mode":"deep"})"};
    // The reference: the engine's own request, one after the other, each
    // written back before the next.
    RecallFixture alone(memories);
    // A reference into the store owned by alone, which has to live until the comparisons at the
    // end.
    memory_store::MemoryStore& ref = *alone.state->store->store;
    const memory_store::RecallBackends backends = memory_store::make_recall_backends();
    for (const std::string& q : queries) {
        const json::Value args = parsed(q);
        memory_store::RecallRequest request;
        // The request is built with the tool's own argument readers, so both runs get the same
        // query, limit and mode and differ only in how the recall is carried out.
        request.raw_query = mcp_server::text_arg(args, "query").value();
        request.top_k = mcp_recall_tool::recall_top_k(args);
        auto mode = mcp_recall_tool::recall_mode_text(args);
        request.mode = memory_store::parse_recall_mode(mode ? std::optional<std::string_view>(*mode) : std::nullopt);
        request.filter.limit = request.top_k;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(memory_store::run_recall_request(ref, backends, request).has_value()) << q;
        testing::internal::GetCapturedStderr();
    }

    // A second store with the same memories in a directory of its own, so neither run can see the
    // effects of the other.
    RecallFixture f(memories);
    memory_store::MemoryStore& store = *f.state->store->store;
    std::vector<std::string> answers;
    {
        // Held throughout, as an exploration holds it for its whole walk.
        auto other_reader = sync::read(f.state->store->lock);
        // The recalls run one after the other on this one thread, because the state they leave
        // depends on their order. The thread fills answers, and the test reads them only after
        // done.wait().
        auto done = std::async(std::launch::async, [&] {
            for (const std::string& q : queries) answers.push_back(f.recall(q));
        });
        // The time limit turns a recall stuck behind the reader into a failed check instead of a
        // hang. The result is noted before the unlock, since after it a blocked recall could go on
        // and hide the fault.
        const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        other_reader.unlock();
        // The thread uses answers, queries and the fixture by reference, so it must have ended
        // before the test goes on or leaves, also when the limit ran out.
        done.wait();
        EXPECT_TRUE(finished) << "the recalls waited for the other reader";
    }
    ASSERT_EQ(answers.size(), queries.size());
    for (const std::string& a : answers) EXPECT_TRUE(a.starts_with("记忆检索结果 (")) << a;
    {
        // Both states are read under their own locks, and the block lets go of them before the
        // lifecycle lookups and the wait for the saver below.
        auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
        auto r = sync::rwlock_read_or_recover(ref.memory_state.lock);
        // Without this check two empty states would compare equal, and the test would pass
        // although no effect was written back.
        EXPECT_FALSE(store.memory_state.value.state.active.empty());
        EXPECT_EQ(store.memory_state.value, ref.memory_state.value);
    }
    for (const Memory& m : memories) {
        auto got = memory_store::lifecycle_entry(store, m.id);
        auto want = memory_store::lifecycle_entry(ref, m.id);
        // Both stores must agree on whether there is an entry at all. Stopping here otherwise
        // keeps want from being read when it is empty.
        ASSERT_EQ(got.has_value(), want.has_value()) << m.id;
        if (got) {
            EXPECT_EQ(got->hit_count, want->hit_count) << m.id;
        }
    }
    // The state file follows once the background save has run.
    store.memory_state_saver.finish();
    auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
    // Loads the state from disk and compares it with the one in memory, which shows that the save
    // wrote the effects of the last recall and not an earlier state.
    EXPECT_EQ(memory_state_machine::load_state(f.dir.path()).state, store.memory_state.value.state);
}

}  // namespace mcp_recall_tool_test
