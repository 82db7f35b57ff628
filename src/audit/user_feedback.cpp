/*
 * Takes user feedback records, numbers them, appends them to a shared JSON Lines file and keeps
 * counters and a short recent list in memory. It also rates what isolating memories would affect:
 * assess_isolation_impact walks two steps of neighbours, rates the risk and registers a pending
 * assessment, which confirm_assessment later turns into a confirmed isolation or cancel_assessment
 * drops. Feedback and isolations live in two files of one folder, each written under its FileLock.
 * enable_persistence has to run first for anything to reach disk; until then both stay in memory.
 * Each group of manager state has its own mutex.
 */
#include "audit/user_feedback.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "audit/audit_trail.hpp"
#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "store/memory_store.hpp"

namespace qvz::user_feedback {

namespace fs = std::filesystem;

namespace {

// Entry i is the name of enum value i: the name functions index with the enum and the parser casts
// the found index back. Inserting or reordering here without the same change in the enum would
// make lines already on disk mean something else.
constexpr std::array<std::string_view, 3> kTypeNames{"Positive", "Negative", "Neutral"};
constexpr std::array<std::string_view, 7> kTargetNames{
    "RetrievalResult", "SynthesisQuality", "QuarantineOverride", "IsolateMemory",
    "ConfirmAction",   "CancelAction",     "AssociationRelevance",
};
// Bounds the recent list alone; the counters go on counting past it.
constexpr size_t kRecentMax = 500;
constexpr std::string_view kIsolationsFile = "confirmed_isolations.jsonl";

// Text and line break go out in one fwrite, so messages of different threads do not mix within a
// line.
void err_line(std::string_view text) {
    std::string s(text);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Exact, case-sensitive match; the position doubles as the enum value, which is why callers test
// the optional before casting.
template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, std::string_view s) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == s) return i;
    return std::nullopt;
}

// A strict non-negative integer (no fraction, no sign).
std::optional<uint64_t> strict_u64(const json::Value& v) {
    if (!v.is_integer()) return std::nullopt;
    return v.as_u64();
}

using Parsed = std::expected<FeedbackRecord, std::string>;

// Two layers: the outer error means a wrong type, an empty inner optional means the key is absent
// or null. Both of the latter are accepted, since the serializer writes null for some fields and
// leaves others out.
std::expected<std::optional<std::string>, std::string> opt_text(const json::Value* v, std::string_view key) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (const std::string* s = v->if_string()) return std::optional<std::string>(*s);
    return std::unexpected(fmt::format("invalid type for `{}`", key));
}

}  // namespace

std::string_view feedback_type_name(FeedbackType t) { return kTypeNames[static_cast<size_t>(t)]; }
std::string_view feedback_target_name(FeedbackTarget t) { return kTargetNames[static_cast<size_t>(t)]; }
std::string_view impact_action_name(ImpactActionType t) {
    switch (t) {
        case ImpactActionType::Isolate: return "Isolate";
        case ImpactActionType::Delete: return "Delete";
        case ImpactActionType::BatchIsolate: return "BatchIsolate";
    }
    // Reached only by a value outside the enumerators.
    return "Isolate";
}

// "feedback_000042" gives 42. An id of another form gives nullopt and so has no influence on the
// id counter.
std::optional<uint64_t> feedback_id_number(std::string_view id) { return audit_trail::numbered_id(id, "feedback_"); }

// Gives one object without a line break; the caller adds it. `query` and `note` are written even
// when empty, as null, while the association fields are left out when unset, so a record without
// them has the same shape as one of a kind that knows no associations. parse_feedback_record must
// go on accepting both forms.
std::string serialize_feedback_record(const FeedbackRecord& r) {
    std::string out = "{\"id\":";
    json::write_string(out, r.id);
    out += fmt::format(",\"feedback_type\":\"{}\",\"target_type\":\"{}\",\"memory_id\":", feedback_type_name(r.feedback_type),
                       feedback_target_name(r.target_type));
    json::write_string(out, r.memory_id);
    out += ",\"query\":";
    if (r.query) json::write_string(out, *r.query);
    else out += "null";
    out += ",\"note\":";
    if (r.note) json::write_string(out, *r.note);
    else out += "null";
    out += fmt::format(",\"timestamp_ms\":{},\"processed\":{}", r.timestamp_ms, r.processed ? "true" : "false");
    if (r.association_rank) out += fmt::format(",\"association_rank\":{}", *r.association_rank);
    if (!r.association_hit_paths.empty()) {
        out += ",\"association_hit_paths\":[";
        for (size_t i = 0; i < r.association_hit_paths.size(); ++i) {
            if (i) out += ',';
            json::write_string(out, r.association_hit_paths[i]);
        }
        out += ']';
    }
    if (r.association_from_id) {
        out += ",\"association_from_id\":";
        json::write_string(out, *r.association_from_id);
    }
    out += '}';
    return out;
}

