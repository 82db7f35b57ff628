#pragma once
// The LLM setting and the query-translation clients.
//
// - `LlmApiSetting` and `parse_llm_spec`: the one-line setting text
//   ("openai:key:model[:base]", "ollama:host:model", or the same with "||")
//   turned into a value; the endpoint passes the static URL check.
// - `call_openai_chat` / `call_ollama_chat`: one keyword-extraction request to
//   an OpenAI-compatible or Ollama service; the answer split at commas.
// - `translate_query` / `translate_code_query`: widen a recall query or a
//   code-search request with the LLM's keywords; they never fail.
//
// Every request to an endpoint goes through `http_client::send_checked`: the
// URL safety check runs first and the connection is pinned to the vetted
// addresses; no redirect is followed.
//
// Threading: all functions may run on any thread and hold no lock. The
// clients and translations block for one HTTP round trip (bounded by their
// time limits), so callers on the I/O threads run them on the blocking pool.
// Callers pass their own copy of the setting.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/engine_error.hpp"

namespace qvz::llm_translator {

using engine_error::EngineError;
using engine_error::EngineResult;

inline constexpr std::string_view kDefaultOpenAiBaseUrl = "https://api.openai.com/v1";

struct LlmNone {
    bool operator==(const LlmNone&) const = default;
};
struct LlmOpenAi {
    std::string api_key;
    std::string model;
    std::string base_url;
    bool operator==(const LlmOpenAi&) const = default;
};
struct LlmOllama {
    std::string host;  // as parsed (trimmed), no scheme or port added
    std::string model;
    bool operator==(const LlmOllama&) const = default;
};
// A class rather than an alias so that other modules can forward-declare it.
struct LlmApiSetting : std::variant<LlmNone, LlmOpenAi, LlmOllama> {
    using variant::variant;
    LlmApiSetting() = default;
};

inline bool has_provider(const LlmApiSetting& s) { return !std::holds_alternative<LlmNone>(s); }
// "openai", "ollama" or "none".
std::string_view provider_word(const LlmApiSetting& s);

// Parses the setting text; every failure is a Config-kind error with the
// fixed texts of the parser. Synchronous, resolves no names.
EngineResult<LlmApiSetting> parse_llm_spec(std::string_view route_spec);

// An API key as it may appear in logs and messages: its first 4 characters,
// then "***".
std::string redact_key(std::string_view key);

// --- Chat clients ---------------------------------------------------------

struct Usage {
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
    uint64_t total_tokens = 0;
};

struct OpenAiReply {
    std::vector<std::string> contents;  // one per choice; null/absent is ""
    std::optional<Usage> usage;
};

// Readers of the reply records; the error is the JSON reader's text.
std::expected<OpenAiReply, std::string> parse_openai_reply(std::string_view body);
std::expected<std::string, std::string> parse_ollama_reply(std::string_view body);
// The message content of an Ollama chat reply; `message_struct` names the
// message record in errors, and without `content_required` a missing
// content reads as empty (a null one is still an unreadable reply).
std::expected<std::string, std::string> parse_ollama_content(std::string_view body, std::string_view message_struct,
                                                             bool content_required);

// prompt, two line feeds, "用户查询：", query.
std::string format_user_message(std::string_view prompt, std::string_view query);
std::string normalize_ollama_host(std::string_view host);
// Chat request bodies with one user message: OpenAI-compatible
// {model, messages, temperature, max_tokens} and Ollama {model, messages,
// stream: false}.
std::string chat_body_openai(std::string_view model, std::string_view content, float temperature,
                             uint32_t max_tokens);
std::string chat_body_ollama(std::string_view model, std::string_view content);
bool has_http_scheme(std::string_view text);
std::vector<std::string> parse_keyword_list(std::string_view answer);
// QVZ_LLM_TIMEOUT_SECS (default 5) and QVZ_LLM_MAX_TOKENS (default 100).
uint64_t llm_timeout_secs();
uint32_t llm_max_tokens();
// Appends one line to the file named by QVZ_LLM_USAGE_LOG; failures ignored.
void log_llm_usage(std::string_view kind, const Usage& usage);
std::string format_redacted_body(size_t length);

EngineResult<std::vector<std::string>> call_openai_chat(const std::string& api_key, const std::string& model,
                                                        const std::string& base_url, std::string_view query,
                                                        std::string_view prompt);
EngineResult<std::vector<std::string>> call_ollama_chat(const std::string& host, const std::string& model,
                                                        std::string_view query, std::string_view prompt);

// --- Translation -------------------------------------------------------------

extern const std::string_view MEMORY_QUERY_PROMPT;
extern const std::string_view CODE_QUERY_PROMPT;

// QVZ_LLM_TRANSLATE: off only for "0", "false", "off", "no" (trimmed,
// ASCII case ignored).
bool translate_enabled();
std::string translate_query(const LlmApiSetting& setting, std::string_view query);
std::vector<std::string> translate_code_query(const LlmApiSetting& setting, std::string_view query);

}  // namespace qvz::llm_translator
