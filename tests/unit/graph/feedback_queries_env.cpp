// In-process tests stand where the server's start-up would: the graph hands
// its impact queries to the feedback manager once, for the whole run.
#include "graph/impact_neighbors.hpp"

namespace {
[[maybe_unused]] const bool installed = [] {
    qvz::impact_neighbors::install_feedback_queries();
    return true;
}();
}  // namespace
