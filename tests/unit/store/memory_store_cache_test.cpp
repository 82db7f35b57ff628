#include "store/memory_store_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "realistic_notes.hpp"
#include "view_writes.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace memory_store_cache_test {

using namespace qvz;
using namespace qvz::memory_store;
using memory_types::Memory;
using memory_types::PrivacyLevel;

namespace {

Memory mem(std::string id, std::string content, std::optional<uint8_t> bagua = std::nullopt) {
    Memory m;
    m.id = std::move(id);
    m.content = std::move(content);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    m.bagua_index = bagua;
    return m;
}

void write_snapshot(const std::filesystem::path& dir, const std::vector<Memory>& list) {
    ASSERT_TRUE(persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                           persistence_json::memories_to_json_array(list)));
}

// The summary the cache keeps beside the snapshot for `id`, when it keeps
// one.
std::optional<SimilaritySummary> kept_summary(const MemoryStoreCache& cache, std::string_view id) {
    const std::optional<size_t> pos = position_of(cache, id);
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (!pos || *pos >= cache.snapshot->size() || cache.snapshot_summaries.size() != cache.snapshot->size())
        return std::nullopt;
    return cache.snapshot_summaries[*pos];
}

SimilaritySummary own_summary(std::string_view text) { return similarity_summary(build_token_set(text)); }

struct Store {
    test::TempDir dir;
    persistence_json::JsonPersistence files{dir.path()};
    MemoryStoreCache cache;
};

}  // namespace

TEST(StoreCacheLoad, FreshCacheReloadsOnceThenSharesTheSameList) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha"), mem("b", "beta")});
    EXPECT_TRUE(s.cache.force_reload.load());
    EXPECT_TRUE(s.cache.candidate_index_invalid.load());

    auto first = load_cached(s.cache, s.files);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->size(), 2u);
    EXPECT_EQ(s.cache.generation.load(), 1u);
    EXPECT_FALSE(s.cache.force_reload.load());
    EXPECT_EQ(kept_summary(s.cache, "b"), own_summary("beta"));
    EXPECT_EQ(position_of(s.cache, "b"), 1u);

    auto second = load_cached(s.cache, s.files);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get()) << "unchanged files must not copy the list";
    EXPECT_EQ(s.cache.generation.load(), 1u);
}

TEST(StoreCacheLoad, ProfilingLineOnlyWhenAsked) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha"), mem("b", "beta")});
    {
        test::ScopedEnv profile("QVZ_PROFILE_REMEMBER", "");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(load_cached(s.cache, s.files));
        ASSERT_TRUE(load_cached(s.cache, s.files));
        const std::string err = testing::internal::GetCapturedStderr();
        const auto first = err.find("[QVZ_PROFILING] load_cached_ms=");
        ASSERT_NE(first, std::string::npos) << err;
        EXPECT_NE(err.find(" cache_reload=true memory_count=2\n"), std::string::npos) << err;
        EXPECT_NE(err.find(" cache_reload=false memory_count=2\n"), std::string::npos) << err;
        // Three decimals.
        const auto dot = err.find('.', first);
        EXPECT_EQ(err[dot + 4], ' ') << err;
    }
    test::ScopedEnv off("QVZ_PROFILE_REMEMBER", nullptr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_cached(s.cache, s.files));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StoreCacheLoad, ChangedFilesReloadAndOldReadersKeepTheirList) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha")});
    auto before = load_cached(s.cache, s.files);
    ASSERT_TRUE(before);

    // Another writer replaces the snapshot file.
    write_snapshot(s.dir.path(), {mem("a", "alpha"), mem("c", "gamma delta")});
    auto after = load_cached(s.cache, s.files);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)->size(), 2u);
    EXPECT_EQ((*before)->size(), 1u);
    EXPECT_EQ(s.cache.generation.load(), 2u);
    EXPECT_EQ(kept_summary(s.cache, "c"), own_summary("gamma delta"));
}

// A request that reads the store several times examines the files once: a
// change another process makes after its first read is seen by the next
// request, not half-way through this one, while a forced reload is honoured
// at once; a pass made inside another leaves the outer one in force.
TEST(StoreCacheLoad, ReadPassExaminesTheFilesOnce) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha")});
    {
        const ReadPass pass(s.cache);
        auto first = load_cached(s.cache, s.files);
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)->size(), 1u);
        write_snapshot(s.dir.path(), {mem("a", "alpha"), mem("c", "gamma")});
        {
            const ReadPass inner(s.cache);
            auto again = load_cached(s.cache, s.files);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->get(), first->get());
        }
        auto after_inner = load_cached(s.cache, s.files);
        ASSERT_TRUE(after_inner);
        EXPECT_EQ(after_inner->get(), first->get());
        s.cache.force_reload.store(true);
        auto forced = load_cached(s.cache, s.files);
        ASSERT_TRUE(forced);
        EXPECT_EQ((*forced)->size(), 2u);
        write_snapshot(s.dir.path(), {mem("a", "alpha"), mem("c", "gamma"), mem("e", "epsilon")});
        EXPECT_EQ((*load_cached(s.cache, s.files))->size(), 2u);
    }
    EXPECT_EQ((*load_cached(s.cache, s.files))->size(), 3u);
}

