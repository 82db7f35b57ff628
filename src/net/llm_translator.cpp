/*
 * Turns a one-line setting into a checked provider value and uses it to have an LLM turn a user's
 * question into search keywords. A translation goes through `ask` to the client of the configured
 * provider, which builds a JSON body, sends it with `http_client::send_checked`, sorts failures by
 * how far the exchange got, reads the reply strictly and splits its text at commas. The clients
 * report errors as values; the two translation functions turn an error or an empty list into the
 * original query. No mutable state is shared: the environment settings are read again on each
 * call.
 */
#include "net/llm_translator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url_safety.hpp"

namespace qvz::llm_translator {

using engine_error::EngineErrorKind;
using engine_error::engine_fail;

// The demand for a bare comma-separated list is what `parse_keyword_list` relies on; a prompt
// asking for another format needs another parser. The examples steer the model towards words the
// stored answer may hold, not a rewording of the question.
const std::string_view MEMORY_QUERY_PROMPT =
    "你是一个记忆检索助手。用户会提出关于他们过往对话的问题，你需要将问题翻译为答案可能包含的关键词。\n"
    "例如：\n"
    "- 问「What degree did I graduate with?」→ Business, Administration, major, bachelor, degree, graduation, "
    "college, university\n"
    "- 问「Where did I travel last year?」→ Japan, Tokyo, travel, trip, vacation, visited, destination\n"
    "- 问「What is my dog's name?」→ dog, pet, name, Max, Buddy, puppy, animal\n"
    "- 问「What company do I work for?」→ Google, Microsoft, company, employer, job, work, career\n"
    "只返回逗号分隔的关键词列表，不要解释。关键词应包含可能的答案内容（如具体名称、地点、专业名、公司名等）以及相关概念词。";

// Asks for the same comma-separated format as the memory prompt, since both answers go through the
// same clients and parser.
const std::string_view CODE_QUERY_PROMPT =
    "你是一个代码搜索助手。将用户的自然语言查询翻译成可能出现在代码中的函数名、变量名、结构体名或关键词。"
    "只返回逗号分隔的关键词列表，不要解释。";

namespace {

// The caller supplies the line break; nothing is added here.
void log_line(const std::string& line) {
    // One write per line so that concurrent lines do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// At most the first `n` characters of a text ("{:.200}").
std::string head_chars(std::string_view s, size_t n) { return std::string(text::take_chars(s, n)); }

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// Splits at `sep` into at most four parts; the fourth keeps the remainder.
std::vector<std::string_view> split_four(std::string_view s, std::string_view sep) {
    // The parts are views into the caller's text, so they must not outlive it. At least one part
    // comes back, even for an empty text.
    std::vector<std::string_view> parts;
    while (parts.size() < 3) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) break;
        parts.push_back(s.substr(0, i));
        s.remove_prefix(i + sep.size());
    }
    parts.push_back(s);
    return parts;
}

// Two layers of result: an absent or null `usage` is a success without a value, while one of the
// wrong shape is an error that makes the whole reply unreadable.
std::expected<std::optional<Usage>, std::string> read_usage(const json::Value* v) {
    if (!v || v->is_null()) return std::optional<Usage>{};
    if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "struct Usage").to_string());
    Usage u;
    const std::pair<const char*, uint64_t*> fields[] = {
        {"prompt_tokens", &u.prompt_tokens}, {"completion_tokens", &u.completion_tokens},
        {"total_tokens", &u.total_tokens}};
    // Each count is written straight into `u` through its pointer. A count the reply leaves out
    // stays 0, so a partial record is still accepted.
    for (auto [name, target] : fields) {
        if (const json::Value* f = v->find(name)) {
            auto n = json::read_u64(*f);
            if (!n) return std::unexpected(n.error().to_string());
            *target = *n;
        }
    }
    return std::optional<Usage>{u};
}

