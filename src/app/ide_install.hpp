#pragma once
// `--list-ides` and `--install-ide`: the table of supported AI coding tools
// and the installation of the "kestrix-recall" MCP entry into each named
// tool's configuration file in the user's home folder, so that the tool
// starts this server over stdio in its working folder.
//
// An existing configuration is only ever extended: a file that cannot be
// read or parsed, or whose shape cannot take the entry, is left untouched
// and the installation stops with an error. Files are replaced atomically.
//
// Threading: single-threaded, run once from the start-up.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::ide_install {

// Prints the table and its usage lines on standard output.
void list_ides();

// The configuration file of a lower-cased tool name below `home`, or none
// for an unsupported name. For trae and codebuddy the existing files decide.
std::optional<std::filesystem::path> ide_config_path(std::string_view name_lower, const std::filesystem::path& home);

// Why an existing configuration file cannot be extended.
struct ReadFailure {
    enum class Kind { Unreadable, Unparsable };
    Kind kind;
    std::string detail;  // the system's text, or the JSON reader's error
};
// Reads an existing configuration file that is about to be extended: blank
// text and "null" read as an empty object (nothing of the user's is in
// them); any other value is returned as parsed, whatever its type. The
// desktop's MCP writer shares this rule: what fails here is left untouched.
std::expected<json::Value, ReadFailure> read_existing_config(const std::filesystem::path& path);

// {"args": [...], "command": exe, "env": {}}.
json::Value mcp_server_entry(std::string_view exe_path);

// Installs every name of the comma-separated `value`. An error with text is
// printed by the entry; an error with an empty text means the lines were
// already printed (exit code 1 either way).
std::expected<void, std::string> install_ides(std::string_view value, bool dev_mode);

}  // namespace qvz::ide_install
