/*
 * Reads the command line into RunOptions through a table, fills the gaps from other configuration
 * sources, and builds the texts shown or logged at start-up. walk_args looks up each argument in
 * kOptions and lets the matching row store a value or end the walk. apply_config_sources needs the
 * options already walked, because it replaces only what the command line left open. The other
 * functions check the bind address, parse numbers and mask secrets in command lines. Warnings and
 * notices go to a LineSink from the caller, and errors come back as text.
 */
#include "app/cli.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace qvz::cli {

namespace {

// Fills the base URL of an openai setting when the wizard file names none.
constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";
constexpr const char* kUserGuideUrl = "https://github.com/kestrix/kestrix-recall/blob/main/docs/USER_GUIDE.md";
constexpr const char* kProductTitle = "Kestrix Recall (Q-VZ)";
// Stands in for a secret in start-up lines and logged command lines.
constexpr std::string_view kHidden = "[已隐藏]";

// What an option does when its value is the missing last argument.
enum class Missing { NotApplicable, Ignore, Fail };

// One row of the option table. walk_args looks at stop first, then takes_value, then missing, so
// apply is not called for rows that stop the walk. missing_error is used only in rows marked
// Missing::Fail.
struct Option {
    std::string_view name;
    std::string_view alias;  // empty when none
    bool takes_value;
    Missing missing;
    std::string_view missing_error;
    // Applies the option; `value` is empty for flags.
    void (*apply)(RunOptions&, std::string_view value, const LineSink& warn);
    Stop stop;  // Stop::End: the walk goes on
};

// Applied at its place in the walk, so order decides the port: "--port 4000 --dev" ends with
// kDevPort, "--dev --port 4000" with 4000. Setting port_given keeps apply_config_sources from
// putting the configured default port over the development port.
void set_dev(RunOptions& o) {
    o.dev_mode = true;
    o.port = kDevPort;
    o.port_given = true;
    // Set during the walk on purpose: the configuration paths follow it, and
    // no other thread exists yet.
    ::setenv("QVZ_DEV_MODE", "1", 1);
    // A --data-dir seen earlier is kept and one seen later overwrites this default, so the
    // explicit path wins in either order. Without a home directory the path starts at the current
    // directory.
    if (!o.data_dir) {
        const std::filesystem::path home = platform::home_dir_from_env().value_or(".");
        o.data_dir = fmt::format("{}/.kestrix-recall/dev/data/", home.string());
    }
}

// port_given is set before the value is parsed, so a refused value also blocks the configured
// port: "abc" or "65536" gives kDefaultPort whatever the configuration says. Bad input only warns
// and does not stop the walk.
void apply_port(RunOptions& o, std::string_view v, const LineSink& warn) {
    o.port_given = true;
    auto n = parse_unsigned(v, 65535);
    if (!n) {
        warn(fmt::format("警告: 无效端口号 '{}', 使用默认端口 {} ({})\n", v, kDefaultPort, n.error()));
        o.port = kDefaultPort;
        return;
    }
    o.port = static_cast<uint16_t>(*n);
}

// Bad input falls back to 1, not to the nearest limit: both 0 and 25 give 1. The parse limit is
// the 32-bit maximum, so 25 gets the range warning while 5000000000 is already refused by
// parse_unsigned.
void apply_multi_window(RunOptions& o, std::string_view v, const LineSink& warn) {
    auto n = parse_unsigned(v, UINT32_MAX);
    if (!n) {
        warn(fmt::format("警告: 无效的窗口数 '{}', 使用默认值 1 ({})\n", v, n.error()));
        o.multi_window = 1;
        return;
    }
    if (*n < 1 || *n > 20) {
        warn(fmt::format("警告: --multi-window 值 {} 不合理，已限制为 1~20，使用 1\n", *n));
        o.multi_window = 1;
        return;
    }
    o.multi_window = static_cast<uint32_t>(*n);
}

// walk_args returns these texts whole when the option stands last, so each carries its own usage
// line. They have no final line break, unlike the warnings above.
constexpr std::string_view kErrDataDir = "错误: --data-dir 需要指定路径\n用法: quillstack-server --data-dir ~/my-qvz-data";
constexpr std::string_view kErrInstallIde =
    "错误: --install-ide 需要指定 IDE 名称\n用法: quillstack-server --install-ide <trae|cursor|vscode|windsurf>\n"
    "多 IDE 用逗号分隔: quillstack-server --install-ide trae,cursor,vscode";
constexpr std::string_view kErrToken =
    "错误: token 子命令需要指定操作\n用法: quillstack-server token <add <user>|list|revoke <user|哈希前缀>>";
constexpr std::string_view kErrModel =
    "错误: model 子命令需要指定操作\n用法: quillstack-server model <list|download|use|remove> [args]";
constexpr std::string_view kErrExport =
    "错误: --export 需要指定输出文件路径\n用法: quillstack-server --export ~/backup/qvz-export.json";
constexpr std::string_view kErrImport =
    "错误: --import 需要指定导入文件路径\n用法: quillstack-server --import ~/backup/qvz-export.json";
constexpr std::string_view kErrExplorationLog =
    "错误: --exploration-log 需要指定日志文件路径\n用法: quillstack-server --exploration-log ./exploration.jsonl";

// A lambda without captures converts to the plain function pointer that Option::apply holds. The
// value is copied into a string because the view only points into the argument list.
#define QVZ_SET(field) [](RunOptions& o, std::string_view v, const LineSink&) { o.field = std::string(v); }
// The body may hold several statements parted by semicolons, but a comma outside parentheses would
// split the macro argument. Rows that walk_args handles through stop pass a body that does
// nothing.
#define QVZ_FLAG(body) [](RunOptions& o, std::string_view, const LineSink&) { body; }

// The option table, in the order in which each argument is compared.
const Option kOptions[] = {
    {"--src-dir", "", true, Missing::Ignore, "", QVZ_SET(src_dir), Stop::End},
    {"--host", "", true, Missing::Ignore, "", QVZ_SET(host), Stop::End},
    {"--port", "", true, Missing::Ignore, "", apply_port, Stop::End},
    {"--stdio", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.stdio = true), Stop::End},
    {"--global", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.global = true), Stop::End},
    {"--db-path", "", true, Missing::Ignore, "", QVZ_SET(db_path), Stop::End},
    {"--data-dir", "", true, Missing::Fail, kErrDataDir, QVZ_SET(data_dir), Stop::End},
    {"--dev", "", false, Missing::NotApplicable, "", QVZ_FLAG(set_dev(o)), Stop::End},
    {"--llm-api", "", true, Missing::Ignore, "", QVZ_SET(llm_api), Stop::End},
    {"--install-ide", "", true, Missing::Fail, kErrInstallIde, QVZ_SET(install_ide), Stop::End},
    {"--list-ides", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.list_ides = true), Stop::End},
    {"model", "", true, Missing::Fail, kErrModel, QVZ_FLAG((void)o), Stop::Model},
    {"token", "", true, Missing::Fail, kErrToken, QVZ_FLAG((void)o), Stop::Token},
    {"--version", "-V", false, Missing::NotApplicable, "", QVZ_FLAG((void)o), Stop::Version},
    {"--help", "-h", false, Missing::NotApplicable, "", QVZ_FLAG((void)o), Stop::Help},
    {"--benchmark", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.benchmark = true), Stop::End},
    {"--benchmark-json", "", false, Missing::NotApplicable, "",
     QVZ_FLAG(o.benchmark = true; o.benchmark_json = true), Stop::End},
    {"--proxy", "", true, Missing::Ignore, "", QVZ_SET(proxy), Stop::End},
    {"--mode", "", true, Missing::Ignore, "", QVZ_SET(mode), Stop::End},
    {"--dashboard", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.dashboard = true), Stop::End},
    {"--multi-window", "", true, Missing::Ignore, "", apply_multi_window, Stop::End},
    {"--daemon", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.daemon = true; o.dashboard = true), Stop::End},
    {"--tray", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.tray = true), Stop::End},
    {"--export", "", true, Missing::Fail, kErrExport, QVZ_SET(export_path), Stop::End},
    {"--import", "", true, Missing::Fail, kErrImport, QVZ_SET(import_path), Stop::End},
    {"--disable-synthesis", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.disable_synthesis = true), Stop::End},
    {"--disable-dao-regulator", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.disable_dao_regulator = true),
     Stop::End},
    {"--disable-memory", "", false, Missing::NotApplicable, "", QVZ_FLAG(o.disable_memory = true), Stop::End},
    {"--exploration-log", "", true, Missing::Fail, kErrExplorationLog, QVZ_SET(exploration_log), Stop::End},
};

