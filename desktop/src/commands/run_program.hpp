#pragma once
// Runs a helper program (gsettings, xdg-open) from an argument vector,
// never through a shell, with standard input closed.
//
// Thread-safe; `run_capture` blocks for at most its time limit.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace qvz::desktop_commands::run_program {

struct Captured {
    int exit_code = -1;  // -1 when killed by a signal (also at the time limit)
    std::string out;     // standard output
};

// Runs `argv` (argv[0] is looked up in PATH), collects its standard output
// (standard error is dropped) and waits for it; a program still running at
// `limit` is killed. The error is the launch failure's text.
std::expected<Captured, std::string> run_capture(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit);

// Starts `argv` and returns at once; the child is reaped in the background.
std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

}  // namespace qvz::desktop_commands::run_program
