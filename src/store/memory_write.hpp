#pragma once
// The remember write path: stores one new memory, or merges it into a
// near-duplicate the store already holds, in three phases so that the slow
// work runs without exclusive access:
//   1. `prepare_remember` under the read side of the server's store lock:
//      the QVZ_DISABLE_MEMORY gate, candidate selection, token sets;
//   2. `encode_and_remember` with no store lock: encoding and the
//      near-duplicate look-up;
//   3. `remember` under the write side: when the cache generation moved
//      since phase 1 the look-up is repeated, then merge or insert, save and
//      update every derived structure.
//
// Merging is limited to memories of the same owner (`user_id`), the same
// privacy level and, for session-level memories, the same session: the
// look-up may see other callers' global memories, and folding a new memory
// into another owner's record would hand it to that owner. After a merge no
// relation edge is written: source and target would be the same memory.
//
// Threading: as the phases say; inside phase 3 the store's locks are taken
// one at a time. Results of one phase are consumed by the next.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_store.hpp"

namespace qvz::memory_store {

// Result of phase 1. A final request (disabled mode) carries only the
// memory, which the next phases return as it is.
struct RememberRequest {
    bool final = false;
    Memory memory;
    RememberPreparation preparation;  // snapshot, candidates, token sets, threshold, scope, project, generation
    std::string type_name;
    std::vector<std::string> tags;
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    Clock::time_point started;
    uint8_t importance = 0;
};

// Result of phase 2; final as its request was.
struct PreparedRemember {
    bool final = false;
    Memory memory;
    std::optional<Memory> duplicate;
    std::string encoded_text;
    memory_types::LuoshuVector encoding{};
    std::string type_name;
    std::vector<std::string> tags;
    std::optional<CallerScope> scope;
    std::optional<std::string> new_project;
    Clock::time_point started;
    uint64_t generation = 0;
    float threshold = 0.5f;
    uint8_t importance = 0;
};

using RememberPhase1 = std::unique_ptr<RememberRequest>;
using RememberPhase2 = std::unique_ptr<PreparedRemember>;

// Phase 1. `threshold` is clamped to [0, 1].
StoreResult<RememberPhase1> prepare_remember(MemoryStore& store, Memory memory, float threshold,
                                             std::optional<CallerScope> scope);
// Phase 1 with the store's threshold and the memory's own scope.
StoreResult<RememberPhase1> remember_memory_checked(MemoryStore& store, Memory memory);
// Phase 2; an error of phase 1 passes through.
StoreResult<RememberPhase2> encode_and_remember(StoreResult<RememberPhase1> phase1);
// Phase 2 with a vector the caller encoded already (one batch for many
// memories); a final request passes through as in `encode_and_remember`.
StoreResult<RememberPhase2> remember_with_encoding(StoreResult<RememberPhase1> phase1,
                                                   const memory_types::LuoshuVector& encoding);
// Phase 3; an error of phase 2 passes through. Returns the stored memory
// (new or merged) or the disabled-mode memory.
StoreResult<Memory> remember(MemoryStore& store, StoreResult<RememberPhase2> phase2);

// Phase 3 in two steps, for callers that release the store lock before the
// flushes so that concurrent writers share them: `remember_unflushed` under
// the write side of the store lock, then `finish_remember` without it. The
// memory is stored (durable) only when `finish_remember` succeeds; until
// then readers may already see it.
struct UnflushedRemember {
    Memory memory;
    std::optional<uint64_t> journal_ticket;
};
StoreResult<UnflushedRemember> remember_unflushed(MemoryStore& store, StoreResult<RememberPhase2> phase2);
StoreResult<Memory> finish_remember(MemoryStore& store, UnflushedRemember unflushed);

// Whether a new memory may be folded into `existing`.
bool merge_allowed(const Memory& existing, const Memory& incoming);
// The duplicate changed to hold what the new memory adds.
Memory merge_into_duplicate(const Memory& duplicate, const Memory& incoming);

// Vectors of `texts` in order, encoded in batches of 16 (a batch that
// returns the wrong number of vectors is encoded text by text).
std::vector<memory_types::LuoshuVector> encode_texts_in_chunks(luoshu_encoder_ml::LuoshuEncoderMl& encoder,
                                                               std::span<const std::string> texts);

}  // namespace qvz::memory_store
