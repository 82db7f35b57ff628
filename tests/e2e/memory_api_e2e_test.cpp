// The memory management routes of `/v1/memories/...` against the real
// quillstack-server: validation texts, defaults and clamps, corrections,
// forgetting, lifecycle states, listings, unfolding, the duplicate report,
// the archive cycle, and what token mode changes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/persistence/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace memory_api_e2e_test {

namespace fs = std::filesystem;
using namespace qvz;
using qvz::test::Headers;
using qvz::test::http_request;
using qvz::test::TempDir;

namespace {

// One HTTP answer, held both raw and parsed. `json` stays a default value when the body does not
// parse, so plain-text errors are checked through `body` and JSON ones through the index operator.
struct Reply {
    int status = 0;
    std::string body;
    json::Value json;
    std::string content_type;
    // A missing key yields a reference to one shared null value, so a test fails on a comparison
    // instead of dereferencing a null pointer. It has to be static because the reference outlives
    // the call. For a key that exists, the reference points into this Reply and is valid only as
    // long as the Reply is.
    const json::Value& operator[](std::string_view key) const {
        static const json::Value kNull;
        const json::Value* v = json.find(key);
        return v ? *v : kNull;
    }
};

// Runs one server process in its own temporary home and sends requests to it. Requests use `run_`
// without checking it, so a test has to see `running()` return true before its first call.
class Server {
public:
    // Order matters here: the source directory must exist before it is passed as `--src-dir`, and
    // the user token is added to the home before the server starts. A failed start leaves `run_`
    // empty instead of throwing, which `running()` reports.
    explicit Server(std::vector<std::string> extra_env = {}) {
        fs::create_directories(home_.path() / "src");
        std::vector<std::string> env = test::private_server_env(home_.path());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // Remembers the operator token so that `call` can send it. The prefix `QVZ_API_TOKEN=` is
        // 14 characters long, so `substr(14)` of `QVZ_API_TOKEN=e2e-secret` gives `e2e-secret`.
        for (const auto& e : extra_env)
            if (e.starts_with("QVZ_API_TOKEN=")) token_ = e.substr(14);
        // A user's own token beside the operator's, for the operator routes.
        if (!token_.empty() && !text_is_blank(token_)) user_token_ = test::add_user_token(home_.path(), "tenant");
        auto started = test::start_http_server({.args = {"--src-dir", (home_.path() / "src").string()},
                                        .env = env,
                                        .cwd = home_.path(),
                                        .log = home_.path() / "server.log"});
        if (started) run_.emplace(std::move(*started));
    }
    bool running() const { return run_.has_value(); }
    fs::path data_dir() const { return test::project_data_of(home_.path(), home_.path() / "src"); }
    std::string log() const { return run_ ? run_->output() : std::string(); }

    // The content type is sent only when a body is given. An empty string still counts as a body,
    // so `post(path, "")` sends `application/json` with nothing behind it, while `get` sends no
    // type at all.
    Reply call(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt,
               std::optional<std::string> content_type = "application/json", Headers headers = {}) const {
        // The operator token goes to the back of the list, behind any headers from the caller. A
        // request made with `as_user()` therefore carries the user's token first and is judged by
        // that one.
        if (!token_.empty() && !text_is_blank(token_)) headers.push_back({"Authorization", "Bearer " + token_});
        auto r = http_request(run_->port, method, target, headers, body.value_or(""),
                              body ? content_type : std::nullopt);
        Reply out{r.status, r.body, {}, r.header("Content-Type").value_or("")};
        // A body that is not JSON is no error here; `out.json` keeps its default and the raw text
        // is still in `out.body`.
        if (auto v = json::parse(r.body)) out.json = std::move(*v);
        return out;
    }
    Reply post(std::string_view target, const std::string& body) const { return call("POST", target, body); }
    Reply get(std::string_view target) const { return call("GET", target); }
    // The first Authorization header is the one that counts.
    Headers as_user() const { return {{"Authorization", "Bearer " + user_token_}}; }

