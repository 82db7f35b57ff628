// The audit trail and the feedback endpoint against the real server: a
// private HOME, memories placed by `--import`, events produced by archiving
// expired memories through the MCP `archive` tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "audit/audit_trail.hpp"
#include "audit/user_feedback.hpp"
#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http/user_tokens.hpp"
#include "memory_fixtures.hpp"
#include "server_process.hpp"
#include "store/data_dir.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qvz;
using audit_trail::AuditEvent;
using test::read_file;
using test::TempDir;

// A memory created `age_s` seconds ago with a one-day time to live: expired
// when age_s exceeds a day.
memory_types::Memory aged(std::string id, int64_t age_s) {
    memory_types::Memory m = test::make_memory(id, "content of " + id);
    // With a one-day time to live, an age of 2 * kDay (172,800 s) is expired and an age of 60 s is
    // not.
    m.ttl_days = 1;
    // All three dates get the same value, so the age is the same whichever of them is read.
    m.created_at = m.updated_at = m.last_accessed = *datetime::add_seconds(datetime::now_utc(), -age_s);
    return m;
}

// Seconds in a day, the unit that aged() takes.
constexpr int64_t kDay = 86400;

// Runs the real server on a private home with one project folder. A test places memories with
// import(), starts one or more servers, talks to them over HTTP, stops them and then reads the
// files they left. The tests call import() only while no server of theirs is running.
class AuditServer : public testing::Test {
protected:
    fs::path src() const { return home_ / "proj"; }
    // The data folder depends on both the home and the project path, so it has to be asked for
    // with the same src() that the servers get as --src-dir.
    fs::path data() const { return test::project_data_of(home_.path(), src()); }
    fs::path log() const { return data() / "audit.jsonl"; }

    // The project folder has to exist before its path is handed to an import or a server.
    void SetUp() override { fs::create_directories(src()); }

    // Writes the memories into an export document with no chunks and an empty archive, then runs
    // the server binary once with --import and waits for it to end.
    void import(const std::vector<memory_types::Memory>& list) {
        const fs::path file = home_ / ("import-" + std::to_string(imports_++) + ".json");
        test::write_file(file, R"({"version":"2.0","exported_at":"x","source":"test","memories":)" +
                                   persistence_json::memories_to_json_array(list) + R"(,"chunks":[],"archive":[]})");
        const pid_t pid = test::spawn_logged(qvz::test::server_bin(), {"--src-dir", src().string(), "--import", file.string()},
                                             test::private_server_env(home_.path()), home_.path(), home_ / "import.log");
        int status = 0;
        // Waiting here means the import has finished before a server is started on the same data.
        // On failure the importer's own log is shown.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(home_ / "import.log");
    }

    // Starts a server on the project and gives nothing if it does not come up. The log files are
    // numbered from 0 in order of starting, so the second window of a test writes server-1.log.
    // Extra arguments go after the fixed ones.
    std::optional<test::ServerProcess> start(std::vector<std::string> extra = {}) {
        // The regulator records events of its own; these tests count only
        // what they cause.
        std::vector<std::string> args{"--src-dir", src().string(), "--disable-dao-regulator"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::start_http_server({.args = args,
                                        .env = test::private_server_env(home_.path()),
                                        .cwd = home_.path(),
                                        .log = home_ / ("server-" + std::to_string(runs_++) + ".log")});
    }

    // Calls the MCP tool and returns its text. If the answer holds no tool text the raw body comes
    // back in angle brackets, so the comparison that fails also shows what the server said.
    static std::string archive(const test::ServerProcess& s) {
        auto r = test::http_request(s.port, "POST", "/mcp", {}, test::tool_call_body(1, "archive", json::Value::object()),
                                    std::string("application/json"));
        return test::tool_text(r).value_or("<" + r.body + ">");
    }

    // Sends no token, so it fits the servers that run without one. Token mode has a helper of its
    // own in its test.
    static test::HttpResponse feedback(const test::ServerProcess& s, const std::string& body) {
        return test::http_request(s.port, "POST", "/v1/feedback", {}, body, std::string("application/json"));
    }

    // Reads the log file as it is now, not what a server holds in memory, which is why some tests
    // poll it. A line that does not parse fails the test and is left out of the result.
    std::vector<AuditEvent> events() const {
        std::vector<AuditEvent> out;
        const std::string text = read_file(log());
        for (std::string_view line : locked_jsonl::split_lines(text).lines) {
            auto e = audit_trail::deserialize_audit_event(line);
            EXPECT_TRUE(e) << line;
            if (e) out.push_back(*e);
        }
        return out;
    }

    // Checks that the events form one unbroken chain and that the seal agrees with it. An empty
    // list passes without a check, so callers first assert how many events they expect.
    void expect_one_chain(const std::vector<AuditEvent>& ev) const {
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(audit_trail::event_content_hash(ev[i]), ev[i].event_hash) << ev[i].id;
            // Ids are numbered from 1 without gaps: the event at index 0 has to be
            // audit_0000000000000001. A number used twice or skipped by a second process shows up
            // here.
            EXPECT_EQ(ev[i].id, audit_trail::format_event_id(i + 1));
            // The first event has no predecessor in the list, so its previous_hash is not
            // compared.
            if (i > 0) { EXPECT_EQ(ev[i].previous_hash, ev[i - 1].event_hash) << ev[i].id; }
        }
        if (!ev.empty()) {
            // Events cut from the end of the log leave the remaining links intact. The seal shows
            // such a loss because it records the last hash, the first id and the number of events.
            const audit_trail::SealRecord seal = audit_trail::parse_seal(read_file(data() / "audit.jsonl.seal"));
            EXPECT_EQ(seal.head, ev.back().event_hash);
            EXPECT_EQ(seal.extent, (audit_trail::LogExtent{ev.front().id, ev.size()}));
        }
    }

