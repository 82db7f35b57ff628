/*
 * Exercises the locks, lock statistics, shared flush and background worker of qvz::sync with real
 * threads. The queueing tests hold a guard, start threads that block on it and poll the waiter
 * counts through wait_until, because the order of arrival has to be fixed before the order of
 * entry can be checked. The statistics live for the whole process, so those tests compare
 * snapshots, and the warning given once per process is captured in a forked child. The flush and
 * worker tests pass in callbacks whose counters show which requests each run covered.
 */
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qvz::sync::LockOp;
using qvz::sync::RwLock;

// Spins until `cond` holds; the lock tests need to know that a thread has
// really started waiting before they go on.
template <class Cond>
void wait_until(Cond cond) {
    // ASSERT_TRUE returns only from this helper. A condition that never holds is recorded as a
    // failure, but the calling test carries on with its next line.
    ASSERT_TRUE(qvz::test::eventually(cond)) << "condition never became true";
}

// Runs `body` in a forked child and returns what it wrote to standard error.
template <class Body>
std::string stderr_of_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        // _exit does not flush stdio buffers, so anything still buffered would be lost without
        // this.
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. Otherwise read would never report end of
    // file and the loop would hang after the child exits.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The child is reaped after the pipe is drained. Waiting first could deadlock if the child
    // filled the pipe and blocked in its write.
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

// Event log shared by the test threads. They add entries while still holding the RwLock under
// test, so entries from holders that exclude each other stand in the order in which they got in.
class Journal {
public:
    void add(std::string what) {
        std::lock_guard lk(m_);
        events_.push_back(std::move(what));
    }
    std::vector<std::string> events() {
        std::lock_guard lk(m_);
        // Returns a copy made under the mutex, so the caller can inspect it without holding
        // anything.
        return events_;
    }

private:
    std::mutex m_;
    std::vector<std::string> events_;
};

TEST(SyncRwLock, WaitingWriterHoldsBackNewReaders) {
    RwLock lock;
    Journal journal;
    auto first_reader = qvz::sync::read(lock);

    std::thread writer([&] {
        auto g = qvz::sync::write(lock);
        journal.add("writer");
    });
    wait_until([&] { return lock.waiting_writers() == 1; });

    // Only a reader holds the lock here, and a second reader would normally get in beside it. The
    // refusal comes from the queued writer alone.
    EXPECT_FALSE(qvz::sync::try_read(lock));
    std::atomic<bool> late_reader_in{false};
    std::thread late_reader([&] {
        auto g = qvz::sync::read(lock);
        late_reader_in = true;
        journal.add("reader");
    });
    // Gives the late reader time to get in wrongly. A slow machine can make this check miss an
    // error but cannot make it fail, since the reader has to stay out until first_reader unlocks.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(late_reader_in.load());

    // Must come before the joins, because both threads are blocked behind this guard.
    first_reader.unlock();
    writer.join();
    late_reader.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"writer", "reader"}));
    EXPECT_TRUE(qvz::sync::try_write(lock));
}

TEST(SyncRwLock, TimedAcquisitionGivesUpWhileHeld) {
    RwLock lock;
    {
        auto w = qvz::sync::write(lock);
        std::thread other([&] {
            EXPECT_FALSE(qvz::sync::try_write_for(lock, 20ms));
            EXPECT_FALSE(qvz::sync::try_read_for(lock, 20ms));
        });
        other.join();
    }
    EXPECT_TRUE(qvz::sync::try_read_for(lock, 20ms));
    // The read guard of the previous statement was a temporary and is already gone, so the lock is
    // free and even a zero timeout must succeed.
    EXPECT_TRUE(qvz::sync::try_write_for(lock, 0ms));
}

