/*
 * Lists the supported tools and registers this executable as an MCP server in their configuration
 * files. For each name of a comma-separated list, `install_ides` finds the tool's file, reads what
 * is already there, sets the single entry `kestrix-recall` under `mcpServers` and replaces the
 * file atomically. A file that cannot be read, parsed or extended is left as it is and ends the
 * run. Progress goes to standard output and failure messages go to standard error.
 */
#include "app/ide_install.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "app/export_import.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::ide_install {

namespace fs = std::filesystem;

namespace {

// Used for the printed list only. Whether a name can be installed is decided by `ide_config_path`,
// so a new tool needs a row here, a branch there and a place in the help lines of `install_ides`.
struct Tool {
    std::string_view name;
    std::string_view category;
};

// The listed tools, in table order; all of them are installable.
constexpr std::array<Tool, 16> kTools{{
    {"trae", "IDE"},           {"trae-cn", "IDE"},        {"cursor", "IDE"},     {"vscode", "IDE"},
    {"windsurf", "IDE"},       {"codebuddy", "IDE"},      {"qoder", "IDE"},      {"kiro", "IDE"},
    {"gemini", "CLI/桌面"},    {"gemini-cli", "CLI/桌面"}, {"comate", "AI 助手"}, {"roo", "AI 助手"},
    {"roo-code", "AI 助手"},   {"cline", "AI 助手"},      {"cloudbase", "平台"}, {"cloudbase-mcp", "平台"},
}};

void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}
void err(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fputc('\n', stderr);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The empty error text stands for a failure whose message has already gone to standard error.
std::expected<void, std::string> fail_printed() { return std::unexpected(std::string()); }

}  // namespace

void list_ides() {
    out("支持的 IDE 和 AI 工具列表");
    out(text::repeat("═", 43));
    out("");
    out("  名称               类别        可安装");
    out("  ────────────────   ──────────  ──────");
    for (const auto& t : kTools)
        out(fmt::format("  {} {} {}", text::pad_right(t.name, 20), text::pad_right(t.category, 12), "✓ 是"));
    out("");
    out("用法:");
    out("  安装单个 IDE:   quillstack-server --install-ide <名称>");
    out("  安装多个 IDE:   quillstack-server --install-ide <名称1>,<名称2>");
    out("  列出所有 IDE:   quillstack-server --list-ides");
    out("  查看完整帮助:   quillstack-server --help");
}

// Maps a name to its configuration file, or to nothing when the name is unknown. Names are
// compared exactly in lower case, so the caller must lower them first. For `trae` and `codebuddy`
// the result also depends on which files exist at the time of the call.
std::optional<fs::path> ide_config_path(std::string_view n, const fs::path& home) {
    if (n == "trae") {
        fs::path cn = home / ".trae-cn" / "trae-mcp.json";
        return path_exists(cn) ? cn : home / ".trae" / "mcp.json";
    }
    if (n == "trae-cn") return home / ".trae-cn" / "trae-mcp.json";
    if (n == "cursor") return home / ".cursor" / "mcp.json";
    if (n == "vscode" || n == "code") return platform::xdg_config_home(home) / "Code" / "User" / "globalStorage" / "mcp.json";
    if (n == "windsurf") return home / ".windsurf" / "mcp.json";
    if (n == "codebuddy") {
        fs::path dotted = home / ".codebuddy" / ".mcp.json";
        fs::path plain = home / ".codebuddy" / "mcp.json";
        // The plain name is chosen only when it is the only one of the two that exists. With both
        // files or neither, the dotted name is used.
        return (!path_exists(dotted) && path_exists(plain)) ? plain : dotted;
    }
    if (n == "qoder") return home / ".qoder" / "settings.json";
    if (n == "kiro") return home / ".kiro" / "settings" / "mcp.json";
    if (n == "gemini" || n == "gemini-cli") return home / ".gemini" / "settings.json";
    if (n == "comate") return home / ".comate" / "mcp.json";
    if (n == "roo" || n == "roo-code") return home / ".roo" / "mcp.json";
    if (n == "cline") return home / ".cline" / "mcp.json";
    if (n == "cloudbase" || n == "cloudbase-mcp") return home / ".cloudbase-mcp" / "mcp.json";
    return std::nullopt;
}

