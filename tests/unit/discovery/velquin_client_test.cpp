// Clients of the companion service against a stub on loopback: the hint,
// the symbolic layer with its budget, the push, and the section texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "discovery/velquin_client.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace velquin_client_test {

using namespace qvz;
using test::StubHttpServer;

namespace {

// The parse result is dereferenced unchecked, so pass only text known to be valid JSON.
json::Value parsed(const std::string& s) { return *json::parse(s); }

// The address ends in two slashes, while the stubs compare the target with paths such as /deduce.
// The client therefore has to strip both before it adds a path: with one left over, the target
// would be //deduce and the first test would get a 404.
std::string base_of(const StubHttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "//"; }

}  // namespace

TEST(VelquinClient, NavigationHintFromTheService) {
    StubHttpServer server([](const StubHttpServer::Seen& seen) {
        StubHttpServer::Reply r;
        if (seen.target != "/deduce") r.status = 404;
        // Six palaces go in and four come out: foo is no known sign and is dropped, and 坤 falls
        // past the limit of four, which counts accepted entries only. In the first probe the
        // number 1 is dropped.
        r.body = R"({"palaces":["坎","离·火","foo","乾","震","坤"],"probes":[["a",1],["b"],["c"],["d"]],"version":"v3"})";
        return r;
    });
    test::ScopedEnv url("VELQUIN_SERVICE_URL", base_of(server));
    auto hint = velquin_client::fetch_navigation_hint("query", "qvz-recall");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->palaces, (std::vector<std::string>{"坎", "离·火", "乾", "震"}));
    ASSERT_TRUE(hint->probes);
    EXPECT_EQ((*hint->probes)[0], (std::vector<std::string>{"a"}));
    EXPECT_EQ(hint->version, std::optional<std::string>("v3"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"query":"query","session_id":"qvz-recall"})");
    EXPECT_EQ(server.requests()[0].headers.at("content-type"), "application/json");

    // A nature sign names its trigram as well as the trigram sign does.
    EXPECT_TRUE(velquin_client::parse_navigation_hint(parsed(R"({"palaces":["水"]})")));
}

TEST(VelquinClient, FailuresGiveNoHint) {
    StubHttpServer bad_status([](const StubHttpServer::Seen&) {
        // The body would make a good hint by itself, so only the status 500 can be the reason for
        // refusing it.
        return StubHttpServer::Reply{.status = 500, .body = R"({"palaces":["乾"]})"};
    });
    StubHttpServer not_json([](const StubHttpServer::Seen&) { return StubHttpServer::Reply{.body = "nope"}; });
    StubHttpServer slow([](const StubHttpServer::Seen&) {
        // This reply is valid too but comes after 2.5 seconds, so the case holds only while the
        // client's timeout is shorter than that.
        return StubHttpServer::Reply{.body = R"({"palaces":["乾"]})", .delay = std::chrono::milliseconds(2500)};
    });
    for (const StubHttpServer* s : {&bad_status, &not_json, &slow}) {
        test::ScopedEnv url("VELQUIN_SERVICE_URL", base_of(*s));
        EXPECT_FALSE(velquin_client::fetch_navigation_hint("q", "s"));
    }
    // This case relies on no HTTP service answering on loopback port 9.
    test::ScopedEnv closed("VELQUIN_SERVICE_URL", "http://127.0.0.1:9");
    EXPECT_FALSE(velquin_client::fetch_navigation_hint("q", "s"));
}

TEST(VelquinClient, SymbolicLayerSectionsAndBudget) {
    StubHttpServer server([](const StubHttpServer::Seen& seen) {
        StubHttpServer::Reply r;
        if (seen.target == "/cycle")
            r.body = R"({"version":"velquin-assoc-v1","target":"目标","target_gua":"坎·水","associations":[)"
                     R"({"gua_name":"坎·水","rel_type":"CAUSE","how":"错","target_hops":2,"l3_source":"src\u0007x"},)"
                     R"({"gua_name":"离","rel_type":"cause","target_hops":null,"wuxing_relation":"水克火"}],"degraded":["a",1,"b"]})";
        else
            r.body = R"({"version":"velquin-assoc-v1","edges":[],"stats":{"seeds_used":1}})";
        return r;
    });
    test::ScopedEnv url("VELQUIN_ASSOC_URL", base_of(server));
    test::ScopedEnv cycle("QVZ_VELQUIN_CYCLE", "1");
    test::ScopedEnv edges("QVZ_VELQUIN_BUILD_EDGES", "1");
    test::ScopedEnv write_back("QVZ_VELQUIN_WRITE_BACK", "1");
    std::string out;
    velquin_client::symbolic_layer_association_cycle("查询", {{"m1", "one"}}, out);
    // The second association shows the fallbacks: lower-case cause is printed as it came while
    // CAUSE becomes 因果, a null hop count turns into a text, and a missing how leaves its place
    // empty. The control character in l3_source is removed, giving srcx, and the number in
    // degraded is skipped. With no edges and seeds_used at 1, the edge section explains that two
    // seeds are needed.
    EXPECT_EQ(out,
              "\n═══ 联想 · 符号层候选（Velquin §4.4 状态机循环）═══\n以下不是记忆，而是**候选方向**：由结构算子（错/综/互/变爻）从当前卦\n"
              " 衍出，并标注**朝目标还差几跳**。\n目标: 「目标」 → 目标卦: 坎·水\n\n"
              "（符号候选 #1 · 第 2 层 · 坎·水 · 依据 因果 · 错）\n结构算子来源: srcx\n\n"
              "（符号候选 #2 · 层次: 算不出（超 3 跳或 L3 不可用） · 离 · 依据 cause · ）\n附注: 五行生克 水克火（辅助特征，不参与排序）\n\n"
              "⚠ 降态项: a, b（这些字段当前是默认值，非实测）\n"
              "💡 符号层候选当前**不落图**（「文本→卦」通路未通过判据，见设计文档 §11）；\n它给的是方向与层次，不是可直接引用的记忆。\n"
              "\n═══ 联想 · 符号层落边（§5.4 写入端）═══\n状态: 本次未产出边（**种子不足 2 条**，实际 1 条；边需要两端，单条无从建边）\n");
    // Without this flag the test would pass even if /build_edges were never called, since the loop
    // would then check nothing.
    bool saw_edges = false;
    for (const auto& r : server.requests())
        if (r.target == "/build_edges") {
            saw_edges = true;
            EXPECT_EQ(r.body, R"({"seeds":[{"memory_id":"m1","text":"one"}],"write_back":true})");
        }
    EXPECT_TRUE(saw_edges);
}

