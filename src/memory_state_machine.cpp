/*
 * Keeps a bounded list of activated memory ids, strongest first, together with a trail of
 * association steps, and stores both as JSON. record_activation changes the machine in memory
 * only; nothing reaches the disk until save_state is called. The step counter is not part of the
 * JSON, so loading rebuilds it from the entries. Loading runs from file text through the JSON
 * parser and the record readers to machine_from_state, and a failure on that path yields a fresh
 * machine instead of an error.
 */
#include "memory_state_machine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace qvz::memory_state_machine {
namespace fs = std::filesystem;

namespace {

// Ceiling for the step counter and for each entry's hits; both stop here instead of wrapping to 0.
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// A null in the file would make the whole file unreadable at the next
// opening and silently reset the state, so a value that cannot be written
// as a number is written as "no activation".
float finite_or_zero(float f) { return std::isfinite(f) ? f : 0.0f; }

// Returns N, one past the last index, for an unknown key. The readers test for that value and skip
// the member, so extra keys in an object do not stop it from loading.
template <size_t N>
size_t field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
    for (size_t i = 0; i < N; ++i)
        if (fields[i] == key) return i;
    return N;
}

// Moves a successful value into out, or hands back the error and leaves out untouched. This lets
// switch cases reading different types share one error check.
template <class T>
std::optional<json::Error> assign(json::Result<T> r, T& out) {
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
}

// Reports only the first absent field, in table order, placed at the end position the caller
// passes in.
template <size_t N>
std::optional<json::Error> first_missing(const std::array<std::string_view, N>& fields, const json::SeenFields& seen,
                                         json::Position end) {
    for (size_t i = 0; i < N; ++i)
        if (!seen.seen(i)) return json::missing_field(fields[i], end);
    return std::nullopt;
}

json::Result<ActiveMemory> active_from_json(const json::Value& v) {
    // The order of these names sets the case numbers in the switch below, so the two must be
    // changed together.
    static constexpr std::array<std::string_view, 4> kFields = {"memory_id", "activation", "hits", "last_step"};
    auto rr = json::RecordReader::open(v, "struct ActiveMemory");
    if (!rr) return std::unexpected(rr.error());
    json::SeenFields seen;
    ActiveMemory out;
    for (const json::Member& m : rr->members()) {
        const size_t i = field_index(kFields, m.key);
        if (i == kFields.size()) continue;
        // Marked before the value is read, so an error about the key itself wins over one about
        // its value.
        if (auto e = seen.mark(i, kFields[i], m.key_pos)) return std::unexpected(*e);
        std::optional<json::Error> err;
        switch (i) {
            case 0: err = assign(json::read_string(m.value), out.memory_id); break;
            case 1: err = assign(json::read_f32(m.value), out.activation); break;
            case 2: err = assign(json::read_u32(m.value), out.hits); break;
            case 3: err = assign(json::read_u32(m.value), out.last_step); break;
        }
        if (err) return std::unexpected(*err);
    }
    if (auto e = first_missing(kFields, seen, rr->end_pos())) return std::unexpected(*e);
    return out;
}

