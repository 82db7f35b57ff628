// The /v1/context endpoints against the real server: absorb (exact bodies,
// refusals, the MCP tool on the same pipeline), the absorb log and its
// endpoint, distill from text and from transcript files, migrate and the
// index of distilled memories, and the token-mode refusals.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using qvz::test::HttpResponse;
using qvz::test::TempDir;

namespace {

// Checks the answers of the absorb, distill, migrate and index endpoints byte for byte where they
// are stable, and by prefix or parsed field where they vary. The ContextApi tests share one server
// and one home for the whole suite, so memories and log lines left by one test are visible to the
// next. Bodies go through post and get to that server, and data() leads to the files it wrote. The
// absorb log count depends on that test being the first to absorb, while the migrate test keeps
// apart through its own project name. Token mode runs on a separate server with its own home.
class ContextApi : public testing::Test {
protected:
    // Runs once before the first test of the suite. home_ has to be set first, because src() and
    // the server's start both derive their paths from it.
    static void SetUpTestSuite() {
        home_ = new TempDir();
        fs::create_directories(src());
        server_ = new std::optional<qvz::test::ServerProcess>(qvz::test::start_project_server(home_->path(), src(), 0));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the server handle goes before the folder that server was
        // started on.
        delete server_;
        delete home_;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies and helpers can
    // dereference the optional without checking it again.
    void SetUp() override { ASSERT_TRUE(*server_) << "the server did not come up"; }

    static fs::path src() { return home_->path() / "proj"; }
    // Only valid once home_ is set. It recomputes the project's data folder from the same home and
    // source path the server was given, which is how a test finds the files on disk.
    static fs::path data() { return qvz::test::project_data_of(home_->path(), src()); }

    static HttpResponse post(const std::string& path, const std::string& body) {
        return qvz::test::http_request((*server_)->port, "POST", path, {}, body, std::string("application/json"));
    }
    static HttpResponse get(const std::string& path) { return qvz::test::http_request((*server_)->port, "GET", path); }

    // Pointers rather than objects, so that both are built in SetUpTestSuite and destroyed in
    // TearDownTestSuite instead of during static initialization and exit.
    static TempDir* home_;
    static std::optional<qvz::test::ServerProcess>* server_;
};

TempDir* ContextApi::home_ = nullptr;
std::optional<qvz::test::ServerProcess>* ContextApi::server_ = nullptr;

// A log that does not exist reads as an empty string, so the line count below fails with a plain
// mismatch instead of an error on opening.
std::string lines_of_log(const fs::path& file) { return qvz::test::read_file_if_exists(file).value_or(""); }

}  // namespace

// The order of the calls matters: the dry run comes before the real write, the repeat after it,
// and the log is counted last. An absorb call added here, or in a test that runs earlier on the
// same server, changes the expected count of log lines.
TEST_F(ContextApi, AbsorbAnswersWithExactBodies) {
    // The JSON object is left open on purpose: each call appends its own fields and the closing
    // brace.
    const std::string item = R"({"items":[{"type":"decision","content":"use PostgreSQL 16 for the event store"}])";
    auto dry = post("/v1/context/absorb", item + R"(,"dry_run":true})");
    EXPECT_EQ(dry.status, 200);
    EXPECT_EQ(dry.body,
              R"({"candidates":1,"dropped":[],"dry_run":true,"failed":0,"host":"generic","items":[{"content":"use )"
              R"(PostgreSQL 16 for the event store","reason":"would_write"}],"ok":true,"skipped":0,"source":)"
              R"("model_declared","written":0})");
    // The same content was just sent as a dry run and still comes back as written, not as a
    // duplicate, which shows that the dry run stored nothing.
    auto written = post("/v1/context/absorb", item + R"(,"host":"codex","session_id":"s1"})");
    EXPECT_EQ(written.body,
              R"({"candidates":1,"dropped":[],"dry_run":false,"failed":0,"host":"codex","items":[{"content":"use )"
              R"(PostgreSQL 16 for the event store","reason":"written"}],"ok":true,"skipped":0,"source":)"
              R"("model_declared","written":1})");
    // The session's near-duplicate is found in its own scope.
    auto again = post("/v1/context/absorb", item + R"(,"session_id":"s1"})");
    // The item stays a candidate but is counted under skipped. The host is left out here, unlike
    // in the first write, so the match does not depend on it.
    EXPECT_NE(again.body.find(R"("reason":"duplicate"}],"ok":true,"skipped":1)"), std::string::npos) << again.body;

    // The guard acts on the whole call: the text trips it, and the item sent along, valid by
    // itself, is dropped too, leaving zero candidates.
    auto guarded = post("/v1/context/absorb", item + R"(,"text":"记忆已忘记"})");
    EXPECT_EQ(guarded.body,
              R"({"candidates":0,"dropped":["deletion_guard"],"dry_run":false,"failed":0,"host":"generic","items":[],)"
              R"("ok":true,"skipped":0,"source":"model_declared","written":0})");

    // In the raw string the \n stays a backslash and an n, which the server's JSON parser turns
    // into a line break; the doubled backslash in the loop gives the same. Three facts against
    // max_items 2 leave two candidates and one reported as truncated.
    std::string many = R"({"dry_run":true,"max_items":2,"text":"[QVZ]\n)";
    for (const char* w : {"alpha", "bravo", "charlie"}) many += fmt::format("fact: {} service owns its schema\\n", w);
    many += "\"}";
    auto truncated = post("/v1/context/absorb", many);
    EXPECT_NE(truncated.body.find(R"("candidates":2,"dropped":["truncated_by_max_items: 1"])"), std::string::npos)
        << truncated.body;

    // What was written is a memory with the absorb tags.
    auto index = get("/v1/context/index");
    EXPECT_NE(index.body.find(R"("content_preview":"use PostgreSQL 16 for the event store")"), std::string::npos)
        << index.body;

    // One log line per call that got past the checks, keys in byte order.
    const std::string log = lines_of_log(data() / "absorb_log.jsonl");
    // The five calls are the dry run, the write, the duplicate, the guarded one and the truncated
    // one. Dry runs and calls that stored nothing are logged as well.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
    // The first record belongs to the first dry run. In the log, dropped is a number, where the
    // answer has a list. The comparison stops at elapsed_ms because its value differs from run to
    // run.
    EXPECT_TRUE(log.starts_with(R"({"candidates":1,"dropped":0,"dry_run":true,"elapsed_ms":)")) << log;
    auto tail = get("/v1/context/absorb/log?limit=2");
    auto doc = qvz::json::parse(tail.body);
    ASSERT_TRUE(doc) << tail.body;
    // total counts the records returned under the limit, not the five lines in the file.
    EXPECT_EQ(*doc->find("total")->as_i64(), 2);
    // Records come oldest first: the last of the two is the truncated call with its 2 candidates,
    // after the guarded call with 0.
    EXPECT_EQ(*doc->find("records")->get_array()[1].find("candidates")->as_i64(), 2);
}