// A read skips examining the files only while the folder's watch has seen
// no change: each way another process changes them is seen by the very
// next read, through its own writer (journal append, the snapshot it
// compacts to) as much as through a file put in place or edited in place.
TEST(StoreCacheLoad, EveryChangeByAnotherWriterIsSeenByTheNextRead) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha")});
    persistence_json::JsonPersistence other(s.dir.path());  // another process's writer
    ASSERT_TRUE(persistence_json::load_memories_if_changed(other));
    ASSERT_TRUE(load_cached(s.cache, s.files));

    const std::vector<std::pair<std::string, std::function<void(size_t)>>> changes{
        {"journal append", [&](size_t i) { ASSERT_TRUE(persistence_json::save_memories(other, {mem(fmt::format("j{}", i), "journal")})); }},
        {"snapshot put in place", [&](size_t i) {
             std::vector<Memory> list = *other.cached();
             list.push_back(mem(fmt::format("r{}", i), "renamed"));
             write_snapshot(s.dir.path(), list);
         }},
        {"snapshot edited in place", [&](size_t i) {
             std::vector<Memory> list = *other.cached();
             list.push_back(mem(fmt::format("e{}", i), "edited"));
             test::write_file(s.dir / "memories.json", persistence_json::memories_to_json_array(list));
         }},
    };
    size_t expected = 1;
    for (size_t round = 0; round < 3; ++round)
        for (const auto& [what, change] : changes) {
            ASSERT_TRUE(persistence_json::load_memories_if_changed(other));
            change(round);
            ++expected;
            auto seen = load_cached(s.cache, s.files);
            ASSERT_TRUE(seen) << what;
            EXPECT_EQ((*seen)->size(), expected) << what << " in round " << round;
        }
}

// What lets a thread that must not wait read without touching the files:
// only a view examined since the last change of the followed files, and
// not a change of other files of the folder (the state file, written after
// recalls).
TEST(StoreCacheLoad, ExaminingWithoutDiskOnlyWhileTheFilesAreUnchanged) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha")});
    auto in_new_pass = [&] {
        const ReadPass pass(s.cache);
        return examine_without_disk(s.cache, s.files);
    };
    EXPECT_FALSE(in_new_pass()) << "never examined";
    EXPECT_FALSE(examine_without_disk(s.cache, s.files)) << "outside a pass";
    ASSERT_TRUE(load_cached(s.cache, s.files));
    EXPECT_TRUE(in_new_pass());
    test::write_file(s.dir / "memory_state.json", "{}");
    EXPECT_TRUE(in_new_pass()) << "another file of the folder";

    write_snapshot(s.dir.path(), {mem("a", "alpha"), mem("b", "beta")});
    EXPECT_FALSE(in_new_pass());
    {
        const ReadPass pass(s.cache);
        auto seen = load_cached(s.cache, s.files);
        ASSERT_TRUE(seen);
        EXPECT_EQ((*seen)->size(), 2u);
        EXPECT_TRUE(examine_without_disk(s.cache, s.files)) << "examined in this pass";
    }
    EXPECT_TRUE(in_new_pass());
    s.cache.force_reload.store(true);
    EXPECT_FALSE(in_new_pass()) << "a forced reload";
}

TEST(StoreCacheLoad, FailedReloadReturnsTheErrorAndKeepsThePreviousSnapshot) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha")});
    ASSERT_TRUE(load_cached(s.cache, s.files));
    test::write_file(s.dir / "memories.json", "[{not json");

    auto failed = load_cached(s.cache, s.files);
    ASSERT_FALSE(failed);
    EXPECT_EQ(current_snapshot(s.cache)->size(), 1u);
    EXPECT_EQ(s.cache.generation.load(), 1u);
    // Still stale: the next call tries again.
    EXPECT_FALSE(load_cached(s.cache, s.files));
}

TEST(StoreCacheLoad, InvalidateOnReloadOnlyForExactlyOne) {
    struct Case {
        const char* value;
        bool invalidates;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"yes", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        test::ScopedEnv env("QVZ_CACHE_INVALIDATE_ON_RELOAD", c.value);
        MemoryStoreCache cache;
        cache.candidate_index_invalid = false;
        (void)cached_lowered_content(cache, mem("x", "Some Text"));
        install_reloaded_cache(cache, {mem("x", "some text")}, 7);
        EXPECT_EQ(cache.candidate_index_invalid.load(), c.invalidates);
        EXPECT_EQ(cache.term_cache.empty(), c.invalidates);
    }
}

TEST(StoreCacheInstall, LaterDuplicateIdWinsTheIndexAndBothStayListed) {
    MemoryStoreCache cache;
    install_reloaded_cache(cache, {mem("d", "first"), mem("e", "other"), mem("d", "second")}, 1);
    EXPECT_EQ(current_snapshot(cache)->size(), 3u);
    EXPECT_EQ(position_of(cache, "d"), 2u);
    EXPECT_EQ(kept_summary(cache, "d"), own_summary("second"));
}

