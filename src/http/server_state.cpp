#include "http/server_state.hpp"

#include <algorithm>
#include <thread>

namespace qvz::server_state {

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
    state->started_at = datetime::now_utc();
    return state;
}

}  // namespace qvz::server_state