// Two kinds of refusal: 422 when the JSON does not fit the request's types, 400 when it fits but
// carries nothing to absorb. So a null text is accepted as absent, while a null items is a type
// error.
TEST_F(ContextApi, AbsorbAndLogRefusals) {
    struct Case {
        std::string body;
        int status;
        std::string starts;
    };
    // Only the start of each body is compared, so the details after the field name can vary. An
    // importance_cap of 256 is one more than an unsigned byte can hold.
    const std::vector<Case> cases{
        {"{}", 400, R"({"error":"invalid_input","message":"text 与 items 至少提供一个"})"},
        {R"({"text":null,"items":[]})", 400, R"({"error":"invalid_input")"},
        {R"({"text":"x","items":null})", 422, "Failed to deserialize the JSON body into the target type: items: invalid type: null"},
        {R"({"text":"x","dry_run":null})", 422, "Failed to deserialize the JSON body into the target type: dry_run: invalid type: null"},
        {R"({"text":"x","text":"y"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `text`"},
        {R"({"text":"x","importance_cap":256})", 422, "Failed to deserialize the JSON body into the target type: importance_cap:"},
        {R"({"text":"x","max_items":-1})", 422, "Failed to deserialize the JSON body into the target type: max_items:"},
        {R"({"items":[{"type":"fact"}]})", 422,
         "Failed to deserialize the JSON body into the target type: items[0]: missing field `content`"},
    };
    for (const Case& c : cases) {
        auto r = post("/v1/context/absorb", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.body << " -> " << r.body;
    }
    for (const char* limit : {"-1", "", "1.5", "abc"}) {
        auto r = get(fmt::format("/v1/context/absorb/log?limit={}", limit));
        EXPECT_EQ(r.status, 400);
        // The refused value is echoed exactly as it was sent. The doubled braces are fmt's escape
        // for literal ones.
        EXPECT_EQ(r.body, fmt::format(R"({{"error":"invalid_param","message":"limit 需要非负整数，收到 `{}`"}})", limit));
    }
}

TEST_F(ContextApi, McpAbsorbToolUsesTheSamePipeline) {
    qvz::json::Value args = qvz::json::Value::object();
    // The constraint line uses a full-width colon and must be recognized like the ASCII one. The
    // second line is dropped as narration, so two lines give one candidate.
    args.set("text", "[QVZ]\nconstraint：不要改动公共接口的返回结构\nfact: ok");
    args.set("dry_run", true);
    auto r = post("/mcp", qvz::test::tool_call_body(1, "absorb", std::move(args)));
    // The whole text is compared, so a change of wording or line order in the tool's answer fails
    // here. tool_text gives an optional, hence the wrapped expected value.
    EXPECT_EQ(qvz::test::tool_text(r),
              std::optional<std::string>("沉淀完成（host=generic source=model_declared）\n候选 1 / 写入 0 / 跳过 0 / 失败 0\n"
                                         "（dry_run：未写库）\n- [would_write] 不要改动公共接口的返回结构\n"
                                         "- [dropped] process_narration: ok"));
}

TEST_F(ContextApi, DistillFromTextAndTranscripts) {
    // Two lines go in and one item comes out: the first states a decision, the second is small
    // talk and leaves no trace in the count.
    auto r = post("/v1/context/distill", R"({"text":"我们决定用 Redis 做缓存\n闲聊一下","project":"demo"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"count":1,"index_line":"前序对话已提炼 1 条至 QVZ（项目：demo）","items":[{"content":"[决策] )"
              R"(我们决定用 Redis 做缓存","importance":7,"memory_type":"decision","source_turns":[0,0],"tags":)"
              R"(["decision","distilled"]}]})");
    EXPECT_EQ(post("/v1/context/distill", R"({"text":""})").body,
              R"({"count":0,"index_line":"前序对话未提炼出可留存结论（项目：全局）","items":[]})");

    const fs::path dir = home_->path() / "transcripts";
    fs::create_directories(dir);
    qvz::test::write_file(dir / "chat.jsonl", R"({"message":{"content":"我们决定用 Redis 做缓存"}})" "\n");
    // The explicit length fixes the content at these two bytes, which can never occur in valid
    // UTF-8.
    qvz::test::write_file(dir / "bad.txt", std::string("\xff\xfe", 2));
    // The size limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes are still read, and the next
    // file, one byte larger, is refused with its real size of 8388609 in the message.
    qvz::test::write_file(dir / "exact.txt", std::string(8 * 1024 * 1024, 'a'));
    qvz::test::write_file(dir / "over.txt", std::string(8 * 1024 * 1024 + 1, 'a'));
    // The path is pasted into the JSON without escaping, so file names used here must not contain
    // quotes or backslashes.
    auto by_path = [&](const fs::path& p) {
        return post("/v1/context/distill", fmt::format(R"({{"transcript_path":"{}"}})", p.string()));
    };
    EXPECT_NE(by_path(dir / "chat.jsonl").body.find(R"("count":1)"), std::string::npos);
    EXPECT_EQ(by_path(dir / "exact.txt").status, 200);
    EXPECT_EQ(by_path(dir / "over.txt").body,
              R"({"error":"transcript_unreadable","message":"transcript 超过 8 MB 上限（实际 8388609 字节）"})");
    EXPECT_EQ(by_path(dir).body, R"({"error":"transcript_unreadable","message":"transcript_path 不是普通文件"})");
    // A FIFO would block the read forever: it is no regular file either.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(by_path(dir / "fifo").body, R"({"error":"transcript_unreadable","message":"transcript_path 不是普通文件"})");
    EXPECT_TRUE(by_path(dir / "bad.txt").body.find("读取失败: stream did not contain valid UTF-8") != std::string::npos);
    // Only the fixed start of the message is matched, since the reason behind it comes from the
    // system.
    EXPECT_TRUE(by_path(dir / "missing").body.find(R"("message":"无法读取文件元信息: )") != std::string::npos);
    EXPECT_EQ(post("/v1/context/distill", "{}").body,
              R"({"error":"invalid_input","message":"text 与 transcript_path 至少提供一个"})");

    std::string lines;
    // The running number makes every line a different decision, so 300 conclusions are on offer
    // and only the item limit decides how many come back.
    for (int i = 0; i < 300; ++i) lines += fmt::format("第{}条：我们决定用 Redis{} 做缓存\\n", i, i);
    // Returns -1 when the answer is not JSON, a value no expected count has, so the comparison
    // fails instead of dereferencing an empty result.
    auto count_of = [&](const std::string& extra) {
        auto doc = qvz::json::parse(post("/v1/context/distill", R"({"text":")" + lines + "\"" + extra + "}").body);
        return doc ? *doc->find("count")->as_i64() : -1;
    };
    // With 300 lines on offer the default is 40. A max_items of 0 is raised to 1 and one of 1000
    // is lowered to 200, without an error in either case.
    EXPECT_EQ(count_of(""), 40);
    EXPECT_EQ(count_of(R"(,"max_items":0)"), 1);
    EXPECT_EQ(count_of(R"(,"max_items":1000)"), 200);
}

