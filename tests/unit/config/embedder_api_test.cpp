// The embedding-model endpoints, the model probe and the `model download`
// command, black box against the real server program with a private home
// folder and a loopback fixture server standing in for the model hub.
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "base/blocking.hpp"
#include "config/embedder_api.hpp"
#include "http_client.hpp"
#include "base/json.hpp"
#include "server_process.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace embedder_api_test {

namespace fs = std::filesystem;
using namespace qvz;
using test::StubHttpServer;

namespace {

constexpr const char* kModel = "BAAI/bge-small-zh";
constexpr const char* kOffered =
    R"(["BAAI/bge-small-zh","BAAI/bge-small-zh-v1.5","sentence-transformers/all-MiniLM-L6-v2","intfloat/multilingual-e5-small","BAAI/bge-base-zh"])";

// The folder variables point below home, so the server's files land where the tests look for them;
// HF_ENDPOINT sends model requests to the stub hub.
std::vector<std::string> base_env(const fs::path& home, const std::string& hub) {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "HF_HOME=" + (home / ".hf").string(),
            "LANG=C.UTF-8",
            "HF_ENDPOINT=" + hub,
            "QVZ_TEST_DOWNLOAD_BACKOFF_MS=5"};
}

// The real server on a free loopback port, stopped on destruction.
class RealServer {
public:
    // Creates the source folder before the start, because its path is passed as an argument.
    // Throws when the start fails: a constructor cannot use a fatal ASSERT, and going on would
    // leave port_ at 0.
    RealServer(const fs::path& home, const std::string& hub, std::vector<std::string> extra_env = {}) {
        fs::create_directories(home / "proj");
        auto env = base_env(home, hub);
        for (auto& e : extra_env) env.push_back(std::move(e));
        auto run = test::start_http_server(
            {.args = {"--src-dir", (home / "proj").string()}, .env = env, .cwd = home, .log = home / "server.log"});
        if (!run) throw std::runtime_error("the server did not come up");
        run_.emplace(std::move(*run));
        port_ = run_->port;
    }
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    test::HttpResponse get(std::string_view target, const test::Headers& h = {}) const {
        return test::http_request(port_, "GET", target, h);
    }
    test::HttpResponse post(std::string_view target, std::string_view body,
                            std::optional<std::string> type = "application/json") const {
        return test::http_request(port_, "POST", target, {}, body, std::move(type));
    }

private:
    std::optional<test::ServerProcess> run_;
    uint16_t port_ = 0;
};

// The hub stand-in: model files of every id, the weights held back while
// `hold_weights` is set so a job can be caught while it runs, 404 for the id
// "org/missing".
struct Hub {
    // Declared before server, whose handler reads it: members are destroyed in reverse order, so
    // the flag outlives the handler. Atomic, because a test changes it while a request may be
    // polling it on another thread.
    std::atomic<bool> hold_weights{false};
    StubHttpServer server{[this](const StubHttpServer::Seen& s) {
        if (s.target.starts_with("/org/missing/")) return StubHttpServer::Reply{404, "Not Found", ""};
        StubHttpServer::Reply r{200, "OK", "{\"hidden_size\":128}"};
        if (s.target.ends_with("/model.safetensors")) {
            test::eventually([&] { return !hold_weights.load(); });
            r.body = std::string(4096, 'w');
        }
        return r;
    }};
};

// Records a failure for a body that is not JSON and returns a default Value, so the caller goes on
// to its own checks instead of dereferencing an empty result.
json::Value body_of(const test::HttpResponse& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value{};
}

// An answer without a status text gives an empty string. That also differs from "unknown", so a
// wait for a change ends on it and the comparison after the wait reports it.
std::string status_of(const RealServer& s) {
    auto v = body_of(s.get("/api/embedder/status"));
    const json::Value* st = v.find("status");
    return st && st->is_string() ? st->get_string() : std::string();
}

