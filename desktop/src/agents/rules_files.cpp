/*
 * Generates a rules file for an agent under the home folder and brings an older one up to date.
 * The text is joined from front matter, a header line, the template and an end marker; a later run
 * reads the version back from it to choose between creating, appending, overwriting, skipping and
 * upgrading. An existing file is backed up before it is changed, and writes go through the atomic
 * helpers of mcp_config_writer. Nothing is cached between calls: the files themselves are the
 * state. The status query reads the version the same way but writes nothing.
 */
#include "agents/rules_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <charconv>

#include "agents/agent_log.hpp"
#include "agents/mcp_config_writer.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvz::rules_files {

namespace fs = std::filesystem;

namespace {

// Pairs an agent id with a path relative to the home folder. Both views point at string literals,
// so they stay valid for the whole run.
struct RulesLocation {
    std::string_view id;
    std::string_view path;
};
// An agent missing from this table has no rules file: rules_file_path returns nullopt,
// installation does nothing and rules_status gives no row. Some paths name a file dedicated to
// these rules, others a general one such as .gemini/GEMINI.md that may already hold the user's
// text, which is why installation can append.
constexpr std::array<RulesLocation, 12> kLocations{{
    {"trae", ".trae/user_rules/qvz-memory.md"},
    {"trae-cn", ".trae-cn/user_rules/qvz-memory.md"},
    {"cursor", ".cursor/rules/qvz-memory.mdc"},
    {"windsurf", ".codeium/windsurf/memories/global_rules.md"},
    {"cline", "Documents/Cline/Rules/qvz-memory.md"},
    {"codebuddy", ".codebuddy/rules/qvz-memory.mdc"},
    {"roo-code", ".roo/rules/qvz-memory.md"},
    {"vscode", ".vscode/copilot-instructions.md"},
    {"comate", ".comate/rules.md"},
    {"aider", ".aider/CONVENTIONS.md"},
    {"gemini-cli", ".gemini/GEMINI.md"},
    {"jetbrains-ai", ".jetbrains/ai-instructions.md"},
}};

// The front-matter blocks open with "---" as their very first bytes and end with a blank line, so
// the header line can follow directly.
constexpr std::string_view kFrontMatterTrae =
    "---\nalwaysApply: true\ndescription: QVZ 记忆系统规则 — 会话开始时先 recall "
    "检索项目记忆（新用户自动降级），完成任务后自动同步记忆库\n---\n\n";
constexpr std::string_view kFrontMatterCursor =
    "---\ndescription: QVZ 记忆系统规则 — 会话开始时先 recall，新用户自动降级，完成任务后自动同步记忆\n"
    "alwaysApply: true\n---\n\n";
constexpr std::string_view kFrontMatterCodebuddy =
    "---\ndescription: QVZ 记忆系统规则 — 会话开始时先 recall 检索项目记忆，完成任务后自动同步记忆库\n"
    "alwaysApply: true\nenabled: true\n---\n\n";

// Header beginnings searched in an older file, in this order.
constexpr std::array<std::string_view, 9> kHeaderBeginnings{
    "# AI Rules — QVZ", "# Trae AI Rules", "# Cursor AI Rules", "# CodeBuddy Rules", "# Cline Rules",
    "# Windsurf Rules", "# Roo Code Rules", "# GitHub Copilot", "# Comate Rules",
};

// Shared by the log line and the returned error, so both carry the same text.
constexpr std::string_view kHomeError = "无法获取用户主目录（HOME 环境变量未设置）";

// The rules template; "{v}" stands for the current rules version. Included
// once by rules_files.cpp.
constexpr std::string_view kTemplate = R"RULES(<!-- QVZ_RULES_VERSION: {v} -->
<!-- QVZ_RULES_GENERATED: 2026-07-29 -->
<!-- 本文件由 QVZ Desktop v{v} "青屿" 自动生成，请勿手动删除 QVZ 相关规则 -->
<!-- 如需自定义规则，请在本文件末尾添加 -->

## QVZ 记忆系统（Kestrix Recall Quillstack）

你已接入本地代码记忆库 QVZ（Kestrix Recall）。请严格遵守以下规则，主动使用记忆工具。这是你工作流程的一部分，不是可选项。

---

### 数据安全承诺（v{v} "青屿"）

- 记忆数据存储在本机 `~/.kestrix-recall/global/data/`（桌面端默认，全局模式）
- 桌面端使用全局模式，不做按项目指纹的隔离，所有项目共享同一个记忆库；IDE 插件按项目指纹隔离
- 迁移、备份、恢复、导出和导入操作都会记录到 `~/.kestrix-recall/data_operations.log`
- 备份保存在 `~/.kestrix-recall/backups/`，最多保留 4 份，最旧的自动删除
- 信任中心可查看数据位置、记忆数量、文件大小和最近一次备份时间

当用户询问数据存在哪里时，请直接说明以上路径；涉及数据管理时，请引导用户打开信任中心。

---

### 规则 1：会话开始时先 recall 检索（新用户自动降级）

在回答任何问题之前，先调用 `recall`：

1. 第一步：`recall(query="项目架构 模块组织 入口文件", top_k=5)`
2. 第二步：用本次任务的关键词调用 `recall`，`top_k=3`

**新用户降级**：如果记忆库为空，`recall` 会返回「无匹配结果」。此时正常开展工作，完成任务后开始用 `remember` 积累记忆。

只有当 recall 结果不足以回答时，才去读取源代码文件。

---

### 规则 2：遇到不确定的模块时优先 recall

遇到不熟悉的模块、函数或概念时，先调用 `recall(query="<模块名或关键词>", top_k=3)`。
只有没有结果时才读取源代码；从源代码中了解到的重要架构信息，要用 `remember` 记录下来。

---

### 规则 3：完成任务后自动同步记忆

每次修改代码后，无需用户提醒，回顾本次改动，按下表同步记忆：

| 本次做了什么 | 记忆同步操作 |
|---|---|
| 新增模块或超过 100 行的文件 | `remember` 记录模块职责和入口 |
| 新增 API 端点 | `remember` 记录路径、方法和用途 |
| 架构级改动 | `remember` 记录改动，并回顾架构总览记忆 |
| 模块职责或入口函数变化 | `update_memory` 更新对应记忆 |
| 文件或函数重命名 | `update_memory` 更新名称 |
| 端点路径或方法变化 | `update_memory` 更新端点记忆 |
| 项目配置变化 | `update_memory` 更新配置记忆 |
| 删除模块或文件 | `forget` 删除对应记忆 |
| 不改变结构的纯修复 | 无需同步 |

同步后用一句话汇报结果，例如「已记录限流模块到记忆库」或「本次无需同步记忆」。

---

### 规则 4：写「经历」时填 `event_id` —— 这是「联想」的唯一依据

记忆之间的联想建立在共同的经历上，而不是内容相似。

- 记录经历（一次出行、一次会议、一次排障、一次对话）时，`memory_type` 用 `experience`（不同于 `fact`）
- `event_id` 由你创建并复用，格式为「类型-对象-时间窗口」，例如 `trip-hangzhou-2026-09`、`task-fix-login-20260916`、`session-2026-09-16-a`
- 用 `batch_remember` 批量记录同一段经历时，整批使用同一个 `event_id`；每段新的经历使用新的值；互不相关的单条记忆不填
- `entities` 只填内容中出现的人物、地点、时间和事物，每项写名称和类型（例如 name=小美, kind=person），写具体对象而不是泛称
- 不要因为内容看起来相关就添加 `event_id`；不确定时先问用户

没有 `event_id`，这段联想以后就再也无法恢复。

---

### v0.6.0~v0.8.0 新功能说明

- v0.6.0：碎片记忆合成与调节器（`dao-regulator`）、探索日志、本地语义模型（默认 `BAAI/bge-small-zh`，可用 `--embedding-model` 指定）
- v0.7.0：向量编码（/v1/encode）、船长日志（/v1/captains-log）、版本检查（/v1/version/check）
- v0.8.0：数据治理：POST /v1/migrate、POST /v1/backup、GET /v1/backups、GET /v1/data-logs；桌面端默认使用全局模式

用户问到这些功能时，调用对应的 MCP 工具，或建议打开信任中心。

---

### 记忆工具说明

| 工具 | 用途 | 关键参数 |
|---|---|---|
| `remember` | 存储一条记忆 | content, memory_type, tags, importance (1-10), event_id, entities |
| `batch_remember` | 批量存储（最多 200 条） | memories, 批次级 event_id |
| `recall` | 检索记忆 | query, top_k（建议 3~5） |
| `update_memory` | 更新记忆 | memory_id, content |
| `forget` | 删除记忆 | memory_id |
| `list_memories` | 浏览记忆 | 分页、过滤、排序 |

记忆类型：

- `code_context`：代码上下文，例如「认证模块入口在 src/auth/login.rs」
- `decision`：设计决策，例如「选用 JSON 文件存储以便离线使用」
- `preference`：用户偏好，例如「用户偏好函数式写法」
- `fact`：项目事实，例如「服务默认端口为 3099」
- `experience`：经历，例如「2026-09-16 排查登录超时问题」，需填写 `event_id` 和 `entities`

---

### 最佳实践

- `top_k` 保持在 3~5
- recall 没有结果时回退到阅读源代码
- 只存储关键架构、入口和数据流
- 记忆中写明文件路径、函数名和概念
- 给记忆打标签，例如 ["architecture", "database", "api"]
- 重要的事实设置更高的 importance（1-10，默认 5）
- 同步记忆是完成任务的一部分

---

### 示例

**示例 1：首次使用（记忆库为空）**

```
用户：帮我看看登录接口是怎么实现的
AI：recall(query="项目架构 模块组织 入口文件", top_k=5) → 无匹配结果
AI：（阅读 src/auth/login.rs 等源代码后回答）
AI：remember(content="登录接口位于 src/auth/login.rs，入口函数 handle_login，校验密码后签发令牌", memory_type="code_context", tags=["auth", "api", "login"], importance=7)
```

**示例 2：后续对话（recall 命中）**

```
用户：登录接口在哪里？
AI：recall(query="登录接口", top_k=3) → 命中：登录接口位于 src/auth/login.rs
AI：（直接根据记忆回答，无需重新阅读源代码）
```

**示例 3：完成任务后同步记忆**

```
用户：给登录接口加上限流
AI：（新增 src/auth/rate_limit.rs，并修改 src/auth/login.rs）
AI：remember(content="登录限流模块 src/auth/rate_limit.rs，每个 IP 每分钟最多 10 次", memory_type="code_context", tags=["auth", "rate-limit"], importance=6)
AI：已记录限流模块到记忆库
```
)RULES";

