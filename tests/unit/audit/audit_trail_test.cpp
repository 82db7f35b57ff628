/*
 * Tests an audit trail whose events are linked by hash, held in memory and written in the
 * background to a log of one JSON line per event, with a seal file that names the newest hash. The
 * helpers forge chains with the same hash functions, put them in a temporary folder, open a trail
 * on it and read the log back as a checked chain. Since writes are asynchronous, a test stops the
 * writer or polls before it reads the files. Events in memory run newest first, while forged
 * chains and log lines run oldest first, so some tests turn one of them round.
 */
#include "audit/audit_trail.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/text.hpp"
#include "test_support.hpp"

namespace qvz::audit_trail {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Leaves hash_format, event_hash and previous_hash empty; a test that needs a hashed event fills
// them in itself. The Chinese description and reason show whether UTF-8 text passes unchanged into
// the canonical text and the JSON line.
AuditEvent example_event() {
    AuditEvent e;
    e.id = "audit_0000000000000001";
    e.timestamp_ms = 42;
    e.event_type = AuditEventType::MemoryArchived;
    e.description = "归档";
    e.reason = "用户操作";
    e.affected_memory_ids = {"m1"};
    return e;
}

// A chain of `n` canonical events as the trail would write them.
std::vector<AuditEvent> make_chain(size_t n, uint64_t first_seq = 1) {
    std::vector<AuditEvent> out;
    std::string prev;
    // Ids and timestamps rise with the index: make_chain(3) gives numbers 1, 2, 3 at 1000, 1001,
    // 1002. The first event has an empty previous_hash because prev starts out empty.
    for (size_t i = 0; i < n; ++i) {
        AuditEvent e;
        e.id = format_event_id(first_seq + i);
        e.timestamp_ms = 1000 + i;
        e.event_type = AuditEventType::MemoryArchived;
        e.description = "d" + std::to_string(i);
        e.reason = "r";
        e.affected_memory_ids = {"m" + std::to_string(i)};
        e.previous_hash = prev;
        e.hash_format = std::string(kHashFormat);
        // Hashing comes after the other fields are set. A test that changes a field afterwards
        // leaves event_hash stale, which is how the edited events further down are forged.
        e.event_hash = hash_canonical(canonical_text(e, prev));
        prev = e.event_hash;
        out.push_back(e);
    }
    return out;
}

// Ends each event with a newline, so the text has no torn last line unless a test appends one
// itself.
std::string log_text(const std::vector<AuditEvent>& events) {
    std::string out;
    for (const AuditEvent& e : events) out += serialize_audit_event(e) + "\n";
    return out;
}

// Lines of the log, read back and required to be one valid chain.
std::vector<AuditEvent> read_chain(const std::filesystem::path& log) {
    std::vector<AuditEvent> out;
    const std::string text = read_file(log);
    for (std::string_view line : locked_jsonl::split_lines(text).lines) {
        auto e = deserialize_audit_event(line);
        EXPECT_TRUE(e.has_value()) << line;
        // An unreadable line fails the test but is left out of the result, so the checks below
        // then compare its neighbours with each other.
        if (e) out.push_back(*e);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        // Recomputing the hash finds an edited field; the link to the line before finds a missing,
        // doubled or reordered one.
        EXPECT_EQ(event_content_hash(out[i]), out[i].event_hash) << out[i].id;
        if (i > 0) {
            EXPECT_EQ(out[i].previous_hash, out[i - 1].event_hash) << out[i].id;
            // Ids have to rise but need not be consecutive, so a gap in the numbers alone passes
            // here.
            EXPECT_GT(*event_id_number(out[i].id), *event_id_number(out[i - 1].id)) << out[i].id;
        }
    }
    return out;
}

// Opens a trail on `dir` with its start-up messages captured.
struct Opened {
    // Held by pointer, so the trail keeps its address when Opened is returned or moved.
    std::unique_ptr<AuditTrail> trail;
    std::string messages;
    LoadReport report;
};
// The capture has to begin before enable_persistence, because the messages are printed during that
// call. If the call fails, the test is marked as failed, but the trail still comes back, with a
// default report.
Opened open_trail(const std::filesystem::path& dir) {
    Opened o;
    o.trail = std::make_unique<AuditTrail>();
    testing::internal::CaptureStderr();
    auto r = o.trail->enable_persistence(dir / "audit.jsonl");
    o.messages = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.has_value());
    if (r) o.report = *r;
    return o;
}

// Stops the writer so that the files can be read with nothing more being added, and drops what is
// printed meanwhile. It must not be called while a test captures stderr itself, since GoogleTest
// allows one stderr capture at a time.
void close_trail(Opened& o) {
    testing::internal::CaptureStderr();
    o.trail->shutdown_writer(test::kPatience);
    testing::internal::GetCapturedStderr();
}

TEST(AuditHash, PublishedVectorsAndCanonicalExample) {
    EXPECT_EQ(hash_canonical("abc"), "ef09e0f4895a251d");
    const AuditEvent e = example_event();
    // The empty previous hash still leaves its separator, hence the bar at the start. The single
    // id appears as its length and text, 2:m1, and the empty metadata leaves nothing after the
    // last bar.
    EXPECT_EQ(canonical_text(e, ""), "|audit_0000000000000001|42|memory_archived|归档|用户操作|2:m1|");
    EXPECT_EQ(hash_canonical(canonical_text(e, "")), "e62ab06971366beb");
    // Reference SipHash-1-3 vector: key 00..0f, empty message.
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0xabac0158050fc4dcULL);
}