#undef QVZ_SET
#undef QVZ_FLAG

// Compares the whole argument, case included, so "--port=80" finds no row and walk_args reports it
// as unknown; an empty argument ends the same way. The returned pointer leads into the static
// table and stays valid for the whole run.
const Option* find_option(std::string_view arg) {
    if (arg.empty()) return nullptr;
    for (const auto& opt : kOptions) {
        if (arg == opt.name || (!opt.alias.empty() && arg == opt.alias)) return &opt;
    }
    return nullptr;
}

}  // namespace

// Writes by length, since a string_view need not end in a zero byte. No line break is added, so
// the text must bring its own.
void write_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Accepts decimal digits with at most one leading '+'; a minus sign, a space or a lone '+' is an
// error. Leading zeros are fine, so "0080" gives 80. The result is at most max, which lets callers
// narrow it without loss.
std::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    uint64_t n = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so n cannot wrap. With max 65535 and n 6553, the digit 5
        // passes because 65530 / 10 is 6553, while the digit 6 fails because 65529 / 10 is 6552.
        // After an overflow the loop goes on looking for bad characters, so "99999x" is reported
        // as an invalid digit, not as too large.
        if (!overflow && (n > (max - d) / 10)) overflow = true;
        if (!overflow) n = n * 10 + d;
    }
    // The second test matters for a max below 9, where max - d can wrap in the loop: with max 5,
    // "7" gets through the loop and is refused here.
    if (overflow || n > max) return std::unexpected(std::string("number too large to fit in target type"));
    return n;
}