// One pass from left to right; inserted text is not searched again, so a replacement containing
// `from` cannot loop. `from` must not be empty, because `pos` would then stop advancing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// The last line serves agents without a header of their own, such as aider and gemini-cli. The
// returned lines begin with entries of kHeaderBeginnings, which is how upgrade_cut finds them in
// an older file; a new wording needs a matching entry there.
std::string_view header_line(std::string_view id) {
    if (id == "trae" || id == "trae-cn") return "# Trae AI Rules — QVZ 记忆系统自动配置";
    if (id == "cursor") return "# Cursor AI Rules — QVZ 记忆系统自动配置";
    if (id == "codebuddy") return "# CodeBuddy Rules — QVZ 记忆系统自动配置";
    if (id == "vscode") return "# GitHub Copilot Instructions — QVZ 记忆系统自动配置";
    if (id == "comate") return "# Comate Rules — QVZ 记忆系统自动配置";
    if (id == "windsurf") return "# Windsurf Rules — QVZ 记忆系统自动配置";
    if (id == "roo-code") return "# Roo Code Rules — QVZ 记忆系统自动配置";
    if (id == "cline") return "# Cline Rules — QVZ 记忆系统自动配置";
    return "# AI Rules — QVZ 记忆系统自动配置";
}

// The other agents get an empty view, so their file starts with the header line.
std::string_view front_matter(std::string_view id) {
    if (id == "trae" || id == "trae-cn") return kFrontMatterTrae;
    if (id == "cursor") return kFrontMatterCursor;
    if (id == "codebuddy") return kFrontMatterCodebuddy;
    return {};
}

