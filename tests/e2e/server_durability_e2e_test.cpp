// The real quillstack-server under SIGTERM while remember calls stream in:
// every memory whose write the server acknowledged must be on disk after the
// shutdown, the instance lock must not name the dead process, and the next
// start must see all of them.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "base/datetime.hpp"
#include "base/json.hpp"
#include "store/persistence/json.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using qvz::test::project_data_of;
using qvz::test::read_file;
using qvz::test::start_project_server;
using qvz::test::TempDir;

namespace {

// Distinct made-up words, so that no two memories look alike to the
// near-duplicate merge (shared numbers alone would not keep them apart).
// Six syllables from 24 spell every number below 24^6 once; the odd
// multiplier, prime to 3, shuffles that range one to one, so distinct keys
// always give distinct words and neighbouring keys share few syllables.
std::string made_up_word(uint64_t k) {
    // The number of syllables is the base of the spelling and sets the range below, so a list of
    // another length works as long as the multiplier stays prime to that length.
    static constexpr const char* kSyllables[] = {"ka",  "lo",  "mi",  "ve",  "ru",  "zan", "pel", "tor",
                                                 "qui", "bex", "dru", "sof", "yam", "gil", "nox", "wep",
                                                 "fra", "hul", "jin", "osk", "tep", "vur", "zel", "cim"};
    constexpr uint64_t n = std::size(kSyllables);
    constexpr uint64_t kRange = n * n * n * n * n * n;
    // Reducing k first keeps the product far below 2^64, since the range is 191102976. For k = 1
    // this gives 1000003, whose base-24 digits, lowest first, are 19, 2, 8, 0, 3, 0, so the word
    // is "oskmiquikaveka".
    uint64_t h = (k % kRange) * 1000003ull % kRange;
    std::string w;
    // Exactly six digits are taken even when h reaches zero early; each missing digit then spells
    // "ka", and k = 0 gives "ka" six times.
    for (int i = 0; i < 6; ++i) {
        w += kSyllables[h % n];
        h /= n;
    }
    return w;
}

// Wraps the content in the arguments of a "remember" tool call, with the type fixed to "fact"; the
// caller picks the request id.
std::string remember_body(uint64_t request_id, const std::string& content) {
    qvz::json::Value args = qvz::json::Value::object();
    args.set("content", content);
    args.set("memory_type", "fact");
    return qvz::test::tool_call_body(request_id, "remember", std::move(args));
}


// One write the server confirmed: the id cut from its answer, the content as it was sent, and the
// round, which serves the failure messages.
struct Acked {
    std::string id;
    std::string content;
    int round;
};

// Id to content of every memory on disk, read the way the server reads it.
std::expected<std::map<std::string, std::string>, std::string> contents_on_disk(const fs::path& data) {
    qvz::persistence_json::JsonPersistence persistence(data);
    auto loaded = qvz::persistence_json::load_memories_from_disk(persistence);
    // A load error is turned into its text, so that the callers can print it from a failed
    // assertion.
    if (!loaded) return std::unexpected(loaded.error().display());
    std::map<std::string, std::string> out;
    // If an id came up twice in the loaded list, the later entry would win.
    for (const auto& m : *loaded) out[m.id] = m.content;
    return out;
}

}  // namespace

