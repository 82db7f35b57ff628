#pragma once
// The LLM connection test behind `test_llm_connection`: one or two requests
// to a user-given OpenAI-compatible or Ollama endpoint, answered as
// {success, message, models}. The address passes the URL safety check
// first and every request is pinned to the vetted addresses; redirects are
// not followed; nothing is stored. One test runs at a time in the process.
//
// Thread-safe; blocks for the requests (10 s each, plus name resolution).
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/url_safety.hpp"

namespace qvz::desktop_commands::llm_test {

struct LlmTestArgs {
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::optional<std::string> model;
};

// `rate_limited` is asked once, after the input limits: true refuses the
// test. The error is the refusal text the page receives.
std::expected<json::Value, std::string> run(const LlmTestArgs& args, const std::function<bool()>& rate_limited,
                                            const url_safety::Resolver& resolver);
std::expected<json::Value, std::string> run(const LlmTestArgs& args, const std::function<bool()>& rate_limited);

}  // namespace qvz::desktop_commands::llm_test