    // Stores a fact and returns its id, or an empty string if the answer has none. The status
    // check is not fatal, so the calling test goes on after a failure. `extra` is raw JSON members
    // without a leading comma; it must not repeat `content` or `memory_type`, which are already
    // set.
    std::string remember(std::string content, std::string extra = {}) const {
        json::Value b = json::Value::object();
        b.set("content", content);
        b.set("memory_type", "fact");
        std::string text = json::to_string(b);
        // Cuts the closing brace and splices the members in:
        // `{"content":"a","memory_type":"fact"}` with `"project":"demo"` becomes
        // `{"content":"a","memory_type":"fact","project":"demo"}`.
        if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
        Reply r = post("/v1/memories/remember", text);
        EXPECT_EQ(r.status, 200) << r.body;
        return r["memory_id"].is_string() ? r["memory_id"].get_string() : std::string();
    }
    // The list item of one memory (every memory is listed outside token mode).
    json::Value item(const std::string& id) const {
        // Expired memories are asked for too, so a null result means the memory is not in the live
        // store at all, not that it has run out. Callers test for presence with `is_object()`.
        Reply r = post("/v1/memories/list", R"({"include_expired":true})");
        for (const auto& m : r["memories"].get_array())
            if (m.find("id")->get_string() == id) return m;
        return {};
    }

private:
    // Also true for an empty string, since `all_of` holds on an empty range. Only spaces and tabs
    // count as blank.
    static bool text_is_blank(const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
    }
    // Members are destroyed in reverse order, so `run_` goes before `home_`. Keep this one first:
    // the process has its working directory, data and log inside it.
    TempDir home_;
    std::string token_;
    std::string user_token_;
    std::optional<test::ServerProcess> run_;
};

// When the field is missing, the raw body comes back in angle brackets, so a failed comparison
// prints what the server really sent.
std::string err(const Reply& r) { return r["error"].is_string() ? r["error"].get_string() : "<" + r.body + ">"; }
std::string msg(const Reply& r) { return r["message"].is_string() ? r["message"].get_string() : "<" + r.body + ">"; }

// Keys come in the order the object holds them, so comparing with a literal vector checks their
// order as well as their presence, and an added field fails the test. Anything but an object gives
// an empty vector.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    if (const auto* o = v.if_object())
        for (const auto& m : *o) out.push_back(m.key);
    return out;
}

class MemoryApiE2E : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with its own server and an
    // empty store. A fatal failure here skips the test body, which would otherwise call a server
    // that is not running.
    void SetUp() override { ASSERT_TRUE(server.running()) << server.log(); }
    Server server;
};

}  // namespace

