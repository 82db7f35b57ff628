/*
 * Passes the commands' log lines to one shared redirect, built on first use, which also receives
 * the sink given to `set_sink`.
 */
#include "commands/log.hpp"

#include "desktop_log.hpp"

namespace qvz::desktop_commands::log {
namespace {

desktop_log::Redirect<Level>& redirect() {
    static desktop_log::Redirect<Level> r;
    return r;
}

}  // namespace

void set_sink(Sink sink) { redirect().set(std::move(sink)); }

void write(Level level, std::string_view target, std::string_view message) {
    redirect().write(level, target, message);
}

}  // namespace qvz::desktop_commands::log
