// Re-classification over the real server: the synchronous run, the
// background job polled to its end and its progress file, cancel without a
// job, a resume after a restart from the progress file, token mode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace reclassify_e2e_test {

namespace fs = std::filesystem;
using qvz::test::TempDir;

namespace {

struct Fixture {
    TempDir home;
    fs::path src = home.path() / "proj";
    fs::path data;
    Fixture() {
        fs::create_directories(src);
        data = qvz::test::project_data_of(home.path(), src);
        fs::create_directories(data);
        std::vector<qvz::memory_types::Memory> list;
        const auto now = qvz::datetime::now_utc();
        for (int i = 0; i < 25; ++i) {
            qvz::memory_types::Memory m;
            m.id = fmt::format("00000000-0000-4000-8000-0000000000{:02}", i);
            m.content = fmt::format("note {} about the deployment pipeline and its cache", i);
            m.importance = 5;
            m.created_at = m.updated_at = m.last_accessed = now;
            list.push_back(std::move(m));
        }
        qvz::persistence_json::write_file_atomic_locked(data / "memories.json",
                                                        qvz::persistence_json::memories_to_json_array(list));
    }
    std::optional<qvz::test::ServerProcess> start(int run, std::vector<std::string> extra = {}) {
        auto env = qvz::test::private_server_env(home.path());
        env.insert(env.end(), extra.begin(), extra.end());
        return qvz::test::start_http_server({.args = {"--src-dir", src.string()},
                                             .env = env,
                                             .cwd = home.path(),
                                             .log = home.path() / fmt::format("server-{}.log", run)});
    }
};

qvz::test::HttpResponse post(uint16_t port, const std::string& path, const std::string& body) {
    return qvz::test::http_request(port, "POST", path, {}, body, std::string("application/json"));
}

}  // namespace

TEST(ReclassifyServer, SynchronousRunJobAndResume) {
    Fixture f;
    {
        auto server = f.start(0);
        ASSERT_TRUE(server);
        auto sync_run = qvz::json::parse(post(server->port, "/v1/memories/reclassify-bagua", R"({"limit":10})").body);
        ASSERT_TRUE(sync_run);
        EXPECT_EQ(*sync_run->find("scanned")->as_i64(), 25);
        EXPECT_EQ(*sync_run->find("processed")->as_i64(), 10);
        EXPECT_EQ(*sync_run->find("skipped")->as_i64(), 15);
        EXPECT_EQ(*sync_run->find("changed")->as_i64(), 10);  // none had a class yet

        auto idle = qvz::json::parse(qvz::test::http_request(server->port, "GET", "/v1/memories/reclassify-bagua/progress").body);
        EXPECT_EQ(idle->find("status")->get_string(), "idle");
        EXPECT_TRUE(idle->find("persisted")->is_null());
        EXPECT_EQ(post(server->port, "/v1/memories/reclassify-bagua/cancel", "").body,
                  R"({"error":"not_running","message":"当前没有运行中的重分类任务","status":"idle"})");

        auto started = post(server->port, "/v1/memories/reclassify-bagua", R"({"async":true,"batch_size":4,"limit":12})");
        EXPECT_EQ(started.status, 202) << started.body;
        EXPECT_NE(started.body.find(R"("resume_from":0,"status":"running","success":true,"task_id":")"), std::string::npos)
            << started.body;
        std::string status;
        qvz::test::eventually([&] {
            auto p = qvz::json::parse(qvz::test::http_request(server->port, "GET", "/v1/memories/reclassify-bagua/progress").body);
            status = p->find("status")->get_string();
            if (status == "running") return false;
            EXPECT_EQ(*p->find("processed")->as_i64(), 12);
            EXPECT_TRUE(p->find("resumable")->get_bool());
            return true;
        });
        EXPECT_EQ(status, "completed");
        // The final status is written to the file right after it is set.
        qvz::test::eventually([&] {
            return qvz::test::read_file(f.data / "reclassify_progress.json").find("completed") != std::string::npos;
        });
        ASSERT_EQ(server->stop(), 0);
    }
    // After a restart the file tells where the last job stood; a resume
    // continues after the last memory it handled.
    const std::string file = qvz::test::read_file(f.data / "reclassify_progress.json");
    EXPECT_NE(file.find("\"status\": \"completed\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"resume_after\""), std::string::npos) << file;
    auto server = f.start(1);
    ASSERT_TRUE(server);
    auto idle = qvz::json::parse(qvz::test::http_request(server->port, "GET", "/v1/memories/reclassify-bagua/progress").body);
    EXPECT_EQ(*idle->find("persisted")->find("processed")->as_i64(), 12);
    EXPECT_EQ(idle->find("persisted")->find("resume_after"), nullptr);
    auto resumed = post(server->port, "/v1/memories/reclassify-bagua", R"({"async":true,"resume":true})");
    EXPECT_NE(resumed.body.find(R"("resume_from":12)"), std::string::npos) << resumed.body;
    std::optional<qvz::json::Value> last;
    qvz::test::eventually([&] {
        auto parsed = qvz::json::parse(qvz::test::http_request(server->port, "GET", "/v1/memories/reclassify-bagua/progress").body);
        if (parsed) last = std::move(*parsed);
        return last && last->find("status")->get_string() != "running";
    });
    EXPECT_EQ(last->find("status")->get_string(), "completed");
    EXPECT_EQ(*last->find("processed")->as_i64(), 25);
    EXPECT_FALSE(last->find("resumable")->get_bool());
}

TEST(ReclassifyServer, TokenModeRefusesEveryRouteToUserTokens) {
    Fixture f;
    const std::string user_token = qvz::test::add_user_token(f.home.path(), "tenant");
    auto server = f.start(0, {"QVZ_API_TOKEN=tok"});
    ASSERT_TRUE(server);
    const qvz::test::Headers auth{{"Authorization", "Bearer " + user_token}};
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/v1/memories/reclassify-bagua"},
             {"GET", "/v1/memories/reclassify-bagua/progress"},
             {"POST", "/v1/memories/reclassify-bagua/cancel"}}) {
        auto r = qvz::test::http_request(server->port, method, path, auth, method == "POST" ? "{}" : "",
                                         std::string("application/json"));
        EXPECT_EQ(r.body, R"({"error":"admin_only","message":"全库重编码仅限本地可信域"})") << path;
    }
}

