// `search_code` and `codebase_stats`: the texts over an empty and a filled
// index, the argument rules, and the busy, time-out and failure answers of
// the guarded search.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "http/extract.hpp"
#include "http/registry.hpp"
#include "mcp/mcp_code_tools.hpp"
#include "mcp/mcp_server.hpp"
#include "http/server_state.hpp"
#include "base/fair_lock.hpp"
#include "test_support.hpp"

namespace mcp_code_tools_test {

using namespace qvz;
using mcp_code_tools::CodeIndexOps;
using mcp_code_tools::CodeSearchBatch;

namespace {

// Calls the dispatcher directly under request id 1 and serializes the whole answer. ok_text and
// err_text build their answers with the same id, so a test compares complete JSON strings and a
// stray or lost field fails it too.
std::string call(const mcp_server::State& state, const std::string& params) {
    auto v = json::parse(params);
    EXPECT_TRUE(v.has_value()) << params;
    return json::to_string(mcp_server::handle_tools_call(state, json::Value(1), *v));
}

std::string ok_text(const std::string& text) {
    return json::to_string(mcp_server::jsonrpc_result(json::Value(1), mcp_server::tool_text_content(text)));
}

std::string err_text(int code, const std::string& message) {
    return json::to_string(mcp_server::jsonrpc_error(json::Value(1), code, message));
}

// The engine stays opaque to the tools: the fake operations never look
// behind the pointer, so any object serves as the installed engine.
std::shared_ptr<manager::CodeSearchBackend> opaque_engine() {
    // The aliasing constructor of shared_ptr ties the lifetime to the int while get() returns the
    // cast pointer. Releasing the last copy frees the int and runs no backend destructor. The
    // pointer must never be dereferenced as a backend.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<manager::CodeSearchBackend>(owner, reinterpret_cast<manager::CodeSearchBackend*>(owner.get()));
}

mcp_server::State state_with_engine(bool engine) {
    server_state::ServerStateInit init;
    // This path comes back word for word in the hint under an empty result, so the expected texts
    // depend on it.
    init.src_dir = "/src/proj";
    // One pool thread is what gives the HTTP test its force: a search occupying it would leave
    // none for other work.
    init.blocking_threads = 1;
    auto state = server_state::make_server_state(std::move(init));
    if (engine) state->code_search->backend = opaque_engine();
    return state;
}

// Uninstalls the fake operations whatever the test's outcome.
struct OpsScope {
    // The installed callbacks capture locals of the test by reference. Declare the scope after
    // those locals, so that it is destroyed first and the callbacks are gone before what they
    // refer to.
    explicit OpsScope(CodeIndexOps ops) { mcp_code_tools::install_code_index_ops(std::move(ops)); }
    ~OpsScope() { mcp_code_tools::install_code_index_ops({}); }
};

// Each hit carries the same chunk; only rank, score and doc vary. The score is a fraction that the
// text shows as a percentage, so 0.1234 prints as 12.3%.
mcp_code_tools::CodeSearchHit hit(uint64_t rank, float score, std::optional<std::string> doc) {
    mcp_code_tools::CodeChunk c{"src/auth.rs", "login", "function", "rust", 3, 9, "fn login() {}", std::move(doc)};
    return {c, rank, score};
}

}  // namespace

TEST(McpCodeTools, EmptyIndexAnswersAndArgumentErrors) {
    auto state = state_with_engine(false);
    // Without an engine both tools still answer with a normal result full of zeros, not an error.
    // The extra user_id is ignored.
    EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":"authenticate_user","user_id":5}})"),
              ok_text("代码检索结果 (共 0 条，索引库 0 个片段)\n\n未找到相关代码片段。\n提示: 索引库路径为 /src/proj，当前已索引 0 "
                      "个文件。"));
    EXPECT_EQ(call(state, R"({"name":"codebase_stats"})"),
              ok_text("代码库索引统计\n\n- 已索引文件: 0 个\n- 代码片段: 0 个\n- 平均行数: 0.0 行/片段\n\n### 类型分布\n"));
    // A query of the wrong type is reported exactly like a missing one.
    EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":7}})"), err_text(-32602, "缺少参数: query"));
}

