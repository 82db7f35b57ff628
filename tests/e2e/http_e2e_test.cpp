// End-to-end tests of the HTTP frame against the real test server program:
// health, token, CORS, the frame's refusals, the security checks, project
// and tool endpoints, and bad input that must never stop the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "http_client.hpp"
#include "base/json.hpp"

namespace http_e2e_test {

using namespace qvz;
using qvz::test::Headers;
using qvz::test::http_request;
using qvz::test::raw_exchange;
using qvz::test::TestServer;

namespace {

// Gives the member names in the order the value holds them, so comparing with a list also checks
// the order. Anything but an object gives an empty list, and the comparison then fails instead of
// the access.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    if (const auto* o = v.if_object())
        for (const auto& m : *o) out.push_back(m.key);
    return out;
}

// Marks the test as failed and returns a default value when the body is not JSON. A fatal ASSERT
// is not possible in a function that returns a value.
json::Value parse_body(const test::HttpResponse& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value{};
}

// Leaves the head open: the caller adds the remaining headers and the empty line that ends it. The
// loopback Host is needed because a server without a token refuses foreign ones.
std::string json_post(std::string_view target) {
    return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
}

// One server without a token is shared by all tests of this suite. It is started before the first
// and dropped after the last, so a test that changes its state, such as the project folders or the
// write lock, has to put it back.
class HttpE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(qvz::test::http_test_server_bin()); }
    static void TearDownTestSuite() { server_.reset(); }
    static uint16_t port() { return server_->port(); }
    static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> HttpE2E::server_;

}  // namespace

TEST_F(HttpE2E, HealthAnswersItsKeysInOrder) {
    auto r = http_request(port(), "GET", "/health");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json::Value v = parse_body(r);
    // The lists are compared in order, so a key that moves fails the test just as a missing one
    // does.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"status", "service", "version", "uptime_seconds", "indexing",
                                                    "memory", "src_dir", "data_dir", "llm_configured", "lock_busy",
                                                    "lock_wait_ms", "lock_wait_ms_max"}));
    EXPECT_EQ(v.find("service")->get_string(), "kestrix-recall");
    EXPECT_EQ(v.find("version")->get_string(), "0.11.1");
    // Indexing has not ended in this server: only `complete`, and false.
    EXPECT_EQ(keys_of(*v.find("indexing")), std::vector<std::string>{"complete"});
    EXPECT_FALSE(v.find("indexing")->find("complete")->get_bool());
    EXPECT_EQ(v.find("memory")->find("total")->as_u64(), 0u);
    EXPECT_EQ(v.find("data_dir")->get_string(), server_->data_dir().string());
    EXPECT_FALSE(v.find("lock_busy")->get_bool());
}

