// The `absorb` tool: reading of the arguments into the service's request,
// the checks and defaults of the stand-in service, the mapping of the
// service's errors and the report text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_absorb_tool.hpp"
#include "mcp/mcp_server.hpp"
#include "test_support.hpp"

using namespace qvz;
using mcp_absorb_tool::AbsorbError;
using mcp_absorb_tool::AbsorbErrorKind;
using mcp_absorb_tool::AbsorbReport;
using mcp_absorb_tool::ContextAbsorbRequest;

namespace {

std::string call(const std::string& args) {
    auto v = json::parse(R"({"name":"absorb","arguments":)" + args + "}");
    EXPECT_TRUE(v.has_value()) << args;
    json::Value answer = mcp_server::handle_tools_call(nullptr, json::Value(1), *v);
    if (const json::Value* r = answer.find("result"))
        return r->find("content")->get_array()[0].find("text")->get_string();
    const json::Value& e = *answer.find("error");
    return std::to_string(*e.find("code")->as_i64()) + " " + e.find("message")->get_string();
}

struct ServiceScope {
    explicit ServiceScope(mcp_absorb_tool::AbsorbService s) { mcp_absorb_tool::install_absorb_service(std::move(s)); }
    ~ServiceScope() { mcp_absorb_tool::install_absorb_service({}); }
};

}  // namespace

TEST(McpAbsorbTool, StandInChecksDefaultsAndScope) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    struct Case {
        std::string args;
        std::string answer;
    };
    const std::vector<Case> cases{
        {R"({"text":"  "})", "-32602 text 与 items 至少提供一个"},
        {R"({})", "-32602 text 与 items 至少提供一个"},
        {R"({"text":"done","items":null})", "沉淀完成（host=generic source=auto_distill）\n候选 0 / 写入 0 / 跳过 0 / 失败 0"},
        {R"({"items":[{"kind":"decision","content":"用 pnpm"}],"host":"codex","dry_run":true})",
         "沉淀完成（host=codex source=model_declared）\n候选 0 / 写入 0 / 跳过 0 / 失败 0\n（dry_run：未写库）"},
        {R"({"text":"x","dry_run":"true","source":"auto_distill"})",
         "沉淀完成（host=generic source=auto_distill）\n候选 0 / 写入 0 / 跳过 0 / 失败 0"},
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

    test::ScopedEnv token("QVZ_API_TOKEN", "t");
    EXPECT_EQ(call(R"({"text":"x","session_id":"s"})"), "-32602 user_required: 多租户模式必须提供 user_id 或 session_id");
    EXPECT_EQ(call(R"({"text":"x","user_id":"  "})"), "-32602 scope_required: 多租户模式必须提供 user_id 或 session_id");
    EXPECT_TRUE(call(R"({"text":"x","user_id":"u"})").starts_with("沉淀完成"));
}

TEST(McpAbsorbTool, RequestHandedToTheServiceAndReportRendered) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    ContextAbsorbRequest got;
    int fail = 0;
    ServiceScope scope([&](const mcp_server::State&, const ContextAbsorbRequest& r,
                           bool) -> mcp_absorb_tool::AbsorbResult {
        got = r;
        if (fail == 1) return std::unexpected(AbsorbError{AbsorbErrorKind::Internal, "写入任务异常终止: x"});
        AbsorbReport rep{"trae", "model_declared", 3, 1, 1, 1, false, {}, {}};
        rep.items = {{"用 pnpm", "written"}, {"重复", "duplicate"}, {"坏", "failed"}};
        rep.dropped = {"truncated_by_max_items: 9"};
        return rep;
    });
    EXPECT_EQ(call(R"({"items":[["decision","用 pnpm","npm"],{"type":"fact","content":"c","x":1}],"text":5,)"
                   R"("user_id":" u ","importance_cap":9,"max_items":0,"dry_run":false})"),
              "沉淀完成（host=trae source=model_declared）\n候选 3 / 写入 1 / 跳过 1 / 失败 1\n- [written] 用 pnpm\n- "
              "[duplicate] 重复\n- [failed] 坏\n- [dropped] truncated_by_max_items: 9");
    ASSERT_EQ(got.items.size(), 2u);
    EXPECT_EQ(got.items[0].supersedes, std::optional<std::string>("npm"));
    EXPECT_EQ(got.items[1].type, "fact");
    EXPECT_FALSE(got.text.has_value());
    EXPECT_EQ(got.user_id, std::optional<std::string>(" u "));  // the service trims
    EXPECT_EQ(got.importance_cap, std::optional<uint8_t>(6));
    EXPECT_EQ(got.max_items, std::optional<uint64_t>(0));
    call(R"({"text":"t","importance_cap":0})");
    EXPECT_EQ(got.importance_cap, std::optional<uint8_t>(1));
    call(R"({"text":"t","importance_cap":"5"})");
    EXPECT_FALSE(got.importance_cap.has_value());
    fail = 1;
    EXPECT_EQ(call(R"({"text":"t"})"), "-32603 写入任务异常终止: x");
}
