// The dashboard's files over the real server: redirect, content types and
// cache heads, the two separate not-found tables, identical pages at
// /dashboard and /dashboard/, every icon and logo, the port meta, the framing
// policy, token mode, and a served script that parses.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dashboard/dashboard_assets.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace dashboard_assets_e2e_test {

namespace fs = std::filesystem;
using qvz::test::TempDir;
namespace assets = qvz::dashboard_assets;

namespace {

// Fetches the dashboard's page, scripts, styles and images from a server over loopback and
// compares the answers with literal values or with the embedded asset table. The DashboardServer
// tests share one process, started before the first of them and stopped after the last, and send
// it nothing but GET requests, so their order does not matter. One of them leaves the HTTP helper
// aside and drives a raw socket, to control how fast it reads. The token test starts a server of
// its own, because the token is given through the environment at start.
std::optional<qvz::test::ServerProcess> start(const TempDir& home, std::vector<std::string> extra_env = {}) {
    return qvz::test::start_home_server(home.path(), std::move(extra_env));
}

qvz::test::HttpResponse get(uint16_t port, const std::string& path) {
    return qvz::test::http_request(port, "GET", path);
}

}  // namespace

class DashboardServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir;
        auto s = start(*home_);
        ASSERT_TRUE(s) << "server did not start";
        // The optional is local to this function, so the process object moves to the heap, where
        // it lives until TearDownTestSuite. A failed start returns at the assertion above and
        // leaves server_ null.
        server_ = new qvz::test::ServerProcess(std::move(*s));
    }
    static void TearDownTestSuite() {
        // The process object goes before the directory its server was started in. After a failed
        // start server_ is null, and deleting null does nothing.
        delete server_;
        delete home_;
        server_ = nullptr;
        home_ = nullptr;
    }
    static uint16_t port() { return server_->port; }
    static inline TempDir* home_ = nullptr;
    static inline qvz::test::ServerProcess* server_ = nullptr;
};

TEST_F(DashboardServer, RootRedirectsToThePage) {
    auto r = get(port(), "/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location").value_or(""), "/dashboard");
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.header("Content-Type"));
}

TEST_F(DashboardServer, PageAtBothPathsIsTheSameWithServerPortAndFramingPolicy) {
    auto a = get(port(), "/dashboard");
    auto b = get(port(), "/dashboard/");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    // The body checks below look only at a; this equality carries them over to b.
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_FALSE(a.header("Cache-Control"));
    EXPECT_NE(a.body.find(R"(<meta name="qvz-sidecar-port" content="3111">)"), std::string::npos);
    // Browsers ignore frame-ancestors in a policy given by a meta tag, so it is checked on the
    // response header. The policy written in the page itself is cut out and searched below.
    EXPECT_EQ(a.header("Content-Security-Policy").value_or(""), "frame-ancestors 'self' qvz://dashboard.localhost");
    // The page loads nothing from elsewhere and its policy names no outside origin.
    auto csp_at = a.body.find("Content-Security-Policy\" content=\"");
    ASSERT_NE(csp_at, std::string::npos);
    std::string csp = a.body.substr(csp_at, a.body.find('>', csp_at) - csp_at);
    EXPECT_EQ(csp.find("https:"), std::string::npos) << csp;
    for (const char* ref : {"src=\"http", "href=\"http", "src=\"//", "href=\"//", "@import"})
        EXPECT_EQ(a.body.find(ref), std::string::npos) << ref;
}

TEST_F(DashboardServer, ContentTypesAndCacheHeads) {
    struct Case {
        const char* path;
        const char* type;
        const char* cache;  // nullptr: no Cache-Control
    };
    // Only the two favicons carry a cache lifetime, 86400 seconds or one day. For the other rows
    // the loop demands that the header be absent.
    const Case cases[] = {
        {"/app.js", "application/javascript; charset=utf-8", nullptr},
        {"/app.css", "text/css; charset=utf-8", nullptr},
        {"/components.css", "text/css; charset=utf-8", nullptr},
        {"/colors_and_type.css", "text/css; charset=utf-8", nullptr},
        {"/assets/icons/icon-check.svg", "image/svg+xml; charset=utf-8", nullptr},
        {"/assets/logo/logo-primary.svg", "image/svg+xml; charset=utf-8", nullptr},
        {"/favicon.svg", "image/svg+xml; charset=utf-8", "public, max-age=86400"},
        {"/favicon.ico", "image/x-icon", "public, max-age=86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(port(), c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type").value_or(""), c.type);
        if (c.cache)
            EXPECT_EQ(r.header("Cache-Control").value_or(""), c.cache);
        else
            EXPECT_FALSE(r.header("Cache-Control"));
        EXPECT_FALSE(r.body.empty());
    }
    // A real ICO container: reserved 0, type 1, six images.
    auto ico = get(port(), "/favicon.ico").body;
    ASSERT_GE(ico.size(), 6u);
    // The explicit length is needed: built from the literal alone, the string would end at its
    // first zero byte and be empty. The header is three little-endian 16-bit fields, so the byte
    // pairs 0 0, 1 0 and 6 0 read as 0, 1 and 6.
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\6\0", 6));
}

