// Keyword vectors (checked against a plain left-to-right count), the sparse
// cosine against the dense one, and the search engine's ranking, merging,
// listing and statistics.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "engine/chunker.hpp"
#include "engine/manager.hpp"

using namespace qvz;
using manager::CodeChunk;

namespace {

// Leaves signature and doc_comment at their defaults, so unless a test sets them, the keywords
// come from the content alone.
CodeChunk chunk(std::string path, std::string content, uint64_t start = 1, uint64_t end = 1,
                std::string kind = "paragraph") {
    CodeChunk c;
    c.file_path = std::move(path);
    c.name = "n";
    c.kind = std::move(kind);
    c.language = "text";
    c.start_line = start;
    c.end_line = end;
    c.content = std::move(content);
    return c;
}

// Gives the first slot of a term, which matters because the vocabulary holds duplicates: "query"
// yields 314, never 411. An absent term yields the size, one past the last slot, so callers that
// index with the result must ask for a term that exists.
size_t position(const manager::KeywordVocabulary& v, std::string_view term) {
    for (size_t i = 0; i < v.terms.size(); ++i)
        if (v.terms[i] == term) return i;
    return v.terms.size();
}

// The vector as the plain definition computes it: repeated finds from the
// left, each continuing behind the last match.
std::vector<float> reference_vector(const manager::KeywordVocabulary& v, const CodeChunk& c) {
    // The joining spaces keep the last word of one field from fusing with the first of the next,
    // which would change both the matches and the word count.
    const std::string text = text::to_lower(c.signature + " " + c.doc_comment.value_or("") + " " + c.content);
    const size_t words = text::split_whitespace(text).size();
    // Blank text has no words; dividing by 1 then gives plain zeros instead of 0/0.
    const float divisor = static_cast<float>(words == 0 ? 1 : words);
    std::vector<float> out;
    for (const std::string& term : v.terms) {
        uint32_t n = 0;
        // Counts substrings, not whole words. Stepping by the term's length rules out overlaps,
        // and it needs non-empty terms, as an empty one would never advance.
        for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + term.size())) ++n;
        out.push_back(static_cast<float>(n) / divisor);
    }
    return out;
}

// Chunks are added in the given order, which the tie and recency tests depend on. The file count
// is set by hand to 1, however many paths the chunks name.
std::unique_ptr<manager::CodeSearchEngine> engine_of(std::vector<CodeChunk> chunks) {
    auto e = manager::new_code_search_engine();
    for (CodeChunk& c : chunks) e->add_chunk(std::move(c));
    e->file_count = 1;
    return e;
}

}  // namespace

TEST(KeywordVector, WorkedExamples) {
    auto vocab = manager::new_keyword_vocabulary();
    // Stops the test on a mismatch, because the fixed slots used below are only meaningful for a
    // vocabulary of this size.
    ASSERT_EQ(vocab->dimension, 429u);
    EXPECT_EQ(vocab->terms.front(), "fn");
    EXPECT_EQ(vocab->terms.back(), "constitution");
    EXPECT_EQ(vocab->terms[314], "query");
    // A repeated term keeps both slots, so it also counts twice in a cosine.
    EXPECT_EQ(vocab->terms[411], "query");

    manager::KeywordVector empty = manager::keyword_vector(*vocab, chunk("a", "  \n "));
    EXPECT_EQ(empty.dimension, 429u);
    EXPECT_EQ(empty.values(), std::vector<float>(429, 0.0f));

    std::vector<float> v = manager::keyword_vector(*vocab, chunk("a", "Mutex lock lock")).values();
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string& t = vocab->terms[i];
        // Three words make the divisor 3. "mut" scores as well because it is a substring of
        // "mutex", and the other slots must be exactly zero.
        const float want = t == "mutex" || t == "mut" ? 1.0f / 3 : t == "lock" ? 2.0f / 3 : 0.0f;
        EXPECT_EQ(v[i], want) << t;
    }
    v = manager::keyword_vector(*vocab, chunk("a", "MUTEX")).values();
    EXPECT_EQ(v[position(*vocab, "mutex")], 1.0f);
    // "test" overlaps itself in "testest": matches never overlap.
    v = manager::keyword_vector(*vocab, chunk("a", "testest")).values();
    // After the match at 0 the search resumes at 4, where only "est" is left: one match over one
    // word gives 1.
    EXPECT_EQ(v[position(*vocab, "test")], 1.0f);
    v = manager::keyword_vector(*vocab, chunk("a", "query index")).values();
    // One match in two words gives 0.5, written to both slots of the repeated term.
    EXPECT_EQ(v[314], 0.5f);
    EXPECT_EQ(v[411], 0.5f);
}

