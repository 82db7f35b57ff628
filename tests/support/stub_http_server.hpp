/*
 * Accepts connections on one thread and hands each to a worker thread of its own, which reads one
 * request, records it, calls the test's handler and writes the reply. Workers share the record of
 * requests, guarded by a mutex, and a stop flag that the destructor raises. Construction binds,
 * listens and starts accepting; destruction joins the acceptor first and the workers after it.
 */
#pragma once
// A tiny HTTP/1.1 server on a free loopback port for tests of outbound
// clients: it records every request and answers with what the test's handler
// returns (optionally after a delay, to provoke time-outs). One connection per
// request ("Connection: close"). Never reachable from outside the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvz::test {

class StubHttpServer {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
        bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    };
    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::string body;
        std::vector<std::string> headers;  // extra "Name: value" lines
        std::chrono::milliseconds delay{0};
    };
    using Handler = std::function<Reply(const Seen&)>;

    // The handler runs on worker threads, at the same time for overlapping connections, so state
    // it shares needs its own locking.
    explicit StubHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose; `getsockname` below reads the choice back.
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        // Started last, when the socket already listens and every member is initialised, since the
        // new thread uses them at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~StubHttpServer() {
        stop_ = true;
        // Only the acceptor adds to `workers_`, so once it is joined the vector can be walked
        // without a lock.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can inspect it while workers go on
    // recording.
    std::vector<Seen> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop notice `stop_` even when no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string data;
        char buf[4096];
        size_t head_end = std::string::npos;
        size_t content_length = 0;
        Seen seen;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            // The two seconds bound each wait for more bytes, not the whole request.
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) content_length = parse_head(data.substr(0, head_end), seen);
            }
            // The 4 is the blank line's "\r\n\r\n": with the head ending at 50 and a
            // Content-Length of 10, reading stops at 64 bytes.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
        }
        // A connection that ends before its head is complete gets no reply and is not recorded.
        if (head_end == std::string::npos) {
            ::close(c);
            return;
        }
        // A body cut short is kept as far as it came; bytes past Content-Length are dropped.
        seen.body = data.substr(head_end + 4, content_length);
        {
            // Recorded before the handler runs, so a client holding its reply finds the request in
            // `requests()`. The lock ends with this block, so the handler may call `requests()`
            // itself.
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
        }
        Reply reply = handler_(seen);
        auto until = std::chrono::steady_clock::now() + reply.delay;
        // Sleeps in short slices so that destruction cuts a long delay short; the reply is then
        // sent at once.
        while (std::chrono::steady_clock::now() < until && !stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& h : reply.headers) out += h + "\r\n";
        out += "\r\n" + reply.body;
        size_t off = 0;
        while (off < out.size()) {
            // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has already hung up into an error instead of a SIGPIPE that would end the test
            // process.
            ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(c);
    }

    // Fills `seen` from the request head; returns Content-Length.
    static size_t parse_head(const std::string& head, Seen& seen) {
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        size_t s1 = first.find(' '), s2 = first.rfind(' ');
        seen.method = first.substr(0, s1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4:
        // "/a".
        seen.target = first.substr(s1 + 1, s2 - s1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        size_t length = 0;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A repeated header keeps its last value.
                seen.headers[name] = value;
                if (name == "content-length") length = std::stoul(value);
            }
            pos = e + 2;
        }
        return length;
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

}  // namespace qvz::test
