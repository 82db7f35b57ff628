/*
 * Turns a report already filled with snapshots into a mode, a list of action hints and a JSON
 * value. The caller first converts encoder and journal data with the small builders here, then
 * calls finish_report, which picks the mode, generates hints from it, merges duplicates and raises
 * persistent warnings. The key from alert_key ties the last two steps together: merging compares
 * keys within one report, escalation counts them across reports in the caller's AlertTracker. That
 * tracker is the only state that outlives a report. Serialization comes last and only reads, so a
 * report turned into JSON before finish_report shows the default mode and no generated hints.
 */
#include "engine/health_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/datetime.hpp"
#include "base/text.hpp"

namespace qvz::health_report {

namespace {

// Starts with a space because escalate appends it directly to the message; kPersistAction has none
// because the format string there supplies it.
constexpr std::string_view kPersistMessage = " [该告警已持续存在，级别提升]";
constexpr std::string_view kPersistAction = "该问题已持续存在，请优先处理。";

// Keeps the order of the list; an empty list becomes an empty array, not null.
json::Value strings(const std::vector<std::string>& list) {
    json::Value a = json::Value::array();
    for (const std::string& s : list) a.push_back(s);
    return a;
}

// An empty optional becomes null, so the key stays present in the reply and a reader can tell "not
// known" from zero, false or an empty string.
template <class T>
json::Value opt(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value();
}

// Leaving out the action yields an empty string, which makes alert_key fall back to the message
// and escalate use its stand-alone advice.
ActionHint hint(std::string category, std::string severity, std::string message, std::string action = {}) {
    return ActionHint{std::move(category), std::move(severity), std::move(message), std::move(action)};
}

}  // namespace

// A new enumerator needs a case here and in mode_description: without one it falls through to the
// final return and is reported as "healthy", with an empty description.
std::string_view mode_name(SystemMode m) {
    switch (m) {
        case SystemMode::Healthy: return "healthy";
        case SystemMode::Degraded: return "degraded";
        case SystemMode::Misaligned: return "misaligned";
        case SystemMode::Oscillating: return "oscillating";
        case SystemMode::Drifting: return "drifting";
        case SystemMode::Frozen: return "frozen";
        case SystemMode::Overloaded: return "overloaded";
    }
    return "healthy";
}

std::string_view mode_description(SystemMode m) {
    switch (m) {
        case SystemMode::Healthy: return "系统运行正常，所有功能在线，语义理解能力完整";
        case SystemMode::Degraded:
            return "编码器已降级为统计模式，语义理解能力降低。建议检查网络连接或安装本地 ML 模型";
        case SystemMode::Misaligned:
            return "记忆的洛书几何结构偏离过大（道同构度偏低），语义空间出现结构性失配。编码器本身正常，建议触发一次重编码以恢复几何约束";
        case SystemMode::Oscillating:
            return "系统参数正在自我调整中，调节器检测到振荡并已启动稳定机制。这是正常现象，无需干预";
        case SystemMode::Drifting:
            return "检测到系统参数持续单向漂移，可能存在根因问题（如编码器质量下降、记忆增长速度异常）。建议检查系统日志";
        case SystemMode::Frozen: return "调节器已冻结——连续多次建议未改善系统状态。建议手动检查并调整参数后解除冻结";
        case SystemMode::Overloaded: return "记忆库接近容量上限，建议清理过期记忆或调整合成阈值";
    }
    return "";
}

// Copies field by field under the report's names. Whether degradation_reason is set matters beyond
// display, since decide_mode requires it before it reports Degraded.
EncoderStatus encoder_status_of(const luoshu_encoder_ml::EncoderStatus& s) {
    EncoderStatus e;
    e.mode = s.mode;
    e.model_name = s.model_label;
    e.hidden_size = s.embedding_dim;
    e.degradation_reason = s.degrade_reason;
    e.total_encodings = s.encode_count;
    e.last_encoding_ms = s.last_encode_ms;
    e.capability_description = s.note;
    e.quality_score = s.fidelity;
    return e;
}

// Relies on the entries being oldest first: front and back give the time span, and the newest
// events are read from the end. The rate covers just the entries passed in, while the success rate
// uses the running totals, so the two may describe different periods.
SynthesisJournalSnapshot journal_stats(const std::vector<SynthesisEvent>& entries, uint64_t total,
                                       uint64_t low_quality) {
    SynthesisJournalSnapshot s;
    const size_t n = entries.size();
    // With fewer than two entries there is no span to divide by, so the rate keeps its default of
    // 0.
    if (n >= 2) {
        const uint64_t oldest = entries.front().timestamp_ms, newest = entries.back().timestamp_ms;
        // The comparison comes before the subtraction because the timestamps are unsigned: a clock
        // that stepped back would otherwise wrap to a huge span. Equal timestamps give a span of 0
        // and leave the rate at 0.
        const double span = newest > oldest ? static_cast<double>(newest - oldest) / 60000.0 : 0.0;
        // Divides the number of entries, not of gaps between them: 5 entries spread over 120000 ms
        // span 2 minutes and give 2.5 per minute.
        if (span > 0.0) s.synthesis_rate_per_minute = static_cast<float>(static_cast<double>(n) / span);
    }
    // Walks backwards from the last entry, so 12 entries yield indexes 11 down to 2; a shorter
    // journal is copied whole in reverse.
    for (size_t i = 0; i < std::min<size_t>(10, n); ++i) s.recent_events.push_back(entries[n - 1 - i]);
    s.total_synthesis = total;
    s.low_quality_count = low_quality;
    // 5 low-quality results out of 20 give 0.75. An empty journal counts as full success, which
    // also avoids dividing by zero.
    s.success_rate =
        total > 0 ? 1.0f - static_cast<float>(low_quality) / static_cast<float>(total) : 1.0f;
    return s;
}

// The suggested action is preferred because its text is fixed, while messages often contain
// counts. A queue warning that reports 101 candidates now and 105 next time therefore keeps one
// key and goes on accumulating. Rewording the start of an action changes its key and restarts its
// count.
std::string alert_key(const ActionHint& h) {
    const std::string& basis = text::is_blank(h.suggested_action) ? h.message : h.suggested_action;
    return h.category + ":" + std::string(text::take_chars(basis, 20));
}

int severity_rank(std::string_view s) {
    if (s == "action_required") return 3;
    if (s == "warning") return 2;
    return 1;
}

void update_complexity_budget(complexity_budget::ComplexityBudget& budget, uint64_t depth) {
    complexity_budget::evaluate(budget, depth);
}

// The order of the tests is the priority: a regulator both frozen and drifting is reported as
// Frozen, and an oscillating one with a degraded encoder as Degraded. Moving a rule changes which
// mode hides the others; the hints for the regulator flags are generated separately and are not
// hidden.
SystemMode decide_mode(const HealthReport& r, bool llm_configured) {
    if (r.regulator.is_frozen) return SystemMode::Frozen;
    if (r.regulator.is_drifting) return SystemMode::Drifting;
    // All three conditions are needed: a configured LLM, another encoder mode or a missing reason
    // each rule out Degraded and pass control to the next rule.
    if (!llm_configured && r.encoder.mode == "statistical" && r.encoder.degradation_reason)
        return SystemMode::Degraded;
    if (r.regulator.is_oscillating) return SystemMode::Oscillating;
    // Both limits are exclusive: exactly 100000 memories or a rate of exactly 10 per minute does
    // not count as overload.
    if (r.memory_stats.total_memories > 100000 || r.synthesis_journal.synthesis_rate_per_minute > 10.0f)
        return SystemMode::Overloaded;
    if (r.dao_metrics.dao_isomorphism_score < 0.2f && r.encoder.mode == "statistical") return SystemMode::Misaligned;
    return SystemMode::Healthy;
}

// Reads r.system_mode for the last group of hints, so the mode must be decided first. The groups
// are independent and one report can carry hints from several of them; their order here sets the
// order in the reply.
std::vector<ActionHint> generate_hints(const HealthReport& r) {
    std::vector<ActionHint> out;
    const GcStats& gc = r.gc_stats;
    // Exclusive limits make three bands: up to 20 candidates gives no hint, 21 to 100 an info, 101
    // and more a warning.
    if (gc.observing_count > 100)
        out.push_back(hint("gc", "warning",
                           fmt::format("GC 观察队列中有 {} 条候选记忆，建议检查是否需要加速回收周期", gc.observing_count),
                           "考虑缩短 GC 间隔或手动触发一次 GC 清理"));
    else if (gc.observing_count > 20)
        out.push_back(hint("gc", "info", fmt::format("GC 观察队列中有 {} 条候选记忆，处于正常范围", gc.observing_count),
                           "无需操作，系统将在下一个回收周期自动处理"));
    if (gc.total_removed > 0)
        out.push_back(hint("gc", "info", fmt::format("GC 已累计回收 {} 条记忆，释放存储空间", gc.total_removed)));
    // Same scheme with other limits: 10 or fewer is silent, 11 to 50 is info, from 51 a warning.
    const uint64_t lq = r.memory_stats.low_quality_synthesis;
    if (lq > 50)
        out.push_back(hint("quality", "warning", fmt::format("有 {} 条低质量合成记忆，可能影响检索和合成质量", lq),
                           "建议检查编码器状态，确认是否为降级模式导致。考虑提高合成阈值以减少低质量产出"));
    else if (lq > 10)
        out.push_back(hint("quality", "info", fmt::format("有 {} 条低质量合成记忆，GC 将在下次周期中自动清理", lq),
                           "保持观察，无需手动干预"));
    const FeedbackStats& fb = r.feedback_stats;
    const float pct = fb.positive_ratio * 100.0f;
    // The test for negative feedback keeps a store without any feedback quiet, because its ratio
    // starts at 0 and would otherwise look like a very poor one.
    if (fb.negative_count > 0 && fb.positive_ratio < 0.3f)
        out.push_back(hint("feedback", "warning",
                           fmt::format("用户负面反馈占比偏高（正面率 {:.1f}），共 {} 条负面反馈", pct, fb.negative_count),
                           "建议检查最近被负面标记的记忆，排查是否存在系统性的检索或合成质量下降"));
    // Ratios from 0.3 to 0.8 produce neither feedback hint, so middling feedback goes unmentioned.
    if (fb.total_feedback > 0 && fb.positive_ratio > 0.8f)
        out.push_back(hint("feedback", "info", fmt::format("用户反馈正面率 {:.1f}，系统输出质量良好", pct)));
    const auto& reg = r.regulator;
    // The three flags are tested separately, so a regulator that is drifting and oscillating gets
    // both hints although the report has a single mode.
    if (reg.is_frozen)
        out.push_back(hint("degradation", "action_required", "调节器已冻结——连续多次无效调节，系统停止自动调节。需要人工介入",
                           "建议手动检查道同构度指标、八卦分布和合成比率，调整参数后解除冻结"));
    if (reg.is_drifting)
        out.push_back(hint("degradation", "warning",
                           fmt::format("检测到调节器持续单向漂移（连续 {} 次同方向调节），可能存在根因问题",
                                       reg.consecutive_same_direction),
                           "建议检查编码器质量是否下降、记忆增长速度是否异常"));
    if (reg.is_oscillating)
        out.push_back(hint("degradation", "info", "调节器处于振荡状态，系统正在自我稳定。这是正常现象，无需干预"));
    switch (r.system_mode) {
        case SystemMode::Healthy:
            out.push_back(hint("degradation", "info", "系统运行正常，所有子系统健康。无需干预"));
            break;
        case SystemMode::Degraded:
            out.push_back(hint("degradation", "warning", "系统已降级运行，语义理解能力减弱。当前依赖统计编码器兜底",
                               "建议检查 ML 模型是否可用、网络连接是否正常。如长期处于降级模式，建议安装本地 ML 模型"));
            break;
        case SystemMode::Misaligned:
            out.push_back(hint("degradation", "warning",
                               "记忆的洛书几何结构偏离过大，道同构度偏低。编码器本身正常，属语义空间结构性问题",
                               "建议触发一次全量重编码（重新编码 / reclassify-bagua）以恢复几何约束"));
            break;
        case SystemMode::Overloaded:
            out.push_back(hint("degradation", "warning", "系统记忆库接近容量上限或合成频率过高，建议清理或限流",
                               "建议清理过期记忆、提高合成阈值或降低合成频率"));
            break;
        // Frozen, Drifting and Oscillating land here without a hint because decide_mode picks them
        // from the same flags that already produced one above.
        default: break;
    }
    return out;
}

// keys and out grow in step, so the position of a key is also the index of its hint. A replacement
// keeps the slot of the hint it displaces: an info followed by a warning with the same key leaves
// the warning at the info's place. On equal severity the earlier hint stays.
std::vector<ActionHint> merge_hints(std::vector<ActionHint> hints) {
    std::vector<ActionHint> out;
    std::vector<std::string> keys;
    for (ActionHint& h : hints) {
        std::string key = alert_key(h);
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) {
            keys.push_back(std::move(key));
            out.push_back(std::move(h));
        } else {
            ActionHint& kept = out[static_cast<size_t>(it - keys.begin())];
            if (severity_rank(h.severity) > severity_rank(kept.severity)) kept = std::move(h);
        }
    }
    return out;
}

