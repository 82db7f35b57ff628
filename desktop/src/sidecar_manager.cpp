/*
 * Starts local server processes, follows them until they answer health requests, and keeps, stops
 * and reaps them. A start goes through `spawn_and_wait`: it refuses a port where a server already
 * answers, spawns the program, watches for an early exit, then probes a window of ports until one
 * served by the new process is healthy. The resulting `Child` moves to the caller, who can store
 * it with `insert_process_entry`; the drain and take functions move it out again for
 * `stop_and_reap`. No function here locks the manager, so callers must serialise access to its
 * table.
 */
#include "sidecar_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/env.hpp"
#include "base/text.hpp"
#include "desktop_log.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "store/process_guard.hpp"
#include "store/project_id.hpp"

extern char** environ;

namespace qvz::sidecar_manager {
namespace {

using namespace std::chrono_literals;
namespace dlog = desktop_log;
constexpr std::string_view T = dlog::kSidecar;
// A server refused the data folder, yet none of the ids in its lock file is
// a live server any more: the dead ids were dropped, so a new start can
// take the folder.
constexpr std::string_view kNoLiveHolder = "锁文件中登记的 QVZ 实例均已不在运行，已清理残留记录，请重新启动。";

// Takes the error number as an argument because some callers save errno before a `close` that
// could overwrite it, and posix_spawn returns its error instead of setting errno. Error 2 reads
// "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Answers -1 with errno set on failure. A pidfd keeps referring to one process even after its
// numeric id has been given to another.
int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A death by signal is folded into a shell-style code: signal 9 gives code 137. Callers that give
// an exit code a meaning, such as 2 for a held lock, therefore also test that `signal` is 0.
ExitStatus from_wait_status(int st) {
    ExitStatus s;
    if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
        s.code = 128 + s.signal;
    } else {
        s.code = WEXITSTATUS(st);
    }
    return s;
}

// A child dropped while still running is reaped by a thread of its own when
// it ends, so that no zombie stays behind.
void reap_in_background(int pid) {
    // The thread gets only the number, as the `Child` is going away. It is detached and blocks for
    // as long as the process lives; nothing is killed here.
    std::thread([pid] {
        int st = 0;
        // A signal handler can interrupt the wait; without the retry the thread would end early
        // and leave the zombie it exists to collect.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string trim_copy(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
    // The cast matters: `tolower` is undefined for negative values, which a plain char holding a
    // UTF-8 byte can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Performs one GET of `/health` on 127.0.0.1. The token is attached only when the caller passes
// one, so whoever passes it must first have settled who listens on the port.
http_client::HttpResult loopback_get(uint16_t port, std::chrono::milliseconds timeout, bool read_body,
                                     std::chrono::milliseconds connect_timeout = 0ms,
                                     const std::optional<std::string>& token = std::nullopt) {
    http_client::Request req;
    req.method = "GET";
    req.url = fmt::format("http://127.0.0.1:{}/health", port);
    if (token) req.headers.push_back("Authorization: Bearer " + *token);
    req.timeout = timeout;
    req.read_body = read_body;
    // A proxy configured for the user must not receive a request meant for this machine, where it
    // would also fail to reach the server.
    req.no_proxy = true;
    req.connect_timeout = connect_timeout;
    return http_client::perform(req);
}

}  // namespace

// ---------------------------------------------------------------- Child

std::string ExitStatus::text() const {
    if (signal != 0) {
        // Null for a number without a known abbreviation, hence the "?" below.
        const char* abbrev = sigabbrev_np(signal);
        return fmt::format("signal: {} (SIG{})", signal, abbrev ? abbrev : "?");
    }
    return fmt::format("exit code: {}", code);
}

// The source loses its pid and pidfd, so its destructor neither reaps nor closes what now belongs
// to this object. Its copied status may stay behind without harm, as `release` acts on the two
// ids.
Child::Child(Child&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), status_(o.status_) {
    o.pid_ = -1;
    o.pidfd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far is let go first: its pidfd is closed and, if it still runs, a
        // background thread will reap it. It is not killed by the assignment.
        release();
        pid_ = o.pid_;
        pidfd_ = o.pidfd_;
        status_ = o.status_;
        o.pid_ = -1;
        o.pidfd_ = -1;
    }
    return *this;
}

Child::~Child() { release(); }

// Gives up the process without stopping it. A stored status means the pid was already reaped and
// may belong to someone else by now, so no wait is started for it. Both ids become -1, which makes
// a second call do nothing.
void Child::release() {
    if (pid_ > 0 && !status_) reap_in_background(pid_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
}

// Three outcomes: an error when the wait itself fails, an empty optional while the process runs,
// and the status once it has ended. The first successful reap is stored, because the kernel hands
// out a status once and a further waitpid would fail.
std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(std::string("no process"));
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = from_wait_status(st);
    return status_;
}

// Sends SIGKILL and returns without waiting; the process must still be reaped by `try_wait`,
// `wait` or the destructor. A process that is already gone counts as success.
std::expected<void, std::string> Child::kill() {
    // Once reaped, the pid is free for reuse, so signalling it could hit an unrelated process.
    if (status_) return {};
    if (pidfd_ >= 0) {
        if (pidfd_send_signal(pidfd_, SIGKILL) == 0 || errno == ESRCH) return {};
        return std::unexpected(os_error(errno));
    }
    if (pid_ <= 0) return {};
    // Used when no pidfd could be opened. The number is still ours at this point: an unreaped
    // child keeps its pid, even as a zombie.
    if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
    return std::unexpected(os_error(errno));
}

// Blocks with no time limit, so callers kill the process first. After a successful `try_wait` it
// returns the stored status at once.
std::expected<ExitStatus, std::string> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(std::string("no process"));
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error(errno));
    status_ = from_wait_status(st);
    return *status_;
}

