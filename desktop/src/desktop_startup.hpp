#pragma once
// The start-up sequence of qvz-desktop up to the point where the shell (or
// the headless driver) takes over: logging, the server program check and
// lookup, the wizard state, the agent registry and `AppStore`. Nothing here
// waits for a server, the network or an agent scan.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_store.hpp"
#include "desktop_log.hpp"

namespace qvz::desktop_startup {

inline constexpr std::string_view kVersion = "0.11.1";
inline constexpr std::string_view kSidecarName = "qvz-sidecar";

// The folder of the running program, or "." when unknown.
std::filesystem::path exe_dir();
// The server program: beside the program, else in "resources", the parent
// folder or its "Resources"; the name beside the program when none exists.
std::string find_sidecar(const std::filesystem::path& exe_dir);

// Runs the sequence and returns the state. `fallback` is where log lines go
// when the log folder cannot be created (the headless driver keeps standard
// output for its protocol).
std::unique_ptr<app_store::AppStore> build_app_store(desktop_log::Fallback fallback);

// Page-load notification of a webview: "Started" or "Finished".
void page_load_hook(std::string_view phase, std::string_view url);

// The user's home folder as text for messages, or "<用户主目录>".
std::optional<std::string> home_dir_display(const std::optional<std::filesystem::path>& profile);
std::string home_dir_or_placeholder(const std::optional<std::string>& text);

}  // namespace qvz::desktop_startup
