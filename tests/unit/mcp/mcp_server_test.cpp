// The MCP front: request reading and refusals on both transports, the fixed
// `initialize` and `tools/list` answers, the tool-call frame and the arms
// that act on one stored memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "http/extract.hpp"
#include "http/registry.hpp"
#include "base/json.hpp"
#include "mcp/mcp_server.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "server_process.hpp"
#include "http/server_state.hpp"
#include "mcp/stdio_transport.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"
#include "base/text.hpp"

namespace mcp_server_test {

using namespace qvz;
namespace asio = boost::asio;
using memory_types::Memory;

namespace {

// What an HTTP caller sees of a response: the status code and the raw body, kept as text so that
// tests can compare it byte for byte with a stdio line.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

// Runs `POST /mcp` the way the frame does: input extraction, then the
// registered handler.
HttpAnswer post_mcp(const mcp_server::State& state, std::string body,
                    std::string_view content_type = "application/json") {
    // A fresh registry is filled on each call, so the test also covers the route registration: the
    // handler is found by its registered name, not called directly.
    http::HandlerRegistry registry;
    mcp_server::register_mcp_routes(registry);
    const http::ApiHandler* handler = registry.find("server::handle_mcp_post");
    EXPECT_NE(handler, nullptr);
    http::Request req = http::make_request(http::Verb::post, "/mcp", std::move(body), content_type);
    // Extraction can refuse the request before any handler runs. Its error is already a complete
    // response, so the 415 for a wrong content type, for instance, is returned here unchanged.
    auto input = http::extract(req, http::InputKind::RawBody);
    http::Response res;
    if (!input) {
        res = input.error();
    } else {
        // The handler is a coroutine, so it needs an io_context to run on. run() drives it to its
        // end while the request, the input and the context are still in scope, and fut.get() then
        // hands over the response or rethrows what the handler threw.
        asio::io_context ioc;
        http::ApiContext ctx{req, *input, state, false};
        auto fut = asio::co_spawn(ioc, (*handler)(ctx), asio::use_future);
        ioc.run();
        res = fut.get();
    }
    return {static_cast<int>(res.result_int()), res.body()};
}

std::string stdio_line(std::string_view line) {
    mcp_server::Dispatcher d(nullptr);
    auto out = stdio_transport::handle_line(line, d);
    return out ? *out : std::string("<none>");
}

// Unreadable text fails the test but still yields a default value, so the caller goes on instead
// of dereferencing an empty result.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// Calls the tool-call handler directly, without transport or method dispatch. The id is fixed to
// 1, the same id that ok_text and err_text put in their expected answers, so whole serialized
// answers can be compared.
std::string call(const mcp_server::State& state, const std::string& params) {
    return json::to_string(mcp_server::handle_tools_call(state, json::Value(1), parsed(params)));
}

// Builds the expected success answer with the server's own helpers. These comparisons therefore
// check the text and the outcome; the literal envelopes are pinned in the dispatch and initialize
// tests.
std::string ok_text(const std::string& text) {
    return json::to_string(mcp_server::jsonrpc_result(json::Value(1), mcp_server::tool_text_content(text)));
}

// Counterpart of ok_text for refusals: the same id 1, but an error object with a code and a
// message in place of a result.
std::string err_text(int code, const std::string& message) {
    return json::to_string(mcp_server::jsonrpc_error(json::Value(1), code, message));
}

}  // namespace

TEST(McpRequest, RefusalsOverHttpAndStdio) {
    // The params object member sits inside the request object, which counts as one level itself: 1
    // + 126 arrays gives depth 127, which is still read. The next string has 1 + 127 = 128 levels
    // and is refused with 400, so the two lines pin the limit from both sides.
    std::string deep127 = R"({"jsonrpc":"2.0","method":"x","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string deep128 = R"({"jsonrpc":"2.0","method":"x","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
    struct Case {
        std::string body;
        int status;          // over HTTP
        bool stdio_refused;  // -32700 over stdio
    };
    // HTTP separates two kinds of refusal: 400 for text that is not one complete JSON value, such
    // as an empty body or trailing data, and 422 for well-formed JSON that is no request. Stdio
    // answers both with -32700. The accepted rows show that the value of `jsonrpc` is not checked,
    // that unknown members are ignored, that a four-element array reads as jsonrpc, id, method and
    // params, and that the `notifications/` prefix alone makes a notification, even with an id.
    const std::vector<Case> cases{
        {R"({"jsonrpc":"1.0","id":1,"method":"tools/list","meta":{}})", 200, false},
        {R"(["2.0",5,"tools/list",null])", 200, false},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized","id":3})", 204, false},
        {R"({"jsonrpc":"2.0","method":"notifications/"})", 204, false},
        {deep127, 200, false},
        {deep128, 400, true},
        {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", 422, true},
        {R"(["2.0",5,"tools/list",null,1])", 400, true},
        {R"(["2.0",5,"tools/list"])", 422, true},
        // A batch is refused for its shape whatever its length; a wrong
        // member type is met before a surplus element.
        {"[" + std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"},)") + "{},{},{},{}]", 422, true},
        {R"(["2.0",5,null,null,1])", 422, true},
        {R"({"id":1,"method":"tools/list"})", 422, true},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", 422, true},
        {R"({"jsonrpc":"2.0","method":"a"} {"jsonrpc":"2.0","method":"b"})", 400, true},
        {"", 400, true},
        {"42", 422, true},
        // A repeated key is well-formed JSON but no valid request.
        {R"({"jsonrpc":"2.0","method":"tools/list","method":"x"})", 422, true},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"a":1,"a":2}})", 422, true},
    };
    // Each body goes through both transports, so a change in reading that reaches only one of them
    // shows up here.
    for (const Case& c : cases) {
        HttpAnswer a = post_mcp(nullptr, c.body);
        EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
        std::string line = stdio_line(c.body);
        // The comparison works both ways: a refused body must produce this prefix with a null id,
        // and an accepted body must not, even where its answer is another error such as an unknown
        // method.
        EXPECT_EQ(line.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON 解析失败: )"),
                  c.stdio_refused)
            << c.body << " -> " << line;
        // A notification gets 204 over HTTP and no line at all over stdio.
        if (c.status == 204) {
            EXPECT_EQ(line, "<none>");
        }
        // Status 200 says only that the request was read; the body may still carry a JSON-RPC
        // error. Either way both transports must give the same bytes.
        if (c.status == 200) {
            EXPECT_EQ(a.body, line);
        }
    }
    // The shape refusal names the member at fault, with line and column.
    HttpAnswer m = post_mcp(nullptr, R"({"jsonrpc":"2.0","id":1,"method":7})");
    EXPECT_TRUE(m.body.starts_with("Failed to deserialize the JSON body into the target type: method: ")) << m.body;
    EXPECT_NE(m.body.find("line 1 column"), std::string::npos) << m.body;
    // Column 28 is the surplus `1`: the four expected elements and the comma after `null` fill
    // columns 1 to 27.
    EXPECT_EQ(post_mcp(nullptr, R"(["2.0",5,"tools/list",null,1])").body,
              "Failed to parse the request body as JSON: trailing characters at line 1 column 28");
    // Column 40 is the opening quote of the second `method` key: the first pair of members and the
    // comma after "tools/list" end at column 39.
    EXPECT_EQ(post_mcp(nullptr, R"({"jsonrpc":"2.0","method":"tools/list","method":"x"})").body,
              "Failed to deserialize the JSON body into the target type: duplicate field `method` at line 1 column 40");
    // A syntax fault after a repeated key is still a syntax fault.
    EXPECT_EQ(post_mcp(nullptr, R"({"a":1,"a":2,})").status, 400);
    // The content type is checked as well as the body: this request is valid and is refused only
    // for being sent as text/plain. The next check shows that a charset parameter after
    // application/json does no harm.
    EXPECT_EQ(post_mcp(nullptr, R"({"jsonrpc":"2.0","method":"tools/list"})", "text/plain").status, 415);
    EXPECT_EQ(post_mcp(nullptr, R"({"jsonrpc":"2.0","method":"tools/list"})", "application/json; charset=utf-8").status,
              200);
}

