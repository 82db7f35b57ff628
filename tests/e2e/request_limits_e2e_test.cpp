// What one caller can throw at the real quillstack-server without taking it
// down: queries of a size just under the body limit on every recall route,
// tag lists over the per-memory bounds, and connections that announce a body
// and never send it (or keep every descriptor busy).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

using namespace qvz;
using test::ServerProcess;
using test::TempDir;

namespace {

constexpr size_t kBodyLimit = 2 * 1024 * 1024;

std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Distinct short words up to `bytes`.
std::string ascii_words(size_t bytes) {
    std::string out;
    for (size_t i = 0; out.size() + 8 < bytes; ++i) out += "w" + std::to_string(i % 60'000) + " ";
    return out;
}

// One request with a long answer time allowed (large queries under the
// sanitizers take a while).
test::HttpResponse post(uint16_t port, std::string_view path, std::string_view body) {
    std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    req += body;
    return test::raw_exchange(port, req, false, std::chrono::seconds(120));
}

std::string with_query(std::string_view query) {
    json::Value v = json::Value::object();
    v.set("query", std::string(query));
    return json::to_string(v);
}

// Opens `n` connections that send `head` and then nothing more.
std::vector<int> stalled_connections(uint16_t port, size_t n, const std::string& head) {
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
        const int fd = test::connect_loopback(port);
        if (fd < 0) break;
        test::send_all(fd, head);
        fds.push_back(fd);
    }
    return fds;
}

// Whether the server closed `fd` (end of stream or reset), waiting up to
// `wait`; whatever the server sent before closing is read and dropped.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// One request on the kept-alive connection `fd` and its answer; nullopt
// when the server closed the connection (or did not answer in time).
std::optional<test::HttpResponse> exchange_on(int fd, const std::string& request) {
    if (!test::send_all(fd, request)) return std::nullopt;
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    for (;;) {
        if (auto r = test::parse_response(raw, false, false)) return r;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        raw.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// Every recall route takes a query just under the body limit, of short
// repeated CJK terms and of distinct ASCII words, and the server stays up.
TEST(RequestLimitsE2E, LargeQueriesOnEveryRecallRoute) {
    TempDir home;
    auto server = test::start_home_server(home.path(), {"QVZ_SEMANTIC_PATH=0"});
    ASSERT_TRUE(server);
    const std::string mem = test::tool_call_body(1, "remember", [] {
        json::Value a = json::Value::object();
        a.set("content", "中文记忆 plain words w12 w34");
        return a;
    }());
    ASSERT_EQ(post(server->port, "/mcp", mem).status, 200);

    const std::vector<std::string> queries = {repeat("中", 450'000), repeat("中", (kBodyLimit - 256) / 3),
                                              ascii_words(kBodyLimit - 256)};
    for (const std::string& q : queries) {
        json::Value args = json::Value::object();
        args.set("query", q);
        const std::vector<std::pair<std::string, std::string>> calls = {
            {"/v1/memories/enrich", with_query(q)},
            {"/v1/associations/explore", with_query(q)},
            {"/mcp", test::tool_call_body(2, "recall", args)},
            {"/mcp", test::tool_call_body(3, "recall_enhanced", args)},
        };
        for (const auto& [path, body] : calls) {
            ASSERT_LT(body.size(), kBodyLimit);
            const auto r = post(server->port, path, body);
            // An answer, and not a crash: 200, a refusal, or a busy/time-out
            // answer of the route's own (a loaded machine can run out the
            // route's time limit on a query this size).
            EXPECT_TRUE(r.status == 200 || (r.status >= 400 && r.status < 500) || r.status == 503 ||
                        r.status == 504)
                << path << " " << q.size() << " bytes: " << r.status << " " << r.body.substr(0, 200);
            ASSERT_EQ(test::http_request(server->port, "GET", "/health").status, 200)
                << path << " " << q.size() << " bytes\n" << server->output().substr(0, 4000);
        }
    }
}

// Tag lists over the bounds are refused with the bound in the text, on the
// HTTP and the MCP remember; a full list, remembered twice, is stored once
// with its tags once each.
TEST(RequestLimitsE2E, TagListsAreBounded) {
    TempDir home;
    auto server = test::start_home_server(home.path(), {"QVZ_SEMANTIC_PATH=0"});
    ASSERT_TRUE(server);
    auto remember_body = [](size_t tag_count, size_t tag_chars, int copies = 1) {
        json::Value tags = json::Value::array();
        for (int copy = 0; copy < copies; ++copy)
            for (size_t i = 0; i < tag_count; ++i) {
                std::string t = "tag-" + std::to_string(i);
                if (t.size() < tag_chars) t += std::string(tag_chars - t.size(), 'x');
                tags.push_back(t);
            }
        json::Value v = json::Value::object();
        v.set("content", "a memory with many tags");
        v.set("memory_type", "fact");
        v.set("tags", std::move(tags));
        return v;
    };

    struct Case {
        size_t count, chars;
        std::string bound;
    };
    for (const Case& c : {Case{60'000, 8, "256"}, Case{257, 8, "256"}, Case{3, 65, "64"}}) {
        const auto r = post(server->port, "/v1/memories/remember", json::to_string(remember_body(c.count, c.chars)));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.body.find("invalid_input"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.bound), std::string::npos) << r.body;
        const auto m = post(server->port, "/mcp", test::tool_call_body(7, "remember", remember_body(c.count, c.chars)));
        EXPECT_NE(m.body.find("-32602"), std::string::npos) << m.body.substr(0, 300);
        EXPECT_NE(m.body.find(c.bound), std::string::npos) << m.body.substr(0, 300);
    }

    // Repeats fold before the count is taken: 256 distinct tags given twice
    // over pass.
    const json::Value full = remember_body(256, 64, 2);
    std::string id;
    for (int round = 0; round < 2; ++round) {
        const auto r = post(server->port, "/v1/memories/remember", json::to_string(full));
        ASSERT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        ASSERT_TRUE(v);
        const std::string got = v->find("memory_id")->get_string();
        if (round == 0) id = got;
        EXPECT_EQ(got, id) << "the second remember merges into the first";
    }
    const auto listed = post(server->port, "/v1/memories/list", R"({"limit":5})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto v = json::parse(listed.body);
    ASSERT_TRUE(v);
    const json::Value* memories = v->find("memories");
    ASSERT_TRUE(memories && memories->is_array() && memories->get_array().size() == 1) << listed.body.substr(0, 300);
    EXPECT_EQ(memories->get_array()[0].find("tags")->get_array().size(), 256u);
}

// Connections that announce a body and never send it are closed by the
// server at the body deadline; /health answers all along.
TEST(RequestLimitsE2E, StalledBodiesAreClosed) {
    TempDir home;
    auto server = test::start_home_server(home.path(), {"QVZ_HTTP_BODY_TIMEOUT_SECS=2"});
    ASSERT_TRUE(server);
    const std::string head = "POST /v1/memories/remember HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: 100000\r\n\r\n{";
    std::vector<int> fds = stalled_connections(server->port, 200, head);
    ASSERT_EQ(fds.size(), 200u);
    size_t closed = 0;
    for (int fd : fds) {
        EXPECT_EQ(test::http_request(server->port, "GET", "/health").status, 200);
        if (closed_by_server(fd, std::chrono::seconds(60))) ++closed;
    }
    EXPECT_EQ(closed, 200u);
    close_all(fds);
    EXPECT_EQ(test::http_request(server->port, "GET", "/health").status, 200);
}

// The head time-out counts from the end of the previous answer: a
// connection that keeps sending requests stays open well past the deadline
// of its first head, and once it falls silent it is closed, as is one idle
// from the start and one stalled half-way through a head.
TEST(RequestLimitsE2E, HeadTimeOutCountsFromTheLastAnswer) {
    TempDir home;
    auto server = test::start_home_server(home.path(), {"QVZ_HTTP_HEAD_TIMEOUT_SECS=2"});
    ASSERT_TRUE(server);
    const std::string health =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) + "\r\n\r\n";
    std::vector<int> fds = stalled_connections(server->port, 1, "");
    const std::vector<int> stalled = stalled_connections(server->port, 1, "GET /health HTTP/1.1\r\n");
    fds.insert(fds.end(), stalled.begin(), stalled.end());
    const int busy = test::connect_loopback(server->port);
    ASSERT_GE(busy, 0);
    fds.push_back(busy);
    ASSERT_EQ(fds.size(), 3u);
    size_t served = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        auto answer = exchange_on(busy, health);
        ASSERT_TRUE(answer) << "closed after " << served << " answers";
        ASSERT_EQ(answer->status, 200);
        ++served;
    }
    for (int fd : fds) EXPECT_TRUE(closed_by_server(fd, std::chrono::seconds(60)));
    close_all(fds);
}

// At the connection cap a new connection is answered 503 and closed; once
// the stalled ones are gone, requests are served again.
TEST(RequestLimitsE2E, ConnectionsBeyondTheCapAreRefused) {
    TempDir home;
    auto server = test::start_home_server(home.path(), {"QVZ_HTTP_MAX_CONNECTIONS=20", "QVZ_HTTP_HEAD_TIMEOUT_SECS=10"});
    ASSERT_TRUE(server);
    std::vector<int> fds = stalled_connections(server->port, 20, "GET /health HTTP/1.1\r\n");
    ASSERT_EQ(fds.size(), 20u);
    // The stalled connections are accepted in turn: wait until the cap is
    // reached, then every further one is refused.
    test::HttpResponse refused;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        refused = test::http_request(server->port, "GET", "/health");
        if (refused.status == 503) break;
    }
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Service Unavailable");
    for (int fd : fds) EXPECT_TRUE(closed_by_server(fd, std::chrono::seconds(60)));
    close_all(fds);
    test::HttpResponse health;
    while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
        health = test::http_request(server->port, "GET", "/health");
        if (health.status == 200) break;
    }
    EXPECT_EQ(health.status, 200);
}