TEST(StoreCacheInvalidate, DerivedStructuresEmptyAndNextLoadRebuilds) {
    Store s;
    write_snapshot(s.dir.path(), {mem("a", "alpha beta")});
    ASSERT_TRUE(load_cached(s.cache, s.files));
    s.cache.candidate_index_invalid = false;

    invalidate_derived_indexes(s.cache);
    EXPECT_TRUE(s.cache.force_reload.load());
    EXPECT_FALSE(s.cache.candidate_index_invalid.load());
    EXPECT_EQ(s.cache.generation.load(), 2u);
    EXPECT_EQ(kept_summary(s.cache, "a"), std::nullopt);
    EXPECT_EQ(current_snapshot(s.cache)->size(), 1u) << "the snapshot stays readable";

    invalidate_derived_caches(s.cache);
    EXPECT_TRUE(s.cache.candidate_index_invalid.load());
    EXPECT_EQ(s.cache.generation.load(), 3u);

    ASSERT_TRUE(load_cached(s.cache, s.files));
    EXPECT_EQ(s.cache.generation.load(), 4u);
    EXPECT_EQ(kept_summary(s.cache, "a"), own_summary("alpha beta"));
    EXPECT_EQ(position_of(s.cache, "a"), 0u);
}

TEST(StoreCacheCommit, InsertAppendsAndChangeReplacesInPlaceWithFreshDerivedEntries) {
    MemoryStoreCache cache;
    install_reloaded_cache(cache, {mem("a", "old words here"), mem("b", "bee")}, 1);
    Snapshot reader = current_snapshot(cache);

    // A recall filled the lowered-content cache with the old text.
    EXPECT_EQ(*cached_lowered_content(cache, *(*reader)[0]).text, "old words here");

    commit_cached_memory(cache, mem("a", "New Text entirely"), follow_view(cache, 2));
    commit_cached_memory(cache, mem("c", "sea"), follow_view(cache, 3));
    Snapshot now = current_snapshot(cache);
    ASSERT_EQ(now->size(), 3u);
    EXPECT_EQ((*now)[0]->content, "New Text entirely");
    EXPECT_EQ((*now)[2]->id, "c");
    EXPECT_EQ(position_of(cache, "c"), 2u);
    EXPECT_EQ((*reader)[0]->content, "old words here") << "a reader's list never changes under it";
    EXPECT_EQ(cache.generation.load(), 3u);
    EXPECT_EQ(cache.snapshot_signature, 3u);

    // Recall and near-duplicate checks must see the new text, not the old one.
    EXPECT_EQ(*cached_lowered_content(cache, *(*now)[0]).text, "new text entirely");
    EXPECT_EQ(kept_summary(cache, "a"), own_summary("new text entirely"));
    EXPECT_EQ(kept_summary(cache, "c"), own_summary("sea"));
}

// A write built on files the view has not read (another process wrote in
// between, and the writer loaded that under the write lock) must not let
// the view vouch for the files after it: the next read reloads. A write
// built on the view's own files keeps it current, for every record of it.
TEST(StoreCacheCommit, AWriteOnFilesTheViewHasNotReadLeavesItStale) {
    MemoryStoreCache cache;
    install_reloaded_cache(cache, {mem("a", "one")}, 1);
    commit_cached_memory(cache, mem("b", "two"), WriteSignatures{2, 3});
    EXPECT_TRUE(cache_is_stale(cache, 3));
    EXPECT_EQ(current_snapshot(cache)->size(), 2u) << "the writer's own record is shown meanwhile";

    install_reloaded_cache(cache, {mem("a", "one"), mem("x", "other's"), mem("b", "two")}, 3);
    commit_cached_memory(cache, mem("c", "three"), WriteSignatures{3, 4});
    commit_cached_memory(cache, mem("d", "four"), WriteSignatures{3, 4});
    EXPECT_FALSE(cache_is_stale(cache, 4));
    EXPECT_TRUE(remove_cached_memory(cache, "c", WriteSignatures{4, 5}));
    EXPECT_FALSE(cache_is_stale(cache, 5));
    EXPECT_TRUE(remove_cached_memory(cache, "d", WriteSignatures{6, 7}));
    EXPECT_TRUE(cache_is_stale(cache, 7));
    EXPECT_TRUE(cache_is_stale(cache, 5));
}

TEST(StoreCacheCommit, RemovalShiftsPositionsAndDropsDerivedEntries) {
    MemoryStoreCache cache;
    install_reloaded_cache(cache, {mem("a", "one"), mem("b", "two"), mem("c", "three")}, 1);
    EXPECT_FALSE(remove_cached_memory(cache, "zzz", follow_view(cache, 2)));
    EXPECT_EQ(cache.generation.load(), 1u);

    (void)cached_lowered_content(cache, *(*current_snapshot(cache))[1]);
    EXPECT_TRUE(remove_cached_memory(cache, "b", follow_view(cache, 2)));
    EXPECT_EQ(current_snapshot(cache)->size(), 2u);
    EXPECT_EQ(position_of(cache, "c"), 1u);
    EXPECT_EQ(position_of(cache, "b"), std::nullopt);
    EXPECT_EQ(kept_summary(cache, "b"), std::nullopt);
    EXPECT_EQ(kept_summary(cache, "c"), own_summary("three"));
    EXPECT_FALSE(cache.term_cache.contains("b"));
    EXPECT_EQ(cache.generation.load(), 2u);
}