TEST(AuditHash, FieldEncodingAndCanonicalParts) {
    // The length counts UTF-8 bytes after escaping: a:b becomes a\:b, which is 4 bytes, and two
    // Chinese characters count as 6. Colon and backslash are escaped, comma and equals sign are
    // not; the length in front keeps those unambiguous.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a:b", "4:a\\:b"}, {"c", "1:c"}, {"审计", "6:审计"}, {"v\\1", "4:v\\\\1"}, {"a,b=c", "5:a,b=c"}, {"", "0:"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(encode_canonical_field(in), want) << in;

    // Ids keep the order given and are joined by commas. Metadata pairs come out sorted by key in
    // byte order, so A precedes b although it was passed second, and the same pairs give the same
    // hash in whatever order they were added.
    const CanonicalParts parts = canonical_ids_and_metadata({"x", "y:z"}, {{"b", "1"}, {"A", "2"}});
    EXPECT_EQ(parts.ids, "1:x,4:y\\:z");
    EXPECT_EQ(parts.metadata, "1:A=1:2&1:b=1:1");

    // Without ids and metadata both parts are empty, which leaves two bars at the end. The
    // previous hash leads the text, so the same event hashes differently at another place in the
    // chain.
    AuditEvent bare = example_event();
    bare.affected_memory_ids.clear();
    EXPECT_TRUE(canonical_text(bare, "ab").ends_with("|用户操作||"));
    EXPECT_TRUE(canonical_text(bare, "ab").starts_with("ab|audit_"));
}

TEST(AuditLimits, CharactersAndIdsAreCappedBeforeHashing) {
    struct Case {
        std::string text;
        bool cut;
    };
    // The limit counts characters, not bytes: 2048 Chinese characters take 6144 bytes and still
    // pass uncut, while one character more is cut.
    const std::vector<Case> cases{{std::string(2048, 'a'), false},
                                  {std::string(2049, 'a'), true},
                                  {text::repeat("审", 2048), false},
                                  {text::repeat("审", 2049), true}};
    for (const Case& c : cases) {
        std::string d = c.text, r = "ok";
        std::vector<std::string> ids;
        std::map<std::string, std::string> meta{{"k", c.text}};
        apply_limits(d, r, ids, meta);
        if (c.cut) {
            EXPECT_TRUE(d.ends_with("…(截断，原长 2049 字符)"));
            // The note comes on top of the 2048 characters kept, so a cut text is longer than the
            // limit. The metadata value was the same text and must be cut in the same way.
            EXPECT_EQ(text::char_count(d), 2048 + text::char_count("…(截断，原长 2049 字符)"));
            EXPECT_EQ(meta["k"], d);
        } else {
            EXPECT_EQ(d, c.text);
        }
    }

    std::string d, r;
    std::map<std::string, std::string> meta;
    std::vector<std::string> fifty(50, "m"), fifty_one(51, "m");
    apply_limits(d, r, fifty, meta);
    EXPECT_EQ(fifty.size(), 50u);
    apply_limits(d, r, fifty_one, meta);
    // A cut list of 51 still has 51 entries, because the note takes the last place after the fifty
    // ids. The size alone would not show the cut, so the last entry is checked too.
    ASSERT_EQ(fifty_one.size(), 51u);
    EXPECT_EQ(fifty_one.back(), "…(共 51 条，已截断)");

    AuditTrail trail;
    trail.record(AuditEventType::MemoryArchived, "d", "r", std::vector<std::string>(51, "x"), {});
    const AuditEvent e = trail.events().front();
    EXPECT_EQ(e.affected_memory_ids.back(), "…(共 51 条，已截断)");
    // Recomputing from the stored, shortened ids gives the stored hash only if the limits were
    // applied before hashing. In the other order a capped event would look edited.
    EXPECT_EQ(event_content_hash(e), e.event_hash);
}

