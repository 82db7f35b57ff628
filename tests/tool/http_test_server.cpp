// Serves the HTTP application on a loopback port for the end-to-end tests,
// until the full start-up program can do it.
//
//   qvz_http_test_server --port <n> --data-dir <dir> [--src-dir <dir>]
//                        [--host <host>] [--index-ready]
//
// Port 0 picks a free port. Once bound it prints "listening <port>" on
// standard output. Commands on standard input, one per line:
//   hold-write        takes the store's write lock on a thread of its own;
//                     prints "held" once it holds it
//   release-write     lets it go; prints "released" once it is free
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "http/registry.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "http/server.hpp"
#include "http/server_state.hpp"
#include "base/sync.hpp"

using namespace qvz;

int main(int argc, char** argv) {
    server::ServeOptions opts;
    opts.port = 0;
    std::string data_dir, src_dir;
    bool index_ready = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string{}; };
        if (a == "--port") opts.port = static_cast<uint16_t>(std::atoi(next().c_str()));
        else if (a == "--host") opts.host = next();
        else if (a == "--data-dir") data_dir = next();
        else if (a == "--src-dir") src_dir = next();
        else if (a == "--index-ready") index_ready = true;
        else {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return 64;
        }
    }
    if (data_dir.empty()) {
        std::fprintf(stderr, "--data-dir is required\n");
        return 64;
    }
    auto persistence = persistence_json::open(data_dir);
    if (!persistence) {
        std::fprintf(stderr, "cannot open data dir\n");
        return 1;
    }
    server_state::ServerStateInit init;
    init.src_dir = src_dir.empty() ? data_dir : src_dir;
    init.data_dir = data_dir;
    init.store = memory_store::open(std::move(*persistence));
    init.blocking_threads = 4;
    auto state = server_state::make_server_state(std::move(init));
    state->index_ready->store(index_ready);

    std::thread commands([state] {
        std::string line;
        std::thread holder;
        std::promise<void> release;
        while (std::getline(std::cin, line)) {
            if (line == "hold-write" && !holder.joinable()) {
                release = std::promise<void>();
                holder = std::thread([state, until = release.get_future()] {
                    auto g = sync::write(state->store->lock);
                    std::printf("held\n");
                    std::fflush(stdout);
                    until.wait();
                });
            } else if (line == "release-write" && holder.joinable()) {
                release.set_value();
                holder.join();
                std::printf("released\n");
                std::fflush(stdout);
            }
        }
        if (holder.joinable()) {
            release.set_value();
            holder.join();
        }
    });
    commands.detach();

    http::HandlerRegistry registry;
    auto r = server::serve(state, registry, opts, [](uint16_t port) {
        std::printf("listening %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    });
    if (!r) {
        std::fprintf(stderr, "serve failed: %s\n", r.error().message.c_str());
        return 1;
    }
    return 0;
}