// Icons and logos are looked up apart: logo-primary.svg is refused under /assets/icons/ although
// the test above gets it under /assets/logo/. Names are case-sensitive and need their extension,
// and the body repeats the name after percent-decoding, so %3E comes back as a plain angle
// bracket.
TEST_F(DashboardServer, NotFoundTablesAreSeparateExactAndPlainText) {
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/assets/icons/ICON-CHECK.SVG", "<!-- Icon not found: ICON-CHECK.SVG -->"},
        {"/assets/icons/icon-check", "<!-- Icon not found: icon-check -->"},
        {"/assets/icons/logo-primary.svg", "<!-- Icon not found: logo-primary.svg -->"},
        {"/assets/logo/icon-check.svg", "<!-- Logo not found: icon-check.svg -->"},
        // Markup in the name comes back as plain text that no browser sniffs.
        {"/assets/icons/%3Cscript%3Ex%3C%2Fscript%3E.svg", "<!-- Icon not found: <script>x</script>.svg -->"},
        {"/assets/logo/a--%3Eb", "<!-- Logo not found: a-->b -->"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(port(), c.path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    }
}

TEST_F(DashboardServer, EveryIconAndLogoIsServedAsEmbedded) {
    int icons = 0, logos = 0;
    // Walks the embedded table instead of a list of names, so a newly added icon is fetched
    // without a change to the loop.
    for (const auto& a : assets::all()) {
        std::string path(a.path);
        bool icon = path.starts_with("/assets/icons/"), logo = path.starts_with("/assets/logo/");
        if (!icon && !logo) continue;
        icons += icon;
        logos += logo;
        SCOPED_TRACE(path);
        auto r = get(port(), path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string(a.bytes));
        EXPECT_NE(r.body.find("<svg"), std::string::npos);
    }
    // The loop cannot notice a missing asset, since it would just run fewer times and still pass.
    // The fixed totals catch that, and must be raised when an icon or logo is added.
    EXPECT_EQ(icons, 55);
    EXPECT_EQ(logos, 2);
    EXPECT_EQ(get(port(), "/assets/icons/icon-import.svg").body, get(port(), "/assets/icons/icon-download.svg").body);
}

TEST_F(DashboardServer, ServedScriptParsesAndNamesTheSharedShellConstants) {
    auto r = get(port(), "/app.js");
    ASSERT_EQ(r.status, 200);
    // The names come from the C++ constants, so changing one without the script fails here. Each
    // must appear in the script as a single-quoted literal.
    for (std::string_view name : {assets::kBridgeInternalGlobal, assets::kBridgePublicGlobal, assets::kEmbeddedMarker,
                                  assets::kWebviewHost}) {
        EXPECT_NE(r.body.find("'" + std::string(name) + "'"), std::string::npos) << name;
    }
    EXPECT_NE(r.body.find("var SHELL_SCHEME = '" + std::string(assets::kWebviewScheme) + "'"), std::string::npos);
    fs::path file = home_->path() / "served-app.js";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(file, std::ios::binary) << r.body;
    std::string cmd = "node --check '" + file.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A client with a small receive window takes the script in many pieces: the
// server writes what the socket takes at once and the rest as the client
// reads, and the keep-alive connection then answers the request queued
// behind it, whole as well.
TEST_F(DashboardServer, LargeAnswerToASlowReaderArrivesWholeAndTheConnectionGoesOn) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Set before connect, so that the small buffer already applies when the handshake settles the
    // receive window.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string one = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Both requests, 82 bytes together, go out in one send before anything is read, so the second
    // is queued while the first answer is still being taken.
    const std::string two = one + one;
    ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));

    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Makes one attempt to add bytes to the buffer. False means the deadline has passed, poll
    // failed or the peer closed. True does not promise new data: after a quiet second the
    // non-blocking recv returns -1, and the caller simply asks again.
    auto fill = [&]() -> bool {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) return false;
        char buf[1024];  // small reads keep the window small
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) in.append(buf, static_cast<size_t>(n));
        return true;
    };
    // Takes one whole answer off the front of the buffer: reads to the blank line, gets the length
    // from the head, then reads until that many body bytes are there. Another status, a missing
    // Content-Length or a failed fill gives nullopt.
    auto answer = [&]() -> std::optional<std::string> {
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        const std::string head = in.substr(0, head_end);
        const size_t at = head.find("Content-Length: ");
        if (!head.starts_with("HTTP/1.1 200") || at == std::string::npos) return std::nullopt;
        // 16 is the length of the searched header name with its colon and space; stoul stops at
        // the line end.
        const size_t length = std::stoul(head.substr(at + 16));
        while (in.size() < head_end + 4 + length)
            if (!fill()) return std::nullopt;
        std::string body = in.substr(head_end + 4, length);
        // Bytes beyond this answer belong to the next one and must stay in the buffer. The 4 is
        // the blank line between head and body.
        in.erase(0, head_end + 4 + length);
        return body;
    };
    const assets::Asset* script = assets::find("/app.js");
    ASSERT_NE(script, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto body = answer();
        ASSERT_TRUE(body) << "answer " << i << " incomplete after " << in.size() << " bytes";
        EXPECT_EQ(body->size(), script->bytes.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole scripts.
        EXPECT_TRUE(*body == script->bytes);
    }
}

TEST(DashboardServerTokenMode, AssetsAnswerWithoutAuthorization) {
    TempDir home;
    auto server = start(home, {"QVZ_API_TOKEN=secret-token-123"});
    ASSERT_TRUE(server);
    for (const char* path : {"/", "/dashboard", "/app.js", "/app.css", "/components.css", "/colors_and_type.css",
                             "/assets/icons/icon-check.svg", "/assets/logo/logo-horizontal.svg", "/favicon.svg",
                             "/favicon.ico"}) {
        SCOPED_TRACE(path);
        auto r = get(server->port, path);
        // The root path answers with its redirect, so 302 passes as well as 200.
        EXPECT_TRUE(r.status == 200 || r.status == 302) << r.status;
    }
    // The API beside them still wants the token.
    EXPECT_EQ(get(server->port, "/v1/memories/stats").status, 401);
}

}  // namespace dashboard_assets_e2e_test