// One home folder, hub and server process are shared by the tests of this suite, so what one test
// downloads or applies is still there for the next. The first status check below expects an
// untouched home, so DownloadJobApplyAndStatus has to run before a test that starts a job or
// applies a model.
class EmbedderApiE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = std::make_unique<test::TempDir>();
        hub_ = std::make_unique<Hub>();
        server_ = std::make_unique<RealServer>(home_->path(), hub_->server.base());
    }
    // Reset in the reverse order of creation: the server goes before the hub it talks to and the
    // folder it writes in.
    static void TearDownTestSuite() {
        server_.reset();
        hub_.reset();
        home_.reset();
    }
    static std::unique_ptr<test::TempDir> home_;
    static std::unique_ptr<Hub> hub_;
    static std::unique_ptr<RealServer> server_;
};
std::unique_ptr<test::TempDir> EmbedderApiE2E::home_;
std::unique_ptr<Hub> EmbedderApiE2E::hub_;
std::unique_ptr<RealServer> EmbedderApiE2E::server_;

}  // namespace

TEST_F(EmbedderApiE2E, DownloadJobApplyAndStatus) {
    const fs::path models = home_->path() / ".kestrix-recall" / "models";
    auto first = server_->get("/api/embedder/status");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, fmt::format(R"({{"available_models":{},"model_id":"sentence-transformers/all-MiniLM-L6-v2",)"
                                      R"("models_dir":"{}","status":"unknown"}})",
                                      kOffered, models.string()));

    // Set before the download starts; otherwise the job could end before the second request
    // arrives, and that request would not get 409.
    hub_->hold_weights = true;
    auto started = server_->post("/api/embedder/download", R"({"model_id":"  BAAI/bge-small-zh ","mirror":"HF-Mirror"})");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body,
              R"({"message":"下载任务已启动，请通过状态接口查看进度","model_id":"BAAI/bge-small-zh","success":true})");
    // A different id is refused as well: the limit is one job at a time, not one per model.
    auto second = server_->post("/api/embedder/download", R"({"model_id":"BAAI/bge-small-zh-v1.5"})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, R"({"message":"已有下载任务在运行中，请稍后通过状态接口查看进度","success":false})");

    auto applied = server_->post("/api/embedder/apply", R"({"model_id":" BAAI/bge-small-zh"})");
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body, R"({"message":"模型已设为默认，重启后生效。也可设置环境变量 QVZ_LUOSHU_MODEL_ID=BAAI/bge-small-zh 覆盖",)"
                            R"("model_id":"BAAI/bge-small-zh","success":true})");
    EXPECT_EQ(test::read_file(home_->path() / ".qvz" / "config.toml"),
              "# QVZ 嵌入模型配置（由仪表盘生成）\nmodel_id = \"BAAI/bge-small-zh\"\n");

    // While the weights are on their way the folder exists but is not ready:
    // a model file appears only once complete.
    std::string status;
    // The lambda stores the last answer, so the check after the wait shows the state that ended
    // it, or the one it was stuck in.
    test::eventually([&] { return (status = status_of(*server_)) != "unknown"; });
    EXPECT_EQ(status, "not_downloaded");
    EXPECT_FALSE(fs::exists(models / "BAAI--bge-small-zh" / "model.safetensors"));

    hub_->hold_weights = false;
    test::eventually([&] { return (status = status_of(*server_)) == "ready"; });
    EXPECT_EQ(status, "ready");
    EXPECT_EQ(test::read_file(models / "BAAI--bge-small-zh" / "model.safetensors"), std::string(4096, 'w'));
    EXPECT_EQ(test::read_file(models / "BAAI--bge-small-zh" / "config.json"), "{\"hidden_size\":128}");
    // The job has ended: a new one may start.
    int again = 0;
    // The ready state can show up a moment before the job gives up its place, so 409 is retried.
    // Another refusal ends the wait too and then fails the check below.
    test::eventually([&] {
        again = server_->post("/api/embedder/download", R"({"model_id":"BAAI/bge-small-zh"})").status;
        return again != 409;
    });
    EXPECT_EQ(again, 200);
}