TEST(AuditLine, WrittenCompactAndReadStrictly) {
    AuditEvent first = example_event();
    first.hash_format = std::string(kHashFormat);
    first.event_hash = hash_canonical(canonical_text(first, ""));
    // Set after the hash was taken, so event_hash does not cover it. Writing and parsing carry the
    // hash along without recomputing it; finding a mismatch is left to verification.
    first.metadata = {{"k", "值"}};
    const std::string line = serialize_audit_event(first);
    EXPECT_EQ(line,
              "{\"id\":\"audit_0000000000000001\",\"timestamp_ms\":42,\"event_type\":\"memory_archived\","
              "\"description\":\"归档\",\"reason\":\"用户操作\",\"affected_memory_ids\":[\"m1\"],\"metadata\":{\"k\":"
              "\"值\"},\"event_hash\":\"" +
                  first.event_hash + "\",\"hash_format\":\"canonical_v2\"}");
    EXPECT_EQ(deserialize_audit_event(line), first);
    AuditEvent escaped = first;
    // A raw newline would split one event over two log lines, so control characters have to be
    // escaped and come back unchanged, in keys as well as in values.
    escaped.description = "quote \" back \\ line\n\ttab";
    escaped.metadata = {{"k\"", "v\u0001"}};
    EXPECT_EQ(deserialize_audit_event(serialize_audit_event(escaped)), escaped);

    const std::string base =
        R"("id":"audit_0000000000000007","timestamp_ms":1,"description":"d","reason":"r","affected_memory_ids":[],"metadata":{})";
    // A line without hash fields is still readable and counts as legacy, and an unknown key such
    // as extra is passed over.
    auto legacy = deserialize_audit_event("{" + base + R"(,"event_type":"gc_cleanup","extra":1})");
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->is_legacy());
    EXPECT_EQ(legacy->hash_format, "");

    // In order: an unknown event type, one in the wrong case, none at all, a repeated reason, a
    // repeated and negative timestamp, a number with a leading zero, a repeated metadata key, text
    // after the closing brace, and no JSON. A repeated key is refused because either value could
    // be taken as the one that was hashed.
    const std::vector<std::string> unreadable{
        "{" + base + R"(,"event_type":"memory_archive"})",
        "{" + base + R"(,"event_type":"Memory_archived"})",
        "{" + base + "}",
        "{" + base + R"(,"event_type":"gc_cleanup","reason":"again"})",
        "{" + base + R"(,"event_type":"gc_cleanup","timestamp_ms":-1})",
        R"({"id":"a","timestamp_ms":01,"event_type":"gc_cleanup","description":"d","reason":"r","affected_memory_ids":[],"metadata":{}})",
        R"({"id":"a","timestamp_ms":1,"event_type":"gc_cleanup","description":"d","reason":"r","affected_memory_ids":[],"metadata":{"k":"1","k":"2"}})",
        R"({"id":"a","timestamp_ms":1,"event_type":"gc_cleanup","description":"d","reason":"r","affected_memory_ids":[],"metadata":{}}x)",
        "not json",
    };
    for (const std::string& l : unreadable) EXPECT_FALSE(deserialize_audit_event(l)) << l;
}

TEST(AuditRecord, ChainsRingAndCounts) {
    AuditTrail trail;
    EXPECT_TRUE(trail.count_by_event_type().empty());
    trail.record(AuditEventType::MemoryArchived, "a", "r", {"m1"}, {});
    trail.record(AuditEventType::MemoryPurged, "b", "r", {}, {{"k", "v"}});
    auto ev = trail.events();
    ASSERT_EQ(ev.size(), 2u);
    // events() returns the newest first, so index 1 is the event recorded first. It has no
    // predecessor, and its line leaves the previous_hash key out instead of writing an empty one.
    EXPECT_EQ(ev[1].id, "audit_0000000000000001");
    EXPECT_EQ(ev[1].previous_hash, "");
    EXPECT_EQ(serialize_audit_event(ev[1]).find("previous_hash"), std::string::npos);
    EXPECT_EQ(ev[0].previous_hash, ev[1].event_hash);
    EXPECT_EQ(trail.chain_head(), ev[0].event_hash);
    EXPECT_EQ(trail.sealed_head(), "");  // persistence off
    EXPECT_EQ(trail.count_by_event_type(),
              (std::map<std::string, uint64_t>{{"memory_archived", 1}, {"memory_purged", 1}}));

    // With the two events above this makes 10001, one more than memory holds. Just the oldest is
    // dropped, so number 2 becomes the last entry, while total_events still counts the dropped
    // one.
    for (int i = 0; i < 9999; ++i) trail.record(AuditEventType::RetrievalExecuted, "x", "y", {}, {});
    EXPECT_EQ(trail.in_memory_count(), 10000u);
    EXPECT_EQ(trail.total_events(), 10001u);
    EXPECT_EQ(trail.events().back().id, "audit_0000000000000002");
    EXPECT_FALSE(trail.chain_contains_hash(ev[1].event_hash));  // gone from memory, no log
    // The oldest event still held points to a predecessor that is no longer in memory; that must
    // not count as a broken link.
    EXPECT_TRUE(trail.verify_chain().valid);
}

TEST(AuditVerify, ReportsLinkContentAndLegacyFaults) {
    AuditTrail empty;
    EXPECT_EQ(empty.verify_chain().message, "审计链为空，无需验证");

    auto chain = make_chain(3);
    // replace_events_for_test takes the order the trail itself uses, newest first, so the forged
    // chain is turned round. Index 2 is then the first event of the chain.
    std::vector<AuditEvent> newest_first(chain.rbegin(), chain.rend());
    AuditTrail trail;
    trail.replace_events_for_test({newest_first[2]});
    EXPECT_TRUE(trail.verify_chain().valid);

    trail.replace_events_for_test(newest_first);
    AuditChainReport ok = trail.verify_chain();
    EXPECT_TRUE(ok.valid);
    EXPECT_EQ(ok.message, "审计链完整，共 3 条事件");

    auto broken = newest_first;
    // Index 1 is the middle event. Reports number events from the oldest, so this is #2 and its
    // link to #1 is the broken one. The previous hash is also part of the event's own hash input,
    // yet the link fault is what gets reported.
    broken[1].previous_hash = "0000000000000000";
    trail.replace_events_for_test(broken);
    AuditChainReport r = trail.verify_chain();
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.broken_at, 2u);
    EXPECT_EQ(r.message, "事件 #2→#1 哈希链断裂：id=audit_0000000000000002 的 previous_hash 与 "
                         "id=audit_0000000000000001 的 event_hash 不匹配");

    auto edited = newest_first;
    // The hashes that link the events are untouched, so only recomputing the content finds this
    // change, and broken_at stays unset.
    edited[1].description = "changed";
    trail.replace_events_for_test(edited);
    r = trail.verify_chain();
    EXPECT_FALSE(r.broken_at);
    EXPECT_FALSE(r.legacy_format);
    EXPECT_EQ(r.message, "事件 (id=audit_0000000000000002) 的内容哈希不匹配（canonical_v2）");

    // The same mismatch on an event without a format is still a fault, but it is flagged as legacy
    // and the message asks for a migration.
    edited[1].hash_format.clear();
    trail.replace_events_for_test(edited);
    r = trail.verify_chain();
    EXPECT_TRUE(r.legacy_format);
    EXPECT_TRUE(r.message.ends_with("；该事件为未迁移的旧格式，请触发一次迁移"));
}