bool is_child_running(Child& child) {
    auto r = child.try_wait();
    // A failed wait counts as running, so that a table entry is dropped only on a proven exit.
    return !r || !r->has_value();
}

// ---------------------------------------------------------------- table

json::Value SidecarState::to_json() const {
    // The three plain states become strings, while an error becomes an object, for example
    // {"Error": "text"}. Readers of this value must accept both shapes.
    switch (kind) {
        case SidecarStateKind::Stopped:
            return "Stopped";
        case SidecarStateKind::Starting:
            return "Starting";
        case SidecarStateKind::Running:
            return "Running";
        case SidecarStateKind::Error: {
            json::Value v = json::Value::object();
            v.append("Error", error);
            return v;
        }
    }
    return nullptr;
}

json::Value SidecarProjectStatus::to_json() const {
    json::Value v = json::Value::object();
    v.append("project_dir", project_dir);
    v.append("state", state.to_json());
    v.append("running", running);
    v.append("port", static_cast<unsigned>(port));
    v.append("pid", static_cast<unsigned>(pid));
    return v;
}

json::Value to_json(const std::vector<SidecarProjectStatus>& list) {
    json::Value arr = json::Value::array();
    for (const auto& s : list) arr.push_back(s.to_json());
    return arr;
}

SidecarManager::SidecarManager(std::string path) : exe_path(std::move(path)) {
    dlog::info(T, fmt::format("Sidecar 二进制路径: {}", exe_path));
}

// Servers still in the table are killed here, and destruction can take up to about 3 seconds for
// each one that does not end. To keep a server alive, its entry has to be taken out first.
SidecarManager::~SidecarManager() { release_all_children(*this); }

// Takes ownership of the child and files it under `key`. An entry already there is replaced, and
// its process is not killed by that, so stop the old one beforehand.
void insert_process_entry(SidecarManager& m, const std::string& key, Child child, uint16_t port,
                          std::optional<std::string> src_dir, std::optional<uint32_t> multi_window,
                          std::optional<std::string> llm_api, std::optional<std::string> data_dir) {
    SidecarProcess p;
    p.child = std::move(child);
    // Read before `src_dir` is moved from on the next line. A server without a source folder shows
    // its table key instead.
    p.src_path = src_dir ? *src_dir : key;
    p.src_dir = std::move(src_dir);
    p.multi_window = multi_window;
    p.llm_api = std::move(llm_api);
    p.data_dir = std::move(data_dir);
    p.port = port;
    m.table.insert_or_assign(key, std::move(p));
}

// Answers the port of a live server, or nullopt when a new one has to be started. An entry whose
// process has ended is erased on the way; this does not touch `user_removals`, which
// `drain_process_table` and `take_process_entry` advance.
std::optional<uint16_t> find_running_for_project(SidecarManager& m, const std::string& key) {
    auto it = m.table.find(key);
    if (it == m.table.end()) return std::nullopt;
    if (is_child_running(it->second.child)) {
        dlog::info(T, fmt::format("项目 {} 的 sidecar 已在运行 (PID={}, port={})", key, it->second.child.pid(),
                                  it->second.port));
        return it->second.port;
    }
    dlog::warn(T, fmt::format("项目 {} 的 sidecar 已退出，重新启动", key));
    m.table.erase(it);
    return std::nullopt;
}

// Reads the table as it stands and does not poll the children, which is why it can take a const
// manager. A server that has ended stays listed as running until its entry is removed.
std::vector<SidecarProjectStatus> list_project_sidecars(const SidecarManager& m) {
    std::vector<SidecarProjectStatus> out;
    out.reserve(m.table.size());
    for (const auto& [key, p] : m.table)
        out.push_back({key, SidecarState{SidecarStateKind::Running, {}}, true, p.port, p.child.pid()});
    return out;
}

// Empties the table and hands every child to the caller, still running. Killing them can then take
// place without holding up other users of the table.
std::vector<std::pair<std::string, Child>> drain_process_table(SidecarManager& m) {
    std::vector<std::pair<std::string, Child>> out;
    for (auto& [key, p] : m.table) out.emplace_back(key, std::move(p.child));
    // Counts once for the whole drain, whatever the number of entries, and not at all for an empty
    // table. Comparing the counter before and after a long step shows whether entries were removed
    // on purpose meanwhile.
    if (!m.table.empty()) ++m.user_removals;
    m.table.clear();
    return out;
}

// Removes one entry and gives it to the caller with its child still running and its start options
// intact. An unknown key answers nullopt and leaves the counter unchanged.
std::optional<SidecarProcess> take_process_entry(SidecarManager& m, const std::string& key) {
    auto it = m.table.find(key);
    if (it == m.table.end()) return std::nullopt;
    SidecarProcess p = std::move(it->second);
    m.table.erase(it);
    ++m.user_removals;
    return p;
}

// Owns the child for the duration of the call. It kills, polls every 50 ms for 5 seconds, then
// kills again and blocks until the process is reaped. A slow end is still a success; only a
// failing wait gives an error.
std::expected<void, std::string> stop_and_reap(const std::string& key, Child child) {
    const uint32_t pid = child.pid();
    (void)child.kill();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto r = child.try_wait();
        if (!r) return std::unexpected(fmt::format("等待 sidecar 退出失败: {}", r.error()));
        if (r->has_value()) {
            dlog::info(T, fmt::format("Sidecar 已停止: 项目={}, PID={}: {}", key, pid, (*r)->text()));
            return {};
        }
        if (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        (void)child.kill();
        dlog::error(T, fmt::format("等待 sidecar 退出超时: 项目={}, PID={}; 继续等待回收子进程", key, pid));
        auto w = child.wait();
        if (!w) return std::unexpected(fmt::format("等待 sidecar 退出失败: {}", w.error()));
        // Reaped after all: the server is stopped, which is what the caller
        // asked for; the delay is only worth a warning.
        dlog::warn(T, fmt::format("Sidecar 超时后已强制回收: 项目={}, PID={}: {}", key, pid, w->text()));
        return {};
    }
}