TEST(SyncRwLock, WriterThatGivesUpReleasesQueuedReaders) {
    // A starved machine can let the writer give up before this thread sees
    // it queued; that round shows nothing, so it is tried again with a longer
    // wait until one round has the reader queue behind the waiting writer.
    bool seen_queued = false;
    for (auto give_up : {100ms, 1000ms, 10000ms, 60000ms}) {
        RwLock lock;
        auto holder = qvz::sync::read(lock);
        std::atomic<bool> writer_done{false};
        std::thread writer([&] {
            EXPECT_FALSE(lock.try_lock_for(give_up));
            writer_done = true;
        });
        // Also stops on writer_done, because a short wait may be over before this thread ever
        // observes the writer in the queue.
        wait_until([&] { return lock.waiting_writers() == 1 || writer_done.load(); });
        // Read again after the wait. If the 100ms writer has already left, the round does not
        // count and the next one runs with 1000ms.
        seen_queued = !writer_done.load();
        std::atomic<bool> reader_in{false};
        std::thread reader([&] {
            auto g = qvz::sync::read(lock);
            reader_in = true;
        });
        // The first reader still holds its side: the queued reader may only
        // come in because the writer gave up.
        wait_until([&] { return reader_in.load(); });
        EXPECT_TRUE(writer_done.load());
        writer.join();
        reader.join();
        if (seen_queued) break;
    }
    EXPECT_TRUE(seen_queued);
}

TEST(SyncRwLock, WritersEnterInArrivalOrderAndAGivenUpTurnIsSkipped) {
    RwLock lock;
    std::vector<int> order;
    std::vector<std::thread> writers;
    {
        auto held = qvz::sync::write(lock);
        for (int i = 0; i < 5; ++i) {
            // The index is captured by value because the loop variable changes while the threads
            // run.
            writers.emplace_back([&, i] {
                if (i == 2) {
                    // Gives up while still waiting: the writers behind it
                    // must not stall on its turn.
                    EXPECT_FALSE(lock.try_lock_for(400ms));
                    return;
                }
                auto w = qvz::sync::write(lock);
                // The vector needs no mutex of its own, since the write guard makes each push_back
                // exclusive.
                order.push_back(i);
            });
            // Starting the next thread only once this one is queued makes arrival order equal
            // index order: after i == 2 the count has to be 3.
            wait_until([&] { return lock.waiting_writers() == size_t(i) + 1; });
        }
        // All five queued; now the one in the middle leaves.
        wait_until([&] { return lock.waiting_writers() == 4; });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
}

TEST(SyncRwLock, TryLocksByState) {
    RwLock lock;
    EXPECT_TRUE(qvz::sync::try_read(lock));  // released at once
    {
        auto r = qvz::sync::read(lock);
        EXPECT_TRUE(qvz::sync::try_read(lock));
        EXPECT_FALSE(qvz::sync::try_write(lock));
    }
    {
        auto w = qvz::sync::write(lock);
        EXPECT_FALSE(qvz::sync::try_read(lock));
        EXPECT_FALSE(qvz::sync::try_write(lock));
    }
    EXPECT_TRUE(qvz::sync::try_write(lock));
}

TEST(SyncRwLock, GuardMayBeReleasedOnAnotherThread) {
    RwLock lock;
    auto w = qvz::sync::write(lock);
    // The lambda is mutable because unlock changes the captured guard. Joining at once makes sure
    // the release has happened before the checks below.
    std::thread([g = std::move(w)]() mutable { g.unlock(); }).join();
    // The moved-from guard must own nothing, or its destructor would release the lock a second
    // time.
    EXPECT_FALSE(w.owns_lock());
    EXPECT_TRUE(qvz::sync::try_write(lock));
}

TEST(SyncRwLock, ManyThreadsKeepExclusion) {
    RwLock lock;
    // A plain int, protected by the lock alone. A writer raises it in two separate steps, so it is
    // odd only in the middle of a write, and a reader that sees an odd value was let in beside a
    // writer.
    int value = 0;
    std::atomic<int> readers_seen_odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto g = qvz::sync::write(lock);
                ++value;
                ++value;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto g = qvz::sync::read(lock);
                if (value % 2 != 0) ++readers_seen_odd;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four writers, 2000 rounds, two increments each give 16000. An increment lost to overlapping
    // writers would leave less.
    EXPECT_EQ(value, 4 * 2000 * 2);
    EXPECT_EQ(readers_seen_odd.load(), 0);
}

TEST(SyncRwLock, AReaderWaitsOnlyForTheWritersAheadOfItNeverForLaterOnes) {
    // reader inside, then writer W1, reader R, writers W2..W4 queue: R goes
    // right after W1, before every writer that came after it.
    RwLock lock;
    Journal journal;
    std::vector<std::thread> threads;
    {
        auto inside = qvz::sync::read(lock);
        auto writer = [&](std::string name) {
            // The name is copied into the thread, as the parameter dies when this helper returns,
            // while the lock and the journal outlive the threads.
            return std::thread([&, name] {
                auto g = qvz::sync::write(lock);
                journal.add(name);
            });
        };
        threads.push_back(writer("W1"));
        wait_until([&] { return lock.waiting_writers() == 1; });
        threads.emplace_back([&] {
            auto g = qvz::sync::read(lock);
            journal.add("R");
        });
        wait_until([&] { return lock.waiting_readers() == 1; });
        for (int i = 2; i <= 4; ++i) {
            threads.push_back(writer("W" + std::to_string(i)));
            // W1 is still waiting, so W2 brings the count to 2 and the target is i itself.
            wait_until([&] { return lock.waiting_writers() == size_t(i); });
        }
    }
    for (auto& t : threads) t.join();
    const auto events = journal.events();
    ASSERT_EQ(events.size(), 5u);
    // Only the first two places are checked here. The order among W2 to W4 is left open.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2), (std::vector<std::string>{"W1", "R"}));
}

TEST(SyncRwLock, ReadersQueuedTogetherEnterTogether) {
    RwLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> readers;
    {
        // Held until all three readers are queued, so that one release has to admit them together.
        auto held = qvz::sync::write(lock);
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&] {
                auto g = qvz::sync::read(lock);
                most = std::max(most.load(), ++inside);
                // Stays until all three are in at once.
                wait_until([&] { return most.load() == 3; });
                --inside;
            });
            wait_until([&] { return lock.waiting_readers() == size_t(i) + 1; });
        }
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(most.load(), 3);
}

