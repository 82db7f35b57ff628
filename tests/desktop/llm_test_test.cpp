// The LLM connection test against stub OpenAI-compatible and Ollama
// endpoints on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/llm_test.hpp"
#include "differential_urls.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace qvz::desktop_commands::llm_test {
namespace {

using test::StubHttpServer;
using Reply = StubHttpServer::Reply;

// Runs the connection test in-process against local stubs. A result with a value can still say
// success false; the error side is for refused input and for answers that cannot be parsed.
class LlmConnectionTest : public ::testing::Test {
protected:
    // With "*" no host goes through a proxy, so a proxy set on the machine cannot take the
    // requests meant for 127.0.0.1.
    test::ScopedEnv no_proxy{"no_proxy", "*"};
    std::expected<json::Value, std::string> go(std::string provider, std::string key, std::string base,
                                              std::optional<std::string> model = std::nullopt) {
        // The callback is the rate limiter's answer, and false means not limited.
        // RefusalsBeforeAnyRequest calls run directly to pass true.
        return run({std::move(provider), std::move(key), std::move(base), std::move(model)}, [] { return false; });
    }
};

// Puts both outcomes into one string, so a single comparison covers them and a failure prints the
// error text.
std::string str(const std::expected<json::Value, std::string>& r) {
    return r ? json::to_string(*r) : "error: " + r.error();
}

TEST_F(LlmConnectionTest, OpenAiModelList) {
    StubHttpServer stub([](const StubHttpServer::Seen& s) {
        // The entry without an id is skipped and not counted, hence two models. Any other target
        // gets a 500, so a doubled slash from the base's trailing one would fail the test.
        if (s.target == "/v1/models") return Reply{200, "OK", R"({"data":[{"id":"m1"},{"x":1},{"id":"m2"}]})"};
        return Reply{500, "X", ""};
    });
    EXPECT_EQ(str(go("openai", " sk-1\t2\n", stub.base() + "/v1/")),
              R"({"success":true,"message":"连接成功！检测到 2 个可用模型","models":["m1","m2"]})");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-12") << "key trimmed, control characters dropped";
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_FALSE(seen[0].has_header("user-agent"));
    // The address as checked, blanks around it trimmed: the same models list.
    EXPECT_EQ(str(go("openai", "k", " " + stub.base() + "/v1/ ")),
              R"({"success":true,"message":"连接成功！检测到 2 个可用模型","models":["m1","m2"]})");
    EXPECT_EQ(stub.requests().back().target, "/v1/models");
}

TEST_F(LlmConnectionTest, ModelListStatuses) {
    struct Case {
        int status;
        std::string body;
        std::string answer;
    };
    // An empty list is still a success with models as [], whereas the failures have models as
    // null. No model name is passed here, so the answer rests on the list request alone.
    const Case cases[] = {
        {200, R"({"data":[]})", R"({"success":true,"message":"连接成功！API Key 验证通过","models":[]})"},
        {401, "", R"({"success":false,"message":"API Key 无效或无权访问，请检查 Key 是否正确","models":null})"},
        {402, "", R"({"success":false,"message":"账户余额不足（402 Payment Required），请充值后重试","models":null})"},
        {429, "", R"({"success":false,"message":"请求过于频繁（429），请稍后重试","models":null})"},
    };
    for (const Case& c : cases) {
        StubHttpServer stub([&](const StubHttpServer::Seen&) { return Reply{c.status, "S", c.body}; });
        EXPECT_EQ(str(go("openai", "k", stub.base() + "/v1")), c.answer) << c.status;
    }
    // A 200 whose body is not JSON is the one case here that ends on the error side instead of as
    // success false.
    StubHttpServer bad([](const StubHttpServer::Seen&) { return Reply{200, "OK", "not json"}; });
    auto r = go("openai", "k", bad.base());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("解析响应失败: ")) << r.error();
}

