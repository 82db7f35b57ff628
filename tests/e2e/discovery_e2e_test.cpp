// Active discovery against the real server and a stub companion service on
// loopback: gate and refusals, the companion down, a drift event giving
// candidates, the ledger and one acknowledgement, and the feedback route.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace discovery_e2e_test {

namespace fs = std::filesystem;
using qvz::test::StubHttpServer;
using qvz::test::TempDir;

namespace {

// Starts the server on a temporary project and checks what its discovery routes answer, with a
// stub in the test process playing the companion service. In the first test the memories are
// written to disk before the server starts, and the requests then build on each other: one check
// spends the daily cap, the next has nothing left to show, and the feedback calls lead to a
// suppressed check, so their order matters. The second test starts three servers in turn on one
// home, with the gate off, with the companion unreachable and with a token set.
std::optional<qvz::test::ServerProcess> start(const TempDir& home, const fs::path& src,
                                              std::vector<std::string> extra_env) {
    auto env = qvz::test::private_server_env(home.path());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return qvz::test::start_http_server(
        {.args = {"--src-dir", src.string()}, .env = env, .cwd = home.path(), .log = home.path() / "server.log"});
}

}  // namespace

TEST(DiscoveryServer, DriftEventGivesCandidatesAndFeedbackCounts) {
    TempDir home;
    const fs::path src = home.path() / "proj";
    fs::create_directories(src);
    const fs::path data = qvz::test::project_data_of(home.path(), src);
    fs::create_directories(data);
    std::vector<qvz::memory_types::Memory> list;
    const auto now = qvz::datetime::now_utc();
    // Thirty days back, well past the 7 stale days that the second test reads in stale_days_used.
    // The ll is needed: 30 times 86'400'000 is 2'592'000'000, more than a 32-bit int can hold.
    const auto old = *qvz::datetime::from_unix_millis(qvz::datetime::to_unix_millis(now) - 30ll * 86'400'000);
    for (int i = 0; i < 5; ++i) {
        qvz::memory_types::Memory m;
        m.id = fmt::format("00000000-0000-4000-8000-00000000000{}", i);
        m.content = fmt::format("redis cache eviction policy note number {}", i);
        m.importance = 5;
        // Only memory 4, whose id ends in 4, is fresh. That leaves four old ones, one more than
        // the three candidates expected below.
        m.created_at = m.updated_at = m.last_accessed = i == 4 ? now : old;
        list.push_back(std::move(m));
    }
    // The file must be in place before the server starts, in the data directory derived from the
    // same src that is passed as --src-dir.
    ASSERT_TRUE(qvz::persistence_json::write_file_atomic_locked(data / "memories.json",
                                                                qvz::persistence_json::memories_to_json_array(list)));

    // The stub has to answer while the test is blocked in http_request, so its handler runs on
    // another thread and the log needs a lock. Both objects are declared before the stub, which
    // holds references to them, and so outlive it.
    std::mutex mu;
    std::vector<std::string> seen;
    StubHttpServer companion([&](const StubHttpServer::Seen& s) {
        std::lock_guard l(mu);
        seen.push_back(s.method + " " + s.target);
        StubHttpServer::Reply r;
        // Each request gets this same reply, consume included, so the event never goes away; the
        // last answer of the test still counts one pending.
        r.body = R"({"last_drift":0.5,"active_gua":"坎","pending_events":[{"dominant_gua_before":"乾",)"
                 R"("dominant_gua_after":"坎","drift_magnitude":0.75,"query_text":" redis cache eviction "}]})";
        return r;
    });
    // The URL ends in a slash, yet the stub must see /drift and not //drift, so this also covers
    // how the address and the path are joined.
    auto server = start(home, src, {"QVZ_ACTIVE_DISCOVERY=1",
                                    fmt::format("VELQUIN_SERVICE_URL=http://127.0.0.1:{}/", companion.port())});
    ASSERT_TRUE(server);

    auto check = qvz::test::http_request(server->port, "POST", "/v1/discovery/check");
    ASSERT_EQ(check.status, 200);
    auto report = qvz::json::parse(check.body);
    ASSERT_TRUE(report) << check.body;
    EXPECT_EQ(report->find("executed")->get_bool(), true) << check.body;
    EXPECT_EQ(report->find("skip_reason"), nullptr) << check.body;
    EXPECT_EQ(report->find("produced")->size(), 3u) << check.body;
    EXPECT_EQ(report->find("candidates")->size(), 3u);
    EXPECT_EQ(*report->find("shown_today")->as_i64(), 3);
    // This is 0.35 held as a 32-bit float and printed with double precision.
    EXPECT_NE(check.body.find(R"("relevance_min_used":0.3499999940395355)"), std::string::npos);
    EXPECT_NE(check.body.find("你最近的状态从「乾」漂移到「坎」，这条 30 天前的记忆与之相关"), std::string::npos);
    // The recently used memory is never suggested.
    EXPECT_EQ(check.body.find("00000000-0000-4000-8000-000000000004"), std::string::npos);
    {
        std::lock_guard l(mu);
        // The exact list fixes both order and number: the drift is read once, then consumed once.
        EXPECT_EQ(seen, (std::vector<std::string>{"GET /drift", "POST /drift/consume"}));
    }
    // The cap is spent: nothing more today, though the run still produces.
    auto again = qvz::json::parse(qvz::test::http_request(server->port, "POST", "/v1/discovery/check").body);
    EXPECT_EQ(again->find("candidates")->size(), 0u);

    // The test does not fix which three of the four old memories are chosen, so the id is taken
    // from the answer.
    const std::string shown_id = report->find("candidates")->get_array()[0].find("memory_id")->get_string();
    auto feedback = [&](const std::string& body) {
        return qvz::test::http_request(server->port, "POST", "/v1/discovery/feedback", {}, body,
                                       std::string("application/json"));
    };
    EXPECT_EQ(feedback(R"({"kind":"click"})").body,
              R"({"error":"invalid_kind","message":"kind 必须是 shown | clicked | ignored | not_interested"})");
    feedback(fmt::format(R"({{"kind":"ignored","memory_id":"{}","gua":"乾"}})", shown_id));
    feedback(R"({"kind":"ignored","gua":"坎"})");
    // The third ignore, and the second for 坎. Only 坎 is then listed as suppressed, so the single
    // ignore for 乾 was not enough. The spaces and the capital letter in the kind are accepted.
    EXPECT_EQ(feedback(R"({"kind":" Ignored ","gua":"坎"})").body,
              R"({"daily_cap":3,"kind":"ignored","shown_today":3,"success":true,"suppressed_guas":["坎"]})");
    // The stub still reports a drift to 坎, the one just suppressed.
    auto suppressed = qvz::test::http_request(server->port, "POST", "/v1/discovery/check");
    EXPECT_NE(suppressed.body.find(R"("skip_reason":"suppressed_by_feedback")"), std::string::npos) << suppressed.body;

    auto drift = qvz::test::http_request(server->port, "GET", "/v1/discovery/drift");
    // Fields that the stub's reply lacks come back as null or zero.
    EXPECT_EQ(drift.body,
              R"({"active_gua":"坎","active_palace":null,"drift_total":0.0,"explore_beats":0,"last_drift":0.5,)"
              R"("ok":true,"pending_events":1,"threshold":0.0})");
}