// Each snapshot reads the lowered texts of its own records by position,
// through commits, removals and invalidations alike.
TEST(StoreCacheLowered, PositionsFollowEveryChangeAndEachSnapshotKeepsItsTexts) {
    MemoryStoreCache cache;
    std::string scratch;
    install_reloaded_cache(cache, {mem("a", "Old WORDS"), mem("b", "Bee"), mem("c", "Sea")}, 1);
    const Snapshot before = current_snapshot(cache);
    {
        SnapshotLowered lowered(cache, before);
        EXPECT_EQ(lowered.at(0).text(scratch), "old words");
        EXPECT_EQ(lowered.at(2).text(scratch), "sea");
        EXPECT_EQ(lowered.at(0).term_count, 2u);
    }

    commit_cached_memory(cache, mem("a", "Fresh Text Now"), follow_view(cache, 2));  // changed in place
    commit_cached_memory(cache, mem("d", "Dee"), follow_view(cache, 3));             // appended
    ASSERT_TRUE(remove_cached_memory(cache, "b", follow_view(cache, 4)));            // shifts c and d
    const Snapshot after = current_snapshot(cache);
    ASSERT_EQ(after->size(), 3u);
    {
        SnapshotLowered lowered(cache, after);
        EXPECT_EQ(lowered.at(0).text(scratch), "fresh text now");
        EXPECT_EQ(lowered.at(0).term_count, 3u);
        EXPECT_EQ(lowered.at(1).text(scratch), "sea");
        EXPECT_EQ(lowered.at(2).text(scratch), "dee");
    }
    {
        // The list a reader held before the changes still reads its own texts.
        SnapshotLowered lowered(cache, before);
        EXPECT_EQ(lowered.at(0).text(scratch), "old words");
        EXPECT_EQ(lowered.at(1).text(scratch), "bee");
    }

    invalidate_derived_caches(cache);
    SnapshotLowered lowered(cache, after);
    EXPECT_EQ(lowered.at(0).text(scratch), "fresh text now");
    EXPECT_EQ(lowered.at(2).text(scratch), "dee");
}

// A whole store's texts stay resident: a text whose lowering changes only
// its A-Z keeps no lowered copy (it is lowered when read), one whose
// characters beyond ASCII change keeps its lowering, and both read as
// `text::to_lower` of the content, from a load and from a commit.
TEST(StoreCacheLowered, AsciiTextsAreLoweredWhenReadAndKeepNoCopy) {
    struct Case {
        std::string text;
        bool copy;
    };
    const std::vector<Case> cases = {
        {"Old WORDS at 10:00", false}, {"plain words", false},         {"", false},
        {"Ärger ÜBER Straße", true},   {"A\xff B", false},            {"ZAz@[`{", false},
        {"Deploy — 部署 OK", false},   {"Ωmega and ascii Text", true},  {"ＦULL Ｗidth", true},
        {"Cut 部\xe9\x83", false},    {"Roman Ⅻ", true},
    };
    std::vector<Memory> list;
    for (size_t i = 0; i < cases.size(); ++i) list.push_back(mem(fmt::format("m{}", i), cases[i].text));
    MemoryStoreCache cache;
    install_reloaded_cache(cache, list, 1);
    std::string scratch;
    auto check = [&](const Snapshot& snap, const std::string& from) {
        SnapshotLowered lowered(cache, snap);
        for (size_t i = 0; i < cases.size(); ++i) {
            const PositionedLowered& e = lowered.at(i);
            const std::string want = text::to_lower(cases[i].text);
            EXPECT_EQ(e.text(scratch), want) << from << " " << i;
            EXPECT_EQ(e.size(), want.size()) << from << " " << i;
            EXPECT_EQ(e.kept().data() != (*snap)[i]->content.data(), cases[i].copy) << from << " " << i;
            EXPECT_EQ(e.term_count, std::max<size_t>(1, count_terms(cases[i].text))) << from << " " << i;
            EXPECT_EQ(e.pairs.bits, byte_pair_mask(want).bits) << from << " " << i;
        }
    };
    check(current_snapshot(cache), "load");
    for (size_t i = 0; i < cases.size(); ++i)
        commit_cached_memory(cache, mem(fmt::format("m{}", i), cases[i].text), follow_view(cache, 2 + i));
    check(current_snapshot(cache), "commit");
}

// Texts whose characters beyond ASCII all lie in these ranges are lowered
// byte by byte, A-Z alone: which holds only while lowering leaves every one
// of those characters as it is.
TEST(StoreCacheLowered, TheRangesLoweredByteByByteHaveNoCase) {
    for (const auto& [first, last] : {std::pair<char32_t, char32_t>{0x2010, 0x205F}, {0x3000, 0x9FFF}})
        for (char32_t c = first; c <= last; ++c) {
            std::string s;
            text::append_utf8(s, c);
            ASSERT_EQ(text::to_lower(s), s) << static_cast<uint32_t>(c);
        }
}

