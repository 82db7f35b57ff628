#include "http/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "base/env.hpp"

namespace qvz::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct HttpServer::Session {
    explicit Session(tcp::socket s) : stream(std::move(s)), head_watch(stream.get_executor()) {}
    beast::tcp_stream stream;
    // Touched on the strand only, as is everything below.
    bool idle = true;  // waiting for a request head
    // When the head being waited for must have arrived. The timer is not
    // moved with it at every request: a pending wait stays at its older
    // expiry and, when it fires early, waits again until this point.
    asio::steady_timer head_watch;
    asio::steady_timer::time_point head_deadline = asio::steady_timer::time_point::max();
    bool head_watched = false;  // a wait on `head_watch` is pending
    bool closed = false;
};

namespace {

constexpr auto kWriteTimeout = 120s;
constexpr auto kRefusalWriteTimeout = 5s;
// Connections past the cap still get their 503 up to this many more; beyond
// that they are closed at once.
constexpr size_t kRefusalSlack = 32;

std::chrono::seconds timeout_setting(const char* name, uint64_t def) {
    return std::chrono::seconds(env::u64_setting(name, def, 1, 24 * 3600));
}

// Open connections are kept well below the process's descriptor limit: the
// store's files, the journals and the blocking tasks need descriptors too,
// and an exhausted table would stop the accept loop for everyone.
size_t connection_cap() {
    uint64_t cap = 1024;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        const uint64_t soft = lim.rlim_cur;
        const uint64_t reserve = std::max<uint64_t>(128, soft / 8);
        cap = soft > reserve + kRefusalSlack + 16 ? soft - reserve - kRefusalSlack : 16;
    }
    return static_cast<size_t>(env::u64_setting("QVZ_HTTP_MAX_CONNECTIONS", cap, 1, cap));
}

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void tune_socket(tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    if (ec) print_line(fmt::format("[sidecar] 设置 TCP_NODELAY 失败: {}\n", ec.message()));
    ec.clear();
    s.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) {
        int idle = 60;
        if (::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
            ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (ec) print_line(fmt::format("[sidecar] 设置 TCP keepalive 失败: {}\n", ec.message()));
}

Response connection_refusal(Status status, std::string_view text) {
    Response res = text_response(status, text);
    res.keep_alive(false);
    return res;
}

// Reads and drops what the client still sends after a refusal, for a short
// while, so that closing does not reset the connection before the client has
// read the answer.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> scratch;
    size_t total = 0;
    stream.expires_after(2s);
    while (total < 8 * kBodyLimit) {
        size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    stream.socket().close(ec);
}

// Runs the router for one request while watching its socket: a client that
// closes the connection (or resets it) before the answer gives the request
// up, as a time-out does, so that its work stops and frees its thread.
// Bytes the client sends meanwhile (a pipelined request, an unread body)
// stay in the socket for the next read; watching ends there, since a
// readable socket can no longer show the close. Nullopt: the client went
// away and nothing is to be written.
asio::awaitable<std::optional<Response>> answer_watching_client(const Router& router, tcp::socket& socket,
                                                                const std::shared_ptr<const Request>& req) {
    struct Outcome {
        bool done = false;
        std::optional<Response> res;
        std::exception_ptr failure;
    };
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Outcome>();
    auto ended = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto give_up = std::make_shared<asio::cancellation_signal>();
    // The completion runs on this strand, as the watch does; it wakes
    // whichever wait the watch is in.
    auto finished = [out, ended, give_up, &socket](std::exception_ptr e, Response res) {
        out->done = true;
        if (e)
            out->failure = e;
        else
            out->res = std::move(res);
        ended->cancel();
        boost::system::error_code ignored;
        socket.cancel(ignored);
    };
    asio::co_spawn(ex, router.handle(req), asio::bind_cancellation_slot(give_up->slot(), std::move(finished)));
    bool watching = true;
    bool gone = false;
    while (!out->done) {
        boost::system::error_code ec;
        if (!watching) {
            co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (out->done) break;
        if (!ec) {
            char byte = 0;
            const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                watching = false;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            // 0 is the end of the stream; anything else a reset.
        } else if (ec == asio::error::operation_aborted) {
            watching = false;
            continue;
        }
        gone = true;
        watching = false;
        give_up->emit(asio::cancellation_type::terminal);
    }
    if (gone) co_return std::nullopt;
    if (out->failure) std::rethrow_exception(out->failure);
    co_return std::move(out->res);
}

// Keeps the wait for an idle connection's head deadline. Arming a timer per
// request rewrites the reactor's timer at each one (its earliest expiry
// moves); this wait is armed at most once per head time-out, and while it is
// pending the other timers of a request expire later than it, so that
// arming them leaves the reactor's timer alone as well. Strand only.
void watch_head(const std::shared_ptr<HttpServer::Session>& session) {
    if (session->head_watched || session->closed) return;
    session->head_watched = true;
    session->head_watch.expires_at(session->head_deadline);
    session->head_watch.async_wait([session](boost::system::error_code ec) {
        session->head_watched = false;
        if (ec || session->closed || !session->idle) return;
        if (asio::steady_timer::clock_type::now() < session->head_deadline) {
            watch_head(session);
            return;
        }
        // The head read ends, and with it the connection: a read under way
        // as aborted, one the parser starts after this as the end of the
        // stream (cancelling alone would leave that one without deadline).
        session->stream.socket().shutdown(tcp::socket::shutdown_receive, ec);
        session->stream.socket().cancel(ec);
    });
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, std::shared_ptr<const Router> router)
    : ioc_(ioc),
      router_(std::move(router)),
      head_timeout_(timeout_setting("QVZ_HTTP_HEAD_TIMEOUT_SECS", 30)),
      body_timeout_(timeout_setting("QVZ_HTTP_BODY_TIMEOUT_SECS", 30)),
      max_connections_(connection_cap()) {}

HttpServer::~HttpServer() = default;

Result<uint16_t> HttpServer::listen(std::string_view host, uint16_t port) {
    boost::system::error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
    if (ec) return fail("bind", ec.message());
    if (results.empty()) return fail("bind", "could not resolve to any addresses");
    std::string last = "could not resolve to any addresses";
    for (const auto& entry : results) {
        auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
        acc->open(entry.endpoint().protocol(), ec);
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(entry.endpoint(), ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last = ec.message();
            ec.clear();
            continue;
        }
        uint16_t bound = acc->local_endpoint().port();
        acceptor_ = std::move(acc);
        return bound;
    }
    return fail("bind", last);
}

void HttpServer::adopt(tcp::acceptor acceptor) {
    // Re-home the socket on a strand so that `stop` may close it safely.
    auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
    boost::system::error_code ec;
    auto proto = acceptor.local_endpoint(ec).protocol();
    acc->assign(proto, acceptor.release(), ec);
    acceptor_ = std::move(acc);
}

void HttpServer::serve_sessions_on(std::vector<asio::io_context*> lanes) { lanes_ = std::move(lanes); }

asio::io_context& HttpServer::session_context() {
    if (lanes_.empty()) return ioc_;
    asio::io_context& lane = *lanes_[next_lane_];
    next_lane_ = (next_lane_ + 1) % lanes_.size();
    return lane;
}

void HttpServer::start() {
    if (!acceptor_) return;
    asio::co_spawn(acceptor_->get_executor(), accept_loop(), asio::detached);
}

void HttpServer::stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_) {
        asio::post(acceptor_->get_executor(), [this] {
            boost::system::error_code ec;
            acceptor_->close(ec);
        });
    }
    std::lock_guard lk(sessions_m_);
    for (auto& weak : sessions_) {
        if (auto s = weak.lock()) {
            asio::post(s->stream.get_executor(), [s] {
                if (s->idle) s->stream.cancel();
            });
        }
    }
}

