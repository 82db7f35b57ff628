#include "agents/agent_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace qvz::agent_log {

namespace {

std::mutex& sink_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<const Sink>& sink_slot() {
    static std::shared_ptr<const Sink> slot;
    return slot;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "INFO";
}

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view message, std::string_view target) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    if (sink) {
        (*sink)(level, target, message);
        return;
    }
    // Debug lines stay out of the console; one write per line so that lines
    // of several threads do not interleave.
    if (level == Level::Debug) return;
    std::string line = fmt::format("{} {}: {}\n", level_name(level), target, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qvz::agent_log