    TempDir home_;
    // Gives each import file its own name, so a second import in one test does not overwrite the
    // first file.
    int imports_ = 0;
    // Shared by start() and start_regulating(), so every run started through them has its own log
    // and a search in output() does not meet lines of an earlier run.
    int runs_ = 0;
};

TEST_F(AuditServer, ArchivingIsLoggedSealedAndContinuedAfterRestart) {
    import({aged("old-1", 2 * kDay), aged("fresh", 60)});
    {
        auto s = start();
        ASSERT_TRUE(s);
        // Only "old-1" is past its day. "fresh" is a minute old and must not be counted.
        EXPECT_EQ(archive(*s), "已归档 1 条过期记忆到冷存储。");
        // SIGINT right after the event: the shutdown lets the writer finish.
        ::kill(s->pid, SIGINT);
        // Exit code 0 shows that the signal led to an orderly shutdown and did not simply kill the
        // process.
        EXPECT_EQ(s->wait_exit(), 0) << s->output();
        EXPECT_NE(s->output().find("检索审计落盘: 已启用 → " + log().string()), std::string::npos);
    }
    const std::string text = read_file(log());
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(text, audit_trail::serialize_audit_event(ev[0]) + "\n");  // compact, one line
    EXPECT_EQ(ev[0].event_type, audit_trail::AuditEventType::MemoryArchived);
    // The event lists exactly the memory that was moved, so "fresh" does not appear in it.
    EXPECT_EQ(ev[0].affected_memory_ids, std::vector<std::string>{"old-1"});
    EXPECT_EQ(ev[0].reason, "归档记忆不再参与检索/列表/统计，但可从归档恢复");
    EXPECT_EQ(ev[0].hash_format, "canonical_v2");
    expect_one_chain(ev);

    import({aged("old-2", 3 * kDay)});
    {
        auto s = start();
        ASSERT_TRUE(s);
        EXPECT_EQ(archive(*s), "已归档 1 条过期记忆到冷存储。");
        EXPECT_EQ(s->stop(), 0);
        // The new process has to read back the earlier event, since the next one takes its number
        // and its previous hash from there.
        EXPECT_NE(s->output().find("[QVZ·审计] 从文件加载了 1 条历史审计事件（内存保留 1 条）"), std::string::npos);
        // Neither a seal warning nor an audit warning may appear: after an orderly stop, the log
        // and its seal must agree for the next start.
        EXPECT_EQ(s->output().find("封印·告警"), std::string::npos) << s->output();
        EXPECT_EQ(s->output().find("审计·警告"), std::string::npos) << s->output();
    }
    ev = events();
    ASSERT_EQ(ev.size(), 2u);
    // The second event comes from another process than the first, so this check covers the link
    // across the restart.
    expect_one_chain(ev);
}

TEST_F(AuditServer, IntegrityReportFindsALogEmptiedWhileRunning) {
    import({aged("old-1", 2 * kDay)});
    auto s = start();
    ASSERT_TRUE(s);
    EXPECT_EQ(archive(*s), "已归档 1 条过期记忆到冷存储。");
    // Asks the running server for its report. A body that is not JSON becomes a null value, and
    // the lookups that follow rely on getting an object.
    auto integrity = [&] {
        auto r = test::http_request(s->port, "GET", "/v1/trust/audit-integrity");
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body).value_or(json::Value());
    };
    // The writer may still be on its way to the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // If the file were emptied before the event was written, the late write would put a line back
    // and the log would not be empty. After 60 seconds the loop gives up and the checks below
    // decide.
    while (events().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    json::Value before = integrity();
    EXPECT_TRUE(before.find("hash_chain_valid")->get_bool());
    EXPECT_TRUE(before.find("tamper_proof")->get_bool());
    // The note must not contain the words for "any tampering", so that the report does not promise
    // more than its checks can find.
    EXPECT_EQ(before.find("verification_note")->get_string().find("任何篡改"), std::string::npos);

    // An empty file has no broken link in it, so walking the chain alone would find nothing wrong.
    // The report has to notice that events it knows of are gone.
    test::write_file(log(), "");
    json::Value after = integrity();
    EXPECT_FALSE(after.find("hash_chain_valid")->get_bool());
    EXPECT_FALSE(after.find("tamper_proof")->get_bool());
    EXPECT_NE(after.find("hash_chain_details")->get_string().find("已被清空"), std::string::npos)
        << after.find("hash_chain_details")->get_string();
    EXPECT_EQ(after.find("hash_chain_status")->get_string(), "警告 — 检测到哈希链断裂");
    EXPECT_EQ(s->stop(), 0);
}