// Twenty rounds run on one home folder, so the data of every earlier round is loaded and carried
// on by the next server. The checks of the exit, the log and the lock follow each stop; the stored
// memories are compared once, after the last round.
TEST(ServerCliBinary, SigtermDuringRemembersLosesNoAcknowledgedMemory) {
    TempDir home;
    const fs::path src = home / "proj";
    fs::create_directories(src);
    const fs::path data = project_data_of(home.path(), src);

    // The trace prints the seed with any failure, which allows the same stop targets to be drawn
    // again; the interleaving of the clients still differs from run to run.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> stop_after(3, 15);

    constexpr int kRounds = 20;
    constexpr int kClients = 2;
    // Sizes and offsets here count UTF-8 bytes: the prefix is 15 bytes long, so the 36-character
    // id takes bytes 15 to 50 of the answer.
    const std::string_view prefix = "已记住 (ID: ";
    // Both clients append to this list under acked_mu. The main thread reads it after the last
    // join, where no lock is needed.
    std::vector<Acked> acked;
    std::mutex acked_mu;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto server = start_project_server(home.path(), src, round);
        ASSERT_TRUE(server) << "the server did not come up";
        const int target = stop_after(rng);
        // The counter and the odd answer belong to one round, so each round has to reach its own
        // target afresh.
        std::atomic<int> answered{0};
        std::string odd_answer;  // the first answer that is neither an acknowledgement nor a hang-up
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // The client number is copied because the loop variable moves on; the rest is captured
            // by reference, including locals of this round, so the threads must be joined before
            // the round's scope ends.
            clients.emplace_back([&, c] {
                const uint16_t port = server->port;
                for (int item = 0;; ++item) {
                    // Keys stay distinct while a client sends fewer than 10000 items in a round.
                    // Round 3, client 1, item 4 gives (3 * 2 + 1) * 10000 + 4 = 70004, and its
                    // five words use the numbers 350020 to 350024, which no other key touches.
                    const uint64_t key = (static_cast<uint64_t>(round) * kClients + c) * 10000 + item;
                    const std::string content =
                        fmt::format("{} {} {} notes that {} {} during round {} client {} item {}", made_up_word(key * 5),
                                    made_up_word(key * 5 + 1), made_up_word(key * 5 + 2), made_up_word(key * 5 + 3),
                                    made_up_word(key * 5 + 4), round, c, item);
                    auto r = qvz::test::http_request(port, "POST", "/mcp", {}, remember_body(key, content),
                                                     std::string("application/json"));
                    // This is the one way out of the loop, so a client runs until the server stops
                    // answering. The write in flight is not recorded, as it was never
                    // acknowledged.
                    if (r.status == 0) return;  // the server went away
                    auto text = qvz::test::tool_text(r);
                    std::lock_guard lk(acked_mu);
                    // The length check makes sure that the 36 bytes cut out below are a whole id
                    // and not the tail of a shorter answer.
                    if (!text || !text->starts_with(prefix) || text->size() < prefix.size() + 36) {
                        if (odd_answer.empty()) odd_answer = fmt::format("{} {}", r.status, r.body);
                        continue;
                    }
                    // The entry is stored before the count goes up, so each counted answer already
                    // has its record in the list.
                    acked.push_back({text->substr(prefix.size(), 36), content, round});
                    ++answered;
                }
            });
        }
        qvz::test::eventually([&] { return answered.load() >= target; });
        // This is an EXPECT because the clients are still running: returning here would destroy
        // joinable threads and end the whole test program.
        EXPECT_GE(answered.load(), target) << read_file(server->log);
        ::kill(server->pid, SIGTERM);
        // The pid is copied before the wait, so that the lock check below does not depend on what
        // the wait leaves in the server object.
        const pid_t dead = server->pid;
        const int code = server->wait_exit();
        // The joins have to follow the stop, since the clients leave their loops when the
        // connection fails. Joining before the signal would wait forever.
        for (auto& t : clients) t.join();
        const std::string log = read_file(server->log);
        EXPECT_EQ(code, 0) << log;
        // A clean exit code is not enough: the log must also be free of the message that saving
        // lifecycle.json before the exit failed.
        EXPECT_EQ(log.find("退出前保存 lifecycle.json 失败"), std::string::npos) << log;
        EXPECT_EQ(odd_answer, "");
        const fs::path lock = data / ".qvz.lock";
        // Both outcomes are accepted, a removed lock file and one left in place, as long as its
        // text is not the pid of the process that just ended.
        if (fs::exists(lock)) {
            EXPECT_NE(read_file(lock), std::to_string(dead));
        }
        // The EXPECTs above let the round finish its joins; this ends the test at the first bad
        // round, before another server changes the evidence on disk.
        if (::testing::Test::HasFailure()) return;
    }
    // Without a single acknowledgement the loops below would have nothing to compare and would
    // pass.
    ASSERT_FALSE(acked.empty());

    // What the disk holds, read the way the server reads it.
    const auto disk = contents_on_disk(data);
    ASSERT_TRUE(disk) << disk.error();
    const std::map<std::string, std::string>& on_disk = *disk;
    size_t missing = 0;
    for (const auto& a : acked) {
        auto it = on_disk.find(a.id);
        if (it == on_disk.end()) {
            ++missing;
            ADD_FAILURE() << "acknowledged in round " << a.round << " but not on disk: " << a.id << " " << a.content;
        } else {
            // The stored text has to contain what was sent but may hold more, so a memory that was
            // extended with other text still counts as kept.
            EXPECT_NE(it->second.find(a.content), std::string::npos)
                << "acknowledged in round " << a.round << " as " << a.id << ": " << a.content
                << "\nstored: " << it->second;
        }
    }
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged";

    // A graceful stop leaves no half-written journal line behind.
    const fs::path journal = qvz::persistence_json::JsonPersistence(data).journal_path;
    if (fs::exists(journal)) {
        const std::string lines = read_file(journal);
        // Walks the journal line by line; nl is set in the body before the loop step uses it, also
        // on the path that skips an empty line.
        for (size_t start = 0, nl; start < lines.size(); start = nl + 1) {
            nl = lines.find('\n', start);
            // A last line without a newline is still parsed, since that is where a torn write
            // would show. For a text of 5 bytes with its newline at 2, the pieces are bytes 0 to 1
            // and 3 to 4.
            if (nl == std::string::npos) nl = lines.size();
            if (nl == start) continue;
            EXPECT_TRUE(qvz::json::parse(lines.substr(start, nl - start))) << "torn journal line at byte " << start;
        }
    }

    // The next start sees every acknowledged memory.
    auto last = start_project_server(home.path(), src, kRounds);
    ASSERT_TRUE(last) << "the server did not come up on the data it left";
    std::set<std::string> listed;
    // Reads the list in pages of 100 and collects the ids in a set, so an id that shows up on two
    // pages counts once.
    for (size_t offset = 0;; offset += 100) {
        qvz::json::Value args = qvz::json::Value::object();
        args.set("limit", uint64_t{100});
        args.set("offset", static_cast<uint64_t>(offset));
        qvz::json::Value params = qvz::json::Value::object();
        params.set("name", "list_memories");
        params.set("arguments", std::move(args));
        qvz::json::Value req = qvz::json::Value::object();
        req.set("jsonrpc", "2.0");
        req.set("id", static_cast<uint64_t>(offset + 1));
        req.set("method", "tools/call");
        req.set("params", std::move(params));
        auto text = qvz::test::tool_text(qvz::test::http_request(last->port, "POST", "/mcp", {}, qvz::json::to_string(req),
                                                      std::string("application/json")));
        ASSERT_TRUE(text) << read_file(last->log);
        size_t before = listed.size();
        // The marker is 5 bytes long, so the id starts at pos + 5, and the search resumes there.
        for (size_t pos = 0; (pos = text->find("ID: `", pos)) != std::string::npos; pos += 5)
            listed.insert(text->substr(pos + 5, 36));
        // A page that brings no new id marks the end. The bound on the offset stops the loop even
        // if the server kept returning new ids.
        if (listed.size() == before || offset > 10000) break;
    }
    for (const auto& a : acked)
        EXPECT_TRUE(listed.contains(a.id)) << "not listed after the restart: " << a.id << " " << a.content;
    EXPECT_EQ(read_file(last->log).find("追加日志有"), std::string::npos) << read_file(last->log);
    ::kill(last->pid, SIGTERM);
    EXPECT_EQ(last->wait_exit(), 0) << read_file(last->log);
}

