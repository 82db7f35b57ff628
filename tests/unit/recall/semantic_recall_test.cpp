// The semantic recall path over a preloaded index with a fake embedder, and
// the sentence similarity of candidate memories with its vector cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "store/assoc_frequency_key.hpp"
#include "memory_fixtures.hpp"
#include "store/memory_store.hpp"
#include "recall/recall.hpp"
#include "recall/semantic_index.hpp"
#include "recall/semantic_similarity.hpp"
#include "recall/state_matcher.hpp"
#include "test_support.hpp"

namespace semantic_recall_test {

using namespace qvz;
using memory_types::Memory;
namespace ms = qvz::memory_store;
namespace si = qvz::semantic_index;
namespace sm = qvz::state_matcher;

namespace {

// Tests two ways of scoring memories by vector: ranking a prebuilt index against an embedded
// query, and scoring a given candidate list through a cache that embeds what it lacks during the
// call. SemanticPathStore hands the ranking path literal vectors by id, while its fake embedder
// supplies the query vector. SimilarityStore's embedder tells query from memory texts by the
// instruction prefix and counts just the memory ones, which shows when the cache was used. The
// last two tests cover the cache file: which layouts load, and which vectors are dropped because
// their memory changed after the file was written.
std::vector<std::string> ids_of(const std::vector<Memory>& memories) {
    std::vector<std::string> out;
    for (const auto& m : memories) out.push_back(m.id);
    return out;
}

// Embeds every text as `query` and records what it was asked.
struct FakeEmbedder {
    // Left unset, the whole embedding call fails, which stands for having no model.
    std::optional<std::vector<float>> query;
    std::vector<std::string> asked;
    si::Embedder as_embedder() {
        // The lambda keeps a pointer to this object and reads `query` at call time, so a test may
        // change the vector after building an index, but the embedder must outlive that index.
        return [this](std::span<const std::string> texts) -> std::optional<std::vector<si::Vector>> {
            for (const auto& t : texts) asked.push_back(t);
            if (!query) return std::nullopt;
            return std::vector<si::Vector>(texts.size(), *query);
        };
    }
};

class SemanticPathStore : public test::StoreTest {
protected:
    // The vectors are independent of the memories added, so a test can leave a memory without one.
    // The map inserts them in id order, whatever order the test lists them in.
    std::unique_ptr<si::SemanticIndex> index(std::map<std::string, si::Vector> vectors, bool enabled = true) {
        si::IndexState state;
        for (auto& [id, v] : vectors) si::insert_vector(state, id, v);
        return std::make_unique<si::SemanticIndex>(tmp_.path(), embedder_.as_embedder(), std::move(state), enabled);
    }
    ms::RecallResult run(const si::SemanticIndex* idx, ms::RecallFilter filter, size_t limit) {
        auto r = sm::semantic_path_candidates(*store_, idx, "query", filter, limit);
        // A failed call is recorded here and turned into an empty result, so the test goes on to
        // its other checks instead of dereferencing an error.
        EXPECT_TRUE(r);
        return r ? *r : ms::RecallResult{};
    }
    FakeEmbedder embedder_;
};

}  // namespace

TEST_F(SemanticPathStore, RanksStoredVectorsByCosine) {
    embedder_.query = {1.0f, 0.0f};
    add(test::make_memory("far", "far"));
    add(test::make_memory("near", "near"));
    add(test::make_memory("tie", "tie"));
    add(test::make_memory("broken", "corrupt vector"));
    add(test::make_memory("opposite", "opposite"));
    add(test::make_memory("fresh", "not indexed yet"));
    // Its vector equals the query, cosine 1, so it would lead the ranking if expired memories were
    // scored. Its absence and the total of 6 out of 7 added memories show that it is excluded.
    Memory old = test::make_memory("expired", "expired but closest");
    old.ttl_days = 1;
    add(old);
    auto idx = index({{"far", {0.0f, 1.0f}},
                      {"near", {3.0f, 1.0f}},
                      {"tie", {3.0f, 1.0f}},
                      {"opposite", {-1.0f, 0.0f}},
                      {"broken", {std::nanf(""), 0.0f}},
                      {"expired", {1.0f, 0.0f}}});

    auto r = run(idx.get(), {}, 10);
    // Equal scores keep cache order; there is no minimum score; a NaN score
    // sorts last instead of breaking the sort.
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"near", "tie", "far", "opposite", "broken"}));
    // The query has length 1, so near scores (3*1 + 1*0) / sqrt(9 + 1), about 0.949. The NaN score
    // at index 4 is checked through its position alone, because NaN compares unequal even to
    // itself.
    EXPECT_FLOAT_EQ(r.scores[0], 3.0f / std::sqrt(10.0f));
    EXPECT_FLOAT_EQ(r.scores[3], -1.0f);
    EXPECT_EQ(r.total, 6u);  // unexpired candidates, with or without a vector
    EXPECT_TRUE(r.hit_paths.empty());
    // This must be an ASSERT, since back() on an empty vector is undefined.
    ASSERT_FALSE(embedder_.asked.empty());
    EXPECT_EQ(embedder_.asked.back(), "为这个句子生成表示以用于检索相关文章：query");

    // The limit cuts the sorted list: far was added first but is not among the two returned.
    EXPECT_EQ(ids_of(run(idx.get(), {}, 2).memories), (std::vector<std::string>{"near", "tie"}));
}

