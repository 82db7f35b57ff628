// The fast path's index: its packed posting lists give back exactly what
// was put in, and on a store large enough that the path scores only the
// rows whose bounds can still reach the best, every ranking (ids, score
// bits, hit paths) equals the one of the plain scan, which the path takes
// while another recall holds the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "memory_fixtures.hpp"
#include "realistic_notes.hpp"
#include "recall/deep_recall.hpp"
#include "recall/fast_recall.hpp"
#include "recall/fast_recall_index.hpp"
#include "recall/recall_rules.hpp"
#include "store/candidate_index.hpp"
#include "store/memory_store.hpp"
#include "store/memory_write.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace rn = qvz::realistic_notes;

namespace fast_recall_index_test {

TEST(PackedPostings, GiveBackTheEntriesPutIn) {
    const std::vector<ms::PostingList> cases = {
        {},
        {{0, 1}},
        {{0, 2}, {1, 1}, {2, 3}},
        // Gaps and counts on each side of the one-, two- and three-byte forms.
        {{63, 1}, {64, 64}, {127, 1}, {128, 127}, {8319, 128}, {8320, 16383}, {24704, 16384}},
        {{5, UINT32_MAX}, {1u << 31, 1}, {UINT32_MAX - 1, 2}, {UINT32_MAX, UINT32_MAX}},
    };
    for (const ms::PostingList& list : cases) {
        ms::PackedPostings packed(list);
        ms::PackedPostings appended;
        for (const ms::TermPosting& e : list) appended.push_back(e);
        for (const ms::PackedPostings* p : {&packed, &appended}) {
            ASSERT_EQ(p->size(), list.size());
            ms::PostingList back = {{9, 9}};
            p->unpack(back);
            ASSERT_EQ(back.size(), list.size());
            for (size_t i = 0; i < list.size(); ++i) {
                EXPECT_EQ(back[i].position, list[i].position) << i;
                EXPECT_EQ(back[i].count, list[i].count) << i;
            }
        }
    }
}

// A list after memories are removed holds what a list made afresh from the
// moved entries holds: removed positions on the list and beside it, at its
// ends, all of it, and gaps on each side of the one- and two-byte forms.
TEST(PackedPostings, FollowRemovedPositionsAsIfMadeAfresh) {
    std::mt19937 rng(3);
    std::vector<std::pair<ms::PostingList, std::vector<uint32_t>>> cases = {
        {{{0, 1}, {1, 2}, {2, 1}}, {1}},
        {{{0, 1}, {1, 2}, {2, 1}}, {0}},
        {{{0, 1}, {1, 2}, {2, 1}}, {2}},
        {{{0, 1}, {1, 2}, {2, 1}}, {0, 1, 2}},
        {{{5, 1}, {70, 3}, {200, 1}}, {6, 7, 199}},
        {{{63, 1}, {64, 64}, {128, 1}, {191, 2}}, {0, 64, 190}},
        {{{10, 1}, {20, 1}}, {30, 40}},
        {{{127, 1}, {255, 9}, {383, 1}}, {127, 128}},
    };
    for (int round = 0; round < 200; ++round) {
        ms::PostingList list;
        std::vector<uint32_t> removed;
        for (uint32_t p = 0, n = 1 + rng() % 300; p < n; ++p) {
            if (rng() % 3 == 0) list.push_back({p, rng() % 5 == 0 ? 1 + static_cast<uint32_t>(rng() % 300) : 1});
            if (rng() % 7 == 0) removed.push_back(p);
        }
        cases.emplace_back(std::move(list), std::move(removed));
    }
    for (const auto& [list, removed] : cases) {
        ms::PostingList expect;
        for (const ms::TermPosting& e : list) {
            const auto below = std::lower_bound(removed.begin(), removed.end(), e.position);
            if (below != removed.end() && *below == e.position) continue;
            expect.push_back({e.position - static_cast<uint32_t>(below - removed.begin()), e.count});
        }
        ms::PackedPostings packed(list);
        packed.erase_positions(removed);
        ms::PostingList got;
        packed.unpack(got);
        ASSERT_EQ(got.size(), expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].position, expect[i].position) << i;
            EXPECT_EQ(got[i].count, expect[i].count) << i;
        }
        // Appends go on from the list's new end.
        const uint32_t next = expect.empty() ? 3 : expect.back().position + 1;
        packed.push_back({next, 2});
        packed.unpack(got);
        ASSERT_EQ(got.size(), expect.size() + 1);
        EXPECT_EQ(got.back().position, next);
    }
}

// Notes sharing a small vocabulary, with the fields the boosts read spread
// over them: the common words put most of the store in the rows.
std::vector<memory_types::Memory> generated_store(size_t n) {
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::mt19937_64 rng(71);
    const auto now = datetime::now_utc();
    constexpr std::string_view kCategories[] = {"承载基础", "刚性法则", "依附关联", "愉悦表达", "陷溺困境"};
    std::vector<memory_types::Memory> list;
    for (size_t i = 0; i < n; ++i) {
        memory_types::Memory m;
        m.id = fmt::format("b-{:05}", i);
        m.content = rng() % 30 == 0 && i > 0 ? list[rng() % i].content : rn::note(11, i);
        if (rng() % 40 == 0) m.content = std::string(rn::pick(rn::kComponents, rng));
        m.project = fmt::format("proj-{}", rng() % 3);
        m.importance = static_cast<uint8_t>(rng() % 11);
        m.topological_depth = static_cast<float>(rng() % 4) * 0.25f;
        // Whole hours plus a half back, so the age decay does not move
        // between the two recalls compared.
        m.last_accessed = *datetime::add_seconds(now, -static_cast<int64_t>(rng() % 3000) * 3600 - 1800);
        m.created_at = m.updated_at = m.last_accessed;
        switch (rng() % 8) {
            case 0: m.memory_type = memory_types::MemoryType::Preference; break;
            case 1: m.memory_type = memory_types::MemoryType::Decision; break;
            case 2:
                m.memory_type = memory_types::MemoryType::Synthesis;
                if (rng() % 2) m.confidence = static_cast<float>(rng() % 100) / 100.0f;
                break;
            default: break;
        }
        if (rng() % 4 != 0) m.luoshu_vector = encoder->encode(m.content);
        if (rng() % 4 == 0) m.bagua_category = std::string(kCategories[rng() % 5]);
        if (rng() % 10 == 0) m.tags.push_back(std::string(rn::pick(rn::kComponents, rng)));
        list.push_back(std::move(m));
    }
    return list;
}

