/*
 * Keeps three process-wide atomic switches, off at start; two can only be turned on, while the
 * memory switch can also be turned off.
 */
#include "base/run_flags.hpp"

#include <atomic>

#include "base/env.hpp"

namespace qvz::run_flags {

namespace {
std::atomic<bool> g_memory_disabled{false};
std::atomic<bool> g_store_files_replaced{false};
std::atomic<bool> g_restart_on_global{false};
}  // namespace

void set_memory_disabled(bool on) { g_memory_disabled.store(on); }
// Clearing the flag does not bring memory back while the environment variable is present.
bool memory_disabled() { return g_memory_disabled.load() || env::is_present("QVZ_DISABLE_MEMORY"); }

void set_store_files_replaced() { g_store_files_replaced.store(true); }
bool store_files_replaced() { return g_store_files_replaced.load(); }

void request_restart_on_global_store() { g_restart_on_global.store(true); }
bool restart_on_global_store_requested() { return g_restart_on_global.load(); }

}  // namespace qvz::run_flags
