/*
 * Merges server entries into a JSON configuration along one path: check the new entries, parse the
 * present file, edit the document in memory, back the file up, then replace it. No step before the
 * backup touches the configuration, so an early failure leaves it as it was. Both file helpers
 * hand their bytes to atomic_file::write_atomic and take the mode from existing_mode. The upgrade
 * check works on a parsed server list alone and changes nothing; it relies on url_port to compare
 * ports.
 */
#include "agents/mcp_config_writer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "agents/agent_log.hpp"
#include "app/export_import.hpp"
#include "app/ide_install.hpp"
#include "base/atomic_file.hpp"
#include "platform/files.hpp"

namespace qvz::mcp_config_writer {

namespace fs = std::filesystem;

namespace {

std::string os_text(std::error_code ec) { return platform::os_error_text(ec); }

// Logs the text and returns it as the error, so the log and the caller's report match. The text is
// formatted into the log before it is moved from.
std::expected<void, std::string> fail(std::string text) {
    agent_log::error(fmt::format("[MCP配置] {}", text));
    return std::unexpected(std::move(text));
}

// Where a write of `path` lands: the target of a link (so a configuration
// kept in a dotfiles folder stays linked), else the path itself.
fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path resolved = fs::canonical(path, ec);
        if (!ec) return resolved;
    }
    return path;
}

// stat follows links, so a link yields its target's mode. The mask 07777 keeps the permission,
// set-id and sticky bits and drops the file type. A missing or non-regular file gives `fallback`.
unsigned existing_mode(const fs::path& path, unsigned fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
    return static_cast<unsigned>(st.st_mode & 07777);
}

// Sorting happens here, at output, so the order in which the merge sets and erases members does
// not affect the file.
std::string pretty(const json::Value& v) { return json::to_string(export_import::sorted_keys(v), json::Layout::Pretty); }

}  // namespace

// Just the last extension is replaced: settings.local.json becomes settings.local.json.bak.
fs::path backup_path_for(const fs::path& path) {
    fs::path b = path;
    b.replace_extension(".json.bak");
    return b;
}

// The link is resolved first, so both the mode lookup and the write work on the real file rather
// than on the link.
std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
    const fs::path target = write_target(path);
    auto r = atomic_file::write_atomic(target, bytes, existing_mode(target, 0600));
    if (!r) return std::unexpected(r.error());
    return {};
}