// Walks from left to right, so a repeated option keeps its last value. Options take effect as they
// are met: when a later argument makes the walk fail, the environment variable set by --dev stays
// set.
std::expected<Walk, std::string> walk_args(std::span<const std::string> args, const LineSink& warn) {
    Walk w;
    for (size_t i = 0; i < args.size(); ++i) {
        const Option* opt = find_option(args[i]);
        if (opt == nullptr) return std::unexpected(fmt::format("未知参数: {}\n请使用 --help 查看可用选项", args[i]));
        // Ends the walk without looking at the rest: "--help --bogus" stops for help, while
        // "--bogus --help" fails on the unknown argument.
        if (opt->stop == Stop::Version || opt->stop == Stop::Help) {
            w.stop = opt->stop;
            return w;
        }
        // The remaining arguments belong to the subcommand and are not checked against the table.
        // "model use x" gives model_args "use" and "x"; token uses the same field. On success the
        // list has at least one entry.
        if (opt->stop == Stop::Model || opt->stop == Stop::Token) {
            if (i + 1 >= args.size()) return std::unexpected(std::string(opt->missing_error));
            w.stop = opt->stop;
            w.model_args.assign(args.begin() + static_cast<ptrdiff_t>(i + 1), args.end());
            return w;
        }
        if (!opt->takes_value) {
            opt->apply(w.options, {}, warn);
            continue;
        }
        // Only the last argument can get here, so the break leaves nothing unread. Options marked
        // Missing::Fail refuse the start instead of silently running without the path or name the
        // user meant to give.
        if (i + 1 >= args.size()) {
            if (opt->missing == Missing::Fail) return std::unexpected(std::string(opt->missing_error));
            break;  // an ignored option at the end changes nothing
        }
        // The next argument is taken as the value whatever it looks like: "--host --stdio" makes
        // "--stdio" the host. Skipping it afterwards keeps it from being looked up as an option.
        opt->apply(w.options, args[i + 1], warn);
        ++i;
    }
    return w;
}

