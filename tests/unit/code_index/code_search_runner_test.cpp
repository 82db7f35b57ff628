// The search runner over a backend that can be slowed or made to throw:
// busy after the lock wait, timeout with the lock kept until the run ends,
// internal on a throw, and the index swap keeping the old engine on failure.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "code_index/code_search_runner.hpp"
#include "http/server_state.hpp"
#include "test_support.hpp"

using namespace qvz;
using namespace std::chrono_literals;
using code_search_runner::SearchRunError;
namespace asio = boost::asio;

namespace {

class ScriptedBackend : public manager::CodeSearchBackend {
public:
    std::atomic<int> mode{0};  // 0 answers, 1 waits for `release`, 2 throws
    std::atomic<bool> release{false};

    manager::CodeSearchResult search(const std::string& q, uint64_t) const override { return {q, {}, 0, 7}; }
    manager::CodeSearchResult search_batch(const std::vector<std::string>& qs, uint64_t k) const override {
        if (mode == 2) throw std::runtime_error("boom");
        while (mode == 1 && !release) std::this_thread::sleep_for(1ms);
        return search(qs.empty() ? "" : qs[0], k);
    }
    manager::CodeIndexStats stats() const override { return {{}, 3, 7, 1.0f}; }
    manager::CodeSearchResult recent(uint64_t) const override { return {}; }
};

const code_search_runner::RunLimits kQuick{50ms, 100ms};

}  // namespace

TEST(CodeSearchRunner, BusyTimeoutAndInternal) {
    auto slot = std::make_shared<server_state::CodeSearchCell>();
    auto backend = std::make_shared<ScriptedBackend>();
    slot->backend = backend;
    auto ok = code_search_runner::search_code_index(slot, {"q"}, 5, {2s, 2s});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->total_indexed, 7u);

    backend->mode = 1;
    auto slow = code_search_runner::search_code_index(slot, {"q"}, 5, kQuick);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), SearchRunError::timeout);
    // The timed-out run still holds the index: the next one is busy.
    auto next = code_search_runner::search_code_index(slot, {"q"}, 5, kQuick);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), SearchRunError::busy);
    EXPECT_FALSE(code_search_runner::stats_within(slot, 10ms));
    backend->release = true;
    backend->mode = 2;
    // Once it ends, runs go through again; a throw is internal and frees the lock.
    auto thrown = code_search_runner::search_code_index(slot, {"q"}, 5, {2s, 2s});
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), SearchRunError::internal);
    backend->mode = 0;
    // Runs that must go through get a generous deadline: a busy machine may
    // take longer than the quick one to start them.
    EXPECT_TRUE(code_search_runner::search_code_index(slot, {"q"}, 5, {2s, 2s}));
    auto stats = code_search_runner::stats_within(slot, 2s);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->file_count, 3u);
}

// The coroutine form on one thread and no pool: many runs wait at once
// behind a slow search without a thread each; those still queued when it
// ends are served in arrival order, the rest answer busy at their deadline.
TEST(CodeSearchRunner, AsyncRunsWaitWithoutThreads) {
    auto slot = std::make_shared<server_state::CodeSearchCell>();
    auto backend = std::make_shared<ScriptedBackend>();
    slot->backend = backend;
    backend->mode = 1;
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc);
    using Found = std::expected<manager::CodeSearchResult, SearchRunError>;
    auto run = [&](std::string q, code_search_runner::RunLimits limits) {
        std::function<manager::CodeSearchResult(manager::CodeSearchBackend&)> op =
            [q](manager::CodeSearchBackend& b) { return b.search_batch({q}, 5); };
        return asio::co_spawn(strand, code_search_runner::run_on_code_search_async<manager::CodeSearchResult>(
                                          slot, std::move(op), limits),
                              asio::use_future);
    };
    std::future<Found> slow = run("slow", {2s, 60s});
    std::vector<std::future<Found>> impatient;
    // Fewer than the cap on runs in flight (16 at least), or the last would
    // be turned away at once.
    for (int i = 0; i < 10; ++i) impatient.push_back(run("impatient", {20ms, 60s}));
    std::future<Found> patient = run("patient", {60s, 60s});
    auto work = asio::make_work_guard(ioc);
    std::thread io([&ioc] { ioc.run(); });
    // Stopped and joined whatever the assertions do.
    std::shared_ptr<void> join(nullptr, [&](void*) {
        backend->release = true;
        work.reset();
        ioc.stop();
        io.join();
    });
    for (auto& f : impatient) {
        Found r = f.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SearchRunError::busy);
    }
    backend->release = true;
    Found first = slow.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->query, "slow");
    Found second = patient.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->query, "patient");
}

