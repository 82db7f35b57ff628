/*
 * Exercises feedback records from line format to file, then the isolation-impact assessments that
 * share the same manager. A record is built with an id drawn from a manager, handed to
 * record_feedback, and checked through the counters, the raw JSONL text and a second manager that
 * loads the same file. Damaged files and injected append faults show what survives a crash or a
 * full disk, and several managers on one path show how numbering is shared. The impact tests swap
 * in graph queries backed by an in-memory graph, so risk levels and texts follow from a few listed
 * edges. Stderr capture, the append fault and the installed queries are process-wide and have to
 * be undone before the next test.
 */
#include "audit/user_feedback.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "graph/impact_neighbors.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

namespace qvz::user_feedback {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The id is drawn before record_feedback is entered, so the two steps are not one atomic
// operation. Tests with several managers therefore collect the id that record_feedback returns and
// do not rely on the one set here.
FeedbackRecord record(FeedbackManager& m, FeedbackType type, FeedbackTarget target, std::string memory_id = "m1") {
    FeedbackRecord r;
    r.id = m.next_feedback_id();
    r.feedback_type = type;
    r.target_type = target;
    r.memory_id = std::move(memory_id);
    r.timestamp_ms = 7;
    return r;
}

std::string line_with_id(std::string_view id, std::string_view target = "RetrievalResult") {
    // fmt turns doubled braces into single ones, so {{"id":"{}" becomes {"id":"feedback_000001".
    // The arguments go in without JSON escaping and must hold no quotes or backslashes.
    return fmt::format(
        R"({{"id":"{}","feedback_type":"Positive","target_type":"{}","memory_id":"m","query":null,"note":null,"timestamp_ms":1,"processed":false}})",
        id, target);
}

// Opens persistence with its messages captured.
FeedbackLoadReport open_quietly(FeedbackManager& m, const std::filesystem::path& p, std::string* messages = nullptr) {
    // GoogleTest allows one stderr capture at a time, so this helper must not be called while
    // another capture is open. GetCapturedStderr ends the capture.
    testing::internal::CaptureStderr();
    auto r = m.enable_persistence(p);
    const std::string err = testing::internal::GetCapturedStderr();
    if (messages) *messages = err;
    // EXPECT is used because the ASSERT macros need a void function. After a failed open the
    // caller gets an empty report and its own checks go on.
    EXPECT_TRUE(r.has_value());
    return r.value_or(FeedbackLoadReport{});
}

TEST(FeedbackLine, WrittenInFieldOrderAndReadStrictly) {
    FeedbackRecord r;
    r.id = "feedback_000001";
    r.feedback_type = FeedbackType::Positive;
    r.target_type = FeedbackTarget::QuarantineOverride;
    r.memory_id = "m1";
    r.timestamp_ms = 5;
    // Unset association fields are left out of the line, while an unset query or note is written
    // as null.
    EXPECT_EQ(serialize_feedback_record(r),
              R"({"id":"feedback_000001","feedback_type":"Positive","target_type":"QuarantineOverride","memory_id":"m1","query":null,"note":null,"timestamp_ms":5,"processed":false})");
    r.association_rank = 3;
    r.association_hit_paths = {"fast", "graph"};
    r.association_from_id = "src";
    r.query = "q";
    EXPECT_EQ(parse_feedback_record(serialize_feedback_record(r)), r);

    // The fields shared by the cases, without the outer braces. timestamp_ms and processed are
    // missing on purpose, so each case can add, omit or spoil them.
    const std::string ok = R"("id":"feedback_000002","feedback_type":"Negative","target_type":"AssociationRelevance","memory_id":"m")";
    struct Case {
        std::string line;
        bool parses;
    };
    // Unknown fields pass, as does null for query and association_rank. Both timestamp_ms and
    // processed are required, numbers must be whole and not negative, association_hit_paths may be
    // absent but not null, a repeated key is refused, and enum names are case-sensitive.
    const std::vector<Case> cases{
        {"{" + ok + R"(,"timestamp_ms":1,"processed":true,"other":[1]})", true},
        {"{" + ok + R"(,"timestamp_ms":1,"processed":true,"query":null,"association_rank":null})", true},
        {"{" + ok + R"(,"timestamp_ms":1})", false},
        {"{" + ok + R"(,"processed":false})", false},
        {"{" + ok + R"(,"timestamp_ms":1,"processed":false,"association_hit_paths":null})", false},
        {"{" + ok + R"(,"timestamp_ms":-1,"processed":false})", false},
        {"{" + ok + R"(,"timestamp_ms":1.5,"processed":false})", false},
        {"{" + ok + R"(,"timestamp_ms":1,"processed":false,"association_rank":-2})", false},
        {"{" + ok + R"(,"timestamp_ms":1,"processed":false,"query":3})", false},
        {"{" + ok + R"(,"timestamp_ms":1,"processed":false,"processed":true})", false},
        {R"({"id":"f","feedback_type":"positive","target_type":"RetrievalResult","memory_id":"m","timestamp_ms":1,"processed":false})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_feedback_record(c.line).has_value(), c.parses) << c.line;
    auto no_paths = parse_feedback_record(cases[0].line);
    ASSERT_TRUE(no_paths);
    EXPECT_TRUE(no_paths->association_hit_paths.empty());
}

TEST(FeedbackManagerTest, CountsNumbersAndKeepsInMemoryWithoutFile) {
    FeedbackManager m;
    // With no feedback the ratio has to be 0. A plain 0/0 would give NaN, which compares unequal
    // to everything and would fail here.
    EXPECT_EQ(m.feedback_stats().positive_ratio, 0.0f);
    std::vector<std::string> ids;
    // Only the first pair spells out its type; the others are converted to it.
    for (auto [type, target] : {std::pair{FeedbackType::Positive, FeedbackTarget::RetrievalResult},
                                {FeedbackType::Positive, FeedbackTarget::SynthesisQuality},
                                {FeedbackType::Positive, FeedbackTarget::QuarantineOverride},
                                {FeedbackType::Negative, FeedbackTarget::RetrievalResult}})
        ids.push_back(m.record_feedback(record(m, type, target)).value());
    EXPECT_EQ(ids.front(), "feedback_000001");
    EXPECT_EQ(ids[1], "feedback_000002");
    const FeedbackStats s = m.feedback_stats();
    EXPECT_EQ(s.total_feedback, 4u);
    EXPECT_EQ(s.positive_count, 3u);
    EXPECT_EQ(s.negative_count, 1u);
    EXPECT_EQ(s.synthesis_feedback_count, 1u);
    EXPECT_EQ(s.quarantine_overrides, 1u);
    // Three positives out of four give 0.75, which a float holds exactly, so plain equality works.
    EXPECT_EQ(s.positive_ratio, 0.75f);
    EXPECT_EQ(json::to_string(feedback_stats_json(s)),
              R"({"total_feedback":4,"positive_count":3,"negative_count":1,"synthesis_feedback_count":1,"quarantine_overrides":1,"positive_ratio":0.75,"implicit_feedback_enabled":true,"consent_granted":null})");
    // The override was the third record made, hence feedback_000003 beside the default memory id
    // m1.
    EXPECT_EQ(m.pending_quarantine_overrides(),
              (std::vector<std::pair<std::string, std::string>>{{"m1", "feedback_000003"}}));
    EXPECT_FALSE(m.file_path());
}

TEST(FeedbackManagerTest, LoadRestoresCountersNumberingAndRecentList) {
    TempDir dir;
    std::string text;
    // 600 lines are more than the 500 records the recent list keeps, so the load has to drop the
    // oldest from that list and still count them.
    for (int i = 1; i <= 600; ++i) text += line_with_id(fmt::format("feedback_{:06}", i)) + "\n";
    // Neither id carries a usable number: one has letters after the prefix, the other a foreign
    // prefix. Both count as records (600 + 2 = 602), yet numbering goes on at 601 and not at
    // 1000000.
    text += line_with_id("feedback_abc") + "\n" + line_with_id("other_999999") + "\n";
    write_file(dir / "feedback.jsonl", text);
    FeedbackManager m;
    const FeedbackLoadReport r = open_quietly(m, dir / "feedback.jsonl");
    EXPECT_EQ(r.records, 602u);
    EXPECT_EQ(m.feedback_stats().total_feedback, 602u);
    auto recent = m.recent_records();
    ASSERT_EQ(recent.size(), 500u);
    EXPECT_EQ(recent.back().id, "other_999999");
    EXPECT_EQ(m.next_feedback_id(), "feedback_000601");

    TempDir big;
    // Six digits is a minimum width, not a limit. A seven-digit number has to be read whole and
    // continued as 1234568.
    write_file(big / "feedback.jsonl", line_with_id("feedback_1234567") + "\n");
    FeedbackManager m2;
    open_quietly(m2, big / "feedback.jsonl");
    EXPECT_EQ(m2.next_feedback_id(), "feedback_1234568");
}

TEST(FeedbackManagerTest, BadAndTornLinesAreReportedAndMarkingRewritesAtomically) {
    TempDir dir;
    const auto path = dir / "feedback.jsonl";
    // Five pieces: a good line, a blank one, junk, a good line, and a fragment with no line break.
    // The junk and the fragment make the two unreadable lines; the blank one is not counted.
    write_file(path, line_with_id("feedback_000001", "QuarantineOverride") + "\n\nnot json\n" +
                         line_with_id("feedback_000002", "QuarantineOverride") + "\n" + R"({"id":"feedback_0)");
    FeedbackManager m;
    std::string messages;
    const FeedbackLoadReport r = open_quietly(m, path, &messages);
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(r.unreadable_lines, 2u);
    EXPECT_TRUE(r.torn_last_line);
    EXPECT_NE(messages.find("2 行无法解析"), std::string::npos) << messages;
    EXPECT_NE(messages.find("末行不完整"), std::string::npos) << messages;

    const std::string before = read_file(path);
    m.mark_processed({"feedback_999999"});
    EXPECT_EQ(read_file(path), before);  // nothing matched: untouched

    // The file still ends in a fragment, so the append has to close it with a line break first, or
    // the new record would be glued to it and lost. The new id is feedback_000003, since the
    // fragment's cut-off id does not count.
    ASSERT_TRUE(m.record_feedback(record(m, FeedbackType::Neutral, FeedbackTarget::RetrievalResult)));
    m.mark_processed({"feedback_000002"});
    EXPECT_EQ(m.pending_quarantine_overrides(),
              (std::vector<std::pair<std::string, std::string>>{{"m", "feedback_000001"}}));
    const std::string after = read_file(path);
    // The rewrite drops the blank line but keeps unparsable text as it was, so marking a record
    // never destroys data that could not be read.
    EXPECT_EQ(after.find("\n\n"), std::string::npos);
    EXPECT_NE(after.find("not json\n"), std::string::npos);
    EXPECT_NE(after.find(R"({"id":"feedback_0)" "\n"), std::string::npos);  // torn piece ended, kept
    EXPECT_NE(after.find(R"("id":"feedback_000002","feedback_type":"Positive","target_type":"QuarantineOverride","memory_id":"m","query":null,"note":null,"timestamp_ms":1,"processed":true)"),
              std::string::npos);
    EXPECT_NE(after.find(R"("id":"feedback_000003")"), std::string::npos);

    // A fresh manager knows only the file, so one pending override out of two proves that the
    // processed flag was written out.
    FeedbackManager reloaded;
    open_quietly(reloaded, path);
    EXPECT_EQ(reloaded.pending_quarantine_overrides().size(), 1u);
}

TEST(FeedbackManagerTest, TwoManagersOnOneFileKeepIdsUnique) {
    TempDir dir;
    const auto path = dir / "feedback.jsonl";
    FeedbackManager a, b;
    // Both managers open the path before anything is recorded, so neither learns of the other's
    // records from its first load.
    open_quietly(a, path);
    open_quietly(b, path);
    std::vector<std::string> ids;
    // Alternating makes each manager append after the other has moved the numbering on. Three
    // rounds of two give six records.
    for (int i = 0; i < 3; ++i) {
        ids.push_back(a.record_feedback(record(a, FeedbackType::Positive, FeedbackTarget::RetrievalResult)).value());
        ids.push_back(b.record_feedback(record(b, FeedbackType::Negative, FeedbackTarget::RetrievalResult)).value());
    }
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), 6u);
    FeedbackManager c;
    open_quietly(c, path);
    EXPECT_EQ(c.feedback_stats().total_feedback, 6u);
    // The last append was b's, so by then b must have read the records a wrote before it.
    EXPECT_EQ(b.feedback_stats().total_feedback, 6u);  // b took up a's records
    EXPECT_EQ(c.next_feedback_id(), "feedback_000007");
}

TEST(FeedbackManagerTest, TornTailsAreSetAsideAndNumberingGoesOn) {
    // Ids 7 and 9 leave a gap, so the expected feedback_000010 can come only from the highest
    // number, not from the record count of 2.
    const std::string intact = line_with_id("feedback_000007") + "\n" + line_with_id("feedback_000009") + "\n";
    std::string chinese = line_with_id("feedback_000010");
    chinese.replace(chinese.find(R"("note":null)"), std::string(R"("note":null)").size(), R"("note":"隔离这条记忆")");
    // Cut inside the second of the note's three-byte characters.
    const std::string mid_character = chinese.substr(0, chinese.find("隔离") + 4);
    struct Case {
        std::string name;
        std::string tail;
        bool torn;
    };
    // Leftover text counts as torn, while leftover whitespace does not, even without a line break.
    // The torn tails already carry feedback_000010, and the next record may still take that id
    // because the fragment was never a whole record.
    const std::vector<Case> cases{
        {"cut mid-line", R"({"id":"feedback_000010","feedback_type":"Pos)", true},
        {"cut inside a multi-byte character", mid_character, true},
        {"empty last line", "\n", false},
        {"blank last line without a break", "   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "feedback.jsonl";
        write_file(path, intact + c.tail);
        FeedbackManager m;
        std::string messages;
        const FeedbackLoadReport r = open_quietly(m, path, &messages);
        EXPECT_EQ(r.records, 2u);
        EXPECT_EQ(r.torn_last_line, c.torn);
        if (c.torn) { EXPECT_NE(messages.find("末行不完整"), std::string::npos) << messages; }
        ASSERT_TRUE(m.file_path());  // saving stays on
        EXPECT_EQ(m.record_feedback(record(m, FeedbackType::Positive, FeedbackTarget::RetrievalResult)).value(),
                  "feedback_000010");
        FeedbackManager reloaded;
        open_quietly(reloaded, path);
        // Two intact records and the new one make three. Had the new line been joined to the tail,
        // it would not parse and the count would stay at 2.
        EXPECT_EQ(reloaded.feedback_stats().total_feedback, 3u);
        EXPECT_EQ(reloaded.recent_records().back().id, "feedback_000010");
    }
}

// Removes the append fault however the test ends.
struct AppendFaultGuard {
    ~AppendFaultGuard() { locked_jsonl::set_append_fault_for_test({}); }
};

TEST(FeedbackManagerTest, ARecordThatCannotBeAppendedIsRefusedAndNothingOfItIsKept) {
    namespace fs = std::filesystem;
    const std::error_code enospc = std::make_error_code(std::errc::no_space_on_device);
    struct Case {
        std::string name;
        std::optional<locked_jsonl::AppendFailure> failure;  // nullopt: the path is made a folder
    };
    // The first three cases return an injected error; the last gets a real one from a folder
    // standing where the file was. All four must leave the same outcome behind.
    const std::vector<Case> cases{
        {"disk full before the first byte", locked_jsonl::AppendFailure{0, enospc}},
        {"disk full part-way", locked_jsonl::AppendFailure{40, enospc}},
        {"quota exceeded at the last byte", locked_jsonl::AppendFailure{150, std::make_error_code(std::errc::file_too_large)}},
        {"path replaced by a folder", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "feedback.jsonl";
        const fs::path aside = dir / "feedback.jsonl.aside";
        // Declared after path and aside, so it is destroyed before them. The fault function refers
        // to both by reference and must be gone first, even when an ASSERT leaves the loop early.
        AppendFaultGuard fault_guard;
        FeedbackManager m;
        open_quietly(m, path);
        std::vector<std::string> acknowledged;
        acknowledged.push_back(m.record_feedback(record(m, FeedbackType::Positive, FeedbackTarget::RetrievalResult)).value());

        locked_jsonl::set_append_fault_for_test(
            [&](const fs::path& p, std::string_view) -> std::optional<locked_jsonl::AppendFailure> {
                // The fault is global, so appends to other paths are let through.
                if (p != path) return std::nullopt;
                if (c.failure) return c.failure;
                // The swap happens on the first append only. On later calls the folder is already
                // there, and moving it onto aside would disturb the saved file.
                if (!fs::is_directory(p)) {
                    fs::rename(p, aside);
                    fs::create_directory(p);
                }
                // No injected failure: the real append goes on and meets the folder.
                return std::nullopt;
            });
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            // Negative and QuarantineOverride differ from the accepted records, so any trace of a
            // refused one would show in negative_count or in the pending list.
            auto refused = m.record_feedback(record(m, FeedbackType::Negative, FeedbackTarget::QuarantineOverride));
            // The message operand is evaluated only if the check fails, that is, when there is a
            // value to dereference.
            EXPECT_FALSE(refused.has_value()) << *refused;
            if (!refused) { EXPECT_NE(refused.error().find("反馈写入失败"), std::string::npos) << refused.error(); }
        }
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find("本条反馈未记录"), std::string::npos) << messages;
        // Nothing of a refused record shows: not in the counters, not in the
        // list the regulation cycle reads.
        EXPECT_EQ(m.feedback_stats().total_feedback, 1u);
        EXPECT_EQ(m.feedback_stats().negative_count, 0u);
        EXPECT_TRUE(m.pending_quarantine_overrides().empty());
        EXPECT_EQ(m.recent_records().size(), 1u);

        // Space returns: the next records go in, with ids never handed out.
        locked_jsonl::set_append_fault_for_test({});
        // The folder has to be empty for remove to succeed, and it has to go before the file can
        // be moved back to its name.
        if (!c.failure) {
            fs::remove(path);
            fs::rename(aside, path);
        }
        for (int i = 0; i < 2; ++i)
            acknowledged.push_back(m.record_feedback(record(m, FeedbackType::Positive, FeedbackTarget::RetrievalResult)).value());
        EXPECT_EQ(std::set<std::string>(acknowledged.begin(), acknowledged.end()).size(), acknowledged.size());

        // The file holds every acknowledged record, whole, and nothing else.
        std::vector<std::string> on_disk;
        // The lines are walked as string views, so the text is kept in a named variable that
        // outlives the loop.
        const std::string file = read_file(path);
        for (std::string_view line : locked_jsonl::split_lines(file).lines) {
            auto r = parse_feedback_record(line);
            ASSERT_TRUE(r) << line;
            on_disk.push_back(r->id);
        }
        // Comparing vectors checks the order as well: the records must lie in the file in the
        // order they were acknowledged.
        EXPECT_EQ(on_disk, acknowledged);
        FeedbackManager reloaded;
        open_quietly(reloaded, path);
        EXPECT_EQ(reloaded.feedback_stats().total_feedback, acknowledged.size());
        EXPECT_EQ(m.feedback_stats().total_feedback, acknowledged.size());
    }
}

TEST(FeedbackManagerTest, ManagersRecordingAtOnceNeverShareAnId) {
    TempDir dir;
    const auto path = dir / "feedback.jsonl";
    FeedbackManager a, b;
    open_quietly(a, path);
    open_quietly(b, path);
    // Two managers with four threads each, recording 150 times, give 2 * 4 * 150 = 1200 records.
    constexpr int kThreads = 4, kEach = 150;
    std::mutex ids_mu;
    std::vector<std::string> ids;
    std::vector<std::thread> threads;
    for (FeedbackManager* m : {&a, &b})
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, m] {
                for (int i = 0; i < kEach; ++i) {
                    // Recording stays outside ids_mu, which guards only the ids vector. Holding
                    // the lock here would put the calls in a queue and the test would no longer
                    // make them compete.
                    std::string id = m->record_feedback(record(*m, FeedbackType::Positive, FeedbackTarget::RetrievalResult)).value();
                    std::lock_guard l(ids_mu);
                    ids.push_back(std::move(id));
                }
            });
    for (auto& t : threads) t.join();
    const size_t total = 2 * kThreads * kEach;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), total);
    std::set<std::string> on_disk;
    const std::string file = read_file(path);
    for (std::string_view line : locked_jsonl::split_lines(file).lines) {
        auto r = parse_feedback_record(line);
        ASSERT_TRUE(r) << line;
        on_disk.insert(r->id);
    }
    EXPECT_EQ(on_disk, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(on_disk.size(), total);
    // With zero padding to six digits, text order equals number order, so the last element of the
    // set is the highest id. 1200 distinct ids ending at feedback_001200 leave no gap.
    EXPECT_EQ(*on_disk.rbegin(), fmt::format("feedback_{:06}", total));  // no number skipped
}

