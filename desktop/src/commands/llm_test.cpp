/*
 * Tests an LLM endpoint: refusals that need no request come first, then one or two HTTP requests
 * whose status becomes the text the user sees. `run` checks the input, asks the rate limiter,
 * takes the process-wide permit and vets the address before it sends. An Ollama test ends with the
 * model list; an OpenAI-style test tries a tiny chat when the list request gives no clear verdict.
 * The error side of the result carries refusals and unreadable replies, while a test that ran and
 * failed is a normal answer with `success` false.
 */
#include "commands/llm_test.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/text.hpp"
#include "commands/config_wizard.hpp"
#include "net/http_client.hpp"

namespace qvz::desktop_commands::llm_test {
namespace {

using http_client::FailureKind;

// Applies to each request on its own, so a test with two requests can take twice as long. The
// time-out text for the model list spells out 10 seconds and has to change with it.
constexpr std::chrono::seconds kRequestLimit{10};

std::atomic<bool>& test_permit_taken() {
    static std::atomic<bool> taken{false};
    return taken;
}

// Gives the permit back on every way out of `run`, exceptions included. It may be created only
// after the flag was won, or a refused call would free the permit of the test still running.
struct PermitHold {
    ~PermitHold() { test_permit_taken().store(false); }
};

// `models` is null unless given, so failed tests answer null, while a good OpenAI-style list
// without names answers an empty array.
json::Value answer(bool success, std::string message, json::Value models = json::Value()) {
    json::Value o = json::Value::object();
    o.append("success", success);
    o.append("message", std::move(message));
    o.append("models", std::move(models));
    return o;
}

// Every request goes through the one checked send: the URL it connects to is
// the one rebuilt from the parts the check judged, pinned to the addresses
// it vetted, so no reading of the text can take the key to another host.
http_client::HttpResult send(const url_safety::Resolver& resolver, std::string method, const std::string& url,
                             std::vector<std::string> headers, std::string body, bool read_body) {
    http_client::Request req;
    req.method = std::move(method);
    req.url = url;
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = kRequestLimit;
    req.read_body = read_body;
    return http_client::send_checked(std::move(req), resolver);
}

// A request the check refused: the same refusal as the address's own check.
std::optional<std::string> refusal_of(const http_client::HttpResult& r) {
    // Time-outs and connection failures return empty here and are worded by the caller. Ask this
    // before the `switch` on the kind, whose default would turn a refusal into an ordinary failed
    // test.
    if (r || r.error().kind != FailureKind::Refused) return std::nullopt;
    return fmt::format("API 地址校验失败: {}", r.error().message);
}

// The elements' `field` strings of the top-level array `list_key`.
json::Value collect_names(const json::Value& doc, std::string_view list_key, std::string_view field) {
    // A missing list, or one that is no array, gives an empty array. Elements whose field is
    // missing or not a string are skipped: ids "a", 5 and "b" give two names.
    json::Value names = json::Value::array();
    if (const json::Value* list = doc.find(list_key); list && list->is_array())
        for (const json::Value& el : list->get_array())
            if (const json::Value* v = el.find(field); v && v->is_string()) names.push_back(v->get_string());
    return names;
}

}  // namespace

std::expected<json::Value, std::string> run(const LlmTestArgs& args, const std::function<bool()>& rate_limited) {
    return run(args, rate_limited, url_safety::system_resolve);
}

std::expected<json::Value, std::string> run(const LlmTestArgs& args, const std::function<bool()>& rate_limited,
                                            const url_safety::Resolver& resolver) {
    if (args.provider != "openai" && args.provider != "ollama") return std::unexpected(std::string("不支持的 LLM 提供商"));
    if (args.api_key.size() > 4096 || args.base_url.size() > 2048) return std::unexpected(std::string("输入长度超过限制"));
    if (args.model && args.model->size() > 256) return std::unexpected(std::string("模型名称长度超过限制"));
    // Asked after the limits, so oversized input does not reach the limiter, and before the
    // permit, so a limited caller does not take it.
    if (rate_limited && rate_limited()) return std::unexpected(std::string("请求过于频繁，请稍后重试"));
    bool expected = false;
    // Tests and sets in one atomic step: of two callers arriving together, only one finds the flag
    // false and goes on.
    if (!test_permit_taken().compare_exchange_strong(expected, true))
        return std::unexpected(std::string("已有连接测试正在进行，请稍后重试"));
    PermitHold hold;

    const std::string key = config_wizard::clean_api_key(args.api_key);
    // Refuses a bad address before the first request. The result is not handed on, since `send`
    // has the address checked for each request.
    auto vetted = url_safety::check_url_safety(args.base_url, resolver);
    if (!vetted) return std::unexpected(fmt::format("API 地址校验失败: {}", vetted.error().message()));

    // Trailing slashes go, so that the joined path has just one: a base ending in `/v1//` becomes
    // `/v1`, and the list is asked at `/v1/models`.
    std::string base(text::trim(args.base_url));
    while (!base.empty() && base.back() == '/') base.pop_back();

    if (args.provider == "ollama") {
        // The header list is empty: the key is not sent to an Ollama endpoint.
        auto r = send(resolver, "GET", base + "/api/tags", {}, {}, true);
        if (auto refused = refusal_of(r)) return std::unexpected(std::move(*refused));
        if (!r) {
            // Each case returns, so below this block `r` holds a response.
            switch (r.error().kind) {
                case FailureKind::Timeout: return answer(false, "Ollama 连接超时，请确认服务是否已启动");
                case FailureKind::Connect:
                    return answer(false, fmt::format("无法连接 Ollama 服务（{}），请确认 Ollama 是否在运行", base));
                default: return answer(false, "Ollama 连接失败，请检查服务状态和网络连接");
            }
        }
        if (r->status < 200 || r->status > 299) return answer(false, fmt::format("Ollama 返回错误 (HTTP {})", r->status));
        auto doc = json::parse(r->body);
        if (!doc) return std::unexpected(fmt::format("解析响应失败: {}", doc.error().to_string()));
        json::Value names = collect_names(*doc, "models", "name");
        // Counted before the move, because the order in which call arguments are evaluated is not
        // fixed.
        size_t n = names.size();
        return answer(true, fmt::format("Ollama 连接成功！已安装 {} 个模型", n), std::move(names));
    }

    const std::vector<std::string> headers = {"Authorization: Bearer " + key, "Content-Type: application/json"};
    auto listed = send(resolver, "GET", base + "/models", headers, {}, true);
    if (auto refused = refusal_of(listed)) return std::unexpected(std::move(*refused));
    if (!listed) {
        switch (listed.error().kind) {
            case FailureKind::Timeout:
                return answer(false, fmt::format("连接超时：无法在 10 秒内连接到 {}，请检查网络或 API 地址", base));
            case FailureKind::Connect:
                return answer(false, fmt::format("网络不通：无法连接到 {}，请检查网络连接和 API 地址是否正确", base));
            default: return answer(false, "网络请求失败，请检查网络连接和 API 地址");
        }
    }
    const long st = listed->status;
    if (st >= 200 && st <= 299) {
        auto doc = json::parse(listed->body);
        if (!doc) return std::unexpected(fmt::format("解析响应失败: {}", doc.error().to_string()));
        json::Value ids = collect_names(*doc, "data", "id");
        if (ids.size() > 0) {
            size_t n = ids.size();
            return answer(true, fmt::format("连接成功！检测到 {} 个可用模型", n), std::move(ids));
        }
        return answer(true, "连接成功！API Key 验证通过", json::Value::array());
    }
    // These codes settle the test without a chat. Others, such as 404 from a server without a
    // model list, or 500, fall through to the chat request.
    if (st == 401 || st == 403) return answer(false, "API Key 无效或无权访问，请检查 Key 是否正确");
    if (st == 402) return answer(false, "账户余额不足（402 Payment Required），请充值后重试");
    if (st == 429) return answer(false, "请求过于频繁（429），请稍后重试");

    const std::string model = args.model.value_or(std::string(config_wizard::kOpenAiDefaultModel));
    json::Value message = json::Value::object();
    message.set("role", "user");
    message.set("content", "hi");
    json::Value body = json::Value::object();
    body.set("model", model);
    body.set("messages", json::Value(json::Array{message}));
    // A short reply is enough, as only the status of this request counts; its body is not read
    // either.
    body.set("max_tokens", 5);
    auto chat = send(resolver, "POST", base + "/chat/completions", headers, json::to_string(body), false);
    if (auto refused = refusal_of(chat)) return std::unexpected(std::move(*refused));
    if (!chat) {
        switch (chat.error().kind) {
            case FailureKind::Timeout: return answer(false, "请求超时：API 响应时间过长，请检查网络或更换 API 地址");
            case FailureKind::Connect: return answer(false, "网络不通：无法建立连接，请检查网络和 API 地址");
            default: return answer(false, "网络请求失败，请检查网络连接和 API 地址");
        }
    }
    const long cs = chat->status;
    if (cs >= 200 && cs <= 299) return answer(true, "连接成功！API Key 和模型均验证通过");
    if (cs == 401 || cs == 403) return answer(false, "API Key 无效，请检查 Key 是否正确");
    if (cs == 402) return answer(false, "账户余额不足（402），请充值后重试");
    if (cs == 404) return answer(false, fmt::format("模型 \"{}\" 不可用（404），请确认模型名称是否正确", model));
    if (cs == 429) return answer(false, "请求过于频繁（429），请稍后重试");
    return answer(false, fmt::format("连接成功但模型可能不可用 (HTTP {})，请手动设置模型名", cs));
}

}  // namespace qvz::desktop_commands::llm_test
