// Local synthesis over generated stores of 10k and 100k memories (the
// statistical encoder's vectors and trigrams): Lo Shu composition, recursive
// synthesis over its 500 capped candidates, and one consolidate request from
// the snapshot through the write-back and the listing: in process, and once
// through the real server (POST /v1/memories/consolidate on loopback).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bench_server.hpp"

#include "http/server_state.hpp"
#include "recall_corpus.hpp"
#include "store/memory_store.hpp"
#include "synthesis/consolidate_api.hpp"
#include "synthesis/consolidation_writeback.hpp"
#include "synthesis/synthesis_engine.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace fs = std::filesystem;

namespace {

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

// Rebuilds the folder on each call, unlike a store kept between runs: consolidation writes its
// products back, and a folder used before would already hold them. The name keeps uses apart, as
// in qvz-bench-synthesis-store-10000 and qvz-bench-synthesis-server-10000.
fs::path write_store_files(size_t n, const std::string& name) {
    const fs::path dir = bench_root() / fmt::format("qvz-bench-synthesis-{}-{}", name, n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const std::vector<memory_types::Memory> list = recall_corpus::memories(n);
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                     persistence_json::memories_to_json_array(list));
    return dir;
}

// Loads the cache before returning, so that callers who start their clock afterwards do not
// measure the first read from disk.
std::shared_ptr<ms::MemoryStore> make_store(size_t n) {
    const fs::path dir = write_store_files(n, "store");
    auto p = persistence_json::open(dir);
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    return store;
}

// Generates each size once and keeps it until the process ends, so the two engine benchmarks share
// their input. Handing out references is sound because adding another size to a std::map does not
// move the vectors already in it.
const std::vector<memory_types::Memory>& corpus(size_t n) {
    static std::map<size_t, std::vector<memory_types::Memory>> cache;
    auto it = cache.find(n);
    if (it == cache.end()) it = cache.emplace(n, recall_corpus::memories(n)).first;
    return it->second;
}

// Measures the engine alone, on memories held in a vector with no store behind them. The arguments
// are those of BM_Phases, so its compute figure can be set beside this one.
void BM_LuoshuCompose(benchmark::State& state) {
    const auto& memories = corpus(static_cast<size_t>(state.range(0)));
    uint64_t made = 0;
    for (auto _ : state) {
        auto out = synthesis_engine::luoshu_compose_plain(memories, 3, 0.01f, nullptr);
        made = out.synthesized_count;
        benchmark::DoNotOptimize(out);
    }
    state.counters["products"] = static_cast<double>(made);
}

// Reads the same corpus as BM_LuoshuCompose without changing it, so repeated passes do equal work.
void BM_RecursiveSynthesis(benchmark::State& state) {
    const auto& memories = corpus(static_cast<size_t>(state.range(0)));
    uint64_t made = 0;
    for (auto _ : state) {
        auto out = synthesis_engine::recursive_synthesis(memories, 3, 0.4f, nullptr);
        made = out.synthesized_count;
        benchmark::DoNotOptimize(out);
    }
    state.counters["products"] = static_cast<double>(made);
}

// The first request of a store: its products are new, so the write-back
// stores them (each iteration gets a fresh store).
void BM_ConsolidateRequest(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    uint64_t status = 0;
    std::string body;
    for (auto _ : state) {
        // Writing the files, loading them and building the server state take place with the clock
        // stopped; only the request and the copying of its answer are timed.
        state.PauseTiming();
        server_state::ServerStateInit init;
        // Has to be set before init is moved into the server state below.
        init.store = make_store(n);
        init.blocking_threads = 1;
        auto st = server_state::make_server_state(std::move(init));
        state.ResumeTiming();
        auto answer = consolidate_api::consolidate_blocking(st, consolidate_api::ConsolidateRequest{}, false);
        status = static_cast<unsigned>(answer.result_int());
        body = answer.body();
    }
    state.counters["status"] = static_cast<double>(status);
    // Parsed after the loop to keep it out of the timing. Only the last pass is reported, and the
    // counter is left out when the answer has no such field.
    auto doc = json::parse(body);
    if (doc && doc->find("synthesized")) state.counters["synthesized"] = static_cast<double>(*doc->find("synthesized")->as_u64());
}

// One request on a fresh connection, read to its end; the status (0 when
// the exchange failed) and the body.
std::pair<int, std::string> exchange(uint16_t port, const std::string& method, const std::string& target,
                                     const std::string& body) {
    // The descriptor is tested together with the connection below, so a failed socket call reaches
    // neither connect nor close.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return {0, ""};
    }
    // The length is counted in bytes, as HTTP requires. "Connection: close" asks the server to
    // hang up after its answer, which is what ends the read loop below; on a connection kept open
    // the loop would go on waiting.
    const std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        method, target, body.size(), body);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char chunk[65536];
    // Stops when the peer closes (0) or on an error (negative); what came in before that is still
    // examined.
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) in.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    const size_t head_end = in.find("\r\n\r\n");
    // "HTTP/1.1 200" is exactly 12 characters, with the status starting at offset 9. A shorter
    // answer, or one without the blank line after its headers, counts as a failed exchange.
    if (in.size() < 12 || head_end == std::string::npos) return {0, ""};
    // atoi stops at the space after the digits, giving 200; adding 4 steps over the blank line to
    // the body.
    return {std::atoi(in.c_str() + 9), in.substr(head_end + 4)};
}

