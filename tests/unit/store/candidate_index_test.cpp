#include "store/candidate_index.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/text.hpp"
#include "view_writes.hpp"
#include "store/memory_store_cache.hpp"
#include "store/remember_candidates.hpp"
#include "realistic_notes.hpp"
#include "test_support.hpp"

namespace candidate_index_test {

using namespace qvz;
using namespace qvz::memory_store;
using memory_types::Memory;

namespace {

using Strings = std::vector<std::string>;

Memory mem(std::string id, std::string content, std::optional<std::string> project = std::nullopt) {
    Memory m;
    m.id = std::move(id);
    m.content = std::move(content);
    m.project = std::move(project);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    m.privacy_level = memory_types::PrivacyLevel::Global;
    return m;
}

bool has(const KeySet& keys, std::string_view k) { return std::binary_search(keys.begin(), keys.end(), k); }

// The cache's index with every queued change applied, for a test that is
// its only writer: after the read side is taken and let go, the folder
// thread is done with what it took.
const CandidateIndex& settled(MemoryStoreCache& cache) {
    settle_candidate_index(cache);
    { auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock); }
    return cache.candidate_index;
}

// A cache holding `list` with a valid, complete candidate index.
void fill(MemoryStoreCache& cache, std::vector<Memory> list) {
    install_reloaded_cache(cache, std::move(list), 1);
    rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));
}

// Switches of the candidate index, all unset unless a test sets them.
struct CleanIndexEnv {
    test::ScopedEnv a{"QVZ_DOMAIN_CANDIDATE_INDEX_OFF", nullptr};
    test::ScopedEnv b{"QVZ_DOMAIN_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv c{"QVZ_DOMAIN_CANDIDATE_INDEX_NOLANG", nullptr};
    test::ScopedEnv d{"QVZ_RARE_BIGRAM_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv e{"QVZ_BIGRAM_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv f{"QVZ_PROFILE_REMEMBER", nullptr};
    test::ScopedEnv g{"QVZ_CANDIDATE_INDEX_VERIFY", nullptr};
};

// What a selection that skips a key's covered slots relies on, for `keys`:
// each key's unkeyed slots are listed under it, and every slot listed under
// a key without U+4E00..U+9FFF whose text is not keyed by words is among
// them or among the unshaped slots, which are exactly the slots listed
// anywhere whose text is not keyed by pairs.
void expect_lists_follow_shapes(const CandidateIndex& index, const std::set<std::string>& keys) {
    const std::span<const uint32_t> unshaped = index.unshaped_slots();
    ASSERT_TRUE(std::is_sorted(unshaped.begin(), unshaped.end()));
    std::set<uint32_t> listed;
    for (const std::string& key : keys) {
        const std::span<const uint32_t> all = index.slots_of(key);
        const std::span<const uint32_t> loose = index.unkeyed_word_slots_of(key);
        ASSERT_TRUE(std::adjacent_find(loose.begin(), loose.end(), std::greater_equal<>()) == loose.end()) << key;
        for (uint32_t slot : loose) ASSERT_TRUE(std::binary_search(all.begin(), all.end(), slot)) << key;
        for (uint32_t slot : all) {
            listed.insert(slot);
            const TextShape& shape = index.shape_of(slot);
            if (shape.keyed_words || contains_cjk_unified(key)) continue;
            ASSERT_TRUE(std::binary_search(loose.begin(), loose.end(), slot) ||
                        std::binary_search(unshaped.begin(), unshaped.end(), slot))
                << key << " slot " << slot;
        }
    }
    std::vector<uint32_t> want;
    for (uint32_t slot : listed)
        if (!index.shape_of(slot).keyed_pairs) want.push_back(slot);
    EXPECT_EQ(std::vector<uint32_t>(unshaped.begin(), unshaped.end()), want);
}

}  // namespace

TEST(CandidateIndexTerms, TokenizerCases) {
    struct Case {
        const char* text;
        Strings terms;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"gpt4-turbo model", {"gpt4-turbo", "model"}},
        {"(Hello), WORLD!", {"hello", "world"}},
        {"三个字", {"三个", "个字"}},
        {"字", {"字"}},
        {"中 文", {"中文"}},                                // white space is left out before pairing
        // Spaced ASCII words merge; punctuation separates them.
        {"使用 hello world 部署服务", {"使用", "helloworld", "部署", "署服", "服务"}},
        {"使用hello,world部署服务器", {"使用", "hello", "world", "部署", "署服", "服务", "务器"}},
        {"数据库db2迁移", {"数据", "据库", "db2", "迁移"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenize_terms(c.text), c.terms);
        EXPECT_EQ(count_terms(c.text), c.terms.size());
    }
    EXPECT_EQ(term_set({"b", "a", "b"}), (Strings{"a", "b"}));
    EXPECT_FLOAT_EQ(cjk_ratio(""), 0.0f);
    EXPECT_FLOAT_EQ(cjk_ratio("中文 ab"), 0.5f);
    EXPECT_TRUE(is_cjk_ideograph(U'\u3400'));
    EXPECT_TRUE(is_cjk_ideograph(U'\uF900'));
    EXPECT_FALSE(is_cjk_ideograph(U'\u3000'));
}

// The count kept for every memory must be the number of terms the
// tokenizer gives, on either side of the CJK share that switches its rules.
TEST(CandidateIndexTerms, CountAgreesWithTheTokenizer) {
    std::mt19937 rng(5);
    const std::vector<std::string> pieces = {"a", "B2", " ", "-", "_", ",", "(x)", "中", "文", "é", "ß", "Ω",
                                             "\t", "😀", "\u00a0", "ab-c", "数据"};
    for (int round = 0; round < 3000; ++round) {
        std::string t;
        const int n = static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
        ASSERT_EQ(count_terms(t), tokenize_terms(t).size()) << t;
    }
}

TEST(CandidateIndexKeys, DomainKeysAddSegmentsAndCjkPairs) {
    CleanIndexEnv env;
    EXPECT_TRUE(derive_index_keys("").empty());

    const KeySet keys = derive_index_keys("gpt4-turbo model");
    EXPECT_EQ(keys, (KeySet{"-turbo", "4", "gpt", "gpt4-turbo", "model"}));

    // One CJK word in a mostly English text adds its ideograph pairs.
    const KeySet mixed = derive_index_keys("deploy the 缓存服务 service to staging now");
    EXPECT_TRUE(has(mixed, "缓存"));
    EXPECT_TRUE(has(mixed, "存服"));
    EXPECT_TRUE(has(mixed, "缓存服务"));
}

TEST(CandidateIndexKeys, DomainOffIndexesOnlyCjkTextsByCharacterPairs) {
    CleanIndexEnv env;
    test::ScopedEnv off("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "0");  // presence counts, not value
    EXPECT_TRUE(derive_index_keys("plain english text").empty());
    EXPECT_EQ(derive_index_keys("Ab中"), (KeySet{"ab", "b中"}));
    EXPECT_EQ(char_bigram_set("x"), KeySet{});

    MemoryStoreCache cache;
    cache.candidate_index_invalid = false;
    candidate_index_add(cache, mem("e", "plain english text"));
    EXPECT_TRUE(settled(cache).empty());
}

namespace {

// Texts that are hard on the key rules: broken UTF-8, upper case that
// lowers to other byte lengths, characters beyond the basic plane, CJK
// shares on either side of the mode switch, and terms whose digit and
// letter runs repeat other terms.
std::string odd_text(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "a",   "B2",   " ",      "-",      "_",   ",",      "(x)", "中",    "文",     "é",   "ẞ",    "Σ",
        "İ",   "\t",  "😀",     "\u00a0", "ab-c", "数据",   "QVZ-1042", "a1",    "1",   "x9y9", "\xff", "\x80",
        "\xe4\xb8", "__2a", "k8s", "ΑΒ",  "缓存服务", "\n", "🀄️", "ｆｕｌｌ", "v1.2.3", "零"};
    std::string t;
    const int n = static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    return t;
}

// The key rules written out plainly from the tokenizer's terms.
KeySet reference_keys(const std::string& text, bool domain_off) {
    const std::string lowered = text::to_lower(text);
    const std::u32string chars = text::decode_utf8(lowered);
    auto pair = [](char32_t a, char32_t b) {
        std::string out;
        text::append_utf8(out, a);
        text::append_utf8(out, b);
        return out;
    };
    KeySet keys;
    if (domain_off) {
        if (std::none_of(chars.begin(), chars.end(), is_cjk_ideograph)) return {};
        for (size_t i = 0; i + 1 < chars.size(); ++i) keys.push_back(pair(chars[i], chars[i + 1]));
        return term_set(std::move(keys));
    }
    keys = term_set(tokenize_terms(text));
    const KeySet terms = keys;
    for (const std::string& term : terms) {
        const bool shaped = std::all_of(term.begin(), term.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        });
        const bool digit = std::any_of(term.begin(), term.end(), [](char c) { return c >= '0' && c <= '9'; });
        const bool letter = std::any_of(term.begin(), term.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        if (!shaped || !digit || !letter) continue;
        std::string run;
        for (char c : term) {
            if (!run.empty() && (run.back() >= '0' && run.back() <= '9') != (c >= '0' && c <= '9'))
                keys.push_back(std::exchange(run, {}));
            run += c;
        }
        keys.push_back(run);
    }
    if (cjk_ratio(lowered) < 0.3f)
        for (size_t i = 0; i + 1 < chars.size(); ++i)
            if (is_cjk_ideograph(chars[i]) && is_cjk_ideograph(chars[i + 1])) keys.push_back(pair(chars[i], chars[i + 1]));
    return term_set(std::move(keys));
}

}  // namespace

TEST(CandidateIndexKeys, OddTextsFollowTheRulesInBothModes) {
    CleanIndexEnv env;
    EXPECT_EQ(derive_index_keys("A1 a 1 a1-B"), (KeySet{"-b", "1", "a", "a1", "a1-b"}));
    for (const bool off : {false, true}) {
        std::optional<test::ScopedEnv> set;
        if (off) set.emplace("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "1");
        std::mt19937 rng(off ? 11 : 7);
        for (int round = 0; round < 4000; ++round) {
            const std::string t = odd_text(rng);
            ASSERT_EQ(derive_index_keys(t), reference_keys(t, off)) << t;
        }
    }
}

TEST(CandidateIndexUpkeep, RemoveDropsEveryPostingAndEmptyKeys) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    cache.candidate_index_invalid = false;
    const Memory a = mem("a", "shared alpha");
    const Memory b = mem("b", "shared beta");
    candidate_index_add(cache, a);
    candidate_index_add(cache, a);
    candidate_index_add(cache, b);
    EXPECT_EQ(settled(cache).ids_of("shared"), (Strings{"a", "a", "b"}));

    candidate_index_remove(cache, a);
    EXPECT_EQ(settled(cache).ids_of("shared"), (Strings{"b"}));
    EXPECT_EQ(settled(cache).posting_count("alpha"), 0u);
    EXPECT_EQ(settled(cache).key_count(), 2u);  // shared, beta

    // A freed id slot is reused without confusing the remaining postings.
    candidate_index_add(cache, mem("c", "gamma shared"));
    Strings shared = settled(cache).ids_of("shared");
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (Strings{"b", "c"}));
    candidate_index_remove(cache, b);
    EXPECT_EQ(settled(cache).ids_of("shared"), Strings{"c"});
}

