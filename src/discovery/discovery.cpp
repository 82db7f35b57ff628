/*
 * Brings old memories back to the user when the reported state drifts. `run_discovery` turns the
 * newest pending drift event into a recall query, keeps hits that are both old and relevant
 * enough, and cuts them to what the daily cap still allows. A ledger file in the data directory
 * carries the day's count and the feedback per gua from run to run, and is loaded, rolled to
 * today, changed and saved under one lock. The drift state comes from a separate HTTP service
 * through `fetch_drift_state`; `run_discovery` does not fetch or consume it but takes it as an
 * argument. Settings are read from the environment at each use, so a run sees their current
 * values.
 */
#include "discovery/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "discovery/state_discovery.hpp"
#include "discovery/velquin_client.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"
#include "store/memory_store_cache.hpp"

namespace qvz::discovery {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr std::string_view kLedgerFile = "discovery_ledger.json";
constexpr auto kDriftTimeout = std::chrono::seconds(2);
// Four times `kMaxCandidates`, because the age and relevance filters drop hits after the recall.
constexpr size_t kRecallCandidates = 12;
constexpr size_t kMaxCandidates = 3;
constexpr size_t kWorkingSetIds = 4;

void err_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Digits only after one optional "+": the rule of the numeric settings.
template <class T>
std::optional<T> parse_unsigned_setting(const char* name) {
    auto v = env::get(name);
    if (!v) return std::nullopt;
    auto n = env::parse_u64(*v);
    // The range is tested before the cast: for a 32-bit setting, 4294967296 would otherwise wrap
    // to 0.
    if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*n);
}

// The local date, so the daily count restarts at local midnight. The text takes 10 characters plus
// the terminator, within the 16 of the buffer.
std::string today_local() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Stays at the maximum instead of wrapping to 0, which would make a used-up daily cap look unused.
template <class T>
T saturating_inc(T v) {
    return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

std::optional<GuaFeedback> feedback_from_json(const Value& v) {
    static constexpr std::array<std::string_view, 3> kFields{"ignored_streak", "clicked_total", "not_interested_total"};
    GuaFeedback f;
    auto err = json::read_fields(v, "struct GuaFeedback", kFields, 0, [&](size_t i, const Value& field) {
        // The index follows the order of `kFields`; change both together.
        uint32_t& target = i == 0 ? f.ignored_streak : i == 1 ? f.clicked_total : f.not_interested_total;
        return json::assign(json::read_u32(field), target);
    });
    if (err) return std::nullopt;
    return f;
}

// Floats of the drift records: any JSON number.
std::optional<json::Error> read_float(const Value& v, float& target) {
    return json::assign(json::read_f32(v), target);
}

// Any field error discards the whole event, so a caller does not get one that is half filled.
std::optional<StateDriftEvent> event_from_json(const Value& v) {
    static constexpr std::array<std::string_view, 5> kFields{"timestamp", "drift_magnitude", "dominant_gua_before",
                                                             "dominant_gua_after", "query_text"};
    StateDriftEvent e;
    auto err = json::read_fields(v, "struct StateDriftEvent", kFields, 0, [&](size_t i, const Value& f) {
        switch (i) {
            case 0: return json::assign(json::read_i64(f), e.timestamp);
            case 1: return read_float(f, e.drift_magnitude);
            case 2: return json::assign(json::read_opt_string(f), e.dominant_gua_before);
            case 3: return json::assign(json::read_opt_string(f), e.dominant_gua_after);
            default: return json::assign(json::read_opt_string(f), e.query_text);
        }
    });
    if (err) return std::nullopt;
    return e;
}

// JSON has no NaN or infinity, so a non-finite float becomes a default Value.
Value float_json(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }
Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value candidate_json(const DiscoveryCandidate& c) {
    Value reason = Value::object();
    reason.set("drift_from_gua", opt_text(c.reason.drift_from_gua));
    reason.set("drift_to_gua", opt_text(c.reason.drift_to_gua));
    reason.set("drift_magnitude", float_json(c.reason.drift_magnitude));
    reason.set("human_readable", c.reason.human_readable);
    Value v = Value::object();
    v.set("memory_id", c.memory_id);
    v.set("content_preview", c.content_preview);
    v.set("relevance_score", float_json(c.relevance_score));
    v.set("days_since_last_access", c.days_since_last_access);
    v.set("reason", std::move(reason));
    return v;
}

// Whole days from `then` to now, truncated toward zero.
int64_t days_between(const datetime::DateTime& then, int64_t now_ms) {
    // A day is 86,400,000 ms: 47 hours give 1. A time more than a day ahead of now gives a
    // negative count.
    return (now_ms - datetime::to_unix_millis(then)) / 86'400'000;
}

std::string_view gua_or_unknown(const std::optional<std::string>& g) { return g ? std::string_view(*g) : "未知"; }

}  // namespace

