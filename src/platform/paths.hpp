#pragma once
// Folders the system keeps its files in, as a Linux user expects them.
// None of these functions creates anything.
#include <filesystem>
#include <optional>

namespace qvz::platform {

// The user's profile folder: $HOME, else the password database entry;
// nullopt when neither gives a folder.
std::optional<std::filesystem::path> profile_dir();
// USERPROFILE, else HOME, each only when set and valid UTF-8; used unchanged.
std::optional<std::filesystem::path> home_dir_from_env();
// Configuration folder: $APPDATA/KestrixRecall when APPDATA is set, else
// ${XDG_CONFIG_HOME:-~/.config}/KestrixRecall.
std::filesystem::path config_dir();
// ${XDG_DATA_HOME:-~/.local/share}
std::filesystem::path local_data_dir();
// Model-hub cache: $HF_HOME/hub when HF_HOME is set, else ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();
// Path of the running program (/proc/self/exe), nullopt when unreadable.
std::optional<std::filesystem::path> current_exe();

// Creates `dir` and missing parents with mode 0700; existing folders keep
// their mode. Returns false with `err` set on failure.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& err);

}  // namespace qvz::platform
