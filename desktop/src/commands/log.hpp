#pragma once
// Log lines of the desktop's commands, each with the target (module path)
// the desktop's log shows. The sink is installed once by the program (its
// tests install one that records lines. Without a sink the lines go to the
// desktop's daily log (`desktop_log`).
//
// Threading: `write` may be called from any thread; `set_sink` is meant for
// start-up and tests, before or between uses.
#include <functional>
#include <string>
#include <string_view>

namespace qvz::desktop_commands::log {

enum class Level { Debug, Info, Warn, Error };

inline constexpr std::string_view kCommands = "qvz_desktop_lib::commands";
inline constexpr std::string_view kConfigWizard = "qvz_desktop_lib::config_wizard";
inline constexpr std::string_view kCrypto = "qvz_desktop_lib::crypto";
inline constexpr std::string_view kAgentDetector = "qvz_desktop_lib::agent_detector";
inline constexpr std::string_view kDesktop = "qvz_desktop";

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function restores the desktop log.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }

}  // namespace qvz::desktop_commands::log