// Handles the children one after another, each with its own 3 second limit, so three stuck
// processes can take about 9 seconds. A failed or overdue wait is logged and the loop goes on to
// the next child.
void release_all_children(SidecarManager& m) {
    for (auto& [key, p] : m.table) {
        const uint32_t pid = p.child.pid();
        dlog::info(T, fmt::format("SidecarManager 释放，kill 子进程 project={}, PID={}", key, pid));
        (void)p.child.kill();
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            auto r = p.child.try_wait();
            if (!r) {
                dlog::warn(T, fmt::format("等待子进程 PID={} 退出失败: {}", pid, r.error()));
                break;
            }
            if (r->has_value()) {
                dlog::debug(T, fmt::format("子进程 PID={} 已退出，僵尸进程已回收", pid));
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                dlog::warn(T, fmt::format("等待子进程 PID={} 退出超时（3秒），可能残留僵尸进程", pid));
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    // Destroys the `Child` objects; one that timed out above passes to a background reaper through
    // `Child::release`.
    m.table.clear();
}

// ---------------------------------------------------------------- probes

std::optional<SidecarHealth> parse_health(uint16_t port, long status, std::string_view body) {
    if (status < 200 || status > 299) return std::nullopt;
    auto v = json::parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    const json::Value* service = v->find("service");
    if (!service || !service->is_string() || service->get_string() != "kestrix-recall") return std::nullopt;
    SidecarHealth h;
    h.port = port;
    if (const auto* s = v->find("src_dir"); s && s->is_string()) h.src_dir = s->get_string();
    if (const auto* s = v->find("data_dir"); s && s->is_string()) h.data_dir = s->get_string();
    if (const auto* s = v->find("uptime_seconds"); s && s->is_integer())
        if (auto i = s->as_i64()) h.uptime_seconds = *i;
    return h;
}

// A variable that is unset, empty or only white space means no token. The value is trimmed because
// a stray newline would otherwise end up inside the request header.
std::optional<std::string> api_token() {
    const std::optional<std::string> token = env::get("QVZ_API_TOKEN");
    const std::string_view trimmed = token ? text::trim(*token) : std::string_view();
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<SidecarHealth> probe_health(uint16_t port, std::chrono::milliseconds timeout) {
    // Another user's program on a loopback port must never be taken for
    // our server (agents would be pointed at it), nor be handed the token.
    const std::optional<std::string> token = api_token();
    // With a token the owner of the port is checked before the request, since the header would
    // already have given the token away afterwards.
    if (token && !port_listener_is_ours(port)) return std::nullopt;
    auto r = loopback_get(port, timeout, true, 0ms, token);
    if (!r) return std::nullopt;
    auto h = parse_health(port, r->status, r->body);
    // Without a token nothing secret is sent, so the /proc lookup can wait until a valid answer
    // makes it worthwhile.
    if (h && !token && !port_listener_is_ours(port)) return std::nullopt;
    return h;
}

// Looks at the status alone, with no token and no body, so a true result does not say whose server
// answered. `probe_window` settles that afterwards through `port_listener_owned_by`.
bool health_probe_task(uint16_t port, std::chrono::milliseconds timeout) {
    auto r = loopback_get(port, timeout, false, 800ms);
    return r && r->status >= 200 && r->status <= 299;
}

// Compares text only: separators are unified, trailing ones dropped and ASCII letters folded, so
// `C:\Work\` equals `c:/work`. Links and `..` are not resolved, and letters outside ASCII must
// match exactly.
bool same_path(std::string_view a, std::string_view b) {
    auto norm = [](std::string_view s) {
        std::string out(s);
        std::replace(out.begin(), out.end(), '\\', '/');
        while (!out.empty() && out.back() == '/') out.pop_back();
        return out;
    };
    std::string x = norm(a), y = norm(b);
    // Folding case never changes the length, so unequal lengths already decide the answer and the
    // loop can index both strings.
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        char c = x[i], d = y[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
        if (c != d) return false;
    }
    return true;
}

// An expectation that is not set matches anything, while one that is set needs a non-empty, equal
// report. With `src_dir` given and `data_dir` nullopt, only the source folder is compared.
bool health_matches_project(const SidecarHealth& health, const std::optional<std::string>& src_dir,
                            const std::optional<std::string>& data_dir) {
    auto part = [](const std::string& reported, const std::optional<std::string>& expected) {
        if (!expected) return true;
        return !reported.empty() && same_path(*expected, reported);
    };
    return part(health.src_dir, src_dir) && part(health.data_dir, data_dir);
}

namespace {

// Reads the real user id, the first number on the `Uid:` line. Nullopt means that the status file
// could not be read or has no such line, which `kill_process_by_pid` takes as the process being
// gone.
std::optional<uint32_t> process_uid(uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ss(line.substr(4));
            uint32_t real = 0;
            if (ss >> real) return real;
        }
    }
    return std::nullopt;
}

// Searches both the kernel's process name and the executable's name, ignoring case, for one of the
// known names. A substring is enough, so a suffix or prefix around the name does no harm; a name
// that cannot be read is skipped.
bool is_server_image(uint32_t pid) {
    static constexpr std::string_view kNames[] = {"qvz-sidecar", "qvz_sidecar", "quillstack"};
    for (const auto& name : {platform::process_comm(pid), platform::process_exe_name(pid)}) {
        if (!name) continue;
        std::string l = lower(*name);
        for (auto n : kNames)
            if (l.find(n) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// True means that no server of ours needs killing under this pid any more: it was killed, had
// already gone, or the pid now belongs to another program. False is left for a failed pidfd_open
// or a refused signal. The final wait of up to 3 seconds does not influence the answer.
bool kill_process_by_pid(uint32_t pid) {
    // Ids outside the range of a positive int cannot name a process, and the cast further down
    // would turn the large ones negative.
    if (pid == 0 || pid > 0x7fffffffu) {
        dlog::warn(T, fmt::format("旧 sidecar 进程 (PID={}) 已不存在，无需终止（竞态条件已处理）", pid));
        return true;
    }
    // The pidfd pins the process: whatever the checks below find is about
    // the process the signal reaches, even if the pid is reused meanwhile.
    int fd = pidfd_open(static_cast<int>(pid));
    if (fd < 0) {
        if (errno == ESRCH) {
            dlog::warn(T, fmt::format("旧 sidecar 进程 (PID={}) 已不存在，无需终止（竞态条件已处理）", pid));
            return true;
        }
        dlog::warn(T, fmt::format("执行终止操作失败 (PID={}): {}", pid, os_error(errno)));
        return false;
    }
    // Must come after the pidfd is open, otherwise the pid could change hands between the check
    // and the signal.
    const auto uid = process_uid(pid);
    if (!uid) {
        ::close(fd);
        dlog::warn(T, fmt::format("旧 sidecar 进程 (PID={}) 已不存在，无需终止（竞态条件已处理）", pid));
        return true;
    }
    // Both tests must pass before anything is killed: the same user and a known program name.
    // Failing either one is reported as success because the old server cannot be running under
    // this pid.
    if (*uid != ::getuid() || !is_server_image(pid)) {
        ::close(fd);
        dlog::warn(T, fmt::format("PID={} 已被其他进程重用（进程名不匹配 sidecar），跳过终止", pid));
        dlog::warn(T, fmt::format("PID={} 已被其他进程重用，旧 sidecar 已死，视为终止成功", pid));
        return true;
    }
    if (pidfd_send_signal(fd, SIGKILL) != 0 && errno != ESRCH) {
        // Saved first, because `close` may change errno.
        const int err = errno;
        ::close(fd);
        dlog::warn(T, fmt::format("终止旧 sidecar 进程 (PID={}) 失败: {}", pid, os_error(err)));
        return false;
    }
    // A pidfd turns readable when its process has ended.
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 3000);
    ::close(fd);
    dlog::warn(T, fmt::format("已强制终止旧 sidecar 进程 (PID={})", pid));
    return true;
}

// Reads the kernel's IPv4 and IPv6 socket tables and returns the owner and inode of each listening
// socket on the port. A table that cannot be opened adds nothing, so an empty result means that no
// listener was found.
std::vector<Listener> listeners_on_port(uint16_t port) {
    std::vector<Listener> out;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream ss(line);
            std::string sl, local, remote, st, queues, timer, retr;
            uint32_t uid = 0;
            std::string timeout;
            uint64_t inode = 0;
            if (!(ss >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
            if (st != "0A") continue;  // LISTEN
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The address is written as hexadecimal `address:port`, so `0100007F:1F90` is port
            // 8080 on 127.0.0.1.
            unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (p != port) continue;
            out.push_back({uid, inode});
        }
    }
    return out;
}

// True as soon as one listener on the port belongs to the current user; false when there is none
// at all.
bool port_listener_is_ours(uint16_t port) {
    const uint32_t me = ::getuid();
    for (const auto& l : listeners_on_port(port))
        if (l.uid == me) return true;
    return false;
}

// Links a port to a process by inode: a descriptor that is a socket reads as `socket:[12345]`, and
// the number is compared with the listeners' inodes. False also when the process's descriptor
// folder cannot be opened, for instance after it has ended.
bool port_listener_owned_by(uint32_t pid, uint16_t port) {
    auto ls = listeners_on_port(port);
    if (ls.empty()) return false;
    const std::string dir = fmt::format("/proc/{}/fd", pid);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[64];
        const std::string link = dir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string_view target(buf, static_cast<size_t>(n));
        if (!target.starts_with("socket:[")) continue;
        // Skips the 8 characters of `socket:[`. The link text has no terminating zero, but the
        // number parser stops at the closing bracket.
        uint64_t inode = std::strtoull(buf + 8, nullptr, 10);
        for (const auto& l : ls)
            if (l.inode == inode) found = true;
        if (found) break;
    }
    ::closedir(d);
    return found;
}

std::optional<std::filesystem::path> logs_dir() { return platform::config_dir() / "logs"; }

// Puts the newest line first: "a\nb\nc" with `n` 2 gives "c | b". A final newline adds no empty
// line, and a text shorter than `n` lines is returned whole.
std::string log_tail(std::string_view text, size_t n) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < n && i < lines.size(); ++i) {
        if (i) out += " | ";
        out += lines[lines.size() - 1 - i];
    }
    return out;
}

namespace {

// The end of the log: the file is shared by every server and only grows, so
// only its last part is read.
std::string read_log_end(const std::filesystem::path& file) {
    constexpr std::streamoff kMax = 64 * 1024;
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    // A log of 100 KiB is read from offset 36 KiB; one of up to 64 KiB is read from its start.
    const std::streamoff from = size > kMax ? size - kMax : 0;
    in.seekg(from);
    std::string data(static_cast<size_t>(size - from), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Other processes may change the file between measuring and reading, so the buffer is cut to
    // what really arrived.
    data.resize(static_cast<size_t>(in.gcount()));
    if (from > 0) {
        // Start at a whole line.
        size_t nl = data.find('\n');
        // The cut can fall inside a line or a multi-byte character, so everything up to the first
        // newline goes. If the part holds no newline at all, it is kept rather than losing the
        // whole text.
        data.erase(0, nl == std::string::npos ? 0 : nl + 1);
    }
    return text::to_utf8_lossy(data);
}

}  // namespace

std::optional<std::pair<std::string, bool>> append_sidecar_log_tail(const std::optional<std::filesystem::path>& dir,
                                                                   const std::string& base) {
    // Nullopt without a log folder. Otherwise the text is `base` with the log's end attached, and
    // the flag is true when the log is blank or unreadable; the flag becomes `log_empty` and
    // selects the advice about missing libraries in `start_error_message`.
    if (!dir) return std::nullopt;
    const std::string text = read_log_end(*dir / kSidecarLogName);
    const std::string shown = dir->string();
    if (trim_copy(text).empty())
        return std::pair{fmt::format("{}，日志为空（{}/{}），疑似运行时依赖缺失", base, shown, kSidecarLogName), true};
    return std::pair{fmt::format("{}，日志末尾: {}（完整日志: {}/{}）", base, log_tail(text), shown, kSidecarLogName),
                     false};
}

// ---------------------------------------------------------------- start

json::Value StartProgress::to_json() const {
    json::Value v = json::Value::object();
    v.append("stage", stage);
    v.append("progress", static_cast<unsigned>(progress));
    v.append("message", message);
    return v;
}

// The short form, used for the log lines of a failed start. In the `AlreadyRunning` case a found
// port takes precedence, and pid 0 stands for no live holder.
std::string SidecarStartError::display() const {
    switch (kind) {
        case Kind::SpawnFailed:
            return fmt::format("启动 sidecar 失败: {}", message);
        case Kind::HealthTimeout:
            return fmt::format("健康检查超时（端口 {}, 尝试 {} 次）", port, attempts);
        case Kind::Exited:
            return fmt::format("Sidecar 进程 PID={} 启动后意外退出{}", pid, detail);
        case Kind::Cancelled:
            return "用户取消启动";
        case Kind::PortInUse:
            return fmt::format("端口 {} 已有 sidecar 运行（src_dir: {}），请先停止现有实例或复用该端口", port, src_dir);
        case Kind::Internal:
            return fmt::format("创建 HTTP 客户端失败: {}", message);
        case Kind::AlreadyRunning:
            if (found_port)
                return fmt::format("已有 QVZ 实例在运行（PID={}，端口 {}），已自动复用现有实例", pid, *found_port);
            if (pid == 0) return std::string(kNoLiveHolder);
            return fmt::format("已有 QVZ 实例在运行（PID={}），请复用现有实例或先停止后再启动", pid);
    }
    return {};
}

std::string start_error_message(const SidecarStartError& e) {
    using K = SidecarStartError::Kind;
    // The longer form, with advice for the reader. For `AlreadyRunning` the text starts with
    // `[E008:port=N]` when a server was found on port N and with `[E008:noport]` otherwise, so
    // keep these prefixes when rewording the rest.
    switch (e.kind) {
        case K::SpawnFailed:
            return fmt::format("启动 QVZ 服务失败：{}", e.message);
        case K::HealthTimeout:
            return fmt::format("QVZ 服务健康检查超时（端口 {}），请检查系统资源或重启应用。", e.port);
        case K::Exited:
            if (e.log_empty)
                return fmt::format(
                    "QVZ 服务进程（PID={}）启动后立即退出{}。\n"
                    "可能原因：系统缺少服务程序所需的共享库（例如 libstdc++、libcurl 或 OpenSSL）。\n"
                    "建议：用系统的包管理器安装缺少的运行库后重试，或联系技术支持。",
                    e.pid, e.detail);
            return fmt::format("QVZ 服务进程（PID={}）启动后意外退出{}。", e.pid, e.detail);
        case K::Cancelled:
            return "启动已取消。";
        case K::PortInUse:
            return fmt::format("端口 {} 已被其他程序占用（非当前项目的 QVZ 服务），请释放该端口后重试。", e.port);
        case K::Internal:
            return fmt::format("内部错误：{}", e.message);
        case K::AlreadyRunning:
            if (e.found_port)
                return fmt::format(
                    "[E008:port={}] 已有 QVZ 实例在运行（PID={}，端口 {}）。\n"
                    "新启动的 sidecar 因单例锁冲突主动退出，这是正常行为。\n"
                    "点击「复用现有实例」可直接连接到正在运行的 QVZ 服务。",
                    *e.found_port, e.pid, *e.found_port);
            if (e.pid == 0) return fmt::format("[E008:noport] {}", kNoLiveHolder);
            return fmt::format(
                "[E008:noport] 已有 QVZ 实例在运行（PID={}）。\n"
                "新启动的 sidecar 因单例锁冲突主动退出，这是正常行为。\n"
                "请在信任中心查看正在运行的实例，或先停止现有实例后再启动。",
                e.pid);
    }
    return {};
}

std::expected<Child, std::string> spawn_child(const std::string& exe, const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd,
                                              const std::optional<std::filesystem::path>& stderr_log,
                                              const std::vector<std::pair<std::string, std::string>>& extra_env) {
    // Builds a complete environment for the child instead of calling `setenv`, which would alter
    // the desktop itself and is not thread-safe.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        for (const auto& [k, v] : extra_env)
            if (kv.size() > k.size() && kv.starts_with(k) && kv[k.size()] == '=') replaced = true;
        if (!replaced) env.emplace_back(kv);
    }
    for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once `env` is final; a later push could reallocate it and leave them
    // dangling. The same order holds for `argv_s` and `argv` below.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_s;
    argv_s.push_back(exe);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    int log_fd = -1;
    if (stderr_log) {
        // Append mode lets several servers write to one log without overwriting each other. If the
        // file cannot be opened the start goes on, and the child keeps the desktop's stderr.
        log_fd = ::open(stderr_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0)
            dlog::warn(T, fmt::format("无法打开 sidecar 日志文件 {}: {}", stderr_log->string(), os_error(errno)));
        else
            dlog::debug(T, fmt::format("Sidecar stderr 重定向到: {}", stderr_log->string()));
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (log_fd >= 0) posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    // Runs after the three standard streams are set up, so that no other descriptor of the
    // desktop, such as a socket or a lock file, stays open in the server.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string cwd_s;
    if (cwd) {
        cwd_s = cwd->string();
        // Carried out in the child before the program is executed, so a relative `exe` would be
        // looked up from this folder.
        posix_spawn_file_actions_addchdir_np(&fa, cwd_s.c_str());
    }
    // Blocked and ignored signals survive an exec. Clearing the mask and restoring default
    // handling keeps the desktop's own signal setup from reaching the server.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: the server outlives the desktop and its
    // terminal, as an independent process.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Returns the error number directly instead of through errno. The argument and environment
    // strings must stay alive until this call returns.
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (log_fd >= 0) ::close(log_fd);
    // The program's path goes with the error: "No such file or directory"
    // alone does not tell the user which file is missing.
    if (rc != 0) return std::unexpected(fmt::format("服务程序 {}: {}", exe, os_error(rc)));
    // A pidfd of -1 is acceptable: `Child::kill` then falls back to the pid.
    return Child(pid, pidfd_open(pid));
}

namespace {

void offer(const SpawnRequest& r, std::string stage, uint8_t progress, std::string message) {
    if (r.progress) r.progress(StartProgress{std::move(stage), progress, std::move(message)});
}

std::optional<uint16_t> scan_for_existing_instance(uint16_t port) {
    // The wider counter stops at 65535 instead of wrapping to 0. From 8000 it tries 8000 to 8009,
    // from 65530 the six ports up to 65535. The ports are probed in turn, at most 200 ms each, and
    // the lowest one that answers is returned.
    for (uint32_t p = port; p <= 65535u && p < static_cast<uint32_t>(port) + 10; ++p)
        if (probe_health(static_cast<uint16_t>(p), 200ms)) return static_cast<uint16_t>(p);
    return std::nullopt;
}

std::filesystem::path home_or_dot() {
    if (auto h = platform::home_dir_from_env()) return *h;
    return ".";
}

// One attempt of the health wait: every port of the window at once. Returns
// the index of the nearest healthy port that the child itself listens on,
// or nullopt; `cancelled` when the flag was seen set while collecting.
struct AttemptResult {
    // Offset from the first port of the window, not a port number.
    std::optional<uint32_t> index;
    bool cancelled = false;
};

// Starts one thread per port and waits until all have reported or cancellation is seen. The flag
// is looked at whenever a probe finishes, so the reaction can lag by the length of a probe.
AttemptResult probe_window(uint16_t port, uint32_t count, uint32_t pid, const std::atomic<bool>& cancel) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        uint32_t done = 0;
        std::vector<uint32_t> healthy;
    };
    // Shared ownership is required: after a cancellation this function returns while detached
    // probes are still running, and they write to this object later.
    auto shared = std::make_shared<Shared>();
    for (uint32_t i = 0; i < count; ++i) {
        const auto p = static_cast<uint16_t>(port + i);
        std::thread([shared, p, i] {
            const bool ok = health_probe_task(p, 2000ms);
            std::lock_guard l(shared->mu);
            if (ok) shared->healthy.push_back(i);
            ++shared->done;
            shared->cv.notify_all();
        }).detach();
    }
    std::unique_lock l(shared->mu);
    uint32_t seen = 0;
    while (seen < count) {
        // Several probes may finish before this thread wakes, so `seen` jumps to the current count
        // instead of rising by one.
        shared->cv.wait(l, [&] { return shared->done > seen; });
        seen = shared->done;
        if (cancel.load()) return {std::nullopt, true};
    }
    std::vector<uint32_t> healthy = shared->healthy;
    // All probes are done, and the /proc lookups below need no lock.
    l.unlock();
    // Results arrive in order of completion, so sorting puts the nearest port first. If offsets 0
    // and 3 are healthy but 0 belongs to another server, 3 is returned.
    std::sort(healthy.begin(), healthy.end());
    for (uint32_t i : healthy)
        if (port_listener_owned_by(pid, static_cast<uint16_t>(port + i))) return {i, false};
    return {};
}

// The instance that holds the data folder: the first id listed in its lock
// file whose process is a live server other than the one just started. Ids
// of processes that are gone are dropped from the file on the way, so that
// a dead id is never named (and the next start does not meet it); 0 when no
// listed holder is alive.
uint32_t holder_pid(const std::filesystem::path& data_dir, uint32_t started) {
    for (uint32_t id : process_guard::live_instance_holders(data_dir, true))
        if (id != started) return id;
    return 0;
}

}  // namespace

