#pragma once
// `--benchmark` / `--benchmark-json`: runs the built-in suite once and prints
// a readable report or one JSON document, and decides the exit code (0 when
// every case passed, 1 otherwise or when the suite cannot run).
//
// The suite itself belongs to the operations subsystem; it is handed in as
// a `SuiteRun` so that the report can be built and tested on its own.
//
// Threading: single-threaded; called once from the start-up.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qvz::benchmark_command {

struct LayerSummary {
    std::string name;
    std::string status;  // "PASS" or another word
    uint64_t total = 0;
    uint64_t passed = 0;
};

struct CaseResult {
    std::string name;
    std::string description;
    std::string industry_problem;
    std::string details;
    double score = 0;
    uint64_t duration_ms = 0;
    bool passed = false;
    uint32_t layer = 1;
};

struct SuiteRun {
    std::string report_version;
    std::string generated_at;
    std::vector<LayerSummary> layers;
    std::vector<CaseResult> results;
    json::Value radar;
    uint64_t total = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
};

// The readable report (all lines, each ending in a line break).
std::string readable_report(const SuiteRun& run, uint64_t measured_ms);
// The JSON document (keys ascending, pretty, with a final line break).
std::string json_report(const SuiteRun& run, uint64_t measured_ms);

// Runs `suite`, prints the report and returns the exit code.
int run_benchmark(const std::function<std::expected<SuiteRun, std::string>()>& suite, bool json_mode);

// The exit path when the suite is not part of this build: its failure line
// on standard error and exit code 1.
int run_unavailable();

}  // namespace qvz::benchmark_command