TEST(McpDispatch, MethodsAndIds) {
    // Unknown methods, a capital N, a missing params; ids echoed as read
    // (object keys sorted, other numbers as f64), absent ids left out.
    EXPECT_EQ(stdio_line(R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})"),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"未知方法: resources/list"}})");
    // A ping gets an empty result on both transports.
    EXPECT_EQ(stdio_line(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
    EXPECT_EQ(post_mcp(nullptr, R"({"jsonrpc":"2.0","id":7,"method":"ping"})").body,
              R"({"jsonrpc":"2.0","id":7,"result":{}})");
    // The prefix match is case-sensitive. With a capital N this is an ordinary unknown method and
    // gets an error, where a real notification would stay unanswered.
    EXPECT_EQ(stdio_line(R"({"jsonrpc":"2.0","method":"Notifications/x"})"),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"未知方法: Notifications/x"}})");
    // An explicit null counts as absent for both members: the id is left out of the answer, and
    // the params are reported as missing.
    EXPECT_EQ(post_mcp(nullptr, R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":null})").body,
              R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"缺少 params"}})");
    HttpAnswer a = post_mcp(nullptr, R"({"jsonrpc":"2.0","id":{"z":1,"a":[{"y":1,"b":2}]},"method":"nope"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.starts_with(R"({"jsonrpc":"2.0","id":{"a":[{"b":2,"y":1}],"z":1},"error")")) << a.body;
    // The integer id 7 above comes back as 7, but 1e3 is read as a floating-point number and so is
    // written as 1000.0.
    EXPECT_TRUE(post_mcp(nullptr, R"({"jsonrpc":"2.0","id":1e3,"method":"nope"})")
                    .body.starts_with(R"({"jsonrpc":"2.0","id":1000.0,)"));
    // Whichever side builds the answer (the stdio loop itself, or the shared
    // dispatch), an object id comes back with sorted keys on both transports.
    const std::string id = R"({"z":1,"a":[{"y":1,"b":2}]})";
    const std::string sorted = R"({"jsonrpc":"2.0","id":{"a":[{"b":2,"y":1}],"z":1},)";
    // The endings reach different places that build an answer: an unknown method, a tool call
    // without params, a tool call without a tool name, and a successful listing. An id echoed in
    // its original order by one of them fails only for that ending.
    for (const char* rest : {R"("method":"nope"})", R"("method":"tools/call"})", R"("method":"tools/call","params":{}})",
                             R"("method":"tools/list"})"}) {
        const std::string req = R"({"jsonrpc":"2.0","id":)" + id + "," + rest;
        const std::string line = stdio_line(req);
        EXPECT_TRUE(line.starts_with(sorted)) << line;
        EXPECT_EQ(post_mcp(nullptr, req).body, line);
    }
}

TEST(McpInitialize, FixedAnswerOnBothTransports) {
    std::string_view ins = mcp_server::kServerInstructions;
    // size() counts bytes and char_count counts characters. The two differ because a Chinese
    // character takes three bytes in UTF-8. Any edit to the instructions has to update both
    // numbers.
    EXPECT_EQ(ins.size(), 980u);
    EXPECT_EQ(text::char_count(ins), 427u);
    EXPECT_TRUE(ins.starts_with("【QVZ 强制规则 · 不可跳过】\n\n1. "));
    EXPECT_TRUE(ins.ends_with("\n   \"QVZ 未命中，已回退内置搜索\"。"));

    // The client asks for protocol version 2099-01-01, yet the expected result says 2024-11-05:
    // the answer is fixed and does not follow the request.
    const std::string req = R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2099-01-01"}})";
    HttpAnswer a = post_mcp(nullptr, req);
    EXPECT_EQ(a.status, 200);
    std::string instructions_json;
    // The instructions contain line breaks and quotes, so the expected body needs them in escaped
    // JSON form; writing them through the JSON writer keeps the comparison exact.
    json::write_string(instructions_json, ins);
    EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":"a","result":{"capabilities":{"tools":{}},"instructions":)" +
                          instructions_json +
                          R"(,"protocolVersion":"2024-11-05","serverInfo":{"name":"kestrix-recall","version":"0.11.1"}}})");
    EXPECT_EQ(stdio_line(req), a.body);
    // No id, no params: the same result without an id member.
    EXPECT_TRUE(stdio_line(R"({"jsonrpc":"2.0","method":"initialize"})").starts_with(R"({"jsonrpc":"2.0","result":{)"));
}