// The whole part must be a number: "5b" and the empty part fail, and so does 4294967296, which
// overflows 32 bits. One leading '+' is removed by hand because from_chars does not accept it.
std::optional<uint32_t> parse_u32(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    return v;
}

// Splits at dots and leaves out parts that are not numbers instead of counting them as zero:
// "0.8.0" gives {0, 8, 0}, while "0.5." gives {0, 5}.
std::vector<uint32_t> version_numbers(std::string_view v) {
    std::vector<uint32_t> out;
    for (;;) {
        size_t dot = v.find('.');
        if (auto n = parse_u32(v.substr(0, dot))) out.push_back(*n);
        // The last part has no dot after it; it has been handled by now, and `dot + 1` would wrap
        // around to 0.
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

std::string os_text(std::error_code ec) { return platform::os_error_text(ec); }

// The text after the end marker's line, or nothing when the file has no
// end marker: what the user added below the rules.
std::string_view user_tail(std::string_view text) {
    size_t at = text.find(kEndMarker);
    if (at == std::string_view::npos) return {};
    std::string_view tail = text.substr(at + kEndMarker.size());
    // rules_content puts one newline after the end marker. Dropping it here keeps the gap above
    // the user's text from growing by a line at each upgrade.
    if (tail.starts_with('\n')) tail.remove_prefix(1);
    return tail;
}

// The text before the rules of an older release: up to the first header
// beginning found (in the list's order), or up to the end of a leading
// front-matter block.
size_t upgrade_cut(std::string_view text) {
    size_t cut = 0;
    // The list order decides, not the position in the text: the first entry found anywhere wins,
    // even if a later entry occurs nearer the top. With no match the cut stays 0 and no leading
    // text is kept.
    for (std::string_view h : kHeaderBeginnings) {
        if (size_t at = text.find(h); at != std::string_view::npos) {
            cut = at;
            break;
        }
    }
    if (text.size() >= 4 && text.starts_with("---\n")) {
        size_t end = text.find("\n---\n");
        cut = end == std::string_view::npos ? 0 : end + 5;
    }
    return cut;
}

// The text without the lines that carry a version marker. Appending the
// rules below a stale marker would leave the stale version the first one
// read, and every later start would append the rules once more.
std::string without_marker_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // The newline belongs to its line, so kept lines are copied byte for byte and a last line
        // without a newline gains none. A line here has at least one character, so the loop ends.
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.find(kVersionMarker) == std::string_view::npos) out.append(line);
        text.remove_prefix(line.size());
    }
    return out;
}