TEST(McpCodeTools, HitsKeywordsTopKAndStats) {
    auto state = state_with_engine(true);
    // Records what reaches the engine, so top_k is checked after the tool has adjusted it and not
    // by counting hits.
    std::vector<std::pair<std::vector<std::string>, uint64_t>> seen;
    OpsScope ops({.search_batch =
                      [&](manager::CodeSearchBackend&, const std::vector<std::string>& kw, uint64_t k)
                      -> std::expected<CodeSearchBatch, std::string> {
                      seen.emplace_back(kw, k);
                      // The keyword picks the answer: "nothing" yields no hits but still reports
                      // 40 chunks, which keeps the total in the header apart from the number of
                      // hits.
                      if (kw[0] == "nothing") return CodeSearchBatch{kw[0], {}, 40};
                      return CodeSearchBatch{kw[0], {hit(1, 0.1234f, std::nullopt), hit(2, 0.05f, "/// Logs in.")}, 40};
                  },
                  .stats = [](manager::CodeSearchBackend&) {
                      // struct and impl tie at 5 and are given in that order around function, so
                      // the expected list shows both the sort by count and that ties keep their
                      // order. The average 7.34 prints as 7.3.
                      return mcp_code_tools::CodeIndexStats{
                          3, 40, 7.34f, {{"struct", 5}, {"function", 30}, {"impl", 5}}};
                  }});
    // Without an LLM the query is the one keyword; top_k is clamped or
    // defaulted, never refused.
    EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":"login","top_k":0}})"),
              ok_text("代码检索结果 (共 2 条，索引库 40 个片段)\n\n"
                      "### #1. login (相似度: 12.3%)\n`src/auth.rs:L3-L9`\n```rust\nfn login() {}\n```\n\n"
                      "### #2. login (相似度: 5.0%)\n`src/auth.rs:L3-L9`\n/// Logs in.\n```rust\nfn login() {}\n```\n\n"));
    // Only the recorded k matters for these three calls. 150 is cut to 100, while the string "10"
    // and the fractional form 7.0 both fall back to the default of 5; the 0 sent earlier was
    // raised to 1.
    call(state, R"({"name":"search_code","arguments":{"query":"login","top_k":150}})");
    call(state, R"({"name":"search_code","arguments":{"query":"login","top_k":"10"}})");
    call(state, R"({"name":"search_code","arguments":{"query":"login","top_k":7.0}})");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, std::vector<std::string>{"login"});
    EXPECT_EQ(seen[0].second, 1u);
    EXPECT_EQ(seen[1].second, 100u);
    EXPECT_EQ(seen[2].second, 5u);
    EXPECT_EQ(seen[3].second, 5u);
    // No hit: the hint reads the engine's file count.
    EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":"nothing"}})"),
              ok_text("代码检索结果 (共 0 条，索引库 40 个片段)\n\n未找到相关代码片段。\n提示: 索引库路径为 /src/proj，当前已索引 3 "
                      "个文件。"));
    // Kinds by count, ties in the engine's order.
    EXPECT_EQ(call(state, R"({"name":"codebase_stats"})"),
              ok_text("代码库索引统计\n\n- 已索引文件: 3 个\n- 代码片段: 40 个\n- 平均行数: 7.3 行/片段\n\n### 类型分布\n"
                      "- `function`: 30 个\n- `struct`: 5 个\n- `impl`: 5 个\n"));
}