// Fails on the first field that is missing, of the wrong type or unknown, and then yields no
// partial record. Keys it does not know are ignored, and a rewrite of the parsed record would drop
// them.
Parsed parse_feedback_record(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    if (!parsed->is_object()) return std::unexpected("not an object");
    const json::Value& v = *parsed;
    FeedbackRecord r;
    auto need = [&](std::string_view key) -> const json::Value* { return v.find(key); };
    const json::Value* id = need("id");
    const json::Value* ft = need("feedback_type");
    const json::Value* tt = need("target_type");
    const json::Value* mid = need("memory_id");
    const json::Value* ts = need("timestamp_ms");
    const json::Value* pr = need("processed");
    if (!id || !ft || !tt || !mid || !ts || !pr) return std::unexpected("missing field");
    // Checked before the get_string and get_bool calls below, which rely on the type. timestamp_ms
    // is left to strict_u64.
    if (!id->is_string() || !ft->is_string() || !tt->is_string() || !mid->is_string() || !pr->is_bool())
        return std::unexpected("invalid type");
    r.id = id->get_string();
    auto ti = index_of(kTypeNames, ft->get_string());
    auto gi = index_of(kTargetNames, tt->get_string());
    if (!ti || !gi) return std::unexpected("unknown variant");
    r.feedback_type = static_cast<FeedbackType>(*ti);
    r.target_type = static_cast<FeedbackTarget>(*gi);
    r.memory_id = mid->get_string();
    auto tsv = strict_u64(*ts);
    if (!tsv) return std::unexpected("invalid timestamp_ms");
    r.timestamp_ms = *tsv;
    r.processed = pr->get_bool();
    auto q = opt_text(v.find("query"), "query");
    if (!q) return std::unexpected(q.error());
    r.query = *q;
    auto n = opt_text(v.find("note"), "note");
    if (!n) return std::unexpected(n.error());
    r.note = *n;
    // Null counts as absent here, but association_hit_paths below must be a list whenever its key
    // is present.
    if (const json::Value* rank = v.find("association_rank"); rank && !rank->is_null()) {
        auto rv = strict_u64(*rank);
        if (!rv) return std::unexpected("invalid association_rank");
        r.association_rank = *rv;
    }
    if (const json::Value* paths = v.find("association_hit_paths")) {
        auto list = json::read_string_list(*paths);
        if (!list) return std::unexpected(list.error().to_string());
        r.association_hit_paths = std::move(*list);
    }
    auto from = opt_text(v.find("association_from_id"), "association_from_id");
    if (!from) return std::unexpected(from.error());
    r.association_from_id = *from;
    return r;
}

// consent_granted has three states: true, false, and null while no answer is stored.
json::Value feedback_stats_json(const FeedbackStats& s) {
    json::Value v = json::Value::object();
    v.append("total_feedback", s.total_feedback);
    v.append("positive_count", s.positive_count);
    v.append("negative_count", s.negative_count);
    v.append("synthesis_feedback_count", s.synthesis_feedback_count);
    v.append("quarantine_overrides", s.quarantine_overrides);
    v.append("positive_ratio", json::Value(s.positive_ratio));
    v.append("implicit_feedback_enabled", s.implicit_feedback_enabled);
    v.append("consent_granted", s.consent_granted ? json::Value(*s.consent_granted) : json::Value(nullptr));
    return v;
}

namespace {
// Depth is 1 for a direct neighbour of a target and 2 for a neighbour of such a neighbour, as set
// in assess_isolation_impact.
json::Value affected_json(const AffectedMemory& a) {
    json::Value v = json::Value::object();
    v.set("depth", static_cast<unsigned>(a.depth));
    v.set("memory_id", a.memory_id);
    v.set("memory_type", a.memory_type);
    v.set("relation_type", a.relation_type);
    v.set("weight", json::Value(static_cast<double>(a.weight)));
    return v;
}
}  // namespace

// direct_neighbors and indirect_neighbors are totals over the walk, while the two lists hold each
// memory once, so a count may exceed the length of its list.
json::Value impact_assessment_json(const ImpactAssessment& a) {
    json::Value v = json::Value::object();
    v.set("assessment_id", a.assessment_id);
    v.set("action_type", impact_action_name(a.action_type));
    json::Value targets = json::Value::array();
    for (const std::string& t : a.target_memory_ids) targets.push_back(t);
    v.set("target_memory_ids", std::move(targets));
    v.set("direct_neighbors", a.direct_neighbors);
    v.set("indirect_neighbors", a.indirect_neighbors);
    json::Value second = json::Value::array();
    for (const AffectedMemory& m : a.second_order_affected) second.push_back(affected_json(m));
    v.set("second_order_affected", std::move(second));
    v.set("affected_synthesis_chains", a.affected_synthesis_chains);
    v.set("is_core_node", a.is_core_node);
    json::Value direct = json::Value::array();
    for (const AffectedMemory& m : a.affected_memories) direct.push_back(affected_json(m));
    v.set("affected_memories", std::move(direct));
    v.set("narrative", a.narrative ? json::Value(*a.narrative) : json::Value(nullptr));
    v.set("risk_level", a.risk_level);
    v.set("risk_description", a.risk_description);
    v.set("recommendation", a.recommendation);
    v.set("timestamp_ms", a.timestamp_ms);
    v.set("expires_at_ms", a.expires_at_ms);
    return v;
}

std::string serialize_confirmed_isolation(const ConfirmedIsolation& c) {
    std::string out = "{\"assessment_id\":";
    json::write_string(out, c.assessment_id);
    out += ",\"memory_ids\":[";
    for (size_t i = 0; i < c.memory_ids.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, c.memory_ids[i]);
    }
    // The closing }} is fmt's escape for one literal brace, the end of the object opened above.
    out += fmt::format("],\"confirmed_at_ms\":{},\"handled\":{}}}", c.confirmed_at_ms, c.handled ? "true" : "false");
    return out;
}