TEST(McpToolsList, CatalogueOrderAndSchemas) {
    // The catalogue is kept in a local because `tools` below refers to the array inside it and is
    // used until the end of the test.
    json::Value cat = mcp_server::tool_catalogue();
    const json::Array& tools = cat.find("tools")->get_array();
    std::vector<std::string> names;
    for (const json::Value& t : tools) names.push_back(t.find("name")->get_string());
    // The order is part of the contract, and the checks below rely on it by index: 0 is remember,
    // 3 forget, 6 memory_stats, 7 archive, 9 codebase_stats, 10 system_health and 15 absorb.
    // Inserting a tool before one of these shifts the indexes.
    EXPECT_EQ(names, (std::vector<std::string>{"remember", "batch_remember", "recall", "forget", "update_memory",
                                               "list_memories", "memory_stats", "archive", "search_code",
                                               "codebase_stats", "system_health", "correct_memory", "recall_enhanced",
                                               "associations", "association_graph", "absorb"}));
    auto schema_text = [&](size_t i) { return json::to_string(*tools[i].find("inputSchema")); };
    // One entry is pinned in full as a sample of the layout: object keys come out sorted, and the
    // two caller identity properties stand beside the tool's own `memory_id` without being
    // required.
    EXPECT_EQ(json::to_string(tools[3]),
              R"({"description":"删除一条记忆。【主动调用时机】当模块/文件被删除时，调用此工具删除对应的记忆，保持记忆库与代码同步。",)"
              R"("inputSchema":{"properties":{"memory_id":{"description":"要删除的记忆 ID","type":"string"},)"
              R"("session_id":{"description":"可选：会话标识（Session 级记忆隔离；多租户域需同时提供 user_id）","type":"string"},)"
              R"("user_id":{"description":"多租户域必填：调用者用户标识（本地可信域可缺省）","type":"string"}},)"
              R"("required":["memory_id"],"type":"object"},"name":"forget"})");
    // memory_stats, archive, codebase_stats and system_health declare exactly two properties and
    // require none. The `required` member is still present, as an empty array.
    for (size_t i : {6, 7, 9, 10}) {
        const json::Value& props = *tools[i].find("inputSchema")->find("properties");
        EXPECT_EQ(props.size(), 2u) << names[i];
        EXPECT_EQ(json::to_string(*tools[i].find("inputSchema")->find("required")), "[]");
    }
    const json::Value& remember = *tools[0].find("inputSchema")->find("properties");
    EXPECT_EQ(json::to_string(*remember.find("importance")),
              R"({"default":5,"description":"重要性 1-10（默认 5）","type":"integer"})");
    // remember has its own wording for `user_id`; the shared description, as seen in forget above,
    // must not replace it.
    EXPECT_EQ(remember.find("user_id")->find("description")->get_string(), "用户 ID（privacy_level=user 时使用）");
    std::string absorb = schema_text(15);
    // The fragment must come from a schema nested inside absorb, since neither `type` nor
    // `content` is among the top-level properties listed below.
    EXPECT_NE(absorb.find(R"("required":["type","content"])"), std::string::npos);
    std::vector<std::string> absorb_keys;
    for (const json::Member& m : tools[15].find("inputSchema")->find("properties")->get_object())
        absorb_keys.push_back(m.key);
    EXPECT_EQ(absorb_keys, (std::vector<std::string>{"dry_run", "host", "importance_cap", "items", "max_items",
                                                     "project", "session_id", "source", "text", "user_id"}));
    // A `cursor` in the params changes nothing: the whole catalogue comes back in one answer.
    EXPECT_EQ(stdio_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"),
              json::to_string(mcp_server::tools_list_result(json::Value(2))));
}

