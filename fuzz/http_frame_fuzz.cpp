// The HTTP request frame of the real connection code: each input is sent as
// the bytes of one connection to a server on a loopback port (the write side
// is closed after it), whose router has one route of each input kind; the
// answer is read until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fuzz_input.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

namespace http = qvz::http;
namespace asio = boost::asio;

boost::asio::awaitable<http::Response> answer(const http::Request&, http::RouteInput& in) {
    co_return http::text_response(http::Status::ok, in.raw_body.empty() ? "ok" : in.raw_body.substr(0, 16));
}

struct LoopbackServer {
    asio::io_context ioc;
    std::unique_ptr<http::HttpServer> server;
    std::thread runner;
    uint16_t port = 0;

    LoopbackServer() {
        ::setenv("QVZ_HTTP_HEAD_TIMEOUT_SECS", "2", 1);
        ::setenv("QVZ_HTTP_BODY_TIMEOUT_SECS", "2", 1);
        http::RouterSettings settings;
        settings.origin_allowed = qvz::server::is_allowed_origin;
        settings.guard = qvz::server::security_guard;
        settings.token_gate = qvz::server::require_api_token;
        auto router = std::make_shared<http::Router>(std::move(settings));
        const std::pair<http::Verb, http::InputKind> kinds[] = {
            {http::Verb::get, http::InputKind::None},       {http::Verb::post, http::InputKind::JsonValue},
            {http::Verb::put, http::InputKind::RawBody},    {http::Verb::delete_, http::InputKind::Query},
            {http::Verb::patch, http::InputKind::JsonRecord},
        };
        for (const auto& [verb, kind] : kinds) {
            http::RouteSpec route;
            route.method = verb;
            route.path = "/r/{name}";
            route.input = kind;
            route.record = "struct FuzzRequest";
            route.name = "fuzz";
            router->add(std::move(route), answer);
        }
        server = std::make_unique<http::HttpServer>(ioc, router);
        auto bound = server->listen("127.0.0.1", 0);
        if (!bound) std::abort();
        port = *bound;
        server->start();
        runner = std::thread([this] { ioc.run(); });
    }
};

}  // namespace

extern "C" int QVZ_FUZZ_ENTRY(http_frame)(const uint8_t* data, size_t size) {
    static LoopbackServer* server = new LoopbackServer();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    std::string_view bytes = qvz::fuzz::as_text(data, size);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The server must close every connection on its own once the input
        // has ended: a hang here is a finding. The wait is generous, as the
        // fuzzers run at the lowest priority on a busy machine and the
        // server's thread may get no CPU for seconds. libFuzzer's time-out
        // alarm interrupts the wait now and then: that is no finding.
        const int ready = ::poll(&p, 1, 60'000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) __builtin_trap();
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
    }
    ::close(fd);
    return 0;
}