// Takes one good log with its seal, damages one of them in a different way for each case, and
// looks for the matching message in the output of the next start.
TEST_F(AuditServer, DamagedLogsGiveTheirOutcomes) {
    import({aged("old-1", 2 * kDay), aged("old-2", 2 * kDay)});
    {
        auto s = start();
        ASSERT_TRUE(s);
        EXPECT_EQ(archive(*s), "已归档 2 条过期记忆到冷存储。");
        EXPECT_EQ(s->stop(), 0);
    }
    // Both copies are taken after the server has stopped, when the writer is done and the log and
    // seal belong together.
    const std::string good = read_file(log());
    const std::string seal = read_file(data() / "audit.jsonl.seal");
    // Two memories were archived by one call, which makes one event naming both, not one event
    // each.
    ASSERT_EQ(events().size(), 1u);

    // damage changes the files on disk between two runs, and expected is a piece of text that the
    // next start has to print.
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string expected;
    };
    // The wrong-seal message has to quote both values, the one found in the seal file and the true
    // head, so the expected text takes the head from the good seal.
    const std::vector<Case> cases{
        {"wrong seal", [&] { test::write_file(data() / "audit.jsonl.seal", "0123456789abcdef"); },
         "[QVZ·审计·封印·告警] 完整性封印验证失败！\n封印值: 0123456789abcdef\n当前值: " +
             audit_trail::parse_seal(seal).head},
        {"empty seal", [&] { test::write_file(data() / "audit.jsonl.seal", ""); }, "审计日志存在但封印文件缺失"},
        {"edited line",
         [&] {
             std::string t = good;
             // Changes the count from 2 to 9 in the event's text and leaves its stored hash alone.
             // The line is still valid JSON, and only computing the content hash again shows the
             // edit.
             t.replace(t.find("归档 2 条"), std::string("归档 2 条").size(), "归档 9 条");
             test::write_file(log(), t);
         },
         "审计日志内容哈希不匹配：事件 id=audit_0000000000000001"},
        {"torn last line", [&] { test::write_file(log(), good + R"({"id":"audit_00)"); }, "末行不完整"},
        {"legacy line",
         [&] {
             std::string t = good;
             // Without the hash_format field the event counts as one of the old format, which the
             // server migrates at its start instead of reporting it as damage.
             t.erase(t.find(R"(,"hash_format":"canonical_v2")"), std::string(R"(,"hash_format":"canonical_v2")").size());
             test::write_file(log(), t);
         },
         "[QVZ·审计] 已将 1 条旧格式事件迁移为 canonical_v2（历史锚点需重新锚定）"},
    };
    for (const Case& c : cases) {
        // Both files are put back before each case, because the damage, or the start that follows
        // it, may have changed either one. The legacy case has to stay last: the check after the
        // loop reads the log its migration left.
        test::write_file(log(), good);
        test::write_file(data() / "audit.jsonl.seal", seal);
        c.damage();
        auto s = start();
        ASSERT_TRUE(s) << c.name;
        // Damage is reported but does not keep the server from starting or from ending with code
        // 0.
        EXPECT_EQ(s->stop(), 0) << c.name;
        EXPECT_NE(s->output().find(c.expected), std::string::npos) << c.name << "\n" << s->output();
    }
    // After the migration the log is one current-format chain again.
    for (const AuditEvent& e : events()) EXPECT_EQ(audit_trail::event_content_hash(e), e.event_hash);
}

TEST_F(AuditServer, TwoWindowsRecordingInTurnKeepOneChain) {
    // Each window in turn is given a memory that is already expired (dated
    // at the epoch with a one-day time to live) and archives it: the turns
    // follow the calls, not the clock, so a slow start cannot merge two.
    import({aged("first", 2 * kDay)});
    auto a = start({"--multi-window", "2"});
    ASSERT_TRUE(a);
    auto b = start({"--multi-window", "2"});
    // The second start in this test writes server-1.log, so that is the file to show if the second
    // window does not come up.
    ASSERT_TRUE(b) << read_file(home_ / "server-1.log");
    auto remember_expired = [](const test::ServerProcess& s, const std::string& content) {
        json::Value args = json::Value::object();
        args.set("content", json::Value(content));
        args.set("ttl_days", json::Value(uint64_t{1}));
        args.set("source_timestamp_ms", json::Value(uint64_t{0}));
        auto r = test::http_request(s.port, "POST", "/mcp", {}, test::tool_call_body(1, "remember", std::move(args)),
                                    std::string("application/json"));
        // Returns the whole reply text, because the id of the new memory is chosen by the server
        // and is later looked up in it. A reply without tool text starts with "<", which the
        // callers check.
        return test::tool_text(r).value_or("<" + r.body + ">");
    };
    // A window writes its events to the log from a queue, a moment after
    // the call: the next turn waits until the last one's event is there.
    auto logged = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (events().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Counts again after the loop, so that running out of time is told apart from the event
        // having arrived.
        return events().size() >= n;
    };
    EXPECT_EQ(archive(*a), "已归档 1 条过期记忆到冷存储。");
    ASSERT_TRUE(logged(1));
    const std::string second = remember_expired(*b, "部署前先跑数据库迁移脚本");
    EXPECT_FALSE(second.starts_with("<")) << second;
    // Window b has written nothing so far. Its event has to continue from the one window a put
    // into the shared log, as number 2 and linked to its hash.
    EXPECT_EQ(archive(*b), "已归档 1 条过期记忆到冷存储。");
    ASSERT_TRUE(logged(2));
    const std::string third = remember_expired(*a, "周五下午不发布新版本");
    EXPECT_FALSE(third.starts_with("<")) << third;
    // The last event a wrote itself is number 1, but the log now ends with b's number 2. Linking
    // to its own last event would fork the chain, so a has to take up what b added.
    EXPECT_EQ(archive(*a), "已归档 1 条过期记忆到冷存储。");
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    expect_one_chain(ev);
    EXPECT_EQ(ev[0].affected_memory_ids, std::vector<std::string>{"first"});
    ASSERT_EQ(ev[1].affected_memory_ids.size(), 1u);
    // The id was not known beforehand, so the event's id is searched for in the reply that the
    // remember call gave.
    EXPECT_NE(second.find(ev[1].affected_memory_ids[0]), std::string::npos) << second;
    ASSERT_EQ(ev[2].affected_memory_ids.size(), 1u);
    EXPECT_NE(third.find(ev[2].affected_memory_ids[0]), std::string::npos) << third;
}

namespace {

// An isolation body naming "m1" `n` times.
std::string many_ids(size_t n) {
    // Each entry but the first brings its own comma, so n = 3 gives "m1","m1","m1". The entries
    // are all alike, which means the cap of 1000 counts entries and not different ids.
    std::string ids;
    for (size_t i = 0; i < n; ++i) ids += i == 0 ? R"("m1")" : R"(,"m1")";
    return R"({"target":"isolate","memory_ids":[)" + ids + "]}";
}

}  // namespace

// Walks the feedback endpoint through its refusals, its three kinds of rating and the isolation
// steps, then restarts the server to see that the numbering and the confirmed isolation carry
// over.
TEST_F(AuditServer, FeedbackRepliesErrorsNumberingAndIsolation) {
    memory_types::Memory m = aged("m1", 60);
    memory_types::Memory s1 = aged("s1", 60);
    // Naming "m1" as its source makes s1 a derived memory, which the end of the test expects to go
    // together with m1.
    s1.source_ids = {"m1"};
    import({m, s1, aged("m2", 60), aged("gone", 2 * kDay)});
    {
        auto s = start();
        ASSERT_TRUE(s);
        struct Case {
            std::string body;
            int status;
            std::string reply;
        };
        // The order matters, because the accepted ratings share one counter and one ratio. Refused
        // requests take no number, so the first rating is feedback_000001 with 1/1. "Positive"
        // with a capital is not recognised and counts as neutral, giving 1/2 = 0.5. The negative
        // one gives 1/3, printed as 0.3333333432674408 because the ratio is a 32-bit float widened
        // to a double.
        const std::vector<Case> cases{
            {R"({})", 400, R"({"error":"missing_memory_id","message":"缺少 memory_id 参数"})"},
            {R"({"memory_id":5})", 400, R"({"error":"missing_memory_id","message":"缺少 memory_id 参数"})"},
            {R"({"memory_id":"nope"})", 404, R"({"error":"memory_not_found","message":"未找到记忆: nope"})"},
            {R"({"memory_id":"gone"})", 404, R"({"error":"memory_not_found","message":"未找到记忆: gone"})"},
            {R"({"target":"isolate"})", 400,
             R"({"error":"missing_memory_ids","message":"缺少 memory_ids 或 memory_id 参数"})"},
            {R"({"target":"isolate","memory_ids":[1,null],"memory_id":"m1"})", 400,
             R"({"error":"empty_memory_ids","message":"memory_ids 不能为空"})"},
            {R"({"target":"confirm_action"})", 400,
             R"({"error":"missing_assessment_id","message":"缺少 assessment_id 参数"})"},
            {R"({"target":"isolate","memory_ids":["m1","nope"]})", 404,
             R"({"error":"memory_not_found","message":"未找到记忆: nope"})"},
            // A list beyond the cap is refused before any lookup.
            {many_ids(1001), 400,
             R"({"error":"too_many_memory_ids","message":"memory_ids 最多 1000 条，本次 1001 条"})"},
            {R"({"target":"cancel_action","assessment_id":"impact_000009"})", 400,
             R"({"error":"cancellation_failed","message":"未找到该评估 ID，可能已过期或已被处理。"})"},
            {R"({"type":"positive","memory_id":"m1"})", 200,
             R"({"feedback_id":"feedback_000001","memory_id":"m1","message":"反馈已记录，感谢您的参与","stats":{"positive_ratio":1.0,"total_feedback":1},"success":true,"target":"retrieval","type":"positive"})"},
            {R"({"type":"Positive","target":"Association","memory_id":"m1"})", 200,
             R"({"feedback_id":"feedback_000002","memory_id":"m1","message":"反馈已记录，感谢您的参与","stats":{"positive_ratio":0.5,"total_feedback":2},"success":true,"target":"retrieval","type":"neutral"})"},
            {R"({"type":"negative","target":"quarantine_override","memory_id":"m1"})", 200,
             R"({"feedback_id":"feedback_000003","memory_id":"m1","message":"隔离恢复请求已记录，将在下一个调节周期中处理","stats":{"positive_ratio":0.3333333432674408,"total_feedback":3},"success":true,"target":"quarantine_override","type":"negative"})"},
        };
        // Whole bodies are compared, so key order and wording are fixed as well. In the case with
        // [1,null] the entries that are not strings are dropped and the list counts as empty: the
        // memory_id beside it does not step in.
        for (const Case& c : cases) {
            auto r = feedback(*s, c.body);
            EXPECT_EQ(r.status, c.status) << c.body;
            EXPECT_EQ(r.body, c.reply) << c.body;
        }

        // Isolation: assessed, then confirmed once.
        auto r = feedback(*s, R"({"target":"isolate","memory_ids":["m1"]})");
        ASSERT_EQ(r.status, 200) << r.body;
        auto doc = json::parse(r.body);
        ASSERT_TRUE(doc);
        // An assessment carries no success field, since nothing has been carried out yet. The
        // isolation waits for a confirmation that names the assessment id.
        EXPECT_FALSE(doc->find("success"));
        EXPECT_EQ(doc->find("action")->get_string(), "request_isolate");
        const json::Value& a = *doc->find("impact_assessment");
        EXPECT_EQ(a.find("assessment_id")->get_string(), "impact_000001");  // the refused one took no number
        EXPECT_EQ(a.find("risk_level")->get_string(), "low");
        auto confirm = feedback(*s, R"({"target":"confirm_action","assessment_id":"impact_000001"})");
        EXPECT_EQ(confirm.status, 200);
        EXPECT_EQ(confirm.body,
                  R"({"action":"confirm","assessment_id":"impact_000001","memory_ids":["m1"],"message":"操作已确认执行，请等待下一个调节周期处理隔离","success":true})");
        // An assessment can be used once. A second confirmation gets the same answer as an unknown
        // id.
        auto again = feedback(*s, R"({"target":"confirm_action","assessment_id":"impact_000001"})");
        EXPECT_EQ(again.body,
                  R"({"error":"confirmation_failed","message":"未找到该评估 ID，可能已过期或已被处理。请重新发起影响评估。"})");
        // A single memory_id is accepted in place of a list. This second assessment takes number
        // 2, which the cancellation below relies on.
        feedback(*s, R"({"target":"isolate","memory_id":"m1"})");
        EXPECT_EQ(feedback(*s, R"({"target":"cancel_action","assessment_id":"impact_000002"})").body,
                  R"({"action":"cancel","assessment_id":"impact_000002","message":"操作已取消","success":true})");
        EXPECT_EQ(s->stop(), 0);
    }
    // The confirmation has to be on disk by the time the server has stopped, since the next
    // process carries it out from there.
    EXPECT_NE(read_file(data() / "confirmed_isolations.jsonl").find(R"("assessment_id":"impact_000001","memory_ids":["m1"])"),
              std::string::npos);
    // Numbering survives a restart; feedback writes no audit event.
    auto s = start();
    ASSERT_TRUE(s);
    // Three ratings were stored before the restart, so the next one is number 4 and the total is
    // 4. Both have to come from the stored records.
    auto r = feedback(*s, R"({"type":"positive","target":"synthesis","memory_id":"m2"})");
    EXPECT_NE(r.body.find(R"("feedback_id":"feedback_000004")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("total_feedback":4)"), std::string::npos) << r.body;
    // The confirmed isolation acts at a regulation tick: m1 leaves for the
    // quarantine area and s1, made from it, is withdrawn with it.
    EXPECT_TRUE(test::eventually([&] {
        // A rating is used as the probe: it gets 404 once m1 has left the active store. Each
        // earlier probe succeeds and stores one more record, so the feedback numbers after this
        // point cannot be predicted.
        const bool gone = feedback(*s, R"({"type":"positive","memory_id":"m1"})").status == 404;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // The server was started with --disable-dao-regulator, so a confirmed isolation is
        // expected to act even with that option.
        return gone;
    })) << "the confirmed isolation never acted";
    EXPECT_EQ(s->stop(), 0);
    // The audit trail holds the isolation's two events only.
    std::vector<std::string> events;
    // Parses the raw lines again and turns each into its type followed by the ids, each with a
    // space after it. That is why the expected strings end in a space.
    std::istringstream trail(read_file(log()));
    for (std::string line; std::getline(trail, line);) {
        if (line.empty()) continue;
        auto e = json::parse(line);
        ASSERT_TRUE(e) << line;
        std::string ids;
        for (const json::Value& id : e->find("affected_memory_ids")->get_array()) ids += id.get_string() + " ";
        events.push_back(e->find("event_type")->get_string() + " " + ids);
    }
    // Sorted because the test does not fix which of the two events is written first.
    std::sort(events.begin(), events.end());
    // Exactly two entries: none of the ratings, the assessments or the probes above may have left
    // an audit event.
    EXPECT_EQ(events, (std::vector<std::string>{"memory_deleted s1 ", "memory_isolated m1 "})) << read_file(log());
}

// Two processes number their records in the same file under load. The ids given in the replies are
// compared with each other and then with what the file holds.
TEST_F(AuditServer, TwoWindowsRecordingFeedbackAtOnceNeverShareAnId) {
    import({aged("m1", 60)});
    auto a = start({"--multi-window", "2"});
    ASSERT_TRUE(a);
    auto b = start({"--multi-window", "2"});
    ASSERT_TRUE(b) << read_file(home_ / "server-1.log");
    // Two servers times 4 clients times 625 requests make the 5,000 records expected at the end.
    constexpr int kClientsPerServer = 4, kEach = 625;  // 5,000 records
    // Guards replied and failures, which all client threads change.
    std::mutex mu;
    std::vector<std::string> replied;
    int failures = 0;
    std::vector<std::thread> clients;
    // The pointer is captured by value because it changes with the loop. The servers it points to
    // outlive the threads, which are joined before the servers are stopped.
    for (const test::ServerProcess* s : {&*a, &*b})
        for (int c = 0; c < kClientsPerServer; ++c)
            clients.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i) {
                    // The request is sent before the lock is taken. Holding the lock during it
                    // would put the clients in a queue, and the two servers would hardly ever
                    // write at the same time.
                    auto r = feedback(*s, R"({"type":"positive","memory_id":"m1","note":"并发记录"})");
                    auto doc = json::parse(r.body);
                    std::lock_guard l(mu);
                    if (r.status != 200 || !doc || !doc->find("feedback_id")) {
                        ++failures;
                        continue;
                    }
                    replied.push_back(doc->find("feedback_id")->get_string());
                }
            });
    for (auto& t : clients) t.join();
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
    EXPECT_EQ(failures, 0);
    const std::set<std::string> unique(replied.begin(), replied.end());
    // A set drops duplicates, so equal sizes mean that no id was given out twice.
    EXPECT_EQ(unique.size(), replied.size());
    // A multiset keeps duplicates, so its size is the number of lines in the file. Comparing its
    // distinct ids with the replied ones then shows that no record was lost or stored under
    // another id.
    std::multiset<std::string> on_disk;
    const std::string file = read_file(data() / "feedback.jsonl");
    for (std::string_view line : locked_jsonl::split_lines(file).lines) {
        auto r = user_feedback::parse_feedback_record(line);
        ASSERT_TRUE(r) << line;
        on_disk.insert(r->id);
    }
    EXPECT_EQ(on_disk.size(), 5000u);
    EXPECT_EQ(std::set<std::string>(on_disk.begin(), on_disk.end()), unique);
}