TEST_F(MemoryApiE2E, RememberValidatesAndSettlesItsFields) {
    struct Case {
        std::string body;
        int status;
        std::string expect;  // error code, or a text the plain answer starts with
    };
    // 300 is refused while the body is being deserialized, whereas 200 in the table further down
    // is accepted and clamped. The last row is cut off after the comma to reach the JSON syntax
    // error.
    const Case refused[] = {
        {R"({"content":"   ","memory_type":"fact"})", 400, "invalid_input"},
        {R"({"content":"x","memory_type":"fact","importance":300})", 422,
         "Failed to deserialize the JSON body into the target type: importance"},
        {R"({"content":"x","memory_type":"fact","importance":"5"})", 422,
         "Failed to deserialize the JSON body into the target type: importance"},
        {R"({"content":"x"})", 422, "Failed to deserialize the JSON body into the target type: missing field `memory_type`"},
        {R"({"content":"x",)", 400, "Failed to parse the request body as JSON"},
    };
    for (const Case& c : refused) {
        Reply r = server.post("/v1/memories/remember", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
        // Two kinds of 400 are told apart by the body: blank content answers with a JSON object
        // holding a code and a message, while broken JSON answers in plain text and falls to the
        // prefix check, as the 422 cases do.
        if (c.status == 400 && r.json.is_object()) {
            EXPECT_EQ(err(r), c.expect);
            EXPECT_EQ(msg(r), "content 字段不能为空");
        } else {
            EXPECT_TRUE(r.body.starts_with(c.expect)) << r.body;
        }
    }
    // The body is valid JSON, so the 415 comes from the content type alone.
    Reply plain = server.call("POST", "/v1/memories/remember", R"({"content":"x","memory_type":"fact"})", "text/plain");
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

    struct Stored {
        std::string extra;
        std::string type;
        unsigned importance;
    };
    // Importance is clamped to 1..10 (0 becomes 1, 200 becomes 10) and defaults to 5. The type is
    // matched without regard to case, and an unknown one such as `note` is stored as `fact`
    // instead of being refused.
    const Stored stored[] = {
        {R"("importance":0)", "fact", 1},
        {R"("importance":200)", "fact", 10},
        {R"("memory_type":"Decision")", "decision", 5},
        {R"("memory_type":"note")", "fact", 5},
    };
    // Texts far apart, so that the write path merges none of them.
    const char* texts[] = {"  quartz pelican harbour at dawn  ", "  violet tram schedule for winter  ",
                           "  copper kettle recipe with ginger  ", "  midnight chess club membership  "};
    // Pairs each row of `stored` with the text at the same index, so a new row needs a new text as
    // well.
    int n = 0;
    for (const Stored& s : stored) {
        std::string content = texts[n];
        // Doubled braces are fmt's escape for literal ones. The content goes through
        // `json::to_string` so that it arrives quoted and escaped.
        std::string body = fmt::format(R"({{"content":{},{},"memory_type":"fact"}})", json::to_string(json::Value(content)),
                                       s.extra);
        // A later "memory_type" would be a duplicate key: put the case's own
        // type in place of the default.
        if (s.extra.starts_with(R"("memory_type")"))
            body = fmt::format(R"({{"content":{},{}}})", json::to_string(json::Value(content)), s.extra);
        Reply r = server.post("/v1/memories/remember", body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(keys_of(r.json), (std::vector<std::string>{"memory_id", "success"}));
        json::Value item = server.item(r["memory_id"].get_string());
        ASSERT_TRUE(item.is_object());
        EXPECT_EQ(item.find("content")->get_string(), content);  // blanks kept
        EXPECT_EQ(item.find("memory_type")->get_string(), s.type);
        EXPECT_EQ(item.find("importance")->as_u64(), s.importance);
        ++n;
    }
    // Zero must be taken as a real timestamp, not as "not given", which would put the current time
    // in its place.
    const std::string old = server.remember("an event from the start of time", R"("source_timestamp_ms":0)");
    EXPECT_EQ(server.item(old).find("created_at_ms")->as_i64(), 0);
    // Outside token mode a session memory needs no user.
    EXPECT_FALSE(server.remember("session note without a user", R"("privacy_level":"SESSION","session_id":"s1")").empty());
}

TEST_F(MemoryApiE2E, CorrectionsKeepFiveVersionsAndReencode) {
    const std::string id = server.remember("the deploy target is the blue cluster");
    // The memory is the only one in the store, so `limit=1` has to return it. The vector is copied
    // into a local value because the temporary Reply it belongs to is gone at the end of this
    // statement.
    const json::Value before = *server.get("/v1/memories/recent?limit=1")["memories"].get_array()[0].find("luoshu_vector");
    Reply first = server.post("/v1/memories/correct",
                              fmt::format(R"({{"memory_id":"{}","content":"部署目标改为绿色集群，周五切换","reason":"moved"}})", id));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(keys_of(first.json), (std::vector<std::string>{"success", "memory_id", "new_version", "history_versions"}));
    EXPECT_EQ(first["new_version"].as_u64(), 2u);
    EXPECT_EQ(first["history_versions"].as_u64(), 1u);
    const json::Value after = *server.get("/v1/memories/recent?limit=1")["memories"].get_array()[0].find("luoshu_vector");
    EXPECT_NE(json::to_string(before), json::to_string(after)) << "the vector must describe the new text";
    Reply last;
    // The first correction made version 2, so these five store the texts v3 to v7 and end at
    // version 7. Six older versions would then exist, but the history stops at 5: the oldest has
    // been dropped.
    for (int i = 0; i < 5; ++i)
        last = server.post("/v1/memories/correct", fmt::format(R"({{"memory_id":"{}","content":"v{}"}})", id, i + 3));
    EXPECT_EQ(last["new_version"].as_u64(), 7u);
    EXPECT_EQ(last["history_versions"].as_u64(), 5u);

    Reply missing = server.post("/v1/memories/correct", R"({"memory_id":"no-such-id","content":"x"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(err(missing), "memory_not_found");
    EXPECT_EQ(msg(missing), "未找到记忆: no-such-id");
    // Another user's memory is as good as missing.
    const std::string theirs = server.remember("private note of carol", R"("user_id":"carol")");
    Reply hidden = server.post("/v1/memories/correct",
                               fmt::format(R"({{"memory_id":"{}","content":"x","user_id":"dave"}})", theirs));
    EXPECT_EQ(hidden.status, 404);
}

TEST_F(MemoryApiE2E, ForgetIsIdempotentAndRespectsScope) {
    const std::string id = server.remember("temporary note to forget");
    const std::string body = fmt::format(R"({{"memory_id":"{}"}})", id);
    // Gives the memory a lifecycle entry. The check that its id is in `lifecycle.json` must come
    // before the deletion, or the later check that the id is gone would also pass if nothing had
    // ever been written.
    ASSERT_EQ(server.post("/v1/memories/lifecycle", fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}"}})", id))
                  .status,
              200);
    ASSERT_NE(test::read_file(server.data_dir() / "lifecycle.json").find(id), std::string::npos);
    Reply first = server.post("/v1/memories/forget", body);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, fmt::format(R"({{"deleted":true,"memory_id":"{}","success":true}})", id));
    // The deleted memory's lifecycle entry goes with it.
    EXPECT_EQ(test::read_file(server.data_dir() / "lifecycle.json").find(id), std::string::npos);
    Reply second = server.post("/v1/memories/forget", body);
    // Forgetting twice is no error: the answer keeps `success` true and reports `already_deleted`,
    // so a client can repeat the request.
    EXPECT_EQ(second.body,
              fmt::format(R"({{"already_deleted":true,"deleted":false,"memory_id":"{}","success":true}})", id));

    const std::string theirs = server.remember("erin's private note", R"("user_id":"erin")");
    Reply other = server.post("/v1/memories/forget", fmt::format(R"({{"memory_id":"{}","user_id":"frank"}})", theirs));
    // Frank gets the same answer as for a memory that is already deleted, so the reply does not
    // tell him that it exists. The look at the store then shows that nothing was removed.
    EXPECT_TRUE(other["already_deleted"].get_bool());
    EXPECT_TRUE(server.item(theirs).is_object()) << "another user's memory must stay";
    EXPECT_EQ(server.post("/v1/memories/forget", R"({"user_id":"x"})").status, 422);
}