http_client::Request json_post(std::string url, std::string body, std::chrono::milliseconds timeout) {
    http_client::Request req;
    req.url = std::move(url);
    req.body = std::move(body);
    req.timeout = timeout;
    req.headers.push_back("Content-Type: application/json");
    return req;
}

// The opening of both chat bodies: the model and one user message.
void begin_chat_body(json::Writer& w, std::string_view model, std::string_view content) {
    w.begin_object();
    w.key("model");
    w.string(model);
    w.key("messages");
    w.begin_array();
    w.begin_object();
    w.key("role");
    w.string("user");
    w.key("content");
    w.string(content);
    w.end_object();
    // Closes the message list only. The outer object stays open for the caller to add its own
    // fields, and the caller must close it.
    w.end_array();
}

std::chrono::milliseconds secs_to_ms(uint64_t secs) {
    // Beyond what a request could ever take: no limit at all.
    if (secs > 1'000'000'000ull) return std::chrono::milliseconds(0);
    // The bound above keeps the product at or below 10^12, well inside `int64_t`, so it cannot
    // overflow; 5 seconds become 5000 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
}

}  // namespace

std::string chat_body_openai(std::string_view model, std::string_view content, float temperature,
                             uint32_t max_tokens) {
    std::string out;
    json::Writer w(out);
    begin_chat_body(w, model, content);
    w.key("temperature");
    w.f32(temperature);
    w.key("max_tokens");
    w.u64(max_tokens);
    w.end_object();
    return out;
}

std::string chat_body_ollama(std::string_view model, std::string_view content) {
    std::string out;
    json::Writer w(out);
    begin_chat_body(w, model, content);
    // Ollama streams by default, sending a series of JSON objects. `parse_ollama_content` reads
    // the body as one document, so streaming has to be turned off.
    w.key("stream");
    w.boolean(false);
    w.end_object();
    return out;
}

std::string_view provider_word(const LlmApiSetting& s) {
    if (std::holds_alternative<LlmOpenAi>(s)) return "openai";
    if (std::holds_alternative<LlmOllama>(s)) return "ollama";
    return "none";
}

// Cuts by characters, not bytes, so a multi-byte text is not split inside a character: "sk-abc123"
// becomes "sk-a***".
std::string redact_key(std::string_view key) { return std::string(text::take_chars(key, 4)) + "***"; }

EngineResult<LlmApiSetting> parse_llm_spec(std::string_view route_spec) {
    // One "||" anywhere makes it the separator for the whole text, which frees the colon for use
    // inside a field: "ollama||localhost:11434||llama3" keeps "localhost:11434" together as the
    // host.
    const auto parts = split_four(route_spec, route_spec.find("||") != std::string_view::npos ? "||" : ":");
    // A field that is missing reads the same as one left empty, so "openai" and "openai::m" both
    // end in the missing-key error.
    auto part = [&](size_t i) -> std::string_view { return i < parts.size() ? parts[i] : std::string_view{}; };
    // Index 0 exists even for an empty text. The word is compared exactly, with no trimming or
    // case folding, so "OpenAI" falls through to the unsupported-type error.
    const std::string_view provider = parts[0];
    if (provider == "openai") {
        // Key, model and base are taken as written, without the trimming the ollama branch
        // applies.
        std::string_view key = part(1), model = part(2), base = part(3);
        if (key.empty()) return engine_fail(EngineErrorKind::Config, "openai 模式需要 API Key: openai:sk-xxx:model");
        if (model.empty())
            return engine_fail(EngineErrorKind::Config, "openai 模式需要模型名: openai:sk-xxx:gpt-4o-mini");
        std::string base_url(base.empty() ? kDefaultOpenAiBaseUrl : base);
        if (auto ok = url_safety::validate_url_host(base_url); !ok)
            return engine_fail(EngineErrorKind::Config,
                               fmt::format("openai endpoint 地址校验失败: {}", ok.error().message()));
        return LlmApiSetting{LlmOpenAi{std::string(key), std::string(model), std::move(base_url)}};
    }
    if (provider == "ollama") {
        std::string host(text::trim(part(1)));
        std::string model(text::trim(part(2)));
        if (has_http_scheme(model) && !has_http_scheme(host)) std::swap(host, model);
        if (host.empty())
            return engine_fail(EngineErrorKind::Config, "ollama 模式需要主机地址: ollama||localhost:11434||llama3");
        if (model.empty())
            return engine_fail(EngineErrorKind::Config, "ollama 模式需要模型名: ollama||localhost:11434||llama3");
        // This URL exists only for the check, which needs a scheme. The setting keeps the host as
        // entered, and `normalize_ollama_host` adds scheme and port when a request is made.
        const std::string url = has_http_scheme(host) ? host : "http://" + host;
        if (auto ok = url_safety::validate_url_host(url); !ok)
            return engine_fail(EngineErrorKind::Config,
                               fmt::format("ollama host 地址校验失败: {}", ok.error().message()));
        return LlmApiSetting{LlmOllama{std::move(host), std::move(model)}};
    }
    // A setting text without a provider word is often a pasted key: show a
    // first part longer than any provider name only redacted.
    const std::string shown = text::char_count(provider) > 16 ? redact_key(provider) : std::string(provider);
    return engine_fail(EngineErrorKind::Config,
                       fmt::format("不支持的 LLM API 类型: {}。支持的类型: openai, ollama", shown));
}

