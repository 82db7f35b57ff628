// Noisy neighbour: one client keeps measuring the light requests (an MCP
// recall and `GET /v1/memories/stats`, in turn) while another sends, one
// after the other, each heavy request an agent or a routine pass can make;
// the light requests' p50/p99 during each heavy phase, and how each heavy
// request answered and after how long, are printed as one table.
//
// Through the real binary only (QVZ_SERVER_BIN picks another build, e.g. one
// of an older commit for a before/after pair), over a store of
// QVZ_NOISY_SIZE generated memories (default 10k) written to QVZ_BENCH_DIR
// (default: the system temp folder; point it at a real disk or at tmpfs).
// Synthesis is on, as a user runs the server. Target: light p99 <= 50 ms in
// every phase; every heavy request answers (200, 400/413/422, 503 or 504)
// within its route's time limit.
//
// Each row also shows the one-minute load average at the end of its phase
// (other work on the machine shows there, not in the server). A second
// table gives each heavy request up instead: the client closes its
// connection while the work runs, and one second later the server's
// `X-QVZ-Blocking-Busy` (on /health) must show no blocking thread still
// busy with it.
//
// QVZ_NOISY_ONLY=<text> runs only the heavy requests whose name holds it;
// QVZ_NOISY_SERVER_ENV adds NAME=value pairs (comma-separated) to the
// server's environment and QVZ_NOISY_LOG=<file> keeps its output;
// QVZ_NOISY_LIGHT_CLIENTS runs more light clients side by side and
// QVZ_NOISY_SAMPLES=<file> appends every light time, for pooling runs.
//
// Not a google-benchmark harness: the phases are long and each runs once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_server.hpp"
#include "stub_http_server.hpp"
#include "recall_corpus.hpp"

using namespace qvz;
using namespace qvz::bench_server;
using namespace std::chrono_literals;