TEST(CandidateIndexUpkeep, AddsWaitForTheNextReaderUnlessTheyPileUpAndRemovalsGoToTheFolder) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    cache.candidate_index_invalid = false;
    auto queued = [&] {
        // Every request made before returns served.
        cache.candidate_index_folder.wait_idle();
        return cache.candidate_edits_queued.load();
    };
    candidate_index_add(cache, mem("a", "shared alpha"));
    EXPECT_TRUE(queued()) << "an add woke the folder thread";
    EXPECT_EQ(settled(cache).ids_of("shared"), Strings{"a"});
    EXPECT_FALSE(queued());

    // A removal moves lists' tails: the folder thread takes it, with the
    // add queued before it, in order.
    candidate_index_add(cache, mem("b", "shared beta"));
    candidate_index_remove(cache, mem("a", "shared alpha"));
    EXPECT_FALSE(queued()) << "a removal was left for a reader";
    {
        auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock);
        EXPECT_EQ(cache.candidate_index.ids_of("shared"), Strings{"b"});
    }

    // Adds that no selection comes to settle do not pile up unbounded.
    Strings ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back(fmt::format("n{}", i));
        candidate_index_add(cache, mem(ids.back(), fmt::format("note {} shared", i)));
    }
    cache.candidate_index_folder.wait_idle();
    {
        auto guard = sync::mutex_lock_or_recover(cache.candidate_edits_lock);
        EXPECT_LT(cache.candidate_edits.size(), 64u);
    }
    Strings shared = settled(cache).ids_of("shared");
    ids.push_back("b");
    std::sort(shared.begin(), shared.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(shared, ids);
}

TEST(CandidateIndexUpkeep, BuildFromTheListEqualsAddingOneByOne) {
    CleanIndexEnv env;
    // More than one block of the build, an id listed twice (its second
    // postings go between others) and a text without keys.
    std::vector<Memory> list;
    for (size_t i = 0; i < 20'000; ++i) list.push_back(mem(fmt::format("m{}", i), realistic_notes::note(3, i)));
    list[5].content = "";
    list.push_back(mem("m17", list[40].content + " 另外 extra words"));
    MemoryStoreCache built;
    fill(built, list);
    MemoryStoreCache added;
    added.candidate_index_invalid = false;
    for (const Memory& m : list) candidate_index_add(added, m);

    ASSERT_EQ(settled(built).key_count(), settled(added).key_count());
    // Each key once: common keys list most of the store.
    std::set<std::string> keys;
    for (const Memory& m : list)
        for (std::string& key : derive_index_keys(m.content)) keys.insert(std::move(key));
    for (const std::string& key : keys)
        ASSERT_EQ(settled(built).ids_of(key), settled(added).ids_of(key)) << key;
    // The slot bookkeeping agrees too: removing every posting of the twice
    // listed id empties what only it held.
    candidate_index_remove(built, list[17]);
    candidate_index_remove(built, list.back());
    candidate_index_remove(added, list[17]);
    candidate_index_remove(added, list.back());
    EXPECT_EQ(settled(built).key_count(), settled(added).key_count());
    for (const std::string& key : derive_index_keys(list.back().content))
        EXPECT_EQ(settled(built).ids_of(key), settled(added).ids_of(key)) << key;
}

// The first writes after a load add to the lists of common keys, which may
// span most of the store: each list keeps room to spare from the build, so
// those writes append in place instead of copying every list they touch
// (at a million memories, most of a second under the store's lock).
TEST(CandidateIndexUpkeep, FirstAddsAfterTheBuildAppendInPlace) {
    CleanIndexEnv env;
    std::vector<Memory> list;
    for (size_t i = 0; i < 20'000; ++i) list.push_back(mem(fmt::format("m{}", i), realistic_notes::note(3, i)));
    MemoryStoreCache cache;
    fill(cache, list);
    // The keys of a stored text, each listing it; some list many others.
    const KeySet keys = derive_index_keys(list[7].content);
    ASSERT_FALSE(keys.empty());
    size_t longest = 0;
    std::vector<const uint32_t*> before;
    for (const std::string& key : keys) {
        longest = std::max(longest, settled(cache).slots_of(key).size());
        before.push_back(settled(cache).slots_of(key).data());
    }
    ASSERT_GT(longest, 100u);
    for (size_t n = 0; n < 4; ++n) candidate_index_add(cache, mem(fmt::format("new{}", n), list[7].content));
    for (size_t k = 0; k < keys.size(); ++k) {
        EXPECT_EQ(settled(cache).slots_of(keys[k]).data(), before[k]) << keys[k];
        const Strings ids = settled(cache).ids_of(keys[k]);
        EXPECT_EQ(Strings(ids.end() - 4, ids.end()), (Strings{"new0", "new1", "new2", "new3"})) << keys[k];
    }
}

// The load decodes each text once for its summary and term count, and the
// index built then reads the snapshot's summaries instead of splitting each
// text again: every kept summary and every slot's shape, summary bits
// included, is the one the text gives on its own, also after a stored edit
// replaced a summary and for a snapshot whose summaries are gone.
TEST(CandidateIndexUpkeep, LoadBuildShapesEqualTheTextsOwn) {
    CleanIndexEnv env;
    std::mt19937 rng(11);
    std::vector<Memory> list;
    for (size_t i = 0; i < 6'000; ++i)
        list.push_back(mem(fmt::format("m{}", i), i % 3 == 0 ? odd_text(rng) : realistic_notes::note(4, i),
                           i % 5 == 0   ? std::optional<std::string>("proj")
                           : i % 7 == 0 ? std::optional<std::string>("Ünïcode PROJ")
                                        : std::nullopt));
    auto expect_own_shapes = [](MemoryStoreCache& cache, bool summaries_kept) {
        const Snapshot snap = current_snapshot(cache);
        std::unordered_map<std::string, const Memory*> by_id;
        for (const MemoryPtr& m : *snap) by_id[m->id] = m.get();
        std::set<uint32_t> seen;
        std::string scratch;
        if (summaries_kept) {
            ASSERT_EQ(cache.snapshot_summaries.size(), snap->size());
            ASSERT_EQ(cache.snapshot_lowered->size(), snap->size());
        }
        for (size_t pos = 0; pos < snap->size(); ++pos) {
            const MemoryPtr& m = (*snap)[pos];
            if (summaries_kept) {
                SimilaritySummary own = similarity_summary(build_token_set(m->content));
                own.project = project_number_of(cache, m->project);
                EXPECT_EQ(cache.snapshot_summaries[pos], own) << m->id;
                // The look-up builds the sets it compares from these.
                EXPECT_EQ((*cache.snapshot_lowered)[pos].text(scratch), text::to_lower(m->content)) << m->id;
            }
            TextShape want;
            for (const std::string& key : derive_index_keys(m->content, want)) {
                const std::span<const uint32_t> slots = settled(cache).slots_of(key);
                const std::vector<std::string> ids = settled(cache).ids_of(key);
                ASSERT_EQ(slots.size(), ids.size());
                for (size_t k = 0; k < slots.size(); ++k) {
                    if (ids[k] != m->id || !seen.insert(slots[k]).second) continue;
                    const TextShape& got = settled(cache).shape_of(slots[k]);
                    EXPECT_EQ(got.summary.bits, want.summary.bits) << m->id;
                    EXPECT_EQ(got.project, project_key(m->project)) << m->id;
                    EXPECT_EQ(settled(cache).project_of(slots[k]), got.project) << m->id;
                    // A selection for the project walks the slot or looks
                    // it up among the misplaced ones.
                    const auto ranges = settled(cache).slot_ranges_for(got.project);
                    const auto misplaced = settled(cache).misplaced_slots();
                    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                                            [&](const auto& r) { return slots[k] >= r.first && slots[k] < r.second; }) ||
                                std::binary_search(misplaced.begin(), misplaced.end(), slots[k]))
                        << m->id;
                    EXPECT_EQ(std::tie(got.summary.words, got.summary.pairs, got.summary.project, got.summary.has_cjk,
                                       got.summary.has_words, got.known, got.keyed_words, got.keyed_pairs),
                              std::tie(want.summary.words, want.summary.pairs, want.summary.project,
                                       want.summary.has_cjk, want.summary.has_words, want.known, want.keyed_words,
                                       want.keyed_pairs))
                        << m->id;
                }
            }
        }
        EXPECT_FALSE(seen.empty());
    };
    MemoryStoreCache cache;
    fill(cache, list);
    expect_own_shapes(cache, true);
    // The build gives a project one run of slots, not the whole index.
    size_t walked = 0;
    for (const auto& [first, last] : settled(cache).slot_ranges_for(project_key("proj"))) walked += last - first;
    EXPECT_GT(walked, 0u);
    EXPECT_LT(walked, settled(cache).slot_bound() / 2);

    // Writes kept up entry by entry: a text and project rewritten, a
    // project changed alone, a memory added and one removed.
    Memory rewritten = list[12];
    rewritten.content = "the cache warmed again after QVZ-1042";
    rewritten.project = "Other";
    candidate_index_replace(cache, list[12], rewritten);
    commit_cached_memory(cache, rewritten, follow_view(cache, 2));
    Memory moved = list[10];
    moved.project = "proj";
    candidate_index_replace(cache, list[10], moved);
    commit_cached_memory(cache, moved, follow_view(cache, 2));
    const Memory added = mem("added", "数据库迁移 added later", "PROJ");
    candidate_index_add(cache, added);
    commit_cached_memory(cache, added, follow_view(cache, 2));
    candidate_index_remove(cache, list[11]);
    ASSERT_TRUE(remove_cached_memory(cache, list[11].id, follow_view(cache, 2)));
    expect_own_shapes(cache, true);
    // The freed slot goes to a memory of another project.
    const Memory reused = mem("reused", "缓存服务 reused slot", "Ünïcode proj");
    candidate_index_add(cache, reused);
    commit_cached_memory(cache, reused, follow_view(cache, 2));
    expect_own_shapes(cache, true);

    Memory edited = list[9];
    edited.content = "缓存服务 QVZ-1042 重启后 the cache warmed again";
    commit_cached_memory(cache, edited, follow_view(cache, 2));
    cache.candidate_index_invalid.store(true);
    rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));
    expect_own_shapes(cache, true);

    {
        auto guard = sync::rwlock_write_or_recover(cache.snapshot_lock);
        cache.snapshot_summaries.clear();
    }
    cache.candidate_index_invalid.store(true);
    rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));
    expect_own_shapes(cache, false);
}

