/*
 * Asks a release API for the latest tag, compares it with the built-in version and answers with a
 * JSON object. check_version makes one blocking request, so the ops handler runs it on a pool
 * thread. A failed request or a missing tag becomes an error text inside the reply, not a separate
 * error result. Both public reply paths end in the same builder, so their fields match.
 */
#include "ops/version_check.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/env.hpp"
#include "net/http_client.hpp"

namespace qvz::version_check {

namespace {

constexpr std::string_view kUnknown = "未知";
constexpr std::string_view kNote = "版本检查仅在用户主动触发时发起，不会自动上报任何数据";

std::optional<uint32_t> parse_u32_piece(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so n stays far below the 64-bit limit however long the piece
        // is: 4294967295 passes, 4294967296 gives nullopt.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

std::vector<uint32_t> parse_version_numbers(std::string_view text) {
    std::vector<uint32_t> out;
    for (;;) {
        const size_t dot = text.find('.');
        // A piece that is not a plain number is left out, not counted as 0: "1.2.x" gives {1, 2}.
        // Without a further dot, substr takes the whole rest.
        if (auto n = parse_u32_piece(text.substr(0, dot))) out.push_back(*n);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

bool is_newer(std::string_view latest, std::string_view current) {
    const auto a = parse_version_numbers(latest);
    const auto b = parse_version_numbers(current);
    // With no number on one side, such as the unknown-version text, there is nothing to compare
    // and no update is reported.
    if (a.empty() || b.empty()) return false;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Missing trailing pieces count as 0, so "1.2" equals "1.2.0". Pieces compare as numbers,
        // so 1.10 is newer than 1.9.
        const uint32_t x = i < a.size() ? a[i] : 0;
        const uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

namespace {

json::Value reply(std::optional<std::string> error, const std::string& latest, bool update_available,
                  const std::string& update_url) {
    json::Value v = json::Value::object();
    // The key is present on success too, then holding a default-constructed value.
    v.set("check_error", error ? json::Value(*error) : json::Value());
    v.set("check_note", kNote);
    v.set("current_version", kCurrentVersion);
    v.set("download_url", fmt::format("{}/tag/v{}", kReleasesPage, latest));
    v.set("latest_version", latest);
    v.set("update_available", update_available);
    v.set("update_url", update_url);
    return v;
}

}  // namespace

json::Value reply_with_error(std::string error) { return reply(std::move(error), std::string(kUnknown), false, {}); }

json::Value check_version() {
    std::string latest(kUnknown);
    bool update_available = false;
    std::string update_url;
    std::optional<std::string> error;

    http_client::Request req;
    req.method = "GET";
    req.url = std::string(kReleaseApiUrl);
    if (auto over = env::get("QVZ_UPDATE_CHECK_URL"); over && !over->empty()) req.url = *over;
    req.user_agent = std::string(kUserAgent);
    req.timeout = std::chrono::seconds(5);
    auto res = http_client::send_checked(std::move(req));
    if (!res) {
        error = fmt::format("无法连接到 GitHub API: {}", res.error().message);
    } else if (auto body = json::parse(res->body)) {
        const json::Value* tag = body->find("tag_name");
        if (tag && tag->is_string()) {
            std::string_view t = tag->get_string();
            while (t.starts_with('v')) t.remove_prefix(1);
            // Without the prefix removal above, "v1.2.3" would parse as {2, 3}. The text is copied
            // because latest is used after body goes out of scope.
            latest = std::string(t);
            const json::Value* html = body->find("html_url");
            update_url = html && html->is_string() ? html->get_string() : std::string(kReleasesPage);
            update_available = is_newer(latest, kCurrentVersion);
        } else {
            error = "GitHub 未返回版本标签（仓库可能还没有 Release，或 API 触发限流）";
        }
    }
    return reply(std::move(error), latest, update_available, update_url);
}

}  // namespace qvz::version_check
