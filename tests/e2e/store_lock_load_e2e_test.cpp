// The store under sustained load, through the real server binary: many
// clients that need the store beside a `/health` poller (as the page and
// the desktop poll it) and, in the full mix, restores of a backup. Every
// request must be answered (no 5xx but enrichment's immediate
// "search_busy", none left without an answer), no wait
// on the store lock may reach 5 s (the longest wait the server reports on
// `/health`), the status never says "degraded", and a list answers at the
// end. On the tree before the store lock was mended the first test hung
// (every remember unanswered after a few hundred).
//
// The two tests of the suite `StoreLockLoad` run 60 s each; they are
// required in CI and may be picked or left out with `ctest -R/-E
// StoreLockLoad`.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "memory_fixtures.hpp"
#include "realistic_notes.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace store_lock_load_e2e_test {

using namespace qvz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kRun = 60s;
// Long enough for any answer on a loaded machine; a server stuck on its
// lock answers nothing for good, and its requests reach this.
constexpr auto kAnswerLimit = 90s;

// memories.json of `n` generated notes, mem-0000000 onwards.
void write_store(const fs::path& data, size_t n) {
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::vector<memory_types::Memory> list;
    for (size_t i = 0; i < n; ++i) {
        memory_types::Memory m = test::make_memory(fmt::format("mem-{:07}", i), realistic_notes::note(1, i));
        m.project = fmt::format("proj-{}", i % 8);
        m.luoshu_vector = encoder->encode(m.content);
        list.push_back(std::move(m));
    }
    fs::create_directories(data);
    test::write_file(data / "memories.json", persistence_json::memories_to_json_array(list));
}

test::HttpResponse send(uint16_t port, std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
    if (method == "POST")
        req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    req += "Connection: close\r\n\r\n";
    req += body;
    return test::raw_exchange(port, req, false, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit));
}

// What the clients saw: answers by operation and status, and the first of
// each kind of failure.
class Tally {
public:
    void note(const std::string& op, const test::HttpResponse& r) {
        std::lock_guard g(m_);
        const std::string key = fmt::format("{} {}", op, r.status == 0 ? std::string("no answer") : std::to_string(r.status));
        ++counts_[key];
        // Enrichment admits a fixed number of searches at once and answers
        // the others "search_busy" at once: a deliberate answer, not a
        // request left waiting on the store.
        const bool shed = op == "enrich" && r.status == 503 && r.body.find("\"search_busy\"") != std::string::npos;
        if ((r.status == 0 || (r.status >= 500 && !shed)) && !failures_.contains(key))
            failures_[key] = r.body.substr(0, 200);
    }
    std::string failures() {
        std::lock_guard g(m_);
        std::string out;
        for (const auto& [k, body] : failures_) out += fmt::format("{}: {}\n", k, body);
        return out;
    }
    std::string summary() {
        std::lock_guard g(m_);
        std::string out;
        for (const auto& [k, n] : counts_) out += fmt::format("{}{} ×{}", out.empty() ? "" : ", ", k, n);
        return out;
    }

private:
    std::mutex m_;
    std::map<std::string, uint64_t> counts_;
    std::map<std::string, std::string> failures_;
};