// A load over several blocks of texts whose projects alternate gives each
// project (letter case ignored) one run of slots, whatever block its
// memories fall in, and every slot the position of its memory.
TEST(CandidateIndexUpkeep, LoadBuildGivesEachProjectOneRunAndEverySlotItsPosition) {
    CleanIndexEnv env;
    const std::optional<std::string> projects[] = {"alpha", "Beta", std::nullopt, "beta", "gamma"};
    std::vector<Memory> list;
    std::unordered_map<uint32_t, size_t> count;
    for (size_t i = 0; i < 50'000; ++i) {
        const std::optional<std::string>& project = projects[(i * 7919) % 5];
        list.push_back(mem(fmt::format("m{}", i), fmt::format("shared note {} about svc{}", i, i % 97), project));
        ++count[project_key(project)];
    }
    MemoryStoreCache cache;
    fill(cache, list);
    const CandidateIndex& index = cache.candidate_index;
    ASSERT_EQ(count.size(), 4u);
    EXPECT_TRUE(index.misplaced_slots().empty());
    for (const auto& [project, n] : count) {
        const auto ranges = index.slot_ranges_for(project);
        ASSERT_EQ(ranges.size(), 1u) << project;
        EXPECT_EQ(ranges[0].second - ranges[0].first, n) << project;
        for (uint32_t slot = ranges[0].first; slot < ranges[0].second; ++slot)
            ASSERT_EQ(index.project_of(slot), project) << slot;
    }
    const Snapshot snap = current_snapshot(cache);
    const std::string key = "shared";
    const std::string* keys[] = {&key};
    std::vector<size_t> positions;
    std::vector<CandidateIndex::Miss> misses;
    index.resolve_positions(keys, *snap, positions, misses);
    EXPECT_TRUE(misses.empty());
    ASSERT_EQ(positions.size(), list.size());
    const std::vector<std::string> ids = index.ids_of(key);
    for (size_t k = 0; k < positions.size(); ++k) ASSERT_EQ((*snap)[positions[k]]->id, ids[k]);
}

// Everything a slot's shape holds, summary bits included.
auto shape_fields(const TextShape& s) {
    return std::tuple(s.summary.bits, s.summary.words, s.summary.pairs, s.summary.project, s.summary.has_cjk,
                      s.summary.has_words, s.known, s.keyed_words, s.keyed_pairs, s.several);
}