// --- Ledger ---------------------------------------------------------------

void DiscoveryLedger::roll_to_today() {
    std::string today = today_local();
    if (today == date) return;
    // Any other date resets the day, an earlier one included. `by_gua` is left alone, so feedback
    // outlives the day while the count and the pending entries do not.
    date = std::move(today);
    shown_today = 0;
    pending_gua.clear();
}

// With the default decay of 3, a streak of 2 still passes and a streak of 3 suppresses.
// `ignore_decay` returns at least 1, so a streak of 0 does not suppress; neither does an empty or
// unrecorded gua.
bool DiscoveryLedger::is_gua_suppressed(const std::string& gua) const {
    if (gua.empty() || by_gua.empty()) return false;
    auto it = by_gua.find(gua);
    return it != by_gua.end() && it->second.ignored_streak >= ignore_decay();
}

// The count grows for each call, even with an empty id or one already pending; the pending entry
// for a repeated id takes the newer gua.
void DiscoveryLedger::record_shown(const std::string& memory_id, const std::string& gua) {
    shown_today = saturating_inc(shown_today);
    if (!memory_id.empty()) pending_gua[memory_id] = gua;
}

fs::path ledger_path(const fs::path& data_dir) { return data_dir / kLedgerFile; }

// The key names must stay equal to the `kFields` lists of `ledger_from_json` and
// `feedback_from_json`, which read this text back.
std::string ledger_to_json(const DiscoveryLedger& l) {
    Value pending = Value::object();
    for (const auto& [id, gua] : l.pending_gua) pending.append(id, gua);
    Value by_gua = Value::object();
    for (const auto& [gua, f] : l.by_gua) {
        Value entry = Value::object();
        entry.append("ignored_streak", f.ignored_streak);
        entry.append("clicked_total", f.clicked_total);
        entry.append("not_interested_total", f.not_interested_total);
        by_gua.append(gua, std::move(entry));
    }
    Value v = Value::object();
    v.append("date", l.date);
    v.append("shown_today", l.shown_today);
    v.append("pending_gua", std::move(pending));
    v.append("by_gua", std::move(by_gua));
    v.append("version", l.version);
    return json::to_string(v, json::Layout::Pretty);
}

// All or nothing: one bad entry in either map yields nullopt for the whole ledger, and the cause
// is not passed on.
std::optional<DiscoveryLedger> ledger_from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    static constexpr std::array<std::string_view, 5> kFields{"date", "shown_today", "pending_gua", "by_gua", "version"};
    DiscoveryLedger l;
    auto err = json::read_fields(*parsed, "struct DiscoveryLedger", kFields, 0, [&](size_t i, const Value& f)
                                     -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(f), l.date);
            case 1: return json::assign(json::read_u64(f), l.shown_today);
            case 4: return json::assign(json::read_u32(f), l.version);
            default: break;
        }
        // Just fields 2 and 3, `pending_gua` and `by_gua`, get this far; both must be objects.
        // Assignment by key lets the last of any repeated keys win.
        const json::Object* obj = f.if_object();
        if (obj == nullptr) return json::invalid_type(f, "a map");
        for (const json::Member& m : *obj) {
            if (i == 2) {
                auto gua = json::read_string(m.value);
                if (!gua) return gua.error();
                l.pending_gua[m.key] = std::move(*gua);
            } else {
                auto fb = feedback_from_json(m.value);
                if (!fb) return json::custom("invalid GuaFeedback", m.key_pos);
                l.by_gua[m.key] = *fb;
            }
        }
        return std::nullopt;
    });
    if (err) return std::nullopt;
    return l;
}

