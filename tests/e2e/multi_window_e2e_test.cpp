// Several windows (`--multi-window`) on one store, each a real server with
// its background cycles on: whatever one window writes, every other window
// shows, and no window writes a stale copy of a record back over another's
// forget or correction, nor its old graph or state over a restore.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "memory_fixtures.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace multi_window_e2e_test {

namespace fs = std::filesystem;
using namespace qvz;
using qvz::test::TempDir;

namespace {

// Text of `words` tokens no other text shares, so that no remember takes
// it for a near-duplicate of another.
std::string unique_text(std::string_view kind, uint64_t a, uint64_t b, int words = 6) {
    std::string out(kind);
    // Different (a, b) pairs give unrelated starting states. The same arguments give the same text
    // again, which lets a test name a seed's text without keeping it. The offsets keep a plain 0,
    // 0 call from starting at zero, a state the loop below could never leave.
    uint64_t x = (a + 1) * 0x9E3779B97F4A7C15ull ^ (b + 7) * 0xC2B2AE3D27D4EB4Full;
    for (int i = 0; i < words; ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        // The mask keeps 48 bits, which is what twelve hex digits hold, so each token adds exactly
        // 14 characters: a space, the q and the digits.
        out += fmt::format(" q{:012x}", x & 0xFFFFFFFFFFFFull);
    }
    return out;
}

test::HttpResponse post(uint16_t port, std::string_view path, const std::string& body) {
    return test::http_request(port, "POST", path, {}, body, std::string("application/json"));
}

// The files' memories by id, read strictly (the view every window must show).
std::map<std::string, std::string> files_of(const fs::path& data) {
    // A failed read is recorded as a test failure at once, even when the caller is polling and a
    // later read succeeds. The map returned is then empty, which must not be taken for an empty
    // store.
    auto loaded = persistence_json::load_memories_strict(data);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    std::map<std::string, std::string> out;
    if (loaded)
        for (const auto& m : *loaded) out[m.id] = m.content;
    return out;
}

// Archived memories by id. No archive file, or an empty one, means that nothing has been archived
// yet; text that does not parse fails the test.
std::map<std::string, std::string> archive_of(const fs::path& data) {
    std::map<std::string, std::string> out;
    auto text = test::read_file_if_exists(data / "archive.json");
    if (!text || text->empty()) return out;
    auto list = persistence_json::memories_from_json_array_text(*text);
    EXPECT_TRUE(list);
    if (list)
        for (const auto& m : *list) out[m.id] = m.content;
    return out;
}

// A window's list by id; nullopt when it did not answer with one.
std::optional<std::map<std::string, std::string>> list_of(uint16_t port) {
    // Expired records are asked for too, because the files are read without any filter and the two
    // maps must be comparable. The limit is far above what these tests store: 90 seeds, 160 notes
    // and 30 batch items at most with three windows.
    auto r = post(port, "/v1/memories/list", R"({"include_expired":true,"limit":50000})");
    auto doc = json::parse(r.body);
    if (r.status != 200 || !doc || !doc->find("memories")) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const json::Value& m : doc->find("memories")->get_array())
        out[m.find("id")->get_string()] = m.find("content")->get_string();
    return out;
}

// Counts for a failure message. With a=1, c=3 shown and a=2, b=5 in the files it reads "1 of the
// files' 2 missing, 1 not in the files, 1 with another text".
std::string describe_difference(const std::map<std::string, std::string>& shown,
                                const std::map<std::string, std::string>& files) {
    size_t missing = 0, extra = 0, differ = 0;
    for (const auto& [id, content] : files) {
        auto it = shown.find(id);
        if (it == shown.end()) ++missing;
        else if (it->second != content) ++differ;
    }
    for (const auto& [id, content] : shown)
        if (!files.contains(id)) ++extra;
    return fmt::format("{} of the files' {} missing, {} not in the files, {} with another text", missing,
                       files.size(), extra, differ);
}