TEST_F(MemoryApiE2E, LifecycleTransitionsAndRefusals) {
    const std::string id = server.remember("lifecycle subject memory");
    // `extra` has to begin with a comma, because it is placed right behind the `memory_id` member
    // and before the closing brace.
    auto op = [&](std::string_view name, std::string extra = {}) {
        return server.post("/v1/memories/lifecycle",
                           fmt::format(R"({{"op":"{}","memory_id":"{}"{}}})", name, id, extra));
    };
    // A memory that was never marked still answers with a full set of defaults: active, no hits,
    // no successor. The query itself reports `changed` as false.
    Reply q = op("query");
    ASSERT_EQ(q.status, 200) << q.body;
    EXPECT_EQ(q.body, fmt::format(R"({{"changed":false,"hit_count":0,"last_hit_at_ms":0,"memory_id":"{}","op":"query",)"
                                  R"("state":"active","success":true,"superseded_by":null}})",
                                  id));
    // `changed` tells whether the stored state is different afterwards, so the same mark with the
    // same successor gives true the first time and false the second.
    EXPECT_TRUE(op("mark_superseded", R"(,"superseded_by":"newer")")["changed"].get_bool());
    EXPECT_FALSE(op("mark_superseded", R"(,"superseded_by":"newer")")["changed"].get_bool());
    Reply suppressed = op("mark_suppressed");
    EXPECT_TRUE(suppressed["changed"].get_bool());
    EXPECT_EQ(suppressed["state"].get_string(), "suppressed");
    // Suppressing changes the state but keeps the successor recorded before; only `clear` below
    // resets both.
    EXPECT_EQ(suppressed["superseded_by"].get_string(), "newer");
    EXPECT_TRUE(fs::exists(server.data_dir() / "lifecycle.json"));
    Reply cleared = op("clear");
    EXPECT_TRUE(cleared["changed"].get_bool());
    EXPECT_EQ(cleared["state"].get_string(), "active");
    EXPECT_TRUE(cleared["superseded_by"].is_null());
    EXPECT_FALSE(op("clear")["changed"].get_bool());

    // An empty successor is treated like a missing one, and the code appears both as `error` and
    // inside the message.
    Reply empty = op("mark_superseded", R"(,"superseded_by":"")");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"missing_superseded_by","message":"寿命操作被拒绝: missing_superseded_by"})");
    // Operation names are case-sensitive, so `Query` is not `query`.
    Reply unknown = op("Query");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(err(unknown), "unsupported_op");
    // Both the operation and the id are wrong here. The 404 shows that the memory is looked up
    // before the operation name is judged.
    Reply missing = server.post("/v1/memories/lifecycle", R"({"op":"Query","memory_id":"nope"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(msg(missing), "未找到记忆: nope");
}

TEST_F(MemoryApiE2E, RecentAndListLimitsPreviewsAndFilters) {
    // The three texts sit around the preview limit of 100 characters: exactly 100 stays whole,
    // while 101 is cut to 100 plus `...`. The third repeats the 101 case with multi-byte
    // characters.
    const std::string exact(100, 'a');
    const std::string longer = std::string(100, 'b') + "c";
    std::string cjk;
    for (int i = 0; i < 101; ++i) cjk += "字";
    server.remember(exact);
    server.remember(longer, R"("project":"demo","tags":["Ops","x"])");
    server.remember(cjk);

    Reply r = server.get("/v1/memories/recent");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r["returned"].as_u64(), 3u);
    EXPECT_EQ(r["total"].as_u64(), 3u);
    for (const auto& m : r["memories"].get_array()) {
        const std::string& preview = m.find("content_preview")->get_string();
        if (preview.starts_with("a")) {
            EXPECT_EQ(preview, exact);
            EXPECT_EQ(m.find("project")->get_string(), "全局");
        } else if (preview.starts_with("b")) {
            EXPECT_EQ(preview, std::string(100, 'b') + "...");
            EXPECT_EQ(m.find("project")->get_string(), "demo");
        } else {
            // Each of these characters takes 3 bytes in UTF-8, so 300 bytes are 100 characters. A
            // limit counted in bytes would cut after 33 of them and could split one.
            EXPECT_EQ(preview, cjk.substr(0, 300) + "...");
        }
        EXPECT_EQ(m.find("luoshu_vector")->size(), 9u);
    }
    // A limit of 0 is raised to 1 instead of meaning "none" or "all", and one above the number of
    // memories returns what there is. Negative or non-numeric values are refused below.
    EXPECT_EQ(server.get("/v1/memories/recent?limit=0")["returned"].as_u64(), 1u);
    EXPECT_EQ(server.get("/v1/memories/recent?limit=500")["returned"].as_u64(), 3u);
    for (const char* bad : {"/v1/memories/recent?limit=-1", "/v1/memories/recent?limit=abc"}) {
        Reply b = server.get(bad);
        EXPECT_EQ(b.status, 400);
        EXPECT_TRUE(b.body.starts_with("Failed to deserialize query string: ")) << b.body;
    }

    // The type filter is trimmed and ignores case, and the tag `ops` finds the stored `Ops`. All
    // three memories are facts, so a total of 1 comes from the tags. The limit of 0 still returns
    // one item.
    Reply typed = server.post("/v1/memories/list", R"({"memory_type":" Fact ","tags":["ops","x"],"limit":0})");
    EXPECT_EQ(typed["total"].as_u64(), 1u);
    EXPECT_EQ(typed["memories"].size(), 1u);
    EXPECT_EQ(server.post("/v1/memories/list", R"({"memory_type":"ALL","project":"demo"})")["total"].as_u64(), 1u);
    // Unlike `remember`, which stores an unknown type as `fact`, the list refuses it. The message
    // quotes the name after trimming, hence `note` without its blanks.
    Reply bad = server.post("/v1/memories/list", R"({"memory_type":" note "})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(msg(bad), "未知记忆类型 `note`，可选：fact, preference, decision, code_context, conversation, experience, synthesis");
    EXPECT_EQ(server.post("/v1/memories/list", R"({"tags":null})").status, 422);

    Reply stats = server.get("/v1/memories/stats");
    ASSERT_EQ(stats.status, 200) << stats.body;
    EXPECT_EQ(keys_of(stats.json), (std::vector<std::string>{"by_project", "by_type", "expired_count", "recent_added",
                                                             "record_layer", "storage_size_bytes", "total_memories"}));
    EXPECT_EQ(stats["total_memories"].as_u64(), 3u);
    EXPECT_EQ(stats["record_layer"].find("incident_candidates")->as_u64(), 3u);
}

