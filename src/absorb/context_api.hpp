#pragma once
// The `/v1/context/...` endpoints: absorb, distill (proposals only), migrate
// (writes chosen proposals), the absorb log and the index of distilled
// memories. Every store or file step runs on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absorb/context_distill.hpp"
#include "base/json.hpp"
#include "http/registry.hpp"
#include "http/server_state.hpp"

namespace qvz::context_api {

inline constexpr uint64_t kTranscriptLimitBytes = 8ull * 1024 * 1024;
inline constexpr size_t kMigrateMaxItems = 200;

// The refusal of a transcript path that leads into /proc, /sys or /dev.
inline constexpr std::string_view kTranscriptSystemFile = "transcript_path 不能指向 /proc、/sys 或 /dev 下的系统文件";

// The text of a transcript file, or the refusal text (metadata, a system
// file, not a regular file, over 8 MiB, unreadable or not UTF-8). Never
// reads more than the limit and one byte.
std::expected<std::string, std::string> read_transcript(const std::filesystem::path& path);

// The last `limit` lines (0 counts as 1, at most 200) of the absorb log in
// `data_dir` that parse as JSON, oldest first; an absent or unreadable log
// gives none.
std::vector<json::Value> read_absorb_log(const std::filesystem::path& data_dir, uint64_t limit);

struct MigrateOutcome {
    uint64_t written = 0;
    uint64_t merged = 0;
    uint64_t failed = 0;
    uint64_t remaining = 0;
};

// Who the migrated memories belong to.
struct MigrateOwner {
    std::optional<std::string> user_key;
    std::optional<std::string> session_id;
    memory_types::PrivacyLevel privacy_level = memory_types::PrivacyLevel::User;
};

// Writes `items` in batches of 20, each prepared under the read side and
// committed under one hold of the write side, starting no batch after 10 s.
MigrateOutcome migrate_items(const std::shared_ptr<server_state::StoreCell>& store,
                             std::vector<context_distill::DistilledItem> items, std::optional<std::string> project,
                             const MigrateOwner& owner);

void register_context_routes(http::HandlerRegistry& registry);

}  // namespace qvz::context_api