// A missing, unreadable, blank or malformed file gives a default ledger, so discovery goes on with
// fresh counts and the next save replaces the file. It takes no lock itself: hold `ledger_lock`
// from before the load until after the save.
DiscoveryLedger load_ledger(const fs::path& data_dir) {
    auto bytes = platform::read_file(ledger_path(data_dir));
    if (!bytes || !text::is_valid_utf8(*bytes) || text::is_blank(*bytes)) return {};
    return ledger_from_json(*bytes).value_or(DiscoveryLedger{});
}

// A failed write is reported on stderr and not to the caller, so the run's report is still
// returned, though its count is then not on disk.
void save_ledger(const fs::path& data_dir, const DiscoveryLedger& ledger) {
    const std::string bytes = ledger_to_json(ledger);
    if (auto r = atomic_file::write_atomic(ledger_path(data_dir), bytes); !r)
        err_line(fmt::format("[QVZ·发现] 账本落盘失败: {}\n", r.error().message()));
}

// One mutex per data directory, shared within this process. Without it two runs could load the
// same count, both show memories, and the later save would erase the earlier one's additions.
std::unique_lock<std::mutex> ledger_lock(const fs::path& data_dir) {
    static sync::FolderLocks locks;
    return locks.lock(data_dir);
}

// --- Settings ---------------------------------------------------------------

uint64_t daily_cap() {
    auto v = parse_unsigned_setting<uint64_t>("QVZ_DISCOVERY_DAILY_CAP");
    // 0 counts as unset, so the cap cannot be used to switch discovery off; `QVZ_ACTIVE_DISCOVERY`
    // does that.
    return v && *v > 0 ? *v : 3;
}

uint32_t ignore_decay() {
    auto v = parse_unsigned_setting<uint32_t>("QVZ_DISCOVERY_IGNORE_DECAY");
    // 0 falls back to 3 as well; a decay of 0 would suppress each gua that has a feedback entry.
    return v && *v > 0 ? *v : 3;
}

bool active_discovery_enabled() { return env::on_only_for_1("QVZ_ACTIVE_DISCOVERY"); }

// The range is 0 to 1 because the value is compared with scores scaled to that range in
// `run_discovery`.
float relevance_min() {
    auto v = env::get("QVZ_DISCOVERY_RELEVANCE_MIN");
    if (!v) return 0.35f;
    char* end = nullptr;
    const float f = std::strtof(v->c_str(), &end);
    // The number must fill the whole text, so "0.5x" gives the default. Empty text needs its own
    // test: `strtof` stops at its start, which is also its end.
    if (v->empty() || end != v->c_str() + v->size() || !std::isfinite(f) || f < 0.0f || f > 1.0f) return 0.35f;
    return f;
}

int64_t stale_days() {
    auto v = env::get("QVZ_DISCOVERY_STALE_DAYS");
    if (!v || v->empty()) return 7;
    char* end = nullptr;
    // `strtoll` sets `errno` on overflow but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    // The first-character test turns away leading blanks, which `strtoll` would skip. A lone "+"
    // fails the end test, as no digit was read.
    if (errno != 0 || end != v->c_str() + v->size() || !(std::isdigit(static_cast<unsigned char>((*v)[0])) ||
                                                          (*v)[0] == '+' || (*v)[0] == '-'))
        return 7;
    // "14" and "+14" give 14; "0" and "-3" parse but fall back to 7.
    return n > 0 ? n : 7;
}

// --- Drift client -------------------------------------------------------------

