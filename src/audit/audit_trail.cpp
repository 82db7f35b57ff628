/*
 * Keeps a hash-linked audit log: an event takes a number, the hash of the event before it and its
 * own content hash under one lock, then goes to a writer thread that appends it to a JSON-lines
 * file and rewrites a small seal file. Memory holds a bounded window of events, newest first, with
 * a separate queue of events not yet handed to the writer, oldest first. Persistence is enabled by
 * a load that takes the file lock, scans or migrates the log, checks it against the seal and only
 * then starts the writer. Before appending, the writer compares the file with its last known mark
 * and rebuilds its batch when another process changed the log. Verification checks the window's
 * links and hashes, then the file's extent.
 */
#include "audit/audit_trail.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/datetime.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace qvz::audit_trail {

namespace fs = std::filesystem;

namespace {

// Indexed by the enum's numeric value in both directions, so the order here must follow the enum's
// order. The names are written to the log and are part of the hashed text: renaming one makes
// stored lines unreadable and their hashes impossible to recompute.
constexpr std::array<std::string_view, kEventTypeCount> kTypeNames{
    "synthesis_created",
    "memory_deleted",
    "memory_isolated",
    "memory_archived",
    "memory_unarchived",
    "memory_purged",
    "decay_rate_changed",
    "synthesis_threshold_changed",
    "retrieval_weights_adjusted",
    "reencoding_suggested",
    "gc_cleanup",
    "regulation_applied",
    "feedback_processed",
    "comprehensive_rebalance",
    "catastrophic_event",
    "chronic_degradation",
    "regulator_frozen",
    "regulator_unfrozen",
    "trust_anchor_created",
    "trust_anchor_published",
    "dual_confirmation_requested",
    "dual_confirmation_granted",
    "dual_confirmation_denied",
    "retrieval_executed",
    "association_confirmed",
};

// Two events behind per message pair of the documented 4096-message channel.
constexpr size_t kMaxPendingEvents = 2048;
// Linux thread names hold 15 bytes.
constexpr const char* kWriterThreadName = "qvz-audit-writer";

// The newline is joined to the text first so that the whole line goes out in one fwrite; lines
// from the writer thread and from callers then do not mix within a line.
void err_line(std::string_view text) {
    std::string s(text);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

std::string os_text(std::error_code ec) { return platform::os_error_text(ec); }

// Linux refuses a longer name outright instead of shortening it, hence the cut: "qvz-audit-writer"
// has 16 characters and shows up as "qvz-audit-write".
void name_thread(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// b must lie between 1 and 63, because a shift by 64 is undefined; the callers pass constants
// within that range.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The statements depend on each other's results, so their order is part of the hash. Reordering
// them would change each stored hash.
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// The layout our own writer produces, read without building a document:
// a start-up reads every line of a log that may hold a million of them.
// Anything else (other key order, escapes, spaces) returns nullopt and goes
// through the strict reader, so both accept and refuse the same lines.
class FastLine {
public:
    // Holds only a view, so the text must outlive the reader. One object reads one line.
    explicit FastLine(std::string_view s) : s_(s) {}

    // Walks the line once in the exact key order that serialize_audit_event writes. If the
    // writer's order changes, this must change with it, or each line falls through to the slower
    // strict reader.
    std::optional<AuditEvent> read() {
        AuditEvent e;
        std::string type;
        if (!lit("{\"id\":") || !str(e.id) || !lit(",\"timestamp_ms\":") || !num(e.timestamp_ms) ||
            !lit(",\"event_type\":") || !str(type) || !lit(",\"description\":") || !str(e.description) ||
            !lit(",\"reason\":") || !str(e.reason) || !lit(",\"affected_memory_ids\":["))
            return std::nullopt;
        auto t = parse_event_type(type);
        if (!t) return std::nullopt;
        e.event_type = *t;
        // An immediate closing bracket is the empty list; otherwise at least one id must follow,
        // so a trailing comma is refused.
        if (!lit("]")) {
            do {
                std::string id;
                if (!str(id)) return std::nullopt;
                e.affected_memory_ids.push_back(std::move(id));
            } while (lit(","));
            if (!lit("]")) return std::nullopt;
        }
        if (!lit(",\"metadata\":{")) return std::nullopt;
        if (!lit("}")) {
            do {
                std::string k, v;
                if (!str(k) || !lit(":") || !str(v)) return std::nullopt;
                // emplace would silently keep the first value of a repeated key, so a repeat hands
                // the line to the strict reader instead.
                if (!e.metadata.emplace(std::move(k), std::move(v)).second) return std::nullopt;
            } while (lit(","));
            if (!lit("}")) return std::nullopt;
        }
        // The three hash fields are optional because the writer leaves out empty ones, but those
        // present must still come in this order.
        if (lit(",\"previous_hash\":") && !str(e.previous_hash)) return std::nullopt;
        if (lit(",\"event_hash\":") && !str(e.event_hash)) return std::nullopt;
        if (lit(",\"hash_format\":") && !str(e.hash_format)) return std::nullopt;
        // The closing brace must be the last byte; anything after it, even a space, leaves the
        // line to the strict reader.
        if (!lit("}") || i_ != s_.size()) return std::nullopt;
        return e;
    }

private:
    // Moves forward only on a match, which lets read() use it to probe for optional parts. The
    // position never passes the end of the text, as substr requires.
    bool lit(std::string_view l) {
        if (s_.substr(i_, l.size()) != l) return false;
        i_ += l.size();
        return true;
    }
    // Copies the raw bytes between the quotes, which is right only because a backslash ends the
    // attempt: no escape ever needs decoding. Control bytes below 0x20 are not allowed raw in a
    // JSON string. After a failure the position is left mid-string, so the whole read must be
    // given up.
    bool str(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        const size_t start = ++i_;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out.assign(s_.data() + start, i_ - start);
                ++i_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            ++i_;
        }
        return false;
    }
    bool num(uint64_t& out) {
        const size_t start = i_;
        uint64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
            // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next
            // digit 5 gives exactly the 64-bit maximum and passes, while 6 makes the bound
            // 1844674407370955160 and is refused.
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
            ++i_;
        }
        const size_t n = i_ - start;
        // JSON has no leading zeros: "0" passes, "007" does not.
        if (n == 0 || (n > 1 && s_[start] == '0')) return false;
        out = v;
        return true;
    }
    std::string_view s_;
    size_t i_ = 0;
};

// Events of a log text in file order, with what could not be read.
struct ParsedLog {
    std::vector<AuditEvent> events;
    uint64_t unreadable = 0;
    bool torn = false;
    uint64_t max_id = 0;
};

// Holds each readable event in memory, so it is used where all of them are needed: for migration
// and for the lines another process added. A line that does not parse is counted and skipped,
// never fatal.
ParsedLog parse_log(std::string_view text) {
    ParsedLog out;
    locked_jsonl::Lines lines = locked_jsonl::split_lines(text);
    out.torn = lines.unterminated;
    out.events.reserve(lines.lines.size());
    for (std::string_view line : lines.lines) {
        auto e = deserialize_audit_event(line);
        if (!e) {
            ++out.unreadable;
            continue;
        }
        // An id of another shape still counts as an event; it just does not raise the highest
        // number.
        if (auto n = event_id_number(e->id)) out.max_id = std::max(out.max_id, *n);
        out.events.push_back(std::move(*e));
    }
    return out;
}

// One pass over a log at start-up: counts, the first fault, and only the
// newest `keep` events held (the rest are checked and dropped as read).
struct ScannedLog {
    uint64_t events = 0;
    uint64_t unreadable = 0;
    bool torn = false;
    uint64_t max_id = 0;
    // One such event is enough to send the whole log to migration or to its refusal.
    bool any_legacy = false;
    std::optional<std::string> first_bad_current;  // id of a current-format line that does not recompute
    std::optional<std::string> first_break;        // warning naming the first broken event
    std::string first_id;                          // of the first readable event
    std::deque<AuditEvent> tail;                   // oldest first
};

// Checks each event against the one before it while holding at most `keep` of them plus the one
// just read, so memory stays bounded for a long log. The checks use the same hash function as
// verify_window.
ScannedLog scan_log(std::string_view text, size_t keep) {
    ScannedLog out;
    locked_jsonl::Lines lines = locked_jsonl::split_lines(text);
    out.torn = lines.unterminated;
    std::string prev_hash, prev_id;
    bool have_prev = false;
    for (std::string_view line : lines.lines) {
        auto e = deserialize_audit_event(line);
        if (!e) {
            // The previous hash is left as it was, so the event after an unreadable line is
            // compared with the last readable one and normally shows up as a broken link.
            ++out.unreadable;
            continue;
        }
        if (++out.events == 1) out.first_id = e->id;
        if (auto n = event_id_number(e->id)) out.max_id = std::max(out.max_id, *n);
        out.any_legacy = out.any_legacy || e->is_legacy();
        const bool content_ok = event_content_hash(*e) == e->event_hash;
        // Kept apart from first_break because it decides whether a migration may go ahead. Legacy
        // events are left out: their stored hash is not expected to recompute in the current
        // format.
        if (!content_ok && !e->is_legacy() && !out.first_bad_current) out.first_bad_current = e->id;
        if (!out.first_break) {
            // The first readable event has nothing before it, so its previous_hash is not compared
            // with anything. When both link and content of an event are wrong, the link is the one
            // reported.
            if (have_prev && e->previous_hash != prev_hash)
                out.first_break = fmt::format("[QVZ·审计·警告] 审计日志链接断裂：事件 id={} 的 previous_hash 与前一事件 "
                                              "id={} 的 event_hash 不匹配，日志可能被改动或缺行",
                                              e->id, prev_id);
            else if (!content_ok)
                out.first_break = fmt::format("[QVZ·审计·警告] 审计日志内容哈希不匹配：事件 id={} 的内容与其 "
                                              "event_hash 不符，该行可能被改动",
                                              e->id);
        }
        // Takes the stored hash, not the recomputed one, so an edited event is reported at itself
        // and the next event's link is still judged on what the file says.
        prev_hash = e->event_hash;
        prev_id = e->id;
        have_prev = true;
        out.tail.push_back(std::move(*e));
        // Dropping after the push leaves exactly the newest `keep` events; with keep = 0 the tail
        // stays empty.
        if (out.tail.size() > keep) out.tail.pop_front();
    }
    return out;
}

void write_json_string_list(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, list[i]);
    }
    out += ']';
}

}  // namespace

