// `batch_remember`: the limits and refusals that store nothing, call-level
// defaults, and the answer text of a stored batch.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "mcp/mcp_batch_remember.hpp"
#include "mcp/mcp_server.hpp"
#include "memory_fixtures.hpp"
#include "http/server_state.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"

using namespace qvz;

namespace {

struct BatchFixture {
    // Members are destroyed in reverse order, so the state goes before the directory that holds
    // its store's files.
    test::TempDir dir;
    mcp_server::State state;
    BatchFixture() { state = test::state_over(test::open_store_quietly(dir.path())); }
    std::string call(const std::string& args) {
        auto v = json::parse(R"({"name":"batch_remember","arguments":)" + args + "}");
        EXPECT_TRUE(v.has_value()) << args;
        // Keeps log output of the call out of the test report. The capture has to be ended before
        // the next call, because gtest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        json::Value a = mcp_server::handle_tools_call(state, json::Value(1), *v);
        testing::internal::GetCapturedStderr();
        if (const json::Value* r = a.find("result")) return r->find("content")->get_array()[0].find("text")->get_string();
        const json::Value& e = *a.find("error");
        return std::to_string(*e.find("code")->as_i64()) + " " + e.find("message")->get_string();
    }
    std::vector<memory_types::Memory> stored() {
        memory_store::ListQuery q;
        // This lies well above the 200 memories a batch may hold, so the listing is not cut short
        // and its size can serve as a count.
        q.limit = 1000;
        q.ascending = true;
        return memory_store::list_all_memories(*state->store->store, q)->memories;
    }
};

std::string items(size_t n) {
    std::string s = "[";
    // items(2) gives [{"content":"note 0"},{"content":"note 1"}]. The running number keeps the
    // contents distinct, so the stored count does not hinge on how equal texts are treated.
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"content":"note )") + std::to_string(i) + R"("})";
    return s + "]";
}

}  // namespace

TEST(McpBatchRemember, RefusalsStoreNothing) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    BatchFixture f;
    EXPECT_EQ(f.call(R"({"memories":{"content":"x"}})"), "-32602 缺少参数: memories (数组)");
    EXPECT_EQ(f.call(R"({"memories":[]})"), "批量注入完成: 0 条记忆（空列表）");
    // One more than the limit refuses the whole batch; it is not cut down to the first 200.
    EXPECT_EQ(f.call(R"({"memories":)" + items(201) + "}"), "-32602 批量注入上限为 200 条，收到 201 条");
    // The faulty element comes last on purpose. If elements were stored while being checked, the
    // two before it would already be in the store when the emptiness check below runs.
    EXPECT_EQ(f.call(R"({"memories":[{"content":"a"},{"content":"b"},{"text":"c"}]})"),
              "-32602 每条记忆必须包含 content 字段");
    EXPECT_EQ(f.call(R"({"memories":[{"content":"a"},"b"]})"), "-32602 每条记忆必须包含 content 字段");
    EXPECT_TRUE(f.stored().empty());
    // The limit itself is allowed.
    EXPECT_TRUE(f.call(R"({"memories":)" + items(200) + "}").starts_with("批量注入完成: 200 条记忆\n"));
    EXPECT_EQ(f.stored().size(), 200u);
}

TEST(McpBatchRemember, StoresWithCallDefaultsAndListsSummaries) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    BatchFixture f;
    // One character over the 200 that a summary shows, so the listing must cut it and add "...".
    const std::string long_text(201, 'x');
    // The call sets defaults for both elements. The first adds just a type, while the second names
    // its own user and gives two unusable values.
    std::string text = f.call(R"({"user_id":" amy ","event_id":"trip","privacy_level":"session","session_id":"s1",)"
                              R"("memories":[{"content":")" + long_text + R"(","memory_type":"decision"},)"
                              R"({"content":"决定使用 pnpm","user_id":"bob","privacy_level":"nope","event_id":5}]})");
    std::vector<memory_types::Memory> all = f.stored();
    ASSERT_EQ(all.size(), 2u) << text;
    // The test tells the two apart by content, so it does not depend on the order in which the
    // store returns them.
    const memory_types::Memory& first = all[0].content == long_text ? all[0] : all[1];
    const memory_types::Memory& second = all[0].content == long_text ? all[1] : all[0];
    // The call's " amy " reaches the element trimmed.
    EXPECT_EQ(first.user_id, std::optional<std::string>("amy"));
    EXPECT_EQ(first.privacy_level, memory_types::PrivacyLevel::Session);
    EXPECT_EQ(first.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(second.user_id, std::optional<std::string>("bob"));
    // An element's unusable value falls back to the call's, not the default.
    EXPECT_EQ(second.privacy_level, memory_types::PrivacyLevel::Session);
    // The number 5 is not a usable event id, so the call's value is taken here too.
    EXPECT_EQ(second.event_id, std::optional<std::string>("trip"));
    // The summaries follow the order of the request. The second element names no type and is
    // listed under the label for facts.
    EXPECT_EQ(text, "批量注入完成: 2 条记忆\n══════════════════════\n总计: 2 条记忆已写入记忆库\n\nID 列表:\n  - " + first.id +
                        ": [决策] " + std::string(200, 'x') + "...\n  - " + second.id + ": [事实] 决定使用 pnpm");
}
