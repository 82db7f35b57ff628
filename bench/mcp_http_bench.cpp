// MCP round trips over HTTP against the real server binary: a data folder
// of generated memories, the server started on a loopback port, then
// concurrent clients each holding one keep-alive connection and posting
// `tools/call` requests for a fixed time. Reported: throughput and the
// latency percentiles of one round trip (request written to answer read),
// as counters of one benchmark iteration.
//
// Recall: QVZ_BENCH_CLIENTS (16) clients for QVZ_BENCH_SECONDS (10).
// Remember: 1 and 4 clients, each storing new texts, with the data folder on
// tmpfs (/dev/shm) and on the disk (the system temp folder), for
// QVZ_BENCH_REMEMBER_SECONDS (5). Every answer is acknowledged only after
// its memory is flushed, so the disk figure carries the flush latency.
// QVZ_SERVER_BIN (default: quillstack-server beside the bench folder).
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
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Vocabulary of the generated memories and queries: a query of two words
// matches a few hundred memories, as a real project's queries do.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w{"数据库", "缓存", "部署", "日志", "认证", "接口", "偏好", "决策", "重试", "索引",
                                   "配置", "测试", "构建", "发布", "监控", "告警", "队列", "事务", "迁移", "备份"};
        for (const char* e : {"postgres", "redis", "docker", "kafka", "pnpm", "rust", "token", "schema", "retry",
                              "deploy", "cache", "latency", "webhook", "cron", "nginx", "grpc", "json", "oauth",
                              "tracing", "shard"})
            w.emplace_back(e);
        for (int i = 0; i < 160; ++i) w.push_back("term" + std::to_string(i));
        return w;
    }();
    return words;
}

