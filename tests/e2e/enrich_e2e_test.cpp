// The enrichment routes of the real quillstack-server: the explained recall
// over memories stored through the MCP remember tool (semantic path off, so
// the contributions are the hand-computed reciprocal ranks of the fast
// path), association explore, encode, the semantic index's status and wait
// without a sentence model, and the scope refusals of token mode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace enrich_e2e_test {

namespace fs = std::filesystem;
using namespace qvz;
using test::ServerProcess;
using test::TempDir;

namespace {

// Stores a few memories through the MCP endpoint, then compares the enrichment, explore, encode
// and index answers with expected member lists, ranks, contributions and refusal texts. The
// EnrichServer tests share one server and the three memories remembered during set-up, and do not
// call remember again. The other two tests start their own servers, because the token, the model
// and the semantic switch are fixed by the environment at start. The table here gives the category
// name expected for each bagua_index from 0 to 7, so the order of its entries matters.
constexpr std::string_view kCategories[8] = {"刚性法则", "愉悦表达", "依附关联", "变动触发",
                                             "渗透影响", "陷溺困境", "止息积累", "承载基础"};

// Gives the member names in the order the parsed object holds them, so a comparison checks the
// order on the wire as well as the names. Anything that is not an object gives an empty list,
// which then shows up as an ordinary mismatch.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    if (const auto* o = v.if_object())
        for (const auto& m : *o) out.push_back(m.key);
    return out;
}

// Starts a server with the semantic path switched off, so that hits come from ranks that can be
// worked out by hand. Its log lies in the home directory, where the callers read it back when the
// start fails, and home must outlive the returned process.
std::optional<ServerProcess> start_server(const TempDir& home, std::vector<std::string> extra_env) {
    const fs::path src = home.path() / "src";
    fs::create_directories(src);
    auto env = test::private_server_env(home.path());
    env.push_back("QVZ_SEMANTIC_PATH=0");
    for (auto& e : extra_env) env.push_back(std::move(e));
    return test::start_http_server(
        {.args = {"--src-dir", src.string()}, .env = env, .cwd = home.path(), .log = home.path() / "server.log"});
}

test::HttpResponse post(const ServerProcess& s, std::string_view path, std::string_view body,
                        const test::Headers& headers = {}) {
    return test::http_request(s.port, "POST", path, headers, body, std::string("application/json"));
}

// ASSERT can only be used in functions returning void, so a body that does not parse is recorded
// as a failure and the caller goes on with a default value.
json::Value json_of(const test::HttpResponse& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value{};
}

// Stores one memory through the MCP tool; its id.
std::string remember(const ServerProcess& s, json::Value args) {
    // Built from the inside out, since each part is moved into the one around it: the arguments
    // into params, and params into the JSON-RPC request.
    json::Value params = json::Value::object();
    params.set("name", "remember");
    params.set("arguments", std::move(args));
    json::Value req = json::Value::object();
    req.set("jsonrpc", "2.0");
    req.set("id", 1);
    req.set("method", "tools/call");
    req.set("params", std::move(params));
    auto r = post(s, "/mcp", json::to_string(req));
    // The tool answers in prose, so the id is cut out between this marker and the next closing
    // parenthesis. Both find and size count bytes, so the multi-byte characters do not shift the
    // cut. Without the marker the caller gets an empty id and a recorded failure.
    const std::string marker = "已记住 (ID: ";
    const size_t at = r.body.find(marker);
    EXPECT_NE(at, std::string::npos) << r.body;
    if (at == std::string::npos) return {};
    const size_t from = at + marker.size();
    return r.body.substr(from, r.body.find(')', from) - from);
}

// The project is set only together with an event id. A memory without an event has neither member,
// instead of members holding null.
json::Value memory_args(std::string content, std::optional<std::string> event_id = std::nullopt) {
    json::Value a = json::Value::object();
    a.set("content", std::move(content));
    if (event_id) {
        a.set("event_id", *event_id);
        a.set("project", "kx");
    }
    return a;
}

class EnrichServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        // server_ points to an optional, so after a failed start there is still an object for the
        // next line to test, and the server's log becomes the failure message.
        server_ = new std::optional<ServerProcess>(start_server(*home_, {}));
        ASSERT_TRUE(*server_) << test::read_file_if_exists(home_->path() / "server.log").value_or("");
        const ServerProcess& s = **server_;
        // The order fixes the indexes in ids_: 0 and 1 share the word alpha and the event trip-1,
        // while 2 has neither. The enrich test relies on this when it expects ids_[2] in last
        // place.
        ids_.push_back(remember(s, memory_args("alpha deploy notes for the gateway", "trip-1")));
        ids_.push_back(remember(s, memory_args("alpha rollout checklist", "trip-1")));
        ids_.push_back(remember(s, memory_args("a banana smoothie recipe")));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete home_;
    }
    static const ServerProcess& server() { return **server_; }
    static TempDir* home_;
    static std::optional<ServerProcess>* server_;
    static std::vector<std::string> ids_;
};
TempDir* EnrichServer::home_ = nullptr;
std::optional<ServerProcess>* EnrichServer::server_ = nullptr;
std::vector<std::string> EnrichServer::ids_;

}  // namespace

TEST_F(EnrichServer, EnrichExplainsEachHitInWireOrder) {
    // With top_k at 5 and three memories stored, the limit cuts nothing off, so the unrelated
    // recipe comes back as well.
    auto r = post(server(), "/v1/memories/enrich", R"({"query":"alpha","top_k":5})");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = json_of(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"memories", "fast_path_hits", "deep_path_hits", "total", "trail",
                                                    "regression_evidence", "filtered_count", "association_mode",
                                                    "explanation", "associated"}));
    EXPECT_EQ(v.find("association_mode")->get_string(), "state_machine_navigation");
    // Searched in the raw body because the written form matters: 60.0 and 60 would be the same
    // number once parsed.
    EXPECT_NE(r.body.find(R"("rrf_k":60.0)"), std::string::npos);
    const json::Value& ex = *v.find("explanation");
    EXPECT_EQ(keys_of(ex), (std::vector<std::string>{"query", "weights", "rrf_k", "fast_path_hits", "deep_path_hits",
                                                     "semantic_path_hits", "total_candidates", "items"}));
    EXPECT_EQ(ex.find("query")->get_string(), "alpha");
    EXPECT_EQ(v.find("total")->as_u64(), ex.find("total_candidates")->as_u64());
    EXPECT_EQ(ex.find("semantic_path_hits")->as_u64(), 0u);

    // The two alpha notes first, then the other memory (the fast path lists
    // every candidate it scores).
    const json::Array& mems = v.find("memories")->get_array();
    ASSERT_EQ(mems.size(), 3u) << r.body;
    const std::vector<std::string> member_order{"id", "content", "memory_type", "score", "score_norm", "score_kind",
                                                "bagua_category", "gua64", "velquin_preview_gua",
                                                "velquin_preview_bagua", "velquin_preview_version", "importance",
                                                "topological_depth", "version", "created_at", "event_id", "entities"};
    for (size_t i = 0; i < 2; ++i) {
        // The reason is expected as the last member, after entities, and only on hits that have a
        // relation to another hit in the same result.
        std::vector<std::string> with_why = member_order;
        with_why.push_back("why");
        EXPECT_EQ(keys_of(mems[i]), with_why);
        // The two share an event: the relation ties each to the other.
        EXPECT_EQ(mems[i].find("why")->get_string(), "与结果内另一条同属一次经历（event_id=trip-1）");
        EXPECT_EQ(mems[i].find("score_kind")->get_string(), "rrf");
    }
    // No relation to either: no `why` member at all.
    EXPECT_EQ(keys_of(mems[2]), member_order);
    EXPECT_EQ(mems[2].find("id")->get_string(), ids_[2]);
    EXPECT_EQ(mems[0].find("score_norm")->as_f64(), 1.0);

    const json::Array& items = ex.find("items")->get_array();
    ASSERT_EQ(items.size(), 3u);
    // Listed by the fast path alone: the other ranks are null, not 0.
    EXPECT_TRUE(items[2].find("deep_rank")->is_null());
    for (size_t i = 0; i < items.size(); ++i) {
        const json::Value& it = items[i];
        // Ranks count from 1, and the explanation runs parallel to the memories: the same index
        // means the same hit in both arrays.
        EXPECT_EQ(it.find("rank")->as_u64(), i + 1);
        EXPECT_EQ(it.find("id")->get_string(), mems[i].find("id")->get_string());
        // No semantic path and no error cue: fast weight 1, deep weight 0.
        const uint64_t fast_rank = *it.find("fast_rank")->as_u64();
        // Reciprocal rank with k at 60: rank 1 gives 1/61, about 0.01639, and rank 2 gives 1/62,
        // about 0.01613. The rank is read from the answer, so this checks that rank and
        // contribution agree, whichever alpha note comes first.
        EXPECT_NEAR(*it.find("fast_contrib")->as_f64(), 1.0 / (60.0 + static_cast<double>(fast_rank)), 1e-7);
        EXPECT_EQ(it.find("deep_contrib")->as_f64(), 0.0);
        EXPECT_TRUE(it.find("semantic_rank")->is_null());
        EXPECT_EQ(it.find("semantic_contrib")->as_f64(), 0.0);
        // The score shown for a hit is the fused contribution itself, with nothing added
        // afterwards.
        EXPECT_EQ(it.find("fused_contrib")->as_f64(), it.find("score")->as_f64());
        EXPECT_EQ(it.find("hit_paths")->get_array().front().get_string(), "fast");
    }
}