TEST_F(MemoryApiE2E, UnfoldTakesASynthesisMemoryApart) {
    Reply made = server.post("/v1/memories/remember",
                             R"({"content":"合成：周一发布，周三回滚，周五复盘","memory_type":"synthesis","project":"p","tags":["t"]})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = made["memory_id"].get_string();
    // List items carry no vector; the recent view does.
    const json::Value vec = *server.get("/v1/memories/recent?limit=1")["memories"].get_array()[0].find("luoshu_vector");
    size_t active = 0;
    // Counts the components of at least 0.1. The unfold request below names no `min_activation`,
    // and its number of parts must equal this count, so the two thresholds have to stay in step.
    for (const auto& c : vec.get_array()) active += *c.as_f64() >= 0.1 ? 1 : 0;

    Reply r = server.post("/v1/memories/unfold", fmt::format(R"({{"memory_id":"{}"}})", id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(r.json),
              (std::vector<std::string>{"success", "source_memory_id", "sub_vectors_count", "fidelity", "sub_memories"}));
    ASSERT_EQ(r["sub_vectors_count"].as_u64(), active);
    ASSERT_GT(active, 0u);
    const double fidelity = *r["fidelity"].as_f64();
    EXPECT_GE(fidelity, 0.0);
    EXPECT_LE(fidelity, 1.0);
    for (const auto& sub : r["sub_memories"].get_array()) {
        // The weight is shared equally: with 4 active components each part gets 0.25. The fatal
        // check that `active` is above zero has to come first, since this line divides by it.
        EXPECT_NEAR(*sub.find("weight")->as_f64(), 1.0 / static_cast<double>(active), 1e-6);
        EXPECT_TRUE(sub.find("content")->get_string().starts_with("「拆解·合成：周一发布"));
        // The parts are real memories in the store, not just entries in the answer: they are saved
        // as facts and take over the project of the source.
        json::Value item = server.item(sub.find("id")->get_string());
        EXPECT_EQ(item.find("memory_type")->get_string(), "fact");
        EXPECT_EQ(item.find("project")->get_string(), "p");
    }
    // No component reaches 5, so nothing is split off. That gives an empty result, not the 404
    // that a memory of the wrong type gets below.
    Reply none = server.post("/v1/memories/unfold", fmt::format(R"({{"memory_id":"{}","min_activation":5}})", id));
    EXPECT_EQ(none["sub_vectors_count"].as_u64(), 0u);
    EXPECT_EQ(none["sub_memories"].size(), 0u);

    const std::string fact = server.remember("just a fact, nothing to unfold");
    Reply refused = server.post("/v1/memories/unfold", fmt::format(R"({{"memory_id":"{}"}})", fact));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(err(refused), "unfold_failed");
    EXPECT_EQ(msg(refused), fmt::format("无法拆解记忆: {} (可能不是合成类型或无洛书向量)", fact));
}

TEST_F(MemoryApiE2E, DuplicateReportGroupsAndValidates) {
    // Same text under two owners: the write path keeps both.
    const std::string text = "The staging database lives on host db-staging-01";
    const std::string a = server.remember(text, R"("user_id":"u1")");
    // The same words in capitals count as identical, which is why the group's similarity is
    // exactly 1.0. The group lists the ids in the order they were stored.
    const std::string b = server.remember("THE STAGING DATABASE LIVES ON HOST DB-STAGING-01", R"("user_id":"u2")");
    server.remember("completely unrelated memory about coffee beans");
    server.remember("x");
    Reply r = server.get("/v1/memories/duplicates");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(r.json), (std::vector<std::string>{"groups", "method", "scanned", "total", "truncated"}));
    EXPECT_EQ(r["method"].get_string(), "minhash_lsh");
    EXPECT_EQ(r["scanned"].as_u64(), 4u);
    EXPECT_FALSE(r["truncated"].get_bool());
    ASSERT_EQ(r["groups"].size(), 1u);
    const json::Value& g = r["groups"].get_array()[0];
    EXPECT_EQ(json::to_string(*g.find("memory_ids")), fmt::format(R"(["{}","{}"])", a, b));
    EXPECT_EQ(json::to_string(*g.find("similarity")), "1.0");

    struct Bad {
        const char* query;
        const char* message;
    };
    // Text that is no number gets a message quoting it, while `NaN` and `inf` do parse and are
    // then refused with the range message, as 0.49 is just below the lower bound.
    const Bad bad[] = {
        {"threshold=abc", "threshold 需要 0.5~1.0 的小数，收到 `abc`"},
        {"threshold=0.49", "threshold 需要 0.5~1.0 的有限小数"},
        {"threshold=NaN", "threshold 需要 0.5~1.0 的有限小数"},
        {"threshold=inf", "threshold 需要 0.5~1.0 的有限小数"},
        {"limit=-1", "limit 需要整数，收到 `-1`"},
        {"max_scan=x", "max_scan 需要整数，收到 `x`"},
    };
    for (const Bad& c : bad) {
        Reply e = server.get(std::string("/v1/memories/duplicates?") + c.query);
        EXPECT_EQ(e.status, 400) << c.query;
        EXPECT_EQ(err(e), "invalid_param");
        EXPECT_EQ(msg(e), c.message);
    }
    // The upper bound 1 is itself allowed, and a limit of 0 still returns one group.
    EXPECT_EQ(server.get("/v1/memories/duplicates?threshold=1&limit=0")["groups"].size(), 1u);
}

TEST_F(MemoryApiE2E, ArchiveCycle) {
    const std::string first = server.remember("walrus migration notes from spring", R"("tags":["old"])");
    const std::string second = server.remember("kiwi orchard irrigation budget", R"("tags":["old"])");
    const std::string third = server.remember("saxophone lesson every thursday", R"("tags":["old"])");
    // Neither tag of this memory matches: stored tags are compared exactly, so `Old` and ` old`
    // differ from `old`. Only the tag in the request is trimmed, as the dry run shows with ` old `
    // and 3 matches.
    server.remember("glacier photography trip planning", R"("tags":["Old"," old"])");
    const fs::path archive = server.data_dir() / "archive.json";

    // A dry run reports what would move, with `archived` at 0, and must not even create the
    // archive file.
    Reply dry = server.post("/v1/memories/archive-by-tag", R"({"tag":" old ","dry_run":true})");
    ASSERT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(dry.body, fmt::format(R"({{"archived":0,"matched":3,"memory_ids":["{}","{}","{}"]}})", first, second, third));
    EXPECT_FALSE(fs::exists(archive));

    // The limit takes the first two in stored order, and `matched` is then 2 as well, not the 3 of
    // the dry run. The third memory stays live.
    Reply moved = server.post("/v1/memories/archive-by-tag", R"({"tag":"old","limit":2})");
    EXPECT_EQ(moved.body, fmt::format(R"({{"archived":2,"matched":2,"memory_ids":["{}","{}"]}})", first, second));
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(server.item(first).is_object());

    Reply listed = server.post("/v1/memories/archive", "{}");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed["total"].as_u64(), 2u);
    EXPECT_EQ(keys_of(listed["archive"].get_array()[0]),
              (std::vector<std::string>{"bagua_category", "content", "created_at_ms", "entities", "event_id", "expired", "id",
                                        "importance", "memory_type", "project", "tags", "velquin_preview_bagua",
                                        "velquin_preview_gua", "velquin_preview_version"}));
    const int64_t archived_created = *listed["archive"].get_array()[0].find("created_at_ms")->as_i64();

    Reply restored = server.post("/v1/memories/unarchive", fmt::format(R"({{"memory_id":"{}","ttl_days":0}})", first));
    EXPECT_EQ(restored.body, fmt::format(R"({{"memory_id":"{}","restored":true,"success":true}})", first));
    json::Value back = server.item(first);
    ASSERT_TRUE(back.is_object());
    // Restoring may set a newer creation time but not an older one. Equality is allowed because
    // both steps can fall into the same millisecond.
    EXPECT_GE(*back.find("created_at_ms")->as_i64(), archived_created);
    EXPECT_EQ(server.post("/v1/memories/archive", "{}")["total"].as_u64(), 1u);

    // An archived copy whose id is live again: purging the copy leaves the
    // live memory's lifecycle entry alone.
    ASSERT_EQ(server.post("/v1/memories/lifecycle", fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}"}})", first))
                  .status,
              200);
    {
        memory_types::Memory copy;
        copy.id = first;
        copy.content = "stale archived copy";
        // Writes to the archive file behind the running server, which has to pick the copy up from
        // disk for the purge below to answer `deleted`. The existing entries are loaded and kept
        // because `second` is still needed further down.
        auto archived = persistence_json::load_archive(persistence_json::JsonPersistence(server.data_dir()));
        ASSERT_TRUE(archived);
        archived->push_back(copy);
        ASSERT_TRUE(persistence_json::archive_to_pretty_json(archive, *archived));
    }
    EXPECT_TRUE(server.post("/v1/memories/purge-archived", fmt::format(R"({{"memory_id":"{}"}})", first))["deleted"].get_bool());
    EXPECT_NE(test::read_file(server.data_dir() / "lifecycle.json").find(first), std::string::npos);
    EXPECT_TRUE(server.item(first).is_object());

    Reply purged = server.post("/v1/memories/purge-archived", fmt::format(R"({{"memory_id":"{}"}})", second));
    EXPECT_EQ(purged.body, fmt::format(R"({{"deleted":true,"memory_id":"{}","success":true}})", second));
    // Purging again is no error; it only reports `deleted` as false. Restoring a purged memory, on
    // the other hand, is a 404.
    EXPECT_FALSE(server.post("/v1/memories/purge-archived", fmt::format(R"({{"memory_id":"{}"}})", second))["deleted"].get_bool());
    Reply gone = server.post("/v1/memories/unarchive", fmt::format(R"({{"memory_id":"{}"}})", second));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(msg(gone), fmt::format("归档中未找到记忆: {}", second));

    // This route takes no body, so text that is not JSON does no harm. None of the memories has
    // expired, hence 0.
    Reply expired = server.call("POST", "/v1/memories/archive-expired", "not json", "text/plain");
    EXPECT_EQ(expired.body, R"({"archived":0,"success":true})");

    struct Bad {
        const char* path;
        const char* body;
        const char* error;
        const char* message;
    };
    // Rows with two errors fix the order of the checks: a missing tag is reported before a
    // negative `older_than_days`, and an empty `memory_id` before a bad `ttl_days`. The ttl
    // message quotes the value as JSON, so the string "5" keeps its quotes, and 36501 is one above
    // the upper bound.
    const Bad bad[] = {
        {"/v1/memories/archive-by-tag", "[]", "invalid_param", "tag 不能为空"},
        {"/v1/memories/archive-by-tag", R"({"older_than_days":-1})", "invalid_param", "tag 不能为空"},
        {"/v1/memories/archive-by-tag", R"({"tag":"t","older_than_days":2.5})", "invalid_param", "older_than_days 需要非负整数"},
        {"/v1/memories/archive-by-tag", R"({"tag":"t","limit":"2"})", "invalid_param", "limit 需要非负整数（0 表示不限）"},
        {"/v1/memories/archive-by-tag", R"({"tag":"t","dry_run":"yes"})", "invalid_param", "dry_run 需要布尔值"},
        {"/v1/memories/unarchive", "", "invalid_json", "请求体必须是合法 JSON"},
        {"/v1/memories/unarchive", "[1]", "missing_memory_id", "必须提供 memory_id"},
        {"/v1/memories/unarchive", R"({"memory_id":"","ttl_days":-1})", "missing_memory_id", "必须提供 memory_id"},
        {"/v1/memories/unarchive", R"({"memory_id":"m","ttl_days":"5"})", "invalid_ttl_days",
         "ttl_days 必须是 0..=36500 的整数（收到 \"5\"）"},
        {"/v1/memories/unarchive", R"({"memory_id":"m","ttl_days":36501})", "invalid_ttl_days",
         "ttl_days 必须是 0..=36500 的整数（收到 36501）"},
        {"/v1/memories/purge-archived", "{", "invalid_json", "请求体必须是合法 JSON"},
    };
    for (const Bad& c : bad) {
        Reply e = server.post(c.path, c.body);
        EXPECT_EQ(e.status, 400) << c.path << " " << c.body << " → " << e.body;
        EXPECT_EQ(err(e), c.error) << c.body;
        EXPECT_EQ(msg(e), c.message) << c.body;
    }
    // A cross-site form post reaches neither raw-body nor body-less routes.
    for (const char* path : {"/v1/memories/purge-archived", "/v1/memories/archive-expired"}) {
        Reply form = server.call("POST", path, "memory_id=x", "application/x-www-form-urlencoded",
                                 {{"Origin", "http://localhost:5173"}});
        EXPECT_EQ(form.status, 415) << path << " → " << form.body;
    }
}

