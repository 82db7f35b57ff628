/*
 * Turns several memory texts into one prompt and sends it to whichever backend the setting variant
 * holds. Both backend paths run the same sequence of checks: transport failure, HTTP status, body
 * read, JSON, then blank content, and the first one to fail becomes the returned error text. Log
 * lines go to stderr and are built from a body length in place of the body. No state is kept
 * between calls.
 */
#include "synthesis/memory_summarizer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "base/json.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"

namespace qvz::memory_summarizer {

namespace {

constexpr std::chrono::seconds kOpenAiTimeout{15};
constexpr std::chrono::seconds kOllamaTimeout{30};

void log_line(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

http_client::Request post(std::string url, std::string body, std::chrono::milliseconds timeout) {
    http_client::Request req;
    req.url = std::move(url);
    req.body = std::move(body);
    req.timeout = timeout;
    req.headers.push_back("Content-Type: application/json");
    return req;
}

// Strips every slash at the end, so "host/v1//" becomes "host/v1" and the path appended by the
// caller starts with exactly one slash. An input of slashes alone ends up empty.
std::string without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::expected<std::string, std::string> via_openai(const llm_translator::LlmOpenAi& s, const std::string& prompt) {
    auto req = post(without_trailing_slashes(s.base_url) + "/chat/completions",
                    llm_translator::chat_body_openai(s.model, prompt, 0.1f, 512),
                    kOpenAiTimeout);
    req.headers.push_back("Authorization: Bearer " + s.api_key);
    auto res = http_client::send_checked(std::move(req));
    // Without after_head the failure has no HTTP status to judge, so this return has to come
    // before the status is read.
    if (!res && !res.error().after_head) return std::unexpected(fmt::format("合成请求失败: {}", res.error().message));
    // A failure after the head still carries a status. Judging that first means a 500 whose body
    // broke off is reported as a 500, not as a read failure.
    const long status = res ? res->status : res.error().status;
    if (status < 200 || status > 299) {
        // The body may be unavailable here, in which case the logged length is 0.
        const size_t length = res ? res->body.size() : 0;
        log_line(fmt::format("[QVZ·合成] OpenAI API 返回错误状态: {} (响应: {})\n", http_client::status_text(status),
                             llm_translator::format_redacted_body(length)));
        return std::unexpected(fmt::format("合成 API 返回错误: {}", http_client::status_text(status)));
    }
    // Only a 2xx status gets this far, so what failed is the reading of the body.
    if (!res) return std::unexpected(fmt::format("读取合成响应体失败: {}", res.error().message));
    auto reply = llm_translator::parse_openai_reply(res->body);
    if (!reply) {
        log_line(fmt::format("[QVZ·合成] OpenAI 响应 JSON 解析失败: {} (原始响应: {})\n", reply.error(),
                             llm_translator::format_redacted_body(res->body.size())));
        return std::unexpected(fmt::format("解析合成响应失败: {}", reply.error()));
    }
    // front() below needs at least one element.
    if (reply->contents.empty()) {
        log_line("[QVZ·合成] OpenAI 返回空 choices 数组\n");
        return std::unexpected("合成 API 返回空 choices");
    }
    std::string content(text::trim(reply->contents.front()));
    // Checked after trimming, so a reply of whitespace alone is an error too.
    if (content.empty()) return std::unexpected("合成 API 返回空内容");
    return content;
}

// Keeps the check order of via_openai. The differences are that no Authorization header is sent,
// the timeout is twice as long, and the parsed reply is a single string, so there is no list to
// test for emptiness.
std::expected<std::string, std::string> via_ollama(const llm_translator::LlmOllama& s, const std::string& prompt) {
    auto res = http_client::send_checked(post(llm_translator::normalize_ollama_host(s.host) + "/api/chat",
                                              llm_translator::chat_body_ollama(s.model, prompt), kOllamaTimeout));
    if (!res && !res.error().after_head)
        return std::unexpected(fmt::format("Ollama 合成请求失败: {}", res.error().message));
    const long status = res ? res->status : res.error().status;
    if (status < 200 || status > 299) {
        const size_t length = res ? res->body.size() : 0;
        log_line(fmt::format("[QVZ·合成] Ollama API 返回错误状态: {} (响应: {})\n", http_client::status_text(status),
                             llm_translator::format_redacted_body(length)));
        return std::unexpected(fmt::format("Ollama 合成 API 返回错误: {}", http_client::status_text(status)));
    }
    if (!res) return std::unexpected(fmt::format("读取 Ollama 合成响应体失败: {}", res.error().message));
    auto content = llm_translator::parse_ollama_reply(res->body);
    if (!content) {
        log_line(fmt::format("[QVZ·合成] Ollama 响应 JSON 解析失败: {} ({})\n", content.error(),
                             llm_translator::format_redacted_body(res->body.size())));
        return std::unexpected(fmt::format("解析 Ollama 合成响应失败: {}", content.error()));
    }
    std::string trimmed(text::trim(*content));
    if (trimmed.empty()) return std::unexpected("Ollama 合成返回空内容");
    return trimmed;
}

}  // namespace

const std::string_view kInstruction =
    "你是一个记忆合成助手。下面给出多条相关的记忆条目，请将它们融合成一条简洁、高密度的总结记忆。\n"
    "要求：\n"
    "1. 保留所有关键信息（事实、偏好、决策、技术细节）\n"
    "2. 去除重复内容，合并同类项\n"
    "3. 用清晰的陈述句表达，不要使用列表或 bullet points\n"
    "4. 不要添加任何解释性前缀（如「总结：」「合成记忆：」），直接输出合成内容\n"
    "5. 长度控制在 200 字以内\n"
    "6. 如果记忆之间存在矛盾，保留最新信息并标注「（已更新）」";

std::string build_prompt(const std::vector<std::string>& texts) {
    std::string lines;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) lines += "\n";
        // Numbering starts at 1. The text is passed as a format argument, so braces inside it stay
        // literal.
        lines += fmt::format("记忆 #{}: {}", i + 1, texts[i]);
    }
    return fmt::format("{}\n\n以下是需要合成的 {} 条记忆：\n\n{}", kInstruction, texts.size(), lines);
}

std::expected<std::string, std::string> summarize_memories(const std::vector<std::string>& texts,
                                                           const llm_translator::LlmApiSetting& setting) {
    if (texts.empty()) return std::unexpected("记忆列表为空，无法合成");
    // Both size checks run before the setting is looked at, so a single text succeeds even when no
    // LLM is configured.
    if (texts.size() == 1) return texts.front();
    const std::string prompt = build_prompt(texts);
    if (const auto* o = std::get_if<llm_translator::LlmOpenAi>(&setting)) return via_openai(*o, prompt);
    if (const auto* l = std::get_if<llm_translator::LlmOllama>(&setting)) return via_ollama(*l, prompt);
    return std::unexpected("LLM 未配置，无法调用合成 API");
}

}  // namespace qvz::memory_summarizer