TEST(AuditAnchors, OrderAndPresenceAreChecked) {
    TempDir dir;
    auto chain = make_chain(3);
    write_file(dir / "audit.jsonl", log_text(chain));
    write_file(dir / "audit.jsonl.seal", chain.back().event_hash);
    Opened o = open_trail(dir.path());
    EXPECT_NE(o.messages.find("审计日志存在但未能从"), std::string::npos);
    auto anchor = [&](std::string id, uint64_t at, std::string hash, uint64_t n) {
        TrustAnchor a;
        a.anchor_id = std::move(id);
        a.created_at_ms = at;
        a.last_event_hash = std::move(hash);
        a.total_events_at_anchor = n;
        return a;
    };
    struct Case {
        std::vector<TrustAnchor> anchors;
        bool ok;
        std::string message;
    };
    // An empty list passes, and so do equal timestamps and equal counts; only a step backwards is
    // an error. In the second case a2 names the second event with a count of 1 and passes, so the
    // count is compared with the anchor before it, not with the place in the chain. An empty hash
    // gets its own message instead of being reported as dangling.
    const std::vector<Case> cases{
        {{}, true, ""},
        {{anchor("a1", 5, chain[0].event_hash, 1), anchor("a2", 5, chain[1].event_hash, 1)}, true, ""},
        {{anchor("a1", 5, chain[0].event_hash, 2), anchor("a2", 6, chain[1].event_hash, 1)},
         false,
         "[QVZ·审计·锚点] 锚点链事件计数异常: a2 的事件数 (1) 少于 a1 (2)"},
        {{anchor("a1", 7, chain[0].event_hash, 1), anchor("a2", 6, chain[1].event_hash, 1)},
         false,
         "[QVZ·审计·锚点] 锚点链时间异常: a2 的时间戳 (6) 早于 a1 (7)"},
        {{anchor("a1", 1, "ffffffffffffffff", 1)}, false,
         "[QVZ·审计·锚点] 锚点 a1 的 last_event_hash ffffffffffffffff 不在审计事件链中，锚点悬空"},
        {{anchor("a1", 1, "", 1)}, false, "[QVZ·审计·锚点] 锚点 a1 的 last_event_hash 为空，非法锚点"},
    };
    for (const Case& c : cases) {
        o.trail->set_anchors_for_test(c.anchors);
        testing::internal::CaptureStderr();
        EXPECT_EQ(o.trail->verify_anchor_chain(), c.ok);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.ok) { EXPECT_NE(err.find(c.message), std::string::npos) << err; }
    }
    close_trail(o);

    // An unknown key and a missing published_at_ms are accepted, the latter leaving the field
    // unset. A line that lacks the hash and the other fields is refused.
    auto parsed = parse_trust_anchor(
        R"({"anchor_id":"a","created_at_ms":1,"last_event_hash":"h","total_events_at_anchor":2,"anchor_merkle_root":"r","is_published":false,"x":1})");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->published_at_ms);
    EXPECT_FALSE(parse_trust_anchor(R"({"anchor_id":"a","created_at_ms":1})"));
}

