#include "store/process_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"

namespace qvz::process_guard {

namespace fs = std::filesystem;

namespace {

using platform::last_os_error;
using platform::os_error_text;

constexpr std::string_view kLockFile = ".qvz.lock";
constexpr std::string_view kGuardFile = ".qvz.lock.guard";
constexpr std::array<std::string_view, 3> kServerNames = {"qvz-sidecar", "qvz_sidecar", "quillstack"};
// A guard is held only while one process rewrites a short list. A guard
// without a readable id that is older than this was left by a process that
// died between creating and filling it; without expiry it would block every
// later start until someone deleted it by hand.
constexpr auto kGuardStaleAge = std::chrono::seconds(5);
// Pauses between looks at a held guard; random so that servers started
// together do not keep meeting at the same instant.
constexpr int kGuardPauseMin = 2;
constexpr int kGuardPauseMax = 20;

constexpr std::string_view kGuardBusy = "已有进程正在更新单例锁，请稍后重试";
constexpr std::string_view kGuardRetakeFailed = "无法重新获取过期锁守卫，请稍后重试";

// Taking and release of this process run one at a time, so an own id found
// in a guard file can only be a leftover of an earlier process that had the
// same id (ids are reused, and in a container a server may get the same id
// on every start).
std::mutex& serial_mutex() {
    static std::mutex m;
    return m;
}
// Lock files this process holds (by canonical path); guarded by
// serial_mutex(). Tells an own id that this process really holds from one
// left by a crashed predecessor with the same id.
std::set<std::string>& held_locks() {
    static std::set<std::string> held;
    return held;
}

std::string lock_key(const fs::path& lock) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(lock, ec);
    return ec ? lock.string() : canonical.string();
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::expected<Fd, std::error_code> create_exclusive(const fs::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_os_error());
    return Fd(fd);
}

void remove_ignoring_errors(const fs::path& p) { ::unlink(p.c_str()); }

// A trimmed decimal u32 (an optional leading '+' as the lock files have
// always accepted); nullopt for anything else.
std::optional<uint32_t> parse_pid(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Parts of a comma-separated list, trimmed, empty parts dropped.
std::vector<std::string_view> list_parts(std::string_view content) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = content.find(',', start);
        std::string_view part = text::trim(content.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

std::string join_pids(const std::vector<std::string>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += ids[i];
    }
    return out;
}

std::string base_name(std::string_view p) {
    size_t cut = p.find_last_of('/');
    return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

bool older_than(const struct stat& st, std::chrono::seconds age) {
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - mtime >= age;
}

// What an existing guard file tells about its holder. `dev` and `ino` name
// the very file that was judged, so that a stale guard is removed only while
// the path still leads to it: two waiters that judged the same dead guard
// must not have the second remove the fresh guard the first just created.
struct GuardLook {
    enum class State { Gone, Held, Stale } state = State::Gone;
    dev_t dev = 0;
    ino_t ino = 0;
};

GuardLook look_at_guard(const fs::path& guard, uint32_t own) {
    GuardLook look;
    struct stat st {};
    // Content and identity come from one descriptor: a path-based read
    // followed by a stat could judge one file and remove its successor.
    int raw = ::open(guard.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) {
        if (errno == ENOENT) return look;
        if (::stat(guard.c_str(), &st) != 0) return look;
        look.dev = st.st_dev;
        look.ino = st.st_ino;
        look.state = older_than(st, kGuardStaleAge) ? GuardLook::State::Stale : GuardLook::State::Held;
        return look;
    }
    Fd fd(raw);
    if (::fstat(fd.get(), &st) != 0) {
        look.state = GuardLook::State::Held;
        return look;
    }
    look.dev = st.st_dev;
    look.ino = st.st_ino;
    std::string content;
    bool readable = true;
    char buf[64];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readable = false;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > 64) break;  // no id is that long
    }
    std::optional<uint32_t> pid;
    if (readable && text::is_valid_utf8(content)) pid = parse_pid(text::trim(content));
    bool stale = false;
    if (!pid) {
        // Empty while its creator is between creating and filling it; only
        // age tells a crashed creator from a busy one.
        stale = older_than(st, kGuardStaleAge);
    } else if (*pid == own) {
        stale = true;  // see serial_mutex()
    } else {
        stale = !is_server_process_alive(*pid);
    }
    look.state = stale ? GuardLook::State::Stale : GuardLook::State::Held;
    return look;
}

// Removes the guard only while the path still names the judged file.
void remove_stale_guard(const fs::path& guard, const GuardLook& look) {
    struct stat st {};
    if (::lstat(guard.c_str(), &st) != 0) return;
    if (st.st_dev != look.dev || st.st_ino != look.ino) return;
    remove_ignoring_errors(guard);
}

// Takes the guard file for this process. A held guard is waited for: servers
// started together (an editor opening several windows) meet here at the same
// instant, and the holder is done within milliseconds. A guard whose owner is
// gone, or that stayed without an id for too long, is taken over. On failure
// the result is the reason text for `LockAcquireFailed`.
std::expected<Fd, std::string> take_guard(const fs::path& guard, uint32_t own, std::chrono::milliseconds wait) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait;
    std::minstd_rand jitter(static_cast<std::minstd_rand::result_type>(
        own ^ static_cast<uint32_t>(clock::now().time_since_epoch().count())));
    std::uniform_int_distribution<int> pause_ms(kGuardPauseMin, kGuardPauseMax);
    std::string_view reason = kGuardBusy;
    for (;;) {
        auto created = create_exclusive(guard);
        if (created) return std::move(*created);
        if (created.error() != std::errc::file_exists) return std::unexpected(os_error_text(created.error()));

        GuardLook look = look_at_guard(guard, own);
        if (look.state == GuardLook::State::Stale) {
            remove_stale_guard(guard, look);
            created = create_exclusive(guard);
            if (created) return std::move(*created);
            // Another waiter took it first; it is now held like any other.
            if (created.error() != std::errc::file_exists) return std::unexpected(std::string(kGuardRetakeFailed));
            reason = kGuardRetakeFailed;
        } else if (look.state == GuardLook::State::Held) {
            reason = kGuardBusy;
        }
        const auto now = clock::now();
        if (now >= deadline) return std::unexpected(std::string(reason));
        if (look.state == GuardLook::State::Gone) continue;  // released meanwhile: try at once
        auto pause = std::min<clock::duration>(std::chrono::milliseconds(pause_ms(jitter)), deadline - now);
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

bool is_server_process_alive(uint32_t pid) {
    switch (platform::process_liveness(pid)) {
        case platform::Liveness::Dead: return false;
        case platform::Liveness::Unknown: return true;
        case platform::Liveness::Alive: break;
    }

    std::vector<std::string> names;
    auto add = [&](std::string_view n) {
        if (!n.empty()) names.push_back(text::to_lower(text::to_utf8_lossy(n)));
    };
    if (auto comm = platform::process_comm(pid)) add(*comm);
    if (auto exe = platform::process_exe_name(pid)) add(*exe);
    if (auto cmdline = platform::process_cmdline(pid)) {
        std::string_view line = *cmdline;
        add(base_name(line.substr(0, line.find(' '))));
    }
    // Alive but unnamed (the process ended meanwhile, or /proc is hidden):
    // count it as a server rather than take over a lock it may hold.
    if (names.empty()) return true;

    auto any_contains = [&](std::string_view needle) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n.find(needle) != std::string::npos; });
    };
    if (auto own = platform::own_image_name(); own && !own->empty() && any_contains(text::to_lower(*own)))
        return true;
    for (std::string_view name : kServerNames)
        if (any_contains(name)) return true;

    fmt::print(stderr, "[进程守护] 检测到 PID {} 已被其他进程重用，自动清理残留锁记录\n", pid);
    return false;
}