using qvz::test::ranked;

// Runs `f` while another thread holds the store's fast recall index.
template <class F>
void while_index_held(ms::MemoryStore& store, F&& f) {
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard lock(store.fast_recall_mu);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    f();
    release.set_value();
    holder.join();
}

// The rankings of `queries` under each of `filters` while another thread
// holds the index, so that each recall scans every memory.
std::vector<std::string> scanned_rankings(ms::MemoryStore& store, const std::vector<std::string>& queries,
                                          const std::vector<ms::RecallFilter>& filters) {
    std::vector<std::string> scanned;
    while_index_held(store, [&] {
        for (const std::string& q : queries)
            for (const ms::RecallFilter& f : filters) scanned.push_back(ranked(ms::recall_fast_path(store, q, f)));
    });
    return scanned;
}

// Read-only recalls of a top hit, a page and a long list.
std::vector<ms::RecallFilter> read_only_limits() {
    std::vector<ms::RecallFilter> filters;
    for (uint64_t limit : {1, 5, 40}) {
        ms::RecallFilter f;
        f.limit = limit;
        f.read_only = true;
        filters.push_back(std::move(f));
    }
    return filters;
}

// The index's rankings of every query under every filter, each expected to
// equal the plain scan's; the index's are returned.
std::vector<std::string> rankings_as_the_scan(ms::MemoryStore& store, const std::vector<std::string>& queries,
                                              const std::vector<ms::RecallFilter>& filters) {
    std::vector<std::string> bounded;
    for (const std::string& q : queries)
        for (const ms::RecallFilter& f : filters) bounded.push_back(ranked(ms::recall_fast_path(store, q, f)));
    const std::vector<std::string> scanned = scanned_rankings(store, queries, filters);
    EXPECT_EQ(bounded.size(), scanned.size());
    for (size_t i = 0; i < std::min(bounded.size(), scanned.size()); ++i)
        EXPECT_EQ(bounded[i], scanned[i]) << queries[i / filters.size()] << " / filter " << i % filters.size();
    return bounded;
}

// A store opened on `list` as its snapshot, with the settings under which
// fast recall reads the index cleared.
struct IndexedStore {
    test::ScopedEnv state{"QVZ_STATE_BIAS", nullptr};
    test::ScopedEnv decay{"QVZ_LIFECYCLE_DECAY", nullptr};
    test::ScopedEnv mode{"QVZ_FAST_CANDIDATE_INDEX", nullptr};
    test::TempDir dir;
    std::shared_ptr<ms::MemoryStore> store;

    explicit IndexedStore(const std::vector<memory_types::Memory>& list) {
        if (persistence_json::write_file_atomic_locked(dir.path() / "memories.json",
                                                       persistence_json::memories_to_json_array(list)))
            store = test::open_store_quietly(dir.path());
    }
};