TEST_F(SemanticPathStore, FiltersApplyBeforeScoring) {
    embedder_.query = {1.0f, 0.0f};
    Memory a = test::make_memory("a", "a", std::string("p"));
    a.tags = {"b"};
    Memory b = test::make_memory("b", "b");  // no project
    b.tags = {"c"};
    add(a);
    add(b);
    // Both vectors equal the query, so scores cannot separate the memories and the filter alone
    // decides.
    auto idx = index({{"a", {1.0f, 0.0f}}, {"b", {1.0f, 0.0f}}});
    ms::RecallFilter tags;
    // One shared tag is enough: a carries just "b" of the two. Memory b has "b" as its id and text
    // but not as a tag, so it is left out.
    tags.tags = {"a", "b"};
    EXPECT_EQ(ids_of(run(idx.get(), tags, 5).memories), (std::vector<std::string>{"a"}));
    ms::RecallFilter project;
    project.project = "p";
    auto r = run(idx.get(), project, 5);
    EXPECT_EQ(ids_of(r.memories), (std::vector<std::string>{"a"}));
    // The total counts what passed the filter, not the whole store; a memory without a project
    // does not match a project filter.
    EXPECT_EQ(r.total, 1u);
}

TEST_F(SemanticPathStore, DegradesToAnEmptyList) {
    add(test::make_memory("a", "a"));
    add(test::make_memory("b", "b"));
    struct Case {
        const char* what;
        std::optional<std::vector<float>> query;
        bool enabled;
        bool vectors;
        size_t limit;
        uint64_t total;
    };
    // The totals tell two kinds of empty result apart. With 0 the path gives up before counting
    // candidates; with 2 both memories were counted, but the query could not be embedded or did
    // not fit the stored dimension.
    const Case cases[] = {
        {"no index vectors", std::vector<float>{1.0f, 0.0f}, true, false, 5, 0},
        {"disabled index", std::vector<float>{1.0f, 0.0f}, false, true, 5, 0},
        {"path limit 0", std::vector<float>{1.0f, 0.0f}, true, true, 0, 0},
        {"no model", std::nullopt, true, true, 5, 2},
        {"other dimension", std::vector<float>{1.0f, 0.0f, 0.0f}, true, true, 5, 2},
    };
    for (const Case& c : cases) {
        embedder_.query = c.query;
        auto idx = c.vectors ? index({{"a", {1.0f, 0.0f}}}, c.enabled) : index({}, c.enabled);
        auto r = run(idx.get(), {}, c.limit);
        EXPECT_TRUE(r.memories.empty()) << c.what;
        EXPECT_EQ(r.total, c.total) << c.what;
    }
    // No index installed at all.
    EXPECT_EQ(run(nullptr, {}, 5).total, 0u);
}

// ---------------------------------------------------------------------------
// Sentence similarity of candidates