TEST(ReclassifyServer, ResumeAfterDeletionsSkipsNoMemory) {
    Fixture f;
    auto wait_done = [](uint16_t port) {
        std::string status;
        qvz::test::eventually([&] {
            auto p = qvz::json::parse(qvz::test::http_request(port, "GET", "/v1/memories/reclassify-bagua/progress").body);
            status = p->find("status")->get_string();
            return status != "running";
        });
        return status;
    };
    {
        auto server = f.start(0);
        ASSERT_TRUE(server);
        // The job walks (created_at, id): here the ids 00 to 11.
        ASSERT_EQ(post(server->port, "/v1/memories/reclassify-bagua", R"({"async":true,"batch_size":5,"limit":12})").status,
                  202);
        EXPECT_EQ(wait_done(server->port), "completed");
        // Three of the handled memories go; a resume by position would now
        // start three memories too late.
        for (int i : {0, 1, 2})
            EXPECT_EQ(post(server->port, "/v1/memories/forget",
                           fmt::format(R"({{"memory_id":"00000000-0000-4000-8000-0000000000{:02}"}})", i))
                          .status,
                      200);
        auto resumed = post(server->port, "/v1/memories/reclassify-bagua", R"({"async":true,"resume":true,"batch_size":5})");
        EXPECT_EQ(resumed.status, 202) << resumed.body;
        EXPECT_EQ(wait_done(server->port), "completed");
        ASSERT_EQ(server->stop(), 0);
    }
    auto p = qvz::persistence_json::open(f.data);
    ASSERT_TRUE(p);
    auto store = qvz::memory_store::open(std::move(*p));
    auto snap = qvz::memory_store::load_cached(store->cache, *store->persistence);
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)->size(), 22u);
    for (const auto& m : **snap) EXPECT_TRUE(m->bagua_index.has_value()) << m->id << " was skipped";
}

}  // namespace reclassify_e2e_test
