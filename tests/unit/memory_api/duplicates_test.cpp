// The near-duplicate scan over a memory list: chained groups, the bucket
// cap, the scan count, short texts, and the content previews.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "memory_api/duplicates.hpp"
#include "memory_fixtures.hpp"

namespace duplicates_test {

using namespace qvz;
namespace ma = qvz::memory_api;

namespace {

// The text at index i gets the id "m" plus i, so the ids expected in the tests are positions in
// the list passed in.
memory_store::MemoryList list_of(const std::vector<std::string>& texts) {
    memory_store::MemoryList out;
    for (size_t i = 0; i < texts.size(); ++i)
        out.push_back(std::make_shared<const memory_types::Memory>(test::make_memory("m" + std::to_string(i), texts[i])));
    return out;
}

std::vector<std::string> ids_of(const ma::DuplicateGroup& g) { return g.memory_ids; }

}  // namespace

TEST(NearDuplicates, ChainedPairsFormOneGroupWithTheBestSimilarity) {
    // A~B and B~C meet the threshold, A~C does not.
    const std::string a = "abcdefghijklmnopqrst";
    const std::string b = "abcdefghijklmnopqrsX";
    // B and C have 19 bigrams each and share 17, so their similarity is 17 / (19 + 19 - 17) =
    // 0.81, just over the 0.8 asked for. A and C share 16, which gives 16 / 22 = 0.73, so C joins
    // the group through B.
    const std::string c = "abcdefghijklmnopqYsX";
    auto report = ma::find_near_duplicates(list_of({a, "unrelated words here", b, c, "z"}), 0.8f, 50, 0);
    EXPECT_EQ(report.total, 5u);
    EXPECT_EQ(report.scanned, 5u);
    EXPECT_FALSE(report.truncated);
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(ids_of(report.groups[0]), (std::vector<std::string>{"m0", "m2", "m3"}));
    EXPECT_FLOAT_EQ(report.groups[0].similarity, 18.0f / 20.0f);  // A~B: 18 shared of 20 bigrams
}

TEST(NearDuplicates, EmptyListAndShortTexts) {
    auto empty = ma::find_near_duplicates(memory_store::MemoryList{}, 0.85f, 50, 0);
    EXPECT_EQ(empty.total, 0u);
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_FALSE(empty.truncated);
    // A one-letter text has no bigram, so the two equal "x" entries form no group. "Same Text" and
    // "same text" score 1.0, so letter case does not count.
    auto short_texts = ma::find_near_duplicates(list_of({"x", "x", "Same Text", "same text"}), 0.85f, 50, 0);
    ASSERT_EQ(short_texts.groups.size(), 1u);
    EXPECT_EQ(ids_of(short_texts.groups[0]), (std::vector<std::string>{"m2", "m3"}));
    EXPECT_FLOAT_EQ(short_texts.groups[0].similarity, 1.0f);
}

TEST(NearDuplicates, OversizedBucketStillGroupsIdenticalTexts) {
    std::vector<std::string> texts(501, "the very same memory text");
    // One more letter leaves the similarity above 0.85, yet this text stays out of the group of
    // 501. Past the bucket cap identical texts are still matched, but a similar one can be missed,
    // which truncated reports.
    texts.push_back("the very same memory texts");  // similar, not identical
    auto report = ma::find_near_duplicates(list_of(texts), 0.85f, 50, 0);
    EXPECT_TRUE(report.truncated);
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].memory_ids.size(), 501u);
    EXPECT_FLOAT_EQ(report.groups[0].similarity, 1.0f);
}

TEST(NearDuplicates, ScanCountLimitAndPreviews) {
    std::vector<std::string> texts;
    for (int i = 0; i < 150; ++i) texts.push_back("distinct memory number " + std::to_string(i * 7919) + " about topic " + std::to_string(i));
    texts.push_back(texts[0]);  // beyond the first 100: not scanned with max_scan 10
    // A max_scan of 10 is raised to 100, while the 0 passed further down scans all 151 texts.
    auto capped = ma::find_near_duplicates(list_of(texts), 1.0f, 50, 10);
    EXPECT_EQ(capped.scanned, 100u);
    EXPECT_TRUE(capped.truncated);
    EXPECT_TRUE(capped.groups.empty());
    auto all = ma::find_near_duplicates(list_of(texts), 1.0f, 50, 0);
    EXPECT_EQ(all.scanned, 151u);
    ASSERT_EQ(all.groups.size(), 1u);
    EXPECT_EQ(ids_of(all.groups[0]), (std::vector<std::string>{"m0", "m150"}));

    // Each character takes three bytes in UTF-8, so the preview of 200 characters holds 600 of the
    // 900 bytes and ends on a whole character.
    std::string cjk;
    for (int i = 0; i < 300; ++i) cjk += "字";
    auto cut = ma::find_near_duplicates(list_of({cjk, "ab", cjk, "ab", "cd", cjk, "cd"}), 0.85f, 1, 0);
    ASSERT_EQ(cut.groups.size(), 1u);  // limit 1 of three groups: the largest
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(ids_of(cut.groups[0]), (std::vector<std::string>{"m0", "m2", "m5"}));
    EXPECT_EQ(cut.groups[0].contents[0], cjk.substr(0, 200 * std::string("字").size()));
}

// The scan is read-only: a request given up ends it at its next check,
// while the same scan not given up finds its group.
TEST(NearDuplicates, AGivenUpRequestEndsTheScan) {
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) texts.push_back("memory number " + std::to_string(i) + " about the build cache");
    // An exact copy of text 1 guarantees a group at 0.95 when the scan runs to its end.
    texts.push_back("memory number 1 about the build cache");
    const auto list = list_of(texts);
    {
        // The flag is already true when the scan starts. The scope ends with this block, so the
        // second scan runs without the stop request.
        blocking::StopScope scope(std::make_shared<std::atomic<bool>>(true));
        EXPECT_THROW(ma::find_near_duplicates(list, 0.95f, 50, 0), blocking::GivenUp);
    }
    EXPECT_FALSE(ma::find_near_duplicates(list, 0.95f, 50, 0).groups.empty());
}

}  // namespace duplicates_test
