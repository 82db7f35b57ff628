// Active discovery and re-classification over the recall benchmark's
// generated notes (10k and 100k memories, statistical encoder):
//
// - one discovery run (`discovery::run_discovery`) for a drift event whose
//   query text is one of the recall benchmark's queries, in process (the
//   companion's reply given, so the figure is the store work: recall, the
//   second recall of the working set, fusion, filters, the ledger write);
// - `POST /v1/discovery/check` through the real server with a stub
//   companion on loopback (`/drift` and `/drift/consume`), one client on a
//   kept-alive connection;
// - the asynchronous re-classification of 100k memories in batches of 50:
//   the whole job's time and the length of each batch's hold of the write
//   side, in process; and the same job started and polled over HTTP.
//
// Settings (environment): QVZ_BENCH_SECONDS (10, the HTTP discovery case),
// QVZ_BENCH_DIR (where the data folders and the server's home go; default
// the system temp folder), QVZ_SERVER_BIN (default: quillstack-server beside
// the bench folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "bench_server.hpp"
#include "discovery/discovery.hpp"
#include "discovery/reclassify_job.hpp"
#include "http/server_state.hpp"
#include "recall_corpus.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "stub_http_server.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_server::connect_loopback;
using bench_server::exchange;
using bench_server::Reply;
using bench_server::Server;
using bench_server::Workspace;

namespace {

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Nearest rank, rounded half up: for 100 samples, p = 0.99 gives 98.01 + 0.5, so index 98, and
    // p = 0.5 gives 49.5 + 0.5, so index 50.
    const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The in-process cases open the store themselves: the home, configuration
// and model cache point into the workspace, so the encoder is the
// statistical one whatever the user has installed.
void private_home(const Workspace& ws) {
    ::setenv("HOME", ws.root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (ws.root / ".config").c_str(), 1);
    ::setenv("HF_HOME", (ws.root / ".hf").c_str(), 1);
}

// Returns null when the persistence layer cannot open the data folder, which callers turn into a
// skipped case. Call private_home first, so that the store is opened under the redirected
// environment.
std::shared_ptr<server_state::StoreCell> open_cell(const Workspace& ws) {
    auto p = persistence_json::open(ws.data);
    if (!p) return nullptr;
    return std::make_shared<server_state::StoreCell>(memory_store::open(std::move(*p)));
}

// Builds a reply with a single pending event. Everything but the query text is fixed, so runs
// differ only in what they search for.
discovery::DriftStateResponse drift_for(const std::string& query) {
    discovery::StateDriftEvent e;
    e.dominant_gua_before = "乾";
    e.dominant_gua_after = "坎";
    e.drift_magnitude = 0.6f;
    e.query_text = query;
    discovery::DriftStateResponse d;
    d.active_gua = "坎";
    d.pending_events.push_back(std::move(e));
    return d;
}

// Once SkipWithError is set the loop has no iterations; entering it still takes the state through
// its usual start and finish. The void result lets a case write "return skip(...)".
void skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
}