std::expected<json::Value, ReadFailure> read_existing_config(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::unexpected(ReadFailure{ReadFailure::Kind::Unreadable, std::strerror(errno)});
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool read_ok = std::ferror(f) == 0;
    // `errno` is saved at once because `fclose` may change it before the text is made.
    const int read_errno = errno;
    std::fclose(f);
    if (!read_ok) return std::unexpected(ReadFailure{ReadFailure::Kind::Unreadable, std::strerror(read_errno)});
    // A blank file is not valid JSON, yet it holds no settings to lose, so it counts as an empty
    // object, as does a top-level `null` below. Other non-object values are returned as they are
    // and refused by `install_ides`.
    auto parsed = text::is_blank(text) ? json::Result<json::Value>(json::Value::object()) : json::parse(text);
    if (!parsed) return std::unexpected(ReadFailure{ReadFailure::Kind::Unparsable, parsed.error().to_string()});
    if (parsed->is_null()) return json::Value::object();
    return std::move(*parsed);
}

// The entry is the same for each tool apart from the executable path. `--src-dir .` is relative,
// so it means the working directory in which the tool starts the server.
json::Value mcp_server_entry(std::string_view exe_path) {
    json::Value e = json::Value::object();
    json::Value args = json::Value::array();
    for (const char* a : {"--src-dir", ".", "--stdio", "--multi-window", "3"}) args.push_back(a);
    e.set("args", std::move(args));
    e.set("command", std::string(exe_path));
    e.set("env", json::Value::object());
    return e;
}

