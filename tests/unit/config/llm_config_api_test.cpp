/*
 * Runs the LLM settings handlers in-process: a test builds a JSON body, drives the returned
 * coroutine to its end and compares the reply with exact JSON. The effect of a request is then
 * checked in three places: a later read of the settings, the flag in the shared server state, and
 * the files under a temporary APPDATA folder. The re-rank switch is a process-wide value, so the
 * fixture resets it around each test. The connection check is tested against a stub server on
 * loopback that records what it was sent, and with a fake resolver that shows which address is
 * really dialled.
 */
#include "config/llm_config_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/llm_rerank.hpp"
#include "config/llm_connection_test.hpp"
#include "differential_urls.hpp"
#include "http/server_state.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

using namespace qvz;
using qvz::test::read_file;
using qvz::test::ScopedEnv;
using qvz::test::StubHttpServer;

namespace {

// Gives the coroutine a private io_context. run() returns once no work is left, so the future is
// ready when get() is called, and get() rethrows an exception that escaped the handler. Calling
// get() before run() would block forever, since no other thread drives the context.
http::Response run(boost::asio::awaitable<http::Response> a) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return f.get();
}

// Dereferences the parse result unchecked, so the text has to be valid JSON. Bodies that are wrong
// for a handler must still parse here, such as "[true]".
json::Value js(std::string_view text) { return *json::parse(text); }

class LlmConfigApiTest : public ::testing::Test {
protected:
    // Declared before the overrides because APPDATA is built from its path. Members are destroyed
    // in reverse order, so the override ends before the directory object does.
    test::TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    // A null value leaves the variable unset, so a setting in the developer's own shell can't
    // change the result. The same holds for QVZ_RERANK, which would otherwise force the switch on.
    ScopedEnv dev{"QVZ_DEV_MODE", nullptr};
    ScopedEnv rerank_env{"QVZ_RERANK", nullptr};
    std::shared_ptr<server_state::ServerState> state;
    // The handlers create this folder themselves. The fixture leaves it absent, so its existence
    // is evidence that something was written.
    std::filesystem::path folder() const { return dir / "KestrixRecall"; }

    // Runs after the members are constructed, so the server state is built with APPDATA already
    // pointing at the temporary directory.
    void SetUp() override {
        server_state::ServerStateInit init;
        init.blocking_threads = 2;
        state = server_state::make_server_state(std::move(init));
        // The switch outlives the fixture. Without this reset and the one in TearDown, a test that
        // turns it on would change the rerank_enabled value seen by the next test.
        llm_rerank::RERANK_SWITCH = false;
    }
    void TearDown() override { llm_rerank::RERANK_SWITCH = false; }

    // The last argument selects token mode, in which the handlers answer 403. The helpers pass
    // false to reach the normal path.
    http::Response get() { return run(llm_config_api::get_llm_config(state, false)); }
    // Captures stderr around the call so that log text can be checked for leaked keys. Googletest
    // allows one stderr capture at a time, so a caller must not have its own capture open. The
    // text is dropped when err is null.
    http::Response set(std::string_view body, std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        auto r = run(llm_config_api::set_llm_config(state, js(body), false));
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return r;
    }
};

}  // namespace