TEST(McpCodeTools, GuardedSearchIsBusyTimesOutAndSurvivesFailures) {
    auto state = state_with_engine(true);
    // Only the direct search_code_index calls use these short limits. The calls through the
    // dispatcher pass none.
    const mcp_code_tools::SearchLimits quick{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    // Atomic because the callback keeps running on another thread after the timed-out call has
    // returned. It refers to these locals, so the test must see the task end before it leaves this
    // scope.
    std::atomic<bool> release{false};
    std::atomic<int> mode{0};  // 0 slow, 1 throws, 2 fails
    OpsScope ops({.search_batch = [&](manager::CodeSearchBackend&, const std::vector<std::string>&,
                                      uint64_t) -> std::expected<CodeSearchBatch, std::string> {
        if (mode == 1) throw std::runtime_error("boom");
        if (mode == 2) return std::unexpected("index broken");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return CodeSearchBatch{};
    }});
    // The slow search times out but keeps the engine lock: the next search
    // is busy, not queued behind it.
    auto first = mcp_code_tools::search_code_index(state->code_search, {"q"}, 5, quick);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), mcp_code_tools::SearchFailure::Timeout);
    auto second = mcp_code_tools::search_code_index(state->code_search, {"q"}, 5, quick);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), mcp_code_tools::SearchFailure::Busy);
    // Lets the looping callback return. Until it does, the engine lock stays taken and the wait
    // below cannot succeed.
    release = true;
    // Once the task ends the lock is free again.
    ASSERT_TRUE(test::eventually([&] { return state->code_search->lock.try_lock(); }));
    // The successful try_lock above left the lock with the test. Without this unlock the next
    // calls would be answered as busy instead of reaching the engine.
    state->code_search->lock.unlock();

    mode = 1;
    // An exception and a returned error give the client the same code and message; neither "boom"
    // nor "index broken" appears in the answer.
    EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":"q"}})"),
              err_text(-32003, "搜索内部错误，服务已保持运行"));
    mode = 2;
    EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":"q"}})"),
              err_text(-32003, "搜索内部错误，服务已保持运行"));
    // A failed search left the lock free.
    ASSERT_TRUE(state->code_search->lock.try_lock());
    {
        // Adopts the lock taken by the try_lock above and releases it at the end of the block. The
        // mode is still 2, so a search that got past the lock would answer -32003, not the busy
        // code -32001.
        fair_lock::Guard held(state->code_search->lock, std::adopt_lock);
        EXPECT_EQ(call(state, R"({"name":"search_code","arguments":{"query":"q"}})"),
                  err_text(-32001, "搜索服务繁忙，请稍后重试"));
    }
}

// Over HTTP a search holds no thread of the shared blocking pool while it
// waits: with a pool of one thread and a search running, other work still
// gets the pool before the search ends.
TEST(McpCodeTools, HttpSearchWaitsWithoutAPoolThread) {
    auto state = state_with_engine(true);
    std::atomic<bool> release{false};
    // Tells the test that the search has really started; checking the pool any earlier would prove
    // nothing.
    std::atomic<int> entered{0};
    OpsScope ops({.search_batch = [&](manager::CodeSearchBackend&, const std::vector<std::string>&,
                                      uint64_t) -> std::expected<CodeSearchBatch, std::string> {
        ++entered;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return CodeSearchBatch{};
    }});
    http::HandlerRegistry registry;
    mcp_server::register_mcp_routes(registry);
    const http::ApiHandler* handler = registry.find("server::handle_mcp_post");
    ASSERT_NE(handler, nullptr);
    http::Request req = http::make_request(
        http::Verb::post, "/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_code","arguments":{"query":"q"}}})",
        "application/json");
    auto input = http::extract(req, http::InputKind::RawBody);
    ASSERT_TRUE(input.has_value());
    boost::asio::io_context ioc;
    // Keeps run() from returning while the context has nothing ready to do, as when the coroutine
    // is waiting for the search.
    auto work = boost::asio::make_work_guard(ioc);
    http::ApiContext ctx{req, *input, state, false};
    // Nothing runs until the io thread enters run(). The future carries the response, or an
    // exception from the handler, back to the test thread.
    auto answered = boost::asio::co_spawn(ioc, (*handler)(ctx), boost::asio::use_future);
    std::thread io([&ioc] { ioc.run(); });
    // A scope guard: the deleter runs even for a null pointer. It also covers an early exit, where
    // destroying a joinable thread would end the process. The order matters: the search is
    // released first, as otherwise the coroutine could not finish and join() would wait forever.
    std::shared_ptr<void> stop(nullptr, [&](void*) {
        release = true;
        work.reset();
        io.join();
    });
    while (entered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pool has a single thread, so this get() would block for good if the waiting search
    // occupied it.
    auto other = blocking::submit(*state->blocking_pool, "", [] { return 1; });
    EXPECT_EQ(other.get().value_or(0), 1);
    // A zero wait only polls. The search is still looping on release, so an answer that is ready
    // here would mean the handler did not wait for it.
    EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    release = true;
    http::Response res = answered.get();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(std::string(res.body()).find("代码检索结果"), std::string::npos) << res.body();
}

}  // namespace mcp_code_tools_test
