// How the real server scales with clients: 1, 2, 4, 8, 16 and 32
// keep-alive clients over MCP on a store of realistic developer notes, each
// client sending its next request as soon as the answer arrives. Three
// workloads: recall only, remember only, and the full mix (remember,
// recall, enrich, list, correct, forget, archive); and `half`, recall and
// remember taking turns. For each it prints operations per second, p50/p99
// latency, the server's cores in use (user + system time of all its threads
// over the run, from /proc/<pid>/stat) and its CPU per operation; after a
// workload that writes, the number of memories each server then holds
// (`memory_count` on /health), so that two builds are seen to merge alike.
// `--memories 0` starts from an empty store (remember into nothing).
//
// Given `--old <binary>` (a build of an older tree), the same runs go to
// that binary too, side by side, the two alternated run by run (which goes
// first flips each time) so that a change of machine load falls on both.
// Each binary serves its own copy of the store, copied afresh for every
// workload so that one workload's writes do not change the next's store.
//
//   client_scaling_bench [--old <binary>] [--seconds S | --requests N] [--memories N]
//                        [--clients 1,2,4,8,16,32] [--workloads recall,remember,half,mix]
//   client_scaling_bench --first-recall [--old <binary>] [--memories N]
//   client_scaling_bench --beside-writers [--old <binary>] [--seconds S] [--memories N]
//
// The second form starts each build afresh three times (alternated), waits
// until /health no longer says "loading", and times the first three
// recalls, one client, then the first query again: what a start leaves
// for the first recall to build.
//
// The binary under test is the one beside the bench folder, or
// QVZ_SERVER_BIN. QVZ_BENCH_DIR places the stores (e.g. /dev/shm);
// QVZ_SCALING_KEEP keeps the servers' folders (and logs); QVZ_TIMING=1 is
// passed on to the servers.
// The third form runs 4 recall clients alone and then beside 4 clients that
// remember, on one store per build, three rounds alternated between the
// builds, and prints the recalls' figures in both and how much of its
// throughput alone recall keeps. Target: at least a third, with p99 <= 25 ms.
//
// Loopback only; every server it starts is stopped when it ends.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "bench_server.hpp"
#include "realistic_notes.hpp"
#include "scale_store.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_server::connect_loopback;
using bench_server::cpu_seconds;
using bench_server::exchange;
using bench_server::Reply;