// The three fields id, list and time are required. `handled` is optional, and a value that is not
// a boolean is passed over instead of failing the line.
std::expected<ConfirmedIsolation, std::string> parse_confirmed_isolation(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    const json::Value* id = parsed->find("assessment_id");
    const json::Value* ids = parsed->find("memory_ids");
    const json::Value* at = parsed->find("confirmed_at_ms");
    if (!id || !ids || !at || !id->is_string()) return std::unexpected("missing field");
    ConfirmedIsolation c;
    c.assessment_id = id->get_string();
    auto list = json::read_string_list(*ids);
    if (!list) return std::unexpected(list.error().to_string());
    c.memory_ids = std::move(*list);
    auto t = strict_u64(*at);
    if (!t) return std::unexpected("invalid confirmed_at_ms");
    c.confirmed_at_ms = *t;
    if (const json::Value* h = parsed->find("handled"); h && h->is_bool()) c.handled = h->get_bool();
    return c;
}

// ---------------------------------------------------------------------------
// The manager

std::string format_feedback_id(uint64_t n) { return fmt::format("feedback_{:06}", n); }

namespace {
// A record whose line cannot be appended is not taken: the caller is told,
// and the reason is logged once per record.
std::unexpected<std::string> refused(const fs::path& path, std::error_code ec) {
    std::string text = fmt::format("反馈写入失败: {}: {}", path.string(), platform::os_error_text(ec));
    err_line(fmt::format("[QVZ·反馈] ⚠ {}（本条反馈未记录）", text));
    return std::unexpected(std::move(text));
}
}  // namespace

// Uses up a number only while the trail is memory-only; record_feedback then keeps the id it is
// given. With a file the result is a forecast that record_feedback overwrites, so a caller must go
// by the id that record_feedback returns.
std::string FeedbackManager::next_feedback_id() {
    // With the file on, the number is taken at the append, under the file's
    // lock and after the other processes' lines have been read: a number
    // taken here could be taken by another process at the same moment.
    const bool persistent = file_path().has_value();
    std::lock_guard l(id_mu_);
    if (persistent) return format_feedback_id(id_counter_ + 1);
    ++id_counter_;
    return format_feedback_id(id_counter_);
}

// Needs the file's lock held and foreign lines taken up first; otherwise two processes could draw
// the same number.
std::string FeedbackManager::take_feedback_id() {
    std::lock_guard l(id_mu_);
    ++id_counter_;
    return format_feedback_id(id_counter_);
}

// A Neutral record raises the total alone. enable_persistence calls this with recent_mu_ and
// id_mu_ held, so neither may be taken in here.
void FeedbackManager::count(const FeedbackRecord& r) {
    std::lock_guard l(counters_mu_);
    ++total_;
    if (r.feedback_type == FeedbackType::Positive) ++positive_;
    if (r.feedback_type == FeedbackType::Negative) ++negative_;
    if (r.target_type == FeedbackTarget::SynthesisQuality) ++synthesis_;
    if (r.target_type == FeedbackTarget::QuarantineOverride) ++quarantine_;
}

// Reads what other processes wrote since known_ was set. The caller holds file_mu_ and the file's
// lock, and has to update known_ itself afterwards. Returns the largest feedback number seen, 0
// when there was none or the file could not be read.
uint64_t FeedbackManager::take_up_foreign(const fs::path& path, const locked_jsonl::FileMark& now) {
    // Grown in place (or created by the other process): the new lines are
    // its records. Rewritten: only the numbering is taken up, since the
    // records cannot be told from ours.
    const bool appended = !known_.exists() || (now.dev == known_.dev && now.ino == known_.ino && now.size > known_.size);
    // With known_.size 1000 and a file now 1300 bytes long under the same inode, the 300 new bytes
    // are read. A replaced file is read from its start.
    auto text = locked_jsonl::read_from(path, appended && known_.exists() ? known_.size : 0);
    if (!text) return 0;
    uint64_t max_id = 0;
    std::vector<FeedbackRecord> foreign;
    for (std::string_view line : locked_jsonl::split_lines(*text).lines) {
        auto r = parse_feedback_record(line);
        // A line that does not parse is passed over; it neither counts nor stops the lines after
        // it.
        if (!r) continue;
        if (auto n = feedback_id_number(r->id)) max_id = std::max(max_id, *n);
        if (appended) foreign.push_back(std::move(*r));
    }
    {
        std::lock_guard l(id_mu_);
        // The maximum keeps the counter from falling back when the file's ids are lower than one
        // already handed out.
        id_counter_ = std::max(id_counter_, max_id);
    }
    // Has to come before the loop below, which moves the records away.
    for (const FeedbackRecord& r : foreign) count(r);
    if (!foreign.empty()) {
        std::lock_guard l(recent_mu_);
        for (FeedbackRecord& r : foreign) recent_.push_back(std::move(r));
        while (recent_.size() > kRecentMax) recent_.pop_front();
    }
    return max_id;
}

// With a file, the steps under the lock run in a fixed order: take up foreign lines, draw the
// number, write the line, store the new mark. Any failure to lock or append returns an error and
// leaves counters and recent list without the record. Without a file, the record goes straight to
// memory under the id the caller gave it.
std::expected<std::string, std::string> FeedbackManager::record_feedback(FeedbackRecord record) {
    std::optional<fs::path> path = file_path();
    if (path) {
        std::lock_guard fl(file_mu_);
        auto lock = locked_jsonl::FileLock::acquire(*path);
        if (!lock) return refused(*path, lock.error());
        auto mark = locked_jsonl::mark_of(*path);
        // An equal mark means nobody wrote since this process did, so the common case reads
        // nothing. An absent or empty file has nothing to take up.
        if (mark && *mark != known_ && mark->size > 0) take_up_foreign(*path, *mark);
        // Numbered while the lock is held: the next number above the
        // largest of every process. A number whose line could not be
        // written stays unused, so no later record can take an id that was
        // once handed out.
        record.id = take_feedback_id();
        const std::string line = serialize_feedback_record(record) + "\n";
        auto written = locked_jsonl::append(*path, line);
        if (!written) return refused(*path, written.error());
        // The mark now covers the line just written; without this the next call would take it for
        // another process's record and count it twice.
        known_ = *written;
    }
    // Counted and listed only once the line is in the file: the counters
    // and the recent list must not show what a restart would not find.
    count(record);
    // Copied because the record is moved into the list before the return.
    std::string id = record.id;
    {
        std::lock_guard l(recent_mu_);
        if (recent_.size() >= kRecentMax) recent_.pop_front();
        recent_.push_back(std::move(record));
    }
    return id;
}

