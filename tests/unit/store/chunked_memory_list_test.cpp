// A list following a changed one shares exactly the chunks the change left
// in place (only pointers compared, so a shared chunk holds the very same
// records) and otherwise holds the changed list: appends at a chunk's end
// and past it, a record replaced in place, a removal that shifts every
// later chunk, lists of whole chunks and the empty list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "memory_fixtures.hpp"
#include "store/chunked_memory_list.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;

namespace {

ms::MemoryList records(size_t n, const std::string& tag = "r") {
    ms::MemoryList out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(std::make_shared<const memory_types::Memory>(test::make_memory(fmt::format("{}{}", tag, i))));
    return out;
}

void expect_holds(const ms::ChunkedMemoryList& got, const ms::MemoryList& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].get(), want[i].get()) << i;
    EXPECT_TRUE(got.same_records(want));
    const ms::MemoryList flat = got.flat();
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), want.begin(), want.end()));
}

}  // namespace

TEST(ChunkedMemoryList, FollowingSharesTheChunksAChangeLeftInPlace) {
    constexpr size_t K = ms::ChunkedMemoryList::kChunk;
    struct Case {
        const char* what;
        size_t before;
        void (*change)(ms::MemoryList&);
        size_t shared;
    };
    const Case cases[] = {
        {"append one to a partial chunk", 2 * K + 5, [](ms::MemoryList& l) { l.push_back(records(1, "n")[0]); }, 2},
        {"append one past whole chunks", 2 * K, [](ms::MemoryList& l) { l.push_back(records(1, "n")[0]); }, 2},
        {"append a chunk and more", K + 1,
         [](ms::MemoryList& l) {
             for (auto& r : records(K + 3, "n")) l.push_back(r);
         },
         1},
        {"replace in place in the middle chunk", 3 * K, [](ms::MemoryList& l) { l[K + 7] = records(1, "n")[0]; }, 2},
        {"remove the first", 3 * K, [](ms::MemoryList& l) { l.erase(l.begin()); }, 0},
        {"remove in the last chunk", 3 * K, [](ms::MemoryList& l) { l.erase(l.end() - 3); }, 2},
        {"no change", 2 * K + 1, [](ms::MemoryList&) {}, 3},
        {"everything removed", K, [](ms::MemoryList& l) { l.clear(); }, 0},
        {"from nothing", 0, [](ms::MemoryList& l) { l = records(3, "n"); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ms::MemoryList before = records(c.before);
        const ms::ChunkedMemoryList held(before);
        expect_holds(held, before);
        ms::MemoryList after = before;
        c.change(after);
        const ms::ChunkedMemoryList next = held.following(after);
        expect_holds(next, after);
        EXPECT_EQ(next.chunks_shared_with(held), c.shared);
        // The list before is untouched.
        expect_holds(held, before);
        EXPECT_EQ(held.same_records(after), c.before == after.size() && c.shared * K >= c.before);
    }
}