TEST(McpToolsCall, FrameErrors) {
    // The tool arms read this variable to choose their mode. With it unset, the server acts for
    // one local user and asks for no user id, so the cases below reach the checks of name and
    // arguments.
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    // The state is null, so each refusal has to come before any use of the store. Params that are
    // no object count as having no tool name, and arguments that are no object as having no
    // arguments. A value of the wrong type is reported as missing, like `content: 5`. Tool names
    // are case-sensitive.
    const std::vector<Case> cases{
        {R"({})", -32602, "缺少 tool name"},
        {R"({"name":5})", -32602, "缺少 tool name"},
        {R"(7)", -32602, "缺少 tool name"},
        {R"({"name":"Remember"})", -32601, "未知工具: Remember"},
        {R"({"name":"forget"})", -32602, "缺少参数: memory_id"},
        {R"({"name":"forget","arguments":"memory_id"})", -32602, "缺少参数: memory_id"},
        {R"({"name":"update_memory","arguments":{"memory_id":"a","content":5}})", -32602, "缺少参数: content"},
        {R"({"name":"correct_memory","arguments":{"content":"x"}})", -32602, "缺少参数: memory_id"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(nullptr, c.params), err_text(c.code, c.message)) << c.params;

    // From here on a token is set, which turns on the multi-tenant checks for the remaining calls.
    test::ScopedEnv token("QVZ_API_TOKEN", " secret ");
    // A session alone names no user, and the refusal says so.
    const std::string user_msg = "user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id";
    // The two messages differ only in their first word. A missing user id next to a session gives
    // `user_required`, while a user id that is blank once trimmed gives `scope_required`.
    const std::string scope_msg = "scope_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id";
    EXPECT_EQ(call(nullptr, R"({"name":"forget","arguments":{"memory_id":"a","session_id":"s"}})"),
              err_text(-32602, user_msg));
    EXPECT_EQ(call(nullptr, R"({"name":"forget","arguments":{"memory_id":"a","user_id":"   "}})"),
              err_text(-32602, scope_msg));
    // Naming a user does not help here: archiving works on the whole store, so it is refused in
    // token mode whoever asks.
    EXPECT_EQ(call(nullptr, R"({"name":"archive","arguments":{"user_id":"u"}})"),
              err_text(-32602, "多租户模式禁止全库归档（该操作会跨租户）"));
}

namespace {

// Builds a memory with fixed values, so that expected texts can be written out. Version 3 makes an
// increment visible, and the creation date in the past lets a test expire the memory merely by
// setting a short `ttl_days`. No owner is set.
Memory mem(const std::string& id, const std::string& content) {
    Memory m;
    m.id = id;
    m.content = content;
    m.importance = 5;
    m.version = 3;
    m.created_at = m.updated_at = m.last_accessed = *datetime::parse_rfc3339("2024-01-01T00:00:00Z");
    return m;
}

// A store on a temporary directory, filled before the test begins. `dir` is declared before
// `state` and is therefore destroyed after it, so the directory outlives the fixture's hold on the
// store.
struct StoreFixture {
    test::TempDir dir;
    mcp_server::State state;
    StoreFixture(std::vector<Memory> memories) {
        auto p = persistence_json::open(dir.path());
        EXPECT_TRUE(p.has_value());
        // Opening and saving may log, so stderr is captured meanwhile. GoogleTest allows only one
        // stderr capture at a time, which is why tests must construct the fixture before they
        // start their own capture.
        testing::internal::CaptureStderr();
        auto store = memory_store::open(std::move(*p));
        for (const Memory& m : memories) EXPECT_TRUE(memory_store::save_memory(*store, m));
        testing::internal::GetCapturedStderr();
        state = test::state_over(store, dir.path().string());
    }
    // Reads straight from the store, past the tool arms and their user check: the test below sees
    // bob's memory this way without naming bob. A failed read and an unknown id both give an empty
    // optional.
    std::optional<Memory> get(const std::string& id) {
        auto r = memory_store::get_memory(*state->store->store, id, std::nullopt);
        return r && *r ? **r : std::optional<Memory>();
    }
};

}  // namespace

TEST(McpMemoryArms, ForgetUpdateCorrect) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    Memory other = mem("theirs", "their note");
    other.user_id = "bob";
    Memory expired = mem("old", "stale");
    // Created on 2024-01-01 with a lifetime of one day, this memory has long expired on any run.
    expired.ttl_days = 1;
    StoreFixture f({mem("a", "alpha"), mem("b", "beta"), other, expired});
    testing::internal::CaptureStderr();

    // Another user's memory is invisible to alice and stays.
    EXPECT_EQ(call(f.state, R"({"name":"forget","arguments":{"memory_id":"theirs","user_id":"alice"}})"),
              ok_text("未找到记忆: theirs（可能已被删除）"));
    // The refusal's wording alone would not show that the record survived, so the store is asked
    // directly.
    EXPECT_TRUE(f.get("theirs").has_value());
    // The user id is trimmed before it is compared, so " bob " matches the owner "bob" and the
    // delete goes through.
    EXPECT_EQ(call(f.state, R"({"name":"forget","arguments":{"memory_id":"theirs","user_id":" bob "}})"),
              ok_text("已删除记忆: theirs"));
    // Over HTTP the arm runs on the blocking pool; the answer is the same.
    HttpAnswer again = post_mcp(
        f.state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"forget","arguments":{"memory_id":"theirs"}}})");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, ok_text("未找到记忆: theirs（可能已被删除）"));

    // Importance is clamped to 1..10; absent leaves it unchanged.
    EXPECT_EQ(call(f.state, R"({"name":"update_memory","arguments":{"memory_id":"a","content":"alpha 2","importance":0}})"),
              ok_text("已更新记忆: a\n旧内容: alpha\n新内容: alpha 2"));
    // Importance 0 is raised to 1 and, below, 12 is lowered to 10. The string "3" is no integer
    // and counts as absent, so the 10 from the previous update stays.
    EXPECT_EQ(f.get("a")->importance, 1);
    call(f.state, R"({"name":"update_memory","arguments":{"memory_id":"a","content":"alpha 3","importance":12}})");
    EXPECT_EQ(f.get("a")->importance, 10);
    call(f.state, R"({"name":"update_memory","arguments":{"memory_id":"a","content":"alpha 4","importance":"3"}})");
    EXPECT_EQ(f.get("a")->importance, 10);

    // Expired: not found for an update, still removable by forget.
    EXPECT_EQ(call(f.state, R"({"name":"update_memory","arguments":{"memory_id":"old","content":"x"}})"),
              ok_text("未找到记忆: old"));
    // Its lifecycle entry goes with it, in memory and in lifecycle.json.
    memory_store::MemoryStore& store = *f.state->store->store;
    // The entry is created and forced to disk first. Without the check that the file names "old",
    // its absence after the forget would prove nothing.
    ASSERT_TRUE(memory_store::mark_suppressed(store, "old", 1));
    ASSERT_TRUE(memory_store::save_lifecycle_table(store, true));
    ASSERT_NE(test::read_file(f.dir.path() / "lifecycle.json").find("\"old\""), std::string::npos);
    EXPECT_EQ(call(f.state, R"({"name":"forget","arguments":{"memory_id":"old"}})"), ok_text("已删除记忆: old"));
    EXPECT_FALSE(memory_store::lifecycle_entry(store, "old").has_value());
    EXPECT_EQ(test::read_file(f.dir.path() / "lifecycle.json").find("\"old\""), std::string::npos);

    EXPECT_EQ(call(f.state, R"({"name":"correct_memory","arguments":{"memory_id":"b","content":"beta fixed"}})"),
              ok_text("已修正记忆 (ID: b)\n──────────────────\n新内容: beta fixed\n修正原因: 未提供\n\n✅ "
                      "记忆已更新，修正历史已保留。"));
    Memory b = *f.get("b");
    // The fixture's version 3 becomes 4, and the history gains one entry holding the replaced text
    // "beta", not the new one.
    EXPECT_EQ(b.version, 4u);
    ASSERT_EQ(b.version_history.size(), 1u);
    EXPECT_EQ(b.version_history[0].content, "beta");
    EXPECT_EQ(b.version_history[0].reason, "用户修正");
    // Without a reason, three different default texts are used: one in the answer, one in the
    // history entry and this one in the record's source.
    EXPECT_EQ(b.source, std::optional<std::string>("corrected: 未提供原因"));
    EXPECT_EQ(call(f.state, R"({"name":"correct_memory","arguments":{"memory_id":"zz","content":"x","reason":"r"}})"),
              ok_text("未找到记忆: zz"));
    testing::internal::GetCapturedStderr();
}

