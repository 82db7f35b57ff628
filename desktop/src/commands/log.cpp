#include "commands/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace qvz::desktop_commands::log {
namespace {

std::mutex& sink_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<const Sink>& sink_slot() {
    static std::shared_ptr<const Sink> slot;
    return slot;
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    if (sink) {
        (*sink)(level, target, message);
        return;
    }
    if (level == Level::Debug) return;
    std::string line;
    line.append(level_name(level)).append(" ").append(target).append(": ").append(message).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qvz::desktop_commands::log
