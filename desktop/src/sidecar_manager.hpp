#pragma once
// The memory servers the desktop runs ("sidecars"): starting one and waiting
// until it answers (`spawn_and_wait`), the process table of the servers it
// started, stopping them, and the probes of a server's /health.
//
// Children are started by posix_spawn with an argument vector, in a session
// of their own so that they outlive the desktop; standard input and output
// are the null device and standard error is appended to "qvz-sidecar.log" in
// the log folder. A `Child` owns the process's pidfd; dropping it does not
// stop the process (a background thread reaps it when it ends).
//
// Trust rule: a server found on a port is used only when the port's
// listening socket belongs to our own user, and a port counts as a new
// child's only when the listening socket belongs to that child (/proc).
//
// Threading: the table is touched only under `AppStore`'s lock of the
// manager; `Child` is not shared between threads. Probes and
// `spawn_and_wait` block the calling thread (bounded by their limits) and may
// run on many threads at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace qvz::sidecar_manager {

inline constexpr uint16_t kDefaultPort = 3099;
inline constexpr std::string_view kSidecarLogName = "qvz-sidecar.log";

// ---------------------------------------------------------------- processes

struct ExitStatus {
    int code = 0;    // exit code when !signal
    int signal = 0;  // terminating signal, 0 when the process exited
    // "exit code 1" or "signal 9 (SIGKILL)".
    std::string text() const;
};

class Child {
public:
    Child() = default;
    Child(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Releases the handles; a process still running keeps running.
    ~Child();

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    bool valid() const { return pid_ > 0; }
    // Non-blocking exit check: nullopt while running.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Forced termination (SIGKILL). A process that has already ended counts
    // as success.
    std::expected<void, std::string> kill();
    // Waits for the end without a limit.
    std::expected<ExitStatus, std::string> wait();

private:
    void release();
    int pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;  // once reaped
};

// True unless the process is known to have exited (a failed check counts as
// running).
bool is_child_running(Child& child);

// ---------------------------------------------------------------- table

struct SidecarProcess {
    Child child;
    std::string src_path;
    std::optional<std::string> src_dir;
    std::optional<uint32_t> multi_window;
    std::optional<std::string> llm_api;
    std::optional<std::string> data_dir;
    uint16_t port = 0;
};

enum class SidecarStateKind { Stopped, Starting, Running, Error };
struct SidecarState {
    SidecarStateKind kind = SidecarStateKind::Stopped;
    std::string error;  // for Error
    json::Value to_json() const;
};

struct SidecarProjectStatus {
    std::string project_dir;
    SidecarState state;
    bool running = false;
    uint16_t port = 0;
    uint32_t pid = 0;
    json::Value to_json() const;
};
json::Value to_json(const std::vector<SidecarProjectStatus>& list);

class SidecarManager {
public:
    // Logs "Sidecar 二进制路径: {}".
    explicit SidecarManager(std::string exe_path);
    SidecarManager(const SidecarManager&) = delete;
    SidecarManager& operator=(const SidecarManager&) = delete;
    // Stops every server still in the table (`release_all_children`).
    ~SidecarManager();

