// The MCP path through the real server binary, next to the engine it wraps.
// A data folder of the generated notes that the recall benchmark uses, the
// server started on a loopback port, then clients each holding one
// keep-alive connection and posting for a fixed time. Reported: throughput
// and the latency percentiles of one round trip (request written to answer
// read), as counters of one benchmark iteration.
//
// Cases:
// - no-op calls (a notification, answered 204; and `tools/list`), which do
//   no store work: the cost of the HTTP frame and the JSON-RPC dispatch;
// - `tools/call` recall (fused, top_k 5) over 10k and 100k memories, one
//   client and sixteen, with the recall benchmark's 200 queries in turn;
// - the recall over HTTP of this build (and of an older one) beside the
//   engine's fused recall in this process on the same store, rounds
//   alternated, as ratios of p50 (the fixed cost of the MCP path);
// - the same recall in this process: the engine's fused recall alone, and
//   the whole tool (dispatch, engine, store count, association expansion,
//   text) without HTTP, so the figures above split into engine, tool glue
//   and transport;
// - `tools/call` remember of new notes, one client and four, with the data
//   folder on tmpfs and on the disk;
// - `tools/call` remember of realistic developer notes into an empty store
//   on tmpfs, one client, a fixed number of them in order: remembers per
//   second, the server's CPU per remember, and how many were stored as new
//   memories (the rest merged; two builds must agree on it);
// - a mix over 10k memories, 32 clients, each sending in turn remember,
//   recall, enrich (`POST /v1/memories/enrich`), list, correct, forget and
//   archive: writers and readers contending for the store lock.
//
// Settings (environment): QVZ_BENCH_SECONDS (10), QVZ_BENCH_DIR (the folder
// that holds the data folder and the server's home; default the system temp
// folder; point it at /dev/shm so flushes cost what tmpfs costs),
// QVZ_SERVER_BIN (default: quillstack-server beside the bench folder).
// QVZ_BENCH_OLD_BIN=<binary>: an older build that the recall-over-engine
// case (BM_McpRecallOverEngine) runs beside this one.
// QVZ_BENCH_DUMP=<file> writes the answer of every query of a one-client
// recall case, in order, to <file>.<size> before the timed run: two builds
// must give identical files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "http/server_state.hpp"
#include "mcp/mcp_server.hpp"
#include "recall/recall_entry.hpp"
#include "bench_server.hpp"
#include "realistic_notes.hpp"
#include "recall_corpus.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_server::connect_loopback;
using bench_server::cpu_seconds;
using bench_server::exchange;
using bench_server::tools_call;
using bench_server::post;
using bench_server::post_to;
using bench_server::one_shot;
using bench_server::Reply;
using bench_server::Server;
using bench_server::Workspace;

namespace {

std::string recall_body(uint64_t id, const std::string& query) {
    json::Value args = json::Value::object();
    args.set("query", json::Value(query));
    args.set("top_k", json::Value(uint64_t{5}));
    return json::to_string(tools_call(id, "recall", std::move(args)));
}

std::string notification_body(uint64_t) { return R"({"jsonrpc":"2.0","method":"notifications/initialized"})"; }

std::string tools_list_body(uint64_t id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})";
}

// A recall answer: a JSON-RPC result, not an error.
bool is_recall_result(const Reply& r) {
    return r.status == 200 && r.body.find("\"result\":{\"content\":[{\"text\":\"记忆检索结果") != std::string::npos;
}
bool is_no_content(const Reply& r) { return r.status == 204 && r.body.empty(); }
bool is_tools_list(const Reply& r) {
    return r.status == 200 && r.body.find("\"result\":{\"tools\":[") != std::string::npos;
}

// What one client sends (the body of its n-th request) and what counts as a
// good answer.
struct Workload {
    std::function<std::string(unsigned client, uint64_t n)> body;
    bool (*good)(const Reply&);
    // The path of the n-th request when it is not /mcp.
    std::function<std::string(unsigned client, uint64_t n)> path = {};
};

