// In-process tests of the router and its middleware chain (limits, time-out,
// failures, patterns, HEAD), of the origin and host rules, and of tool
// detection over a fixture folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "http/connection.hpp"
#include "http/router.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/request_activity.hpp"
#include "http/server.hpp"
#include "test_support.hpp"

namespace http_router_test {

using namespace qvz;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The body lives in the lambda object and not in the coroutine's frame, so the stored handler must
// outlive every request it is answering.
http::Handler answer(std::string body) {
    return [body](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
        co_return http::text_response(http::Status::ok, body);
    };
}

// Each request on its own strand, as connections are.
std::future<http::Response> dispatch(asio::io_context& ioc, const http::Router& router, http::Request req) {
    // The lambda holds a share of the request, which keeps it alive until the coroutine ends. The
    // router is held by reference only, so the caller must keep it until the future is ready.
    auto shared = std::make_shared<const http::Request>(std::move(req));
    return asio::co_spawn(
        asio::make_strand(ioc),
        [&router, shared]() -> asio::awaitable<http::Response> { co_return co_await router.handle(shared); },
        asio::use_future);
}

http::Response run_one(const http::Router& router, http::Request req) {
    asio::io_context ioc;
    auto f = dispatch(ioc, router, std::move(req));
    // run() returns when no work is left, so the future is ready before get() is called. Without
    // that the wait would block for ever, as no other thread drives this context.
    ioc.run();
    return f.get();
}

// A router served on a loopback port by one I/O thread, stopped at the end.
struct Served {
    explicit Served(std::shared_ptr<http::Router> router) : server(ioc, std::move(router)) {
        // Port 0 lets the kernel choose a free port. A failed listen also leaves 0 here, so tests
        // check the port before they connect.
        port = server.listen("127.0.0.1", 0).value_or(0);
        // The server starts before the thread does, so that run() finds work waiting and does not
        // return at once.
        server.start();
        io = std::thread([this] { ioc.run(); });
    }
    ~Served() {
        // Stopping comes before the join: the thread leaves run() only when the server has no more
        // work for it.
        server.stop();
        io.join();
    }
    // Declared before the server, which is built on it, and therefore destroyed after it.
    asio::io_context ioc;
    http::HttpServer server;
    uint16_t port = 0;
    std::thread io;
};

}  // namespace

TEST(HttpRouter, PatternSegmentsAreDecodedAndMatchOneSegment) {
    http::Router router({});
    router.add({http::Verb::get, "/assets/icons/{filename}", http::InputKind::None, {}, false, "icons"},
               [](const http::Request&, http::RouteInput& in) -> asio::awaitable<http::Response> {
                   co_return http::text_response(http::Status::ok, in.params["filename"]);
               });
    EXPECT_EQ(run_one(router, http::make_request(http::Verb::get, "/assets/icons/a%20b.svg")).body(), "a b.svg");
    // A placeholder needs a segment with something in it, so the bare folder path is not found.
    // The next request has one segment too many.
    EXPECT_EQ(run_one(router, http::make_request(http::Verb::get, "/assets/icons/")).result(), http::Status::not_found);
    EXPECT_EQ(run_one(router, http::make_request(http::Verb::get, "/assets/icons/a/b")).result(), http::Status::not_found);
    // Registering the same method twice on a path is a build-time error.
    EXPECT_THROW(router.add({http::Verb::get, "/assets/icons/{filename}", http::InputKind::None, {}, false, "x"},
                            answer("x")),
                 std::logic_error);
}

TEST(HttpRouter, HeadKeepsTheLengthAndDropsTheBody) {
    http::Router router({});
    router.add({http::Verb::get, "/x", http::InputKind::None, {}, false, "x"}, answer("12345"));
    // Only GET is registered. HEAD runs the same handler, and the length is taken from its five
    // bytes before the body is dropped.
    auto res = run_one(router, http::make_request(http::Verb::head, "/x"));
    EXPECT_EQ(res.result(), http::Status::ok);
    EXPECT_EQ(res[boost::beast::http::field::content_length], "5");
    EXPECT_TRUE(res.body().empty());
}

TEST(HttpRouter, ThrowingHandlerAnswers500AndTheRouterGoesOn) {
    http::Router router({});
    router.add({http::Verb::get, "/boom", http::InputKind::None, {}, false, "boom"},
               [](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
                   // The co_return below is never reached, but it makes the lambda a coroutine.
                   // The exception is thus raised while the router awaits the handler, not by the
                   // plain call that creates it.
                   throw std::runtime_error("kaputt");
                   co_return http::empty_response(http::Status::ok);
               });
    router.add({http::Verb::get, "/ok", http::InputKind::None, {}, false, "ok"}, answer("fine"));
    auto res = run_one(router, http::make_request(http::Verb::get, "/boom"));
    EXPECT_EQ(res.result(), http::Status::internal_server_error);
    EXPECT_EQ(res.body(), R"({"error":"internal_error","message":"服务内部错误: kaputt"})");
    EXPECT_EQ(run_one(router, http::make_request(http::Verb::get, "/ok")).body(), "fine");
}