int exit_code(const ProcessGuardError& err) {
    struct {
        int operator()(const AlreadyRunning&) const { return 2; }
        int operator()(const MultiWindowLimit&) const { return 2; }
        int operator()(const LockAcquireFailed&) const { return 5; }
        int operator()(const NoAvailablePort&) const { return 3; }
        int operator()(const DataDirNotAvailable&) const { return 4; }
    } visitor;
    return std::visit(visitor, err);
}

std::string guard_error_display(const ProcessGuardError& err) {
    struct {
        std::string operator()(const AlreadyRunning& e) const {
            return fmt::format(
                "当前项目已有 QVZ 在运行（PID: {}），多窗口记录功能未开启。\n"
                "\n"
                "说明: 你可以在桌面端配置中开启「多窗口 QVZ 记录」，\n"
                "开启后同一项目最多支持 3 个 QVZ 实例同时运行，\n"
                "方便你在多个编辑器窗口中分别记录记忆。\n"
                "\n"
                "数据目录: {}",
                e.pid, e.data_dir.string());
        }
        std::string operator()(const MultiWindowLimit& e) const {
            return fmt::format(
                "已达到多窗口上限（{} 个），无法再启动新实例。\n"
                "\n"
                "说明: 当前项目已有 {} 个 QVZ 实例在运行，已达到上限。\n"
                "如需启动新实例，请先关闭一个旧窗口（最早 PID: {}）。\n"
                "\n"
                "数据目录: {}",
                e.limit, e.limit, e.earliest_pid, e.data_dir.string());
        }
        std::string operator()(const LockAcquireFailed& e) const {
            return fmt::format("无法获取进程锁: {} — {}。请检查磁盘空间和目录写入权限。", e.path.string(), e.reason);
        }
        std::string operator()(const NoAvailablePort& e) const {
            // Widened so that a range reaching past 65535 is shown as it is
            // instead of wrapping.
            uint32_t attempts = std::max<uint32_t>(e.attempts, 1);
            uint32_t last = uint32_t{e.start_port} + attempts - 1;
            return fmt::format("端口 {}~{} 全部被占用，共计尝试 {} 次。请关闭占用端口的程序后重试。", e.start_port, last,
                               e.attempts);
        }
        std::string operator()(const DataDirNotAvailable& e) const {
            return fmt::format("数据目录不可用: {} — {}。请检查路径是否正确。", e.path.string(), e.reason);
        }
    } visitor;
    return std::visit(visitor, err);
}

