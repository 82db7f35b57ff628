/*
 * Supplies hub clients and a reachability test through two replaceable functions, kept in globals
 * under one mutex. The setters store a function; make_client and run_probe copy it under the lock
 * and call the copy after releasing it, so a slow call holds up nobody and may itself use the
 * setters. With no factory set, make_client returns an error; with no probe set, run_probe falls
 * back to a plain TCP connection.
 */
#include "engine/model_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace qvz::model_hub {

namespace {

std::mutex g_mutex;
ClientFactory g_factory;
Probe g_probe;

// A well-known anycast address answering on 443; the endpoint itself is not
// used, so a slow DNS cannot stretch the probe.
constexpr const char* kProbeAddress = "1.1.1.1";

}  // namespace

void set_client_factory(ClientFactory factory) {
    std::lock_guard lock(g_mutex);
    g_factory = std::move(factory);
}

ModelResult<std::unique_ptr<HubClient>> make_client(std::string_view endpoint) {
    ClientFactory factory;
    {
        std::lock_guard lock(g_mutex);
        factory = g_factory;
    }
    if (!factory) return std::unexpected(std::string("本程序未启用模型下载客户端"));
    return factory(endpoint);
}

bool probe_hub(std::chrono::milliseconds timeout) {
    // Non-blocking, so that the wait is bounded by poll and not by the system's own connection
    // timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    ::inet_pton(AF_INET, kProbeAddress, &addr.sin_addr);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Gives 0 when the time runs out and -1 on an error; both leave ok false.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // A socket also becomes writable when its connection failed, so the outcome has to be
            // read from SO_ERROR, where 0 means connected.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

void set_probe(Probe probe) {
    std::lock_guard lock(g_mutex);
    g_probe = std::move(probe);
}

bool run_probe(std::chrono::milliseconds timeout) {
    Probe probe;
    {
        std::lock_guard lock(g_mutex);
        probe = g_probe;
    }
    return probe ? probe(timeout) : probe_hub(timeout);
}

}  // namespace qvz::model_hub