TEST(AuditPersistence, FreshFolderWritesLogAndSealAndRestartContinues) {
    TempDir dir;
    {
        Opened o = open_trail(dir.path());
        // Compares the whole output, so a fresh folder must not draw a warning about a missing log
        // or seal.
        EXPECT_EQ(o.messages, "[QVZ·审计] 异步持久化已启动，后台线程: qvz-audit-writer\n");
        o.trail->record(AuditEventType::MemoryArchived, "归档 1 条", "r", {"m1"}, {});
        o.trail->record(AuditEventType::MemoryPurged, "清除", "r", {}, {});
        close_trail(o);
    }
    auto lines = read_chain(dir / "audit.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].id, "audit_0000000000000001");
    EXPECT_EQ(parse_seal(read_file(dir / "audit.jsonl.seal")).head, lines[1].event_hash);

    Opened again = open_trail(dir.path());
    EXPECT_TRUE(again.trail->seal_verified());
    EXPECT_EQ(again.trail->total_events(), 2u);
    again.trail->record(AuditEventType::MemoryArchived, "x", "r", {}, {});
    close_trail(again);
    lines = read_chain(dir / "audit.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].id, "audit_0000000000000003");
}

TEST(AuditPersistence, LoadKeepsWindowContinuesIdsAndFindsOldHashesInLog) {
    TempDir dir;
    // One event more than memory holds, so the first one can be found only in the log. Numbering
    // from 123 keeps ids and line counts apart.
    auto chain = make_chain(10001, 123);
    write_file(dir / "audit.jsonl", log_text(chain));
    write_file(dir / "audit.jsonl.seal", chain.back().event_hash);
    Opened o = open_trail(dir.path());
    EXPECT_NE(o.messages.find("[QVZ·审计] 从文件加载了 10001 条历史审计事件（内存保留 10000 条）"), std::string::npos);
    EXPECT_EQ(o.trail->in_memory_count(), 10000u);
    EXPECT_EQ(o.trail->chain_head(), chain.back().event_hash);
    EXPECT_TRUE(o.trail->seal_verified());
    EXPECT_TRUE(o.trail->chain_contains_hash(chain.front().event_hash));
    o.trail->record(AuditEventType::GcCleanup, "x", "r", {}, {});
    // The last loaded event has number 10123, so the next is 10124. Numbering by the count of
    // lines would give 10002.
    EXPECT_EQ(o.trail->events().front().id, format_event_id(123 + 10001));
    close_trail(o);
}

TEST(AuditPersistence, SealOutcomes) {
    auto chain = make_chain(3);
    struct Case {
        std::optional<std::string> seal;  // nullopt: no seal file
        bool verified;
        std::string warning;
        std::optional<std::string> seal_after;
    };
    // A seal that names the newest event stays as it is, even without an extent. One that names an
    // earlier event of the chain is accepted and moved on, as the log may be ahead of the seal. A
    // hash that is not in the chain is kept in the file, so the mismatch is not overwritten. A
    // blank seal file counts as missing and is not filled in.
    const std::vector<Case> cases{
        {chain[2].event_hash, true, "", chain[2].event_hash},
        {chain[1].event_hash + "\n", true, "",
         seal_text(chain[2].event_hash, LogExtent{chain[0].id, 3})},  // lags behind: caught up
        {"0123456789abcdef", false, "完整性封印验证失败！\n封印值: 0123456789abcdef\n当前值: " + chain[2].event_hash,
         "0123456789abcdef"},
        {std::nullopt, false, "审计日志存在但封印文件缺失", std::nullopt},
        {"  ", false, "审计日志存在但封印文件缺失", "  "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "audit.jsonl", log_text(chain));
        if (c.seal) write_file(dir / "audit.jsonl.seal", *c.seal);
        Opened o = open_trail(dir.path());
        EXPECT_EQ(o.trail->seal_verified(), c.verified) << c.seal.value_or("none");
        if (!c.warning.empty()) { EXPECT_NE(o.messages.find(c.warning), std::string::npos) << o.messages; }
        // Read before the trail is closed and with no event recorded, so it shows what opening
        // alone did to the seal.
        EXPECT_EQ(test::read_file_if_exists(dir / "audit.jsonl.seal"), c.seal_after);
        close_trail(o);
    }
}

TEST(AuditPersistence, LegacyLogIsVerifiedBackedUpAndRehashed) {
    TempDir dir;
    auto chain = make_chain(3);
    // One legacy event has the whole log migrated, and all three events count: a new hash in the
    // middle changes the previous_hash, and with it the hash, of the event after it.
    chain[1].hash_format.clear();
    chain[1].event_hash = "oldformat";
    std::string text = log_text(chain) + "garbage line\n";
    write_file(dir / "audit.jsonl", text);
    Opened o = open_trail(dir.path());
    EXPECT_NE(o.messages.find("[QVZ·审计] 已将 3 条旧格式事件迁移为 canonical_v2（历史锚点需重新锚定）"),
              std::string::npos);
    EXPECT_NE(o.messages.find("1 行无法读取"), std::string::npos);
    EXPECT_EQ(o.report.migrated, 3u);
    close_trail(o);
    auto lines = read_chain(dir / "audit.jsonl");
    // The garbage line is not carried into the rewritten log. It survives in the backup, which
    // must equal the old file byte for byte.
    ASSERT_EQ(lines.size(), 3u);
    for (const AuditEvent& e : lines) EXPECT_EQ(e.hash_format, "canonical_v2");
    EXPECT_EQ(parse_seal(read_file(dir / "audit.jsonl.seal")).head, lines.back().event_hash);
    size_t backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".legacy-") != std::string::npos) {
            ++backups;
            EXPECT_EQ(read_file(entry.path()), text);
        }
    EXPECT_EQ(backups, 1u);

    // A current-format line that does not recompute stops the rewrite.
    TempDir tampered;
    auto chain2 = make_chain(3);
    // The legacy first event calls for a migration, but the third claims the current format and no
    // longer matches its hash. Rehashing it would give the edit a valid hash and hide it, so the
    // log must stay as it was.
    chain2[0].hash_format.clear();
    chain2[2].description = "edited";
    const std::string text2 = log_text(chain2);
    write_file(tampered / "audit.jsonl", text2);
    Opened t = open_trail(tampered.path());
    EXPECT_TRUE(t.report.migration_refused);
    EXPECT_NE(t.messages.find("旧格式迁移已取消：事件 id=audit_0000000000000003"), std::string::npos);
    close_trail(t);
    EXPECT_EQ(read_file(tampered / "audit.jsonl"), text2);
}