// Expects merged hints: two with one key would advance the same counter twice in a single report.
// Each call counts as one report, so finishing a report twice brings escalation closer.
void escalate(std::vector<ActionHint>& hints, AlertTracker& tracker) {
    std::vector<std::string> keys;
    keys.reserve(hints.size());
    // Keys are taken before any text changes, because the loop below may fill in a blank action
    // and so alter what alert_key would return.
    for (const ActionHint& h : hints) keys.push_back(alert_key(h));
    // Dropping absent keys is what makes the counts consecutive: a warning that misses one report
    // starts again at 1. It also keeps the map no larger than the current hint list.
    std::erase_if(tracker.counts, [&keys](const auto& kv) {
        return std::find(keys.begin(), keys.end(), kv.first) == keys.end();
    });
    for (size_t i = 0; i < hints.size(); ++i) {
        // A key seen for the first time is inserted with 0 and becomes 1 on the next line, so with
        // a threshold of 3 the third report in a row is the first to escalate.
        uint32_t& count = tracker.counts[keys[i]];
        // Stops at the maximum, since wrapping to 0 would silently end the escalation of a very
        // old warning.
        if (count < UINT32_MAX) ++count;
        ActionHint& h = hints[i];
        // Info hints are counted too but keep their severity. The raised label lives only in this
        // report; the next one generates the hint as a warning again and the stored count raises
        // it anew.
        if (count >= tracker.threshold && h.severity == "warning") {
            h.severity = tracker.label;
            h.message += kPersistMessage;
            h.suggested_action = text::is_blank(h.suggested_action)
                                     ? std::string(kPersistAction)
                                     : fmt::format("{} {}", h.suggested_action, kPersistAction);
        }
    }
}

