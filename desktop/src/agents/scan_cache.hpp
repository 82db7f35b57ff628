#pragma once
// The installed-program scan cache: one process-wide snapshot of the
// executables under the usual program folders, the raw bytes of the
// shortcut files (XDG `.desktop` entries) and the executables lying in the
// PATH folders. Agent detection reads the snapshot; the disk is walked at
// most once a day unless the cache is dropped.
//
// Threading: every function may be called from any thread. The slot's
// pointers are guarded by a reader-writer lock held only to read or swap
// them; rebuilds run one at a time under a mutex of their own, so
// concurrent callers wait for the one rebuild instead of scanning in
// parallel, while reports of the cache do not wait. Handles are shared
// pointers and may outlive the slot.
// `get_scan_cache` blocks for the whole rebuild: call it from blocking
// worker threads only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvz::scan_cache {

inline constexpr uint64_t kTtlMs = 86'400'000;
// Walk depth below a root: the root is depth 0; entries at this depth are
// seen but not entered.
inline constexpr int kWalkDepth = 3;
// Bytes read from one shortcut file at most; ordinary entries are a few
// kilobytes and are read whole.
inline constexpr size_t kMaxShortcutBytes = 1 << 20;

// The two names a shortcut goes by, lower-cased: its `Name=` value and the
// program of its `Exec=` line without the folder ("/usr/share/code/code
// --new-window %F" gives "code"; an `env VAR=value` prefix is passed over).
// A `flatpak run [options] APP-ID` line also gives the application id,
// lower-cased. `hidden` is set by `Hidden=true` (an entry the user deleted)
// and `NoDisplay=true` (one that is not to be shown). Keys of the
// "[Desktop Entry]" group count, and those before any group; an absent key
// gives an empty text.
struct ShortcutNames {
    std::string name;
    std::string program;
    std::string flatpak_app;
    bool hidden = false;
    bool operator==(const ShortcutNames&) const = default;
};
ShortcutNames parse_shortcut_names(std::string_view entry);

struct ScanCache {
    // Lower-cased names of the executable files (regular, with an execute
    // bit) found under the program roots; sorted, without duplicates.
    std::vector<std::string> exe_names;
    // Bytes of every shortcut file under the shortcut folders, walk order.
    std::vector<std::string> shortcut_contents;
    // What each of those shortcuts is called, parsed once per rebuild.
    std::vector<ShortcutNames> shortcut_names;
    // Lower-cased names of the executables lying directly in PATH folders;
    // sorted, without duplicates.
    std::vector<std::string> path_exe_names;
    uint64_t timestamp_ms = 0;
};

struct ScanCacheMetadata {
    uint64_t timestamp_ms = 0;
    uint64_t ttl_ms = kTtlMs;
    bool valid = false;
};
// {"timestamp_ms":…,"ttl_ms":86400000,"valid":…} in this key order.
json::Value to_json(const ScanCacheMetadata& m);

// What a rebuild walks.
struct ScanSources {
    std::vector<std::filesystem::path> program_roots;
    std::vector<std::filesystem::path> shortcut_folders;
    std::vector<std::filesystem::path> path_dirs;
};
// /usr/bin, /usr/local/bin, /opt, ~/.local/bin, /snap/bin and the two
// flatpak export folders (later duplicates dropped); the shortcut folders of
// `platform::tool_scan_folders()`; PATH split at ":" (empty pieces, which
// would mean the working folder, are left out).
ScanSources default_sources();
// The sources the process-wide cache walks: the defaults, or the test's.
ScanSources current_sources();

// The directory skip list shared with the IDE project scan: true when the
// name, lower-cased, is one of the 34 names. Invalid UTF-8 is never skipped.
bool is_skipped_name(std::string_view name);

// Depth-first walk below `root` (which is followed when it is a link): calls
// `visit` for every entry below it, in directory order, leaving out the
// skip list's names when `use_skip_list`, and enters folders (never links)
// above `max_depth`. The walk ends early when `visit` returns false.
void walk(const std::filesystem::path& root, int max_depth, bool use_skip_list,
          const std::function<bool(const std::filesystem::directory_entry&)>& visit);

// Milliseconds since 1970-01-01 UTC; 0 for a clock before 1970.
uint64_t now_ms();

// A fresh snapshot, rebuilt first when there is none or it is older than
// the time to live. Never fails: unreadable folders contribute nothing.
std::shared_ptr<const ScanCache> get_scan_cache();
// While one is alive on a thread, `get_scan_cache` there answers the newest
// snapshot built so far, however old or dropped, instead of walking or
// waiting for another caller's walk; it walks only when none was ever
// built. For reports that must not wait behind a scan that a command runs.
class AcceptOlderSnapshot {
public:
    AcceptOlderSnapshot();
    ~AcceptOlderSnapshot();
    AcceptOlderSnapshot(const AcceptOlderSnapshot&) = delete;
    AcceptOlderSnapshot& operator=(const AcceptOlderSnapshot&) = delete;
};
// Reads the slot under the read lock only, which no walk holds; never
// rebuilds.
ScanCacheMetadata scan_cache_metadata();
// True once a rebuild has ended in this process, whatever has expired or
// been dropped since; false while the first one runs. Never waits for it.
bool has_snapshot();
// Empties the slot; answers the dropped cache's timestamp (0 when empty).
// Handles already given out stay valid.
uint64_t invalidate_scan_cache();

// One rebuild of `sources`, stamped `now`. Exposed for the benchmark.
ScanCache build_scan_cache(const ScanSources& sources, uint64_t now);

// Test seams: other sources and another clock for the process-wide cache;
// nullopt / an empty function restore the defaults.
void set_sources_for_tests(std::optional<ScanSources> sources);
void set_clock_for_tests(std::function<uint64_t()> clock);

}  // namespace qvz::scan_cache