// A path is judged by the file it really leads to: the kernel's and the
// devices' files (whose "regular" entries hold the server's environment and
// the machine's state) are never read, through a link neither; other kinds
// of file are refused as before, and a link to a plain file still works.
TEST_F(ContextApi, DistillReadsOnlyPlainFilesOutsideTheSystemTrees) {
    const fs::path dir = home_->path() / "transcript-kinds";
    fs::create_directories(dir);
    qvz::test::write_file(dir / "notes.txt", "我们决定用 Redis 做缓存\n");
    fs::create_symlink(dir / "notes.txt", dir / "notes-link");
    // The server resolves /proc/self in its own process, so this link would lead to the server's
    // environment, not to the test's.
    fs::create_symlink("/proc/self/environ", dir / "environ-link");
    // Here the link is a folder in the middle of the path. A check of the last component alone
    // would see an ordinary entry called environ, so the whole path has to be resolved first.
    fs::create_symlink("/proc/self", dir / "self-link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::string system = R"({"error":"transcript_unreadable","message":"transcript_path 不能指向 /proc、/sys 或 /dev 下的系统文件"})";
    const std::string not_regular = R"({"error":"transcript_unreadable","message":"transcript_path 不是普通文件"})";
    struct Case {
        fs::path path;
        int status;
        std::string body;  // empty: a distilled answer
    };
    // The expected text also tells which rule refused the path: system for the three trees,
    // directly or through a link, and not_regular for the pipe and the folder.
    const Case cases[] = {
        {"/proc/self/environ", 400, system},
        {"/sys/devices/system/cpu/online", 400, system},
        {"/dev/zero", 400, system},
        {dir / "environ-link", 400, system},
        {dir / "self-link" / "environ", 400, system},
        {dir / "pipe", 400, not_regular},
        {dir, 400, not_regular},
        {dir / "notes.txt", 200, ""},
        {dir / "notes-link", 200, ""},
    };
    for (const Case& c : cases) {
        // exists follows links. A target missing on this machine would be refused for another
        // reason and prove nothing about the rule, so it is reported as a failure and the other
        // cases still run.
        if (!fs::exists(c.path)) {
            ADD_FAILURE() << c.path << " does not exist on this machine";
            continue;
        }
        auto r = post("/v1/context/distill", fmt::format(R"({{"transcript_path":"{}"}})", c.path.string()));
        EXPECT_EQ(r.status, c.status) << c.path << " → " << r.body;
        if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.path;
        else EXPECT_NE(r.body.find(R"("count":1)"), std::string::npos) << c.path << " → " << r.body;
        // Nothing of the server's environment comes back.
        EXPECT_EQ(r.body.find("HOME="), std::string::npos) << c.path << " → " << r.body;
    }
}

TEST_F(ContextApi, MigrateWritesChosenItemsAndTheIndexListsThem) {
    // Without items the answer has just the three counters; remaining and truncated appear once
    // there are items to process.
    EXPECT_EQ(post("/v1/context/migrate", "{}").body, R"({"failed":0,"merged":0,"written":0})");
    std::string too_many = R"({"items":[)";
    // 201 items, one more than a single call may carry. The whole request is refused, not cut down
    // to the first 200.
    for (int i = 0; i < 201; ++i)
        too_many += std::string(i ? "," : "") +
                    R"({"content":"c","memory_type":"fact","tags":[],"importance":1,"source_turns":[0,0]})";
    EXPECT_EQ(post("/v1/context/migrate", too_many + "]}").body,
              R"({"error":"too_many_items","message":"单次迁移最多 200 条，实际 201 条；请分批提交"})");
    // source_turns must be a pair, so a single number fails while the body is being read and gives
    // 422.
    EXPECT_EQ(post("/v1/context/migrate",
                   R"({"items":[{"content":"c","memory_type":"fact","tags":[],"importance":1,"source_turns":[0]}]})")
                  .status,
              422);

    // One character longer than the index preview, which keeps 100 and appends three dots.
    const std::string long_text(101, 'z');
    // Each item tests a tolerance: an upper-case type, a type without its underscore, an unknown
    // type, and importances of 0 and 200. All three are written; the last lacks the distilled tag
    // and must stay out of the index.
    auto r = post("/v1/context/migrate",
                  R"({"project":"mig","items":[)"
                  R"({"content":"the queue is drained before shutdown","memory_type":"DECISION","tags":["distilled"],"importance":0,"source_turns":[1,1]},)"
                  R"({"content":")" + long_text + R"(","memory_type":"codecontext","tags":["distilled"],"importance":200,"source_turns":[2,2]},)"
                  R"({"content":"not tagged so never listed","memory_type":"nonsense","tags":["other"],"importance":5,"source_turns":[3,3]}]})");
    EXPECT_EQ(r.body, R"({"failed":0,"merged":0,"remaining":0,"truncated":false,"written":3})");
    // The same text again is folded into the memory already there.
    EXPECT_EQ(post("/v1/context/migrate",
                   R"({"project":"mig","items":[{"content":"the queue is drained before shutdown","memory_type":"decision","tags":["distilled"],"importance":5,"source_turns":[0,0]}]})")
                  .body,
              R"({"failed":0,"merged":1,"remaining":0,"truncated":false,"written":1})");

    auto index = qvz::json::parse(get("/v1/context/index?project=mig&limit=0").body);
    ASSERT_TRUE(index);
    // A limit of 0 still returns one item, while total ignores the limit. It is 2 because the
    // untagged item is not listed and the repeated text was merged instead of added.
    EXPECT_EQ(*index->find("count")->as_i64(), 1);
    EXPECT_EQ(*index->find("total")->as_i64(), 2);
    EXPECT_EQ(index->find("index_line")->get_string(), "QVZ 归档区 2 条（项目：mig）");
    auto both = qvz::json::parse(get("/v1/context/index?project=mig").body);
    ASSERT_TRUE(both);
    std::vector<std::string> seen;
    for (const auto& item : both->find("items")->get_array())
        seen.push_back(item.find("memory_type")->get_string() + " " + item.find("content_preview")->get_string());
    // Sorted so that the test does not depend on the order in which the index returns its items.
    std::sort(seen.begin(), seen.end());
    // The types come back in their normalized spelling, whatever was sent: codecontext as
    // code_context and DECISION in lower case.
    EXPECT_EQ(seen, (std::vector<std::string>{"code_context " + std::string(100, 'z') + "...",
                                              "decision the queue is drained before shutdown"}));
    EXPECT_EQ(get("/v1/context/index?project=none").body,
              R"({"count":0,"index_line":"QVZ 归档区暂无记录（项目：none）","items":[],"total":0})");
    EXPECT_EQ(get("/v1/context/index?limit=x").status, 400);
    // A repeated parameter is refused even though both values are valid numbers.
    EXPECT_EQ(get("/v1/context/index?limit=1&limit=2").status, 400);
}

// Not part of the fixture: the API token is handed over in the environment at start, and the
// shared server runs without one.
TEST(ContextApiTokenMode, RefusalsBeforeAnyWork) {
    TempDir home;
    const fs::path src = home.path() / "proj";
    fs::create_directories(src);
    auto env = qvz::test::private_server_env(home.path());
    env.push_back("QVZ_API_TOKEN=secret-token");
    const std::string user_token = qvz::test::add_user_token(home.path(), "tenant");
    auto server = qvz::test::start_http_server(
        {.args = {"--src-dir", src.string()}, .env = env, .cwd = home.path(), .log = home.path() / "server.log"});
    ASSERT_TRUE(server);
    const qvz::test::Headers auth{{"Authorization", "Bearer secret-token"}};
    auto post = [&](const std::string& path, const std::string& body) {
        return qvz::test::http_request(server->port, "POST", path, auth, body, std::string("application/json"));
    };
    const std::string scope =
        R"({"error":"scope_required","message":"本服务已启用鉴权（多租户模式），本入口必须提供 user_id；提供 session_id 时也必须同时提供 user_id"})";
    EXPECT_EQ(post("/v1/context/absorb", R"({"text":"x","session_id":"s"})").body, scope);
    // The check for missing input comes before the one for the scope: this body names no user
    // either, yet gets invalid_input.
    EXPECT_EQ(post("/v1/context/absorb", "{}").body,
              R"({"error":"invalid_input","message":"text 与 items 至少提供一个"})");
    const std::string item = R"({"content":"c","memory_type":"fact","tags":[],"importance":1,"source_turns":[0,0]})";
    EXPECT_EQ(post("/v1/context/migrate", R"({"items":[)" + item + "]}").body, scope);
    // The same item as in the refused call; the added user_id is the only difference.
    EXPECT_EQ(post("/v1/context/migrate", R"({"user_id":"u","items":[)" + item + "]}").status, 200);
    EXPECT_EQ(post("/v1/context/distill", R"({"transcript_path":"/etc/hostname"})").body,
              R"({"error":"transcript_path_forbidden","message":"多租户域禁止按路径读取文件，请改用 text 字段"})");
    const qvz::test::Headers user{{"Authorization", "Bearer " + user_token}};
    // The limit is malformed as well, but the answer is admin_only and not invalid_param: the
    // caller's rights are checked before the query is parsed.
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/context/absorb/log?limit=abc", user).body,
              R"({"error":"admin_only","message":"沉淀诊断日志仅限本地可信域"})");
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/context/index", user).body,
              R"({"error":"admin_only","message":"归档索引仅限本地可信域"})");
}