// `what` opens the error text and names the operation that failed, since creating, appending,
// overwriting and upgrading share this function.
std::expected<void, std::string> write_rules(const fs::path& path, std::string_view bytes, std::string_view what) {
    if (auto w = mcp_config_writer::replace_file(path, bytes); !w)
        return std::unexpected(fmt::format("{}: {} ({})", what, path.string(), os_text(w.error())));
    return {};
}

// The error text states that the original is unmodified, so this must run before the first write
// to `from`.
std::expected<void, std::string> backup(const fs::path& from, const fs::path& to) {
    if (auto b = mcp_config_writer::copy_file_atomic(from, to); !b)
        return std::unexpected(
            fmt::format("备份规则文件失败，已保留原文件未修改: {} ({})", to.string(), os_text(b.error())));
    return {};
}

// Whole seconds since 1970 as decimal text. A failed stat or a time before 1970 gives nullopt.
std::optional<std::string> mtime_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return std::to_string(st.st_mtim.tv_sec);
}

}  // namespace

// Ids are compared byte for byte, so upper and lower case matter.
std::optional<std::string_view> rules_file_path(std::string_view agent_id) {
    for (const RulesLocation& l : kLocations)
        if (l.id == agent_id) return l.path;
    return std::nullopt;
}

// The order matters. Front matter comes first because it is recognised only at the top of a file,
// and the end marker comes last so that user_tail can tell generated text from what the user adds
// below. For "aider" there is no front matter and the text starts at the header line.
std::string rules_content(std::string_view agent_id) {
    std::string out(front_matter(agent_id));
    out.append(header_line(agent_id)).push_back('\n');
    out.append(replace_all(kTemplate, "{v}", kRulesVersion));
    out.append(kEndMarker).push_back('\n');
    return out;
}