// The refusals come in layers: content type (415), JSON syntax (400), shape of the record (422),
// then the value of model_id (400). A row stops at the first layer it fails, so "{}" sent as
// text/plain gets 415 and not the missing-field answer.
TEST_F(EmbedderApiE2E, BadRequestsAreRefused) {
    struct Case {
        const char* route;
        std::string body;
        std::optional<std::string> type;
        int status;
        std::string text;  // exact body, or its start for the frame's refusals
    };
    const std::string missing = R"({"message":"缺少 model_id 字段","success":false})";
    // Columns count from 1 in the body. In ["BAAI/bge-small-zh"] the id takes columns 3 to 19 and
    // the closing bracket is column 21, where the missing second element is noticed; in the
    // two-element apply body, column 23 is the quote that opens "x". Ids are matched with case, so
    // baai/bge-small-zh is refused.
    const Case cases[] = {
        {"/api/embedder/download", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/embedder/apply", "{\"model_id\":", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"/api/embedder/download", R"({"mirror":"auto"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `model_id`"},
        {"/api/embedder/test", R"({"model_id":7})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `7`"},
        // The positional form of a record: every field, in order, nothing more.
        {"/api/embedder/apply", "[]", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
         "EmbedderApplyRequest with 1 element at line 1 column 2"},
        {"/api/embedder/download", R"(["BAAI/bge-small-zh"])", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
         "EmbedderDownloadRequest with 2 elements at line 1 column 21"},
        {"/api/embedder/apply", R"(["BAAI/bge-small-zh", "x"])", "application/json", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 23"},
        {"/api/embedder/test", R"([" ", null])", "application/json", 400, missing},
        // A known field twice is a data error; an unknown key twice is ignored.
        {"/api/embedder/apply", R"({"model_id":"a/b","model_id":"c/d"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `model_id` at line 1 column "},
        {"/api/embedder/apply", R"({"x":1,"x":2,"model_id":"org/other"})", "application/json", 400,
         R"({"message":"不支持的 model_id: org/other","success":false})"},
        {"/api/embedder/download", R"({"model_id":"   "})", "application/json", 400, missing},
        {"/api/embedder/apply", R"({"model_id":""})", "application/json", 400, missing},
        {"/api/embedder/test", R"({"model_id":" "})", "application/json", 400, missing},
        {"/api/embedder/download", R"({"model_id":"baai/bge-small-zh"})", "application/json", 400,
         fmt::format(R"({{"message":"不支持的 model_id: baai/bge-small-zh，可选: [\"BAAI/bge-small-zh\", )"
                     R"(\"BAAI/bge-small-zh-v1.5\", \"sentence-transformers/all-MiniLM-L6-v2\", )"
                     R"(\"intfloat/multilingual-e5-small\", \"BAAI/bge-base-zh\"]","success":false}})")},
        {"/api/embedder/apply", R"({"model_id":"org/other"})", "application/json", 400,
         R"({"message":"不支持的 model_id: org/other","success":false})"},
        // The source test takes any id, but never one that would reshape its URL.
        {"/api/embedder/test", R"({"model_id":"../../etc"})", "application/json", 400,
         R"({"message":"无效的 model_id: ../../etc","success":false})"},
    };
    for (const auto& c : cases) {
        auto r = server_->post(c.route, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
        // JSON answers are compared whole. The frame's texts may go on after the expected part, as
        // in the duplicate-field row that stops at "column ", so only their start is compared. The
        // syntax-error row is a 400 too, hence the extra test on the brace.
        if (c.status == 400 && c.text.starts_with("{"))
            EXPECT_EQ(r.body, c.text) << c.route;
        else
            EXPECT_TRUE(r.body.starts_with(c.text)) << c.route << ": " << r.body;
    }
    // Refused bodies wrote nothing.
    const auto config = test::read_file_if_exists(home_->path() / ".qvz" / "config.toml");
    // The file may be missing when this test runs alone, or hold the id another test applied, so
    // only the refused id is searched for.
    EXPECT_EQ(config.value_or("").find("org/other"), std::string::npos);
}

TEST_F(EmbedderApiE2E, SourceTestTimesTheMirror) {
    auto ok = server_->post("/api/embedder/test", R"({"model_id":" BAAI/bge-small-zh ","mirror":"HF-Mirror"})");
    EXPECT_EQ(ok.status, 200);
    json::Value v = body_of(ok);
    EXPECT_TRUE(v.find("success")->get_bool()) << ok.body;
    EXPECT_EQ(v.find("mirror")->get_string(), "hf-mirror");
    EXPECT_EQ(v.find("model_id")->get_string(), kModel);
    EXPECT_TRUE(v.find("latency_ms")->is_number());
    EXPECT_EQ(v.size(), 4u);

    // A source that fails the probe is a result, not a failed request: the status stays 200 and
    // success is false. A null mirror ends up as hf-mirror here.
    auto missing = server_->post("/api/embedder/test", R"({"model_id":"org/missing","mirror":null})");
    EXPECT_EQ(missing.status, 200);
    v = body_of(missing);
    EXPECT_FALSE(v.find("success")->get_bool());
    EXPECT_EQ(v.find("mirror")->get_string(), "hf-mirror");
    const std::string message = v.find("message")->get_string();
    EXPECT_TRUE(message.starts_with("连通性测试失败: ")) << message;
    EXPECT_NE(message.find("status code 404"), std::string::npos) << message;
    // The probe asked for the config file and stopped after the head.
    bool asked = false;
    // The hub also serves the other tests of the suite, so its requests are searched for this
    // target instead of being compared as a list.
    for (const auto& s : hub_->server.requests()) asked = asked || s.target == "/org/missing/resolve/main/config.json";
    EXPECT_TRUE(asked);
}

TEST_F(EmbedderApiE2E, ModelProbeAnswersWithOrWithoutABody) {
    // Unlike the embedder routes, this one accepts a missing or non-JSON body and a text/plain
    // type, and must give the same kind of answer for each pair.
    for (const auto& [body, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", std::nullopt}, {"not json", "text/plain"}, {"{\"x\":1}", "application/json"}}) {
        auto r = server_->post("/v1/model/test", body, type);
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value v = body_of(r);
        std::vector<std::string> keys;
        for (const auto& m : *v.if_object()) keys.push_back(m.key);
        EXPECT_EQ(keys, (std::vector<std::string>{"bagua_category", "center_value", "elapsed_ms", "message", "ok",
                                                  "vector_dim"}));
        EXPECT_TRUE(v.find("ok")->get_bool());
        EXPECT_EQ(v.find("message")->get_string(), "模型响应正常");
        EXPECT_EQ(v.find("vector_dim")->as_u64(), 9u);
        EXPECT_FALSE(v.find("bagua_category")->get_string().empty());
    }
}

// The shared token is the operator's and opens the embedder routes; a user
// token's refusal is in the user tokens' own test.
TEST(EmbedderApiTokenMode, EmbedderRoutesAreOperatorOnly) {
    test::TempDir home;
    StubHttpServer hub([](const StubHttpServer::Seen&) { return StubHttpServer::Reply{}; });
    // The token comes in through the server's environment, so this test needs a process of its
    // own; the suite's shared server is started without it.
    RealServer server(home.path(), hub.base(), {"QVZ_API_TOKEN=secret-token"});
    auto r = server.get("/api/embedder/status", test::Headers{{"Authorization", "Bearer secret-token"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto refused = server.get("/api/embedder/status", test::Headers{{"Authorization", "Bearer other-token"}});
    EXPECT_EQ(refused.status, 401) << refused.body;
}

TEST(EmbedderConfigFile, IdIsWrittenAsATomlBasicString) {
    EXPECT_EQ(embedder_api::config_toml_content("BAAI/bge-small-zh"),
              "# QVZ 嵌入模型配置（由仪表盘生成）\nmodel_id = \"BAAI/bge-small-zh\"\n");
    // The input holds a backslash, a quote, a line feed and a carriage return. Each must come out
    // as a two-character escape, because a raw quote would end the TOML string early and a raw
    // line break is not allowed in it.
    EXPECT_EQ(embedder_api::config_toml_content("a\\b\"c\nd\re"),
              "# QVZ 嵌入模型配置（由仪表盘生成）\nmodel_id = \"a\\\\b\\\"c\\nd\\re\"\n");
}

TEST(ModelCommandDownload, FetchesTheModelThroughTheMirror) {
    test::TempDir home;
    // Filled by the hub's handler while the command runs, hence the mutex; both are declared
    // before hub so that they outlive that handler.
    std::vector<std::string> targets;
    std::mutex mu;
    StubHttpServer hub([&](const StubHttpServer::Seen& s) {
        std::lock_guard lock(mu);
        targets.push_back(s.target);
        return StubHttpServer::Reply{200, "OK", "{}"};
    });
    // org/m is not among the ids the endpoints offer; the command takes it all the same.
    const pid_t pid = test::spawn_logged(qvz::test::server_bin(), {"model", "download", "org/m"},
                                         base_env(home.path(), hub.base()), home.path(), home / "command.log");
    // Stops here on a failed spawn: waitpid with -1 would wait for any child instead.
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string log = test::read_file(home / "command.log");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    // The slash of the id becomes two dashes, which keeps a model in a single folder level: org/m
    // is stored in org--m.
    const fs::path dir = home.path() / ".kestrix-recall" / "models" / "org--m";
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
        EXPECT_EQ(test::read_file(dir / f), "{}") << f;
    std::lock_guard lock(mu);
    // Three requests in this order and no more: the weights come last, and a repeated request
    // would show up as an extra entry.
    EXPECT_EQ(targets, (std::vector<std::string>{"/org/m/resolve/main/config.json", "/org/m/resolve/main/tokenizer.json",
                                                 "/org/m/resolve/main/model.safetensors"}));
}

// The model probe must give up at its deadline even when the pool has no free thread, and its
// task, still in the queue, must then skip the encoding.
TEST(ModelProbeWatchdog, BusyPoolGivesATimeoutAndTheQueuedTaskDoesNotEncode) {
    namespace asio = boost::asio;
    auto pool = std::make_shared<blocking::Pool>(1);
    std::promise<void> release;
    // Occupies the pool's single thread until release is set, so the probe's task can only queue.
    auto blocker = blocking::submit(*pool, "", [f = release.get_future().share()] { f.wait(); });
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();

    asio::io_context io;
    testing::internal::CaptureStderr();
    auto answer = asio::co_spawn(asio::make_strand(io),
                                 embedder_api::model_test(encoder, pool, std::chrono::milliseconds(50)),
                                 asio::use_future);
    std::thread runner([&] { io.run(); });
    // Taken before the release: the reply has to arrive while the pool is still blocked, which
    // shows that the deadline produced it.
    http::Response r = answer.get();
    // The order of these steps matters: the blocker cannot end before the release, so waiting for
    // it first would hang, and the encode count is read only after the pool has been joined.
    release.set_value();
    runner.join();
    blocker.wait();
    pool->join();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.result_int(), 504);
    EXPECT_EQ(r.body(), R"({"error":"model_test_timeout","message":"模型测试超时（15s），请确认模型已下载并应用","ok":false})");
    EXPECT_NE(err.find("[v1/model/test] 超时（15s），编码任务已通知取消。"), std::string::npos) << err;
    EXPECT_EQ(encoder->status_snapshot().encode_count, 0u);
}

}  // namespace embedder_api_test