TEST(AuditPersistence, EditedLineAndTornLastLineAreReported) {
    TempDir dir;
    auto chain = make_chain(4);
    // Changed after hashing, so the second event fails its content check, while the links hold and
    // the seal still names the last whole event.
    chain[1].reason = "edited";
    std::string text = log_text(chain);
    text += R"({"id":"audit_0000000000000005","timestamp_ms":)";  // torn by a crash
    write_file(dir / "audit.jsonl", text);
    write_file(dir / "audit.jsonl.seal", chain.back().event_hash);
    Opened o = open_trail(dir.path());
    ASSERT_TRUE(o.report.broken);
    EXPECT_NE(o.report.broken->find("id=audit_0000000000000002"), std::string::npos);
    EXPECT_NE(o.messages.find(*o.report.broken), std::string::npos);
    EXPECT_TRUE(o.report.torn_last_line);
    // The torn piece is counted as an unreadable line as well as being flagged as torn.
    EXPECT_EQ(o.report.unreadable_lines, 1u);
    EXPECT_NE(o.messages.find("末行不完整"), std::string::npos);
    o.trail->record(AuditEventType::GcCleanup, "after", "r", {}, {});
    close_trail(o);
    // The torn piece stays on its own line; the new event reads whole.
    const std::string text_after = read_file(dir / "audit.jsonl");
    locked_jsonl::Lines lines = locked_jsonl::split_lines(text_after);
    // Four whole events, the torn piece and the new event. The piece never became an event, so the
    // new one takes number 5 and links to the fourth.
    ASSERT_EQ(lines.lines.size(), 6u);
    auto last = deserialize_audit_event(lines.lines.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, "audit_0000000000000005");
    EXPECT_EQ(last->previous_hash, chain.back().event_hash);
}