TEST_F(HttpE2E, HeadHealthHasTheHeadersAndNoBody) {
    auto get = http_request(port(), "GET", "/health");
    auto head = http_request(port(), "HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    // The header announces the size the body would have with GET, even though no body follows.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpE2E, PreflightAnswersWithTheFixedCorsHeaders) {
    auto r = http_request(port(), "OPTIONS", "/v1/memories/list",
                          {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "DELETE"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
    // The request asked for DELETE, which is not in the list: the header is fixed and does not
    // depend on what the preflight asks for.
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "content-type,authorization");
    // A header that is absent reads as an empty optional, so this checks that it was not sent at
    // all.
    EXPECT_FALSE(r.header("Access-Control-Allow-Credentials"));
    EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");

    // An origin without a port is not echoed, yet the preflight still answers 200.
    auto bare = http_request(port(), "OPTIONS", "/nowhere", {{"Origin", "http://localhost"}});
    // The path is not a registered route either, so a preflight is answered before any route is
    // looked up.
    EXPECT_EQ(bare.status, 200);
    EXPECT_FALSE(bare.header("Access-Control-Allow-Origin"));
}

TEST_F(HttpE2E, AllowedOriginIsEchoedAndOthersAreRefused) {
    auto ok = http_request(port(), "GET", "/health", {{"Origin", "http://127.0.0.1:3099"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://127.0.0.1:3099");

    // The accepted origins in these tests are plain http on a loopback name with a port. These
    // fail in turn by a foreign name, the bracketed IPv6 form, https, and the literal word null
    // that browsers send for an opaque origin.
    for (const char* origin : {"https://evil.example", "http://[::1]:3099", "https://127.0.0.1:3099", "null"}) {
        auto r = http_request(port(), "POST", "/mcp", {{"Origin", origin}}, "{}", "application/json");
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.body, R"({"error":"forbidden_origin","message":"请求来源（Origin）不被允许"})") << origin;
        // Without this header a browser does not let the foreign page read even the refusal.
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << origin;
    }
    // Clients other than browsers usually send no Origin. They are let through and get no CORS
    // header back.
    auto no_origin = http_request(port(), "GET", "/api/project/info");
    EXPECT_EQ(no_origin.status, 200);
    EXPECT_FALSE(no_origin.header("Access-Control-Allow-Origin"));
}

TEST_F(HttpE2E, ForeignHostIsRefusedWithoutAToken) {
    // A neighbouring loopback address is refused too, and the last entry shows that the whole name
    // is compared, not just its beginning.
    for (const char* host : {"evil.example", "evil.example:3099", "127.0.0.2:3099", "localhost.evil.example"}) {
        auto r = http_request(port(), "GET", "/health", {{"Host", host}});
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_NE(r.body.find("\"forbidden_host\""), std::string::npos) << host;
    }
    // The port plays no part and letter case is ignored: LOCALHOST:1 passes although the server
    // does not listen on port 1. Unlike in the Origin check, the bracketed IPv6 form is accepted
    // here.
    for (const char* host : {"localhost", "LOCALHOST:1", "127.0.0.1", "[::1]:3099"})
        EXPECT_EQ(http_request(port(), "GET", "/health", {{"Host", host}}).status, 200) << host;
}

TEST_F(HttpE2E, FrameRefusesBodiesThatCannotFeedTheHandler) {
    struct Case {
        std::string content_type;
        std::string body;
        int status;
        std::string text;
    };
    // The status tells how far the body got: 415 when its type is wrong or absent, 400 when the
    // text is not JSON, which includes a byte that is not valid UTF-8, and 422 when it is good
    // JSON of the wrong kind, such as a bare number.
    const Case cases[] = {
        {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{\"a\":", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "{\"a\":\"\xff\"}", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "5", 422, "Failed to deserialize the JSON body into the target type: invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> ct;
        // An empty string in the table stands for a request with no Content-Type header at all,
        // which is not the same as sending an empty one.
        if (!c.content_type.empty()) ct = c.content_type;
        // (`/mcp` reads its raw body itself; any JSON-record route shows the frame.)
        auto r = http_request(port(), "POST", "/v1/encode", {}, c.body, ct);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Only the start is compared, as the parser's own message may follow.
        EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    // A JSON-typed body reaches the route, whose subsystem is not built here.
    auto fine = http_request(port(), "POST", "/v1/encode", {}, "{}", "application/vnd.api+json; charset=utf-8");
    // 501 is the success here: a type with the +json suffix and a charset parameter passed the
    // frame and reached the route.
    EXPECT_EQ(fine.status, 501);
    EXPECT_EQ(parse_body(fine).find("error")->get_string(), "not_implemented");
}

TEST_F(HttpE2E, BodyOverTwoMebibytesIsRefusedWith413) {
    const std::string expected = "Failed to buffer the request body: length limit exceeded";
    // Blanks are enough, because the size limit has to strike before the content matters.
    std::string big(3 * 1024 * 1024, ' ');
    auto sized = http_request(port(), "POST", "/mcp", {}, big, "application/json");
    EXPECT_EQ(sized.status, 413);
    EXPECT_EQ(sized.body, expected);

    // Without a length up front the limit is found while reading.
    std::string chunked = json_post("/v1/memories/list") + "Transfer-Encoding: chunked\r\n\r\n";
    std::string chunk(512 * 1024, ' ');
    // A chunk size is written in hexadecimal, and 80000 is 524288, the 512 KiB of the chunk. Six
    // of them make 3 MiB. Four fill the limit of 2 MiB exactly, so the fifth goes past it.
    for (int i = 0; i < 6; ++i) chunked += "80000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    // The request was framed by hand, so it is sent as raw bytes.
    auto streamed = raw_exchange(port(), chunked);
    EXPECT_EQ(streamed.status, 413);
    EXPECT_EQ(streamed.body, expected);
    // A refusal in the middle of a body must leave the server ready for the next client.
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200);
}

TEST_F(HttpE2E, WrongMethodAndUnknownPathAnswers) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::optional<std::string> allow;
    };
    // A known path with the wrong method gives 405 and names the methods it takes, while an
    // unknown path gives 404. A trailing slash makes another path, so /health/ is unknown although
    // /health exists.
    const Case cases[] = {
        {"GET", "/v1/memories/remember", 405, "POST"},
        {"POST", "/v1/associations/records", 405, "GET,HEAD,DELETE"},
        {"POST", "/health", 405, "GET,HEAD"},
        {"GET", "/mcp", 405, "POST"},
        {"GET", "/no/such/path", 404, std::nullopt},
        {"GET", "/v1/unknown", 404, std::nullopt},
        {"GET", "/v1", 404, std::nullopt},
        {"GET", "/v1/", 404, std::nullopt},
        {"GET", "/health/", 404, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = http_request(port(), c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        // An empty optional in the table equals an absent header, so this also proves that a 404
        // carries no Allow.
        EXPECT_EQ(r.header("Allow"), c.allow) << c.path;
        EXPECT_TRUE(r.body.empty()) << c.path;
        EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
    }
}

TEST_F(HttpE2E, RoutesWithoutTheirSubsystemAnswer501) {
    // These routes are registered, but this test program has no handler behind them, so 501 with a
    // JSON body shows that a request got as far as the route.
    for (auto [method, path] : {std::pair{"GET", "/v1/memories/stats"}, {"DELETE", "/v1/associations/records"},
                                {"GET", "/api/config"}, {"GET", "/dashboard"}}) {
        auto r = http_request(port(), method, path);
        EXPECT_EQ(r.status, 501) << path;
        EXPECT_EQ(keys_of(parse_body(r)), (std::vector<std::string>{"error", "message"}));
    }
    // Raw-body and body-less POST routes refuse a non-JSON body sent with an
    // Origin (cross-site form post), and take it without one.
    auto form = http_request(port(), "POST", "/v1/memories/unarchive", {{"Origin", "http://localhost:8080"}}, "a=b",
                             "application/x-www-form-urlencoded");
    // The Origin is one of the accepted kind, http on localhost with a port, so the refusal comes
    // from the body type and not from the origin check.
    EXPECT_EQ(form.status, 415);
    auto script = http_request(port(), "POST", "/v1/memories/unarchive", {}, "a=b", "application/x-www-form-urlencoded");
    // The same body without an Origin passes that check and ends at the absent handler.
    EXPECT_EQ(script.status, 501);
}

TEST_F(HttpE2E, PathParameterThatIsNotUtf8IsRefused) {
    // The escapes decode to the bytes FF and FE, which cannot occur in UTF-8, so the path
    // parameter cannot become text.
    auto r = http_request(port(), "GET", "/assets/icons/%FF%FE.svg");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
}

TEST_F(HttpE2E, BadInputGetsAClearRefusalAndNeverStopsTheServer) {
    struct Case {
        std::string name;
        std::string bytes;
        int status;  // 0: the connection just closes
    };
    // A single header of 20000 characters goes past what the server accepts for a request head,
    // which has its own status, 431.
    std::string huge_header = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n";
    // The last two are no parse errors. No token is set here, so an odd Authorization value does
    // not matter to /health, and a path of raw bytes that are not UTF-8 is simply an unknown one.
    const Case cases[] = {
        {"garbage", "\x16\x03\x01\x02\x00 not http\r\n\r\n", 400},
        {"bad request line", "GET\r\n\r\n", 400},
        {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"huge header", huge_header, 431},
        {"bad content length", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", 400},
        {"header without colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        {"non-ascii token header", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer \xe4\xbd\xa0\r\n\r\n", 200},
        {"broken utf-8 in path", "GET /\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        auto r = raw_exchange(port(), c.bytes);
        EXPECT_EQ(r.status, c.status) << c.name;
        // After a head that could not be read, the server cannot tell where a next request would
        // begin, so it has to give up the connection.
        if (c.status == 400 || c.status == 431) {
            EXPECT_EQ(r.header("Connection"), "close") << c.name;
        }
        // Asked after each case on a new request, so a failure names the input that did the harm.
        EXPECT_EQ(http_request(port(), "GET", "/health").status, 200) << "after " << c.name;
    }
    EXPECT_TRUE(server_->alive());
}

TEST_F(HttpE2E, SlowAndVanishingClientsDoNotHoldOthersUp) {
    // Opens and closes at once.
    for (int i = 0; i < 5; ++i) ::close(test::connect_loopback(port()));
    // Sends half a head and stalls: others are served meanwhile.
    int slow = test::connect_loopback(port());
    ASSERT_GE(slow, 0);
    // The header line has no end, so the server has to wait for more bytes on this connection.
    test::send_all(slow, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    // The stalled socket is still open at this point. A server that handled one connection at a
    // time would not answer here.
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200);
    ::close(slow);
}

TEST_F(HttpE2E, KeepAliveServesSeveralRequestsOnOneConnection) {
    int fd = test::connect_loopback(port());
    ASSERT_GE(fd, 0);
    // Both requests go out in one piece, before the first is answered, so the server must find the
    // second one behind the first in what it has read.
    std::string two = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    test::send_all(fd, two);
    std::string raw;
    std::vector<int> statuses;
    auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    // Each round first tries to parse what is already there and reads only when that is not a full
    // response. Both answers may arrive in one read, and waiting for more bytes before parsing
    // again would then use up the time for nothing.
    while (statuses.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        size_t used = 0;
        if (auto r = test::parse_response(raw, false, false, &used)) {
            statuses.push_back(r->status);
            // Removes just the bytes of the response that was parsed, so that raw begins with the
            // next one.
            raw.erase(0, used);
            continue;
        }
        char buf[8192];
        pollfd p{fd, POLLIN, 0};
        // A short wait of 100 ms lets the loop look at its deadline again when the server stays
        // silent.
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer has closed or the read failed. The list then stays short and the comparison at
        // the end fails.
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The order matters: answers on one connection must come in the order of the requests.
    EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
}

TEST_F(HttpE2E, HealthReportsBusyInsteadOfWaitingForAWriter) {
    server_->send_command("hold-write");
    // Wait for the confirmation, or the request below could be served before the lock is taken and
    // would prove nothing.
    ASSERT_EQ(server_->read_line(test::kPatience), "held");
    auto start = std::chrono::steady_clock::now();
    auto r = http_request(port(), "GET", "/health");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 200);
    json::Value v = parse_body(r);
    // The answer came while the writer still held the lock, so the endpoint reports the lock as
    // busy instead of queueing behind it.
    EXPECT_TRUE(v.find("lock_busy")->get_bool());
    EXPECT_EQ(v.find("memory")->find("total")->as_u64(), 0u);
    EXPECT_EQ(v.find("status")->get_string().empty(), false);
    // Reported, not asserted: timing belongs to benchmarks.
    std::printf("[health under a held write lock] %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The server is shared by the suite, so the lock must be given back. The reply is awaited
    // again before the flag is checked, for the same reason as above.
    server_->send_command("release-write");
    ASSERT_EQ(server_->read_line(test::kPatience), "released");
    EXPECT_FALSE(parse_body(http_request(port(), "GET", "/health")).find("lock_busy")->get_bool());
}

// --- Project and tool endpoints -------------------------------------------

TEST_F(HttpE2E, ProjectsListReadsEveryProjectFolder) {
    namespace fs = std::filesystem;
    fs::path projects = server_->home() / ".kestrix-recall" / "projects";
    // No project folder has been made yet, and that gives an empty list rather than an error.
    EXPECT_EQ(http_request(port(), "GET", "/api/projects/list").body, R"({"total":0,"projects":[]})");

    auto make = [&](const std::string& name, const std::string& memories) {
        fs::create_directories(projects / name / "data");
        test::write_file(projects / name / "data" / "memories.json", memories);
    };
    // A folder counts as a project when its name is 16 hexadecimal characters, capitals included.
    // Of the seven entries made here, four meet that.
    make("aaaaaaaaaaaaaaa1", "[1,2,3,4,5]");
    make("BBBBBBBBBBBBBBB2", "[1,2,3,4,5,6,7,8,9]");
    make("ccccccccccccccc3", "[{},{},{},{},{}]");
    // The file is valid JSON but not an array, so the project is listed with a count of 0 and is
    // not left out.
    make("ddddddddddddddd4", "{\"not\":\"an array\"}");
    make("eeeeeeeeeeeeeee", "[1]");     // 15 characters
    make("gggggggggggggggg", "[1]");    // not hexadecimal
    // The name would do, but this is a plain file and not a folder.
    test::write_file(projects / "ffffffffffffffff", "a file");

    json::Value v = parse_body(http_request(port(), "GET", "/api/projects/list"));
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"total", "projects"}));
    ASSERT_EQ(v.find("total")->as_u64(), 4u);
    const auto& list = v.find("projects")->get_array();
    // The list runs from most memories to fewest, so 9 comes first and 0 last. The two projects
    // with 5 each lie between them, and their order is not checked.
    EXPECT_EQ(list[0].find("fingerprint")->get_string(), "BBBBBBBBBBBBBBB2");
    EXPECT_EQ(list[0].find("memory_count")->as_u64(), 9u);
    EXPECT_EQ(list[3].find("fingerprint")->get_string(), "ddddddddddddddd4");
    EXPECT_EQ(list[3].find("memory_count")->as_u64(), 0u);
    // No meta.json: fallbacks, no custom_name key.
    EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"fingerprint", "display_name", "auto_name", "canonical_path",
                                                          "memory_count", "first_seen_at", "last_seen_at", "has_meta"}));
    // Without a stored name, the first eight characters of the fingerprint and three dots stand in
    // for it.
    EXPECT_EQ(list[0].find("display_name")->get_string(), "BBBBBBBB...");
    EXPECT_FALSE(list[0].find("has_meta")->get_bool());
    // Takes the folders away again, so that other tests on the shared server do not see them.
    fs::remove_all(projects);
}

TEST_F(HttpE2E, ProjectInfoNamesTheSourceDirectory) {
    json::Value v = parse_body(http_request(port(), "GET", "/api/project/info"));
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"src_dir", "canonical_path", "fingerprint", "display_name", "auto_name"}));
    EXPECT_EQ(v.find("auto_name")->get_string(), "data");
    EXPECT_EQ(v.find("display_name")->get_string(), "data");
    // The same length that the folder names in the project list must have.
    EXPECT_EQ(v.find("fingerprint")->get_string().size(), 16u);
}