// `to` is used as given, without resolving a link there, unlike in replace_file. The content is
// read whole before `to` is written, so a failed read leaves an older copy in place.
std::expected<void, std::error_code> copy_file_atomic(const fs::path& from, const fs::path& to) {
    auto bytes = platform::read_file(from, platform::FileKind::Regular);
    if (!bytes) return std::unexpected(bytes.error());
    auto r = atomic_file::write_atomic(to, *bytes, existing_mode(from, 0600));
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> write_mcp_config(const fs::path& path, const json::Value& config) {
    const fs::path folder = path.parent_path();
    // A bare file name has an empty parent path, and there is then no folder to create.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(fmt::format("创建目录失败: {} ({})", folder.string(), os_text(ec)));
        agent_log::debug(fmt::format("[MCP配置] 已确保目录存在: {}", folder.string()));
    }
    // Presence is what counts here. A "mcpServers" value that is not an object passes this test
    // and adds no entries in the merge below.
    const json::Value* wanted = config.find("mcpServers");
    if (!config.is_object() || wanted == nullptr) {
        return fail(fmt::format("要写入的配置不是含 mcpServers 的 JSON 对象，未写入: {}", path.string()));
    }

    std::error_code ec;
    // With no file there is nothing to merge or back up, so `config` is written as it stands.
    if (!fs::exists(path, ec)) {
        agent_log::info(fmt::format("[MCP配置] 目标文件不存在，将创建新文件: {}", path.string()));
        if (auto w = replace_file(path, pretty(config)); !w)
            return fail(fmt::format("写入配置失败: {} ({})", path.string(), os_text(w.error())));
        agent_log::info(fmt::format("[MCP配置] 配置已写入: {}", path.string()));
        return {};
    }

    agent_log::info(fmt::format("[MCP配置] 目标文件已存在，尝试合并 ({})", path.string()));
    // The user's other settings live in this file: what cannot be read or
    // understood is left exactly as it is.
    auto parsed = ide_install::read_existing_config(path);
    // Both kinds of failure stop the write; they are told apart just to give the user a fitting
    // text.
    if (!parsed) {
        if (parsed.error().kind == ide_install::ReadFailure::Kind::Unreadable)
            return fail(fmt::format("读取现有配置失败，已保留原文件未修改: {} ({})", path.string(), parsed.error().detail));
        return fail(fmt::format("现有配置无法解析，已保留原文件未修改: {} ({})", path.string(), parsed.error().detail));
    }
    if (!parsed->is_object()) {
        return fail(fmt::format("现有配置的顶层不是 JSON 对象，已保留原文件未修改: {}", path.string()));
    }

    json::Value doc = std::move(*parsed);
    // Starts from an empty object, so a missing "mcpServers", or one of another type, is replaced
    // by a proper list.
    json::Value servers = json::Value::object();
    if (const json::Value* s = doc.find("mcpServers"); s != nullptr && s->is_object()) servers = *s;
    for (std::string_view legacy : kLegacyNames) {
        json::Object& members = servers.get_object();
        auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == legacy; });
        if (it == members.end()) continue;
        members.erase(it);
        agent_log::info(fmt::format("[MCP配置] 已移除旧配置项: {}", legacy));
    }
    // A "command" member marks an entry that starts a process. It is removed whole before the new
    // entries go in, so none of its members can linger beside a "url".
    if (const json::Value* current = servers.find(kServerName);
        current != nullptr && current->is_object() && current->find("command") != nullptr) {
        agent_log::info("[MCP配置] 检测到旧的 stdio 模式 qvz-memory 配置，将替换为 HTTP 模式");
        json::Object& members = servers.get_object();
        std::erase_if(members, [](const json::Member& m) { return m.key == kServerName; });
    }
    // New entries go in after the removals, so a name that was just erased can come back with its
    // new value. Servers under other names stay.
    if (wanted->is_object())
        for (const json::Member& m : wanted->get_object()) servers.set(m.key, m.value);
    doc.set("mcpServers", std::move(servers));

    // The backup comes after the merge is complete in memory, so a file that fails to parse does
    // not overwrite the backup of an earlier run.
    const fs::path backup = backup_path_for(path);
    if (auto b = copy_file_atomic(path, backup); !b) {
        return fail(fmt::format("备份原配置失败，已保留原文件未修改: {} ({})", backup.string(), os_text(b.error())));
    }
    agent_log::info(fmt::format("[MCP配置] 已备份原配置到: {}", backup.string()));

    if (auto w = replace_file(path, pretty(doc)); !w)
        return fail(fmt::format("写入合并配置失败: {} ({})", path.string(), os_text(w.error())));
    agent_log::info(fmt::format("[MCP配置] 配置已合并写入: {}", path.string()));
    return {};
}

std::optional<uint16_t> url_port(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information may hold a colon of its own; left in, "user:pw@host" would have "pw" taken
    // for the port.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t colon;
    // An IPv6 address contains colons, so the port colon must directly follow the bracket: in
    // "[::1]:3099" the bracket closes at index 4 and the colon is at 5.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
            return std::nullopt;
        colon = close + 1;
    } else {
        colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
    }
    std::string_view digits = authority.substr(colon + 1);
    // Five digits reach 99999 at most, which keeps the sum below far inside 32 bits; the range
    // test then rejects 65536 and above.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Tests run from certain to detailed: an old server name or a "command" entry settles it at once,
// and the port matters only when neither is present.
bool is_outdated(const json::Value& servers, uint16_t port) {
    if (servers.find("kestrix-recall") != nullptr) return true;
    const json::Value* current = servers.find(kServerName);
    if (current != nullptr && current->is_object() && current->find("command") != nullptr) return true;
    for (std::string_view name : {"qvz", "qvz-memory-stdio", "qvz-stdio"})
        if (servers.find(name) != nullptr) return true;
    if (current != nullptr && current->is_object()) {
        const json::Value* url = current->find("url");
        if (url != nullptr && url->is_string()) {
            // The port is compared exactly: a substring test would keep
            // port 30990 for 3099.
            if (url_port(url->get_string()) == port) return false;
            agent_log::info(
                fmt::format("[自动升级] qvz-memory URL 端口不匹配: 配置={}, 期望端口={}", url->get_string(), port));
            return true;
        }
    }
    // A list without the current entry, or with one that has neither "command" nor a string "url",
    // is not outdated.
    return false;
}

}  // namespace qvz::mcp_config_writer
