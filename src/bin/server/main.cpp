// Entry of quillstack-server: runs the start-up and ends the process with
// its exit code. Subsystems that plug into the run through hooks register
// them in `startup::services()` here, before `main_entry`. Background
// threads are detached and end with the process, so the process ends with
// _Exit once the output is flushed.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "app/benchmark_command.hpp"
#include "http/registry.hpp"
#include "ops/benchmark.hpp"
#include "mcp/mcp_batch_remember.hpp"
#include "mcp/mcp_server.hpp"
#include "recall/semantic_index.hpp"
#include "app/startup.hpp"

namespace {

// The suite's report in the shape the command prints.
std::expected<qvz::benchmark_command::SuiteRun, std::string> run_suite() {
    auto report = qvz::benchmark::run_suite();
    if (!report) return std::unexpected(report.error());
    qvz::benchmark_command::SuiteRun run;
    run.report_version = report->report_version;
    run.generated_at = report->generated_at;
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
    // Loading a large store allocates hundreds of megabytes on several
    // threads in small pieces; growing each heap a few pages at a time made
    // the allocator's system calls a large part of the start. Untouched
    // padding is address space only, not resident memory.
    ::mallopt(M_TOP_PAD, 64 << 20);
    auto& services = qvz::startup::services();
    services.make_dispatcher = qvz::mcp_server::make_dispatcher;
    services.fill_registry = [](qvz::http::HandlerRegistry& registry) {
        qvz::mcp_server::register_mcp_routes(registry);
    };
    // One joint encoding and one store write for the whole batch.
    qvz::mcp_batch_remember::install_batch_writer(
        [](qvz::memory_store::MemoryStore& store, std::vector<qvz::memory_types::Memory> memories) {
            return qvz::semantic_index::remember_batch(store, std::move(memories));
        });
    services.run_benchmark = [](bool json) { return qvz::benchmark_command::run_benchmark(run_suite, json); };
    int code = qvz::startup::main_entry(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
