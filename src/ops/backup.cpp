#include "ops/backup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "audit/audit_api.hpp"
#include "audit/audit_trail.hpp"
#include "audit/user_feedback.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "graph/graph_files.hpp"
#include "graph/graph_service.hpp"
#include "ops/data_log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "recall/semantic_index.hpp"
#include "store/data_dir.hpp"
#include "store/graph_store.hpp"
#include "store/lifecycle.hpp"
#include "store/memory_state_machine.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"

namespace qvz::backup {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> BACKUP_SEQ{0};

std::mutex& backup_lock() {
    static std::mutex BACKUP_LOCK;
    return BACKUP_LOCK;
}

void err_line(const std::string& s) {
    std::string line = s + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string path_text(const fs::path& p) { return text::to_utf8_lossy(p.native()); }
std::string os_text(std::error_code ec) { return platform::os_error_text(ec); }

struct Lstat {
    bool exists = false;
    bool is_link = false;
    bool is_dir = false;
    bool is_regular = false;
    uint64_t size = 0;
    struct timespec mtime {};
};

Lstat lstat_of(const fs::path& p) {
    Lstat out;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return out;
    out.exists = true;
    out.is_link = S_ISLNK(st.st_mode);
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.mtime = st.st_mtim;
    return out;
}

// Metadata readable with links followed.
bool exists_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string snapshot_name(uint64_t seq) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    ::localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    std::string name = fmt::format("memories_{}_{}_{}.json", stamp, ts.tv_nsec, seq);
    name.resize(name.size() - std::string_view(".json").size());
    return name + ".snapshot";
}

// The manifest of a snapshot folder when it is one of ours: a readable,
// valid manifest that names its source.
std::optional<std::string> own_snapshot_source(const fs::path& dir) {
    const Lstat m = lstat_of(dir / "manifest.json");
    if (!m.is_regular) return std::nullopt;
    auto text = platform::read_file(dir / "manifest.json", platform::FileKind::Regular);
    if (!text) return std::nullopt;
    auto manifest = parse_manifest(*text);
    if (!manifest || !manifest->source_data_dir) return std::nullopt;
    return manifest->source_data_dir;
}

// Whether a snapshot file still is the copy its manifest describes. The
// hash is taken once per state of the file (identity, size, change time):
// a listing shown again and again does not read every snapshot again.
bool matches_check(const fs::path& file, const FileCheck& want) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) != want.size) return false;
    struct Seen {
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec ctime;
        std::string sha256;
    };
    static std::mutex seen_mu;
    static std::map<std::string, Seen> seen;
    const std::string key = file.native();
    {
        std::lock_guard l(seen_mu);
        auto it = seen.find(key);
        if (it != seen.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
            it->second.size == st.st_size && it->second.ctime.tv_sec == st.st_ctim.tv_sec &&
            it->second.ctime.tv_nsec == st.st_ctim.tv_nsec)
            return it->second.sha256 == want.sha256;
    }
    auto digest = crypto::sha256_file(file);
    if (!digest) return false;
    std::lock_guard l(seen_mu);
    seen[key] = Seen{st.st_dev, st.st_ino, st.st_size, st.st_ctim, digest->sha256};
    return digest->size == want.size && digest->sha256 == want.sha256;
}

// Whether a snapshot folder can still be restored as far as its files go:
// a readable manifest, every listed file present and, where the manifest
// records them, of the size and hash it had when the backup wrote it.
bool is_complete_snapshot(const fs::path& dir) {
    if (!lstat_of(dir / "manifest.json").is_regular) return false;
    auto text = platform::read_file(dir / "manifest.json", platform::FileKind::Regular);
    if (!text) return false;
    auto manifest = parse_manifest(*text);
    if (!manifest) return false;
    for (const std::string& name : manifest->files)
        if (!lstat_of(dir / name).is_regular) return false;
    for (const FileCheck& c : manifest->checksums)
        if (!matches_check(dir / c.name, c)) return false;
    return true;
}

struct Candidate {
    fs::path path;
    struct timespec mtime;
};

bool newer(const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

// Removes this source's snapshots beyond the newest `MAX_BACKUPS`. Entries
// without a manifest of ours (a user's own files in a chosen folder, other
// sources' snapshots) are never touched.
uint64_t prune(const fs::path& dir, const std::string& source) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    std::vector<Candidate> mine;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!text::is_valid_utf8(name) || !counts_as_backup(name)) continue;
        const Lstat st = lstat_of(it->path());
        if (!st.is_dir) continue;
        if (own_snapshot_source(it->path()) != source) continue;
        mine.push_back({it->path(), st.mtime});
    }
    if (mine.size() <= MAX_BACKUPS) return 0;
    std::stable_sort(mine.begin(), mine.end(), newer);
    // Test seam for the real binary: QVZ_TEST_PRUNE_ABORT_AFTER=N kills the
    // process, as kill -9 would, after the Nth step of the pruning (each
    // rename and each deletion).
    uint64_t abort_at = 0, steps = 0;
    if (auto v = env::get("QVZ_TEST_PRUNE_ABORT_AFTER")) abort_at = env::parse_u64(*v).value_or(0);
    auto step = [&] {
        if (abort_at != 0 && ++steps == abort_at) ::kill(::getpid(), SIGKILL);
    };
    uint64_t removed = 0;
    for (size_t i = MAX_BACKUPS; i < mine.size(); ++i) {
        // Renamed first to a temporary name, which neither the listing nor
        // the restore accepts, so that a pruning cut off halfway never
        // leaves a partial snapshot under a snapshot's name; the start-up
        // sweep removes what is left after an hour.
        const fs::path doomed = dir / fmt::format(".{}.{}.tmp", next_backup_seq(), platform::uuid_v4());
        if (::rename(mine[i].path.c_str(), doomed.c_str()) != 0) continue;
        step();
        std::error_code rm;
        fs::remove_all(doomed, rm);
        if (!rm) ++removed;
        step();
    }
    return removed;
}

uint64_t count_backups(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    uint64_t n = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (text::is_valid_utf8(name) && counts_as_backup(name)) ++n;
    }
    return n;
}

// Removes a folder tree on every way out of its scope unless released.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
    ~RemoveOnExit() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    void release() { path_.clear(); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

}  // namespace

