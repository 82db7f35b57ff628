#pragma once
// The in-memory record of the syntheses made by Lo Shu composition: which
// synthesis happened when, from which sources and with what confidence, and
// how well each synthesised memory serves recall afterwards (its recall hits
// and their running mean relevance). A synthesis that keeps being recalled
// with low relevance, or that self-regulation flags, is marked low quality.
// The health report shows `summary`.
//
// Nothing is written to disk: the journal starts empty with every server.
// At most `kCapacity` events are kept; older ones age out while the two
// totals keep counting.
//
// Threading: plain data. The store keeps one behind a mutex of its own; the
// free functions expect the caller to hold it.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qvz::synthesis_journal {

inline constexpr size_t kCapacity = 1000;
inline constexpr size_t kRecentEvents = 10;

struct SynthesisJournalRequest {
    std::string synthesis_id;
    std::string trigger_source;
    std::string bagua_category;
    std::vector<std::string> source_ids;
    uint64_t member_count = 0;
    float confidence = 0.0f;
    uint8_t bagua_index = 0;
};

// Field order is the order of the health report's keys.
struct SynthesisEvent {
    std::string synthesis_id;
    std::string trigger_source;
    std::string bagua_category;
    uint8_t bagua_index = 0;
    std::vector<std::string> source_ids;
    float confidence = 0.0f;
    uint64_t member_count = 0;
    uint64_t timestamp_ms = 0;
    uint64_t hit_count = 0;
    float avg_relevance = 0.0f;
    bool low_quality = false;
    bool operator==(const SynthesisEvent&) const = default;
};

struct SynthesisJournal {
    std::deque<SynthesisEvent> events;  // oldest first
    uint64_t total_synthesis = 0;
    uint64_t low_quality_count = 0;
};

struct SynthesisJournalSummary {
    uint64_t total_synthesis = 0;
    uint64_t low_quality_count = 0;
    float synthesis_rate_per_minute = 0.0f;
    std::vector<SynthesisEvent> recent_events;  // newest first
    float success_rate = 1.0f;
};

// Appends one event stamped `now_ms` (dropping the oldest at capacity).
void record_synthesis(SynthesisJournal& journal, SynthesisJournalRequest request, uint64_t now_ms);
// The same stamped with the current time.
void record_synthesis(SynthesisJournal& journal, SynthesisJournalRequest request);
// One recall of a synthesised memory with `relevance`. From the third recall
// on, a running mean under 0.3 marks the event low quality (once). An id
// that is not (or no longer) in the journal changes nothing.
void record_hit(SynthesisJournal& journal, const std::string& synthesis_id, float relevance);
// Marks the event low quality unless it already is or is not kept.
void mark_low_quality(SynthesisJournal& journal, const std::string& synthesis_id);
SynthesisJournalSummary summary(const SynthesisJournal& journal);

json::Value event_to_json(const SynthesisEvent& e);
json::Value summary_to_json(const SynthesisJournalSummary& s);

}  // namespace qvz::synthesis_journal