namespace {

// One request on a fresh connection, waiting up to `limit` for the answer
// (the heavy requests may take minutes on an old build).
std::optional<Reply> call(uint16_t port, const std::string& request, std::chrono::seconds limit) {
    int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string buf;
    auto out = exchange(fd, request, buf, static_cast<int>(std::chrono::milliseconds(limit).count()));
    ::close(fd);
    return out;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string json_post(uint16_t port, std::string_view path, const std::string& body) {
    return post_to(port, path, body, true);
}

std::string recall_call(const std::string& query) {
    json::Value args = json::Value::object();
    args.set("query", query);
    args.set("top_k", uint64_t{5});
    json::Value params = json::Value::object();
    params.set("name", "recall");
    params.set("arguments", std::move(args));
    json::Value req = json::Value::object();
    req.set("jsonrpc", "2.0");
    req.set("id", uint64_t{1});
    req.set("method", "tools/call");
    req.set("params", std::move(params));
    return json::to_string(req);
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string absorb_text(const std::string& text) {
    json::Value v = json::Value::object();
    v.set("text", text);
    v.set("dry_run", true);
    return json::to_string(v);
}

std::string absorb_items(size_t n) {
    json::Value items = json::Value::array();
    for (size_t i = 0; i < n; ++i) {
        json::Value item = json::Value::object();
        item.set("type", "fact");
        item.set("content", fmt::format("service {} keeps its own schema and owns migration {}", i, i * 7919 % 1000));
        items.push_back(std::move(item));
    }
    json::Value v = json::Value::object();
    v.set("items", std::move(items));
    v.set("dry_run", true);
    return json::to_string(v);
}

// `n` ids of stored memories (repeats kept, as the route keeps them).
std::string isolate(size_t n, size_t stored) {
    json::Value ids = json::Value::array();
    for (size_t i = 0; i < n; ++i) ids.push_back(fmt::format("mem-{:06}", i % stored));
    json::Value v = json::Value::object();
    v.set("type", "negative");
    v.set("target", "isolate");
    v.set("memory_ids", std::move(ids));
    return json::to_string(v);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Light {
    std::mutex m;
    std::vector<double> recall, stats;
    void clear() {
        std::lock_guard g(m);
        recall.clear();
        stats.clear();
    }
};

struct Heavy {
    std::string name;
    // Sends the heavy request(s); returns the statuses seen.
    std::function<std::string(uint16_t)> run;
};

std::string status_of(const std::optional<Reply>& r) { return r ? std::to_string(r->status) : "none"; }

// `n` copies of one request at once; the statuses counted.
std::string many(uint16_t port, size_t n, const std::string& request, std::chrono::seconds limit) {
    std::vector<std::thread> threads;
    std::mutex m;
    std::map<std::string, int> seen;
    for (size_t i = 0; i < n; ++i)
        threads.emplace_back([&] {
            const std::string s = status_of(call(port, request, limit));
            std::lock_guard g(m);
            ++seen[s];
        });
    for (auto& t : threads) t.join();
    std::string out;
    for (const auto& [s, k] : seen) out += fmt::format("{}{}×{}", out.empty() ? "" : " ", s, k);
    return out;
}

double load_average() {
    double one = 0.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0.0;
        std::fclose(f);
    }
    return one;
}

// Blocking-pool threads busy now, from the health answer's header; -1 when
// it could not be read.
int busy_threads(uint16_t port) {
    auto r = one_shot(port, "GET", "/health");
    if (!r) return -1;
    const size_t at = r->head.find("x-qvz-blocking-busy:");
    if (at == std::string::npos) return -1;
    return std::atoi(r->head.c_str() + at + 20);
}

// The longest hold and the longest wait of the store lock so far by each
// site, "hold/wait" in ms (from GET /v1/health/system's lock statistics);
// "?" when they could not be read.
std::string longest_write_hold(uint16_t port) {
    auto r = one_shot(port, "GET", "/v1/health/system");
    if (!r || r->status != 200) return "?";
    auto v = json::parse(r->body);
    if (!v) return "?";
    const json::Value* stats = v->find("lock_stats");
    if (!stats || !stats->is_object()) return "?";
    std::string out;
    auto ms = [](const json::Value* row, const char* key) {
        const json::Value* v = row->find(key);
        return v ? v->as_u64().value_or(0) : 0;
    };
    for (const char* site : {"store.write", "mcp.store", "consolidate", "graph.flush", "store.read"})
        if (const json::Value* row = stats->find(site); row && row->find("hold_ms_max"))
            out += fmt::format("{}{} {}/{}", out.empty() ? "" : ", ", site, ms(row, "hold_ms_max"),
                               ms(row, "wait_ms_max"));
    return out.empty() ? "?" : out;
}

// Sends `request`, waits `after`, then closes the connection without
// reading the answer: the client has gone away.
void give_up(uint16_t port, const std::string& request, std::chrono::milliseconds after) {
    int fd = connect_loopback(port);
    if (fd < 0) return;
    send_all(fd, request);
    std::this_thread::sleep_for(after);
    ::close(fd);
}

}  // namespace

int main() {
    const size_t size = [] {
        const char* s = std::getenv("QVZ_NOISY_SIZE");
        return s ? std::strtoul(s, nullptr, 10) : 10'000ul;
    }();
    std::fprintf(stderr, "writing %zu memories under %s\n", size, bench_dir().c_str());
    Workspace ws(size);
    // A companion that never answers stands in for the release server.
    qvz::test::StubHttpServer silent([](const qvz::test::StubHttpServer::Seen&) {
        qvz::test::StubHttpServer::Reply r;
        r.delay = std::chrono::minutes(10);
        return r;
    });
    const fs::path log = ws.root / "server.log";
    const uint16_t port = free_port();
    std::vector<std::string> server_env{"QVZ_UPDATE_CHECK_URL=http://127.0.0.1:" + std::to_string(silent.port()) + "/latest",
                                       "QVZ_TEST_CODE_SEARCH_DELAY_MS=3000"};
    // QVZ_NOISY_SERVER_ENV: more NAME=value pairs for the server, comma-separated.
    if (const char* more = std::getenv("QVZ_NOISY_SERVER_ENV"))
        for (std::string_view rest(more); !rest.empty();) {
            const size_t comma = std::min(rest.find(','), rest.size());
            if (comma > 0) server_env.emplace_back(rest.substr(0, comma));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    const pid_t pid = spawn(ws.root, ws.data, ws.project, port, log, true, server_env);
    const auto ready_by = Clock::now() + 120s;
    while (Clock::now() < ready_by) {
        if (auto r = one_shot(port, "GET", "/health"); r && r->status == 200) break;
        std::this_thread::sleep_for(50ms);
    }

    // The first light requests after a start build the recall's tables and
    // make the first write of read side effects: sent before any phase, so
    // that a phase measures its heavy request, not the start.
    {
        const auto queries = recall_corpus::queries();
        for (size_t i = 0; i < 8; ++i) {
            call(port, json_post(port, "/mcp", recall_call(queries[i % queries.size()])), 300s);
            call(port, get("/v1/memories/stats"), 300s);
        }
        std::this_thread::sleep_for(2s);
    }

    // QVZ_NOISY_LIGHT_CLIENTS (default 1): light clients side by side, for
    // more samples in a short phase (p99 of a few dozen is the slowest one).
    const size_t light_clients = [] {
        const char* s = std::getenv("QVZ_NOISY_LIGHT_CLIENTS");
        return std::max<size_t>(1, s ? std::strtoul(s, nullptr, 10) : 1ul);
    }();
    Light light;
    std::atomic<bool> done{false};
    std::vector<std::thread> measurers;
    for (size_t client = 0; client < light_clients; ++client)
        measurers.emplace_back([&, client] {
            const auto queries = recall_corpus::queries();
            size_t i = client * 7;
            // Staggered, so that the clients' requests interleave.
            std::this_thread::sleep_for(std::chrono::milliseconds(client * 20 / light_clients));
            while (!done) {
                const std::string recall = json_post(port, "/mcp", recall_call(queries[i++ % queries.size()]));
                auto t0 = Clock::now();
                auto r = call(port, recall, 300s);
                const double recall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                t0 = Clock::now();
                auto s = call(port, get("/v1/memories/stats"), 300s);
                const double stats_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                {
                    std::lock_guard g(light.m);
                    if (r) light.recall.push_back(recall_ms);
                    if (s) light.stats.push_back(stats_ms);
                }
                std::this_thread::sleep_for(20ms);
            }
        });

    const auto limit = 300s;
    const std::vector<Heavy> heavies{
        {"idle (no heavy request, 5 s)",
         [](uint16_t) {
             std::this_thread::sleep_for(5s);
             return std::string("-");
         }},
        {"absorb 200,000 × \"?\"",
         [&](uint16_t p) { return status_of(call(p, json_post(p, "/v1/context/absorb", absorb_text(repeat("?", 200'000))), limit)); }},
        {"absorb \"[a](\" × 100,000",
         [&](uint16_t p) {
             return status_of(call(p, json_post(p, "/v1/context/absorb", absorb_text(repeat("[a](", 100'000))), limit));
         }},
        {"8 × absorb \"[a](\" × 60,000 at once",
         [&](uint16_t p) {
             return many(p, 8, json_post(p, "/v1/context/absorb", absorb_text(repeat("[a](", 60'000))), limit);
         }},
        {"absorb with 5,000 declared items",
         [&](uint16_t p) { return status_of(call(p, json_post(p, "/v1/context/absorb", absorb_items(5'000)), limit)); }},
        {"first POST /v1/memories/consolidate",
         [&](uint16_t p) { return status_of(call(p, json_post(p, "/v1/memories/consolidate", R"({"memories":[]})"), limit)); }},
        {"61 code searches, each held 3 s",
         [&](uint16_t p) { return many(p, 61, get("/v1/code/search?query=parser"), limit); }},
        {"24 version checks, peer silent",
         [&](uint16_t p) { return many(p, 24, get("/v1/version/check"), limit); }},
        {"isolation of 20,000 memory_ids",
         [&](uint16_t p) { return status_of(call(p, json_post(p, "/v1/feedback", isolate(20'000, size)), limit)); }},
        {"20 × explore",
         [&](uint16_t p) {
             std::string out;
             for (int i = 0; i < 20; ++i)
                 out = status_of(call(p, json_post(p, "/v1/associations/explore", R"({"query":"how did we fix memory leak"})"), limit));
             return out;
         }},
        {"20 × GET /v1/trust/data-location",
         [&](uint16_t p) {
             std::string out;
             for (int i = 0; i < 20; ++i) out = status_of(call(p, get("/v1/trust/data-location"), limit));
             return out;
         }},
    };

    // QVZ_NOISY_ONLY=<text>: only the heavy requests whose name holds it.
    const std::string only = [] {
        const char* s = std::getenv("QVZ_NOISY_ONLY");
        return std::string(s ? s : "");
    }();
    std::printf("| heavy request (%zu memories) | answer | heavy s | recall p50/p99 ms | stats p50/p99 ms | store lock longest hold/wait ms by site | load |\n", size);
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Heavy& h : heavies) {
        if (!only.empty() && h.name.find(only) == std::string::npos) continue;
        light.clear();
        const auto t0 = Clock::now();
        const std::string answer = h.run(port);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // The light requests stuck behind the heavy one finish first.
        std::this_thread::sleep_for(500ms);
        std::lock_guard g(light.m);
        // QVZ_NOISY_SAMPLES=<file>: each light time of the phase appended as
        // "<phase>\t<recall|stats>\t<ms>", so that several runs (each phase
        // happens once per server) can be pooled for a steadier p99.
        if (const char* keep = std::getenv("QVZ_NOISY_SAMPLES"); keep && *keep)
            if (std::FILE* f = std::fopen(keep, "a")) {
                for (double ms : light.recall) std::fprintf(f, "%s\trecall\t%.3f\n", h.name.c_str(), ms);
                for (double ms : light.stats) std::fprintf(f, "%s\tstats\t%.3f\n", h.name.c_str(), ms);
                std::fclose(f);
            }
        std::printf("| %s | %s | %.2f | %.1f / %.1f (n=%zu) | %.1f / %.1f (n=%zu) | %s | %.2f |\n", h.name.c_str(),
                    answer.c_str(), secs, percentile(light.recall, 0.5), percentile(light.recall, 0.99),
                    light.recall.size(), percentile(light.stats, 0.5), percentile(light.stats, 0.99),
                    light.stats.size(), longest_write_hold(port).c_str(), load_average());
        std::fflush(stdout);
    }

    // Given up after 200 ms: the work behind each must end within a second.
    // The light client is stopped first, so that only leftovers count.
    done = true;
    for (auto& t : measurers) t.join();
    struct GivenUp {
        std::string name;
        std::string request;
    };
    const std::vector<GivenUp> abandoned{
        {"first POST /v1/memories/consolidate", json_post(port, "/v1/memories/consolidate", R"({"memories":[]})")},
        {"GET /v1/memories/duplicates", get("/v1/memories/duplicates?threshold=0.5")},
        {"isolation of 1,000 memory_ids", json_post(port, "/v1/feedback", isolate(1'000, size))},
        {"absorb with 5,000 declared items", json_post(port, "/v1/context/absorb", absorb_items(5'000))},
        {"explore", json_post(port, "/v1/associations/explore", R"({"query":"how did we fix memory leak"})")},
        {"MCP recall", json_post(port, "/mcp", recall_call("how did we fix memory leak"))},
    };
    std::printf("\n| request given up after 200 ms | busy threads 1 s later | load |\n|---|---|---|\n");
    for (const GivenUp& g : abandoned) {
        if (!only.empty() && g.name.find(only) == std::string::npos) continue;
        give_up(port, g.request, 200ms);
        std::this_thread::sleep_for(1s);
        std::printf("| %s | %d | %.2f |\n", g.name.c_str(), busy_threads(port), load_average());
        std::fflush(stdout);
    }
    stop(pid);
    // QVZ_NOISY_LOG=<file>: the server's output is kept there.
    if (const char* keep = std::getenv("QVZ_NOISY_LOG"); keep && *keep) {
        std::error_code ec;
        fs::copy_file(log, keep, fs::copy_options::overwrite_existing, ec);
    }
    return 0;
}
