// Absorption: distillation of a 50 KB JSON-lines transcript in this process
// (one core), and `POST /v1/context/absorb` of ten declared items through the
// real server over a store of 10k generated memories (each call writes new
// memories, so the store grows by ten per iteration; the near-duplicate
// look-up is part of the figure). Reported: the time per call, and for the
// server case p50/p99 of one round trip as counters.
//
// Settings (environment): QVZ_BENCH_DIR (folder of the workspace; default
// the system temp folder), QVZ_SERVER_BIN.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "absorb/context_distill.hpp"
#include "base/json.hpp"
#include "bench_server.hpp"
#include "recall_corpus.hpp"

using namespace qvz;
using Clock = std::chrono::steady_clock;

namespace {

// About 50 KB of a coding conversation: user and assistant turns, some with
// decisions, rules and errors, most plain talk.
std::string transcript_50k() {
    std::mt19937_64 rng(7);
    const std::vector<std::string> kinds = {
        "我们决定用 Redis 做缓存，统一用 {} 的连接池",
        "不要在 {} 里直接改公共接口，必须先加兼容层",
        "error: cannot borrow `{}` as mutable more than once",
        "好的，我先看一下 {} 的实现再说",
        "Let me check how {} handles the retry budget",
        "结论：{} 的超时来自 DNS 解析，已验证",
        "I usually keep {} behind a feature flag by default",
        "这次临时把 {} 的日志级别调到 debug",
    };
    std::string out;
    size_t i = 0;
    while (out.size() < 50 * 1024) {
        const std::string& c = recall_corpus::kComponents[rng() % recall_corpus::kComponents.size()];
        const std::string text = fmt::format(fmt::runtime(kinds[rng() % kinds.size()]), c);
        out += fmt::format(R"j({{"type":"{}","message":{{"role":"{}","content":[{{"type":"text","text":"{} (turn {})"}}]}}}})j",
                           i % 2 ? "assistant" : "user", i % 2 ? "assistant" : "user", text, i);
        out += '\n';
        ++i;
    }
    return out;
}

void BM_DistillTranscript50k(benchmark::State& state) {
    const std::string text = transcript_50k();
    size_t items = 0;
    for (auto _ : state) {
        auto out = context_distill::distill_text(text, context_distill::standard_options(40));
        items = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_DistillTranscript50k)->Unit(benchmark::kMillisecond);

// Ten new notes of the same kind as the stored ones (not near-duplicates of
// them nor of each other), so every item is looked up and written.
std::string absorb_body(std::mt19937_64& rng, uint64_t call) {
    json::Value items = json::Value::array();
    for (uint64_t i = 0; i < 10; ++i) {
        json::Value item = json::Value::object();
        item.set("type", "decision");
        item.set("content", recall_corpus::note(rng, 1'000'000 + call * 10 + i));
        items.push_back(std::move(item));
    }
    json::Value body = json::Value::object();
    body.set("host", "bench");
    body.set("items", std::move(items));
    return json::to_string(body);
}

void BM_AbsorbTenItemsOverHttp10k(benchmark::State& state) {
    bench_server::Workspace ws(10'000);
    bench_server::Server server(ws);
    if (server.port() == 0) {
        state.SkipWithError("the server did not come up");
        return;
    }
    int fd = bench_server::connect_loopback(server.port());
    std::string buf;
    std::vector<double> ms;
    uint64_t call = 0;
    std::mt19937_64 rng(11);
    for (auto _ : state) {
        const std::string request =
            bench_server::post_to(server.port(), "/v1/context/absorb", absorb_body(rng, call++), false);
        const auto t0 = Clock::now();
        auto r = bench_server::exchange(fd, request, buf);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 200 || r->body.find(R"("failed":0)") == std::string::npos) {
            state.SkipWithError(r ? r->body.c_str() : "no answer");
            break;
        }
    }
    ::close(fd);
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_AbsorbTenItemsOverHttp10k)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