// Loads the existing records into counters, id counter and recent list, then switches the file on.
// A lock or read error leaves path_ unset, so feedback goes on in memory. A missing file is no
// error: the report stays empty and the first record creates it.
std::expected<FeedbackLoadReport, std::error_code> FeedbackManager::enable_persistence(const fs::path& path) {
    FeedbackLoadReport report;
    std::lock_guard fl(file_mu_);
    auto lock = locked_jsonl::FileLock::acquire(path);
    if (!lock) return std::unexpected(lock.error());
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto text = platform::read_file(path, platform::FileKind::Regular);
        if (!text) return std::unexpected(text.error());
        locked_jsonl::Lines lines = locked_jsonl::split_lines(*text);
        report.torn_last_line = lines.unterminated;
        // recent_mu_ is taken before id_mu_, and count adds counters_mu_ inside both; other code
        // that nests these locks has to keep that order.
        std::lock_guard rl(recent_mu_);
        std::lock_guard il(id_mu_);
        for (std::string_view line : lines.lines) {
            // A crash inside a multi-byte character leaves a line that is not
            // UTF-8: set aside like any other unreadable line, never a reason
            // to give up the file (every later record would be lost at exit).
            auto r = text::is_valid_utf8(line) ? parse_feedback_record(line)
                                                : Parsed(std::unexpected(std::string("invalid UTF-8")));
            if (!r) {
                ++report.unreadable_lines;
                continue;
            }
            ++report.records;
            count(*r);
            // Takes the largest number, not the last one, so the order of the lines does not
            // matter: after ids 7 and 5 the next is 8.
            if (auto n = feedback_id_number(r->id); n && *n > id_counter_) id_counter_ = *n;
            recent_.push_back(std::move(*r));
        }
        while (recent_.size() > kRecentMax) recent_.pop_front();
        if (report.unreadable_lines > 0)
            err_line(fmt::format("[QVZ·反馈] {} 中有 {} 行无法解析（已跳过，文件保持原样）", path.string(),
                                 report.unreadable_lines));
        if (report.torn_last_line)
            err_line(fmt::format("[QVZ·反馈] {} 的末行不完整（写入可能曾被中断），下次追加前先补齐换行", path.string()));
    }
    // Taken while the file's lock is still held, so known_ describes exactly the content just
    // read.
    auto mark = locked_jsonl::mark_of(path);
    known_ = mark ? *mark : locked_jsonl::FileMark{};
    std::lock_guard pl(path_mu_);
    // Set last: file_path() is what turns on the file branches, and they must not run before the
    // counters and the id counter are loaded. A record that sees the path at once still waits for
    // file_mu_.
    path_ = path;
    return report;
}

std::optional<fs::path> FeedbackManager::file_path() const {
    std::lock_guard l(path_mu_);
    return path_;
}

// Counters and flags are read under separate locks, one after the other, so they may stem from
// slightly different moments; the counters among themselves agree.
FeedbackStats FeedbackManager::feedback_stats() const {
    FeedbackStats s;
    {
        std::lock_guard l(counters_mu_);
        s.total_feedback = total_;
        s.positive_count = positive_;
        s.negative_count = negative_;
        s.synthesis_feedback_count = synthesis_;
        s.quarantine_overrides = quarantine_;
    }
    // Neutral records weigh in the divisor: 3 positive, 1 negative and 4 neutral give 3 / 8 =
    // 0.375. The zero case avoids a division by zero.
    s.positive_ratio = s.total_feedback == 0
                           ? 0.0f
                           : static_cast<float>(s.positive_count) / static_cast<float>(s.total_feedback);
    std::lock_guard l(flags_mu_);
    s.implicit_feedback_enabled = implicit_feedback_enabled_;
    s.consent_granted = consent_granted_;
    return s;
}

// Each pair is the memory's id, then the feedback id that mark_processed expects. It looks at the
// recent list alone, so an override pushed out of the newest 500 no longer appears.
std::vector<std::pair<std::string, std::string>> FeedbackManager::pending_quarantine_overrides() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard l(recent_mu_);
    for (const FeedbackRecord& r : recent_)
        if (r.target_type == FeedbackTarget::QuarantineOverride && !r.processed) out.emplace_back(r.memory_id, r.id);
    return out;
}

// A copy, oldest first, so the caller can go through it without holding the lock.
std::vector<FeedbackRecord> FeedbackManager::recent_records() const {
    std::lock_guard l(recent_mu_);
    return {recent_.begin(), recent_.end()};
}

