/*
 * Turns code chunks into sparse vectors of vocabulary terms and ranks them against text queries by
 * cosine similarity. A chunk enters through add_chunk, which asks keyword_vector for its term
 * weights and files them in one posting list per vocabulary position. search_chunks builds the
 * query's vector the same way and walks just the lists of the terms it contains, so chunks that
 * share no term with the query are not scored. Chunks, their norms and their dimensions are
 * parallel arrays joined by index, and the postings store that index, so the order of chunks must
 * not change once they are added.
 */
#include "engine/manager.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <tuple>

#include "base/blocking.hpp"
#include "base/text.hpp"

namespace qvz::manager {

namespace {

// Rust words first, then other languages, general verbs and data words,
// machine learning and LLM, web and API, databases, testing and logging,
// build and tooling, and the memory system's own words. The ten terms that
// appear twice are separate dimensions on purpose: they weigh double.
constexpr std::array<std::string_view, 429> kTerms{
    "fn", "struct", "impl", "trait", "enum", "mod", "pub", "async", "await", "match", "loop", "for", "while",
    "if", "else", "mut", "ref", "move", "clone", "copy", "drop", "deref", "borrow", "crate", "super", "dyn",
    "where", "into", "from", "macro", "derive", "new", "static", "unsafe", "union", "use", "let", "const",
    "type", "self", "return", "true", "false", "some", "none", "ok", "err", "result", "option", "box", "arc",
    "rc", "cell", "mutex", "rwlock", "channel", "thread", "spawn", "tokio", "serde", "ownership", "lifetime",
    "concurrent", "parallel", "def", "class", "function", "export", "import", "var", "interface", "abstract",
    "virtual", "override", "extends", "implements", "throw", "try", "catch", "finally", "yield", "pass",
    "break", "continue", "null", "nil", "void", "string", "number", "integer", "float", "boolean", "array",
    "list", "map", "hash", "set", "vector", "iterator", "collection", "input", "output", "file", "read",
    "write", "open", "close", "stream", "buffer", "parse", "serialize", "deserialize", "convert", "transform",
    "validate", "process", "execute", "invoke", "call", "send", "receive", "connect", "disconnect",
    "register", "unregister", "subscribe", "publish", "notify", "trigger", "listen", "watch", "observe",
    "monitor", "track", "create", "update", "delete", "remove", "insert", "find", "replace", "merge", "split",
    "sort", "filter", "group", "aggregate", "calculate", "compute", "generate", "apply", "resolve", "loss",
    "gradient", "model", "training", "train", "inference", "evaluate", "accuracy", "epoch", "batch",
    "dataset", "optimizer", "learning_rate", "weight", "bias", "activation", "layer", "neural", "deep",
    "embedding", "token", "predict", "classify", "classification", "regression", "validate", "validation",
    "overfit", "underfit", "normalize", "softmax", "relu", "sigmoid", "tanh", "dropout", "backprop",
    "forward", "backward", "tensor", "feature", "label", "target", "metric", "f1", "precision", "recall",
    "attention", "transformer", "encoder", "decoder", "llama", "gpt", "bert", "diffusion", "generator",
    "discriminator", "latent", "sample", "reward", "policy", "agent", "state", "action", "value", "entropy",
    "log_prob", "likelihood", "prior", "posterior", "bayesian", "gaussian", "categorical", "vocabulary",
    "corpus", "similarity", "distance", "cosine", "euclidean", "cluster", "centroid", "pipeline",
    "preprocessing", "scaling", "augmentation", "prompt", "completion", "temperature", "top_p", "top_k",
    "sampling", "context", "reasoning", "chain", "thought", "alignment", "rlhf", "dpo", "ppo", "sft", "lora",
    "quantization", "distillation", "pruning", "gpu", "cuda", "fp16", "bf16", "int8", "int4", "torch",
    "tensorflow", "pytorch", "numpy", "pandas", "huggingface", "request", "response", "header", "body",
    "status", "route", "router", "middleware", "cookie", "auth", "cors", "json", "xml", "get", "post", "put",
    "delete", "patch", "rest", "graphql", "websocket", "http", "api", "url", "uri", "endpoint", "payload",
    "ssl", "tls", "redirect", "proxy", "gateway", "rate_limit", "throttle", "timeout", "retry", "backoff",
    "health_check", "metric", "alert", "log", "span", "database", "db", "table", "column", "row", "query",
    "select", "join", "index", "primary", "foreign", "transaction", "commit", "rollback", "migrate", "schema",
    "sql", "redis", "postgres", "mysql", "mongodb", "sqlite", "pool", "connection", "cursor", "backup",
    "restore", "replication", "partition", "lock", "deadlock", "test", "assert", "expect", "mock", "fixture",
    "stub", "integration", "unit", "coverage", "benchmark", "profile", "error", "warn", "info", "debug",
    "trace", "panic", "exception", "stack", "cargo", "npm", "pnpm", "yarn", "git", "commit", "push", "pull",
    "branch", "merge", "rebase", "deploy", "docker", "container", "ci", "cd", "pipeline", "yaml", "toml",
    "env", "environment", "build", "init", "setup", "cli", "release", "version", "package", "publish",
    "registry", "module", "plugin", "extension", "framework", "library", "workspace", "memory", "retrieve",
    "encode", "decode", "search", "index", "session", "config", "user", "task", "workflow", "engine",
    "handler", "manager", "store", "cache", "query", "fetch", "load", "save", "recall", "remember", "forget",
    "luoshu", "bagua", "topology", "crystallize", "compose", "unfold", "reflect", "mirror", "evolution",
    "governance", "constitution",
};

// Term lookup by the first two bytes of a position: every term has at least
// two bytes, so a position is compared only with the few terms that can
// start there. Repeated terms are counted once and fill both positions.
struct TermTable {
    std::vector<std::string_view> unique;     // distinct terms
    std::array<uint16_t, 429> position_term{};  // vocabulary position -> distinct term
    std::vector<uint32_t> offsets;            // 65536 + 1 bucket bounds
    std::vector<uint16_t> bucket_terms;       // distinct terms by bucket
};

// Built on the first call and shared afterwards; the initialisation of a function-local static is
// thread-safe, so concurrent first callers wait for one build. The buckets are laid out by a
// counting sort over all 65536 two-byte prefixes: count the terms per prefix, turn the counts into
// start offsets, then drop each term into its range.
const TermTable& term_table() {
    static const TermTable table = [] {
        TermTable t;
        for (size_t p = 0; p < kTerms.size(); ++p) {
            auto it = std::find(t.unique.begin(), t.unique.end(), kTerms[p]);
            if (it == t.unique.end()) {
                t.unique.push_back(kTerms[p]);
                // push_back invalidates the iterator that find returned, so it must be taken again
                // before the position below is computed from it.
                it = t.unique.end() - 1;
            }
            t.position_term[p] = static_cast<uint16_t>(it - t.unique.begin());
        }
        // The first byte is the high half: "fn" gives 0x66 * 256 + 0x6E = 26222. The casts to
        // unsigned char keep bytes from 0x80 up from turning negative and giving an index outside
        // the table. keyword_vector computes the same key for the text and must stay in step with
        // this one.
        auto key = [](std::string_view s) {
            return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 8) | static_cast<unsigned char>(s[1]);
        };
        std::vector<uint32_t> counts(65536, 0);
        for (std::string_view s : t.unique) ++counts[key(s)];
        t.offsets.assign(65537, 0);
        // Bucket k covers offsets[k] up to, but not including, offsets[k + 1]. The extra last
        // entry lets the highest key be read like the others, and an empty bucket has two equal
        // bounds.
        for (size_t k = 0; k < 65536; ++k) t.offsets[k + 1] = t.offsets[k] + counts[k];
        t.bucket_terms.resize(t.unique.size());
        // A separate write cursor per bucket, because the offsets themselves must stay at the
        // bucket starts for the lookups.
        std::vector<uint32_t> fill(t.offsets.begin(), t.offsets.end() - 1);
        for (size_t u = 0; u < t.unique.size(); ++u) t.bucket_terms[fill[key(t.unique[u])]++] = static_cast<uint16_t>(u);
        return t;
    }();
    return table;
}

// Counts runs of non-whitespace, so "a  b" has two words and punctuation belongs to the word it
// touches. Text without spaces counts as one word, whatever its length.
uint64_t word_count(std::string_view s) {
    uint64_t words = 0;
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        bool space;
        if (b < 0x80) {
            space = text::is_whitespace(b);
            ++i;
        } else {
            // The length comes from the lead byte alone, and a stray continuation byte counts as
            // length 1. A sequence cut off at the end of the text is clipped by substr and by the
            // min below, so the loop moves forward on each turn and stops at the end.
            const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            std::u32string cp = text::decode_utf8(s.substr(i, len));
            // Anything that does not decode to exactly one code point is treated as part of a
            // word.
            space = cp.size() == 1 && text::is_whitespace(cp[0]);
            i += std::min(len, s.size() - i);
        }
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace

// The position of a term in this list is its index in vectors and postings, so order and repeats
// are kept as they are. keyword_vector compares the list with the built-in one to choose its fast
// path; a changed term sends it to the plain scan.
std::shared_ptr<const KeywordVocabulary> new_keyword_vocabulary() {
    auto v = std::make_shared<KeywordVocabulary>();
    v->terms.assign(kTerms.begin(), kTerms.end());
    v->dimension = v->terms.size();
    return v;
}

// Expands the sparse form to one float per vocabulary position, with zeros for the absent terms.
// Positions at or above the dimension are dropped.
std::vector<float> KeywordVector::values() const {
    std::vector<float> out(dimension, 0.0f);
    for (size_t k = 0; k < indexes.size(); ++k)
        if (indexes[k] < out.size()) out[indexes[k]] = weights[k];
    return out;
}

// Weighs each term by its number of matches divided by the number of words. Terms match as
// substrings without regard to word boundaries: "transformer" counts for "transformer",
// "transform" and "for". Positions are emitted in ascending order, which the merge in
// keyword_cosine relies on, and terms without a match get no entry.
KeywordVector keyword_vector(const KeywordVocabulary& vocabulary, const CodeChunk& chunk) {
    KeywordVector out;
    out.dimension = vocabulary.dimension;
    std::string joined;
    joined.reserve(chunk.signature.size() + chunk.content.size() + 2 +
                   (chunk.doc_comment ? chunk.doc_comment->size() : 0));
    joined += chunk.signature;
    // The separators keep a term from forming across a border: a signature ending in "f" before
    // content starting with "n" must not count as "fn".
    joined += ' ';
    if (chunk.doc_comment) joined += *chunk.doc_comment;
    joined += ' ';
    joined += chunk.content;
    const std::string lowered = text::to_lower(joined);
    const uint64_t words = word_count(lowered);
    // Text without words would otherwise divide by zero.
    const float divisor = static_cast<float>(words == 0 ? 1 : words);

    // Compared by content, not by identity, so a separately built copy of the built-in list also
    // takes the fast path. That path skips lowering the terms, which works because the built-in
    // ones are already lowercase.
    const bool fixed_terms = vocabulary.terms.size() == kTerms.size() &&
                             std::equal(vocabulary.terms.begin(), vocabulary.terms.end(), kTerms.begin());
    std::vector<uint32_t> counts;
    if (fixed_terms) {
        const TermTable& table = term_table();
        counts.assign(table.unique.size(), 0);
        // Where each term's next match may start, so that its matches never
        // overlap, as a repeated left-to-right search would find them.
        std::vector<size_t> next_free(table.unique.size(), 0);
        const std::string_view s = lowered;
        // Written as p + 1 < size so that an empty text does not wrap below zero; a final single
        // byte can be skipped because no term is that short.
        for (size_t p = 0; p + 1 < s.size(); ++p) {
            const uint32_t key = (static_cast<uint32_t>(static_cast<unsigned char>(s[p])) << 8) |
                                 static_cast<unsigned char>(s[p + 1]);
            for (uint32_t b = table.offsets[key]; b < table.offsets[key + 1]; ++b) {
                const uint16_t u = table.bucket_terms[b];
                const std::string_view term = table.unique[u];
                // Near the end of the text compare sees a shorter piece, which cannot equal the
                // term. With "testest", "test" matches at 0 and sets its next start to 4, so the
                // overlapping match at 3 is passed over and the count is 1. The limit is held per
                // term, so different terms may still overlap.
                if (p < next_free[u] || s.compare(p, term.size(), term) != 0) continue;
                ++counts[u];
                next_free[u] = p + term.size();
            }
        }
        // Spreads the counts of distinct terms back over the vocabulary positions. "merge" stands
        // there twice: 3 matches in 100 words give 0.03 at both positions and add 0.0009 to the
        // squared norm each time.
        for (size_t pos = 0; pos < kTerms.size(); ++pos) {
            const uint32_t n = counts[table.position_term[pos]];
            if (n == 0) continue;
            const float w = static_cast<float>(n) / divisor;
            out.indexes.push_back(static_cast<uint16_t>(pos));
            out.weights.push_back(w);
            out.norm_squared += w * w;
        }
        return out;
    }
    // Any other vocabulary: one plain scan per term.
    for (size_t pos = 0; pos < vocabulary.terms.size(); ++pos) {
        const std::string term = text::to_lower(vocabulary.terms[pos]);
        // Searching for an empty string succeeds without moving forward, so the counting loop
        // below would not end.
        if (term.empty()) continue;
        uint32_t n = 0;
        for (size_t at = lowered.find(term); at != std::string::npos; at = lowered.find(term, at + term.size())) ++n;
        if (n == 0) continue;
        const float w = static_cast<float>(n) / divisor;
        out.indexes.push_back(static_cast<uint16_t>(pos));
        out.weights.push_back(w);
        out.norm_squared += w * w;
    }
    return out;
}

// Walks both ascending index lists in step and multiplies weights where the positions meet. The
// norms cover the whole vectors, including positions past the shorter dimension, so such terms
// lower the score without adding to the product.
float keyword_cosine(const KeywordVector& a, const KeywordVector& b) {
    if (b.dimension == 0) return 0.0f;
    // Only the positions below the shorter length take part in the product.
    const uint64_t limit = std::min(a.dimension, b.dimension);
    float dot = 0.0f;
    size_t i = 0, j = 0;
    while (i < a.indexes.size() && j < b.indexes.size()) {
        if (a.indexes[i] < b.indexes[j]) {
            ++i;
        } else if (b.indexes[j] < a.indexes[i]) {
            ++j;
        } else {
            // Both lists ascend, so every later common position would be past the limit too.
            if (a.indexes[i] >= limit) break;
            dot += a.weights[i] * b.weights[j];
            ++i;
            ++j;
        }
    }
    const float na = a.norm_squared, nb = b.norm_squared;
    // The negated form also catches a NaN norm, and a vector without terms yields 0 instead of a
    // division by zero. The clamp below absorbs rounding that could push the quotient slightly
    // past 1.
    if (!(na > 0.0f && nb > 0.0f)) return 0.0f;
    return std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0f, 1.0f);
}

std::unique_ptr<CodeSearchEngine> new_code_search_engine() {
    return std::make_unique<CodeSearchEngine>(new_keyword_vocabulary());
}

CodeSearchEngine::CodeSearchEngine(std::shared_ptr<const KeywordVocabulary> vocab) : vocabulary(std::move(vocab)) {
    // One list per vocabulary position; add_chunk extends the table when a vector holds a higher
    // position.
    postings.resize(vocabulary ? vocabulary->dimension : 0);
}

void CodeSearchEngine::add_chunk(CodeChunk chunk) {
    // The vector has to be complete before the chunk is moved from on the next line.
    const KeywordVector v = keyword_vector(*vocabulary, chunk);
    add_chunk(std::move(chunk), v);
}

// Takes a vector computed beforehand. Its positions are used as they stand, so it must come from
// the engine's own vocabulary to meet the query terms in the right lists.
void CodeSearchEngine::add_chunk(CodeChunk chunk, const KeywordVector& vector) {
    // The index the chunk will get from the push_back at the end; the postings refer to it before
    // the chunk is stored.
    const auto at = static_cast<uint32_t>(chunks.size());
    for (size_t k = 0; k < vector.indexes.size(); ++k) {
        if (vector.indexes[k] >= postings.size()) postings.resize(vector.indexes[k] + 1u);
        postings[vector.indexes[k]].push_back(TermPosting{at, vector.weights[k]});
    }
    chunk_norms.push_back(vector.norm_squared);
    chunk_dimensions.push_back(vector.dimension);
    // The running totals grow only while they cover every stored chunk, so this test must come
    // before the push_back. If the chunk list was changed by other means the totals stand still,
    // and index_stats counts afresh.
    if (added_chunks == chunks.size()) {
        ++added_kinds[chunk.kind];
        added_lines += chunk.end_line < chunk.start_line ? 1 : chunk.end_line - chunk.start_line + 1;
        ++added_chunks;
    }
    chunks.push_back(std::move(chunk));
}

void CodeSearchEngine::reserve(size_t chunk_count) {
    chunks.reserve(chunk_count);
    chunk_norms.reserve(chunk_count);
    chunk_dimensions.reserve(chunk_count);
}

CodeSearchResult search_chunks(const CodeSearchEngine& engine, const std::string& query, uint64_t top_k) {
    CodeSearchResult out;
    out.query = query;
    if (engine.chunk_norms.empty()) return out;
    // The query fills both signature and content, which doubles matches and words alike and leaves
    // the weights unchanged. "read file" becomes four words with two matches of each term, so both
    // weigh 0.5 and the squared norm is 0.5.
    CodeChunk pseudo;
    pseudo.signature = query;
    pseudo.content = query;
    const KeywordVector qv = keyword_vector(*engine.vocabulary, pseudo);
    const size_t n = std::min(engine.chunk_norms.size(), engine.chunks.size());
    std::vector<std::pair<float, size_t>> scored;
    if (qv.dimension != 0 && qv.norm_squared > 0.0f) {
        // Query terms in ascending position: each chunk's products are
        // summed in index order, as the dense cosine sums them; terms the
        // chunk lacks add nothing there either.
        std::vector<float> dot(n, 0.0f);
        // Marks chunks already listed in touched, so each is scored once however many query terms
        // it shares.
        std::vector<uint8_t> seen(n, 0);
        std::vector<uint32_t> touched;
        for (size_t k = 0; k < qv.indexes.size(); ++k) {
            // A search nobody waits for any more ends here; its partial
            // answer is never read.
            if (blocking::stop_requested()) break;
            if (qv.indexes[k] >= engine.postings.size()) continue;
            const float q = qv.weights[k];
            for (const TermPosting& p : engine.postings[qv.indexes[k]]) {
                if (p.chunk >= n) continue;
                if (!seen[p.chunk]) {
                    seen[p.chunk] = 1;
                    touched.push_back(p.chunk);
                }
                dot[p.chunk] += q * p.weight;
            }
        }
        const float nq = std::sqrt(qv.norm_squared);
        for (uint32_t i : touched) {
            // A chunk counts only if its vector has the query's dimension, unlike in
            // keyword_cosine, which compares up to the shorter one. The negated test also drops a
            // NaN norm.
            if (engine.chunk_dimensions[i] != qv.dimension || !(engine.chunk_norms[i] > 0.0f)) continue;
            // With the query "read file" (0.5 each) and a chunk whose only term is "read" at 0.25,
            // the product is 0.125 and the norms are about 0.707 and 0.25, giving about 0.707. The
            // chunk's length cancels out; the missing "file" is what costs score.
            const float score = std::clamp(dot[i] / (nq * std::sqrt(engine.chunk_norms[i])), -1.0f, 1.0f);
            if (score >= engine.min_score) scored.emplace_back(score, i);
        }
    }
    // Highest first, indexing order among equals: the prefix a stable sort
    // would give, without sorting (or copying) the hits that are cut.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_k, scored.size()));
    // The index must break ties because touched holds chunks in the order the postings met them,
    // not in indexing order, and partial_sort is not stable.
    auto better = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
    for (size_t r = 0; r < keep; ++r)
        out.results.push_back(CodeSearchHit{engine.chunks[scored[r].second], r + 1, scored[r].first});
    out.returned = out.results.size();
    out.total_indexed = engine.chunks.size();
    return out;
}

// Runs each query separately and merges the hits into one ranking. With top_k 2, hits of 0.9 and
// 0.4 from the first query and 0.7 from the second are pooled, sorted to 0.9, 0.7, 0.4 and cut to
// the first two.
CodeSearchResult search_batch(const CodeSearchEngine& engine, const std::vector<std::string>& queries,
                              uint64_t top_k) {
    if (queries.empty()) {
        CodeSearchResult out;
        out.total_indexed = engine.chunks.size();
        return out;
    }
    // This path returns the hits unpooled, so two chunks with the same file and line range both
    // stay; the pooled path below merges them, even within one query.
    if (queries.size() == 1) return search_chunks(engine, queries[0], top_k);
    CodeSearchResult out;
    for (size_t q = 0; q < queries.size(); ++q) {
        if (q) out.query += ", ";
        out.query += queries[q];
    }
    std::vector<CodeSearchHit> pooled;
    std::set<std::tuple<std::string, uint64_t, uint64_t>> seen;
    for (const std::string& q : queries) {
        if (blocking::stop_requested()) break;
        // Binding the loop to the results member keeps the whole temporary answer alive until the
        // loop ends, so its hits can be moved out.
        for (CodeSearchHit& hit : search_chunks(engine, q, top_k).results) {
            // The first query that found a chunk keeps it, with its score.
            if (!seen.emplace(hit.chunk.file_path, hit.chunk.start_line, hit.chunk.end_line).second) continue;
            pooled.push_back(std::move(hit));
        }
    }
    // Stability keeps equal scores in query order, and within a query in its own rank order.
    std::stable_sort(pooled.begin(), pooled.end(),
                     [](const CodeSearchHit& a, const CodeSearchHit& b) { return a.score > b.score; });
    if (pooled.size() > top_k) pooled.resize(static_cast<size_t>(top_k));
    // The ranks from the single searches are stale after pooling and are numbered again from 1,
    // after the cut.
    for (size_t r = 0; r < pooled.size(); ++r) pooled[r].rank = r + 1;
    out.results = std::move(pooled);
    out.returned = out.results.size();
    out.total_indexed = engine.chunks.size();
    return out;
}

CodeIndexStats index_stats(const CodeSearchEngine& engine) {
    CodeIndexStats out;
    uint64_t lines = 0;
    // The totals kept by add_chunk are used when they cover as many chunks as are stored;
    // otherwise one pass applies the same line rule to each chunk.
    if (engine.added_chunks == engine.chunks.size()) {
        out.type_counts = engine.added_kinds;
        lines = engine.added_lines;
    } else {
        for (const CodeChunk& c : engine.chunks) {
            ++out.type_counts[c.kind];
            lines += c.end_line < c.start_line ? 1 : c.end_line - c.start_line + 1;
        }
    }
    out.total_chunks = engine.chunks.size();
    out.file_count = engine.file_count;
    out.avg_lines = out.total_chunks == 0 ? 0.0f : static_cast<float>(lines) / static_cast<float>(out.total_chunks);
    return out;
}

CodeSearchResult recent_chunks(const CodeSearchEngine& engine, uint64_t n) {
    CodeSearchResult out;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, engine.chunks.size()));
    // Walks back from the end: with 5 chunks and n = 2 it returns indexes 4 and 3 as ranks 1 and
    // 2. The score is a constant 1, since nothing is compared.
    for (size_t r = 0; r < k; ++r)
        out.results.push_back(CodeSearchHit{engine.chunks[engine.chunks.size() - 1 - r], r + 1, 1.0f});
    out.returned = k;
    out.total_indexed = engine.chunks.size();
    return out;
}

CodeSearchResult CodeSearchEngine::search(const std::string& query, uint64_t top_k) const {
    return search_chunks(*this, query, top_k);
}
CodeSearchResult CodeSearchEngine::search_batch(const std::vector<std::string>& queries, uint64_t top_k) const {
    // The qualification is needed because the member's own name hides the free function inside the
    // class.
    return manager::search_batch(*this, queries, top_k);
}
CodeIndexStats CodeSearchEngine::stats() const { return index_stats(*this); }
CodeSearchResult CodeSearchEngine::recent(uint64_t n) const { return recent_chunks(*this, n); }

}  // namespace qvz::manager
