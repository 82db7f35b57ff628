#pragma once
// The error value of the engine modules (LLM setting parser, LLM clients,
// re-ranking): a user-readable message and the kind of failure. It displays
// as its message alone; callers show or log that text.
#include <expected>
#include <string>
#include <utility>

namespace qvz::engine_error {

enum class EngineErrorKind : unsigned char {
    Parse,       // a reply or record that could not be read
    KeyStore,
    FileOrEnv,
    RemoteCall,  // a request to another service failed
    Config,      // a setting text that cannot be used
    Model,
    Synthesis,
};

struct EngineError {
    EngineErrorKind kind = EngineErrorKind::RemoteCall;
    std::string message;

    const std::string& to_string() const { return message; }
    bool operator==(const EngineError&) const = default;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_fail(EngineErrorKind kind, std::string message) {
    return std::unexpected(EngineError{kind, std::move(message)});
}

}  // namespace qvz::engine_error