TEST_F(LlmConfigApiTest, StoreReadAndClearAnOllamaSetting) {
    // Comparing the whole body pins the alphabetical key order and the explicit nulls for unset
    // fields, not just the values.
    EXPECT_EQ(get().body(),
              R"({"llm_base_url":null,"llm_configured":false,"llm_model":null,"llm_type":"none","rerank_enabled":false})");

    // Outer blanks are trimmed and "||" separates the fields: this input yields type ollama,
    // address localhost:11434 and model llama3. The port's single colon therefore does not split
    // the address.
    auto r = set(R"({"llm_api": "  ollama||localhost:11434||llama3  "})");
    EXPECT_EQ(r.result(), http::Status::ok);
    EXPECT_EQ(r.body(),
              R"j({"llm_configured":true,"llm_model":"llama3","llm_type":"ollama","message":"LLM API 配置成功 (ollama)","persisted":true,"success":true})j");
    EXPECT_TRUE(state->llm_configured->load());
    EXPECT_EQ(get().body(),
              R"({"llm_base_url":"localhost:11434","llm_configured":true,"llm_model":"llama3","llm_type":"ollama","rerank_enabled":false})");
    // The setting is spread over two files: the address is readable in wizard.json, while
    // config.json keeps llm_api null and carries a string in encrypted_api_key.
    auto wizard = js(read_file(folder() / "wizard.json"));
    EXPECT_EQ(wizard.find("llm_base_url")->get_string(), "localhost:11434");
    auto config = js(read_file(folder() / "config.json"));
    EXPECT_TRUE(config.find("llm_api")->is_null());
    EXPECT_TRUE(config.find("encrypted_api_key")->is_string());

    // A string of blanks is a request to clear, not an error. The stored encrypted_api_key must go
    // back to null as well, or the old setting would remain on disk.
    r = set(R"({"llm_api": "   "})");
    EXPECT_EQ(r.body(), R"({"llm_configured":false,"message":"LLM API 配置已清除","persisted":true,"success":true})");
    EXPECT_FALSE(state->llm_configured->load());
    EXPECT_EQ(js(get().body()).find("llm_type")->get_string(), "none");
    EXPECT_TRUE(js(read_file(folder() / "config.json")).find("encrypted_api_key")->is_null());
}

