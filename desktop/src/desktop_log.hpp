#pragma once
// The desktop's structured log: one plain-text line per record, written by a
// background thread into one file per UTC day ("qvz-desktop.log.YYYY-MM-DD")
// in the log folder.
//
// Line: "<RFC 3339 UTC, 6 fraction digits>Z <level padded to 5> <target>: <message>[ name=value...]".
// Records below INFO are not written. Logging never blocks: records go
// through a bounded queue of 128,000 lines and a record that finds the queue
// full is dropped.
//
// Threading: every function may be called from any thread. Before `init`
// records are dropped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvz::desktop_log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kMain = "qvz_desktop";
inline constexpr std::string_view kSidecar = "qvz_desktop_lib::sidecar_manager";
inline constexpr std::string_view kTray = "qvz_desktop_lib::tray";
inline constexpr std::string_view kCommands = "qvz_desktop_lib::commands";

inline constexpr size_t kQueueCapacity = 128000;

using Field = std::pair<std::string, std::string>;

// Where lines go when the folder cannot be used.
enum class Fallback { Stdout, Stderr };

struct InitResult {
    std::filesystem::path folder;
    bool file_logging = false;  // false: the folder could not be created
};

// Creates `folder` (with parents) and starts the file writer. When the folder
// cannot be created, writes "[QVZ] 无法创建日志目录 {}: {}" to standard error
// and sends lines to `fallback` instead. Calling it again replaces the sink.
InitResult init(const std::filesystem::path& folder, Fallback fallback = Fallback::Stdout);

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});
inline void info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }
inline void debug(std::string_view target, std::string_view message) { log(Level::Debug, target, message); }

// Waits until every queued line is written and flushed.
void flush();

// One formatted line without its line feed.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields);
// "qvz-desktop.log.2026-12-14" for a time on that UTC day.
std::string file_name_for(std::chrono::system_clock::time_point when);

// Lines dropped because the queue was full (for tests and diagnostics).
size_t dropped_lines();

// A replaceable sink in front of this log, for modules whose lines their
// tests read: a line goes to the installed sink, else to this log. `L` is the
// module's own level enum (Debug, Info, Warn, Error). The sink is called under
// no lock of ours, so it must be thread-safe itself.
template <class L>
class Redirect {
public:
    using Sink = std::function<void(L, std::string_view target, std::string_view message)>;

    // An empty function restores this log.
    void set(Sink sink) {
        std::lock_guard lock(mu_);
        sink_ = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    }

    void write(L level, std::string_view target, std::string_view message) const {
        std::shared_ptr<const Sink> sink;
        {
            std::lock_guard lock(mu_);
            sink = sink_;
        }
        if (sink) {
            (*sink)(level, target, message);
            return;
        }
        Level to = Level::Info;
        switch (level) {
            case L::Debug: to = Level::Debug; break;
            case L::Info: to = Level::Info; break;
            case L::Warn: to = Level::Warn; break;
            case L::Error: to = Level::Error; break;
        }
        log(to, target, message);
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const Sink> sink_;
};

}  // namespace qvz::desktop_log
