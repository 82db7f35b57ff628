/*
 * Stores a list of memories in one tool call. The arm builds and checks every element first, then
 * settles ownership in token mode, and only then takes the write side of the store lock and hands
 * the whole vector to the current writer. That writer is copied from a mutex-guarded process-wide
 * cell, with a one-by-one fallback while the cell is empty. The answer is composed from what the
 * writer returns.
 */
#include "mcp/mcp_batch_remember.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "store/memory_write.hpp"
#include "http/auth.hpp"
#include "http/v1_api.hpp"
#include "http/server_state.hpp"
#include "base/blocking.hpp"
#include "base/sync.hpp"

namespace qvz::mcp_batch_remember {

namespace {

using json::Value;
using mcp_server::ToolError;
using mcp_server::ToolOutcome;

struct WriterCell {
    std::mutex mutex;
    BatchWriter writer;
};

WriterCell& writer_cell() {
    static WriterCell cell;
    return cell;
}

// The copy lets the mutex go before the batch is written, so installing another writer does not
// wait for a long batch, and a running batch keeps the writer it started with.
BatchWriter current_writer() {
    WriterCell& c = writer_cell();
    std::lock_guard lock(c.mutex);
    return c.writer ? c.writer : BatchWriter(write_one_by_one);
}

}  // namespace

void install_batch_writer(BatchWriter writer) {
    WriterCell& c = writer_cell();
    std::lock_guard lock(c.mutex);
    c.writer = std::move(writer);
}

memory_store::StoreResult<std::vector<memory_types::Memory>> write_one_by_one(memory_store::MemoryStore& store,
                                                                             std::vector<memory_types::Memory> memories) {
    std::vector<memory_types::Memory> stored;
    stored.reserve(memories.size());
    // Each memory is moved out of the vector, which this function owns by value; its elements are
    // spent after the loop.
    for (memory_types::Memory& m : memories) {
        // Between two whole writes: a request given up keeps what is stored.
        blocking::stop_point();
        auto one = memory_store::remember(
            store, memory_store::encode_and_remember(memory_store::remember_memory_checked(store, std::move(m))));
        // Earlier writes are not undone here: if the third memory fails, the first two have
        // already gone through and the caller receives only the error.
        if (!one) return std::unexpected(one.error());
        stored.push_back(std::move(*one));
    }
    return stored;
}

std::vector<std::string> format_memory_lines(const std::vector<memory_types::Memory>& memories) {
    std::vector<std::string> lines;
    lines.reserve(memories.size());
    for (const memory_types::Memory& m : memories)
        lines.push_back(fmt::format("  - {}: {}", m.id, memory_types::memory_summary_line(m)));
    return lines;
}

ToolOutcome batch_remember_arm(const mcp_server::ToolCall& call) {
    const Value* list = call.args.find("memories");
    if (list == nullptr || !list->is_array()) return std::unexpected(ToolError{-32602, "缺少参数: memories (数组)"});
    // A reference into the call's arguments, so the requested count is still available after
    // `memories` has been moved into the writer.
    const json::Array& elements = list->get_array();
    // An empty list is a success, answered before the store is looked up. It also guarantees that
    // `memories.front()` below exists.
    if (elements.empty()) return std::string("批量注入完成: 0 条记忆（空列表）");
    // Exactly 200 elements pass; 201 are refused before any is built.
    if (elements.size() > kMaxBatch)
        return std::unexpected(ToolError{-32602, fmt::format("批量注入上限为 200 条，收到 {} 条", elements.size())});

    // Every element is built before anything is written: one without a text
    // stores none of the others.
    std::vector<memory_types::Memory> memories;
    memories.reserve(elements.size());
    for (const Value& el : elements) {
        std::optional<std::string> content = mcp_server::text_arg(el, "content");
        if (!content) return std::unexpected(ToolError{-32602, "每条记忆必须包含 content 字段"});
        memories.push_back(mcp_server::build_memory_from_args(el, *content, &call.args));
        if (auto refused = memory_types::tag_limit_error(memories.back().tags))
            return std::unexpected(ToolError{-32602, *refused});
    }

    // In token mode every memory needs an owner, and one call speaks for one
    // user: a list naming several is refused whole, nothing written.
    if (auth::api_token_enabled()) {
        // The call's own user is one of them: an item naming another is a
        // second user, not a choice of owner.
        std::optional<std::string> call_user;
        // When the call yields no usable scope, `call_user` stays empty and the items are compared
        // only with one another.
        if (auto scope = auth::caller_scope_from_args(call.args); std::holds_alternative<auth::CallerScope>(scope))
            call_user = std::get<auth::CallerScope>(scope).user_key;
        // An item without a user passes the first test and is caught by the second. With call user
        // u1, items u1 and u2 fail at u2; without a call user, u1, u1, u2 fail at the third item,
        // which differs from the front.
        for (const memory_types::Memory& m : memories) {
            if (call_user && m.user_id && m.user_id != call_user)
                return std::unexpected(ToolError{-32602, fmt::format("mixed_users: {}", v1_api::kMixedUsersMessage)});
            if (!m.user_id) return std::unexpected(ToolError{-32602, mcp_server::scope_refusal_text("user_required")});
            if (m.user_id != memories.front().user_id)
                return std::unexpected(ToolError{-32602, fmt::format("mixed_users: {}", v1_api::kMixedUsersMessage)});
        }
    }

    const server_state::ServerState* state = call.state.get();
    memory_store::MemoryStore* store = state && state->store ? state->store->store.get() : nullptr;
    if (store == nullptr) return std::unexpected(ToolError{-32603, "记忆库未初始化"});
    // Spans the whole batch and the project refresh, so other holders of this lock cannot see it
    // half written.
    auto guard = sync::write(state->store->lock);
    auto stored = current_writer()(*store, std::move(memories));
    if (!stored) return std::unexpected(ToolError{-32603, fmt::format("批量注入失败: {}", stored.error().display())});
    // Reached only after the writer succeeded, and still under the write side of the store lock.
    mcp_server::refresh_project_record(call.state);
    return fmt::format("批量注入完成: {} 条记忆\n══════════════════════\n总计: {} 条记忆已写入记忆库\n\nID 列表:\n{}",
                       elements.size(), stored->size(), fmt::join(format_memory_lines(*stored), "\n"));
}

}  // namespace qvz::mcp_batch_remember