TEST(FeedbackAssessment, ConfirmCancelExpiryAndOwner) {
    TempDir dir;
    FeedbackManager m;
    open_quietly(m, dir / "feedback.jsonl");
    // Registers an assessment under a chosen id and time, so expiry can be tested without waiting.
    // The repeated "a" checks that the memory list comes back unchanged, duplicates included.
    auto pend = [&](std::string id, uint64_t at, std::optional<std::string> owner = std::nullopt) {
        m.register_assessment(
            PendingAssessment{id, {"a", "b", "a"}, at, at + kAssessmentTtlMs, ImpactActionType::Isolate, owner});
    };
    EXPECT_EQ(m.next_assessment_id(), "impact_000001");
    EXPECT_EQ(m.next_assessment_id(), "impact_000002");

    pend("impact_000001", 1000);
    // The deadline itself is still in time; one millisecond later, as tried below with
    // impact_000002, it is expired.
    auto ok = m.confirm_assessment("impact_000001", std::nullopt, 1000 + kAssessmentTtlMs);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b", "a"}));
    // Confirming uses the assessment up, so a second try finds nothing even though its time has
    // not run out.
    EXPECT_EQ(m.confirm_assessment("impact_000001", std::nullopt, 1001).error(), kAssessmentNotFound);

    pend("impact_000002", 1000);
    EXPECT_EQ(m.confirm_assessment("impact_000002", std::nullopt, 1001 + kAssessmentTtlMs).error(),
              "评估 impact_000002 已过期（1 毫秒前），请重新发起影响评估。");
    // The refused late confirmation left the assessment in place, so it can still be cancelled
    // once.
    EXPECT_TRUE(m.cancel_assessment("impact_000002", std::nullopt));
    EXPECT_EQ(m.cancel_assessment("impact_000002", std::nullopt).error(), kCancelNotFound);

    pend("impact_000003", 5000, "tenant-a");
    // A wrong or missing owner gets the same answer as an unknown id and learns nothing about it.
    // The assessment stays pending for tenant-a, who confirms it below.
    EXPECT_EQ(m.confirm_assessment("impact_000003", "tenant-b", 5001).error(), kAssessmentNotFound);
    EXPECT_EQ(m.cancel_assessment("impact_000003", std::nullopt).error(), kCancelNotFound);
    EXPECT_EQ(m.pending_assessment_ids(5001), std::vector<std::string>{"impact_000003"});
    EXPECT_TRUE(m.confirm_assessment("impact_000003", "tenant-a", 5001));

    // Confirmed isolations outlive the process.
    FeedbackManager later;
    open_quietly(later, dir / "feedback.jsonl");
    // Only impact_000001 and impact_000003 were confirmed; the cancelled impact_000002 must not
    // appear.
    auto confirmed = later.confirmed_isolations();
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[0].assessment_id, "impact_000001");
    EXPECT_EQ(confirmed[0].memory_ids, (std::vector<std::string>{"a", "b", "a"}));
    later.mark_isolations_handled({"impact_000001"});
    // The mark was set through the other manager, so m has to pick up the change and not answer
    // from what it held before.
    confirmed = m.confirmed_isolations();
    EXPECT_TRUE(confirmed[0].handled);
    EXPECT_FALSE(confirmed[1].handled);
}