// Starts a server process on its own data folder, waits until it answers, times one request and
// stops it. Each way out after the start has to call stop, or the process would outlive the
// benchmark.
void BM_ConsolidateThroughServer(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path data = write_store_files(n, "server");
    // The server's home lies beside its data and not inside it, for example
    // qvz-bench-synthesis-server-10000-home.
    const fs::path root = data.parent_path() / (data.filename().string() + "-home");
    fs::create_directories(root / "proj");
    const uint16_t port = bench_server::free_port();
    const pid_t pid = bench_server::spawn(root, data, root / "proj", port, root / "server.log", true);
    bool up = false;
    // Up to 1,200 tries with 50 ms between them, so at least a minute for loading a large store. A
    // refused connection yields status 0 and simply leads to the next try.
    for (int i = 0; i < 1200 && !up; ++i) {
        up = exchange(port, "GET", "/health", "").first == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        bench_server::stop(pid);
        state.SkipWithError("server did not start");
        // After the error has been reported this loop ends without running a pass.
        for (auto _ : state) {
        }
        return;
    }
    std::pair<int, std::string> answer;
    // The time covers connecting, sending and reading the whole answer.
    for (auto _ : state) answer = exchange(port, "POST", "/v1/memories/consolidate", R"({"memories":[]})");
    // Stopped before the answer is evaluated, and outside the loop, so the shutdown is not timed.
    bench_server::stop(pid);
    // A 0 here means that the exchange itself failed and no HTTP status was read.
    state.counters["status"] = answer.first;
    if (auto doc = json::parse(answer.second); doc && doc->find("synthesized"))
        state.counters["synthesized"] = static_cast<double>(*doc->find("synthesized")->as_u64());
}

// Runs the parts of a consolidation by direct calls and times each one. The benchmark's own total
// also contains make_store, which is not paused here, so the counters are the figures to read.
void BM_Phases(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto store = make_store(n);
        auto t0 = std::chrono::steady_clock::now();
        auto snap = consolidation_writeback::snapshot_for_consolidation(*store);
        auto t1 = std::chrono::steady_clock::now();
        auto out = synthesis_engine::luoshu_compose_plain(synthesis_engine::view_of(snap->memories), 3, 0.01f, nullptr);
        auto t2 = std::chrono::steady_clock::now();
        // The products are moved into the write-back, so anything to be reported about them must
        // be taken from out before this line.
        auto kept = consolidation_writeback::run_consolidation(*store, std::move(out));
        auto t3 = std::chrono::steady_clock::now();
        (void)ms::load_cached(store->cache, *store->persistence);
        // This last span is the load_cached call after the write-back, the store's state having
        // just been changed.
        auto t4 = std::chrono::steady_clock::now();
        // Milliseconds with fractions, so a phase shorter than one does not show as 0.
        auto d = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        state.counters["snap"] = d(t0, t1);
        state.counters["compute"] = d(t1, t2);
        state.counters["writeback"] = d(t2, t3);
        state.counters["list"] = d(t3, t4);
        state.counters["kept"] = static_cast<double>(kept);
    }
}
BENCHMARK(BM_Phases)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
// One pass per size: the folder is written once before the loop, and a second request would meet
// the products of the first.
BENCHMARK(BM_ConsolidateThroughServer)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Benchmarks run in the order of registration, so these follow the two registered above. Three
// passes are possible here because the input stays unchanged.
BENCHMARK(BM_LuoshuCompose)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecursiveSynthesis)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
// A single pass, since each one has to build a whole store, which takes real time even though it
// is not counted.
BENCHMARK(BM_ConsolidateRequest)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
