#pragma once
// The log seam of the agent modules. They write their lines through one
// process-wide sink: the desktop's daily log (`desktop_log`, which drops
// lines before its start-up) unless another sink is installed. Tests
// install one to read the lines.
//
// Threading: `write` may be called from any thread; the sink is called
// under no lock of ours, so it must be thread-safe itself. `set_sink` is
// meant for start-up and tests.
#include <functional>
#include <string_view>

namespace qvz::agent_log {

enum class Level { Error, Warn, Info, Debug };

// Target of the lines of the agent modules.
inline constexpr std::string_view kTarget = "qvz_desktop_lib::agent_detector";

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function restores the desktop log.
void set_sink(Sink sink);
void write(Level level, std::string_view message, std::string_view target = kTarget);

inline void error(std::string_view m) { write(Level::Error, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void debug(std::string_view m) { write(Level::Debug, m); }

std::string_view level_name(Level level);

}  // namespace qvz::agent_log