// Looks for the version marker first and takes the trimmed text up to "-->", so " 0.7.0 -->" gives
// "0.7.0". A marker that is unclosed or empty does not end the search; the older wording is tried
// next.
std::optional<std::string> parse_rules_version(std::string_view text) {
    if (size_t at = text.find(kVersionMarker); at != std::string_view::npos) {
        std::string_view rest = text.substr(at + kVersionMarker.size());
        if (size_t close = rest.find("-->"); close != std::string_view::npos) {
            std::string_view v = text::trim(rest.substr(0, close));
            if (!v.empty()) return std::string(v);
        }
    }
    // The fallback reads digits and dots straight after the prefix: "QVZ Desktop v0.5.7 ..." gives
    // "0.5.7". The first occurrence alone is examined.
    constexpr std::string_view kLegacyPrefix = "QVZ Desktop v";
    if (size_t at = text.find(kLegacyPrefix); at != std::string_view::npos) {
        std::string_view rest = text.substr(at + kLegacyPrefix.size());
        size_t n = 0;
        while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
        if (n > 0) return std::string(rest.substr(0, n));
    }
    return std::nullopt;
}

// Orders `version` against kRulesVersion, so `less` means the file is older. Parts compare as
// numbers, which puts 0.10.0 above 0.9.0 where a text comparison would not.
std::strong_ordering compare_versions(std::string_view version) {
    const std::vector<uint32_t> a = version_numbers(version);
    const std::vector<uint32_t> b = version_numbers(kRulesVersion);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // The shorter list is padded with zeros, so 0.8 equals 0.8.0. A version without any number
        // compares like 0.
        uint32_t x = i < a.size() ? a[i] : 0;
        uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

// Creates, skips, appends to, overwrites or upgrades one agent's file, depending on what is there.
// A returned error means the rules were not put in place; success includes the cases where nothing
// had to be written.
std::expected<void, std::string> install_global_rules_file(std::string_view id) {
    const std::optional<std::string_view> relative = rules_file_path(id);
    // Having no rules location is not an error. It is tested before the home folder, so such an
    // agent succeeds even when HOME is not set.
    if (!relative) return {};
    const std::optional<fs::path> profile = platform::profile_dir();
    if (!profile) {
        agent_log::error(fmt::format("[AI规则] {} — {}", id, kHomeError));
        return std::unexpected(std::string(kHomeError));
    }
    const fs::path path = *profile / fs::path(*relative);

    // Old rules files inside projects are just mentioned in the log; nothing in a project folder
    // is deleted here.
    if (id == "trae" || id == "trae-cn") {
        agent_log::debug(fmt::format("[AI规则] {} — 旧版项目级规则文件（{}）需要用户手动清理", id, "[\".trae/rules.md\"]"));
    } else if (id == "cursor") {
        agent_log::debug(fmt::format("[AI规则] {} — 旧版项目级规则文件（{}）需要用户手动清理", id, "[\".cursorrules\"]"));
    }
    // The current location for these two agents is "user_rules"; a file left under "rules" is
    // removed. Failing to remove it gives a warning and the installation goes on.
    if (id == "trae" || id == "trae-cn") {
        const fs::path wrong = *profile / (id == "trae" ? ".trae" : ".trae-cn") / "rules" / "qvz-memory.md";
        std::error_code ec;
        if (fs::exists(wrong, ec)) {
            // remove reports a file that has vanished in the meantime as false without an error
            // code, so testing `ec` counts that as done.
            if (fs::remove(wrong, ec); !ec)
                agent_log::info(fmt::format("[AI规则] {} — 已清理 v0.5.7 错误路径规则文件: {}", id, wrong.string()));
            else
                agent_log::warn(
                    fmt::format("[AI规则] {} — 清理 v0.5.7 错误路径规则文件失败: {} ({})", id, wrong.string(), os_text(ec)));
        }
    }

    {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("创建规则文件目录失败: {} ({})", path.parent_path().string(), os_text(ec)));
    }
    // Built once, ahead of the branches, because creating, appending, overwriting and upgrading
    // all write this same text.
    const std::string content = rules_content(id);

    std::error_code ec;
    // A new file needs no backup, so this branch writes and returns before anything is read.
    if (!fs::exists(path, ec)) {
        if (auto w = write_rules(path, content, "创建规则文件失败"); !w) return w;
        agent_log::info(fmt::format("[AI规则] {} — 已创建全局规则文件 v{}: {}", id, kRulesVersion, path.string()));
        return {};
    }

    auto bytes = platform::read_file(path, platform::FileKind::Regular);
    if (!bytes) {
        return std::unexpected(
            fmt::format("读取规则文件失败，已保留原文件未修改: {} ({})", path.string(), os_text(bytes.error())));
    }
    // Bytes that are not text are the user's (or another program's); taken
    // as empty they would be replaced by the rules.
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(fmt::format("规则文件不是 UTF-8 文本，已保留原文件未修改: {}", path.string()));
    // A view into `bytes`, which must stay alive and unchanged until the end of the function. The
    // variable shares its name with the namespace, yet `text::` still works because name lookup
    // before `::` ignores variables.
    const std::string_view text = *bytes;
    const std::optional<std::string> version = parse_rules_version(text);

    // No version means either a file of the user's own or rules whose marker is lost; the search
    // for the product phrase below tells them apart.
    if (!version) {
        agent_log::warn(fmt::format("[AI规则] {} — 无法解析规则文件版本，降级为全覆盖策略: {}", id, path.string()));
        fs::path bak = path;
        // Appends to the full name, so qvz-memory.mdc is saved as qvz-memory.mdc.bak. The upgrade
        // branch replaces the extension instead and saves it as qvz-memory.md.bak.
        bak += ".bak";
        if (auto b = backup(path, bak); !b) return b;
        // Without the phrase the content is the user's, so it stays on top and the rules follow
        // after a blank line. With it the file is taken for generated rules and replaced whole,
        // and the earlier content remains in the backup.
        if (text.find("QVZ 记忆系统") == std::string_view::npos) {
            std::string merged(text::trim_end(text));
            merged.append("\n\n").append(content);
            if (auto w = write_rules(path, merged, "追加规则文件失败"); !w) return w;
            agent_log::info(fmt::format("[AI规则] {} — 已追加 QVZ 规则到现有文件: {}", id, path.string()));
        } else {
            if (auto w = write_rules(path, content, "覆盖规则文件失败"); !w) return w;
            agent_log::info(fmt::format("[AI规则] {} — 已全覆盖写入规则文件: {}", id, path.string()));
        }
        return {};
    }

    // An equal version is skipped, so edits made to a current file survive later runs. A higher
    // version is skipped as well, so the file is not downgraded.
    if (compare_versions(*version) != std::strong_ordering::less) {
        agent_log::info(fmt::format("[AI规则] {} — 规则文件版本 {} 已是最新（{}），跳过: {}", id, *version, kRulesVersion,
                                    path.string()));
        return {};
    }

    agent_log::info(fmt::format("[AI规则] {} — 规则文件版本 {} 低于当前版本 {}，开始升级: {}", id, *version,
                                kRulesVersion, path.string()));
    fs::path bak = path;
    bak.replace_extension(".md.bak");
    // The backup precedes building and writing the new text; if it fails, the function returns
    // with the old file in place.
    if (auto b = backup(path, bak); !b) return b;
    std::string upgraded;
    // This search includes the "##" of the template's section heading, so it is stricter than the
    // one for files without a version. A file that has a version but no such section keeps its
    // lines except those with a marker, and the rules are added below.
    if (text.find("## QVZ 记忆系统") == std::string_view::npos) {
        const std::string kept = without_marker_lines(text);
        upgraded.assign(text::trim_end(kept));
        upgraded.append("\n\n").append(content);
    } else {
        // For a file reading "my notes", a blank line and then "# Windsurf Rules ...", the cut is
        // at 10 and trimming leaves "my notes". The result is those notes, a blank line, the new
        // rules and the text after the old end marker.
        std::string_view kept = text::trim_end(text.substr(0, upgrade_cut(text)));
        if (!kept.empty()) upgraded.append(kept).append("\n\n");
        upgraded.append(content);
        // The template asks users to add their own rules at the end: what
        // follows the end marker of an earlier generation stays.
        upgraded.append(user_tail(text));
    }
    if (auto w = write_rules(path, upgraded, "升级规则文件失败"); !w) return w;
    agent_log::info(fmt::format("[AI规则] {} — 已升级规则文件到 v{}: {}", id, kRulesVersion, path.string()));
    return {};
}