TEST_F(LlmConfigApiTest, RefusalsChangeNothing) {
    // Null, a wrong type, a missing key and a body that is not an object share one answer. An
    // empty string is not in this list because it clears the setting.
    for (const char* body : {R"({"llm_api": null})", R"({"llm_api": 5})", "{}", R"(["llm_api"])"}) {
        auto r = set(body);
        EXPECT_EQ(r.result(), http::Status::bad_request) << body;
        EXPECT_EQ(r.body(), R"({"message":"缺少 llm_api 字段","success":false})") << body;
    }
    // The link-local address is refused when saving, before any request is made to it. The message
    // joins three parts: the format error, the reason from the address check and the hint on
    // accepted forms.
    auto r = set(R"({"llm_api": "openai||sk-abcdefghijklmnop||gpt||http://169.254.169.254/v1"})");
    EXPECT_EQ(r.result(), http::Status::bad_request);
    EXPECT_EQ(js(r.body()).find("message")->get_string(),
              "配置格式错误: openai endpoint 地址校验失败: 目标地址位于受保护网段，已拒绝: 169.254.169.254. 支持格式: "
              "openai:sk-xxx:gpt-4o-mini 或 ollama:localhost:llama3");
    // A pasted bare key is never echoed.
    r = set(R"({"llm_api": "sk-live-abcdefghijklmnopqrstuvwxyz"})");
    EXPECT_EQ(r.body().find("abcdefghij"), std::string::npos) << r.body();
    // Checked after the whole series, so a single refusal that set the flag or wrote the file
    // would show here.
    EXPECT_FALSE(state->llm_configured->load());
    EXPECT_FALSE(std::filesystem::exists(folder() / "config.json"));
}

TEST_F(LlmConfigApiTest, FailedPersistenceIsReportedButTheSettingHolds) {
    // A directory sitting where config.json belongs makes the final replace fail, which forces a
    // storage error without touching permissions.
    std::filesystem::create_directories(folder() / "config.json");
    std::string err;
    auto r = set(R"({"llm_api": "openai||sk-secret-key||gpt-4o||http://127.0.0.1:9/v1"})", &err);
    // A storage failure does not fail the request: the status stays 200 and success stays true,
    // while persisted and warning carry the bad news.
    EXPECT_EQ(r.result(), http::Status::ok);
    auto v = js(r.body());
    EXPECT_FALSE(v.find("persisted")->get_bool());
    EXPECT_TRUE(v.find("success")->get_bool());
    EXPECT_TRUE(v.find("warning")->is_string());
    EXPECT_NE(err.find("[配置] 保存 LLM API 配置失败: 原子替换配置文件失败: "), std::string::npos) << err;
    // The key must stay out of the log, the reply and the later settings view, so each of the
    // three is searched for its prefix.
    EXPECT_EQ(err.find("sk-secret"), std::string::npos);
    EXPECT_EQ(r.body().find("sk-secret"), std::string::npos);
    // The failure on config.json also keeps wizard.json from appearing, so the address is not
    // stored without its matching key.
    EXPECT_FALSE(std::filesystem::exists(folder() / "wizard.json"));
    // Neither file holds the setting at this point, so the address in this reply can only come
    // from memory.
    const std::string view = get().body();
    EXPECT_EQ(js(view).find("llm_base_url")->get_string(), "http://127.0.0.1:9/v1");
    EXPECT_EQ(view.find("sk-secret"), std::string::npos);
}

TEST_F(LlmConfigApiTest, RerankSwitch) {
    // The unknown key "x" is ignored rather than refused.
    auto r = run(llm_config_api::set_rerank(state, js(R"({"enabled": true, "x": 1})"), false));
    EXPECT_EQ(r.body(), R"({"enabled":true,"message":"已开启 LLM 重排","persisted":true,"success":true})");
    EXPECT_TRUE(llm_rerank::rerank_enabled());
    // Pins the exact bytes: two-space indent, no final newline and no other keys when the file did
    // not exist before.
    EXPECT_EQ(read_file(folder() / "wizard.json"), "{\n  \"rerank_enabled\": true\n}");

    // The string "true" is not converted to a boolean. These refusals must also leave the switch
    // as the first request set it, which the check after the loop confirms.
    for (const char* body : {R"({"enabled": "true"})", "{}", "[true]"}) {
        r = run(llm_config_api::set_rerank(state, js(body), false));
        EXPECT_EQ(r.result(), http::Status::bad_request);
        EXPECT_EQ(r.body(), R"({"message":"缺少布尔字段 enabled","success":false})");
    }
    EXPECT_TRUE(llm_rerank::RERANK_SWITCH.load());

    {
        // The environment keeps re-ranking on: the answer says so.
        ScopedEnv forced("QVZ_RERANK", "1");
        // Two values part ways here: false is what gets stored, while the reply and the settings
        // view report the effective state, which is true as long as the variable forces it.
        r = run(llm_config_api::set_rerank(state, js(R"({"enabled": false})"), false));
        auto v = js(r.body());
        EXPECT_TRUE(v.find("enabled")->get_bool());
        EXPECT_TRUE(v.find("persisted")->get_bool());
        EXPECT_EQ(js(get().body()).find("rerank_enabled")->get_bool(), true);
        EXPECT_NE(read_file(folder() / "wizard.json").find("false"), std::string::npos);
    }

    // Storing fails: the switch still changes.
    std::filesystem::remove(folder() / "wizard.json");
    // The file has to be removed first, since create_directories can't put a directory where a
    // regular file exists.
    std::filesystem::create_directories(folder() / "wizard.json");
    testing::internal::CaptureStderr();
    r = run(llm_config_api::set_rerank(state, js(R"({"enabled": true})"), false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.body(),
              R"j({"enabled":true,"message":"重排开关已生效（持久化失败，重启后可能恢复默认）","persisted":false,"success":true})j");
    // The error comes from reading, not writing: the existing wizard.json is read before the new
    // value is stored. Only the start is compared because the rest of the message is left open.
    EXPECT_TRUE(err.starts_with("[配置] 重排开关已生效，但写入 wizard.json 失败: 读取 wizard.json 失败: ")) << err;
}

TEST_F(LlmConfigApiTest, OperatorOnlyInTokenMode) {
    const char* expected_prefix = R"({"error":"admin_only","message":")";
    // The four calls run while the list is built, before the first check. Their bodies are
    // acceptable ones, so the 403 comes from token mode and not from validation.
    for (auto r : {run(llm_config_api::get_llm_config(state, true)),
                   run(llm_config_api::set_llm_config(state, js(R"({"llm_api":""})"), true)),
                   run(llm_config_api::set_rerank(state, js(R"({"enabled":true})"), true)),
                   run(llm_config_api::llm_test(state, js(R"({"endpoint":"http://127.0.0.1:9","api_key":"k"})"), true))}) {
        EXPECT_EQ(r.result(), http::Status::forbidden);
        EXPECT_TRUE(r.body().starts_with(expected_prefix)) << r.body();
    }
    // The re-rank request asked for true, and clearing the LLM setting would normally write files.
    // An untouched switch and a missing folder show that the refusal comes before any effect.
    EXPECT_FALSE(llm_rerank::RERANK_SWITCH.load());
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(LlmConfigApiTest, ConnectionTestVerdicts) {
    // Captured by reference in the stub's callback, so assigning to it changes the answer to the
    // next request without a new server.
    int status = 401;
    StubHttpServer upstream([&](const StubHttpServer::Seen&) {
        StubHttpServer::Reply r;
        r.status = status;
        r.reason = "X";
        r.body = "whatever";
        // The redirect leads to another port. A client that followed it would not report 302, so
        // the status check in the table is what shows it stayed put.
        if (status == 302) r.headers.push_back("Location: http://127.0.0.1:9/elsewhere");
        return r;
    });
    auto test = [&](std::string body) { return run(llm_config_api::llm_test(state, js(body), false)); };
    // The surplus slashes are deliberate: they must be stripped before "/models" is added, so
    // "/v1//" becomes "/v1/models" and not "/v1///models".
    const std::string endpoint = upstream.base() + "/v1//";
    const std::string body = R"({"endpoint":")" + endpoint + R"(","api_key":"sk-test","provider":null})";

    auto r = test(body);
    // The handler's own status is 200 even though the upstream said 401. The upstream's verdict
    // travels in the ok, status and message fields of the body.
    EXPECT_EQ(r.result(), http::Status::ok);
    auto v = js(r.body());
    EXPECT_FALSE(v.find("ok")->get_bool());
    EXPECT_EQ(v.find("status")->as_i64(), 401);
    EXPECT_EQ(v.find("message")->get_string(), "API Key 无效或已过期");
    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/models");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test");
    EXPECT_EQ(seen[0].headers["user-agent"], "kestrix-recall-llm-test");

    struct Case {
        int status;
        bool ok;
        const char* message;
    };
    // 402 and 500 have no text of their own and fall back to the general failure message, as does
    // 302. The numeric status still tells them apart.
    for (auto c : {Case{200, true, "连接成功，API Key 有效"}, Case{402, false, "连接失败"}, Case{500, false, "连接失败"},
                   Case{403, false, "无访问权限"}, Case{404, false, "端点不存在，请检查 endpoint 配置"},
                   Case{429, false, "请求频率超限"}, Case{302, false, "连接失败"}}) {
        status = c.status;
        v = js(test(body).body());
        EXPECT_EQ(v.find("ok")->get_bool(), c.ok) << c.status;
        EXPECT_EQ(v.find("status")->as_i64(), c.status);
        EXPECT_EQ(v.find("message")->get_string(), c.message);
    }
    // One request from the first check plus seven from the table makes eight, so each test sends
    // exactly one request and nothing is retried.
    EXPECT_EQ(upstream.requests().size(), 8u);  // the redirect was not followed

    // A blank endpoint is answered in the same shape as a verdict, with status and latency 0,
    // because no upstream was contacted.
    r = test(R"({"endpoint":"   ","api_key":"k"})");
    EXPECT_EQ(r.result(), http::Status::bad_request);
    EXPECT_EQ(r.body(), R"({"latency_ms":0,"message":"endpoint 和 api_key 不能为空","ok":false,"status":0})");
    r = test(R"({"endpoint":"http://169.254.169.254/v1","api_key":"k"})");
    EXPECT_EQ(js(r.body()).find("message")->get_string(),
              "endpoint 校验失败: 目标地址位于受保护网段，已拒绝: 169.254.169.254");
    // Loopback passes the address check here, so this failure comes from connecting and gets a
    // different message from the refused address above.
    r = test(R"({"endpoint":"http://127.0.0.1:9/v1","api_key":"k"})");
    EXPECT_EQ(js(r.body()).find("message")->get_string(), "无法连接到 endpoint，请检查 URL 是否正确");
    // An absent api_key is 422, while the blank endpoint above is 400: a missing field is told
    // apart from a field that is present but empty.
    r = test(R"({"endpoint":"http://127.0.0.1:9/v1"})");
    EXPECT_EQ(r.result(), http::Status::unprocessable_entity);
}

TEST(LlmConnectionTest, PinsTheVettedAddress) {
    // A default reply counts as success, so ok depends only on the request reaching this server.
    StubHttpServer upstream([](const StubHttpServer::Seen&) { return StubHttpServer::Reply{}; });
    // A name that only our resolver knows: the request must reach the vetted
    // loopback address without any second lookup.
    url_safety::Resolver fake = [](const std::string& host) -> std::expected<std::vector<url_safety::IpAddress>, std::string> {
        // Any other host name gets an error, so a lookup of a changed or untrimmed name would make
        // the test fail.
        if (host != "llm.invalid-test") return std::unexpected(std::string("unknown"));
        return std::vector<url_safety::IpAddress>{*url_safety::parse_ip("127.0.0.1")};
    };
    auto o = llm_connection_test::run_llm_test(
        "http://llm.invalid-test:" + std::to_string(upstream.port()) + "/v1", "sk", fake);
    EXPECT_TRUE(o.ok) << o.message;
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].headers.at("host"), "llm.invalid-test:" + std::to_string(upstream.port()));
    EXPECT_EQ(upstream.requests()[0].target, "/v1/models");

    // Blanks around the address are trimmed for the request as for the
    // check: the key goes to the path that was judged.
    o = llm_connection_test::run_llm_test(
        "  http://llm.invalid-test:" + std::to_string(upstream.port()) + "/v1/ \t", "sk", fake);
    EXPECT_TRUE(o.ok) << o.message;
    ASSERT_EQ(upstream.requests().size(), 2u);
    EXPECT_EQ(upstream.requests()[1].target, "/v1/models");
}

// A saved endpoint is used by every later query translation: one that another
// reader takes elsewhere is never stored.
TEST_F(LlmConfigApiTest, SavesOnlyEndpointsReadTheSameByEveryClient) {
    // The rows carry their own expected verdict, so this loop only maps accepted to 200 and the
    // rest to 400.
    for (const auto& row : test::differential_urls(11434, 21991)) {
        // Built as a JSON value instead of pasted text, so quotes, backslashes or control
        // characters in a URL reach the handler unchanged.
        json::Value body = json::Value::object();
        body.set("llm_api", "openai||sk-abcdefghijklmnop||gpt||" + row.url);
        auto r = run(llm_config_api::set_llm_config(state, body, false));
        EXPECT_EQ(r.result(), row.accepted ? http::Status::ok : http::Status::bad_request) << row.url << r.body();
        if (!row.accepted) {
            EXPECT_FALSE(state->llm_configured->load()) << row.url;
        }
        // Clears the setting after each row. Without it, an accepted row would leave
        // llm_configured true and the next refused row would fail its check.
        run(llm_config_api::set_llm_config(state, js(R"({"llm_api":""})"), false));
    }
}
