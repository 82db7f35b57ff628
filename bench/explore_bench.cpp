// Association exploration (`POST /v1/associations/explore`, depth 4 and
// width 3 as the route's defaults) on stores of realistic notes, through
// the real server and in process.
//
// For each size (10k and 100k by default) a data folder is written
// directly (the notes of the scale benchmark), the server is started on a
// loopback port and one keep-alive client sends the explore requests of
// two rounds over the same queries: the first round meets each query once
// (what a user sees), the second asks them again. Then the server is
// stopped and the same walks run in process on the same folder (no HTTP,
// no JSON): the first round again, timed around `explore_body`.
// Every figure is printed with the load average taken right after it.
//
// Settings (environment): QVZ_EXPLORE_SIZES (10000,100000), QVZ_EXPLORE_COUNT
// (queries per round, 50), QVZ_BENCH_DIR (where the folder goes; /dev/shm
// for tmpfs), QVZ_SERVER_BIN, QVZ_EXPLORE_KEEP (present: the folder stays),
// QVZ_EXPLORE_PAUSE_MS (a pause before the rounds, to attach a profiler to
// the printed pid), QVZ_EXPLORE_DUMP (a file that receives every answer's
// body, one a line, so that two builds' answers can be compared),
// QVZ_EXPLORE_SERVER_ENV (NAME=value pairs, comma-separated, for the server),
// QVZ_EXPLORE_LOCAL_ROUNDS (rounds in process, 1; under a noisy load the
// best of several later rounds compares two builds more steadily),
// QVZ_EXPLORE_FRESH (a count: the first round in process again on that many
// copies of the folder as written, each opened anew, each query's fastest
// time kept: a first round compared under a noisy load),
// QVZ_EXPLORE_NO_SERVER (present: no server rounds).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "bench_server.hpp"
#include "graph/association_explore.hpp"
#include "graph/graph_files.hpp"
#include "graph/graph_service.hpp"
#include "realistic_notes.hpp"
#include "scale_store.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using scale_store::ms_between;
using scale_store::percentile;