std::string_view mode_name(BackupMode mode) { return mode == BackupMode::Core ? "core" : "full"; }

std::optional<BackupMode> parse_mode(std::string_view text) {
    const std::string m = text::ascii_lower(text::trim(text));
    if (m == "full") return BackupMode::Full;
    if (m == "core") return BackupMode::Core;
    return std::nullopt;
}

std::span<const std::string_view> mode_files(BackupMode mode) {
    return std::span(SNAPSHOT_FILES).first(mode == BackupMode::Core ? kCoreFileCount : SNAPSHOT_FILES.size());
}

uint64_t next_backup_seq() { return BACKUP_SEQ.fetch_add(1); }

fs::path backups_dir() {
    if (auto v = env::get("QVZ_BACKUPS_DIR"); v && text::is_valid_utf8(*v)) {
        const std::string trimmed(text::trim(*v));
        if (!trimmed.empty()) {
            if (trimmed.starts_with('/')) return fs::path(trimmed);
            err_line(fmt::format("[备份][告警] QVZ_BACKUPS_DIR 必须是绝对路径，已忽略: {}（回退默认备份目录）", trimmed));
        }
    }
    if (!platform::home_dir_from_env()) {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec || tmp.empty()) tmp = "/tmp";
        const fs::path home = tmp / "kestrix-recall-home";
        err_line(fmt::format("[备份][告警] 无法确定用户主目录，回退到 {} —— 该位置非持久化，请检查 HOME/USERPROFILE 环境变量",
                             path_text(home)));
        return home / ".kestrix-recall" / "backups";
    }
    return data_dir::home_data_dir() / "backups";
}

namespace {

json::Value text_list_json(const std::vector<std::string>& list) {
    json::Value out = json::Value::array();
    for (const auto& t : list) out.push_back(t);
    return out;
}

json::Value checks_json(const std::vector<FileCheck>& checks) {
    json::Value out = json::Value::array();
    for (const FileCheck& c : checks) {
        json::Value o = json::Value::object();
        o.append("name", c.name);
        o.append("size", c.size);
        o.append("sha256", c.sha256);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

std::string manifest_to_json(const SnapshotManifest& m) {
    json::Value v = json::Value::object();
    v.append("format_version", m.format_version);
    v.append("created_at_ms", static_cast<long long>(m.created_at_ms));
    v.append("mode", mode_name(m.mode));
    v.append("files", text_list_json(m.files));
    v.append("absent", text_list_json(m.absent));
    if (!m.checksums.empty()) v.append("checksums", checks_json(m.checksums));
    if (m.source_data_dir) v.append("source_data_dir", *m.source_data_dir);
    return json::to_string(v, json::Layout::Pretty);
}

namespace {

json::Result<FileCheck> read_file_check(const json::Value& v) {
    static constexpr std::array<std::string_view, 3> kFields{"name", "size", "sha256"};
    FileCheck c;
    auto on_field = [&](size_t i, const json::Value& f) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(f), c.name);
            case 1: return json::assign(json::read_u64(f), c.size);
            default: return json::assign(json::read_string(f), c.sha256);
        }
    };
    if (auto err = json::read_fields(v, "struct FileCheck", kFields, 0b111, on_field)) return std::unexpected(*err);
    return c;
}

}  // namespace

std::expected<SnapshotManifest, std::string> parse_manifest(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    static constexpr std::array<std::string_view, 7> kFields{"format_version", "created_at_ms", "mode",  "files",
                                                             "absent",         "checksums",     "source_data_dir"};
    static constexpr std::array<std::string_view, 2> kModes{"full", "core"};
    SnapshotManifest m;
    auto on_field = [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_u32(v), m.format_version);
            case 1: return json::assign(json::read_i64(v), m.created_at_ms);
            case 2: {
                auto mode = json::read_enum<BackupMode>(v, kModes);
                if (!mode) return std::move(mode.error());
                m.mode = *mode;
                return std::nullopt;
            }
            case 3: return json::assign(json::read_string_list(v), m.files);
            case 4: return json::assign(json::read_string_list(v), m.absent);
            case 5: return json::assign(json::read_list<FileCheck>(v, read_file_check), m.checksums);
            default: {
                // An unexpected shape of our own added key is ignored like
                // any unknown key.
                if (const std::string* s = v.if_string()) m.source_data_dir = *s;
                return std::nullopt;
            }
        }
    };
    if (auto err = json::read_fields(*parsed, "struct SnapshotManifest", kFields, 0b01111, on_field))
        return std::unexpected(err->to_string());
    return m;
}

bool counts_as_backup(std::string_view name) {
    return (name.starts_with("memories_") && name.ends_with(".json")) || name.ends_with(".snapshot");
}

json::Value report_json(const BackupReport& r) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
    json::Value files = json::Value::array();
    for (const auto& f : r.files_included) files.push_back(f);
    json::Value v = json::Value::object();
    v.set("success", r.success);
    v.set("backup_path", opt(r.backup_path));
    v.set("backup_size", r.backup_size);
    v.set("memory_count", r.memory_count);
    v.set("old_backups_removed", r.old_backups_removed);
    v.set("total_backups", r.total_backups);
    v.set("error", opt(r.error));
    v.set("source_data_dir", opt(r.source_data_dir));
    v.set("mode", mode_name(r.mode));
    v.set("files_included", std::move(files));
    return v;
}

