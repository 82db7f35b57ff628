#pragma once
// Clients of the optional Velquin companion service: the navigation hint of
// recall and exploration (`/deduce`), the symbolic layer appended to the
// recall answer (`/cycle`, `/build_edges`), and the notice of explored
// memories (`/reflect`). Every feature is off or silent without the
// service: a failing call writes no line and changes nothing but the text
// it would have added.
//
// Every companion URL passes the outbound URL check (loopback allowed) and
// is sent to the vetted addresses only. Texts taken from replies into an
// answer lose their control characters and are cut to 200 characters.
//
// Threading: the calls block for at most their time limits; call them on a
// blocking thread. `push_memories_to_service` returns at once and sends
// from a detached thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "recall/recall_entry.hpp"

namespace qvz::velquin_client {

using memory_store::NavigationHint;

// `VELQUIN_SERVICE_URL`, else "http://127.0.0.1:3222"; trailing "/" removed.
std::string service_base_url();
// `VELQUIN_ASSOC_URL`, else "http://127.0.0.1:3223"; trailing "/" removed.
std::string velquin_assoc_base_url();

// Up to four `palaces` that name a trigram, in order; probes only when the
// first N `probes` entries (N palaces taken) are all arrays; nullopt
// without a palace.
std::optional<NavigationHint> parse_navigation_hint(const json::Value& v);

// POST {base}/deduce {query, session_id}, 2 s; nullopt on any failure.
std::optional<NavigationHint> fetch_navigation_hint(std::string_view query, std::string_view session_id);

// (memory id, content) of the first recalled memories.
using Seeds = std::vector<std::pair<std::string, std::string>>;

// The symbolic layer: `/cycle` (QVZ_VELQUIN_CYCLE) and `/build_edges`
// (QVZ_VELQUIN_BUILD_EDGES, with seeds) side by side within 6 s; their
// sections, or the budget notes, appended to `out`.
void symbolic_layer_association_cycle(std::string_view query, const Seeds& seeds, std::string& out);
// Whether the symbolic layer calls out at all (either switch on); when not,
// `symbolic_layer_association_cycle` returns at once.
bool association_cycle_switched_on();

// The texts of the symbolic layer.
void symbolic_candidates_section(std::string& out, const json::Value& reply);
void symbolic_edges_section(std::string& out, const json::Value& reply);
void symbolic_budget_skipped_note(std::string& out);
void symbolic_budget_partial_note(std::string& out, bool candidates_unfinished, bool edges_unfinished);
// "CAUSE" → "因果" and the four others; any other code unchanged.
std::string relation_label(std::string_view code);
// The integer at `stats`.`key`, 0 when missing or not a non-negative integer.
uint64_t symbolic_stat_count(const json::Value& reply, std::string_view key);

// The user's current state as `/state/snapshot` reports it. Only the trigram
// distribution, its mass, `warmup`, `dominant_gua` and the anchor text are
// read by this system; the other members are kept as the service sent them.
struct StateSnapshot {
    int64_t timestamp = 0;
    std::optional<std::string> dominant_gua;
    std::optional<std::string> dominant_bagua;
    std::vector<float> gua_distribution;
    float gua_mass = 0.0f;
    float drift_magnitude = 0.0f;
    int64_t explore_beats = 0;
    float state_age_days = 0.0f;
    bool warmup = false;
    std::optional<std::string> state_anchor_text;
};

// The strict reader of a `/state/snapshot` reply (object or array form of
// both records, duplicates refused, unknown members skipped); nullopt for a
// reply that does not parse or whose `snapshot` is null or missing.
std::optional<StateSnapshot> snapshot_from_json(std::string_view body);
// GET {base}/state/snapshot, 2 s; nullopt on any failure.
std::optional<StateSnapshot> fetch_state_snapshot();

// Posts the first ten texts to {base}/reflect under `session_id` from a
// detached thread; nothing for an empty list.
void push_memories_to_service(std::vector<std::string> memories, std::string session_id);

}  // namespace qvz::velquin_client
