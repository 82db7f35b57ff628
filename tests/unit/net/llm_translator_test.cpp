/*
 * Checks the LLM client that turns a search question into keywords: parsing the provider setting,
 * building requests, reading the replies and falling back when a call fails. A setting string
 * becomes an OpenAI or Ollama value, the translate functions call that provider, and the keyword
 * parser splits the answer. Memory queries come back as one string with the question appended,
 * code queries as a list. A failed memory query ends with the unchanged question and lines on
 * standard error, while token counts go to the file named by QVZ_LLM_USAGE_LOG.
 */
#include "net/llm_translator.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

using namespace qvz::llm_translator;
using qvz::test::ScopedEnv;
using qvz::test::StubHttpServer;

namespace {

// Flattens a parse result into one string, so that a table row can state the kind with its fields
// or the error message. A result that is neither provider makes std::get throw, which fails the
// test.
std::string parse_verdict(std::string_view route_spec) {
    auto r = parse_llm_spec(route_spec);
    if (!r) return "ERR " + r.error().message;
    if (auto* o = std::get_if<LlmOpenAi>(&*r)) return "openai|" + o->api_key + "|" + o->model + "|" + o->base_url;
    auto& l = std::get<LlmOllama>(*r);
    return "ollama|" + l.host + "|" + l.model;
}

StubHttpServer::Reply json_reply(std::string body, int status = 200, std::string reason = "OK") {
    StubHttpServer::Reply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    r.headers.push_back("Content-Type: application/json");
    return r;
}

}  // namespace