TEST_F(LlmConnectionTest, ChatStepAfterAListWithoutModels) {
    struct Case {
        int list_status;
        int chat_status;
        std::string message;
    };
    // Whatever kept the list from loading, the status of the chat request picks the message: 500
    // followed by 403 reports the key, not the server error.
    const Case cases[] = {
        {404, 200, "连接成功！API Key 和模型均验证通过"},
        {302, 302, "连接成功但模型可能不可用 (HTTP 302)，请手动设置模型名"},
        {404, 404, "模型 \"my-model\" 不可用（404），请确认模型名称是否正确"},
        {500, 403, "API Key 无效，请检查 Key 是否正确"},
    };
    for (const Case& c : cases) {
        StubHttpServer stub([&](const StubHttpServer::Seen& s) {
            if (s.target == "/v1/models")
                return Reply{c.list_status, "S", "", {"Location: http://127.0.0.1:1/elsewhere"}};
            return Reply{c.chat_status, "S", "", {"Location: http://127.0.0.1:1/elsewhere"}};
        });
        auto r = go("openai", "k", stub.base() + "/v1", "my-model");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r->find("message"), json::Value(c.message));
        // No list was obtained, so models stays null even in the row that succeeds.
        EXPECT_TRUE(r->find("models")->is_null());
        auto seen = stub.requests();
        ASSERT_EQ(seen.size(), 2u) << "redirects are not followed";
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].target, "/v1/chat/completions");
        // The body is compared byte for byte, so the key order and the absence of blanks count as
        // well.
        EXPECT_EQ(seen[1].body, R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"my-model"})");
    }
}

TEST_F(LlmConnectionTest, Ollama) {
    StubHttpServer stub([](const StubHttpServer::Seen& s) {
        // The list is asked for at /api/tags right under the base, and the names come from "name"
        // instead of "id".
        if (s.target == "/api/tags") return Reply{200, "OK", R"({"models":[{"name":"llama3:8b"},{"name":"qwen2"}]})"};
        return Reply{404, "NF", ""};
    });
    EXPECT_EQ(str(go("ollama", "ignored", stub.base())),
              R"({"success":true,"message":"Ollama 连接成功！已安装 2 个模型","models":["llama3:8b","qwen2"]})");
    EXPECT_FALSE(stub.requests()[0].has_header("authorization"));
    StubHttpServer none([](const StubHttpServer::Seen&) { return Reply{200, "OK", R"({"models":[]})"}; });
    EXPECT_EQ(str(go("ollama", "", none.base())),
              R"({"success":true,"message":"Ollama 连接成功！已安装 0 个模型","models":[]})");
    StubHttpServer err([](const StubHttpServer::Seen&) { return Reply{503, "U", ""}; });
    // The message contains a parenthesis directly followed by a quote, which would end a plain raw
    // string, so this one uses the delimiter x.
    EXPECT_EQ(str(go("ollama", "", err.base())),
              R"x({"success":false,"message":"Ollama 返回错误 (HTTP 503)","models":null})x");
}

TEST_F(LlmConnectionTest, UnreachableEndpoints) {
    uint16_t closed;
    {
        StubHttpServer gone([](const StubHttpServer::Seen&) { return Reply{}; });
        // The stub picks a free port and is destroyed at the end of this block, which leaves a
        // port number with no listener behind it.
        closed = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(closed);
    EXPECT_EQ(str(go("ollama", "", base)),
              R"({"success":false,"message":"无法连接 Ollama 服务（)" + base + R"(），请确认 Ollama 是否在运行","models":null})");
    // The base is given with a trailing slash, but the message quotes it without one. An
    // unreachable endpoint is a result with success false, not an error.
    EXPECT_EQ(str(go("openai", "k", base + "/")),
              R"({"success":false,"message":"网络不通：无法连接到 )" + base +
                  R"(，请检查网络连接和 API 地址是否正确","models":null})");
}

