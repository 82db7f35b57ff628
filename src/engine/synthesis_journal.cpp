/*
 * Keeps a bounded queue of synthesis events, oldest first, beside two lifetime totals. Recording
 * appends an event; later hits find it by id, update its running mean relevance and may flag it,
 * and a direct mark sets the same flag. Both flagging paths test the flag before counting, so an
 * event adds to the low-quality total at most once. The summary copies the totals and newest
 * events out of the journal, and the JSON functions work from such copies.
 */
#include "engine/synthesis_journal.hpp"

#include <chrono>

namespace qvz::synthesis_journal {

namespace {

constexpr float kLowRelevance = 0.3f;
// Hits before this one do not judge: a synthesis needs a few recalls first.
constexpr uint64_t kHitsBeforeJudging = 2;

uint64_t now_unix_ms() {
    // The system clock can be set before the epoch; a negative count becomes 0 instead of wrapping
    // to a huge unsigned value.
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Scans from the oldest event, so with duplicate ids the oldest one kept is found. The pointer
// refers into the deque and must not be held across a removal of that event.
SynthesisEvent* find_event(SynthesisJournal& journal, const std::string& id) {
    for (SynthesisEvent& e : journal.events)
        if (e.synthesis_id == id) return &e;
    return nullptr;
}

}  // namespace

// Room is made before the append, so the queue never exceeds its capacity. Dropping an event
// leaves both totals as they are.
void record_synthesis(SynthesisJournal& journal, SynthesisJournalRequest r, uint64_t now_ms) {
    while (journal.events.size() >= kCapacity) journal.events.pop_front();
    SynthesisEvent e;
    e.synthesis_id = std::move(r.synthesis_id);
    e.trigger_source = std::move(r.trigger_source);
    e.bagua_category = std::move(r.bagua_category);
    e.bagua_index = r.bagua_index;
    e.source_ids = std::move(r.source_ids);
    e.confidence = r.confidence;
    e.member_count = r.member_count;
    e.timestamp_ms = now_ms;
    journal.events.push_back(std::move(e));
    ++journal.total_synthesis;
}

void record_synthesis(SynthesisJournal& journal, SynthesisJournalRequest request) {
    record_synthesis(journal, std::move(request), now_unix_ms());
}

void record_hit(SynthesisJournal& journal, const std::string& synthesis_id, float relevance) {
    SynthesisEvent* e = find_event(journal, synthesis_id);
    if (!e) return;
    const uint64_t n = e->hit_count;
    // The old mean times its count restores the sum: mean 0.4 over 2 hits plus a hit of 0.1 gives
    // 0.9 / 3 = 0.3. On the first hit n is 0, so the mean is that relevance.
    e->avg_relevance = (e->avg_relevance * static_cast<float>(n) + relevance) / static_cast<float>(n + 1);
    e->hit_count = n + 1;
    // n excludes the current hit, so 2 means this is the third. The flag stays set even if the
    // mean recovers.
    if (n >= kHitsBeforeJudging && e->avg_relevance < kLowRelevance && !e->low_quality) {
        e->low_quality = true;
        ++journal.low_quality_count;
    }
}

void mark_low_quality(SynthesisJournal& journal, const std::string& synthesis_id) {
    SynthesisEvent* e = find_event(journal, synthesis_id);
    if (!e || e->low_quality) return;
    e->low_quality = true;
    ++journal.low_quality_count;
}

SynthesisJournalSummary summary(const SynthesisJournal& journal) {
    SynthesisJournalSummary s;
    s.total_synthesis = journal.total_synthesis;
    s.low_quality_count = journal.low_quality_count;
    if (journal.events.size() >= 2) {
        const uint64_t oldest = journal.events.front().timestamp_ms;
        const uint64_t newest = journal.events.back().timestamp_ms;
        // Comparing first keeps the unsigned subtraction from wrapping when the clock has stepped
        // back; the rate then stays 0. Three events spanning 90000 ms give 3 / 1.5 = 2 per minute.
        const double minutes = newest > oldest ? static_cast<double>(newest - oldest) / 60000.0 : 0.0;
        if (minutes > 0.0)
            s.synthesis_rate_per_minute = static_cast<float>(static_cast<double>(journal.events.size()) / minutes);
    }
    for (auto it = journal.events.rbegin(); it != journal.events.rend() && s.recent_events.size() < kRecentEvents;
         ++it)
        s.recent_events.push_back(*it);
    // Both counts include events already dropped: 1 flagged of 4 gives 0.75. An empty history
    // counts as full success and avoids dividing by zero.
    s.success_rate = journal.total_synthesis == 0
                         ? 1.0f
                         : 1.0f - static_cast<float>(journal.low_quality_count) /
                                      static_cast<float>(journal.total_synthesis);
    return s;
}

json::Value event_to_json(const SynthesisEvent& e) {
    json::Value v = json::Value::object();
    v.append("synthesis_id", e.synthesis_id);
    v.append("trigger_source", e.trigger_source);
    v.append("bagua_category", e.bagua_category);
    v.append("bagua_index", static_cast<unsigned>(e.bagua_index));
    json::Value ids = json::Value::array();
    for (const auto& id : e.source_ids) ids.push_back(id);
    v.append("source_ids", std::move(ids));
    v.append("confidence", e.confidence);
    v.append("member_count", e.member_count);
    v.append("timestamp_ms", e.timestamp_ms);
    v.append("hit_count", e.hit_count);
    v.append("avg_relevance", e.avg_relevance);
    v.append("low_quality", e.low_quality);
    return v;
}

json::Value summary_to_json(const SynthesisJournalSummary& s) {
    json::Value v = json::Value::object();
    v.append("total_synthesis", s.total_synthesis);
    v.append("low_quality_count", s.low_quality_count);
    v.append("synthesis_rate_per_minute", s.synthesis_rate_per_minute);
    json::Value recent = json::Value::array();
    for (const auto& e : s.recent_events) recent.push_back(event_to_json(e));
    v.append("recent_events", std::move(recent));
    v.append("success_rate", s.success_rate);
    return v;
}

}  // namespace qvz::synthesis_journal
