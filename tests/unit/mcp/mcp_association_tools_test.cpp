// The association tools and the association sections of the recall texts:
// section order and entry blocks, the graph text, hidden intermediate
// memories, and the two arms over a real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_association_tools.hpp"
#include "mcp/mcp_server.hpp"
#include "memory_fixtures.hpp"
#include "http/server_state.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"

namespace mcp_association_tools_test {

using namespace qvz;
using mcp_association_tools::AssociationGraph;
using memory_store::RecallAssociation;

namespace {

std::string answer(const mcp_server::State& state, const std::string& params) {
    auto v = json::parse(params);
    EXPECT_TRUE(v.has_value()) << params;
    json::Value a = mcp_server::handle_tools_call(state, json::Value(1), *v);
    // Refusals come back as the error code, a space and the message, so one string comparison
    // covers results and errors alike.
    if (const json::Value* r = a.find("result")) return r->find("content")->get_array()[0].find("text")->get_string();
    const json::Value& e = *a.find("error");
    return std::to_string(*e.find("code")->as_i64()) + " " + e.find("message")->get_string();
}

}  // namespace

TEST(McpAssociationText, RecordSectionFirstThenStructuralEdges) {
    // The structural edge stands first in the input but is printed in the second section, so the
    // sections do not follow input order, and numbering restarts at 1 in each. Ids are cut to 8
    // characters in the path and 12 in the origin line ("bridge-id-0123456789" gives
    // "bridge-id-01"), while the entry's own id stays whole. The path line appears for the two-hop
    // entry alone.
    const std::vector<RecallAssociation> list{
        {"edge-memory-0001", "因果内容", "decision", "cause", "图存储既有边", "seed-id-0123456789", "种子", {"s", "e"}, 1},
        {"two-hop-memory-1", "二跳内容", "fact", "indirect", "间接", "bridge-id-0123456789", "桥", {"seed-aaaaaaaaa", "bridge-bbbbbbbbb", "two-hop-memory-1"}, 2},
    };
    std::string out;
    mcp_association_tools::association_section_text(out, list);
    EXPECT_EQ(out,
              "\n═══ 联想 · 记录型关联（由记录推导，非语义相似）═══\n"
              "以下记忆**与本次查询语义可能毫不相似**，但它们由记录必然关联——\n"
              "这是相似度检索给不出的连接。\n"
              "【层次】标注它距联想起点几跳：1 跳=记录直接成立；2 跳=经中间记忆的间接关联。\n\n"
              "（记录型关联 #1 · 第 2 层 · 间接关联 · fact）\n内容: 二跳内容\n依据: 间接\n"
              "路径: seed-aaa → bridge-b → two-hop-\n来路: 由「桥」联想到此（bridge-id-01）\nID: `two-hop-memory-1`\n\n"
              "💡 这些是「共同经历 / 共享实体」带来的连接。若要它们更丰富，写入时给同一次经历的多条记忆填相同的 event_id。\n"
              "\n═══ 联想 · 符号层落边（结构算子推导，可能不成立）═══\n"
              "以下连接来自图里**已落盘**的结构推导边（由结构算子从卦推出），\n"
              "与「记录型关联」性质相反：它们**不是**记录事实，**可能不成立**，\n"
              "请当作线索而非结论。\n\n"
              "（符号层落边 #1 · 第 1 层 · 因果 · decision）\n内容: 因果内容\n依据: 图存储既有边\n"
              "来路: 由「种子」联想到此（seed-id-0123）\nID: `edge-memory-0001`\n\n"
              "💡 这些是「结构推导」带来的连接，**不可直接当证据引用**。若要它们更可靠，需先让判据通过后再落边（详见落边分区的解封条"
              "件）。\n");
}

TEST(McpAssociationText, GraphTextDropsPathsThroughHiddenMemories) {
    AssociationGraph g;
    g.root = "r";
    // `b` is missing here although the second edge runs through it, and that is what marks it as
    // hidden.
    g.nodes = {"r", "a", "c"};
    g.edges = {{"r", "a", "same_event", "同一次经历", {"r", "a"}, std::nullopt, 1, true},
               {"r", "c", "indirect", "经 b", {"r", "b", "c"}, "same_event → shared_entity", 2, true},
               {"r", "c", "indirect", "经 a", {"r", "a", "c"}, "same_event → shared_entity", 2, true}};
    // The counts are set by hand and must agree with the edges above, since the printed header
    // takes them from the graph.
    g.direct_count = 1;
    g.indirect_count = 2;
    mcp_association_tools::drop_hidden_paths(g);
    // Three edges become two: r → b → c goes because `b` is no listed node, while r → a → c
    // reaches the same memory through a visible one and stays.
    EXPECT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(g.indirect_count, 1u);
    // No node limit was hit here. The flag is set because an edge was removed, so the reader
    // learns that the graph is incomplete.
    EXPECT_TRUE(g.truncated);
    EXPECT_EQ(mcp_association_tools::association_graph_text(g, "r"),
              "关联图（以 `r` 为中心）\n══════════════════════\n节点 3 个 | 直接关联 1 条 | 间接关联 1 条  ⚠ "
              "节点数已达上限，图被截断（结果不完整）\n\n【直接关联】由记录直接推导\n- [same_event] `a`\n  依据: 同一次经历\n"
              "\n【间接关联】由结构传递推出 —— 两条记忆间**无直接记录**，但经中间记忆可达。这类关联是「推理」而非「匹配」的结果：\n"
              "- `c`\n  依据: 经 a\n  路径: r → a → c\n");
    // A root without edges still prints the heading for direct links, and the indirect section
    // turns into a single line saying there are none.
    AssociationGraph lonely;
    lonely.root = "r";
    lonely.nodes = {"r"};
    EXPECT_EQ(mcp_association_tools::association_graph_text(lonely, "r"),
              "关联图（以 `r` 为中心）\n══════════════════════\n节点 1 个 | 直接关联 0 条 | 间接关联 0 条\n\n"
              "【直接关联】由记录直接推导\n\n【间接关联】无（未发现经中间记忆可达的新节点）\n");

    // Whole numbers are clamped to 2 through 500, so 0 and 1 give 2 and 501 gives 500. A string, a
    // negative number, a fraction or null falls back to 50. The argument is pasted in as raw JSON,
    // which is why "20" carries its own quotes.
    for (auto [arg, limit] : std::vector<std::pair<std::string, size_t>>{
             {"0", 2}, {"1", 2}, {"501", 500}, {"\"20\"", 50}, {"-3", 50}, {"7.5", 50}, {"null", 50}}) {
        auto args = json::parse(R"({"max_nodes":)" + arg + "}");
        EXPECT_EQ(mcp_association_tools::graph_node_limit(*args), limit) << arg;
    }
}

TEST(McpAssociationTools, ArmsOverARealStore) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    ASSERT_TRUE(store);
    auto a = test::make_memory("mem-a", "去杭州 游西湖");
    // The shared event_id is the one link the test sets up between the two memories, and it yields
    // the same_event row below.
    a.event_id = "trip-hz";
    auto b = test::make_memory("mem-b", "吃楼外楼");
    b.event_id = "trip-hz";
    ASSERT_TRUE(memory_store::save_memory(*store, a));
    ASSERT_TRUE(memory_store::save_memory(*store, b));
    auto state = test::state_over(store);

