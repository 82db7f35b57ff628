#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace qvz::platform {

namespace fs = std::filesystem;

namespace {

// XDG base directories count only when set to an absolute path; anything
// else is to be ignored, as the XDG rules say.
std::optional<fs::path> xdg_dir(const char* name) {
    auto v = env_path(name);
    if (!v) return std::nullopt;
    fs::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// One field of the user's password database entry; nullopt when there is
// no entry or the field is empty.
std::optional<std::string> passwd_field(char* passwd::*field) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || pw.*field == nullptr || (pw.*field)[0] == '\0') return std::nullopt;
        return std::string(pw.*field);
    }
}

std::optional<fs::path> passwd_home() {
    if (auto dir = passwd_field(&passwd::pw_dir)) return fs::path(*dir);
    return std::nullopt;
}

// The user's folder for the defaults below; "." when none is known, so that
// callers still get a usable (relative) location.
fs::path home_or_dot() { return profile_dir().value_or(fs::path(".")); }

}  // namespace

std::optional<std::string> user_name() {
    for (const char* name : {"USER", "LOGNAME"})
        if (auto v = env_path(name)) return *v;
    return passwd_field(&passwd::pw_name);
}

std::optional<fs::path> profile_dir() {
    if (auto home = env_path("HOME")) return fs::path(*home);
    return passwd_home();
}

std::optional<fs::path> home_dir_from_env() {
    if (auto v = env_path("USERPROFILE")) return fs::path(*v);
    if (auto v = env_path("HOME")) return fs::path(*v);
    return std::nullopt;
}

fs::path config_dir() {
    if (auto appdata = env_path("APPDATA")) return fs::path(*appdata) / "KestrixRecall";
    if (auto xdg = xdg_dir("XDG_CONFIG_HOME")) return *xdg / "KestrixRecall";
    return home_or_dot() / ".config" / "KestrixRecall";
}

fs::path local_data_dir() {
    if (auto xdg = xdg_dir("XDG_DATA_HOME")) return *xdg;
    return home_or_dot() / ".local" / "share";
}

fs::path hub_cache_dir() {
    if (auto hf = env_path("HF_HOME")) return fs::path(*hf) / "hub";
    return home_or_dot() / ".cache" / "huggingface" / "hub";
}

fs::path xdg_config_home(const fs::path& home) {
    if (auto xdg = xdg_dir("XDG_CONFIG_HOME")) return *xdg;
    return home / ".config";
}

std::optional<fs::path> appdata_dir() {
    if (auto appdata = env_path("APPDATA")) return fs::path(*appdata);
    if (auto xdg = xdg_dir("XDG_CONFIG_HOME")) return *xdg;
    if (auto home = home_dir_from_env()) return xdg_config_home(*home);
    return std::nullopt;
}

std::optional<fs::path> local_appdata_dir() {
    if (auto xdg = xdg_dir("XDG_DATA_HOME")) return *xdg;
    if (auto home = home_dir_from_env()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> resolve_placeholder_path(std::string_view path) {
    constexpr std::string_view kAppData = "%APPDATA%/";
    constexpr std::string_view kLocalAppData = "%LOCALAPPDATA%/";
    constexpr std::string_view kUserProfile = "%USERPROFILE%/";
    std::optional<fs::path> base;
    std::string_view rest = path;
    if (path.starts_with(kAppData)) {
        base = appdata_dir();
        rest.remove_prefix(kAppData.size());
    } else if (path.starts_with(kLocalAppData)) {
        base = local_appdata_dir();
        rest.remove_prefix(kLocalAppData.size());
    } else if (path.starts_with(kUserProfile)) {
        base = home_dir_from_env();
        rest.remove_prefix(kUserProfile.size());
    } else {
        base = home_dir_from_env();
    }
    if (!base) return std::nullopt;
    return *base / fs::path(rest);
}

namespace {

// The shared data folders of `XDG_DATA_DIRS` in their order, relative and
// repeated entries left out as the XDG rules say; the default when the
// variable is unset or names no usable folder.
std::vector<fs::path> xdg_data_dirs() {
    std::vector<fs::path> out;
    if (auto v = env_path("XDG_DATA_DIRS")) {
        std::string_view rest = *v;
        for (;;) {
            const size_t colon = rest.find(':');
            fs::path p(std::string(rest.substr(0, colon)));
            if (p.is_absolute()) out.push_back(std::move(p));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (out.empty()) out = {"/usr/local/share", "/usr/share"};
    return out;
}

}  // namespace

std::vector<fs::path> tool_scan_folders() {
    std::vector<fs::path> out;
    // "/usr/share/" and "/usr/share" are one folder: compared in normal
    // form, so that no shortcut is read twice.
    auto add = [&](fs::path p) {
        p = p.lexically_normal();
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    if (auto home = home_dir_from_env()) add(*home / "Desktop");
    const std::optional<fs::path> data_home = local_appdata_dir();
    if (data_home) add(*data_home / "applications");
    for (const fs::path& dir : xdg_data_dirs()) add(dir / "applications");
    // Programs installed from Snap or Flatpak show their shortcuts only in
    // their own export folders, which a session adds to XDG_DATA_DIRS only
    // when it was set up for them.
    add("/var/lib/snapd/desktop/applications");
    if (data_home) add(*data_home / "flatpak/exports/share/applications");
    add("/var/lib/flatpak/exports/share/applications");
    return out;
}

std::optional<fs::path> current_exe() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

bool create_private_dirs(const fs::path& dir, std::error_code& err) {
    err.clear();
    if (dir.empty()) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Walk the prefixes from the root down so that each folder we create is
    // made private at once; folders that exist are left exactly as they are.
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path() || part == prefix.root_name()) continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                err = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            continue;
        }
        if (errno != ENOENT) {
            err = std::error_code(errno, std::generic_category());
            return false;
        }
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                // Another process made it between our look and our mkdir.
                if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                err = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            err = std::error_code(errno, std::generic_category());
            return false;
        }
        // The umask may have taken bits away; the owner needs all three.
        if (::chmod(prefix.c_str(), 0700) != 0) {
            err = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    return true;
}

}  // namespace qvz::platform