// ---------------------------------------------------------------------------
// Events and hashing

std::string_view event_type_name(AuditEventType t) { return kTypeNames[static_cast<size_t>(t)]; }

// No match is an error, never a default type, so a log line with an unknown type counts as
// unreadable.
std::expected<AuditEventType, json::Error> parse_event_type(std::string_view name) {
    for (size_t i = 0; i < kTypeNames.size(); ++i)
        if (kTypeNames[i] == name) return static_cast<AuditEventType>(i);
    return std::unexpected(json::unknown_variant(name, kTypeNames, {}));
}

// Pads to 16 digits, so 42 becomes "audit_0000000000000042" and ids sort as text in number order
// up to that width. Larger numbers are written in full, and numbered_id still reads them.
std::string format_event_id(uint64_t seq) { return fmt::format("audit_{:016}", seq); }

std::optional<uint64_t> event_id_number(std::string_view id) { return numbered_id(id, "audit_"); }

// Accepts leading zeros, since the ids are padded, and needs at least one digit. Twenty digits is
// the length of the largest 64-bit value; the overflow test inside the loop refuses those
// twenty-digit numbers that do not fit.
std::optional<uint64_t> numbered_id(std::string_view id, std::string_view prefix) {
    if (!id.starts_with(prefix)) return std::nullopt;
    std::string_view digits = id.substr(prefix.size());
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The note is added after the kept characters, so the result is a little longer than the limit,
// and passing it in again would cut it again. The original length is counted in characters, before
// the cut.
std::string truncate_field(std::string_view text) {
    const size_t n = text::char_count(text);
    std::string out(text::take_chars(text, kMaxFieldChars));
    out += fmt::format("…(截断，原长 {} 字符)", n);
    return out;
}

namespace {
// Long enough to be cut: counted only past the byte length that could not
// hold more than the limit.
bool over_limit(std::string_view s) { return s.size() > kMaxFieldChars && text::char_count(s) > kMaxFieldChars; }
}  // namespace

// Changes its arguments in place and must run before hashing: the hash covers the shortened text,
// and that is also what the log line holds.
void apply_limits(std::string& description, std::string& reason, std::vector<std::string>& ids,
                  std::map<std::string, std::string>& metadata) {
    if (over_limit(description)) description = truncate_field(description);
    if (over_limit(reason)) reason = truncate_field(reason);
    if (ids.size() > kMaxAffectedIds) {
        const size_t given = ids.size();
        ids.resize(kMaxAffectedIds);
        // The note takes an extra slot, so a shortened list ends up with kMaxAffectedIds + 1
        // entries, the last of which is not an id.
        ids.push_back(fmt::format("…(共 {} 条，已截断)", given));
    }
    // Only values are cut; keys stay as given.
    for (auto& [k, v] : metadata)
        if (over_limit(v)) v = truncate_field(v);
}

namespace {

// Writes the length, a colon and the text, with a backslash before each backslash or colon. The
// length counts the escapes too: "a:b" has 3 bytes and 1 escape, giving "4:a\:b". With the length
// in front, a comma or '=' inside a field cannot pass for a separator.
void append_canonical_field(std::string& out, std::string_view text) {
    size_t escapes = 0;
    for (char c : text) escapes += (c == '\\' || c == ':');
    out += std::to_string(text.size() + escapes);
    out += ':';
    if (escapes == 0) {
        out += text;
        return;
    }
    for (char c : text) {
        if (c == '\\' || c == ':') out += '\\';
        out += c;
    }
}

// Two ids "x" and "y" give "1:x,1:y"; an empty list adds nothing. The order of the ids is kept, so
// the same ids in another order hash differently.
void append_ids(std::string& out, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        append_canonical_field(out, ids[i]);
    }
}

void append_metadata(std::string& out, const std::map<std::string, std::string>& metadata) {
    bool first = true;
    // The sorted map makes the text independent of the order in which keys were added, so an event
    // read back from its line gives the same bytes as when it was recorded. One pair k, v gives
    // "1:k=1:v".
    for (const auto& [k, v] : metadata) {  // std::map: ascending bytes
        if (!first) out += '&';
        first = false;
        append_canonical_field(out, k);
        out += '=';
        append_canonical_field(out, v);
    }
}

// The one definition of what gets hashed: previous hash, id, time, type name, description, reason,
// ids and metadata, with '|' between them. event_hash and hash_format are not part of it. Changing
// the order or a separator makes stored hashes stop recomputing. For the first event of a chain
// the previous hash is empty, so the text starts with '|'.
void append_canonical(std::string& out, const AuditEvent& e, std::string_view previous_hash) {
    out += previous_hash;
    out += '|';
    out += e.id;
    out += '|';
    out += std::to_string(e.timestamp_ms);
    out += '|';
    out += event_type_name(e.event_type);
    out += '|';
    out += e.description;
    out += '|';
    out += e.reason;
    out += '|';
    append_ids(out, e.affected_memory_ids);
    out += '|';
    append_metadata(out, e.metadata);
}

// Fills from the lowest four bits backwards and always gives 16 digits: 255 becomes
// "00000000000000ff". The fixed width matters because hashes are compared as strings.
std::string hex16(uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = kDigits[v & 0xf];
        v >>= 4;
    }
    return out;
}

}  // namespace

std::string encode_canonical_field(std::string_view text) {
    std::string out;
    append_canonical_field(out, text);
    return out;
}

// Goes through the same helpers as append_canonical, so the two parts match byte for byte what the
// event hash covers.
CanonicalParts canonical_ids_and_metadata(const std::vector<std::string>& ids,
                                          const std::map<std::string, std::string>& metadata) {
    CanonicalParts out;
    append_ids(out.ids, ids);
    append_metadata(out.metadata, metadata);
    return out;
}

// The previous hash is passed in separately from the event's own field, so a relinked event can be
// hashed against its new predecessor.
std::string canonical_text(const AuditEvent& e, std::string_view previous_hash) {
    std::string out;
    out.reserve(previous_hash.size() + e.id.size() + e.description.size() + e.reason.size() + 96);
    append_canonical(out, e, previous_hash);
    return out;
}

