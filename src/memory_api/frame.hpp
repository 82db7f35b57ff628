#pragma once
// What every `/v1/memories/...` handler of this folder shares: the store
// behind its lock, the caller scope, typed-body reading with the frame's
// 422 texts, blocking tasks whose crash is told apart from their failure,
// and the pieces of the list items the answers are built from.
//
// Threading: handlers run on the I/O threads and never block them: every
// store access, reads included, runs on the blocking pool, which takes the
// store lock with a blocking acquire (no time limit) and releases it before
// the task returns.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "http/auth.hpp"
#include "http/message.hpp"
#include "http/server_state.hpp"
#include "store/memory_store.hpp"

namespace qvz::memory_api {

using memory_store::CallerScope;
using memory_store::MemoryStore;
using memory_types::Memory;
using State = std::shared_ptr<server_state::ServerState>;

// A task's own failure: a code the handler maps (not a crash).
template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::string_view kNoStore = "store_unavailable";

// One line on standard error.
void log_line(std::string_view line);

http::Response ok(const json::Value& body);
http::Response error(http::Status status, std::string_view code, std::string_view message);

// The caller scope of a scoped route, or its 400 `scope_required` answer.
using ScopeOrRefusal = std::expected<std::optional<CallerScope>, http::Response>;
ScopeOrRefusal caller_scope(bool token_mode, const std::optional<std::string>& user_id,
                            const std::optional<std::string>& session_id);

// A member of a free-form body that counts only when it is a string.
std::optional<std::string> string_member(const json::Value& body, std::string_view key);

// Reads a typed record: `on_field(index, value)` per known member; a
// failure becomes the frame's 422 text naming the field.
std::optional<http::Response> read_record(const json::Value& body, std::string_view record,
                                          std::span<const std::string_view> fields, uint64_t required,
                                          const std::function<std::optional<json::Error>(size_t, const json::Value&)>& on_field);

// `EventEntity` of a request body: `name` required, `kind` one of the five
// names (absent or null gives `other`).
json::Result<memory_types::EventEntity> read_entity(const json::Value& v);

// Pieces of the answers' items.
json::Value text_or_null(const std::optional<std::string>& s);
json::Value entities_json(const std::vector<memory_types::EventEntity>& entities);
json::Value tags_json(const std::vector<std::string>& tags);
int64_t created_at_ms(const Memory& m);
// The first `n` characters, whole when shorter.
std::string first_chars(std::string_view s, size_t n);

// Runs `task(store)` on the blocking pool with the store lock's write or
// read side held for the whole task. A crash comes back as the pool's
// error (code "panic" / "cancelled"); `log_name` non-empty writes the
// "[<log_name>] spawn_blocking panic: ..." line.
enum class Side { Read, Write };

// Not a coroutine: call it in a statement of its own and await the result
// in the next one (`auto awaited = run_locked(...); co_await
// std::move(awaited);`). g++ 12 mishandles non-trivial temporaries that
// live across a suspension, such as a lambda or a name built in the
// co_await expression itself.
template <class T>
[[gnu::noinline]] boost::asio::awaitable<Result<Outcome<T>>> run_locked(const State& state, std::string log_name, Side side,
                                                      std::function<Outcome<T>(MemoryStore&)> task) {
    auto cell = state->store;
    auto body = [cell, side, task = std::move(task)]() -> Outcome<T> {
        if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
        if (side == Side::Write) {
            auto guard = sync::write(cell->lock, sync::site_of(sync::LockOp::StoreWrite));
            return task(*cell->store);
        }
        auto guard = sync::read(cell->lock, sync::site_of(sync::LockOp::StoreRead));
        return task(*cell->store);
    };
    return blocking::run(*state->blocking_pool, std::move(log_name), std::move(body));
}

// The same for a task that takes the store lock itself (in steps).
template <class T>
[[gnu::noinline]] boost::asio::awaitable<Result<Outcome<T>>> run_task(const State& state, std::string log_name,
                                                                      std::function<Outcome<T>()> task) {
    return blocking::run(*state->blocking_pool, std::move(log_name), std::move(task));
}

// The store's new-memories flag set again after a consolidation pass that
// did not complete, under the read side; not awaited by the caller.
void restore_new_memories_flag(const State& state);

}  // namespace qvz::memory_api