// What the windows were told was done.
struct Acknowledged {
    // Guards the fields below while the writer threads run. Once they are joined, the test thread
    // reads the fields without it.
    std::mutex mu;
    std::set<std::string> remembered;           // ids
    // Kept by content and not by id, since the batch answer is only checked for being a result and
    // no ids are taken from it. The texts are unique, so they serve as keys.
    std::set<std::string> batch_texts;          // contents stored by batch_remember
    std::set<std::string> forgotten;            // ids
    std::map<std::string, std::string> corrected;  // id -> text
    std::set<std::string> archived;             // ids
    std::vector<std::string> failures;
    // Takes `mu` itself, so a caller must not hold the lock: std::mutex is not recursive.
    void fail(std::string what) {
        std::lock_guard l(mu);
        failures.push_back(std::move(what));
    }
};

class MultiWindow : public testing::Test {
protected:
    fs::path src() const { return home_ / "proj"; }
    fs::path data() const { return test::project_data_of(home_.path(), src()); }

    // Seeds without a classification, so that every re-encode rewrites each
    // record it sees; those tagged "arch" are for archiving.
    std::vector<std::string> seed(size_t n, size_t tagged) {
        // Must run before the first window starts, so that every server finds the seeds when it
        // loads. `tagged` must not exceed `n`, or the unsigned subtraction below wraps around.
        fs::create_directories(src());
        fs::create_directories(data());
        std::vector<memory_types::Memory> list;
        std::vector<std::string> ids;
        for (size_t i = 0; i < n; ++i) {
            // The index is padded to twelve digits, so seed 7 is
            // 00000000-0000-4000-8000-000000000007 and the ids have the shape of a UUID.
            auto m = test::make_memory(fmt::format("00000000-0000-4000-8000-{:012}", i), unique_text("seed", 0, i));
            // The tagged seeds are the last ones: with 90 and 10 these are indexes 80 to 89, which
            // lets callers split the ids at a single position.
            if (i >= n - tagged) m.tags = {"arch"};
            // The id is copied before the record is moved into the list, after which `m` can no
            // longer be relied on for it.
            ids.push_back(m.id);
            list.push_back(std::move(m));
        }
        EXPECT_TRUE(persistence_json::write_file_atomic_locked(data() / "memories.json",
                                                               persistence_json::memories_to_json_array(list)));
        return ids;
    }

    // Starts one more window on the same home and source directory, so that all of them share one
    // store. The result is empty when the server did not come up, and callers must check it. Call
    // it from the test thread only, as `runs_` is a plain counter.
    std::optional<test::ServerProcess> start(std::vector<std::string> extra_env = {}) {
        auto env = test::private_server_env(home_.path());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return test::start_http_server({.args = {"--src-dir", src().string(), "--multi-window", "3"},
                                        .env = env,
                                        .cwd = home_.path(),
                                        .log = home_ / fmt::format("server-{}.log", runs_++)});
    }

    // Every window's list equals the files, waited for while background
    // cycles may still be writing.
    void expect_windows_follow_files(const std::vector<test::ServerProcess>& windows) {
        for (size_t w = 0; w < windows.size(); ++w) {
            std::string last;
            // Both sides are read anew on each attempt, because a background write between the two
            // reads makes them differ for a moment. Only a difference that lasts the whole 20
            // seconds fails, and `last` then describes the final attempt.
            const bool same = test::eventually(
                [&] {
                    auto shown = list_of(windows[w].port);
                    auto files = files_of(data());
                    if (shown && *shown == files) return true;
                    last = shown ? describe_difference(*shown, files) : "no list";
                    return false;
                },
                std::chrono::seconds(20));
            EXPECT_TRUE(same) << "window " << w << ": " << last;
        }
    }