std::string no_argument_refusal() {
    return "[QVZ] 无参启动被拦截。sidecar 仅作为后台服务运行。\n"
           "[QVZ] 请使用桌面端程序启动，或通过命令行指定参数。\n"
           "[QVZ] 用法: quillstack-server --help\n";
}

// With no arguments the walk cannot have set dashboard or daemon, so the exception applies only
// when something else has set them.
bool refuse_no_arguments(size_t arg_count, const RunOptions& o) {
    return arg_count == 0 && !o.dashboard && !o.daemon;
}

// The version is part of the format string, so it has to be changed here by hand.
std::string banner_lines() {
    std::string r = text::repeat("═", 43);
    return fmt::format("{}\n  {} v0.11.1\n  你的私人记忆管家 — 代码搜索 + 记忆服务\n{}\n", r, kProductTitle, r);
}

// The text is not built from kOptions, so a new or changed option needs its line edited here too.
// Only the title, the default port and the guide link come from constants.
std::string help_text() {
    std::string h;
    auto line = [&](std::string_view s) {
        h += s;
        h += '\n';
    };
    line(fmt::format("{} — AI 编程助手的记忆与检索插件", kProductTitle));
    line("");
    line("用法: quillstack-server [选项]");
    line("");
    line("搜索模式（三层优先级，第1位→第2位→最后）：");
    line("  第1位 — Fast Match（默认）: 零网络、零下载、秒启动，关键词匹配");
    line("  第2位 — LLM API Key: 交互式引导配置 API，用 LLM 翻译自然语言查询");
    line("  最后   — Smart Match: 用户确认后才从国内镜像下载，绝不访问外网");
    line("");
    line("选项:");
    line("  --src-dir <路径>    要索引的项目源码目录 [默认: 当前目录]");
    line("  --host <地址>       HTTP 绑定地址 [默认: 127.0.0.1]");
    line(fmt::format("  --port <端口>       HTTP 绑定端口 [默认: {}]", kDefaultPort));
    line("  --stdio             使用 stdio 传输模式（IDE 标准 MCP，推荐）");
    line("  --global            记忆跨项目共享 (~/.kestrix-recall/global/data/)");
    line("  --version, -V       显示版本号并退出");
    line("  --db-path <路径>    自定义记忆数据存储路径（优先级最高）");
    line("  --data-dir <路径>   自定义数据根目录（V2 统一数据目录）");
    line("  --llm-api <配置>    配置 LLM 查询翻译 (Tier 2)，格式见下方说明");
    line("  --proxy <代理地址>    HTTP/HTTPS 代理（如 http://127.0.0.1:7890）");
    line("  --mode <模式>        搜索模式: fast(默认/Tier1) | smart(Tier3,用户确认+国内镜像下载)");
    line("  --dashboard          启动桌面仪表盘模式（自动打开浏览器，含完整交互引导）");
    line("  --daemon             后台守护模式（无控制台运行，供桌面端agent使用）");
    line("  --tray               启用系统托盘图标（Windows 原生，右键菜单操作）");
    line("  --multi-window <N>   多窗口上限 (1~20, 默认 1)，允许同项目多窗口运行");
    line("  --install-ide <IDE>  自动配置 IDE/工具的 MCP 连接");
    line("                       IDE: trae, trae-cn, cursor, vscode, windsurf, codebuddy, qoder, kiro");
    line("                       CLI/桌面: gemini, comate, roo, cline, cloudbase");
    line("                       多工具用逗号分隔: --install-ide trae,cursor");
    line("  --benchmark         运行三层基准测试（人类可读输出）");
    line("  --benchmark-json    运行三层基准测试（JSON 格式，供 CI/CD 或仪表盘使用）");
    line("  --export <路径>     导出记忆数据到 JSON 文件（备份）");
    line("  --import <路径>     从 JSON 文件导入记忆数据（恢复）");
    line("  --help, -h          显示此帮助信息");
    line("");
    line("模型管理子命令（v0.6.0 新增）：");
    line("  model list                       列出已下载的模型");
    line("  model download <model_id>        下载模型（需 ml feature）");
    line("  model use <model_id>             设置默认模型（输出环境变量配置指引）");
    line("  model remove <model_id>          删除模型文件（需确认）");
    line("");
    line("  示例:");
    line("    quillstack-server model list");
    line("    quillstack-server model download BAAI/bge-small-zh");
    line("    quillstack-server model use BAAI/bge-small-zh");
    line("    quillstack-server model remove BAAI/bge-small-zh");
    line("");
    line("用户令牌子命令（每个用户一个令牌，令牌模式下以令牌确定身份）：");
    line("  token add <user>                 为用户生成新令牌（只显示这一次）");
    line("  token list                       列出令牌的用户、创建与最近使用时间");
    line("  token revoke <user|哈希前缀>     吊销令牌（运行中的服务一秒内生效）");
    line("");
    line("举个栗子:");
    line("  # Tier 1: 关键词匹配（默认，零网络）");
    line("  quillstack-server --src-dir ./src --port 3099");
    line("");
    line("  # Tier 1: 一键配置 IDE 的 MCP 连接");
    line("  quillstack-server --install-ide trae");
    line("");
    line("  # Tier 2: 配置 LLM API 翻译自然语言查询");
    line("  quillstack-server --src-dir ./src --llm-api openai:<你的API Key>:gpt-4o-mini");
    line("  quillstack-server --src-dir ./src --llm-api ollama:localhost:llama3");
    line("");
    line("  # Tier 3: 语义模型（从 hf-mirror 国内镜像下载，约 1-3 分钟）");
    line("  quillstack-server --src-dir ./src --mode smart");
    line("");
    line("  # 全局记忆（跨项目共享）");
    line("  quillstack-server --global --stdio");
    line("");
    line("  # 桌面端 agent（后台守护 + 托盘）");
    line("  quillstack-server --daemon --tray --src-dir ./src");
    line("");
    line("  # 仪表盘模式（自动打开浏览器）");
    line("  quillstack-server --dashboard");
    line("");
    line("  # 多窗口（同项目最多 3 个实例）");
    line("  quillstack-server --src-dir ./src --multi-window 3 --stdio");
    line("");
    line("  # 自定义数据目录");
    line("  quillstack-server --db-path D:/my-data --stdio");
    line("");
    line("  # 导出与导入（备份与恢复）");
    line("  quillstack-server --src-dir ./src --export ~/backup/qvz-2026-06-15.json");
    line("  quillstack-server --src-dir ./src --import ~/backup/qvz-2026-06-15.json");
    line("");
    line("LLM API 配置格式:");
    line("  OpenAI 兼容: openai:<API Key>:<模型名>:<API Base URL>");
    line("  Ollama:      ollama:<主机>:<模型名>");
    line("");
    line("启动后在 IDE 中配置 MCP 连接，AI 助手即可使用。");
    line(fmt::format("访问 http://localhost:{}/dashboard 查看可视化记忆管理仪表盘。", kDefaultPort));
    line(fmt::format("详细使用说明: {}", kUserGuideUrl));
    return h;
}