TEST_F(HttpE2E, ToolDetectionAnswersCandidatesFromTheProfile) {
    namespace fs = std::filesystem;
    fs::create_directories(server_->home() / "Desktop");
    // An empty file is enough: only the name of the shortcut is there to be found, with nothing in
    // it to read.
    test::write_file(server_->home() / "Desktop" / "Cursor.desktop", "");
    auto r = http_request(port(), "GET", "/api/tools/detect");
    ASSERT_EQ(r.status, 200);
    json::Value v = parse_body(r);
    const auto& tools = v.find("tools")->get_array();
    // Looks the entry up by name, so the test does not depend on which other tools are listed or
    // in what order.
    auto cursor = std::find_if(tools.begin(), tools.end(),
                               [](const json::Value& t) { return t.find("name")->get_string() == "Cursor"; });
    // Has to be fatal, because the next step reads through the iterator.
    ASSERT_NE(cursor, tools.end());
    // A shortcut alone is only a hint: the entry says not installed and not confirmed, with no
    // path and no version. Comparing the text also fixes the order of the keys.
    EXPECT_EQ(json::to_string(*cursor),
              R"({"installed":false,"name":"Cursor","path":null,"shortcut_confirmed":false,"type":"shortcut-candidate","version":null})");
}

// --- Token mode ------------------------------------------------------------