TEST(MemoryApiTokenE2E, TokenModeScopesAndOperatorRoutes) {
    // The token has to be in the environment when the process starts, so this test builds its own
    // Server instead of using the fixture and checks `running()` itself.
    Server server({"QVZ_API_TOKEN=e2e-secret"});
    ASSERT_TRUE(server.running()) << server.log();
    const std::string scope_msg =
        "本服务已启用鉴权（多租户模式），本入口必须提供 user_id；提供 session_id 时也必须同时提供 user_id";
    // A missing, blank or non-string `user_id` all count as no scope, and a `session_id` alone
    // does not replace it.
    for (const char* body : {"{}", R"({"session_id":"s"})", R"({"user_id":"  "})", R"({"user_id":7})"}) {
        Reply r = server.post("/v1/memories/archive", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(err(r), "scope_required") << body;
        EXPECT_EQ(msg(r), scope_msg);
    }
    EXPECT_EQ(server.post("/v1/memories/archive", R"({"user_id":"alice"})").status, 200);
    EXPECT_EQ(err(server.get("/v1/memories/recent")), "scope_required");
    EXPECT_EQ(err(server.post("/v1/memories/forget", R"({"memory_id":"m","session_id":"s"})")), "scope_required");

    Reply session = server.post("/v1/memories/remember",
                                R"({"content":"session note","memory_type":"fact","privacy_level":"session"})");
    EXPECT_EQ(session.status, 400);
    EXPECT_EQ(session.body, R"({"error":"user_required","message":"多租户域下 Session 级写入必须提供 user_id"})");
    // Nothing is stored without an owner, whatever its level.
    Reply unowned = server.post("/v1/memories/remember",
                                R"({"content":"user-level note","memory_type":"fact","privacy_level":"user"})");
    EXPECT_EQ(unowned.status, 400);
    EXPECT_EQ(unowned.body,
              R"({"error":"user_required","message":"多租户域下写入记忆必须提供 user_id（记忆必须有归属用户）"})");
    // The id is copied out of the temporary Reply within this one statement.
    const std::string mine = server.post("/v1/memories/remember",
                                         R"({"content":"alice's own note","memory_type":"fact","user_id":"alice"})")["memory_id"]
                                 .get_string();
    Reply listed = server.post("/v1/memories/list", R"({"user_id":"alice"})");
    ASSERT_EQ(listed["total"].as_u64(), 1u) << listed.body;
    EXPECT_EQ(listed["memories"].get_array()[0].find("id")->get_string(), mine);

    struct Admin {
        const char* method;
        const char* path;
        const char* message;
    };
    // The `threshold=abc` row would be a 400 in the duplicates test above; here the 403 has to
    // win, so the role is checked before the parameters.
    const Admin admin[] = {
        {"GET", "/v1/memories/stats", "全库统计仅限本地可信域"},
        {"GET", "/v1/memories/duplicates?threshold=abc", "近重复报告仅限本地可信域"},
        {"POST", "/v1/memories/unarchive", "归档恢复仅限本地可信域"},
        {"POST", "/v1/memories/purge-archived", "归档清除仅限本地可信域"},
        {"POST", "/v1/memories/archive-expired", "全库归档仅限本地可信域"},
        {"POST", "/v1/memories/archive-by-tag", "按标签批量归档仅限本地可信域"},
    };
    for (const Admin& a : admin) {
        // A malformed body does not come first: the raw-body routes refuse
        // before they parse (archive-by-tag's JSON is read by the frame).
        const bool framed = std::string_view(a.path) == "/v1/memories/archive-by-tag";
        // The raw-body routes get JSON cut off in the middle, so a 403 shows that they refuse
        // before parsing. The framed route gets valid JSON, since a broken body there would be
        // answered before the role is looked at.
        Reply r = std::string_view(a.method) == "GET"
                      ? server.call("GET", a.path, std::nullopt, "application/json", server.as_user())
                      : server.call("POST", a.path, framed ? R"({"tag":"t"})" : R"({"tag":)", "application/json",
                                    server.as_user());
        EXPECT_EQ(r.status, 403) << a.path << " → " << r.body;
        EXPECT_EQ(err(r), "admin_only");
        EXPECT_EQ(msg(r), a.message);
    }
}

TEST(MemoryApiTokenE2E, BlankTokenIsNoToken) {
    // A token of blanks must leave token mode off: `call` sends no Authorization header for it,
    // yet the statistics and the listings without a `user_id`, refused in the test above, answer
    // 200.
    Server server({"QVZ_API_TOKEN=   "});
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(server.get("/v1/memories/stats").status, 200);
    EXPECT_EQ(server.post("/v1/memories/archive", "{}").status, 200);
    EXPECT_EQ(server.get("/v1/memories/recent").status, 200);
}

}  // namespace memory_api_e2e_test
