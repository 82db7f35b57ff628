/*
 * Keeps two process-wide switches as atomics, both off at start; clearing the memory switch does
 * not override an environment check on QVZ_DISABLE_MEMORY that disables memory too.
 */
#include "run_flags.hpp"

#include <atomic>

#include "env.hpp"

namespace qvz::run_flags {

namespace {
std::atomic<bool> g_memory_disabled{false};
std::atomic<bool> g_rerank_enabled{false};
}  // namespace

void set_memory_disabled(bool on) { g_memory_disabled.store(on); }
bool memory_disabled() { return g_memory_disabled.load() || env::on_only_for_1("QVZ_DISABLE_MEMORY"); }

void set_rerank_enabled(bool on) { g_rerank_enabled.store(on); }
bool rerank_enabled() { return g_rerank_enabled.load(); }


}  // namespace qvz::run_flags
