// How the real server's everyday calls grow with the store: for each size
// (10k and 100k by default; 1M through QVZ_SCALE_SIZES=10000,100000,1000000)
// a data folder of realistic notes is written directly (memories.json, no
// remember calls, so a million takes minutes), the server is started on a
// loopback port, and one keep-alive client measures, in this order:
//   start-up to a /health that reports the whole total and no longer says
//   "loading" (with what /health said meanwhile, and the resident memory
//   then); /health; the first
//   remember after start; MCP recall (top_k 5, 200 queries);
//   POST /v1/memories/enrich; POST /v1/associations/explore (50 queries);
//   `recent` 20 (GET /v1/memories/recent) and
//   `list` 20 (POST /v1/memories/list); remember of new notes (one in four a
//   near-copy of a stored note, so merges happen too); resident memory
//   against the size of the data files after that use, at once and again
//   after the server's trim (at the first quiet moment 10 s or more after
//   the previous one) has handed freed blocks back. The resident size after each phase goes to stderr.
// One line per size, then the table.
//
// Settings (environment): QVZ_SCALE_SIZES, QVZ_SCALE_REMEMBERS (200),
// QVZ_BENCH_DIR (where the data folder goes; /dev/shm for tmpfs),
// QVZ_SERVER_BIN (default: quillstack-server beside the bench folder),
// QVZ_SCALE_SERVER_ENV (NAME=value pairs, comma-separated, for the server),
// QVZ_SCALE_KEEP (present: the folder with the server's log is kept),
// QVZ_SCALE_REUSE (a folder kept by QVZ_SCALE_KEEP: its store is served
// as it is and the folder is left in place; one size only),
// QVZ_SCALE_STARTUP_ONLY (present: only the start-up figures),
// QVZ_SCALE_LINGER_FILE (a path: after use the server's pid is written
// there and the server is left running until the file is removed, for
// looking into its heap with a debugger),
// QVZ_SCALE_QUERIES (recalls, at most 200; enrich and explore take at most
// as many).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "bench_server.hpp"
#include "realistic_notes.hpp"
#include "scale_store.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_server::Reply;

