// The memory trim waits for a quiet moment: no request in flight, no store
// writer; a server that never goes quiet is still trimmed, but not beside
// a store writer. The trim itself is a counter here.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "app/memory_trim.hpp"
#include "base/request_activity.hpp"
#include "test_support.hpp"

namespace memory_trim_test {

using namespace qvz;
using namespace std::chrono_literals;
using test::eventually;

namespace {

// Short gaps so that the waits end soon; nothing here depends on them
// being kept to the millisecond.
memory_trim::Policy fast_policy() {
    memory_trim::Policy p;
    p.poll = 2ms;
    p.quiet = 20ms;
    p.min_gap = 0ms;
    p.idle_gap = 24h;
    p.max_gap = 24h;
    return p;
}

struct Fixture {
    explicit Fixture(memory_trim::Policy policy) {
        memory_trim::Hooks hooks;
        hooks.trim = [this] { ++trimmed; };
        hooks.store_writer_busy = [this] { return writer_busy.load(); };
        trimmer.emplace(activity, policy, std::move(hooks));
    }
    // Waits until the trimmer has looked `n` more times; true when it put
    // the trim off at each of them.
    bool deferred_again(uint64_t n) {
        const uint64_t checks = trimmer->checks();
        const uint64_t deferred = trimmer->deferred();
        // One more: a look under way at the readings counts in only one.
        if (!eventually([&] { return trimmer->checks() >= checks + n + 1; })) return false;
        return trimmer->deferred() >= deferred + n;
    }
    request_activity::Activity activity;
    std::atomic<int> trimmed{0};
    std::atomic<bool> writer_busy{false};
    std::optional<memory_trim::Trimmer> trimmer;  // last: stopped first
};

}  // namespace

TEST(MemoryTrim, WaitsForRequestsToEndThenTrimsOncePerBurst) {
    Fixture f(fast_policy());
    {
        request_activity::Scope request(f.activity);
        ASSERT_TRUE(f.deferred_again(5));
        EXPECT_EQ(f.trimmed.load(), 0);
        // A second request that ends while the first goes on does not make
        // the server quiet.
        { request_activity::Scope short_one(f.activity); }
        ASSERT_TRUE(f.deferred_again(5));
        EXPECT_EQ(f.trimmed.load(), 0);
    }
    ASSERT_TRUE(eventually([&] { return f.trimmed.load() == 1; }));

    // Nothing came since: the next trim waits for the (long) idle gap,
    // however many checks pass.
    const uint64_t checks = f.trimmer->checks();
    ASSERT_TRUE(eventually([&] { return f.trimmer->checks() >= checks + 50; }));
    EXPECT_EQ(f.trimmed.load(), 1);

    { request_activity::Scope another(f.activity); }
    ASSERT_TRUE(eventually([&] { return f.trimmed.load() == 2; }));
}

TEST(MemoryTrim, NeverBesideAStoreWriter) {
    Fixture f(fast_policy());
    f.writer_busy = true;
    { request_activity::Scope request(f.activity); }
    ASSERT_TRUE(f.deferred_again(5));
    EXPECT_EQ(f.trimmed.load(), 0);
    f.writer_busy = false;
    ASSERT_TRUE(eventually([&] { return f.trimmed.load() == 1; }));
}

TEST(MemoryTrim, ABusyServerIsStillTrimmedButNotBesideAWriter) {
    memory_trim::Policy p = fast_policy();
    p.max_gap = 0ms;
    Fixture f(p);
    request_activity::Scope never_ends(f.activity);
    f.writer_busy = true;
    ASSERT_TRUE(f.deferred_again(5));
    EXPECT_EQ(f.trimmed.load(), 0);
    f.writer_busy = false;
    ASSERT_TRUE(eventually([&] { return f.trimmed.load() >= 2; }));
}

TEST(MemoryTrim, AQuietServerWithoutRequestsIsTrimmedAfterTheIdleGap) {
    memory_trim::Policy p = fast_policy();
    p.idle_gap = 0ms;
    Fixture f(p);
    ASSERT_TRUE(eventually([&] { return f.trimmed.load() >= 2; }));
}

}  // namespace memory_trim_test
