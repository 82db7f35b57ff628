#pragma once
// Writes the memory server's entry into an agent's MCP configuration file
// without losing what the file already holds: the entry is merged into
// "mcpServers", the names earlier releases used are removed, and members
// come out sorted by key in the pretty layout.
//
// These are other programs' files. A file that cannot be read or parsed
// (settings with comments, for example) is left untouched and the write
// reported as failed, as `--install-ide` does. An existing file is copied
// to "<name>.json.bak" first, and a backup that cannot be made stops the
// write; the file is then replaced atomically with its mode kept. A file
// reached through a symbolic link is written at the link's target, so the
// link stays.
//
// Threading: no lock of its own; callers hold the agent-state lock so that
// two writers of this process never touch one file at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::mcp_config_writer {

// Server names of earlier releases, removed at every merge, in this order.
inline constexpr std::string_view kLegacyNames[] = {"kestrix-recall", "qvz", "qvz-memory-stdio", "qvz-stdio"};
inline constexpr std::string_view kServerName = "qvz-memory";

// The path with its extension replaced by "json.bak" (mcp.json →
// mcp.json.bak; a name without extension gets ".json.bak").
std::filesystem::path backup_path_for(const std::filesystem::path& path);

// Writes `config` (an object with "mcpServers") into the file at `path`,
// creating folders and the file as needed. Errors are the texts the
// commands log and report.
std::expected<void, std::string> write_mcp_config(const std::filesystem::path& path, const json::Value& config);

// The port of an "http://host:port/…" URL, exactly as written; nullopt
// when the URL names none or it is not a 16-bit number.
std::optional<uint16_t> url_port(std::string_view url);

// Whether an existing server list (the "mcpServers" object) holds an entry
// that the automatic upgrade replaces for `port`. Logs the port mismatch.
bool is_outdated(const json::Value& servers, uint16_t port);

// Byte-for-byte copy of `from` to `to`, written atomically with the mode
// of `from`. Shared with the rules files.
std::expected<void, std::error_code> copy_file_atomic(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
// Replaces (or creates) the file at `path` atomically, keeping the mode of
// an existing file (new files get 0600) and writing through a link.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qvz::mcp_config_writer