// A graph for the impact walk: dependants (memory -> its sources) and edges.
struct FakeGraph {
    std::vector<std::pair<std::string, std::vector<std::string>>> synth;  // id, source ids
    std::vector<std::tuple<std::string, std::string, std::string, float>> edges;

    // Lists the memories derived from id first, then those joined to it by an edge in either
    // direction. A derived memory does not lead back to its sources.
    std::vector<AffectedMemory> neighbours(const std::string& id) const {
        std::vector<AffectedMemory> out;
        for (const auto& [m, sources] : synth)
            if (std::find(sources.begin(), sources.end(), id) != sources.end())
                out.push_back({m, "synthesis", "synthesizes_from", 0.5f, 0});
        for (const auto& [s, t, type, w] : edges) {
            if (s != id && t != id) continue;
            const std::string other = s == id ? t : s;
            bool seen = false;
            // One entry per neighbour, and the first relation found wins: an edge to a memory
            // already listed as derived is dropped.
            for (const AffectedMemory& a : out) seen = seen || a.memory_id == other;
            if (!seen) out.push_back({other, "fact", type, w, 0});
        }
        return out;
    }
};

// Runs assess_isolation_impact on graph_ through installed queries, while the store is opened only
// because the call needs one. install must come before assess, since each test's graph is reached
// through the lambdas it sets.
class ImpactWalk : public testing::Test {
protected:
    void install(FakeGraph g) {
        graph_ = std::move(g);
        ImpactQueries q;
        q.neighbors = [this](memory_store::MemoryStore&, const std::string& id) { return graph_.neighbours(id); };
        // A memory is a core node once three or more others are derived from it.
        q.is_core_node = [this](memory_store::MemoryStore&, const std::string& id) {
            size_t n = 0;
            for (const AffectedMemory& a : graph_.neighbours(id)) n += a.relation_type == "synthesizes_from";
            return n >= 3;
        };
        // Chains are distinct target and derived pairs. Sources m with s1 and s2 give 2, and two
        // targets that share s1 also give 2.
        q.count_synthesis_chains = [this](memory_store::MemoryStore&, const std::vector<std::string>& targets) {
            std::set<std::string> chains;
            for (const std::string& t : targets)
                for (const AffectedMemory& a : graph_.neighbours(t))
                    if (a.relation_type == "synthesizes_from") chains.insert(t + "->" + a.memory_id);
            return static_cast<uint64_t>(chains.size());
        };
        install_impact_queries(std::move(q));
    }
    // The installed lambdas hold this, so they must be replaced before the fixture is destroyed.
    void TearDown() override { impact_neighbors::install_feedback_queries(); }
    // Without a visible function nothing is hidden. The assessment is registered in manager_ with
    // no owner, which is why the tests confirm it with nullopt.
    ImpactAssessment assess(std::vector<std::string> targets, VisibleFn visible = {}) {
        return assess_isolation_impact(*store_, manager_, targets, visible, std::nullopt);
    }
    FakeGraph graph_;
    FeedbackManager manager_;
    // Has to stay above store_: members are built in order and destroyed in reverse, so the folder
    // exists before the store opens and outlasts it.
    TempDir tmp_;
    std::shared_ptr<memory_store::MemoryStore> store_ = test::open_store_quietly(tmp_.path());
};

