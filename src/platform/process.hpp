#pragma once
// Process queries through /proc and signals. Every function is thread-safe.
// Pid 0 and pids above INT32_MAX never reach kill(): they would address a
// process group or wrap to a negative pid.
#include <cstdint>
#include <optional>
#include <string>

namespace qvz::platform {

uint32_t current_pid();

enum class Liveness { Alive, Dead, Unknown };
// kill(pid, 0): running (or not ours to signal) is Alive, no such process is
// Dead, anything else is Unknown. A zombie counts as Dead. pid 0 is Dead.
Liveness process_liveness(uint32_t pid);

// /proc/<pid>/comm without the line break.
std::optional<std::string> process_comm(uint32_t pid);
// /proc/<pid>/cmdline with the NULs between arguments turned into spaces.
std::optional<std::string> process_cmdline(uint32_t pid);
// Base name of /proc/<pid>/exe, when readable (the kernel's " (deleted)"
// mark of a replaced program is dropped).
std::optional<std::string> process_exe_name(uint32_t pid);

// The running program's file name (/proc/self/exe) without its extension,
// as it stands (callers compare it in their own case rules).
std::optional<std::string> own_image_name();

}  // namespace qvz::platform