uint64_t count_snapshot_memories(const fs::path& snapshot_dir) {
    std::unordered_set<std::string> ids;
    if (auto text = platform::read_file(snapshot_dir / "memories.json", platform::FileKind::Regular)) {
        // A large snapshot is an array of records: each is parsed on its
        // own, on a few threads, instead of building the whole DOM.
        if (auto parts = json::split_object_array(*text)) {
            std::vector<std::optional<std::string>> found(parts->size());
            bool all_parsed = true;
            std::mutex failed_mu;
            parallel::for_ranges(parts->size(), 4096, 4, [&](size_t begin, size_t end) {
                json::ParseOptions opts;
                opts.max_depth = 127;
                for (size_t i = begin; i < end; ++i) {
                    auto v = json::parse((*parts)[i], opts);
                    if (!v) {
                        std::lock_guard l(failed_mu);
                        all_parsed = false;
                        return;
                    }
                    if (const json::Value* id = v->find("id"); id && id->is_string()) found[i] = id->get_string();
                }
            });
            // One bad record makes the whole file unreadable, as one parse
            // of the array would.
            if (all_parsed)
                for (auto& id : found)
                    if (id) ids.insert(std::move(*id));
        } else if (auto v = json::parse(*text); v && v->is_array()) {
            for (const json::Value& e : v->get_array())
                if (const json::Value* id = e.find("id"); id && id->is_string()) ids.insert(id->get_string());
        }
    }
    if (auto text = platform::read_file(snapshot_dir / "memories.journal.jsonl", platform::FileKind::Regular)) {
        for (std::string_view line : text::split_log_lines(*text)) {
            auto v = json::parse(line);
            if (!v) continue;
            const json::Value* id = v->find("id");
            if (!id || !id->is_string()) continue;
            const json::Value* deleted = v->find("deleted");
            if (deleted && deleted->is_bool() && deleted->get_bool())
                ids.erase(id->get_string());
            else
                ids.insert(id->get_string());
        }
    }
    return ids.size();
}

BackupReport create_backup(const fs::path& data_dir, BackupMode mode) {
    std::lock_guard serial(backup_lock());
    const fs::path dir = backups_dir();
    BackupReport report;
    report.mode = mode;
    const std::string source = path_text(data_dir);

    auto fail = [&](std::string message) {
        report.error = std::move(message);
        report.source_data_dir = source;
        return report;
    };

    const fs::path memories = data_dir / "memories.json";
    if (!exists_followed(memories)) return fail(fmt::format("记忆文件不存在: {}", path_text(memories)));

    // Writers hold the guard while they append and rewrite the memory files,
    // so holding it makes the snapshot and its journal one point in time;
    // it comes before the gate, as in every writer.
    auto guard = persistence_json::acquire_write_guard(data_dir);
    if (!guard) return fail(fmt::format("获取写入锁失败: {}", guard.error().display()));
    auto gate = atomic_file::lock_writes_exclusive();

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("创建备份目录失败: {}", os_text(ec)));

    const fs::path final_path = dir / snapshot_name(next_backup_seq());
    // The random part keeps temporary names of servers sharing the folder
    // apart; the shape is the atomic writer's, so the start-up sweep removes
    // leftovers of a crash.
    const fs::path tmp = dir / fmt::format(".{}.{}.tmp", next_backup_seq(), platform::uuid_v4());
    if (!fs::create_directory(tmp, ec) || ec)
        return fail(fmt::format("创建临时快照失败: {}", ec ? os_text(ec) : os_text(std::make_error_code(std::errc::file_exists))));
    RemoveOnExit cleanup(tmp);

    SnapshotManifest manifest;
    manifest.mode = mode;
    manifest.source_data_dir = source;
    for (std::string_view name : mode_files(mode)) {
        // Given up: the temporary copy goes with `cleanup`, nothing is
        // committed.
        blocking::stop_point();
        const fs::path from = data_dir / name;
        if (!exists_followed(from)) {
            manifest.absent.emplace_back(name);
            continue;
        }
        fs::copy_file(from, tmp / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(fmt::format("备份 {} 失败: {}", name, os_text(ec)));
        // Taken from the copy: journals appended meanwhile do not wait for
        // the gate, and what the restore must find is this copy.
        auto digest = crypto::sha256_file(tmp / name);
        if (!digest) return fail(fmt::format("备份 {} 失败: {}", name, os_text(digest.error())));
        manifest.files.emplace_back(name);
        manifest.checksums.push_back({std::string(name), digest->size, std::move(digest->sha256)});
    }
    manifest.created_at_ms = datetime::to_unix_millis(datetime::now_utc());
    const std::string manifest_text = manifest_to_json(manifest);
    {
        const int fd = ::open((tmp / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return fail(fmt::format("写入快照清单失败: {}", os_text(platform::last_os_error())));
        std::error_code w = platform::write_all(fd, manifest_text);
        if (::close(fd) != 0 && !w) w = platform::last_os_error();
        if (w) return fail(fmt::format("写入快照清单失败: {}", os_text(w)));
    }
    fs::rename(tmp, final_path, ec);
    if (ec) return fail(fmt::format("提交快照失败: {}", os_text(ec)));
    cleanup.release();

    report.files_included = manifest.files;
    report.backup_size = atomic_file::dir_size_recursive(final_path);
    report.memory_count = count_snapshot_memories(final_path);
    report.backup_path = path_text(final_path);
    report.old_backups_removed = prune(dir, source);
    report.total_backups = count_backups(dir);
    report.success = true;
    report.source_data_dir = source;
    data_log::append(data_log::DataOperation::Backup,
                     fmt::format("备份 {} 条记忆至 {}（模式 {}，{} 个文件，清理 {} 份旧备份，当前共 {} 份）",
                                 report.memory_count, *report.backup_path, mode_name(mode),
                                 report.files_included.size(), report.old_backups_removed, report.total_backups));
    return report;
}

std::string size_human(uint64_t size) {
    if (size <= 1024) return fmt::format("{} B", size);
    if (size <= 1048576) return fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
}

std::vector<BackupEntry> list_backups() {
    const fs::path dir = backups_dir();
    std::vector<BackupEntry> out;
    if (!exists_followed(dir)) return out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!text::is_valid_utf8(name) || !name.ends_with(".snapshot")) continue;
        const Lstat st = lstat_of(it->path());
        if (!st.exists) continue;
        // A folder that lost files (no readable manifest, or a listed file
        // gone) cannot be restored, so it is not offered.
        if (st.is_dir && !is_complete_snapshot(it->path())) continue;
        BackupEntry e;
        e.filename = name;
        e.path = path_text(it->path());
        e.size = st.is_dir ? atomic_file::dir_size_recursive(it->path()) : st.size;
        e.size_human = size_human(e.size);
        e.modified_timestamp = st.mtime.tv_sec > 0 ? static_cast<uint64_t>(st.mtime.tv_sec) : 0;
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
        return a.modified_timestamp > b.modified_timestamp;
    });
    return out;
}

json::Value entry_json(const BackupEntry& e) {
    json::Value v = json::Value::object();
    v.set("filename", e.filename);
    v.set("path", e.path);
    v.set("size", e.size);
    v.set("size_human", e.size_human);
    v.set("modified_timestamp", e.modified_timestamp);
    return v;
}