TEST(HttpRouter, TimeOutAnswers504WithoutCorsHeaders) {
    http::RouterSettings s;
    s.timeout = 50ms;
    // Every origin is allowed, so the headers missing from the 504 cannot be put down to a refused
    // origin.
    s.origin_allowed = [](std::string_view) { return true; };
    http::Router router(std::move(s));
    router.add({http::Verb::get, "/slow", http::InputKind::None, {}, false, "slow"},
               [](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
                   // The handler sleeps 300 ms against a limit of 50 ms, so the time-out comes
                   // first by a wide margin.
                   asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
                   co_await t.async_wait(asio::use_awaitable);
                   co_return http::text_response(http::Status::ok, "late");
               });
    auto req = http::make_request(http::Verb::get, "/slow");
    req.msg.set("Origin", "http://localhost:1");
    auto res = run_one(router, std::move(req));
    EXPECT_EQ(res.result(), http::Status::gateway_timeout);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res.find(boost::beast::http::field::vary), res.end());
    EXPECT_EQ(res.find(boost::beast::http::field::access_control_allow_origin), res.end());
}

// A route /busy whose handlers count themselves in `started` and answer
// "done" once `release` is cancelled.
void add_busy_route(http::Router& router, asio::steady_timer& release, std::atomic<int>& started) {
    // The handler captures the timer and the counter by reference, so both must outlive the
    // requests sent to this route.
    router.add({http::Verb::get, "/busy", http::InputKind::None, {}, false, "busy"},
               [&](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
                   ++started;
                   boost::system::error_code ec;
                   // Cancelling completes the wait with an error. Redirecting it into ec keeps it
                   // from being thrown, and the handler goes on to a normal answer. A cancel wakes
                   // only the handlers waiting at that moment, so one that arrives later needs
                   // another.
                   co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                   co_return http::text_response(http::Status::ok, "done");
               });
}