size_t HttpServer::open_connections() const {
    std::lock_guard lk(sessions_m_);
    size_t n = 0;
    for (auto& weak : sessions_)
        if (!weak.expired()) ++n;
    return n;
}

asio::awaitable<void> HttpServer::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        // Named, not a temporary inside the co_await expression: g++ 12
        // mishandles the lifetime of non-trivial temporaries there.
        auto strand = asio::make_strand(session_context());
        tcp::socket socket = co_await acceptor_->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_.load() || !acceptor_->is_open()) co_return;
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                ec == asio::error::connection_aborted)
                continue;
            asio::steady_timer backoff(acceptor_->get_executor(), 1s);
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        const size_t open = open_.load();
        if (open >= max_connections_ + kRefusalSlack) {
            socket.close(ec);
            continue;
        }
        open_.fetch_add(1);
        if (open >= max_connections_) {
            asio::co_spawn(strand, refuse_connection(std::move(socket)), asio::detached);
            continue;
        }
        tune_socket(socket);
        auto session = std::make_shared<Session>(std::move(socket));
        {
            std::lock_guard lk(sessions_m_);
            sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
            sessions_.push_back(session);
        }
        asio::co_spawn(session->stream.get_executor(), serve_connection(session), asio::detached);
    }
}

asio::awaitable<void> HttpServer::refuse_connection(tcp::socket socket) {
    OpenSlot slot{open_};
    beast::tcp_stream stream(std::move(socket));
    Response res = connection_refusal(Status::service_unavailable, "Service Unavailable");
    boost::system::error_code ec;
    stream.expires_after(kRefusalWriteTimeout);
    co_await beast::http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await drain_and_close(stream);
    stream.socket().close(ec);
}