TEST(FastRecallIndex, BoundedRankingsEqualThePlainScan) {
    IndexedStore opened(generated_store(12'000));
    ASSERT_TRUE(opened.store);
    auto& store = opened.store;

    const std::vector<std::string> queries = {
        "in",
        "auth service timeout after 30s",
        "what did Priya fix in the billing api",
        "接口超时",
        "redis cluster 缓存命中率下降",
        "QVZ-1042",
        "I usually prefer refactored code in the cache layer",
        "decision on config loader 决定",
        "配置 架构 依赖 偏好 错误 bug",
        "auth service",
        "zzqxv nothing-holds-this",
        rn::note(11, 42),
        rn::note(12, 7),
    };
    auto with_limit = [](uint64_t n) {
        ms::RecallFilter f;
        f.limit = n;
        f.read_only = true;
        return f;
    };
    std::vector<ms::RecallFilter> filters = {with_limit(0), with_limit(5), with_limit(40)};
    {
        ms::RecallFilter f = with_limit(10);
        f.project = "proj-1";
        filters.push_back(std::move(f));
    }
    {
        ms::RecallFilter f = with_limit(10);
        f.min_importance = 7;
        filters.push_back(std::move(f));
    }
    {
        ms::RecallFilter f = with_limit(10);
        f.no_state_bias = true;
        f.lexical_text = "cache layer 缓存层";
        filters.push_back(std::move(f));
    }

    testing::internal::CaptureStderr();
    rankings_as_the_scan(*store, queries, filters);
    testing::internal::GetCapturedStderr();
}

// Notes made from one template hold a whole query by the thousand: those
// rows carry the whole-query bonus, and the path still scores only the
// ones whose bound can reach the best. The words are listed first, so the
// whole query's holders come from their lists' intersection (words common
// on their own, rarer together, in another order, or never together).
TEST(FastRecallIndex, QueriesHeldWholeByThousandsRankAsThePlainScan) {
    std::vector<memory_types::Memory> list = generated_store(7'000);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i % 7 == 0) continue;
        list[i].content = i % 3 == 0 ? fmt::format("retry on the cache layer after timeout, run {}", i)
                                     : fmt::format("{}: cache layer timeout retry in {}", i, list[i].content);
    }
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    auto& store = opened.store;
    const std::vector<std::string> queries = {"cache layer",  "timeout retry",       "cache layer timeout retry",
                                              "layer timeout", "timeout retry cache", "retry on the cache layer",
                                              "cache layer timeout retry in"};
    const std::vector<ms::RecallFilter> filters = read_only_limits();
    testing::internal::CaptureStderr();
    rankings_as_the_scan(*store, queries, filters);
    testing::internal::GetCapturedStderr();
}

// Whole notes of the store as queries, as an association walk sends them:
// their common words make most of the store rows, whose bounds are first
// taken without their lengths and made their own only near the best. Very
// short texts repeating a query's words score close to those bounds.
TEST(FastRecallIndex, WholeNotesAsQueriesRankAsThePlainScan) {
    std::vector<memory_types::Memory> list = generated_store(9'000);
    for (size_t i = 3; i < list.size(); i += 53) {
        const std::string note = rn::note(11, i);
        const std::string word = note.substr(0, note.find(' '));
        list[i].content = i % 2 == 0 ? word : fmt::format("{0} {0} {0} {0} {0} {0}", word);
    }
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    std::vector<std::string> queries;
    for (size_t i : {0, 17, 400, 2'501, 8'999}) queries.push_back(list[i].content);
    queries.push_back(list[3].content + " " + list[20].content);
    const std::vector<ms::RecallFilter> filters = read_only_limits();
    testing::internal::CaptureStderr();
    rankings_as_the_scan(*opened.store, queries, filters);
    testing::internal::GetCapturedStderr();
}

// Long queries whose words are mostly held by most of the store: the path
// first only probes those words' lists, for the memories the rarer words
// make rows. Short memories made of the common words alone, once or
// repeated, score near the bound that stands for them: where they reach
// the best, the path must read every list to rank them as the scan does.
TEST(FastRecallIndex, MemoriesOfCommonWordsAloneRankAsThePlainScan) {
    constexpr std::string_view kCommon[] = {"kernel", "socket", "buffer", "thread", "pool", "cache"};
    std::vector<memory_types::Memory> list = generated_store(6'000);
    std::mt19937_64 rng(5);
    for (memory_types::Memory& m : list) {
        std::string text;
        for (std::string_view w : kCommon)
            if (rng() % 5 != 0) text += fmt::format("{} ", w);
        for (int r = 0; r < 3; ++r) text += fmt::format("w{}x ", rng() % 300);
        m.content = text;
    }
    for (size_t copies = 1; copies <= 3; ++copies)
        for (size_t drop = 0; drop < 4; ++drop) {
            memory_types::Memory m = list[copies * 10 + drop];
            m.id = fmt::format("c-{}-{}", copies, drop);
            m.content.clear();
            for (size_t c = 0; c < copies; ++c)
                for (size_t w = drop; w < std::size(kCommon); ++w) m.content += fmt::format("{} ", kCommon[w]);
            m.tags.clear();
            list.push_back(std::move(m));
        }
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    // No rare word (nothing but probed lists), one, and several.
    const std::vector<std::string> queries = {"kernel socket buffer thread pool cache",
                                              "kernel socket buffer thread pool cache w5x",
                                              "kernel socket buffer thread w17x pool",
                                              "kernel socket buffer thread pool cache w5x w17x",
                                              "kernel socket w5x w17x w200x w33x buffer"};
    const std::vector<ms::RecallFilter> filters = read_only_limits();
    testing::internal::CaptureStderr();
    const std::vector<std::string> ranked_lists = rankings_as_the_scan(*opened.store, queries, filters);
    testing::internal::GetCapturedStderr();
    // The fixture shows the case only while such a memory is ranked.
    EXPECT_TRUE(std::any_of(ranked_lists.begin(), ranked_lists.end(),
                            [](const std::string& r) { return r.find(" c-") != std::string::npos; }));
}

// The common words' lists are read only for the rows near the best: until
// then a row's bound counts every common word's part in full. Here the
// rows a length-blind bound puts first (three rare words in a mid-length
// text) are beaten by short texts holding two rare words and the common
// ones, whose rare words alone bound them below those rows' scores.
TEST(FastRecallIndex, CommonWordsLiftRowsAboveTheFirstScoredAsInThePlainScan) {
    std::vector<memory_types::Memory> list = generated_store(8'000);
    std::mt19937_64 rng(29);
    auto filler = [&](size_t words) {
        std::string text;
        for (size_t f = 0; f < words; ++f) text += fmt::format(" f{}x", rng() % 20'000);
        return text;
    };
    for (size_t i = 0; i < list.size(); ++i) {
        std::string& text = list[i].content;
        if (i < 5'000)
            text = "kernel socket buffer" + filler(20);
        else if (i < 5'300)
            text = "ember quartz lichen" + filler(7);
        else if (i < 5'500)
            text = "tundra basalt" + filler(25);
        else if (i < 5'505)
            text = "tundra basalt kernel socket buffer" + filler(3);
        else
            text = "note" + filler(19);
        list[i].tags.clear();
    }
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    const std::vector<std::string> queries = {"kernel socket buffer ember quartz lichen tundra basalt",
                                              "tundra basalt kernel socket buffer ember quartz lichen"};
    const std::vector<ms::RecallFilter> filters = read_only_limits();
    testing::internal::CaptureStderr();
    rankings_as_the_scan(*opened.store, queries, filters);
    testing::internal::GetCapturedStderr();
}

// The deep path's focus tile read from the index's per-cell lists ranks as
// the pass over every record it takes while another recall holds the index:
// with expired memories, and after memories are added and a vector changes (which the lists and the unpacked posting
// lists of earlier recalls must follow).
TEST(FastRecallIndex, DeepSelectionFromTheIndexEqualsThePlainPass) {
    std::vector<memory_types::Memory> list = generated_store(3'000);
    const auto long_ago = *datetime::parse_rfc3339("2020-01-01T00:00:00Z");
    for (size_t i = 5; i < list.size(); i += 41) {
        list[i].ttl_days = 1;
        list[i].created_at = long_ago;
    }
    for (size_t i = 9; i < list.size(); i += 97) list[i].ttl_days = 100000;  // not expired
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    auto& store = opened.store;
    const std::vector<std::string> queries = {"auth service timeout after 30s", "redis cluster 缓存命中率下降",
                                              "decision on config loader 决定", rn::note(11, 42), "cache layer",
                                              // Repeated terms: each memory's sum must take them in order.
                                              "cache layer timeout cache 缓存 layer auth cache"};
    std::vector<std::pair<ms::RecallFilter, uint32_t>> cases;
    for (auto [limit, depth] : {std::pair<uint64_t, uint32_t>{5, 1}, {20, 2}, {10, 3}}) {
        ms::RecallFilter f;
        f.limit = limit;
        f.read_only = true;
        cases.emplace_back(std::move(f), depth);
    }
    {
        ms::RecallFilter f;
        f.limit = 10;
        f.read_only = true;
        f.project = "proj-2";
        cases.emplace_back(std::move(f), 1);
    }
    {
        // Too few in any tile: the selection is topped up from outside it,
        // out of snapshot order.
        ms::RecallFilter f;
        f.limit = 40;
        f.read_only = true;
        f.tags = {std::string(rn::kComponents[0])};
        cases.emplace_back(std::move(f), 1);
    }
    auto rankings = [&](bool hold_index) {
        std::vector<std::string> out;
        auto rank = [&] {
            for (const std::string& q : queries) {
                for (const auto& [f, depth] : cases)
                    out.push_back(ranked(ms::recall_deep_path(*store, q, f, depth, nullptr, ms::DeepRecallHooks{})));
                out.push_back(ranked(ms::recall_fast_path(*store, q, cases.front().first)));
            }
        };
        if (hold_index)
            while_index_held(*store, rank);
        else
            rank();
        return out;
    };
    auto compare = [&](const char* stage) {
        const std::vector<std::string> scanned = rankings(true);
        // And with the per-memory steps split into many small ranges.
        for (size_t least : {0, 97}) {
            ms::set_least_range_for_test(least);
            const std::vector<std::string> from_index = rankings(false);
            ms::set_least_range_for_test(0);
            ASSERT_EQ(from_index.size(), scanned.size());
            for (size_t i = 0; i < from_index.size(); ++i)
                EXPECT_EQ(from_index[i], scanned[i]) << stage << " " << i << " least range " << least;
        }
    };
    testing::internal::CaptureStderr();
    compare("loaded");
    for (size_t i = 0; i < 40; ++i) {
        memory_types::Memory added = test::make_memory(fmt::format("added-{}", i), rn::note(13, i) + " cache layer");
        auto done = ms::remember(*store, ms::encode_and_remember(ms::remember_memory_checked(*store, added)));
        ASSERT_TRUE(done) << done.error().display();
    }
    compare("added");
    ASSERT_TRUE(ms::update_memory(*store, list[3].id, "auth service timeout after 30s on the cache layer", std::nullopt));
    // A memory that had no vector gets one, and a query's own words.
    auto unplaced = *std::find_if(list.begin() + 10, list.end(), [](const auto& m) { return !m.luoshu_vector; });
    unplaced.content = queries[1];
    unplaced.luoshu_vector = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only()->encode(queries[1]);
    ASSERT_TRUE(ms::save_memory(*store, unplaced));
    compare("changed");
    testing::internal::GetCapturedStderr();
}

// A query whose words the index already holds finds the texts holding it
// whole through its words' lists: texts where letters cling to its edge
// words (which their lists then lack) still get the whole-query bonus, and
// a one-word query, which implies no list, still finds the longer words
// holding it.
TEST(FastRecallIndex, WholeQueryHoldersMatchThePlainScan) {
    std::vector<memory_types::Memory> list = generated_store(300);
    // The rare words' lists are the shortest ones the query has.
    const std::string held[] = {"xzorblat service quxfoos in prod", "zorblat service quxfoo again", "deadlocks seen",
                                "the zorblat, the service, the quxfoo", "接口超时后重试", "重试 接口 超时"};
    for (size_t i = 0; i < std::size(held); ++i) list[i * 37].content = held[i];
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    auto& store = opened.store;
    ms::RecallFilter filter;
    filter.limit = 300;  // every memory, so that no score is out of sight
    filter.read_only = true;
    // The first query of each pair makes the index hold the words; the
    // second one is new as a whole.
    const std::vector<std::string> queries = {"quxfoo service zorblat", "zorblat service quxfoo", "deadlock", "deadlock",
                                              "超时 接口", "接口超时"};
    testing::internal::CaptureStderr();
    rankings_as_the_scan(*store, queries, {filter});
    testing::internal::GetCapturedStderr();
}

// Once the index holds the store, a changed text and a new memory are
// found by words no list was made for yet, and a text that lost such a word
// is not: the index's record of which texts may hold a word follows them.
// The index keeps a list for `term`, and it is that of a pass over the
// texts of `all`.
void expect_kept_list_of_texts(const ms::FastRecallIndex& x, const ms::MemoryList& all, const std::string& term) {
    const auto it = x.postings.find(std::string_view(term));
    ASSERT_NE(it, x.postings.end()) << term << " kept";
    ms::PostingList got, expect;
    it->second.unpack(got);
    for (size_t p = 0; p < all.size(); ++p)
        if (const uint64_t c = ms::count_term_occurrences(text::to_lower(all[p]->content), term); c > 0)
            expect.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(c)});
    ASSERT_EQ(got.size(), expect.size()) << term;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].position, expect[i].position) << term;
        EXPECT_EQ(got[i].count, expect[i].count) << term;
    }
}

TEST(FastRecallIndex, WordsOfChangedAndNewTextsAreFound) {
    std::vector<memory_types::Memory> list = generated_store(200);
    list[10].content = "the vendored glorpnik parser";
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    auto& store = opened.store;
    ms::RecallFilter filter;
    filter.limit = 5;
    filter.read_only = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ms::recall_fast_path(*store, "auth service", filter));  // the index now holds the store
    ASSERT_TRUE(ms::update_memory(*store, list[10].id, "a plain note on the cache layer", std::nullopt));
    ASSERT_TRUE(ms::update_memory(*store, list[20].id, "zwibbet rollout of the cache layer", std::nullopt));
    memory_types::Memory added = test::make_memory("added-1", "quaffle zwibbet checklist for the billing api");
    ASSERT_TRUE(ms::remember(*store, ms::encode_and_remember(ms::remember_memory_checked(*store, added))));
    const std::vector<std::string> queries = {"zwibbet", "quaffle", "glorpnik", "zwibbet quaffle checklist"};
    const std::vector<std::string> bounded = rankings_as_the_scan(*store, queries, {filter});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(bounded.size(), queries.size());
    EXPECT_NE(bounded[0].find(list[20].id), std::string::npos) << bounded[0];
    EXPECT_NE(bounded[1].find("added-1"), std::string::npos) << bounded[1];
    EXPECT_EQ(bounded[2].find(list[10].id), std::string::npos) << bounded[2];
}

// Lists the index already keeps follow a text rewritten in place (a merge
// into an old memory): the text that lost a word leaves its list, the one
// that gained it joins, a changed count is the new count, and the lists are
// kept rather than made again from every text.
TEST(FastRecallIndex, KeptListsFollowTextsRewrittenInPlace) {
    std::vector<memory_types::Memory> list = generated_store(200);
    list[10].content = "the vendored glorpnik parser, glorpnik twice";
    list[30].content = "zwibbet rollout notes";
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    ms::MemoryStore& store = *opened.store;
    ms::RecallFilter filter;
    filter.limit = 5;
    filter.read_only = true;
    const std::vector<std::string> terms = {"glorpnik", "zwibbet", "parser"};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ms::recall_fast_path(store, "glorpnik zwibbet parser", filter));
    ASSERT_TRUE(ms::update_memory(store, list[10].id, "a plain note on the cache layer", std::nullopt));
    ASSERT_TRUE(ms::update_memory(store, list[20].id, "glorpnik and zwibbet, zwibbet again", std::nullopt));
    ASSERT_TRUE(ms::update_memory(store, list[30].id, "zwibbet zwibbet zwibbet", std::nullopt));
    const std::vector<std::string> bounded = rankings_as_the_scan(store, {"glorpnik", "zwibbet"}, {filter});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(bounded.size(), 2u);
    EXPECT_EQ(bounded[0].find(list[10].id), std::string::npos) << bounded[0];
    EXPECT_NE(bounded[0].find(list[20].id), std::string::npos) << bounded[0];

    std::lock_guard lock(store.fast_recall_mu);
    auto snap = ms::load_cached(store.cache, *store.persistence);
    ASSERT_TRUE(snap);
    const ms::MemoryList& all = **snap;
    const ms::FastRecallIndex& x = *store.fast_recall_index;
    for (const std::string& term : terms) expect_kept_list_of_texts(x, all, term);
}

// Forgotten memories leave the index where it is: the later positions move
// down in every kept list, and the lists stay those of a pass over the
// texts. Both shapes of a forget are covered: the store shrinks, and a
// memory added beside the forget leaves it at its size, every later record
// at the next position down.
TEST(FastRecallIndex, KeptListsFollowForgottenMemories) {
    std::vector<memory_types::Memory> list = generated_store(300);
    list[5].content = "the vendored glorpnik parser, glorpnik twice";
    list[40].content = "zwibbet rollout notes";
    list[41].content = "glorpnik zwibbet parser";
    list[120].tags = {"Zwibbet"};
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    ms::MemoryStore& store = *opened.store;
    ms::RecallFilter filter;
    filter.limit = 5;
    filter.read_only = true;
    const std::vector<std::string> terms = {"glorpnik", "zwibbet", "parser"};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ms::recall_fast_path(store, "glorpnik zwibbet parser", filter));
    const ms::FastRecallIndex* before = store.fast_recall_index.get();
    ASSERT_NE(before, nullptr);
    struct Step {
        std::vector<size_t> forgotten;  // of `list`
        bool add = false;
    };
    const std::vector<Step> steps = {{{0}, false}, {{5, 200}, false}, {{2}, true}, {{41, 42, 43}, true}};
    int added = 0;
    for (const Step& step : steps) {
        for (size_t i : step.forgotten) ASSERT_TRUE(ms::forget_memory(store, list[i].id, "test", "test"));
        if (step.add) {
            memory_types::Memory m = test::make_memory(fmt::format("added-{}", added++), "zwibbet parser checklist");
            ASSERT_TRUE(ms::remember(store, ms::encode_and_remember(ms::remember_memory_checked(store, m))));
        }
        rankings_as_the_scan(store, {"glorpnik", "zwibbet", "parser checklist"}, {filter});
        std::lock_guard lock(store.fast_recall_mu);
        auto snap = ms::load_cached(store.cache, *store.persistence);
        ASSERT_TRUE(snap);
        const ms::MemoryList& all = **snap;
        const ms::FastRecallIndex& x = *store.fast_recall_index;
        EXPECT_EQ(&x, before) << "the index was made anew";
        ASSERT_EQ(x.records.size(), all.size());
        for (size_t p = 0; p < all.size(); ++p) ASSERT_EQ(x.records[p], all[p]) << p;
        for (const std::string& term : terms) expect_kept_list_of_texts(x, all, term);
    }
    ms::RecallFilter tagged = filter;
    tagged.tags = {"zwibbet"};
    rankings_as_the_scan(store, {"zwibbet"}, {tagged});
    testing::internal::GetCapturedStderr();
}

// The lists a large store's common terms get at load are those a query
// would make for the same terms (CJK pairs and short terms, matched as
// plain text, among them), and the rankings over them, fast and deep, stay
// those of a store without them as memories are added and a text changes.
// The store with the lists has its passes and per-memory steps split into
// small ranges over the cores, as a large store's are.
TEST(FastRecallIndex, ListsMadeAtLoadEqualThoseQueriesMake) {
    struct Split {
        Split() { ms::set_least_range_for_test(64); }
        ~Split() { ms::set_least_range_for_test(0); }
    };
    std::vector<memory_types::Memory> list = generated_store(3'000);
    for (size_t i = 0; i < list.size(); i += 7) list[i].content += " in 缓存 a";
    IndexedStore prepared(list), plain(list), moved(list);
    ASSERT_TRUE(prepared.store && plain.store && moved.store);
    ms::RecallFilter filter;
    filter.limit = 10;
    filter.read_only = true;
    testing::internal::CaptureStderr();
    // The load's structures, then the lists, as a start makes them.
    auto snap = ms::load_cached(prepared.store->cache, *prepared.store->persistence);
    ASSERT_TRUE(snap);
    ASSERT_TRUE(ms::recall_fast_path(*prepared.store, "zzqx", filter));
    ms::prepare_common_postings(*prepared.store, *snap, ms::kCommonListsFrom);
    ASSERT_EQ(prepared.store->fast_recall_index->prepared_bytes, 0u) << "a small store gets none";
    {
        // Lists made for a snapshot the index moves on from while they are
        // made are not kept.
        auto old_snap = ms::load_cached(moved.store->cache, *moved.store->persistence);
        ASSERT_TRUE(old_snap);
        ASSERT_TRUE(ms::recall_fast_path(*moved.store, "zzqx", filter));
        ms::prepare_common_postings(*moved.store, *old_snap, 0, [&] {
            memory_types::Memory added = test::make_memory("moved-1", "cache layer in 缓存");
            ASSERT_TRUE(
                ms::remember(*moved.store, ms::encode_and_remember(ms::remember_memory_checked(*moved.store, added))));
            ASSERT_TRUE(ms::recall_fast_path(*moved.store, "zzqx", filter));
        });
        EXPECT_EQ(moved.store->fast_recall_index->prepared_bytes, 0u);
        EXPECT_FALSE(moved.store->fast_recall_index->postings.contains(std::string_view("cache")));
    }
    {
        Split split;
        ms::prepare_common_postings(*prepared.store, *snap, 0);
    }
    const ms::FastRecallIndex& x = *prepared.store->fast_recall_index;
    std::vector<std::string> terms;
    for (const auto& [term, packed] : x.postings) terms.push_back(term);
    EXPECT_GT(terms.size(), 100u);
    EXPECT_GT(x.prepared_bytes, 0u);
    for (const std::string_view t : {"in", "a", "缓存", "cache"})
        EXPECT_TRUE(x.postings.contains(t)) << t;

    // The same terms' lists from a pass over the texts, on the other store.
    ASSERT_TRUE(ms::recall_fast_path(*plain.store, "zzqx", filter));
    {
        auto plain_snap = ms::load_cached(plain.store->cache, *plain.store->persistence);
        ASSERT_TRUE(plain_snap);
        ms::SnapshotLowered lowered(plain.store->cache, *plain_snap);
        ms::FastRecallIndexUse use = ms::use_fast_recall_index(*plain.store, **plain_snap, lowered);
        ASSERT_TRUE(use);
        ms::RecallStop stop(filter);
        ms::PostingLookup found;
        ASSERT_TRUE(ms::lookup_postings(use.index(), terms, nullptr, lowered, stop, found));
        for (size_t j = 0; j < terms.size(); ++j) {
            ms::PostingList made;
            x.postings.find(std::string_view(terms[j]))->second.unpack(made);
            const ms::PostingList& scanned = *found.lists[j];
            ASSERT_EQ(made.size(), scanned.size()) << terms[j];
            for (size_t i = 0; i < made.size(); ++i) {
                ASSERT_EQ(made[i].position, scanned[i].position) << terms[j];
                ASSERT_EQ(made[i].count, scanned[i].count) << terms[j];
            }
        }
    }

    // Words in no text yet: the filter of the texts' letter runs rules them
    // out, until a memory added and a text changed bring them in.
    const std::vector<std::string> queries = {"auth service timeout after 30s", "redis cluster 缓存命中率下降", "in",
                                              rn::note(11, 42), "cache layer", "what did zwibbetron fix",
                                              "glorpnik cache"};
    auto compare = [&](const char* stage) {
        SCOPED_TRACE(stage);
        for (const std::string& q : queries) {
            const std::string plain_fast = ranked(ms::recall_fast_path(*plain.store, q, filter));
            const std::string plain_deep =
                ranked(ms::recall_deep_path(*plain.store, q, filter, 2, nullptr, ms::DeepRecallHooks{}));
            Split split;
            EXPECT_EQ(ranked(ms::recall_fast_path(*prepared.store, q, filter)), plain_fast) << q;
            EXPECT_EQ(ranked(ms::recall_deep_path(*prepared.store, q, filter, 2, nullptr, ms::DeepRecallHooks{})),
                      plain_deep)
                << q;
        }
    };
    ASSERT_FALSE(x.letter_runs.empty());
    compare("prepared");
    for (const std::string_view absent : {"zwibbetron", "glorpnik", "what"}) {
        const auto it = x.postings.find(absent);
        ASSERT_NE(it, x.postings.end()) << absent << " kept as an empty list";
        EXPECT_EQ(it->second.size(), 0u) << absent;
    }
    for (size_t i = 0; i < 12; ++i)
        for (auto* s : {prepared.store.get(), plain.store.get()}) {
            memory_types::Memory added =
                test::make_memory(fmt::format("added-{}", i), rn::note(13, i) + " cache layer in 缓存 zwibbetron");
            ASSERT_TRUE(ms::remember(*s, ms::encode_and_remember(ms::remember_memory_checked(*s, added))));
        }
    compare("added");
    for (auto* s : {prepared.store.get(), plain.store.get()})
        ASSERT_TRUE(
            ms::update_memory(*s, list[3].id, "auth service timeout after 30s on the glorpnik cache layer", std::nullopt));
    compare("changed");
    testing::internal::GetCapturedStderr();
    rankings_as_the_scan(*prepared.store, queries, {filter});
}

// The index's lists by position are sized for the store when it is first
// built (2,100 memories: grown one by one, they would end at room for
// 4,096), and a memory added later adds little room.
TEST(FastRecallIndex, ListsByPositionHoldLittleUnusedRoom) {
    IndexedStore opened(generated_store(2100));
    ASSERT_TRUE(opened.store);
    auto& store = opened.store;
    ms::RecallFilter filter;
    filter.limit = 5;
    filter.read_only = true;
    auto expect_tight = [&](size_t n, const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(store->fast_recall_index);
        const ms::FastRecallIndex& x = *store->fast_recall_index;
        ASSERT_EQ(x.records.size(), n);
        const size_t room = n + n / 16 + 1;
        EXPECT_LE(x.records.capacity(), room);
        EXPECT_LE(x.columns.capacity(), room);
        EXPECT_LE(x.vectors.capacity(), room);
        EXPECT_LE(x.lengths.capacity(), room);
        const size_t words = (n + 63) / 64;
        for (const std::vector<uint64_t>& b : x.pair_positions) {
            ASSERT_EQ(b.size(), words);
            ASSERT_LE(b.capacity(), words + words / 16 + 1);
        }
    };
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ms::recall_fast_path(*store, "auth service", filter));
    expect_tight(2100, "built");
    memory_types::Memory added = test::make_memory("added-1", "quaffle zwibbet checklist for the billing api");
    ASSERT_TRUE(ms::remember(*store, ms::encode_and_remember(ms::remember_memory_checked(*store, added))));
    ASSERT_TRUE(ms::recall_fast_path(*store, "quaffle", filter));
    testing::internal::GetCapturedStderr();
    expect_tight(2101, "a memory added");
}

// The working space and unpacked lists handed back at a quiet moment are
// made again by the next recalls, whose rankings (fast and deep, on a store
// large enough for the bounded path) stay those of before; a recall holding
// the index keeps them. The index's own blocks by position stay, in the
// state a recall expects them.
TEST(FastRecallIndex, WorkingSpaceHandedBackLeavesRankingsAsBefore) {
    IndexedStore opened(generated_store(12'000));
    ASSERT_TRUE(opened.store);
    ms::MemoryStore& store = *opened.store;
    const std::vector<std::string> queries = {"auth service timeout after 30s", "redis cluster 缓存命中率下降",
                                              "cache layer", rn::note(11, 42), "in"};
    ms::RecallFilter filter;
    filter.limit = 10;
    filter.read_only = true;
    auto rankings = [&] {
        std::vector<std::string> out;
        for (const std::string& q : queries) {
            out.push_back(ranked(ms::recall_fast_path(store, q, filter)));
            out.push_back(ranked(ms::recall_deep_path(store, q, filter, 2, nullptr, ms::DeepRecallHooks{})));
        }
        return out;
    };
    auto held_bytes = [&] {
        const ms::RankingScratch& s = store.fast_recall_index->scratch;
        return s.rows.capacity() + s.row_bound.capacity() + s.scored_row.capacity() +
               store.fast_recall_index->unpacked.size();
    };
    auto by_position_kept = [&] {
        const ms::RankingScratch& s = store.fast_recall_index->scratch;
        auto unused = [](const ms::RowSums& r) { return r.held == 0 && r.once == 0.0f; };
        return s.sums.size() >= 12'000 && s.row_of.size() >= 12'000 &&
               std::all_of(s.sums.begin(), s.sums.end(), unused) &&
               std::all_of(s.row_of.begin(), s.row_of.end(), [](uint32_t r) { return r == UINT32_MAX; });
    };
    testing::internal::CaptureStderr();
    const std::vector<std::string> before = rankings();
    ASSERT_TRUE(store.fast_recall_index);
    ASSERT_GT(held_bytes(), 0u);
    while_index_held(store, [&] { ms::release_fast_recall_working_space(store); });
    EXPECT_GT(held_bytes(), 0u) << "handed back under a recall";
    ms::release_fast_recall_working_space(store);
    EXPECT_EQ(held_bytes(), 0u);
    EXPECT_EQ(store.fast_recall_index->unpacked_bytes, 0u);
    EXPECT_TRUE(by_position_kept());
    EXPECT_EQ(rankings(), before);
    // Twice in a row, and once more after the space was made again.
    ms::release_fast_recall_working_space(store);
    ms::release_fast_recall_working_space(store);
    EXPECT_EQ(rankings(), before);
    testing::internal::GetCapturedStderr();
}

// Recalls on an index already up to date with their snapshot, whose lists
// it holds, share it: one holding it does not keep another out (which made
// the server's recalls take turns however many cores it had). A new word or
// a changed store takes it alone once, to teach or bring it up to date (and
// then, when it holds the words' lists, shares it for the ranking).
// Rankings from many threads at once, each with working space of its own,
// equal those of one recall at a time; of two shared uses at once, one
// works in the index's own space and the other in a space of its own.
TEST(FastRecallIndex, RecallsShareAnIndexThatIsUpToDate) {
    IndexedStore opened(generated_store(12'000));
    ASSERT_TRUE(opened.store);
    ms::MemoryStore& store = *opened.store;
    const std::vector<std::string> queries = {"auth service timeout after 30s", "redis cluster 缓存命中率下降",
                                              "what did Priya fix in the billing api", rn::note(11, 42), "in"};
    ms::RecallFilter filter;
    filter.limit = 10;
    filter.read_only = true;
    auto rankings = [&](const std::string& q) {
        return std::vector<std::string>{
            ranked(ms::recall_fast_path(store, q, filter)),
            ranked(ms::recall_deep_path(store, q, filter, 2, nullptr, ms::DeepRecallHooks{}))};
    };
    testing::internal::CaptureStderr();
    std::vector<std::vector<std::string>> one_at_a_time;
    for (const std::string& q : queries) one_at_a_time.push_back(rankings(q));

    auto snap = ms::load_cached(store.cache, *store.persistence);
    ASSERT_TRUE(snap);
    ms::SnapshotLowered lowered(store.cache, *snap);
    // The words of a query recalled above: the index keeps their lists.
    const std::vector<std::string> known = ms::tokenize_terms(queries[1]);
    {
        const ms::FastRecallIndexUse first = ms::use_fast_recall_index(store, **snap, lowered, known);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first.shared());
        EXPECT_EQ(&first.scratch(), &first.index().scratch);
        // Another recall, from another thread, while this one holds it.
        auto other = std::async(std::launch::async, [&] {
            ms::SnapshotLowered own(store.cache, *snap);
            const ms::FastRecallIndexUse second = ms::use_fast_recall_index(store, **snap, own, known);
            return std::tuple{static_cast<bool>(second), second.shared(), second ? &second.scratch() : nullptr};
        });
        const auto [had, shared, space] = other.get();
        EXPECT_TRUE(had);
        EXPECT_TRUE(shared);
        EXPECT_NE(space, &first.index().scratch);
    }
    {
        // The index's own space is lent again once given back.
        const ms::FastRecallIndexUse again = ms::use_fast_recall_index(store, **snap, lowered, known);
        ASSERT_TRUE(again);
        EXPECT_EQ(&again.scratch(), &again.index().scratch);
    }
    const std::vector<std::string> unseen = {"zzz-never-written"};
    {
        const ms::FastRecallIndexUse teaching = ms::use_fast_recall_index(store, **snap, lowered, unseen);
        ASSERT_TRUE(teaching);
        EXPECT_FALSE(teaching.shared());
        EXPECT_EQ(&teaching.scratch(), &teaching.index().scratch);
    }

    std::vector<std::thread> threads;
    std::vector<std::vector<std::vector<std::string>>> got(8);
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (size_t i = 0; i < queries.size(); ++i)
                    got[t].push_back(rankings(queries[(i + t) % queries.size()]));
        });
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < got.size(); ++t)
        for (size_t k = 0; k < got[t].size(); ++k)
            EXPECT_EQ(got[t][k], one_at_a_time[(k % queries.size() + t) % queries.size()]) << t << " " << k;
    {
        // After a write, the recall that brings the index up to date ranks
        // on it shared: the others need not wait for its ranking.
        const memory_types::Memory added = test::make_memory("shared-after-write", "billing api retries after timeout");
        ASSERT_TRUE(ms::remember(store, ms::encode_and_remember(ms::remember_memory_checked(store, added))));
        auto changed = ms::load_cached(store.cache, *store.persistence);
        ASSERT_TRUE(changed);
        ms::SnapshotLowered now(store.cache, *changed);
        const ms::FastRecallIndexUse synced = ms::use_fast_recall_index(store, **changed, now, known);
        ASSERT_TRUE(synced);
        EXPECT_TRUE(synced.shared());
        EXPECT_EQ(synced.index().records.size(), (*changed)->size());
    }
    testing::internal::GetCapturedStderr();
}

// The lists a pass over the texts makes for words the index holds no list
// for equal each text's own count, for a level's worth of words (each
// looked for in the texts whose byte pairs cover its own) and for more
// words than that (one matcher of them all): words clinging to other
// letters or to punctuation, short and CJK words matched inside others, a
// one-byte word that every text may hold, a word longer than the short
// search's bound, and a word no text holds; after a rewrite, a deletion
// and an addition, and after the store is opened again.
// The lists a pass over the texts hands out for `terms`, each compared with
// a plain count over every lowered text.
void expect_plain(ms::MemoryStore& store, const std::vector<std::string>& terms, const char* when) {
    SCOPED_TRACE(when);
    std::lock_guard lock(store.fast_recall_mu);
    auto snap = ms::load_cached(store.cache, *store.persistence);
    ASSERT_TRUE(snap);
    const ms::MemoryList& all = **snap;
    ms::SnapshotLowered lowered(store.cache, *snap);
    ms::sync_fast_recall_index(store.fast_recall_index, all, lowered);
    ms::FastRecallIndex& x = *store.fast_recall_index;
    // No room left in the index: every list is handed out in the overlay.
    x.postings.clear();
    x.phrases.clear();
    x.posting_bytes = ms::posting_budget(x.records.size());
    ms::PostingOverlay overlay;
    ms::RecallStop stop{ms::RecallFilter{}};
    ASSERT_TRUE(ms::prefetch_postings(x, terms, {}, lowered, stop, overlay));
    for (const std::string& term : terms) {
        ms::PostingList expect;
        for (size_t p = 0; p < all.size(); ++p)
            if (const uint64_t c = ms::count_term_occurrences(text::to_lower(all[p]->content), term); c > 0)
                expect.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(c)});
        auto it = overlay.postings.find(std::string_view(term));
        ASSERT_NE(it, overlay.postings.end()) << term;
        const ms::PostingList& got = it->second;
        ASSERT_EQ(got.size(), expect.size()) << term;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].position, expect[i].position) << term;
            EXPECT_EQ(got[i].count, expect[i].count) << term;
        }
    }
}