// --- Records and helpers -------------------------------------------------------

std::expected<OpenAiReply, std::string> parse_openai_reply(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(doc.error().to_string());
    if (!doc->is_object()) return std::unexpected(json::invalid_type(*doc, "struct OpenAiChatResponse").to_string());
    const json::Value* choices = doc->find("choices");
    if (!choices) return std::unexpected(json::missing_field("choices", doc->end_pos()).to_string());
    if (!choices->is_array()) return std::unexpected(json::invalid_type(*choices, "a sequence").to_string());
    OpenAiReply reply;
    // One malformed choice rejects the entire reply, even though `call_openai_chat` uses just the
    // first.
    for (const auto& choice : choices->get_array()) {
        if (!choice.is_object()) return std::unexpected(json::invalid_type(choice, "struct OpenAiChoice").to_string());
        const json::Value* msg = choice.find("message");
        if (!msg) return std::unexpected(json::missing_field("message", choice.end_pos()).to_string());
        if (!msg->is_object())
            return std::unexpected(json::invalid_type(*msg, "struct OpenAiResponseMessage").to_string());
        const json::Value* content = msg->find("content");
        // An absent or null text still takes a slot, so `contents` stays aligned with the choices.
        // The client later reports such a first entry as empty content.
        if (!content || content->is_null()) {
            reply.contents.emplace_back();
        } else if (const std::string* s = content->if_string()) {
            reply.contents.push_back(*s);
        } else {
            return std::unexpected(json::invalid_type(*content, "a string").to_string());
        }
    }
    auto usage = read_usage(doc->find("usage"));
    if (!usage) return std::unexpected(usage.error());
    reply.usage = *usage;
    return reply;
}

std::expected<std::string, std::string> parse_ollama_reply(std::string_view body) {
    return parse_ollama_content(body, "struct OllamaResponseMessage", true);
}

std::expected<std::string, std::string> parse_ollama_content(std::string_view body, std::string_view message_struct,
                                                             bool content_required) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(doc.error().to_string());
    if (!doc->is_object()) return std::unexpected(json::invalid_type(*doc, "struct OllamaChatResponse").to_string());
    const json::Value* msg = doc->find("message");
    if (!msg) return std::unexpected(json::missing_field("message", doc->end_pos()).to_string());
    if (!msg->is_object()) return std::unexpected(json::invalid_type(*msg, message_struct).to_string());
    const json::Value* content = msg->find("content");
    if (!content) {
        if (!content_required) return std::string();
        return std::unexpected(json::missing_field("content", msg->end_pos()).to_string());
    }
    auto s = json::read_string(*content);
    if (!s) return std::unexpected(s.error().to_string());
    return *s;
}