std::string load_average() {
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    return fmt::format("load {:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// The scale benchmark's queries, every third one as it sends them to
// explore.
std::vector<std::string> explore_queries(size_t count) {
    const std::vector<std::string> q = scale_store::queries();
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(q[(i * 3) % q.size()]);
    return out;
}

void report(const char* what, size_t n, const std::vector<double>& ms) {
    std::printf("| %zu | %s | %.1f | %.1f | %.1f | %s |\n", n, what, percentile(ms, 0.5), percentile(ms, 0.99),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), load_average().c_str());
    std::fflush(stdout);
}

void measure(size_t n, size_t count) {
    char tmpl_buf[512];
    std::snprintf(tmpl_buf, sizeof tmpl_buf, "%s", (bench_server::bench_dir() / "qvz-explore-XXXXXX").c_str());
    const fs::path root = ::mkdtemp(tmpl_buf);
    const fs::path data = root / "data", project = root / "project";
    fs::create_directories(data);
    fs::create_directories(project);
    scale_store::write_store(data, n);
    const auto queries = explore_queries(count);
    const uint64_t fresh = env::u64_setting("QVZ_EXPLORE_FRESH", 0, 0, 100);
    // The folder before any walk wrote to it, for the fresh first rounds.
    const fs::path pristine = root / "pristine";
    if (fresh > 0) fs::copy(data, pristine, fs::copy_options::recursive);
    const bool with_server = !env::is_present("QVZ_EXPLORE_NO_SERVER");
    auto body_of = [](const std::string& q) {
        json::Value body = json::Value::object();
        body.set("query", q);
        return json::to_string(body);
    };

    const uint16_t port = bench_server::free_port();
    std::vector<std::string> server_env;
    if (auto given = env::get("QVZ_EXPLORE_SERVER_ENV"))
        for (size_t at = 0; at < given->size();) {
            const size_t comma = std::min(given->find(',', at), given->size());
            server_env.push_back(given->substr(at, comma - at));
            at = comma + 1;
        }
    const pid_t pid =
        with_server ? bench_server::spawn(root, data, project, port, root / "server.log", false, server_env) : -1;
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    bool up = false;
    while (with_server && !up && Clock::now() < deadline) {
        if (auto r = bench_server::one_shot(port, "GET", "/health"); r && r->status == 200) {
            auto v = json::parse(r->body);
            const json::Value* status = v && v->is_object() ? v->find("status") : nullptr;
            up = !(status && status->is_string() && status->get_string() == "loading");
        }
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (with_server) std::fprintf(stderr, "[explore] %zu memories, server pid %d on port %u\n", n, pid, port);
    if (const uint64_t pause = env::u64_setting("QVZ_EXPLORE_PAUSE_MS", 0, 0, 600'000); pause > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    size_t errors = 0;
    std::ofstream dump;
    if (auto path = env::get("QVZ_EXPLORE_DUMP"); path && !path->empty())
        dump.open(*path + "." + std::to_string(n), std::ios::binary);
    int fd = with_server ? bench_server::connect_loopback(port) : -1;
    std::string buf;
    for (int round = 0; round < 2 && fd >= 0; ++round) {
        std::vector<double> ms;
        for (const std::string& q : queries) {
            const auto t0 = Clock::now();
            auto reply = bench_server::exchange(fd, bench_server::post_to(port, "/v1/associations/explore", body_of(q), false), buf);
            ms.push_back(ms_between(t0, Clock::now()));
            if (!reply || reply->status != 200) ++errors;
            if (!reply) break;
            if (dump.is_open()) dump << reply->body << '\n';
        }
        report(round == 0 ? "real server, first round" : "real server, second round", n, ms);
    }
    if (fd >= 0) ::close(fd);
    if (with_server) bench_server::stop(pid);

    if (fresh > 0) {
        std::vector<double> best(queries.size(), std::numeric_limits<double>::infinity());
        const fs::path copy = root / "fresh";
        for (uint64_t f = 0; f < fresh; ++f) {
            std::error_code ec;
            fs::remove_all(copy, ec);
            fs::copy(pristine, copy, fs::copy_options::recursive);
            auto persistence = persistence_json::open(copy);
            if (!persistence) break;
            auto store = memory_store::open(std::move(*persistence));
            graph_service::install_graph(*store, copy.string(),
                                         graph_store::load_graph_edges(copy.string(), [](std::string_view) {}));
            for (size_t i = 0; i < queries.size(); ++i) {
                const auto t0 = Clock::now();
                (void)association_explore::explore_body(*store, queries[i], std::nullopt, 4, 3, nullptr, std::nullopt,
                                                        std::nullopt);
                best[i] = std::min(best[i], ms_between(t0, Clock::now()));
            }
        }
        report("in process, best first round of fresh copies", n, best);
    }

    {
        auto persistence = persistence_json::open(data);
        if (persistence) {
            auto store = memory_store::open(std::move(*persistence));
            // The edges the server's walks stored, as its start-up installs them.
            graph_service::install_graph(*store, data.string(),
                                         graph_store::load_graph_edges(data.string(), [](std::string_view) {}));
            const uint64_t rounds = env::u64_setting("QVZ_EXPLORE_LOCAL_ROUNDS", 1, 1, 100);
            // Each query's fastest time over the rounds after the first: a
            // walk preempted by a neighbour's work in one round is not in it.
            std::vector<double> best(queries.size(), std::numeric_limits<double>::infinity());
            for (uint64_t round = 0; round < rounds; ++round) {
                std::vector<double> ms;
                for (size_t i = 0; i < queries.size(); ++i) {
                    const auto t0 = Clock::now();
                    (void)association_explore::explore_body(*store, queries[i], std::nullopt, 4, 3, nullptr,
                                                            std::nullopt, std::nullopt);
                    ms.push_back(ms_between(t0, Clock::now()));
                    if (round > 0) best[i] = std::min(best[i], ms.back());
                }
                const std::string what = round == 0 ? std::string("in process, first round")
                                                    : fmt::format("in process, round {}", round + 1);
                report(what.c_str(), n, ms);
            }
            if (rounds > 1) report("in process, best of later rounds", n, best);
        }
    }
    if (errors > 0) std::fprintf(stderr, "[explore] %zu: %zu failed requests\n", n, errors);
    std::error_code ec;
    if (env::is_present("QVZ_EXPLORE_KEEP"))
        std::fprintf(stderr, "[explore] kept %s\n", root.c_str());
    else
        fs::remove_all(root, ec);
}

}  // namespace

int main() {
    std::vector<size_t> sizes;
    const std::string listed = env::get("QVZ_EXPLORE_SIZES").value_or("10000,100000");
    for (size_t at = 0; at < listed.size();) {
        const size_t comma = std::min(listed.find(',', at), listed.size());
        if (const uint64_t v = std::strtoull(listed.substr(at, comma - at).c_str(), nullptr, 10); v > 0) sizes.push_back(v);
        at = comma + 1;
    }
    const size_t count = env::u64_setting("QVZ_EXPLORE_COUNT", 50, 1, 10'000);
    std::printf("folder: %s\n\n| memories | explore | p50 ms | p99 ms | max ms | load after |\n|---|---|---|---|---|---|\n",
                bench_server::bench_dir().c_str());
    for (size_t n : sizes) measure(n, count);
    return 0;
}
