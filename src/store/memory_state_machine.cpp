#include "store/memory_state_machine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "base/text.hpp"

namespace qvz::memory_state_machine {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// A null in the file would make the whole file unreadable at the next
// opening and silently reset the state, so a value that cannot be written
// as a number is written as "no activation".
float finite_or_zero(float f) { return std::isfinite(f) ? f : 0.0f; }

json::Result<ActiveMemory> active_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 4> kFields = {"memory_id", "activation", "hits", "last_step"};
    ActiveMemory out;
    auto err = json::read_fields(v, "struct ActiveMemory", kFields, 0b1111,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_string(val), out.memory_id);
                                         case 1: return json::assign(json::read_f32(val), out.activation);
                                         case 2: return json::assign(json::read_u32(val), out.hits);
                                         default: return json::assign(json::read_u32(val), out.last_step);
                                     }
                                 });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

json::Result<AssociationStep> step_from_json(const json::Value& v) {
    // `from_id` and `user_id` are optional: missing and null both mean
    // "none".
    static constexpr std::array<std::string_view, 5> kFields = {"from_id", "to_id", "score", "depth", "user_id"};
    AssociationStep out;
    auto err = json::read_fields(v, "struct AssociationStep", kFields, 0b01110,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_opt_string(val), out.from_id);
                                         case 1: return json::assign(json::read_string(val), out.to_id);
                                         case 2: return json::assign(json::read_f32(val), out.score);
                                         case 3: return json::assign(json::read_u8(val), out.depth);
                                         default: return json::assign(json::read_opt_string(val), out.user_id);
                                     }
                                 });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

}  // namespace

void record_activation(MemoryStateMachine& machine, std::string_view memory_id, float strength) {
    // Saturating: a wrapped step would make the newest activation look like
    // the oldest after the next restart.
    if (machine.step < kU32Max) ++machine.step;
    auto& active = machine.state.active;
    for (ActiveMemory& e : active) e.activation *= kActivationDecay;

    const float a = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.0f;
    auto it = std::find_if(active.begin(), active.end(),
                           [&](const ActiveMemory& e) { return e.memory_id == memory_id; });
    if (it != active.end()) {
        it->activation = std::min(1.0f, it->activation + a);
        if (it->hits < kU32Max) ++it->hits;
        it->last_step = machine.step;
    } else {
        active.push_back(ActiveMemory{std::string(memory_id), a, 1, machine.step});
    }

    // Stable: among equal strengths the older entry stays ahead, so a new id
    // is the first to go when the list is full. The list comes in sorted and
    // decays evenly, so a recall that strengthens an entry already near the
    // top mostly leaves it in order; a stable sort of a sorted list moves
    // nothing, so it is skipped then (it copies every id to a buffer of its
    // own, once per hit of every recall).
    const auto stronger = [](const ActiveMemory& l, const ActiveMemory& r) { return l.activation > r.activation; };
    if (active.size() >= 2 && !std::is_sorted(active.begin(), active.end(), stronger))
        std::stable_sort(active.begin(), active.end(), stronger);
    if (active.size() > kMaxActive) active.resize(kMaxActive);
}

MemoryState clone_memory_state(const MemoryState& state) {
    MemoryState out;
    out.active.reserve(state.active.size());
    for (const ActiveMemory& e : state.active) out.active.push_back(e);
    out.trail.reserve(state.trail.size());
    for (const AssociationStep& s : state.trail) out.trail.push_back(s);
    out.stable_steps = state.stable_steps;
    out.version = state.version;
    return out;
}

MemoryStateMachine machine_from_state(MemoryState state) {
    MemoryStateMachine machine;
    for (const ActiveMemory& e : state.active) machine.step = std::max(machine.step, e.last_step);
    if (state.trail.size() > kMaxTrail)
        state.trail.erase(state.trail.begin(), state.trail.end() - static_cast<std::ptrdiff_t>(kMaxTrail));
    machine.state = std::move(state);
    return machine;
}

std::string memory_state_to_json(const MemoryState& state) {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Layout::Pretty);
    w.begin_object();
    w.key("active");
    w.begin_array();
    for (const ActiveMemory& e : state.active) {
        w.begin_object();
        w.key("memory_id");
        w.string(e.memory_id);
        w.key("activation");
        w.f32(finite_or_zero(e.activation));
        w.key("hits");
        w.u64(e.hits);
        w.key("last_step");
        w.u64(e.last_step);
        w.end_object();
    }
    w.end_array();
    w.key("trail");
    w.begin_array();
    for (const AssociationStep& s : state.trail) {
        w.begin_object();
        w.key("from_id");
        if (s.from_id)
            w.string(*s.from_id);
        else
            w.null();
        w.key("to_id");
        w.string(s.to_id);
        w.key("score");
        w.f32(finite_or_zero(s.score));
        w.key("depth");
        w.u64(s.depth);
        // Only when known: a step of no user is written as before.
        if (s.user_id) {
            w.key("user_id");
            w.string(*s.user_id);
        }
        w.end_object();
    }
    w.end_array();
    w.key("stable_steps");
    w.u64(state.stable_steps);
    w.key("version");
    w.u64(state.version);
    w.end_object();
    return out;
}

json::Result<MemoryState> memory_state_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 4> kFields = {"active", "trail", "stable_steps", "version"};
    MemoryState out;
    auto err = json::read_fields(
        v, "struct MemoryState", kFields, 0b1111, [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
            switch (i) {
                case 0: return json::assign(json::read_list<ActiveMemory>(val, active_from_json), out.active);
                case 1: return json::assign(json::read_list<AssociationStep>(val, step_from_json), out.trail);
                case 2: return json::assign(json::read_u8(val), out.stable_steps);
                default: return json::assign(json::read_u32(val), out.version);
            }
        });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

json::Result<MemoryState> memory_state_from_json_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return memory_state_from_json(*v);
}

fs::path state_path(const fs::path& data_dir) { return data_dir / kStateFileName; }

MemoryStateMachine load_state(const fs::path& data_dir) {
    // Anything but a readable regular file is simply "no state"; a FIFO of
    // that name must not hang the store's opening.
    auto text = platform::read_file(state_path(data_dir), platform::FileKind::Regular);
    if (!text || text::is_blank(*text)) return MemoryStateMachine{};
    auto state = memory_state_from_json_text(*text);
    if (!state) return MemoryStateMachine{};
    return machine_from_state(std::move(*state));
}

persistence_json::StoreResult<void> save_state(const persistence_json::JsonPersistence& persistence,
                                               const MemoryState& state) {
    if (auto r = persistence_json::ensure_data_dir(persistence); !r) return r;
    const std::string bytes = memory_state_to_json(state);
    return persistence_json::write_file_atomic_locked(state_path(persistence.data_dir), bytes);
}

}  // namespace qvz::memory_state_machine