TEST(DiscoveryServer, GateCompanionDownAndTokenMode) {
    TempDir home;
    const fs::path src = home.path() / "proj";
    fs::create_directories(src);
    {
        // Without the gate variable the check answers gate_off and never gets as far as the
        // unreachable companion. The drift route is not behind the gate, so it does report the
        // companion.
        auto server = start(home, src, {"VELQUIN_SERVICE_URL=http://127.0.0.1:9"});
        ASSERT_TRUE(server);
        EXPECT_EQ(qvz::test::http_request(server->port, "POST", "/v1/discovery/check").body,
                  R"({"candidates":[],"daily_cap":0,"drift_events_consumed":0,"executed":false,"filtered_out":0,)"
                  R"("produced":[],"relevance_min_used":0.3499999940395355,"shown_today":0,"skip_reason":"gate_off",)"
                  R"("stale_days_used":7,"suppressed_by_feedback":false})");
        EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/discovery/drift").body,
                  R"({"error":"daemon_unreachable","message":"Velquin推演进程不可达（主动发现为增强能力，不影响检索）","ok":false})");
    }
    {
        auto server = start(home, src, {"QVZ_ACTIVE_DISCOVERY=1", "VELQUIN_SERVICE_URL=http://127.0.0.1:9"});
        ASSERT_TRUE(server);
        auto r = qvz::test::http_request(server->port, "POST", "/v1/discovery/check");
        EXPECT_NE(r.body.find(R"("skip_reason":"daemon_unreachable")"), std::string::npos) << r.body;
        // Nothing was shown in this run, so no ledger may be written.
        EXPECT_FALSE(fs::exists(qvz::test::project_data_of(home.path(), src) / "discovery_ledger.json"));
    }
    // A user's token is accepted as a login but is not the server's own, so the answers below are
    // refusals for lack of rights, 403 and not 401.
    const std::string user_token = qvz::test::add_user_token(home.path(), "tenant");
    auto server = start(home, src, {"QVZ_API_TOKEN=tok", "QVZ_ACTIVE_DISCOVERY=1"});
    ASSERT_TRUE(server);
    const qvz::test::Headers auth{{"Authorization", "Bearer " + user_token}};
    EXPECT_EQ(qvz::test::http_request(server->port, "POST", "/v1/discovery/check", auth).body,
              R"({"error":"admin_only","message":"主动发现仅限本地可信域"})");
    EXPECT_EQ(qvz::test::http_request(server->port, "GET", "/v1/discovery/drift", auth).status, 403);
}

}  // namespace discovery_e2e_test