// The byte-pair summary may only rule out terms that do not occur: every
// piece of a text must pass it, or a recall would miss a real match.
TEST(StoreCacheLowered, BytePairMaskNeverRulesOutAPieceOfTheText) {
    for (std::string_view text : {"deploy the auth service — 部署服务时接口超时", "a", "", "500 when token expired"}) {
        const BytePairMask mask = byte_pair_mask(text);
        for (size_t i = 0; i < text.size(); ++i)
            for (size_t len = 0; i + len <= text.size(); ++len)
                ASSERT_TRUE(mask.covers(byte_pair_mask(text.substr(i, len)))) << text << " @" << i << "+" << len;
    }
    EXPECT_FALSE(byte_pair_mask("abc").covers(byte_pair_mask("xyz")));
}

TEST(StoreCacheSimilarity, JaccardOfWordsAndBigrams) {
    struct Case {
        const char* a;
        const char* b;
        float expected;
    };
    const Case cases[] = {
        {"Deploy  the\tService", "deploy the service", 1.0f},  // case and spacing ignored
        {"", "", 1.0f},
        {"", "word", 0.0f},
        {"三个字", "三个", 0.5f},          // {三个, 个字} vs {三个}
        {"ab中", "ab", 0.5f},              // one CJK character: bigrams on both sides
        {"alpha beta", "beta gamma", 1.0f / 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_FLOAT_EQ(text_similarity(c.a, c.b), c.expected);
    }
    EXPECT_FALSE(build_token_set("中文").has_words());
    EXPECT_EQ(build_token_set("x").bigram_count(), 0u);
}

TEST(StoreCacheSimilarity, EarlyStoppingTestAgreesWithTheFullQuotient) {
    std::mt19937 rng(3);
    auto random_text = [&](bool cjk) {
        std::string t;
        const int n = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) {
            if (cjk)
                t += (rng() % 2) ? "数据" : "缓存";
            t += "w" + std::to_string(rng() % 25) + " ";
        }
        return t;
    };
    for (int round = 0; round < 2000; ++round) {
        const TokenSet a = build_token_set(random_text(round % 5 == 0));
        const TokenSet b = build_token_set(random_text(round % 7 == 0));
        const float s = jaccard_similarity(a, b);
        for (float t : {0.0f, 0.2f, 0.5f, s, 0.9f, 1.0f, std::nanf("")})
            ASSERT_EQ(jaccard_at_least(a, b, t), s >= t) << "round " << round << " s=" << s << " t=" << t;
    }
}

// The sets are stored compactly (pairs in 16 or 32 bits while they fit);
// the similarity must still be the plain definition over character pairs
// and words, also for texts whose characters cross U+0100 or U+FFFF on one
// or both sides.
TEST(StoreCacheSimilarity, CompactSetsAgreeWithThePlainDefinition) {
    auto pairs = [](std::string_view t) {
        const std::u32string c = text::decode_utf8(text::to_lower(t));
        std::set<std::pair<char32_t, char32_t>> out;
        for (size_t i = 0; i + 1 < c.size(); ++i) out.insert({c[i], c[i + 1]});
        return std::pair{out, std::any_of(c.begin(), c.end(), [](char32_t x) { return x >= 0x4E00 && x <= 0x9FFF; })};
    };
    auto plain = [&](std::string_view a, std::string_view b) {
        auto words = [](std::string_view t) {
            std::set<std::string> out;
            const std::string lowered = text::to_lower(t);
            for (std::string_view w : text::split_whitespace(lowered)) out.emplace(w);
            return out;
        };
        auto quotient = [](const auto& x, const auto& y) {
            if (x.empty() && y.empty()) return 1.0f;
            uint64_t common = 0;
            for (const auto& e : x) common += y.count(e);
            return static_cast<float>(common) / static_cast<float>(x.size() + y.size() - common);
        };
        auto [pa, ca] = pairs(a);
        auto [pb, cb] = pairs(b);
        if (ca || cb) return quotient(pa, pb);
        return quotient(words(a), words(b));
    };
    std::mt19937 rng(17);
    const std::vector<std::string> pieces = {"a", "b", "ab ", "x", " ", "😀", "😀a", "𠀀", "中", "文", "Ω", "\uffff", "é", "\u00ff", "\u0101"};
    auto random_text = [&] {
        std::string t;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
        return t;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string a = random_text();
        const std::string b = random_text();
        const TokenSet sa = build_token_set(a);
        const TokenSet sb = build_token_set(b);
        const float s = jaccard_similarity(sa, sb);
        ASSERT_EQ(s, plain(a, b)) << a << " | " << b;
        // The pairs themselves, in order, whichever way they were sorted.
        std::vector<std::pair<char32_t, char32_t>> held;
        for (size_t i = 0; i < sa.bigram_count(); ++i)
            held.emplace_back(static_cast<char32_t>(sa.bigram(i) >> 32), static_cast<char32_t>(sa.bigram(i) & 0xFFFFFFFFu));
        const auto expected = pairs(a).first;
        ASSERT_EQ(held, std::vector(expected.begin(), expected.end())) << a;
        const TokenSet copy = sa;
        ASSERT_EQ(copy, sa);
        for (float t : {0.0f, 0.3f, s, 1.0f}) ASSERT_EQ(jaccard_at_least(sa, sb, t), s >= t) << a << " | " << b;
    }
}

