#pragma once
// The one road by which an agent's end-of-task conclusions become memories,
// shared by the MCP `absorb` tool (both transports) and
// `POST /v1/context/absorb`: input and scope checks, extraction, the write
// pipeline and the absorb log, in that order.
//
// The pipeline prepares every candidate under the read side of the store
// lock at a near-duplicate threshold of 0.85, encodes all of them in one
// batch with no lock held, then decides and commits them one by one, each
// commit under its own hold of the write side; a failing candidate never
// stops the others.
//
// Threading: `absorb` blocks (store lock, encoding, files): call it on a
// blocking-pool thread. Calls are independent; their commits meet at the
// store lock and their log lines at the log's mutex.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absorb/context_absorb.hpp"
#include "http/server_state.hpp"

namespace qvz::absorb_service {

using context_absorb::DeclaredItem;

struct AbsorbRequest {
    std::optional<std::string> text;
    std::vector<DeclaredItem> items;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<std::string> project;
    std::optional<std::string> host;
    std::optional<std::string> source;
    std::optional<uint8_t> importance_cap;
    std::optional<uint64_t> max_items;
    bool dry_run = false;
};

struct AbsorbItemOutcome {
    std::string content;
    std::string reason;  // "duplicate", "no_op", "would_write", "written" or "failed"
    bool operator==(const AbsorbItemOutcome&) const = default;
};

struct AbsorbResult {
    std::string source;
    std::string host;
    uint64_t candidates = 0;
    uint64_t written = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    bool ok = true;
    bool dry_run = false;
    std::vector<std::string> dropped;
    std::vector<AbsorbItemOutcome> items;
};

enum class AbsorbErrorKind { InvalidInput, Scope, TaskFailed };
struct AbsorbError {
    AbsorbErrorKind kind = AbsorbErrorKind::TaskFailed;
    std::string message;  // the message, or the scope's code ("user_required", "scope_required")
};

using AbsorbOutcome = std::expected<AbsorbResult, AbsorbError>;

inline constexpr std::string_view kNothingToAbsorb = "text 与 items 至少提供一个";

AbsorbOutcome absorb(const std::shared_ptr<server_state::StoreCell>& store, AbsorbRequest request, bool multi_tenant);

// The write stage on its own.
struct AbsorbPipelineJob {
    std::vector<context_distill::DistilledItem> candidates;
    std::string host;
    std::string source;
    std::optional<std::string> session_id;
    std::optional<std::string> project;
    std::optional<std::string> user_id;
    std::optional<memory_store::CallerScope> scope;
    std::shared_ptr<server_state::StoreCell> store;
    uint64_t repeats = 0;
    bool dry_run = false;
    memory_types::PrivacyLevel privacy_level = memory_types::PrivacyLevel::User;
    uint8_t importance_cap = 4;
};

struct AbsorbPipelineOutput {
    uint64_t written = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    std::vector<AbsorbItemOutcome> items;
};

AbsorbPipelineOutput run_absorb_pipeline(AbsorbPipelineJob job);

}  // namespace qvz::absorb_service