namespace {

class SimilarityStore : public test::StoreTest {
protected:
    // Embeds the query instruction text as `query`, memory texts from
    // `texts`, counting the memory embeddings.
    ms::TextEmbedder embedder() {
        return [this](std::string_view text) -> std::optional<std::vector<float>> {
            // The query is answered before the counter, so embedded_ covers memory texts alone. It
            // is also read outside the lock, so tests change query_ between scoring calls, not
            // during one.
            if (text.starts_with(sm::kQueryInstruction)) return query_;
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so a text missing from texts_ still counts as an attempt.
            ++embedded_;
            auto it = texts_.find(std::string(text));
            if (it == texts_.end()) return std::nullopt;
            return it->second;
        };
    }
    ms::SemanticCandidateScores score(std::vector<const Memory*> candidates, ms::SemanticVectorCache& cache,
                                      bool center = false, bool debias = false, float weight = 0.0f,
                                      std::chrono::nanoseconds budget = std::chrono::seconds(5)) {
        return ms::semantic_candidate_scores_with(*store_, embedder(), "q", candidates, cache, center, debias, weight,
                                                  budget);
    }

    std::optional<std::vector<float>> query_ = std::vector<float>{1.0f, 0.0f};
    std::map<std::string, std::vector<float>> texts_;
    std::mutex mutex_;
    size_t embedded_ = 0;
};

}  // namespace

TEST_F(SimilarityStore, CachedVectorsAndEmbeddingOnTheSpot) {
    Memory a = test::make_memory("a", "text a"), b = test::make_memory("b", "text b"),
           c = test::make_memory("c", "text c");
    texts_["text a"] = {1.0f, 1.0f};
    texts_["text b"] = {-1.0f, 0.0f};
    ms::SemanticVectorCache cache;
    cache.vectors["a"] = {1.0f, 0.0f, 0.0f};  // another model's dimension: embedded again
    // "text c" is deliberately not in texts_: embedding it would fail, so a score for c can come
    // just from this cached vector. Its length of 2 does not matter to the cosine.
    cache.vectors["c"] = {2.0f, 0.0f};
    auto s = score({&a, &b, &c}, cache);
    EXPECT_EQ(s.query_dimension, 2u);
    EXPECT_TRUE(s.cache_changed);
    ASSERT_EQ(s.scores.size(), 3u);
    // (1,1) against (1,0) gives 1 / sqrt(2), about 0.707. The outdated three-component vector
    // could not have produced it.
    EXPECT_FLOAT_EQ(*s.scores[0], 1.0f / std::sqrt(2.0f));
    EXPECT_EQ(s.scores[1], 0.0f);  // clamped from -1
    EXPECT_EQ(s.scores[2], 1.0f);
    // Just a and b were embedded; c came from the cache.
    EXPECT_EQ(embedded_, 2u);
    EXPECT_EQ(cache.vectors["a"], (std::vector<float>{1.0f, 1.0f}));

    // Zero budget: only cached candidates are scored.
    Memory d = test::make_memory("d", "text d");
    // The text can be embedded, so the missing score below is due to the budget and not to a
    // failing embedder.
    texts_["text d"] = {1.0f, 0.0f};
    s = score({&d, &c}, cache, false, false, 0.0f, std::chrono::nanoseconds(0));
    EXPECT_FALSE(s.scores[0]);
    EXPECT_TRUE(s.scores[1]);
    EXPECT_FALSE(s.cache_changed);

    // Empty list: the query dimension is still reported.
    s = score({}, cache);
    EXPECT_TRUE(s.scores.empty());
    EXPECT_EQ(s.query_dimension, 2u);
    // No usable query vector.
    query_ = std::vector<float>{0.0f, 0.0f};
    // A query of length zero has no direction and so no cosine. Even the cached c goes unscored,
    // and the dimension is reported as 0, not 2.
    s = score({&c}, cache);
    EXPECT_EQ(s.query_dimension, 0u);
    EXPECT_FALSE(s.scores[0]);
}

