/*
 * Sends agent log lines to one process-wide redirect, built on first use so that a static
 * initializer elsewhere can set a sink early.
 */
#include "agents/agent_log.hpp"

#include "desktop_log.hpp"

namespace qvz::agent_log {

namespace {

desktop_log::Redirect<Level>& redirect() {
    static desktop_log::Redirect<Level> r;
    return r;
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

void set_sink(Sink sink) { redirect().set(std::move(sink)); }

void write(Level level, std::string_view message, std::string_view target) {
    // Target and message trade places here, both being string views.
    redirect().write(level, target, message);
}

}  // namespace qvz::agent_log