// Hashes with the event's own previous_hash, so altering the stored link also makes the content
// hash fail. The per-thread buffer keeps its capacity between calls, which saves an allocation per
// event when a long log is scanned.
std::string event_content_hash(const AuditEvent& e) {
    thread_local std::string buf;
    buf.clear();
    append_canonical(buf, e, e.previous_hash);
    // This end byte is part of the hash format, and hash_canonical adds the same one. Both must
    // agree, because migration and relinking store hashes made there and checks recompute them
    // here.
    buf += '\xff';
    return hex16(siphash13(0, 0, buf));
}

// SipHash with one round per 8-byte word and three at the end. Words are assembled byte by byte
// with the lowest byte first, so the result does not depend on the machine's byte order and a log
// can move between machines.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t len = bytes.size();
    const size_t whole = len - (len % 8);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int b = 7; b >= 0; --b) m = (m << 8) | in[i + static_cast<size_t>(b)];
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word carries the 0 to 7 left-over bytes, with the low eight bits of the length on
    // top. For 10 bytes, `whole` is 8, bytes 8 and 9 fill the two lowest places and the top byte
    // is 10.
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t i = whole; i < len; ++i) last |= static_cast<uint64_t>(in[i]) << (8 * (i - whole));
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Equals event_content_hash when the text was built from the same event and the event's own
// previous hash.
std::string hash_canonical(std::string_view canonical) {
    thread_local std::string buf;
    buf.assign(canonical);
    buf += '\xff';
    return hex16(siphash13(0, 0, buf));
}

// Writes one line without the newline, which callers add. The key order and the absence of spaces
// are what FastLine expects.
std::string serialize_audit_event(const AuditEvent& e) {
    std::string out;
    out.reserve(256 + e.description.size() + e.reason.size());
    out += "{\"id\":";
    json::write_string(out, e.id);
    out += ",\"timestamp_ms\":";
    out += std::to_string(e.timestamp_ms);
    out += ",\"event_type\":\"";
    // Written without escaping because the names come from kTypeNames, which holds only lower-case
    // letters and underscores.
    out += event_type_name(e.event_type);
    out += "\",\"description\":";
    json::write_string(out, e.description);
    out += ",\"reason\":";
    json::write_string(out, e.reason);
    out += ",\"affected_memory_ids\":";
    write_json_string_list(out, e.affected_memory_ids);
    out += ",\"metadata\":{";
    bool first = true;
    for (const auto& [k, v] : e.metadata) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, k);
        out += ':';
        json::write_string(out, v);
    }
    out += '}';
    // Empty hash fields are left out altogether and read back as empty strings, so writing and
    // reading agree.
    if (!e.previous_hash.empty()) {
        out += ",\"previous_hash\":";
        json::write_string(out, e.previous_hash);
    }
    if (!e.event_hash.empty()) {
        out += ",\"event_hash\":";
        json::write_string(out, e.event_hash);
    }
    if (!e.hash_format.empty()) {
        out += ",\"hash_format\":";
        json::write_string(out, e.hash_format);
    }
    out += '}';
    return out;
}

// Tries the fast reader and falls back to a full JSON parse, which alone decides on errors. The
// fast reader copies bytes without looking at their encoding, so text that is not valid UTF-8 must
// not reach it.
std::expected<AuditEvent, json::Error> deserialize_audit_event(std::string_view line) {
    if (text::is_valid_utf8(line))
        if (auto fast = FastLine(line).read()) return std::move(*fast);
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(parsed.error());
    const json::Object* obj = parsed->if_object();
    if (!obj) return std::unexpected(json::invalid_type(*parsed, "struct AuditEvent"));
    AuditEvent e;
    // Bit i stands for entry i of kRequired below; "reason" is entry 4 and sets 16. A new required
    // key needs both a bit and an entry at the same position.
    unsigned seen = 0;  // bit per required key
    for (const json::Member& m : *obj) {
        const json::Value& v = m.value;
        auto text = [&](std::string& into) -> std::optional<json::Error> {
            const std::string* s = v.if_string();
            if (!s) return json::invalid_type(v, "a string");
            into = *s;
            return std::nullopt;
        };
        std::optional<json::Error> err;
        if (m.key == "id") {
            err = text(e.id);
            seen |= 1;
        } else if (m.key == "timestamp_ms") {
            auto n = v.as_u64();
            if (!n || !v.is_integer()) err = json::invalid_type(v, "u64");
            else e.timestamp_ms = *n;
            seen |= 2;
        } else if (m.key == "event_type") {
            std::string name;
            err = text(name);
            if (!err) {
                auto t = parse_event_type(name);
                if (!t) err = t.error();
                else e.event_type = *t;
            }
            seen |= 4;
        } else if (m.key == "description") {
            err = text(e.description);
            seen |= 8;
        } else if (m.key == "reason") {
            err = text(e.reason);
            seen |= 16;
        } else if (m.key == "affected_memory_ids") {
            auto list = json::read_string_list(v);
            if (!list) err = list.error();
            else e.affected_memory_ids = std::move(*list);
            seen |= 32;
        } else if (m.key == "metadata") {
            const json::Object* mo = v.if_object();
            if (!mo) {
                err = json::invalid_type(v, "a map");
            } else {
                for (const json::Member& mm : *mo) {
                    const std::string* s = mm.value.if_string();
                    if (!s) {
                        err = json::invalid_type(mm.value, "a string");
                        break;
                    }
                    e.metadata[mm.key] = *s;
                }
            }
            seen |= 64;
        } else if (m.key == "previous_hash") {
            err = text(e.previous_hash);
        } else if (m.key == "event_hash") {
            err = text(e.event_hash);
        } else if (m.key == "hash_format") {
            err = text(e.hash_format);
        }
        // Stops at the first bad value. A key that matches none of the names above leaves err
        // empty and is ignored, so extra fields do not make a line unreadable.
        if (err) return std::unexpected(*err);
    }
    static constexpr std::array<std::string_view, 7> kRequired{
        "id", "timestamp_ms", "event_type", "description", "reason", "affected_memory_ids", "metadata"};
    // Reports the first missing key in the order of kRequired, whatever order the line used.
    for (size_t i = 0; i < kRequired.size(); ++i)
        if (!(seen & (1u << i))) return std::unexpected(json::missing_field(kRequired[i], {}));
    return e;
}

// Six fields must be present and of the right type; the first one that fails ends the parse. The
// caller skips a line that returns an error and keeps reading.
std::expected<TrustAnchor, json::Error> parse_trust_anchor(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct TrustAnchor"));
    TrustAnchor a;
    auto req = [&](std::string_view key) -> std::expected<const json::Value*, json::Error> {
        const json::Value* v = parsed->find(key);
        if (!v) return std::unexpected(json::missing_field(key, {}));
        return v;
    };
    auto s = [](const json::Value& v) -> std::expected<std::string, json::Error> { return json::read_string(v); };
    auto u = [](const json::Value& v) -> std::expected<uint64_t, json::Error> { return json::read_u64(v); };
    {
        auto v = req("anchor_id");
        if (!v) return std::unexpected(v.error());
        auto r = s(**v);
        if (!r) return std::unexpected(r.error());
        a.anchor_id = *r;
    }
    {
        auto v = req("created_at_ms");
        if (!v) return std::unexpected(v.error());
        auto r = u(**v);
        if (!r) return std::unexpected(r.error());
        a.created_at_ms = *r;
    }
    {
        auto v = req("last_event_hash");
        if (!v) return std::unexpected(v.error());
        auto r = s(**v);
        if (!r) return std::unexpected(r.error());
        a.last_event_hash = *r;
    }
    {
        auto v = req("total_events_at_anchor");
        if (!v) return std::unexpected(v.error());
        auto r = u(**v);
        if (!r) return std::unexpected(r.error());
        a.total_events_at_anchor = *r;
    }
    {
        auto v = req("anchor_merkle_root");
        if (!v) return std::unexpected(v.error());
        auto r = s(**v);
        if (!r) return std::unexpected(r.error());
        a.anchor_merkle_root = *r;
    }
    {
        auto v = req("is_published");
        if (!v) return std::unexpected(v.error());
        auto r = json::read_bool(**v);
        if (!r) return std::unexpected(r.error());
        a.is_published = *r;
    }
    // For the three optional fields null means the same as absent, but a value of the wrong type
    // still refuses the anchor.
    if (const json::Value* v = parsed->find("external_witness_hash"); v && !v->is_null()) {
        auto r = s(*v);
        if (!r) return std::unexpected(r.error());
        a.external_witness_hash = *r;
    }
    if (const json::Value* v = parsed->find("published_at_ms"); v && !v->is_null()) {
        auto r = u(*v);
        if (!r) return std::unexpected(r.error());
        a.published_at_ms = *r;
    }
    if (const json::Value* v = parsed->find("publish_location"); v && !v->is_null()) {
        auto r = s(*v);
        if (!r) return std::unexpected(r.error());
        a.publish_location = *r;
    }
    return a;
}

