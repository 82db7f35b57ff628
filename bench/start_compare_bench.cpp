// Two (or more) server binaries side by side over the same stores, started
// in turn within one run so that a busy machine weighs on each alike. For
// each store size and each folder (tmpfs and a real disk), each round
// starts every binary once over a fresh copy of the same generated store
// (the scale benchmark's notes) and measures from outside:
//   - spawn to the first /health that reports the whole total (it may
//     still say "loading" while the indexes are built), and to the first
//     that reports it and no longer says "loading";
//   - the server's CPU seconds (user and system, all threads) by each of
//     those, from /proc/<pid>/stat;
//   - VmRSS and VmHWM then, against the data files' size;
//   - the first recall's latency (MCP `recall`, top_k 5) after that;
//   - for sizes up to QVZ_COMPARE_USE_MAX (100,000): a round of use, 300
//     MCP recalls (each expands its hits' associations), 30 explores and 40
//     remembers (one in four a near-copy), then VmRSS at once and after the
//     server's idle trim (14 s later), against the data files' size then;
//     the recalls' and remembers' median latency and the server's CPU
//     seconds for the round.
// On a real disk the copied store's pages are dropped from the page cache
// before the start (fsync, then POSIX_FADV_DONTNEED on that file alone), so
// the read comes from the disk.
//
// Settings (environment):
//   QVZ_COMPARE_BINS   name=path pairs, comma-separated (default:
//                      new=the quillstack-server beside the bench folder)
//   QVZ_COMPARE_SIZES  store sizes (default 100000,1000000)
//   QVZ_COMPARE_DIRS   folders to run in (default /dev/shm)
//   QVZ_COMPARE_ROUNDS starts of each binary per size and folder (3)
//   QVZ_COMPARE_CACHE  folder keeping the generated stores between runs
//                      (default: the first folder; a million takes minutes)
//   QVZ_COMPARE_USE_MAX largest size that gets the round of use (100000)
// Prints one line per start and then the medians per size, folder and
// binary.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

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

using scale_store::data_bytes;


struct Binary {
    std::string name, path;
};

// The generated store of `n` notes, made once under `cache`.
fs::path cached_store(const fs::path& cache, size_t n) {
    const fs::path dir = cache / fmt::format("qvz-compare-store-{}", n);
    if (fs::exists(dir / "memories.json")) return dir / "memories.json";
    fs::create_directories(dir);
    std::fprintf(stderr, "[compare] writing a store of %zu notes in %s\n", n, dir.c_str());
    scale_store::write_store(dir, n);
    return dir / "memories.json";
}

// Copies `from` to `to`, synced; on a real disk its pages then leave the
// page cache, so that the server reads them from the disk.
void copy_cold(const fs::path& from, const fs::path& to, bool drop_pages) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    if (drop_pages) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Figures {
    // The first /health with the whole total (perhaps still loading).
    double total_s = 0, total_cpu_s = 0;
    double start_s = 0, cpu_s = 0, rss_mb = 0, hwm_mb = 0, data_mb = 0, first_recall_ms = 0;
    double use_rss_mb = 0, trimmed_rss_mb = 0, use_data_mb = 0;
    // Medians of the round of use, and the server's CPU seconds for it.
    double recall_ms = 0, remember_ms = 0, use_cpu_s = 0;
    size_t errors = 0;
    bool ok = false;
};

// Whether /health reports `n` memories, and whether it says it is loading.
struct HealthSeen {
    bool total = false;
    bool loading = false;
};
HealthSeen health_seen(const Reply& r, size_t n) {
    HealthSeen seen;
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) return seen;
    const json::Value* status = v->find("status");
    seen.loading = status && status->is_string() && status->get_string() == "loading";
    const json::Value* memory = v->find("memory");
    const json::Value* total = memory ? memory->find("total") : nullptr;
    const auto value = total ? total->as_u64() : std::nullopt;
    seen.total = value && *value == n;
    return seen;
}

