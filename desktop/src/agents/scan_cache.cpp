/*
 * Finds installed programs by walking program, shortcut and PATH folders, and keeps the result as
 * one immutable snapshot for the whole process. get_scan_cache hands out the cached snapshot while
 * it is fresh; otherwise the caller queues on the rebuild mutex, checks again and walks the disk
 * through build_scan_cache. Invalidation empties the slot and bumps a generation number, which the
 * rebuild compares before publishing, so a walk begun earlier cannot refill the slot. The rebuild
 * mutex is taken before the slot lock, never while that lock is held; reversing the order could
 * deadlock. Test sources and the test clock sit behind a third mutex.
 */
#include "agents/scan_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "agents/agent_log.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvz::scan_cache {

namespace fs = std::filesystem;

namespace {

// Entries must be lower case, since is_skipped_name lowers the candidate before comparing; an
// entry with a capital would never match.
constexpr std::array<std::string_view, 34> kSkipNames{
    "bin",          "obj",          ".hg",           ".vs",           "dist",        ".git",
    ".svn",         "build",        ".next",         ".nuxt",         ".idea",       "vendor",
    "target",       ".cache",       ".cargo",        "windows",       ".output",     ".vscode",
    "recovery",     "perflogs",     "msocache",      "coverage",      "config.msi",  "programdata",
    "__pycache__",  ".mypy_cache",  ".nyc_output",   "node_modules",  "$recycle.bin", ".pytest_cache",
    "program files", "bower_components", "program files (x86)", "system volume information",
};

bool is_ascii(std::string_view s) {
    // The cast matters where char is signed: a byte such as 0xE4 would be negative there and pass
    // as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Names must be valid UTF-8 when they get here; the callers check that first.
std::string lower_name(std::string_view name) { return is_ascii(name) ? text::ascii_lower(name) : text::to_lower(name); }

// Only `s` is lowered, so `suffix` must be given in lower case: "App.DESKTOP" matches ".desktop".
bool ascii_iends_with(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return text::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// A regular file (links followed) with an execute bit for someone.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    // stat follows links, so a link in a bin folder counts when its target qualifies, and a
    // dangling link fails here. The mode test asks whether owner, group or others may execute, not
    // whether this process may.
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The words of an `Exec=` value: split at blanks, double quotes grouping a
// word, a backslash taking the next character as it is.
std::vector<std::string> exec_words(std::string_view v) {
    std::vector<std::string> words;
    std::string cur;
    // `in_word` is kept apart from `cur` so that an empty pair of quotes still gives an empty
    // word. For `"/opt/My App/run" %F` the words are `/opt/My App/run` and `%F`. An unclosed quote
    // takes the rest of the value into one word.
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        // Applies inside and outside quotes. A backslash at the very end has nothing to take and
        // is kept as an ordinary character.
        if (c == '\\' && i + 1 < v.size()) {
            cur += v[++i];
            in_word = true;
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word) words.push_back(std::move(cur));
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(cur));
    return words;
}

// Options of `flatpak` and `flatpak run` whose value may be the next word
// ("--branch stable") as well as follow "=" ("--branch=stable").
constexpr std::string_view kFlatpakValueOptions[] = {
    "--installation", "--arch", "--branch", "--command", "--cwd", "--runtime", "--runtime-version", "--commit",
    "--runtime-commit", "--parent-pid", "--instance-id-fd", "--app-path", "--usr-path", "--env", "--unset-env",
    "--env-fd", "--filesystem", "--nofilesystem", "--share", "--unshare", "--socket", "--nosocket", "--device",
    "--nodevice", "--allow", "--disallow", "--add-policy", "--remove-policy", "--own-name", "--talk-name",
    "--no-talk-name", "--system-own-name", "--system-talk-name", "--system-no-talk-name", "--persist", "--bind-fd",
    "--ro-bind-fd",
};

// Index of the first word from `j` that is no option or option value.
size_t skip_flatpak_options(const std::vector<std::string>& words, size_t j) {
    // `--branch stable org.x.App` moves past two words and stops at the third, while
    // `--branch=stable` moves past one. "--" ends the options and is passed over itself. A value
    // option standing last pushes the index one beyond the end, so callers must test it against
    // the size before use.
    while (j < words.size() && words[j].starts_with('-')) {
        const std::string& w = words[j++];
        if (w == "--") break;
        if (w.find('=') == std::string::npos &&
            std::ranges::find(kFlatpakValueOptions, w) != std::end(kFlatpakValueOptions))
            ++j;
    }
    return j;
}

// The program of an `Exec=` value, and for `flatpak run` the application it
// runs (the first word after "run" that is neither an option nor its value).
std::pair<std::string, std::string> exec_program(std::string_view value) {
    const std::vector<std::string> words = exec_words(value);
    size_t i = 0;
    auto base = [](std::string_view w) {
        const size_t slash = w.rfind('/');
        return slash == std::string_view::npos ? w : w.substr(slash + 1);
    };
    // Passes over `env` with its options and assignments: `env A=1 /usr/bin/flatpak run --arch
    // x86_64 org.Foo.App` gives the program "flatpak" and the application "org.foo.app".
    if (i < words.size() && base(words[i]) == "env") {
        ++i;
        while (i < words.size() && (words[i].starts_with('-') || words[i].find('=') != std::string::npos)) ++i;
    }
    // An empty value, or `env` with no program after it, gives two empty texts.
    if (i >= words.size()) return {};
    std::string program = lower_name(base(words[i]));
    std::string app;
    if (program == "flatpak") {
        size_t j = skip_flatpak_options(words, i + 1);
        if (j < words.size() && words[j] == "run") {
            j = skip_flatpak_options(words, j + 1);
            if (j < words.size()) app = text::ascii_lower(words[j]);
        }
    }
    return {std::move(program), std::move(app)};
}

void sort_unique(std::vector<std::string>& v) {
    // std::unique drops only neighbouring equals, hence the sort first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// --- The process-wide slot ---------------------------------------------

// `lock` guards the pointers and is held only to read or swap them, so that
// a report of the cache never waits behind a walk; `rebuild` lets one walk
// run at a time.
struct Slot {
    std::shared_mutex lock;
    std::mutex rebuild;
    std::shared_ptr<const ScanCache> cache;
    // The newest snapshot ever built, kept through expiry and invalidation
    // for callers that accept an older one rather than wait.
    std::shared_ptr<const ScanCache> newest;
    // Bumped by every invalidation: a walk that began before it does not
    // fill the slot, so the next detection walks again.
    uint64_t generation = 0;
    bool poisoned = false;
};
Slot& slot() {
    static Slot s;
    return s;
}

// A depth count, not a flag, so that nested AcceptOlderSnapshot objects work: the effect lasts
// until the outermost one is gone. Other threads are not affected.
thread_local int t_accept_older = 0;

// Guards the test sources and the test clock. The two accessors below return bare references, so
// hold it while using them.
std::mutex& seam_mutex() {
    static std::mutex mu;
    return mu;
}
std::optional<ScanSources>& test_sources() {
    static std::optional<ScanSources> s;
    return s;
}
std::function<uint64_t()>& test_clock() {
    static std::function<uint64_t()> c;
    return c;
}

// A stamp ahead of the clock, as after the clock was set back, counts as age 0; plain subtraction
// would wrap to a huge age and expire the snapshot.
uint64_t age_of(const ScanCache& c, uint64_t now) { return now > c.timestamp_ms ? now - c.timestamp_ms : 0; }

}  // namespace

json::Value to_json(const ScanCacheMetadata& m) {
    json::Value v = json::Value::object();
    v.append("timestamp_ms", m.timestamp_ms);
    v.append("ttl_ms", m.ttl_ms);
    v.append("valid", m.valid);
    return v;
}

// Goes line by line and keeps the first non-empty result for the name and for the program. Keys
// must match exactly, so a localised `Name[de]=` is ignored. `hidden` once set stays set, whatever
// a later line says.
ShortcutNames parse_shortcut_names(std::string_view entry) {
    ShortcutNames out;
    bool in_entry_group = true;  // keys before any group header count
    while (!entry.empty()) {
        const size_t nl = entry.find('\n');
        std::string_view line = text::trim(entry.substr(0, nl));
        entry.remove_prefix(nl == std::string_view::npos ? entry.size() : nl + 1);
        if (line.starts_with('[')) {
            // Groups such as "[Desktop Action new-window]" have Name and Exec keys of their own,
            // which must not stand in for the entry's.
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry_group) continue;
        // Splits at the first "=" only: `Exec=env A=1 app` keeps `env A=1 app` as its value.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(line.substr(0, eq));
        const std::string_view value = text::trim(line.substr(eq + 1));
        if (key == "Name" && out.name.empty() && text::is_valid_utf8(value)) out.name = text::to_lower(value);
        if (key == "Exec" && out.program.empty() && text::is_valid_utf8(value))
            std::tie(out.program, out.flatpak_app) = exec_program(value);
        if ((key == "Hidden" || key == "NoDisplay") && value == "true") out.hidden = true;
    }
    return out;
}

bool is_skipped_name(std::string_view name) {
    if (name.empty() || !text::is_valid_utf8(name)) return false;
    const std::string lower = lower_name(name);
    return std::find(kSkipNames.begin(), kSkipNames.end(), lower) != kSkipNames.end();
}

void walk(const fs::path& root, int max_depth, bool use_skip_list,
          const std::function<bool(const fs::directory_entry&)>& visit) {
    struct Frame {
        fs::path dir;
        int depth;
    };
    // An explicit stack replaces recursion. The entries of a folder are visited before any of its
    // subfolders is opened.
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
        Frame f = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(f.dir, fs::directory_options::skip_permission_denied, ec), end;
        // A folder that cannot be opened is passed over; the rest of the walk goes on.
        if (ec) continue;
        std::vector<Frame> children;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::directory_entry& e = *it;
            // Checked before the visit, so a listed name is neither reported nor entered, and that
            // holds for files as well as folders.
            if (use_skip_list && is_skipped_name(e.path().filename().native())) continue;
            if (!visit(e)) return;
            std::error_code sec;
            // With max_depth 3 below /opt, /opt/a and /opt/a/b are entered, while /opt/a/b/c is
            // only visited. is_directory follows links, so the link test is what keeps link cycles
            // out.
            if (f.depth + 1 < max_depth && e.is_directory(sec) && !e.is_symlink(sec)) {
                children.push_back({e.path(), f.depth + 1});
            }
        }
        // Reversed so that the first child is walked first.
        for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(std::move(*c));
    }
}