TEST(KeywordVector, MatchesThePlainCountAndDenseCosine) {
    auto vocab = manager::new_keyword_vocabulary();
    // Chosen to strain the counting: full-width letters, a no-break space, case mapping outside
    // ASCII, runs such as "fnfnfn" and "cicici" where terms repeat or interlock, and an empty
    // text.
    std::vector<CodeChunk> samples{
        chunk("a", "fn settings_reset(catalog: &mut Vec<u8>) -> Result<(), Error> { log::info!(\"reset\") }"),
        chunk("b", "SELECT * FROM users JOIN roles; -- query the index, commit the transaction"),
        chunk("c", "ＱＵＥＲＹ über Straße\u00a0async await\tasyncawait learning_rate top_k f1 fp16 İstanbul"),
        chunk("d", "aaaa fnfnfn ininin dbdb cdcd cicici pp pppp ok okok"),
        chunk("e", ""),
    };
    // Fills the two other fields in one sample, so that all three sources of text are covered.
    samples[1].signature = "pub fn query(db: &Pool)";
    samples[1].doc_comment = "/// Runs the SQL query against the pool.";
    std::vector<manager::KeywordVector> vectors;
    for (const CodeChunk& c : samples) {
        vectors.push_back(manager::keyword_vector(*vocab, c));
        // Compared without tolerance, so the count must be exact and divided in float the same way
        // as in the reference.
        EXPECT_EQ(vectors.back().values(), reference_vector(*vocab, c)) << c.file_path;
    }
    for (const auto& a : vectors)
        for (const auto& b : vectors) {
            const float dense = chunker::cosine_similarity(a.values(), b.values());
            // Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal. The sparse
            // sum therefore has to round exactly like the dense one, also for a vector with itself
            // and for the all-zero vector of the empty sample.
            EXPECT_EQ(std::bit_cast<uint32_t>(manager::keyword_cosine(a, b)), std::bit_cast<uint32_t>(dense));
        }
}

TEST(CodeSearchEngine, EmptyEngineAnswersNothing) {
    auto e = manager::new_code_search_engine();
    auto r = e->search("mutex", 5);
    EXPECT_EQ(r.query, "mutex");
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.total_indexed, 0u);
    r = e->search_batch({"a", "b"}, 5);
    // The batch reports its queries joined by ", ", even when nothing is indexed.
    EXPECT_EQ(r.query, "a, b");
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.total_indexed, 0u);
    auto st = e->stats();
    EXPECT_TRUE(st.type_counts.empty());
    EXPECT_EQ(st.total_chunks, 0u);
    EXPECT_EQ(st.file_count, 0u);
    // The average over no chunks is 0, not NaN.
    EXPECT_EQ(st.avg_lines, 0.0f);
    EXPECT_TRUE(e->recent(5).results.empty());
}

TEST(CodeSearchEngine, RankingTiesTopKAndThreshold) {
    // "mutex" fills the slots "mutex" and "mut". Its keyword cosine is about 0.97 with d.rs, where
    // it dominates, and 0.82 with a.rs and c.rs, whose equal content makes the tie. b.rs shares no
    // term with it.
    auto e = engine_of({chunk("a.rs", "mutex lock", 1, 1), chunk("b.rs", "other words", 2, 2),
                        chunk("c.rs", "mutex lock", 3, 3), chunk("d.rs", "mutex mutex mutex lock", 4, 4)});
    auto r = e->search("mutex", 10);
    ASSERT_EQ(r.results.size(), 3u);
    EXPECT_EQ(r.returned, 3u);
    EXPECT_EQ(r.total_indexed, 4u);
    EXPECT_EQ(r.results[0].chunk.file_path, "d.rs");
    // Equal scores keep indexing order.
    EXPECT_EQ(r.results[1].chunk.file_path, "a.rs");
    EXPECT_EQ(r.results[2].chunk.file_path, "c.rs");
    EXPECT_EQ(r.results[1].score, r.results[2].score);
    EXPECT_EQ(r.results[2].rank, 3u);
    EXPECT_TRUE(e->search("mutex", 0).results.empty());
    EXPECT_EQ(e->search("mutex", 1).results.size(), 1u);
    // No vocabulary term: no hits, the index size still reported.
    r = e->search("查找互斥锁的代码", 5);
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.total_indexed, 4u);

    // A score equal to the threshold is a hit; just above it, it is not.
    const float s = e->search("lock", 10).results.back().score;
    e->min_score = s;
    const size_t at = e->search("lock", 10).results.size();
    EXPECT_EQ(e->search("lock", 10).results.back().score, s);
    // The next float above s is the smallest possible step, enough to lose the weakest hit. The
    // threshold applies to searches made after it is set; nothing is indexed again.
    e->min_score = std::nextafter(s, 2.0f);
    EXPECT_LT(e->search("lock", 10).results.size(), at);
}

