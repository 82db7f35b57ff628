#pragma once
// The semantic recall path: memories ranked by the cosine similarity of
// their stored sentence embeddings (the process's semantic index) to the
// embedded query; and the one way recall code embeds a text with the loaded
// sentence model.
//
// The path never embeds memories itself (the index's worker fills gaps in
// the background) and degrades to an empty list whenever semantic search
// cannot be done: no index, an empty or disabled one, no model, a dimension
// that does not match. It fails only when the memory cache cannot be
// loaded.
//
// Threading: runs on the caller's thread inside its hold of the server's
// store lock. Holds the cache snapshot by shared reference; takes the
// index's read lock briefly for each readiness check and once from the
// dimension check through the cut, never together with another lock. The
// only side effect is the encoder's last-use stamp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/luoshu_encoder_ml.hpp"
#include "store/memory_store.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"
#include "recall/semantic_index.hpp"

namespace qvz::state_matcher {

// Put directly in front of every query before it is embedded (memory texts
// are embedded without it), as the sentence model was trained to retrieve.
inline constexpr std::string_view kQueryInstruction = "为这个句子生成表示以用于检索相关文章：";

// The instruction followed by the query, no separator.
std::string query_text_for_embedding(std::string_view query);

// The text's embedding from the encoder's sentence model (reloaded after an
// idle release when needed); absent in the statistical mode or on any
// embedding error, without a message. Stamps the model's last use.
std::optional<std::vector<float>> try_embed_text(luoshu_encoder_ml::LuoshuEncoderMl& encoder, std::string_view text);

// The semantic path over `index` (null: no index installed): candidates are
// the memories `filter` accepts (its `limit` is not read), hits those with a
// stored vector, best first (equal scores in cache order), at most
// `path_limit`. `total` is the number of candidates (0 when the path stopped
// before filtering).
memory_store::RecallOutcome semantic_path_candidates(memory_store::MemoryStore& store,
                                                     const semantic_index::SemanticIndex* index,
                                                     std::string_view query, const memory_store::RecallFilter& filter,
                                                     size_t path_limit);
// The same over the process-wide index.
memory_store::RecallOutcome semantic_path_candidates(memory_store::MemoryStore& store, std::string_view query,
                                                     const memory_store::RecallFilter& filter, size_t path_limit);

// The path as `RecallBackends::semantic_path` takes it: the process-wide
// index as it is at each call.
decltype(memory_store::RecallBackends::semantic_path) semantic_path_backend();

// The process-wide index as de-duplication reads it, looked up at every
// call (the index is installed after the recall services are built).
const memory_store::StoredVectors* process_stored_vectors();

}  // namespace qvz::state_matcher
