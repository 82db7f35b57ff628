/*
 * Hands threshold work to the engine's regulator and decides when memory collection is due.
 */
#include "store/regulation_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace qvz::regulation_state {

DaoRegulator initial_regulator(float t) { return dao_regulator::initial_regulator(t); }

ThresholdBounds threshold_bounds(const DaoRegulator& r) { return dao_regulator::threshold_bounds(r); }

bool gc_due(const MemoryGc& gc, uint64_t now_ms) {
    if (!gc.last_run_ms) return true;
    // A clock behind the last run gives false; testing that first keeps the unsigned subtraction
    // from wrapping.
    return now_ms >= *gc.last_run_ms && now_ms - *gc.last_run_ms >= gc.interval_secs * 1000;
}

MemoryGc initial_gc() {
    MemoryGc gc;
    gc.recent_runs.reserve(20);
    return gc;
}

}  // namespace qvz::regulation_state
