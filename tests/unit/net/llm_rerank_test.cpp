/*
 * Checks the reranking of search candidates by an LLM: the prompt and settings that go into a
 * request, the reading of the answer as an order of indexes, and the call itself against a
 * loopback server. The parser accepts loose answers and completes a partial order with the indexes
 * left out; an empty optional means there is no usable order and the caller keeps its own. Failed
 * calls do not surface as errors: they give that empty optional plus a line on standard error.
 */
#include "net/llm_rerank.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

using namespace qvz::llm_rerank;
using qvz::llm_translator::LlmNone;
using qvz::llm_translator::LlmOllama;
using qvz::llm_translator::LlmOpenAi;
using qvz::test::ScopedEnv;
using qvz::test::StubHttpServer;

namespace {

using Order = std::optional<std::vector<size_t>>;

Order seq(std::initializer_list<size_t> v) { return std::vector<size_t>(v); }

StubHttpServer::Reply reply(std::string body, int status = 200, std::string reason = "OK") {
    StubHttpServer::Reply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

// write_string supplies the quotes and escapes, so content may hold quotes and line breaks of its
// own.
std::string openai_answer(std::string_view content) {
    std::string c;
    qvz::json::write_string(c, content);
    return R"({"choices":[{"message":{"content":)" + c + "}}]}";
}

std::vector<std::string> texts(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("memory " + std::to_string(i));
    return out;
}

}  // namespace

TEST(LlmRerankParse, TolerantOrderReader) {
    struct Case {
        const char* answer;
        size_t n;
        Order expected;
    };
    // Indexes are zero-based unless the list only makes sense one-based: with n = 3, [3,1,2] has a
    // 3 and no 0 and becomes 2,0,1, while [1,2] stays as it is and gets the missing 0 appended.
    // Repeats and values that are out of range, negative, fractional or not numeric are dropped,
    // so ["2","2",7,-1,0.5,"x"] leaves 2, then 0 and 1 follow. If nothing is left, as with [5,6],
    // there is no order.
    const Case cases[] = {
        {"[2,0,1]", 3, seq({2, 0, 1})},
        {"```json\n[2,0,1]\n```", 3, seq({2, 0, 1})},
        {R"({"ranking": [{"index": 1}, {"id": 0}]})", 2, seq({1, 0})},
        {R"({"order": "1,0"})", 2, std::nullopt},
        {"[3, 1, 2]", 3, seq({2, 0, 1})},
        {"[1, 2]", 3, seq({1, 2, 0})},
        {R"(["2", "2", 7, -1, 0.5, "x"])", 3, seq({2, 0, 1})},
        {R"([" +1 ", {"i": "0", "rank": 2}])", 3, seq({1, 2, 0})},
        {"排序：[1, 0] 或者 [0]", 2, std::nullopt},
        {"[5, 6]", 3, std::nullopt},
        {"[]", 3, std::nullopt},
        {"42", 3, std::nullopt},
        {"答案是 {\"result\": [1]} 。", 2, seq({1, 0})},
        {"[true, null, [1], 18446744073709551615]", 3, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rerank_reply(c.answer, c.n), c.expected) << c.answer;
}

TEST(LlmRerankParse, ObjectKeysAreTriedInFixedOrder) {
    // "order" wins over "indices" whatever their place in the text.
    EXPECT_EQ(parse_rerank_reply(R"({"indices": [1], "order": [0]})", 2), seq({0, 1}));
    // The first present key decides, even when it is not an array.
    EXPECT_EQ(parse_rerank_reply(R"({"order": 1, "ranking": [1]})", 2), std::nullopt);
}

TEST(LlmRerankSettings, EnvironmentAndPrompt) {
    for (auto [v, n] : {std::pair{"1", 20}, {"abc", 20}, {" 5 ", 5}, {"0", 20}}) {
        ScopedEnv e("QVZ_RERANK_CANDIDATES", v);
        EXPECT_EQ(rerank_window_size(), static_cast<size_t>(n)) << v;
    }
    {
        ScopedEnv e("QVZ_RERANK_MAX_TOKENS", nullptr);
        // The default grows with the candidate count; the four values fit 64 + 8 per candidate,
        // for example 64 + 8 * 20 = 224.
        EXPECT_EQ(rerank_max_tokens(2), 80u);
        EXPECT_EQ(rerank_max_tokens(10), 144u);
        EXPECT_EQ(rerank_max_tokens(20), 224u);
        EXPECT_EQ(rerank_max_tokens(56), 512u);
        ScopedEnv big("QVZ_RERANK_MAX_TOKENS", "4096");
        EXPECT_EQ(rerank_max_tokens(10), 4096u);
    }
    {
        ScopedEnv e("QVZ_RERANK_TIMEOUT_SECS", "0");
        EXPECT_EQ(rerank_timeout_secs(), 8u);
    }
    // In a candidate, carriage return and line feed each become a space, hence the two spaces in
    // "A  B", and 300 characters are cut to 200; the query keeps its line break.
    const std::vector<std::string> t{"A\r\nB", "C", std::string(300, 'z')};
    const std::string prompt = build_rerank_prompt("缓存为何失效\n?", t);
    EXPECT_EQ(prompt,
              "你是检索重排器。请根据查询判断每条候选的相关性，从高到低排序。\n"
              "只输出一个 JSON 数组，包含全部候选编号（编号从 0 开始），不要解释、不要代码块。\n"
              "查询：缓存为何失效\n?\n候选：\n[0] A  B\n[1] C\n[2] " +
                  std::string(200, 'z') + "\n输出：");
}

TEST(LlmRerankSwitch, EnvironmentOrSwitch) {
    // RERANK_SWITCH is process-wide, so it starts off here to let the variable alone decide, and
    // is put back to off at the end for the tests that follow.
    RERANK_SWITCH = false;
    // Case is ignored but blanks are not trimmed, unlike in the number settings: " 1" leaves
    // reranking off.
    for (auto [v, on] : {std::pair{"On", true}, {"TRUE", true}, {"1", true}, {" 1", false}, {"yes", false},
                         {"0", false}}) {
        ScopedEnv e("QVZ_RERANK", v);
        EXPECT_EQ(rerank_enabled(), on) << v;
    }
    ScopedEnv unset("QVZ_RERANK", nullptr);
    EXPECT_FALSE(rerank_enabled());
    RERANK_SWITCH = true;
    EXPECT_TRUE(rerank_enabled());
    RERANK_SWITCH = false;
}

// The result holds one score for each entry of the order, sorted from high to low, so the items
// change places but the scores still descend. Missing scores count as 0, and NaN sorts first:
// picking 1, 0, 2 from {0.2, NaN, 0.7} ends as NaN, 0.7, 0.2.
TEST(LlmRerankScores, FollowTheOrderButStayDescending) {
    const std::vector<float> scores{0.9f, 0.5f, 0.1f};
    const std::vector<size_t> order{2, 0, 1};
    EXPECT_EQ(reorder_scores(scores, order), (std::vector<float>{0.9f, 0.5f, 0.1f}));
    const std::vector<float> short_scores{0.3f};
    EXPECT_EQ(reorder_scores(short_scores, order), (std::vector<float>{0.3f, 0.0f, 0.0f}));
    const std::vector<float> with_nan{0.2f, NAN, 0.7f};
    auto r = reorder_scores(with_nan, std::vector<size_t>{1, 0, 2});
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], 0.7f);
    EXPECT_EQ(r[2], 0.2f);
}

