/*
 * Turns the outcome of one suite run into printed text and an exit code. run_benchmark times the
 * suite call, hands the result and the measured milliseconds to one of two formatters, and writes
 * the finished string to standard output in one piece. The formatters only read the SuiteRun:
 * totals, layer states and the generation time are shown as the suite gave them, not recounted
 * from the case list. When the suite returns an error, neither formatter runs and standard output
 * stays empty.
 */
#include "app/benchmark_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"

namespace qvz::benchmark_command {

namespace {

}  // namespace

std::string readable_report(const SuiteRun& run, uint64_t measured_ms) {
    std::string out;
    auto line = [&](const std::string& s) {
        out += s;
        out += '\n';
    };
    line(text::repeat("═", 59));
    line("  Kestrix Recall 三层基准测试报告");
    line(text::repeat("═", 59));
    line("");
    for (const auto& c : run.results) {
        line(fmt::format("  [{}] L{}-{} — {} ({}ms)", c.passed ? "✓ 通过" : "✗ 失败", c.layer, c.name, c.description,
                         c.duration_ms));
        line(fmt::format("         评分: {} | {}", text::fixed(c.score, 2), c.details));
    }
    line("");
    line(fmt::format("  总计: {} 项 | 通过: {} | 失败: {} | 耗时: {}ms", run.total, run.passed, run.failed, measured_ms));
    line("");
    for (const auto& l : run.layers)
        line(fmt::format("  {} {}: {}/{} 通过", l.status == "PASS" ? "✓" : "✗", l.name, l.passed, l.total));
    line("");
    line("  雷达图数据（标准化评分 0.0~1.0）：");
    if (run.radar.is_object()) {
        // Holds pointers into run.radar rather than copies, so the radar object must stay
        // unchanged while this list is in use.
        std::vector<std::pair<std::string, const json::Value*>> members;
        for (const auto& m : run.radar.get_object()) members.emplace_back(m.key, &m.value);
        // Sorts the bars by key, so their order in the report does not depend on the order of the
        // object's members.
        std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (const auto& [key, v] : members) {
            double value = v->as_f64().value_or(0.0);
            bool number = v->is_number();
            int n = 0;
            // Scales a score to 20 cells: 0.87 gives 17.4 and so 17 cells, 1.3 is held at 20 and a
            // negative score at 0. NaN and infinity keep n at 0, because converting them to int is
            // undefined.
            if (number && std::isfinite(value)) n = static_cast<int>(std::clamp(std::trunc(value * 20), 0.0, 20.0));
            const std::string bar = text::repeat("█", static_cast<size_t>(n));
            // A member that is not a number keeps its row, with an empty bar and the value zero.
            line(fmt::format("    {} [{}] {}", text::pad_right(key, 16), text::pad_right(bar, 20),
                             text::fixed(number ? value : 0.0, 2)));
        }
    }
    line("");
    // Depends on run.failed alone, as do the JSON status and the exit code, so the three agree.
    if (run.failed > 0)
        line(fmt::format("  ⚠ {} 项测试未通过。", run.failed));
    else
        line("  ✓ 所有基准测试通过！");
    line("");
    line("  提示：使用 --benchmark-json 获取 JSON 格式报告。");
    line("  提示：也可使用独立工具 quillstack-benchmark 运行。");
    line("");
    return out;
}

std::string json_report(const SuiteRun& run, uint64_t measured_ms) {
    // Keys are set in ascending order at each level built here; a new key belongs at its
    // alphabetical place.
    json::Value doc = json::Value::object();
    doc.set("generated_at", run.generated_at);
    doc.set("radar_chart", run.radar);
    doc.set("report_version", run.report_version);
    json::Value results = json::Value::array();
    for (const auto& c : run.results) {
        json::Value r = json::Value::object();
        r.set("description", c.description);
        r.set("details", c.details);
        r.set("duration_ms", static_cast<unsigned long long>(c.duration_ms));
        r.set("industry_problem", c.industry_problem);
        r.set("layer", static_cast<unsigned>(c.layer));
        r.set("name", c.name);
        r.set("passed", c.passed);
        // JSON has no NaN or infinity, so such a score is written as null and readers must accept
        // that.
        r.set("score", std::isfinite(c.score) ? json::Value(c.score) : json::Value(nullptr));
        results.push_back(std::move(r));
    }
    doc.set("results", std::move(results));
    json::Value summary = json::Value::object();
    summary.set("failed", static_cast<unsigned long long>(run.failed));
    json::Value layers = json::Value::array();
    for (const auto& l : run.layers) {
        json::Value o = json::Value::object();
        o.set("name", l.name);
        o.set("passed", static_cast<unsigned long long>(l.passed));
        o.set("status", l.status);
        o.set("total", static_cast<unsigned long long>(l.total));
        layers.push_back(std::move(o));
    }
    summary.set("layers", std::move(layers));
    summary.set("passed", static_cast<unsigned long long>(run.passed));
    summary.set("status", run.failed == 0 ? "PASS" : "FAIL");
    summary.set("total", static_cast<unsigned long long>(run.total));
    doc.set("summary", std::move(summary));
    // The time measured around the whole suite call, not the sum of the cases' duration_ms.
    doc.set("total_duration_ms", static_cast<unsigned long long>(measured_ms));
    return json::to_string(doc, json::Layout::Pretty) + "\n";
}

int run_benchmark(const std::function<std::expected<SuiteRun, std::string>()>& suite, bool json_mode) {
    auto start = std::chrono::steady_clock::now();
    auto run = suite();
    if (!run) {
        std::fputs(fmt::format("  ✗ 基准测试运行失败: {}\n", run.error()).c_str(), stderr);
        return 1;
    }
    // Taken before formatting, so the reported time covers the suite alone.
    auto elapsed = std::chrono::steady_clock::now() - start;
    uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    std::string out = json_mode ? json_report(*run, ms) : readable_report(*run, ms);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return run->failed > 0 ? 1 : 0;
}

// Passes a suite that fails at once, so the failure line and exit code 1 come from run_benchmark's
// error path. The json_mode argument has no effect here, since no report is built.
int run_unavailable() {
    return run_benchmark([] { return std::expected<SuiteRun, std::string>(std::unexpected(std::string("基准测试套件未包含在此版本中"))); },
                         false);
}

}  // namespace qvz::benchmark_command