memory_types::Memory generated(size_t i, std::mt19937& rng) {
    const auto& words = vocabulary();
    memory_types::Memory m;
    m.id = "bench-" + std::to_string(i);
    const int n = 12 + static_cast<int>(rng() % 24);
    for (int w = 0; w < n; ++w) {
        if (w) m.content += ' ';
        m.content += words[rng() % words.size()];
    }
    m.memory_type = static_cast<memory_types::MemoryType>(rng() % 6);
    m.project = "bench";
    m.tags = {"t" + std::to_string(rng() % 50)};
    m.importance = static_cast<uint8_t>(1 + rng() % 10);
    m.created_at = m.updated_at = m.last_accessed =
        *datetime::from_unix_millis(1'700'000'000'000 + static_cast<int64_t>(i) * 60'000);
    m.luoshu_vector = memory_types::LuoshuVector{};
    for (float& c : *m.luoshu_vector) c = static_cast<float>(rng() % 1000) / 1000.0f;
    m.bagua_index = static_cast<uint8_t>(rng() % 8);
    m.bagua_category = "承载基础";
    return m;
}

// A private home with a data folder of `n` memories in one snapshot and an
// empty project folder (so that the code index has nothing to walk).
using MemoryMaker = memory_types::Memory (*)(size_t i, std::mt19937& rng);

struct Workspace {
    fs::path root, data, project;
    explicit Workspace(size_t n, const fs::path& base = "/tmp", MemoryMaker make = generated) {
        std::string tmpl = (base / "qvz-mcp-http-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        data = root / "data";
        project = root / "project";
        fs::create_directories(data);
        fs::create_directories(project);
        std::mt19937 rng(42);
        std::vector<memory_types::Memory> list;
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) list.push_back(make(i, rng));
        (void)persistence_json::write_file_atomic_locked(data / "memories.json",
                                                         persistence_json::memories_to_json_array(list));
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One HTTP/1.1 exchange on a kept-alive connection: the status and body of
// the answer, or nullopt when the connection failed or timed out.
struct Reply {
    int status = 0;
    std::string body;
    bool keep_alive = true;
};

std::optional<Reply> exchange(int fd, const std::string& request, std::string& buf) {
    if (!send_all(fd, request)) return std::nullopt;
    for (;;) {
        const size_t head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string head = buf.substr(0, head_end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t cl = head.find("content-length:");
            const size_t len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            if (buf.size() >= head_end + 4 + len) {
                Reply r;
                r.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
                r.body = buf.substr(head_end + 4, len);
                r.keep_alive = head.find("connection: close") == std::string::npos;
                buf.erase(0, head_end + 4 + len);
                return r;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

std::string post(uint16_t port, const std::string& body, bool close) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

std::optional<Reply> one_shot(uint16_t port, const std::string& method, const std::string& target) {
    int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string buf;
    auto r = exchange(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", buf);
    ::close(fd);
    return r;
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string server_binary() {
    if (auto given = env::get("QVZ_SERVER_BIN")) return *given;
    std::error_code ec;
    return (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "quillstack-server").string();
}

// The server on a loopback port over `ws`, stopped with SIGTERM.
class Server {
public:
    explicit Server(const Workspace& ws) {
        const std::string bin = server_binary();
        const fs::path log = ws.root / "server.log";
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const uint16_t port = free_port();
            std::vector<std::string> args{bin, "--port", std::to_string(port), "--data-dir", ws.data.string(),
                                          "--src-dir", ws.project.string(), "--disable-synthesis"};
            std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + ws.root.string(),
                                         "XDG_CONFIG_HOME=" + (ws.root / ".config").string(),
                                         "HF_HOME=" + (ws.root / ".hf").string(), "LANG=C.UTF-8"};
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
            const int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&fa);
            if (rc != 0) {
                pid_ = -1;
                return;
            }
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < deadline) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (auto r = one_shot(port, "GET", "/health"); r && r->status == 200) {
                    port_ = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

std::string recall_body(uint64_t id, std::mt19937& rng) {
    const auto& words = vocabulary();
    // Mostly the common words, so that most queries hit.
    std::string query = words[rng() % 40] + " " + words[rng() % words.size()];
    json::Value args = json::Value::object();
    args.set("query", json::Value(query));
    args.set("top_k", json::Value(uint64_t{5}));
    json::Value params = json::Value::object();
    params.set("name", json::Value("recall"));
    params.set("arguments", std::move(args));
    json::Value req = json::Value::object();
    req.set("jsonrpc", json::Value("2.0"));
    req.set("id", json::Value(id));
    req.set("method", json::Value("tools/call"));
    req.set("params", std::move(params));
    return json::to_string(req);
}

// A recall answer: a JSON-RPC result, not an error.
bool is_result(const Reply& r) {
    return r.status == 200 && r.body.find("\"result\":{\"content\":[{\"text\":\"记忆检索结果") != std::string::npos;
}

struct ClientStats {
    std::vector<double> latencies_ms;
    uint64_t errors = 0;
    uint64_t reconnects = 0;
};

using BodyMaker = std::string (*)(uint64_t id, std::mt19937& rng, unsigned client);
using AnswerCheck = bool (*)(const Reply&);

void run_client(uint16_t port, unsigned seed, Clock::time_point until, ClientStats& stats, BodyMaker make_body,
                AnswerCheck ok) {
    std::mt19937 rng(seed);
    int fd = connect_loopback(port);
    std::string buf;
    uint64_t id = 0;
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
        const std::string request = post(port, make_body(++id, rng, seed), false);
        const auto t0 = Clock::now();
        auto reply = exchange(fd, request, buf);
        const auto t1 = Clock::now();
        if (!reply) {
            ++stats.errors;
            ::close(fd);
            fd = -1;
            continue;
        }
        if (!ok(*reply)) ++stats.errors;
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

// Runs `clients` keep-alive clients for `seconds`; returns the elapsed time.
double run_clients(uint16_t port, unsigned clients, unsigned seconds, std::vector<ClientStats>& stats,
                   BodyMaker make_body, AnswerCheck ok) {
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c)
        threads.emplace_back(run_client, port, 100 + c, until, std::ref(stats[c]), make_body, ok);
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fmt_label(const char* tool, size_t memories, unsigned clients, const char* where) {
    return std::string("mcp ") + tool + " over HTTP: " + std::to_string(memories) + " memories, " +
           std::to_string(clients) + " clients" + where;
}

void report(benchmark::State& state, const std::vector<ClientStats>& stats, double elapsed_s,
            const std::string& label) {
    std::vector<double> all;
    uint64_t errors = 0, reconnects = 0;
    for (const auto& s : stats) {
        all.insert(all.end(), s.latencies_ms.begin(), s.latencies_ms.end());
        errors += s.errors;
        reconnects += s.reconnects;
    }
    std::sort(all.begin(), all.end());
    const double rps = elapsed_s > 0 ? static_cast<double>(all.size()) / elapsed_s : 0;
    state.counters["clients"] = static_cast<double>(stats.size());
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["req_per_s"] = rps;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p90_ms"] = percentile(all, 0.90);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["max_ms"] = all.empty() ? 0 : all.back();
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["reconnects"] = static_cast<double>(reconnects);
    std::fprintf(stderr, "%s, %.1f s: %zu requests, %.1f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %llu errors\n",
                 label.c_str(), elapsed_s, all.size(), rps, percentile(all, 0.5), percentile(all, 0.99),
                 all.empty() ? 0.0 : all.back(), static_cast<unsigned long long>(errors));
}

void BM_McpRecallOverHttp(benchmark::State& state) {
    const size_t memories = static_cast<size_t>(state.range(0));
    const unsigned clients = static_cast<unsigned>(env::u64_setting("QVZ_BENCH_CLIENTS", 16, 1, 1024));
    const unsigned seconds = static_cast<unsigned>(env::u64_setting("QVZ_BENCH_SECONDS", 10, 1, 3600));
    Workspace ws(memories);
    Server server(ws);
    if (server.port() == 0) {
        state.SkipWithError(("server did not start; see its log under " + ws.root.string()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    // One answered recall first: the store is loaded and the answer shape is
    // the one counted below.
    {
        std::mt19937 rng(1);
        int fd = connect_loopback(server.port());
        std::string buf;
        auto r = fd >= 0 ? exchange(fd, post(server.port(), recall_body(0, rng), true), buf) : std::nullopt;
        if (fd >= 0) ::close(fd);
        if (!r || !is_result(*r)) {
            state.SkipWithError(("recall failed: " + (r ? r->body.substr(0, 300) : std::string("no answer"))).c_str());
            for (auto _ : state) {
            }
            return;
        }
    }

    std::vector<ClientStats> stats(clients);
    double elapsed_s = 0;
    for (auto _ : state)
        elapsed_s = run_clients(server.port(), clients, seconds, stats,
                                [](uint64_t id, std::mt19937& rng, unsigned) { return recall_body(id, rng); },
                                is_result);
    report(state, stats, elapsed_s, fmt_label("recall", memories, clients, ""));
}
BENCHMARK(BM_McpRecallOverHttp)->Arg(10'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Texts of the remember runs, shaped like real notes: three of ten function
// words that occur in most notes, then eight content words from a vocabulary
// of 20,000, then a token unique to the note. (The recall corpus above draws
// every word from 200, so that every note is a near-duplicate candidate of
// every other: the look-up would then measure that, not the write.)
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

memory_types::Memory generated_note(size_t i, std::mt19937& rng) {
    memory_types::Memory m = generated(i, rng);
    m.content = note_text(rng, "seed" + std::to_string(i));
    return m;
}

std::string remember_body(uint64_t id, std::mt19937& rng, unsigned client) {
    json::Value args = json::Value::object();
    args.set("content", json::Value(note_text(rng, "note" + std::to_string(client) + "x" + std::to_string(id))));
    args.set("project", json::Value("bench"));
    json::Value params = json::Value::object();
    params.set("name", json::Value("remember"));
    params.set("arguments", std::move(args));
    json::Value req = json::Value::object();
    req.set("jsonrpc", json::Value("2.0"));
    req.set("id", json::Value(id));
    req.set("method", json::Value("tools/call"));
    req.set("params", std::move(params));
    return json::to_string(req);
}

bool is_remembered(const Reply& r) { return r.status == 200 && r.body.find("已记住 (ID:") != std::string::npos; }

// Arguments: clients, and 1 for a data folder on tmpfs, 0 for the disk.
void BM_McpRememberOverHttp(benchmark::State& state) {
    const size_t memories = 10'000;
    const unsigned clients = static_cast<unsigned>(state.range(0));
    const bool tmpfs = state.range(1) != 0;
    const unsigned seconds = static_cast<unsigned>(env::u64_setting("QVZ_BENCH_REMEMBER_SECONDS", 5, 1, 3600));
    Workspace ws(memories, tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path(), generated_note);
    Server server(ws);
    if (server.port() == 0) {
        state.SkipWithError(("server did not start; see its log under " + ws.root.string()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    {
        std::mt19937 rng(1);
        int fd = connect_loopback(server.port());
        std::string buf;
        auto r = fd >= 0 ? exchange(fd, post(server.port(), remember_body(0, rng, 0), true), buf) : std::nullopt;
        if (fd >= 0) ::close(fd);
        if (!r || !is_remembered(*r)) {
            state.SkipWithError(("remember failed: " + (r ? r->body.substr(0, 300) : std::string("no answer"))).c_str());
            for (auto _ : state) {
            }
            return;
        }
    }
    std::vector<ClientStats> stats(clients);
    double elapsed_s = 0;
    for (auto _ : state) elapsed_s = run_clients(server.port(), clients, seconds, stats, remember_body, is_remembered);
    report(state, stats, elapsed_s, fmt_label("remember", memories, clients, tmpfs ? " on tmpfs" : " on disk"));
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

}  // namespace
BENCHMARK_MAIN();
