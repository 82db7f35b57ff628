#pragma once
// The run of quillstack-server from the process entry to the exit code: the
// command line and configuration (`cli`), the one-shot commands, the data
// directory and its instance lock, opening the stores, the background tasks,
// the transport (MCP over standard input/output, or HTTP) and the shutdown
// sequence that both transports end with.
//
// The configuration files, the LLM setting parser, the store, the semantic
// index (opened after the store, its worker started, its pending vectors
// written by the shutdown) and the HTTP frame are called directly. Subsystems that not every build carries (MCP
// tool dispatcher, route handlers, code indexing, graph, consolidation,
// regulation, benchmark suite) are reached through `Services`: a table of
// hooks that the entry fills before the run. An empty hook either skips its
// step or reports the component as unavailable; it never pretends that work
// was done.
//
// Output: `startup_line` writes progress lines to standard error in stdio
// mode (standard output then carries protocol lines only) and to standard
// output otherwise; warnings and tagged diagnostics always go to standard
// error.
//
// Threading: `main_entry` and `run_main` run on the main thread; the start-up
// steps run inline, one after another, before any other thread exists (so
// the walk may still set environment variables). Background tasks run on
// detached threads and end with the process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "store/graph_store.hpp"
#include "base/json.hpp"
#include "mcp/stdio_transport.hpp"

namespace qvz::memory_store {
struct MemoryStore;
}
namespace qvz::http {
class HandlerRegistry;
}
namespace qvz::server_state {
struct ServerState;
}

namespace qvz::startup {

// Writes `text` and a line break to standard error when `to_stderr`, else to
// standard output.
void startup_line(bool to_stderr, std::string_view text);

// The exit code of a run that ends with an error: 1 unless the instance lock
// stored another code (2, 4, 5).
int exit_code_cell();
void store_exit_code(int code);

struct IndexStats {
    uint64_t file_count = 0;
    uint64_t total_chunks = 0;
};

using State = std::shared_ptr<server_state::ServerState>;

// Hooks of the subsystems that are not part of every build. Empty hooks
// keep their defaults: the component is reported as unavailable, or the
// step is skipped.
struct Services {
    // The MCP work behind the stdio transport. Default: the transport's own.
    std::function<std::unique_ptr<stdio_transport::McpDispatcher>(State)> make_dispatcher;
    // Adds the handlers of the wired subsystems before the router is built;
    // routes without a handler answer 501.
    std::function<void(http::HandlerRegistry&)> fill_registry;
    // One pass of code indexing of the source directory (blocking).
    std::function<std::expected<IndexStats, std::string>(State)> index_project;
    // Installs the edges read from the data directory's graph files into
    // the store (under the store's write lock, at start-up). Without it the
    // graph files are neither read nor touched.
    std::function<void(memory_store::MemoryStore&, const std::string& data_dir,
                       std::vector<graph_store::MemoryEdge> edges)>
        install_graph;
    // One graph flush pass, and the final snapshot of the shutdown (called
    // with the store's write lock held; lines through `line`).
    std::function<void(State)> graph_flush_pass;
    std::function<void(memory_store::MemoryStore&, const std::function<void(std::string_view)>& line)>
        graph_flush_at_shutdown;
    // Opens the exploration log at `path` with the experiment id, appends
    // the two start entries and installs it in the store (store write lock
    // held). False when not available.
    std::function<bool(memory_store::MemoryStore&, const std::string& path, const std::string& experiment_id,
                       const json::Value& config_payload, const json::Value& started_payload)>
        open_exploration_log;
    // Opens the audit trail ("{data}/audit.jsonl") and replays the feedback
    // records ("{data}/feedback.jsonl") into the store (store write lock
    // held); lines through `line`.
    std::function<void(memory_store::MemoryStore&, const std::string& data_dir,
                       const std::function<void(std::string_view)>& line)>
        open_audit_and_feedback;
    // Starts the consolidation cycle; false when not available.
    std::function<bool(State)> start_consolidation;
    // Tells the consolidation cycle to stop (start of the shutdown).
    std::function<void()> stop_consolidation;
    // Starts the periodic regulation (HTTP phase only).
    std::function<void(State)> start_regulation;
    // Runs the benchmark suite and returns the exit code.
    std::function<int(bool json)> run_benchmark;
};

// The process-wide hook table; fill before `main_entry`.
Services& services();

// Prepares the environment (HF_ENDPOINT), runs the run and turns its result
// into the exit code: 0 on success, else the error text and a line break on
// standard error and the code of the exit code cell. Flushes standard
// output and error; the caller ends the process with the code.
int main_entry(int argc, char** argv);
// After a migration moved the served project store into the global store:
// runs this program again, in this process, with the same arguments on the
// global store. Returns only when that fails.
void restart_on_global_store(const std::vector<std::string>& args);

// The run itself; success, or the error text shown to the user.
std::expected<void, std::string> run_main(const std::vector<std::string>& argv);

// The source directory of the run: `--src-dir` when not empty, else the
// canonical working directory ("." when unavailable).
std::string resolve_src_dir(const std::string& given);

// The backups directory (`backup::backups_dir`), also swept at start-up.
std::filesystem::path backups_dir();

// Reads the edges of `graph_edges.json` and replays
// `graph_edges.journal.jsonl` on them (lines that do not parse, and edges
// whose source, target and type are already present, are skipped). A
// snapshot that cannot be read or is not an edge array gives an empty graph
// and its warning through `line`, and the journal is then not replayed.
std::vector<graph_store::MemoryEdge> load_graph_edges(const std::string& data_dir,
                                                      const std::function<void(std::string_view)>& line);

// Opens `url` in the default browser (xdg-open, argument vector, no shell).
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace qvz::startup
