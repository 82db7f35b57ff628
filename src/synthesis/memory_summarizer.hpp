#pragma once
// Fuses a group of related memory texts into one short memory text with one
// chat request to the configured LLM (an OpenAI-compatible chat-completions
// service or an Ollama server). Every call builds its own request; nothing
// is cached or retried. Every request passes the URL safety check, and no
// line printed here ever shows reply text (only its length).
//
// Threading: blocking (one HTTP request); call from a blocking task.
#include <expected>
#include <string>
#include <vector>

#include "net/llm_translator.hpp"

namespace qvz::memory_summarizer {

// The fixed instruction that opens every prompt (eight lines).
extern const std::string_view kInstruction;

// The instruction, the count line and one "记忆 #i: text" line per text.
std::string build_prompt(const std::vector<std::string>& texts);

// The fused text (trimmed), or an error text. One text is returned as it is
// with no request; none is an error.
std::expected<std::string, std::string> summarize_memories(const std::vector<std::string>& texts,
                                                           const llm_translator::LlmApiSetting& setting);

}  // namespace qvz::memory_summarizer
