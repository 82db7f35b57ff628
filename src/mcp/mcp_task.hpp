#pragma once
// Searches that an MCP tool runs away from the request and waits for only
// so long (`search_code`, `recall_enhanced`). A task whose wait has ended
// keeps running to its end (it may hold a lock that must be released in
// order), so the tasks of one kind are capped: once `cap` of them are
// still running, a new one is not started and the caller answers busy.
// Without that cap, every timed-out request would leave one more thread
// behind it waiting for the same lock. A task shares the stop flag of the
// request that started it: when that request is given up (its client went
// away, its time-out, the shutdown), the task's loops stop early as well.
//
// Each task gets a thread of its own rather than a place on the shared
// blocking pool: the tool arms themselves run on that pool over HTTP, and a
// task queued behind the arms that wait for it would only ever time out.
//
// Threading: `start_bounded`, `wait_bounded` and `run_bounded` may be called
// from any thread; `TaskSlots` must outlive every task started on it (keep
// it static). A task's captures are destroyed on its own thread before its
// end is reported, so a lock guard it holds is released where it was taken.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/blocking.hpp"

namespace qvz::mcp_task {

// How many tasks of one kind are running.
struct TaskSlots {
    explicit TaskSlots(size_t cap_) : cap(cap_) {}
    TaskSlots(const TaskSlots&) = delete;
    TaskSlots& operator=(const TaskSlots&) = delete;
    const size_t cap;
    std::atomic<size_t> running{0};
};

enum class Failure { Busy, Timeout, Panic };

struct TaskError {
    Failure kind = Failure::Panic;
    std::string message;  // the exception's text for Panic
};

// Starts `fn` on its own thread when a slot is free; the future carries
// its value, or the exception it threw. Busy when every slot is taken.
template <class T>
std::expected<std::future<T>, TaskError> start_bounded(TaskSlots& slots, std::function<T()> fn) {
    if (slots.running.fetch_add(1) >= slots.cap) {
        slots.running.fetch_sub(1);
        return std::unexpected(TaskError{Failure::Busy, {}});
    }
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    try {
        // The task stops with the request that started it: its loops see
        // the starter's stop flag as their own.
        std::thread([promise, fn = std::move(fn), &slots, stop = blocking::current_stop_flag()]() mutable {
            std::optional<T> value;
            std::exception_ptr failure;
            try {
                blocking::StopScope scope(stop);
                value.emplace(fn());
            } catch (...) {
                failure = std::current_exception();
            }
            // Whatever `fn` held (a lock guard among its captures) goes
            // before the waiter hears of the end.
            fn = nullptr;
            // The slot is free before the waiter hears of the end: a caller
            // that starts the next task right after this one's answer must
            // find it free.
            slots.running.fetch_sub(1);
            if (failure)
                promise->set_exception(failure);
            else
                promise->set_value(std::move(*value));
        }).detach();
    } catch (const std::system_error& e) {
        slots.running.fetch_sub(1);
        return std::unexpected(TaskError{Failure::Panic, e.what()});
    }
    return future;
}

// Waits at most `timeout` for a started task's value; an exception it threw
// is a Panic carrying its text. A request given up meanwhile stops waiting
// at once (a Timeout too).
template <class T>
std::expected<T, TaskError> wait_bounded(std::future<T>& future, std::chrono::steady_clock::duration timeout) {
    if (blocking::wait_unless_given_up(future, timeout) != blocking::Waited::Ready)
        return std::unexpected(TaskError{Failure::Timeout, {}});
    try {
        return future.get();
    } catch (const std::exception& e) {
        return std::unexpected(TaskError{Failure::Panic, e.what()});
    } catch (...) {
        return std::unexpected(TaskError{Failure::Panic, "unknown exception"});
    }
}

// Starts `fn` (as `start_bounded`) and waits at most `timeout` for its value.
template <class T>
std::expected<T, TaskError> run_bounded(TaskSlots& slots, std::chrono::steady_clock::duration timeout,
                                        std::function<T()> fn) {
    auto future = start_bounded(slots, std::move(fn));
    if (!future) return std::unexpected(future.error());
    return wait_bounded(*future, timeout);
}

}  // namespace qvz::mcp_task
