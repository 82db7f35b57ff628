/*
 * Prints the no-icon notice with the dashboard address to standard error; no thread is started.
 */
#include "app/tray.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace qvz::tray {

void spawn_tray_thread(const std::string& dashboard_url) {
    std::string line = fmt::format(fmt::runtime(kNoTrayNotice), dashboard_url);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qvz::tray