// Sets the flag in memory first and then rewrites the file. Failures on the file side are silent
// and leave the memory flag set, so the running process will not offer the override again, while a
// restart reads the file's state.
void FeedbackManager::mark_processed(const std::vector<std::string>& ids) {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    {
        // Released before file_mu_ is taken, because take_up_foreign locks recent_mu_ itself while
        // file_mu_ is held.
        std::lock_guard l(recent_mu_);
        for (FeedbackRecord& r : recent_)
            if (r.target_type == FeedbackTarget::QuarantineOverride && !r.processed && wanted.contains(r.id))
                r.processed = true;
    }
    std::optional<fs::path> path = file_path();
    if (!path) return;
    std::lock_guard fl(file_mu_);
    auto lock = locked_jsonl::FileLock::acquire(*path);
    if (!lock) return;
    // Must precede the rewrite: the mark stored at the end covers the whole file, and lines of
    // other processes not taken up by then would go unnoticed.
    if (auto mark = locked_jsonl::mark_of(*path); mark && *mark != known_ && mark->size > 0)
        take_up_foreign(*path, *mark);
    auto text = platform::read_file(*path, platform::FileKind::Regular);
    if (!text) return;
    std::string out;
    size_t changed = 0;
    for (std::string_view line : locked_jsonl::split_lines(*text).lines) {
        auto r = parse_feedback_record(line);
        if (r && !r->processed && wanted.contains(r->id)) {
            r->processed = true;
            out += serialize_feedback_record(*r);
            ++changed;
        } else {
            // Lines that do not parse are carried over as text, so the rewrite loses no data it
            // cannot read; blank lines do vanish, as split_lines leaves them out.
            out += line;
        }
        out += '\n';
    }
    // Saves a rewrite when no line needs the flag, for instance when the ids are already marked.
    if (changed == 0) return;
    if (!atomic_file::write_atomic(*path, out)) return;
    // The rewrite changes the file's identity or size; storing the new mark keeps this process
    // from taking its own rewrite for another's.
    auto mark = locked_jsonl::mark_of(*path);
    if (mark) known_ = *mark;
}

// --- Assessments ------------------------------------------------------------

std::string FeedbackManager::next_assessment_id() {
    // The number is used up even if the assessment is given up before it is registered, so gaps
    // are normal.
    std::lock_guard l(assessment_counter_mu_);
    ++assessment_counter_;
    return fmt::format("impact_{:06}", assessment_counter_);
}

// Stores the assessment and uses the occasion to drop expired ones; no timer does this. The new
// assessment's creation time serves as the clock, so an entry expiring at 5000 goes when one
// created at 5000 arrives.
void FeedbackManager::register_assessment(PendingAssessment pending) {
    std::lock_guard l(pending_mu_);
    const uint64_t created = pending.timestamp_ms;
    std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires_at_ms <= created; });
    // Copied first because the move below empties the string that serves as the key.
    std::string id = pending.assessment_id;
    pending_[id] = std::move(pending);
}

// Checks, removes and returns the targets in one hold of pending_mu_, so of two simultaneous
// confirmations one succeeds and the other finds nothing. Isolating the returned memories is left
// to the caller.
std::expected<std::vector<std::string>, std::string> FeedbackManager::confirm_assessment(
    const std::string& id, const std::optional<std::string>& owner, uint64_t now_ms) {
    std::vector<std::string> targets;
    {
        std::lock_guard l(pending_mu_);
        auto it = pending_.find(id);
        // An assessment that has an owner answers to that owner alone, and a stranger gets the
        // same message as for an unknown id. One without an owner can be confirmed by anybody who
        // knows the id.
        if (it == pending_.end() || (it->second.owner && it->second.owner != owner))
            return std::unexpected(std::string(kAssessmentNotFound));
        // Strictly later: with an expiry of 5000 a call at 5000 passes and one at 5001 is told it
        // came 1 ms late. The expired entry stays until a sweep, so a repeated call gets the same
        // explanation.
        if (now_ms > it->second.expires_at_ms)
            return std::unexpected(fmt::format("评估 {} 已过期（{} 毫秒前），请重新发起影响评估。", id,
                                               now_ms - it->second.expires_at_ms));
        targets = it->second.target_memory_ids;
        pending_.erase(it);
        // Runs after the erase above, since it could otherwise remove the entry that `it` points
        // to.
        std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires_at_ms <= now_ms; });
    }
    // Outside pending_mu_, because it may wait for another process's file lock and write to disk.
    record_confirmed(ConfirmedIsolation{id, targets, now_ms, false});
    return targets;
}

// Applies the same owner rule as confirm_assessment but does not look at the expiry, so an expired
// entry that is still stored can be cancelled.
std::expected<void, std::string> FeedbackManager::cancel_assessment(const std::string& id,
                                                                     const std::optional<std::string>& owner) {
    std::lock_guard l(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || (it->second.owner && it->second.owner != owner))
        return std::unexpected(std::string(kCancelNotFound));
    pending_.erase(it);
    return {};
}

// Filters without erasing: expired entries are hidden here and removed by the sweeps in
// register_assessment and confirm_assessment.
std::vector<std::string> FeedbackManager::pending_assessment_ids(uint64_t now_ms) const {
    std::vector<std::string> out;
    std::lock_guard l(pending_mu_);
    for (const auto& [id, p] : pending_)
        if (p.expires_at_ms > now_ms) out.push_back(id);
    return out;
}

// Derived from the feedback file's folder, so it is empty until persistence is on.
std::optional<fs::path> FeedbackManager::isolations_path() const {
    auto p = file_path();
    if (!p) return std::nullopt;
    return p->parent_path() / kIsolationsFile;
}