TEST(SyncRwLock, WaitReportTellsTheOldestWaitWithHoldersAndWaitersByTheLocksClock) {
    RwLock lock;
    // Stands in for real time, so the durations below are exact and nothing has to sleep. It is
    // atomic because the clock callback may run on the waiting threads too.
    std::atomic<int64_t> now_s{1000};
    lock.set_clock([&] { return qvz::sync::Clock::time_point(std::chrono::seconds(now_s.load())); });
    // The first duration is the wait that triggers a report, the second the time until the same
    // spell is reported again.
    qvz::sync::StuckWaitWatch watch(lock, 10s, 30s);

    auto quiet = lock.wait_report();
    EXPECT_EQ(quiet.waiting, 0u);
    EXPECT_EQ(quiet.oldest_wait, qvz::sync::Clock::duration::zero());
    EXPECT_EQ(quiet.holders, "无");

    auto held = qvz::sync::write(lock, qvz::sync::site_of(LockOp::GraphFlush));
    std::thread reader([&] { auto g = qvz::sync::read(lock, qvz::sync::site_of(LockOp::StoreRead)); });
    // The report lists waiters in arrival order: the reader queues first.
    wait_until([&] { return lock.waiting_readers() == 1; });
    std::thread writer([&] {
        // Names the site for lock calls on this thread that pass none. The write below is reported
        // as store.write because of it.
        qvz::sync::SiteScope site(LockOp::StoreWrite);
        auto g = qvz::sync::write(lock);
    });
    // Both waits have to start at 1000 before the clock moves, or the durations below would
    // differ.
    wait_until([&] { return lock.waiting_readers() == 1 && lock.waiting_writers() == 1; });
    // At 1009 the oldest wait is 9s, still under the 10s threshold.
    now_s += 9;
    EXPECT_EQ(watch.check(), std::nullopt);
    // At 1012 the wait is 12s, which crosses the threshold. The holder took the lock at 1000 as
    // well, so its hold time is also 12000ms.
    now_s += 3;
    auto report = lock.wait_report();
    EXPECT_EQ(report.waiting, 2u);
    EXPECT_EQ(report.oldest_wait, 12s);
    EXPECT_EQ(report.holders, "写端 graph.flush（已持有 12000ms）");
    EXPECT_EQ(report.waiters, "store.read 读×1, store.write 写×1");
    auto line = watch.check();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[QVZ·锁] ⚠ 存储锁等待已 12000ms（>10000ms）：持有 写端 graph.flush（已持有 12000ms）；"
                     "等待 store.read 读×1, store.write 写×1");
    // Once per spell, again after `repeat` more.
    now_s += 29;
    // The repeat interval runs from the report at 1012, so 1041 is 29s later and still silent,
    // while 1042 completes the 30s.
    EXPECT_EQ(watch.check(), std::nullopt);
    now_s += 1;
    EXPECT_TRUE(watch.check());

    held.unlock();
    reader.join();
    writer.join();
    EXPECT_EQ(watch.check(), std::nullopt);
    // The maximum outlives the waits themselves: both ran from 1000 until the release at 1042.
    EXPECT_EQ(lock.wait_report().longest_wait, 42s);
}