// The order matters: the description and hints depend on the mode, merging must compare severities
// before escalation rewrites them, and escalation needs unique keys. The snapshots must be filled
// beforehand; earlier action hints in the report are replaced.
void finish_report(HealthReport& r, bool llm_configured, AlertTracker& tracker, uint64_t now_ms) {
    r.system_mode = decide_mode(r, llm_configured);
    r.system_mode_description = std::string(mode_description(r.system_mode));
    r.generated_at_ms = now_ms;
    r.action_hints = merge_hints(generate_hints(r));
    escalate(r.action_hints, tracker);
}

// JSON has no form for NaN or infinity, hence null. Widening keeps the float's exact value, so
// 0.1f appears as roughly 0.100000001 when printed with enough digits.
json::Value num(float f) { return std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value(); }

json::Value dao_metrics_json(const luoshu_encoder::DaoMetrics& d) {
    json::Value v = json::Value::object();
    v.set("encodings_total", d.encodings_total);
    v.set("compositions_total", d.compositions_total);
    v.set("recalls_total", d.recalls_total);
    v.set("corrections_total", d.corrections_total);
    v.set("active_memories", d.active_memories);
    v.set("crystallized_memories", d.crystallized_memories);
    v.set("archived_memories", d.archived_memories);
    v.set("dao_isomorphism_score", num(d.dao_isomorphism_score));
    v.set("avg_luoshu_deviation", num(d.avg_luoshu_deviation));
    v.set("bagua_entropy", num(d.bagua_entropy));
    v.set("synthesis_ratio", num(d.synthesis_ratio));
    v.set("last_collected_ms", d.last_collected_ms);
    return v;
}