std::string format_user_message(std::string_view prompt, std::string_view query) {
    return fmt::format("{}\n\n用户查询：{}", prompt, query);
}

bool has_http_scheme(std::string_view t) { return t.starts_with("http://") || t.starts_with("https://"); }

std::string normalize_ollama_host(std::string_view host) {
    std::string h = strip_trailing_slashes(text::trim(host));
    if (!has_http_scheme(h)) h = "http://" + h;
    // A scheme is present by now, so the search succeeds. Skipping past it keeps its colon from
    // being taken for a port. The view points into `h`, which must not change while it is in use.
    std::string_view authority = std::string_view(h).substr(h.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    // The colons of a bracketed IPv6 address are no port either, so only what follows the bracket
    // counts: "[::1]" leaves nothing and gets the default port, "[::1]:8080" leaves ":8080" and
    // keeps its own.
    if (size_t b = authority.find(']'); b != std::string_view::npos) authority = authority.substr(b + 1);
    if (authority.find(':') != std::string_view::npos) return h;
    return h + ":11434";
}

std::vector<std::string> parse_keyword_list(std::string_view answer) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t i = answer.find(',', start);
        std::string_view piece = text::trim(answer.substr(start, i == std::string_view::npos ? answer.npos : i - start));
        // Blank pieces are dropped: "Japan, , trip," gives "Japan" and "trip". An answer without a
        // comma is a single keyword, inner spaces included, and a blank answer gives an empty
        // list.
        if (!piece.empty()) out.emplace_back(piece);
        if (i == std::string_view::npos) break;
        start = i + 1;
    }
    return out;
}

uint64_t llm_timeout_secs() {
    auto v = env::get("QVZ_LLM_TIMEOUT_SECS");
    if (!v) return 5;
    auto n = env::parse_u64(text::trim(*v));
    // Zero counts as unset because `secs_to_ms` would pass it on as a zero timeout, which means no
    // limit. Unparsable text also gives 5.
    return (n && *n > 0) ? *n : 5;
}

uint32_t llm_max_tokens() {
    auto v = env::get("QVZ_LLM_MAX_TOKENS");
    if (!v) return 100;
    auto n = env::parse_u64(text::trim(*v));
    // The upper bound is tested before the cast, which would otherwise wrap: 4294967296 would
    // become 0. Such values give 100 instead.
    return (n && *n > 0 && *n <= UINT32_MAX) ? static_cast<uint32_t>(*n) : 100;
}

