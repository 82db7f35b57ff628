// Term counting against its plain definition: the linear counts, the
// presence test and the multi-term matcher must give exactly what repeated
// substring searches give, term by term, on texts made to trip them up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "recall/recall_rules.hpp"
#include "store/candidate_index.hpp"
#include "store/memory_store_cache.hpp"

namespace recall_rules_test {

using namespace qvz;
namespace ms = qvz::memory_store;

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The rules as written: plain non-overlapping matches for CJK and short
// terms, otherwise every match (resuming one byte after its start) that no
// ASCII letter flanks.
uint64_t plain_count(std::string_view text, std::string_view term) {
    if (term.empty() || term.size() > text.size()) return 0;
    const std::u32string chars = text::decode_utf8(term);
    bool cjk = false;
    for (char32_t c : chars) cjk = cjk || ms::is_cjk_ideograph(c);
    uint64_t n = 0;
    if (chars.size() < 3 || cjk) {
        for (size_t p = text.find(term); p != std::string_view::npos; p = text.find(term, p + term.size())) ++n;
        return n;
    }
    for (size_t p = text.find(term); p != std::string_view::npos; p = text.find(term, p + 1)) {
        const bool before = p > 0 && letter(text[p - 1]);
        const bool after = p + term.size() < text.size() && letter(text[p + term.size()]);
        if (!before && !after) ++n;
    }
    return n;
}

const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = {
        "",
        "go go gopher",
        "api_key 3api rapid api",
        "错误错误错误",
        "token_id tokens token-x",
        std::string(300, 'a'),
        std::string(300, 'a') + "b",
        "aaa aaaa aaaaa ab aab",
        "café-x café cafés",
        "abcabcabcabd abcabd",
        "中文混合english中文",
        std::string(200, 'a') + " " + std::string(100, 'a'),
    };
    return t;
}

const std::vector<std::string>& terms() {
    static const std::vector<std::string> t = {
        "go",  "api", "错误", "错误错误", "token", "aa",  "aaa", "aaaa", "café", "abcabd", "abc", "中文",
        "english", "a",  "b",  "ab",   "x",     "rapid", std::string(70, 'a'), std::string(70, 'a') + "b",
        std::string(150, 'a'), std::string(400, 'a'), "not-there", "é"};
    return t;
}

}  // namespace

TEST(TermCounting, LinearCountMatchesThePlainDefinition) {
    for (const std::string& text : texts())
        for (const std::string& term : terms()) {
            const uint64_t want = plain_count(text, term);
            EXPECT_EQ(ms::count_term_occurrences(text, term), want) << "[" << text << "] / [" << term << "]";
            EXPECT_EQ(ms::term_occurs(text, term), want > 0) << "[" << text << "] / [" << term << "]";
            EXPECT_EQ(ms::contains_text(text, term), text.find(term) != std::string::npos);
        }
    // The documented cases, kept in sight.
    EXPECT_EQ(ms::count_term_occurrences("go go gopher", "go"), 3u);
    EXPECT_EQ(ms::count_term_occurrences("rapid", "api"), 0u);
    EXPECT_EQ(ms::count_term_occurrences(std::string(300, 'a'), std::string(150, 'a')), 0u);  // letters flank
    EXPECT_EQ(ms::count_term_occurrences(std::string(300, 'a'), "aa"), 150u);
}

// The search tests many starts at once, with a last block that overlaps the
// one before it: matches at every offset of a text, at its very end, across
// block edges, and texts a byte either side of a block's length must all be
// found as a plain search finds them.
TEST(TermCounting, CountsAgreeAtEveryOffsetAndTextLength) {
    std::mt19937_64 rng(38);
    const std::vector<std::string> pieces = {"a", "b", "ab", " ", "-", "é", "错", "误", "x"};
    auto random_text = [&](size_t pieces_wanted) {
        std::string t;
        for (size_t i = 0; i < pieces_wanted; ++i) t += pieces[rng() % pieces.size()];
        return t;
    };
    size_t found = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string text = random_text(rng() % 60);
        std::vector<std::string> probes = {random_text(1 + rng() % 3), random_text(1 + rng() % 8)};
        // Pieces of the text itself, so that most probes occur.
        for (int k = 0; k < 3 && !text.empty(); ++k) {
            const size_t at = rng() % text.size();
            probes.push_back(text.substr(at, 1 + rng() % std::min<size_t>(text.size() - at, 40)));
        }
        probes.push_back(text);
        for (const std::string& term : probes) {
            const uint64_t want = plain_count(text, term);
            found += want > 0;
            ASSERT_EQ(ms::count_term_occurrences(text, term), want) << "[" << text << "] / [" << term << "]";
            ASSERT_EQ(ms::term_occurs(text, term), want > 0) << "[" << text << "] / [" << term << "]";
            ASSERT_EQ(ms::contains_text(text, term), text.find(term) != std::string::npos)
                << "[" << text << "] / [" << term << "]";
        }
    }
    EXPECT_GT(found, 10000u);
    // A term at the last start of texts around one and two blocks long.
    for (size_t len = 10; len < 50; ++len)
        for (const std::string term : {"q", "qz", "qzq", "错误"}) {
            const std::string text = std::string(len, 'q') + term;
            EXPECT_EQ(ms::count_term_occurrences(text, term), plain_count(text, term)) << len << " / " << term;
            EXPECT_TRUE(ms::contains_text(std::string(len, 'z') + term, term)) << len << " / " << term;
            EXPECT_FALSE(ms::contains_text(std::string(len, 'z') + term.substr(0, term.size() - 1), term));
        }
}

