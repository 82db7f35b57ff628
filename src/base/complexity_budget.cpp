/*
 * Builds a fixed table of parameter dependency chains and derives load figures for a budget from
 * constants held in the code. initial_budget fills the chains and leaves the figures at their
 * defaults, so evaluate has to run before the ratios and the time stamp mean anything. evaluate
 * takes the depth from its caller without looking at the chains; max_chain_depth can supply such a
 * depth from them.
 */
#include "base/complexity_budget.hpp"

#include <algorithm>
#include <cmath>

#include "base/datetime.hpp"

namespace qvz::complexity_budget {

namespace {

// Depth and breadth are stored as given, not counted from the steps. They are neighbouring
// integers, as parameter and source are neighbouring strings, so a swapped pair still compiles.
CausalChain chain(std::string parameter, std::string source, uint64_t depth, uint64_t breadth, std::string risk,
                  std::vector<CausalLink> steps) {
    CausalChain c;
    c.parameter = std::move(parameter);
    c.source_module = std::move(source);
    c.chain = std::move(steps);
    c.depth = depth;
    c.breadth = breadth;
    c.risk_level = std::move(risk);
    return c;
}

// Fills CausalLink in member order. Its members are all strings, so reordering the struct would
// put texts under the wrong JSON keys without a compile error.
CausalLink step(std::string module, std::string function, std::string impact, std::string description) {
    return CausalLink{std::move(module), std::move(function), std::move(impact), std::move(description)};
}

}  // namespace

// In this table each chain's depth equals its number of steps, but nothing enforces that when a
// step is added or removed. Breadth does not follow the count: encoder_quality_score has 4 steps
// and breadth 5.
ComplexityBudget initial_budget() {
    ComplexityBudget b;
    b.causal_chains.push_back(chain(
        "gc_interval_ms", "memory_gc", 4, 4, "High",
        {step("memory_gc", "should_run", "DirectPass", "直接决定 GC 是否触发"),
         step("memory_gc", "collect_garbage", "DirectPass", "影响回收频率，进而影响过期记忆的清理速度"),
         step("dao_regulator", "regulate", "Calibration",
              "GC 清理速度影响活跃记忆数量，进而影响道同构度指标，最终触发调节器调整合成阈值"),
         step("synthesis_engine", "try_synthesize", "Cascade", "合成阈值变化影响合成频率，进而影响记忆库的整体质量和多样性")}));
    b.causal_chains.push_back(chain(
        "information_gain_threshold", "synthesis_engine", 5, 5, "Critical",
        {step("synthesis_engine", "try_synthesize", "DirectPass", "直接决定合成是否执行——阈值越高，合成越少"),
         step("synthesis_journal", "record_synthesis", "DirectPass", "合成频率影响合成日志的统计分布"),
         step("dao_regulator", "regulate", "Calibration", "合成日志质量反馈到调节器，影响阈值自身的动态调整"),
         step("dao_regulator", "apply_threshold_adjustment", "FeedbackLoop",
              "阈值调整形成反馈回路——调节器修改阈值，阈值影响合成质量，合成质量再反馈给调节器"),
         step("user_feedback", "get_implicit_quality_adjustments", "Cascade",
              "合成质量影响用户隐式反馈，进而影响下一次检索的排序")}));
    b.causal_chains.push_back(chain(
        "encoder_quality_score", "luoshu_encoder", 4, 5, "Critical",
        {step("luoshu_encoder", "encode_text", "DirectPass", "编码器质量直接影响所有语义向量的准确性"),
         step("mirror_trapezoid", "mirror_project", "DirectPass", "向量质量影响镜像投影的精度，进而影响检索结果的排序"),
         step("synthesis_engine", "find_synthesis_clusters", "Cascade",
              "向量质量影响 Jaccard 相似度计算，进而影响合成簇的发现"),
         step("dao_metrics", "snapshot", "Cascade", "编码质量影响道同构度指标，进而影响系统模式判断")}));
    b.causal_chains.push_back(chain(
        "step_multiplier", "dao_regulator", 3, 3, "Medium",
        {step("dao_regulator", "regulate", "DirectPass", "步长乘数决定每次调节的幅度——过大导致振荡，过小导致响应迟缓"),
         step("dao_regulator", "detect_oscillation", "ConditionalBranch", "步长过大触发振荡检测，可能导致调节器暂停"),
         step("synthesis_engine", "try_synthesize", "Cascade", "调节器暂停导致合成阈值不再更新，可能影响合成质量")}));
    b.causal_chains.push_back(chain(
        "implicit_feedback_weight", "user_feedback", 3, 3, "Medium",
        {step("user_feedback", "get_implicit_quality_adjustments", "DirectPass", "权重决定隐式反馈对检索排序的影响程度"),
         step("synthesis_engine", "try_synthesize", "Calibration", "隐式反馈权重影响合成质量评估，进而影响合成决策"),
         step("dao_regulator", "regulate", "Cascade", "合成决策变化影响调节器的输入，可能改变调节策略")}));
    b.causal_chains.push_back(chain(
        "threshold_baseline", "dao_regulator", 3, 2, "High",
        {step("dao_regulator", "apply_threshold_adjustment", "DirectPass",
              "基线是动态阈值的锚点——阈值不能偏离基线超过 max_threshold_deviation"),
         step("synthesis_engine", "try_synthesize", "Calibration", "基线变化直接影响合成频率的上限和下限"),
         step("dao_regulator", "maybe_revert_threshold", "FeedbackLoop", "当阈值长期偏离基线时，均值回归机制会将其拉回")}));
    return b;
}

void evaluate(ComplexityBudget& b, uint64_t depth) {
    // The three counts appear again as float literals in the ratios below; change both places
    // together or the stored counts and the score will disagree.
    b.module_count = 20;
    b.public_api_surface = 200;
    b.cross_module_dependencies = 40;
    b.max_dependency_depth = depth;
    // With the default limits and depth 5, m, a and c are each 0.571 (20/35, 200/350, 40/70) and d
    // is 5/8 = 0.625. The budget consumed is then 0.625 and the score 1 - (0.9 * 0.571 + 0.1 *
    // 0.625), about 0.42.
    const float m = 20.0f / static_cast<float>(b.budget_limit.max_modules);
    const float a = 200.0f / static_cast<float>(b.budget_limit.max_public_api);
    const float c = 40.0f / static_cast<float>(b.budget_limit.max_cross_deps);
    const float d = static_cast<float>(depth) / static_cast<float>(b.budget_limit.max_dependency_depth);
    // A limit of 0 gives NaN or infinity; NaN must not win the maximum.
    float mx = 0.0f;
    for (float r : {m, a, c, d})
        if (!std::isnan(r)) mx = std::max(mx, r);
    // The cap turns an infinite or overspent ratio into 1, so the figure does not show by how much
    // a limit is exceeded.
    b.budget_consumed = std::min(1.0f, mx);
    const float score = 1.0f - (0.4f * a + 0.3f * c + 0.2f * m + 0.1f * d);
    // std::clamp hands NaN through, because comparisons with it are false, so NaN is tested first
    // and becomes 0. An infinite ratio drives the score to minus infinity, which the clamp also
    // makes 0.
    b.maintainability_score = std::isnan(score) ? 0.0f : std::clamp(score, 0.0f, 1.0f);
    b.generated_at_ms = datetime::now_unix_millis_u64();
}

uint64_t max_chain_depth(const ComplexityBudget& b) {
    // The fallback equals the largest depth in the built-in table, so a budget without chains is
    // evaluated like a new one.
    if (b.causal_chains.empty()) return 5;
    uint64_t d = 0;
    for (const CausalChain& c : b.causal_chains) d = std::max(d, c.depth);
    return d;
}

}  // namespace qvz::complexity_budget