TEST_F(SimilarityStore, CentringAndDebiasing) {
    Memory a = test::make_memory("a", "often hit"), b = test::make_memory("b", "rare");
    ms::SemanticVectorCache cache;
    cache.vectors["a"] = {1.0f, 0.0f};
    cache.vectors["b"] = {0.0f, 1.0f};
    // The length of 2 matters. Scaled to unit length before centring, the query would become (0.5,
    // -0.5), parallel to a's difference, and a would score 1 instead of about 0.894.
    query_ = std::vector<float>{2.0f, 0.0f};
    // A single candidate equals the mean: no score.
    auto s = score({&a}, cache, true);
    // The mean is a itself, so its difference is (0, 0) and no cosine exists.
    EXPECT_FALSE(s.scores[0]);

    // Mean (0.5, 0.5): the query centred is (1.5, -0.5), a's difference
    // (0.5, -0.5), b's (-0.5, 0.5).
    s = score({&a, &b}, cache, true);
    // The dot product is 1.5*0.5 + 0.5*0.5 = 1, written here as 2 * 0.5, and the lengths are
    // sqrt(2.5) and sqrt(0.5), which gives about 0.894.
    EXPECT_FLOAT_EQ(*s.scores[0], 2.0f / std::sqrt(2.5f) / std::sqrt(0.5f) * 0.5f);
    // b points the opposite way, about -0.894, and is clamped to 0.
    EXPECT_EQ(*s.scores[1], 0.0f);
    {
        // The inner scope releases the write lock before scoring runs again.
        auto g = sync::rwlock_write_or_recover(store_->assoc_frequency.lock);
        // Counts are keyed by a key made from the text, not by memory id. With 4 queries in total,
        // a's hit rate is 3/4 = 0.75.
        store_->assoc_frequency.value.hit_counts[ms::assoc_frequency_key("often hit")] = 3;
        store_->assoc_frequency.value.total_queries = 4;
    }
    const float centred = *s.scores[0];
    // De-biasing needs centring and lowers without clamping.
    EXPECT_EQ(*score({&a, &b}, cache, false, true, 2.0f).scores[0], 1.0f);
    s = score({&a, &b}, cache, true, true, 2.0f);
    // About 0.894 - 1.5 = -0.606: the penalty is taken off after the clamp, so the result may be
    // negative.
    EXPECT_FLOAT_EQ(*s.scores[0], centred - 0.75f * 2.0f);
    // b has no recorded hits, so its penalty is 0 and the clamped score stays.
    EXPECT_EQ(*s.scores[1], 0.0f);
}

TEST(SemanticSimilarityCache, OnlyVersionOneIsRead) {
    test::TempDir dir;
    test::write_file(dir.path() / "semantic_vectors.json", R"({"version":2,"dim":2,"vectors":{"a":[1.0,0.0]}})");
    auto cache = ms::load_semantic_vector_cache(dir.path());
    EXPECT_TRUE(cache.vectors.empty());
    // The rejected file leaves no trace of its version 2 either.
    EXPECT_EQ(cache.version, 0u);
    test::write_file(dir.path() / "semantic_vectors.json", R"({"version":1,"dim":2,"vectors":{"a":[1.0,0.0]}})");
    cache = ms::load_semantic_vector_cache(dir.path());
    EXPECT_EQ(cache.vectors.size(), 1u);
    // The same fields are also accepted by position: version, dimension, vectors.
    test::write_file(dir.path() / "semantic_vectors.json", R"([1, 2, {"a":[1.0,0.0],"b":[0.5,0.5]}])");
    EXPECT_EQ(ms::load_semantic_vector_cache(dir.path()).vectors.size(), 2u);
    test::write_file(dir.path() / "semantic_vectors.json", R"({"version":1,"vectors":{"a":[1.0]},"vectors":{}})");
    EXPECT_TRUE(ms::load_semantic_vector_cache(dir.path()).vectors.empty());
    // Malformed JSON yields an empty cache rather than an error.
    test::write_file(dir.path() / "semantic_vectors.json", "{not json");
    EXPECT_TRUE(ms::load_semantic_vector_cache(dir.path()).vectors.empty());
}

TEST(SemanticSimilarityCache, VectorsOfChangedTextsAreDropped) {
    test::TempDir dir;
    const auto file = dir.path() / "semantic_vectors.json";
    test::write_file(file, R"({"version":1,"dim":1,"vectors":{"old":[1.0],"changed":[1.0]}})");
    // Backdating has to follow the write, which would reset the modification time. The file then
    // lies between the two update times: after old's, before changed's.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    auto cache = ms::load_semantic_vector_cache(dir.path());
    Memory old = test::make_memory("old", "x");  // updated 2024-01-01
    Memory changed = test::make_memory("changed", "y");
    changed.updated_at = datetime::now_utc();
    std::vector<const Memory*> candidates = {&old, &changed};
    // Vectors carry no time of their own, so the file's modification time stands in for all of
    // them.
    ms::drop_vectors_older_than_texts(cache, file, candidates);
    EXPECT_TRUE(cache.vectors.contains("old"));
    EXPECT_FALSE(cache.vectors.contains("changed"));
}

}  // namespace semantic_recall_test