asio::awaitable<void> HttpServer::serve_connection(std::shared_ptr<Session> session) {
    OpenSlot slot{open_};
    beast::tcp_stream& stream = session->stream;
    beast::flat_buffer buffer;
    // Answers are first written without waiting (see below); the
    // asynchronous operations are not affected by the mode.
    bool write_at_once = false;
    {
        boost::system::error_code ec;
        stream.socket().non_blocking(true, ec);
        write_at_once = !ec;
    }
    for (;;) {
        if (stopping_.load()) break;
        session->idle = true;
        boost::system::error_code ec;
        beast::http::request_parser<beast::http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The limit is applied after the head: a declared length over it is
        // answered by the router (413 after routing and the token check),
        // not refused while the head is still being read.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // The head's deadline is kept by `watch_head`, not by the stream.
        stream.expires_never();
        session->head_deadline = asio::steady_timer::clock_type::now() + head_timeout_;
        watch_head(session);
        co_await beast::http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        session->idle = false;
        if (ec) {
            if (ec == beast::http::error::header_limit) {
                Response res = connection_refusal(Status::request_header_fields_too_large, "Request Header Fields Too Large");
                stream.expires_after(kWriteTimeout);
                co_await beast::http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
                co_await drain_and_close(stream);
            } else if (ec != beast::http::error::end_of_stream && ec != beast::error::timeout &&
                       ec != asio::error::operation_aborted && ec != asio::error::eof &&
                       ec != asio::error::connection_reset && ec != beast::http::error::partial_message) {
                Response res = connection_refusal(Status::bad_request, "Bad Request");
                stream.expires_after(kWriteTimeout);
                co_await beast::http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
                co_await drain_and_close(stream);
            }
            break;
        }

        auto req = std::make_shared<Request>();
        bool keep_alive = parser.get().keep_alive();
        bool drain = false;
        parser.body_limit(kBodyLimit);
        auto length = parser.content_length();
        if (length && *length > kBodyLimit) {
            // Refused without reading it; the router answers 413.
            req->body_too_large = true;
            keep_alive = false;
            drain = true;
        } else if (!parser.is_done()) {
            auto expect = parser.get()[beast::http::field::expect];
            if (beast::iequals(expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream.expires_after(kWriteTimeout);
                co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
            // One deadline for the whole body, however slowly it trickles in.
            stream.expires_after(body_timeout_);
            co_await beast::http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == beast::http::error::body_limit) {
                req->body_too_large = true;
                keep_alive = false;
                drain = true;
            } else if (ec == beast::error::timeout || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                       ec == beast::http::error::partial_message || ec == asio::error::connection_reset ||
                       ec == asio::error::operation_aborted) {
                break;
            } else if (ec) {
                req->body_error = ec.message();
                keep_alive = false;
                drain = true;
            }
        }
        req->msg = parser.release();
        if (req->body_too_large || req->body_error) req->msg.body().clear();

        stream.expires_never();
        std::optional<Response> answer = co_await answer_watching_client(*router_, stream.socket(), req);
        if (!answer) break;
        Response res = std::move(*answer);
        res.version(req->msg.version());
        res.keep_alive(keep_alive && !stopping_.load());
        keep_alive = res.keep_alive();

        if (req->method() == Verb::head) {
            stream.expires_after(kWriteTimeout);
            beast::http::response_serializer<beast::http::string_body> sr(res);
            co_await beast::http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            res.prepare_payload();
            // Most answers fit the socket's send buffer whole: written at
            // once, they need no write deadline (a timer armed and cancelled
            // per request) and no trip through the reactor. Only what the
            // socket does not take now waits, under the deadline.
            beast::http::response_serializer<beast::http::string_body> sr(res);
            if (write_at_once)
                beast::http::write(stream.socket(), sr, ec);
            else
                ec = asio::error::would_block;
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec.clear();
                stream.expires_after(kWriteTimeout);
                co_await beast::http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        if (ec) break;
        if (!keep_alive) {
            if (drain) {
                co_await drain_and_close(stream);
            } else {
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            }
            break;
        }
    }
    session->closed = true;
    session->head_watch.cancel();
    boost::system::error_code ec;
    stream.socket().close(ec);
}

}  // namespace qvz::http