// Builds from the inside out: each child is completed and then moved into its parent, so any new
// field must be set before that move. Empty chains or violations still appear as empty arrays.
json::Value complexity_budget_json(const complexity_budget::ComplexityBudget& b) {
    json::Value v = json::Value::object();
    v.set("module_count", b.module_count);
    v.set("public_api_surface", b.public_api_surface);
    v.set("cross_module_dependencies", b.cross_module_dependencies);
    v.set("max_dependency_depth", b.max_dependency_depth);
    json::Value chains = json::Value::array();
    for (const auto& c : b.causal_chains) {
        json::Value cv = json::Value::object();
        cv.set("parameter", c.parameter);
        cv.set("source_module", c.source_module);
        json::Value links = json::Value::array();
        for (const auto& l : c.chain) {
            json::Value lv = json::Value::object();
            lv.set("module", l.module);
            lv.set("function", l.function);
            lv.set("impact_type", l.impact_type);
            lv.set("description", l.description);
            links.push_back(std::move(lv));
        }
        cv.set("chain", std::move(links));
        cv.set("depth", c.depth);
        cv.set("breadth", c.breadth);
        cv.set("risk_level", c.risk_level);
        chains.push_back(std::move(cv));
    }
    v.set("causal_chains", std::move(chains));
    json::Value lim = json::Value::object();
    lim.set("max_modules", b.budget_limit.max_modules);
    lim.set("max_public_api", b.budget_limit.max_public_api);
    lim.set("max_cross_deps", b.budget_limit.max_cross_deps);
    lim.set("max_dependency_depth", b.budget_limit.max_dependency_depth);
    lim.set("min_maintainability_score", num(b.budget_limit.min_maintainability_score));
    v.set("budget_limit", std::move(lim));
    v.set("maintainability_score", num(b.maintainability_score));
    v.set("budget_consumed", num(b.budget_consumed));
    json::Value hon = json::Value::object();
    hon.set("score", num(b.complexity_honesty.score));
    json::Value viol = json::Value::array();
    for (const auto& x : b.complexity_honesty.violations) {
        json::Value xv = json::Value::object();
        xv.set("violation_type", x.violation_type);
        xv.set("description", x.description);
        xv.set("severity", x.severity);
        viol.push_back(std::move(xv));
    }
    hon.set("violations", std::move(viol));
    hon.set("hidden_complexity_estimate", num(b.complexity_honesty.hidden_complexity_estimate));
    v.set("complexity_honesty", std::move(hon));
    v.set("generated_at_ms", b.generated_at_ms);
    return v;
}

