#pragma once
// The remember write path: stores one new memory, or merges it into a
// near-duplicate the store already holds, in three phases so that the slow
// work runs without exclusive access:
//   1. `prepare_remember` under the read side of the server's store lock:
//      the QVZ_DISABLE_MEMORY gate, candidate selection, their lowered texts;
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
#include <expected>
#include <functional>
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
    RememberPreparation preparation;  // snapshot, candidates, lowered texts, threshold, scope, project, generation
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

// Runs `body` under the write side of `lock`, in one hold with the other
// writes of the store that wait for it meanwhile: the first of them to come
// takes the write side (waited for and held under `site`) and runs, in the
// order they came, every body queued by the time it has it. Returns once
// `body` has run; what it threw is thrown here (and the lock is marked as a
// failed holder's). `body` must not take the store lock itself, and the
// caller must hold neither side of it: the group waits for the write side.
struct WriteGroupTimes {
    Clock::duration wait{}, hold{};  // waiting for the group's hold, and the hold (the thread that took it)
};
void run_in_write_group(MemoryStore& store, sync::RwLock& lock, sync::LockOp site, const std::function<void()>& body,
                        WriteGroupTimes* times = nullptr);

// The whole remember of one memory against the server's store lock, each
// phase holding only the side it needs: phase 1 under the read side,
// phase 2 with no lock, phase 3 under the write side (waited for, and held,
// under `write_site`), the flushes after the write side is released, so
// that concurrent remembers share them and readers are kept out only for
// the insert. `times`, when given, receives the milliseconds spent in
// phases 1-2, waiting for the write side, holding it, and flushing; of
// phases 1-2, `read_ms` went to waiting for and holding the read side and
// `read_hold_ms` to holding it.
struct RememberTimes {
    double prepare_ms = 0, lock_wait_ms = 0, hold_ms = 0, flush_ms = 0, read_ms = 0, read_hold_ms = 0;
};
StoreResult<Memory> remember_in_phases(MemoryStore& store, sync::RwLock& lock, Memory memory, sync::LockOp write_site,
                                       RememberTimes* times = nullptr);

// Whether a new memory may be folded into `existing`.
bool merge_allowed(const Memory& existing, const Memory& incoming);
// The duplicate changed to hold what the new memory adds.
Memory merge_into_duplicate(const Memory& duplicate, const Memory& incoming);

// Sets the vector, trigram and depth of `m` from the encoding of its text.
void apply_request_encoding(Memory& m, const memory_types::LuoshuVector& v);

// Vectors of `texts` in order, encoded in batches of 16 (a batch that
// returns the wrong number of vectors is encoded text by text).
std::vector<memory_types::LuoshuVector> encode_texts_in_chunks(luoshu_encoder_ml::LuoshuEncoderMl& encoder,
                                                               std::span<const std::string> texts);

}  // namespace qvz::memory_store

// ---------------------------------------------------------------------------
// The writer of the memories a caller hands over in one request (the
// consolidation endpoint): short forget instructions among them are applied
// instead of stored, everything else is encoded with no store lock held and
// written in one hold of the write side.
//
// Threading: `write_request_memories` is a blocking task; it takes the
// server's store lock itself (read side to copy the encoder handle, write
// side to write), never both at once.
namespace qvz::memory_write {

using memory_store::MemoryStore;
using memory_types::Memory;

// One request item, with the defaults of the request record.
struct RequestMemory {
    std::string content;
    std::string memory_type = "fact";
    uint8_t importance = 5;
    std::optional<std::string> project;
    std::vector<std::string> tags;
    std::string privacy_level = "user";
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<std::string> event_id;
    std::vector<memory_types::EventEntity> entities;
    std::optional<int64_t> source_timestamp_ms;
};

// A recognised forget instruction.
struct ForgetIntent {
    std::string target;
    std::optional<std::string> user_id;
    std::optional<std::string> project;
    std::optional<std::string> session_id;
};

// Longest trimmed text (in characters) that may be read as an instruction.
inline constexpr size_t kMaxInstructionChars = 60;
inline constexpr std::chrono::seconds kEncodeBudget{100};

// Whether a candidate target cut from `text` after a forget phrase makes an
// instruction: at least two characters, not starting with "了" or "过", and
// a target of a Chinese phrase that holds "了" counts only when `text` (the
// filler-stripped item) names what is meant ("请", "记忆", "那个" ...).
std::optional<std::string> forget_intent_target(std::string_view candidate, bool chinese_phrase,
                                                std::string_view text);

// The instruction an item's content reads as, or nullopt when it is to be
// stored as a memory.
std::optional<ForgetIntent> parse_forget_intent(const RequestMemory& item);

// The memory an item becomes (type and privacy parsed without regard to
// case with `fact` / `user` as fallbacks, importance clamped to 1..10, the
// user id turned into the user key, `source_timestamp_ms` as `created_at`
// when representable).
Memory build_request_memory(const RequestMemory& item, bool auth_mode);

// Writes `memories` with their `encodings` under the write side the caller
// holds: one journal flush for the batch, caches and indexes updated, the
// semantic index fed and the store's new-memories flag set. The stored ids,
// in order.
memory_store::StoreResult<std::vector<std::string>> write_encoded_memories(
    MemoryStore& store, std::vector<Memory> memories, const std::vector<memory_types::LuoshuVector>& encodings);

struct WriteOutcome {
    size_t stored = 0;
    size_t suppressed = 0;
};

struct WriteOptions {
    bool timing = false;     // the QVZ_TIMING lines
    bool auth_mode = false;  // token mode, for user keys
    std::chrono::steady_clock::duration budget = kEncodeBudget;
    // The caller the audit events of the request name, when one.
    std::optional<memory_store::CallerScope> actor;
};

// The request writer; the error is "encode_budget_exceeded" or the text of
// the batch write's error.
std::expected<WriteOutcome, std::string> write_request_memories(MemoryStore& store, sync::RwLock& store_lock,
                                                                std::vector<RequestMemory> items,
                                                                const WriteOptions& options);

}  // namespace qvz::memory_write
