#include "model/compute_pool.hpp"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

using namespace qvz;

// A helper thread that the machine starts late, after the pool has begun to
// stop, must still see the stop: at exit the pool joins every helper.
TEST(ComputePool, HelpersStartingAfterTheStopStillEnd) {
    EXPECT_TRUE(compute_pool::stops_with_late_helpers_for_test());
}

TEST(ComputePool, EveryTaskRunsOnce) {
    std::vector<std::atomic<int>> hits(257);
    compute_pool::parallel_for(4, hits.size(), [&](size_t task, size_t) { hits[task].fetch_add(1); });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}
