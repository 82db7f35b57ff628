// Declared-item extraction (markers, block ends, kinds, guard, narration,
// merge, limit) and the absorb log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absorb/context_absorb.hpp"
#include "base/json.hpp"
#include "test_support.hpp"

using namespace qvz;
using context_absorb::DeclaredItem;
using context_absorb::ExtractionOutput;

namespace {

// Passes no declared items and a false flag, so the result depends on the text alone: a marked
// block if there is one, otherwise distillation.
ExtractionOutput from_text(const std::string& text, uint64_t max_items = 10) {
    return context_absorb::extract_candidates(text, {}, max_items, false);
}

// The last argument tells the extractor that items were given. It follows the list, so an empty
// list takes the same path as from_text.
ExtractionOutput from_items(const std::vector<DeclaredItem>& items, const std::string& text = "",
                            uint64_t max_items = 10) {
    return context_absorb::extract_candidates(text, items, max_items, !items.empty());
}

// Folds each candidate into "content <type>", in output order, so that one list comparison checks
// number, order, content and stored type. Tags and importance are left out and are checked in
// tests of their own.
std::vector<std::string> contents(const ExtractionOutput& out) {
    std::vector<std::string> c;
    for (const auto& item : out.candidates) c.push_back(item.content + " <" + item.memory_type + ">");
    return c;
}

using Strings = std::vector<std::string>;

}  // namespace

// Each row gives a text and the exact candidates and drop reasons it must yield. The declared kind
// is not always the stored type: constraint is stored as preference and error as code_context. A
// full-width colon separates kind and content as well as an ASCII one does. In "[QVZ]: decision:
// use X" the rest of the line starts with a colon, so the kind is empty and the reason ends after
// "type_not_allowed: ".
TEST(ContextAbsorb, MarkedBlocksTable) {
    struct Case {
        std::string text;
        Strings candidates;
        Strings dropped;
        bool declared;
    };
    // In the JSON row, column 83 is the closing brace of the second item, counted from the opening
    // brace of the JSON and not from the marker. An object without items, such as {"note":"x"}, is
    // read as a plain line, so its kind is the text before the first colon. The declared flag is
    // true in every row, even where nothing is kept or dropped: a marker alone is enough to set
    // it.
    const std::vector<Case> cases{
        {"[QVZ] decision: use PostgreSQL 16", {"use PostgreSQL 16 <decision>"}, {}, true},
        {"intro\n[QVZ]\n- preference: tabs over spaces\n* constraint：不要改动公共接口\n",
         {"tabs over spaces <preference>", "不要改动公共接口 <preference>"}, {}, true},
        {"[QVZ]: decision: use X", {}, {"type_not_allowed: "}, true},
        {"[QVZ]\n决策：使用缓存策略", {}, {"type_not_allowed: 决策"}, true},
        {"[QVZ]\nnote: run the linter: strict mode", {}, {"type_not_allowed: note"}, true},
        {"[QVZ]\nfact 没有冒号的一行", {}, {"line_without_kind: fact 没有冒号的一行"}, true},
        // Only the block after the last marker line counts; a heading ends it.
        {"[QVZ] fact: first block is ignored\n[QVZ]\nfact: second block is kept\n## Summary\nfact: after the heading",
         {"second block is kept <fact>"}, {}, true},
        {"[QVZ]\n## Summary\nfact: never read", {}, {}, true},
        {"[QVZ]\nfact: before the rule line\n---\nfact: after it", {"before the rule line <fact>"}, {}, true},
        {"[QVZ]\nfact: seven hashes are no heading\n####### x",
         {"seven hashes are no heading <fact>", }, {"line_without_kind: ####### x"}, true},
        {R"([QVZ] {"items":[{"kind":"fact","content":"the cache is per tenant"},{"content":"no kind"}]})",
         {"the cache is per tenant <fact>"}, {"json_item_invalid: missing field `type` at line 1 column 83"}, true},
        {R"([QVZ] [{"type":"error","content":"segfault in the encoder on empty input"}])",
         {"segfault in the encoder on empty input <code_context>"}, {}, true},
        {"[QVZ] {\"note\":\"x\"}", {}, {"type_not_allowed: {\"note\""}, true},
        {"[QVZ] fact: Let me check the logs first", {}, {"process_narration: Let me check the logs first"}, true},
        {"[QVZ] fact: Let me note that we must pin the version",
         {"Let me note that we must pin the version <fact>"}, {}, true},
        {"[QVZ] fact: 七个字的内容", {}, {"process_narration: 七个字的内容"}, true},
        {"[QVZ] fact: $ make test", {}, {"process_narration: $ make test"}, true},
        {"[QVZ] fact: /compact", {}, {"process_narration: /compact"}, true},
        {"[QVZ] fact: /usr/lib and /opt are both searched", {"/usr/lib and /opt are both searched <fact>"}, {}, true},
        {"[QVZ] fact:    ", {}, {"empty_content"}, true},
    };
    // The checks are EXPECT, so one failing row does not hide the later ones; the streamed text
    // tells which row it was.
    for (const Case& c : cases) {
        ExtractionOutput out = from_text(c.text);
        EXPECT_EQ(contents(out), c.candidates) << c.text;
        EXPECT_EQ(out.dropped, c.dropped) << c.text;
        EXPECT_EQ(out.declared, c.declared) << c.text;
    }
}

