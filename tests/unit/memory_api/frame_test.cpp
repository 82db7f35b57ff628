// The new-memories flag handed back after a consolidation pass that did not
// complete: set again once the read side is free, never while a writer holds
// the store.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "memory_api/frame.hpp"
#include "memory_fixtures.hpp"
#include "state_fixtures.hpp"
#include "test_support.hpp"

using namespace qvz;

TEST(NewMemoriesFlag, RestoredOnceTheWriterLetsGo) {
    test::TempDir tmp;
    auto state = test::state_over(test::open_store_quietly(tmp.path()));
    auto& store = *state->store->store;
    store.synthesis_pending.store(false);
    auto writer = sync::write(state->store->lock);
    memory_api::restore_new_memories_flag(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(store.synthesis_pending.load());
    writer.unlock();
    EXPECT_TRUE(test::eventually([&] { return store.synthesis_pending.load(); }));
}