// A key's ids in id order: the build gives each project's memories a run
// of slots, so its lists follow another order than adds one by one.
std::vector<std::string> ids_by_name(const CandidateIndex& index, const std::string& key) {
    std::vector<std::string> ids = index.ids_of(key);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The build over a loaded list against the same texts added one by one, on
// realistic notes mixed with broken and odd texts, absent records, an id
// listed twice and texts without keys, in both key modes: every key lists
// the same ids, with the same ones released later. The load's own build,
// which takes the snapshot's lowered texts, token sets and summaries
// (projects among them) instead of the texts, gives the same lists and
// shapes.
TEST(CandidateIndexUpkeep, ParallelBuildEqualsSequentialOnOddTexts) {
    CleanIndexEnv env;
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "domain keys off" : "domain keys");
        std::optional<test::ScopedEnv> set;
        if (off) set.emplace("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "1");
        std::mt19937 rng(3);
        std::vector<MemoryPtr> list;
        for (size_t i = 0; i < 40'000; ++i) {
            if (i % 997 == 0) {
                list.push_back(nullptr);
                continue;
            }
            std::string text = i % 3 == 0 ? odd_text(rng) : realistic_notes::note(9, i);
            if (i % 4099 == 0) text = std::string(70'000, 'x') + " 缓存服务 " + text;
            list.push_back(std::make_shared<const Memory>(
                mem(fmt::format("m{}", i % 35'000), text, i % 5 == 0 ? std::optional<std::string>("proj") : std::nullopt)));
        }
        CandidateIndex built;
        candidate_index_add_all(built, list, {});
        CandidateIndex added;
        std::set<std::string> keys;
        for (const MemoryPtr& m : list) {
            if (!m) continue;
            TextShape shape;
            const KeySet k = derive_index_keys(m->content, shape);
            added.add(m->id, k, shape);
            keys.insert(k.begin(), k.end());
        }
        ASSERT_EQ(built.key_count(), added.key_count());
        ASSERT_EQ(built.key_count(), keys.size());
        // Slots of ids listed twice are unshaped, and may or may not be
        // among the unkeyed ones; the others are compared by the ids they
        // hold.
        auto unkeyed_ids = [](const CandidateIndex& index, const std::string& key) {
            const std::span<const uint32_t> unshaped = index.unshaped_slots();
            const std::vector<std::string> ids = index.ids_of(key);
            const std::span<const uint32_t> slots = index.slots_of(key);
            std::vector<std::string> out;
            for (const uint32_t s : index.unkeyed_word_slots_of(key))
                if (!std::binary_search(unshaped.begin(), unshaped.end(), s))
                    out.push_back(ids[std::lower_bound(slots.begin(), slots.end(), s) - slots.begin()]);
            std::sort(out.begin(), out.end());
            return out;
        };
        for (const std::string& key : keys) {
            ASSERT_EQ(ids_by_name(built, key), ids_by_name(added, key)) << key;
            ASSERT_EQ(unkeyed_ids(built, key), unkeyed_ids(added, key)) << key;
        }
        expect_lists_follow_shapes(built, keys);
        {
            MemoryStoreCache cache;
            std::vector<Memory> records;
            for (const MemoryPtr& m : list)
                if (m) records.push_back(*m);
            fill(cache, std::move(records));
            const CandidateIndex& loaded = settled(cache);
            ASSERT_EQ(loaded.key_count(), keys.size());
            auto shapes_by_id = [](const CandidateIndex& index, const std::string& key) {
                const std::vector<std::string> ids = index.ids_of(key);
                const std::span<const uint32_t> slots = index.slots_of(key);
                std::vector<std::pair<std::string, decltype(shape_fields(TextShape{}))>> out;
                for (size_t k = 0; k < slots.size(); ++k) out.emplace_back(ids[k], shape_fields(index.shape_of(slots[k])));
                std::sort(out.begin(), out.end());
                return out;
            };
            for (const std::string& key : keys) ASSERT_EQ(shapes_by_id(loaded, key), shapes_by_id(added, key)) << key;
        }
        // The slot bookkeeping agrees too: after every other record is
        // removed, what only they held is gone from both.
        for (size_t i = 0; i < list.size(); i += 2) {
            if (!list[i]) continue;
            const KeySet k = derive_index_keys(list[i]->content);
            built.remove(list[i]->id, k);
            added.remove(list[i]->id, k);
        }
        EXPECT_EQ(built.key_count(), added.key_count());
        for (const std::string& key : keys) ASSERT_EQ(ids_by_name(built, key), ids_by_name(added, key)) << key;
        expect_lists_follow_shapes(built, keys);
        for (const MemoryPtr& m : list) {
            if (!m) continue;
            const KeySet k = derive_index_keys(m->content);
            built.remove(m->id, k);
            added.remove(m->id, k);
        }
        EXPECT_EQ(built.key_count(), 0u);
        EXPECT_EQ(added.key_count(), 0u);
        EXPECT_TRUE(built.unshaped_slots().empty());
    }
}

// The lists of a built index have their exact lengths; the writes after
// it add a posting to every common key's list. Those lists must not double
// on the first posting each gets: a few writes would then grow the index by
// about as much as its common lists hold.
TEST(CandidateIndexUpkeep, WritesAfterTheBuildGrowTheListsLittle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's heaps, whose figures this reads";
#endif
    CleanIndexEnv env;
    auto heap = [] {
        const auto mi = ::mallinfo2();
        return static_cast<double>(mi.uordblks + mi.hblkhd);
    };
    std::vector<MemoryPtr> list;
    for (size_t i = 0; i < 30'000; ++i)
        list.push_back(std::make_shared<const Memory>(mem(fmt::format("m{}", i), realistic_notes::note(9, i))));
    const double empty = heap();
    CandidateIndex index;
    candidate_index_add_all(index, list, {});
    const double built = heap() - empty;
    for (size_t i = 0; i < 64; ++i) {
        const std::string text = realistic_notes::note(2, i);
        TextShape shape;
        const KeySet keys = derive_index_keys(text, shape);
        if (i % 4 == 3) {
            // A merge: an indexed memory takes a new text.
            const MemoryPtr& old = list[i * 101];
            index.replace(old->id, derive_index_keys(old->content), old->id, keys, shape);
        } else {
            index.add(fmt::format("new{}", i), keys, shape);
        }
    }
    const double grown = heap() - empty - built;
    EXPECT_LT(grown, built / 10) << "built " << built << " B, grown " << grown << " B";
}

// A text's shape decides which lists name its slot, and edits that change
// the shape (words to CJK and back, a second text for the id, a text
// without keys, removal) move the slot between them.
TEST(CandidateIndexUpkeep, UnkeyedListsFollowEachTextsShape) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    cache.candidate_index_invalid = false;
    const std::vector<std::string> texts = {"redis cache timeout", "redis 缓存超时 timeout", "数据库 redis 迁移失败",
                                            "redis timeout again",  "",                          "redis 中"};
    std::set<std::string> keys = {"redis", "timeout", "缓存", "数据"};
    for (const std::string& t : texts)
        for (std::string& k : derive_index_keys(t)) keys.insert(std::move(k));
    candidate_index_add(cache, mem("other", "redis 消息 timeout"));
    Memory current = mem("m", texts[0]);
    candidate_index_add(cache, current);
    for (size_t i = 1; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const Memory next = mem("m", texts[i]);
        candidate_index_replace(cache, current, next);
        current = next;
        expect_lists_follow_shapes(settled(cache), keys);
        // The CJK texts' slot is among the unkeyed ones of their word keys.
        const bool words = !contains_cjk_unified(texts[i]);
        const size_t listed = settled(cache).ids_of("redis").size();
        EXPECT_EQ(settled(cache).unkeyed_word_slots_of("redis").size(), texts[i].empty() ? 1u : listed - (words ? 1 : 0));
    }
    // A second text for the id: its slot is unshaped until it goes.
    candidate_index_add(cache, mem("m", "redis timeout elsewhere"));
    expect_lists_follow_shapes(settled(cache), keys);
    EXPECT_EQ(settled(cache).unshaped_slots().size(), 1u);
    candidate_index_remove(cache, current);
    candidate_index_remove(cache, mem("m", "redis timeout elsewhere"));
    expect_lists_follow_shapes(settled(cache), keys);
    EXPECT_TRUE(settled(cache).unshaped_slots().empty());
    EXPECT_EQ(settled(cache).ids_of("redis"), Strings{"other"});
    EXPECT_EQ(settled(cache).unkeyed_word_slots_of("redis").size(), 1u);
}

// A store's load lowers each text once and the index build and the term
// counts read that lowered text: on texts whose lowering changes them
// (capitals, final sigma, dotted I, broken bytes), the index built from the
// loaded snapshot lists what deriving each text's keys afresh gives, and
// the kept term counts are those of the texts themselves.
TEST(CandidateIndexUpkeep, BuildFromTheLoadedSnapshotEqualsKeysDerivedAfresh) {
    CleanIndexEnv env;
    std::mt19937 rng(11);
    std::vector<Memory> memories;
    for (size_t i = 0; i < 6'000; ++i) {
        std::string text = i % 2 == 0 ? odd_text(rng) : realistic_notes::note(4, i);
        if (i % 3 == 0) text = "ΣΊΣΥΦΟΣ İSTANBUL QVZ-" + std::to_string(i) + " " + text;
        memories.push_back(mem(fmt::format("m{}", i), text));
    }
    MemoryStoreCache cache;
    install_reloaded_cache(cache, memories, std::nullopt);
    const Snapshot snap = current_snapshot(cache);
    ASSERT_EQ(snap->size(), memories.size());
    cache.candidate_index_invalid = true;
    rebuild_candidate_index_if_invalid(cache, *snap);
    CandidateIndex added;
    std::set<std::string> keys;
    for (const Memory& m : memories) {
        const KeySet k = derive_index_keys(m.content);
        added.add(m.id, k);
        keys.insert(k.begin(), k.end());
    }
    ASSERT_EQ(settled(cache).key_count(), keys.size());
    for (const std::string& key : keys) ASSERT_EQ(settled(cache).ids_of(key), added.ids_of(key)) << key;
    SnapshotLowered lowered(cache, snap);
    for (size_t i = 0; i < memories.size(); ++i)
        ASSERT_EQ(lowered.at(i).term_count, std::max<size_t>(1, count_terms(memories[i].content))) << memories[i].content;
}

TEST(CandidateIndexUpkeep, ReplaceMovesPostingsToTheNewText) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    cache.candidate_index_invalid = false;
    const Memory before = mem("m", "redis cache timeout");
    const Memory after = mem("m", "postgres pool timeout");
    candidate_index_add(cache, before);
    candidate_index_replace(cache, before, after);
    EXPECT_EQ(settled(cache).posting_count("redis"), 0u);
    EXPECT_EQ(settled(cache).ids_of("postgres"), Strings{"m"});
    EXPECT_EQ(settled(cache).ids_of("timeout"), Strings{"m"});
}

TEST(CandidateIndexUpkeep, InPlaceReplaceEndsLikeRemoveThenAdd) {
    // Two indexes fed the same history, one replacing in place, one by
    // removal and addition: every key must list the same ids.
    const std::vector<std::pair<KeySet, KeySet>> edits = {
        {{"a", "b", "c"}, {"b", "c", "d"}},
        {{"b", "c", "d"}, {}},
        {{}, {"x"}},
        {{"x"}, {"x", "y"}},
        {{"x", "y"}, {"a", "y", "z"}},
    };
    CandidateIndex in_place;
    CandidateIndex reference;
    for (CandidateIndex* index : {&in_place, &reference}) {
        index->add("other", KeySet{"b", "x"});
        index->add("m", KeySet{"a", "b", "c"});
        index->add("m", KeySet{"b"});  // a duplicate posting
    }
    for (const auto& [before, after] : edits) {
        in_place.replace("m", before, "m", after);
        reference.remove("m", before);
        reference.add("m", after);
        for (const char* key : {"a", "b", "c", "d", "x", "y", "z"}) {
            SCOPED_TRACE(key);
            Strings got = in_place.ids_of(key);
            Strings want = reference.ids_of(key);
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(in_place.key_count(), reference.key_count());
    }
    // The id's slot was released when its last posting went and reused since.
    in_place.remove("m", KeySet{"a", "y", "z"});
    EXPECT_EQ(in_place.key_count(), 2u);
}

TEST(CandidateIndexUpkeep, InvalidIndexIsLeftAlone) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    cache.candidate_index_invalid = false;
    const Memory a = mem("a", "alpha");
    candidate_index_add(cache, a);
    cache.candidate_index_invalid = true;

    candidate_index_add(cache, mem("b", "beta"));
    candidate_index_remove(cache, a);
    candidate_index_replace(cache, a, mem("a", "other"));
    EXPECT_EQ(settled(cache).ids_of("alpha"), Strings{"a"});
    EXPECT_EQ(settled(cache).key_count(), 1u);
}

// The writers' changes are applied after they return, in order, and each
// read applies what is still waiting first: through merges (the id kept,
// its text rewritten), rewrites to other shapes and projects, new memories,
// removals, reloads and a rebuild from the snapshot, every read between
// the edits finds what a build over the current memories gives.
TEST(CandidateIndexUpkeep, QueuedEditsEqualAFreshBuildAtEveryRead) {
    CleanIndexEnv env;
    std::mt19937 rng(17);
    std::map<std::string, Memory> live;
    std::vector<Memory> seed;
    for (size_t i = 0; i < 3000; ++i) {
        Memory m = mem(fmt::format("m{}", i), realistic_notes::note(5, i),
                       std::optional<std::string>(fmt::format("proj-{}", i % 3)));
        live.emplace(m.id, m);
        seed.push_back(std::move(m));
    }
    MemoryStoreCache cache;
    fill(cache, seed);
    std::set<std::string> keys;
    auto note_keys = [&](const Memory& m) {
        for (std::string& k : derive_index_keys(m.content)) keys.insert(std::move(k));
    };
    for (const Memory& m : seed) note_keys(m);
    auto expect_fresh = [&](const std::string& when) {
        SCOPED_TRACE(when);
        std::vector<MemoryPtr> list;
        for (const auto& [id, m] : live) list.push_back(std::make_shared<const Memory>(m));
        CandidateIndex fresh;
        candidate_index_add_all(fresh, list, {});
        const CandidateIndex& kept = settled(cache);
        ASSERT_EQ(kept.key_count(), fresh.key_count());
        for (const std::string& key : keys) {
            ASSERT_EQ(ids_by_name(kept, key), ids_by_name(fresh, key)) << key;
            std::vector<std::pair<std::string, decltype(shape_fields(TextShape{}))>> a, b;
            for (const uint32_t slot : kept.slots_of(key)) a.emplace_back("", shape_fields(kept.shape_of(slot)));
            for (const uint32_t slot : fresh.slots_of(key)) b.emplace_back("", shape_fields(fresh.shape_of(slot)));
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << key;
        }
    };
    auto pick = [&] {
        auto it = live.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % live.size()));
        return it->second;
    };
    uint64_t signature = 2;
    for (int step = 0; step < 900; ++step) {
        const uint32_t what = rng() % 10;
        if (what < 4) {
            // A merge: the kept memory takes the near-copy's text.
            const Memory old = pick();
            Memory merged = old;
            merged.content = realistic_notes::variant(old.content, static_cast<uint64_t>(step));
            if (rng() % 5 == 0) merged.content = realistic_notes::note(6, static_cast<size_t>(step));
            if (rng() % 7 == 0) merged.content = "缓存服务 超时 " + merged.content;
            if (rng() % 11 == 0) merged.content.clear();
            if (rng() % 9 == 0) merged.project = "proj-other";
            candidate_index_replace(cache, old, merged);
            commit_cached_memory(cache, merged, follow_view(cache, signature++));
            live[merged.id] = merged;
            note_keys(merged);
        } else if (what < 8) {
            const Memory m = mem(fmt::format("n{}", step), realistic_notes::note(7, static_cast<size_t>(step)),
                                 std::optional<std::string>(fmt::format("proj-{}", step % 4)));
            candidate_index_add(cache, m);
            commit_cached_memory(cache, m, follow_view(cache, signature++));
            live.emplace(m.id, m);
            note_keys(m);
        } else if (live.size() > 1) {
            const Memory gone = pick();
            candidate_index_remove(cache, gone);
            remove_cached_memory(cache, gone.id, follow_view(cache, signature++));
            live.erase(gone.id);
        }
        if (step % 97 == 0) {
            // A reload keeps the index, which the writers kept current.
            std::vector<Memory> records;
            for (const auto& [id, m] : live) records.push_back(m);
            install_reloaded_cache(cache, std::move(records), signature++);
        }
        if (step == 450) {
            // Changes still waiting when the index is rebuilt from the
            // snapshot are in that snapshot already.
            candidate_index_add(cache, mem("late", "late words only here"));
            commit_cached_memory(cache, mem("late", "late words only here"), follow_view(cache, signature++));
            live.emplace("late", mem("late", "late words only here"));
            note_keys(live.at("late"));
            cache.candidate_index_invalid = true;
            rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));
        }
        if (step % 61 == 0 || step == 450) {
            // A selection reads between the edits too.
            const Snapshot snap = current_snapshot(cache);
            const Memory probe = pick();
            const RememberCandidates r =
                select_remember_candidates(cache, *snap, probe.content, probe.project, 0.5f);
            if (!probe.content.empty()) {
                bool found = false;
                for (size_t p : r.positions) found = found || (*snap)[p]->id == probe.id;
                EXPECT_TRUE(found) << probe.id;
            }
            expect_fresh(fmt::format("step {}", step));
        }
    }
    expect_fresh("end");
}