TEST(AuditPersistence, TwoTrailsOnOneFolderKeepOneChain) {
    TempDir dir;
    // Both trails start from the same empty folder. Each has to take in the lines the other wrote
    // before it adds its own, or both would give out the same id and previous hash.
    Opened a = open_trail(dir.path());
    Opened b = open_trail(dir.path());
    for (int round = 0; round < 5; ++round) {
        a.trail->record(AuditEventType::MemoryArchived, "a" + std::to_string(round), "r", {}, {});
        // The pause gives one writer time to append before the other trail records, so that the
        // two take turns. The threads below record without such pauses.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.trail->record(AuditEventType::MemoryPurged, "b" + std::to_string(round), "r", {}, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both at once, too.
    std::thread ta([&] { for (int i = 0; i < 200; ++i) a.trail->record(AuditEventType::GcCleanup, "x", "r", {}, {}); });
    std::thread tb([&] { for (int i = 0; i < 200; ++i) b.trail->record(AuditEventType::GcCleanup, "y", "r", {}, {}); });
    ta.join();
    tb.join();
    close_trail(a);
    close_trail(b);
    auto lines = read_chain(dir / "audit.jsonl");
    // Five rounds of two events make 10, and the two threads add 200 each.
    EXPECT_EQ(lines.size(), 410u);
    EXPECT_EQ(parse_seal(read_file(dir / "audit.jsonl.seal")).head, lines.back().event_hash);
    EXPECT_TRUE(b.trail->verify_chain().valid) << b.trail->verify_chain().message;
    Opened c = open_trail(dir.path());
    EXPECT_FALSE(c.report.broken);
    EXPECT_FALSE(c.report.short_of_seal) << *c.report.short_of_seal;
    EXPECT_TRUE(c.trail->seal_verified());
    // The extent covers the lines of both trails: the first id in the log and the full count of
    // 410.
    EXPECT_EQ(c.trail->log_extent(), (LogExtent{lines.front().id, 410}));
    close_trail(c);
}

TEST(AuditPersistence, HiddenListAndAnchorsFile) {
    TempDir dir;
    // Spaces around an id are trimmed and blank lines are skipped, so two ids remain of the four
    // lines.
    write_file(dir / "audit.jsonl.hidden", "  audit_1 \n\n audit_2\n   \n");
    write_file(dir / "audit.jsonl.anchors.jsonl",
               R"({"anchor_id":"a","created_at_ms":1,"last_event_hash":"h","total_events_at_anchor":2,"anchor_merkle_root":"r","is_published":false})"
               "\nbroken\n");
    Opened o = open_trail(dir.path());
    EXPECT_EQ(o.trail->hidden_ids(), (std::set<std::string>{"audit_1", "audit_2"}));
    // The broken second line is skipped with a warning and does not cost the good anchor before
    // it.
    EXPECT_EQ(o.trail->anchors().size(), 1u);
    EXPECT_NE(o.messages.find("中存在无法解析的行，已跳过（可能损坏）"), std::string::npos);
    EXPECT_NE(o.messages.find("[QVZ·审计·锚点] 从磁盘恢复 1 条历史信任锚点"), std::string::npos);
    close_trail(o);
}

// Polls `done` for up to a minute; false when it never held.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so one that already holds returns at once; the
    // minute is spent only when the test is about to fail.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A missing file counts as no lines, because the log may not have been created yet, or may have
// been moved away, while a test polls it.
size_t line_count(const std::filesystem::path& p) {
    auto text = test::read_file_if_exists(p);
    return text ? locked_jsonl::split_lines(*text).lines.size() : 0;
}

// Removes the append fault however the test ends.
struct FaultGuard {
    // The fault is set for the whole process and refers to local variables of the test, so it must
    // not outlive the test.
    ~FaultGuard() { locked_jsonl::set_append_fault_for_test({}); }
};

TEST(AuditPersistence, FailedAppendKeepsTheChainAndTheNextAppendWritesIt) {
    namespace fs = std::filesystem;
    using Fault = std::function<std::optional<locked_jsonl::AppendFailure>(int call, const fs::path& log)>;
    const std::error_code enospc = std::make_error_code(std::errc::no_space_on_device);
    auto moved = [](const fs::path& log) { return fs::path(log.string() + ".moved"); };
    struct Case {
        std::string name;
        Fault fault;  // appends after the first event, counted from 1
        // Run by the test once the first faulty append is done.
        std::function<void(const fs::path& log)> after_first = {};
    };
    const std::vector<Case> cases{
        {"disk full part-way, twice",
         [&](int call, const fs::path&) -> std::optional<locked_jsonl::AppendFailure> {
             // The first two appends fail and later ones go through, so a later append also has to
             // bring in the events the failed ones left out.
             if (call <= 2) return locked_jsonl::AppendFailure{40, enospc};
             return std::nullopt;
         }},
        {"path replaced by a folder for one append",
         [&](int call, const fs::path& log) -> std::optional<locked_jsonl::AppendFailure> {
             // The first append finds a folder where the log should be. Before the second one the
             // folder is removed and the old log, with its first event, is put back.
             if (call == 1) {
                 fs::rename(log, moved(log));
                 fs::create_directory(log);
             } else if (call == 2) {
                 fs::remove(log);
                 fs::rename(moved(log), log);
             }
             return std::nullopt;
         }},
        {"file swapped away during an append and back",
         [&](int call, const fs::path& log) -> std::optional<locked_jsonl::AppendFailure> {
             if (call == 1) fs::rename(log, moved(log));  // the line goes to a new file
             return std::nullopt;
         },
         [&](const fs::path& log) {
             // Waits until the stray line has landed in the new file, then moves the old log over
             // it. The append had succeeded, yet its line is now gone from the log, and the trail
             // has to write it again.
             ASSERT_TRUE(wait_for([&] { return line_count(log) == 1; }));
             fs::rename(moved(log), log);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path log = dir / "audit.jsonl";
        FaultGuard guard;
        Opened o = open_trail(dir.path());
        testing::internal::CaptureStderr();
        o.trail->record(AuditEventType::MemoryArchived, "e1", "r", {"m1"}, {});
        // The first event must be on disk before the fault is set, so that each case starts from a
        // log of one line.
        ASSERT_TRUE(wait_for([&] { return line_count(log) == 1; }));
        std::atomic<int> calls{0};
        auto counted = [&](int n) { return wait_for([&] { return calls.load() >= n; }); };
        locked_jsonl::set_append_fault_for_test(
            [&, inner = c.fault](const fs::path& p, std::string_view) -> std::optional<locked_jsonl::AppendFailure> {
                // Appends to other paths are neither disturbed nor counted, so the call numbers
                // refer to this log alone.
                if (p != log) return std::nullopt;
                auto r = inner(calls.load() + 1, p);
                // Raised only after the fault has run, so once counted(1) returns, the file moves
                // of that call are done and after_first can build on them.
                ++calls;
                return r;
            });
        o.trail->record(AuditEventType::MemoryPurged, "e2", "r", {"m2"}, {});
        // Waiting for an append after each event keeps e2, e3 and e4 from merging into one batch,
        // which would leave later stages of the fault without a call.
        ASSERT_TRUE(counted(1));
        if (c.after_first) c.after_first(log);
        o.trail->record(AuditEventType::GcCleanup, "e3", "r", {}, {});
        ASSERT_TRUE(counted(2));
        o.trail->record(AuditEventType::GcCleanup, "e4", "r", {}, {});
        ASSERT_TRUE(counted(3));
        // Not done through close_trail, because stderr is already being captured here and the
        // messages are still needed.
        o.trail->shutdown_writer(std::chrono::seconds(5));
        const std::string messages = testing::internal::GetCapturedStderr();

        // Memory: one chain, every event once.
        std::vector<AuditEvent> memory = o.trail->events();
        // Turned round to oldest first, so that it can be compared with the ids 1 to 4 and with
        // the lines of the file.
        std::reverse(memory.begin(), memory.end());
        ASSERT_EQ(memory.size(), 4u);
        for (size_t i = 0; i < memory.size(); ++i) EXPECT_EQ(memory[i].id, format_event_id(i + 1));
        const AuditChainReport report = o.trail->verify_chain();
        EXPECT_TRUE(report.valid) << report.message;
        // The file: the same events, no gap, no double.
        EXPECT_EQ(read_chain(log), memory);
        EXPECT_EQ(parse_seal(read_file(dir / "audit.jsonl.seal")).head, memory.back().event_hash);
        EXPECT_EQ(o.trail->log_extent(), (LogExtent{memory.front().id, 4}));
        // Repeated failures may be announced once at most, and an announced failure must be
        // followed by the message that writing has resumed. None at all is accepted, since a line
        // can be lost without its append failing.
        size_t failures = 0;
        for (size_t at = messages.find("审计日志写入失败"); at != std::string::npos;
             at = messages.find("审计日志写入失败", at + 1))
            ++failures;
        EXPECT_LE(failures, 1u) << messages;
        if (failures == 1) { EXPECT_NE(messages.find("审计日志恢复写入"), std::string::npos) << messages; }

        Opened again = open_trail(dir.path());
        EXPECT_FALSE(again.report.broken) << *again.report.broken;
        EXPECT_FALSE(again.report.short_of_seal) << *again.report.short_of_seal;
        EXPECT_TRUE(again.trail->seal_verified());
        close_trail(again);
    }
}

TEST(AuditPersistence, ACutHeadOrAnEmptiedLogIsReported) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path log = dir / "audit.jsonl";
    {
        Opened o = open_trail(dir.path());
        for (int i = 0; i < 5; ++i) o.trail->record(AuditEventType::GcCleanup, "e" + std::to_string(i), "r", {}, {});
        close_trail(o);
    }
    const std::string good = read_file(log);
    const std::string seal = read_file(dir / "audit.jsonl.seal");
    // Besides the newest hash the seal keeps the first id and the number of events. Without these
    // a log cut at the front would pass, because the lines that remain still link to each other.
    EXPECT_EQ(parse_seal(seal).extent, (LogExtent{format_event_id(1), 5}));
    // Copies the good log without its first `from` lines: lines_of(2) leaves events 3 to 5, a
    // chain without an inner fault.
    auto lines_of = [&](size_t from) {
        std::string out;
        auto all = locked_jsonl::split_lines(good).lines;
        for (size_t i = from; i < all.size(); ++i) out += std::string(all[i]) + "\n";
        return out;
    };

    struct Case {
        std::string name;
        std::optional<std::string> log;  // nullopt: no log
        std::string seal;
        std::string found;  // empty: nothing to report
    };
    // A seal of one line has no extent to measure the log against, and must still be accepted with
    // a whole log. The three damaged logs each get a message of their own.
    const std::vector<Case> cases{
        {"intact", good, seal, ""},
        {"seal of one line, as older versions wrote it", good, parse_seal(seal).head, ""},
        {"head cut", lines_of(2), seal, "审计日志开头缺失：封印记录的首个事件为 audit_0000000000000001"},
        {"emptied", std::string(), seal, "已被清空，封印记录其中应有 5 条事件"},
        {"deleted", std::nullopt, seal, "无法读取"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        if (c.log) write_file(d / "audit.jsonl", *c.log);
        write_file(d / "audit.jsonl.seal", c.seal);
        Opened o = open_trail(d.path());
        const AuditChainReport r = o.trail->verify_chain();
        if (c.found.empty()) {
            EXPECT_FALSE(o.report.short_of_seal) << *o.report.short_of_seal;
            EXPECT_TRUE(r.valid) << r.message;
        } else {
            ASSERT_TRUE(o.report.short_of_seal);
            EXPECT_NE(o.report.short_of_seal->find(c.found), std::string::npos) << *o.report.short_of_seal;
            EXPECT_NE(o.messages.find("[QVZ·审计·封印·告警] " + *o.report.short_of_seal), std::string::npos)
                << o.messages;
            EXPECT_FALSE(r.valid);
            EXPECT_NE(r.message.find(c.found), std::string::npos) << r.message;
            // Still reported after new events: the damage stays on record.
            o.trail->record(AuditEventType::GcCleanup, "after", "r", {}, {});
            // The new event has to be in the file before the folder is opened again. For these
            // cases close_trail at the end of the loop stops the writer a second time, so a
            // repeated shutdown has to be allowed.
            o.trail->shutdown_writer(std::chrono::seconds(5));
            EXPECT_FALSE(o.trail->verify_chain().valid);
            Opened again = open_trail(d.path());
            EXPECT_TRUE(again.report.short_of_seal);
            close_trail(again);
        }
        close_trail(o);
    }

    // Emptied while the trail runs.
    write_file(log, good);
    write_file(dir / "audit.jsonl.seal", seal);
    Opened o = open_trail(dir.path());
    EXPECT_TRUE(o.trail->verify_chain().valid);
    // The five events in memory still form a valid chain, so verify_chain can find this loss only
    // by looking at the file.
    write_file(log, "");
    AuditChainReport r = o.trail->verify_chain();
    EXPECT_FALSE(r.valid);
    EXPECT_NE(r.message.find("已被清空"), std::string::npos) << r.message;
    o.trail->record(AuditEventType::GcCleanup, "after", "r", {}, {});
    close_trail(o);
    r = o.trail->verify_chain();
    // The log is no longer empty, but it now begins with a later event than the first one the seal
    // recorded, so the message changes from emptied to a missing head.
    EXPECT_FALSE(r.valid);
    EXPECT_NE(r.message.find("开头缺失"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace qvz::audit_trail