TEST_F(ImpactWalk, RiskRowsAndNarratives) {
    struct Case {
        std::string name;
        FakeGraph graph;
        std::vector<std::string> targets;
        std::string level;
        std::string description;
        std::optional<std::string> narrative;
    };
    // Joins m to x0, x1 and so on, all with the same weight, so a case varies only the count or
    // the weight.
    auto edges_from = [](int n, float w) {
        FakeGraph g;
        for (int i = 0; i < n; ++i) g.edges.emplace_back("m", "x" + std::to_string(i), "RelatedTo", w);
        return g;
    };
    // The rows sit on both sides of the limits: three derived memories are critical and two high,
    // five direct neighbours are medium and four low. Weight adds a warning but does not raise the
    // level, as one edge of 0.95 stays low. The warning names three nodes and counts the rest, so
    // five give "and 2 more". Texts are compared character for character.
    const std::vector<Case> cases{
        {"isolated", {}, {"m"}, "low", "目标记忆仅关联 0 条直接记忆，影响范围可控。", std::nullopt},
        {"core",
         FakeGraph{{{"s1", {"m"}}, {"s2", {"m"}}, {"s3", {"m"}}}, {}},
         {"m"},
         "critical",
         "目标记忆是 3 条合成链的核心节点，隔离将导致 3 条合成链断裂。直接关联 3 条记忆，间接关联 0 条记忆。",
         "Isolating 'm'. will break 3 synthesis chain(s) (s1, s2, s3:). This may impact higher-order decision records "
         "and knowledge structures."},
        {"two derived", FakeGraph{{{"s1", {"m"}}, {"s2", {"m"}}}, {}}, {"m"}, "high",
         "目标记忆关联 2 条合成链，隔离将影响 2 条直接关联记忆。",
         "Isolating 'm'. will break 2 synthesis chain(s) (s1, s2:)."},
        {"five edges", edges_from(5, 0.5f), {"m"}, "medium", "目标记忆关联 5 条直接记忆，隔离可能影响检索完整性。",
         "Isolating 'm'. will affect 5 directly connected memor(y|ies)."},
        {"four edges", edges_from(4, 0.5f), {"m"}, "low", "目标记忆仅关联 4 条直接记忆，影响范围可控。",
         "Isolating 'm'. will affect 4 directly connected memor(y|ies)."},
        {"one heavy edge", edges_from(1, 0.95f), {"m"}, "low", "目标记忆仅关联 1 条直接记忆，影响范围可控。",
         "Isolating 'm'. will affect 1 directly connected memor(y|ies). WARNING: 1 high-importance node(s) "
         "affected: x0 (weight=0.95)."},
        {"five heavy edges", edges_from(5, 0.95f), {"m"}, "medium",
         "目标记忆关联 5 条直接记忆，隔离可能影响检索完整性。",
         "Isolating 'm'. will affect 5 directly connected memor(y|ies). WARNING: 5 high-importance node(s) "
         "affected: x0 (weight=0.95), x1 (weight=0.95), x2 (weight=0.95) and 2 more."},
    };
    for (const Case& c : cases) {
        install(c.graph);
        const ImpactAssessment a = assess(c.targets);
        EXPECT_EQ(a.risk_level, c.level) << c.name;
        EXPECT_EQ(a.risk_description, c.description) << c.name;
        EXPECT_EQ(a.narrative, c.narrative) << c.name;
        EXPECT_EQ(a.expires_at_ms, a.timestamp_ms + kAssessmentTtlMs);
        // Confirming at the assessment's own time shows that it was really registered under the id
        // it returned.
        EXPECT_TRUE(manager_.confirm_assessment(a.assessment_id, std::nullopt, a.timestamp_ms)) << c.name;
    }
}