std::optional<DriftStateResponse> drift_state_from_json(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    static constexpr std::array<std::string_view, 7> kFields{"last_drift",    "drift_total", "threshold",
                                                             "explore_beats", "active_gua",  "active_palace",
                                                             "pending_events"};
    DriftStateResponse d;
    auto err = json::read_fields(*parsed, "struct DriftStateResponse", kFields, 0, [&](size_t i, const Value& f)
                                     -> std::optional<json::Error> {
        switch (i) {
            case 0: return read_float(f, d.last_drift);
            case 1: return read_float(f, d.drift_total);
            case 2: return read_float(f, d.threshold);
            case 3: return json::assign(json::read_u64(f), d.explore_beats);
            case 4: return json::assign(json::read_opt_string(f), d.active_gua);
            case 5: return json::assign(json::read_opt_string(f), d.active_palace);
            default: break;
        }
        // Just `pending_events` gets here. One malformed event rejects the whole response; the
        // order of the list is kept, because `run_discovery` takes the last one as its trigger.
        const json::Array* list = f.if_array();
        if (list == nullptr) return json::invalid_type(f, "a sequence");
        for (const Value& e : *list) {
            auto event = event_from_json(e);
            if (!event) return json::custom("invalid StateDriftEvent", e.pos());
            d.pending_events.push_back(std::move(*event));
        }
        return std::nullopt;
    });
    if (err) return std::nullopt;
    return d;
}

// A failed request, a status outside 200 to 299 and an unreadable body all give nullopt, so the
// caller cannot tell them apart. The call blocks for the request, with a timeout of two seconds.
std::optional<DriftStateResponse> fetch_drift_state() {
    http_client::Request req;
    req.method = "GET";
    req.url = velquin_client::service_base_url() + "/drift";
    req.timeout = kDriftTimeout;
    auto r = http_client::send_checked(std::move(req));
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    return drift_state_from_json(r->body);
}

// Best effort: the result is dropped, so a caller does not learn whether the service accepted the
// call.
void consume_drift_events() {
    http_client::Request req;
    req.method = "POST";
    req.url = velquin_client::service_base_url() + "/drift/consume";
    req.timeout = kDriftTimeout;
    (void)http_client::send_checked(std::move(req));
}

// --- Run ----------------------------------------------------------------------

DiscoveryReport DiscoveryReport::make(bool executed, std::optional<std::string> skip_reason, uint64_t consumed) {
    // Records the thresholds in force through the same functions the filters use. `shown_today`
    // and `daily_cap` are not set here; `run_discovery` fills them in where it has loaded the
    // ledger.
    DiscoveryReport r;
    r.executed = executed;
    r.skip_reason = std::move(skip_reason);
    r.drift_events_consumed = consumed;
    r.relevance_min_used = relevance_min();
    r.stale_days_used = stale_days();
    return r;
}

// For runs stopped before looking at the events, hence `executed` false and 0 consumed.
DiscoveryReport DiscoveryReport::skipped(std::string skip_reason) { return make(false, std::move(skip_reason), 0); }

json::Value report_json(const DiscoveryReport& r) {
    Value v = Value::object();
    v.set("executed", r.executed);
    // Left out when absent, unlike the optional texts of a candidate's reason, whose keys are
    // always written.
    if (r.skip_reason) v.set("skip_reason", *r.skip_reason);
    v.set("drift_events_consumed", r.drift_events_consumed);
    Value candidates = Value::array();
    for (const auto& c : r.candidates) candidates.push_back(candidate_json(c));
    v.set("candidates", std::move(candidates));
    v.set("filtered_out", r.filtered_out);
    v.set("relevance_min_used", float_json(r.relevance_min_used));
    v.set("stale_days_used", r.stale_days_used);
    v.set("suppressed_by_feedback", r.suppressed_by_feedback);
    v.set("shown_today", r.shown_today);
    v.set("daily_cap", r.daily_cap);
    Value produced = Value::array();
    for (const auto& c : r.produced) produced.push_back(candidate_json(c));
    v.set("produced", std::move(produced));
    return v;
}

