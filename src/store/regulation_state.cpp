#include "store/regulation_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace qvz::regulation_state {

DaoRegulator initial_regulator(float t) {
    DaoRegulator r;
    r.action_history.reserve(20);
    r.catastrophe_detector.snapshots.reserve(50);
    r.threshold_history.reserve(kThresholdHistoryMax);
    r.catastrophic_events.reserve(100);
    r.information_gain_threshold = t;
    r.threshold_baseline = t;
    r.smoothed_threshold = t;
    r.max_threshold_deviation = std::clamp(5.0f * t, 0.001f, 0.05f);
    return r;
}

ThresholdBounds threshold_bounds(const DaoRegulator& r) {
    const float a = std::max(r.threshold_baseline - r.max_threshold_deviation, 0.001f);
    const float b = std::min(r.threshold_baseline + r.max_threshold_deviation, 0.1f);
    return a <= b ? ThresholdBounds{a, b} : ThresholdBounds{b, a};
}

float apply_threshold_adjustment(DaoRegulator& r, bool lower) {
    const float step = 0.005f * r.step_multiplier;
    const float p = lower ? std::max(r.information_gain_threshold - step, 0.001f)
                          : std::min(r.information_gain_threshold + step, 0.1f);
    const float w = r.smoothing_weight;
    r.smoothed_threshold = (1.0f - w) * r.smoothed_threshold + w * p;
    const float s = r.smoothed_threshold;
    const ThresholdBounds bounds = threshold_bounds(r);
    const float out = std::isnan(s) ? bounds.lo : std::clamp(s, bounds.lo, bounds.hi);
    if (std::fabs(out - s) > 0.0001f) {
        std::string line = fmt::format("[QVZ·调节·防漂移] 阈值 {:.4f} 超出基线 {:.4f}±{:.4f} 范围，已截断为 {:.4f}\n", s,
                                       r.threshold_baseline, r.max_threshold_deviation, out);
        std::fputs(line.c_str(), stderr);
    }
    if (r.threshold_history.size() >= kThresholdHistoryMax)
        r.threshold_history.erase(r.threshold_history.begin());
    r.threshold_history.push_back(out);
    r.cycles_since_threshold_move = 0;
    return out;
}

bool gc_due(const MemoryGc& gc, uint64_t now_ms) {
    if (!gc.last_run_ms) return true;
    return now_ms >= *gc.last_run_ms && now_ms - *gc.last_run_ms >= gc.interval_secs * 1000;
}

MemoryGc initial_gc() {
    MemoryGc gc;
    gc.recent_runs.reserve(20);
    return gc;
}

}  // namespace qvz::regulation_state