// ---------------------------------------------------------------------------
// Restore.

namespace {

constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES{
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_illegal_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return true;
    if (name.find_first_of("/\\:") != std::string_view::npos) return true;
    if (name.find("..") != std::string_view::npos) return true;
    if (name.ends_with(' ') || name.ends_with('.')) return true;
    const std::string stem = text::ascii_lower(name.substr(0, name.find('.')));
    for (std::string_view r : RESERVED_DEVICE_NAMES)
        if (stem == r) return true;
    // NUL and other control bytes cannot name a file.
    for (unsigned char c : name)
        if (c < 0x20) return true;
    return false;
}

bool is_snapshot_file(std::string_view name) {
    return std::find(SNAPSHOT_FILES.begin(), SNAPSHOT_FILES.end(), name) != SNAPSHOT_FILES.end();
}

// Whether `path` lies in `base` (both canonical), component by component.
bool contained(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// A failure of the commit injected by tests of the real binary: the commit
// of the named file fails as a rename would.
bool injected_commit_failure(std::string_view name) {
    auto v = env::get("QVZ_TEST_RESTORE_FAIL_AT");
    return v && *v == name;
}

// Test seam for the real binary: QVZ_TEST_RESTORE_ABORT_AFTER=N kills the
// process, as kill -9 would, right after the Nth step of the swap (marker
// written, each rename, marker updated, marker removed).
class AbortSeam {
public:
    AbortSeam() {
        if (auto v = env::get("QVZ_TEST_RESTORE_ABORT_AFTER")) at_ = env::parse_u64(*v).value_or(0);
    }
    void step() {
        if (at_ != 0 && ++done_ == at_) ::kill(::getpid(), SIGKILL);
    }

private:
    uint64_t at_ = 0;
    uint64_t done_ = 0;
};

constexpr std::string_view kInvalidatedMarker = "memories.journal.jsonl.invalidated";
// Lies beside the store files from before the first rename of a restore
// until its last: it names the working folders and the step reached, so
// that a start-up after a crash can finish or undo the swap. Neither it nor
// the working folders have a shape the stale-file sweep removes.
constexpr std::string_view kRestoreMarker = persistence_json::kRestorePending;
constexpr std::string_view kWorkPrefix = ".restore-";
constexpr std::string_view kStagingSuffix = "-staging";
constexpr std::string_view kRollbackSuffix = "-rollback";

struct RestoreMarker {
    std::string staging;   // folder names inside the data folder
    std::string rollback;
    std::vector<FileCheck> files;       // the staged copies, in commit order
    std::vector<std::string> removals;  // moved aside, the journal marker last
    std::string step;                   // "swapping", then "swapped"
};

std::string marker_json(const RestoreMarker& m) {
    json::Value v = json::Value::object();
    v.append("staging", m.staging);
    v.append("rollback", m.rollback);
    v.append("files", checks_json(m.files));
    v.append("removals", text_list_json(m.removals));
    v.append("step", m.step);
    return json::to_string(v, json::Layout::Pretty);
}

bool is_work_folder_name(std::string_view name) {
    return name.starts_with(kWorkPrefix) && (name.ends_with(kStagingSuffix) || name.ends_with(kRollbackSuffix)) &&
           name.find('/') == std::string_view::npos;
}

std::expected<RestoreMarker, std::string> parse_marker(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    static constexpr std::array<std::string_view, 5> kFields{"staging", "rollback", "files", "removals", "step"};
    RestoreMarker m;
    auto on_field = [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(v), m.staging);
            case 1: return json::assign(json::read_string(v), m.rollback);
            case 2: return json::assign(json::read_list<FileCheck>(v, read_file_check), m.files);
            case 3: return json::assign(json::read_string_list(v), m.removals);
            default: return json::assign(json::read_string(v), m.step);
        }
    };
    if (auto err = json::read_fields(*parsed, "struct RestoreMarker", kFields, 0b11111, on_field))
        return std::unexpected(err->to_string());
    // Every name is one plain entry of the data folder.
    if (!is_work_folder_name(m.staging) || !is_work_folder_name(m.rollback))
        return std::unexpected("工作目录名无效");
    for (const FileCheck& c : m.files)
        if (!is_snapshot_file(c.name)) return std::unexpected(fmt::format("文件名无效: {}", c.name));
    for (const auto& r : m.removals)
        if (!is_snapshot_file(r) && r != kInvalidatedMarker) return std::unexpected(fmt::format("文件名无效: {}", r));
    return m;
}

std::expected<FileCheck, std::error_code> check_of(const fs::path& path, std::string name) {
    auto digest = crypto::sha256_file(path);
    if (!digest) return std::unexpected(digest.error());
    return FileCheck{std::move(name), digest->size, std::move(digest->sha256)};
}

// Lines of an append-only log: every finished line must be one JSON value.
// A last piece without its line break is what an append cut by a crash
// leaves; the log's own reader skips it, so it is no reason to refuse.
std::optional<std::string> jsonl_problem(std::string_view text) {
    size_t line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        ++line_no;
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        if (!text::is_valid_utf8(line)) return fmt::format("第 {} 行不是有效的 UTF-8", line_no);
        line = text::trim(line);
        if (line.empty()) continue;
        if (auto v = json::parse(line); !v) return fmt::format("第 {} 行无法解析: {}", line_no, v.error().to_string());
    }
    return std::nullopt;
}

