// State-driven discovery and the semantic back-fill against the real server
// and a stub companion service on loopback: the gate, token-mode refusals,
// the companion down, both distribution modes, the semantic mode with the
// tiny sentence model, the back-fill's limits, and parallel requests that
// must neither pass the daily cap nor lose a cached vector.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http_client.hpp"
#include "recall/semantic_index.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace state_discovery_e2e_test {

namespace fs = std::filesystem;
using qvz::test::StubHttpServer;
using qvz::test::TempDir;

namespace {

// The slash in this id becomes "--" in the name of the folder that start() fills with the model
// files.
constexpr const char* kModelId = "kestrix-test/tiny-bert";

// Describes one memory to write: a negative bagua leaves the class unset, unused_days is the age
// of the last access, and a ttl_days of 0 sets no lifetime.
struct Placed {
    int bagua;
    int unused_days;
    int ttl_days = 0;
};

// Pads the index to twelve digits, which gives ids of the usual 36-character shape; index 1 ends
// in 000000000001.
std::string id_of(size_t i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

// Memories written straight into the project's data folder; the first is
// the newest created.
void place(const fs::path& data, const std::vector<Placed>& placed) {
    fs::create_directories(data);
    const auto now = qvz::datetime::now_utc();
    // One reading of the clock serves the whole list, so the ages differ by exact days.
    const int64_t now_ms = qvz::datetime::to_unix_millis(now);
    std::vector<qvz::memory_types::Memory> list;
    for (size_t i = 0; i < placed.size(); ++i) {
        qvz::memory_types::Memory m;
        m.id = id_of(i);
        m.content = fmt::format("note {} about the build cache and the linker flags", i);
        m.importance = 5;
        // Memory 0 is 100 days old, memory 1 is 101, and so on. The arithmetic is done in 64 bits
        // because 25 days in milliseconds already exceed a 32-bit int.
        m.created_at = m.updated_at = *qvz::datetime::from_unix_millis(now_ms - (100 + int64_t(i)) * 86'400'000);
        m.last_accessed = *qvz::datetime::from_unix_millis(now_ms - int64_t(placed[i].unused_days) * 86'400'000);
        if (placed[i].bagua >= 0) m.bagua_index = static_cast<uint8_t>(placed[i].bagua);
        // Since each memory is at least 100 days old, a lifetime of one day makes it expired from
        // the start.
        if (placed[i].ttl_days > 0) m.ttl_days = placed[i].ttl_days;
        list.push_back(std::move(m));
    }
    // Replaces the whole memories.json, so the tests call this before they start a server. The
    // ASSERT is possible here because the function returns void.
    ASSERT_TRUE(qvz::persistence_json::write_file_atomic_locked(data / "memories.json",
                                                                qvz::persistence_json::memories_to_json_array(list)));
}

// Each test gets its own home folder, but the servers started within one test share it. A second
// server therefore finds the memories and the discovery ledger of the first.
class StateDiscoveryServer : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(src_); }

    // Builds the environment from the private base plus the test's own settings. With a model, it
    // also puts the files of the tiny model in the home folder, so that the server finds them
    // locally.
    std::optional<qvz::test::ServerProcess> start(std::vector<std::string> extra_env, bool with_model = false) {
        auto env = qvz::test::private_server_env(home_.path());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        if (with_model) {
            const fs::path fixture = fs::path(qvz::test::fixtures_dir()) / "tiny-bert";
            const fs::path models = home_.path() / "models" / "kestrix-test--tiny-bert";
            fs::create_directories(models);
            // Existing files are skipped, so a test may start a server with the model more than
            // once in the same home.
            for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
                fs::copy_file(fixture / f, models / f, fs::copy_options::skip_existing);
            // The hub address points at loopback, which keeps the server from fetching a model
            // from the public hub.
            env.push_back("HF_ENDPOINT=http://127.0.0.1:9");
            env.push_back(std::string("QVZ_LUOSHU_MODEL_ID=") + kModelId);
        }
        // The counter gives each start its own log file, server-0.log, then server-1.log, so a
        // restart does not mix its output with the earlier run.
        return qvz::test::start_http_server({.args = {"--src-dir", src_.string(), "--daemon"},
                                             .env = env,
                                             .cwd = home_.path(),
                                             .log = home_.path() / fmt::format("server-{}.log", runs_++)});
    }

    fs::path data() const { return qvz::test::project_data_of(home_.path(), src_); }