// Uses three runs on one data folder. The first confirms an isolation, the second carries it out
// and takes an override for one memory, and the third brings that memory back. The audit log is
// read at the end for all of them.
TEST_F(AuditServer, ConfirmedIsolationIsCarriedOutAndAnOverrideBringsItBack) {
    memory_types::Memory syn = aged("syn-1", 60);
    syn.memory_type = memory_types::MemoryType::Synthesis;
    import({syn, aged("fact-1", 60), aged("kept", 60), aged("forget-me", 60)});
    // The first regulation pass runs as the server starts.
    auto start_regulating = [&] {
        // Differs from start() in leaving out --disable-dao-regulator, so that regulation passes
        // run here.
        std::vector<std::string> env = test::private_server_env(home_.path());
        env.push_back("QVZ_REGULATE_INTERVAL_MIN=30");
        return test::start_http_server({.args = {"--src-dir", src().string()},
                                        .env = env,
                                        .cwd = home_.path(),
                                        .log = home_ / ("server-" + std::to_string(runs_++) + ".log")});
    };
    // Polls the server's output for the line that ends a pass, and gives false after 60 seconds.
    // The tests need this because the server already answers requests before the pass is done.
    auto wait_for_pass = [](const test::ServerProcess& s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s.output().find("调节器本轮结果: regulated") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    // Active: a retrieval rating finds only memories of the active store.
    auto active = [&](const test::ServerProcess& s, const std::string& id) {
        // The probe is a real rating, so each call that finds the memory also adds a record to
        // feedback.jsonl.
        return feedback(s, R"({"memory_id":")" + id + R"("})").status == 200;
    };
    {
        auto s = start();
        ASSERT_TRUE(s);
        // Both memories go into one assessment, which later makes one isolation event with both
        // ids.
        ASSERT_EQ(feedback(*s, R"({"target":"isolate","memory_ids":["syn-1","fact-1"]})").status, 200);
        ASSERT_EQ(feedback(*s, R"({"target":"confirm_action","assessment_id":"impact_000001"})").status, 200);
        // Forgetting through MCP is audited like the HTTP route.
        auto r = test::http_request(s->port, "POST", "/mcp", {},
                                    test::tool_call_body(2, "forget", json::parse(R"({"memory_id":"forget-me"})").value()),
                                    std::string("application/json"));
        EXPECT_EQ(test::tool_text(r).value_or(r.body), "已删除记忆: forget-me");
        EXPECT_EQ(s->stop(), 0);
    }
    {
        auto s = start_regulating();
        ASSERT_TRUE(s);
        ASSERT_TRUE(wait_for_pass(*s)) << s->output();
        // The isolation was confirmed in the run before, so finding the memories gone shows that
        // it was read back from disk and acted on.
        EXPECT_FALSE(active(*s, "syn-1"));
        EXPECT_FALSE(active(*s, "fact-1"));
        EXPECT_TRUE(active(*s, "kept"));
        // In quarantine the memory is still found for an override.
        auto r = feedback(*s, R"({"target":"quarantine_override","memory_id":"syn-1"})");
        EXPECT_EQ(r.status, 200) << r.body;
        // Being in neither the active store nor the quarantine is still a 404, so an override
        // cannot be recorded for an unknown memory.
        EXPECT_EQ(feedback(*s, R"({"target":"quarantine_override","memory_id":"nowhere"})").status, 404);
        EXPECT_EQ(s->stop(), 0);
        EXPECT_NE(s->output().find("用户确认的隔离：2 条记忆已移入隔离区"), std::string::npos) << s->output();
    }
    const std::string isolations = read_file(data() / "confirmed_isolations.jsonl");
    EXPECT_NE(isolations.find(R"("assessment_id":"impact_000001")"), std::string::npos);
    // The entry has to be marked as handled and no unhandled form of it may remain, so that a
    // later pass can see that it is done.
    EXPECT_NE(isolations.find(R"("handled":true)"), std::string::npos) << isolations;
    EXPECT_EQ(isolations.find(R"("handled":false)"), std::string::npos) << isolations;
    {
        auto s = start_regulating();
        ASSERT_TRUE(s);
        ASSERT_TRUE(wait_for_pass(*s)) << s->output();
        // The override was stored in the second run after its pass had finished, so it is the pass
        // of this third run that acts on it.
        EXPECT_TRUE(active(*s, "syn-1"));
        EXPECT_FALSE(active(*s, "fact-1"));  // no override: still isolated
        EXPECT_EQ(s->stop(), 0);
    }
    auto ev = events();
    // Compares the id lists as a whole, order included: syn-1 and fact-1 have to stand in one
    // event in the order they were requested.
    auto find_event = [&](audit_trail::AuditEventType type, const std::vector<std::string>& ids) {
        return std::any_of(ev.begin(), ev.end(),
                           [&](const AuditEvent& e) { return e.event_type == type && e.affected_memory_ids == ids; });
    };
    EXPECT_TRUE(find_event(audit_trail::AuditEventType::MemoryDeleted, {"forget-me"}));
    EXPECT_TRUE(find_event(audit_trail::AuditEventType::MemoryIsolated, {"syn-1", "fact-1"}));
    EXPECT_TRUE(find_event(audit_trail::AuditEventType::FeedbackProcessed, {"syn-1"}));
    // The record stores the target as "QuarantineOverride", while requests write it as
    // "quarantine_override".
    EXPECT_NE(read_file(data() / "feedback.jsonl").find(R"("target_type":"QuarantineOverride","memory_id":"syn-1")"),
              std::string::npos);
}

// Starts a server that requires a token and checks who may rate, isolate and confirm. One memory
// is global and owned by u1, and the other has no tenant.
TEST_F(AuditServer, TokenModeScopesFeedbackAndAssessments) {
    memory_types::Memory shared = aged("shared", 60);
    shared.privacy_level = memory_types::PrivacyLevel::Global;
    {
        // The tenant key is worked out in this process, so the token has to be in its environment
        // at that moment, with the same value the server gets below. The block ends before the
        // import, which takes its own environment.
        test::ScopedEnv token("QVZ_API_TOKEN", "secret-token");
        shared.user_id = data_dir::tenant_user_key(true, "u1");
    }
    import({shared, aged("private", 60)});
    std::vector<std::string> env = test::private_server_env(home_.path());
    env.push_back("QVZ_API_TOKEN=secret-token");
    // Leaves out the fixture's start() because the token has to be added to the environment.
    auto s = test::start_http_server({.args = {"--src-dir", src().string(), "--disable-dao-regulator"},
                                      .env = env,
                                      .cwd = home_.path(),
                                      .log = home_ / "token.log"});
    ASSERT_TRUE(s);
    auto post = [&](const std::string& body) {
        return test::http_request(s->port, "POST", "/v1/feedback", {{"Authorization", "Bearer secret-token"}}, body,
                                  std::string("application/json"));
    };
    const std::string scope_required =
        R"({"error":"scope_required","message":"本服务已启用鉴权（多租户模式），本入口必须提供 user_id；提供 session_id 时也必须同时提供 user_id"})";
    EXPECT_EQ(post(R"({"memory_id":"shared"})").body, scope_required);
    // Giving a session_id does not replace the user_id. The scope is checked before the assessment
    // is looked up, since "x" would otherwise give the not-found answer.
    EXPECT_EQ(post(R"({"target":"confirm_action","assessment_id":"x","session_id":"s"})").body, scope_required);
    // A memory of no tenant is not visible to one.
    EXPECT_EQ(post(R"({"target":"isolate","memory_id":"private","user_id":"u1"})").status, 404);

    // Every tenant sees a global memory, but only its owner may isolate it.
    EXPECT_EQ(post(R"({"target":"isolate","memory_id":"shared","user_id":"u2"})").status, 404);

    // An assessment belongs to the tenant that asked for it.
    auto r = post(R"({"target":"isolate","memory_id":"shared","user_id":"u1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string not_found =
        R"({"error":"confirmation_failed","message":"未找到该评估 ID，可能已过期或已被处理。请重新发起影响评估。"})";
    // Another tenant gets the same answer as for an id that does not exist, which does not reveal
    // that there is such an assessment. The attempt does not use it up either: u1 confirms it
    // right after.
    EXPECT_EQ(post(R"({"target":"confirm_action","assessment_id":"impact_000001","user_id":"u2"})").body, not_found);
    EXPECT_EQ(post(R"({"target":"confirm_action","assessment_id":"impact_000001","user_id":"u1"})").status, 200);
    EXPECT_EQ(s->stop(), 0);
}

// With a user's own token, each event a request of theirs makes names that
// user, in the field the retrieval events already use; the events of an
// earlier run, which name nobody, still chain with the new ones.
TEST_F(AuditServer, EventsOfAUserTokenNameItsUser) {
    import({aged("old-1", 2 * kDay)});
    {
        // This run has no user tokens and makes the one event that names nobody. It has to come
        // first, because the checks below treat the front of the log as that event.
        auto s = start();
        ASSERT_TRUE(s);
        EXPECT_EQ(archive(*s), "已归档 1 条过期记忆到冷存储。");
        EXPECT_EQ(s->stop(), 0);
    }
    // The token is added to the file in the test home before the next server starts. The returned
    // entry holds the token text that the requests present.
    auto added = user_tokens::add(home_ / ".config" / "KestrixRecall" / user_tokens::kFileName, "alice",
                                  "2026-01-01T00:00:00Z");
    ASSERT_TRUE(added) << added.error();
    // alice's memories; each `der-*` was derived from its `src-*` and goes
    // when its source is forgotten or suppressed.
    std::vector<memory_types::Memory> mine;
    for (auto [id, text] : {std::pair{"src-f", "alice walnut harbour schedule"},
                            {"src-s", "alice copper kettle recipe"},
                            {"src-i", "alice violet umbrella receipt"},
                            {"src-c", "alice granite bridge survey"}}) {
        memory_types::Memory m = aged(id, 60);
        m.content = text;
        mine.push_back(m);
        // src-c gets no derived memory: it is only corrected and confirmed, and nothing is
        // expected to be deleted because of it.
        if (std::string_view(id) != "src-c") {
            // Adding 4 to the pointer skips "src-", so "src-f" gives "der-f".
            memory_types::Memory d = aged(std::string("der-") + (id + 4), 60);
            d.content = std::string("digest made from ") + id;  // not itself a target of the forget instruction
            d.memory_type = memory_types::MemoryType::Synthesis;
            d.source_ids.push_back(id);
            mine.push_back(d);
        }
    }
    for (memory_types::Memory& m : mine) m.user_id = "alice";  // no shared token: the user key is the id
    import(mine);
    auto s = start();
    ASSERT_TRUE(s);
    const test::Headers as_alice{{"Authorization", "Bearer " + added->token}};
    struct Call {
        std::string_view path, body;
    };
    // Each request is meant to leave its own trace. Forgetting src-f deletes it and der-f,
    // suppressing src-s deletes der-s, and the instruction "forget violet umbrella receipt"
    // reaches src-i by its words and takes der-i with it. The last call confirms an association
    // for src-c.
    const Call calls[] = {
        {"/v1/memories/remember", R"({"content":"alice sandstone memo","memory_type":"fact"})"},
        {"/v1/memories/correct", R"({"memory_id":"src-c","content":"alice granite bridge survey, second pass"})"},
        {"/v1/memories/forget", R"({"memory_id":"src-f"})"},
        {"/v1/memories/lifecycle", R"({"op":"mark_suppressed","memory_id":"src-s"})"},
        {"/v1/memories/consolidate", R"({"memories":[{"content":"forget violet umbrella receipt"}]})"},
        {"/v1/associations/confirm", R"({"memory_id":"src-c","query":"granite bridge"})"},
    };
    for (const Call& c : calls) {
        auto r = test::http_request(s->port, "POST", c.path, as_alice, std::string(c.body), std::string("application/json"));
        EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    }
    ::kill(s->pid, SIGINT);
    // Waiting for the exit lets the writer finish its queue, so the log can be read once without
    // polling.
    EXPECT_EQ(s->wait_exit(), 0) << s->output();

    const std::vector<AuditEvent> ev = events();
    ASSERT_FALSE(ev.empty());
    // The event of the first run must stay without a user: the later run may not fill one in.
    EXPECT_FALSE(ev.front().metadata.contains("caller_user_key"));
    std::set<std::string> seen;
    // Starts at 1 to pass over that first event. All the others come from alice's requests,
    // including the deletions of derived memories that she did not name herself.
    for (size_t i = 1; i < ev.size(); ++i) {
        const AuditEvent& e = ev[i];
        const auto who = e.metadata.find("caller_user_key");
        EXPECT_TRUE(who != e.metadata.end() && who->second == "alice")
            << audit_trail::event_type_name(e.event_type) << " " << e.description;
        for (const std::string& id : e.affected_memory_ids)
            seen.insert(fmt::format("{} {}", audit_trail::event_type_name(e.event_type), id));
    }
    // Only these pairs are required, and others may be present. src-s is not among them because it
    // was suppressed and not deleted.
    for (std::string_view want : {"memory_deleted src-f", "memory_deleted der-f", "memory_deleted der-s",
                                  "memory_deleted der-i", "association_confirmed src-c"})
        EXPECT_TRUE(seen.contains(std::string(want))) << want;
    // The chain runs from the event without a user into those with one, so the added field must
    // not break the hashes or the links.
    expect_one_chain(ev);
}

}  // namespace
