// The `absorb` tool: reading of the arguments into the service's request,
// the service's checks as the tool reports them, and the report text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_absorb_tool.hpp"
#include "mcp/mcp_server.hpp"
#include "test_support.hpp"

using namespace qvz;

namespace {

// A call without a server state: no store, so only what needs none runs.
std::string call(const std::string& args) {
    // The arguments are pasted in as raw JSON, so they must be a complete JSON value themselves.
    auto v = json::parse(R"({"name":"absorb","arguments":)" + args + "}");
    EXPECT_TRUE(v.has_value()) << args;
    json::Value answer = mcp_server::handle_tools_call(nullptr, json::Value(1), *v);
    // Success and failure are flattened to one string, so one table can hold both: the text of the
    // first content block, or the error code, a space and the message.
    if (const json::Value* r = answer.find("result"))
        return r->find("content")->get_array()[0].find("text")->get_string();
    const json::Value& e = *answer.find("error");
    return std::to_string(*e.find("code")->as_i64()) + " " + e.find("message")->get_string();
}

}  // namespace

TEST(McpAbsorbTool, ChecksAndArgumentErrors) {
    // The table below passes no user_id, which a set token would refuse before the arguments under
    // test came into play.
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    struct Case {
        std::string args;
        std::string answer;
    };
    // The rows also pin the default source: plain text gives auto_distill, text opening with [QVZ]
    // gives model_declared, and an explicit source wins. `kind` is another name for `type`, so
    // giving both counts as a duplicate. An item may be an array of type, content and supersedes,
    // hence the errors for lengths 1 and 4.
    const std::vector<Case> cases{
        {R"({"text":"  "})", "-32602 text 与 items 至少提供一个"},
        {R"({})", "-32602 text 与 items 至少提供一个"},
        // Nothing extracted: the pipeline writes nothing and needs no store.
        {R"({"text":"done","items":null})", "沉淀完成（host=generic source=auto_distill）\n候选 0 / 写入 0 / 跳过 0 / 失败 0"},
        {R"({"text":"[QVZ]\n## end","host":"codex","dry_run":true})",
         "沉淀完成（host=codex source=model_declared）\n候选 0 / 写入 0 / 跳过 0 / 失败 0\n（dry_run：未写库）"},
        {R"({"items":[{"kind":"note","content":"用 pnpm 管理依赖"}],"source":"x"})",
         "沉淀完成（host=generic source=x）\n候选 0 / 写入 0 / 跳过 0 / 失败 0\n- [dropped] type_not_allowed: note"},
        // The reader's description alone: the items are decoded from the
        // arguments, not from the request text, so no place is named.
        {R"({"items":"x"})", "-32602 items 格式非法: invalid type: string \"x\", expected a sequence"},
        {R"({"items":[{"type":"fact"}]})", "-32602 items 格式非法: missing field `content`"},
        {R"({"items":[{"type":"fact","kind":"x","content":"c"}]})", "-32602 items 格式非法: duplicate field `type`"},
        {R"({"items":[5]})", "-32602 items 格式非法: invalid type: integer `5`, expected struct DeclaredItem"},
        {R"({"items":[["fact"]]})",
         "-32602 items 格式非法: invalid length 1, expected struct DeclaredItem with 3 elements"},
        {R"({"items":[["fact","c",null,"x"]]})",
         "-32602 items 格式非法: invalid length 4, expected fewer elements in array"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.args), c.answer) << c.args;

    // From here on calls run in multi-tenant mode. This guard is destroyed before the first one,
    // so the environment is put back in the right order.
    test::ScopedEnv token("QVZ_API_TOKEN", "t");
    // The two refusals share their sentence and differ in the code before it: a session without a
    // user gives user_required, while a blank user without a session gives scope_required.
    EXPECT_EQ(call(R"({"text":"x","session_id":"s"})"), "-32602 user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id");
    EXPECT_EQ(call(R"({"text":"x","user_id":"  "})"), "-32602 scope_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id");
    EXPECT_TRUE(call(R"({"text":"x","user_id":"u"})").starts_with("沉淀完成"));
}

TEST(McpAbsorbTool, ArgumentsReadIntoTheRequest) {
    // The input mixes both item forms with values that need care: an unknown key `x`, a number
    // where text is expected, a cap above the range, and a zero limit.
    auto args = json::parse(R"({"items":[["decision","用 pnpm","npm"],{"type":"fact","content":"c","x":1}],"text":5,)"
                            R"("user_id":" u ","importance_cap":9,"max_items":0,"dry_run":false})");
    ASSERT_TRUE(args);
    auto got = mcp_absorb_tool::read_absorb_args(*args);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->items.size(), 2u);
    // The third place of the array form is the superseded text.
    EXPECT_EQ(got->items[0].supersedes, std::optional<std::string>("npm"));
    EXPECT_EQ(got->items[1].type, "fact");
    // A value of the wrong type is read as absent and does not fail the call.
    EXPECT_FALSE(got->text.has_value());
    EXPECT_EQ(got->user_id, std::optional<std::string>(" u "));  // the service trims
    // The cap is clamped from above: 9 becomes 6.
    EXPECT_EQ(got->importance_cap, std::optional<uint8_t>(6));
    // An explicit 0 is kept and stays distinct from a missing value.
    EXPECT_EQ(got->max_items, std::optional<uint64_t>(0));
    // The lower end of the clamp is 1, so 0 becomes 1. The string "5" is not converted but read as
    // no cap.
    for (auto [text, cap] : {std::pair{R"({"importance_cap":0})", std::optional<uint8_t>(1)},
                             std::pair{R"({"importance_cap":"5"})", std::optional<uint8_t>()}}) {
        auto r = mcp_absorb_tool::read_absorb_args(*json::parse(text));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->importance_cap, cap) << text;
    }
}

TEST(McpAbsorbTool, ReportText) {
    absorb_service::AbsorbResult r;
    r.host = "trae";
    r.source = "model_declared";
    r.candidates = 3;
    // One item for each outcome, matching the three entries below and the candidate count of 3.
    r.written = r.skipped = r.failed = 1;
    r.items = {{"用 pnpm", "written"}, {"重复", "duplicate"}, {"坏", "failed"}};
    // Dropped entries are already finished lines. They follow the items under a [dropped] mark and
    // do not enter the counts.
    r.dropped = {"truncated_by_max_items: 9"};
    EXPECT_EQ(mcp_absorb_tool::absorb_report_text(r),
              "沉淀完成（host=trae source=model_declared）\n候选 3 / 写入 1 / 跳过 1 / 失败 1\n- [written] 用 pnpm\n- "
              "[duplicate] 重复\n- [failed] 坏\n- [dropped] truncated_by_max_items: 9");
}