TEST_F(EnrichServer, ALoneHitHasNoWhyAndTopKIsClamped) {
    // top_k 0 counts as 1: one alpha note, alone, so without a relation.
    json::Value lone = json_of(post(server(), "/v1/memories/enrich", R"({"query":"alpha","top_k":0})"));
    const json::Array& mems = lone.find("memories")->get_array();
    ASSERT_EQ(mems.size(), 1u);
    EXPECT_EQ(mems[0].find("why"), nullptr);
    EXPECT_EQ(lone.find("total")->as_u64(), lone.find("explanation")->find("total_candidates")->as_u64());
    // An oversized top_k is accepted, whereas the negative one in the next test is refused.
    EXPECT_EQ(post(server(), "/v1/memories/enrich", R"({"query":"alpha","top_k":250})").status, 200);
}

TEST_F(EnrichServer, BadEnrichBodiesAreRefused) {
    // Leaving out top_k or tags is allowed, but an explicit null for either is not. A repeated key
    // is refused too, instead of one of the two values winning.
    for (const char* body : {R"({"top_k":3})", R"({"query":"a","top_k":-1})", R"({"query":"a","top_k":null})",
                             R"({"query":"a","tags":null})", R"({"query":"a","query":"b"})"}) {
        auto r = post(server(), "/v1/memories/enrich", body);
        EXPECT_EQ(r.status, 422) << body;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    }
    // The same body would be accepted as JSON. Only its content type is wrong, which gives 415 and
    // not 422.
    auto wrong_type = test::http_request(server().port, "POST", "/v1/memories/enrich", {}, R"({"query":"a"})",
                                         std::string("text/plain"));
    EXPECT_EQ(wrong_type.status, 415);
}

TEST_F(EnrichServer, ExploreRefusesAMissingStartAndAnswersAWeakMatch) {
    auto missing = post(server(), "/v1/associations/explore", R"({"project":"kx"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, R"({"error":"missing_start","message":"必须提供 query 或 memory_id 作为联想起点"})");

    // One request covers several rules. The unknown id and the query lead to no root, which is a
    // normal answer with weak_match set and no nodes, not an error. Depth 0 is raised to 1 and
    // width 10 is cut to 3, as the echoed values show.
    auto r = post(server(), "/v1/associations/explore", R"({"memory_id":"no-such-id","query":"alpha","depth":0,"width":10})");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = json_of(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"root", "depth", "width", "nodes", "edges", "trail",
                                                    "total_expanded", "interrupted", "weak_match", "semantic_bypass"}));
    EXPECT_TRUE(v.find("root")->is_null());
    EXPECT_EQ(v.find("depth")->as_u64(), 1u);
    EXPECT_EQ(v.find("width")->as_u64(), 3u);
    EXPECT_TRUE(v.find("weak_match")->get_bool());
    EXPECT_TRUE(v.find("nodes")->get_array().empty());
    // Small misfits are adjusted, as depth 0 was above, but a depth of 300 is refused outright.
    EXPECT_EQ(post(server(), "/v1/associations/explore", R"({"query":"a","depth":300})").status, 422);
}

