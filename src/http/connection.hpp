#pragma once
// Connection acceptance: the accept loop that turns a listening socket into
// served HTTP/1.1 connections, one coroutine per connection on its own
// strand. Each connection reads a request head (the whole head within 30 s,
// `QVZ_HTTP_HEAD_TIMEOUT_SECS`, also while idle between keep-alive
// requests), reads the body up to the router's limit (the whole body within
// 30 s, `QVZ_HTTP_BODY_TIMEOUT_SECS`), hands the request to the router and
// writes the answer, and loops while keep-alive holds. While the router
// works on a request the socket is watched: a client that closes the
// connection (or resets it) gives the request up as a time-out does (its
// blocking task's stop flag goes up) and nothing is written back. A client
// that only half-closes its side after sending counts as gone too.
//
// Open connections are capped below the process's descriptor limit (an
// eighth of it, at least 128, stays free; `QVZ_HTTP_MAX_CONNECTIONS` lowers
// the cap): a connection beyond it is answered 503 "Service Unavailable" and
// closed, so that a flood of stalled clients never starves the accept loop.
//
// Refusals of the connection itself (plain text, then close): a malformed
// request 400 "Bad Request", a request head over 16 KiB 431 "Request Header
// Fields Too Large". A body over the limit is not read at all; the request
// still goes through the router, whose extraction answers 413, and the
// connection closes afterwards. A head that is not complete in time, or a
// client that goes away, ends the connection silently; so does a body that
// is not complete in time. HTTP/2 and TLS are not offered.
//
// Accept failures never end the loop: refused/reset/aborted connections are
// skipped at once, anything else (out of descriptors) waits a second.
// Accepted sockets get TCP_NODELAY and keep-alive with a 60 s idle time; a
// failure to set them is printed ("[sidecar] 设置 TCP_NODELAY 失败: {}",
// "[sidecar] 设置 TCP keepalive 失败: {}") and the connection is served anyway.
//
// Stopping (`stop`): the listener closes, so new connections are refused;
// idle connections close at once; a connection in the middle of a request
// finishes it, sends the answer and closes. `stop` does not wait for them.
//
// Threading: `listen`, `start` and `stop` may be called from any thread; the
// io_context may run on any number of threads. The server must outlive the
// io_context's run (its coroutines refer to it): destroy it only after the
// context has stopped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/router.hpp"

namespace qvz::http {

inline constexpr size_t kHeaderLimit = 16 * 1024;

class HttpServer {
public:
    HttpServer(boost::asio::io_context& ioc, std::shared_ptr<const Router> router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (port 0: a free port chosen by the
    // system); returns the bound port. Error code "bind".
    Result<uint16_t> listen(std::string_view host, uint16_t port);
    // Takes over a listening acceptor bound elsewhere (the start-up binds
    // with its own port fallback).
    void adopt(boost::asio::ip::tcp::acceptor acceptor);
    // Serves each new connection on one of `lanes`, in turn, instead of on
    // the acceptor's io_context. Each lane is meant to be run by one thread:
    // every step of a request (the router's timer, the hand-back from the
    // blocking pool) then resumes on the thread that is already awake for
    // that connection, instead of waking one of many idle threads of a
    // shared context. Call before `start`; the lanes must outlive the server.
    void serve_sessions_on(std::vector<boost::asio::io_context*> lanes);
    // Starts the accept loop on the io_context.
    void start();
    // Graceful stop as described above; idempotent.
    void stop();

    size_t open_connections() const;

    struct Session;

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve_connection(std::shared_ptr<Session> session);
    boost::asio::awaitable<void> refuse_connection(boost::asio::ip::tcp::socket socket);

    // Counts one open connection for as long as its coroutine lives.
    struct OpenSlot {
        std::atomic<size_t>& open;
        ~OpenSlot() { open.fetch_sub(1); }
    };

    boost::asio::io_context& session_context();

    boost::asio::io_context& ioc_;
    std::vector<boost::asio::io_context*> lanes_;
    size_t next_lane_ = 0;  // touched by the accept loop only
    std::shared_ptr<const Router> router_;
    const std::chrono::seconds head_timeout_;
    const std::chrono::seconds body_timeout_;
    const size_t max_connections_;
    std::atomic<size_t> open_{0};  // served and refused connections not yet closed
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex sessions_m_;
    std::list<std::weak_ptr<Session>> sessions_;
};

}  // namespace qvz::http