    std::string exe_path;
    std::unordered_map<std::string, SidecarProcess> table;
    // Entries taken out for stopping by a command (drain or take). The
    // supervisor tells a user's stop from a crash by it.
    uint64_t user_removals = 0;
};

void insert_process_entry(SidecarManager& m, const std::string& key, Child child, uint16_t port,
                          std::optional<std::string> src_dir, std::optional<uint32_t> multi_window,
                          std::optional<std::string> llm_api, std::optional<std::string> data_dir);
std::optional<uint16_t> find_running_for_project(SidecarManager& m, const std::string& key);
std::vector<SidecarProjectStatus> list_project_sidecars(const SidecarManager& m);
// Empties the table for stopping; the servers are then stopped with
// `stop_and_reap`.
std::vector<std::pair<std::string, Child>> drain_process_table(SidecarManager& m);
// Takes one entry out for stopping.
std::optional<SidecarProcess> take_process_entry(SidecarManager& m, const std::string& key);
// Terminates a server taken out of the table and waits for it (5 s, then
// once more without a limit). Blocks the calling thread.
std::expected<void, std::string> stop_and_reap(const std::string& key, Child child);
void release_all_children(SidecarManager& m);

// ---------------------------------------------------------------- probes

struct SidecarHealth {
    uint16_t port = 0;
    std::string src_dir;
    std::string data_dir;
    int64_t uptime_seconds = 0;
};

// A health answer (status, body) read by the desktop's rules; nullopt unless
// the status is 2xx and the body is an object whose "service" is
// "kestrix-recall".
std::optional<SidecarHealth> parse_health(uint16_t port, long status, std::string_view body);
// The API token the desktop and the servers it starts share (QVZ_API_TOKEN,
// trimmed); nullopt outside token mode.
std::optional<std::string> api_token();
// GET http://127.0.0.1:{port}/health within `timeout` (never through a
// proxy); nullopt on any failure and when the listening socket does not
// belong to our user. In token mode the token goes with it, so that the
// answer names the server's project; it is sent only to a listener of our
// user.
std::optional<SidecarHealth> probe_health(uint16_t port,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// True when GET /health answers 2xx within `timeout` (body not read).
bool health_probe_task(uint16_t port, std::chrono::milliseconds timeout);
bool health_matches_project(const SidecarHealth& health, const std::optional<std::string>& src_dir,
                            const std::optional<std::string>& data_dir);
// Path comparison of the project match: "\" as "/", trailing "/" dropped,
// ASCII letters compared without case.
bool same_path(std::string_view a, std::string_view b);

// Ends a stuck old server by process id: only our own user's server program.
// True when the process is gone afterwards or was not a server of ours.
bool kill_process_by_pid(uint32_t pid);

// The listening TCP sockets on 127.0.0.1/::1/any address with this port.
struct Listener {
    uint32_t uid = 0;
    uint64_t inode = 0;
};
std::vector<Listener> listeners_on_port(uint16_t port);
// True when some listener on the port belongs to our user.
bool port_listener_is_ours(uint16_t port);
// True when some listener on the port is an open socket of process `pid`.
bool port_listener_owned_by(uint32_t pid, uint16_t port);

// The log folder: "logs" in the configuration folder.
std::optional<std::filesystem::path> logs_dir();

// The failure detail with the tail of qvz-sidecar.log: nullopt without a
// folder; otherwise the message and whether the log was empty.
std::optional<std::pair<std::string, bool>> append_sidecar_log_tail(const std::optional<std::filesystem::path>& dir,
                                                                   const std::string& base);
// The last `n` lines of `text`, newest first, joined by " | ".
std::string log_tail(std::string_view text, size_t n = 3);

// ---------------------------------------------------------------- start

struct StartProgress {
    std::string stage;
    uint8_t progress = 0;
    std::string message;
    json::Value to_json() const;
};
// Offers one update without waiting; the sink drops what it cannot take.
using ProgressSink = std::function<void(const StartProgress&)>;

struct SpawnRequest {
    std::optional<uint32_t> multi_window;
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> src_dir;
    std::optional<std::string> llm_api;
    ProgressSink progress;  // empty: no progress
    std::optional<std::string> data_dir;
    std::optional<uint16_t> port;
};

struct SidecarStartError {
    enum class Kind { SpawnFailed, HealthTimeout, Exited, Cancelled, PortInUse, Internal, AlreadyRunning };
    Kind kind = Kind::Internal;
    std::string message;               // SpawnFailed, Internal
    uint16_t port = 0;                 // HealthTimeout, PortInUse
    uint32_t attempts = 0;             // HealthTimeout
    bool log_empty = false;            // Exited
    uint32_t pid = 0;                  // Exited, AlreadyRunning (0: no listed holder is alive)
    std::string detail;                // Exited
    std::string src_dir;               // PortInUse
    std::optional<uint16_t> found_port;  // AlreadyRunning

    // The log text.
    std::string display() const;
};
// The user text.
std::string start_error_message(const SidecarStartError& e);

struct Started {
    Child child;
    uint16_t port = 0;
};

// Tunables of the waits, shortened only by tests.
struct SpawnTimings {
    std::chrono::milliseconds early_exit_window{1500};
    std::chrono::milliseconds attempt_pause{500};
    std::chrono::milliseconds budget{90000};
    uint32_t attempts = 60;
    // How long the refusal check waits for a server already on the port.
    std::chrono::milliseconds port_probe{200};
};

std::expected<Started, SidecarStartError> spawn_and_wait(const std::string& exe_path, const std::string& key,
                                                         SpawnRequest request, const SpawnTimings& timings = {});

// Starts the server program with its arguments: posix_spawn, own session,
// stdin/stdout on /dev/null, stderr appended to `stderr_log` when given,
// working folder `cwd` when given, `extra_env` added to the inherited
// environment. Exposed for tests.
std::expected<Child, std::string> spawn_child(const std::string& exe, const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd,
                                              const std::optional<std::filesystem::path>& stderr_log,
                                              const std::vector<std::pair<std::string, std::string>>& extra_env);

}  // namespace qvz::sidecar_manager