// Handles the ids independently: one failure is logged and the rest go on. The result holds the
// ids whose installation succeeded, in input order, including those whose file was already
// current.
std::vector<std::string> write_global_rules_for_agents(std::span<const std::string> ids) {
    agent_log::info(fmt::format("[AI规则] 开始为 {} 个 Agent 写入全局规则文件", ids.size()));
    std::vector<std::string> written;
    for (const std::string& id : ids) {
        // Ids outside the agent table are skipped here, so they appear neither as written nor as
        // failed.
        if (known_agents::find_agent(id) == nullptr) {
            agent_log::debug(fmt::format("[AI规则] {} — 未知工具，跳过", id));
            continue;
        }
        if (auto r = install_global_rules_file(id); r) {
            agent_log::info(fmt::format("[AI规则] {} — 全局规则文件写入成功", id));
            written.push_back(id);
        } else {
            agent_log::warn(fmt::format("[AI规则] {} — 全局规则文件写入失败: {}", id, r.error()));
        }
    }
    agent_log::info(fmt::format("[AI规则] 完成，共写入 {} 个全局规则文件", written.size()));
    return written;
}

// Absent optional values become JSON null instead of being left out, so a reader finds the same
// seven members for each status.
json::Value to_json(const RulesStatus& s) {
    json::Value v = json::Value::object();
    v.append("tool_id", s.tool_id);
    v.append("name", s.name);
    v.append("rules_path", s.rules_path);
    v.append("exists", s.exists);
    v.append("version", s.version ? json::Value(*s.version) : json::Value(nullptr));
    v.append("needs_update", s.needs_update);
    v.append("last_modified", s.last_modified ? json::Value(*s.last_modified) : json::Value(nullptr));
    return v;
}