TEST(LlmSettingParse, FormsAndMessages) {
    struct Case {
        const char* route_spec;
        const char* expected;
    };
    // A spec holding "||" is split there, otherwise at colons; that is why
    // "ollama:localhost||llama3" has the unknown kind "ollama:localhost". In the colon form the
    // last openai field keeps its own colons, so a URL survives, but
    // "ollama:localhost:11434:llama3" yields the model 11434 and drops the rest. With "||", ollama
    // host and model may be swapped if the second one looks like a URL. Blanks around an openai
    // key are kept, those around ollama fields trimmed.
    const Case cases[] = {
        {"openai:sk-xxx:gpt-4o-mini", "openai|sk-xxx|gpt-4o-mini|https://api.openai.com/v1"},
        {"openai||sk-xxx||gpt-4o-mini||http://127.0.0.1:8080/v1", "openai|sk-xxx|gpt-4o-mini|http://127.0.0.1:8080/v1"},
        {"openai:sk-xxx:gpt-4o-mini:http://127.0.0.1:8080/v1", "openai|sk-xxx|gpt-4o-mini|http://127.0.0.1:8080/v1"},
        {"openai:sk-xxx:gpt-4o-mini:", "openai|sk-xxx|gpt-4o-mini|https://api.openai.com/v1"},
        {"openai: sk-xxx :gpt-4o-mini", "openai| sk-xxx |gpt-4o-mini|https://api.openai.com/v1"},
        {"ollama:localhost:llama3", "ollama|localhost|llama3"},
        {"ollama||localhost:11434||llama3", "ollama|localhost:11434|llama3"},
        {"ollama||http://127.0.0.1:11434||llama3", "ollama|http://127.0.0.1:11434|llama3"},
        {"ollama||llama3||http://127.0.0.1:11434", "ollama|http://127.0.0.1:11434|llama3"},
        {"ollama||https://127.0.0.1||llama3", "ollama|https://127.0.0.1|llama3"},
        {"ollama:localhost:11434:llama3", "ollama|localhost|11434"},
        {"ollama||  localhost  ||  llama3 ||whatever", "ollama|localhost|llama3"},
        {"ollama:localhost||llama3", "ERR 不支持的 LLM API 类型: ollama:localhost。支持的类型: openai, ollama"},
        {"OpenAI:sk:m", "ERR 不支持的 LLM API 类型: OpenAI。支持的类型: openai, ollama"},
        {"", "ERR 不支持的 LLM API 类型: 。支持的类型: openai, ollama"},
        {"sk-proj-0123456789abcdef", "ERR 不支持的 LLM API 类型: sk-p***。支持的类型: openai, ollama"},
        {"openai::gpt-4o-mini", "ERR openai 模式需要 API Key: openai:sk-xxx:model"},
        {"openai", "ERR openai 模式需要 API Key: openai:sk-xxx:model"},
        {"openai:sk-xxx:", "ERR openai 模式需要模型名: openai:sk-xxx:gpt-4o-mini"},
        {"openai||sk||m||http://169.254.169.254/v1",
         "ERR openai endpoint 地址校验失败: 目标地址位于受保护网段，已拒绝: 169.254.169.254"},
        {"ollama||   ||llama3", "ERR ollama 模式需要主机地址: ollama||localhost:11434||llama3"},
        {"ollama||localhost||  ", "ERR ollama 模式需要模型名: ollama||localhost:11434||llama3"},
        {"ollama||0177.0.0.1||llama3", "ERR ollama host 地址校验失败: 不允许使用数字编码主机名"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_verdict(c.route_spec), c.expected) << c.route_spec;
    // The colon form of a URL-looking Ollama host falls apart and stands or
    // falls with the check of "http://http", whose host text followed by
    // ":/" occurs in it (at the scheme).
    EXPECT_EQ(parse_verdict("ollama:http://127.0.0.1:11434:llama3"), "ERR ollama host 地址校验失败: URL 端口非法");
}

TEST(LlmClientHelpers, HostsKeywordsAndSettings) {
    // Scheme and port are filled in separately: https without a port still gets 11434, and the
    // colons inside [::1] are not taken for a port.
    EXPECT_EQ(normalize_ollama_host("localhost"), "http://localhost:11434");
    EXPECT_EQ(normalize_ollama_host("  http://127.0.0.1:11434/  "), "http://127.0.0.1:11434");
    EXPECT_EQ(normalize_ollama_host("https://127.0.0.1"), "https://127.0.0.1:11434");
    EXPECT_EQ(normalize_ollama_host("[::1]"), "http://[::1]:11434");
    EXPECT_EQ(normalize_ollama_host("[::1]:8080"), "http://[::1]:8080");

    // Splits at the ASCII comma alone, trimming pieces and dropping empty ones; the full-width
    // comma two lines below stays inside one keyword.
    EXPECT_EQ(parse_keyword_list(" a , b ,, , c "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(parse_keyword_list(",,,").empty());
    EXPECT_EQ(parse_keyword_list("甲，乙"), (std::vector<std::string>{"甲，乙"}));
    EXPECT_EQ(format_user_message("P", " q "), "P\n\n用户查询： q ");
    EXPECT_EQ(redact_key("sk-abcdef"), "sk-a***");

    struct Case {
        const char* value;
        uint64_t timeout;
    };
    for (auto c : {Case{" 12 ", 12}, Case{"0", 5}, Case{"-3", 5}, Case{"abc", 5}, Case{"", 5}}) {
        ScopedEnv e("QVZ_LLM_TIMEOUT_SECS", c.value);
        EXPECT_EQ(llm_timeout_secs(), c.timeout) << c.value;
    }
    // The timeout field of Case holds the expected token limit here. 4294967296 is 2^32, one more
    // than 32 unsigned bits can hold, and falls back to 100 instead of wrapping to 0.
    for (auto c : {Case{"+50", 50}, Case{"0", 100}, Case{"4294967296", 100}}) {
        ScopedEnv e("QVZ_LLM_MAX_TOKENS", c.value);
        EXPECT_EQ(llm_max_tokens(), c.timeout) << c.value;
    }
    // Translation is on by default: the off-words listed here work with blanks around them and in
    // mixed case, but other text such as "disabled" leaves it on.
    for (auto [v, on] : {std::pair{" OFF ", false}, {"No", false}, {"FALSE", false}, {"0", false},
                         {"disabled", true}, {"1", true}, {"", true}}) {
        ScopedEnv e("QVZ_LLM_TRANSLATE", v);
        EXPECT_EQ(translate_enabled(), on) << v;
    }
    ScopedEnv unset("QVZ_LLM_TRANSLATE", nullptr);
    EXPECT_TRUE(translate_enabled());
    EXPECT_EQ(MEMORY_QUERY_PROMPT.size(), 742u);
    EXPECT_EQ(CODE_QUERY_PROMPT.size(), 207u);
}

TEST(LlmClientHelpers, ReplyRecords) {
    // Null content reads as empty text, absent token counts as 0, and the unknown field x is
    // ignored.
    auto r = parse_openai_reply(R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":10},"x":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contents, std::vector<std::string>{""});
    ASSERT_TRUE(r->usage);
    EXPECT_EQ(r->usage->prompt_tokens, 10u);
    EXPECT_EQ(r->usage->total_tokens, 0u);
    EXPECT_NE(parse_openai_reply(R"({"usage":{}})").error().find("missing field `choices`"), std::string::npos);
    EXPECT_FALSE(parse_openai_reply(R"({"choices":[],"usage":{"prompt_tokens":-1}})"));
    EXPECT_EQ(*parse_ollama_reply(R"({"message":{"content":"a"}})"), "a");
    // Unlike in an OpenAI reply, null content is an error here.
    EXPECT_NE(parse_ollama_reply(R"({"message":{"content":null}})").error().find("invalid type: null"),
              std::string::npos);
}

// dir must come before usage, whose path lies inside it. Clearing the other variables keeps
// settings of the calling shell out of the tests, so the defaults hold: translation on, 100
// tokens, 5 seconds.
class LlmClientTest : public ::testing::Test {
protected:
    qvz::test::TempDir dir;
    ScopedEnv usage{"QVZ_LLM_USAGE_LOG", (dir / "usage.jsonl").c_str()};
    ScopedEnv translate{"QVZ_LLM_TRANSLATE", nullptr};
    ScopedEnv max_tokens{"QVZ_LLM_MAX_TOKENS", nullptr};
    ScopedEnv timeout{"QVZ_LLM_TIMEOUT_SECS", nullptr};
    std::string usage_log() { return qvz::test::read_file(dir / "usage.jsonl"); }
};

TEST_F(LlmClientTest, OpenAiRequestAndKeywords) {
    StubHttpServer server([](const StubHttpServer::Seen&) {
        return json_reply(
            R"({"choices":[{"message":{"content":"dog, pet, name, Max"}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
    });
    LlmApiSetting s = LlmOpenAi{"sk-secret", "gpt-4o-mini", server.base() + "/v1/"};
    EXPECT_EQ(translate_query(s, "我养的狗叫什么"), "dog pet name Max 我养的狗叫什么");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-secret");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_FALSE(seen[0].has_header("user-agent"));
    std::string expected_content;
    qvz::json::write_string(expected_content, format_user_message(MEMORY_QUERY_PROMPT, "我养的狗叫什么"));
    // The whole body is compared as text, which pins the order of the fields and the spelling 0.0
    // as well as the values.
    EXPECT_EQ(seen[0].body, R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":)" + expected_content +
                                R"(}],"temperature":0.0,"max_tokens":100})");
    EXPECT_EQ(usage_log(), "{\"kind\":\"translate\",\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}\n");
}

TEST_F(LlmClientTest, OpenAiFailuresAndFallbacks) {
    struct Case {
        int status;
        std::string body;
        std::string error;      // message of call_openai_chat
        std::string log_piece;  // expected in standard error
    };
    const std::string long_body(1000, 'x');
    const Case cases[] = {
        {200, R"({"choices":[]})", "LLM 返回空 choices 数组", "[QVZ·LLM] OpenAI 返回空 choices 数组"},
        {200, R"({"choices":[{"message":{"content":null}}]})", "LLM 返回空内容", "OpenAI 返回空内容"},
        {200, R"({"usage":{"prompt_tokens":1}})", "解析 LLM 响应失败: missing field `choices`", "OpenAI 响应 JSON 解析失败"},
        {500, long_body, "LLM API 返回错误: 500 Internal Server Error",
         "[QVZ·LLM] OpenAI API 返回错误状态: 500 Internal Server Error (响应: " + std::string(200, 'x') + ")\n"},
    };
    for (const auto& c : cases) {
        // The server sends the reason "Whatever", yet the expected text says "Internal Server
        // Error": the message takes its wording from the status code, not from the reply.
        StubHttpServer server([&](const StubHttpServer::Seen&) { return json_reply(c.body, c.status, "Whatever"); });
        testing::internal::CaptureStderr();
        auto r = call_openai_chat("sk-k", "m", server.base(), "q", "p");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
        EXPECT_NE(err.find(c.log_piece), std::string::npos) << err;
        EXPECT_EQ(err.find(std::string(201, 'x')), std::string::npos);
    }
    // The third case does carry a usage, but its reply lacks choices and fails to parse as a
    // whole, so it leaves no line either.
    EXPECT_EQ(usage_log(), "");  // no usage line without a readable usage

    // Usage is written before the answer is checked.
    StubHttpServer commas([](const StubHttpServer::Seen&) {
        return json_reply(R"({"choices":[{"message":{"content":",,,"}}],"usage":{"prompt_tokens":10}})");
    });
    testing::internal::CaptureStderr();
    // No keyword is left of ",,,", so the question comes back with its blanks; the log states the
    // size of the answer, 3 bytes, and then the fallback line.
    EXPECT_EQ(translate_query(LlmOpenAi{"sk-k", "m", commas.base()}, "  q  "), "  q  ");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[QVZ·LLM] 关键词解析为空（响应 3 字节）"), std::string::npos);
    EXPECT_NE(err.find("[QVZ] 记忆翻译失败，回退到原始查询\n"), std::string::npos);
    EXPECT_EQ(usage_log(), "{\"kind\":\"translate\",\"prompt_tokens\":10,\"completion_tokens\":0,\"total_tokens\":0}\n");
}

TEST_F(LlmClientTest, TransportFailuresNeverShowTheKey) {
    testing::internal::CaptureStderr();
    // A line break cannot be part of a header value, so this call must fail, and with the same
    // message prefix as a refused connection.
    auto bad_header = call_openai_chat("sk-line\nbreak", "m", "http://127.0.0.1:9/v1", "q", "p");
    // A closed loopback port: refused connection.
    auto refused = call_openai_chat("sk-secretkey", "m", "http://127.0.0.1:9/v1", "q", "p");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(bad_header);
    EXPECT_TRUE(bad_header.error().message.starts_with("LLM 请求失败: "));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("LLM 请求失败: "));
    EXPECT_NE(err.find("[QVZ·LLM] 请求失败（传输层）: "), std::string::npos);
    EXPECT_NE(err.find("| endpoint=http://127.0.0.1:9/v1/chat/completions | model=m"), std::string::npos);
    EXPECT_EQ(err.find("secretkey"), std::string::npos);
    // "line" is a piece of the first key, so no log text of these two calls may contain that word
    // for another reason.
    EXPECT_EQ(err.find("line"), std::string::npos);
}

TEST_F(LlmClientTest, OllamaRequestAndFailures) {
    StubHttpServer server([](const StubHttpServer::Seen& s) {
        // The question text picks the reply: "broken" gets a message without content, other
        // questions two keywords.
        if (s.body.find("broken") != std::string::npos) return json_reply(R"({"message":{"role":"assistant"}})");
        return json_reply(R"({"message":{"content":"read_file, FileReader"}})");
    });
    LlmApiSetting s = LlmOllama{"127.0.0.1:" + std::to_string(server.port()), "llama3"};
    EXPECT_EQ(translate_code_query(s, "open a file"), (std::vector<std::string>{"read_file", "FileReader"}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/chat");
    EXPECT_FALSE(seen[0].has_header("authorization"));
    std::string content;
    qvz::json::write_string(content, format_user_message(CODE_QUERY_PROMPT, "open a file"));
    // Streaming is switched off to get one JSON reply; unlike the OpenAI body, this one carries no
    // temperature or token limit.
    EXPECT_EQ(seen[0].body,
              R"({"model":"llama3","messages":[{"role":"user","content":)" + content + R"(}],"stream":false})");

    testing::internal::CaptureStderr();
    auto broken = call_ollama_chat("127.0.0.1:" + std::to_string(server.port()), "llama3", "broken", "p");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("解析 Ollama 响应失败: missing field `content`"));
    // The log gives the size of the body in place of its text; {"message":{"role":"assistant"}} is
    // 32 bytes.
    EXPECT_NE(err.find("(响应体已脱敏（32 字节）)"), std::string::npos) << err;
}

TEST_F(LlmClientTest, SwitchAndNoneSendNothing) {
    StubHttpServer server([](const StubHttpServer::Seen&) {
        return json_reply(R"({"choices":[{"message":{"content":"q"}}]})");
    });
    LlmApiSetting s = LlmOpenAi{"sk", "m", server.base()};
    {
        ScopedEnv off("QVZ_LLM_TRANSLATE", "off");
        EXPECT_EQ(translate_query(s, "q"), "q");
        EXPECT_EQ(server.requests().size(), 0u);
        // The switch covers memory queries alone: this code query still goes out, as the count of
        // one shows.
        EXPECT_EQ(translate_code_query(s, "q"), std::vector<std::string>{"q"});
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // The LLM repeating the question gives the question once.
    EXPECT_EQ(translate_query(s, "q"), "q");
    testing::internal::CaptureStderr();
    // Having no provider is a valid choice and not a failure, so nothing is written to standard
    // error.
    EXPECT_EQ(translate_query(LlmNone{}, "q"), "q");
    EXPECT_EQ(translate_code_query(LlmNone{}, "q"), std::vector<std::string>{"q"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LlmClientTest, UsageLogInMissingFolderIsIgnored) {
    // The folders of this path do not exist, so the log cannot be written; the translation must
    // succeed regardless.
    ScopedEnv e("QVZ_LLM_USAGE_LOG", (dir / "no/such/dir/u.jsonl").c_str());
    StubHttpServer server([](const StubHttpServer::Seen&) {
        return json_reply(R"({"choices":[{"message":{"content":"a,,b"}}],"usage":{"total_tokens":1}})");
    });
    EXPECT_EQ(translate_query(LlmOpenAi{"sk", "m", server.base()}, "q"), "a b q");
}

TEST_F(LlmClientTest, TimeLimitFallsBackToTheQuery) {
    ScopedEnv limit("QVZ_LLM_TIMEOUT_SECS", "1");
    StubHttpServer server([](const StubHttpServer::Seen&) {
        auto r = json_reply(R"({"choices":[{"message":{"content":"late"}}]})");
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(translate_query(LlmOpenAi{"sk", "m", server.base()}, "q"), "q");
    const std::string err = testing::internal::GetCapturedStderr();
    // A timeout is reported as a transport failure, unlike in reranking, which has its own timeout
    // line; the fallback line of the query comes last.
    EXPECT_TRUE(err.starts_with("[QVZ·LLM] 请求失败（传输层）: ")) << err;
    EXPECT_TRUE(err.ends_with("[QVZ] 记忆翻译失败，回退到原始查询\n")) << err;
}