namespace {

// Lets the test hold the thread that ran a search after that search has
// answered, and tells which thread it was.
struct RunGate {
    std::atomic<std::thread::id> runner{};
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
};

// A result whose moved copies, when destroyed on the thread that ran the
// search, wait there until the test lets them go: that thread's last steps
// then come after the answer and after whatever the test does meanwhile.
struct Lingering {
    std::shared_ptr<RunGate> gate;
    bool moved = false;
    Lingering() = default;
    explicit Lingering(std::shared_ptr<RunGate> g) : gate(std::move(g)) {}
    Lingering(Lingering&& o) noexcept : gate(o.gate), moved(true) {}
    Lingering& operator=(Lingering&& o) noexcept {
        gate = o.gate;
        moved = true;
        return *this;
    }
    ~Lingering() {
        if (moved && gate && gate->runner.load() == std::this_thread::get_id()) gate->released.wait();
    }
};

}  // namespace

// A run's thread may end long after its caller answered (the run timed out,
// or only its last steps remain) and after the caller's context is gone, as
// at server shutdown: it must not touch that context then.
TEST(CodeSearchRunner, RunEndingAfterItsContextIsGone) {
    struct Case {
        const char* name;
        bool times_out;
    };
    for (const Case c : {Case{"answered", false}, Case{"timed out", true}}) {
        SCOPED_TRACE(c.name);
        auto slot = std::make_shared<server_state::CodeSearchCell>();
        slot->backend = std::make_shared<ScriptedBackend>();
        std::weak_ptr<server_state::CodeSearchCell> run_alive = slot;
        auto gate = std::make_shared<RunGate>();
        std::function<Lingering(manager::CodeSearchBackend&)> op = [gate, c](manager::CodeSearchBackend&) {
            gate->runner = std::this_thread::get_id();
            if (c.times_out) gate->released.wait();
            return Lingering(gate);
        };
        const code_search_runner::RunLimits limits{60s, c.times_out ? 20ms : 60s};
        auto ioc = std::make_unique<asio::io_context>();
        auto answer = asio::co_spawn(
            asio::make_strand(*ioc),
            code_search_runner::run_on_code_search_async<Lingering>(std::move(slot), std::move(op), limits),
            asio::use_future);
        std::thread io([&ioc] { ioc->run(); });
        auto got = answer.get();
        io.join();
        ioc.reset();
        ASSERT_EQ(got.has_value(), !c.times_out);
        if (c.times_out) {
            EXPECT_EQ(got.error(), SearchRunError::timeout);
        }
        // The run's thread takes its last steps now that the context is gone,
        // and lets the slot go once it has ended.
        gate->let_go.set_value();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!run_alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(run_alive.expired());
    }
}

// A coroutine waiting for the lock whose context is destroyed (server
// shutdown) leaves the queue, or hands on a lock granted to it meanwhile:
// the lock never passes to a waiter that is gone.
TEST(CodeSearchRunner, LockWaitEndingWithItsContext) {
    for (const bool granted_first : {false, true}) {
        SCOPED_TRACE(granted_first ? "granted first" : "still queued");
        fair_lock::FairLock lock;
        fair_lock::Guard held = fair_lock::acquire(lock);
        std::optional<fair_lock::Guard> got;
        auto ioc = std::make_unique<asio::io_context>();
        asio::co_spawn(asio::make_strand(*ioc),
                       code_search_runner::detail::acquire_until_async(lock, fair_lock::Clock::now() + 60s),
                       [&got](std::exception_ptr, fair_lock::Guard g) { got.emplace(std::move(g)); });
        ioc->poll();
        ASSERT_EQ(lock.waiting(), 1u);
        // The grant's wake-up is posted to the context, which never runs it.
        if (granted_first) held.unlock();
        ioc.reset();
        EXPECT_FALSE(got);
        EXPECT_EQ(lock.waiting(), 0u);
        held.unlock();
        EXPECT_FALSE(lock.is_locked());
        EXPECT_TRUE(fair_lock::try_acquire(lock));
    }
}

TEST(CodeSearchRunner, IndexSwapOnlyOnSuccess) {
    qvz::test::TempDir tmp;
    qvz::test::write_file(tmp.path() / "app" / "lib" / "x.py", "def parse(s):\n    return s\n");
    auto slot = std::make_shared<server_state::CodeSearchCell>();
    std::shared_ptr<manager::CodeSearchBackend> first = manager::new_code_search_engine();
    slot->backend = first;
    auto missing = code_search_runner::index_project(slot, (tmp.path() / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "目录不存在: " + (tmp.path() / "nope").string());
    EXPECT_EQ(slot->backend, first);

    auto built = code_search_runner::index_project(slot, (tmp.path() / "app").string() + "/");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->file_count, 1u);
    EXPECT_NE(slot->backend, first);
    auto found = code_search_runner::search_code_index(slot, {"parse"}, 5);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->results.size(), 1u);
    // Relative to the source folder's parent.
    EXPECT_EQ(found->results[0].chunk.file_path, "app/lib/x.py");
}