// One exchange on a kept-alive connection, reconnecting when the server
// closed it; the latency in ms, or a negative value on failure.
double timed_exchange(uint16_t port, int& fd, std::string& buf, const std::string& request, bool want_result) {
    if (fd < 0) {
        fd = bench_server::connect_loopback(port);
        buf.clear();
    }
    if (fd < 0) return -1;
    const auto t0 = Clock::now();
    auto r = bench_server::exchange(fd, request, buf, 120'000);
    const double ms = scale_store::ms_between(t0, Clock::now());
    if (!r || !r->keep_alive) {
        ::close(fd);
        fd = -1;
    }
    if (!r || r->status != 200) return -1;
    if (want_result && r->body.find("\"result\"") == std::string::npos) return -1;
    return ms;
}

std::string recall_call(uint16_t port, uint64_t id, const std::string& query) {
    json::Value args = json::Value::object();
    args.set("query", json::Value(query));
    args.set("top_k", json::Value(uint64_t{5}));
    return bench_server::post(port, json::to_string(bench_server::tools_call(id, "recall", std::move(args))), false);
}

Figures run_once(const Binary& bin, const fs::path& base, const fs::path& store_file, size_t n, bool on_disk,
                 bool with_use) {
    Figures f;
    std::string tmpl = (base / "qvz-compare-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return f;
    const fs::path root = tmpl;
    const fs::path data = root / "data", project = root / "project";
    fs::create_directories(data);
    fs::create_directories(project);
    copy_cold(store_file, data / "memories.json", on_disk);
    f.data_mb = static_cast<double>(data_bytes(data)) / 1e6;

    ::setenv("QVZ_SERVER_BIN", bin.path.c_str(), 1);
    const uint16_t port = bench_server::free_port();
    const auto spawned = Clock::now();
    pid_t pid = bench_server::spawn(root, data, project, port, root / "server.log");
    const auto deadline = spawned + std::chrono::seconds(300);
    while (pid > 0 && Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        auto r = bench_server::one_shot(port, "GET", "/health");
        const HealthSeen seen = r && r->status == 200 ? health_seen(*r, n) : HealthSeen{};
        if (seen.total && f.total_s == 0) {
            f.total_s = scale_store::ms_between(spawned, Clock::now()) / 1e3;
            f.total_cpu_s = bench_server::cpu_seconds(pid);
        }
        if (seen.total && !seen.loading) {
            f.start_s = scale_store::ms_between(spawned, Clock::now()) / 1e3;
            f.cpu_s = bench_server::cpu_seconds(pid);
            const auto [rss, hwm] = bench_server::resident_and_peak(pid);
            f.rss_mb = static_cast<double>(rss) / 1e6;
            f.hwm_mb = static_cast<double>(hwm) / 1e6;
            f.ok = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!f.ok) {
        std::fprintf(stderr, "[compare] %s did not load %zu memories; log kept in %s\n", bin.name.c_str(), n,
                     root.c_str());
        bench_server::stop(pid);
        return f;
    }
    const std::vector<std::string> queries = scale_store::queries();
    int fd = -1;
    std::string buf;
    f.first_recall_ms = timed_exchange(port, fd, buf, recall_call(port, 1, queries[0]), true);
    if (f.first_recall_ms < 0) ++f.errors;
    if (with_use) {
        const double cpu_before = bench_server::cpu_seconds(pid);
        uint64_t id = 2;
        std::vector<double> recalls, remembers;
        auto note = [&](std::vector<double>& into, double ms) {
            if (ms < 0)
                ++f.errors;
            else
                into.push_back(ms);
        };
        for (size_t i = 0; i < 300; ++i)
            note(recalls, timed_exchange(port, fd, buf, recall_call(port, id++, queries[(i + 1) % queries.size()]), true));
        for (size_t i = 0; i < 30; ++i) {
            json::Value body = json::Value::object();
            body.set("query", queries[(i * 3) % queries.size()]);
            f.errors += timed_exchange(port, fd, buf,
                                       bench_server::post_to(port, "/v1/associations/explore", json::to_string(body), false),
                                       false) < 0;
        }
        for (size_t i = 0; i < 40; ++i) {
            json::Value args = json::Value::object();
            const std::string text = i % 4 == 3
                                         ? realistic_notes::variant(realistic_notes::note(1, (i * 7919) % n), i)
                                         : realistic_notes::note(2, i);
            args.set("content", json::Value(text));
            args.set("project", json::Value(fmt::format("proj-{}", ((i * 7919) % n) % 8)));
            note(remembers,
                 timed_exchange(port, fd, buf,
                                bench_server::post(port,
                                                   json::to_string(bench_server::tools_call(id++, "remember",
                                                                                            std::move(args))),
                                                   false),
                                true));
        }
        f.use_cpu_s = bench_server::cpu_seconds(pid) - cpu_before;
        f.recall_ms = scale_store::percentile(recalls, 0.5);
        f.remember_ms = scale_store::percentile(remembers, 0.5);
        f.use_rss_mb = static_cast<double>(bench_server::resident_and_peak(pid).first) / 1e6;
        f.use_data_mb = static_cast<double>(data_bytes(data)) / 1e6;
        // The server trims after 1.5 s without requests and 10 s after its
        // previous trim.
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::seconds(14));
        f.trimmed_rss_mb = static_cast<double>(bench_server::resident_and_peak(pid).first) / 1e6;
    }
    if (fd >= 0) ::close(fd);
    bench_server::stop(pid);
    std::error_code ec;
    fs::remove_all(root, ec);
    return f;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<Binary> bins;
    for (const std::string& pair : scale_store::split_list(env::get("QVZ_COMPARE_BINS").value_or(""))) {
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "QVZ_COMPARE_BINS: %s is not name=path\n", pair.c_str());
            return 2;
        }
        bins.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
    }
    if (bins.empty()) bins.push_back({"new", bench_server::server_binary()});
    std::vector<size_t> sizes;
    for (const std::string& s : scale_store::split_list(env::get("QVZ_COMPARE_SIZES").value_or("100000,1000000")))
        sizes.push_back(std::stoul(s));
    const std::vector<std::string> dirs = scale_store::split_list(env::get("QVZ_COMPARE_DIRS").value_or("/dev/shm"));
    const size_t rounds = env::u64_setting("QVZ_COMPARE_ROUNDS", 3, 1, 50);
    const size_t use_max = env::u64_setting("QVZ_COMPARE_USE_MAX", 100000, 0, 10'000'000);
    const fs::path cache = env::get("QVZ_COMPARE_CACHE").value_or(dirs.front());

    struct Key {
        size_t n;
        std::string dir, bin;
        bool operator<(const Key& o) const { return std::tie(n, dir, bin) < std::tie(o.n, o.dir, o.bin); }
    };
    std::map<Key, std::vector<Figures>> all;
    for (size_t n : sizes) {
        const fs::path store_file = cached_store(cache, n);
        for (const std::string& dir : dirs) {
            // tmpfs keeps no page cache of its own to drop.
            const bool on_disk = !dir.starts_with("/dev/shm");
            for (size_t r = 0; r < rounds; ++r) {
                // The order turns each round, so that neither binary always
                // follows the other.
                for (size_t k = 0; k < bins.size(); ++k) {
                    const Binary& bin = bins[(k + r) % bins.size()];
                    const Figures f = run_once(bin, dir, store_file, n, on_disk, n <= use_max);
                    double load[3] = {0, 0, 0};
                    (void)::getloadavg(load, 3);
                    std::printf(
                        "%zu %s %s round %zu: total %.2f s (cpu %.2f s), loaded %.2f s, cpu %.2f s, rss %.0f MB (%.2fx), hwm %.0f MB (%.2fx), data "
                        "%.0f MB, first recall %.1f ms, after use rss %.0f MB (%.2fx), after trim %.0f MB (%.2fx), "
                        "use: recall p50 %.1f ms, remember p50 %.2f ms, cpu %.2f s; %zu errors, load %.1f\n",
                        n, dir.c_str(), bin.name.c_str(), r, f.total_s, f.total_cpu_s, f.start_s, f.cpu_s, f.rss_mb, f.rss_mb / f.data_mb,
                        f.hwm_mb, f.hwm_mb / f.data_mb, f.data_mb, f.first_recall_ms, f.use_rss_mb,
                        f.use_data_mb > 0 ? f.use_rss_mb / f.use_data_mb : 0, f.trimmed_rss_mb,
                        f.use_data_mb > 0 ? f.trimmed_rss_mb / f.use_data_mb : 0, f.recall_ms, f.remember_ms,
                        f.use_cpu_s, f.errors, load[0]);
                    std::fflush(stdout);
                    if (f.ok) all[{n, dir, bin.name}].push_back(f);
                }
            }
        }
    }
    std::printf("\n| size | folder | binary | total s | its CPU s | loaded s | its CPU s | rss x data | hwm x data | first recall ms | after use x "
                "data | after trim x data | recall p50 ms | remember p50 ms | use CPU s |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [key, list] : all) {
        auto med = [&](auto field) {
            std::vector<double> v;
            for (const Figures& f : list) v.push_back(field(f));
            return median(v);
        };
        const double use = med([](const Figures& f) { return f.use_data_mb > 0 ? f.use_rss_mb / f.use_data_mb : 0; });
        const double trimmed =
            med([](const Figures& f) { return f.use_data_mb > 0 ? f.trimmed_rss_mb / f.use_data_mb : 0; });
        std::printf("| %zu | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %s | %s | %.1f | %.2f | %.2f |\n", key.n,
                    key.dir.c_str(), key.bin.c_str(), med([](const Figures& f) { return f.total_s; }),
                    med([](const Figures& f) { return f.total_cpu_s; }), med([](const Figures& f) { return f.start_s; }),
                    med([](const Figures& f) { return f.cpu_s; }),
                    med([](const Figures& f) { return f.rss_mb / f.data_mb; }),
                    med([](const Figures& f) { return f.hwm_mb / f.data_mb; }),
                    med([](const Figures& f) { return f.first_recall_ms; }),
                    use > 0 ? fmt::format("{:.2f}", use).c_str() : "-",
                    trimmed > 0 ? fmt::format("{:.2f}", trimmed).c_str() : "-",
                    med([](const Figures& f) { return f.recall_ms; }), med([](const Figures& f) { return f.remember_ms; }),
                    med([](const Figures& f) { return f.use_cpu_s; }));
    }
    return 0;
}