// The near-duplicate check builds a candidate's set from its lowered text,
// with only the part the comparison reads, and the load makes summaries
// without keeping sets: against every kind of other side the partial set
// decides as the full one at every threshold, and the summary is the full
// set's. Texts mix case, spacing, ASCII, CJK, other scripts and characters
// beyond U+FFFF, or are empty.
TEST(StoreCacheSimilarity, PartialSetsAndLoweredSummariesMatchTheFullSets) {
    std::mt19937 rng(29);
    const std::vector<std::string> pieces = {"A", "b", "Ab ", "x", " ", "\t", "😀", "𠀀", "中", "文", "Ω", "É", "\u0101",
                                             "deploy ", "Service ", "缓存"};
    auto random_text = [&] {
        std::string t;
        const int n = static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
        return t;
    };
    std::vector<std::string> texts = {"", " ", "a", "Deploy  the\tService", "三个字", "ab中", "数据库 migration"};
    for (int i = 0; i < 600; ++i) texts.push_back(random_text());
    std::vector<TokenSet> full;
    for (const std::string& t : texts) {
        full.push_back(build_token_set(t));
        ASSERT_EQ(summary_of_lowered(text::to_lower(t)), similarity_summary(full.back())) << t;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = (i * 7) % 5; j < texts.size(); j += 5) {
            const TokenSet partial = comparison_token_set(text::to_lower(texts[j]), full[i].has_cjk());
            const float s = jaccard_similarity(full[i], full[j]);
            for (float t : {0.0f, 0.3f, 0.5f, s, 1.0f, std::nanf("")})
                ASSERT_EQ(jaccard_at_least(full[i], partial, t), jaccard_at_least(full[i], full[j], t))
                    << texts[i] << " | " << texts[j] << " t=" << t;
        }
    }
}

// The near-duplicate check splits each compared text against the new set's
// tables instead of building the text's set: on realistic notes (English,
// Chinese and mixed, with near-copies) and on the odd texts above, it
// decides exactly as the set it replaced at every threshold, including the
// similarity itself and the next float above it, and a text too long for the
// scratch tables is compared through its set.
namespace {

// Realistic notes (English, Chinese and mixed, with near-copies), odd texts
// (CJK beside a character beyond U+FFFF among them, whose pairs do not pack
// into 32 bits) and two texts too long for the probe's scratch tables.
std::vector<std::string> comparison_texts() {
    std::vector<std::string> texts = {"",  " ",  "a", "Deploy  the\tService", "三个字", "ab中", "数据库 migration",
                                      "x\u2003y x", "😀😀 😀", "\u0085a b\u00a0c", "缓存😀 中", "缓存😀 中文"};
    for (uint64_t i = 0; i < 160; ++i) {
        texts.push_back(realistic_notes::note(7, i));
        if (i % 4 == 0) texts.push_back(realistic_notes::variant(texts.back(), i));
    }
    texts.push_back(std::string(70 * 1024, 'q') + " tail words");
    texts.push_back(texts.back() + " 中文");
    return texts;
}

}  // namespace

TEST(StoreCacheSimilarity, ProbeDecidesAsTheComparisonSets) {
    const std::vector<std::string> texts = comparison_texts();
    std::vector<TokenSet> full;
    std::vector<std::string> lowered;
    for (const std::string& t : texts) {
        full.push_back(build_token_set(t));
        lowered.push_back(text::to_lower(t));
    }
    size_t similar = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const SimilarityProbe probe(full[i]);
        for (size_t j = 0; j < texts.size(); ++j) {
            const TokenSet compared = comparison_token_set(lowered[j], full[i].has_cjk());
            const float s = jaccard_similarity(full[i], full[j]);
            similar += s >= 0.5f;
            for (float t : {0.0f, 0.3f, 0.5f, s, std::nextafter(s, 2.0f), 1.0f, std::nanf("")})
                ASSERT_EQ(probe.at_least(lowered[j], t), jaccard_at_least(full[i], compared, t))
                    << "[" << texts[i].substr(0, 80) << "] vs [" << texts[j].substr(0, 80) << "] t=" << t;
        }
    }
    // Beyond each text with itself, near-copies and chance neighbours.
    EXPECT_GT(similar, texts.size() + 40);
}