// A text holding `outer` holds every term `implied_by_text` names, whatever
// stands beside `outer` in it; and the edge words of a phrase are not named
// when a letter beside them would hide them.
TEST(TermCounting, ImpliedTermsOccurInEveryHolder) {
    const std::string sides[] = {"", " ", "x", "é", "-", "中"};
    size_t implied = 0;
    for (const std::string& outer : texts())
        for (const std::string& term : terms()) {
            if (!ms::implied_by_text(outer, term)) continue;
            ++implied;
            for (const std::string& left : sides)
                for (const std::string& right : sides)
                    EXPECT_TRUE(ms::term_occurs(left + outer + right, term))
                        << "[" << left << "|" << outer << "|" << right << "] / [" << term << "]";
        }
    EXPECT_GT(implied, 10u);
    const struct {
        std::string_view outer, term;
        bool want;
    } cases[] = {
        {"auth service timeout", "service", true},
        {"auth service timeout", "auth", false},     // "xauth service timeout" lacks it
        {"auth service timeout", "timeout", false},
        {"deadlock", "deadlock", false},
        {"fix go now", "go", true},                  // short terms match as plain text
        {"go", "go", true},
        {"部署服务时接口超时", "接口", true},
        {"auth service", "billing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::implied_by_text(c.outer, c.term), c.want) << c.outer << " / " << c.term;
}

// The matcher counts each distinct term once, with the same numbers, in its
// one-term-at-a-time form (few terms) and its automaton form (many terms).
TEST(TermCounting, MatcherAgreesTermByTerm) {
    std::vector<std::string> many = terms();
    for (int i = 0; i < 20; ++i) many.push_back("w" + std::to_string(i));
    many.push_back("go");  // a repeat maps to the first one's id
    const std::vector<std::string> few(terms().begin(), terms().begin() + 6);
    const std::vector<std::string>* lists[] = {&few, &many};
    for (const std::vector<std::string>* list : lists) {
        ms::TermMatcher matcher(*list);
        EXPECT_EQ(matcher.id_of(list->size() - 1) == matcher.id_of(0), list == &many);
        std::vector<ms::TermMatcher::Hit> hits;
        std::vector<uint32_t> inside;
        for (const std::string& text : texts()) {
            const ms::BytePairMask pairs = ms::byte_pair_mask(text);
            ASSERT_TRUE(matcher.count(text, &pairs, hits));
            std::vector<uint64_t> got(matcher.distinct(), 0);
            for (size_t k = 0; k < hits.size(); ++k) {
                if (k > 0) {
                    EXPECT_LT(hits[k - 1].id, hits[k].id);
                }
                got[hits[k].id] = hits[k].count;
            }
            matcher.contained(text, inside);
            std::vector<char> in(matcher.distinct(), 0);
            for (uint32_t id : inside) in[id] = 1;
            for (size_t p = 0; p < list->size(); ++p) {
                const std::string& term = (*list)[p];
                EXPECT_EQ(got[matcher.id_of(p)], plain_count(text, term)) << "[" << text << "] / [" << term << "]";
                EXPECT_EQ(in[matcher.id_of(p)] != 0, text.find(term) != std::string::npos) << text << " / " << term;
            }
        }
    }
}

// Random texts over a tiny alphabet make overlaps, nested terms and letter
// boundaries common.
TEST(TermCounting, MatcherAgreesOnRandomTexts) {
    std::mt19937 rng(7);
    const std::string alphabet = "ab _";
    auto random_text = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    std::vector<std::string> list;
    for (int i = 0; i < 40; ++i) list.push_back(random_text(1 + rng() % 6));
    ms::TermMatcher matcher(list);
    std::vector<ms::TermMatcher::Hit> hits;
    for (int round = 0; round < 200; ++round) {
        const std::string text = random_text(rng() % 80);
        ASSERT_TRUE(matcher.count(text, nullptr, hits));
        std::vector<uint64_t> got(matcher.distinct(), 0);
        for (const auto& h : hits) got[h.id] = h.count;
        for (size_t p = 0; p < list.size(); ++p)
            ASSERT_EQ(got[matcher.id_of(p)], plain_count(text, list[p])) << "[" << text << "] / [" << list[p] << "]";
    }
}

// Term lists at both ends of the automaton's size: one that uses every
// byte value (each gets its own column of the folded table; enough text is
// read that the table is made partway through), one of a few letters whose
// trie has too many nodes for the folded table's two-byte cells (it gets
// four-byte ones, made partway through as well) and one too large for the
// folded table (the scan walks the trie throughout). Texts are pieces of
// the terms glued with other bytes, so that hits, overlaps and near-misses
// are common; counts must be those of the one-term search.
TEST(TermCounting, MatcherAgreesOnEveryByteAndOnLargeLists) {
    std::mt19937 rng(11);
    std::vector<std::string> every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(std::string{static_cast<char>(b), static_cast<char>(255 - b)});
    every_byte.push_back("ab");
    every_byte.push_back("abcd");
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<std::string> large;
    for (int i = 0; i < 10000; ++i) {
        std::string t;
        for (size_t n = 3 + rng() % 10; n > 0; --n) t.push_back(letters[rng() % letters.size()]);
        large.push_back(std::move(t));
    }
    std::vector<std::string> narrow;
    for (int i = 0; i < 8000; ++i) {
        std::string t;
        for (size_t n = 12 + rng() % 5; n > 0; --n) t.push_back("abcd"[rng() % 4]);
        narrow.push_back(std::move(t));
    }
    for (const std::vector<std::string>* list : {&every_byte, &narrow, &large}) {
        ms::TermMatcher matcher(*list);
        std::vector<ms::TermMatcher::Hit> hits, previous_hits, pair_hits[2];
        std::string previous;
        std::vector<uint32_t> inside;
        for (int round = 0; round < (list == &large ? 60 : list == &narrow ? 1000 : 3000); ++round) {
            std::string text;
            for (size_t pieces = rng() % 12; pieces > 0; --pieces) {
                const std::string& t = (*list)[rng() % list->size()];
                text += t.substr(rng() % 2, t.size());
                if (rng() % 3 == 0) text.push_back(static_cast<char>(rng() % 256));
                if (rng() % 3 == 0) text.push_back(' ');
            }
            ASSERT_TRUE(matcher.count(text, nullptr, hits));
            // Two texts at once give what each gives alone, whichever is
            // longer (the previous text is walked beside this one).
            matcher.count_pair(previous, text, pair_hits[0], pair_hits[1]);
            for (int k = 0; k < 2; ++k) {
                const auto& want = k == 0 ? previous_hits : hits;
                ASSERT_EQ(pair_hits[k].size(), want.size()) << "text " << k;
                for (size_t h = 0; h < want.size(); ++h) {
                    ASSERT_EQ(pair_hits[k][h].id, want[h].id);
                    ASSERT_EQ(pair_hits[k][h].count, want[h].count);
                }
            }
            previous = text;
            previous_hits = hits;
            std::vector<uint64_t> got(matcher.distinct(), 0);
            for (const auto& h : hits) got[h.id] = h.count;
            matcher.contained(text, inside);
            std::vector<char> in(matcher.distinct(), 0);
            for (uint32_t id : inside) in[id] = 1;
            for (size_t p = 0; p < list->size(); ++p) {
                const std::string& term = (*list)[p];
                ASSERT_EQ(got[matcher.id_of(p)], ms::count_term_occurrences(text, term)) << "term " << p;
                ASSERT_EQ(in[matcher.id_of(p)] != 0, text.find(term) != std::string::npos) << "term " << p;
            }
        }
    }
}

TEST(TermCounting, StoppedScanReportsIt) {
    std::vector<std::string> list;
    for (int i = 0; i < 30; ++i) list.push_back("t" + std::to_string(i));
    ms::TermMatcher matcher(list);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    ms::RecallFilter filter;
    filter.cancel = cancel;
    ms::RecallStop stop(filter);
    std::vector<ms::TermMatcher::Hit> hits;
    EXPECT_FALSE(matcher.count(std::string(1 << 18, 't'), nullptr, hits, &stop));
    EXPECT_EQ(stop.error().display(), "enrich_cancelled");
    cancel->store(false);
    ms::RecallStop running(filter);
    EXPECT_TRUE(matcher.count(std::string(1 << 18, 't'), nullptr, hits, &running));
}

}  // namespace recall_rules_test
