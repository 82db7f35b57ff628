/*
 * Keeps user tokens in a JSON file that holds only their SHA-256 hashes, and answers which user a
 * presented token belongs to. Changes to the file go through `rewrite`, which reads, edits and
 * atomically replaces it under a sidecar lock, so that several processes can share it. `Registry`
 * holds a copy of the list in memory, rechecks the file's stamp at intervals and collects use
 * times, which it writes back in batches. Its mutex guards that shared state, and the methods
 * ending in `_locked` expect it to be held already.
 */
#include "http/user_tokens.hpp"

#include <fmt/core.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/datetime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "http/auth.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvz::user_tokens {

namespace fs = std::filesystem;

namespace {

// 24 bytes are a multiple of three, so they encode to exactly 32 base64 characters without
// padding.
constexpr size_t kTokenBytes = 24;
// Counted in bytes, not characters: 42 three-byte Chinese characters (126 bytes) fit, 43 (129
// bytes) do not.
constexpr size_t kMaxUserBytes = 128;
// A tokens file is small; anything far larger is not one of ours.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

// Turns standard base64 into its URL-safe alphabet and drops the padding: "ab+/" becomes "ab-_".
std::string url_safe(std::string b64) {
    std::string out;
    out.reserve(b64.size());
    for (char c : b64) {
        if (c == '=') continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

// Upper-case digits are refused and an empty string passes, so callers check the length themselves
// and lower the case of typed input first.
bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string file_error(const fs::path& path, std::string_view what) {
    return fmt::format("令牌文件 {} {}", path.string(), what);
}

// The hash must be 64 lower-case hex digits, the 32 bytes of a SHA-256. `last_used_at` is
// optional: null or another type reads as never used.
std::expected<Entry, std::string> entry_from(const json::Value& v) {
    auto text = [&](std::string_view key) -> const std::string* {
        const json::Value* m = v.find(key);
        return m != nullptr && m->is_string() ? &m->get_string() : nullptr;
    };
    const std::string* user = text("user_id");
    const std::string* hash = text("token_sha256");
    const std::string* created = text("created_at");
    if (!v.is_object() || user == nullptr || hash == nullptr || created == nullptr || hash->size() != 64 ||
        !is_hex(*hash))
        return std::unexpected(std::string("含有无法识别的条目"));
    Entry e{*user, *hash, *created, std::nullopt};
    if (const std::string* used = text("last_used_at")) e.last_used_at = *used;
    return e;
}

// The exclusive lock of the sidecar file, held until destroyed (closing the
// descriptor releases it, also when the process is killed).
class SidecarLock {
public:
    explicit SidecarLock(const fs::path& target) {
        const fs::path lock = target.string() + ".lock";
        // `O_CLOEXEC` keeps a program started meanwhile from inheriting the descriptor and holding
        // the lock on. `O_NOFOLLOW` makes the open fail when the lock path is a symbolic link.
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = platform::last_os_error();
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            // A signal can interrupt the wait; that is no failure, so the wait starts again.
            if (errno == EINTR) continue;
            // Taken before `close`, which may overwrite `errno`.
            error_ = platform::last_os_error();
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~SidecarLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SidecarLock(const SidecarLock&) = delete;
    SidecarLock& operator=(const SidecarLock&) = delete;
    bool held() const { return fd_ >= 0; }
    std::error_code error() const { return error_; }

private:
    int fd_ = -1;
    std::error_code error_;
};

// Read, change and write the file under its lock; `change` may refuse.
template <typename Change>
auto rewrite(const fs::path& path, Change change) -> decltype(change(std::declval<std::vector<Entry>&>())) {
    // The directory comes first because the lock file is created in it.
    std::error_code ec;
    if (!platform::create_private_dirs(path.parent_path(), ec))
        return std::unexpected(file_error(path.parent_path(), fmt::format("无法创建目录: {}", ec.message())));
    // The lock is on a separate file since the write replaces the tokens file itself: a lock on
    // the old file would not hold back someone opening the new one. It lasts until this function
    // returns.
    SidecarLock lock(path);
    if (!lock.held()) return std::unexpected(file_error(path, fmt::format("无法加锁: {}", lock.error().message())));
    // Read only once the lock is held; a list read earlier could lack another process's change,
    // and writing it back would undo that change.
    auto entries = read_file(path);
    if (!entries) return std::unexpected(entries.error());
    auto result = change(*entries);
    // A refusal returns before the write, so the file stays as it was.
    if (!result) return result;
    if (auto w = atomic_file::write_atomic(path, to_json(*entries)); !w)
        return std::unexpected(file_error(path, fmt::format("写入失败: {}", w.error().message())));
    return result;
}

// Identity, size and change time: a rewrite renames a new file in, and the
// time catches one that reused the inode and the size.
std::array<int64_t, 4> stamp_of(const fs::path& path) {
    struct stat st{};
    // A missing file gives all zeros, so it compares equal to itself while absent and differs once
    // the file appears.
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020.
    return {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

fs::path default_path() { return platform::config_dir() / kFileName; }

std::expected<std::vector<Entry>, std::string> read_file(const fs::path& path) {
    // Asks for one byte over the limit, so that a file of exactly the limit passes and a larger
    // one shows itself without being read whole.
    auto bytes = platform::read_file_prefix(path, platform::FileKind::Regular, kMaxFileBytes + 1);
    if (!bytes) {
        // No file yet means no tokens, which lets the first `add` create it.
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<Entry>{};
        return std::unexpected(file_error(path, fmt::format("无法读取: {}", bytes.error().message())));
    }
    if (bytes->size() > kMaxFileBytes) return std::unexpected(file_error(path, "过大，不是令牌文件"));
    auto doc = json::parse(*bytes);
    const json::Value* list = doc ? doc->find("tokens") : nullptr;
    if (list == nullptr || !list->is_array()) return std::unexpected(file_error(path, "格式无法识别"));
    std::vector<Entry> out;
    for (const json::Value& v : list->get_array()) {
        auto e = entry_from(v);
        // One bad entry fails the whole read. Skipping it instead would make the next `rewrite`
        // delete it from the file.
        if (!e) return std::unexpected(file_error(path, e.error()));
        out.push_back(std::move(*e));
    }
    return out;
}

std::string to_json(const std::vector<Entry>& entries) {
    json::Value list = json::Value::array();
    for (const Entry& e : entries) {
        json::Value v = json::Value::object();
        v.set("user_id", e.user_id);
        v.set("token_sha256", e.token_sha256);
        v.set("created_at", e.created_at);
        // Null is read back by `entry_from` as never used.
        v.set("last_used_at", e.last_used_at ? json::Value(*e.last_used_at) : json::Value());
        list.push_back(std::move(v));
    }
    json::Value doc = json::Value::object();
    doc.set("version", 1);
    doc.set("tokens", std::move(list));
    return json::to_string(doc, json::Layout::Pretty) + "\n";
}

std::expected<std::string, std::string> generate_token() {
    unsigned char raw[kTokenBytes];
    // `RAND_bytes` returns 1 only on success; with anything else the buffer must not become a
    // token.
    if (RAND_bytes(raw, sizeof raw) != 1) return std::unexpected(std::string("无法取得安全随机数"));
    std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
    return std::string(kTokenPrefix) + url_safe(text::base64_encode(bytes));
}

std::string hash_of(std::string_view token) { return crypto::sha256_hex(token); }

std::expected<std::string, std::string> checked_user_id(std::string_view user) {
    if (!text::is_valid_utf8(user)) return std::unexpected(std::string("用户名不是有效的 UTF-8"));
    std::string_view trimmed = text::trim(user);
    if (trimmed.empty()) return std::unexpected(std::string("用户名不能为空"));
    if (trimmed.size() > kMaxUserBytes) return std::unexpected(fmt::format("用户名过长（最多 {} 字节）", kMaxUserBytes));
    // The bytes are taken as unsigned: as a signed char, a UTF-8 byte such as 0xE4 would be -28
    // and be refused as a control character.
    for (unsigned char c : trimmed)
        if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("用户名含有控制字符"));
    return std::string(trimmed);
}

// Appends without looking for the user, so one user may hold several tokens. The plain token
// exists only in the returned value, and is dropped when the write fails.
std::expected<Added, std::string> add(const fs::path& path, std::string_view user, std::string_view now_rfc3339) {
    auto id = checked_user_id(user);
    if (!id) return std::unexpected(id.error());
    auto token = generate_token();
    if (!token) return std::unexpected(token.error());
    Entry entry{*id, hash_of(*token), std::string(now_rfc3339), std::nullopt};
    auto written = rewrite(path, [&](std::vector<Entry>& entries) -> std::expected<void, std::string> {
        entries.push_back(entry);
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return Added{std::move(*token), std::move(entry)};
}

std::expected<std::vector<Entry>, std::string> revoke(const fs::path& path, std::string_view selector) {
    std::string_view sel = text::trim(selector);
    if (sel.empty()) return std::unexpected(std::string("请指定用户名或令牌哈希前缀"));
    return rewrite(path, [&](std::vector<Entry>& entries) -> std::expected<std::vector<Entry>, std::string> {
        std::vector<Entry> removed;
        auto by_user = [&](const Entry& e) { return e.user_id == sel; };
        // An exact user name wins over a hash prefix, so a user whose name looks like hex can
        // still be selected. All tokens of that user go at once.
        if (std::any_of(entries.begin(), entries.end(), by_user)) {
            for (const Entry& e : entries)
                if (by_user(e)) removed.push_back(e);
            std::erase_if(entries, by_user);
            return removed;
        }
        // Stored hashes are lower case, so a prefix typed as "AB12" has to be lowered to match.
        const std::string prefix = text::to_lower(sel);
        if (prefix.size() < kMinHashPrefix || !is_hex(prefix))
            return std::unexpected(fmt::format("没有用户 \"{}\" 的令牌", sel));
        auto by_hash = [&](const Entry& e) { return e.token_sha256.starts_with(prefix); };
        const auto n = std::count_if(entries.begin(), entries.end(), by_hash);
        if (n == 0) return std::unexpected(fmt::format("没有用户或哈希前缀为 \"{}\" 的令牌", sel));
        // A prefix must single out one token; with two matches nothing is removed.
        if (n > 1) return std::unexpected(fmt::format("哈希前缀 \"{}\" 对应多个令牌，请写得更长", sel));
        for (const Entry& e : entries)
            if (by_hash(e)) removed.push_back(e);
        std::erase_if(entries, by_hash);
        return removed;
    });
}

// --- Registry ------------------------------------------------------------

Registry::Registry(fs::path path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {
    // Missing clock functions are filled in before the first refresh, which already calls the
    // steady one.
    if (!clock_.steady) clock_.steady = [] { return std::chrono::steady_clock::now(); };
    if (!clock_.wall_rfc3339) clock_.wall_rfc3339 = [] { return datetime::format_rfc3339(datetime::now_utc()); };
    std::lock_guard lock(mutex_);
    flushed_at_ = clock_.steady();
    refresh_locked(true);
}

Registry::~Registry() {
    // Use times still in memory are written out here; this may wait for the file's lock.
    std::lock_guard lock(mutex_);
    flush_locked();
}

void Registry::refresh_locked(bool force) {
    const auto now = clock_.steady();
    // Looks at the file at most once per `kRecheck`, so a change made by another process can take
    // that long to be noticed.
    if (!force && checked_at_ && now - *checked_at_ < kRecheck) return;
    checked_at_ = now;
    // The stamp is taken before the read. If the file changes in between, the old stamp is kept
    // with the new content and the next check reads again; taken afterwards, it could hide the
    // change.
    const auto stamp = stamp_of(path_);
    if (!force && stamp == stamp_) return;
    auto read = read_file(path_);
    if (!read) {
        // A file we cannot read names nobody: every user token stops
        // working until it is readable again, rather than an old list
        // outliving a revocation.
        std::string line = fmt::format("[tokens] {}\n", read.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        entries_.clear();
    } else {
        entries_ = std::move(*read);
    }
    stamp_ = stamp;
}

std::optional<std::string> Registry::user_for(std::string_view token) {
    // Hashed before the mutex is taken, so that other callers do not wait for it.
    const std::string hash = hash_of(token);
    std::lock_guard lock(mutex_);
    refresh_locked(false);
    const Entry* found = nullptr;
    // Goes through the whole list even after a match, so the time spent does not tell where the
    // match stood; the first match is kept.
    for (const Entry& e : entries_)
        if (auth::equal_digests(e.token_sha256, hash) && found == nullptr) found = &e;
    if (found == nullptr) return std::nullopt;
    // Copied out now because `flush_locked` may replace `entries_`, after which `found` would
    // point at freed memory.
    std::string user = found->user_id;
    uses_[found->token_sha256] = clock_.wall_rfc3339();
    // Use times are saved at most once per `kUseFlush` instead of on each request; the call that
    // finds the interval over does the file work itself, with the mutex held.
    if (clock_.steady() - flushed_at_ >= kUseFlush) flush_locked();
    return user;
}

bool Registry::any() {
    std::lock_guard lock(mutex_);
    refresh_locked(false);
    return !entries_.empty();
}

std::vector<Entry> Registry::entries() {
    std::lock_guard lock(mutex_);
    refresh_locked(false);
    std::vector<Entry> out = entries_;
    // Times not yet flushed replace the ones from the file in the returned copy only; `entries_`
    // is left as it is.
    for (Entry& e : out)
        if (auto it = uses_.find(e.token_sha256); it != uses_.end()) e.last_used_at = it->second;
    return out;
}

void Registry::reload() {
    std::lock_guard lock(mutex_);
    // Forcing skips both the interval and the stamp comparison, so the file is read in any case.
    refresh_locked(true);
}

void Registry::flush_uses() {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void Registry::flush_locked() {
    // Set before the write is tried, so after a failure the next attempt waits a full interval
    // instead of coming with the next token use.
    flushed_at_ = clock_.steady();
    if (uses_.empty()) return;
    std::map<std::string, std::string> uses = std::move(uses_);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    uses_.clear();
    // Only existing entries get their time: a token revoked meanwhile
    // stays revoked.
    auto written = rewrite(path_, [&](std::vector<Entry>& entries) -> std::expected<void, std::string> {
        for (Entry& e : entries)
            if (auto it = uses.find(e.token_sha256); it != uses.end()) e.last_used_at = it->second;
        return {};
    });
    if (!written) {
        std::string line = fmt::format("[tokens] 记录令牌使用时间失败: {}\n", written.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    // Our own write is no change to reload.
    stamp_ = stamp_of(path_);
    // `entries_` still holds the list from before the write; reading again brings in the new times
    // and also changes that other processes made before it.
    if (auto read = read_file(path_)) entries_ = std::move(*read);
}

}  // namespace qvz::user_tokens