TEST(McpStdio, LoopAnswersInOrderAndSkipsBlankLines) {
    test::TempDir dir;
    // Six lines: an empty one, one of spaces, a request ended by CRLF, a notification, broken
    // JSON, and a request with no line break before the end of input. The first two and the
    // notification get no answer, which leaves three; the broken line must not stop the loop from
    // reaching the last one.
    std::string input = "\n   \n" R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                        "\r\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n{bad\n" R"({"jsonrpc":"2.0","id":2,"method":"initialize"})";
    test::write_file(dir / "in", input);
    std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
    std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
    ASSERT_TRUE(in && out);
    mcp_server::Dispatcher d(nullptr);
    testing::internal::CaptureStderr();
    stdio_transport::serve_stdio(in, out, d, [](std::string_view) {});
    std::string err = testing::internal::GetCapturedStderr();
    std::fclose(in);
    // Closing flushes the buffered output; the file is read back only after that.
    std::fclose(out);
    std::string text = test::read_file(dir / "out");
    std::vector<std::string> lines;
    // Only text up to a line break is collected, so an answer written without its final newline
    // would be missing from the count.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], json::to_string(mcp_server::tools_list_result(json::Value(1))));
    EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)")) << lines[1];
    EXPECT_EQ(lines[2], json::to_string(mcp_server::initialize_result(json::Value(2))));
    // The closing notice goes to stderr; stdout carries nothing but the answers.
    EXPECT_NE(err.find("Stdio 流已关闭，MCP 服务退出"), std::string::npos);
}

namespace {

// The text of a success answer, or the error message.
std::string answer_text(const std::string& answer) {
    json::Value v = parsed(answer);
    if (const json::Value* r = v.find("result"))
        return r->find("content")->get_array()[0].find("text")->get_string();
    return v.find("error")->find("message")->get_string();
}

}  // namespace