std::expected<Started, SidecarStartError> spawn_and_wait(const std::string& exe_path, const std::string& key,
                                                         SpawnRequest request, const SpawnTimings& timings) {
    using K = SidecarStartError::Kind;
    // A. Preparation
    const uint16_t port = request.port.value_or(kDefaultPort);
    offer(request, "port_check", 5, "正在检查端口...");
    std::vector<std::string> args{"--daemon", "--port", std::to_string(port)};
    if (request.src_dir) {
        args.insert(args.end(), {"--src-dir", *request.src_dir});
    } else {
        args.emplace_back("--global");
    }
    if (request.data_dir) {
        args.insert(args.end(), {"--data-dir", *request.data_dir});
        dlog::info(T, fmt::format("使用自定义数据目录: {}", *request.data_dir));
    }
    if (request.multi_window) {
        args.insert(args.end(), {"--multi-window", std::to_string(*request.multi_window)});
        dlog::info(T, fmt::format("多窗口模式：{} 个 QVZ 实例上限", *request.multi_window));
    }
    std::vector<std::pair<std::string, std::string>> extra_env;
    // An empty setting is not passed, so the child then inherits whatever the desktop's
    // environment holds. The environment is used rather than the arguments because command lines
    // can be read by other users of the machine.
    if (request.llm_api && !request.llm_api->empty()) {
        extra_env.emplace_back("QVZ_LLM_API", *request.llm_api);
        const std::string& v = *request.llm_api;
        // Only the leading part goes to the log: "alpha||k||m" gives "alpha", and "beta:m1",
        // without "||", gives "beta".
        std::string provider = v.find("||") != std::string::npos ? v.substr(0, v.find("||")) : v.substr(0, v.find(':'));
        dlog::info(T, fmt::format("已通过环境变量传递 LLM 配置到 Sidecar（项目: {}, 类型: {}）", key, provider));
    }
    const auto dir = logs_dir();
    std::optional<std::filesystem::path> stderr_log;
    if (dir) {
        std::error_code ec;
        platform::create_private_dirs(*dir, ec);
        stderr_log = *dir / kSidecarLogName;
    }

    // B. Refusal when a server already answers
    if (auto h = probe_health(port, timings.port_probe)) {
        // Any server of ours on this port stops the start, even one serving the same project. The
        // error carries its source folder so that the caller can name it; reuse has to be decided
        // before this function is called.
        dlog::warn(T, fmt::format("G-002：端口 {} 已有健康 sidecar 运行（src_dir: {}, uptime: {}s），spawn 被阻止", port,
                                  h->src_dir, h->uptime_seconds));
        SidecarStartError e{K::PortInUse};
        e.port = port;
        e.src_dir = h->src_dir;
        return std::unexpected(e);
    }

    // C. Start
    offer(request, "spawn", 10, "正在启动 QVZ 服务进程...");
    // Stays unset when no home folder is known, and the server then keeps the desktop's working
    // folder.
    std::optional<std::filesystem::path> cwd;
    if (auto home = platform::home_dir_from_env()) {
        auto w = *home / ".kestrix-recall";
        std::error_code ec;
        platform::create_private_dirs(w, ec);
        cwd = w;
        dlog::debug(T, fmt::format("Sidecar cwd 设置为: {}", w.string()));
    }
    auto spawned = spawn_child(exe_path, args, cwd, stderr_log, extra_env);
    if (!spawned) {
        SidecarStartError e{K::SpawnFailed};
        e.message = spawned.error();
        return std::unexpected(e);
    }
    Child child = std::move(*spawned);
    const uint32_t pid = child.pid();
    // Where the servers holding the data folder list their ids; a server
    // that ends with code 2 found it held by one of them. A project's folder
    // is named as the server names it from the same source folder.
    const std::filesystem::path data_folder =
        request.data_dir  ? std::filesystem::path(*request.data_dir)
        : request.src_dir ? project_id::project_data_dir(*request.src_dir).data_dir
                          : home_or_dot() / ".kestrix-recall" / "global" / "data";
    const std::filesystem::path lock = data_folder / ".qvz.lock";
    // Evaluated only after an exit with code 2, because the lookup also rewrites the lock file by
    // dropping dead ids.
    auto holder = [&] { return holder_pid(data_folder, pid); };

    auto exited_detail = [&](std::string hint) {
        if (auto d = append_sidecar_log_tail(dir, hint)) return *d;
        return std::pair{hint, false};
    };

    // D. Early-exit window
    std::this_thread::sleep_for(timings.early_exit_window);
    // The window is slept through in full on every start, so failures such as a held lock or a bad
    // data folder show up here, before any port is probed.
    auto early = child.try_wait();
    if (!early) {
        // Not treated as a failure: the health attempts below poll the child again.
        dlog::warn(T, fmt::format("try_wait 失败 (pid: {}): {}", pid, early.error()));
    } else if (early->has_value() && (*early)->code == 2 && (*early)->signal == 0) {
        // E. The new server found the instance lock held.
        dlog::warn(T, fmt::format("v0.8.17：sidecar PID={} 因单例锁冲突主动退出（exit code 2），尝试探测已有 sidecar 实例以复用",
                                  pid));
        // Looks for the server that holds the lock so that it can be reused: first the requested
        // port with the default timeout, then the ten ports from there on. `found_port` stays
        // empty when none answers.
        SidecarStartError e{K::AlreadyRunning};
        e.pid = holder();
        if (probe_health(port)) {
            e.found_port = port;
            return std::unexpected(e);
        }
        if (auto p = scan_for_existing_instance(port)) {
            e.found_port = *p;
            return std::unexpected(e);
        }
        std::error_code ec;
        if (!ec && std::filesystem::exists(lock, ec)) {
            std::ifstream in(lock);
            if (in) {
                std::stringstream ss;
                ss << in.rdbuf();
                dlog::warn(T, fmt::format("E008 死亡螺旋检测：锁文件 {} 含残留 PID=[{}]，清理后重试", lock.string(),
                                          ss.str()));
            }
            // The file stays in place although no server could be reached, since one that is alive
            // but not answering may still rely on it.
            dlog::error(T, fmt::format("E008：发现不可达实例，保留锁文件 {}，禁止自动清空以保护共享数据", lock.string()));
        }
        return std::unexpected(e);
    } else if (early->has_value()) {
        // The child is already reaped here, so there is nothing to kill and the error returns
        // directly instead of going through `fail`.
        const ExitStatus st = **early;
        std::string hint;
        if (st.signal == 0) {
            if (st.code == 3) hint = "（退出码 3 = 端口绑定失败 NoAvailablePort，请检查端口占用）";
            if (st.code == 4) hint = "（退出码 4 = 数据目录错误 DataDirNotAvailable，请检查数据目录权限）";
            if (st.code == 5) hint = "（退出码 5 = 锁获取失败 LockAcquireFailed，请清理 .qvz.lock 文件）";
        }
        auto [detail, empty] = exited_detail(hint);
        dlog::error(T, fmt::format("v0.8.17：sidecar PID={} 启动后 {}ms 内退出（exit code {}）{}", pid,
                                   timings.early_exit_window.count(), st.code, detail));
        SidecarStartError e{K::Exited};
        e.pid = pid;
        e.detail = detail;
        e.log_empty = empty;
        return std::unexpected(e);
    }

    // F. Health attempts; every failure from here terminates the child (G).
    auto fail = [&](SidecarStartError e) -> std::expected<Started, SidecarStartError> {
        // Kills and then waits, so that the process is really gone before the caller sees the
        // error and may try again. For a child that has already been reaped, both calls return at
        // once from the stored status.
        dlog::warn(T, fmt::format("健康检查失败，正在清理子进程 (pid: {}): {}", pid, e.display()));
        if (auto k = child.kill(); !k)
            dlog::error(T, fmt::format("清理子进程失败 (pid: {}): kill 返回错误: {}", pid, k.error()));
        if (auto w = child.wait(); !w) dlog::warn(T, fmt::format("等待子进程退出失败 (pid: {}): {}", pid, w.error()));
        return std::unexpected(std::move(e));
    };
    offer(request, "health_check", 15, fmt::format("服务进程已启动 (PID={}), 正在健康检查...", pid));
    // Tested only at the start of a round, so the total can exceed the budget by one round of
    // probes and its pause.
    const auto deadline = std::chrono::steady_clock::now() + timings.budget;
    // Keeps the window inside the valid range: port 9000 gives 100 ports up to 9099, port 65500
    // only 36 up to 65535.
    const uint32_t window = std::min<uint32_t>(100, 65536u - port);
    const uint32_t last_port = port + window - 1;
    for (uint32_t r = 1; r <= timings.attempts; ++r) {
        // One of two places where a cancellation is noticed, the other being inside
        // `probe_window`. The pause between rounds is not interrupted.
        if (request.cancel_flag && request.cancel_flag->load()) return fail(SidecarStartError{K::Cancelled});
        if (std::chrono::steady_clock::now() >= deadline) {
            dlog::error(T, fmt::format("Sidecar 健康检查超出总预算 {}s（第{}轮），PID={} 仍在运行但不可达",
                                       timings.budget.count() / 1000, r, pid));
            SidecarStartError e{K::HealthTimeout};
            e.port = port;
            e.attempts = r;
            return fail(e);
        }
        // Five points per round, capped at 95 from round 19 on, so that 100 is reported only when
        // the server is ready. The cap also keeps the value within a uint8_t.
        offer(request, "health_check", static_cast<uint8_t>(std::min<uint32_t>(5 * r, 95)),
              fmt::format("健康检查第 {}/{} 次", r, 60));
        auto st = child.try_wait();
        if (!st) {
            dlog::warn(T, fmt::format("try_wait 失败 (pid: {}): {}", pid, st.error()));
        } else if (st->has_value()) {
            const ExitStatus es = **st;
            // The lock conflict can also surface after the early window, for example on a slow
            // machine. It is reported as the same `AlreadyRunning` error, with `found_port` left
            // empty if the scan finds nothing.
            if (es.signal == 0 && es.code == 2) {
                dlog::warn(T, fmt::format("v0.8.17：sidecar PID={} 在健康检查期间因单例锁冲突退出（exit code 2）", pid));
                SidecarStartError e{K::AlreadyRunning};
                e.pid = holder();
                e.found_port = scan_for_existing_instance(port);
                return fail(e);
            }
            std::pair<std::string, bool> d{"", false};
            if (auto x = append_sidecar_log_tail(dir, "")) d = *x;
            dlog::error(T, fmt::format("v0.8.17：sidecar PID={} 在健康检查期间退出（exit code {}）{}", pid, es.code,
                                       d.first));
            SidecarStartError e{K::Exited};
            e.pid = pid;
            e.detail = d.first;
            e.log_empty = d.second;
            return fail(e);
        }
        // Takes the place of the flag when the caller gave none, so that `probe_window` always has
        // one to read.
        const static std::atomic<bool> never{false};
        auto res = probe_window(port, window, pid, request.cancel_flag ? *request.cancel_flag : never);
        if (res.cancelled) return fail(SidecarStartError{K::Cancelled});
        // No port of the window is both healthy and owned by the child. A healthy server of
        // another project counts as nothing here, and the next round follows after the pause.
        if (!res.index) {
            dlog::debug(T, fmt::format("Sidecar 健康检查 第{}/{}次: 端口 {}~{} 均不可用", r, 60, port, last_port));
            std::this_thread::sleep_for(timings.attempt_pause);
            continue;
        }
        // The port the child really listens on: requested port 9000 with offset 2 gives 9002. From
        // here on callers must use this one.
        const auto found = static_cast<uint16_t>(port + *res.index);
        if (*res.index != 0) dlog::info(T, fmt::format("Sidecar 端口自适应: {} → {} (第{}次尝试)", port, found, r));
        // H. Ready
        offer(request, "ready", 100, fmt::format("服务已就绪 (port={})", found));
        dlog::info(T, fmt::format("Sidecar 已启动: 项目={}, PID={}, port={}", key, pid, found));
        // Ownership of the running process passes to the caller. Dropping the `Started` value
        // would leave the server running but no longer tracked.
        return Started{std::move(child), found};
    }
    // Reached when the rounds run out before the time budget does. The process is still alive at
    // this point, and `fail` ends it.
    dlog::error(T, fmt::format("Sidecar 健康检查超时（{}轮/间隔{}ms/总预算{}s），进程 PID={} 仍在运行但不可达",
                               timings.attempts, timings.attempt_pause.count(), timings.budget.count() / 1000, pid));
    SidecarStartError e{K::HealthTimeout};
    e.port = port;
    e.attempts = timings.attempts;
    return fail(e);
}

}  // namespace qvz::sidecar_manager
