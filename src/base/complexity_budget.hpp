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

// Member names are the JSON keys of the health report's copy.
struct CausalLink {
    std::string module;
    std::string function;
    std::string impact_type;  // "DirectPass", "ConditionalBranch", "Calibration", "Cascade", "FeedbackLoop"
    std::string description;
};

struct CausalChain {
    std::string parameter;
    std::string source_module;
    std::vector<CausalLink> chain;
    uint64_t depth = 0;
    uint64_t breadth = 0;
    std::string risk_level;  // "Low", "Medium", "High", "Critical"
};

struct ComplexityViolation {
    std::string violation_type;  // "GlobalState", "DeepTraitChain", "CallbackHell", "ImplicitCoupling", ...
    std::string description;
    std::string severity;  // "Notice", "Warning", "Severe"
};

struct ComplexityHonesty {
    float score = 1.0f;
    std::vector<ComplexityViolation> violations;
    float hidden_complexity_estimate = 0.0f;
};

struct BudgetLimit {
    uint64_t max_modules = 35;
    uint64_t max_public_api = 350;
    uint64_t max_cross_deps = 70;
    uint64_t max_dependency_depth = 8;
    float min_maintainability_score = 0.4f;
};

struct ComplexityBudget {
    uint64_t module_count = 0;
    uint64_t public_api_surface = 0;
    uint64_t cross_module_dependencies = 0;
    uint64_t max_dependency_depth = 0;
    std::vector<CausalChain> causal_chains;
    BudgetLimit budget_limit;
    float maintainability_score = 0.0f;
    float budget_consumed = 0.0f;
    ComplexityHonesty complexity_honesty;
    uint64_t generated_at_ms = 0;
};

// The budget of a new store: the six built-in chains, not yet evaluated.
ComplexityBudget initial_budget();

// Recomputes the figures for `depth` and stamps the evaluation time.
void evaluate(ComplexityBudget& budget, uint64_t depth);

// The largest `depth` among the chains, 5 when there are none.
uint64_t max_chain_depth(const ComplexityBudget& budget);

}  // namespace qvz::complexity_budget
