#pragma once
// Folders the system keeps its files in, as a Linux user expects them.
// None of these functions creates anything except `create_private_dirs`.
// Variables are read on every call; every function is thread-safe as long as
// nobody changes the environment concurrently.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qvz::platform {

// Every variable below counts only when set, valid UTF-8 and not empty
// (`env_path`): an empty value is the same as an unset one.
//
// The user's profile folder: $HOME, else the password database entry;
// nullopt when neither gives a folder.
std::optional<std::filesystem::path> profile_dir();

// The login name of the user running the program (the system's USERNAME):
// $USER, else $LOGNAME, else the password database entry; nullopt when none
// gives a name.
std::optional<std::string> user_name();
// USERPROFILE, else HOME; used unchanged otherwise.
std::optional<std::filesystem::path> home_dir_from_env();
// Configuration folder: $APPDATA/KestrixRecall when APPDATA is set, else
// ${XDG_CONFIG_HOME:-~/.config}/KestrixRecall. The XDG variables count only
// when absolute, as the XDG rules say; "~" is `profile_dir()`, or "." when
// there is none.
std::filesystem::path config_dir();
// ${XDG_DATA_HOME:-~/.local/share}
std::filesystem::path local_data_dir();
// Model-hub cache: $HF_HOME/hub when HF_HOME is set, else
// ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();
// Where a user's programs keep their settings when no APPDATA names it:
// $XDG_CONFIG_HOME when absolute, else `home`/.config.
std::filesystem::path xdg_config_home(const std::filesystem::path& home);
// The stand-in for the roaming application-data folder that other programs'
// paths name as "%APPDATA%/": APPDATA, else $XDG_CONFIG_HOME (absolute),
// else `home_dir_from_env()`/.config; nullopt when none of them is known.
std::optional<std::filesystem::path> appdata_dir();
// The stand-in for "%LOCALAPPDATA%/": $XDG_DATA_HOME (absolute), else
// `home_dir_from_env()`/.local/share; nullopt when neither is known.
std::optional<std::filesystem::path> local_appdata_dir();
// A path of the agents' tables: "%APPDATA%/rest" below `appdata_dir()`,
// "%LOCALAPPDATA%/rest" below `local_appdata_dir()`, "%USERPROFILE%/rest"
// and any other path below `home_dir_from_env()`. The prefixes are
// case-sensitive; the rest keeps its forward slashes. nullopt when the base
// is unknown. Nothing here refuses "..": callers that take paths from a
// table decide that.
std::optional<std::filesystem::path> resolve_placeholder_path(std::string_view path);

// Folders holding the user's shortcuts (XDG `.desktop` entries), in scan
// order, each once: the profile's Desktop (USERPROFILE, else HOME), the
// `applications` folder of the user's data folder (`local_appdata_dir()`)
// and of every folder of XDG_DATA_DIRS (absolute entries only; default
// /usr/local/share:/usr/share), Snap's export folder, then the user's and
// the system's Flatpak exports. Folders whose base is unknown are left out.
std::vector<std::filesystem::path> tool_scan_folders();

// Path of the running program (/proc/self/exe), nullopt when unreadable.
std::optional<std::filesystem::path> current_exe();

// Creates `dir` and missing parents with mode 0700 whatever the umask;
// existing folders keep their mode. Returns false with `err` set on failure
// (not_a_directory when a file is in the way, invalid_argument for an empty
// path); folders made before the failure stay.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& err);

}  // namespace qvz::platform
