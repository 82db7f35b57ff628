// `POST /v1/memories/enrich` through the real server binary: a data folder
// of the recall benchmark's generated notes (10k and 100k), the statistical
// encoder (no sentence model in the private home, so the semantic path
// finds nothing), top_k 10, the recall benchmark's 200 queries in turn. One
// client gives the latency percentiles of one round trip; eight clients,
// each on its own keep-alive connection, give the throughput (the recall
// takes the read side of the store lock, so their requests overlap). The
// in-process case runs the recall body alone over the same store, so that
// the figures split into recall and transport.
//
// Settings (environment): QVZ_BENCH_SECONDS (10), QVZ_BENCH_DIR (the folder
// that holds the data folder and the server's home; default the system temp
// folder), QVZ_SERVER_BIN (default: quillstack-server beside the bench
// folder).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "bench_server.hpp"
#include "enrich/enrich_recall.hpp"
#include "http/server_state.hpp"
#include "store/memory_store.hpp"
#include "recall_corpus.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_server::connect_loopback;
using bench_server::exchange;
using bench_server::Reply;
using bench_server::Server;
using bench_server::Workspace;

namespace {

std::string enrich_request(const std::string& query) {
    json::Value body = json::Value::object();
    body.set("query", query);
    body.set("top_k", uint64_t{10});
    const std::string text = json::to_string(body);
    return "POST /v1/memories/enrich HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

bool is_enrich_answer(const Reply& r) { return r.status == 200 && r.body.starts_with(R"({"memories":[)"); }

struct ClientStats {
    std::vector<double> latencies_ms;
    uint64_t errors = 0;
};

void run_client(uint16_t port, unsigned client, const std::vector<std::string>& requests, Clock::time_point until,
                ClientStats& stats) {
    int fd = connect_loopback(port);
    std::string buf;
    size_t n = client * 17;
    while (Clock::now() < until) {
        if (fd < 0) {
            fd = connect_loopback(port);
            buf.clear();
            if (fd < 0) {
                ++stats.errors;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        const auto t0 = Clock::now();
        auto reply = exchange(fd, requests[n++ % requests.size()], buf);
        const auto t1 = Clock::now();
        if (!reply) {
            ++stats.errors;
            ::close(fd);
            fd = -1;
            continue;
        }
        if (!is_enrich_answer(*reply)) ++stats.errors;
        stats.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (fd >= 0) ::close(fd);
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

void BM_EnrichOverHttp(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    const unsigned clients = static_cast<unsigned>(state.range(1));
    Workspace ws(memories);
    Server server(ws);
    if (server.port() == 0) {
        state.SkipWithError(("server did not start; see its log under " + ws.root.string()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    std::vector<std::string> requests;
    for (const std::string& q : recall_corpus::queries()) requests.push_back(enrich_request(q));
    {
        // One answered request first: the store is loaded before the clock runs.
        const int fd = connect_loopback(server.port());
        std::string buf;
        auto r = exchange(fd, requests.front(), buf);
        ::close(fd);
        if (!r || !is_enrich_answer(*r)) {
            state.SkipWithError(("enrich failed: " + (r ? r->body.substr(0, 300) : std::string("no answer"))).c_str());
            for (auto _ : state) {
            }
            return;
        }
    }
    const unsigned seconds = static_cast<unsigned>(env::u64_setting("QVZ_BENCH_SECONDS", 10, 1, 3600));
    std::vector<ClientStats> stats(clients);
    double elapsed_s = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < clients; ++c)
            threads.emplace_back(run_client, server.port(), c, std::cref(requests), until, std::ref(stats[c]));
        for (auto& t : threads) t.join();
        elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::vector<double> all;
    uint64_t errors = 0;
    for (const auto& s : stats) {
        all.insert(all.end(), s.latencies_ms.begin(), s.latencies_ms.end());
        errors += s.errors;
    }
    std::sort(all.begin(), all.end());
    const double rps = elapsed_s > 0 ? static_cast<double>(all.size()) / elapsed_s : 0;
    state.counters["clients"] = clients;
    state.counters["req_per_s"] = rps;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["errors"] = static_cast<double>(errors);
    std::fprintf(stderr, "enrich over HTTP, %zu memories, %u clients: %zu requests, %.1f req/s, p50 %.3f ms, p99 %.3f ms, %llu errors\n",
                 memories, clients, all.size(), rps, percentile(all, 0.5), percentile(all, 0.99),
                 static_cast<unsigned long long>(errors));
}
BENCHMARK(BM_EnrichOverHttp)
    ->Args({10'000, 1})
    ->Args({10'000, 8})
    ->Args({100'000, 1})
    ->Args({100'000, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_EnrichRecallInProcess(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    auto p = persistence_json::open(ws.data);
    if (!p) {
        state.SkipWithError("store did not open");
        for (auto _ : state) {
        }
        return;
    }
    auto cell = std::make_shared<server_state::StoreCell>(memory_store::open(std::move(*p)));
    const std::vector<std::string> qs = recall_corpus::queries();
    auto one = [&](const std::string& q) {
        enrich_recall::EnrichRecallInput in;
        in.query = in.search_text = q;
        in.cancel = std::make_shared<std::atomic<bool>>(false);
        in.store = cell;
        in.top_k = 10;
        auto r = enrich_recall::enrich_fused_recall(std::move(in));
        benchmark::DoNotOptimize(r);
        // The server's write-back empties these queues twice a second.
        memory_store::flush_read_side_effects(*cell->store);
        memory_store::drain_pending_audit_events(*cell->store);
    };
    // One pass fills the per-memory caches as a running server has them.
    for (const auto& q : qs) one(q);
    std::vector<double> ms_each;
    for (auto _ : state) {
        for (const std::string& q : qs) {
            const auto t0 = Clock::now();
            one(q);
            ms_each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    std::sort(ms_each.begin(), ms_each.end());
    state.counters["p50_ms"] = percentile(ms_each, 0.50);
    state.counters["p99_ms"] = percentile(ms_each, 0.99);
    std::fprintf(stderr, "enrich recall in process, %zu memories: %zu queries, p50 %.3f ms, p99 %.3f ms\n", memories,
                 ms_each.size(), percentile(ms_each, 0.5), percentile(ms_each, 0.99));
}
BENCHMARK(BM_EnrichRecallInProcess)->Arg(10'000)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
