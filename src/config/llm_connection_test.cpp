/*
 * Probes an LLM endpoint with its key through one GET and turns the result into an outcome for the
 * caller. Input passes a blank test and two URL checks before a request is built; a failure there,
 * or a refusal by the send itself, comes back as a 400 of our own. Any other result keeps
 * `http_status` at 200 and puts the upstream's answer into `ok`, `status` and `message`.
 */
#include "config/llm_connection_test.hpp"

#include <chrono>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "base/text.hpp"

namespace qvz::llm_connection_test {

namespace {

LlmTestOutcome refuse(std::string message) {
    LlmTestOutcome o;
    o.http_status = 400;
    o.message = std::move(message);
    return o;
}

// Redirects and server errors share the default text: 302 and 500 both read as a failed
// connection, although `status` still carries the number.
std::string verdict(long status) {
    if (status >= 200 && status <= 299) return "连接成功，API Key 有效";
    switch (status) {
        case 401: return "API Key 无效或已过期";
        case 403: return "无访问权限";
        case 404: return "端点不存在，请检查 endpoint 配置";
        case 429: return "请求频率超限";
        default: return "连接失败";
    }
}

}  // namespace

LlmTestOutcome run_llm_test(std::string_view endpoint, std::string_view api_key) {
    return run_llm_test(endpoint, api_key, url_safety::system_resolve);
}

LlmTestOutcome run_llm_test(std::string_view endpoint, std::string_view api_key,
                            const url_safety::Resolver& resolver) {
    if (text::trim(endpoint).empty() || text::trim(api_key).empty()) return refuse("endpoint 和 api_key 不能为空");
    if (auto ok = url_safety::validate_url_host(endpoint); !ok)
        return refuse(fmt::format("endpoint 校验失败: {}", ok.error().message()));
    auto vetted = url_safety::check_url_safety(endpoint, resolver);
    if (!vetted) return refuse(fmt::format("endpoint 校验失败: {}", vetted.error().message()));

    // The base is trimmed as the check trims it: the text sent is the text
    // that was judged, not one with blanks that land in the path.
    std::string base(text::trim(endpoint));
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The clock starts after the checks above, so their name resolution is not part of the
    // latency; a steady clock keeps wall-clock changes out of it.
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };

    http_client::Request req;
    req.method = "GET";
    // The trailing slashes are gone by now, so a base ending in `/v1//` gives `/v1/models`.
    req.url = base + "/models";
    req.timeout = std::chrono::seconds(10);
    req.user_agent = "kestrix-recall-llm-test";
    req.read_body = false;
    req.headers.push_back("Authorization: Bearer " + std::string(api_key));
    // The one checked send connects to the URL rebuilt from the parts it
    // judged, pinned to the addresses it vetted.
    auto res = http_client::send_checked(std::move(req), resolver);
    // The send judges the URL again and may refuse what passed above, since a name can resolve
    // differently the second time; both refusals read alike.
    if (!res && res.error().kind == http_client::FailureKind::Refused)
        return refuse(fmt::format("endpoint 校验失败: {}", res.error().message));

    LlmTestOutcome out;
    out.latency_ms = elapsed_ms();
    // A failure after the response head still has a status: a 401 whose connection then breaks is
    // reported as a bad key, not as a network error.
    if (res || res.error().after_head) {
        out.status = res ? res->status : res.error().status;
        out.ok = out.status >= 200 && out.status <= 299;
        out.message = verdict(out.status);
        return out;
    }
    // No status arrived here, so `status` stays 0 and `ok` false.
    switch (res.error().kind) {
        case http_client::FailureKind::Timeout:
            out.message = "连接超时（10秒），请检查网络或 endpoint 可达性";
            break;
        case http_client::FailureKind::Connect:
            out.message = "无法连接到 endpoint，请检查 URL 是否正确";
            break;
        default:
            out.message = "网络请求失败";
            break;
    }
    return out;
}

}  // namespace qvz::llm_connection_test
