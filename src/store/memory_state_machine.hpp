#pragma once
// The store's short-term working memory: which memories are active and how
// strongly, and the recent trail of associations recall moved along. Every
// activation decays the earlier ones and keeps only the strongest, so the
// state always describes the last few dozen interactions. Persisted as
// `memory_state.json` in the data directory.
//
// Threading: the records and the machine are plain values with no locking of
// their own; the store keeps its machine behind a reader-writer lock
// (activations take the write side; saving copies the state under the read
// side). `load_state` and `save_state` may run on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/persistence/json.hpp"

namespace qvz::memory_state_machine {

inline constexpr size_t kMaxActive = 32;
inline constexpr size_t kMaxTrail = 16;
inline constexpr float kActivationDecay = 0.85f;
inline constexpr uint32_t kStateVersion = 1;
inline constexpr std::string_view kStateFileName = "memory_state.json";

struct ActiveMemory {
    std::string memory_id;
    float activation = 0.0f;  // in [0, 1]
    uint32_t hits = 0;        // activations since the id entered the list
    uint32_t last_step = 0;   // machine step of its latest activation
    bool operator==(const ActiveMemory&) const = default;
};

struct AssociationStep {
    std::optional<std::string> from_id;  // absent for the first hit of a recall
    std::string to_id;
    float score = 0.0f;  // in [0, 1]
    uint8_t depth = 1;
    // The user key of the caller whose recall made the step. Global memories
    // are read by every tenant, and what one of them read is not another's
    // to see; absent for callers without a user and in files written before
    // readers were kept, whose steps belong to no user.
    std::optional<std::string> user_id;
    bool operator==(const AssociationStep&) const = default;
};

// The persisted record.
struct MemoryState {
    std::vector<ActiveMemory> active;     // strongest first, at most kMaxActive
    std::vector<AssociationStep> trail;   // oldest first, at most kMaxTrail
    uint8_t stable_steps = 0;
    uint32_t version = kStateVersion;
    bool operator==(const MemoryState&) const = default;
};

// What the store keeps: the state and the number of activations so far
// (`step` is not persisted; it is rebuilt from the entries' `last_step`).
struct MemoryStateMachine {
    MemoryState state;
    uint32_t step = 0;
    bool operator==(const MemoryStateMachine&) const = default;
};

// Activates `memory_id` with `strength` (clamped to [0, 1]; a non-finite
// strength counts as 0): decays every entry, adds or reinforces the id,
// re-sorts strongest first (stable) and keeps the strongest kMaxActive.
// Counters saturate instead of wrapping.
void record_activation(MemoryStateMachine& machine, std::string_view memory_id, float strength);

// Deep copy, taken under the read side of the state lock by the writers.
MemoryState clone_memory_state(const MemoryState& state);

// A machine continuing from a loaded state: `step` at the largest
// `last_step`, the trail cut to its last kMaxTrail steps.
MemoryStateMachine machine_from_state(MemoryState state);

// The pretty JSON of the file. A non-finite activation or score is written
// as 0 so that the file never holds null and stays readable.
std::string memory_state_to_json(const MemoryState& state);
// Strict reader of the file's JSON (required keys, no repeated keys).
json::Result<MemoryState> memory_state_from_json(const json::Value& v);
json::Result<MemoryState> memory_state_from_json_text(std::string_view text);

std::filesystem::path state_path(const std::filesystem::path& data_dir);

// Reads `memory_state.json` of `data_dir` into a machine. A missing, blank,
// unreadable or malformed file gives the empty machine, silently: the next
// save overwrites it.
MemoryStateMachine load_state(const std::filesystem::path& data_dir);

// Writes `state` to `memory_state.json` of the store's data directory,
// creating the directory when missing.
persistence_json::StoreResult<void> save_state(const persistence_json::JsonPersistence& persistence,
                                               const MemoryState& state);

}  // namespace qvz::memory_state_machine