TEST(CodeSearchEngine, BatchKeepsTheEarlierQuerysCopy) {
    // The chunk scores higher for "lock" than for "mutex"; "mutex" asked
    // first keeps it with its own score.
    auto e = engine_of({chunk("a.rs", "mutex lock lock lock", 1, 2), chunk("b.rs", "lock", 3, 3)});
    // Only a.rs contains "mutex", so the first result is that chunk. Its keyword cosine is about
    // 0.43 here, against 0.90 for "lock".
    const float mutex_score = e->search("mutex", 5).results.at(0).score;
    auto r = e->search_batch({"mutex", "lock"}, 5);
    EXPECT_EQ(r.query, "mutex, lock");
    ASSERT_EQ(r.results.size(), 2u);
    // b.rs leads with its full match for "lock". Had a.rs taken its better score it would still be
    // second, so the score check below is what shows which copy was kept.
    EXPECT_EQ(r.results[0].chunk.file_path, "b.rs");
    EXPECT_EQ(r.results[1].chunk.file_path, "a.rs");
    EXPECT_EQ(r.results[1].score, mutex_score);
    EXPECT_EQ(r.results[1].rank, 2u);
    // The limit holds for the merged list, not for each query separately.
    EXPECT_EQ(e->search_batch({"mutex", "lock"}, 1).results.size(), 1u);
    // One query: exactly the search.
    auto one = e->search_batch({"lock"}, 5);
    auto direct = e->search("lock", 5);
    ASSERT_EQ(one.results.size(), direct.results.size());
    for (size_t i = 0; i < one.results.size(); ++i) EXPECT_EQ(one.results[i].chunk, direct.results[i].chunk);
    EXPECT_EQ(one.query, "lock");
    auto none = e->search_batch({}, 5);
    EXPECT_EQ(none.query, "");
    // Even a batch without queries reports the size of the index.
    EXPECT_EQ(none.total_indexed, 2u);
}

TEST(CodeSearchEngine, RecentAndStats) {
    std::vector<CodeChunk> chunks;
    for (int i = 1; i <= 10; ++i) chunks.push_back(chunk("f" + std::to_string(i), "x"));
    auto e = engine_of(std::move(chunks));
    auto r = e->recent(3);
    ASSERT_EQ(r.results.size(), 3u);
    // The newest chunk comes first: 10, 9, 8.
    EXPECT_EQ(r.results[0].chunk.file_path, "f10");
    EXPECT_EQ(r.results[2].chunk.file_path, "f8");
    EXPECT_EQ(r.results[2].rank, 3u);
    // There is no query to score against, so the score is a fixed 1 while ranks still count from
    // 1.
    EXPECT_EQ(r.results[0].score, 1.0f);
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.total_indexed, 10u);
    // Asking for more than is indexed returns what there is.
    EXPECT_EQ(e->recent(20).results.size(), 10u);

    auto two = engine_of({chunk("a", "x", 1, 1, "fn"), chunk("b", "y", 3, 6, "struct")});
    auto st = two->stats();
    EXPECT_EQ(st.total_chunks, 2u);
    EXPECT_EQ(st.file_count, 1u);
    // Line ranges include both ends: 1 to 1 is one line and 3 to 6 is four, so the average is 5/2
    // = 2.5.
    EXPECT_EQ(st.avg_lines, 2.5f);
    EXPECT_EQ(st.type_counts, (std::map<std::string, uint64_t>{{"fn", 1}, {"struct", 1}}));
}
