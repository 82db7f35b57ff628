#pragma once
// The store's complexity budget: a built-in table of parameter dependencies
// (causal chains) and the honesty figures the health report shows. A new
// store evaluates it once for a dependency depth of 5; the health report
// evaluates it again each time it is shown.
//
// Threading: plain values; the store keeps its budget behind a
// reader-writer lock (evaluate under the write side).
#include <cstdint>
#include <string>
#include <vector>

namespace qvz::complexity_budget {

struct CausalStep {
    std::string module;
    std::string function;
    std::string description;
    std::string impact_type;  // "DirectPass", "ConditionalBranch", "Calibration", "Cascade", "FeedbackLoop"
};

struct CausalChain {
    std::string parameter;
    std::string source_module;
    std::vector<CausalStep> chain;
    uint32_t depth = 0;
    uint32_t breadth = 0;
    std::string risk_level;  // "Low", "Medium", "High", "Critical"
};

struct ComplexityHonesty {
    std::vector<std::string> violations;
    float score = 1.0f;
    float hidden_complexity_estimate = 0.0f;
};

struct BudgetLimit {
    uint32_t max_modules = 35;
    uint32_t max_public_api = 350;
    uint32_t max_cross_deps = 70;
    uint32_t max_dependency_depth = 8;
    float min_maintainability_score = 0.4f;
};

struct ComplexityBudget {
    std::vector<CausalChain> causal_chains;
    ComplexityHonesty complexity_honesty;
    uint32_t module_count = 0;
    uint32_t public_api_surface = 0;
    uint32_t cross_module_dependencies = 0;
    uint32_t max_dependency_depth = 0;
    BudgetLimit budget_limit;
    uint64_t last_evaluated_ms = 0;
    float maintainability_score = 0.0f;
    float budget_consumed = 0.0f;
};

// The budget of a new store: the six built-in chains, not yet evaluated.
ComplexityBudget initial_budget();

// Recomputes the figures for `depth` and stamps the evaluation time.
void evaluate(ComplexityBudget& budget, uint32_t depth);

// The largest `depth` among the chains, 5 when there are none.
uint32_t max_chain_depth(const ComplexityBudget& budget);

}  // namespace qvz::complexity_budget