TEST(McpMemoryArms, RememberBuildsTheRecordFromLenientArguments) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    StoreFixture f({});
    testing::internal::CaptureStderr();
    std::string text = answer_text(call(f.state, R"({"name":"remember","arguments":{"content":"用 pnpm"}})"));
    ASSERT_TRUE(text.starts_with("已记住 (ID: ")) << text;
    // The prefix length is taken in bytes, as substr needs, because the prefix contains Chinese
    // characters. The id after it is 36 characters long, the length of a UUID in text form.
    std::string id = text.substr(std::string("已记住 (ID: ").size(), 36);
    // The depth is the one the store's encoding gave the record.
    std::optional<Memory> stored = f.get(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->memory_type, memory_types::MemoryType::Fact);
    // No field besides the content was given, so this pins the defaults: type fact, importance 5,
    // privacy user and version 1. Only the id and the depth vary, and both are filled in from the
    // actual run.
    EXPECT_EQ(text, "已记住 (ID: " + id +
                        ")\n──────────────────\n内容: 用 pnpm\n类型: fact | 重要性: 5/10 | 隐私: user\n拓扑深度: " +
                        text::fixed(stored->topological_depth, 2) +
                        " | 版本: 1\n\n✅ 下次你问相关问题时，AI 会自动检索到这条记忆。");

    std::string second = answer_text(call(
        f.state,
        R"({"name":"remember","arguments":{"content":"决定使用 PostgreSQL 作为数据库","memory_type":"CodeContext",)"
        R"("importance":1000,"privacy_level":"GLOBAL","user_id":"  amy ","session_id":" s1 ","tags":["a",3,"b"],)"
        R"("ttl_days":"9","entities":[{"name":"  小美 ","kind":"PERSON"},{"name":"  "}],"source_timestamp_ms":0}})"));
    ASSERT_TRUE(second.starts_with("已记住 (ID: ")) << second;
    // Each argument is read leniently on its own. Enum names match in any case, importance 1000
    // becomes 10, the number among the tags and the entity with a blank name are dropped, and the
    // string "9" is no lifetime. Timestamp 0 is a real value, the Unix epoch, and not a sign for
    // "absent".
    Memory m = *f.get(second.substr(std::string("已记住 (ID: ").size(), 36));
    EXPECT_EQ(m.memory_type, memory_types::MemoryType::CodeContext);
    EXPECT_EQ(m.importance, 10);
    EXPECT_EQ(m.privacy_level, memory_types::PrivacyLevel::Global);
    EXPECT_EQ(m.user_id, std::optional<std::string>("amy"));
    EXPECT_EQ(m.session_id, std::optional<std::string>("s1"));  // trimmed like the user id
    EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(m.ttl_days.has_value());
    ASSERT_EQ(m.entities.size(), 1u);
    EXPECT_EQ(m.entities[0].name, "小美");
    EXPECT_EQ(m.entities[0].kind, memory_types::EntityKind::Person);
    EXPECT_EQ(datetime::to_unix_millis(m.created_at), 0);
    // Only a non-negative JSON integer is an importance; it is clamped to 1..10.
    // (Unrelated texts, so that no write merges into an earlier one.)
    struct ImportanceCase {
        std::string given;
        int kept;
        std::string content;
    };
    // `given` is spliced in as raw JSON, so "\"7\"" arrives as a string and falls back to the
    // default 5. So does -2, which is not clamped up to 1, whereas 0 is a valid integer and is
    // raised to 1.
    for (const auto& [given, kept, content] : std::vector<ImportanceCase>{{"0", 1, "周一例会改到十点"},
                                                                           {"11", 10, "部署脚本放在 ops 目录"},
                                                                           {"7.5", 5, "测试覆盖率目标八成"},
                                                                           {"5.0", 5, "日志统一输出到标准错误"},
                                                                           {"\"7\"", 5, "前端改用 Vite 构建"},
                                                                           {"-2", 5, "接口超时设为三十秒"},
                                                                           {"3", 3, "周报每周五下午提交"}}) {
        std::string t = answer_text(call(f.state, R"({"name":"remember","arguments":{"content":")" + content +
                                                      R"(","importance":)" + given + "}}"));
        ASSERT_TRUE(t.starts_with("已记住 (ID: ")) << t;
        EXPECT_EQ(f.get(t.substr(std::string("已记住 (ID: ").size(), 36))->importance, kept) << given;
    }
    // A lifetime beyond 32 bits saturates instead of wrapping into a short one.
    for (const char* ttl : {"4294967296", "18446744073709551615"}) {
        std::string third = answer_text(call(f.state, std::string(R"({"name":"remember","arguments":{"content":"长期 )") +
                                                          ttl + R"(","ttl_days":)" + ttl + "}}"));
        ASSERT_TRUE(third.starts_with("已记住 (ID: ")) << third;
        EXPECT_EQ(f.get(third.substr(std::string("已记住 (ID: ").size(), 36))->ttl_days,
                  std::optional<uint32_t>(4294967295u));
    }
    testing::internal::GetCapturedStderr();
}

TEST(McpMemoryArms, TokenModeGuardsGlobalMemoriesAndWholeStoreReports) {
    test::ScopedEnv token("QVZ_API_TOKEN", "secret");
    StoreFixture f({});
    testing::internal::CaptureStderr();
    // Alice stores the memory with global privacy, so what follows tests ownership alone, not
    // visibility.
    std::string text = answer_text(call(
        f.state, R"({"name":"remember","arguments":{"content":"全员可见的约定","privacy_level":"global","user_id":"alice"}})"));
    ASSERT_TRUE(text.starts_with("已记住 (ID: ")) << text;
    const std::string id = text.substr(std::string("已记住 (ID: ").size(), 36);
    // Every tenant reads a global memory; only its owner changes it.
    for (const char* tool : {"update_memory", "correct_memory"})
        EXPECT_EQ(answer_text(call(f.state, std::string(R"({"name":")") + tool + R"(","arguments":{"memory_id":")" + id +
                                                R"(","content":"改掉","user_id":"bob"}})")),
                  "未找到记忆: " + id);
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"forget","arguments":{"memory_id":")" + id + R"(","user_id":"bob"}})")),
              "未找到记忆: " + id + "（可能已被删除）");
    // After three refused attempts by bob the text must be untouched. The owner's correction next
    // succeeds, with her id trimmed, which shows that the refusals depended on the user.
    EXPECT_EQ(f.get(id)->content, "全员可见的约定");
    EXPECT_TRUE(answer_text(call(f.state, R"({"name":"correct_memory","arguments":{"memory_id":")" + id +
                                              R"(","content":"新约定","user_id":" alice "}})"))
                    .starts_with("已修正记忆"));
    // Reports on the whole store would show one tenant figures about the others, so in token mode
    // they are refused even with a user id. For system_health the refusal is the same with and
    // without one.
    EXPECT_EQ(call(f.state, R"({"name":"memory_stats","arguments":{"user_id":"alice"}})"),
              err_text(-32602, "全库统计仅限本地可信域"));
    for (const char* args : {"{}", R"({"user_id":"alice"})"})
        EXPECT_EQ(call(f.state, std::string(R"({"name":"system_health","arguments":)") + args + "}"),
                  err_text(-32602, "系统健康度仅限本地可信域"))
            << args;
    testing::internal::GetCapturedStderr();
}