// dir comes first because usage takes a path inside it while being built. The entries set to null
// clear the caller's settings, so the defaults hold: a window of 20 candidates and a limit of 8
// seconds.
class LlmRerankCallTest : public ::testing::Test {
protected:
    qvz::test::TempDir dir;
    ScopedEnv usage{"QVZ_LLM_USAGE_LOG", (dir / "usage.jsonl").c_str()};
    ScopedEnv window{"QVZ_RERANK_CANDIDATES", nullptr};
    ScopedEnv tokens{"QVZ_RERANK_MAX_TOKENS", nullptr};
    ScopedEnv timeout{"QVZ_RERANK_TIMEOUT_SECS", nullptr};
};

TEST_F(LlmRerankCallTest, OpenAiWindowRequestAndOrder) {
    StubHttpServer server([](const StubHttpServer::Seen&) {
        auto r = reply(R"({"choices":[{"message":{"content":" [19,0,1] "}}],"usage":{"prompt_tokens":7,"completion_tokens":1,"total_tokens":8}})");
        return r;
    });
    LlmOpenAi s{"sk-rerank", "gpt-x", server.base() + "/v1//"};
    auto order = rerank_candidates(s, "q", texts(30));
    // Of 30 texts the first 20 are sent. The answer puts 19, 0, 1 in front, the rest of the window
    // follows in its old order, and 20 to 29 stay behind it.
    std::vector<size_t> expected{19, 0, 1};
    for (size_t i = 2; i < 19; ++i) expected.push_back(i);
    for (size_t i = 20; i < 30; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers["user-agent"], "kestrix-recall-rerank/1.0");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-rerank");
    auto body = qvz::json::parse(seen[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->find("max_tokens")->as_u64(), 224u);
    EXPECT_EQ(qvz::json::to_string(*body->find("temperature")), "0.0");
    const std::string& prompt = body->find("messages")->get_array()[0].find("content")->get_string();
    EXPECT_NE(prompt.find("[19] memory 19\n输出："), std::string::npos);
    EXPECT_EQ(prompt.find("[20]"), std::string::npos);
    EXPECT_EQ(qvz::test::read_file(dir / "usage.jsonl"),
              "{\"kind\":\"rerank\",\"prompt_tokens\":7,\"completion_tokens\":1,\"total_tokens\":8}\n");
}

TEST_F(LlmRerankCallTest, NothingSentForOneCandidateOrNoProvider) {
    StubHttpServer server([](const StubHttpServer::Seen&) { return reply(openai_answer("[0]")); });
    EXPECT_EQ(rerank_candidates(LlmOpenAi{"sk", "m", server.base()}, "q", texts(1)), std::nullopt);
    EXPECT_EQ(rerank_candidates(LlmNone{}, "q", texts(3)), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LlmRerankCallTest, FailuresKeepTheOrderWithOneLine) {
    const std::string long_body(500, 'y');
    struct Case {
        bool ollama;
        int status;
        std::string reason;
        std::string body;
        std::string line;
    };
    // The OpenAI error line quotes the first 200 characters of the body, the Ollama one just the
    // status. An answer without text and an answer without an order have lines of their own.
    const Case cases[] = {
        {false, 401, "Unauthorized", long_body,
         "[QVZ·重排] LLM 调用失败，保持原序: 重排 API 返回错误: 401 Unauthorized (响应: " + std::string(200, 'y') +
             ")\n"},
        {true, 404, "Not Found", long_body, "[QVZ·重排] LLM 调用失败，保持原序: 重排 API 返回错误: 404 Not Found\n"},
        {false, 200, "OK", R"({"choices":[],"usage":{"total_tokens":3}})",
         "[QVZ·重排] LLM 调用失败，保持原序: 重排 API 返回空内容\n"},
        {false, 200, "OK", openai_answer("  "), "[QVZ·重排] LLM 调用失败，保持原序: 重排 API 返回空内容\n"},
        {true, 200, "OK", R"({"message":{}})", "[QVZ·重排] LLM 调用失败，保持原序: 重排 API 返回空内容\n"},
        {true, 200, "OK", R"({"message":{"content":null}})", "[QVZ·重排] LLM 调用失败，保持原序: 解析重排响应失败: "},
        {false, 200, "OK", openai_answer("no order here"),
         "[QVZ·重排] 响应解析失败，保持原序（响应前 200 字符: no order here）\n"},
    };
    for (const auto& c : cases) {
        StubHttpServer server([&](const StubHttpServer::Seen&) { return reply(c.body, c.status, c.reason); });
        qvz::llm_translator::LlmApiSetting s = LlmOpenAi{"sk", "m", server.base()};
        if (c.ollama) s = LlmOllama{"127.0.0.1:" + std::to_string(server.port()), "m"};
        testing::internal::CaptureStderr();
        EXPECT_EQ(rerank_candidates(s, "q", texts(3)), std::nullopt);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with(c.line)) << err;
        if (c.ollama) {
            auto seen = server.requests();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].target, "/api/chat");
            EXPECT_FALSE(seen[0].has_header("user-agent"));
            EXPECT_FALSE(seen[0].has_header("authorization"));
        }
    }
    // The usage of the empty-choices reply was still logged.
    EXPECT_EQ(qvz::test::read_file(dir / "usage.jsonl"),
              "{\"kind\":\"rerank\",\"prompt_tokens\":0,\"completion_tokens\":0,\"total_tokens\":3}\n");
}

