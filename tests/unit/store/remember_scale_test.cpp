// The bounded near-duplicate search against the whole union of candidates
// it replaces (kept as the reference), on a generated store of realistic
// notes: every new text must merge into the same memory, or stay new,
// either way; also after memories changed and went, so that the index's
// upkeep keeps what the bound relies on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "realistic_notes.hpp"
#include "store/memory_store_cache.hpp"
#include "store/remember_candidates.hpp"
#include "test_support.hpp"

using namespace qvz;
using namespace qvz::memory_store;
using memory_types::Memory;

namespace {

struct Decision {
    std::optional<std::string> id;
    size_t candidates = 0;
    bool bounded = false;
};

Decision decide(MemoryStoreCache& cache, const std::string& text, const std::optional<std::string>& project,
                float threshold, bool bounded) {
    const Snapshot snap = current_snapshot(cache);
    const RememberCandidates c = select_remember_candidates(cache, *snap, text, project, threshold, bounded);
    const TokenSet set = build_token_set(text);
    RememberLookup lookup;
    lookup.memories = snap.get();
    lookup.candidates = &c;
    lookup.new_token_set = &set;
    lookup.threshold = threshold;
    lookup.new_project = &project;
    auto hit = remember_candidates_in_cache(cache, lookup);
    return {hit ? std::optional<std::string>(hit->id) : std::nullopt, c.positions.size(), c.bounded};
}

Memory note_memory(size_t i, std::string content) {
    Memory m;
    m.id = "mem-" + std::to_string(i);
    m.content = std::move(content);
    m.project = "proj-" + std::to_string(i % 3);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    return m;
}

// Texts of the kinds where a bound is easiest to get wrong: short ones,
// ones made of common words, ideographs of other blocks (compared by words,
// keyed otherwise), English with a few ideographs, words that trim to
// nothing or to the same key.
const std::vector<std::string> kOddTexts = {
    "fixed auth",
    "认证服务超时",
    "QVZ-1234",
    "a",
    "的",
    "as discussed in standup; see the runbook; needs a follow-up",
    "the change lives in the the the change lives",
    "㐀㐁㐂㐃 foo.bar baz",
    "㐀㐁㐂㐃 foo.bar",
    "Alice fixed the 认证 timeout in auth.py",
    "--- fix: auth --- service --- fix auth, service.",
    "fix: fix fix, (fix) auth-service",
    "修复了认证服务，原因是接口超时",
    "Alice 负责跟进 认证服务 的接口超时（QVZ-1234）",
};

}  // namespace

TEST(RememberAtScale, BoundedSearchMergesWhatTheWholeUnionMerges) {
    test::ScopedEnv a{"QVZ_DOMAIN_CANDIDATE_INDEX_OFF", nullptr};
    test::ScopedEnv b{"QVZ_DOMAIN_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv c{"QVZ_RARE_BIGRAM_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv d{"QVZ_BIGRAM_CANDIDATE_INDEX", nullptr};
    test::ScopedEnv e{"QVZ_PROFILE_REMEMBER", nullptr};
    // Common words are listed under thousands of memories here.
    constexpr size_t kStored = 10000;
    std::vector<Memory> list;
    for (size_t i = 0; i < kStored; ++i) {
        std::string content = realistic_notes::note(1, i);
        // Some notes stored twice or as variants (several near-duplicates
        // of one text, of which the first must win) and the odd kinds.
        if (i % 97 == 5) content = realistic_notes::note(1, i - 5);
        if (i % 89 == 7) content = realistic_notes::variant(realistic_notes::note(1, i - 7), i);
        if (i % 211 == 3) content = kOddTexts[(i / 211) % kOddTexts.size()];
        list.push_back(note_memory(i, std::move(content)));
    }
    MemoryStoreCache cache;
    install_reloaded_cache(cache, std::move(list), 1);
    rebuild_candidate_index_if_invalid(cache, *current_snapshot(cache));

    size_t merged = 0, bounded_searches = 0, searches = 0, kept = 0, union_size = 0;
    auto compare_all = [&](size_t queries) {
        for (float threshold : {0.5f, 0.3f, 0.8f, 0.95f}) {
            for (size_t i = 0; i < queries; ++i) {
                // New notes, near-copies of stored ones, exact copies, copies
                // stored under another project, and the odd kinds.
                const size_t of = (i * 7919) % kStored;
                std::string text;
                std::optional<std::string> project = "proj-" + std::to_string(of % 3);
                switch (i % 6) {
                    case 0: text = realistic_notes::note(2, i); break;
                    case 1: text = realistic_notes::variant(realistic_notes::note(1, of), i); break;
                    case 2: text = realistic_notes::note(1, of); break;
                    case 3:
                        text = realistic_notes::variant(realistic_notes::note(1, of), i);
                        project = "PROJ-" + std::to_string((of + 1) % 3);
                        break;
                    case 4: text = kOddTexts[(i / 6) % kOddTexts.size()]; break;
                    default: text = realistic_notes::variant(realistic_notes::note(1, of), i + 1) + " 再次确认";
                }
                const Decision reference = decide(cache, text, project, threshold, false);
                const Decision bounded = decide(cache, text, project, threshold, true);
                ASSERT_EQ(bounded.id, reference.id) << "threshold " << threshold << ", text " << i << ": " << text;
                merged += reference.id.has_value();
                ++searches;
                bounded_searches += bounded.bounded;
                kept += bounded.candidates;
                union_size += reference.candidates;
            }
        }
    };
    compare_all(300);

    // Changed and forgotten memories: the index's upkeep must keep the
    // counts the bound reads.
    for (size_t i = 0; i < kStored; i += 37) {
        const std::optional<size_t> at = position_of(cache, "mem-" + std::to_string(i));
        ASSERT_TRUE(at);
        const Memory before = *(*current_snapshot(cache))[*at];
        if (i % 2 == 0) {
            Memory after = before;
            after.content = i % 4 == 0 ? realistic_notes::note(3, i) : kOddTexts[i % kOddTexts.size()];
            commit_cached_memory(cache, after, 2);
            candidate_index_replace(cache, before, after);
        } else {
            remove_cached_memory(cache, before.id, 2);
            candidate_index_remove(cache, before);
        }
    }
    compare_all(120);

    // The comparison means something: many merges, most searches bounded,
    // and they keep far fewer memories than the union holds.
    EXPECT_GT(merged, searches / 4);
    EXPECT_GT(bounded_searches, searches / 2);
    EXPECT_LT(kept * 10, union_size);
}
