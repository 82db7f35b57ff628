/*
 * Drives a real server process from the outside. The TestServer constructor prepares environment
 * and arguments, spawns the program with pipes on its standard input and output, reads the port
 * from its first output line and then asks for /health through http_request. http_request only
 * composes text and passes it to raw_exchange, which keeps receiving until parse_response accepts
 * the bytes so far. The last two functions wrap and unwrap the JSON of a tool call. A server that
 * fails to start raises an exception, while an exchange without a complete answer comes back as
 * status 0.
 */
#pragma once
// End-to-end helpers: `TestServer` starts a server program on a free
// loopback port with a private HOME and configuration folder and waits for
// GET /health; `http_request` and `raw_exchange` talk HTTP/1.1 to it over
// plain sockets (one connection per call unless told otherwise), so that
// malformed requests can be sent as well as good ones.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "test_support.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace qvz::test {

struct HttpResponse {
    int status = 0;  // 0: no parsable answer (connection closed)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Ignores case, as HTTP header names require, and returns the first match when a name occurs
    // more than once.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool eq = true;
            for (size_t i = 0; i < k.size() && eq; ++i) eq = std::tolower(k[i]) == std::tolower(name[i]);
            if (eq) return v;
        }
        return std::nullopt;
    }
};

// Connects to 127.0.0.1:port; -1 on failure.
inline int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller now owns the descriptor and must close it.
    return fd;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return; otherwise SIGPIPE could end the whole test program.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Parses one response from the front of `raw` (Content-Length bodies, or a
// body up to the end); `consumed` gets its length. nullopt: incomplete.
inline std::optional<HttpResponse> parse_response(const std::string& raw, bool at_eof, bool head_request,
                                                  size_t* consumed = nullptr) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpResponse r;
    std::string head = raw.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the code at index 9. A shorter line is reported
    // like an incomplete answer.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The head was cut before the blank line, so its last header has no line ending of its
        // own. Setting pos two past the end then stops the loop.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
    }
    size_t body_start = end + 4;
    auto cl = r.header("Content-Length");
    // An answer to HEAD may state the Content-Length of a body that is not sent, so this test must
    // come before the length is used; otherwise the reader would wait for bytes that do not come.
    if (head_request || r.status == 100) {
        if (consumed) *consumed = body_start;
        return r;
    }
    if (cl) {
        size_t len = std::stoul(*cl);
        // With a body starting at 40 and a length of 10, 45 received bytes are too few and the
        // caller must read on. Bytes beyond 50 are left out of the body, and consumed tells where
        // they begin.
        if (raw.size() < body_start + len) return std::nullopt;
        r.body = raw.substr(body_start, len);
        if (consumed) *consumed = body_start + len;
        return r;
    }
    // Without a length only the close marks the end of the body, so what has arrived so far may be
    // just a part.
    if (!at_eof) return std::nullopt;
    r.body = raw.substr(body_start);
    if (consumed) *consumed = raw.size();
    return r;
}

// Sends `request` bytes as they are and reads one answer (or until the
// server closes, or `timeout`).
inline HttpResponse raw_exchange(uint16_t port, std::string_view request, bool head_request = false,
                                 std::chrono::milliseconds timeout = kPatience) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    // A failed send does not end the exchange: a server may refuse a request and answer before
    // taking all of it, and that answer can still be read.
    send_all(fd, request);
    std::string raw;
    // Fixed once for the whole exchange, so a server that sends a few bytes at a time cannot
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool eof = false;
    for (;;) {
        // Runs before each wait and once more after the close, when a body without Content-Length
        // becomes complete.
        if (auto r = parse_response(raw, eof, head_request)) {
            ::close(fd);
            return *r;
        }
        if (eof) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            // A receive error counts as a close too, so the bytes already held get a last chance
            // to parse.
            eof = true;
            continue;
        }
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One well-formed request on its own connection; Host is 127.0.0.1:<port>
// unless given.
inline HttpResponse http_request(uint16_t port, std::string_view method, std::string_view target,
                                 const Headers& headers = {}, std::string_view body = {},
                                 std::optional<std::string> content_type = std::nullopt) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    // The comparison is exact: a caller's "Host" replaces the default line, while "host" is sent
    // in addition to it.
    for (const auto& [k, v] : headers) has_host = has_host || k == "Host";
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (content_type) req += "Content-Type: " + *content_type + "\r\n";
    // An empty POST still states a length of 0, so the server knows that no body follows. Other
    // methods omit the header when the body is empty.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asks the server to close after answering, which also ends a body that has no stated length.
    req += "Connection: close\r\n\r\n";
    req += body;
    return raw_exchange(port, req, method == "HEAD");
}