TEST_F(ImpactWalk, WalkDedupesDropsTargetsAndLowerCasesRelations) {
    FakeGraph g;
    // Edges a-b, a-c, b-c and c-d. From a the walk meets b and c, from b it meets a and c, so c is
    // found twice and each target is found from the other.
    g.edges = {{"a", "b", "RelatedTo", 0.5f}, {"a", "c", "SameEvent", 0.5f}, {"b", "c", "Cause", 0.5f},
               {"c", "d", "Temporal", 0.5f}};
    install(g);
    const ImpactAssessment a = assess({"a", "b"});
    std::vector<std::string> direct, second;
    for (const auto& x : a.affected_memories) direct.push_back(x.memory_id + ":" + x.relation_type);
    for (const auto& x : a.second_order_affected) second.push_back(x.memory_id);
    // Targets may appear among the direct neighbours here, but not in the second-order list. c
    // keeps sameevent, the relation seen from the first target, and not the cause seen from b.
    EXPECT_EQ(direct, (std::vector<std::string>{"a:relatedto", "b:relatedto", "c:sameevent"}));
    EXPECT_EQ(second, (std::vector<std::string>{"c", "d"}));  // never a target
    EXPECT_EQ(a.direct_neighbors, 4u);  // c counted from both targets
    EXPECT_EQ(a.assessment_id, "impact_000001");

    // The caller who cannot see c sees neither it nor what hangs on it.
    const ImpactAssessment hidden = assess({"a"}, [](const std::string& id) { return id != "c"; });
    // Unhidden, a would have two neighbours, b and c. Filtering has to happen before counting, or
    // the number would reveal that something is hidden.
    EXPECT_EQ(hidden.direct_neighbors, 1u);
    ASSERT_EQ(hidden.affected_memories.size(), 1u);
    EXPECT_EQ(hidden.affected_memories[0].memory_id, "b");
    EXPECT_EQ(hidden.narrative, "Isolating 'a'. will affect 1 directly connected memor(y|ies).");

    // The id is impact_000002 because the same manager numbered the first assessment. The graph
    // returned depth 0, so the 1 is set by the walk.
    const std::string js = json::to_string(impact_assessment_json(hidden));
    EXPECT_TRUE(js.starts_with(R"({"action_type":"Isolate","affected_memories":[{"depth":1,"memory_id":"b","memory_type":"fact","relation_type":"relatedto","weight":0.5}],"affected_synthesis_chains":0,"assessment_id":"impact_000002")"))
        << js;
}

}  // namespace
}  // namespace qvz::user_feedback