TEST_F(LlmConnectionTest, RefusalsBeforeAnyRequest) {
    StubHttpServer stub([](const StubHttpServer::Seen&) { return Reply{200, "OK", "{}"}; });
    // Provider names are matched with their case: "openai" is accepted in the next line, "OpenAI"
    // is not.
    EXPECT_EQ(go("OpenAI", "k", stub.base()).error(), "不支持的 LLM 提供商");
    // The limits are inclusive: a key of 4096 characters and a model name of 256 pass, and one
    // more is refused. These two checks only ask for a value, since "{}" holds no model list.
    EXPECT_TRUE(go("openai", std::string(4096, 'k'), stub.base()));
    EXPECT_EQ(go("openai", std::string(4097, 'k'), stub.base()).error(), "输入长度超过限制");
    EXPECT_EQ(go("openai", "k", stub.base() + "/" + std::string(2048, 'a')).error(), "输入长度超过限制");
    EXPECT_TRUE(go("openai", "k", stub.base(), std::string(256, 'm')));
    EXPECT_EQ(go("openai", "k", stub.base(), std::string(257, 'm')).error(), "模型名称长度超过限制");
    // A link-local address and one with user info fail the address check. The prefix of the error
    // tells this apart from a failed connection.
    EXPECT_TRUE(go("openai", "k", "http://169.254.169.254/v1").error().starts_with("API 地址校验失败: "));
    EXPECT_TRUE(go("openai", "k", "http://u:p@127.0.0.1:1/v1").error().starts_with("API 地址校验失败: "));
    // Everything but the callback is valid here, so the refusal can only come from the limiter.
    auto limited = run({"openai", "k", stub.base(), std::nullopt}, [] { return true; });
    EXPECT_EQ(limited.error(), "请求过于频繁，请稍后重试");
    EXPECT_EQ(stub.requests().size(), 2u) << "only the two accepted tests reached the endpoint";
}

// URLs that another reader could take to a second listener: each is refused
// before any request, or its requests reach the checked listener alone.
TEST_F(LlmConnectionTest, AddressesReadTwoWaysReachOnlyTheCheckedHost) {
    StubHttpServer checked([](const StubHttpServer::Seen&) { return Reply{200, "OK", R"({"data":[]})"}; });
    // Both listeners give the same answer, so the result cannot show which one was reached. Only
    // their recorded requests can.
    StubHttpServer elsewhere([](const StubHttpServer::Seen&) { return Reply{200, "OK", R"({"data":[]})"}; });
    size_t accepted = 0;
    for (const auto& row : test::differential_urls(checked.port(), elsewhere.port())) {
        SCOPED_TRACE(row.url);
        auto r = go("openai", "sk-secret-desktop", row.url);
        if (row.accepted) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r->find("success"), json::Value(true)) << str(r);
            ++accepted;
        } else {
            ASSERT_FALSE(r) << str(r);
            EXPECT_TRUE(r.error().starts_with("API 地址校验失败: ")) << r.error();
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    const auto seen = checked.requests();
    // One request for each accepted address means that the refused ones sent nothing, here or to
    // the other listener.
    ASSERT_EQ(seen.size(), accepted);
    for (const auto& s : seen) {
        EXPECT_EQ(s.headers.at("authorization"), "Bearer sk-secret-desktop");
        EXPECT_EQ(s.headers.at("host"), "127.0.0.1:" + std::to_string(checked.port())) << "no user info, the checked host";
    }
}

TEST_F(LlmConnectionTest, OneTestAtATime) {
    // The first test's request is answered once the second was turned away.
    std::atomic<bool> release{false};
    StubHttpServer slow([&](const StubHttpServer::Seen&) {
        test::eventually([&] { return release.load(); });
        return Reply{200, "OK", R"({"models":[]})"};
    });
    // The async policy forces a second thread. A deferred call would not start before get(), and
    // the wait below would run out.
    auto first = std::async(std::launch::async, [&] { return go("ollama", "", slow.base()); });
    // Once the stub has seen the request, the first test is certainly under way, so the second
    // call cannot win the race.
    EXPECT_TRUE(test::eventually([&] { return slow.requests().size() == 1; }));
    EXPECT_EQ(go("ollama", "", slow.base()).error(), "已有连接测试正在进行，请稍后重试");
    // Must come before get(): the first test cannot finish while the stub holds back its answer.
    release = true;
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(go("ollama", "", slow.base())) << "the permit comes back";
}

}  // namespace
}  // namespace qvz::desktop_commands::llm_test