// Lines of a log whose every finished line must be one record of its kind
// (`reads` tells); as in `jsonl_problem`, a last piece without its line
// break is left to the log's reader.
template <class Reads>
std::optional<std::string> record_lines_problem(std::string_view text, const Reads& reads) {
    if (auto p = jsonl_problem(text)) return p;
    size_t line_no = 0;
    for (size_t start = 0; start < text.size();) {
        ++line_no;
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        const std::string_view line = text::trim(text.substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        if (auto why = reads(line)) return fmt::format("第 {} 行不是有效记录: {}", line_no, *why);
    }
    return std::nullopt;
}

// A seal is the chain head (16 hex digits of the event hash) and, on a
// second line, what it records of the log's extent. A well-formed seal that
// names no event of the copied log is left to the trail, which reports it
// at start-up: the log's writer appends without the backup's guard, so a
// copy may catch a seal one burst ahead of its log.
std::optional<std::string> seal_problem(std::string_view seal) {
    if (text::is_blank(seal)) return std::nullopt;
    const size_t nl = seal.find('\n');
    const std::string_view head = text::trim(seal.substr(0, nl));
    const bool hex16 = head.size() == 16 && std::all_of(head.begin(), head.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex16) return "封印不是审计链哈希";
    if (nl != std::string_view::npos && !text::is_blank(seal.substr(nl + 1)) && !audit_trail::parse_seal(seal).extent)
        return "封印的日志范围记录无法解析";
    return std::nullopt;
}

// Why a staged copy cannot be what the store's readers expect, if it
// cannot. The memory files are read as a whole afterwards. The vector
// journal comes after the vector snapshot in `SNAPSHOT_FILES`, so the
// snapshot, when there is one, is staged already for the dimension check.
std::optional<std::string> content_problem(std::string_view name, const fs::path& path) {
    if (name == "memories.json" || name == "memories.journal.jsonl") return std::nullopt;
    if (name.ends_with(".bin")) {
        auto bytes = platform::read_file(path, platform::FileKind::Regular);
        if (!bytes) return os_text(bytes.error());
        if (bytes->empty()) return std::nullopt;
        if (name == semantic_index::kSnapshotFile) {
            if (auto state = semantic_index::decode_snapshot(*bytes); !state) return state.error().message;
            return std::nullopt;
        }
        uint64_t dim = 0;
        if (auto snap = platform::read_file(path.parent_path() / semantic_index::kSnapshotFile, platform::FileKind::Regular);
            snap && !snap->empty())
            if (auto state = semantic_index::decode_snapshot(*snap)) dim = state->dim;
        return semantic_index::journal_problem(*bytes, dim);
    }
    auto text = platform::read_file(path, platform::FileKind::Regular);
    if (!text) return os_text(text.error());
    if (name == "audit.jsonl.seal") return seal_problem(*text);
    if (name == "audit.jsonl")
        return record_lines_problem(*text, [](std::string_view line) -> std::optional<std::string> {
            if (auto e = audit_trail::deserialize_audit_event(line); !e) return e.error().to_string();
            return std::nullopt;
        });
    if (name == "audit.jsonl.anchors.jsonl")
        return record_lines_problem(*text, [](std::string_view line) -> std::optional<std::string> {
            if (auto a = audit_trail::parse_trust_anchor(line); !a) return a.error().to_string();
            return std::nullopt;
        });
    // The stores' own readers drop a line they cannot use; a snapshot full
    // of such lines would restore as lost feedback or edges, so a line of
    // any other record shape refuses the snapshot.
    if (name == "feedback.jsonl")
        return record_lines_problem(*text, [](std::string_view line) -> std::optional<std::string> {
            if (auto r = user_feedback::parse_feedback_record(line); !r) return r.error();
            return std::nullopt;
        });
    if (name == "graph_edges.journal.jsonl")
        return record_lines_problem(*text, [](std::string_view line) -> std::optional<std::string> {
            auto v = json::parse(line);
            if (!v) return v.error().to_string();
            if (auto e = graph_store::memory_edges_from_json(*v); !e) return e.error().to_string();
            return std::nullopt;
        });
    if (name.ends_with(".jsonl")) return jsonl_problem(*text);
    if (text::is_blank(*text)) return std::nullopt;  // the readers' default
    if (!text::is_valid_utf8(*text)) return "stream did not contain valid UTF-8";
    auto why = [](const json::Error& e) { return std::optional<std::string>(e.to_string()); };
    if (name == "archive.json") {
        if (auto r = persistence_json::memories_from_json_array_text(*text); !r) return why(r.error());
    } else if (name == "memory_state.json") {
        if (auto r = memory_state_machine::memory_state_from_json_text(*text); !r) return why(r.error());
    } else if (name == "lifecycle.json") {
        if (auto r = lifecycle::table_from_json_text(*text); !r) return why(r.error());
    } else if (name == "assoc_frequency.json") {
        if (auto r = memory_store::assoc_frequency_from_json_text(*text); !r) return why(r.error());
    } else if (name == "graph_edges.json") {
        auto v = json::parse(*text);
        if (!v) return why(v.error());
        if (auto r = json::read_list<graph_store::MemoryEdge>(*v, graph_store::memory_edges_from_json); !r)
            return why(r.error());
    } else if (name == "chunks.json") {
        // The code chunks are a list, merged element by element on import.
        auto v = json::parse(*text);
        if (!v) return why(v.error());
        if (!v->is_array()) return why(json::invalid_type(*v, "a sequence"));
    } else if (auto v = json::parse(*text); !v) {
        return why(v.error());
    }
    return std::nullopt;
}

bool exists_no_follow(const fs::path& p) { return lstat_of(p).exists; }

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Puts back what a cut-off swap replaced or moved aside, read from the
// folders themselves: a name whose staged copy is gone was committed. True
// when every step worked; the marker is then removed with the folders.
bool roll_back(const fs::path& data_dir, const RestoreMarker& m) {
    bool ok = true;
    auto put_back = [&](const std::string& name) {
        const fs::path saved = data_dir / m.rollback / name;
        if (!exists_no_follow(saved)) return false;
        if (::rename(saved.c_str(), (data_dir / name).c_str()) != 0) ok = false;
        return true;
    };
    for (auto it = m.removals.rbegin(); it != m.removals.rend(); ++it) put_back(*it);
    for (auto it = m.files.rbegin(); it != m.files.rend(); ++it) {
        const bool committed = !exists_no_follow(data_dir / m.staging / it->name);
        if (put_back(it->name) || !committed) continue;
        // Committed where no file was before: the new file goes.
        std::error_code ec;
        fs::remove(data_dir / it->name, ec);
        if (ec) ok = false;
    }
    if (!ok) return false;
    sync_dir(data_dir);
    std::error_code ec;
    fs::remove(data_dir / kRestoreMarker, ec);
    if (ec) return false;
    sync_dir(data_dir);
    fs::remove_all(data_dir / m.rollback, ec);
    fs::remove_all(data_dir / m.staging, ec);
    return true;
}

// Whether every new file is in place and is the staged copy byte for byte.
bool all_committed(const fs::path& data_dir, const RestoreMarker& m) {
    for (const FileCheck& c : m.files) {
        if (exists_no_follow(data_dir / m.staging / c.name)) return false;
        if (!lstat_of(data_dir / c.name).is_regular) return false;
        auto now = check_of(data_dir / c.name, c.name);
        if (!now || now->size != c.size || now->sha256 != c.sha256) return false;
    }
    return true;
}

// Finishes a swap whose new files are all in place: the names the snapshot
// leaves out go aside too, the marker goes, and only then the old files.
std::optional<std::string> roll_forward(const fs::path& data_dir, const RestoreMarker& m) {
    for (const auto& name : m.removals) {
        const fs::path target = data_dir / name;
        if (!exists_no_follow(target)) continue;
        if (::rename(target.c_str(), (data_dir / m.rollback / name).c_str()) != 0)
            return fmt::format("移除快照外文件 {} 失败: {}", name, os_text(platform::last_os_error()));
    }
    sync_dir(data_dir);
    std::error_code ec;
    fs::remove(data_dir / kRestoreMarker, ec);
    if (ec) return fmt::format("清除恢复标记失败: {}", os_text(ec));
    sync_dir(data_dir);
    fs::remove_all(data_dir / m.rollback, ec);
    fs::remove_all(data_dir / m.staging, ec);
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> check_manifest_names(const SnapshotManifest& m) {
    std::vector<std::string> removal_list = m.absent;
    std::set<std::string> seen;
    for (const auto* list : {&m.files, &m.absent})
        for (const std::string& name : *list) {
            if (is_illegal_name(name)) return std::unexpected(fmt::format("快照清单含非法文件名: {}", name));
            if (!is_snapshot_file(name)) return std::unexpected(fmt::format("快照清单含未知文件: {}", name));
            if (!seen.insert(name).second) return std::unexpected(fmt::format("快照清单含重复文件: {}", name));
        }
    if (std::find(m.files.begin(), m.files.end(), "memories.json") == m.files.end())
        return std::unexpected("快照清单缺少 memories.json，拒绝恢复");
    if (!m.checksums.empty())
        for (const std::string& name : m.files) {
            const auto n = std::count_if(m.checksums.begin(), m.checksums.end(),
                                         [&](const FileCheck& c) { return c.name == name; });
            if (n != 1) return std::unexpected(fmt::format("快照清单损坏: {} 的校验值缺失或重复", name));
        }
    if (m.mode == BackupMode::Core)
        for (std::string_view name : SNAPSHOT_FILES)
            if (!seen.contains(std::string(name))) removal_list.emplace_back(name);
    return removal_list;
}

}  // namespace

namespace {

std::vector<fs::path> work_folders(const fs::path& data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_work_folder_name(it->path().filename().native()) && lstat_of(it->path()).is_dir)
            out.push_back(it->path());
    return out;
}

// The recovery proper; the caller holds the data folder's write guard, so
// no restore of any instance of this store is under way.
std::optional<std::string> recover_holding_guard(const fs::path& data_dir) {
    const fs::path marker_path = data_dir / kRestoreMarker;
    if (!exists_no_follow(marker_path)) {
        // Without a marker the working folders hold nothing the store needs:
        // staged copies of a restore that never swapped, or the old files of
        // one that finished.
        for (const fs::path& dir : work_folders(data_dir)) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
        return std::nullopt;
    }
    auto text = platform::read_file(marker_path, platform::FileKind::Regular);
    if (!text) return fmt::format("[备份恢复] ⚠ 无法读取恢复标记 {}，已保留现有文件: {}", path_text(marker_path), os_text(text.error()));
    auto marker = parse_marker(*text);
    if (!marker)
        return fmt::format("[备份恢复] ⚠ 恢复标记 {} 已损坏，已保留现有文件: {}", path_text(marker_path), marker.error());
    if (all_committed(data_dir, *marker)) {
        if (auto failed = roll_forward(data_dir, *marker))
            return fmt::format("[备份恢复] ⚠ 上次恢复被中断，新文件已全部就位，但完成恢复失败（标记已保留）: {}", *failed);
        return "[备份恢复] 上次恢复被中断：快照文件已全部就位，已完成恢复";
    }
    if (!roll_back(data_dir, *marker))
        return "[备份恢复] ⚠ 上次恢复被中断，回滚未能全部完成（标记与回滚目录已保留，下次启动重试）";
    return "[备份恢复] 上次恢复被中断：已回滚到恢复前的文件";
}

}  // namespace