TEST_F(EnrichServer, EncodeCategoryMatchesItsIndex) {
    // The empty text is a valid input and must give a full answer like the others; a body without
    // the text member is refused at the end of the test.
    for (const char* body : {R"({"text":"部署网关时出现超时错误"})", R"({"text":""})", R"({"text":"happy birthday party"})"}) {
        auto r = post(server(), "/v1/encode", body);
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value v = json_of(r);
        EXPECT_EQ(keys_of(v), (std::vector<std::string>{"luoshu_vector", "bagua_index", "bagua_category",
                                                        "center_value", "topological_depth"}));
        EXPECT_EQ(v.find("luoshu_vector")->get_array().size(), 9u);
        const uint64_t index = *v.find("bagua_index")->as_u64();
        // Fatal on purpose: the index is used on the next line to read an array of eight entries.
        ASSERT_LT(index, 8u);
        EXPECT_EQ(v.find("bagua_category")->get_string(), kCategories[index]);
        const double centre = *v.find("center_value")->as_f64();
        // The depth is one minus the centre value, kept within 0 and 1. A centre of 0.3 gives 0.7,
        // one of 1.2 gives 0, and one of -0.5 gives 1.
        EXPECT_NEAR(*v.find("topological_depth")->as_f64(), std::clamp(1.0 - centre, 0.0, 1.0), 1e-6);
    }
    EXPECT_EQ(post(server(), "/v1/encode", R"({"txt":"x"})").status, 422);
}

TEST_F(EnrichServer, IndexStatusAndWaitWithoutAModel) {
    auto status = test::http_request(server().port, "GET", "/v1/index/status");
    ASSERT_EQ(status.status, 200);
    json::Value s = json_of(status);
    // The two index routes send their members in alphabetical order, unlike enrich and encode.
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"coverage", "enabled", "indexed", "pending", "ready", "total"}));
    EXPECT_FALSE(s.find("enabled")->get_bool());
    EXPECT_FALSE(s.find("ready")->get_bool());
    EXPECT_EQ(s.find("indexed")->as_u64(), 0u);

    // A disabled index is never ready, and the wait says so at once: a wait
    // of ten minutes comes back long before the client gives up.
    auto wait = post(server(), "/v1/index/wait", R"({"timeout_ms":600000})");
    ASSERT_EQ(wait.status, 200);
    json::Value w = json_of(wait);
    EXPECT_EQ(keys_of(w), (std::vector<std::string>{"coverage", "pending", "ready"}));
    EXPECT_FALSE(w.find("ready")->get_bool());
    EXPECT_NE(wait.body.find(R"("coverage":0.0)"), std::string::npos);
    // A negative number and a number in quotes are both refused, while zero is a legal timeout.
    EXPECT_EQ(post(server(), "/v1/index/wait", R"({"timeout_ms":-1})").status, 422);
    EXPECT_EQ(post(server(), "/v1/index/wait", R"({"timeout_ms":"5"})").status, 422);
    EXPECT_EQ(post(server(), "/v1/index/wait", R"({"timeout_ms":0})").status, 200);
}

