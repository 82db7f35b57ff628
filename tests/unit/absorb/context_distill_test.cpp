// Conversation distillation: the cue rules, labels, noise, questions,
// numbered items, error excerpts, transcripts and the ranked limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absorb/context_distill.hpp"

using namespace qvz;
using context_distill::DistilledItem;

namespace {

std::vector<DistilledItem> distill(const std::string& text, uint64_t max_items = 40) {
    return context_distill::distill_text(text, context_distill::standard_options(max_items));
}

std::vector<std::string> tags(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

}  // namespace

TEST(ContextDistill, SentenceRulesTable) {
    struct Case {
        std::string line;
        std::string content;  // empty: no item
        std::string type;
        int importance;
        std::vector<std::string> tags;
    };
    const std::vector<Case> cases{
        // The longer cue masks the shorter one inside it; a capitalised word adds one.
        {"我们决定用 Redis 做缓存", "[决策] 我们决定用 Redis 做缓存", "decision", 7, tags({"decision", "distilled"})},
        {"- 决策：数据库改用 PostgreSQL", "[决策] - 决策：数据库改用 PostgreSQL", "decision", 7,
         tags({"decision", "distilled"})},
        // Pending words without a settled one make a conclusion a fact.
        {"结论：接下来还需要压测", "[事实] 结论：接下来还需要压测", "fact", 7, tags({"fact", "distilled"})},
        {"结论：已验证，内存泄漏已修复", "[结论] 结论：已验证，内存泄漏已修复", "fact", 7,
         tags({"conclusion", "distilled"})},
        {"决定用：Go", "[决策] 决定用：Go", "decision", 7, tags({"decision", "distilled"})},
        // The clause with a one-off scope word does not count.
        {"这次我更喜欢用 tabs，但平时我习惯用 spaces", "[偏好] 这次我更喜欢用 tabs，但平时我习惯用 spaces", "preference",
         6, tags({"preference", "distilled"})},
        {"这次临时用一下 sqlite", "", "", 0, {}},
        {"为什么不用 Redis？", "", "", 0, {}},
        {"Redis 不能用在这里？", "[约束] Redis 不能用在这里？", "preference", 6, tags({"constraint", "distilled"})},
        {"1. 初始化项目", "", "", 0, {}},
        {"2. 禁止直接推送 main 分支", "[约束] 2. 禁止直接推送 main 分支", "preference", 6,
         tags({"constraint", "distilled"})},
        {"| a | b |", "", "", 0, {}},
        {"------", "", "", 0, {}},
        {"## 会议记录总结", "", "", 0, {}},
        {"> quoted reply", "", "", 0, {}},
        {"[文档](docs/index.md)", "", "", 0, {}},
        // Cues and signals come from the text without the link; the content keeps it.
        {"See [the guide](x.md) for the `build` step", "[代码] See [the guide](x.md) for the `build` step",
         "code_context", 6, tags({"code", "distilled"})},
        {"上次说的方案必须保留，禁止删除", "[约束] 上次说的方案必须保留，禁止删除", "preference", 7,
         tags({"constraint", "distilled", "anchor"})},
        {"必须这样", "", "", 0, {}},  // fewer than six characters
    };
    for (const Case& c : cases) {
        auto items = distill(c.line);
        if (c.content.empty()) {
            EXPECT_TRUE(items.empty()) << c.line << " gave " << (items.empty() ? "" : items[0].content);
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << c.line;
        EXPECT_EQ(items[0].content, c.content) << c.line;
        EXPECT_EQ(items[0].memory_type, c.type) << c.line;
        EXPECT_EQ(items[0].importance, c.importance) << c.line;
        EXPECT_EQ(items[0].tags, c.tags) << c.line;
        EXPECT_EQ(items[0].source_turns, (std::pair<uint64_t, uint64_t>{0, 0})) << c.line;
    }
}

TEST(ContextDistill, TranscriptTurnsAndDeduplication) {
    const std::string transcript =
        R"({"message":{"content":[{"type":"text","text":"我们决定用 Redis 做缓存"},{"type":"image"}]}})" "\n"
        R"({"content":"   "})" "\n"
        "not json at all, we must never skip it\n"
        R"({"message":{"role":"user"},"content":"我们决定用Redis做缓存"})";
    auto items = distill(transcript);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].content, "[决策] 我们决定用 Redis 做缓存");
    // The unreadable line is a turn of its own; the repeat (spaces and case
    // aside) of the first turn gives nothing.
    EXPECT_EQ(items[1].content, "[约束] not json at all, we must never skip it");
    EXPECT_EQ(items[1].source_turns, (std::pair<uint64_t, uint64_t>{1, 1}));
}

TEST(ContextDistill, ErrorExcerptsComeFirstAndAreCapped) {
    const std::string log =
        "我们决定用 Redis 做缓存\n"
        "thread 'main' panicked at src/lib.rs\n  frame 1\n  frame 2\n  frame 3\n  frame 4\n\nafter\n";
    auto items = distill(log);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].content, "[报错] thread 'main' panicked at src/lib.rs\n  frame 1\n  frame 2\n  frame 3\n  frame 4");
    EXPECT_EQ(items[0].importance, 8);
    EXPECT_EQ(items[0].tags, tags({"error", "distilled"}));
    EXPECT_EQ(items[0].source_turns, (std::pair<uint64_t, uint64_t>{1, 1}));
    EXPECT_EQ(items[1].content, "[决策] 我们决定用 Redis 做缓存");

    std::string many;
    for (int i = 0; i < 15; ++i) many += "error: case " + std::to_string(i) + "\n\n";
    auto excerpts = distill(many);
    EXPECT_EQ(excerpts.size(), 10u);
}

TEST(ContextDistill, RankedLimitKeepsBestInTurnOrder) {
    const std::string text =
        "统一为 utf8 编码格式\n"           // 2
        "我们决定用 Go 并且禁止用 Java\n"  // 5
        "Redis 不能用在这里？\n"           // 2
        "我们决定用 Redis 做缓存\n"        // 3
        "必须 must 保持兼容\n";            // 2
    auto all = distill(text);
    ASSERT_EQ(all.size(), 5u);
    auto top = distill(text, 3);
    // The best three (the first of the equal scores), back in turn order.
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].content, all[0].content);
    EXPECT_EQ(top[1].content, all[1].content);
    EXPECT_EQ(top[2].content, all[3].content);
}

TEST(ContextDistill, StripMarkdownLinks) {
    EXPECT_EQ(context_distill::strip_markdown_links("See [a](b) and [c] (d) [e](f"), "See  and [c] (d) [e](f");
    EXPECT_EQ(context_distill::strip_markdown_links("[x](y)[z](w)!"), "!");
    // Unclosed and nested brackets: the removals of the character-by-character
    // rule, now found in one pass.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[[x](y)", ""},         {"[x]](y)", "[x]](y)"},       {"a[b]c(d)", "a[b]c(d)"},
        {"[x](y", "[x](y"},      {"[x](y)z)", "z)"},           {"[[[[[[[[[[](q)", ""},
        {"[a]([b](c))d", ")d"},  {"[]()x", "x"},               {"[a](b)[c](d", "[c](d"},
        {"[a]([a]([a]([a](", "[a]([a]([a]([a]("},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(context_distill::strip_markdown_links(in), out) << in;
}