// The forms the cache keeps per memory, made by the load (in shared blocks)
// or by a writer's commit, and still in place after a removal shifts them,
// hold fingerprints that bound the similarity: whatever they decide is what
// the comparison sets decide at that threshold, so they never turn away a
// text that reaches it, and they rule out every text well below it. They
// decline a new set with CJK against a text without, whose pairs they lack.
TEST(StoreCacheSimilarity, KeptFormsDecideAsTheComparisonSets) {
    const std::vector<std::string> texts = comparison_texts();
    std::vector<Memory> loaded;
    for (size_t j = 0; j < texts.size(); j += 2) loaded.push_back(mem(fmt::format("m{}", j), texts[j]));
    loaded.push_back(mem("gone", "removed before the comparisons"));
    MemoryStoreCache cache;
    install_reloaded_cache(cache, loaded, 1);
    for (size_t j = 1; j < texts.size(); j += 2)
        commit_cached_memory(cache, mem(fmt::format("m{}", j), texts[j]), follow_view(cache, 1 + j));
    ASSERT_TRUE(remove_cached_memory(cache, loaded.front().id, follow_view(cache, 1000)));
    commit_cached_memory(cache, loaded.front(), follow_view(cache, 1001));

    std::vector<TokenSet> full;
    std::vector<std::string> lowered;
    for (const std::string& t : texts) {
        full.push_back(build_token_set(t));
        lowered.push_back(text::to_lower(t));
    }
    const Snapshot snap = current_snapshot(cache);
    std::vector<size_t> positions(texts.size());
    for (size_t j = 0; j < texts.size(); ++j) positions[j] = *position_of(cache, fmt::format("m{}", j));
    const std::vector<ComparisonForm> kept = copy_forms(cache, *snap, positions);
    size_t declined = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = 0; j < texts.size(); ++j) {
            const TokenSet compared = comparison_token_set(lowered[j], full[i].has_cjk());
            const float s = jaccard_similarity(full[i], full[j]);
            for (const ComparisonForm& form : {kept[j], form_of_lowered(lowered[j])}) {
                ASSERT_TRUE(form.owner) << j;
                for (float t : {0.0f, 0.3f, 0.5f, s, std::nextafter(s, 2.0f), 1.0f, std::nanf("")}) {
                    const std::optional<bool> got = form_at_least(full[i], form, t);
                    if (full[i].has_cjk() && !full[j].has_cjk()) {
                        ASSERT_FALSE(got) << i << " " << j;
                    } else if (!std::isnan(t) && s + 0.2f < t) {
                        // A shared fingerprint adds at most a few elements to
                        // the bound of texts this short.
                        ASSERT_TRUE(got) << i << " " << j << " t=" << t;
                    }
                    declined += !got;
                    if (got) {
                        ASSERT_EQ(*got, jaccard_at_least(full[i], compared, t))
                            << "[" << texts[i].substr(0, 80) << "] vs [" << texts[j].substr(0, 80) << "] t=" << t;
                    }
                }
            }
        }
    }
    EXPECT_GT(declined, 0u);
    EXPECT_FALSE(form_at_least(full[0], ComparisonForm{}, 0.5f)) << "an unknown form decides nothing";
}

// Sets built into a shared slab hold the same tokens as sets built alone,
// also past a chunk's end and for a text larger than a chunk; copies own
// their blocks and outlive the slab, and moves leave an empty set behind.
TEST(StoreCacheSimilarity, SlabSetsMatchOwnSetsAndCopiesOutliveTheSlab) {
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) texts.push_back(fmt::format("note {} about 缓存 {} and word{}", i, i * 7, i % 13));
    std::string huge;
    for (int i = 0; i < 20000; ++i) huge += fmt::format("w{} ", i);  // far more than one chunk of pairs and words
    texts.push_back(huge);
    std::vector<TokenSet> copies;
    {
        TokenSet::Slab slab;
        std::vector<TokenSet> in_slab;
        for (const auto& t : texts) in_slab.push_back(build_token_set(t, &slab));
        for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(in_slab[i], build_token_set(texts[i])) << i;
        copies = in_slab;
        TokenSet moved = std::move(in_slab[0]);
        EXPECT_EQ(moved, copies[0]);
        EXPECT_EQ(in_slab[0].bigram_count(), 0u);
        in_slab[0] = build_token_set("fresh");
        EXPECT_EQ(in_slab[0], build_token_set("fresh"));
    }
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(copies[i], build_token_set(texts[i])) << i;
    EXPECT_FLOAT_EQ(jaccard_similarity(copies.back(), build_token_set(huge)), 1.0f);
}