// Key names are what readers of the reply depend on, independent of the C++ field names. Floats go
// through num and optionals through opt; a new field of either type should do the same, so that
// non-finite and absent values become null.
json::Value report_json(const HealthReport& r) {
    json::Value v = json::Value::object();
    v.set("system_mode", mode_name(r.system_mode));
    v.set("system_mode_description", r.system_mode_description);

    json::Value enc = json::Value::object();
    enc.set("mode", r.encoder.mode);
    enc.set("model_name", opt(r.encoder.model_name));
    enc.set("hidden_size", opt(r.encoder.hidden_size));
    enc.set("degradation_reason", opt(r.encoder.degradation_reason));
    enc.set("total_encodings", r.encoder.total_encodings);
    enc.set("last_encoding_ms", r.encoder.last_encoding_ms);
    enc.set("capability_description", r.encoder.capability_description);
    enc.set("quality_score", num(r.encoder.quality_score));
    v.set("encoder", std::move(enc));

    v.set("dao_metrics", dao_metrics_json(r.dao_metrics));

    json::Value sj = json::Value::object();
    sj.set("total_synthesis", r.synthesis_journal.total_synthesis);
    sj.set("low_quality_count", r.synthesis_journal.low_quality_count);
    sj.set("synthesis_rate_per_minute", num(r.synthesis_journal.synthesis_rate_per_minute));
    json::Value events = json::Value::array();
    // Keeps the order set by journal_stats, newest first.
    for (const SynthesisEvent& e : r.synthesis_journal.recent_events) {
        json::Value ev = json::Value::object();
        ev.set("synthesis_id", e.synthesis_id);
        ev.set("trigger_source", e.trigger_source);
        ev.set("bagua_category", e.bagua_category);
        // The cast makes the index an unsigned int, so the JSON conversion chosen does not depend
        // on the field's own integer type.
        ev.set("bagua_index", static_cast<unsigned>(e.bagua_index));
        ev.set("source_ids", strings(e.source_ids));
        ev.set("confidence", num(e.confidence));
        ev.set("member_count", e.member_count);
        ev.set("timestamp_ms", e.timestamp_ms);
        ev.set("hit_count", e.hit_count);
        ev.set("avg_relevance", num(e.avg_relevance));
        ev.set("low_quality", e.low_quality);
        events.push_back(std::move(ev));
    }
    sj.set("recent_events", std::move(events));
    sj.set("success_rate", num(r.synthesis_journal.success_rate));
    v.set("synthesis_journal", std::move(sj));

    const auto& g = r.regulator;
    json::Value reg = json::Value::object();
    reg.set("last_regulation_ms", g.last_regulation_ms);
    reg.set("oscillation_window", g.oscillation_window);
    reg.set("regulation_interval_ms", g.regulation_interval_ms);
    reg.set("consecutive_same_direction", g.consecutive_same_direction);
    reg.set("drift_threshold", g.drift_threshold);
    reg.set("consecutive_ineffective", g.consecutive_ineffective);
    reg.set("freeze_threshold", g.freeze_threshold);
    reg.set("step_multiplier", num(g.step_multiplier));
    reg.set("coupling_score", num(g.coupling_score));
    reg.set("is_oscillating", g.is_oscillating);
    reg.set("auto_regulate", g.auto_regulate);
    reg.set("is_drifting", g.is_drifting);
    reg.set("is_frozen", g.is_frozen);
    v.set("regulator", std::move(reg));

    const auto& m = r.memory_stats;
    json::Value ms = json::Value::object();
    ms.set("total_memories", m.total_memories);
    ms.set("active_memories", m.active_memories);
    ms.set("synthesis_memories", m.synthesis_memories);
    ms.set("expired_memories", m.expired_memories);
    ms.set("low_quality_synthesis", m.low_quality_synthesis);
    // The position in the array is the category index, so all eight counts are written, zeros
    // included.
    json::Value dist = json::Value::array();
    for (uint64_t c : m.bagua_distribution) dist.push_back(c);
    ms.set("bagua_distribution", std::move(dist));
    v.set("memory_stats", std::move(ms));

    json::Value gc = json::Value::object();
    gc.set("total_cycles", r.gc_stats.total_cycles);
    gc.set("total_removed", r.gc_stats.total_removed);
    gc.set("observing_count", r.gc_stats.observing_count);
    gc.set("last_gc_ms", r.gc_stats.last_gc_ms);
    gc.set("last_removed_count", r.gc_stats.last_removed_count);
    gc.set("total_freed", r.gc_stats.total_freed);
    v.set("gc_stats", std::move(gc));

    const auto& f = r.feedback_stats;
    json::Value fb = json::Value::object();
    fb.set("total_feedback", f.total_feedback);
    fb.set("positive_count", f.positive_count);
    fb.set("negative_count", f.negative_count);
    fb.set("synthesis_feedback_count", f.synthesis_feedback_count);
    fb.set("quarantine_overrides", f.quarantine_overrides);
    fb.set("positive_ratio", num(f.positive_ratio));
    fb.set("implicit_feedback_enabled", f.implicit_feedback_enabled);
    // Three outcomes: true, false, or null while no choice is recorded.
    fb.set("consent_granted", opt(f.consent_granted));
    v.set("feedback_stats", std::move(fb));

    // Written in list order, with the severities and texts as escalate left them.
    json::Value hints = json::Value::array();
    for (const ActionHint& h : r.action_hints) {
        json::Value hv = json::Value::object();
        hv.set("category", h.category);
        hv.set("severity", h.severity);
        hv.set("message", h.message);
        hv.set("suggested_action", h.suggested_action);
        hints.push_back(std::move(hv));
    }
    v.set("action_hints", std::move(hints));
    v.set("complexity_budget", complexity_budget_json(r.complexity_budget));
    v.set("generated_at_ms", r.generated_at_ms);
    return v;
}

}  // namespace qvz::health_report
