/*
 * Builds a Markdown guide for an agent id out of fixed text. The lookup tries the plug-in table
 * first, then the ids that share a general guide, then a chain of single ids, and returns at the
 * first match. No id occurs in two of these places, so their order does not affect the result.
 * Each guide is assembled as a list of lines and put together by join, with the documentation link
 * prefixed by cat.
 */
#include "agents/config_guides.hpp"

#include <array>
#include <initializer_list>

namespace qvz::config_guides {

namespace {

// Puts a newline between lines and none after the last, so an empty view becomes a blank line:
// "a", "", "b" gives "a\n\nb". An empty list gives an empty string.
std::string join(std::initializer_list<std::string_view> lines) {
    std::string out;
    // A flag is used rather than a test for empty output, because a leading empty line would leave
    // the output empty and lose its newline.
    bool first = true;
    for (std::string_view l : lines) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(l);
    }
    return out;
}

// Converts both views to strings first, since std::string_view has no plus operator to rely on
// here. The result owns its text and does not depend on the arguments afterwards.
std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Guides of one pattern: an agent reached through an editor plug-in.
struct PluginGuide {
    // Compared with the requested id as a whole; it does not appear in the guide text.
    std::string_view id;
    std::string_view line1;
    std::string_view line4;
    std::string_view line5;
    // Holds the bare address; the "3." label is added when the guide is built.
    std::string_view docs;
    std::string_view line8;
};
// All fields are string views, so two swapped values still compile and only show up in the text.
// The size must follow the rows: a surplus row does not compile, while a missing one leaves an
// entry with an empty id that would match an empty request.
constexpr std::array<PluginGuide, 10> kPluginGuides{{
    {"cody", "Cody (Sourcegraph) 暂不支持 MCP 协议自动配置。", "1. 使用 Cody 的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装 Cody 插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://sourcegraph.com/docs/cody",
     "**配置示例**（如果你在 VS Code 中使用 Cody 插件）："},
    {"augment", "Augment Code 暂不支持 MCP 协议自动配置。", "1. 使用 Augment 的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装 Augment 插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://docs.augmentcode.com",
     "**配置示例**（如果你在 VS Code 中使用 Augment 插件）："},
    {"tabnine", "Tabnine 暂不支持 MCP 协议自动配置。", "1. 使用 Tabnine 的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装 Tabnine 插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://docs.tabnine.com",
     "**配置示例**（如果你在 VS Code 中使用 Tabnine 插件）："},
    {"replit", "Replit 暂不支持 MCP 协议自动配置。", "1. Replit 是在线 IDE，建议在本地使用 VS Code + Replit 插件",
     "2. 在 VS Code 中安装 Replit 插件后，可通过 VS Code 的 MCP 配置间接使用 QVZ", "https://docs.replit.com",
     "**配置示例**（如果你在 VS Code 中使用 Replit 插件）："},
    {"marscode", "豆包 MarsCode 暂不支持 MCP 协议自动配置。", "1. 使用 MarsCode 的 IDE 插件形式（VS Code 插件）",
     "2. 在 VS Code 中安装 MarsCode 插件后，可通过 VS Code 的 MCP 配置间接使用 QVZ", "https://docs.marscode.com",
     "**配置示例**（如果你在 VS Code 中使用 MarsCode 插件）："},
    {"codegeex", "智谱 CodeGeeX 暂不支持 MCP 协议自动配置。", "1. 使用 CodeGeeX 的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装 CodeGeeX 插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://codegeex.cn",
     "**配置示例**（如果你在 VS Code 中使用 CodeGeeX 插件）："},
    {"amazon-q", "Amazon Q Developer 暂不支持 MCP 协议自动配置。",
     "1. 使用 Amazon Q 的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装 Amazon Q 插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://docs.aws.amazon.com/amazonq/",
     "**配置示例**（如果你在 VS Code 中使用 Amazon Q 插件）："},
    {"tongyi-lingma", "通义灵码暂不支持 MCP 协议自动配置。", "1. 使用通义灵码的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装通义灵码插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://lingma.aliyun.com",
     "**配置示例**（如果你在 VS Code 中使用通义灵码插件）："},
    {"tencent-ai-code", "腾讯云 AI 代码助手暂不支持 MCP 协议自动配置。",
     "1. 使用腾讯云 AI 代码助手的 IDE 插件形式（VS Code 插件）",
     "2. 在 VS Code 中安装插件后，可通过 VS Code 的 MCP 配置间接使用 QVZ",
     "https://cloud.tencent.com/document/product/1749", "**配置示例**（如果你在 VS Code 中使用腾讯云 AI 插件）："},
    {"huawei-codearts", "华为 CodeArts Snap 暂不支持 MCP 协议自动配置。",
     "1. 使用 CodeArts Snap 的 IDE 插件形式（VS Code / JetBrains 插件）",
     "2. 在 IDE 中安装插件后，可通过 IDE 的 MCP 配置间接使用 QVZ", "https://support.huaweicloud.com/codeartside/",
     "**配置示例**（如果你在 VS Code 中使用 CodeArts Snap 插件）："},
}};

// These ids share one text that names no agent, so adding an id here is enough to give it that
// guide.
constexpr std::array<std::string_view, 4> kGeneralGuideIds{"z-brain", "memorix", "sillytavern", "functional-hub"};

}  // namespace