TEST(FastRecallIndex, ListsOfUnlistedWordsEqualTheTexts) {
    std::vector<memory_types::Memory> list = generated_store(300);
    const std::string long_word(70, 'q');
    // A text long enough to be read with the matcher even for a few words.
    std::string long_text;
    while (long_text.size() < 9000) long_text += "foo the service xfoo 接口超时 fo ";
    const std::string fixtures[] = {"the foo_bar handler, xfoo and foofoo", "foo-foo foo.foo (foo)",
                                    "fo fo fofo", "接口超时后重试，接口超时", "x", long_word + " " + long_word + "x " + long_word,
                                    "FOO Foo fOo", long_text};
    for (size_t i = 0; i < std::size(fixtures); ++i) list[i * 41 + 3].content = fixtures[i];
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    const std::vector<std::string> level = {"foo", "fo", "接口超时", "x", long_word, "qqqzzzq", "the", "service", "超时"};
    std::vector<std::string> many = level;
    {
        std::unordered_set<std::string> seen(level.begin(), level.end());
        for (const memory_types::Memory& m : list)
            for (std::string& t : ms::tokenize_terms(text::to_lower(m.content)))
                if (many.size() <= 300 && seen.insert(t).second) many.push_back(std::move(t));
        ASSERT_GT(many.size(), 300u);
    }
    testing::internal::CaptureStderr();
    expect_plain(*opened.store, level, "a level, as loaded");
    expect_plain(*opened.store, many, "many words, as loaded");
    ASSERT_TRUE(ms::update_memory(*opened.store, list[3].id, "foo again: the foo_bar 接口超时", std::nullopt));
    ASSERT_TRUE(ms::delete_memory(*opened.store, list[44].id));
    memory_types::Memory added = test::make_memory("added-1", "x marks foo, then 接口超时 at the service");
    ASSERT_TRUE(ms::remember(*opened.store, ms::encode_and_remember(ms::remember_memory_checked(*opened.store, added))));
    expect_plain(*opened.store, level, "a level, after changes");
    expect_plain(*opened.store, many, "many words, after changes");
    testing::internal::GetCapturedStderr();
    auto reopened = test::open_store_quietly(opened.dir.path());
    ASSERT_TRUE(reopened);
    testing::internal::CaptureStderr();
    expect_plain(*reopened, level, "a level, opened again");
    testing::internal::GetCapturedStderr();
}