// A confirmation is not refused over a disk problem: it falls back to the in-memory list, which
// confirmed_isolations returns along with the file's entries.
void FeedbackManager::record_confirmed(ConfirmedIsolation c) {
    if (auto path = isolations_path()) {
        std::lock_guard l(isolations_mu_);
        auto lock = locked_jsonl::FileLock::acquire(*path);
        // append runs only when the lock was obtained. Returning here keeps a written entry out of
        // isolations_, where it would be listed a second time.
        if (lock && locked_jsonl::append(*path, serialize_confirmed_isolation(c) + "\n")) return;
        err_line(fmt::format("[QVZ·反馈] 确认的隔离未能写入 {}，仅保留在内存中", path->string()));
    }
    std::lock_guard l(isolations_mu_);
    isolations_.push_back(std::move(c));
}

// Reads the file anew on each call, so confirmations made by other processes show up too. The
// file's entries come first, then those held in memory alone. Handled entries are included; the
// caller filters on the flag.
std::vector<ConfirmedIsolation> FeedbackManager::confirmed_isolations() const {
    std::vector<ConfirmedIsolation> out;
    std::lock_guard l(isolations_mu_);
    if (auto path = isolations_path()) {
        auto lock = locked_jsonl::FileLock::acquire(*path);
        if (auto text = platform::read_file(*path, platform::FileKind::Regular))
            for (std::string_view line : locked_jsonl::split_lines(*text).lines)
                if (auto c = parse_confirmed_isolation(line)) out.push_back(std::move(*c));
    }
    out.insert(out.end(), isolations_.begin(), isolations_.end());
    return out;
}

// Marks matching entries in both places they may live. Entries of one assessment id are all
// marked, and holding isolations_mu_ throughout keeps this process from adding one between the
// read and the rewrite.
void FeedbackManager::mark_isolations_handled(const std::vector<std::string>& assessment_ids) {
    const std::set<std::string> wanted(assessment_ids.begin(), assessment_ids.end());
    std::lock_guard l(isolations_mu_);
    for (ConfirmedIsolation& c : isolations_)
        if (wanted.contains(c.assessment_id)) c.handled = true;
    auto path = isolations_path();
    if (!path) return;
    auto lock = locked_jsonl::FileLock::acquire(*path);
    if (!lock) return;
    // Read under the file's lock and written back under the same hold; an append by another
    // process in between would be lost in the rewrite.
    auto text = platform::read_file(*path, platform::FileKind::Regular);
    if (!text) return;
    std::string out;
    size_t changed = 0;
    for (std::string_view line : locked_jsonl::split_lines(*text).lines) {
        auto c = parse_confirmed_isolation(line);
        // Entries already handled are copied as they stand, so a repeated call finds nothing to
        // change and skips the write.
        if (c && !c->handled && wanted.contains(c->assessment_id)) {
            c->handled = true;
            out += serialize_confirmed_isolation(*c);
            ++changed;
        } else {
            out += line;
        }
        out += '\n';
    }
    // The result is dropped on purpose of the void return: after a failed write the file's entries
    // stay unhandled and come back with the next confirmed_isolations.
    if (changed > 0) (void)atomic_file::write_atomic(*path, out);
}

// Gives the store's manager, creating it on first use. The usual call needs the shared lock alone.
std::shared_ptr<FeedbackManager> manager_of(memory_store::MemoryStore& store) {
    {
        // The inner block ends this guard before the write lock is requested; holding both in one
        // thread would block forever.
        auto g = sync::rwlock_read_or_recover(store.feedback.lock);
        if (store.feedback.value) return store.feedback.value;
    }
    auto g = sync::rwlock_write_or_recover(store.feedback.lock);
    // Checked again because another thread may have created the manager between the two locks;
    // replacing it would split the feedback over two managers.
    if (!store.feedback.value) store.feedback.value = std::make_shared<FeedbackManager>();
    return store.feedback.value;
}

std::expected<std::string, std::string> record_association_feedback(FeedbackManager& m, FeedbackType type,
                                                                    std::string from_id,
                                        std::string memory_id, std::optional<std::string> query,
                                        std::optional<std::string> note) {
    FeedbackRecord r;
    // Final in memory-only mode, replaced inside record_feedback when a file is on; hence the
    // return of that call is passed on and not this id.
    r.id = m.next_feedback_id();
    r.feedback_type = type;
    r.target_type = FeedbackTarget::AssociationRelevance;
    r.memory_id = std::move(memory_id);
    r.query = std::move(query);
    r.note = std::move(note);
    r.timestamp_ms = datetime::now_unix_millis_u64();
    r.association_from_id = std::move(from_id);
    return m.record_feedback(std::move(r));
}

// --- Impact walk -----------------------------------------------------------------

namespace {
// Function-local statics are built at first use, so install_impact_queries works even when called
// during another unit's static initialization.
std::mutex& queries_mu() {
    static std::mutex m;
    return m;
}
ImpactQueries& queries() {
    static ImpactQueries q;
    return q;
}
ImpactQueries current_queries() {
    // Hands out a copy so the callbacks run without the mutex: a slow walk does not hold up an
    // install, and an install does not change a call already under way.
    std::lock_guard l(queries_mu());
    return queries();
}
}  // namespace

void install_impact_queries(ImpactQueries q) {
    std::lock_guard l(queries_mu());
    queries() = std::move(q);
}