TEST(McpMemoryArms, ListStatsArchive) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    // HOME points to a temporary directory, so nothing an arm might look up there depends on the
    // machine. The directory is declared before the variable's guard, so it is removed only after
    // the guard has gone.
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().c_str());
    // One character more than the listing shows in a title: 201 characters must come out as 200
    // followed by "...".
    Memory a = mem("a", std::string(201, 'x'));
    a.project = "Web";
    a.tags = {"t"};
    a.event_id = "e1";
    Memory b = mem("b", "beta");
    b.memory_type = memory_types::MemoryType::Decision;
    b.project = "web";
    b.importance = 9;
    Memory old = mem("old", "stale");
    old.ttl_days = 1;
    StoreFixture f({a, b, old});
    testing::internal::CaptureStderr();

    // The expired memory is left out, so the total is 2. Limit 0 is raised to one entry per page,
    // and sorting by importance puts b with 9 before a with 5.
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"list_memories","arguments":{"limit":0,"sort_by":"importance"}})")),
              "记忆列表 (共 2 条，本页 1 条)\n\n### [决策] beta\nID: `b`\n类型: decision | 重要性: 9/10 | 创建: "
              "2024-01-01 00:00\n项目: web\n\n");
    // An offset past the end gives an empty page but keeps the true total of 2.
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"list_memories","arguments":{"offset":5,"limit":"1"}})")),
              "记忆列表 (共 2 条，本页 0 条)\n\n暂无记忆。使用 remember 工具添加记忆。\n");
    // With expired memories included the total is 3. The unknown type "notes" filters nothing out,
    // for all three are listed although their types differ.
    std::string all = answer_text(call(
        f.state, R"({"name":"list_memories","arguments":{"include_expired":true,"order":"asc","memory_type":"notes"}})"));
    EXPECT_NE(all.find("(共 3 条，本页 3 条)"), std::string::npos) << all;
    EXPECT_NE(all.find("### [事实] " + std::string(200, 'x') + "...\n"), std::string::npos);
    EXPECT_NE(all.find("标签: t\n"), std::string::npos);
    EXPECT_NE(all.find("创建: 2024-01-01 00:00 | 已过期\n"), std::string::npos);

    // The statistics count expired memories too. One of three carries an event id: 1/3 gives
    // 33.33%, and the second share is equal because no memory is of a type excluded from the
    // candidates. "Web" and "web" are counted as one project, and the memory without a project
    // appears as `_global_`.
    std::string stats = answer_text(call(f.state, R"({"name":"memory_stats"})"));
    EXPECT_NE(stats.find("- 记忆总数: 3 条\n- 已过期: 1 条\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("### 类型分布\n- `fact`: 2 条\n- `decision`: 1 条\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("- 带事件 ID（共同经历）: 1 条（占全库 33.33%，占经历候选 33.33%）\n"), std::string::npos);
    EXPECT_NE(stats.find("### 项目分布\n- `Web`: 2 条\n- `_global_`: 1 条\n"), std::string::npos) << stats;
    // The warning belongs to a store in which no memory has an event id, as in the empty-store
    // test below; memory a has one.
    EXPECT_EQ(stats.find("⚠"), std::string::npos);

    // The first call moves the expired memory out of the store, so the second finds nothing left
    // to archive.
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"archive"})")), "已归档 1 条过期记忆到冷存储。");
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"archive"})")), "当前无过期记忆需要归档。");
    EXPECT_FALSE(f.get("old").has_value());
    testing::internal::GetCapturedStderr();
}

TEST(McpMemoryArms, StatsOfAnEmptyStore) {
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().c_str());
    StoreFixture f({});
    testing::internal::CaptureStderr();
    // With no memories the denominators are zero, and the shares must read 0.00%. The storage size
    // is asked of the store, since it depends on the files written. Without a token the user id
    // does not block the report.
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"memory_stats","arguments":{"user_id":"x"}})")),
              "记忆库统计\n\n- 记忆总数: 0 条\n- 已过期: 0 条\n- 存储大小: " +
                  std::to_string(memory_store::get_stats(*f.state->store->store)->storage_size_bytes) +
                  " bytes\n\n### 类型分布\n\n### 记录层覆盖度（联想的前提）\n- 带事件 ID（共同经历）: 0 条（占全库 "
                  "0.00%，占经历候选 0.00%）\n- 带实体（人/地/时/物）: 0 条（占经历候选 0.00%）\n- 已形成事件簇: 0 个\n- "
                  "类型为「经历」: 0 条\n  分母说明：全库 0 条；经历候选 0 条（= 全库 − code_context 0 − synthesis "
                  "0，这两类本就不该带事件 ID）\n  ⚠ 尚无记忆携带事件 ID ⇒ "
                  "关联推导无输入。写入时请为同一次经历的多条记忆填相同的 `event_id`。\n\n### 项目分布\n");
    testing::internal::GetCapturedStderr();
}

TEST(McpMemoryArms, SystemHealthOfAnEmptyStoreAndCorrections) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().c_str());
    test::ScopedEnv token("QVZ_API_TOKEN", "t");
    StoreFixture f({});
    // The line consists of 35 copies of a multi-byte character, which the string constructor
    // taking a count and a char cannot repeat; hence the loop.
    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 35; ++i) r += "═";
        return r;
    }();
    // Only the active count and the corrections vary between the two reports. The other figures
    // are fixed, among them zero encodings: a memory saved directly to the store does not count as
    // encoded.
    auto expected = [&](int active, int corrections) {
        return rule + "\n  系统健康度监控仪表\n" + rule +
               "\n\n### 核心指标\n- 一致性评分: 100.0%\n- 分布熵: 0.000 (最大 3.0)\n- 合成比率: 0.0%\n\n### "
               "记忆库统计\n- 活跃记忆: " +
               std::to_string(active) + " 条\n- 结晶记忆: 0 条\n- 已归档: 0 条\n\n### 运行统计\n- 编码次数: 0\n- "
               "合成次数: 0\n- 检索次数: 0\n- 修正次数: " +
               std::to_string(corrections) + "\n";
    };
    {
        // The token is unset for this block only. When the guard ends, "t" is back in force, and
        // the refused correction below depends on that.
        test::ScopedEnv local("QVZ_API_TOKEN", nullptr);
        EXPECT_EQ(answer_text(call(f.state, R"({"name":"system_health"})")), expected(0, 0));
    }
    // One stored memory corrected once: one active memory, one correction.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(memory_store::save_memory(*f.state->store->store, mem("a", "alpha")));
    // This refused attempt must not be counted: the final report expects one correction, not two.
    EXPECT_TRUE(answer_text(call(f.state, R"({"name":"correct_memory","arguments":{"memory_id":"a","content":"b","user_id":"u"}})"))
                    .starts_with("未找到记忆"));  // a user-level memory of nobody is not the tenant's
    test::ScopedEnv no_token("QVZ_API_TOKEN", nullptr);
    EXPECT_TRUE(answer_text(call(f.state, R"({"name":"correct_memory","arguments":{"memory_id":"a","content":"b"}})"))
                    .starts_with("已修正记忆"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer_text(call(f.state, R"({"name":"system_health"})")), expected(1, 1));
}