    // An unparsable body is recorded as a failure and an empty value is returned, so the caller
    // goes on with that instead of reading a failed parse.
    static qvz::json::Value get_json(const qvz::test::ServerProcess& s, const std::string& target) {
        auto r = qvz::test::http_request(s.port, "GET", target);
        auto v = qvz::json::parse(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? *v : qvz::json::Value();
    }

    static qvz::test::HttpResponse backfill(const qvz::test::ServerProcess& s, const std::string& body) {
        return qvz::test::http_request(s.port, "POST", "/v1/state/semantic-backfill", {}, body,
                                       std::string("application/json"));
    }

    // The home has to be declared before the source folder, because members are initialised in
    // this order and src_ is built from home_.
    TempDir home_;
    fs::path src_ = home_.path() / "proj";
    int runs_ = 0;
};

StubHttpServer::Reply snapshot_reply(std::string body) {
    StubHttpServer::Reply r;
    r.body = std::move(body);
    return r;
}

// Keeps the order of the report, so comparing the result with a list also checks the ranking. The
// report must have a candidates array; it is not tested for here.
std::vector<std::string> ids_in(const qvz::json::Value& report) {
    std::vector<std::string> out;
    for (const auto& c : report.find("candidates")->get_array()) out.push_back(c.find("memory_id")->get_string());
    return out;
}

}  // namespace