TEST(HttpRouter, ConcurrencyLimitQueuesPerEndpointOnly) {
    http::RouterSettings s;
    s.concurrency = 2;
    http::Router router(std::move(s));
    asio::io_context ioc;
    // Handlers of /busy wait until `release` is cancelled.
    asio::steady_timer release(ioc, asio::steady_timer::time_point::max());
    std::atomic<int> started{0};
    add_busy_route(router, release, started);
    router.add({http::Verb::get, "/other", http::InputKind::None, {}, false, "other"}, answer("other"));

    std::vector<std::future<http::Response>> busy;
    // Three requests go to a route with two slots. The one to /other is sent last and must still
    // be answered, since each endpoint counts its own slots.
    for (int i = 0; i < 3; ++i) busy.push_back(dispatch(ioc, router, http::make_request(http::Verb::get, "/busy")));
    auto other = dispatch(ioc, router, http::make_request(http::Verb::get, "/other"));
    // poll() runs whatever is ready and returns, where run() would block on the timer. Many rounds
    // let each coroutine get as far as it can.
    for (int i = 0; i < 50; ++i) ioc.poll();
    EXPECT_EQ(started.load(), 2);  // the third waits for a slot
    // Checked without waiting, because a get() on an unfinished future would hang: this thread is
    // the one that drives the context.
    ASSERT_EQ(other.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(other.get().body(), "other");

    // This frees the two running handlers. The third request gets a slot only when one of them has
    // answered, and then starts a wait of its own.
    release.cancel();
    for (int i = 0; i < 50 && started.load() < 3; ++i) ioc.poll();
    EXPECT_EQ(started.load(), 3);
    // The third handler began waiting after the first cancel, so it needs this one. Without it
    // run() would not return.
    release.cancel();
    ioc.run();
    for (auto& f : busy) EXPECT_EQ(f.get().body(), "done");
}

// The memory trim waits while requests are in flight: the router reports
// each from arrival to answer, including one still queued for a slot.
TEST(HttpRouter, RequestsCountAsInFlightUntilAnswered) {
    http::RouterSettings s;
    // With a single slot the first request runs and the second stays queued, which gives one of
    // each kind to count.
    s.concurrency = 1;
    http::Router router(std::move(s));
    asio::io_context ioc;
    asio::steady_timer release(ioc, asio::steady_timer::time_point::max());
    std::atomic<int> started{0};
    add_busy_route(router, release, started);
    request_activity::Activity& activity = request_activity::process();
    // The counter belongs to the whole process, so the test compares with its value beforehand and
    // not with zero.
    const uint64_t before = activity.in_flight();
    auto first = dispatch(ioc, router, http::make_request(http::Verb::get, "/busy"));
    auto queued = dispatch(ioc, router, http::make_request(http::Verb::get, "/busy"));
    for (int i = 0; i < 50; ++i) ioc.poll();
    ASSERT_EQ(started.load(), 1);
    // Both requests are counted although only one handler has started.
    EXPECT_GE(activity.in_flight(), before + 2);
    // Even a required quiet time of zero is not met while a request is in flight.
    EXPECT_FALSE(activity.quiet_for(0ms, request_activity::Clock::now()));

    release.cancel();
    for (int i = 0; i < 50 && started.load() < 2; ++i) ioc.poll();
    release.cancel();
    ioc.run();
    EXPECT_EQ(first.get().body(), "done");
    EXPECT_EQ(queued.get().body(), "done");
    EXPECT_EQ(activity.in_flight(), before);
}

TEST(HttpRouter, OriginRule) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:5173", true},     {"http://127.0.0.1:3099", true},
        {"https://localhost:8443", true},    {"qvz://localhost", true},
        {"http://qvz.localhost", true},      {"https://qvz.localhost", true},
        {"http://localhost", false},         {"http://[::1]:3099", false},
        {"https://127.0.0.1:3099", false},   {"http://localhost.evil:1", false},
        {"http://localhost:1\x7f", false},   {"http://localhost:\xc3\xa9", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(server::is_allowed_origin(c.origin), c.allowed) << c.origin;
}

TEST(HttpRouter, ToolDetectionListsShortcutCandidates) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    fs::path desktop = dir / "Desktop", user = dir / "apps", shared = dir / "shared";
    for (const auto& p : {desktop, user, shared}) fs::create_directories(p);
    // " Zed " is listed trimmed, and the name made of blanks is dropped. The .url and .exe files
    // are no candidates. "Foo.bar.desktop" loses its last extension only and becomes "Foo.bar".
    for (const char* name : {"Cursor.desktop", " Zed .desktop", "   .desktop", "Notes.url", "Tool.exe", "beta.desktop",
                             "Foo.bar.desktop"})
        test::write_file(desktop / name, "");
    // The extension matches in any letter case. The name does too: "cursor" repeats "Cursor" from
    // the folder searched first, whose spelling is kept.
    test::write_file(user / "cursor.DESKTOP", "");
    test::write_file(user / "Alpha.Desktop", "");
    // Folders are not searched in depth, so Hidden must not show up.
    fs::create_directories(shared / "sub");
    test::write_file(shared / "sub" / "Hidden.desktop", "");
    test::write_file(shared / "gamma.desktop", "");
    // Only regular files are shortcuts, links to them included.
    ASSERT_EQ(::mkfifo((shared / "Pipe.desktop").c_str(), 0600), 0);
    // This link leads to no file and is left out, while the next one leads to a regular file and
    // is listed under its own name.
    fs::create_symlink(shared / "gone", shared / "Dangling.desktop");
    fs::create_symlink(shared / "gamma.desktop", shared / "Linked.desktop");
    // The last folder does not exist. It is passed over and the others are still listed.
    std::vector<fs::path> folders = {desktop, user, shared, dir / "missing"};
    json::Value v = server::detect_tools(folders);
    std::vector<std::string> names;
    for (const auto& t : v.find("tools")->get_array()) names.push_back(t.find("name")->get_string());
    // The order ignores letter case: "beta" stands before "Cursor", where a byte-wise sort would
    // put it after "Zed".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Cursor", "Foo.bar", "gamma", "Linked", "Zed"}));

    std::vector<fs::path> none;
    // With no folders the answer still has its "tools" key, holding an empty array.
    EXPECT_EQ(json::to_string(server::detect_tools(none)), R"({"tools":[]})");
}