// Times each run_discovery call on its own, so the percentiles are over single runs while the
// library's own figure covers a whole pass over the queries.
void BM_DiscoveryRunInProcess(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    private_home(ws);
    ::setenv("QVZ_ACTIVE_DISCOVERY", "1", 1);
    // The cap would stop the ledger from recording after three; the run's
    // work is the same either way, so it is lifted to keep every run equal.
    ::setenv("QVZ_DISCOVERY_DAILY_CAP", "1000000000", 1);
    auto cell = open_cell(ws);
    if (!cell) return skip(state, "store did not open");
    // Only the store is filled in here; the drift is passed as an argument, so no companion
    // address is set up.
    auto server_state = std::make_shared<server_state::ServerState>();
    server_state->store = cell;
    const std::vector<std::string> qs = recall_corpus::queries();
    // Twenty untimed runs come first, so that first-use costs stay out of the samples. This
    // indexes the query list directly and needs at least twenty entries.
    for (size_t i = 0; i < 20; ++i) benchmark::DoNotOptimize(discovery::run_discovery(server_state, drift_for(qs[i])));
    std::vector<double> each;
    uint64_t candidates = 0;
    for (auto _ : state) {
        for (const std::string& q : qs) {
            // Built before the clock starts and then moved in, so making the event is not part of
            // the sample.
            auto drift = drift_for(q);
            const auto t0 = Clock::now();
            discovery::DiscoveryReport r = discovery::run_discovery(server_state, std::move(drift));
            each.push_back(ms(Clock::now() - t0));
            // Summed over both passes; a total of zero would show that the timed runs had found
            // nothing to propose.
            candidates += r.candidates.size();
        }
    }
    std::sort(each.begin(), each.end());
    state.counters["p50_ms"] = percentile(each, 0.50);
    state.counters["p99_ms"] = percentile(each, 0.99);
    state.counters["candidates"] = static_cast<double>(candidates);
    std::fprintf(stderr, "discovery run in process, %zu memories: %zu runs, p50 %.3f ms, p99 %.3f ms\n", memories,
                 each.size(), percentile(each, 0.5), percentile(each, 0.99));
}
BENCHMARK(BM_DiscoveryRunInProcess)->Arg(10'000)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);

// Each check makes the server fetch a drift event from the stub companion, so a sample covers the
// client's round trip and the server's own call to the companion.
void BM_DiscoveryCheckOverHttp(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    const std::vector<std::string> qs = recall_corpus::queries();
    // The stub's handler refers to qs and next, so both are declared before it and outlive it. The
    // counter is atomic because the handler may run on another thread than this one.
    std::atomic<size_t> next{0};
    test::StubHttpServer companion([&](const test::StubHttpServer::Seen& s) {
        test::StubHttpServer::Reply r;
        // Other targets, /drift/consume among them, get the stub's default reply.
        if (s.target != "/drift") return r;
        json::Value event = json::Value::object();
        event.set("dominant_gua_before", "乾");
        event.set("dominant_gua_after", "坎");
        event.set("drift_magnitude", 0.6);
        // Hands out the queries in turn and starts again after the last, so successive checks do
        // not repeat the same search.
        event.set("query_text", qs[next++ % qs.size()]);
        json::Value events = json::Value::array();
        events.push_back(std::move(event));
        json::Value body = json::Value::object();
        body.set("active_gua", "坎");
        body.set("pending_events", std::move(events));
        r.body = json::to_string(body);
        return r;
    });
    // Started after the companion because it needs the companion's address in its environment;
    // being declared later, it is also destroyed first.
    Server server(ws, {"QVZ_ACTIVE_DISCOVERY=1", "QVZ_DISCOVERY_DAILY_CAP=1000000000",
                       "VELQUIN_SERVICE_URL=" + companion.base()});
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    const std::string request = "POST /v1/discovery/check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    int fd = connect_loopback(server.port());
    std::string buf;
    // Five untimed checks warm the server up and prove that discovery really runs: a 200 alone is
    // not enough, the body must also say it was executed. The match is on plain text, so it
    // depends on the JSON having no space after the colon.
    for (int i = 0; i < 5; ++i) {
        auto r = exchange(fd, request, buf);
        if (!r || r->status != 200 || r->body.find("\"executed\":true") == std::string::npos)
            return skip(state, "check failed: " + (r ? r->body.substr(0, 300) : std::string("no answer")));
    }
    const unsigned seconds = static_cast<unsigned>(env::u64_setting("QVZ_BENCH_SECONDS", 10, 1, 3600));
    std::vector<double> each;
    uint64_t errors = 0;
    for (auto _ : state) {
        // The length is set by the clock, not by a count, which is why the case is registered with
        // one iteration. The deadline is tested before each request, so the last one may end after
        // it.
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            const auto t0 = Clock::now();
            auto r = exchange(fd, request, buf);
            const auto t1 = Clock::now();
            // A failed request is counted but adds no sample, so the percentiles describe
            // successful checks only.
            if (!r || r->status != 200) {
                ++errors;
                ::close(fd);
                fd = connect_loopback(server.port());
                // Bytes left from the old connection must not be taken for the start of a reply on
                // the new one.
                buf.clear();
                continue;
            }
            each.push_back(ms(t1 - t0));
        }
    }
    if (fd >= 0) ::close(fd);
    std::sort(each.begin(), each.end());
    state.counters["p50_ms"] = percentile(each, 0.50);
    state.counters["p99_ms"] = percentile(each, 0.99);
    state.counters["errors"] = static_cast<double>(errors);
    std::fprintf(stderr, "discovery check over HTTP, %zu memories: %zu requests, p50 %.3f ms, p99 %.3f ms, %llu errors\n",
                 memories, each.size(), percentile(each, 0.5), percentile(each, 0.99),
                 static_cast<unsigned long long>(errors));
}
BENCHMARK(BM_DiscoveryCheckOverHttp)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Runs the job by direct call and collects the length of each write hold through an observer,
// which shows how long other users of the store could be kept waiting, and not just the total
// time.
void BM_ReclassifyAsyncInProcess(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    private_home(ws);
    auto cell = open_cell(ws);
    if (!cell) return skip(state, "store did not open");
    std::mutex mu;
    std::vector<double> holds;
    // The observer captures mu and holds by reference, so it has to be removed before this
    // function returns. The lock covers calls that come from another thread.
    reclassify_job::set_batch_hold_observer([&](Clock::duration d) {
        std::lock_guard l(mu);
        holds.push_back(ms(d));
    });
    double total_s = 0;
    uint64_t processed = 0;
    for (auto _ : state) {
        // The count is taken first because begin_job needs it to register the job, and both happen
        // before the clock starts. Leaving the loop at either check keeps total_s and processed at
        // 0.
        auto counted = reclassify_job::reclassify_count(*cell);
        if (!counted) break;
        if (reclassify_job::begin_job({"bench", counted->first, 0, counted->second, std::nullopt})) break;
        const auto t0 = Clock::now();
        reclassify_job::run_reclassify(ws.data, cell, 50, 0);
        total_s = std::chrono::duration<double>(Clock::now() - t0).count();
        // Read from the job's own progress record after the run, so the figure is what the job
        // reports, not the count taken beforehand.
        processed = reclassify_job::snapshot().processed;
    }
    // Both early breaks also arrive here, so the observer is cleared on those paths too.
    reclassify_job::set_batch_hold_observer(nullptr);
    std::sort(holds.begin(), holds.end());
    // back() on an empty vector is undefined, and holds is empty when the job never ran.
    const double longest = holds.empty() ? 0 : holds.back();
    state.counters["total_s"] = total_s;
    state.counters["processed"] = static_cast<double>(processed);
    state.counters["hold_p50_ms"] = percentile(holds, 0.50);
    state.counters["hold_p99_ms"] = percentile(holds, 0.99);
    state.counters["hold_max_ms"] = longest;
    std::fprintf(stderr,
                 "re-classification in process, %zu memories: %llu processed in %.2f s, %zu batches, write hold p50 "
                 "%.3f ms, p99 %.3f ms, longest %.3f ms\n",
                 memories, static_cast<unsigned long long>(processed), total_s, holds.size(), percentile(holds, 0.5),
                 percentile(holds, 0.99), longest);
}
BENCHMARK(BM_ReclassifyAsyncInProcess)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Starts the job with one request and then polls its progress until the status is no longer
// running, so the total includes the request that starts it.
void BM_ReclassifyAsyncOverHttp(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    Server server(ws);
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    const std::string body = R"({"async":true,"batch_size":50})";
    const std::string start = "POST /v1/memories/reclassify-bagua HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string poll = "GET /v1/memories/reclassify-bagua/progress HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    double total_s = 0;
    std::string last;
    for (auto _ : state) {
        int fd = connect_loopback(server.port());
        std::string buf;
        const auto t0 = Clock::now();
        auto r = exchange(fd, start, buf);
        // The start is acknowledged with 202, as the work goes on after the reply. With another
        // answer the body is kept for the summary line and total_s stays 0.
        if (!r || r->status != 202) {
            last = r ? r->body : "no answer";
            ::close(fd);
            break;
        }
        while (true) {
            // The pause keeps polling from loading the server being measured; in return, the end
            // may be noticed some 20 ms late, little against a job timed in seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto p = exchange(fd, poll, buf);
            // If polling gets no answer, last still holds the previous body, which said running,
            // so the case is reported as not completed.
            if (!p) break;
            last = p->body;
            if (last.find("\"status\":\"running\"") == std::string::npos) break;
        }
        total_s = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
    }
    // Leaving the polling loop only shows that the job stopped running; success needs this exact
    // status, and otherwise up to 300 characters of the last body are printed.
    const bool completed = last.find("\"status\":\"completed\"") != std::string::npos;
    state.counters["total_s"] = total_s;
    state.counters["completed"] = completed ? 1 : 0;
    std::fprintf(stderr, "re-classification over HTTP, %zu memories: %s in %.2f s\n", memories,
                 completed ? "completed" : last.substr(0, 300).c_str(), total_s);
}
BENCHMARK(BM_ReclassifyAsyncOverHttp)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