// Joins the text of up to four active memories into a query of at most 120 characters; nullopt
// when there are none, the snapshot cannot be loaded or the text is blank.
std::optional<std::string> working_set_context(memory_store::MemoryStore& store) {
    std::vector<std::string> ids;
    {
        // The lock covers just the copying of the ids and is released before the snapshot is
        // loaded.
        auto g = sync::rwlock_read_or_recover(store.memory_state.lock);
        for (const auto& a : store.memory_state.value.state.active) {
            if (ids.size() == kWorkingSetIds) break;
            ids.push_back(a.memory_id);
        }
    }
    if (ids.empty()) return std::nullopt;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::nullopt;
    std::string out;
    // The texts are joined in snapshot order, not in the order of the active list.
    for (const auto& m : **snap) {
        if (std::find(ids.begin(), ids.end(), m->id) == ids.end()) continue;
        if (!out.empty()) out += ' ';
        out += m->content;
        // Stops once 120 characters are reached, since the cut below would drop whatever follows.
        if (text::char_count(out) > 119) break;
    }
    std::string cut(text::take_chars(out, 120));
    if (text::is_blank(cut)) return std::nullopt;
    return cut;
}

// Locks are taken in the order store, ledger, then the memory state inside `working_set_context`;
// code that needs several of them must keep this order to avoid a deadlock.
DiscoveryReport run_discovery(const std::shared_ptr<server_state::ServerState>& state, DriftStateResponse drift) {
    auto read = sync::read(state->store->lock);
    memory_store::MemoryStore& store = *state->store->store;
    const fs::path data_dir = store.persistence->data_dir;
    // Tested before the ledger is touched, so a disabled run neither waits for its lock nor writes
    // a file.
    if (!active_discovery_enabled()) return DiscoveryReport::skipped("gate_off");

    // Held until return, so the load, the count and the save form one step for other runs in this
    // process.
    auto held = ledger_lock(data_dir);
    DiscoveryLedger ledger = load_ledger(data_dir);
    ledger.roll_to_today();
    const uint64_t cap = daily_cap();

    // The newest event alone drives the query. The pointer refers into `drift`, a parameter of
    // this call whose list must not change while it is in use.
    const StateDriftEvent* trigger = drift.pending_events.empty() ? nullptr : &drift.pending_events.back();
    // Falls back from the event's target gua to the active one, then to empty text, which is not
    // suppressed.
    std::string gua_key = trigger && trigger->dominant_gua_after ? *trigger->dominant_gua_after
                                                                 : drift.active_gua.value_or("");
    // Returns without saving: a roll to a new day made above is lost, but the next run makes it
    // again.
    if (ledger.is_gua_suppressed(gua_key)) {
        DiscoveryReport r = DiscoveryReport::skipped("suppressed_by_feedback");
        r.suppressed_by_feedback = true;
        r.shown_today = ledger.shown_today;
        r.daily_cap = cap;
        return r;
    }
    // The subtraction is unsigned, so the comparison matters when the cap was lowered during the
    // day: cap 3 with 5 shown gives 0, not a huge number.
    const uint64_t allowance = cap > ledger.shown_today ? cap - ledger.shown_today : 0;
    const float min_relevance = relevance_min();
    const int64_t stale = stale_days();
    const int64_t now_ms = datetime::to_unix_millis(datetime::now_utc());
    const uint64_t pending = drift.pending_events.size();

    DiscoveryReport report;
    auto recall = [&](const std::string& query) {
        memory_store::RecallFilter filter;
        filter.limit = kRecallCandidates;
        // Age is judged below by `last_accessed`; a recall that refreshed it would make old
        // memories look recent to later runs.
        filter.read_only = true;
        return memory_store::recall_fast(store, query, filter);
    };
    if (trigger == nullptr) {
        // `executed` is true here although there is a skip reason: the run passed its gates and
        // found nothing to do. It still goes on to save the ledger.
        report = DiscoveryReport::make(true, "no_drift_events", 0);
    } else {
        std::string query;
        if (trigger->query_text && !text::trim(*trigger->query_text).empty())
            query = std::string(text::trim(*trigger->query_text));
        else if (trigger->dominant_gua_after)
            query = *trigger->dominant_gua_after;
        else if (trigger->dominant_gua_before)
            query = *trigger->dominant_gua_before;
        // The legacy way appends the working set to the query for a single recall; otherwise it
        // gets a recall of its own and the two results are fused.
        const bool legacy = env::on_only_for_1("QVZ_M9_LEGACY_CONCAT");
        std::optional<std::string> working = working_set_context(store);
        if (legacy && working) query += " " + *working;
        if (text::trim(query).empty()) {
            report = DiscoveryReport::make(true, "no_trigger_query", pending);
        } else if (auto first = recall(query); !first) {
            report = DiscoveryReport::make(true, "recall_failed", pending);
        } else {
            memory_store::RecallResult result = std::move(*first);
            if (!legacy && working) {
                // The second recall is optional: if it fails, the first result is used as it
                // stands.
                if (auto second = recall(*working)) {
                    memory_store::FusedRecall fused =
                        memory_store::rrf_fuse_two(result, *second, kRecallCandidates, 1.0f, 1.0f);
                    // Memories and scores are replaced together because they are paired by index.
                    result.memories = std::move(fused.memories);
                    result.scores = std::move(fused.scores);
                }
            }
            const size_t n = std::min(result.memories.size(), result.scores.size());
            // The best score becomes the scale: 0.8, 0.4 and 0.2 turn into 1.0, 0.5 and 0.25, and
            // the default minimum of 0.35 drops the last. It is taken over all hits, so a memory
            // later dropped as too recent still counts.
            float top = 0.0f;
            for (size_t i = 0; i < n; ++i)
                if (!std::isnan(result.scores[i])) top = std::max(top, result.scores[i]);
            // With no score above 0 this is the smallest normal float, which keeps 0 / 0 from
            // giving NaN.
            const float divisor = std::max(top, std::numeric_limits<float>::min());
            report = DiscoveryReport::make(true, std::nullopt, pending);
            std::vector<DiscoveryCandidate> made;
            for (size_t i = 0; i < n; ++i) {
                const memory_store::Memory& m = result.memories[i];
                const int64_t days = days_between(m.last_accessed, now_ms);
                // A hit exactly `stale` days old stays. Access times in the future give zero or
                // negative days and are dropped here.
                if (days < stale) {
                    ++report.filtered_out;
                    continue;
                }
                const float relevance = std::clamp(result.scores[i] / divisor, 0.0f, 1.0f);
                // NaN needs its own test, as `relevance < min_relevance` is false for it and would
                // let the hit through.
                if (std::isnan(result.scores[i]) || relevance < min_relevance) {
                    ++report.filtered_out;
                    continue;
                }
                // Placed after the filters, so it stops at the fourth hit that qualifies; that one
                // and those after it are not counted in `filtered_out`.
                if (made.size() == kMaxCandidates) break;
                DiscoveryCandidate c;
                c.memory_id = m.id;
                c.content_preview = state_discovery::content_preview(m.content);
                c.relevance_score = relevance;
                c.days_since_last_access = days;
                c.reason.drift_from_gua = trigger->dominant_gua_before;
                c.reason.drift_to_gua = trigger->dominant_gua_after;
                c.reason.drift_magnitude = trigger->drift_magnitude;
                c.reason.human_readable =
                    fmt::format("你最近的状态从「{}」漂移到「{}」，这条 {} 天前的记忆与之相关",
                                gua_or_unknown(trigger->dominant_gua_before),
                                gua_or_unknown(trigger->dominant_gua_after), days);
                made.push_back(std::move(c));
            }
            // `produced` keeps the full selection, while `candidates` may be shortened by the cap
            // below.
            report.produced = made;
            report.candidates = std::move(made);
        }
    }
    // The ledger is the one write: a request given up stops before it.
    blocking::stop_point();
    // With cap 3 and 1 already shown, three candidates are cut to two; at an allowance of 0 none
    // remain, though `produced` still lists them.
    if (report.candidates.size() > allowance) report.candidates.resize(static_cast<size_t>(allowance));
    // Counts what is left after the cut. The gua stored equals `gua_key`, the one tested for
    // suppression above.
    for (const DiscoveryCandidate& c : report.candidates)
        ledger.record_shown(c.memory_id, c.reason.drift_to_gua.value_or(gua_key));
    // Saves even when nothing is shown, so a roll to a new day reaches the disk.
    save_ledger(data_dir, ledger);
    // Read after the recording, so the number includes this run's candidates.
    report.shown_today = ledger.shown_today;
    report.daily_cap = cap;
    return report;
}

}  // namespace qvz::discovery
