#pragma once
// Errors are values. `Error` is the generic error of the shared layers and of
// modules without an error type of their own: a snake_case code for programs
// and a user-readable text (usually Chinese) for people.
#include <expected>
#include <string>
#include <utility>

namespace qvz {

struct Error {
    std::string code;     // e.g. "io", "invalid_param", "not_found"
    std::string message;  // shown to users as is

    static Error make(std::string code, std::string message) {
        return Error{std::move(code), std::move(message)};
    }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string message) {
    return std::unexpected(Error{std::move(code), std::move(message)});
}

}  // namespace qvz
