// `recall_enhanced`: the answer text, the argument and scope rules, the
// bounded wait behind a writer, folding before association expansion, and
// the cap on search tasks still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_recall_enhanced.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_task.hpp"
#include "memory_fixtures.hpp"
#include "http/server_state.hpp"
#include "base/sync.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"

namespace mcp_recall_enhanced_test {

using namespace qvz;
using memory_store::RecallResult;

namespace {

using test::state_over;

std::string run(const mcp_server::ToolArm& arm, const mcp_server::State& state, const std::string& args) {
    auto v = json::parse(args);
    EXPECT_TRUE(v.has_value()) << args;
    testing::internal::CaptureStderr();
    mcp_server::ToolOutcome out = arm(mcp_server::ToolCall{state, *v});
    testing::internal::GetCapturedStderr();
    if (out) return *out;
    return std::to_string(out.error().code) + " " + out.error().message;
}

// Stored vectors that make the named memories identical for folding.
class SameVectors final : public memory_store::StoredVectors {
public:
    std::optional<std::vector<float>> stored_vector_of(std::string_view id) const override {
        if (id == "west-a" || id == "west-b") return std::vector<float>{1.0f, 0.0f};
        return std::nullopt;
    }
};

}  // namespace

TEST(McpRecallEnhancedText, HeaderBlocksAndNoHitLine) {
    memory_types::Memory m = test::make_memory("id-1", "用 pnpm");
    m.bagua_category = "乾·天";
    memory_types::Memory n = test::make_memory("id-2", "数据库");
    n.memory_type = memory_types::MemoryType::Decision;
    RecallResult r = memory_store::ranked_list_new({m, n}, {2.0f / 61.0f}, 7);
    std::string out;
    mcp_recall_enhanced::append_enhanced_text(out, r, 7);
    EXPECT_EQ(out,
              "双路检索增强结果 (共 7 条候选，返回 2 条)\n═══════════════════════════════════\n快速通路: 关键词匹配 | "
              "深度通路: 深度语义检索\n融合算法: 倒数排名融合 (RRF, k=60)\n\n"
              "（记忆 #1 · RRF 融合度 0.033）\n内容: 用 pnpm\n分类: 乾·天 | 类型: fact | 重要性: 5/10\nID: `id-1`\n\n"
              "（记忆 #2 · RRF 融合度 0.000）\n内容: 数据库\n类型: decision | 重要性: 5/10\nID: `id-2`\n\n"
              "💡 双路检索融合了快速关键词匹配和深度语义定位，兼顾了召回率和精度。\n");
    std::string none;
    mcp_recall_enhanced::append_enhanced_text(none, memory_store::ranked_list_new({}, {}, 3), 3);
    EXPECT_TRUE(none.ends_with("(RRF, k=60)\n\n未找到相关记忆。使用 remember 工具添加新记忆。\n")) << none;
}

TEST(McpRecallEnhanced, FindsFoldsThenExpandsAndRefusesBadCalls) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    // Two near-duplicate hits, each with a partner of its own event that
    // the query does not find.
    std::map<std::string, std::pair<std::string, std::string>> rows{
        {"west-a", {"杭州 西湖 游船", "e1"}}, {"west-b", {"西湖 杭州 游船 夜景", "e2"}},
        {"dinner", {"楼外楼 晚饭", "e1"}},   {"museum", {"博物馆 展览", "e2"}}};
    for (const auto& [id, v] : rows) {
        auto m = test::make_memory(id, v.first);
        m.event_id = v.second;
        ASSERT_TRUE(memory_store::save_memory(*store, m));
    }
    auto state = state_over(store);
    SameVectors vectors;
    mcp_recall_tool::RecallServices services;
    services.backends.stored_vectors = &vectors;
    mcp_server::ToolArm arm = mcp_recall_enhanced::make_recall_enhanced_arm(services);