namespace {

// A second suite with its own server, as the token is given in the environment when the process
// starts. The value is set with blanks around it while the tests send it without them, so the
// server has to trim it.
class HttpE2EToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<TestServer>(
            qvz::test::http_test_server_bin(), std::vector<std::pair<std::string, std::optional<std::string>>>{
                                      {"QVZ_API_TOKEN", "  secret-token  "}});
    }
    static void TearDownTestSuite() { server_.reset(); }
    static uint16_t port() { return server_->port(); }
    static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> HttpE2EToken::server_;

}  // namespace

TEST_F(HttpE2EToken, AuthorizationHeaderMustCarryTheBearerToken) {
    const std::string unauthorized =
        R"({"error":"unauthorized","message":"缺少或无效的 API Token，请携带 Authorization: Bearer <QVZ_API_TOKEN>"})";
    struct Case {
        std::optional<std::string> header;
        int status;
    };
    // The scheme must be Bearer in exactly this case, followed by a blank and not a tab. Further
    // blanks around the token are dropped. One character more or less, or one outside ASCII, makes
    // it a wrong token.
    const Case cases[] = {
        {std::nullopt, 401},
        {"Bearer secret-token", 200},
        {"Bearer    secret-token   ", 200},
        {"bearer secret-token", 401},
        {"Bearer\tsecret-token", 401},
        {"Basic secret-token", 401},
        {"Bearer secret-token-", 401},
        {"Bearer secret-toke", 401},
        {"Bearer secret-tokén", 401},
    };
    for (const auto& c : cases) {
        Headers h;
        // The first case sends no header at all, which is not the same as sending an empty one.
        if (c.header) h.emplace_back("Authorization", *c.header);
        auto r = http_request(port(), "GET", "/api/project/info", h);
        EXPECT_EQ(r.status, c.status) << c.header.value_or("(none)");
        if (c.status == 401) {
            // A missing header and a wrong token get the same body, so the answer does not tell
            // which of the two it was.
            EXPECT_EQ(r.body, unauthorized);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
    // Only the first Authorization header counts.
    auto two = http_request(port(), "GET", "/api/project/info",
                            {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer secret-token"}});
    // The second header would pass by itself, so a server that tried each of them would answer
    // 200.
    EXPECT_EQ(two.status, 401);
}

TEST_F(HttpE2EToken, OpenRoutesAndPreflightsNeedNoToken) {
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200);
    // Browsers send a preflight without the Authorization header, so asking for a token here would
    // block every page on an accepted origin.
    auto pre = http_request(port(), "OPTIONS", "/mcp", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:5173");
    // Unregistered paths outside /v1 get 404 before any token check.
    EXPECT_EQ(http_request(port(), "GET", "/api/nothing").status, 404);
    // With a token, any Host may be used (the server then serves beyond loopback).
    EXPECT_EQ(http_request(port(), "GET", "/health", {{"Host", "memory.lan:3099"}}).status, 200);
}

TEST_F(HttpE2EToken, TokenIsCheckedBeforeWrongMethodAndUnknownV1Paths) {
    const Headers token = {{"Authorization", "Bearer secret-token"}};
    // Without the token the caller does not learn that the method is wrong. The same request with
    // it gets 405 and the Allow header.
    EXPECT_EQ(http_request(port(), "GET", "/mcp").status, 401);
    auto with = http_request(port(), "GET", "/mcp", token);
    EXPECT_EQ(with.status, 405);
    EXPECT_EQ(with.header("Allow"), "POST");
    // Under /v1 an unknown path asks for the token first, unlike the unknown path under /api in
    // the test above, which gets 404 at once.
    EXPECT_EQ(http_request(port(), "GET", "/v1/unknown").status, 401);
    EXPECT_EQ(http_request(port(), "GET", "/v1/unknown", token).status, 404);
    EXPECT_EQ(http_request(port(), "GET", "/v1", token).status, 404);
    // A body too large is refused after the token check, like every extraction.
    EXPECT_EQ(http_request(port(), "POST", "/mcp", {}, std::string(3 << 20, ' '), "application/json").status, 401);
}

// The shared token is the operator's: the operator routes reach their
// (absent) handlers as every other route does. (Users' own tokens are
// refused there: see the user tokens' tests.)
TEST_F(HttpE2EToken, OperatorRoutesOpenToTheSharedToken) {
    const Headers token = {{"Authorization", "Bearer secret-token"}};
    // 501 is the proof wanted here: a request stopped by the token check would get 401, so this
    // one was let through to its route.
    EXPECT_EQ(http_request(port(), "GET", "/v1/memories/stats", token).status, 501);
    EXPECT_EQ(http_request(port(), "GET", "/v1/backups", token).status, 501);
    EXPECT_EQ(http_request(port(), "GET", "/v1/index/status", token).status, 501);
}

}  // namespace http_e2e_test