TEST_F(LlmRerankCallTest, TimeLimitKeepsTheOrder) {
    ScopedEnv limit("QVZ_RERANK_TIMEOUT_SECS", "1");
    StubHttpServer server([](const StubHttpServer::Seen&) {
        auto r = reply(openai_answer("[1,0]"));
        // Half a second past the 1 s limit; the answer itself is valid, so the empty result can
        // only come from the limit.
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(rerank_candidates(LlmOpenAi{"sk", "m", server.base()}, "q", texts(2)), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QVZ·重排] LLM 调用超时（1s），保持原序\n");
}

TEST_F(LlmRerankCallTest, RedirectIsNotFollowed) {
    // Declared before server, whose handler reads its address. It would return a usable order, so
    // following the redirect would show in the result as well as in its request list.
    StubHttpServer target([](const StubHttpServer::Seen&) { return reply(openai_answer("[1,0]")); });
    StubHttpServer server([&](const StubHttpServer::Seen&) {
        auto r = reply("", 302, "Found");
        r.headers.push_back("Location: " + target.base() + "/chat/completions");
        return r;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(rerank_candidates(LlmOpenAi{"sk", "m", server.base()}, "q", texts(2)), std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("302 Found"), std::string::npos);
    EXPECT_TRUE(target.requests().empty());
}