// Accepts exactly "localhost", an IPv4 address starting with 127, or the IPv6 loopback "::1". No
// name is looked up, so any other host name gets the last error even if it would resolve to this
// machine. Short forms such as "127.1" are refused as well, because inet_pton wants all four
// numbers.
std::expected<void, std::string> check_loopback_host(std::string_view host) {
    if (host == "localhost") return {};
    // inet_pton needs a zero-terminated string, which a string_view does not promise.
    std::string h(host);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        if (b[0] == 127) return {};
        return std::unexpected(fmt::format("错误: --host 必须是回环地址，拒绝绑定: {}", host));
    }
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return {};
        return std::unexpected(fmt::format("错误: --host 必须是回环地址，拒绝绑定: {}", host));
    }
    return std::unexpected(fmt::format("错误: --host 仅支持 localhost 或回环 IP，收到: {}", host));
}

// Builds an LLM setting from the text of the wizard file, with "||" between the fields. A file
// that is not configured, or has the type "none" or an unknown one, gives nothing and no message;
// a parse or decryption failure is reported through info and also gives nothing.
std::optional<std::string> llm_setting_from_wizard(std::string_view wizard_text, const DecryptKey& decrypt,
                                                   const LineSink& info) {
    auto parsed = json::parse(wizard_text);
    if (!parsed) {
        info(fmt::format("[配置] 解析 wizard.json 失败: {}\n", parsed.error().to_string()));
        return std::nullopt;
    }
    const json::Value& w = *parsed;
    const json::Value* configured = w.find("llm_configured");
    // The flag must be a real JSON true; the string "true" does not count.
    if (configured == nullptr || !configured->is_bool() || !configured->get_bool()) return std::nullopt;
    const json::Value* type = w.find("llm_type");
    if (type == nullptr || !type->is_string() || type->get_string().empty() || type->get_string() == "none")
        return std::nullopt;
    // The default replaces a value that is absent or not a string; an empty string in the file is
    // kept as it is.
    auto text_or = [&](const char* key, std::string def) {
        const json::Value* v = w.find(key);
        return (v != nullptr && v->is_string()) ? v->get_string() : def;
    };
    // Stays empty when the file holds no encrypted key, and an openai setting is still built with
    // the empty field. Decryption comes before the type is compared, so a failure ends the
    // function for either type.
    std::string key;
    if (const json::Value* enc = w.find("encrypted_api_key"); enc != nullptr && enc->is_string() &&
                                                             !enc->get_string().empty()) {
        // A missing decrypt function becomes an ordinary error here and takes the same path as a
        // failed decryption, rather than being called.
        auto clear = decrypt ? decrypt(enc->get_string())
                             : std::expected<std::string, std::string>(std::unexpected(std::string("解密组件不可用")));
        if (!clear) {
            info(fmt::format("[配置] 解密 wizard.json 的 API Key 失败: {}\n", clear.error()));
            return std::nullopt;
        }
        key = *clear;
    }
    const std::string& t = type->get_string();
    // The field order differs by type: openai has key, model, base URL, while ollama has base URL,
    // model and no key.
    if (t == "openai")
        return fmt::format("openai||{}||{}||{}", key, text_or("llm_model", "gpt-4o-mini"),
                           text_or("llm_base_url", kOpenAiBaseUrl));
    if (t == "ollama")
        return fmt::format("ollama||{}||{}", text_or("llm_base_url", "http://localhost:11434"),
                           text_or("llm_model", "llama3"));
    return std::nullopt;
}