TEST_F(StateDiscoveryServer, GateCompanionDownAndTokenMode) {
    // Counts the requests that reach the stub. It is atomic because the handler and the test body
    // may run on different threads.
    std::atomic<int> calls{0};
    StubHttpServer companion([&](const StubHttpServer::Seen&) {
        ++calls;
        return snapshot_reply(R"({"snapshot":{}})");
    });
    const std::string url = "VELQUIN_SERVICE_URL=" + companion.base();
    {
        // The value "true" does not open the gate, as the answer below shows; the other starts
        // that want discovery pass "1".
        auto server = start({url, "QVZ_STATE_DRIVEN_DISCOVERY=true"});
        ASSERT_TRUE(server);
        // The whole body is compared, so a renamed or added field fails the test. The long number
        // is the float 0.6 widened to a double.
        EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/discovery/state-driven").body,
                  R"({"candidates":[],"daily_cap":3,"executed":false,"filtered_out":0,"match_min_used":0.6000000238418579,)"
                  R"("score_kind":"absolute","shown_today":0,"skip_reason":"gate_off","stale_days_used":7,"warmup":false})");
        // With the gate closed, the companion must not even be asked.
        EXPECT_EQ(calls.load(), 0);
    }
    {
        // Here the gate is open but the address leads to a loopback port where no stub runs. The
        // request still succeeds with 200, and the failure shows as the skip reason.
        auto server = start({"VELQUIN_SERVICE_URL=http://127.0.0.1:9", "QVZ_STATE_DRIVEN_DISCOVERY=1"});
        ASSERT_TRUE(server);
        auto r = qvz::test::http_request(server->port, "GET", "/v1/discovery/state-driven");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body,
                  R"({"candidates":[],"daily_cap":3,"executed":false,"filtered_out":0,"match_min_used":0.6000000238418579,)"
                  R"("score_kind":"absolute","shown_today":0,"skip_reason":"daemon_unreachable","stale_days_used":7,)"
                  R"("warmup":false})");
    }
    auto server = start({url, "QVZ_API_TOKEN=tok"});
    ASSERT_TRUE(server);
    const std::string user_token = qvz::test::add_user_token(home_.path(), "tenant");
    // The server must know the user token first, so that the refusals below are about the missing
    // admin right and not about an unknown token.
    ASSERT_TRUE(qvz::test::user_token_known(server->port, user_token));
    const qvz::test::Headers auth{{"Authorization", "Bearer " + user_token}};
    auto refused = qvz::test::http_request(server->port, "GET", "/v1/discovery/state-driven", auth);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"admin_only","message":"状态驱动发现仅限本地可信域"})");
    auto backfill_refused = qvz::test::http_request(server->port, "POST", "/v1/state/semantic-backfill", auth, "{}",
                                                    std::string("application/json"));
    EXPECT_EQ(backfill_refused.status, 403);
    EXPECT_EQ(backfill_refused.body, R"({"error":"admin_only","message":"语义回填仅限本地可信域"})");
    // Neither the closed gate nor the two refused calls reached the stub; the second server was
    // given another address.
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(StateDiscoveryServer, DistributionModesWithoutAModel) {
    // Trigram 1 dominates; memory 0 is too recent, 4 has no class, 5 expired.
    place(data(), {{1, 2}, {1, 30}, {1, 10}, {0, 40}, {-1, 40}, {1, 50, 1}, {2, 60}});
    // Any other path gets a 404, so the distribution can arrive only if the server asks for
    // exactly this target.
    StubHttpServer companion([](const StubHttpServer::Seen& s) {
        if (s.target != "/state/snapshot") return StubHttpServer::Reply{404, "Not Found", "", {}, {}};
        return snapshot_reply(
            R"({"snapshot":{"dominant_gua":"兑","gua_distribution":[0.3,0.7,0,0,0,0,0,0],"gua_mass":1,)"
            R"("state_anchor_text":"the build cache"}})");
    });
    // The two slashes at the end check that the server trims its base address; otherwise the path
    // would not match in the stub.
    const std::string url = "VELQUIN_SERVICE_URL=" + companion.base() + "//";
    {
        auto server = start({url, "QVZ_STATE_DRIVEN_DISCOVERY=1"});
        ASSERT_TRUE(server);
        // No sentence model: the anchor text cannot be embedded and the
        // distribution answers, in the absolute mode.
        const auto report = get_json(*server, "/v1/discovery/state-driven");
        EXPECT_EQ(report.find("score_kind")->get_string(), "absolute");
        EXPECT_EQ(report.find("trigger_bagua")->get_string(), "兑·泽");
        // Both belong to trigram 1, and the order counts: memory 1, unused for 30 days, comes
        // before memory 2 with 10.
        EXPECT_EQ(ids_in(report), (std::vector<std::string>{id_of(1), id_of(2)}));
        // Of the seven memories two are shown and four are filtered: 0, 3, 4 and 6. The expired
        // memory 5 appears in neither number.
        EXPECT_EQ(*report.find("filtered_out")->as_u64(), 4u);  // recent, no class, two below 0.6
        EXPECT_EQ(*report.find("shown_today")->as_u64(), 2u);
        const auto& first = report.find("candidates")->get_array()[0];
        // The age is stable although some time has passed since the file was written: 30 days and
        // a few seconds still count as 30 whole days.
        EXPECT_EQ(qvz::json::to_string(*first.find("reason")),
                  R"({"days_since_last_access":30,"human_readable":"你当前的状态集中在「兑·泽」，这条 30 天前的记忆也属于「兑·泽」，故想起它",)"
                  R"("memory_bagua":"兑·泽","trigger_bagua":"兑·泽","velquin_gua":"兑"})");
        EXPECT_EQ(qvz::json::to_string(*first.find("score_norm")), "1.0");
        // The ledger is read right after the answer, so the server must have saved it before it
        // replied.
        const std::string ledger = qvz::test::read_file(data() / "discovery_ledger.json");
        EXPECT_NE(ledger.find("\"shown_today\": 2"), std::string::npos) << ledger;
        EXPECT_NE(ledger.find(fmt::format("\"{}\": \"兑·泽\"", id_of(1))), std::string::npos) << ledger;
        EXPECT_EQ(companion.requests().at(0).target, "/state/snapshot");
    }
    {
        // This server runs on the same home, so the count of 2 in the ledger carries over; the cap
        // is raised because the default of 3 would leave room for one more.
        auto server = start({url, "QVZ_STATE_DRIVEN_DISCOVERY=1", "QVZ_STATE_RELATIVE_MATCH=1",
                             "QVZ_DISCOVERY_DAILY_CAP=10"});
        ASSERT_TRUE(server);
        const auto report = get_json(*server, "/v1/discovery/state-driven");
        EXPECT_EQ(report.find("score_kind")->get_string(), "relative_z");
        // Trigrams 0 and 1 both have positive z-scores; 1 scores higher.
        EXPECT_EQ(ids_in(report), (std::vector<std::string>{id_of(1), id_of(2), id_of(3)}));
        // The two from the first server plus three now. Memories 1 and 2 are shown and counted
        // again.
        EXPECT_EQ(*report.find("shown_today")->as_u64(), 5u);
    }
}