    std::string text = run(arm, state, R"({"query":"西湖","top_k":2})");
    EXPECT_TRUE(text.starts_with("双路检索增强结果 (共 ")) << text;
    const bool kept_a = text.find("ID: `west-a`") != std::string::npos;
    const bool kept_b = text.find("ID: `west-b`") != std::string::npos;
    EXPECT_NE(kept_a, kept_b) << text;  // the two best hits are twins: one is folded
    // Only the kept hit's partner is associated: the folded one seeded none.
    EXPECT_EQ(text.find("ID: `dinner`") != std::string::npos, kept_a) << text;
    EXPECT_EQ(text.find("ID: `museum`") != std::string::npos, kept_b) << text;

    EXPECT_EQ(run(arm, state, R"({"top_k":3})"), "-32602 缺少参数: query");
    test::ScopedEnv token("QVZ_API_TOKEN", "t");
    EXPECT_EQ(run(arm, state, R"({"session_id":"s"})"), "-32602 user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id");
}

TEST(McpRecallEnhanced, WaitBehindAWriterIsBounded) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::TempDir dir;
    auto state = state_over(test::open_store_quietly(dir.path()));
    mcp_server::ToolArm arm = mcp_recall_enhanced::make_recall_enhanced_arm({}, std::chrono::milliseconds(100));
    {
        sync::WriteGuard writer = sync::write(state->store->lock);
        std::string answer = run(arm, state, R"({"query":"x"})");
        // A writer holding the lock past the deadline is a time-out, never busy.
        EXPECT_EQ(answer, "-32001 搜索超时，请稍后重试");
        // The task gave up at the same deadline: the writer can release and
        // re-take the lock without a reader queued in front of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(state->store->lock.waiting_writers(), 0u);
    }
    // Once the writer is gone a call is served; its own deadline is a
    // generous one, which a loaded machine cannot run out.
    mcp_server::ToolArm patient = mcp_recall_enhanced::make_recall_enhanced_arm({}, std::chrono::seconds(120));
    EXPECT_TRUE(run(patient, state, R"({"query":"x"})").starts_with("双路检索增强结果 (共 0 条候选，返回 0 条)"));
}

TEST(McpRecallEnhanced, ConcurrentCallsAreServedNotRefusedAsBusy) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::TempDir dir;
    auto state = state_over(test::open_store_quietly(dir.path()));
    mcp_server::ToolArm arm = mcp_recall_enhanced::make_recall_enhanced_arm({}, test::kPatience);
    // As many calls as the blocking pool of an eight-core machine runs at
    // once, all waiting behind a writer: each is served once it is done.
    constexpr size_t kCalls = 8;
    std::vector<std::string> answers(kCalls);
    {
        sync::WriteGuard writer = sync::write(state->store->lock);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < kCalls; ++i)
            callers.emplace_back([&, i] {
                auto args = json::parse(R"({"query":"x"})");
                mcp_server::ToolOutcome out = arm(mcp_server::ToolCall{state, *args});
                answers[i] = out ? *out : std::to_string(out.error().code) + " " + out.error().message;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writer.unlock();
        for (std::thread& t : callers) t.join();
    }
    for (const std::string& a : answers) EXPECT_TRUE(a.starts_with("双路检索增强结果 (共 0 条候选，返回 0 条)")) << a;
}

TEST(McpTask, RunsAreCappedAndFailuresReported) {
    mcp_task::TaskSlots slots(1);
    std::atomic<bool> release{false};
    auto slow = mcp_task::run_bounded<int>(slots, std::chrono::milliseconds(20), [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 1;
    });
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, mcp_task::Failure::Timeout);
    // The timed-out task still runs: no second one is started beside it.
    auto next = mcp_task::run_bounded<int>(slots, std::chrono::milliseconds(20), [] { return 2; });
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, mcp_task::Failure::Busy);
    release = true;
    ASSERT_TRUE(test::eventually([&] { return slots.running.load() == 0; }));
    EXPECT_EQ(mcp_task::run_bounded<int>(slots, test::kPatience, [] { return 3; }), 3);
    auto thrown = mcp_task::run_bounded<int>(slots, test::kPatience, []() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().kind, mcp_task::Failure::Panic);
    EXPECT_EQ(thrown.error().message, "boom");
}

}  // namespace mcp_recall_enhanced_test