    // Compares what was acknowledged with what the files hold now. It takes no lock, so the
    // writers must have been joined, and it may run with the servers up or stopped.
    void expect_nothing_undone(const Acknowledged& ack) {
        const auto live = files_of(data());
        const auto archived = archive_of(data());
        size_t resurrected = 0, reverted = 0, lost = 0, unarchived = 0;
        for (const std::string& id : ack.forgotten)
            if (live.contains(id)) ++resurrected;
        for (const auto& [id, text] : ack.corrected) {
            auto it = live.find(id);
            auto at = archived.find(id);
            // A corrected record may have been archived since, so both places count, the live one
            // first. A record found in neither counts as reverted, just like one with its old
            // text.
            const std::string* now = it != live.end() ? &it->second : at != archived.end() ? &at->second : nullptr;
            if (!now || *now != text) ++reverted;
        }
        // Being archived is not being lost: a remembered id only has to exist in one of the two
        // files.
        for (const std::string& id : ack.remembered)
            if (!live.contains(id) && !archived.contains(id)) ++lost;
        std::set<std::string> contents;
        for (const auto& [id, text] : live) contents.insert(text);
        for (const auto& [id, text] : archived) contents.insert(text);
        for (const std::string& text : ack.batch_texts)
            if (!contents.contains(text)) ++lost;
        // Archiving is a move, so the id must have left the live file as well as reached the
        // archive. A copy in both means that a window wrote its old record back.
        for (const std::string& id : ack.archived)
            if (live.contains(id) || !archived.contains(id)) ++unarchived;
        EXPECT_EQ(resurrected, 0u) << "of " << ack.forgotten.size() << " acknowledged forgets";
        EXPECT_EQ(reverted, 0u) << "of " << ack.corrected.size() << " acknowledged corrections";
        EXPECT_EQ(lost, 0u) << "of " << ack.remembered.size() + ack.batch_texts.size() << " acknowledged remembers";
        EXPECT_EQ(unarchived, 0u) << "of " << ack.archived.size() << " acknowledged archivings";
    }

    void run_windows(size_t n);

    TempDir home_;
    // Number of starts so far. It gives every server, restarted ones included, a log file of its
    // own; the latest is `runs_ - 1`.
    int runs_ = 0;
};

// The id from a remember's answer, or nullopt when the status, the JSON or the field is not as
// expected. Callers count a remember as acknowledged only when they get an id here.
std::optional<std::string> remembered_id(const test::HttpResponse& r) {
    auto doc = json::parse(r.body);
    if (r.status != 200 || !doc) return std::nullopt;
    const json::Value* id = doc->find("memory_id");
    if (!id || !id->is_string()) return std::nullopt;
    return id->get_string();
}

