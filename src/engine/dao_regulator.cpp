/*
 * Scores system health from a handful of indicators, looks for anomalies, picks one corrective
 * action per round and watches its own past actions for instability. The state lives in the
 * DaoRegulator that callers pass in, and no lock is taken here. A round in diagnose_and_decide_at
 * pushes a health snapshot, updates the coupling score, collects and ranks findings, and chooses
 * an action. A choice made from findings goes through check_stability_at, whose step multiplier
 * scales the steps of later rounds. The acute and chronic detectors then read the health history,
 * and the info gain threshold may drift back to its baseline. Actions are returned as advice with
 * a reason text.
 */
#include "engine/dao_regulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/datetime.hpp"

namespace qvz::dao_regulator {

namespace {

// Caps both health_history and coupling_events. The detectors return early while the history is
// shorter than their window, so a catastrophe_window or chronic_window above 50 would keep that
// detector from ever running.
constexpr size_t kHistoryMax = 50;
// Records kept for the oscillation and drift checks. A larger oscillation_window still works, but
// newest_named then sees at most these 20.
constexpr size_t kActionHistoryMax = 20;

// Text and line break go out in one fwrite, so a log line is a single stdio call.
void err_line(const std::string& s) {
    std::string line = s;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Adds without wrapping: the test subtracts from the maximum instead of adding, so it cannot
// overflow itself. A counter at the maximum stays there rather than falling to 0 and below its
// threshold.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Short label for the reason text of a comprehensive rebalance. NoAction and
// ComprehensiveRebalance get an empty label, as neither is ever added as a finding.
std::string_view label_of(ActionKind k) {
    switch (k) {
        case ActionKind::DecayRate: return "衰减速率异常";
        case ActionKind::SynthesisThreshold: return "合成比率异常";
        case ActionKind::Reencoding: return "洛书偏差";
        case ActionKind::RetrievalWeights: return "八卦分布集中";
        case ActionKind::InformationGainThreshold: return "信息增量阈值异常";
        default: return "";
    }
}

// One finding of a round. The lower priority number wins: 1 is re-encoding, 5 the threshold and
// decay adjustments.
struct Diagnosis {
    uint8_t priority = 0;
    RegulatorAction action;
};

// The newest `window` records of the history, keeping those named `name`,
// newest first.
std::vector<const ActionRecord*> newest_named(const DaoRegulator& r, uint64_t window, std::string_view name) {
    // The pointers refer into r.action_history, so they hold only until the next push or erase
    // there. check_stability_at changes the history first and calls this afterwards.
    std::vector<const ActionRecord*> out;
    const size_t n = r.action_history.size();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(window, n));
    for (size_t i = 0; i < take; ++i) {
        const ActionRecord& rec = r.action_history[n - 1 - i];
        if (rec.name == name) out.push_back(&rec);
    }
    return out;
}

// Records a catastrophic event when health within the last catastrophe_window snapshots spans at
// least catastrophe_drop_threshold. It does not alter the chosen action. The zero-window test
// keeps win.back() and win[0] valid.
void detect_acute(DaoRegulator& r) {
    const size_t w = static_cast<size_t>(r.catastrophe_window);
    if (w == 0 || r.health_history.size() < w) return;
    const auto first = r.health_history.end() - static_cast<ptrdiff_t>(w);
    std::vector<HealthSnapshot> win(first, r.health_history.end());
    // The start values are the limits of health_score, so the first real score replaces both. If
    // each score is NaN, drop becomes -1 and a positive threshold is not met.
    float mx = 0.0f, mn = 1.0f;
    for (const HealthSnapshot& s : win) {
        if (std::isnan(s.health)) continue;
        mx = std::max(mx, s.health);
        mn = std::min(mn, s.health);
    }
    const float drop = mx - mn;
    if (!(drop >= r.catastrophe_drop_threshold)) return;
    // Locates the fall as the first snapshot under the midpoint of the range. For scores 0.90,
    // 0.85, 0.40, 0.45 the drop is 0.50 and mid 0.65, so below is 2, before is 0.85 and the
    // severity is "severe". NaN scores compare false and are passed over.
    const float mid = mx - drop / 2.0f;
    std::optional<size_t> below;
    for (size_t i = 0; i < win.size(); ++i)
        if (win[i].health < mid) {
            below = i;
            break;
        }
    const float before = below && *below > 0 ? win[*below - 1].health : win[0].health;
    const float coupling_before = below ? win[*below].coupling_score : win[0].coupling_score;
    const std::string severity = drop > 0.6f ? "critical" : drop > 0.4f ? "severe" : "warning";
    std::string diagnosis =
        r.is_drifting
            ? fmt::format("检测到灾难性转折：健康评分从 {:.2f} 骤降至 {:.2f}（下降 {:.2f}）。系统此前已检测到漂移（连续 {} "
                          "次同方向调节），最后一次调节动作 '{}' 可能是导火索。建议：立即回滚最近一次调节，暂停自动调节，"
                          "等待人工介入。",
                          before, mn, drop, r.consecutive_same_direction, r.last_action)
            : fmt::format("检测到灾难性转折：健康评分从 {:.2f} 骤降至 {:.2f}（下降 {:.2f}）。最后一次调节动作 '{}' ({}) "
                          "可能是导火索。建议：审查最近 {} 次调节的合理性，考虑回滚。",
                          before, mn, drop, r.last_action, r.last_action_reason, r.catastrophe_window);
    CatastrophicEvent ev;
    ev.timestamp_ms = win.back().timestamp_ms;
    ev.health_before = before;
    ev.health_after = mn;
    ev.drop_magnitude = drop;
    ev.last_action_before_crash = r.last_action;
    ev.last_action_reason = r.last_action_reason;
    ev.coupling_before = coupling_before;
    ev.consecutive_same_direction_before = r.consecutive_same_direction;
    ev.drift_detected_before = r.is_drifting;
    ev.severity = severity;
    ev.diagnosis = diagnosis;
    err_line(fmt::format("[QVZ·灾难] {} 严重程度: {}", diagnosis, severity));
    r.catastrophic_events.push_back(std::move(ev));
}

// Finds slow decline that no single step reveals, and fills in an action if the round found none.
// Two snapshots are the minimum, since each half needs at least one for its mean.
void detect_chronic(DaoRegulator& r, RegulatorAction& action) {
    const size_t w = static_cast<size_t>(r.chronic_window);
    if (w < 2 || r.health_history.size() < w) return;
    std::vector<HealthSnapshot> win(r.health_history.end() - static_cast<ptrdiff_t>(w), r.health_history.end());
    const float first = win.front().health, last = win.back().health;
    const float decline = first - last;
    const size_t half = win.size() / 2;
    float sum1 = 0.0f, sum2 = 0.0f;
    for (size_t i = 0; i < win.size(); ++i) (i < half ? sum1 : sum2) += win[i].health;
    const float mean1 = sum1 / static_cast<float>(half);
    const float mean2 = sum2 / static_cast<float>(win.size() - half);
    // Counts strictly falling steps in a row; an equal or higher score restarts the run.
    uint64_t run = 0, longest = 0;
    for (size_t i = 1; i < win.size(); ++i) {
        run = win[i].health < win[i - 1].health ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // All three signs must hold: enough total decline, a lower second half, and three falling
    // steps in a row. Scores 0.9, 0.8, 0.7, 0.6 give halves of 0.85 and 0.65 and a run of 3. Three
    // steps take four snapshots, so a shorter window never reports. The negated comparisons also
    // reject NaN.
    if (!(decline >= r.chronic_decline_threshold) || !(mean2 < mean1) || longest < 3) return;
    // A chronic event among the ten newest silences this detector, so one long decline is not
    // reported each round. The early return also skips the replacement action below.
    const size_t n = r.catastrophic_events.size();
    for (size_t i = 0; i < std::min<size_t>(10, n); ++i)
        if (r.catastrophic_events[n - 1 - i].last_action_before_crash == "chronic_degradation") return;

    const std::string severity = decline > 0.3f ? "severe" : "warning";
    std::string diagnosis = fmt::format(
        "检测到慢性恶化：健康评分在过去 {} 次调节中从 {:.2f} 持续下降至 {:.2f}（累计下降 {:.2f}）。后半段平均健康评分（{:.2f}）"
        "明显低于前半段（{:.2f}），最长连续下降段 {} 次。这不是急性崩溃，而是'温水煮青蛙'式的缓慢退化，可能由编码器质量下降、"
        "记忆库膨胀或合成质量恶化引起。建议：检查编码器状态、审查近期的合成日志、考虑提高合成质量阈值。",
        r.chronic_window, first, last, decline, mean2, mean1, longest);
    CatastrophicEvent ev;
    ev.timestamp_ms = win.back().timestamp_ms;
    ev.health_before = first;
    ev.health_after = last;
    ev.drop_magnitude = decline;
    // This marker is what the search above compares against; both strings must stay equal or the
    // repeat check stops matching.
    ev.last_action_before_crash = "chronic_degradation";
    ev.last_action_reason = fmt::format("慢性恶化检测：{} 次调节内累计下降 {:.2f}", r.chronic_window, decline);
    ev.coupling_before = win.back().coupling_score;
    ev.consecutive_same_direction_before = longest;
    ev.drift_detected_before = true;
    ev.severity = severity;
    ev.diagnosis = diagnosis;
    err_line(fmt::format("[QVZ·灾难·慢性] 检测到慢性恶化：{:.2f} → {:.2f}（{} 次调节内）", first, last, r.chronic_window));
    const float coupling_before = ev.coupling_before;
    r.catastrophic_events.push_back(std::move(ev));
    err_line(fmt::format("[QVZ·灾难·慢性] {} 严重程度: {}", diagnosis, severity));
    // An action chosen from this round's findings takes precedence; the chronic advice fills only
    // an empty slot.
    if (action.kind != ActionKind::NoAction) return;
    RegulatorAction repl;
    // The answer grows with the decline: above 0.35 a full rebalance, above 0.25 new retrieval
    // weights, otherwise a higher cluster minimum. A decline of 0.30 therefore changes the
    // weights.
    if (decline > 0.35f) {
        repl.kind = ActionKind::ComprehensiveRebalance;
        repl.coupling = coupling_before;
        repl.reason = fmt::format("慢性重度退化（累计下降 {:.2f}）：建议全面审查编码器、合成日志和衰减参数", decline);
        repl.severity = "severe";
    } else if (decline > 0.25f) {
        repl.kind = ActionKind::RetrievalWeights;
        repl.weights = std::array<float, 4>{0.5f, 0.2f, 0.2f, 0.1f};
        repl.reason = fmt::format("慢性中度退化（累计下降 {:.2f}）：调整检索权重鼓励探索，防止局部最优", decline);
    } else {
        repl.kind = ActionKind::SynthesisThreshold;
        // The current cluster minimum is not passed in here, so the step starts from
        // reference_min_cluster. The cap of 10 matches the one used for findings.
        repl.new_min_cluster = std::min<uint64_t>(sat_add(r.reference_min_cluster, 1), 10);
        repl.severity = "warning";
        repl.reason = fmt::format("慢性轻度退化（累计下降 {:.2f}）：提高合成阈值以过滤低质量合成", decline);
    }
    action = std::move(repl);
}

// Moves the threshold one reversion_step towards its baseline after reversion_patience decisions
// without a threshold action. smooth_info_gain_threshold resets the same counter, so the wait
// starts again with each smoothing.
void revert_threshold(DaoRegulator& r, const RegulatorAction& action) {
    if (action.kind == ActionKind::InformationGainThreshold) return;
    r.decisions_since_threshold_change += 1;
    if (r.decisions_since_threshold_change < r.reversion_patience) return;
    const float old = r.info_gain_threshold;
    // Close enough to the baseline counts as arrived. The negated form also returns when the
    // difference is NaN.
    if (!(std::fabs(old - r.info_gain_baseline) >= 0.0001f)) return;
    // Max and min stop the step at the baseline instead of passing it. With baseline 0.010 and
    // step 0.005, a threshold of 0.018 goes to 0.013 and next to 0.010.
    const float moved = old > r.info_gain_baseline ? std::max(old - r.reversion_step, r.info_gain_baseline)
                                                   : std::min(old + r.reversion_step, r.info_gain_baseline);
    r.info_gain_threshold = moved;
    // The average follows the threshold; otherwise the next smoothing would start from the old
    // level and undo part of the reversion.
    r.info_gain_ema = moved;
    err_line(fmt::format("[QVZ·调节·均值回归] 连续 {} 轮无阈值调整，阈值从 {:.4f} 向基线 {:.4f} 回归至 {:.4f}",
                         r.decisions_since_threshold_change, old, r.info_gain_baseline, moved));
    // Restarting the count allows one step per patience period, not one per round.
    r.decisions_since_threshold_change = 0;
}

}  // namespace

// These strings are stored in the action history and compared by value in check_stability_at,
// including its list of exempt actions. A renamed string must change there too. The final return
// covers values outside the enum.
std::string_view action_name(ActionKind kind) {
    switch (kind) {
        case ActionKind::NoAction: return "no_action";
        case ActionKind::DecayRate: return "decay_rate";
        case ActionKind::SynthesisThreshold: return "synthesis_threshold";
        case ActionKind::Reencoding: return "reencoding";
        case ActionKind::RetrievalWeights: return "retrieval_weights";
        case ActionKind::InformationGainThreshold: return "information_gain_threshold";
        case ActionKind::ComprehensiveRebalance: return "comprehensive_rebalance";
    }
    return "no_action";
}

// Starts threshold, baseline and average at the same value, so no reversion is due. The allowed
// deviation is five times t, held within 0.001 to 0.05: t = 0.004 gives 0.02.
DaoRegulator initial_regulator(float t) {
    DaoRegulator r;
    r.action_history.reserve(kActionHistoryMax);
    r.health_history.reserve(kHistoryMax);
    r.info_gain_threshold = t;
    r.info_gain_baseline = t;
    r.info_gain_ema = t;
    r.info_gain_max_deviation = std::min(0.05f, std::max(0.001f, 5.0f * t));
    return r;
}

// Weighted sum where the weights 0.35, 0.2, 0.2, 0.15 and 0.1 add up to 1. With ml set, d and v
// drop out and the remaining weights, 0.45 in total, are scaled back to 1. Example without ml: d
// 0.8, e 1.5, r 0.1, v 0, c 0 gives 0.28 + 0.10 + 0.20 + 0.12 + 0.10 = 0.80.
float health_score(float d, float e, float r, float v, float c, bool ml) {
    const float entropy = std::min(e / 3.0f, 1.0f) * 0.2f;
    const float synthesis = r < 0.5f ? (1.0f - 2.0f * r) * 0.15f : 0.0f;
    const float coupling = (1.0f - c) * 0.1f;
    float score;
    if (ml) {
        score = (entropy + synthesis + coupling) / 0.45f;
    } else {
        const float deviation = std::clamp(1.0f - v / 2.045581f, 0.0f, 1.0f) * 0.2f;
        score = d * 0.35f + entropy + deviation + synthesis + coupling;
    }
    return std::clamp(score, 0.0f, 1.0f);
}

// Baseline plus or minus the deviation, cut to 0.001 and 0.1. A baseline beyond those limits can
// cross the ends: 0.2 with deviation 0.05 gives 0.15 and 0.1. They are swapped then, because
// std::clamp requires lo <= hi.
ThresholdBounds threshold_bounds(const DaoRegulator& r) {
    const float a = std::max(r.info_gain_baseline - r.info_gain_max_deviation, 0.001f);
    const float b = std::min(r.info_gain_baseline + r.info_gain_max_deviation, 0.1f);
    return a <= b ? ThresholdBounds{a, b} : ThresholdBounds{b, a};
}

// Blends the target into the running average and returns it limited to the bounds.
// info_gain_threshold itself stays as it was, so callers can still compare old and new. The
// average is kept unclamped.
float smooth_info_gain_threshold(DaoRegulator& r, float target) {
    r.info_gain_ema = (1.0f - r.info_gain_ema_alpha) * r.info_gain_ema + r.info_gain_ema_alpha * target;
    const ThresholdBounds b = threshold_bounds(r);
    const float s = r.info_gain_ema;
    // std::clamp would hand a NaN straight through, so that case falls back to the lower bound.
    const float out = std::isnan(s) ? b.lo : std::clamp(s, b.lo, b.hi);
    if (std::fabs(out - s) > 0.0001f)
        err_line(fmt::format("[QVZ·调节·防漂移] 阈值 {:.4f} 超出基线 {:.4f}±{:.4f} 范围，已截断为 {:.4f}", s,
                             r.info_gain_baseline, r.info_gain_max_deviation, out));
    r.decisions_since_threshold_change = 0;
    return out;
}

void check_stability(DaoRegulator& r, std::string_view action, int8_t direction, float magnitude) {
    check_stability_at(r, datetime::now_unix_millis_u64(), action, direction, magnitude);
}

// Records one action, then updates three separate judgements from the history: oscillation, drift
// and ineffective repetition. The push comes first because each check counts the current action
// too.
void check_stability_at(DaoRegulator& r, uint64_t now_ms, std::string_view action, int8_t direction,
                        float magnitude) {
    if (r.action_history.size() >= kActionHistoryMax) r.action_history.erase(r.action_history.begin());
    r.action_history.push_back(ActionRecord{std::string(action), now_ms, magnitude, direction});

    // Oscillation.
    const auto osc = newest_named(r, r.oscillation_window, action);
    if (osc.size() >= 3) {
        uint64_t reversals = 0;
        // Neighbouring records are compared, and a zero direction on either side is no reversal.
        // Directions +1, -1, +1 make two, which is enough for oscillation.
        for (size_t i = 1; i < osc.size(); ++i) {
            const int8_t a = osc[i - 1]->direction, b = osc[i]->direction;
            if (a != 0 && b != 0 && a != b) ++reversals;
        }
        if (reversals >= 2) {
            if (!r.is_oscillating)
                err_line(fmt::format("[QVZ·调节] 检测到振荡: {} 在最近 {} 次调节中方向反转 {} 次，步长减半", action,
                                     osc.size(), reversals));
            r.is_oscillating = true;
            // Each oscillating call halves the step, down to 0.125, and lengthens the interval by
            // half: 300000 becomes 450000.
            r.step_multiplier = std::max(r.step_multiplier * 0.5f, 0.125f);
            // Converting a double of 2^64 or more to uint64_t is undefined, so the result is
            // tested before the cast. The literal rounds to exactly 2^64 as a double.
            const double stretched = static_cast<double>(r.regulation_interval_ms) * 1.5;
            r.regulation_interval_ms = stretched >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                                            : static_cast<uint64_t>(stretched);
        } else if (r.is_oscillating) {
            // Recovery is gradual: a multiplier of 0.5 goes to 0.75, then is capped at 1. Only on
            // reaching 1 is the flag cleared and the interval put back to its fixed default, so
            // the intermediate steps stay cautious.
            r.step_multiplier = std::min(r.step_multiplier * 1.5f, 1.0f);
            if (r.step_multiplier >= 1.0f) {
                r.is_oscillating = false;
                r.regulation_interval_ms = 300000;
                err_line("[QVZ·调节] 振荡已消除，步长和冷却时间恢复默认");
            }
        }
    }

    // Drift.
    if (direction == 0) {
        // An action without a direction ends any drift, as re-encoding and weight changes do.
        r.consecutive_same_direction = 0;
        r.is_drifting = false;
    } else {
        // Looks two records further back than the oscillation check. With fewer than three
        // matching records the count grows but no drift is declared; one record in another
        // direction resets it.
        const auto drift = newest_named(r, sat_add(r.oscillation_window, 2), action);
        if (drift.size() < 3) {
            r.consecutive_same_direction = sat_add(r.consecutive_same_direction, 1);
        } else if (std::any_of(drift.begin(), drift.end(),
                               [direction](const ActionRecord* a) { return a->direction != direction; })) {
            r.consecutive_same_direction = 0;
            r.is_drifting = false;
        } else {
            r.consecutive_same_direction = sat_add(r.consecutive_same_direction, 1);
            if (r.consecutive_same_direction >= r.drift_threshold && !r.is_drifting) {
                r.is_drifting = true;
                err_line(fmt::format("[QVZ·调节] 检测到漂移: {} 连续 {} 次同方向调节（方向 {}），可能存在根因问题", action,
                                     r.consecutive_same_direction, direction > 0 ? "增加" : "减少"));
            }
        }
    }

    // Ineffective repetition.
    if (action == "no_action" || action == "retrieval_weights" || action == "reencoding" ||
        action == "comprehensive_rebalance") {
        // These actions never count towards the freeze, and they break a running series of another
        // action.
        r.consecutive_ineffective = 0;
    } else if (!r.last_stability_action) {
        r.consecutive_ineffective = 1;
    } else if (*r.last_stability_action == action) {
        r.consecutive_ineffective = sat_add(r.consecutive_ineffective, 1);
        // Testing the flag first logs the freeze once. Nothing in this function clears it.
        if (r.consecutive_ineffective >= r.freeze_threshold && !r.is_frozen) {
            r.is_frozen = true;
            err_line(fmt::format("[QVZ·调节] 冻结保护触发: {} 连续 {} 次被建议但无改善，调节器已冻结。请检查系统状态或手动解除冻结",
                                 action, r.consecutive_ineffective));
        }
    } else {
        r.consecutive_ineffective = 0;
    }
    r.last_stability_action = std::string(action);
}

// Reads the clock once, so the snapshot, coupling event and action record of a round share one
// timestamp.
RegulatorAction diagnose_and_decide(DaoRegulator& r, float dao, float entropy, float ratio, float deviation,
                                    float frequency, float decay_rate, uint64_t min_cluster, bool ml) {
    return diagnose_and_decide_at(r, datetime::now_unix_millis_u64(), dao, entropy, ratio, deviation, frequency,
                                  decay_rate, min_cluster, ml);
}

RegulatorAction diagnose_and_decide_at(DaoRegulator& r, uint64_t now, float dao, float entropy, float ratio,
                                       float deviation, float frequency, float decay_rate, uint64_t min_cluster,
                                       bool ml) {
    // 1. Stamp and snapshot.
    r.last_regulation_ms = now;
    // Health is scored with the coupling of the previous round, since this round's value is only
    // computed in step 2.
    const float coupling_before = r.coupling_score;
    HealthSnapshot snap{now, dao, entropy, ratio, deviation, coupling_before,
                        health_score(dao, entropy, ratio, deviation, coupling_before, ml), ml};
    r.health_history.push_back(snap);
    if (r.health_history.size() > kHistoryMax) r.health_history.erase(r.health_history.begin());

    // 2. Coupling.
    const bool dev_a = deviation > 0.5f && !ml, bagua_a = entropy < 0.5f, dao_a = dao < 0.3f && !ml,
               syn_a = ratio > 0.5f;
    // Two of the four flags need ml to be off, so with ml set n is at most 2.
    const int n = int(dev_a) + int(bagua_a) + int(dao_a) + int(syn_a);
    if (n <= 1) {
        // A single anomaly is not coupling, so the score fades by a fifth per round.
        r.coupling_score *= 0.8f;
    } else {
        uint64_t cascades = 0;
        const size_t ne = r.coupling_events.size();
        for (size_t i = 0; i < std::min<size_t>(5, ne); ++i)
            if (r.coupling_events[ne - 1 - i].is_cascade) ++cascades;
        const float strength = static_cast<float>(n) * 0.25f;
        r.coupling_events.push_back(CouplingEvent{now, strength, dev_a, bagua_a, dao_a, syn_a, cascades >= 2});
        if (r.coupling_events.size() > kHistoryMax) r.coupling_events.erase(r.coupling_events.begin());
        // Three or more anomalies pull the score faster. From 0, three of them give 0.375 and then
        // 0.5625, which passes the 0.5 needed for a rebalance; two give only 0.15 in the first
        // round.
        const float alpha = n == 2 ? 0.3f : 0.5f;
        r.coupling_score = alpha * strength + (1.0f - alpha) * r.coupling_score;
        if (cascades >= 2)
            err_line(fmt::format("[QVZ·耦合] 检测到连锁反应: {} 个指标同时异常（耦合指数 {:.2f}），{} 次历史连锁", n,
                                 r.coupling_score, cascades + 1));
    }

    // 3. Findings.
    const float s = r.step_multiplier;
    // Cluster sizes are whole numbers, so their step never falls below 1 even when oscillation has
    // cut s to 0.125.
    const uint64_t k = static_cast<uint64_t>(std::llround(std::max(s, 1.0f)));
    std::vector<Diagnosis> found;
    auto add = [&found](uint8_t priority, RegulatorAction a) { found.push_back(Diagnosis{priority, std::move(a)}); };
    if (deviation > 0.5f && !ml) {
        RegulatorAction a{.kind = ActionKind::Reencoding};
        a.severity = deviation > 0.8f ? "critical" : "high";
        a.reason = fmt::format("洛书幻和平均偏离度 {:.2f} 超过阈值 0.5，建议重新编码以恢复几何约束", deviation);
        add(1, std::move(a));
    }
    if (entropy < 0.5f && ratio > 0.0f) {
        RegulatorAction a{.kind = ActionKind::RetrievalWeights};
        a.reason = fmt::format("八卦熵 {:.2f} 极低，记忆严重集中在少数类别。建议调整检索权重以鼓励冷门类别激活", entropy);
        add(2, std::move(a));
    }
    const bool has_weights = std::any_of(found.begin(), found.end(), [](const Diagnosis& d) {
        return d.action.kind == ActionKind::RetrievalWeights;
    });
    // Has a wider entropy limit than the check above but also needs low dao. has_weights prevents
    // a second weights finding when both apply, as with entropy 0.4, ratio 0.1 and dao 0.2.
    if (entropy < 1.0f && dao < 0.3f && !ml && !has_weights) {
        RegulatorAction a{.kind = ActionKind::RetrievalWeights};
        a.reason = fmt::format("道同构度 {:.2f} 偏低，八卦熵 {:.2f} 表明记忆过于集中。建议调整检索权重鼓励探索", dao, entropy);
        add(2, std::move(a));
    }
    if (ratio > 0.5f && (dao < 0.3f || ml)) {
        const uint64_t nc = std::min<uint64_t>(std::max<uint64_t>(sat_add(min_cluster, k), 2), 10);
        RegulatorAction a{.kind = ActionKind::SynthesisThreshold};
        a.new_min_cluster = nc;
        a.reason = fmt::format("合成比率 {:.2f} 过高，合成记忆占比过大。将最小聚类从 {} 提升到 {}（步长倍率 {:.2f}）", ratio,
                               min_cluster, nc, s);
        add(3, std::move(a));
    }
    if (frequency < 0.1f && ratio < 0.1f && (dao > 0.7f || ml)) {
        // Guards the unsigned subtraction, then keeps the minimum at 2 or more. From 3 the result
        // is 2; from 2 it is again 2, which is no decrease, so no finding is added.
        uint64_t nc = min_cluster >= k ? min_cluster - k : 0;
        if (nc < 3) nc = 2;
        if (nc < min_cluster) {
            RegulatorAction a{.kind = ActionKind::SynthesisThreshold};
            a.new_min_cluster = nc;
            a.reason = fmt::format("合成频率 {:.2f} 次/分钟偏低，合成比率 {:.2f} 偏低。将最小聚类从 {} 降低到 {}（步长倍率 {:.2f}）",
                                   frequency, ratio, min_cluster, nc, s);
            add(4, std::move(a));
        }
    }
    if (ratio < 0.02f && frequency < 0.05f) {
        const float target = std::max(r.info_gain_threshold - 0.005f * s, 0.001f);
        // At the floor of 0.001 the target cannot go lower, so neither smoothing nor a finding
        // takes place.
        if (target < r.info_gain_threshold) {
            const float old = r.info_gain_threshold;
            const float nt = smooth_info_gain_threshold(r, target);
            RegulatorAction a{.kind = ActionKind::InformationGainThreshold};
            a.new_threshold = nt;
            a.reason = fmt::format(
                "合成比率 {:.2f} 极低，合成频率 {:.2f} 次/分钟偏低。将信息增量阈值从 {:.4f} 降低到 {:.4f}（EMA平滑，步长倍率 {:.2f}），"
                "鼓励更多合成",
                ratio, frequency, old, nt, s);
            add(5, std::move(a));
        }
    } else if (dao < 0.5f && ratio > 0.4f) {
        const float target = std::min(r.info_gain_threshold + 0.005f * s, 0.1f);
        if (target > r.info_gain_threshold) {
            const float old = r.info_gain_threshold;
            const float nt = smooth_info_gain_threshold(r, target);
            RegulatorAction a{.kind = ActionKind::InformationGainThreshold};
            a.new_threshold = nt;
            a.reason = fmt::format(
                "合成比率 {:.2f} 过高，道同构度 {:.2f} 偏低。将信息增量阈值从 {:.4f} 提高到 {:.4f}（EMA平滑，步长倍率 {:.2f}），"
                "收紧合成质量门槛",
                ratio, dao, old, nt, s);
            add(5, std::move(a));
        }
    }
    if (ratio > 0.2f && entropy > 2.5f && (dao > 0.7f || ml)) {
        const float nr = std::min(decay_rate + 0.05f * s, 0.5f);
        RegulatorAction a{.kind = ActionKind::DecayRate};
        a.new_rate = nr;
        a.reason = fmt::format("八卦熵 {:.2f} 良好，合成比率 {:.2f} 健康。适度加快衰减速率从 {:.2f} 到 {:.2f}（步长倍率 {:.2f}）",
                               entropy, ratio, decay_rate, nr, s);
        add(5, std::move(a));
    }

    // 4, 5. Filter and rank.
    if (!r.synthesis_enabled)
        std::erase_if(found, [](const Diagnosis& d) {
            return d.action.kind == ActionKind::SynthesisThreshold ||
                   d.action.kind == ActionKind::InformationGainThreshold;
        });
    // Stability matters for priority 5, the only one two findings can share. With ml set, dao 0.4,
    // ratio 0.45 and entropy 2.6 can yield both a threshold and a decay finding, and the threshold
    // one, added first, wins.
    std::stable_sort(found.begin(), found.end(),
                     [](const Diagnosis& a, const Diagnosis& b) { return a.priority < b.priority; });

    // 6. Choice.
    RegulatorAction action;
    // Uses the score just updated and the findings left after filtering, so dropped synthesis
    // findings cannot trigger a rebalance.
    if (r.coupling_score >= 0.5f && found.size() >= 2) {
        std::string labels;
        for (size_t i = 0; i < found.size(); ++i) {
            if (i) labels += " + ";
            labels += label_of(found[i].action.kind);
        }
        action.kind = ActionKind::ComprehensiveRebalance;
        action.coupling = r.coupling_score;
        action.severity = "warning";
        action.reason = fmt::format("检测到 {} 个指标同时异常（耦合指数 {:.2f}），建议系统级综合再平衡: {}", found.size(),
                                    r.coupling_score, labels);
        check_stability_at(r, now, "comprehensive_rebalance", 0, r.coupling_score);
    } else if (!found.empty()) {
        action = found.front().action;
        // Re-encoding and retrieval weights keep direction 0, which check_stability_at takes as
        // the end of a drift.
        int8_t dir = 0;
        float mag = 0.0f;
        switch (action.kind) {
            case ActionKind::DecayRate:
                dir = action.new_rate > decay_rate ? 1 : -1;
                mag = 0.05f;
                break;
            case ActionKind::SynthesisThreshold:
                dir = action.new_min_cluster > min_cluster ? 1 : -1;
                mag = 1.0f;
                break;
            case ActionKind::InformationGainThreshold:
                // The stored threshold is still the old one here, because smoothing returns its
                // result without storing it.
                dir = action.new_threshold > r.info_gain_threshold ? 1 : -1;
                mag = 0.005f;
                break;
            default: break;
        }
        check_stability_at(r, now, action_name(action.kind), dir, mag);
    } else {
        action.reason = "无异常";
    }
    r.last_action = std::string(action_name(action.kind));
    r.last_action_reason = action.reason;

    // 7-9. Degradation and mean reversion.
    detect_acute(r);
    detect_chronic(r, action);
    revert_threshold(r, action);
    return action;
}

// Copies counters, flags and scores; the histories and the info gain threshold are not included.
RegulatorStatus status(const DaoRegulator& r) {
    RegulatorStatus s;
    s.last_regulation_ms = r.last_regulation_ms;
    s.oscillation_window = r.oscillation_window;
    s.regulation_interval_ms = r.regulation_interval_ms;
    s.consecutive_same_direction = r.consecutive_same_direction;
    s.drift_threshold = r.drift_threshold;
    s.consecutive_ineffective = r.consecutive_ineffective;
    s.freeze_threshold = r.freeze_threshold;
    s.step_multiplier = r.step_multiplier;
    s.coupling_score = r.coupling_score;
    s.is_oscillating = r.is_oscillating;
    s.auto_regulate = r.auto_regulate;
    s.is_drifting = r.is_drifting;
    s.is_frozen = r.is_frozen;
    return s;
}

// Summarises the retained coupling events, at most 50 of them. The early return for an empty list
// avoids dividing by zero.
CouplingTrend coupling_trend(const DaoRegulator& r, uint64_t now_ms) {
    CouplingTrend t;
    const auto& ev = r.coupling_events;
    t.total_coupling_events = ev.size();
    if (ev.empty()) return t;
    float sum = 0.0f;
    for (const CouplingEvent& e : ev) {
        sum += e.strength;
        t.cascade_count += e.is_cascade;
        t.deviation_anomaly_count += e.deviation_anomaly;
        t.bagua_anomaly_count += e.bagua_anomaly;
        t.dao_anomaly_count += e.dao_anomaly;
        t.synthesis_anomaly_count += e.synthesis_anomaly;
    }
    const float total = static_cast<float>(ev.size());
    t.cascade_ratio = static_cast<float>(t.cascade_count) / total;
    t.all_avg_strength = sum / total;
    const size_t recent = std::min<size_t>(10, ev.size());
    float rsum = 0.0f;
    for (size_t i = 0; i < recent; ++i) rsum += ev[ev.size() - 1 - i].strength;
    t.recent_avg_strength = rsum / static_cast<float>(recent);
    // Compares the ten newest events with all of them. Ten at 0.5 followed by ten at 1.0 average
    // 0.75, and 1.0 exceeds 0.9, so the trend is worsening. With ten events or fewer both averages
    // cover the same events.
    t.is_worsening = t.recent_avg_strength > 1.2f * t.all_avg_strength;
    for (size_t i = ev.size(); i-- > 0;) {
        // An event stamped at or after now_ms gets age 0, as the unsigned subtraction would wrap.
        // Passing now_ms as 0 therefore counts each retained event.
        const uint64_t age = now_ms == 0 || ev[i].timestamp_ms >= now_ms ? 0 : now_ms - ev[i].timestamp_ms;
        // Stopping at the first event older than an hour relies on events being appended in time
        // order.
        if (age > 3600000) break;
        ++t.recent_hour_density;
    }
    return t;
}

}  // namespace qvz::dao_regulator
