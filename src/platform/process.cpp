#include "platform/process.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvz::platform {

namespace fs = std::filesystem;

namespace {

// Pids the kernel can hand out; 0 and values beyond int32 would make kill()
// address a process group or wrap to a negative pid.
bool is_valid_pid(uint32_t pid) {
    return pid != 0 && pid <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

std::string proc_path(uint32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::optional<std::string> read_whole(const std::string& path) {
    auto data = read_file(path);
    if (!data) return std::nullopt;
    return std::move(*data);
}

// The state letter of /proc/<pid>/stat. The command name in parentheses may
// itself hold ')' and blanks, so the state follows the last ')'.
std::optional<char> proc_state(uint32_t pid) {
    auto stat = read_whole(proc_path(pid, "stat"));
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
}

// The kernel marks an executable that was replaced or removed after start.
std::string without_deleted_mark(std::string name) {
    constexpr std::string_view kMark = " (deleted)";
    if (name.size() > kMark.size() && name.ends_with(kMark)) name.resize(name.size() - kMark.size());
    return name;
}

}  // namespace

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

Liveness process_liveness(uint32_t pid) {
    if (!is_valid_pid(pid)) return Liveness::Dead;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        if (errno == ESRCH) return Liveness::Dead;
        if (errno != EPERM) return Liveness::Unknown;
    }
    // A zombie still answers kill() but will never run again.
    if (auto state = proc_state(pid); state && *state == 'Z') return Liveness::Dead;
    return Liveness::Alive;
}

std::optional<std::string> process_comm(uint32_t pid) {
    if (!is_valid_pid(pid)) return std::nullopt;
    auto comm = read_whole(proc_path(pid, "comm"));
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

std::optional<std::string> process_cmdline(uint32_t pid) {
    if (!is_valid_pid(pid)) return std::nullopt;
    auto cmdline = read_whole(proc_path(pid, "cmdline"));
    if (!cmdline) return std::nullopt;
    // Every argument ends with a NUL; only those between arguments become
    // spaces.
    if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
    for (char& c : *cmdline) {
        if (c == '\0') c = ' ';
    }
    return cmdline;
}

std::optional<std::string> process_exe_name(uint32_t pid) {
    if (!is_valid_pid(pid)) return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc_path(pid, "exe"), ec);
    if (ec) return std::nullopt;
    return without_deleted_mark(exe.filename().string());
}

std::optional<std::string> own_image_name() {
    auto exe = current_exe();
    if (!exe) return std::nullopt;
    fs::path name(without_deleted_mark(exe->filename().string()));
    return name.stem().string();
}

}  // namespace qvz::platform