namespace {

using scale_store::ms_between;
using scale_store::percentile;
using scale_store::data_bytes;

std::string get(uint16_t port, std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The total /health reports (-1 when it reports none) and whether it says
// the store is still loading.
struct HealthSeen {
    int64_t total = -1;
    bool loading = false;
};
HealthSeen health_seen(const Reply& r) {
    HealthSeen seen;
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) return seen;
    const json::Value* status = v->find("status");
    seen.loading = status && status->is_string() && status->get_string() == "loading";
    const json::Value* memory = v->find("memory");
    const json::Value* total = memory ? memory->find("total") : nullptr;
    auto value = total ? total->as_u64() : std::nullopt;
    if (value) seen.total = static_cast<int64_t>(*value);
    return seen;
}

using bench_server::resident_and_peak;

// Resident memory after one phase of the run, for finding what holds it.
void phase_rss(pid_t pid, const char* phase) {
    std::fprintf(stderr, "[scale] rss after %s: %.0f MB\n", phase, static_cast<double>(resident_and_peak(pid).first) / 1e6);
}

struct Row {
    size_t n = 0;
    double startup_ms = 0, first_answer_ms = 0, health_p50 = 0, first_write_ms = 0;
    // /health answers that said "loading", and those that gave a total
    // other than the store's (0 among them).
    size_t loading_answers = 0, wrong_totals = 0;
    uint64_t start_rss = 0, start_peak = 0;
    double recall_p50 = 0, recall_p99 = 0, enrich_p50 = 0, explore_p50 = 0, explore_p99 = 0, recent_p50 = 0, list_p50 = 0;
    double remember_p50 = 0, remember_p99 = 0, remember_max = 0;
    double rss_ratio = 0;
    uint64_t rss = 0, rss_trimmed = 0, data = 0;
    size_t errors = 0;
};

// Runs `count` exchanges of the requests `make(i)` on one connection; the
// latencies in ms. A reply `good` rejects counts as an error.
template <class Make, class Good>
std::vector<double> timed(uint16_t port, size_t count, Make make, Good good, size_t& errors) {
    std::vector<double> out;
    int fd = bench_server::connect_loopback(port);
    std::string buf;
    for (size_t i = 0; i < count && fd >= 0; ++i) {
        const std::string request = make(i);
        const auto t0 = Clock::now();
        auto reply = bench_server::exchange(fd, request, buf);
        out.push_back(ms_between(t0, Clock::now()));
        if (!reply) {
            ++errors;
            break;
        }
        if (!good(*reply)) {
            if (errors++ == 0) std::fprintf(stderr, "unexpected answer: %s\n", reply->body.substr(0, 300).c_str());
        }
    }
    if (fd >= 0) ::close(fd);
    return out;
}

// A folder this run made: kept when asked, else removed.
void finish_folder(const fs::path& root) {
    std::error_code ec;
    if (env::is_present("QVZ_SCALE_KEEP"))
        std::fprintf(stderr, "[scale] kept %s\n", root.c_str());
    else
        fs::remove_all(root, ec);
}

Row measure(size_t n) {
    Row row;
    row.n = n;
    const auto reused = env::get("QVZ_SCALE_REUSE");
    const bool reuse = reused && !reused->empty();
    char tmpl_buf[512];
    const std::string tmpl = (bench_server::bench_dir() / "qvz-scale-XXXXXX").string();
    std::snprintf(tmpl_buf, sizeof tmpl_buf, "%s", tmpl.c_str());
    const fs::path root = reuse ? fs::path(*reused) : fs::path(::mkdtemp(tmpl_buf));
    const fs::path data = root / "data", project = root / "project";
    fs::create_directories(data);
    fs::create_directories(project);
    if (!reuse || !fs::exists(data / "memories.json")) {
        const auto built = Clock::now();
        scale_store::write_store(data, n);
        std::fprintf(stderr, "[scale] %zu memories written in %.1f s (%.0f MB)\n", n,
                     ms_between(built, Clock::now()) / 1000, static_cast<double>(data_bytes(data)) / 1e6);
    }

    const uint16_t port = bench_server::free_port();
    const auto spawned = Clock::now();
    std::vector<std::string> server_env;
    if (auto given = env::get("QVZ_SCALE_SERVER_ENV"))
        for (size_t at = 0; at < given->size();) {
            const size_t comma = std::min(given->find(',', at), given->size());
            server_env.push_back(given->substr(at, comma - at));
            at = comma + 1;
        }
    const pid_t pid = bench_server::spawn(root, data, project, port, root / "server.log", false, server_env);
    const auto deadline = spawned + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
        if (auto r = bench_server::one_shot(port, "GET", "/health"); r && r->status == 200) {
            if (row.first_answer_ms == 0) row.first_answer_ms = ms_between(spawned, Clock::now());
            const HealthSeen seen = health_seen(*r);
            row.loading_answers += seen.loading;
            // A reused store holds what it holds: its loaded total is the size.
            if (reuse && !seen.loading && seen.total > 0) n = row.n = static_cast<size_t>(seen.total);
            if (seen.total != static_cast<int64_t>(n)) ++row.wrong_totals;
            if (!seen.loading && seen.total == static_cast<int64_t>(n)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    row.startup_ms = ms_between(spawned, Clock::now());
    std::tie(row.start_rss, row.start_peak) = resident_and_peak(pid);
    row.data = data_bytes(data);
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::fprintf(stderr,
                 "[scale] %zu: first /health answer %.0f ms, loaded (whole total, not loading) %.0f ms; %zu answers "
                 "said loading, %zu gave another total; rss %.0f MB (peak %.0f MB) / data %.0f MB; load average "
                 "%.2f %.2f %.2f\n",
                 n, row.first_answer_ms, row.startup_ms, row.loading_answers, row.wrong_totals,
                 static_cast<double>(row.start_rss) / 1e6, static_cast<double>(row.start_peak) / 1e6,
                 static_cast<double>(row.data) / 1e6, load[0], load[1], load[2]);

    auto ok200 = [](const Reply& r) { return r.status == 200; };
    auto health = timed(port, 200, [&](size_t) { return get(port, "/health"); }, ok200, row.errors);
    row.health_p50 = percentile(health, 0.5);
    if (env::is_present("QVZ_SCALE_STARTUP_ONLY")) {
        bench_server::stop(pid);
        if (!reuse) finish_folder(root);
        return row;
    }

    const std::vector<std::string> queries = scale_store::queries();
    auto remember = [&](size_t i) {
        json::Value args = json::Value::object();
        // One in four a near-copy of a stored note (merged), the rest new.
        const std::string text = i % 4 == 3 ? realistic_notes::variant(realistic_notes::note(1, (i * 7919) % n), i)
                                            : realistic_notes::note(2, i);
        args.set("content", json::Value(text));
        args.set("project", json::Value(fmt::format("proj-{}", ((i * 7919) % n) % 8)));
        const json::Value call = bench_server::tools_call(i + 1, "remember", std::move(args));
        return bench_server::post(port, json::to_string(call), false);
    };
    auto remembered = [](const Reply& r) { return r.status == 200 && r.body.find("\"result\"") != std::string::npos; };
    auto first = timed(port, 1, remember, remembered, row.errors);
    row.first_write_ms = first.empty() ? 0 : first[0];

    // Fewer where a run under load would not finish in time (1M).
    const size_t asked = env::u64_setting("QVZ_SCALE_QUERIES", queries.size(), 1, queries.size());
    auto recall = timed(
        port, asked,
        [&](size_t i) {
            json::Value args = json::Value::object();
            args.set("query", json::Value(queries[i]));
            args.set("top_k", json::Value(uint64_t{5}));
            const json::Value call = bench_server::tools_call(i + 1, "recall", std::move(args));
            return bench_server::post(port, json::to_string(call), false);
        },
        [](const Reply& r) { return r.status == 200 && r.body.find("\"result\"") != std::string::npos; }, row.errors);
    phase_rss(pid, "recall");
    row.recall_p50 = percentile(recall, 0.5);
    row.recall_p99 = percentile(recall, 0.99);

    auto enrich = timed(
        port, std::min<size_t>(100, asked),
        [&](size_t i) {
            json::Value body = json::Value::object();
            body.set("query", queries[i]);
            body.set("top_k", uint64_t{10});
            return bench_server::post_to(port, "/v1/memories/enrich", json::to_string(body), false);
        },
        ok200, row.errors);
    phase_rss(pid, "enrich");
    row.enrich_p50 = percentile(enrich, 0.5);

    auto explore = timed(
        port, std::min<size_t>(50, asked),
        [&](size_t i) {
            json::Value body = json::Value::object();
            body.set("query", queries[(i * 3) % queries.size()]);
            return bench_server::post_to(port, "/v1/associations/explore", json::to_string(body), false);
        },
        ok200, row.errors);
    phase_rss(pid, "explore");
    row.explore_p50 = percentile(explore, 0.5);
    row.explore_p99 = percentile(explore, 0.99);

    auto recent = timed(port, 100, [&](size_t) { return get(port, "/v1/memories/recent?limit=20"); }, ok200, row.errors);
    row.recent_p50 = percentile(recent, 0.5);
    auto list = timed(
        port, 100, [&](size_t) { return bench_server::post_to(port, "/v1/memories/list", R"({"limit":20})", false); },
        ok200, row.errors);
    phase_rss(pid, "recent and list");
    row.list_p50 = percentile(list, 0.5);

    const size_t remembers = env::u64_setting("QVZ_SCALE_REMEMBERS", 200, 1, 100000);
    auto writes = timed(port, remembers, [&](size_t i) { return remember(i + 1); }, remembered, row.errors);
    phase_rss(pid, "remember");
    row.remember_p50 = percentile(writes, 0.5);
    row.remember_p99 = percentile(writes, 0.99);
    row.remember_max = writes.empty() ? 0 : *std::max_element(writes.begin(), writes.end());

    row.rss = resident_and_peak(pid).first;
    row.data = data_bytes(data);
    row.rss_ratio = row.data ? static_cast<double>(row.rss) / static_cast<double>(row.data) : 0;
    // The trim waits for 1.5 s without requests and 10 s since the previous
    // one, which a busy server may have run just before the end.
    std::this_thread::sleep_for(std::chrono::seconds(13));
    row.rss_trimmed = resident_and_peak(pid).first;
    if (const auto linger = env::get("QVZ_SCALE_LINGER_FILE"); linger && !linger->empty()) {
        { std::ofstream(*linger) << pid << "\n"; }
        std::fprintf(stderr, "[scale] server %d lingers until %s is removed\n", pid, linger->c_str());
        while (fs::exists(*linger)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bench_server::stop(pid);
    if (!reuse) finish_folder(root);
    std::fprintf(stderr,
                 "[scale] %zu: start %.0f ms, health %.2f ms, first write %.1f ms, recall %.1f (%.1f) ms, enrich %.1f ms, "
                 "explore %.1f (%.1f) ms, recent %.2f ms, list %.2f ms, remember %.2f (%.2f, max %.1f) ms, rss %.0f MB (%.0f MB after a trim) / data %.0f MB, "
                 "%zu errors\n",
                 n, row.startup_ms, row.health_p50, row.first_write_ms, row.recall_p50, row.recall_p99, row.enrich_p50,
                 row.explore_p50, row.explore_p99, row.recent_p50, row.list_p50, row.remember_p50, row.remember_p99, row.remember_max,
                 static_cast<double>(row.rss) / 1e6, static_cast<double>(row.rss_trimmed) / 1e6,
                 static_cast<double>(row.data) / 1e6, row.errors);
    return row;
}

}  // namespace

int main() {
    std::vector<size_t> sizes;
    const std::string listed = env::get("QVZ_SCALE_SIZES").value_or("10000,100000");
    for (size_t at = 0; at < listed.size();) {
        const size_t comma = std::min(listed.find(',', at), listed.size());
        if (const uint64_t v = std::strtoull(listed.substr(at, comma - at).c_str(), nullptr, 10); v > 0)
            sizes.push_back(v);
        at = comma + 1;
    }
    std::vector<Row> rows;
    for (size_t n : sizes) rows.push_back(measure(n));
    std::printf("\n| | %s |\n|---|", [&] {
        std::string h;
        for (const Row& r : rows) h += fmt::format("{}{} memories", h.empty() ? "" : " | ", r.n);
        return h;
    }().c_str());
    for (size_t i = 0; i < rows.size(); ++i) std::printf("---|");
    std::printf("\n");
    auto line = [&](const char* label, auto cell) {
        std::printf("| %s |", label);
        for (const Row& r : rows) std::printf(" %s |", cell(r).c_str());
        std::printf("\n");
    };
    line("`remember` p50 (p99, max)", [](const Row& r) {
        return fmt::format("{:.2f} ms ({:.2f}, {:.1f} ms)", r.remember_p50, r.remember_p99, r.remember_max);
    });
    line("MCP `recall` p50 (p99)", [](const Row& r) { return fmt::format("{:.1f} ms ({:.1f} ms)", r.recall_p50, r.recall_p99); });
    line("`POST /v1/memories/enrich` p50", [](const Row& r) { return fmt::format("{:.1f} ms", r.enrich_p50); });
    line("`POST /v1/associations/explore` p50 (p99)",
         [](const Row& r) { return fmt::format("{:.1f} ms ({:.1f} ms)", r.explore_p50, r.explore_p99); });
    line("`recent` 20 / `list` 20 p50", [](const Row& r) { return fmt::format("{:.2f} / {:.2f} ms", r.recent_p50, r.list_p50); });
    line("start-up to `/health` with the total, loaded (first answer)", [](const Row& r) {
        return fmt::format("{:.2f} s ({:.2f} s)", r.startup_ms / 1000, r.first_answer_ms / 1000);
    });
    line("resident memory / data files right after start (peak)", [](const Row& r) {
        return fmt::format("{:.2f}× ({:.0f} MB, peak {:.0f} MB)", r.data ? static_cast<double>(r.start_rss) / r.data : 0.0,
                           r.start_rss / 1e6, r.start_peak / 1e6);
    });
    line("`/health` during start-up: said loading / other total", [](const Row& r) {
        return fmt::format("{} / {}", r.loading_answers, r.wrong_totals);
    });
    line("first write after start", [](const Row& r) { return fmt::format("{:.1f} ms", r.first_write_ms); });
    line("resident memory / data files after use", [](const Row& r) {
        return fmt::format("{:.2f}× ({:.0f} MB for {:.0f} MB)", r.rss_ratio, r.rss / 1e6, r.data / 1e6);
    });
    line("resident memory / data files after use and a trim", [](const Row& r) {
        return fmt::format("{:.2f}× ({:.0f} MB)", r.data ? static_cast<double>(r.rss_trimmed) / r.data : 0.0,
                           r.rss_trimmed / 1e6);
    });
    line("`/health` p50", [](const Row& r) { return fmt::format("{:.2f} ms", r.health_p50); });
    line("errors", [](const Row& r) { return fmt::format("{}", r.errors); });
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("\nload average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