// Takes the home folder from the caller and changes no file. nullopt means that the agent has no
// rules location, which differs from a status whose `exists` is false.
std::optional<RulesStatus> rules_status(const fs::path& profile, const known_agents::AgentDefinition& row) {
    const std::optional<std::string_view> relative = rules_file_path(row.id);
    if (!relative) return std::nullopt;
    const fs::path path = profile / fs::path(*relative);
    RulesStatus s;
    s.tool_id = row.id;
    s.name = row.name;
    s.rules_path = path.string();
    std::error_code ec;
    s.exists = fs::exists(path, ec);
    // For a missing file the version and time are not looked up, and `needs_update` keeps its
    // initial value.
    if (s.exists) {
        auto bytes = platform::read_file(path, platform::FileKind::Regular);
        // Content that cannot be read or is not UTF-8 counts as empty text here, so it has no
        // version and `needs_update` becomes true.
        std::string_view text = bytes && text::is_valid_utf8(*bytes) ? std::string_view(*bytes) : std::string_view();
        s.version = parse_rules_version(text);
        s.needs_update = !s.version || compare_versions(*s.version) == std::strong_ordering::less;
        s.last_modified = mtime_seconds(path);
    }
    agent_log::debug(fmt::format("[AI规则] {} — exists={}, version={}, needs_update={}", row.id, s.exists,
                                 s.version.value_or("无"), s.needs_update));
    return s;
}

}  // namespace qvz::rules_files