// Window `w` of `n`: its share of forgets and corrections of the seeds, its
// own remembers, one batch and, for the last window, archiving.
void write_share(const test::ServerProcess& s, size_t w, size_t n, const std::vector<std::string>& seeds,
                 size_t editable, Acknowledged& ack) {
    // Seeded from the window number, so each run draws the same numbers and only the timing
    // between windows varies.
    std::mt19937 rng(static_cast<uint32_t>(w * 7919 + 1));
    // The stride gives each window its own seeds, so no seed is both forgotten and corrected and
    // the expected outcome does not depend on timing. With three windows, window 0 takes 0, 3, 6
    // and so on up to 78.
    for (size_t i = w; i < editable; i += n) {
        const std::string& id = seeds[i];
        if (i % 2 == 0) {
            auto r = post(s.port, "/v1/memories/forget", fmt::format(R"({{"memory_id":"{}"}})", id));
            auto doc = json::parse(r.body);
            // Status 200 alone is not enough: the forget counts only if the answer also says that
            // something was deleted.
            if (r.status == 200 && doc && doc->find("deleted") && doc->find("deleted")->get_bool()) {
                std::lock_guard l(ack.mu);
                ack.forgotten.insert(id);
            } else {
                ack.fail(fmt::format("forget {} on window {}: {} {}", id, w, r.status, r.body));
            }
        } else {
            // The expected text includes the window and the seed index, so a record that has gone
            // back to its old text cannot match it.
            const std::string text = unique_text("corrected", w + 100, i);
            json::Value b = json::Value::object();
            b.set("memory_id", id);
            b.set("content", text);
            auto r = post(s.port, "/v1/memories/correct", json::to_string(b));
            if (r.status == 200) {
                std::lock_guard l(ack.mu);
                ack.corrected[id] = text;
            } else {
                ack.fail(fmt::format("correct {} on window {}: {} {}", id, w, r.status, r.body));
            }
        }
        // Remembers of this window go between the edits of the others.
        for (int k = 0; k < 2; ++k) {
            json::Value b = json::Value::object();
            // The added part is 0 to 2, below the factor 4, so different seeds never share a note
            // text. The two notes of one seed can: for i=4, k=0 with a draw of 1 and k=1 with a
            // draw of 0 both give 17. The answer must carry an id in that case too.
            b.set("content", unique_text("note", w + 10, i * 4 + k + rng() % 2));
            b.set("memory_type", "fact");
            auto r = post(s.port, "/v1/memories/remember", json::to_string(b));
            if (auto id = remembered_id(r)) {
                std::lock_guard l(ack.mu);
                ack.remembered.insert(*id);
            } else {
                ack.fail(fmt::format("remember on window {}: {} {}", w, r.status, r.body));
            }
        }
    }
    json::Value items = json::Value::array();
    std::vector<std::string> texts;
    for (int k = 0; k < 10; ++k) {
        texts.push_back(unique_text("batch", w + 20, static_cast<uint64_t>(k)));
        json::Value m = json::Value::object();
        m.set("content", texts.back());
        items.push_back(std::move(m));
    }
    json::Value args = json::Value::object();
    args.set("memories", std::move(items));
    // The batch goes through the MCP endpoint while the other writes use the REST paths, so both
    // ways in are used against the same store at once.
    auto r = test::http_request(s.port, "POST", "/mcp", {}, test::tool_call_body(1, "batch_remember", std::move(args)),
                                std::string("application/json"));
    if (test::tool_text(r)) {
        std::lock_guard l(ack.mu);
        ack.batch_texts.insert(texts.begin(), texts.end());
    } else {
        ack.fail(fmt::format("batch on window {}: {}", w, r.body));
    }
    // Only the last window archives, once its own edits are done; the other windows may still be
    // writing at that time.
    if (w + 1 == n) {
        auto a = post(s.port, "/v1/memories/archive-by-tag", R"({"tag":"arch"})");
        auto doc = json::parse(a.body);
        // Reported before the lock below is taken, because `fail` locks the same mutex.
        if (a.status != 200 || !doc) ack.fail(fmt::format("archive on window {}: {} {}", w, a.status, a.body));
        // Which of the tagged seeds it moved is read from the files: a
        // tagged seed forgotten first is not there to move.
        std::lock_guard l(ack.mu);
        // Seeds from `editable` on are in no window's share of forgets or corrections, so all of
        // them are expected in the archive.
        for (size_t i = editable; i < seeds.size(); ++i) ack.archived.insert(seeds[i]);
    }
}

// Re-encodes (at once and as a job), consolidates and lets the graph flush
// on window `s`.
void rewrite_whole(const test::ServerProcess& s, size_t w, Acknowledged& ack) {
    auto sync_run = post(s.port, "/v1/memories/reclassify-bagua", "{}");
    if (sync_run.status != 200) ack.fail(fmt::format("re-encode on window {}: {} {}", w, sync_run.status, sync_run.body));
    auto started = post(s.port, "/v1/memories/reclassify-bagua", R"({"async":true,"batch_size":16})");
    if (started.status != 202) {
        ack.fail(fmt::format("re-encode job on window {}: {} {}", w, started.status, started.body));
    } else {
        // Waits until the job reports some status other than running, so that consolidation does
        // not start on top of it. An answer without a readable status counts as not ended yet.
        const bool ended = test::eventually([&] {
            auto p = json::parse(test::http_request(s.port, "GET", "/v1/memories/reclassify-bagua/progress").body);
            return p && p->find("status") && p->find("status")->get_string() != "running";
        });
        if (!ended) ack.fail(fmt::format("re-encode job on window {} did not end", w));
    }
    auto consolidated = post(s.port, "/v1/memories/consolidate", R"({"memories":[]})");
    if (consolidated.status != 200)
        ack.fail(fmt::format("consolidate on window {}: {} {}", w, consolidated.status, consolidated.body));
}

