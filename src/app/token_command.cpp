/*
 * Carries out one operation on the default user-token file and returns success or a finished error
 * text for the caller to print. The first argument picks the branch and the argument count must
 * fit it exactly; whatever matches no branch falls through to the usage error at the end. The file
 * is reached through `user_tokens`, and nothing is kept here between runs.
 */
#include "app/token_command.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "base/datetime.hpp"
#include "http/user_tokens.hpp"

namespace qvz::token_command {

namespace {

constexpr std::string_view kUsage =
    "用法: quillstack-server token add <user> | token list | token revoke <user|哈希前缀>";

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// `substr` cuts at the end of the string, so a hash shorter than `kShortHash` comes back whole.
std::string short_hash(const user_tokens::Entry& e) { return e.token_sha256.substr(0, user_tokens::kShortHash); }

}  // namespace

std::expected<void, std::string> run_token_command(const std::vector<std::string>& args) {
    const std::filesystem::path path = user_tokens::default_path();
    // An empty list gives an empty `op`, which matches no branch, so `args[0]` is not read and the
    // usage error follows.
    const std::string op = args.empty() ? std::string() : args[0];
    if (op == "add" && args.size() == 2) {
        auto added = user_tokens::add(path, args[1], datetime::format_rfc3339(datetime::now_utc()));
        if (!added) return std::unexpected(fmt::format("错误: {}", added.error()));
        // The token alone on standard output, so that a script can take it;
        // the words around it go to standard error.
        out(added->token + "\n");
        // Pushes the token out before the explanation, which keeps this order when both streams
        // share a terminal.
        std::fflush(stdout);
        err(fmt::format("已为用户 {} 生成令牌（哈希前缀 {}）。令牌只显示这一次，服务端只保存其哈希。\n"
                        "在智能体的 MCP 配置中使用: Authorization: Bearer <令牌>\n",
                        added->entry.user_id, short_hash(added->entry)));
        return {};
    }
    if (op == "list" && args.size() == 1) {
        auto entries = user_tokens::read_file(path);
        if (!entries) return std::unexpected(fmt::format("错误: {}", entries.error()));
        if (entries->empty()) {
            out(fmt::format("尚无用户令牌（{}）\n", path.string()));
            return {};
        }
        out("用户\t哈希前缀\t创建时间\t最近使用\n");
        for (const auto& e : *entries)
            out(fmt::format("{}\t{}\t{}\t{}\n", e.user_id, short_hash(e), e.created_at,
                            e.last_used_at.value_or("从未使用")));
        return {};
    }
    if (op == "revoke" && args.size() == 2) {
        auto removed = user_tokens::revoke(path, args[1]);
        if (!removed) return std::unexpected(fmt::format("错误: {}", removed.error()));
        for (const auto& e : *removed) out(fmt::format("已吊销: {}（哈希前缀 {}）\n", e.user_id, short_hash(e)));
        return {};
    }
    return std::unexpected(fmt::format("错误: 无法识别的 token 子命令\n{}", kUsage));
}

}  // namespace qvz::token_command
