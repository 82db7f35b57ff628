#pragma once
// The built-in benchmark suite: eleven cases in three layers, each on a
// throw-away store in a temporary folder of its own (deleted when the case
// ends, on every path), never touching the user's stores.
//
// Synthesis and the audit trail belong to other subsystems; the suite
// reaches them through `Hooks`, whose defaults do no synthesis and report
// an empty, valid trail. The start-up installs the real ones.
//
// Threading: `run_suite` blocks its thread for the whole run; two runs at a
// time work in separate folders. `hooks()` is filled before any run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/memory_types.hpp"

namespace qvz::memory_store {
struct MemoryStore;
}

namespace qvz::benchmark {

struct BenchmarkCaseResult {
    std::string name;
    std::string description;
    std::string industry_problem;
    std::string metric;
    double score = 0;
    uint64_t duration_ms = 0;
    bool passed = false;
    uint8_t layer = 1;
};

struct BenchmarkLayerSummary {
    std::string name;
    std::string status;
    uint64_t total = 0;
    uint64_t passed = 0;
};

struct BenchmarkReport {
    std::string report_version = "1.0";
    std::string generated_at;
    std::vector<BenchmarkLayerSummary> layers;
    json::Value radar_chart;
    std::vector<BenchmarkCaseResult> results;
    uint64_t total_tests = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
};

struct SynthesisOutcome {
    uint64_t synthesized = 0;
    std::string engine = "luoshu";
};

struct AuditSummary {
    uint64_t total_events = 0;
    bool chain_valid = true;
    uint64_t anchors = 0;
    bool anchors_valid = true;
};

struct Hooks {
    // One consolidation pass over the store (snapshot, compose, write back).
    std::function<SynthesisOutcome(memory_store::MemoryStore&)> synthesize;
    // The store's audit trail: event count, chain and anchor verification.
    std::function<AuditSummary(memory_store::MemoryStore&)> audit_summary;
};
Hooks& hooks();

// Runs the eleven cases in table order; the first case error ends the run.
std::expected<BenchmarkReport, std::string> run_suite();
// One case by its function name, e.g. for a speed benchmark of its own.
std::expected<BenchmarkCaseResult, std::string> run_case(std::string_view name);

// A temporary store: its folder is deleted (after the store is closed)
// when the object goes.
class TempStore {
public:
    static std::expected<TempStore, std::string> create();
    TempStore(TempStore&&) noexcept = default;
    TempStore& operator=(TempStore&&) noexcept = default;
    ~TempStore();
    memory_store::MemoryStore& store() { return *store_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    TempStore() = default;
    std::filesystem::path dir_;
    std::shared_ptr<memory_store::MemoryStore> store_;
};

// `count` synthetic memories "{topic}-{i:04}", dated over the past year.
std::vector<memory_types::Memory> seed_test_store(size_t count, std::string_view topic, uint8_t importance);

// Part of aggregation, exposed for tests: score rounded to two decimals, or
// null when not finite.
json::Value radar_value(double score);
BenchmarkReport assemble_report(std::vector<BenchmarkCaseResult> results);

// The report endpoint's JSON (layer descriptions and user stories added).
json::Value report_to_json(const BenchmarkReport& report);
json::Value benchmark_case_json(const BenchmarkCaseResult& r);

// The folder prefix of the suite's temporary stores, for tests.
inline constexpr std::string_view kTempPrefix = "qvz-bench-";

}  // namespace qvz::benchmark
