// Entry of quillstack-server: runs the start-up and ends the process with
// its exit code. Subsystems that plug into the run through hooks register
// them in `startup::services()` here, before `main_entry`. Background
// threads are detached and end with the process, so the process ends with
// _Exit once the output is flushed.
#include <cstdio>
#include <cstdlib>

#include "audit/audit_api.hpp"
#include "graph/impact_neighbors.hpp"
#include "graph/association_graph.hpp"
#include "http/auth.hpp"
#include "graph/graph_service.hpp"
#include "http/registry.hpp"
#include "mcp/mcp_association_tools.hpp"
#include "code_index/code_search_runner.hpp"
#include "http/server_state.hpp"
#include "mcp/mcp_code_tools.hpp"
#include "app/benchmark_command.hpp"
#include "platform/allocator.hpp"
#include "ops/benchmark.hpp"
#include "mcp/mcp_batch_remember.hpp"
#include "mcp/mcp_server.hpp"
#include "recall/semantic_index.hpp"
#include "app/startup.hpp"
#include "regulation/exploration_log.hpp"
#include "regulation/regulation_api.hpp"
#include "synthesis/consolidation.hpp"

namespace {

// The suite's report in the shape the command prints.
std::expected<qvz::benchmark_command::SuiteRun, std::string> run_suite() {
    // The qualified name matters: unqualified, the call would find this function itself and
    // recurse. A failure passes on as the suite's own error text.
    auto report = qvz::benchmark::run_suite();
    if (!report) return std::unexpected(report.error());
    qvz::benchmark_command::SuiteRun run;
    run.report_version = report->report_version;
    run.generated_at = report->generated_at;
    // The braces fill the target by position, here and for the results below, so a change in the
    // field order of either target struct must be mirrored in these lists.
    for (const auto& l : report->layers) run.layers.push_back({l.name, l.status, l.total, l.passed});
    for (const auto& r : report->results)
        run.results.push_back({r.name, r.description, r.industry_problem, r.metric, r.score, r.duration_ms, r.passed, r.layer});
    run.radar = report->radar_chart;
    run.total = report->total_tests;
    run.passed = report->passed;
    run.failed = report->failed;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    qvz::platform::restart_with_huge_page_heap(argv);
    qvz::platform::tune_allocator_for_server();
    // Bound by reference, so that the assignments below reach the object the start-up reads and
    // not a copy.
    auto& services = qvz::startup::services();
    services.make_dispatcher = qvz::mcp_server::make_dispatcher;
    services.open_audit_and_feedback = qvz::audit_api::open_audit_and_feedback;
    // Assigning to this field replaces what it held, so a further group of routes belongs inside
    // this lambda, not in a second assignment.
    services.fill_registry = [](qvz::http::HandlerRegistry& registry) {
        qvz::mcp_server::register_mcp_routes(registry);
    };
    services.install_graph = qvz::graph_service::install_graph;
    qvz::impact_neighbors::install_feedback_queries();
    services.graph_flush_pass = qvz::graph_service::graph_flush_pass;
    services.graph_flush_at_shutdown = qvz::graph_service::graph_flush_at_shutdown;
    qvz::mcp_association_tools::install_graph_builder(
        [](qvz::memory_store::MemoryStore& store, const std::string& root, size_t node_limit,
           const std::optional<qvz::memory_store::CallerScope>& scope)
            -> qvz::memory_store::StoreResult<qvz::mcp_association_tools::AssociationGraph> {
            // The token setting is read at each build, not once at installation, so a graph
            // reflects the setting in force when it is asked for.
            auto built = qvz::association_graph::build_association_graph(store, root, node_limit, scope,
                                                                         qvz::auth::api_token_enabled());
            if (!built) return std::unexpected(built.error());
            qvz::mcp_association_tools::AssociationGraph g;
            g.root = built->root;
            // Of each node only the id is kept. The strings are moved out of `built`, which is
            // local to this call; the counts below are fields of their own and stay valid.
            for (auto& n : built->nodes) g.nodes.push_back(std::move(n.memory_id));
            for (auto& e : built->edges)
                g.edges.push_back({std::move(e.from), std::move(e.to), std::move(e.relation), std::move(e.why),
                                   std::move(e.path), std::move(e.via), e.hops, e.symmetric});
            g.direct_count = built->direct_count;
            g.indirect_count = built->indirect_count;
            g.truncated = built->truncated;
            return g;
        });
    // The code index: one walk of the source folder, swapped into the slot.
    services.index_project = [](qvz::startup::State st) -> std::expected<qvz::startup::IndexStats, std::string> {
        // The new index is filled before the slot's lock is taken, and a failed walk returns
        // before the swap, so after an error the slot still holds the index it had.
        auto built = qvz::code_search_runner::index_project(st->code_search, st->src_dir);
        if (!built) return std::unexpected(built.error());
        return qvz::startup::IndexStats{built->file_count, built->total_chunks};
    };
    qvz::mcp_code_tools::install_code_index_ops(qvz::mcp_code_tools::engine_code_index_ops());
    // One joint encoding and one store write for the whole batch.
    qvz::mcp_batch_remember::install_batch_writer(
        [](qvz::memory_store::MemoryStore& store, std::vector<qvz::memory_types::Memory> memories) {
            return qvz::semantic_index::remember_batch(store, std::move(memories));
        });
    services.start_regulation = qvz::regulation_api::start_regulation;
    services.open_exploration_log = qvz::exploration_log::open_exploration_log;
    qvz::regulation_api::install_backups_dir(qvz::startup::backups_dir);
    services.start_consolidation = qvz::consolidation::start_consolidation;
    // The lambda returns nothing, so any result of the stop call is dropped.
    services.stop_consolidation = [] { qvz::consolidation::stop_consolidation(); };
    // `run_suite` is handed over uncalled: the suite costs nothing unless the benchmark command
    // invokes it.
    services.run_benchmark = [](bool json) { return qvz::benchmark_command::run_benchmark(run_suite, json); };
    // Every hook must be in place by now, since only the exit code comes back from this call.
    int code = qvz::startup::main_entry(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips static destructors and atexit handlers, so statics stay alive under threads that are
    // still running. Cleanup that must happen belongs before this line.
    std::_Exit(code);
}