TEST(CandidateIndexSelect, ModeLabelsFollowTheSwitches) {
    struct Case {
        std::vector<const char*> set;
        const char* label;
    };
    const Case cases[] = {
        {{}, "domain-nolang"},
        {{"QVZ_DOMAIN_CANDIDATE_INDEX"}, "domain"},
        {{"QVZ_DOMAIN_CANDIDATE_INDEX", "QVZ_DOMAIN_CANDIDATE_INDEX_NOLANG"}, "domain-nolang"},
        {{"QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "QVZ_RARE_BIGRAM_CANDIDATE_INDEX"}, "rare"},
        {{"QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "QVZ_BIGRAM_CANDIDATE_INDEX"}, "all"},
        {{"QVZ_DOMAIN_CANDIDATE_INDEX_OFF"}, "off"},
    };
    for (const Case& c : cases) {
        CleanIndexEnv env;
        std::vector<std::unique_ptr<test::ScopedEnv>> set;
        for (const char* name : c.set) set.push_back(std::make_unique<test::ScopedEnv>(name, ""));
        EXPECT_EQ(index_mode_label(current_index_mode()), c.label);
    }
    EXPECT_EQ(rarity_threshold(0), 4u);
    EXPECT_EQ(rarity_threshold(10), 4u);
    EXPECT_EQ(rarity_threshold(24), 4u);
    EXPECT_EQ(rarity_threshold(25), 5u);
    EXPECT_EQ(rarity_threshold(30), 6u);
}

TEST(CandidateIndexSelect, DomainModesFindSharedTermsAndSplitByProject) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    fill(cache, {mem("p0", "kafka consumer lag alert", "alpha"), mem("p1", "unrelated text here", "alpha"),
                 mem("p2", "kafka broker restart", "beta"), mem("p3", "部署 kafka 集群", "beta")});
    const Snapshot snap = current_snapshot(cache);
    EXPECT_FALSE(cache.candidate_index_invalid.load());

    auto r = select_remember_candidates(cache, *snap, "kafka lag", std::optional<std::string>("alpha"), 0.5f);
    EXPECT_EQ(r.positions, (std::vector<size_t>{0, 2, 3}));
    EXPECT_EQ(r.primary_candidates, 1u);
    EXPECT_EQ(r.same_project, 1u);
    EXPECT_EQ(r.same_language_candidates, 2u);
    EXPECT_TRUE(r.index_enabled);
    EXPECT_FALSE(r.fallback_triggered);

    // "domain": other-project memories must match the new text's script.
    test::ScopedEnv domain("QVZ_DOMAIN_CANDIDATE_INDEX", "");
    r = select_remember_candidates(cache, *snap, "kafka lag", std::optional<std::string>("alpha"), 0.5f);
    EXPECT_EQ(r.positions, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(index_mode_label(r.index_mode), "domain");
}

TEST(CandidateIndexSelect, RarityRuleSkipsCommonKeys) {
    CleanIndexEnv env;
    std::vector<Memory> list;
    for (int i = 0; i < 10; ++i) list.push_back(mem("m" + std::to_string(i), "common words shared everywhere"));
    list.push_back(mem("rare", "zebra common"));
    MemoryStoreCache cache;
    fill(cache, list);
    const Snapshot snap = current_snapshot(cache);
    // 4 words × 0.5 = 2 > 1 common key ("common"): only rare keys are looked up.
    auto r = select_remember_candidates(cache, *snap, "zebra common thing now", std::nullopt, 0.5f);
    EXPECT_EQ(r.positions, (std::vector<size_t>{10}));
    // A text of common keys only: 2 × 0.5 = 1 is not above 2 common keys, so every key counts.
    r = select_remember_candidates(cache, *snap, "common words", std::nullopt, 0.5f);
    EXPECT_EQ(r.positions.size(), 11u);
}

TEST(CandidateIndexSelect, BigramModesAndFallback) {
    CleanIndexEnv env;
    std::vector<Memory> list = {mem("a", "数据库迁移"), mem("b", "english only")};
    {
        test::ScopedEnv off("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "");
        test::ScopedEnv all("QVZ_BIGRAM_CANDIDATE_INDEX", "");
        MemoryStoreCache cache;
        fill(cache, list);
        const Snapshot snap = current_snapshot(cache);
        auto r = select_remember_candidates(cache, *snap, "english only", std::nullopt, 0.5f);
        EXPECT_TRUE(r.positions.empty());
        EXPECT_FALSE(r.fallback_triggered);
        r = select_remember_candidates(cache, *snap, "数据库", std::nullopt, 0.5f);
        EXPECT_EQ(r.positions, std::vector<size_t>{0});
    }
    {
        test::ScopedEnv off("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "");
        MemoryStoreCache cache;
        fill(cache, list);
        auto r = select_remember_candidates(cache, *current_snapshot(cache), "xyz", std::nullopt, 0.5f);
        EXPECT_FALSE(r.index_enabled);
        EXPECT_EQ(r.positions.size(), 2u) << "\"off\" compares with every memory";
    }
    // A mixed text looked up with all its (here: its rarest) keys finding
    // nothing: its pairs are mostly not CJK pairs, so every memory is compared.
    test::ScopedEnv rare("QVZ_RARE_BIGRAM_CANDIDATE_INDEX", "");
    MemoryStoreCache cache;
    fill(cache, list);
    auto r = select_remember_candidates(cache, *current_snapshot(cache), "zq 中", std::nullopt, 0.5f);
    EXPECT_TRUE(r.fallback_triggered);
    EXPECT_EQ(r.fallback_candidates, 2u);
    EXPECT_EQ(r.positions.size(), 2u);
}

// A bounded selection counts by slot over the whole index. The server's
// pool threads take turns at the remembers and stay alive: what a selection
// needs for that must not stay with every thread that once made one.
TEST(CandidateIndexSelect, SelectionsOnManyThreadsKeepLittleBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's heaps, whose figures this reads";
#endif
    CleanIndexEnv env;
    std::vector<Memory> list;
    for (size_t i = 0; i < 40'000; ++i) list.push_back(mem(fmt::format("m{}", i), realistic_notes::note(9, i)));
    MemoryStoreCache cache;
    fill(cache, std::move(list));
    const Snapshot snap = current_snapshot(cache);
    auto heap = [] {
        const auto mi = ::mallinfo2();
        return static_cast<double>(mi.uordblks + mi.hblkhd);
    };
    constexpr size_t kThreads = 8;
    std::atomic<size_t> done{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    // One selection first, so that whatever a first use sets up is there.
    (void)select_remember_candidates(cache, *snap, realistic_notes::note(2, 0), std::nullopt, 0.5f, true);
    const double before = heap();
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One after another, as a pool serves writes under the write lock.
            while (done.load() != t) std::this_thread::yield();
            (void)select_remember_candidates(cache, *snap, realistic_notes::note(2, t + 1), std::nullopt, 0.5f, true);
            done.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    }
    ASSERT_TRUE(test::eventually([&] { return done.load() == kThreads; }, std::chrono::seconds(120)));
    const double kept = heap() - before;
    release.store(true);
    for (auto& th : threads) th.join();
    // A count per slot is four bytes; one thread's share is at least that.
    const double per_thread = 4.0 * 40'000;
    EXPECT_LT(kept, 2 * per_thread) << "kept " << kept << " B on " << kThreads << " threads";
}

TEST(CandidateIndexSelect, InvalidIndexIsRebuiltFromTheList) {
    CleanIndexEnv env;
    test::TempDir dir;
    test::ScopedEnv profile("QVZ_PROFILE_REMEMBER", "");
    test::ScopedEnv file("QVZ_PROFILE_REMEMBER_FILE", (dir / "profile.log").c_str());
    MemoryStoreCache cache;
    install_reloaded_cache(cache, {mem("a", "alpha beta"), mem("b", "beta gamma")}, 1);
    ASSERT_TRUE(cache.candidate_index_invalid.load());
    auto r = select_remember_candidates(cache, *current_snapshot(cache), "gamma", std::nullopt, 0.5f);
    EXPECT_FALSE(cache.candidate_index_invalid.load());
    EXPECT_EQ(r.positions, std::vector<size_t>{1});
    const std::string log = test::read_file(dir / "profile.log");
    EXPECT_NE(log.find("index_terms=3 memory_count=2\n"), std::string::npos) << log;
}

TEST(CandidateIndexSelect, VerificationCountsWhatTheIndexMissed) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    // Candidates a and c; only a is similar enough, so c is an extra.
    fill(cache, {mem("a", "kafka lag"), mem("b", "other words"), mem("c", "kafka broker")});
    test::ScopedEnv verify("QVZ_CANDIDATE_INDEX_VERIFY", "");
    testing::internal::CaptureStderr();
    auto r = select_remember_candidates(cache, *current_snapshot(cache), "kafka lag", std::nullopt, 0.5f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.positions, (std::vector<size_t>{0, 2}));
    EXPECT_NE(err.find("[QVZ_VERIFY] index_mode=domain-nolang candidates=2 missing_exact_matches=0 "
                       "extra_candidates=1\n"),
              std::string::npos)
        << err;
}

TEST(CandidateIndexSelect, SelectionsRunWhileWritersIndexAndCommit) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    std::vector<Memory> seed;
    for (int i = 0; i < 200; ++i) seed.push_back(mem("s" + std::to_string(i), "seed text number " + std::to_string(i % 7)));
    fill(cache, seed);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                const Snapshot snap = current_snapshot(cache);
                auto r = select_remember_candidates(cache, *snap, "seed text number 3 fresh", std::nullopt, 0.5f);
                for (size_t p : r.positions) ASSERT_LT(p, snap->size());
            }
        });
    for (int i = 0; i < 300; ++i) {
        const Memory m = mem("w" + std::to_string(i), "fresh words " + std::to_string(i));
        candidate_index_add(cache, m);
        commit_cached_memory(cache, m, follow_view(cache, i));
        if (i % 50 == 0) remove_cached_memory(cache, "s" + std::to_string(i), follow_view(cache, i));
    }
    done = true;
    for (auto& t : readers) t.join();
    const Snapshot snap = current_snapshot(cache);
    auto r = select_remember_candidates(cache, *snap, "fresh words 299", std::nullopt, 0.5f);
    ASSERT_FALSE(r.positions.empty());
    EXPECT_EQ((*snap)[r.positions.back()]->id, "w299");
}

// A reader that comes after a writer's change returned sees it, however
// the folder thread and the reader's own settling meet: each reader checks
// the last change published before it looked.
TEST(CandidateIndexSelect, ReadersSeeEveryChangeMadeBeforeThem) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    fill(cache, {mem("s0", "seed words")});
    std::atomic<int> published{-1};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<int> checked{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                const int last = published.load();
                if (last < 1) continue;
                const std::string key = fmt::format("uniq{}zz", last);
                settle_candidate_index(cache);
                auto guard = sync::rwlock_read_or_recover(cache.candidate_index_lock);
                const bool seen = cache.candidate_index.ids_of(key) == Strings{fmt::format("w{}", last)} &&
                                  cache.candidate_index.posting_count(fmt::format("gen{}x", last - 1)) == 0;
                if (!seen) {
                    ADD_FAILURE() << "read after change " << last << " missed it";
                    failed = true;
                    return;
                }
                checked.fetch_add(1);
            }
        });
    Memory rewritten = mem("r", "gen0x");
    candidate_index_add(cache, rewritten);
    for (int i = 1; i < 6000; ++i) {
        // A new memory and a rewrite of one kept memory per step: a read
        // that missed them finds the new key absent or the old text's key
        // still listed.
        candidate_index_add(cache, mem(fmt::format("w{}", i), fmt::format("uniq{}zz shared words", i)));
        const Memory next = mem("r", fmt::format("gen{}x", i));
        candidate_index_replace(cache, rewritten, next);
        rewritten = next;
        published.store(i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (i % 100 == 0)
            while (checked.load() < i / 100 && !failed.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(checked.load(), 0);
}

TEST(CandidateIndexFastPath, IndexModeOnlyWhenEveryConditionHolds) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    fill(cache, {mem("a", "redis cache"), mem("b", "redis timeout"), mem("c", "nothing")});
    const Strings terms = {"redis", "timeout"};
    const std::vector<std::string_view> eligible = {"c", "b", "a"};

    {
        test::ScopedEnv fast("QVZ_FAST_CANDIDATE_INDEX", "true");
        EXPECT_FALSE(fast_path_index_rows(cache, terms, 2, eligible, 1));
    }
    test::ScopedEnv fast("QVZ_FAST_CANDIDATE_INDEX", "1");
    auto rows = fast_path_index_rows(cache, terms, 2, eligible, 2);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(rows->row_of[0], std::nullopt);
    EXPECT_EQ(rows->row_of[2], 1u);

    EXPECT_FALSE(fast_path_index_rows(cache, terms, 2, eligible, 3)) << "fewer rows than the limit";
    EXPECT_FALSE(fast_path_index_rows(cache, Strings{"redis", "c"}, 2, eligible, 1)) << "1-character word";
    EXPECT_FALSE(fast_path_index_rows(cache, Strings{"redis", "三个字"}, 2, eligible, 1)) << "3-character CJK word";
    EXPECT_FALSE(fast_path_index_rows(cache, Strings{"redis"}, 1, eligible, 1));
    {
        test::ScopedEnv off("QVZ_DOMAIN_CANDIDATE_INDEX_OFF", "0");
        EXPECT_FALSE(fast_path_index_rows(cache, terms, 2, eligible, 1));
    }
    cache.candidate_index_invalid = true;
    EXPECT_FALSE(fast_path_index_rows(cache, terms, 2, eligible, 1));
}

// --- Near-duplicate look-up ---------------------------------------------

namespace {

struct LookupFixture {
    MemoryList list;
    RememberCandidates cands;
    TokenSet new_set;
    std::optional<CallerScope> scope;
    std::optional<std::string> project;

    explicit LookupFixture(std::vector<Memory> memories, std::string_view text) : new_set(build_token_set(text)) {
        for (auto& m : memories) list.push_back(std::make_shared<const Memory>(std::move(m)));
        for (size_t i = 0; i < list.size(); ++i) cands.positions.push_back(i);
    }
    RememberLookup lookup(float threshold) const {
        RememberLookup l;
        l.memories = &list;
        l.candidates = &cands;
        l.new_token_set = &new_set;
        l.threshold = threshold;
        l.scope = &scope;
        l.new_project = &project;
        return l;
    }
};

}  // namespace

// The remembered places are where a search starts, never its answer: on
// lists that grow, shrink, move and are freed between look-ups (another
// list may then sit at the same address), with starts anywhere in a list,
// each place is the plain binary search's.
TEST(ListPlaces, EveryPlaceIsTheBinarySearchsAsTheListsChange) {
    std::mt19937 rng(5);
    ListPlaces places;
    std::vector<std::vector<uint32_t>> lists(6);
    auto refill = [&](std::vector<uint32_t>& list, size_t n, uint32_t range) {
        list.clear();
        for (size_t i = 0; i < n; ++i) list.push_back(rng() % range);
        std::sort(list.begin(), list.end());
    };
    for (size_t k = 0; k < lists.size(); ++k) refill(lists[k], k == 0 ? 0 : 40u << (2 * k), 100'000);
    // The slots asked for: a few fixed run starts (asked again and again),
    // values beyond every list's end, and random ones.
    const std::vector<uint32_t> starts = {0, 1, 12'500, 37'500, 62'500, 99'999, 100'000, 250'000};
    for (size_t round = 0; round < 400; ++round) {
        for (size_t k = 0; k < lists.size(); ++k) {
            std::vector<uint32_t>& list = lists[k];
            for (size_t q = 0; q < 12; ++q) {
                const uint32_t slot = q < starts.size() ? starts[q] : static_cast<uint32_t>(rng() % 110'000);
                const size_t plain = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), slot) - list.begin());
                // From the list's start, and from any place at or before the
                // answer, as a walk that already passed earlier runs asks.
                ASSERT_EQ(places.find(list, 0, slot), plain) << round << " " << k << " " << slot;
                const size_t lo = plain == 0 ? 0 : rng() % (plain + 1);
                ASSERT_EQ(places.find(list, lo, slot), plain) << round << " " << k << " " << slot << " " << lo;
            }
            switch (rng() % 5) {
                case 0:  // a few slots added, repeats among them
                    for (int i = 0; i < 3; ++i) {
                        const uint32_t slot = rng() % 100'000;
                        list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
                    }
                    break;
                case 1:  // a stretch removed
                    if (!list.empty()) {
                        const size_t at = rng() % list.size();
                        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at),
                                   list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + 1 + rng() % 50)));
                    }
                    break;
                case 2:  // moved to new memory
                    list = std::vector<uint32_t>(list.begin(), list.end());
                    break;
                case 3:  // freed; a new list may take its place
                    if (rng() % 4 == 0) {
                        list = {};
                        refill(list, rng() % 3000, 120'000);
                    }
                    break;
                default:
                    break;
            }
        }
    }
}