TEST(HttpConnection, StopFinishesRequestsInFlightAndRefusesNewConnections) {
    // The slow route runs until the server was told to stop.
    std::atomic<bool> entered{false}, released{false};
    auto router = std::make_shared<http::Router>(http::RouterSettings{});
    router->add({http::Verb::get, "/slow", http::InputKind::None, {}, false, "slow"},
                [&](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
                    entered = true;
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    // The flag is set from the test's thread, so the handler looks at it every 5
                    // ms, leaving its I/O thread free between looks.
                    while (!released) {
                        t.expires_after(5ms);
                        co_await t.async_wait(asio::use_awaitable);
                    }
                    co_return http::text_response(http::Status::ok, "done");
                });
    asio::io_context ioc;
    http::HttpServer server(ioc, router);
    auto port = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    server.start();
    // Shows that the probe does see the open port, which gives the opposite result at the end its
    // meaning.
    ASSERT_TRUE(test::listens_on(::getpid(), *port));
    std::thread io1([&] { ioc.run(); }), io2([&] { ioc.run(); });

    int idle = test::connect_loopback(*port);
    int busy = test::connect_loopback(*port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);
    test::send_all(busy, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits until the handler runs, so that stop() falls in the middle of a request and not before
    // it was read.
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    // The order matters: were the handler released first, its answer could be out before the stop,
    // and nothing would be in flight.
    server.stop();
    released = true;

    // The request in progress still gets its answer, and then the close.
    std::string raw;
    char buf[4096];
    // Reads until recv returns 0, the server's close. HTTP/1.1 keeps a connection open by default,
    // so leaving this loop already depends on the stop.
    for (ssize_t n; (n = ::recv(busy, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    auto res = test::parse_response(raw, true, false);
    ASSERT_TRUE(res.has_value()) << raw;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "done");
    EXPECT_EQ(res->header("Connection"), "close");
    // The idle connection is closed without an answer.
    EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0);
    // The server listens no more (asked of the kernel: a connect could reach
    // another process that took the freed port meanwhile).
    EXPECT_FALSE(test::listens_on(::getpid(), *port));
    ::close(idle);
    ::close(busy);
    // The I/O threads end only when the context has run out of work, so these joins also require
    // that no connection lingers.
    io1.join();
    io2.join();
}

// A client that closes its connection while its request runs gives the
// request up: the blocking task behind it sees its stop flag and ends,
// freeing the pool's one thread, and the server goes on answering. Counted
// by the task's steps: without the flag it would loop for ever.
TEST(HttpConnection, ClientThatGoesAwayStopsItsBlockingTask) {
    // With one thread, /heavy occupies the whole pool, and a later /ping can be answered only if
    // that thread was given back.
    blocking::Pool pool(1);
    // Ends the loop should the test fail before the flag does, so that the
    // pool can be joined.
    auto quit = std::make_shared<std::atomic<bool>>(false);
    // Declared after the pool and so destroyed before it: the flag is set ahead of the pool's
    // destructor, also when a failed ASSERT leaves the test early.
    struct Quit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Quit() { flag->store(true); }
    } quit_at_end{quit};
    auto steps = std::make_shared<std::atomic<uint64_t>>(0);
    auto stopped = std::make_shared<std::promise<uint64_t>>();
    auto router = std::make_shared<http::Router>(http::RouterSettings{});
    router->add({http::Verb::get, "/heavy", http::InputKind::None, {}, false, "heavy"},
                [&pool, steps, stopped, quit](const http::Request&,
                                              http::RouteInput&) -> asio::awaitable<http::Response> {
                    // The task holds its own shares of the counters and flags, so it may run on
                    // after the handler that started it is gone.
                    auto work = [steps, stopped, quit] {
                        while (!blocking::stop_requested() && !quit->load()) {
                            steps->fetch_add(1);
                            std::this_thread::sleep_for(1ms);
                        }
                        // A promise takes one value only, which is enough because a single request
                        // goes to this route.
                        stopped->set_value(steps->load());
                    };
                    co_await blocking::run(pool, "heavy", std::move(work));
                    co_return http::text_response(http::Status::ok, "done");
                });
    router->add({http::Verb::get, "/ping", http::InputKind::None, {}, false, "ping"},
                [&pool](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
                    auto pong = co_await blocking::run(pool, "ping", [] { return std::string("pong"); });
                    co_return http::text_response(http::Status::ok, pong.value_or("failed"));
                });
    Served served(router);
    ASSERT_NE(served.port, 0);

    int fd = test::connect_loopback(served.port);
    ASSERT_GE(fd, 0);
    test::send_all(fd, "GET /heavy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // A first step proves that the task is on the pool thread and not still queued when the client
    // closes.
    ASSERT_TRUE(test::eventually([&] { return steps->load() > 0; }));
    ::close(fd);

    auto ended = stopped->get_future();
    // The minute is no expected duration. It only bounds the wait, so that a failure is reported
    // instead of hanging.
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the task never saw its stop flag";
    const uint64_t at_stop = ended.get();
    // The one pool thread is free again and the server answers.
    auto res = test::raw_exchange(served.port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "pong");
    // The count has not moved since the task reported it, so the loop has really ended.
    EXPECT_EQ(steps->load(), at_stop);
    EXPECT_EQ(pool.busy(), 0u);
}

// Watching the socket leaves keep-alive and pipelining alone: a second
// request sent before the first is answered is read after it, and both are
// answered in order on the same connection.
TEST(HttpConnection, PipelinedRequestWaitsWhileTheFirstIsWatched) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto router = std::make_shared<http::Router>(http::RouterSettings{});
    router->add({http::Verb::get, "/slow", http::InputKind::None, {}, false, "slow"},
                [released, entered](const http::Request&, http::RouteInput&) -> asio::awaitable<http::Response> {
                    entered->store(true);
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    // Holds the first answer back until the second request has been sent.
                    while (!released->load()) {
                        t.expires_after(5ms);
                        co_await t.async_wait(asio::use_awaitable);
                    }
                    co_return http::text_response(http::Status::ok, "first");
                });
    router->add({http::Verb::get, "/next", http::InputKind::None, {}, false, "next"}, answer("second"));
    Served served(router);
    ASSERT_NE(served.port, 0);

    int fd = test::connect_loopback(served.port);
    ASSERT_GE(fd, 0);
    test::send_all(fd, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(test::eventually([&] { return entered->load(); }));
    // The first handler has been entered and not released, so this request arrives during it. Its
    // "Connection: close" makes the server close after the second answer, which ends the read loop
    // below.
    test::send_all(fd, "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    released->store(true);
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t used = 0;
    // `used` receives the number of bytes the first response took up, and the second parse starts
    // right there. A swapped order would show in the two bodies.
    auto first = test::parse_response(raw, false, false, &used);
    ASSERT_TRUE(first.has_value()) << raw;
    EXPECT_EQ(first->body, "first");
    auto second = test::parse_response(raw.substr(used), true, false);
    ASSERT_TRUE(second.has_value()) << raw;
    EXPECT_EQ(second->body, "second");
}

// The time-out cancels the inner work: the blocking task it awaits sees its
// stop flag and ends early, and no later step of the handler starts. Counted
// by the task's steps, not by a clock: the task would loop for ever without
// the flag.
TEST(HttpRouter, TimeOutStopsTheAwaitedBlockingTask) {
    blocking::Pool pool(1);
    http::RouterSettings s;
    s.timeout = 50ms;
    http::Router router(std::move(s));
    auto steps = std::make_shared<std::atomic<uint64_t>>(0);
    auto stopped = std::make_shared<std::promise<uint64_t>>();
    auto later_step = std::make_shared<std::atomic<bool>>(false);
    router.add({http::Verb::get, "/heavy", http::InputKind::None, {}, false, "heavy"},
               [&pool, steps, stopped, later_step](const http::Request&,
                                                   http::RouteInput&) -> asio::awaitable<http::Response> {
                   auto work = [steps, stopped] {
                       while (!blocking::stop_requested()) {
                           steps->fetch_add(1);
                           std::this_thread::sleep_for(1ms);
                       }
                       stopped->set_value(steps->load());
                   };
                   co_await blocking::run(pool, "heavy", std::move(work));
                   // This second step would be quick and harmless to run, so the flag it sets
                   // tells whether the handler went on after the time-out.
                   auto next = [later_step] { later_step->store(true); };
                   co_await blocking::run(pool, "heavy", std::move(next));
                   co_return http::text_response(http::Status::ok, "done");
               });
    asio::io_context ioc;
    // The thread may call run() before the request is dispatched. The guard keeps it from
    // returning for lack of work.
    auto work_guard = asio::make_work_guard(ioc);
    std::thread io([&ioc] { ioc.run(); });
    auto res = dispatch(ioc, router, http::make_request(http::Verb::get, "/heavy"));
    // The answer arrives while the handler's first task may still be looping, which is why the end
    // of that task is awaited separately.
    EXPECT_EQ(res.get().result(), http::Status::gateway_timeout);
    auto ended = stopped->get_future();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the task never saw its stop flag";
    const uint64_t at_stop = ended.get();
    // The pool's one thread is free again: a new task runs on it.
    auto probe = blocking::submit(pool, "probe", [] { return 1; });
    EXPECT_EQ(probe.get(), Result<int>(1));
    EXPECT_EQ(steps->load(), at_stop);
    // Without this reset run() would never return and the join would hang.
    work_guard.reset();
    io.join();
    // Read after the join, when no coroutine is left that could still start the second step.
    EXPECT_FALSE(later_step->load());
}

}  // namespace http_router_test
