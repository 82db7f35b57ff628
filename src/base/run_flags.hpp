#pragma once
// Process-wide switches that the start-up sets from the command line or the
// configuration and that modules read at run time.
//
// They are atomics rather than environment variables: changing the
// environment after threads exist races with every getenv in the process.
//
// Threading: every function may be called from any thread at any time.
namespace qvz::run_flags {

// Baseline A (`--disable-memory`): no memory is written. Also on while the
// environment variable QVZ_DISABLE_MEMORY is present (any value).
void set_memory_disabled(bool on);
bool memory_disabled();

// Set once a backup restore has replaced the store files under the running
// process: the semantic index then describes the old files and must not be
// written back over the restored ones until the restart (the other
// services read the restored files again at the swap). Never cleared.
void set_store_files_replaced();
bool store_files_replaced();

// Set by a migration that moved the project store this server serves into
// the global store: when the run ends the server starts again on the
// global store (same process and port), so that it keeps serving those
// memories where they now lie. Never cleared.
void request_restart_on_global_store();
bool restart_on_global_store_requested();

}  // namespace qvz::run_flags