// Null is a success holding an empty optional, not an error; a value that is neither null nor a
// string still fails.
json::Result<std::optional<std::string>> optional_string(const json::Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = json::read_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

json::Result<AssociationStep> step_from_json(const json::Value& v) {
    // `from_id` is optional: missing and null both mean "no source".
    static constexpr std::array<std::string_view, 4> kFields = {"from_id", "to_id", "score", "depth"};
    auto rr = json::RecordReader::open(v, "struct AssociationStep");
    if (!rr) return std::unexpected(rr.error());
    json::SeenFields seen;
    AssociationStep out;
    for (const json::Member& m : rr->members()) {
        const size_t i = field_index(kFields, m.key);
        if (i == kFields.size()) continue;
        if (auto e = seen.mark(i, kFields[i], m.key_pos)) return std::unexpected(*e);
        std::optional<json::Error> err;
        switch (i) {
            case 0: err = assign(optional_string(m.value), out.from_id); break;
            case 1: err = assign(json::read_string(m.value), out.to_id); break;
            case 2: err = assign(json::read_f32(m.value), out.score); break;
            case 3: err = assign(json::read_u8(m.value), out.depth); break;
        }
        if (err) return std::unexpected(*err);
    }
    // Starts at 1 to pass over from_id at index 0, which is why first_missing, which checks the
    // full table, is not used here.
    for (size_t i = 1; i < kFields.size(); ++i)
        if (!seen.seen(i)) return std::unexpected(json::missing_field(kFields[i], rr->end_pos()));
    return out;
}

// One bad element fails the whole list; the elements read before it are discarded.
template <class T>
json::Result<std::vector<T>> list_from_json(const json::Value& v, json::Result<T> (*read)(const json::Value&)) {
    const json::Array* arr = v.if_array();
    if (!arr) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(arr->size());
    for (const json::Value& e : *arr) {
        auto r = read(e);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// POSIX reads: a stream reading a folder throws from inside libstdc++, and
// anything but a regular file is simply "no state".
std::optional<std::string> read_file(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO of that name must not hang the store's opening.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    // Checks the open descriptor, not the path, so the file that was tested is the file that gets
    // read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Set before the first read, so an empty regular file gives an empty string, while nullopt
        // means it could not be read.
        text.emplace();
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal may interrupt the read, which is then simply repeated. Any other error
            // drops the text gathered so far, so a cut-off beginning is never parsed as the state.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                text.reset();
                break;
            }
            if (n == 0) break;
            text->append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

// Decays all entries first and adds the new strength afterwards, so the fresh activation counts in
// full. Each call advances the step and decays the list, even when the strength ends up as 0.
void record_activation(MemoryStateMachine& machine, std::string_view memory_id, float strength) {
    // Saturating: a wrapped step would make the newest activation look like
    // the oldest after the next restart.
    if (machine.step < kU32Max) ++machine.step;
    auto& active = machine.state.active;
    for (ActiveMemory& e : active) e.activation *= kActivationDecay;

    // Non-finite input is caught before clamp, which would let a NaN through, and a NaN activation
    // would break the ordering the sort relies on. Infinity also becomes 0, not 1; 1.7 becomes 1
    // and -0.2 becomes 0.
    const float a = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.0f;
    auto it = std::find_if(active.begin(), active.end(),
                           [&](const ActiveMemory& e) { return e.memory_id == memory_id; });
    if (it != active.end()) {
        // Repeated activations add up but stop at 1: a decayed 0.6 plus 0.7 is stored as 1.0, not
        // 1.3.
        it->activation = std::min(1.0f, it->activation + a);
        if (it->hits < kU32Max) ++it->hits;
        it->last_step = machine.step;
    } else {
        active.push_back(ActiveMemory{std::string(memory_id), a, 1, machine.step});
    }

    // Stable: among equal strengths the older entry stays ahead, so a new id
    // is the first to go when the list is full.
    if (active.size() >= 2)
        std::stable_sort(active.begin(), active.end(),
                         [](const ActiveMemory& l, const ActiveMemory& r) { return l.activation > r.activation; });
    // The sort has put the weakest entries last, so this cuts those. A loaded list longer than the
    // limit is not trimmed on loading and shrinks here, at the next activation.
    if (active.size() > kMaxActive) active.resize(kMaxActive);
}

// Copies member by member, so a field added to MemoryState must be added here too or the clone
// will lack it.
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
    // Resumes from the highest last_step: entries with 4, 9 and 7 give 9, and the next activation
    // is numbered 10. With no entries the machine keeps its initial step.
    for (const ActiveMemory& e : state.active) machine.step = std::max(machine.step, e.last_step);
    // Drops steps from the front and keeps the last kMaxTrail. The size test is needed because
    // with a shorter trail the end of the erased range would lie before begin().
    if (state.trail.size() > kMaxTrail)
        state.trail.erase(state.trail.begin(), state.trail.end() - static_cast<std::ptrdiff_t>(kMaxTrail));
    machine.state = std::move(state);
    return machine;
}

// The key names must match the kFields tables of the readers, which reject an object lacking a
// required key; a renamed key would make saved files load as a fresh machine.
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
        // A missing source is written as an explicit null, which optional_string turns back into
        // an empty optional.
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

// Fills a local state and returns it only when all four fields were read, so callers never see a
// half-filled one.
json::Result<MemoryState> memory_state_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 4> kFields = {"active", "trail", "stable_steps", "version"};
    auto rr = json::RecordReader::open(v, "struct MemoryState");
    if (!rr) return std::unexpected(rr.error());
    json::SeenFields seen;
    MemoryState out;
    for (const json::Member& m : rr->members()) {
        const size_t i = field_index(kFields, m.key);
        if (i == kFields.size()) continue;
        if (auto e = seen.mark(i, kFields[i], m.key_pos)) return std::unexpected(*e);
        std::optional<json::Error> err;
        switch (i) {
            case 0: err = assign(list_from_json<ActiveMemory>(m.value, &active_from_json), out.active); break;
            case 1: err = assign(list_from_json<AssociationStep>(m.value, &step_from_json), out.trail); break;
            case 2: err = assign(json::read_u8(m.value), out.stable_steps); break;
            case 3: err = assign(json::read_u32(m.value), out.version); break;
        }
        if (err) return std::unexpected(*err);
    }
    if (auto e = first_missing(kFields, seen, rr->end_pos())) return std::unexpected(*e);
    return out;
}

json::Result<MemoryState> memory_state_from_json_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return memory_state_from_json(*v);
}

// Shared by load_state and save_state so that both use the same file.
fs::path state_path(const fs::path& data_dir) { return data_dir / kStateFileName; }

MemoryStateMachine load_state(const fs::path& data_dir) {
    auto text = read_file(state_path(data_dir));
    // An absent, unreadable or blank file means a fresh start and is not passed to the parser,
    // which would only report an error.
    if (!text || text::is_blank(*text)) return MemoryStateMachine{};
    auto state = memory_state_from_json_text(*text);
    // The parse error is dropped here, so a caller cannot tell a malformed file from a missing
    // one.
    if (!state) return MemoryStateMachine{};
    return machine_from_state(std::move(*state));
}

persistence_json::StoreResult<void> save_state(const persistence_json::JsonPersistence& persistence,
                                               const MemoryState& state) {
    // The folder is ensured before the write, and a failure is returned at once with no write
    // attempted.
    if (auto r = persistence_json::ensure_data_dir(persistence); !r) return r;
    // The full text is built in memory first, so the write receives one finished document.
    const std::string bytes = memory_state_to_json(state);
    return persistence_json::write_file_atomic_locked(state_path(persistence.data_dir), bytes);
}

}  // namespace qvz::memory_state_machine
