// The list's creation order is kept with the store as it changes; every
// page must be the one a stable sort of the whole list gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "memory_fixtures.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
using memory_types::Memory;

namespace {

// What the list must return: the visible memories stably sorted by
// creation time, then the page.
std::vector<std::string> reference(const ms::MemoryList& list, const ms::ListQuery& q, size_t& total) {
    const auto now = datetime::now_utc();
    std::vector<const Memory*> kept;
    for (const auto& m : list)
        if ((q.include_expired || !memory_types::is_expired_at(*m, now)) && (!q.project || m->project == q.project))
            kept.push_back(m.get());
    total = kept.size();
    std::stable_sort(kept.begin(), kept.end(), [&](const Memory* a, const Memory* b) {
        return q.ascending ? a->created_at < b->created_at : b->created_at < a->created_at;
    });
    std::vector<std::string> out;
    for (size_t i = q.offset; i < kept.size() && i < q.offset + q.limit; ++i) out.push_back(kept[i]->id);
    return out;
}

}  // namespace

TEST(ListOrder, PagesMatchAStableSortThroughSavesReplacementsAndDeletions) {
    test::TempDir tmp;
    auto store = test::open_store_quietly(tmp.path());
    ASSERT_TRUE(store);
    std::mt19937_64 rng(3);
    const auto base = *datetime::parse_rfc3339("2025-01-01T00:00:00Z");
    // Few distinct times, so that ties are common; some memories expire.
    auto make = [&](size_t i) {
        Memory m = test::make_memory("m" + std::to_string(i), "note " + std::to_string(i), "p" + std::to_string(i % 2));
        m.created_at = *datetime::add_seconds(base, static_cast<int64_t>(rng() % 40));
        if (rng() % 5 == 0) m.ttl_days = 1;
        return m;
    };
    size_t next = 0;
    for (; next < 120; ++next) ASSERT_TRUE(ms::save_memory(*store, make(next)));

    for (int step = 0; step < 60; ++step) {
        switch (rng() % 3) {
            case 0: ASSERT_TRUE(ms::save_memory(*store, make(next++))); break;
            case 1: {
                // The same id again, created at another time.
                Memory m = make(rng() % next);
                ASSERT_TRUE(ms::save_memory(*store, m));
                break;
            }
            default: ASSERT_TRUE(ms::delete_memory(*store, "m" + std::to_string(rng() % next))); break;
        }
        for (bool ascending : {false, true})
            for (bool filtered : {false, true})
                for (size_t offset : {size_t{0}, size_t{7}}) {
                    ms::ListQuery q;
                    q.ascending = ascending;
                    q.offset = offset;
                    q.limit = 20;
                    q.include_expired = step % 2 == 0;
                    if (filtered) q.project = "p1";
                    auto page = ms::list_all_memories(*store, q);
                    ASSERT_TRUE(page);
                    // The list the call read (a deletion makes the next read reload).
                    const ms::Snapshot read = ms::current_snapshot(store->cache);
                    ASSERT_TRUE(ms::creation_order_of(store->cache, read));
                    size_t total = 0;
                    const auto expected = reference(*read, q, total);
                    std::vector<std::string> got;
                    for (const Memory& m : page->memories) got.push_back(m.id);
                    ASSERT_EQ(got, expected) << "step " << step << " ascending " << ascending << " offset " << offset;
                    ASSERT_EQ(page->total, total);
                }
    }
}
