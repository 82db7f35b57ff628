/*
 * Keeps a stop flag per thread and one for the process, and shuts the pool down. A StopScope
 * installs a task's flag on the thread running it, where loops poll it through stop_requested.
 * Exceptions leaving a task become error values here.
 */
#include "base/blocking.hpp"

#include <cxxabi.h>
#include <fmt/core.h>

#include <cstdio>

namespace qvz::blocking {

std::string what_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace {
thread_local StopFlag t_stop;
std::atomic<bool> g_all_stopped{false};
}  // namespace

bool stop_requested() {
    // The null test comes first, so a thread without a flag answers false even after
    // stop_all_tasks.
    return t_stop && (t_stop->load(std::memory_order_relaxed) || g_all_stopped.load(std::memory_order_relaxed));
}

void stop_all_tasks() { g_all_stopped.store(true); }

StopFlag current_stop_flag() { return t_stop; }

StopScope::StopScope(StopFlag flag) : previous_(std::exchange(t_stop, std::move(flag))) {}

StopScope::~StopScope() { t_stop = std::move(previous_); }

Pool::Pool(size_t threads) : pool_(threads == 0 ? 1 : threads) {}

Pool::~Pool() {
    // Stopping first keeps join from working through the whole queue; tasks already running are
    // still waited for.
    pool_.stop();
    pool_.join();
}

boost::asio::thread_pool::executor_type Pool::executor() { return pool_.get_executor(); }

void Pool::join() { pool_.join(); }

void Pool::stop() { pool_.stop(); }

namespace detail {

Error panic_error(std::string_view name, std::string_view what) {
    if (!name.empty()) {
        // One write, so that the line stays whole among concurrent output.
        std::string line = fmt::format("[{}] spawn_blocking panic: {}\n", name, what);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return Error{"panic", std::string(what)};
}

Error cancelled_error() { return Error{"cancelled", "后台任务未执行即被取消"}; }

void rethrow_if_forced_unwind() {
    try {
        // Re-raises the exception being handled, so this must be called from inside a catch block.
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace detail

}  // namespace qvz::blocking