// Fills options the command line left open. The LLM setting is taken from the command line, then
// the environment, then the global configuration, and in daemon mode from the wizard file last.
// Only a refused host makes this fail; a missing or unreadable LLM setting leaves the option empty
// and the start goes on.
std::expected<void, std::string> apply_config_sources(RunOptions& o, const AppConfigView& cfg,
                                                      const std::optional<std::string>& wizard_path,
                                                      const DecryptKey& decrypt, const LineSink& info) {
    // Stores the setting itself and returns whether it did. An empty variable counts as unset, so
    // the next source gets its turn.
    auto from_env = [&]() -> bool {
        auto v = env::get("QVZ_LLM_API");
        if (!v || v->empty()) return false;
        o.llm_api = *v;
        info("[配置] 从环境变量 QVZ_LLM_API 加载 LLM API（凭据已隐藏）\n");
        return true;
    };
    auto configured_llm = [&]() -> bool { return cfg.llm_api && !cfg.llm_api->empty(); };

    // In daemon mode the configured port and host are not applied; the values from the walk stand.
    if (!o.daemon) {
        if (!o.port_given && cfg.default_port != kDefaultPort) o.port = cfg.default_port;
        // There is no flag for a given host, so a host still equal to kDefaultHost counts as open
        // and gives way to the configured one.
        if (o.host == kDefaultHost && cfg.default_host != kDefaultHost) o.host = cfg.default_host;
        // The order of the conditions is the precedence: from_env has already stored the setting
        // when it returns true, and the configuration is used only when it returns false.
        if (!o.llm_api && !from_env() && configured_llm()) {
            o.llm_api = cfg.llm_api;
            info("[配置] 从全局配置加载 LLM API（凭据已隐藏）\n");
        }
    }
    // Runs after the configured host may have been taken over, so a host from either source has to
    // pass. It also comes before the daemon fallbacks, so a refused host ends the start without
    // the wizard file being opened.
    if (auto ok = check_loopback_host(o.host); !ok) return ok;
    // This is the daemon's turn at the environment, since the block above was skipped for it. In
    // normal mode an option still empty here means the variable was already found unset or empty.
    if (!o.llm_api) from_env();
    if (o.daemon && !o.llm_api) {
        if (configured_llm()) {
            o.llm_api = cfg.llm_api;
            info("[配置] daemon 模式从全局配置后备加载 LLM API（凭据已隐藏）\n");
        } else if (wizard_path) {
            // With an error code, exists does not throw. A missing wizard file is passed over in
            // silence, while one that exists but cannot be opened is reported.
            std::error_code ec;
            if (std::filesystem::exists(*wizard_path, ec)) {
                std::FILE* f = std::fopen(wizard_path->c_str(), "rb");
                if (f == nullptr) {
                    info(fmt::format("[配置] 读取 wizard.json 失败: {}\n", std::strerror(errno)));
                } else {
                    std::string text;
                    char buf[8192];
                    size_t n;
                    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                    // fread returns 0 both at the end of the file and on an error, so ferror tells
                    // them apart, and it must be asked before fclose ends the stream. After an
                    // error the partial text is dropped rather than parsed.
                    bool read_failed = std::ferror(f) != 0;
                    std::fclose(f);
                    if (read_failed) {
                        info("[配置] 读取 wizard.json 失败: 读取出错\n");
                    } else if (auto composed = llm_setting_from_wizard(text, decrypt, info)) {
                        o.llm_api = std::move(composed);
                        info("[配置] daemon 模式从 wizard.json 后备加载 LLM API（凭据已隐藏）\n");
                    }
                }
            }
        }
    }
    return {};
}