ScanSources default_sources() {
    ScanSources s;
    // Compares paths as written, without resolving links. Two spellings of one folder are both
    // walked, and sort_unique later merges the names.
    auto add_root = [&](fs::path p) {
        if (std::find(s.program_roots.begin(), s.program_roots.end(), p) == s.program_roots.end())
            s.program_roots.push_back(std::move(p));
    };
    add_root("/usr/bin");
    add_root("/usr/local/bin");
    add_root("/opt");
    const std::optional<fs::path> home = platform::home_dir_from_env();
    if (home) add_root(*home / ".local" / "bin");
    add_root("/snap/bin");
    add_root("/var/lib/flatpak/exports/bin");
    if (auto data = platform::local_appdata_dir()) add_root(*data / "flatpak" / "exports" / "bin");
    s.shortcut_folders = platform::tool_scan_folders();
    if (auto path = env::get("PATH")) {
        std::string_view rest = *path;
        // `/a::/b` gives /a and /b. Repeated folders are kept, as their names are merged after the
        // walk.
        for (;;) {
            size_t colon = rest.find(':');
            std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) s.path_dirs.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return s;
}

ScanSources current_sources() {
    {
        std::lock_guard lock(seam_mutex());
        // Returns a copy made under the lock, so a later change of the test sources cannot disturb
        // a running walk.
        if (test_sources()) return *test_sources();
    }
    return default_sources();
}

uint64_t now_ms() {
    {
        std::lock_guard lock(seam_mutex());
        // The test clock runs with the seam mutex held, and get_scan_cache may hold the slot lock
        // too, so the clock must not call back into this cache or its setters.
        if (test_clock()) return test_clock()();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Runs three passes: program roots with the skip list, shortcut folders without it, and PATH
// folders without descending. An executable called `build` can therefore show up in path_exe_names
// but not in exe_names.
ScanCache build_scan_cache(const ScanSources& sources, uint64_t now) {
    ScanCache c;
    for (const fs::path& root : sources.program_roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        walk(root, kWalkDepth, true, [&](const fs::directory_entry& e) -> bool {
            const std::string name = e.path().filename().native();
            // Returning true means go on to the next entry, not that this one was taken.
            if (!text::is_valid_utf8(name) || !is_executable_file(e.path())) return true;
            c.exe_names.push_back(lower_name(name));
            return true;
        });
    }
    sort_unique(c.exe_names);

    for (const fs::path& folder : sources.shortcut_folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        walk(folder, kWalkDepth, false, [&](const fs::directory_entry& e) -> bool {
            const std::string name = e.path().filename().native();
            // A file named just ".desktop" has 8 characters and nothing before the suffix, so it
            // is left out.
            if (!ascii_iends_with(name, ".desktop") || name.size() == 8) return true;
            std::error_code rec;
            if (!e.is_regular_file(rec)) return true;
            auto bytes = platform::read_file_prefix(e.path(), platform::FileKind::Regular, kMaxShortcutBytes);
            if (!bytes) {
                agent_log::warn(fmt::format("[Agent检测] 读取快捷方式失败: {} (错误: {})", e.path().string(),
                                            platform::os_error_text(bytes.error())));
                return true;
            }
            c.shortcut_contents.push_back(std::move(*bytes));
            return true;
        });
    }

    // shortcut_names[i] describes shortcut_contents[i]; both vectors must keep the same order and
    // length.
    c.shortcut_names.reserve(c.shortcut_contents.size());
    for (const std::string& bytes : c.shortcut_contents) c.shortcut_names.push_back(parse_shortcut_names(bytes));

    for (const fs::path& dir : sources.path_dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (!text::is_valid_utf8(name) || !is_executable_file(it->path())) continue;
            c.path_exe_names.push_back(lower_name(name));
        }
    }
    sort_unique(c.path_exe_names);
    c.timestamp_ms = now;
    return c;
}

std::shared_ptr<const ScanCache> get_scan_cache() {
    Slot& s = slot();
    {
        // The fast path: the shared lock lets readers in together. An age of exactly kTtlMs is
        // still fresh.
        std::shared_lock read(s.lock);
        if (s.cache) {
            const uint64_t age = age_of(*s.cache, now_ms());
            if (age <= kTtlMs) return s.cache;
            if (t_accept_older == 0)
                agent_log::info(fmt::format("[Agent检测] 扫描缓存已过期（age={}s / TTL=24h），准备重新扫描", age / 1000));
        }
        if (t_accept_older > 0 && s.newest) return s.newest;
    }
    // Callers arriving during a walk wait here. The next one in normally finds the new cache in
    // the second check below and returns without walking.
    std::lock_guard walking(s.rebuild);
    uint64_t generation = 0;
    {
        std::unique_lock write(s.lock);
        if (s.poisoned) {
            s.cache.reset();
        } else if (s.cache && age_of(*s.cache, now_ms()) <= kTtlMs) {
            return s.cache;
        }
        // Read before the walk starts. If it is 5 here and an invalidation makes it 6 meanwhile,
        // the comparison at the end fails and this walk does not fill the slot.
        generation = s.generation;
    }
    agent_log::info("[Agent检测] 开始扫描已安装的程序");
    std::shared_ptr<const ScanCache> fresh;
    try {
        ScanSources sources = current_sources();
        ScanCache built = build_scan_cache(sources, 0);
        // Stamped at the end of the rebuild, as its age is counted from then.
        built.timestamp_ms = now_ms();
        fresh = std::make_shared<const ScanCache>(std::move(built));
    } catch (...) {
        std::unique_lock write(s.lock);
        s.poisoned = true;
        throw;
    }
    agent_log::info(fmt::format("[Agent检测] 全局扫描缓存已重建: {} 个可执行文件, {} 个 .desktop 文件 (timestamp_ms={})",
                                fresh->exe_names.size(), fresh->shortcut_contents.size(), fresh->timestamp_ms));
    std::unique_lock write(s.lock);
    // The caller gets `fresh` and `newest` takes it either way, so reports have something to show
    // even after an invalidation.
    if (s.generation == generation) s.cache = fresh;
    s.newest = fresh;
    return fresh;
}

AcceptOlderSnapshot::AcceptOlderSnapshot() { ++t_accept_older; }
AcceptOlderSnapshot::~AcceptOlderSnapshot() { --t_accept_older; }

ScanCacheMetadata scan_cache_metadata() {
    Slot& s = slot();
    uint64_t ts = 0;
    {
        std::shared_lock read(s.lock);
        if (s.cache) ts = s.cache->timestamp_ms;
    }
    const uint64_t now = now_ms();
    ScanCacheMetadata m;
    m.timestamp_ms = ts;
    // A zero stamp stands for an empty slot. An expired snapshot keeps its stamp in the report
    // with `valid` false, and a stamp in the future counts as valid, in line with age_of.
    m.valid = ts != 0 && (now < ts || now - ts <= kTtlMs);
    return m;
}

bool has_snapshot() {
    Slot& s = slot();
    std::shared_lock read(s.lock);
    // Tests `newest`, not `cache`, since expiry and invalidation leave `newest` alone.
    return s.newest != nullptr;
}

uint64_t invalidate_scan_cache() {
    Slot& s = slot();
    std::unique_lock write(s.lock);
    uint64_t old = s.cache ? s.cache->timestamp_ms : 0;
    s.cache.reset();
    // Bumped even when the slot is empty, since a walk may be under way that must not fill it.
    ++s.generation;
    return old;
}

// Does not drop a snapshot already built: call invalidate_scan_cache as well for get_scan_cache to
// walk the new sources.
void set_sources_for_tests(std::optional<ScanSources> sources) {
    std::lock_guard lock(seam_mutex());
    test_sources() = std::move(sources);
}

void set_clock_for_tests(std::function<uint64_t()> clock) {
    std::lock_guard lock(seam_mutex());
    test_clock() = std::move(clock);
}

}  // namespace qvz::scan_cache
