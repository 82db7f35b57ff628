/*
 * Turns an internal error text into one short message for the user, and refuses a single fixed
 * port. The text is lowercased once and its system error numbers are collected once; a chain of
 * tests then runs over those results and the first match returns. The order of the tests is
 * therefore part of the behaviour: a narrow test must stand before a broader one that would also
 * match. A text that matches nothing is quoted in a general failure message. No state is kept
 * between calls.
 */
#include "commands/user_error.hpp"

#include <cerrno>
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/text.hpp"

namespace qvz::desktop_commands {
namespace {

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Every number written as "os error N" in the text.
std::vector<long> os_error_numbers(std::string_view lower) {
    // The text must already be lowercase, because the tag is matched in lowercase only. For "open
    // failed (os error 13)" the digits after the tag give 13, and the closing bracket ends the
    // number. Several tags give several numbers, in text order.
    std::vector<long> out;
    constexpr std::string_view kTag = "os error ";
    for (size_t at = lower.find(kTag); at != std::string_view::npos; at = lower.find(kTag, at + 1)) {
        size_t i = at + kTag.size();
        long n = 0;
        size_t digits = 0;
        // Stopping after nine digits keeps the value at 999999999 or below, which fits even a
        // 32-bit long.
        while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && digits < 9) {
            n = n * 10 + (lower[i] - '0');
            ++i;
            ++digits;
        }
        // A tag with no digits after it adds nothing, so it can't show up as error 0.
        if (digits > 0) out.push_back(n);
    }
    return out;
}

bool any_os_error(const std::vector<long>& numbers, std::initializer_list<long> wanted) {
    return std::ranges::any_of(numbers, [&](long n) { return std::ranges::find(wanted, n) != wanted.end(); });
}

}  // namespace

std::string user_error_message(std::string_view err) {
    const std::string lower = text::to_lower(err);
    const std::string_view l = lower;
    const std::vector<long> os = os_error_numbers(l);

    if (has(err, "用户取消启动") || (has(l, "cancel") && has(l, "start"))) return "启动已取消。";
    // The original text is quoted here, not the lowercased one, so the program name keeps its
    // case.
    if (has(err, "找不到程序 ")) return fmt::format("{}。请安装该程序后重试。", err);
    if (has(err, "已有 sidecar 运行")) return "端口已被其他 QVZ 服务占用，请先停止现有服务再启动。";
    if (has(l, "enosys") || has(l, "error 0x80004005")) return "QVZ 服务程序无法在当前系统运行，请重新下载安装。";
    // "not found" alone is not enough here: without "sidecar" the text goes on to later tests,
    // such as the one for a missing project.
    if (any_os_error(os, {ENOENT}) || has(l, "enoent") || (has(l, "sidecar") && has(l, "not found")) ||
        (has(l, "qvz-sidecar") && has(l, "not found")) || has(l, "系统找不到指定的文件")) {
        // A failed start names the program it could not run; the user needs
        // to know which file is missing.
        constexpr std::string_view kProgram = "服务程序 ";
        const size_t at = err.find(kProgram);
        // The name ends at a colon followed by a space, so a colon inside a path such as "C:\x"
        // doesn't cut it short. From "服务程序 /opt/a: failed" the message takes "/opt/a". Without the
        // marker or the colon, the message without a name is used.
        const size_t colon = at == std::string_view::npos ? at : err.find(": ", at + kProgram.size());
        if (colon != std::string_view::npos)
            return fmt::format("QVZ 服务程序未找到（{}），请重新安装或联系技术支持。",
                               err.substr(at + kProgram.size(), colon - at - kProgram.size()));
        return "QVZ 服务程序未找到，请重新安装或联系技术支持。";
    }
    // "permission denied" counts as a start failure only together with "sidecar"; otherwise it
    // reaches the later test about writing the configuration.
    if (any_os_error(os, {EACCES, EPERM}) || has(l, "拒绝访问") ||
        (has(l, "permission denied") && has(l, "sidecar")))
        return "没有权限启动 QVZ 服务，请以管理员身份运行或检查杀毒软件拦截。";
    if (any_os_error(os, {ETXTBSY, EBUSY}) || has(l, "文件已被另一个进程使用") ||
        has(l, "being used by another process"))
        return "QVZ 服务文件被占用，请关闭其他 QVZ 实例后重试。";
    if (has(l, "sidecar") && (has(l, "not running") || has(l, "未启动"))) return "QVZ 服务未启动，请点击「启动服务」按钮。";
    // Stands before the timeout tests, so "tcp connect error: timed out" is reported as a failed
    // connection.
    if (has(l, "connection refused") || has(l, "connect refused") || has(l, "tcp connect error"))
        return "无法连接到 QVZ 服务，请检查端口是否被占用，或重启应用。";
    if ((has(l, "health check") && has(l, "timeout")) || has(l, "健康检查超时"))
        return "QVZ 服务启动超时，请检查端口是否被占用，或关闭防火墙后重试。";
    if (has(l, "timeout") || has(l, "timed out") || has(l, "超时"))
        return "QVZ 服务启动超时，请检查系统资源是否充足，或重启应用后重试。";
    if (has(l, "rwlock") && (has(l, "poison") || has(l, "poisoned") || has(l, "毒化")))
        return "QVZ 遇到内部错误（配置锁异常），请重启应用。";
    if (has(l, "serialize") || has(l, "deserialize") || (has(l, "json") && has(l, "parse")))
        return "配置文件格式错误，请尝试重置配置或重启应用。";
    if (has(l, "permission denied") || has(l, "access denied") || has(l, "eacces"))
        return "没有权限写入配置文件，请检查磁盘权限或以管理员身份运行。";
    if (has(l, "disk") || has(l, "no space") || (has(l, "storage") && has(l, "full")))
        return "磁盘空间不足，无法保存配置。请清理磁盘后重试。";
    // Reached only after the permission and disk tests, so "save config: access denied" gets the
    // more exact permission message.
    if (has(l, "config") && (has(l, "save") || has(l, "write") || has(l, "写入")))
        return "无法保存配置，请检查磁盘空间和权限，或重启应用。";
    if ((has(l, "project") && has(l, "not found")) || has(l, "路径不存在"))
        return "项目路径不存在，请选择有效的项目目录。";
    if (has(l, "not a directory") || has(l, "不是有效的目录")) return "选择的路径不是有效的目录，请选择项目文件夹。";
    if (has(l, "dns") || has(l, "resolve")) return "网络无法解析服务器地址，请检查网络连接。";
    if (has(l, "ssl") || has(l, "tls") || has(l, "certificate")) return "安全连接失败，请检查系统时间和网络代理设置。";
    if (has(l, "port") &&
        (has(l, "in use") || has(l, "occupied") || has(l, "被占用") || has(l, "already in use")))
        return "端口被占用，请关闭占用端口的程序，或重启应用自动切换端口。";
    if (has(l, "429") || has(l, "请求过于频繁")) return "操作过于频繁，请稍后重试。";
    return fmt::format("操作失败：{}。如果问题持续，请重启应用或联系技术支持。", err);
}

// No port given is accepted, as is every number except 3111.
std::optional<std::string> check_stable_port(std::optional<uint16_t> port) {
    if (port && *port == 3111) return std::string(kStablePortRefusal);
    return std::nullopt;
}

}  // namespace qvz::desktop_commands