TEST(StoreCacheScope, VisibilityRules) {
    auto with = [](PrivacyLevel level, std::optional<std::string> user, std::optional<std::string> session) {
        Memory m = mem("m", "t");
        m.privacy_level = level;
        m.user_id = std::move(user);
        m.session_id = std::move(session);
        return m;
    };
    const std::optional<CallerScope> none;
    const std::optional<CallerScope> s1{CallerScope{std::nullopt, "s1"}};
    const std::optional<CallerScope> u1s1{CallerScope{"u1", "s1"}};
    const std::optional<CallerScope> u2s1{CallerScope{"u2", "s1"}};
    const std::optional<CallerScope> u1{CallerScope{"u1", std::nullopt}};

    EXPECT_TRUE(memory_scope_matches(with(PrivacyLevel::Session, std::nullopt, std::nullopt), none));
    EXPECT_FALSE(memory_scope_matches(with(PrivacyLevel::Session, std::nullopt, std::nullopt), s1));
    EXPECT_TRUE(memory_scope_matches(with(PrivacyLevel::User, std::nullopt, std::nullopt), s1));
    EXPECT_FALSE(memory_scope_matches(with(PrivacyLevel::User, std::nullopt, std::nullopt), u1));
    EXPECT_TRUE(memory_scope_matches(with(PrivacyLevel::Session, "u1", "s1"), u1s1));
    EXPECT_FALSE(memory_scope_matches(with(PrivacyLevel::Session, "u1", "s1"), u2s1));
    EXPECT_TRUE(memory_scope_matches(with(PrivacyLevel::Global, "u9", "s9"), u1));

    // Changing needs seeing; in token mode a global memory changes only for
    // its owner, and a caller without a scope changes nothing.
    struct Case {
        Memory m;
        std::optional<CallerScope> scope;
        bool local, token;
    };
    const Case cases[] = {
        {with(PrivacyLevel::Global, "u9", std::nullopt), u1, true, false},
        {with(PrivacyLevel::Global, "u1", std::nullopt), u1, true, true},
        {with(PrivacyLevel::Global, std::nullopt, std::nullopt), u1, true, false},
        {with(PrivacyLevel::Global, "u1", std::nullopt), none, true, false},
        {with(PrivacyLevel::User, "u1", std::nullopt), u1, true, true},
        {with(PrivacyLevel::User, "u1", std::nullopt), u2s1, false, false},
        {with(PrivacyLevel::Session, "u1", "s1"), u1s1, true, true},
        {with(PrivacyLevel::Session, "u1", "s1"), u1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(memory_change_allowed(c.m, c.scope, false), c.local) << &c - cases;
        EXPECT_EQ(memory_change_allowed(c.m, c.scope, true), c.token) << &c - cases;
    }
}

TEST(StoreCacheBuckets, RebuiltOnlyWhenGenerationMoves) {
    MemoryStoreCache cache;
    install_reloaded_cache(cache, {mem("a", "x", 3), mem("b", "y"), mem("c", "z", 11)}, 1);
    Snapshot snap = current_snapshot(cache);
    auto first = trigram_buckets_for(cache, *snap, cache.generation.load());
    EXPECT_EQ((*first)[3], (std::vector<size_t>{0, 2}));  // 11 & 7 == 3
    EXPECT_EQ((*first)[0], (std::vector<size_t>{1}));
    EXPECT_EQ(trigram_buckets_for(cache, *snap, cache.generation.load()), first);

    commit_cached_memory(cache, mem("d", "w", 5), follow_view(cache, 2));
    auto second = trigram_buckets_for(cache, *current_snapshot(cache), cache.generation.load());
    EXPECT_NE(second, first);
    EXPECT_EQ((*second)[5], (std::vector<size_t>{3}));
}

TEST(StoreCacheConcurrency, ReadersSeeWholeListsWhileWritersCommit) {
    MemoryStoreCache cache;
    install_reloaded_cache(cache, MemoryList{}, 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            Snapshot s = current_snapshot(cache);
            for (const auto& m : *s) ASSERT_FALSE(m->id.empty());
        }
    });
    for (int i = 0; i < 500; ++i) commit_cached_memory(cache, mem("id" + std::to_string(i), "text"), follow_view(cache, i));
    done = true;
    reader.join();
    EXPECT_EQ(current_snapshot(cache)->size(), 500u);
    EXPECT_EQ(position_of(cache, "id499"), 499u);
}

// The id positions answer like a map from id to its last position, through
// growth by appends, and never name a position holding another id.
TEST(StoreCacheIdPositions, LastPositionWinsThroughGrowthAndOnlyMatchingIdsAreNamed) {
    MemoryList list;
    std::map<std::string, size_t> want;
    auto push = [&](std::string id) {
        list.push_back(std::make_shared<const Memory>(mem(id, "text")));
        want[id] = list.size() - 1;
    };
    for (int i = 0; i < 40; ++i) push("id-" + std::to_string(i % 25));  // 15 repeats
    IdPositions positions;
    positions.rebuild(list);
    for (int i = 0; i < 300; ++i) {
        push("id-" + std::to_string((i * 7) % 200));
        positions.add(list, list.size() - 1);
    }
    for (const auto& [id, at] : want) EXPECT_EQ(positions.find(list, id), at) << id;
    EXPECT_EQ(positions.find(list, "id-200"), std::nullopt);
    EXPECT_EQ(positions.find(list, ""), std::nullopt);

    // Looked up in a list that differs, a position is named only where that
    // list holds the id.
    MemoryList other = list;
    other[want["id-3"]] = std::make_shared<const Memory>(mem("other", "text"));
    EXPECT_EQ(positions.find(other, "id-3"), std::nullopt);
    other.resize(10);
    EXPECT_EQ(positions.find(other, "id-199"), std::nullopt);

    // Built keeping the first of repeated ids, as the file layer's saves do.
    MemoryList repeated;
    for (int i = 0; i < 60; ++i)
        repeated.push_back(std::make_shared<const Memory>(mem("id-" + std::to_string(i % 20), "text")));
    IdPositions first;
    first.rebuild_keeping_first(repeated);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(first.find(repeated, "id-" + std::to_string(i)), size_t(i)) << i;

    positions.clear();
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(positions.find(list, "id-1"), std::nullopt);
}

}  // namespace memory_store_cache_test