std::optional<std::string> recover_interrupted_restore(const fs::path& data_dir) {
    if (!exists_no_follow(data_dir / kRestoreMarker) && work_folders(data_dir).empty()) return std::nullopt;
    // A restore of another instance of this store holds the guard for its
    // whole run: its marker and folders are not leftovers.
    auto guard = persistence_json::acquire_write_guard_as_is(data_dir);
    if (!guard)
        return fmt::format("[备份恢复] ⚠ 发现未完成的恢复，但无法获取写入锁，暂不处理: {}", guard.error().display());
    return recover_holding_guard(data_dir);
}

void install_restore_recovery() {
    persistence_json::install_restore_recovery([](const fs::path& data_dir) {
        // This process's own atomic writes (state files among the swapped
        // ones) wait until the files are one store again.
        auto gate = atomic_file::lock_writes_exclusive();
        return recover_holding_guard(data_dir);
    });
}

namespace {

// The services that keep their own copy of store files (graph edges, audit
// trail, feedback records) start again from the files now in place; those
// not installed in this process stay absent.
void reopen_file_services(memory_store::MemoryStore& store) {
    const std::string data_dir = store.persistence->data_dir.string();
    auto quiet = [](std::string_view) {};
    bool has_graph = false;
    {
        auto g = sync::rwlock_read_or_recover(store.graph.lock);
        has_graph = store.graph.value != nullptr;
    }
    if (has_graph) graph_service::install_graph(store, data_dir, graph_store::load_graph_edges(data_dir, quiet));
    bool has_trail = false;
    {
        auto g = sync::rwlock_read_or_recover(store.audit.lock);
        if (auto* trail = dynamic_cast<audit_trail::AuditTrail*>(store.audit.value.get())) {
            trail->close_writer();
            has_trail = true;
        }
    }
    if (!has_trail) return;
    {
        auto g = sync::rwlock_write_or_recover(store.feedback.lock);
        store.feedback.value.reset();
    }
    audit_api::open_audit_and_feedback(store, data_dir, quiet);
}

}  // namespace