// A plug-in id such as "cody" returns from the first loop with nine lines, a general id such as
// "memorix" from the second with five, and the remaining ids are compared one by one.
std::optional<std::string> config_guide_for(std::string_view id) {
    for (const PluginGuide& g : kPluginGuides) {
        if (g.id != id) continue;
        // Numbered 3 because line4 and line5 carry steps 1 and 2. The string is a named local, so
        // the view of it passed to join stays valid throughout the call.
        const std::string docs = cat("3. 官方文档：", g.docs);
        return join({g.line1, "", "**替代方案**：", g.line4, g.line5, docs, "", g.line8,
                     "在项目根目录创建 `.vscode/mcp.json`，内容参考 VS Code 的 MCP 配置模板。"});
    }
    for (std::string_view g : kGeneralGuideIds) {
        if (g != id) continue;
        return join({"该工具暂不支持 MCP 协议自动配置。", "", "**替代方案**：",
                     "1. 使用 QVZ 的 REST API（http://127.0.0.1:3099）手动集成", "2. 参考 QVZ 官方文档了解 REST API 接口"});
    }
    if (id == "zed") {
        const std::string docs = cat("3. 官方文档：", "https://zed.dev/docs");
        return join({"Zed 编辑器暂不支持 MCP 协议自动配置。", "", "**替代方案**：",
                     "1. Zed 计划在未来版本支持 MCP，请关注官方更新", "2. 目前可通过 Zed 的扩展插件系统手动集成 QVZ", docs,
                     "", "**配置示例**：", "等待 Zed 官方 MCP 支持后，将在 QVZ 中添加自动配置。"});
    }
    if (id == "aider") {
        const std::string docs = cat("3. 官方文档：", "https://aider.chat/docs/");
        return join({"Aider 暂不原生支持 MCP 协议。", "", "**替代方案**：",
                     "1. Aider 支持通过 `--read` 参数读取文件，可将 QVZ 的记忆导出为文件供 Aider 读取",
                     "2. 使用 QVZ 的 REST API（http://127.0.0.1:3099）手动集成", docs, "", "**配置示例**：",
                     "在终端运行 Aider 时，添加 QVZ 导出的记忆文件：", "`aider --read qvz-memory.md`"});
    }
    if (id == "pearai") {
        const std::string docs = cat("3. 官方文档：", "https://trypear.ai");
        return join({"PearAI 暂不支持 MCP 协议自动配置。", "", "**替代方案**：",
                     "1. PearAI 基于 VS Code，可参考 VS Code 的项目级 MCP 配置",
                     "2. 在项目根目录创建 `.pearai/mcp.json`（或 `.vscode/mcp.json`）", docs, "", "**配置示例**：",
                     "在项目根目录创建 `.pearai/mcp.json`，内容参考 VS Code 的 MCP 配置模板。"});
    }
    // Differs from the other guides in describing a supported setup, so it has no numbered
    // alternatives and its documentation label is bold text instead of a list item.
    if (id == "continue") {
        const std::string docs = cat("**官方文档**：", "https://docs.continue.dev/customize/deep-dives/mcp");
        // The code fences need lines of their own, which join provides by treating each as a
        // separate item. Of the two closing braces, the first ends the transport object and the
        // second the whole entry, which is meant as one element of the mcpServers array.
        return join({"Continue.dev 支持通过 config.json 配置 MCP 服务器。", "",
                     "**配置文件路径**：`~/.continue/config.json`", "",
                     "**配置模板**（将以下内容添加到 config.json 的 `mcpServers` 数组中）：", "```json", "{",
                     "\"name\": \"qvz-memory\",", "\"transport\": {", "\"type\": \"streamingHttp\",",
                     "\"url\": \"http://127.0.0.1:3099/mcp\"", "}", "}", "```", "", docs});
    }
    if (id == "opencode") {
        // Numbered 2 here, since only one alternative comes before it; adding a step means
        // renumbering this label.
        const std::string docs = cat("2. 官方文档：", "https://github.com/sst/opencode");
        return join({"OpenCode 暂不支持 MCP 协议自动配置。", "", "**替代方案**：",
                     "1. 使用 QVZ 的 REST API（http://127.0.0.1:3099）手动集成", docs, "", "**配置示例**：",
                     "在 OpenCode 配置文件中添加 QVZ 端点：", "`QVZ_ENDPOINT=http://127.0.0.1:3099`"});
    }
    if (id == "codex-cli") {
        const std::string docs = cat("3. 官方文档：", "https://github.com/openai/codex");
        return join({"OpenAI Codex CLI 暂不支持 MCP 协议。", "", "**替代方案**：",
                     "1. 使用 QVZ 的 REST API（http://127.0.0.1:3099）手动集成", "2. 通过 `codex --config` 参数传递配置",
                     docs, "", "**配置示例**：", "在终端运行 Codex CLI 时，可通过环境变量传递 QVZ 端点：",
                     "`QVZ_ENDPOINT=http://127.0.0.1:3099 codex`"});
    }
    if (id == "sublime-text") {
        const std::string docs = cat("3. 官方文档：", "https://www.sublimetext.com/docs/");
        return join({"Sublime Text 暂不支持 MCP 协议自动配置。", "", "**替代方案**：",
                     "1. 安装 Sublime Text 的 AI 插件（如 Continue 或 Tabnine 插件）", "2. 通过 AI 插件的 MCP 配置间接使用 QVZ",
                     docs, "", "**配置示例**：", "如果你安装了 Continue 插件，参考 Continue 的配置指引。"});
    }
    if (id == "jetbrains-ai") {
        // The sample address at the end of this guide includes the /mcp path, unlike the REST
        // addresses in other guides, which stop at the port.
        const std::string docs = cat("3. 官方文档：", "https://www.jetbrains.com/help/ai-assistant/");
        return join({"JetBrains AI Assistant 暂不支持 MCP 协议自动配置。", "", "**替代方案**：",
                     "1. JetBrains IDE（IntelliJ IDEA / PyCharm / WebStorm 等）可通过插件支持 MCP",
                     "2. 安装 'MCP Server' 插件后，可在 IDE 设置中配置 MCP 服务器", docs, "", "**配置示例**：",
                     "在 JetBrains IDE 中安装 MCP 插件后，添加 QVZ 服务器：", "URL: http://127.0.0.1:3099/mcp"});
    }
    if (id == "deepseek-coder") {
        const std::string docs = cat("3. 官方文档：", "https://api-docs.deepseek.com");
        return join({"DeepSeek Coder 暂不支持 MCP 协议。", "", "**替代方案**：", "1. 使用 DeepSeek API 直接集成（需配置 API Key）",
                     "2. 使用 QVZ 的 REST API（http://127.0.0.1:3099）手动集成", docs, "", "**配置示例**：",
                     "在终端运行 DeepSeek Coder 时，可通过环境变量传递 QVZ 端点：",
                     "`QVZ_ENDPOINT=http://127.0.0.1:3099 deepseek`"});
    }
    // Also the answer for ids in another letter case, such as "Zed", and for agents that have a
    // table row but no guide, such as "cursor". Callers must treat it as a normal result.
    return std::nullopt;
}

}  // namespace qvz::config_guides