TEST_F(StateDiscoveryServer, ParallelRequestsNeverPassTheDailyCap) {
    // All twelve memories belong to the one trigram with mass and are long unused, so there are
    // three times as many matches as the cap allows.
    std::vector<Placed> placed;
    for (int i = 0; i < 12; ++i) placed.push_back({1, 30 + i});
    place(data(), placed);
    StubHttpServer companion([](const StubHttpServer::Seen&) {
        return snapshot_reply(R"({"snapshot":{"gua_distribution":[0,1,0,0,0,0,0,0],"gua_mass":1}})");
    });
    auto server = start({"VELQUIN_SERVICE_URL=" + companion.base(), "QVZ_STATE_DRIVEN_DISCOVERY=1",
                         "QVZ_DISCOVERY_DAILY_CAP=4"});
    ASSERT_TRUE(server);
    std::vector<std::future<qvz::json::Value>> runs;
    // The async policy gives each request its own thread; a deferred call would run inside get(),
    // one after the other, and test nothing parallel.
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return get_json(*server, "/v1/discovery/state-driven"); }));
    size_t shown = 0;
    for (auto& r : runs) shown += r.get().find("candidates")->size();
    // The sum over all eight reports must be exactly the cap, whichever requests got the memories.
    // More would mean that two calls read the same count, less that a slot was lost.
    EXPECT_EQ(shown, 4u);
    const std::string ledger = qvz::test::read_file(data() / "discovery_ledger.json");
    EXPECT_NE(ledger.find("\"shown_today\": 4"), std::string::npos) << ledger;
}