struct ClientStats {
    std::vector<double> latencies_ms;
    uint64_t errors = 0;
    uint64_t reconnects = 0;
    // The first few answers not counted as good, to say what they were.
    std::vector<std::string> bad;
};

void run_client(uint16_t port, unsigned client, const Workload& work, Clock::time_point until, ClientStats& stats) {
    int fd = connect_loopback(port);
    std::string buf;
    uint64_t n = 0;
    while (Clock::now() < until) {
        if (fd < 0) {
            fd = connect_loopback(port);
            ++stats.reconnects;
            if (fd < 0) {
                ++stats.errors;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            buf.clear();
        }
        const uint64_t k = n++;
        const std::string request =
            work.path ? post_to(port, work.path(client, k), work.body(client, k), false) : post(port, work.body(client, k), false);
        const auto t0 = Clock::now();
        auto reply = exchange(fd, request, buf);
        const auto t1 = Clock::now();
        if (!reply) {
            ++stats.errors;
            ::close(fd);
            fd = -1;
            continue;
        }
        if (!work.good(*reply)) {
            ++stats.errors;
            if (stats.bad.size() < 3)
                stats.bad.push_back(fmt::format("{} on {}: {}", reply->status,
                                                work.path ? work.path(client, k) : std::string("/mcp"),
                                                reply->body.substr(0, 200)));
        }
        stats.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (!reply->keep_alive) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

void skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
}

unsigned bench_seconds() { return static_cast<unsigned>(env::u64_setting("QVZ_BENCH_SECONDS", 10, 1, 3600)); }

// Runs `clients` clients against the server for the configured time and
// reports the figures under `label`.
void drive(benchmark::State& state, const Server& server, unsigned clients, const Workload& work,
           const std::string& label) {
    const uint16_t port = server.port();
    std::vector<ClientStats> stats(clients);
    double elapsed_s = 0;
    const double cpu_before = cpu_seconds(server.pid());
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(bench_seconds());
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < clients; ++c)
            threads.emplace_back(run_client, port, c, std::cref(work), until, std::ref(stats[c]));
        for (auto& t : threads) t.join();
        elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double server_cpu_s = cpu_seconds(server.pid()) - cpu_before;

    std::vector<double> all;
    uint64_t errors = 0, reconnects = 0;
    std::vector<std::string> bad;
    for (const auto& s : stats) {
        all.insert(all.end(), s.latencies_ms.begin(), s.latencies_ms.end());
        errors += s.errors;
        reconnects += s.reconnects;
        for (const auto& b : s.bad)
            if (bad.size() < 5) bad.push_back(b);
    }
    for (const auto& b : bad) std::fprintf(stderr, "  not good: %s\n", b.c_str());
    std::sort(all.begin(), all.end());
    const double rps = elapsed_s > 0 ? static_cast<double>(all.size()) / elapsed_s : 0;
    state.counters["clients"] = clients;
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["req_per_s"] = rps;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p90_ms"] = percentile(all, 0.90);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["max_ms"] = all.empty() ? 0 : all.back();
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["reconnects"] = static_cast<double>(reconnects);
    // The server's own CPU per request: steadier than the latency on a
    // machine that other work shares.
    const double cpu_us = all.empty() ? 0 : server_cpu_s * 1e6 / static_cast<double>(all.size());
    state.counters["server_cpu_us"] = cpu_us;
    std::fprintf(stderr,
                 "%s: %u clients, %.1f s: %zu requests, %.1f req/s, p50 %.3f ms, p99 %.3f ms, max %.2f ms, server "
                 "CPU %.0f us/request, %llu errors\n",
                 label.c_str(), clients, elapsed_s, all.size(), rps, percentile(all, 0.5), percentile(all, 0.99),
                 all.empty() ? 0.0 : all.back(), cpu_us, static_cast<unsigned long long>(errors));
}

// One answer, on a connection of its own.
std::optional<Reply> single(uint16_t port, const std::string& body) {
    int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string buf;
    auto r = exchange(fd, post(port, body, true), buf);
    ::close(fd);
    return r;
}

void BM_McpNoopOverHttp(benchmark::State& state) {
    const bool list = state.range(0) != 0;
    Workspace ws(0);
    Server server(ws);
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    const Workload work{list ? Workload{[](unsigned, uint64_t n) { return tools_list_body(n + 1); }, is_tools_list}
                             : Workload{[](unsigned, uint64_t n) { return notification_body(n); }, is_no_content}};
    if (auto r = single(server.port(), work.body(0, 0)); !r || !work.good(*r))
        return skip(state, "no-op call failed: " + (r ? r->body.substr(0, 300) : std::string("no answer")));
    drive(state, server, 1, work, list ? "mcp tools/list over HTTP" : "mcp notification over HTTP");
}
BENCHMARK(BM_McpNoopOverHttp)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// With QVZ_BENCH_DUMP set, the answers of the queries in order, one line
// each, with the request id cut out.
void dump_answers(uint16_t port, const std::vector<std::string>& qs, size_t n) {
    const char* path = std::getenv("QVZ_BENCH_DUMP");
    if (!path) return;
    std::FILE* f = std::fopen(fmt::format("{}.{}", path, n).c_str(), "w");
    if (!f) return;
    for (const std::string& q : qs) {
        auto r = single(port, recall_body(1, q));
        std::string line = r ? r->body : "no answer";
        line += '\n';
        std::fputs(line.c_str(), f);
    }
    std::fclose(f);
}

void BM_McpRecallOverHttp(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    const unsigned clients = static_cast<unsigned>(state.range(1));
    Workspace ws(memories);
    Server server(ws);
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    const std::vector<std::string> qs = recall_corpus::queries();
    // One answered recall first: the store is loaded and the answer shape is
    // the one counted below.
    const std::string store_count = fmt::format("记忆库共 {} 条", memories);
    auto first = single(server.port(), recall_body(0, qs.front()));
    if (!first || !is_recall_result(*first) || first->body.find(store_count) == std::string::npos)
        return skip(state, "recall failed: " + (first ? first->body.substr(0, 300) : std::string("no answer")));
    if (clients == 1) dump_answers(server.port(), qs, memories);
    // Each client walks the queries from its own starting point.
    const Workload work{[&qs](unsigned client, uint64_t n) {
                            return recall_body(n + 1, qs[(client * 37 + n) % qs.size()]);
                        },
                        is_recall_result};
    drive(state, server, clients, work, fmt::format("mcp recall over HTTP, {} memories", memories));
}
BENCHMARK(BM_McpRecallOverHttp)
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The same data folder opened in this process, as the server opens it.
std::shared_ptr<memory_store::MemoryStore> open_store(const Workspace& ws) {
    auto p = persistence_json::open(ws.data);
    if (!p) return nullptr;
    auto store = memory_store::open(std::move(*p));
    (void)memory_store::load_cached(store->cache, *store->persistence);
    return store;
}

// One fused recall of `q` by the engine in this process, the top five.
void engine_fused_recall(memory_store::MemoryStore& store, const memory_store::RecallBackends& backends,
                         const std::string& q) {
    memory_store::RecallRequest req;
    req.raw_query = q;
    req.mode = memory_store::RecallMode::Fused;
    req.top_k = 5;
    auto r = memory_store::run_recall_request(store, backends, req);
    benchmark::DoNotOptimize(r);
}

// Per-query times over the 200 queries, after one pass that fills the
// per-memory caches as a running server has them.
template <class F>
void time_queries(benchmark::State& state, const std::vector<std::string>& qs, F&& one, const std::string& label) {
    for (const auto& q : qs) one(q);
    std::vector<double> ms_each;
    double elapsed_s = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const std::string& q : qs) {
            const auto t0 = Clock::now();
            one(q);
            ms_each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        elapsed_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::sort(ms_each.begin(), ms_each.end());
    const double qps = elapsed_s > 0 ? static_cast<double>(ms_each.size()) / elapsed_s : 0;
    state.counters["req_per_s"] = qps;
    state.counters["p50_ms"] = percentile(ms_each, 0.50);
    state.counters["p99_ms"] = percentile(ms_each, 0.99);
    std::fprintf(stderr, "%s: %zu queries, %.1f q/s, p50 %.3f ms, p99 %.3f ms\n", label.c_str(), ms_each.size(), qps,
                 percentile(ms_each, 0.5), percentile(ms_each, 0.99));
}

void BM_EngineFusedRecallInProcess(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    auto store = open_store(ws);
    if (!store) return skip(state, "store did not open");
    const auto backends = memory_store::make_recall_backends();
    time_queries(
        state, recall_corpus::queries(),
        [&](const std::string& q) { engine_fused_recall(*store, backends, q); },
        fmt::format("engine fused recall in process, {} memories", memories));
}
BENCHMARK(BM_EngineFusedRecallInProcess)->Arg(10'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_McpRecallToolInProcess(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    Workspace ws(memories);
    auto store = open_store(ws);
    if (!store) return skip(state, "store did not open");
    server_state::ServerStateInit init;
    init.data_dir = ws.data.string();
    init.store = store;
    init.blocking_threads = 1;
    const auto st = server_state::make_server_state(std::move(init));
    uint64_t id = 0;
    time_queries(
        state, recall_corpus::queries(),
        [&](const std::string& q) {
            auto parsed = json::parse(recall_body(++id, q));
            auto req = mcp_server::read_request(*parsed);
            auto answer = mcp_server::dispatch_jsonrpc(st, *req);
            std::string text = json::to_string(*answer, json::Layout::Compact);
            benchmark::DoNotOptimize(text);
        },
        fmt::format("mcp recall tool in process, {} memories", memories));
}
BENCHMARK(BM_McpRecallToolInProcess)->Arg(10'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

std::string load_now() {
    double l[3] = {0, 0, 0};
    if (::getloadavg(l, 3) != 3) return "?";
    return fmt::format("{:.1f}", l[0]);
}

// The fixed cost of a recall over MCP in one report: on one generated store
// (a copy per process, all alike), the engine's fused recall in this
// process, one pass of the 200 queries, and the recall tool over HTTP, one
// client on one keep-alive connection for QVZ_BENCH_SECONDS, of this build
// and, when QVZ_BENCH_OLD_BIN names one, of an older build; three rounds,
// the order turned each round so that a change of machine load falls on
// all. Printed: each p50 and its ratio to the engine's p50 of the same round.
void BM_McpRecallOverEngine(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    struct Build {
        std::string label, binary;
        std::unique_ptr<Workspace> ws;
        std::unique_ptr<Server> server;
    };
    std::vector<Build> builds;
    builds.push_back({"new", bench_server::server_binary(), nullptr, nullptr});
    if (auto old = env::get("QVZ_BENCH_OLD_BIN"); old && !old->empty()) builds.push_back({"old", *old, nullptr, nullptr});
    const std::string restore_bin = bench_server::server_binary();
    const std::vector<std::string> qs = recall_corpus::queries();
    const std::string store_count = fmt::format("记忆库共 {} 条", memories);
    for (Build& b : builds) {
        b.ws = std::make_unique<Workspace>(memories);
        ::setenv("QVZ_SERVER_BIN", b.binary.c_str(), 1);
        b.server = std::make_unique<Server>(*b.ws);
        if (b.server->port() == 0) return skip(state, b.label + " server did not start under " + b.ws->root.string());
        auto first = single(b.server->port(), recall_body(0, qs.front()));
        if (!first || !is_recall_result(*first) || first->body.find(store_count) == std::string::npos)
            return skip(state, b.label + " recall failed: " + (first ? first->body.substr(0, 300) : std::string("no answer")));
    }
    ::setenv("QVZ_SERVER_BIN", restore_bin.c_str(), 1);
    Workspace engine_ws(memories);
    auto store = open_store(engine_ws);
    if (!store) return skip(state, "store did not open");
    const auto backends = memory_store::make_recall_backends();
    auto engine_once = [&](const std::string& q) { engine_fused_recall(*store, backends, q); };
    for (const auto& q : qs) engine_once(q);  // the caches a running server has
    const Workload work{[&qs](unsigned client, uint64_t n) { return recall_body(n + 1, qs[(client * 37 + n) % qs.size()]); },
                        is_recall_result};
    auto engine_p50 = [&] {
        std::vector<double> ms;
        for (const auto& q : qs) {
            const auto t0 = Clock::now();
            engine_once(q);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        return percentile(ms, 0.5);
    };
    auto http_p50 = [&](const Server& server, double& cpu_us, uint64_t& errors) {
        ClientStats stats;
        const double cpu0 = cpu_seconds(server.pid());
        run_client(server.port(), 0, work, Clock::now() + std::chrono::seconds(bench_seconds()), stats);
        std::sort(stats.latencies_ms.begin(), stats.latencies_ms.end());
        cpu_us = stats.latencies_ms.empty() ? 0
                                           : (cpu_seconds(server.pid()) - cpu0) * 1e6 /
                                                 static_cast<double>(stats.latencies_ms.size());
        errors = stats.errors;
        return percentile(stats.latencies_ms, 0.5);
    };
    std::vector<std::vector<double>> ratios(builds.size());
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const double engine = engine_p50();
            std::string line = fmt::format("recall over MCP vs the engine, {} memories, round {}: engine in process p50 {:.3f} ms",
                                           memories, round, engine);
            for (size_t k = 0; k < builds.size(); ++k) {
                const size_t b = (k + static_cast<size_t>(round)) % builds.size();
                double cpu_us = 0;
                uint64_t errors = 0;
                const double p50 = http_p50(*builds[b].server, cpu_us, errors);
                ratios[b].push_back(engine > 0 ? p50 / engine : 0);
                line += fmt::format("; {} over HTTP p50 {:.3f} ms = {:.2f}x, server CPU {:.0f} us/recall{}", builds[b].label,
                                    p50, ratios[b].back(), cpu_us, errors ? fmt::format(", {} errors", errors) : "");
            }
            std::fprintf(stderr, "%s (load %s)\n", line.c_str(), load_now().c_str());
        }
    }
    for (size_t b = 0; b < builds.size(); ++b) {
        std::sort(ratios[b].begin(), ratios[b].end());
        state.counters[builds[b].label + "_ratio_median"] = percentile(ratios[b], 0.5);
    }
}
BENCHMARK(BM_McpRecallOverEngine)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Texts of the remember runs, shaped like real notes: three of ten function
// words that occur in most notes, then eight content words from a vocabulary
// of 20,000, then a token unique to the note. (The recall corpus draws every
// word from a small vocabulary, so that every note would be a near-duplicate
// candidate of every other: the look-up would then measure that, not the
// write.)
std::string note_text(std::mt19937& rng, const std::string& unique) {
    static const char* kFunction[] = {"the", "and", "for", "with", "that", "this", "from", "uses", "when", "into"};
    std::string s;
    for (int w = 0; w < 3; ++w) s += std::string(kFunction[rng() % 10]) + " ";
    for (int w = 0; w < 8; ++w) {
        const uint64_t t = rng() % 20000;
        s += "kvmrtsdlpn"[t % 10] + std::to_string(t * 2654435761u % 1000003u) + " ";
    }
    return s + unique;
}

std::vector<memory_types::Memory> note_memories(size_t n) {
    std::vector<memory_types::Memory> list = recall_corpus::memories(n);
    std::mt19937 rng(42);
    for (size_t i = 0; i < list.size(); ++i) list[i].content = note_text(rng, "seed" + std::to_string(i));
    return list;
}

std::string remember_body(unsigned client, uint64_t n) {
    std::mt19937 rng(static_cast<std::mt19937::result_type>(client * 1'000'003u + n));
    json::Value args = json::Value::object();
    args.set("content", json::Value(note_text(rng, "note" + std::to_string(client) + "x" + std::to_string(n))));
    args.set("project", json::Value("bench"));
    return json::to_string(tools_call(n + 1, "remember", std::move(args)));
}

bool is_remembered(const Reply& r) { return r.status == 200 && r.body.find("已记住 (ID:") != std::string::npos; }

// Single remembers over 10k realistic notes. Arguments: clients, and 1 for a
// data folder on tmpfs (/dev/shm), 0 for the system's temporary folder (a
// disk here).
void BM_McpRememberOverHttp(benchmark::State& state) {
    const unsigned clients = static_cast<unsigned>(state.range(0));
    const bool tmpfs = state.range(1) != 0;
    Workspace ws(note_memories(10'000), tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path());
    Server server(ws);
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    const Workload work{remember_body, is_remembered};
    if (auto r = single(server.port(), work.body(clients, 1'000'000)); !r || !work.good(*r))
        return skip(state, "remember failed: " + (r ? r->body.substr(0, 300) : std::string("no answer")));
    drive(state, server, clients, work, fmt::format("mcp remember over HTTP{}", tmpfs ? " on tmpfs" : " on disk"));
}
BENCHMARK(BM_McpRememberOverHttp)
    ->ArgNames({"clients", "tmpfs"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Realistic notes remembered one after another into an empty store on
// tmpfs: the write path as an agent drives it, each new note compared with
// the near-duplicates the store already holds. Arguments: how many notes,
// and whether some are sent again.
void BM_McpRememberRealisticOverHttp(benchmark::State& state) {
    const uint64_t notes = static_cast<uint64_t>(state.range(0));
    Workspace ws(std::vector<memory_types::Memory>{}, fs::path("/dev/shm"));
    // QVZ_BENCH_SERVER_ENV: "NAME=value" settings, space-separated, given to
    // the server (a profiling switch, say).
    std::vector<std::string> server_env;
    if (auto extra = env::get("QVZ_BENCH_SERVER_ENV"))
        for (std::string_view piece : text::split_whitespace(*extra)) server_env.emplace_back(piece);
    Server server(ws, server_env);
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    std::vector<std::string> bodies;
    bodies.reserve(notes);
    for (uint64_t i = 0; i < notes; ++i) {
        json::Value args = json::Value::object();
        // With the second argument 1, one note in ten is sent again with a
        // small change, as agents do, and merges.
        const bool again = state.range(1) != 0 && i % 10 == 9;
        args.set("content", json::Value(again ? realistic_notes::variant(realistic_notes::note(63, i * 7 / 10), i)
                                              : realistic_notes::note(63, i)));
        bodies.push_back(json::to_string(tools_call(i + 1, "remember", std::move(args))));
    }
    const int fd = connect_loopback(server.port());
    if (fd < 0) return skip(state, "no connection");
    std::string buf;
    // A merge answers with the id of the memory it merged into.
    std::set<std::string> ids;
    uint64_t stored = 0, merged = 0, errors = 0;
    std::vector<double> ms_each;
    const double cpu_before = cpu_seconds(server.pid());
    double elapsed_s = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const std::string& body : bodies) {
            const auto t0 = Clock::now();
            auto r = exchange(fd, post(server.port(), body, false), buf);
            ms_each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!r || r->status != 200 || r->body.find("\"error\"") != std::string::npos)
                ++errors;
            else if (const size_t at = r->body.find("已记住 (ID: "); at == std::string::npos)
                ++errors;
            else if (ids.insert(r->body.substr(at, r->body.find(')', at) - at)).second)
                ++stored;
            else
                ++merged;
        }
        elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    ::close(fd);
    const double cpu_us = cpu_seconds(server.pid()) - cpu_before;
    std::sort(ms_each.begin(), ms_each.end());
    const double rps = elapsed_s > 0 ? static_cast<double>(notes) / elapsed_s : 0;
    state.counters["req_per_s"] = rps;
    state.counters["p50_ms"] = percentile(ms_each, 0.50);
    state.counters["p99_ms"] = percentile(ms_each, 0.99);
    state.counters["server_cpu_us"] = cpu_us * 1e6 / static_cast<double>(notes);
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["merged"] = static_cast<double>(merged);
    state.counters["errors"] = static_cast<double>(errors);
    std::fprintf(stderr,
                 "mcp remember of realistic notes over HTTP on tmpfs: %llu in %.2f s, %.1f per second, p50 %.3f ms, "
                 "p99 %.3f ms, server CPU %.0f us each, %llu stored, %llu merged, %llu errors\n",
                 static_cast<unsigned long long>(notes), elapsed_s, rps, percentile(ms_each, 0.5),
                 percentile(ms_each, 0.99), cpu_us * 1e6 / static_cast<double>(notes),
                 static_cast<unsigned long long>(stored), static_cast<unsigned long long>(merged),
                 static_cast<unsigned long long>(errors));
}
BENCHMARK(BM_McpRememberRealisticOverHttp)
    ->ArgNames({"notes", "again"})
    ->Args({2'000, 0})
    ->Args({2'000, 1})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

namespace {

bool is_ok(const Reply& r) { return r.status == 200; }

std::string call_body(uint64_t id, std::string_view tool, json::Value args) {
    return json::to_string(tools_call(id, tool, std::move(args)));
}

}  // namespace

void BM_McpMixOverHttp(benchmark::State& state) {
    const unsigned clients = static_cast<unsigned>(state.range(0));
    constexpr size_t kMemories = 10'000;
    Workspace ws(kMemories);
    Server server(ws);
    if (server.port() == 0) return skip(state, "server did not start; see its log under " + ws.root.string());
    const std::vector<std::string> qs = recall_corpus::queries();
    if (auto first = single(server.port(), recall_body(0, qs.front())); !first || !is_recall_result(*first))
        return skip(state, "recall failed: " + (first ? first->body.substr(0, 300) : std::string("no answer")));
    // Client c corrects and then forgets the stored memories c,
    // c + clients, ...: no two clients touch one id.
    auto stored_id = [clients](unsigned client, uint64_t n) {
        return fmt::format("mem-{:06}", (client + clients * (n / 7)) % kMemories);
    };
    const Workload work{
        [&qs, stored_id](unsigned client, uint64_t n) {
            const std::string& q = qs[(client * 37 + n) % qs.size()];
            json::Value a = json::Value::object();
            switch (n % 7) {
            case 0:
                a.set("content", json::Value(fmt::format("client {} note {}: {}", client, n, q)));
                return call_body(n, "remember", std::move(a));
            case 1: return recall_body(n, q);
            case 2:
                a.set("query", json::Value(q));
                a.set("top_k", json::Value(uint64_t{5}));
                return json::to_string(a);
            case 3:
                a.set("limit", json::Value(uint64_t{20}));
                return call_body(n, "list_memories", std::move(a));
            case 4:
                a.set("memory_id", json::Value(stored_id(client, n)));
                a.set("content", json::Value(fmt::format("corrected by client {}: {}", client, q)));
                return call_body(n, "correct_memory", std::move(a));
            case 5:
                a.set("memory_id", json::Value(stored_id(client, n)));
                return call_body(n, "forget", std::move(a));
            default: return call_body(n, "archive", std::move(a));
            }
        },
        is_ok,
        [](unsigned, uint64_t n) { return std::string(n % 7 == 2 ? "/v1/memories/enrich" : "/mcp"); }};
    drive(state, server, clients, work, fmt::format("mixed operations over HTTP, {} memories", kMemories));
}
BENCHMARK(BM_McpMixOverHttp)->Arg(32)->ArgNames({"clients"})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