// The marker has to open its line, match in case and not run straight into a letter. A colon right
// after it still counts, as a row of the table above shows.
TEST(ContextAbsorb, MarkersThatDoNotCount) {
    // No marker line: the text is distilled instead.
    for (std::string text : {"see [QVZ] decision: 我们决定用 Redis 做缓存", "[QVZ]x decision: 我们决定用 Redis 做缓存",
                             "[qvz] decision: 我们决定用 Redis 做缓存"}) {
        // Just the flag is checked here, so a change to the distilling rules does not break this
        // test.
        ExtractionOutput out = from_text(text);
        EXPECT_FALSE(out.declared) << text;
    }
}

// The kind is given as "Decision" and comes out in lower case in both the type and the tag, and
// the replaced statement is trimmed before it becomes a supersedes tag. Tags are compared as a
// list, so their order is part of the expected result.
TEST(ContextAbsorb, DeclaredCandidateRecord) {
    ExtractionOutput out = from_items({{"Decision", "use PostgreSQL 16", "  MySQL 8 for everything  "}});
    ASSERT_EQ(out.candidates.size(), 1u);
    const auto& c = out.candidates[0];
    EXPECT_EQ(c.memory_type, "decision");
    EXPECT_EQ(c.tags, (Strings{"distilled", "model_declared", "decision", "supersedes:MySQL 8 for everything",
                               "auto-summary"}));
    EXPECT_EQ(c.importance, 6);
    EXPECT_EQ(c.source_turns, (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_TRUE(out.declared);

    // Blank supersedes adds no tag; a long content is cut to 300 and "…".
    ExtractionOutput long_one = from_items({{"fact", std::string(400, 'a'), "   "}});
    ASSERT_EQ(long_one.candidates.size(), 1u);
    // The ellipsis comes on top of the 300, not out of it. The input is ASCII, so this check
    // cannot tell a limit in bytes from one in characters.
    EXPECT_EQ(long_one.candidates[0].content, std::string(300, 'a') + "…");
    EXPECT_EQ(long_one.candidates[0].tags, (Strings{"distilled", "model_declared", "fact", "auto-summary"}));
}

TEST(ContextAbsorb, DeletionGuardDiscardsEverything) {
    ExtractionOutput out = from_items({{"bogus", "x"}, {"fact", "the answer is forty two"}}, "记忆已忘记");
    EXPECT_TRUE(out.candidates.empty());
    // The reason for the bad kind was recorded before the guard ran and stays. The valid fact gets
    // no reason of its own; the single deletion_guard entry stands for everything the guard
    // discarded.
    EXPECT_EQ(out.dropped, (Strings{"type_not_allowed: bogus", "deletion_guard"}));
    EXPECT_EQ(out.repeats, 0u);
    // With items given, a marked line in the text is not parsed, but its
    // words still count for the guard.
    EXPECT_EQ(from_items({{"fact", "the answer is forty two"}}, "[QVZ] fact: Forget Memory please").dropped,
              (Strings{"deletion_guard"}));
    // The guard also reacts to the name of a memory tool inside a declared block, not just to
    // phrases about forgetting.
    EXPECT_EQ(from_text("[QVZ] fact: done, correct_memory was called").dropped, (Strings{"deletion_guard"}));
}

TEST(ContextAbsorb, MergeAndLimit) {
    // The values fit distinct pairs of neighbouring characters, shared over total, with spaces and
    // punctuation removed and case kept. Here each side has 22 pairs and they differ in Us against
    // us, which gives 21 / (22 + 22 - 21) = 21/23.
    EXPECT_FLOAT_EQ(context_absorb::content_similarity("Use PostgreSQL 16 for storage", "use PostgreSQL 16 for storage!"),
                    21.0f / 23.0f);
    // Lower-casing PostgreSQL changes six more pairs, so 15 are shared: 15 / (22 + 22 - 15) =
    // 15/29.
    EXPECT_FLOAT_EQ(context_absorb::content_similarity("Use PostgreSQL 16 for storage.", "use postgresql 16 for storage"),
                    15.0f / 29.0f);
    // Nothing is left of either side once punctuation and spaces are gone; two empty texts count
    // as equal, with no division by zero.
    EXPECT_FLOAT_EQ(context_absorb::content_similarity("!!", " !! "), 1.0f);

    // At 21/23, about 0.91, the two items merge although their kinds differ. The first one stays,
    // and the kind of the second is added at the end of its tags, after auto-summary.
    ExtractionOutput merged = from_items({{"fact", "Use PostgreSQL 16 for storage"},
                                          {"decision", "use PostgreSQL 16 for storage!"}});
    ASSERT_EQ(merged.candidates.size(), 1u);
    EXPECT_EQ(merged.repeats, 1u);
    EXPECT_EQ(merged.candidates[0].tags,
              (Strings{"distilled", "model_declared", "fact", "auto-summary", "decision"}));

    std::vector<DeclaredItem> twelve;
    const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                           "golf", "hotel", "india", "juliet", "kilo", "lima"};
    // The sentences share everything but the first word and still must not merge, or fewer than
    // ten candidates would remain. Twelve items against the default limit of ten leave two
    // truncated.
    for (const char* w : words) twelve.push_back({"fact", std::string(w) + " service owns its own schema"});
    ExtractionOutput limited = from_items(twelve);
    EXPECT_EQ(limited.candidates.size(), 10u);
    EXPECT_EQ(limited.dropped.back(), "truncated_by_max_items: 2");
}

TEST(ContextAbsorb, LogLinesRotateOnlyAboveTheLimit) {
    test::TempDir dir;
    context_absorb::AbsorbLogRecord r;
    r.host = "generic";
    r.source = "auto_distill";
    r.session_id = "s \"1\"";
    // Keys come in alphabetical order, an unset project is written as null and quotes in the
    // session id are escaped.
    EXPECT_EQ(context_absorb::absorb_log_line(r),
              R"({"candidates":0,"dropped":0,"dry_run":false,"elapsed_ms":0,"failed":0,"host":"generic",)"
              R"("project":null,"session_id":"s \"1\"","skipped":0,"source":"auto_distill","ts_ms":0,"written":0})");

    const auto log = dir.path() / "absorb_log.jsonl";
    const auto rotated = dir.path() / "absorb_log.jsonl.1";
    // The line break is the last byte, so the file is exactly as long as the limit.
    test::write_file(log, std::string(context_absorb::kAbsorbLogRotateBytes - 1, 'x') + "\n");
    context_absorb::append_absorb_log(dir.path(), r);
    EXPECT_FALSE(std::filesystem::exists(rotated));  // exactly 4 MiB: appended to
    // An older rotated file is planted so that the size check below also proves it is replaced:
    // its four bytes must not be counted.
    test::write_file(rotated, "old\n");
    context_absorb::append_absorb_log(dir.path(), r);  // now above: rotated first
    // The rotated file holds the filler plus the first appended record and its line break. The
    // second record went to a fresh log.
    EXPECT_EQ(std::filesystem::file_size(rotated),
              context_absorb::kAbsorbLogRotateBytes + context_absorb::absorb_log_line(r).size() + 1);
    EXPECT_EQ(test::read_file(log), context_absorb::absorb_log_line(r) + "\n");
}