TEST(RememberLookup, FirstMemoryAtOrAboveTheThresholdInWalkOrder) {
    // "a b c d" vs "a b" → 0.5 exactly; "a b c" → 2/3.
    LookupFixture f({mem("far", "x y z"), mem("half", "a b c d"), mem("near", "a b c")}, "a b");
    auto hit = remember_candidates(f.lookup(0.5f));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "half") << "equality counts, and the earlier position wins";
    hit = remember_candidates(f.lookup(0.6f));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "near");
    EXPECT_FALSE(remember_candidates(f.lookup(std::nanf(""))));
    f.cands.positions.clear();
    EXPECT_FALSE(remember_candidates(f.lookup(0.0f)));
}

TEST(RememberLookup, ProjectScopeAndExpiryExcludeWithoutCounting) {
    test::TempDir dir;
    test::ScopedEnv profile("QVZ_PROFILE_REMEMBER", "");
    test::ScopedEnv file("QVZ_PROFILE_REMEMBER_FILE", (dir / "p.log").c_str());
    Memory expired = mem("expired", "same text", "Alpha");
    expired.ttl_days = 1;
    expired.created_at = *datetime::from_unix_millis(0);
    Memory hidden = mem("hidden", "same text", "Alpha");
    hidden.privacy_level = memory_types::PrivacyLevel::User;
    hidden.user_id = "someone-else";
    LookupFixture f({expired, hidden, mem("other", "same text", "beta"), mem("noproj", "same text"),
                     mem("match", "same text", "Alpha")},
                    "same text");
    f.scope = CallerScope{"me", std::nullopt};
    f.project = "alpha";  // letter case does not matter here
    auto hit = remember_candidates(f.lookup(0.5f));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "match");
    const std::string log = test::read_file(dir / "p.log");
    EXPECT_NE(log.find("jaccard_comparisons=1 "), std::string::npos) << log;
    EXPECT_NE(log.find("fallback_comparisons=0 "), std::string::npos) << log;
    EXPECT_NE(log.find("scope_project=Some(\"alpha\") "), std::string::npos) << log;
    EXPECT_NE(log.find(" hit=true\n"), std::string::npos) << log;

    // Without a project only memories without one are compared.
    f.project.reset();
    hit = remember_candidates(f.lookup(0.5f));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "noproj");
}

