#pragma once
// The in-memory code index: a fixed 429-term programming vocabulary, one
// keyword vector per chunk (term counts in the lower-cased text divided by
// its word count), and `CodeSearchEngine`, which ranks chunks against a
// query by the cosine of the two vectors. No embedding model, no files: an
// engine is built once by the index walk and then only read.
//
// Vectors are almost all zeros, so they are kept sparse (non-zero terms in
// vocabulary order, with the sum of squares computed in that order); the
// sums come out exactly as over the dense 429 values.
//
// Threading: the engine has no lock. Filling (`add_chunk`) happens while one
// thread owns it; afterwards every operation only reads and may run on any
// thread, but the server still serialises use through its slot's lock. The
// vocabulary is immutable and shared by reference counting.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chunker.hpp"

namespace qvz::manager {

using chunker::CodeChunk;

struct KeywordVocabulary {
    std::vector<std::string> terms;  // lower case; ten terms appear twice
    uint64_t dimension = 0;
};

// A new vocabulary with the 429 terms in their fixed order.
std::shared_ptr<const KeywordVocabulary> new_keyword_vocabulary();

struct KeywordVector {
    std::vector<uint16_t> indexes;  // ascending positions of the non-zero values
    std::vector<float> weights;     // the values at those positions
    float norm_squared = 0.0f;      // sum of the squares, in index order
    uint64_t dimension = 0;

    // All `dimension` values, zeros included.
    std::vector<float> values() const;
};

KeywordVector keyword_vector(const KeywordVocabulary& vocabulary, const CodeChunk& chunk);

// `chunker::cosine_similarity` of the two dense vectors, computed from the
// sparse forms with the same sums in the same order.
float keyword_cosine(const KeywordVector& a, const KeywordVector& b);

struct CodeSearchHit {
    CodeChunk chunk;
    uint64_t rank = 0;  // from 1
    float score = 0.0f;
};

struct CodeSearchResult {
    std::string query;
    std::vector<CodeSearchHit> results;
    uint64_t returned = 0;
    uint64_t total_indexed = 0;
};

struct CodeIndexStats {
    std::map<std::string, uint64_t> type_counts;  // kind -> chunks
    uint64_t file_count = 0;
    uint64_t total_chunks = 0;
    float avg_lines = 0.0f;
};

// What the server asks of an installed index. No operation changes it.
class CodeSearchBackend {
public:
    virtual ~CodeSearchBackend() = default;
    virtual CodeSearchResult search(const std::string& query, uint64_t top_k) const = 0;
    virtual CodeSearchResult search_batch(const std::vector<std::string>& queries, uint64_t top_k) const = 0;
    virtual CodeIndexStats stats() const = 0;
    virtual CodeSearchResult recent(uint64_t n) const = 0;
};

// The chunk vectors are kept by term: for each vocabulary position, the
// chunks with a non-zero value there, in indexing order. A query then only
// visits the chunks that share a term with it, and each chunk's product is
// still summed in index order, so the scores are those of the dense cosine.
struct TermPosting {
    uint32_t chunk = 0;
    float weight = 0.0f;
};

class CodeSearchEngine final : public CodeSearchBackend {
public:
    explicit CodeSearchEngine(std::shared_ptr<const KeywordVocabulary> vocab);

    CodeSearchResult search(const std::string& query, uint64_t top_k) const override;
    CodeSearchResult search_batch(const std::vector<std::string>& queries, uint64_t top_k) const override;
    CodeIndexStats stats() const override;
    CodeSearchResult recent(uint64_t n) const override;

    // Appends a chunk with its vector (index build only).
    void add_chunk(CodeChunk chunk);
    void add_chunk(CodeChunk chunk, const KeywordVector& vector);
    void reserve(size_t chunk_count);

    std::vector<CodeChunk> chunks;        // indexing order
    std::vector<float> chunk_norms;       // each chunk vector's sum of squares
    std::vector<uint64_t> chunk_dimensions;  // each chunk vector's dimension
    std::vector<std::vector<TermPosting>> postings;  // by vocabulary position
    std::shared_ptr<const KeywordVocabulary> vocabulary;
    float min_score = 0.01f;
    uint64_t file_count = 0;

    // Running totals of `add_chunk` for the statistics, which every search
    // reply carries: valid while they cover every chunk.
    std::map<std::string, uint64_t> added_kinds;
    uint64_t added_lines = 0;
    uint64_t added_chunks = 0;
};

// An empty engine with a fresh vocabulary.
std::unique_ptr<CodeSearchEngine> new_code_search_engine();

CodeSearchResult search_chunks(const CodeSearchEngine& engine, const std::string& query, uint64_t top_k);
CodeSearchResult search_batch(const CodeSearchEngine& engine, const std::vector<std::string>& queries, uint64_t top_k);
CodeIndexStats index_stats(const CodeSearchEngine& engine);
CodeSearchResult recent_chunks(const CodeSearchEngine& engine, uint64_t n);

}  // namespace qvz::manager
