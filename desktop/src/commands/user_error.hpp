#pragma once
// Short Chinese messages for the page made from the desktop's internal error
// texts, and the rule that the stable build refuses the development port.
//
// Error texts built from system errors end in "(os error N)" with the
// system's error number (`platform::os_error_text`). The rows that look for
// a system error compare that whole number against the Linux numbers of
// the condition they name (no such file, access denied, file busy), so
// a bigger number that merely starts with the same digits, or another
// condition that Windows happens to number the same way (EIO, EPIPE), never
// lands in the wrong row.
//
// Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvz::desktop_commands {

inline constexpr std::string_view kStablePortRefusal =
    "稳定模式禁止使用开发版端口 3111，请使用 3099 或留空自动选择";

std::string user_error_message(std::string_view err);

// nullopt when the port may be used; the refusal text otherwise.
std::optional<std::string> check_stable_port(std::optional<uint16_t> port);

}  // namespace qvz::desktop_commands
