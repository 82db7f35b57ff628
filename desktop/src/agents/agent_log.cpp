#include "agents/agent_log.hpp"

#include <memory>
#include <mutex>

#include "desktop_log.hpp"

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
    desktop_log::Level to = desktop_log::Level::Info;
    switch (level) {
        case Level::Error: to = desktop_log::Level::Error; break;
        case Level::Warn: to = desktop_log::Level::Warn; break;
        case Level::Info: to = desktop_log::Level::Info; break;
        case Level::Debug: to = desktop_log::Level::Debug; break;
    }
    desktop_log::log(to, target, message);
}

}  // namespace qvz::agent_log
