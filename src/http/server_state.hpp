#pragma once
// The state shared by the transports, the HTTP handlers and the background
// tasks of one server run. Built once at start-up and shared by reference
// counting; every field is set when the state is built, and only the shared
// cells inside change afterwards.
//
// Locks: the store and the LLM setting each sit behind a reader-writer lock
// of their own (served in arrival order, `sync::RwLock`); coroutines take them
// through `async_lock`, never by blocking an I/O thread, and do store work
// on `blocking_pool`. The code-search engine sits behind a fair lock whose
// guard may travel with the search task that holds it. The two flags are atomics so that the
// health check reads them without a lock. The LLM setting is copied under
// its read side and released before any store lock is taken, so the two
// locks are never held together.
//
// Types owned by subsystems that are not built with this frame (the LLM
// setting, the code-search engine) are held through forward declarations
// and reached through the hooks below, so that the frame does not depend on
// their modules.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "store/memory_store.hpp"
#include "base/fair_lock.hpp"
#include "base/sync.hpp"

namespace qvz::llm_translator {
struct LlmApiSetting;
}
namespace qvz::manager {
class CodeSearchBackend;
}

namespace qvz::server_state {

// The one memory store behind its lock.
struct StoreCell {
    StoreCell() = default;
    explicit StoreCell(std::shared_ptr<memory_store::MemoryStore> s) : store(std::move(s)) {}
    StoreCell(const StoreCell&) = delete;
    StoreCell& operator=(const StoreCell&) = delete;
    mutable sync::RwLock lock;
    std::shared_ptr<memory_store::MemoryStore> store;  // may be null in tests without a store
};

// The current LLM setting behind its lock; null means no setting. Readers
// copy the value under the read side and call the LLM with the copy.
struct LlmCell {
    LlmCell() = default;
    LlmCell(const LlmCell&) = delete;
    LlmCell& operator=(const LlmCell&) = delete;
    mutable sync::RwLock lock;
    std::shared_ptr<const llm_translator::LlmApiSetting> setting;
};

struct CodeIndexCounts {
    uint64_t file_count = 0;
    uint64_t total_chunks = 0;
};

// The code-search engine behind its lock. `make_server_state` installs an
// empty engine; the start-up indexing swaps the filled one in, under the
// lock. Every use of `backend` holds the lock.
struct CodeSearchCell {
    CodeSearchCell() = default;
    CodeSearchCell(const CodeSearchCell&) = delete;
    CodeSearchCell& operator=(const CodeSearchCell&) = delete;
    mutable fair_lock::FairLock lock;
    std::shared_ptr<manager::CodeSearchBackend> backend;
    // The engine's statistics, supplied by whoever installs the engine;
    // unset (or no backend) reads as no statistics.
    std::function<std::optional<CodeIndexCounts>(manager::CodeSearchBackend&)> counts;
};

// Every user of the code index holds its own reference to the one cell.
using CodeSearchSlot = std::shared_ptr<CodeSearchCell>;

struct ServerState {
    ServerState() = default;
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    std::string src_dir;
    std::string data_dir;
    std::shared_ptr<CodeSearchCell> code_search = std::make_shared<CodeSearchCell>();
    std::shared_ptr<StoreCell> store = std::make_shared<StoreCell>();
    std::shared_ptr<LlmCell> llm_config = std::make_shared<LlmCell>();
    std::shared_ptr<std::atomic<bool>> llm_configured = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> index_ready = std::make_shared<std::atomic<bool>>(false);
    // True while the start-up still prepares the store (the indexes its
    // writes need): writers wait meanwhile, and `/health` says "loading".
    std::shared_ptr<std::atomic<bool>> store_loading = std::make_shared<std::atomic<bool>>(false);
    datetime::DateTime started_at = datetime::now_utc();
    bool dev_mode = false;
    // Where handlers run store work; shared with the background tasks.
    std::shared_ptr<blocking::Pool> blocking_pool;
    // Where calls to other services (version check, companion service, LLM
    // endpoints) wait for their peer: a few threads of their own, so that a
    // peer that never answers holds none of the store work's threads.
    std::shared_ptr<blocking::Pool> outbound_pool;
};

// The outbound pool, or the blocking pool for a state made without one.
blocking::Pool& outbound_pool(ServerState& state);

struct ServerStateInit {
    std::string src_dir;
    std::string data_dir;
    std::shared_ptr<memory_store::MemoryStore> store;
    std::shared_ptr<const llm_translator::LlmApiSetting> llm_setting;
    bool dev_mode = false;
    // Threads of the blocking pool (0: one per logical processor, at least 4).
    size_t blocking_threads = 0;
};

// Builds the state; `llm_configured` is true when a setting is given, and
// `started_at` is now.
std::shared_ptr<ServerState> make_server_state(ServerStateInit init);

}  // namespace qvz::server_state