TEST(EnrichTokenMode, ScopeIsRequiredOnEnrichAndExplore) {
    TempDir home;
    auto s = start_server(home, {"QVZ_API_TOKEN=secret-token"});
    ASSERT_TRUE(s) << test::read_file_if_exists(home.path() / "server.log").value_or("");
    const test::Headers auth{{"Authorization", "Bearer secret-token"}};
    // The five refused rows below share this one text, on both routes and whichever id was sent.
    const std::string refused =
        R"({"error":"scope_required","message":"本服务已启用鉴权（多租户模式），本入口必须提供 user_id；提供 session_id 时也必须同时提供 user_id"})";
    struct Case {
        const char* path;
        const char* body;
        int status;
    };
    // A user_id of one space counts as missing, and a session id alone is not enough under either
    // of the names explore takes. The same query passes once a user_id is given, so the refusals
    // come from the scope and not from the query or the token.
    for (const Case& c : {Case{"/v1/memories/enrich", R"({"query":"a"})", 400},
                          Case{"/v1/memories/enrich", R"({"query":"a","session_id":"s"})", 400},
                          Case{"/v1/memories/enrich", R"({"query":"a","user_id":" "})", 400},
                          Case{"/v1/memories/enrich", R"({"query":"a","user_id":"u"})", 200},
                          Case{"/v1/associations/explore", R"({"query":"a","session_id":"s"})", 400},
                          Case{"/v1/associations/explore", R"({"query":"a","privacy_session_id":"s"})", 400},
                          Case{"/v1/associations/explore", R"({"query":"a","user_id":"u"})", 200}}) {
        auto r = post(*s, c.path, c.body, auth);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, refused);
        }
    }
}

// With the tiny sentence model in the server's working directory the index
// is enabled: the wait becomes ready once the remembered memories are
// embedded, the status agrees, and enrich fuses the semantic path too.
TEST(EnrichWithModel, IndexWaitBecomesReadyAndEnrichUsesTheSemanticPath) {
    TempDir home;
    // The directory name is the model id with its slash written as two hyphens:
    // kestrix-test/tiny-bert becomes kestrix-test--tiny-bert. It lies under home, which is also
    // the server's working directory.
    const fs::path models = home.path() / "models" / "kestrix-test--tiny-bert";
    fs::create_directories(models);
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
        fs::copy_file(fs::path(qvz::test::fixtures_dir()) / "tiny-bert" / f, models / f);
    const fs::path src = home.path() / "src";
    fs::create_directories(src);
    // The environment is put together here and not by start_server, which would switch the
    // semantic path off.
    auto env = test::private_server_env(home.path());
    // Points model downloads at a loopback port where no server is expected, so the test depends
    // on the copied files and not on the network.
    env.push_back("HF_ENDPOINT=http://127.0.0.1:9");
    env.push_back("QVZ_LUOSHU_MODEL_ID=kestrix-test/tiny-bert");
    auto s = test::start_http_server({.args = {"--src-dir", src.string()},
                                      .env = env,
                                      .cwd = home.path(),
                                      .log = home.path() / "server.log"});
    ASSERT_TRUE(s) << test::read_file_if_exists(home.path() / "server.log").value_or("");
    remember(*s, memory_args("the database connection pool is slow"));
    remember(*s, memory_args("kestrix recall search is fast"));

    // Has to come before the enrich call, because the semantic path can only find memories that
    // are already embedded. The wait may last up to 150 seconds.
    auto wait = post(*s, "/v1/index/wait", R"({"timeout_ms":150000})");
    ASSERT_EQ(wait.status, 200);
    EXPECT_EQ(wait.body, R"({"coverage":1.0,"pending":0,"ready":true})") << s->output();
    json::Value status = json_of(test::http_request(s->port, "GET", "/v1/index/status"));
    EXPECT_TRUE(status.find("enabled")->get_bool());
    EXPECT_TRUE(status.find("ready")->get_bool());
    EXPECT_EQ(status.find("indexed")->as_u64(), 2u);
    EXPECT_EQ(status.find("pending")->as_u64(), 0u);

    auto r = test::http_request(s->port, "POST", "/v1/memories/enrich", {},
                                R"({"query":"database pool","top_k":2})", std::string("application/json"));
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = json_of(r);
    // Only the presence of semantic hits is required, since their ranks depend on the model's
    // vectors. An empty optional orders below any number, so a count that is not an unsigned
    // integer fails here too.
    EXPECT_GT(v.find("explanation")->find("semantic_path_hits")->as_u64(), 0u) << r.body;
}

}  // namespace enrich_e2e_test
