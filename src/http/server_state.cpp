#include "http/server_state.hpp"

#include <algorithm>
#include <thread>

#include "engine/manager.hpp"

namespace qvz::server_state {

namespace {
// Outbound calls are rare and each waits for at most its own time-out.
constexpr size_t kOutboundThreads = 4;
}  // namespace

blocking::Pool& outbound_pool(ServerState& state) {
    return state.outbound_pool ? *state.outbound_pool : *state.blocking_pool;
}

std::shared_ptr<ServerState> make_server_state(ServerStateInit init) {
    auto state = std::make_shared<ServerState>();
    state->src_dir = std::move(init.src_dir);
    state->data_dir = std::move(init.data_dir);
    state->store->store = std::move(init.store);
    state->llm_configured->store(init.llm_setting != nullptr);
    state->llm_config->setting = std::move(init.llm_setting);
    state->dev_mode = init.dev_mode;
    size_t threads = init.blocking_threads;
    if (threads == 0) threads = std::max<size_t>(4, std::thread::hardware_concurrency());
    state->blocking_pool = std::make_shared<blocking::Pool>(threads);
    state->outbound_pool = std::make_shared<blocking::Pool>(kOutboundThreads);
    state->started_at = datetime::now_utc();
    // Code search answers from the start, with no hits until the index is in.
    state->code_search->backend = manager::new_code_search_engine();
    state->code_search->counts = [](manager::CodeSearchBackend& backend) -> std::optional<CodeIndexCounts> {
        // The health check polls this: no pass over the chunks for the engine.
        if (const auto* engine = dynamic_cast<const manager::CodeSearchEngine*>(&backend))
            return CodeIndexCounts{engine->file_count, engine->chunks.size()};
        const manager::CodeIndexStats stats = backend.stats();
        return CodeIndexCounts{stats.file_count, stats.total_chunks};
    };
    return state;
}

}  // namespace qvz::server_state