// ---------------------------------------------------------------------------
// The seal and the log's extent

std::string seal_text(std::string_view head, const std::optional<LogExtent>& extent) {
    // The head stands alone on the first line, the extent as JSON on the second, as in
    // "<hash>\n{"first_event_id":"audit_0000000000000001","event_count":3}". With no extent or a
    // count of zero only the head is written, which parse_seal reads back as no extent.
    std::string out(head);
    if (!extent || extent->event_count == 0) return out;
    json::Value v = json::Value::object();
    v.append("first_event_id", extent->first_event_id);
    v.append("event_count", extent->event_count);
    out += '\n';
    out += json::to_string(v);
    return out;
}

// Never fails: a second line that is missing or malformed only leaves the extent unset, and the
// head stays usable. Both parts of the second line must be valid, since a count without its first
// id cannot be checked.
SealRecord parse_seal(std::string_view text) {
    SealRecord out;
    const size_t nl = text.find('\n');
    out.head = std::string(text::trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) return out;
    auto v = json::parse(text::trim(text.substr(nl + 1)));
    if (!v || !v->is_object()) return out;
    const json::Value* first = v->find("first_event_id");
    const json::Value* count = v->find("event_count");
    if (!first || !first->is_string() || !count || !count->is_integer() || !count->as_u64()) return out;
    out.extent = LogExtent{first->get_string(), *count->as_u64()};
    return out;
}