// A server program started for one test (or suite), stopped on destruction.
class TestServer {
public:
    // `program`: the binary; `extra_env`: variables set (value) or removed
    // (nullopt) for the child; `args`: after --port 0 --data-dir <tmp>.
    explicit TestServer(std::string program,
                        std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {},
                        std::vector<std::string> args = {}) {
        data_dir_ = home_.path() / "data";
        // Point the child at the temporary home and drop inherited settings that could change its
        // behaviour. The caller's entries are appended after these and so override them.
        std::vector<std::pair<std::string, std::optional<std::string>>> env_over = {
            {"HOME", home_.path().string()},
            {"USERPROFILE", std::nullopt},
            {"APPDATA", std::nullopt},
            {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
            {"XDG_DATA_HOME", (home_.path() / ".local/share").string()},
            {"QVZ_API_TOKEN", std::nullopt},
        };
        for (auto& e : extra_env) env_over.push_back(std::move(e));
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            bool overridden = false;
            for (const auto& [k, v] : env_over) overridden = overridden || k == key;
            if (!overridden) env_store.push_back(kv);
        }
        // Matching the name together with "=" keeps longer names apart: replacing HOME must not
        // remove HOME_DIR=x.
        for (const auto& [k, v] : env_over) {
            // The last override of a name wins.
            std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(k + "="); });
            if (v) env_store.push_back(k + "=" + *v);
        }
        // Port 0 lets the system choose a free port, so servers running at the same time do not
        // collide; the real number is read back below.
        std::vector<std::string> argv_store = {program, "--port", "0", "--data-dir", data_dir_.string()};
        for (auto& a : args) argv_store.push_back(std::move(a));

        // Index 0 is the read end and 1 the write end: the child reads in_pipe[0] and writes
        // out_pipe[1], and the parent keeps the other two.
        int in_pipe[2], out_pipe[2];
        if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        // The server's own log lines go to a file beside its data.
        std::string log = (home_.path() / "server.log").string();
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Without this the child would hold the write end of its own standard input and would not
        // see end of file when the parent closes its copy.
        posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
        posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
        // These arrays point into the strings of argv_store and env_store, so neither store may
        // change or go away before the spawn. Both arrays end with a null pointer.
        std::vector<char*> argv, envp;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        stdout_fd_ = out_pipe[0];
        if (rc != 0) throw std::runtime_error("spawn failed");
        std::string line = read_line(kPatience);
        if (line.rfind("listening ", 0) != 0) throw std::runtime_error("server did not start: " + line);
        // The prefix is 10 characters long, so "listening 40123" gives port 40123.
        port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
        // A refused connection yields status 0, which simply counts as not ready yet.
        if (!eventually([&] { return http_request(port_, "GET", "/health").status == 200; }))
            throw std::runtime_error("no /health answer");
    }
    ~TestServer() {
        // A pid of 0 means the child was already reaped, perhaps by alive(). The check matters
        // because kill with pid 0 would signal the test program's own process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // SIGTERM gives the server time to finish by itself, and SIGKILL follows only if it
            // has not been reaped by then.
            if (eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) pid_ = 0;
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        ::close(stdin_fd_);
        ::close(stdout_fd_);
    }
    // A copy would close the same descriptors and stop the same process a second time.
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& home() const { return home_.path(); }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // Whether the process still runs.
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        // waitpid returns 0 while the child runs. Once it has ended this call reaps it, so the pid
        // is cleared and later calls, as well as the destructor, leave that number alone.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        return true;
    }

    void send_command(const std::string& line) { send_all_fd(stdin_fd_, line + "\n"); }
    // The next line of the program's standard output ("" on time-out).
    std::string read_line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Looks in the buffer first, since one read can bring several lines: after "a\nb" the
            // call returns "a" and keeps "b" for the next one.
            size_t nl = out_buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = out_buf_.substr(0, nl);
                out_buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
            // End of file or an error also gives "", and an unfinished line stays in the buffer.
            if (n <= 0) return {};
            out_buf_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    static void send_all_fd(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Members are destroyed after the destructor's body has run, so this folder object outlives
    // the server process.
    TempDir home_;
    std::filesystem::path data_dir_;
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    uint16_t port_ = 0;
    std::string out_buf_;
};

// The body of an MCP `tools/call` request.
inline std::string tool_call_body(uint64_t id, std::string_view name, json::Value args) {
    json::Value params = json::Value::object();
    // The tool's own arguments sit one level down, beside its name, and not directly in params.
    params.set("name", std::string(name));
    params.set("arguments", std::move(args));
    json::Value req = json::Value::object();
    req.set("jsonrpc", "2.0");
    req.set("id", id);
    req.set("method", "tools/call");
    req.set("params", std::move(params));
    return json::to_string(req);
}

// The text of a successful tools/call answer; nullopt for anything else.
inline std::optional<std::string> tool_text(const HttpResponse& r) {
    // Status 200 alone is not enough: a JSON-RPC error can arrive with it and then has no result
    // member. Each level is checked before the next is read, and only the first content item is
    // used.
    if (r.status != 200) return std::nullopt;
    auto doc = json::parse(r.body);
    if (!doc) return std::nullopt;
    const json::Value* result = doc->find("result");
    if (result == nullptr) return std::nullopt;
    const json::Value* content = result->find("content");
    if (content == nullptr || content->get_array().empty()) return std::nullopt;
    const json::Value* text = content->get_array()[0].find("text");
    if (text == nullptr) return std::nullopt;
    return text->get_string();
}

}  // namespace qvz::test