std::expected<uint64_t, std::string> reload_store(memory_store::MemoryStore& store,
                                                 std::vector<memory_types::Memory>* restored) {
    memory_store::MemoryStoreOps(store).invalidate_derived_caches();
    // Other windows on this store read their graph and state files again
    // before they next write them, instead of writing the replaced ones back.
    if (auto marked = restore_mark::note_restore(store.persistence->data_dir); !marked)
        std::fputs(fmt::format("[备份恢复] ⚠ 无法通知其他窗口文件已恢复: {}\n", marked.error().display()).c_str(),
                   stderr);
    memory_store::reload_state_files(store);
    reopen_file_services(store);
    if (restored) {
        // The write guard keeps every writer out: the files are the ones
        // just read, and this signature is theirs.
        const auto signature = persistence_json::disk_signature(*store.persistence);
        auto records = persistence_json::share_records(std::move(*restored));
        const uint64_t count = records.size();
        memory_store::install_loaded(store.cache, *store.persistence, std::move(records), signature);
        // The replaced store's records are free now; give their pages back.
        ::malloc_trim(0);
        return count;
    }
    auto snapshot = memory_store::load_cached(store.cache, *store.persistence);
    if (!snapshot) return std::unexpected(snapshot.error().display());
    return (*snapshot)->size();
}

std::expected<fs::path, std::string> resolve_snapshot_path(std::string_view requested) {
    auto failed = [](std::string text) { return std::expected<fs::path, std::string>(std::unexpected(std::move(text))); };
    const fs::path dir = backups_dir();
    const std::string requested_text(requested);

    std::error_code ec;
    const fs::path resolved = requested.empty() ? fs::path() : fs::canonical(fs::path(requested_text), ec);
    if (requested.empty() || ec) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return failed(fmt::format("快照路径无法解析: {} ({})", requested_text, os_text(ec)));
    }
    const fs::path base = fs::canonical(dir, ec);
    if (ec) return failed(fmt::format("备份目录不存在: {}", path_text(dir)));
    if (!contained(resolved, base))
        return failed(fmt::format("拒绝恢复：快照目录 {} 不在备份目录 {} 内", path_text(resolved), path_text(base)));
    if (!fs::is_directory(resolved, ec)) return failed(fmt::format("快照目录不存在: {}", requested_text));
    return resolved;
}

