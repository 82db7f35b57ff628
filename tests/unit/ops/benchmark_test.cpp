// The benchmark suite's aggregation and report JSON, and its seeding.
#include "ops/benchmark.hpp"
#include "store/memory_store_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace benchmark_test {

using namespace qvz;

namespace {

// Cases that give no score get 0.5, which is where the audit axis in the radar chart below takes
// its value from.
benchmark::BenchmarkCaseResult result(std::string name, uint8_t layer, bool passed, double score = 0.5) {
    benchmark::BenchmarkCaseResult r;
    r.name = std::move(name);
    r.layer = layer;
    r.passed = passed;
    r.score = score;
    return r;
}

// Keeps the order in which the object holds its members, so comparing the result pins the order of
// the report's fields as well as their names.
std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.get_object()) out.push_back(m.key);
    return out;
}

}  // namespace

TEST(Benchmark, RadarRoundingAndLayerStatus) {
    EXPECT_EQ(json::to_string(benchmark::radar_value(0.876)), "0.88");
    // 0.125 is exact in binary, so this is a true tie, and it rounds up to 0.13 rather than to the
    // even 0.12.
    EXPECT_EQ(json::to_string(benchmark::radar_value(0.125)), "0.13");
    // JSON has no form for NaN or infinity, so both become null instead of making the report
    // unreadable.
    EXPECT_EQ(json::to_string(benchmark::radar_value(std::nan(""))), "null");
    EXPECT_EQ(json::to_string(benchmark::radar_value(std::numeric_limits<double>::infinity())), "null");

    // The cases cover three layers. The one named "unknown" has no radar axis but still counts in
    // layer 3 and in the totals, giving 3 passed of 4. The failed case carries a NaN score to
    // follow it into both JSON outputs.
    auto report = benchmark::assemble_report({result("benchmark_retrieval_latency_scalability", 1, true, 0.876),
                                              result("benchmark_memory_decay_effectiveness", 2, false, std::nan("")),
                                              result("benchmark_audit_tamper_proof", 3, true), result("unknown", 3, true)});
    EXPECT_EQ(report.total_tests, 4u);
    EXPECT_EQ(report.passed, 3u);
    EXPECT_EQ(report.failed, 1u);
    ASSERT_EQ(report.layers.size(), 3u);
    EXPECT_EQ(report.layers[0].status, "PASS");
    EXPECT_EQ(report.layers[1].status, "FAIL");
    EXPECT_EQ(report.layers[2].status, "PASS");
    EXPECT_EQ(report.layers[2].total, 2u);
    // The axes come in the byte order of their UTF-8 names, not in layer order, so the layer 3
    // axis stands first.
    EXPECT_EQ(json::to_string(report.radar_chart), R"({"审计安全":0.5,"检索性能":0.88,"记忆衰减":null})");

    json::Value v = benchmark::report_to_json(report);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"generated_at", "layers", "note", "radar_chart", "report_version", "summary"}));
    // One failed case is enough to turn the whole summary to FAIL, even though two of the three
    // layers pass.
    EXPECT_EQ(json::to_string(*v.find("summary")), R"({"failed":1,"passed":3,"status":"FAIL","total_tests":4})");
    const json::Value& layer2 = v.find("layers")->get_array()[1];
    EXPECT_EQ(keys(layer2), (std::vector<std::string>{"description", "name", "passed", "status", "tests", "total"}));
    const json::Value& case_json = layer2.find("tests")->get_array()[0];
    EXPECT_EQ(keys(case_json), (std::vector<std::string>{"description", "duration_ms", "function", "metric", "name", "score",
                                                         "status", "user_story"}));
    // A score that is not a number reaches the single case as null too; the field is kept, so
    // readers can rely on its presence.
    EXPECT_TRUE(case_json.find("score")->is_null());
    EXPECT_EQ(case_json.find("function")->get_string(), "benchmark_memory_decay_effectiveness");
    EXPECT_EQ(case_json.find("user_story")->get_string(), "重要的约定历久弥新，临时的琐事自然淡忘");
}

TEST(Benchmark, SeedSpreadsDatesOverTheYear) {
    auto list = benchmark::seed_test_store(50, "high", 8);
    ASSERT_EQ(list.size(), 50u);
    // Numbering starts at 0 and is padded to four digits, so 50 seeds end at 0049.
    EXPECT_EQ(list.front().id, "high-0000");
    EXPECT_EQ(list.back().id, "high-0049");
    EXPECT_TRUE(list[7].content.starts_with("high记忆 #0007: 这是一条关于high的测试记忆内容。包含关键词：项目、API、数据库、配置。细节："))
        << list[7].content;
    // Each seed has a sentence of its own, so that the remember path keeps
    // them apart instead of folding them together as near duplicates.
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(memory_store::text_similarity(list[i - 1].content, list[i].content), 0.5f) << i;
    // Dates are compared with the first seed's, not with a fixed day, so the result does not
    // depend on when the test runs.
    const auto day0 = datetime::to_unix_millis(list[0].created_at);
    // A year shared among 50 seeds is 365 / 50 = 7.3 days a step: 0, 7.3, 14.6, 21.9 and 29.2, cut
    // to whole days. The division by 86400000, the milliseconds in a day, drops any remainder in
    // the same way.
    const int want_days[] = {0, 7, 14, 21, 29};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ((datetime::to_unix_millis(list[i].created_at) - day0) / 86400000, want_days[i]) << i;
        EXPECT_EQ(list[i].importance, 8);
        EXPECT_EQ(list[i].project, "test-project");
        EXPECT_EQ(list[i].privacy_level, memory_types::PrivacyLevel::Global);
        EXPECT_EQ(list[i].tags, (std::vector<std::string>{"测试", "基准"}));
    }
}

}  // namespace benchmark_test