    std::string rows = answer(state, R"({"name":"associations","arguments":{"memory_id":"mem-a"}})");
    // The wording of the reason is left open: the test fixes the text before it and after it.
    EXPECT_TRUE(rows.starts_with("关联图谱（1 条）\n\n- [same_event] `mem-b`\n  依据: ")) << rows;
    EXPECT_TRUE(rows.ends_with("\n  内容: 吃楼外楼\n\n")) << rows;
    const std::string none =
        "未找到关联。\n\n可能原因：该记忆未记录 event_id（无共同经历），没有可共享的实体（entities 为空），也不是结晶产物（无 "
        "source_ids）。\n记录层字段缺失时无法推导关联——这不是「没有关系」，而是「关系未被记录」。";
    // The relation filter is byte-exact.
    EXPECT_EQ(answer(state, R"({"name":"associations","arguments":{"memory_id":"mem-a","relation":"Same_Event"}})"), none);
    // An unknown id gets the same answer as a memory without associations, so the reply does not
    // tell whether the id exists.
    EXPECT_EQ(answer(state, R"({"name":"associations","arguments":{"memory_id":"nope"}})"), none);
    EXPECT_EQ(answer(state, R"({"name":"associations","arguments":{"relation":"x"}})"), "-32602 缺少参数: memory_id");
    // Without the association subsystem a visible memory is a lonely node
    // and an unknown id is not found.
    EXPECT_EQ(answer(state, R"({"name":"association_graph","arguments":{"memory_id":"mem-a"}})"),
              "关联图（以 `mem-a` 为中心）\n══════════════════════\n节点 1 个 | 直接关联 0 条 | 间接关联 0 条\n\n"
              "【直接关联】由记录直接推导\n\n【间接关联】无（未发现经中间记忆可达的新节点）\n");
    EXPECT_EQ(answer(state, R"({"name":"association_graph","arguments":{"memory_id":"nope"}})"),
              "未找到该记忆，或它没有任何关联。\n\n记录层字段（event_id / entities / source_ids）缺失时无法推导关联——这不是「没"
              "有关系」，而是「关系未被记录」。");

