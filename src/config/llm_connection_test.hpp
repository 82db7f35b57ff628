#pragma once
// The LLM connection test: one authenticated GET of an OpenAI-compatible
// endpoint's model list, reporting whether the key was accepted. It connects
// only to the addresses the URL safety check vetted (pinned), follows no
// redirect, reads only the response head, and stores nothing.
//
// Threading: `run_llm_test` blocks (name resolution up to 5 s, the request up
// to 10 s); callers on the I/O threads run it on the blocking pool. It shares
// no state, so any number may run at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url_safety.hpp"

namespace qvz::llm_connection_test {

struct LlmTestOutcome {
    int http_status = 200;  // of our answer: 400 for refusals, else 200
    bool ok = false;
    int64_t status = 0;     // the upstream status; 0 without a response
    std::string message;
    int64_t latency_ms = 0;
};

LlmTestOutcome run_llm_test(std::string_view endpoint, std::string_view api_key);
// With an injected resolver (tests).
LlmTestOutcome run_llm_test(std::string_view endpoint, std::string_view api_key,
                            const url_safety::Resolver& resolver);

}  // namespace qvz::llm_connection_test