TEST(FastRecallIndex, ListsFromAPassSplitOverThreadsEqualTheTexts) {
    // Enough texts holding the common words that the pass is cut into
    // ranges read on threads of their own: the joined lists must be those
    // of one pass, in position order, before and after changes.
    const std::vector<memory_types::Memory> list = generated_store(40'000);
    // The notes' commonest words, and a few of one note only.
    std::unordered_map<std::string, size_t> holders;
    for (const memory_types::Memory& m : list) {
        std::unordered_set<std::string> own;
        for (std::string& t : ms::tokenize_terms(text::to_lower(m.content))) own.insert(std::move(t));
        for (const std::string& t : own) ++holders[t];
    }
    std::vector<std::pair<size_t, std::string>> by_count;
    for (const auto& [t, c] : holders) by_count.emplace_back(c, t);
    std::sort(by_count.rbegin(), by_count.rend());
    std::vector<std::string> level;
    for (size_t i = 0; i < 8; ++i) level.push_back(by_count[i].second);
    for (size_t i = 0; i < 3; ++i) level.push_back(by_count[by_count.size() - 1 - i].second);
    size_t holding = 0;  // texts holding one of the common words: at least two ranges' worth
    for (const memory_types::Memory& m : list) {
        const std::vector<std::string> own = ms::tokenize_terms(text::to_lower(m.content));
        holding += std::any_of(level.begin(), level.begin() + 8,
                               [&](const std::string& t) { return std::find(own.begin(), own.end(), t) != own.end(); });
    }
    ASSERT_GT(holding, 20'000u);
    IndexedStore opened(list);
    ASSERT_TRUE(opened.store);
    testing::internal::CaptureStderr();
    expect_plain(*opened.store, level, "as loaded");
    ASSERT_TRUE(ms::delete_memory(*opened.store, (**ms::load_cached(opened.store->cache, *opened.store->persistence))[7]->id));
    memory_types::Memory added = test::make_memory("added-1", "x marks the service, then 接口超时");
    ASSERT_TRUE(ms::remember(*opened.store, ms::encode_and_remember(ms::remember_memory_checked(*opened.store, added))));
    expect_plain(*opened.store, level, "after changes");
    testing::internal::GetCapturedStderr();
}

}  // namespace fast_recall_index_test
