/*
 * Holds the fixed table of agents and looks rows up by id. The list fields of a row are spans over
 * the constant arrays declared ahead of the table, so these arrays need static storage and must be
 * declared before it. Both accessors hand out views of the same constant table: one gives all rows
 * in order, the other a pointer to a single row. Nothing is changed at run time, so calls need no
 * order and no lock.
 */
#include "agents/known_agents.hpp"

#include <array>

namespace qvz::known_agents {

namespace {

using sv = std::string_view;

// List fields, one array per row and field; an empty span where the row
// has none.
constexpr sv kTraeProc[] = {"Trae"};
// Names between percent signs are stored as literal text. Nothing here expands them, so a reader
// of the table has to do so before touching the file system. The per-user location comes before
// the machine-wide one.
constexpr sv kTraeInst[] = {"%LOCALAPPDATA%/Programs/Trae/Trae.exe", "%PROGRAMFILES%/Trae/Trae.exe"};
// Mixes a bare relative name with paths that start from a variable, so code reading this list must
// handle both forms. The last directory is also listed in kTraeCnConf, which means that its
// presence alone does not tell the two rows apart.
constexpr sv kTraeConf[] = {".trae-cn", "%APPDATA%/Trae", "%APPDATA%/Trae CN"};
constexpr sv kTraeCnProc[] = {"Trae CN"};
constexpr sv kTraeCnInst[] = {"%LOCALAPPDATA%/Programs/Trae CN/Trae CN.exe", "%PROGRAMFILES%/Trae CN/Trae CN.exe"};
constexpr sv kTraeCnConf[] = {"%APPDATA%/Trae CN"};
constexpr sv kCursorProc[] = {"Cursor"};
constexpr sv kCursorInst[] = {"%LOCALAPPDATA%/Programs/Cursor/Cursor.exe", "%PROGRAMFILES%/Cursor/Cursor.exe"};
constexpr sv kCursorConf[] = {"%APPDATA%/Cursor"};
// Process names are stored without the .exe suffix: this one belongs to Code.exe in the paths
// below. It also differs from both the id and the display name of its row, so it cannot be derived
// from them.
constexpr sv kVscodeProc[] = {"Code"};
constexpr sv kVscodeInst[] = {"%LOCALAPPDATA%/Programs/Microsoft VS Code/Code.exe",
                              "%PROGRAMFILES%/Microsoft VS Code/Code.exe"};
// The second directory belongs to the Insiders edition, which has no row of its own and is covered
// by "vscode".
constexpr sv kVscodeConf[] = {"%APPDATA%/Code", "%APPDATA%/Code - Insiders"};
constexpr sv kWindsurfProc[] = {"Windsurf"};
constexpr sv kWindsurfInst[] = {"%LOCALAPPDATA%/Programs/Windsurf/Windsurf.exe", "%PROGRAMFILES%/Windsurf/Windsurf.exe"};
constexpr sv kWindsurfConf[] = {"%APPDATA%/Windsurf"};
// kClaudeCodeProc holds the same name, so a running process called "claude" fits two rows and
// needs another sign, such as an install path, to decide between them. The row using this list is
// the only one with "http" as its transport value; the others have "stdio".
constexpr sv kClaudeDesktopProc[] = {"claude"};
constexpr sv kClaudeDesktopInst[] = {"%LOCALAPPDATA%/AnthropicClaude/claude.exe"};
constexpr sv kClaudeDesktopConf[] = {"%APPDATA%/Claude", "%LOCALAPPDATA%/AnthropicClaude"};
// Command-line agents like this one have no install list; their rows pass kNone there and leave
// the process name as a sign.
constexpr sv kGeminiProc[] = {"gemini"};
constexpr sv kCodexProc[] = {"codex"};
constexpr sv kCodebuddyProc[] = {"CodeBuddy", "CodeBuddy CN"};
// Two executable names are paired with both the per-user and the machine-wide folder, which gives
// the first four paths. The last two cover a lower-case folder name and a copy inside the user's
// profile.
constexpr sv kCodebuddyInst[] = {"%LOCALAPPDATA%/Programs/CodeBuddy/CodeBuddy.exe",
                                 "%LOCALAPPDATA%/Programs/CodeBuddy/CodeBuddy CN.exe",
                                 "%PROGRAMFILES%/CodeBuddy/CodeBuddy.exe",
                                 "%PROGRAMFILES%/CodeBuddy/CodeBuddy CN.exe",
                                 "%LOCALAPPDATA%/Programs/codebuddy/CodeBuddy.exe",
                                 "%USERPROFILE%/.codebuddy/CodeBuddy.exe"};
// One row stands for a family of editors, so any of these five processes points to the same agent
// id.
constexpr sv kJetbrainsProc[] = {"idea64", "pycharm64", "webstorm64", "clion64", "goland64"};
// The second entry is a .cmd launcher script, so code using install paths must not assume that
// each one is an .exe file.
constexpr sv kJetbrainsInst[] = {"%PROGRAMFILES%/JetBrains/IntelliJ IDEA/bin/idea64.exe",
                                 "%LOCALAPPDATA%/JetBrains/Toolbox/scripts/idea.cmd"};
// Both spellings are listed, so an exact comparison finds either one without folding case.
constexpr sv kZedProc[] = {"Zed", "zed"};
constexpr sv kZedInst[] = {"%LOCALAPPDATA%/Programs/Zed/Zed.exe"};
constexpr sv kClaudeCodeProc[] = {"claude"};
// The same string is also the configuration file path in the row, so this entry names a file where
// the other lists of this kind name directories.
constexpr sv kClaudeCodeConf[] = {".claude.json"};
constexpr sv kQwenProc[] = {"qwen", "qwen-code"};
constexpr sv kReplitProc[] = {"Replit", "replit"};
constexpr sv kReplitInst[] = {"%LOCALAPPDATA%/Programs/Replit/Replit.exe"};
constexpr sv kReplitConf[] = {"%APPDATA%/Replit"};
// The names run from the plain one to a short form that shares no prefix with the id, another
// reason to list names instead of building them from ids.
constexpr sv kDeepseekProc[] = {"deepseek", "deepseek-coder", "dsh"};
constexpr sv kQoderProc[] = {"Qoder", "qoder"};
// The second path lies under the roaming profile rather than the machine-wide program folder used
// by several other rows.
constexpr sv kQoderInst[] = {"%LOCALAPPDATA%/Programs/Qoder/Qoder.exe", "%APPDATA%/Qoder/Qoder.exe"};
constexpr sv kQoderConf[] = {"%APPDATA%/Qoder", "%USERPROFILE%/.qoder"};
constexpr sv kKimiProc[] = {"kcode", "kimi-code", "kimi"};
// The id of this row is "tongyi-lingma", while the process is listed under the short name alone.
constexpr sv kLingmaProc[] = {"lingma"};
constexpr sv kComateProc[] = {"comate"};
constexpr sv kCodegeexProc[] = {"codegeex"};
constexpr sv kFittenProc[] = {"fitten-code", "fitten"};
constexpr sv kCodefuseProc[] = {"codefuse"};
constexpr sv kCodeartsProc[] = {"codearts-snap", "codearts"};
constexpr sv kIflycodeProc[] = {"iflycode"};
constexpr sv kMarscodeProc[] = {"marscode"};
constexpr sv kMinimaxProc[] = {"minimax-code", "minimax"};
constexpr sv kAixcoderProc[] = {"aixcoder"};
constexpr sv kKiloProc[] = {"kilo-code", "kilo"};
constexpr sv kTencentProc[] = {"tencent-ai-code", "tac"};

// A span of size zero without data: looping over it does nothing, but reading its first element is
// undefined. Code that wants a first path must check for emptiness beforehand.
constexpr std::span<const sv> kNone{};

// Icons as exact code-point sequences: "\U0001F5A5\uFE0F" and friends keep
// the variation selector visible in the source.
constexpr std::array<AgentDefinition, 29> kAgents{{
    {"trae", "Trae", "\U0001F5A5\uFE0F", "ide", ".trae", kTraeConf, "stdio", kTraeInst, kTraeProc, ".trae/mcp.json", true},
    {"trae-cn", "Trae CN", "\U0001F5A5\uFE0F", "ide", ".trae-cn", kTraeCnConf, "stdio", kTraeCnInst, kTraeCnProc,
     ".trae-cn/trae-mcp.json", true},
    {"cursor", "Cursor", "\U0001F5B1\uFE0F", "ide", ".cursor", kCursorConf, "stdio", kCursorInst, kCursorProc,
     std::nullopt, true},
    {"vscode", "VS Code", "\U0001F4DD", "ide", ".vscode", kVscodeConf, "stdio", kVscodeInst, kVscodeProc, std::nullopt,
     true},
    {"windsurf", "Windsurf", "\U0001F30A", "ide", ".windsurf", kWindsurfConf, "stdio", kWindsurfInst, kWindsurfProc,
     "%APPDATA%/Windsurf/User/globalStorage/mcp.json", true},
    {"claude-desktop", "Claude Desktop", "\U0001F9E0", "desktop", ".claude", kClaudeDesktopConf, "http",
     kClaudeDesktopInst, kClaudeDesktopProc, "%APPDATA%/Claude/claude_desktop_config.json", true},
    {"gemini-cli", "Gemini CLI", "\U0001F48E", "cli", ".gemini", kNone, "stdio", kNone, kGeminiProc,
     ".gemini/settings.json", true},
    {"codex-cli", "OpenAI Codex CLI", "\U0001F916", "cli", ".codex", kNone, "stdio", kNone, kCodexProc, std::nullopt,
     false},
    {"codebuddy", "CodeBuddy CN", "\U0001F91D", "ai-assistant", ".codebuddy", kNone, "stdio", kCodebuddyInst,
     kCodebuddyProc, ".codebuddy/.mcp.json", true},
    {"jetbrains-ai", "JetBrains AI", "\U0001F9E9", "ide", "%APPDATA%/JetBrains", kNone, "stdio", kJetbrainsInst,
     kJetbrainsProc, std::nullopt, false},
    {"zed", "Zed", "\U0001F680", "ide", ".zed", kNone, "stdio", kZedInst, kZedProc, std::nullopt, false},
    {"claude-code", "Claude Code CLI", "\U0001F4BB", "cli", ".claude", kClaudeCodeConf, "stdio", kNone,
     kClaudeCodeProc, ".claude.json", true},
    {"qwen-code", "Qwen Code (通义千问 CLI)", "\U0001F310", "cli", ".qwen", kNone, "stdio", kNone, kQwenProc,
     ".qwen/settings.json", true},
    {"replit", "Replit", "\U0001F504", "ide", ".replit", kReplitConf, "stdio", kReplitInst, kReplitProc, std::nullopt,
     false},
    {"deepseek-coder", "DeepSeek Coder", "\U0001F988", "cli", ".deepseek", kNone, "stdio", kNone, kDeepseekProc,
     std::nullopt, false},
    {"qoder", "Qoder", "\U0001F6E0\uFE0F", "ide", ".qoder", kQoderConf, "stdio", kQoderInst, kQoderProc,
     "%USERPROFILE%/.qoder/settings.json", true},
    {"kimi-code", "Kimi Code (kCode)", "\U0001F319", "cli", ".kimi", kNone, "stdio", kNone, kKimiProc,
     ".kimi/settings.json", true},
    {"tongyi-lingma", "通义灵码 (Lingma)", "\U0001F9DE", "ai-assistant", ".lingma", kNone, "stdio", kNone, kLingmaProc,
     std::nullopt, false},
    {"comate", "文心快码 (Comate)", "\U0001F4D8", "ai-assistant", ".comate", kNone, "stdio", kNone, kComateProc,
     std::nullopt, false},
    {"codegeex", "CodeGeeX", "\U0001F52C", "ai-assistant", ".codegeex", kNone, "stdio", kNone, kCodegeexProc,
     std::nullopt, false},
    {"fitten-code", "Fitten Code", "\u26A1", "ai-assistant", ".fitten", kNone, "stdio", kNone, kFittenProc,
     std::nullopt, false},
    {"codefuse", "CodeFuse", "\U0001F41C", "ai-assistant", ".codefuse", kNone, "stdio", kNone, kCodefuseProc,
     std::nullopt, false},
    {"codearts-snap", "CodeArts Snap", "\u2601\uFE0F", "ai-assistant", ".codearts", kNone, "stdio", kNone,
     kCodeartsProc, std::nullopt, false},
    {"iflycode", "iFlyCode", "\U0001F3A4", "ai-assistant", ".iflycode", kNone, "stdio", kNone, kIflycodeProc,
     std::nullopt, false},
    {"marscode", "MarsCode", "\U0001F680", "ai-assistant", ".marscode", kNone, "stdio", kNone, kMarscodeProc,
     std::nullopt, false},
    {"minimax-code", "MiniMax Code", "\U0001F3AF", "cli", ".minimax", kNone, "stdio", kNone, kMinimaxProc,
     ".minimax/settings.json", true},
    {"aixcoder", "AIXcoder", "\U0001F916", "ai-assistant", ".aixcoder", kNone, "stdio", kNone, kAixcoderProc,
     std::nullopt, false},
    {"kilo-code", "Kilo Code", "\u2696\uFE0F", "cli", ".kilo", kNone, "stdio", kNone, kKiloProc,
     ".kilo/settings.json", true},
    {"tencent-ai-assistant", "腾讯云 AI 代码助手", "\u2601\uFE0F", "ai-assistant", ".tencent-ai", kNone, "stdio", kNone,
     kTencentProc, std::nullopt, false},
}};

}  // namespace

// The span refers to the static table and copies nothing, so it stays valid for the whole run. Its
// order is the order of the rows, which LibraryPort::known_agent_ids passes on to its callers.
std::span<const AgentDefinition> KNOWN_AGENTS() { return kAgents; }

// Compares whole ids, so "trae" finds the first row and does not match "trae-cn", and "Trae" finds
// nothing. The pointer leads into the constant table: it stays valid, and the caller must not free
// it.
const AgentDefinition* find_agent(std::string_view id) {
    // The loop variable has to be a reference; with a copy, the returned address would point to a
    // local object that ends with the loop.
    for (const AgentDefinition& a : kAgents)
        if (a.id == id) return &a;
    // An empty id ends here as well, because no row has one. Callers must test for null before
    // use, as LibraryPort::rules_status does.
    return nullptr;
}

}  // namespace qvz::known_agents