std::expected<void, std::string> install_ides(std::string_view value, bool dev_mode) {
    if (dev_mode) {
        err("[开发模式] --install-ide 被拒绝：开发模式下禁止修改全局 IDE 配置。请使用稳定版二进制执行此操作。");
        return std::unexpected(std::string(
            "开发模式下不允许安装 IDE 配置（避免修改稳定版用户的全局 IDE 配置）。请使用稳定版二进制执行 --install-ide。"));
    }
    std::vector<std::string> names;
    size_t start = 0;
    // Splits at commas, trims each piece and drops empty ones: "cursor, ,kiro," gives cursor and
    // kiro. The last piece has no comma after it, which ends the loop.
    for (;;) {
        size_t end = value.find(',', start);
        std::string_view piece = text::trim(value.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                              : end - start));
        if (!piece.empty()) names.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (names.empty()) return std::unexpected(std::string("错误: --install-ide 需要至少指定一个有效的 IDE 名称"));

    const fs::path home = platform::profile_dir().value_or(fs::path("."));
    // The names are handled one after another and the first failure returns. With "cursor,foo" the
    // file for cursor is already written when foo is refused.
    for (const std::string& name : names) {
        auto exe = platform::current_exe();
        if (!exe) {
            err("错误: 无法获取可执行文件路径: /proc/self/exe 不可读");
            return fail_printed();
        }
        // Lowering the name here lets "Cursor" match, while messages keep the spelling the user
        // typed.
        auto path = ide_config_path(text::ascii_lower(name), home);
        if (!path) {
            err(fmt::format("错误: 不支持的 IDE/工具: {}", name));
            err("支持的 IDE: trae, trae-cn, cursor, vscode, windsurf, codebuddy, qoder, kiro");
            err("支持的 CLI/桌面工具: gemini, gemini-cli, comate, roo, cline, cloudbase");
            err("用法: quillstack-server --install-ide <名称>");
            return fail_printed();
        }
        const std::string exe_text = exe->string();
        out(text::repeat("═", 43));
        out("  Kestrix Recall IDE 自动配置工具");
        out(text::repeat("═", 43));
        out("");
        out(fmt::format("  目标 IDE: {}", name));
        out(fmt::format("  配置文件: {}", path->string()));
        out(fmt::format("  可执行文件: {}", exe_text));
        out("");
        // Standard output may be buffered, so it is flushed to put this heading before any failure
        // line that follows on standard error.
        std::fflush(stdout);

        fs::path folder = path->parent_path();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec) {
                err(fmt::format("  ✗ 无法创建配置目录: {}", ec.message()));
                return fail_printed();
            }
            out(fmt::format("  ✓ 已创建配置目录: {}", folder.string()));
        }

        json::Value config = json::Value::object();
        if (!path_exists(*path)) {
            out("  配置文件不存在，将创建新配置");
        } else {
            // The user's other settings live in this file: never replace
            // what cannot be read or understood.
            auto parsed = read_existing_config(*path);
            if (!parsed) {
                if (parsed.error().kind == ReadFailure::Kind::Unreadable) {
                    err(fmt::format("  ✗ 无法读取现有配置，已保留原文件未修改: {}", parsed.error().detail));
                } else {
                    err(fmt::format("  ✗ 现有配置文件格式错误，已保留原文件未修改: {}", parsed.error().detail));
                    err("  提示: 请修正该文件后重试，或手动添加 mcpServers.kestrix-recall 配置");
                }
                return fail_printed();
            }
            const json::Value* servers = parsed->find("mcpServers");
            // A missing or `null` `mcpServers` is acceptable and gets an object below. Any other
            // type, such as an array, is refused because adding the entry would mean discarding
            // what the user has there.
            if (!parsed->is_object() || (servers != nullptr && !servers->is_object() && !servers->is_null())) {
                err("  ✗ 现有配置的顶层或 mcpServers 不是 JSON 对象，已保留原文件未修改");
                return fail_printed();
            }
            out("  ✓ 已读取现有配置");
            // The user's settings keep their values, but the file is written back with its keys in
            // ascending order.
            config = export_import::sorted_keys(*parsed);
        }

        json::Value* servers = config.find("mcpServers");
        if (servers != nullptr && servers->is_object()) {
            if (const json::Value* old = servers->find("kestrix-recall")) {
                out("  ⚠ 已存在 kestrix-recall 配置，将更新");
                out(fmt::format("    旧配置: {}", json::to_string(*old)));
            }
        }
        // `servers` must point into `config` itself, since the next line edits the document
        // through it. A present object is kept with its other servers; a missing or `null` one is
        // replaced by a new object.
        if (servers == nullptr || servers->is_null()) servers = &config.set("mcpServers", json::Value::object());
        // Replaces an older entry as a whole, so `args`, `command` and `env` all come from
        // `mcp_server_entry` and nothing of the old entry is merged in.
        servers->set("kestrix-recall", mcp_server_entry(exe_text));

        std::string text = json::to_string(config, json::Layout::Pretty);
        if (auto w = atomic_file::write_atomic(*path, text); !w) {
            err(fmt::format("  ✗ 配置写入失败: {}", w.error().message()));
            err("  提示: 请检查目录权限或手动编辑配置文件");
            err("  手动配置内容:");
            // The hints are flushed first, then the complete merged document goes to standard
            // output, ready to be put into the file by hand.
            std::fflush(stderr);
            out(text);
            return fail_printed();
        }
        out(fmt::format("  ✓ 配置已写入: {}", path->string()));
        out("");
        out(text::repeat("═", 43));
        out("  安装完成！");
        out(text::repeat("═", 43));
        out("");
        out("  下一步:");
        out(fmt::format("  1. 重启 {}", name));
        out("  2. 在 AI 对话中即可使用以下工具:");
        out("     - search_code: 搜索项目代码");
        out("     - remember: 让 AI 记住重要信息");
        out("     - recall: 检索历史记忆");
        out("     - dao_metrics: 查看记忆系统健康度");
        out("");
        out("  ⚠ 注意: 每个项目只能运行一个 QVZ 实例。");
        out("    如果你在同一个项目中打开了多个聊天窗口，");
        out("    第二个窗口的 QVZ 将不会重复启动（这是正常限制）。");
        out("    不同项目之间完全隔离，互不影响。");
        out("");
        out("  💡 卸载保护: 记忆数据存储在用户目录 (~/.kestrix-recall/)，卸载 IDE 不会丢失。");
        out("    如需备份请使用: quillstack-server --export ~/backup/qvz-data.json");
        out("");
        out("  提示: 启动 HTTP 服务查看可视化仪表盘:");
        out("    quillstack-server --port 3099");
        out("    然后访问 http://localhost:3099/dashboard");
        std::fflush(stdout);
    }
    return {};
}

}  // namespace qvz::ide_install