InstanceGuard::InstanceGuard(fs::path lock_path, fs::path guard_path, bool armed, std::chrono::milliseconds guard_wait)
    : lock_path_(std::move(lock_path)), guard_path_(std::move(guard_path)), guard_wait_(guard_wait), armed_(armed) {}

InstanceGuard::~InstanceGuard() {
    if (armed_) release_instance_lock(*this);
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      guard_path_(std::move(other.guard_path_)),
      guard_wait_(other.guard_wait_),
      armed_(std::exchange(other.armed_, false)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        if (armed_) release_instance_lock(*this);
        lock_path_ = std::move(other.lock_path_);
        guard_path_ = std::move(other.guard_path_);
        guard_wait_ = other.guard_wait_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

std::expected<InstanceGuard, ProcessGuardError> acquire_instance_lock(const fs::path& data_dir, uint32_t limit,
                                                                      std::chrono::milliseconds guard_wait) {
    limit = std::max<uint32_t>(limit, 1);
    std::lock_guard serial(serial_mutex());

    std::error_code ec;
    if (!platform::create_private_dirs(data_dir, ec))
        return std::unexpected(DataDirNotAvailable{data_dir, fmt::format("无法创建数据目录: {}", os_error_text(ec))});

    const fs::path lock = data_dir / kLockFile;
    const fs::path guard = data_dir / kGuardFile;
    const uint32_t own = platform::current_pid();

    auto created = take_guard(guard, own, guard_wait);
    if (!created) return std::unexpected(LockAcquireFailed{guard, std::move(created.error())});
    Fd guard_fd = std::move(*created);
    // Every failure from here on must not leave the guard behind.
    auto drop_guard = [&] {
        guard_fd.close();
        remove_ignoring_errors(guard);
    };
    if (std::error_code werr = platform::write_all(guard_fd.get(), std::to_string(own))) {
        drop_guard();
        return std::unexpected(LockAcquireFailed{guard, fmt::format("写入锁守卫 PID 失败: {}", os_error_text(werr))});
    }

    const std::string key = lock_key(lock);
    const bool own_held_here = held_locks().contains(key);
    std::vector<uint32_t> live;
    auto content = platform::read_file(lock);
    if (!content) {
        if (content.error() != std::errc::no_such_file_or_directory)
            fmt::print(stderr, "[进程守护] 无法读取锁文件，将重新创建\n");
    } else if (!text::is_valid_utf8(*content)) {
        fmt::print(stderr, "[进程守护] 无法读取锁文件，将重新创建\n");
    } else {
        for (std::string_view part : list_parts(*content)) {
            auto pid = parse_pid(part);
            if (!pid) {
                fmt::print(stderr, "[进程守护] 锁文件内容异常: '{}'，自动跳过\n", part);
                continue;
            }
            // The own id is alive by definition; it only names a holder when
            // this process took the lock. Otherwise a crashed predecessor had
            // the same id, and keeping it would refuse every start.
            bool alive = *pid == own ? own_held_here : is_server_process_alive(*pid);
            if (alive) {
                live.push_back(*pid);
            } else {
                fmt::print(stderr, "[进程守护] 检测到残留 PID {} 已不存在，自动清理\n", *pid);
            }
        }
    }

    if (std::find(live.begin(), live.end(), own) != live.end()) {
        drop_guard();
        return std::unexpected(MultiWindowLimit{own, limit, data_dir});
    }
    if (live.size() >= limit) {
        drop_guard();
        if (limit == 1) return std::unexpected(AlreadyRunning{live.front(), data_dir});
        return std::unexpected(MultiWindowLimit{live.front(), limit, data_dir});
    }
    live.push_back(own);

    std::vector<std::string> ids;
    ids.reserve(live.size());
    for (uint32_t pid : live) ids.push_back(std::to_string(pid));
    if (auto written = atomic_file::write_atomic(lock, join_pids(ids)); !written) {
        drop_guard();
        return std::unexpected(LockAcquireFailed{
            lock, fmt::format("写入锁文件中的 PID 列表失败: {}", os_error_text(written.error()))});
    }
    if (live.size() >= 2)
        fmt::print(stderr, "[进程守护] 多窗口模式：当前 {} 个窗口 (PID: {})，上限 {}\n", live.size(), own, limit);

    drop_guard();
    held_locks().insert(key);
    return InstanceGuard(lock, guard, true, guard_wait);
}

std::vector<uint32_t> other_live_holders(const fs::path& data_dir) {
    std::vector<uint32_t> out;
    const uint32_t own = platform::current_pid();
    for (uint32_t pid : live_instance_holders(data_dir, false))
        if (pid != own && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    return out;
}

void release_instance_lock(InstanceGuard& guard) {
    if (!guard.armed_) return;
    guard.armed_ = false;
    std::lock_guard serial(serial_mutex());
    held_locks().erase(lock_key(guard.lock_path_));

    const fs::path& lock = guard.lock_path_;
    const std::string own = std::to_string(platform::current_pid());

    auto created = take_guard(guard.guard_path_, platform::current_pid(), guard.guard_wait_);
    if (!created) {
        fmt::print(stderr, "[进程守护] 无法获取退出清理守卫，保留锁文件: {}\n", lock.string());
        return;
    }
    Fd guard_fd = std::move(*created);

    auto content = platform::read_file(lock);
    if (!content && content.error() != std::errc::no_such_file_or_directory) {
        // An existing list that cannot be read still names other holders;
        // deleting it would let more instances start than allowed.
        fmt::print(stderr, "[进程守护] 更新锁文件失败 ({}): {}\n", lock.string(), os_error_text(content.error()));
    } else {
        std::string_view listed =
            content && text::is_valid_utf8(*content) ? std::string_view(*content) : std::string_view();
        std::vector<std::string> remaining;
        for (std::string_view part : list_parts(listed))
            if (part != own) remaining.emplace_back(part);

        if (!remaining.empty()) {
            if (auto written = atomic_file::write_atomic(lock, join_pids(remaining)); !written) {
                fmt::print(stderr, "[进程守护] 更新锁文件失败 ({}): {}\n", lock.string(), os_error_text(written.error()));
            } else {
                fmt::print(stderr, "[进程守护] 已释放窗口 (PID: {})，剩余 {} 个窗口\n", own, remaining.size());
            }
        } else if (::unlink(lock.c_str()) != 0) {
            fmt::print(stderr, "[进程守护] 清理锁文件失败 ({}): {}\n", lock.string(), os_error_text(last_os_error()));
        } else {
            fmt::print(stderr, "[进程守护] 已释放锁文件（最后一个窗口退出）: {}\n", lock.string());
        }
    }
    guard_fd.close();
    remove_ignoring_errors(guard.guard_path_);
}

std::vector<uint32_t> live_instance_holders(const fs::path& data_dir, bool prune) {
    const fs::path lock = data_dir / kLockFile;
    auto live_in = [](const std::string& content, size_t& listed) {
        std::vector<uint32_t> live;
        listed = 0;
        if (!text::is_valid_utf8(content)) return live;
        for (std::string_view part : list_parts(content)) {
            auto pid = parse_pid(part);
            if (!pid) continue;
            ++listed;
            if (is_server_process_alive(*pid)) live.push_back(*pid);
        }
        return live;
    };
    auto content = platform::read_file(lock);
    if (!content) return {};
    size_t listed = 0;
    std::vector<uint32_t> live = live_in(*content, listed);
    if (!prune || live.size() == listed) return live;

    std::lock_guard serial(serial_mutex());
    const fs::path guard = data_dir / kGuardFile;
    auto created = take_guard(guard, platform::current_pid(), std::chrono::milliseconds(1000));
    if (!created) return live;
    Fd guard_fd = std::move(*created);
    // Read again under the guard: a server may have taken or left the lock
    // since the first look.
    if (auto again = platform::read_file(lock)) {
        live = live_in(*again, listed);
        if (live.size() != listed) {
            std::vector<std::string> ids;
            for (uint32_t pid : live) ids.push_back(std::to_string(pid));
            if (!ids.empty()) {
                if (auto written = atomic_file::write_atomic(lock, join_pids(ids)); !written)
                    fmt::print(stderr, "[进程守护] 更新锁文件失败 ({}): {}\n", lock.string(),
                               os_error_text(written.error()));
            } else if (::unlink(lock.c_str()) != 0) {
                fmt::print(stderr, "[进程守护] 清理锁文件失败 ({}): {}\n", lock.string(), os_error_text(last_os_error()));
            }
        }
    }
    guard_fd.close();
    remove_ignoring_errors(guard);
    return live;
}

}  // namespace qvz::process_guard