// Without an installed callback the list is empty, which reads like a memory without neighbours.
// Relation types are lower-cased because the walk compares them with "synthesizes_from" exactly.
std::vector<AffectedMemory> find_neighbors(memory_store::MemoryStore& store, const std::string& id) {
    ImpactQueries q = current_queries();
    std::vector<AffectedMemory> out;
    if (q.neighbors) out = q.neighbors(store, id);
    for (AffectedMemory& a : out) a.relation_type = text::ascii_lower(a.relation_type);
    return out;
}

// False when no callback is installed.
bool is_core_node(memory_store::MemoryStore& store, const std::string& id) {
    ImpactQueries q = current_queries();
    return q.is_core_node && q.is_core_node(store, id);
}

// Takes all targets in one call, so how chains shared between targets count is the callback's
// matter; 0 without a callback.
uint64_t count_synthesis_chains(memory_store::MemoryStore& store, const std::vector<std::string>& targets) {
    ImpactQueries q = current_queries();
    return q.count_synthesis_chains ? q.count_synthesis_chains(store, targets) : 0;
}

// The tests run from severe to mild and the first match wins. 3 chains on a core node are
// critical; 3 chains without one, or a core node with no chain, are high. Below that the direct
// total decides: 4 is low, 5 is medium. second_total appears in the critical text but moves no
// level.
RiskRating rate_risk(uint64_t chains, bool core, uint64_t direct_total, uint64_t second_total) {
    if (chains >= 3 && core)
        return {"critical",
                fmt::format("目标记忆是 {} 条合成链的核心节点，隔离将导致 {} 条合成链断裂。直接关联 {} 条记忆，间接关联 {} "
                            "条记忆。",
                            chains, chains, direct_total, second_total),
                "强烈建议取消此操作。如需继续，请先确认所有受影响合成链的替代方案。"};
    // A single chain on a node that is not core falls through to the count of direct neighbours.
    if (chains >= 2 || core)
        return {"high", fmt::format("目标记忆关联 {} 条合成链，隔离将影响 {} 条直接关联记忆。", chains, direct_total),
                "建议审慎确认。可考虑先降低记忆重要性而非直接隔离。"};
    if (direct_total < 5)
        return {"low", fmt::format("目标记忆仅关联 {} 条直接记忆，影响范围可控。", direct_total), "可以安全执行。"};
    return {"medium", fmt::format("目标记忆关联 {} 条直接记忆，隔离可能影响检索完整性。", direct_total),
            "建议确认后执行，观察系统后续表现。"};
}

// Builds the text from the lists after duplicates are gone, so its sizes may be lower than the
// totals in the assessment. Each part is added when it has something to name, and all are joined
// with ". " at the end.
std::optional<std::string> impact_narrative(const std::vector<std::string>& targets,
                                            const std::vector<AffectedMemory>& direct,
                                            const std::vector<AffectedMemory>& second, uint64_t chains,
                                            std::string_view risk_level) {
    // No neighbours, no story: the JSON then carries null.
    if (direct.empty() && second.empty()) return std::nullopt;
    auto more = [](size_t total, size_t shown) {
        // more(5, 3) gives " and 2 more", more(3, 3) gives nothing. The leading blank belongs to
        // the text, so callers add none.
        return total > shown ? fmt::format(" and {} more", total - shown) : std::string();
    };
    std::vector<std::string> sentences;
    sentences.push_back(fmt::format("Isolating '{}'", join(targets, ", ")));
    if (!direct.empty()) {
        // Names at most three synthesis memories, in id order because the list arrives sorted.
        std::vector<std::string> syn;
        for (const AffectedMemory& a : direct)
            if (a.memory_type == "synthesis" && syn.size() < 3) syn.push_back(a.memory_id);
        if (!syn.empty())
            sentences.push_back(fmt::format("will break {} synthesis chain(s) ({}:{})", chains, join(syn, ", "),
                                            more(direct.size(), syn.size())));
        else
            sentences.push_back(fmt::format("will affect {} directly connected memor(y|ies)", direct.size()));
    }
    if (!second.empty()) {
        std::vector<std::string> ids;
        // Up to two of each type are collected, synthesis before fact, and then cut to three: s1,
        // s2, f1, f2 becomes s1, s2, f1. Other types are counted in the total but not named, and
        // when neither type occurs the sentence is left out.
        size_t syn = 0, fact = 0;
        for (const AffectedMemory& a : second)
            if (a.memory_type == "synthesis" && syn < 2) {
                ids.push_back(a.memory_id);
                ++syn;
            }
        for (const AffectedMemory& a : second)
            if (a.memory_type == "fact" && fact < 2) {
                ids.push_back(a.memory_id);
                ++fact;
            }
        if (ids.size() > 3) ids.resize(3);
        if (!ids.empty())
            sentences.push_back(fmt::format("which in turn affects {} second-order memor(y|ies) ({}{})", second.size(),
                                            join(ids, ", "), more(second.size(), ids.size())));
    }
    // Points into `direct` and `second`, which outlive it, instead of copying the entries.
    std::vector<const AffectedMemory*> high;
    for (const auto* list : {&direct, &second})
        for (const AffectedMemory& a : *list)
            if (!std::isnan(a.weight) && a.weight >= 0.9f) high.push_back(&a);
    if (!high.empty()) {
        std::vector<std::string> shown;
        for (size_t i = 0; i < high.size() && i < 3; ++i)
            shown.push_back(fmt::format("{} (weight={:.2f})", high[i]->memory_id, high[i]->weight));
        // Three names are shown at most, so 5 such nodes end in " and 2 more".
        sentences.push_back(fmt::format("WARNING: {} high-importance node(s) affected: {}{}", high.size(),
                                        join(shown, ", "), high.size() >= 4 ? more(high.size(), 3) : std::string()));
    }
    if (risk_level == "critical")
        sentences.push_back("This may impact higher-order decision records and knowledge structures");
    return join(sentences, ". ") + ".";
}