// The project test ahead of the walk keeps exactly the memories the walk's
// own test would compare: letter case ignored (beyond ASCII too), a memory
// without a project only for a remember without one.
TEST(RememberLookup, ProjectFilterKeepsWhatTheWalkCompares) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    const std::vector<std::optional<std::string>> projects = {"Alpha", "beta", std::nullopt, "ALPHA", "Équipe", "alpha "};
    std::vector<Memory> list;
    for (size_t i = 0; i < projects.size(); ++i) list.push_back(mem(fmt::format("m{}", i), "same words here", projects[i]));
    fill(cache, list);
    const Snapshot snap = current_snapshot(cache);
    const std::vector<size_t> all = {0, 1, 2, 3, 4, 5};
    const std::vector<std::pair<std::optional<std::string>, std::vector<size_t>>> cases = {
        {"alpha", {0, 3}}, {"BETA", {1}}, {std::nullopt, {2}}, {"équipe", {4}}, {"gamma", {}}, {"", {}}};
    for (const auto& [project, kept] : cases) {
        std::vector<size_t> positions = all;
        keep_same_project(cache, *snap, positions, project);
        EXPECT_EQ(positions, kept) << project.value_or("(none)");

        // The walk over the filtered positions finds what it finds over all.
        const TokenSet set = build_token_set("same words here");
        RememberCandidates cands;
        cands.positions = all;
        RememberLookup lookup;
        lookup.memories = snap.get();
        lookup.candidates = &cands;
        lookup.new_token_set = &set;
        lookup.new_project = &project;
        const auto over_all = remember_candidates(lookup);
        lookup.within_reach = &positions;
        const auto over_kept = remember_candidates(lookup);
        EXPECT_EQ(over_all ? over_all->id : "", over_kept ? over_kept->id : "") << project.value_or("(none)");
    }
    // A list that is not the cache's own is left as it is.
    const MemoryList copy = *snap;
    std::vector<size_t> positions = all;
    keep_same_project(cache, copy, positions, std::optional<std::string>("gamma"));
    EXPECT_EQ(positions, all);
}

TEST(RememberLookup, RoutingWalksTheOwnBucketFirstAndTheOppositeLast) {
    LookupFixture f({mem("b4", "k k2"), mem("b2", "k k2"), mem("b1", "k k2"), mem("b0", "k k2")}, "k k2");
    TrigramBuckets buckets;
    buckets[4] = {0};
    buckets[2] = {1};
    buckets[1] = {2};
    buckets[0] = {3};
    f.cands.positions.clear();  // routing visits every memory regardless
    RememberLookup l = f.lookup(0.5f);
    l.buckets = &buckets;
    l.route = true;
    l.bucket = 0;
    EXPECT_EQ(remember_candidates(l)->id, "b0");
    l.bucket = 3;  // order 3, 4, 2, 5, 1, ...
    EXPECT_EQ(remember_candidates(l)->id, "b4");
    l.bucket = 6;  // order 6, 7, 5, 0, ...
    EXPECT_EQ(remember_candidates(l)->id, "b0");
    l.route = false;
    EXPECT_FALSE(remember_candidates(l)) << "without routing only positions are walked";
}

TEST(RememberLookup, PreparedLookupUsesCopiedTextsAndKeepsTheGeneration) {
    CleanIndexEnv env;
    test::TempDir dir;
    test::ScopedEnv profile("QVZ_PROFILE_REMEMBER", "");
    test::ScopedEnv file("QVZ_PROFILE_REMEMBER_FILE", (dir / "p.log").c_str());
    MemoryStoreCache cache;
    fill(cache, {mem("a", "install the redis cache"), mem("b", "unrelated words")});
    RememberPreparation prep;
    prep.memories = current_snapshot(cache);
    std::string scratch;
    prep.candidates = select_remember_candidates(cache, *prep.memories, "install redis cache", std::nullopt, 0.5f);
    prep.new_token_set = build_token_set("install redis cache");
    prep.lowered = copy_lowered(cache, *prep.memories, prep.candidates.positions);
    prep.generation = cache.generation.load();
    ASSERT_EQ(prep.lowered.size(), 1u);
    EXPECT_EQ(prep.lowered[0].text(scratch), "install the redis cache");
    auto out = remember_with_candidates(std::move(prep), memory_types::LuoshuVector{});
    ASSERT_TRUE(out.duplicate);
    EXPECT_EQ(out.duplicate->id, "a");
    EXPECT_EQ(out.generation, cache.generation.load());
    const std::string log = test::read_file(dir / "p.log");
    EXPECT_NE(log.find("[QVZ_PROFILING] remember similarity_lookup_ms="), std::string::npos) << log;
    EXPECT_NE(log.find(" found=true\n"), std::string::npos) << log;
}

}  // namespace candidate_index_test

namespace candidate_index_test {

namespace {

// Texts whose similarities sit on both sides of common thresholds: notes,
// their near-copies, texts sharing most of a note, CJK and mixed ones, and
// the degenerate shapes (empty, one word, punctuation only).
Strings bound_cases() {
    Strings out = {"", " ", "a", "a b", "a b c d", "a b c", "!!", "数据库", "数", "缓存 a", "a 缓存"};
    for (uint64_t i = 0; i < 300; ++i) {
        const std::string note = realistic_notes::note(11, i);
        out.push_back(note);
        out.push_back(realistic_notes::variant(note, i));
        out.push_back(note.substr(0, note.size() / 2));
    }
    return out;
}

}  // namespace

// The summaries may only rule out pairs whose similarity is below the
// threshold; at thresholds equal to a pair's own similarity (where float
// rounding would show) as well as at fixed ones.
TEST(SimilaritySummary, NeverRulesOutAPairThatReachesTheThreshold) {
    const Strings texts = bound_cases();
    std::vector<TokenSet> sets;
    std::vector<SimilaritySummary> sums;
    for (const std::string& t : texts) {
        sets.push_back(build_token_set(t));
        sums.push_back(similarity_summary(sets.back()));
    }
    size_t ruled_out = 0;
    size_t pairs = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = 0; j < texts.size(); j += 1 + (i % 3)) {
            const float s = jaccard_similarity(sets[i], sets[j]);
            for (float t : {s, 0.0f, 0.3f, 0.5f, 0.8f, 1.0f}) {
                const bool may = similarity_may_reach(sums[i], sums[j], t);
                if (s >= t) {
                    ASSERT_TRUE(may) << "threshold " << t << " similarity " << s << "\n" << texts[i] << "\n" << texts[j];
                }
                ++pairs;
                ruled_out += !may;
            }
        }
    }
    EXPECT_GT(ruled_out, pairs / 2) << "the summaries should rule out most pairs of unrelated notes";
    EXPECT_FALSE(similarity_may_reach(sums[0], sums[0], std::nanf("")));
}

namespace {

// A cache of `n` realistic notes in two projects (and some without one).
void fill_realistic(MemoryStoreCache& cache, size_t n) {
    std::vector<Memory> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::optional<std::string> project;
        if (i % 7 != 0) project = i % 5 == 0 ? "Beta" : "alpha";
        list.push_back(mem(fmt::format("m{}", i), realistic_notes::note(5, i), std::move(project)));
    }
    fill(cache, std::move(list));
}

struct Decision {
    std::optional<std::string> id;
    size_t walked = 0;
};

// The duplicate the look-up finds for `text`: comparing every memory listed
// under its keys exactly, each text split afresh (`exhaustive`), or as the
// write path does: the selection bounded by the keys, then only the
// candidates the summaries leave within reach, compared through the forms
// kept beside the snapshot.
Decision decide(MemoryStoreCache& cache, const std::string& text, const std::optional<std::string>& project,
                float threshold, bool exhaustive) {
    RememberPreparation prep;
    prep.memories = current_snapshot(cache);
    prep.candidates = select_remember_candidates(cache, *prep.memories, text, project, threshold, !exhaustive);
    prep.new_token_set = build_token_set(text);
    prep.new_project = project;
    prep.threshold = threshold;
    Decision d;
    if (exhaustive) {
        prep.lowered = copy_lowered(cache, *prep.memories, prep.candidates.positions);
        d.walked = prep.candidates.positions.size();
    } else {
        std::vector<size_t> walk =
            positions_within_reach(cache, *prep.memories, prep.candidates.positions, prep.new_token_set, threshold);
        keep_same_project(cache, *prep.memories, walk, project);
        prep.lowered = copy_lowered(cache, *prep.memories, walk);
        prep.forms = copy_forms(cache, *prep.memories, walk);
        d.walked = walk.size();
        prep.within_reach = std::move(walk);
    }
    auto out = remember_with_candidates(std::move(prep), memory_types::LuoshuVector{});
    if (out.duplicate) d.id = out.duplicate->id;
    return d;
}

// The duplicate the commit's repeated look-up finds for `text` on the
// cache's own list, with its summaries and lowered texts.
std::optional<std::string> decide_in_cache(MemoryStoreCache& cache, const std::string& text,
                                           const std::optional<std::string>& project, float threshold) {
    const Snapshot snap = current_snapshot(cache);
    const RememberCandidates cands = select_remember_candidates(cache, *snap, text, project, threshold, true);
    const TokenSet set = build_token_set(text);
    RememberLookup lookup;
    lookup.memories = snap.get();
    lookup.candidates = &cands;
    lookup.new_token_set = &set;
    lookup.threshold = threshold;
    lookup.new_project = &project;
    const auto found = remember_candidates_in_cache(cache, lookup);
    return found ? std::optional<std::string>(found->id) : std::nullopt;
}

