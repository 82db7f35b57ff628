#pragma once
// The start-up hooks of the stored graph: installing the loaded edges in
// the store, the periodic flush of the edges the read path added, and the
// snapshot at shutdown. `main` puts them into `startup::services()`.
//
// Threading: `install_graph` and `graph_flush_at_shutdown` are called with
// the store's write lock held; `graph_flush_pass` takes the store's write
// lock and then the graph lock itself, and writes after releasing both.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server_state.hpp"
#include "store/graph_store.hpp"
#include "store/memory_store.hpp"

namespace qvz::graph_service {

void install_graph(memory_store::MemoryStore& store, const std::string& data_dir,
                   std::vector<graph_store::MemoryEdge> edges);
// One tick of the periodic flush; prints its line on standard error.
void graph_flush_pass(const std::shared_ptr<server_state::ServerState>& st);
void graph_flush_at_shutdown(memory_store::MemoryStore& store, const std::function<void(std::string_view)>& line);

}  // namespace qvz::graph_service