void log_llm_usage(std::string_view kind, const Usage& u) {
    const char* path = std::getenv("QVZ_LLM_USAGE_LOG");
    if (!path) return;
    // `kind` goes between the quotes without JSON escaping, so callers must pass a plain word such
    // as "translate".
    const std::string line =
        fmt::format("{{\"kind\":\"{}\",\"prompt_tokens\":{},\"completion_tokens\":{},\"total_tokens\":{}}}\n", kind,
                    u.prompt_tokens, u.completion_tokens, u.total_tokens);
    // Append mode with a single write per record places each line at the current end of the file,
    // even with several writers. Mode 0600 applies only when this call creates the file.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string format_redacted_body(size_t length) { return fmt::format("响应体已脱敏（{} 字节）", length); }

// --- Clients ---------------------------------------------------------------------

EngineResult<std::vector<std::string>> call_openai_chat(const std::string& api_key, const std::string& model,
                                                        const std::string& base_url, std::string_view query,
                                                        std::string_view prompt) {
    const std::string url = strip_trailing_slashes(base_url) + "/chat/completions";
    auto req = json_post(url, chat_body_openai(model, format_user_message(prompt, query), 0.0f, llm_max_tokens()),
                         secs_to_ms(llm_timeout_secs()));
    req.headers.push_back("Authorization: Bearer " + api_key);
    auto res = http_client::send_checked(std::move(req));

    // Without a response head there is no status to judge, so this is a pure transport failure. An
    // error after the head carries the status and is handled below.
    if (!res && !res.error().after_head) {
        log_line(fmt::format("[QVZ·LLM] 请求失败（传输层）: {} | endpoint={} | model={}\n", res.error().message, url,
                             model));
        return engine_fail(EngineErrorKind::RemoteCall, fmt::format("LLM 请求失败: {}", res.error().message));
    }
    const long status = res ? res->status : res.error().status;
    // The status is judged before a broken body, so a 500 whose body could not be read is reported
    // as a 500. The logged excerpt is then empty.
    if (status < 200 || status > 299) {
        const std::string body = res ? res->body : std::string();
        log_line(fmt::format("[QVZ·LLM] OpenAI API 返回错误状态: {} (响应: {})\n", http_client::status_text(status),
                             head_chars(body, 200)));
        return engine_fail(EngineErrorKind::RemoteCall,
                           fmt::format("LLM API 返回错误: {}", http_client::status_text(status)));
    }
    if (!res) {
        log_line(fmt::format("[QVZ·LLM] 读取响应体失败: {} | endpoint={}\n", res.error().message, url));
        return engine_fail(EngineErrorKind::RemoteCall, fmt::format("读取 LLM 响应体失败: {}", res.error().message));
    }
    auto reply = parse_openai_reply(res->body);
    if (!reply) {
        log_line(fmt::format("[QVZ·LLM] OpenAI 响应 JSON 解析失败: {} (原始响应: {})\n", reply.error(),
                             head_chars(res->body, 200)));
        return engine_fail(EngineErrorKind::Parse, fmt::format("解析 LLM 响应失败: {}", reply.error()));
    }
    // Recorded before the content checks, so tokens spent on an empty or blank answer are still
    // counted.
    if (reply->usage) log_llm_usage("translate", *reply->usage);
    // Must precede `front()`, which is undefined on an empty vector.
    if (reply->contents.empty()) {
        log_line("[QVZ·LLM] OpenAI 返回空 choices 数组，可能模型拒绝回答或发生内部错误\n");
        return engine_fail(EngineErrorKind::RemoteCall, "LLM 返回空 choices 数组");
    }
    const std::string& content = reply->contents.front();
    if (text::is_blank(content)) {
        log_line("[QVZ·LLM] OpenAI 返回空内容，使用原始查询回退\n");
        return engine_fail(EngineErrorKind::RemoteCall, "LLM 返回空内容");
    }
    auto keywords = parse_keyword_list(content);
    // An answer such as ",," is not blank yet yields no keyword. It is returned as a success with
    // an empty list, which the translation functions treat like a failure.
    if (keywords.empty())
        log_line(fmt::format("[QVZ·LLM] 关键词解析为空（响应 {} 字节）| endpoint={} | model={}\n", content.size(), url,
                             model));
    return keywords;
}

EngineResult<std::vector<std::string>> call_ollama_chat(const std::string& host, const std::string& model,
                                                        std::string_view query, std::string_view prompt) {
    // Follows the same order of checks as the OpenAI client, but with a fixed limit of 10 seconds
    // in place of `QVZ_LLM_TIMEOUT_SECS`, and with no usage record.
    const std::string url = normalize_ollama_host(host) + "/api/chat";
    auto res = http_client::send_checked(
        json_post(url, chat_body_ollama(model, format_user_message(prompt, query)), std::chrono::seconds(10)));
    if (!res && !res.error().after_head)
        return engine_fail(EngineErrorKind::RemoteCall, fmt::format("Ollama 请求失败: {}", res.error().message));
    const long status = res ? res->status : res.error().status;
    if (status < 200 || status > 299) {
        const std::string body = res ? res->body : std::string();
        log_line(fmt::format("[QVZ·LLM] Ollama API 返回错误状态: {} (响应: {})\n", http_client::status_text(status),
                             head_chars(body, 200)));
        return engine_fail(EngineErrorKind::RemoteCall,
                           fmt::format("Ollama API 返回错误: {}", http_client::status_text(status)));
    }
    if (!res)
        return engine_fail(EngineErrorKind::RemoteCall,
                           fmt::format("读取 Ollama 响应体失败: {}", res.error().message));
    auto content = parse_ollama_reply(res->body);
    if (!content) {
        // Logs only the length of the unreadable body, whereas a bad status above logs up to 200
        // characters of it.
        log_line(fmt::format("[QVZ·LLM] Ollama 响应 JSON 解析失败: {} ({})\n", content.error(),
                             format_redacted_body(res->body.size())));
        return engine_fail(EngineErrorKind::Parse, fmt::format("解析 Ollama 响应失败: {}", content.error()));
    }
    if (text::is_blank(*content)) {
        log_line("[QVZ·LLM] Ollama 返回空内容，使用原始查询回退\n");
        return engine_fail(EngineErrorKind::RemoteCall, "Ollama 返回空内容");
    }
    return parse_keyword_list(*content);
}

// --- Translation ----------------------------------------------------------------------

bool translate_enabled() {
    auto v = env::get("QVZ_LLM_TRANSLATE");
    if (!v) return true;
    const std::string t = text::ascii_lower(text::trim(*v));
    // Any other value, an unknown word included, leaves translation on.
    return !(t == "0" || t == "false" || t == "off" || t == "no");
}

namespace {

EngineResult<std::vector<std::string>> ask(const LlmApiSetting& setting, std::string_view query,
                                           std::string_view prompt) {
    // The setting must hold a provider: with `LlmNone` the `std::get` below would throw. Both
    // callers check `has_provider` first.
    if (const auto* o = std::get_if<LlmOpenAi>(&setting))
        return call_openai_chat(o->api_key, o->model, o->base_url, query, prompt);
    const auto& l = std::get<LlmOllama>(setting);
    return call_ollama_chat(l.host, l.model, query, prompt);
}

std::string join_blank(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

std::string translate_query(const LlmApiSetting& setting, std::string_view query) {
    if (!translate_enabled() || !has_provider(setting)) return std::string(query);
    auto keywords = ask(setting, query, MEMORY_QUERY_PROMPT);
    if (!keywords || keywords->empty()) {
        log_line("[QVZ] 记忆翻译失败，回退到原始查询\n");
        return std::string(query);
    }
    const std::string joined = join_blank(*keywords);
    // Avoids doubling the query when the model merely echoes it: "dog" answered with "dog" stays
    // "dog".
    if (text::trim(joined) == query) return std::string(query);
    // The user's own words stay in the result, so poor keywords add to the search without
    // replacing it: "Japan, Tokyo" for "trip" gives "Japan Tokyo trip".
    return fmt::format("{} {}", joined, query);
}

std::vector<std::string> translate_code_query(const LlmApiSetting& setting, std::string_view query) {
    // Only the provider is checked here; `QVZ_LLM_TRANSLATE` governs `translate_query` alone.
    if (!has_provider(setting)) return {std::string(query)};
    auto keywords = ask(setting, query, CODE_QUERY_PROMPT);
    if (!keywords || keywords->empty()) {
        log_line("[QVZ] LLM 翻译失败，回退到原始查询\n");
        return {std::string(query)};
    }
    // On success the keywords replace the query, which is not appended. The explicit move is
    // needed because returning a part of `keywords` would otherwise copy the list.
    return std::move(*keywords);
}

}  // namespace qvz::llm_translator