void MultiWindow::run_windows(size_t n) {
    // Writes every few hundred milliseconds from the background too.
    const std::vector<std::string> seeds = seed(90, 10);
    // The 10 must match the number of tagged seeds above: indexes 0 to 79 are edited, 80 to 89
    // archived.
    const size_t editable = seeds.size() - 10;
    // Filled completely before any writer starts, because growing the vector moves its elements
    // and the threads hold references into it.
    std::vector<test::ServerProcess> windows;
    for (size_t w = 0; w < n; ++w) {
        auto s = start();
        ASSERT_TRUE(s) << test::read_file_if_exists(home_ / fmt::format("server-{}.log", runs_ - 1)).value_or("");
        windows.push_back(std::move(*s));
    }
    Acknowledged ack;
    {
        // Each thread drives one window. `w` is captured by value, as the loop variable moves on
        // while the threads run.
        std::vector<std::thread> writers;
        for (size_t w = 0; w < n; ++w)
            writers.emplace_back([&, w] { write_share(windows[w], w, n, seeds, editable, ack); });
        for (auto& t : writers) t.join();
    }
    EXPECT_TRUE(ack.failures.empty()) << fmt::format("{}", fmt::join(ack.failures, "\n"));
    // Cleared so that the check after the re-encoding reports only failures of that step.
    ack.failures.clear();
    {
        SCOPED_TRACE("after the writes");
        expect_windows_follow_files(windows);
    }
    // One window after the other rewrites the store, each having seen some records change only
    // through other windows. A window working from an outdated copy would bring back a forgotten
    // record or an old text here.
    for (size_t w = 0; w < n; ++w) rewrite_whole(windows[w], w, ack);
    EXPECT_TRUE(ack.failures.empty()) << fmt::format("{}", fmt::join(ack.failures, "\n"));
    {
        SCOPED_TRACE("after re-encoding and consolidating");
        expect_windows_follow_files(windows);
        expect_nothing_undone(ack);
    }
    // The windows are stopped before the second check, so that anything a server writes while
    // shutting down is covered by it as well.
    for (auto& s : windows) EXPECT_EQ(s.stop(), 0) << s.output();
    SCOPED_TRACE("after every window stopped");
    expect_nothing_undone(ack);
    // A server started now has nothing but the files to go by, so its list shows whether they are
    // complete by themselves. It is compared once, without waiting.
    auto fresh = start();
    ASSERT_TRUE(fresh);
    auto shown = list_of(fresh->port);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown == files_of(data())) << describe_difference(*shown, files_of(data()));
    EXPECT_EQ(fresh->stop(), 0);
}

}  // namespace

// A recall over MCP in one window answers from memory without looking at
// the files when nothing changed them; what the other window has just
// written (acknowledged, so durable) must nevertheless show in the very
// next recall, and what it has just forgotten must be gone from it.
TEST_F(MultiWindow, NextRecallOverMcpShowsTheOtherWindowsWrite) {
    seed(20, 0);
    auto writer = start();
    ASSERT_TRUE(writer);
    auto reader = start();
    ASSERT_TRUE(reader);
    // Returns the raw answer body. The callers only look for the memory's id in it, so they do not
    // depend on how the result is laid out.
    auto recall = [&](const std::string& query) {
        json::Value args = json::Value::object();
        args.set("query", query);
        args.set("top_k", uint64_t{3});
        json::Value params = json::Value::object();
        params.set("name", "recall");
        params.set("arguments", std::move(args));
        json::Value rpc = json::Value::object();
        rpc.set("jsonrpc", "2.0");
        rpc.set("id", uint64_t{1});
        rpc.set("method", "tools/call");
        rpc.set("params", std::move(params));
        auto r = post(reader->port, "/mcp", json::to_string(rpc));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };
    // The reader has its view in memory before the rounds begin.
    recall(unique_text("seed", 0, 3));
    for (uint64_t round = 0; round < 12; ++round) {
        const std::string text = unique_text("fresh", 77, round);
        json::Value b = json::Value::object();
        b.set("content", text);
        b.set("memory_type", "fact");
        const auto answer = post(writer->port, "/v1/memories/remember", json::to_string(b));
        const auto stored = remembered_id(answer);
        ASSERT_TRUE(stored) << answer.status << " " << answer.body;
        // Asked once, with no retry around it, since the promise is about the very next recall. A
        // wait here would hide a reader that catches up late.
        EXPECT_NE(recall(text).find(*stored), std::string::npos) << "round " << round << ": written, not shown";
        auto forgot = post(writer->port, "/v1/memories/forget", fmt::format(R"({{"memory_id":"{}"}})", *stored));
        ASSERT_EQ(forgot.status, 200) << forgot.body;
        // The query is the forgotten text itself, so a reader that still held the record would
        // have an exact match for it.
        EXPECT_EQ(recall(text).find(*stored), std::string::npos) << "round " << round << ": forgotten, still shown";
    }
    EXPECT_EQ(writer->stop(), 0);
    EXPECT_EQ(reader->stop(), 0);
}