    // The same store is now asked in multi-tenant mode. The memories were saved without a user,
    // which matters for the last check.
    test::ScopedEnv token("QVZ_API_TOKEN", "t");
    // A session alone does not name a tenant, so the call is refused before any graph is built.
    EXPECT_EQ(answer(state, R"({"name":"association_graph","arguments":{"memory_id":"mem-a","session_id":"s"}})"),
              "-32602 user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id");
    // A tenant does not see the user-level memories of nobody.
    EXPECT_EQ(answer(state, R"({"name":"associations","arguments":{"memory_id":"mem-a","user_id":"u"}})"), none);
}

TEST(McpAssociationTools, HiddenIntermediatesAreDroppedInTokenModeOnly) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    ASSERT_TRUE(store);
    auto state = test::state_over(store);
    // The builder left out the intermediate memory `b` (expired or another
    // tenant's) but kept the second-hop edge through it.
    mcp_association_tools::install_graph_builder(
        [](memory_store::MemoryStore&, const std::string& root, size_t,
           const std::optional<memory_store::CallerScope>&) -> memory_store::StoreResult<AssociationGraph> {
            AssociationGraph g;
            g.root = root;
            // The root and `c` are listed but not `b`, so the single edge below has a path through
            // a memory that the graph does not show.
            g.nodes = {root, "c"};
            g.edges = {{root, "c", "indirect", "经 b", {root, "b", "c"}, "same_event → shared_entity", 2, true}};
            g.indirect_count = 1;
            return g;
        });
    // The builder is installed for the whole process. Clearing it in a destructor also covers an
    // early return, so later tests do not get this made-up graph.
    struct Restore {
        ~Restore() { mcp_association_tools::install_graph_builder({}); }
    } restore;
    // Both modes get the same request. The user_id is there because token mode would refuse the
    // call without it.
    const std::string params = R"({"name":"association_graph","arguments":{"memory_id":"r","user_id":"u"}})";
    {
        test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
        // Without a token there are no tenants to keep apart, so the path is printed with `b` in
        // it.
        EXPECT_EQ(answer(state, params),
                  "关联图（以 `r` 为中心）\n══════════════════════\n节点 2 个 | 直接关联 0 条 | 间接关联 1 条\n\n"
                  "【直接关联】由记录直接推导\n"
                  "\n【间接关联】由结构传递推出 —— 两条记忆间**无直接记录**，但经中间记忆可达。这类关联是「推理」而非「匹配」的结"
                  "果：\n- `c`\n  依据: 经 b\n  路径: r → b → c\n");
    }
    test::ScopedEnv token("QVZ_API_TOKEN", "t");
    // The edge is gone and its count is 0, so the id of `b` appears nowhere. `c` still counts
    // among the 2 nodes, and the warning tells that something was left out.
    EXPECT_EQ(answer(state, params),
              "关联图（以 `r` 为中心）\n══════════════════════\n节点 2 个 | 直接关联 0 条 | 间接关联 0 条  ⚠ "
              "节点数已达上限，图被截断（结果不完整）\n\n【直接关联】由记录直接推导\n"
              "\n【间接关联】无（未发现经中间记忆可达的新节点）\n");
}

}  // namespace mcp_association_tools_test