TEST_F(StateDiscoveryServer, BackfillLimitsAndSemanticMode) {
    // Ten stale memories, one fresh one and one expired one.
    std::vector<Placed> placed;
    // The classes run through all eight trigrams, so a distribution with mass on trigram 0 alone
    // could not explain the ten candidates expected below.
    for (int i = 0; i < 10; ++i) placed.push_back({i % 8, 20 + i});
    placed.push_back({0, 1});
    placed.push_back({0, 90, 1});
    place(data(), placed);
    StubHttpServer companion([](const StubHttpServer::Seen&) {
        return snapshot_reply(R"({"snapshot":{"state_anchor_text":"  linker flags of the build  ",)"
                              R"("gua_distribution":[1,0,0,0,0,0,0,0],"gua_mass":1}})");
    });
    // A minimum of -1 is the lowest cosine similarity, and a z-score of 0 switches that test off,
    // as the log line below shows. Top-k and cap are set above the number of memories, so age is
    // the one filter left.
    auto server = start({"VELQUIN_SERVICE_URL=" + companion.base(), "QVZ_STATE_DRIVEN_DISCOVERY=1",
                         "QVZ_STATE_SEMANTIC_MIN=-1", "QVZ_STATE_SEMANTIC_ZSCORE=0", "QVZ_STATE_DRIVEN_TOP_K=50", "QVZ_DISCOVERY_DAILY_CAP=50"},
                        true);
    ASSERT_TRUE(server);
    const fs::path cache_file = data() / "semantic_vectors.json";

    // Settings of the body: unusable values give the defaults; the budget is capped.
    struct Case {
        std::string body;
        uint64_t batch, budget;
    };
    // A zero, negative, textual or fractional batch falls back to 8, and a body that is valid JSON
    // but not an object gives the defaults. The budget of 60000 is a usable number and is cut to
    // 15000.
    const std::vector<Case> cases{
        {R"({"batch":0})", 8, 4000},    {R"({"batch":-3})", 8, 4000},        {R"({"batch":"5"})", 8, 4000},
        {R"({"batch":2.5})", 8, 4000},  {R"({"budget_ms":60000})", 8, 15000}, {"[1,2]", 8, 4000},
    };
    // Each of these calls encodes; run them on a copy of the expected
    // sequence, and check the settings only.
    for (const Case& c : cases) {
        // The calls share one cache. With full batches of 8 the first takes eight of the eleven
        // memories and the second the remaining three, so the later ones find nothing to do.
        auto r = backfill(*server, c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        auto v = qvz::json::parse(r.body);
        EXPECT_EQ(*v->find("batch")->as_u64(), c.batch) << c.body;
        EXPECT_EQ(*v->find("budget_ms")->as_u64(), c.budget) << c.body;
        EXPECT_EQ(*v->find("total")->as_u64(), 11u) << "the expired memory is not listed";
    }
    // Text that is not JSON is refused, unlike the array above, which parses and gets the
    // defaults.
    EXPECT_EQ(backfill(*server, "not json").status, 400);
    // Everything is cached now: nothing more to encode and the file stays.
    const auto written = fs::last_write_time(cache_file);
    EXPECT_EQ(backfill(*server, "{}").body, R"({"batch":8,"budget_ms":4000,"encoded":0,"success":true,"total":11})");
    EXPECT_EQ(fs::last_write_time(cache_file), written);
    auto cache = qvz::semantic_index::load_semantic_vector_cache(data());
    EXPECT_EQ(cache.dim, 128u);
    EXPECT_EQ(cache.vectors.size(), 11u);
    // Index 11 is the expired memory, the last one placed.
    EXPECT_FALSE(cache.vectors.contains(id_of(11)));

    // The semantic mode answers with the cached vectors.
    const auto report = get_json(*server, "/v1/discovery/state-driven");
    // The snapshot also carries a distribution, so this shows that the semantic path is preferred
    // when the anchor text can be embedded.
    EXPECT_EQ(report.find("score_kind")->get_string(), "semantic") << qvz::json::to_string(report);
    EXPECT_EQ(report.find("trigger_bagua")->get_string(), "语义匹配");
    EXPECT_EQ(report.find("candidates")->size(), 10u);  // the fresh memory is filtered out
    // The one filtered memory is index 10, used a day ago. It has a vector in the cache, so its
    // age alone keeps it out.
    EXPECT_EQ(*report.find("filtered_out")->as_u64(), 1u);
    const auto& first = report.find("candidates")->get_array()[0];
    // A semantic match rests on no trigram, so the companion's field is null and the memory's
    // label is the fixed text for a semantic match, not its own class.
    EXPECT_TRUE(first.find("reason")->find("velquin_gua")->is_null());
    EXPECT_EQ(first.find("reason")->find("memory_bagua")->get_string(), "语义匹配");
    EXPECT_NE(server->output().find("[QVZ·状态发现] 语义路径: 锚点维=128 缓存=11 语料=11 候选=10 过滤=1 阈值=-1 z=off"),
              std::string::npos)
        << server->output();
}

TEST_F(StateDiscoveryServer, BackfillFillsLeastRecentlyUsedFirstAndParallelCallsLoseNoVector) {
    std::vector<Placed> placed;
    // Memory i was last used 10 + i days ago, so the highest index has waited longest.
    for (int i = 0; i < 20; ++i) placed.push_back({0, 10 + i});
    place(data(), placed);
    // No gate setting and no companion address are passed here; the back-fill works without
    // either.
    auto server = start({}, true);
    ASSERT_TRUE(server);
    // The oldest access first: memories 19 and 18.
    EXPECT_EQ(backfill(*server, R"({"batch":2})").body,
              R"({"batch":2,"budget_ms":4000,"encoded":2,"success":true,"total":20})");
    auto cache = qvz::semantic_index::load_semantic_vector_cache(data());
    EXPECT_EQ(cache.vectors.size(), 2u);
    // The count alone would accept any two memories; the ids show that the order went by last
    // access.
    EXPECT_TRUE(cache.vectors.contains(id_of(19)) && cache.vectors.contains(id_of(18)));

    // Six calls at once, one memory each: each sees what the others saved.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return backfill(*server, R"({"batch":1})").body; }));
    int encoded = 0;
    for (auto& c : calls) encoded += *qvz::json::parse(c.get())->find("encoded")->as_u64();
    // The sum shows that each call found a memory to encode, but two calls that encoded the same
    // one would also add up to 6.
    EXPECT_EQ(encoded, 6);
    // The two from the first call plus six new ones. A memory encoded twice or a save that
    // overwrote another call's vector would leave fewer than 8.
    EXPECT_EQ(qvz::semantic_index::load_semantic_vector_cache(data()).vectors.size(), 8u);
}

// The missing model is not an error: the call reports success with nothing encoded, still counts
// both memories, and leaves no cache file behind.
TEST_F(StateDiscoveryServer, BackfillWithoutAModelEncodesNothing) {
    place(data(), {{0, 30}, {1, 30}});
    auto server = start({});
    ASSERT_TRUE(server);
    EXPECT_EQ(backfill(*server, "{}").body, R"({"batch":8,"budget_ms":4000,"encoded":0,"success":true,"total":2})");
    EXPECT_FALSE(fs::exists(data() / "semantic_vectors.json"));
}

}  // namespace state_discovery_e2e_test