// With two windows the stride matches the even and odd split: window 0 does all 40 forgets and
// window 1 all 40 corrections.
TEST_F(MultiWindow, TwoWindowsWritingAtOnceFollowTheFiles) { run_windows(2); }

// With three windows the stride crosses the even and odd split, so every window both forgets and
// corrects.
TEST_F(MultiWindow, ThreeWindowsWritingAtOnceFollowTheFiles) { run_windows(3); }

// Two windows remember large notes (so that the journal passes its 1 MiB cap
// and is compacted in the background every few dozen writes) and forget
// some they were told were stored, while one of them is killed with SIGKILL
// again and again and started anew. Afterwards nothing acknowledged is
// missing (0 lost) and nothing acknowledged as forgotten is back (0
// resurrected). Three kills by default, thirty with QVZ_LONG_TESTS set.
TEST_F(MultiWindow, KilledAgainAndAgainWhileTwoWindowsWriteLosesAndResurrectsNothing) {
    // Only the presence of the variable matters; an empty value also selects the long run.
    const int trials = std::getenv("QVZ_LONG_TESTS") != nullptr ? 30 : 3;
    fs::create_directories(src());
    const std::vector<std::string> env{"QVZ_JOURNAL_MAX_BYTES=1048576"};
    // Optional, so that the slot of a killed window can be emptied and filled with its successor.
    std::vector<std::optional<test::ServerProcess>> windows;
    for (int w = 0; w < 2; ++w) {
        windows.push_back(start(env));
        ASSERT_TRUE(windows.back());
    }
    std::mutex mu;
    std::vector<std::string> acked;                  // remembered, acknowledged
    // An id sent but not acknowledged is undecided: the kill may have come before or after the
    // forget took effect. Such ids are left out of both final checks.
    std::set<std::string> forget_sent, forget_acked;  // forgets asked / acknowledged
    // Shared by both remembering threads, so no two bulk notes get the same number.
    std::atomic<uint64_t> serial{0};
    std::atomic<int> compactions{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Every thread ends with the test, also when an assertion cuts it short.
    struct JoinAll {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        // Destroying a std::thread that is still joinable ends the whole process, so a failed
        // ASSERT that returns early has to join first. After a normal run the threads are already
        // joined and are skipped.
        ~JoinAll() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{stop, threads};
    // Counts the snapshot's replacements, the compactions.
    threads.emplace_back([&] {
        // Zero means that no snapshot has been seen yet, so its first appearance is not counted. A
        // replaced file shows up as a new inode; two replacements within one 20 ms pause count as
        // one, so the total can be too low.
        uint64_t inode = 0;
        while (!stop.load()) {
            struct stat st{};
            if (::stat((data() / "memories.json").c_str(), &st) == 0 && st.st_ino != inode) {
                if (inode != 0) ++compactions;
                inode = st.st_ino;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The port of window `w` as the writers see it; 0 while it is down.
    std::array<std::atomic<uint16_t>, 2> ports{};
    for (int w = 0; w < 2; ++w) ports[w] = windows[w]->port;
    // The loop of one client thread, which either remembers or forgets. Failed requests are not
    // reported, since a kill may cut off any of them; they are just not recorded as acknowledged.
    auto writer = [&](int w, bool forgets) {
        std::mt19937 rng(static_cast<uint32_t>(w * 31 + forgets));
        while (!stop.load()) {
            const uint16_t port = ports[w].load();
            if (port == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (forgets) {
                std::string id;
                {
                    std::lock_guard l(mu);
                    // Picks among the ids stored through either window, so a forget often goes to
                    // a window that did not write the record. It waits for at least five to choose
                    // from.
                    if (acked.size() > 4) id = acked[rng() % acked.size()];
                    // The id is claimed before the request goes out. This keeps the two forgetting
                    // threads off the same id, and a forget that took effect but lost its answer
                    // to a kill is not counted as a lost remember.
                    if (!id.empty() && !forget_sent.insert(id).second) id.clear();
                }
                if (id.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                auto r = post(port, "/v1/memories/forget", fmt::format(R"({{"memory_id":"{}"}})", id));
                auto doc = json::parse(r.body);
                if (r.status == 200 && doc && doc->find("deleted") && doc->find("deleted")->get_bool()) {
                    std::lock_guard l(mu);
                    forget_acked.insert(id);
                }
                continue;
            }
            json::Value b = json::Value::object();
            // 1200 tokens of 14 characters make about 16.8 kB of text, so some 62 notes fill the
            // journal's 1 MiB.
            b.set("content", unique_text("bulk", static_cast<uint64_t>(w), serial.fetch_add(1), 1200));
            b.set("memory_type", "fact");
            if (auto id = remembered_id(post(port, "/v1/memories/remember", json::to_string(b)))) {
                std::lock_guard l(mu);
                acked.push_back(*id);
            }
        }
    };
    // Four threads in all: one that remembers and one that forgets for each window.
    for (int w = 0; w < 2; ++w)
        for (bool forgets : {false, true}) threads.emplace_back(writer, w, forgets);
    std::mt19937 rng(12345);
    for (int trial = 0; trial < trials; ++trial) {
        const int victim = trial % 2;
        // Waits 400 to 1199 ms, so that each kill lands at a different point of the writing; the
        // fixed seed repeats the same waits on every run.
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + rng() % 800));
        // Set to 0 before the kill, so that the writers begin no new requests on this window;
        // those already under way are cut off.
        ports[victim] = 0;
        ::kill(windows[victim]->pid, SIGKILL);
        // Expects 137, the usual code for a process ended by SIGKILL. Any other value would mean
        // that the server had already ended in some other way.
        EXPECT_EQ(windows[victim]->wait_exit(), 128 + SIGKILL);
        auto restarted = start(env);
        ASSERT_TRUE(restarted) << "trial " << trial;
        windows[victim].reset();
        windows[victim].emplace(std::move(*restarted));
        // Published last, when the new server is up and in its slot. From here on the writers use
        // this window again.
        ports[victim] = windows[victim]->port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // Joined before the servers stop, so no request meets a server that is shutting down, and
    // before the lists below are read without the lock.
    for (auto& t : threads) t.join();
    for (auto& s : windows) EXPECT_EQ(s->stop(), 0) << s->output();

    const auto files = files_of(data());
    const auto archived = archive_of(data());
    size_t lost = 0, resurrected = 0;
    // A remembered id may be in either file; only one that no forget was ever sent for must still
    // exist.
    for (const std::string& id : acked)
        if (!forget_sent.contains(id) && !files.contains(id) && !archived.contains(id)) ++lost;
    for (const std::string& id : forget_acked)
        if (files.contains(id)) ++resurrected;
    RecordProperty("kills", trials);
    RecordProperty("compactions", compactions.load());
    RecordProperty("acknowledged", static_cast<int>(acked.size() + forget_acked.size()));
    std::fprintf(stderr, "kill loop: %d kills, %d compactions, %zu remembers and %zu forgets acknowledged\n", trials,
                 compactions.load(), acked.size(), forget_acked.size());
    EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged remembers";
    EXPECT_EQ(resurrected, 0u) << "of " << forget_acked.size() << " acknowledged forgets";
    // Without a single compaction the run would say nothing about kills around one, so that counts
    // as a failure too.
    EXPECT_GT(compactions.load(), 0);
}

}  // namespace multi_window_e2e_test