// Returns one warning at the first --llm-api whose value starts with "openai", and the text does
// not repeat the value. Writing the bound as i + 1 < size keeps args[i + 1] in range and avoids a
// wrap on an empty list.
std::optional<std::string> llm_api_key_warning(std::span<const std::string> args) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--llm-api") continue;
        const std::string& v = args[i + 1];
        // Only the OpenAI-compatible form carries a key; an Ollama setting
        // names a host and a model.
        if (v.rfind("openai", 0) == 0)
            return std::string(
                "[安全提示] --llm-api 中的 API Key 会出现在进程列表中，本机其他用户可见；建议改用环境变量 QVZ_LLM_API\n");
    }
    return std::nullopt;
}

// Joins the arguments with spaces, masking the value after --llm-api whole and the password in the
// one after --proxy. "srv --llm-api openai:k:m --stdio" becomes "srv --llm-api [已隐藏] --stdio".
// Arguments are not quoted, so one that contains a space cannot be told from two.
std::string redacted_command_line(std::span<const std::string> argv_with_program) {
    std::string out;
    // A view into the argument strings, which must not change during the loop. It starts empty, so
    // the first argument is copied as it stands.
    std::string_view previous;
    for (size_t i = 0; i < argv_with_program.size(); ++i) {
        if (i > 0) out += ' ';
        const std::string& arg = argv_with_program[i];
        if (previous == "--llm-api") {
            out += kHidden;
        } else if (previous == "--proxy") {
            out += redacted_proxy(arg);
        } else {
            out += arg;
        }
        // A hidden value is no option name, whatever its text.
        previous = previous == "--llm-api" || previous == "--proxy" ? std::string_view() : std::string_view(arg);
    }
    return out;
}