// Returns a message when the log holds less than the extent says, and nothing when it passes.
// Extra lines pass, because other events may have been appended since: with 10 recorded, 12 lines
// are fine and 9 are reported. A count of zero makes no demand, so the file is not even opened.
std::optional<std::string> check_log_extent(const fs::path& path, const LogExtent& extent) {
    if (extent.event_count == 0) return std::nullopt;
    auto mapped = locked_jsonl::MappedFile::open(path);
    if (!mapped)
        return fmt::format("审计日志 {} 无法读取（{}），封印记录其中应有 {} 条事件：日志可能被删除或替换", path.string(),
                           os_text(mapped.error()), extent.event_count);
    // Counting lines is enough: every line this system writes is one event,
    // and a line edited in place is the chain check's to find.
    const locked_jsonl::Lines lines = locked_jsonl::split_lines(mapped->text());
    // The first readable event, as the start-up read takes it.
    std::string first;
    for (std::string_view line : lines.lines)
        if (auto e = deserialize_audit_event(line)) {
            first = e->id;
            break;
        }
    if (lines.lines.empty())
        return fmt::format("审计日志 {} 已被清空，封印记录其中应有 {} 条事件（首个为 {}）", path.string(),
                           extent.event_count, extent.first_event_id);
    // Checked before the count, because a log that lost its first lines and grew again could hold
    // enough lines yet start at the wrong event.
    if (first != extent.first_event_id)
        return fmt::format("审计日志开头缺失：封印记录的首个事件为 {}，日志中首个可读事件为 {}（日志可能被截头）",
                           extent.first_event_id, first.empty() ? "（无可读事件）" : first);
    if (lines.lines.size() < extent.event_count)
        return fmt::format("审计日志只有 {} 条事件，少于封印记录的 {} 条（日志可能被截断）", lines.lines.size(),
                           extent.event_count);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The trail

AuditTrail::AuditTrail() = default;

AuditTrail::~AuditTrail() { shutdown_writer(std::chrono::seconds(3)); }

// Entry point for callers that name the type as text. An unknown name drops the event with a line
// on stderr, since the caller gets no return value to act on.
void AuditTrail::record_event(const memory_store::AuditEventInput& event) {
    auto type = parse_event_type(event.event_type);
    if (!type) {
        err_line(fmt::format("[QVZ·审计·警告] 未知的审计事件类型，事件未记录: {}", event.event_type));
        return;
    }
    record(*type, event.description, event.reason, event.affected_ids, event.metadata);
}

// Limits and timestamp come before the lock; number, link and hash are taken under it. A full
// queue makes the caller wait for the writer, so this can block while the disk is slow.
void AuditTrail::record(AuditEventType type, std::string description, std::string reason,
                        std::vector<std::string> ids, std::map<std::string, std::string> metadata) {
    apply_limits(description, reason, ids, metadata);
    AuditEvent e;
    e.timestamp_ms = datetime::now_unix_millis_u64();
    e.event_type = type;
    e.description = std::move(description);
    e.reason = std::move(reason);
    e.affected_memory_ids = std::move(ids);
    e.metadata = std::move(metadata);
    e.hash_format = std::string(kHashFormat);

    std::unique_lock l(mu_);
    // Wait for room before taking a number, so that events enter the
    // channel in chain order.
    if (writer_running_ && !writer_stopping_)
        space_cv_.wait(l, [&] { return pending_.size() < kMaxPendingEvents || !writer_running_ || writer_stopping_; });
    // Number, previous hash and new head change together under mu_. If the lock were released in
    // between, two events could name the same predecessor and the chain would fork.
    ++id_counter_;
    e.id = format_event_id(id_counter_);
    e.previous_hash = chain_head_;
    e.event_hash = event_content_hash(e);
    chain_head_ = e.event_hash;
    // Without a log nothing gets sealed, so the sealed head moves only once a path is set.
    if (log_path_) sealed_head_ = chain_head_;
    if (writer_running_ && !writer_stopping_) {
        // Queues a copy, because the event itself is moved into the window below. The queue thus
        // always matches the newest entries of events_, which reconcile and take_up_foreign rely
        // on when they count positions.
        pending_.push_back(e);
        work_cv_.notify_one();
    } else if (writer_ever_started_) {
        // Reached only after a writer had been started and then stopped. The event still enters
        // the in-memory window, but no line is queued for the file.
        err_line("[QVZ·审计·警告] 异步持久化通道已关闭: sending on a closed channel");
        err_line("[QVZ·审计·封印] 封印异步写入通道已关闭: sending on a closed channel");
    }
    events_.push_front(std::move(e));
    // Counts events that the window has already dropped, so it can exceed events_.size().
    ++total_events_;
    while (events_.size() > max_in_memory_) events_.pop_back();
}

// Copies what it needs under mu_ and writes the file without it, so recording is not held up by
// the disk. It takes mu_ itself, so its callers enter without holding it.
void AuditTrail::write_seal() {
    std::optional<fs::path> seal;
    std::string text;
    {
        std::lock_guard l(mu_);
        sealed_head_ = chain_head_;
        seal = seal_path_;
        text = seal_text(chain_head_, extent_);
    }
    if (!seal) return;
    auto w = atomic_file::write_atomic(*seal, text);
    if (!w) {
        err_line(fmt::format("[QVZ·审计·封印] 写入封印文件失败: {}", os_text(w.error())));
        return;
    }
    std::lock_guard l(mu_);
    // Set only after the file was written; a failed write leaves the earlier verdict in place.
    seal_verified_ = true;
}

LogExtent AuditTrail::log_extent() const {
    std::lock_guard l(mu_);
    return extent_;
}

// Takes the file lock before looking at seal, anchors and log, and keeps it until the file's mark
// is recorded. Errors return before the writer starts, with the paths already set. Faults found in
// the log's content do not stop the load: they go into the report and to stderr.
std::expected<LoadReport, std::error_code> AuditTrail::enable_persistence(const fs::path& path) {
    LoadReport report;
    fs::path seal = path;
    seal += ".seal";
    fs::path hidden = path;
    hidden += ".hidden";
    fs::path anchors_file;
    {
        std::lock_guard l(mu_);
        log_path_ = path;
        seal_path_ = seal;
        hidden_path_ = hidden;
        // An anchor path that was set earlier is kept; only without one does it default to a name
        // next to the log.
        if (!anchors_path_) {
            fs::path a = path;
            a += ".anchors.jsonl";
            anchors_path_ = a;
        }
        anchors_file = *anchors_path_;
    }

    // Hidden list.
    if (auto text = platform::read_file(hidden, platform::FileKind::Regular)) {
        std::set<std::string> ids;
        for (std::string_view line : locked_jsonl::split_lines(*text).lines) ids.emplace(line);
        std::lock_guard l(mu_);
        // Adds to what is already hidden, so ids hidden before this call are not lost.
        hidden_ids_.insert(ids.begin(), ids.end());
        if (!hidden_ids_.empty())
            err_line(fmt::format("[QVZ·审计] 从文件加载了 {} 条隐藏记录（这些记录不会出现在联想足迹中）",
                                 hidden_ids_.size()));
    }

    // The whole load sees one state of the log: no other process appends
    // or migrates meanwhile.
    std::optional<locked_jsonl::FileLock> held;
    {
        auto file_lock = locked_jsonl::FileLock::acquire(path);
        if (!file_lock) return std::unexpected(file_lock.error());
        held.emplace(std::move(*file_lock));
    }

    // The overload with an error code does not throw; when the check itself fails, the log is
    // treated as absent.
    std::error_code exists_ec;
    const bool log_exists = fs::exists(path, exists_ec);
    auto seal_file = platform::read_file(seal, platform::FileKind::Regular);
    const SealRecord sealed_record = seal_file ? parse_seal(*seal_file) : SealRecord{};
    // What the log should hold: what the seal recorded when it recorded
    // more than the file now has (a cut log stays reported), else the file.
    auto take_extent = [&](const LogExtent& in_file) {
        // Example: the seal recorded 10 events and the file has 7. The extent stays at 10, so
        // verify_chain goes on reporting the loss instead of accepting the shorter file as the new
        // normal.
        LogExtent e = in_file;
        if (sealed_record.extent && sealed_record.extent->event_count > 0) {
            if (auto short_of = check_log_extent(path, *sealed_record.extent)) {
                report.short_of_seal = short_of;
                err_line("[QVZ·审计·封印·告警] " + *short_of);
                e = *sealed_record.extent;
                // If the start of the log is gone but it has since grown past the recorded count,
                // say 10 recorded and 12 present, the larger number is kept with the recorded
                // first id.
                e.event_count = std::max(e.event_count, in_file.event_count);
            }
        }
        std::lock_guard l(mu_);
        extent_ = e;
    };
    // Even with no file the seal must be consulted: one that recorded events means the log has
    // disappeared.
    if (!log_exists) take_extent({});

    // Anchors.
    std::vector<TrustAnchor> read_anchors;
    if (auto text = platform::read_file(anchors_file, platform::FileKind::Regular)) {
        for (std::string_view line : locked_jsonl::split_lines(*text).lines) {
            auto a = parse_trust_anchor(line);
            if (!a) {
                err_line(fmt::format("[QVZ·审计·锚点] 锚点文件 {} 中存在无法解析的行，已跳过（可能损坏）",
                                     anchors_file.string()));
                continue;
            }
            read_anchors.push_back(std::move(*a));
        }
        if (text::trim(*text).empty())
            err_line(fmt::format("[QVZ·审计·锚点·告警] 锚点文件 {} 为空（历史锚点可能已丢失）", anchors_file.string()));
        if (!read_anchors.empty()) {
            err_line(fmt::format("[QVZ·审计·锚点] 从磁盘恢复 {} 条历史信任锚点", read_anchors.size()));
            std::lock_guard l(mu_);
            // Replaces the anchors in memory only when at least one was read, so an empty or
            // unreadable file does not wipe them.
            anchors_ = read_anchors;
        }
    }

    if (log_exists) {
        if (read_anchors.empty())
            err_line(fmt::format("[QVZ·审计·锚点·告警] 审计日志存在但未能从 {} 恢复任何历史锚点：锚点证据可能丢失或"
                                 "文件损坏，建议核查",
                                 anchors_file.string()));

        auto mapped = locked_jsonl::MappedFile::open(path);
        if (!mapped) return std::unexpected(mapped.error());
        const std::string_view log_text = mapped->text();
        ScannedLog log = scan_log(log_text, max_in_memory_);
        // Must come before migration, which replaces the log and then sets the extent from the
        // lines it wrote.
        take_extent(LogExtent{log.first_id, log.events});
        report.events_read = log.events;
        report.unreadable_lines = log.unreadable;
        report.torn_last_line = log.torn;
        if (log.unreadable > 0)
            err_line(fmt::format("[QVZ·审计·警告] 审计日志 {} 中有 {} 行无法读取（已跳过，文件保持原样）",
                                 path.string(), log.unreadable));
        if (log.torn)
            err_line(fmt::format("[QVZ·审计·警告] 审计日志 {} 的末行不完整（写入可能曾被中断），下次追加前先补齐换行",
                                 path.string()));
        if (log.events > 0)
            err_line(fmt::format("[QVZ·审计] 从文件加载了 {} 条历史审计事件（内存保留 {} 条）", log.events,
                                 log.tail.size()));

        bool migrate = false;
        if (log.any_legacy) {
            // Rehashing makes every line consistent again, so a line edited
            // under the current format would be sealed in: refuse then.
            if (log.first_bad_current) {
                report.migration_refused = true;
                err_line(fmt::format("[QVZ·审计·警告] 旧格式迁移已取消：事件 id={} 的 canonical_v2 哈希无法复算，"
                                     "审计日志保持原样，请人工核查",
                                     *log.first_bad_current));
            } else {
                migrate = true;
            }
        } else if (log.first_break) {
            report.broken = log.first_break;
            err_line(*log.first_break);
        }

        if (migrate) {
            // Reads the log a second time because the scan kept only the newest events, while the
            // rewrite needs all of them.
            ParsedLog all = parse_log(log_text);
            std::string prev;
            std::string out;
            out.reserve(log_text.size() + all.events.size() * 64);
            for (AuditEvent& e : all.events) {
                // Each event is linked to the new hash of the one before it; the first gets an
                // empty link. Ids, times and texts stay the same, but each hash may change, so
                // hashes stored elsewhere, such as in anchors, may no longer be found.
                e.previous_hash = prev;
                e.hash_format = std::string(kHashFormat);
                e.event_hash = hash_canonical(canonical_text(e, prev));
                prev = e.event_hash;
                out += serialize_audit_event(e);
                out += '\n';
            }
            fs::path backup = path;
            backup += fmt::format(".legacy-{}.bak", datetime::now_unix_millis_u64());
            // The backup holds the log's exact bytes and must be on disk before the log is
            // replaced. If it cannot be written, the load stops with the original untouched.
            if (auto b = atomic_file::write_atomic(backup, log_text); !b) return std::unexpected(b.error());
            if (auto w = atomic_file::write_atomic(path, out); !w) return std::unexpected(w.error());
            report.migrated = all.events.size();
            {
                std::lock_guard l(mu_);
                extent_ = LogExtent{all.events.empty() ? std::string() : all.events.front().id, all.events.size()};
            }
            err_line(fmt::format("[QVZ·审计] 已将 {} 条旧格式事件迁移为 canonical_v2（历史锚点需重新锚定）",
                                 all.events.size()));
            if (all.unreadable > 0)
                err_line(fmt::format("[QVZ·审计·警告] 迁移未能读取的 {} 行未写入新日志，原文件保留在 {}",
                                     all.unreadable, backup.string()));
            // The scanned tail still carries the old hashes, so it is rebuilt from the rewritten
            // events; otherwise new events would link to a hash the file no longer has.
            log.tail.clear();
            const size_t keep = std::min<size_t>(all.events.size(), max_in_memory_);
            // Takes the last `keep` events, oldest first: with 5000 events and room for 1000 it
            // starts at index 4000.
            for (size_t i = all.events.size() - keep; i < all.events.size(); ++i)
                log.tail.push_back(std::move(all.events[i]));
        }

        {
            std::lock_guard l(mu_);
            // Goes by the highest number seen, not the number of lines, so new ids do not repeat
            // old ones even if the log has gaps. Events recorded before the load may already have
            // pushed the counter higher.
            id_counter_ = std::max(id_counter_, log.max_id);
            // Numbers up to here are taken as already counted in extent_; write_batch adds only
            // those above.
            counted_through_ = id_counter_;
            // The tail runs oldest first and each event is pushed to the front, which leaves the
            // newest at the front as the window requires.
            for (AuditEvent& e : log.tail) events_.push_front(std::move(e));
            while (events_.size() > max_in_memory_) events_.pop_back();
            total_events_ = log.events;
            if (!events_.empty()) chain_head_ = events_.front().event_hash;
            if (migrate) sealed_head_ = chain_head_;
        }
        // Migration changed the last hash, so the old seal can no longer match. The new one is
        // written first and read back for the check that follows.
        if (migrate) write_seal();

        // Seal check.
        if (migrate) seal_file = platform::read_file(seal, platform::FileKind::Regular);
        const bool log_empty = log_text.empty();
        const std::string s = seal_file ? parse_seal(*seal_file).head : std::string();
        auto seal_missing = [&] {
            err_line(fmt::format("[QVZ·审计·封印·告警] 审计日志存在但封印文件缺失：{} 封印可能被外部删除，建议人工核查",
                                 seal.string()));
            std::lock_guard l(mu_);
            seal_verified_ = false;
        };
        if (!seal_file) {
            if (log_empty) write_seal();
            else seal_missing();
        } else if (s.empty()) {
            // An empty seal beside events is no seal at all.
            if (log.events == 0) write_seal();
            else seal_missing();
        } else {
            std::string sealed;
            {
                std::lock_guard l(mu_);
                // On a first load nothing has set the sealed head yet, so the last event of the
                // log supplies the value to compare with.
                if (sealed_head_.empty()) sealed_head_ = chain_head_;
                sealed = sealed_head_;
            }
            if (s == sealed) {
                std::lock_guard l(mu_);
                seal_verified_ = true;
            } else if (chain_contains_hash(s)) {
                {
                    // The seal names an event that is in the chain but is not the newest. That is
                    // a normal state after an interrupted run, since the writer appends to the log
                    // first and updates the seal after it. The seal is then brought up to the
                    // current head.
                    std::lock_guard l(mu_);
                    sealed_head_ = chain_head_;
                }
                write_seal();
                std::lock_guard l(mu_);
                seal_verified_ = true;
            } else {
                err_line("[QVZ·审计·封印·告警] 完整性封印验证失败！");
                err_line(fmt::format("封印值: {}", s));
                err_line(fmt::format("当前值: {}", sealed));
                err_line("审计链可能已被篡改。建议立即审查审计日志文件。");
                std::lock_guard l(mu_);
                seal_verified_ = false;
            }
        }
    }

    // The baseline for noticing foreign changes, taken after any migration and while the file lock
    // is still held, so no other process can write in between. known_ is set here before the
    // writer starts and afterwards used only on the writer's thread, which is why it needs no
    // mutex.
    auto mark = locked_jsonl::mark_of(path);
    known_ = mark ? *mark : locked_jsonl::FileMark{};
    // Must be released before the writer starts, because the writer takes the same lock for each
    // batch.
    held.reset();

    // Writer thread.
    {
        std::lock_guard l(mu_);
        // A call on a trail whose writer already runs repeats the load but does not start a second
        // thread.
        if (writer_running_) return report;
        // Set before the thread exists, so events recorded from now on are queued and wait for it.
        writer_running_ = true;
        writer_stopping_ = false;
        writer_exited_ = false;
        writer_ever_started_ = true;
    }
    try {
        writer_thread_ = std::thread([this] { writer_main(); });
    } catch (const std::system_error& e) {
        std::lock_guard l(mu_);
        writer_running_ = false;
        // Cleared as well, so that record() does not report a closed channel for a writer that
        // never ran.
        writer_ever_started_ = false;
        return std::unexpected(e.code());
    }
    err_line(fmt::format("[QVZ·审计] 异步持久化已启动，后台线程: {}", kWriterThreadName));
    return report;
}

// Asks the writer to finish and waits up to `wait` for it. Returns at once when no writer was ever
// started or it has already been joined.
void AuditTrail::shutdown_writer(std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    if (!writer_running_ && !writer_thread_.joinable()) return;
    writer_stopping_ = true;
    work_cv_.notify_all();
    // Callers waiting in record() for room must wake too; they then add their event to the window
    // without queueing it.
    space_cv_.notify_all();
    const bool done = exit_cv_.wait_for(l, wait, [&] { return writer_exited_; });
    l.unlock();
    if (writer_thread_.joinable()) {
        if (done)
            writer_thread_.join();
        else
            writer_thread_.detach();  // a stuck disk must not hold the exit
    }
}

// Takes the whole queue at once and writes it without holding mu_, so recording goes on during the
// disk work. The thread ends only when it is stopping and the queue is empty, so a stop still
// writes what was queued.
void AuditTrail::writer_main() {
    name_thread(kWriterThreadName);
    std::vector<AuditEvent> batch;
    for (;;) {
        {
            std::unique_lock l(mu_);
            work_cv_.wait(l, [&] { return !pending_.empty() || writer_stopping_; });
            if (pending_.empty()) break;
            batch.clear();
            // The batch is emptied and swapped with the queue, so both vectors keep reusing their
            // storage. The queue is now empty and any waiting recorders have room.
            batch.swap(pending_);
            space_cv_.notify_all();
        }
        write_batch(batch);
    }
    // A last try for lines an earlier append could not write.
    if (!unwritten_.empty()) {
        // The batch goes in empty; write_batch puts the carried lines into it, so it is never
        // empty where its first element is needed.
        batch.clear();
        write_batch(batch);
    }
    err_line("[QVZ·审计] 异步持久化线程已退出");
    // The last step of the thread: shutdown_writer waits for this flag, so the join that follows
    // is short.
    std::lock_guard l(mu_);
    writer_running_ = false;
    writer_exited_ = true;
    exit_cv_.notify_all();
}

// Under the file lock: checks whether the file changed, adjusts the batch if so, appends it and
// then writes the seal. Runs only on the writer thread, hence unwritten_ and
// write_failure_reported_ are used without mu_. The batch or the carried lines must hold at least
// one event.
void AuditTrail::write_batch(std::vector<AuditEvent>& batch) {
    // What an earlier append could not write goes first: the chain in
    // memory already holds it, so the file must too, in the same order.
    const size_t carried = unwritten_.size();
    if (!unwritten_.empty()) {
        batch.insert(batch.begin(), std::make_move_iterator(unwritten_.begin()),
                     std::make_move_iterator(unwritten_.end()));
        unwritten_.clear();
    }
    fs::path log;
    std::optional<fs::path> seal;
    {
        std::lock_guard l(mu_);
        log = *log_path_;
        seal = seal_path_;
    }
    // Logged once per run of failures; the recovery is logged too.
    auto report_failure = [&](std::string_view what, std::error_code ec) {
        if (write_failure_reported_) return;
        write_failure_reported_ = true;
        err_line(fmt::format("[QVZ·审计·警告] 审计日志写入失败（事件保留在内存中，下次写入时补写；之后的失败不再提示）: {}: {}",
                             what, os_text(ec)));
    };
    auto keep_unwritten = [&] { unwritten_ = std::move(batch); };
    auto lock = locked_jsonl::FileLock::acquire(log);
    if (!lock) {
        report_failure("加锁", lock.error());
        keep_unwritten();
        return;
    }
    auto mark = locked_jsonl::mark_of(log);
    // The mark must be compared under the file lock, or another process could append between this
    // check and our own append. An empty file has no events to reconcile with.
    if (mark && *mark != known_ && mark->size > 0) {
        // Changed since our last line: appended by another process (same
        // file, grown), or rewritten, swapped or cut (another file, or
        // shrunk).
        const bool appended = known_.exists() && mark->ino == known_.ino && mark->dev == known_.dev &&
                              mark->size > known_.size;
        // For a plain append only the new part is read: if the file grew from 500 to 800 bytes,
        // reading starts at byte 500. Otherwise the whole file is read, since nothing known about
        // the old one still holds.
        auto text = locked_jsonl::read_from(log, appended ? known_.size : 0);
        if (text) {
            ParsedLog found = parse_log(*text);
            if (!found.events.empty()) reconcile(batch, found.events, appended);
        }
    }
    if (mark) known_ = *mark;
    // reconcile can empty the batch when the file already ends with its last event; there is
    // nothing left to append then.
    if (batch.empty()) return;
    std::string out;
    for (const AuditEvent& e : batch) {
        out += serialize_audit_event(e);
        out += '\n';
    }
    auto written = locked_jsonl::append(log, out);
    if (!written) {
        report_failure(log.string(), written.error());
        // Keeps the whole batch in order for the next call, which puts it ahead of newer events.
        keep_unwritten();
        return;
    }
    // The mark after our own append, so these bytes are not taken for another process's next time.
    known_ = *written;
    if (write_failure_reported_) {
        write_failure_reported_ = false;
        if (carried > 0)
            err_line(fmt::format("[QVZ·审计] 审计日志恢复写入：此前未能落盘的 {} 条事件已补写", carried));
    }
    std::string text;
    {
        std::lock_guard l(mu_);
        for (const AuditEvent& e : batch) {
            const uint64_t n = event_id_number(e.id).value_or(0);
            // Events the extent already includes are not counted twice, for example lines written
            // again after the file lost them. With counted_through_ at 20, a batch of 19, 20 and
            // 21 adds one. An id without a number gives 0 and is always counted.
            if (n <= counted_through_ && n != 0) continue;
            if (extent_.event_count == 0) extent_.first_event_id = e.id;
            ++extent_.event_count;
            counted_through_ = std::max(counted_through_, n);
        }
        // Seals the last event of this batch, not chain_head_: that may already belong to an event
        // still in the queue, and the seal would then name a hash the file does not contain.
        text = seal_text(batch.back().event_hash, extent_);
    }
    if (seal) {
        // Comes after the append on purpose. Stopping between the two leaves a seal that is behind
        // the log, which the next load accepts and updates; the other order would leave a seal
        // naming an event the log lacks.
        auto w = atomic_file::write_atomic(*seal, text);
        if (!w) report_failure(seal->string(), w.error());
    }
}

// Decides how our unwritten events fit onto a file that changed, by looking up the file's last
// hash in our own chain. Three outcomes: the batch fits as it is, the batch is replaced by what
// the file lacks, or the file ends on a foreign event and our events are relinked behind it.
void AuditTrail::reconcile(std::vector<AuditEvent>& batch, const std::vector<AuditEvent>& file_events,
                           bool appended) {
    {
        std::lock_guard l(mu_);
        const std::string& tail = file_events.back().event_hash;
        // The file ends where the batch begins: nothing is missing (this
        // holds even when the batch is too long for the window).
        if (!batch.empty() && batch.front().previous_hash == tail) return;
        // Newest first: the queued events, then `batch` (newest last), then
        // what was written before.
        size_t at = 0;
        while (at < events_.size() && events_[at].event_hash != tail) ++at;
        // The newest pending_.size() entries of the window are still queued and will be written by
        // a later batch, so only a match older than those counts here.
        if (at < events_.size() && at >= pending_.size()) {
            // The file ends on our own chain (it was swapped back, or lines
            // of a failed append did land): it lacks exactly the events
            // after its tail that are not queued.
            std::vector<AuditEvent> lacking(events_.begin() + static_cast<std::ptrdiff_t>(pending_.size()),
                                            events_.begin() + static_cast<std::ptrdiff_t>(at));
            // The window is newest first and the file oldest first. Example: the window is 9 8 7 6
            // 5 with 8 and 9 queued, and the file ends at 5: the slice 7 6 becomes 6 7. Had the
            // file ended at 7, the slice would be empty and nothing would be written.
            std::reverse(lacking.begin(), lacking.end());
            batch = std::move(lacking);
            return;
        }
    }
    take_up_foreign(batch, file_events, !appended);
}

// Gives our unwritten events new numbers, links and hashes so that they follow the file's last
// event, then rebuilds the window, counters and heads to match. All of it happens under mu_, since
// queued events are changed too. Both `batch` and `foreign` must be non-empty. An id or hash that
// was read from memory earlier may differ afterwards.
void AuditTrail::take_up_foreign(std::vector<AuditEvent>& batch, const std::vector<AuditEvent>& foreign,
                                 bool replaced) {
    std::lock_guard l(mu_);
    const std::string tail_hash = foreign.back().event_hash;
    uint64_t file_max = 0;
    for (const AuditEvent& e : foreign)
        if (auto n = event_id_number(e.id)) file_max = std::max(file_max, *n);

    // Our unwritten events, oldest first: the batch, then what was queued
    // since. They are the newest entries of the in-memory window.
    const size_t ours = batch.size() + pending_.size();
    // The window may have dropped some of our events already, so no more are removed than it
    // holds.
    const size_t in_window = std::min(ours, events_.size());
    for (size_t i = 0; i < in_window; ++i) events_.pop_front();
    // Entries from before came from a file that is no longer there, so they must not be linked
    // with the new one's.
    if (replaced) events_.clear();

    uint64_t seq = file_max;
    // Numbers start above both the file's highest and our own earlier ones. If the file ends at 12
    // and our batch starts at 10, it is renumbered from 13; if the file ends at 7, seq becomes 9
    // and the batch keeps 10.
    if (auto first = event_id_number(batch.front().id)) seq = std::max(seq, *first - 1);
    std::string prev = tail_hash;
    auto relink = [&](AuditEvent& e) {
        e.id = format_event_id(++seq);
        e.previous_hash = prev;
        e.event_hash = hash_canonical(canonical_text(e, prev));
        prev = e.event_hash;
    };
    for (AuditEvent& e : batch) relink(e);
    // The queued events are changed in place and stay queued; they must follow the batch so that
    // the next write continues the same chain.
    for (AuditEvent& e : pending_) relink(e);

    // The window stays one slice of the file: the other process's events,
    // then ours.
    const size_t keep_foreign = std::min<size_t>(foreign.size(), max_in_memory_);
    for (size_t i = foreign.size() - keep_foreign; i < foreign.size(); ++i) events_.push_front(foreign[i]);
    for (const AuditEvent& e : batch) events_.push_front(e);
    for (const AuditEvent& e : pending_) events_.push_front(e);
    while (events_.size() > max_in_memory_) events_.pop_back();
    // After a plain append only the foreign events are new, as ours were counted when recorded.
    // After a replacement the total starts over: 20 events in the file and 3 of ours give 23.
    total_events_ = replaced ? foreign.size() + ours : total_events_ + foreign.size();
    if (replaced || extent_.event_count == 0) extent_ = LogExtent{foreign.front().id, 0};
    // Only the foreign events are added. Ours are counted by write_batch once they have actually
    // been appended.
    extent_.event_count += foreign.size();
    counted_through_ = std::max(counted_through_, file_max);
    id_counter_ = seq;
    chain_head_ = prev;
    sealed_head_ = prev;
}

// Reads events_ without locking, so the caller must hold mu_, as chain_contains_hash does.
bool AuditTrail::contains_in_memory(std::string_view hash) const {
    for (const AuditEvent& e : events_)
        if (e.event_hash == hash) return true;
    return false;
}

// Reads the log from the start, so its cost grows with the file. mu_ is held only to copy the
// path. An unreadable or missing log gives the same answer as a hash that is not there.
bool AuditTrail::log_contains(std::string_view hash) const {
    std::optional<fs::path> log;
    {
        std::lock_guard l(mu_);
        log = log_path_;
    }
    if (!log) return false;
    auto mapped = locked_jsonl::MappedFile::open(*log);
    if (!mapped) return false;
    const std::string_view text = mapped->text();
    for (std::string_view line : locked_jsonl::split_lines(text).lines) {
        // Only lines that name the hash are worth reading in full.
        if (line.find(hash) == std::string_view::npos) continue;
        // The text may also occur in another field, such as the next event's previous_hash, so
        // only a match in event_hash itself counts.
        auto e = deserialize_audit_event(line);
        if (e && e->event_hash == hash) return true;
    }
    return false;
}

// Tries the window first because it is cheap; events it has dropped can still be found in the
// file. The lock must be let go before log_contains, which takes it again.
bool AuditTrail::chain_contains_hash(std::string_view hash) const {
    {
        std::lock_guard l(mu_);
        if (contains_in_memory(hash)) return true;
    }
    return log_contains(hash);
}

// Counts only the events held in memory, so the sum can be lower than total_events().
std::map<std::string, uint64_t> AuditTrail::count_by_event_type() const {
    std::map<std::string, uint64_t> out;
    std::lock_guard l(mu_);
    for (const AuditEvent& e : events_) ++out[std::string(event_type_name(e.event_type))];
    return out;
}

// A fault in the window is returned as it is; only a valid window goes on to the comparison with
// the file. So even an empty window can end as invalid when the log should hold events.
AuditChainReport AuditTrail::verify_chain() const {
    std::optional<fs::path> log;
    LogExtent extent;
    AuditChainReport r = verify_window(log, extent);
    // The window verifies on its own even when the log lost its head or
    // everything: compare the log with what was written to it (outside the
    // lock; the log may be large).
    if (r.valid && log) {
        if (auto short_of = check_log_extent(*log, extent)) {
            r.valid = false;
            r.message = *short_of;
        }
    }
    return r;
}

// Hands out the path and the extent taken under the same lock as the check, so the caller compares
// the file with figures that belong to this window.
AuditChainReport AuditTrail::verify_window(std::optional<fs::path>& log, LogExtent& extent) const {
    std::lock_guard l(mu_);
    log = log_path_;
    extent = extent_;
    AuditChainReport r;
    if (events_.empty()) {
        r.valid = true;
        r.message = "审计链为空，无需验证";
        return r;
    }
    // Goes from the oldest pair to the newest, so the oldest break is reported. A single event has
    // no pair to check. The empty case returned above, which keeps size() - 1 from wrapping.
    for (size_t i = events_.size() - 1; i >= 1; --i) {
        const AuditEvent& newer = events_[i - 1];
        const AuditEvent& older = events_[i];
        if (newer.previous_hash != older.event_hash) {
            // Counted from the newest event as 0, and it names the older event of the broken pair.
            r.broken_at = i;
            r.message = fmt::format("事件 #{}→#{} 哈希链断裂：id={} 的 previous_hash 与 id={} 的 event_hash 不匹配", i,
                                    i - 1, newer.id, older.id);
            return r;
        }
    }
    for (const AuditEvent& e : events_) {
        if (event_content_hash(e) != e.event_hash) {
            r.legacy_format = e.is_legacy();
            r.message = fmt::format("事件 (id={}) 的内容哈希不匹配（canonical_v2）{}", e.id,
                                    r.legacy_format ? "；该事件为未迁移的旧格式，请触发一次迁移" : "");
            return r;
        }
    }
    r.valid = true;
    r.message = fmt::format("审计链完整，共 {} 条事件", events_.size());
    return r;
}

uint64_t AuditTrail::anchor_count() const { return anchors().size(); }

std::optional<uint64_t> AuditTrail::last_anchor_at() const {
    const std::vector<TrustAnchor> list = anchors();
    if (list.empty()) return std::nullopt;
    return list.back().created_at_ms;
}

// Newest first, since events() returns that order. Without a limit 100 records are returned, and a
// larger request is capped at 1000; a limit of 0 gives none. Hidden or filtered events do not use
// up the limit. Only the in-memory window is searched.
std::vector<memory_store::AuditEventRecord> AuditTrail::query(const memory_store::AuditQuery& q) const {
    const size_t limit = q.limit ? static_cast<size_t>(std::min<uint64_t>(*q.limit, 1000)) : 100;
    const std::set<std::string> hidden = hidden_ids();
    std::vector<memory_store::AuditEventRecord> out;
    for (const AuditEvent& e : events()) {
        if (out.size() >= limit) break;
        if (hidden.contains(e.id)) continue;
        // Both time limits are inclusive: an event exactly at from_ms or to_ms is returned.
        if (q.from_ms && e.timestamp_ms < *q.from_ms) continue;
        if (q.to_ms && e.timestamp_ms > *q.to_ms) continue;
        const std::string_view type = event_type_name(e.event_type);
        if (q.event_types && std::find(q.event_types->begin(), q.event_types->end(), type) == q.event_types->end())
            continue;
        if (q.memory_id && std::find(e.affected_memory_ids.begin(), e.affected_memory_ids.end(), *q.memory_id) ==
                               e.affected_memory_ids.end())
            continue;
        out.push_back({e.id, e.timestamp_ms, std::string(type), e.description, e.reason, e.affected_memory_ids,
                       e.metadata, e.previous_hash, e.event_hash, e.hash_format});
    }
    return out;
}

// Each anchor must name an event still in the chain, and time and event count must not go
// backwards from one anchor to the next. Equal values pass, and so does an empty list. Stops at
// the first fault and logs it.
bool AuditTrail::verify_anchor_chain() const {
    const std::vector<TrustAnchor> list = anchors();
    for (const TrustAnchor& a : list) {
        if (a.last_event_hash.empty()) {
            err_line(fmt::format("[QVZ·审计·锚点] 锚点 {} 的 last_event_hash 为空，非法锚点", a.anchor_id));
            return false;
        }
        // An anchor whose event has left the window costs a read of the log, so many old anchors
        // make this slow.
        if (!chain_contains_hash(a.last_event_hash)) {
            err_line(fmt::format("[QVZ·审计·锚点] 锚点 {} 的 last_event_hash {} 不在审计事件链中，锚点悬空",
                                 a.anchor_id, a.last_event_hash));
            return false;
        }
    }
    for (size_t i = 1; i < list.size(); ++i) {
        const TrustAnchor& a = list[i];
        const TrustAnchor& p = list[i - 1];
        if (a.created_at_ms < p.created_at_ms) {
            err_line(fmt::format("[QVZ·审计·锚点] 锚点链时间异常: {} 的时间戳 ({}) 早于 {} ({})", a.anchor_id,
                                 a.created_at_ms, p.anchor_id, p.created_at_ms));
            return false;
        }
        if (a.total_events_at_anchor < p.total_events_at_anchor) {
            err_line(fmt::format("[QVZ·审计·锚点] 锚点链事件计数异常: {} 的事件数 ({}) 少于 {} ({})", a.anchor_id,
                                 a.total_events_at_anchor, p.anchor_id, p.total_events_at_anchor));
            return false;
        }
    }
    return true;
}

// Returns copies, so callers can go through them without the lock while new events arrive. A limit
// above the window's size returns all of it.
std::vector<AuditEvent> AuditTrail::events(size_t limit) const {
    std::lock_guard l(mu_);
    const size_t n = std::min(limit, events_.size());
    return std::vector<AuditEvent>(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t AuditTrail::in_memory_count() const {
    std::lock_guard l(mu_);
    return events_.size();
}
uint64_t AuditTrail::total_events() const {
    std::lock_guard l(mu_);
    return total_events_;
}
uint64_t AuditTrail::id_counter() const {
    std::lock_guard l(mu_);
    return id_counter_;
}
std::string AuditTrail::chain_head() const {
    std::lock_guard l(mu_);
    return chain_head_;
}
std::string AuditTrail::sealed_head() const {
    std::lock_guard l(mu_);
    return sealed_head_;
}
bool AuditTrail::seal_verified() const {
    std::lock_guard l(mu_);
    return seal_verified_;
}
std::vector<TrustAnchor> AuditTrail::anchors() const {
    std::lock_guard l(mu_);
    return anchors_;
}
// Reaches only events now in the window; later ones of the same type are not hidden. The result
// counts matches, including any hidden before. mu_ stays held during the file write, so recording
// waits for it.
size_t AuditTrail::hide_events_of_type(AuditEventType type) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const AuditEvent& e : events_) {
        if (e.event_type != type) continue;
        hidden_ids_.insert(e.id);
        ++n;
    }
    if (n == 0 || !hidden_path_) return n;
    std::string text;
    // The file is written anew with the complete set, one id per line, which is how
    // enable_persistence reads it back.
    for (const std::string& id : hidden_ids_) text += id + "\n";
    if (auto w = atomic_file::write_atomic(*hidden_path_, text); !w)
        err_line(fmt::format("[QVZ·审计] 隐藏集合写盘失败（重启后隐藏将失效）: {} - {}", hidden_path_->string(),
                             w.error().message()));
    return n;
}

std::set<std::string> AuditTrail::hidden_ids() const {
    std::lock_guard l(mu_);
    return hidden_ids_;
}
std::optional<fs::path> AuditTrail::log_path() const {
    std::lock_guard l(mu_);
    return log_path_;
}

// Swaps the window only; chain head, counters and queue stay as they were, so what is recorded
// next links to the old head.
void AuditTrail::replace_events_for_test(std::vector<AuditEvent> newest_first) {
    std::lock_guard l(mu_);
    events_.assign(newest_first.begin(), newest_first.end());
}

void AuditTrail::set_anchors_for_test(std::vector<TrustAnchor> anchors) {
    std::lock_guard l(mu_);
    anchors_ = std::move(anchors);
}

// Gives null when the store holds no trail or one of another type, so callers must check. The lock
// covers the lookup only: the pointer owns nothing and holds good only while the store keeps that
// object.
AuditTrail* trail_of(memory_store::MemoryStore& store) {
    auto g = sync::rwlock_read_or_recover(store.audit.lock);
    return dynamic_cast<AuditTrail*>(store.audit.value.get());
}

}  // namespace qvz::audit_trail