namespace {

// The outcome of one server process. The code stays -1 unless the process exited by itself, so a
// failed start or a death by signal never looks like a clean exit with 0.
struct BinaryRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the server binary with `input` on standard input (closed after it)
// and collects both output streams until it exits.
BinaryRun run_server_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& input, bool reader_gone = false) {
    // In each pair, index 0 is the read end and 1 the write end. O_CLOEXEC keeps the child from
    // inheriting these descriptors; only the copies made by dup2 on 0, 1 and 2 stay open.
    // Otherwise the child would hold the write end of its own input and never see it end.
    int pin[2], pout[2], perr[2];
    EXPECT_EQ(::pipe2(pin, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(pout, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(perr, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    BinaryRun run;
    const pid_t pid = qvz::test::spawn_with(qvz::test::server_bin(), args, env, &fa);
    const int rc = pid > 0 ? 0 : -1;
    // After the spawn the parent also closes its copies of the child's ends. While it held a write
    // end of the output pipes, its own reads could never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    // A client that stopped reading: every answer meets a closed pipe.
    if (reader_gone) ::close(pout[0]);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    // Small inputs fit the pipe buffer.
    EXPECT_EQ(::write(pin[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(pin[1]);
    // Upper bound for collecting the output, so a server that never closes its streams fails the
    // test rather than blocking it here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // An entry of -1 marks a stream as finished. poll() skips negative descriptors, so the array
    // can be passed on as it is, also when the output was closed from the start.
    int fds[2] = {reader_gone ? -1 : pout[0], perr[0]};
    while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // The wait is limited to 100 ms so that the deadline is checked again even if the server
        // stays silent. Both streams are polled together because a full pipe on one of them would
        // stall the server while the test waited for the other.
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP has to count as readable: once the writer is gone and the pipe is empty, it
            // can be reported without POLLIN, and only a read returning 0 marks the stream as
            // closed.
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n > 0) (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            if (n <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    // Descriptors are still open here only when the loop stopped at the deadline.
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    int status = 0;
    // Past the deadline the server is killed first, so that the waitpid below can return; the call
    // is needed in any case to fetch the status and leave no zombie. A killed process then reports
    // -1.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

TEST(McpStdio, RoundTripThroughTheServerBinary) {
    test::TempDir home;
    std::filesystem::create_directories(home / "proj");
    const std::string h = home.path().string();
    // Five messages, of which the notification gets no answer, so four lines are expected. The
    // order matters: the listing must already show the memory that the request before it stored.
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"remember","arguments":{"content":"用 pnpm"}}})" "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_memories"}})" "\n";
    // The home, configuration and cache paths all lie in the temporary directory, and no API token
    // is listed, so remember and list_memories work without a user id.
    BinaryRun r = run_server_binary({"--stdio", "--src-dir", (home / "proj").string()},
                                    {"PATH=/usr/bin:/bin", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                     "HF_HOME=" + h + "/.hf", "LANG=C.UTF-8"},
                                    input);
    // The input pipe is closed after the last message, so exit code 0 also shows that end of input
    // shuts the server down normally.
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.out.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
    EXPECT_EQ(lines[0], json::to_string(mcp_server::initialize_result(json::Value(1))));
    EXPECT_EQ(lines[1], json::to_string(mcp_server::tools_list_result(json::Value(2))));
    EXPECT_TRUE(answer_text(lines[2]).starts_with("已记住 (ID: ")) << lines[2];
    EXPECT_TRUE(answer_text(lines[3]).starts_with("记忆列表 (共 1 条，本页 1 条)\n\n### [事实] 用 pnpm\n")) << lines[3];
}

TEST(McpStdio, ClosedOutputDoesNotEndTheSession) {
    // Writes to a reader that went away fail and are ignored: the loop reads
    // on to the end of its input and the server shuts down normally.
    test::TempDir home;
    std::filesystem::create_directories(home / "proj");
    const std::string h = home.path().string();
    std::string input;
    // More than one request is sent, so the server must also go on reading and answering after a
    // write has failed.
    for (int i = 1; i <= 3; ++i) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
    BinaryRun r = run_server_binary({"--stdio", "--src-dir", (home / "proj").string()},
                                    {"PATH=/usr/bin:/bin", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                     "HF_HOME=" + h + "/.hf", "LANG=C.UTF-8"},
                                    input, /*reader_gone=*/true);
    // By default, writing to a pipe without a reader raises SIGPIPE, which kills the process;
    // run_server_binary would then report -1. Code 0 together with the closing notice shows that
    // the loop reached the end of its input.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Stdio 流已关闭，MCP 服务退出"), std::string::npos) << r.err;
}

}  // namespace mcp_server_test
