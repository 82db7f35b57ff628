#include "commands/log.hpp"

#include <memory>
#include <mutex>

#include "desktop_log.hpp"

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
    desktop_log::Level l = desktop_log::Level::Info;
    switch (level) {
        case Level::Debug: l = desktop_log::Level::Debug; break;
        case Level::Info: l = desktop_log::Level::Info; break;
        case Level::Warn: l = desktop_log::Level::Warn; break;
        case Level::Error: l = desktop_log::Level::Error; break;
    }
    desktop_log::log(l, target, message);
}

}  // namespace qvz::desktop_commands::log