// Works like redacted_command_line except for the proxy value: "user:pw@proxy:8080" becomes
// "[已隐藏]@proxy:8080" here, where redacted_proxy would keep "user:". A new option that carries a
// secret has to be added to both functions.
std::string exploration_command_line(std::span<const std::string> argv_with_program) {
    std::string out;
    std::string_view previous;
    for (size_t i = 0; i < argv_with_program.size(); ++i) {
        if (i > 0) out += ' ';
        const std::string& arg = argv_with_program[i];
        if (previous == "--llm-api") {
            out += kHidden;
        } else if (previous == "--proxy") {
            // An experiment log is shared more widely than the console: the
            // user name goes with the password.
            size_t start = 0;
            if (size_t sep = arg.find("://"); sep != std::string::npos && sep > 0 &&
                                              std::all_of(arg.begin(), arg.begin() + static_cast<ptrdiff_t>(sep), [](char c) {
                                                  // The cast is needed because isalnum is undefined
                                                  // for negative char values, which non-ASCII bytes
                                                  // can be.
                                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                                         c == '-' || c == '.';
                                              }))
                start = sep + 3;
            // Searches from the end because a password may itself hold '@': "user:p@ss@proxy" is
            // hidden up to the second one. Without any '@' there is no user part and the value is
            // copied unchanged.
            const size_t at = arg.rfind('@');
            out += at != std::string::npos && at >= start ? arg.substr(0, start) + std::string(kHidden) + arg.substr(at)
                                                          : arg;
        } else {
            out += arg;
        }
        previous = previous == "--llm-api" || previous == "--proxy" ? std::string_view() : std::string_view(arg);
    }
    return out;
}

// Hides the password of a proxy setting and keeps the user name and host: "user:pw@proxy:8080"
// becomes "user:[已隐藏]@proxy:8080". A value without a password comes back unchanged.
std::string redacted_proxy(std::string_view url) {
    // A scheme is letters, digits, '+', '-' and '.'; anything else before
    // "://" belongs to the user part of a URL written without a scheme.
    size_t start = 0;
    if (size_t sep = url.find("://"); sep != std::string_view::npos && sep > 0) {
        const std::string_view scheme = url.substr(0, sep);
        const bool is_scheme = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        });
        if (is_scheme) start = sep + 3;
    }
    // The user part ends at the last '@': a password typed without escapes
    // may hold '@' or '/', and hiding too much beats showing part of it.
    const size_t at = url.rfind('@');
    // Without '@' a colon only parts host and port, so "proxy:8080" is returned as it is.
    if (at == std::string_view::npos || at < start) return std::string(url);
    // Starting the search at start skips the colon of the scheme. The first colon ends the user
    // name, so later ones count as part of the password: "user:p:w@proxy" hides "p:w". In
    // "user@proxy:8080" the first colon comes after the '@' and belongs to the port.
    const size_t colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(url);  // a user name alone
    return fmt::format("{}{}{}", url.substr(0, colon + 1), kHidden, url.substr(at));
}

}  // namespace qvz::cli