// Merge decisions of `remembers` texts (new notes, and near-copies of
// stored ones) against a realistic store of `n`, both ways, at several
// thresholds; also through the commit's look-up on the cache's own list.
void expect_same_decisions(size_t n, size_t remembers, std::initializer_list<float> thresholds) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    fill_realistic(cache, n);
    for (float threshold : thresholds) {
        size_t merges = 0;
        size_t walked_all = 0;
        size_t walked_bounded = 0;
        for (size_t i = 0; i < remembers; ++i) {
            const std::string text = i % 4 == 0 ? realistic_notes::variant(realistic_notes::note(5, (i * 7919) % n), i)
                                                : realistic_notes::note(6, i);
            // Projects as the records spell them and otherwise, and none.
            std::optional<std::string> project = "alpha";
            if (i % 9 == 0)
                project.reset();
            else if (i % 5 == 0)
                project = i % 2 == 0 ? "BETA" : "Alpha";
            const Decision old_way = decide(cache, text, project, threshold, true);
            const Decision new_way = decide(cache, text, project, threshold, false);
            ASSERT_EQ(old_way.id, new_way.id) << "threshold " << threshold << " text " << text;

            ASSERT_EQ(old_way.id, decide_in_cache(cache, text, project, threshold)) << text;

            merges += old_way.id.has_value();
            walked_all += old_way.walked;
            walked_bounded += new_way.walked;
        }
        if (threshold == 0.5f) {
            EXPECT_GE(merges, remembers / 8) << "near-copies should merge";
            EXPECT_LT(merges, remembers) << "new notes should mostly not merge";
            EXPECT_LT(walked_bounded * 10, walked_all) << "the summaries should spare most comparisons";
        }
    }
}

}  // namespace

TEST(RememberAtScale, BoundedLookupMergesAsTheExhaustiveOneAt10k) {
    expect_same_decisions(10'000, 400, {0.5f, 0.3f, 0.8f});
}

// Some seconds on a quiet machine, more on a busy one: run with
// QVZ_LONG_TESTS set.
TEST(RememberAtScale, BoundedLookupMergesAsTheExhaustiveOneAt100k) {
    if (std::getenv("QVZ_LONG_TESTS") == nullptr) GTEST_SKIP() << "set QVZ_LONG_TESTS to run";
    expect_same_decisions(100'000, 200, {0.5f});
}

// Texts at the edges of the keys' proof (pieces trimmed alike or to nothing,
// letter case, other white space, ideographs outside the compared range,
// CJK single characters and mixed texts, an id indexed for two texts, a
// rewritten record) at thresholds from 0 to 1, in both domain modes: the
// bounded selection finds the same duplicate, and falls back to every
// memory exactly when the full selection does.
TEST(RememberAtScale, BoundedSelectionDecidesAsTheFullOneOnOddTexts) {
    const std::vector<std::string> texts = {
        "foo bar baz",          "foo, bar baz",       "- -- foo bar",          "Foo BAR baz qux",
        "foo\u3000bar baz",     "\u3400\u3401\u3402\u3403\u3404 foo.bar qux", "foo.bar qux",  "café au lait",
        "cafe au lait",         "数据库 foo bar",     "数据库迁移",            "中",
        "中 foo",               "zq 中",              "foo bar baz qux quux",  "baz",
        "数据库迁移 失败 foo bar baz",
        // Pairs: repeated, split by white space or punctuation, ideographs
        // that are no letters (U+FA6E, U+FA6F) or outside the compared
        // range, a CJK text mostly in Latin letters.
        "数据数据数据",         "数 据 库 迁 移",     "数据，库迁。移",        "数据﩮﩯库",
        "㐀㐁数据库",   "数据库 migration plan for the orders service", "数据库迁移失败"};
    for (const char* mode : {"", "QVZ_DOMAIN_CANDIDATE_INDEX"}) {
        CleanIndexEnv env;
        std::optional<test::ScopedEnv> domain;
        if (*mode) domain.emplace(mode, "");
        MemoryStoreCache cache;
        std::vector<Memory> list;
        for (size_t i = 0; i < texts.size(); ++i) list.push_back(mem(fmt::format("m{}", i), texts[i]));
        fill(cache, list);
        // m0 is listed for a second text as well, and m3 was rewritten: the
        // record read is "foo bar baz" and "quux words", whatever else the
        // index once held for them. m10 and m14 trade words for CJK and back.
        candidate_index_add(cache, mem("m0", "other words entirely"));
        for (const auto& [at, text] : {std::pair<size_t, std::string>{3, "quux words"},
                                       {10, "foo bar baz qux"},
                                       {14, "foo bar 数据库迁移"}}) {
            const Memory rewritten = mem(fmt::format("m{}", at), text);
            candidate_index_replace(cache, list[at], rewritten);
            commit_cached_memory(cache, rewritten, follow_view(cache, 1));
        }

        std::vector<std::string> queries = texts;
        queries.insert(queries.end(), {"foo bar", "quux words", "other words entirely", "中 bar", "数据库",
                                       "数据库迁移失败了", "foo bar 数据库迁移", "数据"});
        for (float threshold : {0.0f, 0.2f, 0.5f, 0.6f, 0.75f, 1.0f}) {
            for (const std::string& text : queries) {
                const Snapshot snap = current_snapshot(cache);
                const RememberCandidates full = select_remember_candidates(cache, *snap, text, std::nullopt, threshold);
                const RememberCandidates bounded =
                    select_remember_candidates(cache, *snap, text, std::nullopt, threshold, true);
                EXPECT_EQ(full.fallback_triggered, bounded.fallback_triggered) << text << " at " << threshold;
                EXPECT_EQ(decide(cache, text, std::nullopt, threshold, true).id,
                          decide(cache, text, std::nullopt, threshold, false).id)
                    << mode << " " << text << " at " << threshold;
            }
        }
        EXPECT_EQ(decide(cache, "foo bar baz", std::nullopt, 0.5f, false).id, std::optional<std::string>("m0"));
        EXPECT_EQ(decide(cache, "quux words", std::nullopt, 0.5f, false).id, std::optional<std::string>("m3"));
    }
}

// A bounded selection that every listed memory's bound or project leaves
// empty ends as the full one, which lists them: without falling back on
// every memory, where a memory under none of the keys would be compared
// (here "移 abcd", similar enough but listed under no key of the text).
TEST(RememberAtScale, SelectionEmptiedByTheBoundFallsBackAsTheFullOne) {
    const std::string text = "数据库迁移 abc";
    struct Case {
        const char* what;
        std::string listed;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {"unlike texts", "数据库迁移 with a long tail of words that share nothing else at all", "alpha"},
        {"another project's copies", text, "beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleanIndexEnv env;
        MemoryStoreCache cache;
        // Enough listed memories that the text's pairs are common keys, so
        // that the full selection is not held to the rare ones.
        std::vector<Memory> list;
        for (size_t i = 0; i < 6; ++i) list.push_back(mem(fmt::format("l{}", i), c.listed, c.project));
        list.push_back(mem("unlisted", "移 abcd", "alpha"));
        fill(cache, list);
        const Snapshot snap = current_snapshot(cache);
        const std::optional<std::string> project = "alpha";
        const RememberCandidates full = select_remember_candidates(cache, *snap, text, project, 0.3f);
        const RememberCandidates bounded = select_remember_candidates(cache, *snap, text, project, 0.3f, true);
        EXPECT_FALSE(full.fallback_triggered);
        EXPECT_EQ(bounded.fallback_triggered, full.fallback_triggered);
        EXPECT_EQ(decide(cache, text, project, 0.3f, true).id, std::nullopt);
        EXPECT_EQ(decide(cache, text, project, 0.3f, false).id, std::nullopt);
    }
}

// A store changed entry by entry keeps its summaries and lowered texts with
// its records, so the look-up, prepared or repeated at commit on the
// cache's own list, still finds what a full comparison finds after writes
// and deletions.
TEST(RememberAtScale, SummariesFollowCommitsAndRemovals) {
    CleanIndexEnv env;
    MemoryStoreCache cache;
    fill_realistic(cache, 2'000);
    auto decide = [&cache](const std::string& text, const std::optional<std::string>& project, float threshold,
                           bool exhaustive) {
        const Decision prepared = candidate_index_test::decide(cache, text, project, threshold, exhaustive);
        EXPECT_EQ(prepared.id, decide_in_cache(cache, text, project, threshold)) << text;
        return prepared;
    };
    const std::string stored = realistic_notes::note(5, 10);
    // The record is rewritten with another text, a new one arrives, an
    // unrelated one goes (moving every later position).
    Memory changed = mem("m10", "completely different words now", "alpha");
    candidate_index_replace(cache, *(*current_snapshot(cache))[10], changed);
    commit_cached_memory(cache, changed, follow_view(cache, 1));
    Memory added = mem("fresh", stored + " again", "alpha");
    candidate_index_add(cache, added);
    commit_cached_memory(cache, added, follow_view(cache, 1));
    const Memory gone = *(*current_snapshot(cache))[3];
    candidate_index_remove(cache, gone);
    ASSERT_TRUE(remove_cached_memory(cache, gone.id, follow_view(cache, 1)));

    EXPECT_EQ(decide(stored, "alpha", 0.5f, false).id, std::optional<std::string>("fresh"));
    EXPECT_EQ(decide("completely different words now", "alpha", 0.5f, false).id,
              std::optional<std::string>("m10"));
    EXPECT_EQ(decide("completely different words now", "Beta", 0.5f, false).id, std::nullopt);
    // A record moved to another project and back, its text kept: the
    // look-up follows it, in either letter case.
    const std::string kept = "a text only this one memory holds";
    Memory moved = mem("m11", kept, "Beta");
    candidate_index_replace(cache, *(*current_snapshot(cache))[10], moved);
    commit_cached_memory(cache, moved, follow_view(cache, 1));
    EXPECT_EQ(decide(kept, "BETA", 0.5f, false).id, std::optional<std::string>("m11"));
    EXPECT_EQ(decide(kept, "alpha", 0.5f, false).id, std::nullopt);
    Memory back = moved;
    back.project = "Alpha";
    candidate_index_replace(cache, moved, back);
    commit_cached_memory(cache, back, follow_view(cache, 1));
    EXPECT_EQ(decide(kept, "alpha", 0.5f, false).id, std::optional<std::string>("m11"));
    EXPECT_EQ(decide(kept, "beta", 0.5f, false).id, std::nullopt);
    EXPECT_EQ(decide(kept, std::nullopt, 0.5f, false).id, std::nullopt);
    for (uint64_t i = 0; i < 50; ++i) {
        const std::string text = realistic_notes::variant(realistic_notes::note(5, i * 37), i);
        EXPECT_EQ(decide(text, "alpha", 0.5f, true).id, decide(text, "alpha", 0.5f, false).id) << text;
    }
}

}  // namespace candidate_index_test
