#pragma once
// The shared server state that tool handlers take, built over a test store.
#include <memory>
#include <string>
#include <utility>

#include "store/memory_store.hpp"
#include "http/server_state.hpp"

namespace qvz::test {

// One blocking thread keeps the handlers' order of work predictable.
inline std::shared_ptr<server_state::ServerState> state_over(std::shared_ptr<memory_store::MemoryStore> store,
                                                             std::string data_dir = {}) {
    server_state::ServerStateInit init;
    init.data_dir = std::move(data_dir);
    init.store = std::move(store);
    init.blocking_threads = 1;
    return server_state::make_server_state(std::move(init));
}

}  // namespace qvz::test