// Polls `/health` every 20 ms until stopped; keeps the longest store-lock
// wait the server reported and whether it ever said "degraded".
class HealthPoller {
public:
    HealthPoller(uint16_t port, Tally& tally) {
        thread_ = std::thread([this, port, &tally] {
            while (!stop_) {
                auto r = send(port, "GET", "/health");
                tally.note("health", r);
                if (auto v = json::parse(r.body); v && v->is_object()) {
                    const json::Value* wait = v->find("lock_wait_ms_max");
                    const uint64_t ms = wait ? wait->as_u64().value_or(0) : 0;
                    std::lock_guard g(m_);
                    longest_wait_ms_ = std::max(longest_wait_ms_, ms);
                    seen_wait_field_ = seen_wait_field_ || wait != nullptr;
                    if (const json::Value* s = v->find("status"); s && s->is_string() && s->get_string() == "degraded")
                        degraded_ = true;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~HealthPoller() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t longest_wait_ms() {
        std::lock_guard g(m_);
        return longest_wait_ms_;
    }
    bool seen_wait_field() {
        std::lock_guard g(m_);
        return seen_wait_field_;
    }
    bool degraded() {
        std::lock_guard g(m_);
        return degraded_;
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    uint64_t longest_wait_ms_ = 0;
    bool seen_wait_field_ = false;
    bool degraded_ = false;
};

class StoreLockLoad : public ::testing::Test {
protected:
    void start(size_t memories) {
        src_ = home_.path() / "proj";
        fs::create_directories(src_);
        write_store(test::project_data_of(home_.path(), src_), memories);
        backups_ = home_.path() / "backups";
        auto env = test::private_server_env(home_.path());
        env.push_back("QVZ_BACKUPS_DIR=" + backups_.string());
        auto run = test::start_http_server({.args = {"--src-dir", src_.string()},
                                            .env = env,
                                            .cwd = home_.path(),
                                            .log = home_.path() / "server.log"});
        ASSERT_TRUE(run) << "server did not start";
        server_.emplace(std::move(*run));
    }
    uint16_t port() const { return server_->port; }

    // Runs `clients` threads, client c sending `request(c, n)` as its n-th
    // request, one after the other, for `kRun`.
    using Request = std::function<std::pair<std::string, test::HttpResponse>(unsigned client, uint64_t n)>;
    void drive(unsigned clients, const Request& request) {
        const auto until = Clock::now() + kRun;
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (uint64_t n = 0; Clock::now() < until; ++n) {
                    auto [op, r] = request(c, n);
                    tally_.note(op, r);
                }
            });
        for (auto& t : threads) t.join();
    }

    // What must hold after a run.
    void expect_served(HealthPoller& poller) {
        poller.stop();
        EXPECT_EQ(tally_.failures(), "") << tally_.summary();
        EXPECT_TRUE(poller.seen_wait_field());
        EXPECT_LT(poller.longest_wait_ms(), 5000u) << tally_.summary();
        EXPECT_FALSE(poller.degraded());
        auto list = send(port(), "POST", "/v1/memories/list", R"({"limit":5})");
        EXPECT_EQ(list.status, 200) << list.body;
        std::fprintf(stderr, "answers: %s; longest store-lock wait %llu ms\n", tally_.summary().c_str(),
                     static_cast<unsigned long long>(poller.longest_wait_ms()));
        if (HasFailure()) std::fprintf(stderr, "server log tail:\n%s\n", tail(server_->output()).c_str());
    }

    static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

    std::string remember_body(unsigned client, uint64_t n) {
        json::Value b = json::Value::object();
        b.set("content", realistic_notes::note(1000 + client, n));
        b.set("memory_type", "fact");
        b.set("project", fmt::format("proj-{}", (client + n) % 8));
        return json::to_string(b);
    }

    test::TempDir home_;
    fs::path src_, backups_;
    std::optional<test::ServerProcess> server_;
    Tally tally_;
};

TEST_F(StoreLockLoad, RememberingClientsBesideAFastHealthPoller) {
    ASSERT_NO_FATAL_FAILURE(start(2000));
    HealthPoller poller(port(), tally_);
    drive(24, [&](unsigned c, uint64_t n) {
        return std::make_pair(std::string("remember"),
                              send(port(), "POST", "/v1/memories/remember", remember_body(c, n)));
    });
    expect_served(poller);
}

TEST_F(StoreLockLoad, FullMixBesideRestoresAndThePoller) {
    constexpr size_t kMemories = 2000;
    constexpr unsigned kClients = 64;
    ASSERT_NO_FATAL_FAILURE(start(kMemories));
    auto made = send(port(), "POST", "/v1/backup", "");
    ASSERT_EQ(made.status, 200) << made.body;
    auto backup = json::parse(made.body);
    ASSERT_TRUE(backup && backup->find("backup_path") && backup->find("backup_path")->is_string()) << made.body;
    const std::string backup_path = backup->find("backup_path")->get_string();

    HealthPoller poller(port(), tally_);
    std::atomic<bool> done{false};
    std::thread restorer([&] {
        json::Value b = json::Value::object();
        b.set("path", backup_path);
        const std::string body = json::to_string(b);
        while (!done) {
            tally_.note("restore", send(port(), "POST", "/v1/backup/restore", body));
            for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
        }
    });
    const std::vector<std::string> queries{"deploy pipeline failure", "内存泄漏", "what did alice fix in the parser",
                                           "migration rollback"};
    drive(kClients, [&](unsigned c, uint64_t n) -> std::pair<std::string, test::HttpResponse> {
        // Client c changes only the stored memories c, c + 64, ...: no two
        // clients touch one id.
        const std::string id = fmt::format("mem-{:07}", (c + kClients * (n / 7)) % kMemories);
        const std::string query = queries[(c + n) % queries.size()];
        json::Value a = json::Value::object();
        switch ((c + n) % 7) {
            case 0: return {"remember", send(port(), "POST", "/v1/memories/remember", remember_body(c, n))};
            case 1:
                a.set("query", query);
                a.set("top_k", uint64_t{5});
                return {"recall", send(port(), "POST", "/mcp", test::tool_call_body(n, "recall", std::move(a)))};
            case 2:
                a.set("query", query);
                a.set("top_k", uint64_t{5});
                return {"enrich", send(port(), "POST", "/v1/memories/enrich", json::to_string(a))};
            case 3: return {"list", send(port(), "POST", "/v1/memories/list", R"({"limit":20})")};
            case 4:
                a.set("memory_id", id);
                a.set("content", realistic_notes::variant(realistic_notes::note(1, n), n));
                return {"correct", send(port(), "POST", "/v1/memories/correct", json::to_string(a))};
            case 5:
                a.set("memory_id", id);
                return {"forget", send(port(), "POST", "/v1/memories/forget", json::to_string(a))};
            default:
                return {"archive", send(port(), "POST", "/mcp", test::tool_call_body(n, "archive", std::move(a)))};
        }
    });
    done = true;
    restorer.join();
    expect_served(poller);
}

}  // namespace

}  // namespace store_lock_load_e2e_test
