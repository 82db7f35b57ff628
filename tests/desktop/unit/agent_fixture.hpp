/*
 * Gives each test its own environment, scan sources and log, in an order that matters. The
 * constructor redirects the variables before SetUp runs; SetUp then drops cached scans, points the
 * scanner at folders under the temporary root and installs the log sink. TearDown takes the
 * process-wide hooks away again, since they would outlive the fixture object.
 */
#pragma once
// A fake user for the agent tests: HOME, the XDG folders and the scan
// cache's folders all point into one temporary folder, the scan cache is
// empty at the start and the end, and the agent modules' log lines are
// collected.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_log.hpp"
#include "agents/scan_cache.hpp"
#include "test_support.hpp"

namespace qvz::test {

// Owns its text, because the sink receives views that need not stay valid after the call.
struct LogLine {
    agent_log::Level level;
    std::string target;
    std::string message;
};

class AgentTest : public testing::Test {
protected:
    // An empty optional unsets the variable, so values from the developer's real session cannot
    // steer a test.
    AgentTest()
        : home_env_("HOME", tmp_.path().string() + "/home"),
          userprofile_env_("USERPROFILE", std::nullopt),
          appdata_env_("APPDATA", std::nullopt),
          xdg_config_env_("XDG_CONFIG_HOME", std::nullopt),
          xdg_data_env_("XDG_DATA_HOME", std::nullopt) {}

    void SetUp() override {
        std::filesystem::create_directories(home());
        scan_cache::invalidate_scan_cache();
        scan_cache::ScanSources s;
        s.program_roots = {tmp_.path() / "programs"};
        s.shortcut_folders = {home() / "Desktop", home() / ".local/share/applications", tmp_.path() / "shared-apps"};
        s.path_dirs = {tmp_.path() / "path-bin"};
        scan_cache::set_sources_for_tests(s);
        // The sink captures this, so TearDown must remove it before the fixture is destroyed.
        agent_log::set_sink([this](agent_log::Level l, std::string_view target, std::string_view m) {
            std::lock_guard lock(log_mutex_);
            log_.push_back({l, std::string(target), std::string(m)});
        });
    }
    void TearDown() override {
        agent_log::set_sink({});
        scan_cache::set_sources_for_tests(std::nullopt);
        // SetUp installs no clock, but a test may have done so.
        scan_cache::set_clock_for_tests({});
        scan_cache::invalidate_scan_cache();
    }

    std::filesystem::path home() const { return tmp_.path() / "home"; }
    const std::filesystem::path& root() const { return tmp_.path(); }

    // A shortcut entry in the user's application folder.
    void add_shortcut(const std::string& file, const std::string& content) {
        write_file(home() / ".local/share/applications" / file, content);
    }
    void add_program(const std::filesystem::path& relative, unsigned mode = 0755) {
        std::filesystem::path p = tmp_.path() / "programs" / relative;
        write_file(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), mode);
    }

    // Returns a copy made under the lock, so callers can walk the lines while other threads may
    // still be logging.
    std::vector<LogLine> log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    bool logged(agent_log::Level level, const std::string& message) {
        for (const LogLine& l : log())
            if (l.level == level && l.message == message) return true;
        return false;
    }
    bool logged_containing(const std::string& part) {
        for (const LogLine& l : log())
            if (l.message.find(part) != std::string::npos) return true;
        return false;
    }

private:
    // Must stay the first member: home_env_ is built from its path, and members are initialised in
    // declaration order.
    TempDir tmp_;
    ScopedEnv home_env_;
    ScopedEnv userprofile_env_;
    ScopedEnv appdata_env_;
    ScopedEnv xdg_config_env_;
    ScopedEnv xdg_data_env_;
    std::mutex log_mutex_;
    std::vector<LogLine> log_;
};

}  // namespace qvz::test