TEST(SyncPoison, FailedHolderPoisonsAndRecoveryWarnsOnce) {
    RwLock rw;
    qvz::sync::Mutex mu;
    // The exception leaves the scope while the guard is alive, so the guard is destroyed during
    // stack unwinding. That is what separates a failed holder from a normal release.
    auto fail_while_holding = [](auto&& take) {
        try {
            auto g = take();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    fail_while_holding([&] { return qvz::sync::write(rw); });
    fail_while_holding([&] { return qvz::sync::lock(mu); });
    EXPECT_TRUE(rw.is_poisoned());
    EXPECT_TRUE(mu.is_poisoned());

    // Counterpart to the failures above: an ordinary release must not poison.
    RwLock clean;
    { auto g = qvz::sync::write(clean); }
    EXPECT_FALSE(clean.is_poisoned());

    // The warning is once per process: a forked child gives each run of this
    // test a fresh process.
    const std::string err = stderr_of_child([&] {
        { auto g = qvz::sync::rwlock_read_or_recover(rw); }
        { auto g = qvz::sync::rwlock_write_or_recover(rw); }
        { auto g = qvz::sync::mutex_lock_or_recover(mu); }
        qvz::sync::warn_poisoned_lock("Mutex");
    });
    // Four calls in the child could warn, but only the first, the read lock, does. The one
    // silencing covers both RwLock sides and Mutex. The child sees the poisoned state because fork
    // copies the parent's memory.
    EXPECT_EQ(err,
              "[QVZ·锁] ⚠ 检测到 RwLock 读锁 中毒，已恢复（数据可能短暂不一致；后续同类告警已静默）\n");
}

TEST(SyncLockStats, OpNamesAndIndices) {
    // The numbers are positions in the statistics table, which later tests index directly. Names
    // match exactly, so a capital letter or a trailing space gives no index.
    const std::pair<const char*, std::optional<size_t>> cases[] = {
        {"store.write", 0}, {"mcp.store", 1},    {"store.health", 2}, {"consolidate", 3},
        {"graph.flush", 4}, {"store.read", 5},   {"Store.read", std::nullopt},
        {"store.read ", std::nullopt},           {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qvz::sync::op_index(name), want);
    }
    EXPECT_EQ(qvz::sync::op_name(LockOp::GraphFlush), "graph.flush");
    // Fractions are cut off, not rounded: 1999.9999ms gives 1999. A negative duration counts as
    // zero.
    EXPECT_EQ(qvz::sync::duration_ms(1'999'999'900ns), 1999u);
    EXPECT_EQ(qvz::sync::duration_ms(-5ms), 0u);
}

TEST(SyncLockStats, FetchMaxReturnsPrevious) {
    std::atomic<uint64_t> cell{10};
    // A smaller value leaves the cell alone, and the previous value is returned either way.
    EXPECT_EQ(qvz::sync::fetch_max(cell, 5), 10u);
    EXPECT_EQ(cell.load(), 10u);
    EXPECT_EQ(qvz::sync::fetch_max(cell, 12), 10u);
    EXPECT_EQ(cell.load(), 12u);
}

// The table is process-wide and never reset, so these tests compare before
// and after.
TEST(SyncLockStats, RecordsWaitsHoldsAndUnknownNames) {
    const auto before = qvz::sync::lock_stats_snapshot();
    qvz::sync::record_hold("consolidate", 120ms);
    qvz::sync::record_hold("consolidate", 80ms);
    qvz::sync::record_wait(*qvz::sync::op_index("graph.flush"), 1'999'999'900ns);
    // An unknown name and an index outside the table must both be ignored. The loop at the end
    // checks the rows this test does not write to.
    qvz::sync::record_hold("no.such.site", 10s);
    qvz::sync::record_wait(99, 1s);
    const auto after = qvz::sync::lock_stats_snapshot();

    // Row 3 is consolidate and row 4 graph.flush, as op_index reports them.
    const auto& c0 = before[3];
    const auto& c1 = after[3];
    EXPECT_EQ(c1.op, "consolidate");
    // Earlier tests may have left a larger maximum, so the expected value is the greater of that
    // and 120. The later 80ms hold must not lower it, and holds do not count as waits.
    EXPECT_EQ(c1.hold_ms_max, std::max<uint64_t>(c0.hold_ms_max, 120));
    EXPECT_EQ(c1.waits, c0.waits);

    const auto& g0 = before[4];
    const auto& g1 = after[4];
    EXPECT_EQ(g1.waits, g0.waits + 1);
    EXPECT_EQ(g1.wait_ms_total, g0.wait_ms_total + 1999);
    EXPECT_EQ(g1.wait_ms_max, std::max<uint64_t>(g0.wait_ms_max, 1999));

    for (size_t i : {0u, 1u, 2u, 5u}) {
        EXPECT_EQ(after[i].hold_ms_max, before[i].hold_ms_max) << after[i].op;
        EXPECT_EQ(after[i].waits, before[i].waits) << after[i].op;
    }
}

TEST(SyncLockStats, MeasuredSitesRecordHoldWaitAndTimeout) {
    RwLock lock;
    const auto before = qvz::sync::lock_stats_snapshot();
    {
        // The lock is free at this point, yet the acquisition must still count as one wait in the
        // graph.flush row.
        auto held = qvz::sync::write_measured(lock, LockOp::GraphFlush, qvz::sync::WaitRecord::Record);
        ASSERT_TRUE(held);
        std::thread other([&] {
            // An attempt that times out raises only the timeout count of its site and leaves its
            // wait count alone.
            auto gave_up = qvz::sync::read_measured_for(lock, LockOp::StoreRead, 10ms);
            EXPECT_FALSE(gave_up);
        });
        other.join();
        // Keeps the write side held long enough for a measurable hold. The hold is recorded when
        // the guard goes, which is why the second snapshot is taken after the block.
        std::this_thread::sleep_for(25ms);
    }
    const auto after = qvz::sync::lock_stats_snapshot();
    const size_t flush = static_cast<size_t>(LockOp::GraphFlush);
    const size_t read = static_cast<size_t>(LockOp::StoreRead);
    EXPECT_EQ(after[flush].waits, before[flush].waits + 1);
    EXPECT_GE(after[flush].hold_ms_max, 25u);
    EXPECT_EQ(after[read].timeouts, before[read].timeouts + 1);
    EXPECT_EQ(after[read].waits, before[read].waits);
    EXPECT_TRUE(qvz::sync::try_write(lock));
}

TEST(SyncLockStats, LongHoldWarnsFromTwoSeconds) {
    const auto now = qvz::sync::Clock::now();
    testing::internal::CaptureStderr();
    // finish_hold takes the start time, so a start in the past imitates a long hold without
    // sleeping.
    qvz::sync::finish_hold("consolidate", now - 1500ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // A site without a row in the table must still be able to warn.
    qvz::sync::finish_hold("not.a.site", now - 2001ms);
    const std::string line = testing::internal::GetCapturedStderr();
    // "MM-DD HH:MM:SS.mmm [QVZ·锁] ⚠ not.a.site 持锁 2xxxms（>2s 阈值）"
    ASSERT_GE(line.size(), 19u);
    // The time stamp has a fixed width of 18 characters, with the dash at 2, the space at 5 and
    // the dot at 14. The message therefore begins at position 18.
    EXPECT_EQ(line[2], '-');
    EXPECT_EQ(line[5], ' ');
    EXPECT_EQ(line[14], '.');
    // Stops after the first digit of the duration, because the time that passes between reading
    // the clock and the call adds to the 2001ms.
    const std::string middle = " [QVZ·锁] ⚠ not.a.site 持锁 2";
    EXPECT_EQ(line.substr(18, middle.size()), middle);
    EXPECT_NE(line.find("ms（>2s 阈值）\n"), std::string::npos);
}

// Group flush: concurrent waiters share flushes, none is answered by a
// flush that began before its change, and a failed flush reaches exactly the
// changes it covered.
TEST(SharedFlush, WaitersShareFlushesAndNeverTrustAnEarlierOne) {
    qvz::sync::SharedFlush flush;
    std::atomic<uint64_t> flushes{0};
    std::mutex mu;
    uint64_t durable = 0;  // changes made durable by the flushes so far
    uint64_t made = 0;     // changes made
    // Imitates a flush that covers only the changes present when it begins: the count is taken
    // before the sleep, and changes made during the sleep belong to a later flush.
    auto do_flush = [&] {
        uint64_t upto;
        {
            std::lock_guard l(mu);
            upto = made;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++flushes;
        std::lock_guard l(mu);
        // The maximum keeps the mark from moving backwards if two flushes finish out of order.
        durable = std::max(durable, upto);
        return std::error_code{};
    };
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                uint64_t mine, seq;
                {
                    std::lock_guard l(mu);
                    // Both numbers are taken under one mutex, so the order of the test's own count
                    // agrees with the order of the sequence numbers.
                    mine = ++made;
                    seq = flush.note_change();
                }
                // Called without holding mu, because do_flush locks it and std::mutex is not
                // recursive.
                EXPECT_FALSE(flush.wait_flushed(seq, do_flush));
                std::lock_guard l(mu);
                // The wait reported success, so a mark below this change means that a flush begun
                // too early answered it.
                if (durable < mine) ++early;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(early.load(), 0);
    // One flush for each change would make 320. Staying below that shows that waiters shared some.
    EXPECT_LT(flushes.load(), uint64_t{kThreads * kEach});

    // A failure reaches every change it covered, also one whose waiter asks
    // only after many later flushes failed as well, and no later change.
    const auto io = std::make_error_code(std::errc::io_error);
    auto ok = [] { return std::error_code{}; };
    const uint64_t first = flush.note_change();
    // Noted before the first failing flush starts, so that flush covers this change as well,
    // although nobody asks about it yet.
    const uint64_t late = flush.note_change();
    EXPECT_EQ(flush.wait_flushed(first, [&] { return io; }), io);
    for (int i = 0; i < 200; ++i) {
        const uint64_t other = flush.note_change();
        EXPECT_EQ(flush.wait_flushed(other, [&] { return io; }), io);
    }
    // The callback offered here would succeed, but the flush that covered this change has already
    // failed, so the old error has to come back.
    EXPECT_EQ(flush.wait_flushed(late, ok), io);
    // Noted after the last failure, so none of the earlier errors may reach it.
    const uint64_t next = flush.note_change();
    EXPECT_FALSE(flush.wait_flushed(next, ok));
}

// Background saves: requests made while a run is going on give one run
// more (never none), a burst coalesces, and what is pending at the end runs.
TEST(CoalescingWorker, CoalescesAndRunsWhatIsPendingAtTheEnd) {
    // The counters are declared outside the block because the worker's destructor may still run
    // the callback that uses them.
    std::atomic<int> runs{0};
    std::atomic<int> seen{0};  // requests made before the run began
    std::atomic<int> asked{0};
    {
        qvz::sync::CoalescingWorker worker([&] {
            // Taken at the start of the run: requests made during the sleep are not covered and
            // need another run.
            seen = asked.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++runs;
        });
        for (int i = 0; i < 50; ++i) {
            // Counted before the request is made, so a run that the request causes is sure to see
            // it.
            ++asked;
            worker.request();
        }
        worker.wait_idle();
        // Once idle, the latest run must have begun after the 50th request. Fewer than 50 runs
        // show that the burst was merged.
        EXPECT_EQ(seen.load(), 50);
        EXPECT_LT(runs.load(), 50);
        ++asked;
        worker.request();
    }  // the destructor serves the last request
    // Checked after the block, when destruction of the worker is complete, so the 51st request
    // must have had its run.
    EXPECT_EQ(seen.load(), 51);

    qvz::sync::CoalescingWorker done([&] { ++runs; });
    done.finish();
    const int before = runs.load();
    done.request();  // after the end: on the caller's thread, at once
    // Nothing waits between the request and this check, so the callback must have finished before
    // request returned.
    EXPECT_EQ(runs.load(), before + 1);
}

}  // namespace