namespace {

struct Options {
    std::string old_binary;
    double seconds = 5;
    // When set, each client sends exactly this many requests instead of
    // running for `seconds`: two builds then see the same stream, and the
    // memories they hold after it show whether they merged alike.
    uint64_t requests = 0;
    size_t memories = 10'000;
    std::vector<unsigned> clients{1, 2, 4, 8, 16, 32};
    std::vector<std::string> workloads{"recall", "remember", "mix"};
    // Instead of the client runs: how long the first recalls after a start
    // take, once the server says it has loaded.
    bool first_recall = false;
    // Instead of the client runs: recall clients alone, then beside as many
    // remembering clients, on one store.
    bool beside_writers = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--old" && has_value) {
            o.old_binary = argv[++i];
        } else if (a == "--requests" && has_value) {
            o.requests = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--seconds" && has_value) {
            o.seconds = std::max(0.5, std::atof(argv[++i]));
        } else if (a == "--memories" && has_value) {
            o.memories = std::min<size_t>(std::strtoull(argv[++i], nullptr, 10), 2'000'000);
        } else if (a == "--clients" && has_value) {
            o.clients.clear();
            for (const auto& c : scale_store::split_list(argv[++i]))
                o.clients.push_back(std::clamp(std::atoi(c.c_str()), 1, 256));
        } else if (a == "--first-recall") {
            o.first_recall = true;
        } else if (a == "--beside-writers") {
            o.beside_writers = true;
        } else if (a == "--workloads" && has_value) {
            o.workloads = scale_store::split_list(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// A copy of the generated store for one server: a home, its data folder and
// an empty project folder.
struct Home {
    fs::path root, data, project;
    Home(const fs::path& base, const fs::path& store_file) {
        std::string tmpl = (base / "qvz-scaling-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        data = root / "data";
        project = root / "project";
        fs::create_directories(data);
        fs::create_directories(project);
        fs::copy_file(store_file, data / "memories.json");
    }
    ~Home() {
        if (std::getenv("QVZ_SCALING_KEEP")) return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
};

// One server binary over one home, stopped when this ends.
class Running {
public:
    // `binary` must be what bench_server::server_binary() names.
    explicit Running(const Home& home) {
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const uint16_t port = bench_server::free_port();
            // The timing lines, when asked for, go to the server's log.
            std::vector<std::string> env;
            if (const char* timing = std::getenv("QVZ_TIMING")) env.push_back(std::string("QVZ_TIMING=") + timing);
            pid_ = bench_server::spawn(home.root, home.data, home.project, port, home.root / "server.log", false, env);
            if (pid_ <= 0) return;
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (Clock::now() < deadline) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (auto r = bench_server::one_shot(port, "GET", "/health"); r && r->status == 200) {
                    port_ = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Running() { bench_server::stop(pid_); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

std::string tool_call(uint64_t id, std::string_view tool, json::Value args) {
    return json::to_string(bench_server::tools_call(id, tool, std::move(args)));
}

// What a client sends as its n-th request: the path and the body.
struct Request {
    std::string path;
    std::string body;
    // What it asks, for the figures per kind of a mixed workload.
    std::string_view kind = {};
};
using Workload = std::function<Request(unsigned client, uint64_t n)>;

Workload make_workload(const std::string& name, const std::vector<std::string>& queries, size_t memories,
                       unsigned clients) {
    auto recall = [&queries](unsigned client, uint64_t n) {
        json::Value a = json::Value::object();
        a.set("query", json::Value(queries[(client * 37 + n) % queries.size()]));
        a.set("top_k", json::Value(uint64_t{5}));
        return Request{"/mcp", tool_call(n, "recall", std::move(a)), "recall"};
    };
    // Notes of a seed the store was not generated from: new texts, sharing
    // its vocabulary, so that some merge and most are stored.
    auto remember = [](unsigned client, uint64_t n) {
        json::Value a = json::Value::object();
        a.set("content", json::Value(realistic_notes::note(1000 + client, n)));
        a.set("project", json::Value(fmt::format("proj-{}", (client + n) % 8)));
        return Request{"/mcp", tool_call(n, "remember", std::move(a)), "remember"};
    };
    if (name == "recall") return recall;
    if (name == "remember") return remember;
    if (name == "half")
        return [=](unsigned client, uint64_t n) { return n % 2 == 0 ? remember(client, n / 2) : recall(client, n); };
    // Client c corrects and then forgets the stored memories c,
    // c + clients, ...: no two clients touch one id.
    return [=, &queries](unsigned client, uint64_t n) {
        auto stored_id = [&] {
            return fmt::format("mem-{:07}", (client + clients * (n / 7)) % std::max<size_t>(memories, 1));
        };
        json::Value a = json::Value::object();
        switch (n % 7) {
        case 0: return remember(client, n);
        case 1: return recall(client, n);
        case 2:
            a.set("query", json::Value(queries[(client * 11 + n) % queries.size()]));
            a.set("top_k", json::Value(uint64_t{5}));
            return Request{"/v1/memories/enrich", json::to_string(a), "enrich"};
        case 3:
            a.set("limit", json::Value(uint64_t{20}));
            return Request{"/mcp", tool_call(n, "list_memories", std::move(a)), "list"};
        case 4:
            a.set("memory_id", json::Value(stored_id()));
            a.set("content", json::Value(realistic_notes::variant(realistic_notes::note(1, n), n)));
            return Request{"/mcp", tool_call(n, "correct_memory", std::move(a)), "correct"};
        case 5:
            a.set("memory_id", json::Value(stored_id()));
            return Request{"/mcp", tool_call(n, "forget", std::move(a)), "forget"};
        default: return Request{"/mcp", tool_call(n, "archive", std::move(a)), "archive"};
        }
    };
}

struct Figures {
    double ops = 0, p50 = 0, p99 = 0, cores = 0;
    uint64_t errors = 0;
    std::string first_error;
    // Per kind of request, in the order first seen: its name, answered
    // count, p50 and p99 in ms, and errors.
    struct Kind {
        std::string_view name;
        size_t count = 0;
        double p50 = 0, p99 = 0;
        uint64_t errors = 0;
    };
    std::vector<Kind> kinds;
};

// Groups of clients side by side against `server` for `seconds` (or
// `requests` requests per client when not 0): group g has
// `groups[g].first` clients sending `groups[g].second`'s requests.
// Figures per group.
std::vector<Figures> drive_groups(const Running& server, const std::vector<std::pair<unsigned, Workload>>& groups,
                                  double seconds, uint64_t requests = 0) {
    struct PerClient {
        size_t group = 0;
        unsigned index = 0;
        std::vector<double> ms;
        std::vector<std::string_view> kinds;  // of each answered request, beside `ms`
        std::vector<std::string_view> failed;
        uint64_t errors = 0;
        std::string first_error;
    };
    std::vector<PerClient> per;
    for (size_t g = 0; g < groups.size(); ++g)
        for (unsigned c = 0; c < groups[g].first; ++c) per.push_back(PerClient{g, c, {}, {}, {}, 0, {}});
    const unsigned clients = static_cast<unsigned>(per.size());
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point until;
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            PerClient& mine = per[c];
            const Workload& work = groups[mine.group].second;
            int fd = connect_loopback(server.port());
            std::string buf;
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (uint64_t n = 0; requests > 0 ? n < requests : Clock::now() < until; ++n) {
                if (fd < 0 && (fd = connect_loopback(server.port())) < 0) {
                    ++mine.errors;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                const Request r = work(mine.index, n);
                const auto t0 = Clock::now();
                auto reply = exchange(fd, bench_server::post_to(server.port(), r.path, r.body, false), buf);
                const auto t1 = Clock::now();
                // An error answer counts as an error, not as an operation.
                const bool good = reply && reply->status == 200 && reply->body.find("\"error\"") == std::string::npos &&
                                  reply->body.find("\"isError\":true") == std::string::npos;
                if (good) {
                    mine.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    mine.kinds.push_back(r.kind);
                } else {
                    ++mine.errors;
                    mine.failed.push_back(r.kind);
                    if (mine.first_error.empty())
                        mine.first_error = reply ? fmt::format("{} {}: {}", reply->status, r.path, reply->body.substr(0, 160))
                                                 : "no answer";
                }
                if (!reply || !reply->keep_alive) {
                    ::close(fd);
                    fd = -1;
                    buf.clear();
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    while (ready.load() < clients) std::this_thread::yield();
    const double cpu0 = cpu_seconds(server.pid());
    const auto t0 = Clock::now();
    until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_seconds(server.pid());
    std::vector<Figures> out(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        Figures& f = out[g];
        std::vector<double> all;
        for (auto& p : per) {
            if (p.group != g) continue;
            all.insert(all.end(), p.ms.begin(), p.ms.end());
            f.errors += p.errors;
            if (f.first_error.empty()) f.first_error = p.first_error;
        }
        f.ops = static_cast<double>(all.size()) / wall;
        f.p50 = scale_store::percentile(all, 0.50);
        f.p99 = scale_store::percentile(all, 0.99);
        f.cores = (cpu1 - cpu0) / wall;
        auto kind_of = [&f](std::string_view name) -> Figures::Kind& {
            for (auto& k : f.kinds)
                if (k.name == name) return k;
            return f.kinds.emplace_back(Figures::Kind{name});
        };
        std::vector<std::pair<std::string_view, std::vector<double>>> times;
        for (auto& p : per) {
            if (p.group != g) continue;
            for (size_t i = 0; i < p.ms.size(); ++i) {
                auto it = std::find_if(times.begin(), times.end(), [&](auto& t) { return t.first == p.kinds[i]; });
                if (it == times.end()) it = times.insert(times.end(), {p.kinds[i], {}});
                it->second.push_back(p.ms[i]);
            }
            for (std::string_view k : p.failed) ++kind_of(k).errors;
        }
        for (auto& [name, ms] : times) {
            Figures::Kind& k = kind_of(name);
            k.count = ms.size();
            k.p50 = scale_store::percentile(ms, 0.50);
            k.p99 = scale_store::percentile(ms, 0.99);
        }
    }
    return out;
}

// `clients` clients against the server on `port` for `seconds`.
Figures drive(const Running& server, unsigned clients, const Workload& work, double seconds,
              uint64_t requests = 0) {
    return drive_groups(server, {{clients, work}}, seconds, requests).front();
}

std::string load_now() {
    double l[3] = {0, 0, 0};
    if (::getloadavg(l, 3) != 3) return "?";
    return fmt::format("{:.1f}", l[0]);
}

std::string describe(const Figures& f) {
    std::string s = fmt::format("{:>8.0f} ops/s  p50 {:>7.2f} ms  p99 {:>8.2f} ms  {:>4.2f} cores  {:>6.3f} ms CPU/op",
                                f.ops, f.p50, f.p99, f.cores, f.ops > 0 ? f.cores * 1000.0 / f.ops : 0.0);
    if (f.errors > 0) s += fmt::format("  errors {}", f.errors);
    return s;
}

// The memory total of the server's /health, or -1.
int64_t memory_count(uint16_t port) {
    auto r = bench_server::one_shot(port, "GET", "/health");
    if (!r || r->status != 200) return -1;
    auto v = json::parse(r->body);
    if (!v || !v->is_object()) return -1;
    const json::Value* memory = v->find("memory");
    const json::Value* n = memory ? memory->find("total") : nullptr;
    const std::optional<uint64_t> total = n ? n->as_u64() : std::nullopt;
    return total ? static_cast<int64_t>(*total) : -1;
}

bool loaded(uint16_t port) {
    auto r = bench_server::one_shot(port, "GET", "/health");
    if (!r || r->status != 200) return false;
    auto v = json::parse(r->body);
    if (!v || !v->is_object()) return false;
    const json::Value* status = v->find("status");
    return !(status && status->is_string() && status->get_string() == "loading");
}

// What a start cost and held: the server's CPU seconds until it had
// loaded and settled, its resident memory then and at its peak so far,
// and its resident memory after the recalls.
struct StartCost {
    double load_cpu_s = 0;
    uint64_t rss_loaded = 0, peak_loaded = 0, rss_after = 0;
};

// The first three recalls of a fresh start and the first one's query
// again, in ms; fewer when it failed.
std::vector<double> first_recalls(const fs::path& store_file, const std::vector<std::string>& queries,
                                  StartCost& cost) {
    Home home(bench_server::bench_dir(), store_file);
    Running server(home);
    if (server.port() == 0) return {};
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (!loaded(server.port()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What a loaded server does right after the load (its trim) is not the
    // recall's: a moment for it to settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cost.load_cpu_s = cpu_seconds(server.pid());
    std::tie(cost.rss_loaded, cost.peak_loaded) = bench_server::resident_and_peak(server.pid());
    int fd = connect_loopback(server.port());
    std::string buf;
    std::vector<double> ms;
    // The fourth asks the first query again: what that query costs once
    // nothing is left to build, beside what it cost first.
    for (uint64_t n = 0; n < 4; ++n) {
        json::Value a = json::Value::object();
        a.set("query", json::Value(queries[n % 3 * 17 % queries.size()]));
        a.set("top_k", json::Value(uint64_t{5}));
        const auto t0 = Clock::now();
        auto reply = exchange(fd, bench_server::post_to(server.port(), "/mcp", tool_call(n, "recall", std::move(a)), false),
                              buf, 600'000);
        if (!reply || reply->status != 200) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::close(fd);
    cost.rss_after = bench_server::resident_and_peak(server.pid()).first;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const auto opts = parse(argc, argv);
    if (!opts) {
        std::fprintf(stderr,
                     "usage: client_scaling_bench [--old <binary>] [--seconds S | --requests N] [--memories N] "
                     "[--clients 1,2,4,...] [--workloads recall,remember,mix]\n");
        return 2;
    }
    struct Build {
        std::string label, binary;
    };
    std::vector<Build> builds{{"new", bench_server::server_binary()}};
    if (!opts->old_binary.empty()) builds.push_back({"old", opts->old_binary});
    for (const auto& b : builds)
        if (::access(b.binary.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "no server binary at %s\n", b.binary.c_str());
            return 2;
        }

    // One generated store, copied for every server.
    std::string tmpl = (bench_server::bench_dir() / "qvz-scaling-store-XXXXXX").string();
    const fs::path store_dir = ::mkdtemp(tmpl.data());
    scale_store::write_store(store_dir, opts->memories);
    const fs::path store_file = store_dir / "memories.json";
    const std::vector<std::string> queries = scale_store::queries();
    // A fresh copy of the store and a server on it for every build; false
    // (having said which) when one of them did not start.
    auto start_servers = [&](std::vector<std::unique_ptr<Home>>& homes, std::vector<std::unique_ptr<Running>>& servers) {
        bool up = true;
        for (const auto& b : builds) {
            homes.push_back(std::make_unique<Home>(bench_server::bench_dir(), store_file));
            ::setenv("QVZ_SERVER_BIN", b.binary.c_str(), 1);
            servers.push_back(std::make_unique<Running>(*homes.back()));
            if (servers.back()->port() == 0) {
                fmt::print(stderr, "{} did not start; see {}\n", b.label, (homes.back()->root / "server.log").string());
                up = false;
            }
        }
        return up;
    };
    fmt::print("client scaling: {} realistic memories under {}, {} s per run, real server over HTTP (MCP)\n",
               opts->memories, bench_server::bench_dir().string(), opts->seconds);
    for (const auto& b : builds) fmt::print("  {}: {}\n", b.label, b.binary);

    int status = 0;
    size_t run = 0;
    if (opts->first_recall) {
        for (int round = 0; round < 3; ++round)
            for (size_t k = 0; k < builds.size(); ++k) {
                const size_t b = (k + static_cast<size_t>(round)) % builds.size();
                ::setenv("QVZ_SERVER_BIN", builds[b].binary.c_str(), 1);
                StartCost cost;
                const auto ms = first_recalls(store_file, queries, cost);
                if (ms.size() != 4) {
                    fmt::print("  {:<3} round {}: the server did not answer\n", builds[b].label, round);
                    status = 1;
                    continue;
                }
                fmt::print("  {:<3} round {}: first recall {:.1f} ms, then {:.1f} ms, {:.1f} ms; the first query again "
                           "{:.1f} ms  (load {})\n",
                           builds[b].label, round, ms[0], ms[1], ms[2], ms[3], load_now());
                fmt::print("      start: {:.1f} s of server CPU until loaded; resident {:.0f} MB loaded (peak {:.0f} MB), "
                           "{:.0f} MB after the recalls\n",
                           cost.load_cpu_s, static_cast<double>(cost.rss_loaded) / 1e6,
                           static_cast<double>(cost.peak_loaded) / 1e6, static_cast<double>(cost.rss_after) / 1e6);
                std::fflush(stdout);
            }
        std::error_code ec;
        fs::remove_all(store_dir, ec);
        return status;
    }
    if (opts->beside_writers) {
        constexpr unsigned kReaders = 4, kWriters = 4;
        std::vector<std::unique_ptr<Home>> homes;
        std::vector<std::unique_ptr<Running>> servers;
        if (!start_servers(homes, servers)) {
            std::error_code ec;
            fs::remove_all(store_dir, ec);
            return 1;
        }
        const Workload recall = make_workload("recall", queries, opts->memories, kReaders);
        const Workload remember = make_workload("remember", queries, opts->memories, kWriters);
        for (auto& s : servers) (void)drive(*s, 1, recall, 1.0);
        fmt::print("\n{} recall clients alone, then beside {} remembering clients:\n", kReaders, kWriters);
        for (int round = 0; round < 3; ++round)
            for (size_t k = 0; k < builds.size(); ++k) {
                const size_t b = (k + static_cast<size_t>(round)) % builds.size();
                const Figures alone = drive(*servers[b], kReaders, recall, opts->seconds);
                const auto load_alone = load_now();
                const auto beside = drive_groups(*servers[b], {{kReaders, recall}, {kWriters, remember}}, opts->seconds);
                const double kept = alone.ops > 0 ? beside[0].ops / alone.ops : 0.0;
                const bool meets = kept >= 1.0 / 3.0 && beside[0].p99 <= 25.0 && beside[0].errors == 0;
                fmt::print("  {:<3} round {}\n      recall alone           {}  (load {})\n"
                           "      recall beside writers  {}  (load {})\n      remember beside        {}\n"
                           "      recall keeps {:.0f}% of its throughput alone: {}\n",
                           builds[b].label, round, describe(alone), load_alone, describe(beside[0]), load_now(),
                           describe(beside[1]), kept * 100.0, meets ? "meets the target" : "misses the target");
                for (const Figures* f : {&alone, &beside[0], &beside[1]})
                    if (!f->first_error.empty()) fmt::print("      first error: {}\n", f->first_error);
                std::fflush(stdout);
            }
        std::error_code ec;
        fs::remove_all(store_dir, ec);
        return status;
    }
    for (const std::string& workload : opts->workloads) {
        if (workload != "recall" && workload != "remember" && workload != "half" && workload != "mix") {
            fmt::print(stderr, "unknown workload {}\n", workload);
            status = 2;
            continue;
        }
        // A fresh copy and a fresh server per build and workload; both
        // stay up through the workload's client counts.
        std::vector<std::unique_ptr<Home>> homes;
        std::vector<std::unique_ptr<Running>> servers;
        if (!start_servers(homes, servers)) {
            status = 1;
            continue;
        }
        // One recall each before measuring: the first after a start may
        // build what later ones reuse.
        for (auto& s : servers) {
            int fd = connect_loopback(s->port());
            std::string buf;
            const Request warm = make_workload("recall", queries, opts->memories, 1)(0, 0);
            (void)exchange(fd, bench_server::post_to(s->port(), warm.path, warm.body, true), buf, 120'000);
            ::close(fd);
        }
        fmt::print("\n{}:\n", workload);
        for (unsigned clients : opts->clients) {
            const Workload work = make_workload(workload, queries, opts->memories, clients);
            std::vector<Figures> got(builds.size());
            // Alternate which build goes first.
            for (size_t k = 0; k < builds.size(); ++k) {
                const size_t b = (k + run) % builds.size();
                got[b] = drive(*servers[b], clients, work, opts->seconds, opts->requests);
            }
            ++run;
            for (size_t b = 0; b < builds.size(); ++b) {
                fmt::print("  {:>2} clients  {:<3} {}  (load {})\n", clients, builds[b].label, describe(got[b]),
                           load_now());
                if (!got[b].first_error.empty()) fmt::print("      first error: {}\n", got[b].first_error);
                if (got[b].kinds.size() > 1)
                    for (const auto& k : got[b].kinds)
                        fmt::print("      {:<9} {:>7} answered  p50 {:>7.2f} ms  p99 {:>8.2f} ms{}\n", k.name, k.count,
                                   k.p50, k.p99, k.errors ? fmt::format("  errors {}", k.errors) : std::string());
            }
            std::fflush(stdout);
        }
        if (workload != "recall")
            for (size_t b = 0; b < builds.size(); ++b)
                fmt::print("  {:<3} holds {} memories after the runs\n", builds[b].label,
                           memory_count(servers[b]->port()));
    }
    std::error_code ec;
    fs::remove_all(store_dir, ec);
    return status;
}