// Walks from each target to its neighbours and on to theirs, then rates the result and registers
// it for confirmation. A non-null `visible` limits lists, counts, core test and chains to what the
// caller may see; without it the installed queries answer the last two for the whole store.
// `owner` is stored with the assessment and decides who may confirm or cancel it.
ImpactAssessment assess_isolation_impact(memory_store::MemoryStore& store, FeedbackManager& m,
                                         const std::vector<std::string>& targets, const VisibleFn& visible,
                                         std::optional<std::string> owner) {
    ImpactAssessment a;
    a.assessment_id = m.next_assessment_id();
    a.action_type = ImpactActionType::Isolate;
    a.target_memory_ids = targets;
    a.timestamp_ms = datetime::now_unix_millis_u64();
    a.expires_at_ms = a.timestamp_ms + kAssessmentTtlMs;

    // Each memory's neighbours are looked up once per assessment.
    std::map<std::string, std::vector<AffectedMemory>> index;
    auto neighbours = [&](const std::string& id) -> const std::vector<AffectedMemory>& {
        auto it = index.find(id);
        if (it != index.end()) return it->second;
        std::vector<AffectedMemory> list = find_neighbors(store, id);
        // Filtered before it is cached, so each later use of the list is already limited to
        // visible memories.
        if (visible) std::erase_if(list, [&](const AffectedMemory& x) { return !visible(x.memory_id); });
        // The returned reference stays valid through later lookups, because a std::map does not
        // move its nodes on insertion.
        return index.emplace(id, std::move(list)).first->second;
    };
    const std::set<std::string> target_set(targets.begin(), targets.end());
    std::vector<AffectedMemory> direct, second;
    uint64_t direct_total = 0, second_total = 0;
    bool core = false;
    std::set<std::string> chains;
    for (const std::string& t : targets) {
        // Nothing is registered before the loop has ended: a request given
        // up stops here without a trace.
        blocking::stop_point();
        // A copy, since depth is set per use: the same cached list may serve as direct neighbours
        // of one target and as second-order ones through another.
        std::vector<AffectedMemory> d = neighbours(t);
        for (AffectedMemory& x : d) x.depth = 1;
        // Counted before duplicates are removed: two targets sharing neighbour X add 2 here, while
        // X is listed once.
        direct_total += d.size();
        for (const AffectedMemory& x : d) {
            std::vector<AffectedMemory> s = neighbours(x.memory_id);
            // The way back from a neighbour usually leads to the target itself, which must not
            // count as affected by its own isolation. Direct neighbours are not removed, so a
            // memory can appear at both depths.
            std::erase_if(s, [&](const AffectedMemory& y) { return target_set.contains(y.memory_id); });
            for (AffectedMemory& y : s) y.depth = 2;
            second_total += s.size();
            second.insert(second.end(), s.begin(), s.end());
        }
        if (visible) {
            // Only the dependants the caller sees make a node core or a
            // chain that breaks.
            size_t dependants = 0;
            for (const AffectedMemory& x : d)
                if (x.relation_type == "synthesizes_from") {
                    ++dependants;
                    // Keyed by the pair, so several links between the same two memories make one
                    // chain, while one dependant shared by two targets makes two.
                    chains.insert(t + "->" + x.memory_id);
                }
            // Three dependants of one target are needed; they do not add up across targets.
            core = core || dependants >= 3;
        } else {
            // The query is skipped once a core node has been found.
            core = core || is_core_node(store, t);
        }
        direct.insert(direct.end(), d.begin(), d.end());
    }
    // Sorting brings equal ids together, as std::unique needs. The stable sort keeps the first
    // entry met in the walk, so relation and weight of a duplicate come from the earliest target.
    auto sort_unique = [](std::vector<AffectedMemory>& list) {
        std::stable_sort(list.begin(), list.end(),
                         [](const AffectedMemory& x, const AffectedMemory& y) { return x.memory_id < y.memory_id; });
        list.erase(std::unique(list.begin(), list.end(),
                               [](const AffectedMemory& x, const AffectedMemory& y) { return x.memory_id == y.memory_id; }),
                   list.end());
    };
    sort_unique(direct);
    sort_unique(second);
    a.affected_synthesis_chains = visible ? chains.size() : count_synthesis_chains(store, targets);
    a.is_core_node = core;
    // Rated on the totals with duplicates, so a neighbour shared by several targets weighs once
    // per target: 3 shared by 2 targets make 6, which is medium and not low.
    RiskRating risk = rate_risk(a.affected_synthesis_chains, core, direct_total, second_total);
    // Has to come before the moves below, which empty the level and both lists.
    a.narrative = impact_narrative(targets, direct, second, a.affected_synthesis_chains, risk.level);
    a.risk_level = std::move(risk.level);
    a.risk_description = std::move(risk.description);
    a.recommendation = std::move(risk.recommendation);
    a.direct_neighbors = direct_total;
    a.indirect_neighbors = second_total;
    a.affected_memories = std::move(direct);
    a.second_order_affected = std::move(second);
    // Registered last, with the id and expiry that the caller receives, so a pending entry exists
    // only for an assessment that was completed.
    m.register_assessment(PendingAssessment{a.assessment_id, targets, a.timestamp_ms, a.expires_at_ms,
                                            ImpactActionType::Isolate, std::move(owner)});
    return a;
}

}  // namespace qvz::user_feedback