TEST(VelquinClient, SymbolicLayerOffOrOverBudget) {
    std::string out;
    // Only the exact value 1 switches a section on: neither true nor a 1 with a leading space
    // does.
    test::ScopedEnv cycle_off("QVZ_VELQUIN_CYCLE", "true");
    test::ScopedEnv edges_off("QVZ_VELQUIN_BUILD_EDGES", " 1");
    velquin_client::symbolic_layer_association_cycle("q", {{"m", "c"}}, out);
    EXPECT_EQ(out, "");

    // A wrong version leaves the section out without a note.
    StubHttpServer wrong([](const StubHttpServer::Seen&) {
        return StubHttpServer::Reply{.body = R"({"version":"v2","associations":[{"gua_name":"乾"}]})"};
    });
    test::ScopedEnv url("VELQUIN_ASSOC_URL", base_of(wrong));
    // This replaces the value true set above, while the edge section stays off, so only the cycle
    // section could write to out.
    test::ScopedEnv cycle("QVZ_VELQUIN_CYCLE", "1");
    velquin_client::symbolic_layer_association_cycle("q", {}, out);
    EXPECT_EQ(out, "");
}

TEST(VelquinClient, EdgeSectionForms) {
    std::string blocked;
    // The reply holds an edge as well as a blocked reason; the reason wins and the edge is not
    // printed.
    velquin_client::symbolic_edges_section(
        blocked, parsed(R"({"blocked":"gate","unblock_env":"X=1","edges":[{"from_id":"a","to_id":"b"}]})"));
    EXPECT_EQ(blocked,
              "\n═══ 联想 · 符号层落边（§5.4 写入端）═══\n状态: **未产出边**（主动门控，非故障）\n原因码: `gate`\n"
              "解封条件: 实验结果达到判据后自动放行；仅做形态观察可用 `X=1`（**仅供实验，产出的边不可作证据**）。\n"
              "💡 这不影响上面的检索与记录层联想——它们不依赖「文本→卦」通路。\n");
    std::string many;
    std::string edges = "[";
    // Twelve edges exceed the ten that are listed, so the total in the heading and the number of
    // printed lines differ.
    for (int i = 0; i < 12; ++i)
        edges += std::string(i ? "," : "") + R"({"from_id":"0123456789abcdef","to_id":"t","rel_type":"TEMPORAL","how":"综","gua_name":"震"})";
    // total is a string and the skipped count is absent; both are printed as 0.
    velquin_client::symbolic_edges_section(
        many, parsed(R"({"edges":)" + edges + R"(],"write_back":{"written":3,"total":"x"},"stats":{"fixed_point_skipped":2}})"));
    // Ids are cut to eight characters, so 0123456789abcdef shows as 01234567, while the shorter t
    // stays whole.
    EXPECT_NE(many.find("状态: 产出 12 条结构边\n（结构边 #1 · 01234567 → t · 时序 · 算子 综 · 候选卦 震）\n"), std::string::npos);
    EXPECT_NE(many.find("（结构边 #10 ·"), std::string::npos);
    EXPECT_EQ(many.find("（结构边 #11 ·"), std::string::npos);
    EXPECT_NE(many.find("落图: 新增 3 / 跳过 0 / 共 0\n（另有 2 个候选因"), std::string::npos);

    std::string partial;
    velquin_client::symbolic_budget_partial_note(partial, false, true);
    EXPECT_EQ(partial,
              "\n═══ 联想 · 符号层（Velquin） ═══\n状态: 部分完成（超过 6s 预算）\n未跑完: 符号层落边（§5.4）\n💡 "
              "上面已展示的部分是**真实结果**，不是降级数据；未列出的分区本次超时未返回。\n");
}

TEST(VelquinClient, PushSendsTheFirstTen) {
    StubHttpServer server([](const StubHttpServer::Seen&) { return StubHttpServer::Reply{.body = R"({"applied":1})"}; });
    test::ScopedEnv url("VELQUIN_SERVICE_URL", base_of(server));
    std::vector<std::string> texts;
    for (int i = 0; i < 25; ++i) texts.push_back("m" + std::to_string(i));
    velquin_client::push_memories_to_service(texts, " s ");
    // An empty list sends nothing; a request for it would upset the count below.
    velquin_client::push_memories_to_service({}, "x");
    // The test does not count on the request having arrived when the push returns, so it waits
    // before reading the log.
    test::eventually([&] { return !server.requests().empty(); });
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/reflect");
    EXPECT_EQ(server.requests()[0].body,
              R"({"memories":["m0","m1","m2","m3","m4","m5","m6","m7","m8","m9"],"session_id":" s "})");
}

}  // namespace velquin_client_test