// Runs of question marks, unclosed links, repeated cues and markers: each
// step reads the text a bounded number of times now, and these small
// versions of the long inputs give what they gave before that change
// (candidates "content|type|importance,tags;", then "#", the drops, "#", the
// repeats and D for declared / d for distilled).
TEST(ContextAbsorb, PathologicalTextsKeepTheirResults) {
    auto rep = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Puts every checked field into one string, so a row fails on any difference in content, type,
    // importance, tags, drops or repeats.
    auto summary = [](const ExtractionOutput& out) {
        std::string r;
        for (const auto& c : out.candidates) {
            r += c.content + "|" + c.memory_type + "|" + std::to_string(c.importance);
            for (const auto& t : c.tags) r += "," + t;
            r += ";";
        }
        r += "#";
        for (const auto& d : out.dropped) r += d + ";";
        return r + "#" + std::to_string(out.repeats) + (out.declared ? "D" : "d");
    };
    // A question ends at its first mark, so of 50 marks 49 stay with the next sentence. The label
    // counts towards the length limit: "[偏好] " is 5 characters, "这次" 2, 29 clauses of 10 make 290,
    // and 3 more reach 300 before the ellipsis. Markers repeated after a declaration on the same
    // line leave nothing to read, yet the text still counts as declared.
    const std::vector<std::pair<std::string, std::string>> cases{
        {rep("?", 200), "##0d"},
        {"为什么" + rep("?", 50) + "我们决定用 Redis 做缓存",
         "[决策] " + rep("?", 49) + "我们决定用 Redis 做缓存|decision|7,decision,distilled,auto-summary;##0d"},
        {"  what" + rep("？", 30) + " 我们决定用 Go 写服务",
         "[决策] " + rep("？", 29) + " 我们决定用 Go 写服务|decision|7,decision,distilled,auto-summary;##0d"},
        {rep("[a](", 50), "##0d"},
        {rep("[a](", 30) + " 我们决定用 Redis 做缓存",
         "[决策] " + rep("[a](", 30) + " 我们决定用 Redis 做缓存|decision|7,decision,distilled,auto-summary;##0d"},
        {rep("[", 40) + "] 我们决定用 Go (真的) 写",
         "[决策] " + rep("[", 40) + "] 我们决定用 Go (真的) 写|decision|7,decision,distilled,auto-summary;##0d"},
        {rep("不要", 100), "[约束] " + rep("不要", 100) + "|preference|6,constraint,distilled,auto-summary;##0d"},
        {"这次" + rep("，我习惯用 tabs", 30),
         "[偏好] 这次" + rep("，我习惯用 tabs", 29) + "，我习…|preference|9,preference,distilled,auto-summary;##0d"},
        {rep("why?", 40) + " 必须用 Redis", "[约束] 必须用 Redis|preference|6,constraint,distilled,auto-summary;##0d"},
        {"See " + rep("[x](y) ", 20) + "we must use `make`",
         "[约束] See " + rep("[x](y) ", 20) + "we must use `make`|preference|7,constraint,distilled,auto-summary;##0d"},
        {rep("[QVZ]", 50), "##0D"},
        {"[QVZ] decision: use PostgreSQL 16 " + rep("[QVZ]", 20), "##0D"},
        {rep("[QVZ] x\n", 10) + "[QVZ]\n- decision: use Redis for the cache layer\n",
         "use Redis for the cache layer|decision|6,distilled,model_declared,decision,auto-summary;##0D"},
        {rep("a[b]c(d) ", 20) + " 我们决定用 Redis 做缓存",
         "[决策] " + rep("a[b]c(d) ", 20) + "我们决定用 Redis 做缓存|decision|7,decision,distilled,auto-summary;##0d"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(summary(from_text(text)), expected) << text.substr(0, 40);
}

// The limit is applied before the merge: however many items a call sends,
// the merge compares at most max_items² pairs. A list beyond the per-call
// cap is refused as a whole by the reader.
TEST(ContextAbsorb, LimitBeforeMergeAndItemCap) {
    // Ten of the 60 equal items pass the limit, and nine of those merge into the first. Merging
    // first would give 59 repeats and no truncation entry.
    std::vector<DeclaredItem> same(60, DeclaredItem{"fact", "the billing service owns its own schema"});
    ExtractionOutput out = from_items(same);
    ASSERT_EQ(out.candidates.size(), 1u);
    EXPECT_EQ(out.repeats, 9u);
    EXPECT_EQ(out.dropped, (Strings{"truncated_by_max_items: 50"}));

    auto list_of = [](size_t n) {
        json::Value items = json::Value::array();
        for (size_t i = 0; i < n; ++i) {
            json::Value item = json::Value::object();
            item.set("type", "fact");
            item.set("content", "a conclusion worth keeping");
            items.push_back(std::move(item));
        }
        return items;
    };
    // The reader does not merge, so equal items are enough to reach the cap and the size read back
    // must match it exactly.
    const json::Value at_cap = list_of(context_absorb::kMaxDeclaredItems);
    auto read = context_absorb::read_declared_items(at_cap);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), context_absorb::kMaxDeclaredItems);
    const json::Value over = list_of(context_absorb::kMaxDeclaredItems + 1);
    auto refused = context_absorb::read_declared_items(over);
    ASSERT_FALSE(refused.has_value());
    // The number in the message is the cap plus one, written out, so changing kMaxDeclaredItems
    // means changing this text too.
    EXPECT_NE(refused.error().message.find("invalid length 1001"), std::string::npos) << refused.error().message;
}