std::expected<uint64_t, RestoreFailure> restore_backup(std::string_view requested, const fs::path& data_dir,
                                                    const ReloadFn& reload) {
    using R = std::expected<uint64_t, RestoreFailure>;
    auto failed = [](std::string text) { return R(std::unexpected(RestoreFailure{false, std::move(text)})); };
    // The snapshot named is not one the store can take.
    auto unusable = [](std::string text) { return R(std::unexpected(RestoreFailure{true, std::move(text)})); };
    std::lock_guard serial(backup_lock());
    const std::string requested_text(requested);

    std::error_code ec;
    // Checked again under the lock: a pruning may have removed it since the
    // caller's look.
    auto where = resolve_snapshot_path(requested);
    if (!where) return unusable(std::move(where.error()));
    const fs::path& resolved = *where;
    // A snapshot still being written, or one being pruned, lies under a
    // temporary name: it may miss files.
    if (resolved != fs::canonical(backups_dir(), ec) && resolved.filename().native().ends_with(".tmp"))
        return unusable(fmt::format("快照尚未完成或正在删除，拒绝恢复: {}", requested_text));
    const Lstat memories = lstat_of(resolved / "memories.json");
    if (!memories.is_regular)
        return unusable(fmt::format("快照缺少有效的 memories.json: {}", path_text(resolved / "memories.json")));

    const fs::path manifest_path = resolved / "manifest.json";
    const Lstat manifest_st = lstat_of(manifest_path);
    if (!manifest_st.exists)
        return unusable(fmt::format("快照缺少清单 manifest.json，可能不完整，拒绝恢复: {}", requested_text));
    if (!manifest_st.is_regular) return unusable(fmt::format("快照文件不是普通文件: {}", "manifest.json"));
    auto text = platform::read_file(manifest_path, platform::FileKind::Regular);
    if (!text) return failed(fmt::format("读取快照清单失败: {}", os_text(text.error())));
    auto manifest = parse_manifest(*text);
    if (!manifest) return unusable(fmt::format("快照清单损坏: {}", manifest.error()));
    if (manifest->format_version != 2)
        return unusable(fmt::format("不支持快照清单版本 {}（当前 {}）", manifest->format_version, 2));
    if (manifest->files.empty()) return unusable("快照清单为空，拒绝恢复");
    auto removals = check_manifest_names(*manifest);
    if (!removals) return unusable(removals.error());
    const std::vector<std::string>& file_list = manifest->files;
    std::vector<std::string> removal_list = std::move(*removals);
    // A stale marker would make the reload discard the restored journal; it
    // goes aside with the removed files so that a rollback restores it.
    removal_list.emplace_back(kInvalidatedMarker);

    fs::create_directories(data_dir, ec);
    if (ec) return failed(fmt::format("创建数据目录失败: {}", os_text(ec)));

    // Other processes writing this store wait on the guard; this process's
    // atomic writes wait on the gate.
    auto guard = persistence_json::acquire_write_guard(data_dir);
    if (!guard) return failed(fmt::format("获取写入锁失败: {}", guard.error().display()));
    auto gate = atomic_file::lock_writes_exclusive();
    if (exists_no_follow(data_dir / kRestoreMarker))
        return failed(fmt::format("上次恢复尚未完成（{} 仍在），请重启 QVZ 完成恢复后再试",
                                  path_text(data_dir / kRestoreMarker)));

    RestoreMarker marker;
    marker.staging = fmt::format("{}{}{}", kWorkPrefix, next_backup_seq(), kStagingSuffix);
    marker.rollback = fmt::format("{}{}{}", kWorkPrefix, next_backup_seq(), kRollbackSuffix);
    marker.removals = removal_list;
    const fs::path staging = data_dir / marker.staging;
    const fs::path rollback_dir = data_dir / marker.rollback;
    if (!fs::create_directory(staging, ec) || ec)
        return failed(fmt::format("创建恢复临时目录失败: {}",
                                  os_text(ec ? ec : std::make_error_code(std::errc::file_exists))));
    RemoveOnExit staging_cleanup(staging);

    // Every listed file is copied and checked before anything is swapped:
    // its size and hash against the manifest's, its content with the
    // store's own readers. A torn, foreign or unreadable snapshot changes
    // nothing.
    auto refused = [&](std::string_view name, std::string why) {
        return unusable(fmt::format("快照文件校验失败: {}: {}", name, why));
    };
    for (const std::string& name : file_list) {
        const fs::path from = resolved / name;
        const Lstat st = lstat_of(from);
        if (!st.exists) return unusable(fmt::format("快照清单列出的文件缺失: {}", name));
        // A link could make the restore copy any file of the machine into
        // the store.
        if (!st.is_regular) return unusable(fmt::format("快照文件不是普通文件: {}", name));
        fs::copy_file(from, staging / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return failed(fmt::format("恢复 {} 失败: {}", name, os_text(ec)));
        auto check = check_of(staging / name, name);
        if (!check) return failed(fmt::format("恢复 {} 失败: {}", name, os_text(check.error())));
        const auto want = std::find_if(manifest->checksums.begin(), manifest->checksums.end(),
                                       [&](const FileCheck& c) { return c.name == name; });
        if (want != manifest->checksums.end()) {
            if (want->size != check->size)
                return refused(name, fmt::format("大小 {} 字节与清单记录的 {} 字节不符", check->size, want->size));
            if (want->sha256 != check->sha256) return refused(name, "SHA-256 与清单记录不符");
        }
        if (auto why = content_problem(name, staging / name)) return refused(name, *why);
        marker.files.push_back(std::move(*check));
    }
    // What the store's reader read is handed to the reload, which then need
    // not read the same bytes once more after the swap.
    auto loaded = persistence_json::load_memories_strict(staging);
    if (!loaded) {
        const std::string& why = loaded.error();
        const size_t colon = why.find(": ");
        return refused(why.substr(0, colon), colon == std::string::npos ? why : why.substr(colon + 2));
    }
    std::vector<memory_types::Memory> restored = std::move(*loaded);

    if (!fs::create_directory(rollback_dir, ec) || ec)
        return failed(fmt::format("创建恢复回滚目录失败: {}",
                                  os_text(ec ? ec : std::make_error_code(std::errc::file_exists))));
    RemoveOnExit rollback_cleanup(rollback_dir);

    AbortSeam seam;
    marker.step = "swapping";
    if (auto w = atomic_file::write_atomic_holding_gate(data_dir / kRestoreMarker, marker_json(marker)); !w)
        return failed(fmt::format("写入恢复标记失败: {}", os_text(w.error())));
    // From here the marker owns the working folders: a failure rolls back
    // through them, a crash leaves them to the start-up recovery.
    staging_cleanup.release();
    rollback_cleanup.release();
    seam.step();

    auto abort = [&](std::string text) {
        roll_back(data_dir, marker);
        return failed(fmt::format("{}；已尝试回滚恢复文件", text));
    };
    auto move_aside = [&](std::string_view name) -> std::error_code {
        const fs::path target = data_dir / name;
        if (!exists_no_follow(target)) return {};
        if (::rename(target.c_str(), (rollback_dir / name).c_str()) != 0) return platform::last_os_error();
        seam.step();
        return {};
    };
    for (const std::string& name : file_list) {
        if ((data_dir / name).parent_path() != data_dir) return abort(fmt::format("恢复目标越界: {}", name));
        if (std::error_code mv = move_aside(name)) return abort(fmt::format("保存原始 {} 失败: {}", name, os_text(mv)));
        std::error_code mv;
        if (injected_commit_failure(name))
            mv = std::make_error_code(std::errc::io_error);
        else if (::rename((staging / name).c_str(), (data_dir / name).c_str()) != 0)
            mv = platform::last_os_error();
        if (mv) return abort(fmt::format("提交 {} 失败: {}", name, os_text(mv)));
        seam.step();
    }
    for (const std::string& name : removal_list) {
        if ((data_dir / name).parent_path() != data_dir) return abort(fmt::format("恢复目标越界: {}", name));
        if (std::error_code mv = move_aside(name)) {
            if (name == kInvalidatedMarker) return abort(fmt::format("清除日志作废标记失败: {}", os_text(mv)));
            return abort(fmt::format("移除快照外文件 {} 失败: {}", name, os_text(mv)));
        }
    }
    marker.step = "swapped";
    if (auto w = atomic_file::write_atomic_holding_gate(data_dir / kRestoreMarker, marker_json(marker)); !w)
        return abort(fmt::format("写入恢复标记失败: {}", os_text(w.error())));
    seam.step();

    // The reload reads the files the atomic writer may touch; the gate is
    // released for it while the guard still keeps other processes out.
    gate.reset();
    uint64_t count = 0;
    if (reload) {
        auto reloaded = reload(&restored);
        if (!reloaded) {
            {
                auto regate = atomic_file::lock_writes_exclusive();
                roll_back(data_dir, marker);
            }
            (void)reload(nullptr);  // back to the old files' view
            return failed(fmt::format("恢复后重新加载记忆失败: {}；已尝试回滚恢复文件", reloaded.error()));
        }
        count = *reloaded;
    }
    // The marker goes first: the old files are deleted only once nothing
    // would put them back.
    sync_dir(data_dir);
    fs::remove(data_dir / kRestoreMarker, ec);
    if (ec) return failed(fmt::format("清除恢复标记失败: {}", os_text(ec)));
    sync_dir(data_dir);
    seam.step();
    fs::remove_all(staging, ec);
    fs::remove_all(rollback_dir, ec);
    // The restored files are in place and loaded; a leftover folder is
    // removed by the next start-up.
    if (ec) err_line(fmt::format("[备份恢复] ⚠ 清理恢复回滚目录失败: {}", os_text(ec)));
    return count;
}

}  // namespace qvz::backup