// Corrections and forgets flush their journal lines after letting go of the
// store lock, and answer only once the flush is done. Killed (SIGKILL) at a
// random point while both stream in, the server must leave on disk every
// acknowledged correction and no acknowledged forgotten memory; a change
// sent but not answered may or may not be there.
TEST(ServerCliBinary, SigkillDuringCorrectionsAndForgetsLosesNoAcknowledgedChange) {
    TempDir home;
    const fs::path src = home / "proj";
    fs::create_directories(src);
    const fs::path data = project_data_of(home.path(), src);
    constexpr int kRounds = 12;
    constexpr size_t kSeeded = 400;
    {
        fs::create_directories(data);
        // The seeds are written through the store's own code before any server runs, and p goes
        // out of scope with this block, ahead of the first start.
        auto p = qvz::persistence_json::open(data);
        ASSERT_TRUE(p) << p.error().display();
        std::vector<qvz::memory_types::Memory> seed;
        for (size_t i = 0; i < kSeeded; ++i) {
            qvz::memory_types::Memory m;
            m.id = fmt::format("seed-{:04}", i);
            // Seed i takes the words 2i and 2i + 1, so no two seeds share a made-up word.
            m.content = fmt::format("{} {} seeded note {}", made_up_word(i * 2), made_up_word(i * 2 + 1), i);
            m.created_at = m.updated_at = qvz::datetime::now_utc();
            seed.push_back(std::move(m));
        }
        ASSERT_TRUE(qvz::persistence_json::save_memories(**p, seed));
    }
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> stop_after(4, 30);

    // Even seeds are corrected, odd ones forgotten, each by one client.
    std::map<std::string, std::string> acked_content, sent_content;
    std::set<std::string> acked_forgotten, sent_forgotten;
    std::mutex mu;
    // Both counters move in steps of two from different parities, so the clients never touch the
    // same seed. They live outside the rounds, and each round goes on where the last one was
    // killed.
    size_t next_correct = 0, next_forget = 1;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto server = start_project_server(home.path(), src, round);
        ASSERT_TRUE(server) << "the server did not come up";
        const int target = stop_after(rng);
        std::atomic<int> answered{0};
        std::string odd_answer;
        auto client = [&](bool correct) {
            for (uint64_t n = 0;; ++n) {
                std::string id, content;
                qvz::json::Value args = qvz::json::Value::object();
                {
                    // The lock covers the choice of the seed and the note that it was sent, not
                    // the request itself, so the two clients' calls can overlap in the server.
                    std::lock_guard lk(mu);
                    if (correct) {
                        // Corrections wrap around: after seed-0398 the counter is 400 and gives
                        // seed-0000 again. The seed count must stay even, or the wrap would reach
                        // the odd seeds.
                        id = fmt::format("seed-{:04}", next_correct % kSeeded);
                        next_correct += 2;
                        content = fmt::format("corrected in round {} as {} {}", round, n, made_up_word(n + 7));
                        sent_content[id] = content;
                    } else {
                        // Forgets do not wrap, because a seed can be forgotten once; this client
                        // ends when the odd seeds have run out.
                        if (next_forget >= kSeeded) return;
                        id = fmt::format("seed-{:04}", next_forget);
                        next_forget += 2;
                        sent_forgotten.insert(id);
                    }
                }
                args.set("memory_id", id);
                if (correct) args.set("content", content);
                auto r = qvz::test::http_request(server->port, "POST", "/mcp", {},
                                                 qvz::test::tool_call_body(n + 1, correct ? "correct_memory" : "forget",
                                                                           std::move(args)),
                                                 std::string("application/json"));
                if (r.status == 0) return;  // the server went away
                auto text = qvz::test::tool_text(r);
                std::lock_guard lk(mu);
                const std::string_view want = correct ? "已修正记忆 (ID: " : "已删除记忆: ";
                // The id is known from the request, so the start of the answer is enough to tell
                // an acknowledgement.
                if (!text || !text->starts_with(want)) {
                    if (odd_answer.empty()) odd_answer = fmt::format("{} {}", r.status, r.body);
                    continue;
                }
                if (correct)
                    acked_content[id] = content;
                else
                    acked_forgotten.insert(id);
                ++answered;
            }
        };
        std::thread corrector(client, true), forgetter(client, false);
        qvz::test::eventually([&] { return answered.load() >= target || next_forget >= kSeeded; });
        ::kill(server->pid, SIGKILL);
        // The exit code is not checked, as a killed process cannot report a clean one. The wait
        // still makes sure that the process is gone before the next round starts on the same
        // folder.
        server->wait_exit();
        corrector.join();
        forgetter.join();
        EXPECT_EQ(odd_answer, "") << read_file(server->log);
        if (::testing::Test::HasFailure()) return;
    }
    ASSERT_FALSE(acked_content.empty());
    ASSERT_FALSE(acked_forgotten.empty());

    const auto disk = contents_on_disk(data);
    ASSERT_TRUE(disk) << disk.error();
    const std::map<std::string, std::string>& on_disk = *disk;
    // For a seed corrected more than once, the map holds the last acknowledged text, and an older
    // one on disk fails the check.
    for (const auto& [id, content] : acked_content) {
        auto it = on_disk.find(id);
        ASSERT_NE(it, on_disk.end()) << "corrected memory lost: " << id;
        // The last correction sent may have landed without its answer.
        EXPECT_TRUE(it->second == content || it->second == sent_content[id])
            << id << " acknowledged as: " << content << "\nstored: " << it->second;
    }
    for (const std::string& id : acked_forgotten) EXPECT_FALSE(on_disk.contains(id)) << "forgotten memory back: " << id;
    // Nothing else went.
    for (size_t i = 0; i < kSeeded; ++i) {
        const std::string id = fmt::format("seed-{:04}", i);
        // Seeds sent for forgetting are left out, since an unanswered forget may have taken
        // effect. The even seeds and the odd ones not yet reached must all be there.
        if (!sent_forgotten.contains(id)) {
            EXPECT_TRUE(on_disk.contains(id)) << "lost: " << id;
        }
    }
}
